// Signing with keys on a SoftHSM2 token behind the test module: the
// provider's signature table, CMS signatures through the signing bridge and
// requests signed on the card, each checked by openssl against the public
// key pkcs11-tool exports, with the module's record of mechanisms, PSS
// parameters, logins and logouts. PINs come from a test PIN hook.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Caught.h"
#include "KeySupport.h"
#include "ProviderSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/MechanismParameter.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/RequestPkcs10.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/Tolvane.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/RecordingLogger.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"

using tolvane_tests::Caught;
using TolvaneLib::KeyPtr;
using TolvaneLib::ProviderPkcs11;
using namespace key_tests;

namespace {

const bool kNeeds = tolvane_testing::RequireBeforeTests(KeyTestNeeds());

// The DER ECDSA-Sig-Value (RFC 5480 section 2.2.3) of a PKCS#11 ECDSA
// signature, r and s of equal length one after the other.
std::string EcdsaDer(const std::string& raw) {
    const int half = static_cast<int>(raw.size() / 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    qelssl::Owner<ECDSA_SIG> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(bytes, half, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + half, half, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r), BN_free(s);
        ADD_FAILURE() << "no ECDSA signature";
        return std::string();
    }
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    std::string out = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)) : "";
    OPENSSL_free(der);
    return out;
}

}  // namespace

// The provider's signature table through the module's call record: the
// mechanism and PSS parameters of each row, the bytes the token signs, one
// login and one logout (and one PIN) per signature, and the signature
// checked by openssl pkeyutl against the public key pkcs11-tool exports.
TEST_F(KeysTest, SignDataTable) {
    ProviderPkcs11& p = Load();
    control->Configure("record-sign");
    KeyPtr rsa = p.GenerateKeyRSA(0, 2048, L"signer", 0x1, nullptr);
    KeyPtr ec = p.GenerateKeyECC(0, kP256, L"ecsigner", 0x1, nullptr);
    tolvane_testing::TempDir dir;
    tolvane_testing::WriteFile(dir.File("rsa.der"), ToolPublicKey(IdHex(rsa)));
    tolvane_testing::WriteFile(dir.File("ec.der"), ToolPublicKey(IdHex(ec)));

    const std::string kSha256Info = "3031300D060960864801650304020105000420";
    const struct {
        bool rsa;
        const char* name;
        int padding;
        size_t length;
        const char* init;    // the recorded C_SignInit detail
        std::string prefix;  // what the token receives in front of the digest
        const char* digest;  // openssl's digest name for the check
    } rows[] = {
        {true, "SHA256", 1, 32, "mech=0x1", kSha256Info, "sha256"},
        {true, "sha1", 1, 20, "mech=0x1", "3021300906052B0E03021A05000414", "sha1"},
        {true, "Sha384", 1, 48, "mech=0x1", "3041300D060960864801650304020205000430", "sha384"},
        {true, "sha512", 1, 64, "mech=0x1", "3051300D060960864801650304020305000440", "sha512"},
        {true, "md5", 1, 16, "mech=0x1", "3020300C06082A864886F70D020505000410", "md5"},
        {true, "sha256", 6, 32, "mech=0xd hash=0x250 mgf=2 salt=32", "", "sha256"},
        {true, "sha384", 6, 48, "mech=0xd hash=0x260 mgf=3 salt=48", "", "sha384"},
        {true, "SHA512", 6, 64, "mech=0xd hash=0x270 mgf=4 salt=64", "", "sha512"},
        {true, "sha224", 6, 28, "mech=0xd hash=0x255 mgf=5 salt=28", "", "sha224"},
        {true, "sha1", 6, 20, "mech=0xd hash=0x220 mgf=1 salt=20", "", "sha1"},
        {false, "", -1, 32, "mech=0x1041", "", "sha256"},
        {false, "whatever", 3, 48, "mech=0x1041", "", "sha384"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " padding " + std::to_string(row.padding));
        std::string digest;
        for (size_t i = 0; i < row.length; ++i)
            digest.push_back(static_cast<char>(i * 7 + 1));
        const size_t logins = control->Calls("C_Login").size(), logouts = control->Calls("C_Logout").size();
        const int pins = pinRequests;
        Bytes signature = ToBytes("old");
        p.SignData(&Pkcs11(row.rsa ? rsa : ec), row.name, row.padding, ToBytes(digest), signature);
        EXPECT_EQ(logins + 1, control->Calls("C_Login").size());
        EXPECT_EQ(logouts + 1, control->Calls("C_Logout").size());
        EXPECT_EQ(pins + 1, pinRequests);
        EXPECT_EQ("C_SignInit " + std::string(row.init), control->Calls("C_SignInit").back());
        EXPECT_EQ("C_Sign data=" + row.prefix + tolvane_testing::HexUpper(digest), control->Calls("C_Sign ").back());

        std::string sig = Bin(signature);
        if (!row.rsa) {
            ASSERT_EQ(64u, sig.size());
            sig = EcdsaDer(sig);
        }
        tolvane_testing::WriteFile(dir.File("digest"), digest);
        tolvane_testing::WriteFile(dir.File("sig"), sig);
        std::vector<std::string> args = {"pkeyutl",
                                         "-verify",
                                         "-pubin",
                                         "-keyform",
                                         "DER",
                                         "-inkey",
                                         dir.File(row.rsa ? "rsa.der" : "ec.der"),
                                         "-in",
                                         dir.File("digest"),
                                         "-sigfile",
                                         dir.File("sig")};
        if (row.rsa) {
            args.insert(args.end(), {"-pkeyopt", std::string("digest:") + row.digest});
            if (row.padding == 6)
                args.insert(args.end(), {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                                         "rsa_pss_saltlen:" + std::to_string(row.length)});
        }
        EXPECT_NE(std::string::npos, Openssl(args).find("Signature Verified Successfully"));
    }

    // Refusals: the card is logged out again every time.
    const struct {
        const char* name;
        int padding;
        int number;
        const wchar_t* text;
    } refused[] = {
        {"sha256", 3, 210, L"PKCS11 provider doesn't support this padding"},
        {"sha3-256", 1, 210, L"Unsupported hash algorithm 'sha3-256'"},
        {"sha3-256", 6, 102, L"Unsupported hash algorithm 'sha3-256'"},
        {"MD5", 6, 102, L"Unsupported hash algorithm 'md5'"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(std::string(row.name) + " padding " + std::to_string(row.padding));
        const size_t logouts = control->Calls("C_Logout").size();
        const size_t signs = control->Calls("C_SignInit").size();
        Bytes signature = ToBytes("old");
        const TolvaneLib::TolvaneException e =
            Caught([&] { p.SignData(&Pkcs11(rsa), row.name, row.padding, ToBytes(std::string(32, 'x')), signature); });
        EXPECT_EQ(row.number, e.GetErrorNumber());
        EXPECT_EQ(std::wstring(row.text), e.GetErrorMessage().c_str());
        EXPECT_EQ(logouts + 1, control->Calls("C_Logout").size());
        EXPECT_EQ(signs, control->Calls("C_SignInit").size());
        EXPECT_EQ("old", Bin(signature));
    }
    // A key whose private half is gone from the token: 205 after logout.
    KeyPtr orphan = p.GenerateKeyRSA(0, 2048, L"orphan", 0x1, nullptr);
    const tolvane_testing::ProcessResult deleted = token->Tool(
        {"--login", "--pin", token->UserPin(), "--delete-object", "--type", "privkey", "--id", IdHex(orphan)});
    ASSERT_EQ(0, deleted.exitCode) << deleted.err;
    const size_t logouts = control->Calls("C_Logout").size();
    Bytes none;
    EXPECT_EQ(205, Caught([&] {
                       p.SignData(&Pkcs11(orphan), "sha256", 1, ToBytes(std::string(32, 'x')), none);
                   }).GetErrorNumber());
    EXPECT_EQ(logouts + 1, control->Calls("C_Logout").size());

    // The helpers on their own.
    QELCertMgrc::MechanismParameterRsaPss parameters(QELCertMgrc::MechanismType::Sha1, 0, 17);
    ProviderPkcs11::PrepareMechanismParametersRSAPSS(6, "sha384", &parameters);
    EXPECT_EQ(QELCertMgrc::MechanismType::Sha384, parameters.GetHashAlgorithm());
    EXPECT_EQ(3, parameters.GetMaskGenerationFunction());
    EXPECT_EQ(17u, parameters.GetSaltLength());
    EXPECT_EQ(L"Wrong padding to prepare RSA-PSS Mechanism parameters! Padding should be 6, but it is 1",
              std::wstring(Caught([&] { ProviderPkcs11::PrepareMechanismParametersRSAPSS(1, "sha256", &parameters); })
                               .GetErrorMessage()
                               .c_str()));
    EXPECT_EQ(102,
              Caught([&] { ProviderPkcs11::PrepareMechanismParametersRSAPSS(6, "sha256", nullptr); }).GetErrorNumber());
    Bytes md4 = ToBytes("\x01\x02");
    ProviderPkcs11::InsertDigestInfoToHashData("md4", md4);
    EXPECT_EQ("3020300C06082A864886F70D0204050004100102", tolvane_testing::HexUpper(Bin(md4)));
    EXPECT_EQ(210, Caught([&] { ProviderPkcs11::InsertDigestInfoToHashData("SHA1", md4); }).GetErrorNumber());
}

// The private half of a signing key and its context-specific login
// (PKCS#11 v2.40 section 4.9): a key without CKA_ALWAYS_AUTHENTICATE signs in
// the user's login, found by a search that proves the flag, so nothing of the
// private object is read; a key with the flag (pkcs11-tool --always-auth) is
// found as well, its flag read, and gets a CKU_CONTEXT_SPECIFIC login between
// C_SignInit and C_Sign. Each signature is checked by openssl.
TEST_F(KeysTest, SigningKeysAndTheirContextSpecificLogin) {
    ProviderPkcs11& p = Load();
    token->GenerateKeyPair("rsa:2048", "a1", "always", true);
    token->GenerateKeyPair("rsa:2048", "a2", "once", false);
    tolvane_testing::TempDir dir;
    const std::string digest(32, '\x5a');
    tolvane_testing::WriteFile(dir.File("digest"), digest);
    const struct {
        const wchar_t* name;
        std::vector<std::string> calls;  // logins, the private object's reads and the signature
        int pins;
    } rows[] = {
        {L"once", {"C_Login user=1", "C_SignInit", "C_Sign", "C_Sign"}, 1},
        {L"always", {"C_Login user=1", "C_GetAttributeValue", "C_SignInit", "C_Login user=2", "C_Sign", "C_Sign"}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(provider_tests::Utf8(row.name));
        const KeyPtr key = p.GetKey(row.name);
        ASSERT_TRUE(key);
        const size_t before = control->Calls().size();
        const int pins = pinRequests;
        Bytes signature;
        p.SignData(&Pkcs11(key), "sha256", 1, ToBytes(digest), signature);
        const std::vector<std::string> all = control->Calls();
        std::vector<std::string> calls;
        for (size_t i = before; i < all.size(); ++i) {
            const std::string& call = all[i];
            if (call.rfind("C_Login", 0) == 0)
                calls.push_back(call.substr(0, call.find(' ', 8)));
            else if (call.rfind("C_Sign", 0) == 0 || call.rfind("C_GetAttributeValue", 0) == 0)
                calls.push_back(call.substr(0, call.find(' ')));
        }
        // The public half's reads belong to the key lookup, made before.
        EXPECT_EQ(row.calls, calls);
        EXPECT_EQ(pins + row.pins, pinRequests);
        tolvane_testing::WriteFile(dir.File("key.der"), ToolPublicKey(IdHex(key)));
        tolvane_testing::WriteFile(dir.File("sig"), Bin(signature));
        EXPECT_NE(std::string::npos,
                  Openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir.File("key.der"), "-in",
                           dir.File("digest"), "-sigfile", dir.File("sig"), "-pkeyopt", "digest:sha256"})
                      .find("Signature Verified Successfully"));
    }
}

// CMS signatures with card keys through the signing bridge: each row is
// checked by openssl cms -verify; the module's call record shows the
// mechanism and PSS parameters, one C_Login and one C_Logout per signature.
// RSA-PSS reaches the card only through the added EVP method (the RSA
// method's private encrypt takes PKCS#1 v1.5 alone), so a PSS row that
// verifies proves that the card key took that path.
TEST_F(KeysTest, CmsSignTable) {
    ASSERT_EQ(1, TolvaneLib::openssl_register_pkey_meths());
    ASSERT_EQ(1, TolvaneLib::openssl_register_pkey_meths());
    ProviderPkcs11& p = Load();
    control->Configure("record-sign");
    TolvaneLib::SetSignConfirmHook([] { return true; });
    tolvane_testing::TempDir dir;
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("ca.key"), "-subj", "/CN=Test CA",
             "-days", "2", "-out", dir.File("ca.pem")});
    Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("other.key"), "-subj", "/CN=holder",
             "-out", dir.File("req.pem")});
    // A certificate for the card key signed by the CA with the digest.
    auto issue = [&](const KeyPtr& key, const std::string& digest) {
        tolvane_testing::WriteFile(dir.File("pub.der"), ToolPublicKey(IdHex(key)));
        Openssl({"x509",
                 "-req",
                 "-in",
                 dir.File("req.pem"),
                 "-force_pubkey",
                 dir.File("pub.der"),
                 "-keyform",
                 "DER",
                 "-CA",
                 dir.File("ca.pem"),
                 "-CAkey",
                 dir.File("ca.key"),
                 "-set_serial",
                 "7",
                 "-days",
                 "1",
                 "-" + digest,
                 "-outform",
                 "DER",
                 "-out",
                 dir.File("cert.der")});
        const Bytes der = ToBytes(tolvane_testing::ReadFile(dir.File("cert.der")));
        return QELCrypt2Lib::X509Certificate(der.GetData(), static_cast<long>(der.GetSize()));
    };
    KeyPtr rsa = p.GenerateKeyRSA(0, 2048, L"rsa", 0x1, nullptr);
    KeyPtr p256 = p.GenerateKeyECC(0, kP256, L"p256", 0x1, nullptr);
    KeyPtr p384 = p.GenerateKeyECC(0, kP384, L"p384", 0x1, nullptr);

    const struct {
        KeyPtr* key;
        const char* digest;
        int padding;
        const char* init;
    } rows[] = {
        {&rsa, "sha1", -1, "mech=0x1"},
        {&rsa, "sha256", -1, "mech=0x1"},
        {&rsa, "sha384", 1, "mech=0x1"},
        {&rsa, "sha512", -1, "mech=0x1"},
        {&rsa, "sha256", 6, "mech=0xd hash=0x250 mgf=2 salt=32"},
        {&rsa, "sha384", 6, "mech=0xd hash=0x260 mgf=3 salt=48"},
        {&rsa, "sha512", 6, "mech=0xd hash=0x270 mgf=4 salt=64"},
        {&p256, "sha256", -1, "mech=0x1041"},
        {&p384, "sha384", -1, "mech=0x1041"},
    };
    tolvane_testing::WriteFile(dir.File("data"), "the document");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.digest) + " padding " + std::to_string(row.padding) + " " +
                     IdHex(*row.key).substr(0, 8));
        QELCrypt2Lib::X509Certificate certificate = issue(*row.key, row.digest);
        const size_t logins = control->Calls("C_Login").size(), logouts = control->Calls("C_Logout").size();
        Bytes cms;
        try {
            cms = (*row.key)->CmsSign(certificate, ToBytes("the document"), row.padding);
        } catch (const qelstd::QELException& e) {
            ADD_FAILURE() << provider_tests::Utf8(e.ToString().c_str());
            continue;
        }
        EXPECT_EQ(logins + 1, control->Calls("C_Login").size());
        EXPECT_EQ(logouts + 1, control->Calls("C_Logout").size());
        EXPECT_EQ("C_SignInit " + std::string(row.init), control->Calls("C_SignInit").back());
        tolvane_testing::WriteFile(dir.File("cms.der"), Bin(cms));
        Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", dir.File("cms.der"), "-CAfile",
                 dir.File("ca.pem"), "-purpose", "any", "-out", dir.File("out")});
        EXPECT_EQ("the document", tolvane_testing::ReadFile(dir.File("out")));
        const std::string printed = Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", dir.File("cms.der")});
        EXPECT_EQ(row.padding == 6, printed.find("rsassaPss") != std::string::npos);
    }

    tolvane_testing::RecordingLogger host;
    ASSERT_EQ(0, Tolvane_InitializeLogging(&host.Table(), 0));
    auto logged = [&](const std::wstring& text) {
        for (const tolvane_testing::LogRecord& record : host.Records())
            if (record.level == 2 && record.text.find(text) != std::wstring::npos)
                return true;
        return false;
    };
    // SHA-224 has no hash of the bridge: the reason is the exception the
    // callback parked.
    QELCrypt2Lib::X509Certificate sha224 = issue(rsa, "sha224");
    const size_t signs = control->Calls("C_SignInit").size();
    EXPECT_EQ(102, Caught([&] { rsa->CmsSign(sha224, ToBytes("x"), -1); }).GetErrorNumber());
    EXPECT_EQ(signs, control->Calls("C_SignInit").size());
    EXPECT_TRUE(logged(L"RSAPrivateEncryptCallback: An exception occurred - "));

    // A 255-byte answer of the card for a 2048-bit key.
    QELCrypt2Lib::X509Certificate certificate = issue(rsa, "sha256");
    control->Configure("sign-answer " + std::string(510, 'A'));
    EXPECT_THROW(rsa->CmsSign(certificate, ToBytes("x"), -1), qelstd::QELException);
    EXPECT_TRUE(
        logged(L"RSAPrivateEncryptCallback: Wrong length of the signature. Expected signature length: 256 "
               L"bytes. Real signature length: 255"));
    control->Reset();
    control->Configure("record-sign");

    // PSS with another salt length or MGF1 digest is refused before the card.
    const std::unique_ptr<QELCrypt2Lib::CryptKey> cryptKey = rsa->GetCryptKey();
    const std::string digest(32, '\x5A');
    auto pssSign = [&](std::function<void(EVP_PKEY_CTX*)> adjust) {
        qelssl::Owner<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(cryptKey->GetEVP_PKEY(), nullptr));
        EXPECT_EQ(1, EVP_PKEY_sign_init(context.get()));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()));
        adjust(context.get());
        unsigned char signature[256];
        size_t length = sizeof signature;
        return EVP_PKEY_sign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(digest.data()),
                             digest.size());
    };
    const size_t before = control->Calls("C_SignInit").size();
    EXPECT_GT(1, pssSign([](EVP_PKEY_CTX*) {}));  // OpenSSL's default salt length
    EXPECT_GT(1, pssSign([](EVP_PKEY_CTX* c) { EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 32); }));
    EXPECT_TRUE(logged(L"pkey_rsa_sign: invalid salt length!"));
    EXPECT_GT(1, pssSign([](EVP_PKEY_CTX* c) {
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(c, -1);
                  EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha1());
              }));
    EXPECT_TRUE(logged(L"pkey_rsa_sign: Unknown MGF1 digest type or does not match the signature digest type."));
    EXPECT_EQ(before, control->Calls("C_SignInit").size());
    EXPECT_EQ(1, pssSign([](EVP_PKEY_CTX* c) { EVP_PKEY_CTX_set_rsa_pss_saltlen(c, -1); }));
    EXPECT_EQ(before + 1, control->Calls("C_SignInit").size());
    EXPECT_EQ(0, Tolvane_UnInitializeLogging());

    // The reason of a failed card signature reaches the caller of CmsSign:
    // the user's cancel at the PIN, a blocked PIN.
    cancelPin = true;
    EXPECT_THROW(rsa->CmsSign(certificate, ToBytes("x"), 6), QELCertMgrc::Exceptions::UserCancelled);
    QELCrypt2Lib::X509Certificate ecCertificate = issue(p256, "sha256");
    EXPECT_THROW(p256->CmsSign(ecCertificate, ToBytes("x"), -1), QELCertMgrc::Exceptions::UserCancelled);
    cancelPin = false;
    control->Configure("inject C_Login 0xA4 1");
    try {
        rsa->CmsSign(certificate, ToBytes("x"), -1);
        ADD_FAILURE() << "signed with a blocked PIN";
    } catch (const QELCertMgrc::Exceptions::CardError& e) {
        EXPECT_EQ(0xA4u, e.GetReturnValue());
    }
}

// Requests signed on the card: subject, alternative names, key usage,
// extended key usage and a document hash; openssl req verifies the
// signature and shows every field. Cancel at the PIN is 222, a blocked
// PIN 206; an OID without digest is 102 before the card is asked.
TEST_F(KeysTest, RequestSignedOnTheCard) {
    ASSERT_EQ(1, TolvaneLib::openssl_register_pkey_meths());
    ProviderPkcs11& p = Load();
    control->Configure("record-sign");
    KeyPtr rsa = p.GenerateKeyRSA(0, 2048, L"requester", 0x1, nullptr);
    KeyPtr ec = p.GenerateKeyECC(0, kP256, L"ecrequester", 0x1, nullptr);
    tolvane_testing::TempDir dir;
    auto fill = [](TolvaneLib::RequestPkcs10& request) {
        request.AddSubjectAttribute("2.5.4.6", "CZ", 19);
        request.AddSubjectAttribute("2.5.4.3", L"Jan Nov\u00e1k", 12);
        request.AddSubjectAlternativeName(1, "jan@example.com", false);
        request.AddSubjectAlternativeName(2, L"host.example.com", false);
        request.SetKeyUsage(0x80, true);
        request.SetKeyUsage(0x40, true);
        request.AddExtendedKeyUsage("1.3.6.1.5.5.7.3.4", false);
        request.AddQELDocumentHash("sha256", Bytes(qelstd::QELVector<unsigned char>(32, 0xA5)), "contract");
    };
    const struct {
        KeyPtr* key;
        const char* algorithm;
        int padding;
        const char* init;
        const char* printed;
    } rows[] = {
        {&rsa, "1.2.840.113549.1.1.11", -1, "mech=0x1", "sha256WithRSAEncryption"},
        {&rsa, "1.2.840.113549.1.1.11", 6, "mech=0xd hash=0x250 mgf=2 salt=32", "rsassaPss"},
        {&ec, "1.2.840.10045.4.3.2", -1, "mech=0x1041", "ecdsa-with-SHA256"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.algorithm) + " padding " + std::to_string(row.padding));
        TolvaneLib::RequestPkcs10 request;
        fill(request);
        qelstd::QELBasicString<char> skid;
        const size_t logins = control->Calls("C_Login").size();
        const Bytes der = request.Create(*row.key, row.algorithm, skid, row.padding);
        EXPECT_EQ(logins + 1, control->Calls("C_Login").size());
        EXPECT_EQ("C_SignInit " + std::string(row.init), control->Calls("C_SignInit").back());
        tolvane_testing::WriteFile(dir.File("req.der"), Bin(der));
        Openssl({"req", "-inform", "DER", "-in", dir.File("req.der"), "-verify", "-noout"});
        const std::string text = Openssl({"req", "-inform", "DER", "-in", dir.File("req.der"), "-text", "-noout"});
        for (const char* field : {"C = CZ, CN = Jan Nov\\C3\\A1k", "email:jan@example.com", "DNS:host.example.com",
                                  "X509v3 Key Usage: critical", "Digital Signature, Non Repudiation",
                                  "E-mail Protection", "1.3.6.1.4.1.97531.4.12", row.printed})
            EXPECT_NE(std::string::npos, text.find(field)) << field << "\n" << text;
        EXPECT_FALSE(skid.empty());
    }

    TolvaneLib::RequestPkcs10 request;
    fill(request);
    qelstd::QELBasicString<char> skid;
    const size_t signs = control->Calls("C_SignInit").size();
    const TolvaneLib::TolvaneException badHash = Caught([&] { request.Create(rsa, "1.2.840.113549.1.1.1", skid, -1); });
    EXPECT_EQ(102, badHash.GetErrorNumber());
    EXPECT_EQ(std::wstring(L"PKCS10: bad hash algorithm"), badHash.GetErrorMessage().c_str());
    EXPECT_EQ(signs, control->Calls("C_SignInit").size());

    cancelPin = true;
    for (const auto& row : rows) {
        const TolvaneLib::TolvaneException e =
            Caught([&] { request.Create(*row.key, row.algorithm, skid, row.padding); });
        EXPECT_EQ(222, e.GetErrorNumber());
        EXPECT_EQ(std::wstring(L"PKCS10: user cancelled"), e.GetErrorMessage().c_str());
    }
    cancelPin = false;
    control->Configure("inject C_Login 0xA4 1");
    const TolvaneLib::TolvaneException blocked =
        Caught([&] { request.Create(rsa, "1.2.840.113549.1.1.11", skid, -1); });
    EXPECT_EQ(206, blocked.GetErrorNumber());
    EXPECT_EQ(std::wstring(L"PKCS10: pin blocked"), blocked.GetErrorMessage().c_str());
    // Another card failure stays the plain signing failure.
    control->Configure("inject C_Sign 0x6 1");
    EXPECT_EQ(205, Caught([&] { request.Create(rsa, "1.2.840.113549.1.1.11", skid, -1); }).GetErrorNumber());
    EXPECT_FALSE(request.VerifySignature(ToBytes("not a request"), nullptr));
}
