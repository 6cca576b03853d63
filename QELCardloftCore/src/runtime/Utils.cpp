/*
 * Gathers system helpers: UTF-8 paths, a recursive lock, whole-file reading and writing,
 * timestamps, a monotonic clock and BCD conversion. The wide-path file methods convert the path
 * with Utf8Path and call their narrow counterparts, where the empty string of a failed conversion
 * is refused as an empty path. The groups are otherwise independent of each other.
 */
#include "QELCardloftCore/Utils.h"
#include "runtime/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

#include "QELCardloftCore/TextConversion.h"
#include "runtime/WidePath.h"

namespace CardloftCorePrivat {

std::string Utf8Path(const wchar_t* path) {
    if (!path)
        return std::string();
    const size_t length = std::wcslen(path);
    // The bound keeps 4 * length + 1 within int, the size type of the conversion: the largest
    // length, 536870911, gives 2147483645.
    if (length == 0 || length > (static_cast<size_t>(std::numeric_limits<int>::max()) - 1) / 4)
        return std::string();
    std::string utf8(4 * length + 1, '\0');
    if (!Cardloft::Core::UnicodeToUtf8(path, &utf8[0], static_cast<int>(utf8.size())))
        return std::string();
    // Cuts the worst-case buffer down to the converted text: "ab" allocates 9 bytes and keeps 2.
    utf8.resize(std::strlen(utf8.c_str()));
    return utf8;
}

}  // namespace CardloftCorePrivat

namespace Cardloft::Core {

using CardloftCorePrivat::Utf8Path;

// The recursive type lets the thread that holds the lock take it again; it must then unlock as
// many times as it locked.
ExclusiveLock::ExclusiveLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

ExclusiveLock::~ExclusiveLock() {
    pthread_mutex_destroy(&m_mutex);
}

// Returns the pthread result: 0 on success, otherwise an error number, with errno not used.
int ExclusiveLock::Lock() {
    return pthread_mutex_lock(&m_mutex);
}

int ExclusiveLock::Unlock() {
    return pthread_mutex_unlock(&m_mutex);
}

namespace {

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do
        fd = open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// On success the caller owns the block and releases it with free(). On failure *buffer is null,
// provided `buffer` itself isn't, and `length` keeps its earlier value.
bool UtilFile::LoadFromFile(const char* path, uint8_t** buffer, uint32_t& length) {
    if (!buffer)
        return false;
    *buffer = nullptr;
    if (!path || !*path)
        return false;
    // O_NONBLOCK: a FIFO at the path must not block the open; it is refused
    // below with everything else that is no regular file.
    Descriptor file(OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > std::numeric_limits<uint32_t>::max())
        return false;
    const size_t size = static_cast<size_t>(st.st_size);
    // An empty file still gets a one-byte block, so success means a non-null buffer even when the
    // length is 0.
    uint8_t* block = static_cast<uint8_t*>(calloc(size ? size : 1, 1));
    if (!block)
        return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(file.Get(), block + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file became shorter after fstat. That and a read error both leave `done`
        // short, and the check after the loop drops the block.
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    if (done != size) {
        free(block);
        return false;
    }
    *buffer = block;
    length = static_cast<uint32_t>(size);
    return true;
}

bool UtilFile::LoadFromFile(const wchar_t* path, uint8_t** buffer, uint32_t& length) {
    // Done before the path check, since a null path returns without reaching the narrow overload
    // that would clear it.
    if (buffer)
        *buffer = nullptr;
    if (!path)
        return false;
    const std::string utf8 = Utf8Path(path);
    return LoadFromFile(utf8.c_str(), buffer, length);
}

// Empty data is refused before the open, so it can't truncate an existing file. A write that fails
// midway returns false but leaves the bytes already written in the file.
bool UtilFile::WriteToFile(const char* path, uint8_t* data, uint32_t length, short append) {
    if (!path || !*path || !data || length == 0)
        return false;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    // The process umask reduces mode 0666, which applies only when the file is created.
    Descriptor file(OpenRetrying(path, flags, 0666));
    if (file.Get() < 0)
        return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t written = write(file.Get(), data + done, length - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

bool UtilFile::WriteToFile(const wchar_t* path, uint8_t* data, uint32_t length, short append) {
    if (!path)
        return false;
    const std::string utf8 = Utf8Path(path);
    return WriteToFile(utf8.c_str(), data, length, append);
}

// The order is day, month, year, then time, without separators: 5 March 2024, 07:08:09 gives
// "05032024070809". With `local` false the time is UTC. This order doesn't sort chronologically as
// text.
qelstd::QELBasicString<char> DateTime::GetCurrentDate(bool local) {
    const time_t now = time(nullptr);
    struct tm parts {};
    if (!(local ? localtime_r(&now, &parts) : gmtime_r(&now, &parts)))
        return qelstd::QELBasicString<char>();
    char text[32];
    snprintf(text, sizeof text, "%02d%02d%04d%02d%02d%02d", parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900,
             parts.tm_hour, parts.tm_min, parts.tm_sec);
    return qelstd::QELBasicString<char>(text);
}

namespace {
constexpr uint64_t kNanosecondsPerMillisecond = 1000000;
}

// The monotonic clock doesn't jump when the wall clock is set, so the points suit timeouts and
// intervals but can't be turned into dates.
TimePoint TimePoint::Now() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return TimePoint(static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec));
}

TimePoint TimePoint::operator+(uint32_t milliseconds) const {
    return TimePoint(m_nanoseconds + static_cast<uint64_t>(milliseconds) * kNanosecondsPerMillisecond);
}

// Whole milliseconds, rounded down: 1999999 ns gives 1. The result saturates instead of wrapping:
// 0 when `earlier` isn't earlier, and 4294967295 for gaps beyond about 49.7 days.
uint32_t TimePoint::operator-(const TimePoint& earlier) const {
    if (m_nanoseconds <= earlier.m_nanoseconds)
        return 0;
    const uint64_t milliseconds = (m_nanoseconds - earlier.m_nanoseconds) / kNanosecondsPerMillisecond;
    return milliseconds > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                               : static_cast<uint32_t>(milliseconds);
}

int TimePoint::Compare(const TimePoint& other) const {
    if (m_nanoseconds > other.m_nanoseconds)
        return 1;
    return m_nanoseconds < other.m_nanoseconds ? -1 : 0;
}

// Two digits go into each byte, the first in the high half. An odd count leaves the last low half
// zero: "123" becomes 0x12 0x30.
std::vector<uint8_t> Converter::AsciiToBcd(const std::string& digits) {
    std::vector<uint8_t> bytes;
    bytes.reserve((digits.size() + 1) / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const uint8_t high = static_cast<uint8_t>((static_cast<uint8_t>(digits[i]) & 0x0F) << 4);
        const uint8_t low = i + 1 < digits.size() ? static_cast<uint8_t>(digits[i + 1] - 0x30) : 0;
        bytes.push_back(static_cast<uint8_t>(high | low));
    }
    return bytes;
}

// The digit count isn't stored in BCD, so a filler half comes back as a digit: 0x12 0x30 gives
// "1230", not "123".
std::string Converter::BcdToAscii(const uint8_t* data, size_t length) {
    std::string text;
    if (!data)
        return text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += static_cast<char>((data[i] >> 4) | 0x30);
        text += static_cast<char>((data[i] & 0x0F) | 0x30);
    }
    return text;
}

}  // namespace Cardloft::Core
