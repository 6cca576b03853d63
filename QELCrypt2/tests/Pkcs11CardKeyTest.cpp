// The PKCS#11 signing engine in dialog mode over the test module and
// SoftHSM2, with the stand-in for the PIN-dialog framework: CMS signatures
// (CMS_sign) and PKCS#10 requests signed by card-backed keys and checked by
// `openssl cms -verify` and `openssl req -verify`, what the card is asked to
// sign (the test module's call record), card failures parked inside the
// callbacks and rethrown after OpenSSL returned, the manager's states, the
// keys built from token objects and the PIN dialogs.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <functional>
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
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/Pkcs11Key.h"
#include "QELCrypt2/Pkcs11Manager.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/SignerCms.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELLogging/QELLog.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/tokens/FakePinDialogFramework.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/RecordingLogger.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"
#include "tolvane_testing/common/Requirements.h"

using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::CryptKey;
using QELCrypt2Lib::Pkcs11Key;
using QELCrypt2Lib::Pkcs11Manager;
using tolvane_testing::FakePinDialogFramework;
using tolvane_testing::SoftHsmToken;
using tolvane_testing::TestPkcs11Module;
using Strings = std::vector<std::string>;

using crypttest::Narrow;
using crypttest::Wide;

namespace {

// TokenReader() compares this label with that of each supported card it meets, so other tokens on
// the machine are passed over.
const char kLabel[] = "card";
const char kPin[] = "1234";

// What a call threw: "CryptException <number>", or the PKCS#11 layer's
// class with its return value; "none" when it returned.
std::string Thrown(const std::function<void()>& call) {
    // Catch clauses are tried from the top, so the ones that can report a number stand before the
    // general one. An exception of any other type is not turned into text and leaves the function.
    try {
        call();
        return "none";
    } catch (const CryptException& e) {
        return "CryptException " + std::to_string(e.GetErrorNumber());
    } catch (const QELCertMgrc::Exceptions::CardError& e) {
        // The name comes from the object itself, so a class derived from CardError shows its own
        // name. Everything up to the last colon is cut: "A::B::InvalidArgument" becomes
        // "InvalidArgument". With no colon rfind gives npos, npos + 1 wraps to 0, and the whole
        // name stays.
        std::string name = e.GetClassName();
        char rv[32];
        std::snprintf(rv, sizeof rv, " rv=0x%lx", e.GetReturnValue());
        return name.substr(name.rfind(':') + 1) + rv;
    } catch (const qelstd::QELException& e) {
        std::string name = e.GetClassName();
        return name.substr(name.rfind(':') + 1);
    }
}

// OpenSSL's i2d functions report failure with a negative length. That must not reach the string
// constructor, where it would turn into a huge size, so zero and negative lengths both give an
// empty string.
std::string Der(const unsigned char* data, int length) {
    return length > 0 ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

// A CMS SignedData over `content` (detached) by the key and certificate,
// through CMS_sign; with `pss` the signer gets RSA-PSS (salt as long as the
// digest). Empty when OpenSSL fails.
std::string SignCms(X509* cert, EVP_PKEY* key, bool pss, const std::string& content) {
    // The BIO reads the string's own memory without copying it, so `content` has to outlive it.
    // The explicit size lets the content hold zero bytes.
    qelssl::Owner<BIO> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_BINARY keeps OpenSSL from translating line ends before hashing, and CMS_DETACHED leaves
    // the content out of the message. The verifier therefore needs exactly the same bytes from
    // elsewhere; see CmsVerifies.
    const unsigned int flags = CMS_BINARY | CMS_DETACHED;
    qelssl::Owner<CMS_ContentInfo> cms;
    if (!pss) {
        // Without CMS_PARTIAL this one call also finalises the message, so the card is asked for
        // its signature before CMS_sign returns. A failure there shows up as a null result.
        cms.reset(CMS_sign(cert, key, nullptr, in.get(), flags));
    } else {
        // The PSS settings must be in place before the signature is made, so the message is built
        // in steps: an empty partial structure, then a signer whose key context CMS_KEY_PARAM
        // opens for changes, then CMS_final, which hashes the content and signs. Calling CMS_final
        // earlier would sign with the default padding.
        cms.reset(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
        CMS_SignerInfo* signer =
            cms ? CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), flags | CMS_PARTIAL | CMS_KEY_PARAM) : nullptr;
        // A failure in either step above ends as a null `ctx`, so the one test below covers the
        // structure, the signer and the context. The context belongs to the signer and is not
        // freed here.
        EVP_PKEY_CTX* ctx = signer ? CMS_SignerInfo_get0_pkey_ctx(signer) : nullptr;
        if (!ctx || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
            CMS_final(cms.get(), in.get(), nullptr, flags) != 1)
            cms.reset();
    }
    if (!cms)
        return std::string();
    // i2d allocates the buffer itself when it is handed a null pointer. The returned string is a
    // copy made before `owner` goes out of scope and frees that buffer.
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    qelssl::OpensslBytes owner(der);
    return Der(der, length);
}

// A PKCS#10 request for the key, signed with it (SHA-256; RSA-PSS with
// `pss`), as PEM. Empty when OpenSSL fails.
std::string SignRequest(EVP_PKEY* key, bool pss) {
    qelssl::Owner<X509_REQ> req(X509_REQ_new());
    qelssl::Owner<X509_NAME> name(X509_NAME_new());
    // The first -1 lets OpenSSL measure the text, the second appends the entry at the end of the
    // name, and 0 makes it a component of its own.
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Card key"), -1,
                               -1, 0);
    qelssl::Owner<EVP_MD_CTX> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* ctx = nullptr;
    // Version 0 is the encoding of a version 1 request. The chain stops at the first failure, so
    // `ctx` is used below only after EVP_DigestSignInit has filled it. The digest context `md`
    // owns `ctx`, which must not be freed separately.
    bool ok = X509_REQ_set_version(req.get(), 0) == 1 && X509_REQ_set_subject_name(req.get(), name.get()) == 1 &&
              X509_REQ_set_pubkey(req.get(), key) == 1 &&
              EVP_DigestSignInit(md.get(), &ctx, EVP_sha256(), nullptr, key) == 1;
    // The padding is set between the init and the signing call. X509_REQ_sign_ctx takes both the
    // signature and the algorithm identifier it writes into the request from this context, so the
    // two agree.
    if (ok && pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
    // This is where the card is asked to sign. The function returns the signature's length, so
    // zero or less means failure, and a card error leaves here as an empty string.
    if (!ok || X509_REQ_sign_ctx(req.get(), md.get()) <= 0)
        return std::string();
    qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(out.get(), req.get());
    // `text` points into the BIO's own buffer and is not terminated by a zero byte. The string is
    // made with the explicit length while `out` is still alive.
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

// A token with an RSA and a P-256 key pair, each with a certificate of the
// test PKI on the token (same CKA_ID), made once for the suite.
struct Token {
    // The order matters: a certificate can be issued only once its key pair exists, because
    // IssueForKey takes the public key read back from the token. The certificate then goes to the
    // token under the ID of its key pair, "01" for RSA and "02" for EC.
    Token() : token(kLabel, kPin, "87654321") {
        token.GenerateKeyPair("rsa:2048", "01", "rsa");
        token.GenerateKeyPair("EC:prime256v1", "02", "ec");
        rsa = pki.IssueForKey("rsa", "/C=CZ/O=Tolvane Test/CN=Card RSA", token.PublicKeyDer("rsa"));
        ec = pki.IssueForKey("ec", "/C=CZ/O=Tolvane Test/CN=Card EC", token.PublicKeyDer("ec"));
        WriteCertificate(rsa, "01", "rsa");
        WriteCertificate(ec, "02", "ec");
    }
    void WriteCertificate(const tolvane_testing::IssuedCert& cert, const std::string& id, const std::string& label) {
        const std::string path = pki.File(label + ".cert.der");
        tolvane_testing::WriteFile(path, cert.der);
        // Writing to the token is left to an external tool that logs in with the user PIN. Its
        // exit code is the only sign of failure, hence the check below. The exception leaves the
        // Token constructor, so no half-filled token reaches the tests.
        auto result = token.Tool(
            {"--login", "--pin", kPin, "--write-object", path, "--type", "cert", "--id", id, "--label", label});
        if (result.exitCode != 0)
            throw std::runtime_error("pkcs11-tool --write-object: " + result.err);
    }

    SoftHsmToken token;
    tolvane_testing::TestPki pki;
    tolvane_testing::IssuedCert rsa;
    tolvane_testing::IssuedCert ec;
};

class CardKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        // `token_` stays null when SoftHSM2 is not available, and also when the constructor
        // throws, since the assignment is then never reached. SetUp and TearDown both test for
        // that.
        if (SoftHsmToken::Available())
            token_ = new Token();
    }
    static void TearDownTestSuite() {
        delete token_;
        token_ = nullptr;
    }

    void SetUp() override {
        TOLVANE_REQUIRE(tolvane_testing::SoftHsmNeeds());
        ASSERT_NE(token_, nullptr);
        // OpenSSL's error queue belongs to the thread and survives from test to test. Old entries
        // could be taken for those of a signing callback.
        ERR_clear_error();
        // The logger comes first so that the steps after it are recorded as well, and the card
        // comes last because TokenReader() asks the manager for its module, which has to be
        // initialised by then.
        logger = std::make_unique<tolvane_testing::RecordingLogger>();
        ASSERT_TRUE(QELCrypt2_InitializeLogging(&logger->Table(), false));
        framework = std::make_unique<FakePinDialogFramework>();
        framework->Configure(std::string("pin ") + kPin);
        control = std::make_unique<TestPkcs11Module>();
        control->Configure("record-sign");
        ASSERT_TRUE(QELCrypt2_InitializePkcs11(Wide(TestPkcs11Module::Path()).c_str(), nullptr));
        manager().SetCurrentCard(TokenReader().GetCard(false));
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp stopped early. Without a token the members
        // below were never created, and `logger` would be dereferenced while null.
        if (!token_)
            return;
        EXPECT_TRUE(QELCrypt2_UninitializePkcs11());
        // The manager is a single instance that outlives the test, so an empty card replaces the
        // one taken from the module that was just uninitialised.
        manager().SetCurrentCard(QELCertMgrc::Card());
        control.reset();
        framework.reset();
        // No PIN reaches a log.
        for (const auto& record : logger->Records())
            EXPECT_EQ(std::wstring::npos, record.text.find(Wide(kPin))) << Narrow(record.text);
        // No logger outlives the recorder that created it.
        QELCrypt2_UnInitializeLogging();
        QELLog::SetLogger(nullptr);
        QELLog::SetLevel(QELLog::LogLevel::None);
        QELCrypt2Lib::CryptLogger::Initialize(nullptr);
        // The recorder goes last: its records are read above, and the logging layers hold its
        // table until they are detached.
        logger.reset();
    }

    static Pkcs11Manager& manager() { return Pkcs11Manager::GetInstance(); }

    QELCertMgrc::Reader& TokenReader() {
        // The presence test comes before the label, so card information is read only from readers
        // that hold a supported card. The first match wins, and the caller gets a reference to the
        // reader itself, not a copy.
        for (const auto& reader : manager().GetModule()->GetReaders(true, false))
            if (reader->IsSupportedCardPresent() && reader->GetCardInfo().GetLabel() == Wide(kLabel))
                return *reader;
        throw std::runtime_error("the test token is not among the readers");
    }

    // The token's certificate object with the label.
    std::unique_ptr<QELCertMgrc::X509Certificate> TokenCertificate(const std::string& label) {
        // The search runs in the session of the manager's current card, so a card has to be set
        // first. Signing is not involved and no login is made here.
        auto objects = manager().GetCurrentCard().m_session.FindObjects(QELCertMgrc::Session::Certificates);
        for (auto& object : objects) {
            auto* cert = dynamic_cast<QELCertMgrc::X509Certificate*>(object.get());
            if (cert && cert->m_label.GetValue() == Wide(label)) {
                // Ownership moves from the list to the returned pointer. Without the release both
                // would delete the same object; the objects that did not match are deleted with
                // the list.
                object.release();
                return std::unique_ptr<QELCertMgrc::X509Certificate>(cert);
            }
        }
        throw std::runtime_error("no certificate " + label + " on the token");
    }

    // The crypto library's certificate with the card-backed key of its key
    // pair attached (the attachment copies the key through the engine).
    QELCrypt2Lib::X509Certificate CertificateWithKey(const std::string& label) {
        // Any label other than "rsa" picks the EC certificate here. A label the token does not
        // have still fails, because TokenCertificate throws for it below.
        const tolvane_testing::IssuedCert& issued = label == "rsa" ? token_->rsa : token_->ec;
        QELCrypt2Lib::X509Certificate cert(reinterpret_cast<const unsigned char*>(issued.der.data()),
                                           static_cast<long>(issued.der.size()));
        // The token's certificate object is a temporary that is destroyed at the end of this
        // statement, and the key is used after that.
        std::unique_ptr<CryptKey> key = manager().GetPrivateKey(TokenCertificate(label).get());
        if (!key)
            throw std::runtime_error("no card key for " + label);
        cert.SetPrivateKey(key.get());
        return cert;
    }

    // Errors have to be fetched from the key attached to the certificate, because its EVP_PKEY is
    // the one given to OpenSSL. The key first obtained from the manager is a different object. The
    // reference is valid only while `cert` lives.
    static const Pkcs11Key& CardKeyOf(const QELCrypt2Lib::X509Certificate& cert) {
        const auto* key = dynamic_cast<const Pkcs11Key*>(cert.GetPrivateKey());
        if (!key)
            throw std::runtime_error("the attached key is not card-backed");
        return *key;
    }

    Strings Calls(const std::string& prefix) { return control->Calls(prefix); }

    // Both files have fixed names and are overwritten by each call. When signing failed, `cms` is
    // empty: openssl then exits with an error, and the test fails here with openssl's own message
    // as well as in the caller's expectation.
    bool CmsVerifies(const std::string& cms, const std::string& content) {
        tolvane_testing::WriteFile(dir.File("sig.der"), cms);
        tolvane_testing::WriteFile(dir.File("content"), content);
        // -binary matches CMS_BINARY on the signing side, so the content is hashed byte for byte.
        // The chain is checked up to the test root, while "-purpose any" leaves the certificate's
        // intended use out of the verdict.
        auto result = tolvane_testing::Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                            dir.File("sig.der"), "-content", dir.File("content"), "-CAfile",
                                            token_->pki.Root().pemPath, "-purpose", "any", "-out", "/dev/null"});
        EXPECT_EQ(0, result.exitCode) << result.err;
        return result.exitCode == 0 && result.err.find("Verification successful") != std::string::npos;
    }
    bool RequestVerifies(const std::string& pem) {
        tolvane_testing::WriteFile(dir.File("req.pem"), pem);
        auto result = tolvane_testing::Run({"openssl", "req", "-verify", "-noout", "-in", dir.File("req.pem")});
        EXPECT_EQ(0, result.exitCode) << result.err;
        // The verdict text is required besides the exit code, and both output streams are
        // searched, so it does not matter to which of them openssl prints it.
        return result.exitCode == 0 && (result.out + result.err).find("verify OK") != std::string::npos;
    }

    static Token* token_;
    std::unique_ptr<tolvane_testing::RecordingLogger> logger;
    std::unique_ptr<FakePinDialogFramework> framework;
    std::unique_ptr<TestPkcs11Module> control;
    tolvane_testing::TempDir dir;
};
Token* CardKeyTest::token_ = nullptr;

// The DER DigestInfo header of SHA-256 (RFC 8017 section 9.2).
const char kSha256DigestInfo[] = "3031300D060960864801650304020105000420";

TEST_F(CardKeyTest, CardKeysSignCmsAndRequestsThatOpensslVerifies) {
    struct Case {
        const char* label;
        bool pss;
        const char* mechanism;  // as the card is asked
        size_t signedBytes;     // what C_Sign gets
    };
    // For RSA with PKCS#1 v1.5 the card gets a 19-byte DigestInfo header and the 32-byte SHA-256
    // digest, 51 bytes in all. For PSS OpenSSL does the padding and the card gets a block as long
    // as the 2048-bit modulus. ECDSA takes the bare digest.
    const Case cases[] = {
        {"rsa", false, "mech=0x1", 19 + 32},  // CKM_RSA_PKCS over the DigestInfo
        {"rsa", true, "mech=0x3", 256},       // CKM_RSA_X_509 over OpenSSL's PSS block
        {"ec", false, "mech=0x1041", 32},     // CKM_ECDSA over the digest
    };
    const std::string content = "content signed on the card";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (c.pss ? " PSS" : ""));
        QELCrypt2Lib::X509Certificate cert = CertificateWithKey(c.label);
        EVP_PKEY* key = cert.GetPrivateKey()->GetEVP_PKEY();
        // Form 0 signs a CMS message and form 1 a certificate request with the same key object.
        // The second pass also shows that the key can be used again after the logout that ended
        // the first.
        for (int form = 0; form < 2; ++form) {
            // The reset drops the calls recorded by the previous pass; otherwise the counts of one
            // login and one logout below would add up. It is followed by the settings this pass
            // needs.
            control->Configure("reset\nrecord-sign");
            framework->Configure(std::string("reset\npin ") + kPin);
            if (form == 0)
                EXPECT_TRUE(CmsVerifies(SignCms(cert.GetX509(), key, c.pss, content), content));
            else
                EXPECT_TRUE(RequestVerifies(SignRequest(key, c.pss)));
            EXPECT_NO_THROW(CardKeyOf(cert).ReThrowException());

            // One login through the PIN dialog, one signature, one logout;
            // the dialog does not keep the PIN.
            EXPECT_EQ((Strings{"PINDialogP kind=1 pin=1"}), framework->Calls());
            EXPECT_TRUE(manager().GetPinDialog()->GetPIN().empty());
            EXPECT_EQ((Strings{"C_Login user=1 pin=4"}), Calls("C_Login"));
            EXPECT_EQ(1u, Calls("C_Logout").size());
            const Strings init = Calls("C_SignInit");
            ASSERT_EQ(1u, init.size());
            EXPECT_EQ(std::string("C_SignInit ") + c.mechanism, init[0]);
            // The longer prefix keeps the C_SignInit records out, since "C_Sign" alone begins
            // those too. More than one C_Sign record is accepted, and the last one is examined.
            const Strings sign = Calls("C_Sign data=");
            ASSERT_FALSE(sign.empty());
            const std::string data = sign.back().substr(std::string("C_Sign data=").size());
            // The record holds two hex digits for each byte: 51 bytes give 102 characters, 256
            // give 512 and 32 give 64.
            EXPECT_EQ(2 * c.signedBytes, data.size());
            // The whole mechanism string is compared because "mech=0x1" is also the beginning of
            // the ECDSA value "mech=0x1041". The 38 hex digits of the header have to stand at
            // position 0, which leaves 64 for the digest.
            if (std::string(c.mechanism) == "mech=0x1") {
                EXPECT_EQ(0u, data.find(kSha256DigestInfo)) << data;
            }
        }
    }
}

TEST_F(CardKeyTest, CardFailuresInsideTheCallbackComeBackAfterOpenssl) {
    struct Case {
        const char* label;
        const char* moduleSettings;
        const char* dialogSettings;
        const char* expected;
        // A logout is due only after a login that worked. A refused or cancelled PIN entry never
        // got that far, so no C_Logout is recorded; after C_Sign fails with 0x30 there is exactly
        // one. Cards reported as removed are not logged out either.
        bool loggedOut;  // the card is logged out again after the failure
    };
    const Case cases[] = {
        {"rsa", "inject C_Login 0xA0", "", "CryptException 130", false},         // wrong PIN
        {"ec", "inject C_Login 0xA0", "", "CryptException 130", false},          //
        {"rsa", "inject C_Login 0xA4", "", "CryptException 129", false},         // blocked PIN
        {"rsa", "", "result 1", "CryptException 128", false},                    // the dialog cancelled
        {"ec", "", "pin-hex FF00", "CryptException 128", false},                 // a PIN that is not UTF-8
        {"ec", "inject C_Sign 0x30", "", "CardError rv=0x30", true},             // CKR_DEVICE_ERROR
        {"rsa", "inject C_SignInit 0x82", "", "InvalidArgument rv=0x82", true},  // key handle invalid
        // Last: the module's session stays logged in behind the card, which
        // takes the token for gone.
        {"rsa", "inject C_SignInit 0xE0", "", "CryptException 127", false},  // token removed
        {"ec", "inject C_Sign 0x32", "", "CryptException 127", false},       // removed during the function
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.moduleSettings + c.dialogSettings);
        // A removed token took the previous card's session with it.
        manager().SetCurrentCard(TokenReader().GetCard(false));
        // The certificate is fetched after the new card is set, since the key comes from the
        // manager's current card, and before the failure is configured, so that the injected error
        // meets the signature and not this preparation.
        QELCrypt2Lib::X509Certificate cert = CertificateWithKey(c.label);
        control->Configure(std::string("reset\nrecord-sign\n") + c.moduleSettings);
        // The settings of the case come after the PIN line, so "pin-hex FF00" takes the place of
        // the normal PIN and "result 1" cancels the dialog.
        framework->Configure(std::string("reset\npin ") + kPin + "\n" + c.dialogSettings);
        ERR_clear_error();

        EXPECT_TRUE(SignCms(cert.GetX509(), cert.GetPrivateKey()->GetEVP_PKEY(), false, "data").empty());
        // OpenSSL's queue holds the callback's entry.
        bool callbackEntry = false;
        // ERR_get_error removes the oldest entry, so the loop leaves the queue empty. The CMS code
        // adds entries of its own on the way out, which is why one entry from the key type's
        // library is enough, wherever it stands.
        for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error())
            callbackEntry |= ERR_GET_LIB(e) == (std::string(c.label) == "rsa" ? ERR_LIB_RSA : ERR_LIB_EC);
        EXPECT_TRUE(callbackEntry);
        EXPECT_EQ(c.expected, Thrown([&] { CardKeyOf(cert).ReThrowException(); }));
        EXPECT_EQ(c.loggedOut ? 1u : 0u, Calls("C_Logout").size());
        EXPECT_TRUE(manager().GetPinDialog()->GetPIN().empty());
    }
    // Each failure was logged by the callback through the root logger.
    bool logged = false;
    for (const auto& record : logger->Records())
        logged |= record.level == 2 && record.text.find(L"SignCallback: ") != std::wstring::npos;
    EXPECT_TRUE(logged);
}

// PKCS#11 v2.40 C_Login: a token that is already logged in for the process
// answers CKR_USER_ALREADY_LOGGED_IN. The signature takes that login as its
// own, says so in the log, verifies with openssl cms -verify and logs the
// card out as always; the next signature logs in anew.
TEST_F(CardKeyTest, ALoginThatIsAlreadyThereCountsAsLoggedIn) {
    enum class Holder { OtherCard, SameCard };
    struct Case {
        const char* name;
        const char* label;
        Holder holder;               // whose session logs the token in before the signature
        const char* moduleSettings;  // after that login
    };
    const Case cases[] = {
        {"another card of the process", "rsa", Holder::OtherCard, ""},
        {"the card's own session, still logged in", "ec", Holder::SameCard, ""},
        // The test module answers in place of SoftHSM2.
        {"the module's answer", "rsa", Holder::OtherCard, "inject C_Login 0x100 1"},
    };
    const std::string content = "signed with the login that was there";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A second Card from the same reader has a session of its own. PKCS#11 keeps the login
        // state for the token as seen by the whole process, so a login through `other` also counts
        // for the current card's session.
        QELCertMgrc::Card other = TokenReader().GetCard(false);
        // This has to be a reference, so that the login below happens on the chosen card itself
        // and not on a copy of it.
        QELCertMgrc::Card& holder = c.holder == Holder::OtherCard ? other : manager().GetCurrentCard();
        // This login goes straight to the session, past the PIN dialog. It comes before the reset
        // below, so the single C_Login counted later is the one tried by the signature.
        holder.m_session.Login(QELCertMgrc::UserType::User, Wide(kPin));
        QELCrypt2Lib::X509Certificate cert = CertificateWithKey(c.label);
        control->Configure(std::string("reset\nrecord-sign\n") + c.moduleSettings);
        framework->Configure(std::string("reset\npin ") + kPin);
        // Only records of this signature may satisfy the search for "already logged in" below.
        logger->Clear();

        EXPECT_TRUE(CmsVerifies(SignCms(cert.GetX509(), cert.GetPrivateKey()->GetEVP_PKEY(), false, content), content));
        EXPECT_EQ("none", Thrown([&] { CardKeyOf(cert).ReThrowException(); }));
        EXPECT_EQ(1u, Calls("C_Login").size());
        EXPECT_EQ(1u, Calls("C_Logout").size());
        const auto records = logger->Records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const tolvane_testing::LogRecord& r) {
            return r.level == 4 && r.text.find(L"already logged in") != std::wstring::npos;
        }));

        // The logout ended the login for every session of the token.
        control->Configure("reset\nrecord-sign");
        framework->Configure(std::string("reset\npin ") + kPin);
        EXPECT_TRUE(CmsVerifies(SignCms(cert.GetX509(), cert.GetPrivateKey()->GetEVP_PKEY(), false, content), content));
        // A second login attempt is recorded and the dialog is asked again, so the signature did
        // not lean on a login left over from before.
        EXPECT_EQ((Strings{"C_Login user=1 pin=4"}), Calls("C_Login"));
        EXPECT_EQ((Strings{"PINDialogP kind=1 pin=1"}), framework->Calls());
    }
}

TEST_F(CardKeyTest, TheExceptionStoreIsEmptiedByTheNextSignature) {
    QELCrypt2Lib::X509Certificate cert = CertificateWithKey("rsa");
    // The final 1 limits the injected error to one call. The second signature below needs no new
    // configuration: its C_Login reaches the token and succeeds with the PIN set in SetUp.
    control->Configure("reset\ninject C_Login 0xA0 1");
    EXPECT_TRUE(SignCms(cert.GetX509(), cert.GetPrivateKey()->GetEVP_PKEY(), false, "data").empty());
    EXPECT_EQ("CryptException 130", Thrown([&] { CardKeyOf(cert).ReThrowException(); }));
    EXPECT_TRUE(CmsVerifies(SignCms(cert.GetX509(), cert.GetPrivateKey()->GetEVP_PKEY(), false, "data"), "data"));
    // Error 130 was parked in this same key object by the first signature. "none" shows that the
    // second one did not leave the old error behind for its caller.
    EXPECT_EQ("none", Thrown([&] { CardKeyOf(cert).ReThrowException(); }));
}

TEST_F(CardKeyTest, RsaPssNeedsRawRsaOnTheToken) {
    QELCrypt2Lib::X509Certificate cert = CertificateWithKey("rsa");
    // Mechanism 0x3 is the raw RSA that the PSS case relies on, because OpenSSL pads the block
    // itself and the card only has to apply the key.
    control->Configure("reset\nrecord-sign\nhide-mechanism 0x3");
    framework->Configure("reset");
    EXPECT_TRUE(SignRequest(cert.GetPrivateKey()->GetEVP_PKEY(), true).empty());
    EXPECT_EQ("CryptException 113", Thrown([&] { CardKeyOf(cert).ReThrowException(); }));
    // Refused before the login: nobody is asked for a PIN.
    EXPECT_TRUE(framework->Calls().empty());
    EXPECT_TRUE(Calls("C_Login").empty());
    // PKCS#1 v1.5 does not need it.
    framework->Configure(std::string("pin ") + kPin);
    // The mechanism is still hidden at this point, as only the dialog was given new settings. The
    // same key signs with mechanism 0x1 instead.
    EXPECT_TRUE(RequestVerifies(SignRequest(cert.GetPrivateKey()->GetEVP_PKEY(), false)));
}

TEST_F(CardKeyTest, SignaturesOfTheWrongLengthFailTheOpensslCall) {
    struct Case {
        const char* label;
        std::string answer;
        const wchar_t* line;
    };
    // The answers are hex text, so 126 characters make 63 bytes where a P-256 signature needs 64,
    // and 510 make 255 where a 2048-bit RSA signature needs 256.
    const Case cases[] = {
        {"ec", std::string(126, 'A'), L"Signature size is wrong"},  // 63 bytes
        {"rsa", std::string(510, 'A'),
         L"RSAPrivateEncryptCallback: Wrong length of the signature. Expected "
         L"signature length: 256 bytes. Real signature length: 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QELCrypt2Lib::X509Certificate cert = CertificateWithKey(c.label);
        control->Configure("reset\nsign-answer " + c.answer);
        logger->Clear();
        EXPECT_TRUE(SignRequest(cert.GetPrivateKey()->GetEVP_PKEY(), false).empty());
        // A wrong length makes the callback return failure to OpenSSL and write a log line, but it
        // parks no exception. A caller who relies on ReThrowException alone would miss it and has
        // to check OpenSSL's result too.
        EXPECT_EQ("none", Thrown([&] { CardKeyOf(cert).ReThrowException(); }));
        const auto records = logger->Records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                                [&](const tolvane_testing::LogRecord& r) { return r.level == 2 && r.text == c.line; }));
    }
    // 64 bytes become r and s of 32 bytes each: OpenSSL encodes them and the
    // signature is there (it does not verify: the card's answer was made up).
    QELCrypt2Lib::X509Certificate cert = CertificateWithKey("ec");
    control->Configure("reset\nsign-answer " + std::string(64, '1') + std::string(64, '2'));
    // EVP_PKEY_sign takes a finished digest and does no hashing, so any 32 bytes will do as input.
    qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(cert.GetPrivateKey()->GetEVP_PKEY(), nullptr));
    const std::string digest(32, 'd');
    // A DER signature for P-256 takes at most 72 bytes: a 2-byte sequence header and two integers
    // of 2 + 33 bytes. Here the top bits of r and s are clear, no padding byte is needed, and the
    // result is 2 + 2 * 34 = 70.
    unsigned char sig[80];
    // The length works in both directions: the call reads the size of the buffer from it and
    // writes back the size of the signature.
    size_t length = sizeof sig;
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_sign(ctx.get(), sig, &length, reinterpret_cast<const unsigned char*>(digest.data()),
                               digest.size()));
    // d2i moves the pointer it is given past the parsed bytes, so it gets a separate variable.
    const unsigned char* p = sig;
    qelssl::Owner<ECDSA_SIG> decoded(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
    ASSERT_TRUE(decoded);
    // BN_num_bytes does not count leading zero bytes. The made-up answer starts r with 0x11 and s
    // with 0x22, so both numbers have their full 32 bytes; a real signature can be shorter now and
    // then.
    EXPECT_EQ(32, BN_num_bytes(ECDSA_SIG_get0_r(decoded.get())));
    EXPECT_EQ(32, BN_num_bytes(ECDSA_SIG_get0_s(decoded.get())));
}

TEST_F(CardKeyTest, PrivateEncryptChoosesTheCardMechanism) {
    QELCrypt2Lib::X509Certificate cert = CertificateWithKey("rsa");
    auto* key = dynamic_cast<QELCrypt2Lib::Pkcs11KeyRSA*>(cert.GetPrivateKey());
    ASSERT_TRUE(key);
    qelstd::QELArray<unsigned char> digest(48, 0x5A);
    EXPECT_EQ(256u, key->PrivateEncrypt("SHA384", digest, RSA_PKCS1_PSS_PADDING).size());
    // Called directly, the key lets the card do the PSS padding: mechanism 0xd with SHA-384, the
    // matching mask function and a salt of 48 bytes, the digest's length. Signatures that come
    // through OpenSSL use raw RSA instead, because the block is already padded then.
    EXPECT_EQ((Strings{"C_SignInit mech=0xd hash=0x260 mgf=3 salt=48"}), Calls("C_SignInit"));
    EXPECT_EQ(48u, digest.GetSize());

    qelstd::QELArray<unsigned char> sha1(20, 0x11);
    EXPECT_EQ(256u, key->PrivateEncrypt("SHA1", sha1, RSA_PKCS1_PADDING).size());
    // The 20-byte digest grew by the 15-byte SHA-1 header to 35. A caller who still needs the bare
    // digest has to copy it before the call. The PSS path above left its array at 48 bytes.
    EXPECT_EQ(35u, sha1.GetSize());  // the caller's array got the DigestInfo header

    // Hash names are matched with their case: "SHA384" was accepted above, "sha384" is refused.
    const std::wstring unsupported = L"113 Unsupported hash algorithm 'sha384'";
    qelstd::QELArray<unsigned char> other(48, 0x5A);
    EXPECT_EQ(unsupported, crypttest::FailureOf([&] { key->PrivateEncrypt("sha384", other, RSA_PKCS1_PSS_PADDING); }));
    EXPECT_EQ(L"113 Unsupported hash algorithm 'MD5'",
              crypttest::FailureOf([&] { key->PrivateEncrypt("MD5", other, RSA_PKCS1_PSS_PADDING); }));
    EXPECT_EQ(L"113 PKCS11 provider doesn't support this padding",
              crypttest::FailureOf([&] { key->PrivateEncrypt("SHA256", other, RSA_PKCS1_OAEP_PADDING); }));
}

TEST_F(CardKeyTest, CopiesOfCertificatesCarryCardKeysOfTheirOwn) {
    std::unique_ptr<CryptKey> key = manager().GetPrivateKey(TokenCertificate("ec").get());
    ASSERT_TRUE(key);
    QELCrypt2Lib::X509Certificate cert(reinterpret_cast<const unsigned char*>(token_->ec.der.data()),
                                       static_cast<long>(token_->ec.der.size()));
    cert.SetPrivateKey(key.get());
    QELCrypt2Lib::X509Certificate copy(cert);
    // Three separate OpenSSL keys are expected: the one from the manager, the certificate's and
    // the copy's. Attaching a key and copying a certificate each make a new one.
    for (const QELCrypt2Lib::X509Certificate* c : {&cert, &copy}) {
        ASSERT_TRUE(c->GetPrivateKey());
        EXPECT_TRUE(c->GetPrivateKey()->IsCardBacked());
        EXPECT_TRUE(c->HasPrivateKey());
        EXPECT_NE(key->GetEVP_PKEY(), c->GetPrivateKey()->GetEVP_PKEY());
    }
    EXPECT_NE(cert.GetPrivateKey()->GetEVP_PKEY(), copy.GetPrivateKey()->GetEVP_PKEY());
    // The first key is destroyed before the copy signs, so the signature can succeed only if the
    // copy does not depend on it.
    key.reset();
    EXPECT_TRUE(CmsVerifies(SignCms(copy.GetX509(), copy.GetPrivateKey()->GetEVP_PKEY(), false, "copy"), "copy"));
}

TEST_F(CardKeyTest, AnOpensslKeyThatOutlivesItsCardKeyNoLongerReachesIt) {
    for (const char* label : {"rsa", "ec"}) {
        SCOPED_TRACE(label);
        std::unique_ptr<CryptKey> key = manager().GetPrivateKey(TokenCertificate(label).get());
        ASSERT_TRUE(key);
        EVP_PKEY* openssl = key->GetEVP_PKEY();
        // GetEVP_PKEY gives no reference of its own. The extra one is taken before `kept` assumes
        // ownership and before the card key is destroyed; without it `kept` would point to freed
        // memory.
        ASSERT_EQ(1, EVP_PKEY_up_ref(openssl));
        qelssl::Owner<EVP_PKEY> kept(openssl);
        key.reset();
        logger->Clear();
        // The EVP_PKEY still exists but the object its callback needs is gone. The callback has to
        // notice that, log it and fail, not follow a stale pointer.
        EXPECT_TRUE(SignRequest(kept.get(), false).empty());
        const std::wstring line = std::string(label) == "rsa"
                                      ? L"RSAPrivateEncryptCallback: Missing Pkcs11KeyRSA context."
                                      : L"ECDSASignCallback: Missing Pkcs11KeyEC context.";
        const auto records = logger->Records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                                [&](const tolvane_testing::LogRecord& r) { return r.level == 2 && r.text == line; }));
        EXPECT_TRUE(framework->Calls().empty());  // nobody was asked for a PIN
    }
}

TEST_F(CardKeyTest, TheSignedDataClassSignsWithCardKeys) {
    struct Case {
        const char* label;
        bool pss;
    };
    const Case cases[] = {{"rsa", false}, {"rsa", true}, {"ec", false}};
    const std::string content = "signed by the crypto library's CMS class on the card";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (c.pss ? " PSS" : ""));
        QELCrypt2Lib::SignerCms signer(CertificateWithKey(c.label));
        signer.m_eIncludeCertificates = QELCrypt2Lib::SignerCms::cptIncludeSignerOnly;
        signer.m_bSignedAttributes = 1;
        signer.m_bRsaPss = c.pss;
        QELCrypt2Lib::SignedCms cms;
        cms.m_aContent =
            qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(content.data()), content.size());
        ASSERT_EQ("none", Thrown([&] { cms.Sign(signer, QELCrypt2Lib::SignedCms::cptCmsTypeCms, true); }));
        const qelstd::QELArray<unsigned char> der = cms.Encode();
        EXPECT_TRUE(CmsVerifies(std::string(reinterpret_cast<const char*>(der.GetData()), der.GetSize()), content));

        // A refused PIN reaches the caller of Sign as the card's reason.
        control->Configure("reset\ninject C_Login 0xA0 1");
        // Sign rethrows the parked error itself, so this caller does not have to ask the key for
        // it as the tests with plain OpenSSL calls do.
        EXPECT_EQ("CryptException 130",
                  Thrown([&] { cms.Sign(signer, QELCrypt2Lib::SignedCms::cptCmsTypeCms, true); }));
        control->Configure("reset");
    }
}

// What a card key parked comes out of every member of the signing family,
// whether the signer has signed attributes or not: a PIN that SoftHSM2
// itself refuses, a cancelled PIN entry. A card whose answer only fails
// OpenSSL's call (a signature of the wrong length) parks nothing: that is a
// signing error (125).
TEST_F(CardKeyTest, TheSigningFamilyPassesTheCardsReasonOn) {
    using QELCrypt2Lib::SignedCms;
    using QELCrypt2Lib::SignerCms;
    using Bytes = qelstd::QELArray<unsigned char>;
    const std::string content = "signed on the card";
    unsigned char digest[32];
    unsigned int length = 0;
    // SignDigest and CoSignDigest get the hash of the same content the message carries. It has to
    // be SHA-256, the algorithm set on the signer below.
    ASSERT_EQ(1, EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr));
    const Bytes hash(digest, length);
    const SignedCms::cptCmsType plain = SignedCms::cptCmsTypeCms;
    struct Operation {
        const char* name;
        std::function<void(SignedCms&, const SignerCms&)> call;
    };
    // The lambdas refer to `plain` and `hash` by reference, so the table must not outlive these
    // locals.
    const Operation operations[] = {
        {"Sign", [&](SignedCms& cms, const SignerCms& s) { cms.Sign(s, plain, false); }},
        {"SignDigest", [&](SignedCms& cms, const SignerCms& s) { cms.SignDigest(s, plain, hash); }},
        {"CoSign", [&](SignedCms& cms, const SignerCms& s) { cms.CoSign(s, plain); }},
        {"CoSignDigest", [&](SignedCms& cms, const SignerCms& s) { cms.CoSignDigest(s, plain, hash); }},
    };
    struct Failure {
        const char* name;
        const char* label;
        std::string moduleSettings;
        std::string dialogSettings;
        const char* expected;
    };
    const std::string pin = std::string("pin ") + kPin;
    const Failure failures[] = {
        {"wrong PIN", "rsa", "", "pin 9999", "CryptException 130"},
        {"wrong PIN", "ec", "", "pin 0000", "CryptException 130"},
        {"PIN entry cancelled", "ec", "", "result 1", "CryptException 128"},
        {"RSA signature one byte short", "rsa", "sign-answer " + std::string(510, 'A'), pin, "CryptException 125"},
        {"ECDSA signature one byte short", "ec", "sign-answer " + std::string(126, 'A'), pin, "CryptException 125"},
    };
    // Five failures, four operations and two attribute settings make 40 passes. Each has its own
    // signer and message, so a failed operation cannot affect the next.
    for (const Failure& f : failures) {
        QELCrypt2Lib::X509Certificate cert = CertificateWithKey(f.label);
        for (const Operation& op : operations) {
            for (int attributes : {0, 1}) {
                SCOPED_TRACE(std::string(f.name) + " " + f.label + " " + op.name + (attributes ? " attributes" : ""));
                SignerCms signer(cert);
                signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
                signer.m_eHashAlgorithm = QELCrypt2Lib::CryptHash::cptHashSHA256;
                signer.m_bSignedAttributes = attributes;
                SignedCms cms;
                cms.m_aContent = Bytes(reinterpret_cast<const unsigned char*>(content.data()), content.size());
                // The settings of the previous pass still hold here. They are replaced by working
                // ones first, or the preparing Sign below would throw and end the test.
                control->Configure("reset");
                framework->Configure("reset\n" + pin);
                cms.Sign(signer, plain, false);  // the message that the co-signers join
                control->Configure("reset\n" + f.moduleSettings);
                framework->Configure("reset\n" + f.dialogSettings);
                EXPECT_EQ(f.expected, Thrown([&] { op.call(cms, signer); }));
                EXPECT_TRUE(manager().GetPinDialog()->GetPIN().empty());
            }
        }
    }
}

}  // namespace
