// Key pairs generated and imported by the Starcos card classes, against the
// software card's profiles in-process: the commands that build the key DF
// equal the byte tables transcribed in testing/ (StarcosKeyDf), the public
// key read back equals the key the software card took from its pool (as
// openssl reads that file), an imported `openssl genpkey` key arrives on the
// card with the components openssl prints, the records, the roll-back of a
// failed generation, the import checks, and the eSign key slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "StarcosObjectTestSupport.h"
#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/KeyPool.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/cards/StarcosInProcess.h"
#include "tolvane_testing/cards/StarcosKeys.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using starcos_testing::EntriesOf;
using starcos_testing::HexOf;
using starcos_testing::kCounterEf;
using starcos_testing::KindName;
using starcos_testing::kKinds;
using starcos_testing::kPrivateKeyEf;
using starcos_testing::kPublicKeyEf;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::PoolKey;
using tolvane_testing::StarcosInProcess;
using tolvane_testing::StarcosKeyDf;
using tolvane_testing::StarcosKind;
using Path = std::vector<uint16_t>;

const bool kTools = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"},
                                                         {tolvane_testing::Needed::Program, "iconv", "libc-bin"}});

constexpr uint16_t kAuditLog = 0x56D0;
// The first object id the counter hands out (the private key's, so the key
// DF's id) and the set id.
constexpr unsigned int kFirstObject = 0x0201;
constexpr unsigned int kFirstSet = 0x10;
constexpr unsigned int kContainerId = 0x0123;

// The sections of `openssl pkey -text` (RSA: modulus, publicExponent,
// prime1, prime2, exponent1, exponent2, coefficient; EC: priv, pub) as
// big-endian bytes without leading zeros (an EC point keeps its 04).
std::map<std::string, Bytes> OpensslKeyText(const std::string& pem, bool publicOnly = false) {
    std::vector<std::string> argv{"openssl", "pkey", "-in", pem, "-noout", "-text"};
    if (publicOnly)
        argv.insert(argv.begin() + 2, "-pubin");
    const tolvane_testing::ProcessResult run = tolvane_testing::Run(argv);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::map<std::string, Bytes> out;
    std::istringstream in(run.out);
    std::string name;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            name = line.substr(0, line.find(':'));
            // publicExponent: 65537 (0x10001) stands on its line.
            const size_t hex = line.find("(0x");
            if (hex != std::string::npos) {
                std::string digits = line.substr(hex + 3, line.find(')', hex) - hex - 3);
                if (digits.size() % 2)
                    digits.insert(0, "0");
                const std::string raw = tolvane_testing::FromHex(digits);
                out[name] = Bytes(raw.begin(), raw.end());
            }
            continue;
        }
        for (size_t i = 0; i + 1 < line.size(); ++i) {
            if (std::isxdigit(static_cast<unsigned char>(line[i])) &&
                std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                out[name].push_back(static_cast<unsigned char>(std::stoi(line.substr(i, 2), nullptr, 16)));
                ++i;
            }
        }
    }
    for (auto& [key, value] : out)
        if (key != "pub")
            while (value.size() > 1 && value[0] == 0)
                value.erase(value.begin());
    return out;
}

// The file id in a path's bytes 2 and 3.
unsigned int FileIdOf(const std::string& pathHex) {
    return static_cast<unsigned int>(std::stoul(pathHex.substr(4, 4), nullptr, 16));
}

struct Request {
    const char* what;
    int flags;
    int bits;  // 384 for P-384
};

class StarcosKeyGenerationTest : public ::testing::TestWithParam<starcos_testing::Kind> {
protected:
    void SetUp() override { Fresh(); }
    void Fresh() {
        m_rig.reset();
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
        GetConfigCore()->Load();
        m_rig = std::make_unique<StarcosInProcess>(GetParam().kind);
        if (Profile() == StarcosKind::Starcos35eSign)
            cardloft_testing::EnableDeviceAuth(Card(), "", cardloft_testing::kTestAuth35MacKey,
                                               cardloft_testing::kTestAuth35EncKey);
        else if (Profile() == StarcosKind::Starcos37)
            cardloft_testing::EnableDeviceAuth(Card(), "");
        Card().SetRecords(kCounterEf, {{0x01, 0x02, 0x02, 0x01}, {0x02, 0x04, 0x00, 0x00, 0x00, kFirstSet}});
        ASSERT_EQ(Object().Open(), OK);
        ASSERT_NE(Object().GetCardPrivateKeyList(true), nullptr);
        ASSERT_NE(Object().GetCardPublicKeyList(true), nullptr);
        m_container.m_attr.SetObjectId(kContainerId);
        Clear();
    }
    void TearDown() override {
        m_rig.reset();
        GetConfigCore()->Load();
    }

    StarcosKind Profile() const { return GetParam().kind; }
    bool Is30() const { return Profile() == StarcosKind::Starcos30; }
    bool Is37() const { return Profile() == StarcosKind::Starcos37; }
    bool Esign() const { return Profile() == StarcosKind::Starcos35eSign || Is37(); }
    IsoCard& Card() { return m_rig->card; }
    Cardloft::Core::Card& Object() { return m_rig->Object(); }
    void Clear() {
        Card().ClearLog();
        Card().ClearPlainCommands();
    }
    // The commands as the card processed them, unwrapped from secure
    // messaging.
    std::vector<std::string> Commands() { return starcos_testing::InOrder(Card()); }
    size_t IndexOf(const std::string& prefix) {
        const std::vector<std::string> all = Commands();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].compare(0, prefix.size(), prefix) == 0)
                return i;
        return all.size();
    }
    bool SentPrefix(const std::string& prefix) { return IndexOf(prefix) < Commands().size(); }
    // The READ BINARY that reads the public key back after GENERATE; the
    // number of commands when there is none.
    size_t ReadBackAfterGenerate() {
        const std::vector<std::string> all = Commands();
        for (size_t i = IndexOf("0046"); i < all.size(); ++i)
            if (all[i].compare(0, 4, "00B0") == 0)
                return i;
        return all.size();
    }
    size_t UsedRecords(uint16_t file) {
        size_t used = 0;
        for (const Bytes& record : Card().Records(file))
            used += !record.empty() && record[0] == 0x01;
        return used;
    }
    StarcosKeyDf KeyDf(int bits, bool signatureOnly, bool generate) const {
        StarcosKeyDf key;
        key.kind = Profile();
        key.id = static_cast<uint16_t>(kFirstObject);
        key.bits = bits;
        key.signatureOnly = signatureOnly;
        key.generate = generate;
        return key;
    }
    // The commands from CREATE FILE of the key DF on equal `expected`. The
    // public-key content is compared as the file holds it: secure messaging
    // of 3.7 carries one UPDATE BINARY of the class in 223-byte pieces.
    void ExpectKeyDfCommands(const std::vector<Bytes>& expected, const Bytes& publicContent = {}) {
        const auto notWrite = [](const std::string& command) { return command.compare(0, 4, "00D6") != 0; };
        std::vector<std::string> all = Commands();
        std::vector<std::string> want;
        for (const Bytes& command : expected)
            want.push_back(HexOf(command));
        if (Is37()) {
            all.erase(std::remove_if(all.begin(), all.end(), [&](const std::string& c) { return !notWrite(c); }),
                      all.end());
            want.erase(std::remove_if(want.begin(), want.end(), [&](const std::string& c) { return !notWrite(c); }),
                       want.end());
        }
        const auto first = std::find(all.begin(), all.end(), want.front());
        ASSERT_NE(first, all.end()) << "no " << want.front();
        const size_t at = static_cast<size_t>(first - all.begin());
        ASSERT_LE(at + want.size(), all.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(all[at + i], want[i]) << "command " << i;
        // The DF is activated after the key files are complete.
        const auto activate = std::find(all.begin() + static_cast<std::ptrdiff_t>(at), all.end(), "00440000");
        EXPECT_GE(activate - all.begin(), static_cast<std::ptrdiff_t>(at + want.size()));
        if (!publicContent.empty()) {
            const Bytes file = Card().ContentAt(Below(KeyDfPath(), 0x0E01));
            ASSERT_GE(file.size(), publicContent.size());
            EXPECT_EQ(HexOf(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(publicContent.size()))),
                      HexOf(publicContent));
        }
    }
    static Path Below(Path path, uint16_t id) {
        path.push_back(id);
        return path;
    }
    int Generate(int flags, CardPrivateKeyRecord** priv, CardPublicKeyRecord** pub) {
        *priv = nullptr;
        *pub = nullptr;
        return Object().GenerateKeyPair(&m_container, flags, priv, pub);
    }
    int Import(int flags, RsaParam& param, CardPrivateKeyRecord** priv, CardPublicKeyRecord** pub) {
        *priv = nullptr;
        *pub = nullptr;
        return Object().GenerateKeyPair(&m_container, flags, priv, pub, &param);
    }
    // Neither cached list nor record file holds a key record.
    void ExpectNoKeyRecords() {
        EXPECT_TRUE(EntriesOf(Object().GetCardPrivateKeyList(false)).empty());
        EXPECT_TRUE(EntriesOf(Object().GetCardPublicKeyList(false)).empty());
        EXPECT_EQ(UsedRecords(kPrivateKeyEf), 0u);
        EXPECT_EQ(UsedRecords(kPublicKeyEf), 0u);
    }
    Path KeyDfPath() const {
        return Esign() ? Path{0x3F50, 0x3F20, static_cast<uint16_t>(kFirstObject)}
                       : Path{0x3F20, static_cast<uint16_t>(kFirstObject)};
    }

    SettingsFolders m_settings;
    CoreLogCapture m_log;
    std::unique_ptr<StarcosInProcess> m_rig;
    CardContainerRecord m_container{CardTypeStarcos30};
};

INSTANTIATE_TEST_SUITE_P(Kinds, StarcosKeyGenerationTest, ::testing::ValuesIn(kKinds), KindName);

std::vector<Request> GenerationRequests(StarcosKind kind) {
    std::vector<Request> requests{{"RSA 1024", 0x00, 1024}, {"RSA 2048", 0x20, 2048}, {"signature only", 0x50, 1024}};
    if (kind == StarcosKind::Starcos37) {
        requests.push_back({"RSA 4096", 0x420, 4096});
        requests.push_back({"P-384", 0x200, 384});
        requests.push_back({"P-384 signature only", 0x250, 384});
    }
    return requests;
}

// Each request builds the key DF with the class's bytes in its order, the
// card generates, and the public key read back is the pool key the card
// took, as openssl prints it; the records carry the flags, ids, set, paths
// and lengths of their class.
TEST_P(StarcosKeyGenerationTest, GeneratedKeyDfFollowsTheClassTablesAndReadsBackThePoolKey) {
    for (const Request& request : GenerationRequests(Profile())) {
        SCOPED_TRACE(request.what);
        Fresh();
        const bool ec = request.bits == 384;
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        ASSERT_EQ(Generate(request.flags, &priv, &pub), OK);
        ASSERT_NE(priv, nullptr);
        ASSERT_NE(pub, nullptr);
        const StarcosKeyDf key = KeyDf(request.bits, (request.flags & 0x50) == 0x50, true);
        ExpectKeyDfCommands(key.Commands());
        EXPECT_TRUE(Card().ActiveAt(KeyDfPath()));

        // The public key is the pool key's.
        const std::map<std::string, Bytes> pool = OpensslKeyText(Card().LastGeneratedKeyFile());
        ASSERT_NE(pub->m_publicKey, nullptr);
        if (ec) {
            const auto* read = dynamic_cast<const CardPublicKeyECC*>(pub->m_publicKey.get());
            ASSERT_NE(read, nullptr);
            const Bytes point(read->GetECPoint(), read->GetECPoint() + read->GetECPointSize());
            EXPECT_EQ(HexOf(point), HexOf(Bytes(pool.at("pub").begin() + 1, pool.at("pub").end())));
        } else {
            const auto* read = dynamic_cast<const CardPublicKeyRSA*>(pub->m_publicKey.get());
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(HexOf(Bytes(read->GetModulus(), read->GetModulus() + read->GetModulusSize())),
                      HexOf(pool.at("modulus")));
            EXPECT_EQ(HexOf(Bytes(read->GetExponent(), read->GetExponent() + read->GetExponentSize())), "010001");
        }

        // The records.
        uint32_t expectedFlags = static_cast<uint32_t>(request.flags);
        if (Is37())
            expectedFlags = ec ? ((expectedFlags & ~0x7A0u) | 0x300u) : (expectedFlags | 0x100u);
        else if (Profile() == StarcosKind::Starcos35eSign)
            expectedFlags &= 0xFFu;
        EXPECT_EQ(pub->m_attr.m_flags, expectedFlags);
        EXPECT_EQ(priv->m_attr.m_flags, expectedFlags | 0x02);
        EXPECT_EQ(priv->m_attr.GetObjectId(), kFirstObject);
        EXPECT_EQ(pub->m_attr.GetObjectId(), kFirstObject + 1);
        EXPECT_EQ(priv->GetKeyPairCertificateSet(), kFirstSet);
        EXPECT_EQ(pub->GetKeyPairCertificateSet(), kFirstSet);
        EXPECT_EQ(priv->m_attr.GetContainerId(), kContainerId);
        EXPECT_EQ(pub->m_attr.GetContainerId(), kContainerId);
        EXPECT_EQ(priv->m_attr.m_authId, 1);
        EXPECT_EQ(std::string(priv->m_attr.m_creationDate), std::string(pub->m_attr.m_creationDate));
        EXPECT_EQ(HexOf(Bytes(priv->m_path, priv->m_path + 4)), "3F200201");
        EXPECT_EQ(HexOf(Bytes(pub->m_path, pub->m_path + 6)), "3F2002010202");
        const unsigned int length = ec ? 96u : static_cast<unsigned int>(request.bits / 8);
        EXPECT_EQ(priv->m_keyLength, length);
        EXPECT_EQ(pub->m_keyLength, length);
        EXPECT_EQ(pub->m_keyParam, ec ? 1u : 3u);
        if (ec) {
            EXPECT_EQ(priv->m_curveId, 1);
        }
        EXPECT_EQ(UsedRecords(kPrivateKeyEf), 1u);
        EXPECT_EQ(UsedRecords(kPublicKeyEf), 1u);
        unsigned int labelLength = 0;
        const std::string privateLabel = priv->m_attr.GetLabelDirect(labelLength);
        const std::string publicLabel = pub->m_attr.GetLabelDirect(labelLength);
        if (Is30()) {
            EXPECT_EQ(privateLabel, "Key pair");
            EXPECT_EQ(publicLabel, "Key pair");
        } else {
            EXPECT_EQ(privateLabel, "Key pair #" + std::to_string(priv->m_recordNumber));
            EXPECT_EQ(publicLabel, "Key pair #" + std::to_string(pub->m_recordNumber));
        }
    }
}

// The spot checks of the tables: 3.0 with flags 0 makes records of 69
// bytes in a 351-byte private-key file, a 139-byte public-key file and an
// access-rule record 2 of 62 bytes; a signature-only key leaves the
// decipher piece out of it.
TEST_P(StarcosKeyGenerationTest, KeyRuleAndFileSizesOfThe1024BitKey) {
    if (!Is30())
        GTEST_SKIP() << "Starcos 3.0 values";
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    ASSERT_EQ(Generate(0x00, &priv, &pub), OK);
    const std::vector<std::string> all = Commands();
    // RSZ 45 (69), file size 01 5F; public-key file size 00 8B (139).
    const std::string privateFile =
        "00E0000019"
        "6217"
        "820514410045"
        "06"
        "83020F01"
        "8502015F"
        "8A0105"
        "A1038B0104";
    const std::string publicFile =
        "00E0000015"
        "6213"
        "8002008B"
        "820101"
        "83020E01"
        "8A0105"
        "A1038B0103";
    EXPECT_NE(std::find(all.begin(), all.end(), privateFile), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), publicFile), all.end());
    const std::vector<Bytes> rules = Card().RecordsAt({0x3F20, 0x0201, 0x0030});
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[1].size(), 62u);
    EXPECT_NE(HexOf(rules[1]).find("87032A8086"), std::string::npos);

    Fresh();
    ASSERT_EQ(Generate(0x50, &priv, &pub), OK);
    const std::vector<Bytes> signOnly = Card().RecordsAt({0x3F20, 0x0201, 0x0030});
    ASSERT_EQ(signOnly.size(), 4u);
    EXPECT_EQ(signOnly[1].size(), 62u - 21u);
    EXPECT_EQ(HexOf(signOnly[1]).find("87032A8086"), std::string::npos);
}

// An `openssl genpkey` key imported: the key DF follows the import tables
// (public content cut after 255 bytes up to 3.5 eSign, in one command on
// 3.7), nothing is generated, and the software card holds the components
// openssl prints for the input.
TEST_P(StarcosKeyGenerationTest, ImportedKeyArrivesOnTheCardUnchanged) {
    struct Case {
        const char* what;
        PoolKey kind;
        int flags;
        int bits;
    };
    for (const Case& c :
         {Case{"RSA 1024", PoolKey::Rsa1024, 0x00, 1024}, Case{"RSA 2048", PoolKey::Rsa2048, 0x20, 2048}}) {
        SCOPED_TRACE(c.what);
        Fresh();
        const std::string pem = tolvane_testing::NextPoolKey(c.kind);
        const std::wstring widePath(pem.begin(), pem.end());
        RsaParam param;
        ASSERT_EQ(param.FromPemPrivateKey(widePath.c_str(), nullptr), OK);
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        ASSERT_EQ(Import(c.flags, param, &priv, &pub), OK);

        const std::map<std::string, Bytes> input = OpensslKeyText(pem);
        Bytes content{0x81, 0x82, static_cast<unsigned char>(c.bits / 8 >> 8), static_cast<unsigned char>(c.bits / 8)};
        const Bytes& modulus = input.at("modulus");
        content.insert(content.end(), modulus.begin(), modulus.end());
        content.insert(content.end(), {0x82, 0x82, 0x00, 0x03, 0x01, 0x00, 0x01});
        const StarcosKeyDf key = KeyDf(c.bits, false, false);
        const std::vector<Bytes> records =
            key.ImportRecords({input.at("prime1"), input.at("prime2"), input.at("coefficient"), input.at("exponent1"),
                               input.at("exponent2"), input.at("publicExponent")});
        ExpectKeyDfCommands(key.Commands(content, records), content);
        EXPECT_FALSE(SentPrefix("0046"));
        if (c.bits == 2048 && !Is37()) {
            // 267 bytes of content: 255 at offset 0 and 12 at 255.
            EXPECT_TRUE(SentPrefix("00D60000FF"));
            EXPECT_TRUE(SentPrefix("00D600FF0C"));
        }

        const std::string onCard = Card().PrivateKeyPemAt(key.Path(0x0F01));
        ASSERT_FALSE(onCard.empty());
        const tolvane_testing::TempDir dir;
        const std::string file = dir.File("oncard.pem");
        tolvane_testing::WriteFile(file, onCard);
        const std::map<std::string, Bytes> stored = OpensslKeyText(file);
        for (const char* part :
             {"modulus", "publicExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient"})
            EXPECT_EQ(HexOf(stored.at(part)), HexOf(input.at(part))) << part;
        EXPECT_EQ(pub->m_attr.m_flags & 0x04, 0x04u);
        EXPECT_EQ(priv->m_attr.m_flags & 0x06, 0x06u);
        ASSERT_NE(pub->m_publicKey, nullptr);
    }
}

// A P-384 `openssl genpkey` key imported on 3.7: the EC key DF's import
// tables, the point read back, and the scalar the software card holds as
// openssl prints it.
TEST_P(StarcosKeyGenerationTest, ImportedEcKeyArrivesOnThe37Unchanged) {
    if (!Is37())
        GTEST_SKIP() << "Starcos 3.7 EC keys";
    const std::string pem = tolvane_testing::NextPoolKey(PoolKey::P384);
    const std::map<std::string, Bytes> input = OpensslKeyText(pem);
    const Bytes& point = input.at("pub");
    ASSERT_EQ(point.size(), 97u);
    const Bytes& scalar = input.at("priv");
    EccParam param(CurveTypeSecp384r1);
    ASSERT_EQ(param.SetPublicKey(point.data() + 1, 96), OK);
    ASSERT_EQ(param.SetPrivateKey(scalar.data(), static_cast<uint32_t>(scalar.size())), OK);
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    ASSERT_EQ(Object().GenerateKeyPair(&m_container, 0x200, &priv, &pub, param), OK);

    Bytes content{0x86, 0x60};
    content.insert(content.end(), point.begin() + 1, point.end());
    content.insert(content.end(), {0xC1, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22});
    const StarcosKeyDf key = KeyDf(384, false, false);
    ExpectKeyDfCommands(key.Commands(content, key.ImportRecords({scalar})), content);
    EXPECT_FALSE(SentPrefix("0046"));
    EXPECT_EQ(pub->m_attr.m_flags, 0x304u);
    const auto* read = dynamic_cast<const CardPublicKeyECC*>(pub->m_publicKey.get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(HexOf(Bytes(read->GetECPoint(), read->GetECPoint() + read->GetECPointSize())),
              HexOf(Bytes(point.begin() + 1, point.end())));

    const std::string onCard = Card().PrivateKeyPemAt(key.Path(0x0F01));
    ASSERT_FALSE(onCard.empty());
    const tolvane_testing::TempDir dir;
    const std::string file = dir.File("oncard.pem");
    tolvane_testing::WriteFile(file, onCard);
    EXPECT_EQ(HexOf(OpensslKeyText(file).at("priv")), HexOf(scalar));

    // A point or scalar of the wrong size is refused before any command.
    Clear();
    EccParam shortPoint(CurveTypeSecp384r1);
    ASSERT_EQ(shortPoint.SetPublicKey(point.data() + 1, 95), OK);
    ASSERT_EQ(shortPoint.SetPrivateKey(scalar.data(), static_cast<uint32_t>(scalar.size())), OK);
    EXPECT_EQ(Object().GenerateKeyPair(&m_container, 0x200, &priv, &pub, shortPoint), ERR_INVALID_PARAMETER);
    const Bytes longScalar(49, 0x11);
    EccParam wideScalar(CurveTypeSecp384r1);
    ASSERT_EQ(wideScalar.SetPublicKey(point.data() + 1, 96), OK);
    ASSERT_EQ(wideScalar.SetPrivateKey(longScalar.data(), 49), OK);
    EXPECT_EQ(Object().GenerateKeyPair(&m_container, 0x200, &priv, &pub, wideScalar), ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(m_log.Contains("Incorrect public key length."));
    EXPECT_TRUE(m_log.Contains("Incorrect private key length."));
}

// Imports that do not fit the key files, and requests the class refuses,
// give 101 (131 for the EC form where there is none) before any command;
// the lists stay empty.
TEST_P(StarcosKeyGenerationTest, RefusedRequestsSendNothing) {
    const std::string pem = tolvane_testing::PoolKeyFile(PoolKey::Rsa2048, 0);
    const std::wstring widePath(pem.begin(), pem.end());
    RsaParam good;
    ASSERT_EQ(good.FromPemPrivateKey(widePath.c_str(), nullptr), OK);
    struct Case {
        const char* what;
        int flags;
        std::function<void(RsaParam&)> spoil;
    };
    const Bytes longPart(129, 0x5A);
    const Bytes shortExponent{0x03};
    const std::vector<Case> cases{
        {"modulus of 2048 bits for a 1024-bit request", 0x00, [](RsaParam&) {}},
        {"modulus of 2048 bits for a 4096-bit request", 0x420, [](RsaParam&) {}},
        {"one-byte exponent", 0x20, [&](RsaParam& p) { p.SetExponent(shortExponent.data(), 1); }},
        {"prime longer than n/2", 0x20, [&](RsaParam& p) { p.SetP(longPart.data(), 129); }},
        {"coefficient longer than n/2", 0x20, [&](RsaParam& p) { p.SetInverseQ(longPart.data(), 129); }},
        {"empty dQ", 0x20, [&](RsaParam& p) { p.SetDQ(longPart.data(), 0); }},
    };
    for (const Case& c : cases) {
        if (c.flags & 0x400 && !Is37())
            continue;
        SCOPED_TRACE(c.what);
        RsaParam param = good;
        c.spoil(param);
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        Clear();
        EXPECT_EQ(Import(c.flags, param, &priv, &pub), ERR_INVALID_PARAMETER);
        EXPECT_TRUE(Commands().empty());
        EXPECT_EQ(priv, nullptr);
        ExpectNoKeyRecords();
    }
    if (Is37()) {
        EXPECT_TRUE(m_log.Contains("Incorrect modulus length."));
        return;
    }
    Clear();
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    EXPECT_EQ(Object().GenerateKeyPair(&m_container, 0x200, &priv, &pub), 131);
    EXPECT_EQ(Object().GenerateKeyPair(&m_container, 0x00, &priv, &pub, EccParam(CurveTypeSecp384r1)), 131);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Object().GenerateKeyPair(nullptr, 0x00, &priv, &pub), ERR_INVALID_PARAMETER);
    EXPECT_EQ(Object().GenerateKeyPair(&m_container, 0x00, nullptr, &pub), ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Commands().empty());
}

// A failure part way: no room gives 120 (SW 6A84 at CREATE FILE of the key
// DF, or the card's own answer when the last record of the key files does
// not fit), a refused ACTIVATE FILE 102 with the key DF deleted again; each
// leaves no key record on the card or in the lists. When the key DF cannot
// be deleted either, the records stay on the card.
TEST_P(StarcosKeyGenerationTest, FailedGenerationRollsBack) {
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    // A dry run finds where the commands fall and the room the pair takes.
    const size_t room = Card().FreeSpace();
    ASSERT_EQ(Generate(0x00, &priv, &pub), OK);
    const size_t used = room - Card().FreeSpace();
    const size_t createDf = IndexOf("00E03800");
    const size_t activate = IndexOf("00440000");
    ASSERT_LT(activate, Commands().size());

    Fresh();
    Card().SetFreeSpace(used - 1);
    EXPECT_EQ(Generate(0x00, &priv, &pub), ERR_CARD_NO_MEMORY);
    EXPECT_EQ(priv, nullptr);
    ExpectNoKeyRecords();
    EXPECT_FALSE(Card().ExistsAt(KeyDfPath()));
    EXPECT_TRUE(SentPrefix("00E40100020201"));

    // An answer without secure messaging is no answer of 3.7.
    if (!Is37()) {
        Fresh();
        Card().InjectStatus(static_cast<int>(createDf) + 1, 0x6A84);
        EXPECT_EQ(Generate(0x00, &priv, &pub), ERR_CARD_NO_MEMORY);
        ExpectNoKeyRecords();
        EXPECT_FALSE(Card().ExistsAt(KeyDfPath()));
        EXPECT_FALSE(SentPrefix("00E40100020201"));
    }

    Fresh();
    Card().InjectStatus(static_cast<int>(activate) + 1, 0x6985);
    EXPECT_NE(Generate(0x00, &priv, &pub), OK);
    ExpectNoKeyRecords();
    EXPECT_FALSE(Card().ExistsAt(KeyDfPath()));
    const size_t deleteDf = IndexOf("00E40100020201");
    ASSERT_LT(deleteDf, Commands().size());

    Fresh();
    Card().InjectStatus(static_cast<int>(activate) + 1, 0x6985);
    Card().InjectStatus(static_cast<int>(deleteDf) + 1, 0x6982);
    EXPECT_NE(Generate(0x00, &priv, &pub), OK);
    EXPECT_TRUE(Card().ExistsAt(KeyDfPath()));
    EXPECT_EQ(UsedRecords(kPrivateKeyEf), 1u);
    EXPECT_EQ(UsedRecords(kPublicKeyEf), 1u);
    EXPECT_TRUE(EntriesOf(Object().GetCardPrivateKeyList(false)).empty());
    EXPECT_TRUE(EntriesOf(Object().GetCardPublicKeyList(false)).empty());
}

// A record file that takes no further record: the card answers APPEND
// RECORD with 6981 (record limit exceeded), which is no room on the card
// (120) like 6A84. Neither the application's pair nor an eSign slot's
// leaves a record, a key DF or a generated key behind; 3.0, which inserts
// the private record before it looks for room for the public one, takes
// its private record off the card again.
TEST_P(StarcosKeyGenerationTest, FullRecordFileAnswers6981) {
    struct Case {
        const char* what;
        bool applies;
        int flags;
    };
    const Case cases[] = {{"application pair", true, 0x00}, {"eSign slot", Esign(), 0x80 | 0x10 | 0x20}};
    for (const Case& c : cases) {
        if (!c.applies)
            continue;
        SCOPED_TRACE(c.what);
        Fresh();
        Card().SetRecordFileLimits(kPublicKeyEf, Card().Records(kPublicKeyEf).size(), SIZE_MAX);
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        EXPECT_EQ(Generate(c.flags, &priv, &pub), ERR_CARD_NO_MEMORY);
        EXPECT_EQ(priv, nullptr);
        EXPECT_EQ(pub, nullptr);
        ExpectNoKeyRecords();
        EXPECT_FALSE(Card().ExistsAt(KeyDfPath()));
        EXPECT_FALSE(SentPrefix("0046"));
        bool refused = false;
        for (const std::string& line : m_log.Messages())
            refused |= line.find("SW=0x6981") != std::string::npos;
        EXPECT_TRUE(refused) << "the card's own answer";
        if (Is30()) {
            EXPECT_TRUE(SentPrefix("00DC")) << "the private record written and emptied";
        }
    }
}

// ---- eSign key slots

// The slot lists by key type and class, and the free-slot count: without a
// command where there are no slots or (3.7) the cached lists decide; 3.5
// eSign reads the life cycle in each slot's key description, stopping at
// the first free slot when one is asked for.
TEST_P(StarcosKeyGenerationTest, EsignSlotListsAndFreeSlots) {
    struct Row {
        CardKeyType type;
        uint32_t sizes[4];  // 3.0, 3.5, 3.5 eSign, 3.7
    };
    const Row rows[] = {{CardKeyTypeEcc, {0, 0, 0, 4}},
                        {CardKeyTypeRsa2048, {0, 0, 2, 4}},
                        {CardKeyTypeRsa4096, {0, 0, 0, 2}},
                        {static_cast<CardKeyType>(0x01), {0, 0, 0, 0}}};
    const bool reads = Profile() == StarcosKind::Starcos35eSign;
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        const uint32_t size = row.sizes[static_cast<int>(Profile())];
        EXPECT_EQ(Object().GetEsignKeyList(row.type).GetSize(), size);
        Clear();
        FreeSlotCount count{99, 99};
        EXPECT_EQ(Object().GetFreeEsignSlotCount(row.type, count), OK);
        EXPECT_EQ(count.m_free, size);
        EXPECT_EQ(count.m_total, size);
        const size_t descriptionReads = reads && size ? 2u : 0u;
        const std::vector<std::string> all = Commands();
        EXPECT_EQ(static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                    [](const std::string& c) { return c.compare(0, 4, "00B2") == 0; })),
                  descriptionReads);
        if (!reads) {
            EXPECT_TRUE(all.empty());
        }
    }
    if (!reads)
        return;
    const EsignKeyList& list = Object().GetEsignKeyList(CardKeyTypeRsa2048);
    unsigned char keyNumber = 0;
    unsigned int privateId = 0, publicId = 0;
    CardAuthId authId{};
    struct Case {
        unsigned char first, second;  // life cycles of slots 04 and 05
        int result;
        unsigned char keyNumber;
        size_t descriptionReads;
    };
    const Case cases[] = {
        {0x0C, 0x0C, OK, 0x04, 1}, {0x05, 0x0C, OK, 0x05, 2}, {0x03, 0x0C, OK, 0x05, 2}, {0x05, 0x05, 128, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        Card().SetSlotLifeCycle(0x04, c.first);
        Card().SetSlotLifeCycle(0x05, c.second);
        Clear();
        keyNumber = 0;
        EXPECT_EQ(Object().GetFreeEsignKeyPair(list, keyNumber, privateId, publicId, authId), c.result);
        EXPECT_EQ(keyNumber, c.keyNumber);
        const std::vector<std::string> all = Commands();
        EXPECT_EQ(static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                    [](const std::string& c) { return c.compare(0, 4, "00B2") == 0; })),
                  c.descriptionReads);
    }
    // A description whose third object is no one-byte 8A, or that does not
    // parse, makes the slot test fail with 117.
    const Bytes good = tolvane_testing::StarcosSlotDescription(0x01, true, 0x0C);
    const Bytes lifeCycle{0x8A, 0x01, 0x0C};
    const auto at = std::search(good.begin(), good.end(), lifeCycle.begin(), lifeCycle.end());
    ASSERT_NE(at, good.end());
    Bytes twoBytes(good.begin(), at);
    twoBytes.insert(twoBytes.end(), {0x8A, 0x02, 0x0C, 0x0C});
    twoBytes.insert(twoBytes.end(), at + 3, good.end());
    const Bytes cut(good.begin(), good.begin() + 3);
    const std::vector<Bytes> original = Card().RecordsAt({0x0604, 0x0013});
    for (const Bytes& bad : {twoBytes, cut}) {
        SCOPED_TRACE(HexOf(bad));
        std::vector<Bytes> records = original;
        records[0] = bad;
        Card().SetRecordsAt({0x0604, 0x0013}, records);
        FreeSlotCount count{};
        EXPECT_EQ(Object().GetFreeEsignSlotCount(CardKeyTypeRsa2048, count), ERR_CARD_DATA_INVALID);
    }
}

// Generation into the slots: the first free one is taken, its records
// carry the slot's ids, paths 06 04, the slot's PIN and the request flags;
// the public key read back is the pool key. When every slot is taken the
// result is 128 with no GENERATE and no record. Imports and EC requests
// with an RSA size are refused before any command.
TEST_P(StarcosKeyGenerationTest, EsignGenerationFillsTheFirstFreeSlot) {
    if (!Esign())
        GTEST_SKIP() << "no eSign slots";
    const bool is35 = !Is37();
    const int flags = 0x80 | 0x10 | 0x20;
    struct Slot {
        unsigned char keyNumber;
        const char* privatePath;
        const char* publicPath;
        uint8_t authId;
    };
    const std::vector<Slot> slots =
        is35 ? std::vector<Slot>{{0x04, "06040F01", "06040E010000", 4}, {0x05, "06040F02", "06040E020000", 5}}
             : std::vector<Slot>{{0x11, "06040F11", "06040E110000", 4}, {0x12, "06040F12", "06040E120000", 4}};
    std::vector<CardPrivateKeyRecord*> made;
    for (const Slot& slot : slots) {
        SCOPED_TRACE(static_cast<int>(slot.keyNumber));
        Clear();
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        ASSERT_EQ(Generate(flags, &priv, &pub), OK);
        made.push_back(priv);
        EXPECT_EQ(Card().SlotLifeCycle(slot.keyNumber), 0x05);
        char key[3];
        std::snprintf(key, sizeof key, "%02X", slot.keyNumber);
        EXPECT_TRUE(SentPrefix(std::string("002241B605840380") + key + "00"));
        EXPECT_TRUE(SentPrefix(is35 ? "00460200" : "0046C400"));
        EXPECT_EQ(SentPrefix("002241A4058403003900"), is35);
        // Under secure messaging.
        bool plainGenerate = false;
        for (const Bytes& command : Card().PlainCommands())
            plainGenerate |= HexOf(command).compare(0, 4, "0046") == 0;
        EXPECT_TRUE(plainGenerate);
        EXPECT_FALSE(SentPrefix("00E03800"));
        EXPECT_EQ(HexOf(Bytes(priv->m_path, priv->m_path + 4)), slot.privatePath);
        EXPECT_EQ(HexOf(Bytes(pub->m_path, pub->m_path + 6)), slot.publicPath);
        EXPECT_EQ(priv->m_attr.GetObjectId(), FileIdOf(slot.privatePath));
        EXPECT_EQ(pub->m_attr.GetObjectId(), FileIdOf(slot.publicPath));
        EXPECT_EQ(pub->m_attr.m_flags, static_cast<uint32_t>(flags));
        EXPECT_EQ(priv->m_attr.m_flags, static_cast<uint32_t>(flags | 0x02));
        EXPECT_EQ(priv->m_attr.m_authId, slot.authId);
        EXPECT_EQ(pub->m_attr.m_authId, slot.authId);
        EXPECT_EQ(priv->m_keyLength, 256u);
        EXPECT_EQ(priv->GetKeyPairCertificateSet(), pub->GetKeyPairCertificateSet());
        if (is35) {
            // The session the generation opened is closed again.
            auto* layer = dynamic_cast<Starcos35eSignCard::CommandLayer*>(Object().GetWsc());
            ASSERT_NE(layer, nullptr);
            EXPECT_FALSE(layer->IsSecureMessagingSessionOpen());
        }
        const std::map<std::string, Bytes> pool = OpensslKeyText(Card().LastGeneratedKeyFile());
        const auto* read = dynamic_cast<const CardPublicKeyRSA*>(pub->m_publicKey.get());
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(HexOf(Bytes(read->GetModulus(), read->GetModulus() + read->GetModulusSize())),
                  HexOf(pool.at("modulus")));
    }
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    if (is35) {
        // Both slots taken.
        Clear();
        EXPECT_EQ(Generate(flags, &priv, &pub), 128);
        EXPECT_FALSE(SentPrefix("0046"));
        EXPECT_EQ(UsedRecords(kPrivateKeyEf), 2u);
        EXPECT_EQ(EntriesOf(Object().GetCardPrivateKeyList(false)).size(), 2u);
    } else {
        // The first free slot after reloading the key lists.
        auto& card37 = dynamic_cast<Starcos37Card&>(Object());
        unsigned char keyNumber = 0;
        unsigned int privateId = 0, publicId = 0;
        CardAuthId authId{};
        ASSERT_EQ(card37.getFreeEsignKeyPair(CardKeyTypeRsa2048, keyNumber, privateId, publicId, authId), OK);
        EXPECT_EQ(keyNumber, 0x13);
        EXPECT_EQ(privateId, 0x0F13u);
        EXPECT_EQ(publicId, 0x0E13u);
        EXPECT_EQ(authId, CardAuthEsignPin1);
        // A slot whose records lost the eSign flag counts as free.
        FreeSlotCount count{};
        ASSERT_EQ(Object().GetFreeEsignSlotCount(CardKeyTypeRsa2048, count), OK);
        EXPECT_EQ(count.m_free, 2u);
        made[0]->m_attr.m_flags &= ~0x80u;
        for (CardPublicKeyRecord* record : EntriesOf(Object().GetCardPublicKeyList(false)))
            if (record->m_attr.GetObjectId() == 0x0E11)
                record->m_attr.m_flags &= ~0x80u;
        ASSERT_EQ(Object().GetFreeEsignSlotCount(CardKeyTypeRsa2048, count), OK);
        EXPECT_EQ(count.m_free, 3u);
    }

    // Refused before any command.
    const std::string pem = tolvane_testing::PoolKeyFile(PoolKey::Rsa2048, 0);
    const std::wstring widePath(pem.begin(), pem.end());
    RsaParam param;
    ASSERT_EQ(param.FromPemPrivateKey(widePath.c_str(), nullptr), OK);
    Clear();
    EXPECT_EQ(Import(flags, param, &priv, &pub), ERR_INVALID_PARAMETER);
    EXPECT_EQ(Generate(0x80 | 0x20, &priv, &pub), ERR_INVALID_PARAMETER);
    if (is35) {
        EXPECT_EQ(Generate(0x80 | 0x10 | 0x20 | 0x08, &priv, &pub), ERR_INVALID_PARAMETER);
    } else {
        for (const int extra : {0x20, 0x400})
            EXPECT_EQ(Generate(0x80 | 0x10 | 0x200 | extra, &priv, &pub), ERR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Commands().empty());
}

// A 3.5 eSign slot key that cannot be read back is terminated again and
// its records go: the slot is free, no record stays.
TEST_P(StarcosKeyGenerationTest, EsignKeyNotReadBackIsTerminated) {
    if (Profile() != StarcosKind::Starcos35eSign)
        GTEST_SKIP() << "Starcos 3.5 eSign";
    const int flags = 0x80 | 0x10 | 0x20;
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    ASSERT_EQ(Generate(flags, &priv, &pub), OK);
    const size_t readBack = ReadBackAfterGenerate();
    ASSERT_LT(readBack, Commands().size());

    Fresh();
    Card().InjectStatus(static_cast<int>(readBack) + 1, 0x6A82);
    EXPECT_NE(Generate(flags, &priv, &pub), OK);
    EXPECT_EQ(priv, nullptr);
    EXPECT_TRUE(SentPrefix("00460200"));
    EXPECT_TRUE(SentPrefix("00E6210007B6058403800400"));
    EXPECT_EQ(Card().SlotLifeCycle(0x04), 0x0C);
    ExpectNoKeyRecords();
}

// A slot generation that fails after its records were inserted takes the
// records off the card and out of the lists again: when the card refuses
// GENERATE (the slot's public-key EF is gone) and when the public key
// cannot be read back. Only 3.5 eSign terminates a key it generated but
// could not read; 3.7 leaves the key in its slot.
TEST_P(StarcosKeyGenerationTest, FailedSlotGenerationRollsBackItsRecords) {
    if (!Esign())
        GTEST_SKIP() << "no eSign slots";
    const int flags = 0x80 | 0x10 | 0x20;
    const unsigned char keyNumber = Is37() ? 0x11 : 0x04;
    const uint16_t publicEf = Is37() ? 0x0E11 : 0x0E01;
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    ASSERT_EQ(Generate(flags, &priv, &pub), OK);
    const size_t readBack = ReadBackAfterGenerate();
    ASSERT_LT(readBack, Commands().size());
    for (const bool generated : {false, true}) {
        SCOPED_TRACE(generated ? "not read back" : "GENERATE refused");
        Fresh();
        if (generated)
            Card().InjectStatus(static_cast<int>(readBack) + 1, 0x6A82);
        else
            Card().RemoveFile(publicEf);
        EXPECT_NE(Generate(flags, &priv, &pub), OK);
        EXPECT_EQ(priv, nullptr);
        EXPECT_EQ(pub, nullptr);
        EXPECT_TRUE(SentPrefix("0046"));
        // Both records were on the card before the roll-back.
        EXPECT_GE(IndexOf("0046"), IndexOf("00DC"));
        ExpectNoKeyRecords();
        const bool terminated = generated && !Is37();
        EXPECT_EQ(SentPrefix("00E6"), terminated);
        EXPECT_EQ(Card().SlotLifeCycle(keyNumber), generated && !terminated ? 0x05 : 0x0C);
    }
}

// 3.7 EC and RSA 4096 slots take their own lists' first slots.
TEST_P(StarcosKeyGenerationTest, EsignGenerationOfEcAnd4096BitKeysOn37) {
    if (!Is37())
        GTEST_SKIP() << "Starcos 3.7 lists";
    struct Case {
        int flags;
        unsigned int privateId;
        const char* mse;
        unsigned int keyLength;
    };
    for (const Case& c : {Case{0x80 | 0x10 | 0x200, 0x0F21,
                               "002241B6098403802100890243"
                               "10",
                               96},
                          Case{0x80 | 0x10 | 0x400, 0x0F15, "002241B6058403801500", 512}}) {
        SCOPED_TRACE(c.privateId);
        Clear();
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        ASSERT_EQ(Generate(c.flags, &priv, &pub), OK);
        EXPECT_EQ(priv->m_attr.GetObjectId(), c.privateId);
        EXPECT_EQ(pub->m_attr.GetObjectId(), c.privateId - 0x100);
        EXPECT_EQ(priv->m_keyLength, c.keyLength);
        EXPECT_TRUE(SentPrefix(c.mse));
        ASSERT_NE(pub->m_publicKey, nullptr);
    }
}

// A key generated into an eSign slot signs under the slot's key number:
// PKCS#1 v1.5 and PSS (salt as long as the hash) over SHA-1 to SHA-512,
// each signature checked by openssl pkeyutl with the pool key the card
// generated.
TEST_P(StarcosKeyGenerationTest, EsignSlotKeySignaturesVerifyWithOpenssl) {
    if (!Esign())
        GTEST_SKIP() << "no eSign slots";
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    ASSERT_EQ(Generate(0x80 | 0x10 | 0x20, &priv, &pub), OK);
    const std::string pool = Card().LastGeneratedKeyFile();
    const Bytes pin = tolvane_testing::StarcosPins{}.pin;
    ASSERT_EQ(Object().Login(static_cast<CardAuthId>(priv->m_attr.m_authId), pin.data(),
                             static_cast<unsigned int>(pin.size()), false),
              OK);
    const char* keyNumber = Is37() ? "11" : "04";
    tolvane_testing::TempDir dir;
    const std::string message = "the slot key signs this";
    tolvane_testing::WriteFile(dir.File("message"), message);
    struct Case {
        const char* digest;
        const char* hashByte;
        SignatureScheme scheme;
    };
    const Case cases[] = {{"sha1", "10", SignatureSchemePkcs1},   {"sha256", "30", SignatureSchemePkcs1},
                          {"sha512", "50", SignatureSchemePkcs1}, {"sha1", "10", SignatureSchemePss},
                          {"sha256", "30", SignatureSchemePss},   {"sha384", "40", SignatureSchemePss}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + (c.scheme == SignatureSchemePss ? " PSS" : " PKCS#1"));
        std::unique_ptr<Hash> hash;
        if (std::string(c.digest) == "sha1")
            hash = std::make_unique<HashSha1>();
        else if (std::string(c.digest) == "sha256")
            hash = std::make_unique<HashSha256>();
        else if (std::string(c.digest) == "sha384")
            hash = std::make_unique<HashSha384>();
        else
            hash = std::make_unique<HashSha512>();
        hash->Update(message.data(), static_cast<unsigned int>(message.size()));
        hash->Final();
        Clear();
        Bytes signature(512, 0xEE);
        auto length = static_cast<unsigned int>(signature.size());
        ASSERT_EQ(Object().Sign(priv, hash.get(), signature.data(), &length, c.scheme), OK);
        ASSERT_EQ(length, 256u);
        signature.resize(length);
        // PSS names the slot's key number and the algorithm 13 33 with the
        // hash in one MSE SET.
        if (c.scheme == SignatureSchemePss) {
            const std::string mse = std::string("840380") + keyNumber + "00" + "89031333" + c.hashByte;
            bool named = false;
            for (const std::string& command : Commands())
                named |= command.compare(0, 4, "0022") == 0 && command.find(mse) != std::string::npos;
            EXPECT_TRUE(named) << ::testing::PrintToString(Commands());
        }
        tolvane_testing::WriteFile(dir.File("signature"), std::string(signature.begin(), signature.end()));
        std::vector<std::string> argv = {"openssl", "pkeyutl", "-verify",           "-inkey",   pool,
                                         "-rawin",  "-in",     dir.File("message"), "-sigfile", dir.File("signature"),
                                         "-digest", c.digest};
        if (c.scheme == SignatureSchemePss)
            argv.insert(argv.end(), {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:digest"});
        const tolvane_testing::ProcessResult verified = tolvane_testing::Run(argv);
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    }
}

// TERMINATE of a 3.5 eSign slot's key frees the slot; a record that names
// no slot gives 101, a refusal (6982, the slot's PIN not verified) a failed
// command, 102; deleting the pair terminates the key.
TEST_P(StarcosKeyGenerationTest, TerminatedSlotIsFreeAgain) {
    if (Profile() != StarcosKind::Starcos35eSign)
        GTEST_SKIP() << "Starcos 3.5 eSign";
    auto& card = dynamic_cast<Starcos35eSignCard&>(Object());
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    ASSERT_EQ(Generate(0x80 | 0x10 | 0x20, &priv, &pub), OK);
    ASSERT_EQ(Card().SlotLifeCycle(0x04), 0x05);
    Clear();
    EXPECT_EQ(card.TerminateEsignKey(pub), OK);
    EXPECT_TRUE(
        SentPrefix("00E6210007B60584038004"
                   "00"));
    EXPECT_EQ(Card().SlotLifeCycle(0x04), 0x0C);

    CardPrivateKeyRecord stranger(CardTypeStarcos35eSign);
    stranger.m_attr.SetObjectId(0x0F07);
    EXPECT_EQ(card.TerminateEsignKey(&stranger), ERR_INVALID_PARAMETER);
    EXPECT_EQ(card.TerminateEsignKey(static_cast<CardPrivateKeyRecord*>(nullptr)), ERR_INVALID_PARAMETER);

    // A refusal: the command after the selection of 0604.
    Clear();
    ASSERT_EQ(card.TerminateEsignKey(static_cast<unsigned char>(0x05)), OK);
    const size_t terminate = IndexOf("00E62100");
    Clear();
    Card().InjectStatus(static_cast<int>(terminate) + 1, 0x6982);
    EXPECT_EQ(card.TerminateEsignKey(static_cast<unsigned char>(0x05)), ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(m_rig->Pair().GetLastSCardError(), 22);

    // Deleting the pair of a slot terminates its key.
    ASSERT_EQ(Generate(0x80 | 0x10 | 0x20, &priv, &pub), OK);
    ASSERT_EQ(Card().SlotLifeCycle(0x04), 0x05);
    Clear();
    EXPECT_EQ(Object().DeleteKeyPair(priv, pub), OK);
    EXPECT_TRUE(
        SentPrefix("00E6210007B60584038004"
                   "00"));
    EXPECT_EQ(Card().SlotLifeCycle(0x04), 0x0C);
    // The first pair's records stay: only its key was terminated.
    EXPECT_EQ(UsedRecords(kPrivateKeyEf), 1u);
    EXPECT_EQ(UsedRecords(kPublicKeyEf), 1u);
}

// ---- Audit records, labels, logs, removal

// Starcos 3.7 appends a key-generation audit record (type 10 with the
// application in bit 0 and the key type in bit 1, then 0B, the object and
// set numbers and the creation date in BCD): application 1 with key type 2,
// or 0 for a signature key (0x10), application 0 for an eSign slot; an
// import leaves no record.
TEST_P(StarcosKeyGenerationTest, AuditRecordOfEachGenerationOn37) {
    if (!Is37())
        GTEST_SKIP() << "Starcos 3.7 audit log";
    struct Case {
        const char* what;
        int flags;
        bool import;
        const char* head;  // type, length, object number, set number
    };
    const Case cases[] = {{"application key", 0x00, false, "130B02010010"},
                          {"signature key", 0x10, false, "110B02010010"},
                          {"eSign slot", 0x80 | 0x10 | 0x20, false, "100B0F110010"},
                          {"import", 0x20, true, nullptr}};
    const std::string pem = tolvane_testing::PoolKeyFile(PoolKey::Rsa2048, 0);
    const std::wstring widePath(pem.begin(), pem.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        const size_t before = Card().Records(kAuditLog).size();
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        RsaParam param;
        if (c.import) {
            ASSERT_EQ(param.FromPemPrivateKey(widePath.c_str(), nullptr), OK);
            ASSERT_EQ(Import(c.flags, param, &priv, &pub), OK);
        } else {
            ASSERT_EQ(Generate(c.flags, &priv, &pub), OK);
        }
        const std::vector<Bytes> audit = Card().Records(kAuditLog);
        if (!c.head) {
            EXPECT_EQ(audit.size(), before);
            continue;
        }
        ASSERT_EQ(audit.size(), before + 1);
        // The newest record is first; its time is the records' date.
        EXPECT_EQ(HexOf(audit[0]), c.head + std::string(priv->m_attr.m_creationDate));
    }
}

// The records' labels in each language: UTF-8 with each record's number,
// or on 3.0 the word alone in CP1250 (as iconv converts it).
TEST_P(StarcosKeyGenerationTest, KeyPairLabelsInEachLanguage) {
    struct Language {
        const char* langId;
        unsigned int index;
        std::string word;  // UTF-8
    };
    const Language languages[] = {{"1033", 0, "Key pair"},
                                  {"1029", 1, "Kl\xC3\xAD\xC4\x8Dov\xC3\xBD p\xC3\xA1r"},
                                  {"1051", 2, "K\xC4\xBE\xC3\xBA\xC4\x8Dov\xC3\xBD p\xC3\xA1r"}};
    for (const Language& language : languages) {
        SCOPED_TRACE(language.langId);
        m_rig.reset();
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + "\n[Global]\nLangID=" + language.langId + "\n");
        GetConfigGlobal()->Load();
        ASSERT_EQ(GetConfigGlobal()->GetLangIndex(), language.index);
        Fresh();
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        ASSERT_EQ(Generate(0x00, &priv, &pub), OK);
        unsigned int length = 0;
        const char* label = priv->m_attr.GetLabelDirect(length);
        const std::string privateLabel(label, length);
        label = pub->m_attr.GetLabelDirect(length);
        const std::string publicLabel(label, length);
        if (Is30()) {
            const tolvane_testing::ProcessResult cp1250 =
                tolvane_testing::Run({"iconv", "-f", "UTF-8", "-t", "CP1250"}, language.word);
            ASSERT_EQ(cp1250.exitCode, 0) << cp1250.err;
            EXPECT_EQ(HexOf(Bytes(privateLabel.begin(), privateLabel.end())),
                      HexOf(Bytes(cp1250.out.begin(), cp1250.out.end())));
            EXPECT_EQ(publicLabel, privateLabel);
        } else {
            EXPECT_EQ(privateLabel, language.word + " #" + std::to_string(priv->m_recordNumber));
            EXPECT_EQ(publicLabel, language.word + " #" + std::to_string(pub->m_recordNumber));
        }
    }
    m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
    GetConfigGlobal()->Load();
}

// The pointer as the entry and exit lines print it.
std::string Printed(const void* pointer) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// Each generation writes its entry line at info level (container, flags,
// the two out-pointers, the parameter, " - IMPORT" for an import and
// " (ECC version)" for the 3.7 EC form) and its exit line with the result
// and the records at the result's level: the application's generation
// under GenerateKeyPair (3.0, 3.5) or GenerateKeyPairQelApp, an eSign
// slot's under GenerateKeyPairEsign.
TEST_P(StarcosKeyGenerationTest, EntryAndExitLinesOfAGeneration) {
    const std::string pem = tolvane_testing::PoolKeyFile(PoolKey::Rsa1024, 0);
    const std::wstring widePath(pem.begin(), pem.end());
    RsaParam param;
    ASSERT_EQ(param.FromPemPrivateKey(widePath.c_str(), nullptr), OK);
    const std::string cls = std::string(GetParam().name) + "Card";
    const std::string application = Esign() ? "GenerateKeyPairQelApp" : "GenerateKeyPair";
    struct Case {
        const char* what;
        bool applies;
        int flags;
        RsaParam* param;
        size_t freeSpace;  // SIZE_MAX: as laid out
        std::string op;
        std::string suffix;
        int result;
    };
    const Case cases[] = {
        {"generated", true, 0x20, nullptr, SIZE_MAX, application, "", OK},
        {"imported", true, 0x00, &param, SIZE_MAX, application, " - IMPORT", OK},
        {"no room", true, 0x00, nullptr, 0, application, "", ERR_CARD_NO_MEMORY},
        {"eSign slot", Esign(), 0x80 | 0x10 | 0x20, nullptr, SIZE_MAX, "GenerateKeyPairEsign", "", OK},
        {"EC", Is37(), 0x200, nullptr, SIZE_MAX, application, " (ECC version)", OK},
    };
    for (const Case& c : cases) {
        if (!c.applies)
            continue;
        SCOPED_TRACE(c.what);
        Fresh();
        if (c.freeSpace != SIZE_MAX)
            Card().SetFreeSpace(c.freeSpace);
        const size_t before = m_log.Lines().size();
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        const int result = c.param ? Import(c.flags, *c.param, &priv, &pub) : Generate(c.flags, &priv, &pub);
        ASSERT_EQ(result, c.result);
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%X", static_cast<unsigned int>(c.flags));
        // The EC form's parameter is the dispatcher's own: any pointer.
        const std::string head = cls + "::" + c.op + "(" + Printed(&m_container) + ", " + flags + ", " +
                                 Printed(&priv) + ", " + Printed(&pub) + ", ";
        const std::string entryTail = (Is37() && c.flags == 0x200) ? "" : Printed(c.param) + ")";
        const std::string exit = cls + "::" + c.op + "() => " + std::to_string(c.result) +
                                 ", *privateKeyRecord=" + Printed(priv) + ", *publicKeyRecord=" + Printed(pub);
        const std::vector<std::string> lines = m_log.Lines();
        std::vector<std::string> entries;
        std::vector<std::string> exits;
        for (size_t i = before; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            const size_t at = line.find(" | " + head);
            if (at != std::string::npos)
                entries.push_back(line);
            if (line.size() >= exit.size() && line.compare(line.size() - exit.size(), exit.size(), exit) == 0)
                exits.push_back(line);
        }
        ASSERT_EQ(entries.size(), 1u) << head;
        const std::string entryEnd = entryTail + c.suffix;
        EXPECT_EQ(entries[0].substr(entries[0].size() - entryEnd.size()), entryEnd) << entries[0];
        if (entryTail.empty()) {
            EXPECT_NE(entries[0].find(head + "0x"), std::string::npos) << entries[0];
            EXPECT_EQ(entries[0].substr(entries[0].size() - c.suffix.size() - 1), ")" + c.suffix) << entries[0];
        }
        EXPECT_NE(entries[0].find("| Info    |"), std::string::npos) << entries[0];
        ASSERT_EQ(exits.size(), 1u) << exit;
        EXPECT_NE(exits[0].find(c.result == OK ? "| Info    |" : "| Error   |"), std::string::npos) << exits[0];
    }
}

// No component of an imported private key reaches the core log, neither
// as bytes nor in hexadecimal (upper or lower case).
TEST_P(StarcosKeyGenerationTest, ImportedKeyNeverReachesTheLog) {
    const std::string pem = tolvane_testing::PoolKeyFile(PoolKey::Rsa1024, 0);
    const std::wstring widePath(pem.begin(), pem.end());
    RsaParam param;
    ASSERT_EQ(param.FromPemPrivateKey(widePath.c_str(), nullptr), OK);
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    ASSERT_EQ(Import(0x00, param, &priv, &pub), OK);
    std::string log;
    for (const std::string& line : m_log.Lines())
        log += line + "\n";
    ASSERT_FALSE(log.empty());
    std::string lower = log;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::map<std::string, Bytes> input = OpensslKeyText(pem);
    for (const char* part : {"privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient"}) {
        SCOPED_TRACE(part);
        const Bytes& value = input.at(part);
        // 16 bytes of a component are enough to recognise it.
        const Bytes piece(value.begin(), value.begin() + 16);
        std::string hex = HexOf(piece);
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(lower.find(hex), std::string::npos);
        EXPECT_EQ(log.find(std::string(piece.begin(), piece.end())), std::string::npos);
    }
}

// The card pulled at each command of a generation: an error, and neither
// new record left in the cached lists. On 3.7 the commands after the
// public key's read-back write the audit record, whose fate does not change
// the outcome.
TEST_P(StarcosKeyGenerationTest, RemovalAtEachCommandOfAGeneration) {
    if (Profile() != StarcosKind::Starcos35 && !Is37())
        GTEST_SKIP() << "3.5 and 3.7";
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    ASSERT_EQ(Generate(0x00, &priv, &pub), OK);
    const std::vector<std::string> dry = Commands();
    size_t readBack = 0;
    for (size_t i = 0; i < dry.size(); ++i)
        if (dry[i].compare(0, 4, "00B0") == 0)
            readBack = i;
    ASSERT_GT(readBack, 10u);
    for (size_t pullAt = 0; pullAt < dry.size(); ++pullAt) {
        SCOPED_TRACE(pullAt);
        Fresh();
        bool pulled = false;
        Card().PullAfter(pullAt, [this, &pulled] {
            m_rig->Remove();
            pulled = true;
        });
        const int result = Generate(0x00, &priv, &pub);
        Card().PullAfter(SIZE_MAX, nullptr);
        ASSERT_TRUE(pulled);
        if (pullAt > readBack) {
            EXPECT_EQ(result, OK);
            continue;
        }
        if (result == OK) {
            // The pull went unnoticed (the pulling thread lost the race with
            // the card's answer, and the command was a record probe whose
            // failure the operation survives): then the pair is complete.
            EXPECT_EQ(dry[pullAt].compare(0, 4, "00B2"), 0) << dry[pullAt];
            ASSERT_NE(priv, nullptr);
            ASSERT_NE(pub, nullptr);
            EXPECT_NE(pub->m_publicKey, nullptr);
            Object().Close();
            continue;
        }
        EXPECT_EQ(priv, nullptr);
        EXPECT_EQ(pub, nullptr);
        for (CardPrivateKeyRecord* record : EntriesOf(Object().GetCardPrivateKeyList(false)))
            EXPECT_NE(record->m_attr.GetObjectId(), kFirstObject);
        for (CardPublicKeyRecord* record : EntriesOf(Object().GetCardPublicKeyList(false)))
            EXPECT_NE(record->m_attr.GetObjectId(), kFirstObject + 1);
        Object().Close();
    }
}

}  // namespace
