// "GetCertVal" through Tolvane_ProcessJSON on certificates made with
// `openssl ca`: every certificate-only value against what the openssl
// command prints (-serial, -dates, -ext, -text, -subject -nameopt), the
// date command (UTC, Europe/Prague, the long date in each GUI language) and
// asn1crypto (OIDs, QC statements, the interconnection extension), and the
// failures of the name list.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <json/json.h>

#include "CertSupport.h"
#include "DateSupport.h"
#include "JsonSupport.h"
#include "QELCrypt2/QELCrypt2.h"
#include "tolvane_testing/pki/QcStatementConfig.h"
#include "tolvane_testing/common/Requirements.h"

using cert_tests::SmallPki;
using json_tests::Answer;
using json_tests::Call;
using json_tests::Parse;
using json_tests::Request;
using tolvane_testing::Needed;
using tolvane_testing::OpensslCert;
using tolvane_testing::OpensslOutput;

namespace {

// Initialised before main runs, so a lacking tool shows up ahead of the first test. Python runs
// the asn1crypto script that Expected calls, and the zone file is what makes local times in kZone
// meaningful: without tzdata, date would fall back to UTC for an unknown zone.
const bool kNeeds =
    tolvane_testing::RequireBeforeTests({{Needed::Program, "openssl", "openssl"},
                                         {Needed::Program, "date", "coreutils"},
                                         {Needed::File, cert_tests::kPython, "python3"},
                                         {Needed::File, "/usr/share/zoneinfo/Europe/Prague", "tzdata"}});

// Shared by the fixture's zone member and the date command in Expected. The _LOCALTIME values only
// compare equal while both sides use the same zone.
constexpr const char kZone[] = "Europe/Prague";
// Seconds in a day. Unix time counts no leap seconds, so dividing a difference of two times by
// this gives whole days.
constexpr long kDay = 86400;

// The names whose values come from the certificate alone, without the XML
// forms.
const std::vector<std::string> kCertificateNames = {"SN_DEC",
                                                    "SN_HEX",
                                                    "KEYLENGTH",
                                                    "CERT_INTERCON",
                                                    "NOT_BEFORE",
                                                    "NOT_BEFORE_LOCALTIME",
                                                    "NOT_BEFORE_SHORTDATE",
                                                    "NOT_BEFORE_SHORTDATE_LOCALTIME",
                                                    "NOT_BEFORE_LONGDATE",
                                                    "NOT_BEFORE_LONGDATE_LOCALTIME",
                                                    "NOT_AFTER",
                                                    "NOT_AFTER_LOCALTIME",
                                                    "NOT_AFTER_SHORTDATE",
                                                    "NOT_AFTER_SHORTDATE_LOCALTIME",
                                                    "NOT_AFTER_LONGDATE",
                                                    "NOT_AFTER_LONGDATE_LOCALTIME",
                                                    "SUBJECT_KEYID",
                                                    "AUTHORITY_KEYID",
                                                    "SIGNATURE_ALG_OID",
                                                    "CERT_QCSTATEMENS",
                                                    "CERT_POLICIES",
                                                    "KEY_USAGE",
                                                    "TIMEVALID",
                                                    "DAYS_TO_NOTAFTER",
                                                    "DAYS_FROM_NOTBEFORE",
                                                    "DN",
                                                    "QEL_CARDNUMBER"};
const std::vector<std::string> kKeyInfoNames = {"PROVIDER_NAME", "PROVIDER_TYPE", "KEY_SPEC", "CONTAINER_NAME"};

// Starts from an explicit array value so that an empty list is sent as [] and not as null. The
// order of the names is kept.
Json::Value Names(const std::vector<std::string>& names) {
    Json::Value array(Json::arrayValue);
    for (const std::string& name : names)
        array.append(name);
    return array;
}

// Takes the names as JSON, not as strings, so that NameListRules can send a number or a nested
// array. It sets no ProviderName; BadInput adds one itself.
Json::Value CertValIn(const std::string& pem, const Json::Value& names) {
    Json::Value in(Json::objectValue);
    in["X509PEM"] = pem;
    in["Property"] = names;
    return in;
}

// Writes the same form as the literal dates in SetUpTestSuite, such as 20240101000000Z. gmtime_r
// ignores the time zone the fixture sets, so the Z suffix is true in any zone.
std::string Utc(time_t t) {
    char text[32];
    struct tm parts {};
    gmtime_r(&t, &parts);
    strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
    return text;
}

// The text after the first line that starts with `header`, with the
// indentation removed; empty when openssl printed no such line.
std::string ExtensionBody(const std::string& printed, const std::string& header) {
    const size_t at = printed.find(header);
    if (at == std::string::npos)
        return std::string();
    // The value stands on the line below the header, so whatever follows the header on its own
    // line, such as "critical", is passed over. From "X509v3 Key Usage: critical" and an indented
    // "Digital Signature, CRL Sign" the result is "Digital Signature, CRL Sign". Only that one
    // line is taken.
    const size_t start = printed.find_first_not_of(' ', printed.find('\n', at) + 1);
    return printed.substr(start, printed.find('\n', start) - start);
}

// "AB:CD:..." as openssl prints key identifiers, in lower case without
// separators.
std::string KeyId(std::string text) {
    // The prefix is optional because the subject identifier is printed without it, while openssl
    // may print it for the authority's. "keyid:AB:CD" and "AB:CD" both give "abcd", and an empty
    // text stays empty, which is the expected value for a certificate without the extension.
    if (text.rfind("keyid:", 0) == 0)
        text.erase(0, 6);
    std::string out;
    for (char c : text)
        if (c != ':')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The key usage bits of the names openssl prints, in the layout of the
// protocol (decipherOnly in the second byte).
unsigned KeyUsageBits(const std::string& names) {
    // The first eight usages fill the low byte and decipherOnly is the top bit of the next one.
    // All nine together give 0xFF + 0x8000 = 33023, the number FixedValues expects for the "full"
    // certificate.
    static const std::map<std::string, unsigned> kBits = {
        {"Digital Signature", 0x80}, {"Non Repudiation", 0x40}, {"Key Encipherment", 0x20},
        {"Data Encipherment", 0x10}, {"Key Agreement", 0x08},   {"Certificate Sign", 0x04},
        {"CRL Sign", 0x02},          {"Encipher Only", 0x01},   {"Decipher Only", 0x8000}};
    unsigned bits = 0;
    size_t start = 0;
    // An empty text never enters the loop and gives 0, the value for a certificate without key
    // usage. After the last name, start becomes size + 2, which ends the loop.
    while (start < names.size()) {
        size_t end = names.find(", ", start);
        if (end == std::string::npos)
            end = names.size();
        const std::string name = names.substr(start, end - start);
        // An unknown name fails the test but adds no bit; the count check in the next statement
        // keeps at() from throwing, so the remaining names are still read.
        EXPECT_TRUE(kBits.count(name)) << name;
        bits |= kBits.count(name) ? kBits.at(name) : 0;
        start = end + 2;
    }
    return bits;
}

// Keeps the order of the list, so the comparison also covers the order of the OIDs. An empty list
// gives an empty string.
std::string Joined(const Json::Value& list) {
    std::string out;
    for (const Json::Value& item : list)
        out += (out.empty() ? "" : "|") + item.asString();
    return out;
}

// newlocale only builds a locale object and leaves the process locale alone, so asking has no
// effect on the code under test. LC_TIME is enough because only the day and month names depend on
// the language.
bool LocaleInstalled(const std::string& name) {
    locale_t installed = newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(nullptr));
    if (installed)
        freelocale(installed);
    return installed != nullptr;
}

// The values of kCertificateNames for one certificate as the tools we did
// not write give them; the long dates in `language`.
Json::Value Expected(const OpensslCert& cert, const std::string& language, time_t now) {
    const std::string pem = cert.pemPath;
    // The arguments are taken by value because the common ones are inserted in front of them.
    // -noout keeps the PEM text out of what the callers cut apart.
    const auto x509 = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"x509", "-in", pem, "-noout"});
        return OpensslOutput(args);
    };
    // Without the variable the path is relative, so the script is found only when the tests run
    // from the source root.
    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    const tolvane_testing::ProcessResult oracle = tolvane_testing::Run(
        {cert_tests::kPython, std::string(source ? source : ".") + "/Tolvane/tests/certval_oracle.py", cert.derPath});
    // An EXPECT, since the fatal ASSERT macros need a function that returns void.
    EXPECT_EQ(0, oracle.exitCode) << oracle.err;
    const Json::Value asn1 = Parse(oracle.out);
    Json::Value expected(Json::objectValue);
    std::string serial = x509({"-serial"});
    // Cuts "serial=FF" and its line end down to "FF". The same two steps are used below for the
    // dates and the subject.
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find_last_not_of('\n') + 1);
    expected["SN_HEX"] = serial;
    expected["SN_DEC"] = asn1["serial"];
    std::smatch bits;
    const std::string text = x509({"-text"});
    EXPECT_TRUE(std::regex_search(text, bits, std::regex(R"(Public-Key: \((\d+) bit\))")));
    expected["KEYLENGTH"] = bits[1].str();
    // A certificate without the interconnection extension still gets the object, with both numbers
    // 0 and no ID or ProductName member.
    Json::Value intercon(Json::objectValue);
    intercon["CertCount"] = 0;
    intercon["MasterCert"] = 0;
    expected["CERT_INTERCON"] = asn1.isMember("interconnection") ? asn1["interconnection"] : intercon;

    const std::string longLocale = language + ".UTF-8";
    for (const char* which : {"NOT_BEFORE", "NOT_AFTER"}) {
        // The comparison goes through std::string because two const char pointers would compare
        // addresses. The ISO form ends in Z, so the date command reads the time as UTC whatever
        // zone it prints in.
        std::string iso =
            x509({which == std::string("NOT_BEFORE") ? "-startdate" : "-enddate", "-dateopt", "iso_8601"});
        iso = iso.substr(iso.find('=') + 1);
        iso.erase(iso.find_last_not_of('\n') + 1);
        const std::string name = which;
        const auto date = [&](const char* format, const char* zone, const std::string& locale) {
            return date_tests::DateCommand({"-d", iso, std::string("+") + format}, zone, locale);
        };
        expected[name] = date("%Y%m%d%H%M%S", "UTC", "C");
        expected[name + "_LOCALTIME"] = date("%Y%m%d%H%M%S", kZone, "C");
        expected[name + "_SHORTDATE"] = date("%d.%m.%Y %H:%M:%S", "UTC", "C");
        expected[name + "_SHORTDATE_LOCALTIME"] = date("%d.%m.%Y %H:%M:%S", kZone, "C");
        expected[name + "_LONGDATE"] = date("%A %d. %B %Y %H:%M:%S", "UTC", longLocale);
        expected[name + "_LONGDATE_LOCALTIME"] = date("%A %d. %B %Y %H:%M:%S", kZone, longLocale);
        // %s prints seconds since 1970 and so does not depend on the zone.
        const long at = std::stol(date("%s", "UTC", "C"));
        if (name == "NOT_BEFORE") {
            // C++ division rounds towards zero, so a negative remainder takes one more day off to
            // round down. A certificate that starts in an hour gives 0 - 1 = -1, not 0.
            expected["DAYS_FROM_NOTBEFORE"] = std::to_string((now - at) / kDay - ((now - at) % kDay < 0 ? 1 : 0));
            // The NOT_BEFORE round must come first: it sets the value, and the NOT_AFTER round can
            // only turn it to 0. The notBefore second counts as valid, the notAfter second no
            // longer does.
            expected["TIMEVALID"] = now >= at ? "1" : "0";
        } else {
            // Rounded down like the days above. For "p384", which ended ten and a half days ago,
            // the quotient is -10 and the remainder negative, which gives -11.
            expected["DAYS_TO_NOTAFTER"] = std::to_string((at - now) / kDay - ((at - now) % kDay < 0 ? 1 : 0));
            if (now >= at)
                expected["TIMEVALID"] = "0";
        }
    }
    // One call prints the four extensions, and ExtensionBody picks each by its header. One that
    // the certificate lacks comes back empty, which turns into "" for the identifiers and the card
    // number and "0" for the key usage.
    const std::string ext = x509({"-ext", "subjectKeyIdentifier,authorityKeyIdentifier,keyUsage,nsComment"});
    expected["SUBJECT_KEYID"] = KeyId(ExtensionBody(ext, "X509v3 Subject Key Identifier"));
    expected["AUTHORITY_KEYID"] = KeyId(ExtensionBody(ext, "X509v3 Authority Key Identifier"));
    expected["KEY_USAGE"] = std::to_string(KeyUsageBits(ExtensionBody(ext, "X509v3 Key Usage")));
    expected["QEL_CARDNUMBER"] = ExtensionBody(ext, "Netscape Comment");
    expected["SIGNATURE_ALG_OID"] = asn1["sig_oid"];
    // This member is not in kCertificateNames: it comes along with SIGNATURE_ALG_OID for
    // RSASSA-PSS. It is added only then, because the test compares the full set of member names.
    if (asn1.isMember("pss_hash"))
        expected["SIGNATURE_ALG_HASH_OID"] = asn1["pss_hash"];
    expected["CERT_QCSTATEMENS"] = Joined(asn1["qc"]);
    expected["CERT_POLICIES"] = Joined(asn1["policies"]);
    // X509_NAME_print_ex with the RFC 2253 escapes undone: the name's own
    // order, short names, comma and plus separators, UTF-8.
    std::string dn = x509({"-subject", "-nameopt", "sep_comma_plus,dump_unknown,dump_der,esc_ctrl,utf8"});
    // The first equals sign is the one after "subject"; those inside the name stay, so
    // "subject=CN=PSS" becomes "CN=PSS".
    dn = dn.substr(dn.find('=') + 1);
    dn.erase(dn.find_last_not_of('\n') + 1);
    expected["DN"] = dn;
    return expected;
}

// Three certificates are issued once for the suite and only read by the tests: "full" has every
// extension the values draw on, "pss" lacks most of them, and "p384" has expired. Library settings
// outlive a single test, so they are reset before and after each one.
class JsonCertValTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The authority's extensions are known once the crypto library has
        // registered their objects, as Tolvane_Initialize does.
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        pki = new SmallPki();
        const time_t now = time(nullptr);
        tolvane_testing::CertSpec full;
        // The two escapes are the UTF-8 bytes of one accented letter. A hex escape runs on over
        // following hex digits, so it ends here only because "k" is not one; a letter from a to f
        // would need a split literal.
        full.subject = "/CN=Jan Nov\xC3\xA1k/O=Tolvane Tests/C=CZ";
        // The top bit is set, so DER stores the number as 00 FF to keep it positive. The values
        // must still read FF and 255.
        full.serialHex = "FF";
        // FixedValues compares the end date literally, and its TIMEVALID of 1 holds while the
        // clock is between these two dates.
        full.startDate = "20240101000000Z";
        full.endDate = "20301231235959Z";
        // From "[ic]" on, the entries are no longer extensions but lines of a configuration
        // section that "ASN1:SEQUENCE:ic" refers to. A new extension must go before that header,
        // or openssl would read it as part of the sequence.
        full.extensions = {
            "basicConstraints=critical,CA:false",
            "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,"
            "keyCertSign,cRLSign,encipherOnly,decipherOnly",
            "certificatePolicies=1.2.203.7064.1.1.369.2,1.3.6.1.4.1.97531.1.1",
            "subjectKeyIdentifier=hash",
            "authorityKeyIdentifier=keyid:always",
            "nsComment=1234567890123",
            "1.3.6.1.4.1.97531.4.7=ASN1:SEQUENCE:ic",
            "1.3.6.1.5.5.7.1.3=ASN1:SEQUENCE:qcs",
            "[ic]",
            "id=UTF8String:IC-7",
            "count=INTEGER:2",
            "master=BOOLEAN:TRUE",
            "product=UTF8String:Tolvane Card"};
        // Added after the "[ic]" entries because this text too is made of section lines, the ones
        // "ASN1:SEQUENCE:qcs" needs.
        for (const std::string& line : Lines(tolvane_testing::QcStatementsSection({"compliance", "sscd", "qctype"})))
            full.extensions.push_back(line);
        certs["full"] = pki->Issue("full", full);

        tolvane_testing::CertSpec pss;
        pss.subject = "/CN=PSS/O=Tolvane Tests";
        // Too large for a 64-bit integer, so SN_DEC needs big number conversion. The leading 7F
        // leaves the sign bit clear, and DER adds no extra byte.
        pss.serialHex = "7F0102030405060708090A0B0C0D0E0F10111213";  // 20 bytes
        // Switches both identifiers off, so that the empty values are covered.
        pss.extensions = {"subjectKeyIdentifier=none", "authorityKeyIdentifier=none"};
        pss.sigopts = {"rsa_padding_mode:pss", "rsa_pss_saltlen:32"};
        pss.endDate = Utc(now + 400 * kDay);
        certs["pss"] = pki->Issue("pss", pss);

        tolvane_testing::CertSpec expired;
        expired.subject = "/CN=Expired P-384";
        expired.serialHex = "0100";
        expired.extensions = SmallPki::EndExtensions();
        expired.startDate = Utc(now - 40 * kDay);
        // The extra half day keeps the count away from a full-day boundary: it stays -11 for the
        // next twelve hours, however long the tests take to get there.
        expired.endDate = Utc(now - 10 * kDay - kDay / 2);
        // Only the subject's key is P-384. The signature is the issuer's, which is why FixedValues
        // expects an RSA signature OID next to a key length of 384.
        certs["p384"] = pki->Issue("p384", expired, "ec-p384");
    }
    static void TearDownTestSuite() {
        certs.clear();
        delete pki;
        pki = nullptr;
    }

    // The code page matters for the accented subject and for the Czech and Slovak day and month
    // names, which the tools print in UTF-8.
    void SetUp() override {
        ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true,"CodePage":"UTF-8"}})").result);
    }
    void TearDown() override { Call(R"({"Method":"SetProperty","IN":{"Reset":true}})"); }

    // Drops empty lines and keeps a last line that has no line end: "a\n\nb" gives "a" and "b".
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            if (end > start)
                lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        if (start < text.size())
            lines.push_back(text.substr(start));
        return lines;
    }

    // at() throws for a misspelt name, where the index operator would quietly add an empty
    // certificate to the shared map.
    static std::string Pem(const char* name) { return tolvane_testing::ReadFile(certs.at(name).pemPath); }

    static Answer CertVal(const std::string& pem, const Json::Value& names) {
        return Call(Request("GetCertVal", CertValIn(pem, names)));
    }

    static SmallPki* pki;
    static std::map<std::string, OpensslCert> certs;
    // As a member it is set before SetUp and lasts until after TearDown, so each request of a test
    // runs in this zone.
    date_tests::ScopedZone zone{kZone};
};

SmallPki* JsonCertValTest::pki = nullptr;
std::map<std::string, OpensslCert> JsonCertValTest::certs;

}  // namespace

// Every certificate-only name in each GUI language, against the tools. A
// language whose locale the system lacks skips only its row.
TEST_F(JsonCertValTest, ValuesEqualWhatTheToolsPrint) {
    for (const char* language : {"en_US", "cs_CZ", "sk_SK"}) {
        SCOPED_TRACE(language);
        if (!LocaleInstalled(std::string(language) + ".UTF-8")) {
            std::printf("[  SKIPPED ROW ] %s.UTF-8 is not generated (scripts/install-deps.sh generates it)\n",
                        language);
            continue;
        }
        // The raw string ends with the opening quote of the value, and the last literal closes it.
        // The setting holds for all three certificates of the row.
        ASSERT_EQ(0, Call(std::string(R"({"Method":"SetProperty","IN":{"GUILanguage":")") + language + "\"}}").result);
        for (const char* name : {"full", "pss", "p384"}) {
            SCOPED_TRACE(name);
            // Taken just before the request, so that the expected day counts and TIMEVALID are
            // worked out for nearly the same moment as the library's.
            const time_t before = time(nullptr);
            const Answer answer = CertVal(Pem(name), Names(kCertificateNames));
            ASSERT_EQ(0, answer.result) << answer.error;
            const Json::Value out = Parse(answer.response);
            const Json::Value expected = Expected(certs.at(name), language, before);
            // Comparing the name sets finds surplus members as well as absent ones; the loop below
            // then names each value that differs.
            EXPECT_EQ(expected.getMemberNames(), out.getMemberNames()) << answer.response;
            for (const std::string& member : expected.getMemberNames())
                EXPECT_EQ(expected[member], out[member]) << member;
        }
    }
}

// The fixed points of the protocol, also without any locale but C.
TEST_F(JsonCertValTest, FixedValues) {
    ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"GUILanguage":"en_US"}})").result);
    Answer answer = CertVal(Pem("full"), Names({"SN_HEX", "SN_DEC", "NOT_AFTER", "NOT_AFTER_SHORTDATE",
                                                "NOT_AFTER_LONGDATE", "KEY_USAGE", "TIMEVALID", "CERT_INTERCON"}));
    ASSERT_EQ(0, answer.result) << answer.error;
    // Both sides are parsed first, so spacing and member order do not count. 33023 is 0x80FF, all
    // nine key usages.
    EXPECT_EQ(Parse(R"({"SN_HEX": "FF", "SN_DEC": "255", "NOT_AFTER": "20301231235959",
                        "NOT_AFTER_SHORTDATE": "31.12.2030 23:59:59",
                        "NOT_AFTER_LONGDATE": "Tuesday 31. December 2030 23:59:59", "KEY_USAGE": "33023",
                        "TIMEVALID": "1",
                        "CERT_INTERCON": {"ID": "IC-7", "CertCount": 2, "MasterCert": 1,
                                          "ProductName": "Tolvane Card"}})"),
              Parse(answer.response));

    answer = CertVal(Pem("p384"), Names({"TIMEVALID", "DAYS_TO_NOTAFTER", "KEYLENGTH", "SIGNATURE_ALG_OID"}));
    ASSERT_EQ(0, answer.result) << answer.error;
    // The end date lies ten and a half days back, and rounding down gives -11. The OID is SHA-256
    // with RSA, from the issuer's key.
    EXPECT_EQ(Parse(R"({"TIMEVALID": "0", "DAYS_TO_NOTAFTER": "-11", "KEYLENGTH": "384",
                        "SIGNATURE_ALG_OID": "1.2.840.113549.1.1.11"})"),
              Parse(answer.response));

    // RSASSA-PSS names its hash; PKCS#1 v1.5 writes no hash member.
    answer = CertVal(Pem("pss"), Names({"SIGNATURE_ALG_OID", "SUBJECT_KEYID", "CERT_INTERCON", "KEY_USAGE"}));
    // The hash OID, that of SHA-256, appears although it was not asked for. Absent extensions
    // still give their members, with an empty or zero value.
    EXPECT_EQ(Parse(R"({"SIGNATURE_ALG_OID": "1.2.840.113549.1.1.10",
                        "SIGNATURE_ALG_HASH_OID": "2.16.840.1.101.3.4.2.1", "SUBJECT_KEYID": "",
                        "CERT_INTERCON": {"CertCount": 0, "MasterCert": 0}, "KEY_USAGE": "0"})"),
              Parse(answer.response));
}

// The summary XML: well-formed (xmllint), the same text in Base64, and with
// no provider no key information.
TEST_F(JsonCertValTest, XmlForms) {
    const Answer answer = CertVal(Pem("full"), Names({"TO_XML", "TO_XML_IN_BASE64"}));
    ASSERT_EQ(0, answer.result) << answer.error;
    const Json::Value out = Parse(answer.response);
    const std::string xml = out["TO_XML"].asString();
    EXPECT_NE(std::string::npos, xml.find("<qelpki>")) << xml;
    // The Base64 text must be a single line, and -A makes openssl decode it as one.
    EXPECT_EQ(std::string::npos, out["TO_XML_IN_BASE64"].asString().find('\n'));
    EXPECT_EQ(xml, OpensslOutput({"base64", "-d", "-A"}, out["TO_XML_IN_BASE64"].asString()));
    const tolvane_testing::ProcessResult lint = tolvane_testing::Run({"xmllint", "--noout", "-"}, xml);
    EXPECT_EQ(0, lint.exitCode) << lint.err;
}

// Names are exact: a failure keeps the members written before it; a name
// listed twice is written once; key information needs a provider.
TEST_F(JsonCertValTest, NameListRules) {
    // Each row gives the name list as raw JSON with the exact result, response and error text. A
    // failing row's response shows where processing stopped: the members before the bad name are
    // there.
    const struct {
        const char* what;
        const char* names;
        long result;
        const char* response;
        const char* error;
    } rows[] = {
        {"lower case", R"(["SN_HEX", "sn_dec"])", 1, R"({"SN_HEX": "FF"})",
         "ProcessJSON::GetCertVal: Unsupported requested property [sn_dec]"},
        {"the correct spelling is unknown", R"(["CERT_QCSTATEMENTS"])", 1, "{}",
         "ProcessJSON::GetCertVal: Unsupported requested property [CERT_QCSTATEMENTS]"},
        {"a number converts to its text", R"(["SN_DEC", 7])", 1, R"({"SN_DEC": "255"})",
         "ProcessJSON::GetCertVal: Unsupported requested property [7]"},
        {"an array is no name", R"(["SN_DEC", ["SN_HEX"]])", 1, R"({"SN_DEC": "255"})",
         "ProcessJSON: Unexpected type [array] of member inside [Property], expected type [string]"},
        {"listed twice", R"(["SN_DEC", "SN_DEC"])", 0, R"({"SN_DEC": "255"})", ""},
        {"key information without a provider", R"(["PROVIDER_NAME", "PROVIDER_TYPE", "KEY_SPEC", "CONTAINER_NAME"])", 0,
         "{}", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Call(R"({"Method":"SetProperty","IN":{"Reset":true,"CodePage":"UTF-8"}})");
        // Parsed from the row's text because Names could only build a list of strings.
        const Answer answer = CertVal(Pem("full"), Parse(row.names));
        EXPECT_EQ(row.result, answer.result);
        // Even a failed name list gives a response, unlike the import failures in BadInput.
        ASSERT_TRUE(answer.responded);
        EXPECT_EQ(Parse(row.response), Parse(answer.response));
        EXPECT_EQ(row.error, answer.error);
    }
}

// An empty or broken PEM text passes the presence check and fails in the
// certificate import (exception path: no response); an unknown provider is
// a handled failure.
TEST_F(JsonCertValTest, BadInput) {
    // The last input is the start of a real certificate, cut off before its END line.
    for (const std::string& pem : {std::string(), std::string("not a certificate"), Pem("full").substr(0, 200)}) {
        SCOPED_TRACE(pem);
        const Answer answer = CertVal(pem, Names({"SN_HEX"}));
        EXPECT_EQ(1, answer.result);
        EXPECT_FALSE(answer.responded);
        // rfind from position 0 tests for a prefix. Only the prefix is fixed, since the rest
        // depends on how the import failed.
        EXPECT_EQ(0u, answer.error.rfind("JsonApi::GetCertVal: ", 0)) << answer.error;
    }
    Json::Value in = CertValIn(Pem("full"), Names({"SN_HEX"}));
    in["ProviderName"] = "No such provider";
    const Answer answer = Call(Request("GetCertVal", in));
    EXPECT_EQ(1, answer.result);
    // The handled failure still answers, with an empty object, because the provider is refused
    // before any value is written.
    EXPECT_EQ("{}", answer.response);
    EXPECT_EQ("ProcessJSON::GetCertVal: Failed to get provider [No such provider]", answer.error);
}
