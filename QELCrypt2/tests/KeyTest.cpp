// Keys: import from PEM, PKCS#12 and certificates made with the openssl
// command, RSA encryption checked against `openssl pkeyutl` both ways, and
// signing hooks: public-only keys whose private operation is a callback sign
// through EVP and CMS, checked by `openssl dgst -verify` / `openssl cms -verify`.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CertFixture.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Certificate.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

// The signing callbacks find their signer through the ex-data of the legacy
// key, whose accessors are deprecated in OpenSSL 3.0.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using crypttest::FailureOf;
using crypttest::FixtureBytes;
using crypttest::FixturePath;
using QELCrypt2Lib::CryptArray;
using QELCrypt2Lib::CryptKey;
using QELCrypt2Lib::CryptKeyEC;
using QELCrypt2Lib::CryptKeyRSA;
using QELCrypt2Lib::X509Certificate;
using Bytes = qelstd::QELArray<unsigned char>;

namespace {

// Borrows the string's own buffer without copying, so the pointer is good just as long as the
// string lives unchanged. Callers keep the string in a named variable for that reason.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

Bytes ToBytes(const std::string& s) {
    return Bytes(U(s), s.size());
}

// The explicit size lets zero bytes through; a conversion that stopped at the first zero would
// lose everything Plain() makes, since that starts with one.
std::string ToString(const unsigned char* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// BIO_new_mem_buf reads from pem without copying it, so pem has to outlive bio, as it does in this
// order of declaration. With neither a callback nor a password, OpenSSL would prompt on the
// terminal for an encrypted key, so pass unencrypted keys here.
qelssl::Owner<EVP_PKEY> LoadPrivateKey(const std::string& name) {
    const std::string pem = FixtureBytes(name);
    qelssl::Owner<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return qelssl::Owner<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The stem names a certificate in its several fixture forms: "full" is read here as full.der and
// by DgstVerifies as full.pem.
X509Certificate LoadCert(const std::string& stem) {
    const std::string der = FixtureBytes(stem + ".der");
    return X509Certificate(U(der), static_cast<long>(der.size()));
}

// A refusal by openssl is an ordinary false here, which suits verification commands, whose exit
// code is zero when the signature holds.
bool OpensslAccepts(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvane_testing::Run(argv).exitCode == 0;
}

class CryptKeys : public ::testing::Test {
protected:
    // The derived fixtures inherit this, and gtest runs it once for each of their suites. In one
    // process QELCrypt2_Initialize is therefore called several times and must return true every
    // time.
    static void SetUpTestSuite() { ASSERT_TRUE(QELCrypt2_Initialize(0)); }
    tolvane_testing::TempDir tmp;
};

// ---- import ------------------------------------------------------------------------------

TEST_F(CryptKeys, PemKeysImportWithTheirTypes) {
    CryptKeyRSA rsa;
    // The cast picks the narrow-password overload; a bare nullptr would fit both char and wchar_t
    // pointers and be ambiguous.
    rsa.ImportPEM(FixtureBytes("rsa.key").c_str(), static_cast<const char*>(nullptr));
    EXPECT_EQ(CryptKey::cptKeyTypeRSAKeyPair, rsa.GetKeyType());
    // The length is in bytes: 256 for a 2048-bit modulus.
    EXPECT_EQ(256, rsa.GetLength());
    CryptKeyEC ec;
    const std::string ecPem = FixtureBytes("ec256.key");
    ec.ImportPEM(U(ecPem), static_cast<int>(ecPem.size()), static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(CryptKey::cptKeyTypeECKeyPair, ec.GetKeyType());
    EXPECT_NE(nullptr, ec.GetKeyEC());
}

TEST_F(CryptKeys, EncryptedPemNeedsItsPassword) {
    const std::string pem = FixtureBytes("rsa_enc.key");
    CryptKeyRSA key;
    key.ImportPEM(pem.c_str(), crypttest::kPassword);
    // Many checks compare key types as plain numbers: 0 is no key, 1 an RSA public key, 3 an RSA
    // key pair, 4 an EC public key and 6 an EC key with its private part.
    EXPECT_EQ(3, key.GetKeyType());
    key.ImportPEM(pem.c_str(), L"secret");
    EXPECT_EQ(3, key.GetKeyType());
    // A wrong or missing password is 132 and leaves no key; OpenSSL is never
    // left to ask on the terminal.
    EXPECT_EQ(L"132 ", FailureOf([&] { key.ImportPEM(pem.c_str(), "wrong"); }));
    EXPECT_EQ(nullptr, key.GetEVP_PKEY());
    EXPECT_EQ(L"132 ", FailureOf([&] { key.ImportPEM(pem.c_str(), static_cast<const char*>(nullptr)); }));
    EXPECT_EQ(L"132 ", FailureOf([&] { key.ImportPEM(pem.c_str(), L""); }));
    // A password outside ASCII is refused before anything changes.
    key.ImportPEM(FixtureBytes("rsa.key").c_str(), static_cast<const char*>(nullptr));
    EXPECT_EQ(L"131 ", FailureOf([&] { key.ImportPEM(pem.c_str(), L"\u017Elu\u0165"); }));
    // The pair loaded just before the call is still there, unlike after a wrong password, which
    // empties the object.
    EXPECT_EQ(3, key.GetKeyType());
}

TEST_F(CryptKeys, ImportArgumentsAreCheckedFirst) {
    CryptKeyRSA key;
    // Loaded first so that type 3 after each refused call proves that the call failed before
    // touching the old key.
    key.ImportPEM(FixtureBytes("rsa.key").c_str(), static_cast<const char*>(nullptr));
    // One valid byte that is no PKCS#12 structure. With size 1 it gets past the argument checks
    // and fails in parsing with 112; with sizes 0 and -1 the size itself is refused.
    const unsigned char byte = 0;
    const struct {
        std::function<void()> call;
        std::wstring failure;
    } cases[] = {
        {[&] { key.ImportPEM(static_cast<const char*>(nullptr), "x"); }, L"102 CryptKey - pszKey=NULL"},
        {[&] { key.ImportPEM("", L"x"); }, L"102 CryptKey - nKeyLength=0"},
        {[&] { key.ImportPEM(static_cast<const unsigned char*>(nullptr), 5, "x"); }, L"102 CryptKey - pData=NULL"},
        {[&] { key.ImportPEM(&byte, 0, L"x"); }, L"102 CryptKey - nSize<=0"},
        {[&] { key.ImportPKCS12(nullptr, 5, "x"); }, L"102 CryptKey - pData=NULL"},
        {[&] { key.ImportPKCS12(&byte, -1, L"x"); }, L"102 CryptKey - nSize<=0"},
        {[&] { key.ImportPKCS12(&byte, 1, "x"); }, L"112 "},
    };
    for (const auto& c : cases) {
        // FailureOf gives the number, a space and the exception's text, so a failure without text
        // ends in the space, as in "112 ".
        EXPECT_EQ(c.failure, FailureOf(c.call));
        EXPECT_EQ(3, key.GetKeyType()) << c.failure;  // untouched
    }
    // Text that holds no key: 107, and the old key is gone.
    EXPECT_EQ(L"107 ", FailureOf([&] { key.ImportPEM("no key here", "x"); }));
    EXPECT_EQ(nullptr, key.GetEVP_PKEY());
}

TEST_F(CryptKeys, KeyOfTheOtherKindIsRefused) {
    CryptKeyEC ec;
    EXPECT_EQ(L"107 ", FailureOf([&] { ec.ImportPEM(FixtureBytes("rsa.key").c_str(), "x"); }));
    EXPECT_EQ(nullptr, ec.GetEVP_PKEY());
    const qelssl::Owner<EVP_PKEY> ecKey = LoadPrivateKey("ec256.key");
    // The constructor reports a key of the wrong kind by staying empty, with type 0, where
    // ImportPEM throws 107.
    const CryptKeyRSA rsa(ecKey.get());
    EXPECT_EQ(nullptr, rsa.GetEVP_PKEY());
    EXPECT_EQ(0, rsa.GetKeyType());
    // CreateKey chooses the class from the OpenSSL key's type and hands the new object to the
    // caller, hence the unique_ptr.
    const std::unique_ptr<CryptKey> created(CryptKey::CreateKey(ecKey.get()));
    ASSERT_NE(nullptr, dynamic_cast<CryptKeyEC*>(created.get()));
    EXPECT_EQ(ecKey.get(), created->GetEVP_PKEY());  // shared, not copied
    EXPECT_EQ(nullptr, CryptKey::CreateKey(static_cast<EVP_PKEY*>(nullptr)));
    const qelssl::Owner<EVP_PKEY> pss = LoadPrivateKey("pss.key");
    // A key that fits neither class gives null and no exception, so callers have to check the
    // result.
    EXPECT_EQ(nullptr, CryptKey::CreateKey(pss.get()));
}

TEST_F(CryptKeys, Pkcs12KeysAndTheirFailures) {
    const struct {
        const char* file;
        const char* password;
        std::wstring failure;
        // The type expected after the call; 0 in the failing rows means that nothing was imported.
        // The null password and the empty one are separate cases: "" opens the file made with an
        // empty password, while null gives 132 on full.p12.
        int type;
    } cases[] = {
        {"full.p12", crypttest::kPassword, L"no exception", 3},
        {"full_legacy.p12", crypttest::kPassword, L"no exception", 3},  // RC2/3DES: the legacy provider
        {"p256.p12", crypttest::kPassword, L"no exception", 6},
        {"key_only.p12", crypttest::kPassword, L"no exception", 3},
        {"utf8.p12", crypttest::kUtf8Password, L"no exception", 3},  // narrow: the bytes as given
        {"empty_password.p12", "", L"no exception", 3},
        {"full.p12", "wrong", L"132 ", 0},
        {"full_legacy.p12", "wrong", L"132 ", 0},
        {"full.p12", nullptr, L"132 ", 0},
        {"cert_only.p12", crypttest::kPassword, L"107 ", 0},
    };
    for (const auto& c : cases) {
        const std::string p12 = FixtureBytes(c.file);
        std::unique_ptr<CryptKey> key(new CryptKeyRSA);
        // The object must be of the key's kind before importing, since the wrong class refuses the
        // key. Type 6 marks the EC row.
        if (c.type == 6)
            key.reset(new CryptKeyEC);
        EXPECT_EQ(c.failure, FailureOf([&] { key->ImportPKCS12(U(p12), static_cast<long>(p12.size()), c.password); }))
            << c.file;
        EXPECT_EQ(c.type, key->GetKeyType()) << c.file;
    }
    // Wide passwords: ASCII only; an empty one is the empty password.
    const std::string utf8 = FixtureBytes("utf8.p12");
    CryptKeyRSA key;
    // The file opens with the same kind of password given as narrow bytes in the table above; the
    // wide form is refused with 131 as soon as it leaves ASCII.
    EXPECT_EQ(L"131 ", FailureOf([&] {
                  key.ImportPKCS12(U(utf8), static_cast<long>(utf8.size()), L"\u017Elu\u0165ou\u010Dk\u00FD");
              }));
    const std::string empty = FixtureBytes("empty_password.p12");
    key.ImportPKCS12(U(empty), static_cast<long>(empty.size()), L"");
    EXPECT_EQ(3, key.GetKeyType());
}

TEST_F(CryptKeys, KeysOfACertificate) {
    const X509Certificate rsaCert = LoadCert("full");
    const X509Certificate ecCert = LoadCert("p256");
    CryptKeyRSA rsa;
    rsa.ImportX509(rsaCert, CryptKey::cptKeyTypeRSAPublic);
    EXPECT_EQ(1, rsa.GetKeyType());
    // Without an attached key: modulus and exponent only, for a callback.
    rsa.ImportX509(rsaCert, CryptKey::cptKeyTypeRSAPrivate);
    EXPECT_EQ(1, rsa.GetKeyType());
    EXPECT_EQ(256, rsa.GetLength());
    // The import made an OpenSSL key of its own, so a callback or ex-data put on it later does not
    // land on the certificate's key.
    EXPECT_NE(X509_get0_pubkey(rsaCert.GetX509()), rsa.GetEVP_PKEY());
    CryptKeyEC ec;
    ec.ImportX509(ecCert, CryptKey::cptKeyTypeECPublic);
    EXPECT_EQ(4, ec.GetKeyType());
    // EC differs from RSA here: asking for the private type without an attached key throws and
    // does not fall back to the public part. CryptKeysHook imports its EC key as public for this
    // reason.
    EXPECT_EQ(L"107 ", FailureOf([&] { ec.ImportX509(ecCert, CryptKey::cptKeyTypeECPrivate); }));
    EXPECT_EQ(L"107 ", FailureOf([&] { rsa.ImportX509(ecCert, CryptKey::cptKeyTypeRSAPublic); }));
    // A key pair is no valid request to a certificate; the caller asks for the public or the
    // private type.
    EXPECT_EQ(L"102 CryptKey - eKeyType", FailureOf([&] { rsa.ImportX509(rsaCert, CryptKey::cptKeyTypeRSAKeyPair); }));
    EXPECT_EQ(L"102 CryptKey - cert.GetX509()=NULL",
              FailureOf([&] { rsa.ImportX509(X509Certificate(), CryptKey::cptKeyTypeRSAPublic); }));
    // With an attached key, types 2 and 5 share it.
    X509Certificate withKey;
    const std::string p12 = FixtureBytes("full.p12");
    withKey.ImportPKCS12(U(p12), static_cast<long>(p12.size()), crypttest::kPassword);
    rsa.ImportX509(withKey, CryptKey::cptKeyTypeRSAPrivate);
    EXPECT_EQ(3, rsa.GetKeyType());
    // The same pointer, so no second copy of the private key is made.
    EXPECT_EQ(withKey.GetPrivateKey()->GetEVP_PKEY(), rsa.GetEVP_PKEY());
    const std::unique_ptr<CryptKey> fromCert(CryptKey::CreateKey(ecCert));
    ASSERT_NE(nullptr, fromCert);
    EXPECT_EQ(4, fromCert->GetKeyType());
    // An empty certificate gives null here, while ImportX509 throws 102 for it.
    EXPECT_EQ(nullptr, CryptKey::CreateKey(X509Certificate()));
}

TEST_F(CryptKeys, CopiesShareTheKey) {
    const qelssl::Owner<EVP_PKEY> pkey = LoadPrivateKey("rsa.key");
    CryptKeyRSA a(pkey.get());
    CryptKeyRSA b(a);
    EXPECT_EQ(pkey.get(), b.GetEVP_PKEY());
    CryptKeyRSA c;
    c = b;
    // Self-assignment must not release the key before taking it again, or c would be left empty or
    // dangling.
    c = c;
    EXPECT_EQ(pkey.get(), c.GetEVP_PKEY());
    // FreeKey gives up the reference held by a; b, c and the owner pkey keep theirs, so the key
    // itself lives on.
    a.FreeKey();
    EXPECT_EQ(nullptr, a.GetEVP_PKEY());
    EXPECT_EQ(3, c.GetKeyType());
}

// ---- RSA encryption against openssl pkeyutl --------------------------------------------------

class CryptKeysRsa : public CryptKeys {
protected:
    void SetUp() override {
        key.ImportPEM(FixtureBytes("rsa.key").c_str(), static_cast<const char*>(nullptr));
        ASSERT_EQ(3, key.GetKeyType());
    }

    // `openssl pkeyutl` with the input written to a file; its output.
    std::string Pkeyutl(const std::string& input, std::vector<std::string> args) {
        const std::string in = tmp.File("in.bin");
        const std::string out = tmp.File("out.bin");
        tolvane_testing::WriteFile(in, input);
        args.insert(args.begin(), "pkeyutl");
        args.insert(args.end(), {"-in", in, "-out", out});
        tolvane_testing::OpensslOutput(args);
        return tolvane_testing::ReadFile(out);
    }

    CryptKeyRSA key;
};

// plainSize has to suit the padding with a 256-byte modulus. PKCS#1 v1.5 takes up to 256 - 11 =
// 245 bytes, OAEP with SHA-1 up to 256 - 42 = 214, and no padding needs exactly 256.
struct PaddingCase {
    CryptKeyRSA::cptRSAPaddingType padding;
    const char* mode;  // openssl's rsa_padding_mode
    size_t plainSize;
};
const PaddingCase kPaddings[] = {
    {CryptKeyRSA::cptRSAPaddingPKCS1, "pkcs1", 100},
    {CryptKeyRSA::cptRSAPaddingOAEP, "oaep", 60},
    {CryptKeyRSA::cptRSAPaddingNone, "none", 256},
};

// Bytes after the first run 8, 15, 22 and so on, modulo 256; since 7 is odd, no value of i * 7 + 1
// comes twice within 256 bytes, so shifted or swapped data shows up. size must be at least 1
// because the first byte is written unconditionally.
std::string Plain(size_t size) {
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i)
        plain[i] = static_cast<char>(i * 7 + 1);
    plain[0] = 0;  // below the modulus without padding
    return plain;
}

TEST_F(CryptKeysRsa, OurEncryptionOpensslDecrypts) {
    for (const auto& c : kPaddings) {
        const std::string plain = Plain(c.plainSize);
        const Bytes cipher = key.PublicEncrypt(ToBytes(plain), c.padding);
        // RSA ciphertext is as long as the modulus, whatever the padding and the length of the
        // plaintext.
        ASSERT_EQ(256u, cipher.GetSize()) << c.mode;
        const std::string decrypted = Pkeyutl(
            ToString(cipher.GetData(), cipher.GetSize()),
            {"-decrypt", "-inkey", FixturePath("rsa.key"), "-pkeyopt", std::string("rsa_padding_mode:") + c.mode});
        EXPECT_EQ(plain, decrypted) << c.mode;
    }
}

TEST_F(CryptKeysRsa, OpensslEncryptionWeDecrypt) {
    for (const auto& c : kPaddings) {
        const std::string plain = Plain(c.plainSize);
        const std::string cipher = Pkeyutl(plain, {"-encrypt", "-pubin", "-inkey", FixturePath("rsa_pub.pem"),
                                                   "-pkeyopt", std::string("rsa_padding_mode:") + c.mode});
        // The result's size is the plaintext's length with the padding removed, so the comparison
        // covers the length as well as the bytes.
        const CryptArray decrypted = key.PrivateDecrypt(U(cipher), static_cast<int>(cipher.size()), c.padding);
        EXPECT_EQ(plain, ToString(decrypted.data(), decrypted.size())) << c.mode;
    }
}

TEST_F(CryptKeysRsa, PublicDecryptRecoversWhatOpensslSigned) {
    // A PKCS#1 v1.5 signature of a DigestInfo gives the DigestInfo back.
    tolvane_testing::WriteFile(tmp.File("di.cnf"),
                               "asn1 = SEQUENCE:di\n[di]\nalg = SEQUENCE:alg\ndigest = FORMAT:HEX,OCTETSTRING:"
                               "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n"
                               "[alg]\noid = OID:sha256\nparams = NULL\n");
    // -genconf builds the DER from the description just written: a SEQUENCE of the SHA-256
    // algorithm identifier and a 32-byte OCTET STRING. -noout drops the printed dump, while -out
    // still gets the bytes.
    tolvane_testing::OpensslOutput({"asn1parse", "-genconf", tmp.File("di.cnf"), "-out", tmp.File("di.der"), "-noout"});
    const std::string digestInfo = tolvane_testing::ReadFile(tmp.File("di.der"));
    // No digest option is given, so pkeyutl pads the input as it stands and adds no DigestInfo of
    // its own. That is why the recovered bytes can be compared with di.der directly.
    const std::string signature = Pkeyutl(digestInfo, {"-sign", "-inkey", FixturePath("rsa.key")});
    const CryptArray recovered = key.PublicDecrypt(ToBytes(signature), CryptKeyRSA::cptRSAPaddingPKCS1);
    EXPECT_EQ(digestInfo, ToString(recovered.data(), recovered.size()));
}

TEST_F(CryptKeysRsa, OperationFailures) {
    // Read as a number, 256 bytes of 0xFF are 2^2048 - 1, above any 2048-bit modulus, so OpenSSL
    // refuses the input before it looks at padding. That matters for PKCS#1 v1.5, where some
    // OpenSSL builds answer bad padding with made-up plaintext and no error.
    const Bytes garbage(size_t(256), 0xFF);
    EXPECT_EQ(L"190 CryptKeyRSA - RSA_private_decrypt error",
              FailureOf([&] { key.PrivateDecrypt(garbage, CryptKeyRSA::cptRSAPaddingPKCS1); }));
    EXPECT_EQ(L"190 CryptKeyRSA - RSA_public_decrypt error",
              FailureOf([&] { key.PublicDecrypt(garbage, CryptKeyRSA::cptRSAPaddingOAEP); }));
    // 300 bytes exceed the 245 that fit with this padding.
    EXPECT_EQ(L"189 CryptKeyRSA - RSA_public_encrypt error",
              FailureOf([&] { key.PublicEncrypt(Bytes(size_t(300), 1), CryptKeyRSA::cptRSAPaddingPKCS1); }));
    CryptKeyRSA publicOnly;
    publicOnly.ImportX509(LoadCert("full"), CryptKey::cptKeyTypeRSAPublic);
    // A public key has no private exponent, so the failure comes from OpenSSL as 190; the object
    // without any key below is refused earlier, with 107.
    EXPECT_EQ(L"190 CryptKeyRSA - RSA_private_decrypt error",
              FailureOf([&] { publicOnly.PrivateDecrypt(garbage, CryptKeyRSA::cptRSAPaddingNone); }));
    const CryptKeyRSA empty;
    EXPECT_EQ(L"107 ", FailureOf([&] { empty.PublicEncrypt(garbage, CryptKeyRSA::cptRSAPaddingNone); }));
    // The results are OpenSSL's own constants: 1 for PKCS#1, 4 for OAEP and 3 for no padding. A
    // value outside the enum, such as 7, also maps to 3.
    EXPECT_EQ(1, CryptKeyRSA::GetRSAPadding(CryptKeyRSA::cptRSAPaddingPKCS1));
    EXPECT_EQ(4, CryptKeyRSA::GetRSAPadding(CryptKeyRSA::cptRSAPaddingOAEP));
    EXPECT_EQ(3, CryptKeyRSA::GetRSAPadding(static_cast<CryptKeyRSA::cptRSAPaddingType>(7)));
}

// ---- signing hooks -----------------------------------------------------------------------------

int g_rsaCalls = 0;
// Global, since the callbacks are plain function pointers without a user argument that could lead
// back to the fixture.
int g_ecCalls = 0;

// The private operation done with the real key that the ex-data names,
// as a card would do it.
int RsaCallback(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    // Counted before anything can fail, so the counter tells how often OpenSSL called, not how
    // often it succeeded.
    ++g_rsaCalls;
    // The pointer is borrowed: ex-data stores it as it is, and the fixture's rsaSigner stays the
    // owner. A key without the ex-data is refused with -1.
    auto* signer =
        static_cast<EVP_PKEY*>(RSA_get_ex_data(rsa, CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataKeyObject)));
    if (!signer)
        return -1;
    const qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(signer, nullptr));
    // In and out: first the room in the output buffer, 256 bytes for this key, then the number of
    // bytes written.
    size_t outLength = static_cast<size_t>(EVP_PKEY_get_size(signer));
    // The padding OpenSSL asks for is passed on unchanged. A PKCS#1 signature arrives as a
    // DigestInfo still to be padded; for PSS the block is already encoded and the raw operation is
    // wanted. No digest is set on the context, so the input is signed as given.
    if (EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0 ||
        EVP_PKEY_sign(ctx.get(), to, &outLength, from, static_cast<size_t>(length)) <= 0)
        return -1;
    return static_cast<int>(outLength);
}

// Refuses without counting, which lets a test tell from g_rsaCalls == 0 that the first callback
// was not reached.
int OtherRsaCallback(int, const unsigned char*, unsigned char*, RSA*, int) {
    return -1;
}

// The two BIGNUM parameters are OpenSSL's optional precomputed values; EVP_PKEY_sign makes its
// own, so they are ignored. The returned signature belongs to the caller, and null reports
// failure.
ECDSA_SIG* EcCallback(const unsigned char* digest, int length, const BIGNUM*, const BIGNUM*, EC_KEY* key) {
    ++g_ecCalls;
    auto* signer =
        static_cast<EVP_PKEY*>(EC_KEY_get_ex_data(key, CryptKeyEC::GetExDataIndex(CryptKey::cptExDataKeyObject)));
    if (!signer)
        return nullptr;
    const qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(signer, nullptr));
    // More than enough for a P-256 signature, whose DER form has at most 72 bytes. derLength
    // starts as the room available and ends as the real length.
    unsigned char der[200];
    size_t derLength = sizeof der;
    if (EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), der, &derLength, digest, static_cast<size_t>(length)) <= 0)
        return nullptr;
    // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it gets a separate
    // variable in place of the array.
    const unsigned char* p = der;
    return d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
}

class CryptKeysHook : public CryptKeys {
protected:
    void SetUp() override {
        // The counters are global and outlive the fixture object, so they have to start from zero
        // for each test.
        g_rsaCalls = 0;
        g_ecCalls = 0;
        rsaSigner = LoadPrivateKey("rsa.key");
        ecSigner = LoadPrivateKey("ec256.key");
        rsaCert = LoadCert("full");
        ecCert = LoadCert("p256");
        // The certificate has no key attached, so this yields the public numbers alone, type 1. A
        // signature that verifies must then have come through the callback.
        rsa.ImportX509(rsaCert, CryptKey::cptKeyTypeRSAPrivate);
        rsa.SetPrivateEncryptCallback(RsaCallback);
        // Set after the callback, on the RSA object that GetRSA returns once the hook is in place.
        // Keeping the ex-data across an installation is tested below for a key that is already
        // hooked.
        ASSERT_EQ(1, RSA_set_ex_data(rsa.GetRSA(), CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataKeyObject),
                                     rsaSigner.get()));
        // Imported as public, because the private type would throw 107 without an attached key.
        ec.ImportX509(ecCert, CryptKey::cptKeyTypeECPublic);
        ec.SetECDSASignCallback(EcCallback);
        ASSERT_EQ(1, EC_KEY_set_ex_data(ec.GetKeyEC(), CryptKeyEC::GetExDataIndex(CryptKey::cptExDataKeyObject),
                                        ecSigner.get()));
        tolvane_testing::WriteFile(tmp.File("data.bin"), kData);
    }

    // Signs kData in one call through EVP and returns the raw RSA bytes or the DER form of an
    // ECDSA signature. EXPECT is used since the function returns a string.
    std::string DigestSign(EVP_PKEY* key, bool pss) {
        const qelssl::Owner<EVP_MD_CTX> md(EVP_MD_CTX_new());
        // Points into md and is freed along with it, so it gets no owner. Padding can be set on it
        // after the init call and before signing.
        EVP_PKEY_CTX* pctx = nullptr;
        EXPECT_EQ(1, EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key));
        if (pss) {
            EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING));
        }
        // Holds the 256 bytes of the RSA signature as well as the shorter ECDSA one. length goes
        // in as the capacity and comes out as the size used.
        unsigned char sig[512];
        size_t length = sizeof sig;
        EXPECT_EQ(1, EVP_DigestSign(md.get(), sig, &length, U(kData), kData.size()));
        return ToString(sig, length);
    }

    bool DgstVerifies(const std::string& certStem, const std::string& signature, bool pss) {
        const std::string pub = tmp.File(certStem + "_pub.pem");
        // The public key is taken from the certificate and not from the private fixture key, so a
        // pass also shows that the signer matches the certificate.
        tolvane_testing::WriteFile(
            pub, tolvane_testing::OpensslOutput({"x509", "-in", FixturePath(certStem + ".pem"), "-pubkey", "-noout"}));
        tolvane_testing::WriteFile(tmp.File("sig.bin"), signature);
        std::vector<std::string> args{"dgst", "-sha256", "-verify", pub, "-signature", tmp.File("sig.bin")};
        // dgst assumes PKCS#1 v1.5 for an RSA key, so a PSS signature would be refused without
        // this option.
        if (pss)
            args.insert(args.end(), {"-sigopt", "rsa_padding_mode:pss"});
        args.push_back(tmp.File("data.bin"));
        return OpensslAccepts(args);
    }

    // CMS_sign with the certificate and the hooked key, checked by openssl cms
    // against the certificate's issuer.
    bool CmsVerifies(const X509Certificate& cert, EVP_PKEY* key, const std::string& trusted) {
        const qelssl::Owner<BIO> in(BIO_new_mem_buf(kData.data(), static_cast<int>(kData.size())));
        // CMS_BINARY switches off line-ending translation, so the bytes signed are exactly those
        // of data.bin; -binary does the same on the verifying side.
        const qelssl::Owner<CMS_ContentInfo> cms(CMS_sign(cert.GetX509(), key, nullptr, in.get(), CMS_BINARY));
        EXPECT_NE(nullptr, cms);
        // The EXPECT above records the failure but goes on, so this return keeps a null structure
        // from being encoded.
        if (!cms)
            return false;
        // Starting from null makes i2d_CMS_ContentInfo allocate the buffer; owner then frees it at
        // the end of the function.
        unsigned char* der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms.get(), &der);
        const qelssl::OpensslBytes owner(der);
        tolvane_testing::WriteFile(tmp.File("sig.p7s"), ToString(der, static_cast<size_t>(length)));
        // -purpose any keeps the result from depending on whether the certificates allow S/MIME
        // signing. The chain is still checked against the given trust file.
        return OpensslAccepts({"cms", "-verify", "-binary", "-inform", "DER", "-in", tmp.File("sig.p7s"), "-content",
                               tmp.File("data.bin"), "-CAfile", FixturePath(trusted), "-purpose", "any", "-out",
                               tmp.File("out.bin")});
    }

    const std::string kData = "data signed on a card";
    // The signers are declared before rsa and ec and so destroyed after them; the hooked keys
    // refer to them through bare ex-data pointers.
    qelssl::Owner<EVP_PKEY> rsaSigner;
    qelssl::Owner<EVP_PKEY> ecSigner;
    X509Certificate rsaCert;
    X509Certificate ecCert;
    CryptKeyRSA rsa;
    CryptKeyEC ec;
};

TEST_F(CryptKeysHook, PublicOnlyKeysSignThroughTheirCallbacks) {
    EXPECT_EQ(1, rsa.GetKeyType());
    EXPECT_EQ(4, ec.GetKeyType());
    EXPECT_TRUE(rsa.HasSignCallback());
    EXPECT_TRUE(DgstVerifies("full", DigestSign(rsa.GetEVP_PKEY(), false), false));
    EXPECT_TRUE(DgstVerifies("full", DigestSign(rsa.GetEVP_PKEY(), true), true));  // raw operation, padded by OpenSSL
    // One private operation per signature: the PKCS#1 one and the PSS one.
    EXPECT_EQ(2, g_rsaCalls);
    EXPECT_TRUE(DgstVerifies("p256", DigestSign(ec.GetEVP_PKEY(), false), false));
    EXPECT_EQ(1, g_ecCalls);
    // ECDSA_do_sign reaches the same callback.
    const unsigned char digest[32] = {1, 2, 3};
    // This takes the EC_KEY directly and bypasses EVP, so it shows that the hook sits on the
    // low-level key's method. The digest is arbitrary; what counts is that a signature comes back
    // and the counter moves from 1 to 2.
    const qelssl::Owner<ECDSA_SIG> sig(ECDSA_do_sign(digest, sizeof digest, ec.GetKeyEC()));
    EXPECT_NE(nullptr, sig);
    EXPECT_EQ(2, g_ecCalls);
}

TEST_F(CryptKeysHook, CmsSignaturesVerifyWithOpenssl) {
    EXPECT_TRUE(CmsVerifies(rsaCert, rsa.GetEVP_PKEY(), "ca.pem"));
    // A lower bound is enough to show that the signature went through the callback.
    EXPECT_GE(g_rsaCalls, 1);
    // The EC certificate serves as its own trust anchor here, while the RSA one is checked against
    // ca.pem.
    EXPECT_TRUE(CmsVerifies(ecCert, ec.GetEVP_PKEY(), "p256.pem"));
    EXPECT_GE(g_ecCalls, 1);
}

TEST_F(CryptKeysHook, AllHookedKeysShareOneMethodAndTheLastCallback) {
    CryptKeyRSA second;
    second.ImportPEM(FixtureBytes("rsa2.key").c_str(), static_cast<const char*>(nullptr));
    // Replaces the callback for rsa as well, since the hooked keys share one method object and
    // that holds a single callback.
    second.SetPrivateEncryptCallback(OtherRsaCallback);
    EXPECT_EQ(3, second.GetKeyType());  // the private numbers came along
    EXPECT_EQ(rsa.GetMethodRSA(), second.GetMethodRSA());
    // The shared method is separate from OpenSSL's default one, which keys without a hook go on
    // using.
    EXPECT_NE(RSA_get_default_method(), second.GetMethodRSA());
    // The first key now signs through the second callback, which refuses.
    const qelssl::Owner<EVP_MD_CTX> md(EVP_MD_CTX_new());
    unsigned char sig[512];
    size_t length = sizeof sig;
    // Succeeds although the callback will refuse: the private operation is not called before the
    // signing itself.
    EXPECT_EQ(1, EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, rsa.GetEVP_PKEY()));
    EXPECT_NE(1, EVP_DigestSign(md.get(), sig, &length, U(kData), kData.size()));
    EXPECT_EQ(0, g_rsaCalls);
    // The refused signature leaves entries in the thread's OpenSSL error queue; they are dropped
    // so that later calls do not find them.
    ERR_clear_error();
    // Installing again on a hooked key keeps its OpenSSL key and its ex-data.
    EVP_PKEY* before = rsa.GetEVP_PKEY();
    // Also makes RsaCallback the shared callback again, which the signature two lines down needs.
    rsa.SetPrivateEncryptCallback(RsaCallback);
    EXPECT_EQ(before, rsa.GetEVP_PKEY());
    // Passes only if the ex-data survived, because RsaCallback returns -1 when it finds no signer.
    EXPECT_TRUE(DgstVerifies("full", DigestSign(rsa.GetEVP_PKEY(), false), false));
    // Copies share the hooked key.
    const CryptKeyRSA copy(rsa);
    EXPECT_TRUE(copy.HasSignCallback());
    EXPECT_EQ(rsa.GetEVP_PKEY(), copy.GetEVP_PKEY());
}

TEST_F(CryptKeysHook, HooksNeedAKeyOfTheirKind) {
    CryptKeyRSA empty;
    // A hook is installed on an existing OpenSSL key, so a key has to be imported first.
    EXPECT_EQ(L"107 ", FailureOf([&] { empty.SetPrivateEncryptCallback(RsaCallback); }));
    CryptKeyEC emptyEc;
    EXPECT_EQ(L"107 ", FailureOf([&] { emptyEc.SetECDSASignCallback(EcCallback); }));
    EXPECT_FALSE(empty.HasSignCallback());
    // The getters answer an empty object with null, where installing a callback throws.
    EXPECT_EQ(nullptr, empty.GetRSA());
    EXPECT_EQ(nullptr, empty.GetMethodRSA());
    EXPECT_EQ(nullptr, emptyEc.GetKeyMethodEC());
}

TEST_F(CryptKeysHook, ExDataIndexesAreAllocatedOnceAndApart) {
    const int rsaKey = CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataKeyObject);
    const int rsaStore = CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataExceptionStore);
    EXPECT_GE(rsaKey, 0);
    EXPECT_GE(rsaStore, 0);
    EXPECT_NE(rsaKey, rsaStore);
    // Asking again gives the same index, so a pointer stored under it earlier can still be found.
    EXPECT_EQ(rsaKey, CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataKeyObject));
    // Slots are compared within one class because OpenSSL numbers the ex-data of RSA and EC_KEY
    // objects separately; an RSA index may equal an EC one.
    EXPECT_NE(CryptKeyEC::GetExDataIndex(CryptKey::cptExDataKeyObject),
              CryptKeyEC::GetExDataIndex(CryptKey::cptExDataExceptionStore));
    // An unknown slot gives -1 and allocates no index.
    EXPECT_EQ(-1, CryptKeyRSA::GetExDataIndex(static_cast<CryptKey::cptExDataSlot>(2)));
    // A key whose OpenSSL key names its key object is card-backed.
    EXPECT_TRUE(rsa.IsCardBacked());
    EXPECT_TRUE(ec.IsCardBacked());
    const qelssl::Owner<EVP_PKEY> plain = LoadPrivateKey("rsa.key");
    // The same key material as rsaSigner, but with no ex-data set on it: the stored pointer makes
    // a key card-backed, not its numbers.
    EXPECT_FALSE(CryptKeyRSA(plain.get()).IsCardBacked());
}

}  // namespace
