#pragma once
// Core objects for a card's certificates and file storages. A certificate
// object parses DER with OpenSSL and keeps the DER, the decoded certificate,
// the subject common name and a public-key object; it answers which card
// record it stands for, its CKA_LABEL and CKA_ID, and the issuer and
// qualified-device questions. A file-storage object holds a copy of the
// stored bytes. Operations return card-core result codes and do not throw.
#include <openssl/types.h>

#include <cstdint>
#include <memory>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/CoreObject.h"

namespace Cardloft::Core {

class AsymPublicKey;
class CardCertificate;
class CardCertificateRecord;
class CardFileStorage;
class CardFileStorageRecord;

// The first entry of `name` with the NID as zero-terminated UTF-8. 101 for
// a null name or size; 108 when no entry has the NID; 106 when its value
// does not convert. Without a buffer *size becomes length + 1 (result 0);
// with one, 104 when the length is not below *size, else the text is copied
// and *size becomes length + 1.
QELCARDLOFTCORE_EXPORT int X509NameGetStringByNid(X509_NAME* name, int nid, char* buffer, unsigned int* size);

class QELCARDLOFTCORE_EXPORT Certificate : public CoreObject {
public:
    Certificate();
    ~Certificate() override;

    // Parses a certificate: 101 null or empty; 100 not a certificate (or no
    // memory); 108 trailing bytes, no subject or key, an unsupported key
    // type, or no usable common name (104 for one of 256 bytes or more);
    // 100 for an RSA modulus above 512 bytes or exponent above 16 bytes, or
    // an EC point above 132 bytes. After a failure the object must not be
    // used as a certificate.
    int SetCertificate(const unsigned char* der, unsigned int size);
    // The value's bytes; on success the object stands for the record (flag
    // 0, the record's object id) and may be read out (flag 2). 101 for a
    // null argument.
    int SetCertificate(CardCertificateRecord* record, CardCertificate* value);

    const unsigned char* GetCertificateData() const { return m_der.get(); }
    unsigned int GetCertificateDataSize() const { return m_derSize; }
    // Owned by the certificate; null until a certificate was set.
    AsymPublicKey* GetPublicKey() const { return m_publicKey.get(); }
    const char* GetSubjectCommonName() const { return m_commonName; }
    X509* GetX509() const { return m_x509.get(); }

    // The card record this object stands for: a CA certificate by its DER
    // bytes, any other by its object id. Null without pair or flag 0.
    CardCertificateRecord* GetCardCertificateRecord(ReaderCardPair* pair);
    // CKA_LABEL: the record's label unless it is empty or the card's
    // generated default, else "<common name> (<object id in hex>)".
    const char* GetAttrLabel(ReaderCardPair* pair, unsigned int& length);
    // CKA_ID: the record's ID when it has one, else the CryptokiID.
    const unsigned char* GetAttrId(ReaderCardPair* pair, unsigned int& length);

    // The questions below need a certificate that was set successfully.
    bool IsCACertificate() const;
    bool CmpX509(const Certificate& other) const;
    // Issuer name and authority key identifier against the other's subject
    // name and subject key identifier; false when an identifier is missing.
    bool CheckIssuer(const Certificate& other) const;
    bool IsSelfSigned() const;
    bool IsIssuedByCert(const Certificate* issuer) const;
    // DER of the names and of the serial number INTEGER, computed on first
    // use and kept (null and 0 when they cannot be encoded).
    const unsigned char* GetSubjectDER();
    unsigned int GetSubjectDERSize();
    const unsigned char* GetIssuerDER();
    unsigned int GetIssuerDERSize();
    const unsigned char* GetSerialNumberDER();
    unsigned int GetSerialNumberDERSize();
    // The qcStatements extension lists the statement 0.4.0.1862.1.4 (the
    // key lives in a qualified signature-creation device, ETSI EN 319
    // 412-5). Extensions that do not decode are skipped.
    bool IsQSCD() const;

private:
    struct X509Free {
        void operator()(X509* certificate) const;
    };
    struct Der {
        std::unique_ptr<unsigned char[]> bytes;
        uint32_t size = 0;
    };
    int SetPublicKeyFrom(EVP_PKEY* key);
    // The cached DER of the subject or issuer name, encoded on first use.
    const unsigned char* NameDer(Der& cache, bool issuer);
    void ResetNameCaches();

    std::unique_ptr<unsigned char[]> m_der;
    uint32_t m_derSize;
    std::unique_ptr<X509, X509Free> m_x509;
    std::unique_ptr<AsymPublicKey> m_publicKey;
    char m_commonName[256];
    char m_reserved[32];
    char m_label[256];
    unsigned char m_serialDer[256];
    uint32_t m_serialDerSize;
    Der m_subjectDer;
    Der m_issuerDer;
};

class QELCARDLOFTCORE_EXPORT FileStorage : public CoreObject {
public:
    FileStorage();
    ~FileStorage() override;

    // The value's content; the object stands for the record (flags 0 and 2,
    // flag 1 for a private record). 101 for a null argument or an empty
    // value, 100 when the copy cannot be made.
    int SetFileStorage(CardFileStorageRecord* record, CardFileStorage* value);
    // Bytes of the caller, bound to no record (flag 2; flag 1 private).
    int SetFileStorage(const unsigned char* data, unsigned int size, bool isPrivate);

    const unsigned char* GetFileStorageData() const { return m_content.get(); }
    unsigned int GetFileStorageDataSize() const { return m_contentSize; }
    // The first record of the pair's file-storage list with the object id;
    // null without pair, flag 0 or such a record.
    CardFileStorageRecord* GetCardFileStorageRecord(ReaderCardPair* pair);
    // The record's label as UTF-8; empty without a record.
    const char* GetAttrLabel(ReaderCardPair* pair, unsigned int& length);

private:
    int CopyContent(const unsigned char* data, unsigned int size);

    std::unique_ptr<unsigned char[]> m_content;
    uint32_t m_contentSize;
    char m_label[256];
};

}  // namespace Cardloft::Core
