// Certificates made with the openssl command: DER/PEM round trips, every
// property compared with what `openssl x509` and `openssl asn1parse` show,
// PKCS#12 files of `openssl pkcs12 -export`, copies and the attached key,
// comparison, time validity (at the edges and past 2049), signature and
// name checks.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CertFixture.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Certificate.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

using crypttest::CapturedLog;
using crypttest::FailureOf;
using crypttest::Field;
using crypttest::FixtureBytes;
using crypttest::FixturePath;
using crypttest::IsoTime;
using crypttest::Lines;
using crypttest::Narrow;
using crypttest::S;
using crypttest::Shown;
using crypttest::ShownExtension;
using crypttest::Split;
using crypttest::Trim;
using crypttest::U;
using QELCrypt2Lib::CryptKey;
using QELCrypt2Lib::CryptKeyEC;
using QELCrypt2Lib::CryptKeyRSA;
using QELCrypt2Lib::X509Certificate;
using tolvane_testing::OpensslOutput;
using Bytes = qelstd::QELArray<unsigned char>;
using Strings = std::vector<std::string>;

namespace {

// Copies the list into a vector of strings, so that a test can compare it with a literal list and
// gtest can print both sides. The order is kept, because several tests check it.
Strings Texts(const X509Certificate::OidList& list) {
    return Strings(list.begin(), list.end());
}

// Goes through the DER constructor, so a fault in DER import shows up in nearly all tests here.
// The caller gets an object of its own and may reset or change it.
X509Certificate Load(const std::string& stem) {
    const std::string der = FixtureBytes(stem + ".der");
    return X509Certificate(U(der), static_cast<long>(der.size()));
}

// Imports through the narrow-string password overload. The tests that need the wide-string
// overload call ImportPKCS12 themselves.
X509Certificate LoadPkcs12(const std::string& file, const char* password) {
    const std::string p12 = FixtureBytes(file);
    X509Certificate cert;
    cert.ImportPKCS12(U(p12), static_cast<long>(p12.size()), password);
    return cert;
}

// ---- what openssl shows ----------------------------------------------------------------------

std::string OidOf(const std::string& name) {
    // With 0 as the second argument OpenSSL accepts short names, long names and dotted numbers. An
    // OID that openssl has no name for, such as 1.2.3.4.5, is printed as a number and passes
    // through unchanged.
    const qelssl::Owner<ASN1_OBJECT> oid(OBJ_txt2obj(name.c_str(), 0));
    // Stays empty when the name is unknown, so the comparison in the test fails with an empty text
    // instead of reading a null object.
    char text[128] = {};
    if (oid)
        OBJ_obj2txt(text, sizeof text, oid.get(), 1);
    return text;
}

// Builds the number GetKeyUsage returns from openssl's names. The first byte of the BIT STRING is
// the low byte and the second is shifted up by 8, which puts Decipher Only at 0x8000. "Digital
// Signature" and "Non Repudiation" give 0x80 | 0x40 = 0xC0.
unsigned int KeyUsageBits(const Strings& names) {
    static const std::map<std::string, unsigned int> bits{
        {"Digital Signature", 0x80}, {"Non Repudiation", 0x40}, {"Key Encipherment", 0x20},
        {"Data Encipherment", 0x10}, {"Key Agreement", 0x08},   {"Certificate Sign", 0x04},
        {"CRL Sign", 0x02},          {"Encipher Only", 0x01},   {"Decipher Only", 0x8000}};
    unsigned int usage = 0;
    // at() throws for a name that is not in the table, so a new or differently spelled usage stops
    // the test instead of being dropped from the expected value.
    for (const std::string& n : names)
        usage |= bits.at(n);
    return usage;
}

// The DER value of the certificate's extension with the OID (as asn1parse
// names it), written to a file, and asn1parse's lines of that value.
Strings ExtensionValueParse(const std::string& derPath, const std::string& oidName, tolvane_testing::TempDir& tmp) {
    // The first asn1parse run lists the whole certificate, where an extension's value appears as
    // one hex dump. The second run, on the extracted bytes, shows the structure inside it.
    const Strings lines = Lines(OpensslOutput({"asn1parse", "-inform", "DER", "-in", derPath}));
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].find("OBJECT            :" + oidName) == std::string::npos)
            continue;
        // Looks at the two lines after the OID. A critical extension has a BOOLEAN between its OID
        // and its OCTET STRING, so the dump is on the first or the second line. A wider search
        // could pick up the next extension's value.
        for (size_t j = i + 1; j < lines.size() && j < i + 3; ++j) {
            const size_t hex = lines[j].find("[HEX DUMP]:");
            if (hex == std::string::npos)
                continue;
            std::string bytes;
            // 11 is the length of "[HEX DUMP]:". Two digits make one byte, and the loop condition
            // leaves out a single digit at the end.
            const std::string digits = lines[j].substr(hex + 11);
            for (size_t k = 0; k + 1 < digits.size(); k += 2)
                bytes += static_cast<char>(std::stoi(digits.substr(k, 2), nullptr, 16));
            // The same file is written again by the next call. That does no harm, as its parsed
            // lines are returned and not its path.
            tolvane_testing::WriteFile(tmp.File("value.der"), bytes);
            return Lines(OpensslOutput({"asn1parse", "-inform", "DER", "-in", tmp.File("value.der")}));
        }
    }
    // No such extension, or one without a dump, gives an empty list. The callers check counts as
    // well, so that two empty lists cannot pass as equal.
    return Strings();
}

// The value after the colon of asn1parse lines of a type (and depth).
Strings Asn1Values(const Strings& lines, const std::string& type, const std::string& depth = "") {
    Strings values;
    for (const std::string& line : lines) {
        // The spaces around the type keep it from matching inside a longer word. An empty depth is
        // found in every line, so the default means any depth.
        if (line.find(" " + type + " ") == std::string::npos || line.find(depth) == std::string::npos)
            continue;
        // Cuts at the last colon, because the line has others before the value. A value that
        // itself contains a colon would lose the part before it.
        values.push_back(Trim(line.substr(line.rfind(':') + 1)));
    }
    return values;
}

// The Error-level lines of the log.
Strings ErrorLines(const CapturedLog& log) {
    Strings errors;
    // The level comes first and the text second. The card key test sees a line of level 3 and the
    // empty certificate test lines of level 5, and neither counts as an error here.
    for (const auto& line : log.Lines())
        if (line.first == 2)
            errors.push_back(line.second);
    return errors;
}

class CryptCertificate : public ::testing::Test {
protected:
    // The library is initialized once, before the first test of the suite. The temporary folder
    // below is made anew for each test, as gtest constructs a fixture object per test.
    static void SetUpTestSuite() { ASSERT_TRUE(QELCrypt2_Initialize(0)); }
    tolvane_testing::TempDir tmp;
};

// ---- import and export -----------------------------------------------------------------------

TEST_F(CryptCertificate, DerAndPemRoundTripByteForByte) {
    // Three ways in are checked for each certificate: DER, PEM and an existing X509. The PEM text
    // has to match openssl's file exactly, including its line breaks.
    for (const std::string& stem : crypttest::PropertyCertificates()) {
        const std::string der = FixtureBytes(stem + ".der");
        const std::string pem = FixtureBytes(stem + ".pem");
        const X509Certificate fromDer(U(der), static_cast<long>(der.size()));
        EXPECT_EQ(der, S(fromDer.Export())) << stem;
        EXPECT_EQ(pem, fromDer.ExportPEM()) << stem;
        const X509Certificate fromPem(pem.c_str());
        EXPECT_EQ(der, S(fromPem.Export())) << stem;
        EXPECT_EQ(pem, fromPem.ExportPEM()) << stem;
        // This constructor does not take the pointer over: fromDer keeps its object and still
        // frees it.
        X509Certificate copy(fromDer.GetX509());
        EXPECT_EQ(der, S(copy.Export())) << stem;
    }
    // An empty certificate exports empty results and a null pointer. None of these calls may
    // throw.
    const X509Certificate empty;
    EXPECT_TRUE(empty.Export().IsEmpty());
    EXPECT_TRUE(empty.ExportPEM().empty());
    EXPECT_TRUE(empty.ExportPrivateKey().empty());
    EXPECT_EQ(nullptr, empty.GetX509UpRef());
}

// The order of the calls matters. Bad arguments and bad PEM text leave the loaded certificate in
// place, while a failed DER decode empties it, so that case has to come after the checks that the
// certificate is still there.
TEST_F(CryptCertificate, ImportFailuresAndTheirLines) {
    X509Certificate cert = Load("full");
    // Used first with size 0, where the size check has to refuse it before the bytes are looked
    // at, and later with its full size, where the decoder refuses it.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    CapturedLog log;
    EXPECT_EQ(L"102 pCert=NULL", FailureOf([&] { cert.Import(nullptr, 5); }));
    EXPECT_EQ(L"102 nSize<=0", FailureOf([&] { cert.Import(junk, 0); }));
    EXPECT_NE(nullptr, cert.GetX509());  // checked before the reset
    EXPECT_EQ(L"102 pszCert=NULL", FailureOf([&] { cert.ImportPEM(nullptr); }));
    EXPECT_EQ(L"102 nCertSize=0", FailureOf([&] { cert.ImportPEM(""); }));
    EXPECT_EQ(L"111 ", FailureOf([&] { cert.ImportPEM("-----BEGIN CERTIFICATE-----\nAAAA\n"); }));
    // Bad PEM text fails in the step from PEM to DER, before the held certificate is dropped.
    EXPECT_NE(nullptr, cert.GetX509());
    EXPECT_EQ(L"109 ", FailureOf([&] { cert.Import(junk, sizeof junk); }));
    EXPECT_EQ(nullptr, cert.GetX509());  // the object is empty
    // The validity time goes back to 0 together with the pointer, so no value of the former
    // certificate remains readable.
    EXPECT_EQ(0, cert.GetNotAfter());
    // A decode failure carries OpenSSL's reasons after its line.
    const std::vector<std::string> errors = ErrorLines(log);
    // Guards back() below. The last error line comes from the DER import and the one before it
    // from the failed PEM import, so a further failing call between those two and this point would
    // shift both.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(0u, errors.back().find("Import: d2i_X509() failed. openssl errors:\n")) << errors.back();
    EXPECT_EQ("ImportPEM: QEL_X509Cer_PEM2DER() failed.", errors.at(errors.size() - 2));
    // The casts choose the constructor: a bare nullptr could also mean the PEM text.
    EXPECT_EQ(L"102 pCert=NULL", FailureOf([] { X509Certificate c(static_cast<const X509*>(nullptr)); }));
    EXPECT_EQ(L"102 pCert=NULL",
              FailureOf([] { X509Certificate c(static_cast<X509*>(nullptr), QELCrypt2Lib::cptPointerTakeover); }));
    const X509Certificate full = Load("full");
    // 3 is cast to the enumeration without being one of the named actions used in these tests. It
    // has to be refused, and full still owns its object afterwards.
    EXPECT_EQ(L"102 Unexpected action", FailureOf([&] {
                  X509Certificate c(full.GetX509(), static_cast<QELCrypt2Lib::PointerTakeoverAction>(3));
              }));
}

TEST_F(CryptCertificate, PointerActionsOwnOrShare) {
    const X509Certificate source = Load("p256");
    // This takes a reference of the test's own, which nothing frees until the owner below takes it
    // over. An early return in between would leak it.
    X509* x509 = source.GetX509UpRef();
    {
        // The shared certificate adds a reference and drops it at the end of the block, so x509 is
        // still valid afterwards. The copied one has a separate X509 with the same content, which
        // is why Equals holds although the pointers differ.
        const X509Certificate shared(x509, QELCrypt2Lib::cptPointerUpRef);
        EXPECT_EQ(x509, shared.GetX509());
        const X509Certificate copied(x509, QELCrypt2Lib::cptPointerCopy);
        EXPECT_NE(x509, copied.GetX509());
        EXPECT_TRUE(copied.Equals(shared));
    }
    // Taken over: freed by the certificate (ASan reports a leak otherwise).
    const X509Certificate owner(x509, QELCrypt2Lib::cptPointerTakeover);
    EXPECT_EQ(x509, owner.GetX509());
    EXPECT_EQ(source.GetSubjectStringX500(0), owner.GetSubjectStringX500(0));
}

// ---- properties against openssl ---------------------------------------------------------

struct Expected {
    const char* stem;
    // The library's own names, compared exactly. They are written out by hand because they are not
    // the texts openssl prints for the algorithms.
    const char* keyAlgorithm;
    // Letter case counts: the RSA and ECDSA rows expect lower case and the PSS rows upper case. An
    // empty text is a valid expectation, not a row left open.
    const char* hash;
    bool selfSigned;  // issued by itself, and its key usage allows signing certificates
};

const Expected kExpected[] = {
    {"ca", "RSAEncryption", "sha256", true},
    {"full", "RSAEncryption", "sha256", false},
    {"pss", "rsassapss", "SHA256", false},
    {"pss_default", "rsassapss", "", false},    // the parameters name no hash
    {"pss_key", "rsassapss", "SHA256", false},  // digitalSignature only
    {"p256", "ECDSA", "sha256", false},
    {"p384", "ECDSA", "sha384", false},
    {"sha512", "RSAEncryption", "sha512", true},
    {"bare", "RSAEncryption", "sha256", true},
};

// pem is the path of the PEM file, not its content, and text is the output of openssl x509 -text
// for the same file. The values that openssl prints as single fields come from a run of its own.
void ExpectBasicsEqualOpenssl(const X509Certificate& cert, const std::string& pem, const std::string& text) {
    // These options and the flag value passed to GetSubjectStringX500 and GetIssuerStringX500
    // below have to describe the same notation. Changing one without the other breaks the name
    // comparison.
    const std::string nameopt = "esc_2253,esc_ctrl,use_quote,utf8,dump_unknown,dump_der,sep_comma_plus";
    const std::string fields =
        OpensslOutput({"x509", "-in", pem, "-noout", "-serial", "-fingerprint", "-sha1", "-dateopt", "iso_8601",
                       "-startdate", "-enddate", "-subject", "-issuer", "-nameopt", nameopt});
    EXPECT_EQ(Field(fields, "serial"), cert.GetSerialNumberStringHex());
    // BN_hex2bn allocates the number when the pointer is null, and the owner below frees it. The
    // decimal text is thus worked out by OpenSSL from the hex one, for example 65290 from FF0A.
    BIGNUM* serial = nullptr;
    BN_hex2bn(&serial, Field(fields, "serial").c_str());
    const qelssl::Owner<BIGNUM> serialOwner(serial);
    const qelssl::OpensslString decimal(BN_bn2dec(serial));
    EXPECT_EQ(decimal.get(), cert.GetSerialNumberStringDec());
    EXPECT_EQ(tolvane_testing::HexOfColons(Field(fields, "sha1 Fingerprint")), cert.GetSHA1HashHex());
    EXPECT_EQ(IsoTime(Field(fields, "notBefore")), cert.GetNotBefore());
    EXPECT_EQ(IsoTime(Field(fields, "notAfter")), cert.GetNotAfter());
    EXPECT_EQ(Field(fields, "subject"), Narrow(cert.GetSubjectStringX500(0x1010008)));
    EXPECT_EQ(Field(fields, "issuer"), Narrow(cert.GetIssuerStringX500(0x1010008)));
    // GetVersion returns the encoded number, which is one less than the version people speak of:
    // version 3 is stored as 2 and shown as "Version: 3 (". The bracket makes sure the whole
    // number matched.
    EXPECT_NE(std::string::npos, text.find("Version: " + std::to_string(cert.GetVersion() + 1) + " ("));
    // Takes the rest of the line after the first "Signature Algorithm: ", a label of 21
    // characters. The text has a second such line further down, which is not looked at.
    const std::string algorithm =
        Trim(text.substr(text.find("Signature Algorithm: ") + 21, text.find('\n', text.find("Signature Algorithm: ")) -
                                                                      text.find("Signature Algorithm: ") - 21));
    EXPECT_EQ(algorithm, cert.GetSignatureAlgorithmName());
    EXPECT_EQ(OidOf(algorithm), cert.GetSignatureAlgorithmOID());
    // The label has 13 characters, and stoi stops at the first character that is no digit, so
    // "2048 bit)" gives 2048.
    const size_t bits = text.find("Public-Key: (");
    EXPECT_EQ(std::stoi(text.substr(bits + 13)), cert.GetKeyLength());
}

// Expected values are built from openssl's text. For a missing extension the library has to return
// 0, false or an empty value and must not throw, so the same checks serve certificates with and
// without extensions.
void ExpectExtensionsEqualOpenssl(const X509Certificate& cert, const std::string& text) {
    const Shown ku = ShownExtension(text, "X509v3 Key Usage");
    EXPECT_EQ(ku.present ? KeyUsageBits(Split(ku.lines.at(0), ",")) : 0u, cert.GetKeyUsage());
    EXPECT_EQ(ku.critical, cert.IsKeyUsageCritical());
    const Shown eku = ShownExtension(text, "X509v3 Extended Key Usage");
    Strings usages;
    if (eku.present)
        for (const std::string& name : Split(eku.lines.at(0), ","))
            usages.insert(usages.begin(), OidOf(name));  // the library lists the last one first
    EXPECT_EQ(usages, Texts(cert.GetExtendedKeyUsage()));
    EXPECT_EQ(eku.critical, cert.IsExtendedKeyUsageCritical());
    const Shown skid = ShownExtension(text, "X509v3 Subject Key Identifier");
    EXPECT_EQ(skid.present ? tolvane_testing::HexOfColons(skid.lines.at(0)) : "", cert.GetSubjectKeyIdStringHex());
    const Shown akid = ShownExtension(text, "X509v3 Authority Key Identifier");
    EXPECT_EQ(akid.present ? tolvane_testing::HexOfColons(akid.lines.at(0)) : "", cert.GetAuthorityKeyIdStringHex());
    // Qualifiers are printed on lines of their own under a policy. They are skipped, because the
    // library's list holds only the policy OIDs. "Policy: " has 8 characters.
    Strings policies;
    for (const std::string& line : ShownExtension(text, "X509v3 Certificate Policies").lines)
        if (line.compare(0, 8, "Policy: ") == 0)
            policies.push_back(line.substr(8));
    EXPECT_EQ(policies, Texts(cert.GetCertificatePolicies()));
    // Each OCSP line replaces the one before it, and entries of other access methods are passed
    // over.
    std::string ocsp;
    for (const std::string& line : ShownExtension(text, "Authority Information Access").lines)
        if (line.compare(0, 11, "OCSP - URI:") == 0)
            ocsp = line.substr(11);  // the last one counts
    EXPECT_EQ(ocsp, cert.GetOcspUrl());
    const Shown comment = ShownExtension(text, "Netscape Comment");
    EXPECT_EQ(comment.present ? comment.lines.at(0) : "", cert.GetNetscapeComment());
    Strings emails;
    Strings dns;
    const Shown san = ShownExtension(text, "X509v3 Subject Alternative Name");
    // Whatever does not start with "email:" is counted as a DNS name, and the text up to the first
    // colon is cut off: "DNS:host" becomes "host". A fixture with an IP address or a URI would
    // need a case of its own here.
    for (const std::string& entry : san.present ? Split(san.lines.at(0), ",") : Strings())
        (entry.compare(0, 6, "email:") == 0 ? emails : dns).push_back(entry.substr(entry.find(':') + 1));
    // begin and end come from two separate calls, so GetSubjectAlternativeName has to return a
    // reference to the same lists each time.
    EXPECT_EQ(emails, Strings(cert.GetSubjectAlternativeName().m_Emails.begin(),
                              cert.GetSubjectAlternativeName().m_Emails.end()));
    EXPECT_EQ(dns, Strings(cert.GetSubjectAlternativeName().m_DnsNames.begin(),
                           cert.GetSubjectAlternativeName().m_DnsNames.end()));
}

TEST_F(CryptCertificate, PropertiesEqualWhatOpensslShows) {
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.stem);
        const std::string pem = FixturePath(std::string(e.stem) + ".pem");
        // The text is fetched once per certificate and shared by both helpers.
        const std::string text = OpensslOutput({"x509", "-in", pem, "-noout", "-text"});
        const X509Certificate cert = Load(e.stem);
        ExpectBasicsEqualOpenssl(cert, pem, text);
        ExpectExtensionsEqualOpenssl(cert, text);
        EXPECT_EQ(e.keyAlgorithm, cert.GetKeyAlgorithmName());
        EXPECT_EQ(e.hash, cert.GetHashAlgorithmName());
        EXPECT_EQ(e.selfSigned, cert.IsSelfSigned());
        // The library does not export this certificate's public key and has to say so with code
        // 180. There are no bytes to compare, so the rest of the loop is skipped.
        if (std::string(e.stem) == "pss_key") {
            EXPECT_EQ(L"180 Exporting PublicKeyInfo is only supported for RSA and ECC",
                      FailureOf([&] { cert.ExportPublicKeyInfo(); }));
            continue;
        }
        // openssl takes the public key out of the certificate as PEM and then turns it into DER,
        // and the library's export has to be the same bytes. Both files are overwritten for the
        // next certificate.
        const std::string pub = tmp.File("pub.pem");
        tolvane_testing::WriteFile(pub, OpensslOutput({"x509", "-in", pem, "-pubkey", "-noout"}));
        OpensslOutput({"pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", tmp.File("pub.der")});
        EXPECT_EQ(tolvane_testing::ReadFile(tmp.File("pub.der")), S(cert.ExportPublicKeyInfo()));
    }
}

// Expected values are fixed here instead of being read from openssl, so a mistake in the helpers
// that parse its output cannot hide one in the library.
TEST_F(CryptCertificate, OrderAndEdgesOfTheExtensions) {
    const X509Certificate full = Load("full");
    EXPECT_EQ(
        (Strings{"1.2.3.4.5", "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"}),
        Texts(full.GetExtendedKeyUsage()));
    // All nine usages are set: the eight of the first byte give 0xFF and Decipher Only adds
    // 0x8000.
    EXPECT_EQ(0x80FFu, full.GetKeyUsage());
    EXPECT_EQ("http://ocsp2.example.test/b", full.GetOcspUrl());
    EXPECT_EQ(0xC0u, Load("p256").GetKeyUsage());
    // Key Agreement 0x08 and Decipher Only 0x8000, a value with bits in both bytes.
    EXPECT_EQ(0x8008u, Load("p384").GetKeyUsage());
    const X509Certificate bare = Load("bare");
    // Version 1 is encoded as 0.
    EXPECT_EQ(0, bare.GetVersion());
    EXPECT_EQ(0u, bare.GetKeyUsage());
    EXPECT_FALSE(bare.IsKeyUsageCritical() || bare.IsExtendedKeyUsageCritical());
    EXPECT_TRUE(bare.GetSubjectKeyId().IsEmpty() && bare.GetAuthorityKeyId().IsEmpty());
    EXPECT_TRUE(bare.GetExtendedKeyUsage().IsEmpty() && bare.GetCertificatePolicies().IsEmpty());
    EXPECT_TRUE(bare.GetQcStatements().IsEmpty() && bare.GetOcspUrl().empty() && bare.GetQelTandorId().empty());
    // The static parsers on the certificate and on single extensions.
    unsigned int usage = 0;
    bool critical = false;
    EXPECT_TRUE(X509Certificate::ParseKeyUsage(full.GetX509(), usage, critical));
    EXPECT_TRUE(critical);
    // A missing extension, a null certificate and a null extension are reported by false, not by
    // an exception. The casts pick the overload for the certificate or the extension.
    EXPECT_FALSE(X509Certificate::ParseKeyUsage(bare.GetX509(), usage));
    EXPECT_FALSE(X509Certificate::ParseKeyUsage(static_cast<X509*>(nullptr), usage));
    EXPECT_FALSE(X509Certificate::ParseKeyUsage(static_cast<X509_EXTENSION*>(nullptr), usage, critical));
    X509Certificate::OidList list;
    EXPECT_TRUE(X509Certificate::ParseCertificatePolicies(full.GetX509(), list));
    EXPECT_EQ(3u, list.GetSize());
    EXPECT_TRUE(X509Certificate::ParseCertificatePolicies(full.GetX509(), list));
    EXPECT_EQ(6u, list.GetSize());  // appended, never cleared
    // A key usage value that is no BIT STRING, and a usage list that does not decode.
    const qelssl::Owner<ASN1_OCTET_STRING> notBits(ASN1_OCTET_STRING_new());
    // The length is given because the last byte is zero; measuring the bytes as a C string would
    // lose it.
    ASN1_OCTET_STRING_set(notBits.get(), reinterpret_cast<const unsigned char*>("\x04\x01\x00"), 3);
    const qelssl::Owner<X509_EXTENSION> badUsage(
        X509_EXTENSION_create_by_NID(nullptr, NID_key_usage, 1, notBits.get()));
    // Set back because the successful parse above left it true. The extension made here is marked
    // critical, so false afterwards shows that a failed parse did not write the flag.
    critical = false;
    EXPECT_FALSE(X509Certificate::ParseKeyUsage(badUsage.get(), usage, critical));
    EXPECT_FALSE(critical);
    const qelssl::Owner<X509_EXTENSION> badList(
        X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, notBits.get()));
    EXPECT_FALSE(X509Certificate::ParseExtendedKeyUsage(badList.get(), list, critical));
    // A null certificate gives the same -1 as an extension that is not found. The -1 passed in
    // starts the search at the first extension.
    EXPECT_EQ(-1, X509Certificate::GetExtensionIDByNID(nullptr, NID_key_usage, -1));
    EXPECT_GE(X509Certificate::GetExtensionIDByNID(full.GetX509(), NID_key_usage, -1), 0);
}

TEST_F(CryptCertificate, QcStatementsAndPrivateExtensionsEqualAsn1parse) {
    const X509Certificate full = Load("full");
    const std::string der = FixturePath("full.der");
    // Statement ids are the OBJECTs at depth 2 of the extension's value.
    const Strings statements = Asn1Values(ExtensionValueParse(der, "qcStatements", tmp), "OBJECT", "d=2");
    Strings ours;
    for (const auto& s : full.GetQcStatements())
        ours.push_back(s.m_StatementId);
    EXPECT_EQ(statements, ours);
    // The fixed count keeps the comparison above from passing with two empty lists.
    EXPECT_EQ(5u, ours.size());
    EXPECT_TRUE(full.HasQualifiedQcStatement());
    EXPECT_TRUE(full.HasQcSSCD());
    const X509Certificate typeOnly = Load("qc_type_only");
    EXPECT_FALSE(typeOnly.HasQualifiedQcStatement() || typeOnly.HasQcSSCD());

    // openssl has no name for a private OID and prints its number, so the number is what the
    // search looks for.
    const Strings tandor = Asn1Values(ExtensionValueParse(der, "1.3.6.1.4.1.97531.4.3", tmp), "VISIBLESTRING");
    ASSERT_EQ(1u, tandor.size());
    EXPECT_EQ(tandor[0], full.GetQelTandorId());
    EXPECT_EQ("ABC", full.GetQelTandorId());
    EXPECT_TRUE(full.IsQelTandor());

    const Strings ic = ExtensionValueParse(der, "1.3.6.1.4.1.97531.4.7", tmp);
    const Strings texts = Asn1Values(ic, "UTF8STRING");
    const Strings counts = Asn1Values(ic, "INTEGER");
    const Strings flags = Asn1Values(ic, "BOOLEAN");
    // The two texts are told apart only by their order, the id first and the product name second,
    // so the count has to be right before they are indexed.
    ASSERT_EQ(2u, texts.size());
    const QELCrypt2Lib::QelCertInterconnectionData data = full.GetQelCertInterconnection();
    EXPECT_EQ(texts[0], data.id);
    // asn1parse prints an INTEGER in hex, so "10" stands for 16.
    EXPECT_EQ(std::stoi(counts.at(0), nullptr, 16), data.certCount);
    // asn1parse shows a BOOLEAN as the number of its byte. Anything but 0 is true, and the
    // library's field has to be exactly 1 for it.
    EXPECT_EQ(flags.at(0) != "0" ? 1 : 0, data.masterCert);
    EXPECT_EQ(texts[1], data.productName);
    const QELCrypt2Lib::QelCertInterconnectionData plain = Load("ic_plain").GetQelCertInterconnection();
    EXPECT_EQ("IC-7", plain.id);
    EXPECT_EQ(1, plain.certCount);
    EXPECT_EQ(0, plain.masterCert);
    EXPECT_EQ("", plain.productName);
}

TEST_F(CryptCertificate, SerialNumbers) {
    const X509Certificate full = Load("full");  // 00 FF 0A on the wire
    // The leading 00 only keeps the number positive, since FF has its top bit set, and the getter
    // leaves it out. The decimal text is 255 * 256 + 10 = 65290.
    EXPECT_EQ(std::string("\xFF\x0A"), S(full.GetSerialNumber()));
    EXPECT_EQ("FF0A", full.GetSerialNumberStringHex());
    EXPECT_EQ("65290", full.GetSerialNumberStringDec());
    // A serial number of zero.
    qelssl::Owner<X509> zero(X509_dup(full.GetX509()));
    // Changes a duplicate, so the certificate in full keeps its serial number.
    ASN1_INTEGER_set(X509_get_serialNumber(zero.get()), 0);
    // The cached encoding of the signed part is made again (and so copied).
    ASSERT_GT(i2d_re_X509_tbs(zero.get(), nullptr), 0);
    const X509Certificate cert(zero.get());
    // For a serial number of zero the getter of the bytes throws, while both text getters return
    // "0". Code that may meet such a certificate has to be ready for the exception.
    EXPECT_EQ(L"109 ", FailureOf([&] { cert.GetSerialNumber(); }));
    EXPECT_EQ("0", cert.GetSerialNumberStringDec());
    EXPECT_EQ("0", cert.GetSerialNumberStringHex());
}

TEST_F(CryptCertificate, EmptyCertificateGetters) {
    const X509Certificate empty;
    // The two name getters return the word "undefined" for an empty certificate, while the hash
    // name and the OID are empty texts. Callers cannot test all of them for emptiness in the same
    // way.
    EXPECT_EQ("undefined", empty.GetSignatureAlgorithmName());
    EXPECT_EQ("undefined", empty.GetKeyAlgorithmName());
    EXPECT_EQ("", empty.GetHashAlgorithmName());
    EXPECT_EQ("", empty.GetSignatureAlgorithmOID());
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", empty.GetSHA1HashHex());  // SHA-1 of nothing
    EXPECT_LT(empty.GetTimeToExpiration(), 0);
    EXPECT_TRUE(empty.GetSubjectStringX500(0).empty());
    EXPECT_TRUE(empty.GetSerialNumberStringHex().empty());
    EXPECT_TRUE(empty.GetSubject().m_OidValues.IsEmpty());
    EXPECT_FALSE(empty.IsCA() || empty.IsSelfSigned() || empty.IsQel() || empty.IsQelStandard() ||
                 empty.IsQelTandor() || empty.IsPseudonymous() || empty.HasPrivateKey());
    // The capture starts here, after the other getters, because the list of lines is compared as a
    // whole.
    CapturedLog log;
    EXPECT_FALSE(empty.HasQualifiedQcStatement());
    EXPECT_FALSE(empty.HasQcSSCD());
    EXPECT_EQ((std::vector<CapturedLog::Line>{{5, "HasQualifiedQcStatement - m_pX509 == NULL."},
                                              {5, "HasQcSSCD - m_pX509 == NULL."}}),
              log.Lines());
    EXPECT_GT(Load("full").GetTimeToExpiration(), 0);
}

TEST_F(CryptCertificate, IssuerAndSubjectClassification) {
    // In these rows a standard certificate is also a qel one. class_q is the row that is qel
    // without being standard, and it keeps the two checks from being mixed up unnoticed.
    const struct {
        const char* stem;
        bool qel, standard, pseudonymous, ca;
    } cases[] = {
        {"ca", true, true, false, true},
        {"full", true, true, false, false},         // issued by the standard CA
        {"class_q", true, false, false, false},     // version 3 without basic constraints
        {"class_public", true, true, false, true},  // version 1 roots count as CAs
        {"class_lower", false, false, false, true},
        {"class_plain", false, false, false, true},
        {"pseudonym_cn", false, false, true, true},
        {"pseudonym_attr", false, false, true, true},  // openssl req adds CA basic constraints
    };
    for (const auto& c : cases) {
        const X509Certificate cert = Load(c.stem);
        EXPECT_EQ(c.qel, cert.IsQel()) << c.stem;
        EXPECT_EQ(c.standard, cert.IsQelStandard()) << c.stem;
        EXPECT_EQ(c.pseudonymous, cert.IsPseudonymous()) << c.stem;
        EXPECT_EQ(c.ca, cert.IsCA()) << c.stem;
    }
}

// ---- PKCS#12 --------------------------------------------------------------------------------

TEST_F(CryptCertificate, Pkcs12FilesOfOpenssl) {
    // ExportPrivateKey writes the traditional RSA structure. Without -traditional openssl would
    // wrap the key in PKCS#8 and the bytes would differ.
    const std::string keyDer =
        OpensslOutput({"pkey", "-in", FixturePath("rsa.key"), "-outform", "DER", "-traditional"});
    for (const char* file : {"full.p12", "full_legacy.p12", "two_with_key.p12"}) {
        const X509Certificate cert = LoadPkcs12(file, crypttest::kPassword);
        EXPECT_EQ(FixtureBytes("full.der"), S(cert.Export())) << file;  // the one the key belongs to
        EXPECT_TRUE(cert.HasPrivateKey()) << file;
        // Kept in a variable because begin and end below have to belong to the same array.
        const QELCrypt2Lib::CryptArray exported = cert.ExportPrivateKey();
        EXPECT_EQ(keyDer, std::string(exported.begin(), exported.end())) << file;
    }
    EXPECT_TRUE(LoadPkcs12("utf8.p12", crypttest::kUtf8Password).HasPrivateKey());
    const std::string empty = FixtureBytes("empty_password.p12");
    X509Certificate cert;
    // Uses the wide-string overload with an empty password, which has to open the file just as a
    // normal password does.
    cert.ImportPKCS12(U(empty), static_cast<long>(empty.size()), L"");
    EXPECT_TRUE(cert.HasPrivateKey());
}

TEST_F(CryptCertificate, Pkcs12Failures) {
    // The password and the expected failure go together: 132 means that the password did not fit,
    // 133 that the file opened but held no certificate with a matching key.
    const struct {
        const char* file;
        const char* password;
        std::wstring failure;
        const char* line;
    } cases[] = {
        {"full.p12", "wrong", L"132 ", "ImportPKCS12: Incorrect password."},
        {"full_legacy.p12", "wrong", L"132 ", "ImportPKCS12: Incorrect password."},
        {"key_only.p12", crypttest::kPassword, L"133 ", "ImportPKCS12: Parsing certificate error."},
        {"cert_only.p12", crypttest::kPassword, L"133 ", "ImportPKCS12: Parsing certificate error."},
        // Several certificates and no key that any of them belongs to.
        {"two_no_key.p12", crypttest::kPassword, L"133 ", "ImportPKCS12: Parsing certificate error."},
    };
    for (const auto& c : cases) {
        const std::string p12 = FixtureBytes(c.file);
        // Starts with a certificate loaded, so that the null pointer checked below shows that the
        // failed import emptied the object.
        X509Certificate cert = Load("p256");
        CapturedLog log;
        EXPECT_EQ(c.failure, FailureOf([&] { cert.ImportPKCS12(U(p12), static_cast<long>(p12.size()), c.password); }))
            << c.file;
        EXPECT_EQ(nullptr, cert.GetX509()) << c.file;
        // Compares the whole list, so one failure has to log exactly one error line.
        EXPECT_EQ(Strings{c.line}, ErrorLines(log)) << c.file;
    }
    X509Certificate cert = Load("p256");
    const std::string utf8 = FixtureBytes("utf8.p12");
    // The wide-string overload refuses this password outside ASCII with code 131, which differs
    // from the 132 of a wrong password. The UTF-8 password in the test above goes through the
    // narrow overload.
    EXPECT_EQ(L"131 ", FailureOf([&] {
                  cert.ImportPKCS12(U(utf8), static_cast<long>(utf8.size()), L"\u017Elu\u0165ou\u010Dk\u00FD");
              }));
    const unsigned char junk[] = {1, 2, 3};
    EXPECT_EQ(L"112 ", FailureOf([&] { cert.ImportPKCS12(junk, sizeof junk, "x"); }));
    EXPECT_EQ(L"102 pData=NULL", FailureOf([&] { cert.ImportPKCS12(nullptr, 3, "x"); }));
    EXPECT_EQ(L"102 nSize<=0", FailureOf([&] { cert.ImportPKCS12(junk, 0, "x"); }));
    EXPECT_NE(nullptr, cert.GetX509());  // those leave it as it was
}

// ---- copies and the attached key -----------------------------------------------------------

TEST_F(CryptCertificate, CopiesAndNames) {
    X509Certificate source = LoadPkcs12("full.p12", crypttest::kPassword);
    EXPECT_EQ(L"Jan Novak", source.GetSubject().m_CommonName);  // loaded before the copy
    // The copy constructor duplicates the X509, while the key objects on both sides refer to the
    // same EVP_PKEY.
    const X509Certificate deep(source);
    EXPECT_NE(source.GetX509(), deep.GetX509());
    EXPECT_TRUE(deep.Equals(source));
    EXPECT_TRUE(deep.GetSubject().Equals(source.GetSubject()));
    EXPECT_TRUE(deep.HasPrivateKey());
    EXPECT_NE(source.GetPrivateKey(), deep.GetPrivateKey());  // its own key object over the same key
    EXPECT_EQ(source.GetPrivateKey()->GetEVP_PKEY(), deep.GetPrivateKey()->GetEVP_PKEY());
    EXPECT_EQ(source.GetQcStatements().GetSize(), deep.GetQcStatements().GetSize());
    // Unlike the copy constructor, this shares the X509 and adds a reference. Resetting source
    // therefore drops just its own reference, and shared can go on reading names and the serial
    // number.
    X509Certificate shared = source.CopyWithUpRef();
    EXPECT_EQ(source.GetX509(), shared.GetX509());
    source.Reset();
    EXPECT_EQ(nullptr, source.GetX509());
    EXPECT_TRUE(source.GetSubject().m_CommonName.empty());
    EXPECT_EQ(L"Jan Novak", shared.GetSubject().m_CommonName);  // still usable
    EXPECT_EQ("FF0A", shared.GetSerialNumberStringHex());
    X509Certificate moved(std::move(shared));
    // A certificate that was moved from is left empty, and the class allows it to be asked for its
    // pointer.
    EXPECT_EQ(nullptr, shared.GetX509());
    EXPECT_EQ(L"QEL Standard CA", moved.GetIssuer().m_CommonName);
    X509Certificate other = Load("p256");
    // Exchanges both contents. The checks read the names after the swap, so names that had been
    // loaded earlier have to move along with their certificate.
    swap(moved, other);
    EXPECT_EQ(L"P-256", moved.GetSubject().m_CommonName);
    EXPECT_EQ(L"Jan Novak", other.GetSubject().m_CommonName);
    moved.Copy(other);
    EXPECT_EQ(L"Jan Novak", moved.GetSubject().m_CommonName);
    moved = Load("p384");
    EXPECT_EQ(L"P-384", moved.GetSubject().m_CommonName);
    // Sharing an empty certificate gives another empty one; there is no object to add a reference
    // to.
    const X509Certificate emptyShared = X509Certificate().CopyWithUpRef();
    EXPECT_EQ(nullptr, emptyShared.GetX509());
}

TEST_F(CryptCertificate, AttachedKeys) {
    X509Certificate cert = LoadPkcs12("full.p12", crypttest::kPassword);
    // The argument is the key the certificate already holds, so the old key must not be freed
    // before the new one has been secured.
    cert.SetPrivateKey(cert.GetPrivateKey());  // the key may be the attached one
    EXPECT_TRUE(cert.HasPrivateKey());
    CryptKeyEC foreign;
    foreign.ImportPEM(FixtureBytes("ec256.key").c_str(), static_cast<const char*>(nullptr));
    // SetPrivateKey accepts a key that does not belong to the certificate. The match is checked by
    // HasPrivateKey, and ExportPrivateKey then returns nothing, so a non-null GetPrivateKey alone
    // says nothing about the match.
    cert.SetPrivateKey(&foreign);
    EXPECT_NE(nullptr, cert.GetPrivateKey());
    EXPECT_FALSE(cert.HasPrivateKey());  // not this certificate's key
    EXPECT_TRUE(cert.ExportPrivateKey().empty());
    cert.SetPrivateKey(nullptr);
    EXPECT_EQ(nullptr, cert.GetPrivateKey());
    EXPECT_FALSE(cert.HasPrivateKey());
}

// Makes the key count as card-backed without a card. It reports failure, so a test that really
// tried to encrypt with the key would notice.
int RefusingCallback(int, const unsigned char*, unsigned char*, RSA*, int) {
    return -1;
}

// Counts the calls of the copier below. It is global because the copier is a plain function that
// has nowhere else to keep a count, so a test has to set it to 0 before use.
int g_copies = 0;
// Returns a new key object over the same EVP_PKEY, which the certificate then holds in place of
// the key it was given.
CryptKey* CountingCopier(const CryptKey& key) {
    ++g_copies;
    return CryptKey::CreateKey(key.GetEVP_PKEY());
}

TEST_F(CryptCertificate, CardBackedKeysAreCopiedThroughTheEnginesHook) {
    X509Certificate cert = Load("full");
    CryptKeyRSA card;
    // A certificate holds no private key, so the import supplies the public numbers under the
    // private key type. The callback set next stands in for the private operation.
    card.ImportX509(cert, CryptKey::cptKeyTypeRSAPrivate);
    card.SetPrivateEncryptCallback(RefusingCallback);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Links the RSA object back to its key object. That link is why such a key cannot simply be
    // shared: a second key object over the same RSA would still lead back to card.
    ASSERT_EQ(1, RSA_set_ex_data(card.GetRSA(), CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataKeyObject), &card));
#pragma GCC diagnostic pop
    // If this did not hold, the key would be shared in the normal way and the checks below would
    // test something else.
    ASSERT_TRUE(card.IsCardBacked());
    {
        // Without the PKCS#11 engine the key is not shared: it points back
        // to its own key object.
        CapturedLog log;
        cert.SetPrivateKey(&card);
        // The refusal is no exception: the certificate ends up without a key, and one line of
        // level 3 in the log tells why.
        EXPECT_EQ(nullptr, cert.GetPrivateKey());
        ASSERT_EQ(1u, log.Lines().size());
        EXPECT_EQ(3, log.Lines()[0].first);
        EXPECT_NE(std::string::npos, log.Lines()[0].second.find("card-backed private key is not copied"));
    }
    g_copies = 0;
    CryptKey::SetCardKeyCopier(CountingCopier);
    cert.SetPrivateKey(&card);
    EXPECT_NE(nullptr, cert.GetPrivateKey());
    const X509Certificate copy(cert);
    EXPECT_NE(nullptr, copy.GetPrivateKey());
    // One copy was made when the key was attached and one when the certificate was copied.
    EXPECT_EQ(2, g_copies);
    // The copier is set for the whole process, so it has to be removed again for later tests. The
    // checks since it was set use EXPECT, so a failing one does not skip this line.
    CryptKey::SetCardKeyCopier(nullptr);
    EXPECT_EQ(nullptr, CryptKey::GetCardKeyCopier());
}

// ---- comparison ---------------------------------------------------------------------------------

TEST_F(CryptCertificate, CertificateClassTable) {
    // Tandor qualified, qualified, Tandor, the standard class, other.
    const char* const stems[] = {"class_tq", "class_q", "class_t", "class_s", "class_plain"};
    // The row is the certificate that Compare is called on and the column is its argument. The
    // relation has a direction: class_q accepts class_tq, as that one is qualified too, but
    // class_tq does not accept class_q.
    const bool expected[5][5] = {
        {true, false, false, false, false},  // T and Q: other T and Q
        {true, true, false, false, false},   // Q: other Q
        {false, false, true, false, false},  // T: other T, not Q
        {false, false, true, true, false},   // S: other S (the Tandor one is issued by a standard CA)
        {false, false, false, true, true},   // none: other neither T nor Q
    };
    std::vector<X509Certificate> certs;
    for (const char* stem : stems)
        certs.push_back(Load(stem));
    for (size_t i = 0; i < 5; ++i)
        for (size_t j = 0; j < 5; ++j)
            EXPECT_EQ(expected[i][j], certs[i].Compare(X509Certificate::cptCompareCertClass, certs[j]))
                << stems[i] << " / " << stems[j];
}

TEST_F(CryptCertificate, CompareOptions) {
    const X509Certificate full = Load("full");
    // The same certificate read from another file format, so equality has to come from the content
    // and not from a shared pointer.
    const X509Certificate full2 = LoadPkcs12("full.p12", crypttest::kPassword);
    const X509Certificate ca = Load("ca");
    const X509Certificate pss = Load("pss");    // another subject, the same issuer, serial 01
    const X509Certificate bare = Load("bare");  // serial 01, another issuer
    const X509Certificate empty;
    using C = X509Certificate;
    EXPECT_TRUE(full.Equals(full2));
    // An empty certificate equals nothing, not even itself.
    EXPECT_FALSE(full.Equals(ca) || full.Equals(empty) || empty.Equals(empty));
    EXPECT_TRUE(full.Compare(C::cptCompareIssuerAndSerial, full2));
    // Both serial numbers are 01, so only the differing issuers can make this false.
    EXPECT_FALSE(pss.Compare(C::cptCompareIssuerAndSerial, bare));
    EXPECT_TRUE(full.Compare(C::cptCompareIssuer, pss));
    EXPECT_FALSE(full.Compare(C::cptCompareSubject, pss));
    EXPECT_TRUE(ca.Compare(C::cptCompareSubject, ca));
    EXPECT_FALSE(full.Compare(C::cptCompareSubject, empty));
    // 5 is cast to an option that the comparison does not know, which has to give false and not an
    // exception.
    EXPECT_FALSE(full.Compare(static_cast<C::cptCompareOption>(5), full2));
    // Tandor ids: equal ids only; two certificates without one are not equal.
    EXPECT_TRUE(Load("class_tq").Compare(C::cptCompareTandorId, Load("class_tq2")));
    EXPECT_FALSE(Load("class_tq").Compare(C::cptCompareTandorId, Load("class_t")));
    EXPECT_FALSE(ca.Compare(C::cptCompareTandorId, bare));
}

// ---- time validity ------------------------------------------------------------------------

TEST_F(CryptCertificate, TimeValidityAtTheEdges) {
    const long notBefore = 1704067200;   // 2024-01-01 00:00:00 UTC
    const long notAfter = 1706745600;    // 2024-02-01 00:00:00 UTC
    // The two late times lie just above 2147483647 * 1.17, beyond 32 bits, so long needs 64 bits
    // here.
    const long lateBefore = 2524607999;  // 2049-12-31 23:59:59 UTC, a UTCTime
    const long lateAfter = 2524608000;   // 2050-01-01 00:00:00 UTC, a GeneralizedTime
    const X509Certificate edge = Load("time_edge");
    const X509Certificate late = Load("time_2050");
    EXPECT_EQ(notBefore, edge.GetNotBefore());
    EXPECT_EQ(notAfter, edge.GetNotAfter());
    EXPECT_EQ(lateBefore, late.GetNotBefore());
    EXPECT_EQ(lateAfter, late.GetNotAfter());
    // The result is -1 before the validity, 0 inside and 1 after it. The start belongs to the
    // validity and the end does not: 1706745599 gives 0 and 1706745600 gives 1.
    const struct {
        const X509Certificate* cert;
        long time;
        int result;
    } cases[] = {
        {&edge, notBefore - 1, -1}, {&edge, notBefore, 0},     {&edge, notAfter - 1, 0},
        {&edge, notAfter, 1},       {&edge, notAfter + 1, 1},  {&late, lateBefore - 1, -1},
        {&late, lateBefore, 0},     {&late, lateAfter - 1, 0}, {&late, lateAfter, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, X509Certificate::CheckTimeValidity(c.cert->GetX509(), c.time)) << c.time;
    CapturedLog log;
    EXPECT_EQ(L"118 ", FailureOf([&] { edge.CheckTimeValidityThrow(edge.GetX509(), notBefore - 1); }));
    EXPECT_EQ(L"118 ", FailureOf([&] { edge.CheckTimeValidityThrow(edge.GetX509(), notAfter); }));
    EXPECT_EQ(L"no exception", FailureOf([&] { edge.CheckTimeValidityThrow(edge.GetX509(), notBefore); }));
    EXPECT_EQ(L"102 cert=NULL", FailureOf([&] { edge.CheckTimeValidityThrow(nullptr, notBefore); }));
    // CheckTimeValidity throws the same failure for null as the call above, but adds no error
    // line. That is why the list below has three lines for four failures.
    EXPECT_EQ(L"102 cert=NULL", FailureOf([&] { X509Certificate::CheckTimeValidity(nullptr, notBefore); }));
    EXPECT_EQ((Strings{"Verify: Certificate is not yet valid.", "Verify: Certificate has expired.",
                       "CheckTimeValidityThrow: cert is NULL."}),
              ErrorLines(log));
}

// A validity time that cannot be compared fails the check.
TEST_F(CryptCertificate, UnreadableValidityIsNeverValid) {
    const X509Certificate edge = Load("time_edge");
    // Lies between the two edges of the certificate, 1704067200 and 1706745600, so only the broken
    // time can decide the result.
    const long inside = 1705000000;
    for (const bool before : {true, false}) {
        // A duplicate for each round, so one broken time does not carry over to the other case and
        // edge stays whole.
        qelssl::Owner<X509> x509(X509_dup(edge.GetX509()));
        qelssl::Owner<ASN1_TIME> broken(ASN1_STRING_type_new(V_ASN1_UTCTIME));
        ASN1_STRING_set(broken.get(), "2401150000Z", 11);  // no seconds
        ASSERT_EQ(
            1, before ? X509_set1_notBefore(x509.get(), broken.get()) : X509_set1_notAfter(x509.get(), broken.get()));
        // A broken start counts as not yet valid and a broken end as expired, so a caller that
        // accepts only 0 refuses both.
        EXPECT_EQ(before ? -1 : 1, X509Certificate::CheckTimeValidity(x509.get(), inside));
    }
}

// ---- signature and name checks ----------------------------------------------------------------

TEST_F(CryptCertificate, SignatureChecks) {
    const X509Certificate full = Load("full");
    const X509Certificate ca = Load("ca");
    const X509Certificate other = Load("p256");
    // The second argument tells whether VerifySignature takes the key over. X509_get_pubkey
    // returns a reference of its own, which goes with true. X509_get0_pubkey below lends the
    // certificate's key, which goes with false; true there would free it twice.
    EXPECT_EQ(L"no exception", FailureOf([&] { full.VerifySignature(X509_get_pubkey(ca.GetX509()), true); }));
    EXPECT_EQ(L"no exception", FailureOf([&] { ca.VerifySignature(X509_get0_pubkey(ca.GetX509()), false); }));
    CapturedLog log;
    // The key is handed over here too, so it has to be freed when the check fails as well.
    EXPECT_EQ(L"119 ", FailureOf([&] { full.VerifySignature(X509_get_pubkey(other.GetX509()), true); }));
    ASSERT_EQ(1u, ErrorLines(log).size());
    EXPECT_EQ(0u, ErrorLines(log)[0].find("Verify: X509_verify() failed. openssl errors:\n")) << ErrorLines(log)[0];
    EXPECT_EQ(L"109 ", FailureOf([&] { full.VerifySignature(nullptr, true); }));
    // The key is null as well, but the missing certificate is what gets reported, so that check
    // comes first.
    EXPECT_EQ(L"102 m_pX509=NULL", FailureOf([&] { X509Certificate().VerifySignature(nullptr, false); }));
}

TEST_F(CryptCertificate, DistinguishedNameChecks) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    const X509Certificate full = Load("full");
    using C = X509Certificate;
    EXPECT_TRUE(full.VerifyDN({{"2.5.4.3", "Jan Novak"}}, C::cptDNSourceSubject));
    // The same entry is looked up in the issuer, whose common name is "QEL Standard CA", so it has
    // to fail.
    EXPECT_FALSE(full.VerifyDN({{"2.5.4.3", "Jan Novak"}}, C::cptDNSourceIssuer));
    EXPECT_TRUE(
        full.VerifyDN({{"2.5.4.10", "QEL"}, {"2.5.4.3", "QEL Standard CA"}, {"2.5.4.6", "CZ"}}, C::cptDNSourceIssuer));
    // The comparison is sensitive to letter case.
    EXPECT_FALSE(full.VerifyDN({{"2.5.4.3", "jan novak"}}, C::cptDNSourceSubject));
    // One entry that is not in the name fails the whole check, although the other one matches.
    EXPECT_FALSE(full.VerifyDN({{"2.5.4.3", "Jan Novak"}, {"2.5.4.7", "Praha"}}, C::cptDNSourceSubject));
    EXPECT_TRUE(full.VerifyDN(Entries(), C::cptDNSourceSubject));
    // An empty list is fulfilled by a name that exists, as the line above shows, but a missing
    // name is still an error. The name is checked before the entries.
    EXPECT_EQ(L"101 x509Name == NULL.",
              FailureOf([] { X509Certificate().VerifyDN(Entries(), C::cptDNSourceSubject); }));
    // A source that is neither subject nor issuer leads to no name and so ends in the same
    // failure, even with a certificate loaded.
    EXPECT_EQ(L"101 x509Name == NULL.", FailureOf([&] { full.VerifyDN(Entries(), static_cast<C::DNSource>(2)); }));
}

}  // namespace
