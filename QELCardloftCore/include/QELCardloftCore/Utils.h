#pragma once
// Small utilities of the card core: the recursive lock of a reader/card
// pair, whole-file reading and writing, the 14-digit current time, monotonic
// deadlines and BCD packing of digit strings.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELString.h"

namespace Cardloft::Core {

// A recursive mutex: the thread that holds it may lock it again and unlocks
// it as often as it locked it.
class QELCARDLOFTCORE_EXPORT ExclusiveLock {
public:
    ExclusiveLock();
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    // The pthread call's result (0 on success).
    int Lock();
    int Unlock();

private:
    pthread_mutex_t m_mutex;
};

class QELCARDLOFTCORE_EXPORT UtilFile {
public:
    // The whole regular file at `path` in a new block of `length` bytes that
    // the caller releases with free (an empty file gives a block of length
    // 0). False, with *buffer null, when the path is null, the file cannot be
    // opened or is no regular file, or fewer bytes than its size are read.
    // A wide path is taken as UTF-8.
    static bool LoadFromFile(const char* path, uint8_t** buffer, uint32_t& length);
    static bool LoadFromFile(const wchar_t* path, uint8_t** buffer, uint32_t& length);

    // Writes the bytes to the file, appended when `append` is non-zero, else
    // replacing it. False for a null path, null data or length 0 (the file is
    // then not touched), and when not every byte was written.
    static bool WriteToFile(const char* path, uint8_t* data, uint32_t length, short append);
    static bool WriteToFile(const wchar_t* path, uint8_t* data, uint32_t length, short append);
};

class QELCARDLOFTCORE_EXPORT DateTime {
public:
    // "DDMMYYYYhhmmss": the current time, local when `local` is true, else UTC.
    static qelstd::QELBasicString<char> GetCurrentDate(bool local);
};

// An instant of the monotonic clock, in nanoseconds.
class QELCARDLOFTCORE_EXPORT TimePoint {
public:
    TimePoint() = default;
    explicit TimePoint(uint64_t nanoseconds) : m_nanoseconds(nanoseconds) {}

    static TimePoint Now();
    // `milliseconds` later.
    TimePoint operator+(uint32_t milliseconds) const;
    // Milliseconds from `earlier` to this instant: 0 when `earlier` is in
    // fact the later one, 4294967295 when the span does not fit.
    uint32_t operator-(const TimePoint& earlier) const;
    // 1 when this instant is later than `other`, -1 when earlier, 0 when equal.
    int Compare(const TimePoint& other) const;
    uint64_t Nanoseconds() const { return m_nanoseconds; }

private:
    uint64_t m_nanoseconds = 0;
};

class QELCARDLOFTCORE_EXPORT Converter {
public:
    // Pairs of characters as bytes: the low 4 bits of the first character in
    // the high nibble, the second character minus '0' in the low nibble
    // (packed BCD for decimal digits). An odd last character is packed with a
    // low nibble of 0. The characters are not checked.
    static std::vector<uint8_t> AsciiToBcd(const std::string& digits);
    // Each byte as two characters, high nibble first, each nibble OR '0'
    // (nibbles above 9 give ':' to '?'). Empty for null data.
    static std::string BcdToAscii(const uint8_t* data, size_t length);
};

}  // namespace Cardloft::Core
