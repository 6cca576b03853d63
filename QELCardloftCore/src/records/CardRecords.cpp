/*
 * Translates the card's directory records for containers, certificates, keys, files and the root
 * hash to and from their stored tag-length-value bytes. Parsing walks the objects by position with
 * RecordReader; building appends them to a byte vector that is copied out only when it fits whole.
 * All but the hash record share an envelope and a common header, whose layout depends on the card
 * type, so the type must be right before either direction. A refused parse clears the record and
 * reports 0 bytes consumed. Record numbers and the attached certificate, key or file data are not
 * part of the stored bytes.
 */
#include "QELCardloftCore/CardRecords.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "QELCardloftCore/TextConversion.h"
#include "QELCardloftCore/Utils.h"

namespace Cardloft::Core {

namespace {

using ByteVector = std::vector<unsigned char>;

constexpr unsigned char kEnvelopeTag = 0x01;
constexpr unsigned kLongLabel = 80;
constexpr unsigned kShortLabel = 40;
constexpr unsigned kIdRoom = 32;
constexpr unsigned kNameRoom = 40;
constexpr unsigned kDateDigits = 14;
// Wide labels are converted through a buffer of this size.
constexpr int kConversionBuffer = 161;

// The long layout has 80-byte UTF-8 labels and an ID on the card. Other types, unknown ones
// included, have 40-byte ANSI labels.
bool IsLongLayout(CardType type) {
    return type == CardTypeStarcos35 || type == CardTypeStarcos35eSign || type == CardTypeStarcos37;
}

// Always writes four bytes: 0x01020304 becomes 01 02 03 04.
void StoreBigEndian(unsigned char* out, unsigned int value) {
    for (int i = 3; i >= 0; --i, value >>= 8)
        out[i] = static_cast<unsigned char>(value);
}

// A `count` below 4 reads a shorter number: 08 00 with count 2 gives 2048.
unsigned int LoadBigEndian(const unsigned char* in, unsigned count) {
    unsigned int value = 0;
    for (unsigned i = 0; i < count; ++i)
        value = (value << 8) | in[i];
    return value;
}

// Turns trailing spaces of a stored text into NULs, from the end.
void TrimTrailingSpaces(char* text, unsigned length) {
    while (length > 0 && text[length - 1] == ' ')
        text[--length] = '\0';
}

// The text of a fixed field up to its NUL, never past the field.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    // strnlen stops at the field's end, so a field filled to the last byte without a NUL is still
    // read correctly.
    return std::string(field, strnlen(field, N));
}

// One stored data object: a tag byte, a length byte and the value.
struct StoredObject {
    const unsigned char* value;
    unsigned length;
};

// The positional walk over one stored record, bounded by the bytes the
// card returned.
class RecordReader {
public:
    // Keeps a pointer to the caller's bytes and copies nothing, so they must outlive the reader
    // and its objects. Null data counts as an empty record, which makes the first read fail.
    RecordReader(const unsigned char* data, unsigned size) : m_data(data), m_size(data ? size : 0) {}

    bool Skip(unsigned count) {
        // m_offset does not exceed m_size, so the subtraction cannot wrap; adding `count` to the
        // offset instead could overflow.
        if (count > m_size - m_offset)
            return false;
        m_offset += count;
        return true;
    }
    // The next object; false when its header or value runs past the end.
    bool Next(StoredObject& object) {
        if (m_size - m_offset < 2)
            return false;
        // The length is one plain byte, 0 to 255. The long form of BER is not understood: 0x81
        // means 129 bytes here.
        const unsigned length = m_data[m_offset + 1];
        if (length > m_size - m_offset - 2)
            return false;
        // The offset moves only after both checks, so a failed Next leaves the reader where it
        // was.
        object = {m_data + m_offset + 2, length};
        m_offset += 2 + length;
        return true;
    }
    // Whether `count` bytes from the start of the object's value lie within
    // the record (fields read whatever their length byte says).
    bool Holds(const StoredObject& object, unsigned count) const {
        return static_cast<size_t>(object.value - m_data) + count <= m_size;
    }
    unsigned Offset() const { return m_offset; }

private:
    const unsigned char* m_data;
    unsigned m_size;
    unsigned m_offset = 0;
};

// `length` must be 255 at most, since only its low byte is stored as the length.
void Append(ByteVector& out, unsigned char tag, const void* value, unsigned length) {
    out.push_back(tag);
    out.push_back(static_cast<unsigned char>(length));
    const auto* bytes = static_cast<const unsigned char*>(value);
    out.insert(out.end(), bytes, bytes + length);
}

// `count` is 1 to 4 and selects the low bytes: 0x0123 is stored as 01 23 with count 2, but as 23
// with count 1.
void AppendBigEndian(ByteVector& out, unsigned char tag, unsigned int value, unsigned count) {
    unsigned char bytes[4];
    StoreBigEndian(bytes, value);
    Append(out, tag, bytes + 4 - count, count);
}

// Copies the record to `out` when it fits.
bool Emit(const ByteVector& record, unsigned char* out, unsigned int outSize, unsigned int* written) {
    // Set to 0 first, so a refused build reports no bytes. Nothing is written partially, and a
    // null `out` is refused, not taken as a question for the size.
    if (written)
        *written = 0;
    if (!out || record.size() > outSize)
        return false;
    std::memcpy(out, record.data(), record.size());
    if (written)
        *written = static_cast<unsigned int>(record.size());
    return true;
}

// The header objects (tag 01 to 07) of `attr`.
void AppendHeader(const CardCommonAttribute& attr, ByteVector& out) {
    const unsigned room = attr.LabelMax();
    // The label is padded with spaces to its full room, so the object has the same size for every
    // text. ParseHeader strips the padding again, and with it any spaces the label itself ended
    // in.
    char label[kLongLabel];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, attr.m_label, std::min<size_t>(strnlen(attr.m_label, sizeof attr.m_label), room));
    Append(out, 0x01, label, room);
    Append(out, 0x02, attr.m_objectId, 4);
    // Starcos 3.7 stores two bytes of flags, the other types one, so higher flag bits are dropped
    // there.
    AppendBigEndian(out, 0x03, attr.m_flags, attr.m_cardType == CardTypeStarcos37 ? 2 : 1);
    Append(out, 0x04, attr.m_creationDate, kDateDigits);
    Append(out, 0x05, &attr.m_authId, 1);
    Append(out, 0x06, attr.m_containerId, 4);
    if (attr.m_cardType == CardTypeStarcos30)
        return;
    // The object always has 33 bytes: the ID's length, then 32 bytes of room. For a card type
    // outside the long layout, or an ID length above 32, all of them stay 0.
    unsigned char id[1 + kIdRoom] = {};
    if (IsLongLayout(attr.m_cardType) && attr.m_idLength <= kIdRoom) {
        id[0] = static_cast<unsigned char>(attr.m_idLength);
        std::memcpy(id + 1, attr.m_id, kIdRoom);
    }
    Append(out, 0x07, id, sizeof id);
}

// The header read by position: no tag byte is checked, fields longer than
// their room are skipped.
bool ParseHeader(CardCommonAttribute& attr, RecordReader& reader) {
    // Stores each field as soon as it is read, so a failure halfway leaves a mix of old and new
    // values; the ParseTlv methods clear the record then. A skipped field keeps the value it had
    // before.
    StoredObject object{};
    if (!reader.Next(object))
        return false;
    if (object.length <= attr.LabelMax()) {
        std::memcpy(attr.m_label, object.value, object.length);
        // LabelMax is 80 at most, and m_label has room for the NUL after that.
        attr.m_label[object.length] = '\0';
        TrimTrailingSpaces(attr.m_label, object.length);
    }
    if (!reader.Next(object))
        return false;
    if (object.length <= sizeof attr.m_objectId)
        std::memcpy(attr.m_objectId, object.value, object.length);
    // The flags take their first value byte even for a length of 0.
    if (!reader.Next(object) || !reader.Holds(object, std::max(object.length, 1u)))
        return false;
    attr.m_flags = object.value[0];
    // Later bytes are shifted in from the right: 01 23 gives 0x0123.
    for (unsigned i = 1; i < object.length; ++i)
        attr.m_flags = (attr.m_flags << 8) | object.value[i];
    if (!reader.Next(object))
        return false;
    // Strictly less, unlike the other fields, because the date needs a place for its NUL.
    if (object.length < sizeof attr.m_creationDate) {
        std::memcpy(attr.m_creationDate, object.value, object.length);
        attr.m_creationDate[object.length] = '\0';
    }
    if (!reader.Next(object) || !reader.Holds(object, 1))
        return false;
    attr.m_authId = object.value[0];
    if (!reader.Next(object))
        return false;
    if (object.length <= sizeof attr.m_containerId)
        std::memcpy(attr.m_containerId, object.value, object.length);
    // The header ends here on Starcos 3.0, which has no ID object. Reading on would take the
    // record's first own object for the ID.
    if (attr.m_cardType == CardTypeStarcos30)
        return true;
    if (!reader.Next(object))
        return false;
    // The ID object: its length byte first, then the ID's bytes.
    if (IsLongLayout(attr.m_cardType) && object.length >= 1 && object.length <= 1 + kIdRoom &&
        object.value[0] <= kIdRoom) {
        attr.m_idLength = object.value[0];
        std::memcpy(attr.m_id, object.value + 1, object.length - 1);
    }
    return true;
}

// Records but the root hash: 01, the count of the bytes that follow as one
// byte (never the long form), the header, the record's own objects.
bool BuildEnvelope(const CardCommonAttribute& attr, const ByteVector& own, unsigned char* out, unsigned int outSize,
                   unsigned int* written) {
    // The length byte starts as 0 and is filled in once everything is appended. For a container
    // record on Starcos 3.0 that is 76 header bytes plus 3 own bytes, 79 or 0x4F; on Starcos 3.7
    // it is 152 + 3 = 155 or 0x9B. Any object added to a record must keep this sum within 255.
    ByteVector record = {kEnvelopeTag, 0};
    AppendHeader(attr, record);
    record.insert(record.end(), own.begin(), own.end());
    record[1] = static_cast<unsigned char>(record.size() - 2);
    return Emit(record, out, outSize, written);
}

// The envelope's length byte is not read: the header starts at the third
// byte.
bool ParseEnvelope(CardCommonAttribute& attr, RecordReader& reader) {
    return reader.Skip(2) && ParseHeader(attr, reader);
}

// A path copied when its length byte is within its room.
void CopyWithin(unsigned char* field, unsigned room, const StoredObject& object) {
    if (object.length <= room)
        std::memcpy(field, object.value, object.length);
}

// Reads `count` big-endian bytes from the value whatever its length byte.
bool ReadFixed(const RecordReader& reader, const StoredObject& object, unsigned count, unsigned int& value) {
    if (!reader.Holds(object, count))
        return false;
    value = LoadBigEndian(object.value, count);
    return true;
}

bool ReadFirstByte(const RecordReader& reader, const StoredObject& object, unsigned char& value) {
    if (!reader.Holds(object, 1))
        return false;
    value = object.value[0];
    return true;
}

// `consumed` is optional here and in Finish; a caller that does not need the count passes null.
void Refused(unsigned int* consumed) {
    if (consumed)
        *consumed = 0;
}

void Finish(const RecordReader& reader, unsigned int* consumed) {
    if (consumed)
        *consumed = reader.Offset();
}

// Compares the whole label room of `a`'s card type, 40 or 80 bytes, and does not stop at a NUL.
bool EqualLabels(const CardCommonAttribute& a, const CardCommonAttribute& b) {
    return std::memcmp(a.m_label, b.m_label, a.LabelMax()) == 0;
}

}  // namespace

// ---- CardCommonAttribute ----

CardCommonAttribute::CardCommonAttribute(CardType type) : m_cardType(type) {
    Clear();
}

// Everything goes back to zero except the card type, which has to survive because LabelMax and the
// header layout depend on it. The records' own Clear methods rely on this.
void CardCommonAttribute::Clear() {
    const CardType type = m_cardType;
    std::memset(m_label, 0, sizeof m_label);
    std::memset(m_objectId, 0, sizeof m_objectId);
    m_flags = 0;
    std::memset(m_creationDate, 0, sizeof m_creationDate);
    m_authId = 0;
    std::memset(m_containerId, 0, sizeof m_containerId);
    std::memset(m_id, 0, sizeof m_id);
    m_idLength = 0;
    m_cardType = type;
    std::memset(m_longLabel, 0, sizeof m_longLabel);
    std::memset(m_extId, 0, sizeof m_extId);
    m_extIdLength = 0;
}

unsigned int CardCommonAttribute::LabelMax() const {
    return IsLongLayout(m_cardType) ? kLongLabel : kShortLabel;
}

// Size of the header alone, without the envelope's two bytes or a record's own objects: 76 bytes
// on Starcos 3.0, 151 on both 3.5 types, 152 on 3.7 with its second flag byte.
unsigned int CardCommonAttribute::GetTlvSize() const {
    ByteVector header;
    AppendHeader(*this, header);
    return static_cast<unsigned int>(header.size());
}

// Reads a bare header with no envelope in front; the records go through ParseEnvelope instead.
bool CardCommonAttribute::ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed) {
    RecordReader reader(data, length);
    if (!ParseHeader(*this, reader)) {
        Clear();
        Refused(consumed);
        return false;
    }
    Finish(reader, consumed);
    return true;
}

bool CardCommonAttribute::BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const {
    ByteVector header;
    AppendHeader(*this, header);
    return Emit(header, out, outSize, written);
}

void CardCommonAttribute::SetCurrentCreationDate() {
    const qelstd::QELBasicString<char> now = DateTime::GetCurrentDate(true);
    // Cleared first so that a shorter date leaves no digits of the old one behind. At most 14
    // characters are taken.
    std::memset(m_creationDate, 0, sizeof m_creationDate);
    std::memcpy(m_creationDate, now.c_str(), std::min<size_t>(now.size(), kDateDigits));
}

// On Starcos 3.0 with non-zero flags the label comes from m_longLabel, which the stored header
// does not contain; otherwise it is the stored one. The pointer leads into this object, and
// callers should use `length` and not count on a NUL.
const char* CardCommonAttribute::GetLabel(unsigned int& length) const {
    const char* label = m_cardType == CardTypeStarcos30 && m_flags != 0 ? m_longLabel : m_label;
    length = static_cast<unsigned int>(strnlen(label, sizeof m_label));
    return label;
}

namespace {

// Long-layout labels are UTF-8, all others ANSI, so the card type decides how the same bytes are
// read.
qelstd::QELBasicString<wchar_t> WideLabel(CardType type, const std::string& text) {
    return IsLongLayout(type) ? Utf8ToQELStringW(text.c_str()) : AnsiToQELStringW(text.c_str());
}

qelstd::QELBasicString<char> AnsiLabel(CardType type, const std::string& text) {
    if (!IsLongLayout(type))
        return qelstd::QELBasicString<char>(text);
    char ansi[sizeof CardCommonAttribute::m_label];
    Utf8ToAnsi(text.c_str(), -1, ansi, sizeof ansi);
    return qelstd::QELBasicString<char>(std::string(ansi));
}

}  // namespace

qelstd::QELBasicString<wchar_t> CardCommonAttribute::GetLabel() const {
    unsigned int length = 0;
    const char* label = GetLabel(length);
    return WideLabel(m_cardType, std::string(label, length));
}

qelstd::QELBasicString<char> CardCommonAttribute::GetLabelAnsi() const {
    unsigned int length = 0;
    const char* label = GetLabel(length);
    return AnsiLabel(m_cardType, std::string(label, length));
}

// Copies the whole field and not just the text, so `out` needs room for sizeof m_label bytes
// whatever `length` comes back as.
char* CardCommonAttribute::GetLabelDirect(char* out, unsigned int& length) const {
    std::memcpy(out, m_label, sizeof m_label);
    length = static_cast<unsigned int>(strnlen(m_label, sizeof m_label));
    return out;
}

const char* CardCommonAttribute::GetLabelDirect(unsigned int& length) const {
    length = static_cast<unsigned int>(strnlen(m_label, sizeof m_label));
    return m_label;
}

qelstd::QELBasicString<wchar_t> CardCommonAttribute::GetLabelDirectW() const {
    return WideLabel(m_cardType, FieldText(m_label));
}

qelstd::QELBasicString<char> CardCommonAttribute::GetLabelDirectAnsi() const {
    return AnsiLabel(m_cardType, FieldText(m_label));
}

// Checks the length twice: here in wide characters, then in bytes by the char overload after the
// conversion. Fifty umlauts pass the first check on a long-layout card, but make 100 bytes of
// UTF-8 and are refused by the second, with the old label kept.
bool CardCommonAttribute::SetLabelDirect(const wchar_t* label) {
    if (!label || std::wcslen(label) > LabelMax())
        return false;
    char converted[kConversionBuffer] = {};
    // The conversions refuse an empty text; an empty label needs none.
    if (*label && !(IsLongLayout(m_cardType) ? UnicodeToUtf8(label, converted, sizeof converted)
                                             : UnicodeToAnsi(label, converted, sizeof converted)))
        return false;
    return SetLabelDirect(converted);
}

bool CardCommonAttribute::SetLabelDirect(const char* label) {
    if (!label || std::strlen(label) > LabelMax())
        return false;
    // strncpy also fills the rest of the field with NULs, so nothing of a longer earlier label
    // remains.
    std::strncpy(m_label, label, sizeof m_label);
    m_label[sizeof m_label - 1] = '\0';
    return true;
}

// `label` needs no NUL of its own; exactly `length` bytes are taken, and the NUL is added behind
// them.
bool CardCommonAttribute::SetLabelDirect(const char* label, unsigned int length) {
    if (!label || length > LabelMax())
        return false;
    std::memcpy(m_label, label, length);
    m_label[length] = '\0';
    return true;
}

// Starcos 3.0 puts the text in m_longLabel and leaves the stored label alone, so BuildTlv does not
// write it. Use SetLabelDirect to change what goes on the card.
bool CardCommonAttribute::SetLabel(const char* label, unsigned int length) {
    if (m_cardType != CardTypeStarcos30)
        return SetLabelDirect(label, length);
    if (!label || length > LabelMax())
        return false;
    std::memcpy(m_longLabel, label, length);
    m_longLabel[length] = '\0';
    return true;
}

// The first limit counts UTF-8 bytes, the second the converted ones. On a 40-byte layout, 40
// umlauts are 80 bytes of UTF-8 and pass both checks if each becomes one ANSI byte; 41 of them
// already fail the first.
bool CardCommonAttribute::SetLabelUtf8(const char* label, unsigned int length) {
    if (!label || length > kLongLabel)
        return false;
    if (IsLongLayout(m_cardType))
        return SetLabelDirect(label, length);
    char ansi[sizeof m_label] = {};
    // An empty label skips the conversion; the zeroed buffer then gives a converted length of 0,
    // which stores an empty text.
    if (length != 0 && !Utf8ToAnsi(label, static_cast<int>(length), ansi, sizeof ansi))
        return false;
    const unsigned converted = static_cast<unsigned>(std::strlen(ansi));
    if (converted > LabelMax())
        return false;
    char* target = m_cardType == CardTypeStarcos30 ? m_longLabel : m_label;
    std::memcpy(target, ansi, converted);
    target[converted] = '\0';
    return true;
}

// Prefers the ID stored on the card and falls back to m_extId, where SetId puts it for types
// without a stored one. The length is capped at 32 in case the member holds more; the pointer
// leads into this object.
const unsigned char* CardCommonAttribute::GetId(unsigned int& length) const {
    if (m_cardType != CardTypeStarcos30 && m_idLength != 0) {
        length = std::min(m_idLength, kIdRoom);
        return m_id;
    }
    length = std::min(m_extIdLength, kIdRoom);
    return m_extId;
}

// Refuses null even for length 0, and a refused call changes nothing. Both ID fields are cleared
// before one is set, so GetId cannot find an outdated one.
bool CardCommonAttribute::SetId(const unsigned char* id, unsigned int length) {
    if (!id || length > kIdRoom)
        return false;
    // The long label goes too: on Starcos 3.0, call SetId before SetLabel, or the new label is
    // lost.
    std::memset(m_longLabel, 0, sizeof m_longLabel);
    std::memset(m_extId, 0, sizeof m_extId);
    m_extIdLength = 0;
    std::memset(m_id, 0, sizeof m_id);
    m_idLength = 0;
    if (IsLongLayout(m_cardType)) {
        std::memcpy(m_id, id, length);
        m_idLength = length;
    } else {
        std::memcpy(m_extId, id, length);
        m_extIdLength = length;
    }
    return true;
}

// Kept as big-endian bytes, the form the header stores, so building and parsing copy them without
// conversion.
void CardCommonAttribute::SetObjectId(unsigned int id) {
    StoreBigEndian(m_objectId, id);
}

unsigned int CardCommonAttribute::GetObjectId() const {
    return LoadBigEndian(m_objectId, 4);
}

void CardCommonAttribute::SetContainerId(unsigned int id) {
    StoreBigEndian(m_containerId, id);
}

unsigned int CardCommonAttribute::GetContainerId() const {
    return LoadBigEndian(m_containerId, 4);
}

// Compares the fields the header stores. The card type, m_longLabel and m_extId do not count, and
// a null `other` is unequal.
bool CardCommonAttribute::CompareMetadata(const CardCommonAttribute* other) const {
    return other && EqualLabels(*this, *other) && std::memcmp(m_objectId, other->m_objectId, 4) == 0 &&
           m_flags == other->m_flags && std::memcmp(m_creationDate, other->m_creationDate, kDateDigits) == 0 &&
           m_authId == other->m_authId && std::memcmp(m_containerId, other->m_containerId, 4) == 0 &&
           m_idLength == other->m_idLength && std::memcmp(m_id, other->m_id, std::min(m_idLength, kIdRoom)) == 0;
}

// ---- CardContainerRecord ----

CardContainerRecord::CardContainerRecord(CardType type) : m_attr(type) {
    Clear();
}

// The record number goes back to 0 as well, so a caller that sets it before ParseTlv loses it when
// the parse is refused.
void CardContainerRecord::Clear() {
    m_recordNumber = 0;
    m_attr.Clear();
    m_objectType = CardObjectType{};
}

bool CardContainerRecord::ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed) {
    RecordReader reader(data, length);
    StoredObject object{};
    // Read into a local first, because the member is an enum and needs the cast.
    unsigned char type = 0;
    if (!ParseEnvelope(m_attr, reader) || !reader.Next(object) || !ReadFirstByte(reader, object, type)) {
        Clear();
        Refused(consumed);
        return false;
    }
    m_objectType = static_cast<CardObjectType>(type);
    Finish(reader, consumed);
    return true;
}

// The record's only own object is the type: 10 01 and one byte.
bool CardContainerRecord::BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const {
    ByteVector own;
    const unsigned char type = static_cast<unsigned char>(m_objectType);
    Append(own, 0x10, &type, 1);
    return BuildEnvelope(m_attr, own, out, outSize, written);
}

bool CardContainerRecord::CompareMetadata(const CardContainerRecord* other) const {
    return other && m_attr.CompareMetadata(&other->m_attr) && m_objectType == other->m_objectType;
}

// ---- CardHashRecord ----

CardHashRecord::CardHashRecord() {
    Clear();
}

CardHashRecord::CardHashRecord(const unsigned char* tlv, unsigned int length, unsigned char recordNumber) {
    Clear();
    ParseTlv(tlv, length, nullptr);
    // Set after the parse, since a refused parse clears the record number. The parse result is not
    // reported: after a refusal the record has its number and an empty hash.
    m_recordNumber = recordNumber;
}

void CardHashRecord::Clear() {
    m_recordNumber = 0;
    std::memset(m_hash, 0, sizeof m_hash);
    m_hashLength = 0;
}

// No envelope and no header: the first object is the hash itself, 01, its length and the bytes. A
// hash longer than m_hash is skipped, yet the call succeeds and the earlier hash stays.
bool CardHashRecord::ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed) {
    RecordReader reader(data, length);
    StoredObject object{};
    if (!reader.Next(object)) {
        Clear();
        Refused(consumed);
        return false;
    }
    if (object.length <= sizeof m_hash) {
        std::memcpy(m_hash, object.value, object.length);
        m_hashLength = object.length;
    }
    Finish(reader, consumed);
    return true;
}

// Stores only the hash's real length, so unlike the padded fields of other records the size varies
// with the hash.
bool CardHashRecord::BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const {
    ByteVector record;
    Append(record, kEnvelopeTag, m_hash, std::min<unsigned>(m_hashLength, sizeof m_hash));
    return Emit(record, out, outSize, written);
}

bool CardHashRecord::CompareMetadata(const CardHashRecord* other) const {
    return other && m_hashLength == other->m_hashLength &&
           std::memcmp(m_hash, other->m_hash, std::min<unsigned>(m_hashLength, sizeof m_hash)) == 0;
}

// ---- CardCertificateRecord ----

CardCertificateRecord::CardCertificateRecord(CardType type) : m_attr(type) {
    Clear();
}

// Duplicates the certificate bytes, so the two records share nothing. The arrays are copied in the
// body because an array member cannot be initialised from another array.
CardCertificateRecord::CardCertificateRecord(const CardCertificateRecord& other)
    : m_recordNumber(other.m_recordNumber),
      m_attr(other.m_attr),
      m_reservedByte(other.m_reservedByte),
      m_size(other.m_size) {
    std::memcpy(m_path, other.m_path, sizeof m_path);
    std::memcpy(m_keyPairCertificateSet, other.m_keyPairCertificateSet, sizeof m_keyPairCertificateSet);
    if (other.m_certificate)
        m_certificate = std::make_unique<CardCertificate>(other.m_certificate->GetCertificateData(),
                                                          other.m_certificate->GetCertificateDataSize());
}

// Takes over the certificate without copying it. `other` keeps its plain fields but has no
// certificate afterwards.
CardCertificateRecord::CardCertificateRecord(CardCertificateRecord&& other) noexcept
    : m_recordNumber(other.m_recordNumber),
      m_attr(other.m_attr),
      m_reservedByte(other.m_reservedByte),
      m_size(other.m_size),
      m_certificate(std::move(other.m_certificate)) {
    std::memcpy(m_path, other.m_path, sizeof m_path);
    std::memcpy(m_keyPairCertificateSet, other.m_keyPairCertificateSet, sizeof m_keyPairCertificateSet);
}

// The parameter is already a copy or a moved-in record, so one operator serves both. If copying
// throws, it does so before this record is touched; the old contents leave with `other`.
CardCertificateRecord& CardCertificateRecord::operator=(CardCertificateRecord other) noexcept {
    swap(*this, other);
    return *this;
}

CardCertificateRecord::~CardCertificateRecord() = default;

void CardCertificateRecord::Clear() {
    m_recordNumber = 0;
    m_attr.Clear();
    std::memset(m_path, 0, sizeof m_path);
    m_reservedByte = 0;
    m_size = 0;
    std::memset(m_keyPairCertificateSet, 0, sizeof m_keyPairCertificateSet);
    m_certificate.reset();
}

bool CardCertificateRecord::ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed) {
    RecordReader reader(data, length);
    // The objects follow in fixed order: path, reserved byte, four-byte size, key pair set. The
    // two arrays are copied only after all four were found.
    StoredObject path{}, reserved{}, size{}, set{};
    if (!ParseEnvelope(m_attr, reader) || !reader.Next(path) || !reader.Next(reserved) ||
        !ReadFirstByte(reader, reserved, m_reservedByte) || !reader.Next(size) || !ReadFixed(reader, size, 4, m_size) ||
        !reader.Next(set)) {
        Clear();
        Refused(consumed);
        return false;
    }
    CopyWithin(m_path, sizeof m_path, path);
    CopyWithin(m_keyPairCertificateSet, sizeof m_keyPairCertificateSet, set);
    // Success leaves m_certificate as it is: the record holds only the certificate's path and
    // size, not its bytes.
    Finish(reader, consumed);
    return true;
}

bool CardCertificateRecord::BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const {
    ByteVector own;
    Append(own, 0x10, m_path, sizeof m_path);
    Append(own, 0x11, &m_reservedByte, 1);
    // A size of 2048 is stored as 12 04 00 00 08 00.
    AppendBigEndian(own, 0x12, m_size, 4);
    Append(own, 0x13, m_keyPairCertificateSet, sizeof m_keyPairCertificateSet);
    return BuildEnvelope(m_attr, own, out, outSize, written);
}

// Compares what the record stores; the record number and the loaded certificate bytes do not
// count.
bool CardCertificateRecord::CompareMetadata(const CardCertificateRecord* other) const {
    return other && m_attr.CompareMetadata(&other->m_attr) && std::memcmp(m_path, other->m_path, 4) == 0 &&
           m_reservedByte == other->m_reservedByte && m_size == other->m_size &&
           std::memcmp(m_keyPairCertificateSet, other->m_keyPairCertificateSet, 4) == 0;
}

void CardCertificateRecord::SetKeyPairCertificateSet(unsigned int set) {
    StoreBigEndian(m_keyPairCertificateSet, set);
}

unsigned int CardCertificateRecord::GetKeyPairCertificateSet() const {
    return LoadBigEndian(m_keyPairCertificateSet, 4);
}

// Assignment depends on this function, so a new member must be added here as well as to the copy
// and move constructors, or assignment would drop it. std::swap handles the arrays element by
// element.
void swap(CardCertificateRecord& a, CardCertificateRecord& b) noexcept {
    using std::swap;
    swap(a.m_recordNumber, b.m_recordNumber);
    swap(a.m_attr, b.m_attr);
    swap(a.m_path, b.m_path);
    swap(a.m_reservedByte, b.m_reservedByte);
    swap(a.m_size, b.m_size);
    swap(a.m_keyPairCertificateSet, b.m_keyPairCertificateSet);
    swap(a.m_certificate, b.m_certificate);
}

// ---- CardPublicKeyRecord ----

CardPublicKeyRecord::CardPublicKeyRecord(CardType type) : m_attr(type) {
    Clear();
}

// Clone keeps the key's real kind, RSA or ECC, behind the base pointer; a record without a key
// gives a copy without one.
CardPublicKeyRecord::CardPublicKeyRecord(const CardPublicKeyRecord& other)
    : m_recordNumber(other.m_recordNumber),
      m_attr(other.m_attr),
      m_keyLength(other.m_keyLength),
      m_keyParam(other.m_keyParam),
      m_publicKey(other.m_publicKey ? other.m_publicKey->Clone() : nullptr) {
    std::memcpy(m_path, other.m_path, sizeof m_path);
    std::memcpy(m_keyPairCertificateSet, other.m_keyPairCertificateSet, sizeof m_keyPairCertificateSet);
}

// The key changes owner and `other` is left without one; its other fields stay.
CardPublicKeyRecord::CardPublicKeyRecord(CardPublicKeyRecord&& other) noexcept
    : m_recordNumber(other.m_recordNumber),
      m_attr(other.m_attr),
      m_keyLength(other.m_keyLength),
      m_keyParam(other.m_keyParam),
      m_publicKey(std::move(other.m_publicKey)) {
    std::memcpy(m_path, other.m_path, sizeof m_path);
    std::memcpy(m_keyPairCertificateSet, other.m_keyPairCertificateSet, sizeof m_keyPairCertificateSet);
}

CardPublicKeyRecord& CardPublicKeyRecord::operator=(CardPublicKeyRecord other) noexcept {
    swap(*this, other);
    return *this;
}

CardPublicKeyRecord::~CardPublicKeyRecord() = default;

void CardPublicKeyRecord::Clear() {
    m_recordNumber = 0;
    m_attr.Clear();
    std::memset(m_path, 0, sizeof m_path);
    std::memset(m_keyPairCertificateSet, 0, sizeof m_keyPairCertificateSet);
    m_keyLength = 0;
    m_keyParam = 0;
    m_publicKey.reset();
}

bool CardPublicKeyRecord::ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed) {
    // Own objects in order: path, key pair set, two-byte key length, one parameter byte. Both
    // kinds of key have all four, so one walk serves RSA and ECC.
    RecordReader reader(data, length);
    StoredObject path{}, set{}, keyLength{}, param{};
    unsigned char paramByte = 0;
    // The header's flags, not the tags (13/15, 14/16), tell RSA from ECC.
    if (!ParseEnvelope(m_attr, reader) || !reader.Next(path) || !reader.Next(set) || !reader.Next(keyLength) ||
        !ReadFixed(reader, keyLength, 2, m_keyLength) || !reader.Next(param) ||
        !ReadFirstByte(reader, param, paramByte)) {
        Clear();
        Refused(consumed);
        return false;
    }
    CopyWithin(m_path, sizeof m_path, path);
    CopyWithin(m_keyPairCertificateSet, sizeof m_keyPairCertificateSet, set);
    // RSA: the exponent length; ECC: the curve id.
    m_keyParam = paramByte;
    Finish(reader, consumed);
    return true;
}

bool CardPublicKeyRecord::BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const {
    ByteVector own;
    const bool ecc = IsEcc();
    // One byte is all the record has for the parameter, so an RSA exponent length must not exceed
    // 255.
    const unsigned char param = static_cast<unsigned char>(m_keyParam);
    Append(own, 0x10, m_path, sizeof m_path);
    Append(own, 0x11, m_keyPairCertificateSet, sizeof m_keyPairCertificateSet);
    // A 2048-bit RSA key gives 13 02 08 00, a 256-bit ECC key 15 02 01 00.
    AppendBigEndian(own, ecc ? 0x15 : 0x13, m_keyLength, 2);
    Append(own, ecc ? 0x16 : 0x14, &param, 1);
    return BuildEnvelope(m_attr, own, out, outSize, written);
}

bool CardPublicKeyRecord::CompareMetadata(const CardPublicKeyRecord* other) const {
    return other && m_attr.CompareMetadata(&other->m_attr) && std::memcmp(m_path, other->m_path, 6) == 0 &&
           std::memcmp(m_keyPairCertificateSet, other->m_keyPairCertificateSet, 4) == 0 &&
           m_keyLength == other->m_keyLength && (IsEcc() || m_keyParam == other->m_keyParam);
}

void CardPublicKeyRecord::SetKeyPairCertificateSet(unsigned int set) {
    StoreBigEndian(m_keyPairCertificateSet, set);
}

unsigned int CardPublicKeyRecord::GetKeyPairCertificateSet() const {
    return LoadBigEndian(m_keyPairCertificateSet, 4);
}

// Serves operator=, so each member has to appear here. Swapping m_publicKey exchanges only the
// pointers; no key is copied.
void swap(CardPublicKeyRecord& a, CardPublicKeyRecord& b) noexcept {
    using std::swap;
    swap(a.m_recordNumber, b.m_recordNumber);
    swap(a.m_attr, b.m_attr);
    swap(a.m_path, b.m_path);
    swap(a.m_keyPairCertificateSet, b.m_keyPairCertificateSet);
    swap(a.m_keyLength, b.m_keyLength);
    swap(a.m_keyParam, b.m_keyParam);
    swap(a.m_publicKey, b.m_publicKey);
}

// ---- CardPrivateKeyRecord ----

CardPrivateKeyRecord::CardPrivateKeyRecord(CardType type) : m_attr(type) {
    Clear();
}

void CardPrivateKeyRecord::Clear() {
    m_recordNumber = 0;
    m_attr.Clear();
    std::memset(m_path, 0, sizeof m_path);
    std::memset(m_keyPairCertificateSet, 0, sizeof m_keyPairCertificateSet);
    m_keyLength = 0;
    m_curveId = 0;
}

bool CardPrivateKeyRecord::ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed) {
    RecordReader reader(data, length);
    StoredObject path{}, set{}, keyLength{}, curve{};
    // The && chain fixes the order: each object is looked for only after the one before it was
    // found, and the envelope comes first because the header's flags decide IsEcc below.
    bool read = ParseEnvelope(m_attr, reader) && reader.Next(path) && reader.Next(set) && reader.Next(keyLength) &&
                ReadFixed(reader, keyLength, 2, m_keyLength);
    // Only the ECC record has the curve object.
    if (read && IsEcc())
        read = reader.Next(curve) && ReadFirstByte(reader, curve, m_curveId);
    if (!read) {
        Clear();
        Refused(consumed);
        return false;
    }
    CopyWithin(m_path, sizeof m_path, path);
    CopyWithin(m_keyPairCertificateSet, sizeof m_keyPairCertificateSet, set);
    Finish(reader, consumed);
    return true;
}

bool CardPrivateKeyRecord::BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const {
    ByteVector own;
    const bool ecc = IsEcc();
    Append(own, 0x10, m_path, sizeof m_path);
    Append(own, 0x11, m_keyPairCertificateSet, sizeof m_keyPairCertificateSet);
    // The tags differ from those of the public key record: the length is 12 for RSA and 13 for
    // ECC, followed for ECC by 14 with the curve id. A 256-bit ECC key gives 13 02 01 00.
    AppendBigEndian(own, ecc ? 0x13 : 0x12, m_keyLength, 2);
    if (ecc)
        Append(own, 0x14, &m_curveId, 1);
    return BuildEnvelope(m_attr, own, out, outSize, written);
}

bool CardPrivateKeyRecord::CompareMetadata(const CardPrivateKeyRecord* other) const {
    return other && m_attr.CompareMetadata(&other->m_attr) && std::memcmp(m_path, other->m_path, 4) == 0 &&
           std::memcmp(m_keyPairCertificateSet, other->m_keyPairCertificateSet, 4) == 0 &&
           m_keyLength == other->m_keyLength;
}

void CardPrivateKeyRecord::SetKeyPairCertificateSet(unsigned int set) {
    StoreBigEndian(m_keyPairCertificateSet, set);
}

unsigned int CardPrivateKeyRecord::GetKeyPairCertificateSet() const {
    return LoadBigEndian(m_keyPairCertificateSet, 4);
}

// ---- CardFileStorageRecord ----

CardFileStorageRecord::CardFileStorageRecord(CardType type) : m_attr(type) {
    Clear();
}

// Copies the file contents too when they are loaded; without them the copy has none either.
CardFileStorageRecord::CardFileStorageRecord(const CardFileStorageRecord& other)
    : m_recordNumber(other.m_recordNumber), m_attr(other.m_attr), m_size(other.m_size) {
    std::memcpy(m_path, other.m_path, sizeof m_path);
    std::memcpy(m_name, other.m_name, sizeof m_name);
    if (other.m_fileStorage)
        m_fileStorage =
            std::make_unique<CardFileStorage>(other.m_fileStorage->GetFileData(), other.m_fileStorage->GetFileSize());
}

CardFileStorageRecord::CardFileStorageRecord(CardFileStorageRecord&& other) noexcept
    : m_recordNumber(other.m_recordNumber),
      m_attr(other.m_attr),
      m_size(other.m_size),
      m_fileStorage(std::move(other.m_fileStorage)) {
    std::memcpy(m_path, other.m_path, sizeof m_path);
    std::memcpy(m_name, other.m_name, sizeof m_name);
}

// Copy and swap, as in the certificate record: the old file contents are freed with `other`.
CardFileStorageRecord& CardFileStorageRecord::operator=(CardFileStorageRecord other) noexcept {
    swap(*this, other);
    return *this;
}

CardFileStorageRecord::~CardFileStorageRecord() = default;

void CardFileStorageRecord::Clear() {
    m_recordNumber = 0;
    m_attr.Clear();
    std::memset(m_path, 0, sizeof m_path);
    m_size = 0;
    std::memset(m_name, 0, sizeof m_name);
    m_fileStorage.reset();
}

bool CardFileStorageRecord::ParseTlv(const unsigned char* data, unsigned int length, unsigned int* consumed) {
    RecordReader reader(data, length);
    StoredObject path{}, size{}, name{};
    // Starcos 3.0 records end after the size. Asking for a name there would run past the record
    // and refuse a valid one.
    const bool hasName = m_attr.m_cardType != CardTypeStarcos30;
    if (!ParseEnvelope(m_attr, reader) || !reader.Next(path) || !reader.Next(size) ||
        !ReadFixed(reader, size, 4, m_size) || (hasName && !reader.Next(name))) {
        Clear();
        Refused(consumed);
        return false;
    }
    CopyWithin(m_path, sizeof m_path, path);
    // A name above 40 bytes is skipped and the old one kept; the parse still succeeds. The padding
    // that BuildTlv adds is removed here.
    if (hasName && name.length <= kNameRoom) {
        std::memcpy(m_name, name.value, name.length);
        m_name[name.length] = '\0';
        TrimTrailingSpaces(m_name, name.length);
    }
    Finish(reader, consumed);
    return true;
}

bool CardFileStorageRecord::BuildTlv(unsigned char* out, unsigned int outSize, unsigned int* written) const {
    ByteVector own;
    Append(own, 0x10, m_path, sizeof m_path);
    AppendBigEndian(own, 0x11, m_size, 4);
    if (m_attr.m_cardType != CardTypeStarcos30) {
        // Padded with spaces to 40 bytes like the label, so the name object always takes 42 bytes
        // with its tag and length.
        char name[kNameRoom];
        std::memset(name, ' ', sizeof name);
        std::memcpy(name, m_name, strnlen(m_name, kNameRoom));
        Append(own, 0x15, name, sizeof name);
    }
    return BuildEnvelope(m_attr, own, out, outSize, written);
}

// The name is compared over its full 40 bytes; the file contents and the record number are left
// out.
bool CardFileStorageRecord::CompareMetadata(const CardFileStorageRecord* other) const {
    return other && m_attr.CompareMetadata(&other->m_attr) && std::memcmp(m_path, other->m_path, 4) == 0 &&
           m_size == other->m_size && std::memcmp(m_name, other->m_name, kNameRoom) == 0;
}

// Needed by operator=; a member left out here would keep its old value on assignment.
void swap(CardFileStorageRecord& a, CardFileStorageRecord& b) noexcept {
    using std::swap;
    swap(a.m_recordNumber, b.m_recordNumber);
    swap(a.m_attr, b.m_attr);
    swap(a.m_path, b.m_path);
    swap(a.m_size, b.m_size);
    swap(a.m_name, b.m_name);
    swap(a.m_fileStorage, b.m_fileStorage);
}

}  // namespace Cardloft::Core
