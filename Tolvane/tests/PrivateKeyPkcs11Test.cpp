// Keys on a SoftHSM2 token behind the test module: generation templates as
// the module received them and as pkcs11-tool reads them back, the public
// key against pkcs11-tool's export, PIN-pad arming, two pairs that sign and
// are deleted independently, lookup by label, CKA_ID and flags, exports
// checked by openssl, certificate import with the automatic deletion, and
// CMS signing up to the card. PINs come from a test PIN hook
// (SetDialogHooks).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Caught.h"
#include "KeySupport.h"
#include "ProviderSupport.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/MechanismParameter.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/AutomaticDeletion.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/RequestPkcs10.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/Hex.h"
#include "tolvane_testing/Process.h"
#include "tolvane_testing/RecordingLogger.h"
#include "tolvane_testing/Requirements.h"
#include "tolvane_testing/SoftHsmToken.h"
#include "tolvane_testing/TempDir.h"
#include "tolvane_testing/TestPkcs11Module.h"

using provider_tests::ScopedDialogHooks;
using provider_tests::Wide;
using qelstd::QELArray;
using tolvane_tests::Caught;
using TolvaneLib::KeyPtr;
using TolvaneLib::PrivateKeyPkcs11;
using TolvaneLib::ProviderPkcs11;
using Bytes = QELArray<unsigned char>;
using namespace key_tests;

namespace {

const bool kNeeds = [] {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::SoftHsmNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    return tolvane_testing::RequireBeforeTests(needs);
}();

// The two templates of a recorded "C_GenerateKeyPair mech=... public
// T=HEX ... private T=HEX ...", as type -> value.
struct Templates {
    std::string mechanism;
    std::map<unsigned long, std::string> publicKey, privateKey;
};

Templates ParseTemplates(const std::string& line) {
    Templates t;
    std::stringstream in(line);
    std::string word;
    std::map<unsigned long, std::string>* current = nullptr;
    while (in >> word) {
        if (word.rfind("mech=", 0) == 0)
            t.mechanism = word.substr(5);
        else if (word == "public")
            current = &t.publicKey;
        else if (word == "private")
            current = &t.privateKey;
        else if (current && word.find('=') != std::string::npos)
            (*current)[std::stoul(word.substr(0, word.find('=')), nullptr, 16)] = word.substr(word.find('=') + 1);
    }
    return t;
}

std::string ULong(unsigned long value) {
    std::string bytes;
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return tolvane_testing::HexUpper(bytes);
}

std::string Bool(bool value) {
    return value ? "01" : "00";
}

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

// Each row: the templates the module received are the ones the flags call
// for, pkcs11-tool reads the same usages and access back, the pair shares
// one non-empty CKA_ID, and the public key is the one pkcs11-tool exports.
TEST_F(KeysTest, GenerationTemplates) {
    ProviderPkcs11& p = Load();
    const struct {
        bool rsa;
        int size;
        const char* curve;
        unsigned int flags;
    } rows[] = {
        {true, 2048, nullptr, 0x1}, {true, 3072, nullptr, 0x3},     {false, 0, kP256, 0x2E},
        {false, 0, kP384, 0x8000},  {true, 2048, nullptr, 0x10000}, {true, 2048, nullptr, 0x4001},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string name = "gen" + std::to_string(++n);
        SCOPED_TRACE(name + " flags " + std::to_string(row.flags));
        KeyPtr key;
        std::string failure;
        try {
            key = Generate(row.rsa, row.size, row.curve, name, row.flags);
        } catch (const qelstd::QELException& e) {
            failure = provider_tests::Utf8(e.ToString().c_str());
        }
        const std::vector<std::string> calls = control->Calls("C_GenerateKeyPair");
        ASSERT_FALSE(calls.empty());
        const Templates t = ParseTemplates(calls.back());
        EXPECT_EQ(row.rsa ? "0x0" : "0x1040", t.mechanism);

        const bool sign = row.flags & 0x3, decrypt = row.flags & 0x2, wrap = row.flags & 0x4000,
                   exportable = row.flags & 0x20;
        const std::string label = tolvane_testing::HexUpper(name);
        std::map<unsigned long, std::string> pub = {
            {CKA_CLASS, ULong(CKO_PUBLIC_KEY)},
            {CKA_KEY_TYPE, ULong(row.rsa ? CKK_RSA : CKK_EC)},
            {CKA_TOKEN, Bool(true)},
            {CKA_PRIVATE, Bool(false)},
            {CKA_MODIFIABLE, Bool(false)},
            {CKA_LABEL, label},
            {CKA_VERIFY, Bool(sign)},
            {CKA_ENCRYPT, Bool(decrypt)},
            {CKA_WRAP, Bool(wrap)},
        };
        std::map<unsigned long, std::string> priv = {
            {CKA_CLASS, ULong(CKO_PRIVATE_KEY)},
            {CKA_KEY_TYPE, ULong(row.rsa ? CKK_RSA : CKK_EC)},
            {CKA_TOKEN, Bool(true)},
            {CKA_PRIVATE, Bool(true)},
            {CKA_MODIFIABLE, Bool(false)},
            {CKA_LABEL, label},
            {CKA_SIGN, Bool(sign)},
            {CKA_DECRYPT, Bool(decrypt)},
            {CKA_UNWRAP, Bool(wrap)},
            {CKA_EXTRACTABLE, Bool(exportable)},
            {CKA_SENSITIVE, Bool(!exportable)},
        };
        if (row.rsa) {
            pub[CKA_MODULUS_BITS] = ULong(static_cast<unsigned long>(row.size));
            pub[CKA_PUBLIC_EXPONENT] = "010001";
        } else {
            pub[CKA_EC_PARAMS] = std::string(row.curve) == kP256 ? "06082A8648CE3D030107" : "06052B81040022";
        }
        if (row.flags & 0x10000)
            pub[CKA_TRUSTED] = Bool(true);
        if (row.flags & 0x8000)
            priv[CKA_WRAP_WITH_TRUSTED] = Bool(true);
        for (const auto& [bit, type] : {std::make_pair(0x4u, 0x80000011ul), std::make_pair(0x8u, 0x80000013ul),
                                        std::make_pair(0x10u, 0x80000014ul)})
            if (row.flags & bit)
                pub[type] = priv[type] = Bool(true);
        // The shared CKA_ID: 20 bytes, the same in both.
        auto pubId = t.publicKey.find(CKA_ID), privId = t.privateKey.find(CKA_ID);
        ASSERT_NE(t.publicKey.end(), pubId);
        ASSERT_NE(t.privateKey.end(), privId);
        EXPECT_EQ(40u, pubId->second.size());
        EXPECT_EQ(pubId->second, privId->second);
        pub[CKA_ID] = priv[CKA_ID] = pubId->second;
        EXPECT_EQ(pub, t.publicKey);
        EXPECT_EQ(priv, t.privateKey);

        // SoftHSM2 lets only the security officer mark a key trusted
        // (PKCS#11 v2.40 section 4.8): the refusal comes back as the access
        // layer's exception.
        EXPECT_EQ((row.flags & 0x10000) != 0, !failure.empty()) << failure;
        if (!failure.empty())
            continue;
        ASSERT_TRUE(key);
        const std::string id = tolvane_testing::FromHex(pubId->second);
        EXPECT_EQ(tolvane_testing::HexLower(id), IdHex(key));
        EXPECT_EQ(Wide(name), key->GetName());
        // The unnamed bit 4 is kept as Sign.
        EXPECT_EQ(static_cast<int>(row.flags & 0x4 ? (row.flags & ~0x4u) | 0x1 : row.flags),
                  static_cast<int>(key->GetKeySpec()));

        const std::vector<ToolObject> pair = WithId(ToolObjects(*token), tolvane_testing::HexLower(id));
        ASSERT_EQ(2u, pair.size());
        for (const ToolObject& object : pair) {
            EXPECT_EQ(name, object.label);
            if (object.kind.rfind("Public Key Object", 0) == 0) {
                std::set<std::string> usage;
                if (sign)
                    usage.insert("verify");
                if (decrypt)
                    usage.insert("encrypt");
                if (wrap)
                    usage.insert("wrap");
                if (usage.empty())
                    usage.insert("none");
                EXPECT_EQ(usage, object.usage) << object.kind;
                if (row.rsa) {
                    EXPECT_NE(std::string::npos, object.kind.find(std::to_string(row.size) + " bits"));
                }
            } else {
                std::set<std::string> usage;
                if (sign)
                    usage.insert("sign");
                if (decrypt)
                    usage.insert("decrypt");
                if (wrap)
                    usage.insert("unwrap");
                if (usage.empty())
                    usage.insert("none");
                EXPECT_EQ(usage, object.usage) << object.kind;
                EXPECT_EQ(!exportable, object.access.count("sensitive") == 1) << object.kind;
                EXPECT_EQ(exportable, object.access.count("extractable") == 1) << object.kind;
            }
        }
        const qelssl::Owner<EVP_PKEY> publicKey(key->GetPublicEVP_PKEY());
        EXPECT_EQ(ToolPublicKey(tolvane_testing::HexLower(id)), SpkiOf(publicKey.get()));
    }

    // Text that is no numeric OID leaves CKA_EC_PARAMS out; the token refuses.
    EXPECT_THROW(p.GenerateKeyECC(0, "prime256v1", L"bad", 0x1, nullptr), qelstd::QELException);
    // A full card is 229.
    control->Configure("inject C_GenerateKeyPair 0x31 1");
    EXPECT_EQ(229, Caught([&] { p.GenerateKeyRSA(0, 2048, L"full", 0x1, nullptr); }).GetErrorNumber());
}

// The PIN-pad notice during generation: off only for a plain signing and
// decryption key on the card-management product's module; on again
// afterwards, also after a failure.
TEST_F(KeysTest, PinPadArming) {
    for (const bool cardloft : {true, false}) {
        control->Configure(cardloft ? "reset\nidentity cardloft\nbind-ids" : "reset");
        ProviderPkcs11& p = Load();
        TolvaneLib::Pkcs11PinPad* pinPad = p.GetPinPadDlg();
        ASSERT_TRUE(pinPad);
        bool armedAtLogin = true;
        onPin = [&] { armedAtLogin = pinPad->IsArmed(); };
        for (const unsigned int flags : {0x1u, 0x2u, 0x3u, 0x6u, 0xAu}) {
            SCOPED_TRACE(std::string(cardloft ? "cardloft " : "other ") + std::to_string(flags));
            KeyPtr key = p.GenerateKeyECC(0, kP256, Wide("pad" + std::to_string(flags)), flags, nullptr);
            ASSERT_TRUE(key);
            const bool disarmed = cardloft && (flags == 0x2 || flags == 0x3);
            EXPECT_EQ(!disarmed, armedAtLogin);
            EXPECT_TRUE(pinPad->IsArmed());
        }
        control->Configure("inject C_GenerateKeyPair 0x5 1");
        EXPECT_THROW(p.GenerateKeyECC(0, kP256, L"fails", 0x2, nullptr), qelstd::QELException);
        EXPECT_TRUE(pinPad->IsArmed());
        onPin = nullptr;
        p.RemoveCard();
        card.reset();
        provider.reset();
        manager.reset();
    }
}

// Two pairs: each key's private half (the handle its public key resolves)
// makes signatures that only its own public key verifies; deleting one
// pair leaves the other whole.
TEST_F(KeysTest, TwoPairsSignAndDeleteIndependently) {
    ProviderPkcs11& p = Load();
    tolvane_testing::TempDir dir;
    tolvane_testing::WriteFile(dir.File("data"), "the document");
    KeyPtr first = p.GenerateKeyRSA(0, 2048, L"pair", 0x1, nullptr);
    KeyPtr second = p.GenerateKeyRSA(0, 2048, L"pair", 0x1, nullptr);
    ASSERT_NE(IdHex(first), IdHex(second));
    std::map<std::string, std::string> signatures;
    for (const KeyPtr& key : {first, second}) {
        std::unique_ptr<QELCertMgrc::PrivateKey> handle = p.GetPrivateKeyHandle(&Pkcs11(key), false);
        ASSERT_TRUE(handle);
        const Bytes signature = p.GetCurrentCard().Sign(QELCertMgrc::MechanismType::Sha256RsaPkcs, handle.get(),
                                                        ToBytes("the document"), nullptr);
        p.GetCurrentCard().Logout();
        tolvane_testing::WriteFile(dir.File("sig-" + IdHex(key)), Bin(signature));
        tolvane_testing::WriteFile(dir.File("pub-" + IdHex(key)), ToolPublicKey(IdHex(key)));
    }
    for (const KeyPtr& signer : {first, second})
        for (const KeyPtr& verifier : {first, second}) {
            const bool own = signer == verifier;
            const std::string out =
                Openssl({"dgst", "-sha256", "-keyform", "DER", "-verify", dir.File("pub-" + IdHex(verifier)),
                         "-signature", dir.File("sig-" + IdHex(signer)), dir.File("data")},
                        own ? 0 : 1);
            EXPECT_NE(std::string::npos, out.find(own ? "Verified OK" : "Verification failure"));
        }

    first->DeleteKey();
    const std::vector<ToolObject> objects = ToolObjects(*token);
    EXPECT_TRUE(WithId(objects, IdHex(first)).empty());
    EXPECT_EQ(2u, WithId(objects, IdHex(second)).size());
    EXPECT_TRUE(p.GetPrivateKeyHandle(&Pkcs11(second), true));
    // The deleted key's handle is spent.
    EXPECT_EQ(102, Caught([&] { first->DeleteKey(); }).GetErrorNumber());
    EXPECT_EQ(205, Caught([&] { first->DeleteCorrespondingCert(); }).GetErrorNumber());
}

// GetKey: label first, then the hex CKA_ID; the flags pick among the public
// keys of one name; a missing private half; handles of another session.
TEST_F(KeysTest, Lookup) {
    ProviderPkcs11& p = Load();
    KeyPtr crypter = p.GenerateKeyECC(0, kP256, L"alpha", 0x3, nullptr);
    KeyPtr signer = p.GenerateKeyECC(0, kP256, L"alpha", 0x1, nullptr);
    KeyPtr esign = p.GenerateKeyECC(0, kP256, L"beta", 0x9, nullptr);
    KeyPtr plainBeta = p.GenerateKeyECC(0, kP256, L"beta", 0x1, nullptr);
    KeyPtr qelapp = p.GenerateKeyECC(0, kP256, L"gamma", 0x11, nullptr);
    // pkcs11-tool makes a pair with a label and an ID of its own.
    token->GenerateKeyPair("EC:prime256v1", "01ab", "Signing key");

    // The token's order of the public keys labelled "alpha".
    const QELCertMgrc::WStringAttribute alphaLabel(CKA_LABEL, L"alpha");
    const QELCertMgrc::EnumAttribute<QELCertMgrc::ObjectClass::Class> publicClass(CKA_CLASS,
                                                                                  QELCertMgrc::ObjectClass::PublicKey);
    auto alphas = p.GetCurrentCard().m_session.FindObjects(
        qelstd::QELVector<const QELCertMgrc::AttributeBase*>{&publicClass, &alphaLabel});
    ASSERT_EQ(2u, alphas.size());
    const auto& firstAlpha = static_cast<QELCertMgrc::PublicKey&>(*alphas[0]).m_id.GetValue();

    const struct {
        std::wstring name;
        int flags;
        std::string expected;  // key ID, or "" for none
    } rows[] = {
        {L"alpha", 0x1, IdHex(signer)},
        {L"alpha", 0x2, IdHex(crypter)},
        {L"alpha", 0x3, tolvane_testing::HexLower(Bin(firstAlpha))},
        {L"alpha", 0x8, ""},
        {L"alpha", 0x0, ""},
        {L"beta", 0x8, IdHex(esign)},
        {L"beta", 0x10, ""},
        {L"gamma", 0x10, IdHex(qelapp)},
        {Wide(IdHex(plainBeta)).c_str(), 0x1, IdHex(plainBeta)},
        {L"Signing key", 0x1, ""},  // pkcs11-tool's pair can also encrypt
        {L"Signing key", 0x2, "01ab"},
        {L"01ab", 0x2, "01ab"},
        {L"01AB", 0x3, "01ab"},
        {L"", 0x3, ""},
        {L"nothing", 0x3, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(provider_tests::Utf8(row.name) + " " + std::to_string(row.flags));
        KeyPtr key = p.GetKey(qelstd::QELBasicString<wchar_t>(row.name), row.flags);
        EXPECT_EQ(row.expected, key ? IdHex(key) : std::string());
    }
    KeyPtr tool = p.GetKey(L"Signing key", 0x2);
    ASSERT_TRUE(tool);
    EXPECT_EQ(L"Signing key", tool->GetName());
    EXPECT_TRUE(tool->Equals(L"01ab", TolvaneLib::SignDecrypt));
    EXPECT_FALSE(tool->Equals(L"signing key", TolvaneLib::SignDecrypt));
    EXPECT_EQ(9, esign->GetKeySpec());

    // The clone reads the same and outlives its original.
    std::unique_ptr<TolvaneLib::IPrivateKey> clone = signer->Clone();
    EXPECT_EQ(signer->GetKeyID(), clone->GetKeyID());
    EXPECT_EQ(signer->GetKeySpec(), clone->GetKeySpec());
    signer.reset();
    EXPECT_TRUE(p.GetPrivateKeyHandle(&dynamic_cast<PrivateKeyPkcs11&>(*clone), true));

    // The private half gone: no handle, no export (205), and deleting the
    // public key still works and logs out.
    const tolvane_testing::ProcessResult removed = token->Tool(
        {"--login", "--pin", token->UserPin(), "--delete-object", "--type", "privkey", "--id", IdHex(crypter)});
    ASSERT_EQ(0, removed.exitCode) << removed.err;
    EXPECT_FALSE(p.GetPrivateKeyHandle(&Pkcs11(crypter), true));
    EXPECT_EQ(205, Caught([&] { crypter->GetPrivateKey(); }).GetErrorNumber());
    control->Configure("reset\nrecord-templates");
    crypter->DeleteKey();
    EXPECT_EQ(1u, control->Calls("C_Logout").size());
    EXPECT_TRUE(WithId(ToolObjects(*token), IdHex(crypter)).empty());

    // The card bound afresh (a new session): the keys' handles are spent.
    p.RemoveCard();
    p.UseCard(card.get());
    EXPECT_EQ(102, Caught([&] { p.GetPrivateKeyHandle(&Pkcs11(esign), true); }).GetErrorNumber());
    EXPECT_EQ(102, Caught([&] { esign->DeleteKey(); }).GetErrorNumber());
    EXPECT_EQ(L"beta", esign->GetName());
}

// Exportable keys leave the card as PEM that openssl checks; sensitive keys
// do not.
TEST_F(KeysTest, ExportOfPrivateKeys) {
    Load();
    tolvane_testing::TempDir dir;
    const struct {
        bool rsa;
        const char* header;
    } rows[] = {{true, "-----BEGIN RSA PRIVATE KEY-----\n"}, {false, "-----BEGIN EC PRIVATE KEY-----\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.header);
        KeyPtr key = Generate(row.rsa, 2048, kP384, "export", 0x21);
        const qelstd::QELBasicString<char> pem = key->GetPrivateKeyPEM();
        const std::string text(pem.c_str());
        EXPECT_EQ(0u, text.find(row.header));
        EXPECT_NE('\n', text.back());
        tolvane_testing::WriteFile(dir.File("key.pem"), text + "\n");
        EXPECT_NE(std::string::npos, Openssl({"pkey", "-in", dir.File("key.pem"), "-check", "-noout"}).find("valid"));
        Openssl({"pkey", "-in", dir.File("key.pem"), "-pubout", "-outform", "DER", "-out", dir.File("pub.der")});
        EXPECT_EQ(ToolPublicKey(IdHex(key)), tolvane_testing::ReadFile(dir.File("pub.der")));

        KeyPtr sensitive = Generate(row.rsa, 2048, kP384, "kept", 0x1);
        const int requests = pinRequests;
        EXPECT_EQ(213, Caught([&] { sensitive->GetPrivateKey(); }).GetErrorNumber());
        EXPECT_EQ(requests + 1, pinRequests);
    }
}

// A certificate for a token key: imported beside it with the key's CKA_ID,
// found again, not imported twice, deleted; a full card runs the automatic
// deletion once.
TEST_F(KeysTest, CertificateImportAndCmsSigning) {
    ProviderPkcs11& p = Load();
    tolvane_testing::TempDir dir;
    KeyPtr key = p.GenerateKeyRSA(0, 2048, L"holder", 0x1, nullptr);
    tolvane_testing::WriteFile(dir.File("pub.der"), ToolPublicKey(IdHex(key)));
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("ca.key"), "-subj", "/CN=Test CA",
             "-days", "2", "-out", dir.File("ca.pem")});
    Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("other.key"), "-subj", "/CN=holder",
             "-out", dir.File("req.pem")});
    auto issue = [&](const std::string& digest, const std::string& out) {
        Openssl({"x509",          "-req",
                 "-in",           dir.File("req.pem"),
                 "-force_pubkey", dir.File("pub.der"),
                 "-keyform",      "DER",
                 "-CA",           dir.File("ca.pem"),
                 "-CAkey",        dir.File("ca.key"),
                 "-set_serial",   "7",
                 "-days",         "1",
                 "-" + digest,    "-outform",
                 "DER",           "-out",
                 dir.File(out)});
        return ToBytes(tolvane_testing::ReadFile(dir.File(out)));
    };
    const Bytes der = issue("sha256", "cert.der");

    EXPECT_FALSE(key->HasCert());
    key->ImportCertificate(der);
    EXPECT_TRUE(key->HasCert());
    EXPECT_EQ(Bin(der), Bin(key->GetCorrespondingCert()));
    EXPECT_EQ(3u, WithId(ToolObjects(*token), IdHex(key)).size());
    key->ImportCertificate(der);
    EXPECT_EQ(3u, WithId(ToolObjects(*token), IdHex(key)).size());
    key->DeleteCorrespondingCert();
    EXPECT_FALSE(key->HasCert());
    EXPECT_EQ(2u, WithId(ToolObjects(*token), IdHex(key)).size());

    // A full card: the deletion runs once before an import (operation 2);
    // after a deletion that removed something the import is tried once more.
    std::vector<TolvaneLib::AutomaticDeletionRequest> requests;
    int deleted = 2;
    TolvaneLib::SetAutomaticDeletionHook([&](const TolvaneLib::AutomaticDeletionRequest& r) {
        requests.push_back(r);
        return deleted;
    });
    control->Configure("inject C_CreateObject 0x31 1");
    key->ImportCertificate(der);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(2, requests[0].operation);
    EXPECT_EQ(p.m_name, requests[0].providerName);
    EXPECT_FALSE(requests[0].once);
    EXPECT_TRUE(key->HasCert());
    key->DeleteCorrespondingCert();
    deleted = 0;
    control->Configure("inject C_CreateObject 0x31 1");
    EXPECT_EQ(229, Caught([&] { key->ImportCertificate(der); }).GetErrorNumber());
    EXPECT_EQ(2u, requests.size());
    control->Configure("inject C_CreateObject 0x31 2");
    deleted = 1;
    EXPECT_EQ(229, Caught([&] { key->ImportCertificate(der); }).GetErrorNumber());
    EXPECT_EQ(3u, requests.size());

    // CMS signing: a digest the table does not know fails before the
    // confirmation; a refusal is 224; a confirmed signature reaches the card
    // signing through the crypto-library key.
    int confirmations = 0;
    bool answer = false;
    TolvaneLib::SetSignConfirmHook([&] { return ++confirmations, answer; });
    const Bytes md5Der = issue("md5", "md5.der");
    QELCrypt2Lib::X509Certificate md5Cert(md5Der.GetData(), static_cast<long>(md5Der.GetSize()));
    EXPECT_EQ(210, Caught([&] { key->CmsSign(md5Cert, ToBytes("data"), -1); }).GetErrorNumber());
    EXPECT_EQ(0, confirmations);
    QELCrypt2Lib::X509Certificate certificate(der.GetData(), static_cast<long>(der.GetSize()));
    EXPECT_EQ(224, Caught([&] { key->CmsSign(certificate, ToBytes("data"), -1); }).GetErrorNumber());
    EXPECT_EQ(1, confirmations);
    EXPECT_TRUE(certificate.HasPrivateKey());
    // Confirmed, the card signs.
    answer = true;
    EXPECT_FALSE(key->CmsSign(certificate, ToBytes("data"), -1).IsEmpty());
    EXPECT_EQ(2, confirmations);
}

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
