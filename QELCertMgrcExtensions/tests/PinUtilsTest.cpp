// The PIN utilities and reader information of the card-management product's
// readers, registered with the access layer's extension framework as the
// extension library's start-up registers them, against the stand-in for the
// product's module: PIN change, unblock and initialisation through the
// access layer's card with a PIN dialog, PIN expiry, the Ingenico terminal
// variant and the operator-reader answer. `date` computes the last-change
// texts independently.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrcExtensions/PINUtils.h"
#include "QELCertMgrcExtensions/Substitution.h"
#include "StandInFixture.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/cards/TestCard.h"

using namespace QELCertMgrc;
namespace Ext = QELCertMgrc::Extensions;
namespace Starcos = QELCertMgrc::Extensions::Starcos;
using tolvane_testing::TestCard;

namespace {

// The registrations of the extension library's start-up that concern
// readers, in its order.
void RegisterReaderExtensions() {
    static const bool registered = [] {
        Ext::PINUtils::RegisterSubtypeSubstitutionFunc([](Reader* reader) -> Ext::PINUtils* {
            return Starcos::CachedOrConstructed<Starcos::IngenicoReader>(reader);
        });
        Ext::PINUtils::RegisterSubtypeSubstitutionFunc(
            [](Reader* reader) -> Ext::PINUtils* { return Starcos::CachedOrConstructed<Starcos::PINUtils>(reader); });
        Ext::ReaderInfo::RegisterSubtypeSubstitutionFunc([](Reader* reader) -> Ext::ReaderInfo* {
            return Starcos::CachedOrConstructed<Starcos::ReaderInfo>(reader);
        });
        return true;
    }();
    (void)registered;
}

size_t CallsOf(const std::vector<std::string>& calls, const std::string& name) {
    size_t count = 0;
    for (const std::string& call : calls)
        count += call.rfind(name, 0) == 0;
    return count;
}

class PinUtilsTest : public standin::StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        RegisterReaderExtensions();
    }
    TestCard& CardOf(unsigned long slot) {
        auto* card = dynamic_cast<TestCard*>(Base(slot).GetReaderCardPair()->GetCard());
        if (!card)
            throw std::runtime_error("no test card");
        return *card;
    }
    std::optional<TestCard::PinCall> LastPinCall(unsigned long slot) {
        const std::vector<TestCard::PinCall>& calls = CardOf(slot).PinCalls();
        return calls.empty() ? std::nullopt : std::optional<TestCard::PinCall>(calls.back());
    }
};

std::string Utf8(const std::optional<std::string>& code) {
    return code ? "[" + *code + "]" : "null";
}

std::string Seen(const std::optional<TestCard::PinCall>& call) {
    if (!call)
        return "none";
    return std::to_string(call->slot) + " " + std::to_string(call->authId) + " " + Utf8(call->first) + " " +
           Utf8(call->second) + (call->unblockFlag ? " flag" : "");
}

// Slot 1: Starcos 3.7 (unblock with the PUK alone); slot 2: Starcos 3.5;
// slot 4: a Starcos 3.7 card whose user PIN is not initialised.
const std::string kCards =
    "slot 1 card-type 4;slot 1 pin 1 1234;slot 1 pin 2 87654321;"
    "slot 2 card-type 2;slot 2 pin 1 1234;slot 2 pin 2 87654321;"
    "slot 4 card-type 4;slot 4 pin 2 87654321;slot 4 user-pin-uninitialized;";

TEST_F(PinUtilsTest, AccessLayerPinRoadsReachTheCardWithUtf8PinsAndMapFailures) {
    tolvane_testing::TempDir dir;
    const std::string moduleLog = dir.File("module-core.log");
    const std::string libraryLog = dir.File("library-core.log");
    Cardloft::Core::Log* log = Cardloft::Core::GetCoreLog();
    log->SetFileName(libraryLog.c_str());
    log->SetLevel(Cardloft::Core::LogInfo);
    const std::string newPin = "5ž6ř";  // UTF-8 on the card
    const std::string kNotAuthorized = "NotAuthorized ";
    const std::string userIncorrect = kNotAuthorized + "0 " + std::to_string(CKR_PIN_INCORRECT);
    const std::string pukIncorrect = kNotAuthorized + "1 " + std::to_string(CKR_PIN_INCORRECT);
    const std::string initFailure = " " + std::to_string(TestCard::kInitAuthCode) + " 124";
    const struct {
        const char* name;
        unsigned long slot;
        std::string extra;
        std::wstring first, second;
        void (*road)(Card&);
        std::string seen;
        std::string outcome;
    } rows[] = {
        {"change the user PIN", 1, "", L"1234", L"5ž6ř", [](Card& c) { c.ChangePIN(UserType::User); },
         std::to_string(TestCard::kChangeAuthCode) + " 1 [1234] [" + newPin + "]", ""},
        {"change the PUK", 1, "", L"87654321", L"11223344", [](Card& c) { c.ChangePIN(UserType::SO); },
         std::to_string(TestCard::kChangeAuthCode) + " 2 [87654321] [11223344]", ""},
        {"wrong old user PIN", 1, "", L"9999", L"5678", [](Card& c) { c.ChangePIN(UserType::User); },
         std::to_string(TestCard::kChangeAuthCode) + " 1 [9999] [5678]", userIncorrect},
        {"wrong old PUK", 1, "", L"99999999", L"5678", [](Card& c) { c.ChangePIN(UserType::SO); },
         std::to_string(TestCard::kChangeAuthCode) + " 2 [99999999] [5678]", pukIncorrect},
        {"unblock with a new PIN", 2, "", L"87654321", L"5ž6ř", [](Card& c) { c.UnlockPIN(); },
         std::to_string(TestCard::kUnblockAuthCode) + " 1 [87654321] [" + newPin + "] flag", ""},
        {"unblock with a wrong PUK", 2, "", L"11111111", L"5678", [](Card& c) { c.UnlockPIN(); },
         std::to_string(TestCard::kUnblockAuthCode) + " 1 [11111111] [5678] flag", pukIncorrect},
        {"unblock with the PUK alone", 1, "", L"87654321", L"", [](Card& c) { c.UnlockPIN(); },
         std::to_string(TestCard::kUnblockAuthCode) + " 1 [87654321] null flag", ""},
        {"initialise the user PIN", 4, "", L"5ž6ř", L"", [](Card& c) { c.Init(L"label"); },
         std::to_string(TestCard::kInitAuthCode) + " 1 [" + newPin + "] null", ""},
        {"initialisation refused", 4, "slot 4 result" + initFailure, L"5ž6ř", L"", [](Card& c) { c.Init(L"label"); },
         std::to_string(TestCard::kInitAuthCode) + " 1 [" + newPin + "] null", userIncorrect},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Start("log " + moduleLog + ";" + kCards + row.extra);
        p11test::ScriptedPinDialog dialog(row.first, row.second);
        Card& card = MakeCard(row.slot, &dialog, nullptr, true);
        EXPECT_EQ(row.outcome, standin::Outcome([&] { row.road(card); }));
        EXPECT_EQ(row.seen, Seen(LastPinCall(row.slot)));
        ExpectReleased(row.slot);
        Stop();
    }
    log->SetLevel(Cardloft::Core::LogOff);
    // Neither core log holds a PIN, in any form the card or the dialog saw.
    for (const std::string& path : {moduleLog, libraryLog}) {
        std::string text;
        try {
            text = tolvane_testing::ReadFile(path);
        } catch (const std::exception&) {
        }
        // The module's core log was written.
        if (path == moduleLog) {
            EXPECT_NE(std::string::npos, text.find("ReaderCardPair::"));
        }
        for (const std::string& pin : {std::string("1234"), std::string("87654321"), newPin, std::string("11223344")})
            EXPECT_EQ(std::string::npos, text.find(pin)) << path << " holds " << pin;
    }
}

// DDMMYYYYhhmmss in UTC of now plus `seconds`, as `date` writes it.
std::string LastChangeText(long long seconds) {
    const long long when = static_cast<long long>(time(nullptr)) + seconds;
    tolvane_testing::ProcessResult result =
        tolvane_testing::Run({"date", "-u", "-d", "@" + std::to_string(when), "+%d%m%Y%H%M%S"});
    EXPECT_EQ(0, result.exitCode) << result.err;
    while (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result.out;
}

TEST_F(PinUtilsTest, PinExpiryFollowsTheFirstPolicyRecordAndTheLastChange) {
    const long long kDay = 86400;
    const size_t lastChange = offsetof(Cardloft::Core::CardInfo, m_pinInfo) + 10;
    auto changed = [&](const std::string& text) {
        return "slot 1 card-info " + std::to_string(lastChange) + " " + tolvane_testing::HexUpper(text + '\0') + ";";
    };
    auto policy = [](int flags, int days) {
        return "slot 1 pin-policy 0 4 12 " + std::to_string(flags) + " 1 0 " + std::to_string(days) + " 0;";
    };
    const struct {
        const char* name;
        Ext::PINUtils::PinType type;
        std::string settings;
        std::string outcome;  // "true", "false" or the exception
    } rows[] = {
        {"the PUK never expires", Ext::PINUtils::SOPIN, policy(2, 90) + changed(LastChangeText(-91 * kDay)), "false"},
        {"89 of 90 days", Ext::PINUtils::UserPIN, policy(2, 90) + changed(LastChangeText(-89 * kDay)), "false"},
        {"91 of 90 days", Ext::PINUtils::UserPIN, policy(2, 90) + changed(LastChangeText(-91 * kDay)), "true"},
        {"a lifetime of 0 days", Ext::PINUtils::UserPIN, policy(2, 0) + changed(LastChangeText(-60)), "true"},
        {"a change in the future", Ext::PINUtils::UserPIN, policy(2, 0) + changed(LastChangeText(10 * kDay)), "false"},
        {"no policy", Ext::PINUtils::UserPIN, changed(LastChangeText(-91 * kDay)), "false"},
        {"expiry bit clear", Ext::PINUtils::UserPIN, policy(0xFD, 90) + changed(LastChangeText(-91 * kDay)), "false"},
        {"letters for the time", Ext::PINUtils::UserPIN, policy(2, 90) + changed("ddmmyyyyhhmmss"), "InternalError"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Start("slot 1 card-type 4;slot 1 pin 1 1234;" + row.settings);
        Ext::PINUtils* utils = SlotReader(1).GetExtension<Ext::PINUtils>();
        ASSERT_NE(nullptr, utils);
        const size_t before = CallsOf(stand->Calls(), "C_GetReaderCardPair");
        std::string answer;
        const std::string raised = standin::Outcome([&] { answer = utils->IsPINExpired(row.type) ? "true" : "false"; });
        EXPECT_EQ(row.outcome, raised.empty() ? answer : raised);
        EXPECT_EQ(before + (row.type == Ext::PINUtils::UserPIN ? 1 : 0),
                  CallsOf(stand->Calls(), "C_GetReaderCardPair"));
        ExpectReleased(1);
        Stop();
    }
}

TEST_F(PinUtilsTest, ReadersGetTheirExtensionsByTypeAndKeepThem) {
    // Slot N has reader type N (slot 10 type 0); the Ingenico terminals 6
    // and 7 take their PINs on the keypad, slot 6 with the proprietary PIN
    // commands on, slot 7 with them off; slot 2 holds a Starcos 3.5 card.
    std::string settings =
        "slot 10 reader-type 0;slot 10 pin 1 1234;slot 6 auth-apdu on;slot 7 auth-apdu off;"
        "slot 2 card-type 2;";
    for (int type = 1; type <= 8; ++type)
        settings += "slot " + std::to_string(type) + " reader-type " + std::to_string(type) + ";slot " +
                    std::to_string(type) + " pin 1 1234;slot " + std::to_string(type) + " pin 2 87654321;";
    // The operator readers' cards take the build's operator-reader PIN.
    for (int type : {3, 7, 8})
        settings += "slot " + std::to_string(type) + " pin 1 " TOLVANE_OPERATOR_READER_PIN ";";
    // The terminal's card accepts whatever the keypad sent.
    for (int type : {6, 7})
        settings += "slot " + std::to_string(type) + " result " + std::to_string(TestCard::kChangeAuthCode) + " 0;";
    Start(settings);
    for (unsigned long slot : {1ul, 2ul, 3ul, 4ul, 5ul, 6ul, 7ul, 8ul, 10ul}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const bool ingenico = slot == 6 || slot == 7;
        const bool operatorReader = slot == 3 || slot == 7 || slot == 8;
        Reader& reader = SlotReader(slot);
        Ext::PINUtils* first = reader.GetExtension<Ext::PINUtils>();
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(ingenico, dynamic_cast<Starcos::IngenicoReader*>(first) != nullptr);
        // A second request: the same object; on other readers the
        // terminal's constructor runs once more and fetches the pair.
        const size_t before = CallsOf(stand->Calls(), "C_GetReaderCardPair");
        EXPECT_EQ(first, reader.GetExtension<Ext::PINUtils>());
        EXPECT_EQ(before + (ingenico ? 0 : 1), CallsOf(stand->Calls(), "C_GetReaderCardPair"));
        EXPECT_EQ(ingenico ? first : nullptr, reader.GetCachedExtension<Starcos::IngenicoReader>());
        if (!ingenico) {
            EXPECT_EQ(first, reader.GetCachedExtension<Starcos::PINUtils>());
        }

        // Only the Starcos 3.5 card takes a new PIN with the PUK.
        EXPECT_EQ(slot == 2, first->UnblockSupportsNewPin());
        // Operation numbers of the access layer start at 1.
        const bool keypad = slot == 6;
        EXPECT_EQ(keypad, first->IsOperationUsingPINPad(Ext::PINUtils::Change, Ext::PINUtils::UserPIN, false));
        EXPECT_EQ(keypad, first->IsOperationUsingPINPad(Ext::PINUtils::Initialize, Ext::PINUtils::SOPIN, false));
        EXPECT_FALSE(first->IsOperationUsingPINPad(Ext::PINUtils::Unblock, Ext::PINUtils::SOPIN, true));
        EXPECT_TRUE(
            first->IsOperationUsingPINPad(static_cast<Ext::PINUtils::OperationType>(0), Ext::PINUtils::UserPIN, true));

        Ext::ReaderInfo* info = reader.GetExtension<Ext::ReaderInfo>();
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(operatorReader, info->IsOperatorReader());
        // The pair's type changes; the answer stays the one of construction.
        // (The reader's own bridge: another lookup of the slot's reader would
        // enumerate the readers afresh.)
        Cardloft::Core::ReaderCardPair* pair =
            Starcos::CachedOrConstructed<Starcos::CardloftBase>(&reader)->GetReaderCardPair().Get();
        const Cardloft::Core::ReaderType type = pair->GetReaderType();
        pair->SetReaderType(operatorReader ? Cardloft::Core::ReaderTypeStandard
                                           : Cardloft::Core::ReaderTypeOperatorCustom);
        EXPECT_EQ(operatorReader, reader.GetExtension<Ext::ReaderInfo>()->IsOperatorReader());
        pair->SetReaderType(type);
        ExpectReleased(slot);
    }

    // The terminal collects both PINs: the card gets null with length 0.
    // With its PIN commands on (slot 6) the access layer asks no dialog;
    // with them off (slot 7) it does, and the typed PINs are not sent.
    for (unsigned long slot : {6ul, 7ul}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        p11test::ScriptedPinDialog dialog(L"1234", L"5678");
        Card& card = MakeCard(slot, &dialog, nullptr, true);
        EXPECT_EQ("", standin::Outcome([&] { card.ChangePIN(UserType::User); }));
        EXPECT_EQ(slot == 6, dialog.events.empty());
        EXPECT_EQ(std::to_string(TestCard::kChangeAuthCode) + " 1 null null", Seen(LastPinCall(slot)));
        ExpectReleased(slot);
    }

    // The access layer's user login on an operator reader needs no dialog:
    // the reader information says to send the operator-reader PIN.
    Card& operatorCard = MakeCard(3);
    EXPECT_EQ("", standin::Outcome([&] { operatorCard.Login(UserType::User); }));
    EXPECT_EQ(1u, stand->Calls("C_Login").size());

    tolvane_testing::SoftHsmToken token("foreign");
    PKCS11Module softhsm(p11test::Wide(tolvane_testing::SoftHsmToken::ModulePath()));
    softhsm.Initialize();
    Reader* foreign = p11test::ReaderByLabel(softhsm.GetReaders(true, false), "foreign");
    ASSERT_NE(nullptr, foreign);
    EXPECT_EQ(nullptr, foreign->GetExtension<Ext::PINUtils>());
    EXPECT_EQ(nullptr, foreign->GetExtension<Ext::ReaderInfo>());
    softhsm.Finalize();
}

}  // namespace
