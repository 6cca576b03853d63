// The path search over BER-TLV data that reads the Starcos key
// descriptions: each mode of a path component over small hand-built
// records, the warning of a single-TLV level that holds more, and malformed
// data refused with the parser's error.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "QELCardloftCore/StarcosTlvSearch.h"
#include "tolvane_testing/common/Hex.h"

namespace {

using namespace Cardloft::Core;
using Path = std::vector<TLVPathComp>;

// The string's length is passed along, so zero bytes inside a record survive, and empty hex gives
// an empty array.
qelstd::QELArray<unsigned char> Data(const std::string& hex) {
    const std::string bytes = tolvane_testing::FromHex(hex);
    return qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Each hit comes back as the value alone, without tag and length, in upper-case hex, so expected
// strings must be upper case too. `index` is the path component the search starts at.
std::vector<std::string> Found(const Path& path, const std::string& hex, size_t index = 0) {
    std::vector<std::string> out;
    for (const auto& value : FindTLVObject(path, Data(hex), index))
        out.push_back(tolvane_testing::HexUpper(value.GetVector().data(), value.GetVector().size()));
    return out;
}

// Reads as: the first 7B, each B8 inside it, and in each of those one lone 89.
const Path kOaepPath{{0x7B, TLVPathComp::First}, {0xB8, TLVPathComp::Every}, {0x89, TLVPathComp::Single}};

TEST(StarcosTlvSearch, ModesWalkTheLevels) {
    struct Case {
        const char* what;
        Path path;
        std::string data;
        size_t index;
        std::vector<std::string> expected;
    };
    // In the second case the first 7B is 0x11 = 17 bytes long: a B6 template of 5 bytes, which is
    // skipped, and two B8 templates of 6 each, which give 1131 and 1132. The second 7B with 1133
    // stays out because its level takes the first match.
    const Case cases[] = {
        {"index past the path gives the data", kOaepPath, "0102", 3, {"0102"}},
        {"every confidentiality template of the first environment",
         kOaepPath,
         "7B11"
         "B6038401AA"
         "B8048902"
         "1131"
         "B8048902"
         "1132"
         "7B06B80489021133",
         0,
         {"1131", "1132"}},
        {"other tags are skipped",
         kOaepPath,
         "A0020000"
         "7B06B8048902"
         "1132",
         0,
         {"1132"}},
        {"mode 0 with another tag finds nothing", kOaepPath, "7B06B8048A021132", 0, {}},
        {"empty data finds nothing", kOaepPath, "", 0, {}},
        {"a long-form length field is read as encoded", {{0x7B, TLVPathComp::First}}, "7B810201020304", 0, {"0102"}},
        {"mode 1 takes the first match only", {{0x80, TLVPathComp::First}}, "800111800122", 0, {"11"}},
        {"mode 2 takes every match", {{0x80, TLVPathComp::Every}}, "800111810133800122", 0, {"11", "22"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Found(c.path, c.data, c.index), c.expected);
    }
}

TEST(StarcosTlvSearch, SingleLevelWithMoreThanOneTlvWarnsAndFindsNothing) {
    cardloft_testing::CoreLogCapture log;
    // Both TLVs carry the wanted tag, yet neither value is returned: the level must hold exactly
    // one. The index in the warning is the path position, here 0.
    EXPECT_TRUE(Found({{0x89, TLVPathComp::Single}}, "8902113189021132").empty());
    EXPECT_TRUE(log.Contains("Expected a single TLV in data at index 0, received multiple"));
}

TEST(StarcosTlvSearch, MalformedDataThrowsTheParsersError) {
    // In turn: 7B claims eight bytes but six follow; a tag has no length; 81 announces a length
    // byte that is absent; and the inner B8 claims nine bytes where its 7B has four left.
    for (const char* hex : {"7B08B80489021132", "7B", "7B81", "7B06B8098902113200"}) {
        SCOPED_TRACE(hex);
        EXPECT_THROW((void)Found(kOaepPath, hex), std::runtime_error);
    }
}

}  // namespace
