// The PKCS#11 provider's certificates and containers: key and container
// listing, certificate listing by category, the objects that belong to a
// certificate or a key, the CA (root) and partner certificates it keeps on
// the card, its stores, and the request operations, which tokens cannot
// serve.
//
// Categories (PKCS#11 v2.40 CKA_CERTIFICATE_CATEGORY): root certificates
// are written as 2 (authority), partner certificates as 3 (other entity).
// A listed certificate of any other category without a key pair of its
// CKA_ID on the card counts as a partner certificate.
#include <string>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELLogging/Log.h"
#include "Tolvane/CertificatesTools.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;
using Bytes = QELArray<unsigned char>;
using Template = qelstd::QELVector<const QELCertMgrc::AttributeBase*>;
using Category = QELCertMgrc::CertificateCategory::Category;

namespace {

constexpr int kNotFound = 102;
constexpr int kNotSupported = 210;
constexpr int kCardFull = 229;

// A search template holds only the addresses of its attributes, so each attribute has to live
// until FindObjects returns. This one is shared by both deletion searches.
const QELCertMgrc::EnumAttribute<QELCertMgrc::ObjectClass::Class> kCertificateClass(
    CKA_CLASS, QELCertMgrc::ObjectClass::Certificate);

// The first object of the search, of the class T, or null.
template <class T>
std::unique_ptr<T> FirstOf(qelstd::QELVector<std::unique_ptr<QELCertMgrc::Object>> found) {
    for (auto& object : found)
        if (auto* typed = dynamic_cast<T*>(object.get())) {
            // Taken out of the vector's pointer first, otherwise two owners would delete the
            // object. The vector was passed by value, so the other results are destroyed on
            // return.
            object.release();
            return std::unique_ptr<T>(typed);
        }
    return nullptr;
}

// Callers cannot tell an unset CKA_ID from an empty one; both come back as an empty array.
Bytes IdOf(const QELCertMgrc::X509Certificate& object) {
    return object.m_id.IsSet() ? object.m_id.GetValue() : Bytes();
}

// Decides by category alone, so user and partner certificates get the same answer here;
// GetAllCerts separates out the partner certificates afterwards by looking for a key pair. A
// selection that is not listed matches nothing.
bool Selects(int selection, Category category) {
    switch (selection) {
    case ProviderPkcs11::AllCerts:
        return true;
    case ProviderPkcs11::UserCerts:
    case ProviderPkcs11::PartnerCerts:
        return category != QELCertMgrc::CertificateCategory::Authority;
    case ProviderPkcs11::CaCerts:
        return category == QELCertMgrc::CertificateCategory::Authority;
    default:
        return false;
    }
}

}  // namespace

// --- Keys and containers

KeyList ProviderPkcs11::GetAllKeysImpl() {
    CheckCardValid();
    // Key pairs are listed by their public halves: PKCS#11 shows private objects only to a
    // logged-in session, and no login is made here.
    qelstd::QELVector<std::unique_ptr<QELCertMgrc::Object>> found =
        m_card.m_session.FindObjects(QELCertMgrc::Session::PublicKeys);
    Log::Debug() << L"Found " << found.size();
    KeyList keys;
    int unnamed = 0;
    for (auto& object : found) {
        auto* publicKey = dynamic_cast<QELCertMgrc::PublicKey*>(object.get());
        if (!publicKey)
            continue;
        object.release();
        auto key =
            std::make_shared<PrivateKeyPkcs11>(*this, std::unique_ptr<QELCertMgrc::PublicKey>(publicKey), Bytes());
        // Only unnamed keys are counted: for the names "", "A", "" the first and third key become
        // "Key pair #1" and "Key pair #2". The number depends on the order in which the token
        // returns its objects, so it is no lasting identifier.
        if (key->GetName().empty())
            key->SetFullContainerName(L"Key pair #" + std::to_wstring(++unnamed));
        keys.Add(std::move(key));
    }
    return keys;
}

std::vector<QELBasicString<wchar_t>> ProviderPkcs11::EnumerateContainersImpl() {
    std::vector<QELBasicString<wchar_t>> names;
    // Goes through the full key listing so that unnamed keys appear under the same substitute
    // names.
    for (const KeyPtr& key : GetAllKeysImpl())
        names.push_back(key->GetName());
    return names;
}

// --- Objects that belong together

std::unique_ptr<PrivateKeyPkcs11> ProviderPkcs11::GetCorrespondingPrivateKey(const CertificatePkcs11* certificate,
                                                                             QELCertMgrc::Card& card) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckObjectSession(certificate ? &certificate->GetHandle() : nullptr);
    const Bytes id = IdOf(*certificate->GetTokenObject());
    // An empty ID links nothing: searching for it could pair the certificate with an unrelated key
    // that has an empty CKA_ID too.
    if (id.empty())
        return nullptr;
    const QELCertMgrc::EnumAttribute<QELCertMgrc::ObjectClass::Class> publicClass(CKA_CLASS,
                                                                                  QELCertMgrc::ObjectClass::PublicKey);
    const QELCertMgrc::ByteArrayAttribute idAttribute(CKA_ID, id);
    // The remembered objects belong to the session of m_card. For any other card object they are
    // neither consulted nor extended.
    const bool current = &card == &m_card;
    if (current)
        for (const FoundObjects::Key& known : m_found.keys)
            if (known.id == id.GetVector())
                return std::make_unique<PrivateKeyPkcs11>(*this, known.object, known.keySpec);
    // The pair is recognised by its public key object, from which the key wrapper is built. If
    // several public keys share the CKA_ID, the first one found is taken.
    std::unique_ptr<QELCertMgrc::PublicKey> publicKey =
        FirstOf<QELCertMgrc::PublicKey>(card.m_session.FindObjects(Template{&publicClass, &idAttribute}));
    // A miss is not remembered, so the next call asks the token again and can find a key pair
    // created in the meantime.
    if (!publicKey)
        return nullptr;
    auto key = std::make_unique<PrivateKeyPkcs11>(*this, std::move(publicKey), Bytes());
    // The entry shares the token object with the returned key, so a later hit needs no search and
    // stays valid after the caller has dropped this key.
    if (current)
        m_found.keys.push_back(FoundObjects::Key{id.GetVector(), key->ShareObject(), key->GetKeySpec()});
    return key;
}

// Null means only that no usable entry is remembered, not that the certificate is missing from the
// card.
std::unique_ptr<CertificatePkcs11> ProviderPkcs11::FindKnownCertificate(const Bytes& der) {
    for (auto it = m_found.certificates.begin(); it != m_found.certificates.end(); ++it) {
        if (it->der != der.GetVector())
            continue;
        // The object may have been deleted since it was remembered, so the token is asked before
        // it is handed out. A failure to read it counts as gone.
        bool stillThere = false;
        try {
            stillThere = it->object->IsStillOnToken();
        } catch (const qelstd::QELException& e) {
            Log::Debug() << L"A certificate found before cannot be read: " << e.ToString();
        }
        if (!stillThere) {
            // Erasing invalidates the iterator, so the loop must not go on after it.
            m_found.certificates.erase(it);
            return nullptr;
        }
        return std::make_unique<CertificatePkcs11>(it->object, this);
    }
    return nullptr;
}

void ProviderPkcs11::RememberCertificate(const CertificatePkcs11& certificate) {
    const QELCertMgrc::X509Certificate* object = certificate.GetTokenObject();
    // An entry needs both a usable handle to share and the DER value by which FindKnownCertificate
    // compares; without either nothing is stored.
    if (!certificate.GetHandle().IsValid() || !object || !object->m_value.IsSet())
        return;
    const std::vector<unsigned char>& der = object->m_value.GetValue().GetVector();
    // One entry per DER value: if the card holds the same certificate twice, the object remembered
    // first stays.
    for (const FoundObjects::Certificate& known : m_found.certificates)
        if (known.der == der)
            return;
    m_found.certificates.push_back(FoundObjects::Certificate{der, certificate.GetHandle().ShareObject()});
}

std::unique_ptr<PrivateKeyPkcs11> ProviderPkcs11::GetCorrespondingPrivateKey(const CertificatePkcs11* certificate) {
    return GetCorrespondingPrivateKey(certificate, m_card);
}

std::unique_ptr<CertificatePkcs11> ProviderPkcs11::GetCorrespondingCert(const PrivateKeyPkcs11* key) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    std::unique_ptr<QELCertMgrc::X509Certificate> object = GetCorrespondingCertObject(key);
    if (!object)
        return nullptr;
    return std::make_unique<CertificatePkcs11>(std::move(object), this);
}

std::vector<std::unique_ptr<ICertificate>> ProviderPkcs11::GetAllCerts(int selection) {
    // Without a session there is nothing to list: the card is bound again,
    // or the failure that ended the binding is this request's answer.
    CheckCardValid();
    std::vector<std::unique_ptr<ICertificate>> certs;
    for (auto& object : m_card.m_session.FindObjects(QELCertMgrc::Session::Certificates)) {
        auto* x509 = dynamic_cast<QELCertMgrc::X509Certificate*>(object.get());
        if (!x509)
            continue;
        // The wrapper becomes the owner, while x509 stays usable for reading the category as long
        // as the wrapper lives. A certificate that is then skipped is destroyed with its wrapper
        // at the end of the pass.
        object.release();
        auto certificate =
            std::make_unique<CertificatePkcs11>(std::unique_ptr<QELCertMgrc::X509Certificate>(x509), this);
        // Unset: the access layer's InvalidOperation, which ends the listing.
        const Category category = x509->m_certificateCategory.GetValue();
        if (!Selects(selection, category))
            continue;
        // Comes after the category test because it may cost a search on the token. A certificate
        // of category 3 that shares its CKA_ID with a key pair is left out here, one without such
        // a key is listed.
        if (selection == PartnerCerts && GetCorrespondingPrivateKey(certificate.get(), m_card))
            continue;
        certs.push_back(std::move(certificate));
    }
    return certs;
}

// --- Stores

std::unique_ptr<ICertStore> ProviderPkcs11::GetUserCertStoreImpl() {
    auto store = std::make_unique<CertStorePkcs11>(false);
    // The store refers back to this provider, which therefore has to outlive it.
    store->m_provider = this;
    return store;
}

std::unique_ptr<ICertStore> ProviderPkcs11::GetRootCertStoreImpl() {
    auto store = std::make_unique<CertStorePkcs11>(true);
    store->m_provider = this;
    return store;
}

// --- Root and partner certificates

void ProviderPkcs11::ImportRootCertificate(const RootCertificate& root) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckCardValid();
    try {
        // Parsed before the login, so unreadable PEM text fails without touching the login state
        // of the card.
        const QELCrypt2Lib::X509Certificate certificate(root.m_pem.c_str());
        QELCertMgrc::X509Certificate object;
        object.m_token.SetValue(true);
        object.m_value.SetValue(certificate.Export());
        object.m_certificateCategory.SetValue(QELCertMgrc::CertificateCategory::Authority);
        object.m_subject.SetValue(certificate.GetSubjectBytes());
        m_card.Login(QELCertMgrc::UserType::User);
        try {
            CreateObject(object);
        } catch (...) {
            // The logout has a handler of its own so that its failure is only logged and the
            // rethrow below still reports why the object could not be created.
            try {
                m_card.Logout();
            } catch (const qelstd::QELException& e) {
                Log::Warning() << L"Logout failed: " << e.ToString();
            }
            throw;
        }
        m_card.Logout();
    } catch (const QELCertMgrc::Exceptions::CardOutOfMemory& e) {
        // Only a full card gets the code 229; every other failure leaves this method unchanged.
        TolvaneException::ThrowAndLog(kCardFull, e.ToString(), 0);
    }
    Log::Debug() << L"Certificate imported successfuly!";
}

void ProviderPkcs11::DeleteRootCertificateImpl(const QELBasicString<char>& pem) {
    CheckCardValid();
    const Bytes der = CertificatesTools::ConvertRootCertificate(pem).m_der;
    const QELCertMgrc::BoolAttribute token(CKA_TOKEN, true);
    const QELCertMgrc::ByteArrayAttribute value(CKA_VALUE, der);
    const QELCertMgrc::EnumAttribute<Category> authority(CKA_CERTIFICATE_CATEGORY,
                                                         QELCertMgrc::CertificateCategory::Authority);
    // The comparison is made on the DER, so the line breaks of the given PEM do not matter. With
    // the category in the template, the same certificate stored as a partner certificate is not
    // matched.
    auto found = m_card.m_session.FindObjects(Template{&kCertificateClass, &token, &value, &authority});
    if (found.empty())
        TolvaneException::ThrowAndLog(kNotFound, L"given root cert not found", 0);
    // Deletes one object per call; further copies of the same root certificate stay on the card.
    DeleteObject(found.Front().get());
}

// CKA_SUBJECT is written too: PKCS#11 v2.40 section 4.6.3 requires it when
// an X.509 certificate object is created, and tokens refuse one without it.
void ProviderPkcs11::ImportPartnerCertificateImpl(const QELBasicString<char>& pem) {
    CheckCardValid();
    const Bytes der = CertificatesTools::PemToDer(pem);
    // Parsed only to obtain the subject; the value written is the converted DER itself. Text that
    // does not hold a certificate fails here, before anything is created.
    const QELCrypt2Lib::X509Certificate certificate(der.GetData(), static_cast<long>(der.GetSize()));
    QELCertMgrc::X509Certificate object;
    object.m_token.SetValue(true);
    object.m_value.SetValue(der);
    object.m_subject.SetValue(certificate.GetSubjectBytes());
    object.m_certificateCategory.SetValue(QELCertMgrc::CertificateCategory::OtherEntity);
    CreateObject(object);
}

std::vector<std::unique_ptr<ICertificate>> ProviderPkcs11::GetPartnerCertificatesImpl() {
    return GetAllCerts(PartnerCerts);
}

// Only a partner certificate as the listing defines it is deleted: a root
// certificate (category 2) or a user certificate beside its key pair with
// the same DER stays on the card.
void ProviderPkcs11::DeletePartnerCertificateImpl(const QELBasicString<char>& pem) {
    CheckCardValid();
    const Bytes der = CertificatesTools::PemToDer(pem);
    const QELCertMgrc::BoolAttribute token(CKA_TOKEN, true);
    const QELCertMgrc::ByteArrayAttribute value(CKA_VALUE, der);
    // The category is left out of the template because a partner certificate may carry any value
    // but authority, or none, which a search for equal values cannot express.
    for (auto& object : m_card.m_session.FindObjects(Template{&kCertificateClass, &token, &value})) {
        auto* x509 = dynamic_cast<QELCertMgrc::X509Certificate*>(object.get());
        // IsSet has to be asked first, since reading an unset category throws. An object without a
        // category stays a candidate.
        if (!x509 || (x509->m_certificateCategory.IsSet() &&
                      x509->m_certificateCategory.GetValue() == QELCertMgrc::CertificateCategory::Authority))
            continue;
        object.release();
        const CertificatePkcs11 certificate(std::unique_ptr<QELCertMgrc::X509Certificate>(x509), this);
        // A user certificate whose CKA_ID leads to a key pair is passed over, and the search goes
        // on to the next object with the same DER.
        if (GetCorrespondingPrivateKey(&certificate, m_card))
            continue;
        DeleteObject(certificate.GetTokenObject());
        // The first match ends the call, so a second copy needs another one.
        return;
    }
    // Also reached when the DER is on the card, but only as a root certificate or beside its key
    // pair.
    TolvaneException::ThrowAndLog(kNotFound, L"given partner cert not found", 0);
}

// --- Requests: a PKCS#11 token keeps no requests.

void ProviderPkcs11::ImportRequest(const QELBasicString<char>&, const QELBasicString<wchar_t>&) {
    // The three request methods ignore their arguments and do not check for a card first, so the
    // answer is 210 whether or not one is bound.
    TolvaneException::Throw(kNotSupported, 0) << L"Can not import Request for provider '" << m_name << L"'!";
}

QELBasicString<char> ProviderPkcs11::ExportRequest(const QELBasicString<wchar_t>&) {
    TolvaneException::Throw(kNotSupported, 0) << L"Can not export Request for provider '" << m_name << L"'!";
    return QELBasicString<char>();
}

void ProviderPkcs11::DeleteRequest(const QELBasicString<wchar_t>&) {
    TolvaneException::Throw(kNotSupported, 0) << L"Can not delete Request for provider '" << m_name << L"'!";
}

}  // namespace TolvaneLib
