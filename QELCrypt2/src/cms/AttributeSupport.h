#pragma once
// What the CAdES attribute classes share: reading an attribute from its DER,
// packing a value into a new attribute, the OtherHash choice of the
// reference attributes (RFC 5126, section 6.2.2) and the readings of its
// parts.
#include <openssl/err.h>
#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "QELCrypt2/X509Attribute.h"
#include "qel_openssl/esi_refs.h"
#include "qelstd/QELException.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Privat {

// An attribute of a message read into `Attribute` through its
// Decode(const X509_ATTRIBUTE*). A value that does not decode leaves the
// attribute kept as stored with the decoder's failure
// (X509Attribute::KeepAsStored), which its use raises later: the message
// stays readable. What is no failure of a decoder (std::bad_alloc) passes.
template <class Attribute>
Attribute ReadStoredAttribute(X509_ATTRIBUTE* stored) {
    Attribute attribute;
    try {
        attribute.Decode(static_cast<const X509_ATTRIBUTE*>(stored));
    } catch (const qelstd::QELException& failure) {
        ERR_clear_error();
        attribute.KeepAsStored(stored, failure);
    }
    return attribute;
}

// Clears OpenSSL's error queue and throws CryptException(code, message).
[[noreturn]] void AttributeFail(int code, const wchar_t* message = L"");

// Decode of an attribute's DER for the classes: empty bytes give 102 with
// `emptyMessage`, bytes that are no Attribute 109; otherwise `decode` runs on
// the decoded attribute, which is released afterwards in every case. The
// class's source link is cleared then too: the decoded attribute is no
// structure that SetValue could write into.
void DecodeAttributeDer(const qelstd::QELArray<unsigned char>& der, const wchar_t* emptyMessage,
                        const std::function<void(const X509_ATTRIBUTE*)>& decode, X509_ATTRIBUTE*& sourceLink);

// A new attribute of the dotted type whose one value is the SEQUENCE that
// `item` encodes `value` to: 108 when it cannot be encoded or the attribute
// made, 101 when the type cannot.
X509_ATTRIBUTE* NewSequenceAttribute(const char* oid, const ASN1_VALUE* value, const ASN1_ITEM* item);

// The first value of the attribute unpacked through `item`; null when there
// is none or it does not unpack (the error queue is cleared).
ASN1_VALUE* UnpackFirstValue(const X509_ATTRIBUTE* attribute, const ASN1_ITEM* item);

// An OtherHash holding the first EVP_MD_get_size(md) bytes of `hash`: the
// bare sha1Hash for SHA-1, else otherHash with the digest's algorithm
// (parameters as X509_ALGOR_set_md writes them). Null on failure.
ESI_OTHER_HASH* NewOtherHash(const EVP_MD* md, const unsigned char* hash);

// OBJ_obj2txt of the algorithm with names allowed, into 100 characters
// ("sha256", or the dotted OID when OpenSSL has no name); empty when no text.
std::string AlgorithmText(const ASN1_OBJECT* algorithm);

// The low 32 bits of ASN1_INTEGER_get (a value that does not fit a long
// reads as -1, so as 4294967295).
uint32_t LowSerialBits(const ASN1_INTEGER* serial);

// The bytes of an OCTET STRING (empty for null).
qelstd::QELArray<unsigned char> BytesOf(const ASN1_OCTET_STRING* bytes);

// The algorithm text and hash of an OtherHash as the revocation references
// read them: false for an otherHash without hashAlgorithm or hashValue.
bool ReadOtherHash(const ESI_OTHER_HASH* hash, std::string& algorithm, qelstd::QELArray<unsigned char>& value);

}  // namespace QELCrypt2Privat
