// CRL objects and the CRL result record, against CRLs from `openssl ca
// -gencrl` and what `openssl crl -text` prints for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/CrlResponse.h"
#include "QELGetOneCrl/X509Crl.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"

namespace {

using QELGetOneCrlLib::CrlException;
using QELGetOneCrlLib::CrlResponse;
using QELGetOneCrlLib::X509Crl;
using tolvane_testing::ReadFile;
using tolvane_testing::TestPki;
using tolvane_testing::WriteFile;

// A field of `openssl crl -text`: the rest of the line after `label`, or the
// next line when the label ends its line.
std::string Field(const std::string& text, const std::string& label) {
    // A missing label gives an empty string, which the callers read as an absent extension.
    size_t at = text.find(label);
    if (at == std::string::npos)
        return {};
    at += label.size();
    size_t end = text.find('\n', at);
    std::string rest = text.substr(at, end - at);
    // Only blanks follow the label, as with extensions, whose value openssl prints on the line
    // below.
    if (rest.find_first_not_of(' ') == std::string::npos) {
        size_t next = text.find('\n', end + 1);
        rest = text.substr(end + 1, next - end - 1);
    }
    rest.erase(0, rest.find_first_not_of(' '));
    return rest;
}

// GNU date's reading of an openssl time text.
time_t DateOf(const std::string& text) {
    // Read as UTC and printed as seconds since 1970. If date prints no number, stoll throws and
    // the test fails.
    auto r = tolvane_testing::Run({"date", "-u", "-d", text, "+%s"});
    return static_cast<time_t>(std::stoll(r.out));
}

using tolvane_testing::HexOfColons;

// Keeps DER bytes in a string and offers them in the pointer and long form that the X509Crl
// constructor takes. The pointer is good only while this object lives.
struct Der {
    std::string bytes;
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
    long size() const { return static_cast<long>(bytes.size()); }
};

// Runs `f` and returns the number of the CrlException it throws, or 0 when it throws nothing.
// `message` is written only on a throw, so after a success it still holds the earlier text. Other
// exception types pass through.
template <class F>
int CodeOf(F f, std::wstring* message = nullptr) {
    try {
        f();
    } catch (const CrlException& e) {
        if (message)
            *message = e.GetErrorMessage().c_str();
        return e.GetErrorNumber();
    }
    return 0;
}

// Shares one test PKI and four CRL files among the tests, since making them runs openssl. Tests
// only read these files; each builds its own X509Crl objects.
class X509CrlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki();
        auto leaf = pki->Issue("leaf", "/CN=Revoked One");
        // Revoked before the CRL is generated, so that the list has an entry.
        pki->Revoke(leaf, "keyCompromise");
        withAll = pki->GenCrl("all", {});
        TestPki::CrlOptions plain;
        // This CRL covers the absent cases: no CRL number, and an authority key identifier asked
        // for by issuer instead of by key.
        plain.crlNumber = false;
        plain.authorityKeyId = "issuer:always";
        plain.nextUpdate = "+5h";
        issuerAkid = pki->GenCrl("issuer", plain);
        // The last second of a leap day, to exercise the date conversion.
        noNextUpdate = MakeCrlWithoutNextUpdate("nonext.pem", 1709251199);  // 2024-02-29 23:59:59
        // 3650 days before 1970 is 4 January 1960, as the span holds three leap days.
        before1970 = MakeCrlWithoutNextUpdate("old.pem", -10LL * 365 * 86400);
    }
    static void TearDownTestSuite() { delete pki; }

    static Der DerOf(const std::string& pemPath) { return {pki->Openssl({"crl", "-in", pemPath, "-outform", "DER"})}; }
    static std::string TextOf(const std::string& pemPath) {
        return pki->Openssl({"crl", "-in", pemPath, "-noout", "-text"});
    }

    // openssl ca always writes a nextUpdate: this one is made with the
    // OpenSSL API, v2, cRLNumber 0x1234, signed with SHA-384.
    static std::string MakeCrlWithoutNextUpdate(const std::string& file, time_t lastUpdate) {
        qelssl::Owner<BIO> bio(BIO_new_file(pki->Root().keyPath.c_str(), "r"));
        qelssl::Owner<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        bio.reset();
        // d2i_X509 advances this pointer, so the address of the stored DER is not passed itself.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(pki->Root().der.data());
        qelssl::Owner<X509> root(d2i_X509(nullptr, &p, static_cast<long>(pki->Root().der.size())));
        qelssl::Owner<X509_CRL> crl(X509_CRL_new());
        // The constant has the value 1, the encoded form of v2. Extensions such as the CRL number
        // need this version.
        X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(root.get()));
        qelssl::Owner<ASN1_TIME> now(ASN1_TIME_set(nullptr, lastUpdate));
        // set1 copies the time, which is why `now` can be released straight after.
        X509_CRL_set1_lastUpdate(crl.get(), now.get());
        now.reset();
        qelssl::Owner<ASN1_INTEGER> number(ASN1_INTEGER_new());
        ASN1_INTEGER_set(number.get(), 0x1234);
        // The two zeros mean not critical and default handling of an extension already present.
        // The number is encoded into the CRL, so it too can be released.
        X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0);
        number.reset();
        // Signing comes last because the signature covers the fields and extensions set above.
        X509_CRL_sign(crl.get(), key.get(), EVP_sha384());
        const std::string path = pki->File(file);
        qelssl::Owner<BIO> out(BIO_new_file(path.c_str(), "w"));
        PEM_write_bio_X509_CRL(out.get(), crl.get());
        out.reset();  // closes the file before openssl reads it
        return path;
    }

    // A raw pointer, because the PKI is made and deleted by the suite functions and not by static
    // construction.
    static TestPki* pki;
    static std::string withAll, issuerAkid, noNextUpdate, before1970;
};

TestPki* X509CrlTest::pki;
std::string X509CrlTest::withAll, X509CrlTest::issuerAkid, X509CrlTest::noNextUpdate, X509CrlTest::before1970;

// Takes the expected values from the text openssl prints for each file, so the parser is compared
// with an independent reading. The three CRLs differ in number, key identifier and nextUpdate,
// which brings both sides of the branches below into play.
TEST_F(X509CrlTest, FieldsMatchOpensslCrlText) {
    for (const std::string* path : {&withAll, &issuerAkid, &noNextUpdate}) {
        SCOPED_TRACE(*path);
        const std::string text = TextOf(*path);
        const Der der = DerOf(*path);
        // Taken before the CRL is parsed, as the lower bound for a nextUpdate that is filled in
        // with the current time.
        const time_t before = time(nullptr);
        X509Crl crl(der.data(), der.size());
        // openssl prints version 2 with its encoded value 0x1, and GetVersion returns that encoded
        // value.
        EXPECT_EQ(crl.GetVersion(), text.find("Version 2 (0x1)") != std::string::npos ? 1 : 0);
        const std::string sigAlg = Field(text, "Signature Algorithm: ");
        EXPECT_EQ(crl.GetSignatureAlgorithmName(), sigAlg);
        // Puts the signature name together again from the hash: "sha384" in upper case behind the
        // prefix gives "ecdsa-with-SHA384".
        EXPECT_EQ(
            "ecdsa-with-" +
                [&] {
                    std::string h = crl.GetHashAlgorithmName();
                    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::toupper(c); });
                    return h;
                }(),
            sigAlg);
        EXPECT_EQ(crl.GetThisUpdate(), DateOf(Field(text, "Last Update: ")));
        const std::string next = Field(text, "Next Update: ");
        if (next == "NONE") {
            // With no nextUpdate the value can only be bounded: not before `before` and not after
            // the present time.
            EXPECT_GE(crl.GetNextUpdate(), before);
            EXPECT_LE(crl.GetNextUpdate(), time(nullptr));
        } else {
            EXPECT_EQ(crl.GetNextUpdate(), DateOf(next));
        }
        const std::string number = Field(text, "X509v3 CRL Number: ");
        if (number.empty()) {
            EXPECT_EQ(crl.GetCRLNumberDec(), "");
            EXPECT_EQ(crl.GetCRLNumberHex(), "");
        } else {
            EXPECT_EQ(crl.GetCRLNumberDec(), number);
            // Compared as numbers, since the hexadecimal text may carry a leading zero that the
            // decimal text lacks.
            EXPECT_EQ(std::stoul(crl.GetCRLNumberHex(), nullptr, 16), std::stoul(number));
        }
        const std::string keyid = Field(text, "X509v3 Authority Key Identifier: ");
        // An identifier given as a directory name holds no key identifier, so the getter must
        // answer with an empty string, as for a missing extension.
        if (keyid.find("DirName") != std::string::npos || keyid.empty())
            EXPECT_EQ(crl.GetAuthorityKeyIdStringHex(), "") << keyid;
        else
            EXPECT_EQ(crl.GetAuthorityKeyIdStringHex(), HexOfColons(keyid));
        EXPECT_NE(crl.GetIssuerStringX500().find(L"CN=Tolvane Test Root"), std::wstring::npos);
        EXPECT_FALSE(crl.GetIssuerDER().IsEmpty());
    }
    // The hexadecimal number is openssl's upper-case text.
    X509Crl crl(DerOf(noNextUpdate).data(), DerOf(noNextUpdate).size());
    // 0x1234 is 4096 + 512 + 48 + 4 = 4660, so both getters show the same number.
    EXPECT_EQ(crl.GetCRLNumberHex(), "1234");
    EXPECT_EQ(crl.GetCRLNumberDec(), "4660");
    EXPECT_EQ(crl.GetHashAlgorithmName(), "sha384");
}

TEST_F(X509CrlTest, PemAndDerRoundTrip) {
    const std::string pem = ReadFile(withAll);
    const Der der = DerOf(withAll);
    X509Crl crl;
    // The leading line checks that text before the BEGIN marker is skipped.
    crl.ImportPEM("a comment before the block\n" + pem);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(crl.Export().GetData()), crl.Export().GetSize()), der.bytes);
    // openssl reads our PEM back to the same DER.
    const std::string ours = crl.ExportPEM();
    // The END marker has 22 characters, so finding it at size - 22 shows that nothing follows it,
    // not even a newline.
    EXPECT_EQ(ours.rfind("-----END X509 CRL-----"), ours.size() - 22);
    WriteFile(pki->File("ours.pem"), ours);
    EXPECT_EQ(pki->Openssl({"crl", "-in", pki->File("ours.pem"), "-outform", "DER"}), der.bytes);

    X509Crl fromDer(der.data(), der.size());
    EXPECT_TRUE(fromDer == crl);
    EXPECT_TRUE(fromDer.Equals(crl));
    // Without a CRL there is no body between the markers, and Export gives an empty array instead
    // of an error.
    EXPECT_EQ(X509Crl().ExportPEM(), "-----BEGIN X509 CRL-----\n-----END X509 CRL-----");
    EXPECT_TRUE(X509Crl().Export().IsEmpty());
}

TEST_F(X509CrlTest, EqualityAndCopies) {
    const Der a = DerOf(withAll), b = DerOf(issuerAkid);
    X509Crl one(a.data(), a.size()), two(a.data(), a.size()), other(b.data(), b.size()), empty;
    EXPECT_TRUE(one == two);
    EXPECT_FALSE(one != two);
    EXPECT_TRUE(one != other);
    // An empty object is unequal even to itself, and != must agree with that.
    EXPECT_FALSE(empty == empty);
    EXPECT_TRUE(empty != empty);
    EXPECT_TRUE(empty != one);

    X509Crl copy(one);
    // Clearing the copy must not touch the source; a shared CRL would be released under `one`.
    copy.Reset();
    EXPECT_TRUE(one == two) << "the copy must own its CRL";
    // Assigns to an object that was just reset, so null members are replaced by duplicates.
    copy = other;
    EXPECT_TRUE(copy == other);
    EXPECT_EQ(copy.GetCRLNumberDec(), other.GetCRLNumberDec());
    // Self-assignment must leave the CRL in place.
    copy = copy;
    EXPECT_TRUE(copy == other);
    // Built from the OpenSSL object that `one` still owns, so the constructor has to duplicate it;
    // otherwise both destructors would free the same CRL.
    X509Crl fromObject(one.GetX509Crl());
    EXPECT_TRUE(fromObject == one);
    EXPECT_EQ(fromObject.GetCRLNumberDec(), "1");
}

// Each stage of reading has its own failure here: argument checks and PEM framing give 102, Base64
// decoding gives 125, and DER decoding or an unusable time gives 111.
TEST_F(X509CrlTest, BadInputRaisesTheDocumentedCodes) {
    const std::string pem = ReadFile(withAll);
    const Der der = DerOf(withAll);
    std::wstring message;
    X509Crl crl;
    EXPECT_EQ(CodeOf([&] { crl.Import(nullptr, 10); }, &message), 102);
    EXPECT_EQ(message, L"pCrl=NULL");
    EXPECT_EQ(CodeOf([&] { crl.Import(der.data(), 0); }, &message), 102);
    EXPECT_EQ(message, L"nSize<=0");
    // One byte short, so the outer length of the DER points past the end and decoding fails.
    EXPECT_EQ(CodeOf([&] { crl.Import(der.data(), der.size() - 1); }), 111);
    EXPECT_EQ(CodeOf([&] { X509Crl(static_cast<const X509_CRL*>(nullptr)); }, &message), 102);
    EXPECT_EQ(CodeOf([&] { crl.ImportPEM(""); }, &message), 102);
    EXPECT_EQ(message, L"crl is empty");
    // Cut just before the END marker, which leaves a BEGIN without its partner.
    EXPECT_EQ(CodeOf([&] { crl.ImportPEM(pem.substr(0, pem.find("-----END"))); }, &message), 102);
    EXPECT_EQ(message, L"Format of CRL-PEM is invalid.");
    // Five characters are not a whole number of Base64 groups of four, so the decoder fails before
    // any DER is read.
    EXPECT_EQ(CodeOf([&] { crl.ImportPEM("-----BEGIN X509 CRL-----\nQUJDQ\n-----END X509 CRL-----"); }), 125);
    // Here the Base64 decodes but the bytes are no CRL, so the failure comes from Import.
    EXPECT_EQ(CodeOf([&] { crl.ImportPEM("-----BEGIN X509 CRL-----\nMAMCAQE=\n-----END X509 CRL-----"); }), 111);
    // A well-formed time that the library cannot hold (thisUpdate in 1960)
    // is no time at all.
    const Der old = DerOf(before1970);
    EXPECT_EQ(CodeOf([&] { crl.Import(old.data(), old.size()); }), 111);
    // The CRL had already been decoded when its time was refused, so this checks that Import
    // clears the object again.
    EXPECT_EQ(crl.GetX509Crl(), nullptr);
}

TEST_F(X509CrlTest, ResponseOwnsCopies) {
    const Der der = DerOf(withAll);
    X509Crl crl(der.data(), der.size());
    CrlResponse response;
    EXPECT_EQ(response.m_nErrorCode, 0);
    EXPECT_EQ(response.GetCrl(), nullptr);
    response.SetCrl(&crl);
    ASSERT_NE(response.GetCrl(), nullptr);
    // A different address shows that the response holds a copy and not the caller's pointer.
    EXPECT_NE(response.GetCrl(), &crl);
    EXPECT_TRUE(*response.GetCrl() == crl);
    // Works only because SetCrl copies before it deletes the CRL held now.
    response.SetCrl(response.GetCrl());  // its own CRL: still an equal one
    ASSERT_NE(response.GetCrl(), nullptr);
    EXPECT_TRUE(*response.GetCrl() == crl);

    QELGetOneCrlLib::X509CrlCertificate issuer(reinterpret_cast<const unsigned char*>(pki->Root().der.data()),
                                               static_cast<long>(pki->Root().der.size()));
    response.SetIssuerCert(&issuer);
    ASSERT_NE(response.GetIssuerCert(), nullptr);
    EXPECT_TRUE(*response.GetIssuerCert() == issuer);
    response.m_nErrorCode = 503;
    response.m_sMessage = L"service unavailable";
    // Null removes the CRL alone; the certificate, code and message wait for Reset.
    response.SetCrl(nullptr);
    EXPECT_EQ(response.GetCrl(), nullptr);
    response.Reset();
    EXPECT_EQ(response.m_nErrorCode, 0);
    EXPECT_TRUE(response.m_sMessage.empty());
    EXPECT_EQ(response.GetIssuerCert(), nullptr);
}

}  // namespace
