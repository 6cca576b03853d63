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
#include "qel_openssl/qel_param.h"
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

ASN1_SEQUENCE_cb(MY_PKCS7_SIGNER_INFO, si_cb) = {
    ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, version, ASN1_INTEGER),
    ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, issuer_and_serial, PKCS7_ISSUER_AND_SERIAL),
    ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, digest_alg, X509_ALGOR),
    ASN1_IMP_SEQUENCE_OF_OPT(MY_PKCS7_SIGNER_INFO, auth_attr, X509_ATTRIBUTE, 0),
    ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, digest_enc_alg, X509_ALGOR),
    ASN1_SIMPLE(MY_PKCS7_SIGNER_INFO, enc_digest, ASN1_OCTET_STRING),
    ASN1_IMP_SEQUENCE_OF_OPT(MY_PKCS7_SIGNER_INFO, unauth_attr, X509_ATTRIBUTE, 1),
} ASN1_SEQUENCE_END_cb(MY_PKCS7_SIGNER_INFO, MY_PKCS7_SIGNER_INFO)

ASN1_NDEF_SEQUENCE(MY_PKCS7_SIGNED) = {
    ASN1_SIMPLE(MY_PKCS7_SIGNED, version, ASN1_INTEGER),
    ASN1_SET_OF(MY_PKCS7_SIGNED, md_algs, X509_ALGOR),
    ASN1_SIMPLE(MY_PKCS7_SIGNED, contents, PKCS7),
    ASN1_IMP_SEQUENCE_OF_OPT(MY_PKCS7_SIGNED, cert, X509, 0),
    ASN1_IMP_SET_OF_OPT(MY_PKCS7_SIGNED, crl, X509_CRL, 1),
    ASN1_SET_OF(MY_PKCS7_SIGNED, signer_info, MY_PKCS7_SIGNER_INFO),
} ASN1_NDEF_SEQUENCE_END(MY_PKCS7_SIGNED)

ASN1_NDEF_SEQUENCE_cb(QEL_PKCS7_SIGNED, p7_cb) = {
    ASN1_SIMPLE(QEL_PKCS7_SIGNED, type, ASN1_OBJECT),
    ASN1_NDEF_EXP_OPT(QEL_PKCS7_SIGNED, d.sign, MY_PKCS7_SIGNED, 0),
} ASN1_NDEF_SEQUENCE_END_cb(QEL_PKCS7_SIGNED, QEL_PKCS7_SIGNED)

IMPLEMENT_ASN1_FUNCTIONS(MY_PKCS7_SIGNER_INFO)
IMPLEMENT_ASN1_FUNCTIONS(MY_PKCS7_SIGNED)
IMPLEMENT_ASN1_FUNCTIONS(QEL_PKCS7_SIGNED)
IMPLEMENT_ASN1_NDEF_FUNCTION(QEL_PKCS7_SIGNED)
IMPLEMENT_ASN1_DUP_FUNCTION(QEL_PKCS7_SIGNED)

int i2d_QEL_PKCS7_SIGNED_bio(BIO* bio, const QEL_PKCS7_SIGNED* p7) {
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
    case QEL_PAR_DER:
        return sig ? i2d_QEL_PKCS7_SIGNED_bio(bio, p7) : i2d_PKCS7_bio(bio, p7);
    case QEL_PAR_PEM:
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
    return QELint_PKCS7_Write(out, (PKCS7*)object, QEL_PAR_PEM);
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
    QELINT_ENTER();
    int rc = QELint_Int2Pem(pem_write_pkcs7, p7, pem);
    QELINT_EXIT(rc);
}

int QEL_PKCS7_PEM2DER(const char* pem, unsigned char** der, long* length, PKCS7** p7) {
    QELINT_ENTER();
    int rc = QELint_Pem2Der(pem_read_pkcs7, free_pkcs7, encode_pkcs7, pem, der, length, (void**)p7);
    QELINT_EXIT(rc);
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

/* The signed attributes that signing adds by itself (unless PKCS7_NOATTR):
 * content type, S/MIME capabilities and, with PKCS7_REUSE_DIGEST, the
 * message digest of an earlier signer. 1 / 0. */
static int add_default_attributes(PKCS7* p7, PKCS7_SIGNER_INFO* si, int flags) {
    int ok = 0;
    STACK_OF(X509_ALGOR)* caps = NULL;
    if (!PKCS7_add_attrib_content_type(si, NULL))
        goto err;
    if (!(flags & PKCS7_NOSMIMECAP) && ((caps = smime_caps(1)) == NULL || !PKCS7_add_attrib_smimecap(si, caps)))
        goto err;
    if ((flags & PKCS7_REUSE_DIGEST) &&
        (!copy_existing_digest(p7, si) || (!(flags & PKCS7_PARTIAL) && !PKCS7_SIGNER_INFO_sign(si))))
        goto err;
    ok = 1;
err:
    sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
    return ok;
}

PKCS7* QEL_PKCS7_Sign(X509* signer, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags, const EVP_MD* md,
                      STACK_OF(X509_ATTRIBUTE) * signedAttrs, STACK_OF(X509_ATTRIBUTE) * unsignedAttrs) {
    QELINT_ENTER();
    PKCS7* result = NULL;
    PKCS7* p7 = NULL;
    QELINT_CHECK(signer != NULL && key != NULL && data != NULL && md != NULL, "parametry funkce");
    if (flags == 0)
        flags = PKCS7_BINARY;
    QELINT_CHECK_OSSL((p7 = PKCS7_new()) != NULL && PKCS7_set_type(p7, NID_pkcs7_signed) &&
                      PKCS7_content_new(p7, NID_pkcs7_data));
    if (!(flags & QEL_PKCS7_NOKEYCHECK) && !X509_check_private_key(signer, key)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
        QELINT_FAIL_OSSL();
    }
    PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7, signer, key, md);
    if (si == NULL) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR);
        QELINT_FAIL_OSSL();
    }
    QELINT_CHECK_OSSL((flags & PKCS7_NOCERTS) || PKCS7_add_certificate(p7, signer));
    QELINT_CHECK_OSSL((flags & PKCS7_NOATTR) || add_default_attributes(p7, si, flags));
    QELINT_CHECK_OSSL(add_attributes(&si->auth_attr, signedAttrs) && add_attributes(&si->unauth_attr, unsignedAttrs));
    for (int i = 0; !(flags & PKCS7_NOCERTS) && i < sk_X509_num(certs); i++)
        QELINT_CHECK_OSSL(PKCS7_add_certificate(p7, sk_X509_value(certs, i)));
    if (flags & PKCS7_DETACHED)
        PKCS7_set_detached(p7, 1);
    QELINT_CHECK_OSSL((flags & (PKCS7_STREAM | PKCS7_PARTIAL)) || PKCS7_final(p7, data, flags));
    result = p7;
    p7 = NULL;
err:
    PKCS7_free(p7);
    QELINT_EXIT(result);
}

/* ---- Size estimate --------------------------------------------------------------
 * The estimate adds up the DER of the signedData from the inside out. Each
 * step is an upper bound: a length field is counted by len_size, which is
 * never below the exact size, and a value wrapped in two headers counts
 * both with the inner length. */

/* Size of a DER length field for n content bytes, as the estimate has
 * always computed it (never below the exact size). */
static long len_size(long n) {
    if (n < 128)
        return 1;
    return 2 + (long)(logf((float)n) / 0.6931472f * 0.125f);
}

/* A value of n content bytes under one tag and length. */
static long tlv_size(long n) {
    return n + len_size(n) + 1;
}

/* A value of n content bytes under two nested tags and lengths. */
static long double_tlv_size(long n) {
    return n + 2 * len_size(n) + 2;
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

/* Size of the INTEGER 1 (the version fields). */
static long version_size(void) {
    long n = -1;
    ASN1_INTEGER* one = ASN1_INTEGER_new();
    if (one != NULL && ASN1_INTEGER_set(one, 1))
        n = i2d_ASN1_INTEGER(one, NULL);
    ASN1_INTEGER_free(one);
    return n > 0 ? n : -1;
}

/* Size of an attribute with one value of the type; the value is copied,
 * the caller keeps it. */
static long attribute_size(int nid, int type, const void* value) {
    X509_ATTRIBUTE* attr = value != NULL ? X509_ATTRIBUTE_create_by_NID(NULL, nid, type, value, -1) : NULL;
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

/* Size of the S/MIME capabilities attribute signing adds. */
static long smime_caps_attr_size(void) {
    long n = -1;
    unsigned char* der = NULL;
    ASN1_STRING* sequence = NULL;
    STACK_OF(X509_ALGOR)* caps = smime_caps(0);
    int length = caps != NULL ? ASN1_item_i2d((ASN1_VALUE*)caps, &der, ASN1_ITEM_rptr(X509_ALGORS)) : -1;
    if (length > 0 && (sequence = ASN1_STRING_new()) != NULL) {
        ASN1_STRING_set0(sequence, der, length);
        der = NULL;
        n = attribute_size(NID_SMIMECapabilities, V_ASN1_SEQUENCE, sequence);
    }
    ASN1_STRING_free(sequence);
    OPENSSL_free(der);
    sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
    return n;
}

/* Sizes of the attributes that signing adds by itself: messageDigest and
 * signingTime whenever there are signed attributes at all, content type
 * and S/MIME capabilities unless PKCS7_NOATTR. */
static long default_attrs_size(const EVP_MD* md, int flags) {
    long total = -1;
    /* messageDigest: an OCTET STRING of the digest's size */
    unsigned char zeros[EVP_MAX_MD_SIZE] = {0};
    ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
    ASN1_UTCTIME* now = X509_gmtime_adj(NULL, 0);
    if (digest == NULL || now == NULL || !ASN1_OCTET_STRING_set(digest, zeros, EVP_MD_get_size(md)))
        goto err;
    long digestSize = attribute_size(NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest);
    long timeSize = attribute_size(NID_pkcs9_signingTime, now->type, now);
    if (digestSize < 0 || timeSize < 0)
        goto err;
    long sum = digestSize + timeSize;
    if (!(flags & PKCS7_NOATTR)) {
        long typeSize = attribute_size(NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
        long capsSize = (flags & PKCS7_NOSMIMECAP) ? 0 : smime_caps_attr_size();
        if (typeSize < 0 || capsSize < 0)
            goto err;
        sum += typeSize + capsSize;
    }
    total = sum;
err:
    ASN1_TIME_free(now);
    ASN1_OCTET_STRING_free(digest);
    return total;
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
        goto err;
    long rawSize = BIO_get_mem_data(raw, &bytes);
    if (flags & PKCS7_BINARY) {
        size = rawSize;
    } else {
        converted = BIO_new(BIO_s_mem());
        if (converted == NULL || !SMIME_crlf_copy(raw, converted, flags))
            goto err;
        size = BIO_get_mem_data(converted, &bytes);
        if (flags == 0 && rawSize > size)
            size = rawSize;
    }
    size = size < 0 || size > 0x7fffffff ? -1 : ASN1_object_size(0, (int)size, V_ASN1_OCTET_STRING);
err:
    BIO_free(converted);
    BIO_free(raw);
    return size;
}

/* The encapsulated content info: the data type and, unless detached, the
 * data in its explicit wrapper. */
static long content_info_size(BIO* data, int flags) {
    long typeSize = obj_size(NID_pkcs7_data);
    if (typeSize <= 0 || (flags & PKCS7_DETACHED))
        return typeSize;
    long octets = content_size(data, flags);
    return octets > 0 ? typeSize + tlv_size(octets) : -1;
}

/* The certificates field: the signer's and the extra certificates. */
static long certificates_size(X509* signer, STACK_OF(X509) * certs) {
    long certSize = i2d_X509(signer, NULL);
    if (certSize <= 0)
        return -1;
    long total = tlv_size(certSize);
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509* cert = sk_X509_value(certs, i);
        certSize = cert != NULL ? i2d_X509(cert, NULL) : -1;
        if (certSize <= 0)
            return -1;
        total += tlv_size(certSize);
    }
    return total;
}

static long issuer_and_serial_size(X509* signer) {
    long n = -1;
    PKCS7_ISSUER_AND_SERIAL* ias = PKCS7_ISSUER_AND_SERIAL_new();
    ASN1_INTEGER* serial = NULL;
    if (ias != NULL && X509_NAME_set(&ias->issuer, X509_get_issuer_name(signer)) &&
        (serial = ASN1_INTEGER_dup(X509_get0_serialNumber(signer))) != NULL) {
        ASN1_INTEGER_free(ias->serial);
        ias->serial = serial;
        n = i2d_PKCS7_ISSUER_AND_SERIAL(ias, NULL);
    }
    PKCS7_ISSUER_AND_SERIAL_free(ias);
    return n > 0 ? n : -1;
}

/* The signer info: version, issuer and serial, digest algorithm, signed
 * attributes, signature algorithm and value, unsigned attributes. */
static long signer_info_size(X509* signer, EVP_PKEY* key, const EVP_MD* md, int flags, long versionSize,
                             long digestAlgSize, STACK_OF(X509_ATTRIBUTE) * signedAttrs,
                             STACK_OF(X509_ATTRIBUTE) * unsignedAttrs) {
    long issuerAndSerialSize = issuer_and_serial_size(signer);
    if (issuerAndSerialSize <= 0)
        return -1;
    long size = versionSize + issuerAndSerialSize + digestAlgSize;
    if (!(flags & PKCS7_NOATTR) || sk_X509_ATTRIBUTE_num(signedAttrs) > 0) {
        /* With PKCS7_NOATTR and extra signed attributes, signing still adds
         * the message digest and the signing time to them. */
        long defaults = default_attrs_size(md, flags);
        long extra = attrs_size(signedAttrs);
        if (defaults < 0 || extra < 0)
            return -1;
        size += double_tlv_size(defaults + extra);
    }
    long signatureAlgSize = algor_size(EVP_PKEY_get_id(key));
    long signatureSize = EVP_PKEY_get_size(key);
    if (signatureAlgSize <= 0 || signatureSize <= 0)
        return -1;
    size += signatureAlgSize + tlv_size(signatureSize);
    if (unsignedAttrs != NULL) {
        long unsignedSize = attrs_size(unsignedAttrs);
        if (unsignedSize < 0)
            return -1;
        size += double_tlv_size(unsignedSize);
    }
    return size;
}

long QEL_PKCS7_GetSignSize(X509* signer, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags, const EVP_MD* md,
                           STACK_OF(X509_ATTRIBUTE) * signedAttrs, STACK_OF(X509_ATTRIBUTE) * unsignedAttrs) {
    QELINT_ENTER();
    long total = -1;
    QELINT_CHECK(signer != NULL && key != NULL && data != NULL && md != NULL, "parametry funkce");
    long signedTypeSize = obj_size(NID_pkcs7_signed);
    long digestAlgSize = algor_size(EVP_MD_get_type(md));
    long versionSize = version_size();
    long contentInfoSize = content_info_size(data, flags);
    QELINT_CHECK_OSSL(signedTypeSize > 0 && digestAlgSize > 0 && versionSize > 0 && contentInfoSize > 0);
    /* version, digestAlgorithms, contentInfo */
    long signedDataSize = versionSize + tlv_size(digestAlgSize) + tlv_size(contentInfoSize);
    if (!(flags & PKCS7_NOCERTS)) {
        long certificatesSize = certificates_size(signer, certs);
        QELINT_CHECK_OSSL(certificatesSize > 0);
        signedDataSize += double_tlv_size(certificatesSize);
    }
    long signerInfoSize =
        signer_info_size(signer, key, md, flags, versionSize, digestAlgSize, signedAttrs, unsignedAttrs);
    QELINT_CHECK_OSSL(signerInfoSize > 0);
    /* signerInfos SET around the one SignerInfo */
    signedDataSize += double_tlv_size(signerInfoSize);
    /* ContentInfo { contentType, [0] SignedData } */
    total = double_tlv_size(signedTypeSize + tlv_size(signedDataSize));
err:
    QELINT_EXIT(total);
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

/* A signer info for the certificate around a signature value made
 * elsewhere. */
static PKCS7_SIGNER_INFO* external_signer_info(X509* cert, int digestNid, int signatureNid, BIO* signature) {
    PKCS7_SIGNER_INFO* result = NULL;
    PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    const ASN1_OBJECT* digestObj = OBJ_nid2obj(digestNid);
    const ASN1_OBJECT* signatureObj = OBJ_nid2obj(signatureNid);
    QELINT_CHECK_OSSL(si != NULL && serial != NULL && digestObj != NULL && signatureObj != NULL);
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial;
    serial = NULL;
    QELINT_CHECK_OSSL(ASN1_INTEGER_set(si->version, 1) &&
                      X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert)) &&
                      X509_ALGOR_set0(si->digest_alg, OBJ_dup(digestObj), V_ASN1_NULL, NULL) &&
                      X509_ALGOR_set0(si->digest_enc_alg, OBJ_dup(signatureObj), V_ASN1_NULL, NULL) &&
                      bio_to_octets(signature, si->enc_digest));
    result = si;
    si = NULL;
err:
    ASN1_INTEGER_free(serial);
    PKCS7_SIGNER_INFO_free(si);
    return result;
}

PKCS7* QEL_PKCS7_Create_EncryptedDigest(X509* cert, STACK_OF(X509) * certs, int digestNid, BIO* content,
                                        int signatureNid, BIO* signature, int flags) {
    QELINT_ENTER();
    PKCS7* result = NULL;
    PKCS7* p7 = NULL;
    PKCS7_SIGNER_INFO* si = NULL;
    QELINT_CHECK(cert != NULL && digestNid != NID_undef && signatureNid != NID_undef && signature != NULL,
                 "parametr funkce");
    if ((si = external_signer_info(cert, digestNid, signatureNid, signature)) == NULL)
        goto err;
    QELINT_CHECK_OSSL((p7 = PKCS7_new()) != NULL && PKCS7_set_type(p7, NID_pkcs7_signed) && PKCS7_add_signer(p7, si));
    si = NULL; /* owned by the structure now */
    QELINT_CHECK_OSSL(PKCS7_content_new(p7, NID_pkcs7_data));
    int detached = content == NULL || (flags & PKCS7_DETACHED);
    QELINT_CHECK_OSSL(detached || bio_to_octets(content, p7->d.sign->contents->d.data));
    if (!(flags & PKCS7_NOCERTS)) {
        QELINT_CHECK_OSSL(PKCS7_add_certificate(p7, cert));
        for (int i = 0; i < sk_X509_num(certs); i++)
            QELINT_CHECK_OSSL(PKCS7_add_certificate(p7, sk_X509_value(certs, i)));
    }
    if (detached)
        PKCS7_set_detached(p7, 1);
    result = p7;
    p7 = NULL;
err:
    PKCS7_free(p7);
    PKCS7_SIGNER_INFO_free(si);
    QELINT_EXIT(result);
}

int QEL_PKCS7_Verify_EncyptedDigest(X509* cert, int digestNid, BIO* digest, BIO* signature) {
    QELINT_ENTER();
    int rc = -1;
    unsigned char *dig = NULL, *sig = NULL;
    EVP_PKEY_CTX* ctx = NULL;
    QELINT_CHECK(cert != NULL && digestNid != NID_undef && digest != NULL && signature != NULL, "parametr funkce");
    int digLength = QELint_Bio2Mem(digest, &dig);
    int sigLength = QELint_Bio2Mem(signature, &sig);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    const EVP_MD* md = EVP_get_digestbynid(digestNid);
    ctx = key != NULL ? EVP_PKEY_CTX_new(key, NULL) : NULL;
    QELINT_CHECK_OSSL(digLength >= 0 && sigLength >= 0 && md != NULL && ctx != NULL && EVP_PKEY_verify_init(ctx) > 0 &&
                      EVP_PKEY_CTX_set_signature_md(ctx, md) > 0);
    int verified = EVP_PKEY_verify(ctx, sig, (size_t)sigLength, dig, (size_t)digLength);
    QELINT_CHECK_OSSL(verified >= 0);
    rc = verified > 1 ? 1 : verified;
err:
    EVP_PKEY_CTX_free(ctx);
    free(sig);
    free(dig);
    QELINT_EXIT(rc);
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
    /* Without signers there is no chain to examine; the failure to find
     * them is no failure of the examination. */
    ERR_set_mark();
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, certs, flags);
    ERR_pop_to_mark();
    if (signers == NULL)
        return QEL_PKCS7_VERIFY_INVALID;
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

/* A store over the trusted certificates with the verification parameters;
 * NULL on failure (recorded). */
static X509_STORE* trusted_store(STACK_OF(X509) * trusted, const X509_VERIFY_PARAM* param) {
    X509_STORE* result = NULL;
    X509_STORE* store = X509_STORE_new();
    QELINT_CHECK_OSSL(store != NULL);
    for (int i = 0; i < sk_X509_num(trusted); i++) {
        X509* cert = sk_X509_value(trusted, i);
        QELINT_CHECK(cert != NULL, "parametr funkce");
        QELINT_CHECK_OSSL(X509_STORE_add_cert(store, cert));
    }
    QELINT_CHECK_OSSL(X509_STORE_set1_param(store, param));
    if (QELint_TraceCertList("pocet duveryhodnych certifikatu: %d", "duveryhodny certifikat", trusted, 1) != 0)
        goto err;
    result = store;
    store = NULL;
err:
    X509_STORE_free(store);
    return result;
}

/* Appends copies of the verified structure's signers to the list. */
static int append_signers(STACK_OF(X509) * signers, PKCS7* p7, STACK_OF(X509) * certs, int flags) {
    int ok = 0;
    STACK_OF(X509)* found = PKCS7_get0_signers(p7, certs, flags);
    QELINT_CHECK_OSSL(found != NULL);
    for (int i = 0; i < sk_X509_num(found); i++) {
        X509* cert = sk_X509_value(found, i);
        QELint_TraceCert("podpisovy certifikat", cert);
        QELINT_CHECK_OSSL(X509_add_cert(signers, cert, X509_ADD_FLAG_UP_REF));
    }
    ok = 1;
err:
    sk_X509_free(found);
    return ok;
}

int QEL_PKCS7_Verify(BIO* out, STACK_OF(X509) * signers, PKCS7* p7, BIO* indata, STACK_OF(X509) * trusted,
                     STACK_OF(X509) * certs, int flags, const char* paramName) {
    QELINT_ENTER();
    int rc = QEL_PKCS7_VERIFY_ERROR;
    X509_STORE* store = NULL;
    QELINT_CHECK(p7 != NULL, "parametr funkce");
    if (paramName != NULL)
        qel_bt_msg("name=%s", paramName);
    const X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_lookup(paramName != NULL ? paramName : "pkcs7");
    if (param == NULL) {
        ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT, "unknown verification parameters '%s'",
                       paramName != NULL ? paramName : "pkcs7");
        QELINT_FAIL_OSSL();
    }
    if (flags == 0)
        flags = PKCS7_BINARY;
    if (trusted == NULL && !(flags & PKCS7_NOVERIFY)) {
        rc = QEL_PKCS7_VERIFY_ARGS;
        QELINT_FAIL("parametr funkce 'cacerts'");
    }
    if (trusted != NULL && (store = trusted_store(trusted, param)) == NULL)
        goto err;
    if (certs != NULL && QELint_TraceCertList("pocet externich podpisovych certifikatu: %d",
                                              "externi podpisovy certifikat", certs, 1) != 0)
        goto err;
    if (store != NULL) {
        trace_param("VerifyParam:", param, 0);
        trace_param("X509Store VerifyParam:", X509_STORE_get0_param(store), 1);
    }
    qel_bt_msg("PKCS7_verify: flags=0x%X", (unsigned)(flags | PKCS7_NOCRL));
    if (PKCS7_verify(p7, certs, store, indata, out, flags | PKCS7_NOCRL) != 1) {
        QELINT_RECORD_OSSL();
        rc = QEL_PKCS7_VERIFY_INVALID;
        if (!(flags & PKCS7_NOVERIFY) && trusted != NULL)
            rc = examine_signers(p7, trusted, certs, flags);
        goto err;
    }
    if (signers != NULL && !append_signers(signers, p7, certs, flags))
        goto err;
    rc = QEL_PKCS7_VERIFY_OK;
err:
    X509_STORE_free(store);
    QELINT_EXIT(rc);
}
