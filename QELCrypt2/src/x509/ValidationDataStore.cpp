// ValidationDataStore: validation data with the earliest proven time of
// existence of each value.
#include "QELCrypt2/ValidationDataStore.h"

#include <openssl/x509.h>

#include <map>
#include <optional>
#include <utility>

#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELOcsp2/OcspResponse.h"
#include "QELTsp2/TspTimeStamp.h"
#include "X509StoreIndex.h"

namespace QELCrypt2Lib {

using Item = ValidationDataPOEItem;
using Hash = qelstd::QELArray<unsigned char>;

namespace {

// The copy constructor casts the numbers 0 to 5 to item types and uses them to index its table of
// lists, so this count must follow the enumeration when a value type is added.
const int kValueTypes = 6;

// A range check: it relies on the value types lying without a gap between cptPOECertificate and
// cptPOEHash in the enumeration.
bool HasValue(Item::ValidationDataPOEItemType type) {
    return type >= Item::cptPOECertificate && type <= Item::cptPOEHash;
}

// An owned copy of the value of a type, shared by the copies of its item,
// made in one allocation with its count. A certificate or CRL copy holds a
// reference to the same OpenSSL object: a parsed certificate or CRL is never
// changed, and duplicating a certificate makes OpenSSL 3.0 decode its key
// again, duplicating a CRL re-encodes and decodes the whole list, either
// costing more than the verification that fills the store.
std::shared_ptr<const void> CopyOf(Item::ValidationDataPOEItemType type, const void* value) {
    // The casts below are unchecked, so `value` must really point to the class that belongs to
    // `type`. The shared pointer remembers how to destroy the concrete class although it is handed
    // out as a pointer to void.
    switch (type) {
    case Item::cptPOECertificate:
        return std::make_shared<X509Certificate>(*static_cast<const X509Certificate*>(value), false);
    case Item::cptPOECrl:
        return std::make_shared<X509Crl>(*static_cast<const X509Crl*>(value), false);
    case Item::cptPOEOcsp:
        return std::make_shared<QELOcsp2Lib::OcspResponse>(*static_cast<const QELOcsp2Lib::OcspResponse*>(value));
    case Item::cptPOESignatureTimeStamp:
    case Item::cptPOEArchiveTimeStamp:
        // Signature and archive time stamps have the same class; the type kept beside the value is
        // what tells them apart.
        return std::make_shared<QELTsp2Lib::TspTimeStamp>(*static_cast<const QELTsp2Lib::TspTimeStamp*>(value));
    case Item::cptPOEHash:
        return std::make_shared<Hash>(*static_cast<const Hash*>(value));
    default:
        // A null result makes SetValue leave the item empty.
        return nullptr;
    }
}

using QELCrypt2Privat::Positions;

// The item at the position found, or null.
const Item* ItemAt(const ValidationDataStore::Items& list, const std::optional<size_t>& position) {
    // The pointer goes to the element inside the list, not to a copy, which is why the Add methods
    // can update the time of what a lookup found.
    return position ? &list[*position] : nullptr;
}

// The hash just narrows a search to candidates: each lookup compares the real values afterwards,
// so two values with the same hash are not confused.
size_t HashOf(const Hash& bytes) {
    return QELCrypt2Privat::BytesHash(bytes.GetData(), bytes.GetSize());
}

// X509_CRL_match compares the SHA-1 fingerprints OpenSSL keeps with the CRLs and reports a
// mismatch when one has none. Comparing a CRL with itself therefore gives 0 exactly when its
// fingerprint exists.
bool HasCrlFingerprint(const X509_CRL* crl) {
    return X509_CRL_match(crl, crl) == 0;
}

}  // namespace

// Positions of the items of the six lists by their values. A time stamp
// whose encoding failed when it was added has no key: a lookup meets it
// where the walk over the list did, and fails as the walk did.
struct ValidationDataStore::Index {
    QELCrypt2Privat::CertificateIndex certificates;
    // The keys are the pointers held by the stored items, so an item in m_crls keeps its key
    // alive. The order is by CrlOrder and not by address, so that an equal CRL held in another
    // object can be looked up.
    std::map<const X509_CRL*, Positions, QELCrypt2Privat::CrlOrder> crls;
    QELCrypt2Privat::HashIndex ocsps;
    QELCrypt2Privat::HashIndex timeStamps[2];  // signature, archive
    // Every time stamp lookup of the same kind gets these positions as additional candidates,
    // because no hash can lead to them.
    Positions unencodedTimeStamps[2];
    QELCrypt2Privat::HashIndex hashes;

    // Enters the item appended at `position`, under `key` (the hash of an
    // OCSP response's, a time stamp's or a hash value's bytes; none for a
    // time stamp that cannot be encoded), a certificate under
    // `certificateKey` when given, else under the key of its certificate.
    void Enter(const Item& item, const std::optional<size_t>& key,
               const QELCrypt2Privat::CertificateKey* certificateKey, size_t position);
};

void ValidationDataStore::Index::Enter(const Item& item, const std::optional<size_t>& key,
                                       const QELCrypt2Privat::CertificateKey* certificateKey, size_t position) {
    switch (item.GetType()) {
    case Item::cptPOECertificate:
        // AddCertificate has already computed the key for its lookup and passes it on; items that
        // come through AddNewItem have theirs taken from the stored certificate here.
        if (certificateKey)
            certificates.Add(*certificateKey, position);
        else
            certificates.Add(item.GetCertificate()->GetX509(), position);
        break;
    case Item::cptPOECrl: {
        const X509_CRL* crl = item.GetCrl()->GetX509Crl();
        // A CRL without fingerprint stays in m_crls but gets no entry here. No lookup finds it,
        // and adding it again appends a second item instead of updating the first.
        if (crl && HasCrlFingerprint(crl))
            crls[crl].push_back(position);
        break;
    }
    case Item::cptPOEOcsp:
        // The key is dereferenced without a test: Append sets it for each OCSP response and each
        // hash value before it calls this method.
        ocsps.Add(*key, position);
        break;
    case Item::cptPOESignatureTimeStamp:
    case Item::cptPOEArchiveTimeStamp: {
        // Slot 0 holds signature time stamps and slot 1 archive time stamps; FindTimeStamp has to
        // use the same numbers.
        const int kind = item.GetType() == Item::cptPOESignatureTimeStamp ? 0 : 1;
        if (key)
            timeStamps[kind].Add(*key, position);
        else
            unencodedTimeStamps[kind].push_back(position);
        break;
    }
    default:
        // Hash values are what is left for this branch, because Append refuses types without a
        // value.
        hashes.Add(*key, position);
        break;
    }
}

// ---- ValidationDataPOEItem ---------------------------------------------------------------

ValidationDataPOEItem::ValidationDataPOEItem() : m_tPOE(0), m_eType(cptPOEEmpty) {}

// Replaces the value and its type together and leaves the time of existence alone. A null value or
// a type without values empties the item.
void ValidationDataPOEItem::SetValue(const ValidationDataPOEItemType& type, const void* value) {
    // The copy is made first: a copy that throws leaves the item as it was.
    std::shared_ptr<const void> copy = HasValue(type) && value ? CopyOf(type, value) : nullptr;
    // Deallocate also resets the type, so it has to run before the new type is set.
    Deallocate();
    if (!copy)
        return;
    m_pValue = std::move(copy);
    m_eType = type;
}

// With `keepEarliest` the time can be set once and then only move back. Starting from 0, the calls
// 500, 300, 400 and 0 leave 500, 300, 300 and 300.
void ValidationDataPOEItem::SetPOE(const long& time, const bool& keepEarliest) {
    if (!keepEarliest) {
        // Here the time is taken as given, even 0 or a later one; Append uses this for a new item.
        m_tPOE = time;
        return;
    }
    // An unknown time (0) proves nothing and never replaces a proven one.
    if (time != 0 && (m_tPOE == 0 || time < m_tPOE))
        m_tPOE = time;
}

// Gives up this item's share of the value. Copies of the item hold their own share and keep it,
// and m_tPOE is not touched.
void ValidationDataPOEItem::Deallocate() {
    m_pValue.reset();
    m_eType = cptPOEEmpty;
}

// The typed getters cast the result without a check of their own, so the comparison of the types
// here is what keeps a value from being read as the wrong class.
const void* ValidationDataPOEItem::GetValue(const ValidationDataPOEItemType& type) const {
    return HasValue(type) && m_eType == type ? m_pValue.get() : nullptr;
}

// Null when the item holds something else. The pointer is borrowed from the item and ends with the
// last copy that shares the value.
const X509Certificate* ValidationDataPOEItem::GetCertificate() const {
    return static_cast<const X509Certificate*>(GetValue(cptPOECertificate));
}

const X509Crl* ValidationDataPOEItem::GetCrl() const {
    return static_cast<const X509Crl*>(GetValue(cptPOECrl));
}

const QELOcsp2Lib::OcspResponse* ValidationDataPOEItem::GetOcsp() const {
    return static_cast<const QELOcsp2Lib::OcspResponse*>(GetValue(cptPOEOcsp));
}

// An archive time stamp gives null here although its class is the same, because GetValue compares
// the type and not the class.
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

// Each value is added anew instead of copying the index, since the index holds positions and CRL
// pointers that belong to the other store's items. The order of the items and their times are
// kept, and no search for duplicates is made.
ValidationDataStore::ValidationDataStore(const ValidationDataStore& other) {
    const Items* lists[kValueTypes] = {
        &other.m_certificates,      &other.m_crls,  &other.m_ocsps, &other.m_signatureTimeStamps,
        &other.m_archiveTimeStamps, &other.m_hashes};
    // The position in the table is also the number of the item type, so the table must list the
    // lists in the order of the enumeration.
    for (int type = 0; type < kValueTypes; ++type) {
        const auto kind = static_cast<Item::ValidationDataPOEItemType>(type);
        for (const Item& item : *lists[type]) {
            // An item whose type does not fit its list, such as an emptied one, is left out. The
            // items after it move up, which is one more reason why positions cannot be taken over.
            if (item.GetType() == kind)
                AddNewItem(kind, item.GetValue(kind), item.GetPOE());
        }
    }
}

// Swapping with the freshly constructed members leaves `other` as an empty store that can be
// filled again.
ValidationDataStore::ValidationDataStore(ValidationDataStore&& other) noexcept {
    swap(*this, other);
}

// The parameter is passed by value, so copying happens before this body runs. A copy that throws
// leaves this store unchanged, and assigning a store to itself needs no special case.
ValidationDataStore& ValidationDataStore::operator=(ValidationDataStore other) noexcept {
    swap(*this, other);
    return *this;
}

// Defined here, where Index is a complete type, so that m_pIndex can be destroyed with it.
ValidationDataStore::~ValidationDataStore() = default;

// The lists and the index have to change hands together: the index holds positions in exactly
// these lists, and its CRL keys belong to items in them.
void swap(ValidationDataStore& a, ValidationDataStore& b) noexcept {
    using std::swap;
    swap(a.m_certificates, b.m_certificates);
    swap(a.m_crls, b.m_crls);
    swap(a.m_ocsps, b.m_ocsps);
    swap(a.m_signatureTimeStamps, b.m_signatureTimeStamps);
    swap(a.m_archiveTimeStamps, b.m_archiveTimeStamps);
    swap(a.m_hashes, b.m_hashes);
    swap(a.m_pIndex, b.m_pIndex);
}

// ---- adding ------------------------------------------------------------------------------

ValidationDataStore::Items& ValidationDataStore::ListOf(Item::ValidationDataPOEItemType type) {
    // Unknown types also end up in m_hashes, so the caller must have checked the type; Append does
    // so with HasValue.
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

// The common end of the Add methods except AddCertificate. `found` is the result of the matching
// lookup: a value already stored just gets its time moved to the earlier one, a new value is
// appended.
void ValidationDataStore::AddOrUpdate(Item::ValidationDataPOEItemType type, const Item* found, const void* value,
                                      long poe) {
    // The lookups answer a null value with null, the same as for a value not yet stored, so null
    // has to be sorted out before `found` is looked at.
    if (!value)
        return;
    if (found) {
        // The item is one of this store's own.
        const_cast<Item*>(found)->SetPOE(poe, true);
        return;
    }
    AddNewItem(type, value, poe);
}

// Appends without looking for an equal value, so a caller can create duplicates. AddOrUpdate is
// the way that avoids them.
void ValidationDataStore::AddNewItem(const Item::ValidationDataPOEItemType& type, const void* value, const long& poe) {
    Append(type, value, poe, nullptr);
}

// Stores a copy of the value and enters its position in the index. `certificateKey` matters for
// certificates alone and may be null.
void ValidationDataStore::Append(Item::ValidationDataPOEItemType type, const void* value, long poe,
                                 const QELCrypt2Privat::CertificateKey* certificateKey) {
    if (!HasValue(type) || !value)
        return;
    // The index is created with the first item. That is why the lookups take a missing index to
    // mean an empty store.
    if (!m_pIndex)
        m_pIndex.reset(new Index());
    Item item;
    item.SetValue(type, value);
    // The item is new, so the time is set as given, 0 included, instead of being compared with an
    // earlier one.
    item.SetPOE(poe, false);
    // The key of the value, taken before the item is appended (encoding a
    // time stamp may fail): a certificate and a CRL are their own keys.
    std::optional<size_t> key;
    switch (type) {
    case Item::cptPOEOcsp:
        key = HashOf(item.GetOcsp()->m_aResponse);
        break;
    case Item::cptPOESignatureTimeStamp:
    case Item::cptPOEArchiveTimeStamp:
        try {
            // The encoding is taken from the stored copy, the same object that FindTimeStamp will
            // encode again when it compares candidates.
            key = HashOf(static_cast<const QELTsp2Lib::TspTimeStamp*>(item.GetValue(type))->Encode(false));
        } catch (...) {
            // Kept without key (see Index).
        }
        break;
    case Item::cptPOEHash:
        key = HashOf(*item.GetHash());
        break;
    default:
        break;
    }
    Items& list = ListOf(type);
    // The size before the append is the position the new item gets; with 3 items stored, the new
    // one lands at position 3.
    const size_t position = list.GetSize();
    list.Add(std::move(item));
    // An item that could not be entered is taken out again, so a failure does not leave a value in
    // the list that no lookup can reach.
    try {
        m_pIndex->Enter(list[position], key, certificateKey, position);
    } catch (...) {
        list.RemoveAt(position);
        throw;
    }
}

void ValidationDataStore::AddCertificate(const X509Certificate* cert, const long& poe) {
    if (!cert)
        return;
    // The key is taken once, for the lookup and for the new item, whose
    // copy shares the OpenSSL certificate.
    const QELCrypt2Privat::CertificateKey key = QELCrypt2Privat::CertificateKey::Of(cert->GetX509());
    // Does the same as AddOrUpdate but with the key at hand, so that it is not computed a second
    // time when the certificate turns out to be new.
    if (const Item* found = FindCertificate(key, *cert)) {
        // The item is one of this store's own.
        const_cast<Item*>(found)->SetPOE(poe, true);
        return;
    }
    Append(Item::cptPOECertificate, cert, poe, &key);
}

// A CRL without fingerprint, or an X509Crl without an OpenSSL object, is not found by the lookup
// and is therefore appended on each call.
void ValidationDataStore::AddCrl(const X509Crl* crl, const long& poe) {
    AddOrUpdate(Item::cptPOECrl, FindCrl(crl), crl, poe);
}

void ValidationDataStore::AddOcsp(const QELOcsp2Lib::OcspResponse* response, const long& poe) {
    AddOrUpdate(Item::cptPOEOcsp, FindOcsp(response), response, poe);
}

// The lookup encodes the stamp outside any catch, so a stamp that cannot be encoded makes this
// call throw before anything is stored.
void ValidationDataStore::AddSignatureTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, const long& poe) {
    AddOrUpdate(Item::cptPOESignatureTimeStamp, FindTimeStamp(stamp, Item::cptPOESignatureTimeStamp), stamp, poe);
}

// Signature and archive time stamps are kept apart: the same stamp added as both kinds gives two
// items, each with its own time.
void ValidationDataStore::AddArchiveTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, const long& poe) {
    AddOrUpdate(Item::cptPOEArchiveTimeStamp, FindTimeStamp(stamp, Item::cptPOEArchiveTimeStamp), stamp, poe);
}

void ValidationDataStore::AddHash(const Hash* hash, const long& poe) {
    AddOrUpdate(Item::cptPOEHash, FindHash(hash), hash, poe);
}

// ---- lookups ------------------------------------------------------------------------------

const Item* ValidationDataStore::FindCertificate(const X509Certificate* cert) const {
    // A store that has not received an item has no index, so there is nothing to search and no key
    // needs to be computed.
    if (!cert || !m_pIndex)
        return nullptr;
    return FindCertificate(QELCrypt2Privat::CertificateKey::Of(cert->GetX509()), *cert);
}

// Taken by callers that already hold the key. The key selects the candidates, and Equals decides
// which of them is the certificate.
const Item* ValidationDataStore::FindCertificate(const QELCrypt2Privat::CertificateKey& key,
                                                 const X509Certificate& cert) const {
    if (!m_pIndex)
        return nullptr;
    return ItemAt(m_certificates, m_pIndex->certificates.First(key, m_certificates.GetSize(), [&](size_t i) {
        const X509Certificate* stored = m_certificates[i].GetCertificate();
        return stored && stored->Equals(cert);
    }));
}

// Works on a bare OpenSSL certificate, so the candidates are compared with X509_cmp instead of
// X509Certificate::Equals.
const Item* ValidationDataStore::FindCertificate(const X509* cert) const {
    if (!cert || !m_pIndex)
        return nullptr;
    return ItemAt(m_certificates, m_pIndex->certificates.First(cert, m_certificates.GetSize(), [&](size_t i) {
        const X509Certificate* stored = m_certificates[i].GetCertificate();
        return stored && stored->GetX509() && X509_cmp(stored->GetX509(), cert) == 0;
    }));
}

// Unwraps the OpenSSL object; the search itself runs on that, so both overloads find the same
// item.
const Item* ValidationDataStore::FindCrl(const X509Crl* crl) const {
    if (!crl || !crl->GetX509Crl())
        return nullptr;
    return FindCrl(crl->GetX509Crl());
}

const Item* ValidationDataStore::FindCrl(const X509_CRL* crl) const {
    // X509_CRL_match finds no CRL equal to one without fingerprint.
    if (!crl || !m_pIndex || !HasCrlFingerprint(crl))
        return nullptr;
    const auto found = m_pIndex->crls.find(crl);
    if (found == m_pIndex->crls.end())
        return nullptr;
    // One map entry can hold several positions, because AddNewItem does not refuse equal CRLs. The
    // match is confirmed against the stored item before its position is accepted.
    return ItemAt(m_crls, QELCrypt2Privat::FirstOf(&found->second, nullptr, [&](size_t i) {
                      const X509Crl* stored = m_crls[i].GetCrl();
                      return stored && stored->GetX509Crl() && X509_CRL_match(stored->GetX509Crl(), crl) == 0;
                  }));
}

const Item* ValidationDataStore::FindOcsp(const QELOcsp2Lib::OcspResponse* response) const {
    if (!response || !m_pIndex)
        return nullptr;
    // The hash of the raw response bytes selects the candidates and the comparison of the two
    // responses decides. No second list is needed, as each stored response has a key.
    return ItemAt(m_ocsps,
                  QELCrypt2Privat::FirstOf(m_pIndex->ocsps.Find(HashOf(response->m_aResponse)), nullptr, [&](size_t i) {
                      const QELOcsp2Lib::OcspResponse* stored = m_ocsps[i].GetOcsp();
                      return stored && *stored == *response;
                  }));
}

const Item* ValidationDataStore::FindTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp,
                                               const Item::ValidationDataPOEItemType& type) const {
    // Other types have no time stamp list and give null instead of falling into the archive branch
    // below.
    if (!stamp || (type != Item::cptPOESignatureTimeStamp && type != Item::cptPOEArchiveTimeStamp))
        return nullptr;
    const Items& list = type == Item::cptPOESignatureTimeStamp ? m_signatureTimeStamps : m_archiveTimeStamps;
    const int kind = type == Item::cptPOESignatureTimeStamp ? 0 : 1;
    // Encoded before the index is tested, so a stamp that cannot be encoded throws here even when
    // the store is empty.
    const Hash wanted = stamp->Encode(false);
    if (!m_pIndex)
        return nullptr;
    return ItemAt(
        list, QELCrypt2Privat::FirstOf(
                  m_pIndex->timeStamps[kind].Find(HashOf(wanted)), &m_pIndex->unencodedTimeStamps[kind], [&](size_t i) {
                      const auto* stored = static_cast<const QELTsp2Lib::TspTimeStamp*>(list[i].GetValue(type));
                      // Candidates are encoded again for the comparison, since the index keeps
                      // only the hash of their encoding.
                      return stored && stored->Encode(false) == wanted;
                  }));
}

const Item* ValidationDataStore::FindHash(const Hash* hash) const {
    if (!hash || !m_pIndex)
        return nullptr;
    // Equal hashes of the bytes are not enough; the stored bytes themselves are compared before an
    // item is returned.
    return ItemAt(m_hashes, QELCrypt2Privat::FirstOf(m_pIndex->hashes.Find(HashOf(*hash)), nullptr, [&](size_t i) {
                      const Hash* stored = m_hashes[i].GetHash();
                      return stored && *stored == *hash;
                  }));
}

// ---- POE queries ----------------------------------------------------------------------------

bool ValidationDataStore::GetPOE(const Item* found, long* poe) {
    // True means that the value is stored, even when its time is 0 and so unknown; Exists is the
    // stricter question. When nothing is found, `*poe` stays as it was, and `poe` may be null if
    // just the answer matters.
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

// A stored certificate with time 0 gives true here and false from POECertificateExists.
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

// Throws when the stamp cannot be encoded, because the lookup has to encode it before it can
// search.
bool ValidationDataStore::GetPOESignatureTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, long* poe) const {
    return GetPOE(FindTimeStamp(stamp, Item::cptPOESignatureTimeStamp), poe);
}

bool ValidationDataStore::GetPOEArchiveTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, long* poe) const {
    return GetPOE(FindTimeStamp(stamp, Item::cptPOEArchiveTimeStamp), poe);
}

bool ValidationDataStore::GetPOEHash(const Hash* hash, long* poe) const {
    return GetPOE(FindHash(hash), poe);
}

// The stored time itself counts as proven: with a stored time of 1000, asking for 1000 gives true
// and asking for 999 gives false.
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

// Looks among the archive time stamps alone; the same stamp stored as a signature time stamp does
// not count.
bool ValidationDataStore::POEArchiveTimeStampExists(const QELTsp2Lib::TspTimeStamp* stamp, long time) const {
    return Exists(FindTimeStamp(stamp, Item::cptPOEArchiveTimeStamp), time);
}

bool ValidationDataStore::POEHashExists(const Hash* hash, long time) const {
    return Exists(FindHash(hash), time);
}

}  // namespace QELCrypt2Lib
