// requires: QELCrypt2
// The chain's handling of an OCSP response from outside (a host's OCSP
// client, an extra store): matching it to a certificate by CertID, finding
// it in a store with the responder's signature checked against the issuer,
// and the per-certificate decision. The input is a certificate and its
// issuer, each behind a two-byte big-endian length, then the response's
// DER. Every failure must be a CryptException or an OcspException, never a
// crash; a response found in the store (also in a validation data store,
// with its proof of existence) must be one that matches, with the position
// of its single response.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "crypt_fuzz.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspResponse.h"

namespace {

using QELCrypt2Lib::X509Certificate;

// The next length-prefixed piece of the input; false when it runs out.
bool Take(const uint8_t*& data, size_t& size, const uint8_t*& piece, size_t& length) {
    if (size < 2)
        return false;
    length = static_cast<size_t>(data[0]) << 8 | data[1];
    if (length > size - 2)
        return false;
    piece = data + 2;
    data += 2 + length;
    size -= 2 + length;
    return true;
}

template <class F>
void Try(F f) {
    try {
        f();
    } catch (const QELCrypt2Lib::CryptException&) {
    } catch (const QELOcsp2Lib::OcspException&) {
    }
}

void Exercise(const X509Certificate& cert, const X509Certificate& issuer, const QELOcsp2Lib::OcspResponse& response) {
    QELCrypt2Lib::X509MemoryStore trust;
    trust.AddCertificate(issuer);
    QELCrypt2Lib::X509MemoryStore extra;
    extra.AddOcspResponse(response);
    QELCrypt2Lib::X509ChainPolicy policy;
    policy.SetRevocationMode(QELCrypt2Lib::X509ChainPolicy::revOcsp);
    policy.SetTrustStore(&trust);
    QELCrypt2Lib::X509Chain chain(&policy);
    int position = -1;
    bool matches = false;
    Try([&] { matches = chain.IsValidOcspResponseForCert(cert, issuer, &response, &position); });
    // The position counts the single responses of the DER; the parsed list
    // may hold fewer when one of them cannot be read.
    if (matches && position < 0)
        std::abort();
    Try([&] {
        std::unique_ptr<QELOcsp2Lib::OcspResponse> found(chain.FindOcspResponse(cert, issuer, &extra));
        if (found && !matches)
            std::abort();
    });
    // As validation data proven while the issuer was valid, checked at the
    // response's own thisUpdate.
    QELCrypt2Lib::ValidationDataStore store;
    const long proof = issuer.GetNotBefore() + 1;
    store.AddOcsp(&response, proof);
    const long time = response.GetSingleResponses().IsEmpty()
                          ? proof
                          : static_cast<long>(response.GetSingleResponses()[0].m_dtThisUpdate);
    Try([&] {
        long poe = 0;
        int single = -1;
        const QELOcsp2Lib::OcspResponse* stored =
            chain.FindOcspResponseWithPOE(cert, issuer, time, &store, &poe, &single);
        if (stored && (!matches || single != position || poe != proof))
            std::abort();
    });
    Try([&] { chain.VerifyCertOcspResponse(&cert, response, 0, QELCrypt2Lib::CautionPeriod()); });
    policy.SetOcspMaxAge(3600);
    policy.SetCheckRevocationThisUpdate(true);
    Try([&] { chain.VerifyCertOcspResponse(&cert, response, 0x7fffffff, QELCrypt2Lib::CautionPeriod(0, 0, 1, 0)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 18))
        return 0;
    const uint8_t* certDer = nullptr;
    const uint8_t* issuerDer = nullptr;
    size_t certLength = 0;
    size_t issuerLength = 0;
    if (!Take(data, size, certDer, certLength) || !Take(data, size, issuerDer, issuerLength))
        return 0;
    X509Certificate cert;
    X509Certificate issuer;
    Try([&] { cert = X509Certificate(certDer, static_cast<long>(certLength)); });
    Try([&] { issuer = X509Certificate(issuerDer, static_cast<long>(issuerLength)); });
    QELOcsp2Lib::OcspResponse response;
    Try([&] { response.Decode(data, static_cast<unsigned int>(size)); });
    if (cert.GetX509() && issuer.GetX509())
        Exercise(cert, issuer, response);
    ERR_clear_error();
    return 0;
}
