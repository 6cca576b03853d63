// requires: TolvaneLib tolvane_test_pkcs11_plain
// dictionary: tolvane_json
// The input of "InstallCert", "InstallRequest" and "CreateSign" through
// Tolvane_ProcessJSON, with one real provider: the test module over a
// SoftHSM2 token of its own (one RSA key pair with its certificate on it),
// found through the discovery ini file in a temporary settings folder. The
// module answers every C_CreateObject with CKR_FUNCTION_FAILED without
// passing it on. The first byte chooses the method; the rest is the text of
// "IN", where every "@CERT@" stands for the PEM text of the token's
// certificate, every "@NEWC@" for a second certificate of the same key that
// is not on the token and every "@ROOT@" for their issuer (JSON-escaped),
// so that inputs reach the stored certificate and its key and an
// installation that writes, although all are made afresh for every run.
// Checked on every input:
// - the result is 0 or 1; with 0 the response parses as an object;
// - every last error begins with "ProcessJSON" or "JsonApi::";
// - the module received no C_CopyObject, C_DestroyObject,
//   C_SetAttributeValue or C_GenerateKeyPair, and every C_CreateObject it
//   received was answered by the injected error (never the token's);
// - C_OpenSession and C_CloseSession, C_Login and C_Logout come in pairs
//   over the run (counted at the end, when the provider is released).
// At the end the token holds as many objects as at the start (pkcs11-tool).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>

#include "Tolvane/DialogHooks.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

namespace {

const char* const kMethods[] = {"InstallCert", "InstallRequest", "CreateSign"};
const char* const kSettings = "description Fuzz module\ninject C_CreateObject 0x6";
const char kCertMark[] = "@CERT@";
const char kRootMark[] = "@ROOT@";
const char kNewMark[] = "@NEWC@";

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_tolvane_json_sign: %s\n", what);
        std::abort();
    }
}

// The token, the module and the folders; checks the token and cleans up
// when the process ends.
class World {
public:
    World() : token("fuzz") {
        token.GenerateKeyPair("rsa:2048", "01", "fuzz key");
        MakeCertificate();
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
        Require(TolvaneLib::openssl_register_pkey_meths() == 1, "registering the key methods failed");
        objects = CountObjects();
        // Made here so that it goes after this object at exit.
        TolvaneLib::ProviderManager::GetInstance();
    }
    ~World() {
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks());
        Count(module->Calls());
        const long after = CountObjects();
        std::fprintf(stderr,
                     "C_CreateObject answered by the injected error: %lu; objects %ld before, %ld after; "
                     "C_OpenSession %lu, C_CloseSession %lu, C_Login %lu, C_Logout %lu\n",
                     counts["C_CreateObject"], objects, after, counts["C_OpenSession"], counts["C_CloseSession"],
                     counts["C_Login"], counts["C_Logout"]);
        Require(after == objects, "the token's objects changed");
        Require(counts["C_OpenSession"] == counts["C_CloseSession"], "sessions opened and closed differ");
        Require(counts["C_Login"] == counts["C_Logout"], "logins and logouts differ");
        setenv("TOLVANE_PKCS11_MODULE_DIRS", "", 1);
    }

    // A certificate for the token's key from a root of openssl, written on
    // the token beside the key (pkcs11-tool, before the module is armed).
    void MakeCertificate() {
        const auto pub = token.Tool({"--read-object", "--type", "pubkey", "--id", "01", "-o", pki.File("pub.der")});
        Require(pub.exitCode == 0, "reading the public key failed");
        tolvane_testing::OpensslOutput(
            {"pkey", "-pubin", "-inform", "DER", "-in", pki.File("pub.der"), "-out", pki.File("pub.pem")});
        const tolvane_testing::OpensslCert root = tolvane_testing::MakeSelfSignedCert(pki.Path(), "root", "/CN=Root");
        tolvane_testing::OpensslOutput({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        pki.File("other.key"), "-subj", "/CN=Fuzz signer", "-out",
                                        pki.File("signer.csr")});
        tolvane_testing::OpensslOutput({"x509", "-req", "-in", pki.File("signer.csr"), "-force_pubkey",
                                        pki.File("pub.pem"), "-CA", root.pemPath, "-CAkey", pki.File("root.key"),
                                        "-set_serial", "0x33", "-days", "2", "-out", pki.File("signer.pem")});
        tolvane_testing::OpensslOutput({"x509", "-req", "-in", pki.File("signer.csr"), "-force_pubkey",
                                        pki.File("pub.pem"), "-CA", root.pemPath, "-CAkey", pki.File("root.key"),
                                        "-set_serial", "0x34", "-days", "2", "-out", pki.File("new.pem")});
        tolvane_testing::OpensslOutput(
            {"x509", "-in", pki.File("signer.pem"), "-outform", "DER", "-out", pki.File("signer.der")});
        const auto cert = token.Tool({"--login", "--pin", token.UserPin(), "--write-object", pki.File("signer.der"),
                                      "--type", "cert", "--id", "01", "--label", "fuzz key"});
        Require(cert.exitCode == 0, "writing the certificate failed");
        certText = Escaped(tolvane_testing::ReadFile(pki.File("signer.pem")));
        rootText = Escaped(tolvane_testing::ReadFile(root.pemPath));
        newText = Escaped(tolvane_testing::ReadFile(pki.File("new.pem")));
    }

    static std::string Escaped(const std::string& text) {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        const std::string quoted = Json::writeString(builder, Json::Value(text));
        return quoted.substr(1, quoted.size() - 2);
    }

    long CountObjects() {
        const tolvane_testing::ProcessResult r = token.Tool({"--login", "--pin", token.UserPin(), "--list-objects"});
        Require(r.exitCode == 0, "pkcs11-tool --list-objects failed");
        long count = 0;
        std::stringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            count += !line.empty() && line[0] != ' ';
        return count;
    }

    void Count(const std::vector<std::string>& calls) {
        for (const std::string& call : calls) {
            Require(!StartsWith(call, "C_CopyObject") && !StartsWith(call, "C_DestroyObject") &&
                        !StartsWith(call, "C_SetAttributeValue") && !StartsWith(call, "C_GenerateKeyPair"),
                    ("the module received " + call).c_str());
            const std::string name = call.substr(0, call.find(' '));
            ++counts[name];
        }
    }

    // The module's record of the last input; forgotten afterwards (the
    // injection stays armed).
    void CheckCalls() {
        Count(module->Calls());
        module->Reset();
        module->Configure(kSettings);
    }

    tolvane_testing::SoftHsmToken token;
    tolvane_testing::TempDir settings;
    tolvane_testing::TempDir pki;
    std::unique_ptr<tolvane_testing::TestPkcs11Module> module;
    std::string certText;
    std::string rootText;
    std::string newText;
    long objects = 0;
    std::map<std::string, unsigned long> counts;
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
    std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    in = in.c_str();  // up to the first zero byte, as the C entry point reads it
    for (const auto& [mark, text] :
         {std::make_pair(kCertMark, &world.certText), std::make_pair(kRootMark, &world.rootText),
          std::make_pair(kNewMark, &world.newText)})
        for (size_t at = in.find(mark); at != std::string::npos; at = in.find(mark, at + text->size()))
            in.replace(at, std::strlen(mark), *text);
    const std::string request = std::string(R"({"Method":")") + method + R"(","IN":)" + in + "}";
    TolvaneLib::JsonApi::m_LastError.clear();
    char* response = reinterpret_cast<char*>(1);
    const long result = Tolvane_ProcessJSON(request.c_str(), &response);
    Require(result == 0 || result == 1, "a result other than 0 and 1");
    if (result == 0) {
        Json::Value out;
        Require(response && Parse(response, out) && out.isObject(), "a response that is no JSON object");
    }
    const std::string& error = TolvaneLib::JsonApi::m_LastError;
    Require(error.empty() || StartsWith(error, "ProcessJSON") || StartsWith(error, "JsonApi::"),
            ("a last error of another form: " + error).c_str());
    Tolvane_Free(response == reinterpret_cast<char*>(1) ? nullptr : response);
    world.CheckCalls();
    return 0;
}
