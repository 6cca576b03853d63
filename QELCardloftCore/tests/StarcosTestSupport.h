#pragma once
// Shared by the tests of the Starcos card classes: the four kinds, a
// reader/card pair built as the pair's creator builds it, the commands the
// software card received as hex, and a fixture that lays a kind's profile
// out on the software card of the test binary's rig.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "StarcosKinds.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "QELCardloftCoreSPEDlg/SPEDlg.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace starcos_testing {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::StarcosInfo;
using tolvane_testing::StarcosKind;
using tolvane_testing::VpcdReader;

using Path = std::vector<unsigned int>;
using Apdus = std::vector<std::string>;

inline bool Esign(StarcosKind kind) {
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
    void Make(const std::string& reader, bool extended, CardType type) {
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
        pair.SetCard(std::move(owned), type);
    }

    StarcosPair(const Kind& kind, const std::string& reader, bool extended) {
        pair.SetReader(std::make_unique<Reader>(&pair, reader.c_str(), false, false), ReaderTypeStandard);
        switch (kind.kind) {
        case StarcosKind::Starcos30:
            Make<Starcos30Card>(reader, extended, kind.type);
            break;
        case StarcosKind::Starcos35:
            Make<Starcos35Card>(reader, extended, kind.type);
            break;
        case StarcosKind::Starcos35eSign:
            Make<Starcos35eSignCard>(reader, extended, kind.type);
            break;
        case StarcosKind::Starcos37:
            Make<Starcos37Card>(reader, extended, kind.type);
            break;
        }
    }
};

// The PIN-pad notice as a test sees it: every Create with its action and
// code, and the Destroys.
class RecordingNotice : public SPEDlgImpl {
public:
    RecordingNotice() { SPEDlg::SetImpl(this); }
    ~RecordingNotice() override { SPEDlg::SetImpl(nullptr); }
    void Create(tSPEDlgAction action, unsigned short code, void*) override {
        actions.push_back(action);
        codes.push_back(code);
    }
    void Destroy() override { ++destroyed; }
    std::vector<int> actions;
    std::vector<unsigned short> codes;
    int destroyed = 0;
};

inline std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexUpper(bytes.data(), bytes.size());
}

// The forms in which a secret could show in a log line: as text and as
// hexadecimal in upper case, lower case and bytes apart.
inline std::vector<std::string> SecretForms(const Bytes& secret) {
    const std::string upper = HexOf(secret);
    std::string lower = upper;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string spaced;
    for (size_t i = 0; i < upper.size(); i += 2)
        spaced += upper.substr(i, 2) + " ";
    if (!spaced.empty())
        spaced.pop_back();
    return {std::string(secret.begin(), secret.end()), upper, lower, spaced};
}

inline Apdus Wire(IsoCard& card) {
    Apdus hex;
    for (const Bytes& command : card.Commands())
        hex.push_back(HexOf(command));
    return hex;
}

// Lays the parameter's profile out on the T=1 software card of the test
// binary's rig on `reader` (slot 1), with its own ATR, and makes a pair
// with the kind's card object.
class StarcosCardFixture : public ::testing::TestWithParam<Kind> {
protected:
    explicit StarcosCardFixture(const VpcdReader& reader) : m_reader(reader) {}
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
        GetConfigCore()->Load();
        LayOut();
        // The eSign kinds answer with their own ATR, by which the card core
        // recognises them; the other kinds keep the software card's.
        InsertWithAtr(AtrOf(GetParam().kind));
        Card().ClearLog();
        m_pair = std::make_unique<StarcosPair>(GetParam(), m_reader.Slot(1), true);
    }
    // The kind's files, PINs and personalisation on an empty card.
    void LayOut() {
        tolvane_testing::LayOutStarcos(Card(), GetParam().kind);
        tolvane_testing::PersonaliseStarcos(Card(), StarcosInfo{});
        // EF.SN.ICC, read ahead of device authentication on the eSign kinds.
        if (GetParam().kind == StarcosKind::Starcos35eSign)
            cardloft_testing::EnableDeviceAuth(Card(), cardloft_testing::kTestSnIcc,
                                               cardloft_testing::kTestAuth35MacKey,
                                               cardloft_testing::kTestAuth35EncKey);
        else if (GetParam().kind == StarcosKind::Starcos37)
            cardloft_testing::EnableDeviceAuth(Card());
    }
    void TearDown() override {
        m_pair.reset();
        GetConfigCore()->Load();
    }
    IsoCard& Card() { return cardloft_testing::IsoCards()->t1; }
    static Bytes AtrOf(StarcosKind kind) {
        const ATR& atr = kind == StarcosKind::Starcos35eSign ? ATR_GD_Starcos_35_eSIGN : ATR_GD_Starcos_37;
        return Esign(kind) ? Bytes(atr.atr, atr.atr + atr.length) : IsoCard::kT1Atr;
    }
    // Re-inserts the card when its ATR changes, so that pcscd reads it.
    void InsertWithAtr(const Bytes& atr) {
        if (Card().Atr() == atr)
            return;
        // pcscd must see the card gone before it asks the new one's ATR.
        Reader watch(nullptr, m_reader.Slot(1).c_str(), false, false);
        const auto await = [&watch](const std::function<bool(const SCARD_READERSTATE&)>& done) {
            for (int i = 0; i < 200; ++i) {
                const SCARD_READERSTATE* state = watch.GetReaderState(true);
                if (state && done(*state))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            return false;
        };
        cardloft_testing::IsoCards()->t1Card.Remove();
        ASSERT_TRUE(await([](const SCARD_READERSTATE& state) { return (state.dwEventState & SCARD_STATE_EMPTY) != 0; }))
            << "pcscd did not see the card removed";
        Card().SetAtr(atr);
        cardloft_testing::IsoCards()->t1Card.Insert();
        ASSERT_TRUE(await([&atr](const SCARD_READERSTATE& state) {
            return (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                   Bytes(state.rgbAtr, state.rgbAtr + state.cbAtr) == atr;
        })) << "pcscd did not take the card with its new ATR";
    }
    bool IsEsign() const { return Esign(GetParam().kind); }
    // Opens the card and forgets the commands so far.
    void OpenQuietly() {
        ASSERT_EQ(m_pair->card->Open(), OK);
        Card().ClearLog();
    }

    const VpcdReader& m_reader;
    SettingsFolders m_settings;
    CoreLogCapture m_log;
    std::unique_ptr<StarcosPair> m_pair;
};

}  // namespace starcos_testing
