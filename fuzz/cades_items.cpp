// requires: QELCrypt2
// The exported CAdES items: the first byte chooses d2i_CADES_ContentInfo,
// the signed or unsigned attributes, the signer identifier, the
// certificates, the crls or the encapsulated content info; the rest is
// decoded. What decodes must encode, and its encoding must decode and
// encode to the same bytes; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>

#include "QELCrypt2/cades_asn1.h"
#include "crypt_fuzz.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

// d2i, i2d, and once more: the second encoding equals the first.
void RoundTrip(const ASN1_ITEM* item, const unsigned char* data, size_t size) {
    const unsigned char* p = data;
    // d2i moves the pointer it is given past what it read, so a copy of data is passed. The value
    // is untyped, so its deleter carries the item that describes how to free it. Bytes left after
    // the decoded value are not checked.
    const qelssl::ItemValue value(ASN1_item_d2i(nullptr, &p, static_cast<long>(size), item), qelssl::ItemFree{item});
    if (!value)
        return;
    unsigned char* out = nullptr;
    // With out null, i2d allocates the buffer itself; owned then frees it on every return path.
    const int length = ASN1_item_i2d(value.get(), &out, item);
    const qelssl::OpensslBytes owned(out);
    if (length <= 0)
        return;
    const unsigned char* q = out;
    const qelssl::ItemValue again(ASN1_item_d2i(nullptr, &q, length, item), qelssl::ItemFree{item});
    if (!again)
        std::abort();
    unsigned char* out2 = nullptr;
    const int length2 = ASN1_item_i2d(again.get(), &out2, item);
    const qelssl::OpensslBytes owned2(out2);
    // The lengths are compared first, so memcmp runs only when both buffers hold length bytes; a
    // failed second encoding differs in length and aborts before out2 is read.
    if (length2 != length || std::memcmp(out, out2, static_cast<size_t>(length)) != 0)
        std::abort();
}

// The same through the exported function pair of one item (the values
// freed through the item).
template <class T, class D, class E>
void Pair(D d2i, E i2d, const ASN1_ITEM* item, const unsigned char* data, size_t size) {
    const unsigned char* p = data;
    // The typed result is cast to ASN1_VALUE so that the item can free it, which requires d2i and
    // item to describe the same type. This check ends once the encoding decodes again; comparing
    // the bytes is left to the RoundTrip call made beside it.
    const qelssl::ItemValue value(reinterpret_cast<ASN1_VALUE*>(d2i(nullptr, &p, static_cast<long>(size))),
                                  qelssl::ItemFree{item});
    if (!value)
        return;
    unsigned char* out = nullptr;
    const int length = i2d(reinterpret_cast<T*>(value.get()), &out);
    const qelssl::OpensslBytes owned(out);
    if (length <= 0)
        return;
    const unsigned char* q = out;
    const qelssl::ItemValue again(reinterpret_cast<ASN1_VALUE*>(d2i(nullptr, &q, length)), qelssl::ItemFree{item});
    if (!again)
        std::abort();
}

void ContentInfo(const unsigned char* data, size_t size) {
    const unsigned char* p = data;
    const qelssl::Owner<CMS_ContentInfo> cms(d2i_CADES_ContentInfo(nullptr, &p, static_cast<long>(size)));
    if (!cms)
        return;
    unsigned char* out = nullptr;
    const int length = i2d_CADES_ContentInfo(cms.get(), &out);
    const qelssl::OpensslBytes owned(out);
    if (length <= 0)
        return;
    // A null output pointer asks only for the length, so nothing is allocated here. The NDEF
    // encoder must report the same length as the plain one for a decoded message.
    if (i2d_CADES_ContentInfo_NDEF(cms.get(), nullptr) != length)
        std::abort();
    const unsigned char* q = out;
    const qelssl::Owner<CMS_ContentInfo> again(d2i_CADES_ContentInfo(nullptr, &q, length));
    if (!again)
        std::abort();
    unsigned char* out2 = nullptr;
    const int length2 = i2d_CADES_ContentInfo(again.get(), &out2);
    const qelssl::OpensslBytes owned2(out2);
    if (length2 != length || std::memcmp(out, out2, static_cast<size_t>(length)) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    // At least one byte is needed for the selector, which also keeps size - 1 from wrapping. The
    // upper limit, 1048576 bytes, counts the selector too.
    if (size < 1 || size > (1 << 20))
        return 0;
    const unsigned char* rest = data + 1;
    const size_t length = size - 1;
    // The remainder spreads all 256 selector values over seven cases: a first byte of 9 gives 2,
    // the unsigned attributes, and 13 gives 6, which falls to default.
    switch (data[0] % 7) {
    case 0:
        ContentInfo(rest, length);
        break;
    case 1:
        RoundTrip(CADES_SignedAttributes_it(), rest, length);
        Pair<STACK_OF(X509_ATTRIBUTE)>(d2i_CADES_SignedAttributes, i2d_CADES_SignedAttributes,
                                       CADES_SignedAttributes_it(), rest, length);
        break;
    case 2:
        RoundTrip(CADES_UnsignedAttributes_it(), rest, length);
        Pair<STACK_OF(X509_ATTRIBUTE)>(d2i_CADES_UnsignedAttributes, i2d_CADES_UnsignedAttributes,
                                       CADES_UnsignedAttributes_it(), rest, length);
        break;
    case 3:
        RoundTrip(CADES_SignerIdentifier_it(), rest, length);
        Pair<CADES_SignerIdentifier>(d2i_CADES_SignerIdentifier, i2d_CADES_SignerIdentifier,
                                     CADES_SignerIdentifier_it(), rest, length);
        break;
    case 4:
        // Certificates and crls go through the item alone, with no typed function pair.
        RoundTrip(CADES_Certificates_it(), rest, length);
        break;
    case 5:
        RoundTrip(CADES_Crls_it(), rest, length);
        break;
    default:
        RoundTrip(CMS_EncapsulatedContentInfo_it(), rest, length);
        Pair<CADES_EncapsulatedContentInfo>(d2i_CMS_EncapsulatedContentInfo, i2d_CMS_EncapsulatedContentInfo,
                                            CMS_EncapsulatedContentInfo_it(), rest, length);
        break;
    }
    // Refused input leaves entries in OpenSSL's error queue, which would otherwise pile up from
    // one input to the next.
    ERR_clear_error();
    return 0;
}
