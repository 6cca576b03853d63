// Signing and decryption on the Starcos card classes against the software
// card's profiles through the test binary's private pcscd. Keys come from
// the software card's pool of `openssl genpkey` keys and are put into key
// DFs as a personalisation leaves them; openssl judges every signature and
// makes every cryptogram, and the commands the card received are compared
// with the bytes the card expects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/ResultCodes.h"
#include "StarcosObjectTestSupport.h"
#include "StarcosTestSupport.h"
#include "tolvane_testing/cards/KeyPool.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace starcos_testing;
using tolvane_testing::PoolKey;

const bool kTools = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});
const VpcdReader kReader{"Tolvane Starcos Signing", 0x9D8B};
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

constexpr uint16_t kKeyDf = 0x4711;

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

bool HasPrefix(const Apdus& apdus, const std::string& prefix) {
    for (const std::string& apdu : apdus)
        if (apdu.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::unique_ptr<Hash> MakeHash(HashType type, const std::string& message) {
    std::unique_ptr<Hash> hash;
    switch (type) {
    case HashTypeMd5:
        hash = std::make_unique<HashMd5>();
        break;
    case HashTypeSha1:
        hash = std::make_unique<HashSha1>();
        break;
    case HashTypeSha224:
        hash = std::make_unique<HashSha224>();
        break;
    case HashTypeSha256:
        hash = std::make_unique<HashSha256>();
        break;
    case HashTypeSha384:
        hash = std::make_unique<HashSha384>();
        break;
    default:
        hash = std::make_unique<HashSha512>();
        break;
    }
    hash->Update(message.data(), static_cast<unsigned int>(message.size()));
    hash->Final();
    return hash;
}

const char* DigestName(HashType type) {
    switch (type) {
    case HashTypeMd5:
        return "md5";
    case HashTypeSha1:
        return "sha1";
    case HashTypeSha224:
        return "sha224";
    case HashTypeSha256:
        return "sha256";
    case HashTypeSha384:
        return "sha384";
    default:
        return "sha512";
    }
}

class StarcosSigningTest : public StarcosCardFixture {
protected:
    StarcosSigningTest() : StarcosCardFixture(kReader) {}

    Cardloft::Core::Card& Object() { return *m_pair->card; }
    bool Is37() const { return GetParam().kind == StarcosKind::Starcos37; }

    // A key pair of the application in key DF kKeyDf whose key works
    // without a PIN (`pinRule` false) or after the user PIN; returns the
    // private key's record.
    CardPrivateKeyRecord PutKey(PoolKey kind, bool pinRule = false) {
        m_pem = tolvane_testing::NextPoolKey(kind);
        m_publicPem = tolvane_testing::PoolPublicKeyFile(m_pem);
        tolvane_testing::StarcosKeyPairFiles files;
        files.keyDf = kKeyDf;
        files.layout = kind == PoolKey::P384 ? tolvane_testing::StarcosKeyLayout::EcPoint
                                             : tolvane_testing::StarcosKeyLayout::PlainRsa;
        m_publicFile = tolvane_testing::PersonaliseKeyPair(Card(), GetParam().kind, m_pem, files);
        // Record 2 of the key DF's access rules: PSO COMPUTE DIGITAL
        // SIGNATURE, INTERNAL AUTHENTICATE and PSO DECIPHER, always or
        // after the user PIN.
        const int reference = tolvane_testing::StarcosPinReferences(GetParam().kind).pin;
        const Bytes condition =
            pinRule ? Bytes{0xA4, 0x06, 0x95, 0x01, 0x08, 0x83, 0x01, static_cast<unsigned char>(reference)}
                    : Bytes{0x90, 0x00};
        Bytes rule;
        for (const Bytes& mode : {Bytes{0x87, 0x03, 0x2A, 0x9E, 0x9A}, Bytes{0x86, 0x02, 0x88, 0x00},
                                  Bytes{0x87, 0x03, 0x2A, 0x80, 0x86}, Bytes{0x87, 0x03, 0x2A, 0x80, 0xA6}}) {
            rule.insert(rule.end(), mode.begin(), mode.end());
            rule.insert(rule.end(), condition.begin(), condition.end());
        }
        Card().AddRecordFileAt(KeyDfPath(), 0x0030, {Bytes{0x80, 0x01, 0x43, 0x90, 0x00}, rule}, 4);
        CardPrivateKeyRecord record(GetParam().type);
        record.m_attr.m_flags = 0x02u | (kind == PoolKey::P384 ? static_cast<uint32_t>(CardFlagEccKey) : 0u);
        record.m_attr.m_objectId[2] = kKeyDf >> 8;
        record.m_attr.m_objectId[3] = kKeyDf & 0xFF;
        record.m_path[0] = 0x3F;
        record.m_path[1] = 0x20;
        record.m_path[2] = kKeyDf >> 8;
        record.m_path[3] = kKeyDf & 0xFF;
        record.m_keyLength = kind == PoolKey::Rsa1024   ? 128
                             : kind == PoolKey::P384    ? 96
                             : kind == PoolKey::Rsa4096 ? 512
                                                        : 256;
        return record;
    }
    std::vector<uint16_t> KeyDfPath() const {
        if (IsEsign())
            return {0x3F50, 0x3F20, kKeyDf};
        return {0x3F20, kKeyDf};
    }

    // openssl pkeyutl -verify of `signature` over `input` with the key's
    // public half and the options.
    bool Verifies(const Bytes& input, const Bytes& signature, const std::vector<std::string>& options) {
        tolvane_testing::WriteFile(m_dir.File("in"), Text(input));
        tolvane_testing::WriteFile(m_dir.File("sig"), Text(signature));
        std::vector<std::string> argv{"openssl",   "pkeyutl", "-verify",        "-pubin",   "-inkey",
                                      m_publicPem, "-in",     m_dir.File("in"), "-sigfile", m_dir.File("sig")};
        for (const std::string& option : options) {
            argv.push_back("-pkeyopt");
            argv.push_back(option);
        }
        const tolvane_testing::ProcessResult run = tolvane_testing::Run(argv);
        return run.exitCode == 0 && run.out.find("Signature Verified Successfully") != std::string::npos;
    }
    // An ECDSA signature r || s as DER, by python3-asn1crypto.
    Bytes Der(const Bytes& plain) {
        const tolvane_testing::ProcessResult run =
            tolvane_testing::Run({"/usr/bin/python3", "-c",
                                  "import sys; from asn1crypto.algos import DSASignature; "
                                  "sys.stdout.buffer.write(DSASignature.from_p1363(sys.stdin.buffer.read()).dump())"},
                                 Text(plain));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return BytesOf(run.out);
    }
    // openssl pkeyutl -encrypt of `plain` for the key with the options.
    Bytes Encrypt(const Bytes& plain, const std::vector<std::string>& options) {
        tolvane_testing::WriteFile(m_dir.File("plain"), Text(plain));
        std::vector<std::string> argv{"openssl",   "pkeyutl", "-encrypt",          "-pubin", "-inkey",
                                      m_publicPem, "-in",     m_dir.File("plain"), "-out",   m_dir.File("crypt")};
        for (const std::string& option : options) {
            argv.push_back("-pkeyopt");
            argv.push_back(option);
        }
        const tolvane_testing::ProcessResult run = tolvane_testing::Run(argv);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return BytesOf(tolvane_testing::ReadFile(m_dir.File("crypt")));
    }

    Bytes SignHash(CardPrivateKeyRecord& key, Hash& hash, SignatureScheme scheme, int expected = OK) {
        Bytes signature(1024, 0xEE);
        auto length = static_cast<unsigned int>(signature.size());
        EXPECT_EQ(Object().Sign(&key, &hash, signature.data(), &length, scheme), expected);
        signature.resize(expected == OK ? length : 0);
        return signature;
    }
    Bytes SignRaw(CardPrivateKeyRecord& key, const Bytes& data, SignatureScheme scheme, int expected = OK) {
        Bytes signature(1024, 0xEE);
        auto length = static_cast<unsigned int>(signature.size());
        EXPECT_EQ(
            Object().Sign(&key, data.data(), static_cast<unsigned int>(data.size()), signature.data(), &length, scheme),
            expected);
        signature.resize(expected == OK ? length : 0);
        return signature;
    }

    tolvane_testing::TempDir m_dir;
    std::string m_pem;
    std::string m_publicPem;
    Bytes m_publicFile;
};

// Every hash the class signs, by the card's hashing or by the DigestInfo:
// the signature verifies with openssl against the message's digest.
TEST_P(StarcosSigningTest, HashSignaturesVerifyWithOpenssl) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048);
    OpenQuietly();
    const std::string message = "Tolvane signs this";
    for (HashType type : {HashTypeMd5, HashTypeSha1, HashTypeSha224, HashTypeSha256, HashTypeSha384, HashTypeSha512}) {
        SCOPED_TRACE(DigestName(type));
        std::unique_ptr<Hash> hash = MakeHash(type, message);
        const Bytes signature = SignHash(key, *hash, SignatureSchemePkcs1);
        const Bytes digest(hash->GetHash(), hash->GetHash() + hash->GetSize());
        tolvane_testing::WriteFile(m_dir.File("message"), message);
        const tolvane_testing::ProcessResult dgst = tolvane_testing::Run(
            {"openssl", "dgst", std::string("-") + DigestName(type), "-binary", m_dir.File("message")});
        EXPECT_EQ(BytesOf(dgst.out), digest);
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(Verifies(digest, signature, {std::string("digest:") + DigestName(type)}));
    }
    Object().Close();
}

// The commands of a SHA-256 signature: INTERNAL AUTHENTICATE of the
// 51-byte DigestInfo on 3.0, PSO HASH of the 32 bytes after the hash
// template on the others.
TEST_P(StarcosSigningTest, Sha256CommandsAreTheCardsBytes) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048);
    OpenQuietly();
    std::unique_ptr<Hash> hash = MakeHash(HashTypeSha256, "abc");
    (void)SignHash(key, *hash, SignatureSchemePkcs1);
    const Apdus sent = Received(Card());
    const std::string digest = HexOf(Bytes(hash->GetHash(), hash->GetHash() + 32));
    const std::string info = HexOf(Bytes(hash->GetDigestInfo(), hash->GetDigestInfo() + 51));
    if (GetParam().kind == StarcosKind::Starcos30) {
        EXPECT_TRUE(Has(sent, "002241A4058403800100"));
        EXPECT_TRUE(HasPrefix(sent, "0088000033" + info)) << ::testing::PrintToString(sent);
    } else {
        EXPECT_TRUE(Has(sent, "002241AA0489021430"));
        EXPECT_TRUE(Has(sent, "002241B60A84038001008903132330"));
        EXPECT_TRUE(Has(sent, "002A90A0229020" + digest)) << ::testing::PrintToString(sent);
    }
    Object().Close();
}

// Raw data (a DigestInfo made by openssl's side) signed by INTERNAL
// AUTHENTICATE on 3.0 to 3.5 eSign and by the signature command on 3.7.
TEST_P(StarcosSigningTest, RawDigestInfoSignatureVerifies) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048);
    OpenQuietly();
    std::unique_ptr<Hash> hash = MakeHash(HashTypeSha256, "raw form");
    const Bytes info(hash->GetDigestInfo(), hash->GetDigestInfo() + hash->GetDigestInfoSize());
    const Bytes signature = SignRaw(key, info, SignatureSchemePkcs1);
    // Without a digest option pkeyutl compares the recovered DigestInfo.
    EXPECT_TRUE(Verifies(info, signature, {"rsa_padding_mode:pkcs1"}));
    Object().Close();
}

TEST_P(StarcosSigningTest, ArgumentChecksInOrder) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048);
    std::unique_ptr<Hash> hash = MakeHash(HashTypeSha256, "x");
    unsigned char out[512];
    unsigned int length = sizeof out;
    EXPECT_EQ(Object().Sign(nullptr, hash.get(), out, &length, SignatureSchemePkcs1), ERR_INVALID_PARAMETER);
    EXPECT_EQ(Object().Sign(&key, static_cast<Hash*>(nullptr), out, &length, SignatureSchemePkcs1),
              ERR_INVALID_PARAMETER);
    EXPECT_EQ(Object().Sign(&key, hash.get(), out, nullptr, SignatureSchemePkcs1), ERR_INVALID_PARAMETER);
    EXPECT_EQ(Object().Sign(&key, out, 0, out, &length, SignatureSchemePkcs1), ERR_INVALID_PARAMETER);
    // A scheme outside the class's set, even with a short buffer.
    length = 10;
    EXPECT_EQ(Object().Sign(&key, hash.get(), out, &length, static_cast<SignatureScheme>(7)), ERR_INVALID_PARAMETER);
    EXPECT_EQ(Object().Sign(&key, hash.get(), out, &length, SignatureSchemePkcs1), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 10u);
    length = 255;
    EXPECT_EQ(Object().Sign(&key, hash.get(), out, &length, SignatureSchemePkcs1), ERR_BUFFER_TOO_SMALL);
    length = sizeof out;
    EXPECT_EQ(Object().Sign(&key, hash.get(), out, &length, SignatureSchemePkcs1), ERR_CARD_NOT_OPEN);
    EXPECT_TRUE(Wire(Card()).empty());
    Bytes cryptogram(257, 0x01);
    EXPECT_EQ(Object().Decrypt(&key, cryptogram.data(), 257, out, &length, EncryptionSchemePkcs1),
              Is37() ? ERR_CARD_NOT_OPEN : ERR_WRONG_INPUT_DATA_LENGTH);
    cryptogram.resize(513, 0x01);
    EXPECT_EQ(Object().Decrypt(&key, cryptogram.data(), 513, out, &length, EncryptionSchemePkcs1),
              ERR_WRONG_INPUT_DATA_LENGTH);
    // An eSign slot's key never deciphers on the eSign kinds (its slot
    // number means nothing on 3.0 and 3.5, which only check the usage), nor
    // does a signature-only client key anywhere.
    key.m_attr.m_flags |= 0x80;
    EXPECT_EQ(Object().Decrypt(&key, cryptogram.data(), 256, out, &length, EncryptionSchemePkcs1),
              IsEsign() ? ERR_OPERATION_NOT_ALLOWED : ERR_CARD_NOT_OPEN);
    key.m_attr.m_flags &= ~0x80u;
    key.m_attr.m_flags |= 0x50;
    EXPECT_EQ(Object().Decrypt(&key, cryptogram.data(), 256, out, &length, EncryptionSchemePkcs1),
              ERR_OPERATION_NOT_ALLOWED);
}

// A key behind the user PIN: 102 with the card's 6982 as the pair's last
// card error and in the log, and the output untouched; after the login the signature
// verifies.
TEST_P(StarcosSigningTest, SigningBeforeThePinIsRefused) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048, true);
    OpenQuietly();
    std::unique_ptr<Hash> hash = MakeHash(HashTypeSha1, "pin first");
    Bytes out(512, 0xEE);
    auto length = static_cast<unsigned int>(out.size());
    EXPECT_EQ(Object().Sign(&key, hash.get(), out.data(), &length, SignatureSchemePkcs1), ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(out, Bytes(512, 0xEE));
    EXPECT_EQ(length, 512u);
    EXPECT_NE(m_pair->pair.GetLastSCardError(), 0);
    EXPECT_TRUE(m_log.Contains("SW=0x6982"));
    const Bytes pin = tolvane_testing::StarcosPins{}.pin;
    ASSERT_EQ(Object().Login(CardAuthPin, pin.data(), static_cast<unsigned int>(pin.size()), false), OK);
    const Bytes signature = SignHash(key, *hash, SignatureSchemePkcs1);
    EXPECT_TRUE(Verifies(Bytes(hash->GetHash(), hash->GetHash() + 20), signature, {"digest:sha1"}));
    Object().Close();
}

// PKCS#1 v1.5 cryptograms made by openssl come back as the plaintext; OAEP
// (SHA-1) where the class takes it.
TEST_P(StarcosSigningTest, DecryptsOpensslCryptograms) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048);
    OpenQuietly();
    const Bytes secret = BytesOf("a session key of 32 bytes ......");
    struct Case {
        EncryptionScheme scheme;
        std::vector<std::string> options;
        bool supported;
    };
    const bool oaep = IsEsign();
    const Case cases[] = {{EncryptionSchemePkcs1, {"rsa_padding_mode:pkcs1"}, true},
                          {EncryptionSchemeOaep, {"rsa_padding_mode:oaep", "rsa_oaep_md:sha1"}, oaep}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        Bytes cryptogram = Encrypt(secret, c.options);
        ASSERT_EQ(cryptogram.size(), 256u);
        Bytes plain(300, 0xEE);
        auto length = static_cast<unsigned int>(plain.size());
        const int result = Object().Decrypt(&key, cryptogram.data(), static_cast<unsigned int>(cryptogram.size()),
                                            plain.data(), &length, c.scheme);
        if (!c.supported) {
            EXPECT_EQ(result, ERR_INVALID_PARAMETER);
            continue;
        }
        ASSERT_EQ(result, OK);
        plain.resize(length);
        EXPECT_EQ(plain, secret);
    }
    Object().Close();
}

TEST_P(StarcosSigningTest, OaepSupportByClass) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048);
    switch (GetParam().kind) {
    case StarcosKind::Starcos30:
    case StarcosKind::Starcos35:
        EXPECT_EQ(Object().KeySupportsOAEPDecryption(&key), ERR_OPERATION_NOT_ALLOWED);
        EXPECT_EQ(Object().KeySupportsOAEPDecryption(nullptr), ERR_OPERATION_NOT_ALLOWED);
        break;
    case StarcosKind::Starcos37:
        EXPECT_EQ(Object().KeySupportsOAEPDecryption(&key), OK);
        key.m_attr.m_flags |= 0x40;
        EXPECT_EQ(Object().KeySupportsOAEPDecryption(&key), OK);
        key.m_attr.m_flags |= 0x10;
        EXPECT_EQ(Object().KeySupportsOAEPDecryption(&key), ERR_OPERATION_NOT_ALLOWED);
        EXPECT_EQ(Object().KeySupportsOAEPDecryption(nullptr), ERR_INVALID_PARAMETER);
        break;
    case StarcosKind::Starcos35eSign: {
        EXPECT_EQ(Object().KeySupportsOAEPDecryption(&key), ERR_CARD_NOT_OPEN);
        // Record 2 of the key description EF 0013: a security environment
        // 7B with confidentiality templates B8 naming their algorithms.
        struct Case {
            Bytes record;
            int expected;
        };
        const Case cases[] = {
            {{0x7B, 0x0C, 0xB8, 0x04, 0x89, 0x02, 0x11, 0x31, 0xB8, 0x04, 0x89, 0x02, 0x11, 0x32}, OK},
            {{0x7B, 0x06, 0xB8, 0x04, 0x89, 0x02, 0x11, 0x31}, ERR_OPERATION_NOT_ALLOWED},
            // OAEP only in a second environment, which the search skips.
            {{0x7B, 0x02, 0xB6, 0x00, 0x7B, 0x06, 0xB8, 0x04, 0x89, 0x02, 0x11, 0x32}, ERR_OPERATION_NOT_ALLOWED},
            {{0x7B, 0x08, 0xB8, 0x09, 0x89, 0x02, 0x11, 0x32}, ERR_CARD_DATA_INVALID},
        };
        // Each description in a key DF of its own.
        uint16_t df = 0x5001;
        for (const Case& c : cases) {
            Card().AddDf(0x3F20, df, {});
            Card().AddRecordFileAt({0x3F50, 0x3F20, df}, 0x0013, {Bytes{0x01}, c.record}, 4);
            ++df;
        }
        OpenQuietly();
        df = 0x5001;
        for (const Case& c : cases) {
            SCOPED_TRACE(HexOf(c.record));
            key.m_path[2] = static_cast<unsigned char>(df >> 8);
            key.m_path[3] = static_cast<unsigned char>(df++);
            EXPECT_EQ(Object().KeySupportsOAEPDecryption(&key), c.expected);
        }
        Object().Close();
        break;
    }
    }
}

// PSS (salt as long as the hash, MGF1 of the same hash) on the classes
// that take it, checked by openssl; the template names algorithm 13 33.
TEST_P(StarcosSigningTest, PssSignaturesVerifyWhereTheClassTakesPss) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048);
    OpenQuietly();
    for (HashType type : {HashTypeSha1, HashTypeSha224, HashTypeSha256, HashTypeSha384, HashTypeSha512}) {
        SCOPED_TRACE(DigestName(type));
        std::unique_ptr<Hash> hash = MakeHash(type, "probabilistic");
        if (!IsEsign()) {
            (void)SignHash(key, *hash, SignatureSchemePss, ERR_INVALID_PARAMETER);
            continue;
        }
        const Bytes signature = SignHash(key, *hash, SignatureSchemePss);
        const Bytes digest(hash->GetHash(), hash->GetHash() + hash->GetSize());
        EXPECT_TRUE(
            Verifies(digest, signature,
                     {"rsa_padding_mode:pss", "rsa_pss_saltlen:digest", std::string("digest:") + DigestName(type)}));
    }
    if (IsEsign()) {
        EXPECT_TRUE(Has(Received(Card()), "002241B60A84038001008903133330"));
    }
    // MD5 has no PSS template: nothing goes to the card after the key's
    // selection.
    Card().ClearLog();
    Card().ClearPlainCommands();
    std::unique_ptr<Hash> md5 = MakeHash(HashTypeMd5, "probabilistic");
    (void)SignHash(key, *md5, SignatureSchemePss, ERR_INVALID_PARAMETER);
    for (const std::string& apdu : Received(Card()))
        EXPECT_NE(apdu.substr(0, 4), "0022") << apdu;
    Object().Close();
}

// eSign kinds: raw data for an eSign key must be a DigestInfo; a key of an
// eSign slot is named by its slot's key number, and a key in no slot is
// refused.
TEST_P(StarcosSigningTest, EsignSlotKeysAreNamedByTheirKeyNumber) {
    if (!IsEsign())
        return;
    OpenQuietly();
    CardPrivateKeyRecord key(GetParam().type);
    key.m_attr.m_flags = 0x82;
    key.m_attr.m_objectId[2] = 0x0F;
    key.m_attr.m_objectId[3] = Is37() ? 0x12 : 0x02;
    key.m_path[2] = 0x0F;
    key.m_path[3] = key.m_attr.m_objectId[3];
    key.m_keyLength = 256;
    const Bytes notInfo(32, 0x11);
    (void)SignRaw(key, notInfo, SignatureSchemePkcs1, ERR_INVALID_PARAMETER);
    std::unique_ptr<Hash> hash = MakeHash(Is37() ? HashTypeSha256 : HashTypeSha1, "slot");
    Card().ClearLog();
    Card().ClearPlainCommands();
    // The slot holds no key yet, so the card refuses the signature itself.
    (void)SignHash(key, *hash, SignatureSchemePss, ERR_SCARD_FCE_FAILED);
    EXPECT_TRUE(Has(Received(Card()), Is37() ? "002241B60A84038012008903133330" : "002241B60A84038005008903133310"))
        << ::testing::PrintToString(Received(Card()));
    key.m_attr.m_objectId[3] = 0x77;
    (void)SignHash(key, *hash, SignatureSchemePss, ERR_INVALID_PARAMETER);
    Object().Close();
}

// 3.7 ECC keys: ECDSA by the Hash form (scheme 2 only) and by the raw
// form whatever the scheme, r || s checked by openssl after asn1crypto
// made it DER; ECDH with an openssl peer gives openssl's secret.
TEST_P(StarcosSigningTest, EccKeysSignAndAgreeOn37) {
    if (!Is37())
        return;
    CardPrivateKeyRecord key = PutKey(PoolKey::P384);
    OpenQuietly();
    std::unique_ptr<Hash> hash = MakeHash(HashTypeSha384, "curve");
    const Bytes digest(hash->GetHash(), hash->GetHash() + 48);
    (void)SignHash(key, *hash, SignatureSchemePkcs1, ERR_INVALID_PARAMETER);
    const Bytes byHash = SignHash(key, *hash, SignatureSchemeEcdsa);
    ASSERT_EQ(byHash.size(), 96u);
    EXPECT_TRUE(Verifies(digest, Der(byHash), {"digest:sha384"}));
    const Bytes raw = SignRaw(key, digest, SignatureSchemePkcs1);
    ASSERT_EQ(raw.size(), 96u);
    EXPECT_TRUE(Verifies(digest, Der(raw), {"digest:sha384"}));
    EXPECT_TRUE(Has(Received(Card()),
                    "002241B60984038001008902133"
                    "5"));

    const std::string peer = m_dir.File("peer.pem");
    ASSERT_EQ(tolvane_testing::Run(
                  {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", peer})
                  .exitCode,
              0);
    const tolvane_testing::ProcessResult spki =
        tolvane_testing::Run({"openssl", "pkey", "-in", peer, "-pubout", "-outform", "DER"});
    ASSERT_EQ(spki.exitCode, 0);
    Bytes point = BytesOf(spki.out.substr(spki.out.size() - 97));
    const std::string peerPublic = tolvane_testing::PoolPublicKeyFile(peer);
    const tolvane_testing::ProcessResult derived = tolvane_testing::Run(
        {"openssl", "pkeyutl", "-derive", "-inkey", m_pem, "-peerkey", peerPublic, "-out", m_dir.File("secret")});
    ASSERT_EQ(derived.exitCode, 0) << derived.err;
    Bytes secret(100, 0xEE);
    auto length = static_cast<unsigned int>(secret.size());
    ASSERT_EQ(Object().Decrypt(&key, point.data(), 97, secret.data(), &length, EncryptionSchemePkcs1),
              ERR_INVALID_PARAMETER);
    ASSERT_EQ(Object().Decrypt(&key, point.data(), 97, secret.data(), &length, EncryptionSchemeEcdh), OK);
    secret.resize(length);
    EXPECT_EQ(secret, BytesOf(tolvane_testing::ReadFile(m_dir.File("secret"))));
    Object().Close();
}

// The decipher goes chained in 224-byte pieces on 3.0 and on an Ingenico
// terminal (where 3.7 closes its secure-messaging session first and says
// so), else in one command with extended lengths; the plaintext is
// openssl's either way.
TEST_P(StarcosSigningTest, DecipherIsChainedOnIngenicoTerminals) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048);
    const Bytes secret = BytesOf("chained or not");
    Bytes cryptogram = Encrypt(secret, {"rsa_padding_mode:pkcs1"});
    for (bool ingenico : {false, true}) {
        SCOPED_TRACE(ingenico);
        m_pair->pair.SetReaderType(ingenico ? ReaderTypeIngenicoiHC600ClientSlot0 : ReaderTypeStandard);
        OpenQuietly();
        if (Is37()) {
            ASSERT_EQ(Object().Authenticate(), OK);
        }
        Card().ClearLog();
        Card().ClearPlainCommands();
        Bytes plain(300, 0xEE);
        auto length = static_cast<unsigned int>(plain.size());
        ASSERT_EQ(Object().Decrypt(&key, cryptogram.data(), 256, plain.data(), &length, EncryptionSchemePkcs1), OK);
        plain.resize(length);
        EXPECT_EQ(plain, secret);
        const Apdus sent = Received(Card());
        const bool chained = ingenico || GetParam().kind == StarcosKind::Starcos30;
        EXPECT_EQ(HasPrefix(sent, "102A8086E081"), chained) << ::testing::PrintToString(sent);
        EXPECT_EQ(HasPrefix(sent, "002A808600010181"), !chained) << ::testing::PrintToString(sent);
        if (Is37()) {
            EXPECT_EQ(m_log.Contains("the secure-messaging session is closed"), ingenico);
        }
        Object().Close();
    }
}

// 3.7 on a reader without extended APDUs: a Hash signature goes
// without secure messaging, the session closed with a warning; an ECDSA
// signature keeps the session.
TEST_P(StarcosSigningTest, PlainReaderClosesTheSessionForHashSignaturesOn37) {
    if (!Is37())
        return;
    m_pair->pair.SetReader(std::make_unique<Reader>(&m_pair->pair, "OMNIKEY AG Smart Card Reader USB 0", false, false),
                           ReaderTypeStandard);
    CardPrivateKeyRecord key = PutKey(PoolKey::P384);
    OpenQuietly();
    ASSERT_EQ(Object().Authenticate(), OK);
    std::unique_ptr<Hash> hash = MakeHash(HashTypeSha384, "plain reader");
    const Bytes digest(hash->GetHash(), hash->GetHash() + 48);
    auto& layer = static_cast<Starcos37Card::CommandLayer&>(*Object().GetWsc());
    EXPECT_TRUE(Verifies(digest, Der(SignRaw(key, digest, SignatureSchemeEcdsa)), {"digest:sha384"}));
    EXPECT_TRUE(layer.IsSecureMessagingSessionOpen());
    EXPECT_FALSE(m_log.Contains("the secure-messaging session is closed"));
    Card().ClearLog();
    EXPECT_TRUE(Verifies(digest, Der(SignHash(key, *hash, SignatureSchemeEcdsa)), {"digest:sha384"}));
    EXPECT_FALSE(layer.IsSecureMessagingSessionOpen());
    EXPECT_TRUE(m_log.Contains("the secure-messaging session is closed"));
    // The signature command itself went over the wire in the clear.
    EXPECT_TRUE(HasPrefix(Wire(Card()), "002A90A0329030" + HexOf(digest)));
    Object().Close();
}

// A card pulled at any command of a signature or a decipher: the operation
// fails with the output untouched; after re-insertion and a new login the
// signature verifies.
TEST_P(StarcosSigningTest, ACardPulledDuringTheOperationLeavesTheOutputUntouched) {
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa2048, true);
    const Bytes pin = tolvane_testing::StarcosPins{}.pin;
    std::unique_ptr<Hash> hash = MakeHash(HashTypeSha256, "pulled");
    Bytes cryptogram = Encrypt(BytesOf("pulled secret"), {"rsa_padding_mode:pkcs1"});
    for (bool decipher : {false, true}) {
        for (size_t pullAt = 0;; ++pullAt) {
            SCOPED_TRACE(std::string(decipher ? "decipher" : "signature") + " pulled at command " +
                         std::to_string(pullAt));
            ASSERT_EQ(Object().Open(), OK);
            ASSERT_EQ(Object().Login(CardAuthPin, pin.data(), static_cast<unsigned int>(pin.size()), false), OK);
            Card().ClearLog();
            std::atomic<bool> pulled{false};
            Card().PullAfter(pullAt, [&pulled] {
                cardloft_testing::IsoCards()->t1Card.Remove();
                pulled = true;
            });
            Bytes out(512, 0xEE);
            auto length = static_cast<unsigned int>(out.size());
            const int result =
                decipher ? Object().Decrypt(&key, cryptogram.data(), 256, out.data(), &length, EncryptionSchemePkcs1)
                         : Object().Sign(&key, hash.get(), out.data(), &length, SignatureSchemePkcs1);
            Card().PullAfter(SIZE_MAX, nullptr);
            Object().Close();
            if (!pulled) {
                EXPECT_EQ(result, OK);
                EXPECT_GT(pullAt, 1u);
                break;
            }
            EXPECT_NE(result, OK);
            EXPECT_EQ(out, Bytes(512, 0xEE));
            EXPECT_EQ(length, 512u);
            ASSERT_NO_FATAL_FAILURE(ReinsertCard(kReader));
        }
    }
    ASSERT_EQ(Object().Open(), OK);
    ASSERT_EQ(Object().Login(CardAuthPin, pin.data(), static_cast<unsigned int>(pin.size()), false), OK);
    EXPECT_TRUE(Verifies(Bytes(hash->GetHash(), hash->GetHash() + 32), SignHash(key, *hash, SignatureSchemePkcs1),
                         {"digest:sha256"}));
    Object().Close();
}

// 3.7 takes a 512-byte cryptogram (RSA-4096) in one extended command and
// signs with the key; the others refuse 257 bytes and more before any
// command (ArgumentChecksInOrder).
TEST_P(StarcosSigningTest, Rsa4096CryptogramsOn37) {
    if (!Is37())
        return;
    CardPrivateKeyRecord key = PutKey(PoolKey::Rsa4096);
    key.m_attr.m_flags |= 0x400;
    OpenQuietly();
    const Bytes secret = BytesOf("four thousand and ninety-six");
    for (const char* padding : {"pkcs1", "oaep"}) {
        SCOPED_TRACE(padding);
        const bool oaep = padding == std::string("oaep");
        Bytes cryptogram = Encrypt(secret, oaep ? std::vector<std::string>{"rsa_padding_mode:oaep", "rsa_oaep_md:sha1"}
                                                : std::vector<std::string>{"rsa_padding_mode:pkcs1"});
        ASSERT_EQ(cryptogram.size(), 512u);
        Bytes plain(600, 0xEE);
        auto length = static_cast<unsigned int>(plain.size());
        ASSERT_EQ(Object().Decrypt(&key, cryptogram.data(), 512, plain.data(), &length,
                                   oaep ? EncryptionSchemeOaep : EncryptionSchemePkcs1),
                  OK);
        plain.resize(length);
        EXPECT_EQ(plain, secret);
    }
    std::unique_ptr<Hash> hash = MakeHash(HashTypeSha512, "big key");
    const Bytes signature = SignHash(key, *hash, SignatureSchemePss);
    EXPECT_EQ(signature.size(), 512u);
    EXPECT_TRUE(Verifies(Bytes(hash->GetHash(), hash->GetHash() + 64), signature,
                         {"rsa_padding_mode:pss", "rsa_pss_saltlen:digest", "digest:sha512"}));
    Object().Close();
}

const char kTestKey3Des[] = "0123456789ABCDEFFEDCBA98765432100123456789ABCDEF";
const char kTestKeyAesApp[] = "00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F";
const char kTestKeyAesEsign[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F0F1E2D3C4B5A69788796A5B4C3D2E1F0";

// The key-origin proof with the test's proof keys from the settings: 3.0
// and 3.5 carry the packed card number and the triple-DES cryptogram of the
// SHA-256 over it and the key, 3.7 the AES-256 one, 3.5 eSign the public
// key file; openssl dgst and openssl enc make the expected cryptogram. No
// proof-key byte reaches the log; without a key there is no proof.
TEST_P(StarcosSigningTest, KeyOriginProofMatchesOpenssl) {
    (void)PutKey(PoolKey::Rsa2048);
    CardPublicKeyRecord record(GetParam().type);
    record.m_attr.m_objectId[2] = kKeyDf >> 8;
    record.m_attr.m_objectId[3] = (kKeyDf + 1) & 0xFF;
    const unsigned char path[6] = {0x3F, 0x20, kKeyDf >> 8, kKeyDf & 0xFF, kKeyDf >> 8, (kKeyDf + 1) & 0xFF};
    std::copy(path, path + 6, record.m_path);
    record.m_keyLength = 256;
    record.m_keyParam = 3;
    // The 3.5 eSign card decodes the export data object of keys made on
    // it; this key came in as a plain file, as an import leaves it.
    const bool esign35 = GetParam().kind == StarcosKind::Starcos35eSign;
    Bytes proof(700, 0xEE);
    auto length = static_cast<unsigned int>(proof.size());
    m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
    OpenQuietly();
    if (!esign35) {
        EXPECT_EQ(Object().ComputeProof(&record, proof.data(), &length), ERR_OPERATION_FAILED);
        EXPECT_EQ(proof, Bytes(700, 0xEE));
    }
    m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + "[Core]\nKeyOriginProofKey3DES = " + kTestKey3Des +
                           "\nKeyOriginProofKeyAesApp = " + kTestKeyAesApp +
                           "\nKeyOriginProofKeyAesEsign = " + kTestKeyAesEsign + "\n");
    const unsigned int needed = esign35 ? 43 + static_cast<unsigned int>(m_publicFile.size()) : Is37() ? 91 : 58;
    // 3.5 eSign asks for room for the largest key file first.
    length = esign35 ? 569 : needed - 1;
    EXPECT_EQ(Object().ComputeProof(&record, proof.data(), &length), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, esign35 ? 698u : needed);
    length = esign35 ? 570 : needed;
    ASSERT_EQ(Object().ComputeProof(&record, proof.data(), &length), OK);
    ASSERT_EQ(length, needed);
    proof.resize(length);
    const std::string packed = tolvane_testing::StarcosInfo{}.cardNumber;
    const std::string hex = HexOf(proof);
    if (esign35) {
        EXPECT_EQ(hex.substr(0, 4), "2A02");
        EXPECT_EQ(hex.substr(52, 2), "01");
        EXPECT_EQ(hex.substr(54, 32), packed);
        EXPECT_EQ(hex.substr(86), HexOf(m_publicFile));
    } else {
        const tolvane_testing::ProcessResult modulus =
            tolvane_testing::Run({"openssl", "rsa", "-pubin", "-in", m_publicPem, "-modulus", "-noout"});
        ASSERT_EQ(modulus.exitCode, 0);
        const std::string n = modulus.out.substr(modulus.out.find('=') + 1, 512);
        tolvane_testing::WriteFile(m_dir.File("material"), tolvane_testing::FromHex(packed + n + "010001"));
        const tolvane_testing::ProcessResult digest = tolvane_testing::Run(
            {"openssl", "dgst", "-sha256", "-binary", "-out", m_dir.File("digest"), m_dir.File("material")});
        ASSERT_EQ(digest.exitCode, 0) << digest.err;
        const tolvane_testing::ProcessResult encrypted = tolvane_testing::Run(
            {"openssl", "enc", Is37() ? "-aes-256-cbc" : "-des-ede3-cbc", "-K", Is37() ? kTestKeyAesApp : kTestKey3Des,
             "-iv", std::string(Is37() ? 32 : 16, '0'), "-in", m_dir.File("digest"), "-out", m_dir.File("crypt")});
        ASSERT_EQ(encrypted.exitCode, 0) << encrypted.err;
        const std::string cryptogram = HexOf(BytesOf(tolvane_testing::ReadFile(m_dir.File("crypt"))));
        if (Is37()) {
            EXPECT_EQ(hex.substr(0, 4), "2A03");
            EXPECT_EQ(hex.substr(52, 2), "01");
            EXPECT_EQ(hex.substr(54, 32), packed);
            EXPECT_EQ(hex.substr(86), cryptogram);
        } else {
            EXPECT_EQ(hex.substr(0, 4), "2A01");
            EXPECT_EQ(hex.substr(4, 32), packed);
            EXPECT_EQ(hex.substr(36), cryptogram);
        }
    }
    // An imported key has no proof, whatever the buffer.
    record.m_attr.m_flags |= 0x04;
    Card().ClearLog();
    length = 1;
    EXPECT_EQ(Object().ComputeProof(&record, proof.data(), &length), ERR_OPERATION_NOT_ALLOWED);
    EXPECT_TRUE(Wire(Card()).empty());
    Object().Close();
    for (const char* key : {kTestKey3Des, kTestKeyAesApp, kTestKeyAesEsign}) {
        const std::string binary = tolvane_testing::FromHex(key);
        for (const std::string& line : m_log.Lines()) {
            EXPECT_EQ(line.find(key), std::string::npos) << line;
            EXPECT_EQ(line.find(binary.substr(0, 8)), std::string::npos) << line;
        }
    }
}

// The 3.5 eSign proof carries the public-key file whole: a file above 557
// bytes does not fit the 600 bytes that hold the largest key file, and the
// refusal names the exact length.
TEST_P(StarcosSigningTest, KeyOriginProofOfALargeKeyFileOn35eSign) {
    if (GetParam().kind != StarcosKind::Starcos35eSign)
        return;
    (void)PutKey(PoolKey::Rsa2048);
    Bytes file = m_publicFile;
    file.resize(580, 0x00);
    std::vector<uint16_t> filePath = KeyDfPath();
    filePath.push_back(tolvane_testing::StarcosKeyPairFiles{}.publicEf);
    Card().SetContentAt(filePath, file);
    CardPublicKeyRecord record(GetParam().type);
    const unsigned char path[6] = {0x3F, 0x20, kKeyDf >> 8, kKeyDf & 0xFF, kKeyDf >> 8, (kKeyDf + 1) & 0xFF};
    std::copy(path, path + 6, record.m_path);
    record.m_keyLength = 256;
    record.m_keyParam = 3;
    m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + "[Core]\nKeyOriginProofKey3DES = " + kTestKey3Des +
                           "\nKeyOriginProofKeyAesApp = " + kTestKeyAesApp +
                           "\nKeyOriginProofKeyAesEsign = " + kTestKeyAesEsign + "\n");
    OpenQuietly();
    Bytes proof(700, 0xEE);
    unsigned int length = 600;
    EXPECT_EQ(Object().ComputeProof(&record, proof.data(), &length), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 43u + 580u);
    EXPECT_EQ(proof, Bytes(700, 0xEE));
    ASSERT_EQ(Object().ComputeProof(&record, proof.data(), &length), OK);
    ASSERT_EQ(length, 43u + 580u);
    EXPECT_EQ(HexOf(Bytes(proof.begin() + 43, proof.begin() + length)), HexOf(file));
    Object().Close();
}

// A 3.7 proof of a P-384 key: the digest runs over the packed number, the
// curve id and the point X || Y as openssl prints the public key.
TEST_P(StarcosSigningTest, KeyOriginProofOfAnEccKeyOn37) {
    if (!Is37())
        return;
    (void)PutKey(PoolKey::P384);
    CardPublicKeyRecord record(GetParam().type);
    record.m_attr.m_flags = CardFlagEccKey;
    const unsigned char path[6] = {0x3F, 0x20, kKeyDf >> 8, kKeyDf & 0xFF, kKeyDf >> 8, (kKeyDf + 1) & 0xFF};
    std::copy(path, path + 6, record.m_path);
    record.m_keyLength = 96;
    record.m_keyParam = 1;
    m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() +
                           "[Core]\nKeyOriginProofKeyAesApp = " + kTestKeyAesApp + "\n");
    OpenQuietly();
    Bytes proof(91, 0xEE);
    unsigned int length = 91;
    ASSERT_EQ(Object().ComputeProof(&record, proof.data(), &length), OK);
    Object().Close();
    const tolvane_testing::ProcessResult spki =
        tolvane_testing::Run({"openssl", "pkey", "-pubin", "-in", m_publicPem, "-outform", "DER"});
    ASSERT_EQ(spki.exitCode, 0);
    const std::string point = spki.out.substr(spki.out.size() - 96);
    tolvane_testing::WriteFile(m_dir.File("material"),
                               tolvane_testing::FromHex(tolvane_testing::StarcosInfo{}.cardNumber + "01") + point);
    ASSERT_EQ(tolvane_testing::Run(
                  {"openssl", "dgst", "-sha256", "-binary", "-out", m_dir.File("digest"), m_dir.File("material")})
                  .exitCode,
              0);
    ASSERT_EQ(tolvane_testing::Run({"openssl", "enc", "-aes-256-cbc", "-K", kTestKeyAesApp, "-iv", std::string(32, '0'),
                                    "-in", m_dir.File("digest"), "-out", m_dir.File("crypt")})
                  .exitCode,
              0);
    EXPECT_EQ(HexOf(proof).substr(52, 2), "01");
    EXPECT_EQ(HexOf(proof).substr(86), HexOf(BytesOf(tolvane_testing::ReadFile(m_dir.File("crypt")))));
}

INSTANTIATE_TEST_SUITE_P(Starcos30, StarcosSigningTest, ::testing::Values(kKinds[0]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35, StarcosSigningTest, ::testing::Values(kKinds[1]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35eSign, StarcosSigningTest, ::testing::Values(kKinds[2]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos37, StarcosSigningTest, ::testing::Values(kKinds[3]), KindName);

}  // namespace
