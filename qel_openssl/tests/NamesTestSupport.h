#pragma once
// Support of the name, extension and error-entry tests: owners of OpenSSL
// objects, building names, and a tracer session whose records the tests
// read to see the error texts.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Tracer.h"

namespace names_test {

using NamePtr = qelssl::Owner<X509_NAME>;
using CertPtr = qelssl::Owner<X509>;
using ExtPtr = qelssl::Owner<X509_EXTENSION>;
using TextPtr = qelssl::MallocString;

inline CertPtr CertFromDer(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert)
        throw std::runtime_error("certificate does not decode");
    return cert;
}

// One entry: attribute type (name or dotted OID), ASN.1 string type, value bytes.
struct Entry {
    std::string type;
    int stringType;
    std::string value;
};

// A name with one RDN per entry.
inline NamePtr MakeName(const std::vector<Entry>& entries) {
    NamePtr name(X509_NAME_new());
    for (const auto& e : entries) {
        qelssl::Owner<ASN1_OBJECT> obj(OBJ_txt2obj(e.type.c_str(), 0));
        if (obj == nullptr || !X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), e.stringType,
                                                          reinterpret_cast<const unsigned char*>(e.value.data()),
                                                          static_cast<int>(e.value.size()), -1, 0))
            throw std::runtime_error("cannot add " + e.type);
    }
    return name;
}

struct EntryView {
    std::string oid;
    int stringType;
    std::string value;
    bool operator==(const EntryView& o) const { return oid == o.oid && stringType == o.stringType && value == o.value; }
};

inline std::vector<EntryView> Entries(const X509_NAME* name) {
    std::vector<EntryView> out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        char oid[256];
        OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        out.push_back({oid, ASN1_STRING_type(v),
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                   static_cast<size_t>(ASN1_STRING_length(v)))});
    }
    return out;
}

inline std::vector<std::string> Values(const X509_NAME* name) {
    std::vector<std::string> out;
    for (const auto& e : Entries(name))
        out.push_back(e.value);
    return out;
}

inline std::string Der(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(name, &der);
    qelssl::OpensslBytes owned(der);
    return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
}

// A tracer session for the test's thread: records of failed scopes stay
// (with `keep`, those of every scope), so the dump shows the texts the
// functions wrote.
using Trace = tolvane_testing::TracerSession;

}  // namespace names_test
