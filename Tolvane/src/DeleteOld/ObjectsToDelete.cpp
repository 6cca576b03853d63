// The objects of old-certificate deletion and their rules per profile.
#include <ctime>
#include <exception>

#include "QELLogging/Log.h"
#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"

using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvaneLib::TolvaneException;
using TolvaneLib::Utils;
using TolvanePrivat::Log;

namespace QELDeleteOldCertLibNS {

namespace {

constexpr int kNullArgument = 102;
// The number by which Key::GetCert recognises a key that has no certificate; other errors it
// passes on.
constexpr int kNoCertificate = 220;
// A key without certificate may be chosen once it is older than this.
constexpr int kKeyAgeDays = 5;

enum class Rules { None, Default, Brix };

// Profile 3 gives Default, 1 and 2 give Brix, and 0 or anything above 3 gives None.
Rules RulesOf(const DeleteCert* ctx) {
    const unsigned int profile = ctx->GetUserProfile();
    if (TolvaneLib::GlobalOpts::isDeleteOldCertsProfile(profile))
        return Rules::Default;
    if (TolvaneLib::GlobalOpts::isBRIX_Profile(profile))
        return Rules::Brix;
    return Rules::None;
}

QELBasicString<wchar_t> Wide(const std::string& utf8) {
    return QELBasicString<wchar_t>(Utils::MultiByte2WideChar(utf8, "UTF-8").c_str());
}

// Runs one deletion step; failures are logged with `unspecified` for
// anything that is not one of our exceptions, and count as not done.
template <typename Step>
bool Guarded(const wchar_t* unspecified, Step step) {
    // What the step did before it threw stays done; the result alone tells the caller that it did
    // not finish.
    try {
        step();
        return true;
    } catch (const qelstd::QELException& e) {
        Log::Error() << e.ToString();
    } catch (...) {
        Log::Error() << unspecified;
    }
    return false;
}

const wchar_t kKeyDeleteError[] = L"Unspecified error while deleting key in QELDELETEODLCERTNS::Key::Delete!";

}  // namespace

// --- IObjectToDelete

IObjectToDelete::IObjectToDelete(bool legacyStore, DeleteCert* ctx)
    : m_deleteCert(ctx), m_deleted(false), m_legacyStore(legacyStore) {}

IObjectToDelete::~IObjectToDelete() = default;

// Each class adds its own middle part. For an expired CA certificate the text is the translated
// AutoDelMsgRem, a space, the translated ExpiredCert, " CA CN " and then the quoted name with
// three dots.
QELBasicString<wchar_t> IObjectToDelete::GetAutoDeletingMsg() {
    QELBasicString<wchar_t> text = m_deleteCert->TranslateW("AutoDelMsgRem");
    GetAutoDeletingMsgImpl(text);
    text += L"\"";
    text += GetName();
    text += L"\"...";
    return text;
}

// --- Cert

namespace {

// Called from the initialiser list, since a check in the constructor body would come too late:
// m_cert is built from the result before the body runs.
const QELCrypt2Lib::X509Certificate& ParsedOf(TolvaneLib::ICertificate* certificate) {
    if (!certificate)
        TolvaneException::Throw(kNullArgument, L"Certificate is null pointer!", 0);
    return certificate->GetParsedCertificate();
}

TolvaneLib::IPrivateKey* CheckedKey(TolvaneLib::IPrivateKey* key) {
    if (!key)
        TolvaneException::Throw(kNullArgument, L"Key is null pointer!", 0);
    return key;
}

}  // namespace

// An object of this constructor comes from a certificate store and has no key; the one below comes
// from a key's DER and has no store certificate. Cert::Delete picks its way by which pointer is
// set. Neither pointer is owned, so the lists in DeleteCert must outlive the object.
Cert::Cert(TolvaneLib::ICertificate* certificate, bool legacyStore, DeleteCert* ctx)
    : IObjectToDelete(legacyStore, ctx),
      m_certificate(certificate),
      m_key(nullptr),
      m_cert(ParsedOf(certificate), true) {}

Cert::Cert(const QELArray<unsigned char>& der, TolvaneLib::IPrivateKey* key, bool legacyStore, DeleteCert* ctx)
    : IObjectToDelete(legacyStore, ctx),
      m_certificate(nullptr),
      m_key(CheckedKey(key)),
      m_cert(der.GetData(), static_cast<long>(der.GetSize())) {}

// The caller owns the result. A null argument throws, while a profile without rules gives null, so
// both outcomes must be expected.
Cert* Cert::CreateInstanceByProfile(TolvaneLib::ICertificate* certificate, bool legacyStore, DeleteCert* ctx) {
    if (!ctx || !certificate)
        TolvaneException::ThrowAndLog(kNullArgument, L"Context or CertPtr is set to NULL!", 0);
    switch (RulesOf(ctx)) {
    case Rules::Default:
        return new CertDefaultImpl(certificate, legacyStore, ctx);
    case Rules::Brix:
        return new CertBrixImpl(certificate, legacyStore, ctx);
    default:
        return nullptr;
    }
}

Cert* Cert::CreateInstanceByProfile(const QELArray<unsigned char>& der, TolvaneLib::IPrivateKey* key, bool legacyStore,
                                    DeleteCert* ctx) {
    if (!ctx || der.GetSize() == 0)
        TolvaneException::ThrowAndLog(kNullArgument, L"Context or CertPtr is set to NULL!", 0);
    switch (RulesOf(ctx)) {
    case Rules::Default:
        return new CertDefaultImpl(der, key, legacyStore, ctx);
    case Rules::Brix:
        return new CertBrixImpl(der, key, legacyStore, ctx);
    default:
        return nullptr;
    }
}

bool Cert::IsExpired() const {
    const long now = static_cast<long>(time(nullptr));
    return QELCrypt2Lib::X509Certificate::CheckTimeValidity(m_cert.GetX509(), now) != 0;
}

bool Cert::IsRootCert() const {
    return m_cert.IsCA();
}

bool Cert::IsQC() const {
    return m_cert.HasQualifiedQcStatement();
}

QELArray<unsigned char> Cert::Export() const {
    return m_cert.Export();
}

// Automatic deletion takes only expired certificates that the authority
// replaces anyway: CA certificates and qualified ones.
bool Cert::CanBeAutoDeleted() {
    return IsExpired() && (IsRootCert() || IsQC());
}

// The user may choose expired certificates other than qualified end
// certificates, which the automatic deletion handles.
bool Cert::CanBeDeleted() {
    // Among expired certificates a CA passes here and in CanBeAutoDeleted, a qualified end
    // certificate there alone and any other end certificate here alone. m_deleted takes an object
    // off the choice once it is gone.
    return !m_deleted && IsExpired() && (IsRootCert() || !IsQC());
}

bool CertDefaultImpl::CanBeAutoDeleted() {
    return Cert::CanBeAutoDeleted();
}

// This profile leaves nothing for the user to choose, and GetCertToDelete therefore finds no
// certificate in its containers.
bool CertDefaultImpl::CanBeDeleted() {
    return false;
}

bool CertBrixImpl::CanBeAutoDeleted() {
    return Cert::CanBeAutoDeleted();
}

bool CertBrixImpl::CanBeDeleted() {
    return Cert::CanBeDeleted();
}

// Deletes through the store certificate or through the key, whichever the constructor set. An
// exception is logged and gives 0; m_deleted is then false, so the object can be offered again.
int Cert::Delete(bool /*keepKeys*/) {
    const bool done = Guarded(L"Unspecified error while deleting certifiate!", [this] {
        if (m_certificate)
            m_certificate->DeleteCertificate();
        if (m_key)
            m_key->DeleteCorrespondingCert();
    });
    m_deleted = done;
    return done ? 1 : 0;
}

QELBasicString<wchar_t> Cert::GetName() {
    return QELBasicString<wchar_t>(m_cert.GetSubject().m_CommonName.c_str());
}

// The columns are key name, common name, decimal serial number and validity. Key::GetVectorForList
// has to keep the same four, in this order.
std::vector<QELBasicString<wchar_t>> Cert::GetVectorForList() {
    const auto date = [](long when) {
        return Wide(Utils::GetDateTimeStr(static_cast<time_t>(when), true, "date2", "en_US"));
    };
    QELBasicString<wchar_t> validity = date(m_cert.GetNotBefore());
    validity += L" - ";
    validity += date(m_cert.GetNotAfter());
    return {m_key ? m_key->GetName() : QELBasicString<wchar_t>(), GetName(),
            Wide(m_cert.GetSerialNumberStringDec().c_str()), validity};
}

void Cert::GetAutoDeletingMsgImpl(QELBasicString<wchar_t>& text) {
    text += L" ";
    text += m_deleteCert->TranslateW("ExpiredCert");
    // Automatic deletion takes CA and qualified certificates, so two labels do; one that is both
    // is called CA.
    text += IsRootCert() ? L" CA " : L" QC ";
    text += L"CN ";
}

// --- Key

Key::Key(TolvaneLib::IPrivateKey* key, bool onlyKey, bool legacyStore, DeleteCert* ctx)
    : IObjectToDelete(legacyStore, ctx), m_key(key), m_onlyKey(onlyKey) {
    // Fetched at once, because the deletion rules below use HasCert and m_cert without calling
    // GetCert. An error other than a missing certificate leaves through this constructor.
    GetCert();
}

Key* Key::CreateInstanceByProfile(TolvaneLib::IPrivateKey* key, bool onlyKey, bool legacyStore, DeleteCert* ctx) {
    if (!ctx || !key)
        TolvaneException::ThrowAndLog(kNullArgument, L"Context or KeyPtr is set to NULL!", 0);
    switch (RulesOf(ctx)) {
    case Rules::Default:
        return new KeyDefaultImpl(key, onlyKey, legacyStore, ctx);
    case Rules::Brix:
        return new KeyBrixImpl(key, onlyKey, legacyStore, ctx);
    default:
        return nullptr;
    }
}

std::shared_ptr<Cert> Key::GetCert() {
    // A certificate found is kept, so later calls share one Cert; a missing one is looked for
    // again on the next call.
    if (m_cert)
        return m_cert;
    QELArray<unsigned char> der;
    try {
        der = m_key->GetCorrespondingCert();
    } catch (const TolvaneException& e) {
        if (e.GetErrorNumber() == kNoCertificate)
            return nullptr;
        throw;
    }
    if (der.GetSize() == 0)
        return nullptr;
    m_cert.reset(Cert::CreateInstanceByProfile(der, m_key, m_legacyStore, m_deleteCert));
    return m_cert;
}

QELBasicString<wchar_t> Key::GetName() {
    return m_key->GetName();
}

// Reads the date out of the container name. Without one the result is -1, which callers must not
// take for an age; KeyBrixImpl::CanBeDeleted tests for it before comparing.
int Key::GetAgeInDays() {
    const time_t date = Utils::GetDateFromContainerName(GetName());
    if (date == static_cast<time_t>(-1))
        return -1;
    return Utils::DiffTime(date, time(nullptr));
}

bool Key::IsExpired(int days) {
    const int age = GetAgeInDays();
    // Strictly more than the limit: with 5 days a key aged 5 is not expired and one aged 6 is. A
    // key with no date, age -1, is not expired.
    return age >= 0 && age > days;
}

std::vector<QELBasicString<wchar_t>> Key::GetVectorForList() {
    return {GetName(), QELBasicString<wchar_t>(), QELBasicString<wchar_t>(), QELBasicString<wchar_t>()};
}

void Key::GetAutoDeletingMsgImpl(QELBasicString<wchar_t>& text) {
    text += L" ";
    text += m_deleteCert->TranslateW("Key");
    text += L" QC ";
}

int Key::Delete(bool /*keepKeys*/) {
    // A No from the user makes the step return normally, so Guarded reports success; `asked`
    // carries the refusal on to m_deleted and the count.
    bool asked = true;
    const bool done = Guarded(kKeyDeleteError, [this, &asked] {
        // In the legacy store a key beside others goes only when the user
        // agrees to lose its container.
        if (m_legacyStore && !m_onlyKey && !GUIManager::DeleteContainerMsgBoxOldCardloft(m_deleteCert, GetName())) {
            asked = false;
            return;
        }
        m_key->DeleteKey();
    });
    m_deleted = done && asked;
    return m_deleted ? 1 : 0;
}

bool KeyDefaultImpl::CanBeAutoDeleted() {
    return HasCert() && m_cert->CanBeAutoDeleted();
}

bool KeyDefaultImpl::CanBeDeleted() {
    return false;
}

bool KeyBrixImpl::CanBeAutoDeleted() {
    return HasCert() && m_cert->CanBeAutoDeleted();
}

bool KeyBrixImpl::CanBeDeleted() {
    if (HasCert())
        return m_cert->CanBeDeleted();
    // A key without date, or dated in the future, is a leftover the user
    // may always remove; a dated one only when it is old enough that a
    // request made with it has surely been answered.
    if (GetAgeInDays() < 0)
        return !m_deleted;
    return !m_deleted && IsExpired(kKeyAgeDays);
}

// --- Container

Container::Container(TolvaneLib::IPrivateKey* key, TolvaneLib::IProvider* provider, bool legacyStore, DeleteCert* ctx)
    : IObjectToDelete(legacyStore, ctx), m_key(key), m_secondKey(nullptr), m_provider(provider) {}

// Builds the member list on first use and keeps it, so a second key must be added before any of
// the questions below are asked. A certificate stands right before its key, and the first key's
// pair before the second's: two keys with certificates give certificate, key, certificate, key.
void Container::BuildMembers() {
    if (!m_members.empty())
        return;
    const bool onlyKey = !HasTwoKeys();
    for (TolvaneLib::IPrivateKey* key : {m_key, m_secondKey}) {
        if (!key)
            continue;
        std::shared_ptr<Key> member(Key::CreateInstanceByProfile(key, onlyKey, m_legacyStore, m_deleteCert));
        if (!member)
            continue;
        // The key holds the same Cert object, so a deletion marked on one is seen through the
        // other.
        if (std::shared_ptr<Cert> certificate = member->GetCert())
            m_members.push_back(certificate);
        m_members.push_back(member);
    }
}

std::vector<ObjectPtr> Container::GetObjects() {
    BuildMembers();
    return m_members;
}

bool Container::IsEmpty() {
    BuildMembers();
    return m_members.empty();
}

bool Container::CanBeAutoDeleted() {
    BuildMembers();
    for (const ObjectPtr& member : m_members)
        if (member->CanBeAutoDeleted())
            return true;
    return false;
}

bool Container::CanBeDeleted() {
    BuildMembers();
    for (const ObjectPtr& member : m_members)
        if (member->CanBeDeleted())
            return true;
    return false;
}

// Returns the first certificate the user could choose, or null. A qualified end certificate is not
// among them, and Delete then takes its branch for the keys.
std::shared_ptr<Cert> Container::GetCertToDelete() {
    BuildMembers();
    for (const ObjectPtr& member : m_members)
        if (member->IsCert() && member->CanBeDeleted())
            return std::static_pointer_cast<Cert>(member);
    return nullptr;
}

QELBasicString<wchar_t> Container::GetName() {
    return m_key ? m_key->GetName() : QELBasicString<wchar_t>();
}

std::vector<QELBasicString<wchar_t>> Container::GetVectorForList() {
    if (m_deleted)
        return {};
    // The certificate's row wins over a key's; this call has also built m_members for the loop
    // below.
    if (std::shared_ptr<Cert> certificate = GetCertToDelete())
        return certificate->GetVectorForList();
    for (const ObjectPtr& member : m_members)
        if (member->CanBeDeleted())
            return member->GetVectorForList();
    return {};
}

void Container::GetAutoDeletingMsgImpl(QELBasicString<wchar_t>& text) {
    text += L" ";
    text += m_deleteCert->TranslateW("Container");
    text += L" ";
}

// An encryption key holds what was encrypted for its certificate: the
// keep-keys option keeps it when its certificate goes.
bool Container::KeyMayGo(TolvaneLib::IPrivateKey* key, bool keepKeys) const {
    // keepKeys false lets either kind go; true holds back encryption keys alone.
    return !keepKeys || !key->IsEncryptionKey();
}

// Returns how many objects went, or 0 after an exception, even when an earlier step had succeeded.
// There are three ways: the legacy store drops the container as a whole, a certificate open to
// choice goes together with its own key, and without one the keys go by themselves.
int Container::Delete(bool keepKeys) {
    m_deleted = false;
    int count = 0;
    const bool done = Guarded(kKeyDeleteError, [this, keepKeys, &count] {
        if (m_legacyStore) {
            // The legacy store deletes a whole container with its first
            // key, after the user's Yes; with the keys kept only the
            // certificate goes, and nothing is counted.
            if (keepKeys) {
                if (std::shared_ptr<Cert> certificate = GetCertToDelete())
                    certificate->Delete(false);
                return;
            }
            if (!m_key || !GUIManager::DeleteContainerMsgBoxOldCardloft(m_deleteCert, GetName()))
                return;
            BuildMembers();
            m_key->DeleteKey();
            m_deleted = true;
            // The members go with the container: a key with its certificate counts 2, two such
            // pairs count 4.
            count = static_cast<int>(m_members.size());
            return;
        }
        if (std::shared_ptr<Cert> certificate = GetCertToDelete()) {
            TolvaneLib::KeyPtr found;
            TolvaneLib::IPrivateKey* key = m_key;
            if (HasTwoKeys()) {
                // Either key may be the certificate's, so the provider is asked, and that before
                // the certificate is deleted. `found` keeps the key alive while `key` points to
                // it.
                found = m_provider->GetKeyByCert(certificate->Export());
                key = found.get();
            }
            count = certificate->Delete(false);
            if (key && KeyMayGo(key, keepKeys)) {
                key->DeleteKey();
                ++count;
            }
            return;
        }
        if (!m_key)
            return;
        if (KeyMayGo(m_key, keepKeys)) {
            m_key->DeleteKey();
            ++count;
        }
        // Each key is tested by itself, so with keepKeys a key of another kind beside an
        // encryption key goes alone and the count is 1.
        if (m_secondKey && KeyMayGo(m_secondKey, keepKeys)) {
            m_secondKey->DeleteKey();
            ++count;
        }
    });
    return done ? count : 0;
}

}  // namespace QELDeleteOldCertLibNS
