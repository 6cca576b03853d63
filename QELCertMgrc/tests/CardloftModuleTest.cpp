// The card-management product's module (the test module under the product's
// identity): recognition, the vendor slot list, the PIN-pad login and the
// notice adapter, and the other vendor's security-officer PIN answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Session.h"

using namespace QELCertMgrc;
using Extensions::Starcos::CardloftModule;
using p11test::ReaderByLabel;
using p11test::RecordingPinPad;
using p11test::Wide;
using tolvane_testing::TestPkcs11Module;

namespace {

// Every test here logs in through sessions that LoginSession opens. It refreshes the module's
// reader list on each call, so the session belongs to a reader object newer than any the test
// fetched before.
class CardloftModuleTest : public p11test::TokenTest {
protected:
    // A read-write session: the security officer logs in only in one.
    Session LoginSession(PKCS11Module& module) {
        Reader* reader = ReaderByLabel(module.GetReaders(true, false), kLabel);
        EXPECT_NE(nullptr, reader);
        return reader->OpenSession(true);
    }
};

// A subclass that a card-product extension might register: it takes the
// product's module only while the test wants it to.
class SubstitutedBridge : public CardloftModule {
public:
    explicit SubstitutedBridge(PKCS11Module* module) : CardloftModule(module) {}
    static bool active;
};
// Off by default because the substitution function that consults it stays registered for the rest
// of the process. While it is false that function returns null and the lookup falls back to the
// plain CardloftModule, which the other tests rely on.
bool SubstitutedBridge::active = false;

}  // namespace

// Recognition needs both the product's identity and the vendor functions. The Full variant under
// another identity is refused, and so is the right identity on the variant without vendor
// functions. A missing notice function alone does not matter, and the manufacturer text by itself
// is not enough.
TEST_F(CardloftModuleTest, RecognisedOnlyWithBothVendorFunctions) {
    const struct {
        TestPkcs11Module::Variant variant;
        const char* identity;
        bool taken;
    } cases[] = {
        {TestPkcs11Module::Variant::Full, "identity cardloft", true},
        {TestPkcs11Module::Variant::WithoutCoreDialog, "identity cardloft", true},
        {TestPkcs11Module::Variant::WithoutVendorFunctions, "identity cardloft", false},
        {TestPkcs11Module::Variant::Full, "identity gemalto", false},
        {TestPkcs11Module::Variant::Full, "identity other", false},
        {TestPkcs11Module::Variant::Full, "manufacturer Q. EL", false},
    };
    for (const auto& c : cases) {
        // Each variant is a library of its own with its own settings, so the case is configured
        // through this object and not through the fixture's control. The identity is set before
        // the module object is created, so that recognition sees it.
        TestPkcs11Module variant(TestPkcs11Module::Path(c.variant));
        variant.Configure(c.identity);
        auto module = LoadTestModule(variant.GetPath());
        CardloftModule* bridge = module->GetExtension<CardloftModule>();
        EXPECT_EQ(c.taken, bridge != nullptr) << c.identity;
        // A second lookup gives the same object, or tries again and again
        // finds none.
        EXPECT_EQ(bridge, module->GetExtension<CardloftModule>()) << c.identity;
    }
}

TEST_F(CardloftModuleTest, SlotListComesFromTheVendorFunction) {
    control->Configure("identity cardloft");
    auto module = LoadTestModule();
    EXPECT_NE(nullptr, ReaderByLabel(module->GetReaders(true, true), kLabel));
    // The name given to Calls also matches C_GetSlotListEx. The exact two-entry list therefore
    // shows both the size query followed by the list query and that the standard C_GetSlotList was
    // not called at all. The second argument of GetReaders arrives as the flag, 1 for true here
    // and 0 for false below.
    EXPECT_EQ((std::vector<std::string>{"C_GetSlotListEx size flag=1", "C_GetSlotListEx list flag=1"}),
              control->Calls("C_GetSlotList"));
    module->GetReaders(true, false);
    EXPECT_EQ("C_GetSlotListEx list flag=0", control->Calls("C_GetSlotList").back());

    // The vendor's answers go through the same rule, under the standard name.
    control->Configure("inject C_GetSlotListEx 0x54");
    try {
        module->GetReaders(true, false);
        ADD_FAILURE() << "accepted";
    } catch (const Exceptions::InternalError& e) {
        EXPECT_EQ(L"C_GetSlotList returned CKR_FUNCTION_NOT_SUPPORTED", e.GetErrorMessage());
    }
}

TEST_F(CardloftModuleTest, PinPadLoginGoesToThePseudoLoginAndShowsTheNotice) {
    // Each action number that the module reports must reach the notice as one fixed pair of
    // values. Numbers outside 0 to 9 are shown like action 0: -1, 10 and 12 all give "show 0 1".
    const struct {
        int action;
        std::string shown;
    } actions[] = {
        {0, "show 0 1"},  {1, "show 0 4"},  {2, "show 0 1"},  {3, "show 3 2"}, {4, "show 3 1"},
        {5, "show 3 4"},  {6, "show 1 1"},  {7, "show 1 4"},  {8, "show 2 1"}, {9, "show 2 4"},
        {-1, "show 0 1"}, {10, "show 0 1"}, {12, "show 0 1"},
    };
    control->Configure("identity cardloft\npinpad 1234 5678");
    auto module = LoadTestModule();
    CardloftModule* bridge = module->GetExtension<CardloftModule>();
    ASSERT_NE(nullptr, bridge);
    RecordingPinPad notice;
    // The bridge is handed a plain pointer to a local object. The notice is declared after the
    // module and so is destroyed before it, which is why the test sets the dialog back to null at
    // its end.
    bridge->SetCorePINPadDialog(&notice);
    EXPECT_TRUE(bridge->IsSetCorePINPadDialog());
    EXPECT_EQ(std::vector<std::string>{"C_SetCorePINPadDialog set"}, control->Calls("C_SetCorePINPadDialog"));

    for (const auto& a : actions) {
        control->Configure("dialog-action " + std::to_string(a.action));
        // Cleared in each round so that the comparison below sees just one login: exactly one show
        // followed by one hide.
        notice.events.clear();
        Session session = LoginSession(*module);
        // Any PIN: the keypad collects the real one.
        session.Login(UserType::User, L"ignored");
        EXPECT_EQ((std::vector<std::string>{a.shown, "hide"}), notice.events) << "action " << a.action;
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, session.GetInfo().GetState());
        // PKCS#11 keeps the login state per token, not per session, and drops it when the
        // application's last session closes. Closing here lets the next round log in afresh.
        session.Close();
    }
    // All thirteen user logins above went through the pseudo login, so the standard login function
    // has no entry yet.
    EXPECT_TRUE(control->Calls("C_Login").empty());

    // A cancel on the keypad.
    control->Configure("inject C_PINPadPseudoLogin 0x50");
    Session session = LoginSession(*module);
    EXPECT_THROW(session.Login(UserType::User, L""), Exceptions::UserCancelled);
    // The security officer logs in through C_Login, here with the PIN.
    session.Login(UserType::SO, Wide(kSoPin));
    // A cancelled user login leaves the session usable, so the security officer can log in on the
    // same one. The record holds the length of the PIN, 4, and not its text. User type 0 is the
    // security officer in PKCS#11.
    EXPECT_EQ(std::vector<std::string>{"C_Login user=0 pin=4"}, control->Calls("C_Login"));
    session.Close();

    bridge->SetCorePINPadDialog(nullptr);
    EXPECT_FALSE(bridge->IsSetCorePINPadDialog());
    EXPECT_EQ("C_SetCorePINPadDialog null", control->Calls("C_SetCorePINPadDialog").back());
}

// A library without the notice function is still accepted as the product's module. Setting a
// dialog then succeeds and is reported as set, while a direct call of the absent function throws.
TEST_F(CardloftModuleTest, WithoutTheNoticeFunctionTheDialogIsOnlyStored) {
    TestPkcs11Module variant(TestPkcs11Module::Path(TestPkcs11Module::Variant::WithoutCoreDialog));
    variant.Configure("identity cardloft");
    auto module = LoadTestModule(variant.GetPath());
    CardloftModule* bridge = module->GetExtension<CardloftModule>();
    ASSERT_NE(nullptr, bridge);
    RecordingPinPad notice;
    bridge->SetCorePINPadDialog(&notice);
    EXPECT_TRUE(bridge->IsSetCorePINPadDialog());
    try {
        // This is the wrapper of the vendor function itself, unlike SetCorePINPadDialog above,
        // which tolerates the gap. The exception names the function pointer that was not found.
        bridge->C_SetCorePINPadDialog(nullptr);
        ADD_FAILURE() << "called a missing function";
    } catch (const CardloftModule::VersionMismatchException& e) {
        EXPECT_EQ(100, e.GetErrorNumber());
        EXPECT_EQ(L"missing function m_fnSetCorePINPadDialog", e.GetErrorMessage());
    }
}

TEST_F(CardloftModuleTest, ABridgeTakesItsNoticeBackWhenItGoes) {
    control->Configure("identity cardloft\npinpad 1234");
    // Three module objects on one library instance; the first initialised it
    // and stays.
    auto owner = LoadTestModule();
    auto first = LoadTestModule();
    auto second = LoadTestModule();
    RecordingPinPad firstNotice, secondNotice;
    first->GetExtension<CardloftModule>()->SetCorePINPadDialog(&firstNotice);
    // The library instance has room for one notice, so this call displaces the first one although
    // both bridges still exist.
    second->GetExtension<CardloftModule>()->SetCorePINPadDialog(&secondNotice);

    // The first notice is no longer the installed one: nothing to take back.
    first.reset();
    EXPECT_EQ("C_SetCorePINPadDialog set", control->Calls("C_SetCorePINPadDialog").back());
    {
        Session session = LoginSession(*second);
        session.Login(UserType::User, L"");
        session.Close();
    }
    // Both installations are recorded with the same text, "set", so the record alone cannot tell
    // whose notice is active. The login settles it: the second notice gets the events and the
    // first gets none.
    EXPECT_EQ((std::vector<std::string>{"show 0 1", "hide"}), secondNotice.events);
    EXPECT_TRUE(firstNotice.events.empty());

    // The second goes with its notice installed: the module must not keep
    // pointing at it.
    second.reset();
    EXPECT_EQ("C_SetCorePINPadDialog null", control->Calls("C_SetCorePINPadDialog").back());
    // With no notice installed the keypad login still works. The owner could not open this session
    // if destroying the other two module objects had finalised the library.
    Session session = LoginSession(*owner);
    session.Login(UserType::User, L"");
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, session.GetInfo().GetState());
    session.Close();
}

TEST_F(CardloftModuleTest, RegisteredSubclassReplacesThePlainBridge) {
    CardloftModule::RegisterSubtypeSubstitutionFunc([](PKCS11Module* module) -> CardloftModule* {
        // Returning null declines the module and leaves the choice to the plain bridge. Without
        // this check the subclass would also replace it in tests that run later in the same
        // process.
        if (!SubstitutedBridge::active)
            return nullptr;
        // The function runs again on later lookups, so it has to ask the module's cache first.
        // Otherwise a second GetExtension could not give the same object, as is expected below.
        if (auto* cached = module->GetCachedExtension<SubstitutedBridge>())
            return cached;
        return module->ConstructExtension<SubstitutedBridge>();
    });
    control->Configure("identity cardloft");
    SubstitutedBridge::active = true;
    {
        auto module = LoadTestModule();
        CardloftModule* bridge = module->GetExtension<CardloftModule>();
        EXPECT_NE(nullptr, dynamic_cast<SubstitutedBridge*>(bridge));
        EXPECT_EQ(bridge, module->GetExtension<CardloftModule>());
    }
    SubstitutedBridge::active = false;
    // A new module object is needed here, because extensions are cached on their target and the
    // earlier module already held a substituted bridge.
    auto module = LoadTestModule();
    CardloftModule* bridge = module->GetExtension<CardloftModule>();
    ASSERT_NE(nullptr, bridge);
    EXPECT_EQ(nullptr, dynamic_cast<SubstitutedBridge*>(bridge));
}

// The same wrong PIN and the same return value lead to two exceptions, depending on who made the
// module. For the recognised vendor CKR_USER_NOT_LOGGED_IN is turned into a refused
// security-officer PIN that carries CKR_PIN_INCORRECT. Under another identity it stays an invalid
// operation with its own value.
TEST_F(CardloftModuleTest, OtherVendorsWrongSecurityOfficerPin) {
    const struct {
        const char* settings;
        bool notAuthorized;
    } cases[] = {
        {"identity gemalto", true},  // answers CKR_USER_NOT_LOGGED_IN, meaning a wrong PIN
        {"identity other\ngemalto-quirk", false},
    };
    for (const auto& c : cases) {
        // Both cases use the same control, so the reset removes the identity of the case before.
        control->Configure(std::string("reset\n") + c.settings);
        auto module = LoadTestModule();
        Session session = LoginSession(*module);
        try {
            session.Login(UserType::SO, L"0000");
            ADD_FAILURE() << "wrong SO PIN accepted";
        } catch (const Exceptions::NotAuthorized& e) {
            EXPECT_TRUE(c.notAuthorized) << c.settings;
            EXPECT_EQ(Exceptions::NotAuthorized::SOPIN, e.GetPinType());
            EXPECT_EQ(CKR_PIN_INCORRECT, e.GetReturnValue());
        } catch (const Exceptions::InvalidCardOperation& e) {
            EXPECT_FALSE(c.notAuthorized) << c.settings;
            EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, e.GetReturnValue());
        }
        // The refused attempt must not spoil the session: the right PIN is accepted on it straight
        // away.
        session.Login(UserType::SO, Wide(kSoPin));
        session.Close();
    }
}
