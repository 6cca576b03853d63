// Reader and card recognition without a PC/SC service: the reference ATRs
// (their structure checked by pyscard's ATR parser), the masked comparison,
// the card type of an ATR and of a reader state, the reader type of a
// reader name under the settings that take part, and the reader factory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PairTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using Bytes = std::vector<unsigned char>;

// This initializer runs during static initialization, before a test body starts. Python and its
// smartcard module are needed because EveryReferenceIsAWellFormedAtr runs a script in a child
// process.
const bool kTools =
    tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::File, "/usr/bin/python3", "python3"},
                                         {tolvane_testing::Needed::PythonModule, "smartcard", "python3-pyscard"}});

std::string Hex(const unsigned char* data, size_t length) {
    return tolvane_testing::HexUpper(data, length);
}

// Copies only the first `length` bytes, so the zero tail of the fixed array stays out, and a test
// can change its copy without touching the shared reference.
Bytes BytesOf(const ATR& reference) {
    return Bytes(reference.atr, reference.atr + reference.length);
}

Bytes FromHex(const std::string& hex) {
    // Two digits make one byte, so "3BDF" gives 3B and DF. The condition i + 1 < size leaves out a
    // single digit at the end instead of reading past it.
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The references as the card makers give them, with the number of leading
// bytes the mask compares and the card type the recognition gives.
struct Reference {
    const ATR* atr;
    const char* name;
    const char* hex;
    // Equals the ATR's length in each row but one: EasyAuth has 17 bytes and compares 16, so its
    // last byte is free.
    unsigned int compared;
    // The card type as a plain number: 3 for the eSign reference, 4 for the two Starcos 3.7
    // references, and 0 where the ATR alone does not settle the type.
    int type;
};
const Reference kReferences[] = {
    {&ATR_GD_Starcos_30, "G&D Starcos 3.0", "3BBB1800C01031FE4580670412B00303000081053C", 21, 0},
    {&ATR_GD_Starcos_35_test1, "QEL Starcos 3 Type1", "3BD996FF8131FE458031B8738601E0810522", 18, 0},
    {&ATR_GD_Starcos_35_test2, "QEL Starcos 3 Type2", "3BDD96FF8131FE4580595F5374645F496E697481059B", 22, 0},
    {&ATR_GD_Starcos_35_EasyAuth, "QEL Starcos 3", "3BD896FF8131FE4580545351454C810500", 16, 0},
    {&ATR_GD_Starcos_35_eSIGN, "QEL Starcos 3 eSign", "3BDA96FF8131FE45805631B85351454C810568", 19, 3},
    {&ATR_GD_Starcos_37_test, "QEL Starcos 3.7 eSign", "3BD396FF81B1FE451F078081052D", 14, 4},
    {&ATR_GD_Starcos_37, "QEL Starcos 3.7 eSign", "3BDA96FF81B1FE451F07805851454C2056322E30FA", 21, 4},
};

TEST(ReferenceAtrs, NamesBytesAndMasksAsGiven) {
    for (const Reference& r : kReferences) {
        SCOPED_TRACE(r.name);
        const ATR& atr = *r.atr;
        EXPECT_STREQ(atr.name, r.name);
        // Compares text with text, so a failure prints both ATRs in readable form. A wrong
        // `length` also shows here, as a shorter or longer string.
        EXPECT_EQ(Hex(atr.atr, atr.length), r.hex);
        // Only the first `length` bytes count; the rest of both arrays is zero.
        Bytes mask(sizeof atr.mask, 0x00);
        // Builds the expected mask over the whole array: FF for the compared bytes, 00 after them.
        // For EasyAuth that is 16 times FF, so the byte at index 16, which lies inside the ATR, is
        // already 00.
        std::fill(mask.begin(), mask.begin() + r.compared, 0xFF);
        EXPECT_EQ(Hex(atr.mask, sizeof atr.mask), Hex(mask.data(), mask.size()));
        for (size_t i = atr.length; i < sizeof atr.atr; ++i)
            EXPECT_EQ(atr.atr[i], 0) << i;
        // The name sits in a fixed array, and a zero in its last place guarantees that reading it
        // as a C string ends inside the array.
        EXPECT_EQ(atr.name[sizeof atr.name - 1], '\0');
    }
}

// pyscard's ATR parser reads each reference: the interface bytes, as many
// historical bytes as T0 announces, and the check byte TCK, which must end
// the ATR and match. The EasyAuth reference leaves its TCK out of the
// comparison and holds 00 in its place.
TEST(ReferenceAtrs, EveryReferenceIsAWellFormedAtr) {
    // The script takes the k historical bytes to be those right before the last byte. For the
    // eSign reference T0 is DA, so k is 10, and of its 19 bytes the slice runs from index 19 - 1 -
    // 10 = 8 up to, but not including, 18.
    std::ostringstream script;
    script << "import sys\nfrom smartcard.ATR import ATR\n"
              "for line in sys.stdin.read().split():\n"
              "    b = list(bytes.fromhex(line))\n"
              "    a = ATR(b)\n"
              "    k = a.getHistoricalBytesCount()\n"
              "    whole = a.getHistoricalBytes() == b[len(b) - 1 - k:len(b) - 1]\n"
              "    print('%s %d %d' % (line, int(whole), int(bool(a.checksumOK))))\n";
    // One ATR goes on each line, in table order. The script answers in the same order, which lets
    // the second loop pair results with references by position.
    std::string input;
    for (const Reference& r : kReferences)
        input += Hex(r.atr->atr, r.atr->length) + "\n";
    const auto run = tolvane_testing::Run({"/usr/bin/python3", "-c", script.str()}, input);
    // Stops here when the script fails, with its error output as the message; the loop below would
    // otherwise only report missing lines.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    for (const Reference& r : kReferences) {
        SCOPED_TRACE(r.name);
        std::string hex;
        int whole = -1;
        int checksum = -1;
        ASSERT_TRUE(static_cast<bool>(lines >> hex >> whole >> checksum));
        // The script echoes its input, so a result that slipped to the wrong reference is noticed
        // before its two flags are judged.
        EXPECT_EQ(hex, Hex(r.atr->atr, r.atr->length));
        EXPECT_EQ(whole, 1);
        // TCK matches when the XOR of the bytes from T0 to TCK is 0. For
        // 3BD396FF81B1FE451F078081052D the bytes D3 to 05 give 2D, which is the last byte. For
        // EasyAuth the bytes before the last give E1, so the 00 stored there does not match.
        EXPECT_EQ(checksum, r.atr == &ATR_GD_Starcos_35_EasyAuth ? 0 : 1);
    }
}

TEST(AtrComparison, EqualLengthAndEqualBytesUnderTheMask) {
    for (const Reference& r : kReferences) {
        SCOPED_TRACE(r.name);
        const Bytes own = BytesOf(*r.atr);
        const unsigned int length = r.atr->length;
        // The unchanged bytes must match first; without this, the unequal results below could come
        // from a comparison that refuses everything.
        EXPECT_TRUE(CompareATR(*r.atr, own.data(), length));
        // One byte changed: unequal where the mask compares.
        for (unsigned int i = 0; i < length; ++i) {
            Bytes changed = own;
            // XOR with a non-zero constant is sure to change the byte, whatever its value was.
            changed[i] ^= 0x5A;
            // The expected result is whether the changed byte lies outside the compared part. Only
            // EasyAuth has such a byte, at i = 16; for the other references i never reaches
            // `compared`, so each change must make them unequal.
            EXPECT_EQ(CompareATR(*r.atr, changed.data(), length), i >= r.compared) << i;
        }
        // Longer or shorter: never equal, whatever the bytes.
        Bytes longer = own;
        // The extra byte really exists in the vector, so passing length + 1 stays within the
        // buffer and tests the length rule alone.
        longer.push_back(0x00);
        EXPECT_FALSE(CompareATR(*r.atr, longer.data(), length + 1));
        EXPECT_FALSE(CompareATR(*r.atr, own.data(), length - 1));
        EXPECT_FALSE(CompareATR(*r.atr, own.data(), 0));
        // A null pointer with a matching length must be answered with false and not be read.
        EXPECT_FALSE(CompareATR(*r.atr, nullptr, length));
    }
    // The EasyAuth reference takes any last byte.
    Bytes easyAuth = BytesOf(ATR_GD_Starcos_35_EasyAuth);
    for (int last = 0; last < 256; ++last) {
        easyAuth.back() = static_cast<unsigned char>(last);
        // The 17 passed here is the full length, the masked byte included. The length must still
        // match even though that byte's value does not count.
        EXPECT_TRUE(CompareATR(ATR_GD_Starcos_35_EasyAuth, easyAuth.data(), 17)) << last;
    }
}

TEST(AtrRecognition, OnlyTheEsignAndStarcos37ReferencesGiveATypeByAtr) {
    struct Case {
        std::string name;
        Bytes atr;
        int type;
    };
    std::vector<Case> cases;
    for (const Reference& r : kReferences)
        cases.push_back({r.name, BytesOf(*r.atr), r.type});
    Bytes easyAuth = BytesOf(ATR_GD_Starcos_35_EasyAuth);
    // This ATR still equals its reference under the mask, yet the expected type is 0: matching a
    // known reference is not enough, only the eSign and Starcos 3.7 ones carry a type.
    easyAuth.back() = 0x77;
    cases.push_back({"EasyAuth with another last byte", easyAuth, 0});
    // 19 bytes of a Starcos 3.5 eSign card's length from another card.
    cases.push_back({"another card of 19 bytes", FromHex("3BDF18008131FE588031B05202046405C903AC73B7B1D4"), 0});
    // Cuts the 23 bytes given above to 19, the length of the eSign reference. With equal lengths
    // only the bytes can tell the two cards apart.
    cases.back().atr.resize(19);
    // The eSign reference inside a longer ATR.
    Bytes longer = BytesOf(ATR_GD_Starcos_35_eSIGN);
    // The first 19 bytes stay those of the eSign reference and zeros follow. A comparison that
    // checked only the reference's own bytes would wrongly report type 3.
    longer.resize(33, 0x00);
    cases.push_back({"eSign bytes within 33", longer, 0});
    cases.push_back({"empty", {}, 0});
    for (const Reference& r : kReferences) {
        // Only references with a type can lose it, so the others would add nothing here. The three
        // that remain give 19 + 14 + 21 = 54 changed ATRs.
        if (r.type == 0)
            continue;
        for (unsigned int i = 0; i < r.atr->length; ++i) {
            Bytes changed = BytesOf(*r.atr);
            // Flips a single bit, the smallest possible difference. These three references compare
            // their full length, so each position must bring the type down to 0.
            changed[i] ^= 0x01;
            cases.push_back({std::string(r.name) + " byte " + std::to_string(i) + " changed", changed, 0});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReaderCardPair::DetectCardTypeFromATR(c.atr.data(), static_cast<unsigned int>(c.atr.size())), c.type);
    }
    // The length 19 would fit the eSign reference, so only the missing pointer can give 0 here.
    EXPECT_EQ(ReaderCardPair::DetectCardTypeFromATR(nullptr, 19), 0);
}

SCARD_READERSTATE StateOf(unsigned long bits, const Bytes& atr) {
    // The braces zero the whole record, including the reader name, the user data and the ATR bytes
    // beyond those copied in.
    SCARD_READERSTATE state{};
    // Both state fields get the same bits, so the result does not depend on which of the two the
    // recognition looks at.
    state.dwCurrentState = bits;
    state.dwEventState = bits;
    state.cbAtr = static_cast<unsigned long>(atr.size());
    // The caller must pass an ATR that fits into rgbAtr, as nothing here limits the copy.
    std::memcpy(state.rgbAtr, atr.data(), atr.size());
    return state;
}

TEST(AtrRecognition, ReaderStateCountsWhenACardIsPresentAndNotMute) {
    const Bytes esign = BytesOf(ATR_GD_Starcos_35_eSIGN);
    const Bytes starcos37 = BytesOf(ATR_GD_Starcos_37);
    const struct {
        const char* name;
        unsigned long bits;
        // A reference to one of the two vectors above, which must therefore live as long as the
        // table.
        const Bytes& atr;
        // The rows without a usable card still carry a typed ATR, so a 0 there comes from the
        // state bits and not from unknown bytes.
        int type;
    } cases[] = {
        {"present", SCARD_STATE_PRESENT, esign, 3},
        {"present and in use", SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED, starcos37, 4},
        {"present, exclusive", SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, starcos37, 4},
        {"mute", SCARD_STATE_PRESENT | SCARD_STATE_MUTE, esign, 0},
        {"mute alone", SCARD_STATE_MUTE, esign, 0},
        {"absent", SCARD_STATE_EMPTY, esign, 0},
        {"unavailable", SCARD_STATE_UNAVAILABLE, starcos37, 0},
        {"no bits", 0, starcos37, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SCARD_READERSTATE state = StateOf(c.bits, c.atr);
        EXPECT_EQ(ReaderCardPair::DetectCardTypeInternal(&state), c.type);
    }
    EXPECT_EQ(ReaderCardPair::DetectCardTypeInternal(nullptr), 0);
    // A length beyond the record's array never reads past it.
    SCARD_READERSTATE wide = StateOf(SCARD_STATE_PRESENT, esign);
    // The state says present and the first 19 bytes are the eSign ATR, so only the impossible
    // length can turn type 3 into 0.
    wide.cbAtr = 4096;
    EXPECT_EQ(ReaderCardPair::DetectCardTypeInternal(&wide), 0);
}

// A PC/SC service that only answers the reader state it is given.
class StateWinSCard final : public IWinSCard {
public:
    // Establishing a context and reading the state work, while calls such as connecting,
    // transmitting or starting a transaction return an error. The card type thus has to come from
    // the reader state alone.
    explicit StateWinSCard(SCARD_READERSTATE state) : m_state(state) {}
    int SCardEstablishContext(unsigned int, const void*, const void*, int* context) override {
        *context = 1;
        return 0;
    }
    int SCardReleaseContext(int) override { return 0; }
    int SCardListReaders(int, const char*, char*, unsigned int*) override { return Pcsc::InternalError; }
    int SCardGetAttrib(int, unsigned int, unsigned char*, unsigned int*) override { return Pcsc::InternalError; }
    int SCardFreeMemory(int, const void*) override { return 0; }
    int SCardBeginTransaction(int) override { return Pcsc::InternalError; }
    int SCardEndTransaction(int, unsigned int) override { return Pcsc::InternalError; }
    // Answers at once whatever the timeout, and fills only the first record whatever the count, so
    // the caller must pass at least one.
    int SCardGetStatusChange(int, unsigned int, SCARD_READERSTATE* states, unsigned int) override {
        if (m_fail)
            return Pcsc::NoService;
        // The assignment below replaces the whole record, and a state from StateOf has a null name
        // and null user data. The caller's two pointers are kept and put back, so it finds its own
        // record again.
        const char* name = states->szReader;
        void* user = states->pvUserData;
        *states = m_state;
        states->szReader = name;
        states->pvUserData = user;
        return 0;
    }
    int SCardCancel(int) override { return 0; }
    int SCardConnect(int, const char*, unsigned int, unsigned int, int*, unsigned int*) override {
        return Pcsc::InternalError;
    }
    int SCardReconnect(int, unsigned int, unsigned int, unsigned int, unsigned int*) override {
        return Pcsc::InternalError;
    }
    int SCardDisconnect(int, unsigned int) override { return Pcsc::InternalError; }
    int SCardTransmit(int, const SCARD_IO_REQUEST*, const unsigned char*, unsigned int, SCARD_IO_REQUEST*,
                      unsigned char*, unsigned int*) override {
        return Pcsc::InternalError;
    }
    int SCardStatus(int, char*, unsigned int*, unsigned int*, unsigned int*, unsigned char*, unsigned int*) override {
        return Pcsc::InternalError;
    }
    int SCardControl(int, unsigned int, const void*, unsigned int, void*, unsigned int, unsigned int*) override {
        return Pcsc::InternalError;
    }
    // Makes later state queries return NoService. The stored state then no longer matters, which
    // is how the "state unreadable" case works with a card that would give type 3.
    void Fail() { m_fail = true; }

private:
    SCARD_READERSTATE m_state;
    bool m_fail = false;
};

// The bytes of one line of the log's hex dump: offset, then the bytes in
// two groups of eight.
std::string DumpLine(const Bytes& data, size_t offset) {
    // Four hex digits, three spaces and the terminator take 8 bytes; even an offset of eight
    // digits needs only 12 of the 16.
    char head[16];
    snprintf(head, sizeof head, "%04X   ", static_cast<unsigned>(offset));
    std::string line = head;
    // Stops at the end of the data, so the last line may be short. For a 19-byte ATR the line at
    // offset 16 holds three bytes and starts with 0010.
    for (size_t i = offset; i < data.size() && i < offset + 16; ++i) {
        line += Hex(&data[i], 1) + " ";
        // Adds a second space after the eighth byte to part the two groups. A line of eight bytes
        // or more must have it to match the log.
        if (i - offset == 7)
            line += ' ';
    }
    return line;
}

TEST(AtrRecognition, DetectCardTypeReadsTheReadersStateAndLogsTheAtr) {
    const Bytes esign = BytesOf(ATR_GD_Starcos_35_eSIGN);
    const Bytes starcos30 = BytesOf(ATR_GD_Starcos_30);
    const struct {
        const char* name;
        unsigned long bits;
        const Bytes& atr;
        bool fail;
        int type;
        // Null means that the recognition must log neither the ATR nor a result. The Starcos 3.0
        // card differs from these cases: its type is also 0, but its ATR was read, so both records
        // appear.
        const char* record;  // the type's name in the last record, or none
    } cases[] = {
        {"eSign card", SCARD_STATE_PRESENT, esign, false, 3, "CardTypeStarcos35eSIGN"},
        {"Starcos 3.0 card", SCARD_STATE_PRESENT, starcos30, false, 0, "CardTypeUnknown"},
        {"mute card", SCARD_STATE_PRESENT | SCARD_STATE_MUTE, esign, false, 0, nullptr},
        {"no card", SCARD_STATE_EMPTY, esign, false, 0, nullptr},
        {"state unreadable", SCARD_STATE_PRESENT, esign, true, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreLogCapture log;
        // Declared before the pair, so it is destroyed after it; the reader created below is given
        // its address.
        StateWinSCard scard(StateOf(c.bits, c.atr));
        if (c.fail)
            scard.Fail();
        ReaderCardPair pair;
        // Sets type 4 beforehand without a card object. No case expects 4, so a detection that
        // left the old type in place would fail.
        pair.SetCard(nullptr, CardTypeStarcos37);
        pair.SetReader(std::make_unique<Reader>(&pair, "Tolvane Test Reader 00 00", false, false, &scard),
                       ReaderTypeStandard);
        EXPECT_EQ(pair.DetectCardType(), c.type);
        // The result is not only returned but also stored in the pair, replacing the type set
        // above.
        EXPECT_EQ(pair.GetCardType(), c.type);
        const std::string atrRecord = "ReaderCardPair::DetectCardType(), ATR(" + std::to_string(c.atr.size()) + ")=";
        if (c.record) {
            EXPECT_EQ(log.Count(atrRecord), 1u);
            EXPECT_EQ(log.Count(std::string("ReaderCardPair::DetectCardType() => ") + c.record), 1u);
            // The ATR follows its record as a hex dump, 16 bytes a line.
            EXPECT_TRUE(log.Contains(DumpLine(c.atr, 0)));
            // Both ATRs that reach this branch, 19 and 21 bytes long, need a second dump line.
            EXPECT_TRUE(log.Contains(DumpLine(c.atr, 16)));
        } else {
            EXPECT_EQ(log.Count(atrRecord), 0u);
            EXPECT_FALSE(log.Contains("ReaderCardPair::DetectCardType() =>"));
        }
        pair.DestroyReader();
    }
    // Without a reader: type 0 with an Error record.
    CoreLogCapture log;
    ReaderCardPair pair;
    // Starts from a known type again, so the 0 read back below shows that a failed detection
    // resets it.
    pair.SetCard(nullptr, CardTypeStarcos35);
    EXPECT_EQ(pair.DetectCardType(), 0);
    EXPECT_EQ(pair.GetCardType(), 0);
    EXPECT_TRUE(log.Contains("| Error   | ")) << "no Error record";
    EXPECT_EQ(log.Count("ReaderCardPair::DetectCardType() - Reader object not exists => CardTypeUnknown"), 1u);
}

// The settings that take part in reader recognition, written to the system
// settings file.
struct ReaderSettings {
    const char* name;
    // The whole text of the settings file, not an addition to it, so a setting from one case
    // cannot remain in the next.
    const char* ini;
};
const ReaderSettings kDefaults{"defaults", ""};
const ReaderSettings kNoCt710{"IDBridgeCT710 off", "[Core]\nIDBridgeCT710=0\n"};
const ReaderSettings kOperator{"operator reader configured", "[Core]\nOperatorReader=Tolvane Operator Desk\n"};
// Only a part of the ORGA reader name. It shows that the operator setting is searched for within
// the reader name: "ORGA Kartensysteme 00 00" becomes a custom operator reader.
const ReaderSettings kOrgaPart{"operator reader ORGA", "[Core]\nOperatorReader=ORGA\n"};

// Gives a test its own settings text and undoes it afterwards. The configuration behind
// GetConfigCore outlives a test, so TearDown has to empty the file and load again, or the settings
// would reach the following tests.
class ReaderRecognition : public ::testing::Test {
protected:
    void Use(const ReaderSettings& settings) {
        m_settings.WriteSystem(settings.ini);
        // The file must be written before loading; a new text has no effect on the recognition
        // until Load has read it.
        GetConfigCore()->Load();
    }
    void TearDown() override {
        m_settings.WriteSystem("");
        GetConfigCore()->Load();
    }
    SettingsFolders m_settings;
};

TEST_F(ReaderRecognition, FirstRuleThatHoldsGivesTheType) {
    // The names show that parts are matched with regard to case and that some rules need two
    // parts. "SCM ... SPR 532" is recognized, "scm spr 532" and "Identive SPR 532" are not; "Ezio
    // Shield" counts only together with "Gemalto".
    const struct {
        const ReaderSettings& settings;
        const char* name;
        ReaderType type;
        const char* typeName;
    } cases[] = {
        {kDefaults, nullptr, ReaderTypeUnknown, "ReaderTypeUnknown"},
        {kDefaults, "", ReaderTypeStandard, "ReaderTypeStandard"},
        {kDefaults, "SCM Microsystems Inc. SPR 532 00 00", ReaderTypeScmSPRx32, "ReaderTypeScmSPRx32"},
        {kDefaults, "SCM Microsystems Inc. SPRx32 USB Smart Card Reader 0", ReaderTypeScmSPRx32, "ReaderTypeScmSPRx32"},
        {kDefaults, "SCM Microsystems Inc. SCR 3310 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kDefaults, "Identive SPR 532 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kDefaults, "scm spr 532 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kDefaults, "Gemalto Ezio Shield 00 00", ReaderTypeGemIDBridgeCT710, "ReaderTypeGemIDBridgeCT710"},
        {kDefaults, "Gemalto USB Shell Token V2 (IDBridge CT7xx) 00 00", ReaderTypeGemIDBridgeCT710,
         "ReaderTypeGemIDBridgeCT710"},
        {kDefaults, "Gemalto Ezio 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kDefaults, "Gemalto IDBridge CT30 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kDefaults, "Ezio Shield 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kNoCt710, "Gemalto Ezio Shield 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kNoCt710, "Gemalto USB Shell Token V2 (IDBridge CT7xx) 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kNoCt710, "SCM Microsystems Inc. SPR 532 00 00", ReaderTypeScmSPRx32, "ReaderTypeScmSPRx32"},
        {kDefaults, "ACS APG8201-B2 00 00", ReaderTypeAcsAPG8201B2, "ReaderTypeAcsAPG8201B2"},
        {kDefaults, "ACS APG8201 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kDefaults, "INGENICO Healthcare/e-ID iHC600 Smart Card Reader 0 00 00", ReaderTypeIngenicoiHC600ClientSlot0,
         "ReaderTypeIngenicoiHC600ClientSlot0"},
        {kDefaults, "INGENICO iHC Smart Card Terminal 0 00 00", ReaderTypeIngenicoiHC600ClientSlot0,
         "ReaderTypeIngenicoiHC600ClientSlot0"},
        {kDefaults, "INGENICO Healthcare/e-ID iHC600 Smart Card Reader 1 00 00",
         ReaderTypeOperatorIngenicoiHCClientSlot1, "ReaderTypeOperatorIngenicoiHCClientSlot1"},
        {kDefaults, "INGENICO iHC Smart Card Terminal 1 00 01", ReaderTypeOperatorIngenicoiHCClientSlot1,
         "ReaderTypeOperatorIngenicoiHCClientSlot1"},
        {kDefaults, "INGENICO iHC Smart Card Terminal 2 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kDefaults, "ORGA - MCT 00 00", ReaderTypeOperatorORGA, "ReaderTypeOperatorORGA"},
        {kDefaults, "ORGA MCT 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        // The default operator reader is the ORGA name, which rule 7 takes
        // first, so it never gives a custom operator reader.
        {kOrgaPart, "ORGA - MCT 00 00", ReaderTypeOperatorORGA, "ReaderTypeOperatorORGA"},
        {kOrgaPart, "ORGA Kartensysteme 00 00", ReaderTypeOperatorCustom, "ReaderTypeOperatorCustom"},
        {kOperator, "Tolvane Operator Desk 00 00", ReaderTypeOperatorCustom, "ReaderTypeOperatorCustom"},
        {kOperator, "ORGA - MCT 00 00", ReaderTypeOperatorORGA, "ReaderTypeOperatorORGA"},
        {kDefaults, "Tolvane Operator Desk 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        {kOperator, "tolvane operator desk 00 00", ReaderTypeStandard, "ReaderTypeStandard"},
        // Earlier rules win over later ones.
        {kOperator, "SCM SPR 532 ORGA - MCT Tolvane Operator Desk", ReaderTypeScmSPRx32, "ReaderTypeScmSPRx32"},
        {kOperator, "INGENICO iHC Smart Card Terminal 1 Tolvane Operator Desk",
         ReaderTypeOperatorIngenicoiHCClientSlot1, "ReaderTypeOperatorIngenicoiHCClientSlot1"},
        {kDefaults, "Gemalto Ezio Shield ACS APG8201-B2", ReaderTypeGemIDBridgeCT710, "ReaderTypeGemIDBridgeCT710"},
        {kNoCt710, "Gemalto Ezio Shield ACS APG8201-B2", ReaderTypeAcsAPG8201B2, "ReaderTypeAcsAPG8201B2"},
    };
    for (const auto& c : cases) {
        // The null name needs its own text, because a std::string must not be built from a null
        // pointer.
        SCOPED_TRACE(std::string(c.settings.name) + ": " + (c.name ? c.name : "(null)"));
        Use(c.settings);
        CoreLogCapture log;
        // A new pair for each case, so a type from the case before cannot pass for a result.
        ReaderCardPair pair;
        EXPECT_EQ(pair.DetectReaderType(c.name), c.type);
        EXPECT_EQ(pair.GetReaderType(), c.type);
        // Detection only works out and stores the type. The reader itself is made by CreateReader
        // or handed over with SetReader.
        EXPECT_EQ(pair.GetReader(), nullptr);
        EXPECT_EQ(log.Count(std::string("ReaderCardPair::DetectReaderType('") + (c.name ? c.name : "(null)") + "')"),
                  1u);
        EXPECT_EQ(log.Count(std::string("ReaderCardPair::DetectReaderType() => ") + c.typeName), 1u);
    }
}

// A pair whose card's PIN policy has switched secure PIN entry off (state
// 2), decided before the pair has a reader.
std::unique_ptr<ReaderCardPair> PairWithSpeOff(cardloft_testing::CardPair& holder) {
    auto store = cardloft_testing::NewStore();
    // The policy has to be in the store before MakePair and GetCardInfo, because the pair draws
    // its state from there.
    store->pinPolicy[0].m_flags = 0x01;
    store->pinPolicy[0].m_byte5 = 2;
    store->pinPolicyPresent = true;
    holder = cardloft_testing::MakePair(store);
    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    EXPECT_NE(holder.pair->GetCardInfo(false), nullptr);
    EXPECT_EQ(holder.pair->GetSpeState(), 2);
    // Only the pair leaves the holder; the rest of it stays with the caller. The caller declares
    // the holder first, so it is destroyed after the pair.
    return std::move(holder.pair);
}

TEST_F(ReaderRecognition, CreateReaderChoosesTheFlagsByTypeAndSettings) {
    const char* const kName = "Tolvane Factory Reader 00 00";
    struct Case {
        int type;
        int result;
        bool pinPad;  // both flags follow Core:SpeEnable and the pair's state
    };
    // Types 1 to 8 are accepted. The values 0, 9 and -1 test the unknown type and both sides of
    // the range.
    const Case cases[] = {{0, ERR_READER_TYPE_UNKNOWN, false},
                          {1, OK, false},
                          {2, OK, true},
                          {3, OK, false},
                          {4, OK, true},
                          {5, OK, true},
                          {6, OK, true},
                          {7, OK, false},
                          {8, OK, false},
                          {9, ERR_READER_TYPE_UNKNOWN, false},
                          {-1, ERR_READER_TYPE_UNKNOWN, false}};
    const struct {
        const char* name;
        const char* ini;
        // When set, the pair comes from PairWithSpeOff. The last row needs it: the setting allows
        // secure PIN entry, but the pair's own state must overrule it.
        bool speOff;
        bool expectSpe;
    } settings[] = {{"SpeEnable default", "", false, true},
                    {"SpeEnable=0", "[Core]\nSpeEnable=0\n", false, false},
                    {"SpeEnable=1, policy switched it off", "[Core]\nSpeEnable=1\n", true, false}};
    for (const auto& s : settings) {
        m_settings.WriteSystem(s.ini);
        GetConfigCore()->Load();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(s.name) + ", type " + std::to_string(c.type));
            CoreLogCapture log;
            cardloft_testing::CardPair holder;
            std::unique_ptr<ReaderCardPair> pair =
                s.speOff ? PairWithSpeOff(holder) : std::make_unique<ReaderCardPair>();
            const int result = pair->CreateReader(static_cast<ReaderType>(c.type), kName);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(log.Count("ReaderCardPair::CreateReader(" + std::to_string(c.type) + ", '" + kName + "')"), 1u);
            const std::string record = "ReaderCardPair::CreateReader() => " + std::to_string(c.result);
            EXPECT_EQ(log.Count(record), 1u);
            // A refused type leaves no reader, so the loop goes on to the next case before the
            // checks that use one.
            if (c.result != OK) {
                EXPECT_EQ(pair->GetReader(), nullptr);
                EXPECT_TRUE(log.Contains("| Error   | ") && log.Contains(record));
                continue;
            }
            Reader* reader = pair->GetReader();
            ASSERT_NE(reader, nullptr);
            EXPECT_STREQ(reader->GetReaderName(), kName);
            EXPECT_EQ(reader->GetReaderCardPair(), pair.get());
            EXPECT_EQ(pair->GetReaderType(), c.type);
            // Both conditions must hold. Type 2 gives true with the default setting and false with
            // SpeEnable=0, while type 3 gives false under each setting.
            const bool spe = c.pinPad && s.expectSpe;
            EXPECT_EQ(reader->GetSpeEnabled(), spe);
            EXPECT_EQ(reader->GetCtApiUsed(), spe);
            // A second reader is refused, and the first one stays.
            EXPECT_EQ(pair->CreateReader(ReaderTypeStandard, "Another Reader 00 00"), ERR_OPERATION_FAILED);
            EXPECT_EQ(pair->GetReader(), reader);
            EXPECT_EQ(log.Count("ReaderCardPair::CreateReader() => 106"), 0u);
        }
    }
}

TEST_F(ReaderRecognition, ANullReaderNameIsLoggedAsNull) {
    CoreLogCapture log;
    ReaderCardPair pair;
    EXPECT_EQ(pair.CreateReader(ReaderTypeStandard, nullptr), OK);
    ASSERT_NE(pair.GetReader(), nullptr);
    // The reader holds an empty name, not a null pointer, so callers can treat the result as a
    // string.
    EXPECT_STREQ(pair.GetReader()->GetReaderName(), "");
    EXPECT_EQ(log.Count("ReaderCardPair::CreateReader(1, '(null)')"), 1u);
}

TEST_F(ReaderRecognition, CardFactoriesWithoutAReaderGive114) {
    CoreLogCapture log;
    ReaderCardPair pair;
    // Both overloads are tried, with and without context and handle. Valid card types are passed,
    // so the missing reader is what makes them fail.
    EXPECT_EQ(pair.CreateCard(CardTypeStarcos37, 1, 1, false), ERR_CARD_TYPE_UNKNOWN);
    EXPECT_EQ(pair.CreateCard(CardTypeStarcos30), ERR_CARD_TYPE_UNKNOWN);
    EXPECT_EQ(pair.GetCard(), nullptr);
    // The record shows the words SCARDCONTEXT and SCARDHANDLE in place of the values 1 and 1
    // passed above.
    EXPECT_EQ(log.Count("ReaderCardPair::CreateCard(4, SCARDCONTEXT, SCARDHANDLE)"), 1u);
    EXPECT_EQ(log.Count("ReaderCardPair::CreateCard() => 114"), 2u);
}

}  // namespace
