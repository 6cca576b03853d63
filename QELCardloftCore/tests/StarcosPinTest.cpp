// PIN verification, the PIN files and the audit log of the four Starcos
// card classes against the software card's profiles through the test
// binary's pcscd. Every case is judged by the software card: its counters,
// its security state, its files and the commands it received (with their
// secure-messaging class byte), never by the classes' cache alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/Log.h"
#include "StarcosTestSupport.h"
#include "tolvane_testing/Process.h"

namespace {

using namespace starcos_testing;
using tolvane_testing::StarcosPinFiles;
using tolvane_testing::StarcosPins;

const VpcdReader kReader{"Tolvane Starcos PIN Card", 0x9D71};
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

constexpr uint16_t kPinInfoFile = 0x5620;
constexpr uint16_t kStatusFile = 0x56A0;
constexpr uint16_t kPolicyFile = 0x56B0;
constexpr uint16_t kHistoryFile = 0x56C0;
constexpr uint16_t kAuditFile = 0x56D0;
constexpr int kPolicyBroken = 133;
constexpr int kPinExpired = 134;

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

const Bytes kPin = StarcosPins{}.pin;
const Bytes kPuk = StarcosPins{}.puk;
const Bytes kFurther = StarcosPins{}.further;
const Bytes kWrong = Text("999999");

class StarcosPinTest : public StarcosCardFixture {
protected:
    StarcosPinTest() : StarcosCardFixture(kReader) {}

    StarcosKind KindOf() const { return GetParam().kind; }
    tolvane_testing::StarcosReferences Refs() const { return tolvane_testing::StarcosPinReferences(KindOf()); }

    // A new layout with these PIN files and a new pair.
    void Fresh(const StarcosPinFiles& files = StarcosPinFiles{}) {
        m_pair.reset();
        LayOut();
        tolvane_testing::PersonaliseStarcosPins(Card(), KindOf(), files);
        Card().ClearLog();
        m_pair = std::make_unique<StarcosPair>(GetParam(), m_reader.Slot(1), true);
    }
    // Opens the card, reads its information and forgets the commands.
    CardInfo* Ready() {
        EXPECT_EQ(m_pair->card->Open(), OK);
        CardInfo* info = m_pair->card->GetCardInfo(true);
        Card().ClearLog();
        return info;
    }
    int Login(CardAuthId id, const Bytes& pin, bool flag = false) {
        return m_pair->card->Login(id, pin.data(), static_cast<unsigned int>(pin.size()), flag);
    }
    // LoginInternal with `force`; 3.0 has none (-1).
    int Forced(CardAuthId id, const Bytes& pin) {
        const auto length = static_cast<unsigned int>(pin.size());
        if (auto* c = dynamic_cast<Starcos35Card*>(m_pair->card))
            return c->LoginInternal(id, pin.data(), length, true, false);
        if (auto* c = dynamic_cast<Starcos35eSignCard*>(m_pair->card))
            return c->LoginInternal(id, pin.data(), length, true, Card::SelectPath, false);
        if (auto* c = dynamic_cast<Starcos37Card*>(m_pair->card))
            return c->LoginInternal(id, pin.data(), length, true, Card::SelectPath, false);
        return -1;
    }
    // The commands sent that begin with `prefix` (hex).
    size_t SentWith(const std::string& prefix) {
        const Apdus wire = Wire(Card());
        return static_cast<size_t>(std::count_if(wire.begin(), wire.end(), [&prefix](const std::string& apdu) {
            return apdu.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    static std::string Verify(int reference) {
        char text[16];
        std::snprintf(text, sizeof text, "002000%02X", reference);
        return text;
    }
    // The 3.0/3.5 PIN information file's counter and blocked records of `id`.
    Bytes FileRecord(unsigned int number) { return Card().Records(kPinInfoFile).at(number - 1); }
};

INSTANTIATE_TEST_SUITE_P(Starcos30, StarcosPinTest, ::testing::Values(kKinds[0]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35, StarcosPinTest, ::testing::Values(kKinds[1]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35eSign, StarcosPinTest, ::testing::Values(kKinds[2]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos37, StarcosPinTest, ::testing::Values(kKinds[3]), KindName);

TEST_P(StarcosPinTest, CardInformationCarriesTheCardsCounters) {
    ASSERT_NE(Ready(), nullptr);
    const CardInfo* info = m_pair->card->GetCardInfo(false);
    ASSERT_NE(info, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(info->m_pinInfo.m_inUse[i], 1) << i;
    EXPECT_EQ(info->m_pinInfo.m_tries[0], Card().TriesLeft(Refs().pin));
    EXPECT_EQ(info->m_pinInfo.m_tries[1], Card().TriesLeft(Refs().puk));
    EXPECT_EQ(info->m_pinInfo.m_tries[2], Card().TriesLeft(Refs().further));
    EXPECT_EQ(info->m_cardFlags & 0x0Eu, 0x0Eu);
    if (IsEsign()) {
        // The PUK's counter comes from its key-description record.
        EXPECT_EQ(info->m_pinStatusEx[3], Card().TriesLeft(Refs().pin));
        EXPECT_EQ(info->m_pinStatusEx[4], Card().TriesLeft(Refs().esign1));
    }
    if (KindOf() == StarcosKind::Starcos37) {
        EXPECT_STREQ(info->m_pinInfo.m_lastChange, StarcosPinFiles{}.lastChange.c_str());
        EXPECT_EQ(info->m_pin1MinLength, 6u);
        EXPECT_EQ(info->m_pinPolicyValid, 1);
    }
}

// The login table of every kind: each row starts from a fresh card.
TEST_P(StarcosPinTest, LoginTable) {
    const bool esign = IsEsign();
    const bool hasForce = KindOf() != StarcosKind::Starcos30;
    const StarcosKind kind = KindOf();

    // The user PIN right and wrong.
    {
        SCOPED_TRACE("right PIN");
        Fresh();
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin, kPin), OK);
        EXPECT_TRUE(Card().Verified(Refs().pin));
        EXPECT_EQ(SentWith(Verify(Refs().pin)), 1u);
    }
    {
        SCOPED_TRACE("wrong PIN");
        Fresh();
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin, kWrong), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(Card().TriesLeft(Refs().pin), 2);
        EXPECT_FALSE(Card().Verified(Refs().pin));
        EXPECT_EQ(m_pair->card->GetCardInfo(false)->m_pinInfo.m_tries[0], 2);
        if (!esign) {
            // The file's copy follows the card: counter record 7, blocked 4.
            EXPECT_EQ(FileRecord(7), (Bytes{0x07, 0x01, 0x02}));
            EXPECT_EQ(FileRecord(4), (Bytes{0x04, 0x01, 0x00}));
        }
    }
    {
        SCOPED_TRACE("PUK");
        Fresh();
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPuk, kPuk), OK);
        // 3.0 and 3.5 VERIFY the PUK; the eSign kinds change it to itself.
        Bytes changed{0x00, 0x24, 0x00, static_cast<unsigned char>(Refs().puk),
                      static_cast<unsigned char>(2 * kPuk.size())};
        changed.insert(changed.end(), kPuk.begin(), kPuk.end());
        changed.insert(changed.end(), kPuk.begin(), kPuk.end());
        EXPECT_EQ(SentWith(Verify(Refs().puk)), esign ? 0u : 1u);
        EXPECT_EQ(SentWith(HexOf(changed)), esign ? 1u : 0u);
        EXPECT_EQ(Card().PinValue(Refs().puk), kPuk);
    }
    {
        SCOPED_TRACE("further PIN");
        Fresh();
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin3, kFurther), OK);
        EXPECT_TRUE(Card().Verified(Refs().further));
        if (esign) {
            // Its DF is selected first.
            const Apdus wire = Wire(Card());
            ASSERT_GE(wire.size(), 3u);
            EXPECT_EQ(wire[wire.size() - 2], "00A4010C023F50");
        }
    }
    {
        SCOPED_TRACE("uninitialised PIN");
        StarcosPinFiles files;
        files.initialised[0] = false;
        Fresh(files);
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin, kPin), ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
        EXPECT_TRUE(Card().Commands().empty());
        if (hasForce) {
            EXPECT_EQ(Forced(CardAuthPin, kPin), OK);
            EXPECT_EQ(SentWith(Verify(Refs().pin)), 1u);
            EXPECT_TRUE(Card().Verified(Refs().pin));
        }
    }
    {
        SCOPED_TRACE("last try, then blocked");
        Fresh();
        Card().SetTries(Refs().pin, 1);
        if (esign)
            Card().SetTries(Refs().esign1, 1);
        if (kind == StarcosKind::Starcos35eSign)
            Card().SetTries(Refs().esign2, 1);
        const CardInfo* info = Ready();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(Login(CardAuthPin, kWrong), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(Card().TriesLeft(Refs().pin), 0);
        EXPECT_EQ(info->m_pinInfo.m_tries[0], 0);
        EXPECT_EQ(info->m_pinInfo.m_blocked[0], 1);
        if (!esign) {
            EXPECT_EQ(FileRecord(4), (Bytes{0x04, 0x01, 0x01}));
        }
        Card().ClearLog();
        EXPECT_EQ(Login(CardAuthPin, kPin), ERR_CARD_AUTH_CODE_BLOCKED);
        // The eSign kinds know the logical PIN is blocked; 3.0 and 3.5 ask.
        EXPECT_EQ(SentWith(Verify(Refs().pin)), esign ? 0u : 1u);
        EXPECT_FALSE(Card().Verified(Refs().pin));
    }
    {
        SCOPED_TRACE("input and state");
        Fresh();
        EXPECT_EQ(Login(CardAuthPin, kPin), ERR_CARD_NOT_OPEN);
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(m_pair->card->Login(CardAuthPin, nullptr, 6, false), ERR_INVALID_PARAMETER);
        EXPECT_EQ(Login(CardAuthPin, Text("123")), ERR_INVALID_PARAMETER);
        EXPECT_EQ(Login(CardAuthPin, Text("1234567890123")), ERR_INVALID_PARAMETER);
        EXPECT_EQ(Login(static_cast<CardAuthId>(0), kPin), ERR_INVALID_PARAMETER);
        EXPECT_EQ(Login(static_cast<CardAuthId>(6), kPin), ERR_INVALID_PARAMETER);
        if (!esign) {
            EXPECT_EQ(Login(CardAuthEsignPin1, kPin), ERR_INVALID_PARAMETER);
        }
        if (kind == StarcosKind::Starcos37) {
            EXPECT_EQ(Login(CardAuthEsignPin2, kPin), ERR_INVALID_PARAMETER);
        }
        EXPECT_TRUE(Card().Commands().empty());
    }
}

TEST_P(StarcosPinTest, LogoutEndsTheVerification) {
    // A closed card: nothing sent.
    EXPECT_EQ(m_pair->card->Logout(), OK);
    EXPECT_TRUE(Card().Commands().empty());
    ASSERT_NE(Ready(), nullptr);
    ASSERT_EQ(Login(CardAuthPin, kPin), OK);
    ASSERT_TRUE(Card().Verified(Refs().pin));
    Card().ClearLog();
    EXPECT_EQ(m_pair->card->Logout(), OK);
    EXPECT_EQ(Wire(Card()), (Apdus{"00A4000C023F00", "0022F301"}));
    EXPECT_FALSE(Card().Verified(Refs().pin));
    const std::string cls = std::string(GetParam().name) + "Card";
    EXPECT_EQ(m_log.Count(cls + "::Logout() => 0"), 2u);
}

TEST_P(StarcosPinTest, AuthCodeNumbers) {
    struct Case {
        StarcosKind kind;
        unsigned int references[6];  // CardAuthId 0 to 5
    };
    const Case cases[] = {{StarcosKind::Starcos35eSign, {0, 0x06, 0x07, 0x83, 0x81, 0x86}},
                          {StarcosKind::Starcos37, {0, 0x06, 0x07, 0x83, 0x81, 0}}};
    if (!IsEsign())
        GTEST_SKIP() << "3.0 and 3.5 use the id itself";
    for (const Case& c : cases) {
        for (int id = 0; id <= 5; ++id) {
            const auto authId = static_cast<CardAuthId>(id);
            const unsigned int got = c.kind == StarcosKind::Starcos37 ? Starcos37Card::getAuthCodeNumber(authId)
                                                                      : Starcos35eSignCard::getAuthCodeNumber(authId);
            EXPECT_EQ(got, c.references[id]) << id;
        }
    }
}

// 3.5 eSign keeps its three physical PINs in step.
TEST_P(StarcosPinTest, PhysicalPinsFollowTheLogicalOne) {
    if (KindOf() != StarcosKind::Starcos35eSign)
        GTEST_SKIP() << "the three physical PINs are 3.5 eSign's";
    const auto refs = Refs();
    const auto counters = [this, &refs] {
        return std::vector<int>{Card().TriesLeft(refs.pin), Card().TriesLeft(refs.esign1),
                                Card().TriesLeft(refs.esign2)};
    };
    {
        SCOPED_TRACE("wrong PIN with counters 3, 2, 3");
        Fresh();
        Card().SetTries(refs.esign1, 2);
        const CardInfo* info = Ready();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_pinInfo.m_tries[0], 2);  // the logical counter
        EXPECT_EQ(Login(CardAuthPin, kWrong), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(counters(), (std::vector<int>{2, 1, 3}));
        EXPECT_EQ(info->m_pinInfo.m_tries[0], 1);
        EXPECT_EQ(SentWith(Verify(refs.esign1)), 1u);
        EXPECT_EQ(SentWith(Verify(refs.esign2)), 0u);
    }
    {
        SCOPED_TRACE("right PIN with counters 3, 2, 3");
        Fresh();
        Card().SetTries(refs.esign1, 2);
        const CardInfo* info = Ready();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(Login(CardAuthPin, kPin), OK);
        EXPECT_EQ(counters(), (std::vector<int>{3, 3, 3}));
        EXPECT_EQ(info->m_pinInfo.m_tries[0], 3);
        EXPECT_TRUE(Card().Verified(refs.esign1));
        EXPECT_FALSE(Card().Verified(refs.esign2));
    }
    {
        SCOPED_TRACE("equal counters");
        Fresh();
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin, kWrong), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(counters(), (std::vector<int>{2, 3, 3}));
        EXPECT_EQ(SentWith("002000"), 1u);
    }
}

TEST_P(StarcosPinTest, PukRecordOfTheEsignKinds) {
    if (!IsEsign())
        GTEST_SKIP() << "3.0 and 3.5 keep the PUK's counter in their file";
    const std::string cls = std::string(GetParam().name) + "Card";
    {
        SCOPED_TRACE("deactivated PUK");
        Card().Deactivate(Refs().puk);
        const CardInfo* info = Ready();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_pinInfo.m_tries[1], 0);
        EXPECT_EQ(info->m_pinInfo.m_blocked[1], 1);
        EXPECT_TRUE(m_log.Contains(
            cls + "::readCardPinInfo() : PUK reference data not usable: \u2013 The password is deactivated"));
    }
    struct Case {
        const char* what;
        Bytes record;
        int result;
    };
    const std::vector<Case> cases{
        {"no tag 96", {0x83, 0x01, 0x07, 0x91, 0x02, 0xFF, 0xFF}, ERR_CARD_DATA_INVALID},
        {"short 96", {0x96, 0x01, 0x03}, ERR_CARD_DATA_INVALID},
        {"tag 91 of 3 bytes", {0x91, 0x03, 0x00, 0x00, 0x00, 0x96, 0x02, 0x03, 0x03}, ERR_CARD_DATA_INVALID},
        {"a length past the end", {0x96, 0x05, 0x03, 0x03}, ERR_CARD_DATA_INVALID},
        {"96 alone", {0x96, 0x02, 0x02, 0x03}, OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // The record as stored replaces the one that mirrors the PUK.
        std::vector<Bytes> records = Card().Records(0x0013);
        records.push_back(c.record);
        Card().SetRecords(0x0013, records);
        ASSERT_EQ(m_pair->card->Open(), OK);
        const std::string exit = cls + "::readCardPinInfo() => " + std::to_string(c.result);
        const size_t before = m_log.Count(exit);
        const CardInfo* info = m_pair->card->GetCardInfo(true);
        EXPECT_EQ(info != nullptr, c.result == OK);
        EXPECT_EQ(m_log.Count(exit), before + 1);
        if (info) {
            EXPECT_EQ(info->m_pinInfo.m_tries[1], 2);
        }
    }
}

// 3.0 and 3.5 write a counter the card disagrees with back to their file.
TEST_P(StarcosPinTest, FileCountersFollowTheCard) {
    if (IsEsign())
        GTEST_SKIP() << "the eSign kinds keep no counters in a file";
    struct Case {
        int cardTries;
        Bytes counter;
        Bytes blocked;
    };
    const std::vector<Case> cases{{1, {0x07, 0x01, 0x01}, {0x04, 0x01, 0x00}},
                                  {0, {0x07, 0x01, 0x00}, {0x04, 0x01, 0x01}},
                                  {3, {0x07, 0x01, 0x03}, {0x04, 0x01, 0x00}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cardTries);
        Fresh();
        Card().SetTries(Refs().pin, c.cardTries);
        const CardInfo* info = Ready();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(FileRecord(7), c.counter);
        EXPECT_EQ(FileRecord(4), c.blocked);
        EXPECT_EQ(info->m_pinInfo.m_tries[0], c.cardTries);
    }
}

// Starcos 3.7's policy: lengths, character classes and the validity period.
TEST_P(StarcosPinTest, PolicyOfStarcos37) {
    if (KindOf() != StarcosKind::Starcos37)
        GTEST_SKIP() << "the PIN policy is checked by 3.7";
    struct Case {
        const char* what;
        uint8_t flags, allowed, required;
        std::string pin;
        int result;  // before the card: 133 or 101; else what the card says
    };
    const std::vector<Case> cases{
        {"digits only, upper case required", 0x01, 0x07, 0x03, "123456", kPolicyBroken},
        {"lower and digits, upper required", 0x01, 0x07, 0x03, "abc123", kPolicyBroken},
        {"upper, lower and digits", 0x01, 0x07, 0x03, "aBc123", ERR_CARD_AUTH_CODE_INVALID},
        {"space is special", 0x01, 0x0F, 0x00, "12 456", ERR_CARD_AUTH_CODE_INVALID},
        {"tilde is special", 0x01, 0x0F, 0x00, "12~456", ERR_CARD_AUTH_CODE_INVALID},
        {"DEL is other", 0x01, 0x0F, 0x00, std::string("12\x7F") + "456", kPolicyBroken},
        {"80 is other", 0x01, 0x0F, 0x00, std::string("12\x80") + "456", kPolicyBroken},
        {"other allowed", 0x01, 0x1F, 0x00, std::string("12\x80") + "456", ERR_CARD_AUTH_CODE_INVALID},
        {"special required", 0x01, 0x0F, 0x08, "123456", kPolicyBroken},
        {"rule off", 0x00, 0x01, 0x02, "abcdef", ERR_CARD_AUTH_CODE_INVALID},
        {"too short for the policy", 0x00, 0x00, 0x00, "12345", ERR_INVALID_PARAMETER},
        {"too long for the policy", 0x00, 0x00, 0x00, "123456789", ERR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StarcosPinFiles files;
        files.pinPolicy = {6, 8, c.flags, c.allowed, c.required, 0, 0, 0};
        Fresh(files);
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin, Text(c.pin)), c.result);
        const bool sent = c.result != kPolicyBroken && c.result != ERR_INVALID_PARAMETER;
        EXPECT_EQ(SentWith(Verify(Refs().pin)), sent ? 1u : 0u);
    }
    // An operator's reader (and a PIN pad) check the PIN themselves.
    StarcosPinFiles files;
    files.pinPolicy = {6, 8, 0x01, 0x07, 0x03, 0, 0, 0};
    Fresh(files);
    ASSERT_NE(Ready(), nullptr);
    m_pair->pair.SetReaderType(ReaderTypeOperatorORGA);
    EXPECT_EQ(Login(CardAuthPin, kPin), OK);
    EXPECT_TRUE(Card().Verified(Refs().pin));
}

TEST_P(StarcosPinTest, ExpiredPinOfStarcos37) {
    if (KindOf() != StarcosKind::Starcos37)
        GTEST_SKIP() << "the validity period is 3.7's";
    // Validity 0 days: expired right after the last change.
    StarcosPinFiles files;
    files.pinPolicy = {6, 8, 0x02, 0x1F, 0x00, 0x00, 0x00, 0x00};
    Fresh(files);
    ASSERT_NE(Ready(), nullptr);
    EXPECT_EQ(Login(CardAuthPin, kPin, false), kPinExpired);
    EXPECT_TRUE(Card().Commands().empty());
    // Checked on request: verified, logged out again, and still 134.
    EXPECT_EQ(Login(CardAuthPin, kPin, true), kPinExpired);
    EXPECT_EQ(Wire(Card()), (Apdus{HexOf([] {
                                       Bytes verify{0x00, 0x20, 0x00, 0x06, static_cast<unsigned char>(kPin.size())};
                                       verify.insert(verify.end(), kPin.begin(), kPin.end());
                                       return verify;
                                   }()),
                                   "00A4000C023F00", "0022F301"}));
    EXPECT_FALSE(Card().Verified(Refs().pin));
    EXPECT_EQ(Card().TriesLeft(Refs().pin), 3);
    // A period of 36500 days from the last change has not elapsed.
    files.pinPolicy = {6, 8, 0x02, 0x1F, 0x00, 0x8E, 0x94, 0x00};
    Fresh(files);
    ASSERT_NE(Ready(), nullptr);
    EXPECT_EQ(Login(CardAuthPin, kPin, true), OK);
    EXPECT_TRUE(Card().Verified(Refs().pin));
}

// With the core log at its most detailed, no PIN or PUK reaches it, in
// ASCII or hexadecimal, failures included.
TEST_P(StarcosPinTest, NoSecretInTheLog) {
    Cardloft::Core::gLog.SetLevel(Cardloft::Core::LogDebug);
    ASSERT_NE(Ready(), nullptr);
    Login(CardAuthPin, kWrong);
    Login(CardAuthPin, kPin);
    Login(CardAuthPuk, kPuk);
    Login(CardAuthPuk, Text("24681357"));
    Login(CardAuthPin3, kFurther);
    m_pair->card->Logout();
    const std::vector<std::string> lines = m_log.Messages();
    ASSERT_FALSE(lines.empty());
    for (const Bytes& secret : {kPin, kPuk, kFurther, kWrong, Text("24681357")}) {
        const std::string ascii(secret.begin(), secret.end());
        const std::string hexUpper = HexOf(secret);
        std::string hexLower = hexUpper;
        std::transform(hexLower.begin(), hexLower.end(), hexLower.begin(), ::tolower);
        std::string spaced;
        for (size_t i = 0; i < hexUpper.size(); i += 2)
            spaced += hexUpper.substr(i, 2) + " ";
        spaced.pop_back();
        for (const std::string& line : lines) {
            for (const std::string& form : {ascii, hexUpper, hexLower, spaced})
                EXPECT_EQ(line.find(form), std::string::npos) << line;
        }
    }
}

}  // namespace
