/* The CAdES reference and value types (RFC 5126), the ESS signing-certificate
 * values (RFC 2634, RFC 5035), the responder id copy and the basic-response
 * digest. */
#include "qel_openssl/esi_refs.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "qel_asn1_exact.h"
#include "qel_openssl/qel_ess.h"

/* ---- certificate references ---------------------------------------------- */

ASN1_SEQUENCE(ESI_ISSUER_SERIAL) = {
    ASN1_SEQUENCE_OF(ESI_ISSUER_SERIAL, issuer, GENERAL_NAME),
    ASN1_SIMPLE(ESI_ISSUER_SERIAL, serial, ASN1_INTEGER),
} ASN1_SEQUENCE_END(ESI_ISSUER_SERIAL)

ASN1_CHOICE(ESI_OTHER_HASH) = {
    ASN1_SIMPLE(ESI_OTHER_HASH, value.sha1Hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(ESI_OTHER_HASH, value.otherHash, ESI_OTHER_HASH_ALG_AND_VALUE),
} ASN1_CHOICE_END(ESI_OTHER_HASH)

ASN1_SEQUENCE(ESI_OTHER_CERT_ID) = {
    ASN1_SIMPLE(ESI_OTHER_CERT_ID, otherCertHash, ESI_OTHER_HASH),
    ASN1_OPT(ESI_OTHER_CERT_ID, issuerSerial, ESI_ISSUER_SERIAL),
} ASN1_SEQUENCE_END(ESI_OTHER_CERT_ID)

ASN1_ITEM_TEMPLATE(ESI_COMPLETE_CERTIFICATE_REFS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, otherCertIds,
                                                                          ESI_OTHER_CERT_ID)
    ASN1_ITEM_TEMPLATE_END(ESI_COMPLETE_CERTIFICATE_REFS)

/* ---- revocation references ----------------------------------------------- */

ASN1_SEQUENCE(ESI_CRL_IDENTIFIER) = {
    ASN1_SIMPLE(ESI_CRL_IDENTIFIER, crlIssuer, X509_NAME),
    ASN1_SIMPLE(ESI_CRL_IDENTIFIER, crlIssuedTime, ASN1_UTCTIME),
    ASN1_OPT(ESI_CRL_IDENTIFIER, crlNumber, ASN1_INTEGER),
} ASN1_SEQUENCE_END(ESI_CRL_IDENTIFIER)

ASN1_SEQUENCE(ESI_CRL_VALIDATED_ID) = {
    ASN1_SIMPLE(ESI_CRL_VALIDATED_ID, crlHash, ESI_OTHER_HASH),
    ASN1_OPT(ESI_CRL_VALIDATED_ID, crlIdentifier, ESI_CRL_IDENTIFIER),
} ASN1_SEQUENCE_END(ESI_CRL_VALIDATED_ID)

ASN1_SEQUENCE(ESI_CRL_LIST_ID) = {
    ASN1_SEQUENCE_OF(ESI_CRL_LIST_ID, crls, ESI_CRL_VALIDATED_ID),
} ASN1_SEQUENCE_END(ESI_CRL_LIST_ID)

ASN1_CHOICE(ESI_OCSP_RESPID) = {
    ASN1_EXP(ESI_OCSP_RESPID, value.byName, X509_NAME, 1),
    ASN1_EXP(ESI_OCSP_RESPID, value.byKey, ASN1_OCTET_STRING, 2),
} ASN1_CHOICE_END(ESI_OCSP_RESPID)

ASN1_SEQUENCE(ESI_OCSP_IDENTIFIER) = {
    ASN1_SIMPLE(ESI_OCSP_IDENTIFIER, ocspReponderId, ESI_OCSP_RESPID),
    ASN1_SIMPLE(ESI_OCSP_IDENTIFIER, producedAt, ASN1_GENERALIZEDTIME),
} ASN1_SEQUENCE_END(ESI_OCSP_IDENTIFIER)

ASN1_SEQUENCE(ESI_OCSP_RESPONSES_ID) = {
    ASN1_SIMPLE(ESI_OCSP_RESPONSES_ID, ocspIdentifier, ESI_OCSP_IDENTIFIER),
    ASN1_OPT(ESI_OCSP_RESPONSES_ID, ocspRepHash, ESI_OTHER_HASH),
} ASN1_SEQUENCE_END(ESI_OCSP_RESPONSES_ID)

ASN1_SEQUENCE(ESI_OCSP_LIST_ID) = {
    ASN1_SEQUENCE_OF(ESI_OCSP_LIST_ID, ocspResponses, ESI_OCSP_RESPONSES_ID),
} ASN1_SEQUENCE_END(ESI_OCSP_LIST_ID)

ASN1_SEQUENCE(ESI_OTHER_REV_REFS) = {
    ASN1_SIMPLE(ESI_OTHER_REV_REFS, otherRevRefType, ASN1_OBJECT),
    ASN1_SIMPLE(ESI_OTHER_REV_REFS, otherRevRefs, QELINT_EXACT_ANY),
} ASN1_SEQUENCE_END(ESI_OTHER_REV_REFS)

ASN1_SEQUENCE(ESI_CRL_OCSP_REF) = {
    ASN1_EXP_OPT(ESI_CRL_OCSP_REF, crlIds, ESI_CRL_LIST_ID, 0),
    ASN1_EXP_OPT(ESI_CRL_OCSP_REF, ocspIds, ESI_OCSP_LIST_ID, 1),
    ASN1_EXP_OPT(ESI_CRL_OCSP_REF, otherRev, ESI_OTHER_REV_REFS, 2),
} ASN1_SEQUENCE_END(ESI_CRL_OCSP_REF)

ASN1_ITEM_TEMPLATE(ESI_COMPLETE_REVOCATION_REFS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, crlOcspRefs,
                                                                         ESI_CRL_OCSP_REF)
    ASN1_ITEM_TEMPLATE_END(ESI_COMPLETE_REVOCATION_REFS)

/* ---- values ---------------------------------------------------------------- */

ASN1_ITEM_TEMPLATE(ESI_CERTIFICATE_VALUES) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, certificates, X509)
    ASN1_ITEM_TEMPLATE_END(ESI_CERTIFICATE_VALUES)

ASN1_SEQUENCE(ESI_OTHER_REV_VALS) = {
    ASN1_SIMPLE(ESI_OTHER_REV_VALS, otherRevValType, ASN1_OBJECT),
    ASN1_SIMPLE(ESI_OTHER_REV_VALS, otherRevVals, QELINT_EXACT_ANY),
} ASN1_SEQUENCE_END(ESI_OTHER_REV_VALS)

ASN1_SEQUENCE(ESI_REVOCATION_VALUES) = {
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_REVOCATION_VALUES, crlVals, X509_CRL, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(ESI_REVOCATION_VALUES, ocspVals, OCSP_BASICRESP, 1),
    ASN1_EXP_OPT(ESI_REVOCATION_VALUES, otherRevVals, ESI_OTHER_REV_VALS, 2),
} ASN1_SEQUENCE_END(ESI_REVOCATION_VALUES)

ASN1_SEQUENCE(QELINT_REVOCATION_VALUES_RAW) = {
    ASN1_EXP_SEQUENCE_OF_OPT(QELINT_REVOCATION_VALUES_RAW, crlVals, X509_CRL, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(QELINT_REVOCATION_VALUES_RAW, ocspVals, ASN1_ANY, 1),
    ASN1_EXP_OPT(QELINT_REVOCATION_VALUES_RAW, otherRevVals, ESI_OTHER_REV_VALS, 2),
} ASN1_SEQUENCE_END(QELINT_REVOCATION_VALUES_RAW)

IMPLEMENT_ASN1_FUNCTIONS(ESI_ISSUER_SERIAL)
IMPLEMENT_ASN1_FUNCTIONS(ESI_OTHER_HASH)
IMPLEMENT_ASN1_FUNCTIONS(ESI_OTHER_CERT_ID)
IMPLEMENT_ASN1_FUNCTIONS(ESI_COMPLETE_CERTIFICATE_REFS)
IMPLEMENT_ASN1_FUNCTIONS(ESI_CRL_IDENTIFIER)
IMPLEMENT_ASN1_FUNCTIONS(ESI_CRL_VALIDATED_ID)
IMPLEMENT_ASN1_FUNCTIONS(ESI_CRL_LIST_ID)
IMPLEMENT_ASN1_FUNCTIONS(ESI_OCSP_RESPID)
IMPLEMENT_ASN1_FUNCTIONS(ESI_OCSP_IDENTIFIER)
IMPLEMENT_ASN1_FUNCTIONS(ESI_OCSP_RESPONSES_ID)
IMPLEMENT_ASN1_FUNCTIONS(ESI_OCSP_LIST_ID)
IMPLEMENT_ASN1_FUNCTIONS(ESI_OTHER_REV_REFS)
IMPLEMENT_ASN1_FUNCTIONS(ESI_CRL_OCSP_REF)
IMPLEMENT_ASN1_FUNCTIONS(ESI_COMPLETE_REVOCATION_REFS)
IMPLEMENT_ASN1_FUNCTIONS(ESI_CERTIFICATE_VALUES)
IMPLEMENT_ASN1_FUNCTIONS(ESI_OTHER_REV_VALS)
IMPLEMENT_ASN1_FUNCTIONS(ESI_REVOCATION_VALUES)

ESI_OCSP_RESPID* ESI_OCSP_RESPID_dup(const OCSP_BASICRESP* response) {
    /* The result has three forms: NULL for a NULL response or a failed allocation, an identifier
       with no alternative chosen when the responder id cannot be read, and otherwise a filled copy
       that the caller must free. */
    if (response == NULL)
        return NULL;
    ESI_OCSP_RESPID* id = ESI_OCSP_RESPID_new();
    if (id == NULL)
        return NULL;
    const ASN1_OCTET_STRING* key = NULL;
    const X509_NAME* name = NULL;
    /* On success exactly one of key and name is set. Both point into the response, which is why
       the chosen one is duplicated below instead of being stored directly. */
    if (!OCSP_resp_get0_id(response, &key, &name)) {
        /* A missing responder id is not reported as an error, so the thread's OpenSSL error queue
           is emptied. The type of a new CHOICE stays at -1, which callers can test. */
        ERR_clear_error();
        return id; /* no alternative chosen */
    }
    if (name != NULL) {
        /* The copy is made before the type is set, so the type never names an arm that holds
           nothing. */
        id->value.byName = X509_NAME_dup(name);
        if (id->value.byName == NULL)
            goto err;
        id->type = ESI_OCSP_RESPID_BYNAME;
    } else {
        /* With name NULL after a successful call, key is the one that was set. */
        id->value.byKey = ASN1_OCTET_STRING_dup(key);
        if (id->value.byKey == NULL)
            goto err;
        id->type = ESI_OCSP_RESPID_BYKEY;
    }
    return id;
err:
    /* A failed copy leaves the type unset, so this releases just the empty CHOICE. */
    ESI_OCSP_RESPID_free(id);
    ERR_clear_error();
    return NULL;
}

int OCSP_BASICRESP_digest(const OCSP_BASICRESP* response, const EVP_MD* type, unsigned char* md, unsigned int* length) {
    /* All four pointers are required. The caller supplies the buffer, and md must have room for
       the whole digest; EVP_MAX_MD_SIZE bytes suffice for any type. */
    if (response == NULL || type == NULL || md == NULL || length == NULL)
        return 0;
    /* The digest covers the DER encoding of the whole basic response, including its signature and
       any embedded certificates, not only the signed part. The cast drops const because the
       OpenSSL function takes a plain pointer. */
    return ASN1_item_digest(ASN1_ITEM_rptr(OCSP_BASICRESP), type, (void*)response, md, length) == 1;
}

/* ---- ESS signing certificate ------------------------------------------------ */

ASN1_SEQUENCE(QEL_ESS_ISSUER_SERIAL) = {
    ASN1_SEQUENCE_OF(QEL_ESS_ISSUER_SERIAL, issuer, GENERAL_NAME),
    ASN1_SIMPLE(QEL_ESS_ISSUER_SERIAL, serial, ASN1_INTEGER),
} ASN1_SEQUENCE_END(QEL_ESS_ISSUER_SERIAL)

ASN1_SEQUENCE(QEL_ESS_CERT_ID) = {
    ASN1_SIMPLE(QEL_ESS_CERT_ID, hash, ASN1_OCTET_STRING),
    ASN1_OPT(QEL_ESS_CERT_ID, issuer_serial, QEL_ESS_ISSUER_SERIAL),
} ASN1_SEQUENCE_END(QEL_ESS_CERT_ID)

ASN1_SEQUENCE(QEL_ESS_SIGNING_CERT) = {
    ASN1_SEQUENCE_OF(QEL_ESS_SIGNING_CERT, cert_ids, QEL_ESS_CERT_ID),
    ASN1_SEQUENCE_OF_OPT(QEL_ESS_SIGNING_CERT, policy_info, POLICYINFO),
} ASN1_SEQUENCE_END(QEL_ESS_SIGNING_CERT)

ASN1_SEQUENCE(QEL_ESS_CERT_ID_V2) = {
    ASN1_OPT(QEL_ESS_CERT_ID_V2, hash_alg, X509_ALGOR),
    ASN1_SIMPLE(QEL_ESS_CERT_ID_V2, hash, ASN1_OCTET_STRING),
    ASN1_OPT(QEL_ESS_CERT_ID_V2, issuer_serial, QEL_ESS_ISSUER_SERIAL),
} ASN1_SEQUENCE_END(QEL_ESS_CERT_ID_V2)

ASN1_SEQUENCE(QEL_ESS_SIGNING_CERT_V2) = {
    ASN1_SEQUENCE_OF(QEL_ESS_SIGNING_CERT_V2, cert_ids, QEL_ESS_CERT_ID_V2),
    ASN1_SEQUENCE_OF_OPT(QEL_ESS_SIGNING_CERT_V2, policy_info, POLICYINFO),
} ASN1_SEQUENCE_END(QEL_ESS_SIGNING_CERT_V2)

IMPLEMENT_ASN1_FUNCTIONS(QEL_ESS_ISSUER_SERIAL)
IMPLEMENT_ASN1_FUNCTIONS(QEL_ESS_CERT_ID)
IMPLEMENT_ASN1_FUNCTIONS(QEL_ESS_SIGNING_CERT)
IMPLEMENT_ASN1_FUNCTIONS(QEL_ESS_CERT_ID_V2)
IMPLEMENT_ASN1_FUNCTIONS(QEL_ESS_SIGNING_CERT_V2)

/* The certificate's issuer as one directoryName and a copy of its serial. */
static QEL_ESS_ISSUER_SERIAL* ess_issuer_serial(const X509* cert) {
    /* The constructor already supplies an empty issuer list and a placeholder serial, so the list
       can be pushed to directly. */
    QEL_ESS_ISSUER_SERIAL* is = QEL_ESS_ISSUER_SERIAL_new();
    GENERAL_NAME* name = NULL;
    if (is == NULL)
        return NULL;
    if ((name = GENERAL_NAME_new()) == NULL)
        goto err;
    /* The type selects the arm of the GENERAL_NAME union, so it must match the directoryName
       member filled next; the error path frees name by that same type. */
    name->type = GEN_DIRNAME;
    /* X509_get_issuer_name returns a pointer owned by the certificate. Storing it without a copy
       would free it twice. */
    if ((name->d.directoryName = X509_NAME_dup(X509_get_issuer_name(cert))) == NULL)
        goto err;
    if (!sk_GENERAL_NAME_push(is->issuer, name))
        goto err;
    /* The issuer list owns name after the push. Without this reset, a failure to copy the serial
       would free name once here and again through the list. */
    name = NULL;
    /* The placeholder serial is released first, or the assignment below would leak it. If the copy
       fails the field is left NULL, which the free on the error path accepts. */
    ASN1_INTEGER_free(is->serial);
    if ((is->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert))) == NULL)
        goto err;
    return is;
err:
    /* Before the push name is still separate and must be freed by itself; after it this call
       receives NULL. */
    GENERAL_NAME_free(name);
    QEL_ESS_ISSUER_SERIAL_free(is);
    return NULL;
}

/* The digest of the certificate's DER after OpenSSL's cached data is made. */
static int ess_cert_digest(X509* cert, const EVP_MD* md, unsigned char* out, unsigned int* length) {
    /* Purpose -1 tests no purpose: the call just makes OpenSSL parse the extensions and fill the
       certificate's cache, so its result is ignored. This changes the X509 object, which is why
       cert is not const here or in the two constructors that call this. */
    X509_check_purpose(cert, -1, 0);
    return X509_digest(cert, md, out, length);
}

/* Builds the older ESS identifier, whose structure has no algorithm field, so the digest is fixed
   to SHA-1 and is 20 bytes long. The caller owns the result. On any failure NULL is returned and
   the error queue is cleared, so no OpenSSL reason remains to be read. */
QEL_ESS_CERT_ID* QEL_ESS_CERT_ID_new_init(X509* cert, int withIssuerSerial) {
    (void)withIssuerSerial; /* issuerSerial is always written */
    /* EVP_MAX_MD_SIZE fits the largest digest OpenSSL supports; length receives the size really
       used. */
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    /* Has to start as NULL, because the error path frees it even when the digest fails before
       anything is allocated. */
    QEL_ESS_CERT_ID* id = NULL;
    if (cert == NULL || !ess_cert_digest(cert, EVP_sha1(), hash, &length))
        goto err;
    /* The octet string takes its own copy, so the identifier does not refer to the stack buffer
       after return. */
    if ((id = QEL_ESS_CERT_ID_new()) == NULL || !ASN1_OCTET_STRING_set(id->hash, hash, (int)length))
        goto err;
    /* The field is optional and therefore NULL in a new identifier, so there is no placeholder to
       free. A failure here discards the whole identifier, so none is returned without issuer and
       serial. */
    if ((id->issuer_serial = ess_issuer_serial(cert)) == NULL)
        goto err;
    return id;
err:
    QEL_ESS_CERT_ID_free(id);
    ERR_clear_error();
    return NULL;
}

/* Same steps as the older form, but the digest is the caller's choice and is named in hash_alg
   where needed. The caller owns the result, and a failure gives NULL with the error queue cleared. */
QEL_ESS_CERT_ID_V2* QEL_ESS_CERT_ID_V2_new_init(const EVP_MD* md, X509* cert, int withIssuerSerial) {
    (void)withIssuerSerial; /* issuerSerial is always written */
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    QEL_ESS_CERT_ID_V2* id = NULL;
    /* The same md is used for the digest here and for hash_alg below; the two must agree, or a
       reader would recompute the hash with the wrong algorithm. */
    if (md == NULL || cert == NULL || !ess_cert_digest(cert, md, hash, &length))
        goto err;
    /* The stored length follows md, for example 32 bytes for SHA-256 and 64 for SHA-512. */
    if ((id = QEL_ESS_CERT_ID_V2_new()) == NULL || !ASN1_OCTET_STRING_set(id->hash, hash, (int)length))
        goto err;
    /* SHA-256 is the field's DEFAULT, which DER leaves out (X.690 11.5);
     * compared by NID, since a fetched digest is another object. */
    if (EVP_MD_get_type(md) != NID_sha256) {
        /* With SHA-256 this block is skipped, hash_alg stays NULL and the encoding starts with the
           hash. With SHA-512 the algorithm is allocated and written ahead of it. The optional
           field starts as NULL, so it needs its own allocation. */
        if ((id->hash_alg = X509_ALGOR_new()) == NULL)
            goto err;
        X509_ALGOR_set_md(id->hash_alg, md);
    }
    /* Builds a fresh issuer and serial for this identifier, which then owns them and frees them
       with itself. */
    if ((id->issuer_serial = ess_issuer_serial(cert)) == NULL)
        goto err;
    return id;
err:
    /* Frees whatever was attached so far, including a hash_alg already set; with id still NULL it
       does nothing. */
    QEL_ESS_CERT_ID_V2_free(id);
    ERR_clear_error();
    return NULL;
}
