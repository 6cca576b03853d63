// The recursive lock, whole-file reading and writing, the current date,
// monotonic instants and BCD packing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "QELCardloftCore/Utils.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using tolvane_testing::ReadFile;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;

// The lock counts levels per thread: two Lock calls here need two Unlock calls before the other
// thread gets in. That thread sets entered after its own Lock has returned, so the flag tells
// whether it is still blocked. The 50 ms pauses give a broken lock time to let it through; a slow
// machine can hide such an error but cannot fail a correct lock.
TEST(CoreUtils, RecursiveLock) {
    ExclusiveLock lock;
    ASSERT_EQ(lock.Lock(), 0);
    ASSERT_EQ(lock.Lock(), 0);  // the same thread does not block
    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.Lock();
        entered = true;
        lock.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    ASSERT_EQ(lock.Unlock(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());  // one level is still held
    ASSERT_EQ(lock.Unlock(), 0);
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(CoreUtils, LoadFromFile) {
    TempDir dir;
    // The pointer starts as a value that is neither null nor a real buffer, so the nullptr check
    // after the failed load proves that the call itself cleared it.
    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 99;
    EXPECT_FALSE(UtilFile::LoadFromFile(dir.File("missing").c_str(), &buffer, length));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_FALSE(UtilFile::LoadFromFile(static_cast<const char*>(nullptr), &buffer, length));
    EXPECT_FALSE(UtilFile::LoadFromFile(dir.Path().c_str(), &buffer, length));  // a folder

    WriteFile(dir.File("empty"), "");
    // An empty file is a success with length 0, unlike a missing one. The buffer of a successful
    // load belongs to the caller and is given back with free, which accepts null as well.
    ASSERT_TRUE(UtilFile::LoadFromFile(dir.File("empty").c_str(), &buffer, length));
    EXPECT_EQ(length, 0u);
    free(buffer);

    // The explicit length 4 keeps the zero byte inside the string. A load that treated the content
    // as text would stop after the first byte, and the comparison by length would show it.
    const std::string bytes("a\0b\xFF", 4);
    WriteFile(dir.File("data"), bytes);
    ASSERT_TRUE(UtilFile::LoadFromFile(dir.File("data").c_str(), &buffer, length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), bytes);
    free(buffer);

    // A wide path with a character outside ASCII ("č" is two UTF-8 bytes),
    // and one with a three-byte character.
    for (const auto& [wide, utf8] :
         {std::pair<std::wstring, std::string>{L"soubor-č.bin", "soubor-č.bin"}, {L"文件.bin", "文件.bin"}}) {
        WriteFile(dir.File(utf8), "wide");
        // Widening byte by byte is right only for an ASCII folder path; the characters under test
        // are all in the file name. The file was created by its UTF-8 name, so the wide path must
        // arrive at the same bytes.
        const std::wstring path = std::wstring(dir.Path().begin(), dir.Path().end()) + L"/" + wide;
        ASSERT_TRUE(UtilFile::LoadFromFile(path.c_str(), &buffer, length));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "wide");
        free(buffer);
    }
    EXPECT_FALSE(UtilFile::LoadFromFile(static_cast<const wchar_t*>(nullptr), &buffer, length));
}

TEST(CoreUtils, FifoIsRefusedWithoutBlocking) {
    TempDir dir;
    // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    EXPECT_FALSE(UtilFile::LoadFromFile(dir.File("fifo").c_str(), &buffer, length));
}

TEST(CoreUtils, WriteToFile) {
    TempDir dir;
    const std::string file = dir.File("out");
    uint8_t data[] = {'a', 'b', 'c'};
    ASSERT_TRUE(UtilFile::WriteToFile(file.c_str(), data, 3, 0));
    // The last argument picks the mode: 0 replaces the content, 1 appends. So abc and then two
    // more bytes give abcab.
    ASSERT_TRUE(UtilFile::WriteToFile(file.c_str(), data, 2, 1));
    EXPECT_EQ(ReadFile(file), "abcab");
    ASSERT_TRUE(UtilFile::WriteToFile(file.c_str(), data + 2, 1, 0));
    EXPECT_EQ(ReadFile(file), "c");
    // Length 0 leaves the file as it was, also when it would replace it.
    EXPECT_FALSE(UtilFile::WriteToFile(file.c_str(), data, 0, 0));
    EXPECT_EQ(ReadFile(file), "c");
    EXPECT_FALSE(UtilFile::WriteToFile(file.c_str(), nullptr, 3, 0));
    EXPECT_FALSE(UtilFile::WriteToFile(static_cast<const char*>(nullptr), data, 3, 0));
    EXPECT_FALSE(UtilFile::WriteToFile(dir.File("no/such/folder").c_str(), data, 3, 0));
    const std::wstring wide = std::wstring(dir.Path().begin(), dir.Path().end()) + L"/výstup";
    ASSERT_TRUE(UtilFile::WriteToFile(wide.c_str(), data, 3, 0));
    EXPECT_EQ(ReadFile(dir.File("výstup")), "abc");
}

TEST(CoreUtils, CurrentDateAgainstDateCommand) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto before = tolvane_testing::Run({"date", "-u", "+%d%m%Y%H%M%S"});
        const std::string ours = DateTime::GetCurrentDate(false);
        const auto after = tolvane_testing::Run({"date", "-u", "+%d%m%Y%H%M%S"});
        ASSERT_EQ(before.exitCode, 0);
        // Equal output before and after means that one and the same second held during our call,
        // so our value has to match it. With different output nothing can be concluded and the
        // attempt is repeated.
        if (before.out != after.out)
            continue;  // a second boundary passed: try again
        EXPECT_EQ(ours + "\n", before.out);
        const auto local = tolvane_testing::Run({"date", "+%d%m%Y%H%M%S"});
        const std::string ourLocal = DateTime::GetCurrentDate(true);
        if (local.out == tolvane_testing::Run({"date", "+%d%m%Y%H%M%S"}).out) {
            EXPECT_EQ(ourLocal + "\n", local.out);
        }
        return;
    }
    FAIL() << "the seconds never stood still";
}

TEST(CoreUtils, TimePoints) {
    const TimePoint now = TimePoint::Now();
    const TimePoint later = now + 60000;
    EXPECT_EQ(later.Nanoseconds() - now.Nanoseconds(), 60000000000ull);
    EXPECT_EQ(later - now, 60000u);
    EXPECT_EQ(later.Compare(now), 1);
    EXPECT_EQ(now.Compare(later), -1);
    EXPECT_EQ(now.Compare(now), 0);
    const TimePoint a(1000000000ull);
    const TimePoint b(2500000000ull);
    EXPECT_EQ(b - a, 1500u);
    EXPECT_EQ(a - b, 0u);  // the earlier minus the later does not wrap
    // Differences are 32-bit milliseconds. The largest one survives the round trip, and UINT64_MAX
    // nanoseconds, about 1.8e13 ms, is held at 0xFFFFFFFF instead of being cut to its low 32 bits.
    EXPECT_EQ(TimePoint(0) + 0xFFFFFFFFu - TimePoint(0), 0xFFFFFFFFu);
    EXPECT_EQ(TimePoint(UINT64_MAX) - TimePoint(0), 0xFFFFFFFFu);
    const TimePoint before = TimePoint::Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(TimePoint::Now() - before, 20u);
}

TEST(CoreUtils, Bcd) {
    const auto bytes = Converter::AsciiToBcd("05032024070809");
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x05, 0x03, 0x20, 0x24, 0x07, 0x08, 0x09}));
    EXPECT_EQ(Converter::BcdToAscii(bytes.data(), bytes.size()), "05032024070809");
    const uint8_t af = 0xAF;
    // Unpacking adds each half byte to '0' without a special case for A to F: 0xA gives 0x3A, the
    // colon, and 0xF gives 0x3F, the question mark.
    EXPECT_EQ(Converter::BcdToAscii(&af, 1), ":?");
    // An odd digit count is filled up with a zero in the last low half, so unpacking this result
    // would give 1230.
    EXPECT_EQ(Converter::AsciiToBcd("123"), (std::vector<uint8_t>{0x12, 0x30}));
    EXPECT_TRUE(Converter::AsciiToBcd("").empty());
    EXPECT_EQ(Converter::BcdToAscii(nullptr, 5), "");
}

}  // namespace
