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

#include "crypt_fuzz.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509CrlClient.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using crypt_fuzz::Try;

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
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    const unsigned char* p = data;
    const qelssl::Owner<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(size)));
    ERR_clear_error();
    if (!x509)
        return 0;
    RecordingTransport client;
    Try([&] { (void)client.GetCrlFromCertificate(x509.get()); });
    Try([&] {
        const QELCrypt2Lib::X509Certificate cert(x509.get());
        (void)client.GetCrl(cert);
        (void)client.GetCrlAfterTime(cert, 1, nullptr);
    });
    ERR_clear_error();
    return 0;
}
