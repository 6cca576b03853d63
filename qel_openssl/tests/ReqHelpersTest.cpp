// Request and public-key helpers, checked against the openssl command.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ReqTestSupport.h"
#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509req.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

using reqtest::TraceCapture;
using tolvane_testing::OpensslOutput;
using tolvane_testing::ReadFile;
using tolvane_testing::WriteFile;

namespace {

using RequestPtr = qelssl::Owner<X509_REQ>;
using RequestInfoPtr = qelssl::Owner<QEL_X509_REQ_INFO>;

// Both keys are made in SetUpTestSuite and shared by the tests below, which borrow them through
// get() and must not free them. TearDownTestSuite resets them explicitly, so they are freed before
// static destruction at process exit, when OpenSSL's own exit cleanup may already have run.
qelssl::Owner<EVP_PKEY> g_rsa;
qelssl::Owner<EVP_PKEY> g_ec;

class ReqHelpers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_rsa = reqtest::NewKey("RSA:2048");
        g_ec = reqtest::NewKey("EC:P-256");
    }
    static void TearDownTestSuite() {
        g_rsa.reset();
        g_ec.reset();
    }

    std::string Der(X509_REQ* req) {
        size_t n = 0;
        // The buffer comes from the library and is released through MallocBytes. It is copied with
        // the reported length because DER may contain zero bytes, which would cut a plain C-string
        // copy short.
        qelssl::MallocBytes der(QEL_Simple_i2d_X509_REQ(req, &n));
        return std::string(reinterpret_cast<char*>(der.get()), n);
    }
    std::string Save(const std::string& name, const std::string& bytes) {
        WriteFile(dir.File(name), bytes);
        return dir.File(name);
    }

    // A request built in pieces and signed with the key and SHA-256.
    RequestPtr SignedRequest(EVP_PKEY* key, const char* emails = nullptr) {
        RequestInfoPtr info(QEL_X509Req_RequestInfo_New(key));
        // ASSERT macros need a function returning void, so the checks in this helper are EXPECT
        // and execution goes on after a failure.
        EXPECT_NE(info, nullptr);
        EXPECT_EQ(QEL_X509Req_RequestInfo_AddSubjectComponent(info.get(), "2.5.4.6", "CZ"), 0);
        // Components appear in the subject in the order they are added, which gives "C=CZ, CN=..."
        // in the openssl output. C3 A1 is the UTF-8 form of á; the escape ends before k because k
        // is not a hex digit.
        EXPECT_EQ(QEL_X509Req_RequestInfo_AddSubjectComponent(info.get(), "2.5.4.3", "Jan Nov\xC3\xA1k"), 0);
        if (emails) {
            EXPECT_EQ(QEL_X509Req_RequestInfo_AddSANEmail(info.get(), emails), 0);
        }
        // Starting from null makes i2d allocate the buffer, which then has to be released with
        // OpenSSL's allocator. The signature covers exactly these bytes, so changing info after
        // this point would invalidate it.
        unsigned char* tbs = nullptr;
        int n = i2d_QEL_X509_REQ_INFO(info.get(), &tbs);
        qelssl::OpensslBytes tbsOwner(tbs);
        EXPECT_GT(n, 0);
        qelssl::Owner<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        size_t sigLen = 0;
        EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
        // With a null output this call just reports the largest possible signature size. The
        // second call writes the signature and sets sigLen to its real length, which for ECDSA can
        // be smaller than the buffer, so sigLen and not sig.size() goes into the BIO.
        EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &sigLen, tbs, static_cast<size_t>(n)), 1);
        std::vector<unsigned char> sig(sigLen);
        EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &sigLen, tbs, static_cast<size_t>(n)), 1);
        ctx.reset();
        tbsOwner.reset();
        // A memory BIO made this way reads sig in place without copying it. sig is declared before
        // bio and therefore outlives it.
        qelssl::Owner<BIO> bio(BIO_new_mem_buf(sig.data(), static_cast<int>(sigLen)));
        // The algorithm written into the request has to match how the bytes were signed above:
        // SHA-256 with RSA in its default PKCS#1 v1.5 padding, or ECDSA with SHA-256.
        int nid = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? NID_sha256WithRSAEncryption : NID_ecdsa_with_SHA256;
        return RequestPtr(QEL_X509Req_Create(info.get(), nid, bio.get()));
    }

    // Google Test builds a new fixture object for each TEST_F, so tests do not share this
    // directory object.
    tolvane_testing::TempDir dir;
};

// SHA-1 of the subjectPublicKey BIT STRING contents, with the openssl
// command: asn1parse locates the BIT STRING, dgst hashes its contents.
std::string OpensslKeyId(const tolvane_testing::TempDir& dir, const std::string& requestDer) {
    std::string reqFile = dir.File("skid-req.der");
    WriteFile(reqFile, requestDer);
    std::string pubPem = OpensslOutput({"req", "-inform", "DER", "-in", reqFile, "-pubkey", "-noout"});
    WriteFile(dir.File("skid-pub.pem"), pubPem);
    // The PEM key is turned into DER so that the offsets asn1parse prints can index straight into
    // the file's bytes.
    OpensslOutput(
        {"pkey", "-pubin", "-in", dir.File("skid-pub.pem"), "-outform", "DER", "-out", dir.File("skid-pub.der")});
    std::string parsed = OpensslOutput({"asn1parse", "-inform", "DER", "-in", dir.File("skid-pub.der")});
    size_t at = parsed.find("BIT STRING");
    // This text can never equal a hash, so the caller's comparison fails and shows the reason.
    if (at == std::string::npos)
        return "no BIT STRING";
    // The match is in the middle of a line while the offset stands at its start, so the code backs
    // up to the previous newline, or to the start of the text if there is none.
    size_t lineStart = parsed.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string line = parsed.substr(lineStart, at - lineStart);
    // stol skips the leading blanks and stops at the colon. For a P-256 key the line reads "23:d=1
    // hl=2 l= 66 prim: BIT STRING", giving offset 23, header length 2 and content length 66.
    long offset = std::stol(line);
    long hl = std::stol(line.substr(line.find("hl=") + 3));
    // The leading blank in " l=" keeps the search from stopping at "hl=".
    long l = std::stol(line.substr(line.find(" l=") + 3));
    std::string spki = ReadFile(dir.File("skid-pub.der"));
    // The first content byte of a BIT STRING counts the unused bits and is not part of the key,
    // hence +1 and l - 1. In the P-256 example the hash covers 65 bytes starting at 23 + 2 + 1 =
    // 26.
    WriteFile(dir.File("skid-bits.bin"), spki.substr(static_cast<size_t>(offset + hl + 1), static_cast<size_t>(l - 1)));
    std::string out = OpensslOutput({"dgst", "-sha1", "-r", dir.File("skid-bits.bin")});
    std::string hex = out.substr(0, out.find(' '));
    // dgst prints lowercase hex, while the identifier it is compared with is expected in
    // uppercase.
    for (auto& c : hex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
}

}  // namespace

TEST_F(ReqHelpers, RequestBuiltInPiecesVerifiesWithOpenssl) {
    for (EVP_PKEY* key : {g_rsa.get(), g_ec.get()}) {
        RequestPtr req = SignedRequest(key, "jan@example.cz,novak@example.cz");
        ASSERT_NE(req, nullptr);
        std::string file = Save("pieces.der", Der(req.get()));
        // -verify checks the request against the public key it carries. -nameopt utf8 keeps á as
        // its two raw bytes, so the expected subject below can be compared directly.
        std::string text =
            OpensslOutput({"req", "-inform", "DER", "-in", file, "-verify", "-noout", "-text", "-nameopt", "utf8"});
        EXPECT_NE(text.find("Subject: C=CZ, CN=Jan Nov\xC3\xA1k"), std::string::npos) << text;
        // The single comma-separated argument has to become two separate SAN entries, which
        // openssl prints with an "email:" prefix each.
        EXPECT_NE(text.find("email:jan@example.cz, email:novak@example.cz"), std::string::npos) << text;
        // Country as PrintableString, the common name as UTF8String.
        std::string parsed = OpensslOutput({"asn1parse", "-inform", "DER", "-in", file});
        EXPECT_NE(parsed.find("PRINTABLESTRING   :CZ"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("UTF8STRING"), std::string::npos) << parsed;
    }
}

TEST_F(ReqHelpers, CreateWithoutSignatureGivesAnUnsignedRequestWithNullParameter) {
    RequestInfoPtr info(QEL_X509Req_RequestInfo_New(g_rsa.get()));
    // A null signature BIO is accepted: the algorithm is still recorded, but the signature stays
    // an empty BIT STRING.
    RequestPtr req(QEL_X509Req_Create(info.get(), NID_sha256WithRSAEncryption, nullptr));
    ASSERT_NE(req, nullptr);
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    // sig and alg point into req and are not freed here.
    X509_REQ_get0_signature(req.get(), &sig, &alg);
    EXPECT_EQ(ASN1_STRING_length(sig), 0);
    int ptype = 0;
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, &ptype, nullptr, alg);
    EXPECT_EQ(OBJ_obj2nid(obj), NID_sha256WithRSAEncryption);
    // V_ASN1_NULL means an explicit NULL parameter is present; a missing parameter would be
    // reported as V_ASN1_UNDEF.
    EXPECT_EQ(ptype, V_ASN1_NULL);
    // Zero is NID_undef and names no algorithm. The result is wrapped in an owner so that a
    // request returned against expectation is still freed.
    EXPECT_EQ(RequestPtr(QEL_X509Req_Create(info.get(), 0, nullptr)), nullptr);
    EXPECT_EQ(RequestPtr(QEL_X509Req_Create(nullptr, NID_sha256WithRSAEncryption, nullptr)), nullptr);
}

TEST_F(ReqHelpers, KeyIdentifierIsSha1OfTheKeyBits) {
    for (EVP_PKEY* key : {g_rsa.get(), g_ec.get()}) {
        RequestPtr req = SignedRequest(key);
        char* hex = nullptr;
        const int found = QEL_X509Req_GetSKID(req.get(), &hex);
        // Ownership is taken before the first ASSERT, because a failing ASSERT returns from the
        // test at once and would leak the buffer.
        qelssl::MallocString hexOwner(hex);
        ASSERT_EQ(found, 0);
        // SHA-1 gives 20 bytes, written as two hex digits each.
        ASSERT_EQ(strlen(hex), 40u);
        EXPECT_EQ(std::string(hex), OpensslKeyId(dir, Der(req.get())));
    }
    TraceCapture trace;
    // A new X509_REQ has no key set. That case returns 1 and is traced, in Czech, as a request
    // without a public key, whereas a null request returns -1.
    RequestPtr empty(X509_REQ_new());
    char* hex = nullptr;
    EXPECT_EQ(QEL_X509Req_GetSKID(empty.get(), &hex), 1);
    EXPECT_TRUE(trace.Has("zadost neobsahuje verejny klic"));
    EXPECT_EQ(QEL_X509Req_GetSKID(nullptr, &hex), -1);
}

TEST_F(ReqHelpers, ItemsAndPublicKeyHelpers) {
    RequestPtr req = SignedRequest(g_rsa.get());
    int bits = 0;
    unsigned char* modulusSha1 = nullptr;
    char* keyAlg = nullptr;
    char* sigAlg = nullptr;
    const int read = QEL_X509Req_GetItems(req.get(), &bits, &modulusSha1, &keyAlg, &sigAlg);
    qelssl::MallocBytes modulusSha1Owner(modulusSha1);
    qelssl::MallocString keyAlgOwner(keyAlg);
    qelssl::MallocString sigAlgOwner(sigAlg);
    ASSERT_EQ(read, 0);
    EXPECT_EQ(bits, 2048);
    // These are the dotted forms of rsaEncryption and sha256WithRSAEncryption: the key's algorithm
    // and the signature's algorithm are separate outputs.
    EXPECT_STREQ(keyAlg, "1.2.840.113549.1.1.1");
    EXPECT_STREQ(sigAlg, "1.2.840.113549.1.1.11");
    // SHA-1 of the modulus bytes as `openssl rsa -modulus` prints them.
    std::string pem =
        OpensslOutput({"req", "-inform", "DER", "-in", Save("items.der", Der(req.get())), "-pubkey", "-noout"});
    // openssl prints "Modulus=" followed by hex digits and a newline. The next two lines strip the
    // label and the newline, leaving 512 digits for a 2048-bit key.
    std::string modulus = OpensslOutput({"rsa", "-pubin", "-modulus", "-noout"}, pem);
    modulus = modulus.substr(modulus.find('=') + 1);
    modulus.erase(modulus.find_last_not_of("\n") + 1);
    std::string raw;
    // Each pair of digits becomes one byte, so 512 digits give the 256 bytes to be hashed.
    for (size_t i = 0; i + 1 < modulus.size(); i += 2)
        raw += static_cast<char>(std::stoi(modulus.substr(i, 2), nullptr, 16));
    std::string digest = OpensslOutput({"dgst", "-sha1", "-r", Save("mod.bin", raw)});
    std::string expect = digest.substr(0, 40);
    for (auto& c : expect)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(tolvane_testing::HexUpper(modulusSha1, 20), expect);
    modulusSha1Owner.reset();
    keyAlgOwner.reset();
    sigAlgOwner.reset();

    unsigned char out[20];
    // The return value is the modulus size in bytes, 2048 / 8 = 256, not the 20 bytes of digest
    // written to out.
    EXPECT_EQ(QEL_X509PubKey_SHA1_PublicModulus(g_rsa.get(), out, sizeof out), 256);
    {
        TraceCapture trace;
        EXPECT_EQ(QEL_X509PubKey_SHA1_PublicModulus(g_ec.get(), out, sizeof out), -1);
        EXPECT_TRUE(trace.Has("je podporovan pouze RSA klic"));
        // One byte less than a SHA-1 digest needs is rejected as a bad parameter, even though the
        // key is suitable.
        EXPECT_EQ(QEL_X509PubKey_SHA1_PublicModulus(g_rsa.get(), out, 19), -1);
        EXPECT_TRUE(trace.Has("parametry funkce"));
    }
    // An EC request has no modulus hash.
    RequestPtr ec = SignedRequest(g_ec.get());
    // The non-null marker shows that the function itself stores null for an EC key. It must never
    // reach an owner, which would try to free it. The null arguments below show that unwanted
    // outputs can be skipped.
    modulusSha1 = reinterpret_cast<unsigned char*>(1);
    ASSERT_EQ(QEL_X509Req_GetItems(ec.get(), nullptr, &modulusSha1, nullptr, nullptr), 0);
    EXPECT_EQ(modulusSha1, nullptr);

    char alg[21];
    X509_PUBKEY* pub = X509_REQ_get_X509_PUBKEY(req.get());
    // The OID has 20 characters, and the result counts them without the terminator. 21 bytes is
    // therefore the smallest buffer that works, and 20 fails below with the needed size in the
    // trace.
    EXPECT_EQ(QEL_X509PubKey_AlgorithmID(pub, alg, 21), 20);
    EXPECT_STREQ(alg, "1.2.840.113549.1.1.1");
    TraceCapture trace;
    EXPECT_EQ(QEL_X509PubKey_AlgorithmID(pub, alg, 20), -1);
    EXPECT_TRUE(trace.Has("nedostatek mista pro vystup: je potreba 21b"));
}

TEST_F(ReqHelpers, SubjectComponentNeedsADottedOid) {
    TraceCapture trace;
    RequestInfoPtr info(QEL_X509Req_RequestInfo_New(g_ec.get()));
    // Short names such as CN are refused although OpenSSL knows them; the function expects dotted
    // notation.
    EXPECT_EQ(QEL_X509Req_RequestInfo_AddSubjectComponent(info.get(), "CN", "x"), -1);
    EXPECT_TRUE(trace.Has("chybne OID 'CN'"));
    EXPECT_EQ(QEL_X509Req_RequestInfo_AddSubjectComponent(info.get(), "2.5.4.3", ""), -1);
    EXPECT_EQ(QEL_X509Req_RequestInfo_AddSubjectComponent(info.get(), "1.2.840.113549.1.9.1", "a@b.cz"), 0);
    X509_NAME* name = QEL_X509_REQ_INFO_get0_subject_name(info.get());
    // A count of one shows that the two refused calls left nothing behind in the subject.
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    // The string type follows from the OID: emailAddress is stored as IA5String.
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0))), V_ASN1_IA5STRING);
    EXPECT_EQ(RequestInfoPtr(QEL_X509Req_RequestInfo_New(nullptr)), nullptr);
}

TEST_F(ReqHelpers, AttributeIsDecodedWithTheItemOrReportedMissing) {
    RequestPtr req = SignedRequest(g_rsa.get());
    // A marker again: a missing attribute must return 1, which differs from the error result -1,
    // and must also set the output to null.
    void* value = reinterpret_cast<void*>(1);
    EXPECT_EQ(QEL_X509Req_GetAttribute(req.get(), "1.3.6.1.4.1.97531.4.12", "hashes", V_ASN1_SEQUENCE,
                                       ASN1_ITEM_rptr(QEL_DOCUMENT_HASHES), &value),
              1);
    EXPECT_EQ(value, nullptr);

    std::vector<unsigned char> hash(32, 7);
    qelssl::Owner<QEL_DOCUMENT_HASHES> hashes(QEL_DOCUMENT_HASHES_new());
    // The push hands the new element to the stack, so freeing hashes later frees it too.
    sk_QEL_DOCUMENT_HASH_push(hashes.get(), QEL_Attr_QelDocHash_Create(EVP_sha256(), hash.data(), 32, "doc"));
    unsigned char* der = nullptr;
    int n = i2d_QEL_DOCUMENT_HASHES(hashes.get(), &der);
    qelssl::OpensslBytes derOwner(der);
    // The encoded bytes are copied into the attribute, so der and hashes can be released before
    // the lookup. Adding an attribute changes the signed part, so the request's signature no
    // longer matches; this test does not verify it.
    ASSERT_EQ(X509_REQ_add1_attr_by_txt(req.get(), "1.3.6.1.4.1.97531.4.12", V_ASN1_SEQUENCE, der, n), 1);
    derOwner.reset();
    hashes.reset();
    const int found = QEL_X509Req_GetAttribute(req.get(), "1.3.6.1.4.1.97531.4.12", "hashes", V_ASN1_SEQUENCE,
                                               ASN1_ITEM_rptr(QEL_DOCUMENT_HASHES), &value);
    // The decoded object belongs to the caller, so it is put in an owner before any ASSERT can
    // leave the test.
    qelssl::Owner<QEL_DOCUMENT_HASHES> decoded(static_cast<QEL_DOCUMENT_HASHES*>(value));
    ASSERT_EQ(found, 0);
    ASSERT_EQ(sk_QEL_DOCUMENT_HASH_num(decoded.get()), 1);
    EXPECT_EQ(ASN1_STRING_length(sk_QEL_DOCUMENT_HASH_value(decoded.get(), 0)->hashValue), 32);
    decoded.reset();
    // The wrong ASN.1 type is an error.
    EXPECT_EQ(QEL_X509Req_GetAttribute(req.get(), "1.3.6.1.4.1.97531.4.12", "hashes", V_ASN1_OCTET_STRING,
                                       ASN1_ITEM_rptr(QEL_DOCUMENT_HASHES), &value),
              -1);
    EXPECT_EQ(
        QEL_X509Req_GetAttribute(req.get(), nullptr, "x", V_ASN1_SEQUENCE, ASN1_ITEM_rptr(QEL_DOCUMENT_HASHES), &value),
        -1);
}

TEST_F(ReqHelpers, PemAndDerAgreeWithOpenssl) {
    RequestPtr req = SignedRequest(g_ec.get());
    size_t n = 0;
    qelssl::MallocBytes derOwner(QEL_Simple_i2d_X509_REQ(req.get(), &n));
    unsigned char* der = derOwner.get();
    ASSERT_NE(der, nullptr);
    // The extra byte lies just past the reported length and is not counted in n.
    EXPECT_EQ(der[n], 0);  // followed by a zero byte
    char* pem = nullptr;
    const int printed = QEL_X509Req_Int2PEM(req.get(), &pem);
    qelssl::MallocString pemOwner(pem);
    ASSERT_EQ(printed, 0);
    std::string opensslDer = OpensslOutput({"req", "-inform", "PEM", "-outform", "DER"}, pem);
    EXPECT_EQ(opensslDer, std::string(reinterpret_cast<char*>(der), n));

    unsigned char* back = nullptr;
    size_t backLen = 0;
    X509_REQ* parsed = nullptr;
    // One call yields both the DER bytes and the parsed request; the caller owns the two
    // separately.
    const int backToDer = QEL_X509Req_PEM2DER(pem, &back, &backLen, &parsed);
    qelssl::MallocBytes backOwner(back);
    RequestPtr parsedOwner(parsed);
    ASSERT_EQ(backToDer, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), backLen), opensslDer);
    EXPECT_NE(parsed, nullptr);
    char* pem2 = nullptr;
    const int again = QEL_X509Req_DER2PEM(der, static_cast<long>(n), &pem2, nullptr);
    qelssl::MallocString pem2Owner(pem2);
    ASSERT_EQ(again, 0);
    EXPECT_STREQ(pem2, pem);
    // Dropping three bytes leaves the outer length pointing past the end of the input, so parsing
    // fails.
    EXPECT_EQ(QEL_X509Req_DER2PEM(der, static_cast<long>(n) - 3, &pem2 + 0, nullptr), -1);
    EXPECT_EQ(QEL_X509Req_PEM2DER("no pem", &back + 0, &backLen, nullptr), -1);
}

TEST_F(ReqHelpers, RequestInfoRoundTripsAndCopiesIntoARequest) {
    RequestPtr req = SignedRequest(g_rsa.get(), "a@example.cz");
    std::string der = Der(req.get());
    // The CertificationRequestInfo is the first element inside the request.
    std::string parsed = OpensslOutput({"asn1parse", "-inform", "DER", "-in", Save("info.der", der)});
    // The first asn1parse line describes the outer SEQUENCE, so the second line is the request
    // info. Searches below start at this position to avoid reading the outer lengths.
    size_t line = parsed.find('\n') + 1;
    long offset = std::stol(parsed.substr(line));
    long hl = std::stol(parsed.substr(parsed.find("hl=", line) + 3));
    long l = std::stol(parsed.substr(parsed.find(" l=", line) + 3));
    // The slice includes the element's own header. With an outer header of 4 bytes it starts at
    // offset 4 and runs for hl + l bytes.
    std::string info = der.substr(static_cast<size_t>(offset), static_cast<size_t>(hl + l));

    const unsigned char* p = reinterpret_cast<const unsigned char*>(info.data());
    RequestInfoPtr decoded(d2i_QEL_X509_REQ_INFO(nullptr, &p, static_cast<long>(info.size())));
    ASSERT_NE(decoded, nullptr);
    // d2i moves p past what it read, so this proves that the whole slice was consumed.
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(info.data()) + info.size());
    unsigned char* again = nullptr;
    int n = i2d_QEL_X509_REQ_INFO(decoded.get(), &again);
    qelssl::OpensslBytes againOwner(again);
    // Re-encoding has to be byte-identical, because the signature checked below was made over
    // these exact bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again), static_cast<size_t>(n)), info);
    againOwner.reset();

    // Copied into a fresh request, the old signature verifies again.
    RequestPtr copy(X509_REQ_new());
    ASSERT_EQ(QEL_X509_REQ_set_X509_REQ_INFO(copy.get(), decoded.get()), 1);
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_REQ_get0_signature(req.get(), &sig, &alg);
    // alg is a const pointer into req, while the setter takes a non-const one, so a duplicate is
    // passed. The setter copies it, and the duplicate can be freed right after.
    qelssl::Owner<X509_ALGOR> algCopy(X509_ALGOR_dup(alg));
    X509_REQ_set1_signature_algo(copy.get(), algCopy.get());
    algCopy.reset();
    ASSERT_EQ(QEL_X509_REQ_set_signature(copy.get(), ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig)), 1);
    // Success needs all three parts moved over: the info, the algorithm and the signature bytes.
    EXPECT_EQ(X509_REQ_verify(copy.get(), g_rsa.get()), 1);
    EXPECT_EQ(QEL_X509_REQ_set_X509_REQ_INFO(nullptr, decoded.get()), 0);
    // A null info counts as success and clears the request, as the empty subject and attribute
    // list show; a null target is a failure.
    EXPECT_EQ(QEL_X509_REQ_set_X509_REQ_INFO(copy.get(), nullptr), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(copy.get())), 0);
    EXPECT_EQ(X509_REQ_get_attr_count(copy.get()), 0);

    // Bytes that are not one request info.
    std::string broken = info.substr(0, info.size() - 4);
    // The earlier decode advanced p, so it must be pointed at the new buffer. The shortened data
    // ends before the length in its header is satisfied.
    p = reinterpret_cast<const unsigned char*>(broken.data());
    EXPECT_EQ(RequestInfoPtr(d2i_QEL_X509_REQ_INFO(nullptr, &p, static_cast<long>(broken.size()))), nullptr);
}
