// The request builder: its result codes as exceptions (the request
// library's codes against their numbers and texts); the subject order after
// an update; renewal from a certificate made by openssl and the CMS wrapper
// signed with the renewed certificate's key, read back by python3-asn1crypto
// and openssl cms. Requests signed on a card are in PrivateKeyPkcs11Test.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Caught.h"
#include "KeySupport.h"
#include "ProviderSupport.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/RequestPkcs10.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"

using key_tests::Bin;
using key_tests::Bytes;
using key_tests::Openssl;
using key_tests::ToBytes;
using tolvane_tests::Caught;

namespace {

const bool kNeeds =
    tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"},
                                         {tolvane_testing::Needed::File, "/usr/bin/python3", "python3"},
                                         {tolvane_testing::Needed::PythonModule, "asn1crypto", "python3-asn1crypto"}});

// The program's standard output; a non-zero exit fails the test.
std::string Tool(const std::vector<std::string>& argv) {
    const tolvane_testing::ProcessResult r = tolvane_testing::Run(argv);
    EXPECT_EQ(0, r.exitCode) << r.err << r.out;
    return r.out;
}

// A P-256 key in memory behind the key interface: it signs as a card does
// (r and s of 32 bytes each), so requests go through the signing bridge.
class SoftwareKey : public provider_tests::ScriptedKey {
public:
    explicit SoftwareKey(const std::string& pemFile) : ScriptedKey(L"software", 1) {
        const std::string pem = tolvane_testing::ReadFile(pemFile);
        qelssl::Owner<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        m_key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        EXPECT_TRUE(m_key);
        m_alg = ECC;
    }
    evp_pkey_st* GetPublicEVP_PKEY() override {
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(m_key.get(), &der);
        const unsigned char* cursor = der;
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, length);
        OPENSSL_free(der);
        return key;
    }
    void SignData(const qelstd::QELBasicString<char>&, int, const Bytes& digest, Bytes& signature) override {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(m_key.get());
        qelssl::Owner<ECDSA_SIG> sig(
            ECDSA_do_sign(digest.GetData(), static_cast<int>(digest.GetSize()), const_cast<EC_KEY*>(ec)));
        ASSERT_TRUE(sig);
        unsigned char raw[64];
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32);
        signature = Bytes(qelstd::QELVector<unsigned char>(raw, sizeof raw));
    }
    EVP_PKEY* Get() const { return m_key.get(); }

private:
    qelssl::Owner<EVP_PKEY> m_key;
};

// The content of a DER request as python3-asn1crypto reads it, one line per
// item: "subject OID TAG VALUE" in order, "san TYPE VALUE" in order (other
// names as OID=HEX of the value, directory names as their entries), "ku"
// and "eku" with "critical" when so.
std::vector<std::string> RequestContent(const std::string& file) {
    static const char* const kScript = R"(
import sys
from asn1crypto import csr, x509
request = csr.CertificationRequest.load(open(sys.argv[1], 'rb').read())
info = request['certification_request_info']
for rdn in info['subject'].chosen:
    for entry in rdn:
        print('subject', entry['type'].dotted, entry['value'].name, entry['value'].native)
for attribute in info['attributes']:
    if attribute['type'].native != 'extension_request':
        continue
    for extensions in attribute['values']:
        for extension in extensions:
            name = extension['extn_id'].native
            critical = ' critical' if extension['critical'].native else ''
            value = extension['extn_value'].parsed
            if name == 'subject_alt_name':
                for general in value:
                    if general.name == 'other_name':
                        print('san other_name' + critical, general.chosen['type_id'].dotted + '=' +
                              general.chosen['value'].dump().hex().upper())
                    elif general.name == 'directory_name':
                        for rdn in general.chosen.chosen:
                            for entry in rdn:
                                print('san directory_name' + critical, entry['type'].dotted,
                                      entry['value'].name, entry['value'].native)
                    elif general.name == 'registered_id':
                        print('san registered_id' + critical, general.chosen.dotted)
                    else:
                        print('san ' + general.name + critical, general.native)
            elif name == 'key_usage':
                print('ku' + critical, ','.join(sorted(value.native)))
            elif name == 'extended_key_usage':
                print('eku' + critical, ','.join(sorted(usage.dotted for usage in value)))
)";
    std::vector<std::string> lines;
    std::stringstream in(Tool({"/usr/bin/python3", "-c", kScript, file}));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class RequestFromCertificate : public ::testing::Test {
protected:
    void SetUp() override {
        Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir.File("key.pem")});
        key = std::make_shared<SoftwareKey>(dir.File("key.pem"));
    }

    // A self-signed certificate of the key with the subject and extensions
    // of an openssl configuration.
    QELCrypt2Lib::X509Certificate Certificate(const std::string& config) {
        tolvane_testing::WriteFile(dir.File("cert.cnf"), config);
        Openssl({"req", "-new", "-x509", "-key", dir.File("key.pem"), "-config", dir.File("cert.cnf"), "-days", "30",
                 "-outform", "DER", "-out", dir.File("cert.der")});
        const std::string der = tolvane_testing::ReadFile(dir.File("cert.der"));
        return QELCrypt2Lib::X509Certificate(reinterpret_cast<const unsigned char*>(der.data()),
                                             static_cast<long>(der.size()));
    }

    // The request signed with the key, written to a file that openssl
    // req -verify accepts.
    std::string Signed(TolvaneLib::RequestPkcs10& request) {
        qelstd::QELBasicString<char> skid;
        const Bytes der = request.Create(key, "1.2.840.10045.4.3.2", skid, -1);
        tolvane_testing::WriteFile(dir.File("req.der"), Bin(der));
        Openssl({"req", "-verify", "-noout", "-inform", "DER", "-in", dir.File("req.der")});
        return dir.File("req.der");
    }

    tolvane_testing::TempDir dir;
    std::shared_ptr<SoftwareKey> key;
};

const char* const kRenewedConfig = R"([req]
distinguished_name = dn
prompt = no
string_mask = utf8only
x509_extensions = ext
[dn]
C = CZ
O = Org
serialNumber = QEL - 12345
CN = Holder
[ext]
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection, clientAuth
subjectAltName = @alt
[alt]
email.1 = holder@example.org
DNS.1 = holder.example.org
URI.1 = https://example.org/holder
IP.1 = 192.0.2.7
RID.1 = 1.2.3.4
otherName.1 = 1.3.6.1.4.1.97531.4.6;UTF8:user-42
otherName.2 = 1.3.6.1.4.1.311.20.2.3;UTF8:holder@upn
dirName.1 = dir
[dir]
O = Dir Org
CN = Dir Name
)";

}  // namespace

TEST(RequestPkcs10, ResultCodesBecomeExceptions) {
    TolvaneLib::RequestPkcs10 request;
    const struct {
        std::function<void()> call;
        int number;
        const wchar_t* text;
    } rows[] = {
        {[&] { request.SetKeyUsage(0x03, false); }, 100, L"PKCS10: general error"},
        {[&] { request.SetBasicConstraints(true, -2, true); }, 102, L"PKCS10: bad parameter"},
        {[&] { request.AddSubjectAlternativeName(9, "x", false); }, 102, L"PKCS10: bad parameter"},
        {[&] { request.AddSubjectAttribute("2.5.4.3", static_cast<const char*>(nullptr), 12); }, 102,
         L"PKCS10: bad parameter"},
        {[&] { request.AddExtendedKeyUsage(nullptr, false); }, 102, L"PKCS10: bad parameter"},
    };
    for (const auto& row : rows) {
        const TolvaneLib::TolvaneException e = Caught(row.call);
        EXPECT_EQ(row.number, e.GetErrorNumber());
        EXPECT_EQ(std::wstring(row.text), e.GetErrorMessage().c_str());
    }
    request.SetKeyUsage(0x8000, true);
    request.SetBasicConstraints(false, -1, true);
    request.SetKeyUsage(0x80, false);
    EXPECT_EQ(0x101, request.GetKeyUsage());
    request.ClearKeyUsage();
    EXPECT_EQ(0, request.GetKeyUsage());

    // Every code of the request library: 0, negative and unknown codes pass.
    const int numbers[] = {102, 100, 102, 222, 102, 206, 207, 205, 102, 102, 102, 102, 102, 102, 101, 100, 100, 100};
    for (int code = 1; code <= 18; ++code)
        EXPECT_EQ(numbers[code - 1], Caught([&] { TolvaneLib::RequestPkcs10::HandleError(code); }).GetErrorNumber())
            << code;
    for (int code : {0, -1, 19})
        EXPECT_NO_THROW(TolvaneLib::RequestPkcs10::HandleError(code));
    EXPECT_FALSE(
        request.VerifySignature(qelstd::QELArray<unsigned char>(qelstd::QELVector<unsigned char>(3, 0x30)), nullptr));
}

// Remove then add: an OID present twice ends as one attribute at the end of
// the subject; removing an OID that is not there changes nothing.
TEST_F(RequestFromCertificate, UpdateMovesTheAttributeToTheEnd) {
    TolvaneLib::RequestPkcs10 request;
    request.AddSubjectAttribute("2.5.4.3", "first", 12);
    request.AddSubjectAttribute("2.5.4.10", "Org", 12);
    request.AddSubjectAttribute("2.5.4.3", "second", 12);
    request.AddSubjectAttribute("2.5.4.6", "CZ", 19);
    request.UpdateSubjectAttribute("2.5.4.3", L"Jan Nov\u00e1k", 12);
    request.RemoveSubjectAttribute("2.5.4.7");
    EXPECT_EQ((std::vector<std::string>{"subject 2.5.4.10 utf8_string Org", "subject 2.5.4.6 printable_string CZ",
                                        "subject 2.5.4.3 utf8_string Jan Nov\u00e1k"}),
              RequestContent(Signed(request)));
}

// Renewal: the certificate's subject, alternative names, key usage and
// extended key usage reach the new request; the authority's serialNumber
// and user-ID other name only with the keep flag. A serialNumber the
// authority did not write is always kept.
TEST_F(RequestFromCertificate, LoadDataFromCert) {
    const std::string upn = "1.3.6.1.4.1.311.20.2.3=A00C0C0A686F6C6465724075706E";
    const std::string userId = "1.3.6.1.4.1.97531.4.6=A0090C07757365722D3432";
    const std::vector<std::string> names = {
        "san rfc822_name holder@example.org",
        "san dns_name holder.example.org",
        "san uniform_resource_identifier https://example.org/holder",
        "san ip_address 192.0.2.7",
        "san registered_id 1.2.3.4",
    };
    const std::vector<std::string> usages = {
        "ku critical digital_signature,non_repudiation",
        "eku 1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4",
    };
    const QELCrypt2Lib::X509Certificate certificate = Certificate(kRenewedConfig);
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "left out");
        TolvaneLib::RequestPkcs10 request;
        request.LoadDataFromCert(certificate, keep);
        std::vector<std::string> expected = {"subject 2.5.4.6 printable_string CZ", "subject 2.5.4.10 utf8_string Org"};
        if (keep)
            expected.push_back("subject 2.5.4.5 printable_string QEL - 12345");
        expected.push_back("subject 2.5.4.3 utf8_string Holder");
        expected.insert(expected.end(), names.begin(), names.end());
        if (keep)
            expected.push_back("san other_name " + userId);
        expected.push_back("san other_name " + upn);
        expected.push_back("san directory_name 2.5.4.10 utf8_string Dir Org");
        expected.push_back("san directory_name 2.5.4.3 utf8_string Dir Name");
        expected.insert(expected.end(), usages.begin(), usages.end());
        std::vector<std::string> content = RequestContent(Signed(request));
        EXPECT_EQ(expected, content);
    }

    std::string plain = kRenewedConfig;
    plain.replace(plain.find("QEL - 12345"), 11, "12345");
    TolvaneLib::RequestPkcs10 request;
    request.LoadDataFromCert(Certificate(plain), false);
    const std::vector<std::string> content = RequestContent(Signed(request));
    ASSERT_LE(3u, content.size());
    EXPECT_EQ("subject 2.5.4.5 printable_string 12345", content[2]);
}

// The renewal request inside a CMS signature of the renewed certificate's
// key: openssl cms verifies it against that certificate, the content is the
// request, the digest SHA-256 and the certificate is embedded.
TEST_F(RequestFromCertificate, SignByRenewedCert) {
    QELCrypt2Lib::X509Certificate certificate = Certificate(kRenewedConfig);
    TolvaneLib::RequestPkcs10 request;
    request.LoadDataFromCert(certificate, false);
    const std::string requestFile = Signed(request);
    const Bytes requestDer = ToBytes(tolvane_testing::ReadFile(requestFile));

    const std::unique_ptr<QELCrypt2Lib::CryptKey> privateKey(QELCrypt2Lib::CryptKey::CreateKey(key->Get()));
    certificate.SetPrivateKey(privateKey.get());
    const Bytes cms = request.SignByRenewedCert(requestDer, certificate);
    tolvane_testing::WriteFile(dir.File("renewal.der"), Bin(cms));
    Openssl({"x509", "-inform", "DER", "-in", dir.File("cert.der"), "-out", dir.File("cert.pem")});
    Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", dir.File("renewal.der"), "-CAfile",
             dir.File("cert.pem"), "-purpose", "any", "-out", dir.File("content")});
    EXPECT_EQ(Bin(requestDer), tolvane_testing::ReadFile(dir.File("content")));
    const std::string printed = Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", dir.File("renewal.der")});
    // The signer's digest, and the certificate embedded.
    const size_t signer = printed.find("signerInfos:");
    ASSERT_NE(std::string::npos, signer) << printed;
    EXPECT_NE(std::string::npos, printed.find("algorithm: sha256", signer)) << printed;
    EXPECT_NE(std::string::npos, printed.find("certificates:")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("certificates:\n      <ABSENT>")) << printed;
}
