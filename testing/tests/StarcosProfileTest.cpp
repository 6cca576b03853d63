// The software card's Starcos profiles through the private pcscd, checked
// with clients we did not write (pyscard, scriptor) and without any card
// class: SELECT with every P1 the classes use and both P2 forms, answered
// as ISO/IEC 7816-4 7.1.1 and the profile's layout say, and the faults the
// card injects at the n-th command.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pcscd/PcscRig.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/cards/StarcosApdus.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace {

using namespace tolvane_testing;

const bool kNeeds = RequireBeforeTests(PcscNeeds());

const VpcdReader kReader{"Tolvane Starcos Profile", 0x9C81};

// Sends each APDU (hex) on its own and prints data and status word as hex,
// one line per command; a failed transmission prints its exception's name.
const char kExchange[] = R"(
import sys
from smartcard.System import readers
reader = [r for r in readers() if str(r) == sys.argv[1]][0]
connection = reader.createConnection()
connection.connect()
for apdu in sys.argv[2:]:
    try:
        data, sw1, sw2 = connection.transmit(list(bytes.fromhex(apdu)))
        print(bytes(data).hex().upper() + '%02X%02X' % (sw1, sw2))
    except Exception as error:
        print(type(error).__name__)
)";

class StarcosProfileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!CanRunPrivatePcscd(&why))
            return;
        s_rig = new PcscRig;
        s_card = new IsoCard(IsoCard::T1, true);
        s_slot = new VpcdCard(*s_rig, kReader.port, *s_card);
        s_rig->Start({kReader});
        s_slot->Insert();
        ASSERT_TRUE(s_rig->WaitForCard(kReader.Slot(0), true));
    }
    static void TearDownTestSuite() {
        delete s_slot;
        delete s_card;
        delete s_rig;
        s_slot = nullptr;
        s_card = nullptr;
        s_rig = nullptr;
    }
    void SetUp() override {
        std::string why;
        if (!CanRunPrivatePcscd(&why))
            GTEST_SKIP() << why;
        ASSERT_NE(s_rig, nullptr);
        s_card->ClearInjections();
        s_card->ClearLog();
    }

    static std::vector<std::string> Exchange(const std::vector<std::string>& apdus) {
        std::vector<std::string> argv{"/usr/bin/python3", "-c", kExchange, kReader.Slot(0)};
        argv.insert(argv.end(), apdus.begin(), apdus.end());
        const ProcessResult result = tolvane_testing::Run(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < result.out.size()) {
            const size_t end = result.out.find('\n', at);
            lines.push_back(result.out.substr(at, end - at));
            at = end == std::string::npos ? result.out.size() : end + 1;
        }
        return lines;
    }

    static PcscRig* s_rig;
    static IsoCard* s_card;
    static VpcdCard* s_slot;
};

PcscRig* StarcosProfileTest::s_rig = nullptr;
IsoCard* StarcosProfileTest::s_card = nullptr;
VpcdCard* StarcosProfileTest::s_slot = nullptr;

// FCP templates (tag 62) of the profiles' files: descriptor 82 (38 a DF,
// 02 a linear record file), identifier 83, for the MF the free room under
// 85, life cycle 8A 05 (operational, activated).
std::string DfFcp(const std::string& id) {
    return "620A820138"
           "8302" +
           id + "8A0105";
}
std::string RecordEfFcp(const std::string& id) {
    return "620A820102"
           "8302" +
           id + "8A0105";
}
std::string MfFcp(const std::string& freeRoom) {
    return "6210820138"
           "83023F00"
           "8504" +
           freeRoom + "8A0105";
}

TEST_F(StarcosProfileTest, SelectAnswersEveryP1AndP2AsTheLayoutSays) {
    struct Profile {
        StarcosKind kind;
        const char* name;
        std::string application;  // the DF below the MF that holds the metadata DF
        std::string freeRoom;     // 57789 or 129909 bytes
    };
    const Profile profiles[] = {
        {StarcosKind::Starcos30, "3.0", "3F10", "0000E1BD"},
        {StarcosKind::Starcos35, "3.5", "3F10", "0000E1BD"},
        {StarcosKind::Starcos35eSign, "3.5 eSign", "3F50", "0000E1BD"},
        {StarcosKind::Starcos37, "3.7", "3F50", "0001FB75"},
    };
    for (const Profile& p : profiles) {
        SCOPED_TRACE(p.name);
        LayOutStarcos(*s_card, p.kind);
        const bool esign = p.application == "3F50";
        struct Step {
            std::string apdu;
            std::string answer;
        };
        std::vector<Step> steps{
            // P1 00: the MF by its identifier; P2 0C no answer, 04 its FCP.
            {"00A4000C023F00", "9000"},
            {"00A40004023F0000", MfFcp(p.freeRoom) + "9000"},
            // P1 01: a DF below the current DF.
            {"00A4010C02" + p.application, "9000"},
            {"00A4000C023F00", "9000"},
            {"00A4010402" + p.application + "00", DfFcp(p.application) + "9000"},
        };
        if (esign)
            steps.push_back({"00A4010C023F10", "9000"});
        const std::vector<Step> rest{
            // P1 02: an EF below the current DF (the FS-info file).
            {"00A4020C025600", "9000"},
            {"00A4000C023F00", "9000"},
            {esign ? "00A4010C023F50" : "00A4010C023F10", "9000"},
            {esign ? "00A4010C023F10" : "00A4020C025600", "9000"},
            {"00A40204025600"
             "00",
             RecordEfFcp("5600") + "9000"},
            // P1 03: the parent of the current DF (3F10): the MF on 3.0 and
            // 3.5, the application DF on the eSign kinds; with P2 04 its FCP.
            {"00A40304"
             "00",
             esign ? DfFcp("3F50") + "9000" : MfFcp(p.freeRoom) + "9000"},
            // From the MF there is no parent.
            {"00A4000C023F00", "9000"},
            {"00A4030C", "6A82"},
            // The wrong kind of file for P1 01 and 02, and P1 02 of the MF
            // itself: not found.
            {"00A4020C02" + p.application, "6A82"},
            {"00A4010C023F00", "6A82"},
            {"00A4020C023F00", "6A82"},
            {"00A4010C02" + p.application, "9000"},
            {"00A4010C025620", "6A82"},
            // P1 outside 00-04: wrong parameters.
            {"00A4050C023F00", "6A86"},
        };
        steps.insert(steps.end(), rest.begin(), rest.end());
        std::vector<std::string> apdus;
        std::vector<std::string> expected;
        for (const Step& step : steps) {
            apdus.push_back(step.apdu);
            expected.push_back(step.answer);
        }
        EXPECT_EQ(Exchange(apdus), expected);
    }
}

// An information record as the personalisation writes it: tag 80, the
// length, the text.
std::string InfoRecord(const std::string& value) {
    return "80" + HexUpper(std::string(1, static_cast<char>(value.size()))) + HexUpper(value);
}

TEST_F(StarcosProfileTest, TheCommandsOfACardInformationReadAnswerThePersonalisation) {
    const Bytes snIcc{0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};
    StarcosInfo info;
    info.major = 1;
    info.minor = 7;
    info.cardNumber = "9876543210ABCDEF9876543210ABCDEF";
    info.clientTexts = {{'A', 'c', 'm', 'e'}, {}, {'B', 'r', 'n', 'o'}};
    const std::string done = "9000";
    for (StarcosKind kind :
         {StarcosKind::Starcos30, StarcosKind::Starcos35, StarcosKind::Starcos35eSign, StarcosKind::Starcos37}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const bool esign = kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37;
        LayOutStarcos(*s_card, kind);
        PersonaliseStarcos(*s_card, info);
        if (esign)
            s_card->AddTransparent(IsoCard::kMasterFile, 0xD003, snIcc, IsoCard::kNoPin, 2);
        const std::vector<std::string> apdus = starcos_apdu::ReadCardInfo(kind, false);
        std::vector<std::string> expected{MfFcp(kind == StarcosKind::Starcos37 ? "0001FB75" : "0000E1BD") + done};
        const size_t walk = esign ? 4 : 3;
        expected.insert(expected.end(), walk, done);
        for (const char* text : {"Acme", "", "Brno"})
            expected.push_back(InfoRecord(text) + done);
        if (esign) {
            expected.push_back(done);
            expected.push_back("A1A2A3A4B1B2B3B4B5B6B7B8" + done);
        }
        expected.insert(expected.end(), walk, done);
        for (const std::string& value : {std::string("\x01"), std::string("\x07"), std::string("\x01"), info.cardNumber,
                                         info.text5, info.text6, info.text7})
            expected.push_back(InfoRecord(value) + done);
        expected.insert(expected.end(), walk - 1, done);
        ASSERT_EQ(apdus.size(), expected.size());
        EXPECT_EQ(Exchange(apdus), expected);
    }
}

TEST_F(StarcosProfileTest, InjectedStatusWordAndRemovalReachTheClient) {
    LayOutStarcos(*s_card, StarcosKind::Starcos35);
    // The second command from now answers 6F00 unprocessed; the others as
    // the card does.
    s_card->InjectStatus(2, 0x6F00);
    const std::string mf = "00A4000C023F00";
    EXPECT_EQ(Exchange({mf, mf, mf}), (std::vector<std::string>{"9000", "6F00", "9000"}));

    // Pulled at the second command: the client's transmission fails and
    // pcscd sees the reader empty.
    s_card->ClearInjections();
    s_card->InjectRemoval(2);
    const std::vector<std::string> answers = Exchange({mf, mf});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "9000");
    EXPECT_NE(answers[1], "9000");
    EXPECT_TRUE(s_card->Pulled());
    EXPECT_TRUE(s_rig->WaitForCard(kReader.Slot(0), false));
    // Inserted again it answers as before. pcscd first settles the
    // disconnect of the client whose card went; a card put back within
    // that time was seen to stay unnoticed by it (repeated ATR polls, no
    // power-up), so the card stays out for a moment.
    s_slot->Remove();
    s_card->ClearInjections();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s_slot->Insert();
    ASSERT_TRUE(s_rig->WaitForCard(kReader.Slot(0), true));
    const ProcessResult scripted = tolvane_testing::Run({"scriptor", "-r", kReader.Slot(0)}, "00 A4 00 0C 02 3F 00\n");
    ASSERT_EQ(scripted.exitCode, 0) << scripted.err;
    EXPECT_NE(scripted.out.find("< 90 00"), std::string::npos) << scripted.out;
    EXPECT_FALSE(s_card->Pulled());
}

}  // namespace
