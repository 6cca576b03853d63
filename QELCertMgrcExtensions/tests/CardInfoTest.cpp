// The card information extension against the stand-in for the
// card-management product's module: the free eSign key slots per key
// family, the pair's release on every path, and the copy of every field of
// the core's card information, with the stand-in card's information bytes
// set per row (iconv decodes the client texts independently).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrcExtensions/CardInfo.h"
#include "StandInFixture.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/cards/TestCard.h"

using namespace QELCertMgrc;
using Starcos = QELCertMgrc::Extensions::Starcos::CardInfo;
using Core = Cardloft::Core::CardInfo;
using tolvane_testing::TestCard;

namespace {

// A stand-in setting that writes the bytes over the card information of
// slot 1 at the field's offset.
std::string InfoBytes(size_t offset, const std::string& bytes) {
    return "slot 1 card-info " + std::to_string(offset) + " " + tolvane_testing::HexUpper(bytes) + ";";
}

template <class T>
std::string BytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

size_t CallsOf(const std::vector<std::string>& calls, const std::string& name) {
    size_t count = 0;
    for (const std::string& call : calls)
        count += call.rfind(name, 0) == 0;
    return count;
}

// The threads of this process.
size_t ThreadCount() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

class CardInfoTest : public standin::StandInTest {
protected:
    Starcos& Info(unsigned long slot) {
        Starcos* info = MakeCard(slot).ConstructExtension<Starcos>();
        if (!info)
            throw std::runtime_error("no CardInfo");
        return *info;
    }
};

TEST_F(CardInfoTest, MainRoadCountsFreeSlotsPerKeyFamilyAndGivesTheCardAChangeDetector) {
    // A Starcos 3.7 card with four ECC slots, the second holding a key pair
    // (its private key is the card's object 0x201, after the container's
    // 0x200), two RSA 2048 slots and one RSA 4096 slot.
    tolvane_testing::TempDir dir;
    const std::string key = dir.File("ec.pem");
    ASSERT_EQ(0, tolvane_testing::Run(
                     {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key})
                     .exitCode);
    Start("slot 1 card-type 4;slot 1 pin 1 123456;slot 1 container eSign;slot 1 key-pair eSign " + key +
          ";slot 1 esign-of 0x40 1 1 0x301 0x311 1;slot 1 esign-of 0x40 2 2 0x201 0x202 1"
          ";slot 1 esign-of 0x40 3 3 0x303 0x313 1;slot 1 esign-of 0x40 4 4 0x304 0x314 1"
          ";slot 1 esign-of 0x82 5 5 0x305 0x315 1;slot 1 esign-of 0x82 6 6 0x306 0x316 1"
          ";slot 1 esign-of 0x84 7 7 0x307 0x317 1");
    {
        Cardloft::Core::ReaderCardPair* pair = Base(1).GetReaderCardPair().Get();
        ASSERT_EQ(nullptr, pair->GetCardChangeDetector());
    }
    Card& card = MakeCard(1);
    const size_t threads = ThreadCount();
    Starcos* built = card.ConstructExtension<Starcos>();
    ASSERT_NE(nullptr, built);
    Starcos& info = *built;
    // Reading the card information gave the pair its change detector, whose
    // first use started the card-change heartbeat thread.
    EXPECT_NE(nullptr, Base(1).GetReaderCardPair()->GetCardChangeDetector());
    EXPECT_GT(ThreadCount(), threads);

    EXPECT_EQ((uint64_t{4} << 32) | 3u, info.GetFreeKeySlotInfo(Starcos::ECC));
    EXPECT_EQ((uint64_t{2} << 32) | 2u, info.GetFreeKeySlotInfo(Starcos::RSA2048));
    EXPECT_EQ((uint64_t{1} << 32) | 1u, info.GetFreeKeySlotInfo(Starcos::RSA4096));
    ExpectReleased(1);

    // A kind without slots: 0, after one fetch and release of the pair.
    const size_t before = CallsOf(stand->Calls(), "C_GetReaderCardPair");
    EXPECT_EQ(0u, info.GetFreeKeySlotInfo(static_cast<Starcos::KeyType>(3)));
    EXPECT_EQ(before + 1, CallsOf(stand->Calls(), "C_GetReaderCardPair"));
    ExpectReleased(1);
}

TEST_F(CardInfoTest, FailuresGoThroughTheResultMappingAndForeignCardsGetNoExtension) {
    // Slot 2: a card whose information cannot be read (the card has gone).
    Start("slot 1 pin 1 123456;slot 1 result " + std::to_string(TestCard::kGetFreeEsignKeyPairList) +
          " 115;slot 2 pin 1 123456;slot 2 result " + std::to_string(TestCard::kGetCardInfo) + " 0");
    Starcos& info = Info(1);
    EXPECT_EQ("InvalidCardOperation " + std::to_string(CKR_TOKEN_NOT_PRESENT),
              standin::Outcome([&] { info.GetFreeKeySlotInfo(Starcos::ECC); }));
    ExpectReleased(1);
    EXPECT_EQ("InvalidCardOperation " + std::to_string(CKR_TOKEN_NOT_PRESENT),
              standin::Outcome([&] { MakeCard(2).ConstructExtension<Starcos>(); }));
    ExpectReleased(2);

    tolvane_testing::SoftHsmToken token("foreign");
    PKCS11Module softhsm(p11test::Wide(tolvane_testing::SoftHsmToken::ModulePath()));
    softhsm.Initialize();
    {
        Reader* reader = p11test::ReaderByLabel(softhsm.GetReaders(true, false), "foreign");
        ASSERT_NE(nullptr, reader);
        Card card(reader, false, nullptr, nullptr);
        EXPECT_EQ(nullptr, card.ConstructExtension<Starcos>());
        EXPECT_EQ("InvalidArgument card", standin::Outcome([&] { Starcos direct(&card); }));
    }
    softhsm.Finalize();
}

// What a row expects of the fields.
struct Expected {
    Starcos::Pin pins[3];
    Starcos::PinPolicy policies[2];
    bool forcePinChange;
};

Starcos::Pin PinOf(uint8_t tries, uint8_t counter, bool noTriesLeft, bool initialized, uint8_t minLength,
                   uint8_t secondLength, uint8_t maxLength) {
    return Starcos::Pin{tries, counter, noTriesLeft, initialized, minLength, secondLength, maxLength};
}

void ExpectPin(const Starcos::Pin& expected, const Starcos::Pin& actual, int index) {
    SCOPED_TRACE("PIN " + std::to_string(index + 1));
    EXPECT_EQ(expected.m_remainingTries, actual.m_remainingTries);
    EXPECT_EQ(expected.m_counter, actual.m_counter);
    EXPECT_EQ(expected.m_noTriesLeft, actual.m_noTriesLeft);
    EXPECT_EQ(expected.m_initialized, actual.m_initialized);
    EXPECT_EQ(expected.m_minLength, actual.m_minLength);
    EXPECT_EQ(expected.m_secondLength, actual.m_secondLength);
    EXPECT_EQ(expected.m_maxLength, actual.m_maxLength);
}

TEST_F(CardInfoTest, ReloadCopiesEveryFieldFromItsSource) {
    // PIN information bytes 0-9: in use 1 0 1, a fourth byte, no tries left
    // 0 1 0, remaining tries 3 0 2; the retry limits 3 5 7; lengths of the
    // PUK 5 to 8 and of the third PIN 6 to 10.
    const std::string pinInfo("\x01\x00\x01\x09\x00\x01\x00\x03\x00\x02", 10);
    const std::string limits = InfoBytes(offsetof(Core, m_maxTries), std::string("\x03\x05\x07", 3)) +
                               InfoBytes(offsetof(Core, m_pin2MinLength), BytesOf(uint32_t{5})) +
                               InfoBytes(offsetof(Core, m_pin2MaxLength), BytesOf(uint32_t{8})) +
                               InfoBytes(offsetof(Core, m_pin3MinLength), BytesOf(uint32_t{6})) +
                               InfoBytes(offsetof(Core, m_pin3MaxLength), BytesOf(uint32_t{10}));
    // The user PIN in use with tries left, as the stand-in's card reports it.
    const std::string usable = "slot 1 pin 1 123456;";
    const std::string blocked = "slot 1 pin 1 123456 0;";
    const std::string required6 = InfoBytes(offsetof(Core, m_pin1RequiredMinLength), BytesOf(uint32_t{6}));
    const std::string policies = "slot 1 pin-policy 0 4 12 0x03 7 9 90 0;slot 1 pin-policy 1 4 12 0x02 2 4 0 0;";
    // Policy bytes in the information, but the policy not read.
    const std::string unreadPolicy = InfoBytes(offsetof(Core, m_pinPolicy), std::string("\x04\x0c\x03\x07\x09", 5));
    // The stand-in's card has a PUK with three tries by default.
    const Starcos::Pin defaultPuk = PinOf(3, 0, false, true, 4, 4, 12);
    const Starcos::Pin defaultThird = PinOf(0, 0, false, false, 4, 4, 12);
    const struct {
        const char* name;
        std::string settings;
        Expected expected;
    } rows[] = {
        {"PIN information bytes",
         usable + InfoBytes(offsetof(Core, m_pinInfo), pinInfo) + limits,
         {{PinOf(3, 3, false, true, 4, 4, 12), PinOf(0, 5, true, false, 5, 5, 8), PinOf(2, 7, false, true, 6, 6, 10)},
          {},
          false}},
        {"policy read",
         usable + policies,
         {{PinOf(3, 0, false, true, 4, 4, 12), defaultPuk, defaultThird}, {{true, 9, 7}, {false, 4, 2}}, false}},
        {"policy not read",
         usable + unreadPolicy,
         {{PinOf(3, 0, false, true, 4, 4, 12), defaultPuk, defaultThird}, {}, false}},
        {"further length 6 over 4",
         usable + required6,
         {{PinOf(3, 0, false, true, 4, 6, 12), defaultPuk, defaultThird}, {}, true}},
        {"further length 6, no tries left",
         blocked + required6,
         {{PinOf(0, 0, true, true, 4, 6, 12), defaultPuk, defaultThird}, {}, false}},
        {"further length 0",
         usable + InfoBytes(offsetof(Core, m_pin1RequiredMinLength), BytesOf(uint32_t{0})),
         {{PinOf(3, 0, false, true, 4, 4, 12), defaultPuk, defaultThird}, {}, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.settings);
        Starcos& info = Info(1);
        for (int i = 0; i < 3; ++i)
            ExpectPin(row.expected.pins[i], info.m_pins[i], i);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("policy " + std::to_string(i + 1));
            EXPECT_EQ(row.expected.policies[i].m_flag0, info.m_pinPolicies[i].m_flag0);
            EXPECT_EQ(row.expected.policies[i].m_value4, info.m_pinPolicies[i].m_value4);
            EXPECT_EQ(row.expected.policies[i].m_value3, info.m_pinPolicies[i].m_value3);
        }
        EXPECT_EQ(row.expected.forcePinChange, info.ForcePinChange());
        ExpectReleased(1);
        Stop();
    }
}

// The wide text iconv makes of UTF-8.
std::wstring WideOf(const std::string& utf8) {
    const tolvane_testing::ProcessResult result =
        tolvane_testing::Run({"iconv", "-f", "UTF-8", "-t", "UTF-32LE"}, utf8);
    EXPECT_EQ(0, result.exitCode) << result.err;
    std::wstring wide(result.out.size() / 4, L'\0');
    std::memcpy(wide.data(), result.out.data(), wide.size() * 4);
    return wide;
}

TEST_F(CardInfoTest, TextsAndVersionComeFromTheirFieldsInTheirOrder) {
    const std::string client[3] = {"Žluťoučký kůň úpěl ďábelské ódy", "plain", std::string(64, 'x')};
    std::string settings = "slot 1 pin 1 123456;";
    for (int i = 0; i < 3; ++i)
        settings += InfoBytes(offsetof(Core, m_clientInfo) + 65 * static_cast<size_t>(i), client[i] + '\0');
    settings += InfoBytes(offsetof(Core, m_fsRecord5), std::string("ab\0", 3)) +
                InfoBytes(offsetof(Core, m_fsRecord6), std::string("cde\0", 4)) +
                InfoBytes(offsetof(Core, m_fsRecord7), std::string("0123456789\0", 11)) +
                InfoBytes(offsetof(Core, m_fsVersionMajor), std::string("\x03\x07", 2));
    Start(settings);
    Starcos& info = Info(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WideOf(client[i]), std::wstring(info.m_clientTexts[i])) << i;
    EXPECT_EQ("0123456789", std::string(info.m_shortTexts[0]));
    EXPECT_EQ("ab", std::string(info.m_shortTexts[1]));
    EXPECT_EQ("cde", std::string(info.m_shortTexts[2]));
    EXPECT_EQ(7, info.m_fsVersion[0]);
    EXPECT_EQ(3, info.m_fsVersion[1]);
}

}  // namespace
