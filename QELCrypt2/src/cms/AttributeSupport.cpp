// The shared steps of the CAdES attribute classes.
#include "cms/AttributeSupport.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>

#include "QELCrypt2/CryptException.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Privat {

// Moves attribute values between DER, OpenSSL structures and plain values. Reading starts in
// DecodeAttributeDer, whose callback can take the value out with UnpackFirstValue and its parts
// with ReadOtherHash, AlgorithmText and BytesOf. Writing runs through NewOtherHash for a hash and
// NewSequenceAttribute for the finished attribute. Failures leave as exceptions through
// AttributeFail or come back as null, false or empty, and a non-null pointer that a function here
// returns belongs to the caller.
void AttributeFail(int code, const wchar_t* message) {
    ERR_clear_error();
    QELCrypt2Lib::CryptException::Throw(code, message);
}

void DecodeAttributeDer(const qelstd::QELArray<unsigned char>& der, const wchar_t* emptyMessage,
                        const std::function<void(const X509_ATTRIBUTE*)>& decode, X509_ATTRIBUTE*& sourceLink) {
    if (der.IsEmpty())
        AttributeFail(102, emptyMessage);
    // d2i_X509_ATTRIBUTE takes its length as a long; a larger size would change its value in the
    // cast below.
    if (der.GetSize() > static_cast<size_t>(LONG_MAX))
        AttributeFail(109);
    const unsigned char* p = der.GetData();
    const qelssl::Owner<X509_ATTRIBUTE> attribute(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.GetSize())));
    if (!attribute)
        AttributeFail(109);
    // Declared after `attribute`, so it is destroyed first: the link is null before the structure
    // it may point into is freed, also when `decode` throws.
    struct ForgetSource {
        X509_ATTRIBUTE*& link;
        ~ForgetSource() { link = nullptr; }
    } forget{sourceLink};
    decode(attribute.get());
}

X509_ATTRIBUTE* NewSequenceAttribute(const char* oid, const ASN1_VALUE* value, const ASN1_ITEM* item) {
    const qelssl::Owner<ASN1_STRING> packed(ASN1_item_pack(const_cast<ASN1_VALUE*>(value), item, nullptr));
    if (!packed)
        AttributeFail(108);
    const qelssl::Owner<ASN1_OBJECT> type(OBJ_txt2obj(oid, 1));
    if (!type)
        AttributeFail(101);
    // OpenSSL copies both the type and the packed bytes into the attribute, so the two owners
    // above still free their own.
    X509_ATTRIBUTE* attribute =
        X509_ATTRIBUTE_create_by_OBJ(nullptr, type.get(), V_ASN1_SEQUENCE, packed->data, packed->length);
    if (!attribute)
        AttributeFail(108);
    return attribute;
}

ASN1_VALUE* UnpackFirstValue(const X509_ATTRIBUTE* attribute, const ASN1_ITEM* item) {
    X509_ATTRIBUTE* attr = const_cast<X509_ATTRIBUTE*>(attribute);
    // The count is asked first because an attribute may carry an empty value set. A value that is
    // no SEQUENCE unpacks to null as well.
    const ASN1_TYPE* value = X509_ATTRIBUTE_count(attr) > 0 ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    ASN1_VALUE* unpacked = value ? static_cast<ASN1_VALUE*>(ASN1_TYPE_unpack_sequence(item, value)) : nullptr;
    if (!unpacked)
        ERR_clear_error();
    return unpacked;
}

ESI_OTHER_HASH* NewOtherHash(const EVP_MD* md, const unsigned char* hash) {
    const int size = EVP_MD_get_size(md);
    qelssl::Owner<ESI_OTHER_HASH> other(ESI_OTHER_HASH_new());
    qelssl::Owner<ASN1_OCTET_STRING> bytes(ASN1_OCTET_STRING_new());
    if (!other || !bytes || size < 1 || !ASN1_OCTET_STRING_set(bytes.get(), hash, size))
        return nullptr;
    // Compared by NID: a fetched SHA-1 is another object than EVP_sha1().
    if (EVP_MD_get_type(md) == NID_sha1) {
        // The type selects which union member is freed later, so it is set together with its
        // member.
        other->type = ESI_OTHER_HASH_SHA1;
        other->value.sha1Hash = bytes.release();
        return other.release();
    }
    qelssl::Owner<ESI_OTHER_HASH_ALG_AND_VALUE> algAndValue(ESI_OTHER_HASH_ALG_AND_VALUE_new());
    if (!algAndValue)
        return nullptr;
    X509_ALGOR_set_md(algAndValue->hashAlgorithm, md);
    // The new structure comes with an empty hashValue of its own; this owner frees it once the
    // filled one has taken its place.
    const qelssl::Owner<ASN1_OCTET_STRING> unused(algAndValue->hashValue);
    algAndValue->hashValue = bytes.release();
    other->type = ESI_OTHER_HASH_OTHER;
    other->value.otherHash = algAndValue.release();
    return other.release();
}

std::string AlgorithmText(const ASN1_OBJECT* algorithm) {
    char text[100] = {0};
    if (!algorithm || OBJ_obj2txt(text, sizeof(text), algorithm, 0) < 1) {
        ERR_clear_error();
        return std::string();
    }
    return text;
}

uint32_t LowSerialBits(const ASN1_INTEGER* serial) {
    // With a 64-bit long, the serial 0x123456789 gives 0x23456789.
    const long value = ASN1_INTEGER_get(serial);
    ERR_clear_error();
    return static_cast<uint32_t>(static_cast<unsigned long>(value) & 0xffffffffUL);
}

qelstd::QELArray<unsigned char> BytesOf(const ASN1_OCTET_STRING* bytes) {
    if (!bytes || bytes->length < 1)
        return qelstd::QELArray<unsigned char>();
    return qelstd::QELArray<unsigned char>(bytes->data, static_cast<size_t>(bytes->length));
}

bool ReadOtherHash(const ESI_OTHER_HASH* hash, std::string& algorithm, qelstd::QELArray<unsigned char>& value) {
    // `hash` must not be null. An unknown type returns true with both outputs untouched, and an
    // algorithm without text leaves `algorithm` as it was.
    if (hash->type == ESI_OTHER_HASH_SHA1) {
        algorithm = OBJ_nid2sn(NID_sha1);
        value = BytesOf(hash->value.sha1Hash);
    } else if (hash->type == ESI_OTHER_HASH_OTHER && hash->value.otherHash) {
        const ESI_OTHER_HASH_ALG_AND_VALUE* other = hash->value.otherHash;
        if (!other->hashAlgorithm)
            return false;
        const std::string text = AlgorithmText(other->hashAlgorithm->algorithm);
        if (!text.empty())
            algorithm = text;
        if (!other->hashValue)
            return false;
        value = BytesOf(other->hashValue);
    }
    return true;
}

}  // namespace QELCrypt2Privat
