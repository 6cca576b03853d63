// The hash family against the openssl command's digests, its DigestInfo
// bytes decoded by python3-asn1crypto, and the recognition of DigestInfo
// bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "CoreTestSupport.h"
#include "CryptoTestSupport.h"
#include "QELCardloftCore/Hash.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::Bytes;
using cardloft_testing::HexOf;

// Compares each hash class with the openssl command and with python3-asn1crypto, then checks when
// a digest becomes fixed and which DigestInfo bytes are recognised. The table from Algorithms
// drives the tests that cover the whole family, pairing a factory for each class with its expected
// type, sizes and identifiers. Reading a digest or DigestInfo completes the hash, so the tests
// call Final only where that call is itself of interest. HashSsl3 has a test of its own because it
// does not hash its input.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

struct Algorithm {
    const char* name;
    // Returns a new object that the caller owns, so the tests put it straight into a unique_ptr.
    std::function<Hash*()> make;
    HashType type;
    unsigned size;
    int nid;
    std::vector<std::string> dgst;  // the openssl dgst option(s)
    const char* oid;                // of the DigestInfo, RFC 8017 / RFC 1320
};

const std::vector<Algorithm>& Algorithms() {
    // Built on the first call and kept, so the returned reference stays valid. MD4 lives in
    // OpenSSL's legacy provider, and naming a provider stops the default one from being loaded by
    // itself, so both are named.
    static const std::vector<Algorithm> all = {
        {"MD4",
         [] { return new HashMd4(); },
         HashTypeMd4,
         16,
         257,
         {"-md4", "-provider", "legacy", "-provider", "default"},
         "1.2.840.113549.2.4"},
        {"MD5", [] { return new HashMd5(); }, HashTypeMd5, 16, 4, {"-md5"}, "1.2.840.113549.2.5"},
        {"SHA1", [] { return new HashSha1(); }, HashTypeSha1, 20, 64, {"-sha1"}, "1.3.14.3.2.26"},
        {"SHA224", [] { return new HashSha224(); }, HashTypeSha224, 28, 675, {"-sha224"}, "2.16.840.1.101.3.4.2.4"},
        {"SHA256", [] { return new HashSha256(); }, HashTypeSha256, 32, 672, {"-sha256"}, "2.16.840.1.101.3.4.2.1"},
        {"SHA384", [] { return new HashSha384(); }, HashTypeSha384, 48, 673, {"-sha384"}, "2.16.840.1.101.3.4.2.2"},
        {"SHA512", [] { return new HashSha512(); }, HashTypeSha512, 64, 674, {"-sha512"}, "2.16.840.1.101.3.4.2.3"},
    };
    return all;
}

std::string OpensslDigest(const Algorithm& algorithm, const std::string& path) {
    std::vector<std::string> args{"dgst"};
    args.insert(args.end(), algorithm.dgst.begin(), algorithm.dgst.end());
    // The algorithm options come before the file name because openssl stops reading options at the
    // first file.
    args.insert(args.end(), {"-binary", path});
    return tolvane_testing::OpensslOutput(args);
}

// Decodes each DigestInfo (hex, one per argument) and prints the OID, the
// parameters, the digest and whether the DER re-encodes to the same bytes.
const char* kDecodeDigestInfo = R"(
import sys
from asn1crypto.algos import DigestInfo
for h in sys.argv[1:]:
    raw = bytes.fromhex(h)
    info = DigestInfo.load(raw)
    alg = info['digest_algorithm']
    print(alg['algorithm'].dotted, alg['parameters'].native, info['digest'].native.hex(),
          info.dump(force=True) == raw)
)";

// Three inputs and seven algorithms give 21 DigestInfos. They are collected and decoded by a
// single Python run at the end, which saves starting the interpreter for each one.
TEST(HashTest, DigestsAndDigestInfosMatchTheOracles) {
    tolvane_testing::TempDir dir;
    const std::vector<std::pair<std::string, Bytes>> inputs = {
        {"empty", {}}, {"abc", {'a', 'b', 'c'}}, {"1MiB", cardloft_testing::Pattern(1 << 20)}};
    std::vector<std::string> infos;
    std::vector<std::string> expected;
    for (const auto& [label, input] : inputs) {
        const std::string path = dir.File(label);
        tolvane_testing::WriteFile(path, cardloft_testing::RawOf(input));
        for (const Algorithm& algorithm : Algorithms()) {
            SCOPED_TRACE(std::string(algorithm.name) + " over " + label);
            const std::string want = tolvane_testing::HexLower(OpensslDigest(algorithm, path));

            std::unique_ptr<Hash> once(algorithm.make());
            // The empty input passes a length of 0 with a pointer that may be null, which Update
            // has to accept.
            once->Update(input.data(), static_cast<unsigned>(input.size()));
            // Three pieces of unequal size.
            std::unique_ptr<Hash> pieces(algorithm.make());
            // For 1 MiB the cuts are at 349525 and 524288, giving pieces of 349525, 174763 and
            // 524288 bytes. For "abc" both cuts are at 1, so the middle piece is empty.
            const size_t a = input.size() / 3, b = input.size() / 2;
            pieces->Update(input.data(), static_cast<unsigned>(a));
            pieces->Update(input.data() + a, static_cast<unsigned>(b - a));
            pieces->Update(input.data() + b, static_cast<unsigned>(input.size() - b));

            EXPECT_EQ(once->GetType(), algorithm.type);
            EXPECT_EQ(once->GetTypeNID(), algorithm.nid);
            ASSERT_EQ(once->GetSize(), algorithm.size);
            // No Final call comes before this: GetHash completes the digest itself, which the
            // IsFinal check below confirms.
            EXPECT_EQ(HexOf(once->GetHash(), once->GetSize()), want);
            EXPECT_EQ(HexOf(pieces->GetHash(), pieces->GetSize()), want);
            EXPECT_TRUE(once->IsFinal());

            infos.push_back(HexOf(pieces->GetDigestInfo(), pieces->GetDigestInfoSize()));
            // The line the Python program prints: None for the NULL parameters, and True when
            // encoding the structure again gives the same bytes.
            expected.push_back(std::string(algorithm.oid) + " None " + want + " True");
        }
    }
    std::istringstream decoded(cardloft_testing::PythonOutput(kDecodeDigestInfo, infos));
    for (const std::string& want : expected) {
        // A new string for each line, so output that ends early leaves it empty and the comparison
        // fails.
        std::string line;
        std::getline(decoded, line);
        EXPECT_EQ(line, want);
    }
}

TEST(HashTest, TheDigestIsFixedOnceComplete) {
    HashSha1 sha1("abc", 3);
    const std::string digest = HexOf(sha1.GetHash(), sha1.GetSize());
    EXPECT_EQ(digest, "a9993e364706816aba3e25717850c26c9cd0d89d");  // FIPS 180-2 appendix A.1
    // The digest has already been read, so neither more data nor a second completion may change
    // it.
    sha1.Update("more", 4);
    sha1.Final();
    EXPECT_EQ(HexOf(sha1.GetHash(), sha1.GetSize()), digest);

    // Final, then GetDigestInfo: the prefix and the completed digest.
    HashSha256 sha256;
    sha256.Update("abc", 3);
    sha256.Final();
    const unsigned char* info = sha256.GetDigestInfo();
    EXPECT_EQ(HexOf(info, sha256.GetDigestInfoSize()),
              HexOf(HashInfoSha256, sizeof HashInfoSha256) +
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // SetHash replaces the digest of a final object.
    const Bytes other(32, 0x5A);
    // SetHash is given no length, so the buffer must hold a full digest, here 32 bytes.
    sha256.SetHash(other.data());
    EXPECT_EQ(HexOf(sha256.GetHash(), 32), HexOf(other));
    // The SHA-256 DigestInfo is a 19-byte prefix followed by the digest. The new value must show
    // up here as well, although the DigestInfo was already read once.
    EXPECT_EQ(HexOf(sha256.GetDigestInfo() + 19, 32), HexOf(other));
}

TEST(HashTest, Ssl3IsFilledOnlyBySetHash) {
    HashSsl3 ssl3("ignored", 7);
    ssl3.Update("more", 4);
    // Neither the constructor's data nor Update has any effect, so all 36 bytes are still zero,
    // which is 72 hex digits.
    EXPECT_EQ(HexOf(ssl3.GetHash(), ssl3.GetSize()), std::string(72, '0'));
    EXPECT_EQ(ssl3.GetDigestInfoSize(), 36u);
    EXPECT_EQ(ssl3.GetTypeNID(), 114);
    const Bytes value = cardloft_testing::Pattern(36);
    ssl3.SetHash(value.data());
    // There is no prefix for this type: the DigestInfo is the 36 bytes of the value itself.
    EXPECT_EQ(HexOf(ssl3.GetDigestInfo(), 36), HexOf(value));
}

TEST(HashTest, FromDigestInfoRecognisesEachPrefixAndNothingElse) {
    for (const Algorithm& algorithm : Algorithms()) {
        SCOPED_TRACE(algorithm.name);
        std::unique_ptr<Hash> source(algorithm.make());
        source->Update("abc", 3);
        // Copied into a separate buffer so that it can be altered below. The range is built from
        // two GetDigestInfo calls, which must therefore return the same pointer.
        const Bytes info(source->GetDigestInfo(), source->GetDigestInfo() + source->GetDigestInfoSize());

        std::unique_ptr<Hash> found(Hash::FromDigestInfo(info.data(), static_cast<unsigned>(info.size())));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->GetType(), algorithm.type);
        // A recognised object arrives complete, with the digest taken from the input.
        EXPECT_TRUE(found->IsFinal());
        EXPECT_EQ(HexOf(found->GetHash(), found->GetSize()), HexOf(source->GetHash(), source->GetSize()));
        EXPECT_EQ(HexOf(found->GetDigestInfo(), found->GetDigestInfoSize()), HexOf(info));

        // One changed prefix byte, one byte more, one byte less.
        Bytes changed = info;
        // Offset 5 lies inside the prefix of all seven algorithms, so the length still fits and
        // only the prefix comparison can reject it.
        changed[5] ^= 0x01;
        EXPECT_EQ(std::unique_ptr<Hash>(Hash::FromDigestInfo(changed.data(), static_cast<unsigned>(changed.size()))),
                  nullptr);
        Bytes longer = info;
        longer.push_back(0);
        EXPECT_EQ(std::unique_ptr<Hash>(Hash::FromDigestInfo(longer.data(), static_cast<unsigned>(longer.size()))),
                  nullptr);
        EXPECT_EQ(std::unique_ptr<Hash>(Hash::FromDigestInfo(info.data(), static_cast<unsigned>(info.size() - 1))),
                  nullptr);
    }
    // 35 is the valid SHA-1 length (15 prefix bytes and 20 digest bytes), so the null pointer
    // alone has to cause the rejection.
    EXPECT_EQ(Hash::FromDigestInfo(nullptr, 35), nullptr);
}

TEST(HashTest, Md4AndSha224LogTheirOrigin) {
    cardloft_testing::CoreLogCapture log;
    { HashMd4 md4; }
    { HashSha224 sha224("x", 1); }
    { HashSha256 sha256; }
    HashMd4 source("abc", 3);
    std::unique_ptr<Hash> found(Hash::FromDigestInfo(source.GetDigestInfo(), source.GetDigestInfoSize()));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetType(), HashTypeMd4);
    // Four objects are counted: the first MD4, the SHA-224, `source`, and the MD4 that
    // FromDigestInfo creates. The SHA-256 object adds none.
    EXPECT_EQ(log.Count("Hash - OpenSSL"), 4u);
}

}  // namespace
