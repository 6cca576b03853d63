// Names of certificates made with the openssl command: one-line printing
// against `openssl x509 -subject -nameopt`, the SHA-1 identities against
// `openssl asn1parse -strparse -out` and sha1sum, and the CP1250 forms
// against the iconv command and the code page's table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <openssl/x509.h>

#include "NamesTestSupport.h"
#include "qel_openssl/qel_x509name.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

using namespace names_test;
using tolvane_testing::OpensslOutput;

namespace {

struct CertSpec {
    const char* stem;
    const char* subject;
    bool utf8;           // -utf8 with openssl's default string mask (UTF8String values)
    const char* sorted;  // values in the fixed attribute order, concatenated; nullptr: not hashable
};

// "plain" uses the string mask "default": PrintableString, IA5String,
// T61String and BMPString values.
const CertSpec kCerts[] = {
    {"plain", "/C=CZ/ST=Praha/L=Praha 4/O=Acme, a.s./OU=IT+serialNumber=42/CN=Jan Novak/emailAddress=jan@acme.cz",
     false, "CZJan NovakPrahaPraha 4Acme, a.s.ITjan@acme.cz42"},
    {"utf8",
     "/C=CZ/O=P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88, "
     "a.s./CN=Ji\xC5\x99\xC3\xAD "
     "Dvo\xC5\x99\xC3\xA1k/OU=\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 \xE2\x82\xAC/L=a<b>;c=d+street=#x "
     "/emailAddress=j@x.cz",
     true,
     "CZJi\xC5\x99\xC3\xAD Dvo\xC5\x99\xC3\xA1k"
     "a<b>;c=d#x P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88, a.s."
     "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 \xE2\x82\xAC"
     "j@x.cz"},
    {"czech", "/C=CZ/O=\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88/CN=Dvo\xC5\x99\xC3\xA1k", true,
     "CZDvo\xC5\x99\xC3\xA1k\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88"},
    // BMPString (O), T61String (the CNs), a multi-valued RDN, a leading '#',
    // a trailing blank, and an attribute type OpenSSL cannot name (known to
    // the req command only through its configuration).
    {"mixed", "/C=CZ/O=Dvo\xC5\x99\xC3\xA1k/CN=caf\xC3\xA9/CN=#1 x /OU=IT+serialNumber=42/unknownAttribute=v w", false,
     nullptr},
};

using tolvane_testing::HexLower;

// The data goes to the command on standard input, so the expected digest is computed outside the
// library that is being tested.
std::string Sha1sum(const std::string& data) {
    auto r = tolvane_testing::Run({"sha1sum"}, data);
    if (r.exitCode != 0)
        throw std::runtime_error("sha1sum failed");
    // sha1sum prints the digest first and a file name after it. The 40 lower-case hex digits are
    // the 20 digest bytes, ready to compare with HexLower.
    return r.out.substr(0, 40);
}

// Offset of the subject in the DER of a certificate, from asn1parse's
// listing: the element of the to-be-signed part after the validity.
std::string SubjectOffset(const std::string& derPath) {
    // A listing line starts with the element's offset and depth, for example "  158:d=2  hl=2".
    // The text before the first colon, without the padding blanks, is the result, here "158". It
    // stays text because -strparse takes it as an argument.
    std::istringstream lines(OpensslOutput({"asn1parse", "-inform", "DER", "-in", derPath}));
    std::string line;
    bool afterValidity = false;
    while (std::getline(lines, line)) {
        // The issuer is at depth 2 as well, so depth alone does not find the subject. The validity
        // times lie one level deeper, and the next element back at depth 2 is the subject. The
        // blank after the digit keeps depth 30 from matching as 3.
        if (line.find(":d=3 ") != std::string::npos && line.find("UTCTIME") != std::string::npos)
            afterValidity = true;
        else if (afterValidity && line.find(":d=2 ") != std::string::npos)
            return line.substr(0, line.find(':')).erase(0, line.find_first_not_of(' '));
    }
    throw std::runtime_error("no subject in asn1parse listing");
}

}  // namespace

// Making certificates runs external commands, so they are made once for the suite and shared by
// its tests, which just read them.
class NameOpenssl : public ::testing::Test {
protected:
    // The folder must exist first: the configuration file and the certificates are written into
    // it.
    static void SetUpTestSuite() {
        dir_ = new tolvane_testing::TempDir;
        std::string config = dir_->File("mask-default.cnf");
        // The configuration serves two ends: string_mask=default gives the older string types, and
        // the oid_section lets the req command accept the name unknownAttribute. The [dn] section
        // stays empty since the subject comes from the specification.
        tolvane_testing::WriteFile(config,
                                   "oid_section=oids\n[oids]\nunknownAttribute=1.3.6.1.4.1.55555.1\n"
                                   "[req]\ndistinguished_name=dn\nstring_mask=default\n[dn]\n");
        // Keyed by stem, so stems must be unique; a repeated one would replace the earlier
        // certificate.
        certs_ = new std::map<std::string, tolvane_testing::OpensslCert>;
        for (const auto& spec : kCerts) {
            // -utf8 is passed for both kinds, since subjects such as "mixed" hold UTF-8 bytes too.
            // What spec.utf8 decides is whether the configuration with the other string mask is
            // added.
            std::vector<std::string> args{"-utf8"};
            if (!spec.utf8)
                args.insert(args.end(), {"-config", config});
            (*certs_)[spec.stem] = tolvane_testing::MakeSelfSignedCert(dir_->Path(), spec.stem, spec.subject, args);
        }
    }
    static void TearDownTestSuite() {
        // Plain static pointers have no destructor to run, so both objects are deleted by hand.
        delete certs_;
        delete dir_;
    }

    // at() throws for an unknown stem, where operator[] would quietly add an empty certificate.
    static const tolvane_testing::OpensslCert& Cert(const std::string& stem) { return certs_->at(stem); }
    static CertPtr Load(const std::string& stem) { return CertFromDer(Cert(stem).der); }

    // The subject as the openssl command prints it, without the "subject=" label and the final
    // newline. Anything else in the output throws.
    static std::string OpensslSubject(const std::string& stem, const std::string& nameopt) {
        std::string out = OpensslOutput({"x509", "-in", Cert(stem).pemPath, "-noout", "-subject", "-nameopt", nameopt});
        const std::string prefix = "subject=";
        if (out.compare(0, prefix.size(), prefix) != 0 || out.empty() || out.back() != '\n')
            throw std::runtime_error("unexpected subject line: " + out);
        // With "subject=CN=x" and a newline, 13 - 8 - 1 leaves the 4 characters "CN=x". Just one
        // newline is cut, so a blank at the end of the last value survives.
        return out.substr(prefix.size(), out.size() - prefix.size() - 1);
    }

    static tolvane_testing::TempDir* dir_;
    static std::map<std::string, tolvane_testing::OpensslCert>* certs_;
};

tolvane_testing::TempDir* NameOpenssl::dir_ = nullptr;
std::map<std::string, tolvane_testing::OpensslCert>* NameOpenssl::certs_ = nullptr;

// The first two layouts share one nameopt text, which ties flags 0 to the number written out in
// the second.
TEST_F(NameOpenssl, PrintEqualsOpensslNameoptWithEscapesResolved) {
    // Our text resolves the RFC 2253 escapes, so the openssl side is asked
    // for the same layout without escaping (UTF-8 output).
    const struct {
        int flags;
        const char* nameopt;
    } layouts[] = {
        {0, "sep_comma_plus,dump_unknown,dump_der,utf8"},
        {16843543, "sep_comma_plus,dump_unknown,dump_der,utf8"},  // what 0 stands for
        {XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_SPC_EQ, "sep_comma_plus_space,space_eq,utf8"},
        {XN_FLAG_SEP_SPLUS_SPC | XN_FLAG_DN_REV | XN_FLAG_FN_LN, "sep_semi_plus_space,dn_rev,lname,utf8"},
        {XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_OID, "sep_comma_plus,oid,utf8"},
        {static_cast<int>(XN_FLAG_RFC2253), "sep_comma_plus,dn_rev,dump_unknown,dump_der,utf8"},
        // Quoting instead of escapes stays in the text.
        {static_cast<int>(XN_FLAG_ONELINE), "oneline,-esc_msb"},
    };
    for (const auto& spec : kCerts) {
        CertPtr cert = Load(spec.stem);
        for (const auto& layout : layouts) {
            // The null check has to come before the comparison, which would otherwise read a
            // string through a null pointer.
            TextPtr text(QEL_X509Name_Print(X509_get_subject_name(cert.get()), "UTF-8", layout.flags));
            ASSERT_NE(nullptr, text) << spec.stem << " " << layout.nameopt;
            EXPECT_EQ(OpensslSubject(spec.stem, layout.nameopt), text.get()) << spec.stem << " " << layout.nameopt;
        }
    }
}

TEST_F(NameOpenssl, PrintInCp1250EqualsIconvOfTheUtf8TextOrFails) {
    for (const char* stem : {"plain", "czech", "mixed"}) {
        auto iconv = tolvane_testing::Run({"iconv", "-f", "UTF-8", "-t", "CP1250"},
                                          OpensslSubject(stem, "sep_comma_plus,dump_unknown,dump_der,utf8"));
        // A zero exit code confirms that the whole text exists in CP1250, so the bytes from iconv
        // are a full expected value.
        ASSERT_EQ(0, iconv.exitCode) << iconv.err;
        CertPtr cert = Load(stem);
        TextPtr text(QEL_X509Name_Print(X509_get_subject_name(cert.get()), "CP1250", 0));
        ASSERT_NE(nullptr, text) << stem;
        EXPECT_EQ(iconv.out, text.get()) << stem;
    }
    // Greek letters are not in the code page: printing has no replacement.
    CertPtr cert = Load("utf8");
    EXPECT_EQ(nullptr, QEL_X509Name_Print(X509_get_subject_name(cert.get()), "CP1250", 0));
}

TEST_F(NameOpenssl, ItemsInSingleByteSetsReplaceMissingCharacters) {
    CertPtr cert = Load("utf8");
    struct Case {
        const char* charset;
        int replacement;
        // Just the attributes listed here are compared.
        std::map<std::string, std::string> values;  // by OID
    } cases[] = {
        {"CP1250",
         '?',
         {{"2.5.4.10", "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2, a.s."},
          {"2.5.4.11", "?????? \x80"},
          {"2.5.4.3", "Ji\xF8\xED Dvo\xF8\xE1k"},
          {"2.5.4.7", "a<b>;c=d"},
          {"2.5.4.6", "CZ"}}},
        {"ASCII", ' ', {{"2.5.4.3", "Ji   Dvo  k"}, {"2.5.4.11", "        "}, {"2.5.4.9", "#x "}}},
    };
    for (const auto& c : cases) {
        qelssl::Owner<QEL_X509NAME_ITEM*> items(
            QEL_X509Name_GetItems(X509_get_subject_name(cert.get()), c.charset, c.replacement));
        ASSERT_NE(nullptr, items) << c.charset;
        // One value per OID is enough because the "utf8" subject has no attribute type twice.
        std::map<std::string, std::string> got;
        for (QEL_X509NAME_ITEM** p = items.get(); *p; ++p)
            got[(*p)->oid] = (*p)->value;
        // The map holds copies of the texts, so the items can go before the comparison.
        items.reset();
        for (const auto& [oid, value] : c.values)
            EXPECT_EQ(value, got[oid]) << c.charset << " " << oid;
    }

    // T61String and BMPString values come out in UTF-8 like the others.
    CertPtr mixed = Load("mixed");
    qelssl::Owner<QEL_X509NAME_ITEM*> items(QEL_X509Name_GetItems(X509_get_subject_name(mixed.get()), "UTF-8", '?'));
    ASSERT_NE(nullptr, items);
    // A list instead of a map, as "mixed" has two CNs and the entry order is checked too.
    std::vector<std::string> values;
    for (QEL_X509NAME_ITEM** p = items.get(); *p; ++p)
        values.push_back((*p)->value);
    items.reset();
    // "42" comes before "IT" although the subject names OU first: DER sorts the members of a
    // multi-valued RDN by their encoding, and these two first differ in the last OID byte, 05 for
    // serialNumber and 0B for OU.
    std::vector<std::string> expected{"CZ", "Dvo\xC5\x99\xC3\xA1k", "caf\xC3\xA9", "#1 x ", "42", "IT", "v w"};
    EXPECT_EQ(expected, values);
}

TEST_F(NameOpenssl, Sha1IdentitiesEqualAsn1parseAndSha1sum) {
    for (const auto& spec : kCerts) {
        if (spec.sorted == nullptr)
            continue;
        const auto& cert = Cert(spec.stem);
        std::string subjectFile = dir_->File(std::string(spec.stem) + ".subject.der");
        // -strparse starts at the subject's offset and -out writes that element's DER, which is
        // what the plain SHA-1 identity covers.
        OpensslOutput({"asn1parse", "-inform", "DER", "-in", cert.derPath, "-strparse", SubjectOffset(cert.derPath),
                       "-noout", "-out", subjectFile});
        std::string subjectDer = tolvane_testing::ReadFile(subjectFile);

        CertPtr x509 = Load(spec.stem);
        const X509_NAME* name = X509_get_subject_name(x509.get());
        unsigned char md[20];
        // The functions return the length of the hashed data, not of the digest.
        EXPECT_EQ(static_cast<int>(subjectDer.size()), QEL_X509Name_SHA1(name, md, sizeof md)) << spec.stem;
        EXPECT_EQ(Sha1sum(subjectDer), HexLower(md, sizeof md)) << spec.stem;

        std::string sorted = spec.sorted;
        EXPECT_EQ(static_cast<int>(sorted.size()), QEL_X509Name_SHA1_SortDNInUTF8(name, md, sizeof md, nullptr))
            << spec.stem;
        EXPECT_EQ(Sha1sum(sorted), HexLower(md, sizeof md)) << spec.stem;

        // "ID-123" adds its 6 bytes after the sorted values, so "plain" goes from 48 to 54.
        EXPECT_EQ(static_cast<int>(sorted.size() + 6),
                  QEL_X509Name_SHA1_SortDNInUTF8AndIdentification(name, "ID-123", md, sizeof md));
        EXPECT_EQ(Sha1sum(sorted + "ID-123"), HexLower(md, sizeof md)) << spec.stem;
    }
}
