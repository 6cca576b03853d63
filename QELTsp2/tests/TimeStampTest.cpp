// The time-stamp client, request, response, token and view against the
// in-process test authority (OpenSSL's responder). Token fields are compared
// with `openssl ts -reply -token_in -text`, signature verdicts with
// `openssl ts -verify`.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ts.h>

#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TimeStampRequest.h"
#include "QELTsp2/TimeStampResponse.h"
#include "QELTsp2/TimeStampToken.h"
#include "QELTsp2/TspClient.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspTimeStamp.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/RecordingLogger.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"

namespace {

using namespace QELTsp2Lib;
using tolvane_testing::TestTsa;
using tolvane_testing::TestTsaClient;
using tolvane_testing::WriteFile;
using Bytes = qelstd::QELArray<unsigned char>;

// The size goes along with the pointer, here and in S, so DER bytes that contain zeros pass
// through whole.
Bytes B(const std::string& s) {
    return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
std::string S(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// EVP_Digest stores the real digest length in len, so the result has 32 bytes for SHA-256, 20 for
// SHA-1 and 28 for SHA-224, not the size of the buffer.
Bytes Digest(const std::string& data, const EVP_MD* md = EVP_sha256()) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return Bytes(out, len);
}

std::string Hex(const Bytes& b) {
    return tolvane_testing::HexLower(b.GetData(), b.GetSize());
}

// Turns an expected failure into a number that tests can compare: the error number of a
// TspException, or 0 when f returns normally. An exception of another type is not caught here and
// fails the test.
template <class F>
int CodeOf(F f) {
    try {
        f();
    } catch (const TspException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

// The value after `label` up to the line's end in openssl's text.
std::string Field(const std::string& text, const std::string& label) {
    // The first occurrence of the label counts, and the label must include its trailing blank,
    // since the rest of the line is compared as it stands. With "Version: 1\n" and "Version: " the
    // value starts at 9, the newline is at 10, and one character is returned.
    size_t at = text.find(label);
    if (at == std::string::npos)
        return {};
    at += label.size();
    // On a last line without a newline, find gives npos; the difference is then still larger than
    // the rest, and substr stops at the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

// The directory, the authority and the unrelated root are created once and shared by the tests of
// this fixture. What a test sets on the authority (fault, time, serial number) therefore stays
// there until Reset in SetUp.
class TimeStampTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new tolvane_testing::TempDir();
        tsa = new TestTsa();
        // This root has no part in the authority's chain. The tests use it as a CA that must not
        // verify a token and as a certificate that is not the signer's.
        other = new tolvane_testing::TestPki("/CN=Unrelated Root");
    }
    static void TearDownTestSuite() {
        delete other;
        delete tsa;
        delete dir;
    }
    // Some tests end with a fault still set: ViewCopiesAndResponses leaves Reject behind, while
    // ClientLogLines needs a granted answer first. Without this call the results would depend on
    // the order of the tests.
    void SetUp() override { tsa->Reset(); }

    // One response of the authority for a SHA-256 request over `data`.
    static std::string Response(const std::string& data, const std::string& nonceHex = "", bool certReq = true) {
        TimeStampRequest req;
        req.m_eHashAlg = TspHash::tspHashSHA256;
        req.m_aHash = Digest(data);
        req.m_bCertReq = certReq;
        if (!nonceHex.empty()) {
            // BN_hex2bn allocates the number only when the pointer it is given is null; the Owner
            // then frees it.
            BIGNUM* parsed = nullptr;
            BN_hex2bn(&parsed, nonceHex.c_str());
            qelssl::Owner<BIGNUM> bn(parsed);
            // BN_bn2bin has no length check, so a nonce may have at most 64 bytes, or 128 hex
            // digits. It writes no leading zeros: "00F1E2D3C4B5A69788" is stored as the 8 bytes F1
            // to 88.
            unsigned char buf[64];
            int n = BN_bn2bin(bn.get(), buf);
            req.m_nonce.Set(buf, n);
        }
        return tsa->Respond(S(req.Encode()));
    }
    // The token of a response, taken out by OpenSSL.
    static std::string TokenOf(const std::string& response) {
        // d2i functions move the pointer they are given past the parsed bytes, hence a separate
        // variable instead of the string's own pointer.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(response.data());
        qelssl::Owner<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(response.size())));
        unsigned char* out = nullptr;
        // The token is borrowed from resp, and it is null in a rejection. Bytes that do not parse,
        // or a response without a token, give n = 0 and so an empty string. With out null, i2d
        // allocates the buffer that `owned` releases.
        int n = resp && TS_RESP_get_token(resp.get()) ? i2d_PKCS7(TS_RESP_get_token(resp.get()), &out) : 0;
        qelssl::OpensslBytes owned(out);
        return n > 0 ? std::string(reinterpret_cast<char*>(out), n) : std::string();
    }
    // Writes `bytes` to `file` in the shared directory, then runs `openssl ts`. The file name is
    // not added to the arguments, so the caller has to name the same path after "-in". Standard
    // output and error come back joined.
    static std::string Openssl(std::vector<std::string> args, const std::string& file, const std::string& bytes) {
        WriteFile(dir->File(file), bytes);
        std::vector<std::string> argv{"openssl", "ts"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = tolvane_testing::Run(argv);
        return r.out + r.err;
    }
    // openssl's verdict on a token for the data's SHA-256, with a CA file.
    static bool OpensslVerifies(const std::string& token, const Bytes& digest, const std::string& caFile) {
        WriteFile(dir->File("v.tok"), token);
        auto r = tolvane_testing::Run({"openssl", "ts", "-verify", "-token_in", "-in", dir->File("v.tok"), "-digest",
                                       Hex(digest), "-CAfile", caFile});
        // The verdict is taken from the printed text, not from the exit code. Anything that keeps
        // openssl from printing the line, such as an unreadable CA file, also counts as not
        // verified.
        return r.out.find("Verification: OK") != std::string::npos;
    }
    // Builds DER from an OpenSSL ASN.1 description, for responses the authority would not produce.
    // "-noout" suppresses the readable dump, which would otherwise be mixed with the DER on
    // standard output.
    static Bytes GenConf(const std::string& conf) {
        WriteFile(dir->File("g.cnf"), conf);
        return B(tolvane_testing::OpensslOutput(
            {"asn1parse", "-genconf", dir->File("g.cnf"), "-noout", "-out", "/dev/stdout"}));
    }

    static tolvane_testing::TempDir* dir;
    static TestTsa* tsa;
    static tolvane_testing::TestPki* other;
};

tolvane_testing::TempDir* TimeStampTest::dir;
TestTsa* TimeStampTest::tsa;
tolvane_testing::TestPki* TimeStampTest::other;

TEST_F(TimeStampTest, TokenFieldsMatchOpensslText) {
    // The fraction is given as microseconds and a number of digits: 123000 with 3 digits is
    // ".123". The last second of a leap day makes an error in the calendar arithmetic show.
    tsa->SetTime(1709251199, 123000, 3);  // 2024-02-29 23:59:59.123
    tsa->SetSerialHex("0A0B0C");
    const std::string token = TokenOf(Response("hello", "00F1E2D3C4B5A69788"));
    const std::string text = Openssl({"-reply", "-token_in", "-in", dir->File("t.tok"), "-text"}, "t.tok", token);

    TspTimeStamp ts;
    ts.Decode(B(token));
    EXPECT_EQ(ts.GetVersion(), std::stoll(Field(text, "Version: ")));
    EXPECT_EQ(ts.GetPolicyId(), Field(text, "Policy OID: "));
    EXPECT_EQ(Field(text, "Hash Algorithm: "), "sha256");
    EXPECT_EQ(ts.GetMessageImprint().m_eHashAlg, TspHash::tspHashSHA256);
    EXPECT_EQ(ts.GetMessageImprint().m_aHashedMessage, Digest("hello"));
    // OpenSSL puts "0x" before the digits and the class does not. The leading zero of "0A0B0C"
    // must be kept, as the digits are compared as text.
    EXPECT_EQ("0x" + ts.GetSerialNumberStringHex(), Field(text, "Serial number: "));
    // 0x0A0B0C is 10 * 65536 + 11 * 256 + 12 = 658188.
    EXPECT_EQ(ts.GetSerialNumberStringDec(), "658188");
    EXPECT_EQ("0x" + ts.GetNonceStringHex(), Field(text, "Nonce: "));
    EXPECT_EQ(Field(text, "Time stamp: "), "Feb 29 23:59:59.123 2024 GMT");
    EXPECT_EQ(ts.GetGeneralizedTime(), "20240229235959.123Z");
    // The date command works out the expected seconds independently of the library. GetTime counts
    // whole seconds, so the .123 appears in GetGeneralizedTime but not here.
    const auto date = tolvane_testing::Run({"date", "-u", "-d", "2024-02-29 23:59:59", "+%s"});
    EXPECT_EQ(ts.GetTime(), std::stoll(date.out));
    ASSERT_NE(ts.GetTsaCertificate(), nullptr);
    EXPECT_EQ(S(ts.GetTsaCertificate()->Export()), tsa->TsaCert().der);
    // Without attribute certificates the token keeps its content.
    EXPECT_EQ(S(ts.Encode(true)), token);
    EXPECT_EQ(S(ts.Encode(false)), token);

    // A copy shares the TSA certificate and outlives the original.
    std::unique_ptr<TspTimeStamp> original(new TspTimeStamp(ts));
    const TspTimeStamp copy(*original);
    ASSERT_NE(copy.GetTsaCertificate(), nullptr);
    // Equal pointers show that both views refer to one X509 object. The export after
    // original.reset() then shows that the copy holds a reference of its own.
    EXPECT_EQ(copy.GetTsaCertificate()->m_pX509, ts.GetTsaCertificate()->m_pX509);
    original.reset();
    EXPECT_EQ(S(copy.GetTsaCertificate()->Export()), tsa->TsaCert().der);
    EXPECT_EQ(copy.GetTsaCertificate()->GetSubjectStringX500(0), ts.GetTsaCertificate()->GetSubjectStringX500(0));

    // Read from the caller's SignedData of the same bytes: the same token,
    // whose TSA certificate is the one in that SignedData (by reference)
    // and outlives it.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(token.data());
    // Parsed separately from ts, so its X509 objects are different ones; the pointer comparison
    // below can match only if Decode took the certificate from this structure.
    qelssl::Owner<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
    ASSERT_TRUE(cms);
    TspTimeStamp fromCms;
    fromCms.Decode(reinterpret_cast<const unsigned char*>(token.data()), static_cast<unsigned int>(token.size()),
                   cms.get());
    {
        // CMS_get1_certs returns additional references to the certificates. The block gives them
        // up before cms is freed, so that the export afterwards depends on the reference held by
        // fromCms.
        const qelssl::Owner<STACK_OF(X509)> certificates(CMS_get1_certs(cms.get()));
        ASSERT_NE(fromCms.GetTsaCertificate(), nullptr);
        EXPECT_EQ(fromCms.GetTsaCertificate()->m_pX509, sk_X509_value(certificates.get(), 0));
    }
    cms.reset();
    EXPECT_EQ(S(fromCms.GetTsaCertificate()->Export()), tsa->TsaCert().der);
    EXPECT_EQ(fromCms.GetTime(), ts.GetTime());
    EXPECT_EQ(fromCms.GetGeneralizedTime(), ts.GetGeneralizedTime());
    EXPECT_EQ(fromCms.GetSerialNumberStringDec(), ts.GetSerialNumberStringDec());
    EXPECT_EQ(fromCms.GetNonceStringDec(), ts.GetNonceStringDec());
    EXPECT_EQ(fromCms.GetPolicyId(), ts.GetPolicyId());
    EXPECT_EQ(fromCms.GetMessageImprint().m_aHashedMessage, ts.GetMessageImprint().m_aHashedMessage);
    EXPECT_EQ(S(fromCms.Encode(false)), token);
}

TEST_F(TimeStampTest, SignatureVerdictsAgreeWithOpenssl) {
    const Bytes digest = Digest("signed data");
    const std::string good = TokenOf(Response("signed data"));
    // One bit of the signature value changed.
    std::string tampered = good;
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(good.data());
        qelssl::Owner<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(good.size())));
        // The signer info and its signature are borrowed from cms. The signature is copied to a
        // string and then searched for in the encoded token to find its position.
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
        std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)), ASN1_STRING_length(sig));
        size_t at = tampered.find(bytes);
        ASSERT_NE(at, std::string::npos);
        // Flips one bit in the ninth byte of the signature value. No tag or length changes, so the
        // token still decodes and the failure comes from VerifySignature.
        tampered[at + 8] = static_cast<char>(tampered[at + 8] ^ 0x10);
    }
    // `none` stays empty. The table expects an empty vector to act like a null pointer: the
    // signature is still checked, but no chain to a CA is required.
    qelstd::QELVector<TspCertificate> root, unrelated, none;
    root.Add(TspCertificate(reinterpret_cast<const unsigned char*>(tsa->Root().der.data()),
                            static_cast<long>(tsa->Root().der.size())));
    unrelated.Add(TspCertificate(reinterpret_cast<const unsigned char*>(other->Root().der.data()),
                                 static_cast<long>(other->Root().der.size())));
    // Rows without a caFile have no counterpart in openssl, whose verification needs a CA, so only
    // the library's verdict is checked there. The tampered token must fail even without CA
    // certificates.
    const struct {
        const char* name;
        const std::string* token;
        qelstd::QELVector<TspCertificate>* cas;
        const std::string* caFile;  // for openssl
        bool valid;
    } cases[] = {
        {"good, root", &good, &root, &tsa->Root().pemPath, true},
        {"good, no CA certificates", &good, nullptr, nullptr, true},
        {"good, empty CA vector", &good, &none, nullptr, true},
        {"good, unrelated root", &good, &unrelated, &other->Root().pemPath, false},
        {"tampered, root", &tampered, &root, &tsa->Root().pemPath, false},
        {"tampered, no CA certificates", &tampered, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TspTimeStamp ts;
        ts.Decode(B(*c.token));
        // Code 122 covers both kinds of refusal: a wrong signature and a chain that does not lead
        // to one of the given CAs.
        EXPECT_EQ(CodeOf([&] { ts.VerifySignature(c.cas); }), c.valid ? 0 : 122);
        if (c.caFile) {
            EXPECT_EQ(OpensslVerifies(*c.token, digest, *c.caFile), c.valid);
        }
    }
}

TEST_F(TimeStampTest, ClientAgainstTheAuthority) {
    TestTsaClient client(*tsa);
    client.m_eHashAlg = TspHash::tspHashSHA256;
    qelstd::QELVector<TspCertificate> root;
    root.Add(TspCertificate(reinterpret_cast<const unsigned char*>(tsa->Root().der.data()),
                            static_cast<long>(tsa->Root().der.size())));
    // The client keeps a plain pointer, so the vector has to stay alive for as long as the client
    // makes calls with it.
    client.m_pCACertificates = &root;
    const Bytes hash = Digest("document");

    // Faults of the authority and what the client makes of them, with and
    // without the caller's verification.
    const struct {
        TestTsa::Fault fault;
        int withoutVerify;
        int withVerify;
    } cases[] = {
        {TestTsa::Fault::None, 0, 0},
        {TestTsa::Fault::GrantedWithMods, 0, 0},
        {TestTsa::Fault::Reject, 118, 118},
        {TestTsa::Fault::Waiting, 118, 118},
        {TestTsa::Fault::InvalidStatus, 117, 117},
        {TestTsa::Fault::WrongImprint, 108, 108},  // never accepted for this data
        {TestTsa::Fault::WrongNonce, 109, 109},
        {TestTsa::Fault::NoTsaCertificate, 0, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        tsa->SetFault(c.fault);
        for (bool verify : {false, true}) {
            const int before = tsa->Requests();
            // The checks on the returned view run only when TimeStamp does not throw; for the
            // other faults the code alone is compared.
            int code = CodeOf([&] {
                TspTimeStamp ts = client.TimeStamp(hash, verify);
                EXPECT_EQ(ts.GetMessageImprint().m_aHashedMessage, hash);
                EXPECT_EQ(ts.GetTsaCertificate() == nullptr, c.fault == TestTsa::Fault::NoTsaCertificate);
            });
            EXPECT_EQ(code, verify ? c.withVerify : c.withoutVerify) << "verify " << verify;
            // One call sends exactly one request, also when it fails: the client does not try
            // again by itself.
            EXPECT_EQ(tsa->Requests(), before + 1);
        }
    }
}

TEST_F(TimeStampTest, ClientArgumentsAndNonces) {
    TestTsaClient client(*tsa);
    const Bytes hash = Digest("x");
    const int before = tsa->Requests();
    EXPECT_EQ(CodeOf([&] { client.TimeStamp(hash, false); }), 102);  // no algorithm
    client.m_eHashAlg = TspHash::tspHashSHA256;
    // A SHA-1 digest has 20 bytes where the chosen SHA-256 needs 32, which gives 138. A null
    // pointer with the right length gives 102, the code also used for a missing algorithm.
    EXPECT_EQ(CodeOf([&] { client.TimeStamp(Digest("x", EVP_sha1()), false); }), 138);
    EXPECT_EQ(CodeOf([&] { client.TimeStamp(nullptr, 32, false); }), 102);
    // The count has not moved, so these arguments are refused before anything reaches the
    // authority.
    EXPECT_EQ(tsa->Requests(), before) << "nothing may be sent";

    // Reads the nonce from the request the authority received last, as the value bytes of the
    // INTEGER without leading zeros. An empty string means the request had no nonce.
    auto sentNonce = [&]() -> std::string {
        const std::string& der = tsa->LastRequest();
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        qelssl::Owner<TS_REQ> req(d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size())));
        const ASN1_INTEGER* n = TS_REQ_get_nonce(req.get());
        return n ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n)), ASN1_STRING_length(n))
                 : std::string();
    };
    // Fresh nonces: 8 bytes, first never 0, different each time.
    client.TimeStamp(hash, true);
    const std::string first = sentNonce();
    client.TimeStamp(hash, true);
    const std::string second = sentNonce();
    // An INTEGER drops leading zeros, so a nonce starting with 0 would arrive here with fewer than
    // 8 bytes.
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_NE(first[0], 0);
    EXPECT_NE(first, second);
    // A preset nonce is sent even with use-nonce off, and survives Reset.
    const unsigned char preset[] = {0x00, 0x12, 0x34};
    client.m_nonce.Set(preset, sizeof preset);
    client.m_bUseNonce = false;
    TspTimeStamp ts = client.TimeStamp(hash, true);
    // The preset bytes 00 12 34 are sent as the number 0x1234, so two bytes arrive. The token
    // brings back the same short form, and the client must accept it although the preset has three
    // bytes.
    EXPECT_EQ(sentNonce(), std::string("\x12\x34", 2));
    EXPECT_EQ(ts.GetNonceStringHex(), "1234");
    // Reset also takes the hash algorithm back to none. It has to be set again, or the next call
    // would fail with 102 as at the start of this test.
    client.Reset();
    EXPECT_EQ(client.GetHashAlgorithm(), TspHash::tspHashNone);
    client.m_eHashAlg = TspHash::tspHashSHA256;
    client.TimeStamp(hash, false);
    EXPECT_EQ(sentNonce(), std::string("\x12\x34", 2));
    // A preset nonce of value zero comes back as zero.
    const unsigned char zero[] = {0x00};
    client.m_nonce.Set(zero, sizeof zero);
    // Zero is a real nonce and reads as "0", whereas an absent one gives an empty text.
    EXPECT_EQ(client.TimeStamp(hash, true).GetNonceStringDec(), "0");
    // No nonce at all; a token that brings one is refused.
    client.m_nonce.Clear();
    client.m_bUseNonce = false;
    client.TimeStamp(hash, true);
    EXPECT_EQ(sentNonce(), "");
    tsa->SetFault(TestTsa::Fault::WrongNonce);
    // The request carried no nonce, but this fault makes the authority return one. That is refused
    // with 109 even without verification.
    EXPECT_EQ(CodeOf([&] { client.TimeStamp(hash, false); }), 109);
}

TEST_F(TimeStampTest, VerifyChecksPolicyTimeAndCertificate) {
    const Bytes hash = Digest("policy");
    TimeStampRequest req;
    req.m_eHashAlg = TspHash::tspHashSHA256;
    req.m_aHash = hash;
    // Issues a token stamped with time t. `req` is captured by reference, so a token reflects the
    // request as it is at the moment of the call, including later changes to its hash or flags.
    auto tokenAt = [&](time_t t) {
        tsa->SetTime(t);
        TimeStampResponse r;
        Bytes der = B(tsa->Respond(S(req.Encode())));
        r.Decode(der);
        return r.m_token;
    };
    // The time window is exact at both edges; a check repeats when the clock
    // moved on the way.
    for (long long offset : {-301LL, -300LL, 300LL, 301LL}) {
        SCOPED_TRACE(offset);
        int code = 0;
        // `now` is read before the token is made and Verify compares with the clock later. If a
        // second passes in between, an offset of -300 has become -301 and would give 111. The
        // result counts only when both readings of the clock agree.
        for (;;) {
            const time_t now = time(nullptr);
            TimeStampToken token = tokenAt(now + offset);
            code = CodeOf([&] { token.Verify(req); });
            if (time(nullptr) == now)
                break;
        }
        EXPECT_EQ(code, (offset == 300 || offset == -300) ? 0 : 111);
    }
    tsa->SetTime(0);
    // Time 0 makes the authority use the real clock: the token passes the time check below, which
    // a stamp from 1970 would not. The policy and imprint checks can then be looked at on their
    // own.
    TimeStampToken token = tokenAt(0);
    req.m_sPolicyId = "";
    EXPECT_EQ(CodeOf([&] { token.Verify(req); }), 0) << "no policy asked: any policy";
    req.m_sPolicyId = token.m_sPolicyId;
    EXPECT_EQ(CodeOf([&] { token.Verify(req); }), 0);
    req.m_sPolicyId = "1.2.3.9";
    EXPECT_EQ(CodeOf([&] { token.Verify(req); }), 110);
    // The policy is cleared first, so that the changed hash is the one remaining difference and
    // 108 can only come from the imprint.
    req.m_sPolicyId.clear();
    req.m_aHash = Digest("other");
    EXPECT_EQ(CodeOf([&] { token.Verify(req); }), 108);
    EXPECT_EQ(CodeOf([&] { TimeStampToken().Verify(req); }), 107);

    // A token without certificates decodes with no TSA certificate.
    req.m_aHash = hash;
    req.m_bCertReq = false;
    TimeStampResponse r;
    Bytes der = B(tsa->Respond(S(req.Encode())));
    r.Decode(der);
    // Decoding accepts a token without certificates; it is Verify that needs the TSA certificate
    // and fails with 120.
    EXPECT_EQ(CodeOf([&] { r.m_token.Verify(req); }), 120);
    TspTimeStamp view;
    view.Decode(r.m_token.Encode(false));
    EXPECT_EQ(view.GetTsaCertificate(), nullptr);
}

TEST_F(TimeStampTest, TokenDecodingLimits) {
    // A serial number of 512 significant bytes fits, 513 do not.
    for (size_t bytes : {size_t(512), size_t(513)}) {
        SCOPED_TRACE(bytes);
        // Two hex digits make one byte: for 512 bytes, "7F" and 1022 digits. The top bit of 7F is
        // clear, so DER adds no zero byte in front and the length is exactly the one under test.
        tsa->SetSerialHex("7F" + std::string((bytes - 1) * 2, 'A'));
        const std::string token = TokenOf(Response("limits"));
        TimeStampToken t;
        EXPECT_EQ(CodeOf([&] { t.Decode(B(token)); }), bytes == 512 ? 0 : 103);
        // A failed decode must leave the token empty, not partly filled.
        EXPECT_EQ(t.IsEmpty(), bytes != 512);
    }
    // Serial number zero is a number, not an absent one.
    tsa->SetSerialHex("0");
    {
        TspTimeStamp zero;
        zero.Decode(B(TokenOf(Response("zero"))));
        EXPECT_EQ(zero.GetSerialNumberStringDec(), "0");
        EXPECT_EQ(zero.GetSerialNumberStringHex(), "00");
    }
    tsa->SetSerialHex("");
    // A SHA-224 imprint.
    TimeStampRequest req;
    req.m_eHashAlg = TspHash::tspHashSHA224;
    req.m_aHash = Digest("x", EVP_sha224());
    TimeStampResponse r;
    Bytes der = B(tsa->Respond(S(req.Encode())));
    r.Decode(der);
    EXPECT_EQ(r.m_token.m_messageImprint.m_eHashAlg, TspHash::tspHashSHA224);
    // Certificates of which none is the signer's: no TSA certificate to take.
    {
        const std::string bare = TokenOf(Response("foreign", "", false));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bare.data());
        qelssl::Owner<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(bare.size())));
        const unsigned char* c = reinterpret_cast<const unsigned char*>(other->Root().der.data());
        qelssl::Owner<X509> foreign(d2i_X509(nullptr, &c, static_cast<long>(other->Root().der.size())));
        // CMS_add1_cert takes its own reference, so `foreign` is still freed separately below. The
        // result is a token that has a certificate, but not that of its signer.
        ASSERT_EQ(CMS_add1_cert(cms.get(), foreign.get()), 1);
        unsigned char* out = nullptr;
        const int n = i2d_CMS_ContentInfo(cms.get(), &out);
        qelssl::OpensslBytes outOwner(out);
        const std::string withForeign(reinterpret_cast<char*>(out), n);
        outOwner.reset();
        foreign.reset();
        cms.reset();
        TimeStampToken t;
        // A certificate set without the signer's certificate is an error (102), while no
        // certificates at all are accepted and leave m_pX509 null. The same object decodes the
        // second token after the first has failed.
        EXPECT_EQ(CodeOf([&] { t.Decode(B(withForeign)); }), 102);
        EXPECT_EQ(CodeOf([&] { t.Decode(B(bare)); }), 0);
        EXPECT_EQ(t.m_tsaCertificate.m_pX509, nullptr);
    }
    // A genTime without its "Z" (the signature is not looked at here).
    {
        tsa->SetTime(1709251199);
        std::string token = TokenOf(Response("no zulu"));
        tsa->SetTime(0);
        const size_t at = token.find("20240229235959Z");
        ASSERT_NE(at, std::string::npos);
        // "20240229235959Z" has 15 characters, so offset 14 is the "Z". Replacing it with a digit
        // keeps the length, and the DER structure around it stays valid.
        token[at + 14] = '0';
        TimeStampToken t;
        EXPECT_EQ(CodeOf([&] { t.Decode(B(token)); }), 114);
        EXPECT_TRUE(t.IsEmpty());
    }
    // Not a token at all.
    TimeStampToken t;
    EXPECT_EQ(CodeOf([&] { t.Decode(B("not der")); }), 119);
    EXPECT_EQ(CodeOf([&] { t.Decode(nullptr, 3); }), 102);
    // An empty token has nothing to encode or verify; both calls report 107.
    EXPECT_EQ(CodeOf([&] { t.Encode(false); }), 107);
    EXPECT_EQ(CodeOf([&] { t.VerifySignature(nullptr); }), 107);
}

TEST_F(TimeStampTest, ResponseStatusAndDescriptions) {
    // The text ends directly after "INTEGER:", so each case continues it with the status number
    // and a newline. A "fail" line added after that still belongs to the section [si].
    const std::string statusOnly = "asn1=SEQUENCE:resp\n[resp]\nstatus=SEQUENCE:si\n[si]\nstatus=INTEGER:";
    // `status` and `failure` are compared only when `code` is 0. With bits 5 and 14 both set, the
    // lower one is reported; bit 1 alone is not a known failure and makes the response invalid.
    // Without failure information the field reads 0.
    const struct {
        const char* name;
        std::string conf;
        int code;
        int status;
        int failure;
    } cases[] = {
        {"status 6", statusOnly + "6\n", 117, 0, 0},
        {"rejection, only bit 1", statusOnly + "2\nfail=FORMAT:BITLIST,BITSTRING:1\n", 117, 0, 0},
        {"rejection, no failure info", statusOnly + "2\n", 0, 2, 0},
        {"rejection, bits 5 and 14", statusOnly + "2\nfail=FORMAT:BITLIST,BITSTRING:5,14\n", 0, 2, 5},
        {"granted without token", statusOnly + "0\n", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimeStampResponse r;
        Bytes der = GenConf(c.conf);
        EXPECT_EQ(CodeOf([&] { r.Decode(der); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(r.m_statusInfo.m_eStatus, c.status);
            EXPECT_EQ(r.m_statusInfo.m_eFailureInfo, c.failure);
            EXPECT_TRUE(r.m_token.IsEmpty());
        }
    }
    // A rejection from the authority: the description carries the numbers,
    // names and the TSA's printed status.
    tsa->SetFault(TestTsa::Fault::Reject);
    TimeStampResponse r;
    Bytes der = B(Response("rejected"));
    r.Decode(der);
    // 37 is the length of the expected beginning. The text of the TSA follows it and is only
    // searched for, so its exact layout is left open.
    EXPECT_EQ(r.m_sStatusDescription.substr(0, 37), "2:PKIS_rejection, 2: PKIFI_badRequest");
    EXPECT_NE(r.m_sStatusDescription.find("request refused"), std::string::npos);
    // A granted response: failure 0 reads as badAlg, no TSA text.
    tsa->SetFault(TestTsa::Fault::None);
    der = B(Response("granted"));
    r.Decode(der);
    // r still held the rejection, so this also shows that a new decode replaces the old
    // description. The separator at the end stays although no TSA text follows.
    EXPECT_EQ(r.m_sStatusDescription, "0:PKIS_granted, 0: PKIFI_badAlg, ");
    Bytes empty;
    EXPECT_EQ(CodeOf([&] { r.Decode(empty); }), 116);
    Bytes garbage = B("garbage");
    EXPECT_EQ(CodeOf([&] { r.Decode(garbage); }), 107);
    EXPECT_EQ(TimeStampResponse::GetPKIFailureDescription(TimeStampStatusInfo::tspFailureSystemFailure),
              "PKIFI_systemFailure");
    // A status number outside the known ones gives an empty text and no exception.
    EXPECT_EQ(TimeStampResponse::GetPKIStatusDescription(static_cast<TimeStampStatusInfo::tspStatusInfo>(9)), "");
}

TEST_F(TimeStampTest, ViewCopiesAndResponses) {
    // The getters of a view that has decoded nothing answer with 0, empty texts or null and do not
    // throw.
    TspTimeStamp empty;
    EXPECT_EQ(empty.GetTime(), 0);
    EXPECT_EQ(empty.GetSerialNumberStringDec(), "");
    EXPECT_EQ(empty.GetNonceStringHex(), "");
    EXPECT_EQ(empty.GetTsaCertificate(), nullptr);

    Bytes response = B(Response("view", "0102"));
    TspTimeStamp fromResponse, fromToken;
    fromResponse.DecodeFromResponse(response);
    fromToken.Decode(B(TokenOf(S(response))));
    EXPECT_EQ(fromResponse.Encode(false), fromToken.Encode(false));
    // The nonce bytes 01 02 are 1 * 256 + 2 = 258.
    EXPECT_EQ(fromResponse.GetNonceStringDec(), "258");

    TspTimeStamp copy(fromResponse);
    copy.Reset();
    EXPECT_EQ(copy.GetTime(), 0);
    EXPECT_NE(fromResponse.GetTime(), 0) << "the copy must have its own token";
    TspTimeStamp assigned;
    assigned = fromResponse;
    // Assigning a view to itself must not release its token or certificate; the checks below read
    // both.
    assigned = assigned;
    EXPECT_EQ(assigned.GetSerialNumberStringHex(), fromResponse.GetSerialNumberStringHex());
    ASSERT_NE(assigned.GetTsaCertificate(), nullptr);
    // Each view has a certificate object of its own, even where the X509 behind it is shared, so a
    // pointer from GetTsaCertificate belongs to the view it came from.
    EXPECT_NE(assigned.GetTsaCertificate(), fromResponse.GetTsaCertificate());

    tsa->SetFault(TestTsa::Fault::Reject);
    Bytes rejected = B(Response("view"));
    EXPECT_EQ(CodeOf([&] { TspTimeStamp().DecodeFromResponse(rejected); }), 118);
    Bytes noToken = GenConf("asn1=SEQUENCE:resp\n[resp]\nstatus=SEQUENCE:si\n[si]\nstatus=INTEGER:0\n");
    // Status 0 means granted, yet there is no token to take, hence 107 and not the 118 of a
    // rejection.
    EXPECT_EQ(CodeOf([&] { TspTimeStamp().DecodeFromResponse(noToken); }), 107);
    EXPECT_EQ(CodeOf([&] { TspTimeStamp().Decode(nullptr, 1); }), 107);
}

TEST_F(TimeStampTest, ClientLogLines) {
    tolvane_testing::RecordingLogger host;
    // This has to come before the client is constructed. The host must outlive the logging, so the
    // table is taken away again after the client's block has ended and before `host` is destroyed.
    QELTsp2_InitializeLogging(&host.Table());
    {
        TestTsaClient client(*tsa);  // its logger takes the table now
        client.m_eHashAlg = TspHash::tspHashSHA256;
        const unsigned char preset[] = {0x0A, 0x0B};
        client.m_nonce.Set(preset, sizeof preset);
        client.m_bUseNonce = false;
        // The first call is granted and the second refused, so both kinds of status line are
        // recorded from the same client.
        client.TimeStamp(Digest("log"), false);
        tsa->SetFault(TestTsa::Fault::Reject);
        EXPECT_EQ(CodeOf([&] { client.TimeStamp(Digest("log"), false); }), 118);
    }
    QELTsp2_InitializeLogging(nullptr);
    bool encodeLine = false, rejected = false, granted = false;
    for (const auto& r : host.Records()) {
        if (r.logger != L"QELTsp2.TspClient")
            continue;
        // UseNonce:0 and Nonce:None are expected even though a nonce is preset.
        if (r.text == L"Encode timestamp request (HashAlg:SHA256 CertReq:1 UseNonce:0 Nonce:None PolicyId:None)")
            encodeLine = true;
        if (r.level == 4 && r.text == L"ResponseStatus: granted")
            granted = true;
        // find() == 0 requires the line to begin with this text. The TSA's own words come later in
        // the line and are looked for separately.
        if (r.level == 2 && r.text.find(L"ResponseStatus: invalid (2:PKIS_rejection, 2: PKIFI_badRequest, ") == 0 &&
            r.text.find(L"request refused") != std::wstring::npos)
            rejected = true;
    }
    EXPECT_TRUE(encodeLine);
    EXPECT_TRUE(granted);
    EXPECT_TRUE(rejected);
}

TEST(TspBigNumberTest, TextsAndEquality) {
    // No bytes is different from zero: the texts are "" against "0" and "00". Leading zero bytes
    // do not show, so 00 01 reads "01". Nine bytes FF are 2^72 - 1, more than a 64-bit integer can
    // hold.
    const struct {
        std::vector<unsigned char> bytes;
        const char* dec;
        const char* hex;
    } cases[] = {
        {{}, "", ""},
        {{0x00}, "0", "00"},
        {{0x00, 0x01}, "1", "01"},
        {{0x01, 0x00}, "256", "0100"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "4722366482869645213695", "FFFFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        TspBigNumber n;
        n.Set(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(n.ToStringDec(), c.dec);
        EXPECT_EQ(n.ToStringHex(), c.hex);
    }
    TspBigNumber a, b;
    const unsigned char one[] = {0x01}, zeroOne[] = {0x00, 0x01};
    a.Set(one, 1);
    b.Set(zeroOne, 2);
    // Comparison with == looks at the stored bytes, so 01 and 00 01 differ; SameValue compares the
    // numbers, and both are 1. An empty number does not have the value 1.
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.SameValue(b));
    EXPECT_FALSE(a.SameValue(TspBigNumber()));
    std::vector<unsigned char> big(513, 1);
    // The limit is 512 bytes; one more is refused with 103, the same code a token with too long a
    // serial number gives.
    EXPECT_EQ(CodeOf([&] { a.Set(big.data(), big.size()); }), 103);

    TimeStampRequest req;
    // Repeated because the bytes are random: an unguarded first byte would be 0 about once in 256
    // times, so a single try would show little.
    for (int i = 0; i < 20; i++) {
        req.SetNonceWeak();
        EXPECT_EQ(req.m_nonce.m_nLength, 8u);
        EXPECT_NE(req.m_nonce.m_data[0], 0);
    }
    // Each step supplies what the previous call lacked: the algorithm (102), the hash (102 again),
    // then a policy that is a valid object identifier (113). Only then does Encode succeed.
    EXPECT_EQ(CodeOf([&] { req.Encode(); }), 102);
    req.m_eHashAlg = TspHash::tspHashSHA256;
    EXPECT_EQ(CodeOf([&] { req.Encode(); }), 102);
    req.m_aHash = Digest("x");
    req.m_sPolicyId = "not.an.oid";
    EXPECT_EQ(CodeOf([&] { req.Encode(); }), 113);
    req.m_sPolicyId = "1.2.3";
    EXPECT_EQ(CodeOf([&] { req.Encode(); }), 0);
}

}  // namespace
