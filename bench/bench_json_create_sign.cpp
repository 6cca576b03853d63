// requires: TolvaneLib tolvane_testing
// A CMS signature over 1 KiB of data with an RSA-2048 key on a SoftHSM2
// token through the JSON method "CreateSign" (PKCS#1 v1.5, SHA-256, no
// signed attributes), against a raw C_SignInit/C_Sign loop with
// CKM_SHA256_RSA_PKCS over the same data with the same key, in the same run.
// The goal is a ratio of at most 1.05.
//
// Both sides are warm: the provider's key cache holds the key and the
// certificate is known (a first request ran). The key's login is not kept
// between requests: the library logs in for the signature and out after it
// (the PIN from the hook), so the peer does the same.
// Ours: Tolvane_ProcessJSON: parsing and member checks, the certificate
// decoded, the provider by name, the stored certificate and its key looked
// up, the signature made on the token (C_Login, C_SignInit, C_Sign,
// C_Logout), the CMS SignedData encoded with the certificate and the
// content, Base64 in 76-character lines and the response.
// The peer: the module's own function list, reached without our code: per
// call C_Login, the key found by its CKA_ID (the handle of a private object
// ends with the login), C_SignInit and C_Sign of the data, C_Logout, in a
// session of its own.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <json/json.h>

#include "AgainstPeer.h"
#include "QELCertMgrc/Cryptoki.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/OpensslCert.h"
#include "tolvane_testing/SoftHsmToken.h"
#include "tolvane_testing/TempDir.h"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "JSON CreateSign benchmark: %s failed\n", what);
        std::abort();
    }
}

std::string Quoted(const std::string& text) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, Json::Value(text));
}

// The response of a request that must succeed.
std::string Answer(const std::string& request, const char* what) {
    char* response = nullptr;
    if (Tolvane_ProcessJSON(request.c_str(), &response) != 0) {
        char* error = nullptr;
        Tolvane_GetError(&error);
        std::fprintf(stderr, "%s: %s\n", what, error ? error : "");
        Tolvane_Free(error);
        Require(false, what);
    }
    std::string copy = response ? response : "";
    Tolvane_Free(response);
    return copy;
}

std::string Member(const std::string& json, const char* name) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Require(reader->parse(json.data(), json.data() + json.size(), &value, &errors), "reading a response");
    return value[name].asString();
}

struct Fixture {
    tolvane_testing::SoftHsmToken token{"bench", "1234", "5678"};
    tolvane_testing::TempDir settings;
    tolvane_testing::TempDir pki;
    std::string data = std::string(1024, 'a');
    std::string request;
    void* module = nullptr;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = 0;

    Fixture() {
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        token.GenerateKeyPair("rsa:2048", "01", "signer");
        // The provider manager finds SoftHSM2 through the system ini file of
        // a settings folder of its own.
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", settings.Path().c_str(), 1);
        setenv("TOLVANE_PKCS11_MODULE_DIRS", settings.Path().c_str(), 1);
        tolvane_testing::WriteFile(
            settings.File("org.tolvane.Cardloft.ini"),
            std::string("[PKCS11]\npath = ") + tolvane_testing::SoftHsmToken::ModulePath() + "\n");
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks{
            [](TolvaneLib::CardList& cards) {
                for (auto& card : cards)
                    if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetTokenLabel() == L"bench")
                        return std::move(card);
                return std::unique_ptr<TolvaneLib::CardIdentifier>();
            },
            [](int, int) { return L"1234"; },
            {},
            {}});
        Require(TolvaneLib::openssl_register_pkey_meths() == 1, "registering the key methods");
        TolvaneLib::ProviderManager* manager = TolvaneLib::ProviderManager::GetInstance();
        Require(manager->EnumerateProviders().size() == 1, "finding the provider");
        const std::string provider =
            Quoted(TolvaneLib::Utils::WideChar2String(manager->EnumerateProviders().front()->m_name.c_str(), false));

        // The key's certificate from a root of openssl, installed beside it.
        const std::string csr = Member(Answer(R"({"Method":"CreateRequest","IN":{"ProviderName":)" + provider +
                                                  R"(,"ContainerName":"signer","KeySpec":2,)"
                                                  R"("SignatureAlgorithmOID":"1.2.840.113549.1.1.11",)"
                                                  R"("Subject":[{"OID":"CN","Data":"Signer","DataType":4096}]}})",
                                              "CreateRequest"),
                                       "PKCS10PEM");
        tolvane_testing::WriteFile(pki.File("signer.csr"), csr);
        const tolvane_testing::OpensslCert root = tolvane_testing::MakeSelfSignedCert(pki.Path(), "root", "/CN=Root");
        tolvane_testing::OpensslOutput({"x509", "-req", "-in", pki.File("signer.csr"), "-CA", root.pemPath, "-CAkey",
                                        pki.File("root.key"), "-set_serial", "0x42", "-days", "2", "-out",
                                        pki.File("signer.pem")});
        const std::string pem = Quoted(tolvane_testing::ReadFile(pki.File("signer.pem")));
        Answer(R"({"Method":"InstallCert","IN":{"ProviderName":)" + provider + R"(,"X509PEM":)" + pem + "}}",
               "InstallCert");
        request = R"({"Method":"CreateSign","IN":{"ProviderName":)" + provider + R"(,"X509PEM":)" + pem +
                  R"(,"Data":)" + Quoted(data) + "}}";
        // Warm: logged in, key cached.
        Answer(request, "the first CreateSign");

        OpenPeer();
    }
    ~Fixture() {
        if (functions)
            functions->C_CloseSession(session);
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks());
        if (module)
            dlclose(module);
    }

    // The peer's session on the token through the module's function list
    // (the module is already initialised by the provider).
    void OpenPeer() {
        module = dlopen(tolvane_testing::SoftHsmToken::ModulePath(), RTLD_NOW | RTLD_LOCAL);
        Require(module != nullptr, "loading the module");
        const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        Require(getList && getList(&functions) == CKR_OK, "C_GetFunctionList");
        const CK_RV init = functions->C_Initialize(nullptr);
        Require(init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED, "C_Initialize");
        CK_SLOT_ID slots[16];
        CK_ULONG count = 16;
        Require(functions->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK, "C_GetSlotList");
        bool found = false;
        for (CK_ULONG i = 0; i < count && !found; ++i) {
            CK_TOKEN_INFO info;
            if (functions->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, "bench ", 6) == 0) {
                Require(functions->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK,
                        "C_OpenSession");
                found = true;
            }
        }
        Require(found, "finding the token");
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        Require(functions->C_Login(session, CKU_USER, pin, sizeof pin) == CKR_OK, "C_Login");
        FindKey();
        Require(functions->C_Logout(session) == CKR_OK, "C_Logout");
    }

    // The private key with CKA_ID 01, found while logged in (SoftHSM2's
    // handles of private objects end with the login).
    CK_OBJECT_HANDLE FindKey() {
        CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
        unsigned char id[] = {0x01};
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, id, sizeof id}};
        Require(functions->C_FindObjectsInit(session, search, 2) == CKR_OK, "C_FindObjectsInit");
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG objects = 0;
        functions->C_FindObjects(session, &key, 1, &objects);
        functions->C_FindObjectsFinal(session);
        Require(objects == 1, "finding the key");
        return key;
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Ours(Fixture& f) {
    benchmark::DoNotOptimize(Answer(f.request, "CreateSign"));
}

void Peer(Fixture& f) {
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    Require(f.functions->C_Login(f.session, CKU_USER, pin, sizeof pin) == CKR_OK, "C_Login");
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    const CK_OBJECT_HANDLE key = f.FindKey();
    Require(f.functions->C_SignInit(f.session, &mechanism, key) == CKR_OK, "C_SignInit");
    unsigned char signature[256];
    CK_ULONG length = sizeof signature;
    Require(f.functions->C_Sign(f.session, reinterpret_cast<CK_BYTE_PTR>(f.data.data()), f.data.size(), signature,
                                &length) == CKR_OK,
            "C_Sign");
    Require(f.functions->C_Logout(f.session) == CKR_OK, "C_Logout");
    benchmark::DoNotOptimize(signature);
}

void BM_JsonCreateSign(benchmark::State& state) {
    Fixture& f = TheFixture();
    bench::AgainstPeer(
        state, 5, [&] { Ours(f); }, [&] { Peer(f); });
}

}  // namespace

BENCHMARK(BM_JsonCreateSign)->UseManualTime();
