// requires: TolvaneLib
// The authority's CMF and QEF files from outside; the first byte picks the
// reader. A file is accepted with its certificate being the file's tail
// after the header and the skipped block, or refused with TolvaneException
// 219; nothing else may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Tolvane/CertificatesTools.h"
#include "Tolvane/TolvaneException.h"
#include "fuzz_check.h"

namespace {

using TolvaneLib::CertificatesTools;
using TolvaneLib::TolvaneException;

using fuzz_check::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const bool cmf = data[0] & 1;
    const qelstd::QELArray<unsigned char> file(qelstd::QELVector<unsigned char>(data + 1, size - 1));
    try {
        const qelstd::QELArray<unsigned char> der =
            cmf ? CertificatesTools::GetCertFromCMF(file) : CertificatesTools::GetCertFromQEF(file);
        const size_t header = cmf ? 10 : 71;
        Check(der.GetSize() + header <= file.GetSize());
        Check(!cmf || !der.IsEmpty());
        Check(der.IsEmpty() ||
              std::memcmp(der.GetData(), file.GetData() + file.GetSize() - der.GetSize(), der.GetSize()) == 0);
    } catch (const TolvaneException& e) {
        Check(e.GetErrorNumber() == 219);
    }
    return 0;
}
