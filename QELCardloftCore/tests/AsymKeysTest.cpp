// Public keys against the openssl command: encryption that openssl
// decrypts, signatures that openssl made, ECDH against pkeyutl -derive; the
// attribute flags that keys bound to card records carry; and private keys
// signing on an in-memory card through a reader/card pair, checked by
// openssl dgst -verify.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>
#include <string>

#include "CryptoTestSupport.h"
#include "PairTestSupport.h"
#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::Bytes;
using cardloft_testing::HexOf;
using tolvane_testing::OpensslOutput;

// Initialised at namespace scope, so the call runs once before the first test starts.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value;
// after a failure the key is still returned, and the calling test goes on to fail with it.
std::unique_ptr<RsaPublicKey> RsaKeyOf(const std::string& keyPath) {
    const Bytes modulus = cardloft_testing::RsaModulus(keyPath);
    auto key = std::make_unique<RsaPublicKey>();
    EXPECT_EQ(key->SetPublicKey(modulus.data(), static_cast<unsigned>(modulus.size()),
                                cardloft_testing::kRsaExponent.data(), 3),
              OK);
    return key;
}

TEST(AsymKeysTest, RsaEncryptionIsOpenedByOpenssl) {
    const std::string keys = cardloft_testing::KeyFixture();
    tolvane_testing::TempDir dir;
    auto key = RsaKeyOf(keys + "/rsa.key");
    const std::string secret = "a session key of 32 bytes.......";
    const auto* input = reinterpret_cast<const unsigned char*>(secret.data());
    struct Case {
        EncryptionScheme scheme;
        std::vector<std::string> options;
    };
    // The openssl options must name the padding that Encrypt applies. For OAEP both the label
    // digest and the MGF1 digest are SHA-256 and have to be given, since openssl would otherwise
    // take SHA-1.
    const std::vector<Case> cases = {
        {EncryptionSchemePkcs1, {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
        {EncryptionSchemeOaep,
         {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        Bytes output(256);
        unsigned int size = 256;
        // The size goes in as the capacity and comes back as the ciphertext length, which for RSA
        // is the modulus length: 2048 bits make 256 bytes, however short the input is.
        ASSERT_EQ(key->Encrypt(input, static_cast<unsigned>(secret.size()), output.data(), &size, c.scheme), OK);
        ASSERT_EQ(size, 256u);
        tolvane_testing::WriteFile(dir.File("cipher"), cardloft_testing::RawOf(output));
        std::vector<std::string> args{"pkeyutl", "-decrypt", "-inkey", keys + "/rsa.key", "-in", dir.File("cipher")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(OpensslOutput(args), secret);
    }

    unsigned int size = 0;
    // A null output asks for the needed size: the call succeeds although the size passed in is 0,
    // and it writes 256.
    EXPECT_EQ(key->Encrypt(input, 4, nullptr, &size, EncryptionSchemeOaep), OK);
    EXPECT_EQ(size, 256u);
    Bytes output(256);
    // One byte below the modulus length is the largest capacity that must still be refused.
    size = 255;
    EXPECT_EQ(key->Encrypt(input, 4, output.data(), &size, EncryptionSchemePkcs1), ERR_BUFFER_TOO_SMALL);
    // Restores a sufficient capacity so that the next refusal can come only from the scheme, which
    // does not belong to RSA.
    size = 256;
    EXPECT_EQ(key->Encrypt(input, 4, output.data(), &size, EncryptionSchemeEcdh), ERR_INVALID_PARAMETER);
    EXPECT_EQ(key->Encrypt(input, 4, output.data(), nullptr, EncryptionSchemePkcs1), ERR_INVALID_PARAMETER);
    RsaPublicKey empty;
    // The arguments are valid here, but the key was never given a modulus; that state is reported
    // as a failed operation and not as a bad parameter.
    EXPECT_EQ(empty.Encrypt(input, 4, output.data(), &size, EncryptionSchemePkcs1), ERR_OPERATION_FAILED);
}

TEST(AsymKeysTest, RsaVerifiesOpensslSignatures) {
    const std::string keys = cardloft_testing::KeyFixture();
    tolvane_testing::TempDir dir;
    const std::string data = "the signed document";
    tolvane_testing::WriteFile(dir.File("data"), data);
    auto key = RsaKeyOf(keys + "/rsa.key");
    struct Case {
        const char* name;
        std::vector<std::string> sigopts;
        SignatureScheme scheme;
        int expected;
    };
    // Verify accepts PSS only with a salt as long as the digest, 32 bytes for SHA-256, so a
    // correctly made signature with salt 0 is still invalid. A scheme of the wrong key type is a
    // parameter error, which keeps it apart from a signature that does not match.
    const std::vector<Case> cases = {
        {"PKCS#1 v1.5", {}, SignatureSchemePkcs1, OK},
        {"PSS salt = digest", {"rsa_padding_mode:pss", "rsa_pss_saltlen:digest"}, SignatureSchemePss, OK},
        {"PSS salt 0", {"rsa_padding_mode:pss", "rsa_pss_saltlen:0"}, SignatureSchemePss, ERR_SIGNATURE_INVALID},
        {"PSS read as PKCS#1",
         {"rsa_padding_mode:pss", "rsa_pss_saltlen:digest"},
         SignatureSchemePkcs1,
         ERR_SIGNATURE_INVALID},
        {"PKCS#1 under an ECDSA scheme", {}, SignatureSchemeEcdsa, ERR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"dgst", "-sha256", "-sign", keys + "/rsa.key"};
        // openssl takes one setting per -sigopt, so the switch is repeated before each of them.
        for (const auto& o : c.sigopts)
            args.insert(args.end(), {"-sigopt", o});
        args.push_back(dir.File("data"));
        const Bytes signature = cardloft_testing::BytesOf(OpensslOutput(args));
        // The hash object covers the same text as the file that openssl signed; a difference
        // between the two would make the valid cases fail.
        HashSha256 hash(data.data(), static_cast<unsigned>(data.size()));
        EXPECT_EQ(key->Verify(&hash, signature.data(), static_cast<unsigned>(signature.size()), c.scheme), c.expected);
    }
    HashSha256 hash(data.data(), static_cast<unsigned>(data.size()));
    const Bytes signature =
        cardloft_testing::BytesOf(OpensslOutput({"dgst", "-sha256", "-sign", keys + "/rsa.key", dir.File("data")}));
    Bytes changed = signature;
    // One flipped bit keeps the length right and gives an invalid signature, whereas 255 bytes for
    // a 256-byte modulus fail as an operation.
    changed[0] ^= 0x01;
    EXPECT_EQ(key->Verify(&hash, changed.data(), 256, SignatureSchemePkcs1), ERR_SIGNATURE_INVALID);
    EXPECT_EQ(key->Verify(&hash, signature.data(), 255, SignatureSchemePkcs1), ERR_OPERATION_FAILED);
    EXPECT_EQ(key->Verify(nullptr, signature.data(), 256, SignatureSchemePkcs1), ERR_INVALID_PARAMETER);

    // The data form opens a type 1 block.
    const Bytes raw =
        cardloft_testing::BytesOf(OpensslOutput({"pkeyutl", "-sign", "-inkey", keys + "/rsa.key", "-pkeyopt",
                                                 "rsa_padding_mode:pkcs1", "-in", dir.File("data")}));
    // pkeyutl was given no digest, so it padded the text itself without a DigestInfo around it.
    // This overload therefore compares the recovered block content with the plain data, and data
    // shorter by one byte no longer matches.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    EXPECT_EQ(key->Verify(bytes, static_cast<unsigned>(data.size()), raw.data(), 256), OK);
    EXPECT_EQ(key->Verify(bytes, static_cast<unsigned>(data.size() - 1), raw.data(), 256), ERR_SIGNATURE_INVALID);
}

// A PEM SubjectPublicKeyInfo of an RSA "key" with an odd modulus of the
// given size: enough for reading, never for use.
std::string RsaPemOfBits(int bits) {
    // Setting bit number bits - 1 fixes the exact length, and the final 1 keeps the modulus odd.
    // The size is then right by construction and no prime has to be searched for, which keeps the
    // 8192-bit case quick.
    return cardloft_testing::PythonOutput(R"(
import sys, base64, textwrap
from asn1crypto.keys import PublicKeyInfo, RSAPublicKey
bits = int(sys.argv[1])
n = (1 << (bits - 1)) | 0xabcdef | 1
der = PublicKeyInfo.wrap(RSAPublicKey({'modulus': n, 'public_exponent': 65537}), 'rsa').dump()
print('-----BEGIN PUBLIC KEY-----')
print('\n'.join(textwrap.wrap(base64.b64encode(der).decode(), 64)))
print('-----END PUBLIC KEY-----')
)",
                                          {std::to_string(bits)});
}

TEST(AsymKeysTest, PemPublicKeysUpTo4096Bits) {
    const std::string keys = cardloft_testing::KeyFixture();
    RsaPublicKey key;
    const std::string pem4096 = tolvane_testing::ReadFile(keys + "/rsa4096.pub");
    ASSERT_EQ(key.SetPublicKeyInPEM(pem4096.c_str()), OK);
    // The modulus read from the PEM text must equal the one taken from the private key file,
    // without a leading zero byte: 4096 bits are 512 bytes.
    EXPECT_EQ(HexOf(key.GetModulus(), key.GetModulusSize()),
              HexOf(cardloft_testing::RsaModulus(keys + "/rsa4096.key")));
    // 65537 is 0x010001, three bytes with the highest first.
    EXPECT_EQ(HexOf(key.GetExponent(), key.GetExponentSize()), "010001");
    EXPECT_EQ(key.GetCoreObjectFlags()->m_flag2, 1);

    // 4096 bits is the largest accepted size. 4104 bits is one byte more, 513 instead of 512, and
    // is refused as too large for the buffer rather than as malformed.
    EXPECT_EQ(key.SetPublicKeyInPEM(RsaPemOfBits(4096).c_str()), OK);
    EXPECT_EQ(key.SetPublicKeyInPEM(RsaPemOfBits(4104).c_str()), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(key.SetPublicKeyInPEM(RsaPemOfBits(8192).c_str()), ERR_BUFFER_TOO_SMALL);
    // A well-formed PEM key of the wrong kind gets the same error as broken content; AAAA is valid
    // base64 but decodes to three zero bytes, which are no key structure.
    EXPECT_EQ(key.SetPublicKeyInPEM(tolvane_testing::ReadFile(keys + "/p384a.pub").c_str()), ERR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetPublicKeyInPEM("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
              ERR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetPublicKeyInPEM(nullptr), ERR_INVALID_PARAMETER);
    // The refusals left the 4096-bit key in place.
    EXPECT_EQ(key.GetModulusSize(), 512u);
}

TEST(AsymKeysTest, EccAgreementAndSignaturesMatchOpenssl) {
    const std::string keys = cardloft_testing::KeyFixture();
    tolvane_testing::TempDir dir;
    const Bytes pointA = cardloft_testing::EcPoint(keys + "/p384a.key");
    const Bytes privateB = cardloft_testing::EcPrivateValue(keys + "/p384b.key");
    EccPublicKey key;
    // The point is passed as the two coordinates, 48 bytes each for a 384-bit curve, which leaves
    // no room for a leading format byte.
    ASSERT_EQ(key.SetPublicKey(CurveTypeSecp384r1, pointA.data(), 96), OK);
    // 715 is the OpenSSL number of secp384r1, NID_secp384r1.
    EXPECT_EQ(key.GetCurveNID(), 715);
    EXPECT_EQ(key.GetCurveType(), std::make_pair(true, CurveTypeSecp384r1));

    unsigned int size = 0;
    // As with RSA encryption, a null output only reports the size; the 48 written here then serves
    // as the capacity of the real call below.
    ASSERT_EQ(key.ECDH(privateB.data(), 48, nullptr, &size), OK);
    EXPECT_EQ(size, 48u);
    Bytes secret(48);
    ASSERT_EQ(key.ECDH(privateB.data(), 48, secret.data(), &size), OK);
    // openssl gets the same two halves, the private value of B and the public point of A, so both
    // sides must arrive at the same 48-byte secret.
    const std::string derived =
        OpensslOutput({"pkeyutl", "-derive", "-inkey", keys + "/p384b.key", "-peerkey", keys + "/p384a.pub"});
    EXPECT_EQ(HexOf(secret), HexOf(cardloft_testing::BytesOf(derived)));
    size = 47;
    EXPECT_EQ(key.ECDH(privateB.data(), 48, secret.data(), &size), ERR_BUFFER_TOO_SMALL);
    size = 48;
    // The key inherits Encrypt, but on an elliptic curve the RSA paddings have no meaning and are
    // refused as a parameter error.
    EXPECT_EQ(key.Encrypt(privateB.data(), 48, secret.data(), &size, EncryptionSchemePkcs1), ERR_INVALID_PARAMETER);

    tolvane_testing::WriteFile(dir.File("data"), "abc");
    const Bytes der =
        cardloft_testing::BytesOf(OpensslOutput({"dgst", "-sha384", "-sign", keys + "/p384a.key", dir.File("data")}));
    // openssl writes an ECDSA signature as a DER sequence of two integers of varying length, while
    // Verify expects r and s at a fixed 48 bytes each, 96 in all.
    const Bytes rs = cardloft_testing::P384SignatureRs(der);
    HashSha384 hash("abc", 3);
    EXPECT_EQ(key.Verify(&hash, rs.data(), 96, SignatureSchemeEcdsa), OK);
    Bytes changed = rs;
    // Byte 10 lies in the first 48 bytes, so the change damages r and leaves the length valid.
    changed[10] ^= 0x01;
    EXPECT_EQ(key.Verify(&hash, changed.data(), 96, SignatureSchemeEcdsa), ERR_SIGNATURE_INVALID);
    EXPECT_EQ(key.Verify(&hash, rs.data(), 96, SignatureSchemePkcs1), ERR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetPublicKey(static_cast<CurveType>(2), pointA.data(), 96), ERR_INVALID_PARAMETER);
}

// One flag record as a text "0123456789" of the ten flags.
std::string FlagText(const CoreObject& object) {
    const CoreObjectFlags& f = *object.GetCoreObjectFlags();
    const uint8_t flags[10] = {f.m_flag0, f.m_flag1, f.m_flag2, f.m_flag3, f.m_flag4,
                               f.m_flag5, f.m_flag6, f.m_flag7, f.m_flag8, f.m_flag9};
    std::string text;
    // Appends the position of each flag that is not zero, so flags 0, 2, 4 and 7 read as 0247. The
    // text shows which flags are set but not their values.
    for (int i = 0; i < 10; ++i)
        if (flags[i])
            text += static_cast<char>('0' + i);
    return text;
}

TEST(AsymKeysTest, FlagsOfKeysBoundToCardRecords) {
    const Bytes modulus(256, 0xC5), exponent = cardloft_testing::kRsaExponent;
    struct Row {
        uint32_t recordFlags;
        const char* publicFlags;
        const char* privateFlags;
        const char* pairFlags;
    };
    // Record flag 0x80 adds 9 and drops 4 and 5; 0x40 adds 8. With 0x40, the flag 0x10 also drops
    // 4 and 5, but alone it changes nothing: its row equals that of 0x00. A pair shows the flags
    // of both halves except 2, so 0247 and 0156 become 014567.
    const std::vector<Row> rows = {
        {0x00, "0247", "0156", "014567"},       {0x80, "0279", "0169", "01679"},  {0x40, "02478", "01568", "0145678"},
        {0x40 | 0x10, "0278", "0168", "01678"}, {0x10, "0247", "0156", "014567"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.recordFlags);
        // The two records get different object ids so that the checks below can tell which of them
        // a key took its id from.
        CardPublicKeyRecord publicRecord(CardTypeStarcos35);
        publicRecord.m_attr.SetObjectId(0x1234);
        publicRecord.m_attr.m_flags = row.recordFlags;
        CardPrivateKeyRecord privateRecord(CardTypeStarcos35);
        privateRecord.m_attr.SetObjectId(0x5678);
        privateRecord.m_attr.m_flags = row.recordFlags;
        CardPublicKeyRSA value(modulus.data(), 256, exponent.data(), 3);

        RsaPublicKey publicKey;
        ASSERT_EQ(publicKey.SetPublicKey(&publicRecord, &value), OK);
        EXPECT_EQ(FlagText(publicKey), row.publicFlags);
        EXPECT_EQ(publicKey.GetCardObjectId(), 0x1234u);
        EXPECT_EQ(HexOf(publicKey.GetModulus(), publicKey.GetModulusSize()), HexOf(modulus));

        RsaPrivateKey privateKey;
        ASSERT_EQ(privateKey.SetPrivateKey(&privateRecord), OK);
        EXPECT_EQ(FlagText(privateKey), row.privateFlags);
        EXPECT_EQ(privateKey.GetCardObjectId(), 0x5678u);

        RsaKeyPair pair;
        ASSERT_EQ(pair.SetKeyPair(&publicRecord, &value, &privateRecord), OK);
        EXPECT_EQ(FlagText(pair), row.pairFlags);
        EXPECT_EQ(FlagText(*pair.GetPublicKey()), row.publicFlags);
        EXPECT_EQ(FlagText(*pair.GetPrivateKey()), row.privateFlags);
        // A pair answers with the id of its private record, not with the 0x1234 of the public one.
        EXPECT_EQ(pair.GetCardObjectId(), 0x5678u);
        EXPECT_EQ(pair.GetModulusSize(), 256u);

        // New values unbind the key.
        ASSERT_EQ(publicKey.SetPublicKey(modulus.data(), 128, exponent.data(), 3), OK);
        // The result is the same after every row: flag 0 and the flags that came from the record
        // are gone, and nothing of the earlier binding remains in the id. The new modulus of 128
        // bytes shows that a shorter key may replace a longer one.
        EXPECT_EQ(FlagText(publicKey), "247");
        EXPECT_EQ(publicKey.GetCardObjectId(), 0u);
    }

    // Wrong kinds and nulls.
    CardPublicKeyRecord record(CardTypeStarcos35);
    const Bytes point(96, 0x11);
    CardPublicKeyECC ecc(1, point.data(), 96);
    // Differs from the accepted value only in the curve number, so the refusal below is due to the
    // curve and not to the point.
    CardPublicKeyECC otherCurve(2, point.data(), 96);
    RsaPublicKey rsa;
    EccPublicKey eccKey;
    // The record is acceptable here; it is the elliptic-curve value that an RSA key must refuse.
    EXPECT_EQ(rsa.SetPublicKey(&record, &ecc), ERR_INVALID_PARAMETER);
    EXPECT_EQ(rsa.SetPublicKey(nullptr, &ecc), ERR_INVALID_PARAMETER);
    EXPECT_EQ(eccKey.SetPublicKey(&record, &otherCurve), ERR_INVALID_PARAMETER);
    EXPECT_EQ(eccKey.SetPublicKey(&record, &ecc), OK);
    EXPECT_EQ(eccKey.GetECPointSize(), 96u);
    EXPECT_EQ(rsa.SetPublicKey(nullptr, 0, nullptr, 0), ERR_INVALID_PARAMETER);
}

using cardloft_testing::PrivateKeyOf;

// The main road: a private key bound to a key record of the card signs a
// hash object through the pair; openssl verifies against the public half of
// the same key (ECDSA after r||s became DER). A key whose record left the
// card no longer reaches it.
TEST(AsymKeysTest, PrivateKeysSignThroughThePair) {
    const std::string keys = cardloft_testing::KeyFixture();
    tolvane_testing::TempDir dir;
    cardloft_testing::CardPair p = cardloft_testing::MakePair(cardloft_testing::NewStore());
    CardContainerRecord* container = nullptr;
    // The container has to exist first, because the key pairs are added to the card under its
    // object id.
    ASSERT_EQ(p.pair->CreateContainer(L"Keys", 0, CardObjectType{}, &container, false), OK);
    const unsigned int containerId = container->m_attr.GetObjectId();
    // Keeps the object ids instead of the records, since the loop below looks the private key
    // records up again through the pair.
    const unsigned int rsaId = p.card->AddKeyPair(containerId, PrivateKeyOf(keys + "/rsa.key")).m_attr.GetObjectId();
    const unsigned int eccId = p.card->AddKeyPair(containerId, PrivateKeyOf(keys + "/p384a.key")).m_attr.GetObjectId();
    const unsigned char pin[] = {'1', '2', '3', '4', '5', '6'};
    // The login comes before the signing cases and lasts until the Logout at the end of the test.
    ASSERT_EQ(p.pair->Login(CardAuthPin, pin, sizeof(pin), false), OK);

    const std::string message = "signed on the card through the pair";
    const std::string messagePath = dir.File("message");
    tolvane_testing::WriteFile(messagePath, message);
    struct Case {
        const char* name;
        std::function<AsymPrivateKey*()> key;
        unsigned int objectId;
        std::function<Hash*()> hash;
        SignatureScheme scheme;
        const char* digest;
        const char* publicKey;
        unsigned int length;
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const auto size = static_cast<unsigned int>(message.size());
    // Keys and hashes are given as factories so that each case starts with new objects, which the
    // loop then owns. The signature length follows the key and not the digest: P-384 gives 96
    // bytes with SHA-256 as well as with SHA-384, and the RSA key gives its modulus length of 256.
    const std::vector<Case> cases = {
        {"RSA PKCS#1 v1.5 SHA-256", [] { return new RsaPrivateKey(); }, rsaId,
         [&] { return new HashSha256(bytes, size); }, SignatureSchemePkcs1, "-sha256", "rsa.pub", 256},
        {"ECDSA P-384 SHA-256", [] { return new EccPrivateKey(); }, eccId, [&] { return new HashSha256(bytes, size); },
         SignatureSchemeEcdsa, "-sha256", "p384a.pub", 96},
        {"ECDSA P-384 SHA-384", [] { return new EccPrivateKey(); }, eccId, [&] { return new HashSha384(bytes, size); },
         SignatureSchemeEcdsa, "-sha384", "p384a.pub", 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardPrivateKeyRecord* record = nullptr;
        unsigned int handle = 0;
        List<CardPrivateKeyRecord>* list = p.pair->GetCardPrivateKeyList(false);
        ASSERT_NE(list, nullptr);
        // The handle holds the position in the list; GetFirst sets it and GetNext moves it on,
        // until a null record ends the loop.
        for (CardPrivateKeyRecord* r = list->GetFirst(handle); r; r = list->GetNext(handle))
            if (r->m_attr.GetObjectId() == c.objectId)
                record = r;
        ASSERT_NE(record, nullptr);
        std::unique_ptr<AsymPrivateKey> key(c.key());
        ASSERT_EQ(key->SetPrivateKey(record), OK);
        // The key must find its way back through the pair to the very same record object, not to
        // an equal copy.
        EXPECT_EQ(key->GetCardPrivateKeyRecord(p.pair.get()), record);

        std::unique_ptr<Hash> hash(c.hash());
        // 512 bytes are more than either signature needs. The length goes in as the capacity and
        // comes back as the bytes written.
        Bytes signature(512);
        unsigned int length = static_cast<unsigned int>(signature.size());
        ASSERT_EQ(key->Sign(p.pair.get(), hash.get(), signature.data(), &length, c.scheme), OK);
        ASSERT_EQ(length, c.length);
        // Cuts off the unused rest of the buffer; otherwise the conversion and the file would take
        // in bytes that are not part of the signature.
        signature.resize(length);
        // openssl reads ECDSA signatures in DER only, so r and s are wrapped again; an RSA
        // signature goes to the file as it is.
        if (c.scheme == SignatureSchemeEcdsa)
            signature = cardloft_testing::EcdsaSignatureDer(signature);
        tolvane_testing::WriteFile(dir.File("signature"), cardloft_testing::RawOf(signature));
        // openssl hashes the message file itself, so the digest option has to match the hash class
        // of the case.
        const tolvane_testing::ProcessResult verified =
            tolvane_testing::Run({"openssl", "dgst", c.digest, "-verify", keys + "/" + c.publicKey, "-signature",
                                  dir.File("signature"), messagePath});
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        EXPECT_EQ(verified.out, "Verified OK\n");
    }
    // back() on an empty list is undefined, hence the -1, which then fails the comparison. The
    // last call the card saw must be the signing of a hash.
    EXPECT_EQ(p.card->Calls().empty() ? -1 : p.card->Calls().back().slot, tolvane_testing::TestCard::kSignHash);

    // Deleted with its container, the record is gone: the bound key fails
    // without signing anything.
    RsaPrivateKey orphan;
    // Binds by object id alone while the record still exists, so the deletion that follows leaves
    // the key with an id that leads nowhere.
    orphan.BindToRecord(rsaId, 0);
    ASSERT_EQ(p.pair->DeleteContainer(container, true, false), OK);
    // Clears the calls of the earlier signatures and of the deletion; the loop below must see only
    // what the failing Sign sent.
    p.card->ClearCalls();
    HashSha256 hash(bytes, size);
    Bytes signature(512);
    unsigned int length = static_cast<unsigned int>(signature.size());
    EXPECT_EQ(orphan.Sign(p.pair.get(), &hash, signature.data(), &length, SignatureSchemePkcs1), ERR_OPERATION_FAILED);
    for (const auto& call : p.card->Calls())
        EXPECT_NE(call.slot, tolvane_testing::TestCard::kSignHash);
    EXPECT_EQ(p.pair->Logout(), OK);
    // A count of 0 after the logout means that each opened connection was closed again, also on
    // the path where Sign failed.
    EXPECT_EQ(p.card->OpenCount(), 0);
}

TEST(AsymKeysTest, UnboundPrivateKeysDoNotReachTheCard) {
    EccPrivateKey key;
    EXPECT_EQ(key.GetKeyType(), KeyTypeEccPrivate);
    HashSha256 hash("x", 1);
    Bytes output(96);
    unsigned int size = 96;
    // The pair is null and the key was never bound to a record, while hash, buffer and scheme are
    // valid. The answer is an error code and not a crash.
    EXPECT_EQ(key.Sign(nullptr, &hash, output.data(), &size, SignatureSchemeEcdsa), ERR_OPERATION_FAILED);
    EXPECT_EQ(key.Decrypt(nullptr, output.data(), 4, output.data(), &size, EncryptionSchemeEcdh), ERR_OPERATION_FAILED);
    EXPECT_EQ(key.GetPublicKey(nullptr), nullptr);
    // Starts at a value other than 0 so that the check proves the call wrote the length.
    unsigned int length = 99;
    EXPECT_STREQ(key.GetAttrLabel(nullptr, length), "");
    EXPECT_EQ(length, 0u);

    tKeyIdentifier id{};
    // Only the first m_length bytes count as the id, so the remaining zeros of the structure must
    // not appear in the result.
    id.m_length = 2;
    id.m_data[0] = 0xAA;
    id.m_data[1] = 0xBB;
    key.SetCryptokiID(&id);
    // An id set on the key itself is available without a pair, unlike the label, which comes back
    // empty.
    const unsigned char* attrId = key.GetAttrId(nullptr, length);
    EXPECT_EQ(HexOf(attrId, length), "aabb");

    // The caller owns the new object. It is an empty key of the matching kind, so that code
    // holding just the base class can obtain the right public type.
    std::unique_ptr<AsymPublicKey> created(key.CreateNewPublicKey());
    EXPECT_EQ(created->GetKeyType(), KeyTypeEccPublic);
    EXPECT_EQ(std::unique_ptr<AsymPublicKey>(RsaPrivateKey().CreateNewPublicKey())->GetKeyType(), KeyTypeRsaPublic);
}

}  // namespace
