// The certificate classes of the four validation-service libraries against
// what `openssl x509` prints for the same certificates, and their imports,
// exports, queries and verification.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/X509CrlCertificate.h"
#include "QELHttpClient/HttpClientException.h"
#include "QELHttpClient/X509Certificate.h"
#include "QELOcsp2/OcspCertificate.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TspCertificate.h"
#include "QELTsp2/TspException.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/RecordingLogger.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using tolvane_testing::OpensslOutput;

// What openssl prints for one certificate.
struct Printed {
    // An extension the certificate lacks leaves its string empty, so the comparisons also prove
    // that the classes return an empty string for it.
    std::string serialHex, subject, issuer, skid, akid, ocspUrl;
    time_t notBefore = 0, notAfter = 0;
    // The first byte of the key usage bit string is the low byte here and the ninth bit,
    // decipherOnly, is 0x8000. Key agreement with decipher only is thus 0x0008 | 0x8000 = 0x8008.
    unsigned int keyUsage = 0;
    std::vector<std::string> eku, policies;  // in certificate order
};

// The fields are read as UTC through timegm; mktime would shift them by the local zone of the test
// machine. The trailing "GMT" is left unread.
time_t ParseOpensslTime(const std::string& text) {  // "Dec 16 03:33:20 2026 GMT"
    struct tm t {};
    // openssl pads a one-digit day with a second space, as in "Jan  1", and a space in the
    // get_time format matches any run of white space, so both widths parse.
    std::istringstream in(text);
    in >> std::get_time(&t, "%b %d %H:%M:%S %Y");
    return timegm(&t);
}

// Strips leading spaces only. A string of nothing but spaces gives an empty one, which spares
// substr a position of npos.
std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a);
}

// Cuts at commas and drops the space openssl prints after each, so "Digital Signature, Non
// Repudiation" gives two names that match the keys of the maps in Print exactly. An empty string
// gives an empty list.
std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(Trim(item));
    return out;
}

using tolvane_testing::HexOfColons;

// Runs openssl once and reads its text line by line. Single-line values are recognised by their
// prefix; extensions come as a header line followed by indented values, so the last header is kept
// in a variable to tell what an indented line means.
Printed Print(const std::string& pemPath) {
    // Looked up with at(), which throws for a name that is not listed. A usage added to the
    // fixture but not here therefore fails the test instead of dropping out of the expected value.
    static const std::map<std::string, unsigned int> kUsage = {
        {"Digital Signature", 0x0080}, {"Non Repudiation", 0x0040}, {"Key Encipherment", 0x0020},
        {"Data Encipherment", 0x0010}, {"Key Agreement", 0x0008},   {"Certificate Sign", 0x0004},
        {"CRL Sign", 0x0002},          {"Encipher Only", 0x0001},   {"Decipher Only", 0x8000}};
    // Maps openssl's long names back to the dotted form that GetExtendedKeyUsages returns. An
    // unlisted name throws here too.
    static const std::map<std::string, std::string> kEku = {{"TLS Web Server Authentication", "1.3.6.1.5.5.7.3.1"},
                                                            {"TLS Web Client Authentication", "1.3.6.1.5.5.7.3.2"},
                                                            {"Code Signing", "1.3.6.1.5.5.7.3.3"},
                                                            {"Time Stamping", "1.3.6.1.5.5.7.3.8"},
                                                            {"OCSP Signing", "1.3.6.1.5.5.7.3.9"}};
    // The name options fix the form the X.500 strings are compared with: short attribute names,
    // commas between the parts and raw UTF-8 instead of escaped bytes. Changing one of them
    // changes the expected subject and issuer of every row.
    const std::string out = OpensslOutput({"x509", "-in", pemPath, "-noout", "-serial", "-dates", "-subject", "-issuer",
                                           "-nameopt", "utf8,sep_comma_plus,sname,esc_ctrl", "-ext",
                                           "subjectKeyIdentifier,authorityKeyIdentifier,keyUsage,extendedKeyUsage,"
                                           "certificatePolicies,authorityInfoAccess"});
    Printed p;
    std::istringstream in(out);
    std::string line, section;
    while (std::getline(in, line)) {
        // Cuts by the length of the key without looking at the text, so the caller must have
        // matched that prefix first.
        auto value = [&](const char* key) { return line.substr(std::string(key).size()); };
        // The order of the branches matters. A line without four leading spaces that no prefix
        // matched becomes the new header. "Extended Key Usage" also contains "Key Usage", so the
        // plain branch excludes it. The authority key is accepted with or without "keyid:", the
        // bare form just while none is stored. Each OCSP line overwrites the one before, so the
        // last address in the certificate is the expected one.
        if (line.rfind("serial=", 0) == 0)
            p.serialHex = value("serial=");
        else if (line.rfind("notBefore=", 0) == 0)
            p.notBefore = ParseOpensslTime(value("notBefore="));
        else if (line.rfind("notAfter=", 0) == 0)
            p.notAfter = ParseOpensslTime(value("notAfter="));
        else if (line.rfind("subject=", 0) == 0)
            p.subject = value("subject=");
        else if (line.rfind("issuer=", 0) == 0)
            p.issuer = value("issuer=");
        else if (line.rfind("    ", 0) != 0)
            section = line;
        else if (section.find("Subject Key Identifier") != std::string::npos)
            p.skid = HexOfColons(Trim(line));
        else if (section.find("Authority Key Identifier") != std::string::npos && Trim(line).rfind("keyid:", 0) == 0)
            p.akid = HexOfColons(Trim(line).substr(6));
        else if (section.find("Authority Key Identifier") != std::string::npos && p.akid.empty())
            p.akid = HexOfColons(Trim(line));
        else if (section.find("Key Usage") != std::string::npos && section.find("Extended") == std::string::npos)
            for (const auto& u : SplitList(line))
                p.keyUsage |= kUsage.at(u);
        else if (section.find("Extended Key Usage") != std::string::npos)
            for (const auto& u : SplitList(line))
                p.eku.push_back(kEku.at(u));
        else if (section.find("Certificate Policies") != std::string::npos && Trim(line).rfind("Policy: ", 0) == 0)
            p.policies.push_back(Trim(line).substr(8));
        else if (section.find("Authority Information Access") != std::string::npos &&
                 Trim(line).rfind("OCSP - URI:", 0) == 0)
            p.ocspUrl = Trim(line).substr(11);
    }
    // openssl prints a zero serial as two digits, while the classes are expected to give one.
    if (p.serialHex == "00")
        p.serialHex = "0";  // BN_bn2hex writes zero as "0"
    return p;
}

// One row of the table: the files plus the expectations that Print does not supply and that are
// therefore written by hand.
struct TestCert {
    std::string name;
    tolvane_testing::OpensslCert files;
    // keyName follows the signature, not the certificate's own key: the "rsa" row holds an RSA key
    // but is signed by the EC root, and its expected name is "ECDSA".
    std::string signatureName, hashName, keyName;
    bool ca = false, selfSigned = false;
};

// Keys are held as file paths, whereas the PKCS#12 and PEM strings hold file contents.
struct Pki {
    tolvane_testing::OpensslCert root, future, expired;
    std::string rootKey, rsaKey, ecKey;
    // Tests pick rows by position: 1 is the leaf with all extensions, 2 the one with none. New
    // rows belong at the end.
    std::vector<TestCert> certs;  // the table
    std::string p12, p12Legacy, twoPem;
};
// Null until the environment's SetUp has run, so it may be read inside test bodies but not while
// static objects are being initialised.
Pki* g_pki = nullptr;

// Writes keys, certificates and PKCS#12 files into the directory d. The base names given here are
// the ones SetUp loads, so the two must change together. Without an issuer path and key IssueCert
// is used for the self-signed certificates; the others are signed by the root.
void MakePki(const std::string& d) {
    using tolvane_testing::CertSpec;
    using tolvane_testing::IssueCert;
    using tolvane_testing::MakeKey;
    const std::string rootKey = MakeKey(d, "root", "ec");
    const std::string rsaKey = MakeKey(d, "rsa", "rsa");
    const std::string ecKey = MakeKey(d, "ec", "ec");
    const std::string pssKey = MakeKey(d, "pss", "rsa-pss");

    // CA:TRUE together with keyCertSign makes this the one row for which IsCA() must be true.
    CertSpec root;
    root.subject = "/C=CZ/O=Test Root/CN=Root CA";
    root.extensions = {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign",
                       "subjectKeyIdentifier=hash"};
    const auto rootCert = IssueCert(d, "root", rootKey, root);

    // Each odd part feeds a check: two OU entries show which one wins, the accented name exercises
    // UTF-8 conversion, the serialNumber attribute carries a prefix that the getter drops, and two
    // OCSP entries around a caIssuers entry show which address is returned.
    CertSpec rsa;
    rsa.subject =
        "/C=CZ/O=Org/OU=First/OU=Second/CN=\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88/serialNumber=QEL - "
        "123";
    // Twenty bytes, with a first byte below 0x80, so the DER integer is positive without a leading
    // zero byte and the raw bytes equal these digits.
    rsa.serialHex = "7F0102030405060708090A0B0C0D0E0F10111213";
    rsa.extensions = {
        "subjectKeyIdentifier=hash",
        "authorityKeyIdentifier=keyid",
        "keyUsage=digitalSignature,nonRepudiation",
        "extendedKeyUsage=serverAuth,clientAuth",
        "certificatePolicies=1.2.3.4,1.2.3.5",
        "authorityInfoAccess=OCSP;URI:http://ocsp.one/,caIssuers;URI:http://ca/,OCSP;URI:http://ocsp.two/"};
    const auto rsaCert = IssueCert(d, "rsa", rsaKey, rsa, rootCert.pemPath, rootKey);

    CertSpec bare;  // no extensions, SHA-384, serial 0
    bare.subject = "/DC=example/title=Nobody";
    bare.serialHex = "00";
    bare.digest = "sha384";
    IssueCert(d, "bare", ecKey, bare, rootCert.pemPath, rootKey);

    // Signed by its own key, yet its key usage has no keyCertSign. Its only authority information
    // entry is caIssuers, so the expected OCSP address stays empty, and decipherOnly pushes the
    // key usage into a second byte.
    CertSpec pss;  // self-signed RSASSA-PSS
    pss.subject = "/CN=PSS";
    pss.extensions = {"keyUsage=keyAgreement,decipherOnly", "extendedKeyUsage=timeStamping,OCSPSigning",
                      "authorityInfoAccess=caIssuers;URI:http://ca/"};
    pss.sigopts = {"rsa_padding_mode:pss"};
    IssueCert(d, "pss", pssKey, pss);

    // Has no key usage extension at all and must count as self-signed, in contrast to the PSS
    // certificate, whose key usage is present but lacks certificate signing.
    CertSpec rsaSigned;  // signed by an RSA key: sha256WithRSAEncryption
    rsaSigned.subject = "/CN=By RSA";
    rsaSigned.extensions = {"extendedKeyUsage=codeSigning"};
    IssueCert(d, "rsaself", rsaKey, rsaSigned);

    // Fixed dates far from the present keep the outcome independent of the day the test runs. The
    // root signs this one and the expired one properly, so a failure to verify them can be put
    // down to time alone.
    CertSpec future;
    future.subject = "/CN=Future";
    future.startDate = "20990101000000Z";
    future.endDate = "20991231000000Z";
    IssueCert(d, "future", ecKey, future, rootCert.pemPath, rootKey);
    CertSpec expired;
    expired.subject = "/CN=Expired";
    expired.startDate = "20000101000000Z";
    expired.endDate = "20010101000000Z";
    IssueCert(d, "expired", ecKey, expired, rootCert.pemPath, rootKey);

    // Both bundles hold the same certificate, key and password and differ in the last argument, so
    // ExpectPkcs12 can run identical checks on each.
    tolvane_testing::ExportPkcs12(d, "modern", rsaCert.pemPath, rsaKey, "secret", false);
    tolvane_testing::ExportPkcs12(d, "legacy", rsaCert.pemPath, rsaKey, "secret", true);
}

// Prepares the fixture once, before the first test, and shares it through g_pki. Tests read it and
// do not change it, so they can run in any order.
class PkiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        QELTsp2_Initialize(0);
        // MakePki is handed over as a function, not called here. The lines below rely on nothing
        // but the files being present under d.
        const std::string d = tolvane_testing::SharedFixtureDir("validation-pki-v1", MakePki);
        using tolvane_testing::LoadCert;
        g_pki = new Pki;
        Pki& p = *g_pki;
        p.rootKey = d + "/root.key";
        p.rsaKey = d + "/rsa.key";
        p.ecKey = d + "/ec.key";
        p.root = LoadCert(d, "root");
        p.future = LoadCert(d, "future");
        p.expired = LoadCert(d, "expired");
        // Rows that leave out the last two values get false for both. The PSS row expects an empty
        // hash name; with RSASSA-PSS the hash is given in the algorithm's parameters, not by its
        // identifier.
        p.certs = {
            {"root", p.root, "ecdsa-with-SHA256", "sha256", "ECDSA", true, true},
            {"rsa", LoadCert(d, "rsa"), "ecdsa-with-SHA256", "sha256", "ECDSA"},
            {"ec-bare", LoadCert(d, "bare"), "ecdsa-with-SHA384", "sha384", "ECDSA"},
            // Signed by its own key, but its key usage lacks keyCertSign: not self-issued.
            {"pss", LoadCert(d, "pss"), "rsassaPss", "", "rsassapss", false, false},
            {"rsa-self", LoadCert(d, "rsaself"), "sha256WithRSAEncryption", "sha256", "RSAEncryption", false, true},
        };
        p.p12 = tolvane_testing::ReadFile(d + "/modern.p12");
        p.p12Legacy = tolvane_testing::ReadFile(d + "/legacy.p12");
        // The leaf must come first: ExpectImportErrors imports this text and expects the result to
        // equal row 1, which shows that the root after it is ignored.
        p.twoPem = tolvane_testing::ReadFile(p.certs[1].files.pemPath) + tolvane_testing::ReadFile(p.root.pemPath);
    }
    void TearDown() override {
        delete g_pki;
        g_pki = nullptr;
    }
};
// The variable exists so that the registration runs during static initialisation, ahead of
// RUN_ALL_TESTS. GoogleTest takes ownership of the environment and deletes it, so nothing here may
// do so.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

// The pointer is valid as long as the string lives unchanged. With a literal, as in Bytes("junk"),
// the temporary string lasts to the end of the full expression, which covers the call but not a
// stored pointer.
const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Encodes each wide character by itself in one, two or three bytes, which covers code points up to
// U+FFFF. U+017D, the first letter of the leaf's common name, gives 0xC0 | 5 = C5 and 0x80 | 0x3D
// = BD, the bytes MakePki writes.
std::string Utf8(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) {
        const auto u = static_cast<unsigned long>(c);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// Gives lower-case digits, so literals compared with it are lower case, unlike those for
// GetSerialNumberStringHex.
std::string Hex(const qelstd::QELArray<unsigned char>& a) {
    return tolvane_testing::HexLower(a.GetData(), a.GetSize());
}

// Copies into standard types so that EXPECT_EQ can compare whole lists, order included, and print
// both on a mismatch.
std::vector<std::string> Strings(const qelstd::QELVector<qelstd::QELBasicString<char>>& v) {
    return std::vector<std::string>(v.begin(), v.end());
}

// Fields every form has, compared with openssl's printout.
template <class Cert>
void ExpectCommonFields(const Cert& c, const TestCert& t, const Printed& p) {
    // Adds the row's name to every failure below; without it a mismatch in the loop over the table
    // would not tell which certificate it belongs to.
    SCOPED_TRACE(t.name);
    EXPECT_EQ(c.GetSerialNumberStringHex(), p.serialHex);
    EXPECT_EQ(c.GetNotBefore(), p.notBefore);
    EXPECT_EQ(c.GetNotAfter(), p.notAfter);
    EXPECT_EQ(c.GetSubjectKeyIdStringHex(), p.skid);
    EXPECT_EQ(c.GetAuthorityKeyIdStringHex(), p.akid);
    EXPECT_EQ(c.GetSignatureAlgorithmName(), t.signatureName);
    EXPECT_EQ(c.GetHashAlgorithmName(), t.hashName);
    EXPECT_EQ(c.IsCA(), t.ca);
    EXPECT_EQ(c.IsSelfSigned(), t.selfSigned);
    // The export must repeat the issued DER byte for byte. A single changed byte in the signed
    // part would invalidate the signature.
    const qelstd::QELArray<unsigned char> der = c.Export();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(der.GetData()), der.GetSize()), t.files.der);
    EXPECT_EQ(c.ExportPEM(), tolvane_testing::ReadFile(t.files.pemPath));
}

// Construction from an X509 object and ImportX509 take a duplicate of their
// own, which outlives the caller's certificate.
template <class Cert>
void ExpectDuplicatedImport(const TestCert& t, const Printed& p) {
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a variable of
    // its own.
    const unsigned char* bytes = Bytes(t.files.der);
    qelssl::Owner<X509> cert(d2i_X509(nullptr, &bytes, static_cast<long>(t.files.der.size())));
    ASSERT_TRUE(cert);
    const Cert constructed(cert.get());
    Cert imported;
    imported.ImportX509(cert.get());
    // Sharing the certificate by raising its reference count would leave the pointers equal, so
    // this tells a true duplicate from a shared one.
    EXPECT_NE(constructed.m_pX509, cert.get());
    EXPECT_NE(imported.m_pX509, cert.get());
    cert.reset();  // the caller lets go of its certificate
    ExpectCommonFields(constructed, t, p);
    ExpectCommonFields(imported, t, p);
}

// Builds one object from DER and one from PEM and puts both through the same checks, so a
// difference between the two import paths shows up as well. Used for the three forms that list
// extended usages in certificate order.
template <class Cert>
void ExpectReducedFields(const TestCert& t) {
    const Printed p = Print(t.files.pemPath);
    const Cert fromDer(Bytes(t.files.der), static_cast<long>(t.files.der.size()));
    const Cert fromPem(tolvane_testing::ReadFile(t.files.pemPath).c_str());
    for (const Cert* c : {&fromDer, &fromPem}) {
        ExpectCommonFields(*c, t, p);
        EXPECT_EQ(Strings(c->GetExtendedKeyUsages()), p.eku) << t.name;  // certificate order
        EXPECT_EQ(Utf8(c->GetSubjectStringX500()), p.subject);
        EXPECT_EQ(Utf8(c->GetIssuerStringX500()), p.issuer);
    }
    EXPECT_TRUE(fromDer == fromPem);
    ExpectDuplicatedImport<Cert>(t, p);
}

// Runs each row through all four classes. TspCertificate is checked separately because its usages
// come in the opposite order, its name getters take an argument, and it has getters for key usage,
// policies and the OCSP address that are compared here.
TEST(ValidationCertificates, FieldsEqualOpensslPrintout) {
    for (const TestCert& t : g_pki->certs) {
        ExpectReducedFields<QELOcsp2Lib::OcspCertificate>(t);
        ExpectReducedFields<QELGetOneCrlLib::X509CrlCertificate>(t);
        ExpectReducedFields<QELHttpClientLib::X509Certificate>(t);

        const Printed p = Print(t.files.pemPath);
        const QELTsp2Lib::TspCertificate full(Bytes(t.files.der), static_cast<long>(t.files.der.size()));
        ExpectCommonFields(full, t, p);
        // For the "rsa" row openssl lists server then client authentication, so the expected list
        // is client first, then server.
        std::vector<std::string> reversed(p.eku.rbegin(), p.eku.rend());
        EXPECT_EQ(Strings(full.GetExtendedKeyUsages()), reversed) << t.name;  // last usage first
        // The whole value is compared, so extra bits fail too: the "rsa" row gives 0x80 | 0x40 =
        // 0xC0.
        EXPECT_EQ(full.GetKeyUsage(), p.keyUsage) << t.name;
        EXPECT_EQ(Strings(full.GetCertificatePolicies()), p.policies) << t.name;
        EXPECT_EQ(full.GetOcspUrl(), p.ocspUrl) << t.name;
        EXPECT_EQ(Utf8(full.GetSubjectStringX500(0)), p.subject);
        EXPECT_EQ(Utf8(full.GetIssuerStringX500(0)), p.issuer);
        EXPECT_EQ(Utf8(full.GetSubject().GetStringX500()), p.subject);
        EXPECT_EQ(full.GetKeyAlgorithmName(), t.keyName);
        ExpectDuplicatedImport<QELTsp2Lib::TspCertificate>(t, p);
    }
}

TEST(ValidationCertificates, FullFormNamesAndSerial) {
    const TestCert& rsa = g_pki->certs[1];
    const QELTsp2Lib::TspCertificate c(tolvane_testing::ReadFile(rsa.files.pemPath).c_str());
    const QELTsp2Lib::TspName& s = c.GetSubject();
    EXPECT_EQ(s.GetCountry(), L"CZ");
    EXPECT_EQ(s.GetOrganization(), L"Org");
    EXPECT_EQ(s.GetOrganizationalUnit(), L"Second");  // the later of two
    // The same name as the UTF-8 bytes in MakePki, written as code points so that the check does
    // not depend on the encoding of the source file.
    EXPECT_EQ(s.GetCommonName(), L"\u017Dlu\u0165ou\u010Dk\u00FD k\u016F\u0148");
    // The attribute in the certificate reads "QEL - 123"; the getter returns the part after the
    // prefix. This is the subject's serialNumber attribute, not the serial of the certificate
    // checked below.
    EXPECT_EQ(s.GetSerialNumber(), L"123");
    EXPECT_EQ(c.GetIssuer().GetCommonName(), L"Root CA");
    EXPECT_EQ(Hex(c.GetSerialNumber()), "7f0102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(c.GetSerialNumberStringDec(), "725064303890588110203033396814564464046290047507");
    EXPECT_GT(c.GetTimeToExpiration(), 0.0);

    // SHA-1 of the name's DER, as `openssl dgst` computes it.
    const auto& der = c.GetSubjectDER();
    // The DER is passed with its length because it may contain zero bytes, and -binary makes
    // openssl return the 20 raw digest bytes instead of a line of text.
    const std::string sha1 = OpensslOutput({"dgst", "-sha1", "-binary"},
                                           std::string(reinterpret_cast<const char*>(der.GetData()), der.GetSize()));
    EXPECT_EQ(Hex(s.GetSHA1Hash()), Hex(qelstd::QELArray<unsigned char>(Bytes(sha1), sha1.size())));
    EXPECT_EQ(s.GetSHA1HashHex(), Hex(s.GetSHA1Hash()));

    // A name of types outside the eight fields still prints.
    const QELTsp2Lib::TspCertificate bare(Bytes(g_pki->certs[2].files.der),
                                          static_cast<long>(g_pki->certs[2].files.der.size()));
    EXPECT_TRUE(bare.GetSubject().GetCommonName().empty());
    EXPECT_TRUE(bare.GetSubject().GetSerialNumber().empty());
    EXPECT_EQ(Utf8(bare.GetSubjectStringX500(0)), "DC=example,title=Nobody");
    EXPECT_EQ(bare.GetSerialNumberStringDec(), "0");
    EXPECT_EQ(bare.GetSerialNumberStringHex(), "0");
    // Zero has no significant bytes, so the raw form is empty while both string forms give "0".
    EXPECT_TRUE(bare.GetSerialNumber().IsEmpty());
    EXPECT_EQ(bare.GetKeyUsage(), 0u);
}

// PKCS#12 files of both kinds, wrong passwords, and the key that comes along.
template <class Cert, class Exception>
void ExpectPkcs12(int wrongCode, int charsCode, int decodeCode) {
    // The error codes are parameters because the full form numbers these failures differently from
    // the other three.
    for (const std::string* file : {&g_pki->p12, &g_pki->p12Legacy}) {
        Cert c;
        c.ImportPKCS12(Bytes(*file), static_cast<long>(file->size()), L"secret");
        EXPECT_EQ(c.GetSerialNumberStringHex(), Print(g_pki->certs[1].files.pemPath).serialHex);
        EXPECT_TRUE(c.HasPrivateKey());
        EXPECT_EQ(c.GetPrivateKey()->GetKeyType(), 3);
        // Copying must duplicate the key object along with the certificate; a shared pointer would
        // dangle once the original is emptied by the failed import below.
        const Cert copy(c);
        EXPECT_TRUE(copy.HasPrivateKey());
        EXPECT_NE(copy.GetPrivateKey(), c.GetPrivateKey());
        EXPECT_NE(copy.m_pX509, c.m_pX509);  // a duplicate of its own

        // Returns 0 when the import succeeds, which matches none of the expected codes, so a
        // password accepted by mistake fails the comparison.
        auto code = [&](const wchar_t* password) {
            try {
                c.ImportPKCS12(Bytes(*file), static_cast<long>(file->size()), password);
            } catch (const Exception& e) {
                return e.GetErrorNumber();
            }
            return 0;
        };
        // The object still holds the certificate from the first import. A wrong password must fail
        // and also drop that content, as the next line checks.
        EXPECT_EQ(code(L"wrong"), wrongCode);
        EXPECT_EQ(c.m_pX509, nullptr);
        // A password with a character outside ASCII has an error code of its own, apart from the
        // one for a wrong password.
        EXPECT_EQ(code(L"s\u00E9cret"), charsCode);
        // The copy outlives the original's release.
        EXPECT_EQ(copy.GetSerialNumberStringHex(), Print(g_pki->certs[1].files.pemPath).serialHex);
        EXPECT_FALSE(copy.Export().IsEmpty());
    }
    Cert c;
    try {
        // Four bytes that are no PKCS#12 structure fail at decoding, before a password matters.
        // The ADD_FAILURE after it is needed, since a call that does not throw would otherwise
        // pass unnoticed.
        c.ImportPKCS12(Bytes("junk"), 4, L"x");
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetErrorNumber(), decodeCode);
    }
}

TEST(ValidationCertificates, Pkcs12ImportAndWrongPasswords) {
    ExpectPkcs12<QELTsp2Lib::TspCertificate, QELTsp2Lib::TspException>(132, 131, 130);
    ExpectPkcs12<QELOcsp2Lib::OcspCertificate, QELOcsp2Lib::OcspException>(128, 127, 126);
    ExpectPkcs12<QELGetOneCrlLib::X509CrlCertificate, QELGetOneCrlLib::CrlException>(128, 127, 126);
    ExpectPkcs12<QELHttpClientLib::X509Certificate, QELHttpClientLib::HttpClientException>(128, 127, 126);
}

// Turns an expected exception into a pair of code and message, copied before the exception object
// is gone. A pair of 0 and an empty text means the call did not throw. An exception of another
// type passes through and fails the test.
template <class Cert, class Exception>
std::pair<int, std::wstring> FailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return {e.GetErrorNumber(), std::wstring(e.GetErrorMessage())};
    }
    return {0, L""};
}

template <class Cert, class Exception>
void ExpectImportErrors(int decodeCode, int pemCode, const std::wstring& pemNull, const std::wstring& pemEmpty) {
    using E = std::pair<int, std::wstring>;
    const TestCert& rsa = g_pki->certs[1];
    // Starts out loaded, so that the checks on m_pX509 can tell errors that keep the content from
    // errors that clear it. The steps below depend on this order.
    Cert c(Bytes(rsa.files.der), static_cast<long>(rsa.files.der.size()));
    // The extra parentheses around the call keep the comma between the template arguments from
    // splitting it into two macro arguments.
    EXPECT_EQ((FailureOf<Cert, Exception>([&] { c.Import(nullptr, 10); })), E(102, L"pCert=NULL"));
    EXPECT_EQ((FailureOf<Cert, Exception>([&] { c.Import(Bytes("x"), 0); })), E(102, L"nSize<=0"));
    EXPECT_EQ((FailureOf<Cert, Exception>([&] { c.ImportPEM(nullptr); })), E(102, pemNull));
    EXPECT_EQ((FailureOf<Cert, Exception>([&] { c.ImportPEM(""); })), E(102, pemEmpty));
    EXPECT_EQ((FailureOf<Cert, Exception>([&] { c.ImportX509(nullptr); })), E(102, L"pCert=NULL"));
    EXPECT_EQ((FailureOf<Cert, Exception>([&] { c.ImportPKCS12(nullptr, 5, nullptr); })), E(102, L"pData=NULL"));
    // The cast selects the constructor from an X509 object; a plain nullptr would fit the PEM
    // constructor just as well and be ambiguous.
    EXPECT_EQ((FailureOf<Cert, Exception>([] { Cert x(static_cast<const X509*>(nullptr)); })), E(102, L"pCert=NULL"));
    EXPECT_TRUE(c.m_pX509 != nullptr);  // argument errors keep the content
    EXPECT_EQ((FailureOf<Cert, Exception>([&] { c.ImportPEM("no certificate here"); })).first, pemCode);
    // The first 20 bytes are a valid beginning, but the outer length they declare runs past the
    // end, so decoding fails on truncation.
    EXPECT_EQ((FailureOf<Cert, Exception>([&] { c.Import(Bytes(rsa.files.der), 20); })).first, decodeCode);
    EXPECT_EQ(c.m_pX509, nullptr);  // a DER that does not decode leaves the object empty

    // Trailing bytes after the DER are ignored; of two PEM certificates the first is taken.
    const std::string padded = rsa.files.der + "trailing";
    // Also shows that an object emptied by a failed import can be filled again.
    c.Import(Bytes(padded), static_cast<long>(padded.size()));
    EXPECT_EQ(c.GetSerialNumberStringHex(), "7F0102030405060708090A0B0C0D0E0F10111213");
    Cert first(g_pki->twoPem.c_str());
    EXPECT_TRUE(first == c);

    // Empty objects.
    Cert empty, other;
    EXPECT_TRUE(empty.Export().IsEmpty());
    EXPECT_EQ(empty.ExportPEM(), "");
    EXPECT_EQ(empty.GetSerialNumberStringDec(), "");
    EXPECT_EQ(empty.GetSubjectKeyIdStringHex(), "");
    EXPECT_FALSE(empty.IsCA());
    EXPECT_FALSE(empty.IsSelfSigned());
    EXPECT_FALSE(empty.HasPrivateKey());
    // Two empty objects do not count as equal, so Equals cannot serve to test whether an object is
    // empty; operator!= follows the same rule.
    EXPECT_FALSE(empty.Equals(other));
    EXPECT_TRUE(empty != other);

    // Assignment: self keeps the content, another replaces it.
    Cert& self = c;
    // Self-assignment has to be recognised: releasing the old certificate before duplicating the
    // source would leave nothing to copy.
    c = self;
    EXPECT_TRUE(c == first);
    c = empty;
    EXPECT_EQ(c.m_pX509, nullptr);
}

TEST(ValidationCertificates, ImportErrorsAndEdgeCases) {
    ExpectImportErrors<QELTsp2Lib::TspCertificate, QELTsp2Lib::TspException>(114, 129, L"pszCert=NULL", L"nCertSize=0");
    ExpectImportErrors<QELOcsp2Lib::OcspCertificate, QELOcsp2Lib::OcspException>(111, 125, L"pszCertPem=NULL",
                                                                                 L"nCertPemSize=0");
    ExpectImportErrors<QELGetOneCrlLib::X509CrlCertificate, QELGetOneCrlLib::CrlException>(111, 125, L"pszCertPem=NULL",
                                                                                           L"nCertPemSize=0");
    ExpectImportErrors<QELHttpClientLib::X509Certificate, QELHttpClientLib::HttpClientException>(
        111, 125, L"pszCertPem=NULL", L"nCertPemSize=0");
}

// Verify reports failure by throwing, so the calls that stand alone are checks too: an exception
// from one of them fails the test.
TEST(ValidationCertificates, Verify) {
    using QELTsp2Lib::TspCertificate;
    auto load = [](const tolvane_testing::OpensslCert& f) { return f.der; };
    const std::string rootDer = load(g_pki->root), futureDer = load(g_pki->future), expiredDer = load(g_pki->expired);
    const std::string leafDer = g_pki->certs[1].files.der;
    auto tsp = [](const std::string& der) { return TspCertificate(Bytes(der), static_cast<long>(der.size())); };
    using E = std::pair<int, std::wstring>;
    auto tspFailure = [](const std::function<void()>& f) {
        return FailureOf<TspCertificate, QELTsp2Lib::TspException>(f);
    };

    const TspCertificate root = tsp(rootDer), leaf = tsp(leafDer), future = tsp(futureDer), expired = tsp(expiredDer);
    leaf.Verify(TspCertificate::tspVerifySignature, &root);
    leaf.Verify(TspCertificate::tspVerifyTime, nullptr);
    EXPECT_EQ(tspFailure([&] { future.Verify(TspCertificate::tspVerifyTime, nullptr); }).first, 135);
    // The root's signature on this certificate is good, so code 135 shows that the signature
    // option checks the validity period as well.
    EXPECT_EQ(tspFailure([&] { expired.Verify(TspCertificate::tspVerifySignature, &root); }).first, 135);
    EXPECT_EQ(tspFailure([&] { leaf.Verify(TspCertificate::tspVerifySignature, nullptr); }), E(102, L"pIssuer=NULL"));
    // The leaf was signed by the root's EC key, so its own RSA key cannot confirm the signature.
    EXPECT_EQ(tspFailure([&] { leaf.Verify(TspCertificate::tspVerifySignature, &leaf); }).first, 136);
    const TspCertificate emptyIssuer;
    EXPECT_EQ(tspFailure([&] { leaf.Verify(TspCertificate::tspVerifySignature, &emptyIssuer); }).first, 114);
    // An empty certificate returns before the issuer is looked at; otherwise the null issuer would
    // give 102 as above.
    emptyIssuer.Verify(TspCertificate::tspVerifySignature, nullptr);  // empty: returns

    // OCSP and CRL forms check the certificate against its own key.
    using QELOcsp2Lib::OcspCertificate;
    const OcspCertificate ocspRoot(Bytes(rootDer), static_cast<long>(rootDer.size()));
    const OcspCertificate ocspLeaf(Bytes(leafDer), static_cast<long>(leafDer.size()));
    const OcspCertificate ocspFuture(Bytes(futureDer), static_cast<long>(futureDer.size()));
    // Passes because the root is signed with its own key. The leaf fails the same check further
    // down with 132, although its signature by the root is valid.
    ocspRoot.Verify(OcspCertificate::ocspVerifySignature);
    ocspLeaf.Verify(OcspCertificate::ocspVerifyTime);
    auto ocspFailure = [](const std::function<void()>& f) {
        return FailureOf<OcspCertificate, QELOcsp2Lib::OcspException>(f).first;
    };
    EXPECT_EQ(ocspFailure([&] { ocspLeaf.Verify(OcspCertificate::ocspVerifySignature); }), 132);
    EXPECT_EQ(ocspFailure([&] { ocspFuture.Verify(OcspCertificate::ocspVerifyTime); }), 131);
    using QELGetOneCrlLib::X509CrlCertificate;
    const X509CrlCertificate crlLeaf(Bytes(leafDer), static_cast<long>(leafDer.size()));
    EXPECT_EQ((FailureOf<X509CrlCertificate, QELGetOneCrlLib::CrlException>([&] {
                  crlLeaf.Verify(X509CrlCertificate::crlVerifySignature);
              })).first,
              132);

    // The HTTP-client form checks against the issuer it is given.
    using QELHttpClientLib::X509Certificate;
    const X509Certificate httpRoot(Bytes(rootDer), static_cast<long>(rootDer.size()));
    const X509Certificate httpLeaf(Bytes(leafDer), static_cast<long>(leafDer.size()));
    httpLeaf.Verify(X509Certificate::crlVerifySignature, &httpRoot);
    httpLeaf.Verify(X509Certificate::crlVerifyTime, nullptr);
    auto httpFailure = [](const std::function<void()>& f) {
        return FailureOf<X509Certificate, QELHttpClientLib::HttpClientException>(f);
    };
    EXPECT_EQ(httpFailure([&] { httpLeaf.Verify(X509Certificate::crlVerifySignature, nullptr); }),
              E(102, L"pIssuer=NULL"));
    EXPECT_EQ(httpFailure([&] { httpLeaf.Verify(X509Certificate::crlVerifySignature, &httpLeaf); }).first, 132);
    // An issuer object without a certificate is no missing issuer: its key
    // cannot be had (111), as the full form answers with its own code.
    const X509Certificate emptyHttpIssuer;
    EXPECT_EQ(httpFailure([&] { httpLeaf.Verify(X509Certificate::crlVerifySignature, &emptyHttpIssuer); }).first, 111);
    // The time option does not touch the issuer, so the empty object that gave 111 a line earlier
    // does no harm here.
    httpLeaf.Verify(X509Certificate::crlVerifyTime, &emptyHttpIssuer);
}

TEST(ValidationCertificates, CompareAndKeys) {
    using QELTsp2Lib::TspCertificate;
    const std::string& leafDer = g_pki->certs[1].files.der;
    const TspCertificate a(Bytes(leafDer), static_cast<long>(leafDer.size()));
    const TspCertificate b(a);
    const TspCertificate root(Bytes(g_pki->root.der), static_cast<long>(g_pki->root.der.size()));
    EXPECT_TRUE(a.Compare(TspCertificate::tspCompareIssuerAndSerial, b));
    EXPECT_TRUE(a.Compare(TspCertificate::tspCompareSubject, b));
    // Both sides hold the same certificate, so the false comes from the option value: one that
    // Compare does not handle yields false, not an exception.
    EXPECT_FALSE(a.Compare(static_cast<TspCertificate::tspCompareOption>(3), b));
    EXPECT_TRUE(a.Compare(TspCertificate::tspCompareIssuer, b));
    EXPECT_FALSE(a.Compare(TspCertificate::tspCompareSubject, root));
    EXPECT_TRUE(a.Compare(TspCertificate::tspCompareIssuer, TspCertificate(a)));
    // Comparing with an empty certificate gives false and does not throw.
    EXPECT_FALSE(a.Compare(TspCertificate::tspCompareSubject, TspCertificate()));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == root);

    // SetPrivateKey copies the key object; HasPrivateKey checks it matches.
    QELTsp2Lib::TspKeyRSA rsa;
    rsa.ImportPEM(tolvane_testing::ReadFile(g_pki->rsaKey).c_str(), nullptr);
    QELTsp2Lib::TspKeyEC ec;
    ec.ImportPEM(tolvane_testing::ReadFile(g_pki->ecKey).c_str(), nullptr);
    TspCertificate c(a);
    // The certificate came from DER, which carries no private key, so its copy starts without one.
    EXPECT_FALSE(c.HasPrivateKey());
    c.SetPrivateKey(&rsa);
    EXPECT_TRUE(c.HasPrivateKey());
    EXPECT_NE(c.GetPrivateKey(), &rsa);
    // Replaces the RSA key set before. The object accepts a key that does not belong to it; the
    // mismatch shows in HasPrivateKey, not as an error here.
    c.SetPrivateKey(&ec);
    EXPECT_FALSE(c.HasPrivateKey());  // a key of another certificate
    c.SetPrivateKey(nullptr);
    EXPECT_EQ(c.GetPrivateKey(), nullptr);
}

}  // namespace

namespace {

TEST(ValidationCertificates, ExportedVectorOfHttpClientCertificates) {
    const std::string& der = g_pki->root.der;
    qelstd::QELVector<QELHttpClientLib::X509Certificate> v;
    v.Add(QELHttpClientLib::X509Certificate(Bytes(der), static_cast<long>(der.size())));
    v.Add(v.GetAt(0));
    ASSERT_EQ(v.GetSize(), 2u);
    EXPECT_TRUE(v[0] == v[1]);
    EXPECT_NE(v[0].m_pX509, v[1].m_pX509);  // each element owns its certificate
    qelstd::QELVector<QELHttpClientLib::X509Certificate> kept;
    kept.Add(v[1]);
    // The copy in the other vector must survive this release, which it does just because adding an
    // element duplicates the certificate.
    v.RemoveAll();
    EXPECT_EQ(kept[0].Export().GetSize(), der.size());
    // The vector is empty by now, so index 2 is out of range, and GetAt answers that with an
    // exception.
    EXPECT_THROW(v.GetAt(2), qelstd::StdLibException);
}

}  // namespace

namespace {

TEST(ValidationCertificates, FullFormLogsItsFailures) {
    tolvane_testing::RecordingLogger host;
    // The library logs through a table that belongs to the local recorder, so the recorder must
    // outlive this registration; the last line of the test ends it.
    QELTsp2_InitializeLogging(&host.Table());
    {
        // The inner block destroys the certificate before the records are read, so anything logged
        // on destruction would be counted too.
        QELTsp2Lib::TspCertificate c;
        EXPECT_THROW(c.Import(Bytes("garbage"), 7), QELTsp2Lib::TspException);
        const std::string& leafDer = g_pki->certs[1].files.der;
        c.Import(Bytes(leafDer), static_cast<long>(leafDer.size()));
        EXPECT_THROW(c.Verify(QELTsp2Lib::TspCertificate::tspVerifySignature, &c), QELTsp2Lib::TspException);
    }
    const auto records = host.Records();
    // The successful import between the two failures must add no record. ASSERT stops the test on
    // another count, as the lines below index the records.
    ASSERT_EQ(records.size(), 3u);
    const std::wstring name = L"QELTsp2.TspCertificate";
    EXPECT_EQ(records[0], (tolvane_testing::LogRecord{name, 2, L"Import: d2i_X509() failed."}));
    // Verify logs its call and option at level 4 before it does its work; the two failures are
    // logged at level 2.
    EXPECT_EQ(records[1], (tolvane_testing::LogRecord{name, 4, L"Verify(VerifyOption:1)"}));
    EXPECT_EQ(records[2].level, 2);
    // Just the start of the text is compared, because the openssl error lines after it differ
    // between library versions.
    EXPECT_EQ(records[2].text.rfind(L"Verify: X509_verify() failed. openssl errors:\n", 0), 0u);
    QELTsp2_InitializeLogging(nullptr);
}

}  // namespace
