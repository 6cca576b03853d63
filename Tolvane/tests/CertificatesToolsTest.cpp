// Root-certificate files and the certificate conversions: the PEM scan
// against the DER that openssl writes, the CMF and QEF readers at every
// length boundary, the conversion of supplied files (the PEM of a CMF or
// QEF certificate compared with openssl's), the issuer search, the
// public-key hashes against the key identifiers openssl computes, and the
// stored form of a request.
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "CertSupport.h"
#include "Caught.h"
#include "QELCrypt2/CryptException.h"
#include "Tolvane/CertificatesTools.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/common/Requirements.h"

using namespace cert_tests;
using tolvane_tests::Caught;
using TolvaneLib::CertificatesTools;
using TolvaneLib::RootCertificate;

namespace {

const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});

// One PKI for the whole binary: a root and a certificate it issued.
class RootFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new SmallPki();
        tolvane_testing::CertSpec spec;
        spec.subject = "/CN=End User";
        spec.extensions = SmallPki::EndExtensions();
        end = new tolvane_testing::OpensslCert(pki->Issue("end", spec));
    }
    static void TearDownTestSuite() {
        delete end;
        delete pki;
    }

    static std::string RootDer() { return pki->root.der; }

    static SmallPki* pki;
    static tolvane_testing::OpensslCert* end;
};

SmallPki* RootFiles::pki = nullptr;
tolvane_testing::OpensslCert* RootFiles::end = nullptr;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

int ErrorOf(const std::string& text) {
    try {
        CertificatesTools::PemToDer(Text(text));
    } catch (const TolvaneLib::TolvaneException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

}  // namespace

// Every form of the same armoured certificate gives openssl's DER; what is
// no armour is 102 with the text in the message.
TEST_F(RootFiles, PemToDerForms) {
    const std::string pem = pki->RootPem();
    const std::string body = pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1);
    const struct {
        const char* what;
        std::string text;
    } same[] = {
        {"LF", pem},
        {"CR LF", Replace(pem, "\n", "\r\n")},
        {"literal backslash n", Replace(pem, "\n", "\\n")},
        {"literal backslash N", Replace(pem, "\n", "\\N")},
        {"one line", Replace(pem, "\n", "")},
        {"text around it", "Certificate follows:\n" + pem + "trailing words\n"},
        {"two blocks: the first", pem + Armour("CERTIFICATE", end->der)},
        {"any upper-case label", "-----BEGIN QEF FILE-----\n" + body + "-----END SOMETHING-----\n"},
        {"a sixth dash before the header", "-" + pem},
        {"a label with digits", "-----BEGIN PKCS7-----\n" + body + "-----END PKCS7-----\n"},
    };
    for (const auto& row : same) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(RootDer(), Bin(CertificatesTools::PemToDer(Text(row.text))));
    }

    // A removal that joins a backslash with an "n" removes that pair too.
    EXPECT_EQ(RootDer(), Bin(CertificatesTools::PemToDer(Text(Replace(pem, "\n", "\\\\nn")))));

    tolvane_testing::LibraryLog log(2);
    const TolvaneLib::TolvaneException e = Caught([] { CertificatesTools::PemToDer(Text("plain words")); });
    EXPECT_EQ(102, e.GetErrorNumber());
    EXPECT_EQ(L"This does not contain valid PEM!\nplain words", std::wstring(e.GetErrorMessage().c_str()));
    EXPECT_FALSE(log.Lines(2).empty());

    const struct {
        const char* what;
        std::string text;
        int error;
    } bad[] = {
        {"empty", "", 102},
        {"header only", "-----BEGIN CERTIFICATE-----\n" + body, 102},
        {"empty body", "-----BEGIN CERTIFICATE----------END CERTIFICATE-----", 102},
        {"body without Base64", "-----BEGIN X-----\n!!!!\n-----END X-----", 102},
        {"lower-case label", Replace(pem, "CERTIFICATE", "certificate"), 102},
        {"four dashes", Replace(pem, "-----", "----"), 102},
        {"Base64 ending inside a group", "-----BEGIN X-----\nQUJDRA\n-----END X-----", 106},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.error, ErrorOf(row.text));
    }
}

// A body of several megabytes: the scan is no recursive pattern match that
// would run out of stack.
TEST_F(RootFiles, LongPemBody) {
    const std::string big(3 * 1024 * 1024, 'x');
    const std::string text = Armour("CMF", big);
    EXPECT_EQ(big, Bin(CertificatesTools::PemToDer(Text(text))));
    EXPECT_EQ(big, Bin(CertificatesTools::Base64ToDer(Text(text))));
    // Without armour Base64ToDer decodes the text as Base64.
    EXPECT_EQ(RootDer(),
              Bin(CertificatesTools::Base64ToDer(Text(tolvane_testing::OpensslOutput({"base64", "-e"}, RootDer())))));
}

// The CMF reader: "QELCMF", L, L bytes, at least one certificate byte.
TEST_F(RootFiles, CmfBoundaries) {
    const struct {
        const char* what;
        std::string file;
        std::string cert;  // expected; empty: rejected
    } rows[] = {
        {"the certificate", CmfFile(RootDer(), 5), RootDer()},
        {"no block", CmfFile(RootDer(), 0), RootDer()},
        {"11 bytes, one certificate byte", CmfFile("\x30", 0), "\x30"},
        {"10 bytes", CmfFile("", 0), ""},
        {"exactly 10 + L", CmfFile("", 7), ""},
        {"L beyond the end", CmfFile(RootDer(), 0).substr(0, 6) + LittleEndian32(5000) + "abc", ""},
        {"L near 2^32", CmfFile("", 0).substr(0, 6) + LittleEndian32(0xFFFFFFFFu) + "abcdef", ""},
        {"wrong magic", CmfFile(RootDer(), 3, "QELCMX"), ""},
        {"short magic", "QELC", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.cert.empty()) {
            EXPECT_EQ(row.cert, Bin(CertificatesTools::GetCertFromCMF(ToBytes(row.file))));
            continue;
        }
        const TolvaneLib::TolvaneException e = Caught([&] { CertificatesTools::GetCertFromCMF(ToBytes(row.file)); });
        EXPECT_EQ(219, e.GetErrorNumber());
        EXPECT_EQ(L"CertificatesTools::GetCertFromCMF bad CMF format!", std::wstring(e.GetErrorMessage().c_str()));
    }
    const std::string armoured = Armour("CMF", CmfFile(RootDer(), 9));
    EXPECT_EQ(RootDer(), Bin(CertificatesTools::GetCertFromCMF(armoured.c_str())));
}

// The QEF reader: "QELSIG1", 60 bytes, L at 67, L bytes, the certificate
// (possibly empty); every step of the length checks.
TEST_F(RootFiles, QefBoundaries) {
    const std::string empty71 = QefFile("", 0);
    ASSERT_EQ(71u, empty71.size());
    const struct {
        const char* what;
        std::string file;
        bool accepted;
        std::string cert;
    } rows[] = {
        {"the certificate", QefFile(RootDer(), 12), true, RootDer()},
        {"71 bytes, nothing after the block", empty71, true, ""},
        {"exactly 71 + L", QefFile("", 20), true, ""},
        {"6 bytes", "QELSIG", false, ""},
        {"7 bytes", "QELSIG1", false, ""},
        {"26 bytes", empty71.substr(0, 26), false, ""},
        {"27 bytes", empty71.substr(0, 27), false, ""},
        {"66 bytes", empty71.substr(0, 66), false, ""},
        {"67 bytes", empty71.substr(0, 67), false, ""},
        {"70 bytes", empty71.substr(0, 70), false, ""},
        {"71 + L beyond the end", QefFile(RootDer(), 0).substr(0, 67) + LittleEndian32(100) + "x", false, ""},
        {"L near 2^32", empty71.substr(0, 67) + LittleEndian32(0xFFFFFFFFu) + "abcd", false, ""},
        {"wrong magic", QefFile(RootDer(), 1, "QELSIG2"), false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.accepted) {
            EXPECT_EQ(row.cert, Bin(CertificatesTools::GetCertFromQEF(ToBytes(row.file))));
            continue;
        }
        const TolvaneLib::TolvaneException e = Caught([&] { CertificatesTools::GetCertFromQEF(ToBytes(row.file)); });
        EXPECT_EQ(219, e.GetErrorNumber());
        EXPECT_EQ(L"CertificatesTools::GetCertFromQEF bad QEF format!", std::wstring(e.GetErrorMessage().c_str()));
    }
    const std::string armoured = Armour("QEF", QefFile(RootDer(), 3));
    EXPECT_EQ(RootDer(), Bin(CertificatesTools::GetCertFromQEF(armoured.c_str())));
}

// Supplied files become records: a plain PEM as it is; the certificate of
// a CMF or QEF file parsed and written as PEM (openssl's PEM of the same
// DER), with the whole file kept.
TEST_F(RootFiles, ConvertRootCertificate) {
    const std::string pem = pki->RootPem();
    const std::string opensslPem =
        tolvane_testing::OpensslOutput({"x509", "-inform", "DER", "-outform", "PEM"}, RootDer());
    // A plain PEM is not parsed: any armoured bytes are taken.
    const std::string notACertificate = Armour("CERTIFICATE", "not DER");

    const RootCertificate plain = CertificatesTools::ConvertRootCertificate(Text(Replace(pem, "\n", "\r\n")));
    EXPECT_EQ(Replace(pem, "\n", "\r\n"), std::string(plain.m_pem));
    EXPECT_EQ(RootDer(), Bin(plain.m_der));
    EXPECT_TRUE(plain.m_cmf.empty());
    EXPECT_TRUE(plain.m_qef.empty());
    EXPECT_EQ("not DER", Bin(CertificatesTools::ConvertRootCertificate(Text(notACertificate)).m_der));

    const std::string cmfFile = CmfFile(RootDer(), 4);
    const RootCertificate cmf = CertificatesTools::ConvertRootCertificate(Text(Armour("CMF", cmfFile)));
    EXPECT_EQ(opensslPem, std::string(cmf.m_pem));
    EXPECT_EQ(RootDer(), Bin(cmf.m_der));
    EXPECT_EQ(cmfFile, Bin(cmf.m_cmf));
    EXPECT_TRUE(cmf.m_qef.empty());

    const std::string qefFile = QefFile(RootDer(), 30);
    const RootCertificate qef = CertificatesTools::ConvertRootCertificate(Text(Armour("QEF", qefFile)));
    EXPECT_EQ(opensslPem, std::string(qef.m_pem));
    EXPECT_EQ(RootDer(), Bin(qef.m_der));
    EXPECT_EQ(qefFile, Bin(qef.m_qef));
    EXPECT_TRUE(qef.m_cmf.empty());

    // An empty or broken certificate in a file: the crypto library's error.
    EXPECT_THROW(CertificatesTools::ConvertRootCertificate(Text(Armour("QEF", QefFile("", 2)))),
                 QELCrypt2Lib::CryptException);
    EXPECT_THROW(CertificatesTools::ConvertRootCertificate(Text(Armour("CMF", CmfFile("\x30\x03\x01", 2)))),
                 QELCrypt2Lib::CryptException);
    EXPECT_EQ(
        219, Caught([] { CertificatesTools::ConvertRootCertificate(Text(Armour("CMF", "QELCMF"))); }).GetErrorNumber());
    EXPECT_EQ(102, Caught([] { CertificatesTools::ConvertRootCertificate(Text("no armour")); }).GetErrorNumber());
}

// The issuer among the supplied files: by name and key identifier, the
// first that matches; every file is converted first.
TEST_F(RootFiles, IssuerSearch) {
    SmallPki other("/CN=Other Root CA");
    const std::string endPem = tolvane_testing::ReadFile(end->pemPath);
    const TolvaneLib::TextList none;
    EXPECT_TRUE(CertificatesTools::GetIssuerCertificate(Text(endPem), none).m_pem.empty());

    const TolvaneLib::TextList files = {Text(other.RootPem()), Text(Armour("QEF", QefFile(RootDer(), 1))),
                                        Text(pki->RootPem())};
    const RootCertificate found = CertificatesTools::GetIssuerCertificate(Text(endPem), files);
    EXPECT_EQ(RootDer(), Bin(found.m_der));
    EXPECT_FALSE(found.m_qef.empty()) << "the first match, the QEF file, is returned";

    // The root issued itself; the other root issued neither.
    EXPECT_EQ(RootDer(), Bin(CertificatesTools::GetIssuerCertificate(ToBytes(RootDer()), files).m_der));
    EXPECT_TRUE(CertificatesTools::GetIssuerCertificate(ToBytes(end->der), {Text(other.RootPem())}).m_pem.empty());

    // A malformed file fails the search although another would match.
    const TolvaneLib::TextList broken = {Text(pki->RootPem()), Text(Armour("CMF", "QELCMF\x01"))};
    EXPECT_EQ(219, Caught([&] { CertificatesTools::GetIssuerCertificate(Text(endPem), broken); }).GetErrorNumber());
}

// The public-key hash is the key identifier of RFC 5280 method 1, which
// openssl writes as subjectKeyIdentifier=hash.
TEST_F(RootFiles, PublicKeyHashes) {
    const std::string ski =
        tolvane_testing::OpensslOutput({"x509", "-in", end->pemPath, "-noout", "-ext", "subjectKeyIdentifier"});
    std::string hex;
    for (const char c : ski.substr(ski.find('\n') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    EXPECT_EQ(tolvane_testing::FromHex(hex), Bin(CertificatesTools::GetPublicKeyHash(ToBytes(end->der))));

    const std::string request =
        tolvane_testing::OpensslOutput({"req", "-new", "-key", pki->dir.File("end.key"), "-subj", "/CN=Request"});
    EXPECT_EQ(tolvane_testing::FromHex(hex), Bin(CertificatesTools::GetPublicKeyHashFromRequest(Text(request))));

    EXPECT_TRUE(CertificatesTools::GetPublicKeyHash(ToBytes("no certificate")).empty());
    EXPECT_TRUE(CertificatesTools::GetPublicKeyHash(Bytes()).empty());
    EXPECT_TRUE(CertificatesTools::GetPublicKeyHashFromRequest(Text(Armour("CERTIFICATE REQUEST", "xx"))).empty());
}

// The stored form of a request: 0x00, the length little-endian, the text.
TEST(RequestForms, StoredRequest) {
    EXPECT_EQ(std::string("\x00\x03\x00\x00\x00"
                          "abc",
                          8),
              Bin(CertificatesTools::RequestPemToDer(Text("abc"))));
    const std::string text(300, 'r');
    const Bytes stored = CertificatesTools::RequestPemToDer(Text(text));
    EXPECT_EQ(std::string("\x00\x2c\x01\x00\x00", 5), Bin(stored).substr(0, 5));
    EXPECT_EQ(text, std::string(CertificatesTools::RequestPemBytesToString(stored)));
    EXPECT_EQ("", std::string(CertificatesTools::RequestPemBytesToString(ToBytes(std::string(5, '\0')))));
    EXPECT_THROW(CertificatesTools::RequestPemBytesToString(ToBytes("abcd")), std::out_of_range);
    EXPECT_EQ("ab", Bin(CertificatesTools::RequestPemStringToBytes(Text(std::string("ab\0cd", 5)))));
}
