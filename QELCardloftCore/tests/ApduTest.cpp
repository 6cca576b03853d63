// Command and response APDUs: the ISO/IEC 7816-4 cases in both length
// forms, the refusals with their texts, and the response's data objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "CryptoTestSupport.h"
#include "QELCardloftCore/Apdu.h"
#include "QELCardloftCore/CardloftCoreException.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::Bytes;
using cardloft_testing::CoreFailureOf;
using cardloft_testing::FromHexBytes;
using cardloft_testing::HexOf;

// Marks a missing length field; it has to differ from 0, because a present Le of 0 is a case of
// its own in the table.
constexpr long kAbsent = -1;

long ValueOr(const qelstd::optional<uint32_t>& field) {
    return field ? static_cast<long>(*field) : kAbsent;
}

// A fifth byte of 00 with more bytes after it announces two-byte lengths: 00b0000000 0100 carries
// Le 256, while 00b0000000 ends at that byte and is a short Le 0. Le 0 is kept as 0 and not turned
// into the maximum it requests.
TEST(ApduTest, CommandCasesInShortAndExtendedForm) {
    const struct {
        const char* apdu;
        long lc;
        const char* data;
        long le;
        bool extended;
    } cases[] = {
        {"00a4000c", kAbsent, "", kAbsent, false},       {"00b0000000", kAbsent, "", 0, false},
        {"00b0000010", kAbsent, "", 0x10, false},        {"00a4000c023f00", 2, "3f00", kAbsent, false},
        {"00a4000c023f0000", 2, "3f00", 0, false},       {"00b00000000100", kAbsent, "", 256, true},
        {"00b00000000000", kAbsent, "", 0, true},        {"00d600000000 02aabb", 2, "aabb", kAbsent, true},
        {"00d600000000 02aabb0000", 2, "aabb", 0, true}, {"00d600000000 02aabb0102", 2, "aabb", 0x102, true},
    };
    for (const auto& c : cases) {
        std::string hex = c.apdu;
        // The blanks in the table only set the length field apart; they must go before parsing so
        // that the first eight digits are the four header bytes.
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        SCOPED_TRACE(hex);
        const Bytes raw = FromHexBytes(hex);
        const CommandAPDU apdu(raw.data(), raw.size());
        EXPECT_EQ(HexOf(Bytes(apdu.m_header.begin(), apdu.m_header.end())), hex.substr(0, 8));
        EXPECT_EQ(ValueOr(apdu.m_lc), c.lc);
        EXPECT_EQ(HexOf(Bytes(apdu.m_data.begin(), apdu.m_data.end())), c.data);
        EXPECT_EQ(ValueOr(apdu.m_le), c.le);
        EXPECT_EQ(apdu.m_extended, c.extended);
    }
}

// In the short form only one Le byte may follow the data. 00a4000c013f000000 has Lc 1 and then
// three bytes too many, and 00a4000c023f promises two data bytes but brings one.
TEST(ApduTest, MalformedCommandsAndResponsesAreRefused) {
    const struct {
        const char* what;
        Bytes raw;
        bool response;
        int number;
        const wchar_t* message;
    } cases[] = {
        {"short Lc larger than the data", FromHexBytes("00a4000c023f"), false, 101,
         L"APDU length does not correspond to the value of Lc field."},
        {"short Lc smaller than the data", FromHexBytes("00a4000c013f000000"), false, 101,
         L"APDU length does not correspond to the value of Lc field."},
        {"lone extended marker", FromHexBytes("00a4000c0000"), false, 101, L""},
        {"extended Lc 0", FromHexBytes("00d60000000000aa"), false, 101, L"Invalid value of extended Lc field (0)."},
        {"extended Lc past the data", FromHexBytes("00d60000000003aabb"), false, 101,
         L"APDU length does not correspond to the value of Lc field."},
        {"three bytes", FromHexBytes("00a400"), false, 101, L"length < 4"},
        {"one-byte response", FromHexBytes("90"), true, 101, L"response APDU length < 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The constructors do the parsing, so building a temporary is enough to provoke the
        // failure.
        const auto failure = CoreFailureOf([&] {
            if (c.response)
                ResponseAPDU(c.raw.data(), c.raw.size());
            else
                CommandAPDU(c.raw.data(), c.raw.size());
        });
        EXPECT_EQ(failure.number, c.number);
        EXPECT_EQ(failure.message, c.message);
    }
    // The lengths 4 and 2 would pass the size checks, which leaves the null pointer as the sole
    // reason to fail. The command reports it as 100, apart from the 101 of malformed bytes.
    EXPECT_EQ(CoreFailureOf([] { CommandAPDU(nullptr, 4); }).number, 100);
    EXPECT_EQ(CoreFailureOf([] { ResponseAPDU(nullptr, 2); }).message, L"data = NULL");

    // The extended flag tells that the extended form was announced.
    const Bytes lone = FromHexBytes("00a4000c023f00");
    // The object starts from a valid short command. The second parse fails with 101 yet leaves the
    // flag set, so a caller can read the announced form after a refusal.
    CommandAPDU apdu(lone.data(), lone.size());
    const Bytes bad = FromHexBytes("00a4000c0000");
    EXPECT_EQ(CoreFailureOf([&] { apdu.ParseAPDU(bad.data(), bad.size()); }).number, 101);
    EXPECT_TRUE(apdu.m_extended);
}

TEST(ApduTest, ResponseStatusDataAndObjects) {
    const Bytes bare = FromHexBytes("9000");
    ResponseAPDU ok(bare.data(), bare.size());
    EXPECT_EQ(HexOf(Bytes(ok.m_sw.begin(), ok.m_sw.end())), "9000");
    EXPECT_TRUE(ok.m_data.empty());
    EXPECT_TRUE(ok.GetDataObjects().empty());

    const Bytes secured = FromHexBytes(
        "990290008e080102030405060708"
        "6282");
    ResponseAPDU response(secured.data(), secured.size());
    EXPECT_EQ(HexOf(Bytes(response.m_sw.begin(), response.m_sw.end())), "6282");
    // The last two bytes are the status; the data is 99 02 with 2 bytes and 8e 08 with 8 bytes, so
    // 4 + 10 = 14.
    EXPECT_EQ(response.m_data.size(), 14u);
    const auto& objects = response.GetDataObjects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_TRUE(objects[0].m_tag == 0x99);
    EXPECT_EQ(HexOf(Bytes(objects[0].m_value.begin(), objects[0].m_value.end())), "9000");
    EXPECT_TRUE(objects[1].m_tag == 0x8E);
    EXPECT_EQ(HexOf(Bytes(objects[1].m_value.begin(), objects[1].m_value.end())), "0102030405060708");
    EXPECT_TRUE(response.m_parsed);

    // A malformed object fails on every call, not just the first.
    const Bytes broken = FromHexBytes("879000");
    // Without the status 9000 only the tag 87 is left, with no length. Construction still
    // succeeds, because the objects are parsed on the first GetDataObjects.
    ResponseAPDU damaged(broken.data(), broken.size());
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        EXPECT_NE(CoreFailureOf([&] { damaged.GetDataObjects(); }).number, 0);
        EXPECT_FALSE(damaged.m_parsed);
    }
}

}  // namespace
