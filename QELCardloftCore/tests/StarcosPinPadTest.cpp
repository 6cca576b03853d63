// Login of the four Starcos card classes on a reader with secure PIN entry:
// the rig's PIN-pad reader (an IFD handler of the test rig in the binary's
// pcscd) with a software card laid out as the kind's profile. The pad
// answers the PC/SC part 10 feature request from its settings and sends
// VERIFY with the digits "typed" on its keypad to the card, whose counter
// and security state decide.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "StarcosTestSupport.h"
#include "QELCardloftCoreSPEDlg/SPEDlg.h"
#include "tolvane_testing/pcscd/PinPadReader.h"

namespace {

using namespace starcos_testing;
using tolvane_testing::PcscRig;
using tolvane_testing::PinPadReader;
using tolvane_testing::VpcdCard;

const VpcdReader kVpcd{"Tolvane Starcos Pad Vpcd", 0x9D79};
const char kPadName[] = "Tolvane Starcos PIN Pad";
constexpr unsigned short kPadPort = 0x9D7B;
constexpr unsigned int kDirect = 0x42330012;
constexpr unsigned int kFeatureRequest = 0x42000D48;

struct Rig {
    PcscRig pcscd;
    PinPadReader pad{kPadName, kPadPort};
    IsoCard card{IsoCard::T1, true};
    VpcdCard slot{pcscd, kPadPort, card};
    Rig() {
        pcscd.Start({kVpcd}, {pad.Entry()});
        slot.Insert();
        if (!pcscd.WaitForCard(pad.Name(), true))
            throw std::runtime_error("pcscd did not see the card in the PIN pad");
    }
};

Rig* gRig = nullptr;

class RigEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!cardloft_testing::PcscUnavailable().empty())
            return;
        std::vector<tolvane_testing::Needed> needs = tolvane_testing::PcscNeeds();
        const std::string missing = tolvane_testing::Missing(needs);
        if (!missing.empty())
            FAIL() << missing;
        gRig = new Rig;
    }
    void TearDown() override {
        delete gRig;
        gRig = nullptr;
    }
};

const bool kEnvironment = (::testing::AddGlobalTestEnvironment(new RigEnvironment), true);

const Bytes kPin = tolvane_testing::StarcosPins{}.pin;

class StarcosPinPadTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        ASSERT_NE(gRig, nullptr);
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
        GetConfigCore()->Load();
    }
    void TearDown() override {
        m_pair.reset();
        GetConfigCore()->Load();
    }
    IsoCard& Card() { return gRig->card; }
    PinPadReader& Pad() { return gRig->pad; }
    StarcosKind KindOf() const { return GetParam().kind; }
    bool IsEsign() const { return Esign(KindOf()); }
    int Reference() const { return tolvane_testing::StarcosPinReferences(KindOf()).pin; }

    // The kind's layout on the pad's card, and a pair on the pad of
    // `type` with secure PIN entry, its card information read.
    void Start(ReaderType type, const tolvane_testing::StarcosPinFiles& files = {}) {
        m_pair.reset();
        tolvane_testing::LayOutStarcos(Card(), KindOf());
        tolvane_testing::PersonaliseStarcos(Card(), StarcosInfo{});
        tolvane_testing::PersonaliseStarcosPins(Card(), KindOf(), files);
        if (KindOf() == StarcosKind::Starcos35eSign)
            cardloft_testing::EnableDeviceAuth(Card(), cardloft_testing::kTestSnIcc,
                                               cardloft_testing::kTestAuth35MacKey,
                                               cardloft_testing::kTestAuth35EncKey);
        else if (KindOf() == StarcosKind::Starcos37)
            cardloft_testing::EnableDeviceAuth(Card());
        m_pair = std::make_unique<StarcosPair>(GetParam(), Pad().Name(), true);
        m_pair->pair.GetReader()->SetSpeEnabled(true);
        m_pair->pair.SetReaderType(type);
        ASSERT_EQ(m_pair->card->Open(), OK);
        ASSERT_NE(m_pair->card->GetCardInfo(true), nullptr);
        Card().ClearLog();
        Card().ClearPlainCommands();
        Pad().Clear();
    }
    int Login(CardAuthId id, const Bytes& pin) {
        return m_pair->card->Login(id, pin.data(), static_cast<unsigned int>(pin.size()), false);
    }
    std::vector<unsigned int> Codes() {
        std::vector<unsigned int> codes;
        for (const PinPadReader::Control& control : Pad().Controls())
            codes.push_back(control.code);
        return codes;
    }

    SettingsFolders m_settings;
    CoreLogCapture m_log;
    std::unique_ptr<StarcosPair> m_pair;
};

INSTANTIATE_TEST_SUITE_P(Starcos, StarcosPinPadTest, ::testing::ValuesIn(kKinds), KindName);

// The PIN typed on the pad, by reader type: the verify goes to the pad,
// never with the PIN from the caller, and the card's state follows.
TEST_P(StarcosPinPadTest, ReaderTypesWithSecurePinEntry) {
    const Bytes direct = PinPadReader::Feature(0x06, kDirect);
    const std::string typed(kPin.begin(), kPin.end());
    struct Case {
        const char* what;
        ReaderType type;
        bool reopens;         // 3.0 and 3.5 reconnect before the SPR532's verify
        unsigned short code;  // of the notice
    };
    const Case cases[] = {
        {"SPR532", ReaderTypeScmSPRx32, !IsEsign(), 0},
        {"standard PIN pad", ReaderTypeGemIDBridgeCT710, false, 0},
        {"second standard PIN pad", ReaderTypeAcsAPG8201B2, false, 0},
        {"Ingenico terminal", ReaderTypeIngenicoiHC600ClientSlot0, false, 103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 3.0 offers only T=0 on the IDBridge CT710, whose card here is T=1.
        if (KindOf() == StarcosKind::Starcos30 && c.type == ReaderTypeGemIDBridgeCT710)
            continue;
        Start(c.type);
        Pad().Type(direct, typed);
        const int resets = Card().Resets();
        RecordingNotice notice;
        // Whatever the caller passes is not used on the pad.
        EXPECT_EQ(Login(CardAuthPin, Bytes{'0', '0'}), OK);
        EXPECT_EQ(Card().Resets() - resets, c.reopens ? 1 : 0);
        EXPECT_EQ(Codes(), (std::vector<unsigned int>{kFeatureRequest, kDirect}));
        EXPECT_TRUE(Card().Verified(Reference()));
        Bytes verify{0x00, 0x20, 0x00, static_cast<unsigned char>(Reference()),
                     static_cast<unsigned char>(kPin.size())};
        verify.insert(verify.end(), kPin.begin(), kPin.end());
        ASSERT_FALSE(Card().Commands().empty());
        EXPECT_EQ(Card().Commands().back(), verify);
        // A wrong PIN typed: the card's counter drops.
        Pad().Type(direct, "999999");
        EXPECT_EQ(Login(CardAuthPin, kPin), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(Card().TriesLeft(Reference()), 2);
        EXPECT_EQ(m_pair->card->GetCardInfo(false)->m_pinInfo.m_tries[0], 2);
        // One notice per verify, each taken down again.
        EXPECT_EQ(notice.actions, (std::vector<int>{10, 10}));
        EXPECT_EQ(notice.codes, (std::vector<unsigned short>{c.code, c.code}));
        EXPECT_EQ(notice.destroyed, 2);
    }
}

// What the pad answers itself, and readers that cannot take the PIN.
TEST_P(StarcosPinPadTest, PadOutcomes) {
    const Bytes direct = PinPadReader::Feature(0x06, kDirect);
    struct Case {
        const char* what;
        ReaderType type;
        Bytes features;
        std::string output;  // hex the pad returns without asking the card
        int result;
    };
    const Case cases[] = {
        {"time-out", ReaderTypeAcsAPG8201B2, direct, "6400", ERR_SPE_TIMEOUT_ELAPSED},
        {"cancelled", ReaderTypeAcsAPG8201B2, direct, "6401", WARN_SPE_CANCELED_BY_USER},
        {"reader without the feature", ReaderTypeAcsAPG8201B2, {}, "", ERR_OPERATION_FAILED},
        {"reader type without a pad", ReaderTypeStandard, direct, "", ERR_OPERATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.type);
        const std::string raw = tolvane_testing::FromHex(c.output);
        Pad().Script(c.features, Bytes(raw.begin(), raw.end()));
        RecordingNotice notice;
        EXPECT_EQ(Login(CardAuthPin, kPin), c.result);
        // Every notice shown is taken down; none without a pad.
        EXPECT_EQ(notice.actions.size(), static_cast<size_t>(notice.destroyed));
        EXPECT_EQ(notice.destroyed, c.type == ReaderTypeStandard ? 0 : 1);
        EXPECT_TRUE(Card().Commands().empty());
        EXPECT_EQ(Card().TriesLeft(Reference()), 3);
        if (c.result == ERR_OPERATION_FAILED) {
            EXPECT_TRUE(m_log.Contains(std::string("SPE not supported [") + Pad().Name() + "]"));
        }
    }
}

// The PUK is always given by the caller; the further PIN is typed.
TEST_P(StarcosPinPadTest, PukTakesThePlainPath) {
    Start(ReaderTypeAcsAPG8201B2);
    const Bytes puk = tolvane_testing::StarcosPins{}.puk;
    EXPECT_EQ(Login(CardAuthPuk, puk), OK);
    EXPECT_TRUE(Pad().Controls().empty());
    EXPECT_FALSE(Card().Commands().empty());
}

// 3.7 closes its secure-messaging session before the pad's verify and does
// not apply its character-class policy to a PIN typed on the pad.
TEST_P(StarcosPinPadTest, Starcos37ClosesTheSessionFirst) {
    if (KindOf() != StarcosKind::Starcos37)
        GTEST_SKIP() << "3.7's session";
    tolvane_testing::StarcosPinFiles files;
    files.pinPolicy = {6, 8, 0x01, 0x07, 0x03, 0, 0, 0};  // an upper-case letter required
    Start(ReaderTypeAcsAPG8201B2, files);
    ASSERT_EQ(m_pair->card->Authenticate(), OK);
    ASSERT_TRUE(Card().SessionOpen());
    Pad().Type(PinPadReader::Feature(0x06, kDirect), std::string(kPin.begin(), kPin.end()));
    EXPECT_EQ(Login(CardAuthPin, kPin), OK);
    auto* layer = dynamic_cast<Starcos37Card::CommandLayer*>(m_pair->card->GetWsc());
    ASSERT_NE(layer, nullptr);
    EXPECT_FALSE(layer->IsSecureMessagingSessionOpen());
    EXPECT_FALSE(Card().SessionOpen());
    EXPECT_TRUE(Card().Verified(Reference()));
}

}  // namespace
