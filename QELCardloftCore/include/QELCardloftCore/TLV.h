#pragma once
// The card core's two tag-length-value codecs. Both write lengths in the BER
// form of ISO/IEC 7816-4 (section 5.2.2.2): below 128 one byte; from 128 on
// the byte 0x80 + n followed by the n length bytes, most significant first.
//
// ::TLV is the byte-string builder of command data and simple responses:
// one-byte tags, nesting by serialising children into the value, failures
// as std::runtime_error.
//
// Cardloft::Core::TLVTag, TLVDataObject, TLVParser and TLV form the BER-TLV
// codec of response data objects and secure messaging: tags of any length,
// length fields of at most four bytes (first byte 0x81 to 0x84), failures as
// CardloftCoreException 100 (bad argument), 104 (empty tag), 105 (malformed
// input) or 110 (beyond what the codec supports). Neither codec logs.
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELVector.h"

// The length field of `length`: one byte below 128, else 0x80 + n and the n
// significant bytes (n up to 8).
QELCARDLOFTCORE_EXPORT qelstd::QELArray<unsigned char> makeAsn1Len(unsigned long length);

// Decodes the length field at `position` and moves `position` past it;
// `available` counts the bytes from `position` to the end of the input.
// Throws std::runtime_error when the field is missing or cut short. A field
// of more than eight length bytes keeps the last eight.
template <class It>
unsigned long parseAsn1Len(It& position, unsigned long available) {
    if (available == 0)
        throw std::runtime_error("invalid ASN1 length: no data available");
    const unsigned char first = static_cast<unsigned char>(*position);
    ++position;
    if (first < 0x80)
        return first;
    const unsigned long count = first & 0x7Fu;
    if (count >= available)
        throw std::runtime_error("invalid ASN1 length: not enough bytes for length");
    unsigned long length = 0;
    for (unsigned long i = 0; i < count; ++i) {
        length = (length << 8) | static_cast<unsigned char>(*position);
        ++position;
    }
    return length;
}

class QELCARDLOFTCORE_EXPORT TLV {
public:
    TLV(unsigned char tag, std::initializer_list<unsigned char> value);
    // The value is the concatenated encodings of the children, in order.
    TLV(unsigned char tag, std::initializer_list<TLV> children);
    TLV(unsigned char tag, qelstd::QELArray<unsigned char> value);

    // Parse the object at the start of the input; bytes after it are
    // ignored. Throws std::runtime_error for an empty input, a bad length
    // field or a value longer than the bytes left.
    explicit TLV(const qelstd::QELArray<unsigned char>& encoded);
    TLV(const unsigned char* data, unsigned long length);
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    TLV(It first, It last) {
        if (first == last)
            throw std::runtime_error("invalid TLV: no data available");
        m_tag = static_cast<unsigned char>(*first);
        ++first;
        const unsigned long length = parseAsn1Len(first, static_cast<unsigned long>(std::distance(first, last)));
        if (length > static_cast<unsigned long>(std::distance(first, last)))
            throw std::runtime_error("TLV value size too large");
        It end = first;
        std::advance(end, static_cast<long>(length));
        m_value.GetVector().assign(first, end);
    }

    // Tag, length field and value.
    qelstd::QELArray<unsigned char> getSerialized() const;
    unsigned long getSerializedLen() const;

    unsigned char getTag() const { return m_tag; }
    const qelstd::QELArray<unsigned char>& getValue() const { return m_value; }

private:
    unsigned char m_tag = 0;
    qelstd::QELArray<unsigned char> m_value;
};

namespace Cardloft::Core {

// A BER tag field (first byte: class in bits 8-7, constructed flag in bit
// 6, the number or 11111 in bits 5-1; further bytes carry bit 8 while more
// follow). Every query on an empty tag throws 104 "Tag is empty".
class QELCARDLOFTCORE_EXPORT TLVTag {
public:
    TLVTag() = default;
    explicit TLVTag(unsigned char tag);
    // Copies the bytes; 100 for null bytes or a length of 0.
    TLVTag(const unsigned char* value, unsigned long len);
    // Copies the bytes unchecked.
    explicit TLVTag(const qelstd::QELArray<unsigned char>& value);

    const qelstd::QELArray<unsigned char>& GetValue() const;
    // The number of a one-byte tag is its low 5 bits; that of a longer one
    // the 7-bit groups of the bytes after the first. 110 when those exceed
    // 64 bits (eleven bytes or more).
    uint64_t GetTagNumber() const;

    // Only a one-byte tag equals a byte.
    bool operator==(unsigned char tag) const;
    bool operator==(const TLVTag& other) const;

private:
    // TLV::Parse fills the bytes in place.
    friend class TLV;

    qelstd::QELArray<unsigned char> m_value;
};

// A tag with its value; users read both fields directly.
class QELCARDLOFTCORE_EXPORT TLVDataObject {
public:
    // 100 for null bytes of non-zero length; null bytes of length 0 give an
    // empty value.
    TLVDataObject(const TLVTag& tag, const unsigned char* value, unsigned long valueLen);
    TLVDataObject(const TLVTag& tag, const qelstd::QELArray<unsigned char>& value);

    // Tag, TLV::EncodeLength of the value size, value; 104 for an empty tag.
    qelstd::QELArray<unsigned char> Encode() const;

    TLVTag m_tag;
    qelstd::QELArray<unsigned char> m_value;

private:
    // TLV::Parse hands over the tag and value it has copied. The marker
    // keeps this constructor out of the overload choice of the public ones
    // (a caller's temporaries would otherwise pick it and be refused).
    friend class TLV;
    struct Adopt {};
    TLVDataObject(Adopt, TLVTag&& tag, qelstd::QELArray<unsigned char>&& value) noexcept;
};

class QELCARDLOFTCORE_EXPORT TLVParser {
public:
    // Where the fields of one object lie; the pointers point into the
    // caller's input, which must outlive the record.
    struct TLVParsingResult {
        const unsigned char* m_tag;
        uint64_t m_tagLength;
        const unsigned char* m_lengthField;
        uint64_t m_lengthFieldLength;
        const unsigned char* m_value;
        uint64_t m_valueLength;
    };

    // The header of the object at `data` and where its value lies; its
    // total length goes to *consumed when that is not null. 105 when the
    // value runs past `len`. The record may be partly filled when it throws.
    static void Parse(const unsigned char* data, unsigned long len, TLVParsingResult* result, unsigned long* consumed);
    // The tag field (ISO/IEC 7816-4 section 5.2.2.1: a second byte of at
    // least 1F and never 80); its length also to *fieldLen when not null.
    static void ParseTagField(const unsigned char* data, unsigned long len, TLVParsingResult* result,
                              unsigned long* fieldLen);
    // The length field, 1 to 5 bytes; returns the value length.
    static uint64_t ParseLengthField(const unsigned char* data, unsigned long len, TLVParsingResult* result,
                                     unsigned long* fieldLen);
};

class QELCARDLOFTCORE_EXPORT TLV {
public:
    enum TagClass { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };
    enum TagEncoding { Primitive = 0, Constructed = 1 };

    // The length field of 1 to 5 bytes; 110 above 0xFFFFFFFF.
    static qelstd::QELArray<unsigned char> EncodeLength(unsigned long length);
    // The object at the start of `data` (failures as TLVParser::Parse); its
    // total length goes to *consumed when that is not null.
    static TLVDataObject Parse(const unsigned char* data, unsigned long len, unsigned long* consumed);
    static TagClass GetClass(unsigned char firstTagByte);
    static TagEncoding GetEncoding(unsigned char firstTagByte);
};

}  // namespace Cardloft::Core
