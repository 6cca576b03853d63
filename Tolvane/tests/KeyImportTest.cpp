// Software keys imported onto a SoftHSM2 token behind the test module: keys
// from `openssl genpkey` given as PEM, DER and EVP_PKEY, checked with
// pkcs11-tool (objects and attributes listed, a signature made on the token)
// and openssl (the signature verified under the original public key, the
// CKA_ID against the subject key identifier openssl computes); keys that
// are refused; a full card and a failing public-key object. The test logs
// the token in through the access layer first: the import itself does not.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "Caught.h"
#include "KeySupport.h"
#include "QELCertMgrc/Card.h"
#include "Tolvane/AutomaticDeletion.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/common/Requirements.h"

using namespace key_tests;
using tolvane_tests::Caught;

namespace {

const bool kNeeds = tolvane_testing::RequireBeforeTests(KeyTestNeeds());

enum class Form { Pem, Der, Evp };

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A key pair from `openssl genpkey` in a folder of the test, with its
// public key and subject key identifier as openssl gives them.
struct SoftwareKey {
    std::string pemFile, derFile, publicFile;
    std::string pem, der;

    SoftwareKey(const tolvane_testing::TempDir& dir, const std::string& stem, const std::vector<std::string>& genpkey)
        : pemFile(dir.File(stem + ".pem")), derFile(dir.File(stem + ".der")), publicFile(dir.File(stem + ".pub")) {
        std::vector<std::string> args = {"genpkey"};
        args.insert(args.end(), genpkey.begin(), genpkey.end());
        args.insert(args.end(), {"-out", pemFile});
        Openssl(args);
        Finish(dir, stem);
    }
    // An OpenSSL key written as PEM by the test.
    SoftwareKey(const tolvane_testing::TempDir& dir, const std::string& stem, EVP_PKEY* key)
        : pemFile(dir.File(stem + ".pem")), derFile(dir.File(stem + ".der")), publicFile(dir.File(stem + ".pub")) {
        const qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(out.get(), &data);
        tolvane_testing::WriteFile(pemFile, std::string(data, static_cast<size_t>(length)));
        Finish(dir, stem);
    }

    qelssl::Owner<EVP_PKEY> Evp() const {
        const qelssl::Owner<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        return qelssl::Owner<EVP_PKEY>(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    }

    // The subject key identifier (RFC 5280 method 1) of a certificate that
    // openssl makes for the key, in lower-case hex.
    std::string KeyIdentifier(const tolvane_testing::TempDir& dir) const {
        Openssl({"req", "-new", "-x509", "-key", pemFile, "-subj", "/CN=id", "-days", "1", "-out", dir.File("id.pem")});
        const std::string text = Openssl({"x509", "-in", dir.File("id.pem"), "-noout", "-ext", "subjectKeyIdentifier"});
        const size_t colon = text.find("Identifier:");
        std::string hex;
        for (size_t i = colon == std::string::npos ? text.size() : colon + 11; i < text.size(); ++i)
            if (std::isxdigit(static_cast<unsigned char>(text[i])))
                hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
        return hex;
    }

private:
    void Finish(const tolvane_testing::TempDir& dir, const std::string& stem) {
        (void)dir;
        (void)stem;
        Openssl({"pkey", "-in", pemFile, "-outform", "DER", "-out", derFile});
        Openssl({"pkey", "-in", pemFile, "-pubout", "-out", publicFile});
        pem = tolvane_testing::ReadFile(pemFile);
        der = tolvane_testing::ReadFile(derFile);
    }
};

class KeyImportTest : public KeysTest {
protected:
    ProviderPkcs11& LoadAndLogin() {
        ProviderPkcs11& p = Load();
        p.GetCurrentCard().Login(QELCertMgrc::UserType::User);
        return p;
    }

    // The import; an exception fails the test with its text.
    KeyPtr Import(const SoftwareKey& key, Form form, const std::string& name, unsigned int flags) {
        try {
            return ImportOrThrow(key, form, name, flags);
        } catch (const qelstd::QELException& e) {
            ADD_FAILURE() << provider_tests::Utf8(e.ToString().c_str());
            return nullptr;
        }
    }

    KeyPtr ImportOrThrow(const SoftwareKey& key, Form form, const std::string& name, unsigned int flags) {
        switch (form) {
        case Form::Pem:
            return provider->ImportKey(qelstd::QELBasicString<char>(key.pem.c_str()), Wide(name), flags);
        case Form::Der:
            return provider->ImportKey(ToBytes(key.der), Wide(name), flags);
        case Form::Evp:
            break;
        }
        const qelssl::Owner<EVP_PKEY> evp = key.Evp();
        return provider->ImportKey(evp.get(), Wide(name), flags);
    }

    // A signature made by pkcs11-tool with the token key of the ID over
    // "the document", verified by openssl pkeyutl under the original public key.
    void SignOnTokenAndVerify(const std::string& idHex, bool rsa, const SoftwareKey& original) {
        tolvane_testing::TempDir dir;
        tolvane_testing::WriteFile(dir.File("data"), "the document");
        Openssl({"dgst", "-sha256", "-binary", "-out", dir.File("digest"), dir.File("data")});
        const tolvane_testing::ProcessResult signed_ =
            token->Tool({"--login", "--pin", token->UserPin(), "--sign", "--id", idHex, "--mechanism",
                         rsa ? "SHA256-RSA-PKCS" : "ECDSA", "--input-file", dir.File(rsa ? "data" : "digest"),
                         "--output-file", dir.File("sig"), "--signature-format", "openssl"});
        ASSERT_EQ(0, signed_.exitCode) << signed_.err;
        const std::string out = Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", original.publicFile, "-in",
                                         dir.File("digest"), "-sigfile", dir.File("sig"), "-pkeyopt", "digest:sha256"});
        EXPECT_NE(std::string::npos, out.find("Signature Verified Successfully")) << out;
    }

    // The private keys on the token, as pkcs11-tool lists them.
    size_t PrivateKeysOnToken() {
        const tolvane_testing::ProcessResult r =
            token->Tool({"--login", "--pin", token->UserPin(), "--list-objects", "--type", "privkey"});
        EXPECT_EQ(0, r.exitCode) << r.err;
        size_t count = 0;
        for (size_t at = r.out.find("Private Key Object"); at != std::string::npos;
             at = r.out.find("Private Key Object", at + 1))
            ++count;
        return count;
    }
};

}  // namespace

// Each row: a key from openssl genpkey imported in one form; both objects
// carry the name, the usages and access of the flags, the key material of
// the original and, as CKA_ID, the key's subject key identifier; the key
// comes back cached with the flags as key spec; a signature the token makes
// with it verifies under the original public key.
TEST_F(KeyImportTest, ImportTable) {
    ProviderPkcs11& p = LoadAndLogin();
    tolvane_testing::TempDir dir;
    const SoftwareKey rsa(dir, "rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    const SoftwareKey p256(dir, "p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    const SoftwareKey p384(dir, "p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    const struct {
        const SoftwareKey* key;
        const char* params;  // CKA_EC_PARAMS in hex; null for RSA
        Form form;
        unsigned int flags;
    } rows[] = {
        {&rsa, nullptr, Form::Pem, 0x1},
        {&rsa, nullptr, Form::Der, 0x23},
        {&rsa, nullptr, Form::Evp, 0x1},
        {&p256, "06082a8648ce3d030107", Form::Pem, 0x23},
        {&p256, "06082a8648ce3d030107", Form::Der, 0x1},
        {&p256, "06082a8648ce3d030107", Form::Evp, 0x23},
        {&p384, "06052b81040022", Form::Pem, 0x1},
        {&p384, "06052b81040022", Form::Der, 0x23},
        {&p384, "06052b81040022", Form::Evp, 0x1},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string name = "imported " + std::to_string(++n);
        SCOPED_TRACE(name + " flags " + std::to_string(row.flags));
        const bool isRsa = row.params == nullptr;
        KeyPtr key = Import(*row.key, row.form, name, row.flags);
        ASSERT_TRUE(key);
        EXPECT_EQ(Wide(name), key->GetName());
        EXPECT_EQ(static_cast<int>(row.flags), static_cast<int>(key->GetKeySpec()));
        bool cached = false;
        for (const KeyPtr& held : p.GetKeyCache().GetKeys())
            cached = cached || held == key;
        EXPECT_TRUE(cached);

        // The CKA_ID is the key identifier openssl computes for the key.
        const std::string id = IdHex(key);
        EXPECT_EQ(row.key->KeyIdentifier(dir), id);

        const bool sign = row.flags & 0x1, decrypt = row.flags & 0x2, exportable = row.flags & 0x20;
        // Rows of one key share the CKA_ID; the label tells their pairs apart.
        std::vector<ToolObject> pair;
        for (const ToolObject& object : WithId(ToolObjects(*token), id))
            if (object.label == name)
                pair.push_back(object);
        ASSERT_EQ(2u, pair.size());
        for (const ToolObject& object : pair) {
            const bool isPublic = object.kind.rfind("Public Key Object", 0) == 0;
            std::set<std::string> usage;
            if (sign)
                usage.insert(isPublic ? "verify" : "sign");
            if (decrypt)
                usage.insert(isPublic ? "encrypt" : "decrypt");
            if (usage.empty())
                usage.insert("none");
            EXPECT_EQ(usage, object.usage) << object.kind;
            if (isPublic) {
                if (isRsa) {
                    EXPECT_NE(std::string::npos, object.kind.find("RSA 2048 bits")) << object.kind;
                } else {
                    EXPECT_EQ(row.params, Lower(object.ecParams));
                    // The bare point (04, X, Y): the public key's last bytes
                    // in the SubjectPublicKeyInfo openssl writes.
                    Openssl({"pkey", "-pubin", "-in", row.key->publicFile, "-outform", "DER", "-out",
                             dir.File("spki.der")});
                    const std::string spki = tolvane_testing::ReadFile(dir.File("spki.der"));
                    const size_t pointLength = std::string(row.params).size() == 20 ? 65 : 97;
                    EXPECT_EQ(tolvane_testing::HexLower(spki.substr(spki.size() - pointLength)), Lower(object.ecPoint));
                }
            } else {
                EXPECT_EQ(!exportable, object.access.count("sensitive") == 1) << object.kind;
                EXPECT_EQ(exportable, object.access.count("extractable") == 1) << object.kind;
            }
        }
        SignOnTokenAndVerify(id, isRsa, *row.key);
    }

    // The same key pair imported twice under one name: two pairs, one label.
    KeyPtr again = Import(rsa, Form::Pem, "imported 1", 0x1);
    ASSERT_TRUE(again);
    size_t labelled = 0;
    for (const ToolObject& object : ToolObjects(*token))
        labelled += object.label == "imported 1" ? 1 : 0;
    EXPECT_EQ(4u, labelled);
}

// Keys that are not imported: an empty result, the error line, nothing on
// the token and nothing cached. A key whose scalar has leading zero bits is
// written in fewer bytes and still signs.
TEST_F(KeyImportTest, RefusedKeysAndShortScalar) {
    ProviderPkcs11& p = LoadAndLogin();
    tolvane_testing::TempDir dir;
    Openssl({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "pbits:1024", "-pkeyopt", "qbits:160", "-out",
             dir.File("dsa-params.pem")});
    const SoftwareKey dsa(dir, "dsa", {"-paramfile", dir.File("dsa-params.pem")});
    const SoftwareKey rsa(dir, "rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});

    // The RSA key with its private exponent changed: RSA_check_key refuses it.
    const qelssl::Owner<EVP_PKEY> good = rsa.Evp();
    const qelssl::Owner<RSA> parts(EVP_PKEY_get1_RSA(good.get()));
    ASSERT_TRUE(parts);
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    RSA_get0_key(parts.get(), &n, &e, &d);
    qelssl::Owner<RSA> broken(RSA_new());
    qelssl::Owner<BIGNUM> wrongD(BN_dup(d));
    BN_add_word(wrongD.get(), 2);
    ASSERT_EQ(1, RSA_set0_key(broken.get(), BN_dup(n), BN_dup(e), wrongD.release()));
    qelssl::Owner<EVP_PKEY> brokenKey(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_assign_RSA(brokenKey.get(), broken.release()));

    // An encrypted key: read without password, so not read at all (and no
    // prompt on the terminal).
    Openssl({"pkey", "-in", rsa.pemFile, "-aes128", "-passout", "pass:secret", "-out", dir.File("locked.pem")});
    const std::string locked = tolvane_testing::ReadFile(dir.File("locked.pem"));

    tolvane_testing::LibraryLog log(2);
    const std::vector<std::pair<std::string, std::function<KeyPtr()>>> refused = {
        {"DSA", [&] { return Import(dsa, Form::Pem, "dsa", 0x1); }},
        {"broken RSA", [&] { return p.ImportKey(brokenKey.get(), L"broken", 0x1); }},
        {"encrypted PEM", [&] { return p.ImportKey(qelstd::QELBasicString<char>(locked.c_str()), L"locked", 0x1); }},
        {"garbage DER", [&] { return p.ImportKey(ToBytes("not a key"), L"garbage", 0x1); }},
        {"null", [&] { return p.ImportKey(static_cast<EVP_PKEY*>(nullptr), L"none", 0x1); }},
    };
    for (const auto& [what, import] : refused) {
        SCOPED_TRACE(what);
        log.Clear();
        EXPECT_FALSE(import());
        const std::vector<std::wstring> errors = log.Lines(2);
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::wstring::npos, errors[0].find(L"Imported key has wrong type or is not valid!"));
    }
    EXPECT_TRUE(p.GetKeyCache().GetKeys().empty());
    EXPECT_EQ(0u, PrivateKeysOnToken());

    // A P-256 scalar below 2^248: 31 bytes on the token.
    const qelssl::Owner<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    const qelssl::Owner<BIGNUM> scalar(BN_new());
    ASSERT_EQ(1, BN_rand(scalar.get(), 248, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
    BN_clear_bit(scalar.get(), 247);
    ASSERT_LT(BN_num_bytes(scalar.get()), 32);
    const qelssl::Owner<EC_POINT> point(EC_POINT_new(EC_KEY_get0_group(ec.get())));
    ASSERT_EQ(1, EC_POINT_mul(EC_KEY_get0_group(ec.get()), point.get(), scalar.get(), nullptr, nullptr, nullptr));
    ASSERT_EQ(1, EC_KEY_set_private_key(ec.get(), scalar.get()));
    ASSERT_EQ(1, EC_KEY_set_public_key(ec.get(), point.get()));
    const qelssl::Owner<EVP_PKEY> shortKey(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set1_EC_KEY(shortKey.get(), ec.get()));
    const SoftwareKey leadingZeros(dir, "short", shortKey.get());
    KeyPtr key = Import(leadingZeros, Form::Pem, "short scalar", 0x1);
    ASSERT_TRUE(key);
    SignOnTokenAndVerify(IdHex(key), false, leadingZeros);
}

// The public-key object fails after the private-key object was made: the
// private key goes again, whatever the failure. A full card runs the
// deletion before an import (operation 2, no parent, not "one deletion is
// enough") and the whole import again after each deletion that removed
// something; at the end the card holds exactly one pair.
TEST_F(KeyImportTest, FailuresAndFullCard) {
    ProviderPkcs11& p = LoadAndLogin();
    tolvane_testing::TempDir dir;
    const SoftwareKey key(dir, "p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    std::vector<TolvaneLib::AutomaticDeletionRequest> requests;
    std::vector<int> answers;
    TolvaneLib::SetAutomaticDeletionHook([&](const TolvaneLib::AutomaticDeletionRequest& r) {
        requests.push_back(r);
        const int answer = answers.empty() ? 0 : answers.front();
        if (!answers.empty())
            answers.erase(answers.begin());
        return answer;
    });

    // The import does not log in: logged out, the token refuses the private
    // object, and the access layer's exception passes unchanged.
    p.GetCurrentCard().Logout();
    const int pins = pinRequests;
    EXPECT_THROW(
        {
            try {
                ImportOrThrow(key, Form::Pem, "logged out", 0x1);
            } catch (const TolvaneLib::TolvaneException&) {
                ADD_FAILURE() << "converted into a TolvaneException";
            }
        },
        qelstd::QELException);
    EXPECT_EQ(pins, pinRequests);
    EXPECT_TRUE(requests.empty());
    p.GetCurrentCard().Login(QELCertMgrc::UserType::User);

    // The public object refused by the token (general error, then full):
    // no private key is left behind.
    for (const char* rv : {"0x5", "0x31"}) {
        SCOPED_TRACE(rv);
        requests.clear();
        control->Configure(std::string("reset\ninject C_CreateObject ") + rv + " 1 1");
        bool threw = false;
        try {
            ImportOrThrow(key, Form::Der, "orphan", 0x1);
        } catch (const TolvaneLib::TolvaneException& e) {
            threw = true;
            EXPECT_EQ(229, e.GetErrorNumber());
            EXPECT_EQ(std::string(rv), "0x31");
        } catch (const qelstd::QELException&) {
            threw = true;
            EXPECT_EQ(std::string(rv), "0x5");
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(0u, PrivateKeysOnToken());
        // A full card with a deletion that removed nothing: the 229 after one
        // deletion request.
        EXPECT_EQ(std::string(rv) == "0x31" ? 1u : 0u, requests.size());
    }
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(TolvaneLib::AutomaticDeletionRequest::BeforeImport, requests[0].operation);
    EXPECT_EQ(p.m_name, requests[0].providerName);
    EXPECT_EQ(p.GetReaderName(), requests[0].readerName);
    EXPECT_EQ(nullptr, requests[0].parent);
    EXPECT_FALSE(requests[0].once);

    // The public object finds the card full once: its private object goes,
    // one deletion, the whole import again, exactly one pair.
    requests.clear();
    answers = {1};
    control->Configure("reset\ninject C_CreateObject 0x31 1 1");
    KeyPtr imported = ImportOrThrow(key, Form::Pem, "after deletion", 0x1);
    ASSERT_TRUE(imported);
    EXPECT_EQ(1u, requests.size());
    EXPECT_EQ(1u, PrivateKeysOnToken());
    EXPECT_EQ(2u, WithId(ToolObjects(*token), IdHex(imported)).size());
    EXPECT_EQ(1u, p.GetKeyCache().GetKeys().size());

    // Full three times in a row: a deletion after each, then the fourth
    // attempt makes the second pair.
    requests.clear();
    answers = {1, 2, 1};
    control->Configure("reset\ninject C_CreateObject 0x31 3");
    KeyPtr second = ImportOrThrow(key, Form::Pem, "third retry", 0x1);
    ASSERT_TRUE(second);
    EXPECT_EQ(3u, requests.size());
    EXPECT_EQ(2u, PrivateKeysOnToken());
    EXPECT_EQ(2u, p.GetKeyCache().GetKeys().size());
}
