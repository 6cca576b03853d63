#pragma once
// The options of one CMS signer (RFC 5652 SignedData): the certificate whose
// attached private key signs, what is embedded with it, the digest, signed
// attributes, the check of the certificate before signing and RSASSA-PSS.
// A plain record with public fields; the signing operations of SignedCms
// read it and never change it.
//
//   SignerCms signer(certWithKey);              // inclusion 0, no attributes
//   signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
//   cms.m_aContent = data;
//   cms.Sign(signer, SignedCms::cptCmsType(1), false);
#include <ctime>

#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Certificate.h"
#include "qelstd/QELVector.h"

namespace QELTsp2Lib {
class TspClient;
}

namespace QELCrypt2Lib {

class X509Store;

class QELCRYPT2_EXPORT SignerCms {
public:
    // Which of the signer's certificates the signing operations embed (the
    // extra certificates of m_vCertificates are embedded in every case).
    enum cptIncludeCertificates {
        cptIncludeNone = 0,         // no signer or chain certificate
        cptIncludeSignerOnly = 1,   // the signer certificate
        cptIncludeChainNoRoot = 2,  // the chain built from the trust store, without its anchor
        cptIncludeWholeChain = 3,   // the whole chain, anchor included
    };

    SignerCms();
    // Stores a deep copy of the certificate (its private-key object cloned).
    explicit SignerCms(const X509Certificate& certificate);
    SignerCms(const SignerCms& other) = default;
    SignerCms& operator=(const SignerCms& other) = default;
    virtual ~SignerCms();

    // Every field back to its default.
    virtual void Reset();

    X509Store* GetTrustStore() const { return m_pTrustStore; }
    X509Store* GetExtraStore() const { return m_pExtraStore; }
    const qelstd::QELVector<X509Certificate>& GetCertificates() const { return m_vCertificates; }

    // The signing-time attribute's value (UTC seconds); 0: the time of signing.
    time_t m_tSigningTime;
    // The signer certificate with its private key attached.
    X509Certificate m_certificate;
    // Further certificates to embed, whatever the inclusion option.
    qelstd::QELVector<X509Certificate> m_vCertificates;
    // Trust store and intermediate store for the signer's chain (options 2
    // and 3); borrowed.
    X509Store* m_pTrustStore;
    X509Store* m_pExtraStore;
    // The digest; cptHashNone: the one named by the certificate's signature
    // algorithm.
    CryptHash::cptHashAlgorithm m_eHashAlgorithm;
    cptIncludeCertificates m_eIncludeCertificates;
    // Non-zero: content type, message digest and signing time are signed.
    int m_bSignedAttributes;
    // The check of the signer certificate before signing
    // (X509Certificate::cptVerifyOption: 0 time validity now).
    int m_eVerifyOption;
    // Time-stamp client for a signature time stamp (cptCmsType 2); borrowed.
    const QELTsp2Lib::TspClient* m_pTspClient;
    // Sign with RSASSA-PSS (salt as long as the digest) when the key is RSA.
    bool m_bRsaPss;
};

}  // namespace QELCrypt2Lib
