// requires: QELCardloftCore
// The card core's three conversion workers (wide to narrow, narrow to wide,
// narrow to narrow) over arbitrary bytes, code pages, input lengths and
// output sizes. The output buffer is exactly `size` bytes on the heap, so a
// write past it is caught; whatever the input, the result is terminated
// inside the buffer, and a failure leaves it empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "QELCardloftCore/TextConversion.h"

namespace {

using namespace Cardloft::Core;

const char* const kCodePages[] = {"CP1250", "UTF-8", "UTF-32LE", "ISO-2022-JP", "UTF-16", "NO-SUCH-CODE"};
constexpr size_t kCodePageCount = sizeof kCodePages / sizeof kCodePages[0];

bool NarrowTerminated(const char* out, int size) {
    return size <= 0 || std::memchr(out, 0, static_cast<size_t>(size)) != nullptr;
}

bool WideTerminated(const wchar_t* out, int size) {
    if (size < static_cast<int>(sizeof(wchar_t)))
        return true;
    for (int i = 0; i < size / static_cast<int>(sizeof(wchar_t)); ++i)
        if (out[i] == 0)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const uint8_t worker = data[0] % 3;
    const char* from = kCodePages[(data[0] / 3) % kCodePageCount];
    const char* to = kCodePages[data[1] % kCodePageCount];
    // Output sizes from -8 to 503 bytes.
    const int outSize = static_cast<int>(data[2] | ((data[3] & 1) << 8)) - 8;
    const bool wholeText = data[3] & 2;
    data += 4;
    size -= 4;

    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const int len = wholeText ? -1 : static_cast<int>(size);

    const size_t bytes = outSize > 0 ? static_cast<size_t>(outSize) : 0;
    // Null for a size of 0 or less: the functions must not touch it.
    void* out = bytes ? std::malloc(bytes) : nullptr;
    if (bytes)
        std::memset(out, 0x5A, bytes);
    bool converted = false;
    switch (worker) {
    case 0: {
        std::vector<wchar_t> wide(size / sizeof(wchar_t) + 1, 0);
        std::memcpy(wide.data(), data, size / sizeof(wchar_t) * sizeof(wchar_t));
        converted = UnicodeToAnsi(to, wide.data(), static_cast<char*>(out), outSize);
        if (out && !NarrowTerminated(static_cast<char*>(out), outSize))
            std::abort();
        if (out && !converted && static_cast<char*>(out)[0] != 0)
            std::abort();
        break;
    }
    case 1:
        converted = AnsiToUnicode(from, text.data(), len, static_cast<wchar_t*>(out), outSize);
        if (out && !WideTerminated(static_cast<wchar_t*>(out), outSize))
            std::abort();
        if (out && !converted && bytes >= sizeof(wchar_t) && static_cast<wchar_t*>(out)[0] != 0)
            std::abort();
        break;
    default:
        converted = AnsiToAnsi(to, from, text.data(), len, static_cast<char*>(out), outSize);
        if (out && !NarrowTerminated(static_cast<char*>(out), outSize))
            std::abort();
        if (out && !converted && static_cast<char*>(out)[0] != 0)
            std::abort();
        break;
    }
    // The wide-string forms take the whole text.
    if (worker == 1) {
        const qelstd::QELBasicString<wchar_t> wide = Utf8ToQELStringW(text.data(), len);
        if (wide.size() > size)
            std::abort();
    }
    std::free(out);
    return 0;
}
