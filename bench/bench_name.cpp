// requires: qel_openssl
// Order- and string-type-independent comparison of two distinguished names
// as they come from certificates: QEL_X509Name_Compare against what the
// same question costs with OpenSSL alone, duplicating both names and
// comparing them with X509_NAME_cmp. The names hold the same six attributes
// in opposite order, one with PrintableString and IA5String values, the
// other with UTF8String values.
#include <benchmark/benchmark.h>

#include <openssl/x509.h>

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
    if (QEL_X509Name_Compare(a.get(), b.get(), nullptr, nullptr) != 0)
        state.SkipWithError("the names should compare equal");
    bench::AgainstPeer(
        state, kBatch, [&] { benchmark::DoNotOptimize(QEL_X509Name_Compare(a.get(), b.get(), nullptr, nullptr)); },
        [&] {
            qelssl::Owner<X509_NAME> x(X509_NAME_dup(a.get()));
            qelssl::Owner<X509_NAME> y(X509_NAME_dup(b.get()));
            benchmark::DoNotOptimize(X509_NAME_cmp(x.get(), y.get()));
        });
}
BENCHMARK(BM_NameCompare)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
