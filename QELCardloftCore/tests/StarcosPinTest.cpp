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
#include "tolvane_testing/common/Process.h"

namespace {

using namespace starcos_testing;
using tolvane_testing::StarcosPinFiles;
using tolvane_testing::StarcosPins;

// Named at namespace scope because both the rig registration below and the fixture's constructor
// take it. Objects in one source file are initialised in order, so it has to stand above its first
// use.
const VpcdReader kReader{"Tolvane Starcos PIN Card", 0x9D71};
// Kept for its side effect: the call runs while the program's static objects are set up, before
// the first test body. The value itself is not read here.
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

// Records are tag, length, value, with the record number as the tag. The tests below rely on
// record 3 (initialised flag of the further PIN), 4 (blocked flag of the user PIN), 5 (time of the
// last change, 7 BCD bytes) and 7 (tries left of the user PIN). FileRecord takes these numbers
// from 1, while Records().at() counts from 0.
constexpr uint16_t kPinInfoFile = 0x5620;
// Three records, one each for initialisation, change and unblock, with the status as the third
// byte.
constexpr uint16_t kStatusFile = 0x56A0;
// Its two records differ by kind: on 3.5 eSign each holds a single byte, the minimum length; on
// 3.7 each holds eight bytes with lengths, flags, character classes, validity and history depth.
constexpr uint16_t kPolicyFile = 0x56B0;
// A record is 01 14 followed by the 20 bytes of a SHA-1 hash.
constexpr uint16_t kHistoryFile = 0x56C0;
constexpr uint16_t kAuditFile = 0x56D0;
// Result codes of the 3.7 login, spelled as numbers in this file: 133 for a PIN that breaks the
// character-class rule, 134 for one whose validity period is over.
constexpr int kPolicyBroken = 133;
constexpr int kPinExpired = 134;

// Copies by iterator, so bytes such as 7F or 80 inside the text are kept and no terminator is
// added to the length handed to Login.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

const Bytes kPin = StarcosPins{}.pin;
const Bytes kPuk = StarcosPins{}.puk;
const Bytes kFurther = StarcosPins{}.further;
// Six characters long, so it passes the length checks and is refused by the card for its value. A
// shorter or longer text would fail before any command and leave the counter untouched.
const Bytes kWrong = Text("999999");

// The fixture behind the tests below. A typical case calls Fresh to lay the card out and build a
// new pair, then Ready to open it and read its information, then Login, and finally compares the
// software card's counters and commands with the cached CardInfo. Both helpers clear the command
// logs, so what SentWith counts afterwards comes from the step under test.
class StarcosPinTest : public StarcosCardFixture {
protected:
    StarcosPinTest() : StarcosCardFixture(kReader) {}

    StarcosKind KindOf() const { return GetParam().kind; }
    // The reference numbers differ by kind. A reference of 0 marks a PIN the kind does not have,
    // such as the second eSign PIN on 3.7, and loops over references have to skip it.
    tolvane_testing::StarcosReferences Refs() const { return tolvane_testing::StarcosPinReferences(KindOf()); }

    // Forgets the commands received so far, plain and unwrapped.
    void Forget() {
        // Both logs must go together, since SentWith adds them up; clearing one would let older
        // commands leak into the next count.
        Card().ClearLog();
        Card().ClearPlainCommands();
    }
    // A new layout with these PIN files and a new pair.
    void Fresh(const StarcosPinFiles& files = StarcosPinFiles{}) {
        // The old pair is dropped before the card changes under it, so no card object carries a
        // cache of the former layout. The PIN files go on after LayOut, which builds the card they
        // belong to. Pointers taken from the old pair, to its card or its CardInfo, are invalid
        // from here on.
        m_pair.reset();
        LayOut();
        tolvane_testing::PersonaliseStarcosPins(Card(), KindOf(), files);
        Forget();
        m_pair = std::make_unique<StarcosPair>(GetParam(), m_reader.Slot(1), true);
    }
    // Opens the card, reads its information and forgets the commands.
    CardInfo* Ready() {
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void.
        // Callers therefore check the returned pointer themselves.
        EXPECT_EQ(m_pair->card->Open(), OK);
        // `true` reads from the card again, `false` elsewhere returns what is cached. The returned
        // object is the live cache: tests keep the pointer and see later logins change it.
        CardInfo* info = m_pair->card->GetCardInfo(true);
        Forget();
        return info;
    }
    // `flag` matters to the expiry check of 3.7: with false an expired PIN is refused at once,
    // with true it is first verified by the card.
    int Login(CardAuthId id, const Bytes& pin, bool flag = false) {
        return m_pair->card->Login(id, pin.data(), static_cast<unsigned int>(pin.size()), flag);
    }
    // LoginInternal with `force`; 3.0 has none (-1).
    int Forced(CardAuthId id, const Bytes& pin) {
        // LoginInternal is reached through the concrete classes, whose signatures differ: the one
        // of 3.5 takes no path selection, those of the eSign kinds do.
        const auto length = static_cast<unsigned int>(pin.size());
        if (auto* c = dynamic_cast<Starcos35Card*>(m_pair->card))
            return c->LoginInternal(id, pin.data(), length, true, false);
        if (auto* c = dynamic_cast<Starcos35eSignCard*>(m_pair->card))
            return c->LoginInternal(id, pin.data(), length, true, Card::SelectPath, false);
        if (auto* c = dynamic_cast<Starcos37Card*>(m_pair->card))
            return c->LoginInternal(id, pin.data(), length, true, Card::SelectPath, false);
        // Not a result of the card classes, so a test that calls this for 3.0 by mistake fails its
        // comparison with OK.
        return -1;
    }
    // The commands sent that begin with `prefix` (hex): as received, or
    // unwrapped from secure messaging.
    size_t SentWith(const std::string& prefix) {
        // A command sent under secure messaging shows up twice, wrapped in the wire log and
        // unwrapped in the plain log, but with different class bytes. An update of record 2 is
        // 0CDC0204... in the first and 00DC0204... in the second, so a prefix that includes the
        // class byte counts it once.
        Apdus wire = Wire(Card());
        for (const Bytes& plain : Card().PlainCommands())
            wire.push_back(HexOf(plain));
        // The comparison is by upper-case hex text, so prefixes must be written that way. A
        // command shorter than the prefix compares unequal.
        return static_cast<size_t>(std::count_if(wire.begin(), wire.end(), [&prefix](const std::string& apdu) {
            return apdu.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    // Only the header of the VERIFY, without length and PIN, so that a count covers whatever PIN
    // was sent to that reference. Reference 6 gives "00200006". The buffer of 16 holds the six
    // fixed characters, up to eight hex digits of an int and the terminator.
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

// Compares the cached information with the software card's own counters instead of fixed numbers.
// The arrays in m_pinInfo are indexed 0 for the user PIN, 1 for the PUK and 2 for the further PIN.
TEST_P(StarcosPinTest, CardInformationCarriesTheCardsCounters) {
    ASSERT_NE(Ready(), nullptr);
    const CardInfo* info = m_pair->card->GetCardInfo(false);
    ASSERT_NE(info, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(info->m_pinInfo.m_inUse[i], 1) << i;
    EXPECT_EQ(info->m_pinInfo.m_tries[0], Card().TriesLeft(Refs().pin));
    EXPECT_EQ(info->m_pinInfo.m_tries[1], Card().TriesLeft(Refs().puk));
    EXPECT_EQ(info->m_pinInfo.m_tries[2], Card().TriesLeft(Refs().further));
    // Bits 1, 2 and 3 must be set together; the mask leaves the other flags open.
    EXPECT_EQ(info->m_cardFlags & 0x0Eu, 0x0Eu);
    // On the eSign kinds m_pinStatusEx holds the counters of the physical PINs next to the logical
    // one: index 3 belongs to the user PIN's own reference, index 4 to the first eSign PIN.
    if (IsEsign()) {
        // The PUK's counter comes from its key-description record.
        EXPECT_EQ(info->m_pinStatusEx[3], Card().TriesLeft(Refs().pin));
        EXPECT_EQ(info->m_pinStatusEx[4], Card().TriesLeft(Refs().esign1));
    }
    if (KindOf() == StarcosKind::Starcos37) {
        // Both sides are the same 14 digits, day first: the file stores them as BCD and the class
        // turns them back into text.
        EXPECT_STREQ(info->m_pinInfo.m_lastChange, StarcosPinFiles{}.lastChange.c_str());
        EXPECT_EQ(info->m_pin1MinLength, 6u);
        EXPECT_EQ(info->m_pinPolicyValid, 1);
    }
}

// The login table of every kind: each row starts from a fresh card.
TEST_P(StarcosPinTest, LoginTable) {
    const bool esign = IsEsign();
    // 3.0 has no LoginInternal that Forced could call.
    const bool hasForce = KindOf() != StarcosKind::Starcos30;
    const StarcosKind kind = KindOf();

    // The user PIN right and wrong.
    {
        SCOPED_TRACE("right PIN");
        Fresh();
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin, kPin), OK);
        EXPECT_TRUE(Card().Verified(Refs().pin));
        // Exactly one VERIFY: a repeated one would go unnoticed with the right PIN, but would cost
        // a second try with a wrong one.
        EXPECT_EQ(SentWith(Verify(Refs().pin)), 1u);
    }
    {
        SCOPED_TRACE("wrong PIN");
        Fresh();
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin, kWrong), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(Card().TriesLeft(Refs().pin), 2);
        EXPECT_FALSE(Card().Verified(Refs().pin));
        // The cached counter must follow without a new read, hence `false`: 3 tries before, 2
        // after.
        EXPECT_EQ(m_pair->card->GetCardInfo(false)->m_pinInfo.m_tries[0], 2);
        if (!esign) {
            // The file's copy follows the card: counter record 7, blocked 4.
            EXPECT_EQ(FileRecord(7), (Bytes{0x07, 0x01, 0x02}));
            // The third byte is the flag. It stays 00 while tries are left and becomes 01 when the
            // counter reaches 0, as the last-try case below shows.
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
        // CHANGE REFERENCE DATA carries the old value and then the new one. Sending the PUK in
        // both places proves knowledge of it and leaves the value as it was; the length byte is
        // therefore twice the PUK's length.
        changed.insert(changed.end(), kPuk.begin(), kPuk.end());
        changed.insert(changed.end(), kPuk.begin(), kPuk.end());
        EXPECT_EQ(SentWith(Verify(Refs().puk)), esign ? 0u : 1u);
        EXPECT_EQ(SentWith(HexOf(changed)), esign ? 1u : 0u);
        // Checked for each kind, because a change command with a wrong second half would silently
        // replace the PUK.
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
            // The VERIFY is last, so the selection is second from the end. 00 A4 01 0C 02 3F50
            // selects the DF 3F50 below the current one and asks for no file information in
            // return.
            EXPECT_EQ(wire[wire.size() - 2], "00A4010C023F50");
        }
    }
    if (esign) {
        SCOPED_TRACE("physical eSign PINs");
        Fresh();
        ASSERT_NE(Ready(), nullptr);
        for (const auto& [id, reference] : {std::pair<CardAuthId, int>{CardAuthEsignPin1, Refs().esign1},
                                            std::pair<CardAuthId, int>{CardAuthEsignPin2, Refs().esign2}}) {
            // 3.7 has one eSign PIN; its second reference is 0.
            if (reference == 0)
                continue;
            // Without this the count of one VERIFY and the position from the end would include the
            // commands of the previous PIN.
            Forget();
            EXPECT_EQ(Login(id, kPin), OK);
            EXPECT_TRUE(Card().Verified(reference));
            // The eSign application's DF first, then the VERIFY.
            const Apdus wire = Wire(Card());
            ASSERT_GE(wire.size(), 3u);
            EXPECT_EQ(wire[wire.size() - 2], "00A4010C020604");
            EXPECT_EQ(SentWith(Verify(reference)), 1u);
        }
    }
    {
        SCOPED_TRACE("uninitialised PIN");
        StarcosPinFiles files;
        // Index 0 is the user PIN. The flag lives in the card's file and says nothing about the
        // PIN object, which still works; that is what the forced login below depends on.
        files.initialised[0] = false;
        Fresh(files);
        ASSERT_NE(Ready(), nullptr);
        // Decided from the information Ready has cached, so no try is risked on the card.
        EXPECT_EQ(Login(CardAuthPin, kPin), ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
        EXPECT_TRUE(Card().Commands().empty());
        if (hasForce) {
            // `force` skips the check of the initialised flag and leaves the decision to the card,
            // which accepts the PIN.
            EXPECT_EQ(Forced(CardAuthPin, kPin), OK);
            EXPECT_EQ(SentWith(Verify(Refs().pin)), 1u);
            EXPECT_TRUE(Card().Verified(Refs().pin));
        }
    }
    {
        SCOPED_TRACE("last try, then blocked");
        Fresh();
        Card().SetTries(Refs().pin, 1);
        // The logical PIN of the eSign kinds stands for several physical ones, so their counters
        // start level with the user PIN's.
        if (esign)
            Card().SetTries(Refs().esign1, 1);
        if (kind == StarcosKind::Starcos35eSign)
            Card().SetTries(Refs().esign2, 1);
        const CardInfo* info = Ready();
        ASSERT_NE(info, nullptr);
        // The attempt that uses up the last try is still reported as a wrong PIN. The blocked
        // result comes with the next login, even with the right PIN.
        EXPECT_EQ(Login(CardAuthPin, kWrong), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(Card().TriesLeft(Refs().pin), 0);
        EXPECT_EQ(info->m_pinInfo.m_tries[0], 0);
        EXPECT_EQ(info->m_pinInfo.m_blocked[0], 1);
        if (!esign) {
            EXPECT_EQ(FileRecord(4), (Bytes{0x04, 0x01, 0x01}));
        }
        // The count below must cover the second login alone.
        Forget();
        EXPECT_EQ(Login(CardAuthPin, kPin), ERR_CARD_AUTH_CODE_BLOCKED);
        // The eSign kinds know the logical PIN is blocked; 3.0 and 3.5 ask.
        EXPECT_EQ(SentWith(Verify(Refs().pin)), esign ? 0u : 1u);
        EXPECT_FALSE(Card().Verified(Refs().pin));
    }
    {
        SCOPED_TRACE("input and state");
        Fresh();
        // Fresh leaves the new pair closed. The PIN is valid here, so the closed card is the one
        // reason for refusal.
        EXPECT_EQ(Login(CardAuthPin, kPin), ERR_CARD_NOT_OPEN);
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(m_pair->card->Login(CardAuthPin, nullptr, 6, false), ERR_INVALID_PARAMETER);
        // Lengths 3 and 13 lie one step outside the accepted 4 to 12 characters.
        EXPECT_EQ(Login(CardAuthPin, Text("123")), ERR_INVALID_PARAMETER);
        EXPECT_EQ(Login(CardAuthPin, Text("1234567890123")), ERR_INVALID_PARAMETER);
        // Valid ids run from 1 to 5, so 0 and 6 are the nearest values on either side.
        EXPECT_EQ(Login(static_cast<CardAuthId>(0), kPin), ERR_INVALID_PARAMETER);
        EXPECT_EQ(Login(static_cast<CardAuthId>(6), kPin), ERR_INVALID_PARAMETER);
        if (!esign) {
            EXPECT_EQ(Login(CardAuthEsignPin1, kPin), ERR_INVALID_PARAMETER);
        }
        if (kind == StarcosKind::Starcos37) {
            EXPECT_EQ(Login(CardAuthEsignPin2, kPin), ERR_INVALID_PARAMETER);
        }
        // The card is open by now, so an empty log shows that the checks of the parameters come
        // before any command.
        EXPECT_TRUE(Card().Commands().empty());
    }
}

// Runs Logout twice, on a closed card and after a successful login. Both calls return OK and write
// the same exit line, which is why the log is expected to hold it two times.
TEST_P(StarcosPinTest, LogoutEndsTheVerification) {
    // A closed card: nothing sent.
    EXPECT_EQ(m_pair->card->Logout(), OK);
    EXPECT_TRUE(Card().Commands().empty());
    ASSERT_NE(Ready(), nullptr);
    ASSERT_EQ(Login(CardAuthPin, kPin), OK);
    ASSERT_TRUE(Card().Verified(Refs().pin));
    Forget();
    EXPECT_EQ(m_pair->card->Logout(), OK);
    // Logout selects the MF and then restores security environment 1 (MANAGE SECURITY ENVIRONMENT
    // with P1 F3). The order is part of the check, and the card's own state, read next, shows that
    // the verification has ended.
    EXPECT_EQ(Wire(Card()), (Apdus{"00A4000C023F00", "0022F301"}));
    EXPECT_FALSE(Card().Verified(Refs().pin));
    const std::string cls = std::string(GetParam().name) + "Card";
    EXPECT_EQ(m_log.Count(cls + "::Logout() => 0"), 2u);
}

// The mapping from CardAuthId to the reference used in the command's P2. It needs no card, since
// the functions are static.
TEST_P(StarcosPinTest, AuthCodeNumbers) {
    struct Case {
        StarcosKind kind;
        unsigned int references[6];  // CardAuthId 0 to 5
    };
    // Id 0 maps to 0, and so does an id the kind lacks, as id 5 on 3.7. In the values 83, 81 and
    // 86 the top bit is set, which in ISO 7816-4 marks reference data local to a DF; this is why
    // logins with those PINs select a DF first, while 06 and 07 need none.
    const Case cases[] = {{StarcosKind::Starcos35eSign, {0, 0x06, 0x07, 0x83, 0x81, 0x86}},
                          {StarcosKind::Starcos37, {0, 0x06, 0x07, 0x83, 0x81, 0}}};
    if (!IsEsign())
        GTEST_SKIP() << "3.0 and 3.5 use the id itself";
    // Both rows are checked whichever eSign kind the test runs for; the row, not the test
    // parameter, picks the class.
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
    // Order of the results: user PIN, first eSign PIN, second eSign PIN. They are read from the
    // card on each call, not from the cache.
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
        // The logical counter is the lowest of the physical ones: min(3, 2, 3) = 2.
        EXPECT_EQ(info->m_pinInfo.m_tries[0], 2);  // the logical counter
        EXPECT_EQ(Login(CardAuthPin, kWrong), ERR_CARD_AUTH_CODE_INVALID);
        // The user PIN is verified and drops from 3 to 2. The first eSign PIN was behind it and is
        // verified too, going from 2 to 1; the second is left at 3. The logical counter becomes
        // min(2, 1, 3) = 1. Without the second VERIFY it would be min(2, 2, 3) = 2, and the wrong
        // PIN would not show in it.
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
        // A successful VERIFY sets a counter back to 3. The user PIN and the lagging first eSign
        // PIN each get one; the second eSign PIN is already at 3 and is not verified.
        EXPECT_EQ(counters(), (std::vector<int>{3, 3, 3}));
        EXPECT_EQ(info->m_pinInfo.m_tries[0], 3);
        EXPECT_TRUE(Card().Verified(refs.esign1));
        EXPECT_FALSE(Card().Verified(refs.esign2));
    }
    {
        SCOPED_TRACE("a synchronising login that fails");
        Fresh();
        Card().SetTries(refs.esign1, 2);
        const CardInfo* info = Ready();
        ASSERT_NE(info, nullptr);
        // Scripts the card's reply to the VERIFY for the first eSign PIN. The command then no
        // longer reaches the counter, which is why it stays at 2 in the check below.
        Card().Answer({0x00, 0x20, 0x00, static_cast<unsigned char>(refs.esign1)}, {0x6F, 0x00});
        // The login keeps its own result; the cache holds what the card said.
        EXPECT_EQ(Login(CardAuthPin, kPin), OK);
        EXPECT_EQ(counters(), (std::vector<int>{3, 2, 3}));
        EXPECT_EQ(info->m_pinStatusEx[3], 3);
        EXPECT_EQ(info->m_pinStatusEx[4], 2);
        // Taken from the two cached values above: the user PIN at 3 and the first eSign PIN at 2
        // give 2, although the login itself succeeded.
        EXPECT_EQ(info->m_pinInfo.m_tries[0], 2);
        // Read again, the card's counters come back.
        Card().ClearAnswers();
        // A third value, differing from the 2 in the cache, so that seeing 1 afterwards proves a
        // new read.
        Card().SetTries(refs.esign1, 1);
        info = m_pair->card->GetCardInfo(true);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_pinStatusEx[4], 1);
        EXPECT_EQ(info->m_pinInfo.m_tries[0], 1);
    }
    {
        SCOPED_TRACE("equal counters");
        Fresh();
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin, kWrong), ERR_CARD_AUTH_CODE_INVALID);
        // With level counters the user PIN alone pays for the wrong attempt; the logical counter
        // is then min(2, 3, 3) = 2 without touching the others.
        EXPECT_EQ(counters(), (std::vector<int>{2, 3, 3}));
        // The prefix leaves out the reference, so a VERIFY for whichever PIN would be counted.
        EXPECT_EQ(SentWith("002000"), 1u);
    }
}

// The eSign kinds learn the PUK's tries from a record of the file 0013. A deactivated PUK still
// gives valid card information, with the PUK shown as blocked, whereas a malformed record makes
// the whole read fail.
TEST_P(StarcosPinTest, PukRecordOfTheEsignKinds) {
    if (!IsEsign())
        GTEST_SKIP() << "3.0 and 3.5 keep the PUK's counter in their file";
    const std::string cls = std::string(GetParam().name) + "Card";
    {
        SCOPED_TRACE("deactivated PUK");
        Card().Deactivate(Refs().puk);
        const CardInfo* info = Ready();
        ASSERT_NE(info, nullptr);
        // Deactivated is treated like blocked: no tries and the flag set, while GetCardInfo itself
        // succeeds.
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
    // Tag 96 must be there with two value bytes, of which the first is the number of tries left;
    // tag 91 may be left out, but has to hold two bytes if present. The valid row 96 02 02 03
    // therefore yields 2, a value that cannot be confused with the 3 of a fresh card. In "a length
    // past the end" the length says 5 with two bytes following.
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
        // The log runs through all rows, and several share a result. Counting before and after
        // ties the exit line to this read and shows that the record was read once.
        const size_t before = m_log.Count(exit);
        const CardInfo* info = m_pair->card->GetCardInfo(true);
        // GetCardInfo has no result code, so a bad record shows as null here and the code itself
        // is looked up in the log.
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
    // The flag record follows from the counter: 01 at 0 tries, 00 otherwise. The last row has the
    // 3 tries of a fresh card.
    const std::vector<Case> cases{{1, {0x07, 0x01, 0x01}, {0x04, 0x01, 0x00}},
                                  {0, {0x07, 0x01, 0x00}, {0x04, 0x01, 0x01}},
                                  {3, {0x07, 0x01, 0x03}, {0x04, 0x01, 0x00}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cardTries);
        Fresh();
        // Changes the card's counter but not the file, so the two disagree when Ready opens the
        // card.
        Card().SetTries(Refs().pin, c.cardTries);
        // Reading the card information is what corrects the file; no login takes part.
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
        // The odd bytes are built from two literals, because a hex escape in C++ takes every hex
        // digit that follows: "\x7F456" would be read as one oversized character.
        std::string pin;
        int result;  // before the card: 133 or 101; else what the card says
    };
    // Flag 01 switches the class rule on. In both masks bit 08 stands for special characters and
    // 10 for others, while 07 covers upper case, lower case and digits. Space (20) and tilde (7E)
    // are the outer ends of the printable range, and DEL (7F) lies just beyond. A PIN that passes
    // is still not the card's PIN, so ERR_CARD_AUTH_CODE_INVALID here means that the policy let it
    // through to the card.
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
        // The eight bytes are minimum, maximum, flags, allowed classes, required classes, two
        // bytes of validity in days and the history depth.
        files.pinPolicy = {6, 8, c.flags, c.allowed, c.required, 0, 0, 0};
        Fresh(files);
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(Login(CardAuthPin, Text(c.pin)), c.result);
        // Refusals by the policy or by length must cost no try, so no VERIFY may go out for them.
        const bool sent = c.result != kPolicyBroken && c.result != ERR_INVALID_PARAMETER;
        EXPECT_EQ(SentWith(Verify(Refs().pin)), sent ? 1u : 0u);
    }
    // An operator's reader (and a PIN pad) check the PIN themselves.
    StarcosPinFiles files;
    files.pinPolicy = {6, 8, 0x01, 0x07, 0x03, 0, 0, 0};
    Fresh(files);
    ASSERT_NE(Ready(), nullptr);
    // Set after the information was read: the policy is already cached, and Login looks at the
    // reader type when it runs.
    m_pair->pair.SetReaderType(ReaderTypeOperatorORGA);
    EXPECT_EQ(Login(CardAuthPin, kPin), OK);
    EXPECT_TRUE(Card().Verified(Refs().pin));
}

// The validity period is flag 02 of the policy and counts from the last change recorded on the
// card. An expired PIN is reported as 134 in both modes, and the verification done on request must
// not outlive the call.
TEST_P(StarcosPinTest, ExpiredPinOfStarcos37) {
    if (KindOf() != StarcosKind::Starcos37)
        GTEST_SKIP() << "the validity period is 3.7's";
    // Validity 0 days: expired right after the last change.
    StarcosPinFiles files;
    files.pinPolicy = {6, 8, 0x02, 0x1F, 0x00, 0x00, 0x00, 0x00};
    Fresh(files);
    ASSERT_NE(Ready(), nullptr);
    // Refused from the cached policy and date alone, as the empty command log shows.
    EXPECT_EQ(Login(CardAuthPin, kPin, false), kPinExpired);
    EXPECT_TRUE(Card().Commands().empty());
    // Checked on request: verified, logged out again, and still 134.
    EXPECT_EQ(Login(CardAuthPin, kPin, true), kPinExpired);
    // The exact sequence: VERIFY for reference 6 with the PIN, then the two commands Logout sends.
    // The full comparison would also catch an extra command between them.
    EXPECT_EQ(Wire(Card()), (Apdus{HexOf([] {
                                       Bytes verify{0x00, 0x20, 0x00, 0x06, static_cast<unsigned char>(kPin.size())};
                                       verify.insert(verify.end(), kPin.begin(), kPin.end());
                                       return verify;
                                   }()),
                                   "00A4000C023F00", "0022F301"}));
    EXPECT_FALSE(Card().Verified(Refs().pin));
    // The PIN was right, so asking the card cost no try.
    EXPECT_EQ(Card().TriesLeft(Refs().pin), 3);
    // A period of 36500 days from the last change has not elapsed.
    files.pinPolicy = {6, 8, 0x02, 0x1F, 0x00, 0x8E, 0x94, 0x00};
    // The two validity bytes are read high byte first: 8E 94 is 142 * 256 + 148 = 36500.
    Fresh(files);
    ASSERT_NE(Ready(), nullptr);
    EXPECT_EQ(Login(CardAuthPin, kPin, true), OK);
    EXPECT_TRUE(Card().Verified(Refs().pin));
}

// 3.5 eSign without a policy file has no policy; the first write creates
// the file with both records at 0 and then writes the value.
TEST_P(StarcosPinTest, PolicyFileOfStarcos35eSign) {
    if (KindOf() != StarcosKind::Starcos35eSign)
        GTEST_SKIP() << "3.5 eSign creates its policy file";
    Card().RemoveFile(kPolicyFile);
    const CardInfo* info = Ready();
    ASSERT_NE(info, nullptr);
    // Without the file the read still succeeds; the policy is merely marked as not valid and the
    // minimum falls back to 6.
    EXPECT_EQ(info->m_pinPolicyValid, 0);
    EXPECT_EQ(info->m_pin1MinLength, 6u);
    auto* card = dynamic_cast<Starcos35eSignCard*>(m_pair->card);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->updatePinPolicy(CardPinPolicyUserPin, 8), OK);
    // The path is MF, 3F50, 3F20; CREATE FILE then names 56B0 in tag 83 and describes two records
    // of up to 3 bytes in tag 82. Two APPEND RECORDs put both records at 0 before UPDATE RECORD
    // writes 8 into record 1, since a record must exist before it can be updated.
    EXPECT_EQ(Wire(Card()), (Apdus{"00A4000C023F00", "00A4010C023F50", "00A4010C023F20",
                                   "00E0000019621782050441000302830256B0850200068A0105A1038B0101", "00E2000003010100",
                                   "00E2000003020100", "00DC010403010108"}));
    EXPECT_EQ(Card().Records(kPolicyFile), (std::vector<Bytes>{{0x01, 0x01, 0x08}, {0x02, 0x01, 0x00}}));
    // `info` was taken before the write, so this shows that the cache is updated along with the
    // card.
    EXPECT_EQ(info->m_pinPolicyValid, 1);
    EXPECT_EQ(info->m_pinPolicy[0].m_minLength, 8);
    // The file now exists: the next write selects it.
    Forget();
    EXPECT_EQ(card->updatePinPolicy(CardPinPolicyPuk, 2), OK);
    // The PUK's value is record 2; record 1 keeps the 8 written before.
    EXPECT_EQ(Card().Records(kPolicyFile), (std::vector<Bytes>{{0x01, 0x01, 0x08}, {0x02, 0x01, 0x02}}));
    // No CREATE FILE this time.
    EXPECT_EQ(SentWith("00E0"), 0u);
    EXPECT_EQ(card->updatePinPolicy(static_cast<CardPinPolicy>(3), 2), ERR_INVALID_PARAMETER);
    // A card without room for the records: 120.
    Fresh();
    Card().RemoveFile(kPolicyFile);
    ASSERT_NE(Ready(), nullptr);
    // One record takes three bytes, so two free bytes are too few. The limit is set after Ready,
    // and so does not disturb the layout.
    Card().SetFreeSpace(2);
    // Fresh has replaced the pair, so the earlier pointer refers to a destroyed card object and
    // has to be fetched again.
    card = dynamic_cast<Starcos35eSignCard*>(m_pair->card);
    EXPECT_EQ(card->updatePinPolicy(CardPinPolicyUserPin, 8), ERR_CARD_NO_MEMORY);
}

// Each malformed file must fail as a whole: no card information is handed out, and the reason is
// visible in the result of readCardPinPolicy.
TEST_P(StarcosPinTest, MalformedPolicyOfStarcos37) {
    if (KindOf() != StarcosKind::Starcos37)
        GTEST_SKIP() << "3.7's policy records";
    // Lengths 6 to 8 and flags 00, so that no rule is switched on and a failure can only come from
    // the record's form.
    const Bytes good{0x06, 0x08, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00};
    const auto record = [](unsigned char tag, Bytes value) {
        Bytes r{tag, static_cast<unsigned char>(value.size())};
        r.insert(r.end(), value.begin(), value.end());
        return r;
    };
    struct Case {
        const char* what;
        std::vector<Bytes> records;
        int result;
    };
    // Record 1 needs tag 01, record 2 tag 02, and both a length of eight. The row 01 08 06
    // announces eight bytes and has one; the row of one byte lacks even the length. A record that
    // does not exist is a different failure: the read itself is refused, so the result is not
    // ERR_CARD_DATA_INVALID.
    const std::vector<Case> cases{
        {"well formed", {record(1, good), record(2, good)}, OK},
        {"record 1 of length 07",
         {record(1, Bytes(good.begin(), good.end() - 1)), record(2, good)},
         ERR_CARD_DATA_INVALID},
        {"record 1 with tag 02", {record(2, good), record(2, good)}, ERR_CARD_DATA_INVALID},
        {"record 2 with tag 01", {record(1, good), record(1, good)}, ERR_CARD_DATA_INVALID},
        {"length byte beyond the record", {Bytes{0x01, 0x08, 0x06}, record(2, good)}, ERR_CARD_DATA_INVALID},
        {"one byte", {Bytes{0x01}, record(2, good)}, ERR_CARD_DATA_INVALID},
        {"record 2 missing", {record(1, good)}, ERR_SCARD_FCE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // Placed between Fresh and Open, so that the first read of the new pair meets these
        // records.
        Card().SetRecords(kPolicyFile, c.records);
        ASSERT_EQ(m_pair->card->Open(), OK);
        EXPECT_EQ(m_pair->card->GetCardInfo(true) != nullptr, c.result == OK);
        // Called directly because GetCardInfo can only answer with null.
        EXPECT_EQ(m_pair->card->readCardPinPolicy(), c.result);
        m_pair->card->Close();
    }
}

// ReadCardInfo clears an operation status the PINs show finished; on 3.7
// the write goes under secure messaging, as the card demands.
TEST_P(StarcosPinTest, OperationStatusAfterReading) {
    if (!IsEsign())
        GTEST_SKIP() << "the status file is the eSign kinds'";
    const bool v37 = KindOf() == StarcosKind::Starcos37;
    const auto status = [this] {
        std::vector<int> values;
        // Byte 2 is the value, after tag and length.
        for (const Bytes& record : Card().Records(kStatusFile))
            values.push_back(record.at(2));
        return values;
    };
    struct Case {
        const char* what;
        unsigned char before[3];
        bool blocked;            // the PIN's counters at 0
        std::vector<int> after;  // the card's records
        int login;               // Login with the right PIN
    };
    // The four values of a row show the rule: an initialisation mark is cleared when the PIN is
    // usable; a started change is kept and blocks the login while tries are left, because the
    // change may be half done; with the counters at 0 it is cleared and the login reports the
    // blocked PIN instead.
    const std::vector<Case> cases{
        {"initialisation finished", {1, 0, 0}, false, {0, 0, 0}, OK},
        {"change unfinished", {0, 1, 0}, false, {0, 1, 0}, ERR_OPERATION_NOT_ALLOWED},
        {"change of a blocked PIN", {0, 1, 0}, true, {0, 0, 0}, ERR_CARD_AUTH_CODE_BLOCKED},
        // 3.7 always clears the unblock status; 3.5 eSign keeps it and
        // takes the logical PIN as blocked.
        {"unblock", {0, 0, 1}, false, {0, 0, v37 ? 0 : 1}, v37 ? OK : ERR_CARD_AUTH_CODE_BLOCKED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StarcosPinFiles files;
        std::copy(c.before, c.before + 3, files.operationStatus);
        Fresh(files);
        if (c.blocked) {
            // After Fresh, which sets the counters anew. The physical eSign PINs are included
            // because the logical counter depends on them.
            for (int reference : {Refs().pin, Refs().esign1, Refs().esign2})
                if (reference != 0)
                    Card().SetTries(reference, 0);
        }
        // The clearing happens inside this read. Ready then forgets its commands, so the count of
        // VERIFYs below belongs to the login.
        ASSERT_NE(Ready(), nullptr);
        EXPECT_EQ(status(), c.after);
        EXPECT_EQ(Login(CardAuthPin, kPin), c.login);
        // The refused logins are decided from the cached state and send nothing to the card.
        EXPECT_EQ(SentWith(Verify(Refs().pin)), c.login == OK ? 1u : 0u);
    }
    if (!v37)
        return;
    // The cleared record came under secure messaging (CLA 0C).
    StarcosPinFiles files;
    files.operationStatus[0] = 1;
    Fresh(files);
    ASSERT_NE(Ready(), nullptr);
    Forget();
    auto* card = dynamic_cast<Starcos37Card*>(m_pair->card);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->updatePinOperationStatus(CardPinOperationChange, CardPinOperationStarted, Card::SelectPath), OK);
    EXPECT_EQ(status(), (std::vector<int>{0, 1, 0}));
    const std::vector<Bytes> plain = Card().PlainCommands();
    ASSERT_FALSE(plain.empty());
    // Unwrapped, the command updates record 2 with 02 01 01: the change record, one byte, started.
    EXPECT_EQ(HexOf(plain.back()), "00DC020403020101");
    // The same command as it was received, with the class byte 0C of secure messaging.
    EXPECT_EQ(SentWith("0CDC0204"), 1u);
    // Operation 4 does not exist and "none" is not a status that can be written; both are refused
    // as parameters.
    EXPECT_EQ(card->updatePinOperationStatus(static_cast<CardPinOperation>(4), CardPinOperationDone, Card::SelectPath),
              ERR_INVALID_PARAMETER);
    EXPECT_EQ(card->updatePinOperationStatus(CardPinOperationInit, CardPinOperationNone, Card::SelectPath),
              ERR_INVALID_PARAMETER);
}

// A card class whose PIN history cache a test can see.
class HistoryProbe : public Starcos37Card {
public:
    using Starcos37Card::Starcos37Card;
    // A reference to the live cache, so each call shows its current state.
    const std::vector<CardHashRecord>& History() const { return m_pinHistory; }
};

// The SHA-1 of `text` as python3's hashlib computes it.
Bytes Sha1(const std::string& text) {
    // Python serves as a second, independent implementation, so the expected hashes do not come
    // from the code under test.
    const tolvane_testing::ProcessResult run = tolvane_testing::Run(
        {"python3", "-c", "import hashlib,sys; print(hashlib.sha1(sys.argv[1].encode()).hexdigest())", text});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The first 40 characters are the 20 hash bytes in hex; the cut removes the line end printed
    // after them.
    const std::string raw = tolvane_testing::FromHex(run.out.substr(0, 40));
    return Bytes(raw.begin(), raw.end());
}

// Covers the two things 3.7 records about a PIN change: the hashes of former PINs and the time of
// the change. The history is checked in the card's file and in the cache separately, because the
// depth from the policy limits one and not the other.
TEST_P(StarcosPinTest, PinHistoryAndLastChangeOfStarcos37) {
    if (KindOf() != StarcosKind::Starcos37)
        GTEST_SKIP() << "3.7 keeps the PIN history";
    StarcosPinFiles files;
    files.pinPolicy = {6, 8, 0x04, 0x1F, 0x00, 0x00, 0x00, 0x03};  // history of depth 3
    Fresh(files);
    // Puts the probe in place of the pair's card object. This has to happen after Fresh and before
    // Ready, and it is what makes the static_cast on the next line valid.
    m_pair->Make<HistoryProbe>(m_reader.Slot(1), true, CardTypeStarcos37);
    auto* card = static_cast<HistoryProbe*>(m_pair->card);
    EXPECT_EQ(card->ReadPinHistory(Card::SelectPath), ERR_CARD_NOT_OPEN);
    ASSERT_NE(Ready(), nullptr);
    // An empty history is a valid one.
    EXPECT_EQ(card->ReadPinHistory(Card::SelectPath), OK);
    EXPECT_TRUE(card->History().empty());
    std::vector<Bytes> hashes;
    for (const char* former : {"former1", "former2", "former3", "former4"}) {
        hashes.push_back(Sha1(former));
        Bytes tlv{0x01, 0x14};
        tlv.insert(tlv.end(), hashes.back().begin(), hashes.back().end());
        // Four records against a depth of 3, so the last append has to push one out of the cache.
        // The length byte 14 is 20 in decimal.
        EXPECT_EQ(card->AppendPINHistoryRecord(CardHashRecord(tlv.data(), static_cast<unsigned int>(tlv.size()), 0)),
                  OK);
    }
    // The card keeps every record, the newest first; the cache the depth.
    const std::vector<Bytes> stored = Card().Records(kHistoryFile);
    // The file is not trimmed to the depth.
    ASSERT_EQ(stored.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(Bytes(stored[i].begin() + 2, stored[i].end()), hashes[3 - i]) << i;
    // Newest first, the cache holds the hashes of former4, former3 and former2; former1 has
    // dropped out.
    ASSERT_EQ(card->History().size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Bytes(card->History()[i].m_hash, card->History()[i].m_hash + 20), hashes[3 - i]) << i;
    // Read back: the card's order, record 1 first.
    EXPECT_EQ(card->ReadPinHistory(Card::SelectPath), OK);
    // Reading takes in every record of the file, so the list grows from 3 back to 4: the depth
    // applies on appending, not here.
    ASSERT_EQ(card->History().size(), 4u);
    EXPECT_EQ(card->History()[0].m_recordNumber, 1);
    EXPECT_EQ(Bytes(card->History()[0].m_hash, card->History()[0].m_hash + 20), hashes[3]);
    // A malformed record: 117.
    Card().SetRecords(kHistoryFile, {{0x01, 0x30, 0x00}});
    // The length byte 30 announces 48 bytes, where a hash has 20 and the record holds one.
    EXPECT_EQ(card->ReadPinHistory(Card::SelectPath), ERR_CARD_DATA_INVALID);

    // The last change: UTC now as 7 BCD bytes in record 5, written under
    // secure messaging; python3's datetime reads the digits as UTC, which
    // must lie between the clock before and after the write.
    const long long before = static_cast<long long>(std::time(nullptr));
    EXPECT_EQ(card->updateLastPinChange(Card::SelectPath), OK);
    const long long after = static_cast<long long>(std::time(nullptr));
    // Record 5 is at index 4.
    const Bytes record5 = Card().Records(kPinInfoFile).at(4);
    ASSERT_EQ(record5.size(), 9u);
    EXPECT_EQ(record5[0], 0x05);
    EXPECT_EQ(record5[1], 0x07);
    // BCD digits read the same in hex, so the hex text of the seven bytes is already day, month,
    // year, hour, minute and second: 17 12 20 26 10 11 12 is 17 December 2026, 10:11:12.
    const std::string digits = HexOf(Bytes(record5.begin() + 2, record5.end()));
    // The time zone is set explicitly because Python takes a datetime without one as local time,
    // which would shift the result by the machine's offset.
    const tolvane_testing::ProcessResult utc =
        tolvane_testing::Run({"python3", "-c",
                              "import datetime,sys; d=datetime.datetime.strptime(sys.argv[1], '%d%m%Y%H%M%S');"
                              "print(int(d.replace(tzinfo=datetime.timezone.utc).timestamp()))",
                              digits});
    ASSERT_EQ(utc.exitCode, 0) << utc.err;
    const long long written = std::stoll(utc.out);
    // Both limits are inclusive: the times have a resolution of one second, and the write may fall
    // into the same second as either reading of the clock.
    EXPECT_LE(before, written) << digits;
    EXPECT_LE(written, after) << digits;
    EXPECT_STREQ(m_pair->card->GetCardInfo(false)->m_pinInfo.m_lastChange, digits.c_str());
    EXPECT_EQ(SentWith("0CDC0504"), 1u);
}

// The audit log of Starcos 3.7 against a decoder written in python3 from
// the record format.
const char kAuditDecoder[] = R"(
import sys
for h in sys.argv[1:]:
    b = bytes.fromhex(h)
    t = b[0]
    if len(b) <= 8:
        print('invalid')
    elif 0x10 <= t < 0x50 and b[1] == 0x0B and len(b) >= 13:
        kind = (0x10 | (t & 0x03)) if t < 0x20 else (t & 0xF0)
        print('%02X %d %d %s' % (kind, int.from_bytes(b[2:4], 'big'), int.from_bytes(b[4:6], 'big'), b[6:13].hex()))
    elif 0x50 <= t < 0x60 and b[1] == 0x07:
        print('50 - - %s' % b[2:9].hex())
    else:
        print('invalid')
)";

// Writes a record in the decoder's output format, type, object number, set number and time, so the
// two sides can be compared line by line. A PIN change has no numbers and shows dashes; a record
// that is neither kind is "invalid".
std::string Describe(const AuditLog::AuditLogRecord& record) {
    const std::string time(record.GetTime().c_str());
    // Generation, deletion and import records share this base class, so one branch serves them;
    // the type byte tells them apart.
    if (const auto* key = dynamic_cast<const AuditLog::KeyOrCertRelatedRecord*>(&record)) {
        char text[64];
        std::snprintf(text, sizeof text, "%02X %d %d %s", key->GetRecordType(), key->GetObjectNumber(),
                      key->GetSetNumber(), time.c_str());
        return text;
    }
    if (dynamic_cast<const AuditLog::PinChangeRecord*>(&record))
        return "50 - - " + time;
    return "invalid";
}

// Follows the audit list through its states: read once and cached, extended by appends, marked
// invalid, and read again. `log` keeps pointing at the same list, so its size shows what each
// append did to the cache.
TEST_P(StarcosPinTest, AuditLogOfStarcos37) {
    if (KindOf() != StarcosKind::Starcos37)
        GTEST_SKIP() << "3.7 keeps the audit log";
    auto* card = dynamic_cast<Starcos37Card*>(m_pair->card);
    ASSERT_NE(card, nullptr);
    // An empty file: an empty, valid list, read once.
    AuditLogRecordList* log = m_pair->card->GetAuditLog(false);
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->empty());
    Forget();
    // An empty list counts as read, so the second call returns the same object without a command.
    EXPECT_EQ(m_pair->card->GetAuditLog(false), log);
    EXPECT_TRUE(Card().Commands().empty());

    // Appends need the card open.
    EXPECT_EQ(card->AppendAuditLogRecord(std::make_unique<AuditLog::PinChangeRecord>("17122026101112")),
              ERR_CARD_NOT_OPEN);
    // Reading the log above worked on a card not yet opened; appending does not.
    ASSERT_EQ(m_pair->card->Open(), OK);
    // A PIN change: 50 07, seven BCD bytes, four zero bytes.
    EXPECT_EQ(card->AppendAuditLogRecord(std::make_unique<AuditLog::PinChangeRecord>("17122026101112")), OK);
    EXPECT_EQ(HexOf(Card().Records(kAuditFile).at(0)), "50071712202610111200000000");
    // APPEND RECORD arrived once and with the class byte of secure messaging.
    EXPECT_EQ(SentWith("0CE20000"), 1u);
    ASSERT_EQ(log->size(), 1u);
    // Key records in front of a valid list.
    EXPECT_EQ(card->AppendAuditLogRecord(std::make_unique<AuditLog::KeyGenerationRecord>(
                  AuditLog::KeyGenerationRecord::ApplicationCardManagement,
                  AuditLog::KeyGenerationRecord::KeyTypeBitSet, 0x1234, 0x0102, "01012026000000")),
              OK);
    EXPECT_EQ(card->AppendAuditLogRecord(std::make_unique<AuditLog::KeyDeletionRecord>(0xFFFF, 7, "31122025235959")),
              OK);
    ASSERT_EQ(log->size(), 3u);
    // The last record appended is at the front. FFFF is printed as 65535, the largest object
    // number two bytes can hold.
    EXPECT_EQ(Describe(*log->at(0)), "20 65535 7 31122025235959");
    // An append to a list that is not valid writes the record; the next
    // read brings it back.
    m_pair->card->InvalidateCardData();
    EXPECT_EQ(card->AppendAuditLogRecord(std::make_unique<AuditLog::PersonalCertImportRecord>(9, 8, "02022026020202")),
              OK);
    // The new record is on the card but not in this list, which stays at the 3 entries it had
    // before.
    EXPECT_EQ(log->size(), 3u);
    // A record the card could not have written, and one of another type.
    std::vector<Bytes> records = Card().Records(kAuditFile);
    // Type 60 lies outside the known ranges and must become an invalid record that keeps its place
    // in the list. In the next one, type 43, the low digit is extra information: both decoders
    // report it as 40.
    records.push_back(Bytes{0x60, 0x0B, 1, 2, 3, 4, 0x01, 0x01, 0x20, 0x26, 0, 0, 0});
    records.push_back(Bytes{0x43, 0x0B, 0, 1, 0, 2, 0x01, 0x01, 0x20, 0x26, 0x01, 0x02, 0x03});
    Card().SetRecords(kAuditFile, records);
    log = m_pair->card->GetAuditLog(true);
    ASSERT_NE(log, nullptr);
    // Four records appended by the class and the two placed by hand.
    ASSERT_EQ(log->size(), 6u);
    EXPECT_EQ(Describe(*log->at(0)), "30 9 8 02022026020202");
    std::vector<std::string> argv{"python3", "-c", kAuditDecoder};
    // Passed in the card's order, the same in which the class lists them, so no sorting is needed
    // before the comparison.
    for (const Bytes& stored : Card().Records(kAuditFile))
        argv.push_back(HexOf(stored));
    const tolvane_testing::ProcessResult decoded = tolvane_testing::Run(argv);
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    std::string ours;
    for (const auto& record : *log)
        ours += Describe(*record) + "\n";
    std::string theirs = decoded.out;
    // Python prints hex in lower case and the format here in upper case; both texts are raised so
    // that case cannot cause a difference.
    std::transform(theirs.begin(), theirs.end(), theirs.begin(), ::toupper);
    std::transform(ours.begin(), ours.end(), ours.begin(), ::toupper);
    EXPECT_EQ(ours, theirs);
    // A card without room: 120, the list unchanged.
    Card().SetFreeSpace(0);
    EXPECT_EQ(card->AppendAuditLogRecord(std::make_unique<AuditLog::PinChangeRecord>("17122026101112")),
              ERR_CARD_NO_MEMORY);
    // The failed append must not leave an entry in the cache that the card does not have.
    EXPECT_EQ(log->size(), 6u);
    // An unreadable record is not written.
    EXPECT_EQ(card->AppendAuditLogRecord(std::make_unique<AuditLog::InvalidRecord>()), ERR_INVALID_PARAMETER);
    m_pair->card->Close();
}

// The minimum length of a new user PIN: the card's policy and the
// configured minimum (Core:MinPinLength), within the maximum and 4..12.
TEST_P(StarcosPinTest, EffectiveMinimumLength) {
    if (!IsEsign())
        GTEST_SKIP() << "the eSign kinds compute it";
    const bool v37 = KindOf() == StarcosKind::Starcos37;
    struct Case {
        unsigned char policyMin, policyMax;  // 3.5 eSign has a minimum only
        int configured;
        uint32_t min, max, effective;
    };
    // The larger of the policy's and the configured minimum wins, cut to the maximum: 4 and 9 give
    // 9, while 6 and 12 with a maximum of 8 give 8. On 3.7 a policy of 3 to 20 is outside 4 to 12
    // and is replaced by 6 to 8 as a whole. 3.5 eSign has a fixed maximum of 8 and a floor of 6,
    // so a policy of 4 becomes 6 and one of 10 becomes 8.
    const std::vector<Case> cases =
        v37 ? std::vector<Case>{{4, 12, 4, 4, 12, 4},
                                {4, 12, 9, 4, 12, 9},
                                {3, 20, 4, 6, 8, 6},
                                {6, 8, 12, 6, 8, 8},
                                {7, 7, 4, 7, 7, 7}}
            : std::vector<Case>{
                  {4, 0, 4, 6, 8, 6}, {7, 0, 4, 7, 8, 7}, {10, 0, 4, 8, 8, 8}, {6, 0, 7, 6, 8, 7}, {6, 0, 12, 6, 8, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.policyMin) + "/" + std::to_string(c.policyMax) + " configured " +
                     std::to_string(c.configured));
        // Written and loaded before the card is read, because the required minimum is worked out
        // while the card information is filled in.
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() +
                               "[Core]\nMinPinLength = " + std::to_string(c.configured) + "\n");
        GetConfigCore()->Load();
        StarcosPinFiles files;
        // The same minimum goes into both forms of the policy, so one loop serves the two kinds.
        files.esignPolicy = {c.policyMin, 0};
        files.pinPolicy = {c.policyMin, c.policyMax, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00};
        Fresh(files);
        const CardInfo* info = Ready();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_pin1MinLength, c.min);
        EXPECT_EQ(info->m_pin1MaxLength, c.max);
        EXPECT_EQ(info->m_pin1RequiredMinLength, c.effective);
    }
}

// initPinInfo writes the initialised flag to the card's file (on 3.7
// under secure messaging).
TEST_P(StarcosPinTest, InitialisedFlagWritten) {
    ASSERT_NE(Ready(), nullptr);
    // Each class is called through its own type; the lambda is run on the spot, so the result can
    // be const and is checked once for all kinds.
    const int result = [this] {
        if (auto* c = dynamic_cast<Starcos30Card*>(m_pair->card))
            return c->initPinInfo(CardAuthPin3, 0, Card::SelectPath);
        if (auto* c = dynamic_cast<Starcos35Card*>(m_pair->card))
            return c->initPinInfo(CardAuthPin3, 0, Card::SelectPath);
        if (auto* c = dynamic_cast<Starcos35eSignCard*>(m_pair->card))
            return c->initPinInfo(CardAuthPin3, 0, Card::SelectPath);
        return dynamic_cast<Starcos37Card*>(m_pair->card)->initPinInfo(CardAuthPin3, 0, Card::SelectPath);
    }();
    EXPECT_EQ(result, OK);
    // Index 2 is record 3, the initialised flag of the further PIN: 03 01 00 after the call.
    EXPECT_EQ(Card().Records(kPinInfoFile).at(2), (Bytes{0x03, 0x01, 0x00}));
    EXPECT_EQ(m_pair->card->GetCardInfo(false)->m_pinInfo.m_inUse[2], 0);
    // On 3.7 only the header can be matched on the wire, since the data is wrapped for secure
    // messaging; the other kinds send the record in plain, so the whole command is compared.
    EXPECT_EQ(SentWith(KindOf() == StarcosKind::Starcos37 ? "0CDC0304" : "00DC030403030100"), 1u);
    // The uninitialised PIN is refused without a command.
    Forget();
    // The right PIN is refused, which shows that the cached flag was updated too and no new read
    // is needed.
    EXPECT_EQ(Login(CardAuthPin3, kFurther), ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
    EXPECT_TRUE(Card().Commands().empty());
}

// With the core log at its most detailed, no PIN or PUK reaches it, in
// ASCII or hexadecimal, failures included.
TEST_P(StarcosPinTest, NoSecretInTheLog) {
    // At a lower level the lines most likely to carry command data would not be written, and the
    // search below would prove little.
    Cardloft::Core::gLog.SetLevel(Cardloft::Core::LogDebug);
    ASSERT_NE(Ready(), nullptr);
    // The results are ignored on purpose, as only the log is judged. Right and wrong values are
    // both used so that success and error paths write their lines; the right PIN follows the wrong
    // one and restores the counter.
    Login(CardAuthPin, kWrong);
    Login(CardAuthPin, kPin);
    Login(CardAuthPuk, kPuk);
    Login(CardAuthPuk, Text("24681357"));
    Login(CardAuthPin3, kFurther);
    m_pair->card->Logout();
    const std::vector<std::string> lines = m_log.Messages();
    // An empty log would let the loops below pass without checking a line.
    ASSERT_FALSE(lines.empty());
    for (const Bytes& secret : {kPin, kPuk, kFurther, kWrong, Text("24681357")}) {
        const std::string ascii(secret.begin(), secret.end());
        const std::string hexUpper = HexOf(secret);
        std::string hexLower = hexUpper;
        std::transform(hexLower.begin(), hexLower.end(), hexLower.begin(), ::tolower);
        std::string spaced;
        for (size_t i = 0; i < hexUpper.size(); i += 2)
            spaced += hexUpper.substr(i, 2) + " ";
        // Removes the blank after the last byte, which would otherwise hide a match at the end of
        // a line. For "12" the form is "31 32".
        spaced.pop_back();
        for (const std::string& line : lines) {
            for (const std::string& form : {ascii, hexUpper, hexLower, spaced})
                EXPECT_EQ(line.find(form), std::string::npos) << line;
        }
    }
}

}  // namespace
