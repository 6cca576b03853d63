#pragma once
// Validation data with proof of existence (POE): certificates, CRLs, OCSP
// responses, signature and archive time stamps and hash values, each with
// the earliest time at which its existence is proven (typically the time of
// a time stamp that covers it). Long-term validation of a signature checks
// a certificate at a time in the past with exactly this data; a chain built
// against a store (X509Chain::BuildWithPOE) reads it and adds the data it
// used, so the store grows into the validation data of the signature.
//
//   ValidationDataStore store;
//   store.AddCertificate(&signer, timeStampTime);
//   store.AddCrl(&crl, archiveTime);
//   long poe = 0;
//   if (store.GetPOECrl(&crl, &poe)) ...       // poe == archiveTime
//   store.POECrlExists(&crl, someTime);        // someTime >= poe
//
// A POE of 0 means "not known": such a value is stored but proves nothing
// (the Exists queries answer false for it), and adding a value without a
// POE never resets a time already proven. Otherwise the earliest POE of
// equal values wins.
//
// Each item holds its own copy of its value. Copies of an item share that
// value by reference count; a copy of the store copies every value. The
// store raises no errors of its own (a value that is not stored gives false
// or null); copying a value may throw what its copy constructor throws, and
// the store is then unchanged.
//
// Beside the lists the store keeps indexes of the values (certificates by
// the SHA-1 fingerprint OpenSSL keeps of their encoding, CRLs in the order
// of theirs, the other values by a hash of their encoding or bytes), so
// that adding a value and finding one take constant (CRLs: logarithmic)
// time however many are stored; every lookup still answers with the first
// equal item of its list.
//
// Threads: no locks; a store is used by one thread at a time.
#include <openssl/types.h>

#include <cstdint>
#include <memory>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELVector.h"

namespace QELOcsp2Lib {
class OcspResponse;
}
namespace QELTsp2Lib {
class TspTimeStamp;
}

namespace QELCrypt2Privat {
struct CertificateKey;
}

namespace QELCrypt2Lib {

class X509Certificate;
class X509Crl;

class QELCRYPT2_EXPORT ValidationDataPOEItem {
public:
    enum ValidationDataPOEItemType : int32_t {
        cptPOECertificate = 0,         // X509Certificate
        cptPOECrl = 1,                 // X509Crl
        cptPOEOcsp = 2,                // QELOcsp2Lib::OcspResponse
        cptPOESignatureTimeStamp = 3,  // QELTsp2Lib::TspTimeStamp
        cptPOEArchiveTimeStamp = 4,    // QELTsp2Lib::TspTimeStamp
        cptPOEHash = 5,                // qelstd::QELArray<unsigned char>
        cptPOEEmpty = 6,               // no value
    };

    // POE 0, no value.
    ValidationDataPOEItem();

    // Releases the value held, then holds a copy of *value of the type's
    // class (a certificate as a deep copy). Another type, or a null value,
    // leaves the item without value.
    void SetValue(const ValidationDataPOEItemType& type, const void* value);
    // Without keepEarliest the POE becomes `time`; with it, only when no
    // POE is set yet or `time` is earlier.
    void SetPOE(const long& time, const bool& keepEarliest);
    // Releases this item's share of the value; the type becomes cptPOEEmpty.
    void Deallocate();

    long GetPOE() const { return m_tPOE; }
    ValidationDataPOEItemType GetType() const { return m_eType; }

    // The value as its class when the item has that type, else null.
    const X509Certificate* GetCertificate() const;
    const X509Crl* GetCrl() const;
    const QELOcsp2Lib::OcspResponse* GetOcsp() const;
    const QELTsp2Lib::TspTimeStamp* GetSignatureTimeStamp() const;
    const QELTsp2Lib::TspTimeStamp* GetArchiveTimeStamp() const;
    const qelstd::QELArray<unsigned char>* GetHash() const;
    // The value when the item's type equals `type` (0 to 5), else null.
    const void* GetValue(const ValidationDataPOEItemType& type) const;

private:
    long m_tPOE;
    std::shared_ptr<const void> m_pValue;
    ValidationDataPOEItemType m_eType;
};

class QELCRYPT2_EXPORT ValidationDataStore {
public:
    using Items = qelstd::QELVector<ValidationDataPOEItem>;

    ValidationDataStore();
    // Own copies of every value (items without value are left out).
    ValidationDataStore(const ValidationDataStore& other);
    // Takes the lists over; the source is left empty.
    ValidationDataStore(ValidationDataStore&& other) noexcept;
    ValidationDataStore& operator=(ValidationDataStore other) noexcept;
    virtual ~ValidationDataStore();

    friend QELCRYPT2_EXPORT void swap(ValidationDataStore& a, ValidationDataStore& b) noexcept;

    // ---- adding ------------------------------------------------------------------------
    // An equal value already stored gets `poe` when that is a proof (not 0)
    // and it has none yet or `poe` is earlier; otherwise a copy of the value
    // is appended with `poe`. A null value adds nothing.
    void AddCertificate(const X509Certificate* cert, const long& poe);
    void AddCrl(const X509Crl* crl, const long& poe);
    void AddOcsp(const QELOcsp2Lib::OcspResponse* response, const long& poe);
    void AddSignatureTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, const long& poe);
    void AddArchiveTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, const long& poe);
    void AddHash(const qelstd::QELArray<unsigned char>* hash, const long& poe);
    // Appends a copy without looking for an equal value; a type above 5
    // (or a null value) is ignored.
    void AddNewItem(const ValidationDataPOEItem::ValidationDataPOEItemType& type, const void* value, const long& poe);

    // ---- the POE of a stored value ----------------------------------------------------
    // True and *poe set (possibly to 0: stored without proof) when an equal
    // value is stored; false and *poe untouched otherwise. Certificates are
    // equal by X509_cmp, CRLs by X509_CRL_match, OCSP responses and time
    // stamps by their DER, hashes by their bytes; a time stamp is looked for
    // in the list of the asked kind only.
    bool GetPOECertificate(const X509Certificate* cert, long* poe) const;
    bool GetPOECertificate(const X509* cert, long* poe) const;
    bool GetPOECrl(const X509Crl* crl, long* poe) const;
    bool GetPOECrl(const X509_CRL* crl, long* poe) const;
    bool GetPOEOcsp(const QELOcsp2Lib::OcspResponse* response, long* poe) const;
    bool GetPOESignatureTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, long* poe) const;
    bool GetPOEArchiveTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp, long* poe) const;
    bool GetPOEHash(const qelstd::QELArray<unsigned char>* hash, long* poe) const;

    // Whether the value is stored with a proven POE (not 0) and existed at
    // `time` (time >= POE).
    bool POECertificateExists(const X509Certificate* cert, long time) const;
    bool POECrlExists(const X509Crl* crl, long time) const;
    bool POEOcspExists(const QELOcsp2Lib::OcspResponse* response, long time) const;
    bool POESignatureTimeStampExists(const QELTsp2Lib::TspTimeStamp* stamp, long time) const;
    bool POEArchiveTimeStampExists(const QELTsp2Lib::TspTimeStamp* stamp, long time) const;
    bool POEHashExists(const qelstd::QELArray<unsigned char>* hash, long time) const;

    // ---- lookups: the first equal item, or null ------------------------------------
    const ValidationDataPOEItem* FindCertificate(const X509Certificate* cert) const;
    const ValidationDataPOEItem* FindCertificate(const X509* cert) const;
    const ValidationDataPOEItem* FindCrl(const X509Crl* crl) const;
    const ValidationDataPOEItem* FindCrl(const X509_CRL* crl) const;
    const ValidationDataPOEItem* FindOcsp(const QELOcsp2Lib::OcspResponse* response) const;
    // Null at once for a type other than the two time-stamp types.
    const ValidationDataPOEItem* FindTimeStamp(const QELTsp2Lib::TspTimeStamp* stamp,
                                               const ValidationDataPOEItem::ValidationDataPOEItemType& type) const;
    const ValidationDataPOEItem* FindHash(const qelstd::QELArray<unsigned char>* hash) const;

    // ---- the lists, in the order added --------------------------------------------------
    const Items& GetCertificates() const { return m_certificates; }
    const Items& GetCrls() const { return m_crls; }
    const Items& GetOcsps() const { return m_ocsps; }
    const Items& GetSignatureTimeStamps() const { return m_signatureTimeStamps; }
    const Items& GetArchiveTimeStamps() const { return m_archiveTimeStamps; }
    const Items& GetHashes() const { return m_hashes; }

private:
    Items& ListOf(ValidationDataPOEItem::ValidationDataPOEItemType type);
    // Applies the POE rule to a found item, or appends a new one.
    void AddOrUpdate(ValidationDataPOEItem::ValidationDataPOEItemType type, const ValidationDataPOEItem* found,
                     const void* value, long poe);
    // AddNewItem; a certificate is filed under `certificateKey` when given
    // (the key of its OpenSSL certificate, which the copy shares).
    void Append(ValidationDataPOEItem::ValidationDataPOEItemType type, const void* value, long poe,
                const QELCrypt2Privat::CertificateKey* certificateKey);
    const ValidationDataPOEItem* FindCertificate(const QELCrypt2Privat::CertificateKey& key,
                                                 const X509Certificate& cert) const;
    static bool GetPOE(const ValidationDataPOEItem* found, long* poe);
    static bool Exists(const ValidationDataPOEItem* found, long time);

    Items m_certificates;
    Items m_crls;
    Items m_ocsps;
    Items m_signatureTimeStamps;
    Items m_archiveTimeStamps;
    Items m_hashes;
    // The positions of the items by their values; made with the first item.
    struct Index;
    std::unique_ptr<Index> m_pIndex;
};

QELCRYPT2_EXPORT void swap(ValidationDataStore& a, ValidationDataStore& b) noexcept;

}  // namespace QELCrypt2Lib
