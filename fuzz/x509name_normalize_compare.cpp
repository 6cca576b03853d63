// requires: qel_openssl
// Distinguished names from arbitrary DER: normalisation, conversion, the
// identities, searching, sorting, comparison (against OpenSSL's verdict on
// the converted and sorted names), items and printing. The input holds one
// DER name, optionally followed by a second one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include <openssl/x509.h>

#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509name.h"

namespace {

// The comparison as converting both names to UTF-8, sorting them by OID and
// comparing the new names with X509_NAME_cmp.
int ByRebuiltNames(const X509_NAME* a, const X509_NAME* b, const QEL_X509NAME_CITEM* const* include,
                   const QEL_X509NAME_CITEM* exclude) {
    using Name = qelssl::Owner<X509_NAME>;
    const Name utf8A(QEL_X509Name_ConversionToUTF8(a));
    const Name sortedA(utf8A ? QEL_X509Name_SortByOid(utf8A.get(), include, exclude) : nullptr);
    const Name utf8B(sortedA ? QEL_X509Name_ConversionToUTF8(b) : nullptr);
    const Name sortedB(utf8B ? QEL_X509Name_SortByOid(utf8B.get(), include, exclude) : nullptr);
    const int cmp = sortedB ? X509_NAME_cmp(sortedA.get(), sortedB.get()) : -2;
    return cmp == 0 ? 0 : cmp == -2 ? -1 : 1;
}

void Exercise(const X509_NAME* a, const X509_NAME* b) {
    static const unsigned long blanks[] = {' ', '\t', 0x161};
    qelssl::Deleter{}(QEL_X509Name_Normalizing(a, blanks, 3, ' '));
    qelssl::Deleter{}(QEL_X509Name_Normalizing(a, blanks, 3, 0x2013));
    qelssl::Deleter{}(QEL_X509Name_ConversionToUTF8(a));
    qelssl::Deleter{}(QEL_X509Name_AddDiacritics(a));

    static const QEL_X509NAME_CITEM exclude[] = {
        {"2.5.4.5", "QEL"}, {"0.9.2342.19200300.100.1.1", nullptr}, {nullptr, nullptr}};
    static const QEL_X509NAME_CITEM cn{"2.5.4.3", nullptr}, o{"2.5.4.10", "A"};
    static const QEL_X509NAME_CITEM* const include[] = {&cn, &o, nullptr};
    qelssl::Deleter{}(QEL_X509Name_Sort(a, nullptr));
    qelssl::Deleter{}(QEL_X509Name_Sort(a, exclude));
    qelssl::Deleter{}(QEL_X509Name_SortByOid(a, nullptr, nullptr));
    qelssl::Deleter{}(QEL_X509Name_SortByOid(a, include, exclude));

    // A name never differs from itself; it may only fail to convert. The
    // comparison gives what OpenSSL says about the converted, sorted names.
    if (QEL_X509Name_Compare(a, a, nullptr, nullptr) == 1 || QEL_X509Name_Compare(a, a, include, exclude) == 1)
        abort();
    if (QEL_X509Name_Compare(a, b, nullptr, exclude) != ByRebuiltNames(a, b, nullptr, exclude) ||
        QEL_X509Name_Compare(a, b, include, nullptr) != ByRebuiltNames(a, b, include, nullptr))
        abort();

    unsigned char md[20];
    QEL_X509Name_SHA1(a, md, sizeof md);
    QEL_X509Name_SHA1_SortDNInUTF8(a, md, sizeof md, exclude);
    QEL_X509Name_SHA1_SortDNInUTF8AndIdentification(a, "id", md, sizeof md);
    QEL_X509Name_FindEntry(a, "2.5.4.3", "J", 0);
    QEL_X509Name_EntryCount(a, "2.5.4.3", nullptr);

    for (const char* charset : {"CP1250", "ASCII", "UTF-32LE"})
        qelssl::Deleter{}(QEL_X509Name_GetItems(a, charset, '?'));
    qelssl::CFree{}(QEL_X509Name_Print(a, "UTF-8", 0));
    qelssl::CFree{}(QEL_X509Name_Print(a, "CP1250", XN_FLAG_ONELINE));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    qelssl::Owner<X509_NAME> a(d2i_X509_NAME(nullptr, &p, static_cast<long>(size)));
    if (a == nullptr)
        return 0;
    long rest = static_cast<long>(size - static_cast<size_t>(p - data));
    qelssl::Owner<X509_NAME> b(rest > 0 ? d2i_X509_NAME(nullptr, &p, rest) : nullptr);
    Exercise(a.get(), b ? b.get() : a.get());
    return 0;
}
