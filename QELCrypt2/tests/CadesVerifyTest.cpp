// CAdES verification and the time-stamp token verifier, checked against
// tools we did not write: `openssl cms -verify -cades` for the verdicts on
// signatures whose signing-certificate attribute python3-asn1crypto built
// (cades_verify_tool.py), `openssl ts -verify` for tokens of the test
// authority and for tokens `openssl cms -sign` made over an asn1crypto
// TSTInfo.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CmsTestSupport.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/VerifierTimeStamp.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspTimeStamp.h"
#include "qelstd/QELException.h"
#include "tolvane_testing/Process.h"
#include "tolvane_testing/TempDir.h"
#include "tolvane_testing/TestTsa.h"
#include "tolvane_testing/TestTsaClient.h"

namespace {

using cmstest::PkiFile;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::SignedCades;
using QELCrypt2Lib::SignerCades;
using QELCrypt2Lib::TimeStampAttribute;
using QELCrypt2Lib::VerifierCades;
using QELCrypt2Lib::VerifierCms;
using QELCrypt2Lib::VerifierTimeStamp;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Chain;
using QELCrypt2Lib::X509ChainPolicy;
using QELCrypt2Lib::X509MemoryStore;
using tolvane_testing::ReadFile;
using tolvane_testing::Run;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;
using Bytes = qelstd::QELArray<unsigned char>;

const unsigned int kSignature = SignedCades::SignerInfo::cptVerifiedSignature;
const unsigned int kCertificate = SignedCades::SignerInfo::cptVerifiedCertificate;
const unsigned int kContentType = SignedCades::SignerInfo::cptVerifiedContentType;
const unsigned int kTimeStamps = SignedCades::SignerInfo::cptVerifiedSignatureTimeStamps;
const unsigned int kSigningCert = SignedCades::SignerInfo::cptVerifiedSigningCertificate;
const char kContent[] = "CAdES verification content\n";

Bytes B(const std::string& s) {
    return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string S(const Bytes& b) {
    return crypttest::S(b);
}

std::string Hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

Bytes Sha256(const Bytes& data) {
    CryptHash hash(CryptHash::cptHashSHA256);
    hash.Update(data);
    Bytes digest;
    hash.Finish(digest);
    return digest;
}

// The number of the library exception `f` throws (any family), 0 without one.
int CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const qelstd::QELException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

void Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", cmstest::TestToolPath("cades_verify_tool.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult r = Run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

Bytes FileBytes(const std::string& path) {
    return B(ReadFile(path));
}

// Trust in the signing PKI's root and the time-stamp authority's root, the
// issuing CA as extra certificate, no revocation check.
struct Trust {
    explicit Trust(const tolvane_testing::TestTsa* tsa) {
        trust.AddCertificate(cmstest::PlainCert("root"));
        if (tsa) {
            const std::string& der = tsa->Root().der;
            trust.AddCertificate(
                X509Certificate(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size())));
        }
        extra.AddCertificate(cmstest::PlainCert("inter"));
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildSuppliedValData);
        policy.SetRevocationOption(X509ChainPolicy::revCheckNone);
    }
    VerifierCades Verifier(time_t verifyTime = 0) {
        VerifierCades verifier;
        verifier.SetVerifyOption(VerifierCms::cptVerifyWholeChain);
        verifier.SetChainPolicy(&policy);
        verifier.SetVerifyTime(verifyTime);
        return verifier;
    }
    X509MemoryStore trust;
    X509MemoryStore extra;
    X509ChainPolicy policy;
};

// ---- the signing-certificate attribute: verdicts against openssl --------------------------

TEST(CadesVerify, SigningCertificateVerdictsAgreeWithOpenssl) {
    const Bytes base = cmstest::OpensslSign("rsa", kContent, {"-nodetach", "-cades", "-md", "sha256"});
    const struct {
        const char* name;
        const char* mode;
        const char* certificate;  // the certificate the attribute names
        int code;
        unsigned int bits;
    } rows[] = {
        {"openssl's own v2", nullptr, nullptr, 0, kSignature | kContentType | kSigningCert | kCertificate},
        {"v1", "v1", "rsa", 0, kSignature | kContentType | kSigningCert | kCertificate},
        {"v2 with SHA-512", "v2", "rsa", 0, kSignature | kContentType | kSigningCert | kCertificate},
        {"v2 without hashAlgorithm", "v2-noalg", "rsa", 0, kSignature | kContentType | kSigningCert | kCertificate},
        // The serial number of the other certificate is compared first.
        {"another certificate", "v2-noalg", "other", 144, kSignature | kContentType | kCertificate},
        {"wrong issuerSerial", "wrong-issuer", "rsa", 144, kSignature | kContentType | kCertificate},
        {"no signing-certificate value", "none", "rsa", 134, kSignature | kContentType | kCertificate},
    };
    Trust trust(nullptr);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes der = base;
        if (row.mode) {
            TempDir dir;
            WriteFile(dir.File("in.der"), S(base));
            Tool({"ess", dir.File("in.der"), PkiFile("rsa.key"), PkiFile(std::string(row.certificate) + ".pem"),
                  row.mode, dir.File("out.der")});
            der = FileBytes(dir.File("out.der"));
        }
        const tolvane_testing::ProcessResult oracle = cmstest::OpensslVerify(der, "", {"-cades"});
        EXPECT_EQ(oracle.exitCode == 0, row.code == 0) << oracle.err;

        SignedCades cades;
        cades.Decode(der);
        EXPECT_EQ(CodeOf([&] { cades.Verify(trust.Verifier(), SignedCades::cadesTypeNone); }), row.code);
        const SignedCades::SignerInfo* signer = cades.GetSignerInfo(0);
        EXPECT_EQ(signer->GetVerifyStatus(), row.bits);
        // The chain was built whatever the attribute said.
        ASSERT_NE(signer->GetVerificationData(), nullptr);
        EXPECT_NE(signer->GetVerificationData()->chain, nullptr);
    }
}

TEST(CadesVerify, SigningCertificateFailures) {
    SignedCades cades;
    cades.Decode(cmstest::OpensslSign("rsa", kContent, {"-nodetach", "-cades"}));
    const SignedCades::SignerInfo* signer = cades.GetSignerInfo(0);
    const X509Certificate rsa = cmstest::PlainCert("rsa");
    EXPECT_EQ(crypttest::FailureOf([&] { signer->VerifySigningCert(signer->GetSigningCertificate(), nullptr); }),
              L"102 SignedCades::SignerInfo - pSignerCert=NULL");
    EXPECT_EQ(crypttest::FailureOf([&] { signer->VerifySigningCert(signer->GetSigningCertificate(), rsa.GetX509()); }),
              L"no exception");
    EXPECT_EQ(
        CodeOf([&] { signer->VerifySigningCert(signer->GetSigningCertificate(), cmstest::PlainCert("ec").GetX509()); }),
        144);
    EXPECT_EQ(CodeOf([&] { signer->VerifySigningCert(QELCrypt2Lib::SigningCertificateAttribute(), rsa.GetX509()); }),
              134);

    // Container and content failures.
    SignedCades empty;
    EXPECT_EQ(CodeOf([&] { empty.Verify(VerifierCades(), SignedCades::cadesTypeNone); }), 115);
    SignedCades detached;
    detached.Decode(cmstest::OpensslSign("rsa", kContent, {"-cades"}));
    EXPECT_EQ(CodeOf([&] { detached.Verify(VerifierCades(), SignedCades::cadesTypeNone); }), 121);
    EXPECT_EQ(CodeOf([&] { detached.VerifyDigest(VerifierCades(), Bytes(), SignedCades::cadesTypeNone); }), 121);
    VerifierCades none;
    none.SetVerifyOption(VerifierCms::cptVerifyNone);
    EXPECT_EQ(CodeOf([&] { detached.VerifyDigest(none, Sha256(B(kContent)), SignedCades::cadesTypeNone); }), 0);
    EXPECT_EQ(detached.GetSignerInfo(0)->GetVerifyStatus(), kSignature | kContentType | kSigningCert);
    EXPECT_EQ(CodeOf([&] { detached.VerifyDigest(none, Sha256(B("other")), SignedCades::cadesTypeNone); }), 136);
}

// ---- time-stamp tokens -------------------------------------------------------------------

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.m_eHashAlg = QELTsp2Lib::TspHash::tspHashSHA256;
        // The authority's certificates start now; its tokens a minute later.
        genTime = std::time(nullptr) + 60;
        tsa.SetTime(genTime);
        digest = Sha256(B("stamped data"));
    }

    // A token of the authority over `digest`: the request from `openssl ts
    // -query`, the answer taken as it comes (the client would refuse the
    // faulty ones).
    Bytes TokenDer(tolvane_testing::TestTsa::Fault fault = tolvane_testing::TestTsa::Fault::None) {
        TempDir dir;
        tolvane_testing::OpensslOutput(
            {"ts", "-query", "-digest", Hex(digest), "-sha256", "-cert", "-out", dir.File("request.tsq")});
        tsa.SetFault(fault);
        Bytes response = B(tsa.Respond(ReadFile(dir.File("request.tsq"))));
        tsa.SetFault(tolvane_testing::TestTsa::Fault::None);
        QELTsp2Lib::TspTimeStamp token;
        token.DecodeFromResponse(response);
        return token.Encode(false);
    }

    // openssl ts -verify of the token over `over` (the authority's root
    // trusted; the TSA certificate only from the token).
    bool OpensslAccepts(const Bytes& token, const Bytes& over) {
        TempDir dir;
        WriteFile(dir.File("token.der"), S(token));
        WriteFile(dir.File("ca.pem"),
                  ReadFile(tsa.Root().pemPath) + ReadFile(PkiFile("root.pem")) + ReadFile(PkiFile("inter.pem")));
        const tolvane_testing::ProcessResult r =
            tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", Hex(over), "-token_in", "-in",
                                  dir.File("token.der"), "-CAfile", dir.File("ca.pem")});
        return r.exitCode == 0 && r.out.find("Verification: OK") != std::string::npos;
    }

    // A token that `openssl cms -sign` makes over an asn1crypto TSTInfo,
    // signed by the signing PKI's `signer` (no time-stamping key purpose).
    Bytes ForeignToken(const Bytes& imprint, const std::string& signer) {
        TempDir dir;
        char when[32];
        const time_t t = genTime;
        struct tm parts;
        gmtime_r(&t, &parts);
        strftime(when, sizeof when, "%Y%m%d%H%M%SZ", &parts);
        Tool({"tstinfo", dir.File("tst.der"), Hex(imprint), when});
        tolvane_testing::OpensslOutput({"cms", "-sign", "-binary", "-nodetach", "-cades", "-econtent_type",
                                        "1.2.840.113549.1.9.16.1.4", "-in", dir.File("tst.der"), "-signer",
                                        PkiFile(signer + ".pem"), "-inkey", PkiFile(signer + ".key"), "-outform", "DER",
                                        "-out", dir.File("token.der")});
        return FileBytes(dir.File("token.der"));
    }

    static TimeStampAttribute Attribute(const Bytes& token) {
        return TimeStampAttribute::CreateFromToken(TimeStampAttribute::timeStampTypeSignature, token);
    }

    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client{tsa};
    time_t genTime = 0;
    Bytes digest;
};

TEST_F(TokenTest, GoodTokenGivesTimeAndChainAsOpensslAgrees) {
    const Bytes token = TokenDer();
    ASSERT_TRUE(OpensslAccepts(token, digest));
    Trust trust(&tsa);
    const TimeStampAttribute attribute = Attribute(token);
    VerifierTimeStamp verifier(&attribute.m_TimeStamp);
    long time = 0;
    X509Chain* chain = nullptr;
    EXPECT_EQ(CodeOf([&] { verifier.VerifyDigest(digest, trust.Verifier(genTime + 1), &time, &chain); }), 0);
    const std::unique_ptr<X509Chain> owned(chain);
    EXPECT_EQ(time, genTime);
    ASSERT_NE(chain, nullptr);
    const auto certificates = chain->EnumCertificates();
    ASSERT_EQ(certificates.GetSize(), 2u);
    EXPECT_EQ(S(certificates[1].Export()), tsa.Root().der);

    // Over the data itself, and through the attribute.
    EXPECT_EQ(CodeOf([&] { verifier.Verify(B("stamped data"), trust.Verifier(genTime + 1), nullptr, nullptr); }), 0);
    EXPECT_EQ(CodeOf([&] { attribute.Verify(B("stamped data"), trust.Verifier(genTime + 1), nullptr, nullptr); }), 0);
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.Verify(Bytes(), trust.Verifier(genTime + 1), nullptr, nullptr); }),
              L"102 TimeStampAttribute - msg.IsEmpty()");
    verifier.Reset();
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.VerifyDigest(digest, trust.Verifier(), nullptr, nullptr); }),
              L"101 _timestamp == NULL");
}

TEST_F(TokenTest, VerifyTimeEdges) {
    const TimeStampAttribute attribute = Attribute(TokenDer());
    Trust trust(&tsa);
    const struct {
        const char* name;
        time_t verifyTime;
        bool compare;
        int code;
    } rows[] = {
        {"equal", genTime, true, 0},
        {"one second before", genTime - 1, true, 158},
        {"one second before, not compared", genTime - 1, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VerifierCades verifier = trust.Verifier(row.verifyTime);
        verifier.SetCompareTimeStampTime(row.compare);
        long time = 0;
        EXPECT_EQ(
            CodeOf([&] { VerifierTimeStamp(&attribute.m_TimeStamp).VerifyDigest(digest, verifier, &time, nullptr); }),
            row.code);
    }
}

TEST_F(TokenTest, FaultyTokensAsOpensslJudgesThem) {
    Trust trust(&tsa);
    Bytes otherDigest = digest;
    otherDigest[0] ^= 1;
    const Bytes good = TokenDer();
    TempDir dir;
    WriteFile(dir.File("good.der"), S(good));
    Tool({"two-signers", dir.File("good.der"), dir.File("two.der")});
    const struct {
        const char* name;
        Bytes token;
        Bytes digest;
        int code;
    } rows[] = {
        {"wrong imprint", TokenDer(tolvane_testing::TestTsa::Fault::WrongImprint), digest, 136},
        {"no TSA certificate", TokenDer(tolvane_testing::TestTsa::Fault::NoTsaCertificate), digest, 114},
        {"signer without timeStamping", ForeignToken(digest, "rsa"), digest, 145},
        // The imprint failure is the first one recorded.
        {"wrong imprint and no timeStamping", ForeignToken(otherDigest, "rsa"), digest, 136},
        {"two SignerInfos", FileBytes(dir.File("two.der")), digest, 114},
        {"digest one byte short", good, Bytes(digest.GetData(), digest.GetSize() - 1), 136},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(OpensslAccepts(row.token, row.digest));
        TimeStampAttribute attribute;
        ASSERT_EQ(CodeOf([&] { attribute = Attribute(row.token); }), 0);
        X509Chain* chain = nullptr;
        EXPECT_EQ(CodeOf([&] {
                      VerifierTimeStamp(&attribute.m_TimeStamp)
                          .VerifyDigest(row.digest, trust.Verifier(genTime + 1), nullptr, &chain);
                  }),
                  row.code);
        delete chain;
    }
}

TEST_F(TokenTest, ChainIsHandedOutWhenTheTsaChainFails) {
    const TimeStampAttribute attribute = Attribute(TokenDer());
    Trust trust(&tsa);
    // The path is built; the revocation check it asks for has no source.
    trust.policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    trust.policy.SetRevocationMode(X509ChainPolicy::revCrl);
    X509Chain* chain = nullptr;
    const int code = CodeOf([&] {
        VerifierTimeStamp(&attribute.m_TimeStamp).VerifyDigest(digest, trust.Verifier(genTime + 1), nullptr, &chain);
    });
    const std::unique_ptr<X509Chain> owned(chain);
    EXPECT_NE(code, 0);
    ASSERT_NE(chain, nullptr);
    EXPECT_FALSE(chain->EnumCertificates().IsEmpty());
}

TEST_F(TokenTest, CadesTimeStampsAreExaminedFromLevelT) {
    SignerCades signer(cmstest::Signer("ec"));
    signer.m_bSignedAttributes = 1;
    signer.m_eIncludeCertificates = QELCrypt2Lib::SignerCms::cptIncludeSignerOnly;
    signer.m_pTspClient = &client;
    SignedCades cades;
    cades.m_aContent = B(kContent);
    cades.Sign(signer, SignedCades::cadesTypeT, false);
    SignedCades read;
    read.Decode(cades.Encode());
    ASSERT_EQ(read.GetSignerInfo(0)->GetCadesType(), SignedCades::cadesTypeT);
    Trust trust(&tsa);
    const unsigned int all = kSignature | kContentType | kSigningCert | kCertificate;
    EXPECT_EQ(CodeOf([&] { read.Verify(trust.Verifier(genTime + 60), SignedCades::cadesTypeNone); }), 0);
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), all | kTimeStamps);
    ASSERT_NE(read.GetSignerInfo(0)->GetTimeStampVerificationData(), nullptr);
    EXPECT_NE(read.GetSignerInfo(0)->GetTimeStampVerificationData()->chain, nullptr);
    EXPECT_EQ(CodeOf([&] { read.Verify(trust.Verifier(genTime + 60), SignedCades::cadesTypeBES); }), 0);
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), all);
    EXPECT_EQ(read.GetSignerInfo(0)->GetTimeStampVerificationData(), nullptr);
    // A token later than the verify time: 158 after the certificate check ran.
    EXPECT_EQ(CodeOf([&] { read.Verify(trust.Verifier(genTime - 1), SignedCades::cadesTypeNone); }), 158);
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), kSignature | kContentType | kSigningCert | kCertificate);

    const tolvane_testing::ProcessResult oracle = cmstest::OpensslVerify(read.Encode(), "", {"-cades"});
    EXPECT_EQ(oracle.exitCode, 0) << oracle.err;
}

}  // namespace
