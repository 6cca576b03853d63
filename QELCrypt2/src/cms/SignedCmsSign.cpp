// The signing family of SignedCms: Sign, SignDigest, CoSign, CoSignDigest,
// the size estimate, the signer step and the finalising functions.
//
// OpenSSL 3.0 has no CMS_final_digest, and its CMS_final re-signs every
// signer of the message, while EVP_PKEY_CTRL_CMS_SIGN fails on provider
// keys. So the content is digested here, messageDigest and contentType are
// added with CMS_signed_add1_attr_by_NID and the signed attributes are
// signed with CMS_SignerInfo_sign; a signer without signed attributes gets
// EVP_PKEY_sign over the digest, written into its signature value.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/Pkcs11Key.h"
#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/Utils.h"
#include "cms/CmsInternal.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_pkcs7.h"
#include "qelstd/QELException.h"

namespace QELCrypt2Lib {

using QELCrypt2Privat::Widen;
using Bytes = qelstd::QELArray<unsigned char>;

namespace {

// CMS_BINARY keeps OpenSSL from treating the content as MIME text with CRLF conversion, so the
// bytes signed are the bytes given. CMS_NOSMIMECAP leaves the SMIMECapabilities attribute out of
// the signed attributes.
const unsigned int kFlagsAlways = CMS_BINARY | CMS_NOSMIMECAP;
// Room for the signature time stamp of cptCmsType 2.
const unsigned int kTimeStampRoom = 4000;
// How much longer an id-RSASSA-PSS AlgorithmIdentifier with every parameter
// (SHA-512, MGF1 with SHA-512, a salt length) is than rsaEncryption with
// NULL parameters, which the size estimate counts.
const long kPssAlgorithmExtra = 52;
// Length octets of the TLVs around a signer (signer info, signer set,
// SignedData, explicit content, ContentInfo, signed attributes, the
// certificate set) may each grow by one octet.
const long kHeaderSlack = 8;

// The helpers and finalising functions report failure by queueing an OpenSSL error and returning 0
// or false. They don't throw on their own account: SigningFailed later logs the queue and raises
// the exception.
void RaiseCms(int reason) {
    ERR_raise_data(ERR_LIB_CMS, reason, "QELCrypt2/src/cms/SignedCms");
}

// False also when there is no key at all. A key restricted to PSS has its own OpenSSL type,
// EVP_PKEY_RSA_PSS, and does not count as RSA here.
bool IsRsaKey(const X509Certificate& certificate) {
    const CryptKey* key = certificate.GetPrivateKey();
    return key && key->GetEVP_PKEY() && EVP_PKEY_get_base_id(key->GetEVP_PKEY()) == EVP_PKEY_RSA;
}

// The flags of the family (see the header of this file's callers).
unsigned int FamilyFlags(const SignerCms& signer, bool noCerts, bool detached, bool keyParam) {
    // The result goes to CMS_sign, to CMS_add1_signer and to the finalising functions, so all of
    // them must get the same value. Callers add CMS_PARTIAL themselves where it is needed.
    unsigned int flags = kFlagsAlways;
    if (!signer.m_bSignedAttributes)
        flags |= CMS_NOATTR;
    if (noCerts)
        flags |= CMS_NOCERTS;
    if (detached)
        flags |= CMS_DETACHED;
    // CMS_KEY_PARAM makes CMS_add1_signer set up a key context on the signer info, which UsePss
    // later switches to PSS. It is set for RSA keys alone, so an EC signer with m_bRsaPss still
    // signs in its usual way.
    if (keyParam && signer.m_bRsaPss && signer.m_certificate.HasPrivateKey() && IsRsaKey(signer.m_certificate))
        flags |= CMS_KEY_PARAM;
    return flags;
}

// A digest's AlgorithmIdentifier with NULL parameters, as OpenSSL writes
// them inside RSASSA-PSS-params.
X509_ALGOR* DigestAlgorithm(const EVP_MD* md) {
    // The caller owns the result. On failure the owner frees the half-built object and null is
    // returned.
    qelssl::Owner<X509_ALGOR> algorithm(X509_ALGOR_new());
    if (!algorithm || !X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr))
        return nullptr;
    return algorithm.release();
}

// The digest of the signer's key context, its MGF1 digest and salt length
// as RSASSA-PSS-params (RFC 4055): defaults (SHA-1, salt 20) left out.
qelssl::Owner<ASN1_STRING> PssParameters(EVP_PKEY_CTX* context, EVP_PKEY* key) {
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1 = nullptr;
    int salt = 0;
    // Digest and salt length are required. The MGF1 digest is optional: where the context names
    // none, the signature digest stands in for it, which is also the RSA default.
    if (EVP_PKEY_CTX_get_signature_md(context, &md) <= 0 || !md ||
        EVP_PKEY_CTX_get_rsa_pss_saltlen(context, &salt) <= 0)
        return nullptr;
    if (EVP_PKEY_CTX_get_rsa_mgf1_md(context, &mgf1) <= 0 || !mgf1)
        mgf1 = md;
    const int mdSize = EVP_MD_get_size(md);
    // The context may hold a negative marker instead of a length, but the DER needs the real
    // number. RSA_PSS_SALTLEN_DIGEST with SHA-256 becomes 32.
    if (salt == RSA_PSS_SALTLEN_DIGEST) {
        salt = mdSize;
    } else if (salt == RSA_PSS_SALTLEN_MAX_SIGN || salt == RSA_PSS_SALTLEN_MAX) {
        // The longest salt that fits the encoded block: a 2048-bit key with SHA-256 gives 256 - 32
        // - 2 = 222. The block holds one bit less than the modulus, so at 2049 bits (257 octets,
        // 2049 & 7 == 1) it is one octet shorter than the key: 257 - 32 - 2 = 223, less 1, is
        // again 222.
        salt = EVP_PKEY_get_size(key) - mdSize - 2;
        if ((EVP_PKEY_get_bits(key) & 0x7) == 1)
            --salt;
        // The key is too short for this digest: a 512-bit key with SHA-512 gives 64 - 64 - 2 = -2.
        if (salt < 0)
            return nullptr;
    }
    qelssl::Owner<RSA_PSS_PARAMS> params(RSA_PSS_PARAMS_new());
    if (!params)
        return nullptr;
    if (EVP_MD_get_type(md) != NID_sha1) {
        params->hashAlgorithm = DigestAlgorithm(md);
        if (!params->hashAlgorithm)
            return nullptr;
    }
    if (EVP_MD_get_type(mgf1) != NID_sha1) {
        qelssl::Owner<X509_ALGOR> hash(DigestAlgorithm(mgf1));
        if (!hash)
            return nullptr;
        // The parameter of MGF1 is itself an AlgorithmIdentifier, so the digest's one is encoded
        // first and stored as a SEQUENCE inside maskGenAlgorithm.
        ASN1_STRING* packed = ASN1_item_pack(hash.get(), ASN1_ITEM_rptr(X509_ALGOR), nullptr);
        params->maskGenAlgorithm = X509_ALGOR_new();
        if (!packed || !params->maskGenAlgorithm ||
            !X509_ALGOR_set0(params->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, packed)) {
            // X509_ALGOR_set0 takes `packed` over only when it succeeds, so it is still ours here.
            // Freeing null is harmless if the packing was what failed.
            ASN1_STRING_free(packed);
            return nullptr;
        }
        // maskHash is the decoded form of the MGF1 digest and not a field of the DER. Once
        // released it is freed together with params.
        params->maskHash = hash.release();
    }
    // DER leaves a field out when it has its default value. With SHA-256 and a salt of 32 all
    // three fields are written; with SHA-1 and a salt of 20 the SEQUENCE is empty.
    if (salt != 20) {
        params->saltLength = ASN1_INTEGER_new();
        if (!params->saltLength || !ASN1_INTEGER_set(params->saltLength, salt))
            return nullptr;
    }
    return qelssl::Owner<ASN1_STRING>(ASN1_item_pack(params.get(), ASN1_ITEM_rptr(RSA_PSS_PARAMS), nullptr));
}

// The signer's signatureAlgorithm from the state of its key context.
int RsaCmsSign(CMS_SignerInfo* si) {
    EVP_PKEY* key = nullptr;
    X509_ALGOR* algorithm = nullptr;
    // The pointers returned belong to the signer info: `algorithm` is changed in place and `key`
    // must not be freed.
    CMS_SignerInfo_get0_algs(si, &key, nullptr, nullptr, &algorithm);
    EVP_PKEY_CTX* context = CMS_SignerInfo_get0_pkey_ctx(si);
    // Without a key context the padding stays PKCS#1 v1.5, and the algorithm is written as
    // rsaEncryption with NULL parameters.
    int padding = RSA_PKCS1_PADDING;
    if (context && EVP_PKEY_CTX_get_rsa_padding(context, &padding) <= 0)
        return 0;
    if (padding == RSA_PKCS1_PADDING)
        return X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr);
    if (padding != RSA_PKCS1_PSS_PADDING)
        return 0;
    qelssl::Owner<ASN1_STRING> params = PssParameters(context, key);
    if (!params || !X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, params.get()))
        return 0;
    // X509_ALGOR_set0 has taken the string over. Releasing it before the call had succeeded would
    // leak it on failure.
    params.release();
    return 1;
}

// RSASSA-PSS with a salt as long as the digest on the signer's context,
// and the signatureAlgorithm to match.
bool UsePss(CMS_SignerInfo* si, EVP_PKEY_CTX* context) {
    // The padding comes first, because OpenSSL accepts a PSS salt length only on a context already
    // set to PSS. The algorithm is written last, since RsaCmsSign reads both settings back from
    // the signer's context.
    if (EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(context, RSA_PSS_SALTLEN_DIGEST) <= 0) {
        RaiseCms(CMS_R_ERROR_SETTING_KEY);
        return false;
    }
    if (!RsaCmsSign(si)) {
        RaiseCms(CMS_R_UNKNOWN_DIGEST_ALGORITHM);
        return false;
    }
    return true;
}

// The digest is read from the signer info itself, so it is the one CMS_add1_signer was given. Null
// means that no algorithm is set or that OpenSSL does not know it.
const EVP_MD* SignerDigest(CMS_SignerInfo* si) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
    const ASN1_OBJECT* object = nullptr;
    if (digest)
        X509_ALGOR_get0(&object, nullptr, nullptr, digest);
    return object ? EVP_get_digestbyobj(object) : nullptr;
}

// The digest signed directly (no signed attributes).
int SignDigestValue(CMS_SignerInfo* si, EVP_PKEY* key, const EVP_MD* md, const unsigned char* digest,
                    unsigned int length, unsigned int flags) {
    // With CMS_KEY_PARAM the context made by CMS_add1_signer is used, so that the signature and
    // the signatureAlgorithm come from the same settings. Otherwise a context for this call alone
    // is made and freed on return.
    EVP_PKEY_CTX* context = (flags & CMS_KEY_PARAM) ? CMS_SignerInfo_get0_pkey_ctx(si) : nullptr;
    qelssl::Owner<EVP_PKEY_CTX> own;
    if (!context) {
        own.reset(EVP_PKEY_CTX_new(key, nullptr));
        context = own.get();
        // Naming the digest makes RSA PKCS#1 v1.5 wrap the value in a DigestInfo and lets OpenSSL
        // check the length of the digest passed in.
        if (!context || EVP_PKEY_sign_init(context) <= 0 || EVP_PKEY_CTX_set_signature_md(context, md) <= 0) {
            RaiseCms(CMS_R_SIGNFINAL_ERROR);
            return 0;
        }
    }
    if ((flags & CMS_KEY_PARAM) && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && !UsePss(si, context))
        return 0;
    size_t size = 0;
    // The first call yields only the largest possible size, the second the real one. For RSA-2048
    // both are 256; an ECDSA signature is DER and may come out shorter than announced, so `size`
    // must be read after the second call.
    if (EVP_PKEY_sign(context, nullptr, &size, digest, length) <= 0) {
        RaiseCms(CMS_R_SIGNFINAL_ERROR);
        return 0;
    }
    qelssl::OpensslBytes signature(static_cast<unsigned char*>(OPENSSL_malloc(size)));
    if (!signature || EVP_PKEY_sign(context, signature.get(), &size, digest, length) <= 0) {
        RaiseCms(CMS_R_SIGNFINAL_ERROR);
        return 0;
    }
    // The signature field takes the buffer over and frees the value it held before. The field
    // belongs to the signer info.
    ASN1_STRING_set0(CMS_SignerInfo_get0_signature(si), signature.release(), static_cast<int>(size));
    return 1;
}

// The signature over the signed attributes as they are (CMS_SignerInfo_sign
// would add a signing time first): their DER SET OF, as OpenSSL writes and
// verifies them (RFC 5652, 5.4), digested and signed.
int SignAttributesOnly(CMS_SignerInfo* si, EVP_PKEY* key, unsigned int flags) {
    const EVP_MD* md = SignerDigest(si);
    // The stack only borrows the attributes, which stay with the signer info, so freeing it must
    // not free its elements.
    qelssl::UnownedAttributeList attributes(sk_X509_ATTRIBUTE_new_null());
    // A failed push resets the list, which ends the loop and leads to the error below. A signature
    // over part of the attributes would not verify.
    for (int i = 0; attributes && i < CMS_signed_get_attr_count(si); ++i)
        if (!sk_X509_ATTRIBUTE_push(attributes.get(), CMS_signed_get_attr(si, i)))
            attributes.reset();
    unsigned char* der = nullptr;
    // PKCS7_ATTR_SIGN encodes with the plain SET OF tag, not the [0] tag the attributes carry
    // inside the signer info, and sorts the elements as DER requires. If anything is missing the
    // length is 0, so one error path serves all cases.
    const int length = attributes && md && key ? ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes.get()), &der,
                                                               ASN1_ITEM_rptr(PKCS7_ATTR_SIGN))
                                               : 0;
    const qelssl::OpensslBytes owned(der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (length <= 0 || EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, md, nullptr) != 1) {
        RaiseCms(CMS_R_SIGNFINAL_ERROR);
        return 0;
    }
    return SignDigestValue(si, key, md, digest, digestLength, flags);
}

// The content as one block: the memory of a memory BIO, else read into
// `buffer`.
bool ContentOf(BIO* content, std::string& buffer, const unsigned char*& data, size_t& length) {
    // No copy is made for a memory BIO: `data` points into it and holds only as long as the BIO
    // lives unchanged. Its read position does not move, unlike with BIO_read.
    if (BIO_method_type(content) == BIO_TYPE_MEM) {
        char* memory = nullptr;
        const long size = BIO_get_mem_data(content, &memory);
        if (size < 0)
            return false;
        data = reinterpret_cast<const unsigned char*>(memory);
        length = static_cast<size_t>(size);
        return true;
    }
    char block[16384];
    for (int n; (n = BIO_read(content, block, sizeof block)) > 0;)
        buffer.append(block, static_cast<size_t>(n));
    // Taken only after the last append, since growing the string can move its memory. `buffer`
    // must outlive `data`, which is why the caller supplies it.
    data = reinterpret_cast<const unsigned char*>(buffer.data());
    length = buffer.size();
    return true;
}

}  // namespace

// ---- the finalising functions ----------------------------------------------------------

int SignedCms::AddSigningTime(CMS_SignerInfo* si, ASN1_TIME* time) {
    // Holds the current time if the caller passes none. The attribute gets its own copy, so both
    // this value and the caller's `time` can be freed afterwards.
    qelssl::Owner<ASN1_STRING> now;
    if (!time) {
        now.reset(X509_gmtime_adj(nullptr, 0));
        time = now.get();
    }
    // time->type carries UTCTime or GeneralizedTime through to the attribute. The length -1 tells
    // OpenSSL that the data is an ASN1_STRING object and not raw bytes.
    if (!time || CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, time->type, time, -1) <= 0) {
        RaiseCms(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return 1;
}

// Works on the signed attributes already present, so messageDigest and contentType must be added
// before the call. Whatever is added afterwards is not covered by the signature.
int SignedCms::SignSigner(CMS_SignerInfo* si, long signingTime, unsigned int flags) {
    if (!SignerDigest(si)) {
        RaiseCms(CMS_R_UNKNOWN_DIGEST_ALGORITHM);
        return 0;
    }
    // A signing time is added once: an attribute already present is kept, whatever `signingTime`
    // says. A `signingTime` of 0 means now, so the instant 1970-01-01 00:00:00 cannot be asked
    // for.
    if (!(flags & (CMS_NOATTR | QELCrypt2Privat::kNoSigningTime)) &&
        CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1) < 0) {
        // X509_time_adj writes UTCTime for 1950-2049, GeneralizedTime
        // otherwise (RFC 5652, section 11.3).
        time_t when = signingTime != 0 ? static_cast<time_t>(signingTime) : time(nullptr);
        qelssl::Owner<ASN1_STRING> value(X509_time_adj(nullptr, 0, &when));
        // A time that cannot be converted is replaced by the current one.
        if (!value)
            value.reset(X509_gmtime_adj(nullptr, 0));
        if (!AddSigningTime(si, value.get()))
            return 0;
    }
    EVP_PKEY* key = nullptr;
    CMS_SignerInfo_get0_algs(si, &key, nullptr, nullptr, nullptr);
    // This path must not reach CMS_SignerInfo_sign, which adds a signing time whenever it finds
    // none. PSS is still applied, inside SignDigestValue.
    if (flags & QELCrypt2Privat::kNoSigningTime)
        return SignAttributesOnly(si, key, flags);
    // The padding and signatureAlgorithm have to be in place before CMS_SignerInfo_sign, which
    // signs with this same context.
    if ((flags & CMS_KEY_PARAM) && key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        EVP_PKEY_CTX* context = CMS_SignerInfo_get0_pkey_ctx(si);
        if (!context || !UsePss(si, context))
            return 0;
    }
    if (CMS_SignerInfo_sign(si) != 1) {
        RaiseCms(CMS_R_SIGNFINAL_ERROR);
        return 0;
    }
    return 1;
}

// Both ways of signing meet here: FinalizeSigner passes a digest it has computed, the digest
// operations pass the caller's. `digest` must have been made with the signer's own algorithm, as
// it is not computed again.
int SignedCms::FinalizeDigestSigner(CMS_ContentInfo* cms, CMS_SignerInfo* si, const unsigned char* digest,
                                    unsigned int length, long signingTime, unsigned int flags) {
    EVP_PKEY* key = nullptr;
    CMS_SignerInfo_get0_algs(si, &key, nullptr, nullptr, nullptr);
    if (!key) {
        RaiseCms(CMS_R_NO_PRIVATE_KEY);
        return 0;
    }
    const EVP_MD* md = SignerDigest(si);
    if (!md) {
        RaiseCms(CMS_R_NO_MATCHING_DIGEST);
        return 0;
    }
    // Without attributes the signature covers the content digest itself. With them it covers the
    // attributes, and the content is bound only through messageDigest.
    if (flags & CMS_NOATTR)
        return SignDigestValue(si, key, md, digest, length, flags);
    // The contentType attribute must name the same type as the message's eContentType, or
    // verification fails, so it is read from the message and not assumed to be id-data.
    const ASN1_OBJECT* contentType = CMS_get0_eContentType(cms);
    if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest,
                                    static_cast<int>(length)) <= 0 ||
        !contentType || CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, contentType, -1) <= 0) {
        RaiseCms(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return SignSigner(si, signingTime, flags);
}

int SignedCms::FinalizeSigner(CMS_ContentInfo* cms, CMS_SignerInfo* si, BIO* content, long signingTime,
                              unsigned int flags) {
    // The address of the message's content pointer, not a copy, so a string stored through it
    // becomes part of the message.
    ASN1_OCTET_STRING** position = CMS_get0_content(cms);
    if (!position || !content) {
        RaiseCms(CMS_R_CONTENT_NOT_FOUND);
        return 0;
    }
    std::string buffer;
    const unsigned char* data = nullptr;
    size_t length = 0;
    // ASN.1 string lengths are int in OpenSSL, so content above 2147483647 octets is refused
    // before the casts below.
    if (!ContentOf(content, buffer, data, length) || length > 0x7FFFFFFF) {
        RaiseCms(CMS_R_CONTENT_VERIFY_ERROR);
        return 0;
    }
    // CMS_sign puts an empty string marked ASN1_STRING_FLAG_CONT into a new attached message as a
    // placeholder. Only a string without that mark is real content; a detached message has no
    // string at all.
    const bool readIn = *position && !((*position)->flags & ASN1_STRING_FLAG_CONT);
    if (readIn) {
        // Co-signing an attached message: the content must be the one it carries.
        const int stored = ASN1_STRING_length(*position);
        // The lengths are compared first, so memcmp stays within both buffers, and it is skipped
        // for empty content, where a pointer may be null.
        if (static_cast<size_t>(stored) != length ||
            (length > 0 && std::memcmp(ASN1_STRING_get0_data(*position), data, length) != 0)) {
            RaiseCms(CMS_R_CONTENT_VERIFY_ERROR);
            return 0;
        }
    } else if (!(flags & CMS_DETACHED)) {
        // The new string lacks the placeholder's mark, so the content is written out with the
        // message. It is filled completely before the old one is freed, so a failure leaves the
        // message as it was.
        qelssl::Owner<ASN1_STRING> eContent(ASN1_OCTET_STRING_new());
        if (!eContent || !ASN1_OCTET_STRING_set(eContent.get(), data, static_cast<int>(length))) {
            RaiseCms(CMS_R_CONTENT_NOT_FOUND);
            return 0;
        }
        ASN1_OCTET_STRING_free(*position);
        *position = eContent.release();
    }
    const EVP_MD* md = SignerDigest(si);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!md || EVP_Digest(data, length, digest, &digestLength, md, nullptr) != 1) {
        RaiseCms(CMS_R_NO_MATCHING_DIGEST);
        return 0;
    }
    return FinalizeDigestSigner(cms, si, digest, digestLength, signingTime, flags);
}

// ---- the certificates to embed ---------------------------------------------------------

stack_st_X509* SignedCms::EnumSignerCertificates(const SignerCms& signer, bool skipSigner) const {
    const int inclusion = signer.m_eIncludeCertificates;
    if (inclusion != SignerCms::cptIncludeNone && !signer.m_certificate.GetX509())
        Fail(105, L"", "EnumSignerCertificates: Signer certificate is null.");
    qelssl::Owner<STACK_OF(X509)> list(sk_X509_new_null());
    if (!list)
        Fail(104, L"", "EnumSignerCertificates: sk_X509_new_null() failed");
    // The message takes references to the certificates: they are never
    // changed, and a duplicate decodes its certificate (the public key
    // above all) again.
    auto push = [&](X509* certificate, const wchar_t* message, const char* logLine) {
        // The reference is held here until the stack has accepted it, so a failed push does not
        // leak it. The later release leaves the stack as its holder.
        qelssl::Owner<X509> reference(certificate && X509_up_ref(certificate) == 1 ? certificate : nullptr);
        if (!reference || !sk_X509_push(list.get(), reference.get()))
            Fail(101, message, logLine);
        reference.release();
    };
    if (inclusion == SignerCms::cptIncludeSignerOnly && !skipSigner)
        push(signer.m_certificate.GetX509(), L"pSignerCert==NULL",
             "EnumSignerCertificates: X509_dup() failed - pSignerCert=NULL");
    if (inclusion == SignerCms::cptIncludeChainNoRoot || inclusion == SignerCms::cptIncludeWholeChain) {
        if (!signer.GetTrustStore())
            Fail(102, L"signer.GetTrustStore()==NULL",
                 "EnumSignerCertificates: Trust store not set - signer.GetTrustStore()=NULL");
        const std::vector<X509Certificate> chain = QELCrypt2Privat::BuildSignerChain(signer);
        // The chain is taken to run from the signer to the root. For signer, CA, root with the
        // root left out and the signer skipped, first = 1 and end = 2, so just the CA is added. A
        // self-signed signer alone gives first = 1 and end = 0, and the loop does not run.
        size_t first = skipSigner && !chain.empty() ? 1 : 0;
        size_t end = chain.size();
        if (inclusion == SignerCms::cptIncludeChainNoRoot && end > 0)
            --end;
        for (size_t i = first; i < end; ++i) {
            if (!chain[i].GetX509())
                Fail(101, L"", "EnumSignerCertificates: element.GetCertificate().GetX509()=NULL");
            push(chain[i].GetX509(), L"pCert==NULL", "EnumSignerCertificates: X509_dup() failed - pElementCert=NULL");
        }
    }
    for (const X509Certificate& extra : signer.GetCertificates()) {
        if (!extra.GetX509())
            Fail(102, L"signer.GetCertificates().GetX509()==NULL", "EnumSignerCertificates: cert.GetX509()=NULL");
        push(extra.GetX509(), L"pCert==NULL", "EnumSignerCertificates: X509_dup() failed - pCert=NULL");
    }
    return list.release();
}

// For co-signing, where CMS_NOCERTS stops CMS_add1_signer from embedding the signer's certificate.
// It is therefore asked for here along with the others, as far as m_eIncludeCertificates allows.
void SignedCms::AddSignerCertificates(CMS_ContentInfo* cms, const SignerCms& signer) {
    if (!cms)
        Fail(102, L"SignedCms - pCms=NULL", "AddSignerCertificates: Bad parameter - pCms is null");
    const qelssl::Owner<STACK_OF(X509)> list(EnumSignerCertificates(signer, false));
    // The message's certificates as they were before the loop; null if it has none. Certificates
    // added below do not appear in it.
    const qelssl::Owner<STACK_OF(X509)> held(CMS_get1_certs(cms));
    for (int i = 0; i < sk_X509_num(list.get()); ++i) {
        X509* certificate = sk_X509_value(list.get(), i);
        if (!certificate)
            Fail(101, L"", "AddSignerCertificates: pSignerCert is null");
        bool present = false;
        for (int h = 0; !present && held && h < sk_X509_num(held.get()); ++h)
            present = X509_cmp(sk_X509_value(held.get(), h), certificate) == 0;
        if (!present && !CMS_add1_cert(cms, certificate))
            ERR_clear_error();  // a certificate listed twice in the signer's own list
    }
}

// ---- the signer step --------------------------------------------------------------------

namespace {

// The signer certificate before signing: valid now, and with option 1 (the
// issuer's signature) or 2 (the chain) the check that needs an issuer or a
// chain policy, which the signer step does not have (102).
void CheckSignerCertificate(const SignerCms& signer) {
    // The moment checked is the current time, not m_tSigningTime: a signing time in the past does
    // not make an expired certificate acceptable.
    signer.m_certificate.Verify(static_cast<X509Certificate::cptVerifyOption>(signer.m_eVerifyOption),
                                static_cast<long>(CryptUtils::GetCurrentTimeUTC()), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// An explicit m_eHashAlgorithm wins; cptHashNone falls back to the hash algorithm named by the
// certificate. A CryptException from the lookup is turned into 113, so callers see one error for
// every unusable digest.
const EVP_MD* SignedCms::SignerDigestOf(const SignerCms& signer, const char* logLine) const {
    const EVP_MD* md = nullptr;
    try {
        md = signer.m_eHashAlgorithm != CryptHash::cptHashNone
                 ? CryptHash::GetHashEVP(signer.m_eHashAlgorithm)
                 : CryptHash::GetHashEVPByName(signer.m_certificate.GetHashAlgorithmName().c_str());
    } catch (const CryptException&) {
        md = nullptr;
    }
    if (!md)
        Fail(113, L"", logLine);
    return md;
}

// The signer info returned belongs to `cms` and must not be freed by the caller. It is not signed
// yet: callers pass CMS_PARTIAL and then call a finalising function.
CMS_SignerInfo* SignedCms::AddSignerCms(CMS_ContentInfo* cms, const SignerCms& signer, unsigned int flags) {
    if (!cms)
        Fail(102, L"SignedCms - pCms=NULL", "AddSignerCms: Bad parameter - pCms is null");
    // These checks come before anything is added to the message, so a signer without certificate
    // or key leaves no half-filled signer info behind.
    if (!signer.m_certificate.GetX509())
        Fail(105, L"", "AddSignerCms: Signer certificate is null.");
    if (!signer.m_certificate.HasPrivateKey())
        Fail(106, L"", "AddSignerCms: Signer private key is not set.");
    CheckSignerCertificate(signer);
    const EVP_MD* md = SignerDigestOf(signer, "AddSignerCms: pDigest is null");
    CMS_SignerInfo* si = CMS_add1_signer(cms, signer.m_certificate.GetX509(),
                                         signer.m_certificate.GetPrivateKey()->GetEVP_PKEY(), md, flags);
    if (!si)
        FailOpenSSL(120, "AddSignerCms: CMS_add1_signer() failed.");
    return si;
}

// ---- the family -------------------------------------------------------------------------

void SignedCms::LogSigner(const wchar_t* operation, const SignerCms& signer, const wchar_t* detached) const {
    // Leaves early so that the certificate texts are not built for nothing. A null `detached`
    // drops that field, for operations where the caller does not choose it.
    if (!m_pLogger->IsInfo())
        return;
    std::wstring subject, serial, issuer;
    QELCrypt2Privat::CertificateLogTexts(signer.m_certificate, subject, serial, issuer);
    if (detached)
        m_pLogger->InfoFormat(L"%ls(Signer:%ls CertSN:%ls CertIssuer:%ls Detached:%ls)", operation, subject.c_str(),
                              serial.c_str(), issuer.c_str(), detached);
    else
        m_pLogger->InfoFormat(L"%ls(Signer:%ls CertSN:%ls CertIssuer:%ls)", operation, subject.c_str(), serial.c_str(),
                              issuer.c_str());
}

// The OpenSSL queue is logged first, because both ways out are exceptions. If the card key holds
// no failure of its own, control reaches 125, as it does for other keys.
void SignedCms::SigningFailed(const SignerCms& signer, const char* logLine) const {
    m_pLogger->ErrorsOpenSSL(logLine);
    // A card key cannot throw through OpenSSL: its callback parked the
    // card's or the PIN dialog's failure (a refused PIN, a cancelled entry,
    // a removed card), which is the caller's reason rather than 125.
    if (const auto* cardKey = dynamic_cast<const Pkcs11Key*>(signer.m_certificate.GetPrivateKey()))
        cardKey->ReThrowException();
    CryptException::Throw(125, L"");
}

BIO* SignedCms::ContentBio(const char* logLine) const {
    // BIO_new_mem_buf rejects a null buffer, so empty content gets an empty memory BIO. Otherwise
    // the BIO reads straight from m_aContent without a copy, and m_aContent must stay unchanged
    // while the BIO is in use.
    BIO* bio = m_aContent.IsEmpty() ? BIO_new(BIO_s_mem())
                                    : BIO_new_mem_buf(m_aContent.GetData(), static_cast<int>(m_aContent.GetSize()));
    if (!bio)
        Fail(104, L"", logLine);
    return bio;
}

const EVP_MD* SignedCms::CheckDigest(const SignerCms& signer, const Bytes& digest, const char* operation) const {
    const std::string name(operation);
    if (digest.IsEmpty())
        Fail(102, L"SignedCms - hash is empty.", (name + ": Bad parameter - hash is empty").c_str());
    const EVP_MD* md = SignerDigestOf(signer, (name + ": pDigest is null").c_str());
    // A SHA-256 signer needs exactly 32 octets; a 20-octet SHA-1 value ends in 136. AddSignerCms
    // later selects its digest through the same SignerDigestOf, so the size checked here fits the
    // algorithm used for signing.
    if (static_cast<int>(digest.GetSize()) != EVP_MD_get_size(md))
        Fail(136, L"", (name + ": Bad hash size").c_str());
    return md;
}

void SignedCms::NewMessage(const SignerCms& signer, BIO* content, unsigned int flags) {
    // Collected before the old message is dropped, so an incomplete chain or a missing trust store
    // throws while that message still exists. `content` may point into m_aContent, so
    // FreeCms(false) must not release that buffer.
    const qelssl::Owner<STACK_OF(X509)> certificates(EnumSignerCertificates(signer, true));
    FreeCms(false);
    // No signer is given, since AddSignerCms adds it with a chosen digest. CMS_PARTIAL makes
    // CMS_sign return without reading the content or finalising.
    m_pCms = CMS_sign(nullptr, nullptr, certificates.get(), content, flags | CMS_PARTIAL);
    if (!m_pCms)
        FailOpenSSL(108, "Sign: CMS_sign() failed.");
}

// Uses the parsed signer list, so ParseCms must have run on the signed message. A new message has
// its signer at index 0; after co-signing the last one is taken, index 1 of two. Types below
// cptCmsTypeCmsTimeStamp need no upgrade.
void SignedCms::UpgradeNewSigner(cptCmsType type, const SignerCms& signer, bool last) {
    if (type < cptCmsTypeCmsTimeStamp)
        return;
    if (GetSignerInfoCount() == 0)
        throw qelstd::StdLibException(100, L"");
    (*m_pvSigners)[last ? GetSignerInfoCount() - 1 : 0].Upgrade(type, signer.m_pTspClient);
}

void SignedCms::Sign(const SignerCms& signer, cptCmsType type, bool detached) {
    LogSigner(L"Sign", signer, detached ? L"true" : L"false");
    if (m_aContent.IsEmpty())
        Fail(121, L"", "Sign: Signed content not set - m_aContent is empty");
    const qelssl::Owner<BIO> content(ContentBio("Sign: pBioContent=NULL"));
    const unsigned int flags =
        FamilyFlags(signer, signer.m_eIncludeCertificates == SignerCms::cptIncludeNone, detached, true);
    NewMessage(signer, content.get(), flags);
    // CMS_PARTIAL goes to OpenSSL alone, to put off signing until messageDigest exists. The
    // finalising function gets the flags without it.
    CMS_SignerInfo* si = AddSignerCms(m_pCms, signer, flags | CMS_PARTIAL);
    if (!FinalizeSigner(m_pCms, si, content.get(), static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "Sign: FinalizeSigner() failed.");
    // Brings the object's parsed state in line with the signed message; UpgradeNewSigner works on
    // the signers found here.
    ParseCms(m_pCms);
    UpgradeNewSigner(type, signer, false);
}

void SignedCms::SignDigest(const SignerCms& signer, cptCmsType type, const Bytes& digest) {
    LogSigner(L"SignDigest", signer, nullptr);
    CheckDigest(signer, digest, "SignDigest");
    // Always detached, because only a digest is known and there is no content to embed. NewMessage
    // gets a null BIO for the same reason.
    const unsigned int flags =
        FamilyFlags(signer, signer.m_eIncludeCertificates == SignerCms::cptIncludeNone, true, true);
    NewMessage(signer, nullptr, flags);
    CMS_SignerInfo* si = AddSignerCms(m_pCms, signer, flags | CMS_PARTIAL);
    if (!FinalizeDigestSigner(m_pCms, si, digest.GetData(), static_cast<unsigned int>(digest.GetSize()),
                              static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "SignDigest: FinalizeDigestSigner() failed.");
    ParseCms(m_pCms);
    UpgradeNewSigner(type, signer, false);
}

void SignedCms::CoSign(const SignerCms& signer, cptCmsType type) {
    LogSigner(L"CoSign", signer, nullptr);
    if (!m_pCms)
        Fail(115, L"", "CoSign: CMS not present - m_pCms is null");
    if (m_aContent.IsEmpty())
        Fail(121, L"", "CoSign: Signed content not set - m_aContent is empty");
    const qelssl::Owner<BIO> content(ContentBio("CoSign: pBioContent=NULL"));
    // noCerts is always true here: AddSignerCertificates embeds the signer's certificate and skips
    // those already in the message. Detached follows the existing message, and for an attached one
    // FinalizeSigner requires m_aContent to equal the content carried.
    const unsigned int flags = FamilyFlags(signer, true, m_bDetached, true);
    AddSignerCertificates(m_pCms, signer);
    CMS_SignerInfo* si = AddSignerCms(m_pCms, signer, flags | CMS_PARTIAL);
    if (!FinalizeSigner(m_pCms, si, content.get(), static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "CoSign: FinalizeSigner() failed.");
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCms - no signer", "CoSign: Signer is not present.");
    UpgradeNewSigner(type, signer, true);
}

void SignedCms::CoSignDigest(const SignerCms& signer, cptCmsType type, const Bytes& digest) {
    LogSigner(L"CoSignDigest", signer, nullptr);
    if (!m_pCms)
        Fail(115, L"", "CoSignDigest: CMS not present - m_pCms is null");
    // Only the size can be checked here, so the caller must pass the digest of the content that
    // the other signers signed, made with this signer's algorithm.
    CheckDigest(signer, digest, "CoSignDigest");
    const unsigned int flags = FamilyFlags(signer, true, true, true);
    AddSignerCertificates(m_pCms, signer);
    CMS_SignerInfo* si = AddSignerCms(m_pCms, signer, flags | CMS_PARTIAL);
    if (!FinalizeDigestSigner(m_pCms, si, digest.GetData(), static_cast<unsigned int>(digest.GetSize()),
                              static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "CoSignDigest: FinalizeSigner() failed.");
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCms - no signer", "CoSignDigest: Signer is not present.");
    UpgradeNewSigner(type, signer, true);
}

// ---- the size estimate ------------------------------------------------------------------

namespace {

// The certificate set [0] that CMS embeds for the extra certificates when
// the signer's own certificate is left out (the PKCS#7 estimate counts no
// certificates then).
long ExtraCertificatesSize(STACK_OF(X509) * certificates) {
    long total = 0;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        // With a null output i2d_X509 only returns the encoded length.
        const int size = i2d_X509(sk_X509_value(certificates, i), nullptr);
        if (size <= 0)
            return -1;
        total += size;
    }
    // Certificates of 900 and 1100 octets give 2006, where the 6 leaves room for the tag and
    // length of the set. With no certificates the set is absent and costs nothing; -1 means one
    // could not be encoded.
    return total > 0 ? total + 6 : 0;
}

}  // namespace

// Missing input throws as in Sign, while a failed estimate is logged or simply returns 0, so
// callers must treat 0 as a failure. The result is an upper estimate for reserving space, not the
// exact length.
unsigned int SignedCms::EstimateSize(const SignerCms& signer, cptCmsType type, bool detached) const {
    const X509Certificate& certificate = signer.m_certificate;
    if (m_pLogger->IsInfo()) {
        std::wstring subject, serial, issuer;
        QELCrypt2Privat::CertificateLogTexts(certificate, subject, serial, issuer);
        m_pLogger->InfoFormat(L"EstimateSize(CertSN:%ls CertIssuer:%ls Type:%ld Detached:%ls)", serial.c_str(),
                              issuer.c_str(), static_cast<long>(type), detached ? L"true" : L"false");
    }
    if (!detached && m_aContent.IsEmpty())
        Fail(121, L"", "EstimateSize: Signed content not set - m_aContent is empty");
    if (!certificate.GetX509())
        Fail(105, L"", "EstimateSize: Signer certificate is null.");
    if (!certificate.HasPrivateKey())
        Fail(106, L"", "EstimateSize: Signer private key is not set.");
    const EVP_MD* md = SignerDigestOf(signer, "EstimateSize: pDigest is null");
    const qelssl::Owner<STACK_OF(X509)> certificates(EnumSignerCertificates(signer, true));
    const qelssl::Owner<BIO> content(ContentBio("EstimateSize: pBioContent=NULL"));
    const bool noCerts = signer.m_eIncludeCertificates == SignerCms::cptIncludeNone;
    // keyParam is false because these flags go to a PKCS#7 function, which has no use for
    // CMS_KEY_PARAM. The PSS parameters are added by hand below.
    const unsigned int flags = FamilyFlags(signer, noCerts, detached, false);
    long size = QEL_PKCS7_GetSignSize(certificate.GetX509(), certificate.GetPrivateKey()->GetEVP_PKEY(),
                                      certificates.get(), content.get(), static_cast<int>(flags), md, nullptr, nullptr);
    if (size < 1) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"EstimateSize: Failed to estimate signature size.");
        if (size < 0)
            m_pLogger->ErrorsOpenSSL("EstimateSize: QEL_PKCS7_GetSignSize() failed.");
        return 0;
    }
    // What the PKCS#7 estimate does not see: the extra certificates that a
    // CMS signer embeds also without its own, the RSASSA-PSS parameters and
    // a signing time outside 1950-2049 (GeneralizedTime, two octets more).
    const long extra = noCerts ? ExtraCertificatesSize(certificates.get()) : 0;
    if (extra < 0)
        return 0;
    // For a PKCS#7 estimate of 1500 with certificates included, PSS on an RSA key, signed
    // attributes and a time stamp: 1500 + 8 + 52 + 2 + 4000 = 5562.
    size += extra + kHeaderSlack;
    if (signer.m_bRsaPss && IsRsaKey(certificate))
        size += kPssAlgorithmExtra;
    if (signer.m_bSignedAttributes)
        size += 2;
    // Only this exact type gets the extra room; other types add nothing here.
    if (type == cptCmsTypeCmsTimeStamp)
        size += kTimeStampRoom;
    return static_cast<unsigned int>(size);
}

}  // namespace QELCrypt2Lib

namespace QELCrypt2Privat {

// Makes the file-local flag rules available to other source files, so that signatures made there
// follow the same rules as Sign and CoSign.
unsigned int SigningFlags(const QELCrypt2Lib::SignerCms& signer, bool noCerts, bool detached, bool keyParam) {
    return QELCrypt2Lib::FamilyFlags(signer, noCerts, detached, keyParam);
}

// Lets other source files run the same certificate check that AddSignerCms makes before it adds a
// signer.
void CheckSignerCertificate(const QELCrypt2Lib::SignerCms& signer) {
    QELCrypt2Lib::CheckSignerCertificate(signer);
}

}  // namespace QELCrypt2Privat
