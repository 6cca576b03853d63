// requires: TolvaneLib tolvane_test_pkcs11_plain
// dictionary: tolvane_json
// The input of "GetCert", "GetContainer", "GetPubKeyHashContainer",
// "DeleteCerts" and "DeleteKeys" through Tolvane_ProcessJSON, with one real
// provider: the test module over a SoftHSM2 token of its own (a key pair and
// a certificate for it), found through the discovery ini file in a temporary
// settings folder. The module answers every C_DestroyObject with
// CKR_GENERAL_ERROR without passing it on.
// The first byte chooses the method; the rest is the text of "IN".
// Checked on every input:
// - the result is 0 or 1; with 0 the response parses as an object;
// - every last error begins with "ProcessJSON" or "JsonApi::";
// - the module received no C_CreateObject or C_CopyObject.
// At the end the token holds as many objects as at the start (pkcs11-tool),
// and the count of refused C_DestroyObject calls is printed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>

#include "Tolvane/DialogHooks.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/Process.h"
#include "tolvane_testing/SoftHsmToken.h"
#include "tolvane_testing/TempDir.h"
#include "tolvane_testing/TestPkcs11Module.h"

namespace {

const char* const kMethods[] = {"GetCert", "GetContainer", "GetPubKeyHashContainer", "DeleteCerts", "DeleteKeys"};
const char* const kSettings = "description Fuzz module\ninject C_DestroyObject 0x5";

// A certificate of its own on the token as well (CKA_ID 02), fixed, so that
// the seeds can name it for "DeleteCerts".
const char kFixedCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBmjCCAT+gAwIBAgIUN8q3aiWmC9NnBM83+tlARz91WMIwCgYIKoZIzj0EAwIw\n"
    "ITEfMB0GA1UEAwwWRnV6eiBmaXhlZCBjZXJ0aWZpY2F0ZTAgFw0yNjEyMTcxMDU0\n"
    "NDNaGA8yMTI2MTEyMzEwNTQ0M1owITEfMB0GA1UEAwwWRnV6eiBmaXhlZCBjZXJ0\n"
    "aWZpY2F0ZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABOe5SMv16h3IBvh3uns9\n"
    "8zqGQcLvfV1T7Qy++GteP5aIWssyozNVYV1DlP8lbrdnNs1DQHLJcBaeKSW6Vuv0\n"
    "8I6jUzBRMB0GA1UdDgQWBBRkWNG/P2JUbmyuXTppa5fVYVPktTAfBgNVHSMEGDAW\n"
    "gBRkWNG/P2JUbmyuXTppa5fVYVPktTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49\n"
    "BAMCA0kAMEYCIQCEudGPXfT+HDH2lf+haRXwEVH3ct1AdC1QXJG04zx0mwIhAN46\n"
    "OaLaw6WgB9q9E8Pd/UJvF2eJPpL3BVpctJ9S0aaI\n"
    "-----END CERTIFICATE-----\n";

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The token, the module and the folders; checks the token and cleans up
// when the process ends.
class World {
public:
    World() : token("fuzz") {
        token.GenerateKeyPair("EC:prime256v1", "01", "fuzz key");
        WriteCertificate();
        module = std::make_unique<tolvane_testing::TestPkcs11Module>(tolvane_testing::TestPkcs11Module::Path(
            tolvane_testing::TestPkcs11Module::Variant::WithoutVendorFunctions));
        module->Configure(kSettings);
        tolvane_testing::WriteFile(settings.File("org.tolvane.Cardloft.ini"),
                                   "[PKCS11]\npath = " + module->GetPath() + "\n");
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", settings.Path().c_str(), 1);
        setenv("TOLVANE_PKCS11_MODULE_DIRS", settings.Path().c_str(), 1);
        Tolvane_UnInitializeLogging();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks{
            {},
            [this](int, int) { return TolvaneLib::Utils::MultiByte2QELStringW(token.UserPin().c_str(), 0, "UTF-8"); },
            {},
            {}});
        objects = CountObjects();
        // Made here so that it goes after this object at exit.
        TolvaneLib::ProviderManager::GetInstance();
    }
    ~World() {
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks());
        const long after = CountObjects();
        std::fprintf(stderr, "deletions answered by the injected error: %lu; objects %ld before, %ld after\n", refusals,
                     objects, after);
        if (after != objects)
            std::abort();
        setenv("TOLVANE_PKCS11_MODULE_DIRS", "", 1);
    }

    // A certificate for the token's key, made by openssl over a request of a
    // throw-away key (its public key replaced by the token's).
    void WriteCertificate() {
        const std::string pub = settings.File("pub.der");
        const std::string key = settings.File("tmp.key");
        const std::string cert = settings.File("cert.der");
        Check(token.Tool({"--read-object", "--type", "pubkey", "--id", "01", "--output-file", pub}));
        Check(tolvane_testing::Run(
            {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}));
        Check(tolvane_testing::Run({"openssl", "req", "-new", "-key", key, "-subj", "/CN=fuzz", "-out", key + ".csr"}));
        Check(tolvane_testing::Run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", pub, "-out", pub + ".pem"}));
        Check(tolvane_testing::Run({"openssl", "x509", "-req", "-in", key + ".csr", "-force_pubkey", pub + ".pem",
                                    "-signkey", key, "-days", "30", "-outform", "DER", "-out", cert}));
        Check(token.Tool({"--login", "--pin", token.UserPin(), "--write-object", cert, "--type", "cert", "--id", "01",
                          "--label", "fuzz cert"}));
        const std::string fixed = settings.File("fixed.pem");
        tolvane_testing::WriteFile(fixed, kFixedCertificate);
        Check(tolvane_testing::Run({"openssl", "x509", "-in", fixed, "-outform", "DER", "-out", fixed + ".der"}));
        Check(token.Tool({"--login", "--pin", token.UserPin(), "--write-object", fixed + ".der", "--type", "cert",
                          "--id", "02", "--label", "fixed cert"}));
    }

    static void Check(const tolvane_testing::ProcessResult& r) {
        if (r.exitCode != 0) {
            std::fprintf(stderr, "%s%s\n", r.err.c_str(), r.out.c_str());
            std::abort();
        }
    }

    long CountObjects() {
        const tolvane_testing::ProcessResult r = token.Tool({"--login", "--pin", token.UserPin(), "--list-objects"});
        if (r.exitCode != 0)
            std::abort();
        long count = 0;
        std::stringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            count += !line.empty() && line[0] != ' ';
        return count;
    }

    // The module's record of the last input; forgotten afterwards.
    void CheckCalls() {
        for (const std::string& call : module->Calls()) {
            if (StartsWith(call, "C_CreateObject") || StartsWith(call, "C_CopyObject"))
                std::abort();
            refusals += StartsWith(call, "C_DestroyObject");
        }
        module->Reset();
        module->Configure(kSettings);
    }

    tolvane_testing::SoftHsmToken token;
    tolvane_testing::TempDir settings;
    std::unique_ptr<tolvane_testing::TestPkcs11Module> module;
    long objects = 0;
    unsigned long refusals = 0;
};

World& TheWorld() {
    static World world;
    return world;
}

bool Parse(const std::string& text, Json::Value& root) {
    static const Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = TheWorld();
    if (size < 1)
        return 0;
    const char* method = kMethods[data[0] % (sizeof(kMethods) / sizeof(kMethods[0]))];
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string request = std::string(R"({"Method":")") + method + R"(","IN":)" + in.c_str() + "}";
    TolvaneLib::JsonApi::m_LastError.clear();
    char* response = reinterpret_cast<char*>(1);
    const long result = Tolvane_ProcessJSON(request.c_str(), &response);
    if (result != 0 && result != 1)
        std::abort();
    if (result == 0) {
        Json::Value out;
        if (!response || !Parse(response, out) || !out.isObject())
            std::abort();
    }
    const std::string& error = TolvaneLib::JsonApi::m_LastError;
    if (!error.empty() && !StartsWith(error, "ProcessJSON") && !StartsWith(error, "JsonApi::"))
        std::abort();
    Tolvane_Free(response == reinterpret_cast<char*>(1) ? nullptr : response);
    world.CheckCalls();
    return 0;
}
