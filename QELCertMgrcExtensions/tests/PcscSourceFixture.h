#pragma once
// The fixture of the tests of the stand-in module's "pcsc" source: the test
// binary's private pcscd, whose vpcd reader holds the software card in slot
// 1 (a Starcos profile with the kind's ATR and device authentication) and
// an ISO card whose ATR no card class knows in slot 0; the stand-in on it,
// pkcs11-tool and card-peer on stand-ins of their own with the same
// settings. Every binary that includes it gets a rig of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "P11TestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrcExtensions/CardInfo.h"
#include "QELCertMgrcExtensions/CardloftAuthenticator.h"
#include "QELCertMgrcExtensions/PINUtils.h"
#include "StandInFixture.h"
#include "tolvane_testing/common/Environment.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/cards/StarcosProfile.h"
#include "tolvane_testing/common/TempDir.h"

namespace pcsc_source {

using namespace QELCertMgrc;
using namespace QELCertMgrc::Extensions::Starcos;
using tolvane_testing::Bytes;
using tolvane_testing::StarcosKind;

inline const bool kNeeds = tolvane_testing::RequireBeforeTests({
    {tolvane_testing::Needed::Program, "pkcs11-tool", "opensc"},
    {tolvane_testing::Needed::Program, "timeout", "coreutils"},
});
// The private /dev/shm before any thread starts: the stand-in's card core
// and the library's share the card-change segment there.
inline const bool kShm = standin::InPrivateShm();
inline const tolvane_testing::VpcdReader kReader{"Tolvane Stand-in Reader", 0x9D81};
inline const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

constexpr unsigned long kUnknownCardSlot = 0;  // the ISO card of the rig's slot 0
constexpr unsigned long kStarcosSlot = 1;
inline const char kPin[] = "123456";

struct Kind {
    StarcosKind kind;
    const char* name;
    const char* label;  // the card type's name
    const Cardloft::Core::ATR* atr;
    const char* macKey;
    const char* encKey;
};
inline const Kind kKinds[] = {
    {StarcosKind::Starcos37, "Starcos37", "CardTypeStarcos37", &Cardloft::Core::ATR_GD_Starcos_37,
     cardloft_testing::kTestAuthMacKey, cardloft_testing::kTestAuthEncKey},
    {StarcosKind::Starcos35eSign, "Starcos35eSign", "CardTypeStarcos35eSIGN", &Cardloft::Core::ATR_GD_Starcos_35_eSIGN,
     cardloft_testing::kTestAuth35MacKey, cardloft_testing::kTestAuth35EncKey},
};

inline void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.name;
}

inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param.name;
}

// The block of pkcs11-tool's object listing that starts with `head` (up to
// the next line that does not start with a blank); empty when none does.
inline std::string Block(const std::string& listing, const std::string& head) {
    const std::string text = "\n" + listing;
    const size_t start = text.find("\n" + head);
    if (start == std::string::npos)
        return std::string();
    size_t end = start + 1;
    while ((end = text.find('\n', end)) != std::string::npos && end + 1 < text.size() && text[end + 1] == ' ')
        ++end;
    return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

// The CKA_ID pkcs11-tool lists in the block that starts with `head`, or "".
inline std::string ListedId(const std::string& listing, const std::string& head) {
    const std::string block = Block(listing, head);
    const std::string field = "\n  ID:         ";
    const size_t at = block.find(field);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + field.size();
    return block.substr(start, block.find('\n', start) - start);
}

// How many commands with INS `ins` (and P1 `p1`, P2 `p2` unless -1) the
// software card received since its logs were cleared: the plain ones and
// those under secure messaging, unwrapped.
inline size_t CardCommandsWith(const tolvane_testing::IsoCard& card, unsigned char ins, int p1 = -1, int p2 = -1) {
    const auto matches = [&](const Bytes& command) {
        return command.size() >= 4 && command[1] == ins && (p1 < 0 || command[2] == p1) && (p2 < 0 || command[3] == p2);
    };
    size_t count = 0;
    for (const Bytes& command : card.Commands())
        count += matches(command) && (command[0] & 0x0C) == 0;  // CLA without secure messaging
    for (const Bytes& command : card.PlainCommands())
        count += matches(command);
    return count;
}
inline void ClearCardCommands(tolvane_testing::IsoCard& card) {
    card.ClearLog();
    card.ClearPlainCommands();
}

inline std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PcscSource : public standin::StandInTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        ASSERT_NE(cardloft_testing::IsoCards(), nullptr);
        standin::StandInTest::SetUp();
        if (IsSkipped())
            return;
        m_folders.WriteSystem(cardloft_testing::DeviceAuthSettings());
        Cardloft::Core::GetConfigCore()->Load();
        tolvane_testing::IsoCard& card = Card();
        tolvane_testing::LayOutStarcos(card, GetParam().kind);
        tolvane_testing::PersonaliseStarcos(card, tolvane_testing::StarcosInfo{});
        cardloft_testing::EnableDeviceAuth(card, cardloft_testing::kTestSnIcc, GetParam().macKey, GetParam().encKey);
        const Bytes atr(GetParam().atr->atr, GetParam().atr->atr + GetParam().atr->length);
        if (card.Atr() != atr) {
            Pull();
            card.SetAtr(atr);
            Push();
        }
        m_settings = "source pcsc;log " + m_logs.Path() + "/module.log";
    }
    void TearDown() override {
        standin::StandInTest::TearDown();
        if (cardloft_testing::IsoCards() && !cardloft_testing::IsoCards()->t1Card.Inserted())
            Push();
    }

    // A second process that waits for a card held by this one would wait
    // for good: coreutils' timeout ends it (exit code 124).
    static std::vector<std::string> Limited(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"timeout", "-k", "5", "60"});
        return argv;
    }
    tolvane_testing::IsoCard& Card() { return cardloft_testing::IsoCards()->t1; }
    int UserPinTries() { return Card().TriesLeft(tolvane_testing::StarcosPinReferences(GetParam().kind).pin); }
    // The software card leaves its reader, and comes back.
    void Pull() {
        cardloft_testing::IsoCards()->t1Card.Remove();
        ASSERT_TRUE(cardloft_testing::IsoCards()->pcscd.WaitForCard(kReader.Slot(1), false));
    }
    void Push() {
        cardloft_testing::IsoCards()->t1Card.Insert();
        ASSERT_TRUE(cardloft_testing::IsoCards()->pcscd.WaitForCard(kReader.Slot(1), true));
    }
    // pcscd (stopped, or still running) starts again with the rig's reader,
    // both cards back in it.
    static void RestartService() {
        cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
        rig.t0Card.Remove();
        rig.t1Card.Remove();
        rig.pcscd.Restart({kReader});
        rig.t0Card.Insert();
        rig.t1Card.Insert();
        for (int slot = 0; slot < 2; ++slot)
            ASSERT_TRUE(rig.pcscd.WaitForCard(kReader.Slot(slot), true));
    }

    // pkcs11-tool on a stand-in of its own with the same settings.
    tolvane_testing::ProcessResult Tool(const std::vector<std::string>& arguments) {
        tolvane_testing::EnvOverride config("TOLVANE_TEST_CARD_MODULE_CONFIG", m_settings);
        std::vector<std::string> argv = Limited({"pkcs11-tool", "--module", stand->GetPath()});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return tolvane_testing::Run(argv);
    }

    // card-peer on a stand-in of its own with the test's source; its
    // library's core logs to PeerLog() once LogPeerCore() wrote the system
    // settings (this process read them before), its stand-in's core to
    // PeerModuleLog(): two cores rotating one file would race.
    std::string PeerLog() const { return m_logs.Path() + "/peer.log"; }
    std::string PeerModuleLog() const { return m_logs.Path() + "/peer-module.log"; }
    void LogPeerCore() {
        m_folders.WriteSystem(cardloft_testing::DeviceAuthSettings() + "[Global]\nLogFile = " + PeerLog() +
                              "\n[Pkcs11]\nLogLevelCore = 4\n");
    }
    tolvane_testing::ProcessResult Peer(const std::vector<std::string>& operations, const std::string& input) {
        tolvane_testing::EnvOverride config("TOLVANE_TEST_CARD_MODULE_CONFIG", "source pcsc;log " + PeerModuleLog());
        std::vector<std::string> argv = Limited({CARD_PEER_PATH, stand->GetPath(), std::to_string(kStarcosSlot)});
        argv.insert(argv.end(), operations.begin(), operations.end());
        return tolvane_testing::Run(argv, input);
    }

    // A login of the access layer's card through the extension's
    // authenticator: "" or what it raised (standin::Outcome).
    std::string AuthenticatorLogin(const std::string& pin) {
        // Held here: every listing of the access layer makes new readers.
        const std::shared_ptr<QELCertMgrc::Reader> reader = standin::BySlot(*layer, kStarcosSlot);
        if (!reader)
            return "no reader";
        p11test::ScriptedPinDialog dialog(std::wstring(pin.begin(), pin.end()));
        QELCertMgrc::Card card(reader.get(), false, &dialog, nullptr);
        CardloftAuthenticator* authenticator = card.ConstructExtension<CardloftAuthenticator>();
        CardloftBase* base = reader->ConstructExtension<CardloftBase>();
        if (!authenticator || !base)
            return "no extension";
        const std::string outcome = standin::Outcome([&] {
            LoggedInReaderCardPair in = authenticator->Login(base->GetReaderCardPair(), Cardloft::Core::CardAuthPin,
                                                             DialogType::Login, PinType::UserPIN);
        });
        return outcome;
    }
    // The user PIN's remaining tries as the card information extension
    // reports them.
    int ReportedTries() {
        const std::shared_ptr<QELCertMgrc::Reader> reader = standin::BySlot(*layer, kStarcosSlot);
        if (!reader)
            return -1;
        QELCertMgrc::Card card(reader.get(), false, nullptr, nullptr);
        auto* info = card.ConstructExtension<QELCertMgrc::Extensions::Starcos::CardInfo>();
        return info ? info->m_pins[0].m_remainingTries : -1;
    }

    cardloft_testing::SettingsFolders m_folders;
    tolvane_testing::TempDir m_logs;
    std::string m_settings;
};

// The fixture of the tests that make objects on the card: the id counters
// as the card's personalisation leaves them (the next object id 0201, the
// next key-set id 10), from which the card classes number new objects.
class PcscPersonalised : public PcscSource {
protected:
    void SetUp() override {
        PcscSource::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            tolvane_testing::SeedStarcosCounters(Card(), 0x0201, 0x10);
    }
};

}  // namespace pcsc_source
