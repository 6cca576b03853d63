// The cryptographic checks of one CMS signer (RFC 5652, 5.4 and 5.6): the
// signature over the signed attributes (as stored, else in DER order), the content digest or the
// signature over it, the content-type attribute; and CmsSignerInfoVerify,
// the signed-attributes check without OpenSSL's rules on which attributes
// must be present.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/SignedCms.h"
#include "cms/CmsInternal.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using Bytes = qelstd::QELArray<unsigned char>;

namespace {

// Queues an error of this file with OpenSSL's reason codes.
void PushError(int library, int reason, int line) {
    ERR_new();
    ERR_set_debug("QELCrypt2/src/cms/SignedCms", line, "CmsSignerInfoVerify");
    ERR_set_error(library, reason, nullptr);
}
#define QEL_CMS_ERROR(library, reason) PushError(library, reason, __LINE__)

int NidOf(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* object = nullptr;
    if (algorithm)
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return object ? OBJ_obj2nid(object) : NID_undef;
}

// The digest of an algorithm identifier's parameters (the hash of
// RSASSA-PSS-params or of MGF1's parameters); SHA-1 when absent (RFC 4055,
// section 3.1).
const EVP_MD* DigestOrSha1(const X509_ALGOR* algorithm) {
    if (!algorithm)
        return EVP_sha1();
    return EVP_get_digestbyobj(algorithm->algorithm);
}

// Puts the RSASSA-PSS parameters of the signature algorithm on the key
// context: MGF1 only, salt length not negative, trailer field 1, hash equal
// to the signer's digest. False (with the reason queued) for parameters that
// are invalid: such a signature cannot be valid.
bool SetPssParameters(EVP_PKEY_CTX* context, const X509_ALGOR* signatureAlgorithm, const EVP_MD* digest) {
    const ASN1_TYPE* parameter = nullptr;
    int type = 0;
    X509_ALGOR_get0(nullptr, &type, reinterpret_cast<const void**>(&parameter), signatureAlgorithm);
    const ASN1_STRING* sequence = type == V_ASN1_SEQUENCE ? reinterpret_cast<const ASN1_STRING*>(parameter) : nullptr;
    const unsigned char* p = sequence ? ASN1_STRING_get0_data(sequence) : nullptr;
    const qelssl::Owner<RSA_PSS_PARAMS> params(p ? d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(sequence))
                                                 : nullptr);
    if (!params) {
        QEL_CMS_ERROR(ERR_LIB_RSA, RSA_R_INVALID_PSS_PARAMETERS);
        return false;
    }
    if (params->maskGenAlgorithm && NidOf(params->maskGenAlgorithm) != NID_mgf1) {
        QEL_CMS_ERROR(ERR_LIB_RSA, RSA_R_UNSUPPORTED_MASK_ALGORITHM);
        return false;
    }
    // MGF1's own parameter: the AlgorithmIdentifier of its hash.
    qelssl::Owner<X509_ALGOR> maskHash;
    if (params->maskGenAlgorithm) {
        const ASN1_TYPE* maskParameter = params->maskGenAlgorithm->parameter;
        if (maskParameter && maskParameter->type == V_ASN1_SEQUENCE) {
            const unsigned char* q = ASN1_STRING_get0_data(maskParameter->value.sequence);
            maskHash.reset(d2i_X509_ALGOR(nullptr, &q, ASN1_STRING_length(maskParameter->value.sequence)));
        }
        if (!maskHash) {
            QEL_CMS_ERROR(ERR_LIB_RSA, RSA_R_INVALID_PSS_PARAMETERS);
            return false;
        }
    }
    const EVP_MD* hash = DigestOrSha1(params->hashAlgorithm);
    const EVP_MD* maskDigest = DigestOrSha1(maskHash.get());
    const long salt = params->saltLength ? ASN1_INTEGER_get(params->saltLength) : 20;
    const long trailer = params->trailerField ? ASN1_INTEGER_get(params->trailerField) : 1;
    if (!hash || !maskDigest) {
        QEL_CMS_ERROR(ERR_LIB_RSA, RSA_R_INVALID_PSS_PARAMETERS);
        return false;
    }
    if (salt < 0 || salt > INT_MAX) {
        QEL_CMS_ERROR(ERR_LIB_RSA, RSA_R_INVALID_SALT_LENGTH);
        return false;
    }
    if (trailer != 1) {
        QEL_CMS_ERROR(ERR_LIB_RSA, RSA_R_INVALID_TRAILER);
        return false;
    }
    // By NID: a fetched digest is another object than EVP_sha256().
    if (EVP_MD_get_type(hash) != EVP_MD_get_type(digest)) {
        QEL_CMS_ERROR(ERR_LIB_RSA, RSA_R_DIGEST_DOES_NOT_MATCH);
        return false;
    }
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(context, static_cast<int>(salt)) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(context, maskDigest) > 0;
}

// The RSA part of the set-up: PSS parameters, or PKCS #1 v1.5 under an
// rsaEncryption-based signature algorithm. Other key types pass.
bool SetUpRsa(EVP_PKEY* key, EVP_PKEY_CTX* context, const X509_ALGOR* signatureAlgorithm, const EVP_MD* digest) {
    const int keyType = EVP_PKEY_get_base_id(key);
    if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_RSA_PSS)
        return true;
    const int algorithm = NidOf(signatureAlgorithm);
    if (algorithm == NID_rsassaPss)
        return SetPssParameters(context, signatureAlgorithm, digest);
    int padding = 0;
    if (EVP_PKEY_CTX_get_rsa_padding(context, &padding) <= 0 || padding == RSA_PKCS1_PSS_PADDING) {
        QEL_CMS_ERROR(ERR_LIB_RSA, RSA_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
        return false;
    }
    int keyAlgorithm = NID_undef;
    return algorithm == NID_rsaEncryption ||
           (OBJ_find_sigid_algs(algorithm, nullptr, &keyAlgorithm) == 1 && keyAlgorithm == NID_rsaEncryption);
}

const EVP_MD* DigestOfSigner(CMS_SignerInfo* signer) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
    const int nid = NidOf(digest);
    const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    return name ? EVP_get_digestbyname(name) : nullptr;
}

EVP_PKEY* KeyOfSigner(CMS_SignerInfo* signer) {
    EVP_PKEY* key = nullptr;
    CMS_SignerInfo_get0_algs(signer, &key, nullptr, nullptr, nullptr);
    return key;
}

X509_ALGOR* SignatureAlgorithmOf(CMS_SignerInfo* signer) {
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, nullptr, &signature);
    return signature;
}

// The signed attributes under the SET tag as `item` writes them:
// PKCS7_ATTR_VERIFY in the order they are stored, PKCS7_ATTR_SIGN in DER
// order (a SET OF sorted by the encodings of its elements).
bool SignedAttributesDer(CMS_SignerInfo* signer, const ASN1_ITEM* item, Bytes& der) {
    const qelssl::UnownedAttributeList view(sk_X509_ATTRIBUTE_new_null());
    const int count = CMS_signed_get_attr_count(signer);
    if (!view || count < 0)
        return false;
    for (int i = 0; i < count; ++i)
        if (!sk_X509_ATTRIBUTE_push(view.get(), CMS_signed_get_attr(signer, i)))
            return false;
    unsigned char* out = nullptr;
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(view.get()), &out, item);
    const qelssl::OpensslBytes owned(out);
    if (length <= 0 || !out)
        return false;
    der = Bytes(out, static_cast<size_t>(length));
    return true;
}

// Frees the BIOs of a chain down to, not including, `stop`.
void FreeChainUpTo(BIO* chain, const BIO* stop) {
    while (chain && chain != stop) {
        BIO* next = BIO_pop(chain);
        BIO_free(chain);
        chain = next;
    }
}

// Reads the whole content through the digest chain, so each digest of the
// chain has seen all of it.
bool DrainChain(BIO* chain) {
    unsigned char buffer[4096];
    for (;;) {
        const int read = BIO_read(chain, buffer, sizeof buffer);
        if (read > 0)
            continue;
        if (BIO_method_type(chain) == BIO_TYPE_CIPHER && !BIO_get_cipher_status(chain))
            return false;
        return read == 0 || BIO_eof(chain);
    }
}

// CryptException code of a failed CMS_SignerInfo_verify_content by the
// earliest queued error. OpenSSL 3.0 reports a digest that does not match
// the messageDigest attribute, and a signature that does not verify, as
// CMS_R_VERIFICATION_FAILURE (its providers queue no reason of their own
// for a mismatch); bad-signature reasons of the RSA and EC code and of the
// providers give 122 as well, digest-length reasons 136, everything else
// (padding, decoding, key) 140.
int CodeOfContentFailure(unsigned long error) {
    const int library = ERR_GET_LIB(error);
    const int reason = ERR_GET_REASON(error);
    switch (library) {
    case ERR_LIB_RSA:
        if (reason == RSA_R_BAD_SIGNATURE)
            return 122;
        if (reason == RSA_R_INVALID_DIGEST_LENGTH || reason == RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY)
            return 136;
        return 140;
    case ERR_LIB_EC:
        return reason == EC_R_BAD_SIGNATURE ? 122 : 140;
    case ERR_LIB_CMS:
        return reason == CMS_R_VERIFICATION_FAILURE ? 122 : 140;
    default:
        return 140;
    }
}

// The signed attributes that RFC 5652, section 11, makes single-valued and
// single-instance, with the code of each: content type (11.1), message
// digest (11.2), signing time (11.3). A second value would be a second
// claim under the same signature (two signing times, two digests) that
// one reader takes and another ignores.
struct SingleValued {
    int nid;
    const wchar_t* name;
    int code;
};
const SingleValued kSingleValued[] = {
    {NID_pkcs9_contentType, L"content type", 142},
    {NID_pkcs9_messageDigest, L"message digest", 114},
    {NID_pkcs9_signingTime, L"signing time", 124},
};

// Throws the attribute's code when it occurs more than once or has another
// number of values than one.
void CheckSingleValued(CMS_SignerInfo* signer, CryptLogger& logger) {
    for (const SingleValued& rule : kSingleValued) {
        const int at = CMS_signed_get_attr_by_NID(signer, rule.nid, -1);
        if (at < 0)
            continue;
        const bool once = CMS_signed_get_attr_by_NID(signer, rule.nid, at) < 0;
        if (once && X509_ATTRIBUTE_count(CMS_signed_get_attr(signer, at)) == 1)
            continue;
        if (logger.IsError())
            logger.ErrorFormat(L"VerifySignature: Signed attribute %ls must have exactly one value.", rule.name);
        CryptException::Throw(rule.code, L"");
    }
}

}  // namespace

namespace {

// The signature value of `signer` checked over `der` (1 valid; 0 or below
// otherwise, with the reason queued).
int VerifyOver(CMS_SignerInfo* signer, EVP_PKEY* key, const EVP_MD* digest, const Bytes& der) {
    const qelssl::Owner<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context) {
        QEL_CMS_ERROR(ERR_LIB_CMS, ERR_R_MALLOC_FAILURE);
        return -1;
    }
    EVP_PKEY_CTX* keyContext = nullptr;
    if (EVP_DigestVerifyInit(context.get(), &keyContext, digest, nullptr, key) <= 0)
        return -1;
    if (!SetUpRsa(key, keyContext, SignatureAlgorithmOf(signer), digest))
        return -1;
    if (EVP_DigestVerifyUpdate(context.get(), der.GetData(), der.GetSize()) <= 0)
        return -1;
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    const int result = value ? EVP_DigestVerifyFinal(context.get(), ASN1_STRING_get0_data(value),
                                                     static_cast<size_t>(ASN1_STRING_length(value)))
                             : -1;
    if (result <= 0)
        QEL_CMS_ERROR(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
    return result;
}

}  // namespace

int CmsSignerInfoVerify(CMS_SignerInfo* signer) {
    EVP_PKEY* key = signer ? KeyOfSigner(signer) : nullptr;
    if (!key) {
        QEL_CMS_ERROR(ERR_LIB_CMS, CMS_R_NO_PUBLIC_KEY);
        return -1;
    }
    const EVP_MD* digest = DigestOfSigner(signer);
    if (!digest)
        return -1;
    Bytes stored;
    if (!SignedAttributesDer(signer, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY), stored))
        return -1;
    ERR_set_mark();
    const int result = VerifyOver(signer, key, digest, stored);
    if (result > 0) {
        ERR_clear_last_mark();
        return result;
    }
    // RFC 5652, 5.4: the signer signs the DER encoding of the SET OF, which
    // is sorted; a message that stores the attributes in another order
    // still carries that signature. The failure over the stored order is
    // what a failure over both reports.
    Bytes sorted;
    if (SignedAttributesDer(signer, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN), sorted) && sorted != stored) {
        ERR_set_mark();
        if (VerifyOver(signer, key, digest, sorted) > 0) {
            ERR_pop_to_mark();
            ERR_pop_to_mark();
            return 1;
        }
        ERR_pop_to_mark();
    }
    ERR_clear_last_mark();
    return result;
}

void SignedCms::SignerInfo::VerifySignedAttributes(CMS_SignerInfo* signer) {
    ERR_clear_error();
    // A signed-attributes set, even an empty one, is what the signature
    // covers (RFC 5652, 5.4).
    if (CMS_signed_get_attr_count(signer) < 0)
        return;
    CheckSingleValued(signer, *m_pLogger);
    if (CmsSignerInfoVerify(signer) <= 0) {
        m_pLogger->ErrorsOpenSSL("VerifySignature: CmsSignerInfoVerify failed.");
        ERR_clear_error();
        CryptException::Throw(140, L"");
    }
}

void SignedCms::SignerInfo::VerifySignature(const CMS_SignerInfo* signer) {
    CheckInputs("VerifySignature", signer, nullptr, false);
    VerifySignedAttributes(const_cast<CMS_SignerInfo*>(signer));
    VerifyContent(signer);
}

void SignedCms::SignerInfo::VerifySignature(const CMS_SignerInfo* signer, const unsigned char* digest,
                                            unsigned int length) {
    CheckInputs("VerifySignature", signer, digest);
    VerifySignedAttributes(const_cast<CMS_SignerInfo*>(signer));
    VerifyContent(signer, digest, length);
}

void SignedCms::SignerInfo::CheckInputs(const char* operation, const CMS_SignerInfo* signer,
                                        const unsigned char* digest, bool digestForm) const {
    const std::wstring name = QELCrypt2Privat::Widen(operation);
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"%ls()", name.c_str());
    if (!signer) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"%ls: pSigner is null", name.c_str());
        CryptException::Throw(101, L"SignedCms::SignerInfo - pSigner = NULL");
    }
    if (digestForm && !digest) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"%ls: pContentDigest is null", name.c_str());
        CryptException::Throw(101, L"SignedCms::SignerInfo - pContentDigest = NULL");
    }
}

void SignedCms::SignerInfo::FailContent(int code, const wchar_t* logLine) const {
    if (m_pLogger->IsError())
        m_pLogger->Error(logLine);
    ERR_clear_error();
    CryptException::Throw(code, L"");
}

void SignedCms::SignerInfo::FailContentOpenSSL(int code, const char* logLine) const {
    m_pLogger->ErrorsOpenSSL(logLine);
    ERR_clear_error();
    CryptException::Throw(code, L"");
}

void SignedCms::SignerInfo::VerifyContent(const CMS_SignerInfo* constSigner) {
    CheckInputs("VerifyContent", constSigner, nullptr, false);
    auto* signer = const_cast<CMS_SignerInfo*>(constSigner);
    CMS_ContentInfo* cms = m_pParent ? m_pParent->m_pCms : nullptr;
    if (!cms)
        FailContent(115, L"VerifyContent: CMS not present - m_pCms is null");
    qelssl::Owner<BIO> input;
    if (m_pParent->m_bDetached) {
        const Bytes& content = m_pParent->m_aContent;
        if (content.IsEmpty())
            FailContent(121, L"VerifyContent: Signed content not set - m_aContent is empty");
        input.reset(BIO_new_mem_buf(content.GetData(), static_cast<int>(content.GetSize())));
        if (!input)
            FailContent(104, L"VerifyContent: pBioContent=NULL");
    } else {
        ASN1_OCTET_STRING** embedded = CMS_get0_content(cms);
        if (!embedded || !*embedded)
            FailContent(121, L"VerifyContent: CMS_get0_content() is null or empty");
    }
    BIO* chain = CMS_dataInit(cms, input.get());
    if (!chain)
        FailContentOpenSSL(101, "VerifyContent: CMS_dataInit() failed.");
    const bool drained = DrainChain(chain);
    const int result = drained ? CMS_SignerInfo_verify_content(signer, chain) : 0;
    FreeChainUpTo(chain, input.get());
    if (!drained)
        FailContentOpenSSL(101, "VerifyContent: CmsCopyContent() failed.");
    if (result < 1) {
        const int code = CodeOfContentFailure(ERR_peek_error());
        FailContentOpenSSL(code, "VerifyContent: CMS_SignerInfo_verify_content() failed.");
    }
}

void SignedCms::SignerInfo::VerifyContent(const CMS_SignerInfo* constSigner, const unsigned char* digest,
                                          unsigned int length) {
    CheckInputs("VerifyContent", constSigner, digest);
    auto* signer = const_cast<CMS_SignerInfo*>(constSigner);
    if (CMS_signed_get_attr_count(signer) >= 0) {
        const ASN1_OCTET_STRING* stored = static_cast<const ASN1_OCTET_STRING*>(
            CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        if (!stored)
            FailContent(114, L"VerifyContent: Error reading message digest attribute.");
        if (static_cast<unsigned int>(ASN1_STRING_length(stored)) != length)
            FailContent(136, L"VerifyContent: Message digest attribute wrong length.");
        if (length && std::memcmp(ASN1_STRING_get0_data(stored), digest, length) != 0)
            FailContent(136, L"VerifyContent: Message digest compare failed.");
        return;
    }
    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlgorithm, nullptr);
    if (!digestAlgorithm)
        FailContent(114, L"VerifyContent: Digest algorithm is null.");
    const EVP_MD* md = DigestOfSigner(signer);
    if (!md)
        FailContent(113, L"VerifyContent: Unknown digest algorithm.");
    EVP_PKEY* key = KeyOfSigner(signer);
    const qelssl::Owner<EVP_PKEY_CTX> context(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
    if (!context || EVP_PKEY_verify_init(context.get()) <= 0)
        FailContent(101, L"VerifyContent: EVP_PKEY_verify_init failed.");
    // The PSS parameters of the signature algorithm apply to a signature
    // over the content digest as well (RFC 4056).
    if (EVP_PKEY_CTX_set_signature_md(context.get(), md) <= 0 ||
        !SetUpRsa(key, context.get(), SignatureAlgorithmOf(signer), md))
        FailContentOpenSSL(101, "VerifyContent: EVP_PKEY_CTX_set_signature_md() failed.");
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    if (EVP_PKEY_verify(context.get(), ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)),
                        digest, length) < 1)
        FailContentOpenSSL(122, "VerifyContent: EVP_PKEY_verify() failed.");
}

void SignedCms::SignerInfo::VerifyContentType(const qelstd::QELBasicString<char>& contentType) {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"VerifyContentType(OID:%ls)", QELCrypt2Privat::Widen(contentType.c_str()).c_str());
    if (contentType.empty()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifyContentType: SignerInfo.contentType is empty");
        CryptException::Throw(141, L"");
    }
    const qelstd::QELBasicString<char> empty;
    const qelstd::QELBasicString<char>& container = m_pParent ? m_pParent->m_strContentType : empty;
    if (contentType != container) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifyContentType: SignerInfo.contentType not equals CMS contentType");
        CryptException::Throw(143, L"");
    }
}

}  // namespace QELCrypt2Lib
