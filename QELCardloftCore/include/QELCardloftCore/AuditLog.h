#pragma once
// The audit log of Starcos 3.7 cards: one record per key generation, key
// deletion, personal-certificate import or deletion and PIN change. Stored
// form of one record, a TLV with a one-byte tag and length:
//   types 0x10-0x4F: type, 0B, object number (2 bytes, big-endian), set
//                    number (2 bytes, big-endian), time as 7 BCD bytes
//   type 0x50:       50, 07, time as 7 BCD bytes
// The time is DDMMYYYYhhmmss packed two digits a byte, the first in the high
// nibble.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace Cardloft::Core::AuditLog {

class QELCARDLOFTCORE_EXPORT AuditLogRecord {
public:
    // A null time is an empty one.
    explicit AuditLogRecord(const char* time);
    virtual ~AuditLogRecord();

    // The stored bytes. Throws CardloftCoreException 110 for a record that
    // was unreadable, and 100 when the time is not 14 characters long (such
    // a record would not read back).
    virtual qelstd::QELArray<unsigned char> Encode() const = 0;

    // The record that `data` holds; unreadable data (null, 8 bytes or
    // fewer, an unknown type, a wrong length byte, too few bytes for the
    // type) gives an InvalidRecord. Bytes after the record are ignored.
    // Never null and never throws on card bytes.
    static std::unique_ptr<AuditLogRecord> Parse(const unsigned char* data, size_t length);

    const qelstd::QELBasicString<char>& GetTime() const { return m_time; }

protected:
    qelstd::QELBasicString<char> m_time;
};

class QELCARDLOFTCORE_EXPORT InvalidRecord : public AuditLogRecord {
public:
    InvalidRecord();
    ~InvalidRecord() override;
    qelstd::QELArray<unsigned char> Encode() const override;
};

class QELCARDLOFTCORE_EXPORT KeyOrCertRelatedRecord : public AuditLogRecord {
public:
    // The low 16 bits of the object identifier and of the key-pair/
    // certificate set concerned.
    KeyOrCertRelatedRecord(unsigned char type, unsigned short objectNumber, unsigned short setNumber, const char* time);
    ~KeyOrCertRelatedRecord() override;
    qelstd::QELArray<unsigned char> Encode() const override;

    unsigned char GetRecordType() const { return m_recordType; }
    unsigned short GetObjectNumber() const { return m_objectNumber; }
    unsigned short GetSetNumber() const { return m_setNumber; }

protected:
    uint8_t m_recordType;
    uint16_t m_objectNumber;
    uint16_t m_setNumber;
};

class QELCARDLOFTCORE_EXPORT KeyGenerationRecord : public KeyOrCertRelatedRecord {
public:
    // Bit 0 of the type byte.
    enum Application { ApplicationEsign = 0, ApplicationCardManagement = 1 };
    // Bit 1 of the type byte, chosen by the card class.
    enum KeyType { KeyTypeBitClear = 0, KeyTypeBitSet = 2 };

    KeyGenerationRecord(Application application, KeyType keyType, unsigned short objectNumber, unsigned short setNumber,
                        const char* time);
    Application GetApplication() const;
    KeyType GetKeyType() const;
};

class QELCARDLOFTCORE_EXPORT KeyDeletionRecord : public KeyOrCertRelatedRecord {
public:
    KeyDeletionRecord(unsigned short objectNumber, unsigned short setNumber, const char* time);
};

class QELCARDLOFTCORE_EXPORT PersonalCertImportRecord : public KeyOrCertRelatedRecord {
public:
    PersonalCertImportRecord(unsigned short objectNumber, unsigned short setNumber, const char* time);
};

class QELCARDLOFTCORE_EXPORT PersonalCertDeletionRecord : public KeyOrCertRelatedRecord {
public:
    PersonalCertDeletionRecord(unsigned short objectNumber, unsigned short setNumber, const char* time);
};

class QELCARDLOFTCORE_EXPORT PinChangeRecord : public AuditLogRecord {
public:
    explicit PinChangeRecord(const char* time);
    ~PinChangeRecord() override;
    qelstd::QELArray<unsigned char> Encode() const override;
};

namespace detail {
QELCARDLOFTCORE_EXPORT KeyGenerationRecord::Application GetApplication(unsigned char type);
QELCARDLOFTCORE_EXPORT KeyGenerationRecord::KeyType GetKeyType(unsigned char type);
}  // namespace detail

}  // namespace Cardloft::Core::AuditLog
