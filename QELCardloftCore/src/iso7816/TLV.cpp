/*
 * Builds and reads BER-TLV data objects. For writing, one length encoder serves the global builder
 * with its one-byte tags, the data objects of Cardloft::Core and the functions that append to a
 * caller's array. For reading, a tag step, a length step and a bounds check yield pointers into
 * the input, which are returned in a result record or copied into an object of its own. One object
 * is read at a time, and the number of bytes it took lets a caller step through a sequence.
 * Malformed input ends in an exception.
 */
#include "QELCardloftCore/TLV.h"

#include <utility>

#include "QELCardloftCore/CardloftCoreException.h"
#include "iso7816/TlvEncoding.h"

namespace {

// Significant bytes of a non-zero length.
unsigned SignificantBytes(unsigned long length) {
    // Zero would give 0 here, so callers handle lengths below 0x80 before asking.
    unsigned count = 0;
    for (; length != 0; length >>= 8)
        ++count;
    return count;
}

void AppendLength(qelstd::QELArray<unsigned char>& out, unsigned long length) {
    auto& bytes = out.GetVector();
    // Short form: the length is its own single byte, so an empty value gets 00.
    if (length < 0x80) {
        bytes.push_back(static_cast<unsigned char>(length));
        return;
    }
    const unsigned count = SignificantBytes(length);
    // Long form: the first byte holds 0x80 plus the number of length bytes, which follow high byte
    // first. Length 200 becomes 81 C8, and 300 becomes 82 01 2C.
    bytes.push_back(static_cast<unsigned char>(0x80 + count));
    for (unsigned i = count; i-- > 0;)
        bytes.push_back(static_cast<unsigned char>(length >> (8 * i)));
}

}  // namespace

// Sets no upper limit itself: the four-byte limit is checked by TLV::EncodeLength before it calls
// this.
qelstd::QELArray<unsigned char> makeAsn1Len(unsigned long length) {
    qelstd::QELArray<unsigned char> out;
    AppendLength(out, length);
    return out;
}

TLV::TLV(unsigned char tag, std::initializer_list<unsigned char> value) : m_tag(tag), m_value(value) {}

// A constructed object: the children's encodings, in the order given, become the value. Tag 30
// with the children 02 01 05 and 02 01 07 holds six value bytes and serializes as 30 06 02 01 05
// 02 01 07.
TLV::TLV(unsigned char tag, std::initializer_list<TLV> children) : m_tag(tag) {
    auto& bytes = m_value.GetVector();
    for (const TLV& child : children) {
        const qelstd::QELArray<unsigned char> encoded = child.getSerialized();
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
}

TLV::TLV(unsigned char tag, qelstd::QELArray<unsigned char> value) : m_tag(tag), m_value(std::move(value)) {}

TLV::TLV(const qelstd::QELArray<unsigned char>& encoded) : TLV(encoded.begin(), encoded.end()) {}

// A null pointer gives an empty range whatever the length says.
TLV::TLV(const unsigned char* data, unsigned long length) : TLV(data, data + (data ? length : 0)) {}

qelstd::QELArray<unsigned char> TLV::getSerialized() const {
    qelstd::QELArray<unsigned char> out;
    out.Reserve(getSerializedLen());
    out.Add(m_tag);
    AppendLength(out, m_value.size());
    out.GetVector().insert(out.end(), m_value.begin(), m_value.end());
    return out;
}

unsigned long TLV::getSerializedLen() const {
    const unsigned long size = m_value.size();
    // The 2 covers the tag and the first length byte; the long form adds its length bytes. A value
    // of 200 bytes takes 200 + 2 + 1 = 203. It must agree with what AppendLength writes, since
    // getSerialized reserves by it.
    return size < 0x80 ? size + 2 : size + 2 + SignificantBytes(size);
}

namespace Cardloft::Core {

namespace {

[[noreturn]] void Fail(int number, const wchar_t* text) {
    CardloftCoreException::Throw(number, text);
}

// All five low bits set in the first tag byte mean that the tag number follows in further bytes.
constexpr unsigned char kMultiByteTag = 0x1F;
constexpr unsigned char kMoreTagBytes = 0x80;
// Reading stops at four length bytes, which matches the 0xFFFFFFFF limit that EncodeLength and
// CheckEncodable put on writing.
constexpr unsigned kMaxLengthBytes = 4;
// Tag numbers are kept in 64 bits, seven bits per subsequent byte.
constexpr unsigned kTagNumberBits = 64;

}  // namespace

TLVTag::TLVTag(unsigned char tag) : m_value({tag}) {}

TLVTag::TLVTag(const unsigned char* value, unsigned long len) {
    if (!value)
        Fail(CardloftCoreException::InvalidParameter, L"value == NULL");
    if (len == 0)
        Fail(CardloftCoreException::InvalidParameter, L"len == 0");
    // The bytes are copied as they are; whether they form a well-formed tag field is checked only
    // when parsing.
    m_value.GetVector().assign(value, value + len);
}

TLVTag::TLVTag(const qelstd::QELArray<unsigned char>& value) : m_value(value) {}

const qelstd::QELArray<unsigned char>& TLVTag::GetValue() const {
    // A default-constructed tag has no bytes. Comparing, numbering and encoding all go through
    // this method, so each of them throws for such a tag.
    if (m_value.empty())
        Fail(CardloftCoreException::InvalidState, L"Tag is empty");
    return m_value;
}

uint64_t TLVTag::GetTagNumber() const {
    const auto& bytes = GetValue();
    // In a one-byte tag the low five bits are the number; the upper three hold class and encoding.
    if (bytes.size() == 1)
        return bytes.GetVector()[0] & 0x1Fu;
    // Nine subsequent bytes carry 63 bits and pass; ten would carry 70 and are refused before the
    // sum can overflow.
    if ((bytes.size() - 1) * 7 > kTagNumberBits)
        Fail(CardloftCoreException::NotSupported,
             L"The tag number value exceeds the maximal value supported by this implementation.");
    uint64_t number = 0;
    // The first byte adds nothing to the number. 5F 2D gives 45, and 7F 81 01 gives 1 * 128 + 1 =
    // 129.
    for (size_t i = 1; i < bytes.size(); ++i)
        number = number * 128 + (bytes.GetVector()[i] & 0x7Fu);
    return number;
}

bool TLVTag::operator==(unsigned char tag) const {
    const auto& bytes = GetValue();
    // A multi-byte tag is unequal to every single byte, even when its first byte is the same.
    return bytes.size() == 1 && bytes.GetVector()[0] == tag;
}

bool TLVTag::operator==(const TLVTag& other) const {
    return GetValue() == other.GetValue();
}

TLVDataObject::TLVDataObject(const TLVTag& tag, const unsigned char* value, unsigned long valueLen) : m_tag(tag) {
    // Null is accepted together with length 0 and gives an object with an empty value.
    if (!value && valueLen != 0)
        Fail(CardloftCoreException::InvalidParameter, L"value == NULL && valueLen != 0");
    if (value)
        m_value = qelstd::QELArray<unsigned char>(value, valueLen);
}

TLVDataObject::TLVDataObject(const TLVTag& tag, const qelstd::QELArray<unsigned char>& value)
    : m_tag(tag), m_value(value) {}

// Takes over both buffers without copying, for TLV::Parse, which has just filled them.
TLVDataObject::TLVDataObject(Adopt, TLVTag&& tag, qelstd::QELArray<unsigned char>&& value) noexcept
    : m_tag(std::move(tag)), m_value(std::move(value)) {}

qelstd::QELArray<unsigned char> TLVDataObject::Encode() const {
    qelstd::QELArray<unsigned char> out;
    // GetValue throws here for an empty tag. The size is exact, so the appending below needs no
    // further allocation.
    out.Reserve(CardloftCorePrivat::EncodedSize(m_tag.GetValue().GetSize(), m_value.GetSize()));
    CardloftCorePrivat::AppendEncoded(out, *this);
    return out;
}

namespace {

void CheckInput(const unsigned char* data, unsigned long len, const TLVParser::TLVParsingResult* result) {
    if (!data)
        Fail(CardloftCoreException::InvalidParameter, L"data == NULL");
    if (!result)
        Fail(CardloftCoreException::InvalidParameter, L"result == NULL");
    if (len < 1)
        Fail(CardloftCoreException::InvalidParameter, L"len < 1");
}

// The length of the tag field at `data` (`len` at least 1).
inline unsigned long TagFieldLength(const unsigned char* data, unsigned long len) {
    if ((data[0] & kMultiByteTag) != kMultiByteTag)
        return 1;
    if (len < 2)
        Fail(CardloftCoreException::InvalidFormat,
             L"Error while parsing tag of TLV data object: multi-byte tag encountered, but length of input data "
             L"is 1.");
    // Subsequent bytes carry bit 8 while another one follows.
    unsigned long length = 1;
    // Counts up to and including the first byte with bit 8 clear: 5F 2D gives 2, 5F 81 01 gives 3.
    // The length test comes after the byte test, but the byte read is in range because length has
    // not yet passed len.
    do
        ++length;
    while ((data[length - 1] & kMoreTagBytes) && length < len);
    // The loop also stops at the end of the input; bit 8 still set there means the tag was cut
    // off.
    if (data[length - 1] & kMoreTagBytes)
        Fail(CardloftCoreException::InvalidFormat,
             L"Error while parsing tag of TLV data object: end of input data encountered before end of "
             L"multi-byte tag field.");
    // Numbers below 31 belong in the one-byte form, and 80 as second byte would be a leading zero,
    // so both are refused. This keeps one encoding per tag, which comparing tags byte by byte
    // relies on.
    if (data[1] < kMultiByteTag || data[1] == kMoreTagBytes)
        Fail(CardloftCoreException::InvalidFormat,
             L"Error while parsing tag of TLV data object: invalid value of the second byte in multi-byte tag "
             L"field.");
    return length;
}

// The value length given by the length field at `data` (`len` at least 1);
// the field's own length goes to `fieldLen`.
inline uint64_t LengthField(const unsigned char* data, unsigned long len, unsigned long& fieldLen) {
    fieldLen = 1;
    if (data[0] < 0x80)
        return data[0];
    const unsigned count = data[0] & 0x7Fu;
    // In BER, 80 announces an indefinite length closed by an end marker, which this parser does
    // not support.
    if (count == 0)
        Fail(CardloftCoreException::InvalidFormat,
             L"Error while parsing TLV data object: value '80' is invalid for the first byte of length field.");
    if (count > kMaxLengthBytes)
        Fail(CardloftCoreException::InvalidFormat,
             L"Error while parsing TLV data object: values greater than '84' are currently not supported for the "
             L"first byte of length field.");
    // Checked before the loop below reads the count bytes that follow the first one.
    if (len < count + 1)
        Fail(CardloftCoreException::InvalidFormat,
             L"Error while parsing TLV data object: invalid encoding of length field.");
    uint64_t valueLength = 0;
    // High byte first: 82 01 2C gives 0x012C, so 300. Four bytes at most always fit the 64-bit
    // sum.
    for (unsigned i = 1; i <= count; ++i)
        valueLength = (valueLength << 8) | data[i];
    fieldLen = count + 1;
    return valueLength;
}

// One object at `data`, `len` at least 2: the fields in the cleared record
// `result`, the total length in *consumed when that is not null. A response
// is read object by object, so this runs once per object without the
// argument checks of the single-field parsers (the failures stay theirs).
inline void Locate(const unsigned char* data, unsigned long len, TLVParser::TLVParsingResult& result,
                   unsigned long* consumed) {
    const unsigned long tagLength = TagFieldLength(data, len);
    result.m_tag = data;
    result.m_tagLength = tagLength;
    // The input ends right after the tag. LengthField needs at least one byte, so this must be
    // caught before it is called.
    if (len == tagLength)
        Fail(CardloftCoreException::InvalidParameter, L"len < 1");
    unsigned long lengthFieldLength = 0;
    const uint64_t valueLength = LengthField(data + tagLength, len - tagLength, lengthFieldLength);
    result.m_lengthField = data + tagLength;
    result.m_lengthFieldLength = lengthFieldLength;
    // The header lies within `len`, so the remainder is compared with the
    // value length: no sum that could wrap.
    if (valueLength > len - tagLength - lengthFieldLength)
        Fail(CardloftCoreException::InvalidFormat,
             L"Error while parsing TLV data object: length of input data is smaller than data object's length field "
             L"value.");
    // These pointers lead into the caller's data and are good only as long as it is. For 5F 2D 02
    // 64 65 the value starts at offset 3 and *consumed becomes 2 + 1 + 2 = 5.
    result.m_value = data + tagLength + lengthFieldLength;
    result.m_valueLength = valueLength;
    if (consumed)
        *consumed = tagLength + lengthFieldLength + valueLength;
}

}  // namespace

void TLVParser::ParseTagField(const unsigned char* data, unsigned long len, TLVParsingResult* result,
                              unsigned long* fieldLen) {
    CheckInput(data, len, result);
    // Cleared before parsing, so a failure leaves no tag from an earlier call. The record's other
    // fields are untouched, which lets one record be filled field by field.
    result->m_tag = nullptr;
    result->m_tagLength = 0;
    const unsigned long length = TagFieldLength(data, len);
    result->m_tag = data;
    result->m_tagLength = length;
    if (fieldLen)
        *fieldLen = length;
}

uint64_t TLVParser::ParseLengthField(const unsigned char* data, unsigned long len, TLVParsingResult* result,
                                     unsigned long* fieldLen) {
    CheckInput(data, len, result);
    result->m_lengthField = nullptr;
    result->m_lengthFieldLength = 0;
    unsigned long length = 0;
    // Only the length field is checked; whether that many value bytes follow is left to the
    // caller.
    const uint64_t valueLength = LengthField(data, len, length);
    result->m_lengthField = data;
    result->m_lengthFieldLength = length;
    if (fieldLen)
        *fieldLen = length;
    return valueLength;
}

// On failure *consumed keeps its old value, since Locate writes it last, after every check has
// passed.
void TLVParser::Parse(const unsigned char* data, unsigned long len, TLVParsingResult* result, unsigned long* consumed) {
    if (!data)
        Fail(CardloftCoreException::InvalidParameter, L"data == NULL");
    if (!result)
        Fail(CardloftCoreException::InvalidParameter, L"result == NULL");
    if (len <= 1)
        Fail(CardloftCoreException::InvalidParameter, L"len < 2");
    *result = TLVParsingResult{};
    Locate(data, len, *result, consumed);
}

qelstd::QELArray<unsigned char> TLV::EncodeLength(unsigned long length) {
    // Where unsigned long has 32 bits this is never true; it matters where it has 64.
    if (length > 0xFFFFFFFFul)
        Fail(CardloftCoreException::NotSupported,
             L"The length value exceeds the maximal value supported by this implementation.");
    return makeAsn1Len(length);
}

TLVDataObject TLV::Parse(const unsigned char* data, unsigned long len, unsigned long* consumed) {
    if (!data)
        Fail(CardloftCoreException::InvalidParameter, L"data == NULL");
    if (len <= 1)
        Fail(CardloftCoreException::InvalidParameter, L"len < 2");
    TLVParser::TLVParsingResult result{};
    // Locate's precondition of two bytes is met by the check above. Its result points into the
    // input, which the copies below make the object independent of.
    Locate(data, len, result, consumed);
    // Tag and value are copied straight into the object: a response is read
    // object by object, so every allocation counts.
    TLVTag tag;
    tag.m_value.GetVector().assign(result.m_tag, result.m_tag + result.m_tagLength);
    qelstd::QELArray<unsigned char> value;
    value.GetVector().assign(result.m_value, result.m_value + result.m_valueLength);
    return TLVDataObject(TLVDataObject::Adopt{}, std::move(tag), std::move(value));
}

TLV::TagClass TLV::GetClass(unsigned char firstTagByte) {
    // The top two bits: 30 gives 0, 5F gives 1, 87 gives 2.
    return static_cast<TagClass>(firstTagByte >> 6);
}

TLV::TagEncoding TLV::GetEncoding(unsigned char firstTagByte) {
    // Bit 6 tells constructed from primitive: 30 gives 1, 5F gives 0.
    return static_cast<TagEncoding>((firstTagByte >> 5) & 1);
}

}  // namespace Cardloft::Core

namespace CardloftCorePrivat {

namespace {

void CheckEncodable(unsigned long length) {
    if (length > 0xFFFFFFFFul)
        Cardloft::Core::CardloftCoreException::Throw(
            Cardloft::Core::CardloftCoreException::NotSupported,
            L"The length value exceeds the maximal value supported by this implementation.");
}

}  // namespace

size_t EncodedSize(size_t tagLength, unsigned long valueLength) {
    // One tag byte and 200 value bytes give 1 + 2 + 200 = 203; with 100 value bytes the length
    // field is one byte and the sum is 102.
    return tagLength + (valueLength < 0x80 ? 1 : 1 + SignificantBytes(valueLength)) + valueLength;
}

void AppendBerLength(qelstd::QELArray<unsigned char>& out, unsigned long length) {
    CheckEncodable(length);
    AppendLength(out, length);
}

void AppendEncoded(qelstd::QELArray<unsigned char>& out, const Cardloft::Core::TLVDataObject& object) {
    const auto& tag = object.m_tag.GetValue().GetVector();
    const auto& value = object.m_value.GetVector();
    // Everything that can be refused is refused before the first byte is appended, so an empty tag
    // or an excessive length leaves the caller's array as it was.
    CheckEncodable(value.size());
    auto& bytes = out.GetVector();
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    AppendLength(out, value.size());
    bytes.insert(bytes.end(), value.begin(), value.end());
}

// The value must not lie inside `out`: appending can move the array's storage before the value is
// copied. A length of 0 appends the tag and 00.
void AppendEncoded(qelstd::QELArray<unsigned char>& out, unsigned char tag, const unsigned char* value,
                   unsigned long length) {
    CheckEncodable(length);
    auto& bytes = out.GetVector();
    bytes.push_back(tag);
    AppendLength(out, length);
    bytes.insert(bytes.end(), value, value + length);
}

}  // namespace CardloftCorePrivat
