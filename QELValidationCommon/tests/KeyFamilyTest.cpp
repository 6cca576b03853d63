// The four private-key families (TspKey, OcspKey, CrlKey, HttpClientKey)
// against keys, encrypted PEM and PKCS#12 files made by the openssl command.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/CrlKey.h"
#include "QELHttpClient/HttpClientException.h"
#include "QELHttpClient/HttpClientKey.h"
#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspKey.h"
#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspKey.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using tolvane_testing::OpensslOutput;
using tolvane_testing::ReadFile;

struct Files {
    std::string rsaPem, ecPem, pssPem, ecEncryptedPem, ecEncryptedTraditionalPem;
    std::string rsaPubDer, ecPubDer;  // openssl pkey -pubout
    std::string p12, p12Legacy, p12NoKey, p12Ec;
};

Files* g_files = nullptr;

// True when OpenSSL itself refuses every wrong password the tests try on
// `path` in the decryption step. About one salt in 256 lets a wrong password
// decrypt to valid padding; the key is then unreadable rather than wrongly
// unlocked, which is another error, so such a file would make the wrong-password
// cases fail at random.
bool WrongPasswordsFailToDecrypt(const std::string& path) {
    const std::string pem = ReadFile(path);
    for (const char* password : {"wrong", ""}) {
        qelssl::Owner<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        ERR_clear_error();
        qelssl::Owner<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, const_cast<char*>(password)));
        bool refused = false;
        while (const unsigned long error = ERR_get_error()) {
            const int lib = ERR_GET_LIB(error), reason = ERR_GET_REASON(error);
            refused |= ((lib == ERR_LIB_PROV || lib == ERR_LIB_EVP) && reason == EVP_R_BAD_DECRYPT) ||
                       (lib == ERR_LIB_PEM && (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ));
        }
        if (key || !refused)
            return false;
    }
    return true;
}

// Encrypts `plain` with openssl's `command` into `out`, with a fresh salt until every wrong
// password fails to decrypt.
void EncryptKey(const std::string& command, const std::string& plain, const std::string& out) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        OpensslOutput({command, "-in", plain, "-aes256", "-passout", "pass:secret", "-out", out});
        if (WrongPasswordsFailToDecrypt(out))
            return;
    }
    throw std::runtime_error("no salt of 16 made every wrong password fail to decrypt " + out);
}

void MakeKeyFiles(const std::string& d) {
    const std::string rsa = tolvane_testing::MakeKey(d, "rsa", "rsa");
    const std::string ec = tolvane_testing::MakeKey(d, "ec", "ec");
    tolvane_testing::MakeKey(d, "pss", "rsa-pss");
    EncryptKey("pkey", ec, d + "/ec-encrypted.key");
    // The traditional form: "Proc-Type: 4,ENCRYPTED" headers over SEC1.
    EncryptKey("ec", ec, d + "/ec-encrypted-sec1.key");
    OpensslOutput({"pkey", "-in", rsa, "-pubout", "-outform", "DER", "-out", d + "/rsa-pub.der"});
    OpensslOutput({"pkey", "-in", ec, "-pubout", "-outform", "DER", "-out", d + "/ec-pub.der"});
    tolvane_testing::CertSpec spec;
    const auto rsaCert = tolvane_testing::IssueCert(d, "rsacert", rsa, spec);
    const auto ecCert = tolvane_testing::IssueCert(d, "eccert", ec, spec);
    tolvane_testing::ExportPkcs12(d, "modern", rsaCert.pemPath, rsa, "secret", false);
    tolvane_testing::ExportPkcs12(d, "legacy", rsaCert.pemPath, rsa, "secret", true);
    tolvane_testing::ExportPkcs12(d, "nokey", rsaCert.pemPath, "", "secret", false);
    tolvane_testing::ExportPkcs12(d, "ec", ecCert.pemPath, ec, "secret", false);
}

class KeyFiles : public ::testing::Environment {
public:
    void SetUp() override {
        QELTsp2_Initialize(0);  // loads the providers, the legacy one included
        const std::string d = tolvane_testing::SharedFixtureDir("validation-keys-v3", MakeKeyFiles);
        g_files = new Files;
        Files& f = *g_files;
        f.rsaPem = ReadFile(d + "/rsa.key");
        f.ecPem = ReadFile(d + "/ec.key");
        f.pssPem = ReadFile(d + "/pss.key");
        f.ecEncryptedPem = ReadFile(d + "/ec-encrypted.key");
        f.ecEncryptedTraditionalPem = ReadFile(d + "/ec-encrypted-sec1.key");
        f.rsaPubDer = ReadFile(d + "/rsa-pub.der");
        f.ecPubDer = ReadFile(d + "/ec-pub.der");
        f.p12 = ReadFile(d + "/modern.p12");
        f.p12Legacy = ReadFile(d + "/legacy.p12");
        f.p12NoKey = ReadFile(d + "/nokey.p12");
        f.p12Ec = ReadFile(d + "/ec.p12");
    }
    void TearDown() override {
        delete g_files;
        g_files = nullptr;
    }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeyFiles);

std::string PublicDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    qelssl::OpensslBytes owned(der);
    return n > 0 ? std::string(reinterpret_cast<char*>(der), n) : std::string();
}

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A family's classes and the codes its exception uses.
template <class K, class E, class R, class X>
struct Family {
    using Key = K;
    using KeyEC = E;
    using KeyRSA = R;
    using Exception = X;
};
struct Tsp : Family<QELTsp2Lib::TspKey, QELTsp2Lib::TspKeyEC, QELTsp2Lib::TspKeyRSA, QELTsp2Lib::TspException> {
    static constexpr int unreadable = 115, decode = 130, chars = 131, wrong = 132, parse = 133;
    static constexpr const wchar_t* name = L"TspKey";
};
template <class K, class E, class R, class X>
struct Service : Family<K, E, R, X> {
    static constexpr int unreadable = 112, decode = 126, chars = 127, wrong = 128, parse = 129;
};
struct Ocsp
    : Service<QELOcsp2Lib::OcspKey, QELOcsp2Lib::OcspKeyEC, QELOcsp2Lib::OcspKeyRSA, QELOcsp2Lib::OcspException> {
    static constexpr const wchar_t* name = L"OcspKey";
};
struct Crl : Service<QELGetOneCrlLib::CrlKey, QELGetOneCrlLib::CrlKeyEC, QELGetOneCrlLib::CrlKeyRSA,
                     QELGetOneCrlLib::CrlException> {
    static constexpr const wchar_t* name = L"CrlKey";
};
struct Http : Service<QELHttpClientLib::HttpClientKey, QELHttpClientLib::HttpClientKeyEC,
                      QELHttpClientLib::HttpClientKeyRSA, QELHttpClientLib::HttpClientException> {
    static constexpr const wchar_t* name = L"HttpClientKey";
};

template <class F>
class KeyFamily : public ::testing::Test {
protected:
    // The code and message of the family's exception thrown by `call`; code 0
    // when nothing was thrown.
    template <class Call>
    std::pair<int, std::wstring> Failure(Call&& call) {
        try {
            call();
        } catch (const typename F::Exception& e) {
            return {e.GetErrorNumber(), std::wstring(e.GetErrorMessage())};
        }
        return {0, L""};
    }
    std::wstring Msg(const wchar_t* what) { return std::wstring(F::name) + L" - " + what; }
};

using Families = ::testing::Types<Tsp, Ocsp, Crl, Http>;
TYPED_TEST_SUITE(KeyFamily, Families);

TYPED_TEST(KeyFamily, PemImportGivesOpensslsKey) {
    typename TypeParam::KeyEC ec;
    ec.ImportPEM(g_files->ecPem.c_str(), nullptr);
    EXPECT_EQ(ec.GetKeyType(), 6);
    EXPECT_EQ(PublicDer(ec.GetEVP_PKEY()), g_files->ecPubDer);
    EXPECT_NE(ec.GetKeyEC(), nullptr);

    typename TypeParam::KeyRSA rsa;
    EXPECT_EQ(rsa.GetLength(), 0);
    EXPECT_EQ(rsa.GetRSA(), nullptr);
    rsa.ImportPEM(g_files->rsaPem.c_str(), L"");
    EXPECT_EQ(rsa.GetKeyType(), 3);
    EXPECT_EQ(rsa.GetLength(), 256);
    EXPECT_EQ(PublicDer(rsa.GetEVP_PKEY()), g_files->rsaPubDer);

    // A key of the other kind is refused and leaves the object empty.
    EXPECT_EQ(this->Failure([&] { rsa.ImportPEM(g_files->ecPem.c_str(), nullptr); }).first, TypeParam::unreadable);
    EXPECT_EQ(rsa.GetEVP_PKEY(), nullptr);
    EXPECT_EQ(rsa.GetKeyType(), 0);
    EXPECT_EQ(this->Failure([&] { ec.ImportPEM(g_files->pssPem.c_str(), nullptr); }).first, TypeParam::unreadable);
    EXPECT_EQ(ec.GetKeyType(), 0);
    EXPECT_EQ(
        this->Failure([&] { ec.ImportPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", nullptr); })
            .first,
        TypeParam::unreadable);
}

TYPED_TEST(KeyFamily, EncryptedPemPasswords) {
    // PKCS#8 and the traditional encrypted form alike.
    for (const std::string* pem : {&g_files->ecEncryptedPem, &g_files->ecEncryptedTraditionalPem}) {
        SCOPED_TRACE(pem->substr(0, 40));
        typename TypeParam::KeyEC ec;
        ec.ImportPEM(pem->c_str(), L"secret");
        EXPECT_EQ(PublicDer(ec.GetEVP_PKEY()), g_files->ecPubDer);

        EXPECT_EQ(this->Failure([&] { ec.ImportPEM(pem->c_str(), L"wrong"); }).first, TypeParam::wrong);
        EXPECT_EQ(ec.GetEVP_PKEY(), nullptr);
        EXPECT_EQ(this->Failure([&] { ec.ImportPEM(pem->c_str(), L""); }).first, TypeParam::wrong);
        // No password is no pass phrase: never a prompt on the terminal.
        EXPECT_EQ(this->Failure([&] { ec.ImportPEM(pem->c_str(), nullptr); }).first, TypeParam::wrong);
        EXPECT_EQ(ec.GetEVP_PKEY(), nullptr);
        EXPECT_EQ(this->Failure([&] { ec.ImportPEM(pem->c_str(), L"stra\u00DFe"); }).first, TypeParam::chars);
    }
    // A key that is not encrypted needs no password.
    typename TypeParam::KeyEC plain;
    plain.ImportPEM(g_files->ecPem.c_str(), L"ignored");
    EXPECT_EQ(plain.GetKeyType(), 6);
}

TYPED_TEST(KeyFamily, Pkcs12ModernAndLegacy) {
    for (const std::string* file : {&g_files->p12, &g_files->p12Legacy}) {
        typename TypeParam::KeyRSA rsa;
        rsa.ImportPKCS12(Bytes(*file), static_cast<long>(file->size()), L"secret");
        EXPECT_EQ(rsa.GetKeyType(), 3);
        EXPECT_EQ(PublicDer(rsa.GetEVP_PKEY()), g_files->rsaPubDer);

        EXPECT_EQ(
            this->Failure([&] { rsa.ImportPKCS12(Bytes(*file), static_cast<long>(file->size()), L"wrong"); }).first,
            TypeParam::wrong);
        EXPECT_EQ(rsa.GetEVP_PKEY(), nullptr);
        EXPECT_EQ(
            this->Failure([&] { rsa.ImportPKCS12(Bytes(*file), static_cast<long>(file->size()), L"\u00DF"); }).first,
            TypeParam::chars);
    }
    typename TypeParam::KeyRSA rsa;
    const std::string& noKey = g_files->p12NoKey;
    EXPECT_EQ(this->Failure([&] { rsa.ImportPKCS12(Bytes(noKey), static_cast<long>(noKey.size()), L"secret"); }).first,
              TypeParam::unreadable);
    const std::string& ec = g_files->p12Ec;
    EXPECT_EQ(this->Failure([&] { rsa.ImportPKCS12(Bytes(ec), static_cast<long>(ec.size()), L"secret"); }).first,
              TypeParam::unreadable);
    const std::string junk = "not a PKCS#12 file";
    EXPECT_EQ(this->Failure([&] { rsa.ImportPKCS12(Bytes(junk), static_cast<long>(junk.size()), L"x"); }).first,
              TypeParam::decode);
}

TYPED_TEST(KeyFamily, ArgumentErrors) {
    typename TypeParam::KeyEC ec;
    ec.ImportPEM(g_files->ecPem.c_str(), nullptr);
    using Expect = std::pair<int, std::wstring>;
    EXPECT_EQ(this->Failure([&] { ec.ImportPEM(nullptr, nullptr); }), Expect(102, this->Msg(L"pszKey=NULL")));
    EXPECT_EQ(this->Failure([&] { ec.ImportPEM("", nullptr); }), Expect(102, this->Msg(L"nKeyLength=0")));
    EXPECT_EQ(this->Failure([&] { ec.ImportPKCS12(nullptr, 5, nullptr); }), Expect(102, this->Msg(L"pData=NULL")));
    EXPECT_EQ(this->Failure([&] { ec.ImportPKCS12(Bytes("x"), 0, nullptr); }), Expect(102, this->Msg(L"nSize<=0")));
    // Argument errors keep the key.
    EXPECT_EQ(ec.GetKeyType(), 6);
}

TYPED_TEST(KeyFamily, CreateKeyAndSharing) {
    EXPECT_EQ(TypeParam::Key::CreateKey(nullptr), nullptr);
    typename TypeParam::KeyEC ec;
    ec.ImportPEM(g_files->ecPem.c_str(), nullptr);

    // RSA-PSS is neither of the two kinds.
    qelssl::Owner<BIO> bio(BIO_new_mem_buf(g_files->pssPem.data(), static_cast<int>(g_files->pssPem.size())));
    qelssl::Owner<EVP_PKEY> pss(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    bio.reset();
    ASSERT_NE(pss, nullptr);
    EXPECT_EQ(TypeParam::Key::CreateKey(pss.get()), nullptr);
    typename TypeParam::KeyRSA notRsa(pss.get());
    EXPECT_EQ(notRsa.GetEVP_PKEY(), nullptr);
    pss.reset();

    std::unique_ptr<typename TypeParam::Key> made(TypeParam::Key::CreateKey(ec.GetEVP_PKEY()));
    ASSERT_NE(dynamic_cast<typename TypeParam::KeyEC*>(made.get()), nullptr);
    EXPECT_EQ(made->GetKeyType(), 6);
    EXPECT_EQ(made->GetEVP_PKEY(), ec.GetEVP_PKEY());  // shared, not copied

    auto* first = new typename TypeParam::KeyEC(ec);
    typename TypeParam::KeyEC copy(*first);
    delete first;
    EXPECT_EQ(copy.GetKeyType(), 6);
    EXPECT_EQ(PublicDer(copy.GetEVP_PKEY()), g_files->ecPubDer);

    typename TypeParam::KeyEC& self = copy;
    copy = self;
    EXPECT_EQ(copy.GetKeyType(), 6);
    typename TypeParam::KeyEC empty;
    copy = empty;
    EXPECT_EQ(copy.GetEVP_PKEY(), nullptr);

    qelssl::Owner<EVP_PKEY> cloned(ec.CloneKey(ec.GetEVP_PKEY()));
    EXPECT_EQ(cloned.get(), ec.GetEVP_PKEY());
    cloned.reset();
    EXPECT_EQ(ec.CloneKey(nullptr), nullptr);
    ec.FreeKey();
    ec.FreeKey();
    EXPECT_EQ(ec.GetKeyType(), 0);
}

TYPED_TEST(KeyFamily, PublicOnlyKeys) {
    const unsigned char* p = Bytes(g_files->ecPubDer);
    qelssl::Owner<EVP_PKEY> ecPub(d2i_PUBKEY(nullptr, &p, static_cast<long>(g_files->ecPubDer.size())));
    p = Bytes(g_files->rsaPubDer);
    qelssl::Owner<EVP_PKEY> rsaPub(d2i_PUBKEY(nullptr, &p, static_cast<long>(g_files->rsaPubDer.size())));
    ASSERT_TRUE(ecPub && rsaPub);
    EXPECT_EQ(typename TypeParam::KeyEC(ecPub.get()).GetKeyType(), 4);
    EXPECT_EQ(typename TypeParam::KeyRSA(rsaPub.get()).GetKeyType(), 1);
}

}  // namespace
