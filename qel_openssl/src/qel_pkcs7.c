/* PKCS#7 signedData: the layer's templates (unsigned attributes in stored
 * order), conversions, signing with extra attributes, the size estimate,
 * signedData around an external signature value, and verification. */
#include "qel_openssl/qel_pkcs7.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "internal/internal.h"
#include "qel_openssl/qel_x509cer.h"
#include "qel_pkcs7_int.h"

/* ---- Templates ------------------------------------------------------------ */

/* Releases the signer's key reference after the fields, as OpenSSL's own
 * signer-info template does. */
static int si_cb(int operation, ASN1_VALUE** pval, const ASN1_ITEM* it, void* exarg) {
    (void)it;
    (void)exarg;
    if (operation == ASN1_OP_FREE_POST) {
        PKCS7_SIGNER_INFO* si = (PKCS7_SIGNER_INFO*)*pval;
        EVP_PKEY_free(si->pkey);
        si->pkey = NULL;
    }
    return 1;
}

/* The content is always a signedData: another content type is refused on
 * decoding and on encoding, so that an object of this template can always
 * be handled as an OpenSSL PKCS7. The property string that OpenSSL 3.0 keeps
 * in the structure is released with it. */
static int p7_cb(int operation, ASN1_VALUE** pval, const ASN1_ITEM* it, void* exarg) {
    (void)it;
    (void)exarg;
    PKCS7* p7 = (PKCS7*)*pval;
    switch (operation) {
    case ASN1_OP_FREE_PRE:
        OPENSSL_free(p7->ctx.propq);
        p7->ctx.propq = NULL;
        break;
    case ASN1_OP_D2I_POST:
    case ASN1_OP_I2D_PRE:
        if (p7 == NULL || OBJ_obj2nid(p7->type) != NID_pkcs7_signed) {
            ERR_raise_data(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE, "not a signedData");
            return 0;
        }
        break;
    default:
        break;
    }
    return 1;
}

ASN1_SEQUENCE_cb(MY_PKCS7_SIGNER_INFO, si_cb) =
    {
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, version, ASN1_INTEGER),
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, issuer_and_serial, PKCS7_ISSUER_AND_SERIAL),
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, digest_alg, X509_ALGOR),
        ASN1_IMP_SEQUENCE_OF_OPT(MY_PKCS7_SIGNER_INFO, auth_attr, X509_ATTRIBUTE, 0),
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, digest_enc_alg, X509_ALGOR),
        ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, enc_digest, ASN1_OCTET_STRING),
        ASN1_IMP_SEQUENCE_OF_OPT(MY_PKCS7_SIGNER_INFO, unauth_attr, X509_ATTRIBUTE, 1),
} ASN1_SEQUENCE_END_cb(MY_PKCS7_SIGNER_INFO, MY_PKCS7_SIGNER_INFO)

        ASN1_NDEF_SEQUENCE(MY_PKCS7_SIGNED) =
            {
                ASN1_SIMPLE(MY_PKCS7_SIGNED, version, ASN1_INTEGER),
                ASN1_SET_OF(MY_PKCS7_SIGNED, md_algs, X509_ALGOR),
                ASN1_SIMPLE(MY_PKCS7_SIGNED, contents, PKCS7),
                ASN1_IMP_SEQUENCE_OF_OPT(MY_PKCS7_SIGNED, cert, X509, 0),
                ASN1_IMP_SET_OF_OPT(MY_PKCS7_SIGNED, crl, X509_CRL, 1),
                ASN1_SET_OF(MY_PKCS7_SIGNED, signer_info, MY_PKCS7_SIGNER_INFO),
} ASN1_NDEF_SEQUENCE_END(MY_PKCS7_SIGNED)

                ASN1_NDEF_SEQUENCE_cb(QEL_PKCS7_SIGNED, p7_cb) =
                    {
                        ASN1_SIMPLE(QEL_PKCS7_SIGNED, type, ASN1_OBJECT),
                        ASN1_NDEF_EXP_OPT(QEL_PKCS7_SIGNED, d.sign, MY_PKCS7_SIGNED, 0),
} ASN1_NDEF_SEQUENCE_END_cb(QEL_PKCS7_SIGNED, QEL_PKCS7_SIGNED)

                        IMPLEMENT_ASN1_FUNCTIONS(MY_PKCS7_SIGNER_INFO) IMPLEMENT_ASN1_FUNCTIONS(MY_PKCS7_SIGNED)
                            IMPLEMENT_ASN1_FUNCTIONS(QEL_PKCS7_SIGNED) IMPLEMENT_ASN1_NDEF_FUNCTION(QEL_PKCS7_SIGNED)
                                IMPLEMENT_ASN1_DUP_FUNCTION(QEL_PKCS7_SIGNED)

                                    int i2d_QEL_PKCS7_SIGNED_bio(BIO * bio, const QEL_PKCS7_SIGNED* p7) {
    return ASN1_item_i2d_bio(ASN1_ITEM_rptr(QEL_PKCS7_SIGNED), bio, p7);
}

static int is_signed(const PKCS7* p7) {
    return p7 != NULL && OBJ_obj2nid(p7->type) == NID_pkcs7_signed;
}

int QELint_PKCS7_Write(BIO* bio, PKCS7* p7, int format) {
    if (bio == NULL || p7 == NULL) {
        ERR_raise(ERR_LIB_PKCS7, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    int sig = is_signed(p7);
    switch (format) {
    case 0x20:
        return sig ? i2d_QEL_PKCS7_SIGNED_bio(bio, p7) : i2d_PKCS7_bio(bio, p7);
    case 0x10:
        if (sig)
            return PEM_ASN1_write_bio((i2d_of_void*)i2d_QEL_PKCS7_SIGNED, PEM_STRING_PKCS7, bio, p7, NULL, NULL, 0,
                                      NULL, NULL);
        return PEM_write_bio_PKCS7(bio, p7);
    default:
        ERR_raise_data(ERR_LIB_PKCS7, ERR_R_PASSED_INVALID_ARGUMENT, "unsupported format 0x%X", (unsigned)format);
        return 0;
    }
}

/* ---- Conversions ------------------------------------------------------------ */

static int pem_write_pkcs7(BIO* out, void* object) {
    return QELint_PKCS7_Write(out, (PKCS7*)object, 0x10);
}

static void* pem_read_pkcs7(BIO* in, void** object, pem_password_cb* cb, void* u) {
    (void)cb;
    (void)u;
    return PEM_read_bio_PKCS7(in, (PKCS7**)object, QELint_NoPassPhrase, NULL);
}

static void free_pkcs7(void* object) {
    PKCS7_free(object);
}

static unsigned char* encode_pkcs7(const void* object, size_t* length) {
    return QEL_Simple_i2d_PKCS7((const PKCS7*)object, length);
}

int QEL_PKCS7_Int2PEM(PKCS7* p7, char** pem) {
    QELINT_BT_ENTER();
    int rc = QELint_Int2Pem(pem_write_pkcs7, p7, pem);
    QELINT_BT_RETURN(rc);
}

int QEL_PKCS7_PEM2DER(const char* pem, unsigned char** der, long* length, PKCS7** p7) {
    QELINT_BT_ENTER();
    int rc = QELint_Pem2Der(pem_read_pkcs7, free_pkcs7, encode_pkcs7, pem, der, length, (void**)p7);
    QELINT_BT_RETURN(rc);
}

unsigned char* QEL_Simple_i2d_PKCS7(const PKCS7* p7, size_t* length) {
    if (p7 == NULL)
        return NULL;
    int sig = is_signed(p7);
    int n = sig ? i2d_QEL_PKCS7_SIGNED(p7, NULL) : i2d_PKCS7(p7, NULL);
    if (n <= 0)
        return NULL;
    unsigned char* buffer = QELint_Calloc((size_t)n + 1, 1);
    unsigned char* p = buffer;
    int written = sig ? i2d_QEL_PKCS7_SIGNED(p7, &p) : i2d_PKCS7(p7, &p);
    if (written != n) {
        free(buffer);
        return NULL;
    }
    if (length != NULL)
        *length = (size_t)n;
    return buffer;
}

/* ---- Signing ------------------------------------------------------------------ */

/* The S/MIME capabilities offered by a signer, in order; each only when
 * OpenSSL knows the algorithm. */
struct smime_cap {
    int nid;
    int arg;
    int digest; /* 1: a digest algorithm, 0: a cipher */
    int gost2012;
};
static const struct smime_cap SMIME_CAPS[] = {
    {NID_aes_256_cbc, -1, 0, 0},
    {NID_id_GostR3411_2012_256, -1, 1, 1},
    {NID_id_GostR3411_2012_512, -1, 1, 1},
    {NID_id_GostR3411_94, -1, 1, 0},
    {NID_id_Gost28147_89, -1, 0, 0},
    {NID_aes_192_cbc, -1, 0, 0},
    {NID_aes_128_cbc, -1, 0, 0},
    {NID_des_ede3_cbc, -1, 0, 0},
    {NID_rc2_cbc, 128, 0, 0},
    {NID_rc2_cbc, 64, 0, 0},
    {NID_des_cbc, -1, 0, 0},
    {NID_rc2_cbc, 40, 0, 0},
};

static STACK_OF(X509_ALGOR) * smime_caps(int withGost2012) {
    STACK_OF(X509_ALGOR)* caps = sk_X509_ALGOR_new_null();
    if (caps == NULL)
        return NULL;
    for (size_t i = 0; i < sizeof SMIME_CAPS / sizeof SMIME_CAPS[0]; i++) {
        const struct smime_cap* c = &SMIME_CAPS[i];
        if (c->gost2012 && !withGost2012)
            continue;
        int known = c->digest ? EVP_get_digestbynid(c->nid) != NULL : EVP_get_cipherbynid(c->nid) != NULL;
        if (known && !PKCS7_simple_smimecap(caps, c->nid, c->arg)) {
            sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
            return NULL;
        }
    }
    return caps;
}

/* Copies the message digest of an earlier signer with signed attributes and
 * the same digest algorithm (PKCS7_REUSE_DIGEST). */
static int copy_existing_digest(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
    STACK_OF(PKCS7_SIGNER_INFO)* sinfos = PKCS7_get_signer_info(p7);
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(sinfos); i++) {
        PKCS7_SIGNER_INFO* other = sk_PKCS7_SIGNER_INFO_value(sinfos, i);
        if (other == si || sk_X509_ATTRIBUTE_num(other->auth_attr) <= 0)
            continue;
        if (OBJ_cmp(other->digest_alg->algorithm, si->digest_alg->algorithm) != 0)
            continue;
        ASN1_OCTET_STRING* digest = PKCS7_digest_from_attributes(other->auth_attr);
        if (digest != NULL)
            return PKCS7_add1_attrib_digest(si, digest->data, digest->length);
    }
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_MATCHING_DIGEST_TYPE_FOUND);
    return 0;
}

static int add_attributes(STACK_OF(X509_ATTRIBUTE) * *to, STACK_OF(X509_ATTRIBUTE) * from) {
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(from); i++) {
        X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(from, i);
        if (attr == NULL || X509at_add1_attr(to, attr) == NULL) {
            ERR_raise_data(ERR_LIB_PKCS7, 0, "extra attribute %d cannot be added", i);
            return 0;
        }
    }
    return 1;
}

PKCS7* QEL_PKCS7_Sign(X509* signer, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags, const EVP_MD* md,
                      STACK_OF(X509_ATTRIBUTE) * signedAttrs, STACK_OF(X509_ATTRIBUTE) * unsignedAttrs) {
    QELINT_BT_ENTER();
    if (signer == NULL || key == NULL || data == NULL || md == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(NULL);
    }
    if (flags == 0)
        flags = PKCS7_BINARY;
    PKCS7* p7 = PKCS7_new();
    if (p7 == NULL || !PKCS7_set_type(p7, NID_pkcs7_signed) || !PKCS7_content_new(p7, NID_pkcs7_data))
        goto err;
    if (!(flags & QEL_PKCS7_NOKEYCHECK) && !X509_check_private_key(signer, key)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
        goto err;
    }
    PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7, signer, key, md);
    if (si == NULL) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR);
        goto err;
    }
    if (!(flags & PKCS7_NOCERTS) && !PKCS7_add_certificate(p7, signer))
        goto err;
    if (!(flags & PKCS7_NOATTR)) {
        if (!PKCS7_add_attrib_content_type(si, NULL))
            goto err;
        if (!(flags & PKCS7_NOSMIMECAP)) {
            STACK_OF(X509_ALGOR)* caps = smime_caps(1);
            int ok = caps != NULL && PKCS7_add_attrib_smimecap(si, caps);
            sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
            if (!ok)
                goto err;
        }
        if (flags & PKCS7_REUSE_DIGEST) {
            if (!copy_existing_digest(p7, si))
                goto err;
            if (!(flags & PKCS7_PARTIAL) && !PKCS7_SIGNER_INFO_sign(si))
                goto err;
        }
    }
    if (!add_attributes(&si->auth_attr, signedAttrs) || !add_attributes(&si->unauth_attr, unsignedAttrs))
        goto err;
    if (!(flags & PKCS7_NOCERTS)) {
        for (int i = 0; i < sk_X509_num(certs); i++)
            if (!PKCS7_add_certificate(p7, sk_X509_value(certs, i)))
                goto err;
    }
    if (flags & PKCS7_DETACHED)
        PKCS7_set_detached(p7, 1);
    if (flags & (PKCS7_STREAM | PKCS7_PARTIAL))
        QELINT_BT_RETURN(p7);
    if (!PKCS7_final(p7, data, flags))
        goto err;
    QELINT_BT_RETURN(p7);
err:
    QELINT_BT_ERR_OPENSSL();
    PKCS7_free(p7);
    QELINT_BT_RETURN(NULL);
}

/* ---- Size estimate -------------------------------------------------------------- */

/* Size of a DER length field for n content bytes, as the estimate has
 * always computed it (never below the exact size). */
static long len_size(long n) {
    if (n < 128)
        return 1;
    return 2 + (long)(logf((float)n) / 0.6931472f * 0.125f);
}

static long obj_size(int nid) {
    const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    return obj != NULL ? i2d_ASN1_OBJECT(obj, NULL) : -1;
}

/* Size of an AlgorithmIdentifier {nid, NULL}. */
static long algor_size(int nid) {
    X509_ALGOR* alg = X509_ALGOR_new();
    long n = -1;
    if (alg != NULL && X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, NULL))
        n = i2d_X509_ALGOR(alg, NULL);
    X509_ALGOR_free(alg);
    return n > 0 ? n : -1;
}

static long attr_size(X509_ATTRIBUTE* attr) {
    long n = attr != NULL ? i2d_X509_ATTRIBUTE(attr, NULL) : -1;
    X509_ATTRIBUTE_free(attr);
    return n > 0 ? n : -1;
}

static long attrs_size(STACK_OF(X509_ATTRIBUTE) * attrs) {
    long sum = 0;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); i++) {
        const X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(attrs, i);
        int n = a != NULL ? i2d_X509_ATTRIBUTE(a, NULL) : -1;
        if (n <= 0)
            return -1;
        sum += n;
    }
    return sum;
}

/* Sizes of the attributes that signing adds by itself: messageDigest and
 * signingTime whenever there are signed attributes at all, content type
 * and S/MIME capabilities unless PKCS7_NOATTR. */
static long default_attrs_size(const EVP_MD* md, int flags) {
    long g = 0, n;
    /* messageDigest: an OCTET STRING of the digest's size */
    unsigned char zeros[EVP_MAX_MD_SIZE] = {0};
    ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
    if (digest == NULL || !ASN1_OCTET_STRING_set(digest, zeros, EVP_MD_get_size(md))) {
        ASN1_OCTET_STRING_free(digest);
        return -1;
    }
    n = attr_size(X509_ATTRIBUTE_create(NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest));
    if (n < 0)
        return -1; /* create failed: digest already released or leaked by OpenSSL rules */
    g += n;
    ASN1_UTCTIME* now = X509_gmtime_adj(NULL, 0);
    if (now == NULL)
        return -1;
    n = attr_size(X509_ATTRIBUTE_create(NID_pkcs9_signingTime, now->type, now));
    if (n < 0)
        return -1;
    g += n;
    if (flags & PKCS7_NOATTR)
        return g;
    n = attr_size(X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)));
    if (n < 0)
        return -1;
    g += n;
    if (!(flags & PKCS7_NOSMIMECAP)) {
        STACK_OF(X509_ALGOR)* caps = smime_caps(0);
        if (caps == NULL)
            return -1;
        unsigned char* der = NULL;
        int len = ASN1_item_i2d((ASN1_VALUE*)caps, &der, ASN1_ITEM_rptr(X509_ALGORS));
        sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
        ASN1_STRING* seq = ASN1_STRING_new();
        if (len <= 0 || seq == NULL) {
            OPENSSL_free(der);
            ASN1_STRING_free(seq);
            return -1;
        }
        ASN1_STRING_set0(seq, der, len);
        n = attr_size(X509_ATTRIBUTE_create(NID_SMIMECapabilities, V_ASN1_SEQUENCE, seq));
        if (n < 0)
            return -1;
        g += n;
    }
    return g;
}

/* DER size of the OCTET STRING that will hold the data, copied as OpenSSL's
 * S/MIME copy does with the flags. With flags 0 the larger of the binary and
 * the converted copy counts: this layer's signer takes flags 0 as binary,
 * while a CMS signer converts the line ends, and the conversion also drops
 * carriage returns before a line end, so either copy may be the larger. */
static long content_size(BIO* data, int flags) {
    long size = -1;
    BIO* raw = BIO_new(BIO_s_mem());
    BIO* converted = NULL;
    char* bytes = NULL;
    if (raw == NULL || !SMIME_crlf_copy(data, raw, PKCS7_BINARY))
        goto done;
    long rawSize = BIO_get_mem_data(raw, &bytes);
    if (flags & PKCS7_BINARY) {
        size = rawSize;
    } else {
        converted = BIO_new(BIO_s_mem());
        if (converted == NULL || !SMIME_crlf_copy(raw, converted, flags))
            goto done;
        size = BIO_get_mem_data(converted, &bytes);
        if (flags == 0 && rawSize > size)
            size = rawSize;
    }
    if (size < 0 || size > 0x7fffffff) {
        size = -1;
        goto done;
    }
    size = ASN1_object_size(0, (int)size, V_ASN1_OCTET_STRING);
done:
    BIO_free(converted);
    BIO_free(raw);
    return size;
}

long QEL_PKCS7_GetSignSize(X509* signer, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags, const EVP_MD* md,
                           STACK_OF(X509_ATTRIBUTE) * signedAttrs, STACK_OF(X509_ATTRIBUTE) * unsignedAttrs) {
    QELINT_BT_ENTER();
    if (signer == NULL || key == NULL || data == NULL || md == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    long a = obj_size(NID_pkcs7_signed);
    long c = obj_size(NID_pkcs7_data);
    long d = algor_size(EVP_MD_get_type(md));
    long v = -1;
    ASN1_INTEGER* one = ASN1_INTEGER_new();
    if (one != NULL && ASN1_INTEGER_set(one, 1))
        v = i2d_ASN1_INTEGER(one, NULL);
    ASN1_INTEGER_free(one);
    if (a <= 0 || c <= 0 || d <= 0 || v <= 0)
        goto err;

    if (!(flags & PKCS7_DETACHED)) {
        long o = content_size(data, flags);
        if (o <= 0)
            goto err;
        c = c + o + len_size(o) + 1;
    }
    long x = v + d + len_size(d) + c + len_size(c) + 2;

    if (!(flags & PKCS7_NOCERTS)) {
        long t = i2d_X509(signer, NULL);
        if (t <= 0)
            goto err;
        long k = t + len_size(t) + 1;
        for (int i = 0; i < sk_X509_num(certs); i++) {
            X509* cert = sk_X509_value(certs, i);
            t = cert != NULL ? i2d_X509(cert, NULL) : -1;
            if (t <= 0)
                goto err;
            k += t + len_size(t) + 1;
        }
        x = x + k + 2 * len_size(k) + 2;
    }

    long i = -1;
    PKCS7_ISSUER_AND_SERIAL* ias = PKCS7_ISSUER_AND_SERIAL_new();
    if (ias != NULL && X509_NAME_set(&ias->issuer, X509_get_issuer_name(signer))) {
        ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(signer));
        if (serial != NULL) {
            ASN1_INTEGER_free(ias->serial);
            ias->serial = serial;
            i = i2d_PKCS7_ISSUER_AND_SERIAL(ias, NULL);
        }
    }
    PKCS7_ISSUER_AND_SERIAL_free(ias);
    if (i <= 0)
        goto err;
    long s = v + i + d;

    if (!(flags & PKCS7_NOATTR) || sk_X509_ATTRIBUTE_num(signedAttrs) > 0) {
        /* With PKCS7_NOATTR and extra signed attributes, signing still adds
         * the message digest and the signing time to them. */
        long g = default_attrs_size(md, flags);
        if (g < 0)
            goto err;
        long extra = attrs_size(signedAttrs);
        if (extra < 0)
            goto err;
        g += extra;
        s = s + g + 2 * len_size(g) + 2;
    }

    long e = algor_size(EVP_PKEY_get_id(key));
    long z = EVP_PKEY_get_size(key);
    if (e <= 0 || z <= 0)
        goto err;
    s = s + e + z + len_size(z) + 1;

    if (unsignedAttrs != NULL) {
        long u = attrs_size(unsignedAttrs);
        if (u < 0)
            goto err;
        s = s + u + 2 * len_size(u) + 2;
    }

    long b = x + s + 2 * len_size(s) + 2;
    b = a + b + len_size(b) + 1;
    QELINT_BT_RETURN(b + 2 * len_size(b) + 2);
err:
    QELINT_BT_ERR_OPENSSL();
    QELINT_BT_RETURN(-1);
}

/* ---- External signature values ------------------------------------------------------ */

/* The BIO's bytes into the string (copied). 1 / 0. */
static int bio_to_octets(BIO* bio, ASN1_OCTET_STRING* os) {
    unsigned char* bytes = NULL;
    int n = QELint_Bio2Mem(bio, &bytes);
    int ok = n >= 0 && ASN1_OCTET_STRING_set(os, bytes, n);
    free(bytes);
    return ok;
}

PKCS7* QEL_PKCS7_Create_EncryptedDigest(X509* cert, STACK_OF(X509) * certs, int digestNid, BIO* content,
                                        int signatureNid, BIO* signature, int flags) {
    QELINT_BT_ENTER();
    if (cert == NULL || digestNid == NID_undef || signatureNid == NID_undef || signature == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    PKCS7* p7 = NULL;
    PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    const ASN1_OBJECT* digestObj = OBJ_nid2obj(digestNid);
    const ASN1_OBJECT* signatureObj = OBJ_nid2obj(signatureNid);
    if (si == NULL || serial == NULL || digestObj == NULL || signatureObj == NULL) {
        ASN1_INTEGER_free(serial);
        goto err;
    }
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial;
    if (!ASN1_INTEGER_set(si->version, 1) ||
        !X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert)) ||
        !X509_ALGOR_set0(si->digest_alg, OBJ_dup(digestObj), V_ASN1_NULL, NULL) ||
        !X509_ALGOR_set0(si->digest_enc_alg, OBJ_dup(signatureObj), V_ASN1_NULL, NULL) ||
        !bio_to_octets(signature, si->enc_digest))
        goto err;

    p7 = PKCS7_new();
    if (p7 == NULL || !PKCS7_set_type(p7, NID_pkcs7_signed) || !PKCS7_add_signer(p7, si))
        goto err;
    si = NULL; /* owned by the structure now */
    if (!PKCS7_content_new(p7, NID_pkcs7_data))
        goto err;
    int detached = content == NULL || (flags & PKCS7_DETACHED);
    if (!detached && !bio_to_octets(content, p7->d.sign->contents->d.data))
        goto err;
    if (!(flags & PKCS7_NOCERTS)) {
        if (!PKCS7_add_certificate(p7, cert))
            goto err;
        for (int i = 0; i < sk_X509_num(certs); i++)
            if (!PKCS7_add_certificate(p7, sk_X509_value(certs, i)))
                goto err;
    }
    if (detached)
        PKCS7_set_detached(p7, 1);
    QELINT_BT_RETURN(p7);
err:
    QELINT_BT_ERR_OPENSSL();
    PKCS7_SIGNER_INFO_free(si);
    PKCS7_free(p7);
    QELINT_BT_RETURN(NULL);
}

int QEL_PKCS7_Verify_EncyptedDigest(X509* cert, int digestNid, BIO* digest, BIO* signature) {
    QELINT_BT_ENTER();
    if (cert == NULL || digestNid == NID_undef || digest == NULL || signature == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(-1);
    }
    int rc = -1;
    unsigned char *dig = NULL, *sig = NULL;
    int digLength = QELint_Bio2Mem(digest, &dig);
    int sigLength = QELint_Bio2Mem(signature, &sig);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    const EVP_MD* md = EVP_get_digestbynid(digestNid);
    EVP_PKEY_CTX* ctx = key != NULL ? EVP_PKEY_CTX_new(key, NULL) : NULL;
    if (digLength < 0 || sigLength < 0 || md == NULL || ctx == NULL || EVP_PKEY_verify_init(ctx) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0) {
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    rc = EVP_PKEY_verify(ctx, sig, (size_t)sigLength, dig, (size_t)digLength);
    if (rc < 0) {
        QELINT_BT_ERR_OPENSSL();
        rc = -1;
    } else if (rc > 1) {
        rc = 1;
    }
done:
    EVP_PKEY_CTX_free(ctx);
    free(dig);
    free(sig);
    QELINT_BT_RETURN(rc);
}

/* ---- Verification ------------------------------------------------------------------- */

static void trace_param(const char* title, const X509_VERIFY_PARAM* param, int full) {
    qel_bt_msg("%s", title);
    const char* name = X509_VERIFY_PARAM_get0_name(param);
    qel_bt_msg("  name = %s", name != NULL ? name : "(null)");
    if (!full)
        return;
    const char* peer = X509_VERIFY_PARAM_get0_peername((X509_VERIFY_PARAM*)param);
    qel_bt_msg("  peername = %s", peer != NULL ? peer : "(null)");
    qel_bt_msg("  flags = %lu", X509_VERIFY_PARAM_get_flags(param));
    qel_bt_msg("  depth = %i", X509_VERIFY_PARAM_get_depth(param));
    qel_bt_msg("  time = %li", (long)X509_VERIFY_PARAM_get_time(param));
}

/* Appends the certificates to the list (shared, reference counted). */
static int append_certs(STACK_OF(X509) * to, STACK_OF(X509) * from) {
    for (int i = 0; i < sk_X509_num(from); i++) {
        X509* cert = sk_X509_value(from, i);
        if (cert != NULL && !X509_add_cert(to, cert, X509_ADD_FLAG_UP_REF))
            return 0;
    }
    return 1;
}

/* After a failed verification: does some signer's chain fail? -3 when one
 * does, -2 when all hold, -1 on errors. */
static int examine_signers(PKCS7* p7, STACK_OF(X509) * trusted, STACK_OF(X509) * certs, int flags) {
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, certs, flags);
    if (signers == NULL) {
        ERR_clear_error();
        return QEL_PKCS7_VERIFY_INVALID;
    }
    int rc = QEL_PKCS7_VERIFY_INVALID;
    STACK_OF(X509)* roots = sk_X509_new_null();
    STACK_OF(X509)* others = sk_X509_new_null();
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    if (roots == NULL || others == NULL || intermediates == NULL ||
        QEL_X509Cer_SplitCaCerts(trusted, roots, others) != 0) {
        rc = QEL_PKCS7_VERIFY_ERROR;
        goto done;
    }
    /* The structure's and the caller's extra certificates are intermediates
     * too, as they are for the signature check itself. */
    STACK_OF(X509)* carried = is_signed(p7) && p7->d.sign != NULL ? p7->d.sign->cert : NULL;
    if (!append_certs(intermediates, others) || !append_certs(intermediates, carried) ||
        !append_certs(intermediates, certs)) {
        rc = QEL_PKCS7_VERIFY_ERROR;
        goto done;
    }
    for (int i = 0; i < sk_X509_num(signers); i++) {
        if (QEL_X509Cer_Verify(sk_X509_value(signers, i), roots, intermediates, 0) != 0)
            rc = QEL_PKCS7_VERIFY_CHAIN;
    }
done:
    /* roots and others share the trusted certificates without references */
    sk_X509_free(roots);
    sk_X509_free(others);
    sk_X509_pop_free(intermediates, X509_free);
    sk_X509_free(signers);
    return rc;
}

int QEL_PKCS7_Verify(BIO* out, STACK_OF(X509) * signers, PKCS7* p7, BIO* indata, STACK_OF(X509) * trusted,
                     STACK_OF(X509) * certs, int flags, const char* paramName) {
    QELINT_BT_ENTER();
    int rc = QEL_PKCS7_VERIFY_ERROR;
    X509_STORE* store = NULL;
    if (p7 == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(QEL_PKCS7_VERIFY_ERROR);
    }
    if (paramName != NULL)
        qel_bt_msg("name=%s", paramName);
    const X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_lookup(paramName != NULL ? paramName : "pkcs7");
    if (param == NULL) {
        ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT, "unknown verification parameters '%s'",
                       paramName != NULL ? paramName : "pkcs7");
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(QEL_PKCS7_VERIFY_ERROR);
    }
    if (flags == 0)
        flags = PKCS7_BINARY;

    if (trusted != NULL) {
        store = X509_STORE_new();
        if (store == NULL)
            goto openssl_err;
        for (int i = 0; i < sk_X509_num(trusted); i++) {
            X509* cert = sk_X509_value(trusted, i);
            if (cert == NULL) {
                qel_bt_err_msg("parametr funkce");
                goto done;
            }
            if (!X509_STORE_add_cert(store, cert))
                goto openssl_err;
        }
        if (!X509_STORE_set1_param(store, param))
            goto openssl_err;
        if (QELint_TraceCertList("pocet duveryhodnych certifikatu: %d", "duveryhodny certifikat", trusted, 1) != 0)
            goto done;
    } else if (!(flags & PKCS7_NOVERIFY)) {
        qel_bt_err_msg("parametr funkce 'cacerts'");
        rc = QEL_PKCS7_VERIFY_ARGS;
        goto done;
    }
    if (certs != NULL && QELint_TraceCertList("pocet externich podpisovych certifikatu: %d",
                                              "externi podpisovy certifikat", certs, 1) != 0)
        goto done;
    if (store != NULL) {
        trace_param("VerifyParam:", param, 0);
        trace_param("X509Store VerifyParam:", X509_STORE_get0_param(store), 1);
    }

    qel_bt_msg("PKCS7_verify: flags=0x%X", (unsigned)(flags | PKCS7_NOCRL));
    if (PKCS7_verify(p7, certs, store, indata, out, flags | PKCS7_NOCRL) == 1) {
        if (signers != NULL) {
            STACK_OF(X509)* found = PKCS7_get0_signers(p7, certs, flags);
            if (found == NULL)
                goto openssl_err;
            for (int i = 0; i < sk_X509_num(found); i++) {
                X509* cert = sk_X509_value(found, i);
                QELint_TraceCert("podpisovy certifikat", cert);
                if (!X509_add_cert(signers, cert, X509_ADD_FLAG_UP_REF)) {
                    sk_X509_free(found);
                    goto openssl_err;
                }
            }
            sk_X509_free(found);
        }
        rc = QEL_PKCS7_VERIFY_OK;
        goto done;
    }
    QELINT_BT_ERR_OPENSSL();
    rc = QEL_PKCS7_VERIFY_INVALID;
    if (!(flags & PKCS7_NOVERIFY) && trusted != NULL)
        rc = examine_signers(p7, trusted, certs, flags);
    goto done;

openssl_err:
    QELINT_BT_ERR_OPENSSL();
    rc = QEL_PKCS7_VERIFY_ERROR;
done:
    X509_STORE_free(store);
    QELINT_BT_RETURN(rc);
}
