#pragma once
// TolvaneLib::ProviderManager: the entry to the key providers, one per
// process (GetInstance). Its platform part owns the PKCS#11 module manager
// and one ProviderPkcs11 per loaded module. The first GetInstance discovers
// the modules of the machine (AddKnownPkcs11Providers) and loads them.
//
// Discovery: the system ini file "org.tolvane.Cardloft.ini" in the system
// settings folder (/etc/tolvane, or TOLVANE_SYSTEM_CONFIG_DIR) names the
// card-management product's module (PKCS11:CardloftPath) and one further
// module (PKCS11:path, else PKCS11:GemaltoPath); section and key names are
// read without regard to letter case. Without that file the fallback module
// names "libQELCardloftPkcs11.so" and "libidprimepkcs11.so" are tried in
// each fallback folder (the build setting TOLVANE_PKCS11_MODULE_DIRS, or the
// environment variable of that name); a module that does not load is
// skipped there. Only absolute module paths are loaded; a module that the
// ini file names and that does not load fails GetInstance with
// TolvaneException 101 until the file is mended.
//
// Provider pointers stay valid until Uninitialize (or RemovePkcs11Provider
// of their module). Used from one thread at a time; nothing is locked here
// (the entry points and the JSON dispatcher run one request at a time).
#include <iosfwd>
#include <string>
#include <memory>
#include <vector>

#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "Tolvane/AlgInfo.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"

namespace TolvaneLib {

// A platform part of the provider handling.
class TOLVANE_EXPORT IProviderManagerImpl {
public:
    virtual ~IProviderManagerImpl();
    virtual bool LoadProviders() = 0;
    virtual CardList GetCards(const qelstd::QELBasicString<wchar_t>& readerName) = 0;
    virtual IProvider* GetProvider(const qelstd::QELBasicString<wchar_t>& name) = 0;
    virtual IProvider* GetProvider(CardIdentifier* card) = 0;
    virtual std::vector<IProvider*> GetProviders() = 0;
    virtual void printFoundCards() = 0;
};

class TOLVANE_EXPORT ProviderManagerImplMultiplatform : public IProviderManagerImpl {
public:
    ProviderManagerImplMultiplatform();
    // Destroys the providers from the last to the first (each unloads its
    // module), then the module manager.
    ~ProviderManagerImplMultiplatform() override;

    // ReloadData of every provider; true.
    bool LoadProviders() override;
    CardList GetCards(const qelstd::QELBasicString<wchar_t>& readerName) override;
    // The first provider of exactly that name, or null.
    IProvider* GetProvider(const qelstd::QELBasicString<wchar_t>& name) override;
    // The first provider that owns the card, bound to it (UseCard), or null.
    IProvider* GetProvider(CardIdentifier* card) override;
    std::vector<IProvider*> GetProviders() override;
    void printFoundCards() override;

    // A path already loaded is ignored; a failing load leaves the list unchanged.
    void AddPkcs11Provider(const qelstd::QELBasicString<wchar_t>& modulePath);
    // TolvaneException 102 when no provider has that module path.
    void RemovePkcs11Provider(const qelstd::QELBasicString<wchar_t>& modulePath);

private:
    // Declared first so that it goes last, after the providers.
    QELCertMgrc::PKCS11ModuleManager m_moduleManager;
    std::vector<std::unique_ptr<ProviderPkcs11>> m_providers;
};

class TOLVANE_EXPORT ProviderManager {
public:
    // The process-wide instance, initialised on the first call and again on
    // the first call after Uninitialize. A failing Initialize leaves nothing
    // built and reaches the caller; the next call tries again.
    static ProviderManager* GetInstance();

    // The platform part when there is none, then AddKnownPkcs11Providers().
    void Initialize();
    // Releases the providers (their modules unloaded) and the platform part.
    void Uninitialize();

    // "" does nothing; a module file that cannot be opened (or a relative
    // path) gives TolvaneException 101 "Failed to load PKCS#11 provider "
    // and the path; other failures of the module pass unchanged.
    void AddPkcs11Provider(const qelstd::QELBasicString<wchar_t>& modulePath);
    // TolvaneException 102 "Tried to remove nonexistent PKCS#11 provider".
    void RemovePkcs11Provider(const qelstd::QELBasicString<wchar_t>& modulePath);
    bool LoadProviders();
    // The list is made once (after loading) and kept until Uninitialize or
    // RemovePkcs11Provider.
    std::vector<IProvider*> EnumerateProviders();
    // Every present card of every provider, or the card in that reader.
    CardList GetCards(const qelstd::QELBasicString<wchar_t>& readerName);
    // The provider's present card; several: the card choice (null on cancel).
    std::unique_ptr<CardIdentifier> GetCard(const qelstd::QELBasicString<wchar_t>& providerName);
    IProvider* GetProvider(qelstd::QELBasicString<wchar_t> name);
    // The owning provider bound to the card; the caller keeps the card alive
    // while bound and unbinds the provider before releasing it.
    IProvider* GetProvider(CardIdentifier* card);
    // Every provider's key cache erased and card data dropped.
    void EraseKeyCacheAndInvalidateCardData();

    void printFoundCards();
    void printProviders();
    void printAlgInfos(std::vector<AlgInfo>& list);

    // Discovery (see the top of this file).
    void AddKnownPkcs11Providers();
    // The card-management product's version and name from
    // "org.tolvane.CardloftApp.ini" in the system settings folder (keys
    // CFBundleShortVersionString and CFBundleName, no section); empty
    // without the file or the key.
    qelstd::QELBasicString<wchar_t> GetCardloftVersion();
    qelstd::QELBasicString<wchar_t> GetCardloftName();

    ~ProviderManager();

private:
    ProviderManager();
    ProviderManager(const ProviderManager&) = delete;
    ProviderManager& operator=(const ProviderManager&) = delete;
    void LoadIfNeeded();

    std::vector<std::unique_ptr<IProviderManagerImpl>> m_implementations;
    std::vector<IProvider*> m_providers;
    bool m_loaded;
    bool m_initialized;
};

// The string value that follows the key in the top "dict" of a property
// list file ("./key[text() = KEY]/following-sibling::string", the key
// escaped into the query); empty when the file does not parse or the key is
// absent.
TOLVANE_EXPORT qelstd::QELBasicString<wchar_t> GetValueFromPlist(const qelstd::QELBasicString<char>& plistPath,
                                                                 const qelstd::QELBasicString<wchar_t>& key);

}  // namespace TolvaneLib

namespace TolvanePrivat {

// What the system ini file of the card-management product says about
// PKCS#11 modules (UTF-8 texts as written, quotes removed by the reader).
struct TOLVANE_EXPORT ModuleSettings {
    bool loaded = false;       // the file exists and parses
    std::string cardloftPath;  // PKCS11:CardloftPath, may be empty
    std::string furtherPath;   // PKCS11:path, else PKCS11:GemaltoPath
};

// Reads the ini file at the path; section and key names in any letter case.
TOLVANE_EXPORT ModuleSettings ReadModuleSettings(const std::string& iniPath);

}  // namespace TolvanePrivat
