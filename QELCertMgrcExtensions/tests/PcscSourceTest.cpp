// The stand-in module's "pcsc" source: its slots are the readers of the test
// binary's private pcscd, whose vpcd reader holds the software card in slot
// 1 (a Starcos profile with the kind's ATR and device authentication) and
// an ISO card whose ATR no card class knows in slot 0. The Starcos card
// classes of the stand-in's core then do the card work over secure
// messaging. pkcs11-tool, a program of its own, judges what the module
// shows; the software card's own PIN counters judge the retry counts.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PcscSourceFixture.h"

namespace {

using namespace pcsc_source;

TEST_P(PcscSource, PkcsToolSeesOneSlotPerReaderAndTheCardsToken) {
    const tolvane_testing::ProcessResult listed = Tool({"-L"});
    ASSERT_EQ(0, listed.exitCode) << listed.err;
    // The reader with an unknown card has no token; the Starcos card's token
    // carries the card type and the digits of its card number.
    EXPECT_NE(std::string::npos, listed.out.find("Slot 0 (0x0): " + kReader.Slot(0) + "\n  (empty)")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("Slot 1 (0x1): " + kReader.Slot(1))) << listed.out;
    const size_t token = listed.out.find("token label        : " + std::string(GetParam().label));
    EXPECT_NE(std::string::npos, token) << listed.out;
    EXPECT_GT(token, listed.out.find("Slot 1 (0x1)")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("serial num         : 0000000000012345")) << listed.out;

    Start(m_settings);
    EXPECT_FALSE(SlotReader(kUnknownCardSlot).IsSupportedCardPresent());
    EXPECT_TRUE(SlotReader(kStarcosSlot).IsSupportedCardPresent());
    // The card class follows the ATR: only the 3.5 eSign card takes a new
    // PIN with the PUK.
    const std::shared_ptr<QELCertMgrc::Reader> reader = standin::BySlot(*layer, kStarcosSlot);
    ASSERT_NE(nullptr, reader);
    QELCertMgrc::Extensions::Starcos::PINUtils pins(reader.get());
    EXPECT_EQ(GetParam().kind == StarcosKind::Starcos35eSign, pins.UnblockSupportsNewPin());
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
}

// Failures are results, never crashes: a module without a PC/SC service
// does not start, an unknown source is refused, and card-peer reports a
// module it cannot start, an unknown operation and a bad command line by
// their exit codes.
TEST_P(PcscSource, FailuresAreResultsNeverCrashes) {
    {
        tolvane_testing::EnvOverride socket("PCSCLITE_CSOCK_NAME", m_logs.Path() + "/no-pcscd.comm");
        const tolvane_testing::ProcessResult listed = Tool({"-L"});
        EXPECT_NE(0, listed.exitCode);
        EXPECT_NE(std::string::npos, listed.err.find("C_Initialize")) << listed.err;
        EXPECT_NE(std::string::npos, listed.err.find("CKR_GENERAL_ERROR")) << listed.err;
        tolvane_testing::EnvOverride config("TOLVANE_TEST_CARD_MODULE_CONFIG", m_settings);
        const tolvane_testing::ProcessResult peer =
            tolvane_testing::Run(Limited({CARD_PEER_PATH, stand->GetPath(), "1", "info"}));
        EXPECT_EQ(3, peer.exitCode) << peer.out << peer.err;
    }
    EXPECT_THROW(stand->Configure("source usb"), std::invalid_argument);

    tolvane_testing::EnvOverride config("TOLVANE_TEST_CARD_MODULE_CONFIG", m_settings);
    const tolvane_testing::ProcessResult unknown =
        tolvane_testing::Run(Limited({CARD_PEER_PATH, stand->GetPath(), "1", "format", "info"}));
    EXPECT_EQ(1, unknown.exitCode) << unknown.err;
    EXPECT_EQ("format unknown\ntries 3\n", unknown.out);
    for (const std::vector<std::string>& argv : {std::vector<std::string>{CARD_PEER_PATH, stand->GetPath(), "1"},
                                                 {CARD_PEER_PATH, stand->GetPath(), "one", "info"}})
        EXPECT_EQ(2, tolvane_testing::Run(Limited(argv)).exitCode) << argv.back();
}

// The card's metadata records, read by the card classes' list getters, are
// the token's objects: a key pair's private key shows to a logged-in session
// with its record's label.
TEST_P(PcscSource, TheCardsRecordsAreTheTokensObjects) {
    const StarcosKind kind = GetParam().kind;
    const auto header = [](const std::string& label, unsigned int objectId, unsigned int containerId) {
        tolvane_testing::StarcosHeader out;
        out.label = label;
        out.objectId = objectId;
        out.containerId = containerId;
        return out;
    };
    Card().SetRecords(tolvane_testing::kStarcosContainerRecords,
                      {tolvane_testing::StarcosContainerRecordBytes(kind, header("Signing", 0x30, 0))});
    Card().SetRecords(tolvane_testing::kStarcosPrivateKeyRecords,
                      {tolvane_testing::StarcosPrivateKeyRecordBytes(kind, header("Signing key", 0x33, 0x30),
                                                                     {0x3F, 0x30, 0x00, 0x01}, 0x00010005, 256)});

    const tolvane_testing::ProcessResult anonymous = Tool({"--slot", "1", "-O"});
    EXPECT_EQ(0, anonymous.exitCode) << anonymous.err;
    EXPECT_EQ(std::string::npos, anonymous.out.find("Private Key Object")) << anonymous.out;
    const tolvane_testing::ProcessResult listed = Tool({"--slot", "1", "--login", "--pin", kPin, "-O"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    const size_t key = listed.out.find("Private Key Object");
    ASSERT_NE(std::string::npos, key) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("label:      Signing key", key)) << listed.out;
}

TEST_P(PcscSource, LoginOverSecureMessagingAndWrongPinsCountDown) {
    Start(m_settings);
    EXPECT_EQ("", AuthenticatorLogin(kPin));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    EXPECT_EQ(3, UserPinTries());
    EXPECT_EQ(3, ReportedTries());

    EXPECT_EQ(
        "NotAuthorized " + std::to_string(Exceptions::NotAuthorized::UserPIN) + " " + std::to_string(CKR_PIN_INCORRECT),
        AuthenticatorLogin("000000"));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    EXPECT_EQ(2, UserPinTries());
    EXPECT_EQ(2, ReportedTries());
    // pkcs11-tool's own stand-in reports the lowered counter.
    const tolvane_testing::ProcessResult low = Tool({"-L"});
    EXPECT_NE(std::string::npos, low.out.find("user PIN count low")) << low.out;
    // A right PIN gives the tries back.
    EXPECT_EQ("", AuthenticatorLogin(kPin));
    EXPECT_EQ(3, UserPinTries());
    Stop();

    // A second process: pkcs11-tool's own stand-in over the same card.
    const tolvane_testing::ProcessResult good = Tool({"--slot", "1", "--login", "--pin", kPin, "-O"});
    EXPECT_EQ(0, good.exitCode) << good.out << good.err;
    for (int wrong = 1; wrong <= 3; ++wrong) {
        const tolvane_testing::ProcessResult refused = Tool({"--slot", "1", "--login", "--pin", "000000", "-O"});
        EXPECT_NE(0, refused.exitCode) << wrong;
        EXPECT_NE(std::string::npos, refused.err.find("CKR_PIN_INCORRECT")) << wrong << ": " << refused.err;
        EXPECT_EQ(3 - wrong, UserPinTries());
    }
    const tolvane_testing::ProcessResult locked = Tool({"--slot", "1", "--login", "--pin", kPin, "-O"});
    EXPECT_NE(0, locked.exitCode);
    EXPECT_NE(std::string::npos, locked.err.find("CKR_PIN_LOCKED")) << locked.err;

    // The stand-in's core, which did the card work, logs no PIN.
    EXPECT_EQ(std::string::npos, FileText(m_logs.Path() + "/module.log").find(kPin));
    EXPECT_NE(std::string::npos, FileText(m_logs.Path() + "/module.log").find("Login"));
}

TEST_P(PcscSource, ARemovedCardLeavesTheSlotWithoutTokenUntilItComesBack) {
    Start(m_settings);
    const std::shared_ptr<QELCertMgrc::Reader> reader = standin::BySlot(*layer, kStarcosSlot);
    ASSERT_NE(nullptr, reader);
    ASSERT_TRUE(reader->IsSupportedCardPresent());
    QELCertMgrc::Card& card = MakeCard(kStarcosSlot);
    auto* info = card.ConstructExtension<QELCertMgrc::Extensions::Starcos::CardInfo>();
    ASSERT_NE(nullptr, info);
    Pull();
    ASSERT_NE(nullptr, standin::BySlot(*layer, kStarcosSlot)) << "the reader stays";
    EXPECT_FALSE(SlotReader(kStarcosSlot).IsSupportedCardPresent());
    EXPECT_EQ("InvalidCardOperation " + std::to_string(CKR_TOKEN_NOT_PRESENT),
              standin::Outcome([&] { info->Reload(false); }));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    cards.clear();
    const tolvane_testing::ProcessResult empty = Tool({"-L"});
    EXPECT_NE(std::string::npos, empty.out.find("Slot 1 (0x1): " + kReader.Slot(1) + "\n  (empty)")) << empty.out;
    Push();
    EXPECT_TRUE(SlotReader(kStarcosSlot).IsSupportedCardPresent());
    EXPECT_EQ("", AuthenticatorLogin(kPin));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));

    // Cards swapped between two looks at the reader: one whose ATR no card
    // class knows leaves the slot without token, the Starcos card back
    // gives it one again.
    const Bytes starcosAtr = Card().Atr();
    Pull();
    Card().SetAtr(tolvane_testing::IsoCard::kT1Atr);
    Push();
    EXPECT_FALSE(SlotReader(kStarcosSlot).IsSupportedCardPresent());
    Pull();
    Card().SetAtr(starcosAtr);
    Push();
    EXPECT_TRUE(SlotReader(kStarcosSlot).IsSupportedCardPresent());
    EXPECT_EQ("", AuthenticatorLogin(kPin));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
}

// card-peer, a second process with libTolvane.so and a stand-in of its own,
// works on the card between this process's operations: card information,
// a login over secure messaging with the PIN from its standard input, the
// file list. Neither its output nor its core log shows the PIN.
TEST_P(PcscSource, ASecondProcessWorksOnTheCardBetweenThisOnesOperations) {
    tolvane_testing::StarcosHeader file;
    file.label = "Notes";
    file.objectId = 0x34;
    file.containerId = 0x100;
    Card().SetRecords(tolvane_testing::kStarcosFileStorageRecords,
                      {tolvane_testing::StarcosFileStorageRecordBytes(GetParam().kind, file, {0x3F, 0x40, 0x00, 0x01},
                                                                      300, "notes.txt")});
    LogPeerCore();

    Start(m_settings);
    EXPECT_EQ("", AuthenticatorLogin(kPin));
    // This process's card and extensions are made before the peer runs, and
    // used after it reset the card at its end, without a new slot listing.
    const std::shared_ptr<QELCertMgrc::Reader> reader = standin::BySlot(*layer, kStarcosSlot);
    ASSERT_NE(nullptr, reader);
    p11test::ScriptedPinDialog dialog(std::wstring(std::begin(kPin), std::end(kPin) - 1));
    QELCertMgrc::Card card(reader.get(), false, &dialog, nullptr);
    auto* authenticator = card.ConstructExtension<CardloftAuthenticator>();
    auto* base = reader->ConstructExtension<CardloftBase>();
    ASSERT_TRUE(authenticator && base);
    // Logged in through the module, which holds no transaction between
    // calls: the peer gets the card.
    ASSERT_EQ("", standin::Outcome([&] { card.Login(UserType::User); }));
    const tolvane_testing::ProcessResult first = Peer({"info", "login", "files"}, std::string(kPin) + "\n");
    EXPECT_EQ(0, first.exitCode) << first.out << first.err;
    EXPECT_EQ("tries 3\nlogin ok\nfile Notes\nfiles 1\n", first.out) << first.err;
    EXPECT_EQ("", standin::Outcome([&] {
                  LoggedInReaderCardPair in = authenticator->Login(
                      base->GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login, PinType::UserPIN);
              }))
        << "this process's pair after the peer's";
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));

    const tolvane_testing::ProcessResult wrong = Peer({"login", "info"}, "000000\n");
    EXPECT_EQ(1, wrong.exitCode) << wrong.out << wrong.err;
    EXPECT_EQ("login failed NotAuthorized " + std::to_string(CKR_PIN_INCORRECT) + "\ntries 2\n", wrong.out);
    EXPECT_EQ(2, UserPinTries());
    EXPECT_EQ("", AuthenticatorLogin(kPin));
    EXPECT_EQ(3, UserPinTries());
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));

    const std::string moduleLog = FileText(PeerModuleLog());
    EXPECT_NE(std::string::npos, moduleLog.find("Login")) << "the peer's stand-in logs its card work";
    for (const std::string& text : {moduleLog, FileText(PeerLog()), FileText(m_logs.Path() + "/module.log"), first.out,
                                    first.err, wrong.out, wrong.err})
        EXPECT_EQ(std::string::npos, text.find(kPin));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PcscSource, ::testing::ValuesIn(kKinds), KindName);

}  // namespace
