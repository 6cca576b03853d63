// requires: QELValidationCommon QELTsp2 QELOcsp2 QELGetOneCrl QELHttpClient
// Certificate and key import of the validation-service libraries from
// outside bytes. The first byte picks the form: 0 DER certificate, 1 PEM
// certificate, 2 PEM private key, 3 PKCS#12 file; the rest is the data.
// Every failure must be the library's exception, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/X509CrlCertificate.h"
#include "QELHttpClient/HttpClientException.h"
#include "QELHttpClient/X509Certificate.h"
#include "QELOcsp2/OcspCertificate.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TspCertificate.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspKey.h"

namespace {

template <class Cert>
void Query(const Cert& c) {
    (void)c.GetSerialNumberStringDec();
    (void)c.GetSerialNumberStringHex();
    (void)c.GetSubjectKeyIdStringHex();
    (void)c.GetHashAlgorithmName();
    (void)c.IsCA();
    (void)c.IsSelfSigned();
    (void)c.Export();
    (void)c.ExportPEM();
    const Cert copy(c);
    (void)(copy == c);
}

template <class Cert, class Exception, class Import>
void Try(Import&& import) {
    try {
        Cert c;
        import(c);
        Query(c);
        (void)c.GetSubjectStringX500();
        (void)c.GetIssuerStringX500();
    } catch (const Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = QELTsp2_Initialize(0);
    (void)started;
    if (size < 1)
        return 0;
    const int form = data[0] % 4;
    const unsigned char* bytes = data + 1;
    const long length = static_cast<long>(size - 1);
    const std::string text(reinterpret_cast<const char*>(bytes), size - 1);  // NUL-terminated copy

    auto import = [&](auto& c) {
        switch (form) {
        case 0:
            c.Import(bytes, length);
            break;
        case 1:
            c.ImportPEM(text.c_str());
            break;
        default:
            c.ImportPKCS12(bytes, length, L"secret");
            break;
        }
    };
    if (form == 2) {
        for (int kind = 0; kind < 2; ++kind) {
            try {
                QELTsp2Lib::TspKeyEC ec;
                QELTsp2Lib::TspKeyRSA rsa;
                QELTsp2Lib::TspKey& key = kind ? static_cast<QELTsp2Lib::TspKey&>(rsa) : ec;
                // Without a password too: an encrypted key must fail, not prompt.
                key.ImportPEM(text.c_str(), data[0] & 4 ? nullptr : L"secret");
                (void)key.GetKeyType();
            } catch (const QELTsp2Lib::TspException&) {
            }
        }
        return 0;
    }
    try {
        QELTsp2Lib::TspCertificate c;
        import(c);
        Query(c);
        (void)c.GetSubjectStringX500(0);
        (void)c.GetSubject().GetSHA1HashHex();
        (void)c.GetSerialNumber();
        (void)c.GetKeyAlgorithmName();
    } catch (const QELTsp2Lib::TspException&) {
    }
    Try<QELOcsp2Lib::OcspCertificate, QELOcsp2Lib::OcspException>(import);
    Try<QELGetOneCrlLib::X509CrlCertificate, QELGetOneCrlLib::CrlException>(import);
    Try<QELHttpClientLib::X509Certificate, QELHttpClientLib::HttpClientException>(import);
    return 0;
}
