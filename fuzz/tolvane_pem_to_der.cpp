// requires: TolvaneLib
// PEM text from outside (supplied root files, certificates, requests):
// PemToDer gives a non-empty body or fails with TolvaneException 102 (no
// armour or an empty body) or 106 (Base64 ending inside a group); the body
// is never longer than the text can hold. Base64ToDer of the same text
// fails the same way or decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Tolvane/CertificatesTools.h"
#include "Tolvane/TolvaneException.h"
#include "fuzz_check.h"

namespace {

using TolvaneLib::CertificatesTools;
using TolvaneLib::TolvaneException;

using fuzz_check::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qelstd::QELBasicString<char> text(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const qelstd::QELArray<unsigned char> der = CertificatesTools::PemToDer(text);
        Check(!der.IsEmpty() && der.GetSize() <= size / 4 * 3 + 3);
    } catch (const TolvaneException& e) {
        Check(e.GetErrorNumber() == 102 || e.GetErrorNumber() == 106);
    }
    try {
        CertificatesTools::Base64ToDer(text);
    } catch (const TolvaneException& e) {
        Check(e.GetErrorNumber() == 102 || e.GetErrorNumber() == 106);
    }
    return 0;
}
