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

#include "qel_bt/qel_bt.h"
#include "tolvane_testing/TempDir.h"

namespace names_test {

struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct MallocFree {
    void operator()(void* p) const { free(p); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;
using TextPtr = std::unique_ptr<char, MallocFree>;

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
        ASN1_OBJECT* obj = OBJ_txt2obj(e.type.c_str(), 0);
        if (obj == nullptr || !X509_NAME_add_entry_by_OBJ(name.get(), obj, e.stringType,
                                                          reinterpret_cast<const unsigned char*>(e.value.data()),
                                                          static_cast<int>(e.value.size()), -1, 0))
            throw std::runtime_error("cannot add " + e.type);
        ASN1_OBJECT_free(obj);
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
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// A tracer session for the test's thread: records of failed scopes stay
// (with `keep`, those of every scope), so the dump shows the texts the
// functions wrote.
class Trace {
public:
    explicit Trace(int keep = 0) { qel_bt_init(m_dumps.Path().c_str(), "names_test", nullptr, keep); }
    ~Trace() { qel_bt_cleanup(); }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    std::string Dump() const {
        char* text = qel_bt_dump_mem();
        std::string out = text ? text : "";
        free(text);
        return out;
    }
    bool Has(const std::string& text) const { return Dump().find(text) != std::string::npos; }

private:
    tolvane_testing::TempDir m_dumps;  // where a dump to a file would go
};

}  // namespace names_test
