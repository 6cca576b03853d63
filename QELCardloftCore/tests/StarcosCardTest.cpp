// The four Starcos card classes against the software card's Starcos
// profiles through the test binary's pcscd: the SELECT commands of every
// selection mode byte for byte, the nested connection, and the card
// information read from the personalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/PinCache.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/cards/StarcosProfile.h"
#include "StarcosTestSupport.h"

namespace {

using namespace Cardloft::Core;
using namespace starcos_testing;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::StarcosInfo;
using tolvane_testing::StarcosKind;
using tolvane_testing::VpcdReader;

// The tests that open this reader directly use slot 1, where the card speaks T=1 only. The "No
// Such Reader" name used elsewhere stands for objects that must work, or fail properly, without
// any card.
const VpcdReader kReader{"Tolvane Starcos Card", 0x9D61};
// Runs before main(), and needs kReader constructed above it.
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

// The fixture on this binary's rig.
class StarcosCardTest : public StarcosCardFixture {
protected:
    // Hands this binary's reader to the shared fixture, which supplies m_pair, m_log, Card() and
    // the helpers that the tests use.
    StarcosCardTest() : StarcosCardFixture(kReader) {}
};

// One suite per kind, so that the card changes its ATR between suites only.
INSTANTIATE_TEST_SUITE_P(Starcos30, StarcosCardTest, ::testing::Values(kKinds[0]), KindName);
// A suite holds one kind only, because gtest runs all tests of one suite before the next. With all
// four kinds in one suite the card would have to change its ATR from test to test.
INSTANTIATE_TEST_SUITE_P(Starcos35, StarcosCardTest, ::testing::Values(kKinds[1]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35eSign, StarcosCardTest, ::testing::Values(kKinds[2]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos37, StarcosCardTest, ::testing::Values(kKinds[3]), KindName);

// SELECT without answer: P1 00 for the MF (data 3F00), 01 a DF below the
// current one, 02 a file below the current DF; P2 0C.
std::string Select(unsigned char p1, unsigned int id) {
    // Fourteen digits and the terminator fit easily. Select(0x01, 0x3F10) gives "00A4010C023F10",
    // the same upper-case form in which the card's log is printed.
    char text[32];
    std::snprintf(text, sizeof text, "00A4%02X0C02%04X", p1, id);
    return text;
}

TEST_P(StarcosCardTest, SelectFileSendsWhatEachModeAsks) {
    OpenQuietly();
    const bool esign = IsEsign();
    // Narrower than `esign`, which also covers 3.7. Only 3.5 eSign tells a missing DF (130) from a
    // missing file (129); the other kinds report ERR_SCARD_FCE_FAILED for both.
    const bool notFoundCodes = GetParam().kind == StarcosKind::Starcos35eSign;
    // The metadata DF of the kind and the path to its FS-info file.
    const Path fsInfo = esign ? Path{0x3F00, 0x3F50, 0x3F10, 0x5600} : Path{0x3F00, 0x3F10, 0x5600};
    // The position in the path decides P1: 00 for the MF at the front, 01 for each DF after it and
    // 02 for the file at the end.
    const Apdus fsInfoWire =
        esign ? Apdus{Select(0x00, 0x3F00), Select(0x01, 0x3F50), Select(0x01, 0x3F10), Select(0x02, 0x5600)}
              : Apdus{Select(0x00, 0x3F00), Select(0x01, 0x3F10), Select(0x02, 0x5600)};
    // A further element follows the missing DF. The expected commands end at 3F99, so the walk
    // must stop at the first refusal and never ask for 5600.
    const Path missingDf = esign ? Path{0x3F00, 0x3F50, 0x3F99, 0x5600} : Path{0x3F00, 0x3F99, 0x5600};
    const Path missingFile = esign ? Path{0x3F00, 0x3F50, 0x3F10, 0x5699} : Path{0x3F00, 0x3F10, 0x5699};
    struct Case {
        const char* what;
        Path path;
        // Name lookup in front of :: ignores functions, so Card means the class here although the
        // fixture has a method Card() that returns the software card.
        Card::SelectMode mode;
        int result;
        Apdus wire;
    };
    // The order of the rows matters, as they share one connection. "Last of three" sends only the
    // SELECT of 5600 and finds it because "whole path" just left the card in 3F10. A one-element
    // path in SelectInApp is taken for a file on 3.0 and 3.5, so 3F00 goes out with P1 02 and is
    // refused, while the eSign kinds reject it before any command.
    const std::vector<Case> cases{
        {"none", fsInfo, Card::SelectNone, OK, {}},
        {"none, empty path", {}, Card::SelectNone, OK, {}},
        {"whole path", fsInfo, Card::SelectPath, OK, fsInfoWire},
        {"last of three", {0x3F00, 0x3F10, 0x5600}, Card::SelectLast, OK, {Select(0x02, 0x5600)}},
        {"last of none", {}, Card::SelectLast, OK, {}},
        // Outside 3F00/3F50 the eSign kinds refuse; 3.0 and 3.5 walk it all.
        {"in app outside 3F50",
         {0x3F00, 0x3F10, 0x5600},
         Card::SelectInApp,
         esign ? ERR_INVALID_PARAMETER : OK,
         esign ? Apdus{} : Apdus{Select(0x00, 0x3F00), Select(0x01, 0x3F10), Select(0x02, 0x5600)}},
        {"in app, one element",
         {0x3F00},
         Card::SelectInApp,
         esign ? ERR_INVALID_PARAMETER : ERR_SCARD_FCE_FAILED,
         esign ? Apdus{} : Apdus{Select(0x02, 0x3F00)}},
        {"missing DF", missingDf, Card::SelectPath, notFoundCodes ? 130 : ERR_SCARD_FCE_FAILED,
         esign ? Apdus{Select(0x00, 0x3F00), Select(0x01, 0x3F50), Select(0x01, 0x3F99)}
               : Apdus{Select(0x00, 0x3F00), Select(0x01, 0x3F99)}},
        {"missing file", missingFile, Card::SelectPath, notFoundCodes ? 129 : ERR_SCARD_FCE_FAILED,
         esign ? Apdus{Select(0x00, 0x3F00), Select(0x01, 0x3F50), Select(0x01, 0x3F10), Select(0x02, 0x5699)}
               : Apdus{Select(0x00, 0x3F00), Select(0x01, 0x3F10), Select(0x02, 0x5699)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for every row, so the comparison also proves that the modes expected to send
        // nothing really send nothing.
        Card().ClearLog();
        EXPECT_EQ(m_pair->selectFile(c.path, c.mode), c.result);
        EXPECT_EQ(Wire(Card()), c.wire);
    }
    if (!esign)
        return;
    // Inside the application DF the walk starts at its third element.
    ASSERT_EQ(m_pair->selectDirectory({0x3F00, 0x3F50}, Card::SelectPath), OK);
    Card().ClearLog();
    EXPECT_EQ(m_pair->selectFile(fsInfo, Card::SelectInApp), OK);
    EXPECT_EQ(Wire(Card()), (Apdus{Select(0x01, 0x3F10), Select(0x02, 0x5600)}));
}

TEST_P(StarcosCardTest, SelectDirectoryAndParentOnTheEsignKinds) {
    if (!IsEsign())
        GTEST_SKIP() << "3.0 and 3.5 select files only";
    OpenQuietly();
    const Path metaData{0x3F00, 0x3F50, 0x3F10};
    // The same P1 rule as in a file path, except that the last element is a DF here and so is
    // selected with P1 01, not 02.
    const Apdus whole{Select(0x00, 0x3F00), Select(0x01, 0x3F50), Select(0x01, 0x3F10)};
    struct Case {
        Card::SelectMode mode;
        Path path;
        int result;
        Apdus wire;
    };
    // SelectNone succeeds without a command. A path outside 3F50 in SelectInApp also sends nothing
    // but is an error, so only the result tells the two apart.
    const std::vector<Case> cases{
        {Card::SelectPath, metaData, OK, whole},
        {Card::SelectLast, metaData, OK, whole},  // a directory walk is always whole
        {Card::SelectNone, metaData, OK, {}},
        {Card::SelectInApp, {0x3F00, 0x3F10}, ERR_INVALID_PARAMETER, {}},
        // Every failure of a directory walk is 102, on 3.5 eSign too.
        {Card::SelectPath, {0x3F00, 0x3F99}, ERR_SCARD_FCE_FAILED, {Select(0x00, 0x3F00), Select(0x01, 0x3F99)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", " << c.path.size() << " elements");
        Card().ClearLog();
        EXPECT_EQ(m_pair->selectDirectory(c.path, c.mode), c.result);
        EXPECT_EQ(Wire(Card()), c.wire);
    }
    // From the application DF only the rest of the path is selected.
    ASSERT_EQ(m_pair->selectDirectory({0x3F00, 0x3F50}, Card::SelectPath), OK);
    Card().ClearLog();
    EXPECT_EQ(m_pair->selectDirectory(metaData, Card::SelectInApp), OK);
    EXPECT_EQ(Wire(Card()), Apdus{Select(0x01, 0x3F10)});
    Card().ClearLog();
    // The card stands in 3F10 after the walk above, so the parent is 3F50. The command carries no
    // identifier: P1 03 asks for the parent of whatever is current.
    EXPECT_EQ(m_pair->selectParent(), OK);
    EXPECT_EQ(Wire(Card()), Apdus{"00A4030C"});
    // From the application DF the parent is the MF, whose parent is none.
    EXPECT_EQ(m_pair->selectParent(), OK);
    EXPECT_EQ(m_pair->selectParent(), ERR_SCARD_FCE_FAILED);
}

TEST_P(StarcosCardTest, OpenNestsAndTheLastCloseOrTheDestructorDisconnects) {
    ::Cardloft::Core::Card& card = *m_pair->card;
    EXPECT_FALSE(card.IsOpened());
    ASSERT_EQ(card.Open(), OK);
    ASSERT_EQ(card.Open(), OK);
    // The counter falls from 2 to 1, so the connection has to survive; only the next Close() ends
    // it.
    card.Close();
    EXPECT_TRUE(card.IsOpened());
    EXPECT_TRUE(card.GetWsc()->IsOpened());
    card.Close();
    EXPECT_FALSE(card.IsOpened());
    EXPECT_FALSE(card.GetWsc()->IsOpened());
    card.Close();  // below 1 nothing happens
    EXPECT_FALSE(card.IsOpened());
    const std::string cls = std::string(GetParam().name) + "Card";
    // Three closes have run. The first logged counter 1, the second 0, and the third, which had
    // nothing left to close, logged 0 again.
    EXPECT_EQ(m_log.Count(cls + "::Close(), openCounter=0"), 2u);

    // Opened three times and destroyed: the counter runs down to one
    // disconnect.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(card.Open(), OK);
    EXPECT_EQ(m_log.Count(cls + "::Open() => 0, prot=2, openCounter=3"), 1u);
    // Destroying the pair with three opens outstanding closes step by step: counter 2 appears
    // once, and counter 0 for the third time in the log, after the two from the first part.
    m_pair.reset();
    EXPECT_EQ(m_log.Count(cls + "::Close(), openCounter=2"), 1u);
    EXPECT_EQ(m_log.Count(cls + "::Close(), openCounter=0"), 3u);
}

TEST_P(StarcosCardTest, ConnectWithoutACardFailsWithThePcscCode) {
    StarcosPair nowhere(GetParam(), "Tolvane No Such Reader 00 00", false);
    EXPECT_EQ(nowhere.card->Open(), ERR_SCARD_FCE_FAILED);
    EXPECT_FALSE(nowhere.card->IsOpened());
    // The PC/SC error codes have the form 0x8010xxxx and are negative as signed 32-bit numbers.
    // The card's own result stays the general one, so the cause is found only here.
    EXPECT_LT(nowhere.pair.GetLastSCardError(), 0);
    // Nothing is read without a connection.
    EXPECT_EQ(nowhere.readCardInfo(), ERR_CARD_NOT_OPEN);
    EXPECT_EQ(nowhere.card->Diagnostics(), ERR_CARD_NOT_OPEN);
    const CardNumberResult number = nowhere.card->LoadCardNumber32();
    // Alternative 1 holds the error code. The index is asserted first because std::get<1> throws
    // when the other alternative is stored.
    ASSERT_EQ(number.index(), 1u);
    EXPECT_EQ(std::get<1>(number), ERR_CARD_NOT_OPEN);
    EXPECT_EQ(nowhere.card->GetCardInfo(true), nullptr);
}

TEST_P(StarcosCardTest, DiagnosticsWalksTheFileSystem) {
    OpenQuietly();
    // The probe's last element, EF 0030, is not on the software card.
    const int result = m_pair->card->Diagnostics();
    const Apdus wire = Wire(Card());
    ASSERT_FALSE(wire.empty());
    // The walk stops at the first refusal, so the last command in the log is the one that produced
    // the result.
    EXPECT_EQ(wire.back(), Select(0x02, 0x0030));
    // The missing element is a file, so 3.5 eSign gives its file code 129, the same as in the path
    // test above.
    EXPECT_EQ(result, GetParam().kind == StarcosKind::Starcos35eSign ? 129 : ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(wire.size(), IsEsign() ? 7u : 5u);
}

// The card names, total spaces and length limits the classes set.
struct Constants {
    const char* name;
    uint64_t total;
    // Compared element by element with m_maxTries. Only 3.7 differs, with 3 in the middle where
    // the other classes have 5.
    uint8_t tries[3];
    uint32_t pinMin;
};
Constants ConstantsOf(StarcosKind kind) {
    switch (kind) {
    case StarcosKind::Starcos30:
        return {"G&D Starcos 3.0", 57789, {3, 5, 3}, 4};
    case StarcosKind::Starcos35:
        return {"QEL Starcos 3", 57789, {3, 5, 3}, 4};
    case StarcosKind::Starcos35eSign:
        return {"QEL Starcos 3 eSign", 57789, {3, 5, 3}, 6};
    case StarcosKind::Starcos37:
        return {"QEL Starcos 3.7 eSign", 129909, {3, 3, 3}, 6};
    }
    // Reached only for a value outside the four kinds. The null name then fails the string
    // comparison instead of leaving the return value undefined.
    return {};
}

TEST_P(StarcosCardTest, CardInformationComesFromThePersonalisation) {
    StarcosInfo info;
    info.cardNumber = "1234567890ABCDEF1234567890ABCDEF";
    info.text7 = "XYZ";
    info.value3 = 1;
    // The card is personalised before the first GetCardInfo(), so nothing read earlier can be in
    // the caches.
    tolvane_testing::PersonaliseStarcos(Card(), info);
    // GetCardInfo() opens the card and closes it again by itself, which the check of IsOpened()
    // below confirms. The returned pointer is not released here.
    const CardInfo* read = m_pair->card->GetCardInfo(true);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->m_fsVersionMajor, 2);
    EXPECT_EQ(read->m_fsVersionMinor, 0);
    EXPECT_STREQ(read->m_cardNumber, "1234567890ABCDEF1234567890ABCDEF");
    EXPECT_STREQ(read->m_fsRecord5, "ABCDE");
    EXPECT_STREQ(read->m_fsRecord6, "FGHIJ");
    EXPECT_STREQ(read->m_fsRecord7, "XYZ");
    EXPECT_STREQ(read->m_clientInfo[0], "Client");
    // An empty text keeps its place. The third text must stay at index 2 and not move up.
    EXPECT_STREQ(read->m_clientInfo[1], "");
    EXPECT_STREQ(read->m_clientInfo[2], "Three");
    const Constants constants = ConstantsOf(GetParam().kind);
    EXPECT_STREQ(read->m_cardName, constants.name);
    EXPECT_EQ(read->m_totalMemory, constants.total);
    // The profile's MF reports the whole card free.
    EXPECT_EQ(read->m_freeMemory, constants.total);
    // Both arrays are copied into vectors of int, so that gtest compares whole contents and prints
    // numbers, since uint8_t would be printed as characters.
    EXPECT_EQ(std::vector<int>(read->m_maxTries, read->m_maxTries + 3),
              std::vector<int>(constants.tries, constants.tries + 3));
    EXPECT_EQ(read->m_pin1MinLength, constants.pinMin);
    EXPECT_EQ(read->m_pin1MaxLength, 8u);
    // The mask leaves the other flags out of the check.
    EXPECT_EQ(read->m_cardFlags & 0x01u, 0x01u);
    EXPECT_FALSE(m_pair->card->IsOpened());

    // Read again on request: the information files are selected anew. Their
    // values never reach the log, and the card ends in the metadata DF.
    Card().ClearLog();
    // Passing true must reach the card although the data is already cached. The emptied log makes
    // a read served from memory visible, since the SELECT of 5600 would be missing.
    ASSERT_NE(m_pair->card->GetCardInfo(true), nullptr);
    const Apdus wire = Wire(Card());
    EXPECT_NE(std::find(wire.begin(), wire.end(), Select(0x02, 0x5600)), wire.end());
    EXPECT_EQ(wire.back(), Select(0x01, 0x3F10));
    // The card number is this group of 16 characters twice, so one search finds either half. The
    // log is never emptied in this test, so both reads are covered.
    EXPECT_FALSE(m_log.Contains("1234567890ABCDEF"));
    const std::string cls = std::string(GetParam().name) + "Card";
    // One for each of the two GetCardInfo() calls; the checks in between did not cause another
    // read.
    EXPECT_EQ(m_log.Count(cls + "::ReadCardInfo() => 0"), 2u);
}

TEST_P(StarcosCardTest, ClientTextsOfStarcos30AreCp1250) {
    // Czech in CP1250, and the longest text a record holds.
    const Bytes czech{'P', 0xF8, 0xED, 'l', 'i', 0x9A, ' ', 0x9E, 'l', 'u', 0x9D, 'o', 'u', 0xE8, 'k', 0xFD};
    // 62 letters that take two bytes each in UTF-8 would need 124 bytes, more than the field
    // takes, while the first text fits whole.
    const Bytes full(62, 0xE1);
    StarcosInfo info;
    // The third text is empty, so the three records cover a usual, an overlong and an empty one.
    info.clientTexts = {czech, full, {}};
    tolvane_testing::PersonaliseStarcos(Card(), info);
    const CardInfo* read = m_pair->card->GetCardInfo(true);
    ASSERT_NE(read, nullptr);
    // The raw bytes contain no zero, so strlen() finds their end and the comparison covers the
    // complete text.
    if (GetParam().kind != StarcosKind::Starcos30) {
        // The other classes keep the bytes as they are.
        EXPECT_EQ(Bytes(read->m_clientInfo[0], read->m_clientInfo[0] + std::strlen(read->m_clientInfo[0])), czech);
        return;
    }
    // The expected text comes from Python's own cp1250 codec, independent of the conversion under
    // test. It needs python3 on the path. Every byte is written as \xNN, so no quote or backslash
    // can break the literal.
    const auto decoded = [](const Bytes& bytes) {
        std::string literal;
        for (unsigned char b : bytes)
            literal += "\\x" + tolvane_testing::HexUpper(&b, 1);
        const tolvane_testing::ProcessResult run = tolvane_testing::Run(
            {"python3", "-c", "import sys; sys.stdout.buffer.write(b'" + literal + "'.decode('cp1250').encode())"});
        // A failed run is recorded with its error output, and the comparison that follows then
        // fails as well.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    };
    EXPECT_EQ(std::string(read->m_clientInfo[0]), decoded(czech));
    // 62 letters of two UTF-8 bytes each: cut at 64 bytes.
    EXPECT_EQ(std::string(read->m_clientInfo[1]), decoded(full).substr(0, 64));
}

TEST_P(StarcosCardTest, FileSystemVersionsTheClassesTake) {
    struct Case {
        StarcosKind kind;
        unsigned char major;
        unsigned char minor;
        bool taken;
    };
    // The rows sit on both sides of each limit: 3.5 takes 1.5 but not 1.4, 3.5 eSign 1.6 but not
    // 1.5, and 3.7 1.7 but not 1.6. With 2.0 on 3.5 the minor number is below 5, so the major
    // number has to be compared first.
    const std::vector<Case> cases{
        {StarcosKind::Starcos30, 1, 0, true},       {StarcosKind::Starcos35, 1, 4, false},
        {StarcosKind::Starcos35, 1, 5, true},       {StarcosKind::Starcos35, 2, 0, true},
        {StarcosKind::Starcos35eSign, 1, 5, false}, {StarcosKind::Starcos35eSign, 1, 6, true},
        {StarcosKind::Starcos37, 1, 6, false},      {StarcosKind::Starcos37, 1, 7, true},
    };
    for (const Case& c : cases) {
        if (c.kind != GetParam().kind)
            continue;
        SCOPED_TRACE(::testing::Message() << int(c.major) << "." << int(c.minor));
        StarcosInfo info;
        info.major = c.major;
        info.minor = c.minor;
        tolvane_testing::PersonaliseStarcos(Card(), info);
        // The caches are dropped so that the version is read from the newly personalised card and
        // not remembered from the previous row.
        m_pair->card->InvalidateCardData();
        // readCardInfo() does not connect by itself, unlike GetCardInfo(), and gives
        // ERR_CARD_NOT_OPEN on a closed card. The result is kept until after Close(), so the check
        // cannot disturb the pairing.
        ASSERT_EQ(m_pair->card->Open(), OK);
        const int result = m_pair->readCardInfo();
        m_pair->card->Close();
        EXPECT_EQ(result, c.taken ? OK : ERR_CARD_TYPE_UNKNOWN);
        const std::string refused =
            "File system " + std::to_string(c.major) + "." + std::to_string(c.minor) + " is not supported";
        // The count runs over the whole log of the test. This works because no kind has the same
        // version in two rows.
        EXPECT_EQ(m_log.Count(refused), c.taken ? 0u : 1u);
    }
}

TEST_P(StarcosCardTest, AnotherCardNumberDropsTheCaches) {
    ASSERT_NE(m_pair->card->GetCardInfo(true), nullptr);
    ASSERT_TRUE(m_pair->card->HasCachedData());
    const unsigned char pin[] = {'1', '2', '3', '4', '5', '6'};
    // The PIN cache belongs to the pair and not to the card object, yet a change of the card
    // number has to clear it too. It must be filled here for the later check to mean anything.
    ASSERT_EQ(m_pair->pair.GetPinCache()->Write(pin, sizeof pin), OK);

    // The same card: the cache stays.
    ASSERT_NE(m_pair->card->GetCardInfo(true), nullptr);
    EXPECT_TRUE(m_pair->pair.GetPinCache()->IsInitialized());

    // A card with a shorter number: compared as if NUL-filled, it differs.
    StarcosInfo other;
    // The new number is only two characters long. A comparison limited to the shorter length could
    // miss a difference, so the unused rest counts as well.
    other.cardNumber = "42";
    tolvane_testing::PersonaliseStarcos(Card(), other);
    const CardInfo* read = m_pair->card->GetCardInfo(true);
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read->m_cardNumber, "42");
    EXPECT_FALSE(m_pair->pair.GetPinCache()->IsInitialized());
    const std::string cls = std::string(GetParam().name) + "Card";
    // Checked before the explicit call below, which would log the same line. One entry means that
    // the repeated read of the unchanged card did not invalidate anything.
    EXPECT_EQ(m_log.Count(cls + "::InvalidateCardData()"), 1u);

    m_pair->card->InvalidateCardData();
    EXPECT_FALSE(m_pair->card->HasCachedData());
}

TEST_P(StarcosCardTest, RemovedCardNumberRecordFailsTheCheck) {
    ASSERT_NE(m_pair->card->GetCardInfo(true), nullptr);
    // Record 4 of the FS-info file gone: the number cannot be read.
    Card().SetRecords(0x5600, {tolvane_testing::StarcosInfoRecord({2}), tolvane_testing::StarcosInfoRecord({0})});
    // The earlier successful read must not be handed out. If the number cannot be confirmed, the
    // caller gets null although cached data existed.
    EXPECT_EQ(m_pair->card->GetCardInfo(true), nullptr);
    ASSERT_EQ(m_pair->card->Open(), OK);
    const CardNumberResult number = m_pair->card->LoadCardNumber32();
    // Closed before the assertion, so a failed check does not leave the connection open.
    m_pair->card->Close();
    ASSERT_EQ(number.index(), 1u);
    // The card is open here, so the error comes from the missing record, in contrast to
    // ERR_CARD_NOT_OPEN in the test without a card.
    EXPECT_EQ(std::get<1>(number), ERR_SCARD_FCE_FAILED);
}

TEST(StarcosCardLabels, DefaultLabelsOfEachClass) {
    struct Case {
        CardType type;
        const wchar_t* label;
        unsigned char record;
        int kind;
        bool expected;
    };
    // On 3.5, 3.5 eSign and 3.7 the label must end in the number of its own record: "#3" fits
    // record 3 but not 4. On 3.0 it carries no number, so any record fits and "#3" is refused.
    // Kind 1 is refused in both schemes, and the English and the Czech word are accepted alike.
    const std::vector<Case> cases{
        {CardTypeStarcos35, L"Certificate #3", 3, 2, true},  {CardTypeStarcos35eSign, L"Certificate #3", 3, 2, true},
        {CardTypeStarcos37, L"Certificate #3", 3, 2, true},  {CardTypeStarcos37, L"Certifik\u00E1t #12", 12, 2, true},
        {CardTypeStarcos35, L"Certificate #3", 3, 1, false}, {CardTypeStarcos35, L"Certificate #3", 4, 2, false},
        {CardTypeStarcos35, L"Certificate", 3, 2, false},    {CardTypeStarcos30, L"Certifik\u00E1t", 7, 2, true},
        {CardTypeStarcos30, L"Certificate", 0, 2, true},     {CardTypeStarcos30, L"Certifik\u00E1t", 7, 1, false},
        {CardTypeStarcos30, L"Certificate #3", 3, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << CardTypeToString(c.type) << " record " << int(c.record) << " kind " << c.kind);
        // The card types count from 1 in the order of kKinds, so the type minus one is the index.
        // A type inserted in between would shift this and needs the table changed with it.
        const Kind kind = kKinds[c.type - 1];
        // The label check needs no card, so the object is built on a reader that does not exist
        // and is never opened.
        StarcosPair pair(kind, "Tolvane No Such Reader 00 00", false);
        EXPECT_EQ(pair.card->IsDefaultLabel(Card::WString(c.label), c.record, c.kind), c.expected);
        EXPECT_EQ(pair.card->GetCardType(), c.type);
    }
}

TEST(StarcosCardTables, FileSystemsOfTheClasses) {
    using V = std::vector<uint32_t>;
    // The extra parentheses are needed because the preprocessor splits macro arguments at the
    // comma inside the braces. A list of one element can do without them.
    EXPECT_EQ(Starcos30Card::FsSpec().pinInfoPath, (V{0x3F00, 0x5620}));
    EXPECT_EQ(Starcos35Card::FsSpec().rootHashListPath, V{0x5660});
    EXPECT_EQ(Starcos35eSignCard::FsSpec().rootHashListPath, (V{0x3F10, 0x5660}));
    EXPECT_EQ(Starcos35eSignCard::FsSpec().pinInfoPath, (V{0x3F00, 0x3F50, 0x5620}));
    // An empty path is how the 3.7 class says that it has no such list, so code that walks the
    // path has to test for it first.
    EXPECT_TRUE(Starcos37Card::FsSpec().rootHashListPath.empty());
    EXPECT_EQ(Starcos37Card::FsSpec().privateKeyListPath, (V{0x3F10, 0x5690}));
    for (const CardFsSpec* spec : {&Starcos30Card::FsSpec(), &Starcos35Card::FsSpec(), &Starcos35eSignCard::FsSpec(),
                                   &Starcos37Card::FsSpec()}) {
        EXPECT_EQ(spec->mfId, 0x3F00u);
        EXPECT_EQ(spec->metaDataDfId, 0x3F10u);
        EXPECT_EQ(spec->dataDfId, 0x3F20u);
    }
    // The eSign slot tables: key number and file ids by family.
    StarcosPair esign(kKinds[2], "Tolvane No Such Reader 00 00", false);
    StarcosPair v37(kKinds[3], "Tolvane No Such Reader 00 00", false);
    EXPECT_EQ(esign.card->GetEsignKeyList(CardKeyTypeRsa2048).size(), 2u);
    EXPECT_EQ(esign.card->GetEsignKeyList(CardKeyTypeRsa2048).GetByKeyNumber(0x05)->m_privateKeyFileId, 0x0F02u);
    // A family without slots gives an empty list, not an error. 3.5 eSign has RSA slots only,
    // while 3.7 has ECC ones as well.
    EXPECT_EQ(esign.card->GetEsignKeyList(CardKeyTypeEcc).size(), 0u);
    EXPECT_EQ(v37.card->GetEsignKeyList(CardKeyTypeRsa2048).size(), 4u);
    // Slots can be looked up by key number or by key record id. The two are different values, as
    // the ECC slot with key number 0x24 and record id 0x10 shows, so they must not be exchanged.
    EXPECT_EQ(v37.card->GetEsignKeyList(CardKeyTypeRsa4096).GetByKeyRecordId(0x14)->m_publicKeyFileId, 0x0E16u);
    EXPECT_EQ(v37.card->GetEsignKeyList(CardKeyTypeEcc).GetByKeyNumber(0x24)->m_keyRecordId, 0x10);
    EXPECT_EQ(esign.card->GetFsSpec()[0], 0x3F00u);
}

TEST_P(StarcosCardTest, AFailingCommandOfReadCardInfoLeavesTheCardReadableLater) {
    // The commands of a complete read, then each refused in turn.
    ASSERT_NE(m_pair->card->GetCardInfo(true), nullptr);
    // Without this the second read could use cached data, and the recorded list would lack
    // commands that a first read sends.
    m_pair->card->InvalidateCardData();
    Card().ClearLog();
    ASSERT_NE(m_pair->card->GetCardInfo(true), nullptr);
    // A copy, because the reads inside the loop add to the card's log while this list is being
    // walked.
    const std::vector<Bytes> commands = Card().Commands();
    ASSERT_FALSE(commands.empty());
    for (const Bytes& command : commands) {
        SCOPED_TRACE(HexOf(command));
        m_pair->card->InvalidateCardData();
        Card().ClearAnswers();
        // One command at a time gets the status word 6F00. A command that occurs more than once in
        // the read is refused at its first occurrence.
        Card().Answer(command, {0x6F, 0x00});
        EXPECT_EQ(m_pair->card->GetCardInfo(true), nullptr);
        // Every way out on an error has to balance the open counter. A missed Close() at any step
        // would leave the card open here.
        EXPECT_FALSE(m_pair->card->IsOpened());
        Card().ClearAnswers();
        // Passing false allows cached data, so this also shows that the failed attempt left
        // nothing half-filled behind: the complete card number must come back.
        const CardInfo* read = m_pair->card->GetCardInfo(false);
        ASSERT_NE(read, nullptr);
        EXPECT_STREQ(read->m_cardNumber, StarcosInfo{}.cardNumber.c_str());
    }
    const std::string cls = std::string(GetParam().name) + "Card";
    EXPECT_GE(m_log.Count(cls + "::ReadCardInfo() => 102"), 1u);
    // The text on the left is contained in every result line, so it counts all reads. Equality
    // with the sum means that no read ended in a code other than 0, 102 or 117.
    EXPECT_EQ(m_log.Count(cls + "::ReadCardInfo()"), m_log.Count(cls + "::ReadCardInfo() => 0") +
                                                         m_log.Count(cls + "::ReadCardInfo() => 102") +
                                                         m_log.Count(cls + "::ReadCardInfo() => 117"));
}

TEST_P(StarcosCardTest, CachedDataCopiedBetweenObjectsOfOneCard) {
    if (GetParam().kind != StarcosKind::Starcos35eSign)
        GTEST_SKIP() << "the other classes copy with the base's operation";
    ASSERT_NE(m_pair->card->GetCardInfo(true), nullptr);
    // Another object of the same card takes the caches over.
    StarcosPair same(GetParam(), kReader.Slot(1), true);
    // The object has read nothing itself, so what HasCachedData() reports afterwards can only come
    // from the copy.
    EXPECT_TRUE(same.card->CopyCachedDataFrom(m_pair->card));
    EXPECT_TRUE(same.card->HasCachedData());
    // An object of another class is refused.
    StarcosPair other(kKinds[3], kReader.Slot(1), true);
    EXPECT_FALSE(same.card->CopyCachedDataFrom(other.card));
    // An object of another card with cached data is refused too.
    StarcosInfo another;
    // m_pair still holds the number of the card as it was, while `fresh` faces a card with another
    // number. Copying would attach the data of one card to the other.
    another.cardNumber = "99999999999999999999999999999999";
    tolvane_testing::PersonaliseStarcos(Card(), another);
    StarcosPair fresh(GetParam(), kReader.Slot(1), true);
    EXPECT_FALSE(fresh.card->CopyCachedDataFrom(m_pair->card));
}

TEST(StarcosCard30Protocols, GemaltoUsbReaderIsOfferedT0WhenSwitchedOn) {
    CARDLOFT_NEED_PCSCD();
    SettingsFolders settings;
    struct Case {
        const char* readerName;
        ReaderType type;
        const char* setting;
        unsigned int protocols;
    };
    // The protocols are a bit mask, 1 for T=0 and 3 for T=0 and T=1. The first three rows show
    // that both the reader's name and the switch are needed; the last shows a reader type that
    // gets T=0 alone whatever the switch says.
    const std::vector<Case> cases{
        {"GEMALTO USB Smart Card Reader 0", ReaderTypeStandard, "1", 1},
        {"GEMALTO USB Smart Card Reader 0", ReaderTypeStandard, "0", 3},
        {"Other Reader 0", ReaderTypeStandard, "1", 3},
        {"Other Reader 0", ReaderTypeGemIDBridgeCT710, "0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.readerName << " GEMALTO_USB_T0=" << c.setting);
        // The file is written and loaded for every row before the card object exists, so the row's
        // value is in force when the protocol is asked for.
        settings.WriteSystem(std::string("[Core]\nGEMALTO_USB_T0 = ") + c.setting + "\n");
        GetConfigCore()->Load();
        ReaderCardPair pair;
        pair.SetReader(std::make_unique<Reader>(&pair, c.readerName, false, false), c.type);
        // The T=1-only software card: offered T=0 alone, it cannot connect.
        auto layer =
            std::make_unique<Wsc>(std::make_unique<CardConnectionManagerReaderName>(kReader.Slot(1).c_str()), false);
        auto owned = std::make_unique<Starcos30Card>(&pair, std::move(layer));
        // The raw pointer is taken before the ownership moves to the pair, which keeps the object
        // alive until the end of the row.
        Starcos30Card* card = owned.get();
        pair.SetCard(std::move(owned), CardTypeStarcos30);
        EXPECT_EQ(card->getSCardProtocol(), c.protocols);
        EXPECT_EQ(card->Open(), c.protocols == 1 ? ERR_SCARD_FCE_FAILED : OK);
        // Also called after a failed Open(), where the counter is 0 and Close() has nothing to do.
        card->Close();
    }
    GetConfigCore()->Load();
}

TEST_P(StarcosCardTest, AnotherTypeOfCardInTheReaderIsRefused) {
    if (GetParam().kind != StarcosKind::Starcos37)
        GTEST_SKIP() << "a 3.7 card replaced by a 3.5 eSign card";
    ASSERT_NE(m_pair->card->GetCardInfo(true), nullptr);
    // The object was created for a 3.7 card and has read one, so it learns of the exchange only
    // when it connects again.
    InsertWithAtr(AtrOf(StarcosKind::Starcos35eSign));
    // From here on the log holds only what the other card received. The search below for 00B2,
    // READ RECORD, would otherwise find the first, successful read.
    Card().ClearLog();
    EXPECT_EQ(m_pair->card->GetCardInfo(true), nullptr);
    EXPECT_EQ(m_log.Count("Changing the type of card: CardTypeStarcos37 => CardTypeStarcos35eSIGN"), 1u);
    // Nothing but the free space is read from the other card.
    for (const Bytes& command : Card().Commands())
        EXPECT_NE(HexOf(command).substr(0, 4), "00B2");
}

TEST(StarcosCardFactory, CreateCardBuildsTheClassOfTheType) {
    SettingsFolders settings;
    settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
    GetConfigCore()->Load();
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        ReaderCardPair pair;
        pair.SetReader(std::make_unique<Reader>(&pair, "Tolvane No Such Reader 00 00", false, false),
                       ReaderTypeStandard);
        // Creating a card object does not connect, so a reader that does not exist is enough, and
        // IsOpened() below must be false.
        ASSERT_EQ(pair.CreateCard(kind.type), OK);
        ASSERT_NE(pair.GetCard(), nullptr);
        EXPECT_EQ(pair.GetCard()->GetCardType(), kind.type);
        // Checked in addition to GetCardType(), since an object could report the right type and
        // still be of another class. The last branch stands for 3.7.
        const bool rightClass =
            kind.type == CardTypeStarcos30        ? dynamic_cast<Starcos30Card*>(pair.GetCard()) != nullptr
            : kind.type == CardTypeStarcos35      ? dynamic_cast<Starcos35Card*>(pair.GetCard()) != nullptr
            : kind.type == CardTypeStarcos35eSign ? dynamic_cast<Starcos35eSignCard*>(pair.GetCard()) != nullptr
                                                  : dynamic_cast<Starcos37Card*>(pair.GetCard()) != nullptr;
        EXPECT_TRUE(rightClass);
        EXPECT_FALSE(pair.GetCard()->IsOpened());
    }
    ReaderCardPair pair;
    EXPECT_EQ(pair.CreateCard(CardTypeStarcos30), ERR_CARD_TYPE_UNKNOWN);  // no reader
    pair.SetReader(std::make_unique<Reader>(&pair, "Tolvane No Such Reader 00 00", false, false), ReaderTypeStandard);
    // The types in kKinds end at 4, so 5 is the first value without a class. Like the missing
    // reader, it must leave the pair without a card.
    EXPECT_EQ(pair.CreateCard(static_cast<CardType>(5)), ERR_CARD_TYPE_UNKNOWN);
    EXPECT_EQ(pair.GetCard(), nullptr);
    GetConfigCore()->Load();
}

TEST(StarcosCardFactory, RecognitionKnowsOnlyTheEsignAtrs) {
    const auto bytes = [](const ATR& atr) { return Bytes(atr.atr, atr.atr + atr.length); };
    struct Case {
        Bytes atr;
        int type;
    };
    // A single flipped bit inside the ATR must be enough to lose the match.
    Bytes changed = bytes(ATR_GD_Starcos_35_eSIGN);
    changed[9] ^= 0x01;
    Bytes easyAuth = bytes(ATR_GD_Starcos_35_EasyAuth);
    easyAuth.back() = 0x77;
    // Type 0 means not recognised. The genuine 3.0 ATR and the EasyAuth one give it too, so those
    // cards have to be told apart by other means. The empty row passes length 0, possibly with a
    // null pointer.
    const std::vector<Case> cases{
        {bytes(ATR_GD_Starcos_35_eSIGN), CardTypeStarcos35eSign},
        {changed, 0},
        {bytes(ATR_GD_Starcos_37_test), CardTypeStarcos37},
        {bytes(ATR_GD_Starcos_37), CardTypeStarcos37},
        {bytes(ATR_GD_Starcos_30), 0},
        {easyAuth, 0},
        {IsoCard::kT1Atr, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(HexOf(c.atr));
        EXPECT_EQ(ReaderCardPair::DetectCardTypeFromATR(c.atr.data(), static_cast<unsigned int>(c.atr.size())), c.type);
    }
    // The EasyAuth reference does not compare its last byte.
    EXPECT_TRUE(CompareATR(ATR_GD_Starcos_35_EasyAuth, easyAuth.data(), static_cast<unsigned int>(easyAuth.size())));
    // The free last byte does not loosen the length: the same bytes cut to 16 no longer match.
    EXPECT_FALSE(CompareATR(ATR_GD_Starcos_35_EasyAuth, easyAuth.data(), 16));
}

TEST(StarcosCardTables, SecurityEnvironmentTemplatesAndCurveFiles) {
    const auto hex = [](const struct_CMD_SE& se) { return tolvane_testing::HexUpper(se.data, se.length); };
    // The position in the array is the hash algorithm's index, and the three tables have to agree
    // on it. Entries 2 to 6 end in the same byte in each, 10, 60, 30, 40 and 50, while 0, 1 and 7
    // name no hash.
    const std::vector<std::string> hash{"", "", "89021410", "89021460", "89021430", "89021440", "89021450", ""};
    const std::vector<std::string> pkcs1{
        "8403800100",           "8403800100",           "84038001008903132310", "84038001008903132360",
        "84038001008903132330", "84038001008903132340", "84038001008903132350", "8403800100"};
    const std::vector<std::string> sign37{"840380FF00890213FF",   "840380FF00890213FF",   "840380FF00890313FF10",
                                          "840380FF00890313FF60", "840380FF00890313FF30", "840380FF00890313FF40",
                                          "840380FF00890313FF50", "840380FF00890213FF"};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hex(g_SE_HASH[i]), hash[i]);
        EXPECT_EQ(hex(g_SE_SIGN_KEY1_RSA_PKCS1[i]), pkcs1[i]);
        EXPECT_EQ(hex(g_SE_SIGN[i]), sign37[i]);
    }
    // This table is a map with five entries, not an array of eight. count() is used for the
    // missing key because operator[] would insert an empty entry, and at() would throw.
    EXPECT_EQ(g_SE_SIGN_KEY1_RSA_PSS.size(), 5u);
    EXPECT_EQ(hex(g_SE_SIGN_KEY1_RSA_PSS.at(2)), "84038001008903133310");
    EXPECT_EQ(hex(g_SE_SIGN_KEY1_RSA_PSS.at(6)), "84038001008903133350");
    EXPECT_EQ(g_SE_SIGN_KEY1_RSA_PSS.count(7), 0u);
    const EF_PARAM_Entry* curve = g_EF_PARAM_LIST.GetByCurveId(1);
    // Asserted because the entry is dereferenced next. An unknown curve gives null, as the last
    // check shows, so callers have to test the result.
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->m_fileId, 0xEA04u);
    EXPECT_EQ(tolvane_testing::HexUpper(curve->m_params.Begin(), curve->m_params.size()), "2B81040022");
    EXPECT_EQ(g_EF_PARAM_LIST.GetByCurveId(2), nullptr);
}

}  // namespace
