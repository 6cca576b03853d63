/* CMS helpers: CertificateChoices, ContentInfo copies and PEM/DER
 * conversion, removal of attribute certificates and verification of a
 * signedData against digests computed beforehand. */
#include <openssl/pem.h>

#include "qel_openssl/qel_cms.h"

#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/internal.h"
#include "qel_openssl/qel_der.h"

/* ---- CertificateChoices ------------------------------------------------ */

ASN1_CHOICE(QEL_CMS_CertificateChoices) = {
    ASN1_SIMPLE(QEL_CMS_CertificateChoices, d.certificate, X509),
    ASN1_IMP(QEL_CMS_CertificateChoices, d.extendedCertificate, ASN1_SEQUENCE, 0),
    ASN1_IMP(QEL_CMS_CertificateChoices, d.v1AttrCert, ASN1_SEQUENCE, 1),
    ASN1_IMP(QEL_CMS_CertificateChoices, d.v2AttrCert, ASN1_SEQUENCE, 2),
    ASN1_IMP(QEL_CMS_CertificateChoices, d.other, ASN1_SEQUENCE, 3),
} ASN1_CHOICE_END(QEL_CMS_CertificateChoices)

IMPLEMENT_ASN1_FUNCTIONS(QEL_CMS_CertificateChoices)

/* ---- OtherRevocationInfoFormat ------------------------------------------- */

ASN1_SEQUENCE(QEL_CMS_OtherRevocationInfoFormat) = {
    ASN1_SIMPLE(QEL_CMS_OtherRevocationInfoFormat, otherRevInfoFormat, ASN1_OBJECT),
    ASN1_OPT(QEL_CMS_OtherRevocationInfoFormat, otherRevInfo, ASN1_ANY),
} ASN1_SEQUENCE_END(QEL_CMS_OtherRevocationInfoFormat)

IMPLEMENT_ASN1_FUNCTIONS(QEL_CMS_OtherRevocationInfoFormat)

/* ---- ContentInfo copies and conversion ----------------------------------- */

CMS_ContentInfo* QEL_CMS_ContentInfo_dup(const CMS_ContentInfo* cms) {
    /* The copy is made by encoding and decoding again, so it shares no memory with the original.
       State that is not part of the encoding, such as a signer certificate attached to a signer
       info at run time, does not carry over. */
    if (cms == NULL)
        return NULL;
    unsigned char* der = NULL;
    int length = i2d_CMS_ContentInfo(cms, &der);
    /* With der NULL on entry, i2d allocates the buffer itself, so it has to go back through
       OPENSSL_free on both paths. */
    if (length <= 0) {
        OPENSSL_free(der);
        return NULL;
    }
    /* The decoder advances the pointer it is given; p takes that movement so that der still points
       to the start when it is freed. */
    const unsigned char* p = der;
    CMS_ContentInfo* copy = d2i_CMS_ContentInfo(NULL, &p, length);
    OPENSSL_free(der);
    return copy;
}

/* The adapters from here to qel_cms_i2d give the typed CMS functions the void* signatures that the
   shared PEM/DER converters take as callbacks. */
static int qel_cms_pem_write(BIO* out, void* object) {
    return PEM_write_bio_CMS(out, (const CMS_ContentInfo*)object);
}

static void* qel_cms_pem_read(BIO* in, void** object, pem_password_cb* cb, void* u) {
    return PEM_read_bio_CMS(in, (CMS_ContentInfo**)object, cb, u);
}

static void qel_cms_free(void* object) {
    CMS_ContentInfo_free((CMS_ContentInfo*)object);
}

static void* qel_cms_d2i(const unsigned char* der, long length) {
    return QEL_Simple_d2i_CMS_ContentInfo(der, length);
}

static unsigned char* qel_cms_i2d(const void* object, size_t* length) {
    return QEL_Simple_i2d_CMS_ContentInfo((const CMS_ContentInfo*)object, length);
}

int QEL_CMS_Int2PEM(CMS_ContentInfo* cms, char** pem) {
    QELINT_ENTER();
    int rc = QELint_Int2Pem(qel_cms_pem_write, cms, pem);
    QELINT_EXIT(rc);
}

int QEL_CMS_DER2PEM(const unsigned char* der, long length, char** pem, CMS_ContentInfo** cms) {
    QELINT_ENTER();
    /* The converter gets the decoder for its input, the PEM writer for its output and the free
       function for the object in between; QEL_CMS_PEM2DER passes the mirror set of reader, encoder
       and free function. */
    int rc = QELint_Der2Pem(qel_cms_pem_write, qel_cms_free, qel_cms_d2i, der, length, pem, (void**)cms);
    QELINT_EXIT(rc);
}

int QEL_CMS_PEM2DER(const char* pem, unsigned char** der, long* length, CMS_ContentInfo** cms) {
    QELINT_ENTER();
    int rc = QELint_Pem2Der(qel_cms_pem_read, qel_cms_free, qel_cms_i2d, pem, der, length, (void**)cms);
    QELINT_EXIT(rc);
}

CMS_ContentInfo* QEL_Simple_d2i_CMS_ContentInfo(const unsigned char* der, long length) {
    if (der == NULL || length <= 0)
        return NULL;
    /* Decoding moves only this local cursor, so the caller's pointer keeps its value. */
    const unsigned char* p = der;
    return d2i_CMS_ContentInfo(NULL, &p, length);
}

unsigned char* QEL_Simple_i2d_CMS_ContentInfo(const CMS_ContentInfo* cms, size_t* length) {
    /* Set before anything can fail, so a NULL result always comes with a length of 0 when the
       caller asked for one. */
    if (length != NULL)
        *length = 0;
    if (cms == NULL)
        return NULL;
    /* The first pass only measures, the second one below writes into the buffer. */
    int size = i2d_CMS_ContentInfo(cms, NULL);
    if (size <= 0)
        return NULL;
    /* One byte more than the encoding is requested; it is not counted in *length. The buffer is
       released with free, not OPENSSL_free, as the error path below does. */
    unsigned char* buffer = QELint_Calloc((size_t)size + 1, 1);
    unsigned char* p = buffer;
    /* The write advances p past the encoding while buffer keeps the start. A size different from
       the measured one counts as failure. */
    if (i2d_CMS_ContentInfo(cms, &p) != size) {
        free(buffer);
        return NULL;
    }
    if (length != NULL)
        *length = (size_t)size;
    return buffer;
}

/* ---- Removal of attribute certificates ----------------------------------- */

/* The ContentInfo's DER rebuilt without the [1] and [2] entries of the
 * signedData's certificate set. Every other element keeps its bytes. Returns
 * the number removed, or -1 when the encoding is not the expected shape. */
/* The certificate set [0] without its [1] and [2] entries (attribute
 * certificates), appended to body as a new [0]; the number removed, or -1. */
static int strip_cert_set(const QELINT_DER_TLV* field, QELINT_DER_BUF* body) {
    /* Stays -1 until the whole set has been read, so a jump to err from an unreadable entry
       reports failure and not a partial count. */
    int removed = -1;
    QELINT_DER_BUF set = {0};
    int count = 0;
    /* Each step advances by the entry's full size, header included. With a field length of 900
       holding a 500-byte certificate and a 400-byte 0xA1 entry, at runs 0, 500, 900; the new set
       holds 500 bytes and count is 1. */
    for (size_t at = 0; at < field->length;) {
        QELINT_DER_TLV entry;
        if (!QELint_Der_Read(field->content + at, field->length - at, &entry))
            goto err;
        /* The tag bytes are context class (0x80) plus constructed (0x20) plus the number, so 0xA1
           and 0xA2 are v1AttrCert and v2AttrCert of CertificateChoices. Plain certificates (0x30),
           [0] and [3] are kept. */
        if (entry.tag == 0xA1 || entry.tag == 0xA2)
            count++;
        else
            QELint_DerBuf_Append(&set, field->content + at, entry.total);
        at += entry.total;
    }
    /* The header has to be written anew because the content may have shrunk. This also runs when
       no entry is left, so the field itself is not dropped. */
    QELint_DerBuf_AppendTlv(body, 0xA0, set.data, set.length);
    removed = count;
err:
    QELint_DerBuf_Free(&set);
    return removed;
}

/* The ContentInfo's DER rebuilt without the [1] and [2] entries of the
 * signedData's certificate set. Every other element keeps its bytes. Returns
 * the number removed, or -1 when the encoding is not the expected shape. */
static int qel_cms_strip_attr_certs(const unsigned char* der, size_t length, QELINT_DER_BUF* out) {
    int rc = -1;
    QELINT_DER_TLV ci, oid, explicit0, sd;
    QELINT_DER_BUF body = {0}, signedData = {0}, wrapped = {0}, inner = {0};
    /* id-signedData, 1.2.840.113549.1.7.2 */
    static const unsigned char signedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    /* The conditions rely on their order: each read uses the content found by the one before. The
       outer SEQUENCE must span the input exactly, so bytes after it are refused. */
    if (!QELint_Der_Read(der, length, &ci) || ci.tag != 0x30 || ci.total != length ||
        !QELint_Der_Read(ci.content, ci.length, &oid) || oid.tag != 0x06 || oid.length != sizeof signedDataOid ||
        memcmp(oid.content, signedDataOid, sizeof signedDataOid) != 0)
        goto err;
    /* What follows the OID must be exactly one [0] wrapper, and that must hold exactly one
       SEQUENCE. This is why the rebuild below can get by with copying just the OID and the
       signedData fields. */
    const unsigned char* rest = ci.content + oid.total;
    size_t restLength = ci.length - oid.total;
    if (!QELint_Der_Read(rest, restLength, &explicit0) || explicit0.tag != 0xA0 || explicit0.total != restLength ||
        !QELint_Der_Read(explicit0.content, explicit0.length, &sd) || sd.tag != 0x30 || sd.total != explicit0.length)
        goto err;

    /* SignedData: version, digestAlgorithms, encapContentInfo, [0] certs
     * OPTIONAL, [1] crls OPTIONAL, signerInfos. */
    int removed = 0;
    for (size_t offset = 0; offset < sd.length;) {
        QELINT_DER_TLV field;
        if (!QELint_Der_Read(sd.content + offset, sd.length - offset, &field))
            goto err;
        /* Only the direct fields of signedData are compared here. At this level 0xA1 is the crls
           field and is copied unchanged, whereas inside the certificate set the same tag marks an
           entry to remove. */
        if (field.tag == 0xA0) {
            int n = strip_cert_set(&field, &body);
            if (n < 0)
                goto err;
            removed += n;
        } else {
            QELint_DerBuf_Append(&body, sd.content + offset, field.total);
        }
        offset += field.total;
    }

    /* Rebuilt from the inside out, since each header needs the final length of its content: the
       fields become a SEQUENCE, that goes into [0], the OID is put before it, and the outer
       SEQUENCE closes over both. */
    QELint_DerBuf_AppendTlv(&signedData, 0x30, body.data, body.length);
    QELint_DerBuf_AppendTlv(&wrapped, 0xA0, signedData.data, signedData.length);
    /* Copies the OID element with its header, 2 + 9 = 11 bytes for the short-form length. */
    QELint_DerBuf_Append(&inner, ci.content, oid.total);
    QELint_DerBuf_Append(&inner, wrapped.data, wrapped.length);
    QELint_DerBuf_AppendTlv(out, 0x30, inner.data, inner.length);
    rc = removed;
err:
    /* The buffers start zeroed, so this cleanup also serves jumps made before anything was
       appended. The buffer out belongs to the caller and is not released here, even on failure. */
    QELint_DerBuf_Free(&inner);
    QELint_DerBuf_Free(&wrapped);
    QELint_DerBuf_Free(&signedData);
    QELint_DerBuf_Free(&body);
    return rc;
}

CMS_ContentInfo* QEL_CMS_SignedData_RemoveAttributeCertificates(const CMS_ContentInfo* cms) {
    QELINT_ENTER();
    CMS_ContentInfo* copy = NULL;
    unsigned char* der = NULL;
    QELINT_DER_BUF stripped = {0};
    QELINT_CHECK(cms != NULL, "parametr funkce");
    /* Checked before encoding so that another CMS type gets its own message; the strip function
       would report it only as an unexpected shape. */
    QELINT_CHECK(OBJ_obj2nid(CMS_get0_type(cms)) == NID_pkcs7_signed, "parametr neobsahuje CMS typu '%s'",
                 "pkcs7-signedData");
    int length = i2d_CMS_ContentInfo(cms, &der);
    QELINT_CHECK_OSSL(length > 0);
    int removed = qel_cms_strip_attr_certs(der, (size_t)length, &stripped);
    QELINT_CHECK(removed >= 0, "neocekavane kodovani CMS");
    const unsigned char* p = stripped.data;
    /* The result is a new object decoded from the stripped bytes and owned by the caller; the
       input is only read. Until this succeeds copy is NULL, which is what a failed check returns. */
    QELINT_CHECK_OSSL((copy = d2i_CMS_ContentInfo(NULL, &p, (long)stripped.length)) != NULL);
    qel_bt_msg("pocet odstranenych atributovych certifikatu: %i", removed);
err:
    QELint_DerBuf_Free(&stripped);
    OPENSSL_free(der);
    QELINT_EXIT(copy);
}

int QEL_CMS_SignedData_RemoveAttributeCertificatesDer(const unsigned char* der, size_t length, unsigned char** out,
                                                      size_t* outLength) {
    if (der == NULL || out == NULL || outLength == NULL)
        return -1;
    *out = NULL;
    *outLength = 0;
    QELINT_DER_BUF stripped = {0};
    int removed = qel_cms_strip_attr_certs(der, length, &stripped);
    /* When nothing was removed the function returns 0 and *out stays NULL, so the caller goes on
       with its own bytes. Only a positive result comes with a buffer, to be released with
       OPENSSL_free. */
    if (removed > 0) {
        *out = OPENSSL_memdup(stripped.data, stripped.length);
        /* A failed allocation turns the count into -1, which keeps the rule that a positive result
           means *out is set. */
        if (*out == NULL)
            removed = -1;
        else
            *outLength = stripped.length;
    }
    QELint_DerBuf_Free(&stripped);
    return removed;
}

/* ---- Verification against digests ---------------------------------------- */

/* The signature of a signer without signed attributes over the digest. */
static int qel_cms_verify_raw(CMS_SignerInfo* si, const unsigned char* digest, size_t digestLength) {
    EVP_PKEY* pkey = NULL;
    X509_ALGOR* digestAlg = NULL;
    /* The pointers are borrowed and must not be freed. The key is there only once a certificate
       has been attached to the signer, so resolve_signer_certs has to run first. */
    CMS_SignerInfo_get0_algs(si, &pkey, NULL, &digestAlg, NULL);
    ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
    if (pkey == NULL || digestAlg == NULL || signature == NULL)
        return 0;
    const ASN1_OBJECT* mdObject = NULL;
    X509_ALGOR_get0(&mdObject, NULL, NULL, digestAlg);
    const EVP_MD* md = EVP_get_digestbyobj(mdObject);
    if (md == NULL)
        return 0;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, NULL);
    /* EVP_PKEY_verify takes the finished digest and does no hashing. The digest algorithm must be
       set before it, since RSA with PKCS #1 v1.5 padding, for one, has the algorithm inside the
       signed block. The call can return 0 or a negative value, and both count as failure. */
    int ok = pctx != NULL && EVP_PKEY_verify_init(pctx) > 0 && EVP_PKEY_CTX_set_signature_md(pctx, md) > 0 &&
             EVP_PKEY_verify(pctx, ASN1_STRING_get0_data(signature), (size_t)ASN1_STRING_length(signature), digest,
                             digestLength) > 0;
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

/* Returns a borrowed pointer, or NULL while the signer has no certificate attached. */
static X509* signer_cert(STACK_OF(CMS_SignerInfo) * sinfos, int i) {
    X509* signer = NULL;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(sinfos, i), NULL, &signer, NULL, NULL);
    return signer;
}

/* Gives every signer info its certificate, from the structure or `certs`:
 * 1, or 0 with the reason queued. */
static int resolve_signer_certs(CMS_ContentInfo* cms, STACK_OF(CMS_SignerInfo) * sinfos, STACK_OF(X509) * certs,
                                unsigned int flags) {
    int count = sk_CMS_SignerInfo_num(sinfos);
    int withCert = 0;
    for (int i = 0; i < count; i++)
        withCert += signer_cert(sinfos, i) != NULL;
    /* If all signers already have a certificate, neither certs nor the structure is searched. */
    if (withCert == count)
        return 1;
    /* Of the caller's flags only CMS_NOINTERN is passed on; it keeps the search out of the
       structure's own certificates. The return value is a number of matches, so only a negative
       one is an error here, and the loop below finds the signers still without a certificate. */
    if (CMS_set1_signers_certs(cms, certs, flags & CMS_NOINTERN) < 0)
        return 0;
    for (int i = 0; i < count; i++) {
        if (signer_cert(sinfos, i) == NULL) {
            ERR_raise(ERR_LIB_CMS, CMS_R_SIGNER_CERTIFICATE_NOT_FOUND);
            return 0;
        }
    }
    return 1;
}

/* Verifies each signer's certificate chain against the store with the
 * S/MIME signing purpose (the structure's certificates as intermediates,
 * its CRLs unless CMS_NOCRL): 1, or 0 with the reason queued. */
static int verify_signer_chains(CMS_ContentInfo* cms, STACK_OF(CMS_SignerInfo) * sinfos, X509_STORE* store,
                                unsigned int flags) {
    int ok = 0;
    X509_STORE_CTX* ctx = NULL;
    /* Both get1 calls return lists that this function owns and frees at the end. crls may be NULL,
       because of the flag or because the structure has none. */
    STACK_OF(X509)* cmsCerts = CMS_get1_certs(cms);
    STACK_OF(X509_CRL)* crls = (flags & CMS_NOCRL) ? NULL : CMS_get1_crls(cms);
    for (int i = 0; i < sk_CMS_SignerInfo_num(sinfos); i++) {
        /* Each signer gets a fresh context. The purpose is set after the init call, which resets
           the context's parameters. */
        if ((ctx = X509_STORE_CTX_new()) == NULL ||
            !X509_STORE_CTX_init(ctx, store, signer_cert(sinfos, i), cmsCerts) ||
            !X509_STORE_CTX_set_default(ctx, "smime_sign"))
            goto err;
        /* The context only borrows the list, so the same list serves every signer and must outlive
           each context. */
        if (crls != NULL)
            X509_STORE_CTX_set0_crls(ctx, crls);
        if (X509_verify_cert(ctx) <= 0) {
            int error = X509_STORE_CTX_get_error(ctx);
            ERR_raise_data(ERR_LIB_CMS, CMS_R_CERTIFICATE_VERIFY_ERROR, "Verify error:%s",
                           X509_verify_cert_error_string(error));
            goto err;
        }
        X509_STORE_CTX_free(ctx);
        /* Cleared so that a later jump to err, or the normal end of the loop, does not free the
           same context twice. */
        ctx = NULL;
    }
    ok = 1;
err:
    X509_STORE_CTX_free(ctx);
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
    sk_X509_pop_free(cmsCerts, X509_free);
    return ok;
}

/* The signature over the signed attributes of each signer that has them:
 * 1, or 0 with the reason queued. */
static int verify_signed_attributes(STACK_OF(CMS_SignerInfo) * sinfos) {
    for (int i = 0; i < sk_CMS_SignerInfo_num(sinfos); i++) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sinfos, i);
        /* A count of -1 means there are no signed attributes; such a signer is passed over here
           and its signature is checked in verify_signer_digest. The call checks the signature over
           the attributes only and does not compare the content's digest. */
        if (CMS_signed_get_attr_count(si) >= 0 && CMS_SignerInfo_verify(si) <= 0)
            return 0;
    }
    return 1;
}

/* One signer against the digest computed beforehand: its messageDigest
 * attribute, or, without signed attributes, its signature over the
 * digest. 1, or 0 with the reason queued. */
static int verify_signer_digest(CMS_SignerInfo* si, const unsigned char* digest, int length) {
    /* This branch does not depend on CMS_NO_ATTR_VERIFY: without attributes the signature covers
       the content directly, so checking it is part of the content check. */
    if (CMS_signed_get_attr_count(si) < 0) {
        if (qel_cms_verify_raw(si, digest, (size_t)length))
            return 1;
        ERR_raise(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
        return 0;
    }
    /* The position -3 makes the lookup fail unless the attribute occurs once and has exactly one
       value, so an ambiguous messageDigest ends up in the NULL case. */
    ASN1_OCTET_STRING* md =
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING);
    if (md == NULL) {
        ERR_raise(ERR_LIB_CMS, CMS_R_ERROR_READING_MESSAGEDIGEST_ATTRIBUTE);
        return 0;
    }
    /* Must come before memcmp, which would otherwise read past the shorter value, for instance
       with a 20-byte attribute against a 32-byte digest. */
    if (ASN1_STRING_length(md) != length) {
        ERR_raise(ERR_LIB_CMS, CMS_R_MESSAGEDIGEST_WRONG_LENGTH);
        return 0;
    }
    /* A match ties the content to the attribute only. That the signer signed the attribute is
       established by verify_signed_attributes. */
    if (memcmp(ASN1_STRING_get0_data(md), digest, (size_t)length) != 0) {
        ERR_raise(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
        return 0;
    }
    return 1;
}

/* Each signer in turn against the next digest read from `hash` (one read
 * per signer). 1, or 0 with the reason queued. */
static int verify_digests(STACK_OF(CMS_SignerInfo) * sinfos, BIO* hash) {
    for (int i = 0; i < sk_CMS_SignerInfo_num(sinfos); i++) {
        unsigned char digest[64];
        /* The number of bytes returned is taken as the digest's length, so the BIO has to deliver
           one digest per read, in the order of the signer infos. Two 32-byte digests held together
           in a memory BIO would come back as one 64-byte read and fail the length check. */
        int read = BIO_read(hash, digest, sizeof(digest));
        if (read < 0) {
            ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR);
            return 0;
        }
        if (!verify_signer_digest(sk_CMS_SignerInfo_value(sinfos, i), digest, read))
            return 0;
    }
    return 1;
}

int QEL_CMS_VerifyByHash(CMS_ContentInfo* cms, STACK_OF(X509) * certs, X509_STORE* store, BIO* hash,
                         unsigned int flags) {
    QELINT_ENTER();
    int result = 0;
    QELINT_CHECK(cms != NULL, "parametr funkce");
    /* Without a BIO the content must be embedded. CMS_get0_content returns the address of the
       content pointer, so both levels are tested; the inner one is NULL for a detached signature. */
    if (hash == NULL) {
        ASN1_OCTET_STRING** content = CMS_get0_content(cms);
        if (content == NULL || *content == NULL) {
            ERR_raise(ERR_LIB_CMS, CMS_R_NO_CONTENT);
            qel_bt_err_msg("parametr funkce");
            QELINT_FAIL_OSSL();
        }
    }
    /* The store and the digests may each be missing only when the flag that turns off their check
       is set. */
    if ((store == NULL && !(flags & CMS_NO_SIGNER_CERT_VERIFY)) || (hash == NULL && !(flags & CMS_NO_CONTENT_VERIFY))) {
        qel_bt_err_msg("parametr funkce");
        QELINT_FAIL_OSSL();
    }
    STACK_OF(CMS_SignerInfo)* sinfos = CMS_get0_SignerInfos(cms);
    /* Also catches a structure that is not signedData: the list is then NULL and its count is -1. */
    if (sk_CMS_SignerInfo_num(sinfos) <= 0) {
        ERR_raise(ERR_LIB_CMS, CMS_R_NO_SIGNERS);
        QELINT_FAIL_OSSL();
    }
    /* Runs whatever the flags say, and first, because the chain check needs the signer's
       certificate and both signature checks need its key. */
    QELINT_CHECK_OSSL(resolve_signer_certs(cms, sinfos, certs, flags));
    QELINT_CHECK_OSSL((flags & CMS_NO_SIGNER_CERT_VERIFY) || verify_signer_chains(cms, sinfos, store, flags));
    QELINT_CHECK_OSSL((flags & CMS_NO_ATTR_VERIFY) || verify_signed_attributes(sinfos));
    QELINT_CHECK_OSSL((flags & CMS_NO_CONTENT_VERIFY) || verify_digests(sinfos, hash));
    /* Reached only when each step has passed or was switched off by its flag; a failed check
       leaves result at 0. */
    result = 1;
err:
    QELINT_EXIT(result);
}
