// Cards over the test module and SoftHSM2: the login roads with dialog
// doubles (PIN dialog, PIN-pad notice, the card-management product's module
// and its notice, the operator reader), PIN change, unblock and token
// initialisation checked by pkcs11-tool logging in with the new PINs, the
// card product's PIN utilities, signing with the context-specific login
// (seen in the module's call record, signatures checked by openssl
// pkeyutl), objects and certificate searches, and moves.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "ProductDoubles.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/MechanismParameter.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/common/Requirements.h"

using namespace QELCertMgrc;
using p11test::Array;
using p11test::Product;
using p11test::ReaderByLabel;
using p11test::RecordingPinPad;
using p11test::ScriptedPinDialog;
using p11test::Text;
using p11test::Wide;
using Strings = std::vector<std::string>;

namespace {

// What a call did: empty when it returned, else the exception's class and
// message, with the return value and the PIN kind where it has them.
std::string Outcome(const std::function<void()>& call) {
    // Strips the namespaces from the class name. Without a colon rfind gives npos, and npos + 1 is
    // 0, so the whole name is kept.
    auto name = [](const qelstd::QELException& e) {
        std::string full = e.GetClassName();
        std::string text = full.substr(full.rfind(':') + 1);
        if (!e.GetErrorMessage().empty())
            text += " " + p11test::Narrow(e.GetErrorMessage());
        return text;
    };
    // Takes the base class, so the lambda also serves NotAuthorized, which derives from it.
    auto rv = [](const Exceptions::CardError& e) {
        char text[32];
        std::snprintf(text, sizeof text, " rv=0x%lx", e.GetReturnValue());
        return std::string(text);
    };
    // Handlers are tried in order, so the most derived class stands first; the other way round,
    // CardError would catch NotAuthorized and the PIN kind would be lost. Other exceptions, such
    // as the std::runtime_error of the helpers below, pass through and fail the test. A typical
    // result is "NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=0".
    try {
        call();
        return std::string();
    } catch (const Exceptions::NotAuthorized& e) {
        return name(e) + rv(e) + " pin=" + std::to_string(e.GetPinType());
    } catch (const Exceptions::CardError& e) {
        return name(e) + rv(e);
    } catch (const qelstd::QELException& e) {
        return name(e);
    }
}

// Fixture for tests that run a card against the test module in front of SoftHSM2. A test sets the
// module's behaviour and empties its record with Restart, runs one card operation through Outcome,
// and then compares the exception text, the events of the dialog doubles and the recorded calls.
// Restart replaces earlier settings, so whatever should stay in force must be given again.
class CardTest : public p11test::ProductTokenTest {
protected:
    // The module again, after settings that it reads when it starts (its
    // identity).
    void Reload(const std::string& settings) {
        // The old module must go before the settings change, and the new one must be loaded after
        // it, as the identity is read at the start. References to readers of the old module are
        // not to be used afterwards.
        module.reset();
        control->Configure("reset\n" + settings);
        module = LoadTestModule();
    }
    // The module's settings afresh and its call record emptied.
    void Restart(const std::string& settings) { control->Configure("reset\n" + settings); }

    // Throws on a missing token, so a test ends with a clear message and does not go on with a
    // null reader.
    Reader& TokenReader() {
        Reader* reader = ReaderByLabel(module->GetReaders(true, false), kLabel);
        if (!reader)
            throw std::runtime_error("the test token is not among the readers");
        return *reader;
    }
    // SoftHSM2's slot with a token that is not initialised.
    Reader& FreeReader() {
        // The presence check comes first, so the flags are read just for readers that hold a
        // supported card.
        for (const auto& reader : module->GetReaders(true, false))
            if (reader->IsSupportedCardPresent() && !(reader->GetCardInfo().GetFlags() & CKF_TOKEN_INITIALIZED))
                return *reader;
        throw std::runtime_error("no free slot");
    }

    // The calls of the module's record whose function is among `names`.
    Strings Calls(std::initializer_list<const char*> names) {
        // A record line is the function name, a blank and the arguments, so the name is what
        // stands before the first blank; a call without arguments is all name. The result keeps
        // the order of the calls, and tests rely on that.
        const std::set<std::string> wanted(names.begin(), names.end());
        Strings calls;
        for (const std::string& call : control->Calls())
            if (wanted.count(call.substr(0, call.find(' '))))
                calls.push_back(call);
        return calls;
    }
    // The calls that log in or out or touch a PIN. An empty result shows that an operation ended
    // before any of these reached the module.
    Strings PinCalls() { return Calls({"C_Login", "C_Logout", "C_SetPIN", "C_InitPIN", "C_InitToken"}); }

    // Whether pkcs11-tool, a program of its own, logs in on the token with
    // the label as the user, or as the security officer (who logs in only in
    // a read-write session, which pkcs11-tool opens to set the PIN to itself).
    static bool ToolLogsIn(const std::string& label, const std::string& pin, bool securityOfficer = false) {
        Strings args = {"pkcs11-tool",   "--module", tolvane_testing::SoftHsmToken::ModulePath(),
                        "--token-label", label,      "--login"};
        if (securityOfficer)
            args.insert(args.end(), {"--login-type", "so", "--so-pin", pin, "--change-pin", "--new-pin", pin});
        else
            args.insert(args.end(), {"--pin", pin, "--list-objects"});
        // The exit code is the whole answer, so a wrong label or a missing program also counts as
        // a failed login. Pair a false result with a true one where the difference matters.
        return tolvane_testing::Run(args).exitCode == 0;
    }

    // The id is given as raw bytes ("\x01"), not as hexadecimal text. The user must be logged in
    // first, as PKCS #11 hides private objects from a public session.
    std::unique_ptr<PrivateKey> PrivateKeyOf(Card& card, const std::string& id) {
        EnumAttribute<ObjectClass::Class> privateClass(CKA_CLASS, ObjectClass::PrivateKey);
        ByteArrayAttribute keyId(CKA_ID, Array(id));
        // The template holds pointers to the two local attributes, which live until the search is
        // over.
        auto found = card.m_session.FindObjects(qelstd::QELVector<const AttributeBase*>{&privateClass, &keyId});
        if (found.GetSize() != 1)
            throw std::runtime_error("no single private key with the id");
        // Ownership moves from the result list to the caller.
        return std::unique_ptr<PrivateKey>(dynamic_cast<PrivateKey*>(found[0].release()));
    }

    // Holds the files for the openssl runs, certificates and signatures, and goes with the
    // fixture.
    tolvane_testing::TempDir dir;
};

}  // namespace

TEST_F(CardTest, LoginThroughThePinDialog) {
    const struct {
        const char* name;
        const char* settings;
        bool withDialog;
        bool cancel;
        const wchar_t* pin;
        UserType::Type user;
        // The pin number tells which PIN was refused: 0 for the user's, 1 for the security
        // officer's (the PUK).
        std::string outcome;
        // The dialog's events as "show operation PIN". Across these tests the operation is 0 for
        // login, 1 for change, 2 for unblock and 3 for initialisation; the PIN is 1 for the
        // user's, 2 for the officer's and 3 for both.
        Strings shown;
        // The record gives the length of a PIN in bytes and not the PIN itself: "1234" appears as
        // pin=4, a null pointer as pin=null.
        Strings logins;
        // Shows that a refused login leaves the session public, and which role a successful one
        // gained.
        unsigned int state;
    } cases[] = {
        {"no dialog",
         "",
         false,
         false,
         L"1234",
         UserType::User,
         "InvalidOperation PinDialog not set",
         {},
         {},
         CKS_RW_PUBLIC_SESSION},
        {"cancelled",
         "",
         true,
         true,
         L"1234",
         UserType::User,
         "UserCancelled",
         {"show 0 1"},
         {},
         CKS_RW_PUBLIC_SESSION},
        // No protected authentication path: an empty PIN is a cancel, not
        // a null PIN for the module.
        {"empty PIN", "", true, false, L"", UserType::User, "UserCancelled", {"show 0 1"}, {}, CKS_RW_PUBLIC_SESSION},
        {"wrong PIN",
         "",
         true,
         false,
         L"4321",
         UserType::User,
         "NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=0",
         {"show 0 1"},
         {"C_Login user=1 pin=4"},
         CKS_RW_PUBLIC_SESSION},
        {"locked PIN",
         "inject C_Login 0xA4",
         true,
         false,
         L"1234",
         UserType::User,
         "NotAuthorized CKR_PIN_LOCKED rv=0xa4 pin=0",
         {"show 0 1"},
         {"C_Login user=1 pin=4"},
         CKS_RW_PUBLIC_SESSION},
        {"locked PUK",
         "inject C_Login 0xA4",
         true,
         false,
         L"5678",
         UserType::SO,
         "NotAuthorized CKR_PIN_LOCKED rv=0xa4 pin=1",
         {"show 0 2"},
         {"C_Login user=0 pin=4"},
         CKS_RW_PUBLIC_SESSION},
        {"user",
         "",
         true,
         false,
         L"1234",
         UserType::User,
         "",
         {"show 0 1"},
         {"C_Login user=1 pin=4"},
         CKS_RW_USER_FUNCTIONS},
        {"security officer",
         "",
         true,
         false,
         L"5678",
         UserType::SO,
         "",
         {"show 0 2"},
         {"C_Login user=0 pin=4"},
         CKS_RW_SO_FUNCTIONS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPinDialog dialog(c.pin);
        dialog.cancel = c.cancel;
        RecordingPinPad notice;
        // A card for each case, so its session closes at the end of the round and the next case
        // starts logged out. The argument true asks for a read-write session.
        Card card = TokenReader().GetCard(true);
        // A card from GetCard comes without dialogs; they are the caller's to set and must outlive
        // their use by the card.
        EXPECT_EQ(nullptr, card.m_pinDialog);
        EXPECT_EQ(nullptr, card.m_pinPadDialog);
        card.m_pinDialog = c.withDialog ? &dialog : nullptr;
        card.m_pinPadDialog = &notice;
        // Placed after the card was made, so the record holds just what the login does and an
        // injected failure cannot hit the opening of the session.
        Restart(c.settings);
        EXPECT_EQ(c.outcome, Outcome([&] { card.Login(c.user); }));
        EXPECT_EQ(c.shown, dialog.events);
        // Told to forget the PIN once the login is over, whatever its end.
        EXPECT_EQ(c.withDialog ? 1 : 0, dialog.forgotten);
        EXPECT_EQ(c.logins, control->Calls("C_Login"));
        // Without a keypad on the reader the notice has no part, even when it is installed.
        EXPECT_TRUE(notice.events.empty());
        EXPECT_EQ(c.state, card.m_session.GetInfo().GetState());
    }
}

TEST_F(CardTest, LoginOnThePinPadShowsAndHidesTheNotice) {
    const struct {
        const char* name;
        const char* settings;
        bool withNotice;
        UserType::Type user;
        std::string outcome;
        // The notice must be hidden on every way out, also after a wrong PIN or a cancel;
        // otherwise it would stay on the screen.
        Strings notices;
        // With a keypad the PIN pointer is null, which tells the module to take the PIN from the
        // reader.
        Strings logins;
    } cases[] = {
        {"no notice", "pinpad 1234 5678", false, UserType::User, "InvalidOperation PinPadDialog not set", {}, {}},
        {"user", "pinpad 1234 5678", true, UserType::User, "", {"show 0 1", "hide"}, {"C_Login user=1 pin=null"}},
        {"security officer",
         "pinpad 1234 5678",
         true,
         UserType::SO,
         "",
         {"show 0 2", "hide"},
         {"C_Login user=0 pin=null"}},
        {"wrong PIN on the keypad",
         "pinpad 9999",
         true,
         UserType::User,
         "NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=0",
         {"show 0 1", "hide"},
         {"C_Login user=1 pin=null"}},
        {"cancelled on the keypad",
         "pinpad 1234\ninject C_Login 0x50",
         true,
         UserType::User,
         "UserCancelled",
         {"show 0 1", "hide"},
         {"C_Login user=1 pin=null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPinDialog dialog(L"1234");
        RecordingPinPad notice;
        // Applied twice: here so that the card is built over a token with a keypad, and again
        // after the constructor to empty the record and arm the injected failures afresh.
        Restart(c.settings);
        Card card(&TokenReader(), true, &dialog, c.withNotice ? &notice : nullptr);
        Restart(c.settings);
        EXPECT_EQ(c.outcome, Outcome([&] { card.Login(c.user); }));
        EXPECT_EQ(c.notices, notice.events);
        EXPECT_EQ(c.logins, control->Calls("C_Login"));
        // The PIN dialog is installed but must not appear, since the PIN is not to be typed on the
        // computer.
        EXPECT_TRUE(dialog.events.empty());
    }
}

TEST_F(CardTest, ProductModuleRefusesTheKeypadUntilACoreNoticeIsInstalled) {
    // Kept as a prefix because Restart drops earlier settings; without it the module would lose
    // its identity in the middle of the test.
    const std::string product = "identity cardloft\n";
    Reload(product + "pinpad 1234 5678");
    ScriptedPinDialog dialog(L"1234");
    RecordingPinPad cardNotice;
    RecordingPinPad coreNotice;
    Card card(&TokenReader(), true, &dialog, &cardNotice);

    Restart(product + "pinpad 1234 5678");
    for (UserType::Type user : {UserType::User, UserType::SO})
        EXPECT_EQ("InvalidOperation PinPadDialog not set (set for Starcos PINUtils)",
                  Outcome([&] { card.Login(user); }));
    // The refusal comes before either way of logging in is tried, both C_Login and the module's
    // own call.
    EXPECT_EQ(Strings(), PinCalls());
    EXPECT_TRUE(control->Calls("C_PINPadPseudoLogin").empty());

    auto* bridge = module->GetExtension<Extensions::Starcos::CardloftModule>();
    // ASSERT, as the pointer is used on the next line.
    ASSERT_NE(nullptr, bridge);
    bridge->SetCorePINPadDialog(&coreNotice);
    Restart(product + "pinpad 1234 5678");
    EXPECT_EQ("", Outcome([&] { card.Login(UserType::User); }));
    // The module showed its notice through the installed one; the card's own
    // was never asked.
    EXPECT_EQ((Strings{"show 0 1", "hide"}), coreNotice.events);
    // The user's login goes through the module's own function and C_Login is not called, but the
    // session ends up in the same user state.
    EXPECT_EQ(Strings{"C_PINPadPseudoLogin"}, control->Calls("C_PINPadPseudoLogin"));
    EXPECT_EQ(Strings(), control->Calls("C_Login"));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, card.m_session.GetInfo().GetState());
    // The session must be public again, or the next login would fail for being logged in already.
    card.Logout();

    // A wrong PIN on the keypad: the module's notice goes all the same.
    coreNotice.events.clear();
    Restart(product + "pinpad 9999");
    // The failure of the module's own login function is reported in the same form as one of
    // C_Login.
    EXPECT_EQ("NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=0", Outcome([&] { card.Login(UserType::User); }));
    EXPECT_EQ((Strings{"show 0 1", "hide"}), coreNotice.events);

    // The security officer logs in with C_Login and an empty PIN.
    Restart(product + "pinpad 1234 5678");
    EXPECT_EQ("", Outcome([&] { card.Login(UserType::SO); }));
    // An empty PIN is recorded as pin=null, so the module asks on the keypad here as well.
    EXPECT_EQ(Strings{"C_Login user=0 pin=null"}, control->Calls("C_Login"));
    EXPECT_TRUE(cardNotice.events.empty());
    EXPECT_TRUE(dialog.events.empty());
    // The module outlives this test body, while the notice is a local. Taking it out leaves no
    // pointer to a destroyed object.
    bridge->SetCorePINPadDialog(nullptr);
}

TEST_F(CardTest, OperatorReaderLogsTheUserInWithTheConfiguredPin) {
    // Settings of the product doubles, shared by all cards. Both are needed: the product's reader
    // information must be there, and it must name the reader as an operator's.
    Product().readerInfo = true;
    Product().operatorReader = true;
    ScriptedPinDialog dialog;
    Card card = TokenReader().GetCard(true);
    card.m_pinDialog = &dialog;

    // A static setting that applies to all cards and outlasts this one, so the test clears it at
    // the end.
    Card::SetOperatorReaderPIN(Wide(kUserPin));
    Restart("");
    EXPECT_EQ("", Outcome([&] { card.Login(UserType::User); }));
    // The PIN came from the setting, so the dialog saw nothing.
    EXPECT_TRUE(dialog.events.empty());
    EXPECT_EQ(Strings{"C_Login user=1 pin=4"}, control->Calls("C_Login"));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, card.m_session.GetInfo().GetState());
    card.Logout();

    // The security officer and the context-specific login take the dialog
    // (SoftHSM2 refuses the latter outside an operation).
    dialog.pin = Wide(kSoPin);
    EXPECT_EQ("", Outcome([&] { card.Login(UserType::SO); }));
    card.Logout();
    dialog.pin = Wide(kUserPin);
    Restart("");
    // The expected failure shows that the call reached SoftHSM2 as a context-specific login
    // (user=2) and was not replaced by a normal one.
    EXPECT_EQ("InvalidCardOperation CKR_OPERATION_NOT_INITIALIZED rv=0x91",
              Outcome([&] { card.Login(UserType::ContextSpecific); }));
    // Events of both logins, as the list was not cleared between them. The context-specific login
    // asks for the user's PIN, hence "show 0 1".
    EXPECT_EQ((Strings{"show 0 2", "show 0 1"}), dialog.events);
    EXPECT_EQ(Strings{"C_Login user=2 pin=4"}, control->Calls("C_Login"));

    // Another configured PIN is sent as it is; the card does not retry.
    Card::SetOperatorReaderPIN(L"24680");
    Restart("");
    EXPECT_EQ("NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=0", Outcome([&] { card.Login(UserType::User); }));
    // One recorded call of 5 bytes: no second try with another PIN and no falling back to the
    // dialog, which matters because failed tries can lock a token.
    EXPECT_EQ(Strings{"C_Login user=1 pin=5"}, control->Calls("C_Login"));

    // Any other reader of the product asks the user.
    Product().operatorReader = false;
    dialog.events.clear();
    // The card is the same as before, so whether the reader is an operator's is asked at the login
    // and not remembered from the card's construction.
    EXPECT_EQ("", Outcome([&] { card.Login(UserType::User); }));
    EXPECT_EQ(Strings{"show 0 1"}, dialog.events);
    // An empty PIN brings back the build's setting for later tests.
    Card::SetOperatorReaderPIN(L"");
}

// Without a setting the operator reader's PIN is the build's
// TOLVANE_OPERATOR_READER_PIN: a token whose user PIN it is lets the card in
// without any dialog.
TEST(CardOperatorReader, BuildSettingIsTheDefault) {
    TOLVANE_REQUIRE(tolvane_testing::SoftHsmNeeds());
    tolvane_testing::SoftHsmToken token("operator", TOLVANE_OPERATOR_READER_PIN, "5678");
    tolvane_testing::TestPkcs11Module control;
    // The doubles are global and this test has no fixture to reset them, so it does so itself
    // before and after.
    p11test::ResetProduct();
    Product().readerInfo = true;
    Product().operatorReader = true;
    {
        // The inner scope ends the card and the module before the doubles are reset.
        PKCS11Module module(Wide(tolvane_testing::TestPkcs11Module::Path()));
        module.Initialize();
        Reader* reader = ReaderByLabel(module.GetReaders(true, false), "operator");
        ASSERT_NE(nullptr, reader);
        Card card = reader->GetCard(true);
        // Removes whatever PIN an earlier test may have set, which selects the build's setting.
        Card::SetOperatorReaderPIN(L"");
        // No dialog is installed, so a login that missed the operator road would end with
        // "PinDialog not set".
        EXPECT_EQ("", Outcome([&] { card.Login(UserType::User); }));
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, card.m_session.GetInfo().GetState());
    }
    // Not reached when the ASSERT above ends the test early; the reset at the start of a test
    // covers that case.
    p11test::ResetProduct();
}

TEST_F(CardTest, ChangePinThroughTheDialog) {
    ScriptedPinDialog dialog(Wide(kUserPin));
    {
        Card card = TokenReader().GetCard(true);
        card.m_pinDialog = &dialog;
        // Logged in on purpose, to see what the change does with an existing login.
        card.Login(UserType::User);
        // A new PIN with a non-ASCII letter reaches the token as UTF-8.
        dialog.pin2 = L"4\u017D21";
        dialog.events.clear();
        Restart("");
        EXPECT_EQ("", Outcome([&] { card.ChangePIN(UserType::User); }));
        EXPECT_EQ(Strings{"show 1 1"}, dialog.events);
        // The user's session is logged out first; the PIN is changed in the
        // public session.
        EXPECT_EQ((Strings{"C_Logout", "C_SetPIN oldpin=4 newpin=5"}), PinCalls());
        // The earlier login is not restored after the change; a caller who needs it has to log in
        // again.
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, card.m_session.GetInfo().GetState());
    }
    // The literal is split because the digits 21 would otherwise be read as part of the
    // hexadecimal escape before them.
    EXPECT_TRUE(ToolLogsIn(kLabel,
                           "4\xC5\xBD"
                           "21"));
    // The old PIN must be refused now, which rules out that the token accepts both.
    EXPECT_FALSE(ToolLogsIn(kLabel, kUserPin));

    Card card = TokenReader().GetCard(true);
    card.m_pinDialog = &dialog;
    const struct {
        const char* name;
        const char* settings;
        const wchar_t* pin;
        const wchar_t* pin2;
        bool cancel;
        std::string outcome;
        // The officer's PIN needs a login first, as C_SetPIN in a public session changes the
        // user's. The logout follows a failed change as well, while a failed login needs none.
        Strings calls;
    } cases[] = {
        {"cancelled", "", L"5678", L"8765", true, "UserCancelled", {}},
        {"empty new PIN", "", L"5678", L"", false, "UserCancelled", {}},
        {"wrong old PIN",
         "",
         L"0000",
         L"8765",
         false,
         "NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=1",
         {"C_Login user=0 pin=4"}},
        {"failing change",
         "inject C_SetPIN 0xA2 1",
         L"5678",
         L"8765",
         false,
         "InvalidArgument CKR_PIN_LEN_RANGE rv=0xa2",
         {"C_Login user=0 pin=4", "C_SetPIN oldpin=4 newpin=4", "C_Logout"}},
        {"changed",
         "",
         L"5678",
         L"8765",
         false,
         "",
         {"C_Login user=0 pin=4", "C_SetPIN oldpin=4 newpin=4", "C_Logout"}},
    };
    // One card serves all rows, so their order counts: the rows before the last leave the PIN at
    // 5678, and the last one changes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.pin = c.pin;
        dialog.pin2 = c.pin2;
        dialog.cancel = c.cancel;
        dialog.events.clear();
        // Reset with the events, so the check for exactly one call applies to this row alone.
        dialog.forgotten = 0;
        Restart(c.settings);
        EXPECT_EQ(c.outcome, Outcome([&] { card.ChangePIN(UserType::SO); }));
        // One dialog collects both the old and the new PIN, even where the change takes a login
        // and a C_SetPIN.
        EXPECT_EQ(Strings{"show 1 2"}, dialog.events);
        EXPECT_EQ(1, dialog.forgotten);
        EXPECT_EQ(c.calls, PinCalls());
        // No row may leave the officer logged in, whether it failed at the login, at the change or
        // not at all.
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, card.m_session.GetInfo().GetState());
    }
    // Checked by another program, so the result does not rest on the card's own view of the token.
    EXPECT_TRUE(ToolLogsIn(kLabel, "8765", true));
    EXPECT_FALSE(ToolLogsIn(kLabel, kSoPin, true));
}

TEST_F(CardTest, ReadOnlySessionIsRefusedBeforeAnyDialog) {
    ScriptedPinDialog dialog(Wide(kUserPin), L"4321");
    RecordingPinPad notice;
    // The argument false opens a read-only session, in which PKCS #11 allows no PIN change.
    Card card(&TokenReader(), false, &dialog, &notice);
    // The second round repeats the operations with the user logged in. The login itself works in a
    // read-only session.
    for (bool loggedIn : {false, true}) {
        if (loggedIn)
            card.Login(UserType::User);
        dialog.events.clear();
        Restart("");
        for (auto operation :
             std::vector<std::function<void()>>{[&] { card.ChangePIN(UserType::User); },
                                                [&] { card.ChangePIN(UserType::SO); }, [&] { card.UnlockPIN(); }}) {
            // 0xb5 is CKR_SESSION_READ_ONLY. The outcome has no message text, so the card's check
            // differs here from the module errors, which carry the name of their code.
            EXPECT_EQ("InvalidCardOperation rv=0xb5", Outcome(operation));
            EXPECT_TRUE(dialog.events.empty());
            // Also means no C_Logout: the refusal comes before an existing login is given up.
            EXPECT_EQ(Strings(), PinCalls());
        }
    }
    EXPECT_TRUE(notice.events.empty());
}

TEST_F(CardTest, ChangePinOnTheKeypad) {
    ScriptedPinDialog dialog;
    const struct {
        const char* name;
        const char* settings;  // the keypad gives the user's, the officer's and the new PIN
        bool withNotice;
        UserType::Type user;
        std::string outcome;
        // For the officer the login's notice is nested in the change's: two are shown, then two
        // hidden. The user's change needs no login and shows one.
        Strings notices;
        // Both PIN pointers are null, so the old and the new PIN are typed on the reader.
        Strings calls;
    } cases[] = {
        {"no notice", "pinpad 1234 5678 2468", false, UserType::User, "InvalidOperation PinPadDialog not set", {}, {}},
        {"user",
         "pinpad 1234 5678 2468",
         true,
         UserType::User,
         "",
         {"show 1 1", "hide"},
         {"C_SetPIN oldpin=null newpin=null"}},
        // The security officer logs in through the card's login road, with
        // its own notice, inside the change's notice.
        {"security officer",
         "pinpad 5678 5678 1357",
         true,
         UserType::SO,
         "",
         {"show 1 2", "show 0 2", "hide", "hide"},
         {"C_Login user=0 pin=null", "C_SetPIN oldpin=null newpin=null", "C_Logout"}},
        {"failing change",
         "pinpad 1357 1357 2222\ninject C_SetPIN 0x30 1",
         true,
         UserType::SO,
         "CardError CKR_DEVICE_ERROR rv=0x30",
         {"show 1 2", "show 0 2", "hide", "hide"},
         {"C_Login user=0 pin=null", "C_SetPIN oldpin=null newpin=null", "C_Logout"}},
        {"wrong officer PIN",
         "pinpad 1357 0000 2222",
         true,
         UserType::SO,
         "NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=1",
         {"show 1 2", "show 0 2", "hide", "hide"},
         {"C_Login user=0 pin=null"}},
    };
    // The rows build on each other: the user's PIN becomes 2468 in the second and the officer's
    // 1357 in the third, so the later rows have to give 1357 to log in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPinPad notice;
        Restart(c.settings);
        Card card(&TokenReader(), true, &dialog, c.withNotice ? &notice : nullptr);
        // Repeated after the constructor, so that the record starts with the change itself.
        Restart(c.settings);
        EXPECT_EQ(c.outcome, Outcome([&] { card.ChangePIN(c.user); }));
        EXPECT_EQ(c.notices, notice.events);
        EXPECT_EQ(c.calls, PinCalls());
        EXPECT_TRUE(dialog.events.empty());
    }
    EXPECT_TRUE(ToolLogsIn(kLabel, "2468"));
    // 1357 still works, so 2222 from the failing rows did not take effect.
    EXPECT_TRUE(ToolLogsIn(kLabel, "1357", true));
}

TEST_F(CardTest, UnblockWithThePukSetsANewPin) {
    ScriptedPinDialog dialog;
    RecordingPinPad notice;
    Card card(&TokenReader(), true, &dialog, &notice);
    const struct {
        const char* name;
        const char* settings;
        // Goes into the dialog's first field; the new user PIN goes into the second.
        const wchar_t* puk;
        const wchar_t* newPin;
        // With an empty new PIN the operation counts as cancelled before the PUK is sent, so it
        // does not cost a try.
        std::string outcome;
        // C_InitPIN is allowed only in the security officer's session, hence the login before it.
        // The logout follows a failed C_InitPIN too.
        Strings calls;
    } cases[] = {
        {"wrong PUK", "", L"0000", L"1111", "NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=1", {"C_Login user=0 pin=4"}},
        {"failing unblock",
         "inject C_InitPIN 0x30 1",
         L"5678",
         L"1111",
         "CardError CKR_DEVICE_ERROR rv=0x30",
         {"C_Login user=0 pin=4", "C_InitPIN pin=4", "C_Logout"}},
        {"no new PIN", "", L"5678", L"", "UserCancelled", {}},
        {"unblocked", "", L"5678", L"1111", "", {"C_Login user=0 pin=4", "C_InitPIN pin=4", "C_Logout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.pin = c.puk;
        dialog.pin2 = c.newPin;
        dialog.events.clear();
        Restart(c.settings);
        EXPECT_EQ(c.outcome, Outcome([&] { card.UnlockPIN(); }));
        // PUK and new PIN are asked in one dialog, so a wrong PUK shows up after both were typed.
        EXPECT_EQ(Strings{"show 2 1"}, dialog.events);
        EXPECT_EQ(c.calls, PinCalls());
        // The officer is logged out and the user is not logged in with the new PIN.
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, card.m_session.GetInfo().GetState());
    }
    EXPECT_TRUE(notice.events.empty());
    // The failing rows used the same new PIN, but it is the last row that set it.
    EXPECT_TRUE(ToolLogsIn(kLabel, "1111"));
}

TEST_F(CardTest, UnblockOnTheKeypad) {
    ScriptedPinDialog dialog;
    const struct {
        const char* name;
        const char* settings;  // the keypad gives the user's, the officer's and the new PIN
        std::string outcome;
        // Unlike the officer's change, the notices follow one another: the login's is hidden
        // before the one for the new PIN appears. After a wrong PUK the second is not shown.
        Strings notices;
        Strings calls;
    } cases[] = {
        {"wrong PUK",
         "pinpad 1234 0000 3333",
         "NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=1",
         {"show 0 2", "hide"},
         {"C_Login user=0 pin=null"}},
        {"failing unblock",
         "pinpad 1234 5678 3333\ninject C_InitPIN 0x30 1",
         "CardError CKR_DEVICE_ERROR rv=0x30",
         {"show 0 2", "hide", "show 2 1", "hide"},
         {"C_Login user=0 pin=null", "C_InitPIN pin=null", "C_Logout"}},
        {"unblocked",
         "pinpad 1234 5678 3333",
         "",
         {"show 0 2", "hide", "show 2 1", "hide"},
         {"C_Login user=0 pin=null", "C_InitPIN pin=null", "C_Logout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPinPad notice;
        Restart(c.settings);
        Card card(&TokenReader(), true, &dialog, &notice);
        // Empties the record and arms the injected failure again after the card was built.
        Restart(c.settings);
        EXPECT_EQ(c.outcome, Outcome([&] { card.UnlockPIN(); }));
        EXPECT_EQ(c.notices, notice.events);
        EXPECT_EQ(c.calls, PinCalls());
    }
    EXPECT_TRUE(dialog.events.empty());
    // The new PIN is the third number on the keypad, after the user's and the officer's.
    EXPECT_TRUE(ToolLogsIn(kLabel, "3333"));
}

TEST_F(CardTest, ProductPinUtilitiesTakeThePinOperations) {
    // With the product's utilities present, the card hands PIN change and unblock to them and
    // leaves the module's PIN functions alone.
    Product().pinUtils = true;
    // The first text is the old PIN or the PUK and the second the new PIN; both reappear in
    // brackets in the utilities' calls below.
    ScriptedPinDialog dialog(L"5678", L"4321");
    RecordingPinPad notice;
    const struct {
        const char* name;
        const char* settings;
        bool onKeypad;
        bool unblockSetsNewPin;
        std::function<void(Card&)> operation;
        // The card first asks whether the PIN is entered on a keypad. If so, it passes empty PINs
        // and shows no dialog; if not, it passes what the dialog gave.
        Strings utilities;
        // Where the utilities cannot set a new PIN while unblocking, the dialog asks for the PUK
        // alone, in its login form "show 0 2".
        Strings shown;
    } cases[] = {
        {"change on the keypad",
         "",
         true,
         true,
         [](Card& c) { c.ChangePIN(UserType::User); },
         {"keypad? 2 1 0", "ChangePIN 1 [] []"},
         {}},
        {"change on a PIN-pad reader",
         "pinpad 1234 5678",
         true,
         true,
         [](Card& c) { c.ChangePIN(UserType::SO); },
         {"keypad? 2 2 1", "ChangePIN 2 [] []"},
         {}},
        {"change with the dialog",
         "",
         false,
         true,
         [](Card& c) { c.ChangePIN(UserType::SO); },
         {"keypad? 2 2 0", "ChangePIN 2 [5678] [4321]"},
         {"show 1 2"}},
        {"unblock on the keypad",
         "",
         true,
         true,
         [](Card& c) { c.UnlockPIN(); },
         {"keypad? 1 1 0", "UnblockPIN 1 [] []"},
         {}},
        {"unblock with a new PIN",
         "",
         false,
         true,
         [](Card& c) { c.UnlockPIN(); },
         {"keypad? 1 1 0", "supports new PIN?", "UnblockPIN 1 [5678] [4321]"},
         {"show 2 1"}},
        {"unblock with the PUK alone",
         "",
         false,
         false,
         [](Card& c) { c.UnlockPIN(); },
         {"keypad? 1 1 0", "supports new PIN?", "UnblockPIN 1 [5678] []"},
         {"show 0 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Product().onKeypad = c.onKeypad;
        Product().unblockSetsNewPin = c.unblockSetsNewPin;
        // The doubles' record is apart from the module's, so Restart does not clear it.
        Product().calls.clear();
        dialog.events.clear();
        Restart(c.settings);
        Card card(&TokenReader(), true, &dialog, &notice);
        EXPECT_EQ("", Outcome([&] { c.operation(card); }));
        EXPECT_EQ(c.utilities, Product().calls);
        EXPECT_EQ(c.shown, dialog.events);
        // The product's utilities did it all: no PIN reached the module.
        EXPECT_EQ(Strings(), PinCalls());
    }
    // Even on a PIN-pad reader the card's own notice stays unused here.
    EXPECT_TRUE(notice.events.empty());
    // The doubles record the calls but change nothing, so the token's PIN is still the first one.
    EXPECT_TRUE(ToolLogsIn(kLabel, kUserPin));
}

TEST_F(CardTest, ProductPinUtilitiesInitialiseTheCard) {
    Product().pinUtils = true;
    // For an initialisation the first text is the officer's PIN and the second the user's.
    ScriptedPinDialog dialog(L"5678", L"1234");
    const struct {
        const char* name;
        bool onKeypad;
        // The officer's PIN (2) is set before the user's (1). On the keypad the question is put
        // for both PINs; with the dialog the first answer settles it.
        Strings utilities;
        Strings shown;
    } cases[] = {
        {"keypad", true, {"keypad? 3 2 1", "keypad? 3 1 1", "InitPIN 2 []", "InitPIN 1 []"}, {}},
        {"dialog", false, {"keypad? 3 2 1", "InitPIN 2 [5678]", "InitPIN 1 [1234]"}, {"show 3 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Product().onKeypad = c.onKeypad;
        Product().calls.clear();
        dialog.events.clear();
        // Nothing reaches the token, not even C_InitToken, so the slot is still free for the
        // second row.
        Card card(&FreeReader(), true, &dialog);
        Restart("");
        EXPECT_EQ("", Outcome([&] { card.Init(L"product card"); }));
        EXPECT_EQ(c.utilities, Product().calls);
        EXPECT_EQ(c.shown, dialog.events);
        EXPECT_EQ(Strings(), PinCalls());
    }
    // A token initialised without its user PIN: only the user PIN is set.
    FreeReader().InitCard(L"half", L"5678");
    const struct {
        const char* name;
        bool onKeypad;
        Strings utilities;
        // With one PIN to set, the dialog returns it in its first field. That is why the user's
        // PIN is 5678 here and not 1234.
        Strings shown;
    } userPinOnly[] = {
        {"keypad", true, {"keypad? 3 1 1", "InitPIN 1 []"}, {}},
        {"dialog", false, {"keypad? 3 1 1", "InitPIN 1 [5678]"}, {"show 3 1"}},
    };
    for (const auto& c : userPinOnly) {
        SCOPED_TRACE(c.name);
        Product().onKeypad = c.onKeypad;
        Product().calls.clear();
        dialog.events.clear();
        // Found by label, since FreeReader passes over tokens that are initialised. The user's PIN
        // stays unset in the token, so both rows meet the same state.
        Card card(ReaderByLabel(module->GetReaders(true, false), "half"), true, &dialog);
        Restart("");
        EXPECT_EQ("", Outcome([&] { card.Init(L"half"); }));
        EXPECT_EQ(c.utilities, Product().calls);
        EXPECT_EQ(c.shown, dialog.events);
        EXPECT_EQ(Strings(), PinCalls());
    }

    // A card whose PINs are both set is refused before anything else.
    Product().calls.clear();
    dialog.events.clear();
    Card card(&TokenReader(), true, &dialog);
    // Refused before the utilities are asked and before a dialog appears.
    EXPECT_EQ("InvalidOperation Card already initialized", Outcome([&] { card.Init(L"again"); }));
    EXPECT_EQ(Strings(), Product().calls);
    EXPECT_TRUE(dialog.events.empty());
}

TEST_F(CardTest, InitialisesTheFreeSlot) {
    // 8888 is to become the officer's PIN and 2222 the user's.
    ScriptedPinDialog dialog(L"8888", L"2222");
    Card card(&FreeReader(), true, &dialog);
    // SoftHSM2 refuses sessions on a token that is not initialised: the card
    // keeps its reader without one.
    EXPECT_FALSE(card.m_session.IsOpen());
    // Reading the token's information works without a session.
    EXPECT_FALSE(card.GetInfo().GetFlags() & CKF_TOKEN_INITIALIZED);

    const struct {
        const char* name;
        const char* settings;
        bool withDialog;
        bool cancel;
        // An empty user PIN counts as a cancel before C_InitToken is sent, so the token is not
        // left half initialised.
        const wchar_t* userPin;
        std::string outcome;
        Strings calls;
    } refusals[] = {
        {"no dialog", "", false, false, L"2222", "InvalidOperation PinDialog not set", {}},
        {"cancelled", "", true, true, L"2222", "UserCancelled", {}},
        {"empty user PIN", "", true, false, L"", "UserCancelled", {}},
        // The card tries its session again after a failed C_InitToken; the
        // token still refuses it.
        {"failing initialisation",
         "inject C_InitToken 0x30 1",
         true,
         false,
         L"2222",
         "CardError CKR_DEVICE_ERROR rv=0x30",
         {"C_InitToken pin=4 label=[fresh card                      ]", "C_OpenSession"}},
    };
    // All rows use the same card, which is possible because none of them gets as far as changing
    // the token.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        dialog.cancel = c.cancel;
        dialog.pin2 = c.userPin;
        card.m_pinDialog = c.withDialog ? &dialog : nullptr;
        Restart(c.settings);
        EXPECT_EQ(c.outcome, Outcome([&] { card.Init(L"fresh card"); }));
        EXPECT_EQ(c.calls, Calls({"C_InitToken", "C_OpenSession", "C_Login", "C_InitPIN", "C_Logout"}));
        // After a failure the card must still be usable without a session, as the next row starts
        // from it.
        EXPECT_FALSE(card.m_session.IsOpen());
    }

    // Undoes what the last row left in the dialog, so the successful run starts from known values.
    dialog.events.clear();
    dialog.cancel = false;
    dialog.pin2 = L"2222";
    card.m_pinDialog = &dialog;
    Restart("");
    // C_InitToken sets the officer's PIN alone. The card then opens a session, logs in as the
    // officer, sets the user's PIN and logs out, as the record below shows.
    EXPECT_EQ("", Outcome([&] { card.Init(L"fresh card"); }));
    EXPECT_EQ(Strings{"show 3 3"}, dialog.events);
    // The label goes only to C_InitToken, blank-padded to 32 bytes.
    EXPECT_EQ((Strings{"C_InitToken pin=4 label=[fresh card                      ]", "C_OpenSession",
                       "C_Login user=0 pin=4", "C_InitPIN pin=4", "C_Logout"}),
              Calls({"C_InitToken", "C_OpenSession", "C_Login", "C_InitPIN", "C_Logout"}));
    // The session that could not be opened in the constructor exists now, and the checks that
    // follow need it.
    ASSERT_TRUE(card.m_session.IsOpen());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, card.m_session.GetInfo().GetState());
    // The card gives the label without the blanks that pad it in the token.
    EXPECT_EQ(L"fresh card", card.GetInfo().GetLabel());
    EXPECT_EQ("InvalidOperation Card already initialized", Outcome([&] { card.Init(L"fresh card"); }));
    // Ends the card's session before another program works on the token.
    card.m_session.Close();
    EXPECT_TRUE(ToolLogsIn("fresh card", "2222"));
    EXPECT_TRUE(ToolLogsIn("fresh card", "8888", true));
}

TEST_F(CardTest, PlainTokenWithoutUserPinIsNotInitialisedByTheCard) {
    // A token initialised without a user PIN (C_InitToken alone).
    FreeReader().InitCard(L"half", L"5678");
    ScriptedPinDialog dialog(L"1234");
    Card card(ReaderByLabel(module->GetReaders(true, false), "half"), true, &dialog);
    // The token is initialised, so a session opens even though the user's PIN is missing.
    ASSERT_TRUE(card.m_session.IsOpen());
    Restart("");
    EXPECT_EQ(
        "InvalidOperation Initialization of PIN alone (that is not together with PUK) is supported only on "
        "Starcos cards.",
        Outcome([&] { card.Init(L"half"); }));
    // The refusal comes after the dialog: the user is asked for the PIN first, and then nothing is
    // sent to the token.
    EXPECT_EQ(Strings{"show 3 1"}, dialog.events);
    EXPECT_EQ(Strings(), PinCalls());
}

TEST_F(CardTest, KeyThatAlwaysAuthenticatesLogsInBetweenSignInitAndSign) {
    // The last argument sets the always-authenticate flag, which the two assertions on the loaded
    // keys confirm.
    token->GenerateKeyPair("rsa:2048", "01", "always", true);
    token->GenerateKeyPair("rsa:2048", "02", "once", false);
    ScriptedPinDialog dialog(Wide(kUserPin));
    Card card = TokenReader().GetCard(true);
    card.m_pinDialog = &dialog;
    card.Login(UserType::User);
    // The raw byte that the hexadecimal id "01" stands for.
    std::unique_ptr<PrivateKey> always = PrivateKeyOf(card, "\x01");
    std::unique_ptr<PrivateKey> once = PrivateKeyOf(card, "\x02");
    // The rest of the test means nothing if the token did not keep the flags, hence ASSERT.
    ASSERT_TRUE(always->m_alwaysAuthenticate.GetValue());
    ASSERT_FALSE(once->m_alwaysAuthenticate.GetValue());

    const std::string data = "Signed through the card \xC5\xBD " + std::string(500, 'x');
    // The card gets the data, because its mechanism does the hashing. openssl pkeyutl checks
    // against a digest, so that is computed separately.
    const std::string digest = tolvane_testing::OpensslOutput({"dgst", "-sha256", "-binary"}, data);
    dialog.events.clear();
    Restart("");
    std::string signature = Text(card.Sign(MechanismType::Sha256RsaPkcs, always.get(), Array(data), nullptr));
    // The context-specific login (user=2) has to come after C_SignInit, since it authorises the
    // operation in progress. C_Sign appears twice: PKCS #11 lets a first call with no buffer ask
    // for the length, which does not end the operation.
    EXPECT_EQ((Strings{"C_SignInit", "C_Login user=2 pin=4", "C_Sign", "C_Sign"}),
              Calls({"C_SignInit", "C_Login", "C_Sign", "C_SignFinal"}));
    // The dialog asks for the user's PIN again, although the user is logged in.
    EXPECT_EQ(Strings{"show 0 1"}, dialog.events);
    EXPECT_TRUE(
        p11test::OpensslVerifies(dir, token->PublicKeyDer("always"), digest, signature, {"-pkeyopt", "digest:sha256"}));

    // A key without the flag signs in the user's session, without a login.
    MechanismParameterRsaPss pss(MechanismType::Sha256, CKG_MGF1_SHA256, 32);
    dialog.events.clear();
    Restart("");
    signature = Text(card.Sign(MechanismType::Sha256RsaPkcsPss, once.get(), Array(data), &pss));
    EXPECT_EQ((Strings{"C_SignInit", "C_Sign", "C_Sign"}), Calls({"C_SignInit", "C_Login", "C_Sign", "C_SignFinal"}));
    EXPECT_TRUE(dialog.events.empty());
    // PSS verifies only with matching parameters, so salt length 32, MGF1 and SHA-256 repeat what
    // the mechanism parameter says.
    EXPECT_TRUE(p11test::OpensslVerifies(dir, token->PublicKeyDer("once"), digest, signature,
                                         {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32",
                                          "-pkeyopt", "rsa_mgf1_md:sha256", "-pkeyopt", "digest:sha256"}));

    // A cancelled or wrong context-specific login ends the operation; the
    // session signs again afterwards.
    dialog.cancel = true;
    Restart("");
    // Here the signing has been started when the cancel comes, so the card has to end the
    // operation itself.
    EXPECT_EQ("UserCancelled",
              Outcome([&] { card.Sign(MechanismType::Sha256RsaPkcs, always.get(), Array(data), nullptr); }));
    // A cancelled dialog sends no login, not even one with an empty PIN.
    EXPECT_EQ(Strings(), control->Calls("C_Login"));
    dialog.cancel = false;
    dialog.pin = L"0000";
    EXPECT_EQ("NotAuthorized CKR_PIN_INCORRECT rv=0xa0 pin=0",
              Outcome([&] { card.Sign(MechanismType::Sha256RsaPkcs, always.get(), Array(data), nullptr); }));
    dialog.pin = Wide(kUserPin);
    // Proves that both failures ended their operation, as a C_SignInit over an active one would be
    // refused. The signature of a 2048-bit key has 2048 / 8 = 256 bytes.
    EXPECT_EQ(256u, card.Sign(MechanismType::Sha256RsaPkcs, always.get(), Array(data), nullptr).GetSize());

    // A key whose flag was not loaded: refused, and the operation ended.
    Restart("attribute * 0x202 rv 0x12");
    // Loaded while the module refuses the attribute 0x202, CKA_ALWAYS_AUTHENTICATE. The object is
    // still created, with that attribute unset.
    std::unique_ptr<PrivateKey> unknown = PrivateKeyOf(card, "\x02");
    ASSERT_FALSE(unknown->m_alwaysAuthenticate.IsSet());
    Restart("");
    // An unknown flag is not taken for false: reading it throws, and the signing stops.
    EXPECT_EQ("InvalidOperation Attempted to get value of unset attribute",
              Outcome([&] { card.Sign(MechanismType::Sha256RsaPkcs, unknown.get(), Array(data), nullptr); }));
    Strings calls = Calls({"C_SignInit", "C_Login", "C_Sign", "C_SignFinal"});
    // At least one more call must follow C_SignInit to end the operation. Which call it is, is
    // left open.
    ASSERT_LE(2u, calls.size());
    EXPECT_EQ("C_SignInit", calls.front());
    // A further signature in the same session works, so no operation was left active.
    EXPECT_EQ(256u, card.Sign(MechanismType::Sha256RsaPkcs, once.get(), Array(data), nullptr).GetSize());
}

TEST_F(CardTest, ObjectsAndCertificateSearchesThroughTheCard) {
    ScriptedPinDialog dialog(Wide(kUserPin));
    Card card = TokenReader().GetCard(true);
    card.m_pinDialog = &dialog;
    card.Login(UserType::User);

    p11test::RsaTemplates templates(L"generated", "\x07", 2048);
    PublicKey* publicKey = nullptr;
    PrivateKey* privateKey = nullptr;
    // The two pointers receive new objects that belong to the caller.
    card.GenerateKeyPair(MechanismType::RsaPkcsKeyPairGen, &templates.publicKey, &templates.privateKey, &publicKey,
                         &privateKey);
    // Owners are set up before the assertions, which return from the test on failure and would
    // otherwise leak the objects.
    std::unique_ptr<Object> publicOwner(publicKey), privateOwner(privateKey);
    ASSERT_NE(nullptr, publicKey);
    ASSERT_NE(nullptr, privateKey);
    // The id from the template has reached the object that came back.
    EXPECT_EQ(Array("\x07"), privateKey->m_id.GetValue());

    const struct {
        const char* stem;
        CertificateCategory::Category category;
    } certificates[] = {
        {"user", CertificateCategory::TokenUser},
        {"authority", CertificateCategory::Authority},
        {"partner", CertificateCategory::OtherEntity},
    };
    // Keeps the encoded certificates by name, so the search results can be compared byte for byte.
    std::map<std::string, std::string> der;
    std::map<std::string, std::unique_ptr<Object>> created;
    for (const auto& c : certificates) {
        der[c.stem] = tolvane_testing::MakeSelfSignedCert(dir.Path(), c.stem, std::string("/CN=") + c.stem).der;
        auto certificateTemplate = p11test::CertificateTemplate(der[c.stem], Wide(c.stem), c.stem, c.category);
        Object* object = nullptr;
        card.CreateObject(*certificateTemplate, &object);
        // The owner takes the object at once. Resetting the map entry also works on the first use,
        // when it is created empty.
        created[c.stem].reset(object);
        ASSERT_NE(nullptr, dynamic_cast<X509Certificate*>(object));
    }
    // Reduces a search result to its certificate values. The cast to a reference throws on an
    // object of another class, so a wrong hit cannot pass unnoticed.
    auto values = [](const qelstd::QELVector<std::unique_ptr<Object>>& found) {
        Strings result;
        for (const auto& object : found)
            result.push_back(Text(dynamic_cast<const X509Certificate&>(*object).m_value.GetValue()));
        return result;
    };
    // Three certificates are on the token, and the category alone separates them: the search must
    // return the single authority one.
    EXPECT_EQ(Strings{der["authority"]}, values(card.GetAuthorityCerts()));
    EXPECT_EQ(Strings{der["partner"]}, values(card.GetPartnerCerts()));

    // Removes the object from the token; the local object stays in the map and is freed with it.
    card.DestroyObject(created["partner"].get());
    EXPECT_EQ(Strings(), values(card.GetPartnerCerts()));
    card.m_session.Close();
    // pkcs11-tool sees what the card made and what it destroyed.
    std::string listing = token->Tool({"--login", "--pin", kUserPin, "--list-objects"}).out;
    // The blanks belong to the way pkcs11-tool aligns its output, so the search text must keep
    // them.
    EXPECT_NE(std::string::npos, listing.find("label:      generated")) << listing;
    EXPECT_NE(std::string::npos, listing.find("label:      authority")) << listing;
    // The counterpart of the two checks above: the destroyed certificate is gone for other
    // programs too.
    EXPECT_EQ(std::string::npos, listing.find("label:      partner")) << listing;
}

TEST_F(CardTest, MovedCardTakesSessionExtensionsAndDialogs) {
    Product().containerUtils = true;
    ScriptedPinDialog dialog;
    RecordingPinPad notice;
    {
        Card first(&TokenReader(), true, &dialog, &notice);
        // The extension belongs to the card, and this pointer is borrowed. It is usable for as
        // long as some card holds the extension.
        auto* utils = first.GetExtension<Extensions::ContainerUtils>();
        ASSERT_NE(nullptr, utils);
        EXPECT_EQ(&first, utils->GetTarget());
        // The handle identifies the session through the moves: an equal handle means that it was
        // handed on and not opened again.
        const CK_SESSION_HANDLE handle = first.m_session.GetHandle();
        Restart("");
        {
            Card second(std::move(first));
            // The moved-from card is read on purpose. It must be left without session and dialogs,
            // or its destructor would close a session that now belongs to another card.
            EXPECT_FALSE(first.m_session.IsOpen());
            EXPECT_EQ(nullptr, first.m_pinDialog);
            EXPECT_EQ(nullptr, first.m_pinPadDialog);
            EXPECT_EQ(handle, second.m_session.GetHandle());
            EXPECT_EQ(&dialog, second.m_pinDialog);
            EXPECT_EQ(&notice, second.m_pinPadDialog);
            // The same extension object moves along, and its target has to be changed to the new
            // card; otherwise it would point at the emptied one.
            EXPECT_EQ(utils, second.GetExtension<Extensions::ContainerUtils>());
            EXPECT_EQ(&second, utils->GetTarget());

            // Assignment closes the session the card held before.
            Card third = TokenReader().GetCard(false);
            // Empties the record, so the close counted below is the one made by the assignment.
            Restart("");
            third = std::move(second);
            EXPECT_EQ(1u, control->Calls("C_CloseSession").size());
            EXPECT_EQ(handle, third.m_session.GetHandle());
            EXPECT_EQ(&third, utils->GetTarget());
            // The extension has survived two moves and was handed on without being rebuilt.
            EXPECT_EQ(0, Product().destroyed);
            // The third card was opened read-only, so a read-write state shows that it really took
            // over the first card's session.
            EXPECT_EQ(CKS_RW_PUBLIC_SESSION, third.m_session.GetInfo().GetState());
            // Empties the record again before the block ends, where the second and third card are
            // destroyed.
            Restart("");
        }
        // Only the card that held the session closed it, and its extension
        // went with it.
        EXPECT_EQ(1u, control->Calls("C_CloseSession").size());
        // Counted once for three cards, so the moved-from ones did not destroy it as well.
        EXPECT_EQ(1, Product().destroyed);
        Restart("");
    }
    // The first card has ended by now, and having no session it made no call.
    EXPECT_TRUE(control->Calls("C_CloseSession").empty());

    // A card without reader.
    Card none;
    EXPECT_FALSE(none.m_session.IsOpen());
    // The missing reader is reported by an exception; methods that need a session report the
    // missing session in the same way.
    EXPECT_EQ("InvalidOperation Card has no reader", Outcome([&] { none.GetInfo(); }));
    EXPECT_EQ("InvalidOperation Card has no reader", Outcome([&] { none.Init(L"x"); }));
    EXPECT_EQ("InvalidOperation Session is not open", Outcome([&] { none.Login(UserType::User); }));
    EXPECT_EQ("InvalidOperation Session is not open", Outcome([&] { none.ChangePIN(UserType::User); }));
    EXPECT_EQ("InvalidOperation Session is not open", Outcome([&] { none.GetPartnerCerts(); }));
    Card swapped = TokenReader().GetCard(true);
    // Swapping with a card that has nothing moves session and reader across and leaves the other
    // one empty.
    swap(none, swapped);
    EXPECT_TRUE(none.m_session.IsOpen());
    EXPECT_FALSE(swapped.m_session.IsOpen());
    // The label comes from the token, so the reader has changed sides together with the session.
    EXPECT_EQ(Wide(kLabel), none.GetInfo().GetLabel());
}
