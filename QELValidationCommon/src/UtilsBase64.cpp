/*
 * Converts between bytes and Base64 text, appending to the caller's output and returning only the
 * number of elements added. Errors are raised before the output is touched.
 */
#include <cstdlib>
#include <cstring>

#include "QELValidationCommon/UtilsImpl.h"
#include "qel_common/qel_codec.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELValidationPrivat {
namespace UtilsImpl {

size_t Base64Decode(const Failure& fail, const char* text, qelstd::QELArray<unsigned char>& out) {
    if (!text)
        fail.Raise(fail.codes->badParam, L"in = NULL");
    // Empty text is valid and adds nothing, whereas Base64Encode refuses a length of zero.
    if (!*text)
        return 0;
    size_t count = 0;
    const qelssl::MallocBytes bytes(QEL_base64_decode(text, &count));
    if (!bytes)
        fail.Raise(fail.codes->base64Decode, L"");
    out.GetVector().insert(out.GetVector().end(), bytes.get(), bytes.get() + count);
    return count;
}

size_t Base64Encode(const Failure& fail, const unsigned char* data, size_t length, std::string& out,
                    int lineBreakType) {
    if (!data)
        fail.Raise(fail.codes->badParam, L"in = NULL");
    if (length == 0)
        fail.Raise(fail.codes->badParam, L"len = 0");
    // Type 0: one line; 1: lines of 76 separated by CR LF; anything else: LF.
    const unsigned int lineLength = lineBreakType == 0 ? 0 : 76;
    // Type 1 turns 60 bytes into 80 characters, split into a line of 76 and one of 4.
    const char* separator = lineBreakType == 0 ? nullptr : (lineBreakType == 1 ? "\r\n" : "\n");
    const qelssl::MallocString text(QEL_base64_encode(data, static_cast<long>(length), lineLength, separator));
    if (!text)
        fail.Raise(fail.codes->base64Encode, L"");
    // The length is measured on the finished text, so line separators count too.
    const size_t n = std::strlen(text.get());
    out.append(text.get(), n);
    return n;
}

}  // namespace UtilsImpl
}  // namespace QELValidationPrivat
