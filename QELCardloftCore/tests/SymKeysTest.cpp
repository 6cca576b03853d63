// Symmetric keys against the openssl command's enc (same key, zero IV; DES,
// RC2 and RC4 from the legacy provider), and the engine's refusals.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "CoreTestSupport.h"
#include "CryptoTestSupport.h"
#include "QELCardloftCore/SymKeys.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::Bytes;
using cardloft_testing::HexOf;

// Initialised at namespace scope, so the call runs before main and therefore before the first
// test.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

// Once a provider is named on the command line, openssl no longer loads the default one by itself.
// It has to be listed too, or triple DES would be gone while the legacy ciphers work.
const std::vector<std::string> kLegacy = {"-provider", "legacy", "-provider", "default"};

// `-K` hands over the raw key, so openssl derives nothing from a password, and `-nosalt` keeps a
// salt header out of the output. What comes back is bare ciphertext that can be compared byte for
// byte. openssl pads by default, which corresponds to `last` being true on our side.
Bytes OpensslEnc(const std::string& cipher, const Bytes& key, bool withIv, bool decrypt, const Bytes& input) {
    std::vector<std::string> args{"enc", "-" + cipher, "-nosalt", "-K", HexOf(key)};
    // Sixteen hex digits are eight zero bytes, the block size of DES, triple DES and RC2. ECB and
    // RC4 take no IV, so callers pass false for them.
    if (withIv)
        args.insert(args.end(), {"-iv", std::string(16, '0')});
    if (decrypt)
        args.push_back("-d");
    args.insert(args.end(), kLegacy.begin(), kLegacy.end());
    return cardloft_testing::BytesOf(tolvane_testing::OpensslOutput(args, cardloft_testing::RawOf(input)));
}

// `make` returns a new object that the caller must own; the tests put it in a unique_ptr at once.
// `keySize` has to agree with the size written in the matching lambda, because the lambda reads
// that many bytes from the key it is given.
struct BlockCipher {
    const char* name;
    std::function<IvSymKey*(const Bytes& key)> make;
    size_t keySize;
    const char* cbc;  // openssl enc names
    const char* ecb;
};

const std::vector<BlockCipher>& BlockCiphers() {
    static const std::vector<BlockCipher> all = {
        {"3DES", [](const Bytes& k) { return new TripleDesKey(k.data(), 24); }, 24, "des-ede3-cbc", "des-ede3"},
        {"DES", [](const Bytes& k) { return new DesKey(k.data(), 8); }, 8, "des-cbc", "des-ecb"},
        // 128 effective bits, as openssl sets them for a 16-byte key.
        {"RC2", [](const Bytes& k) { return new RC2Key(k.data(), 16); }, 16, "rc2-cbc", "rc2-ecb"},
    };
    return all;
}

// Encrypts or decrypts the whole input in one call.
Bytes Crypt(IvSymKey& key, const Bytes& input, bool encrypt, bool last) {
    // The null output makes this a size query. It runs before the real call on the same key
    // object, so it must not move the IV, or the ciphertext compared later would be wrong.
    unsigned int size = 0;
    EXPECT_TRUE(encrypt ? key.Encrypt(input.data(), static_cast<unsigned>(input.size()), nullptr, &size, last)
                        : key.Decrypt(input.data(), static_cast<unsigned>(input.size()), nullptr, &size, last));
    // `size` now serves as the capacity going in and the byte count coming out. When decrypting
    // with padding the count can be smaller than the buffer, hence the resize below; a failed call
    // yields an empty result.
    Bytes output(size);
    const bool ok = encrypt
                        ? key.Encrypt(input.data(), static_cast<unsigned>(input.size()), output.data(), &size, last)
                        : key.Decrypt(input.data(), static_cast<unsigned>(input.size()), output.data(), &size, last);
    EXPECT_TRUE(ok);
    output.resize(ok ? size : 0);
    return output;
}

TEST(SymKeysTest, BlockCiphersMatchOpensslEnc) {
    for (const BlockCipher& cipher : BlockCiphers()) {
        const Bytes keyBytes = cardloft_testing::Pattern(cipher.keySize, 7);
        for (const bool cbc : {true, false}) {
            // The lengths cover the padding's edges. With eight-byte blocks, 0 becomes 8, 8
            // becomes 16, 13 becomes 16, 64 becomes 72 and 1000 becomes 1008: input that already
            // fills its blocks gains a whole block of padding.
            for (const size_t length : {0, 8, 13, 64, 1000}) {
                SCOPED_TRACE(std::string(cipher.name) + (cbc ? " CBC " : " ECB ") + std::to_string(length));
                const Bytes plain = cardloft_testing::Pattern(length, 3);
                // No SetIV follows, so the comparison with openssl's zero IV also checks that a
                // new key starts from a zero IV.
                std::unique_ptr<IvSymKey> key(cipher.make(keyBytes));
                key->SetCryptMode(cbc ? SymCryptModeCbc : SymCryptModeEcb);
                const Bytes ours = Crypt(*key, plain, true, true);
                const Bytes theirs = OpensslEnc(cbc ? cipher.cbc : cipher.ecb, keyBytes, cbc, false, plain);
                EXPECT_EQ(HexOf(ours), HexOf(theirs));

                // A second object does the decrypting, because CBC encryption has moved the first
                // one's IV on. It is fed openssl's ciphertext rather than ours, so an error made
                // alike in both directions would still show.
                std::unique_ptr<IvSymKey> back(cipher.make(keyBytes));
                back->SetCryptMode(cbc ? SymCryptModeCbc : SymCryptModeEcb);
                EXPECT_EQ(HexOf(Crypt(*back, theirs, false, true)), HexOf(plain));
            }
        }
    }
}

TEST(SymKeysTest, CbcChainsAcrossCallsUntilSetIV) {
    const Bytes keyBytes = cardloft_testing::Pattern(24, 9);
    const Bytes plain = cardloft_testing::Pattern(16, 4);
    const Bytes first(plain.begin(), plain.begin() + 8), second(plain.begin() + 8, plain.end());

    TripleDesKey whole(keyBytes.data(), 24);
    // Without `last` nothing is padded: sixteen bytes in, sixteen out.
    const Bytes once = Crypt(whole, plain, true, false);
    ASSERT_EQ(once.size(), 16u);

    TripleDesKey chained(keyBytes.data(), 24);
    // The eight ciphertext bytes of this call have to serve as the IV of the next one for the two
    // halves to add up to the result of the single call.
    const Bytes a = Crypt(chained, first, true, false);
    const Bytes b = Crypt(chained, second, true, false);
    EXPECT_EQ(HexOf(a) + HexOf(b), HexOf(once));

    // A zero IV between the calls starts the second block afresh.
    TripleDesKey restarted(keyBytes.data(), 24);
    // The output is dropped; the call is there to move the IV away from zero, so that SetIV has
    // something to undo.
    Crypt(restarted, first, true, false);
    const Bytes zero(8, 0);
    restarted.SetIV(zero.data());
    TripleDesKey fresh(keyBytes.data(), 24);
    EXPECT_EQ(HexOf(Crypt(restarted, second, true, false)), HexOf(Crypt(fresh, second, true, false)));

    // Eight bytes with `last` become two blocks, the second all padding.
    TripleDesKey padded(keyBytes.data(), 24);
    const Bytes sixteen = Crypt(padded, first, true, true);
    EXPECT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(HexOf(sixteen), HexOf(OpensslEnc("des-ede3-cbc", keyBytes, true, false, first)));
    TripleDesKey opener(keyBytes.data(), 24);
    // Decrypting with `last` must drop the second block altogether, leaving the eight bytes that
    // went in.
    EXPECT_EQ(HexOf(Crypt(opener, sixteen, false, true)), HexOf(first));
}

// Ciphertext whose last plaintext block ends in `finalByte`.
Bytes EndingIn(const Bytes& keyBytes, unsigned char finalByte) {
    // Encrypting without `last` adds no padding, so `finalByte` is exactly what a decryption with
    // `last` will read as the padding length.
    Bytes plain = cardloft_testing::Pattern(16, 5);
    plain.back() = finalByte;
    TripleDesKey key(keyBytes.data(), 24);
    return Crypt(key, plain, true, false);
}

TEST(SymKeysTest, RefusalsLogTheirTextAndLeaveTheIV) {
    const Bytes keyBytes = cardloft_testing::Pattern(24, 9);
    struct Case {
        const char* name;
        Bytes input;
        bool encrypt;
        bool last;
        unsigned outputSize;
        std::string message;
    };
    // The padding length must be 1 to 8, which rules out 0x09 and 0x00. 0x02 is a possible length,
    // but the byte before it would have to be 0x02 as well, hence the different message. Thirteen
    // bytes are no whole number of blocks. Sixteen bytes with `last` need 24, more than the 16
    // offered. The messages are compared with the log, so a change to the engine's wording has to
    // be made here too.
    const std::vector<Case> cases = {
        {"ten bytes without last", Bytes(10, 1), true, false, 64,
         "SymKey::CryptBlock: nesifrujeme posledni blok a mame neplatnou delku vstpu 10"},
        {"padding 0x09", EndingIn(keyBytes, 0x09), false, true, 64, "SymKey::CryptBlock: chybna velikost paddingu"},
        {"padding 0x00", EndingIn(keyBytes, 0x00), false, true, 64, "SymKey::CryptBlock: chybna velikost paddingu"},
        {"padding 02 03", EndingIn(keyBytes, 0x02), false, true, 64, "SymKey::CryptBlock: chybny padding"},
        {"part block to decrypt", Bytes(13, 1), false, true, 64, "SymKey::CryptBlock: neplatny parametr"},
        {"short buffer", Bytes(16, 1), true, true, 16, "SymKey::CryptBlock: nedostatecny buffer 16 < 24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture for each case: two cases expect the same text, and a shared log would count
        // it twice.
        cardloft_testing::CoreLogCapture log;
        TripleDesKey key(keyBytes.data(), 24);
        const Bytes iv = cardloft_testing::Pattern(8, 11);
        // A pattern instead of zeros, so that a refusal which reset the IV would be noticed as
        // well as one which advanced it.
        key.SetIV(iv.data());
        Bytes output(c.outputSize);
        unsigned int size = c.outputSize;
        const bool ok =
            c.encrypt
                ? key.Encrypt(c.input.data(), static_cast<unsigned>(c.input.size()), output.data(), &size, c.last)
                : key.Decrypt(c.input.data(), static_cast<unsigned>(c.input.size()), output.data(), &size, c.last);
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.Count(c.message), 1u);
        EXPECT_EQ(HexOf(key.GetIV(), 8), HexOf(iv));
    }
    // Padding failures report no output.
    TripleDesKey key(keyBytes.data(), 24);
    const Bytes bad = EndingIn(keyBytes, 0x09);
    Bytes output(16);
    unsigned int size = 16;
    EXPECT_FALSE(key.Decrypt(bad.data(), 16, output.data(), &size, true));
    // The size went in as 16 and must come back as 0, so a caller that overlooks the result does
    // not take the buffer for plaintext.
    EXPECT_EQ(size, 0u);
    // The size pointer is required even when an output buffer is given.
    EXPECT_FALSE(key.Encrypt(bad.data(), 16, output.data(), nullptr, true));
}

TEST(SymKeysTest, SizeQueryCountsThePadding) {
    TripleDesKey key(cardloft_testing::Pattern(24).data(), 24);
    const Bytes ten(10, 0);
    unsigned int size = 0;
    // A null output asks for the size. With `last`, 10 bytes round up to 16, and 8 also give 16
    // because a full block still gets a block of padding; without `last`, 8 stay 8.
    EXPECT_TRUE(key.Encrypt(ten.data(), 10, nullptr, &size, true));
    EXPECT_EQ(size, 16u);
    EXPECT_TRUE(key.Encrypt(ten.data(), 8, nullptr, &size, true));
    EXPECT_EQ(size, 16u);
    EXPECT_TRUE(key.Encrypt(ten.data(), 8, nullptr, &size, false));
    EXPECT_EQ(size, 8u);
}

TEST(SymKeysTest, Rc4StreamsMatchOpensslAndRestart) {
    const Bytes keyBytes = cardloft_testing::Pattern(16, 21);
    const Bytes plain = cardloft_testing::Pattern(10, 22);
    const Bytes theirs = OpensslEnc("rc4", keyBytes, false, false, plain);

    RC4Key whole(keyBytes.data(), 16);
    Bytes once(10);
    unsigned int size = 10;
    // A stream cipher has nothing to pad, so even with `last` ten bytes give ten.
    ASSERT_TRUE(whole.Encrypt(plain.data(), 10, once.data(), &size, true));
    EXPECT_EQ(HexOf(once), HexOf(theirs));

    RC4Key pieces(keyBytes.data(), 16);
    Bytes out(10);
    // The size is both capacity and result, so it is set again before each call. Two calls of five
    // bytes without `last` must continue one key stream and match openssl's single run over ten.
    size = 5;
    ASSERT_TRUE(pieces.Encrypt(plain.data(), 5, out.data(), &size, false));
    size = 5;
    ASSERT_TRUE(pieces.Encrypt(plain.data() + 5, 5, out.data() + 5, &size, false));
    EXPECT_EQ(HexOf(out), HexOf(theirs));

    // A Decrypt between the halves restarts the stream: the second half is
    // encrypted with the stream's first bytes.
    RC4Key interrupted(keyBytes.data(), 16);
    Bytes scratch(5);
    size = 5;
    ASSERT_TRUE(interrupted.Encrypt(plain.data(), 5, scratch.data(), &size, false));
    size = 5;
    // Starting over is what makes this come out right: the first five ciphertext bytes decrypt to
    // the first five plaintext bytes only with the start of the key stream.
    ASSERT_TRUE(interrupted.Decrypt(theirs.data(), 5, scratch.data(), &size, false));
    EXPECT_EQ(HexOf(scratch), HexOf(Bytes(plain.begin(), plain.begin() + 5)));
    Bytes second(5);
    size = 5;
    ASSERT_TRUE(interrupted.Encrypt(plain.data() + 5, 5, second.data(), &size, true));
    // openssl gets the second half alone, so it too begins at the start of the stream. Had the
    // object gone on from byte five, the two would differ.
    const Bytes restartedStream = OpensslEnc("rc4", keyBytes, false, false, Bytes(plain.begin() + 5, plain.end()));
    EXPECT_EQ(HexOf(second), HexOf(restartedStream));

    cardloft_testing::CoreLogCapture log;
    // The buffer is checked against the input length, here 4 against 10.
    size = 4;
    EXPECT_FALSE(whole.Encrypt(plain.data(), 10, once.data(), &size, true));
    EXPECT_EQ(log.Count("RC4Key::Crypt: nedostatecny buffer 4 < 10"), 1u);
    EXPECT_FALSE(whole.Encrypt(plain.data(), 10, once.data(), nullptr, true));
    EXPECT_EQ(log.Count("RC4Key::Crypt: neplatny parametr"), 1u);
}

TEST(SymKeysTest, KeyClassesAndGeneration) {
    struct Row {
        std::function<SymKey*()> make;
        KeyType type;
        int keySize;
        int blockSize;
        bool generates;
    };
    // The sizes are those of a key built without bytes. AES and the generic secret have no default
    // size and report 0; a block size of 0 goes with the two types that are not block ciphers
    // here.
    const std::vector<Row> rows = {
        {[] { return new DesKey(); }, KeyTypeDes, 8, 8, true},
        {[] { return new TripleDesKey(); }, KeyTypeTripleDes, 24, 8, true},
        {[] { return new RC2Key(); }, KeyTypeRC2, 16, 8, true},
        {[] { return new RC4Key(); }, KeyTypeRC4, 16, 0, true},
        {[] { return new AesKey(); }, KeyTypeAes, 0, 16, false},
        {[] { return new GenericSecretKey(); }, KeyTypeGenericSecret, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        std::unique_ptr<SymKey> key(row.make());
        EXPECT_EQ(key->GetKeyType(), row.type);
        EXPECT_EQ(key->GetCoreObjectType(), CoreObjectTypeKey);
        EXPECT_EQ(key->GetKeySize(), row.keySize);
        EXPECT_EQ(key->GetBlockSize(), row.blockSize);
        EXPECT_EQ(key->GetPaddingType(), PaddingTypePkcs5);
        EXPECT_FALSE(key->IsExportable());
        key->SetExportable(true);
        // The setter is checked through the object's flags, where exportable appears as `m_flag2`.
        EXPECT_EQ(key->GetCoreObjectFlags()->m_flag2, 1);
        EXPECT_EQ(key->GenerateKey(), row.generates);
        if (row.generates) {
            // GetKey returns a pointer, so the bytes are copied before the next GenerateKey
            // changes the key. Two random keys being equal by chance is too unlikely to matter,
            // even at the eight bytes of DES.
            const Bytes first(key->GetKey(), key->GetKey() + key->GetKeySize());
            ASSERT_TRUE(key->GenerateKey());
            EXPECT_NE(HexOf(first), HexOf(key->GetKey(), static_cast<size_t>(key->GetKeySize())));
        }
    }

    // Opened after the loop, which has already called GenerateKey on an AES and a generic key, so
    // the counts of one below cover just the calls that follow.
    cardloft_testing::CoreLogCapture log;
    const Bytes keyBytes = cardloft_testing::Pattern(16);
    AesKey aes(keyBytes.data(), 16);
    EXPECT_EQ(aes.GetKeySize(), 16);
    EXPECT_EQ(aes.GetBlockSize(), 16);
    Bytes out(32);
    unsigned int size = 32;
    // A valid 16-byte key and a large enough buffer do not help: the AES class holds a key but the
    // engine prepares no schedule for it. The message gives the key type in hex.
    EXPECT_FALSE(aes.CryptBlock(keyBytes.data(), 16, out.data(), &size, nullptr, true, true, 0));
    EXPECT_EQ(log.Count("SymKey::CryptBlock: chyba pripravy klice typu 0xA"), 1u);
    EXPECT_FALSE(aes.GenerateKey());
    EXPECT_EQ(log.Count("AesKey::GenerateKey(): funkce neni implementovana"), 1u);
    GenericSecretKey generic;
    EXPECT_FALSE(generic.GenerateKey());
    EXPECT_EQ(log.Count("GenericSecretKey::GenerateKey(): funkce neni podporovana"), 1u);

    // SetKey: a new size replaces the buffer; null and empty keys change
    // nothing.
    TripleDesKey resized;
    // An empty key is refused like a null one, even when the pointer is valid.
    EXPECT_FALSE(resized.SetKey(nullptr));
    EXPECT_FALSE(resized.SetKey(keyBytes.data(), 0));
    EXPECT_TRUE(resized.SetKey(keyBytes.data(), 16));
    EXPECT_EQ(resized.GetKeySize(), 16);
    // A triple-DES key of 16 bytes has no third part for the schedule.
    size = 32;
    // The same log already holds this message for AES, and the type number at the end keeps the
    // two counts apart.
    EXPECT_FALSE(resized.Encrypt(keyBytes.data(), 8, out.data(), &size, true));
    EXPECT_EQ(log.Count("SymKey::CryptBlock: chyba pripravy klice typu 0x7"), 1u);
}

}  // namespace
