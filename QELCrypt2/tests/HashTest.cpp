// CryptHash against the openssl command: the five digests, split updates,
// saving a running digest and resuming it elsewhere, and the mappings of
// algorithm values to names, NIDs, OIDs and OpenSSL digests.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

using crypttest::FailureOf;
using QELCrypt2Lib::CryptHash;
using Bytes = qelstd::QELArray<unsigned char>;

namespace {

// Expected values for one digest algorithm, written down independently of CryptHash so that both
// directions of each mapping can be checked against them. The length is in bytes, so the
// hexadecimal text of a digest has twice as many characters.
struct Algorithm {
    CryptHash::cptHashAlgorithm value;
    const char* name;
    int nid;
    const char* oid;
    const char* dgstOption;  // of `openssl dgst`
    int length;
};

// The tests loop over these rows, so an algorithm added here gets the digest, resume and mapping
// checks without further code.
const Algorithm kAlgorithms[] = {
    {CryptHash::cptHashSHA1, "SHA1", NID_sha1, "1.3.14.3.2.26", "-sha1", 20},
    {CryptHash::cptHashSHA224, "SHA224", NID_sha224, "2.16.840.1.101.3.4.2.4", "-sha224", 28},
    {CryptHash::cptHashSHA256, "SHA256", NID_sha256, "2.16.840.1.101.3.4.2.1", "-sha256", 32},
    {CryptHash::cptHashSHA384, "SHA384", NID_sha384, "2.16.840.1.101.3.4.2.2", "-sha384", 48},
    {CryptHash::cptHashSHA512, "SHA512", NID_sha512, "2.16.840.1.101.3.4.2.3", "-sha512", 64},
};

// Lower-case hexadecimal, as `openssl dgst` writes it.
std::string Hex(const Bytes& bytes) {
    return tolvane_testing::HexLower(bytes.GetData(), bytes.GetSize());
}

// A message longer than two SHA-512 blocks, not a multiple of a block.
Bytes Message() {
    // 1000 bytes are 15 blocks of 64 plus 40, or 7 blocks of 128 plus 104, so both block sizes end
    // with a partly filled buffer.
    Bytes data;
    // The factor 131 is odd, so the low byte takes all 256 values before it repeats: 7, 138, 13
    // and so on, zero bytes included.
    for (int i = 0; i < 1000; ++i)
        data.Add(static_cast<unsigned char>((i * 131 + 7) & 0xFF));
    return data;
}

// Hashes in a single Update and gives the reference that the split and resumed runs are compared
// with. The length check is non-fatal, so the text is returned even when it fails.
std::string Digest(CryptHash::cptHashAlgorithm algorithm, const Bytes& data) {
    CryptHash hash(algorithm);
    hash.Update(data);
    Bytes out;
    const int length = hash.Finish(out);
    EXPECT_EQ(static_cast<size_t>(length), out.GetSize());
    return Hex(out);
}

// What the openssl command says for the bytes.
std::string OpensslDigest(const char* option, const Bytes& data) {
    tolvane_testing::TempDir dir;
    const std::string path = dir.File("data.bin");
    // The string is built from an iterator range, which keeps the zero bytes of the message; a C
    // string would end at the first one.
    tolvane_testing::WriteFile(path, std::string(data.begin(), data.end()));
    const std::string out = tolvane_testing::OpensslOutput({"dgst", option, "-r", path});
    // With -r the digest comes first and a space follows it, so the text before the first space is
    // the bare digest.
    return out.substr(0, out.find(' '));
}

class CryptHashTest : public ::testing::Test {
protected:
    // The library must be initialised before any digest is used; this runs once, ahead of the
    // first test of the fixture.
    static void SetUpTestSuite() { ASSERT_TRUE(QELCrypt2_Initialize(0)); }
};

}  // namespace

TEST_F(CryptHashTest, DigestsEqualOpensslDgst) {
    const Bytes message = Message();
    for (const auto& a : kAlgorithms) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(OpensslDigest(a.dgstOption, message), Digest(a.value, message));
        // The empty message has a digest of its own, so it must neither fail nor give empty text.
        EXPECT_EQ(OpensslDigest(a.dgstOption, Bytes()), Digest(a.value, Bytes()));
        EXPECT_EQ(static_cast<size_t>(a.length) * 2, Digest(a.value, message).size());
    }
}

TEST_F(CryptHashTest, SplitUpdatesAndResumedStatesGiveTheSameDigest) {
    const Bytes message = Message();
    for (const auto& a : kAlgorithms) {
        SCOPED_TRACE(a.name);
        const std::string whole = Digest(a.value, message);
        // The splits lie around the block sizes: 63 to 65 for the 64-byte blocks of SHA-1, SHA-224
        // and SHA-256, and 127 to 129 for the 128-byte blocks of SHA-384 and SHA-512. Splits 0 and
        // 1000 leave one of the two updates empty.
        for (size_t split : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(65), size_t(127), size_t(128),
                             size_t(129), message.GetSize()}) {
            SCOPED_TRACE(split);
            const Bytes first(message.GetData(), split);
            const Bytes rest(message.GetData() + split, message.GetSize() - split);

            CryptHash twice(a.value);
            twice.Update(first);
            twice.Update(rest.GetData(), static_cast<unsigned long>(rest.GetSize()));
            // If Finish appended instead, the text would begin with "ee" and the comparison would
            // fail.
            Bytes out{0xEE};  // replaced by Finish
            twice.Finish(out);
            EXPECT_EQ(whole, Hex(out));

            CryptHash saving(a.value);
            saving.Update(first);
            // At split 63 no block is complete yet, so the state has to carry the 63 buffered
            // bytes as well as the chaining values.
            const CryptHash::InternalState state = saving.GetInternalState();
            EXPECT_EQ(a.value, state.algorithm);
            CryptHash resumed(state);
            resumed.Update(rest);
            resumed.Finish(out);
            EXPECT_EQ(whole, Hex(out));
            // The resumed object has already finished by now. Any memory shared between the two
            // objects would spoil this second half.
            saving.Update(rest);  // the saved object goes on unaffected
            saving.Finish(out);
            EXPECT_EQ(whole, Hex(out));
        }
    }
}

TEST_F(CryptHashTest, ASavedStateIsTakenOnlyForItsOwnAlgorithm) {
    CryptHash sha224(CryptHash::cptHashSHA224);
    sha224.Update(Message());
    CryptHash::InternalState state = sha224.GetInternalState();

    // SHA-224 and SHA-256 use the same context structure, so a size check alone cannot tell them
    // apart.
    CryptHash::InternalState foreign = state;  // same context size, other algorithm
    foreign.algorithm = CryptHash::cptHashSHA256;
    EXPECT_EQ(L"116 CryptHash - Invalid Message Digest state", FailureOf([&] { CryptHash h(foreign); }));
    foreign.algorithm = CryptHash::cptHashSHA512;  // other size
    EXPECT_EQ(L"116 CryptHash - Invalid Message Digest state", FailureOf([&] { CryptHash h(foreign); }));
    foreign.algorithm = CryptHash::cptHashSHA1;
    EXPECT_EQ(L"116 CryptHash - Invalid Message Digest state", FailureOf([&] { CryptHash h(foreign); }));

    CryptHash::InternalState cut = state;
    cut.state.RemoveAt(cut.state.GetSize() - 1);
    EXPECT_EQ(L"116 CryptHash - Invalid Message Digest state", FailureOf([&] { CryptHash h(cut); }));

    // The position inside the block buffer (`num`) lies past the buffer.
    CryptHash::InternalState overrun = state;
    // The SHA-256 context, which SHA-224 shares, ends with two unsigned ints, `num` and the digest
    // length. With 4-byte ints `num` therefore starts 8 bytes before the end.
    const size_t numOffset = overrun.state.GetSize() - 2 * sizeof(unsigned int);
    // The block buffer holds 64 bytes, so a resumed update trusting 4096 would write far outside
    // it.
    const unsigned int bad = 4096;
    std::memcpy(overrun.state.GetData() + numOffset, &bad, sizeof bad);
    EXPECT_EQ(L"116 CryptHash - Invalid Message Digest state", FailureOf([&] { CryptHash h(overrun); }));

    // A default state names no usable algorithm, so the error is the loading one and not the one
    // for an invalid state.
    CryptHash::InternalState none;
    EXPECT_EQ(L"116 CryptHash - Error loading Message Digest", FailureOf([&] { CryptHash h(none); }));
}

// After Finish, every further use except Reset throws, each with its own message. Reset makes the
// same object usable again for the same algorithm.
TEST_F(CryptHashTest, FinishedDigestsNeedReset) {
    CryptHash hash(CryptHash::cptHashSHA256);
    hash.Update(Message());
    Bytes out;
    EXPECT_EQ(32, hash.Finish(out));
    EXPECT_EQ(L"116 CryptHash - Error updating Message Digest", FailureOf([&] { hash.Update(Message()); }));
    EXPECT_EQ(L"116 CryptHash - Error finalizing Message Digest", FailureOf([&] { hash.Finish(out); }));
    EXPECT_EQ(L"116 CryptHash - Message Digest is finished", FailureOf([&] { hash.GetInternalState(); }));
    hash.Reset();
    hash.Update(Message());
    hash.Finish(out);
    EXPECT_EQ(OpensslDigest("-sha256", Message()), Hex(out));
    hash.Reset();
    hash.Update(Bytes());  // feeds nothing
    // A null pointer is accepted together with length zero, and the result stays the digest of the
    // empty message.
    hash.Update(nullptr, 0);
    hash.Finish(out);
    EXPECT_EQ(OpensslDigest("-sha256", Bytes()), Hex(out));
}

TEST_F(CryptHashTest, MappingsBothWays) {
    for (const auto& a : kAlgorithms) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.value, CryptHash::GetHashAlgorithmByName(a.name));
        std::string lower = a.name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Names are found regardless of case, but the spelling must otherwise match: "sha1" is
        // known, while "SHA-1" is refused further down.
        EXPECT_EQ(a.value, CryptHash::GetHashAlgorithmByName(lower.c_str()));
        EXPECT_EQ(a.value, CryptHash::GetHashAlgorithmByOID(a.oid));
        EXPECT_EQ(a.value, CryptHash::GetHashAlgorithmByNID(a.nid));
        EXPECT_EQ(a.name, CryptHash::GetHashAlgorithmName(a.value));
        EXPECT_EQ(a.oid, CryptHash::GetHashAlgorithmOID(a.value));
        const EVP_MD* md = CryptHash::GetHashEVP(a.value);
        ASSERT_NE(nullptr, md);
        EXPECT_EQ(a.nid, EVP_MD_get_type(md));
        EXPECT_EQ(a.nid, EVP_MD_get_type(CryptHash::GetHashEVPByName(lower.c_str())));
        // OpenSSL's own object table agrees on the OID.
        char text[64];
        // The last argument 1 asks for the dotted number; with 0 OpenSSL would write the object's
        // name where it knows one.
        OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(a.nid), 1);
        EXPECT_STREQ(a.oid, text);
        EXPECT_EQ(a.value, CryptHash(a.value).GetAlgorithm());
    }
    // Lookups that start from an enum value report an unknown one by empty text or null and do not
    // throw. The lookups towards the enum throw instead.
    EXPECT_EQ("", CryptHash::GetHashAlgorithmName(CryptHash::cptHashNone));
    EXPECT_EQ("", CryptHash::GetHashAlgorithmOID(static_cast<CryptHash::cptHashAlgorithm>(6)));
    EXPECT_EQ(nullptr, CryptHash::GetHashEVP(static_cast<CryptHash::cptHashAlgorithm>(6)));

    EXPECT_EQ(L"102 CryptHash - pszName == NULL", FailureOf([] { CryptHash::GetHashAlgorithmByName(nullptr); }));
    // Missing input gives 102 with a message, whereas input that is present but unknown gives 113
    // with an empty message. The empty name counts as unknown, not as missing.
    EXPECT_EQ(L"113 ", FailureOf([] { CryptHash::GetHashAlgorithmByName("SHA-1"); }));
    EXPECT_EQ(L"113 ", FailureOf([] { CryptHash::GetHashAlgorithmByName(""); }));
    EXPECT_EQ(L"102 CryptHash - pszOID == NULL", FailureOf([] { CryptHash::GetHashAlgorithmByOID(nullptr); }));
    EXPECT_EQ(L"113 ", FailureOf([] { CryptHash::GetHashAlgorithmByOID("1.2.840.113549.1.1.14"); }));
    EXPECT_EQ(L"102 CryptHash - nid == NID_undef", FailureOf([] { CryptHash::GetHashAlgorithmByNID(NID_undef); }));
    EXPECT_EQ(L"113 ", FailureOf([] { CryptHash::GetHashAlgorithmByNID(65); }));
    // The constructor itself throws, so no object without a digest comes into being.
    EXPECT_EQ(L"116 CryptHash - Error loading Message Digest", FailureOf([] { CryptHash h(CryptHash::cptHashNone); }));
    EXPECT_EQ(L"116 CryptHash - Error loading Message Digest",
              FailureOf([] { CryptHash h(static_cast<CryptHash::cptHashAlgorithm>(6)); }));
}
