// The four Starcos card classes against the software card's Starcos
// profiles through the test binary's pcscd: the SELECT commands of every
// selection mode byte for byte, the nested connection, and the card
// information read from the personalisation.
#include <gtest/gtest.h>

#include <functional>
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
#include "tolvane_testing/Hex.h"
#include "tolvane_testing/IsoCard.h"
#include "tolvane_testing/Process.h"
#include "tolvane_testing/StarcosProfile.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::StarcosInfo;
using tolvane_testing::StarcosKind;
using tolvane_testing::VpcdReader;

const VpcdReader kReader{"Tolvane Starcos Card", 0x9D61};
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

using Path = std::vector<unsigned int>;
using Apdus = std::vector<std::string>;

struct Kind {
    StarcosKind kind;
    const char* name;
    CardType type;
};
const Kind kKinds[] = {{StarcosKind::Starcos30, "Starcos30", CardTypeStarcos30},
                       {StarcosKind::Starcos35, "Starcos35", CardTypeStarcos35},
                       {StarcosKind::Starcos35eSign, "Starcos35eSign", CardTypeStarcos35eSign},
                       {StarcosKind::Starcos37, "Starcos37", CardTypeStarcos37}};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param.name;
}

bool Esign(StarcosKind kind) {
    return kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37;
}

// A pair on `reader` with the kind's card object, built as the pair's
// creator builds it: the command layer handed to the card, the card type
// set on the pair.
struct StarcosPair {
    ReaderCardPair pair;
    Card* card = nullptr;
    std::function<int(const Path&, Card::SelectMode)> selectFile;
    std::function<int(const Path&, Card::SelectMode)> selectDirectory;
    std::function<int()> selectParent;
    std::function<int()> readCardInfo;

    template <class C>
    void Make(const std::string& reader, bool extended) {
        auto layer = std::make_unique<typename C::CommandLayer>(
            std::make_unique<CardConnectionManagerReaderName>(reader.c_str()), extended);
        auto owned = std::make_unique<C>(&pair, std::move(layer));
        C* typed = owned.get();
        card = typed;
        selectFile = [typed](const Path& path, Card::SelectMode mode) {
            return typed->selectFile(path.data(), static_cast<unsigned int>(path.size()), mode);
        };
        readCardInfo = [typed] { return typed->ReadCardInfo(); };
        if constexpr (std::is_same_v<C, Starcos35eSignCard> || std::is_same_v<C, Starcos37Card>) {
            selectDirectory = [typed](const Path& path, Card::SelectMode mode) {
                return typed->selectDirectory(path.data(), static_cast<unsigned int>(path.size()), mode);
            };
            selectParent = [typed] { return typed->selectParentDF(); };
        }
        pair.SetCard(std::move(owned), typed->GetCardType());
    }

    StarcosPair(const Kind& kind, const std::string& reader, bool extended) {
        pair.SetReader(std::make_unique<Reader>(&pair, reader.c_str(), false, false), ReaderTypeStandard);
        switch (kind.kind) {
        case StarcosKind::Starcos30:
            Make<Starcos30Card>(reader, extended);
            break;
        case StarcosKind::Starcos35:
            Make<Starcos35Card>(reader, extended);
            break;
        case StarcosKind::Starcos35eSign:
            Make<Starcos35eSignCard>(reader, extended);
            break;
        case StarcosKind::Starcos37:
            Make<Starcos37Card>(reader, extended);
            break;
        }
    }
};

std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexUpper(bytes.data(), bytes.size());
}

Apdus Wire(IsoCard& card) {
    Apdus hex;
    for (const Bytes& command : card.Commands())
        hex.push_back(HexOf(command));
    return hex;
}

class StarcosCardTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
        GetConfigCore()->Load();
        tolvane_testing::LayOutStarcos(Card(), GetParam().kind);
        tolvane_testing::PersonaliseStarcos(Card(), StarcosInfo{});
        Card().ClearLog();
        m_pair = std::make_unique<StarcosPair>(GetParam(), kReader.Slot(1), true);
    }
    void TearDown() override {
        m_pair.reset();
        GetConfigCore()->Load();
    }
    IsoCard& Card() { return cardloft_testing::IsoCards()->t1; }
    bool IsEsign() const { return Esign(GetParam().kind); }
    // Opens the card and forgets the commands so far.
    void OpenQuietly() {
        ASSERT_EQ(m_pair->card->Open(), OK);
        Card().ClearLog();
    }

    SettingsFolders m_settings;
    CoreLogCapture m_log;
    std::unique_ptr<StarcosPair> m_pair;
};

INSTANTIATE_TEST_SUITE_P(Kinds, StarcosCardTest, ::testing::ValuesIn(kKinds), KindName);

// SELECT without answer: P1 00 for the MF (data 3F00), 01 a DF below the
// current one, 02 a file below the current DF; P2 0C.
std::string Select(unsigned char p1, unsigned int id) {
    char text[32];
    std::snprintf(text, sizeof text, "00A4%02X0C02%04X", p1, id);
    return text;
}

TEST_P(StarcosCardTest, SelectFileSendsWhatEachModeAsks) {
    OpenQuietly();
    const bool esign = IsEsign();
    const bool notFoundCodes = GetParam().kind == StarcosKind::Starcos35eSign;
    // The metadata DF of the kind and the path to its FS-info file.
    const Path fsInfo = esign ? Path{0x3F00, 0x3F50, 0x3F10, 0x5600} : Path{0x3F00, 0x3F10, 0x5600};
    const Apdus fsInfoWire =
        esign ? Apdus{Select(0x00, 0x3F00), Select(0x01, 0x3F50), Select(0x01, 0x3F10), Select(0x02, 0x5600)}
              : Apdus{Select(0x00, 0x3F00), Select(0x01, 0x3F10), Select(0x02, 0x5600)};
    const Path missingDf = esign ? Path{0x3F00, 0x3F50, 0x3F99, 0x5600} : Path{0x3F00, 0x3F99, 0x5600};
    const Path missingFile = esign ? Path{0x3F00, 0x3F50, 0x3F10, 0x5699} : Path{0x3F00, 0x3F10, 0x5699};
    struct Case {
        const char* what;
        Path path;
        Card::SelectMode mode;
        int result;
        Apdus wire;
    };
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
    const Apdus whole{Select(0x00, 0x3F00), Select(0x01, 0x3F50), Select(0x01, 0x3F10)};
    struct Case {
        Card::SelectMode mode;
        Path path;
        int result;
        Apdus wire;
    };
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
    card.Close();
    EXPECT_TRUE(card.IsOpened());
    EXPECT_TRUE(card.GetWsc()->IsOpened());
    card.Close();
    EXPECT_FALSE(card.IsOpened());
    EXPECT_FALSE(card.GetWsc()->IsOpened());
    card.Close();  // below 1 nothing happens
    EXPECT_FALSE(card.IsOpened());
    const std::string cls = std::string(GetParam().name) + "Card";
    EXPECT_EQ(m_log.Count(cls + "::Close(), openCounter=0"), 2u);

    // Opened three times and destroyed: the counter runs down to one
    // disconnect.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(card.Open(), OK);
    EXPECT_EQ(m_log.Count(cls + "::Open() => 0, prot=2, openCounter=3"), 1u);
    m_pair.reset();
    EXPECT_EQ(m_log.Count(cls + "::Close(), openCounter=2"), 1u);
    EXPECT_EQ(m_log.Count(cls + "::Close(), openCounter=0"), 3u);
}

TEST_P(StarcosCardTest, ConnectWithoutACardFailsWithThePcscCode) {
    StarcosPair nowhere(GetParam(), "Tolvane No Such Reader 00 00", false);
    EXPECT_EQ(nowhere.card->Open(), ERR_SCARD_FCE_FAILED);
    EXPECT_FALSE(nowhere.card->IsOpened());
    EXPECT_LT(nowhere.pair.GetLastSCardError(), 0);
    // Nothing is read without a connection.
    EXPECT_EQ(nowhere.readCardInfo(), ERR_CARD_NOT_OPEN);
    EXPECT_EQ(nowhere.card->Diagnostics(), ERR_CARD_NOT_OPEN);
    const CardNumberResult number = nowhere.card->LoadCardNumber32();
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
    EXPECT_EQ(wire.back(), Select(0x02, 0x0030));
    EXPECT_EQ(result, GetParam().kind == StarcosKind::Starcos35eSign ? 129 : ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(wire.size(), IsEsign() ? 7u : 5u);
}

}  // namespace
