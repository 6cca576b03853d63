/*
 * Sets up a token per test and gives the tests an independent view of its contents through
 * pkcs11-tool. KeysTest::SetUp makes the token, the test module and the PIN hook. A test then
 * calls Load before it uses Generate or the provider, because Load creates the manager, the
 * provider and the card. ToolObjects parses the tool's listing, WithId filters it, and
 * ToolPublicKey builds on both to obtain a public key without going through the provider. TearDown
 * releases things in the reverse order of creation.
 */
#pragma once
// Shared by the tests of keys on a SoftHSM2 token behind the test module:
// the fixture (a token, the test module, a PIN hook, a provider bound to the
// token), the openssl command, and the objects that pkcs11-tool lists.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ProviderSupport.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "Tolvane/AutomaticDeletion.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

namespace key_tests {

using provider_tests::ScopedDialogHooks;
using provider_tests::Wide;
using TolvaneLib::KeyPtr;
using TolvaneLib::PrivateKeyPkcs11;
using TolvaneLib::ProviderPkcs11;
using Bytes = qelstd::QELArray<unsigned char>;

constexpr const char* kLabel = "keys";
// Curves are given as dotted OIDs, the form that Generate hands to GenerateKeyECC;
// 1.2.840.10045.3.1.7 is prime256v1.
constexpr const char* kP256 = "1.2.840.10045.3.1.7";
constexpr const char* kP384 = "1.3.132.0.34";

inline std::string Bin(const Bytes& bytes) {
    // The explicit size keeps zero bytes inside the data, which a C-string constructor would stop
    // at.
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
}

inline Bytes ToBytes(const std::string& bytes) {
    return Bytes(qelstd::QELVector<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// What the key tests need: SoftHSM2 with its tools, and the openssl command.
inline std::vector<tolvane_testing::Needed> KeyTestNeeds() {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::SoftHsmNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    return needs;
}

// `length` bytes counting up from `start` (modulo 256): recognisable record
// contents.
inline std::string Pattern(size_t length, int start) {
    std::string bytes;
    // The cast keeps the low byte, so Pattern(3, 254) gives FE FF 00.
    for (size_t i = 0; i < length; ++i)
        bytes.push_back(static_cast<char>(start + i));
    return bytes;
}

// Returns stdout followed by stderr, so a test can look for a message in either. An unexpected
// exit code is a non-fatal failure, and the caller still gets the text. Pass expectedExit when the
// command is meant to fail.
inline std::string Openssl(const std::vector<std::string>& args, int expectedExit = 0) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult result = tolvane_testing::Run(argv);
    EXPECT_EQ(expectedExit, result.exitCode) << result.err << result.out;
    return result.out + result.err;
}

// DER SubjectPublicKeyInfo of an OpenSSL key.
inline std::string SpkiOf(EVP_PKEY* key) {
    // With a null output pointer i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free
    // below, which accepts null too. A null key or a failed encoding gives an empty string.
    unsigned char* der = nullptr;
    const int length = key ? i2d_PUBKEY(key, &der) : 0;
    std::string out = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)) : "";
    OPENSSL_free(der);
    return out;
}

// One object of "pkcs11-tool --list-objects".
struct ToolObject {
    std::string kind;  // "Private Key Object; RSA" ...
    std::string label, id;
    // Split by Items, so tests can compare them without regard to the order in which the tool
    // prints them.
    std::set<std::string> usage, access;
    std::string ecPoint, ecParams;  // hex, EC public keys only
};

// Splits at commas and strips leading spaces: "sign, verify" becomes {"sign", "verify"}. Blank
// items are dropped, so an empty list gives an empty set.
inline std::set<std::string> Items(const std::string& list) {
    std::set<std::string> items;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t first = item.find_first_not_of(' ');
        if (first != std::string::npos)
            items.insert(item.substr(first));
    }
    return items;
}

// Logs in with the user PIN so that private objects are listed as well. An unindented line opens a
// new object, and the indented lines after it fill in that object's fields.
inline std::vector<ToolObject> ToolObjects(tolvane_testing::SoftHsmToken& token) {
    const tolvane_testing::ProcessResult r = token.Tool({"--login", "--pin", token.UserPin(), "--list-objects"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    std::vector<ToolObject> objects;
    std::stringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ') {
            objects.push_back({line, "", "", {}, {}, "", ""});
            continue;
        }
        // Indented text ahead of the first heading belongs to no object.
        if (objects.empty())
            continue;
        // The split is at the first colon, so a value may contain colons itself.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // For a value of blanks find_first_not_of gives npos, and erase then empties the string.
        value.erase(0, value.find_first_not_of(' '));
        // Names are compared with their two-space indentation, so a field indented differently is
        // ignored.
        if (name == "  label")
            objects.back().label = value;
        else if (name == "  ID")
            objects.back().id = value;
        else if (name == "  Usage")
            objects.back().usage = Items(value);
        else if (name == "  Access")
            objects.back().access = Items(value);
        else if (name == "  EC_POINT")
            objects.back().ecPoint = value;
        else if (name == "  EC_PARAMS")
            objects.back().ecParams = value;
    }
    return objects;
}

// Returns a list because a private key and its public key can carry the same ID. The comparison is
// exact, including the case of the hex digits.
inline std::vector<ToolObject> WithId(const std::vector<ToolObject>& objects, const std::string& id) {
    std::vector<ToolObject> found;
    for (const ToolObject& object : objects)
        if (object.id == id)
            found.push_back(object);
    return found;
}

// The deletion entry of a test: records every request and answers the
// next count of `answers` (0 when they are used up), running `onDelete`
// first.
class DeletionDouble {
public:
    DeletionDouble() {
        // The hook captures this, so the object must stay at its address while the hook is set.
        // That is why copying is deleted and the destructor clears the hook.
        TolvaneLib::SetAutomaticDeletionHook([this](const TolvaneLib::AutomaticDeletionRequest& request) {
            requests.push_back(request);
            // Runs after the request is recorded but before an answer is taken, so the callback
            // can still change answers for this very request.
            if (onDelete)
                onDelete();
            if (answers.empty())
                return 0;
            const int answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        });
    }
    ~DeletionDouble() { TolvaneLib::SetAutomaticDeletionHook(nullptr); }
    DeletionDouble(const DeletionDouble&) = delete;
    DeletionDouble& operator=(const DeletionDouble&) = delete;

    std::vector<TolvaneLib::AutomaticDeletionRequest> requests;
    std::vector<int> answers;
    std::function<void()> onDelete;
};

class KeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        token = std::make_unique<tolvane_testing::SoftHsmToken>(kLabel);
        control = std::make_unique<tolvane_testing::TestPkcs11Module>();
        // Set before Load hands the module's path to the provider.
        control->Configure("record-templates");
        hooks = std::make_unique<ScopedDialogHooks>(TolvaneLib::DialogHooks{{},
                                                                            [this](int, int) {
                                                                                // Cancelled requests count too. onPin runs before
                                                                                // cancelPin is read, so it can turn the current
                                                                                // request into a cancel.
                                                                                ++pinRequests;
                                                                                if (onPin)
                                                                                    onPin();
                                                                                // An empty PIN is the user's cancel.
                                                                                return cancelPin
                                                                                           ? Wide("")
                                                                                           : Wide(token->UserPin());
                                                                            },
                                                                            {},
                                                                            {}});
    }
    void TearDown() override {
        // Cleared first, so that callbacks set by a test can't run while the objects they may
        // refer to are being destroyed.
        TolvaneLib::SetSignConfirmHook(nullptr);
        TolvaneLib::SetAutomaticDeletionHook(nullptr);
        // Null when the test did not call Load. The card goes out of use before card.reset,
        // because UseCard was given a raw pointer to it.
        if (provider)
            provider->RemoveCard();
        card.reset();
        provider.reset();
        manager.reset();
        hooks.reset();
        control.reset();
        token.reset();
    }

    // Call it once per test: a second call would destroy the manager while the provider built on
    // it still exists.
    ProviderPkcs11& Load() {
        manager = std::make_unique<QELCertMgrc::PKCS11ModuleManager>();
        provider = std::make_unique<ProviderPkcs11>(*manager, Wide(control->GetPath()));
        card = provider_tests::CardWithLabel(*provider, kLabel);
        EXPECT_TRUE(card);
        provider->UseCard(card.get());
        return *provider;
    }

    // sizeOrNothing matters for RSA and curve for EC; the other one is ignored. Load must have
    // run.
    KeyPtr Generate(bool rsa, int sizeOrNothing, const char* curve, const std::string& name, unsigned int flags) {
        return rsa ? provider->GenerateKeyRSA(0, sizeOrNothing, Wide(name), flags, nullptr)
                   : provider->GenerateKeyECC(0, curve, Wide(name), flags, nullptr);
    }

    // The reference cast throws std::bad_cast if the provider returned another kind of key, so the
    // test fails at that point.
    PrivateKeyPkcs11& Pkcs11(const KeyPtr& key) { return dynamic_cast<PrivateKeyPkcs11&>(*key); }

    std::string IdHex(const KeyPtr& key) { return provider_tests::Utf8(key->GetKeyID().c_str()); }

    // The public key of the ID as pkcs11-tool exports it (DER SPKI). This
    // pkcs11-tool cannot export EC keys with OpenSSL 3.0: for them the SPKI
    // (RFC 5480) is put around the CKA_EC_PARAMS and CKA_EC_POINT it lists.
    std::string ToolPublicKey(const std::string& idHex) {
        // An object with an EC_POINT marks an EC key. RSA keys have none and fall through to the
        // tool's own export.
        for (const ToolObject& object : WithId(ToolObjects(*token), idHex)) {
            if (object.ecPoint.empty())
                continue;
            const std::string wrapped = tolvane_testing::FromHex(object.ecPoint);
            // Removes the OCTET STRING header around the point. A 65-byte P-256 point starts with
            // 04 41, two bytes; from 128 bytes on the length takes the form 81 nn, making three.
            const std::string point = wrapped.substr(wrapped[1] == '\x81' ? 3 : 2);
            const std::string algorithm =
                tolvane_testing::FromHex("06072A8648CE3D0201") + tolvane_testing::FromHex(object.ecParams);
            // Writes one-byte lengths, so content must stay below 128 bytes. For P-256 the
            // algorithm is 19 bytes, the bit string 66 and the outer sequence 21 + 68 = 89. A
            // P-521 point of 133 bytes would need the long form.
            auto tlv = [](char tag, const std::string& content) {
                EXPECT_LT(content.size(), 128u);
                return std::string(1, tag) + static_cast<char>(content.size()) + content;
            };
            // The zero byte in front of the point is the BIT STRING's count of unused bits.
            return tlv('\x30', tlv('\x30', algorithm) + tlv('\x03', std::string(1, '\0') + point));
        }
        tolvane_testing::TempDir dir;
        const tolvane_testing::ProcessResult r =
            token->Tool({"--read-object", "--type", "pubkey", "--id", idHex, "--output-file", dir.File("pub.der")});
        EXPECT_EQ(0, r.exitCode) << r.err;
        // An empty result after a failed export makes the caller's comparison fail too.
        return r.exitCode == 0 ? tolvane_testing::ReadFile(dir.File("pub.der")) : std::string();
    }

    // Declared in order of creation, so implicit destruction would also run from card back to
    // token.
    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    std::unique_ptr<tolvane_testing::TestPkcs11Module> control;
    std::unique_ptr<ScopedDialogHooks> hooks;
    std::unique_ptr<QELCertMgrc::PKCS11ModuleManager> manager;
    std::unique_ptr<ProviderPkcs11> provider;
    std::unique_ptr<TolvaneLib::CardIdentifier> card;
    bool cancelPin = false;
    int pinRequests = 0;
    std::function<void()> onPin;
};

}  // namespace key_tests
