// ValidationDataStore: validation data with the earliest proven time of
// existence of each value.
#include "QELCrypt2/ValidationDataStore.h"

#include <openssl/x509.h>

#include <utility>

#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELOcsp2/OcspResponse.h"
#include "QELTsp2/TspTimeStamp.h"

namespace QELCrypt2Lib {

using Item = ValidationDataPOEItem;
using Hash = qelstd::QELArray<unsigned char>;

namespace {

const int kValueTypes = 6;

bool HasValue(Item::ValidationDataPOEItemType type) {
    return type >= Item::cptPOECertificate && type <= Item::cptPOEHash;
}

// An owned copy of the value of a type, shared by the copies of its item. A
// certificate or CRL copy holds a reference to the same OpenSSL object: a
// parsed certificate or CRL is never changed, and duplicating a certificate
// makes OpenSSL 3.0 decode its key again, duplicating a CRL re-encodes and
// decodes the whole list, either costing more than the verification that
// fills the store.
std::shared_ptr<const void> CopyOf(Item::ValidationDataPOEItemType type, const void* value) {
    switch (type) {
    case Item::cptPOECertificate:
        return std::shared_ptr<const X509Certificate>(
            new X509Certificate(*static_cast<const X509Certificate*>(value), false));
    case Item::cptPOECrl:
        return std::shared_ptr<const X509Crl>(new X509Crl(*static_cast<const X509Crl*>(value), false));
    case Item::cptPOEOcsp:
        return std::shared_ptr<const QELOcsp2Lib::OcspResponse>(
            new QELOcsp2Lib::OcspResponse(*static_cast<const QELOcsp2Lib::OcspResponse*>(value)));
    case Item::cptPOESignatureTimeStamp:
    case Item::cptPOEArchiveTimeStamp:
        return std::shared_ptr<const QELTsp2Lib::TspTimeStamp>(
            new QELTsp2Lib::TspTimeStamp(*static_cast<const QELTsp2Lib::TspTimeStamp*>(value)));
    case Item::cptPOEHash:
        return std::shared_ptr<const Hash>(new Hash(*static_cast<const Hash*>(value)));
    default:
        return nullptr;
    }
}

template <class Match>
const Item* FirstOf(const ValidationDataStore::Items& list, Match match) {
    for (const Item& item : list) {
        if (match(item))
            return &item;
    }
    return nullptr;
}

}  // namespace

// ---- ValidationDataPOEItem ---------------------------------------------------------------

ValidationDataPOEItem::ValidationDataPOEItem() : m_tPOE(0), m_eType(cptPOEEmpty) {}

void ValidationDataPOEItem::SetValue(const ValidationDataPOEItemType& type, const void* value) {
    // The copy is made first: a copy that throws leaves the item as it was.
    std::shared_ptr<const void> copy = HasValue(type) && value ? CopyOf(type, value) : nullptr;
    Deallocate();
    if (!copy)
        return;
    m_pValue = std::move(copy);
    m_eType = type;
}

void ValidationDataPOEItem::SetPOE(const long& time, const bool& keepEarliest) {
    if (!keepEarliest) {
        m_tPOE = time;
        return;
    }
    // An unknown time (0) proves nothing and never replaces a proven one.
    if (time != 0 && (m_tPOE == 0 || time < m_tPOE))
        m_tPOE = time;
}

void ValidationDataPOEItem::Deallocate() {
    m_pValue.reset();
    m_eType = cptPOEEmpty;
}

const void* ValidationDataPOEItem::GetValue(const ValidationDataPOEItemType& type) const {
    return HasValue(type) && m_eType == type ? m_pValue.get() : nullptr;
}

const X509Certificate* ValidationDataPOEItem::GetCertificate() const {
    return static_cast<const X509Certificate*>(GetValue(cptPOECertificate));
}

const X509Crl* ValidationDataPOEItem::GetCrl() const {
    return static_cast<const X509Crl*>(GetValue(cptPOECrl));
}

const QELOcsp2Lib::OcspResponse* ValidationDataPOEItem::GetOcsp() const {
    return static_cast<const QELOcsp2Lib::OcspResponse*>(GetValue(cptPOEOcsp));
}

const QELTsp2Lib::TspTimeStamp* ValidationDataPOEItem::GetSignatureTimeStamp() const {
    return static_cast<const QELTsp2Lib::TspTimeStamp*>(GetValue(cptPOESignatureTimeStamp));
}

const QELTsp2Lib::TspTimeStamp* ValidationDataPOEItem::GetArchiveTimeStamp() const {
    return static_cast<const QELTsp2Lib::TspTimeStamp*>(GetValue(cptPOEArchiveTimeStamp));
}

const Hash* ValidationDataPOEItem::GetHash() const {
    return static_cast<const Hash*>(GetValue(cptPOEHash));
}

// ---- ValidationDataStore: copies ------------------------------------------------------------

ValidationDataStore::ValidationDataStore() = default;

ValidationDataStore::ValidationDataStore(const ValidationDataStore& other) {
    const Items* lists[kValueTypes] = {
        &other.m_certificates,      &other.m_crls,  &other.m_ocsps, &other.m_signatureTimeStamps,
        &other.m_archiveTimeStamps, &other.m_hashes};
    for (int type = 0; type < kValueTypes; ++type) {
        const auto kind = static_cast<Item::ValidationDataPOEItemType>(type);
        for (const Item& item : *lists[type]) {
            if (item.GetType() == kind)
                AddNewItem(kind, item.GetValue(kind), item.GetPOE());
        }
    }
}

ValidationDataStore::ValidationDataStore(ValidationDataStore&& other) noexcept {
    swap(*this, other);
}

ValidationDataStore& ValidationDataStore::operator=(ValidationDataStore other) noexcept {
    swap(*this, other);
    return *this;
}

ValidationDataStore::~ValidationDataStore() = default;

void swap(ValidationDataStore& a, ValidationDataStore& b) noexcept {
    using std::swap;
    swap(a.m_certificates, b.m_certificates);
    swap(a.m_crls, b.m_crls);
    swap(a.m_ocsps, b.m_ocsps);
    swap(a.m_signatureTimeStamps, b.m_signatureTimeStamps);
    swap(a.m_archiveTimeStamps, b.m_archiveTimeStamps);
    swap(a.m_hashes, b.m_hashes);
}

// ---- adding ------------------------------------------------------------------------------

ValidationDataStore::Items& ValidationDataStore::ListOf(Item::ValidationDataPOEItemType type) {
    switch (type) {
    case Item::cptPOECertificate:
        return m_certificates;
    case Item::cptPOECrl:
        return m_crls;
    case Item::cptPOEOcsp:
        return m_ocsps;
    case Item::cptPOESignatureTimeStamp:
        return m_signatureTimeStamps;
    case Item::cptPOEArchiveTimeStamp:
        return m_archiveTimeStamps;
    default:
        return m_hashes;
    }
}

void ValidationDataStore::AddOrUpdate(Item::ValidationDataPOEItemType type, const Item* found, const void* value,
                                      long poe) {
    if (!value)
        return;
    if (found) {
        // The item is one of this store's own.
        const_cast<Item*>(found)->SetPOE(poe, true);
        return;
    }
    AddNewItem(type, value, poe);
}

void ValidationDataStore::AddNewItem(const Item::ValidationDataPOEItemType& type, const void* value, const long& poe) {
    if (!HasValue(type) || !value)
        return;
    Item item;
    item.SetValue(type, value);
    item.SetPOE(poe, false);
    ListOf(type).Add(std::move(item));
}

void ValidationDataStore::AddCertificate(const X509Certificate* cert, const long& poe) {
    AddOrUpdate(Item::cptPOECertificate, FindCertificate(cert), cert, poe);
}

void ValidationDataStore::AddCrl(const X509Crl* crl, const long& poe) {
    AddOrUpdate(Item::cptPOECrl, FindCrl(crl), crl, poe);
}

void ValidationDataStore::AddOcsp(const QELOcsp2Lib::OcspResponse* response, const long& poe) {
    AddOrUpdate(Item::cptPOEOcsp, FindOcsp(response), response, poe);
}

void ValidationDataStore::AddSignatureTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, const long& poe) {
    AddOrUpdate(Item::cptPOESignatureTimeStamp, FindTimeStamp(stamp, Item::cptPOESignatureTimeStamp), stamp, poe);
}

void ValidationDataStore::AddArchiveTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, const long& poe) {
    AddOrUpdate(Item::cptPOEArchiveTimeStamp, FindTimeStamp(stamp, Item::cptPOEArchiveTimeStamp), stamp, poe);
}

void ValidationDataStore::AddHash(const Hash* hash, const long& poe) {
    AddOrUpdate(Item::cptPOEHash, FindHash(hash), hash, poe);
}

// ---- lookups ------------------------------------------------------------------------------

const Item* ValidationDataStore::FindCertificate(const X509Certificate* cert) const {
    if (!cert)
        return nullptr;
    return FirstOf(m_certificates, [cert](const Item& item) {
        const X509Certificate* stored = item.GetCertificate();
        return stored && stored->Equals(*cert);
    });
}

const Item* ValidationDataStore::FindCertificate(const X509* cert) const {
    if (!cert)
        return nullptr;
    return FirstOf(m_certificates, [cert](const Item& item) {
        const X509Certificate* stored = item.GetCertificate();
        return stored && stored->GetX509() && X509_cmp(stored->GetX509(), cert) == 0;
    });
}

const Item* ValidationDataStore::FindCrl(const X509Crl* crl) const {
    if (!crl)
        return nullptr;
    return FirstOf(m_crls, [crl](const Item& item) {
        const X509Crl* stored = item.GetCrl();
        return stored && stored->Equals(*crl);
    });
}

const Item* ValidationDataStore::FindCrl(const X509_CRL* crl) const {
    if (!crl)
        return nullptr;
    return FirstOf(m_crls, [crl](const Item& item) {
        const X509Crl* stored = item.GetCrl();
        return stored && stored->GetX509Crl() && X509_CRL_match(stored->GetX509Crl(), crl) == 0;
    });
}

const Item* ValidationDataStore::FindOcsp(const QELOcsp2Lib::OcspResponse* response) const {
    if (!response)
        return nullptr;
    return FirstOf(m_ocsps, [response](const Item& item) {
        const QELOcsp2Lib::OcspResponse* stored = item.GetOcsp();
        return stored && *stored == *response;
    });
}

const Item* ValidationDataStore::FindTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp,
                                               const Item::ValidationDataPOEItemType& type) const {
    if (!stamp || (type != Item::cptPOESignatureTimeStamp && type != Item::cptPOEArchiveTimeStamp))
        return nullptr;
    const Items& list = type == Item::cptPOESignatureTimeStamp ? m_signatureTimeStamps : m_archiveTimeStamps;
    const Hash wanted = stamp->Encode(false);
    return FirstOf(list, [&wanted, type](const Item& item) {
        const auto* stored = static_cast<const QELTsp2Lib::TspTimeStamp*>(item.GetValue(type));
        return stored && stored->Encode(false) == wanted;
    });
}

const Item* ValidationDataStore::FindHash(const Hash* hash) const {
    if (!hash)
        return nullptr;
    return FirstOf(m_hashes, [hash](const Item& item) {
        const Hash* stored = item.GetHash();
        return stored && *stored == *hash;
    });
}

// ---- POE queries ----------------------------------------------------------------------------

bool ValidationDataStore::GetPOE(const Item* found, long* poe) {
    if (!found)
        return false;
    if (poe)
        *poe = found->GetPOE();
    return true;
}

bool ValidationDataStore::Exists(const Item* found, long time) {
    // A value stored without a proven time proves nothing.
    return found && found->GetPOE() != 0 && time >= found->GetPOE();
}

bool ValidationDataStore::GetPOECertificate(const X509Certificate* cert, long* poe) const {
    return GetPOE(FindCertificate(cert), poe);
}

bool ValidationDataStore::GetPOECertificate(const X509* cert, long* poe) const {
    return GetPOE(FindCertificate(cert), poe);
}

bool ValidationDataStore::GetPOECrl(const X509Crl* crl, long* poe) const {
    return GetPOE(FindCrl(crl), poe);
}

bool ValidationDataStore::GetPOECrl(const X509_CRL* crl, long* poe) const {
    return GetPOE(FindCrl(crl), poe);
}

bool ValidationDataStore::GetPOEOcsp(const QELOcsp2Lib::OcspResponse* response, long* poe) const {
    return GetPOE(FindOcsp(response), poe);
}

bool ValidationDataStore::GetPOESignatureTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, long* poe) const {
    return GetPOE(FindTimeStamp(stamp, Item::cptPOESignatureTimeStamp), poe);
}

bool ValidationDataStore::GetPOEArchiveTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, long* poe) const {
    return GetPOE(FindTimeStamp(stamp, Item::cptPOEArchiveTimeStamp), poe);
}

bool ValidationDataStore::GetPOEHash(const Hash* hash, long* poe) const {
    return GetPOE(FindHash(hash), poe);
}

bool ValidationDataStore::POECertificateExists(const X509Certificate* cert, long time) const {
    return Exists(FindCertificate(cert), time);
}

bool ValidationDataStore::POECrlExists(const X509Crl* crl, long time) const {
    return Exists(FindCrl(crl), time);
}

bool ValidationDataStore::POEOcspExists(const QELOcsp2Lib::OcspResponse* response, long time) const {
    return Exists(FindOcsp(response), time);
}

bool ValidationDataStore::POESignatureTimeStampExists(const QELTsp2Lib::TspTimeStamp* stamp, long time) const {
    return Exists(FindTimeStamp(stamp, Item::cptPOESignatureTimeStamp), time);
}

bool ValidationDataStore::POEArchiveTimeStampExists(const QELTsp2Lib::TspTimeStamp* stamp, long time) const {
    return Exists(FindTimeStamp(stamp, Item::cptPOEArchiveTimeStamp), time);
}

bool ValidationDataStore::POEHashExists(const Hash* hash, long time) const {
    return Exists(FindHash(hash), time);
}

}  // namespace QELCrypt2Lib
