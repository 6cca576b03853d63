// The JSON road of the demo repeated: 10,000 requests, mixed from the
// road's methods with their usual failures, on an RSA-2048 key that
// "CreateKey" made on a SoftHSM2 token behind the test module. Under the
// sanitizer build LeakSanitizer checks the process at its end; the module's
// call record shows every session that was opened closed again and every
// login followed by its logout once the provider is released.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "CertSupport.h"
#include "JsonSupport.h"
#include "ProviderSupport.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/ProviderManager.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

using cert_tests::SmallPki;
using json_tests::Answer;
using json_tests::Call;
using json_tests::Parse;
using json_tests::Request;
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

constexpr const char* kProvider = "Road provider";
constexpr size_t kRequests = 10000;

Json::Value In(const std::vector<std::pair<const char*, Json::Value>>& members) {
    Json::Value in(Json::objectValue);
    in["ProviderName"] = kProvider;
    for (const auto& [name, value] : members)
        in[name] = value;
    return in;
}

}  // namespace

TEST(JsonRoad, TenThousandRequestsLeaveSessionsAndLoginsBalanced) {
    tolvane_testing::SoftHsmToken token("road");
    const std::string pin = token.UserPin();
    tolvane_testing::TempDir modules;
    DiscoveryFolders folders;
    const std::string module = TestPkcs11Module::CopyTo(modules.Path(), "road.so");
    auto control = std::make_unique<TestPkcs11Module>(module);
    // SoftHSM2's spare slot holds a token that is not initialised: sessions
    // on it are refused, so only the sessions that were opened must close.
    control->Configure("description " + std::string(kProvider) + "\nrecord-opened");
    folders.WriteModulesIni("[PKCS11]\nCardloftPath = " + module + "\n");
    ScopedDialogHooks hooks(TolvaneLib::DialogHooks{
        [](TolvaneLib::CardList& cards) {
            for (auto& card : cards)
                if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetTokenLabel() == L"road")
                    return std::move(card);
            return std::unique_ptr<TolvaneLib::CardIdentifier>();
        },
        [&pin](int, int) { return Wide(pin); },
        {},
        {}});
    ASSERT_EQ(1, TolvaneLib::openssl_register_pkey_meths());
    ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"CodePage":"UTF-8"}})").result);

    // The road once: key, request, certificate from the root, installation.
    ASSERT_EQ(0, Call(Request("CreateKey", In({{"ContainerName", "road"},
                                               {"KeyGenAlgorithm", "RSA"},
                                               {"RSAKeyLength", 2048},
                                               {"KeyGenFlag", 2}})))
                     .result);
    const std::string requestJson =
        Request("CreateRequest", In({{"ContainerName", "road"},
                                     {"KeySpec", 2},
                                     {"SignatureAlgorithmOID", "1.2.840.113549.1.1.11"},
                                     {"Subject", Parse(R"([{"OID":"2.5.4.3","Data":"Road","DataType":4096}])")}}));
    const Answer request = Call(requestJson);
    ASSERT_EQ(0, request.result) << request.error;
    SmallPki pki;
    const std::string csr = pki.dir.File("road.csr");
    tolvane_testing::WriteFile(csr, Parse(request.response)["PKCS10PEM"].asString());
    tolvane_testing::CertSpec spec;
    spec.extensions = SmallPki::EndExtensions();
    spec.serialHex = "5A";
    const std::string pem = tolvane_testing::ReadFile(
        tolvane_testing::IssueCertForRequest(pki.dir.Path(), "road", csr, spec, pki.root.pemPath, pki.rootKey).pemPath);
    ASSERT_EQ(0, Call(Request("InstallCert", In({{"X509PEM", pem}}))).result);

    // The mix: the road's requests and their usual failures. The card
    // listing has a test of its own below: a thousand listings under the
    // sanitizers' slow unwinding would cost minutes.
    const std::string foreignPem = tolvane_testing::ReadFile(pki.root.pemPath);
    Json::Value unknown = In({{"X509PEM", pem}, {"Data", "x"}});
    unknown["ProviderName"] = "nobody";
    const std::vector<std::pair<std::string, long>> mix = {
        {R"({"Method":"GetProviders"})", 0},
        {Request("CreateSign", In({{"X509PEM", pem}, {"Data", "road data"}})), 0},
        {Request("CreateSign", In({{"X509PEM", pem}, {"Data", "cm9hZA=="}, {"Base64", true}, {"Padding", 6}})), 0},
        {requestJson, 0},
        {Request("InstallCert", In({{"X509PEM", pem}})), 0},
        {Request("CreateSign", In({{"X509PEM", foreignPem}, {"Data", "x"}})), 1},
        {Request("CreateSign", unknown), 1},
        {Request("InstallCert", In({{"X509PEM", "not a certificate"}})), 1},
        {Request("InstallRequest", In({{"PKCS10PEM", ""}})), 1},
    };
    const size_t before = json_tests::HeapInUse();
    for (size_t i = 0; i < kRequests; ++i) {
        const auto& [text, expected] = mix[i % mix.size()];
        const Answer answer = Call(text);
        ASSERT_EQ(expected, answer.result) << i << " " << text.substr(0, 80) << ": " << answer.error;
    }
    const size_t after = json_tests::HeapInUse();
    RecordProperty("heap_growth_bytes", std::to_string(after > before ? after - before : 0));

    TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
    // One token all along: the provider keeps its session from request to
    // request, and closes it when the manager goes.
    EXPECT_EQ(1u, control->Calls("opened").size());
    EXPECT_EQ(control->Calls("opened").size(), control->Calls("C_CloseSession").size());
    EXPECT_EQ(control->Calls("C_Login").size(), control->Calls("C_Logout").size());
    EXPECT_GE(control->Calls("C_Login").size(), kRequests / mix.size() * 3);
    Call(R"({"Method":"SetProperty","IN":{"Reset":true}})");
}

// The card listing binds each card to its provider for the entry and
// releases it before the next: every session it opened is closed, also on
// the spare slot's uninitialised token, where opening fails.
TEST(JsonRoad, PresentCardListingClosesItsSessions) {
    tolvane_testing::SoftHsmToken token("road");
    tolvane_testing::TempDir modules;
    DiscoveryFolders folders;
    const std::string module = TestPkcs11Module::CopyTo(modules.Path(), "road.so");
    TestPkcs11Module control(module);
    control.Configure("description " + std::string(kProvider) + "\nrecord-opened");
    folders.WriteModulesIni("[PKCS11]\nCardloftPath = " + module + "\n");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, Call(R"({"Method":"GetPresentCardProviders"})").result);
    EXPECT_GE(control.Calls("opened").size(), 5u);
    EXPECT_EQ(control.Calls("opened").size(), control.Calls("C_CloseSession").size());
    TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
    EXPECT_EQ(control.Calls("opened").size(), control.Calls("C_CloseSession").size());
}
