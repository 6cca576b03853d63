// TspName and X509CrlName: the eight attribute fields, the serialNumber
// prefix rule, texts, hashes, DER and comparison.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/X509CrlName.h"
#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspName.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslCert.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

using Name = qelssl::Owner<X509_NAME>;

// Builds a name whose entries stand in the order given, duplicates included. Each field must be a
// short or long name that OpenSSL knows, because the result of adding an entry is not checked.
Name MakeName(const Entries& entries) {
    Name name(X509_NAME_new());
    // Location -1 with set 0 appends each entry as a new RDN at the end. The tests on repeated
    // fields and on the X.500 text rely on that order.
    for (const auto& e : entries)
        X509_NAME_add_entry_by_txt(name.get(), e.first.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.second.data()),
                                   static_cast<int>(e.second.size()), -1, 0);
    return name;
}

TEST(ValidationNames, FieldsLastEntryWins) {
    QELTsp2_Initialize(0);
    const Name n = MakeName({{"C", "CZ"},
                             {"ST", "Praha"},
                             {"L", "Praha 1"},
                             {"O", "Org"},
                             {"OU", "First"},
                             {"OU", "Second"},
                             {"CN", "Jan Nov\xC3\xA1k"},
                             {"emailAddress", "jan@example.cz"},
                             {"serialNumber", "QEL - 42"}});
    // The constructor gets a borrowed pointer: n still owns the X509_NAME and is encoded again
    // below.
    const QELTsp2Lib::TspName t(n.get());
    EXPECT_EQ(t.GetCountry(), L"CZ");
    EXPECT_EQ(t.GetStateOrProvince(), L"Praha");
    EXPECT_EQ(t.GetLocality(), L"Praha 1");
    EXPECT_EQ(t.GetOrganization(), L"Org");
    EXPECT_EQ(t.GetOrganizationalUnit(), L"Second");
    EXPECT_EQ(t.GetCommonName(), L"Jan Nov\u00E1k");
    EXPECT_EQ(t.GetEmailAddress(), L"jan@example.cz");
    // The field getter drops the six characters "QEL - ", while the X.500 text below keeps the
    // value as entered, along with both OU entries.
    EXPECT_EQ(t.GetSerialNumber(), L"42");
    EXPECT_EQ(t.GetStringX500(),
              L"C=CZ,ST=Praha,L=Praha 1,O=Org,OU=First,OU=Second,CN=Jan Nov\u00E1k,emailAddress=jan@example.cz,"
              L"serialNumber=QEL - 42");

    // The hash is SHA-1 of the name's DER, as openssl computes it.
    unsigned char* der = nullptr;
    // With a null der, i2d_X509_NAME allocates the buffer itself and derOwner takes it over. The
    // digest has to be computed before derOwner is reset, as der dangles afterwards.
    const int len = i2d_X509_NAME(n.get(), &der);
    qelssl::OpensslBytes derOwner(der);
    const std::string sha1 =
        tolvane_testing::OpensslOutput({"dgst", "-sha1", "-binary"}, std::string(reinterpret_cast<char*>(der), len));
    derOwner.reset();
    const auto hash = t.GetSHA1Hash();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hash.GetData()), hash.GetSize()), sha1);
    // SHA-1 gives 20 bytes, written as two hex digits each.
    EXPECT_EQ(t.GetSHA1HashHex().size(), 40u);

    const QELTsp2Lib::TspName copy(t);
    EXPECT_EQ(copy.GetOrganizationalUnit(), L"Second");
    // A copy holds an X509_NAME of its own, so the two objects can be changed or destroyed
    // independently.
    EXPECT_NE(copy.GetX509Name(), t.GetX509Name());
    QELTsp2Lib::TspName assigned;
    assigned = t;
    QELTsp2Lib::TspName& self = assigned;
    // Self-assignment must not release the name before it is copied; the serial number is read
    // afterwards to prove it survived.
    assigned = self;
    EXPECT_EQ(assigned.GetSerialNumber(), L"42");
    assigned.Reset();
    EXPECT_EQ(assigned.GetX509Name(), nullptr);
    EXPECT_TRUE(assigned.GetCountry().empty());

    // Moving hands the name over and leaves the source empty.
    QELTsp2Lib::TspName source(t);
    // The raw address shows that a move passes on the same X509_NAME instead of duplicating it. It
    // is only compared, never dereferenced.
    const X509_NAME* held = source.GetX509Name();
    QELTsp2Lib::TspName moved(std::move(source));
    EXPECT_EQ(moved.GetX509Name(), held);
    EXPECT_EQ(moved.GetCommonName(), L"Jan Nov\u00E1k");
    // Move assignment into an object that Reset has emptied; the same address must arrive here
    // after two moves.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.GetX509Name(), held);
    EXPECT_EQ(assigned.GetStringX500(), t.GetStringX500());
    EXPECT_EQ(moved.GetX509Name(), nullptr);  // the source is left empty
    EXPECT_TRUE(moved.GetCommonName().empty());
}

TEST(ValidationNames, SerialNumberPrefixRule) {
    const std::pair<std::string, std::wstring> cases[] = {
        {"QEL - 123", L"123"}, {"QEL - ", L""}, {"QEL-123", L"-"}, {"QEL - x", L"x"},
        {"Q", L"-"},           {"123", L"-"},   {"QEL -", L"-"},   {"QELX- 1", L"-"},
    };
    // An accepted prefix with nothing behind it still counts as a value: "QEL - " stores an empty
    // text over the marker. "QEL-123" lacks the spaces, is refused, and leaves "-" from the first
    // entry.
    for (const auto& c : cases) {
        // A stored value replaces the marker "-"; a refused one leaves it.
        const Name n = MakeName({{"serialNumber", "QEL - -"}, {"serialNumber", c.first}});
        const QELTsp2Lib::TspName t(n.get());
        EXPECT_EQ(t.GetSerialNumber(), c.second) << c.first;
    }
}

TEST(ValidationNames, EmptyNamesAndErrors) {
    // Neither DC nor title feeds one of the attribute getters checked here, yet both must show up
    // in the X.500 text.
    const Name dcOnly = MakeName({{"DC", "example"}, {"title", "Boss"}});
    const QELGetOneCrlLib::X509CrlName c(dcOnly.get());
    EXPECT_TRUE(c.GetCommonName().empty());
    EXPECT_TRUE(c.GetCountry().empty());
    EXPECT_EQ(c.GetStringX500(), L"DC=example,title=Boss");

    // Without a parsed name the getters return empty results instead of throwing, and two such
    // objects do not count as equal.
    const QELGetOneCrlLib::X509CrlName empty, other;
    EXPECT_TRUE(empty.GetStringX500().empty());
    EXPECT_TRUE(empty.GetSHA1Hash().IsEmpty());
    EXPECT_TRUE(empty.GetSHA1HashHex().empty());
    EXPECT_TRUE(empty.Export().IsEmpty());
    EXPECT_FALSE(empty.Equals(other));

    try {
        // The cast gives the null pointer a definite type for choosing the constructor.
        // ADD_FAILURE is reached only if nothing is thrown.
        QELTsp2Lib::TspName t(static_cast<const X509_NAME*>(nullptr));
        ADD_FAILURE();
    } catch (const QELTsp2Lib::TspException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 102);
        EXPECT_EQ(std::wstring(e.GetErrorMessage()), L"pName=NULL");
    }
    QELGetOneCrlLib::X509CrlName target;
    EXPECT_THROW(target.ParseX509Name(nullptr), QELGetOneCrlLib::CrlException);
}

TEST(ValidationNames, CrlNameDerAndEquality) {
    const Name a = MakeName({{"C", "CZ"}, {"CN", "Issuer"}});
    const Name b = MakeName({{"C", "CZ"}, {"CN", "issuer"}});  // equal after OpenSSL's canonical form
    const Name c = MakeName({{"C", "SK"}, {"CN", "Issuer"}});
    const QELGetOneCrlLib::X509CrlName na(a.get()), nb(b.get()), nc(c.get());
    EXPECT_TRUE(na.Equals(nb));
    EXPECT_FALSE(na.Equals(nc));
    unsigned char* der = nullptr;
    const int len = i2d_X509_NAME(a.get(), &der);
    qelssl::OpensslBytes derOwner(der);
    // Export must match the plain DER with "Issuer" spelled as entered; the canonical form, which
    // folds case, matters only to Equals.
    const auto exported = na.Export();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(exported.GetData()), exported.GetSize()),
              std::string(reinterpret_cast<char*>(der), len));
}

}  // namespace
