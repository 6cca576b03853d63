// The PKCS#11 manager's states (dialog mode with and without the PIN-dialog
// framework, refused paths, the current card and its dialogs, the key
// searches), the engine's PIN dialogs over the framework's stand-in, and
// card-backed keys built from token objects (public keys from attribute
// values, private parts of exportable keys, refused sensitive keys).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Session.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/Pkcs11Key.h"
#include "QELCrypt2/Pkcs11Manager.h"
#include "QELCrypt2/Pkcs11PinDialog.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/tokens/FakePinDialogFramework.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"
#include "tolvane_testing/common/Requirements.h"

using namespace QELCertMgrc;
using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::Pkcs11Manager;
using QELCrypt2Lib::Pkcs11PinDialog;
using QELCrypt2Lib::Pkcs11PinPadDialog;
using tolvane_testing::FakePinDialogFramework;
using tolvane_testing::SoftHsmToken;
using tolvane_testing::TestPkcs11Module;
using Strings = std::vector<std::string>;

using crypttest::Wide;

namespace {

// Names the test token twice over: SetUp creates the token under this label, and TokenReader picks
// the reader by the same text, so the two uses must stay equal.
const char kLabel[] = "manager";
const char kPin[] = "1234";
const char kNoFramework[] = "/nonexistent/tolvane/libnoframework.so";
const char kEngine[] = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";

// The array is built from the string's size, so zero bytes inside it survive. The string itself
// must have been made with a length for that: std::string("\x01\x00\x01", 3) gives three bytes,
// while the bare literal would stop after the first.
qelstd::QELArray<unsigned char> Array(const std::string& bytes) {
    return qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// ---- the PIN dialogs over the framework's stand-in ----------------------------------------

class PinDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle = dlopen(FakePinDialogFramework::Path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(handle);
        // dlsym returns an untyped pointer, so the compiler cannot check the signature. The
        // function type in the cast has to match the one the library exports.
        pinDialog = reinterpret_cast<QELCrypt2Lib::PINDialogFunction>(dlsym(handle, "PINDialogP"));
        pinPadDialog = reinterpret_cast<QELCrypt2Lib::PINPadDialogFunction>(dlsym(handle, "PINPadDialogP"));
    }
    void TearDown() override {
        framework.reset();
        if (handle)
            dlclose(handle);
    }

    // Held by pointer so that TearDown can destroy it ahead of dlclose; a plain member would live
    // until the fixture itself is destroyed.
    std::unique_ptr<FakePinDialogFramework> framework = std::make_unique<FakePinDialogFramework>();
    void* handle = nullptr;
    QELCrypt2Lib::PINDialogFunction pinDialog = nullptr;
    QELCrypt2Lib::PINPadDialogFunction pinPadDialog = nullptr;
};

TEST_F(PinDialogTest, ThePinDialogTakesTheFrameworksAnswer) {
    struct Case {
        const char* settings;
        DialogType::Type dialog;
        PinType::Type pin;
        // The expected return value of Show. IsCancelled must report the opposite.
        bool shown;
        std::wstring expected;  // empty: cancelled
        const char* call;       // empty: the framework is not called
    };
    // Each row is one answer of the framework and what the dialog makes of it. A nonzero result
    // discards the PIN although one was supplied. A reported length of 3 cuts "abcdef" to "abc",
    // while length 0 still yields the whole "abcd". In C3 28 the first byte announces a two-byte
    // UTF-8 character, but 28 is no continuation byte, so the answer counts as cancelled.
    const Case cases[] = {
        {"pin čřžý", DialogType::Login, PinType::UserPIN, true, L"čřžý", "PINDialogP kind=1 pin=1"},
        {"pin 1234\nresult 1", DialogType::Login, PinType::UserPIN, false, L"", "PINDialogP kind=1 pin=1"},
        {"pin 87654321", DialogType::UnblockPIN, PinType::SOPIN, true, L"87654321", "PINDialogP kind=3 pin=2"},
        {"pin 5678", DialogType::InitCard, PinType::BothPINs, true, L"5678", "PINDialogP kind=4 pin=3"},
        {"pin 1234", DialogType::ChangePIN, PinType::UserPIN, false, L"", ""},                         // refused
        {"pin-hex C328", DialogType::Login, PinType::UserPIN, false, L"", "PINDialogP kind=1 pin=1"},  // no UTF-8
        {"pin abcd\nlength 0", DialogType::Login, PinType::UserPIN, true, L"abcd", "PINDialogP kind=1 pin=1"},
        {"pin abcdef\nlength 3", DialogType::Login, PinType::UserPIN, true, L"abc", "PINDialogP kind=1 pin=1"},
        {"", DialogType::Login, PinType::UserPIN, false, L"", "PINDialogP kind=1 pin=1"},  // an empty PIN
    };
    // One dialog object serves all the rows, so each Show has to replace what the last one left.
    // After the first row has stored a PIN, the cancelled second row must leave GetPIN empty.
    Pkcs11PinDialog dialog(pinDialog);
    EXPECT_TRUE(dialog.IsCancelled());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The reset also drops the recorded calls. Without it the ChangePIN row, which expects an
        // empty list, would see the calls of the four rows before it.
        framework->Configure(std::string("reset\n") + c.settings);
        crypttest::CapturedLog log;
        EXPECT_EQ(c.shown, dialog.Show(c.dialog, c.pin));
        EXPECT_EQ(!c.shown, dialog.IsCancelled());
        EXPECT_EQ(c.expected, dialog.GetPIN());
        EXPECT_TRUE(dialog.GetPIN2().empty());
        // Looks at the first character of the expected call: an empty text means that the list of
        // calls must be empty, not that it holds one empty entry.
        EXPECT_EQ(*c.call ? Strings{c.call} : Strings{}, framework->Calls());
        // Scans the log of this row for two things: the refusal message, and the digits 1234,
        // which must not appear. The cancelled row and the refused ChangePIN row use 1234 as their
        // PIN, so a dialog that logged its answer would be caught there.
        bool refusal = false;
        for (const auto& line : log.Lines()) {
            refusal |= line.second == "Pkcs11PinDialog: This pin dialog is not ready for PIN change!";
            EXPECT_EQ(std::string::npos, line.second.find("1234")) << line.second;
        }
        // Compared for equality, so the refusal must be logged for ChangePIN and must be absent
        // for the other kinds of dialog.
        EXPECT_EQ(c.dialog == DialogType::ChangePIN, refusal);
    }
    // Without the framework's function the dialog is always cancelled.
    Pkcs11PinDialog absent(nullptr);
    EXPECT_FALSE(absent.Show(DialogType::Login, PinType::UserPIN));
}

// Walks the notice through unarmed, armed and disarmed again. Show and Hide write a log line in
// each state, but reach the framework only in the armed one, as action=1 for showing and action=2
// for hiding.
TEST_F(PinDialogTest, ThePinPadNoticeWorksOnlyWhileArmed) {
    Pkcs11PinPadDialog notice(pinPadDialog, false);
    crypttest::CapturedLog log;
    notice.Show(DialogType::InitCard, PinType::SOPIN);
    notice.Hide();
    EXPECT_TRUE(framework->Calls().empty());
    notice.Arm(true);
    EXPECT_TRUE(notice.IsArmed());
    notice.Show(DialogType::InitCard, PinType::SOPIN);
    notice.Hide();
    notice.Arm(false);
    // Hiding after disarming is logged with NO and adds no third call to the framework. Code that
    // disarms a notice while it is displayed therefore has to hide it first.
    notice.Hide();
    EXPECT_EQ((Strings{"PINPadDialogP kind=4 pin=2 action=1", "PINPadDialogP kind=4 pin=2 action=2"}),
              framework->Calls());
    // The capture can hold lines from other parts of the library, so the notice's own lines are
    // filtered out and then compared as an exact sequence.
    Strings lines;
    for (const auto& line : log.Lines())
        if (line.second.find("Pkcs11PinPadDialog") != std::string::npos)
            lines.push_back(line.second);
    EXPECT_EQ(
        (Strings{"Opening Pkcs11PinPadDialog: NO", "Closing Pkcs11PinPadDialog: NO", "Pkcs11PinPadDialog is ARMED!",
                 "Opening Pkcs11PinPadDialog: YES", "Closing Pkcs11PinPadDialog: YES",
                 "Pkcs11PinPadDialog is NOT ARMED!", "Closing Pkcs11PinPadDialog: NO"}),
        lines);
    // A notice without the framework's function shows nothing.
    Pkcs11PinPadDialog absent(nullptr, true);
    // Armed but without a function to call: Show and Hide must simply return. There is nothing to
    // compare, so the check is that neither of them calls through the null pointer.
    absent.Show(DialogType::Login, PinType::UserPIN);
    absent.Hide();
}

// ---- the manager --------------------------------------------------------------------------

class ManagerTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the tests share one initialised library.
    static void SetUpTestSuite() { ASSERT_TRUE(QELCrypt2_Initialize(0)); }

    // The requirement is checked before anything is created, because the token below depends on
    // SoftHSM2. The token and the module's control object are made anew for each test, so objects
    // and recorded calls do not carry over.
    void SetUp() override {
        TOLVANE_REQUIRE(tolvane_testing::SoftHsmNeeds());
        token = std::make_unique<SoftHsmToken>(kLabel, kPin, "87654321");
        control = std::make_unique<TestPkcs11Module>();
    }
    // The manager is one object for the whole process, so each test has to leave it empty.
    // Finalize comes first, while the module and the token still exist. It keeps the current card,
    // so an empty Card is put in its place before the control object and the token go.
    void TearDown() override {
        manager().Finalize();
        manager().SetCurrentCard(Card());
        control.reset();
        token.reset();
    }

    static Pkcs11Manager& manager() { return Pkcs11Manager::GetInstance(); }
    // A function-local static, so the c_str() pointers taken from it, such as those stored in the
    // case table below, stay valid for the rest of the process.
    static const std::wstring& ModulePath() {
        static const std::wstring path = Wide(TestPkcs11Module::Path());
        return path;
    }

    // Needs an initialised manager, since GetModule returns null before that. Readers without a
    // supported card are passed over before their card information is read, and the label then
    // separates the test token from other slots. A missing token throws, which fails the test at
    // once instead of handing back some other reader.
    Reader& TokenReader() {
        for (const auto& reader : manager().GetModule()->GetReaders(true, false))
            if (reader->IsSupportedCardPresent() && reader->GetCardInfo().GetLabel() == Wide(kLabel))
                return *reader;
        throw std::runtime_error("the test token is not among the readers");
    }

    std::unique_ptr<SoftHsmToken> token;
    std::unique_ptr<TestPkcs11Module> control;
};

TEST_F(ManagerTest, InitialiseRefusesWhatCannotBeLoaded) {
    FakePinDialogFramework framework;
    const std::wstring relative = L"libsofthsm2.so";
    struct Case {
        // Plain pointers, as the exported function takes them. The wide strings behind them are
        // locals or literals that outlive the table.
        const wchar_t* module;
        const wchar_t* engine;
    };
    const std::wstring engine = Wide(kEngine);
    const std::wstring missing = L"/nonexistent/tolvane/libmodule.so";
    const Case cases[] = {
        {nullptr, nullptr},                                         // no module
        {relative.c_str(), nullptr},                                // a module path that is not absolute
        {missing.c_str(), nullptr},                                 // a module that is not there
        {ModulePath().c_str(), L"pkcs11.so"},                       // an engine path that is not absolute
        {ModulePath().c_str(), L"/nonexistent/tolvane/pkcs11.so"},  // an engine that is not there
    };
    // The first three rows fail on the module path and the last two on the engine path, after a
    // usable module path has been given. In both groups nothing may stay loaded, so each row
    // starts from the same empty state as the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.module ? "module" : "null") << " " << (c.engine ? "engine" : ""));
        EXPECT_FALSE(QELCrypt2_InitializePkcs11(c.module, c.engine));
        EXPECT_EQ(nullptr, manager().GetModule());
        EXPECT_FALSE(QELCrypt2Lib::Pkcs11Engine::IsLoaded());
    }
    // A module refused by the engine step was finalised again.
    EXPECT_EQ(control->Calls("C_Initialize").size(), control->Calls("C_Finalize").size());
    // Uninitialising succeeds even though none of the attempts above left anything loaded.
    EXPECT_TRUE(QELCrypt2_UninitializePkcs11());
}

TEST_F(ManagerTest, WithoutTheFrameworkDialogModeWorksWithoutDialogsAndEngineModeFails) {
    FakePinDialogFramework absent(kNoFramework);
    // The engine path given here is a proper absolute one, but engine mode also needs the
    // framework's PIN callback. The whole call fails, and the module must be finalised as often as
    // it was initialised.
    EXPECT_FALSE(QELCrypt2_InitializePkcs11(ModulePath().c_str(), Wide(kEngine).c_str()));
    EXPECT_EQ(nullptr, manager().GetModule());
    EXPECT_EQ(control->Calls("C_Initialize").size(), control->Calls("C_Finalize").size());
    // Clears the recorded calls of the failed attempt, so that the counts of exactly one
    // C_Initialize and one C_Finalize below belong to the dialog-mode start alone.
    control->Configure("reset");

    ASSERT_TRUE(QELCrypt2_InitializePkcs11(ModulePath().c_str(), nullptr));
    PKCS11Module* module = manager().GetModule();
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(nullptr, manager().GetPinDialog());
    EXPECT_EQ(nullptr, manager().GetPinPadDialog());
    EXPECT_EQ(nullptr, manager().GetEnginePinCb());
    EXPECT_EQ(nullptr, manager().GetEngine());
    // A second initialisation keeps what is loaded.
    EXPECT_TRUE(QELCrypt2_InitializePkcs11(Wide(SoftHsmToken::ModulePath()).c_str(), nullptr));
    // The second call named a different module path and still returned true. The unchanged pointer
    // and the single C_Initialize show that the path was ignored; switching modules takes an
    // uninitialise first.
    EXPECT_EQ(module, manager().GetModule());
    EXPECT_EQ(1u, control->Calls("C_Initialize").size());

    EXPECT_TRUE(QELCrypt2_UninitializePkcs11());
    EXPECT_EQ(nullptr, manager().GetModule());
    EXPECT_EQ(1u, control->Calls("C_Finalize").size());
    EXPECT_TRUE(QELCrypt2_UninitializePkcs11());  // nothing loaded
}

TEST_F(ManagerTest, TheCurrentCardGetsTheManagersDialogs) {
    FakePinDialogFramework framework;
    ASSERT_TRUE(QELCrypt2_InitializePkcs11(ModulePath().c_str(), nullptr));
    ASSERT_NE(nullptr, manager().GetPinDialog());
    ASSERT_NE(nullptr, manager().GetPinPadDialog());
    EXPECT_TRUE(manager().GetPinPadDialog()->IsArmed());

    // The card from the reader carries no dialogs of the manager's that this test relies on;
    // SetCurrentCard is the step after which the card must point to them.
    manager().SetCurrentCard(TokenReader().GetCard(false));
    Card& card = manager().GetCurrentCard();
    EXPECT_EQ(manager().GetPinDialog(), card.m_pinDialog);
    EXPECT_EQ(manager().GetPinPadDialog(), card.m_pinPadDialog);
    // The handle is copied as a number, because card is a reference to the manager's current card
    // and cannot be counted on to show the old session once the card is replaced.
    const CK_SESSION_HANDLE first = card.m_session.GetHandle();

    // The next card closes the previous card's session.
    control->Configure("reset");
    manager().SetCurrentCard(TokenReader().GetCard(false));
    EXPECT_EQ((Strings{"C_CloseSession"}), control->Calls("C_CloseSession"));
    EXPECT_NE(first, manager().GetCurrentCard().m_session.GetHandle());

    // The card logs in through the framework's dialog.
    framework.Configure(std::string("pin ") + kPin);
    // No PIN is passed, so the card has to ask its dialog. The recorded call has the same kind=1
    // pin=1 as a user login in the dialog test above.
    manager().GetCurrentCard().Login(UserType::User);
    manager().GetCurrentCard().Logout();
    EXPECT_EQ((Strings{"PINDialogP kind=1 pin=1"}), framework.Calls());

    // Finalize closes the session and keeps the dialogs; a new dialog-mode
    // start replaces them, and the current card follows.
    Pkcs11PinDialog* old = manager().GetPinDialog();
    EXPECT_TRUE(QELCrypt2_UninitializePkcs11());
    EXPECT_FALSE(manager().GetCurrentCard().m_session.IsOpen());
    // The old pointer is compared here, before the next start replaces the dialogs. After that
    // start it may no longer point to a live object and must not be followed.
    EXPECT_EQ(old, manager().GetPinDialog());
    ASSERT_TRUE(QELCrypt2_InitializePkcs11(ModulePath().c_str(), nullptr));
    // The card holds plain pointers to dialogs that the manager replaces. If the card were not
    // updated along with them, its next login would go through a dialog that is gone.
    EXPECT_EQ(manager().GetPinDialog(), manager().GetCurrentCard().m_pinDialog);
    EXPECT_EQ(manager().GetPinPadDialog(), manager().GetCurrentCard().m_pinPadDialog);
}

TEST_F(ManagerTest, KeySearchesGoByTheIdentifier) {
    FakePinDialogFramework absent(kNoFramework);
    // Sets up two identifiers with different halves present: 07 has a key pair but no certificate,
    // and 09 below has a certificate but no key. A search by identifier must succeed for the first
    // and fail for the second.
    token->GenerateKeyPair("EC:prime256v1", "07", "pair");
    tolvane_testing::TempDir dir;
    const auto lone = tolvane_testing::MakeSelfSignedCert(dir.Path(), "lone", "/CN=lone");
    ASSERT_EQ(0, token
                     ->Tool({"--login", "--pin", kPin, "--write-object", lone.derPath, "--type", "cert", "--id", "09",
                             "--label", "lone"})
                     .exitCode);
    ASSERT_TRUE(QELCrypt2_InitializePkcs11(ModulePath().c_str(), nullptr));
    manager().SetCurrentCard(TokenReader().GetCard(false));
    // PKCS#11 hides private objects until the user has logged in, so the private key search
    // depends on this. The PIN goes straight to the session because the manager has no dialogs
    // here.
    manager().GetCurrentCard().m_session.Login(UserType::User, Wide(kPin));

    X509Certificate pairCert, loneCert;  // templates with the identifiers
    // Only the identifier is set, with no encoded certificate. The byte 07 equals the id given to
    // GenerateKeyPair, and that alone leads to the public key; the public key found then leads to
    // the private one.
    pairCert.m_id.SetValue(Array("\x07"));
    loneCert.m_id.SetValue(Array("\x09"));

    std::unique_ptr<PublicKey> publicKey;
    ASSERT_TRUE(manager().FindPublicKey(&pairCert, publicKey));
    ASSERT_NE(nullptr, dynamic_cast<ECPublicKey*>(publicKey.get()));
    std::unique_ptr<PrivateKey> privateKey;
    ASSERT_TRUE(manager().FindPrivateKey(publicKey.get(), privateKey));
    EXPECT_NE(nullptr, dynamic_cast<ECPrivateKey*>(privateKey.get()));

    // Nothing found: false, the output untouched.
    PublicKey* kept = publicKey.get();
    EXPECT_FALSE(manager().FindPublicKey(&loneCert, publicKey));
    EXPECT_EQ(kept, publicKey.get());
    EXPECT_FALSE(manager().FindPublicKey(nullptr, publicKey));
    EXPECT_FALSE(manager().FindPrivateKey(nullptr, privateKey));
    EXPECT_EQ(nullptr, manager().GetPrivateKey(&loneCert));

    // Does both searches in one step and wraps the result. The certificate template gives the
    // identifier, and the EC type of the token's key decides that a Pkcs11KeyEC comes back.
    std::unique_ptr<QELCrypt2Lib::CryptKey> key = manager().GetPrivateKey(&pairCert);
    ASSERT_NE(nullptr, dynamic_cast<QELCrypt2Lib::Pkcs11KeyEC*>(key.get()));
    EXPECT_TRUE(key->IsCardBacked());
    // The card-backed key's public half is the token's key.
    const std::string der = token->PublicKeyDer("pair");
    // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets a copy and
    // der keeps its own start.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    qelssl::Owner<EVP_PKEY> expected(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    // Compared with 1 and not just tested for truth, since EVP_PKEY_eq returns negative values
    // when the keys cannot be compared.
    EXPECT_EQ(1, EVP_PKEY_eq(expected.get(), key->GetEVP_PKEY()));
    manager().GetCurrentCard().m_session.Logout();
}

// ---- keys from token objects ----------------------------------------------------------------

// The uncompressed point of a fresh key of the curve, and the key.
std::string FreshPoint(qelssl::Owner<EVP_PKEY>& key, const char* curve = "P-256") {
    key.reset(EVP_EC_gen(curve));
    // Sized for the largest curve used here: one format byte and two 66-byte coordinates of P-521
    // make 133. A P-256 point fills 1 + 2 * 32 = 65 of them, so the string is cut to the length
    // that OpenSSL reports.
    unsigned char point[133];
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", point, sizeof point, &length);
    return std::string(reinterpret_cast<const char*>(point), length);
}

// The DER of the named curves P-256 (prime256v1) and P-521 (secp521r1).
const std::string kP256Params("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10);
// The explicit length is needed because the sixth byte is zero. It counts the tag 06, the length
// byte 05 and five bytes of identifier, 7 in all.
const std::string kP521Params("\x06\x05\x2B\x81\x04\x00\x23", 7);

// Tokens may give an EC point bare or wrapped in a DER OCTET STRING, and both forms must produce
// the same key. They cannot be told apart by the first byte, which is 04 in both: the mark of an
// uncompressed point in one, the OCTET STRING tag in the other.
TEST(CardKeyConstruction, PublicKeysFromTokenAttributes) {
    qelssl::Owner<EVP_PKEY> fresh, fresh521;
    const std::string point = FreshPoint(fresh);
    const std::string wrapped = std::string("\x04\x41", 2) + point;  // DER OCTET STRING
    // 521 bits take 66 bytes a coordinate: the bare point has 133 bytes.
    const std::string point521 = FreshPoint(fresh521, "P-521");
    // Lengths above 127 take DER's long form: 81 says that one length byte follows, and 85 is 133.
    // The P-256 wrapper above needs just the one byte 41, which is 65.
    const std::string wrapped521 = std::string("\x04\x81\x85", 3) + point521;
    std::string offCurve = point;
    // Byte 0 is the format mark, 1 to 32 are X and 33 to 64 are Y, so this flips a bit inside Y.
    // The point keeps its length and format, and only the curve equation can expose it.
    offCurve[40] ^= 0x01;
    struct Case {
        const char* name;
        std::string params;
        std::string point;
        std::wstring failure;  // "no exception" when the key is built
        // Not owned: it points to one of the fresh keys, which are declared before the table and
        // outlive it. Rows that expect a failure leave it null.
        EVP_PKEY* expected = nullptr;
    };
    const Case cases[] = {
        {"raw point", kP256Params, point, L"no exception", fresh.get()},
        {"wrapped point", kP256Params, wrapped, L"no exception", fresh.get()},
        {"raw P-521 point", kP521Params, point521, L"no exception", fresh521.get()},
        {"wrapped P-521 point", kP521Params, wrapped521, L"no exception", fresh521.get()},
        {"no parameters", "\x05\x00", point, L"101 Failed to convert EC parameters from DER"},
        {"point not decoded", kP256Params, "\x04\x02\x01\x02", L"101 Failed to get point parameters from DER."},
        // OpenSSL 3.0 checks the curve equation when it decodes a point.
        {"off the curve", kP256Params, offCurve, L"101 Failed to get point parameters from DER."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ECPublicKey object;
        object.m_ecParams.SetValue(Array(c.params));
        object.m_ecPoint.SetValue(Array(c.point));
        qelssl::Owner<EVP_PKEY> key;
        // The result is assigned inside the lambda, so key stays empty when the call throws. That
        // is why the comparison below runs only if there is a key.
        EXPECT_EQ(c.failure, crypttest::FailureOf([&] { key = QELCrypt2Lib::CreatePublicKeyEVP(&object); }));
        if (key) {
            EXPECT_EQ(1, EVP_PKEY_eq(c.expected, key.get()));
        }
    }

    RSAPublicKey rsa;
    rsa.m_modulus.SetValue(Array("\xC1\x23"));
    EXPECT_THROW(QELCrypt2Lib::CreatePublicKeyEVP(&rsa), Exceptions::InvalidOperation);  // no exponent
    // An attribute set to an empty array differs from an unset one. Reading it no longer throws
    // InvalidOperation, so the call gets as far as its own check for empty input and fails with
    // code 102.
    rsa.m_publicExponent.SetValue(qelstd::QELArray<unsigned char>());
    EXPECT_EQ(L"102 CreatePublicKeyRSA() one from input parameters is empty!",
              crypttest::FailureOf([&] { QELCrypt2Lib::CreatePublicKeyEVP(&rsa); }));
    EXPECT_EQ(L"102 pPublicKey is null", crypttest::FailureOf([] {
                  QELCrypt2Lib::CreatePublicKeyEVP(static_cast<const RSAPublicKey*>(nullptr));
              }));
    EXPECT_EQ(L"102 pPublicKey is null",
              crypttest::FailureOf([] { QELCrypt2Lib::CreatePublicKeyEVP(static_cast<const ECPublicKey*>(nullptr)); }));

    // CreateKey by key type: null for null and types other than RSA and EC;
    // an unset type throws.
    EXPECT_EQ(nullptr, QELCrypt2Lib::Pkcs11Key::CreateKey(nullptr));
    KeyObject untyped;
    EXPECT_THROW(QELCrypt2Lib::Pkcs11Key::CreateKey(&untyped), Exceptions::InvalidOperation);
    KeyObject aes;
    aes.m_keyType.SetValue(KeyType::AES);
    EXPECT_EQ(nullptr, QELCrypt2Lib::Pkcs11Key::CreateKey(&aes));
}

TEST_F(ManagerTest, PrivatePartsAreReadOnlyFromExportableKeys) {
    FakePinDialogFramework absent(kNoFramework);
    ASSERT_TRUE(QELCrypt2_InitializePkcs11(ModulePath().c_str(), nullptr));
    // Passes true, where the other tests pass false: this test creates objects on the token, and
    // PKCS#11 allows that only in a read/write session.
    manager().SetCurrentCard(TokenReader().GetCard(true));
    Session& session = manager().GetCurrentCard().m_session;
    session.Login(UserType::User, Wide(kPin));

    // Key pairs made on the token: sensitive and not, RSA and EC.
    struct Pair {
        std::unique_ptr<PublicKey> publicKey;
        std::unique_ptr<PrivateKey> privateKey;
    };
    // Builds the two templates, has the token generate the pair and returns both halves as owned
    // objects. With exportable set, the private half is extractable and not sensitive; otherwise
    // it is the reverse, and the token will not reveal its value.
    auto generate = [&](bool rsa, bool exportable) {
        std::unique_ptr<PublicKey> publicTemplate;
        std::unique_ptr<PrivateKey> privateTemplate;
        if (rsa) {
            // Kept under its own type until the RSA attributes are set, since they are not
            // reachable through the PublicKey pointer it is then moved into.
            auto pub = std::make_unique<RSAPublicKey>();
            pub->m_modulusBits.SetValue(2048);
            pub->m_publicExponent.SetValue(Array(std::string("\x01\x00\x01", 3)));
            publicTemplate = std::move(pub);
            privateTemplate = std::make_unique<RSAPrivateKey>();
        } else {
            auto pub = std::make_unique<ECPublicKey>();
            pub->m_ecParams.SetValue(Array(kP256Params));
            publicTemplate = std::move(pub);
            privateTemplate = std::make_unique<ECPrivateKey>();
        }
        for (KeyObject* key :
             {static_cast<KeyObject*>(publicTemplate.get()), static_cast<KeyObject*>(privateTemplate.get())}) {
            key->m_token.SetValue(true);
            key->m_label.SetValue(rsa ? L"rsa" : L"ec");
            // Both halves get the same identifier, but it depends on exportable alone, so the RSA
            // and EC pairs of one kind share it. That does no harm here because the keys are taken
            // from the generation call and not searched for.
            key->m_id.SetValue(Array(exportable ? "\x11" : "\x12"));
        }
        publicTemplate->m_private.SetValue(false);
        publicTemplate->m_verify.SetValue(true);
        privateTemplate->m_private.SetValue(true);
        privateTemplate->m_sign.SetValue(true);
        privateTemplate->m_sensitive.SetValue(!exportable);
        privateTemplate->m_extractable.SetValue(exportable);
        // GenerateKeyPair hands the new objects back through plain pointers, and the Pair takes
        // ownership of them at once.
        PublicKey* publicKey = nullptr;
        PrivateKey* privateKey = nullptr;
        session.GenerateKeyPair(rsa ? MechanismType::RsaPkcsKeyPairGen : MechanismType::EcKeyPairGen,
                                publicTemplate.get(), privateTemplate.get(), &publicKey, &privateKey);
        return Pair{std::unique_ptr<PublicKey>(publicKey), std::unique_ptr<PrivateKey>(privateKey)};
    };

    Pair rsa = generate(true, true);
    QELCrypt2Lib::Pkcs11KeyRSA rsaKey(dynamic_cast<RSAPublicKey*>(rsa.publicKey.get()),
                                      dynamic_cast<RSAPrivateKey*>(rsa.privateKey.get()));
    EXPECT_EQ(QELCrypt2Lib::CryptKey::cptKeyTypeRSAKeyPair, rsaKey.GetKeyType());
    EXPECT_TRUE(rsaKey.HasSignCallback());
    // Decryption runs in software with the exponent read from the token.
    const qelstd::QELArray<unsigned char> secret = Array("decrypted in software");
    // The public half encrypts and the private half must undo it with the same padding. PKCS#1
    // padding takes at least 11 of the 256 bytes of a 2048-bit key, so the 21-byte text fits
    // easily.
    const qelstd::QELArray<unsigned char> cipher =
        rsaKey.PublicEncrypt(secret, QELCrypt2Lib::CryptKeyRSA::cptRSAPaddingPKCS1);
    QELCrypt2Lib::CryptArray plain = rsaKey.PrivateDecrypt(cipher, QELCrypt2Lib::CryptKeyRSA::cptRSAPaddingPKCS1);
    EXPECT_EQ(std::string("decrypted in software"), std::string(plain.begin(), plain.end()));

    Pair ec = generate(false, true);
    QELCrypt2Lib::Pkcs11KeyEC ecKey(dynamic_cast<ECPublicKey*>(ec.publicKey.get()),
                                    dynamic_cast<ECPrivateKey*>(ec.privateKey.get()));
    EXPECT_EQ(QELCrypt2Lib::CryptKey::cptKeyTypeECKeyPair, ecKey.GetKeyType());

    // Generating a sensitive pair succeeds; the refusal comes from the constructor of the
    // card-backed key, which cannot read the private value. The EC pair below must end in the same
    // error.
    Pair sensitiveRsa = generate(true, false);
    EXPECT_EQ(L"107 The private half of this key cannot be exported", crypttest::FailureOf([&] {
                  QELCrypt2Lib::Pkcs11KeyRSA(dynamic_cast<RSAPublicKey*>(sensitiveRsa.publicKey.get()),
                                             dynamic_cast<RSAPrivateKey*>(sensitiveRsa.privateKey.get()));
              }));
    Pair sensitiveEc = generate(false, false);
    EXPECT_EQ(L"107 The private half of this key cannot be exported", crypttest::FailureOf([&] {
                  QELCrypt2Lib::Pkcs11KeyEC(dynamic_cast<ECPublicKey*>(sensitiveEc.publicKey.get()),
                                            dynamic_cast<ECPrivateKey*>(sensitiveEc.privateKey.get()));
              }));
    session.Logout();
}

}  // namespace
