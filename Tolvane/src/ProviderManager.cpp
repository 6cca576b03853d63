/*
 * Keeps one process-wide manager through which callers reach the card providers. GetInstance
 * creates and initializes it on demand; a platform part owns the PKCS#11 providers and does the
 * searching, while the manager passes calls on, loads the providers' data at first need and keeps
 * a flat list of bare pointers to them. Uninitialize empties the manager but keeps the object, so
 * the next GetInstance fills it again. A provider pointer handed out is valid only until that
 * provider is removed or the manager is uninitialized.
 */
#include "Tolvane/ProviderManager.h"

#include <iostream>
#include <utility>

#include "Certificate/ParsedCertificates.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELLogging/Log.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

// --- The platform part

IProviderManagerImpl::~IProviderManagerImpl() = default;

ProviderManagerImplMultiplatform::ProviderManagerImplMultiplatform() = default;

// The providers go in the destructor's body, last added first, while m_moduleManager, with which
// they were constructed, still exists.
ProviderManagerImplMultiplatform::~ProviderManagerImplMultiplatform() {
    while (!m_providers.empty())
        m_providers.pop_back();
}

// The result is true even with no providers; a failure shows only as an exception from ReloadData,
// which also keeps the providers after it from being reloaded.
bool ProviderManagerImplMultiplatform::LoadProviders() {
    for (const auto& provider : m_providers)
        provider->ReloadData();
    return true;
}

CardList ProviderManagerImplMultiplatform::GetCards(const QELBasicString<wchar_t>& readerName) {
    CardList cards;
    for (const auto& provider : m_providers)
        for (auto& card : provider->GetCards(readerName))
            cards.Add(std::move(card));
    return cards;
}

IProvider* ProviderManagerImplMultiplatform::GetProvider(const QELBasicString<wchar_t>& name) {
    for (const auto& provider : m_providers)
        if (provider->m_name == name)
            return provider.get();
    return nullptr;
}

// More than a lookup: the provider that owns the card is switched to it before being returned, so
// its next operations work on that card. With no owner nothing is switched and the result is null.
IProvider* ProviderManagerImplMultiplatform::GetProvider(CardIdentifier* card) {
    for (const auto& provider : m_providers) {
        if (provider->OwnsCardIdentifier(card)) {
            provider->UseCard(card);
            return provider.get();
        }
    }
    return nullptr;
}

std::vector<IProvider*> ProviderManagerImplMultiplatform::GetProviders() {
    std::vector<IProvider*> providers;
    for (const auto& provider : m_providers)
        providers.push_back(provider.get());
    return providers;
}

void ProviderManagerImplMultiplatform::printFoundCards() {
    for (const auto& provider : m_providers)
        for (auto& card : provider->GetCards(QELBasicString<wchar_t>()))
            ProviderPkcs11::PrintCardIdentifier(card.get(), std::cout);
    std::cout << "\n";
}

void ProviderManagerImplMultiplatform::AddPkcs11Provider(const QELBasicString<wchar_t>& modulePath) {
    // A path that is already present is accepted silently, so adding a module repeatedly leaves
    // one provider for it.
    for (const auto& provider : m_providers)
        if (provider->GetModulePath() == modulePath)
            return;
    // Constructed before the list is touched: if the constructor throws, the list stays as it was.
    auto provider = std::make_unique<ProviderPkcs11>(m_moduleManager, modulePath);
    m_providers.push_back(std::move(provider));
}

void ProviderManagerImplMultiplatform::RemovePkcs11Provider(const QELBasicString<wchar_t>& modulePath) {
    for (auto it = m_providers.begin(); it != m_providers.end(); ++it) {
        if ((*it)->GetModulePath() == modulePath) {
            // Erasing destroys the provider and invalidates the iterator, so the loop must be left
            // at once. Pointers to this provider held elsewhere dangle from here on.
            m_providers.erase(it);
            return;
        }
    }
    TolvaneException::Throw(102, L"Tried to remove nonexistent PKCS#11 provider", 0);
}

// --- The manager

namespace {

// The owner of the process-wide instance, destroyed when the process exits
// (or the library is unloaded). A host may end without Tolvane_Uninitialize,
// leaving modules loaded; but every module was loaded after this library, so
// its own exit-time destructors have run by then, and a C_CloseSession or
// C_Finalize would reach a module that is gone. Such a manager is abandoned
// with no call into its modules (the process ends: the system takes back its
// memory, and the pointer below keeps it reachable for leak checkers); one
// that holds no module is deleted.
class InstanceOwner {
public:
    // Being constexpr, it lets g_owner be initialized before any dynamic initializer runs, so a
    // GetInstance call from another static object's constructor does not have its pointer
    // overwritten later.
    constexpr InstanceOwner() = default;
    ~InstanceOwner() {
        if (m_instance && m_instance->HoldsModules()) {
            s_abandoned = m_instance;
            return;
        }
        delete m_instance;
    }
    // A copy would delete the same manager a second time.
    InstanceOwner(const InstanceOwner&) = delete;
    InstanceOwner& operator=(const InstanceOwner&) = delete;

    // Set by the first GetInstance and kept through Uninitialize; null as long as nobody has asked
    // for the manager.
    ProviderManager* m_instance = nullptr;

private:
    static ProviderManager* s_abandoned;
};

ProviderManager* InstanceOwner::s_abandoned = nullptr;

InstanceOwner g_owner;

}  // namespace

}  // namespace TolvaneLib

TolvanePrivat::ParsedCertificates& TolvanePrivat::ParsedCertificateCache() {
    // Kept for the life of the process and never destroyed: its
    // certificates carry OpenSSL data that OpenSSL's own clean-up at exit may
    // already have released, and freeing them after that loses their read
    // bytes. It holds no module objects.
    static ParsedCertificates* const cache = new ParsedCertificates;
    return *cache;
}

namespace TolvaneLib {

ProviderManager::ProviderManager() : m_loaded(false), m_initialized(false) {}

ProviderManager::~ProviderManager() = default;

ProviderManager* ProviderManager::GetInstance() {
    if (!g_owner.m_instance)
        g_owner.m_instance = new ProviderManager();
    ProviderManager& instance = *g_owner.m_instance;
    if (!instance.m_initialized) {
        try {
            instance.Initialize();
        } catch (...) {
            // Initialize sets m_initialized before it adds the known providers. Without this
            // rollback a failure there would leave a half-filled manager that the next call takes
            // for ready; with it, the next call starts afresh.
            instance.Uninitialize();
            throw;
        }
    }
    return &instance;
}

// InstanceOwner asks this at process exit, when modules may be gone, so it must not call into
// them: it only looks at whether the provider lists are empty.
bool ProviderManager::HoldsModules() {
    for (const auto& implementation : m_implementations)
        if (!implementation->GetProviders().empty())
            return true;
    return false;
}

// A repeated call creates no second platform part but does run AddKnownPkcs11Providers again.
void ProviderManager::Initialize() {
    if (!m_initialized) {
        m_implementations.push_back(std::make_unique<ProviderManagerImplMultiplatform>());
        m_initialized = true;
    }
    AddKnownPkcs11Providers();
}

void ProviderManager::Uninitialize() {
    // These are bare pointers to providers owned by the platform parts, so they are dropped before
    // their owners are destroyed.
    m_providers.clear();
    while (!m_implementations.empty())
        m_implementations.pop_back();
    m_loaded = false;
    m_initialized = false;
}

void ProviderManager::AddPkcs11Provider(const QELBasicString<wchar_t>& modulePath) {
    if (modulePath.empty())
        return;
    for (const auto& implementation : m_implementations) {
        auto* multiplatform = dynamic_cast<ProviderManagerImplMultiplatform*>(implementation.get());
        if (!multiplatform)
            continue;
        // A module file that cannot be opened is reported as 101 with its path and the system's
        // error number; other exceptions pass through unchanged.
        try {
            multiplatform->AddPkcs11Provider(modulePath);
        } catch (const QELCertMgrc::Exceptions::FileOpenFailed& e) {
            TolvaneException::Throw(101, L"Failed to load PKCS#11 provider " + modulePath, e.GetErrorNumber());
        }
        return;
    }
}

void ProviderManager::RemovePkcs11Provider(const QELBasicString<wchar_t>& modulePath) {
    for (const auto& implementation : m_implementations) {
        if (auto* multiplatform = dynamic_cast<ProviderManagerImplMultiplatform*>(implementation.get())) {
            multiplatform->RemovePkcs11Provider(modulePath);
            break;
        }
    }
    // The flat list may still point to the provider just destroyed. It is dropped whole, and
    // EnumerateProviders rebuilds it at the next call. If the path was unknown, the exception
    // skips this step, and the list is still valid.
    m_providers.clear();
}

bool ProviderManager::LoadProviders() {
    bool result = false;
    for (const auto& implementation : m_implementations)
        result = implementation->LoadProviders();
    // Reached only if no part threw; after an exception the flag keeps its old value, so a first
    // load that failed is tried again at the next need.
    m_loaded = true;
    return result;
}

void ProviderManager::LoadIfNeeded() {
    if (!m_loaded)
        LoadProviders();
}

// An empty list stands for one not yet built, so with no providers it is gathered anew at each
// call. The caller gets a copy of the list, but the providers in it still belong to the platform
// parts.
std::vector<IProvider*> ProviderManager::EnumerateProviders() {
    if (m_providers.empty()) {
        LoadIfNeeded();
        for (const auto& implementation : m_implementations)
            for (IProvider* provider : implementation->GetProviders())
                m_providers.push_back(provider);
    }
    return m_providers;
}

CardList ProviderManager::GetCards(const QELBasicString<wchar_t>& readerName) {
    LoadIfNeeded();
    CardList cards;
    for (const auto& implementation : m_implementations)
        for (auto& card : implementation->GetCards(readerName))
            cards.Add(std::move(card));
    return cards;
}

// Of three cards, two of them from the named provider, those two are offered in the dialog. A
// single match is returned without asking, and no match gives null.
std::unique_ptr<CardIdentifier> ProviderManager::GetCard(const QELBasicString<wchar_t>& providerName) {
    CardList kept;
    for (auto& card : GetCards(QELBasicString<wchar_t>()))
        if (card->GetProviderName() == providerName)
            kept.Add(std::move(card));
    if (kept.empty())
        return nullptr;
    // The list holds owning pointers, so the card has to be moved out; the emptied entry goes away
    // with kept.
    if (kept.size() == 1)
        return std::move(kept[0]);
    return ChooseCardDialog(kept);
}

IProvider* ProviderManager::GetProvider(QELBasicString<wchar_t> name) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!m_loaded) {
        Log::Debug() << L"Providers not loaded! Loading providers first.";
        LoadProviders();
    }
    Log::Debug() << L"Providers loaded! Finding desired provider.";
    for (const auto& implementation : m_implementations)
        if (IProvider* provider = implementation->GetProvider(name))
            return provider;
    return nullptr;
}

// A match also makes the card the provider's current one, as the platform part's lookup does.
IProvider* ProviderManager::GetProvider(CardIdentifier* card) {
    LoadIfNeeded();
    for (const auto& implementation : m_implementations)
        if (IProvider* provider = implementation->GetProvider(card))
            return provider;
    return nullptr;
}

// Does not load anything: the providers present are told to drop their data, whether or not they
// were loaded.
void ProviderManager::EraseKeyCacheAndInvalidateCardData() {
    for (const auto& implementation : m_implementations)
        for (IProvider* provider : implementation->GetProviders())
            provider->EraseKeyCacheAndInvalidateCardData();
}

void ProviderManager::printFoundCards() {
    for (const auto& implementation : m_implementations)
        implementation->printFoundCards();
}

void ProviderManager::printProviders() {
    // All on the narrow standard output, names in UTF-8: glibc fixes a
    // stream's orientation at its first write, so wide and narrow writes to
    // the same standard output would lose the later kind.
    LoadIfNeeded();
    std::cout << "Found providers: " << std::endl;
    for (IProvider* provider : EnumerateProviders()) {
        // The try block is inside the loop, so a provider that fails with a TolvaneException is
        // logged and cut short in the output, and the next one is still printed.
        try {
            std::cout << provider->m_name << std::endl;
            std::cout << "version: " << provider->GetVersion() << std::endl;
            std::cout << "type: " << static_cast<int>(provider->m_providerType) << std::endl;
            std::cout << "hash: " << std::endl;
            std::vector<AlgInfo> hashes = provider->GetSupportedHashAlgorithms();
            printAlgInfos(hashes);
            std::cout << "keys: " << std::endl;
            std::vector<AlgInfo> keys = provider->GetSupportedKeys();
            printAlgInfos(keys);
            std::cout << "sings: " << std::endl;
            std::vector<AlgInfo> signatures = provider->GetSupportedSignAlgorithms();
            printAlgInfos(signatures);
            std::cout << "---------------" << std::endl;
        } catch (const TolvaneException& e) {
            Log::Error() << e.GetErrorMessage() << e.GetSystemErrorStr();
        }
    }
}

// One tab-indented line per algorithm: name, OID, the key sizes as a range such as 1024-4096, and
// the kind as a bare number.
void ProviderManager::printAlgInfos(std::vector<AlgInfo>& list) {
    for (const AlgInfo& info : list)
        std::cout << "\t" << info.m_name << " " << info.m_oid << " " << info.m_minKeySize << "-" << info.m_maxKeySize
                  << " " << static_cast<int>(info.m_kind) << std::endl;
}

}  // namespace TolvaneLib
