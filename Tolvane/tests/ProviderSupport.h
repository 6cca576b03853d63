#pragma once
// Shared by the provider tests (and the window tests that log in): the
// settings folder and module folders of the provider manager pointed at
// temporary folders, the dialog hooks of a test, wide texts, a provider over
// a SoftHSM2 token behind the test module, the output of pkcs11-tool, and
// keys and providers that a test scripts for the provider base.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

namespace provider_tests {

inline qelstd::QELBasicString<wchar_t> Wide(const std::string& text) {
    return TolvaneLib::Utils::MultiByte2QELStringW(text.c_str(), 0, "UTF-8");
}

inline std::string Utf8(const std::wstring& text) {
    return TolvaneLib::Utils::WideChar2String(text.c_str(), false);
}

// An environment variable set for the object's life (the old value back).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

// The provider manager's discovery pointed at temporary folders: the
// settings folder and two module folders. The manager is uninitialised
// when the object is made and when it goes (with no ini file and empty
// module folders, so that the final GetInstance loads nothing).
class DiscoveryFolders {
public:
    DiscoveryFolders()
        : m_settingsEnv("TOLVANE_SYSTEM_CONFIG_DIR", m_settings.Path()),
          m_foldersEnv("TOLVANE_PKCS11_MODULE_DIRS", m_first.Path() + ":" + m_second.Path()) {
        Reset();
    }
    ~DiscoveryFolders() {
        std::remove(m_settings.File("org.tolvane.Cardloft.ini").c_str());
        setenv("TOLVANE_PKCS11_MODULE_DIRS", "", 1);
        Reset();
    }
    DiscoveryFolders(const DiscoveryFolders&) = delete;
    DiscoveryFolders& operator=(const DiscoveryFolders&) = delete;

    const tolvane_testing::TempDir& Settings() const { return m_settings; }
    const tolvane_testing::TempDir& First() const { return m_first; }
    const tolvane_testing::TempDir& Second() const { return m_second; }
    // Writes the system ini file of module discovery.
    void WriteModulesIni(const std::string& text) const {
        tolvane_testing::WriteFile(m_settings.File("org.tolvane.Cardloft.ini"), text);
    }

private:
    static void Reset() {
        try {
            TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        } catch (...) {
            ADD_FAILURE() << "the provider manager did not start with empty folders";
        }
    }

    tolvane_testing::TempDir m_settings;
    tolvane_testing::TempDir m_first;
    tolvane_testing::TempDir m_second;
    ScopedEnv m_settingsEnv;
    ScopedEnv m_foldersEnv;
};

// Dialog hooks of a test for the object's life; the defaults afterwards.
class ScopedDialogHooks {
public:
    explicit ScopedDialogHooks(TolvaneLib::DialogHooks hooks) { TolvaneLib::SetDialogHooks(std::move(hooks)); }
    ~ScopedDialogHooks() { TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks()); }
    ScopedDialogHooks(const ScopedDialogHooks&) = delete;
    ScopedDialogHooks& operator=(const ScopedDialogHooks&) = delete;
};

// The provider's identifier of the token with the label; null (and a test
// failure) when the provider does not list it.
inline std::unique_ptr<TolvaneLib::CardIdentifier> CardWithLabel(TolvaneLib::IProvider& provider,
                                                                 const std::string& label) {
    for (auto& card : provider.GetCards(L""))
        if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetTokenLabel() == Wide(label))
            return std::move(card);
    ADD_FAILURE() << "the token " << label << " is not listed";
    return nullptr;
}

// A PKCS#11 provider over a fresh SoftHSM2 token behind the test module:
// Start makes the token (label "tolvane") and loads the module's control,
// Load the module manager and the provider, Stop releases all of it in
// reverse order.
class TokenProvider {
public:
    static constexpr const char* kLabel = "tolvane";

    void Start() {
        token = std::make_unique<tolvane_testing::SoftHsmToken>(kLabel);
        control = std::make_unique<tolvane_testing::TestPkcs11Module>();
    }
    void Stop() {
        provider.reset();
        manager.reset();
        control.reset();
        token.reset();
    }

    TolvaneLib::ProviderPkcs11& Load() {
        manager = std::make_unique<QELCertMgrc::PKCS11ModuleManager>();
        provider = std::make_unique<TolvaneLib::ProviderPkcs11>(*manager, Wide(control->GetPath()));
        return *provider;
    }

    // The provider's identifier of the token with the label.
    std::unique_ptr<TolvaneLib::CardIdentifier> OurCard() { return CardWithLabel(*provider, kLabel); }

    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    std::unique_ptr<tolvane_testing::TestPkcs11Module> control;
    std::unique_ptr<QELCertMgrc::PKCS11ModuleManager> manager;
    std::unique_ptr<TolvaneLib::ProviderPkcs11> provider;
};

// One mechanism line of "pkcs11-tool -M": the name and the key sizes
// (0 and 0 when the line has none).
struct ToolMechanism {
    std::string name;
    unsigned long minKeySize;
    unsigned long maxKeySize;
};

// pkcs11-tool on the module with the arguments; fails the test on a
// non-zero exit.
inline std::string Pkcs11Tool(const std::string& module, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pkcs11-tool", "--module", module};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult result = tolvane_testing::Run(argv);
    EXPECT_EQ(0, result.exitCode) << result.err;
    return result.out;
}

// The slot ids that "pkcs11-tool -L" lists with a token, initialised or not.
inline std::vector<std::string> ToolSlotsWithToken(const std::string& module) {
    const std::string listing = Pkcs11Tool(module, {"-L"});
    std::vector<std::string> slots;
    const std::regex slotLine(R"(^Slot \d+ \((0x[0-9a-f]+)\): .*$)");
    std::smatch match;
    std::string current;
    for (size_t start = 0; start < listing.size();) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        if (std::regex_match(line, match, slotLine)) {
            current = match[1];
            continue;
        }
        if (!current.empty() && (line.find("token label") != std::string::npos ||
                                 line.find("token state:   uninitialized") != std::string::npos)) {
            slots.push_back(current);
            current.clear();
        }
    }
    return slots;
}

// The mechanisms of "pkcs11-tool -M" for one slot, in the module's order.
inline std::vector<ToolMechanism> ToolMechanisms(const std::string& module, const std::string& slot) {
    const std::string listing = Pkcs11Tool(module, {"-M", "--slot", slot});
    std::vector<ToolMechanism> mechanisms;
    const std::regex line(R"(^  ([^ ,]+)(, keySize=\{(\d+),(\d+)\})?.*$)");
    std::smatch match;
    for (size_t start = 0; start < listing.size();) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        const std::string text = listing.substr(start, end - start);
        start = end + 1;
        if (!std::regex_match(text, match, line))
            continue;
        ToolMechanism mechanism{match[1], 0, 0};
        if (match[2].matched) {
            mechanism.minKeySize = std::stoul(match[3]);
            mechanism.maxKeySize = std::stoul(match[4]);
        }
        mechanisms.push_back(mechanism);
    }
    return mechanisms;
}

// A key whose name, key spec, hash and certificate a test chooses; it
// counts how often it is compared.
class ScriptedKey : public TolvaneLib::IPrivateKey {
public:
    ScriptedKey(const std::wstring& name, int keySpec, bool hasCert = false, std::string hash = std::string())
        : m_hasCert(hasCert), m_hash(std::move(hash)) {
        m_fullContainerName = name;
        m_keySpec = keySpec;
    }
    void DeleteKey() override {}
    std::unique_ptr<TolvaneLib::IPrivateKey> Clone() override { return nullptr; }
    bool IsEsignKey() override { return m_esign; }
    int GetKeySize() override { return m_size; }
    KeyGenerateAlgorithms GetAlg() override { return m_alg; }
    void SignData(const qelstd::QELBasicString<char>&, int, const qelstd::QELArray<unsigned char>&,
                  qelstd::QELArray<unsigned char>&) override {}
    evp_pkey_st* GetPublicEVP_PKEY() override { return nullptr; }
    evp_pkey_st* GetPrivateEVP_PKEY() override { return nullptr; }
    void GetAttributeSmartCardInfo(qelstd::QELBasicString<char>&, qelstd::QELArray<unsigned char>&) override {}
    void DeleteCorrespondingCert() override {}
    void ImportRequest(const qelstd::QELBasicString<char>&) override {}
    void ImportCertificateImpl(const qelstd::QELArray<unsigned char>&) override {}
    qelstd::QELArray<unsigned char> GetPublicKeyHash() override {
        return qelstd::QELArray<unsigned char>(
            qelstd::QELVector<unsigned char>(reinterpret_cast<const unsigned char*>(m_hash.data()), m_hash.size()));
    }
    qelstd::QELArray<unsigned char> GetCorrespondingCert() override {
        if (!m_hasCert)
            throw TolvaneLib::TolvaneException(220, L"no certificate", 0);
        return qelstd::QELArray<unsigned char>(qelstd::QELVector<unsigned char>(1, 0x30));
    }
    qelstd::QELBasicString<wchar_t> GetName() override {
        if (m_throwOnName)
            throw TolvaneLib::TolvaneException(101, L"broken key", 0);
        return IPrivateKey::GetName();
    }
    bool m_throwOnName = false;
    // What the eSign accounting reads of the key.
    bool m_esign = false;
    KeyGenerateAlgorithms m_alg = Unknown;
    int m_size = 0;

private:
    bool m_hasCert;
    std::string m_hash;
};

// A provider whose cards and keys a test scripts: GetCards answers the
// identifiers that `cards` makes, GetKey and GetAllKeysImpl answer from
// `keys` (a key matches a name and a key spec that shares a bit with its
// own), and every provider lookup is counted.
class ScriptedProvider : public TolvaneLib::IProvider {
public:
    ScriptedProvider() : IProvider(Pkcs11, L"Scripted provider") {}

    std::function<TolvaneLib::CardList(const qelstd::QELBasicString<wchar_t>&)> cards;
    std::vector<std::shared_ptr<ScriptedKey>> keys;
    int getKeyCalls = 0;
    int allKeysCalls = 0;
    std::vector<TolvaneLib::AlgInfo> keyAlgs, hashAlgs, signAlgs;
    int keyListCalls = 0, hashListCalls = 0, signListCalls = 0;

    qelstd::QELBasicString<wchar_t> GetVersion() override { return L"1.0"; }
    std::vector<TolvaneLib::AlgInfo> GetSupportedKeys() override { return ++keyListCalls, keyAlgs; }
    std::vector<TolvaneLib::AlgInfo> GetSupportedHashAlgorithms() override { return ++hashListCalls, hashAlgs; }
    std::vector<TolvaneLib::AlgInfo> GetSupportedSignAlgorithms() override { return ++signListCalls, signAlgs; }
    TolvaneLib::CardList GetCards(const qelstd::QELBasicString<wchar_t>& readerName) override {
        return cards ? cards(readerName) : TolvaneLib::CardList();
    }
    void ImportRootCertificate(const TolvaneLib::RootCertificate&) override {}
    void ImportRequest(const qelstd::QELBasicString<char>&, const qelstd::QELBasicString<wchar_t>&) override {}
    qelstd::QELBasicString<char> ExportRequest(const qelstd::QELBasicString<wchar_t>&) override { return {}; }
    void DeleteRequest(const qelstd::QELBasicString<wchar_t>&) override {}
    TolvaneLib::KeyPtr ImportECCKey(ec_key_st*, int, const qelstd::QELBasicString<wchar_t>&, unsigned int) override {
        return nullptr;
    }
    TolvaneLib::KeyPtr ImportRSAKey(rsa_st*, int, const qelstd::QELBasicString<wchar_t>&, unsigned int) override {
        return nullptr;
    }
    TolvaneLib::KeyPtr GetKey(const qelstd::QELBasicString<wchar_t>& name, int keySpec) override {
        ++getKeyCalls;
        for (const auto& key : keys)
            if (key->GetName() == name && (key->GetKeySpec() & keySpec) != 0)
                return key;
        return nullptr;
    }
    using IProvider::GetKey;
    void InvalidateCardData() override { ++invalidations; }
    bool IsCardloft() override { return false; }
    int invalidations = 0;

protected:
    TolvaneLib::KeyList GetAllKeysImpl() override {
        ++allKeysCalls;
        TolvaneLib::KeyList list;
        for (const auto& key : keys)
            list.Add(key);
        return list;
    }
    std::vector<qelstd::QELBasicString<wchar_t>> EnumerateContainersImpl() override { return {L"container"}; }
    std::unique_ptr<TolvaneLib::ICertStore> GetUserCertStoreImpl() override { return nullptr; }
    std::unique_ptr<TolvaneLib::ICertStore> GetRootCertStoreImpl() override { return nullptr; }
    void DeleteRootCertificateImpl(const qelstd::QELBasicString<char>&) override {}
    void ImportPartnerCertificateImpl(const qelstd::QELBasicString<char>&) override {}
    std::vector<std::unique_ptr<TolvaneLib::ICertificate>> GetPartnerCertificatesImpl() override { return {}; }
    void DeletePartnerCertificateImpl(const qelstd::QELBasicString<char>&) override {}
    qelstd::QELBasicString<wchar_t> GetCardNumberImpl(const qelstd::QELBasicString<wchar_t>& reader) override {
        return L"number of " + reader;
    }
    bool IsEsignKey(const qelstd::QELBasicString<wchar_t>&, unsigned int) override { return false; }
    void GetFreeESignSlotsImpl(TolvaneLib::IPrivateKey::KeyType, int*, int*) override {}
};

}  // namespace provider_tests
