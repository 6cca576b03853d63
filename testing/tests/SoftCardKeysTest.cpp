// The software card's key pairs: key DFs built with the commands and bytes
// the Starcos card classes send, keys generated from the key pool and eSign
// key slots, driven by raw APDUs (in process, and through the private
// pcscd with pyscard) and judged by openssl and python3: signatures verify
// with openssl pkeyutl, cryptograms from openssl decipher, ECDH gives
// openssl's secret, the public-key files hold the pool keys, and the
// access rules and life cycles refuse what they should.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/InProcessPcsc.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/cards/KeyPool.h"
#include "tolvane_testing/pcscd/PcscRig.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/cards/StarcosKeys.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/cards/StarcosProfile.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace tolvane_testing;

const bool kNeeds = RequireBeforeTests([] {
    std::vector<Needed> needs = PythonToolNeeds();
    for (const Needed& needed : PcscNeeds())
        needs.push_back(needed);
    needs.push_back({Needed::Program, "openssl", "openssl"});
    return needs;
}());

const std::string kReader = "Tolvane Key Reader 0";

// Hex with blanks between groups, for the byte tables.
Bytes B(std::string hex) {
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    const std::string bytes = FromHex(hex);
    return Bytes(bytes.begin(), bytes.end());
}

std::string H(const Bytes& bytes) {
    return HexUpper(bytes.data(), bytes.size());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Two(size_t value) {
    return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

// A command APDU: short lengths when they fit, else extended (ISO/IEC
// 7816-4 5.1); `le` 0 for none, 256 or 65536 for the whole answer.
Bytes Apdu(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, const Bytes& data = {},
           size_t le = 0) {
    Bytes out{cla, ins, p1, p2};
    const bool extended = data.size() > 255 || le > 256;
    if (!data.empty()) {
        if (extended) {
            out.push_back(0x00);
            out.insert(out.end(),
                       {static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size())});
        } else {
            out.push_back(static_cast<unsigned char>(data.size()));
        }
        out.insert(out.end(), data.begin(), data.end());
    }
    if (le) {
        if (extended) {
            if (data.empty())
                out.push_back(0x00);
            out.insert(out.end(),
                       {static_cast<unsigned char>((le >> 8) & 0xFF), static_cast<unsigned char>(le & 0xFF)});
        } else {
            out.push_back(static_cast<unsigned char>(le & 0xFF));
        }
    }
    return out;
}

struct Answer {
    Bytes data;
    unsigned int sw = 0;
};

using KeyDf = StarcosKeyDf;

class SoftCardKeys : public ::testing::Test {
protected:
    void SetUp() override {
        pcsc.AddReader(kReader);
        pcsc.Insert(kReader, card, InProcessPcsc::kT1);
        ASSERT_EQ(pcsc.SCardEstablishContext(2, nullptr, nullptr, &m_context), 0);
        unsigned int protocol = 0;
        ASSERT_EQ(pcsc.SCardConnect(m_context, kReader.c_str(), 2, InProcessPcsc::kT1, &m_handle, &protocol), 0);
    }
    void TearDown() override {
        pcsc.SCardDisconnect(m_handle, 0);
        pcsc.SCardReleaseContext(m_context);
    }

    Answer Send(const Bytes& command) {
        SCARD_IO_REQUEST pci{InProcessPcsc::kT1, sizeof(SCARD_IO_REQUEST)};
        unsigned char response[70000];
        unsigned int length = sizeof response;
        const int rc = pcsc.SCardTransmit(m_handle, &pci, command.data(), static_cast<unsigned int>(command.size()),
                                          nullptr, response, &length);
        EXPECT_EQ(rc, 0);
        Answer answer;
        if (rc != 0 || length < 2)
            return answer;
        answer.data.assign(response, response + length - 2);
        answer.sw = static_cast<unsigned int>(response[length - 2]) << 8 | response[length - 1];
        return answer;
    }
    unsigned int Sw(const Bytes& command) { return Send(command).sw; }
    void Ok(const Bytes& command) { ASSERT_EQ(Sw(command), 0x9000u) << H(command); }

    void SelectPath(const std::vector<uint16_t>& path) {
        Ok(B("00A4000C023F00"));
        for (size_t i = 0; i < path.size(); ++i)
            Ok(Apdu(0x00, 0xA4, i + 1 < path.size() ? 0x01 : 0x02, 0x0C, Two(path[i])));
    }
    void SelectDfPath(const std::vector<uint16_t>& path) {
        Ok(B("00A4000C023F00"));
        for (uint16_t id : path)
            Ok(Apdu(0x00, 0xA4, 0x01, 0x0C, Two(id)));
    }
    void Create(const Bytes& fcp, bool df, const std::vector<Bytes>& records = {}) {
        Ok(Apdu(0x00, 0xE0, df ? 0x38 : 0x00, 0x00, fcp));
        for (const Bytes& record : records)
            Ok(Apdu(0x00, 0xE2, 0x00, 0x00, record));
    }
    // The key DF's files and, when generating, GENERATE; the DF stays in its
    // creation state unless `activate`.
    void Build(const KeyDf& key, bool activate = true, const std::vector<Bytes>& importRecords = {}) {
        SelectDfPath(key.DataDf());
        for (const Bytes& command : key.Commands({}, importRecords))
            Ok(command);
        if (activate)
            Activate(key);
    }
    void Activate(const KeyDf& key) {
        SelectDfPath(key.Path(0));
        Ok(B("00440000"));
    }
    void Verify(int reference, const Bytes& pin) {
        Ok(Apdu(0x00, 0x20, 0x00, static_cast<unsigned char>(reference), pin));
    }
    void Login(StarcosKind kind) { Verify(StarcosPinReferences(kind).pin, StarcosPins{}.pin); }

    std::string File(const std::string& name, const Bytes& bytes) {
        const std::string path = m_dir.File(name);
        WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }
    Bytes Read(const std::string& name) {
        const std::string text = ReadFile(m_dir.File(name));
        return Bytes(text.begin(), text.end());
    }
    static void Tool(const std::vector<std::string>& argv, const std::string& expect = std::string()) {
        const ProcessResult result = tolvane_testing::Run(argv);
        EXPECT_EQ(result.exitCode, 0) << argv[0] << " " << argv[1] << ": " << result.err;
        if (!expect.empty()) {
            EXPECT_NE(result.out.find(expect), std::string::npos) << result.out << result.err;
        }
    }
    // The hash of the message under openssl's name of it.
    Bytes Digest(const std::string& hash) {
        const std::string message = File("message.txt", B("5369676E656420627920746865206B657920706F6F6C"));
        Tool({"openssl", "dgst", "-" + hash, "-binary", "-out", m_dir.File("digest.bin"), message});
        return Read("digest.bin");
    }
    // openssl pkeyutl -verify of `signature` over `digest` with the public
    // half of the pool key `keyFile`.
    void ExpectVerifies(const std::string& keyFile, const Bytes& digest, const Bytes& signature,
                        const std::vector<std::string>& options) {
        std::vector<std::string> argv{"openssl",  "pkeyutl",
                                      "-verify",  "-pubin",
                                      "-inkey",   PoolPublicKeyFile(keyFile),
                                      "-in",      File("digest.bin", digest),
                                      "-sigfile", File("signature.bin", signature)};
        for (const std::string& option : options)
            argv.insert(argv.end(), {"-pkeyopt", option});
        Tool(argv, "Signature Verified Successfully");
    }
    // r || s as DER (python3-asn1crypto), for openssl.
    Bytes EcdsaDer(const Bytes& plain) {
        const ProcessResult result =
            tolvane_testing::Run({"/usr/bin/python3", "-c",
                                  "import sys\nfrom asn1crypto.algos import DSASignature\n"
                                  "sys.stdout.write(DSASignature.from_p1363(bytes.fromhex(sys.argv[1])).dump().hex())",
                                  H(plain)});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return B(result.out);
    }
    Bytes Encrypt(const std::string& keyFile, const Bytes& plain, bool oaep) {
        std::vector<std::string> argv{"openssl",  "pkeyutl",
                                      "-encrypt", "-pubin",
                                      "-inkey",   PoolPublicKeyFile(keyFile),
                                      "-in",      File("plain.bin", plain),
                                      "-out",     m_dir.File("cryptogram.bin")};
        if (oaep)
            argv.insert(argv.end(), {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1"});
        Tool(argv);
        return Read("cryptogram.bin");
    }
    // The modulus of a pool key as openssl prints it.
    std::string Modulus(const std::string& keyFile) {
        const ProcessResult result = tolvane_testing::Run({"openssl", "rsa", "-in", keyFile, "-noout", "-modulus"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out.substr(result.out.find('=') + 1, result.out.size() - result.out.find('=') - 2);
    }
    // The uncompressed point (04 X Y) of a P-384 key, from openssl's DER.
    Bytes Point(const std::string& keyFile) {
        Tool({"openssl", "pkey", "-in", keyFile, "-pubout", "-outform", "DER", "-out", m_dir.File("spki.der")});
        const Bytes der = Read("spki.der");
        return Bytes(der.end() - 97, der.end());
    }
    Bytes ReadPublicFile(const std::vector<uint16_t>& path) {
        SelectPath(path);
        const Answer answer = Send(B("00B00000000000"));
        EXPECT_EQ(answer.sw, 0x9000u);
        return answer.data;
    }

    // How a signature is asked for: PSO HASH then COMPUTE DIGITAL
    // SIGNATURE, the signature command with the data in it, or INTERNAL
    // AUTHENTICATE.
    enum Mode { HashFirst, DataInCommand, InternalAuth };
    Answer SignWith(Mode mode, const Bytes& input) {
        switch (mode) {
        case HashFirst: {
            Bytes hash{0x90, static_cast<unsigned char>(input.size())};
            hash.insert(hash.end(), input.begin(), input.end());
            const unsigned int sw = Sw(Apdu(0x00, 0x2A, 0x90, 0xA0, hash));
            if (sw != 0x9000)
                return Answer{{}, sw};
            return Send(Apdu(0x00, 0x2A, 0x9E, 0x9A, {}, 65536));
        }
        case DataInCommand:
            return Send(Apdu(0x00, 0x2A, 0x9E, 0x9A, input, 65536));
        case InternalAuth:
            return Send(Apdu(0x00, 0x88, 0x00, 0x00, input, 256));
        }
        return {};
    }
    // The eSign application DF and, for slot keys, the slot's PIN.
    void GenerateInSlot(StarcosKind kind, unsigned char keyNumber) {
        SelectDfPath({0x0604});
        for (const IsoCard::KeySlot& slot : StarcosKeySlots(kind)) {
            if (slot.keyNumber != keyNumber)
                continue;
            Bytes mse = B("002241B6058403 80");
            mse.insert(mse.end(), {keyNumber, 0x00});
            if (slot.bits == 384) {
                mse[4] = 0x09;
                mse.insert(mse.end(), {0x89, 0x02, 0x43, 0x10});
            }
            Ok(mse);
            if (kind == StarcosKind::Starcos35eSign) {
                Ok(B("002241A40584030039 00"));
                Ok(B("00460200"));
            } else {
                Ok(B("0046C400"));
            }
            return;
        }
        FAIL() << "no slot " << static_cast<int>(keyNumber);
    }

    InProcessPcsc pcsc;
    IsoCard card{IsoCard::T1, true};
    TempDir m_dir;
    int m_context = 0;
    int m_handle = 0;
};

// Pool keys are openssl's own files; the pool's folder goes with the
// process, when it ends normally and when it dies of a signal.
TEST(KeyPool, KeysComeFromOpensslAndTheFolderGoesWithTheProcess) {
    TOLVANE_REQUIRE(PythonToolNeeds());
    struct Case {
        PoolKey kind;
        std::string text;
    };
    for (const Case& c :
         {Case{PoolKey::Rsa1024, "Private-Key: (1024 bit, 2 primes)"},
          Case{PoolKey::Rsa3072, "Private-Key: (3072 bit, 2 primes)"}, Case{PoolKey::P384, "NIST CURVE: P-384"}}) {
        const std::string first = NextPoolKey(c.kind);
        const std::string second = NextPoolKey(c.kind);
        EXPECT_NE(first, second);
        EXPECT_EQ(NextPoolKey(c.kind), first);  // handed out in turn
        const ProcessResult text = tolvane_testing::Run({"openssl", "pkey", "-in", first, "-noout", "-text"});
        EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    }
    for (const bool dies : {false, true}) {
        TempDir tmp;
        const pid_t child = fork();
        if (child == 0) {
            // A process of its own: the pool made afresh under this TMPDIR.
            setenv("TMPDIR", tmp.Path().c_str(), 1);
            setenv("TOLVANE_KEY_POOL_CHILD", dies ? "die" : "live", 1);
            execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=KeyPoolChild.*",
                  "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (dies)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(std::filesystem::is_empty(tmp.Path())) << (dies ? "after a death" : "after exit");
    }
}

// Run by the test above in a child process only.
TEST(KeyPoolChild, DISABLED_MakesAKeyThenEnds) {
    const char* how = std::getenv("TOLVANE_KEY_POOL_CHILD");
    ASSERT_NE(how, nullptr);
    const std::string key = NextPoolKey(PoolKey::Rsa1024);
    ASSERT_TRUE(std::filesystem::exists(key));
    if (std::string(how) == "die")
        std::abort();
}

// GENERATE writes the pool key into the public-key file in each profile's
// layout, and the private-key EF never reads.
TEST_F(SoftCardKeys, GenerateWritesThePublicKeyInEachLayout) {
    struct Case {
        const char* name;
        KeyDf key;
    };
    const Case cases[] = {
        {"3.0 RSA 1024", {StarcosKind::Starcos30, 0x0101, 1024}},
        {"3.5 RSA 2048", {StarcosKind::Starcos35, 0x0102, 2048}},
        {"3.5 eSign RSA 2048", {StarcosKind::Starcos35eSign, 0x0103, 2048}},
        {"3.7 RSA 4096", {StarcosKind::Starcos37, 0x0104, 4096}},
        {"3.7 P-384", {StarcosKind::Starcos37, 0x0105, 384}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayOutStarcos(card, c.key.kind);
        Build(c.key);
        const std::string pool = card.LastGeneratedKeyFile();
        ASSERT_FALSE(pool.empty());
        const Bytes content = ReadPublicFile(c.key.Path(0x0E01));
        ASSERT_EQ(content.size(), c.key.PublicSize());
        if (c.key.Ec()) {
            // 86 60 X Y, then C1 05 and the object identifier of secp384r1.
            const Bytes point = Point(pool);
            EXPECT_EQ(H(content), "8660" + H(Bytes(point.begin() + 1, point.end())) + "C1052B81040022");
        } else if (c.key.kind == StarcosKind::Starcos35eSign) {
            // The export data object: python3-asn1crypto's parser takes it
            // apart, openssl checks the card key's signature over B6 to C0.
            const std::string script = R"(
import sys
from asn1crypto import parser
def objects(data):
    out = []
    while data:
        cls, method, tag, header, contents, trailer = parser.parse(data)
        out.append(((cls << 6) | (method << 5) | tag if tag < 31 else tag, header, contents))
        data = data[len(header) + len(contents) + len(trailer):]
    return out
data = open(sys.argv[1], 'rb').read()
(a8, h, body), = objects(data.rstrip(b'\0'))
assert h[0] == 0xA8
parts = objects(body)
b6, key, c0, sig = parts
assert [p[1][0] for p in parts] == [0xB6, 0x7F, 0xC0, 0x9E]
(serial_tag, _, serial), = objects(b6[2])
(n_tag, nh, n), (e_tag, eh, e) = objects(key[2])
assert nh[0] == 0x81 and eh[0] == 0x82
signed = body[:len(body) - len(sig[1]) - len(sig[2])]
open(sys.argv[2], 'wb').write(signed)
open(sys.argv[3], 'wb').write(sig[2])
print(serial.hex().upper(), n.hex().upper(), e.hex().upper(), c0[2].hex().upper())
)";
            const ProcessResult parsed =
                tolvane_testing::Run({"/usr/bin/python3", "-c", script, File("export.bin", content),
                                      m_dir.File("signed.bin"), m_dir.File("sig.bin")});
            ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
            EXPECT_EQ(parsed.out, "544F4C56414E45000001 " + Modulus(pool) + " 010001 01\n");
            Tool({"openssl", "dgst", "-sha256", "-verify", PoolPublicKeyFile(CardTestKeyFile()), "-signature",
                  m_dir.File("sig.bin"), m_dir.File("signed.bin")},
                 "Verified OK");
        } else {
            // 81 82 n, 82 82 00 03 01 00 01, zeros where the file has room
            // left.
            const std::string plain = "8182" + H(Two(c.key.N())) + Modulus(pool) + "82820003010001";
            EXPECT_EQ(H(content), plain + std::string(2 * c.key.PublicSize() - plain.size(), '0'));
        }
        // The private key stays on the card: the private-key EF answers 6982
        // to both reading commands, the card holds the pool key there.
        SelectPath(c.key.Path(0x0F01));
        EXPECT_EQ(Sw(B("00B0000000")), 0x6982u);
        EXPECT_EQ(Sw(B("00B2010400")), 0x6982u);
        const std::string onCard = card.PrivateKeyPemAt(c.key.Path(0x0F01));
        EXPECT_EQ(tolvane_testing::Run({"openssl", "pkey", "-noout", "-text"}, onCard).out,
                  tolvane_testing::Run({"openssl", "pkey", "-in", pool, "-noout", "-text"}).out);
    }
}

}  // namespace

namespace {

// DER DigestInfo heads (RFC 8017 9.2 note 1) of the hashes signed raw.
const std::map<std::string, std::string> kDigestInfo{
    {"md5", "3020300C06082A864886F70D020505000410"},
    {"sha256", "3031300D060960864801650304020105000420"},
};

// Every signature form of the algorithm table, on application keys and
// eSign slots, checked by openssl pkeyutl -verify with the pool key.
TEST_F(SoftCardKeys, SignaturesOfTheAlgorithmTableVerifyWithOpenssl) {
    struct Case {
        std::string name;
        std::vector<std::string> environment;  // MSE SET commands
        std::string hash;                      // openssl's name
        Mode mode;
        std::vector<std::string> verify;  // pkeyutl options
    };
    struct Kind {
        StarcosKind kind;
        KeyDf key;
        unsigned char slot;  // 0: the key DF's key
        std::vector<Case> cases;
    };
    const std::vector<std::string> pss{"rsa_padding_mode:pss", "rsa_pss_saltlen:digest"};
    const auto with = [](std::vector<std::string> options, const std::string& hash) {
        options.push_back("digest:" + hash);
        return options;
    };
    std::vector<Case> pkcs1;
    const std::map<std::string, std::string> hashes{
        {"sha1", "10"}, {"sha224", "60"}, {"sha256", "30"}, {"sha384", "40"}, {"sha512", "50"}};
    for (const auto& [hash, byte] : hashes)
        pkcs1.push_back({"PKCS #1 v1.5 " + hash,
                         {"002241AA04890214" + byte, "002241B60A840380010089031323" + byte},
                         hash,
                         HashFirst,
                         with({}, hash)});
    pkcs1.push_back(
        {"INTERNAL AUTHENTICATE of an MD5 DigestInfo", {"002241A4058403800100"}, "md5", InternalAuth, with({}, "md5")});
    const Kind kinds[] = {
        {StarcosKind::Starcos35, {StarcosKind::Starcos35, 0x0201, 2048}, 0, pkcs1},
        {StarcosKind::Starcos35eSign,
         {},
         0x05,
         {{"PSS SHA-1 with slot key 05", {"002241B60A840380050089031333 10"}, "sha1", HashFirst, with(pss, "sha1")},
          {"PKCS #1 v1.5 SHA-512 with slot key 05",
           {"002241AA0489021450", "002241B60A840380050089031323 50"},
           "sha512",
           HashFirst,
           with({}, "sha512")}}},
        {StarcosKind::Starcos37,
         {StarcosKind::Starcos37, 0x0202, 4096},
         0,
         {{"PSS SHA-256",
           {"002241AA0489021430", "002241B60A840380010089031333 30"},
           "sha256",
           HashFirst,
           with(pss, "sha256")},
          {"PSS SHA-512",
           {"002241AA0489021450", "002241B60A840380010089031333 50"},
           "sha512",
           HashFirst,
           with(pss, "sha512")},
          {"raw PKCS #1 v1.5 of a SHA-256 DigestInfo",
           {"002241B6098403800100890213 23"},
           "sha256",
           DataInCommand,
           with({}, "sha256")}}},
        {StarcosKind::Starcos37,
         {StarcosKind::Starcos37, 0x0203, 384},
         0,
         {{"ECDSA SHA-384", {"002241AA0489021440", "002241B60A840380010089031335 40"}, "sha384", HashFirst, {}},
          {"ECDSA of a SHA-256 hash in the command", {"002241B6098403800100890213 35"}, "sha256", DataInCommand, {}}}},
        {StarcosKind::Starcos37,
         {},
         0x21,
         {{"ECDSA SHA-512 with slot key 21",
           {"002241AA0489021450", "002241B60A840380210089031335 50"},
           "sha512",
           HashFirst,
           {}}}},
    };
    for (const Kind& kind : kinds) {
        LayOutStarcos(card, kind.kind);
        if (kind.slot) {
            GenerateInSlot(kind.kind, kind.slot);
            const StarcosReferences pins = StarcosPinReferences(kind.kind);
            Verify(kind.slot == 0x05 ? pins.esign2 : pins.esign1, StarcosPins{}.pin);
        } else {
            Build(kind.key);
            Login(kind.kind);
        }
        const std::string pool = card.LastGeneratedKeyFile();
        for (const Case& c : kind.cases) {
            SCOPED_TRACE(c.name);
            if (!kind.slot)
                SelectDfPath(kind.key.Path(0));
            for (const std::string& command : c.environment)
                Ok(B(command));
            const Bytes digest = Digest(c.hash);
            const bool digestInfo = c.mode == InternalAuth ||
                                    (c.mode == DataInCommand && kDigestInfo.count(c.hash) && kind.key.bits != 384);
            const Bytes input = digestInfo ? Cat({B(kDigestInfo.at(c.hash)), digest}) : digest;
            const Answer signature = SignWith(c.mode, input);
            ASSERT_EQ(signature.sw, 0x9000u);
            const bool ec = kind.key.bits == 384 || kind.slot == 0x21;
            if (ec) {
                // r || s of 48 bytes each.
                ASSERT_EQ(signature.data.size(), 96u);
                ExpectVerifies(pool, digest, EcdsaDer(signature.data), c.verify);
            } else {
                ExpectVerifies(pool, digest, signature.data, c.verify);
            }
        }
    }
}

// Record 2 of the key's access rules, the slot PINs and the life cycles
// decide: each refusal, then the same command allowed once its condition
// holds.
TEST_F(SoftCardKeys, AccessRulesAndLifeCyclesRefuseKeyUse) {
    const Bytes digest = Digest("sha256");
    const Bytes hash = Cat({B("9020"), digest});
    const Bytes sign = B("002A9E9A000000");
    const Bytes pkcs1 = B("002241B60A8403800100890313 23 30");

    // No PIN yet: 6982 from the signature command, 9000 after VERIFY.
    LayOutStarcos(card, StarcosKind::Starcos35);
    const KeyDf full{StarcosKind::Starcos35, 0x0301, 1024};
    Build(full);
    const std::string fullPool = card.LastGeneratedKeyFile();
    SelectDfPath(full.Path(0));
    Ok(pkcs1);
    Ok(Apdu(0x00, 0x2A, 0x90, 0xA0, hash));
    EXPECT_EQ(Sw(sign), 0x6982u);
    Login(StarcosKind::Starcos35);
    Ok(Apdu(0x00, 0x2A, 0x90, 0xA0, hash));
    EXPECT_EQ(Sw(sign), 0x9000u);

    // A signature-only key signs but refuses to decipher, also with the PIN.
    const KeyDf signatureOnly{StarcosKind::Starcos35, 0x0302, 1024, true};
    Build(signatureOnly);
    const std::string pool = card.LastGeneratedKeyFile();
    SelectDfPath(signatureOnly.Path(0));
    Ok(B("002241B8058403800100"));
    const Bytes field = Cat({{0x81}, Encrypt(pool, B("0102030405"), false)});
    EXPECT_EQ(Sw(Apdu(0x00, 0x2A, 0x80, 0x86, field, 256)), 0x6982u);
    Ok(pkcs1);
    Ok(Apdu(0x00, 0x2A, 0x90, 0xA0, hash));
    EXPECT_EQ(Sw(sign), 0x9000u);
    // The full key deciphers the same kind of cryptogram.
    SelectDfPath(full.Path(0));
    Ok(B("002241B8058403800100"));
    const Answer plain =
        Send(Apdu(0x00, 0x2A, 0x80, 0x86, Cat({{0x81}, Encrypt(fullPool, B("0102030405"), false)}), 256));
    EXPECT_EQ(plain.sw, 0x9000u);
    EXPECT_EQ(H(plain.data), "0102030405");

    // A key DF still in its creation state: 6985 until ACTIVATE FILE.
    const KeyDf inactive{StarcosKind::Starcos35, 0x0303, 1024};
    Build(inactive, false);
    SelectDfPath(inactive.Path(0));
    Ok(pkcs1);
    Ok(Apdu(0x00, 0x2A, 0x90, 0xA0, hash));
    EXPECT_EQ(Sw(sign), 0x6985u);
    Ok(B("00440000"));
    Ok(Apdu(0x00, 0x2A, 0x90, 0xA0, hash));
    EXPECT_EQ(Sw(sign), 0x9000u);

    // 3.7 rules hold no INTERNAL AUTHENTICATE.
    LayOutStarcos(card, StarcosKind::Starcos37);
    const KeyDf key37{StarcosKind::Starcos37, 0x0304, 2048};
    Build(key37);
    Login(StarcosKind::Starcos37);
    SelectDfPath(key37.Path(0));
    Ok(B("002241A4058403800100"));
    EXPECT_EQ(Sw(Apdu(0x00, 0x88, 0x00, 0x00, Cat({B(kDigestInfo.at("sha256")), digest}), 256)), 0x6982u);

    // eSign slots: the slot's own PIN (the user PIN is not enough), and a
    // free slot's key is no key.
    LayOutStarcos(card, StarcosKind::Starcos35eSign);
    const StarcosReferences pins = StarcosPinReferences(StarcosKind::Starcos35eSign);
    GenerateInSlot(StarcosKind::Starcos35eSign, 0x04);
    Login(StarcosKind::Starcos35eSign);
    Ok(B("002241B60A840380040089031323 30"));
    Ok(Apdu(0x00, 0x2A, 0x90, 0xA0, hash));
    EXPECT_EQ(Sw(sign), 0x6982u);
    Verify(pins.esign1, StarcosPins{}.pin);
    Ok(Apdu(0x00, 0x2A, 0x90, 0xA0, hash));
    EXPECT_EQ(Sw(sign), 0x9000u);
    Verify(pins.esign2, StarcosPins{}.pin);
    Ok(B("002241B60A840380050089031323 30"));
    Ok(Apdu(0x00, 0x2A, 0x90, 0xA0, hash));
    EXPECT_EQ(Sw(sign), 0x6985u);
}

// PSO DECIPHER by the confidentiality template's algorithm reference:
// openssl's PKCS #1 v1.5 and OAEP cryptograms come back as the plaintext,
// in one extended command or chained with CLA 10; ECDH answers the X that
// openssl pkeyutl -derive gives.
TEST_F(SoftCardKeys, DecipherAndKeyAgreementGiveWhatOpensslGives) {
    const Bytes plain = B("546865207365637265742074686520636172642072657475726E73");
    struct Case {
        const char* name;
        KeyDf key;
        std::string environment;
        bool oaep;
        unsigned char indicator;
        bool chained;
    };
    const Case cases[] = {
        {"PKCS #1 v1.5, 2048, extended",
         {StarcosKind::Starcos35, 0x0401, 2048},
         "002241B8058403800100",
         false,
         0x81,
         false},
        {"PKCS #1 v1.5, 2048, chained",
         {StarcosKind::Starcos30, 0x0402, 2048},
         "002241B8058403800100",
         false,
         0x81,
         true},
        {"11 31, 1024",
         {StarcosKind::Starcos35eSign, 0x0403, 1024},
         "002241B809840380010089021131",
         false,
         0x81,
         false},
        {"OAEP 11 32 sent with 81",
         {StarcosKind::Starcos35eSign, 0x0404, 2048},
         "002241B809840380010089021132",
         true,
         0x81,
         true},
        {"OAEP 11 32 with 85, 4096",
         {StarcosKind::Starcos37, 0x0405, 4096},
         "002241B809840380010089021132",
         true,
         0x85,
         false},
        {"OAEP 11 32 with 85, 4096, chained",
         {StarcosKind::Starcos37, 0x0406, 4096},
         "002241B809840380010089021132",
         true,
         0x85,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayOutStarcos(card, c.key.kind);
        Build(c.key);
        const std::string pool = card.LastGeneratedKeyFile();
        Login(c.key.kind);
        SelectDfPath(c.key.Path(0));
        Ok(B(c.environment));
        const Bytes field = Cat({{c.indicator}, Encrypt(pool, plain, c.oaep)});
        Answer answer;
        if (c.chained) {
            // ISO/IEC 7816-4 5.1.1.1: every piece but the last with CLA 10.
            size_t at = 0;
            while (field.size() - at > 224) {
                Ok(Apdu(0x10, 0x2A, 0x80, 0x86, Bytes(field.begin() + at, field.begin() + at + 224)));
                at += 224;
            }
            answer = Send(Apdu(0x00, 0x2A, 0x80, 0x86, Bytes(field.begin() + at, field.end()), 256));
        } else {
            answer = Send(Apdu(0x00, 0x2A, 0x80, 0x86, field, 65536));
        }
        EXPECT_EQ(answer.sw, 0x9000u);
        EXPECT_EQ(H(answer.data), H(plain));
    }

    // ECDH (32 31) with a peer made by openssl: the peer's point in 9C.
    LayOutStarcos(card, StarcosKind::Starcos37);
    const KeyDf ec{StarcosKind::Starcos37, 0x0407, 384};
    Build(ec);
    const std::string pool = card.LastGeneratedKeyFile();
    Login(StarcosKind::Starcos37);
    SelectDfPath(ec.Path(0));
    Ok(B("002241B809840380010089023231"));
    const std::string peer = m_dir.File("peer.pem");
    Tool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", peer});
    Tool({"openssl", "pkeyutl", "-derive", "-inkey", peer, "-peerkey", PoolPublicKeyFile(pool), "-out",
          m_dir.File("secret.bin")});
    const Bytes secret = Read("secret.bin");
    for (const bool prefixed : {true, false}) {
        Bytes point = Point(peer);
        if (!prefixed)
            point.erase(point.begin());  // X and Y without the 04
        Bytes field{0x9C, 0x81, static_cast<unsigned char>(point.size())};
        field.insert(field.end(), point.begin(), point.end());
        if (point.size() < 0x80)
            field = Cat({{0x9C, static_cast<unsigned char>(point.size())}, point});
        const Answer answer = Send(Apdu(0x00, 0x2A, 0x80, 0xA6, field, 256));
        EXPECT_EQ(answer.sw, 0x9000u);
        EXPECT_EQ(H(answer.data), H(secret));
    }
}

// An import writes the components into the private-key EF's records (3.5:
// tag 81 length component, zeros up to the record size; 3.7: a DER length;
// EC: 99 and the scalar right-aligned); the card holds openssl's key
// unchanged, signs with it, and refuses GENERATE (no 46 in its rules).
TEST_F(SoftCardKeys, ImportedKeysArriveUnchanged) {
    const std::string script = R"(
import sys
from cryptography.hazmat.primitives.serialization import load_pem_private_key
key = load_pem_private_key(open(sys.argv[1], 'rb').read(), None)
numbers = key.private_numbers()
if hasattr(numbers, 'p'):
    values = [numbers.p, numbers.q, numbers.iqmp, numbers.dmp1, numbers.dmq1, numbers.public_numbers.e]
else:
    values = [numbers.private_value]
print(' '.join('%X' % v if len('%X' % v) % 2 == 0 else '0%X' % v for v in values))
)";
    struct Case {
        const char* name;
        KeyDf key;
        PoolKey kind;
    };
    const Case cases[] = {
        {"3.5 RSA 1024", {StarcosKind::Starcos35, 0x0501, 1024, false, false}, PoolKey::Rsa1024},
        {"3.7 RSA 2048", {StarcosKind::Starcos37, 0x0502, 2048, false, false}, PoolKey::Rsa2048},
        {"3.7 P-384", {StarcosKind::Starcos37, 0x0503, 384, false, false}, PoolKey::P384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = PoolKeyFile(c.kind, 1);
        const ProcessResult numbers = tolvane_testing::Run({"/usr/bin/python3", "-c", script, input});
        ASSERT_EQ(numbers.exitCode, 0) << numbers.err;
        std::vector<Bytes> values;
        for (size_t at = 0; at < numbers.out.size();) {
            const size_t end = numbers.out.find_first_of(" \n", at);
            values.push_back(B(numbers.out.substr(at, end - at)));
            at = end + 1;
        }
        std::vector<Bytes> records;
        if (c.key.Ec()) {
            ASSERT_EQ(values.size(), 1u);
            records.push_back(Cat({B("9930"), Bytes(48 - values[0].size(), 0x00), values[0]}));
        } else {
            ASSERT_EQ(values.size(), 6u);
            const unsigned char tags[] = {0x92, 0x93, 0x94, 0x95, 0x96};
            for (size_t i = 0; i < 5; ++i) {
                const Bytes length = c.key.kind == StarcosKind::Starcos37 && values[i].size() >= 0x80
                                         ? Bytes{0x81, static_cast<unsigned char>(values[i].size())}
                                     : c.key.kind == StarcosKind::Starcos37
                                         ? Bytes{static_cast<unsigned char>(values[i].size())}
                                         : Bytes{0x81, static_cast<unsigned char>(values[i].size())};
                Bytes record = Cat({{tags[i]}, length, values[i]});
                record.resize(c.key.Rsz(), 0x00);
                records.push_back(record);
            }
            records.push_back(Cat({B("9781"), {static_cast<unsigned char>(values[5].size())}, values[5]}));
        }
        // The shared table writes the same records.
        EXPECT_EQ(c.key.ImportRecords(values), records);
        LayOutStarcos(card, c.key.kind);
        Build(c.key, true, records);
        // Every component the records carried, as openssl prints them; the
        // private exponent is not among them (the card derives one, which
        // openssl may have reduced by another modulus).
        const auto components = [](std::string text) {
            const size_t from = text.find("privateExponent:");
            if (from != std::string::npos)
                text.erase(from, text.find("prime1:") - from);
            return text;
        };
        EXPECT_EQ(components(tolvane_testing::Run({"openssl", "pkey", "-noout", "-text"},
                                                  card.PrivateKeyPemAt(c.key.Path(0x0F01)))
                                 .out),
                  components(tolvane_testing::Run({"openssl", "pkey", "-in", input, "-noout", "-text"}).out));
        Login(c.key.kind);
        SelectDfPath(c.key.Path(0));
        const Bytes digest = Digest("sha384");
        Ok(B(c.key.Ec() ? "002241B60A840380010089031335 40" : "002241B60A840380010089031323 40"));
        const Answer signature = SignWith(HashFirst, digest);
        ASSERT_EQ(signature.sw, 0x9000u);
        if (c.key.Ec())
            ExpectVerifies(input, digest, EcdsaDer(signature.data), {});
        else
            ExpectVerifies(input, digest, signature.data, {"digest:sha384"});
        Ok(B(c.key.Ec() ? "002241B609840380010089024310" : "002241B6058403800100"));
        EXPECT_EQ(Sw(B("0046C400")), 0x6982u);
    }
}

// The eSign slots' life cycles: 0C free, 05 once GENERATE filled a slot,
// 0C again after TERMINATE, which also takes the key away; on 3.5 eSign
// the slot's key description (0604/0013, third object 8A) shows it.
TEST_F(SoftCardKeys, SlotsGoFromFreeToTakenAndBackByTerminate) {
    const auto lifeCycle = [this](unsigned char record) {
        SelectPath({0x0604, 0x0013});
        const Answer answer = Send(Apdu(0x00, 0xB2, record, 0x04, {}, 256));
        EXPECT_EQ(answer.sw, 0x9000u);
        // 94 06 ..., D0 08 ..., then 8A 01 and the state.
        return answer.data.size() > 20 ? H(Bytes(answer.data.begin() + 18, answer.data.begin() + 21)) : std::string();
    };
    LayOutStarcos(card, StarcosKind::Starcos35eSign);
    EXPECT_EQ(lifeCycle(1), "8A010C");
    EXPECT_EQ(lifeCycle(4), "8A010C");
    GenerateInSlot(StarcosKind::Starcos35eSign, 0x05);
    EXPECT_EQ(lifeCycle(1), "8A010C");
    EXPECT_EQ(lifeCycle(4), "8A0105");
    EXPECT_EQ(card.SlotLifeCycle(0x05), 0x05);
    EXPECT_FALSE(card.PrivateKeyPemAt({0x0604, 0x0F02}).empty());
    SelectDfPath({0x0604});
    Ok(B("00E6210007B60584038005 00"));
    EXPECT_EQ(lifeCycle(4), "8A010C");
    EXPECT_TRUE(card.PrivateKeyPemAt({0x0604, 0x0F02}).empty());
    Verify(StarcosPinReferences(StarcosKind::Starcos35eSign).esign2, StarcosPins{}.pin);
    Ok(B("002241B60A840380050089031323 30"));
    Ok(Apdu(0x00, 0x2A, 0x90, 0xA0, Cat({B("9020"), Digest("sha256")})));
    EXPECT_EQ(Sw(B("002A9E9A000000")), 0x6985u);

    // 3.7: every list's first slot, each with the key kind of its list; the
    // public-key EF in the plain layouts.
    LayOutStarcos(card, StarcosKind::Starcos37);
    for (const unsigned char number : {0x11, 0x15, 0x21}) {
        SCOPED_TRACE(static_cast<int>(number));
        EXPECT_EQ(card.SlotLifeCycle(number), 0x0C);
        GenerateInSlot(StarcosKind::Starcos37, number);
        EXPECT_EQ(card.SlotLifeCycle(number), 0x05);
        const Bytes content = ReadPublicFile({0x0604, static_cast<uint16_t>(0x0E00 | number)});
        const std::string pool = card.LastGeneratedKeyFile();
        if (number == 0x21) {
            const Bytes point = Point(pool);
            EXPECT_EQ(H(content), "8660" + H(Bytes(point.begin() + 1, point.end())) + "C1052B81040022");
        } else {
            EXPECT_EQ(H(content), "8182" + H(Two(number == 0x15 ? 512 : 256)) + Modulus(pool) + "82820003010001");
        }
        SelectDfPath({0x0604});
        Ok(Apdu(0x00, 0xE6, 0x21, 0x00, B("B6058403 80" + H({number}) + "00")));
        EXPECT_EQ(card.SlotLifeCycle(number), 0x0C);
    }
    // An EC slot needs the EC algorithm reference, an RSA slot refuses it.
    SelectDfPath({0x0604});
    Ok(B("002241B6058403802100"));
    EXPECT_EQ(Sw(B("0046C400")), 0x6A80u);
    Ok(B("002241B609840380110089024310"));
    EXPECT_EQ(Sw(B("0046C400")), 0x6A80u);
}

// Malformed or misplaced key commands get an ISO status word, never a crash
// or a key.
TEST_F(SoftCardKeys, BadKeyCommandsGetClearStatusWords) {
    LayOutStarcos(card, StarcosKind::Starcos37);
    const KeyDf rsa{StarcosKind::Starcos37, 0x0601, 2048};
    Build(rsa);
    const KeyDf ec{StarcosKind::Starcos37, 0x0602, 384};
    Build(ec);
    Login(StarcosKind::Starcos37);
    struct Case {
        const char* name;
        std::vector<uint16_t> df;  // selected first
        std::vector<std::string> before;
        std::string command;
        unsigned int sw;
    };
    const std::string hash32 = "002A90A0229020" + std::string(64, 'A');
    const Case cases[] = {
        {"a key number outside any key DF or slot", {0x3F50}, {}, "002241B6058403800100", 0x6A88},
        {"a key number no slot has", rsa.Path(0), {}, "002241B6058403800700", 0x6A88},
        {"a truncated key reference", rsa.Path(0), {}, "002241B60484038001", 0x6A80},
        {"an empty algorithm reference", rsa.Path(0), {}, "002241B60784038001008900", 0x6A80},
        {"an unknown hash template", rsa.Path(0), {}, "002241AA0489021499", 0x6A80},
        {"a hash of the wrong length",
         rsa.Path(0),
         {"002241B60A8403800100890313 23 40", hash32},
         "002A9E9A000000",
         0x6A80},
        {"PSS without a hash", rsa.Path(0), {"002241B609840380010089021333"}, "002A9E9A040102030400", 0x6A80},
        {"ECDSA asked of an RSA key",
         rsa.Path(0),
         {"002241B60A8403800100890313 35 30", hash32},
         "002A9E9A000000",
         0x6A80},
        {"a signature without a hash", rsa.Path(0), {"002241B60A8403800100890313 23 30"}, "002A9E9A000000", 0x6985},
        {"a padding indicator of 82", rsa.Path(0), {"002241B8058403800100"}, "002A80860382010200", 0x6A80},
        {"a cryptogram of the wrong length", rsa.Path(0), {"002241B8058403800100"}, "002A80860381010200", 0x6A80},
        {"a point off the curve",
         ec.Path(0),
         {"002241B809840380010089023231"},
         "002A80A6639C61 04" + std::string(192, '1') + "00",
         0x6A80},
        {"a point of 10 bytes",
         ec.Path(0),
         {"002241B809840380010089023231"},
         "002A80A60C9C0A0102030405060708090A00",
         0x6A80},
        {"a key-agreement field without 9C",
         ec.Path(0),
         {"002241B809840380010089023231"},
         "002A80A603810102 00",
         0x6A80},
        {"GENERATE of P1 80 with a key in files", rsa.Path(0), {"002241B6058403800100"}, "00468000", 0x6A86},
        {"GENERATE with data", rsa.Path(0), {"002241B6058403800100"}, "0046C4000101", 0x6700},
        {"TERMINATE without its template", rsa.Path(0), {}, "00E6210003840101", 0x6A80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelectDfPath(c.df);
        for (const std::string& command : c.before)
            Sw(B(command));
        EXPECT_EQ(Sw(B(c.command)), c.sw);
    }
    // Records that hold no key (truncated components) give no key.
    const KeyDf broken{StarcosKind::Starcos37, 0x0603, 2048, false, false};
    Build(broken, true, {B("92810A0102030405060708090A"), B("9381")});
    SelectDfPath(broken.Path(0));
    Ok(B("002241B60A8403800100890313 23 30"));
    Ok(B(hash32));
    EXPECT_EQ(Sw(B("002A9E9A000000")), 0x6A88u);
}

// The same key commands from pyscard through the private pcscd and vpcd: a
// 4096-bit key's OAEP cryptogram in one extended command and chained with
// CLA 10, and a PSS signature of 512 bytes asked for with an extended Le.
TEST_F(SoftCardKeys, PyscardThroughPcscdChainsAndUsesExtendedLengths) {
    std::string why;
    if (!CanRunPrivatePcscd(&why))
        GTEST_SKIP() << why;
    LayOutStarcos(card, StarcosKind::Starcos37);
    const KeyDf key{StarcosKind::Starcos37, 0x0701, 4096};
    Build(key);
    const std::string pool = card.LastGeneratedKeyFile();
    const Bytes plain = B("4F41455020766961207079736361726420616E642070637363");
    const Bytes field = Cat({{0x85}, Encrypt(pool, plain, true)});
    const Bytes digest = Digest("sha256");

    std::vector<std::string> apdus{H(Apdu(0x00, 0x20, 0x00, 0x06, StarcosPins{}.pin)), "00A4000C023F00"};
    for (uint16_t id : key.Path(0))
        apdus.push_back(H(Apdu(0x00, 0xA4, 0x01, 0x0C, Two(id))));
    apdus.push_back("002241B809840380010089021132");
    apdus.push_back(H(Apdu(0x00, 0x2A, 0x80, 0x86, field, 65536)));
    size_t at = 0;
    for (; field.size() - at > 224; at += 224)
        apdus.push_back(H(Apdu(0x10, 0x2A, 0x80, 0x86, Bytes(field.begin() + at, field.begin() + at + 224))));
    apdus.push_back(H(Apdu(0x00, 0x2A, 0x80, 0x86, Bytes(field.begin() + at, field.end()), 256)));
    apdus.push_back("002241AA0489021430");
    apdus.push_back("002241B60A840380010089031333 30");
    apdus.push_back(H(Apdu(0x00, 0x2A, 0x90, 0xA0, Cat({B("9020"), digest}))));
    apdus.push_back("002A9E9A000000");
    for (std::string& apdu : apdus)
        apdu.erase(std::remove(apdu.begin(), apdu.end(), ' '), apdu.end());

    PcscRig rig;
    VpcdCard slot(rig, 0x9C95, card);
    const VpcdReader reader{"Tolvane Key Reader", 0x9C95};
    rig.Start({reader});
    slot.Insert();
    ASSERT_TRUE(rig.WaitForCard(reader.Slot(0), true));
    const char script[] = R"(
import sys
from smartcard.System import readers
reader = [r for r in readers() if str(r) == sys.argv[1]][0]
connection = reader.createConnection()
connection.connect()
for apdu in sys.argv[2:]:
    data, sw1, sw2 = connection.transmit(list(bytes.fromhex(apdu)))
    print(bytes(data).hex().upper() + '%02X%02X' % (sw1, sw2))
)";
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script, reader.Slot(0)};
    argv.insert(argv.end(), apdus.begin(), apdus.end());
    const ProcessResult result = tolvane_testing::Run(argv);
    slot.Remove();
    rig.Stop();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    for (size_t from = 0; from < result.out.size();) {
        const size_t end = result.out.find('\n', from);
        lines.push_back(result.out.substr(from, end - from));
        from = end + 1;
    }
    ASSERT_EQ(lines.size(), apdus.size());
    const std::string decipherOne = lines[3 + key.Path(0).size()];
    EXPECT_EQ(decipherOne, H(plain) + "9000");
    EXPECT_EQ(lines[lines.size() - 5], H(plain) + "9000");  // the last chained piece
    const std::string signature = lines.back();
    ASSERT_EQ(signature.size(), 2 * 512 + 4u);
    EXPECT_EQ(signature.substr(1024), "9000");
    ExpectVerifies(pool, digest, B(signature.substr(0, 1024)),
                   {"rsa_padding_mode:pss", "rsa_pss_saltlen:digest", "digest:sha256"});
}

// The key-DF tables of testing/ against the numbers the classes' own
// description gives for them, and kept by the card as written.
TEST_F(SoftCardKeys, KeyDfTablesHoldTheStatedSizes) {
    // 3.0, flags 0: a 1024-bit key, records of 69 bytes, a private-key file
    // of 01 5F bytes, a public-key file of 139, access rule 2 of 62 bytes
    // (all four pieces), descriptions of 40 and 58 bytes.
    const KeyDf s30{StarcosKind::Starcos30, 0x1001, 1024};
    EXPECT_EQ(s30.Rsz(), 69u);
    EXPECT_NE(H(s30.PrivateFcp()).find("8502015F"), std::string::npos);
    EXPECT_EQ(s30.PublicSize(), 139u);
    EXPECT_NE(H(s30.PublicFcp()).find("8002008B"), std::string::npos);
    EXPECT_EQ(s30.Rules()[1].size(), 62u);
    EXPECT_EQ(s30.Descriptions()[0].size(), 40u);
    EXPECT_EQ(s30.Descriptions()[1].size(), 58u);
    // A signature-only key leaves out the decipher piece and the
    // decipher templates.
    const KeyDf signatureOnly{StarcosKind::Starcos35, 0x1002, 1024, true};
    EXPECT_EQ(H(signatureOnly.KeyRules()).find("2A8086"), std::string::npos);
    EXPECT_NE(H(KeyDf{StarcosKind::Starcos35, 0x1002, 1024}.KeyRules()).find("2A8086"), std::string::npos);
    for (const Bytes& description : signatureOnly.Descriptions())
        EXPECT_EQ(H(description).find("8902113"), std::string::npos) << H(description);
    // The FCP of 0013 gives the longest description and their sum, for
    // the full keys the fixed FCPs were written for.
    for (const KeyDf& key : {KeyDf{StarcosKind::Starcos30, 1, 1024}, KeyDf{StarcosKind::Starcos35, 1, 1024},
                             KeyDf{StarcosKind::Starcos35eSign, 1, 2048}, KeyDf{StarcosKind::Starcos37, 1, 2048},
                             KeyDf{StarcosKind::Starcos37, 1, 384}}) {
        size_t longest = 0, total = 0;
        for (const Bytes& description : key.Descriptions()) {
            longest = std::max(longest, description.size());
            total += description.size();
        }
        const Bytes fcp = key.DescriptionsFcp();
        EXPECT_EQ(fcp[7], longest) << H(fcp);
        EXPECT_EQ(static_cast<size_t>(fcp[15] << 8 | fcp[16]), total) << H(fcp);
        size_t rulesLongest = 0, rulesTotal = 0;
        for (const Bytes& rule : key.Rules()) {
            rulesLongest = std::max(rulesLongest, rule.size());
            rulesTotal += rule.size();
        }
        const Bytes rules = key.RulesFcp();
        EXPECT_EQ(rules[7], rulesLongest) << H(rules);
        EXPECT_EQ(rules[8], key.Rules().size()) << H(rules);
        EXPECT_EQ(rules[16], rulesTotal) << H(rules);
    }
    // A 2048-bit import writes its 267-byte public content as 255 bytes at
    // offset 0 and 12 at 255 on 3.0, in one extended command on 3.7.
    const Bytes content(267, 0x5A);
    const auto updates = [&content](const KeyDf& key) {
        std::vector<std::string> heads;
        for (const Bytes& command : key.Commands(content, key.Placeholders())) {
            if (command[1] == 0xD6)
                heads.push_back(H(Bytes(command.begin(), command.begin() + 7)));
        }
        return heads;
    };
    EXPECT_EQ(updates(KeyDf{StarcosKind::Starcos30, 1, 2048, false, false}),
              (std::vector<std::string>{"00D60000FF5A5A", "00D600FF0C5A5A"}));
    EXPECT_EQ(updates(KeyDf{StarcosKind::Starcos37, 1, 2048, false, false}),
              (std::vector<std::string>{"00D6000000010B"}));
    // The card keeps the access rules and descriptions as the commands
    // wrote them.
    LayOutStarcos(card, StarcosKind::Starcos35eSign);
    const KeyDf key{StarcosKind::Starcos35eSign, 0x1003, 2048};
    Build(key);
    EXPECT_EQ(card.RecordsAt(key.Path(0x0030)), key.Rules());
    EXPECT_EQ(card.RecordsAt(key.Path(0x0013)), key.Descriptions());
    EXPECT_TRUE(card.ActiveAt(key.Path(0)));
}

// A key pair that the personalisation wrote as files (the private key as
// DER PKCS #8 in 0F01) is used like a generated one once its key DF has its
// rules; a slot's key once the slot is marked taken.
TEST_F(SoftCardKeys, PersonalisedKeysSignUnderTheirRules) {
    LayOutStarcos(card, StarcosKind::Starcos37);
    const std::string rsa = PoolKeyFile(PoolKey::Rsa2048, 0);
    const KeyDf key{StarcosKind::Starcos37, 0x1101, 2048, false, false};
    StarcosKeyPairFiles files;
    files.keyDf = key.id;
    PersonaliseKeyPair(card, key.kind, rsa, files);
    Login(key.kind);
    const Bytes digest = Digest("sha256");
    const auto sign = [&](const std::string& environment) {
        Ok(B(environment));
        return SignWith(HashFirst, digest);
    };
    SelectDfPath(key.Path(0));
    EXPECT_EQ(sign("002241B60A8403800100890313 23 30").sw, 0x6982u);  // no rules yet
    AddStarcosKeyRules(card, key);
    SelectDfPath(key.Path(0));
    const Answer signature = sign("002241B60A8403800100890313 23 30");
    ASSERT_EQ(signature.sw, 0x9000u);
    ExpectVerifies(rsa, digest, signature.data, {"digest:sha256"});

    const std::string ec = PoolKeyFile(PoolKey::P384, 0);
    StarcosKeyPairFiles slot;
    slot.esign = true;
    slot.publicEf = 0x0E21;
    slot.privateEf = 0x0F21;
    slot.layout = StarcosKeyLayout::EcPoint;
    PersonaliseKeyPair(card, key.kind, ec, slot);
    Verify(StarcosPinReferences(key.kind).esign1, StarcosPins{}.pin);
    EXPECT_EQ(sign("002241B60A840380210089031335 30").sw, 0x6985u);  // the slot is still free
    card.SetSlotLifeCycle(0x21, 0x05);
    const Answer ecdsa = sign("002241B60A840380210089031335 30");
    ASSERT_EQ(ecdsa.sw, 0x9000u);
    ExpectVerifies(ec, digest, EcdsaDer(ecdsa.data), {});
}

// Mangled forms of every key command (bytes changed, cut off, appended;
// a fixed seed) each get a status word from the card and never a crash,
// under the sanitizers of the test build; the key DF works afterwards.
TEST_F(SoftCardKeys, MangledKeyCommandsAlwaysGetAStatusWord) {
    LayOutStarcos(card, StarcosKind::Starcos37);
    const KeyDf rsa{StarcosKind::Starcos37, 0x1201, 1024 * 2};
    const KeyDf ec{StarcosKind::Starcos37, 0x1202, 384};
    Build(rsa);
    Build(ec);
    Login(StarcosKind::Starcos37);
    const std::vector<std::string> seeds{
        "002241AA0489021430",
        "002241B60A840380010089031333 30",
        "002241B8098403800100890211 32",
        "002241B809840380010089023231",
        "002241A4058403800100",
        "002A90A0229020" + std::string(64, '1'),
        "002A9E9A000000",
        "002A9E9A0A0102030405060708090A00",
        "00880000050102030405 00",
        "002A80860581010203 0400",
        "002A80A6069C0404010203 00",
        "0046C400",
        "00460200",
        "00E6210007B60584038001 00",
        "00E6210007B60584038011 00",
    };
    std::mt19937 random(20261217);
    for (int round = 0; round < 3000; ++round) {
        Bytes command = B(seeds[random() % seeds.size()]);
        switch (random() % 4) {
        case 0:  // a byte of the length or data fields
            if (command.size() > 4)
                command[4 + random() % (command.size() - 4)] = static_cast<unsigned char>(random());
            break;
        case 1:  // cut off, down to a single byte
            command.resize(1 + random() % command.size());
            break;
        case 2:  // bytes appended
            for (size_t n = 1 + random() % 8; n > 0; --n)
                command.push_back(static_cast<unsigned char>(random()));
            break;
        default:  // P1 or P2
            command[2 + random() % 2] = static_cast<unsigned char>(random());
            break;
        }
        SelectDfPath(round % 2 ? rsa.Path(0) : ec.Path(0));
        const Answer answer = Send(command);
        ASSERT_NE(answer.sw, 0u) << H(command);
    }
    // A key a mangled TERMINATE may have taken is generated anew; it signs.
    Login(StarcosKind::Starcos37);
    SelectDfPath(rsa.Path(0));
    Ok(B("002241B6058403800100"));
    Ok(B("0046C400"));
    Ok(B("002241B60A8403800100890313 23 30"));
    const Bytes digest = Digest("sha256");
    const Answer signature = SignWith(HashFirst, digest);
    ASSERT_EQ(signature.sw, 0x9000u);
    ExpectVerifies(card.LastGeneratedKeyFile(), digest, signature.data, {"digest:sha256"});
}

}  // namespace
