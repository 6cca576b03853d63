// RFC 3161 helpers: requests read back by `openssl ts -query`, responses of
// the in-process test authority printed like `openssl ts -reply -text`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ts.h>

#include "qel_bt/qel_bt.h"
#include "qel_openssl/qel_cms.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_ts.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/common/Tracer.h"
#include "tolvane_testing/pki/TestTsa.h"

namespace {

using tolvane_testing::OpensslOutput;
using tolvane_testing::ReadFile;
using tolvane_testing::TestTsa;
using tolvane_testing::WriteFile;

using RequestPtr = qelssl::Owner<TS_REQ>;
using ResponsePtr = qelssl::Owner<QEL_TS_RESP>;

// Returns the raw digest bytes, not hex, so the string may hold zero bytes. Its size is the digest
// length set by EVP_Digest, 32 for SHA-256, and the tests pass that size on as the hash length.
std::string Digest(const std::string& data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// With a null output pointer i2d_TS_REQ allocates the buffer itself. The owner releases it on
// return, after the bytes were copied into the string. A failed encoding gives an empty string.
std::string ReqDer(TS_REQ* req) {
    unsigned char* out = nullptr;
    int n = i2d_TS_REQ(req, &out);
    qelssl::OpensslBytes owned(out);
    return n > 0 ? std::string(reinterpret_cast<char*>(out), n) : std::string();
}

// The pointer borrows the string's buffer, so the string must outlive its use and stay unchanged
// meanwhile.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The tracer records of the calling thread, scopes and messages kept.
class Trace : public tolvane_testing::TracerSession {
public:
    Trace() : TracerSession(1) {}
};

// The directory and the test authority are made once and shared by the whole suite. Tests change
// the authority's time, serial number and fault, which is why SetUp resets it before each of them.
class TsHelpersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new tolvane_testing::TempDir();
        tsa = new TestTsa();
    }
    static void TearDownTestSuite() {
        delete tsa;
        delete dir;
    }
    void SetUp() override { tsa->Reset(); }
    // `openssl ts` with the bytes written to a file for its -in.
    static std::string Ts(const std::string& der, std::vector<std::string> args) {
        // Each call overwrites the same in.der, so only the latest bytes are on disk.
        WriteFile(dir->File("in.der"), der);
        // The subcommand goes to the front and the input file to the end: {"-query", "-text"}
        // becomes ts -query -text -in DIR/in.der.
        args.insert(args.begin(), "ts");
        args.insert(args.end(), {"-in", dir->File("in.der")});
        return OpensslOutput(args);
    }
    static std::string Asn1Parse(const std::string& der) {
        WriteFile(dir->File("a.der"), der);
        return OpensslOutput({"asn1parse", "-inform", "DER", "-in", dir->File("a.der")});
    }
    // The algorithm name is fixed, so the hash must be a SHA-256 digest. The request asks for the
    // certificate and carries no policy or nonce; what the authority answers depends on the fault
    // set before the call.
    static std::string MakeResponse(const std::string& hash) {
        RequestPtr req(QEL_TS_CreateRequestFromHash(U(hash), hash.size(), "SHA256", nullptr, nullptr, 1));
        std::string der = ReqDer(req.get());
        req.reset();
        return tsa->Respond(der);
    }
    static std::string PrintOurs(const std::string& respDer) {
        // d2i moves the pointer it is given past the bytes it read, so it gets a local copy.
        const unsigned char* p = U(respDer);
        ResponsePtr resp(d2i_QEL_TS_RESP(nullptr, &p, static_cast<long>(respDer.size())));
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns a string.
        EXPECT_NE(resp, nullptr);
        qelssl::Owner<BIO> mem(BIO_new(BIO_s_mem()));
        EXPECT_EQ(QEL_TS_RESP_print_bio(mem.get(), resp.get()), 1);
        char* data = nullptr;
        // The data pointer leads into the BIO's own buffer, which has no terminator. The text is
        // therefore copied by length, before the BIO is released.
        long n = BIO_get_mem_data(mem.get(), &data);
        return std::string(data, n);
    }

    static tolvane_testing::TempDir* dir;
    static TestTsa* tsa;
};

tolvane_testing::TempDir* TsHelpersTest::dir;
TestTsa* TsHelpersTest::tsa;

TEST_F(TsHelpersTest, RequestFromHashAsOpensslReadsIt) {
    // SHA256 appears in both spellings to show that the case of the name does not matter, while
    // openssl prints the lower-case name for either.
    const struct {
        const char* name;
        const EVP_MD* md;
        const char* printed;  // openssl's name of the algorithm
    } cases[] = {{"SHA256", EVP_sha256(), "sha256"},
                 {"sha256", EVP_sha256(), "sha256"},
                 {"SHA1", EVP_sha1(), "sha1"},
                 {"SHA224", EVP_sha224(), "sha224"},
                 {"sha512", EVP_sha512(), "sha512"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hash = Digest("data", c.md);
        RequestPtr req(QEL_TS_CreateRequestFromHash(U(hash), hash.size(), c.name, nullptr, nullptr, 0));
        ASSERT_NE(req, nullptr);
        const std::string der = ReqDer(req.get());
        req.reset();
        const std::string text = Ts(der, {"-query", "-text"});
        EXPECT_NE(text.find("Hash Algorithm: " + std::string(c.printed)), std::string::npos) << text;
        EXPECT_NE(text.find("Policy OID: unspecified"), std::string::npos);
        EXPECT_NE(text.find("Nonce: unspecified"), std::string::npos);
        EXPECT_NE(text.find("Certificate required: no"), std::string::npos);
        // No parameters at all (not even NULL), and only version and imprint.
        const std::string parsed = Asn1Parse(der);
        EXPECT_EQ(parsed.find("NULL"), std::string::npos) << parsed;
        size_t topLevel = 0;
        // asn1parse marks the outer SEQUENCE d=0 and its direct members d=1. The version and the
        // imprint make two; a policy, a nonce or a certificate request set to true would each add
        // one. A false certificate request is the default value, which DER leaves out.
        for (size_t at = parsed.find("d=1"); at != std::string::npos; at = parsed.find("d=1", at + 1))
            topLevel++;
        EXPECT_EQ(topLevel, 2u) << parsed;
    }
}

TEST_F(TsHelpersTest, RequestWithPolicyNonceAndCertReq) {
    const std::string hash = Digest("data", EVP_sha256());
    BIGNUM* nonceValue = nullptr;
    // BN_hex2bn allocates the number because the pointer is null; the owner takes it over on the
    // next line.
    BN_hex2bn(&nonceValue, "0102030405060708");
    qelssl::Owner<BIGNUM> nonce(nonceValue);
    Trace trace;
    RequestPtr req(QEL_TS_CreateRequestFromHash(U(hash), hash.size(), "SHA256", "1.2.3.4.5", nonce.get(), 1));
    ASSERT_NE(req, nullptr);
    // The trace shows the nonce in decimal: 0x0102030405060708 is 72623859790382856. openssl
    // prints the same value in hex below.
    EXPECT_TRUE(trace.Has("Nonce=72623859790382856"));
    EXPECT_TRUE(trace.Has("ReqPolicy=1.2.3.4.5"));
    const std::string text = Ts(ReqDer(req.get()), {"-query", "-text"});
    req.reset();
    EXPECT_NE(text.find("Policy OID: 1.2.3.4.5"), std::string::npos) << text;
    EXPECT_NE(text.find("Nonce: 0x0102030405060708"), std::string::npos) << text;
    EXPECT_NE(text.find("Certificate required: yes"), std::string::npos);
}

TEST_F(TsHelpersTest, RequestFailures) {
    const std::string hash = Digest("data", EVP_sha256());
    Trace trace;
    // A policy must be dotted-decimal text.
    EXPECT_EQ(QEL_TS_CreateRequestFromHash(U(hash), hash.size(), "SHA256", "sha256", nullptr, 0), nullptr);
    EXPECT_EQ(QEL_TS_CreateRequestFromHash(U(hash), hash.size(), "NOSUCHMD", nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(trace.Has("nepodporovany hash algoritmus 'NOSUCHMD'"));
    // A null pointer with a plausible length and a valid pointer with length 0 are both refused.
    EXPECT_EQ(QEL_TS_CreateRequestFromHash(nullptr, 32, "SHA256", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(QEL_TS_CreateRequestFromHash(U(hash), 0, "SHA256", nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(trace.Has("parametry funkce"));
    // Clears what the refused calls may have left in the thread's OpenSSL error queue, so that it
    // does not reach later tests.
    ERR_clear_error();
}

TEST_F(TsHelpersTest, RequestFromData) {
    const std::string data = "the data to stamp";
    RequestPtr fromData(QEL_TS_CreateRequestFromData(U(data), data.size(), "SHA256", nullptr, nullptr, 1));
    const std::string hash = Digest(data, EVP_sha256());
    RequestPtr fromHash(QEL_TS_CreateRequestFromHash(U(hash), hash.size(), "SHA256", nullptr, nullptr, 1));
    ASSERT_NE(fromData, nullptr);
    // The complete encodings can be compared because neither request has a nonce: the same imprint
    // and options give the same bytes.
    EXPECT_EQ(ReqDer(fromData.get()), ReqDer(fromHash.get()));
    fromData.reset();
    fromHash.reset();
    // openssl's own query over the same data carries the same imprint.
    WriteFile(dir->File("data"), data);
    // openssl adds a random nonce by default and does not ask for the certificate here, so the two
    // texts differ outside the imprint and only that part is compared.
    const std::string query = OpensslOutput({"ts", "-query", "-data", dir->File("data"), "-sha256", "-text"});
    RequestPtr again(QEL_TS_CreateRequestFromData(U(data), data.size(), "SHA256", nullptr, nullptr, 1));
    const std::string ours = Ts(ReqDer(again.get()), {"-query", "-text"});
    again.reset();
    // Cuts from "Message data:" up to "Policy OID". The second argument of substr is a length,
    // hence the subtraction. Without the first marker substr throws, which fails the test.
    auto imprint = [](const std::string& t) {
        return t.substr(t.find("Message data:"), t.find("Policy OID") - t.find("Message data:"));
    };
    EXPECT_EQ(imprint(ours), imprint(query));

    Trace trace;
    // SHA224 is accepted when the caller supplies the hash, as tested above, but refused when the
    // function has to hash the data itself.
    EXPECT_EQ(QEL_TS_CreateRequestFromData(U(data), data.size(), "SHA224", nullptr, nullptr, 1), nullptr);
    EXPECT_TRUE(trace.Has("nepodporovany hash algoritmus"));
    EXPECT_EQ(QEL_TS_CreateRequestFromData(U(data), 0, "SHA256", nullptr, nullptr, 1), nullptr);
}

TEST_F(TsHelpersTest, ResponsesPrintLikeOpenssl) {
    const std::string hash = Digest("x", EVP_sha256());
    tsa->SetTime(1709251199, 123000, 3);
    tsa->SetSerialHex("0A0B0C");
    const struct {
        TestTsa::Fault fault;
        // The PKIStatus number of RFC 3161: 0 granted, 1 granted with modifications, 2 rejection,
        // 3 waiting. Only the first two come with a token.
        long status;
        bool token;
    } cases[] = {{TestTsa::Fault::None, 0, true},
                 {TestTsa::Fault::GrantedWithMods, 1, true},
                 {TestTsa::Fault::Reject, 2, false},
                 {TestTsa::Fault::Waiting, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        tsa->SetFault(c.fault);
        // Both printers get the same response bytes, so a difference can only come from the
        // printing.
        const std::string resp = MakeResponse(hash);
        std::string expected = Ts(resp, {"-reply", "-text"});
        // The layer indents the missing-token line; openssl does not.
        const size_t missing = expected.find("\nNot included.\n");
        EXPECT_EQ(missing != std::string::npos, !c.token);
        // The match begins at the newline that ends the line before, so the tab goes one position
        // later, directly in front of "Not included.".
        if (missing != std::string::npos)
            expected.insert(missing + 1, "\t");
        EXPECT_EQ(PrintOurs(resp), expected);

        const unsigned char* p = U(resp);
        ResponsePtr decoded(d2i_QEL_TS_RESP(nullptr, &p, static_cast<long>(resp.size())));
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->token != nullptr, c.token);
        ASN1_BIT_STRING* bits = nullptr;
        char* text = nullptr;
        EXPECT_EQ(QEL_TS_RESP_get_status(decoded.get(), &bits, &text), c.status);
        // The bit string and the text handed out belong to the caller, so both get owners before
        // an assertion can leave the test.
        qelssl::Owner<ASN1_BIT_STRING> bitsOwner(bits);
        qelssl::OpensslString textOwner(text);
        ASSERT_NE(text, nullptr);
        // The status text is openssl's status block.
        const std::string block = expected.substr(13, expected.find("\nTST info:") - 13);
        // The 13 characters skipped are "Status info:" and its newline. The block ends before the
        // newline in front of "TST info:", so the tab inserted further down does not shift it.
        EXPECT_EQ(std::string(text), block);
        // Of the four cases only the rejection carries failure bits; waiting has no token either,
        // but gives no reason.
        EXPECT_EQ(bits != nullptr, c.fault == TestTsa::Fault::Reject);
        if (bits) {
            EXPECT_TRUE(ASN1_BIT_STRING_get_bit(bits, TS_INFO_BAD_REQUEST));
        }
        bitsOwner.reset();
        textOwner.reset();

        unsigned char* again = nullptr;
        int n = i2d_QEL_TS_RESP(decoded.get(), &again);
        qelssl::OpensslBytes againOwner(again);
        // Encoding the decoded response must give back the authority's bytes exactly, so decoding
        // loses nothing.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(again), n), resp);
    }
}

TEST_F(TsHelpersTest, TstInfoOfTokens) {
    const std::string hash = Digest("y", EVP_sha256());
    tsa->SetSerialHex("1234");
    const std::string resp = MakeResponse(hash);
    const unsigned char* p = U(resp);
    ResponsePtr decoded(d2i_QEL_TS_RESP(nullptr, &p, static_cast<long>(resp.size())));
    ASSERT_NE(decoded, nullptr);
    qelssl::Owner<TS_TST_INFO> tst(QEL_TS_CMS_to_TSTInfo(decoded->token));
    ASSERT_NE(tst, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_serial(tst.get())), 0x1234);
    // The imprint and its octets are borrowed from the TSTInfo, so they are compared before it is
    // released.
    const ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(tst.get()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(msg)), ASN1_STRING_length(msg)), hash);
    tst.reset();
    decoded.reset();

    EXPECT_EQ(QEL_TS_CMS_to_TSTInfo(nullptr), nullptr);
    // An envelopedData is no token.
    tolvane_testing::TempDir d;
    auto cert = tolvane_testing::MakeSelfSignedCert(d.Path(), "r", "/CN=R");
    WriteFile(d.File("m"), "m");
    OpensslOutput(
        {"cms", "-encrypt", "-aes256", "-in", d.File("m"), "-outform", "DER", "-out", d.File("e.der"), cert.pemPath});
    const std::string env = ReadFile(d.File("e.der"));
    qelssl::Owner<CMS_ContentInfo> cms(QEL_Simple_d2i_CMS_ContentInfo(U(env), static_cast<long>(env.size())));
    // The message must decode as CMS first; otherwise the refusal below would not show that the
    // content type was the reason.
    ASSERT_NE(cms, nullptr);
    // Empties the error queue, so that the reason read below comes from the call under test.
    ERR_clear_error();
    EXPECT_EQ(QEL_TS_CMS_to_TSTInfo(cms.get()), nullptr);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), CMS_R_CONTENT_TYPE_NOT_SIGNED_DATA);
    cms.reset();
    ERR_clear_error();
}

TEST_F(TsHelpersTest, MalformedResponsesAreRefused) {
    const std::string resp = MakeResponse(Digest("z", EVP_sha256()));
    // The cuts leave nothing, the first tag byte alone, a few bytes, half of the response, and all
    // but the last byte.
    for (size_t cut : {size_t(0), size_t(1), size_t(5), resp.size() / 2, resp.size() - 1}) {
        SCOPED_TRACE(cut);
        const unsigned char* p = U(resp);
        // The temporary owner would release a response if a cut one were decoded after all.
        EXPECT_EQ(ResponsePtr(d2i_QEL_TS_RESP(nullptr, &p, static_cast<long>(cut))), nullptr);
    }
    // A token that is not a SEQUENCE.
    const std::string bad("\x30\x08\x30\x03\x02\x01\x00\x04\x01\x00", 10);
    // The literal contains zero bytes, so its length of 10 is given explicitly; without it the
    // string would end after six bytes.
    const unsigned char* p = U(bad);
    EXPECT_EQ(ResponsePtr(d2i_QEL_TS_RESP(nullptr, &p, static_cast<long>(bad.size()))), nullptr);
    // Status alone.
    const std::string statusOnly("\x30\x05\x30\x03\x02\x01\x02", 7);
    // The earlier decode may have moved the pointer, and it has to lead into another string now.
    p = U(statusOnly);
    ResponsePtr r(d2i_QEL_TS_RESP(nullptr, &p, static_cast<long>(statusOnly.size())));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->token, nullptr);
    // Both output pointers may be null when only the status number is wanted.
    EXPECT_EQ(QEL_TS_RESP_get_status(r.get(), nullptr, nullptr), 2);
    r.reset();
    ERR_clear_error();
}

}  // namespace
