// RSA and ECC key material: the setter limits, PEM keys that the openssl
// command made and reads, no terminal prompt, and wiping.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QELCardloftCore/KeyParam.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;

const char kPass[] = "Heslo-1234";

void Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = tolvane_testing::Run(argv);
    if (result.exitCode != 0)
        throw std::runtime_error("openssl failed: " + result.err);
}

// Keys made once per build by the openssl command: rsa<bits>.pem (PKCS#8,
// e = 65537), rsa2048-e3.pem, rsa2048-e5bytes.pem (e = 2^32 + 1), and the
// 2048-bit key in the traditional form, plain and encrypted, and encrypted
// PKCS#8.
const std::string& Keys() {
    static const std::string dir = tolvane_testing::SharedFixtureDir("cardloft-rsa-keys", [](const std::string& d) {
        for (const char* bits : {"512", "1024", "2048", "4096", "8192"})
            Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", std::string("rsa_keygen_bits:") + bits, "-out",
                     d + "/rsa" + bits + ".pem"});
        Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt", "rsa_keygen_pubexp:3",
                 "-out", d + "/rsa2048-e3.pem"});
        Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt",
                 "rsa_keygen_pubexp:4294967297", "-out", d + "/rsa2048-e5bytes.pem"});
        const std::string source = d + "/rsa2048.pem";
        const std::string pass = std::string("pass:") + kPass;
        Openssl({"rsa", "-in", source, "-traditional", "-out", d + "/trad.pem"});
        Openssl({"rsa", "-in", source, "-traditional", "-des3", "-passout", pass, "-out", d + "/trad-des3.pem"});
        Openssl({"rsa", "-in", source, "-traditional", "-aes256", "-passout", pass, "-out", d + "/trad-aes256.pem"});
        Openssl({"pkcs8", "-topk8", "-in", source, "-v2", "des3", "-passout", pass, "-out", d + "/p8-des3.pem"});
        Openssl(
            {"pkcs8", "-topk8", "-in", source, "-v2", "aes-256-cbc", "-passout", pass, "-out", d + "/p8-aes256.pem"});
    });
    return dir;
}

std::wstring Wide(const std::string& path) {
    return std::wstring(path.begin(), path.end());
}

std::string Hex(const unsigned char* bytes, uint32_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint32_t i = 0; i < length; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

// The parts of `openssl rsa -text` as hex without leading zero bytes.
std::map<std::string, std::string> OpensslParts(const std::string& path, const std::string& pass = std::string()) {
    std::vector<std::string> argv{"openssl", "rsa", "-in", path, "-noout", "-text"};
    if (!pass.empty())
        argv.insert(argv.end(), {"-passin", "pass:" + pass});
    const auto result = tolvane_testing::Run(argv);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, std::string> parts;
    std::istringstream in(result.out);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            const size_t colon = line.find(':');
            current = line.substr(0, colon);
            if (current == "publicExponent") {
                // "publicExponent: 65537 (0x10001)"
                const size_t open = line.find("(0x");
                std::string hex = line.substr(open + 3, line.find(')') - open - 3);
                if (hex.size() % 2)
                    hex = "0" + hex;
                parts[current] = hex;
            }
            continue;
        }
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                parts[current] += static_cast<char>(std::tolower(c));
    }
    for (auto& [name, hex] : parts)
        while (hex.size() > 2 && hex.compare(0, 2, "00") == 0)
            hex.erase(0, 2);
    return parts;
}

void ExpectFieldsEqual(const RsaParam& key, const std::map<std::string, std::string>& parts) {
    EXPECT_EQ(Hex(key.GetModulus(), key.GetModulusLength()), parts.at("modulus"));
    EXPECT_EQ(Hex(key.GetExponent(), key.GetExponentLength()), parts.at("publicExponent"));
    EXPECT_EQ(Hex(key.GetD(), key.GetDLength()), parts.at("privateExponent"));
    EXPECT_EQ(Hex(key.GetP(), key.GetPLength()), parts.at("prime1"));
    EXPECT_EQ(Hex(key.GetQ(), key.GetQLength()), parts.at("prime2"));
    EXPECT_EQ(Hex(key.GetDP(), key.GetDPLength()), parts.at("exponent1"));
    EXPECT_EQ(Hex(key.GetDQ(), key.GetDQLength()), parts.at("exponent2"));
    EXPECT_EQ(Hex(key.GetInverseQ(), key.GetInverseQLength()), parts.at("coefficient"));
}

bool AllZero(const void* bytes, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i)
        if (p[i])
            return false;
    return true;
}

TEST(CoreKeyMaterial, SetterLimits) {
    RsaParam key;
    const std::vector<unsigned char> bytes(513, 0x5A);
    using Setter = int (RsaParam::*)(const unsigned char*, uint32_t);
    const struct {
        const char* name;
        Setter set;
        uint32_t limit;
    } setters[] = {
        {"P", &RsaParam::SetP, 256},
        {"Q", &RsaParam::SetQ, 256},
        {"InverseQ", &RsaParam::SetInverseQ, 256},
        {"DP", &RsaParam::SetDP, 256},
        {"DQ", &RsaParam::SetDQ, 256},
        {"Exponent", &RsaParam::SetExponent, 3},
        {"Modulus", &RsaParam::SetModulus, 512},
        {"D", &RsaParam::SetD, 512},
    };
    for (const auto& s : setters) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ((key.*s.set)(nullptr, 1), 101);
        EXPECT_EQ((key.*s.set)(bytes.data(), s.limit + 1), 106);
        EXPECT_EQ((key.*s.set)(bytes.data(), s.limit), 0);
        EXPECT_EQ((key.*s.set)(bytes.data(), 0), 0);
    }
    ASSERT_EQ(key.SetModulus(bytes.data(), 512), 0);
    EXPECT_EQ(key.GetModulusLength(), 512u);
    EXPECT_EQ(key.GetModulus()[511], 0x5A);

    EccParam ecc;
    EXPECT_EQ(ecc.GetCurveType(), 0);
    EXPECT_TRUE(ecc.IsEmpty());
    EXPECT_EQ(ecc.SetPublicKey(nullptr, 96), 101);
    EXPECT_EQ(ecc.SetPublicKey(bytes.data(), 133), 106);
    EXPECT_EQ(ecc.SetPrivateKey(bytes.data(), 67), 106);
    EXPECT_TRUE(ecc.IsEmpty());
    EXPECT_EQ(ecc.SetPublicKey(bytes.data(), 96), 0);
    EXPECT_FALSE(ecc.IsEmpty());
    EXPECT_EQ(ecc.SetPrivateKey(bytes.data(), 66), 0);
    EXPECT_EQ(ecc.GetPrivateKeyLength(), 66u);
    EccParam p384(CurveTypeSecp384r1);
    EXPECT_EQ(p384.GetCurveType(), CurveTypeSecp384r1);
    EXPECT_TRUE(p384.IsEmpty());

    ASSERT_NE(CurveInfo::GetByCurveType(CurveTypeSecp384r1), nullptr);
    EXPECT_EQ(CurveInfo::GetByCurveType(CurveTypeSecp384r1)->m_nid, 715);
    EXPECT_EQ(CurveInfo::GetByNID(715)->m_coordinateLength, 48u);
    EXPECT_EQ(CurveInfo::GetByNID(716), nullptr);
    EXPECT_EQ(CurveInfo::GetByCurveType(static_cast<CurveType>(2)), nullptr);

    const unsigned char source[] = {1, 2, 3};
    unsigned char target[3] = {};
    EXPECT_EQ(RsaParam::CopyAndReverseBytes(target, source, 3), 3u);
    EXPECT_EQ(target[0], 3);
    EXPECT_EQ(target[2], 1);
    EXPECT_EQ(RsaParam::CopyAndReverseBytes(target, source, 0), 0u);
    EXPECT_EQ(target[0], 3);
}

TEST(CoreKeyMaterial, SetFromBase64) {
    RsaParam key;
    const std::string tooLong(4 * 200, 'A');  // 600 bytes: more than any field
    key.SetFromBase64("AQID", "BAU=", "not base64!", "", nullptr, "AQAB", tooLong.c_str(), "AQAB\nAQAB");
    EXPECT_EQ(Hex(key.GetP(), key.GetPLength()), "010203");
    EXPECT_EQ(Hex(key.GetQ(), key.GetQLength()), "0405");
    EXPECT_EQ(key.GetInverseQLength(), 0u);
    EXPECT_EQ(key.GetDPLength(), 0u);
    EXPECT_EQ(key.GetDQLength(), 0u);
    EXPECT_EQ(Hex(key.GetExponent(), key.GetExponentLength()), "010001");
    EXPECT_EQ(key.GetModulusLength(), 0u);
    EXPECT_EQ(Hex(key.GetD(), key.GetDLength()), "010001010001");
}

TEST(CoreKeyMaterial, PemKeysOfTheOpensslCommand) {
    const std::string& dir = Keys();
    const struct {
        const char* file;
        const char* pass;
        int result;
        uint32_t modulusLength;
    } cases[] = {
        {"rsa512.pem", nullptr, 106, 0},          {"rsa1024.pem", nullptr, 0, 128},
        {"rsa2048.pem", nullptr, 0, 256},         {"rsa4096.pem", nullptr, 0, 512},
        {"rsa8192.pem", nullptr, 106, 0},         {"rsa2048-e3.pem", nullptr, 0, 256},
        {"rsa2048-e5bytes.pem", nullptr, 106, 0}, {"trad.pem", nullptr, 0, 256},
        {"trad-des3.pem", kPass, 0, 256},         {"trad-aes256.pem", kPass, 0, 256},
        {"p8-des3.pem", kPass, 0, 256},           {"p8-aes256.pem", kPass, 0, 256},
        {"p8-des3.pem", "wrong", 106, 0},         {"trad-des3.pem", "wrong", 106, 0},
        {"p8-aes256.pem", nullptr, 106, 0},       {"trad-des3.pem", nullptr, 106, 0},
        {"missing.pem", nullptr, 106, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/" + c.file;
        RsaParam key;
        // A failure also wipes what an earlier import left.
        ASSERT_EQ(key.FromPemPrivateKey(Wide(dir + "/rsa1024.pem").c_str(), nullptr), 0);
        ASSERT_EQ(key.FromPemPrivateKey(Wide(path).c_str(), c.pass), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(AllZero(&key, sizeof key));
            continue;
        }
        EXPECT_EQ(key.GetModulusLength(), c.modulusLength);
        EXPECT_EQ(key.GetPLength(), c.modulusLength / 2);
        EXPECT_EQ(key.GetQLength(), c.modulusLength / 2);
        ExpectFieldsEqual(key, OpensslParts(path, c.pass ? c.pass : ""));
    }
    RsaParam e3;
    ASSERT_EQ(e3.FromPemPrivateKey(Wide(dir + "/rsa2048-e3.pem").c_str(), nullptr), 0);
    EXPECT_EQ(Hex(e3.GetExponent(), e3.GetExponentLength()), "03");
    RsaParam f4;
    ASSERT_EQ(f4.FromPemPrivateKey(Wide(dir + "/rsa2048.pem").c_str(), nullptr), 0);
    EXPECT_EQ(Hex(f4.GetExponent(), f4.GetExponentLength()), "010001");
    EXPECT_EQ(f4.FromPemPrivateKey(nullptr, nullptr), 106);
}

TEST(CoreKeyMaterial, WrittenPemReadByOpenssl) {
    const std::string& dir = Keys();
    const std::string source = dir + "/rsa2048.pem";
    RsaParam key;
    ASSERT_EQ(key.FromPemPrivateKey(Wide(source).c_str(), nullptr), 0);
    const auto modulus = tolvane_testing::Run({"openssl", "rsa", "-in", source, "-noout", "-modulus"});
    ASSERT_EQ(modulus.exitCode, 0);
    tolvane_testing::TempDir out;
    tolvane_testing::ScopedUmask umask(0);
    for (const bool pkcs8 : {true, false}) {
        SCOPED_TRACE(pkcs8 ? "PKCS#8" : "traditional");
        const std::string path = out.File(pkcs8 ? "p8.pem" : "trad.pem");
        tolvane_testing::WriteFile(path, "an older, longer file that is replaced entirely");
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        ASSERT_EQ(key.ToPemPrivateKey(Wide(path).c_str(), kPass, pkcs8), 0);
        EXPECT_EQ(tolvane_testing::FileMode(path), 0600);
        const std::string text = tolvane_testing::ReadFile(path);
        if (pkcs8) {
            EXPECT_EQ(text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
            const auto parsed = tolvane_testing::Run({"openssl", "asn1parse", "-in", path});
            ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
            EXPECT_NE(parsed.out.find(":PBES2"), std::string::npos) << parsed.out;
            EXPECT_NE(parsed.out.find(":PBKDF2"), std::string::npos) << parsed.out;
            EXPECT_NE(parsed.out.find(":hmacWithSHA256"), std::string::npos) << parsed.out;
            EXPECT_NE(parsed.out.find(":des-ede3-cbc"), std::string::npos) << parsed.out;
        } else {
            EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
            EXPECT_NE(text.find("DEK-Info: DES-EDE3-CBC,"), std::string::npos);
        }
        const auto pkey =
            tolvane_testing::Run({"openssl", "pkey", "-in", path, "-passin", std::string("pass:") + kPass, "-noout"});
        EXPECT_EQ(pkey.exitCode, 0) << pkey.err;
        const auto written = tolvane_testing::Run(
            {"openssl", "rsa", "-in", path, "-passin", std::string("pass:") + kPass, "-noout", "-modulus"});
        EXPECT_EQ(written.out, modulus.out);
        const auto wrong = tolvane_testing::Run({"openssl", "pkey", "-in", path, "-passin", "pass:wrong", "-noout"});
        EXPECT_NE(wrong.exitCode, 0);

        RsaParam back;
        ASSERT_EQ(back.FromPemPrivateKey(Wide(path).c_str(), kPass), 0);
        EXPECT_EQ(std::memcmp(&back, &key, sizeof key), 0);
    }
    EXPECT_EQ(key.ToPemPrivateKey(Wide(out.File("nopass.pem")).c_str(), nullptr, true), 106);
    EXPECT_EQ(tolvane_testing::FileMode(out.File("nopass.pem")), -1);
    EXPECT_EQ(key.ToPemPrivateKey(Wide(out.File("no/folder.pem")).c_str(), kPass, true), 106);
    RsaParam empty;
    EXPECT_EQ(empty.ToPemPrivateKey(Wide(out.File("empty.pem")).c_str(), kPass, false), 106);
}

// A child with a pseudo-terminal as its controlling terminal: an encrypted
// key without a pass phrase fails at once and nothing is asked on it.
TEST(CoreKeyMaterial, NoPassPhrasePromptOnTheTerminal) {
    const std::string path = Keys() + "/trad-des3.pem";
    const std::wstring wide = Wide(path);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        RsaParam key;
        _exit(key.FromPemPrivateKey(wide.c_str(), nullptr) == 106 ? 0 : 1);
    }
    const auto start = std::chrono::steady_clock::now();
    std::string seen;
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 20) > 0 && (fd.revents & POLLIN)) {
            char buffer[256];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0)
                seen.append(buffer, static_cast<size_t>(got));
        }
        if (!exited && waitpid(child, &status, WNOHANG) == child)
            exited = true;
        if (exited && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200))
            break;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(master);
    ASSERT_TRUE(exited) << "the child waited for a pass phrase";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(elapsed, std::chrono::seconds(1) + std::chrono::milliseconds(200));
    EXPECT_EQ(seen, "");
}

// Destroying the key leaves only zero bytes where it lived.
TEST(CoreKeyMaterial, DestructionWipes) {
    alignas(RsaParam) unsigned char storage[sizeof(RsaParam)];
    RsaParam* key = new (storage) RsaParam;
    ASSERT_EQ(key->FromPemPrivateKey(Wide(Keys() + "/rsa2048.pem").c_str(), nullptr), 0);
    ASSERT_FALSE(AllZero(storage, sizeof storage));
    key->~RsaParam();
    EXPECT_TRUE(AllZero(storage, sizeof storage));

    alignas(EccParam) unsigned char eccStorage[sizeof(EccParam)];
    EccParam* ecc = new (eccStorage) EccParam(CurveTypeSecp384r1);
    const std::vector<unsigned char> value(48, 0x77);
    ASSERT_EQ(ecc->SetPrivateKey(value.data(), 48), 0);
    ecc->~EccParam();
    EXPECT_TRUE(AllZero(eccStorage, sizeof eccStorage));
}

}  // namespace
