// The authority's request attributes: document hashes and the smart-card
// information values with the card's key cryptogram.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "ReqTestSupport.h"
#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

using reqtest::Bytes;
using reqtest::TraceCapture;

namespace {

// i2d allocates the buffer because der starts as NULL. The bytes are copied into the vector before
// the owner frees them, and a failed encoding (n negative) gives an empty vector.
std::vector<unsigned char> Encode(QEL_SMART_CARD_INFO* v) {
    unsigned char* der = nullptr;
    int n = i2d_QEL_SMART_CARD_INFO(v, &der);
    qelssl::OpensslBytes owned(der);
    return std::vector<unsigned char>(der, der + (n > 0 ? n : 0));
}

std::vector<unsigned char> Encode(QEL_SMART_CARD_INFO_QSCD* v) {
    unsigned char* der = nullptr;
    int n = i2d_QEL_SMART_CARD_INFO_QSCD(v, &der);
    qelssl::OpensslBytes owned(der);
    return std::vector<unsigned char>(der, der + (n > 0 ? n : 0));
}

std::vector<unsigned char> Concat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A TLV with a short-form or two-byte length.
std::vector<unsigned char> Tlv(std::vector<unsigned char> tag, const std::vector<unsigned char>& content) {
    std::vector<unsigned char> out = std::move(tag);
    size_t n = content.size();
    // DER demands the shortest length form. The 128-byte modulus below is the first size to need
    // 81 80, and a 282-byte cryptogram body gets 82 01 1A. Two length bytes reach no further than
    // 65535.
    if (n < 128) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n & 0xFF));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

}  // namespace

// Builds one hash without document info and one with it, then has the openssl command parse both
// in one list, so the encoding is judged independently of the layer's own decoder.
TEST(DocHash, CreateEncodesAlgorithmHashAndOptionalDocInfo) {
    std::vector<unsigned char> hash(32, 0xAB);
    qelssl::Owner<QEL_DOCUMENT_HASH> plain(QEL_Attr_QelDocHash_Create(EVP_sha256(), hash.data(), hash.size(), nullptr));
    qelssl::Owner<QEL_DOCUMENT_HASH> withInfo(
        QEL_Attr_QelDocHash_Create(EVP_sha256(), hash.data(), hash.size(), "smlouva.pdf"));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(withInfo, nullptr);
    EXPECT_EQ(plain->docInfo, nullptr);

    // Checked with the openssl command: SEQUENCE { AlgorithmIdentifier
    // sha256 (no parameters), OCTET STRING, UTF8String }.
    tolvane_testing::TempDir dir;
    qelssl::Owner<QEL_DOCUMENT_HASHES> all(QEL_DOCUMENT_HASHES_new());
    // The stack takes ownership here, so plain and withInfo are empty from now on and both values
    // are freed with the list.
    sk_QEL_DOCUMENT_HASH_push(all.get(), plain.release());
    sk_QEL_DOCUMENT_HASH_push(all.get(), withInfo.release());
    unsigned char* der = nullptr;
    int n = i2d_QEL_DOCUMENT_HASHES(all.get(), &der);
    qelssl::OpensslBytes derOwner(der);
    ASSERT_GT(n, 0);
    tolvane_testing::WriteFile(dir.File("h.der"), std::string(reinterpret_cast<char*>(der), n));
    std::string parsed = tolvane_testing::OpensslOutput({"asn1parse", "-inform", "DER", "-in", dir.File("h.der")});
    EXPECT_NE(parsed.find("sha256"), std::string::npos) << parsed;
    // asn1parse would show explicit NULL parameters as "NULL", so its absence proves that neither
    // AlgorithmIdentifier carries any.
    EXPECT_EQ(parsed.find("NULL"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("UTF8STRING        :smlouva.pdf"), std::string::npos) << parsed;
    std::string hex;
    for (int i = 0; i < 32; ++i)
        hex += "AB";
    EXPECT_NE(parsed.find("[HEX DUMP]:" + hex), std::string::npos) << parsed;
}

TEST(DocHash, CreateRefusesWrongLengthAndMissingArguments) {
    TraceCapture trace;
    // SHA-256 needs 32 bytes, so 31 is one short and must be reported as a length mismatch.
    std::vector<unsigned char> hash(31, 1);
    EXPECT_EQ(QEL_Attr_QelDocHash_Create(EVP_sha256(), hash.data(), hash.size(), nullptr), nullptr);
    EXPECT_TRUE(trace.Has("parametr funkce - delka hashe neodpovida algoritmu hashe"));
    EXPECT_EQ(QEL_Attr_QelDocHash_Create(nullptr, hash.data(), hash.size(), nullptr), nullptr);
    // The length is right this time, which leaves the missing hash pointer as the only reason to
    // refuse.
    EXPECT_EQ(QEL_Attr_QelDocHash_Create(EVP_sha256(), nullptr, 32, nullptr), nullptr);
}

TEST(DocHash, GetDataReturnsWhatWasAskedFor) {
    // SHA-384 takes 48 bytes. Distinct values 0 to 47 would reveal a shifted or reordered copy.
    std::vector<unsigned char> hash(48);
    for (size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<unsigned char>(i);
    qelssl::Owner<QEL_DOCUMENT_HASH> v(QEL_Attr_QelDocHash_Create(EVP_sha384(), hash.data(), hash.size(), "faktura"));
    ASSERT_NE(v, nullptr);

    const EVP_MD* md = nullptr;
    unsigned char* h = nullptr;
    size_t len = 0;
    char* info = nullptr;
    const int all = QEL_Attr_QelDocHash_GetData(v.get(), &md, &h, &len, &info);
    // The returned buffers belong to the caller. Owners take them before the first ASSERT, since a
    // failing ASSERT leaves the test at once and would leak them.
    qelssl::MallocBytes hashOwner(h);
    qelssl::MallocString infoOwner(info);
    ASSERT_EQ(all, 0);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(EVP_MD_get_type(md), NID_sha384);
    ASSERT_EQ(len, hash.size());
    EXPECT_EQ(std::vector<unsigned char>(h, h + len), hash);
    EXPECT_STREQ(info, "faktura");

    // Only the document info (with the length that is then required).
    len = 0;
    info = nullptr;
    const int infoOnly = QEL_Attr_QelDocHash_GetData(v.get(), nullptr, nullptr, &len, &info);
    // The reset frees the text from the first call and takes over the new one.
    infoOwner.reset(info);
    ASSERT_EQ(infoOnly, 0);
    EXPECT_EQ(len, 48u);
    EXPECT_STREQ(info, "faktura");

    // The length pointer is mandatory even when only the document info is wanted.
    EXPECT_EQ(QEL_Attr_QelDocHash_GetData(v.get(), nullptr, nullptr, nullptr, &info), -1);
    EXPECT_EQ(QEL_Attr_QelDocHash_GetData(nullptr, &md, nullptr, nullptr, nullptr), -1);
}

TEST(SmartCardInfo, Format10753MatchesTheReferenceEncoding) {
    std::vector<unsigned char> card(16), data(40);
    for (int i = 0; i < 16; ++i)
        card[i] = static_cast<unsigned char>(0x10 + i);
    for (int i = 0; i < 40; ++i)
        data[i] = static_cast<unsigned char>(0x80 + i);
    qelssl::Owner<QEL_SMART_CARD_INFO> v(QEL_Attr_QelSmartCardInfo_Create(card.data(), 16, data.data(), data.size()));
    ASSERT_NE(v, nullptr);
    // Format 10753 is 2A 01 in hex. The outer length 0x43 is 67: 3 for the version, 4 for the
    // format, 18 for the card field and 42 for the data field. With the two header bytes that
    // makes 69.
    std::vector<unsigned char> expected = Concat(
        {Bytes({0x30, 0x43, 0x02, 0x01, 0x01, 0x02, 0x02, 0x2A, 0x01, 0x04, 0x10}), card, Bytes({0x04, 0x28}), data});
    ASSERT_EQ(expected.size(), 69u);
    EXPECT_EQ(Encode(v.get()), expected);

    unsigned char* c = nullptr;
    unsigned char* d = nullptr;
    size_t cl = 0, dl = 0;
    const int read = QEL_Attr_QelSmartCardInfo_GetData(v.get(), &c, &cl, &d, &dl);
    qelssl::MallocBytes cardOwner(c);
    qelssl::MallocBytes dataOwner(d);
    ASSERT_EQ(read, 0);
    EXPECT_EQ(std::vector<unsigned char>(c, c + cl), card);
    EXPECT_EQ(std::vector<unsigned char>(d, d + dl), data);
}

// Starts from a valid value and spoils one property at a time, so each refusal has a single cause.
TEST(SmartCardInfo, Format10753ReaderRefusesOtherVersionsAndFormats) {
    TraceCapture trace;
    unsigned char b = 1;
    qelssl::Owner<QEL_SMART_CARD_INFO> v(QEL_Attr_QelSmartCardInfo_Create(&b, 1, &b, 1));
    ASSERT_NE(v, nullptr);
    unsigned char* c = nullptr;
    size_t cl = 0;
    ASN1_INTEGER_set(v->formatVersion, 10754);
    EXPECT_EQ(QEL_Attr_QelSmartCardInfo_GetData(v.get(), &c, &cl, nullptr, nullptr), -1);
    EXPECT_TRUE(trace.Has("nepodporovana verze formatu 10754"));
    // The format is put back first, otherwise the version check below could not be told from the
    // format check.
    ASN1_INTEGER_set(v->formatVersion, 10753);
    ASN1_INTEGER_set(v->version, 2);
    EXPECT_EQ(QEL_Attr_QelSmartCardInfo_GetData(v.get(), &c, &cl, nullptr, nullptr), -1);
    EXPECT_TRUE(trace.Has("nepodporovana verze 2"));
    ASN1_INTEGER_set(v->version, 1);
    EXPECT_EQ(QEL_Attr_QelSmartCardInfo_GetData(v.get(), &c, nullptr, nullptr, nullptr), -1);  // length missing
    EXPECT_EQ(QEL_Attr_QelSmartCardInfo_Create(nullptr, 1, &b, 1), nullptr);
}

// Fixture that rebuilds the cryptogram before each test, so a test may alter its copy freely. The
// parts are kept as separate members because the tests compare the reader's outputs with them and
// also assemble broken variants from them.
class Qscd : public ::testing::Test {
protected:
    // A card cryptogram written out by hand, tag by tag.
    void SetUp() override {
        modulus.assign(128, 0x5A);
        // A non-zero first byte keeps the modulus at a full 128 bytes when it is later read back
        // through a BIGNUM, which drops leading zeros.
        modulus[0] = 0xC3;
        exponent = Bytes({0x01, 0x00, 0x01});
        signature.assign(128, 0x77);
        sigTpl = Tlv({0xB6}, Tlv({0x83}, Bytes({0x12, 0x34, 0x56, 0x78})));
        // The tag itself has two bytes, 7F 49. Its content is 131 bytes of modulus element plus 5
        // of exponent element, 136 in all, so the length is written 81 88.
        pubKey = Tlv({0x7F, 0x49}, Concat({Tlv({0x81}, modulus), Tlv({0x82}, exponent)}));
        keyGen = Tlv({0xC0}, Bytes({0x03}));
        // The content is 8 + 140 + 3 + 131 = 282 bytes, which gives the header A8 82 01 1A and 286
        // bytes in total. The signature comes last, after the three elements it is expected to
        // cover.
        cryptogram = Tlv({0xA8}, Concat({sigTpl, pubKey, keyGen, Tlv({0x9E}, signature)}));
        cardNumber = Bytes({0x01, 0x23, 0x45, 0x67, 0x89});
    }

    // Creates a value with application number 3 and a UTF-8 name. The name literal is split
    // because a hex escape would otherwise swallow the "e" that follows it. Creation does not
    // check the cryptogram, which lets tests store malformed ones.
    qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> Make(long format, const std::vector<unsigned char>& crypto) {
        return qelssl::Owner<QEL_SMART_CARD_INFO_QSCD>(QEL_Attr_QelSmartCardInfoQscd_CreateEx(
            format,
            "Karta \xC4\x8C"
            "esk\xC3\xA1",
            3, cardNumber.data(), cardNumber.size(), crypto.data(), crypto.size()));
    }

    std::vector<unsigned char> modulus, exponent, signature, sigTpl, pubKey, keyGen, cryptogram, cardNumber;
};

TEST_F(Qscd, EncodingOfBothFormats) {
    for (long format : {10754L, 10755L}) {
        qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> v = Make(format, cryptogram);
        ASSERT_NE(v, nullptr);
        std::vector<unsigned char> name = {'K', 'a', 'r', 't', 'a', ' ', 0xC4, 0x8C, 'e', 's', 'k', 0xC3, 0xA1};
        // Only the last format byte varies: 10754 - 10752 = 2 gives 2A 02, and 10755 gives 2A 03.
        // The fields follow as version, format, name, application number, card number and
        // cryptogram.
        std::vector<unsigned char> body =
            Concat({Bytes({0x02, 0x01, 0x01, 0x02, 0x02, 0x2A, static_cast<int>(format - 10752)}), Tlv({0x0C}, name),
                    Bytes({0x02, 0x01, 0x03}), Tlv({0x04}, cardNumber), Tlv({0x04}, cryptogram)});
        EXPECT_EQ(Encode(v.get()), Tlv({0x30}, body)) << format;
    }
}

TEST_F(Qscd, Format10754SplitsTheCryptogram) {
    qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> v = Make(10754, cryptogram);
    ASSERT_NE(v, nullptr);
    char* name = nullptr;
    char* number = nullptr;
    unsigned char* crypto = nullptr;
    size_t cryptoLen = 0;
    // The flag starts at -1, a value the cryptogram does not hold, so the later check for 3 proves
    // that the reader wrote it.
    int app = 0, flag = -1;
    ASN1_OCTET_STRING* signedData = nullptr;
    ASN1_OCTET_STRING* sig = nullptr;
    EVP_PKEY* key = nullptr;
    const int read = QEL_Attr_QelSmartCardInfoQscd_GetData(v.get(), &name, &app, &number, &crypto, &cryptoLen,
                                                           &signedData, &sig, &key, &flag);
    // Every output is owned before the ASSERT on the return code, so an early exit from the test
    // leaks nothing.
    qelssl::MallocString nameOwner(name);
    qelssl::MallocString numberOwner(number);
    qelssl::MallocBytes cryptoOwner(crypto);
    qelssl::Owner<ASN1_OCTET_STRING> signedDataOwner(signedData);
    qelssl::Owner<ASN1_OCTET_STRING> sigOwner(sig);
    qelssl::Owner<EVP_PKEY> keyOwner(key);
    ASSERT_EQ(read, 0);
    EXPECT_STREQ(name,
                 "Karta \xC4\x8C"
                 "esk\xC3\xA1");
    EXPECT_EQ(app, 3);
    // The card number bytes 01 23 45 67 89 come back as digits without the leading zero.
    EXPECT_STREQ(number, "123456789");
    EXPECT_EQ(std::vector<unsigned char>(crypto, crypto + cryptoLen), cryptogram);
    // The signed data is the three elements with their own tags and lengths, 8 + 140 + 3 = 151
    // bytes. The outer A8 header and the 9E element are left out.
    std::vector<unsigned char> expectSigned = Concat({sigTpl, pubKey, keyGen});
    ASSERT_NE(signedData, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(ASN1_STRING_get0_data(signedData),
                                         ASN1_STRING_get0_data(signedData) + ASN1_STRING_length(signedData)),
              expectSigned);
    ASSERT_NE(sig, nullptr);
    // The signature is the bare 128-byte content, without its 9E header.
    EXPECT_EQ(
        std::vector<unsigned char>(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig)),
        signature);
    // This is the content byte of the C0 element.
    EXPECT_EQ(flag, 3);
    ASSERT_NE(key, nullptr);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const int gotN = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    qelssl::Owner<BIGNUM> nOwner(n);
    ASSERT_TRUE(gotN);
    const int gotE = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    qelssl::Owner<BIGNUM> eOwner(e);
    ASSERT_TRUE(gotE);
    // BN_num_bytes counts from the highest non-zero byte. The modulus starts with C3 and the
    // exponent with 01, so the sizes are 128 and 3 and the comparison is exact.
    std::vector<unsigned char> nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
    BN_bn2bin(n, nb.data());
    BN_bn2bin(e, eb.data());
    EXPECT_EQ(nb, modulus);
    EXPECT_EQ(eb, exponent);
}

TEST_F(Qscd, Format10755LeavesTheCryptogramUninterpreted) {
    // These two bytes are no A8 element, so a reader that tried to split them would fail. Success
    // shows that the content is not parsed.
    std::vector<unsigned char> opaque = Bytes({0xDE, 0xAD});
    qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> v = Make(10755, opaque);
    // The invalid non-null pointers are markers: finding NULL afterwards proves the reader cleared
    // the outputs. They must not be given to owners, which would try to free them.
    ASN1_OCTET_STRING* signedData = reinterpret_cast<ASN1_OCTET_STRING*>(1);
    ASN1_OCTET_STRING* sig = reinterpret_cast<ASN1_OCTET_STRING*>(1);
    EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(1);
    int flag = 77;
    ASSERT_EQ(QEL_Attr_QelSmartCardInfoQscd_GetData(v.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &signedData,
                                                    &sig, &key, &flag),
              0);
    EXPECT_EQ(signedData, nullptr);
    EXPECT_EQ(sig, nullptr);
    EXPECT_EQ(key, nullptr);
    // Unlike the pointers, the flag keeps the caller's value in this format.
    EXPECT_EQ(flag, 77);
}

TEST_F(Qscd, BadCryptogramsFailAndLeaveNoOutput) {
    TraceCapture trace;
    // The variants are a missing C0 element, an outer length of 282 with only 277 bytes behind it,
    // a wrong outer tag and a lone zero byte.
    std::vector<unsigned char> noKeyGen = Tlv({0xA8}, Concat({sigTpl, pubKey, Tlv({0x9E}, signature)}));
    std::vector<unsigned char> truncated(cryptogram.begin(), cryptogram.end() - 5);
    std::vector<unsigned char> wrongOuter = cryptogram;
    wrongOuter[0] = 0x30;
    for (const auto& bad : {noKeyGen, truncated, wrongOuter, Bytes({0x00})}) {
        qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> v = Make(10754, bad);
        ASSERT_NE(v, nullptr);
        char* name = nullptr;
        char* number = nullptr;
        unsigned char* crypto = nullptr;
        size_t cryptoLen = 9;
        ASN1_OCTET_STRING* signedData = nullptr;
        EVP_PKEY* key = nullptr;
        EXPECT_EQ(QEL_Attr_QelSmartCardInfoQscd_GetData(v.get(), &name, nullptr, &number, &crypto, &cryptoLen,
                                                        &signedData, nullptr, &key, nullptr),
                  -1);
        // Name and card number do not depend on the cryptogram, yet they must stay NULL too: the
        // reader delivers everything or nothing.
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(number, nullptr);
        EXPECT_EQ(crypto, nullptr);
        EXPECT_EQ(signedData, nullptr);
        EXPECT_EQ(key, nullptr);
    }
    // Versions and formats.
    qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> v = Make(10753, cryptogram);
    // With no outputs requested, the refusal can only come from the value itself, and the trace
    // confirms that its format was the reason.
    EXPECT_EQ(QEL_Attr_QelSmartCardInfoQscd_GetData(v.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr),
              -1);
    EXPECT_TRUE(trace.Has("nepodporovana verze formatu 10753"));
}
