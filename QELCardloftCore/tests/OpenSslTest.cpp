// The OpenSSL helper: key identifiers against SHA-1 of what the openssl
// command and python3-asn1crypto take from the keys, signature checks of
// openssl-made signatures, and name and key-identifier comparisons over
// openssl-made certificates.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "CoreTestSupport.h"
#include "CryptoTestSupport.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/OpenSsl.h"
#include "QELCardloftCore/Random.h"
#include "tolvane_testing/common/Process.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::Bytes;
using cardloft_testing::HexOf;
using tolvane_testing::OpensslOutput;

// Checks the OpenSsl helper against answers made independently of it: the openssl command produces
// digests, signatures and certificates from fixture keys in a temporary directory, and the helper
// has to agree with them. The signature functions give two answers: the return value says whether
// the check could run, and an out parameter holds the verdict. The tests set that parameter
// beforehand to see whether it was written. The certificate comparisons return 1 for a match and 0
// for a mismatch or a missing part. The last tests cover the timestamp, random bytes and repeated
// initialisation.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

std::string Sha1Of(const std::string& path) {
    // The -binary option yields the 20 raw digest bytes, which become 40 hex digits; without it
    // openssl prints text that includes the file name.
    return tolvane_testing::HexLower(OpensslOutput({"dgst", "-sha1", "-binary", path}));
}

std::string IdentifierHex(const tKeyIdentifier& id) {
    return HexOf(id.m_data, id.m_length);
}

TEST(OpenSslTest, RsaKeyIdentifierIsSha1OfThePkcs1PublicKey) {
    const std::string keys = cardloft_testing::KeyFixture();
    tolvane_testing::TempDir dir;
    const std::string der = dir.File("rsapub.der");
    // -RSAPublicKey_out writes the bare PKCS#1 sequence of modulus and exponent. The more usual
    // -pubout form wraps it with an algorithm identifier and would hash to another value.
    OpensslOutput({"rsa", "-in", keys + "/rsa.key", "-RSAPublicKey_out", "-outform", "DER", "-out", der});
    const std::string want = Sha1Of(der);

    Bytes modulus = cardloft_testing::RsaModulus(keys + "/rsa.key");
    // Has to exist before the first helper call, because the counts below are taken from the lines
    // it captures.
    cardloft_testing::CoreLogCapture log;
    tKeyIdentifier id{};
    ASSERT_EQ(OpenSsl::GetRSAKeyIdentifier(modulus.data(), static_cast<unsigned>(modulus.size()),
                                           cardloft_testing::kRsaExponent.data(), 3, &id),
              1);
    EXPECT_EQ(id.m_length, 20u);
    EXPECT_EQ(IdentifierHex(id), want);
    EXPECT_EQ(log.Count("OpenSsl::GetRSAKeyIdentifier() => 1"), 1u);

    // Leading zero bytes do not change the number.
    modulus.insert(modulus.begin(), 0x00);
    // The modulus is now 257 bytes instead of 256, but a DER integer is encoded by value, so the
    // hashed bytes and the identifier stay the same.
    tKeyIdentifier padded{};
    ASSERT_EQ(OpenSsl::GetRSAKeyIdentifier(modulus.data(), static_cast<unsigned>(modulus.size()),
                                           cardloft_testing::kRsaExponent.data(), 3, &padded),
              1);
    EXPECT_EQ(IdentifierHex(padded), want);

    // A missing part fails and leaves the identifier untouched.
    tKeyIdentifier untouched{};
    // 7 is neither the initial 0 nor the 20 of a real identifier, so a reset or a partial write by
    // the failing call would show.
    untouched.m_length = 7;
    EXPECT_EQ(OpenSsl::GetRSAKeyIdentifier(modulus.data(), static_cast<unsigned>(modulus.size()),
                                           cardloft_testing::kRsaExponent.data(), 0, &untouched),
              0);
    EXPECT_EQ(untouched.m_length, 7u);
    EXPECT_EQ(log.Count("OpenSsl::GetRSAKeyIdentifier() => 0"), 1u);
}

TEST(OpenSslTest, EccKeyIdentifierIsSha1OfTheUncompressedPoint) {
    const std::string keys = cardloft_testing::KeyFixture();
    const Bytes point = cardloft_testing::EcPoint(keys + "/p384a.key");
    // A P-384 coordinate is 48 bytes, so X followed by Y makes 96.
    ASSERT_EQ(point.size(), 96u);
    tolvane_testing::TempDir dir;
    // 0x04 marks an uncompressed point. The helper is given the 96 bytes without it, yet the
    // identifier covers all 97, so the file to hash needs the prefix.
    Bytes encoded{0x04};
    encoded.insert(encoded.end(), point.begin(), point.end());
    tolvane_testing::WriteFile(dir.File("point"), cardloft_testing::RawOf(encoded));

    tKeyIdentifier id{};
    ASSERT_EQ(OpenSsl::GetECCKeyIdentifier(point.data(), 96, &id), 1);
    EXPECT_EQ(IdentifierHex(id), Sha1Of(dir.File("point")));
    EXPECT_EQ(OpenSsl::GetECCKeyIdentifier(point.data(), 0, &id), 0);
}

// Builds a key from the modulus and the public exponent alone, so verification cannot lean on
// private parts. The owner frees the key; it holds null when the helper refuses the input, which
// callers have to check.
qelssl::Owner<RSA> PublicKeyOf(const std::string& keyPath) {
    const Bytes modulus = cardloft_testing::RsaModulus(keyPath);
    return qelssl::Owner<RSA>(OpenSsl::MakeRSAPublicKey(modulus.data(), static_cast<unsigned>(modulus.size()),
                                                        cardloft_testing::kRsaExponent.data(), 3));
}

TEST(OpenSslTest, RsaVerifyInBothForms) {
    const std::string keys = cardloft_testing::KeyFixture();
    tolvane_testing::TempDir dir;
    const std::string data = "signed text";
    tolvane_testing::WriteFile(dir.File("data"), data);
    const qelssl::Owner<RSA> rsa = PublicKeyOf(keys + "/rsa.key");
    ASSERT_NE(rsa, nullptr);

    // Hash form: a PKCS#1 v1.5 signature over SHA-256.
    const Bytes signature =
        cardloft_testing::BytesOf(OpensslOutput({"dgst", "-sha256", "-sign", keys + "/rsa.key", dir.File("data")}));
    HashSha256 hash(data.data(), static_cast<unsigned>(data.size()));
    // A verdict is 0 or 1, so -5 surviving a call proves that no verdict was written.
    int result = -5;
    EXPECT_EQ(OpenSsl::RSA_verify(&hash, signature.data(), 256, rsa.get(), &result), 1);
    EXPECT_EQ(result, 1);
    Bytes changed = signature;
    // One flipped bit keeps the length at 256, so the check still runs and returns 1, and only the
    // verdict turns to 0.
    changed[100] ^= 0x01;
    EXPECT_EQ(OpenSsl::RSA_verify(&hash, changed.data(), 256, rsa.get(), &result), 1);
    EXPECT_EQ(result, 0);
    // One byte short: refused without a verdict.
    result = -5;
    // Only the stated length shrinks; the buffer still holds the full signature. The reset to -5
    // is needed because the previous call left 0 in the result.
    EXPECT_EQ(OpenSsl::RSA_verify(&hash, signature.data(), 255, rsa.get(), &result), 0);
    EXPECT_EQ(result, -5);

    // Data form: a type 1 block around the raw bytes.
    const Bytes raw =
        cardloft_testing::BytesOf(OpensslOutput({"pkeyutl", "-sign", "-inkey", keys + "/rsa.key", "-pkeyopt",
                                                 "rsa_padding_mode:pkcs1", "-in", dir.File("data")}));
    // Without a digest option pkeyutl pads the input as it is, with no hash identifier. For the 11
    // bytes of text the 256-byte block is 00 01, then 242 bytes FF, then 00 and the text.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    EXPECT_EQ(OpenSsl::RSA_verify(bytes, static_cast<unsigned>(data.size()), raw.data(), 256, rsa.get(), &result), 1);
    EXPECT_EQ(result, 1);
    std::string other = data;
    // Turns the n into N, giving "sigNed text". The length stays 11, so the mismatch comes from
    // the content alone.
    other[3] ^= 0x20;
    EXPECT_EQ(OpenSsl::RSA_verify(reinterpret_cast<const unsigned char*>(other.data()),
                                  static_cast<unsigned>(other.size()), raw.data(), 256, rsa.get(), &result),
              1);
    EXPECT_EQ(result, 0);
    result = -5;
    EXPECT_EQ(OpenSsl::RSA_verify(bytes, static_cast<unsigned>(data.size()), raw.data(), 255, rsa.get(), &result), 0);
    EXPECT_EQ(result, -5);

    const Bytes modulus = cardloft_testing::RsaModulus(keys + "/rsa.key");
    // An exponent of length 0 yields null, so there is nothing to free here.
    EXPECT_EQ(OpenSsl::MakeRSAPublicKey(modulus.data(), 256, cardloft_testing::kRsaExponent.data(), 0), nullptr);
}

TEST(OpenSslTest, EccVerifyOfAnOpensslSignature) {
    const std::string keys = cardloft_testing::KeyFixture();
    tolvane_testing::TempDir dir;
    tolvane_testing::WriteFile(dir.File("data"), "abc");
    const Bytes der =
        cardloft_testing::BytesOf(OpensslOutput({"dgst", "-sha384", "-sign", keys + "/p384a.key", dir.File("data")}));
    // openssl writes an ECDSA signature as a DER sequence of two integers whose lengths vary,
    // while the helper takes r and s side by side at 48 bytes each.
    const Bytes rs = cardloft_testing::P384SignatureRs(der);
    const Bytes point = cardloft_testing::EcPoint(keys + "/p384a.key");
    qelssl::Owner<EC_KEY> key(OpenSsl::MakeECCPublicKey(715, point.data(), 96));
    ASSERT_NE(key, nullptr);
    HashSha384 hash("abc", 3);
    int result = -5;
    EXPECT_EQ(OpenSsl::ECC_verify(&hash, rs.data(), 96, key.get(), &result), 1);
    EXPECT_EQ(result, 1);
    Bytes changed = rs;
    // Byte 60 lies in the second half, which starts at 48, so s changes and r stays intact.
    changed[60] ^= 0x01;
    EXPECT_EQ(OpenSsl::ECC_verify(&hash, changed.data(), 96, key.get(), &result), 1);
    EXPECT_EQ(result, 0);

    // A point off the curve builds no key.
    Bytes off = point;
    // Alters the lowest bit of Y and leaves X alone, so the pair no longer satisfies the curve
    // equation although its length is right.
    off[95] ^= 0x01;
    EXPECT_EQ(OpenSsl::MakeECCPublicKey(715, off.data(), 96), nullptr);
}

qelssl::Owner<X509> Load(const tolvane_testing::OpensslCert& cert) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local one. It
    // returns null on malformed input, which the test asserts against before using the
    // certificates.
    const auto* p = reinterpret_cast<const unsigned char*>(cert.der.data());
    return qelssl::Owner<X509>(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
}

// Builds a small family: a self-issued root with an RSA key, a child under it with both key
// identifiers, and a second certificate under the same root with neither.
TEST(OpenSslTest, NamesAndKeyIdentifiersOfCertificates) {
    const std::string keys = cardloft_testing::KeyFixture();
    tolvane_testing::TempDir dir;
    tolvane_testing::CertSpec rootSpec;
    rootSpec.subject = "/CN=Root";
    rootSpec.extensions = {"basicConstraints=critical,CA:true", "keyUsage=critical,keyCertSign,cRLSign",
                           "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid:always"};
    const auto rootCert = tolvane_testing::IssueCert(dir.Path(), "root", keys + "/rsa.key", rootSpec);
    tolvane_testing::CertSpec childSpec;
    childSpec.subject = "/CN=Child";
    childSpec.serialHex = "02";
    childSpec.extensions = {"subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid:always"};
    const auto childCert = tolvane_testing::IssueCert(dir.Path(), "child", keys + "/p384a.key", childSpec,
                                                      rootCert.pemPath, keys + "/rsa.key");
    tolvane_testing::CertSpec bareSpec;
    bareSpec.subject = "/CN=Bare";
    bareSpec.serialHex = "03";
    // With none for both, this certificate has the right issuer but no identifiers, which
    // separates the identifier comparison from the name comparison.
    bareSpec.extensions = {"subjectKeyIdentifier=none", "authorityKeyIdentifier=none"};
    const auto bareCert = tolvane_testing::IssueCert(dir.Path(), "bare", keys + "/p384b.key", bareSpec,
                                                     rootCert.pemPath, keys + "/rsa.key");
    const auto root = Load(rootCert), child = Load(childCert), bare = Load(bareCert);
    ASSERT_TRUE(root && child && bare);

    // The flag after a certificate picks the name: 1 the issuer, 0 the subject. The child's issuer
    // is therefore compared with the root's subject, as when linking a chain.
    EXPECT_EQ(OpenSsl::X509CmpNames(child.get(), 1, root.get(), 0), 1);
    EXPECT_EQ(OpenSsl::X509CmpNames(child.get(), 0, root.get(), 0), 0);
    EXPECT_EQ(OpenSsl::X509CmpNames(root.get(), 1, root.get(), 0), 1);
    EXPECT_EQ(OpenSsl::X509CmpNames(child.get(), 1, nullptr, 0), 0);

    // Here flag 1 picks the authority key identifier and 0 the certificate's own subject key
    // identifier.
    EXPECT_EQ(OpenSsl::CmpKeyIdentifier(child.get(), 1, root.get(), 0), 1);
    EXPECT_EQ(OpenSsl::CmpKeyIdentifier(child.get(), 0, root.get(), 0), 0);
    // The root did issue this certificate, but an absent identifier counts as no match, on either
    // side of the comparison.
    EXPECT_EQ(OpenSsl::CmpKeyIdentifier(bare.get(), 1, root.get(), 0), 0);
    EXPECT_EQ(OpenSsl::CmpKeyIdentifier(child.get(), 1, bare.get(), 0), 0);

    // The identifiers are the ones openssl shows.
    tKeyIdentifier ski{};
    ASSERT_EQ(OpenSsl::GetSubjectKeyIdentifier(root.get(), &ski), 1);
    const std::string shown =
        OpensslOutput({"x509", "-in", rootCert.pemPath, "-noout", "-ext", "subjectKeyIdentifier"});
    std::string colons;
    // Rebuilds openssl's notation of upper-case pairs with colons between them: bytes 0A 1B 2C
    // become 0A:1B:2C. The output also has a heading, hence the substring search.
    for (unsigned i = 0; i < ski.m_length; ++i)
        colons += (i ? ":" : "") + tolvane_testing::HexUpper(ski.m_data + i, 1);
    EXPECT_NE(shown.find(colons), std::string::npos) << shown;
    EXPECT_EQ(OpenSsl::GetSubjectKeyIdentifier(bare.get(), &ski), 0);

    // The certificate comes first and the supposed issuer second. The reverse fails because the
    // root was signed with its own RSA key, not the child's.
    EXPECT_EQ(OpenSsl::X509Verify(child.get(), root.get()), 1);
    EXPECT_EQ(OpenSsl::X509Verify(root.get(), child.get()), 0);
}

// The local date as `date` shows it, and random bytes after the seeding
// that hosts may call.
TEST(OpenSslTest, TimestampAndRandomBytes) {
    char stamp[64];
    std::string date = tolvane_testing::Run({"date", "+%Y-%m-%d"}).out;
    // Cuts the trailing newline: a 10-character date has its last other character at index 9, so
    // erasing starts at 10. On empty output npos + 1 wraps to 0, which is still a valid position.
    date.erase(date.find_last_not_of('\n') + 1);
    EXPECT_EQ(std::string(OpenSsl::GetTimestamp(stamp, sizeof stamp, "%Y-%m-%d")), date);

    Random::SeedRandom();
    // Both buffers start as zeros, so a call that reported success without filling them would
    // leave them equal and fail the comparison.
    uint8_t first[32] = {}, second[32] = {};
    ASSERT_TRUE(Random::RAND_bytes(first, sizeof first));
    ASSERT_TRUE(Random::RAND_bytes(second, sizeof second));
    EXPECT_NE(HexOf(first, sizeof first), HexOf(second, sizeof second));
    EXPECT_FALSE(Random::RAND_bytes(nullptr, 4));
}

TEST(OpenSslTest, InitRegistersTheExtensionLayer) {
    EXPECT_EQ(OpenSsl::Init(), 0);
    // A second call has to succeed as well, and success is 0 here, unlike the 1 of the other
    // helper calls.
    EXPECT_EQ(OpenSsl::Init(), 0);
}

}  // namespace
