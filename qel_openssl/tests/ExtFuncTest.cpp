// Extension functions: subject alternative names (built with the openssl
// command and read back, added, compared), general-name lists, CRL
// distribution points, certificate policies and extended key usages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "NamesTestSupport.h"
#include "qel_openssl/qel_errentry.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_x509ext.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

using namespace names_test;

namespace {

// The texts of QEL_X509Ext_SubjectAltName_GetData; a failure throws.
std::vector<std::string> GetData(const X509_EXTENSION* ext, int type, const char* filter = nullptr) {
    // The returned list ends with a null pointer. An extension without a matching name still gives
    // a list, whose first pointer is null, so an empty vector means "nothing found" and only a
    // null list throws. The texts are copied out because the owner gives the list back on return.
    qelssl::MallocTextList texts(QEL_X509Ext_SubjectAltName_GetData(ext, type, filter));
    if (!texts)
        throw std::runtime_error("GetData failed");
    std::vector<std::string> out;
    for (char** p = texts.get(); *p; ++p)
        out.emplace_back(*p);
    return out;
}

// An extension made by OpenSSL's own configuration parser.
ExtPtr Conf(int nid, const char* value) {
    // The context has no issuer, no subject and no configuration database, so a value that refers
    // to a configuration section cannot be resolved here. That is why the test of directory names
    // goes through the openssl command and a configuration file instead.
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&ctx);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext)
        throw std::runtime_error(std::string("cannot make extension ") + value);
    return ext;
}

// Gives the DER value inside the extension, without the extension's OID or critical flag. Two
// results can therefore be equal although one extension is critical and the other is not; the
// tests check that flag on its own. The length is passed along because DER may hold zero bytes.
std::string ExtDer(const X509_EXTENSION* ext) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

// A certificatePolicies extension listing the policy OIDs.
ExtPtr Policies(const std::vector<const char*>& oids) {
    qelssl::Owner<CERTIFICATEPOLICIES> policies(CERTIFICATEPOLICIES_new());
    for (const char* oid : oids) {
        // The entry is completed before it is pushed, and the stack keeps the pointer itself, not
        // a copy, so from the push on it belongs to the policy list. The second argument of
        // OBJ_txt2obj accepts only the dotted form, so a short name in the OID list would not be
        // looked up.
        POLICYINFO* info = POLICYINFO_new();
        qelssl::Release(info->policyid);
        info->policyid = OBJ_txt2obj(oid, 1);
        sk_POLICYINFO_push(policies.get(), info);
    }
    // The list is encoded into a new non-critical extension, which does not need the list any more
    // once it is made.
    return ExtPtr(X509V3_EXT_i2d(NID_certificate_policies, 0, policies.get()));
}

using GenNamesPtr = qelssl::Owner<GENERAL_NAMES>;

// X509V3_EXT_d2i picks the decoded type by the extension's own OID and returns it untyped, so the
// cast holds only for extensions that are a list of general names, such as subjectAltName. The
// result is a separate object, and a value that does not decode gives null.
GenNamesPtr Decode(const X509_EXTENSION* ext) {
    return GenNamesPtr(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext))));
}

}  // namespace

// Both sides start from the same certificate: openssl's text listing is cut into lists by type,
// and each list must equal what GetData returns for that type. The expected values thus come from
// another reader of the same bytes, including the spelling of IP addresses. Names of one type must
// keep their order in the extension.
TEST(SubjectAltName, ReadsBackWhatOpensslReqAddedItemByItem) {
    tolvane_testing::TempDir dir;
    std::string config = dir.File("san.cnf");
    // The directory name is given as a reference to a section, so its parts have to stand in this
    // file. The dn section may stay empty because the subject is given on the command line.
    tolvane_testing::WriteFile(config, "[req]\ndistinguished_name=dn\n[dn]\n[dir_sect]\nC=CZ\nO=Acme\nCN=Dir\n");
    auto made = tolvane_testing::MakeSelfSignedCert(
        dir.Path(), "san", "/CN=x",
        {"-config", config, "-addext",
         "subjectAltName=email:a@b.cz,DNS:www.acme.cz,URI:http://acme.cz/x,IP:192.168.0.1,IP:2001:db8::1,"
         "otherName:1.3.6.1.4.1.97531.4.6;UTF8:user-1,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:jan@acme.cz,"
         "DNS:second.cz,dirName:dir_sect,IP:10.0.0.255"});
    CertPtr cert = CertFromDer(made.der);
    // The search starts before the first extension with -1. The extension found still belongs to
    // the certificate, so cert has to live as long as ext is used.
    const X509_EXTENSION* ext = X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1));
    ASSERT_NE(nullptr, ext);

    // openssl's own listing, split into items by type.
    std::string listing =
        tolvane_testing::OpensslOutput({"x509", "-in", made.pemPath, "-noout", "-ext", "subjectAltName"});
    // Three cuts leave just the items: the heading line goes first, then the indentation, then the
    // line ends at the tail, which would otherwise stick to the last item.
    listing = listing.substr(listing.find('\n') + 1);
    listing.erase(0, listing.find_first_not_of(' '));
    listing.erase(listing.find_last_not_of("\n") + 1);
    std::map<int, std::vector<std::string>> byType;
    const std::pair<const char*, int> prefixes[] = {
        {"email:", GEN_EMAIL}, {"DNS:", GEN_DNS}, {"URI:", GEN_URI}, {"IP Address:", GEN_IPADD}};
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find(", ", start);
        std::string item = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? listing.size() : end + 2;
        // The prefix is cut off, since GetData returns the bare value. An item with none of these
        // prefixes, such as the directory name, is left out and is checked separately below.
        for (const auto& [prefix, type] : prefixes)
            if (item.rfind(prefix, 0) == 0)
                byType[type].push_back(item.substr(strlen(prefix)));
        // The value of an other-name follows the first "::", and the text before it is the type.
        // Only the value is kept, because GetData returns values without their type.
        if (item.rfind("othername:", 0) == 0)
            byType[GEN_OTHERNAME].push_back(item.substr(item.find("::") + 2));
    }
    // Guards the splitting itself: two DNS names went in, so any other count means that the
    // listing was not understood and the comparisons below would prove nothing.
    ASSERT_EQ(2u, byType[GEN_DNS].size()) << listing;
    for (int type : {GEN_EMAIL, GEN_DNS, GEN_URI, GEN_IPADD, GEN_OTHERNAME})
        EXPECT_EQ(byType[type], GetData(ext, type)) << "type " << type << " in " << listing;

    // The other-name filter compares the dotted type exactly.
    EXPECT_EQ(std::vector<std::string>{"user-1"}, GetData(ext, GEN_OTHERNAME, "1.3.6.1.4.1.97531.4.6"));
    EXPECT_EQ(std::vector<std::string>{"jan@acme.cz"}, GetData(ext, GEN_OTHERNAME, "1.3.6.1.4.1.311.20.2.3"));
    // The filter lacks the last arc, ".6", of a type that is present. The answer is an empty list
    // and not a failure, since the helper would have thrown on null.
    EXPECT_EQ(std::vector<std::string>{}, GetData(ext, GEN_OTHERNAME, "1.3.6.1.4.1.97531.4"));

    NamePtr dirName(QEL_X509Ext_SubjectAltName_GetDirectoryName(ext));
    ASSERT_NE(nullptr, dirName);
    EXPECT_EQ((std::vector<std::string>{"CZ", "Acme", "Dir"}), Values(dirName.get()));

    // GetData returns texts only, so a directory name is refused here although the extension has
    // one; it is read with GetDirectoryName. The number 9 lies just past the general-name types,
    // which end at 8, and is traced as unknown.
    Trace trace;
    EXPECT_EQ(nullptr, QEL_X509Ext_SubjectAltName_GetData(ext, GEN_DIRNAME, nullptr));
    EXPECT_TRUE(trace.Has("nepodporovany typ dirname"));
    EXPECT_EQ(nullptr, QEL_X509Ext_SubjectAltName_GetData(ext, 9, nullptr));
    EXPECT_TRUE(trace.Has("nepodporovany typ unknown"));
}

// The addresses are built from raw bytes because the configuration parser would not accept one of
// five bytes. Such an address yields an empty text but keeps its place in the list. The 16-byte
// one is written as eight groups in upper-case hex, without leading zeros and without "::", so the
// bytes 00 0A become "A".
TEST(SubjectAltName, IpAddressTextsAndDataThatDoesNotDecode) {
    GenNamesPtr names(GENERAL_NAMES_new());
    for (const std::string& bytes : {std::string("\x01\x02\x03\x04\x05", 5), std::string("\0\0\0\0", 4),
                                     std::string("\xFE\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x0A", 16)}) {
        ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(ip, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        GENERAL_NAME* gn = GENERAL_NAME_new();
        // Ownership moves up step by step: the general name takes over the octet string, and the
        // list then takes over the general name. Only the list has to be freed afterwards.
        GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
        sk_GENERAL_NAME_push(names.get(), gn);
    }
    ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
    // The extension carries its own encoded bytes, so the list can go before anything is read
    // back.
    names.reset();
    EXPECT_EQ((std::vector<std::string>{"", "0.0.0.0", "FE80:0:0:0:0:0:0:A"}), GetData(ext.get(), GEN_IPADD));

    // A BIT STRING is no list of general names.
    ExtPtr bad = Conf(NID_key_usage, "digitalSignature");
    EXPECT_EQ(nullptr, QEL_X509Ext_SubjectAltName_GetData(bad.get(), GEN_DNS, nullptr));
    EXPECT_EQ(nullptr, QEL_X509Ext_SubjectAltName_GetDirectoryName(bad.get()));
    // A valid list without a directory name gives null as well, so a null result alone does not
    // tell "none there" from "does not decode".
    ExtPtr noDir = Conf(NID_subject_alt_name, "DNS:a.cz");
    EXPECT_EQ(nullptr, QEL_X509Ext_SubjectAltName_GetDirectoryName(noDir.get()));
}

TEST(SubjectAltName, OtherNameValuesAreReadOnlyAsCharacterStrings) {
    // Wide strings come as UTF-8; a value of another type is skipped.
    ExtPtr ext = Conf(NID_subject_alt_name,
                      "otherName:1.2.3.4;UTF8:a,otherName:1.2.3.4;INTEGER:5,otherName:1.2.3.4;BMPSTRING:b,"
                      "otherName:1.2.3.4;OCTETSTRING:x,otherName:1.2.3.4;IA5STRING:c,"
                      "otherName:1.2.3.4;UNIVERSALSTRING:d");
    // Six values go in and four come out. The INTEGER and the OCTET STRING leave no empty place
    // behind, unlike an IP address of a wrong length, so a position in the result need not be the
    // position in the extension.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), GetData(ext.get(), GEN_OTHERNAME));
}

// Each Add call returns a new extension and leaves its input as it was; a null input starts a new
// list. Whole encodings are compared with those of OpenSSL's parser, so the order of names and the
// string types must agree as well as the texts.
TEST(SubjectAltName, AddAppendsToANewNonCriticalExtension) {
    ExtPtr one(QEL_X509Ext_SubjectAltName_AddEmail(nullptr, "a@b.cz"));
    ASSERT_NE(nullptr, one);
    ExtPtr two(QEL_X509Ext_SubjectAltName_AddOtherName(one.get(), "1.3.6.1.4.1.97531.4.6", "id-1"));
    ASSERT_NE(nullptr, two);
    // The same list as OpenSSL's own parser makes from the same items.
    ExtPtr expected = Conf(NID_subject_alt_name, "email:a@b.cz,otherName:1.3.6.1.4.1.97531.4.6;UTF8:id-1");
    EXPECT_EQ(ExtDer(expected.get()), ExtDer(two.get()));
    // The value is taken as UTF-8 as it is.
    ExtPtr utf8(QEL_X509Ext_SubjectAltName_AddOtherName(nullptr, "1.3.6.1.4.1.97531.4.6", "\xC5\xA1"));
    EXPECT_EQ(std::vector<std::string>{"\xC5\xA1"}, GetData(utf8.get(), GEN_OTHERNAME));
    EXPECT_EQ(NID_subject_alt_name, OBJ_obj2nid(X509_EXTENSION_get_object(two.get())));
    EXPECT_EQ(1u, static_cast<unsigned>(sk_GENERAL_NAME_num(Decode(one.get()).get())));  // input unchanged

    ExtPtr critical = Conf(NID_subject_alt_name, "critical,DNS:x.cz");
    ASSERT_TRUE(X509_EXTENSION_get_critical(critical.get()));
    // The critical flag of the input is not carried over, while its names are kept in front of the
    // new one. A caller who needs a critical extension has to set the flag again on the result.
    ExtPtr added(QEL_X509Ext_SubjectAltName_AddEmail(critical.get(), "c@d.cz"));
    ASSERT_NE(nullptr, added);
    EXPECT_FALSE(X509_EXTENSION_get_critical(added.get()));
    EXPECT_EQ(ExtDer(Conf(NID_subject_alt_name, "DNS:x.cz,email:c@d.cz").get()), ExtDer(added.get()));

    EXPECT_EQ(nullptr, QEL_X509Ext_SubjectAltName_AddOtherName(nullptr, "msUPN", "x"));  // dotted form only
    Trace trace;
    ExtPtr basic = Conf(NID_basic_constraints, "CA:FALSE");
    // An extension of another kind is refused, not replaced by a fresh list.
    EXPECT_EQ(nullptr, QEL_X509Ext_SubjectAltName_AddEmail(basic.get(), "a@b.cz"));
    EXPECT_TRUE(trace.Has("parametry funkce -'x509ext' neobsahuje subjectAltName"));
}

// The result is the number of differences, 0 when the lists hold the same names in whatever order,
// or -1 on bad input. Equal names are paired first, then leftovers of the same type, and what
// still has no partner is reported alone. In the first case the email pairs fully although it
// stands at index 0 and 1, and the two DNS names form one difference.
TEST(SubjectAltName, CompareMatchesFullyThenByTypeAndReportsTheRest) {
    struct Case {
        const char* a;
        const char* b;
        // As the cases show, an entry has four 16-bit fields: reason and index for the first
        // extension, then the same for the second. 0x0007000100070000 says that index 1 of the
        // first and index 0 of the second agree in type but not in value, reason 7.
        // 0x0000FFC700040001 says that index 1 of the second has no partner of its type, reason 4;
        // the side without a name has reason 0 and FFC7 as its index.
        std::vector<uint64_t> entries;
    } cases[] = {
        {"email:a@x,DNS:b.cz", "DNS:c.cz,email:a@x", {0x0007000100070000ull}},
        {"email:a@x", "email:a@x,URI:http://u", {0x0000FFC700040001ull}},
        {"DNS:a.cz,DNS:b.cz", "DNS:b.cz,DNS:a.cz", {}},
        {"email:a@x,email:b@x", "email:c@x", {0x0007000000070000ull, 0x000400010000FFC7ull}},
        // Two other-names are of one type whatever their type OIDs.
        {"otherName:1.2.3.4;UTF8:v", "otherName:1.2.3.5;UTF8:v", {0x0007000000070000ull}},
        {"URI:http://u,DNS:a.cz", "email:a@x", {0x000400000000FFC7ull, 0x000400010000FFC7ull, 0x0000FFC700040000ull}},
    };
    for (const auto& c : cases) {
        ExtPtr a = Conf(NID_subject_alt_name, c.a), b = Conf(NID_subject_alt_name, c.b);
        // A marker that is never dereferenced. It lets the test tell a call that stored null from
        // one that left the variable alone.
        uint64_t* const notSet = reinterpret_cast<uint64_t*>(1);
        uint64_t* errors = notSet;
        int n = QEL_X509Ext_SubjectAltName_Compare(a.get(), b.get(), &errors);
        // Ownership is taken before the assertions, which leave the test at once on failure, so
        // the array is freed on that path too. The marker must not reach the owner, because it is
        // no allocated block.
        qelssl::MallocOwner<uint64_t> errorsOwner(errors != notSet ? errors : nullptr);
        ASSERT_EQ(static_cast<int>(c.entries.size()), n) << c.a << " / " << c.b;
        if (c.entries.empty()) {
            // With no differences there is no array at all, so a caller has to look at the count
            // before reading the first element.
            EXPECT_EQ(nullptr, errors);
            continue;
        }
        ASSERT_NE(nullptr, errors);
        // Element 0 holds the number of entries and the entries start at 1, so an array for two
        // differences has three elements.
        EXPECT_EQ(c.entries, std::vector<uint64_t>(errors + 1, errors + 1 + errors[0])) << c.a << " / " << c.b;
        errorsOwner.reset();
        // The array is optional; the count must be the same without it.
        EXPECT_EQ(n, QEL_X509Ext_SubjectAltName_Compare(a.get(), b.get(), nullptr));
    }
    ExtPtr san = Conf(NID_subject_alt_name, "email:a@x");
    EXPECT_EQ(0, QEL_X509Ext_SubjectAltName_Compare(san.get(), san.get(), nullptr));

    {
        // What the trace says about each difference.
        Trace kept(1);
        ExtPtr a = Conf(NID_subject_alt_name, "DNS:a.cz,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u");
        ExtPtr b = Conf(NID_subject_alt_name, "DNS:b.cz,URI:http://u");
        // The two DNS names are paired by type and count once, while the other-name and the URI
        // have no partner and count once each, which makes 3.
        EXPECT_EQ(3, QEL_X509Ext_SubjectAltName_Compare(a.get(), b.get(), nullptr));
        std::string dump = kept.Dump();
        for (const char* line : {"pocet polozek v datech Ext#1: 2", "pocet polozek v datech Ext#2: 2",
                                 "Ext1: index=0 type=dns reason='value not matched'",
                                 "Ext1: index=1 type=othername(msUPN) reason='type not matched'",
                                 "Ext2: index=1 type=uri reason='type not matched'", "pocet nesparovanych polozek: 3"})
            EXPECT_NE(std::string::npos, dump.find(line)) << line << "\n" << dump;
    }

    ExtPtr basic = Conf(NID_basic_constraints, "CA:FALSE");
    Trace trace;
    // Bad input gives -1, so it cannot be taken for a count. The two calls swap the wrong
    // extension to show that the trace names the right argument.
    EXPECT_EQ(-1, QEL_X509Ext_SubjectAltName_Compare(basic.get(), san.get(), nullptr));
    EXPECT_TRUE(trace.Has("parametry funkce -'ext1' neobsahuje subjectAltName"));
    EXPECT_EQ(-1, QEL_X509Ext_SubjectAltName_Compare(san.get(), basic.get(), nullptr));
    EXPECT_TRUE(trace.Has("parametry funkce -'ext2' neobsahuje subjectAltName"));
    EXPECT_EQ(-1, QEL_X509Ext_SubjectAltName_Compare(nullptr, san.get(), nullptr));
}

// The second function answers 0 both for a name that is no other-name and for an other-name whose
// type OID has no NID; only the type function tells these apart. An index outside the list gives
// -1 from both: with three names, 3 is the first one too many.
TEST(GeneralNames, TypeAndOtherNameNidByIndex) {
    QEL_Obj_AddAll();
    ExtPtr ext =
        Conf(NID_subject_alt_name, "DNS:a.cz,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@x,otherName:1.2.3.4.5;UTF8:v");
    GenNamesPtr names = Decode(ext.get());
    struct Case {
        int index, type, nid;
    } cases[] = {{0, GEN_DNS, 0}, {1, GEN_OTHERNAME, NID_ms_upn}, {2, GEN_OTHERNAME, 0}, {3, -1, -1}, {-1, -1, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.type, QEL_X509Ext_GeneralNames_GetDataType(names.get(), c.index)) << c.index;
        EXPECT_EQ(c.nid, QEL_X509Ext_GeneralNames_GetOthernameOidAsNid(names.get(), c.index)) << c.index;
    }
    EXPECT_EQ(-1, QEL_X509Ext_GeneralNames_GetDataType(nullptr, 0));
    EXPECT_EQ(-1, QEL_X509Ext_GeneralNames_GetOthernameOidAsNid(nullptr, 0));
}

// Each step feeds the result of the one before into the next call. Adding a URI that is already
// there still returns a new extension, with an unchanged encoding.
TEST(CrlDistributionPoints, AddUriAppendsOnePointPerNewUri) {
    ExtPtr one(QEL_X509Ext_CRLDistributionPoints_AddURI(nullptr, "http://a.cz/1.crl"));
    ASSERT_NE(nullptr, one);
    // OpenSSL's parser makes one distribution point per URI, too.
    EXPECT_EQ(ExtDer(Conf(NID_crl_distribution_points, "URI:http://a.cz/1.crl").get()), ExtDer(one.get()));
    ExtPtr same(QEL_X509Ext_CRLDistributionPoints_AddURI(one.get(), "http://a.cz/1.crl"));
    ASSERT_NE(nullptr, same);
    EXPECT_EQ(ExtDer(one.get()), ExtDer(same.get()));
    ExtPtr two(QEL_X509Ext_CRLDistributionPoints_AddURI(same.get(), "http://b.cz/2.crl"));
    ASSERT_NE(nullptr, two);
    // The repeated URI is now the first of two points, so the whole list has to be searched and
    // not only its last point.
    ExtPtr three(QEL_X509Ext_CRLDistributionPoints_AddURI(two.get(), "http://a.cz/1.crl"));
    ASSERT_NE(nullptr, three);
    std::string expected =
        ExtDer(Conf(NID_crl_distribution_points, "URI:http://a.cz/1.crl,URI:http://b.cz/2.crl").get());
    EXPECT_EQ(expected, ExtDer(two.get()));
    EXPECT_EQ(expected, ExtDer(three.get()));
    EXPECT_FALSE(X509_EXTENSION_get_critical(three.get()));

    Trace trace;
    ExtPtr san = Conf(NID_subject_alt_name, "DNS:a.cz");
    EXPECT_EQ(nullptr, QEL_X509Ext_CRLDistributionPoints_AddURI(san.get(), "http://a.cz/1.crl"));
    EXPECT_TRUE(trace.Has("parametry funkce -'x509ext' neobsahuje crlDistributionPoints"));
    EXPECT_EQ(nullptr, QEL_X509Ext_CRLDistributionPoints_AddURI(one.get(), nullptr));
}

// The return code and the index answer different questions: 0 with index -1 means that the search
// ran and found nothing, while -1 means that it could not run. The first match wins: the first
// pattern fits the policies at 1 and 2 and gives 1.
TEST(CertificatePolicies, FindByPatternOrExactOid) {
    ExtPtr ext = Policies({"1.2.3.4", "1.3.6.1.4.1.97531.1.2", "1.3.6.1.4.1.97531.3"});
    struct Case {
        const char* text;
        int regex;
        int rc;
        int index;
    } cases[] = {
        {"^1\\.3\\.6\\.1\\.4\\.1\\.97531\\.", 1, 0, 1},
        {"97531\\.3$", 1, 0, 2},
        {"^1\\.2", 1, 0, 0},  // a prefix match counts
        {"^2\\.", 1, 0, -1},
        {"(", 1, -1, -1},
        {"1.3.6.1.4.1.97531.3", 0, 0, 2},
        {"1.3.6.1.4.1.97531", 0, 0, -1},  // exact comparison: a prefix finds nothing
        {"^1\\.2", 0, 0, -1},
    };
    for (const auto& c : cases) {
        // The start value is neither a valid index nor -1, so the check below shows that the index
        // is written even when nothing is found or the pattern does not compile.
        int index = 99;
        EXPECT_EQ(c.rc, QEL_X509Ext_CertificatePolicies_FindPolicy(ext.get(), c.text, c.regex, &index)) << c.text;
        EXPECT_EQ(c.index, index) << c.text;
    }
    // An extension that does not decode as policies fails, as it does in the
    // other readers.
    int index = 99;
    ExtPtr san = Conf(NID_subject_alt_name, "DNS:a.cz");
    EXPECT_EQ(-1, QEL_X509Ext_CertificatePolicies_FindPolicy(san.get(), "1", 0, &index));
    EXPECT_EQ(-1, index);
    // Empties OpenSSL's error queue, so that nothing the refused extension may have left there is
    // carried into the calls below.
    ERR_clear_error();
    Trace trace;
    EXPECT_EQ(-1, QEL_X509Ext_CertificatePolicies_FindPolicy(ext.get(), nullptr, 0, &index));
    EXPECT_EQ(-1, QEL_X509Ext_CertificatePolicies_FindPolicy(ext.get(), "1", 0, nullptr));
    EXPECT_TRUE(trace.Has("parametr funkce je NULL"));
    // A pattern that does not compile is reported with the failing function, apart from the
    // message for a missing argument.
    EXPECT_EQ(-1, QEL_X509Ext_CertificatePolicies_FindPolicy(ext.get(), "(", 1, &index));
    EXPECT_TRUE(trace.Has("func=regcomp rc="));
}

TEST(ExtendedKeyUsage, IsSetByNidNameOrOid) {
    // Has to come first, because the table looks up an OID that OpenSSL knows only after this
    // call.
    ASSERT_EQ(0, QEL_Obj_AddAll());
    ExtPtr ext = Conf(NID_ext_key_usage, "serverAuth,clientAuth,1.3.6.1.4.1.311.10.3.12");
    struct Case {
        const char* text;
        int nid;
        // 1 means that the usage is listed, 0 that it is not, and -1 that the question could not
        // be answered. Callers must not treat the result as a plain truth value, since -1 would
        // count as set.
        int result;
    } cases[] = {
        {nullptr, NID_client_auth, 1},
        {nullptr, NID_email_protect, 0},
        {"serverAuth", NID_undef, 1},
        {"1.3.6.1.5.5.7.3.1", NID_email_protect, 1},  // the text wins over the NID
        {"1.3.6.1.4.1.311.10.3.12", NID_undef, 1},    // registered by the layer
        {"codeSigning", NID_client_auth, 0},
        {"1.2.3.4.5.6.7", NID_client_auth, -1},  // unknown to OpenSSL
        {nullptr, NID_undef, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, QEL_X509Ext_ExtendedKeyUsage_IsSet(ext.get(), c.text, c.nid)) << (c.text ? c.text : "nid");

    // An OID without a NID is an error and not a "no", even though such a usage is plainly missing
    // from the list; the trace gives the text that was not recognised.
    Trace trace;
    EXPECT_EQ(-1, QEL_X509Ext_ExtendedKeyUsage_IsSet(ext.get(), "1.2.3.4.5.6.7", 0));
    EXPECT_TRUE(trace.Has("parametr funkce obsahuje neznamy OID '1.2.3.4.5.6.7'"));
    ExtPtr san = Conf(NID_subject_alt_name, "DNS:a.cz");
    EXPECT_EQ(-1, QEL_X509Ext_ExtendedKeyUsage_IsSet(san.get(), nullptr, NID_client_auth));
    EXPECT_EQ(-1, QEL_X509Ext_ExtendedKeyUsage_IsSet(nullptr, nullptr, NID_client_auth));
}
