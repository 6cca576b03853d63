// "InstallCert", "InstallRequest" and "CreateSign" through
// Tolvane_ProcessJSON on keys of a SoftHSM2 token behind the test module:
// certificates that a root made with `openssl ca` issued for requests that
// the token's keys signed, installed beside their keys (pkcs11-tool reads
// the token), and CMS signatures that `openssl cms -verify` accepts and
// `openssl cms -cmsout -print` shows, with the failures of every lookup.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <json/json.h>

#include "CertSupport.h"
#include "JsonSupport.h"
#include "KeySupport.h"
#include "ProviderSupport.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/ProviderPkcs11.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

using cert_tests::Armour;
using cert_tests::CmfFile;
using cert_tests::QefFile;
using cert_tests::SmallPki;
using json_tests::Answer;
using json_tests::Call;
using json_tests::Parse;
using json_tests::Request;
using key_tests::Openssl;
using provider_tests::DiscoveryFolders;
using provider_tests::ScopedDialogHooks;
using provider_tests::Wide;
using tolvane_testing::TestPkcs11Module;

namespace {

const bool kNeeds = [] {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::SoftHsmNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    return tolvane_testing::RequireBeforeTests(needs);
}();

constexpr const char* kProvider = "Sign provider";
constexpr const char* kSha256WithRsa = "1.2.840.113549.1.1.11";
constexpr const char* kEcdsaWithSha256 = "1.2.840.10045.4.3.2";

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

Json::Value Array(const std::vector<Json::Value>& elements) {
    Json::Value array(Json::arrayValue);
    for (const Json::Value& element : elements)
        array.append(element);
    return array;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Base64 lines of 76 characters joined by single line feeds, the last one
// 1 to 76 characters long, no line feed after it.
void ExpectSignatureLines(const std::string& text) {
    ASSERT_FALSE(text.empty());
    EXPECT_NE('\n', text.back());
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        EXPECT_EQ(76u, end - start) << text;
        start = end + 1;
    }
    EXPECT_GT(text.size() - start, 0u);
    EXPECT_LE(text.size() - start, 76u);
    EXPECT_EQ(std::string::npos,
              text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n"));
}

// A SoftHSM2 token with an RSA-2048 pair ("rsa", ID 01) and a P-256 pair
// ("ec", ID 02), a copy of the test module over it as the only module that
// the provider manager discovers, a user who picks that token and types
// `pin`, and a root CA in a folder of the test.
class JsonSignTest : public ::testing::Test {
protected:
    void SetUp() override {
        token = std::make_unique<tolvane_testing::SoftHsmToken>("tolvane");
        token->GenerateKeyPair("rsa:2048", "01", "rsa");
        token->GenerateKeyPair("EC:prime256v1", "02", "ec");
        pin = token->UserPin();
        folders = std::make_unique<DiscoveryFolders>();
        const std::string module = TestPkcs11Module::CopyTo(modules.Path(), "sign.so");
        control = std::make_unique<TestPkcs11Module>(module);
        control->Configure("description " + std::string(kProvider));
        folders->WriteModulesIni("[PKCS11]\nCardloftPath = " + module + "\n");
        hooks = std::make_unique<ScopedDialogHooks>(TolvaneLib::DialogHooks{
            [](TolvaneLib::CardList& cards) {
                for (auto& card : cards)
                    if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetTokenLabel() == L"tolvane")
                        return std::move(card);
                return std::unique_ptr<TolvaneLib::CardIdentifier>();
            },
            [this](int, int) {
                ++pinAsked;
                return Wide(pin);
            },
            {},
            {}});
        ASSERT_EQ(1, TolvaneLib::openssl_register_pkey_meths());
        ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true}})").result);
        pki = std::make_unique<SmallPki>();
    }
    void TearDown() override {
        Call(R"({"Method":"SetProperty","IN":{"Reset":true}})");
        TolvaneLib::SetSignConfirmHook({});
        hooks.reset();
        folders.reset();
        control.reset();
        token.reset();
    }

    // A certificate from the root for the token key of the container: the
    // request comes from "CreateRequest" (signed on the token).
    tolvane_testing::OpensslCert CertFor(const char* container, tolvane_testing::CertSpec spec = {}) {
        Json::Value in(Json::objectValue);
        in["ProviderName"] = kProvider;
        in["ContainerName"] = container;
        in["KeySpec"] = 2;
        in["SignatureAlgorithmOID"] = std::string(container) == "ec" ? kEcdsaWithSha256 : kSha256WithRsa;
        in["Subject"] = Parse(R"([{"OID": "2.5.4.3", "Data": "Signer", "DataType": 4096}])");
        const Answer answer = Call(Request("CreateRequest", in));
        EXPECT_EQ(0, answer.result) << answer.error;
        const std::string stem = container + std::to_string(++issued);
        const std::string csr = pki->dir.File(stem + ".csr");
        tolvane_testing::WriteFile(csr, Parse(answer.response)["PKCS10PEM"].asString());
        if (spec.extensions.empty())
            spec.extensions = SmallPki::EndExtensions();
        spec.serialHex = "1" + std::to_string(issued);
        return tolvane_testing::IssueCertForRequest(pki->dir.Path(), stem, csr, spec, pki->root.pemPath, pki->rootKey);
    }

    static std::string Pem(const tolvane_testing::OpensslCert& cert) { return tolvane_testing::ReadFile(cert.pemPath); }

    static Answer Install(const std::string& pem, const Json::Value& cmf = Json::Value(),
                          const Json::Value& qef = Json::Value()) {
        Json::Value in(Json::objectValue);
        in["ProviderName"] = kProvider;
        in["X509PEM"] = pem;
        if (!cmf.isNull())
            in["CaCMF"] = cmf;
        if (!qef.isNull())
            in["CaQEF"] = qef;
        return Call(Request("InstallCert", in));
    }

    static Json::Value SignIn(const std::string& pem, const std::string& data) {
        Json::Value in(Json::objectValue);
        in["X509PEM"] = pem;
        in["Data"] = data;
        in["ProviderName"] = kProvider;
        return in;
    }

    // The DER of a successful answer's "CmsSignature" in a file of the test
    // (empty path, and a test failure, otherwise).
    std::string Saved(const Answer& answer) {
        EXPECT_EQ(0, answer.result) << answer.error;
        const Json::Value out = Parse(answer.response.empty() ? "{}" : answer.response);
        EXPECT_EQ(std::vector<std::string>{"CmsSignature"}, out.getMemberNames()) << answer.response;
        if (answer.result != 0 || !out["CmsSignature"].isString())
            return std::string();
        ExpectSignatureLines(out["CmsSignature"].asString());
        const std::string stem = dir.File("sig" + std::to_string(++saved));
        tolvane_testing::WriteFile(stem + ".b64", out["CmsSignature"].asString() + "\n");
        Openssl({"base64", "-d", "-in", stem + ".b64", "-out", stem + ".der"});
        return stem + ".der";
    }

    // `openssl cms -verify` against the root: the encapsulated content.
    std::string VerifiedContent(const std::string& der) {
        const std::string content = der + ".content";
        Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", der, "-CAfile", pki->root.pemPath, "-purpose",
                 "any", "-out", content});
        return tolvane_testing::ReadFile(content);
    }

    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    std::string pin;
    int pinAsked = 0;
    tolvane_testing::TempDir modules;
    tolvane_testing::TempDir dir;
    std::unique_ptr<DiscoveryFolders> folders;
    std::unique_ptr<TestPkcs11Module> control;
    std::unique_ptr<ScopedDialogHooks> hooks;
    std::unique_ptr<SmallPki> pki;
    int issued = 0;
    int saved = 0;
};

// Each row: a certificate installed through "InstallCert", then signed
// with; openssl verifies against the root and shows one signer without
// signed attributes, the signer's certificate alone, the digest that the
// certificate's own signature names and the padding that "Padding" asks for.
TEST_F(JsonSignTest, CreateSignTable) {
    tolvane_testing::CertSpec pss;
    pss.digest = "sha384";
    pss.sigopts = {"rsa_padding_mode:pss", "rsa_pss_saltlen:48"};
    const tolvane_testing::OpensslCert rsaCert = CertFor("rsa");
    const tolvane_testing::OpensslCert ecCert = CertFor("ec");
    ASSERT_EQ(0, Install(Pem(rsaCert)).result);
    ASSERT_EQ(0, Install(Pem(ecCert)).result);
    // The same key under a second certificate whose root signed with
    // RSA-PSS and SHA-384.
    const tolvane_testing::OpensslCert pssCert = CertFor("rsa", pss);
    ASSERT_EQ(0, Install(Pem(pssCert)).result);

    const struct {
        const tolvane_testing::OpensslCert* cert;
        Json::Value padding;  // null: absent
        Json::Value base64;   // null: absent
        const char* data;
        const char* content;  // what the signature must carry
        const char* digest;
        const char* signature;  // the signer's signature algorithm as printed
    } rows[] = {
        {&rsaCert, Json::Value(), Json::Value(), "the document", "the document", "sha256", "rsaEncryption"},
        {&rsaCert, 1, false, "the document", "the document", "sha256", "rsaEncryption"},
        {&rsaCert, 6, Json::Value(), "the document", "the document", "sha256", "rsassaPss"},
        {&pssCert, Json::Value(), Json::Value(), "the document", "the document", "sha384", "rsaEncryption"},
        {&ecCert, 6, Json::Value(), "the document", "the document", "sha256", "ecdsa"},
        {&ecCert, Json::Value(), Json::Value(), "the document", "the document", "sha256", "ecdsa"},
        {&rsaCert, Json::Value(), true, "dGhlIGRvY3VtZW50", "the document", "sha256", "rsaEncryption"},
        {&rsaCert, Json::Value(), false, "dGhlIGRvY3VtZW50", "dGhlIGRvY3VtZW50", "sha256", "rsaEncryption"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.data) + " " + row.signature + " " + row.digest);
        Json::Value in = SignIn(Pem(*row.cert), row.data);
        if (!row.padding.isNull())
            in["Padding"] = row.padding;
        if (!row.base64.isNull())
            in["Base64"] = row.base64;
        const std::string der = Saved(Call(Request("CreateSign", in)));
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(row.content, VerifiedContent(der));

        const std::string printed = Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", der});
        EXPECT_EQ(1u, Count(printed, "d.issuerAndSerialNumber")) << printed;
        EXPECT_TRUE(std::regex_search(printed, std::regex("signedAttrs:\\s*<ABSENT>"))) << printed;
        EXPECT_EQ(1u, Count(printed, "d.certificate:")) << printed;
        EXPECT_TRUE(std::regex_search(printed, std::regex(std::string("digestAlgorithm:\\s*algorithm: ") + row.digest)))
            << printed;
        EXPECT_TRUE(
            std::regex_search(printed, std::regex(std::string("signatureAlgorithm:\\s*algorithm: ") + row.signature)))
            << printed;
        // The certificate in the set is the signer's.
        const std::string certs = dir.File("certs.pem");
        Openssl({"cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in", der, "-certsout", certs, "-out",
                 "/dev/null"});
        EXPECT_EQ(Openssl({"x509", "-in", row.cert->pemPath, "-noout", "-fingerprint"}),
                  Openssl({"x509", "-in", certs, "-noout", "-fingerprint"}));
    }
}

// "CmsSignature" lines: lengths of data that make the Base64 text end on a
// full line of 76 characters and one that leaves 4 characters on the last
// line; openssl reads both.
TEST_F(JsonSignTest, SignatureLineBreaks) {
    const tolvane_testing::OpensslCert cert = CertFor("rsa");
    ASSERT_EQ(0, Install(Pem(cert)).result);
    bool fullLast = false;
    bool shortLast = false;
    for (size_t length = 1; length <= 80 && !(fullLast && shortLast); ++length) {
        const std::string data(length, 'x');
        const Answer answer = Call(Request("CreateSign", SignIn(Pem(cert), data)));
        ASSERT_EQ(0, answer.result) << answer.error;
        const std::string text = Parse(answer.response)["CmsSignature"].asString();
        ExpectSignatureLines(text);
        const size_t last = text.size() - (text.rfind('\n') + 1);
        if ((last == 76 && !fullLast) || (last == 4 && !shortLast)) {
            (last == 76 ? fullLast : shortLast) = true;
            EXPECT_EQ(data, VerifiedContent(Saved(answer))) << last;
        }
    }
    EXPECT_TRUE(fullLast);
    EXPECT_TRUE(shortLast);
}

// The failures after the checks: each lookup's own message, the exceptions
// of the certificate, the data, the PIN and the confirmation; no response.
TEST_F(JsonSignTest, CreateSignFailures) {
    const tolvane_testing::OpensslCert cert = CertFor("rsa");
    ASSERT_EQ(0, Install(Pem(cert)).result);
    tolvane_testing::CertSpec outside;
    outside.subject = "/CN=Not on the token";
    outside.extensions = SmallPki::EndExtensions();
    outside.serialHex = "7F";
    const tolvane_testing::OpensslCert foreign = pki->Issue("foreign", outside);

    Json::Value emptyData = SignIn(Pem(cert), "");
    emptyData["Base64"] = true;
    Json::Value numberPem = SignIn(Pem(cert), "x");
    numberPem["X509PEM"] = 5;
    Json::Value unknown = SignIn(Pem(cert), "x");
    unknown["ProviderName"] = "Nobody";
    Json::Value missing = SignIn(Pem(cert), "x");
    missing.removeMember("ProviderName");
    const struct {
        Json::Value in;
        std::string error;  // exact, or a prefix when it ends in ": "
    } rows[] = {
        {SignIn(Pem(foreign), "x"),
         "ProcessJSON::CreateSign: Failed to find certificate in CertStore for provider [Sign provider]"},
        {unknown, "ProcessJSON::CreateSign: Failed to get provider [Nobody]"},
        {SignIn("no certificate", "x"), "JsonApi::CreateSign: "},
        {numberPem, "JsonApi::CreateSign: "},
        {emptyData, "JsonApi::CreateSign: "},
        {missing, "ProcessJSON: Missing member [ProviderName]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(json_tests::Compact(row.in));
        const Answer answer = Call(Request("CreateSign", row.in));
        EXPECT_EQ(1, answer.result);
        // A failed member check or lookup ends the method, which answers
        // with no members; an exception leaves no answer.
        if (StartsWith(row.error, "ProcessJSON"))
            EXPECT_EQ("{}", answer.response);
        else
            EXPECT_FALSE(answer.responded) << answer.response;
        if (row.error.size() > 2 && row.error.compare(row.error.size() - 2, 2, ": ") == 0)
            EXPECT_TRUE(StartsWith(answer.error, row.error)) << answer.error;
        else
            EXPECT_EQ(row.error, answer.error);
    }

    // The user declines the signature: 224 through the exception path.
    TolvaneLib::SetSignConfirmHook([] { return false; });
    Answer declined = Call(Request("CreateSign", SignIn(Pem(cert), "x")));
    EXPECT_EQ(1, declined.result);
    EXPECT_NE(std::string::npos, declined.error.find("224")) << declined.error;
    EXPECT_TRUE(StartsWith(declined.error, "JsonApi::CreateSign: ")) << declined.error;
    TolvaneLib::SetSignConfirmHook({});

    // A wrong PIN: the card's refusal through the exception path. The
    // earlier signatures left the token logged in.
    auto* provider = dynamic_cast<TolvaneLib::ProviderPkcs11*>(
        TolvaneLib::ProviderManager::GetInstance()->GetProvider(Wide(kProvider)));
    ASSERT_TRUE(provider);
    provider->GetCurrentCard().Logout();
    pin = "9999";
    pinAsked = 0;
    const Answer wrong = Call(Request("CreateSign", SignIn(Pem(cert), "x")));
    EXPECT_EQ(1, wrong.result);
    EXPECT_FALSE(wrong.responded);
    EXPECT_TRUE(StartsWith(wrong.error, "JsonApi::CreateSign: ")) << wrong.error;
    EXPECT_GE(pinAsked, 1);
    EXPECT_EQ(std::string::npos, wrong.error.find("9999"));
}

// The key goes (pkcs11-tool deletes it), the certificate stays. Without the
// pair the key lookup fails with its own message; with only the private
// half gone the key is found by its public half and the signing fails (205).
TEST_F(JsonSignTest, CertificateWithoutKey) {
    const tolvane_testing::OpensslCert rsaCert = CertFor("rsa");
    const tolvane_testing::OpensslCert ecCert = CertFor("ec");
    ASSERT_EQ(0, Install(Pem(rsaCert)).result);
    ASSERT_EQ(0, Install(Pem(ecCert)).result);
    token->DeleteObject("privkey", "rsa");
    token->DeleteObject("pubkey", "rsa");
    token->DeleteObject("privkey", "ec");

    const Answer pairGone = Call(Request("CreateSign", SignIn(Pem(rsaCert), "x")));
    EXPECT_EQ(1, pairGone.result);
    EXPECT_EQ("{}", pairGone.response);
    EXPECT_EQ("ProcessJSON::CreateSign: Failed to get PrivateKey for Certificate", pairGone.error);

    const Answer privateGone = Call(Request("CreateSign", SignIn(Pem(ecCert), "x")));
    EXPECT_EQ(1, privateGone.result);
    EXPECT_FALSE(privateGone.responded);
    EXPECT_TRUE(StartsWith(privateGone.error, "JsonApi::CreateSign: ")) << privateGone.error;
    EXPECT_NE(std::string::npos, privateGone.error.find("ErrorNumber: 205")) << privateGone.error;
}

// "InstallCert" puts the certificate beside its key (pkcs11-tool: same
// CKA_ID) and, from a CMF or a QEF text, the root the token lacked.
TEST_F(JsonSignTest, InstallCertBesideKey) {
    const std::string cmf = Armour("CMF", CmfFile(pki->root.der, 16));
    const std::string qef = Armour("QEF", QefFile(pki->root.der, 40));
    const struct {
        const char* container;
        const char* id;
        Json::Value cmf, qef;
    } rows[] = {
        {"rsa", "01", Array({cmf}), Json::Value()},
        {"ec", "02", Json::Value(Json::arrayValue), Array({qef})},
    };
    size_t installed = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.container);
        const tolvane_testing::OpensslCert cert = CertFor(row.container);
        const Answer answer = Install(Pem(cert), row.cmf, row.qef);
        EXPECT_EQ(0, answer.result) << answer.error;
        EXPECT_EQ("{}", answer.response);
        ++installed;
        std::vector<key_tests::ToolObject> certs;
        for (const key_tests::ToolObject& object : key_tests::ToolObjects(*token))
            if (object.kind.find("Certificate Object") == 0)
                certs.push_back(object);
        // The root once, then one end certificate per row.
        EXPECT_EQ(installed + 1, certs.size());
        EXPECT_EQ(1u, key_tests::WithId(certs, row.id).size());
        EXPECT_EQ(3u, key_tests::WithId(key_tests::ToolObjects(*token), row.id).size());
    }
    const tolvane_testing::ProcessResult read =
        token->Tool({"--read-object", "--type", "cert", "--id", "01", "--output-file", dir.File("read.der")});
    EXPECT_EQ(0, read.exitCode) << read.err;
    EXPECT_EQ(tolvane_testing::ReadFile(dir.File("read.der")).empty(), false);
}

// Handled failures of "InstallCert" and "InstallRequest": their messages,
// the order of their checks, and nothing written to the token.
TEST_F(JsonSignTest, InstallFailures) {
    const tolvane_testing::OpensslCert cert = CertFor("rsa");
    const std::string pem = Pem(cert);
    Json::Value noProvider(Json::objectValue);
    noProvider["X509PEM"] = pem;
    Json::Value numberInQef(Json::objectValue);
    numberInQef["ProviderName"] = kProvider;
    numberInQef["X509PEM"] = pem;
    numberInQef["CaCMF"] = Array({pki->RootPem()});
    numberInQef["CaQEF"] = Array({7});
    Json::Value unknown(Json::objectValue);
    unknown["ProviderName"] = "Nobody";
    unknown["X509PEM"] = pem;

    const auto request = [](const char* provider, const std::string& text) {
        Json::Value in(Json::objectValue);
        in["ProviderName"] = provider;
        in["PKCS10PEM"] = text;
        return Request("InstallRequest", in);
    };
    const struct {
        std::string request;
        std::string error;
    } rows[] = {
        {Request("InstallCert", noProvider), "ProcessJSON::InstallCert: Failed to get CertStore for provider []"},
        {Request("InstallCert", numberInQef),
         "ProcessJSON: Unexpected type [int] of member inside [CaQEF], expected type [string]"},
        {Request("InstallCert", unknown), "ProcessJSON::InstallCert: Failed to get provider [Nobody]"},
        {request("Nobody", ""), "ProcessJSON::InstallRequest: Failed to get provider [Nobody]"},
        {request(kProvider, ""), "ProcessJSON::InstallRequest: PKCS10Pem is empty!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        const Answer answer = Call(row.request);
        EXPECT_EQ(1, answer.result);
        EXPECT_EQ(row.error, answer.error);
    }
    for (const key_tests::ToolObject& object : key_tests::ToolObjects(*token))
        EXPECT_NE(0u, object.kind.find("Certificate Object")) << object.kind;

    // The PEM text itself (not wrapped in Base64 once more) decodes to no
    // request; a request of a key the token lacks finds no key (101).
    const std::string foreignKey = tolvane_testing::MakeKey(dir.Path(), "foreign", "rsa");
    const std::string foreignCsr =
        Openssl({"req", "-new", "-key", foreignKey, "-subj", "/CN=Foreign", "-outform", "PEM"});
    const std::string wrapped = tolvane_testing::OpensslOutput({"base64", "-e", "-A"}, foreignCsr);
    const Answer raw = Call(request(kProvider, foreignCsr));
    EXPECT_EQ(1, raw.result);
    EXPECT_TRUE(StartsWith(raw.error, "JsonApi::InstallRequest: ")) << raw.error;
    const Answer noKey = Call(request(kProvider, wrapped));
    EXPECT_EQ(1, noKey.result);
    EXPECT_TRUE(StartsWith(noKey.error, "JsonApi::InstallRequest: ")) << noKey.error;
    EXPECT_NE(std::string::npos, noKey.error.find("ErrorNumber: 101")) << noKey.error;
}

}  // namespace
