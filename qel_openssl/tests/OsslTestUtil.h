#pragma once
// Helpers of the extension tests: DER made by `openssl asn1parse -genconf`,
// certificates made by `openssl req -x509`, and printing into strings.
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509ext_methods.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

namespace ossltest {

using X509Ptr = qelssl::Owner<X509>;
using ExtPtr = qelssl::Owner<X509_EXTENSION>;
using BioPtr = qelssl::Owner<BIO>;

// DER of an asn1parse -genconf configuration whose top item is "asn1".
inline std::string GenConf(const std::string& conf) {
    tolvane_testing::TempDir dir;
    tolvane_testing::WriteFile(dir.File("gen.cnf"), conf);
    tolvane_testing::OpensslOutput(
        {"asn1parse", "-genconf", dir.File("gen.cnf"), "-noout", "-out", dir.File("gen.der")});
    return tolvane_testing::ReadFile(dir.File("gen.der"));
}

using tolvane_testing::HexUpper;

inline X509Ptr CertFromDer(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The extension of the certificate with the dotted OID (nullptr if absent).
inline X509_EXTENSION* FindExt(X509* cert, const char* oid) {
    qelssl::Owner<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
    int idx = X509_get_ext_by_OBJ(cert, obj.get(), -1);
    return idx < 0 ? nullptr : X509_get_ext(cert, idx);
}

// A standalone extension of the OID with the DER bytes as value.
inline ExtPtr MakeExt(const char* oid, const std::string& der, int critical = 0) {
    qelssl::Owner<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
    qelssl::Owner<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    return ExtPtr(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical, data.get()));
}

inline std::string ExtValue(const X509_EXTENSION* ext) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

// Text written to a memory BIO by `print`; `ok` receives its result.
template <typename F>
std::string Printed(F print, int* ok = nullptr) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    int rc = print(bio.get());
    if (ok)
        *ok = rc;
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    return std::string(mem->data, mem->length);
}

// Through the layer's registry.
inline std::string LayerPrint(const X509_EXTENSION* ext, int indent = 0, unsigned long flag = 0, int* ok = nullptr) {
    return Printed([&](BIO* b) { return QEL_X509Ext_Print(b, ext, flag, indent); }, ok);
}

// Through OpenSSL's own lookup.
inline std::string OpensslPrint(const X509_EXTENSION* ext, int indent = 0, unsigned long flag = 0, int* ok = nullptr) {
    return Printed([&](BIO* b) { return X509V3_EXT_print(b, const_cast<X509_EXTENSION*>(ext), flag, indent); }, ok);
}

}  // namespace ossltest
