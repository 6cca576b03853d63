/*
 * Decodes a card's public key export, a nest of tagged TLV objects, into the fields of one object
 * and throws an InvalidFormat exception at the first tag that does not fit. The outer 0xA8
 * template holds four objects in a fixed order: 0xB6 with the serial number inside, 0x7F49 with
 * the public key, 0xC0 with the key generation byte and 0x9E with the signature. A parse step
 * reports how many bytes its object took, and the sum of these is where the next one starts. The
 * key object becomes an RSA or an ECC object, depending on its first inner tag.
 */
#include "QELCardloftCore/PublicKeyExport.h"

#include "QELCardloftCore/CardloftCoreException.h"

namespace Cardloft::Core {

namespace {

using Parsed = TLVParser::TLVParsingResult;

// Reads the object at the start of `data`. `consumed` receives the size of the whole object, not
// just of its value, which is why callers can add it to an offset to reach the next one.
Parsed ParseOne(const unsigned char* data, unsigned long length, unsigned long& consumed) {
    Parsed parsed{};
    TLVParser::Parse(data, length, &parsed, &consumed);
    return parsed;
}

// Matches one-byte tags only. The length test comes first so that a longer tag starting with the
// same byte is not taken for a match.
bool HasTag(const Parsed& parsed, unsigned char tag) {
    return parsed.m_tagLength == 1 && parsed.m_tag[0] == tag;
}

// Marked noreturn because the callers go straight on to use the parsed object after a failed
// check; this relies on Throw never coming back.
[[noreturn]] void Invalid(const wchar_t* message) {
    CardloftCoreException::Throw(CardloftCoreException::InvalidFormat, message);
}

// Copies the value into storage of its own, so the decoded fields do not depend on the input
// buffer afterwards.
std::vector<unsigned char> ValueOf(const Parsed& parsed) {
    return std::vector<unsigned char>(parsed.m_value, parsed.m_value + parsed.m_valueLength);
}

// The bytes of a parent's value after `offset`; the next inner object is
// read inside them only.
unsigned long Left(const Parsed& parent, unsigned long offset) {
    // The offset must not exceed the value length, as the unsigned subtraction would wrap. With a
    // value of 200 bytes and an offset of 30, 170 bytes are left.
    return static_cast<unsigned long>(parent.m_valueLength) - offset;
}

}  // namespace

PublicKeyDataObject::~PublicKeyDataObject() = default;

// Picks the key class from the content. `consumed` may be null and is written only on success,
// after the key object has been fully built.
std::unique_ptr<PublicKeyDataObject> PublicKeyDataObject::Decode(const unsigned char* data, unsigned long length,
                                                                 unsigned long* consumed) {
    unsigned long used = 0;
    const Parsed key = ParseOne(data, length, used);
    // The tag 7F 49 has two bytes, so HasTag cannot test it.
    if (key.m_tagLength != 2 || key.m_tag[0] != 0x7F || key.m_tag[1] != 0x49)
        Invalid(L"PublicKeyDataObject::Decode : Incorrect tag found while parsing Public Key data object.");
    unsigned long firstLength = 0;
    // A look ahead for the tag only: the constructor chosen below parses this same inner object
    // again from the start of the value.
    const Parsed first = ParseOne(key.m_value, static_cast<unsigned long>(key.m_valueLength), firstLength);
    std::unique_ptr<PublicKeyDataObject> result;
    // Anything but 0x81 goes to the ECC class, whose own check then insists on 0x86. A key object
    // that starts with 0x82 therefore ends in an exception from ParsePublicKey.
    if (HasTag(first, 0x81))
        result = std::make_unique<RSAPublicKeyDataObject>(key);
    else
        result = std::make_unique<ECCPublicKeyDataObject>(key);
    if (consumed != nullptr)
        *consumed = used;
    return result;
}

// The modulus must come before the exponent. If the modulus object takes 131 bytes in all, the
// exponent is read from offset 131 of the key's value.
RSAPublicKeyDataObject::RSAPublicKeyDataObject(const TLVParser::TLVParsingResult& keyObject) {
    unsigned long offset = 0;
    unsigned long used = 0;
    ParseModulus(keyObject.m_value, Left(keyObject, offset), used);
    offset += used;
    ParseExponent(keyObject.m_value + offset, Left(keyObject, offset), used);
}

void RSAPublicKeyDataObject::ParseModulus(const unsigned char* data, unsigned long length, unsigned long& consumed) {
    const Parsed modulus = ParseOne(data, length, consumed);
    if (!HasTag(modulus, 0x81))
        Invalid(L"RSAPublicKeyDataObject::ParseModulus : Incorrect tag found while parsing Modulus data object.");
    m_modulus = ValueOf(modulus);
}

void RSAPublicKeyDataObject::ParseExponent(const unsigned char* data, unsigned long length, unsigned long& consumed) {
    const Parsed exponent = ParseOne(data, length, consumed);
    if (!HasTag(exponent, 0x82))
        Invalid(L"RSAPublicKeyDataObject::ParseExponent : Incorrect tag found while parsing Exponent data object.");
    m_exponent = ValueOf(exponent);
}

ECCPublicKeyDataObject::ECCPublicKeyDataObject(const TLVParser::TLVParsingResult& keyObject) {
    unsigned long used = 0;
    ParsePublicKey(keyObject.m_value, Left(keyObject, 0), used);
}

void ECCPublicKeyDataObject::ParsePublicKey(const unsigned char* data, unsigned long length, unsigned long& consumed) {
    const Parsed point = ParseOne(data, length, consumed);
    if (!HasTag(point, 0x86))
        Invalid(
            L"ECCPublicKeyDataObject::ParsePublicKey : Incorrect tag found while parsing ECC Public Key data "
            L"object.");
    m_publicKey = ValueOf(point);
}

// A failed decode throws out of the constructor, so no half-filled object comes into being this
// way.
PublicKeyExportDataObject::PublicKeyExportDataObject(const unsigned char* data, unsigned long length,
                                                     unsigned long* consumed) {
    Decode(data, length, consumed);
}

// Can be called again on a filled object, whose fields are then replaced together. `consumed` is
// optional and receives the size of the outer object, header included.
void PublicKeyExportDataObject::Decode(const unsigned char* data, unsigned long length, unsigned long* consumed) {
    unsigned long total = 0;
    const Parsed outer = ParseOne(data, length, total);
    if (!HasTag(outer, 0xA8))
        Invalid(
            L"PublicKeyExportDataObject::Decode : Incorrect tag found while parsing template for verification of "
            L"digital signature.");
    // Built apart and taken over at the end: a failure leaves this object
    // as it was.
    PublicKeyExportDataObject fresh;
    unsigned long offset = 0;
    unsigned long used = 0;
    fresh.ParseChipSerialNumber(outer.m_value, Left(outer, offset), used);
    offset += used;
    fresh.ParsePublicKeyDataObject(outer.m_value + offset, Left(outer, offset), used);
    offset += used;
    fresh.ParseKeyGenerationDataObject(outer.m_value + offset, Left(outer, offset), used);
    offset += used;
    // The signed data is the run of encoded objects before the signature, with their own headers
    // but without the 0xA8 header. If the three objects take 20, 140 and 3 bytes, it is the first
    // 163 bytes of the value and the signature object starts at offset 163.
    fresh.m_signedData.assign(outer.m_value, outer.m_value + offset);
    fresh.ParseSignature(outer.m_value + offset, Left(outer, offset), used);

    // Everything that can throw is done by now. The swaps hand the old contents to `fresh`, which
    // frees them when it goes out of scope.
    m_chipSerialNumber.swap(fresh.m_chipSerialNumber);
    m_publicKey.swap(fresh.m_publicKey);
    m_keyGenerationData = fresh.m_keyGenerationData;
    m_signature.swap(fresh.m_signature);
    m_signedData.swap(fresh.m_signedData);
    if (consumed != nullptr)
        *consumed = total;
}

void PublicKeyExportDataObject::ParseChipSerialNumber(const unsigned char* data, unsigned long length,
                                                      unsigned long& consumed) {
    const Parsed templ = ParseOne(data, length, consumed);
    if (!HasTag(templ, 0xB6))
        Invalid(
            L"PublicKeyExportDataObject::ParseChipSerialNumber : Incorrect tag found while parsing digital "
            L"signature template.");
    // The inner size stays local: `consumed` must keep the size of the whole 0xB6 template, or the
    // caller would look for the public key inside it.
    unsigned long used = 0;
    const Parsed serial = ParseOne(templ.m_value, Left(templ, 0), used);
    if (!HasTag(serial, 0x83))
        Invalid(
            L"PublicKeyExportDataObject::ParseChipSerialNumber : Incorrect tag found while parsing Key Reference "
            L"data object.");
    m_chipSerialNumber = ValueOf(serial);
}

void PublicKeyExportDataObject::ParsePublicKeyDataObject(const unsigned char* data, unsigned long length,
                                                         unsigned long& consumed) {
    m_publicKey = PublicKeyDataObject::Decode(data, length, &consumed);
}

void PublicKeyExportDataObject::ParseKeyGenerationDataObject(const unsigned char* data, unsigned long length,
                                                             unsigned long& consumed) {
    const Parsed generation = ParseOne(data, length, consumed);
    if (!HasTag(generation, 0xC0))
        Invalid(
            L"PublicKeyExportDataObject::ParseKeyGenerationDataObject : Incorrect tag found while parsing Key "
            L"Generation data object.");
    // Checked before the value is read, since an empty value would have no byte at index 0.
    if (generation.m_valueLength != 1)
        Invalid(
            L"PublicKeyExportDataObject::ParseKeyGenerationDataObject : Incorrect length of Key Generation data "
            L"object.");
    m_keyGenerationData = generation.m_value[0];
}

void PublicKeyExportDataObject::ParseSignature(const unsigned char* data, unsigned long length,
                                               unsigned long& consumed) {
    const Parsed signature = ParseOne(data, length, consumed);
    if (!HasTag(signature, 0x9E))
        Invalid(
            L"PublicKeyExportDataObject::ParseSignature : Incorrect tag found while parsing Digital Signature data "
            L"object.");
    m_signature = ValueOf(signature);
}

}  // namespace Cardloft::Core
