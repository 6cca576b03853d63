// Card information, its defaults and last-change time, and the lookups of
// the key-slot and curve-parameter tables.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "QELCardloftCore/CardInfo.h"
#include "tolvane_testing/common/Environment.h"
#include "tolvane_testing/common/Process.h"

namespace {

using namespace Cardloft::Core;

// Serves both a fresh CardInfo and one after Clear(), so the two states are held to the same
// values. The EXPECT checks let one run report every field that differs. A default added to
// CardInfo is tested in both states once it is listed here.
void ExpectDefaults(const CardInfo& info) {
    EXPECT_EQ(info.m_pin1MinLength, 4u);
    EXPECT_EQ(info.m_pin1MaxLength, 12u);
    EXPECT_EQ(info.m_pin2MinLength, 4u);
    EXPECT_EQ(info.m_pin2MaxLength, 12u);
    EXPECT_EQ(info.m_pin3MinLength, 4u);
    EXPECT_EQ(info.m_pin3MaxLength, 12u);
    EXPECT_EQ(info.m_pin1RequiredMinLength, 0u);
    // Two policy members start nonzero, m_maxLength at 0xFF and m_byte4 at 1, so a Clear() that
    // only zero-filled the entries would fail here.
    for (const auto& policy : info.m_pinPolicy) {
        EXPECT_EQ(policy.m_minLength, 0);
        EXPECT_EQ(policy.m_maxLength, 0xFF);
        EXPECT_EQ(policy.m_flags, 0);
        EXPECT_EQ(policy.m_byte4, 1);
        EXPECT_EQ(policy.m_byte5, 0);
        EXPECT_EQ(policy.m_maxAgeDays, 0);
        EXPECT_EQ(policy.m_byte8, 0);
    }
    EXPECT_EQ(info.m_pinPolicyValid, 0);
    EXPECT_EQ(info.m_cardFlags, 0u);
    EXPECT_EQ(info.m_totalMemory, 0u);
    EXPECT_EQ(info.m_freeMemory, 0u);
    EXPECT_STREQ(info.m_cardNumber, "");
    EXPECT_STREQ(info.m_cardName, "");
    EXPECT_STREQ(info.m_pinInfo.m_lastChange, "");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info.m_maxTries[i], 0);
        EXPECT_EQ(info.m_pinInfo.m_tries[i], 0);
        EXPECT_STREQ(info.m_clientInfo[i], "");
    }
}

TEST(CoreCardInfo, DefaultsAndClear) {
    CardInfo info;
    ExpectDefaults(info);
    // These 32 characters and their NUL need a field of at least 33 bytes.
    std::strcpy(info.m_cardNumber, "0123456789ABCDEF0123456789ABCDEF");
    std::strcpy(info.m_cardName, "QEL Starcos 3.7 eSign");
    // Each value set here differs from its default, for example 8 against 0xFF, so a reset that
    // skipped one of these fields would show.
    info.m_pinPolicy[1].m_maxLength = 8;
    info.m_pinPolicyValid = 1;
    info.m_pin1MaxLength = 8;
    info.m_totalMemory = 129909;
    info.m_pinInfo.m_tries[2] = 3;
    info.Clear();
    ExpectDefaults(info);
}

TEST(CoreCardInfo, CardTypeNames) {
    // The index is the numeric card type: 1 to 4 have names, while 0 and 5, one past the last
    // named type, both give the unknown name.
    const char* const names[] = {"CardTypeUnknown",        "CardTypeStarcos30", "CardTypeStarcos35",
                                 "CardTypeStarcos35eSIGN", "CardTypeStarcos37", "CardTypeUnknown"};
    for (int type = 0; type <= 5; ++type)
        EXPECT_STREQ(CardTypeToString(static_cast<CardType>(type)), names[type]) << type;
    EXPECT_STREQ(CardTypeToString(static_cast<CardType>(-1)), "CardTypeUnknown");
}

// The digits are UTC whatever TZ says.
TEST(CoreCardInfo, LastChangeIsUtc) {
    // The date command gives an expected value that does not depend on the code under test:
    // 1706782530 for this moment.
    const auto expected = tolvane_testing::Run({"date", "-u", "-d", "2024-02-01 10:15:30", "+%s"});
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    const time_t seconds = static_cast<time_t>(std::stoll(expected.out));
    CardInfo info;
    // Day, month, year, then the time: 01 02 2024 10 15 30. The 15 bytes are 14 digits and the
    // NUL.
    std::memcpy(info.m_pinInfo.m_lastChange, "01022024101530", 15);
    // Prague is one hour ahead of UTC in February and Kiritimati 14, so a conversion through local
    // time would be off by 3600 or 50400 seconds.
    for (const char* zone : {"UTC", "Europe/Prague", "Pacific/Kiritimati"}) {
        SCOPED_TRACE(zone);
        tolvane_testing::EnvOverride tz("TZ", std::string(zone));
        // Makes the C library take up the TZ value just set.
        tzset();
        EXPECT_EQ(info.m_pinInfo.LastChangeAsTimeT(), seconds);
        EXPECT_EQ(std::chrono::system_clock::to_time_t(info.m_pinInfo.LastChangeAsTimePoint()), seconds);
    }
    // Runs after the last override has gone out of scope, so that later tests do not keep its
    // zone.
    tzset();
}

TEST(CoreCardInfo, UnreadLastChangeThrows) {
    CardInfo info;
    // A fresh record holds an empty string, which has to throw instead of passing for a real time.
    EXPECT_THROW(info.m_pinInfo.LastChangeAsTimeT(), std::invalid_argument);
    // The letters stand in the year, with the length and the other digits still right.
    std::memcpy(info.m_pinInfo.m_lastChange, "0102xx24101530", 15);
    EXPECT_THROW(info.m_pinInfo.LastChangeAsTimePoint(), std::invalid_argument);
    // A field without its NUL is read within the field.
    std::memset(info.m_pinInfo.m_lastChange, '1', sizeof info.m_pinInfo.m_lastChange);
    // All ones read as 11.11.1111 11:11:11, a valid date, so the content itself gives no reason to
    // throw.
    EXPECT_NO_THROW(info.m_pinInfo.LastChangeAsTimeT());
}

TEST(CoreCardInfo, KeySlotLookups) {
    const EsignKeyList list{
        {0x01, 0x81, 0xC101, 0xC201, CardAuthEsignPin1},
        {0x02, 0x82, 0xC102, 0xC202, CardAuthEsignPin2},
        {0x02, 0x83, 0xC103, 0xC203, CardAuthPin},  // a second record id 2: the first wins
    };
    auto item = list.GetByKeyRecordId(0x02);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->m_keyNumber, 0x82);
    EXPECT_EQ(list.GetByKeyNumber(0x83)->m_privateKeyFileId, 0xC103u);
    EXPECT_EQ(list.GetByPrivateKeyFileId(0xC101)->m_authId, CardAuthEsignPin1);
    EXPECT_EQ(list.GetByPublicKeyFileId(0xC203)->m_keyRecordId, 0x02);
    EXPECT_FALSE(list.GetByKeyRecordId(0x07).has_value());
    EXPECT_FALSE(list.GetByKeyNumber(0x84).has_value());
    // 0xC201 is in the list, but as a public key file; each lookup compares its own column only.
    EXPECT_FALSE(list.GetByPrivateKeyFileId(0xC201).has_value());
    EXPECT_FALSE(list.GetByPublicKeyFileId(0xC101).has_value());

    EXPECT_TRUE(EsignKeyList::empty.IsEmpty());
    EXPECT_FALSE(EsignKeyList::empty.GetByKeyNumber(0x81).has_value());
    EXPECT_FALSE(EsignKeyList::empty.GetByKeyRecordId(0).has_value());
    EXPECT_FALSE(EsignKeyList::empty.GetByPrivateKeyFileId(0).has_value());
    EXPECT_FALSE(EsignKeyList::empty.GetByPublicKeyFileId(0).has_value());
}

TEST(CoreCardInfo, CurveParameterLookups) {
    const unsigned char p384[] = {0xFF, 0xFF, 0xFF};
    // The first and third entries share curve id 0x0D but differ in file id, so the curve lookup
    // stops at the first while the file lookup can still reach the third.
    const EF_PARAM_Entry entries[] = {
        {0x0D, 0xC00D, qelstd::QELArray<unsigned char>(qelstd::QELVector<unsigned char>(p384, 3))},
        {0x0E, 0xC00E, {}},
        {0x0D, 0xC00F, {}},
    };
    const EF_PARAM_List list{entries, 3};
    // The result points into the caller's array, so it is valid only as long as that array lives.
    ASSERT_EQ(list.GetByCurveId(0x0D), &entries[0]);
    EXPECT_EQ(list.GetByCurveId(0x0D)->m_params.GetSize(), 3u);
    EXPECT_EQ(list.GetByFileId(0xC00F), &entries[2]);
    EXPECT_EQ(list.GetByCurveId(0x0F), nullptr);
    EXPECT_EQ(list.GetByFileId(0xC010), nullptr);
    // Only the first m_count entries count.
    const EF_PARAM_List shorter{entries, 1};
    EXPECT_EQ(shorter.GetByCurveId(0x0E), nullptr);
    const EF_PARAM_List empty{nullptr, 0};
    EXPECT_EQ(empty.GetByCurveId(0x0D), nullptr);
    EXPECT_EQ(empty.GetByFileId(0xC00D), nullptr);
    // A count of 5 with no array: a loop guarded by the count alone would read through the null
    // pointer.
    const EF_PARAM_List nullWithCount{nullptr, 5};
    EXPECT_EQ(nullWithCount.GetByCurveId(0x0D), nullptr);
}

}  // namespace
