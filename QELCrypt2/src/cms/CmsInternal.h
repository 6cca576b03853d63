#pragma once
// What the signed-data sources share: the stored layout of a SignedData
// ContentInfo as the DER walker reads it, the signer's chain that the
// signing family takes from the chain building of the crypto library, and
// the time-stamp token check of a verification.
#include <openssl/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QELCrypt2/DerWalker.h"
#include "QELCrypt2/SignerCms.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELTsp2/TspTimeStamp.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {
class VerifierCades;
class VerifierCms;
class X509Chain;
}  // namespace QELCrypt2Lib

struct stack_st_X509;

namespace QELCrypt2Privat {

// The fields of ContentInfo { contentType, [0] EXPLICIT SignedData } that
// OpenSSL 3.0 does not show (RFC 5652, section 5.1).
struct SignedDataLayout {
    DerElement contentInfo;
    DerElement explicitContent;  // the [0] around the SignedData
    DerElement signedData;
    DerElement version;
    std::optional<DerElement> certificates;  // [0] IMPLICIT CertificateSet
    std::optional<DerElement> crls;          // [1] IMPLICIT RevocationInfoChoices
    DerElement signerInfos;
    std::vector<DerElement> signers;
};

// A flag of the signing family's own (outside OpenSSL's CMS flags, never
// handed to OpenSSL): sign the attributes but add no signing time. A
// baseline signer whose caller asked for no signed attributes still signs
// its CAdES attributes (a signature over the content digest alone would not
// cover them, RFC 5652, 5.4), only without a signing time.
constexpr unsigned int kNoSigningTime = 0x80000000u;

// Copies of certificates or CRLs (X509Certificate, X509Crl) that share each
// OpenSSL object with its source (CopyWithUpRef): a parsed certificate or
// CRL never changes, and a duplicate encodes and decodes it again, which for
// a CRL of megabytes costs more than the decoding that read it.
template <class T>
qelstd::QELVector<T> SharingCopies(const qelstd::QELVector<T>& items) {
    qelstd::QELVector<T> copies;
    copies.Reserve(items.GetSize());
    for (const T& item : items)
        copies.Add(item.CopyWithUpRef());
    return copies;
}

// False when the bytes are no SignedData ContentInfo of that shape.
bool ReadSignedDataLayout(const DerWalker& der, SignedDataLayout& layout);

// The signedAttrs TLV of a signer as it was decoded.
using StoredSignedAttributes = std::vector<std::pair<const CMS_SignerInfo*, qelstd::QELArray<unsigned char>>>;

// The signedAttrs field of each signer of `cms` as stored in `data`, the
// bytes it was decoded from: definite or indefinite lengths (X.690, 8.1.3;
// OpenSSL's streaming output), the field's bytes as they are, one of
// indefinite length under a definite-length header with its attributes as
// they are. Nothing for a signer without signed attributes; an empty list
// when the bytes cannot be read so or hold another number of signers.
StoredSignedAttributes ReadStoredSignedAttributes(const unsigned char* data, size_t size, CMS_ContentInfo* cms);

// `der` (OpenSSL's encoding of `cms`, which sorts every SET OF) with the
// signedAttrs of the signers in `stored` put back as stored while they
// hold the same attributes. Empty when `der` is no SignedData of the
// expected shape.
qelstd::QELArray<unsigned char> KeepStoredSignedAttributes(qelstd::QELArray<unsigned char> der, CMS_ContentInfo* cms,
                                                           const StoredSignedAttributes& stored);

// An ASCII text as wide text (log lines and messages).
std::wstring Widen(const char* text);

// The signer's certificate chain in chain order (signer first), built from
// the signer's trust store and extra store without revocation checking, at
// the current time; the certificate-inclusion options 2 and 3 embed it. The
// chain's exceptions pass through (146 no path to the trust store, 118 a
// certificate not valid now, ...).
std::vector<QELCrypt2Lib::X509Certificate> BuildSignerChain(const QELCrypt2Lib::SignerCms& signer);

// The signer's certificate: the one OpenSSL recorded in the signer info,
// else the first of `certificates` that matches its identifier (null when
// none does; CryptException 101 for a null entry met on the way).
X509* SignerCertificateOf(CMS_SignerInfo* signer, const stack_st_X509* certificates);

// The texts of a signer certificate in the signing family's log lines:
// subject and issuer as X.500 text, the decimal serial number (each empty
// when there is no certificate or it cannot be written).
void CertificateLogTexts(const QELCrypt2Lib::X509Certificate& certificate, std::wstring& subject, std::wstring& serial,
                         std::wstring& issuer);

// The CMS flags of the signing family: CMS_BINARY | CMS_NOSMIMECAP, with
// CMS_NOATTR without signed attributes, CMS_NOCERTS, CMS_DETACHED, and
// CMS_KEY_PARAM for RSASSA-PSS when `keyParam` and the signer asks for it
// with an RSA key.
unsigned int SigningFlags(const QELCrypt2Lib::SignerCms& signer, bool noCerts, bool detached, bool keyParam);

// The check of the signer certificate before signing (the time validity
// now; verify options 1 and 2 need an issuer and a chain policy: 102).
void CheckSignerCertificate(const QELCrypt2Lib::SignerCms& signer);

// The check of one RFC 3161 token over the bytes it stamps (imprint, TSA
// signature and certificate, time against the verifier's verify time):
// VerifierTimeStamp::Verify over the token.
void VerifyTimeStampToken(const QELTsp2Lib::TspTimeStamp& token, const qelstd::QELArray<unsigned char>& data,
                          const QELCrypt2Lib::VerifierCades& verifier, long* tokenTime,
                          QELCrypt2Lib::X509Chain** chain);

// Names the verifier whose certificates a certificate check may search for
// an issuer, for the guard's lifetime.
class ActiveVerifier {
public:
    ActiveVerifier(const QELCrypt2Lib::VerifierCms*& slot, const QELCrypt2Lib::VerifierCms* verifier)
        : m_slot(slot), m_previous(slot) {
        m_slot = verifier;
    }
    ~ActiveVerifier() { m_slot = m_previous; }
    ActiveVerifier(const ActiveVerifier&) = delete;
    ActiveVerifier& operator=(const ActiveVerifier&) = delete;

private:
    const QELCrypt2Lib::VerifierCms*& m_slot;
    const QELCrypt2Lib::VerifierCms* m_previous;
};

}  // namespace QELCrypt2Privat
