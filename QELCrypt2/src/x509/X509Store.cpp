// X509Store and X509MemoryStore: the lookups over a certificate list, the
// OpenSSL store built from it, and the memory store with its PEM and
// PKCS#12 imports.
#include "QELCrypt2/X509Store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "QELCrypt2/CryptArray.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/X509Name.h"
#include "QELValidationCommon/KeyImpl.h"
#include "X509StoreIndex.h"
#include "internal/Password.h"

namespace QELCrypt2Lib {
namespace {

[[noreturn]] void Fail(int code, const wchar_t* message = L"") {
    ERR_clear_error();
    CryptException::Throw(code, message);
}

// The first element of `list` equal to `value` by `equal`; removed, the later
// ones moving up.
template <class T, class Equal>
void RemoveFirst(qelstd::QELVector<T>& list, const T& value, Equal equal) {
    for (size_t i = 0; i < list.GetSize(); ++i) {
        if (equal(list[i], value)) {
            list.RemoveAt(i);
            return;
        }
    }
}

// OpenSSL's pass-phrase callback for PEM bundles: none is given. Without a
// callback of its own OpenSSL would ask the process's terminal, or read its
// standard input, for the pass phrase of an encrypted block.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
    return -1;
}

}  // namespace

// ---- X509Store -------------------------------------------------------------------------

X509Store::X509Store() = default;

X509Store::~X509Store() = default;

bool X509Store::FindCertificate(const CryptKey& key, X509Certificate& found) const {
    return FindByKeyIn(GetCertificates(), key, found);
}

bool X509Store::FindCertificate(const X509Name& name, X509Certificate& found) const {
    return FindByNameIn(GetCertificates(), name, found);
}

bool X509Store::FindIssuer(const X509Certificate& cert, X509Certificate& issuer) const {
    return FindIssuerIn(GetCertificates(), cert, issuer);
}

bool X509Store::FindCertificateByKeyId(const qelstd::QELArray<unsigned char>& keyId, X509Certificate& found) const {
    return FindByKeyIdIn(GetCertificates(), keyId, found);
}

qelstd::QELVector<X509Crl> X509Store::GetCrls() const {
    return qelstd::QELVector<X509Crl>();
}

qelstd::QELVector<QELOcsp2Lib::OcspResponse> X509Store::GetOcspResponses() const {
    return qelstd::QELVector<QELOcsp2Lib::OcspResponse>();
}

X509_STORE* X509Store::GetX509Store() {
    m_pX509Store.reset();
    qelssl::Owner<X509_STORE> store(X509_STORE_new());
    if (!store)
        Fail(101, L"m_pX509Store=NULL");
    for (const X509Certificate& cert : GetCertificates()) {
        if (!cert.GetX509())
            Fail(101, L"cert.GetX509()=NULL");
        // Adding a certificate that is already there is no failure.
        X509_STORE_add_cert(store.get(), cert.GetX509());
    }
    ERR_clear_error();
    m_pX509Store = std::move(store);
    return m_pX509Store.get();
}

void X509Store::FreeStore() {
    ReleaseX509Store();
}

void X509Store::ReleaseX509Store() {
    m_pX509Store.reset();
}

bool X509Store::FindIssuerIn(const qelstd::QELVector<X509Certificate>& certs, const X509Certificate& cert,
                             X509Certificate& issuer) {
    X509* subject = cert.GetX509();
    if (!subject)
        return false;
    for (const X509Certificate& candidate : certs) {
        if (candidate.GetX509() && X509_check_issued(candidate.GetX509(), subject) == X509_V_OK) {
            issuer = candidate.CopyWithUpRef();
            return true;
        }
    }
    return false;
}

bool X509Store::FindByKeyIn(const qelstd::QELVector<X509Certificate>& certs, const CryptKey& key,
                            X509Certificate& found) {
    const EVP_PKEY* wanted = key.GetEVP_PKEY();
    if (!wanted)
        return false;
    for (const X509Certificate& candidate : certs) {
        const EVP_PKEY* own = candidate.GetX509() ? X509_get0_pubkey(candidate.GetX509()) : nullptr;
        if (own && EVP_PKEY_eq(own, wanted) == 1) {
            ERR_clear_error();
            found = candidate.CopyWithUpRef();
            return true;
        }
    }
    // Keys OpenSSL cannot read or compare leave errors behind.
    ERR_clear_error();
    return false;
}

bool X509Store::FindByNameIn(const qelstd::QELVector<X509Certificate>& certs, const X509Name& name,
                             X509Certificate& found) {
    if (!name.GetX509Name())
        return false;
    for (const X509Certificate& candidate : certs) {
        if (candidate.GetSubject().Equals(name)) {
            found = candidate.CopyWithUpRef();
            return true;
        }
    }
    return false;
}

bool X509Store::FindByKeyIdIn(const qelstd::QELVector<X509Certificate>& certs,
                              const qelstd::QELArray<unsigned char>& keyId, X509Certificate& found) {
    if (keyId.IsEmpty())
        return false;
    for (const X509Certificate& candidate : certs) {
        if (candidate.GetSubjectKeyId() == keyId) {
            found = candidate.CopyWithUpRef();
            return true;
        }
    }
    return false;
}

// ---- X509MemoryStore: construction and imports ---------------------------------------------

// ---- X509MemoryStore: the index ---------------------------------------------------------

using QELCrypt2Privat::Positions;

// The positions of the stored certificates by the keys of the lookups, and
// what chains take from the store. Lookups through it answer as the walk
// over the list did: the first match in store order.
struct X509MemoryStore::Index {
    QELCrypt2Privat::CertificateIndex equal;  // X509_cmp's equality
    QELCrypt2Privat::SubjectIndex bySubject;  // the name lookup and the issuer's name
    QELCrypt2Privat::PositionIndex<std::unordered_map<std::string, Positions>> byKeyId;

    // Guards what follows, which readers on several threads may make.
    std::mutex lock;
    // The walk of the name lookup loaded the subject (X509Name) of every
    // certificate it passed, and a subject that could not be loaded ended
    // it with that failure. The subjects of the first `subjectsLoaded`
    // certificates are loaded, but those at `subjectFailures`.
    size_t subjectsLoaded = 0;
    Positions subjectFailures;
    // What chains take from the store (by ChainUse); null until a chain
    // asks, and again after the certificates change.
    std::shared_ptr<const QELCrypt2Privat::ChainObjects> chainObjects[2];

    void Add(const X509Certificate& cert, size_t position) {
        equal.Add(cert.GetX509(), position);
        bySubject.Add(cert.GetX509(), position);
        const qelstd::QELArray<unsigned char>& keyId = cert.GetSubjectKeyId();
        if (!keyId.IsEmpty())
            byKeyId.Add(KeyIdText(keyId), position);
    }
    void Removed(size_t position) {
        equal.Removed(position);
        bySubject.Removed(position);
        byKeyId.Removed(position);
        if (position < subjectsLoaded)
            --subjectsLoaded;
        QELCrypt2Privat::ShiftOut(subjectFailures, position);
    }
    void Clear() {
        equal.Clear();
        bySubject.Clear();
        byKeyId.Clear();
        subjectsLoaded = 0;
        subjectFailures.clear();
    }
    static std::string KeyIdText(const qelstd::QELArray<unsigned char>& keyId) {
        return std::string(reinterpret_cast<const char*>(keyId.GetData()), keyId.GetSize());
    }
};

X509MemoryStore::X509MemoryStore() : m_pIndex(new Index()) {}

X509MemoryStore::X509MemoryStore(const char* pem) : X509MemoryStore() {
    ImportPEM(pem);
}

X509MemoryStore::X509MemoryStore(const unsigned char* data, long length, const wchar_t* password) : X509MemoryStore() {
    ImportPKCS12(data, length, password);
}

X509MemoryStore::X509MemoryStore(const unsigned char* data, long length, const char* password) : X509MemoryStore() {
    ImportPKCS12(data, length, password);
}

X509MemoryStore::~X509MemoryStore() = default;

void X509MemoryStore::CertificatesChanged() {
    const std::lock_guard<std::mutex> hold(m_pIndex->lock);
    for (auto& objects : m_pIndex->chainObjects)
        objects.reset();
}

void X509MemoryStore::ImportPEM(const char* pem) {
    if (!pem)
        Fail(102, L"pData=NULL");
    if (!*pem)
        Fail(102, L"nDataLength<=0");
    qelssl::Owner<BIO> bio(BIO_new_mem_buf(pem, -1));
    if (!bio)
        Fail(104, L"pBioKey=NULL");
    FreeStore();
    // OpenSSL skips blocks of other kinds; its end of input (or the first
    // block that is no readable certificate, an encrypted one among them)
    // ends the list.
    qelstd::QELVector<X509Certificate> read;
    while (X509* x = PEM_read_bio_X509_AUX(bio.get(), nullptr, &NoPassphrase, nullptr))
        read.Add(X509Certificate(x, cptPointerTakeover));
    ERR_clear_error();
    AddCertificateRange(read);
}

void X509MemoryStore::ImportPKCS12(const unsigned char* data, long length, const wchar_t* password) {
    CryptArray ascii;
    if (!QELCrypt2Privat::PasswordToAscii(password, ascii))
        Fail(131);
    ImportPKCS12(data, length, QELCrypt2Privat::PasswordText(ascii));
}

void X509MemoryStore::ImportPKCS12(const unsigned char* data, long length, const char* password) {
    if (!data)
        Fail(102, L"pData=NULL");
    if (length < 1)
        Fail(102, L"nSize<=0");
    const unsigned char* p = data;
    const qelssl::Owner<PKCS12> p12(d2i_PKCS12(nullptr, &p, length));
    if (!p12)
        Fail(112);
    FreeStore();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    ERR_clear_error();
    const int parsed = PKCS12_parse(p12.get(), password, &key, &cert, &ca);
    const qelssl::Owner<EVP_PKEY> keyOwner(key);
    const qelssl::Owner<X509> certOwner(cert);
    const qelssl::Owner<STACK_OF(X509)> caOwner(ca);
    if (!parsed)
        Fail(QELValidationPrivat::KeyImpl::QueueShowsWrongPassword() ? 132 : 133);
    if (cert)
        AddCertificate(cert, key);
    if (ca)
        AddCertificates(ca);
}

// ---- X509MemoryStore: adding and removing ----------------------------------------------------

void X509MemoryStore::AddCertificates(const STACK_OF(X509) * certs) {
    if (!certs)
        Fail(102, L"pCerts=NULL");
    for (int i = 0; i < sk_X509_num(certs); ++i)
        AddCertificate(sk_X509_value(certs, i), nullptr);
}

void X509MemoryStore::AddCertificate(const X509* x, EVP_PKEY* key) {
    if (!x)
        Fail(102, L"pCert=NULL");
    X509Certificate cert(const_cast<X509*>(x), cptPointerUpRef);
    if (key) {
        const std::unique_ptr<CryptKey> keyObject(CryptKey::CreateKey(key));
        cert.SetPrivateKey(keyObject.get());
    }
    AddCertificate(cert);
}

// The store's copy holds a reference to the caller's OpenSSL certificate
// (see the validation data store for why not a duplicate).
void X509MemoryStore::AddCertificate(const X509Certificate& cert) {
    const size_t position = m_Certificates.GetSize();
    m_Certificates.Add(X509Certificate(cert, false));
    try {
        m_pIndex->Add(m_Certificates[position], position);
    } catch (...) {
        m_pIndex->Removed(position);
        m_Certificates.RemoveAt(position);
        throw;
    }
    CertificatesChanged();
}

// The store's copy shares the caller's CRL and its parse: a parsed CRL is
// never changed, and a duplicate re-encodes and decodes the whole list.
void X509MemoryStore::AddCrl(const X509Crl& crl) {
    m_Crls.Add(crl.CopyWithUpRef());
}

void X509MemoryStore::AddOcspResponse(const QELOcsp2Lib::OcspResponse& response) {
    m_OcspResponses.Add(response);
}

void X509MemoryStore::RemoveCertificate(const X509Certificate& cert) {
    const std::optional<size_t> found = FirstEqual(cert);
    if (!found)
        return;
    m_Certificates.RemoveAt(*found);
    m_pIndex->Removed(*found);
    CertificatesChanged();
}

void X509MemoryStore::RemoveCrl(const X509Crl& crl) {
    RemoveFirst(m_Crls, crl, [](const X509Crl& a, const X509Crl& b) { return a.Equals(b); });
}

void X509MemoryStore::RemoveOcspResponse(const QELOcsp2Lib::OcspResponse& response) {
    RemoveFirst(m_OcspResponses, response,
                [](const QELOcsp2Lib::OcspResponse& a, const QELOcsp2Lib::OcspResponse& b) { return a == b; });
}

void X509MemoryStore::AddCertificateRange(const qelstd::QELVector<X509Certificate>& certs) {
    for (const X509Certificate& cert : certs)
        AddCertificate(cert);
}

void X509MemoryStore::AddCrlRange(const qelstd::QELVector<X509Crl>& crls) {
    for (const X509Crl& crl : crls)
        AddCrl(crl);
}

void X509MemoryStore::AddOcspResponseRange(const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses) {
    for (const QELOcsp2Lib::OcspResponse& response : responses)
        AddOcspResponse(response);
}

void X509MemoryStore::RemoveCertificateRange(const qelstd::QELVector<X509Certificate>& certs) {
    for (const X509Certificate& cert : certs)
        RemoveCertificate(cert);
}

void X509MemoryStore::RemoveCrlRange(const qelstd::QELVector<X509Crl>& crls) {
    for (const X509Crl& crl : crls)
        RemoveCrl(crl);
}

void X509MemoryStore::RemoveOcspResponseRange(const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses) {
    for (const QELOcsp2Lib::OcspResponse& response : responses)
        RemoveOcspResponse(response);
}

// ---- X509MemoryStore: lookups and lists ------------------------------------------------------

std::optional<size_t> X509MemoryStore::FirstEqual(const X509Certificate& cert) const {
    return m_pIndex->equal.First(cert.GetX509(), m_Certificates.GetSize(),
                                 [&](size_t i) { return m_Certificates[i].Equals(cert); });
}

bool X509MemoryStore::FindCertificate(X509Certificate& cert, bool withPrivateKey) {
    const std::optional<size_t> found = FirstEqual(cert);
    if (!found)
        return false;
    const X509Certificate& stored = m_Certificates[*found];
    // The copy shares the X509. Without the key it is made from the X509
    // alone, so a card-backed key is not recreated only to be dropped.
    X509Certificate copy = withPrivateKey || !stored.GetPrivateKey()
                               ? X509Certificate(stored, false)
                               : X509Certificate(stored.GetX509(), cptPointerUpRef);
    cert = std::move(copy);
    return true;
}

bool X509MemoryStore::FindCertificate(const CryptKey& key, X509Certificate& found) const {
    return FindByKeyIn(m_Certificates, key, found);
}

bool X509MemoryStore::FindCertificate(const X509Name& name, X509Certificate& found) const {
    if (!name.GetX509Name())
        return false;
    const Positions* candidates = m_pIndex->bySubject.Find(name.GetX509Name());
    // Every certificate whose X509 subject X509_NAME_cmp finds equal is a
    // match, when its subject could be loaded.
    const size_t first = candidates ? candidates->front() : m_Certificates.GetSize();
    CheckSubjectsUpTo(candidates ? first + 1 : first);
    if (!candidates)
        return false;
    found = m_Certificates[first].CopyWithUpRef();
    return true;
}

void X509MemoryStore::CheckSubjectsUpTo(size_t end) const {
    Index& index = *m_pIndex;
    const std::lock_guard<std::mutex> hold(index.lock);
    for (; index.subjectsLoaded < end; ++index.subjectsLoaded) {
        try {
            (void)m_Certificates[index.subjectsLoaded].GetSubject();
        } catch (...) {
            index.subjectFailures.push_back(index.subjectsLoaded);
        }
    }
    while (!index.subjectFailures.empty() && index.subjectFailures.front() < end) {
        // Fails again as it did (a name that cannot be read stays so);
        // should it load now, it is no failure any more.
        (void)m_Certificates[index.subjectFailures.front()].GetSubject();
        index.subjectFailures.erase(index.subjectFailures.begin());
    }
}

bool X509MemoryStore::FindIssuer(const X509Certificate& cert, X509Certificate& issuer) const {
    X509* subject = cert.GetX509();
    if (!subject)
        return false;
    // X509_check_issued accepts no certificate whose subject differs from
    // the issuer name (X509_NAME_cmp).
    const std::optional<size_t> found = QELCrypt2Privat::FirstOf(
        m_pIndex->bySubject.Find(X509_get_issuer_name(subject)), nullptr,
        [&](size_t i) { return X509_check_issued(m_Certificates[i].GetX509(), subject) == X509_V_OK; });
    if (!found)
        return false;
    issuer = m_Certificates[*found].CopyWithUpRef();
    return true;
}

bool X509MemoryStore::FindCertificateByKeyId(const qelstd::QELArray<unsigned char>& keyId,
                                             X509Certificate& found) const {
    if (keyId.IsEmpty())
        return false;
    const Positions* candidates = m_pIndex->byKeyId.Find(Index::KeyIdText(keyId));
    if (!candidates)
        return false;
    found = m_Certificates[candidates->front()].CopyWithUpRef();
    return true;
}

qelstd::QELVector<X509Certificate> X509MemoryStore::GetCertificates() const {
    qelstd::QELVector<X509Certificate> copies;
    copies.Reserve(m_Certificates.GetSize());
    for (const X509Certificate& cert : m_Certificates)
        copies.Add(cert.CopyWithUpRef());
    return copies;
}

qelstd::QELVector<X509Crl> X509MemoryStore::GetCrls() const {
    qelstd::QELVector<X509Crl> copies;
    copies.Reserve(m_Crls.GetSize());
    for (const X509Crl& crl : m_Crls)
        copies.Add(crl.CopyWithUpRef());
    return copies;
}

qelstd::QELVector<QELOcsp2Lib::OcspResponse> X509MemoryStore::GetOcspResponses() const {
    return m_OcspResponses;
}

void X509MemoryStore::FreeStore() {
    ReleaseX509Store();
    m_Certificates.RemoveAll();
    m_Crls.RemoveAll();
    m_OcspResponses.RemoveAll();
    m_pIndex->Clear();
    CertificatesChanged();
}

}  // namespace QELCrypt2Lib

namespace QELCrypt2Privat {

std::shared_ptr<const ChainObjects> StoreAccess::ChainObjectsOf(QELCrypt2Lib::X509Store& store, ChainUse use,
                                                                const std::function<ChainObjects()>& make, bool& made) {
    made = false;
    // A subclass of the memory store may list other certificates than its
    // list holds.
    if (typeid(store) != typeid(QELCrypt2Lib::X509MemoryStore)) {
        made = true;
        return std::make_shared<const ChainObjects>(make());
    }
    QELCrypt2Lib::X509MemoryStore::Index& index = *static_cast<QELCrypt2Lib::X509MemoryStore&>(store).m_pIndex;
    const std::lock_guard<std::mutex> hold(index.lock);
    std::shared_ptr<const ChainObjects>& kept = index.chainObjects[static_cast<int>(use)];
    if (!kept) {
        kept = std::make_shared<const ChainObjects>(make());
        made = true;
    }
    return kept;
}

}  // namespace QELCrypt2Privat
