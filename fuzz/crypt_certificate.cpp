// requires: QELCrypt2
// Certificate import of the crypto library from outside bytes, with every
// property read afterwards. The first byte picks the form: 0 DER, 1 PEM, 2
// PKCS#12 with the password "secret" (narrow), 3 PKCS#12 with the wide
// password; the rest is the data. Every failure must be a CryptException,
// never a crash; a certificate that imports must survive copies, exports and
// all getters, and its DER must import again to an equal certificate; read
// from DER or PEM, it exports exactly the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Certificate.h"

namespace {

using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::X509Certificate;

// Runs `f`; a CryptException is an accepted answer.
template <class F>
void Try(F f) {
    try {
        f();
    } catch (const CryptException&) {
    }
}

void ReadNames(const X509Certificate& c) {
    Try([&] { (void)c.GetSubject(); });
    Try([&] { (void)c.GetIssuer(); });
    Try([&] { (void)c.GetSubjectBytes(); });
    Try([&] { (void)c.GetIssuerBytes(); });
    Try([&] { (void)c.GetSubjectStringX500(0); });
    Try([&] { (void)c.GetIssuerStringX500(0x1010008); });
    Try([&] { (void)c.IsQel(); });
    Try([&] { (void)c.IsQelStandard(); });
    Try([&] { (void)c.IsPseudonymous(); });
    Try([&] { (void)c.VerifyDN({{"2.5.4.3", "x"}}, X509Certificate::cptDNSourceSubject); });
    Try([&] { (void)c.VerifyDN({}, X509Certificate::cptDNSourceIssuer); });
}

void ReadProperties(const X509Certificate& c) {
    (void)c.GetVersion();
    (void)c.GetNotBefore();
    (void)c.GetTimeToExpiration();
    (void)c.GetSignatureAlgorithmName();
    (void)c.GetSignatureAlgorithmOID();
    (void)c.GetKeyAlgorithmName();
    (void)c.GetHashAlgorithmName();
    (void)c.GetRsaPssHashAlgorithmName();
    Try([&] { (void)c.GetSerialNumber(); });
    Try([&] { (void)c.GetSerialNumberStringDec(); });
    Try([&] { (void)c.GetSerialNumberStringHex(); });
    (void)c.GetSubjectKeyIdStringHex();
    (void)c.GetAuthorityKeyIdStringHex();
    Try([&] { (void)c.GetSHA1HashHex(); });
    Try([&] { (void)c.ExportPublicKeyInfo(); });
    (void)c.GetQelTandorId();
    (void)c.GetQelCertInterconnection();
    (void)c.IsCA();
    (void)c.IsSelfSigned();
    (void)c.IsQelTandor();
    (void)c.HasQualifiedQcStatement();
    (void)c.HasQcSSCD();
    (void)c.HasPrivateKey();
    Try([&] { (void)c.ExportPrivateKey(); });
    for (const auto& s : c.GetQcStatements())
        (void)s.GetInfo();
    ReadNames(c);
}

void CheckTimesAndSignature(const X509Certificate& c) {
    if (!c.GetX509())
        return;
    (void)X509Certificate::CheckTimeValidity(c.GetX509(), 0);
    (void)X509Certificate::CheckTimeValidity(c.GetX509(), c.GetNotAfter());
    Try([&] { c.CheckTimeValidityThrow(c.GetX509(), c.GetNotBefore()); });
    Try([&] { c.VerifySignature(X509_get_pubkey(c.GetX509()), true); });
    for (int option = 0; option <= 5; ++option)
        (void)c.Compare(static_cast<X509Certificate::cptCompareOption>(option), c);
}

// The certificate's DER imports again and gives the same certificate. A
// certificate read from DER or PEM (`ownBytes`) exports exactly the bytes
// it was read from, never OpenSSL's encoding of them, and its own DER and
// PEM must import again to those bytes.
void CheckRoundTrip(const X509Certificate& c, bool ownBytes) {
    qelstd::QELArray<unsigned char> der;
    Try([&] { der = c.Export(); });
    if (der.IsEmpty())
        return;
    if (ownBytes) {
        try {
            const X509Certificate again(der.GetData(), static_cast<long>(der.GetSize()));
            const X509Certificate fromPem(c.ExportPEM().c_str());
            if (!again.Equals(c) || !fromPem.Equals(c) || again.Export() != der || fromPem.Export() != der)
                std::abort();
        } catch (const CryptException&) {
            std::abort();
        }
        return;
    }
    Try([&] {
        const X509Certificate again(der.GetData(), static_cast<long>(der.GetSize()));
        if (!again.Equals(c) || again.GetNotAfter() != c.GetNotAfter() || again.GetKeyUsage() != c.GetKeyUsage())
            std::abort();
    });
    Try([&] {
        const X509Certificate fromPem(c.ExportPEM().c_str());
        if (!fromPem.Equals(c))
            std::abort();
    });
}

// DER bytes that imported: the export is the bytes the decoding read, the
// input up to the end of the certificate.
void CheckExportedPrefix(const X509Certificate& c, const unsigned char* bytes, long length) {
    const qelstd::QELArray<unsigned char> der = c.Export();
    if (der.IsEmpty() || static_cast<long>(der.GetSize()) > length ||
        !std::equal(der.GetData(), der.GetData() + der.GetSize(), bytes))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = QELCrypt2_Initialize(0);
    if (!started)
        std::abort();
    if (size < 1 || size > (1 << 20))
        return 0;
    const int form = data[0] % 4;
    const unsigned char* bytes = data + 1;
    const long length = static_cast<long>(size - 1);
    const std::string text(reinterpret_cast<const char*>(bytes), size - 1);  // NUL-terminated copy
    X509Certificate cert;
    bool imported = false;
    Try([&] {
        switch (form) {
        case 0:
            cert.Import(bytes, length);
            break;
        case 1:
            cert.ImportPEM(text.c_str());
            break;
        case 2:
            cert.ImportPKCS12(bytes, length, "secret");
            break;
        default:
            cert.ImportPKCS12(bytes, length, L"secret");
            break;
        }
        imported = true;
    });
    // Also what a failed import left behind must read safely.
    ReadProperties(cert);
    CheckTimesAndSignature(cert);
    if (imported && form == 0)
        CheckExportedPrefix(cert, bytes, length);
    CheckRoundTrip(cert, imported && form <= 1);
    Try([&] {
        const X509Certificate deep(cert);
        const X509Certificate shared = cert.CopyWithUpRef();
        if (cert.GetX509() && !deep.Equals(cert))
            std::abort();
        ReadProperties(shared);
    });
    X509Certificate moved(std::move(cert));
    moved.Reset();
    ReadProperties(moved);
    return 0;
}
