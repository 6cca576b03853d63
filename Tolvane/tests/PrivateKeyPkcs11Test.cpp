// Keys on a SoftHSM2 token behind the test module: generation templates as
// the module received them and as pkcs11-tool reads them back, the public
// key against pkcs11-tool's export, PIN-pad arming, two pairs that sign and
// are deleted independently, lookup by label, CKA_ID and flags, exports
// checked by openssl, certificate import with the automatic deletion, and
// CMS signing up to the card. PINs come from a test PIN hook
// (SetDialogHooks). Signing with card keys is in CardSigningTest.
#include <gtest/gtest.h>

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
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/AutomaticDeletion.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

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

const bool kNeeds = tolvane_testing::RequireBeforeTests(KeyTestNeeds());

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

    // Released and bound again, the same token keeps its session and the
    // keys' handles stay good; bound afresh (its data dropped, a new
    // session), they are spent.
    p.RemoveCard();
    p.UseCard(card.get());
    EXPECT_TRUE(p.GetPrivateKeyHandle(&Pkcs11(esign), true));
    p.InvalidateCardData();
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
