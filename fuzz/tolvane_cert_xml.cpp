// requires: TolvaneLib
// The certificate summary of arbitrary DER: what parses as a certificate
// gives a summary that is well-formed XML with the document's root element,
// an identification text, and an issuer match with itself that does not
// crash; what does not parse is the crypto library's exception.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/ICertificate.h"
#include "fuzz_check.h"

namespace {

using fuzz_check::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const QELCrypt2Lib::X509Certificate certificate(data, static_cast<long>(size));
        TolvaneLib::CertificateMemory memory(certificate, nullptr);
        const std::string xml = TolvaneLib::ICertificate::GetParsedCertAsXML(certificate, nullptr);
        pugi::xml_document document;
        Check(static_cast<bool>(document.load_string(xml.c_str())));
        Check(static_cast<bool>(document.child("qelpki").child("Certificate").child("Provider")));
        Check(!std::string(memory.GetIdString()).empty());
        TolvaneLib::ICertificate::CheckIssuer(certificate, certificate);
        memory.GetKeyGenAlg();
    } catch (const QELCrypt2Lib::CryptException&) {
    }
    return 0;
}
