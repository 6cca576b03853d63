// requires: TolvaneLib tolvane_testing
// "CreateKey" through Tolvane_ProcessJSON for an EC P-256 key pair on a
// SoftHSM2 token (the test module in front, found by module discovery),
// against the raw PKCS#11 calls that make the same key pair: C_Login,
// C_GenerateKeyPair with the very templates ours sent (taken from the test
// module's record of one request), C_Logout, on a session of a second
// SoftHSM2 instance (a copy of the module file) over the same token, so
// that the two sides' login states stay apart. Ours logs in and out around
// each generation too. The goal is a ratio of at most 1.5.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "QELCertMgrc/Cryptoki.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

namespace {

// Measures key generation on one shared fixture, built at first use and kept until the program
// ends. Its constructor sets up the token and module discovery, sends one CreateKey, and parses
// the recorded templates before it opens the peer's own session. Ours then sends JSON requests
// with a new container name each time, while Peer replays the templates through raw calls. A
// failure on either side aborts through Require, so failed work is not timed as if it had
// succeeded.
const char kPin[] = "1234";

// Aborting ends the process at once without running static destructors, so the fixture's
// destructor never meets a half-built state.
void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "create-key benchmark: %s failed\n", what);
        std::abort();
    }
}

// One template of the module's record: type -> value bytes.
using Template = std::map<unsigned long, std::string>;

// The defaults also stand for "nothing recorded": without a parsed call the mechanism stays 0 and
// the maps empty, which the constructor's check refuses.
struct Recorded {
    unsigned long mechanism = 0;
    Template publicKey, privateKey;
};

// "C_GenerateKeyPair mech=0x1050 public T=HEX ... private T=HEX ...".
Recorded ParseRecord(const std::string& line) {
    Recorded r;
    std::stringstream in(line);
    std::string word;
    // Selects the template that the following pairs go to. It is null until "public" or "private"
    // is read, so earlier pairs are ignored. For example, "public 3=0A private 3=0B" stores byte
    // 0x0A under type 3 in publicKey and 0x0B under type 3 in privateKey.
    Template* current = nullptr;
    while (in >> word) {
        if (word.rfind("mech=", 0) == 0)
            r.mechanism = std::stoul(word.substr(5), nullptr, 16);
        else if (word == "public")
            current = &r.publicKey;
        else if (word == "private")
            current = &r.privateKey;
        else if (current && word.find('=') != std::string::npos)
            (*current)[std::stoul(word.substr(0, word.find('=')), nullptr, 16)] =
                tolvane_testing::FromHex(word.substr(word.find('=') + 1));
    }
    return r;
}

// The attributes point into the map's strings, so the map must outlive the list and stay unchanged
// while it is in use. An empty value becomes a null pointer with length 0. The map orders the
// attributes by type.
std::vector<CK_ATTRIBUTE> Attributes(Template& values) {
    std::vector<CK_ATTRIBUTE> list;
    for (auto& [type, value] : values)
        list.push_back({type, value.empty() ? nullptr : &value[0], value.size()});
    return list;
}

// The number makes the container name unique: 7 gives "bench 7".
std::string Request(unsigned long n) {
    return std::string(R"({"Method":"CreateKey","IN":{"ProviderName":"Bench module","ContainerName":"bench )") +
           std::to_string(n) + R"(","KeyGenAlgorithm":"ECC","ECCCurveOID":"1.2.840.10045.3.1.7","KeyGenFlag":1}})";
}

// After the destructor's body the members go in reverse order: the module and the token first, and
// last the directory holding the configuration and the peer's library copy.
struct Fixture {
    tolvane_testing::TempDir dir;
    tolvane_testing::SoftHsmToken token{"bench"};
    std::unique_ptr<tolvane_testing::TestPkcs11Module> module;
    void* peerLibrary = nullptr;
    CK_FUNCTION_LIST_PTR peer = nullptr;
    CK_SESSION_HANDLE session = 0;
    Recorded templates;
    unsigned long requests = 0;

    Fixture() {
        module = std::make_unique<tolvane_testing::TestPkcs11Module>(tolvane_testing::TestPkcs11Module::Path(
            tolvane_testing::TestPkcs11Module::Variant::WithoutVendorFunctions));
        module->Configure("description Bench module\nrecord-templates");
        tolvane_testing::WriteFile(dir.File("org.tolvane.Cardloft.ini"),
                                   "[PKCS11]\npath = " + module->GetPath() + "\n");
        // Both variables point to the directory with the file just written and are set before the
        // provider manager is first asked for here.
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", dir.Path().c_str(), 1);
        setenv("TOLVANE_PKCS11_MODULE_DIRS", dir.Path().c_str(), 1);
        Tolvane_UnInitializeLogging();
        // The hook answers the PIN prompt with the fixed PIN, so no dialog has to wait for a user.
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks{
            {}, [](int, int) { return TolvaneLib::Utils::MultiByte2QELStringW(kPin, 0, "UTF-8"); }, {}, {}});
        TolvaneLib::ProviderManager::GetInstance();

        // One request of ours gives the templates.
        Require(Ours(), "the first CreateKey");
        for (const std::string& call : module->Calls("C_GenerateKeyPair"))
            templates = ParseRecord(call);
        Require(templates.mechanism == CKM_EC_KEY_PAIR_GEN && !templates.publicKey.empty(), "the recorded templates");
        // The peer logs in and out once per key pair, as ours does.
        Require(module->Calls("C_Login").size() == 1 && module->Calls("C_Logout").size() == 1,
                "one login and one logout per request");
        // This configuration leaves out record-templates, since the templates have been read by
        // now.
        module->Configure("reset\ndescription Bench module");

        // dlopen returns the library already loaded when it is given the same file again, so a
        // separate instance with its own state needs a copy.
        const std::string copy = dir.File("libsofthsm2-peer.so");
        std::filesystem::copy_file(tolvane_testing::SoftHsmToken::ModulePath(), copy);
        peerLibrary = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        Require(peerLibrary != nullptr, "dlopen of the module copy");
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(peerLibrary, "C_GetFunctionList"));
        Require(getList && getList(&peer) == CKR_OK, "C_GetFunctionList");
        Require(peer->C_Initialize(nullptr) == CKR_OK, "C_Initialize");
        CK_ULONG count = 0;
        // The first call, with a null list, only asks for the count; the second fills the vector
        // sized from it.
        Require(peer->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK, "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        Require(peer->C_GetSlotList(CK_TRUE, slots.data(), &count) == CKR_OK, "C_GetSlotList");
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info;
            if (peer->C_GetTokenInfo(slot, &info) != CKR_OK)
                continue;
            // A token label is 32 bytes padded with blanks and has no terminating NUL, hence the
            // explicit length. The blank in the prefix keeps a label such as "bench2" from
            // matching.
            if (std::string(reinterpret_cast<const char*>(info.label), 32).rfind("bench ", 0) == 0) {
                Require(peer->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) ==
                            CKR_OK,
                        "C_OpenSession");
                break;
            }
        }
        // PKCS#11 reserves handle 0 as invalid, so it still shows here that no slot matched.
        Require(session != 0, "the peer's session");
    }
    ~Fixture() {
        // The function list lies inside the loaded library, so the session and the module must be
        // closed before dlclose.
        peer->C_CloseSession(session);
        peer->C_Finalize(nullptr);
        dlclose(peerLibrary);
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks());
        setenv("TOLVANE_PKCS11_MODULE_DIRS", "", 1);
    }

    // The counter rises before each request, so names do not repeat, not even after the
    // constructor's first one. The response is freed whatever the result; 0 means success.
    bool Ours() {
        char* response = nullptr;
        const long result = Tolvane_ProcessJSON(Request(++requests).c_str(), &response);
        Tolvane_Free(response);
        return result == 0;
    }

    void Peer() {
        std::string pin = kPin;
        Require(peer->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()) == CKR_OK,
                "C_Login");
        CK_MECHANISM mechanism = {templates.mechanism, nullptr, 0};
        std::vector<CK_ATTRIBUTE> publicKey = Attributes(templates.publicKey);
        std::vector<CK_ATTRIBUTE> privateKey = Attributes(templates.privateKey);
        CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
        Require(peer->C_GenerateKeyPair(session, &mechanism, publicKey.data(), publicKey.size(), privateKey.data(),
                                        privateKey.size(), &publicHandle, &privateHandle) == CKR_OK,
                "C_GenerateKeyPair");
        // Without the logout the next C_Login would report that the user is already logged in, and
        // Require would abort.
        Require(peer->C_Logout(session) == CKR_OK, "C_Logout");
    }
};

Fixture& TheFixture() {
    // Built on the first call only, which lets the benchmark test for SoftHSM2 beforehand and skip
    // without running the constructor.
    static Fixture fixture;
    return fixture;
}

void BM_JsonCreateKeyEcc(benchmark::State& state) {
    if (!tolvane_testing::SoftHsmToken::Available()) {
        state.SkipWithError("SoftHSM2 is not installed");
        return;
    }
    Fixture& f = TheFixture();
    bench::AgainstPeer(
        state, 4, [&] { Require(f.Ours(), "CreateKey"); }, [&] { f.Peer(); });
}

}  // namespace

BENCHMARK(BM_JsonCreateKeyEcc)->UseManualTime()->Unit(benchmark::kMillisecond);
