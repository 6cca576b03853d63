// The one-shot ciphers and CMAC against the openssl command (enc with the
// same key and IV, mac CMAC) and the RFC 4493 examples, and their refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Cipher.h"
#include "QELCardloftCore/Mac.h"
#include "tolvane_testing/pki/OpensslCert.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::ArrayOf;
using cardloft_testing::Bytes;
using cardloft_testing::BytesOf;
using cardloft_testing::CoreFailureOf;
using cardloft_testing::FromHexBytes;
using cardloft_testing::HexOf;
using cardloft_testing::Pattern;

// The ciphers and CMAC are judged against outside answers: small helpers build an openssl command
// line from a key, an IV and an input, and the tests compare its output with what AES, RC4 and
// CMAC return. Comparisons mostly go through hex text, so a mismatch can be read in the failure
// message. Refused calls run through CoreFailureOf, which turns the outcome into a number and a
// text. The constant below calls RequireCryptoOracles() during static initialization, outside the
// individual tests.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

using Array = qelstd::QELArray<unsigned char>;

// `openssl enc` of `input`; an empty IV gives no -iv option.
Bytes OpensslEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, bool pad, bool decrypt,
                 const Bytes& input) {
    // -K hands over the key itself as hex, so no password derivation takes part. -nosalt keeps a
    // salt header out of the output, which must match byte for byte.
    std::vector<std::string> args{"enc", "-" + cipher, "-nosalt", "-K", HexOf(key)};
    if (!iv.empty())
        args.insert(args.end(), {"-iv", HexOf(iv)});
    // openssl enc pads block modes by default: 37 bytes in CBC become 48. -nopad turns that off,
    // and the input must then be whole blocks.
    if (!pad)
        args.push_back("-nopad");
    if (decrypt)
        args.push_back("-d");
    // RC4 lives in the legacy provider of OpenSSL 3. Naming one provider stops the default one
    // from loading by itself, so it has to be named too, or AES would be missing.
    args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
    return cardloft_testing::BytesOf(tolvane_testing::OpensslOutput(args, cardloft_testing::RawOf(input)));
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (auto& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// `openssl mac ... CMAC` of `input` as lower-case hex.
std::string OpensslCmac(const std::string& cipher, const Bytes& key, const Bytes& input) {
    // The command ends its hex with a line break and may print capitals. Both are evened out
    // below, because the result is compared directly with the lower-case text from HexOf.
    std::string out = tolvane_testing::OpensslOutput(
        {"mac", "-cipher", cipher, "-macopt", "hexkey:" + HexOf(key), "CMAC"}, cardloft_testing::RawOf(input));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return Lower(out);
}

// A row ties the library's mode to the matching part of an openssl name: "cbc" with a 24-byte key
// becomes "aes-192-cbc". takesIv is false for ECB, which must get neither an IV argument nor an
// -iv option.
struct Mode {
    Cipher::OperationMode mode;
    const char* name;  // openssl enc's name between the key bits and the end
    bool takesIv;
};
const Mode kModes[] = {
    {Cipher::CBC, "cbc", true},
    {Cipher::ECB, "ecb", false},
    {Cipher::CFB, "cfb", true},
    {Cipher::OFB, "ofb", true},
};

// Four modes, three key lengths, with and without an IV, and two padding settings make 48
// combinations. For ECB the two IV rounds are the same, since it is handed none in either.
TEST(CipherTest, AesMatchesOpensslEncInEveryModeKeyLengthAndPadding) {
    const Bytes iv = Pattern(16, 7);
    const Bytes zeroIv(16, 0);
    for (const Mode& mode : kModes) {
        for (size_t keyBytes : {16u, 24u, 32u}) {
            const Bytes key = Pattern(keyBytes, static_cast<unsigned>(keyBytes));
            const std::string name = "aes-" + std::to_string(keyBytes * 8) + "-" + mode.name;
            for (bool givenIv : {true, false}) {
                // m_padding counts the unexpected way round: 0 means padding is applied and 1
                // means it is off. That is why the openssl helper gets padding == 0 as its pad
                // argument.
                for (int padding : {0, 1}) {
                    // Without padding the block modes need whole blocks.
                    const Bytes input = Pattern(padding == 1 ? 48 : 37, 3);
                    SCOPED_TRACE(name + (givenIv ? " iv" : " no iv") + " padding " + std::to_string(padding));
                    // An object built without an IV must behave as if given 16 zero bytes. openssl
                    // has to be told those zeros explicitly, while ECB passes an empty value.
                    const Bytes ivUsed = mode.takesIv ? (givenIv ? iv : zeroIv) : Bytes();
                    AES aes(mode.mode, ArrayOf(key), givenIv && mode.takesIv ? ArrayOf(iv) : Array());
                    aes.m_padding = padding;
                    const Bytes expected = OpensslEnc(name, key, ivUsed, padding == 0, false, input);
                    const Bytes encrypted = BytesOf(aes.Encrypt(ArrayOf(input)));
                    EXPECT_EQ(HexOf(encrypted), HexOf(expected));
                    // openssl also decrypts the library's ciphertext, so the match does not rest
                    // on the library reading back its own output. The next check uses the
                    // pointer-and-length overload of Decrypt.
                    EXPECT_EQ(HexOf(OpensslEnc(name, key, ivUsed, padding == 0, true, encrypted)), HexOf(input));
                    EXPECT_EQ(HexOf(BytesOf(aes.Decrypt(encrypted.data(), encrypted.size()))), HexOf(input));
                    // No chaining state between calls.
                    EXPECT_EQ(HexOf(BytesOf(aes.Encrypt(input.data(), input.size()))), HexOf(expected));
                }
            }
        }
    }
}

TEST(CipherTest, PaddingBlockAndSizes) {
    const Bytes key = Pattern(16, 9);
    const Bytes block = Pattern(16, 4);
    AES cbc(Cipher::CBC, ArrayOf(key), Array());
    // An input that already fills its block still gets a whole block of padding, so 16 bytes
    // become 32. Callers sizing buffers must allow for it.
    EXPECT_EQ(cbc.Encrypt(ArrayOf(block)).GetSize(), 32u);
    cbc.m_padding = 1;
    // With a zero IV, one CBC block is the plain block encryption.
    AES ecb(Cipher::ECB, key.data(), key.size(), nullptr, 0);
    ecb.m_padding = 1;
    const Bytes single = BytesOf(cbc.Encrypt(ArrayOf(block)));
    EXPECT_EQ(single.size(), 16u);
    EXPECT_EQ(HexOf(single), HexOf(BytesOf(ecb.Encrypt(ArrayOf(block)))));

    // The IV length belongs to the cipher and mode, not to the arguments: this object was built
    // without an IV and still reports 16.
    EXPECT_EQ(cbc.GetIVLength(), 16);
    EXPECT_EQ(cbc.GetKeyLength(), 16);
    EXPECT_EQ(cbc.GetBlockSize(), 16);
    EXPECT_FALSE(cbc.IsVariableLength());
    // As a stream cipher RC4 works byte by byte, so its block size is 1 and it has no IV.
    const RC4 rc4(key.data(), 5);
    EXPECT_EQ(rc4.GetBlockSize(), 1);
    EXPECT_EQ(rc4.GetIVLength(), 0);
    EXPECT_TRUE(rc4.IsVariableLength());

    // Clone gives a raw pointer that the caller owns. The copy must carry m_padding as changed
    // after construction; with the initial setting the same block would encrypt to 32 bytes.
    std::unique_ptr<Cipher> clone(cbc.Clone());
    EXPECT_EQ(clone->m_padding, 1);
    EXPECT_EQ(HexOf(BytesOf(clone->Encrypt(ArrayOf(block)))), HexOf(single));
}

TEST(CipherTest, Rc4FortyBitsMatchesOpensslAndRoundTrips) {
    const Bytes key = Pattern(5, 11);
    const Bytes input = Pattern(300, 12);
    const RC4 rc4(ArrayOf(key));
    const Bytes encrypted = BytesOf(rc4.Encrypt(ArrayOf(input)));
    // A 5-byte key matches openssl's rc4-40 and the 16-byte key below matches rc4; the name has to
    // fit the key length.
    EXPECT_EQ(HexOf(encrypted), HexOf(OpensslEnc("rc4-40", key, {}, true, false, input)));
    // Each call starts the key stream afresh; it does not run on.
    EXPECT_EQ(HexOf(BytesOf(rc4.Encrypt(ArrayOf(input)))), HexOf(encrypted));
    // Decryption happens in a separate object built through the other constructor, so it can rely
    // on nothing but the key.
    const RC4 other(key.data(), key.size());
    EXPECT_EQ(HexOf(BytesOf(other.Decrypt(ArrayOf(encrypted)))), HexOf(input));
    std::unique_ptr<Cipher> clone(rc4.Clone());
    EXPECT_EQ(HexOf(BytesOf(clone->Encrypt(ArrayOf(input)))), HexOf(encrypted));
    // A 128-bit key is plain RC4.
    const Bytes longKey = Pattern(16, 13);
    EXPECT_EQ(HexOf(BytesOf(RC4(ArrayOf(longKey)).Encrypt(ArrayOf(input)))),
              HexOf(OpensslEnc("rc4", longKey, {}, true, false, input)));
}

TEST(CipherTest, RefusalsCarryTheirNumberAndText) {
    const Bytes key = Pattern(16, 1);
    const Bytes iv(16, 0);
    // Each row holds a call and the number and text it must end with: 100 for null pointers, 109
    // for other refusals. The last row succeeds, which CoreFailureOf reports as 0 with an empty
    // text. The lambdas capture key and iv by reference and so must run within this test.
    const struct {
        const char* what;
        std::function<void()> call;
        int number;
        const wchar_t* message;
    } cases[] = {
        {"20-byte key", [&] { AES(Cipher::CBC, ArrayOf(Pattern(20)), Array()); }, 109, L"Unsupported key bit length"},
        {"mode 4", [&] { AES(static_cast<Cipher::OperationMode>(4), ArrayOf(key), Array()); }, 109,
         L"Invalid value of OperationMode"},
        {"15 bytes without padding",
         [&] {
             AES aes(Cipher::CBC, ArrayOf(key), Array());
             aes.m_padding = 1;
             // The 15 bytes are one short of a block, which shows up only when the cipher is
             // finalized, hence that message rather than one about the input length.
             aes.Encrypt(ArrayOf(Pattern(15)));
         },
         109, L"Error finalizing cipher"},
        {"bad padding on decryption", [&] { AES(Cipher::ECB, ArrayOf(key), Array()).Decrypt(ArrayOf(Pattern(16))); },
         109, L"Error finalizing cipher"},
        {"IV of the wrong length", [&] { AES(Cipher::CBC, ArrayOf(key), ArrayOf(Pattern(8))).Encrypt(ArrayOf(iv)); },
         109, L"Error initializing cipher"},
        {"null key", [&] { AES(Cipher::CBC, nullptr, 16, iv.data(), 16); }, 100, L"key = NULL"},
        {"null RC4 key", [&] { RC4(nullptr, 5); }, 100, L"key = NULL"},
        {"null IV with a length", [&] { AES(Cipher::CBC, key.data(), 16, nullptr, 16); }, 100,
         L"initializationVector = NULL"},
        {"null IV of length 0", [&] { AES(Cipher::CBC, key.data(), 16, nullptr, 0).Encrypt(ArrayOf(iv)); }, 0, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto failure = CoreFailureOf(c.call);
        EXPECT_EQ(failure.number, c.number);
        EXPECT_EQ(failure.message, c.message);
    }
}

// One object serves many calls: each starts from the stored key and IV
// with the padding the object holds at that moment, whatever the call
// before it did or how it failed.
TEST(CipherTest, OneObjectAcrossCallsDirectionsPaddingAndFailures) {
    const Bytes key = Pattern(16, 3);
    const Bytes iv = Pattern(16, 9);
    const Bytes blocks = Pattern(32, 4);
    const Bytes odd = Pattern(21, 6);
    AES aes(Cipher::CBC, ArrayOf(key), ArrayOf(iv));
    const Bytes padded = OpensslEnc("aes-128-cbc", key, iv, true, false, odd);
    // The second round begins right after the refused Encrypt at the end of the first, so
    // leftovers from the failure would spoil its first result.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        aes.m_padding = 0;
        EXPECT_EQ(BytesOf(aes.Encrypt(ArrayOf(odd))), padded);
        EXPECT_EQ(BytesOf(aes.Decrypt(ArrayOf(padded))), odd);
        aes.m_padding = 1;
        EXPECT_EQ(BytesOf(aes.Encrypt(ArrayOf(blocks))), OpensslEnc("aes-128-cbc", key, iv, false, false, blocks));
        // Not whole blocks without padding: refused, and the next call is
        // unharmed.
        EXPECT_EQ(CoreFailureOf([&] { aes.Encrypt(ArrayOf(odd)); }).number, 109);
    }
}

TEST(CmacTest, Rfc4493ExamplesAndNullInput) {
    const Bytes key = FromHexBytes("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes message = FromHexBytes(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // The lengths select prefixes of the 64-byte message. 16 and 64 end on a full block and use
    // the first CMAC subkey; 0 and 40 end short, are padded and use the second.
    const struct {
        size_t length;
        const char* mac;
    } examples[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    // The AES object is a temporary that is gone after this statement, so CMAC must take what it
    // needs from it in the constructor.
    CMAC cmac(AES(Cipher::CBC, ArrayOf(key), Array()));
    for (const auto& e : examples) {
        SCOPED_TRACE(e.length);
        EXPECT_EQ(HexOf(BytesOf(cmac.Compute(Array(message.data(), e.length)))), e.mac);
    }
    // A null pointer with length 0 counts as the empty message, while null with a length is
    // refused.
    EXPECT_EQ(HexOf(BytesOf(cmac.Compute(nullptr, 0))), examples[0].mac);
    const auto failure = CoreFailureOf([&] { cmac.Compute(nullptr, 5); });
    EXPECT_EQ(failure.number, 100);
    EXPECT_EQ(failure.message, L"data == NULL && dataLen != 0");
}

TEST(CmacTest, MatchesOpensslMacAndIgnoresIvAndPadding) {
    for (size_t keyBytes : {16u, 24u, 32u}) {
        const Bytes key = Pattern(keyBytes, 21);
        const std::string name = "AES-" + std::to_string(keyBytes * 8) + "-CBC";
        AES plain(Cipher::CBC, ArrayOf(key), Array());
        // Of this cipher only the key may matter: CMAC has its own zero start value and its own
        // padding, so the IV and m_padding set here must not change the result.
        AES odd(Cipher::CBC, ArrayOf(key), ArrayOf(Pattern(16, 5)));
        odd.m_padding = 1;
        CMAC cmac(plain);
        CMAC other(odd);
        std::unique_ptr<MAC> clone(cmac.Clone());
        // 15, 16 and 17 sit around the first block boundary, where CMAC switches between a padded
        // and a full last block.
        for (size_t length : {1u, 15u, 16u, 17u, 255u, 256u, 1000u}) {
            SCOPED_TRACE(name + " " + std::to_string(length));
            const Bytes input = Pattern(length, static_cast<unsigned>(length));
            const std::string expected = OpensslCmac(name, key, input);
            EXPECT_EQ(HexOf(BytesOf(cmac.Compute(ArrayOf(input)))), expected);
            EXPECT_EQ(HexOf(BytesOf(other.Compute(input.data(), input.size()))), expected);
            EXPECT_EQ(HexOf(BytesOf(clone->Compute(ArrayOf(input)))), expected);
        }
        // A clone of a used object starts keyed afresh.
        const Bytes input = Pattern(40, 2);
        std::unique_ptr<MAC> late(cmac.Clone());
        EXPECT_EQ(HexOf(BytesOf(late->Compute(ArrayOf(input)))), OpensslCmac(name, key, input));
    }
}

}  // namespace
