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
#include "qel_der.h"

/* ---- CertificateChoices ------------------------------------------------ */

ASN1_CHOICE(QEL_CMS_CertificateChoices) =
    {
        ASN1_SIMPLE(QEL_CMS_CertificateChoices, d.certificate, X509),
        ASN1_IMP(QEL_CMS_CertificateChoices, d.extendedCertificate, ASN1_SEQUENCE, 0),
        ASN1_IMP(QEL_CMS_CertificateChoices, d.v1AttrCert, ASN1_SEQUENCE, 1),
        ASN1_IMP(QEL_CMS_CertificateChoices, d.v2AttrCert, ASN1_SEQUENCE, 2),
        ASN1_IMP(QEL_CMS_CertificateChoices, d.other, ASN1_SEQUENCE, 3),
} ASN1_CHOICE_END(QEL_CMS_CertificateChoices)

        IMPLEMENT_ASN1_FUNCTIONS(QEL_CMS_CertificateChoices)

    /* ---- ContentInfo copies and conversion ----------------------------------- */

    CMS_ContentInfo
    * QEL_CMS_ContentInfo_dup(const CMS_ContentInfo* cms) {
    if (cms == NULL)
        return NULL;
    unsigned char* der = NULL;
    int length = i2d_CMS_ContentInfo(cms, &der);
    if (length <= 0) {
        OPENSSL_free(der);
        return NULL;
    }
    const unsigned char* p = der;
    CMS_ContentInfo* copy = d2i_CMS_ContentInfo(NULL, &p, length);
    OPENSSL_free(der);
    return copy;
}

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
    QELINT_BT_ENTER();
    int rc = QELint_Int2Pem(qel_cms_pem_write, cms, pem);
    QELINT_BT_RETURN(rc);
}

int QEL_CMS_DER2PEM(const unsigned char* der, long length, char** pem, CMS_ContentInfo** cms) {
    QELINT_BT_ENTER();
    int rc = QELint_Der2Pem(qel_cms_pem_write, qel_cms_free, qel_cms_d2i, der, length, pem, (void**)cms);
    QELINT_BT_RETURN(rc);
}

int QEL_CMS_PEM2DER(const char* pem, unsigned char** der, long* length, CMS_ContentInfo** cms) {
    QELINT_BT_ENTER();
    int rc = QELint_Pem2Der(qel_cms_pem_read, qel_cms_free, qel_cms_i2d, pem, der, length, (void**)cms);
    QELINT_BT_RETURN(rc);
}

CMS_ContentInfo* QEL_Simple_d2i_CMS_ContentInfo(const unsigned char* der, long length) {
    if (der == NULL || length <= 0)
        return NULL;
    const unsigned char* p = der;
    return d2i_CMS_ContentInfo(NULL, &p, length);
}

unsigned char* QEL_Simple_i2d_CMS_ContentInfo(const CMS_ContentInfo* cms, size_t* length) {
    if (length != NULL)
        *length = 0;
    if (cms == NULL)
        return NULL;
    int size = i2d_CMS_ContentInfo(cms, NULL);
    if (size <= 0)
        return NULL;
    unsigned char* buffer = QELint_Calloc((size_t)size + 1, 1);
    unsigned char* p = buffer;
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
static int qel_cms_strip_attr_certs(const unsigned char* der, size_t length, QELINT_DER_BUF* out) {
    QELINT_DER_TLV ci, oid, explicit0, sd;
    if (!QELint_Der_Read(der, length, &ci) || ci.tag != 0x30 || ci.total != length)
        return -1;
    if (!QELint_Der_Read(ci.content, ci.length, &oid) || oid.tag != 0x06)
        return -1;
    const unsigned char* rest = ci.content + oid.total;
    size_t restLength = ci.length - oid.total;
    if (!QELint_Der_Read(rest, restLength, &explicit0) || explicit0.tag != 0xA0 || explicit0.total != restLength)
        return -1;
    if (!QELint_Der_Read(explicit0.content, explicit0.length, &sd) || sd.tag != 0x30 || sd.total != explicit0.length)
        return -1;

    /* SignedData: version, digestAlgorithms, encapContentInfo, [0] certs
     * OPTIONAL, [1] crls OPTIONAL, signerInfos. */
    QELINT_DER_BUF body = {0};
    int removed = 0;
    size_t offset = 0;
    while (offset < sd.length) {
        QELINT_DER_TLV field;
        if (!QELint_Der_Read(sd.content + offset, sd.length - offset, &field)) {
            QELint_DerBuf_Free(&body);
            return -1;
        }
        if (field.tag == 0xA0) {
            QELINT_DER_BUF set = {0};
            size_t at = 0;
            while (at < field.length) {
                QELINT_DER_TLV entry;
                if (!QELint_Der_Read(field.content + at, field.length - at, &entry)) {
                    QELint_DerBuf_Free(&set);
                    QELint_DerBuf_Free(&body);
                    return -1;
                }
                if (entry.tag == 0xA1 || entry.tag == 0xA2)
                    removed++;
                else
                    QELint_DerBuf_Append(&set, field.content + at, entry.total);
                at += entry.total;
            }
            QELint_DerBuf_AppendTlv(&body, 0xA0, set.data, set.length);
            QELint_DerBuf_Free(&set);
        } else {
            QELint_DerBuf_Append(&body, sd.content + offset, field.total);
        }
        offset += field.total;
    }

    QELINT_DER_BUF signedData = {0}, wrapped = {0}, inner = {0};
    QELint_DerBuf_AppendTlv(&signedData, 0x30, body.data, body.length);
    QELint_DerBuf_AppendTlv(&wrapped, 0xA0, signedData.data, signedData.length);
    QELint_DerBuf_Append(&inner, ci.content, oid.total);
    QELint_DerBuf_Append(&inner, wrapped.data, wrapped.length);
    QELint_DerBuf_AppendTlv(out, 0x30, inner.data, inner.length);
    QELint_DerBuf_Free(&body);
    QELint_DerBuf_Free(&signedData);
    QELint_DerBuf_Free(&wrapped);
    QELint_DerBuf_Free(&inner);
    return removed;
}

CMS_ContentInfo* QEL_CMS_SignedData_RemoveAttributeCertificates(const CMS_ContentInfo* cms) {
    QELINT_BT_ENTER();
    if (cms == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
        qel_bt_err_msg("parametr neobsahuje CMS typu '%s'", "pkcs7-signedData");
        QELINT_BT_RETURN(NULL);
    }
    unsigned char* der = NULL;
    int length = i2d_CMS_ContentInfo(cms, &der);
    if (length <= 0) {
        OPENSSL_free(der);
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(NULL);
    }
    QELINT_DER_BUF stripped = {0};
    int removed = qel_cms_strip_attr_certs(der, (size_t)length, &stripped);
    CMS_ContentInfo* copy = NULL;
    if (removed < 0) {
        qel_bt_err_msg("neocekavane kodovani CMS");
    } else {
        const unsigned char* p = stripped.data;
        copy = d2i_CMS_ContentInfo(NULL, &p, (long)stripped.length);
        if (copy == NULL)
            QELINT_BT_ERR_OPENSSL();
        else
            qel_bt_msg("pocet odstranenych atributovych certifikatu: %i", removed);
    }
    QELint_DerBuf_Free(&stripped);
    OPENSSL_free(der);
    QELINT_BT_RETURN(copy);
}

/* ---- Verification against digests ---------------------------------------- */

/* The signature of a signer without signed attributes over the digest. */
static int qel_cms_verify_raw(CMS_SignerInfo* si, const unsigned char* digest, size_t digestLength) {
    EVP_PKEY* pkey = NULL;
    X509_ALGOR* digestAlg = NULL;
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
    int ok = pctx != NULL && EVP_PKEY_verify_init(pctx) > 0 && EVP_PKEY_CTX_set_signature_md(pctx, md) > 0 &&
             EVP_PKEY_verify(pctx, ASN1_STRING_get0_data(signature), (size_t)ASN1_STRING_length(signature), digest,
                             digestLength) > 0;
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

int QEL_CMS_VerifyByHash(CMS_ContentInfo* cms, STACK_OF(X509) * certs, X509_STORE* store, BIO* hash,
                         unsigned int flags) {
    QELINT_BT_ENTER();
    STACK_OF(X509)* cmsCerts = NULL;
    STACK_OF(X509_CRL)* crls = NULL;
    int result = 0;

    if (cms == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(0);
    }
    if (hash == NULL) {
        ASN1_OCTET_STRING** content = CMS_get0_content(cms);
        if (content == NULL || *content == NULL) {
            ERR_raise(ERR_LIB_CMS, CMS_R_NO_CONTENT);
            qel_bt_err_msg("parametr funkce");
            goto end;
        }
    }
    if ((store == NULL && !(flags & CMS_NO_SIGNER_CERT_VERIFY)) || (hash == NULL && !(flags & CMS_NO_CONTENT_VERIFY))) {
        qel_bt_err_msg("parametr funkce");
        goto end;
    }

    STACK_OF(CMS_SignerInfo)* sinfos = CMS_get0_SignerInfos(cms);
    int count = sk_CMS_SignerInfo_num(sinfos);
    if (count <= 0) {
        ERR_raise(ERR_LIB_CMS, CMS_R_NO_SIGNERS);
        goto end;
    }

    int withCert = 0;
    for (int i = 0; i < count; i++) {
        X509* signer = NULL;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(sinfos, i), NULL, &signer, NULL, NULL);
        if (signer != NULL)
            withCert++;
    }
    if (withCert < count) {
        if (CMS_set1_signers_certs(cms, certs, flags & CMS_NOINTERN) < 0)
            goto end;
        for (int i = 0; i < count; i++) {
            X509* signer = NULL;
            CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(sinfos, i), NULL, &signer, NULL, NULL);
            if (signer == NULL) {
                ERR_raise(ERR_LIB_CMS, CMS_R_SIGNER_CERTIFICATE_NOT_FOUND);
                goto end;
            }
        }
    }

    if (!(flags & CMS_NO_SIGNER_CERT_VERIFY)) {
        cmsCerts = CMS_get1_certs(cms);
        if (!(flags & CMS_NOCRL))
            crls = CMS_get1_crls(cms);
        for (int i = 0; i < count; i++) {
            X509* signer = NULL;
            CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(sinfos, i), NULL, &signer, NULL, NULL);
            X509_STORE_CTX* ctx = X509_STORE_CTX_new();
            if (ctx == NULL || !X509_STORE_CTX_init(ctx, store, signer, cmsCerts) ||
                !X509_STORE_CTX_set_default(ctx, "smime_sign")) {
                X509_STORE_CTX_free(ctx);
                goto end;
            }
            if (crls != NULL)
                X509_STORE_CTX_set0_crls(ctx, crls);
            if (X509_verify_cert(ctx) <= 0) {
                int error = X509_STORE_CTX_get_error(ctx);
                ERR_raise_data(ERR_LIB_CMS, CMS_R_CERTIFICATE_VERIFY_ERROR, "Verify error:%s",
                               X509_verify_cert_error_string(error));
                X509_STORE_CTX_free(ctx);
                goto end;
            }
            X509_STORE_CTX_free(ctx);
        }
    }

    if (!(flags & CMS_NO_ATTR_VERIFY)) {
        for (int i = 0; i < count; i++) {
            CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sinfos, i);
            if (CMS_signed_get_attr_count(si) < 0)
                continue;
            if (CMS_SignerInfo_verify(si) <= 0)
                goto end;
        }
    }

    if (flags & CMS_NO_CONTENT_VERIFY) {
        result = 1;
        goto end;
    }

    for (int i = 0; i < count; i++) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sinfos, i);
        unsigned char digest[64];
        int read = BIO_read(hash, digest, sizeof(digest));
        if (read < 0) {
            ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR);
            goto end;
        }
        if (CMS_signed_get_attr_count(si) >= 0) {
            ASN1_OCTET_STRING* md =
                CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING);
            if (md == NULL) {
                ERR_raise(ERR_LIB_CMS, CMS_R_ERROR_READING_MESSAGEDIGEST_ATTRIBUTE);
                goto end;
            }
            if (ASN1_STRING_length(md) != read) {
                ERR_raise(ERR_LIB_CMS, CMS_R_MESSAGEDIGEST_WRONG_LENGTH);
                goto end;
            }
            if (memcmp(ASN1_STRING_get0_data(md), digest, (size_t)read) != 0) {
                ERR_raise(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
                goto end;
            }
        } else if (!qel_cms_verify_raw(si, digest, (size_t)read)) {
            ERR_raise(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
            goto end;
        }
    }
    result = 1;

end:
    sk_X509_pop_free(cmsCerts, X509_free);
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
    if (!result)
        QELINT_BT_ERR_OPENSSL();
    QELINT_BT_RETURN(result);
}
