/*
 * Supplies CMS tests with a small PKI, signer certificates with their private keys, and two
 * outside implementations, openssl and PKI.js, to check messages against. Pki creates the chain of
 * root, intermediate and signers on first use, and the other functions find its files by stem
 * through PkiFile. Signer, CertWithKey and SignerOf all end in WithKey, which joins a DER
 * certificate to a PEM key. The signing and verifying functions pass data through files in a
 * TempDir of their own and read the results back before returning.
 */
#include "CmsTestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/TempDir.h"

namespace cmstest {

using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::CryptKey;
using QELCrypt2Lib::X509Certificate;
using tolvane_testing::ReadFile;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;

namespace {

// Passes the size explicitly, so zero bytes inside binary data don't cut the string short.
std::string ToString(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// Without the environment variable, paths are relative to the current directory, so the tests then
// have to run from the source root.
std::string SourceDir() {
    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    return source ? source : ".";
}

}  // namespace

const std::string& Pki() {
    // The issue order follows the chain: root signs itself, inter is signed by root, and the
    // signers by inter, so each issuer's PEM file exists before it is needed.
    static const std::string dir = tolvane_testing::SharedFixtureDir("cms-signing", [](const std::string& d) {
        using crypttest::PkiSpec;
        using tolvane_testing::IssueCert;
        using tolvane_testing::MakeKey;
        const std::vector<std::string>& kCa = crypttest::kCaExtensionLines;
        const std::vector<std::string>& kEnd = crypttest::kSignerExtensionLines;
        const std::string k = d + "/";
        MakeKey(d, "root", "rsa");
        MakeKey(d, "inter", "rsa");
        MakeKey(d, "rsa", "rsa");
        MakeKey(d, "ec", "ec");
        MakeKey(d, "other", "ec");
        IssueCert(d, "root", k + "root.key", PkiSpec("/C=CZ/O=Tolvane Test/CN=CMS Root", kCa, "01"));
        IssueCert(d, "inter", k + "inter.key", PkiSpec("/C=CZ/O=Tolvane Test/CN=CMS Issuing CA", kCa, "02"),
                  k + "root.pem", k + "root.key");
        IssueCert(d, "rsa", k + "rsa.key", PkiSpec("/C=CZ/CN=RSA Signer", kEnd, "10"), k + "inter.pem",
                  k + "inter.key");
        IssueCert(d, "ec", k + "ec.key", PkiSpec("/C=CZ/CN=P-256 Signer", kEnd, "11"), k + "inter.pem",
                  k + "inter.key");
        IssueCert(d, "other", k + "other.key", PkiSpec("/C=CZ/CN=Second Signer", kEnd, "12"), k + "inter.pem",
                  k + "inter.key");
        // Reuses the key of ec, so there is no expired.key. Its validity ended in 2021, which lets
        // a test tell an expired signer from a bad signature.
        IssueCert(d, "expired", k + "ec.key",
                  PkiSpec("/C=CZ/CN=Expired Signer", kEnd, "13", "20200101000000Z", "20210101000000Z"), k + "inter.pem",
                  k + "inter.key");
    });
    return dir;
}

std::string PkiFile(const std::string& name) {
    return Pki() + "/" + name;
}

namespace {

X509Certificate WithKey(const std::string& der, const std::string& keyPath) {
    X509Certificate cert(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
    const std::string pem = ReadFile(keyPath);
    std::unique_ptr<CryptKey> key(new QELCrypt2Lib::CryptKeyRSA());
    // The PEM text isn't inspected for its key type: RSA is tried first, and a CryptException
    // leads to a second attempt as EC. If that fails too, its exception reaches the caller.
    try {
        key->ImportPEM(pem.c_str(), static_cast<const char*>(nullptr));
    } catch (const CryptException&) {
        key.reset(new QELCrypt2Lib::CryptKeyEC());
        key->ImportPEM(pem.c_str(), static_cast<const char*>(nullptr));
    }
    // Ownership stays with the unique_ptr, which destroys the key object when this function
    // returns.
    cert.SetPrivateKey(key.get());
    return cert;
}

}  // namespace

X509Certificate CertWithKey(const std::string& derPath, const std::string& keyPath) {
    return WithKey(ReadFile(derPath), keyPath);
}

// An empty keyStem means that key and certificate share a stem: "rsa" loads rsa.der and rsa.key.
// The expired certificate needs both names, "expired" and "ec".
X509Certificate Signer(const std::string& stem, const std::string& keyStem) {
    return CertWithKey(PkiFile(stem + ".der"), PkiFile((keyStem.empty() ? stem : keyStem) + ".key"));
}

X509Certificate SignerOf(const tolvane_testing::IssuedCert& issued) {
    return WithKey(issued.der, issued.keyPath);
}

// Loads the certificate without attaching a private key, for uses that need only its public part.
X509Certificate PlainCert(const std::string& stem) {
    const std::string der = ReadFile(PkiFile(stem + ".der"));
    return X509Certificate(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
}

Bytes OpensslSign(const std::string& signerStem, const std::string& content, const std::vector<std::string>& extra) {
    TempDir dir;
    WriteFile(dir.File("content.bin"), content);
    // OpensslOutput gets the arguments from the subcommand on, without the program name. With
    // -binary the content is signed byte for byte, with no line-end conversion. The signature is
    // detached unless extra contains -nodetach.
    std::vector<std::string> argv{"cms",
                                  "-sign",
                                  "-binary",
                                  "-in",
                                  dir.File("content.bin"),
                                  "-signer",
                                  PkiFile(signerStem + ".pem"),
                                  "-inkey",
                                  PkiFile(signerStem + ".key"),
                                  "-outform",
                                  "DER",
                                  "-out",
                                  dir.File("m.der")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    tolvane_testing::OpensslOutput(argv);
    const std::string der = ReadFile(dir.File("m.der"));
    return Bytes(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

// Returns the process result even when verification fails, so the caller has to check exitCode. An
// empty detachedContent means that the message carries its own content. The trusted argument is
// PEM text, not a path, and replaces the default root and intermediate.
tolvane_testing::ProcessResult OpensslVerify(const Bytes& der, const std::string& detachedContent,
                                             const std::vector<std::string>& extra, const std::string& trusted) {
    TempDir dir;
    WriteFile(dir.File("m.der"), ToString(der));
    // openssl cms takes no untrusted chain certificates when verifying: the
    // intermediate goes into the trusted file with the root.
    WriteFile(dir.File("ca.pem"),
              trusted.empty() ? ReadFile(PkiFile("root.pem")) + ReadFile(PkiFile("inter.pem")) : trusted);
    std::vector<std::string> argv{
        "openssl",         "cms",     "-verify",          "-binary", "-inform",          "DER", "-in",
        dir.File("m.der"), "-CAfile", dir.File("ca.pem"), "-out",    dir.File("out.bin")};
    if (!detachedContent.empty()) {
        WriteFile(dir.File("content.bin"), detachedContent);
        argv.insert(argv.end(), {"-content", dir.File("content.bin")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    tolvane_testing::ProcessResult r = tolvane_testing::Run(argv);
    // On success out holds the verified content in place of the process output; on failure it
    // keeps what openssl printed.
    if (r.exitCode == 0)
        r.out = ReadFile(dir.File("out.bin"));
    return r;
}

Bytes BytesOf(const std::string& text) {
    return Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexLower(bytes.GetData(), bytes.GetSize());
}

// Drops empty lines, so blank lines in tool output don't affect counts or comparisons.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::string TestToolPath(const std::string& name) {
    return SourceDir() + "/QELCrypt2/tests/" + name;
}

// The package.json file serves as the sign that the pkijs module is installed.
std::vector<tolvane_testing::Needed> PkijsNeeds() {
    using tolvane_testing::Needed;
    return {{Needed::Program, "node", "nodejs"},
            {Needed::File, SourceDir() + "/build/node/node_modules/pkijs/package.json", "npm"}};
}

// Reports a missing tool as a "failed: " text, like a rejected message, so a test that should be
// skipped instead has to check PkijsNeeds beforehand.
std::string PkijsVerify(const Bytes& der, const std::string& detachedContent) {
    const std::string modules = SourceDir() + "/build/node/node_modules";
    const std::string missing = tolvane_testing::Missing(PkijsNeeds());
    if (!missing.empty())
        return "failed: " + missing;
    TempDir dir;
    WriteFile(dir.File("m.der"), ToString(der));
    std::vector<std::string> argv{"node", TestToolPath("pkijs_verify.mjs"), modules, dir.File("m.der")};
    // The script gets a content path only for a detached signature; without it, the content has to
    // come from the message.
    if (!detachedContent.empty()) {
        WriteFile(dir.File("content.bin"), detachedContent);
        argv.push_back(dir.File("content.bin"));
    }
    const tolvane_testing::ProcessResult r = tolvane_testing::Run(argv);
    return r.exitCode == 0 ? "verified" : "failed: " + r.out + r.err;
}

// Checks many messages with one start of node. The result has one verdict for each message, in the
// same order, also when the whole run fails.
std::vector<std::string> PkijsVerifyEach(const std::vector<std::pair<Bytes, std::string>>& messages) {
    const std::string missing = tolvane_testing::Missing(PkijsNeeds());
    if (!missing.empty())
        return std::vector<std::string>(messages.size(), "failed: " + missing);
    TempDir dir;
    std::string list;
    for (size_t i = 0; i < messages.size(); ++i) {
        // The index keeps the file names apart. For a detached first message the list line is the
        // path of m0.der, a tab and the path of m0.content; otherwise it is the first path alone.
        const std::string stem = dir.File("m" + std::to_string(i));
        WriteFile(stem + ".der", ToString(messages[i].first));
        list += stem + ".der";
        if (!messages[i].second.empty()) {
            WriteFile(stem + ".content", messages[i].second);
            list += "\t" + stem + ".content";
        }
        list += '\n';
    }
    WriteFile(dir.File("list"), list);
    const tolvane_testing::ProcessResult r =
        tolvane_testing::Run({"node", TestToolPath("pkijs_verify.mjs"), SourceDir() + "/build/node/node_modules",
                              "--each", dir.File("list")});
    std::vector<std::string> verdicts;
    std::istringstream lines(r.out);
    // Empty lines are kept here, unlike in SplitLines, because a verdict is matched to its message
    // by position.
    for (std::string line; std::getline(lines, line);)
        verdicts.push_back(line);
    // With a different number of lines no verdict can be assigned to a message, so all of them
    // count as failed: three messages and two lines give three failures, each with the full
    // output.
    if (r.exitCode != 0 || verdicts.size() != messages.size())
        return std::vector<std::string>(
            messages.size(), "failed: PKI.js ended with " + std::to_string(r.exitCode) + ": " + r.out + r.err);
    return verdicts;
}

}  // namespace cmstest
