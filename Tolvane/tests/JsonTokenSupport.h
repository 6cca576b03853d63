#pragma once
// Shared by the JSON tests of certificates and keys on a token: a SoftHSM2
// token behind a copy of the test module that the provider manager discovers
// as the only provider, a user who picks that token and types its PIN, a
// root CA, and the token's objects written and read with pkcs11-tool (a
// PKCS#11 client we did not write).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "CertSupport.h"
#include "JsonSupport.h"
#include "ProviderSupport.h"
#include "QELCrypt2/QELCrypt2.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

namespace json_tests {

inline bool RequireTokenTools() {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::SoftHsmNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    needs.push_back({tolvane_testing::Needed::Program, "pkcs11-tool", "opensc"});
    needs.push_back({tolvane_testing::Needed::PythonModule, "PyKCS11", "python3-pykcs11"});
    return tolvane_testing::RequireBeforeTests(needs);
}

class JsonTokenTest : public ::testing::Test {
protected:
    static constexpr const char* kProvider = "Token provider";

    void SetUp() override {
        // The authority's extensions are known once the crypto library has
        // registered their objects, as Tolvane_Initialize does.
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        token = std::make_unique<tolvane_testing::SoftHsmToken>("tolvane");
        pin = token->UserPin();
        folders = std::make_unique<provider_tests::DiscoveryFolders>();
        const std::string module = tolvane_testing::TestPkcs11Module::CopyTo(modules.Path(), "token.so");
        control = std::make_unique<tolvane_testing::TestPkcs11Module>(module);
        // SoftHSM2 hands out objects in no fixed order; the module sorts
        // every search by CKA_LABEL, which makes the store's order that of the
        // labels.
        control->Configure("description " + std::string(kProvider));
        control->Configure("find-order label");
        folders->WriteModulesIni("[PKCS11]\nCardloftPath = " + module + "\n");
        hooks = std::make_unique<provider_tests::ScopedDialogHooks>(TolvaneLib::DialogHooks{
            [](TolvaneLib::CardList& cards) {
                for (auto& card : cards)
                    if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetTokenLabel() == L"tolvane")
                        return std::move(card);
                return std::unique_ptr<TolvaneLib::CardIdentifier>();
            },
            [this](int, int) { return provider_tests::Wide(pin); },
            {},
            {}});
        ASSERT_EQ(1, TolvaneLib::openssl_register_pkey_meths());
        ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true,"CodePage":"UTF-8"}})").result);
        pki = std::make_unique<cert_tests::SmallPki>();
    }
    void TearDown() override {
        Call(R"({"Method":"SetProperty","IN":{"Reset":true}})");
        hooks.reset();
        folders.reset();
        control.reset();
        token.reset();
    }

    // pkcs11-tool on the token, logged in; its standard output.
    std::string Tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"--login", "--pin", pin});
        const tolvane_testing::ProcessResult r = token->Tool(args);
        EXPECT_EQ(0, r.exitCode) << r.err << r.out;
        return r.out;
    }

    // An RSA key pair with the id (hexadecimal) and label, made with
    // PyKCS11: a signing key (CKA_VERIFY only; pkcs11-tool would leave
    // SoftHSM2's default CKA_ENCRYPT true) or, with `decrypt`, a sign/decrypt
    // key.
    void KeyPair(const std::string& id, const std::string& label, bool decrypt = false) {
        static const char kGenerate[] = R"(
import sys, PyKCS11
from PyKCS11 import *
lib = PyKCS11Lib()
lib.load(sys.argv[1])
slot = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == sys.argv[2]][0]
session = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
session.login(sys.argv[3])
kid, label, decrypt = list(bytes.fromhex(sys.argv[4])), sys.argv[5], sys.argv[6] == "1"
public = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, CK_TRUE), (CKA_MODULUS_BITS, 2048),
          (CKA_PUBLIC_EXPONENT, (1, 0, 1)), (CKA_VERIFY, CK_TRUE), (CKA_ENCRYPT, CK_TRUE if decrypt else CK_FALSE),
          (CKA_ID, kid), (CKA_LABEL, label)]
private = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, CK_TRUE), (CKA_PRIVATE, CK_TRUE),
           (CKA_SENSITIVE, CK_TRUE), (CKA_SIGN, CK_TRUE), (CKA_DECRYPT, CK_TRUE if decrypt else CK_FALSE),
           (CKA_ID, kid), (CKA_LABEL, label)]
session.generateKeyPair(public, private, mecha=MechanismRSAGENERATEKEYPAIR)
session.logout()
)";
        cert_tests::Python(kGenerate, {tolvane_testing::SoftHsmToken::ModulePath(), token->Label(), pin, id, label,
                                       decrypt ? "1" : "0"});
    }

    // The DER SubjectPublicKeyInfo of the public key with the id, in a file
    // of the test.
    std::string PublicKeyFile(const std::string& id) {
        const std::string file = dir.File("pub" + id + ".der");
        Tool({"--read-object", "--type", "pubkey", "--id", id, "--output-file", file});
        return file;
    }

    // A certificate object written with pkcs11-tool.
    void WriteCert(const tolvane_testing::OpensslCert& cert, const std::string& id, const std::string& label) {
        Tool({"--write-object", cert.derPath, "--type", "cert", "--id", id, "--label", label});
    }

    // A certificate from `issuer` for the token's public key with the id
    // (openssl x509 -force_pubkey over a request of a throw-away key).
    tolvane_testing::OpensslCert CertForKey(const std::string& id, const std::string& stem) {
        const std::string pub = dir.File(stem + ".pub.pem");
        tolvane_testing::OpensslOutput(
            {"pkey", "-pubin", "-inform", "DER", "-in", PublicKeyFile(id), "-outform", "PEM", "-out", pub});
        const std::string key = tolvane_testing::MakeKey(dir.Path(), stem + ".tmp", "ec");
        const std::string csr = dir.File(stem + ".csr");
        tolvane_testing::OpensslOutput({"req", "-new", "-key", key, "-subj", "/CN=" + stem, "-out", csr});
        const std::string ext = dir.File(stem + ".ext");
        tolvane_testing::WriteFile(ext,
                                   "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
                                   "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n");
        tolvane_testing::OpensslCert cert;
        cert.pemPath = dir.File(stem + ".pem");
        cert.derPath = dir.File(stem + ".der");
        tolvane_testing::OpensslOutput({"x509", "-req", "-in", csr, "-force_pubkey", pub, "-CA", pki->root.pemPath,
                                        "-CAkey", pki->rootKey, "-set_serial", std::to_string(++serial), "-days",
                                        "3650", "-extfile", ext, "-out", cert.pemPath});
        tolvane_testing::OpensslOutput({"x509", "-in", cert.pemPath, "-outform", "DER", "-out", cert.derPath});
        cert.der = tolvane_testing::ReadFile(cert.derPath);
        return cert;
    }

    // The labels of the token's objects of one type as pkcs11-tool lists
    // them, sorted (the order of the module's searches).
    std::vector<std::string> Labels(const std::string& type) {
        const std::string listed = Tool({"--list-objects", "--type", type});
        std::vector<std::string> labels;
        const std::string marker = "label:";
        for (size_t at = listed.find(marker); at != std::string::npos; at = listed.find(marker, at + 1)) {
            const size_t start = listed.find_first_not_of(' ', at + marker.size());
            labels.push_back(listed.substr(start, listed.find('\n', start) - start));
        }
        std::sort(labels.begin(), labels.end());
        return labels;
    }

    static std::string Pem(const tolvane_testing::OpensslCert& cert) { return tolvane_testing::ReadFile(cert.pemPath); }

    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    std::string pin;
    tolvane_testing::TempDir modules;
    tolvane_testing::TempDir dir;
    std::unique_ptr<provider_tests::DiscoveryFolders> folders;
    std::unique_ptr<tolvane_testing::TestPkcs11Module> control;
    std::unique_ptr<provider_tests::ScopedDialogHooks> hooks;
    std::unique_ptr<cert_tests::SmallPki> pki;
    int serial = 4096;
};

}  // namespace json_tests
