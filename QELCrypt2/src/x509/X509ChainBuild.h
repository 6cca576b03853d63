#pragma once
// What the chain's building, gathering and verification share: the build
// context, the verification data that OpenSSL's hooks fill, and text helpers.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QELCrypt2/X509Chain.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELException.h"

namespace QELCrypt2Privat {

// Held in data slot 0 of the verification context during the final
// verification: the gathered CRLs OpenSSL may use, and what OpenSSL's CRL
// check saw and reported per depth (0 = the certificate being validated).
struct QELVerifyData {
    STACK_OF(X509_CRL) * pCrls = nullptr;  // not owned
    std::map<int, std::vector<X509_CRL*>> crlsByDepth;
    std::map<int, std::vector<int>> errorsByDepth;
    // The objects of pCrls' CRLs (not owned; null with pCrls), whose
    // findings the CRL check reads instead of reading the CRLs again.
    const std::vector<QELCrypt2Lib::X509Crl>* pCrlObjects = nullptr;
};

}  // namespace QELCrypt2Privat

namespace QELCrypt2Lib {

struct X509Chain::BuildCtx {
    // A reference of the build's own; the store may be the one a memory
    // store keeps for every build (with the chain's CRL hooks installed),
    // which a build never changes.
    qelssl::Owner<X509_STORE> pTrustStore;
    qelssl::Owner<X509_STORE_CTX> pStoreCtx;
    // The lists may be those a memory store keeps for every build: before
    // the build takes certificates away, it makes them its own
    // (certListsOwned).
    std::shared_ptr<STACK_OF(X509)> pTrustCerts;
    std::shared_ptr<STACK_OF(X509)> pExtraCerts;
    bool certListsOwned = false;
    qelssl::Owner<STACK_OF(X509_CRL)> pCrls;
    // The CRL objects of pCrls' entries, kept as they were gathered: the
    // elements and the checks share them instead of wrapping, and so
    // parsing, an entry again for every position of the path.
    std::vector<X509Crl> crlObjects;
    // The extra store's CRLs, listed on first use.
    std::unique_ptr<qelstd::QELVector<X509Crl>> pExtraCrls;
    // Certificates that a POE build found proven only after their issuer's
    // revocation: a path through one of them is not tried again.
    std::vector<qelssl::Owner<X509>> poeRejected;
    // The certificates of the path a POE build accepted last, parsed by its
    // check, for the chain elements.
    std::vector<X509Certificate> poePathParsed;
    // Lives in data slot 0 of pStoreCtx during the final verification.
    std::unique_ptr<QELCrypt2Privat::QELVerifyData> pVerifyData;

    BuildCtx();
    // The context is released first, with its data slot cleared.
    ~BuildCtx();

    // Pushes a reference to `crl`'s X509_CRL onto pCrls and keeps the object;
    // false (nothing pushed or kept) when the push fails.
    bool PushCrl(const X509Crl& crl);
    // The kept object of an entry of pCrls shared, or a new object for a CRL
    // that was not gathered (its count raised).
    X509Crl CrlObjectOf(X509_CRL* crl) const;
};

}  // namespace QELCrypt2Lib

namespace QELCrypt2Privat {

inline QELVerifyData* VerifyDataOf(const X509_STORE_CTX* context) {
    return static_cast<QELVerifyData*>(X509_STORE_CTX_get_ex_data(const_cast<X509_STORE_CTX*>(context), 0));
}

// Debug-line form of a time: "%d.%m.%Y %H:%M:%S" in UTC.
std::wstring ChainTimeText(long time);
// The one-line subject / issuer of a certificate (flags 0x1010008).
std::wstring SubjectText(const QELCrypt2Lib::X509Certificate& cert);
std::wstring IssuerText(const QELCrypt2Lib::X509Certificate& cert);
// "true" / "false".
const wchar_t* BoolText(bool value);

// Logs `log` at Error level, empties OpenSSL's error queue and throws
// CryptException(code, message).
[[noreturn]] void ChainFail(const QELCrypt2Lib::CryptLogger& logger, const wchar_t* log, int code,
                            const wchar_t* message);

inline bool UsesCrls(int mode) {
    return mode == QELCrypt2Lib::X509ChainPolicy::revCrl || mode == QELCrypt2Lib::X509ChainPolicy::revOcspOrCrl;
}

inline bool UsesOcsp(int mode) {
    return mode == QELCrypt2Lib::X509ChainPolicy::revOcsp || mode == QELCrypt2Lib::X509ChainPolicy::revOcspOrCrl;
}

inline bool HasBuildMode(const QELCrypt2Lib::X509ChainPolicy& policy, uint32_t bits) {
    return (policy.GetChainBuildMode() & bits) != 0;
}

// The caution period of the certificate whose revocation is checked (keyed
// by its SHA-1 in lower-case hexadecimal). The certificate is hashed only
// when the policy keys periods at all; otherwise the default applies.
inline QELCrypt2Lib::CautionPeriod CautionPeriodOf(const QELCrypt2Lib::X509ChainPolicy& policy,
                                                   const QELCrypt2Lib::X509Certificate& cert) {
    if (policy.GetCautionPeriods().GetSize() == 0)
        return policy.GetDefaultCautionPeriod();
    return policy.GetCautionPeriod(cert.GetSHA1HashHex());
}

// The policy's stores lent to an OCSP client that has none of its own, for
// one request; exactly the lent ones are taken back, also on an exception.
class LentStores {
public:
    LentStores(QELCrypt2Lib::X509OcspClient& client, const QELCrypt2Lib::X509ChainPolicy& policy);
    ~LentStores();
    LentStores(const LentStores&) = delete;
    LentStores& operator=(const LentStores&) = delete;

private:
    QELCrypt2Lib::X509OcspClient& m_client;
    bool m_trust = false;
    bool m_extra = false;
};

// The error line of an OCSP client request that threw: "<operation>: Error
// while obtaining OCSP response (<kind> caught: ErrorNumber = ...)."
void LogOcspClientFailure(const QELCrypt2Lib::CryptLogger& logger, const wchar_t* operation, const wchar_t* kind,
                          const qelstd::QELException& e);

}  // namespace QELCrypt2Privat
