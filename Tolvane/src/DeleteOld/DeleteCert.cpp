// The controller of one old-certificate deletion run: texts, loading of the
// provider's objects, the deleted counter.
#include <map>

#include "QELLogging/Log.h"
#include "Tolvane/AutomaticDeletion.h"
#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"

using qelstd::QELBasicString;
using TolvaneLib::TolvaneException;
using TolvanePrivat::Log;

namespace QELDeleteOldCertLibNS {

namespace {

constexpr int kWrongArgument = 102;
constexpr int kNoProvider = 228;
const char kTextsFile[] = "GUI_deleteOld_texts.json";
// Where the texts lie in a build tree when they are not beside the library.
const char kTextsFallback[] = "../../../res/all/GUI_deleteOld_texts.json";

// Must accept the same numbers as GlobalOpts::isDeleteOldCertsProfile, and IsBrixProfile the same
// as isBRIX_Profile: RulesOf asks those, and a profile passed here but unknown there would get no
// objects to delete.
bool IsDeleteOldCertsProfile(unsigned int profile) {
    return profile == 3;
}

bool IsBrixProfile(unsigned int profile) {
    return profile == 1 || profile == 2;
}

// Key generation, key import and certificate import reach the deletion
// through this entry when the card is full; it is installed when the
// library is loaded.
const bool kEntryInstalled = [] {
    TolvaneLib::SetAutomaticDeletionHook([](const TolvaneLib::AutomaticDeletionRequest& request) {
        // Anything but BeforeGeneration is taken as an import.
        const beforeDeleteOperations operation =
            request.operation == BeforeGeneration ? BeforeGeneration : BeforeImport;
        return DeleteCert::Delete(static_cast<unsigned int>(request.profile), request.providerName, request.readerName,
                                  operation, request.languageCode, request.parent, request.once);
    });
    return true;
}();

}  // namespace

int DeleteCert::Delete(unsigned int profile, const QELBasicString<wchar_t>& providerName,
                       const QELBasicString<wchar_t>& readerName, beforeDeleteOperations operation, int languageCode,
                       void* parent, bool oneDeletionEnough) {
    const auto trace = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    // Profiles 1, 2 and 3 pass; 0 or 4 ends here with -1, which sets a refused run apart from one
    // that deleted nothing.
    if (!IsDeleteOldCertsProfile(profile) && !IsBrixProfile(profile)) {
        Log::Error() << L"This profile is not alowed to automatic delete! Profile = " << static_cast<int>(profile);
        return -1;
    }
    TolvaneLib::ProviderManager::GetInstance();
    // One context serves both windows and is filled before the first opens. Its constructor throws
    // when the texts cannot be loaded, and SetLang on a code the dictionary rejects, so such a run
    // shows no window.
    DeleteCert ctx;
    ctx.SetProvider(providerName);
    ctx.SetReader(readerName);
    ctx.SetOperationFlag(operation);
    ctx.SetLang(languageCode);
    ctx.SetParentWindow(parent);
    ctx.SetUserProfile(profile);
    ctx.m_oneDeletionEnough = oneDeletionEnough;
    Log::Debug() << L"Starting automatic delete!";
    const short result = GUIManager::CreateAutoDeleteDialog(&ctx);
    Log::Debug() << L"AutoDelete dialog returns: " << static_cast<int>(result);
    // A result above zero means objects are left for the user to choose from; zero or less goes
    // straight to the counter.
    if (result > 0) {
        Log::Debug() << L"There are more objects to delete, starting second dialog.";
        GUIManager::CreateChooseCertDialog(&ctx);
    }
    return ctx.GetDeletedCounter();
}

int DeleteCert::Delete(unsigned int profile, const QELBasicString<wchar_t>& providerName,
                       const QELBasicString<wchar_t>& readerName, beforeDeleteOperations operation,
                       QELBasicString<char> language, void* parent, bool oneDeletionEnough) {
    // A fresh dictionary knows which names are allowed; any other gives
    // English.
    const TolvaneLib::TranslationsGUI names;
    return Delete(profile, providerName, readerName, operation, names.GetLanguageCode(language), parent,
                  oneDeletionEnough);
}

DeleteCert::DeleteCert()
    : m_deletedCounter(0),
      m_provider(nullptr),
      m_parent(nullptr),
      m_operation(BeforeImport),
      m_oneDeletionEnough(false),
      m_userProfile(0) {
    Log::Debug() << L"DeleteOldCert Constructor";
    const std::string folder = TolvaneLib::Utils::GetDllPath();
    const std::string first = folder + kTextsFile;
    // The fallback is tried when the first load returns false; && stops at the first success. When
    // both fail, the error names the path beside the library.
    if (!m_translations.LoadDictFromFile(first.c_str()) &&
        !m_translations.LoadDictFromFile((folder + kTextsFallback).c_str())) {
        const std::wstring path = TolvaneLib::Utils::MultiByte2WideChar(first, "UTF-8");
        TolvaneException::ThrowAndLog(
            kWrongArgument, QELBasicString<wchar_t>(L"Can not load translator file '") + path.c_str() + L"'", 0);
    }
    Log::Debug() << L"Translations loaded: " << first.c_str();
}

DeleteCert::~DeleteCert() {
    Log::Debug() << L"DeleteOldCert Destructor";
    // The objects point into the key and certificate lists: they go first.
    m_certificates.clear();
    m_containers.clear();
}

void DeleteCert::SetUserProfile(unsigned int profile) {
    m_userProfile = profile;
    m_translations.m_profile = static_cast<int>(profile);
}

void DeleteCert::SetLang(int code) {
    if (!m_translations.SetLanguageCode(code))
        TolvaneException::ThrowAndLog(kWrongArgument, L"Wrong language!", 0);
}

QELBasicString<char> DeleteCert::Translate(const std::string& key) const {
    return m_translations.GetVal4LangKey(key.c_str());
}

QELBasicString<wchar_t> DeleteCert::TranslateW(const std::string& key) const {
    return m_translations.GetValW4LangKey(key.c_str());
}

// Gives the translated word for the operation, not the key "Gen" or "Imp" itself.
QELBasicString<char> DeleteCert::GetOperation() const {
    return Translate(m_operation == BeforeGeneration ? "Gen" : "Imp");
}

void DeleteCert::ClearLoadedObjects() {
    m_deletedCounter = 0;
    // The window reads this flag after loading; loading clears it with the
    // counter, so a run from Delete always needs two deletions to close by
    // itself (see the automatic window's decision table).
    m_oneDeletionEnough = false;
    // Certificates and containers go before the lists they point into, the same order as in the
    // destructor. m_keys must end up empty, or LoadAllKeys would keep the keys of the earlier
    // load.
    m_certificates.clear();
    m_containers.clear();
    m_partnerCerts.clear();
    m_rootCerts.clear();
    m_keys.clear();
}

void DeleteCert::CheckProviderIsValid() const {
    if (!m_provider)
        TolvaneException::ThrowAndLog(kNoProvider, L"Can not load this provider!", 0);
}

void DeleteCert::LoadAllKeys() {
    // A filled list counts as loaded, so a change of provider needs ClearLoadedObjects first; an
    // empty one is asked for again.
    if (!m_keys.empty())
        return;
    for (const TolvaneLib::KeyPtr& key : m_provider->GetAllKeys())
        m_keys.push_back(key);
}

void DeleteCert::LoadRootCerts() {
    if (!m_rootCerts.empty())
        return;
    std::unique_ptr<TolvaneLib::ICertStore> store = m_provider->GetRootCertStore();
    // A missing store is an error that fails LoadCSP, unlike a store with no certificates, which
    // leaves the list empty.
    if (!store)
        TolvaneException::ThrowAndLog(kNoProvider, L"RootStore is NULL pointer!", 0);
    for (std::unique_ptr<TolvaneLib::ICertificate>& certificate : store->EnumerateCerts())
        m_rootCerts.emplace_back(std::move(certificate));
}

void DeleteCert::LoadPartnersCerts() {
    if (!m_partnerCerts.empty())
        return;
    for (std::unique_ptr<TolvaneLib::ICertificate>& certificate : m_provider->GetPartnerCertificates())
        m_partnerCerts.emplace_back(std::move(certificate));
}

// Turns the loaded lists into deletable objects, so LoadAllKeys, LoadRootCerts and
// LoadPartnersCerts have to run first. Expired root and partner certificates become Cert objects
// in m_certificates, while keys are grouped into containers together with the certificates that
// belong to them.
void DeleteCert::LoadPossibleDeletingObjects() {
    const auto trace = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    CheckProviderIsValid();
    const auto addExpired = [this](const std::vector<std::shared_ptr<TolvaneLib::ICertificate>>& list) {
        // CreateInstanceByProfile gives null for a profile without rules, and the certificate is
        // then passed over.
        for (const std::shared_ptr<TolvaneLib::ICertificate>& certificate : list)
            if (certificate->IsExpired())
                if (Cert* object = Cert::CreateInstanceByProfile(certificate.get(), false, this))
                    m_certificates.emplace_back(object);
    };
    addExpired(m_rootCerts);
    Log::Debug() << L"Found expired root certs: " << static_cast<int>(m_certificates.size());
    // Both kinds share m_certificates: with 2 root and 3 partner certificates the size ends at 5,
    // and 5 - 2 = 3 is logged for the partners.
    const size_t roots = m_certificates.size();
    addExpired(m_partnerCerts);
    Log::Debug() << L"Found expired partners certs: " << static_cast<int>(m_certificates.size() - roots);

    // Keys that share a key identifier (CKA_ID) form one container; a third
    // one replaces the second.
    std::map<std::wstring, std::shared_ptr<Container>> byId;
    // Keys with the identifiers A, B, A give two containers, A with two keys and B with one. The
    // map orders them by identifier, not by their place in m_keys.
    for (const std::shared_ptr<TolvaneLib::IPrivateKey>& key : m_keys) {
        const std::wstring id = key->GetKeyID().c_str();
        auto found = byId.find(id);
        if (found == byId.end())
            byId.emplace(id, std::make_shared<Container>(key.get(), m_provider, false, this));
        else
            found->second->AddSecondKey(key.get());
    }
    // Asked after the grouping is complete, because the first question makes a container build its
    // members from the keys it has then. One with nothing to delete is dropped.
    for (const auto& entry : byId)
        if (entry.second->CanBeAutoDeleted() || entry.second->CanBeDeleted())
            m_containers.push_back(entry.second);
    Log::Debug() << L"Found containers with objects to delete: " << static_cast<int>(m_containers.size());
}

// Starts a load from scratch, so calling it again replaces what was loaded and resets the counter.
// It returns false for an empty provider name, which leaves the old objects in place, and for a
// TolvaneException in either step, which is logged; other exceptions pass to the caller.
bool DeleteCert::LoadCSP() {
    if (m_providerName.empty())
        return false;
    ClearLoadedObjects();
    try {
        m_provider = TolvaneLib::ProviderManager::GetInstance()->GetProvider(m_providerName);
        CheckProviderIsValid();
        // The reader is set before the keys are asked for, so GetAllKeys runs with it.
        m_provider->SetReaderName(m_readerName);
        LoadAllKeys();
    } catch (const TolvaneException& e) {
        Log::Error() << e.ToString();
        return false;
    }
    try {
        LoadRootCerts();
        LoadPartnersCerts();
        LoadPossibleDeletingObjects();
        return true;
    } catch (const TolvaneException& e) {
        Log::Error() << e.ToString();
        return false;
    }
}

}  // namespace QELDeleteOldCertLibNS
