// requires: qel_openssl
// Order- and string-type-independent comparison of two distinguished names
// as they come from certificates; the names hold the same six attributes in
// opposite order, one with PrintableString and IA5String values, the other
// with UTF8String values. Both sides answer the same question with the same
// steps: every value converted to UTF-8, the entries sorted by OID (values
// of one OID by their bytes), the canonical forms of the sorted names
// compared. Ours: QEL_X509Name_Compare. The peer, with OpenSSL alone:
// ASN1_STRING_to_UTF8 for the values, std::sort by OBJ_cmp and the bytes, a
// new name of UTF8String entries per side (X509_NAME_add_entry_by_OBJ), and
// X509_NAME_cmp of the two, which makes and compares their canonical
// encodings. Neither side copies the names beforehand.
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "AgainstPeer.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509name.h"

namespace {

constexpr int kBatch = 64;

// The name built from (field, type, value) entries, passed through its DER
// so that it carries its encodings as a decoded certificate's name does.
qelssl::Owner<X509_NAME> Decoded(const std::vector<std::pair<const char*, int>>& fields,
                                 const std::vector<const char*>& values) {
    qelssl::Owner<X509_NAME> built(X509_NAME_new());
    for (size_t i = 0; i < fields.size(); ++i)
        X509_NAME_add_entry_by_txt(built.get(), fields[i].first, fields[i].second,
                                   reinterpret_cast<const unsigned char*>(values[i]), -1, -1, 0);
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(built.get(), &der);
    const qelssl::OpensslBytes owned(der);
    const unsigned char* p = der;
    return qelssl::Owner<X509_NAME>(d2i_X509_NAME(nullptr, &p, length));
}

// The peer's form of a name for the comparison: its values in UTF-8, its
// entries sorted by OID and then by value, as a new name of UTF8String
// entries (null when a value cannot be converted).
qelssl::Owner<X509_NAME> SortedUtf8(const X509_NAME* name) {
    std::vector<std::pair<const ASN1_OBJECT*, std::string>> entries;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length < 0)
            return nullptr;
        const qelssl::OpensslBytes owned(utf8);
        entries.emplace_back(X509_NAME_ENTRY_get_object(entry),
                             std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length)));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const int order = OBJ_cmp(a.first, b.first);
        return order != 0 ? order < 0 : a.second < b.second;
    });
    qelssl::Owner<X509_NAME> sorted(X509_NAME_new());
    for (const auto& e : entries) {
        if (!sorted || !X509_NAME_add_entry_by_OBJ(sorted.get(), e.first, V_ASN1_UTF8STRING,
                                                   reinterpret_cast<const unsigned char*>(e.second.data()),
                                                   static_cast<int>(e.second.size()), -1, 0))
            return nullptr;
    }
    return sorted;
}

// 0 when equal, 1 when not, -1 on failure, as QEL_X509Name_Compare answers.
int PeerCompare(const X509_NAME* a, const X509_NAME* b) {
    const qelssl::Owner<X509_NAME> x = SortedUtf8(a);
    const qelssl::Owner<X509_NAME> y = x ? SortedUtf8(b) : nullptr;
    if (!y)
        return -1;
    const int order = X509_NAME_cmp(x.get(), y.get());
    return order == 0 ? 0 : order == -2 ? -1 : 1;
}

void BM_NameCompare(benchmark::State& state) {
    const qelssl::Owner<X509_NAME> a =
        Decoded({{"C", V_ASN1_PRINTABLESTRING},
                 {"O", V_ASN1_UTF8STRING},
                 {"OU", V_ASN1_UTF8STRING},
                 {"CN", V_ASN1_UTF8STRING},
                 {"serialNumber", V_ASN1_PRINTABLESTRING},
                 {"emailAddress", V_ASN1_IA5STRING}},
                {"CZ", "Firma s.r.o.", "Odd\xC4\x9Bleni 42", "Jan Nov\xC3\xA1k", "QEL - 123456", "jan@example.cz"});
    const qelssl::Owner<X509_NAME> b =
        Decoded({{"emailAddress", V_ASN1_UTF8STRING},
                 {"serialNumber", V_ASN1_UTF8STRING},
                 {"CN", V_ASN1_UTF8STRING},
                 {"OU", V_ASN1_UTF8STRING},
                 {"O", V_ASN1_UTF8STRING},
                 {"C", V_ASN1_UTF8STRING}},
                {"jan@example.cz", "QEL - 123456", "Jan Nov\xC3\xA1k", "Odd\xC4\x9Bleni 42", "Firma s.r.o.", "CZ"});
    if (QEL_X509Name_Compare(a.get(), b.get(), nullptr, nullptr) != 0 || PeerCompare(a.get(), b.get()) != 0)
        state.SkipWithError("the names should compare equal on both sides");
    bench::AgainstPeer(
        state, kBatch, [&] { benchmark::DoNotOptimize(QEL_X509Name_Compare(a.get(), b.get(), nullptr, nullptr)); },
        [&] { benchmark::DoNotOptimize(PeerCompare(a.get(), b.get())); });
}
BENCHMARK(BM_NameCompare)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
