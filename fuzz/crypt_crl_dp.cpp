// requires: QELCrypt2
// The distribution-point walk of the online CRL client over outside
// certificates (the issuer's CRL distribution points extension): which
// addresses it picks, with a transport of the fuzzer that records them and
// answers with an empty body. Every failure must be a CryptException; every
// address handed to the transport must begin with "http://".
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509CrlClient.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using QELCrypt2Lib::CryptException;

class RecordingTransport : public QELCrypt2Lib::X509CrlClientOnline {
public:
    void GetCrlEncoded(const wchar_t* url, qelstd::QELArray<unsigned char>& out) const override {
        if (!url || std::wstring(url).compare(0, 7, L"http://") != 0)
            std::abort();
        out.RemoveAll();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = QELCrypt2_Initialize(0);
    if (!started)
        std::abort();
    if (size > (1 << 20))
        return 0;
    const unsigned char* p = data;
    const qelssl::Owner<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(size)));
    ERR_clear_error();
    if (!x509)
        return 0;
    RecordingTransport client;
    try {
        (void)client.GetCrlFromCertificate(x509.get());
    } catch (const CryptException&) {
    }
    try {
        const QELCrypt2Lib::X509Certificate cert(x509.get());
        (void)client.GetCrl(cert);
        (void)client.GetCrlAfterTime(cert, 1, nullptr);
    } catch (const CryptException&) {
    }
    ERR_clear_error();
    return 0;
}
