// The OpenSSL key utilities against the openssl command: keys rebuilt from
// their parts print as openssl prints the originals, public-key hashes are
// the SHA-1 of the BIT STRING that asn1parse cuts out, the RSA-PSS hash is
// the one the certificate was signed with, and the mapping tables.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Caught.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"

// The tests read legacy RSA / EC_KEY objects, which the utilities make.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using qelstd::QELArray;
using tolvane_testing::Run;
using tolvane_tests::Caught;
using Bytes = QELArray<unsigned char>;

namespace {

// The initializer runs before main, so the requirement is stated before gtest starts a test.
const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});

// Returns stdout alone, so binary output such as a raw digest isn't mixed with messages; stderr
// appears in the failure text. A non-zero exit is recorded but doesn't stop the test.
std::string Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult result = Run(argv);
    EXPECT_EQ(0, result.exitCode) << result.err;
    return result.out;
}

Bytes ToBytes(const std::string& bytes) {
    return Bytes(qelstd::QELVector<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string ToString(const Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
}

// The fields of "openssl pkey -text": each label line ("modulus:") followed
// by indented lines of colon-separated hex; the value without leading zero
// bytes, as OpenSSL's big numbers give it.
std::map<std::string, Bytes> TextFields(const std::string& text) {
    std::map<std::string, Bytes> fields;
    // current is the label whose value is being collected, and is empty between fields.
    std::string current, hex;
    // Stores the collected field, if there is one, and resets both strings. A label without hex
    // lines below it leaves no entry.
    auto flush = [&] {
        if (!current.empty() && !hex.empty()) {
            std::string bytes = tolvane_testing::FromHex(hex);
            size_t zeros = 0;
            // Stops before the last byte, so 00:c1:02 becomes C1 02 while a value of zeros keeps a
            // single 00.
            while (zeros + 1 < bytes.size() && bytes[zeros] == '\0')
                ++zeros;
            fields[current] = ToBytes(bytes.substr(zeros));
        }
        current.clear();
        hex.clear();
    };
    // The label must stand alone on its line. "publicExponent: 65537 (0x10001)" therefore doesn't
    // match, and that field is missing from the map.
    const std::regex label(R"(^([A-Za-z0-9]+):\s*$)");
    // The leading white space is required; it is what separates value lines from labels.
    const std::regex bytes(R"(^\s+([0-9a-f:]+)\s*$)");
    std::smatch match;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Lets a last line without a newline be parsed like the others.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (std::regex_match(line, match, label)) {
            flush();
            current = match[1];
        } else if (!current.empty() && std::regex_match(line, match, bytes)) {
            for (char c : std::string(match[1]))
                if (c != ':')
                    hex.push_back(c);
        } else {
            // Some other line, such as "ASN1 OID: prime256v1" after an EC point, ends the current
            // field.
            flush();
        }
    }
    // The last field has no following line to end it; in an RSA listing that is the coefficient.
    flush();
    return fields;
}

// Gives an empty owner if the file can't be opened or holds no readable private key, so callers
// that need the key must check.
qelssl::Owner<EVP_PKEY> ReadKey(const std::string& path) {
    qelssl::Owner<BIO> bio(BIO_new_file(path.c_str(), "r"));
    return qelssl::Owner<EVP_PKEY>(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The key is written without a cipher, so openssl can read it back with no passphrase. A failed
// ASSERT leaves just this helper, and the calling test goes on.
void WriteKey(EVP_PKEY* key, const std::string& path) {
    qelssl::Owner<BIO> bio(BIO_new_file(path.c_str(), "w"));
    ASSERT_TRUE(bio);
    ASSERT_EQ(1, PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr));
}

std::string PkeyText(const std::string& path) {
    // With -noout the PEM block is left out, so two texts are equal when the printed key values
    // are equal.
    return Openssl({"pkey", "-in", path, "-text", "-noout"});
}

// The content of the first BIT STRING of a DER SubjectPublicKeyInfo, cut
// out by asn1parse, and its SHA-1 by openssl dgst.
std::string BitStringSha1(const tolvane_testing::TempDir& dir, const std::string& spkiPath) {
    const std::string listing = Openssl({"asn1parse", "-inform", "DER", "-in", spkiPath});
    std::smatch match;
    // Captures the offset of the BIT STRING at depth 1. In a P-256 key that is 23: 2 bytes of
    // outer header plus 21 bytes of algorithm. The dot doesn't match a newline, so the offset
    // can't come from the algorithm's line above.
    EXPECT_TRUE(std::regex_search(listing, match, std::regex(R"(\s*(\d+):d=1.*BIT STRING)")));
    const std::string bits = dir.File("bits.bin");
    // The extracted content starts after the unused-bits byte, which is also left out of the
    // subject key identifier hash.
    Openssl({"asn1parse", "-inform", "DER", "-in", spkiPath, "-strparse", match[1], "-noout", "-out", bits});
    const std::string digest = Openssl({"dgst", "-sha1", "-binary", bits});
    return digest;
}

}  // namespace

// openssl makes a key, its printed parts go into the utility, and the rebuilt key must print
// identically. The same parts must then come back out, and incomplete or inconsistent keys must be
// refused.
TEST(OpenSSLUtils, RsaKeysFromPartsPrintAsOpensslPrintsThem) {
    tolvane_testing::TempDir dir;
    for (const char* bits : {"2048", "3072"}) {
        SCOPED_TRACE(bits);
        const std::string original = dir.File("rsa.pem");
        Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", std::string("rsa_keygen_bits:") + bits, "-out", original});
        std::map<std::string, Bytes> f = TextFields(PkeyText(original));
        // publicExponent is printed on its label line.
        ASSERT_EQ(7u, f.size());
        // The public exponent is passed as the constant 010001, 65537, which is genpkey's default,
        // because the map has no entry for it.
        qelssl::Owner<RSA> rsa = TolvaneLib::MakeRSAPublicPrivateKeyPair(
            f["modulus"], ToBytes(tolvane_testing::FromHex("010001")), f["privateExponent"], f["prime1"], f["prime2"],
            f["exponent1"], f["exponent2"], f["coefficient"]);
        ASSERT_TRUE(rsa);
        qelssl::Owner<EVP_PKEY> key(EVP_PKEY_new());
        // set1 takes a reference of its own, so rsa and key can each release theirs.
        ASSERT_EQ(1, EVP_PKEY_set1_RSA(key.get(), rsa.get()));
        WriteKey(key.get(), dir.File("rebuilt.pem"));
        // Equal text covers the public exponent as well, which the map can't supply.
        EXPECT_EQ(PkeyText(original), PkeyText(dir.File("rebuilt.pem")));

        Bytes n, e, d, p, q, dmp1, dmq1, iqmp;
        TolvaneLib::GetPublicPrivateKeyPair(rsa.get(), n, e, d, p, q, dmp1, dmq1, iqmp);
        EXPECT_EQ(f["modulus"], n);
        EXPECT_EQ(f["privateExponent"], d);
        EXPECT_EQ(f["coefficient"], iqmp);

        // This key has no private part, so asking for the full set of values must raise error 101
        // instead of returning some of them.
        qelssl::Owner<RSA> publicOnly = TolvaneLib::MakeRSAPublicKey(n, e);
        EXPECT_EQ(101, Caught([&] {
                           TolvaneLib::GetPublicPrivateKeyPair(publicOnly.get(), n, e, d, p, q, dmp1, dmq1, iqmp);
                       }).GetErrorNumber());
        // A wrong CRT value fails OpenSSL's key check.
        Bytes wrong = f["coefficient"];
        // One flipped bit makes the coefficient inconsistent with the primes, while the other
        // parts stay correct.
        wrong[0] ^= 0x01;
        EXPECT_EQ(101, Caught([&] {
                           TolvaneLib::MakeRSAPublicPrivateKeyPair(f["modulus"], e, f["privateExponent"], f["prime1"],
                                                                   f["prime2"], f["exponent1"], f["exponent2"], wrong);
                       }).GetErrorNumber());
    }
    // Empty input is reported as 102, apart from the 101 that the failures above give.
    EXPECT_EQ(102, Caught([] { TolvaneLib::MakeRSAPublicKey(Bytes(), Bytes()); }).GetErrorNumber());
}

// Rebuilds keys on three curves from their numbers, then public keys from the two attribute values
// a module reports. P-521 is the case whose point is too long for a one-byte DER length. The part
// after the loop covers keys without a named curve and invalid input.
TEST(OpenSSLUtils, EcKeysFromPartsAndFromPkcs11Attributes) {
    tolvane_testing::TempDir dir;
    const struct {
        const char* curve;
        int nid;
        const char* oid;
    } cases[] = {{"prime256v1", NID_X9_62_prime256v1, "1.2.840.10045.3.1.7"},
                 {"secp384r1", NID_secp384r1, "1.3.132.0.34"},
                 {"secp521r1", NID_secp521r1, "1.3.132.0.35"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.curve);
        const std::string original = dir.File("ec.pem");
        // With named_curve the file refers to the curve by its OID instead of spelling out its
        // parameters.
        Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:") + c.curve, "-pkeyopt",
                 "ec_param_enc:named_curve", "-out", original});
        std::map<std::string, Bytes> f = TextFields(PkeyText(original));
        const Bytes point = f["pub"];
        // The point is 04, x, y, so 65 bytes give 32 for P-256 and 133 give 66 for P-521. As it
        // starts with 04, TextFields strips nothing from it and the halves keep their full width.
        const size_t half = (point.GetSize() - 1) / 2;
        const Bytes x(qelstd::QELVector<unsigned char>(point.GetData() + 1, half));
        const Bytes y(qelstd::QELVector<unsigned char>(point.GetData() + 1 + half, half));
        // Unlike x and y, the private value may have lost leading zero bytes in TextFields, so it
        // can be shorter than the field size.
        qelssl::Owner<EC_KEY> ec = TolvaneLib::MakeECCPublicPrivateKeyPair(x, y, f["priv"], c.nid);
        ASSERT_TRUE(ec);
        qelssl::Owner<EVP_PKEY> key(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set1_EC_KEY(key.get(), ec.get()));
        WriteKey(key.get(), dir.File("rebuilt.pem"));
        EXPECT_EQ(PkeyText(original), PkeyText(dir.File("rebuilt.pem")));

        Bytes ox, oy, od;
        qelstd::QELBasicString<char> oid;
        TolvaneLib::GetPublicPrivateKeyPair(ec.get(), ox, oy, od, oid);
        EXPECT_EQ(std::string(c.oid), oid.c_str());
        EXPECT_EQ(f["priv"], od);
        EXPECT_EQ(c.oid, TolvaneLib::GetEccCurveOid(key.get()));

        // CKA_EC_PARAMS and CKA_EC_POINT as a module reports them: the point
        // wrapped in a DER OCTET STRING, or bare.
        Openssl({"ecparam", "-name", c.curve, "-outform", "DER", "-out", dir.File("params.der")});
        const Bytes parameters = ToBytes(tolvane_testing::ReadFile(dir.File("params.der")));
        // DER header by hand: 04 41 for P-256, 04 61 for P-384, and 04 81 85 for P-521, whose 133
        // bytes need the extra length byte.
        std::string wrapped = std::string(1, '\x04');
        if (point.GetSize() >= 128)
            wrapped += '\x81';
        wrapped += static_cast<char>(point.GetSize());
        wrapped += ToString(point);
        Openssl({"pkey", "-in", original, "-pubout", "-outform", "DER", "-out", dir.File("pub.der")});
        // The reference comes from openssl's own encoding of the original key, so it doesn't
        // depend on the utility under test.
        const std::string expected = tolvane_testing::ReadFile(dir.File("pub.der"));
        // Both forms begin with 04, once as the uncompressed-point marker and once as the OCTET
        // STRING tag, so the first byte can't tell them apart.
        for (const Bytes& form : {point, ToBytes(wrapped)}) {
            qelssl::Owner<EC_KEY> pub = TolvaneLib::MakeECCPublicKeyFromPKCS11(parameters, form);
            qelssl::Owner<EVP_PKEY> pubKey(EVP_PKEY_new());
            ASSERT_EQ(1, EVP_PKEY_set1_EC_KEY(pubKey.get(), pub.get()));
            // Null makes i2d_PUBKEY allocate the buffer, which is released with OPENSSL_free
            // below.
            unsigned char* der = nullptr;
            const int length = i2d_PUBKEY(pubKey.get(), &der);
            ASSERT_GT(length, 0);
            EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
            OPENSSL_free(der);
        }
        // A point off the curve.
        Bytes off = point;
        // x stays and y changes by one, so the pair no longer satisfies the curve equation.
        off[off.GetSize() - 1] ^= 0x01;
        const TolvaneLib::TolvaneException e = Caught([&] { TolvaneLib::MakeECCPublicKeyFromPKCS11(parameters, off); });
        EXPECT_EQ(101, e.GetErrorNumber());
        // Error 101 is shared with other failures, so the message shows that it was the point that
        // was refused.
        EXPECT_NE(std::wstring::npos,
                  std::wstring(e.GetErrorMessage().c_str()).find(L"Failed to get point parameters"));
    }

    // A group made from its parameters alone has no curve name (a decoder
    // would recognise P-256's and name it); an RSA key has no curve.
    qelssl::Owner<EC_GROUP> named(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    qelssl::Owner<BIGNUM> prime(BN_new()), a(BN_new()), b(BN_new());
    // Copies the field prime and the coefficients from the named group, so that the second group
    // has P-256's numbers but no name.
    ASSERT_EQ(1, EC_GROUP_get_curve(named.get(), prime.get(), a.get(), b.get(), nullptr));
    qelssl::Owner<EC_GROUP> plain(EC_GROUP_new_curve_GFp(prime.get(), a.get(), b.get(), nullptr));
    // An uncompressed P-256 point: 1 + 2 * 32 = 65 bytes.
    unsigned char encoded[65];
    ASSERT_EQ(sizeof encoded, EC_POINT_point2oct(named.get(), EC_GROUP_get0_generator(named.get()),
                                                 POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, nullptr));
    qelssl::Owner<EC_POINT> generator(EC_POINT_new(plain.get()));
    // A point belongs to the group it was made for, so the generator moves to the new group by way
    // of its encoding.
    ASSERT_EQ(1, EC_POINT_oct2point(plain.get(), generator.get(), encoded, sizeof encoded, nullptr));
    ASSERT_EQ(1, EC_GROUP_set_generator(plain.get(), generator.get(), EC_GROUP_get0_order(named.get()),
                                        EC_GROUP_get0_cofactor(named.get())));
    qelssl::Owner<EC_KEY> unnamed(EC_KEY_new());
    ASSERT_EQ(1, EC_KEY_set_group(unnamed.get(), plain.get()));
    // A missing name gives an empty string, not an error, unlike the RSA and null keys below.
    EXPECT_EQ("", TolvaneLib::GetEccCurveOid(unnamed.get()));
    Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", dir.File("rsa.pem")});
    // The temporary owner from ReadKey lives until the end of the full expression, so the raw
    // pointer stays valid during the call.
    EXPECT_EQ(102, Caught([&] { TolvaneLib::GetEccCurveOid(ReadKey(dir.File("rsa.pem")).get()); }).GetErrorNumber());
    // The cast selects the EVP_PKEY overload; a plain nullptr would fit the EC_KEY one as well.
    EXPECT_EQ(101, Caught([] { TolvaneLib::GetEccCurveOid(static_cast<const EVP_PKEY*>(nullptr)); }).GetErrorNumber());
    EXPECT_EQ(102, Caught([] { TolvaneLib::MakeECCPublicKey(Bytes(), Bytes(), NID_secp384r1); }).GetErrorNumber());
    // The parameters are a SEQUENCE that announces one byte of content and then ends, so decoding
    // them must fail.
    EXPECT_EQ(101,
              Caught([] { TolvaneLib::MakeECCPublicKeyFromPKCS11(ToBytes("\x30\x01"), Bytes({4})); }).GetErrorNumber());
}

// Compares three independent results for one key: the utility's hash, the digest of the cut-out
// BIT STRING, and the subject key identifier that openssl puts into a certificate.
TEST(OpenSSLUtils, PublicKeyHashIsTheSha1OfTheBitString) {
    tolvane_testing::TempDir dir;
    const std::vector<std::vector<std::string>> keys = {
        {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
        {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"},
        {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp384r1"},
    };
    for (const auto& options : keys) {
        SCOPED_TRACE(options[1]);
        std::vector<std::string> args = {"genpkey"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-out", dir.File("key.pem")});
        Openssl(args);
        Openssl({"pkey", "-in", dir.File("key.pem"), "-pubout", "-outform", "DER", "-out", dir.File("spki.der")});
        const std::string expected = BitStringSha1(dir, dir.File("spki.der"));
        // Makes sure the reference is a raw SHA-1 value before other results are compared with it.
        ASSERT_EQ(20u, expected.size());

        qelssl::Owner<EVP_PKEY> key = ReadKey(dir.File("key.pem"));
        EXPECT_EQ(expected, ToString(TolvaneLib::GetPublicKeyHashFromEVP_KEY(key.get())));
        const std::string spki = tolvane_testing::ReadFile(dir.File("spki.der"));
        // d2i_X509_PUBKEY advances the pointer it is given, so p is a separate cursor and spki
        // itself is untouched.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
        qelssl::Owner<X509_PUBKEY> info(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
        EXPECT_EQ(expected, ToString(TolvaneLib::GetPublicKeyHashFromX509_PUBKEY(info.get())));

        // The subject key identifier a CA computes (RFC 5280 method 1).
        Openssl({"req", "-x509", "-new", "-key", dir.File("key.pem"), "-subj", "/CN=hash", "-days", "1", "-addext",
                 "subjectKeyIdentifier=hash", "-out", dir.File("cert.pem")});
        const std::string ski =
            Openssl({"x509", "-in", dir.File("cert.pem"), "-noout", "-ext", "subjectKeyIdentifier"});
        // The first line of the output is a heading whose letters include hex digits, so it is
        // skipped. Colons and spaces are then dropped and the case is lowered: AB:0C becomes ab0c.
        std::string hex;
        for (char ch : ski.substr(ski.find('\n') + 1))
            if (std::isxdigit(static_cast<unsigned char>(ch)))
                hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        EXPECT_EQ(tolvane_testing::HexLower(expected), hex);
    }
    // A null key gives an empty hash and raises no error.
    EXPECT_TRUE(TolvaneLib::GetPublicKeyHashFromEVP_KEY(nullptr).empty());
    EXPECT_TRUE(TolvaneLib::GetPublicKeyHashFromX509_PUBKEY(nullptr).empty());
}

// Signs one certificate per case with the same key, so the signature options are the difference
// that decides the expected OID. The last case uses no PSS and expects an empty string.
TEST(OpenSSLUtils, RsaPssHashOfCertificates) {
    tolvane_testing::TempDir dir;
    Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir.File("key.pem")});
    const struct {
        // Options appended to "openssl req"; a salt length of -1 means the digest's length, 64
        // bytes for SHA-512.
        std::vector<std::string> sign;
        const char* expected;
    } cases[] = {
        {{"-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"}, "2.16.840.1.101.3.4.2.1"},
        {{"-sha384", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:48"}, "2.16.840.1.101.3.4.2.2"},
        {{"-sha512", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:-1"}, "2.16.840.1.101.3.4.2.3"},
        // SHA-1 with the default salt: the parameters are an empty SEQUENCE.
        {{"-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:20"}, "1.3.14.3.2.26"},
        {{"-sha256"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> args = {"req",     "-x509", "-new", "-key", dir.File("key.pem"), "-subj",
                                         "/CN=pss", "-days", "1",    "-out", dir.File("cert.pem")};
        args.insert(args.end(), c.sign.begin(), c.sign.end());
        Openssl(args);
        const std::string text = Openssl({"x509", "-in", dir.File("cert.pem"), "-noout", "-text"});
        qelssl::Owner<BIO> bio(BIO_new_file(dir.File("cert.pem").c_str(), "r"));
        qelssl::Owner<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(cert);
        const std::string oid = TolvaneLib::GetRSA_PSS_HashAlg(cert.get());
        EXPECT_EQ(c.expected, oid);
        // Without PSS there are no such parameters in the text to compare with.
        if (!oid.empty()) {
            // openssl's own reading of the parameters names the same hash.
            const std::string name = OBJ_nid2sn(OBJ_txt2nid(oid.c_str()));
            std::string lower;
            for (char ch : name)
                lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            // Turns the short name into the spelling in openssl's text, so SHA256 is searched as
            // "Hash Algorithm: sha256".
            lower.erase(std::remove(lower.begin(), lower.end(), '-'), lower.end());
            EXPECT_NE(std::string::npos, text.find("Hash Algorithm: " + lower)) << text;
        }
    }
    EXPECT_EQ("", TolvaneLib::GetRSA_PSS_HashAlg(nullptr));
}

// Pins the lookup results, including inputs that have no entry, and the conversion of big numbers
// to bytes.
TEST(OpenSSLUtils, Tables) {
    // A plain digest maps to itself and a signature algorithm to its digest. RSA-PSS gives 0
    // because its hash is in the parameters, not in the algorithm's identifier.
    const std::map<int, int> sigToHash = {
        {NID_sha1, NID_sha1},
        {NID_sha224, NID_sha224},
        {NID_sha1WithRSAEncryption, NID_sha1},
        {NID_ecdsa_with_SHA1, NID_sha1},
        {NID_sha256WithRSAEncryption, NID_sha256},
        {NID_ecdsa_with_SHA256, NID_sha256},
        {NID_sha384WithRSAEncryption, NID_sha384},
        {NID_ecdsa_with_SHA384, NID_sha384},
        {NID_sha512WithRSAEncryption, NID_sha512},
        {NID_ecdsa_with_SHA512, NID_sha512},
        {NID_sha224WithRSAEncryption, NID_sha224},
        {NID_ecdsa_with_SHA224, NID_sha224},
        {NID_rsassaPss, 0},
        {NID_md5WithRSAEncryption, 0},
    };
    for (const auto& [in, out] : sigToHash)
        EXPECT_EQ(out, TolvaneLib::SigAlgNID2HashAlgNID(in)) << OBJ_nid2sn(in);
    EXPECT_EQ(3, TolvaneLib::OBJ_nid2cptHashAlgorithm(NID_sha256));
    EXPECT_EQ(2, TolvaneLib::OBJ_nid2cptHashAlgorithm(NID_sha224));
    // A digest without a mapping gives 0 here, whereas HashID::GetByNid below raises an error.
    EXPECT_EQ(0, TolvaneLib::OBJ_nid2cptHashAlgorithm(NID_md5));
    EXPECT_STREQ("Sha384", TolvaneLib::HashID::GetByNid(NID_sha384).name);
    // SHA-224 is known to the two functions above but not to this table, so the lookup must raise
    // 102.
    EXPECT_EQ(102, Caught([] { TolvaneLib::HashID::GetByNid(NID_sha224); }).GetErrorNumber());

    qelssl::Owner<BIGNUM> number(BN_new());
    // OpenSSL stores zero with a length of no bytes, and the conversion must report that as an
    // error.
    BN_zero(number.get());
    EXPECT_EQ(101, Caught([&] { TolvaneLib::BN2ByteArray(number.get()); }).GetErrorNumber());
    // The result has no leading zeros: 0x00FF is the single byte FF.
    BN_set_word(number.get(), 0x00FF);
    EXPECT_EQ(Bytes({0xFF}), TolvaneLib::BN2ByteArray(number.get()));
}

namespace {

// Signs with SHA-256 and the given RSA padding. A failure is recorded as non-fatal and gives an
// empty signature.
std::string SignWith(EVP_PKEY* key, int padding, const std::string& data) {
    qelssl::Owner<EVP_MD_CTX> md(EVP_MD_CTX_new());
    // Set by EVP_DigestSignInit and owned by md, so it must not be freed here.
    EVP_PKEY_CTX* context = nullptr;
    // Room for an RSA key of up to 4096 bits. length passes this capacity in and comes back as the
    // size of the signature, 256 bytes for a 2048-bit key.
    std::string signature(512, '\0');
    size_t length = signature.size();
    // The order matters: padding can be set after the init call, and a salt length is accepted
    // once the padding is PSS. The value -1 stands for the digest's length, here 32 bytes.
    const bool ok = md && EVP_DigestSignInit(md.get(), &context, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(context, padding) == 1 &&
                    (padding != RSA_PKCS1_PSS_PADDING || EVP_PKEY_CTX_set_rsa_pss_saltlen(context, -1) == 1) &&
                    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length,
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EXPECT_TRUE(ok);
    signature.resize(ok ? length : 0);
    return signature;
}

}  // namespace

// Software RSA keys (provider keys and legacy keys with OpenSSL's own
// method) never reach the added EVP method: PKCS#1 v1.5 signatures are
// byte-identical before and after registration, PSS verifies with openssl.
TEST(OpenSSLUtils, SoftwareKeysKeepOpensslsSigningAfterRegistration) {
    tolvane_testing::TempDir dir;
    Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir.File("key.pem")});
    Openssl({"pkey", "-in", dir.File("key.pem"), "-pubout", "-out", dir.File("pub.pem")});
    qelssl::Owner<BIO> in(BIO_new_file(dir.File("key.pem").c_str(), "r"));
    qelssl::Owner<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    qelssl::Owner<EVP_PKEY> legacy(EVP_PKEY_new());
    // get1 returns a new reference and assign hands it over to legacy, so no separate owner is
    // needed. The result is the same key held as a legacy RSA object.
    ASSERT_EQ(1, EVP_PKEY_assign_RSA(legacy.get(), EVP_PKEY_get1_RSA(key.get())));

    const std::string data = "the document";
    // Both reference signatures have to be made before the registration below, or the test would
    // compare the later state with itself. PKCS#1 v1.5 has no random part, so equal keys and data
    // give equal bytes.
    const std::string before = SignWith(key.get(), RSA_PKCS1_PADDING, data);
    const std::string legacyBefore = SignWith(legacy.get(), RSA_PKCS1_PADDING, data);
    ASSERT_EQ(1, TolvaneLib::openssl_register_pkey_meths());
    EXPECT_EQ(tolvane_testing::HexUpper(before),
              tolvane_testing::HexUpper(SignWith(key.get(), RSA_PKCS1_PADDING, data)));
    EXPECT_EQ(tolvane_testing::HexUpper(legacyBefore),
              tolvane_testing::HexUpper(SignWith(legacy.get(), RSA_PKCS1_PADDING, data)));
    // Both objects hold the same key, so their signatures must match each other too.
    EXPECT_EQ(before, legacyBefore);

    tolvane_testing::WriteFile(dir.File("data"), data);
    // PSS uses a random salt, so signatures differ from call to call and can't be compared byte by
    // byte. They are verified instead by the openssl command, a separate process that the
    // registration doesn't touch.
    for (EVP_PKEY* signer : {key.get(), legacy.get()}) {
        tolvane_testing::WriteFile(dir.File("sig"), SignWith(signer, RSA_PKCS1_PSS_PADDING, data));
        // The expected salt length of 32 matches the -1 used in SignWith, as SHA-256 digests have
        // 32 bytes.
        const std::string out =
            Openssl({"dgst", "-sha256", "-verify", dir.File("pub.pem"), "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                     "rsa_pss_saltlen:32", "-signature", dir.File("sig"), dir.File("data")});
        EXPECT_NE(std::string::npos, out.find("Verified OK"));
    }
}
