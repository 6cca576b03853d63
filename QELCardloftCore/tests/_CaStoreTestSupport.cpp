// Signed CA-certificate lists made with the openssl command, for the
// tests of the store and of the card classes that present it.
#include "CaStoreTestSupport.h"

#include <cstdint>
#include <stdexcept>

#include "CertTestSupport.h"
#include "QELCardloftCore/CACertStorage.h"
#include "tolvane_testing/common/Environment.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace cardloft_testing {

using tolvane_testing::OpensslOutput;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;

namespace {

std::string Base64(const std::string& bytes) {
    tolvane_testing::ProcessResult result = tolvane_testing::Run({"base64", "-w0"}, bytes);
    if (result.exitCode != 0)
        throw std::runtime_error("base64 failed");
    return result.out;
}

}  // namespace

const std::string& StoreHome() {
    static TempDir home;
    return home.Path();
}

void MakeStoreOnce() {
    static const bool made = [] {
        tolvane_testing::EnvOverride home("HOME", StoreHome());
        return Cardloft::Core::GetCACertStorage() != nullptr;
    }();
    (void)made;
}

const char* const kNames[3] = {"CA QEL 2019         ", "CA TVK              ", "CACertStorage       "};
const char* const kKeyIds[3] = {"0123456789ABCDEF0123456789ABCDEF01234567", "89ABCDEF0123456789ABCDEF0123456789ABCDEF",
                                "FEDCBA9876543210FEDCBA9876543210FEDCBA98"};

const std::vector<Signer>& Signers() {
    static TempDir dir;
    static const std::vector<Signer> signers = [] {
        std::vector<Signer> made;
        for (int index = 1; index <= 3; ++index) {
            Signer signer;
            signer.keyFile = dir.File("signer" + std::to_string(index) + ".pem");
            signer.publicFile = dir.File("signer" + std::to_string(index) + ".pub");
            OpensslOutput({"genrsa", "-out", signer.keyFile, "2048"});
            OpensslOutput({"rsa", "-in", signer.keyFile, "-pubout", "-out", signer.publicFile});
            signer.publicBase64 =
                Base64(OpensslOutput({"rsa", "-in", signer.keyFile, "-RSAPublicKey_out", "-outform", "DER"}));
            signer.privateBase64 =
                Base64(OpensslOutput({"rsa", "-in", signer.keyFile, "-traditional", "-outform", "DER"}));
            made.push_back(signer);
        }
        return made;
    }();
    return signers;
}

std::string SettingsIni() {
    std::string ini = "[CACertStorage]\n";
    for (int index = 0; index < 3; ++index) {
        const std::string number = std::to_string(index + 1);
        ini += "Signer" + number + "KeyId = " + kKeyIds[index] + "\n";
        ini += "Signer" + number + "PublicKey = " + Signers()[index].publicBase64 + "\n";
    }
    // In parts: the settings reader refuses lines of 1024 characters or more.
    const std::string& secret = Signers()[2].privateBase64;
    ini += "Signer3PrivateKey = " + secret.substr(0, 700) + "\n";
    ini += "Signer3PrivateKey2 = " + secret.substr(700, 700) + "\n";
    ini += "Signer3PrivateKey3 = " + secret.substr(1400) + "\n";
    return ini;
}

// The PEM text and DER of a fixture certificate, by the openssl command.
std::string PemOf(const std::string& stem) {
    return OpensslOutput({"x509", "-inform", "DER", "-in", CertFixture() + "/" + stem + ".der", "-outform", "PEM"});
}

// The list body as the store lays it out: four-space indents, `"pem": "..."`
// with line feeds escaped, "}," between objects, "[]" when empty, no line
// feed at the end.
std::string Layout(const std::vector<std::string>& pems) {
    if (pems.empty())
        return "[]";
    std::string body = "[\n";
    for (size_t index = 0; index < pems.size(); ++index) {
        std::string escaped;
        for (char c : pems[index])
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        body += "    {\n        \"pem\": \"" + escaped + "\"\n    }";
        body += index + 1 < pems.size() ? ",\n" : "\n";
    }
    return body + "]";
}

std::string BodyOf(const std::vector<std::string>& stems) {
    std::vector<std::string> pems;
    for (const std::string& stem : stems)
        pems.push_back(PemOf(stem));
    return Layout(pems);
}

// A list file: header bytes, then the signature openssl makes over the body.
std::string ListFile(const std::string& body, int signer, const std::string& keyId) {
    TempDir dir;
    WriteFile(dir.File("body"), body);
    const std::string signature =
        OpensslOutput({"dgst", "-sha256", "-sign", Signers()[signer].keyFile, dir.File("body")});
    std::string file = std::string("QELSIG1") + kNames[signer] + keyId;
    const auto length = static_cast<uint32_t>(signature.size());
    for (int shift = 0; shift < 32; shift += 8)
        file += static_cast<char>((length >> shift) & 0xFF);
    return file + signature + body;
}

std::string ListFile(const std::string& body, int signer) {
    return ListFile(body, signer, kKeyIds[signer]);
}

}  // namespace cardloft_testing
