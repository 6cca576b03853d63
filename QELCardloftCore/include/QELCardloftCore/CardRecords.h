#pragma once
// Layer records/ of the card core (QELCardloftCore/src/records/): what a card holds as records:
// card information, object values, lists and the audit log; it uses the layers up to the command
// layer.
//
// The metadata records a card keeps about its objects, in memory and in the
// card's stored format: CardCommonAttribute (the header of five of the six
// kinds) and the container, root-hash, certificate, public-key, private-key
// and file-storage records. The stored format is the card's: records written
// here are read by the card-management product's module byte for byte and
// the other way round, so field orders and widths stay as they are.
//
// Type 1 (Starcos 3.0) has the short layout (40-byte labels, no stored ID),
// types 2 to 4 the long one (80-byte UTF-8 labels, a stored ID); type 4
// alone stores 16-bit flags. Header sizes: 76 bytes on type 1, 151 on types
// 2 and 3, 152 on type 4.
//
// Records come from cards, so ParseTlv takes the number of bytes the card
// returned and never reads past them: a record whose objects run past that
// end is refused (false, the record left cleared). Within a complete record
// the walk goes by position and checks no tag byte; fields whose length byte
// exceeds their room are skipped. BuildTlv writes nothing and answers false
// (0 written) when the record does not fit `outSize`.
#include <cstdint>
#include <memory>

#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELString.h"

namespace Cardloft::Core {

class Card;
class Certificate;

// Flag bits of m_flags that the card core reads.
enum CardRecordFlags : uint32_t {
    CardFlagFileRequest = 0x04,       // file storage: a stored certificate request
    CardFlagDefaultContainer = 0x04,  // container: the card's default container
    CardFlagRootCert = 0x08,          // certificate: a root (CA) certificate
    CardFlagPartnerCert = 0x20,       // certificate: a partner certificate
    CardFlagClientCert = 0x40,        // certificate: a client certificate
    CardFlagStoreRootCert = 0x88,     // certificate: a root from the CA-certificate store (type 4)
    CardFlagEccKey = 0x200,           // key records: an ECC key
};

class QELCARDLOFTCORE_EXPORT CardCommonAttribute {
public:
    // The type is kept; every other field is cleared.
    explicit CardCommonAttribute(CardType type);
    void Clear();

    bool ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed);
    bool BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const;
    // The stored header's size for this card type.
    unsigned int GetTlvSize() const;

    // The current local time as DDMMYYYYhhmmss.
    void SetCurrentCreationDate();

    // The effective label: m_longLabel on type 1 when m_flags is non-zero,
    // else m_label; wide and ANSI forms decoded from UTF-8 on types 2-4 and
    // from the ANSI code page on other types.
    const char* GetLabel(unsigned int& length) const;
    qelstd::QELBasicString<wchar_t> GetLabel() const;
    qelstd::QELBasicString<char> GetLabelAnsi() const;
    // m_label itself; the first form copies its 81 bytes to `out`.
    char* GetLabelDirect(char* out, unsigned int& length) const;
    const char* GetLabelDirect(unsigned int& length) const;
    qelstd::QELBasicString<wchar_t> GetLabelDirectW() const;
    qelstd::QELBasicString<char> GetLabelDirectAnsi() const;

    // The setters answer false for null or for a label longer than the
    // maximum (80 bytes on types 2-4, 40 otherwise) and leave the record
    // unchanged then. The wide one stores UTF-8 (types 2-4) or the ANSI code
    // page.
    bool SetLabelDirect(const wchar_t* label);
    bool SetLabelDirect(const char* label);
    bool SetLabelDirect(const char* label, unsigned int length);
    // As SetLabelDirect, but type 1 keeps the label in m_longLabel.
    bool SetLabel(const char* label, unsigned int length);
    // UTF-8 in; other types than 2-4 keep it in the ANSI code page (type 1 in
    // m_longLabel).
    bool SetLabelUtf8(const char* label, unsigned int length);

    // m_id on types 2-4 when it is set, else m_extId.
    const unsigned char* GetId(unsigned int& length) const;
    // At most 32 bytes; clears both IDs and m_longLabel first.
    bool SetId(const unsigned char* id, unsigned int length);

    void SetObjectId(unsigned int id);
    unsigned int GetObjectId() const;
    void SetContainerId(unsigned int id);
    unsigned int GetContainerId() const;

    // Equal stored metadata: label (the first 80 or 40 bytes, by this
    // object's type), object id, flags, the 14 date bytes, auth id,
    // container id and ID; m_longLabel and m_extId do not count.
    bool CompareMetadata(const CardCommonAttribute* other) const;

    // The label's room on this card type.
    unsigned int LabelMax() const;

    char m_label[81];
    unsigned char m_objectId[4];
    uint32_t m_flags;
    char m_creationDate[15];
    uint8_t m_authId;
    unsigned char m_containerId[4];
    unsigned char m_id[32];
    uint32_t m_idLength;
    CardType m_cardType;
    char m_longLabel[81];
    unsigned char m_extId[32];
    uint32_t m_extIdLength;
};

class QELCARDLOFTCORE_EXPORT CardContainerRecord {
public:
    explicit CardContainerRecord(CardType type);
    void Clear();
    bool ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed);
    bool BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const;
    bool CompareMetadata(const CardContainerRecord* other) const;

    uint8_t m_recordNumber;
    CardCommonAttribute m_attr;
    CardObjectType m_objectType;
};

// A root hash: no envelope and no header, just 01, the length and the hash.
class QELCARDLOFTCORE_EXPORT CardHashRecord {
public:
    CardHashRecord();
    // The hash from `tlv` when its length byte is at most 32 and it lies
    // within `length` bytes; else the record stays empty.
    CardHashRecord(const unsigned char* tlv, unsigned int length, unsigned char recordNumber);
    void Clear();
    bool ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed);
    bool BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const;
    bool CompareMetadata(const CardHashRecord* other) const;

    uint8_t m_recordNumber;
    unsigned char m_hash[32];
    uint32_t m_hashLength;
};

class QELCARDLOFTCORE_EXPORT CardCertificateRecord {
public:
    explicit CardCertificateRecord(CardType type);
    // An empty record of the card's type holding the certificate's DER; a
    // CA certificate is flagged 0x88 with `recordNumber` on card type 4 and
    // 0x08 on other types (defined with the certificate object).
    CardCertificateRecord(Card& card, const Certificate& certificate, unsigned char recordNumber);
    // Copies deep-copy the certificate; a move takes it over.
    CardCertificateRecord(const CardCertificateRecord& other);
    CardCertificateRecord(CardCertificateRecord&& other) noexcept;
    CardCertificateRecord& operator=(CardCertificateRecord other) noexcept;
    ~CardCertificateRecord();

    void Clear();
    bool ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed);
    bool BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const;
    bool CompareMetadata(const CardCertificateRecord* other) const;
    void SetKeyPairCertificateSet(unsigned int set);
    unsigned int GetKeyPairCertificateSet() const;

    uint8_t m_recordNumber;
    CardCommonAttribute m_attr;
    unsigned char m_path[4];
    uint8_t m_reservedByte;
    uint32_t m_size;
    unsigned char m_keyPairCertificateSet[4];
    std::unique_ptr<CardCertificate> m_certificate;
};

class QELCARDLOFTCORE_EXPORT CardPublicKeyRecord {
public:
    explicit CardPublicKeyRecord(CardType type);
    // Copies clone the key; a move takes it over.
    CardPublicKeyRecord(const CardPublicKeyRecord& other);
    CardPublicKeyRecord(CardPublicKeyRecord&& other) noexcept;
    CardPublicKeyRecord& operator=(CardPublicKeyRecord other) noexcept;
    ~CardPublicKeyRecord();

    void Clear();
    bool ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed);
    bool BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const;
    bool CompareMetadata(const CardPublicKeyRecord* other) const;
    void SetKeyPairCertificateSet(unsigned int set);
    unsigned int GetKeyPairCertificateSet() const;
    bool IsEcc() const { return (m_attr.m_flags & CardFlagEccKey) != 0; }

    uint8_t m_recordNumber;
    CardCommonAttribute m_attr;
    // Directory, private-key file and public-key file identifiers.
    unsigned char m_path[6];
    unsigned char m_keyPairCertificateSet[4];
    // In bytes: the RSA modulus, or twice the EC coordinate.
    uint32_t m_keyLength;
    // RSA: the public-exponent length in bytes; ECC: the curve id in the
    // low byte.
    uint32_t m_keyParam;
    std::unique_ptr<CardPublicKey> m_publicKey;
};

class QELCARDLOFTCORE_EXPORT CardPrivateKeyRecord {
public:
    explicit CardPrivateKeyRecord(CardType type);
    void Clear();
    bool ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed);
    bool BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const;
    bool CompareMetadata(const CardPrivateKeyRecord* other) const;
    void SetKeyPairCertificateSet(unsigned int set);
    unsigned int GetKeyPairCertificateSet() const;
    bool IsEcc() const { return (m_attr.m_flags & CardFlagEccKey) != 0; }

    uint8_t m_recordNumber;
    CardCommonAttribute m_attr;
    unsigned char m_path[4];
    unsigned char m_keyPairCertificateSet[4];
    uint32_t m_keyLength;
    uint8_t m_curveId;
};

class QELCARDLOFTCORE_EXPORT CardFileStorageRecord {
public:
    explicit CardFileStorageRecord(CardType type);
    // Copies deep-copy the file bytes; a move takes them over.
    CardFileStorageRecord(const CardFileStorageRecord& other);
    CardFileStorageRecord(CardFileStorageRecord&& other) noexcept;
    CardFileStorageRecord& operator=(CardFileStorageRecord other) noexcept;
    ~CardFileStorageRecord();

    void Clear();
    bool ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed);
    bool BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const;
    bool CompareMetadata(const CardFileStorageRecord* other) const;

    uint8_t m_recordNumber;
    CardCommonAttribute m_attr;
    unsigned char m_path[4];
    uint32_t m_size;
    // Types 2-4 only: at most 40 bytes and a NUL.
    char m_name[41];
    std::unique_ptr<CardFileStorage> m_fileStorage;
};

// Exchange every field, the owned value included.
QELCARDLOFTCORE_EXPORT void swap(CardCertificateRecord& a, CardCertificateRecord& b) noexcept;
QELCARDLOFTCORE_EXPORT void swap(CardPublicKeyRecord& a, CardPublicKeyRecord& b) noexcept;
QELCARDLOFTCORE_EXPORT void swap(CardFileStorageRecord& a, CardFileStorageRecord& b) noexcept;

}  // namespace Cardloft::Core
