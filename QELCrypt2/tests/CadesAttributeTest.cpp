// The CAdES attributes of signing certificate, MIME type and content hints,
// certificate and revocation references and values, checked by tools we did
// not write: python3-asn1crypto (cades_attr_tool.py, with the RFC 5126
// types declared from the RFC's module) reads every attribute we make,
// `openssl dgst` gives the hashes, `openssl cms -sign -cades` writes the
// signing-certificate-v2 attribute ours must equal, dumpasn1 shows the two
// hash forms, and the test PKI's CRLs and OCSP responses come from
// `openssl ca` and `openssl ocsp`.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CertificateRefsAttribute.h"
#include "QELCrypt2/ContentAttributes.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/RevocationRefsAttribute.h"
#include "QELCrypt2/SigningCertificateAttribute.h"
#include "QELCrypt2/ValuesAttributes.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

// Tests that go both ways make an attribute from fixture material, encode it and compare the lines
// the Python tool prints with lines built here from openssl hashes. They then decode the DER into
// a second object and check its fields. Certificates come from the directory behind Pki(), CRLs
// and OCSP responses from the single object behind Data(); both are built on first use and shared
// by the tests of the process. Values put together with Tlv, Oid and AttributeDer reach the shapes
// the makers do not produce. FailureOf turns an exception into its number and text, so failures
// are compared as strings.
[[maybe_unused]] const bool kNeedsPython = tolvane_testing::RequireBeforeTests(tolvane_testing::PythonToolNeeds());

using crypttest::Bytes;
using crypttest::FailureOf;
using crypttest::Lines;
using crypttest::S;
using crypttest::Split;
using crypttest::U;
using QELCrypt2Lib::CertificateIdentifier;
using QELCrypt2Lib::CertificateRefsAttribute;
using QELCrypt2Lib::CertificateValuesAttribute;
using QELCrypt2Lib::ContentHintAttribute;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::MimeTypeAttribute;
using QELCrypt2Lib::RevocationRefsAttribute;
using QELCrypt2Lib::RevocationValuesAttribute;
using QELCrypt2Lib::SigningCertificateAttribute;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Crl;
using QELOcsp2Lib::OcspResponse;
using tolvane_testing::FromHex;
using tolvane_testing::OpensslOutput;
using tolvane_testing::TempDir;

// ---- tools ---------------------------------------------------------------------------------

std::string ToolPath() {
    // Without the variable the path starts at ".", so the tool is then found only when the process
    // runs from the top of the source tree.
    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    return std::string(source ? source : ".") + "/QELCrypt2/tests/cades_attr_tool.py";
}

std::string Lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7f can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The case matters: these strings are compared as text with digests from `openssl dgst` and with
// the tool's output, both lower case.
std::string Hex(const std::string& bytes) {
    return Lower(tolvane_testing::HexUpper(bytes));
}

std::string Hex(const Bytes& bytes) {
    return Hex(S(bytes));
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // Binary mode keeps DER bytes such as 0x0a unchanged on every platform. The assertion below
    // returns from this helper only, so a caller carries on after a failed open and the tool it
    // starts then lacks its input.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// What python3-asn1crypto reads from the DER Attribute.
std::vector<std::string> Show(const Bytes& attributeDer) {
    // The directory must outlive the run of the tool, and does, as the output is already held in
    // result when it is removed. A function that returns a value cannot use ASSERT, so a failed
    // run is reported with the tool's error text and the lines are still returned for the caller
    // to compare.
    TempDir dir;
    WriteBytes(dir.File("a.der"), S(attributeDer));
    const auto result = tolvane_testing::Run({"/usr/bin/python3", ToolPath(), "show", dir.File("a.der")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return Lines(result.out);
}

// `openssl dgst` of the bytes, lower-case hex.
std::string Digest(const std::string& algorithm, const std::string& bytes) {
    TempDir dir;
    WriteBytes(dir.File("in"), bytes);
    // With -r openssl writes the hash first and the file name after it, so the first word of the
    // line is the digest.
    return Split(OpensslOutput({"dgst", "-" + algorithm, "-r", dir.File("in")}), " ").at(0);
}

// The basic response asn1crypto takes out of an OCSPResponse.
std::string BasicOf(const std::string& responseDer) {
    TempDir dir;
    WriteBytes(dir.File("r.der"), responseDer);
    const auto result = tolvane_testing::Run({"/usr/bin/python3", ToolPath(), "basic", dir.File("r.der")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The tool prints the response as hex with a line end. Trim takes that off and FromHex gives
    // raw bytes, which is the form Digest() and d2i_OCSP_BASICRESP need.
    return FromHex(crypttest::Trim(result.out));
}

// DER of a TLV with a short or long definite length.
std::string Tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    // The shortest length form is chosen, as DER demands: 5 bytes give the length 05, 200 bytes
    // give 81 c8 and 300 bytes give 82 01 2c. Content must stay below 65536 bytes, because two
    // length bytes are the most written here.
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += "\x81";
        out += static_cast<char>(n);
    } else {
        // The prefix can be appended as a C string because it has no zero byte. The length bytes
        // are appended as single characters since one may be zero: 256 bytes give 82 01 00.
        out += "\x82";
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    }
    return out + content;
}

std::string Oid(const char* dotted) {
    // The 1 makes OBJ_txt2obj take the dotted number only and no names.
    const qelssl::Owner<ASN1_OBJECT> oid(OBJ_txt2obj(dotted, 1));
    unsigned char* out = nullptr;
    // With a null output pointer i2d allocates the buffer itself, and it has to be released
    // through OpenSSL, which the owner below does after the string is copied. The result carries
    // its own tag and length, so it can stand directly inside the content of a Tlv.
    const int length = i2d_ASN1_OBJECT(oid.get(), &out);
    const qelssl::OpensslBytes owned(out);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length));
}

// Attribute ::= SEQUENCE { type, SET { value } }.
Bytes AttributeDer(const char* type, const std::string& valueDer) {
    // The value goes in as it is, without a check. That lets the tests put a value of the wrong
    // shape under a correct attribute type, or a sound value under a foreign type.
    const std::string der = Tlv(0x30, Oid(type) + Tlv(0x31, valueDer));
    return Bytes(U(der), der.size());
}

// The issuer GeneralNames of an IssuerSerial: one directoryName.
std::string IssuerNames(const X509Certificate& cert) {
    unsigned char* out = nullptr;
    const int length = i2d_X509_NAME(X509_get_issuer_name(cert.GetX509()), &out);
    const qelssl::OpensslBytes owned(out);
    // directoryName is choice [4] of GeneralName, and as Name is itself a CHOICE the tag is
    // explicit: 0xa4 wraps the complete Name with its own SEQUENCE header. The outer 0x30 is the
    // GeneralNames list with this one entry.
    return Hex(Tlv(0x30, Tlv(0xa4, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length)))));
}

// Serials are kept as decimal text because the tool prints them that way, so an expected line can
// be joined from strings.
std::string SerialDec(const X509Certificate& cert) {
    return cert.GetSerialNumberStringDec();
}

// ---- the fixture PKI: root -> intermediate -> signers ------------------------------------

const std::vector<std::string>& kCa = crypttest::kCaExtensionLines;
// Signer certificates use this list, the root and the intermediate the one above.
const std::vector<std::string>& kEnd = crypttest::kSignerExtensionLines;

// The digest is the one the issuer signs with. It matters beyond the signature: without an
// explicit algorithm the signing-certificate attribute is expected to hash with it, which is why
// one signer is issued with sha384.
tolvane_testing::CertSpec Spec(const std::string& subject, const std::vector<std::string>& extensions,
                               const std::string& serial, const std::string& digest = "sha256") {
    return crypttest::PkiSpec(subject, extensions, serial, "20240101000000Z", "20440101000000Z", digest);
}

const std::string& Pki() {
    // A function-local static, so the first test that asks for a certificate triggers the build
    // and later calls get the same path.
    static const std::string dir = tolvane_testing::SharedFixtureDir("cades-attributes", [](const std::string& d) {
        using tolvane_testing::IssueCert;
        using tolvane_testing::MakeKey;
        const std::string k = d + "/";
        // Order counts: the keys come first, then each issuer before the certificates it signs,
        // since IssueCert is handed the issuer's .pem and .key files by path. The root is given no
        // issuer files.
        MakeKey(d, "root", "rsa");
        MakeKey(d, "inter", "ec");
        MakeKey(d, "signer", "ec");
        IssueCert(d, "root", k + "root.key", Spec("/C=CZ/O=Tolvane Test/CN=CAdES Root", kCa, "01"));
        IssueCert(d, "inter", k + "inter.key", Spec("/C=CZ/O=Tolvane Test/CN=CAdES Issuing CA", kCa, "02"),
                  k + "root.pem", k + "root.key");
        // The signers share one key and differ in subject, serial and, for sha384, signature
        // digest. Serials are hexadecimal, so "10" here is 16 in decimal.
        IssueCert(d, "sha256", k + "signer.key", Spec("/C=CZ/CN=SHA-256 Signed", kEnd, "10"), k + "inter.pem",
                  k + "inter.key");
        IssueCert(d, "sha384", k + "signer.key", Spec("/C=CZ/CN=SHA-384 Signed", kEnd, "11", "sha384"), k + "inter.pem",
                  k + "inter.key");
        // Serial numbers past 32 bits, past a signed 64-bit integer, and 0.
        IssueCert(d, "serial32", k + "signer.key", Spec("/C=CZ/CN=Serial past 32 bits", kEnd, "0100000005"),
                  k + "inter.pem", k + "inter.key");
        IssueCert(d, "serial64", k + "signer.key", Spec("/C=CZ/CN=Serial past 63 bits", kEnd, "00F000000000000001"),
                  k + "inter.pem", k + "inter.key");
        // A zero serial is issued because CertificateIdentifier treats 0 as "no serial", which
        // SerialsCutTo32Bits checks.
        IssueCert(d, "serial0", k + "signer.key", Spec("/C=CZ/CN=Serial 0", kEnd, "00"), k + "inter.pem",
                  k + "inter.key");
    });
    return dir;
}

// The stem is the name passed to IssueCert in Pki(). The DER is read and parsed at each call, so
// two calls with the same stem give separately built objects.
X509Certificate Cert(const std::string& stem) {
    const std::string der = tolvane_testing::LoadCert(Pki(), stem).der;
    return X509Certificate(U(der), static_cast<long>(der.size()));
}

std::string CertDer(const std::string& stem) {
    // Expected hashes are taken over these file bytes and not over a re-encoding by
    // X509Certificate, so a fault in that class cannot hide in both sides of a comparison.
    return tolvane_testing::LoadCert(Pki(), stem).der;
}

// ---- signing certificate -----------------------------------------------------------------

TEST(CadesSigningCertificate, MadeAsAsn1cryptoReadsItAndReadBack) {
    // Two spellings of the algorithm are kept apart: shownAlg is the tool's, decoded is the
    // library's own. The library's text is not uniform, as SHA-256 comes back as "SHA256" in this
    // attribute but "sha1", "sha384" and "sha512" are lower case.
    struct Case {
        std::string cert;
        CryptHash::cptHashAlgorithm algorithm;
        std::string oid;       // attribute type
        std::string shownAlg;  // what asn1crypto reports
        std::string dgst;      // openssl dgst option
        std::string decoded;   // our identifier's algorithm text
    };
    // Each certificate is tried with the four algorithm settings. SHA-1 selects the older
    // attribute type ending in 2.12, the others the type ending in 2.47. cptHashNone follows the
    // certificate's signature: sha256 for the first, sha384 for the second.
    const std::vector<Case> cases{
        {"sha256", CryptHash::cptHashNone, "1.2.840.113549.1.9.16.2.47", "sha256", "sha256", "SHA256"},
        {"sha256", CryptHash::cptHashSHA1, "1.2.840.113549.1.9.16.2.12", "sha1", "sha1", "sha1"},
        {"sha256", CryptHash::cptHashSHA256, "1.2.840.113549.1.9.16.2.47", "sha256", "sha256", "SHA256"},
        {"sha256", CryptHash::cptHashSHA512, "1.2.840.113549.1.9.16.2.47", "sha512", "sha512", "sha512"},
        {"sha384", CryptHash::cptHashNone, "1.2.840.113549.1.9.16.2.47", "sha384", "sha384", "sha384"},
        {"sha384", CryptHash::cptHashSHA1, "1.2.840.113549.1.9.16.2.12", "sha1", "sha1", "sha1"},
        {"sha384", CryptHash::cptHashSHA256, "1.2.840.113549.1.9.16.2.47", "sha256", "sha256", "SHA256"},
        {"sha384", CryptHash::cptHashSHA512, "1.2.840.113549.1.9.16.2.47", "sha512", "sha512", "sha512"},
    };
    const qelstd::QELVector<X509Certificate> others{Cert("inter"), Cert("root")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert + " algorithm " + std::to_string(c.algorithm));
        const X509Certificate cert = Cert(c.cert);
        const SigningCertificateAttribute made(cert, &others, c.algorithm);
        EXPECT_TRUE(made.IsSigned());
        // Making an attribute does not fill the identifier list, so a made object reports none
        // although its DER holds one. The list has to be read through a decode, as further down.
        EXPECT_TRUE(made.GetCertificateIdentifiers().empty());
        const Bytes der = made.Encode();
        const std::string hash = Digest(c.dgst, CertDer(c.cert));
        // Exactly one identifier although a list was given.
        EXPECT_EQ(Show(der),
                  (std::vector<std::string>{"type " + c.oid, "certid " + c.shownAlg + " " + hash + " " +
                                                                 SerialDec(cert) + " " + IssuerNames(cert)}));
        // SHA-256 is the DEFAULT that DER leaves out.
        const bool algorithmWritten = S(der).find(Oid("2.16.840.1.101.3.4.2.1")) != std::string::npos;
        // The raw bytes are searched because the tool reports "sha256" even when the algorithm is
        // left out, so its line alone could not tell the two encodings apart. In the sha1, sha384
        // and sha512 cases this condition cannot fail.
        EXPECT_FALSE(algorithmWritten && c.shownAlg == "sha256");

        SigningCertificateAttribute read;
        read.Decode(der);
        ASSERT_EQ(read.GetCertificateIdentifiers().size(), 1u);
        const CertificateIdentifier& id = read.GetCertificateIdentifiers()[0];
        EXPECT_EQ(id.m_hashAlgorithm, c.decoded);
        EXPECT_EQ(Hex(id.m_hash), hash);
        ASSERT_TRUE(id.GetSerial().has_value());
        // GetSerial gives a 32-bit number, which is wide enough for these two signers: hex 10 and
        // 11 read as 16 and 17.
        EXPECT_EQ(std::to_string(*id.GetSerial()), SerialDec(cert));
        // Encoding a decoded attribute must give the same bytes, as a signature over signed
        // attributes depends on them.
        EXPECT_EQ(read.Encode(), der);
    }
}

// The attribute OpenSSL's own CAdES signing writes: ours is byte-equal, and
// decoding OpenSSL's reads the default algorithm.
TEST(CadesSigningCertificate, EqualsWhatOpensslCmsCadesWrites) {
    TempDir dir;
    WriteBytes(dir.File("content.txt"), "signed content");
    // The -cades option is what makes openssl add the signing-certificate attribute. The digest is
    // fixed to sha256 so that the attribute is the version 2 form with the algorithm left out, the
    // same form ours takes for this certificate.
    OpensslOutput({"cms", "-sign", "-cades", "-binary", "-md", "sha256", "-in", dir.File("content.txt"), "-signer",
                   Pki() + "/sha256.pem", "-inkey", Pki() + "/signer.key", "-outform", "DER", "-out",
                   dir.File("m.der")});
    const std::string message = tolvane_testing::ReadFile(dir.File("m.der"));
    const unsigned char* p = U(message);
    const qelssl::Owner<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())));
    ASSERT_TRUE(cms);
    // The signer and the attribute found below are borrowed from the message and must not be
    // freed. They stay valid only while the cms owner lives, which is to the end of the test.
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    // Starting at -1 searches from the first attribute. A negative result means that the attribute
    // is absent, hence the assertion before the index is used.
    const int index = CMS_signed_get_attr_by_NID(signer, NID_id_smime_aa_signingCertificateV2, -1);
    ASSERT_GE(index, 0);
    X509_ATTRIBUTE* theirs = CMS_signed_get_attr(signer, index);

    const SigningCertificateAttribute ours(Cert("sha256"), nullptr, CryptHash::cptHashSHA256);
    unsigned char* out = nullptr;
    const int length = i2d_X509_ATTRIBUTE(theirs, &out);
    const qelssl::OpensslBytes owned(out);
    // Both sides are turned into hex so that a mismatch prints readable text and not raw DER.
    EXPECT_EQ(Hex(ours.Encode()), Hex(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length))));

    // This constructor decodes straight from OpenSSL's structure, so the identifier is there
    // without a separate call of Decode.
    const SigningCertificateAttribute read(theirs);
    ASSERT_EQ(read.GetCertificateIdentifiers().size(), 1u);
    EXPECT_EQ(read.GetCertificateIdentifiers()[0].m_hashAlgorithm, "SHA256");
    EXPECT_EQ(Hex(read.GetCertificateIdentifiers()[0].m_hash), Digest("sha256", CertDer("sha256")));
}

// The numbers in the expected texts separate the kinds of failure: 102 comes with a message for a
// missing or empty argument, 109 with no message for data that is not this attribute. One attr
// object is used throughout, so the checks also see what an earlier failure left behind.
TEST(CadesSigningCertificate, Failures) {
    SigningCertificateAttribute attr;
    EXPECT_EQ(FailureOf([&] { attr.Decode(Bytes()); }), L"102 SigningCertificateAttribute - attr is empty");
    EXPECT_EQ(FailureOf([&] { attr.Decode(static_cast<const X509_ATTRIBUTE*>(nullptr)); }),
              L"102 SigningCertificateAttribute - pAttr is null");
    // An empty SEQUENCE, which has neither an attribute type nor a SET of values.
    EXPECT_EQ(FailureOf([&] { attr.Decode(Bytes(U("\x30\x00"), 2)); }), L"109 ");
    // Another type, even with a valid ESS value, is refused but kept.
    const SigningCertificateAttribute made(Cert("sha256"), nullptr, CryptHash::cptHashSHA1);
    std::string der = S(made.Encode());
    const std::string v1 = Oid("1.2.840.113549.1.9.16.2.12");
    // The two type OIDs encode to the same number of bytes, so the swap leaves the enclosing
    // SEQUENCE length correct and only the type is changed.
    der.replace(der.find(v1), v1.size(), Oid("1.2.840.113549.1.9.16.2.13"));
    EXPECT_EQ(FailureOf([&] { attr.Decode(Bytes(U(der), der.size())); }), L"109 ");
    EXPECT_EQ(S(attr.Encode()), der);
    EXPECT_TRUE(attr.GetCertificateIdentifiers().empty());
    // The empty certificate is tried with SHA-1 and with SHA-256 because they lead to different
    // attribute versions, and both must refuse it with the same text.
    EXPECT_EQ(FailureOf([] { SigningCertificateAttribute(X509Certificate(), nullptr, CryptHash::cptHashSHA1); }),
              L"102 SigningCertificateAttribute - cert.GetX509() == NULL");
    EXPECT_EQ(FailureOf([] { SigningCertificateAttribute(X509Certificate(), nullptr, CryptHash::cptHashSHA256); }),
              L"102 SigningCertificateAttribute - cert.GetX509() == NULL");
    // A value that is no SigningCertificate: no identifiers, no error.
    attr.Decode(AttributeDer("1.2.840.113549.1.9.16.2.47", "\x02\x01\x05"));
    // The value was the INTEGER 5. A correct type with an unreadable value is accepted, so callers
    // must look at the list and cannot rely on an exception.
    EXPECT_TRUE(attr.GetCertificateIdentifiers().empty());
}

// ---- certificate references ---------------------------------------------------------------

// dumpasn1's view of the attribute: how many SHA-256 algorithm identifiers,
// and whether any carries NULL parameters.
std::string DumpOf(const Bytes& der) {
    TempDir dir;
    WriteBytes(dir.File("a.der"), S(der));
    return tolvane_testing::Run({"dumpasn1", "-a", "-z", dir.File("a.der")}).out;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one position after each hit, so overlapping hits would count separately:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(CadesCertificateRefs, ThreeCertificatesInBothHashForms) {
    // The order of this list is the order in which the references must be written and read back.
    // The same index is used below for the stems, the chain and the decoded identifiers.
    const std::vector<std::string> stems{"sha256", "inter", "root"};
    qelstd::QELVector<X509Certificate> chain;
    for (const std::string& stem : stems)
        chain.Add(Cert(stem));
    // sha256Oids is the number of algorithm identifiers expected in the dump: one for each of the
    // three certificates with SHA-256, none with SHA-1, where the hash stands without an
    // algorithm.
    struct Case {
        CryptHash::cptHashAlgorithm algorithm;
        std::string shown, dgst, decoded;
        size_t sha256Oids;
    };
    // The decoded texts here are "SHA1" and "sha256", the reverse of the case used by the
    // signing-certificate attribute. Code that compares algorithm texts across attributes must
    // allow for that.
    for (const Case& c : std::vector<Case>{{CryptHash::cptHashSHA1, "sha1", "sha1", "SHA1", 0},
                                           {CryptHash::cptHashSHA256, "sha256", "sha256", "sha256", 3}}) {
        SCOPED_TRACE(c.shown);
        const CertificateRefsAttribute made(chain, c.algorithm);
        EXPECT_FALSE(made.IsSigned());
        EXPECT_TRUE(made.GetCertificateIdentifiers().empty());
        const Bytes der = made.Encode();
        std::vector<std::string> expected{"type 1.2.840.113549.1.9.16.2.21"};
        for (size_t i = 0; i < stems.size(); ++i)
            expected.push_back("ref " + c.shown + " " + Digest(c.dgst, CertDer(stems[i])) + " " + SerialDec(chain[i]) +
                               " " + IssuerNames(chain[i]));
        EXPECT_EQ(Show(der), expected);
        // The bare OCTET STRING of SHA-1 against otherHash with an
        // AlgorithmIdentifier whose parameters are absent.
        const std::string dump = DumpOf(der);
        // dumpasn1 prints an OID with blanks between its numbers, so the text searched for is not
        // the dotted form used elsewhere.
        EXPECT_EQ(Count(dump, "2 16 840 1 101 3 4 2 1"), c.sha256Oids) << dump;
        EXPECT_EQ(Count(dump, "NULL"), 0u) << dump;

        CertificateRefsAttribute read;
        read.Decode(der);
        ASSERT_EQ(read.GetCertificateIdentifiers().size(), 3u);
        for (size_t i = 0; i < stems.size(); ++i) {
            const CertificateIdentifier& id = read.GetCertificateIdentifiers()[i];
            EXPECT_EQ(id.m_hashAlgorithm, c.decoded);
            EXPECT_EQ(Hex(id.m_hash), Digest(c.dgst, CertDer(stems[i])));
            // A missing serial becomes 0, which none of the three fixtures has (16, 2 and 1), so
            // an absent serial fails here as well.
            EXPECT_EQ(std::to_string(id.GetSerial().value_or(0)), SerialDec(chain[i]));
        }
        // Copies and self-assignment keep attribute and list.
        CertificateRefsAttribute copy(read);
        // The expression names the same object on both sides, so operator= runs with source and
        // target identical. An assignment that dropped its old attribute before copying would lose
        // the data checked next.
        copy = *&copy;
        EXPECT_EQ(copy.Encode(), der);
        EXPECT_EQ(copy.GetCertificateIdentifiers().size(), 3u);
    }
}

TEST(CadesCertificateRefs, SerialsCutTo32Bits) {
    // Each of these serials is handled differently on reading: the first is cut, the second does
    // not fit OpenSSL's conversion and the third counts as absent.
    const qelstd::QELVector<X509Certificate> certs{Cert("serial32"), Cert("serial64"), Cert("serial0")};
    const CertificateRefsAttribute made(certs, CryptHash::cptHashSHA256);
    const std::vector<std::string> shown = Show(made.Encode());
    // One type line and three reference lines. In a reference line the serial is word 3, after
    // "ref", the algorithm and the hash.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(Split(shown[1], " ").at(3), "4294967301");            // 2^32 + 5 as written
    EXPECT_EQ(Split(shown[2], " ").at(3), "17293822569102704641");  // 0xF000000000000001
    EXPECT_EQ(Split(shown[3], " ").at(3), "0");
    CertificateRefsAttribute read;
    read.Decode(made.Encode());
    ASSERT_EQ(read.GetCertificateIdentifiers().size(), 3u);
    // The DER holds the full serial, as the tool has just shown. The cut happens on reading:
    // 4294967301 is 2^32 + 5, and its low 32 bits are 5.
    EXPECT_EQ(read.GetCertificateIdentifiers()[0].GetSerial(), std::optional<uint32_t>(5));
    // Past a signed 64-bit integer ASN1_INTEGER_get gives -1.
    EXPECT_EQ(read.GetCertificateIdentifiers()[1].GetSerial(), std::optional<uint32_t>(4294967295u));
    // A serial of 0 in the DER reads as no serial at all, so it cannot be told from an identifier
    // that never had one.
    EXPECT_FALSE(read.GetCertificateIdentifiers()[2].GetSerial().has_value());
}

// The hashes of a and b differ and yet they are equal, since the serial alone decides. An
// identifier without a serial is not even equal to itself, so a search by == cannot find one.
TEST(CadesCertificateRefs, IdentifiersCompareBySerialOnly) {
    CertificateIdentifier a(7), b(7), none, none2;
    a.m_hash = Bytes(U("\x01"), 1);
    b.m_hash = Bytes(U("\x02"), 1);
    none.m_hash = none2.m_hash = a.m_hash;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(none == none2);
    EXPECT_FALSE(none == none);
    // Setting 0 removes the serial, the same rule the decoder follows. The object was equal to b a
    // moment ago and no longer is.
    a.SetSerial(0);
    EXPECT_FALSE(a.GetSerial().has_value());
    EXPECT_FALSE(a == b);
}

TEST(CadesCertificateRefs, ValuesOfOtherShapesAndFailures) {
    CertificateRefsAttribute attr;
    attr.Decode(AttributeDer("1.2.840.113549.1.9.16.2.21", "\x02\x01\x05"));
    EXPECT_TRUE(attr.GetCertificateIdentifiers().empty());
    // The DER is kept even though nothing could be read from it, so an attribute of this type can
    // be written out again.
    EXPECT_FALSE(attr.Encode().IsEmpty());
    // The type ending in 2.22 is that of the revocation references. It is checked before the value
    // is looked at, so the same INTEGER that passed above now gives 109.
    EXPECT_EQ(FailureOf([&] { attr.Decode(AttributeDer("1.2.840.113549.1.9.16.2.22", "\x02\x01\x05")); }), L"109 ");
    EXPECT_EQ(FailureOf([&] { attr.Decode(Bytes()); }), L"102 CertificateRefsAttribute - attr is empty");
    EXPECT_EQ(FailureOf([&] { attr.Decode(static_cast<const X509_ATTRIBUTE*>(nullptr)); }),
              L"102 CertificateRefsAttribute - pAttr is null");
    // Two different kinds of nothing: a list with no entries, and a list whose one entry is a
    // certificate object without an X509 inside. Each has its own message.
    const qelstd::QELVector<X509Certificate> none, empty{X509Certificate()};
    EXPECT_EQ(FailureOf([&] { CertificateRefsAttribute(none, CryptHash::cptHashSHA1); }),
              L"102 CreateCertificateRefs - certs is empty");
    EXPECT_EQ(FailureOf([&] { CertificateRefsAttribute(empty, CryptHash::cptHashSHA1); }),
              L"102 CreateCertificateRefs - certNext.GetX509()=NULL");
    // The list passed is faulty too, and still the message is about the algorithm, so that check
    // comes first. Certificate references do not derive a hash from the certificate as the
    // signing-certificate attribute does.
    EXPECT_EQ(FailureOf([&] { CertificateRefsAttribute(empty, CryptHash::cptHashNone); }),
              L"102 CertificateRefsAttribute - eHashAlg == CryptHash::cptHashNone");
}

// ---- revocation references and values -------------------------------------------------------

// CRLs with and without cRLNumber and OCSP responses by name and by key,
// from `openssl ca -gencrl` and `openssl ocsp`.
struct Revocation {
    // Kept as a member so that a test can have further CRLs made later, as FailuresAndShapes does
    // for its late one.
    tolvane_testing::TestPki pki;
    // The material is stored as DER and not as objects, so expected hashes come from the tools'
    // own bytes and each test parses objects of its own.
    std::string crlA, crlA2, crlNoNumber;  // DER
    std::string byName, byKey;             // DER OCSPResponse
    X509Crl Crl(const std::string& der) const { return X509Crl(U(der), static_cast<long>(der.size())); }
    // Decode is given the whole OCSPResponse, status included, and not only the basic response
    // that BasicOf extracts.
    static OcspResponse Ocsp(const std::string& der) {
        OcspResponse response;
        response.Decode(U(der), static_cast<unsigned int>(der.size()));
        return response;
    }
    Revocation() {
        // The responder is not the CA itself, so its certificate needs the OCSPSigning usage to be
        // accepted as a delegated signer.
        const auto responder = pki.Issue("responder", "/CN=OCSP Responder", {"extendedKeyUsage=OCSPSigning"});
        const auto end = pki.Issue("end", "/CN=End");
        tolvane_testing::TestPki::CrlOptions numbered;
        crlA = crypttest::CrlDer(pki.GenCrl("a", numbered));
        crlA2 = crypttest::CrlDer(pki.GenCrl("a2", numbered));
        tolvane_testing::TestPki::CrlOptions plain;
        plain.crlNumber = false;
        crlNoNumber = crypttest::CrlDer(pki.GenCrl("plain", plain));
        // Both responses are about the same certificate and come from the same responder. They
        // differ in the responder id, which is a name by default and a key hash with byKey.
        tolvane_testing::TestPki::OcspOptions name, key;
        key.byKey = true;
        byName = pki.OcspResponse(responder, {end}, name);
        byKey = pki.OcspResponse(responder, {end}, key);
    }
};

// Returned without const because making a CRL later changes the PKI behind it. The strings stored
// by the constructor are not touched by that, so tests can run in any order.
Revocation& Data() {
    static Revocation data;
    return data;
}

std::string NameBytes(const X509_NAME* name) {
    unsigned char* out = nullptr;
    const int length = i2d_X509_NAME(name, &out);
    const qelssl::OpensslBytes owned(out);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length));
}

std::string NameDer(const X509_NAME* name) {
    return Hex(NameBytes(name));
}

// What asn1crypto must show for one CRL / one response reference.
std::string CrlLine(const std::string& crlDer, const std::string& alg, const std::string& dgst) {
    const X509Crl crl = Data().Crl(crlDer);
    X509_CRL* c = crl.GetX509Crl();
    const std::string number = crl.GetCRLNumberDec();
    // A CRL without a cRLNumber gets no reference, so there is no line to expect. The case table
    // leaves such a CRL out of its elements, and this result is not asked for there.
    if (number.empty())
        return "";
    // The issue time is compared as the raw ASN.1 text, so no time zone or date conversion can
    // blur a difference.
    const std::string issued(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_CRL_get0_lastUpdate(c))));
    return "crl " + alg + " " + Digest(dgst, crlDer) + " " + NameDer(X509_CRL_get_issuer(c)) + " " + issued + " " +
           number;
}

std::string OcspLine(const std::string& responseDer, const std::string& alg, const std::string& dgst) {
    const std::string basic = BasicOf(responseDer);
    const unsigned char* p = U(basic);
    const qelssl::Owner<OCSP_BASICRESP> decoded(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(basic.size())));
    const ASN1_OCTET_STRING* key = nullptr;
    const X509_NAME* name = nullptr;
    // Exactly one of the two pointers is set, as a responder id is either a name or a key hash;
    // the other stays null. Both point into the decoded response and are not freed here.
    OCSP_resp_get0_id(decoded.get(), &key, &name);
    const std::string who =
        name ? "name:" + Hex(Tlv(0xa1, NameBytes(name)))  // byName is [1] EXPLICIT
             : "key:" + Hex(std::string(reinterpret_cast<const char*>(key->data), static_cast<size_t>(key->length)));
    const std::string produced(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(OCSP_resp_get0_produced_at(decoded.get()))));
    // The digest covers the basic response only. Hashing the full OCSPResponse with its status
    // would give another value than the reference holds.
    return "ocsp " + alg + " " + Digest(dgst, basic) + " " + who + " " + produced;
}

TEST(CadesRevocationRefs, PairsByIndexAsAsn1cryptoReadsThem) {
    Revocation& d = Data();
    struct Case {
        std::string name;
        std::vector<std::string> crls, responses;
        CryptHash::cptHashAlgorithm algorithm;
        // This is the expected result and not the input: an empty string marks the half of a pair
        // that must be missing. The field stays empty for the cases that fail.
        std::vector<std::vector<std::string>> elements;  // per element: crl DER, response DER ("" none)
        std::wstring failure;
    };
    // Names give the number of CRLs and of responses. When both lists have entries their sizes
    // must agree, so "2/1" is refused, while either list alone may have any length, as "0/3"
    // shows. A CRL without a number drops out of its pair and the response stays; if that leaves
    // nothing to refer to, the result is 108. Two empty lists are a wrong argument, 102.
    const std::vector<Case> cases{
        {"2/2",
         {d.crlA, d.crlA2},
         {d.byName, d.byKey},
         CryptHash::cptHashSHA256,
         {{d.crlA, d.byName}, {d.crlA2, d.byKey}},
         L""},
        {"2/1", {d.crlA, d.crlA2}, {d.byName}, CryptHash::cptHashSHA256, {}, L"108 "},
        {"2/0", {d.crlA, d.crlA2}, {}, CryptHash::cptHashSHA1, {{d.crlA, ""}, {d.crlA2, ""}}, L""},
        {"0/3",
         {},
         {d.byName, d.byKey, d.byName},
         CryptHash::cptHashSHA1,
         {{"", d.byName}, {"", d.byKey}, {"", d.byName}},
         L""},
        {"without cRLNumber, paired",
         {d.crlA, d.crlNoNumber},
         {d.byName, d.byKey},
         CryptHash::cptHashSHA256,
         {{d.crlA, d.byName}, {"", d.byKey}},
         L""},
        {"without cRLNumber, alone", {d.crlNoNumber}, {}, CryptHash::cptHashSHA256, {}, L"108 "},
        {"nothing",
         {},
         {},
         CryptHash::cptHashSHA256,
         {},
         L"102 CreateRevocationRefs - crls and ocspResponses are empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qelstd::QELVector<X509Crl> crls;
        qelstd::QELVector<OcspResponse> responses;
        for (const std::string& der : c.crls)
            crls.Add(d.Crl(der));
        for (const std::string& der : c.responses)
            responses.Add(Revocation::Ocsp(der));
        if (!c.failure.empty()) {
            EXPECT_EQ(FailureOf([&] { RevocationRefsAttribute(crls, responses, c.algorithm); }), c.failure);
            continue;
        }
        const RevocationRefsAttribute made(crls, responses, c.algorithm);
        const Bytes der = made.Encode();
        const std::string alg = c.algorithm == CryptHash::cptHashSHA1 ? "sha1" : "sha256";
        std::vector<std::string> expected{"type 1.2.840.113549.1.9.16.2.22"};
        size_t crlCount = 0, ocspCount = 0;
        // Each pair gives an "element" line and then the halves it has. For "without cRLNumber,
        // paired" that is element, crl, ocsp, element, ocsp, with one CRL and two responses
        // counted.
        for (const auto& element : c.elements) {
            expected.push_back("element");
            if (!element[0].empty()) {
                expected.push_back(CrlLine(element[0], alg, alg));
                ++crlCount;
            }
            if (!element[1].empty()) {
                expected.push_back(OcspLine(element[1], alg, alg));
                ++ocspCount;
            }
        }
        EXPECT_EQ(Show(der), expected);

        RevocationRefsAttribute read;
        read.Decode(der);
        ASSERT_EQ(read.GetCrlIdentifiers().size(), crlCount);
        ASSERT_EQ(read.GetOcspIdentifiers().size(), ocspCount);
        // The decoded lists are flat and leave no gap for a missing half, so each needs its own
        // position. In the paired case without a number crlAt stops at 1 while ocspAt goes on to
        // 2.
        size_t crlAt = 0, ocspAt = 0;
        for (const auto& element : c.elements) {
            if (!element[0].empty()) {
                const auto& id = read.GetCrlIdentifiers()[crlAt++];
                const X509Crl crl = d.Crl(element[0]);
                EXPECT_EQ(id.m_hashAlgorithm, c.algorithm == CryptHash::cptHashSHA1 ? "SHA1" : "sha256");
                EXPECT_EQ(Hex(id.m_hash), Digest(alg, element[0]));
                EXPECT_EQ(id.m_issuedTime, std::optional<int64_t>(crl.GetThisUpdate()));
                EXPECT_EQ(std::to_string(id.m_crlNumber.value_or(999)), crl.GetCRLNumberDec());
                ASSERT_TRUE(id.m_issuerName.has_value());
                EXPECT_EQ(id.m_issuerName->GetStringX500(), crl.GetIssuerStringX500());
            }
            if (!element[1].empty()) {
                const auto& id = read.GetOcspIdentifiers()[ocspAt++];
                const OcspResponse response = Revocation::Ocsp(element[1]);
                EXPECT_EQ(Hex(id.m_hash), Digest(alg, BasicOf(element[1])));
                EXPECT_EQ(id.m_producedAt, std::optional<int64_t>(response.GetProducedAt()));
                ASSERT_TRUE(id.m_responderId.has_value());
                // Which of the two kinds of responder id is present must match the response: a
                // name leaves the key hash empty and the reverse.
                EXPECT_EQ(id.m_responderId->m_sName.empty(), response.GetResponderName().empty());
                EXPECT_EQ(id.m_responderId->m_aKeyHash.IsEmpty(), response.GetResponderKeyHash().IsEmpty());
                // An identifier with only one kind of responder id equals nothing.
                EXPECT_FALSE(id == id);
            }
        }
    }
}

TEST(CadesRevocationRefs, FailuresAndShapes) {
    Revocation& d = Data();
    qelstd::QELVector<X509Crl> crls;
    qelstd::QELVector<OcspResponse> responses;
    // An unauthorized response (status 6) is refused before anything is built.
    const std::string unauthorized("\x30\x03\x0a\x01\x06", 5);
    OcspResponse bad;
    // Decode may throw for a response that carries nothing but a status. The exception is dropped
    // because the test needs only the object, and its status is then set by hand so that the
    // checks do not depend on how far decoding got.
    try {
        bad.Decode(U(unauthorized), 5);
    } catch (const QELOcsp2Lib::OcspException&) {
    }
    bad.m_eStatus = OcspResponse::ocspRespStatusUnauthorized;
    responses.Add(bad);
    crls.Add(d.Crl(d.crlA));
    // The CRL beside it is sound, so the message can only come from the response. References and
    // values each make this check under their own name.
    EXPECT_EQ(FailureOf([&] { RevocationRefsAttribute(crls, responses, CryptHash::cptHashSHA1); }),
              L"102 CreateRevocationRefs - ocspResponse has bad status");
    EXPECT_EQ(FailureOf([&] { RevocationValuesAttribute(crls, responses); }),
              L"102 CreateRevocationValues - ocspResponse has bad status");
    EXPECT_EQ(FailureOf([&] { RevocationRefsAttribute(crls, {}, CryptHash::cptHashNone); }),
              L"102 RevocationRefsAttribute - eHashAlg == CryptHash::cptHashNone");

    RevocationRefsAttribute attr;
    EXPECT_EQ(FailureOf([&] { attr.Decode(Bytes()); }), L"102 RevocationRefsAttribute - attr is empty");
    EXPECT_EQ(FailureOf([&] { attr.Decode(AttributeDer("1.2.840.113549.1.9.16.2.21", "\x30\x00")); }), L"109 ");
    // Three elements, each with an OCSP reference, the first and third also
    // with a CRL reference.
    const RevocationRefsAttribute withCrl({d.Crl(d.crlA)}, {Revocation::Ocsp(d.byName)}, CryptHash::cptHashSHA1);
    // Taken from the response by key, so the joined value further down holds both kinds of
    // responder id.
    const RevocationRefsAttribute withoutCrl({}, {Revocation::Ocsp(d.byKey)}, CryptHash::cptHashSHA1);
    // These are byte searches and not a parse. They hold only while no length or type byte in
    // front of the SET and of its SEQUENCE equals the tag looked for.
    auto elementOf = [](const Bytes& attributeDer) {
        // Attribute { type, SET { SEQUENCE OF { element } } }: the one element.
        const std::string der = S(attributeDer);
        const size_t at = der.find('\x31');
        const std::string set = der.substr(at);
        const size_t inner = set.find('\x30', 1);
        const std::string seqOf = set.substr(inner);
        // Length bytes to skip after the tag: a first byte below 0x80 is the whole length,
        // otherwise its low seven bits tell how many follow. With 82 01 2c that is 1 + 2 = 3, so
        // four bytes go in all and the element itself remains.
        const size_t lengthBytes = static_cast<unsigned char>(seqOf[1]) < 0x80 ? 1 : 1 + (seqOf[1] & 0x7f);
        return seqOf.substr(1 + lengthBytes);
    };
    const std::string e1 = elementOf(withCrl.Encode()), e2 = elementOf(withoutCrl.Encode());
    // The elements lost their outer header in elementOf, so Tlv writes a new one with the length
    // of all three together.
    attr.Decode(AttributeDer("1.2.840.113549.1.9.16.2.22", Tlv(0x30, e1 + e2 + e1)));
    EXPECT_EQ(attr.GetCrlIdentifiers().size(), 2u);
    EXPECT_EQ(attr.GetOcspIdentifiers().size(), 3u);
    // A CrlIdentifier without its crlIssuedTime: the value does not unpack.
    const std::string identifierWithoutTime = Tlv(0x30, Tlv(0x30, ""));
    // The hash is a bare OCTET STRING of 20 bytes, the SHA-1 form. Everything around the missing
    // time is properly nested, so that the time alone is the reason the value is refused.
    const std::string validatedId = Tlv(0x30, Tlv(0x04, std::string(20, 'x')) + identifierWithoutTime);
    const std::string crlListId = Tlv(0x30, Tlv(0x30, validatedId));
    attr.Decode(AttributeDer("1.2.840.113549.1.9.16.2.22", Tlv(0x30, Tlv(0x30, Tlv(0xa0, crlListId)))));
    // The object held two CRL identifiers from the decode before, so this also shows that an
    // unreadable value clears the old list.
    EXPECT_TRUE(attr.GetCrlIdentifiers().empty());
    // Two CRL identifiers that differ only in the case of the algorithm text.
    QELCrypt2Lib::CrlIdentifier upper, lower;
    upper.m_hashAlgorithm = "SHA1";
    lower.m_hashAlgorithm = "sha1";
    // The hashes are equal, and issuer, time and number are unset on both sides, so only the
    // algorithm text is left to make a difference. Unset fields do not stop a CRL identifier from
    // being equal to itself.
    upper.m_hash = lower.m_hash = Bytes(U("\x01\x02"), 2);
    EXPECT_TRUE(upper == upper);
    EXPECT_FALSE(upper == lower);
    // A thisUpdate after 2049, which UTCTime cannot hold: the reference is
    // the hash alone.
    tolvane_testing::TestPki::CrlOptions late;
    late.lastUpdate = "20510101000000Z";
    late.nextUpdate = "20520101000000Z";
    const std::string lateCrl = crypttest::CrlDer(d.pki.GenCrl("late", late));
    const RevocationRefsAttribute lateRefs({d.Crl(lateCrl)}, {}, CryptHash::cptHashSHA256);
    // The three dashes stand where CrlLine has issuer, issue time and number. The whole CRL
    // identifier is left out and not just its time.
    EXPECT_EQ(Show(lateRefs.Encode()),
              (std::vector<std::string>{"type 1.2.840.113549.1.9.16.2.22", "element",
                                        "crl sha256 " + Digest("sha256", lateCrl) + " - - -"}));
    attr.Decode(lateRefs.Encode());
    ASSERT_EQ(attr.GetCrlIdentifiers().size(), 1u);
    EXPECT_FALSE(attr.GetCrlIdentifiers()[0].m_issuedTime.has_value());
    RevocationRefsAttribute copy(withCrl);
    copy = *&copy;
    EXPECT_EQ(copy.Encode(), withCrl.Encode());
}

TEST(CadesRevocationValues, StoredAsAsn1cryptoReadsThemAndReadBackByteIdentical) {
    Revocation& d = Data();
    struct Case {
        std::string name;
        std::vector<std::string> crls, responses;
    };
    // Values are less strict than references: a CRL without a number is stored, and the two lists
    // need not be of equal length, as "1/3" shows.
    for (const Case& c : std::vector<Case>{{"2/2", {d.crlA, d.crlNoNumber}, {d.byName, d.byKey}},
                                           {"2/0", {d.crlA, d.crlA2}, {}},
                                           {"0/1", {}, {d.byKey}},
                                           {"1/3", {d.crlA}, {d.byName, d.byKey, d.byName}}}) {
        SCOPED_TRACE(c.name);
        qelstd::QELVector<X509Crl> crls;
        qelstd::QELVector<OcspResponse> responses;
        std::vector<std::string> expected{"type 1.2.840.113549.1.9.16.2.24"};
        for (const std::string& der : c.crls) {
            crls.Add(d.Crl(der));
            expected.push_back("crlval " + Digest("sha256", der));
        }
        // All CRLs come before all responses in the value, so the expected lines are added in two
        // passes and not in pairs.
        for (const std::string& der : c.responses) {
            responses.Add(Revocation::Ocsp(der));
            expected.push_back("ocspval " + Hex(BasicOf(der)));
        }
        const RevocationValuesAttribute made(crls, responses);
        EXPECT_TRUE(made.GetCrls().empty());
        const Bytes der = made.Encode();
        EXPECT_EQ(Show(der), expected);
        // crlVals [0] and ocspVals [1] only where there are values.
        EXPECT_EQ(S(der).find("\xa0") != std::string::npos || c.crls.empty(), true);

        RevocationValuesAttribute read;
        read.Decode(der);
        ASSERT_EQ(read.GetCrls().size(), c.crls.size());
        ASSERT_EQ(read.GetOcspResponses().size(), c.responses.size());
        for (size_t i = 0; i < c.crls.size(); ++i)
            EXPECT_EQ(S(read.GetCrls()[i].Export()), c.crls[i]);
        for (size_t i = 0; i < c.responses.size(); ++i) {
            // Only the basic response is stored, which has no status field, so the decoder has to
            // supply "successful" itself.
            EXPECT_EQ(read.GetOcspResponses()[i].m_eStatus, OcspResponse::ocspRespStatusSuccessful);
            EXPECT_EQ(S(read.GetOcspResponses()[i].GetBasicResponse()), BasicOf(c.responses[i]));
        }
        RevocationValuesAttribute copy(read);
        copy = *&copy;
        EXPECT_EQ(copy.GetCrls().size(), c.crls.size());
        EXPECT_EQ(copy.Encode(), der);
    }
    RevocationValuesAttribute attr;
    attr.Decode(AttributeDer("1.2.840.113549.1.9.16.2.24", "\x02\x01\x05"));
    EXPECT_TRUE(attr.GetCrls().empty() && attr.GetOcspResponses().empty());
    // The type ending in 2.23 belongs to the certificate values, so it is refused here before its
    // empty SEQUENCE matters.
    EXPECT_EQ(FailureOf([&] { attr.Decode(AttributeDer("1.2.840.113549.1.9.16.2.23", "\x30\x00")); }), L"109 ");
    EXPECT_EQ(FailureOf([&] { RevocationValuesAttribute({}, {}); }),
              L"102 CreateRevocationValues - crls and ocspResponses are empty");
    EXPECT_EQ(FailureOf([&] { attr.Decode(Bytes()); }), L"102 RevocationValuesAttribute - attr is empty");
}

// Copies and assignments of a decoded attribute share its CRLs (a CRL of
// megabytes is neither duplicated nor parsed again), and hold them alone
// once the source is gone or reads another attribute; the CRLs a made
// attribute was given are not changed by making it.
TEST(CadesRevocationValues, CopiesShareTheCrlsAndOutliveTheSource) {
    Revocation& d = Data();
    qelstd::QELVector<X509Crl> given;
    given.Add(d.Crl(d.crlA));
    given.Add(d.Crl(d.crlNoNumber));
    const Bytes der = RevocationValuesAttribute(given, {}).Encode();
    EXPECT_EQ(S(given[0].Export()), d.crlA);
    EXPECT_EQ(S(given[1].Export()), d.crlNoNumber);

    // Held by pointer so that the source can be destroyed in the middle of the test while its
    // copies live on.
    std::unique_ptr<RevocationValuesAttribute> source(new RevocationValuesAttribute());
    source->Decode(der);
    ASSERT_EQ(source->GetCrls().size(), 2u);
    // Kept for comparison of addresses only: a holder that returns this same pointer shares the
    // parsed CRL and has not made its own.
    const X509_CRL* first = source->GetCrls()[0].GetX509Crl();
    const RevocationValuesAttribute copied(*source);
    // It starts with an attribute of its own, so the assignment has to let go of earlier content
    // as well as take over the new.
    RevocationValuesAttribute assigned(given, {});
    assigned = *source;
    const RevocationValuesAttribute* const holders[] = {&copied, &assigned};
    for (const RevocationValuesAttribute* holder : holders) {
        ASSERT_EQ(holder->GetCrls().size(), 2u);
        EXPECT_EQ(holder->GetCrls()[0].GetX509Crl(), first);
    }
    // The new value has a response and no CRLs. The source must part from the shared list and not
    // empty it, or both holders would lose their CRLs here.
    source->Decode(RevocationValuesAttribute(qelstd::QELVector<X509Crl>(), {Revocation::Ocsp(d.byKey)}).Encode());
    EXPECT_TRUE(source->GetCrls().empty());
    source.reset();
    for (const RevocationValuesAttribute* holder : holders) {
        EXPECT_EQ(S(holder->GetCrls()[0].Export()), d.crlA);
        EXPECT_EQ(S(holder->GetCrls()[1].Export()), d.crlNoNumber);
        EXPECT_EQ(holder->GetCrls()[0].GetCRLNumberDec(), d.Crl(d.crlA).GetCRLNumberDec());
        EXPECT_EQ(holder->Encode(), der);
    }
}

// Copies and assignments of an attribute read from a structure's attribute
// (its source; a SEQUENCE value, which SetValue rewrites) share what it holds
// and its source: after the object they
// came from is gone, each writes into that source (as OpenSSL reads it) and
// keeps the value it was read with; copies made and dropped on several
// threads at once read the same.
template <class Attribute>
void CheckCopiesShareTheSource(const Bytes& der) {
    const unsigned char* p = der.GetData();
    // d2i moves p forward, so der keeps its own start. The test owns this attribute, and it must
    // outlive the holders because they write into it below.
    const qelssl::Owner<X509_ATTRIBUTE> source(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.GetSize())));
    ASSERT_TRUE(source);
    std::unique_ptr<Attribute> original(new Attribute());
    // Decoding from the pointer and not from bytes is what ties the object to the source; the
    // copies made next must take over that tie.
    original->Decode(static_cast<const X509_ATTRIBUTE*>(source.get()));
    ASSERT_FALSE(original->IsMalformed());
    Attribute copied(*original);
    Attribute assigned;
    assigned = *original;
    original.reset();

    std::vector<std::thread> threads;
    // The threads only read `copied` while each makes and drops copies of it, which puts the
    // shared ownership under load. The writes through SetValue start after all threads have been
    // joined.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const Attribute copy(copied);
                EXPECT_EQ(copy.Encode(), der);
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    // Each holder writes another number, so the second check cannot pass on what the first one
    // left: the values are 30 03 02 01 01 and then 30 03 02 01 02.
    char serial = 1;
    for (Attribute* holder : {&copied, &assigned}) {
        const std::string value = Tlv(0x30, Tlv(0x02, std::string(1, serial++)));
        holder->SetValue(Bytes(U(value), value.size()));
        const ASN1_TYPE* stored = X509_ATTRIBUTE_get0_type(source.get(), 0);
        ASSERT_EQ(ASN1_TYPE_get(stored), V_ASN1_SEQUENCE);
        // For a SEQUENCE OpenSSL stores the complete encoding with tag and length in the
        // ASN1_TYPE, so it is compared with the whole value and not with its content.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(stored->value.sequence)),
                              static_cast<size_t>(ASN1_STRING_length(stored->value.sequence))),
                  value);
        EXPECT_EQ(holder->Encode(), der);
    }
}

TEST(CadesAttributeCopies, ShareTheHeldAttributeAndTheSource) {
    // The template needs attributes whose value is a SEQUENCE. The MIME type attribute has a
    // UTF8String as its value and therefore is not in this list.
    Revocation& d = Data();
    qelstd::QELVector<X509Certificate> certs;
    certs.Add(Cert("inter"));
    certs.Add(Cert("root"));
    qelstd::QELVector<X509Crl> crls;
    crls.Add(d.Crl(d.crlA));
    {
        SCOPED_TRACE("certificate values");
        CheckCopiesShareTheSource<CertificateValuesAttribute>(CertificateValuesAttribute(certs).Encode());
    }
    {
        SCOPED_TRACE("revocation values");
        CheckCopiesShareTheSource<RevocationValuesAttribute>(RevocationValuesAttribute(crls, {}).Encode());
    }
    {
        SCOPED_TRACE("certificate references");
        CheckCopiesShareTheSource<CertificateRefsAttribute>(
            CertificateRefsAttribute(certs, CryptHash::cptHashSHA256).Encode());
    }
    {
        SCOPED_TRACE("revocation references");
        CheckCopiesShareTheSource<RevocationRefsAttribute>(
            RevocationRefsAttribute(crls, {}, CryptHash::cptHashSHA256).Encode());
    }
    {
        SCOPED_TRACE("signing certificate");
        CheckCopiesShareTheSource<SigningCertificateAttribute>(
            SigningCertificateAttribute(certs[0], nullptr, CryptHash::cptHashSHA256).Encode());
    }
    {
        // Content hints are only decoded in these tests, so their DER is put together by hand: a
        // description followed by the content type.
        SCOPED_TRACE("content hints");
        CheckCopiesShareTheSource<ContentHintAttribute>(
            AttributeDer("1.2.840.113549.1.9.16.2.4", Tlv(0x30, Tlv(0x0c, "text") + Oid("1.2.840.113549.1.7.1"))));
    }
}

TEST(CadesCertificateValues, OrderKeptBothWays) {
    // One certificate is listed twice on purpose: duplicates must be neither merged nor moved.
    const std::vector<std::string> stems{"root", "sha256", "inter", "sha256"};
    qelstd::QELVector<X509Certificate> certs;
    std::vector<std::string> expected{"type 1.2.840.113549.1.9.16.2.23"};
    for (const std::string& stem : stems) {
        certs.Add(Cert(stem));
        expected.push_back("cert " + Digest("sha256", CertDer(stem)));
    }
    const CertificateValuesAttribute made(certs);
    const Bytes der = made.Encode();
    EXPECT_EQ(Show(der), expected);
    CertificateValuesAttribute read;
    read.Decode(der);
    ASSERT_EQ(read.GetCertificates().size(), stems.size());
    for (size_t i = 0; i < stems.size(); ++i)
        EXPECT_EQ(S(read.GetCertificates()[i].Export()), CertDer(stems[i]));
    read.Decode(AttributeDer("1.2.840.113549.1.9.16.2.23", "\x04\x01\x05"));
    // The value was an OCTET STRING. The four certificates read before must be gone, although no
    // exception is raised.
    EXPECT_TRUE(read.GetCertificates().empty());
    const qelstd::QELVector<X509Certificate> none, empty{X509Certificate()};
    // The braces are needed: with parentheses this statement would declare a variable called none
    // and never call the constructor.
    EXPECT_EQ(FailureOf([&] { CertificateValuesAttribute{none}; }), L"102 CreateCertificateValues - certs is empty");
    EXPECT_EQ(FailureOf([&] { CertificateValuesAttribute{empty}; }),
              L"102 CreateCertificateValues - certNext.GetX509()=NULL");
    EXPECT_EQ(FailureOf([&] { read.Decode(static_cast<const X509_ATTRIBUTE*>(nullptr)); }),
              L"102 CertificateValuesAttribute - pAttr is null");
}

// ---- MIME type and content hints ------------------------------------------------------------

std::string Utf8(const std::string& text) {
    return Tlv(0x0c, text);
}

TEST(CadesContentAttributes, ContentHintsTable) {
    const std::string data = Oid("1.2.840.113549.1.7.1"), tstInfo = Oid("1.2.840.113549.1.9.16.1.4");
    struct Case {
        std::string name, value;  // the attribute value's DER
        // For a case that fails, the three getters must all give empty text, even where a part of
        // the value could have been read.
        std::wstring failure, description, type, mime;
    };
    const std::string pdf = "Content-Type: application/pdf; name=a.pdf";
    // A MIME type is found only when the content type is id-data and the description has
    // "Content-Type:" in exactly this case, at the start or on a later line. Blanks and tabs after
    // the colon are skipped and the type ends at a semicolon or line end, so "Content-Type:
    // application/pdf; name=a.pdf" gives "application/pdf". A SEQUENCE with wrong members gives
    // 101, a value that is no SEQUENCE 109.
    const std::vector<Case> cases{
        {"pdf header", Tlv(0x30, Utf8(pdf) + data), L"", L"Content-Type: application/pdf; name=a.pdf",
         L"1.2.840.113549.1.7.1", L"application/pdf"},
        {"not id-data", Tlv(0x30, Utf8(pdf) + tstInfo), L"", L"Content-Type: application/pdf; name=a.pdf",
         L"1.2.840.113549.1.9.16.1.4", L""},
        {"tab and blank", Tlv(0x30, Utf8("x\nContent-Type:\t text/plain\n") + data), L"",
         L"x\nContent-Type:\t text/plain\n", L"1.2.840.113549.1.7.1", L"text/plain"},
        {"lower-case header", Tlv(0x30, Utf8("content-type: text/plain") + data), L"", L"content-type: text/plain",
         L"1.2.840.113549.1.7.1", L""},
        {"type only", Tlv(0x30, data), L"", L"", L"1.2.840.113549.1.7.1", L""},
        {"three elements", Tlv(0x30, Utf8("a") + data + data), L"101 ", L"", L"", L""},
        {"description not UTF8String", Tlv(0x30, Tlv(0x13, "a") + data), L"101 ", L"", L"", L""},
        {"type not an OID", Tlv(0x30, Utf8("a") + Utf8("b")), L"101 ", L"", L"", L""},
        {"not a SEQUENCE", Utf8("a"), L"109 ", L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so that text from an earlier case cannot pass for the
        // result of this one.
        ContentHintAttribute attr;
        const std::wstring failure =
            FailureOf([&] { attr.Decode(AttributeDer("1.2.840.113549.1.9.16.2.4", c.value)); });
        // FailureOf returns "no exception" when nothing is thrown, so the empty text in the table
        // is translated here.
        EXPECT_EQ(failure, c.failure.empty() ? L"no exception" : c.failure);
        EXPECT_EQ(attr.GetContentDescription(), c.description);
        EXPECT_EQ(attr.GetContentType(), c.type);
        EXPECT_EQ(attr.GetMimeType(), c.mime);
    }
    ContentHintAttribute attr;
    // The value is a correct content hint, so the foreign type, that of the MIME type attribute,
    // is the only reason for the refusal.
    EXPECT_EQ(FailureOf([&] { attr.Decode(AttributeDer("0.4.0.1733.2.1", Tlv(0x30, data))); }), L"109 ");
    EXPECT_EQ(FailureOf([&] { attr.Decode(Bytes()); }), L"102 ContentHintAttribute - attr is empty");
}

TEST(CadesContentAttributes, MimeType) {
    const MimeTypeAttribute made(L"application/pdf");
    EXPECT_TRUE(made.IsSigned());
    // As with the other attributes, the getter answers from decoded data and a made object gives
    // an empty text.
    EXPECT_EQ(made.GetMimeType(), L"");
    const Bytes der = made.Encode();
    EXPECT_EQ(Show(der), (std::vector<std::string>{"type 0.4.0.1733.2.1", "mime application/pdf"}));
    EXPECT_EQ(S(der), S(AttributeDer("0.4.0.1733.2.1", Utf8("application/pdf"))));
    MimeTypeAttribute read;
    read.Decode(der);
    EXPECT_EQ(read.GetMimeType(), L"application/pdf");
    MimeTypeAttribute copy(read);
    copy = *&copy;
    EXPECT_EQ(copy.GetMimeType(), L"application/pdf");
    read.Decode(AttributeDer("0.4.0.1733.2.1", Tlv(0x13, "text/plain")));
    // The value was tagged 0x13 and not as a UTF8String. It is passed over without an error and
    // the type read earlier is cleared, whereas the same tag in a content hint's description gives
    // 101.
    EXPECT_EQ(read.GetMimeType(), L"");
    // An empty text and a null pointer are told apart: the first cannot be made into an attribute,
    // 108, the second is a wrong argument, 102.
    EXPECT_EQ(FailureOf([] { MimeTypeAttribute(L""); }), L"108 ");
    EXPECT_EQ(FailureOf([] { MimeTypeAttribute(static_cast<const wchar_t*>(nullptr)); }),
              L"102 MimeTypeAttribute - pwszMimeType is null");
    EXPECT_EQ(FailureOf([&] { read.Decode(AttributeDer("1.2.840.113549.1.9.16.2.4", Utf8("x"))); }), L"109 ");
    EXPECT_EQ(FailureOf([&] { read.Decode(Bytes()); }), L"102 MimeTypeAttribute - attr is empty");
}

}  // namespace
