// requires: QELCardloftCore
// Certificate::SetCertificate over arbitrary DER, as a card's certificate
// file arrives, then every getter and IsQSCD. Refusals are the documented
// result codes; an accepted certificate keeps its bytes, has a key of one
// of the two kinds within the limits, a common name that fits its field,
// name and serial encodings, and a 20-byte identifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/OpenSsl.h"
#include "QELCardloftCore/ResultCodes.h"

using namespace Cardloft::Core;

namespace {

void CheckKey(const AsymPublicKey* key) {
    if (const auto* rsa = dynamic_cast<const RsaPublicKey*>(key)) {
        if (rsa->GetModulusSize() == 0 || rsa->GetModulusSize() > 512 || rsa->GetExponentSize() == 0 ||
            rsa->GetExponentSize() > 16)
            std::abort();
    } else if (const auto* ecc = dynamic_cast<const EccPublicKey*>(key)) {
        if (ecc->GetECPointSize() == 0 || ecc->GetECPointSize() > 132 || ecc->GetECPointSize() % 2 != 0)
            std::abort();
    } else {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int initialized = OpenSsl::Init();
    (void)initialized;
    Certificate certificate;
    const int result = certificate.SetCertificate(data, static_cast<unsigned int>(size));
    if (result != OK) {
        if (result != ERR_NO_MEMORY && result != ERR_INVALID_PARAMETER && result != ERR_BUFFER_TOO_SMALL &&
            result != ERR_OPERATION_FAILED && result != ERR_PARSE_CERTIFICATE)
            std::abort();
        (void)certificate.IsQSCD();
        return 0;
    }
    if (certificate.GetCertificateDataSize() != size || std::memcmp(certificate.GetCertificateData(), data, size) != 0)
        std::abort();
    CheckKey(certificate.GetPublicKey());
    if (strnlen(certificate.GetSubjectCommonName(), 256) >= 256)
        std::abort();
    if (certificate.GetSubjectDERSize() == 0 || certificate.GetIssuerDERSize() == 0 ||
        certificate.GetSerialNumberDERSize() > 256)
        std::abort();
    (void)certificate.IsCACertificate();
    (void)certificate.IsQSCD();
    (void)certificate.CheckIssuer(certificate);
    (void)certificate.IsSelfSigned();
    (void)certificate.IsIssuedByCert(&certificate);
    if (!certificate.CmpX509(certificate))
        std::abort();
    unsigned int length = 0;
    const char* label = certificate.GetAttrLabel(nullptr, length);
    if (length >= 256 || strnlen(label, 256) != length)
        std::abort();
    if (certificate.SetCryptokiID(static_cast<ReaderCardPair*>(nullptr)) != OK)
        std::abort();
    (void)certificate.GetAttrId(nullptr, length);
    if (length != 20)
        std::abort();
    return 0;
}
