// Reader/card pairs built as a host builds them: the test holds its own
// PC/SC context and card handle (pcsc-lite directly), and the pair gets its
// reader name from the handle and its card class from the ATR. The test
// binary's private pcscd runs one vpcd reader whose friendly name gives the
// PC/SC reader name of a real terminal; the software card presents the
// reference ATRs.
#include <gtest/gtest.h>

#include <PCSC/winscard.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;

const char kScm[] = "SCM Microsystems Inc. SPR 532";
const char kGemalto[] = "Gemalto Ezio Shield";
const char kIngenico[] = "INGENICO iHC Smart Card Terminal 1";
const char kOmnikey[] = "OMNIKEY AG Smart Card Reader USB";
constexpr unsigned short kPort = 0x9D71;

Bytes BytesOf(const ATR& reference) {
    return Bytes(reference.atr, reference.atr + reference.length);
}

std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexUpper(bytes.data(), bytes.size());
}

// One pcscd for the binary (libpcsclite reads its socket once), restarted
// when a test asks for another reader name; one software card in slot 0.
struct Rig {
    tolvane_testing::PcscRig pcscd;
    IsoCard card{IsoCard::T1, true};
    tolvane_testing::VpcdCard vpcd{pcscd, kPort, card};
    std::string friendlyName;

    std::string Reader() const { return tolvane_testing::VpcdReader{friendlyName, kPort}.Slot(0); }

    // The reader of that name with the card in it answering `atr`.
    void Use(const std::string& name, const Bytes& atr) {
        if (name != friendlyName) {
            if (vpcd.Inserted())
                vpcd.Remove();
            const std::vector<tolvane_testing::VpcdReader> readers{{name, kPort}};
            if (pcscd.Running())
                pcscd.Restart(readers);
            else
                pcscd.Start(readers);
            friendlyName = name;
        } else if (card.Atr() != atr && vpcd.Inserted()) {
            vpcd.Remove();
            ASSERT_TRUE(pcscd.WaitForCard(Reader(), false)) << "pcscd did not see the card removed";
        }
        card.SetAtr(atr);
        if (!vpcd.Inserted()) {
            vpcd.Insert();
            ASSERT_TRUE(pcscd.WaitForCard(Reader(), true)) << "pcscd did not see the card in " << Reader();
        }
    }
};

Rig* gRig = nullptr;

class RigEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!cardloft_testing::PcscUnavailable().empty())
            return;
        const std::string missing = tolvane_testing::Missing(tolvane_testing::PcscNeeds());
        if (!missing.empty())
            FAIL() << missing;
        gRig = new Rig;
    }
    void TearDown() override {
        delete gRig;
        gRig = nullptr;
    }
};
const bool kRig = (::testing::AddGlobalTestEnvironment(new RigEnvironment), true);

// The host's side: its own context and a shared connection to the card,
// with the ATR from SCardStatus. Released with the object.
struct HostConnection {
    SCARDCONTEXT context = 0;
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    Bytes atr;

    explicit HostConnection(const std::string& reader) {
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               &handle, &protocol),
                  SCARD_S_SUCCESS);
        unsigned char bytes[MAX_ATR_SIZE];
        DWORD length = sizeof bytes;
        DWORD state = 0;
        DWORD nameLength = 0;
        EXPECT_EQ(SCardStatus(handle, nullptr, &nameLength, &state, &protocol, bytes, &length), SCARD_S_SUCCESS);
        atr.assign(bytes, bytes + length);
    }
    ~HostConnection() {
        if (handle)
            SCardDisconnect(handle, SCARD_LEAVE_CARD);
        if (context)
            SCardReleaseContext(context);
    }
    void Disconnect() {
        SCardDisconnect(handle, SCARD_LEAVE_CARD);
        handle = 0;
    }
    // As the card core keeps them: 32-bit.
    int Context() const { return static_cast<int>(static_cast<uint32_t>(context)); }
    int Handle(SCARDHANDLE h) const { return static_cast<int>(static_cast<uint32_t>(h)); }
    int Create(ReaderCardPair& pair, bool flag = false) const {
        return pair.CreateReaderAndCard(Context(), Handle(handle), atr.data(), static_cast<unsigned int>(atr.size()),
                                        flag);
    }
};

class CardRecognitionPcsc : public ::testing::Test {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        ASSERT_NE(gRig, nullptr);
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
        GetConfigCore()->Load();
    }
    void TearDown() override {
        m_settings.WriteSystem("");
        GetConfigCore()->Load();
    }
    void Settings(const std::string& more) {
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + more);
        GetConfigCore()->Load();
    }
    IsoCard& Card() { return gRig->card; }

    SettingsFolders m_settings;
    CoreLogCapture m_log;
};

enum class Class { None, Esign35, Starcos37 };

TEST_F(CardRecognitionPcsc, HostsConnectionGivesTheReaderTypeAndCardClassOfTheTables) {
    const struct {
        const char* reader;
        const ATR* atr;
        ReaderType readerType;
        bool spe;
        Class cardClass;
        bool extended;
    } cases[] = {
        {kScm, &ATR_GD_Starcos_35_eSIGN, ReaderTypeScmSPRx32, true, Class::Esign35, true},
        {kGemalto, &ATR_GD_Starcos_37, ReaderTypeGemIDBridgeCT710, true, Class::Starcos37, true},
        {kIngenico, &ATR_GD_Starcos_37_test, ReaderTypeOperatorIngenicoiHCClientSlot1, false, Class::Starcos37, true},
        {kOmnikey, &ATR_GD_Starcos_37, ReaderTypeStandard, false, Class::Starcos37, false},
        {kOmnikey, &ATR_GD_Starcos_35_eSIGN, ReaderTypeStandard, false, Class::Esign35, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + ", " + c.atr->name);
        gRig->Use(c.reader, BytesOf(*c.atr));
        CoreLogCapture log;
        HostConnection host(gRig->Reader());
        ASSERT_EQ(HexOf(host.atr), HexOf(BytesOf(*c.atr)));
        ReaderCardPair pair;
        ASSERT_EQ(host.Create(pair), OK);
        ASSERT_NE(pair.GetReader(), nullptr);
        EXPECT_EQ(std::string(pair.GetReader()->GetReaderName()), gRig->Reader());
        EXPECT_EQ(pair.GetReaderType(), c.readerType);
        EXPECT_EQ(pair.GetReader()->GetSpeEnabled(), c.spe);
        Cardloft::Core::Card* made = pair.GetCard();
        ASSERT_NE(made, nullptr);
        Wsc* wsc = nullptr;
        if (c.cardClass == Class::Esign35) {
            auto* typed = dynamic_cast<Starcos35eSignCard*>(made);
            ASSERT_NE(typed, nullptr);
            EXPECT_NE(dynamic_cast<Starcos35eSignCard::CommandLayer*>(typed->GetWsc()), nullptr);
            EXPECT_EQ(pair.GetCardType(), CardTypeStarcos35eSign);
            wsc = typed->GetWsc();
        } else {
            auto* typed = dynamic_cast<Starcos37Card*>(made);
            ASSERT_NE(typed, nullptr);
            EXPECT_NE(dynamic_cast<Starcos37Card::CommandLayer*>(typed->GetWsc()), nullptr);
            EXPECT_EQ(pair.GetCardType(), CardTypeStarcos37);
            wsc = typed->GetWsc();
        }
        EXPECT_EQ(wsc->GetExtendedApdu(), c.extended);
        EXPECT_EQ(made->GetCardType(), pair.GetCardType());
        EXPECT_EQ(log.Count("ReaderCardPair::CreateCard() => 0"), 1u);
        // A second pair-building on the same pair is refused.
        EXPECT_EQ(host.Create(pair), ERR_OPERATION_FAILED);
    }
}

// The card type from the reader's state as pcscd reports it: the card's
// ATR in the card's slot, nothing in the empty slot or an unknown reader.
TEST_F(CardRecognitionPcsc, DetectCardTypeReadsTheReadersStateFromPcscd) {
    gRig->Use(kOmnikey, BytesOf(ATR_GD_Starcos_35_eSIGN));
    const std::string empty = tolvane_testing::VpcdReader{kOmnikey, kPort}.Slot(1);
    const struct {
        std::string reader;
        int type;
    } cases[] = {
        {gRig->Reader(), CardTypeStarcos35eSign},
        {empty, 0},
        {"Tolvane No Such Reader 00 00", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        CoreLogCapture log;
        ReaderCardPair pair;
        ASSERT_EQ(pair.CreateReader(ReaderTypeStandard, c.reader.c_str()), OK);
        EXPECT_EQ(pair.DetectCardType(), c.type);
        EXPECT_EQ(pair.GetCardType(), c.type);
        EXPECT_EQ(log.Count("ReaderCardPair::DetectCardType() => CardTypeStarcos35eSIGN"), c.type ? 1u : 0u);
        EXPECT_EQ(log.Count("ReaderCardPair::DetectCardType(), ATR(19)="), c.type ? 1u : 0u);
    }
}

TEST_F(CardRecognitionPcsc, UnknownAtrKeepsTheReaderAndGives114) {
    Bytes easyAuth = BytesOf(ATR_GD_Starcos_35_EasyAuth);
    easyAuth.back() = 0x00;
    const std::vector<std::pair<const char*, Bytes>> atrs{
        {"Starcos 3.0", BytesOf(ATR_GD_Starcos_30)},
        {"Starcos 3.5 type 1", BytesOf(ATR_GD_Starcos_35_test1)},
        {"Starcos 3.5 type 2", BytesOf(ATR_GD_Starcos_35_test2)},
        {"Starcos 3.5 EasyAuth", easyAuth},
        {"the software card's own", IsoCard::kT1Atr},
    };
    for (const auto& a : atrs) {
        SCOPED_TRACE(a.first);
        gRig->Use(kOmnikey, a.second);
        CoreLogCapture log;
        HostConnection host(gRig->Reader());
        ReaderCardPair pair;
        EXPECT_EQ(host.Create(pair), ERR_CARD_TYPE_UNKNOWN);
        ASSERT_NE(pair.GetReader(), nullptr);
        EXPECT_EQ(pair.GetReaderType(), ReaderTypeStandard);
        EXPECT_EQ(pair.GetCard(), nullptr);
        EXPECT_EQ(pair.GetCardType(), 0);
        EXPECT_EQ(log.Count("ReaderCardPair::CreateCard(0, SCARDCONTEXT, SCARDHANDLE)"), 1u);
        EXPECT_EQ(log.Count("ReaderCardPair::CreateCard() => 114"), 1u);
        bool errorLevel = false;
        for (const std::string& line : log.Lines())
            errorLevel |= line.find("| Error   | ") != std::string::npos &&
                          line.find("ReaderCardPair::CreateCard() => 114") != std::string::npos;
        EXPECT_TRUE(errorLevel);
    }
    // No ATR at all, whatever length the host names.
    HostConnection host(gRig->Reader());
    ReaderCardPair pair;
    EXPECT_EQ(pair.CreateReaderAndCard(host.Context(), host.Handle(host.handle), nullptr, 19, false),
              ERR_CARD_TYPE_UNKNOWN);
    EXPECT_NE(pair.GetReader(), nullptr);
    EXPECT_EQ(pair.GetCard(), nullptr);
}

TEST_F(CardRecognitionPcsc, ClosedHandleGives102WithoutReaderOrCard) {
    gRig->Use(kScm, BytesOf(ATR_GD_Starcos_37));
    HostConnection host(gRig->Reader());
    const SCARDHANDLE closed = host.handle;
    // A card built on the handle works over it and no other connection: once
    // the host has closed it, the card no longer opens.
    ReaderCardPair built;
    ASSERT_EQ(host.Create(built), OK);
    ASSERT_EQ(built.Open(), OK);
    built.Close();
    host.Disconnect();
    EXPECT_EQ(built.Open(), ERR_SCARD_FCE_FAILED);

    ReaderCardPair pair;
    EXPECT_EQ(pair.CreateReaderAndCard(host.Context(), host.Handle(closed), host.atr.data(),
                                       static_cast<unsigned int>(host.atr.size()), false),
              ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(pair.GetReader(), nullptr);
    EXPECT_EQ(pair.GetCard(), nullptr);
    // A context of nothing either.
    EXPECT_EQ(pair.CreateReaderAndCard(0, 0, nullptr, 0, false), ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(pair.GetReader(), nullptr);
}

// The host's handle outlives the pair (the flag is carried and not acted
// on). The connection resets the card when a transaction ends only on an
// Ingenico slot with the setting on.
TEST_F(CardRecognitionPcsc, IngenicoSlotResetsTheCardAtTransactionEndWhenSet) {
    const struct {
        const char* reader;
        const char* setting;
        bool flag;
        bool reset;
    } cases[] = {
        {kIngenico, "IngenicoResetCardOnTransactionEnd=1", true, true},
        {kIngenico, "IngenicoResetCardOnTransactionEnd=0", false, false},
        {kScm, "IngenicoResetCardOnTransactionEnd=1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + ", " + c.setting);
        Settings(std::string("[Core]\n") + c.setting + "\n");
        gRig->Use(c.reader, BytesOf(ATR_GD_Starcos_37));
        HostConnection host(gRig->Reader());
        {
            ReaderCardPair pair;
            ASSERT_EQ(host.Create(pair, c.flag), OK);
            Card().ClearLog();
            ASSERT_EQ(pair.Open(), OK);
            EXPECT_EQ(Card().Resets(), 0);
            pair.Close();
            EXPECT_EQ(Card().Resets(), c.reset ? 1 : 0);
        }
        // The pair is gone and the host's handle still open; pcsc-lite tells
        // the host of the reset at its next call.
        DWORD nameLength = 0;
        DWORD state = 0;
        DWORD protocol = 0;
        unsigned char atr[MAX_ATR_SIZE];
        DWORD atrLength = sizeof atr;
        EXPECT_EQ(SCardStatus(host.handle, nullptr, &nameLength, &state, &protocol, atr, &atrLength),
                  c.reset ? SCARD_W_RESET_CARD : SCARD_S_SUCCESS);
    }
}

TEST_F(CardRecognitionPcsc, CreateCardByReaderNameBuildsStarcos30And35) {
    const struct {
        const char* reader;
        CardType type;
        bool extended;
    } cases[] = {
        {kScm, CardTypeStarcos30, false},
        {kScm, CardTypeStarcos35, true},
        {kOmnikey, CardTypeStarcos35, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + ", type " + std::to_string(c.type));
        gRig->Use(c.reader, IsoCard::kT1Atr);
        CoreLogCapture log;
        ReaderCardPair pair;
        ASSERT_EQ(pair.CreateReader(pair.DetectReaderType(gRig->Reader().c_str()), gRig->Reader().c_str()), OK);
        ASSERT_EQ(pair.CreateCard(c.type), OK);
        EXPECT_EQ(log.Count("ReaderCardPair::CreateCard(" + std::to_string(c.type) + ")"), 1u);
        EXPECT_EQ(pair.GetCardType(), c.type);
        Wsc* wsc = nullptr;
        if (c.type == CardTypeStarcos30) {
            auto* typed = dynamic_cast<Starcos30Card*>(pair.GetCard());
            ASSERT_NE(typed, nullptr);
            wsc = typed->GetWsc();
        } else {
            auto* typed = dynamic_cast<Starcos35Card*>(pair.GetCard());
            ASSERT_NE(typed, nullptr);
            wsc = typed->GetWsc();
        }
        EXPECT_EQ(dynamic_cast<Starcos35eSignCard::CommandLayer*>(wsc), nullptr);
        EXPECT_EQ(dynamic_cast<Starcos37Card::CommandLayer*>(wsc), nullptr);
        EXPECT_EQ(wsc->GetExtendedApdu(), c.extended);
        // The card reaches the reader by its name.
        EXPECT_EQ(pair.Open(), OK);
        pair.Close();
    }
}

// The pair built for the Starcos 3.7 ATR opens its card over the host's
// connection, authenticates with the device keys of the settings, and then
// sends nothing but secured commands for the card's own operations.
TEST_F(CardRecognitionPcsc, Starcos37PairAuthenticatesAndThenSecuresEveryCommand) {
    Card().Reset();
    tolvane_testing::LayOutStarcos(Card(), tolvane_testing::StarcosKind::Starcos37);
    tolvane_testing::PersonaliseStarcos(Card(), tolvane_testing::StarcosInfo{});
    cardloft_testing::EnableDeviceAuth(Card());
    gRig->Use(kGemalto, BytesOf(ATR_GD_Starcos_37));
    HostConnection host(gRig->Reader());
    ReaderCardPair pair;
    ASSERT_EQ(host.Create(pair), OK);
    auto* card = dynamic_cast<Starcos37Card*>(pair.GetCard());
    ASSERT_NE(card, nullptr);
    auto* layer = dynamic_cast<Starcos37Card::CommandLayer*>(card->GetWsc());
    ASSERT_NE(layer, nullptr);
    Card().ClearLog();
    ASSERT_EQ(pair.Open(), OK);
    ASSERT_EQ(layer->Authenticate(), 0);
    ASSERT_TRUE(Card().SessionOpen());
    const CardInfo* info = pair.GetCardInfo(true);
    ASSERT_NE(info, nullptr);
    pair.Close();
    std::vector<std::string> wire;
    for (const Bytes& command : Card().Commands())
        wire.push_back(HexOf(command));
    ASSERT_GT(wire.size(), 5u);
    // SELECT of the MF, READ BINARY of EF.SN.ICC, GET CHALLENGE, MSE and
    // MUTUAL AUTHENTICATE.
    const std::vector<std::string> plain{"00A4000C023F00", "00B08200", "0084000010", "002281A4", "00820000"};
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(wire[i].substr(0, plain[i].size()), plain[i]) << i;
    for (size_t i = plain.size(); i < wire.size(); ++i)
        EXPECT_EQ(wire[i].substr(0, 2), "0C") << i << ": " << wire[i];
    Card().Reset();
}

}  // namespace
