// requires: qel_openssl
// The request-attribute decoders and readers over arbitrary bytes: the
// first byte picks the value type, the rest is its DER. The smart-card
// value of format 10754 is also read with the bytes as its cryptogram.
#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

// Serves both the decoded value of case 2 and the built one of the default case. The call's result
// is not looked at: each output starts as null and goes to an owner straight afterwards, so
// whatever was filled in is freed. The owner has to match the output, malloc owners for the texts
// and the cryptogram, OpenSSL owners for the octet strings and the key.
void ReadQscd(const QEL_SMART_CARD_INFO_QSCD* v) {
    char* name = nullptr;
    char* number = nullptr;
    unsigned char* crypto = nullptr;
    size_t cryptoLen = 0;
    int app = 0, flag = 0;
    ASN1_OCTET_STRING* signedData = nullptr;
    ASN1_OCTET_STRING* sig = nullptr;
    EVP_PKEY* key = nullptr;
    QEL_Attr_QelSmartCardInfoQscd_GetData(v, &name, &app, &number, &crypto, &cryptoLen, &signedData, &sig, &key, &flag);
    qelssl::MallocString nameOwner(name);
    qelssl::MallocString numberOwner(number);
    qelssl::MallocBytes cryptoOwner(crypto);
    qelssl::Owner<ASN1_OCTET_STRING> signedDataOwner(signedData);
    qelssl::Owner<ASN1_OCTET_STRING> sigOwner(sig);
    qelssl::Owner<EVP_PKEY> keyOwner(key);
}

}  // namespace

// The first byte modulo 4 selects the case, so 0x06 decodes a value in case 2 and 0x07 builds one
// in the default case.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const unsigned char* der = data + 1;
    long len = static_cast<long>(size - 1);
    // d2i advances the pointer it is given, so it gets a copy and der keeps the start.
    const unsigned char* p = der;
    switch (data[0] % 4) {
    case 0: {
        qelssl::Owner<QEL_DOCUMENT_HASHES> v(d2i_QEL_DOCUMENT_HASHES(nullptr, &p, len));
        // The test of v ends the loop at once when decoding failed.
        for (int i = 0; v && i < sk_QEL_DOCUMENT_HASH_num(v.get()); ++i) {
            const EVP_MD* md = nullptr;
            unsigned char* hash = nullptr;
            size_t hashLen = 0;
            char* info = nullptr;
            QEL_Attr_QelDocHash_GetData(sk_QEL_DOCUMENT_HASH_value(v.get(), i), &md, &hash, &hashLen, &info);
            qelssl::MallocBytes hashOwner(hash);
            qelssl::MallocString infoOwner(info);
        }
        break;
    }
    case 1: {
        qelssl::Owner<QEL_SMART_CARD_INFO> v(d2i_QEL_SMART_CARD_INFO(nullptr, &p, len));
        unsigned char* number = nullptr;
        unsigned char* enc = nullptr;
        size_t numberLen = 0, encLen = 0;
        if (v)
            QEL_Attr_QelSmartCardInfo_GetData(v.get(), &number, &numberLen, &enc, &encLen);
        // Both pointers are still null if nothing was decoded.
        qelssl::MallocBytes numberOwner(number);
        qelssl::MallocBytes encOwner(enc);
        break;
    }
    case 2: {
        qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> v(d2i_QEL_SMART_CARD_INFO_QSCD(nullptr, &p, len));
        if (v)
            ReadQscd(v.get());
        break;
    }
    default: {
        const unsigned char number[] = {0x12, 0x34};
        // Nothing is parsed here: the input only supplies the cryptogram and its length, size - 1,
        // while the other arguments are fixed.
        qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> v(
            QEL_Attr_QelSmartCardInfoQscd_CreateEx(10754, "fuzz", 1, number, sizeof number, der, size - 1));
        if (v)
            ReadQscd(v.get());
        break;
    }
    }
    return 0;
}
