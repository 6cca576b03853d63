#include "QELValidationCommon/UtilsImpl.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qel_common/qel_codec.h"
#include "qel_common/qel_file.h"
#include "qel_common/qel_hexfmt.h"
#include "qel_common/qel_utf8.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELUtils.h"

namespace QELValidationPrivat {
namespace UtilsImpl {

std::string ToUpper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string& StringReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    if (search.empty())
        return text;
    // The next search starts where the replacement went in, so a match made
    // of the replacement and what follows it is replaced too. A replacement
    // that holds the search text would match itself for ever: then the search
    // goes on behind it.
    const bool resumeBehind = replacement.find(search) != std::string::npos;
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        if (resumeBehind)
            pos += replacement.size();
    }
    return text;
}

std::string& RemoveSubstr(std::string& text, const std::string& remove) {
    if (remove.empty())
        return text;
    size_t pos;
    while ((pos = text.find(remove)) != std::string::npos)
        text.erase(pos, remove.size());
    return text;
}

long MyFind(const std::string& text, const char* search, size_t* endPosition, bool reverse) {
    if (!search || !*search)
        return -1;
    if (endPosition)
        *endPosition = static_cast<size_t>(-1);
    const size_t pos = reverse ? text.rfind(search) : text.find(search);
    if (pos == std::string::npos)
        return -1;
    if (endPosition)
        *endPosition = pos + std::strlen(search);
    return static_cast<long>(pos);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.find(prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    if (suffix.empty())
        return true;
    const size_t pos = text.rfind(suffix);
    return pos != std::string::npos && pos + suffix.size() == text.size();
}

void TrimLeft(std::string& text, const char* set) {
    if (!set)
        return;
    const size_t first = text.find_first_not_of(set);
    text.erase(0, first == std::string::npos ? text.size() : first);
}

void TrimRight(std::string& text, const char* set) {
    if (!set)
        return;
    const size_t last = text.find_last_not_of(set);
    text.erase(last == std::string::npos ? 0 : last + 1);
}

void Trim(std::string& text, const char* set) {
    TrimLeft(text, set);
    TrimRight(text, set);
}

void CutLeft(std::string& text, const char* marker) {
    if (!marker || !*marker)
        return;
    const size_t pos = text.find(marker);
    if (pos != std::string::npos)
        text.erase(0, pos + std::strlen(marker));
}

void CutRight(std::string& text, const char* marker) {
    if (!marker || !*marker)
        return;
    const size_t pos = text.rfind(marker);
    if (pos != std::string::npos)
        text.erase(pos);
}

bool SplitString(const std::string& text, const std::string& delimiter, std::vector<std::string>& out,
                 bool skipTrailingEmpty) {
    if (text.empty() || delimiter.empty())
        return false;
    size_t start = 0;
    size_t pos;
    while ((pos = text.find(delimiter, start)) != std::string::npos) {
        out.push_back(text.substr(start, pos - start));
        start = pos + delimiter.size();
    }
    if (start < text.size() || !skipTrailingEmpty)
        out.push_back(text.substr(start));
    return true;
}

namespace {

// Well-formed UTF-8 (as iconv's "UTF-8" accepts it) decoded into `out`,
// which ends at the first NUL as the converter's result does; false at the
// first sequence that is not, which leaves the text to the converter and its
// verdict. Every name of every certificate comes here, and opening a
// converter costs more than the conversion.
bool DecodeWellFormedUtf8(const unsigned char* s, size_t length, std::wstring& out) {
    std::wstring decoded;
    decoded.reserve(length);
    for (size_t i = 0; i < length;) {
        unsigned long cp = 0;
        const size_t n = QEL_Utf8_Decode(s + i, length - i, &cp);
        if (n == 0)
            return false;
        decoded += static_cast<wchar_t>(cp);
        i += n;
    }
    out.assign(decoded.c_str());
    return true;
}

}  // namespace

std::wstring MultiByte2WideChar(const char* text, size_t length, const char* codeSet) {
    if (!text || !*text || !codeSet)
        return std::wstring();
    std::wstring wide;
    if (std::strcmp(codeSet, "UTF-8") == 0 &&
        DecodeWellFormedUtf8(reinterpret_cast<const unsigned char*>(text), length ? length : std::strlen(text), wide))
        return wide;
    return qelstd::Utils::MultiByte2WideChar(text, length, codeSet);
}

namespace {

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

std::string WideChar2String(const wchar_t* text, const char* codeSet) {
    if (!text || !*text || !codeSet)
        return std::string();
    iconv_t cd = iconv_open(codeSet, "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string();
    std::unique_ptr<void, IconvCloser> guard(cd);
    // wchar_t holds UTF-32 in the machine's (little-endian) byte order.
    static_assert(sizeof(wchar_t) == 4, "wide characters are UTF-32");
    const size_t inBytes = std::wcslen(text) * sizeof(wchar_t);
    std::string out(inBytes + 16, '\0');
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(text));
    size_t inLeft = inBytes;
    size_t done = 0;
    for (;;) {
        char* dst = &out[done];
        size_t outLeft = out.size() - done;
        const size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
        done = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1))
            break;
        if (errno != E2BIG)
            return std::string();  // a character the target cannot represent
        out.resize(out.size() * 2);
    }
    // Flush a stateful encoding's shift sequence.
    for (;;) {
        char* dst = &out[done];
        size_t outLeft = out.size() - done;
        const size_t rc = iconv(cd, nullptr, nullptr, &dst, &outLeft);
        done = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1))
            break;
        if (errno != E2BIG)
            return std::string();
        out.resize(out.size() * 2);
    }
    out.resize(done);
    return out;
}

std::string UTF8Decode(const char* text) {
    if (!text || !*text)
        return std::string();
    const std::wstring wide = MultiByte2WideChar(text, 0, "UTF-8");
    return WideChar2String(wide.c_str(), "UTF-8");
}

int32_t htoi(const char* text) {
    return QEL_hex_htoi(text);
}

uint32_t HexStr2Bin(const std::string& text, std::vector<unsigned char>& out) {
    if (text.empty())
        return 0;
    size_t count = 0;
    qelssl::MallocBytes bytes(QEL_hex_pairs2bin(text.data(), text.size(), &count));
    if (bytes)
        out.insert(out.end(), bytes.get(), bytes.get() + count);
    return static_cast<uint32_t>(out.size());
}

std::string Bin2HexStr(const unsigned char* data, size_t count, int group, const char* separator) {
    // A separator with a group size below 1 is written before every byte but
    // the first.
    qelssl::MallocString text(QEL_hex_bin2text(data, count, group, separator));
    return std::string(text.get());
}

void Bignum2HexStr(const unsigned char* data, int length, bool spaced, std::string& out) {
    out.clear();
    if (!data || length <= 0)
        return;
    qelssl::MallocString text(QEL_str2hex(data, static_cast<size_t>(length), spaced ? " " : nullptr));
    out = text.get();
}

std::wstring ConvTime_t(const char* format, const time_t* time, bool local) {
    if (!format || !time)
        return std::wstring();
    struct tm parts {};
    if (!(local ? localtime_r(time, &parts) : gmtime_r(time, &parts)))
        return std::wstring();  // not representable as calendar fields
    char buffer[1000];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
    if (n == 0)
        return std::wstring();
    std::string text(buffer, n > 79 ? 79 : n);
    return MultiByte2WideChar(text.c_str(), 0, "UTF-8");
}

std::wstring ConvTime_t(const time_t* time, bool local) {
    return ConvTime_t("%Y%m%d%H%M%S", time, local);
}

namespace {

// A file's bytes from QEL_file_read_all, released with free().
struct FreeBytes {
    void operator()(unsigned char* p) const { std::free(p); }
};
using FileBytes = std::unique_ptr<unsigned char, FreeBytes>;

std::string PathOf(const std::wstring& path) {
    return WideChar2String(path.c_str(), "UTF-8");
}

// Creates or truncates the file for writing, mode 0644 (CRLs and the texts
// beside them are public) but never through a symbolic link: one planted at
// the path of a shared cache folder would have the file written over the
// link's target. Close-on-exec, so that a program the host starts does not
// inherit it. Null when the file cannot be opened.
FILE* CreatePublicFile(const std::string& name) {
    int fd;
    do
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (!f)
        close(fd);
    return f;
}

// Writes all bytes and closes; false when a write or the close fails.
bool WriteAll(FILE* f, const void* data, size_t size) {
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    const bool closed = std::fclose(f) == 0;
    return written && closed;
}

}  // namespace

bool LoadBinaryFile(const std::wstring& path, qelstd::QELArray<unsigned char>& out) {
    if (path.empty())
        return false;
    const std::string name = PathOf(path);
    if (name.empty())
        return false;
    size_t length = 0;
    const FileBytes bytes(QEL_file_read_all(name.c_str(), &length));
    if (!bytes)
        return false;
    out.GetVector().insert(out.GetVector().end(), bytes.get(), bytes.get() + length);
    return true;
}

bool LoadTextFile(const std::wstring& path, std::string& out) {
    if (path.empty())
        return false;
    const std::string name = PathOf(path);
    if (name.empty())
        return false;
    size_t length = 0;
    const FileBytes bytes(QEL_file_read_all(name.c_str(), &length));
    if (!bytes)
        return false;
    out.append(reinterpret_cast<const char*>(bytes.get()));  // up to the first zero byte
    return true;
}

bool SaveBinaryFile(const std::wstring& path, const qelstd::QELArray<unsigned char>& data) {
    if (path.empty())
        return false;
    const std::string name = PathOf(path);
    if (name.empty())
        return false;
    FILE* f = CreatePublicFile(name);
    if (!f)
        return false;
    return WriteAll(f, data.GetData(), data.GetSize());
}

bool SaveTextFile(const std::wstring& path, const std::string& text) {
    if (path.empty())
        return false;
    const std::string name = PathOf(path);
    if (name.empty())
        return false;
    FILE* f = CreatePublicFile(name);
    if (!f)
        return false;
    return WriteAll(f, text.data(), text.size());
}

}  // namespace UtilsImpl
}  // namespace QELValidationPrivat
