// The certificate summary against certificates made with the openssl
// command: every field compared with what `openssl x509` and `openssl
// asn1parse` show (RSA, DSA, DH, EC and RSA-PSS keys, a 20-byte serial,
// UTF-8 and hostile names, every key usage, the authority's private
// extensions, QC statements, validity before 1970 and after 2049), the
// decimal serial checked by `openssl prime`, the exact tagged text of one
// certificate, and the tagged text of hostile names read back by xmllint.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QELCertMgrc/Utils.h"
#include "QELPKIParser/Certificate.h"
#include "QELPKIParser/PKIParserException.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/pki/QcStatementConfig.h"
#include "tolvane_testing/common/TempDir.h"

using QELPKIParser::Certificate;
using QELPKIParser::PKIParserException;
using tolvane_testing::OpensslOutput;
using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

namespace {

// ---- the fixture ---------------------------------------------------------------------------

const char kTandorOid[] = "1.3.6.1.4.1.97531.4.3";
const char kInterconnectionOid[] = "1.3.6.1.4.1.97531.4.7";
const char kMpsvOid[] = "1.3.6.1.4.1.11801.2.1";
// An extended key usage OID of 107 characters: kept whole.
const char kLongOid[] =
    "1.3.6.1.4.1.99999.1234567890.1234567890.1234567890.1234567890.1234567890.1234567890.1234567890.1234567890.1";
// A subject with XML markup, quotes and control characters.
const char kHostileSubject[] = "/O=a<b&c\"d'e>f/CN=x\x01y\tz\nw\rv";

Strings Join(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Lines of an openssl configuration text.
Strings ConfigLines(const std::string& text) {
    Strings lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

tolvane_testing::CertSpec Spec(const std::string& subject, const Strings& extensions, const std::string& serialHex,
                               const std::string& start = "20240101000000Z",
                               const std::string& end = "20440101000000Z") {
    tolvane_testing::CertSpec spec;
    spec.subject = subject;
    spec.extensions = extensions;
    spec.serialHex = serialHex;
    spec.startDate = start;
    spec.endDate = end;
    return spec;
}

// Every part the summary reads: all nine key usages, extended key usages in
// a deliberate order, key identifiers, the three private identifiers and QC
// statements.
Strings FullExtensions() {
    const Strings own{
        "basicConstraints = critical,CA:FALSE",
        "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,"
        "keyCertSign,cRLSign,encipherOnly,decipherOnly",
        "extendedKeyUsage = serverAuth,clientAuth,1.2.3.4.5",
        "subjectKeyIdentifier = hash",
        "authorityKeyIdentifier = keyid:always",
        std::string("subjectAltName = email:kun@example.test,otherName:") + kMpsvOid + ";UTF8:MPSV-123",
        std::string(kTandorOid) + " = ASN1:VISIBLESTRING:T-42",
        std::string(kInterconnectionOid) + " = ASN1:SEQUENCE:interconnection",
        "1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs",
        "[interconnection]",
        "id = UTF8String:IC-7",
        "count = INTEGER:2",
        "master = BOOLEAN:TRUE",
        "product = UTF8String:Tolvane Card",
    };
    return Join(own, ConfigLines(tolvane_testing::QcStatementsSection({"compliance", "sscd"})));
}

void MakeKeys(const std::string& dir) {
    tolvane_testing::MakeKey(dir, "ca", "rsa");
    tolvane_testing::MakeKey(dir, "rsa", "rsa");
    tolvane_testing::MakeKey(dir, "ec", "ec");
    tolvane_testing::MakeKey(dir, "pss", "rsa-pss");
    OpensslOutput({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048", "-out",
                   dir + "/dsa.param"});
    OpensslOutput({"genpkey", "-paramfile", dir + "/dsa.param", "-out", dir + "/dsa.key"});
    OpensslOutput({"genpkey", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out", dir + "/dh.key"});
    OpensslOutput({"pkey", "-in", dir + "/dh.key", "-pubout", "-out", dir + "/dh.pub"});
}

// A Diffie-Hellman key cannot sign its request: the CA puts the key into a
// request of its own (x509 -force_pubkey).
void MakeDhCert(const std::string& dir) {
    const std::string d = dir + "/";
    OpensslOutput({"req", "-new", "-key", d + "ca.key", "-subj", "/CN=Diffie-Hellman", "-out", d + "dh.csr"});
    OpensslOutput({"x509", "-req", "-in", d + "dh.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key", "-force_pubkey",
                   d + "dh.pub", "-set_serial", "0x0DD1", "-days", "30", "-out", d + "dh.pem"});
    OpensslOutput({"x509", "-in", d + "dh.pem", "-outform", "DER", "-out", d + "dh.der"});
}

void Make(const std::string& dir) {
    using tolvane_testing::IssueCert;
    MakeKeys(dir);
    const std::string k = dir + "/";
    IssueCert(dir, "ca", k + "ca.key",
              Spec("/C=CZ/O=Tolvane Test/CN=Summary CA",
                   {"basicConstraints = critical,CA:TRUE", "keyUsage = critical,keyCertSign,cRLSign",
                    "subjectKeyIdentifier = hash"},
                   "01"));
    // A 20-byte serial, far beyond 64 bits.
    IssueCert(dir, "full", k + "rsa.key",
              Spec("/C=CZ/O=Tolvane/CN=\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88/"
                   "emailAddress=kun@example.test",
                   FullExtensions(), "7FEDCBA9876543210123456789ABCDEF01234567"),
              k + "ca.pem", k + "ca.key");
    // GeneralizedTime validity (2050 on); an authority key identifier that
    // names only the issuer and serial; the Tandor id alone.
    IssueCert(dir, "p256", k + "ec.key",
              Spec("/CN=P-256",
                   {"keyUsage = digitalSignature,nonRepudiation", "subjectKeyIdentifier = hash",
                    "authorityKeyIdentifier = issuer:always", std::string(kTandorOid) + " = ASN1:VISIBLESTRING:T-7"},
                   "010000002A", "20491231235959Z", "20500101000000Z"),
              k + "ca.pem", k + "ca.key");
    // Version 1 (no extensions), valid from before 1970.
    IssueCert(dir, "v1", k + "ec.key", Spec("/CN=Version one", {}, "00FF0A", "19650101000000Z"));
    // The interconnection id alone, without the optional product name.
    IssueCert(
        dir, "dsa", k + "dsa.key",
        Spec("/CN=DSA",
             {std::string("extendedKeyUsage = ") + kLongOid, std::string(kInterconnectionOid) + " = ASN1:SEQUENCE:ic",
              "[ic]", "id = UTF8String:IC-DSA", "count = INTEGER:1", "master = BOOLEAN:FALSE"},
             "02"),
        k + "ca.pem", k + "ca.key");
    IssueCert(dir, "pss", k + "pss.key", Spec("/CN=RSA-PSS", {"keyUsage = digitalSignature"}, "03"), k + "ca.pem",
              k + "ca.key");
    IssueCert(dir, "hostile", k + "ec.key", Spec(kHostileSubject, {"subjectKeyIdentifier = hash"}, "04"));
    MakeDhCert(dir);
}

const std::string& Dir() {
    static const std::string dir = tolvane_testing::SharedFixtureDir("qelpkiparser-certs", Make);
    return dir;
}

std::string Pem(const std::string& stem) {
    return Dir() + "/" + stem + ".pem";
}

Bytes Der(const std::string& stem) {
    const std::string der = tolvane_testing::ReadFile(Dir() + "/" + stem + ".der");
    return Bytes(der.begin(), der.end());
}

// ---- what openssl shows ----------------------------------------------------------------------

Strings Lines(const std::string& text) {
    Strings lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Trimmed(const std::string& text) {
    const size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start, text.find_last_not_of(' ') - start + 1);
}

// Names as printed without escapes, in stored order, "," between entries.
const char kNameOptions[] = "utf8,sep_comma_plus,dump_unknown,dump_nostr,dump_der";

// `openssl x509` of a certificate: the print options' "key=value" lines and
// the -text form.
class Shown {
public:
    explicit Shown(const std::string& pem)
        : m_fields(OpensslOutput(
              {"x509", "-in", pem, "-noout", "-serial", "-startdate", "-enddate", "-dateopt", "iso_8601"})),
          m_subject(OpensslOutput({"x509", "-in", pem, "-noout", "-subject", "-nameopt", kNameOptions})),
          m_issuer(OpensslOutput({"x509", "-in", pem, "-noout", "-issuer", "-nameopt", kNameOptions})),
          m_text(OpensslOutput({"x509", "-in", pem, "-noout", "-text"})) {}

    std::string Field(const std::string& key) const {
        for (const std::string& line : Lines(m_fields))
            if (line.rfind(key + "=", 0) == 0)
                return line.substr(key.size() + 1);
        return std::string();
    }
    // A name may hold line breaks: everything after "subject=" but the
    // final line feed.
    std::string Subject() const { return m_subject.substr(8, m_subject.size() - 9); }
    std::string Issuer() const { return m_issuer.substr(7, m_issuer.size() - 8); }
    // The first value line below the -text line that holds `header`; "" when
    // there is none.
    std::string ValueBelow(const std::string& header) const {
        const Strings lines = Lines(m_text);
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].find(header) != std::string::npos)
                return Trimmed(lines[i + 1]);
        return std::string();
    }
    // The number in "<label>(<number> bit)" of the -text form.
    int Bits(const std::string& label) const {
        const size_t at = m_text.find(label + "(");
        return at == std::string::npos ? -1 : std::stoi(m_text.substr(at + label.size() + 1));
    }
    bool Mentions(const std::string& text) const { return m_text.find(text) != std::string::npos; }

private:
    std::string m_fields, m_subject, m_issuer, m_text;
};

long IsoTime(const std::string& text) {  // "2024-01-01 00:00:00Z", "2050-01-01 00:00:00.5Z"
    struct tm t = {};
    if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t))  // a fraction or "Z" follows
        return -1;
    return static_cast<long>(timegm(&t));
}

// The comma-separated names of a -text value line.
Strings Listed(const std::string& line) {
    Strings items;
    std::istringstream in(line);
    for (std::string item; std::getline(in, item, ',');)
        items.push_back(Trimmed(item));
    return items;
}

uint64_t KeyUsageShown(const std::string& line) {
    static const std::map<std::string, uint64_t> bits{
        {"Digital Signature", 0x80}, {"Non Repudiation", 0x40}, {"Key Encipherment", 0x20},
        {"Data Encipherment", 0x10}, {"Key Agreement", 0x08},   {"Certificate Sign", 0x04},
        {"CRL Sign", 0x02},          {"Encipher Only", 0x01},   {"Decipher Only", 0x8000}};
    uint64_t usage = 0;
    for (const std::string& name : Listed(line))
        usage |= bits.at(name);
    return usage;
}

// Dotted OIDs of the names asn1parse prints (long names, or dotted already;
// -text would cut long OIDs).
Strings OidsShown(const Strings& names) {
    Strings oids;
    for (const std::string& name : names) {
        const qelssl::Owner<ASN1_OBJECT> object(OBJ_txt2obj(name.c_str(), 0));
        char text[128] = {};
        OBJ_obj2txt(text, sizeof text, object.get(), 1);
        oids.push_back(text);
    }
    return oids;
}

// asn1parse lines of the value of the certificate's extension whose OID
// asn1parse prints as `oidName`: -strparse at the offset of the OCTET STRING
// after the OID.
Strings ExtensionParse(const std::string& pem, const std::string& oidName) {
    bool found = false;
    for (const std::string& line : Lines(OpensslOutput({"asn1parse", "-in", pem}))) {
        if (line.find("OBJECT") != std::string::npos)
            found = line.find(":" + oidName) != std::string::npos;
        else if (found && line.find("OCTET STRING") != std::string::npos)
            return Lines(
                OpensslOutput({"asn1parse", "-in", pem, "-strparse", Trimmed(line.substr(0, line.find(':')))}));
    }
    return Strings();
}

// The values of asn1parse lines of a string type, in order.
Strings StringValues(const Strings& lines, const std::string& type) {
    Strings values;
    for (const std::string& line : lines) {
        const size_t at = line.find(" " + type + " ");
        if (at != std::string::npos)
            values.push_back(line.substr(line.find(':', at) + 1));
    }
    return values;
}

std::string First(const Strings& values) {
    return values.empty() ? std::string() : values.front();
}

std::string Utf8(const std::wstring& text) {
    return QELCertMgrc::Utils::WideChar2MultiByte(text, "UTF-8");
}

std::string Hex(const Bytes& bytes) {
    return tolvane_testing::HexLower(bytes.data(), bytes.size());
}

// DER of a name of the certificate, as OpenSSL encodes it.
Bytes NameDer(const Bytes& certDer, bool subject) {
    const unsigned char* p = certDer.data();
    const qelssl::Owner<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    unsigned char* out = nullptr;
    const int length =
        i2d_X509_NAME(subject ? X509_get_subject_name(cert.get()) : X509_get_issuer_name(cert.get()), &out);
    const qelssl::OpensslBytes owned(out);
    return length > 0 ? Bytes(out, out + length) : Bytes();
}

// ---- the certificates and what is not read from openssl's text -------------------------------

struct Case {
    const char* stem;
    int32_t keyAlgorithm;  // GetPublicKeyAlgorithm
    const char* keyLabel;  // what -text writes before "(<bits> bit)"
    bool isCA;             // OpenSSL's CA check; -text shows the basic constraints, where present
};

const Case kCases[] = {
    {"ca", Certificate::RSA, "Public-Key: ", true},
    {"full", Certificate::RSA, "Public-Key: ", false},
    {"p256", Certificate::EllipticCurve, "Public-Key: ", false},
    // OpenSSL counts a self-signed version 1 certificate as a CA.
    {"v1", Certificate::EllipticCurve, "Public-Key: ", true},
    {"dsa", Certificate::DSA, "Public-Key: ", false},
    {"dh", Certificate::DiffieHellman, "DH Public-Key: ", false},
    {"pss", Certificate::Other, "Public-Key: ", false},
    {"hostile", Certificate::EllipticCurve, "Public-Key: ", false},
};

TEST(PKIParserSummary, FieldsEqualWhatOpensslShows) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.stem);
        const Bytes der = Der(c.stem);
        const Certificate cert(der);
        const Shown shown(Pem(c.stem));

        EXPECT_EQ(cert.GetVersion() + 1, std::stoi(shown.ValueBelow("Data:").substr(9)));
        EXPECT_EQ(cert.GetSerialNumberStringHex(), shown.Field("serial"));
        EXPECT_EQ(Utf8(cert.GetSubjectStringX500()), shown.Subject());
        EXPECT_EQ(Utf8(cert.GetIssuerStringX500()), shown.Issuer());
        EXPECT_EQ(cert.GetSubject(), NameDer(der, true));
        EXPECT_EQ(cert.GetIssuer(), NameDer(der, false));
        EXPECT_EQ(cert.GetNotBeforeTime_t(), IsoTime(shown.Field("notBefore")));
        EXPECT_EQ(cert.GetNotAfterTime_t(), IsoTime(shown.Field("notAfter")));

        EXPECT_EQ(cert.GetSubjectKeyIdStringHex(),
                  tolvane_testing::HexOfColons(shown.ValueBelow("X509v3 Subject Key Identifier")));
        EXPECT_EQ(cert.GetSubjectKeyIdStringHex(), Hex(cert.GetSubjectKeyId()));
        // openssl shows the key identifier alone, or "DirName:..." and
        // "serial:..." lines for an identifier by issuer and serial.
        const std::string akid = shown.ValueBelow("X509v3 Authority Key Identifier");
        EXPECT_EQ(cert.GetAuthorityKeyIdStringHex(),
                  akid.rfind("DirName:", 0) == 0 ? std::string() : tolvane_testing::HexOfColons(akid));
        EXPECT_EQ(cert.GetKeyUsage(), KeyUsageShown(shown.ValueBelow("X509v3 Key Usage")));
        Strings usages = OidsShown(StringValues(ExtensionParse(Pem(c.stem), "X509v3 Extended Key Usage"), "OBJECT"));
        EXPECT_EQ(cert.GetEnhancedKeyUsages(), Strings(usages.rbegin(), usages.rend()));

        EXPECT_EQ(cert.GetPublicKeyAlgorithm(), c.keyAlgorithm);
        EXPECT_EQ(cert.GetCertInfo().m_publicKeyAlgorithm,
                  OBJ_txt2nid(shown.ValueBelow("Subject Public Key Info:").substr(22).c_str()));
        EXPECT_EQ(cert.GetPublicKeyBits(), shown.Bits(c.keyLabel));
        EXPECT_EQ(cert.IsCA(), c.isCA);
        const std::string constraints = shown.ValueBelow("X509v3 Basic Constraints");
        if (!constraints.empty()) {
            EXPECT_EQ(cert.IsCA(), constraints == "CA:TRUE");
        }
        EXPECT_EQ(cert.IsQualified(), shown.Mentions("qcStatements"));
        EXPECT_EQ(cert.Export(), der);
    }
}

TEST(PKIParserSummary, NamesVersionsAndTimesOfChosenCertificates) {
    // UTF-8 text of the names; version 1; validity before 1970 (UTCTime)
    // and after 2049 (GeneralizedTime).
    EXPECT_EQ(Certificate(Der("full")).GetSubjectStringX500(),
              L"C=CZ,O=Tolvane,CN=\u017Dlu\u0165ou\u010Dk\u00FD k\u016F\u0148,emailAddress=kun@example.test");
    const Certificate v1(Der("v1"));
    EXPECT_EQ(v1.GetVersion(), 0);
    EXPECT_EQ(v1.GetNotBeforeTime_t(), -157766400);  // 1965-01-01T00:00:00Z
    const Certificate p256(Der("p256"));
    EXPECT_EQ(p256.GetNotBeforeTime_t(), 2524607999);  // 2049-12-31T23:59:59Z
    EXPECT_EQ(p256.GetNotAfterTime_t(), 2524608000);
    EXPECT_EQ(p256.GetKeyUsage(), 0xC0u);
    EXPECT_TRUE(p256.GetEnhancedKeyUsages().empty());
    EXPECT_EQ(Certificate(Der("full")).GetKeyUsage(), 0x80FFu);
    EXPECT_EQ(Certificate(Der("full")).GetEnhancedKeyUsages(),
              (Strings{"1.2.3.4.5", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"}));
    EXPECT_EQ(Certificate(Der("dsa")).GetEnhancedKeyUsages(), Strings{kLongOid});
}

// The DER of the version 1 certificate with its notBefore replaced by a
// time of the ASN.1 type with the raw text (not signed again: the summary
// does not verify signatures).
Bytes WithNotBefore(int type, const std::string& text) {
    const Bytes der = Der("v1");
    const unsigned char* p = der.data();
    const qelssl::Owner<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    const qelssl::Owner<ASN1_STRING> time(ASN1_STRING_type_new(type));
    if (!cert || !time || ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size())) != 1 ||
        X509_set1_notBefore(cert.get(), time.get()) != 1 || i2d_re_X509_tbs(cert.get(), nullptr) <= 0)
        throw std::runtime_error("cannot set notBefore " + text);
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert.get(), &out);
    const qelssl::OpensslBytes owned(out);
    if (length <= 0)
        throw std::runtime_error("cannot encode the certificate");
    return Bytes(out, out + length);
}

TEST(PKIParserSummary, ValidityTimesOfEveryForm) {
    struct Row {
        int type;
        const char* text;
        const char* utc;  // the time in UTC as openssl shows it; "": the time does not decode
    };
    const Row rows[] = {
        {V_ASN1_UTCTIME, "250301080910Z", "2025-03-01 08:09:10Z"},
        {V_ASN1_UTCTIME, "500101000000Z", "1950-01-01 00:00:00Z"},  // two-digit years from 50 are 19xx
        {V_ASN1_UTCTIME, "491231235959Z", "2049-12-31 23:59:59Z"},
        {V_ASN1_UTCTIME, "2503010809Z", "2025-03-01 08:09:00Z"},        // without seconds
        {V_ASN1_UTCTIME, "250301080910+0130", "2025-03-01 06:39:10Z"},  // an offset east of UTC
        {V_ASN1_UTCTIME, "2503010809-0200", "2025-03-01 10:09:00Z"},    // no seconds, offset west
        {V_ASN1_UTCTIME, "250301000000+0100", "2025-02-28 23:00:00Z"},  // into the previous day
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", "2050-01-01 00:00:00Z"},
        {V_ASN1_GENERALIZEDTIME, "19650101000000Z", "1965-01-01 00:00:00Z"},
        {V_ASN1_GENERALIZEDTIME, "205001010000Z", "2050-01-01 00:00:00Z"},      // without seconds
        {V_ASN1_GENERALIZEDTIME, "20500101000000.5Z", "2050-01-01 00:00:00Z"},  // fraction dropped
        {V_ASN1_GENERALIZEDTIME, "20500101000000+0100", "2049-12-31 23:00:00Z"},
        {V_ASN1_GENERALIZEDTIME, "20240229120000Z", "2024-02-29 12:00:00Z"},
        // Without a zone, and invalid dates: no time, the import fails.
        {V_ASN1_UTCTIME, "250301080910", ""},
        {V_ASN1_GENERALIZEDTIME, "20500101000000", ""},
        {V_ASN1_UTCTIME, "251301000000Z", ""},
        {V_ASN1_GENERALIZEDTIME, "20230229000000Z", ""},
        {V_ASN1_GENERALIZEDTIME, "20230101246000Z", ""},
        {V_ASN1_UTCTIME, "garbage", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const Bytes der = WithNotBefore(row.type, row.text);
        const std::string shown =
            OpensslOutput({"x509", "-inform", "DER", "-noout", "-startdate", "-dateopt", "iso_8601"},
                          std::string(der.begin(), der.end()));
        if (!*row.utc) {
            EXPECT_NE(shown.find("Bad time value"), std::string::npos) << shown;
            Certificate cert;
            try {
                cert.Import(der);
                ADD_FAILURE() << "no exception";
            } catch (const PKIParserException& e) {
                EXPECT_EQ(e.GetErrorCode(), 107);
            }
            continue;
        }
        const Certificate cert(der);
        EXPECT_EQ(cert.GetNotBeforeTime_t(), IsoTime(row.utc));
        EXPECT_EQ(cert.GetNotBeforeTime_t(), IsoTime(shown.substr(shown.find('=') + 1)));
    }
}

TEST(PKIParserSummary, DecimalSerialIsTheWholeNumber) {
    // `openssl prime` prints the hex form of the decimal it is given
    // (without a leading zero digit).
    auto digits = [](const std::string& hex) { return hex.substr(std::min(hex.find_first_not_of('0'), hex.size())); };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.stem);
        const Certificate cert(Der(c.stem));
        const std::string shown = OpensslOutput({"prime", cert.GetSerialNumberStringDec()});
        EXPECT_EQ(shown.substr(0, shown.find(' ')), digits(Shown(Pem(c.stem)).Field("serial")));
    }
    EXPECT_EQ(Certificate(Der("full")).GetSerialNumberStringDec(), "730344845988415097180823420904736003096534271335");
    // Five bytes: the low 32 bits alone would give 42.
    EXPECT_EQ(Certificate(Der("p256")).GetSerialNumberStringDec(), "4294967338");
}

TEST(PKIParserSummary, PrivateIdentifiersAsAsn1parseShowsThem) {
    const Certificate full(Der("full"));
    EXPECT_EQ(full.GetTandorID(), "T-42");
    EXPECT_EQ(full.GetTandorID(), First(StringValues(ExtensionParse(Pem("full"), kTandorOid), "VISIBLESTRING")));
    EXPECT_EQ(full.GetCertInfo().m_interconnectionId, "IC-7");
    EXPECT_EQ(full.GetCertInfo().m_interconnectionId,
              First(StringValues(ExtensionParse(Pem("full"), kInterconnectionOid), "UTF8STRING")));
    EXPECT_EQ(full.GetMPSVId(), "MPSV-123");
    EXPECT_EQ(full.GetMPSVId(),
              First(StringValues(ExtensionParse(Pem("full"), "X509v3 Subject Alternative Name"), "UTF8STRING")));
    EXPECT_TRUE(full.IsQualified());

    const Certificate p256(Der("p256"));
    EXPECT_EQ(p256.GetTandorID(), "T-7");
    EXPECT_EQ(p256.GetCertInfo().m_interconnectionId, "");
    const Certificate dsa(Der("dsa"));
    EXPECT_EQ(dsa.GetTandorID(), "");
    EXPECT_EQ(dsa.GetCertInfo().m_interconnectionId, "IC-DSA");
    EXPECT_EQ(dsa.GetMPSVId(), "");
    EXPECT_FALSE(dsa.IsQualified());
}

// ---- the tagged text -------------------------------------------------------------------------

// A self-signed P-256 certificate of `openssl ca` with the serial 0xC0FFEE0102030405
// (above 63 bits), a subject with "&", "<" and ">", validity from
// 2025-03-01T08:09:10Z (UTCTime) to 2050-01-01 (GeneralizedTime), key
// identifiers and the extended key usages emailProtection, 1.3.6.1.5.5.7.3.36.
const char kFixedPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIB7jCCAZSgAwIBAgIJAMD/7gECAwQFMAoGCCqGSM49BAMCMEIxCzAJBgNVBAYT\n"
    "AkNaMRcwFQYDVQQKDA5Ub2x2YW5lICYgU29uczEaMBgGA1UEAwwRU3VtbWFyeSA8\n"
    "Zml4dHVyZT4wIBcNMjUwMzAxMDgwOTEwWhgPMjA1MDAxMDEwMDAwMDBaMEIxCzAJ\n"
    "BgNVBAYTAkNaMRcwFQYDVQQKDA5Ub2x2YW5lICYgU29uczEaMBgGA1UEAwwRU3Vt\n"
    "bWFyeSA8Zml4dHVyZT4wWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQarkZzlwOa\n"
    "PC42vdFswzPs8gIk8cYfS+sI/A33iNnc20AXvctmfTLxef1EtEjPewW/5lbsouPh\n"
    "HZ57STpA+0KWo3EwbzAdBgNVHQ4EFgQUHbTl/jSL7x3mmxmvq7NkiwgYJScwHwYD\n"
    "VR0jBBgwFoAUHbTl/jSL7x3mmxmvq7NkiwgYJScwDgYDVR0PAQH/BAQDAgeAMB0G\n"
    "A1UdJQQWMBQGCCsGAQUFBwMEBggrBgEFBQcDJDAKBggqhkjOPQQDAgNIADBFAiEA\n"
    "8l9zrgmL0ZVMN1jdjtNzqV3cvDsvh0SfB76Wo6qeeQUCICB2WO1EH4xIR4JWVWcC\n"
    "jyRJxcS/rUW2yA1NG9IcVQgG\n"
    "-----END CERTIFICATE-----\n";

TEST(PKIParserSummary, ExactTaggedTextOfAFixedCertificate) {
    const Certificate cert{std::string(kFixedPem)};
    EXPECT_EQ(cert.ExportToXml(L"  "),
              L"  <Version>2</Version>\n"
              L"  <SerialNumberDec>13907095862439511045</SerialNumberDec>\n"
              L"  <SerialNumberHex>C0FFEE0102030405</SerialNumberHex>\n"
              L"  <Issuer>C=CZ,O=Tolvane &amp; Sons,CN=Summary &lt;fixture&gt;</Issuer>\n"
              L"  <NotBefore>20250301080910</NotBefore>\n"
              L"  <NotBeforeTime_t>1740816550</NotBeforeTime_t>\n"
              L"  <NotAfter>20500101000000</NotAfter>\n"
              L"  <NotAfterTime_t>2524608000</NotAfterTime_t>\n"
              L"  <Subject>C=CZ,O=Tolvane &amp; Sons,CN=Summary &lt;fixture&gt;</Subject>\n"
              L"  <SubjectKeyID>1db4e5fe348bef1de69b19afabb3648b08182527</SubjectKeyID>\n"
              L"  <AuthorityKeyID>1db4e5fe348bef1de69b19afabb3648b08182527</AuthorityKeyID>\n"
              L"  <ExtendedKeyUsage>\n"
              L"  \t1.3.6.1.5.5.7.3.36\n"
              L"  \t1.3.6.1.5.5.7.3.4\n"
              L"  </ExtendedKeyUsage>\n");
    // Without extended key usages the list stays empty.
    const std::wstring bare = Certificate(Der("v1")).ExportToXml(L"  ");
    const std::wstring tail = L"  <ExtendedKeyUsage>\n  </ExtendedKeyUsage>\n";
    EXPECT_EQ(bare.substr(bare.size() - tail.size()), tail);
}

// What xmllint prints for the document with the options.
std::string XmlLint(const std::string& document, const std::vector<std::string>& options) {
    std::vector<std::string> argv{"xmllint"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-");
    const tolvane_testing::ProcessResult r = tolvane_testing::Run(argv, document);
    if (r.exitCode != 0)
        throw std::runtime_error("xmllint: " + r.err);
    // xmllint ends what it prints with a line feed.
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

TEST(PKIParserSummary, TaggedTextOfHostileNamesIsWellFormedXml) {
    const Certificate cert(Der("hostile"));
    const std::wstring subject = cert.GetSubjectStringX500();
    ASSERT_NE(subject.find(L"x\x01y\tz\nw\rv"), std::wstring::npos);  // as openssl wrote it
    const std::string document = "<Summary>\n" + Utf8(cert.ExportToXml(L" ")) + "</Summary>\n";
    EXPECT_NO_THROW(XmlLint(document, {"--noout"}));
    // The parser reads the names back, the control character that XML
    // cannot carry as U+FFFD.
    std::wstring expected = subject;
    expected.replace(expected.find(L'\x01'), 1, L"\uFFFD");
    EXPECT_EQ(XmlLint(document, {"--xpath", "string(/Summary/Subject)"}), Utf8(expected));
    EXPECT_EQ(XmlLint(document, {"--xpath", "string(/Summary/Issuer)"}), Utf8(expected));
    // Each value stays on its line.
    const std::wstring xml = cert.ExportToXml(L"");
    EXPECT_EQ(std::count(xml.begin(), xml.end(), L'\n'), 13);
}

// ---- import failures, export and copies -----------------------------------------------------

TEST(PKIParserSummary, FailedImportsLeaveAnEmptySummary) {
    const Bytes der = Der("full");
    const std::string keyPem = tolvane_testing::ReadFile(Dir() + "/ec.key");
    struct Failure {
        const char* what;
        Bytes der;
        std::string pem;
        bool asPem;
        int code;  // 0: std::out_of_range
    };
    const Failure failures[] = {
        {"empty DER", {}, "", false, 0},
        {"no certificate", {0x30, 0x03, 0x02, 0x01, 0x01}, "", false, 107},
        {"truncated", Bytes(der.begin(), der.begin() + der.size() / 2), "", false, 107},
        {"empty PEM", {}, "", true, 108},
        {"PEM without certificate", {}, "no certificate here", true, 107},
        {"PEM of a key", {}, keyPem, true, 107},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        Certificate cert(der);
        try {
            if (f.asPem)
                cert.Import(f.pem);
            else
                cert.Import(f.der);
            ADD_FAILURE() << "no exception";
        } catch (const PKIParserException& e) {
            EXPECT_EQ(e.GetErrorCode(), f.code);
            EXPECT_TRUE(e.GetAdditionalInfo().empty());
        } catch (const std::out_of_range&) {
            EXPECT_EQ(f.code, 0);
        }
        EXPECT_TRUE(cert.Export().empty());
        EXPECT_EQ(cert.GetSerialNumberStringHex(), "");
        EXPECT_EQ(cert.GetSubjectStringX500(), L"");
        EXPECT_EQ(cert.GetCertInfo().m_interconnectionId, "");
    }
}

// The input of the summary's fuzz target whose outer signature algorithm
// has a zero-length constructed [UNIVERSAL 0] as its parameter (20 00):
// OpenSSL reads it, writes it back as 00 00 and refuses that.
Bytes ConstructedParameterCertificate() {
    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    const std::string der = tolvane_testing::ReadFile(std::string(source ? source : ".") +
                                                      "/fuzz/corpus/pkiparser_certificate/constructed_parameter.der");
    return Bytes(der.begin(), der.end());
}

// The PEM export wraps the DER as imported, whatever OpenSSL's own encoding
// of the certificate would be: it imports again to the same bytes and
// summary, openssl x509 reads it as the same certificate, and openssl
// asn1parse finds the bytes of Export() in it. openssl x509 -outform DER
// writes its own encoding, the same bytes only for the ordinary
// certificates.
TEST(PKIParserSummary, PemExportWrapsTheImportedDer) {
    struct Case {
        const char* name;
        Bytes der;
        bool opensslEncodesTheSame;
    };
    const Case cases[] = {
        {"full", Der("full"), true},
        {"hostile", Der("hostile"), true},
        {"constructed signature parameter", ConstructedParameterCertificate(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Certificate cert(c.der);
        const std::string pem = cert.ExportPEM();
        Certificate again;
        ASSERT_NO_THROW(again.Import(pem));
        EXPECT_EQ(again.Export(), c.der);
        EXPECT_EQ(again.ExportToXml(L""), cert.ExportToXml(L""));

        const std::string der(c.der.begin(), c.der.end());
        EXPECT_EQ(tolvane_testing::OpensslOutput({"asn1parse", "-noout", "-out", "/dev/stdout"}, pem), der);
        const tolvane_testing::ProcessResult shown =
            tolvane_testing::Run({"openssl", "x509", "-noout", "-serial"}, pem);
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_EQ(shown.out, "serial=" + cert.GetSerialNumberStringHex() + "\n");
        EXPECT_EQ(tolvane_testing::OpensslOutput({"x509", "-outform", "DER"}, pem) == der, c.opensslEncodesTheSame);
    }
}

TEST(PKIParserSummary, ExportsAndCopies) {
    const std::string pem = tolvane_testing::ReadFile(Pem("full"));
    // The first certificate of a PEM bundle.
    const Certificate fromPem(pem + tolvane_testing::ReadFile(Pem("ca")));
    EXPECT_EQ(fromPem.Export(), Der("full"));
    EXPECT_EQ(fromPem.ExportPEM(), pem);  // as openssl writes it

    Certificate copy(fromPem);
    Certificate assigned;
    assigned = fromPem;
    for (const Certificate* c : {&copy, &assigned}) {
        EXPECT_EQ(c->Export(), fromPem.Export());
        EXPECT_EQ(c->GetCertInfo().m_interconnectionId, "IC-7");
        EXPECT_EQ(c->ExportToXml(L""), fromPem.ExportToXml(L""));
    }
    copy.Reset();
    EXPECT_TRUE(copy.Export().empty());
    EXPECT_EQ(assigned.GetTandorID(), "T-42");
    Certificate moved(std::move(assigned));
    EXPECT_EQ(moved.GetTandorID(), "T-42");
    copy = std::move(moved);
    EXPECT_EQ(copy.Export(), Der("full"));

    const Certificate empty;
    EXPECT_EQ(empty.ExportPEM(), "");
    EXPECT_EQ(empty.GetSerialNumberStringDec(), "0");
    EXPECT_EQ(empty.GetAuthorityKeyIdStringHex(), "");
    EXPECT_EQ(empty.GetPublicKeyAlgorithm(), Certificate::Other);
}

}  // namespace
