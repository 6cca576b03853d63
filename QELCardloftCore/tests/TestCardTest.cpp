// The in-memory test card itself, where other tests rely on it behaving as
// a card does: its signatures and decryptions checked with the openssl
// command, and containers deleted with and without their content.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "CryptoTestSupport.h"
#include "PairTestSupport.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/ResultCodes.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::NewStore;
using tolvane_testing::Needed;
using tolvane_testing::TempDir;
using tolvane_testing::TestCard;

// Runs during static initialisation, ahead of the tests that call the openssl command.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

// The stream is a temporary, closed at the end of the statement, so the data is on disk before
// openssl is started to read it.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the raw digest bytes, not hex, because they go straight into a signature. The buffer
// fits the longest digest OpenSSL has, and the length it reports cuts the result to size.
std::string Sha(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), length);
}

// The public key of the card's record as a PEM file, built with OpenSSL from
// the record's numbers.
std::string PublicKeyPem(const TempDir& dir, const CardPublicKey& key) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    const char* type = "RSA";
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Declared outside the branch on purpose: the builder keeps pointers to what is pushed until
    // OSSL_PARAM_BLD_to_param copies it. `point`, `n` and `e` must therefore all live until that
    // call.
    std::string point;
    if (key.GetKeyType() == CardPublicKey::KeyTypeRSA) {
        const auto& rsa = static_cast<const CardPublicKeyRSA&>(key);
        // BN_bin2bn reads big-endian bytes, so the record's modulus and exponent must be stored in
        // that order.
        n = BN_bin2bn(rsa.GetModulus(), static_cast<int>(rsa.GetModulusSize()), nullptr);
        e = BN_bin2bn(rsa.GetExponent(), static_cast<int>(rsa.GetExponentSize()), nullptr);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        // The record holds the bare X and Y coordinates. OpenSSL wants the encoded point, in which
        // a leading 0x04 marks the uncompressed form. The curve name is fixed to P-384, so a key
        // on another curve would need a change here.
        const auto& ec = static_cast<const CardPublicKeyECC&>(key);
        type = "EC";
        point =
            std::string(1, '\x04') + std::string(reinterpret_cast<const char*>(ec.GetECPoint()), ec.GetECPointSize());
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "P-384", 0);
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
    // The name is the same on each call, so a second key written to the same folder replaces the
    // first.
    const std::string path = dir.File("public.pem");
    BIO* bio = BIO_new_file(path.c_str(), "w");
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, pkey), 1);
    // Freeing the BIO closes the file, which completes the PEM before the path is handed out.
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    // For an EC key both are still null, which BN_free accepts.
    BN_free(n);
    BN_free(e);
    return path;
}

// A card holding one key pair in a container, logged in.
struct KeyCard {
    // The card is a member, so it lives as long as the two record pointers that are used with it.
    // They stay null until the constructor has added the key pair.
    TestCard card{CardTypeStarcos37, nullptr, NewStore()};
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    explicit KeyCard(EVP_PKEY* key) {
        CardContainerRecord* container = nullptr;
        card.CreateContainer(L"Keys", 0, CardObjectType{}, &container, false);
        card.AddKeyPair(container->m_attr.GetObjectId(), key);
        // The store is new and holds one pair, so index 0 is the pair just added.
        priv = card.GetCardPrivateKeyList(false)->FindObject(0);
        pub = card.GetCardPublicKeyList(false)->FindObject(0);
        const unsigned char pin[] = {'1', '2', '3', '4', '5', '6'};
        // Signing and decrypting need this login. A failed expectation in a constructor is
        // recorded but does not stop the test, so the signatures after it would fail as well.
        EXPECT_EQ(card.Login(CardAuthPin, pin, sizeof(pin), false), OK);
    }
    std::string Sign(const std::string& data, SignatureScheme scheme) {
        unsigned char sig[1024];
        // The length goes in as the buffer's capacity and comes back as the signature's size: 256
        // bytes for RSA 2048, 96 for P-384.
        unsigned int length = sizeof(sig);
        EXPECT_EQ(card.Sign(priv, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<unsigned int>(data.size()), sig, &length, scheme),
                  OK);
        return std::string(reinterpret_cast<char*>(sig), length);
    }
};

std::string Verify(const TempDir& dir, const std::string& pem, const char* digest, const std::string& message,
                   const std::string& signature, const std::vector<std::string>& options = {}) {
    // Both files are rewritten on each call, so one folder serves any number of checks in a row.
    WriteFile(dir.File("message"), message);
    WriteFile(dir.File("signature"), signature);
    std::vector<std::string> argv = {"openssl", "dgst", digest, "-verify", pem, "-signature", dir.File("signature")};
    // openssl takes options before file names, so the extra ones must go in ahead of the message.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.File("message"));
    // Returns what openssl printed instead of a bool. Callers compare it with the success line,
    // and any other output counts as a failed verification.
    return tolvane_testing::Run(argv).out;
}

TEST(TestCardKeys, RsaSignaturesAndDecryptionAgreeWithOpenssl) {
    TempDir dir;
    KeyCard k(EVP_RSA_gen(2048));
    const std::string pem = PublicKeyPem(dir, *k.card.GetCardPublicKey(k.pub, false));
    const std::string message = "to be signed on the card";
    const std::string sha256 = Sha(EVP_sha256(), message);

    // PKCS#1 v1.5 over a DigestInfo (RFC 8017 section 9.2).
    const std::string digestInfo =
        std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) + sha256;
    // The card's PKCS#1 scheme expects the finished DigestInfo, 19 prefix bytes and the 32 of the
    // hash, 51 in all. The prefix contains a zero byte, so its length is spelled out above; read
    // as a C string it would end early. The signature is as long as the modulus, 2048 / 8 = 256
    // bytes.
    const std::string pkcs1 = k.Sign(digestInfo, SignatureSchemePkcs1);
    EXPECT_EQ(pkcs1.size(), 256u);
    EXPECT_EQ(Verify(dir, pem, "-sha256", message, pkcs1), "Verified OK\n");
    // The counter-check: one added character must spoil the verification, which shows that the
    // helper can fail.
    EXPECT_NE(Verify(dir, pem, "-sha256", message + "!", pkcs1), "Verified OK\n");

    // PSS over the hash, salt as long as the hash.
    const std::string pss = k.Sign(sha256, SignatureSchemePss);
    EXPECT_EQ(
        Verify(dir, pem, "-sha256", message, pss, {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"}),
        "Verified OK\n");

    // Decryption of what openssl encrypted to the public key.
    const std::string secret = "a session key of sixteen";
    // At 24 bytes the text fits one RSA block under both paddings: 256 bytes leave 245 with PKCS#1
    // v1.5 and 214 with OAEP over SHA-1.
    WriteFile(dir.File("secret"), secret);
    for (const bool oaep : {false, true}) {
        std::vector<std::string> argv = {"openssl", "pkeyutl", "-encrypt",         "-pubin", "-inkey",
                                         pem,       "-in",     dir.File("secret"), "-out",   dir.File("cipher")};
        // pkeyutl uses PKCS#1 v1.5 padding unless told otherwise, so only the OAEP round adds an
        // option.
        if (oaep) {
            argv.push_back("-pkeyopt");
            argv.push_back("rsa_padding_mode:oaep");
        }
        ASSERT_EQ(tolvane_testing::Run(argv).exitCode, 0);
        std::string cipher = tolvane_testing::ReadFile(dir.File("cipher"));
        unsigned char plain[256];
        // The buffer is as large as the modulus and so holds any plaintext; the length comes back
        // as the size left once the padding is gone.
        unsigned int plainLength = sizeof(plain);
        ASSERT_EQ(k.card.Decrypt(k.priv, reinterpret_cast<unsigned char*>(cipher.data()),
                                 static_cast<unsigned int>(cipher.size()), plain, &plainLength,
                                 oaep ? EncryptionSchemeOaep : EncryptionSchemePkcs1),
                  OK)
            << oaep;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainLength), secret) << oaep;
    }
    EXPECT_EQ(k.card.KeySupportsOAEPDecryption(k.priv), OK);

    // A buffer too small gets the length; without a login the key is closed.
    unsigned char small[16];
    // 16 bytes are offered where 256 are needed, and the needed size is written back, so a caller
    // can retry with a proper buffer.
    unsigned int length = sizeof(small);
    EXPECT_EQ(k.card.Sign(k.priv, reinterpret_cast<const unsigned char*>(digestInfo.data()),
                          static_cast<unsigned int>(digestInfo.size()), small, &length, SignatureSchemePkcs1),
              ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    k.card.Logout();
    // Set again because the call before left 256 in it. The buffer is still too small, but the
    // answer is now the denied access, so the login is checked before the size.
    length = sizeof(small);
    EXPECT_EQ(k.card.Sign(k.priv, reinterpret_cast<const unsigned char*>(digestInfo.data()),
                          static_cast<unsigned int>(digestInfo.size()), small, &length, SignatureSchemePkcs1),
              ERR_CARD_ACCESS_DENIED);
}

TEST(TestCardKeys, EcdsaSignaturesAreRThenS) {
    TempDir dir;
    KeyCard k(EVP_EC_gen("P-384"));
    EXPECT_TRUE(k.pub->IsEcc());
    const std::string pem = PublicKeyPem(dir, *k.card.GetCardPublicKey(k.pub, false));
    const std::string message = "ECC on the card";
    const std::string raw = k.Sign(Sha(EVP_sha384(), message), SignatureSchemeEcdsa);
    // Two numbers of 48 bytes each, the width of P-384, joined without any header.
    ASSERT_EQ(raw.size(), 96u);
    // openssl verifies a DER sequence of two integers, so the joined form has to be converted
    // first.
    const std::string derSig =
        cardloft_testing::RawOf(cardloft_testing::EcdsaSignatureDer(cardloft_testing::BytesOf(raw)));
    EXPECT_EQ(Verify(dir, pem, "-sha384", message, derSig), "Verified OK\n");
    EXPECT_EQ(k.card.KeySupportsOAEPDecryption(k.priv), 131);
}

// The Hash form: PKCS#1 v1.5 pads the object's DigestInfo, PSS takes the
// digest with the object's own algorithm (SHA-224 has no other way in: the
// data form knows a PSS hash only by its length), ECDSA the digest as r||s.
TEST(TestCardKeys, HashObjectsAreSignedAsOpensslExpects) {
    TempDir dir;
    // Two cards with a store each: the cases choose between them by pointer, and both outlive the
    // loop.
    KeyCard rsa(EVP_RSA_gen(2048));
    KeyCard ecc(EVP_EC_gen("P-384"));
    // PublicKeyPem writes one file name: move the first key out of its way.
    const std::string eccPem = dir.File("ecc.pem");
    ASSERT_EQ(std::rename(PublicKeyPem(dir, *ecc.card.GetCardPublicKey(ecc.pub, false)).c_str(), eccPem.c_str()), 0);
    const std::string rsaPem = PublicKeyPem(dir, *rsa.card.GetCardPublicKey(rsa.pub, false));
    const std::string message = "a Hash object signed on the card";
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const auto length = static_cast<unsigned int>(message.size());
    // `hash` returns a new object that the loop takes over. The lambdas refer to `bytes` and
    // `length` of this test, so a case must not be used beyond it.
    struct Case {
        const char* name;
        std::function<Hash*()> hash;
        KeyCard* card;
        SignatureScheme scheme;
        const char* digest;
        std::vector<std::string> options;
    };
    // The PSS salt lengths equal the digest lengths: 224 / 8 = 28 and 512 / 8 = 64. openssl has to
    // be told both the padding and the salt, while PKCS#1 and ECDSA need no options.
    const std::vector<Case> cases = {
        {"PKCS#1 SHA-256", [&] { return new HashSha256(bytes, length); }, &rsa, SignatureSchemePkcs1, "-sha256", {}},
        {"PKCS#1 SHA-1", [&] { return new HashSha1(bytes, length); }, &rsa, SignatureSchemePkcs1, "-sha1", {}},
        {"PSS SHA-224",
         [&] { return new HashSha224(bytes, length); },
         &rsa,
         SignatureSchemePss,
         "-sha224",
         {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:28"}},
        {"PSS SHA-512",
         [&] { return new HashSha512(bytes, length); },
         &rsa,
         SignatureSchemePss,
         "-sha512",
         {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:64"}},
        {"ECDSA SHA-384", [&] { return new HashSha384(bytes, length); }, &ecc, SignatureSchemeEcdsa, "-sha384", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Hash> hash(c.hash());
        unsigned char sig[512];
        unsigned int sigLength = sizeof(sig);
        ASSERT_EQ(c.card->card.Sign(c.card->priv, hash.get(), sig, &sigLength, c.scheme), OK);
        std::string signature(reinterpret_cast<char*>(sig), sigLength);
        const bool ecdsa = c.scheme == SignatureSchemeEcdsa;
        if (ecdsa) {
            // An assertion rather than an expectation, since the conversion below splits the bytes
            // into two halves of 48.
            ASSERT_EQ(sigLength, 96u);
            signature =
                cardloft_testing::RawOf(cardloft_testing::EcdsaSignatureDer(cardloft_testing::BytesOf(signature)));
        } else {
            EXPECT_EQ(sigLength, 256u);
        }
        const std::string& pem = ecdsa ? eccPem : rsaPem;
        EXPECT_EQ(Verify(dir, pem, c.digest, message, signature, c.options), "Verified OK\n");
        // The same signature against a changed message, so a case cannot pass merely because
        // openssl accepts anything.
        EXPECT_NE(Verify(dir, pem, c.digest, message + "!", signature, c.options), "Verified OK\n");
    }

    // No hash, a key of the other kind, and a configured result answered
    // instead of signing.
    HashSha256 hash(bytes, length);
    unsigned char sig[512];
    unsigned int sigLength = sizeof(sig);
    EXPECT_EQ(rsa.card.Sign(rsa.priv, static_cast<Hash*>(nullptr), sig, &sigLength, SignatureSchemePkcs1),
              ERR_INVALID_PARAMETER);
    // The hash is valid; the refusal comes from asking an EC key for an RSA scheme.
    EXPECT_EQ(ecc.card.Sign(ecc.priv, &hash, sig, &sigLength, SignatureSchemePkcs1), ERR_INVALID_PARAMETER);
    // Kept for the end, so the preset result cannot stand in for the real signing checked above.
    rsa.card.SetResult(TestCard::kSignHash, ERR_OPERATION_FAILED);
    EXPECT_EQ(rsa.card.Sign(rsa.priv, &hash, sig, &sigLength, SignatureSchemePkcs1), ERR_OPERATION_FAILED);
    // The call is recorded even though a preset result answered it, so tests can both steer a call
    // and see that it was made.
    EXPECT_EQ(rsa.card.Calls().back().slot, TestCard::kSignHash);
}

TEST(TestCardRecords, ContainersGoWithOrWithoutTheirContent) {
    TestCard card(CardTypeStarcos37, nullptr, NewStore());
    CardContainerRecord* full = nullptr;
    CardContainerRecord* empty = nullptr;
    // Asserted, because the record pointers filled in here are dereferenced further down.
    ASSERT_EQ(card.CreateContainer(L"Full", 0, CardObjectType{}, &full, false), OK);
    ASSERT_EQ(card.CreateContainer(L"Empty", 0, CardObjectType{}, &empty, false), OK);
    // Names are unique on a card. The null shows that the caller may leave out the returned
    // record, at least where creation is refused.
    EXPECT_EQ(card.CreateContainer(L"Full", 0, CardObjectType{}, nullptr, false), ERR_CARD_CONTAINER_NAME_EXISTS);
    EXPECT_NE(full->m_recordNumber, empty->m_recordNumber);
    EXPECT_NE(full->m_attr.GetObjectId(), empty->m_attr.GetObjectId());
    card.AddKeyPair(full->m_attr.GetObjectId(), EVP_RSA_gen(1024));
    // With the second argument false a container that still holds keys is refused, and the count
    // of 2 after it shows that nothing was removed. The empty one goes with the same argument.
    EXPECT_EQ(card.DeleteContainer(full, false, false), ERR_CARD_CONTAINER_NOT_EMPTY);
    EXPECT_EQ(card.Store()->containers.size(), 2u);
    EXPECT_EQ(card.DeleteContainer(empty, false, false), OK);
    // With true the key pair goes along with its container. The store is then checked table by
    // table, so that no record or key is left behind without a container.
    EXPECT_EQ(card.DeleteContainer(full, true, false), OK);
    EXPECT_TRUE(card.Store()->containers.empty());
    EXPECT_TRUE(card.Store()->privateKeys.empty());
    EXPECT_TRUE(card.Store()->publicKeys.empty());
    EXPECT_TRUE(card.Store()->keys.empty());
    // The card's own lists must agree with the store, so a list still showing the deleted records
    // would fail here.
    EXPECT_EQ(card.GetCardContainerList(false)->GetCount(), 0);
    EXPECT_EQ(card.GetCardPrivateKeyList(false)->GetCount(), 0);
}

}  // namespace
