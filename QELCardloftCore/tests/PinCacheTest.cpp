// The PIN cache: its slots, the cache type, and its log records, which
// never hold the PIN.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "CoreTestSupport.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/PinCache.h"

namespace {

using namespace Cardloft::Core;

// Checks a single PIN slot first, by its result codes and raw bytes, then the cache that directs
// calls to a local or a remote slot by its type, and last what the cache logs. In the codes, 0 is
// success, 101 an invalid parameter, 104 a length that does not fit, 110 an empty slot and 112 a
// PIN that differs from the stored one. The steps within a test build on the state left by earlier
// ones, so their order matters. The test PIN has no terminating zero, so its length of 4 always
// goes with it.
const unsigned char kPin[] = {'K', 'q', '#', 'Z'};

// The slot's raw bytes: the PIN buffer follows the base's fields.
struct SlotBytes : LocalPinCache {
    // Adds no fields of its own, so offsets into the object are those of the slot class.
    SlotBytes() : LocalPinCache(nullptr) {}
};

TEST(CorePinCache, SlotEdgeCases) {
    LocalPinCache slot(nullptr);
    unsigned char buffer[32];
    unsigned int size = sizeof buffer;
    EXPECT_FALSE(slot.IsInitialized());
    EXPECT_EQ(slot.Read(buffer, &size), 110);
    EXPECT_EQ(slot.Update(kPin, 4), 110);
    EXPECT_EQ(slot.Write(kPin, 0), 101);
    EXPECT_EQ(slot.Write(nullptr, 4), 101);
    // One byte more than the 16 a slot holds; the same array with length 16 is accepted below.
    const unsigned char seventeen[17] = {};
    EXPECT_EQ(slot.Write(seventeen, 17), 104);
    EXPECT_FALSE(slot.IsInitialized());
    EXPECT_EQ(slot.Write(seventeen, 16), 0);
    // Replaces a 16-byte PIN with a shorter one; the later read has to report 4, not 16.
    EXPECT_EQ(slot.Write(kPin, 4), 0);
    EXPECT_EQ(slot.Write(seventeen, 17), 104);  // leaves the slot as it was

    // The size is the buffer's capacity on the way in and the PIN's length on the way out. With 3
    // for a 4-byte PIN the read fails, and the 0xAA fill shows that nothing was copied.
    size = 3;
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(slot.Read(buffer, &size), 104);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(size, 3u);
    size = 16;
    EXPECT_EQ(slot.Read(buffer, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(buffer, kPin, 4), 0);
    EXPECT_EQ(slot.Read(nullptr, &size), 101);
    EXPECT_EQ(slot.Read(buffer, nullptr), 101);

    EXPECT_EQ(slot.Update(kPin, 4), 0);
    const unsigned char other[] = {'K', 'q', '#', 'Y'};
    EXPECT_EQ(slot.Update(other, 4), 112);
    // The first three bytes match, but a prefix is not the same PIN, so the length counts in the
    // comparison.
    EXPECT_EQ(slot.Update(kPin, 3), 112);
    EXPECT_EQ(slot.Update(kPin, 0), 101);
    EXPECT_EQ(slot.Update(seventeen, 17), 104);
    slot.Clear();
    EXPECT_FALSE(slot.IsInitialized());
    EXPECT_EQ(slot.Read(buffer, &size), 110);
}

// Unused bytes are 0xFF: after a 4-byte PIN, 12 bytes 0xFF; after Clear, 16.
TEST(CorePinCache, SlotBufferLayout) {
    SlotBytes slot;
    // Skips the base part of the object to reach the buffer; a field placed between the two would
    // break this offset.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&slot) + sizeof(PinCacheBase);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(raw[i], 0xFF) << i;
    ASSERT_EQ(slot.Write(kPin, 4), 0);
    EXPECT_EQ(std::memcmp(raw, kPin, 4), 0);
    for (int i = 4; i < 16; ++i)
        EXPECT_EQ(raw[i], 0xFF) << i;
    slot.Clear();
    // Starts at 0 rather than 4, because clearing has to overwrite the PIN bytes too.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(raw[i], 0xFF) << i;
}

TEST(CorePinCache, CacheType) {
    PinCache cache(nullptr);
    unsigned char buffer[16];
    unsigned int size = sizeof buffer;
    ASSERT_EQ(cache.Write(kPin, 4), 0);
    cache.SetPinCacheType(1);  // clears the local PIN
    EXPECT_FALSE(cache.IsInitialized());
    const unsigned char remote[] = {'5', '5', '5', '5', '5'};
    ASSERT_EQ(cache.Write(remote, 5), 0);
    cache.SetPinCacheType(1);  // the same type: nothing happens
    EXPECT_TRUE(cache.IsInitialized());
    // The local slot is empty since the first switch. The remote PIN is out of view now but still
    // stored, as the read under type 7 shows.
    cache.SetPinCacheType(0);
    EXPECT_FALSE(cache.IsInitialized());
    ASSERT_EQ(cache.Write(kPin, 4), 0);
    cache.SetPinCacheType(7);  // any other value is the remote slot, which kept its PIN
    ASSERT_EQ(cache.Read(buffer, &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(buffer, remote, 5), 0);
    cache.Clear();  // the remote slot only
    EXPECT_FALSE(cache.IsInitialized());
    cache.SetPinCacheType(0);  // clears the local slot on the way
    EXPECT_FALSE(cache.IsInitialized());
}

TEST(CorePinCache, MoveTakesTheSlots) {
    PinCache first(nullptr);
    ASSERT_EQ(first.Write(kPin, 4), 0);
    PinCache second(std::move(first));
    EXPECT_TRUE(second.IsInitialized());
    // Using the moved-from cache is deliberate: it has to answer without slots instead of
    // crashing.
    EXPECT_FALSE(first.IsInitialized());
    EXPECT_EQ(first.Write(kPin, 4), 101);  // no slots left
    PinCache third(nullptr);
    third.SetPinCacheType(1);
    // The two caches start with types 1 and 0 and end with them exchanged, so the target sees the
    // PIN in the local slot it took over.
    third = std::move(second);
    EXPECT_TRUE(third.IsInitialized());
    EXPECT_EQ(third.GetPinCacheType(), 0);
    EXPECT_EQ(second.GetPinCacheType(), 1);
}

TEST(CorePinCache, LogHoldsEveryOperationButNeverThePin) {
    tolvane_testing::TempDir dir;
    const std::string file = dir.File("core.log");
    gLog.SetFileName(file.c_str());
    gLog.SetLevel(LogInfo);
    {
        PinCache cache(nullptr);
        unsigned char buffer[16];
        unsigned int size = sizeof buffer;
        cache.Write(kPin, 4);
        cache.Update(kPin, 4);
        cache.Read(buffer, &size);
        // A null size has to be logged as *size=0 without being read through.
        cache.Read(buffer, nullptr);
        cache.Clear();
        cache.Update(kPin, 4);
    }
    // The log is shared by the whole process, so it is switched off before the file is read and
    // before other tests run.
    gLog.SetLevel(LogOff);
    gLog.SetFileName("");
    const auto lines = cardloft_testing::Lines(file);
    // Two entries per log line, the level and the start of the message: 22 strings for 11 lines.
    // Clearing logs one line, the other calls two. Read is matched only up to 0x because the
    // buffer address varies.
    const char* const expected[] = {
        "| Info    | ", "PinCache::Write(-, -)",
        "| Info    | ", "PinCache::Write() => OK",
        "| Info    | ", "PinCache::Update(-, -)",
        "| Info    | ", "PinCache::Update() => OK",
        "| Info    | ", "PinCache::Read(0x",
        "| Info    | ", "PinCache::Read() => OK, *size=4",
        "| Info    | ", "PinCache::Read(0x",
        "| Error   | ", "PinCache::Read() => ERR_INVALID_PARAMETER, *size=0",
        "| Info    | ", "PinCache::Clear()",
        "| Info    | ", "PinCache::Update(-, -)",
        "| Error   | ", "PinCache::Update() => ERR_PIN_CACHE_EMPTY",
    };
    // Stops the test on a wrong count, since the loop below indexes the expected strings by log
    // line.
    ASSERT_EQ(lines.size(), std::size(expected) / 2);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[2 * i]), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(expected[2 * i + 1]), std::string::npos) << lines[i];
    }
    const std::string text = tolvane_testing::ReadFile(file);
    // The PIN as text and as hex, in both letter cases, with and without blanks: K q # Z is 4B 71
    // 23 5A.
    for (const char* secret : {"Kq#Z", "4B71235A", "4b71235a", "4B 71 23 5A", "4b 71 23 5a"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
