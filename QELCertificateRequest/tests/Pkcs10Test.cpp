// The request builder, checked with `openssl req -verify -text` and
// `openssl asn1parse`.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "QELCertificateRequest/Pkcs10.h"
#include "Support.h"
#include "qel_openssl/qel_attr.h"
#include "tolvane_testing/common/Hex.h"

using namespace certreqtest;
using qelCertReqPKCS10::Pkcs10;

namespace {

// Builds certificate requests with Pkcs10 and checks them mostly from outside, through the text
// that openssl prints for them. A test fills a builder, signs through the fixture's Build, which
// leaves the DER and key identifier in the fixture, and passes the DER to the text helpers. Many
// tests are tables of cases whose lambdas fill a new builder. These three keys are shared by the
// suite: they exist only between its set-up and tear-down, and tests must not change them.
KeyPtr g_rsa;
KeyPtr g_rsa2;
KeyPtr g_ec;

// DER of a smart-card information value of format 10755.
Bytes SmartCardInfo() {
    unsigned char number[] = {0x12, 0x34, 0x56};
    unsigned char crypto[] = {0xCA, 0xFE};
    // The attribute structure is only needed until it is encoded; its owner frees it on return.
    qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> v(
        QEL_Attr_QelSmartCardInfoQscd_CreateEx(10755, "Karta 1", 2, number, sizeof number, crypto, sizeof crypto));
    unsigned char* der = nullptr;
    // With a null output pointer, i2d allocates the buffer itself and returns its length. The
    // buffer belongs to OpenSSL's allocator, so it goes into an OpensslBytes, and the result is
    // built before that owner releases it.
    int n = i2d_QEL_SMART_CARD_INFO_QSCD(v.get(), &der);
    qelssl::OpensslBytes owned(der);
    return Bytes(der, static_cast<size_t>(n));
}

// The document hash tests need a value of the right length, not a real digest: 32 bytes fit
// sha256, 20 fit sha1, and 31 are refused for sha256.
Bytes Filled(size_t n, unsigned char b) {
    return Bytes(n, b);
}

// Upper case matches the way asn1parse prints its hex dumps, so the result can be searched for
// directly.
std::string HexOf(const Bytes& b) {
    return tolvane_testing::HexUpper(b.GetData(), b.GetSize());
}

// GoogleTest makes a new fixture object for each test, so the directory, DER and key identifier
// start fresh, while the keys are made once for the suite.
class Pkcs10Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_rsa = NewRsa2048();
        // A second key of the same type and size gives a wrong key that differs in nothing but its
        // value.
        g_rsa2 = NewRsa2048();
        g_ec = NewP256();
    }
    // The keys are released here and not by the destructors of the globals, which could run after
    // OpenSSL has cleaned itself up at process exit.
    static void TearDownTestSuite() {
        g_rsa.reset();
        g_rsa2.reset();
        g_ec.reset();
    }

    // Both outputs are emptied first, so a result left from an earlier build can't satisfy a later
    // check. A test that needs to see whether a failed build touches its outputs must call
    // CreatePkcs10 itself.
    int Build(Pkcs10& b, EVP_PKEY* key, int padding = 1, const char* alg = "sha256") {
        keyId.clear();
        der.RemoveAll();
        // The last argument is the PSS salt length. With -1 it equals the digest size, so a sha256
        // PSS request shows 0x20, which is 32 bytes. It has no bearing on the other signing modes.
        return b.CreatePkcs10(key, alg, der, keyId, padding, -1);
    }

    tolvane_testing::TempDir dir;
    Bytes der;
    qelstd::QELBasicString<char> keyId;
};

// One table row: fill collects content in an empty builder, then each string is searched for by
// itself. The order between two strings of a list is therefore not checked; where order matters,
// it has to be inside one string.
struct Case {
    const char* name;
    const KeyPtr* key;
    int padding;
    std::function<void(Pkcs10&)> fill;
    std::vector<std::string> shown;   // in `openssl req -text`
    std::vector<std::string> absent;  // not in it
    std::vector<std::string> parsed;  // in `openssl asn1parse`
};

}  // namespace

TEST_F(Pkcs10Test, RequestsVerifyAndShowTheirContent) {
    // The last case's lambda captures both hashes by reference, which holds because it runs before
    // this function returns. Their lengths match the algorithms they are added under: 32 bytes for
    // sha256, 20 for sha1.
    const Bytes docHash = Filled(32, 0xD1);
    const Bytes docHash1 = Filled(20, 0x9E);
    const Case cases[] = {
        {"empty request",
         &g_rsa,
         1,
         [](Pkcs10&) {},
         {"Subject: \n", "Signature Algorithm: sha256WithRSAEncryption"},
         {"X509v3", "97531"},
         {}},
        {"subject in insertion order, UTF-8 and printable",
         &g_ec,
         -1,
         [](Pkcs10& b) {
             // The type argument decides the string type in the request: C is encoded as a
             // PrintableString and O as a UTF8String, which the parsed list checks.
             b.AddSubjectAttribute("C", "CZ", V_ASN1_PRINTABLESTRING);
             b.AddSubjectAttribute("O", "Firma s.r.o.", MBSTRING_UTF8);
             // The attribute is given by its number and printed as CN. The literal is split
             // because a hex escape takes in every hex digit that follows, so "\xA0afr" would
             // swallow the "af".
             b.AddSubjectAttribute("2.5.4.3",
                                   "Ji\xC5\x99\xC3\xAD \xC5\xA0"
                                   "afr\xC3\xA1nek",
                                   MBSTRING_UTF8);
             b.AddSubjectAttribute("serialNumber", "ICA-12345", V_ASN1_PRINTABLESTRING);
         },
         {"Subject: C=CZ, O=Firma s.r.o., CN=Ji\xC5\x99\xC3\xAD \xC5\xA0"
          "afr\xC3\xA1nek, serialNumber=ICA-12345",
          "Signature Algorithm: ecdsa-with-SHA256"},
         {"X509v3"},
         {"PRINTABLESTRING   :CZ", "UTF8STRING        :Firma s.r.o."}},
        {"alternative names of every kind",
         &g_rsa,
         1,
         [](Pkcs10& b) {
             b.AddSubjectAlternativeName(GEN_EMAIL, "jan@example.cz", false);
             // The two directory entries are added between names of other kinds, yet they come out
             // as one DirName after all the others.
             b.AddSubjectAlternativeName_DirectoryName("C", "CZ", V_ASN1_PRINTABLESTRING, false);
             b.AddSubjectAlternativeName(GEN_DNS, "www.example.cz", false);
             b.AddSubjectAlternativeName_DirectoryName("O", "Odbor IT", MBSTRING_UTF8, false);
             b.AddSubjectAlternativeName(GEN_IPADD, "192.0.2.1", false);
             // The "::" stands for the five zero groups missing from the eight: fe80, five zeros,
             // 1 and 2.
             b.AddSubjectAlternativeName(GEN_IPADD, "fe80::1:2", false);
             b.AddSubjectAlternativeName(GEN_URI, "https://example.cz/", false);
             b.AddSubjectAlternativeName(GEN_RID, "1.2.3.4", false);
             // This is the only call here that asks for critical, and it marks the whole
             // extension. The call after it passes false and does not take that back.
             b.AddSubjectAlternativeName_OtherName("1.3.6.1.4.1.311.20.2.3", "jan@upn.example", V_ASN1_UTF8STRING,
                                                   true);
             // DER other-name: an IA5String "ABC".
             b.AddSubjectAlternativeName_OtherName("1.3.6.1.4.1.11801.2.1", Hex2Bytes("1603414243"), false);
         },
         {"X509v3 Subject Alternative Name: critical",
          "email:jan@example.cz, DNS:www.example.cz, IP Address:192.0.2.1, IP Address:FE80:0:0:0:0:0:1:2, "
          "URI:https://example.cz/, Registered ID:1.2.3.4, othername: UPN::jan@upn.example, "
          "othername: 1.3.6.1.4.1.11801.2.1::ABC, DirName:/C=CZ/O=Odbor IT\n"},
         {},
         {}},
        {"directory name gathers its entries as RDNs, last",
         &g_ec,
         1,
         [](Pkcs10& b) {
             b.AddSubjectAlternativeName_DirectoryName("C", "CZ", V_ASN1_PRINTABLESTRING, false);
             b.AddSubjectAlternativeName(GEN_EMAIL, "a@b.cz", false);
             // The text output writes non-ASCII bytes of a directory name as escapes, so the
             // expected string holds a literal backslash and "xC3", not the byte itself.
             b.AddSubjectAlternativeName_DirectoryName("CN", "Jm\xC3\xA9no", MBSTRING_UTF8, false);
         },
         {"email:a@b.cz, DirName:/C=CZ/CN=Jm\\xC3\\xA9no\n"},
         {"Alternative Name: critical"},
         {}},
        {"basic constraints, key usage and extended key usage",
         &g_rsa,
         RSA_PKCS1_PSS_PADDING,
         [](Pkcs10& b) {
             // A path length of 0 is a real limit and is written out; only -1 leaves the field
             // away.
             b.SetBasicConstraints(true, 0, true);
             b.SetKeyUsage(0x80, false);
             b.SetKeyUsage(0x40, false);
             // Decipher Only is bit 8, in the second byte of the bit string, and its flag is
             // 0x8000. Together with 0x80 and 0x40 this gives the bytes C0 80. Asking for critical
             // on this last call is enough for the whole extension.
             b.SetKeyUsage(0x8000, true);
             b.AddExtendedKeyUsage("clientAuth", false);
             // A purpose can be given by name or by number; this one is printed as E-mail
             // Protection.
             b.AddExtendedKeyUsage("1.3.6.1.5.5.7.3.4", false);
             b.AddExtendedKeyUsage("codeSigning", false);
         },
         {"X509v3 Basic Constraints: critical\n                    CA:TRUE, pathlen:0",
          "X509v3 Key Usage: critical\n                    Digital Signature, Non Repudiation, Decipher Only",
          "X509v3 Extended Key Usage: \n                    TLS Web Client Authentication, E-mail Protection, "
          "Code Signing",
          "Signature Algorithm: rsassaPss", "Salt Length: 0x20"},
         {"Extended Key Usage: critical"},
         // DER of the values: cA TRUE with pathLen 0; bits 0, 1 and 8 with
         // seven unused bits; the purposes in insertion order.
         {"[HEX DUMP]:30060101FF020100", "[HEX DUMP]:030307C080",
          "[HEX DUMP]:301E06082B0601050507030206082B0601050507030406082B06010505070303"}},
        {"end-entity basic constraints without path length",
         &g_ec,
         1,
         [](Pkcs10& b) {
             // With -1 there is no path length, and since FALSE is not written either, the
             // sequence is empty: 3000.
             b.SetBasicConstraints(false, -1, false);
             b.SetKeyUsageAll(0x01, false);
         },
         {"X509v3 Basic Constraints: \n                    CA:FALSE",
          "X509v3 Key Usage: \n                    Encipher Only"},
         {"pathlen"},
         // cA FALSE is the default and left out; bit 7 alone, no unused bits.
         {"[HEX DUMP]:3000", "[HEX DUMP]:03020001"}},
        {"raw attribute and document hashes",
         &g_rsa,
         1,
         [&](Pkcs10& b) {
             // The value is passed as finished DER of exactly one element; the builder wraps it
             // but does not make it up from text.
             b.AddAttribute("1.3.6.1.4.1.97531.4.10", SmartCardInfo());
             b.AddQELDocumentHash("sha256", docHash, "smlouva.pdf");
             // The algorithm is given by number here, and asn1parse prints it as sha1. An empty
             // description is accepted.
             b.AddQELDocumentHash("1.3.14.3.2.26", docHash1, "");
         },
         {"Attributes:"},
         {},
         {"OBJECT            :1.3.6.1.4.1.97531.4.10", "UTF8STRING        :Karta 1", "[HEX DUMP]:CAFE",
          "OBJECT            :1.3.6.1.4.1.97531.4.12", "OBJECT            :sha256", "[HEX DUMP]:" + HexOf(docHash),
          "UTF8STRING        :smlouva.pdf", "OBJECT            :sha1", "[HEX DUMP]:" + HexOf(docHash1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pkcs10 b;
        c.fill(b);
        // ASSERT ends the whole test at the first case that can't be built, since there would be
        // no DER to look at. The EXPECT checks below let the remaining strings and cases run.
        ASSERT_EQ(Build(b, c.key->get(), c.padding), 0);
        std::string text = VerifiedText(dir, der);
        // rfind with position 0 only matches at the very start, so this is a prefix test: a text
        // beginning with FAILED means the request did not verify.
        ASSERT_EQ(text.rfind("FAILED", 0), std::string::npos) << text;
        for (const auto& s : c.shown)
            EXPECT_NE(text.find(s), std::string::npos) << "missing: " << s << "\n" << text;
        for (const auto& s : c.absent)
            EXPECT_EQ(text.find(s), std::string::npos) << "present: " << s << "\n" << text;
        std::string parsed = Asn1Parse(dir, der);
        for (const auto& s : c.parsed)
            EXPECT_NE(parsed.find(s), std::string::npos) << "missing: " << s << "\n" << parsed;
        EXPECT_EQ(keyId, OpensslKeyId(dir, der));
        // The builder's own check has to agree with openssl about the same DER and key.
        EXPECT_EQ(b.VerifySignature(der, c.key->get()), 0);
    }
}

// Each signing mode, once with nothing collected and once with every kind of
// content; the content comes out the same whatever the key.
TEST_F(Pkcs10Test, EachSigningModeWithAndWithoutContent) {
    // The signature string is the only expectation that depends on the mode; the content checks
    // are shared by every row.
    struct Mode {
        const char* name;
        const KeyPtr* key;
        int padding;
        const char* signature;
    };
    const Mode modes[] = {
        {"RSA-2048 PKCS#1 v1.5", &g_rsa, 1, "Signature Algorithm: sha256WithRSAEncryption"},
        {"RSA-2048 PSS", &g_rsa, RSA_PKCS1_PSS_PADDING, "Signature Algorithm: rsassaPss"},
        {"P-256", &g_ec, -1, "Signature Algorithm: ecdsa-with-SHA256"},
    };
    const Bytes docHash = Filled(32, 0xC5);
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        // A builder that has never been filled gives a valid request with an empty subject and an
        // empty attribute set, shown as "(none)".
        Pkcs10 empty;
        ASSERT_EQ(Build(empty, m.key->get(), m.padding), 0);
        std::string text = VerifiedText(dir, der);
        EXPECT_NE(text.find(m.signature), std::string::npos) << text;
        EXPECT_NE(text.find("Subject: \n"), std::string::npos) << text;
        EXPECT_NE(text.find("Attributes:\n            (none)"), std::string::npos) << text;
        EXPECT_EQ(keyId, OpensslKeyId(dir, der));

        Pkcs10 b;
        b.AddSubjectAttribute("C", "CZ", V_ASN1_PRINTABLESTRING);
        b.AddSubjectAttribute("CN", "Pln\xC3\xBD obsah", MBSTRING_UTF8);
        // O is added after CN and must stay there: the subject keeps the order of the calls and is
        // not sorted.
        b.AddSubjectAttribute("O", "Firma", MBSTRING_UTF8);
        b.AddSubjectAlternativeName_DirectoryName("OU", "Odbor", MBSTRING_UTF8, false);
        b.AddSubjectAlternativeName(GEN_EMAIL, "plny@example.cz", false);
        // The bytes are a DER UTF8String: tag 0C, length 3, then "ABC". Critical is asked for only
        // in this last of the three name calls.
        b.AddSubjectAlternativeName_OtherName("1.3.6.1.4.1.11801.2.1", Hex2Bytes("0C03414243"), true);
        b.SetBasicConstraints(false, -1, true);
        b.SetKeyUsage(0x80, true);
        // Passing false here does not undo the critical flag set with 0x80 on the line before, so
        // the text still shows a critical extension.
        b.SetKeyUsage(0x20, false);
        b.AddExtendedKeyUsage("emailProtection", false);
        b.AddAttribute("1.3.6.1.4.1.97531.4.10", SmartCardInfo());
        b.AddQELDocumentHash("sha256", docHash, "doc.pdf");
        ASSERT_EQ(Build(b, m.key->get(), m.padding), 0);
        text = VerifiedText(dir, der);
        for (const char* shown :
             {m.signature, "Subject: C=CZ, CN=Pln\xC3\xBD obsah, O=Firma\n",
              "X509v3 Subject Alternative Name: critical\n                    "
              "email:plny@example.cz, othername: 1.3.6.1.4.1.11801.2.1::ABC, DirName:/OU=Odbor\n",
              "X509v3 Basic Constraints: critical\n                    CA:FALSE\n",
              "X509v3 Key Usage: critical\n                    Digital Signature, Key Encipherment\n",
              "X509v3 Extended Key Usage: \n                    E-mail Protection\n"})
            EXPECT_NE(text.find(shown), std::string::npos) << "missing: " << shown << "\n" << text;
        std::string parsed = Asn1Parse(dir, der);
        // Each element is spelled as a std::string because one of them is a concatenation, and a
        // braced list in a range loop needs a single element type.
        for (const std::string& item :
             {std::string(":1.3.6.1.4.1.97531.4.10"), std::string("UTF8STRING        :Karta 1"),
              std::string(":1.3.6.1.4.1.97531.4.12"), "[HEX DUMP]:" + HexOf(docHash),
              std::string("UTF8STRING        :doc.pdf")})
            EXPECT_NE(parsed.find(item), std::string::npos) << "missing: " << item << "\n" << parsed;
        EXPECT_EQ(keyId, OpensslKeyId(dir, der));
    }
}

TEST_F(Pkcs10Test, KeyUsageMasks) {
    Pkcs10 b;
    EXPECT_EQ(b.GetKeyUsage(), 0u);
    EXPECT_EQ(b.SetKeyUsage(0x80, false), 0);
    EXPECT_EQ(b.SetKeyUsage(0x01, true), 0);
    // The setter's flags and the getter's bits run in opposite directions within the byte: 0x80
    // becomes bit 0 (0x001) and 0x01 becomes bit 7 (0x080), together 0x081.
    EXPECT_EQ(b.GetKeyUsage(), 0x081u);
    // A mask without a known usage is refused with 2, be it an unknown bit or zero, and the usages
    // already collected stay as they were.
    EXPECT_EQ(b.SetKeyUsage(0x100, false), 2);
    EXPECT_EQ(b.SetKeyUsage(0, false), 2);
    EXPECT_EQ(b.GetKeyUsage(), 0x081u);
    // SetKeyUsageAll adds to what is there, so the mask is emptied first and the nine bits below
    // come from that one call.
    b.ClearKeyUsage();
    // Unlike SetKeyUsage, this call drops the unknown bit 0x100 without failing. The low byte
    // gives bits 0 to 7 and 0x8000 gives bit 8, so the result is 0x1FF.
    EXPECT_EQ(b.SetKeyUsageAll(0x80FF | 0x100, false), 0);
    EXPECT_EQ(b.GetKeyUsage(), 0x1FFu);
    b.SetKeyUsageCritical(true);
    ASSERT_EQ(Build(b, g_ec.get()), 0);
    std::string text = VerifiedText(dir, der);
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                    Digital Signature, Non Repudiation, Key "
                        "Encipherment, Data Encipherment, Key Agreement, Certificate Sign, CRL Sign, Encipher Only, "
                        "Decipher Only"),
              std::string::npos)
        << text;
}

TEST_F(Pkcs10Test, CollectingOperationsRefuseBadArguments) {
    Pkcs10 b;
    EXPECT_EQ(b.AddSubjectAttribute(nullptr, "x", MBSTRING_UTF8), 1);
    EXPECT_EQ(b.AddSubjectAttribute("CN", nullptr, MBSTRING_UTF8), 1);
    EXPECT_EQ(b.RemoveSubjectAttribute(nullptr), 1);
    // Name types run from 0 to GEN_RID, which is 8, so 9 and -1 are the nearest values outside the
    // range.
    EXPECT_EQ(b.AddSubjectAlternativeName(9, "x", false), 1);
    EXPECT_EQ(b.AddSubjectAlternativeName(-1, "x", false), 1);
    EXPECT_EQ(b.AddSubjectAlternativeName(GEN_DNS, nullptr, false), 1);
    EXPECT_EQ(b.AddSubjectAlternativeName_DirectoryName(nullptr, "x", MBSTRING_UTF8, false), 1);
    EXPECT_EQ(b.AddSubjectAlternativeName_OtherName("1.2.3", nullptr, V_ASN1_UTF8STRING, false), 1);
    // It is the null type-id that is refused here. Empty DER with a valid type-id passes at this
    // stage and fails only in the build, with 11.
    EXPECT_EQ(b.AddSubjectAlternativeName_OtherName(nullptr, Bytes(), false), 1);
    // -1 means no path length, so -2 is the first value refused.
    EXPECT_EQ(b.SetBasicConstraints(false, -2, false), 1);
    EXPECT_EQ(b.AddExtendedKeyUsage(nullptr, false), 1);
    EXPECT_EQ(b.AddAttribute(nullptr, Bytes()), 1);
    // Nothing was collected by the refused calls.
    ASSERT_EQ(Build(b, g_ec.get()), 0);
    std::string text = VerifiedText(dir, der);
    EXPECT_EQ(text.find("X509v3"), std::string::npos) << text;

    // RemoveSubjectAttribute compares the object text byte for byte.
    b.AddSubjectAttribute("CN", "a", MBSTRING_UTF8);
    // This is CN as well, but given by its number. Removing "CN" takes out both "a" and "c" and
    // leaves this entry, so the subject reads CN=b.
    b.AddSubjectAttribute("2.5.4.3", "b", MBSTRING_UTF8);
    b.AddSubjectAttribute("CN", "c", MBSTRING_UTF8);
    EXPECT_EQ(b.RemoveSubjectAttribute("CN"), 0);
    // Removing an attribute that was never added is not an error.
    EXPECT_EQ(b.RemoveSubjectAttribute("O"), 0);
    ASSERT_EQ(Build(b, g_ec.get()), 0);
    EXPECT_NE(VerifiedText(dir, der).find("Subject: CN=b\n"), std::string::npos);
}

TEST_F(Pkcs10Test, BuildFailuresGiveTheirResultCodes) {
    struct Failure {
        const char* name;
        std::function<void(Pkcs10&)> fill;
        const char* algorithm;
        int expected;
    };
    // The lambdas ignore the results of the collecting calls, because these rows are about what
    // CreatePkcs10 reports later. In the DER rows, 0C05414243 announces five bytes but holds
    // three, 0C014100 has one byte after its end, and 3005020101 announces five bytes but holds
    // three.
    const Failure failures[] = {
        {"unknown subject attribute", [](Pkcs10& b) { b.AddSubjectAttribute("noSuchAttr", "x", MBSTRING_UTF8); },
         "sha256", 9},
        {"x400Address", [](Pkcs10& b) { b.AddSubjectAlternativeName(3, "x", false); }, "sha256", 11},
        {"ediPartyName", [](Pkcs10& b) { b.AddSubjectAlternativeName(5, "x", false); }, "sha256", 11},
        {"other-name type-id by name",
         [](Pkcs10& b) { b.AddSubjectAlternativeName_OtherName("CN", "x", V_ASN1_UTF8STRING, false); }, "sha256", 11},
        {"other-name of a non-string type",
         [](Pkcs10& b) { b.AddSubjectAlternativeName_OtherName("1.2.3.4", "x", V_ASN1_BOOLEAN, false); }, "sha256", 11},
        {"registeredID by name", [](Pkcs10& b) { b.AddSubjectAlternativeName(GEN_RID, "commonName", false); }, "sha256",
         11},
        {"DER other-name that does not decode",
         [](Pkcs10& b) { b.AddSubjectAlternativeName_OtherName("1.2.3.4", Hex2Bytes("0C05414243"), false); }, "sha256",
         11},
        {"DER other-name with trailing bytes",
         [](Pkcs10& b) { b.AddSubjectAlternativeName_OtherName("1.2.3.4", Hex2Bytes("0C014100"), false); }, "sha256",
         11},
        {"empty DER other-name", [](Pkcs10& b) { b.AddSubjectAlternativeName_OtherName("1.2.3.4", Bytes(), false); },
         "sha256", 11},
        {"IPv4 text with three parts", [](Pkcs10& b) { b.AddSubjectAlternativeName(GEN_IPADD, "192.0.2", false); },
         "sha256", 12},
        {"IPv6 text with nine groups",
         [](Pkcs10& b) { b.AddSubjectAlternativeName(GEN_IPADD, "1:2:3:4:5:6:7:8:9", false); }, "sha256", 12},
        {"unknown directory-name attribute",
         [](Pkcs10& b) { b.AddSubjectAlternativeName_DirectoryName("noSuchAttr", "x", MBSTRING_UTF8, false); },
         "sha256", 13},
        {"unresolvable extended key usage", [](Pkcs10& b) { b.AddExtendedKeyUsage("noSuchPurpose", false); }, "sha256",
         2},
        {"attribute that is not DER", [](Pkcs10& b) { b.AddAttribute("1.2.3.4", Hex2Bytes("3005020101")); }, "sha256",
         10},
        {"attribute with two elements",
         [](Pkcs10& b) {
             // 0500 is a complete DER NULL, so the input is two valid elements where exactly one
             // is allowed.
             b.AddAttribute("1.2.3.4", Hex2Bytes("0500"
                                                 "0500"));
         },
         "sha256", 10},
        {"empty attribute", [](Pkcs10& b) { b.AddAttribute("1.2.3.4", Bytes()); }, "sha256", 10},
        {"attribute with an unknown name", [](Pkcs10& b) { b.AddAttribute("noSuchAttr", Hex2Bytes("0500")); }, "sha256",
         10},
        {"document hash of the wrong size", [](Pkcs10& b) { b.AddQELDocumentHash("sha256", Filled(31, 1), ""); },
         "sha256", 18},
        {"document hash of an unknown algorithm",
         [](Pkcs10& b) { b.AddQELDocumentHash("noSuchHash", Filled(32, 1), ""); }, "sha256", 18},
        {"unknown signature algorithm", [](Pkcs10&) {}, "noSuchDigest", 3},
        {"signature algorithm without a digest", [](Pkcs10&) {}, "rsaEncryption", 3},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        Pkcs10 b;
        f.fill(b);
        // Marker values in both outputs show that a failed build leaves them untouched. The
        // fixture's Build would empty them first, so CreatePkcs10 is called directly.
        der = Hex2Bytes("AA");
        keyId = "untouched";
        EXPECT_EQ(b.CreatePkcs10(g_rsa.get(), f.algorithm, der, keyId, 1, -1), f.expected);
        EXPECT_EQ(HexOf(der), "AA");
        EXPECT_EQ(keyId, "untouched");
    }
    // Nothing is collected in this builder, so the codes below come from the arguments alone.
    Pkcs10 b;
    EXPECT_EQ(b.CreatePkcs10(g_rsa.get(), nullptr, der, keyId, 1, -1), 1);
    EXPECT_EQ(b.CreatePkcs10(nullptr, "sha256", der, keyId, 1, -1), 2);
    // A key that cannot sign at all: digest-sign initialisation fails.
    KeyPtr x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    EXPECT_EQ(b.CreatePkcs10(x25519.get(), "sha256", der, keyId, RSA_PKCS1_PSS_PADDING, -1), 15);
}

TEST_F(Pkcs10Test, SigningFailuresAreClassifiedByTheErrorQueue) {
    // A row describes the error that the signing operation leaves in OpenSSL's queue and the
    // result code the builder must make of it.
    struct Code {
        const char* name;
        int lib;  // 0: a library registered at run time
        int reason;
        int earlierLib;  // an error of this library comes first (0: none)
        int expected;
    };
    // The library counts as much as the reason: 0x0A0 gives 5 from a library registered at run
    // time, but 8 from the RSA library. In the last row an RSA error is queued before the PIN
    // error, and as the oldest entry decides, the result is 8 and not 5.
    const Code codes[] = {
        {"engine failed loading the private key", ERR_LIB_ENGINE, ENGINE_R_FAILED_LOADING_PRIVATE_KEY, 0, 4},
        {"PKCS#11 function failed", 0, 0x006, 0, 4},
        {"PKCS#11 function cancelled", 0, 0x050, 0, 4},
        {"PKCS#11 PIN incorrect", 0, 0x0A0, 0, 5},
        {"PKCS#11 PIN locked", 0, 0x0A4, 0, 6},
        {"other PKCS#11 failure", 0, 0x082, 0, 8},
        {"PIN reason from a built-in library", ERR_LIB_RSA, 0x0A0, 0, 8},
        {"only the oldest entry counts", 0, 0x0A0, ERR_LIB_RSA, 8},
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(c.name);
        // The key is made anew for each row because the error it raises is fixed when it is
        // created.
        KeyPtr failing = FailingRsaKey(g_rsa.get(), c.lib, c.reason, c.earlierLib);
        Pkcs10 b;
        b.AddQELDocumentHash("sha256", Filled(32, 3), "doc");
        EXPECT_EQ(Build(b, failing.get()), c.expected);
        EXPECT_EQ(ERR_peek_error(), 0u);  // the queue was read and emptied
        // The same builder signs afterwards with a working key, and its
        // document hashes appear once.
        ASSERT_EQ(Build(b, g_rsa.get()), 0);
        // The failed build had already handled the hashes once. If it left its attribute behind,
        // the second build would add another and the count would be 2.
        EXPECT_EQ(Count(Asn1Parse(dir, der), ":1.3.6.1.4.1.97531.4.12"), 1u);
    }
}

TEST_F(Pkcs10Test, BuildingTwiceGivesTheSameContent) {
    Pkcs10 b;
    b.AddSubjectAttribute("CN", "x", MBSTRING_UTF8);
    b.AddQELDocumentHash("sha256", Filled(32, 9), "a");
    b.AddAttribute("1.2.3.4", Hex2Bytes("0500"));
    ASSERT_EQ(Build(b, g_ec.get()), 0);
    // The listing is taken as text before the second build, because Build empties the shared DER.
    std::string first = Asn1Parse(dir, der);
    ASSERT_EQ(Build(b, g_ec.get()), 0);
    std::string second = Asn1Parse(dir, der);
    EXPECT_EQ(Count(second, ":1.3.6.1.4.1.97531.4.12"), 1u);
    EXPECT_EQ(Count(second, ":1.2.3.4"), 1u);
    // Same layout apart from the signature.
    first = first.substr(first.find('\n'));
    // The first line shows the length of the whole request, which can differ between builds
    // because the DER form of an ECDSA signature varies in length.
    second = second.substr(second.find('\n'));
    // The comparison stops at the signature algorithm, since ECDSA signatures differ even for the
    // same content and key.
    EXPECT_EQ(first.substr(0, first.find("ecdsa-with-SHA256")), second.substr(0, second.find("ecdsa-with-SHA256")));
}

TEST_F(Pkcs10Test, ClearEmptiesAllContent) {
    Pkcs10 b;
    b.AddSubjectAttribute("CN", "x", MBSTRING_UTF8);
    b.AddSubjectAlternativeName_OtherName("1.2.3.4", Hex2Bytes("0C0141"), false);
    b.AddQELDocumentHash("sha256", Filled(32, 9), "");
    // One item of each kind is collected, some critical and some not, so anything that Clear
    // missed would reach the request.
    b.SetBasicConstraints(true, 1, true);
    b.SetKeyUsage(0x80, false);
    b.AddExtendedKeyUsage("clientAuth", false);
    b.AddAttribute("1.2.3.4", Hex2Bytes("0500"));
    b.Clear();
    EXPECT_EQ(b.GetKeyUsage(), 0u);
    ASSERT_EQ(Build(b, g_ec.get()), 0);
    std::string parsed = Asn1Parse(dir, der);
    // An extension or attribute left behind would bring its own object identifier and raise the
    // count.
    EXPECT_EQ(Count(parsed, "OBJECT"), 3u) << parsed;  // key algorithm, curve, signature algorithm
}

namespace {
// Shared between a test and Callback through the user pointer: the test sets result, modify and
// replacement before a build, and reads calls and seen after it. It must live as long as the
// builder may still call back.
struct CallbackState {
    int calls = 0;
    bool result = true;
    bool modify = false;
    Bytes replacement;
    Bytes seen;
};

// The new info is only handed over when modify is set; otherwise the output and the flag stay as
// the builder passed them. The return value is independent of that, so a refusal and a replacement
// can be tested apart.
bool Callback(const Bytes& info, Bytes& out, bool& modified, void* user) {
    auto* s = static_cast<CallbackState*>(user);
    ++s->calls;
    s->seen = info;
    if (s->modify) {
        modified = true;
        out = s->replacement;
    }
    return s->result;
}

// An int is thrown, not a std::exception, so the builder has to catch every type to turn this into
// a result code.
bool Throwing(const Bytes&, Bytes&, bool&, void*) {
    throw 42;
}

// The request info of a request DER: the first element inside it.
Bytes InfoOf(const Bytes& request) {
    // d2i moves the pointer it is given past what it has read, so it gets a pointer of its own.
    const unsigned char* p = request.GetData();
    qelssl::Owner<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(request.GetSize())));
    unsigned char* tbs = nullptr;
    // The signed part is encoded again from the parsed request. DER has one encoding for a given
    // content, so the result can be compared with what the callback saw.
    int n = i2d_re_X509_REQ_tbs(req.get(), &tbs);
    qelssl::OpensslBytes owned(tbs);
    return Bytes(tbs, static_cast<size_t>(n));
}
}  // namespace

TEST_F(Pkcs10Test, PreSignCallback) {
    // A request info with another subject, made by a second builder.
    Bytes otherInfo;
    // This info carries the public key of g_rsa2, while the one above carries that of g_rsa and
    // differs from the original only in its subject.
    Bytes otherKeyInfo;
    {
        Pkcs10 other;
        other.AddSubjectAttribute("CN", "Nahrazeno", MBSTRING_UTF8);
        ASSERT_EQ(Build(other, g_rsa.get()), 0);
        otherInfo = InfoOf(der);
        // The same builder and subject are used with the other key, so only the key can be the
        // reason for a refusal.
        ASSERT_EQ(Build(other, g_rsa2.get()), 0);
        otherKeyInfo = InfoOf(der);
    }
    CallbackState state;
    Pkcs10 b;
    b.AddSubjectAttribute("CN", "Puvodni", MBSTRING_UTF8);
    // The builder keeps the address of state, so changing its fields is enough to steer later
    // builds without setting the callback again.
    EXPECT_EQ(b.SetOnBeforeReguestSignCallback(Callback, &state), 0);

    // Left unmodified: the callback saw the info that was signed.
    ASSERT_EQ(Build(b, g_rsa.get()), 0);
    EXPECT_EQ(state.calls, 1);
    // The callback must get exactly the bytes that end up under the signature, not an earlier
    // draft of them.
    EXPECT_EQ(state.seen, InfoOf(der));
    EXPECT_NE(VerifiedText(dir, der).find("Subject: CN=Puvodni"), std::string::npos);

    // Replaced: the new info is signed.
    state.modify = true;
    state.replacement = otherInfo;
    ASSERT_EQ(Build(b, g_rsa.get()), 0);
    std::string text = VerifiedText(dir, der);
    EXPECT_NE(text.find("Subject: CN=Nahrazeno"), std::string::npos) << text;
    // The replacement holds the same public key, so the key identifier still has to match the
    // request.
    EXPECT_EQ(keyId, OpensslKeyId(dir, der));

    struct Bad {
        const char* name;
        bool result;
        bool modify;
        Bytes replacement;
    };
    // Each row ends in 14, whether the callback refuses or its replacement is unusable. 300302012A
    // is well-formed DER, a sequence holding the integer 42, so it is turned down for its
    // structure. The last row is a proper request info, but for a key other than the signing one.
    const Bad bad[] = {
        {"callback says no", false, false, Bytes()},
        {"modified but empty", true, true, Bytes()},
        {"modified with bytes that are no request info", true, true, Hex2Bytes("300302012A")},
        {"modified with another public key", true, true, otherKeyInfo},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        state.result = c.result;
        state.modify = c.modify;
        state.replacement = c.replacement;
        EXPECT_EQ(Build(b, g_rsa.get()), 14);
    }
    b.SetOnBeforeReguestSignCallback(Throwing, nullptr);
    EXPECT_EQ(Build(b, g_rsa.get()), 14);
    // A null callback removes the one that throws. The build then succeeds, so the failures before
    // it did no lasting harm to the builder.
    b.SetOnBeforeReguestSignCallback(nullptr, nullptr);
    EXPECT_EQ(Build(b, g_rsa.get()), 0);
}

TEST_F(Pkcs10Test, VerifySignatureResults) {
    Pkcs10 b;
    ASSERT_EQ(Build(b, g_rsa.get()), 0);
    EXPECT_EQ(b.VerifySignature(der, g_rsa.get()), 0);
    EXPECT_EQ(b.VerifySignature(der, g_rsa2.get()), 17);
    // An RSA signature checked with an EC key may be reported as an error of the check or as a
    // wrong signature, so either code is accepted.
    int mismatch = b.VerifySignature(der, g_ec.get());
    EXPECT_TRUE(mismatch == 16 || mismatch == 17) << mismatch;
    // Input that is no complete request gives 1, before any signature is looked at; so do empty
    // input and a valid request with one byte added.
    EXPECT_EQ(b.VerifySignature(Hex2Bytes("300100"), g_rsa.get()), 1);
    EXPECT_EQ(b.VerifySignature(Bytes(), g_rsa.get()), 1);
    Bytes longer = der;
    longer.Add(0);
    EXPECT_EQ(b.VerifySignature(longer, g_rsa.get()), 1);
    Bytes tampered = der;
    // The last byte belongs to the signature, so the request still parses and the result is 17,
    // not the 1 given for unreadable input.
    tampered[tampered.GetSize() - 1] ^= 1;
    EXPECT_EQ(b.VerifySignature(tampered, g_rsa.get()), 17);
}

TEST_F(Pkcs10Test, PssSaltLengthFollowsTheCaller) {
    Pkcs10 b;
    keyId.clear();
    // A salt of 10 bytes, shown as 0x0A, can't be mistaken for the sha384 digest size of 48, so it
    // must come from the argument.
    ASSERT_EQ(b.CreatePkcs10(g_rsa.get(), "sha384", der, keyId, RSA_PKCS1_PSS_PADDING, 10), 0);
    std::string text = VerifiedText(dir, der);
    EXPECT_NE(text.find("Salt Length: 0x0A"), std::string::npos) << text;
    EXPECT_NE(text.find("Hash Algorithm: sha384"), std::string::npos) << text;
    // The algorithm may also be the name of a signature algorithm, from which the builder takes
    // the digest; the name rsaEncryption has none and is refused with 3.
    ASSERT_EQ(b.CreatePkcs10(g_rsa.get(), "sha512WithRSAEncryption", der, keyId, 1, -1), 0);
    EXPECT_NE(VerifiedText(dir, der).find("Signature Algorithm: sha512WithRSAEncryption"), std::string::npos);
}
