#pragma once
// The set-up of the JSON benchmarks on a token: a SoftHSM2 token "bench"
// with an RSA-2048 key "signer" (CKA_ID 01) and its certificate from a root
// made with openssl, requested through "CreateRequest" and installed through
// "InstallCert"; the provider manager finds SoftHSM2 through a settings
// folder of its own; the PIN comes from the dialog hook; the card choice
// takes the token. The peer reaches the module's own function list (the
// module is already initialised by the provider) in a session of its own.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <json/json.h>

#include "QELCertMgrc/Cryptoki.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"

namespace bench {

// A SoftHSM2 token "bench" with an RSA-2048 key "signer" (CKA_ID 01), found
// by the provider manager through a settings folder of its own; the PIN
// comes from the dialog hook and the card choice takes the token.
class SoftHsmProviderBench {
public:
    explicit SoftHsmProviderBench(const char* benchmark) : m_benchmark(benchmark) {
        token.GenerateKeyPair("rsa:2048", "01", "signer");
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
        provider = manager->EnumerateProviders().front();
        providerName = TolvaneLib::Utils::WideChar2String(provider->m_name.c_str(), false);
    }
    ~SoftHsmProviderBench() {
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks());
    }
    SoftHsmProviderBench(const SoftHsmProviderBench&) = delete;
    SoftHsmProviderBench& operator=(const SoftHsmProviderBench&) = delete;

    void Require(bool ok, const char* what) const {
        if (!ok) {
            std::fprintf(stderr, "%s benchmark: %s failed\n", m_benchmark, what);
            std::abort();
        }
    }

    tolvane_testing::SoftHsmToken token{"bench", "1234", "5678"};
    tolvane_testing::TempDir settings;
    TolvaneLib::IProvider* provider = nullptr;
    std::string providerName;

private:
    const char* m_benchmark;
};

// The token's key with its certificate installed through the JSON
// interface, and the peer's session.
class JsonTokenBench : public SoftHsmProviderBench {
public:
    explicit JsonTokenBench(const char* benchmark) : SoftHsmProviderBench(benchmark) {
        quotedProvider = Quoted(providerName);
        const std::string csr = Member(Answer(R"({"Method":"CreateRequest","IN":{"ProviderName":)" + quotedProvider +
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
        pem = tolvane_testing::ReadFile(pki.File("signer.pem"));
        Answer(
            R"({"Method":"InstallCert","IN":{"ProviderName":)" + quotedProvider + R"(,"X509PEM":)" + Quoted(pem) + "}}",
            "InstallCert");
        OpenPeer();
    }
    ~JsonTokenBench() {
        if (functions)
            functions->C_CloseSession(session);
        if (m_module)
            dlclose(m_module);
    }

    // The response of a request that must succeed.
    std::string Answer(const std::string& request, const char* what) const {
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

    std::string Member(const std::string& json, const char* name) const {
        Json::Value value;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        Require(reader->parse(json.data(), json.data() + json.size(), &value, &errors), "reading a response");
        return value[name].asString();
    }

    static std::string Quoted(const std::string& text) {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return Json::writeString(builder, Json::Value(text));
    }

    // The object of the class with CKA_ID 01 in the peer's session (a
    // private object is found while logged in: SoftHSM2's handles of private
    // objects end with the login).
    CK_OBJECT_HANDLE FindObject(CK_OBJECT_CLASS objectClass) const {
        unsigned char id[] = {0x01};
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, id, sizeof id}};
        Require(functions->C_FindObjectsInit(session, search, 2) == CKR_OK, "C_FindObjectsInit");
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG objects = 0;
        functions->C_FindObjects(session, &object, 1, &objects);
        functions->C_FindObjectsFinal(session);
        Require(objects == 1, "finding the object");
        return object;
    }

    tolvane_testing::TempDir pki;
    std::string quotedProvider;  // the provider's name as a JSON string
    std::string pem;             // the key's certificate
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = 0;

private:
    void OpenPeer() {
        m_module = dlopen(tolvane_testing::SoftHsmToken::ModulePath(), RTLD_NOW | RTLD_LOCAL);
        Require(m_module != nullptr, "loading the module");
        const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_module, "C_GetFunctionList"));
        Require(getList && getList(&functions) == CKR_OK, "C_GetFunctionList");
        const CK_RV init = functions->C_Initialize(nullptr);
        Require(init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED, "C_Initialize");
        CK_SLOT_ID slots[16];
        CK_ULONG count = 16;
        Require(functions->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK, "C_GetSlotList");
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info;
            if (functions->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, "bench ", 6) == 0) {
                Require(functions->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK,
                        "C_OpenSession");
                return;
            }
        }
        Require(false, "finding the token");
    }

    void* m_module = nullptr;
};

}  // namespace bench
