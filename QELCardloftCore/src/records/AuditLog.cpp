/*
 * Converts audit-log records between their stored bytes and typed objects. A stored record is a
 * type byte, a length byte and a value: object number, set number and time for keys and
 * certificates, the time alone for a PIN change. AuditLogRecord::Parse picks the class from the
 * type byte and answers unknown or short input with an InvalidRecord instead of an error. Encode
 * goes the other way and is where errors are thrown: the time is kept as text and its length is
 * checked only then.
 */
#include "QELCardloftCore/AuditLog.h"

#include <string>

#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/TLV.h"
#include "QELCardloftCore/Utils.h"

namespace Cardloft::Core::AuditLog {

namespace {

constexpr unsigned char kKeyGeneration = 0x10;
constexpr unsigned char kKeyDeletion = 0x20;
constexpr unsigned char kCertImport = 0x30;
constexpr unsigned char kCertDeletion = 0x40;
constexpr unsigned char kPinChange = 0x50;
// Two bytes of object number, two of set number and seven of time: 2 + 2 + 7 = 11.
constexpr unsigned char kKeyOrCertLength = 0x0B;
constexpr unsigned char kPinChangeLength = 0x07;
constexpr size_t kTimeDigits = 14;
constexpr size_t kTimeBytes = kTimeDigits / 2;

// The time as 7 BCD bytes. A time of another length would be stored with a
// length byte that no reader accepts, so it is refused. The characters are
// not checked: a time read from a card with nibbles above 9 packs back into
// the same bytes.
qelstd::QELArray<unsigned char> TimeBytes(const qelstd::QELBasicString<char>& time) {
    if (time.size() != kTimeDigits)
        CardloftCoreException::Throw(CardloftCoreException::InvalidParameter,
                                     L"The audit-log time is not 14 characters long.");
    return qelstd::QELArray<unsigned char>(Converter::AsciiToBcd(time));
}

qelstd::QELBasicString<char> TimeText(const unsigned char* bcd) {
    return qelstd::QELBasicString<char>(Converter::BcdToAscii(bcd, kTimeBytes));
}

}  // namespace

// Null becomes an empty text, since building a std::string from null is undefined. Nothing else is
// checked here; a time of the wrong length first fails in Encode.
AuditLogRecord::AuditLogRecord(const char* time) : m_time(std::string(time ? time : "")) {}

AuditLogRecord::~AuditLogRecord() = default;

// Does not return null: whatever cannot be read becomes an InvalidRecord. The shortest record, a
// PIN change, has 2 + 7 = 9 bytes, hence the limit of 8. Bytes after the record are ignored.
std::unique_ptr<AuditLogRecord> AuditLogRecord::Parse(const unsigned char* data, size_t length) {
    if (!data || length <= 8)
        return std::make_unique<InvalidRecord>();
    const unsigned char type = data[0];
    // The type's upper half counted from 0x10: 0x13 gives 0, 0x40 gives 3, 0x50 gives 4. The cast
    // back to unsigned char makes types below 0x10 wrap to large values, so 0x0F gives 255 / 16 =
    // 15 and matches no kind.
    const unsigned kind = static_cast<unsigned char>(type - kKeyGeneration) / 16;
    if (kind <= 3) {
        // These records need 13 bytes. The check at the top guarantees only 9, and the time is
        // read up to data[12].
        if (length < 2 + kKeyOrCertLength || data[1] != kKeyOrCertLength)
            return std::make_unique<InvalidRecord>();
        const unsigned short objectNumber = static_cast<unsigned short>((data[2] << 8) | data[3]);
        const unsigned short setNumber = static_cast<unsigned short>((data[4] << 8) | data[5]);
        const qelstd::QELBasicString<char> time = TimeText(data + 6);
        switch (kind) {
        case 0:
            return std::make_unique<KeyGenerationRecord>(detail::GetApplication(type), detail::GetKeyType(type),
                                                         objectNumber, setNumber, time.c_str());
        case 1:
            return std::make_unique<KeyDeletionRecord>(objectNumber, setNumber, time.c_str());
        case 2:
            return std::make_unique<PersonalCertImportRecord>(objectNumber, setNumber, time.c_str());
        default:
            return std::make_unique<PersonalCertDeletionRecord>(objectNumber, setNumber, time.c_str());
        }
    }
    // 9 bytes or more are there: 50 07 and the time.
    if (kind == 4 && data[1] == kPinChangeLength)
        return std::make_unique<PinChangeRecord>(TimeText(data + 2).c_str());
    return std::make_unique<InvalidRecord>();
}

InvalidRecord::InvalidRecord() : AuditLogRecord(nullptr) {}

InvalidRecord::~InvalidRecord() = default;

// An invalid record keeps none of the bytes it was parsed from, so there is nothing to write back.
qelstd::QELArray<unsigned char> InvalidRecord::Encode() const {
    CardloftCoreException::Throw(CardloftCoreException::NotSupported, L"Not supported.");
}

KeyOrCertRelatedRecord::KeyOrCertRelatedRecord(unsigned char type, unsigned short objectNumber,
                                               unsigned short setNumber, const char* time)
    : AuditLogRecord(time), m_recordType(type), m_objectNumber(objectNumber), m_setNumber(setNumber) {}

KeyOrCertRelatedRecord::~KeyOrCertRelatedRecord() = default;

// Numbers go out high byte first, as Parse reads them: 0x0102 becomes 01 02. With the 7 time bytes
// the value is 11 bytes long, the only length Parse accepts for these types.
qelstd::QELArray<unsigned char> KeyOrCertRelatedRecord::Encode() const {
    const qelstd::QELArray<unsigned char> time = TimeBytes(m_time);
    qelstd::QELArray<unsigned char> value{
        static_cast<unsigned char>(m_objectNumber >> 8), static_cast<unsigned char>(m_objectNumber),
        static_cast<unsigned char>(m_setNumber >> 8), static_cast<unsigned char>(m_setNumber)};
    value.GetVector().insert(value.end(), time.begin(), time.end());
    return ::TLV(m_recordType, std::move(value)).getSerialized();
}

// The type byte also carries two flags: bit 0 the application, bit 1 the key type. Application 1
// with key type 2 gives 0x10 | 1 | 2 = 0x13.
KeyGenerationRecord::KeyGenerationRecord(Application application, KeyType keyType, unsigned short objectNumber,
                                         unsigned short setNumber, const char* time)
    : KeyOrCertRelatedRecord(static_cast<unsigned char>(kKeyGeneration | (application & 1) | (keyType & 2)),
                             objectNumber, setNumber, time) {}

KeyGenerationRecord::Application KeyGenerationRecord::GetApplication() const {
    return detail::GetApplication(m_recordType);
}

KeyGenerationRecord::KeyType KeyGenerationRecord::GetKeyType() const {
    return detail::GetKeyType(m_recordType);
}

KeyDeletionRecord::KeyDeletionRecord(unsigned short objectNumber, unsigned short setNumber, const char* time)
    : KeyOrCertRelatedRecord(kKeyDeletion, objectNumber, setNumber, time) {}

PersonalCertImportRecord::PersonalCertImportRecord(unsigned short objectNumber, unsigned short setNumber,
                                                   const char* time)
    : KeyOrCertRelatedRecord(kCertImport, objectNumber, setNumber, time) {}

PersonalCertDeletionRecord::PersonalCertDeletionRecord(unsigned short objectNumber, unsigned short setNumber,
                                                       const char* time)
    : KeyOrCertRelatedRecord(kCertDeletion, objectNumber, setNumber, time) {}

PinChangeRecord::PinChangeRecord(const char* time) : AuditLogRecord(time) {}

PinChangeRecord::~PinChangeRecord() = default;

qelstd::QELArray<unsigned char> PinChangeRecord::Encode() const {
    return ::TLV(kPinChange, TimeBytes(m_time)).getSerialized();
}

namespace detail {

KeyGenerationRecord::Application GetApplication(unsigned char type) {
    return static_cast<KeyGenerationRecord::Application>(type & 1);
}

// Yields 0 or 2, not 0 or 1: the enumerators hold the bit in place, so the constructor can OR them
// in without a shift.
KeyGenerationRecord::KeyType GetKeyType(unsigned char type) {
    return static_cast<KeyGenerationRecord::KeyType>(type & 2);
}

}  // namespace detail

}  // namespace Cardloft::Core::AuditLog
