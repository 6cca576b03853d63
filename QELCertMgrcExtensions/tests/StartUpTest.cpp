// The extension library's start-up in one process over libTolvane.so: after
// QELCertMgrcExt_InitLibrary the module manager loads the stand-in for the
// card-management product's module and a SoftHSM2 token; the stand-in's
// readers, cards and module get the card-product extensions through the
// registered functions, SoftHSM2's get none. pkcs11-tool, which shares no
// code with the library, lists the key identifiers that the virtual
// containers must group. The start-up's core log settings come from ini
// files written per row.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "P11TestSupport.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCoreSPEDlg/SPEDlg.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "QELCertMgrc/VirtualContainer.h"
#include "QELCertMgrcExtensions/CardInfo.h"
#include "QELCertMgrcExtensions/CardloftAuthenticator.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/ContainerUtils.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "QELCertMgrcExtensions/InitLibrary.h"
#include "QELCertMgrcExtensions/PINUtils.h"
#include "StandInFixture.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/cards/TestCard.h"

using namespace QELCertMgrc;
namespace Ext = QELCertMgrc::Extensions;
namespace Starcos = QELCertMgrc::Extensions::Starcos;
using tolvane_testing::TestCard;

namespace {

const bool kNeeds =
    tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "pkcs11-tool", "opensc"},
                                         {tolvane_testing::Needed::Program, "softhsm2-util", "softhsm2"},
                                         {tolvane_testing::Needed::Program, "openssl", "openssl"}});

template <class Wanted, class Base>
bool Is(Base* object) {
    return object && typeid(*object) == typeid(Wanted);
}

// The reader of the module's slot in the manager's merged list (a refresh
// ends the readers listed before, so the list is taken once); any slot for
// slot (unsigned long)-1.
Reader* ReaderOf(const qelstd::QELVector<Reader*>& readers, const PKCS11ModuleManager& manager, size_t module,
                 unsigned long slot) {
    for (Reader* reader : readers)
        if (&reader->GetModule() == manager.GetModules()[module].get() &&
            (slot == static_cast<unsigned long>(-1) || reader->GetSlotID() == slot))
            return reader;
    return nullptr;
}

// Whether this process has run the start-up (its registrations stay).
bool g_startedUp = false;

void StartUp() {
    QELCertMgrcExt_InitLibrary();
    g_startedUp = true;
}

class StartUpTest : public standin::StandInTest {};

// Declared first, so that it runs before any start-up of this process: a
// module whose plain bridge was built before the start-up keeps it, and its
// PIN-pad notice stays out of this library's card core; a module loaded
// afterwards gets the registered bridge.
TEST_F(StartUpTest, ABridgeBuiltBeforeTheStartUpStaysPlain) {
    if (g_startedUp)
        GTEST_SKIP() << "the start-up has run in this process already (tests run in another order)";
    cardloft_testing::SettingsFolders folders;
    Start("slot 1 card-type 4;slot 1 pin 1 123456");
    Starcos::CardloftModule* early = layer->GetExtension<Starcos::CardloftModule>();
    ASSERT_NE(nullptr, early);
    EXPECT_TRUE(Is<Starcos::CardloftModule>(early));

    StartUp();
    EXPECT_EQ(early, layer->GetExtension<Starcos::CardloftModule>());
    p11test::RecordingPinPad notice;
    Cardloft::Core::SPEDlgImpl* coreNotice = Cardloft::Core::SPEDlg::m_impl;
    early->SetCorePINPadDialog(&notice);
    EXPECT_EQ(coreNotice, Cardloft::Core::SPEDlg::m_impl);
    early->SetCorePINPadDialog(nullptr);

    Stop();
    Start("slot 1 card-type 4;slot 1 pin 1 123456");
    EXPECT_TRUE(Is<Starcos::CardloftModuleCore>(layer->GetExtension<Starcos::CardloftModule>()));
}

// Slot 1: a Starcos 3.7 card with two key containers (A holding the key of
// eSign key slot 2, whose slot 1 is free) and a stored request; slot 6: an
// Ingenico terminal (reader type 6).
std::string MainRoadSettings(const std::string& keyA, const std::string& keyB, const std::string& request) {
    return "slot 1 card-type 4;slot 1 pin 1 123456;slot 1 pin 2 87654321;"
           "slot 1 container A;slot 1 key-pair A " +
           keyA + ";slot 1 container B;slot 1 key-pair B " + keyB + ";slot 1 request B " + request +
           ";slot 1 esign-of 0x40 1 1 0x301 0x311 1;slot 1 esign-of 0x40 2 2 0x201 0x202 1"
           ";slot 6 reader-type 6;slot 6 pin 1 123456";
}

TEST_F(StartUpTest, MainRoadGivesTheProductsTargetsTheirExtensionsAndOthersNone) {
    cardloft_testing::SettingsFolders folders;
    tolvane_testing::TempDir dir;
    const std::string keyA = dir.File("a.pem"), keyB = dir.File("b.pem"), request = dir.File("req.der");
    for (const std::string& key : {keyA, keyB})
        ASSERT_EQ(0, tolvane_testing::Run(
                         {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key})
                         .exitCode);
    ASSERT_EQ(0, tolvane_testing::Run(
                     {"openssl", "req", "-new", "-key", keyB, "-subj", "/CN=B", "-outform", "DER", "-out", request})
                     .exitCode);
    const std::string settings = MainRoadSettings(keyA, keyB, request);

    StartUp();

    tolvane_testing::SoftHsmToken token("other");
    token.GenerateKeyPair("EC:prime256v1", "01", "k");
    stand->Configure(settings);
    PKCS11ModuleManager manager;
    manager.LoadModule(p11test::Wide(stand->GetPath()));
    manager.LoadModule(p11test::Wide(tolvane_testing::SoftHsmToken::ModulePath()));

    // The module bridge: the registered CardloftModuleCore for the
    // product's module, none for SoftHSM2.
    Starcos::CardloftModule* bridge = manager.GetModules()[0]->GetExtension<Starcos::CardloftModule>();
    EXPECT_TRUE(Is<Starcos::CardloftModuleCore>(bridge));
    EXPECT_EQ(nullptr, manager.GetModules()[1]->GetExtension<Starcos::CardloftModule>());

    const qelstd::QELVector<Reader*>& readers = manager.GetReaders(true, false);
    Reader* cardReader = ReaderOf(readers, manager, 0, 1);
    Reader* terminal = ReaderOf(readers, manager, 0, 6);
    Reader* foreignReader = ReaderOf(readers, manager, 1, static_cast<unsigned long>(-1));
    ASSERT_NE(nullptr, cardReader);
    ASSERT_NE(nullptr, terminal);
    ASSERT_NE(nullptr, foreignReader);
    EXPECT_TRUE(Is<Starcos::PINUtils>(cardReader->GetExtension<Ext::PINUtils>()));
    EXPECT_TRUE(Is<Starcos::IngenicoReader>(terminal->GetExtension<Ext::PINUtils>()));
    EXPECT_TRUE(Is<Starcos::ReaderInfo>(cardReader->GetExtension<Ext::ReaderInfo>()));
    EXPECT_TRUE(Is<Starcos::ReaderInfo>(terminal->GetExtension<Ext::ReaderInfo>()));
    EXPECT_EQ(nullptr, foreignReader->GetExtension<Ext::PINUtils>());
    EXPECT_EQ(nullptr, foreignReader->GetExtension<Ext::ReaderInfo>());

    p11test::ScriptedPinDialog dialog(L"123456", L"654321");
    Card card(cardReader, true, &dialog);
    Card foreign(foreignReader, false);
    EXPECT_TRUE(Is<Starcos::ContainerUtils>(card.GetExtension<Ext::ContainerUtils>()));
    EXPECT_TRUE(Is<Starcos::CertReqStorageAdapter>(card.GetExtension<Ext::CertReqStorage>()));
    EXPECT_EQ(nullptr, foreign.GetExtension<Ext::ContainerUtils>());
    EXPECT_EQ(nullptr, foreign.GetExtension<Ext::CertReqStorage>());

    // Virtual containers by container number: pkcs11-tool lists the two
    // public keys' identifiers; each key is alone in a container of its
    // own, and the request sits with B's key.
    tolvane_testing::ProcessResult listed =
        tolvane_testing::Run({"env", "TOLVANE_TEST_CARD_MODULE_CONFIG=" + settings, "pkcs11-tool", "--module",
                              stand->GetPath(), "--slot", "1", "--list-objects", "--type", "pubkey"});
    ASSERT_EQ(0, listed.exitCode) << listed.err;
    std::vector<std::string> toolIds;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
        if (const size_t at = line.find("ID:"); at != std::string::npos) {
            std::istringstream value(line.substr(at + 3));
            std::string hex;
            value >> hex;
            toolIds.push_back(hex);
        }
    ASSERT_EQ(2u, toolIds.size()) << listed.out;
    qelstd::QELVector<std::unique_ptr<VirtualContainer>> containers = card.GetVirtualContainers();
    ASSERT_EQ(2u, containers.GetSize());
    std::vector<std::string> layerIds;
    for (const auto& container : containers) {
        ASSERT_EQ(1u, container->objects.GetSize());
        const auto& key = dynamic_cast<const KeyObject&>(*container->objects[0]);
        layerIds.push_back(tolvane_testing::HexLower(key.m_id.GetValue().GetData(), key.m_id.GetValue().GetSize()));
    }
    EXPECT_EQ(std::set<std::string>(toolIds.begin(), toolIds.end()),
              std::set<std::string>(layerIds.begin(), layerIds.end()));
    EXPECT_EQ(0u, containers[0]->requests.GetSize());
    EXPECT_EQ(1u, containers[1]->requests.GetSize());

    // The PIN change runs through the PIN utilities onto the card.
    card.ChangePIN(UserType::User);
    auto* testCard = dynamic_cast<TestCard*>(
        cardReader->ConstructExtension<Starcos::CardloftBase>()->GetReaderCardPair()->GetCard());
    ASSERT_NE(nullptr, testCard);
    ASSERT_FALSE(testCard->PinCalls().empty());
    EXPECT_EQ("[123456]", "[" + testCard->PinCalls().back().first.value_or("") + "]");
    EXPECT_EQ("[654321]", "[" + testCard->PinCalls().back().second.value_or("") + "]");

    // The card information: one free of the two ECC eSign key slots.
    Starcos::CardInfo* info = card.ConstructExtension<Starcos::CardInfo>();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ((uint64_t{2} << 32) | 1u, info->GetFreeKeySlotInfo(Starcos::CardInfo::ECC));
    ExpectReleased(1);

    // The registered module bridge installs a PIN-pad notice in this
    // library's card core: a keypad login on a pair of this process shows
    // it, and nothing once it is taken back.
    p11test::RecordingPinPad notice;
    Cardloft::Core::ReaderCardPair pair;
    pair.SetReader(std::make_unique<Cardloft::Core::Reader>(&pair, "Keypad Reader", true, false),
                   Cardloft::Core::ReaderTypeStandard);
    auto keypadCard = std::make_unique<TestCard>(static_cast<Cardloft::Core::CardType>(4), &pair);
    keypadCard->Store()->pins[1].value = "123456";
    keypadCard->Store()->keypadPin = "123456";
    pair.SetCard(std::move(keypadCard), static_cast<Cardloft::Core::CardType>(4));
    auto keypadLogin = [&] {
        pair.Lock();
        Starcos::LockedReaderCardPair locked(&pair);
        Starcos::LoggedInReaderCardPair in =
            Starcos::CardloftAuthenticator::Login(std::move(locked), Cardloft::Core::CardAuthPin, nullptr, 0);
    };
    bridge->SetCorePINPadDialog(&notice);
    keypadLogin();
    EXPECT_EQ((std::vector<std::string>{"show 0 1", "hide"}), notice.events);
    bridge->SetCorePINPadDialog(nullptr);
    keypadLogin();
    EXPECT_EQ(2u, notice.events.size());
}

// Readers that the Ingenico terminal's constructor refuses get the general
// PIN utilities, the same object on every request; a second start-up
// changes no lookup.
TEST_F(StartUpTest, LookupsKeepTheirObjectsAcrossRequestsAndASecondStartUp) {
    cardloft_testing::SettingsFolders folders;
    StartUp();
    Start("slot 1 card-type 4;slot 1 pin 1 123456;slot 6 reader-type 6;slot 6 pin 1 123456");
    // One refresh: the readers listed stay alive while held.
    const ReaderList& refreshed = layer->GetReaders(true, false);
    const std::vector<std::shared_ptr<Reader>> listed(refreshed.begin(), refreshed.end());
    auto slotReader = [&](unsigned long slot) -> Reader& {
        for (const std::shared_ptr<Reader>& reader : listed)
            if (reader->GetSlotID() == slot)
                return *reader;
        throw std::runtime_error("no reader for slot " + std::to_string(slot));
    };
    Reader& plain = slotReader(1);
    Reader& terminal = slotReader(6);
    Card card(&plain, false);

    Ext::PINUtils* plainUtils = plain.GetExtension<Ext::PINUtils>();
    ASSERT_TRUE(Is<Starcos::PINUtils>(plainUtils));
    Ext::PINUtils* terminalUtils = terminal.GetExtension<Ext::PINUtils>();
    ASSERT_TRUE(Is<Starcos::IngenicoReader>(terminalUtils));
    Ext::ReaderInfo* readerInfo = plain.GetExtension<Ext::ReaderInfo>();
    Ext::ContainerUtils* containers = card.GetExtension<Ext::ContainerUtils>();
    Ext::CertReqStorage* requests = card.GetExtension<Ext::CertReqStorage>();
    Starcos::CardloftModule* bridge = layer->GetExtension<Starcos::CardloftModule>();
    ASSERT_NE(nullptr, readerInfo);
    ASSERT_NE(nullptr, containers);
    ASSERT_NE(nullptr, requests);
    ASSERT_TRUE(Is<Starcos::CardloftModuleCore>(bridge));

    auto sameObjects = [&] {
        // The terminal's constructor is tried again on the plain reader (it
        // fetches the pair once more) and refuses it again.
        const size_t pairCalls = stand->Calls("C_GetReaderCardPair").size();
        EXPECT_EQ(plainUtils, plain.GetExtension<Ext::PINUtils>());
        EXPECT_EQ(pairCalls + 1, stand->Calls("C_GetReaderCardPair").size());
        EXPECT_EQ(nullptr, plain.GetCachedExtension<Starcos::IngenicoReader>());
        EXPECT_EQ(plainUtils, plain.GetCachedExtension<Starcos::PINUtils>());
        EXPECT_EQ(terminalUtils, terminal.GetExtension<Ext::PINUtils>());
        EXPECT_EQ(readerInfo, plain.GetExtension<Ext::ReaderInfo>());
        EXPECT_EQ(containers, card.GetExtension<Ext::ContainerUtils>());
        EXPECT_EQ(requests, card.GetExtension<Ext::CertReqStorage>());
        EXPECT_EQ(bridge, layer->GetExtension<Starcos::CardloftModule>());
    };
    {
        SCOPED_TRACE("second request");
        sameObjects();
    }
    StartUp();
    {
        SCOPED_TRACE("after a second start-up");
        sameObjects();
    }
}

// The core log as the start-up configures it, per row of ini files: level
// from "Pkcs11:LogLevelCore" (the user file winning), file from
// Global:LogFile, application "MgrcExt-core".
TEST_F(StartUpTest, CoreLogFollowsTheSettingsFiles) {
    const struct {
        const char* name;
        const char* system;  // null: no file
        const char* user;
        Cardloft::Core::LogLevel level;
        bool written;  // an Info record reaches the file
    } rows[] = {
        {"no ini file", nullptr, nullptr, Cardloft::Core::LogOff, false},
        {"no level key", "[Pkcs11]\nOther=3\n", "[Pkcs11]\nLogLevelPkcs11=4\n", Cardloft::Core::LogOff, false},
        {"the user file wins", "[Pkcs11]\nLogLevelCore=1\n", "[Pkcs11]\nLogLevelCore=3\n", Cardloft::Core::LogInfo,
         true},
        {"the system file alone", "[Pkcs11]\nLogLevelCore=1\n", nullptr, Cardloft::Core::LogError, false},
        {"level 4", nullptr, "[Pkcs11]\nLogLevelCore=4\n", Cardloft::Core::LogDebug, true},
        {"a level above 4 writes what 4 writes", nullptr, "[Pkcs11]\nLogLevelCore=9\n", Cardloft::Core::LogDebug, true},
        {"a negative level writes nothing", nullptr, "[Pkcs11]\nLogLevelCore=-2\n", Cardloft::Core::LogOff, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cardloft_testing::SettingsFolders folders;
        tolvane_testing::TempDir dir;
        const std::string logFile = dir.File("core.log");
        const std::string global = "[Global]\nLogFile=" + logFile + "\n";
        if (row.system)
            folders.WriteSystem(global + row.system);
        if (row.user)
            folders.WriteUser(global + row.user);
        StartUp();
        Cardloft::Core::Log* log = Cardloft::Core::GetCoreLog();
        EXPECT_EQ(row.level, log->GetLevel());
        EXPECT_EQ(std::string("MgrcExt-core  "), log->GetApplication());
        if (row.system || row.user) {
            EXPECT_EQ(logFile, log->GetFileName());
        }
        log->Info("start-up row %s", row.name);
        std::ifstream in(logFile);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!row.written) {
            EXPECT_EQ("", text);
            continue;
        }
        // "date | level | application | pid-tid | text": the fields read
        // with awk.
        tolvane_testing::ProcessResult cut =
            tolvane_testing::Run({"awk", "-F", " [|] ", "{print $2 \"/\" $3 \"/\" $5}", logFile});
        ASSERT_EQ(0, cut.exitCode) << cut.err;
        EXPECT_EQ("Info   /MgrcExt-core  /start-up row " + std::string(row.name) + "\n", cut.out) << text;
    }
    Cardloft::Core::GetCoreLog()->SetLevel(Cardloft::Core::LogOff);
}

}  // namespace
