/* PKCS#7 signing, verification, encryption, decryption and inspection on
 * input/output descriptors. Every descriptor opened here is closed before
 * returning, on failure too. */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/err.h>

#include "internal/internal.h"
#include "qel_openssl/qel_param.h"
#include "qel_openssl/qel_pkcs7.h"
#include "qel_pkcs7_int.h"

#define ERR_STEP(text)                \
    do {                              \
        qel_bt_err_msg("%s", (text)); \
        QELINT_BT_ERR_OPENSSL();      \
    } while (0)

/* Traces each certificate of the list; -1 at a null entry. */
static int trace_certs(const char* prefix, STACK_OF(X509) * certs) {
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509* cert = sk_X509_value(certs, i);
        if (cert == NULL) {
            qel_bt_err_msg("parametr funkce");
            return -1;
        }
        QELint_TraceCert(prefix, cert);
    }
    return 0;
}

/* ---- Signing ------------------------------------------------------------------ */

int QEL_PKCS7_Sign_QelPar(QelPar* out, QelPar* data, QelPar* signer, QelPar* key, pem_password_cb* cb, void* u,
                          QelPar* certs, int flags, const EVP_MD* md, STACK_OF(X509_ATTRIBUTE) * signedAttrs,
                          STACK_OF(X509_ATTRIBUTE) * unsignedAttrs) {
    QELINT_BT_ENTER();
    int rc = -1;
    BIO* in = NULL;
    X509* cert = NULL;
    EVP_PKEY* pkey = NULL;
    STACK_OF(X509)* extra = NULL;
    if (out == NULL || data == NULL || signer == NULL || key == NULL || md == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    if (flags == 0)
        flags = PKCS7_BINARY;
    if ((in = QEL_Param_BioOpen(data, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_BioOpen");
        goto done;
    }
    if ((cert = QEL_Param_X509Open(signer, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_X509Open");
        goto done;
    }
    QELint_TraceCert("podpisovy certifikat", cert);
    if ((pkey = QEL_Param_EvpOpen(key, QEL_PAR_MODE_READ, cb, u)) == NULL) {
        ERR_STEP("funkce QEL_Param_EvpOpen");
        goto done;
    }
    if (certs != NULL) {
        if ((extra = QEL_Param_X509StackOpen(certs, QEL_PAR_MODE_READ)) == NULL) {
            ERR_STEP("funkce QEL_Param_X509StackOpen");
            goto done;
        }
        if (trace_certs("externi certifikat", extra) != 0)
            goto done;
    }
    PKCS7* p7 = QEL_PKCS7_Sign(cert, pkey, extra, in, flags, md, signedAttrs, unsignedAttrs);
    if (p7 == NULL)
        goto done;
    if (QEL_Param_Pkcs7Close(out, QEL_PAR_MODE_NONE, p7) != 0) {
        ERR_STEP("funkce QEL_Param_Pkcs7Close");
        goto done;
    }
    rc = 0;
done:
    if (extra != NULL)
        QEL_Param_X509StackClose(certs, QEL_PAR_MODE_READ, extra);
    if (pkey != NULL)
        QEL_Param_EvpClose(key, QEL_PAR_MODE_READ, cb, u, pkey);
    if (cert != NULL)
        QEL_Param_X509Close(signer, QEL_PAR_MODE_READ, cert);
    if (in != NULL)
        QEL_Param_BioClose(data, QEL_PAR_MODE_READ, in);
    QELINT_BT_RETURN(rc);
}

/* ---- Verification -------------------------------------------------------------- */

static int QELint_PKCS7_Verify_QelPar(QelPar* content, QelPar* signersOut, QelPar* p7Par, QelPar* indata,
                                      QelPar* trustedPar, QelPar* certsPar, int flags, const char* paramName) {
    QELINT_BT_ENTER();
    int rc = QEL_PKCS7_VERIFY_ARGS;
    BIO *out = NULL, *in = NULL;
    PKCS7* p7 = NULL;
    STACK_OF(X509)* trusted = NULL, *certs = NULL, *signers = NULL;
    if (flags == 0)
        flags = PKCS7_BINARY;
    if (content != NULL && (out = QEL_Param_BioOpen(content, QEL_PAR_MODE_WRITE)) == NULL) {
        ERR_STEP("funkce QEL_Param_BioOpen");
        goto done;
    }
    if (p7Par == NULL || (p7 = QEL_Param_Pkcs7Open(p7Par, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_Pkcs7Open");
        rc = QEL_PKCS7_VERIFY_INPUT;
        goto done;
    }
    if (indata != NULL && (in = QEL_Param_BioOpen(indata, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_BioOpen");
        goto done;
    }
    if (trustedPar != NULL) {
        if ((trusted = QEL_Param_X509StackOpen(trustedPar, QEL_PAR_MODE_READ)) == NULL) {
            ERR_STEP("funkce QEL_Param_X509StackOpen");
            goto done;
        }
    } else if (!(flags & PKCS7_NOVERIFY)) {
        qel_bt_err_msg("parametr funkce 'cacerts'");
        goto done;
    }
    if (certsPar != NULL && (certs = QEL_Param_X509StackOpen(certsPar, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_X509StackOpen");
        goto done;
    }
    if (signersOut != NULL && (signers = QEL_Param_X509StackOpen(signersOut, QEL_PAR_MODE_WRITE)) == NULL) {
        ERR_STEP("funkce QEL_Param_X509StackOpen");
        goto done;
    }
    rc = QEL_PKCS7_Verify(out, signers, p7, in, trusted, certs, flags, paramName);
    if (rc == 0) {
        STACK_OF(X509)* s = signers;
        signers = NULL; /* the close releases it */
        if (s != NULL && QEL_Param_X509StackClose(signersOut, QEL_PAR_MODE_WRITE, s) != 0) {
            ERR_STEP("funkce QEL_Param_X509StackClose");
            rc = -1;
        }
        BIO* o = out;
        out = NULL;
        if (o != NULL && QEL_Param_BioClose(content, QEL_PAR_MODE_WRITE, o) != 0) {
            ERR_STEP("funkce QEL_Param_BioClose");
            rc = -1;
        }
    } else if (signers != NULL) {
        /* A failed verification leaves an empty signer list. */
        while (sk_X509_num(signers) > 0)
            X509_free(sk_X509_pop(signers));
    }
done:
    if (signers != NULL)
        QEL_Param_X509StackClose(signersOut, QEL_PAR_MODE_WRITE, signers);
    if (certs != NULL)
        QEL_Param_X509StackClose(certsPar, QEL_PAR_MODE_READ, certs);
    if (trusted != NULL)
        QEL_Param_X509StackClose(trustedPar, QEL_PAR_MODE_READ, trusted);
    if (in != NULL)
        QEL_Param_BioClose(indata, QEL_PAR_MODE_READ, in);
    if (p7 != NULL)
        QEL_Param_Pkcs7Close(p7Par, QEL_PAR_MODE_READ, p7);
    if (out != NULL)
        QEL_Param_BioClose(content, QEL_PAR_MODE_WRITE, out);
    QELINT_BT_RETURN(rc);
}

int QEL_PKCS7_Verify_QelPar2(QelPar* content, QelPar* signersOut, QelPar* p7, QelPar* indata, QelPar* trusted,
                             QelPar* certs, int flags, const char* paramName) {
    QELINT_BT_ENTER();
    int rc = QELint_PKCS7_Verify_QelPar(content, signersOut, p7, indata, trusted, certs, flags, paramName);
    QELINT_BT_RETURN(rc);
}

int QEL_PKCS7_Verify_QelPar(QelPar* content, QelPar* signersOut, QelPar* p7, QelPar* indata, QelPar* trusted,
                            QelPar* certs, int flags, const char* paramName) {
    QELINT_BT_ENTER();
    int rc = QELint_PKCS7_Verify_QelPar(content, signersOut, p7, indata, trusted, certs, flags, paramName);
    QELINT_BT_RETURN(rc == 0 ? 0 : -1);
}

/* ---- Encryption and decryption ---------------------------------------------------- */

int QEL_PKCS7_Encrypt_QelPar(QelPar* outPar, QelPar* data, QelPar* recipients, int flags) {
    QELINT_BT_ENTER();
    int rc = -1;
    BIO *out = NULL, *in = NULL;
    STACK_OF(X509)* certs = NULL;
    PKCS7* p7 = NULL;
    if (outPar == NULL || data == NULL || recipients == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    if (flags == 0)
        flags = PKCS7_BINARY;
    int format = outPar->type & QEL_PAR_FORMAT_MASK;
    if (format != QEL_PAR_DER && format != QEL_PAR_PEM) {
        qel_bt_err_msg("typ parametru funkce 'out'");
        QELINT_BT_RETURN(-1);
    }
    if ((out = QEL_Param_BioOpen(outPar, QEL_PAR_MODE_WRITE)) == NULL) {
        ERR_STEP("funkce QEL_Param_BioOpen");
        goto done;
    }
    if ((in = QEL_Param_BioOpen(data, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_BioOpen");
        goto done;
    }
    if ((certs = QEL_Param_X509StackOpen(recipients, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_X509StackOpen");
        goto done;
    }
    if (trace_certs("sifrovaci certifikat", certs) != 0)
        goto done;
    p7 = PKCS7_encrypt(certs, in, EVP_des_ede3_cbc(), flags);
    if (p7 == NULL) {
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    if (!QELint_PKCS7_Write(out, p7, format)) {
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    rc = 0;
done:
    PKCS7_free(p7);
    if (certs != NULL)
        QEL_Param_X509StackClose(recipients, QEL_PAR_MODE_READ, certs);
    if (in != NULL)
        QEL_Param_BioClose(data, QEL_PAR_MODE_READ, in);
    if (out != NULL) {
        /* A memory output keeps its data when nothing valid was written. */
        if (rc != 0 && (outPar->type & QEL_PAR_KIND_MASK) == QEL_PAR_MEMORY)
            BIO_free(out);
        else if (QEL_Param_BioClose(outPar, QEL_PAR_MODE_WRITE, out) != 0)
            rc = -1;
    }
    QELINT_BT_RETURN(rc);
}

int QEL_PKCS7_Decrypt_QelPar(QelPar* outPar, QelPar* p7Par, QelPar* certPar, QelPar* keyPar, pem_password_cb* cb,
                             void* u, int flags) {
    QELINT_BT_ENTER();
    int rc = -1;
    BIO* out = NULL;
    X509* cert = NULL;
    EVP_PKEY* key = NULL;
    PKCS7* p7 = NULL;
    if (outPar == NULL || p7Par == NULL || certPar == NULL || keyPar == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    if (flags == 0)
        flags = PKCS7_BINARY;
    if ((out = QEL_Param_BioOpen(outPar, QEL_PAR_MODE_WRITE)) == NULL) {
        ERR_STEP("funkce QEL_Param_BioOpen");
        goto done;
    }
    if ((cert = QEL_Param_X509Open(certPar, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_X509Open");
        goto done;
    }
    QELint_TraceCert("desifrovaci certifikat", cert);
    if ((key = QEL_Param_EvpOpen(keyPar, QEL_PAR_MODE_READ, cb, u)) == NULL) {
        ERR_STEP("funkce QEL_Param_EvpOpen");
        goto done;
    }
    if ((p7 = QEL_Param_Pkcs7Open(p7Par, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_Pkcs7Open");
        goto done;
    }
    if (!PKCS7_decrypt(p7, key, cert, out, flags)) {
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    rc = 0;
done:
    if (p7 != NULL)
        QEL_Param_Pkcs7Close(p7Par, QEL_PAR_MODE_READ, p7);
    if (key != NULL)
        QEL_Param_EvpClose(keyPar, QEL_PAR_MODE_READ, cb, u, key);
    if (cert != NULL)
        QEL_Param_X509Close(certPar, QEL_PAR_MODE_READ, cert);
    if (out != NULL) {
        /* Nothing half-decrypted reaches a memory output. */
        if (rc != 0 && (outPar->type & QEL_PAR_KIND_MASK) == QEL_PAR_MEMORY)
            BIO_free(out);
        else if (QEL_Param_BioClose(outPar, QEL_PAR_MODE_WRITE, out) != 0)
            rc = -1;
    }
    QELINT_BT_RETURN(rc);
}

/* ---- Inspection ---------------------------------------------------------------------- */

static int write_all(BIO* bio, const void* bytes, int length) {
    return length >= 0 && BIO_write(bio, bytes, length) == length;
}

/* Writes the text followed by its terminating zero byte. */
static int write_text(BIO* bio, const char* text) {
    return write_all(bio, text, (int)strlen(text) + 1);
}

static int write_issuer(BIO* bio, int format, const X509_NAME* issuer) {
    if (issuer == NULL) {
        qel_bt_err_msg("ziskani vydavatele certifikatu");
        return 0;
    }
    if (format == QEL_PAR_DER) {
        unsigned char* der = NULL;
        int n = i2d_X509_NAME(issuer, &der);
        int ok = n > 0 && write_all(bio, der, n);
        OPENSSL_free(der);
        return ok;
    }
    if (format == QEL_PAR_TEXT) {
        char* text = X509_NAME_oneline(issuer, NULL, 0);
        int ok = text != NULL && write_text(bio, text);
        OPENSSL_free(text);
        return ok;
    }
    qel_bt_err_msg("typ parametru funkce 'issuer'");
    return 0;
}

static int write_serial(BIO* bio, int format, const ASN1_INTEGER* serial) {
    if (serial == NULL) {
        qel_bt_err_msg("ziskani serioveho cisla certifikatu");
        return 0;
    }
    int ok = 0;
    if (format == QEL_PAR_DER) {
        unsigned char* der = NULL;
        int n = i2d_ASN1_INTEGER(serial, &der);
        ok = n > 0 && write_all(bio, der, n);
        OPENSSL_free(der);
        return ok;
    }
    if (format != QEL_PAR_TEXT && format != QEL_PAR_RAW && format != QEL_PAR_DECIMAL) {
        qel_bt_err_msg("typ parametru funkce 'serial'");
        return 0;
    }
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, NULL);
    if (bn == NULL)
        return 0;
    if (format == QEL_PAR_RAW) {
        int n = BN_num_bytes(bn);
        unsigned char* bytes = OPENSSL_malloc(n > 0 ? n : 1);
        ok = bytes != NULL && BN_bn2bin(bn, bytes) == n && write_all(bio, bytes, n);
        OPENSSL_free(bytes);
    } else {
        char* text = format == QEL_PAR_TEXT ? BN_bn2hex(bn) : BN_bn2dec(bn);
        ok = text != NULL && write_text(bio, text);
        OPENSSL_free(text);
    }
    BN_free(bn);
    return ok;
}

/* Opens an optional output BIO; 1 when fine (also when not asked for). */
static int open_output(QelPar* par, BIO** bio) {
    *bio = NULL;
    if (par == NULL)
        return 1;
    *bio = QEL_Param_BioOpen(par, QEL_PAR_MODE_WRITE);
    if (*bio == NULL) {
        ERR_STEP("funkce QEL_Param_BioOpen");
        return 0;
    }
    return 1;
}

static void close_output(QelPar* par, BIO* bio, int* rc) {
    if (bio != NULL && QEL_Param_BioClose(par, QEL_PAR_MODE_WRITE, bio) != 0)
        *rc = -1;
}

int QEL_PKCS7_GetInfo_QelPar(QelPar* p7Par, QelPar* issuerPar, QelPar* serialPar, QelPar* subjectPar, int* index,
                             int* type) {
    QELINT_BT_ENTER();
    int rc = -1;
    PKCS7* p7 = NULL;
    BIO *issuerBio = NULL, *serialBio = NULL, *subjectBio = NULL;
    if (p7Par == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    if ((p7 = QEL_Param_Pkcs7Open(p7Par, QEL_PAR_MODE_READ)) == NULL) {
        ERR_STEP("funkce QEL_Param_Pkcs7Open");
        QELINT_BT_RETURN(-1);
    }
    if (!open_output(issuerPar, &issuerBio) || !open_output(serialPar, &serialBio) ||
        !open_output(subjectPar, &subjectBio))
        goto done;

    int nid = OBJ_obj2nid(p7->type);
    if (type != NULL)
        *type = nid;
    qel_bt_msg("PKCS7Type=%s", OBJ_nid2ln(nid) != NULL ? OBJ_nid2ln(nid) : "?");
    if (index == NULL) {
        rc = 0;
        goto done;
    }

    /* The entries and the candidate certificates for the subject. */
    int count = -1;
    STACK_OF(X509)* candidates = NULL;
    PKCS7_ISSUER_AND_SERIAL* ias = NULL;
    if (nid == NID_pkcs7_signed && p7->d.sign != NULL && p7->d.sign->signer_info != NULL) {
        count = sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info);
        candidates = p7->d.sign->cert;
        qel_bt_msg("SIGNER_INFO_count=%i", count);
        qel_bt_msg("SIGNER_INFO_index=%i", *index);
        if (*index >= 0 && *index < count) {
            PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, *index);
            ias = si != NULL ? si->issuer_and_serial : NULL;
        }
    } else if ((nid == NID_pkcs7_enveloped && p7->d.enveloped != NULL && p7->d.enveloped->recipientinfo != NULL) ||
               (nid == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped != NULL &&
                p7->d.signed_and_enveloped->recipientinfo != NULL)) {
        STACK_OF(PKCS7_RECIP_INFO)* ris =
            nid == NID_pkcs7_enveloped ? p7->d.enveloped->recipientinfo : p7->d.signed_and_enveloped->recipientinfo;
        if (nid == NID_pkcs7_signedAndEnveloped)
            candidates = p7->d.signed_and_enveloped->cert;
        count = sk_PKCS7_RECIP_INFO_num(ris);
        qel_bt_msg("RECIP_INFO_count=%i", count);
        qel_bt_msg("RECIP_INFO_index=%i", *index);
        if (*index >= 0 && *index < count) {
            PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(ris, *index);
            ias = ri != NULL ? ri->issuer_and_serial : NULL;
        }
    } else {
        qel_bt_err_msg("ziskani 'signed info' nebo 'recipient info'");
        goto done;
    }
    if (*index < 0) {
        *index = count;
        qel_bt_err_msg("ziskani vydavatele a serioveho cisla certifikatu");
        goto done;
    }
    if (*index >= count) {
        ERR_raise_data(ERR_LIB_PKCS7, ERR_R_PASSED_INVALID_ARGUMENT, "index %d of %d entries", *index, count);
        QELINT_BT_ERR_OPENSSL();
        goto done;
    }
    if (ias == NULL || ias->issuer == NULL || ias->serial == NULL) {
        qel_bt_err_msg("ziskani vydavatele a serioveho cisla certifikatu");
        goto done;
    }
    *index = count;
    {
        BIGNUM* bn = ASN1_INTEGER_to_BN(ias->serial, NULL);
        char* sn = bn != NULL ? BN_bn2dec(bn) : NULL;
        char* issuer = X509_NAME_oneline(ias->issuer, NULL, 0);
        qel_bt_msg("SN=%s Issuer='%s'", sn != NULL ? sn : "?", issuer != NULL ? issuer : "");
        OPENSSL_free(issuer);
        OPENSSL_free(sn);
        BN_free(bn);
    }
    if (issuerBio != NULL && !write_issuer(issuerBio, issuerPar->type & QEL_PAR_FORMAT_MASK, ias->issuer))
        goto done;
    if (serialBio != NULL && !write_serial(serialBio, serialPar->type & QEL_PAR_FORMAT_MASK, ias->serial))
        goto done;
    if (subjectBio != NULL) {
        for (int i = 0; i < sk_X509_num(candidates); i++) {
            X509* cert = sk_X509_value(candidates, i);
            if (cert == NULL || ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), ias->serial) != 0 ||
                X509_NAME_cmp(X509_get_issuer_name(cert), ias->issuer) != 0)
                continue;
            char* subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
            int ok = subject != NULL && write_text(subjectBio, subject);
            if (subject != NULL)
                qel_bt_msg("Subject='%s'", subject);
            OPENSSL_free(subject);
            if (!ok)
                goto done;
            break;
        }
    }
    rc = 0;
done:
    close_output(subjectPar, subjectBio, &rc);
    close_output(serialPar, serialBio, &rc);
    close_output(issuerPar, issuerBio, &rc);
    QEL_Param_Pkcs7Close(p7Par, QEL_PAR_MODE_READ, p7);
    QELINT_BT_RETURN(rc);
}
