// Sessions on SoftHSM2: login, PIN change and initialisation (checked by
// pkcs11-tool logging in with the new PIN), digests (checked by openssl
// dgst), object searches; and through the test module the session rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Session.h"
#include "tolvane_testing/pki/OpensslCert.h"

using namespace QELCertMgrc;
using p11test::ReaderByLabel;
using p11test::Wide;

namespace {

// Each test loads either SoftHSM2 or the scripted test module and opens its own sessions on the
// fixture's token. Tests that change a PIN close their session before running pkcs11-tool, so the
// tool's login shows what the token itself now holds.
class SessionTest : public p11test::TokenTest {
protected:
    Session Open(PKCS11Module& module, bool readWrite = true) { return OpenSession(module, readWrite); }
    // Whether pkcs11-tool, a program of its own, logs in with the user PIN.
    bool ToolLogsIn(const std::string& pin) {
        // Listing objects gives the tool something to do after the login. Only the exit code
        // counts, so a tool that fails for another reason also reads as a refused login.
        return token->Tool({"--login", "--pin", pin, "--list-objects"}).exitCode == 0;
    }
};

}  // namespace

TEST_F(SessionTest, LoginWithRightAndWrongPins) {
    auto module = LoadSoftHsm();
    Session session = Open(*module);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, session.GetInfo().GetState());
    EXPECT_TRUE(session.GetInfo().GetFlags() & CKF_RW_SESSION);

    // Kept in a variable because the same text is searched for in the exception below. It has to
    // differ from both the user PIN and the SO PIN.
    const std::wstring wrongPin = L"98765";
    try {
        session.Login(UserType::User, wrongPin);
        ADD_FAILURE() << "wrong PIN accepted";
    } catch (const Exceptions::NotAuthorized& e) {
        EXPECT_EQ(Exceptions::NotAuthorized::UserPIN, e.GetPinType());
        EXPECT_EQ(CKR_PIN_INCORRECT, e.GetReturnValue());
        // No PIN reaches an exception's text.
        EXPECT_EQ(std::wstring::npos, e.ToString().find(wrongPin));
    }
    // The refused user login leaves the session public, so an SO login can be tried on it. The PIN
    // type in the exception follows the user type passed to Login().
    try {
        session.Login(UserType::SO, wrongPin);
        ADD_FAILURE() << "wrong SO PIN accepted";
    } catch (const Exceptions::NotAuthorized& e) {
        EXPECT_EQ(Exceptions::NotAuthorized::SOPIN, e.GetPinType());
    }
    session.Login(UserType::User, Wide(kUserPin));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, session.GetInfo().GetState());
    // The PIN is right this time. The refusal concerns the session's state, so it arrives as
    // InvalidCardOperation and not as NotAuthorized.
    try {
        session.Login(UserType::User, Wide(kUserPin));
        ADD_FAILURE() << "logged in twice";
    } catch (const Exceptions::InvalidCardOperation& e) {
        EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, e.GetReturnValue());
    }
    session.Logout();
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, session.GetInfo().GetState());
    session.Close();
    EXPECT_FALSE(session.IsOpen());
    session.Close();  // nothing left to close
}

TEST_F(SessionTest, SetPinIsSeenByPkcs11Tool) {
    auto module = LoadSoftHsm();
    Session session = Open(*module);
    session.Login(UserType::User, Wide(kUserPin));
    // A new PIN with a non-ASCII letter goes to the token as UTF-8.
    const std::string newPin =
        "4\xC5\xBD"
        "21";
    // The literal above is split because the digits 21 would otherwise be read as part of the hex
    // escape. It holds five bytes but four characters, and pkcs11-tool must log in with exactly
    // those bytes.
    session.SetPIN(Wide(kUserPin), Wide(newPin));
    session.Close();
    EXPECT_TRUE(ToolLogsIn(newPin));
    EXPECT_FALSE(ToolLogsIn(kUserPin));

    Session again = Open(*module);
    // Closing the only session ended the user's login, so this session is public. C_SetPIN in a
    // public read/write session changes the user PIN, hence a wrong old PIN is reported as UserPIN
    // although nobody logged in here.
    try {
        again.SetPIN(L"0000", L"1111");
        ADD_FAILURE() << "changed with a wrong old PIN";
    } catch (const Exceptions::NotAuthorized& e) {
        EXPECT_EQ(Exceptions::NotAuthorized::UserPIN, e.GetPinType());
    }
    again.Close();
}

TEST_F(SessionTest, InitPinIsSeenByPkcs11Tool) {
    auto module = LoadSoftHsm();
    Session session = Open(*module);
    // PKCS#11 allows the SO login only while the token has no read-only session, so the session
    // must be the read/write one that Open() gives by default.
    session.Login(UserType::SO, Wide(kSoPin));
    // InitPIN() takes no old PIN: it replaces the user PIN outright, and the former one stops
    // working.
    session.InitPIN(L"24680");
    session.Logout();
    session.Close();
    EXPECT_TRUE(ToolLogsIn("24680"));
    EXPECT_FALSE(ToolLogsIn(kUserPin));

    // Without the security officer's login the module refuses.
    Session user = Open(*module);
    try {
        user.InitPIN(L"13579");
        ADD_FAILURE() << "initialised without login";
    } catch (const Exceptions::InvalidCardOperation& e) {
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, e.GetReturnValue());
    }
    user.Close();
}

TEST_F(SessionTest, DigestEqualsOpensslDgst) {
    auto module = LoadSoftHsm();
    // Digests need neither a login nor write access, so a read-only session is enough.
    Session session = Open(*module, false);
    std::string data = "Digest me on the token \xC5\xBD\x01\x02";
    // The data becomes 27 + 3000 = 3027 bytes, many blocks for every digest in the table, and it
    // includes bytes that are not text.
    data += std::string(3000, 'x');
    const struct {
        MechanismType::Type mechanism;
        const char* openssl;
        size_t size;
    } cases[] = {
        {MechanismType::Md5, "-md5", 16},       {MechanismType::Sha1, "-sha1", 20},
        {MechanismType::Sha224, "-sha224", 28}, {MechanismType::Sha256, "-sha256", 32},
        {MechanismType::Sha384, "-sha384", 48}, {MechanismType::Sha512, "-sha512", 64},
    };
    // All six digests run on one session. Each must end its operation in the module, or the next
    // C_DigestInit would find one still active.
    for (const auto& c : cases) {
        qelstd::QELArray<unsigned char> ours = session.Digest(c.mechanism, p11test::Array(data));
        std::string theirs = tolvane_testing::OpensslOutput({"dgst", c.openssl, "-binary"}, data);
        EXPECT_EQ(c.size, ours.GetSize()) << c.openssl;
        // The string is built with an explicit size because a digest may contain zero bytes.
        EXPECT_EQ(theirs, std::string(reinterpret_cast<const char*>(ours.GetData()), ours.GetSize())) << c.openssl;
    }

    try {
        session.Digest(MechanismType::Sha256, qelstd::QELArray<unsigned char>());
        ADD_FAILURE() << "empty data digested";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(L"data", e.GetParameterName());
    }
    // This value is refused as NotImplemented with the method's name, while MD2 below is a
    // mechanism the layer knows, and its refusal carries the return value CKR_MECHANISM_INVALID.
    try {
        session.Digest(static_cast<MechanismType::Type>(0x0240), p11test::Array("x"));
        ADD_FAILURE() << "unknown digest accepted";
    } catch (const Exceptions::NotImplemented& e) {
        EXPECT_EQ(L"Session::Digest() mechanism type", e.GetWhat());
    }
    // SoftHSM2 has no MD2.
    try {
        session.Digest(MechanismType::Md2, p11test::Array("x"));
        ADD_FAILURE() << "MD2 digested";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(CKR_MECHANISM_INVALID, e.GetReturnValue());
    }
    // None of the three refusals means that the session is gone, so it must still be open.
    EXPECT_TRUE(session.IsOpen());
    session.Close();
}

TEST_F(SessionTest, SessionGoneValuesCloseTheSessionObjectFirst) {
    auto module = LoadTestModule();
    // Every exception here is caught as CardError, the common base, so typeid checks the exact
    // class. A plain catch could not tell CKR_SESSION_CLOSED from CKR_SESSION_HANDLE_INVALID.
    const struct {
        unsigned long rv;
        std::function<bool(const qelstd::QELException&)> is;
    } gone[] = {
        {CKR_SESSION_CLOSED, [](auto& e) { return typeid(e) == typeid(Exceptions::InvalidCardOperation); }},
        {CKR_SESSION_HANDLE_INVALID, [](auto& e) { return typeid(e) == typeid(Exceptions::InvalidArgument); }},
        {CKR_TOKEN_NOT_PRESENT, [](auto& e) { return typeid(e) == typeid(Exceptions::CardError); }},
        {CKR_DEVICE_REMOVED, [](auto& e) { return typeid(e) == typeid(Exceptions::CardError); }},
    };
    // Each entry pairs a module function with a layer call that reaches it. Digest() appears twice
    // so that it fails once at C_DigestInit and once at C_Digest. The 14 entries with 4 return
    // values make 56 rounds.
    const struct {
        const char* function;
        std::function<void(Session&)> call;
    } calls[] = {
        {"C_GetSessionInfo", [](Session& s) { s.GetInfo(); }},
        {"C_Login", [](Session& s) { s.Login(UserType::User, L"1234"); }},
        {"C_Logout", [](Session& s) { s.Logout(); }},
        {"C_SetPIN", [](Session& s) { s.SetPIN(L"1234", L"4321"); }},
        {"C_InitPIN", [](Session& s) { s.InitPIN(L"1234"); }},
        {"C_DigestInit", [](Session& s) { s.Digest(MechanismType::Sha256, p11test::Array("x")); }},
        {"C_Digest", [](Session& s) { s.Digest(MechanismType::Sha256, p11test::Array("x")); }},
        {"C_FindObjectsInit", [](Session& s) { s.FindObjectHandles(nullptr, 0); }},
        {"C_FindObjects", [](Session& s) { s.FindObjects(Session::DataObjects); }},
        {"C_CreateObject",
         [](Session& s) {
             // The vector holds only a pointer to the attribute, so the label has to live until
             // CreateObject() returns.
             WStringAttribute label(CKA_LABEL, L"x");
             s.CreateObject(qelstd::QELVector<const AttributeBase*>{&label}, nullptr);
         }},
        {"C_DestroyObject", [](Session& s) { s.DestroyObject(std::make_unique<DataObject>().get()); }},
        {"C_GenerateKeyPair",
         [](Session& s) {
             // The temporary key objects live until the end of the full expression, which covers
             // the whole call.
             s.GenerateKeyPair(MechanismType::EcKeyPairGen, std::make_unique<ECPublicKey>().get(),
                               std::make_unique<ECPrivateKey>().get(), nullptr, nullptr);
         }},
        {"C_SignInit",
         [](Session& s) { s.SignInit(MechanismType::Ecdsa, std::make_unique<ECPrivateKey>().get(), nullptr); }},
        {"C_VerifyInit",
         [](Session& s) {
             auto data = p11test::Array("x");
             s.VerifySignature(MechanismType::Ecdsa, std::make_unique<ECPublicKey>().get(), data, data, nullptr);
         }},
    };
    for (const auto& call : calls)
        for (const auto& g : gone) {
            // Every round needs a new session, since the injected value closes the one before. The
            // failure is injected after opening, so it meets the call under test.
            Session session = Open(*module);
            control->Configure("reset\ninject " + std::string(call.function) + " " + std::to_string(g.rv) + " 1");
            try {
                call.call(session);
                ADD_FAILURE() << call.function << " accepted " << g.rv;
            } catch (const Exceptions::CardError& e) {
                EXPECT_TRUE(g.is(e)) << call.function << " " << g.rv << ": " << e.GetClassName();
                EXPECT_EQ(g.rv, e.GetReturnValue());
            }
            EXPECT_FALSE(session.IsOpen()) << call.function << " " << g.rv;
            EXPECT_EQ(0u, session.GetHandle());
            // Nothing is left to close, and every further operation is refused
            // by the layer itself.
            session.Close();
            EXPECT_TRUE(control->Calls("C_CloseSession").empty());
            // A failing C_FindObjects leaves a search begun, but with the session gone there is
            // nothing to finish, so the layer must not call C_FindObjectsFinal.
            EXPECT_TRUE(control->Calls("C_FindObjectsFinal").empty());
            try {
                session.GetInfo();
                ADD_FAILURE() << "a closed session answered";
            } catch (const Exceptions::InvalidOperation& e) {
                EXPECT_EQ(L"Session is not open", e.GetErrorMessage());
            }
        }

    // Other failures leave the session open.
    Session session = Open(*module);
    // The final 1 limits the failure to one call. The second GetInfo() therefore reaches the
    // module normally and shows that the kept handle still works.
    control->Configure("reset\ninject C_GetSessionInfo 0x30 1");
    EXPECT_THROW(session.GetInfo(), Exceptions::CardError);
    EXPECT_TRUE(session.IsOpen());
    EXPECT_NO_THROW(session.GetInfo());
    session.Close();
}

TEST_F(SessionTest, CloseAcceptsASessionTheModuleNoLongerKnows) {
    auto module = LoadTestModule();
    for (unsigned long rv :
         {CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_REMOVED}) {
        Session session = Open(*module);
        // The copy keeps its own handle when the first object drops its handle. The injected
        // failure stands in for the real close, so without the copy the module session would stay
        // open.
        Session copy = session;
        control->Configure("reset\ninject C_CloseSession " + std::to_string(rv) + " 1");
        EXPECT_NO_THROW(session.Close());
        EXPECT_FALSE(session.IsOpen());
        copy.Close();  // the module session behind the copy is still there
    }
    Session session = Open(*module);
    control->Configure("reset\ninject C_CloseSession 0x30 1");
    // For any other return value Close() throws and keeps the handle, so the caller can try again;
    // the second Close() below succeeds.
    EXPECT_THROW(session.Close(), Exceptions::CardError);
    EXPECT_TRUE(session.IsOpen());
    session.Close();
    EXPECT_FALSE(session.IsOpen());
}

TEST_F(SessionTest, EmptyPinGoesAsNullPointer) {
    control->Configure("pinpad 1234 5678 4321");
    auto module = LoadTestModule();
    Session session = Open(*module);
    // In PKCS#11 a null PIN pointer asks the token to obtain the PIN by its own protected path,
    // such as a PIN pad. The layer turns an empty string into that null.
    session.Login(UserType::User, L"");
    EXPECT_EQ(std::vector<std::string>{"C_Login user=1 pin=null"}, control->Calls("C_Login"));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, session.GetInfo().GetState());
    session.SetPIN(L"", L"");
    EXPECT_EQ(std::vector<std::string>{"C_SetPIN oldpin=null newpin=null"}, control->Calls("C_SetPIN"));
    session.Close();
}

TEST_F(SessionTest, ObjectSearchAsksInBatchesOfTen) {
    auto module = LoadTestModule();
    Session session = Open(*module);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;  // session objects, public
    std::vector<CK_OBJECT_HANDLE> created;
    // Twenty-five objects give two full batches and a partial one. They are public session
    // objects, so creating them needs no login and they vanish with the session.
    for (int i = 0; i < 25; ++i) {
        std::string label = "object " + std::to_string(i);
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                     {CKA_TOKEN, &no, sizeof no},
                                     {CKA_PRIVATE, &no, sizeof no},
                                     {CKA_LABEL, label.data(), label.size()}};
        CK_OBJECT_HANDLE handle = 0;
        // The objects are created through the module's function list, past the layer. A failure
        // stops the test at once because created[7] is used further down.
        ASSERT_EQ(CKR_OK, session.GetFunctions()->C_CreateObject(session.GetHandle(), attributes, 4, &handle));
        created.push_back(handle);
    }
    CK_ATTRIBUTE byClass = {CKA_CLASS, &dataClass, sizeof dataClass};
    control->Configure("reset");
    std::vector<CK_OBJECT_HANDLE> found = session.FindObjectHandles(&byClass, 1);
    EXPECT_EQ(created.size(), found.size());
    // Ten, ten, five and none.
    std::vector<std::string> calls = control->Calls();
    // A short batch does not end the search, only an empty one does, hence the fourth call. Whole
    // entries are compared, so C_FindObjectsInit and C_FindObjectsFinal are not counted.
    EXPECT_EQ(4, std::count(calls.begin(), calls.end(), std::string("C_FindObjects")));
    EXPECT_EQ(1u, control->Calls("C_FindObjectsFinal").size());

    std::string label = "object 7";
    CK_ATTRIBUTE byLabel = {CKA_LABEL, label.data(), label.size()};
    // The label must match as a whole: "object 7" does not find "object 17".
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{created[7]}, session.FindObjectHandles(&byLabel, 1));
    session.Close();
}
