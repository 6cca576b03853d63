/* Owners for OpenSSL objects in C++ code: one deleter with an overload per
 * OpenSSL type (and per ASN.1 type of the C layer), and a unique_ptr alias
 * over it.
 *
 *   qelssl::Owner<X509> cert(d2i_X509(nullptr, &p, length));
 *   qelssl::Owner<STACK_OF(X509)> chain(sk_X509_new_null());   // frees the certificates too
 *   qelssl::OpensslString text(X509_NAME_oneline(name, nullptr, 0));
 *   qelssl::MallocString pem;                                  // a text the C layer malloc'ed
 *
 * C++ code frees OpenSSL objects only through these owners; this header is the
 * one place where the *_free calls of C++ code stand. ASN1_INTEGER,
 * ASN1_OCTET_STRING, ASN1_TIME and the other string types are all
 * ASN1_STRING and share its overload. A stack owner frees its elements with
 * the element type's free function (GENERAL_NAMES is a stack of GENERAL_NAME,
 * EXTENDED_KEY_USAGE a stack of ASN1_OBJECT). The layer's QEL_PKCS7_SIGNED is
 * an OpenSSL PKCS7 and is freed as one.
 * Header only: nothing here is exported. */
#ifndef QEL_OPENSSL_QEL_OWNERS_HPP
#define QEL_OPENSSL_QEL_OWNERS_HPP

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/conf.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "qel_openssl/esi_refs.h"
#include "qel_openssl/esi_sigpolicy.h"
#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_cms.h"
#include "qel_openssl/qel_qcstat.h"
#include "qel_openssl/qel_sigpolicyid.h"
#include "qel_openssl/qel_ts.h"
#include "qel_openssl/qel_x509name.h"
#include "qel_openssl/qel_x509req.h"

namespace qelssl {

struct Deleter {
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
    void operator()(ASN1_PCTX* p) const { ASN1_PCTX_free(p); }
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    void operator()(ASN1_TYPE* p) const { ASN1_TYPE_free(p); }
    void operator()(AUTHORITY_KEYID* p) const { AUTHORITY_KEYID_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(CONF* p) const { NCONF_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_ENCODE_CTX* p) const { EVP_ENCODE_CTX_free(p); }
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
    void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); }
    void operator()(OCSP_CERTID* p) const { OCSP_CERTID_free(p); }
    void operator()(OCSP_REQUEST* p) const { OCSP_REQUEST_free(p); }
    void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(RSA_PSS_PARAMS* p) const { RSA_PSS_PARAMS_free(p); }
    // The layer's QC statements (strict and tolerant form); the stacks free
    // their statements.
    void operator()(QC_STATEMENT* p) const { QC_STATEMENT_free(p); }
    void operator()(QC_STATEMENTS* p) const { QC_STATEMENTS_free(p); }
    void operator()(QC_STATEMENTS_BADPDS* p) const { QC_STATEMENTS_BADPDS_free(p); }
    void operator()(TS_MSG_IMPRINT* p) const { TS_MSG_IMPRINT_free(p); }
    void operator()(TS_REQ* p) const { TS_REQ_free(p); }
    void operator()(TS_RESP* p) const { TS_RESP_free(p); }
    void operator()(TS_RESP_CTX* p) const { TS_RESP_CTX_free(p); }
    void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
    void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); }
    void operator()(UI_METHOD* p) const { UI_destroy_method(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
    void operator()(X509_ATTRIBUTE* p) const { X509_ATTRIBUTE_free(p); }
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(X509_NAME_ENTRY* p) const { X509_NAME_ENTRY_free(p); }
    void operator()(X509_OBJECT* p) const { X509_OBJECT_free(p); }
    void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
    void operator()(X509_REVOKED* p) const { X509_REVOKED_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(X509_VERIFY_PARAM* p) const { X509_VERIFY_PARAM_free(p); }

    // The legacy key types and their methods are deprecated in 3.0 but still
    // handed out (card keys are built on them); freeing one is not a use of
    // the old API.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    void operator()(RSA* p) const {
        RSA_free(p);
    }
    void operator()(EC_KEY* p) const {
        EC_KEY_free(p);
    }
    void operator()(RSA_METHOD* p) const {
        RSA_meth_free(p);
    }
    void operator()(EC_KEY_METHOD* p) const {
        EC_KEY_METHOD_free(p);
    }
    void operator()(ENGINE* p) const {
        ENGINE_free(p);
    }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

    // Stacks free their elements.
    void operator()(STACK_OF(ACCESS_DESCRIPTION) * p) const {
        AUTHORITY_INFO_ACCESS_free(p);
    }
    void operator()(STACK_OF(ASN1_TYPE) * p) const {
        sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free);
    }
    void operator()(STACK_OF(ASN1_INTEGER) * p) const {
        sk_ASN1_INTEGER_pop_free(p, ASN1_INTEGER_free);
    }
    void operator()(STACK_OF(ASN1_OBJECT) * p) const {
        sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free);
    }
    void operator()(STACK_OF(DIST_POINT) * p) const {
        CRL_DIST_POINTS_free(p);
    }
    void operator()(STACK_OF(GENERAL_NAME) * p) const {
        GENERAL_NAMES_free(p);
    }
    void operator()(STACK_OF(POLICYINFO) * p) const {
        CERTIFICATEPOLICIES_free(p);
    }
    void operator()(STACK_OF(X509) * p) const {
        sk_X509_pop_free(p, X509_free);
    }
    void operator()(STACK_OF(X509_ATTRIBUTE) * p) const {
        sk_X509_ATTRIBUTE_pop_free(p, X509_ATTRIBUTE_free);
    }
    void operator()(STACK_OF(X509_CRL) * p) const {
        sk_X509_CRL_pop_free(p, X509_CRL_free);
    }
    void operator()(STACK_OF(OCSP_BASICRESP) * p) const {
        sk_OCSP_BASICRESP_pop_free(p, OCSP_BASICRESP_free);
    }
    void operator()(STACK_OF(X509_EXTENSION) * p) const {
        sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
    }
    void operator()(STACK_OF(X509_NAME) * p) const {
        sk_X509_NAME_pop_free(p, X509_NAME_free);
    }
    void operator()(STACK_OF(CONF_VALUE) * p) const {
        sk_CONF_VALUE_pop_free(p, X509V3_conf_free);
    }

    // ASN.1 types of the C layer.
    void operator()(ESI_OTHER_HASH_ALG_AND_VALUE* p) const {
        ESI_OTHER_HASH_ALG_AND_VALUE_free(p);
    }
    void operator()(ESI_SIG_POLICY_QUALIFIER_INFO* p) const {
        ESI_SIG_POLICY_QUALIFIER_INFO_free(p);
    }
    void operator()(ESI_SIGNATURE_POLICY* p) const {
        ESI_SIGNATURE_POLICY_free(p);
    }
    void operator()(ESI_ISSUER_SERIAL* p) const {
        ESI_ISSUER_SERIAL_free(p);
    }
    void operator()(ESI_CRL_IDENTIFIER* p) const {
        ESI_CRL_IDENTIFIER_free(p);
    }
    void operator()(ESI_OTHER_HASH* p) const {
        ESI_OTHER_HASH_free(p);
    }
    void operator()(ESI_OTHER_CERT_ID* p) const {
        ESI_OTHER_CERT_ID_free(p);
    }
    void operator()(ESI_COMPLETE_CERTIFICATE_REFS* p) const {
        ESI_COMPLETE_CERTIFICATE_REFS_free(p);
    }
    void operator()(ESI_CRL_VALIDATED_ID* p) const {
        ESI_CRL_VALIDATED_ID_free(p);
    }
    void operator()(ESI_CRL_LIST_ID* p) const {
        ESI_CRL_LIST_ID_free(p);
    }
    void operator()(ESI_OCSP_RESPID* p) const {
        ESI_OCSP_RESPID_free(p);
    }
    void operator()(ESI_OCSP_RESPONSES_ID* p) const {
        ESI_OCSP_RESPONSES_ID_free(p);
    }
    void operator()(ESI_OCSP_LIST_ID* p) const {
        ESI_OCSP_LIST_ID_free(p);
    }
    void operator()(ESI_CRL_OCSP_REF* p) const {
        ESI_CRL_OCSP_REF_free(p);
    }
    void operator()(ESI_COMPLETE_REVOCATION_REFS* p) const {
        ESI_COMPLETE_REVOCATION_REFS_free(p);
    }
    void operator()(ESI_REVOCATION_VALUES* p) const {
        ESI_REVOCATION_VALUES_free(p);
    }
    void operator()(ESI_SIGNATURE_POLICY_ID* p) const {
        ESI_SIGNATURE_POLICY_ID_free(p);
    }
    void operator()(ESI_SIGNATURE_POLICY_IDENTIFIER* p) const {
        ESI_SIGNATURE_POLICY_IDENTIFIER_free(p);
    }
    void operator()(QEL_CMS_CertificateChoices* p) const {
        QEL_CMS_CertificateChoices_free(p);
    }
    void operator()(QEL_CMS_OtherRevocationInfoFormat* p) const {
        QEL_CMS_OtherRevocationInfoFormat_free(p);
    }
    void operator()(QEL_DOCUMENT_HASH* p) const {
        QEL_DOCUMENT_HASH_free(p);
    }
    void operator()(QEL_DOCUMENT_HASHES* p) const {
        QEL_DOCUMENT_HASHES_free(p);
    }
    void operator()(QEL_SMART_CARD_INFO* p) const {
        QEL_SMART_CARD_INFO_free(p);
    }
    void operator()(QEL_SMART_CARD_INFO_QSCD* p) const {
        QEL_SMART_CARD_INFO_QSCD_free(p);
    }
    void operator()(QEL_TS_RESP* p) const {
        QEL_TS_RESP_free(p);
    }
    void operator()(QEL_X509_REQ_INFO* p) const {
        QEL_X509_REQ_INFO_free(p);
    }
    // The item list of QEL_X509Name_GetItems and QEL_X509Name_SetItems.
    void operator()(QEL_X509NAME_ITEM** p) const {
        QEL_X509Name_FreeItems(p);
    }
};

template <class T>
using Owner = std::unique_ptr<T, Deleter>;

/* BIGNUMs that hold private key parts: cleared before they are freed. */
struct ClearFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using SecretBignum = std::unique_ptr<BIGNUM, ClearFree>;

/* Frees an object that a raw pointer holds (a member whose type an exported
 * class fixes, or a handle given back through a C interface) and clears the
 * pointer. */
template <class T>
void Release(T*& object) {
    Deleter{}(object);
    object = nullptr;
}

/* Memory that OpenSSL allocated for the caller (texts of X509_NAME_oneline,
 * OBJ_obj2txt buffers, i2d output). */
struct OpensslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
using OpensslString = std::unique_ptr<char, OpensslFree>;
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;

/* A value of an ASN.1 template chosen at run time (ASN1_item_d2i,
 * ASN1_item_new): freed through the template it was made with.
 *
 *   qelssl::ItemValue value(ASN1_item_d2i(nullptr, &p, length, item), qelssl::ItemFree{item});
 */
struct ItemFree {
    const ASN1_ITEM* item = nullptr;
    void operator()(ASN1_VALUE* p) const { ASN1_item_free(p, item); }
};
using ItemValue = std::unique_ptr<ASN1_VALUE, ItemFree>;

/* A certificate list that holds certificates it does not own (sk_X509_free
 * leaves them alone): a view for a call that takes a STACK_OF(X509). */
struct UnownedCertsFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using UnownedCertList = std::unique_ptr<STACK_OF(X509), UnownedCertsFree>;

/* An attribute list over attributes that another structure owns (a view of
 * a CMS signer's attributes for the X509at_* functions). */
struct UnownedAttributesFree {
    void operator()(STACK_OF(X509_ATTRIBUTE) * p) const { sk_X509_ATTRIBUTE_free(p); }
};
using UnownedAttributeList = std::unique_ptr<STACK_OF(X509_ATTRIBUTE), UnownedAttributesFree>;

/* Memory that the C layer allocated with malloc for the caller (texts,
 * DER buffers, error-entry arrays). */
struct CFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using MallocOwner = std::unique_ptr<T, CFree>;
using MallocString = MallocOwner<char>;
using MallocBytes = MallocOwner<unsigned char>;

/* A NULL-terminated array of malloc'ed texts (QEL_X509Ext_SubjectAltName_GetData). */
struct TextListFree {
    void operator()(char** texts) const {
        for (char** t = texts; t != nullptr && *t != nullptr; ++t)
            std::free(*t);
        std::free(texts);
    }
};
using MallocTextList = std::unique_ptr<char*, TextListFree>;

}  // namespace qelssl

#endif
