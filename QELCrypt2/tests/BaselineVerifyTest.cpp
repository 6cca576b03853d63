// Baseline verification with proof of existence, checked against tools we
// did not write: `openssl cms -verify -cades` for the signatures and
// `openssl ts -verify` for every time-stamp token over the bytes it stamps.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CmsTestSupport.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "QELOcsp2/OcspResponse.h"
#include "QELTsp2/TspTimeStamp.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

[[maybe_unused]] const bool kNeedsPython = tolvane_testing::RequireBeforeTests(tolvane_testing::PythonToolNeeds());

using cmstest::OpensslVerify;
using crypttest::FailureOf;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::SignedCades2;
using QELCrypt2Lib::SignerCades;
using QELCrypt2Lib::SignerCms;
using QELCrypt2Lib::TimeStampException;
using QELCrypt2Lib::ValidationDataStore;
using QELCrypt2Lib::VerifierCades;
using QELCrypt2Lib::VerifierCms;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509ChainPolicy;
using QELCrypt2Lib::X509Crl;
using QELCrypt2Lib::X509MemoryStore;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;
using Bytes = qelstd::QELArray<unsigned char>;

const char kContent[] = "baseline verification content";
const unsigned int kSignature = 0x01, kCertificate = 0x02, kContentType = 0x04, kTimeStamps = 0x08, kSigningCert = 0x10,
                   kArchive = 0x20;
const unsigned int kB = kSignature | kCertificate | kContentType | kSigningCert;

Bytes B(const std::string& s) {
    return cmstest::BytesOf(s);
}

int CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const qelstd::QELException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

X509Certificate CertOf(const std::string& der) {
    return X509Certificate(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
}

// `openssl ts -verify` of a token over the bytes it stamps.
tolvane_testing::ProcessResult OpensslTsVerify(const QELTsp2Lib::TspTimeStamp& token, const Bytes& data,
                                               tolvane_testing::TestTsa& tsa) {
    TempDir dir;
    WriteFile(dir.File("token.der"), crypttest::S(token.Encode(false)));
    WriteFile(dir.File("data"), crypttest::S(data));
    return tolvane_testing::Run({"openssl", "ts", "-verify", "-data", dir.File("data"), "-in", dir.File("token.der"),
                                 "-token_in", "-CAfile", tsa.Root().pemPath, "-untrusted", tsa.TsaCert().pemPath});
}

class BaselineVerifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        cmstest::Pki();
        s_tsa = new tolvane_testing::TestTsa();
        s_revocation = new tolvane_testing::TestPki("/C=CZ/O=Tolvane Test/CN=Baseline Verify Revocation Root");
        tolvane_testing::TestPki::CrlOptions options;
        s_crl = new std::string(crypttest::CrlDer(s_revocation->GenCrl("crl", options)));
        const auto responder =
            s_revocation->Issue("responder", "/CN=Baseline Verify OCSP Responder", {"extendedKeyUsage=OCSPSigning"});
        const auto end = s_revocation->Issue("end", "/CN=Baseline Verify End");
        s_ocsp = new std::string(s_revocation->OcspResponse(responder, {end}, {}));
    }
    static void TearDownTestSuite() {
        delete s_tsa;
        delete s_revocation;
        delete s_crl;
        delete s_ocsp;
        s_tsa = nullptr;
        s_revocation = nullptr;
        s_crl = s_ocsp = nullptr;
    }
    void SetUp() override {
        s_tsa->Reset();
        now = std::time(nullptr);
        trust.AddCertificate(cmstest::PlainCert("root"));
        trust.AddCertificate(CertOf(s_tsa->Root().der));
        extra.AddCertificate(cmstest::PlainCert("inter"));
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildSuppliedValData);
        policy.SetRevocationOption(X509ChainPolicy::revCheckNone);
    }

    VerifierCades Verifier(time_t verifyTime, VerifierCms::cptVerifyOption option = VerifierCms::cptVerifyWholeChain) {
        VerifierCades verifier;
        verifier.SetVerifyOption(option);
        verifier.SetChainPolicy(&policy);
        verifier.SetVerifyTime(verifyTime);
        return verifier;
    }

    // A signature of the PKI's rsa signer (or of `certificate`, with its
    // key) at `level` (B or T), read back.
    static Bytes Signature(SignedCades2::cptCadesType level, bool detached, QELTsp2Lib::TspClient* client,
                           SignerCms::cptIncludeCertificates include = SignerCms::cptIncludeSignerOnly,
                           const X509Certificate* certificate = nullptr) {
        SignerCades signer(certificate ? *certificate : cmstest::Signer("rsa"));
        signer.m_eHashAlgorithm = CryptHash::cptHashSHA256;
        signer.m_eIncludeCertificates = include;
        signer.m_pTspClient = client;
        SignedCades2 signature(B(kContent));
        signature.Sign(signer, level, detached);
        return signature.Encode();
    }

    static X509Crl Crl() { return crypttest::CrlOf(*s_crl); }
    static QELOcsp2Lib::OcspResponse Ocsp() { return crypttest::ResponseOf(*s_ocsp); }

    static tolvane_testing::TestTsa* s_tsa;
    static tolvane_testing::TestPki* s_revocation;
    static std::string* s_crl;
    static std::string* s_ocsp;
    time_t now = 0;
    X509MemoryStore trust;
    X509MemoryStore extra;
    X509ChainPolicy policy;
};

tolvane_testing::TestTsa* BaselineVerifyTest::s_tsa = nullptr;
tolvane_testing::TestPki* BaselineVerifyTest::s_revocation = nullptr;
std::string* BaselineVerifyTest::s_crl = nullptr;
std::string* BaselineVerifyTest::s_ocsp = nullptr;

// ---- B and T ------------------------------------------------------------------------------

TEST_F(BaselineVerifyTest, BAndTAgreeWithOpensslAndMoveTheProofOfExistence) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    const time_t stampTime = now + 60;
    s_tsa->SetTime(stampTime);
    const struct {
        const char* name;
        SignedCades2::cptCadesType level;
        bool detached;
        SignedCades2::cptCadesType verifyAt;
        unsigned int bits;
    } rows[] = {
        {"B attached", SignedCades2::cadesTypeB, false, SignedCades2::cadesTypeNone, kB},
        {"T attached", SignedCades2::cadesTypeT, false, SignedCades2::cadesTypeNone, kB | kTimeStamps},
        {"T detached", SignedCades2::cadesTypeT, true, SignedCades2::cadesTypeT, kB | kTimeStamps},
        {"T verified at B", SignedCades2::cadesTypeT, false, SignedCades2::cadesTypeB, kB},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes der = Signature(row.level, row.detached, &client);
        const tolvane_testing::ProcessResult oracle = OpensslVerify(der, row.detached ? kContent : "", {"-cades"});
        EXPECT_EQ(oracle.exitCode, 0) << oracle.err;

        SignedCades2 read(row.detached ? B(kContent) : Bytes());
        read.Decode(der);
        ValidationDataStore store;
        const time_t verifyTime = now + 120;
        EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(verifyTime), &store, row.verifyAt); }), 0);
        const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
        EXPECT_EQ(signer.GetVerifyStatus(), row.bits);
        const bool stamped = (row.bits & kTimeStamps) != 0;
        // The signature value existed at the token's time once the token
        // verified; otherwise at the verify time.
        long poe = 0;
        ASSERT_TRUE(store.GetPOEHash(&signer.GetSignatureValue(), &poe));
        EXPECT_EQ(poe, static_cast<long>(stamped ? stampTime : verifyTime));
        ASSERT_TRUE(store.GetPOECertificate(&signer.GetCertificate(), &poe));
        EXPECT_EQ(poe, static_cast<long>(stamped ? stampTime : verifyTime));
        ASSERT_NE(signer.GetVerificationData(), nullptr);
        ASSERT_NE(signer.GetVerificationData()->verifyTime, nullptr);
        EXPECT_EQ(*signer.GetVerificationData()->verifyTime, static_cast<long>(stamped ? stampTime : verifyTime));
        EXPECT_NE(signer.GetVerificationData()->chain, nullptr);
        EXPECT_EQ(signer.GetTimeStampVerificationData() != nullptr, stamped);
        EXPECT_EQ(signer.GetArchiveTimeStampsV3Data(), nullptr);
        if (stamped) {
            const QELTsp2Lib::TspTimeStamp* token = signer.GetTimeStampVerificationData()->timestamp;
            ASSERT_NE(token, nullptr);
            const tolvane_testing::ProcessResult ts = OpensslTsVerify(*token, signer.GetSignatureValue(), *s_tsa);
            EXPECT_EQ(ts.exitCode, 0) << ts.out << ts.err;
            EXPECT_NE(signer.GetTimeStampVerificationData()->chain, nullptr);
            // The token is later than an earlier verify time: 158, the
            // certificate still checked.
            EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(stampTime - 1), &store, row.verifyAt); }), 158);
            EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), kB);
        }
    }
}

// The views of a decoded message share its signature time stamp's token:
// the first verification takes the token's decoded SignedData over, the
// next one reuses it, and a copy of the attribute taken before keeps its
// token and TSA certificate after the message is gone (`openssl ts -verify`
// still accepts the token, the certificate is the TSA's); another message
// of the same bytes verifies on its own.
TEST_F(BaselineVerifyTest, SharedTokenOutlivesTheMessageItWasDecodedWith) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    s_tsa->SetTime(now + 60);
    const Bytes der = Signature(SignedCades2::cadesTypeT, false, &client);
    const time_t verifyTime = now + 120;
    std::unique_ptr<SignedCades2> read(new SignedCades2);
    read->Decode(der);
    const QELCrypt2Lib::TimeStampAttribute kept = read->GetSignerInfo(0)->GetSignatureTimeStamps()[0];
    const Bytes signatureValue = read->GetSignerInfo(0)->GetSignatureValue();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ValidationDataStore store;
        EXPECT_EQ(CodeOf([&] { read->Verify(Verifier(verifyTime), &store, SignedCades2::cadesTypeNone); }), 0);
        EXPECT_EQ(read->GetSignerInfo(0)->GetVerifyStatus(), kB | kTimeStamps);
    }
    read.reset();

    ASSERT_NE(kept.m_TimeStamp.GetTsaCertificate(), nullptr);
    const Bytes tsaCertificate = kept.m_TimeStamp.GetTsaCertificate()->Export();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tsaCertificate.GetData()), tsaCertificate.GetSize()),
              s_tsa->TsaCert().der);
    const tolvane_testing::ProcessResult ts = OpensslTsVerify(kept.m_TimeStamp, signatureValue, *s_tsa);
    EXPECT_EQ(ts.exitCode, 0) << ts.out << ts.err;

    SignedCades2 again;
    again.Decode(der);
    ValidationDataStore store;
    EXPECT_EQ(CodeOf([&] { again.Verify(Verifier(verifyTime), &store, SignedCades2::cadesTypeNone); }), 0);
    EXPECT_EQ(again.GetSignerInfo(0)->GetVerifyStatus(), kB | kTimeStamps);
}

TEST_F(BaselineVerifyTest, FailuresKeepTheCertificateCheckAndOptionZeroSkipsIt) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    const Bytes der = Signature(SignedCades2::cadesTypeB, true, &client);
    SignedCades2 read(B(kContent));
    read.Decode(der);
    const time_t verifyTime = now + 60;

    // Other content: openssl refuses it too; the chain is still built.
    const tolvane_testing::ProcessResult oracle = OpensslVerify(der, "other content", {"-cades"});
    EXPECT_NE(oracle.exitCode, 0);
    SignedCades2 other(B("other content"));
    other.Decode(der);
    EXPECT_EQ(CodeOf([&] { other.Verify(Verifier(verifyTime), nullptr, SignedCades2::cadesTypeNone); }), 136);
    EXPECT_EQ(other.GetSignerInfo(0)->GetVerifyStatus(), kCertificate);
    EXPECT_NE(other.GetSignerInfo(0)->GetVerificationData()->chain, nullptr);

    // Option 0: no certificate check, no verify time recorded.
    EXPECT_EQ(CodeOf([&] {
                  read.Verify(Verifier(verifyTime, VerifierCms::cptVerifyNone), nullptr, SignedCades2::cadesTypeNone);
              }),
              0);
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), kSignature | kContentType | kSigningCert);
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerificationData()->verifyTime, nullptr);

    // Option 2 without a chain policy, an empty digest.
    VerifierCades noPolicy;
    EXPECT_EQ(FailureOf([&] { read.Verify(noPolicy, nullptr, SignedCades2::cadesTypeNone); }),
              L"102 GetVerifyOption() == VerifierCades::cptVerifyWholeChain && GetChainPolicy() == NULL");
    EXPECT_EQ(CodeOf([&] { read.VerifyDigest(Bytes(), Verifier(verifyTime), nullptr, SignedCades2::cadesTypeB); }),
              121);
    // Detached without content.
    SignedCades2 bare;
    bare.Decode(der);
    EXPECT_EQ(CodeOf([&] { bare.Verify(Verifier(verifyTime), nullptr, SignedCades2::cadesTypeB); }), 121);

    // Only the certificate: at the verify time without a store.
    EXPECT_EQ(CodeOf([&] { read.VerifySignerCertificate(Verifier(verifyTime), nullptr); }), 0);
    EXPECT_EQ(*read.GetSignerInfo(0)->GetVerificationData()->verifyTime, static_cast<long>(verifyTime));
    ValidationDataStore store;
    EXPECT_EQ(CodeOf([&] { read.VerifySignerCertificate(Verifier(verifyTime), &store); }), 0);
    long poe = 0;
    EXPECT_TRUE(store.GetPOECertificate(&read.GetSignerInfo(0)->GetCertificate(), &poe));
    EXPECT_EQ(poe, static_cast<long>(verifyTime));
}

TEST_F(BaselineVerifyTest, SignerCertificateFromTheStoreOrTheVerifierList) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    const Bytes der = Signature(SignedCades2::cadesTypeB, false, &client, SignerCms::cptIncludeNone);
    const X509Certificate signerCertificate = cmstest::PlainCert("rsa");
    const time_t verifyTime = now + 60;
    {
        SignedCades2 read;
        read.Decode(der);
        EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(verifyTime), nullptr, SignedCades2::cadesTypeNone); }), 139);
    }
    {
        // Build mode 6 searches the caller's store.
        SignedCades2 read;
        read.Decode(der);
        ValidationDataStore store;
        store.AddCertificate(&signerCertificate, 0);
        store.AddCertificate(&signerCertificate, 0);
        EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(verifyTime), &store, SignedCades2::cadesTypeNone); }), 0);
        EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), kB);
    }
    {
        // Build mode 5 (1 and 4) searches the verifier's list and uses the
        // caller's store.
        SignedCades2 read;
        read.Decode(der);
        policy.SetChainBuildMode(5);
        VerifierCades verifier = Verifier(verifyTime, VerifierCms::cptVerifyNone);
        qelstd::QELVector<X509Certificate> list;
        list.Add(signerCertificate);
        verifier.SetSignerCertificates(list);
        ValidationDataStore store;
        EXPECT_EQ(CodeOf([&] { read.Verify(verifier, &store, SignedCades2::cadesTypeNone); }), 0);
        long poe = 0;
        EXPECT_TRUE(store.GetPOEHash(&read.GetSignerInfo(0)->GetSignatureValue(), &poe));
        EXPECT_EQ(poe, static_cast<long>(verifyTime));
    }
}

// ---- signature time stamps: newest first ----------------------------------------------------

TEST_F(BaselineVerifyTest, SignatureTimeStampsNewestFirst) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    s_tsa->SetTime(now + 100);
    SignedCades2 signature;
    signature.Decode(Signature(SignedCades2::cadesTypeT, false, &client));
    s_tsa->SetTime(now + 300);
    signature.GetSignerInfo(0)->AddTimeStamp(&client);
    s_tsa->SetTime(now + 200);
    signature.GetSignerInfo(0)->AddTimeStamp(&client);
    SignedCades2 read;
    read.Decode(signature.Encode());
    ASSERT_EQ(read.GetSignerInfo(0)->GetSignatureTimeStamps().GetSize(), 3u);

    // The newest is later than the verify time; the middle one verifies.
    ValidationDataStore store;
    EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(now + 250), &store, SignedCades2::cadesTypeNone); }), 0);
    const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
    EXPECT_EQ(signer.GetVerifyStatus(), kB | kTimeStamps);
    ASSERT_NE(signer.GetTimeStampVerificationData(), nullptr);
    EXPECT_EQ(signer.GetTimeStampVerificationData()->timestamp->GetTime(), now + 200);
    long poe = 0;
    ASSERT_TRUE(store.GetPOEHash(&signer.GetSignatureValue(), &poe));
    EXPECT_EQ(poe, static_cast<long>(now + 200));
    for (const auto& stamp : signer.GetSignatureTimeStamps()) {
        const tolvane_testing::ProcessResult ts =
            OpensslTsVerify(stamp.m_TimeStamp, signer.GetSignatureValue(), *s_tsa);
        EXPECT_EQ(ts.exitCode, 0) << ts.err;
    }

    // All later than the verify time: the oldest one's failure, as a
    // time-stamp failure; no bit 0x08.
    try {
        read.Verify(Verifier(now + 50), nullptr, SignedCades2::cadesTypeNone);
        ADD_FAILURE() << "no failure";
    } catch (const TimeStampException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 158);
    }
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), kB);
    EXPECT_EQ(read.GetSignerInfo(0)->GetTimeStampVerificationData()->timestamp->GetTime(), now + 100);
}

// ---- LT and LTA ---------------------------------------------------------------------------

TEST_F(BaselineVerifyTest, UpgradeToLtAndLtaEndToEnd) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    // The system clock: the TSA certificate is valid from its creation.
    s_tsa->SetTime(0);
    const Bytes t = Signature(SignedCades2::cadesTypeT, false, &client);

    // Nothing to add but certificates: the signer stays below LT, 187
    // before any archive time stamp.
    for (const auto level : {SignedCades2::cadesTypeLT, SignedCades2::cadesTypeLTA}) {
        SignedCades2 read;
        read.Decode(t);
        const int before = s_tsa->Requests();
        EXPECT_EQ(FailureOf([&] { read.Upgrade(level, &client, &policy); }),
                  L"187 SignedCades2::SignerInfo - validation data not present");
        EXPECT_EQ(s_tsa->Requests(), before);
        EXPECT_TRUE(read.GetSignerInfo(0)->GetArchiveTimeStampsV3().IsEmpty());
    }
    // Without chain policy the verification cannot run.
    {
        SignedCades2 read;
        read.Decode(t);
        EXPECT_EQ(CodeOf([&] { read.Upgrade(SignedCades2::cadesTypeLT, &client, nullptr); }), 102);
    }

    // A CRL in the message (build mode 6 puts it into the store), then LT
    // and LTA.
    SignedCades2 read;
    read.Decode(t);
    read.AddCrls(qelstd::QELVector<X509Crl>{Crl()});
    SignedCades2 withCrl;
    withCrl.Decode(read.Encode());
    ASSERT_EQ(CodeOf([&] { withCrl.Upgrade(SignedCades2::cadesTypeLT, &client, &policy); }), 0);
    EXPECT_EQ(withCrl.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLT);
    ASSERT_EQ(CodeOf([&] { withCrl.Upgrade(SignedCades2::cadesTypeLTA, &client, &policy); }), 0);
    const Bytes lta = withCrl.Encode();
    const tolvane_testing::ProcessResult oracle = OpensslVerify(lta, "", {"-cades"});
    EXPECT_EQ(oracle.exitCode, 0) << oracle.err;

    SignedCades2 final;
    final.Decode(lta);
    ASSERT_EQ(final.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLTA);
    const struct {
        const char* name;
        uint32_t mode;
    } modes[] = {{"build mode 6", X509ChainPolicy::cptChainBuildSuppliedValData}, {"build mode 5", 5}};
    for (const auto& row : modes) {
        SCOPED_TRACE(row.name);
        policy.SetChainBuildMode(row.mode);
        ValidationDataStore store;
        EXPECT_EQ(CodeOf([&] { final.Verify(Verifier(now + 180), &store, SignedCades2::cadesTypeNone); }), 0);
        const SignedCades2::SignerInfo& signer = *final.GetSignerInfo(0);
        EXPECT_EQ(signer.GetVerifyStatus(), kB | kTimeStamps | kArchive);
        ASSERT_NE(signer.GetArchiveTimeStampsV3Data(), nullptr);
        ASSERT_EQ(signer.GetArchiveTimeStampsV3Data()->GetSize(), 1u);
        const auto& entry = (*signer.GetArchiveTimeStampsV3Data())[0];
        EXPECT_EQ(entry.exception, nullptr);
        EXPECT_NE(entry.chain, nullptr);
        ASSERT_NE(entry.timestamp, nullptr);
        const long archiveTime = static_cast<long>(entry.timestamp->GetTime());
        const long stampTime = static_cast<long>(signer.GetSignatureTimeStamps()[0].m_TimeStamp.GetTime());
        EXPECT_LE(stampTime, archiveTime);
        // The signature value: the T token's time; the archive token: the
        // verify time.
        long poe = 0;
        ASSERT_TRUE(store.GetPOEHash(&signer.GetSignatureValue(), &poe));
        EXPECT_EQ(poe, stampTime);
        ASSERT_TRUE(store.GetPOEArchiveTimeStamp(entry.timestamp, &poe));
        EXPECT_EQ(poe, static_cast<long>(now + 180));
        // The signature time stamp is covered by the archive one.
        ASSERT_TRUE(store.GetPOESignatureTimeStamp(&signer.GetSignatureTimeStamps()[0].m_TimeStamp, &poe));
        EXPECT_EQ(poe, archiveTime);
        if (row.mode == X509ChainPolicy::cptChainBuildSuppliedValData) {
            const X509Crl crl = Crl();
            EXPECT_TRUE(store.GetPOECrl(&crl, &poe));
            EXPECT_EQ(poe, archiveTime);
        }
    }
}

}  // namespace

namespace {

// ---- damaged archive time stamps ------------------------------------------------------------

std::vector<std::string> BaselineTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", cmstest::TestToolPath("baseline_tool.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult r = tolvane_testing::Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return cmstest::SplitLines(r.out);
}

// ---- tokens without a signing time ------------------------------------------------------------

// The TSA's response with the signing time taken out of its token's signer,
// signed again with the TSA's key by cades_verify_tool.py (which fails when
// there was none to take out).
std::string WithoutSigningTime(const std::string& response, const std::string& tsaKey) {
    TempDir dir;
    WriteFile(dir.File("in.tsr"), response);
    const tolvane_testing::ProcessResult r =
        tolvane_testing::Run({"/usr/bin/python3", cmstest::TestToolPath("cades_verify_tool.py"), "no-signing-time",
                              dir.File("in.tsr"), tsaKey, dir.File("out.tsr")});
    if (r.exitCode != 0)
        throw std::runtime_error("cades_verify_tool.py no-signing-time: " + r.err);
    return tolvane_testing::ReadFile(dir.File("out.tsr"));
}

// RFC 3161 tokens need no signing time and most authorities send none: a
// signature time stamp and archive time stamps of such an authority verify
// at T, LT and LTA, and raising the signature to LT (which verifies it)
// works. openssl ts -verify judges every token over the bytes it stamps.
TEST_F(BaselineVerifyTest, TokensWithoutSigningTimeVerifyAtEveryLevel) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    s_tsa->SetTime(0);
    const std::string tsaKey = s_tsa->TsaCert().keyPath;
    s_tsa->SetResponseEdit([&](const std::string& response) { return WithoutSigningTime(response, tsaKey); });
    const Bytes t = Signature(SignedCades2::cadesTypeT, false, &client);
    SignedCades2 withCrl;
    withCrl.Decode(t);
    withCrl.AddCrls(qelstd::QELVector<X509Crl>{Crl()});
    SignedCades2 raised;
    raised.Decode(withCrl.Encode());
    ASSERT_EQ(CodeOf([&] { raised.Upgrade(SignedCades2::cadesTypeLT, &client, &policy); }), 0);
    const Bytes lt = raised.Encode();
    ASSERT_EQ(CodeOf([&] { raised.Upgrade(SignedCades2::cadesTypeLTA, &client, &policy); }), 0);
    const Bytes lta = raised.Encode();
    s_tsa->SetResponseEdit(nullptr);

    const struct {
        const char* name;
        const Bytes& der;
        SignedCades2::cptCadesType level;
        unsigned int bits;
    } rows[] = {
        {"T", t, SignedCades2::cadesTypeT, kB | kTimeStamps},
        {"LT", lt, SignedCades2::cadesTypeLT, kB | kTimeStamps},
        {"LTA", lta, SignedCades2::cadesTypeLTA, kB | kTimeStamps | kArchive},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SignedCades2 read;
        read.Decode(row.der);
        const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
        ASSERT_EQ(signer.GetBaselineType(), row.level);
        ValidationDataStore store;
        EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(now + 180), &store, SignedCades2::cadesTypeNone); }), 0);
        EXPECT_EQ(signer.GetVerifyStatus(), row.bits);
        ASSERT_EQ(signer.GetSignatureTimeStamps().GetSize(), 1u);
        const tolvane_testing::ProcessResult ts =
            OpensslTsVerify(signer.GetSignatureTimeStamps()[0].m_TimeStamp, signer.GetSignatureValue(), *s_tsa);
        EXPECT_EQ(ts.exitCode, 0) << ts.out << ts.err;
    }
    // The archive token over the imprint asn1crypto recomputes.
    WriteFile(dir.File("lta.der"), crypttest::S(lta));
    const std::vector<std::string> archive = BaselineTool({"archive", dir.File("lta.der"), "0", dir.Path()});
    ASSERT_EQ(archive.size(), 1u);
    std::istringstream fields(archive[0]);
    std::string kind, index, path, algorithm, imprint, recomputed;
    fields >> kind >> index >> path >> algorithm >> imprint >> recomputed;
    EXPECT_EQ(imprint, recomputed);
    const tolvane_testing::ProcessResult ts =
        tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", imprint, "-in", path, "-token_in", "-CAfile",
                              s_tsa->Root().pemPath, "-untrusted", s_tsa->TsaCert().pemPath});
    EXPECT_EQ(ts.exitCode, 0) << ts.out << ts.err;
}

TEST_F(BaselineVerifyTest, DamagedArchiveTokensStayInTheirEntries) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    SignedCades2 t;
    t.Decode(Signature(SignedCades2::cadesTypeT, false, &client));
    t.AddCrls(qelstd::QELVector<X509Crl>{Crl()});
    SignedCades2 signature;
    signature.Decode(t.Encode());
    ASSERT_EQ(CodeOf([&] { signature.Upgrade(SignedCades2::cadesTypeLTA, &client, &policy); }), 0);
    // The newer archive time stamp with SHA-512.
    client.m_eHashAlg = QELTsp2Lib::TspHash::tspHashSHA512;
    ASSERT_EQ(CodeOf([&] { signature.Upgrade(SignedCades2::cadesTypeLTA, &client, &policy); }), 0);
    const Bytes lta = signature.Encode();

    TempDir dir;
    WriteFile(dir.File("lta.der"), crypttest::S(lta));
    // Each archive token passes openssl over the imprint asn1crypto
    // recomputes from the stored bytes.
    const std::vector<std::string> tokens = BaselineTool({"archive", dir.File("lta.der"), "0", dir.Path()});
    ASSERT_EQ(tokens.size(), 2u);
    for (const std::string& line : tokens) {
        std::istringstream fields(line);
        std::string kind, index, path, algorithm, imprint, recomputed, indexCheck;
        fields >> kind >> index >> path >> algorithm >> imprint >> recomputed >> indexCheck;
        EXPECT_EQ(imprint, recomputed) << line;
        const tolvane_testing::ProcessResult ts =
            tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", imprint, "-in", path, "-token_in", "-CAfile",
                                  s_tsa->Root().pemPath, "-untrusted", s_tsa->TsaCert().pemPath});
        EXPECT_EQ(ts.exitCode, 0) << line << ts.out << ts.err;
    }

    const struct {
        const char* kind;
        int newest;  // the code in the newest entry (-1: any failure)
        int oldest;  // the code in the oldest entry (0: verified)
    } rows[] = {
        {"none", 0, 0},
        {"token-signature", -1, 0},
        {"two-index", 157, 0},
        {"v1-index", 162, 0},
        // Both indexes list the removed certificate.
        {"drop-cert", 159, 159},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        Bytes der = lta;
        if (std::string(row.kind) != "none") {
            BaselineTool({"damage", dir.File("lta.der"), "0", dir.File("damaged.der"), row.kind});
            der = B(tolvane_testing::ReadFile(dir.File("damaged.der")));
        }
        SignedCades2 read;
        read.Decode(der);
        ASSERT_EQ(read.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLTA);
        ValidationDataStore store;
        // A failed archive time stamp does not end the call.
        EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(now + 180), &store, SignedCades2::cadesTypeNone); }), 0);
        const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
        const bool clean = row.newest == 0 && row.oldest == 0;
        EXPECT_EQ(signer.GetVerifyStatus(), kB | kTimeStamps | (clean ? kArchive : 0));
        ASSERT_NE(signer.GetArchiveTimeStampsV3Data(), nullptr);
        ASSERT_EQ(signer.GetArchiveTimeStampsV3Data()->GetSize(), 2u);
        const auto codeIn = [&](size_t i) {
            const auto* e = (*signer.GetArchiveTimeStampsV3Data())[i].exception;
            return e ? e->GetErrorNumber() : 0;
        };
        if (row.newest < 0)
            EXPECT_NE(codeIn(1), 0);
        else
            EXPECT_EQ(codeIn(1), row.newest);
        EXPECT_EQ(codeIn(0), row.oldest);
        // The newest entry is the SHA-512 token.
        EXPECT_EQ((*signer.GetArchiveTimeStampsV3Data())[1].timestamp->GetMessageImprint().m_eHashAlg,
                  QELTsp2Lib::TspHash::tspHashSHA512);
    }
}

// Archive time stamps whose token carries a first-version index, made
// outside the library: asn1crypto builds the index (with or without
// hashIndAlgorithm) and the archive hash over it, the authority stamps that
// hash, and the token with the index is spliced into the message. `openssl
// ts -verify` judges each token over the imprint asn1crypto recomputes. The
// index's hashes use its named algorithm, SHA-256 when it names none; the
// token's imprint must use the same one.
TEST_F(BaselineVerifyTest, FirstVersionIndexHashesWithItsNamedAlgorithm) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    SignedCades2 t;
    t.Decode(Signature(SignedCades2::cadesTypeT, false, &client));
    t.AddCrls(qelstd::QELVector<X509Crl>{Crl()});
    TempDir dir;
    WriteFile(dir.File("lt.der"), crypttest::S(t.Encode()));

    const struct {
        const char* name;
        const char* algorithm;  // of the index's hashes and of the token
        bool named;             // the index carries hashIndAlgorithm
        const char* tokenAlgorithm;
        int code;  // in the archive entry
    } rows[] = {
        {"SHA-512 named", "sha512", true, "sha512", 0},
        {"SHA-256 named although it is the default", "sha256", true, "sha256", 0},
        {"none named: SHA-256", "sha256", false, "sha256", 0},
        {"none named under a SHA-512 token", "sha256", false, "sha512", 162},
        {"SHA-384 named under a SHA-512 token", "sha384", true, "sha512", 162},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> make{"make-index",       "v1", row.algorithm,
                                      dir.File("lt.der"), "0",  dir.File("index.der")};
        if (row.named)
            make.push_back("with-algorithm");
        BaselineTool(make);
        const std::vector<std::string> hash =
            BaselineTool({"archive-hash", dir.File("lt.der"), "0", dir.File("index.der"), row.tokenAlgorithm});
        ASSERT_EQ(hash.size(), 1u);
        const tolvane_testing::ProcessResult query =
            tolvane_testing::Run({"openssl", "ts", "-query", "-digest", hash[0], std::string("-") + row.tokenAlgorithm,
                                  "-cert", "-no_nonce", "-out", dir.File("request.der")});
        ASSERT_EQ(query.exitCode, 0) << query.err;
        WriteFile(dir.File("response.der"), s_tsa->Respond(tolvane_testing::ReadFile(dir.File("request.der"))));
        BaselineTool({"attach-ats", dir.File("lt.der"), "0", dir.File("response.der"), dir.File("index.der"),
                      dir.File("lta.der")});

        const std::vector<std::string> archive = BaselineTool({"archive", dir.File("lta.der"), "0", dir.Path()});
        ASSERT_EQ(archive.size(), 1u);
        std::istringstream fields(archive[0]);
        std::string kind, index, path, algorithm, imprint, recomputed, indexCheck;
        fields >> kind >> index >> path >> algorithm >> imprint >> recomputed >> indexCheck;
        EXPECT_EQ(imprint, recomputed);
        EXPECT_EQ(indexCheck, "index-ok");
        const tolvane_testing::ProcessResult ts =
            tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", imprint, "-in", path, "-token_in", "-CAfile",
                                  s_tsa->Root().pemPath, "-untrusted", s_tsa->TsaCert().pemPath});
        EXPECT_EQ(ts.exitCode, 0) << ts.out << ts.err;

        SignedCades2 read;
        read.Decode(B(tolvane_testing::ReadFile(dir.File("lta.der"))));
        ASSERT_EQ(read.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLTA);
        ValidationDataStore store;
        EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(now + 180), &store, SignedCades2::cadesTypeNone); }), 0);
        const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
        EXPECT_EQ(signer.GetVerifyStatus(), kB | kTimeStamps | (row.code == 0 ? kArchive : 0));
        ASSERT_NE(signer.GetArchiveTimeStampsV3Data(), nullptr);
        ASSERT_EQ(signer.GetArchiveTimeStampsV3Data()->GetSize(), 1u);
        const auto* failure = (*signer.GetArchiveTimeStampsV3Data())[0].exception;
        EXPECT_EQ(failure ? static_cast<int>(failure->GetErrorNumber()) : 0, row.code);
    }
}

}  // namespace

namespace {

// ---- the long-term table ------------------------------------------------------------------

TEST_F(BaselineVerifyTest, LongTermTableOverThreeAuthorities) {
    // T by the first authority (10 days), LTA by the second (20 days),
    // LTA again by the third (60 days).
    tolvane_testing::TestTsa first(10), second(20), third(60);
    for (tolvane_testing::TestTsa* tsa : {&first, &second, &third})
        trust.AddCertificate(CertOf(tsa->Root().der));
    tolvane_testing::TestTsaClient firstClient(first), secondClient(second), thirdClient(third);
    SignedCades2 t;
    t.Decode(Signature(SignedCades2::cadesTypeT, false, &firstClient));
    t.AddCrls(qelstd::QELVector<X509Crl>{Crl()});
    SignedCades2 signature;
    signature.Decode(t.Encode());
    ASSERT_EQ(CodeOf([&] { signature.Upgrade(SignedCades2::cadesTypeLTA, &secondClient, &policy); }), 0);
    ASSERT_EQ(CodeOf([&] { signature.Upgrade(SignedCades2::cadesTypeLTA, &thirdClient, &policy); }), 0);
    const Bytes lta = signature.Encode();
    EXPECT_EQ(OpensslVerify(lta, "", {"-cades"}).exitCode, 0);

    const long day = 24 * 3600;
    const struct {
        const char* name;
        long offset;
        int code;
        bool verified;
    } rows[] = {
        {"all certificates valid", 5 * day, 0, true},
        // The first TSA certificate has expired: the second archive time
        // stamp proves the signature time stamp existed before.
        {"first TSA expired", 15 * day, 0, true},
        // The second has expired too: the newest stamp proves the older
        // archive time stamp, so verifying it first (at the verify time)
        // would have failed where this passes.
        {"second TSA expired", 25 * day, 0, true},
        {"every TSA expired", 65 * day, 118, false},
    };
    // Fresh messages first; then one message verified again and again, last
    // row first, must give the same verdicts (it decodes its tokens once and
    // keeps them).
    SignedCades2 reused;
    reused.Decode(lta);
    const size_t count = sizeof rows / sizeof rows[0];
    for (size_t step = 0; step < 2 * count; ++step) {
        const bool again = step >= count;
        const auto& row = rows[again ? 2 * count - 1 - step : step];
        SCOPED_TRACE(std::string(row.name) + (again ? ", same message again" : ""));
        SignedCades2 fresh;
        if (!again)
            fresh.Decode(lta);
        SignedCades2& read = again ? reused : fresh;
        ValidationDataStore store;
        EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(now + row.offset), &store, SignedCades2::cadesTypeNone); }),
                  row.code);
        const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
        ASSERT_NE(signer.GetArchiveTimeStampsV3Data(), nullptr);
        ASSERT_EQ(signer.GetArchiveTimeStampsV3Data()->GetSize(), 2u);
        for (const auto& entry : *signer.GetArchiveTimeStampsV3Data())
            EXPECT_EQ(entry.exception == nullptr, row.verified);
        const long stampTime = static_cast<long>(signer.GetSignatureTimeStamps()[0].m_TimeStamp.GetTime());
        long poe = 0;
        ASSERT_TRUE(store.GetPOEHash(&signer.GetSignatureValue(), &poe));
        if (row.verified) {
            EXPECT_EQ(signer.GetVerifyStatus(), kB | kTimeStamps | kArchive);
            // The POE of the signature value: the T token's genTime.
            EXPECT_EQ(poe, stampTime);
            EXPECT_EQ(*signer.GetVerificationData()->verifyTime, stampTime);
        } else {
            EXPECT_EQ(signer.GetVerifyStatus() & (kTimeStamps | kArchive), 0u);
            EXPECT_EQ(poe, static_cast<long>(now + row.offset));
        }
    }
}

}  // namespace

namespace {

// ---- a time-stamp token as baseline signature -----------------------------------------------

TEST_F(BaselineVerifyTest, TokenSignerIsCheckedForTimeStampSigning) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    SignedCades2 signature;
    signature.Decode(Signature(SignedCades2::cadesTypeT, false, &client));
    SignedCades2 token;
    token.Decode(signature.GetSignerInfo(0)->GetSignatureTimeStamps()[0].m_TimeStamp.Encode(true));
    ASSERT_EQ(token.GetSignerInfoCount(), 1u);
    ValidationDataStore store;
    // TSTInfo content: the chain for time-stamp signing, no policy.
    EXPECT_EQ(CodeOf([&] { token.Verify(Verifier(now + 60), &store, SignedCades2::cadesTypeNone); }), 0);
    EXPECT_EQ(token.GetSignerInfo(0)->GetVerifyStatus() & (kSignature | kCertificate | kContentType),
              kSignature | kCertificate | kContentType);
    EXPECT_EQ(token.GetSignerInfo(0)->GetSignaturePolicy(), nullptr);
    // The certificate alone is checked for the policy's own purpose, which
    // a time-stamping-only certificate does not serve.
    EXPECT_NE(CodeOf([&] { token.VerifySignerCertificate(Verifier(now + 60), &store); }), 0);
}

}  // namespace

namespace {

// ---- lookups from index hashes --------------------------------------------------------------

TEST_F(BaselineVerifyTest, IndexHashesLeadBackToTheirItems) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    SignedCades2 t;
    t.Decode(Signature(SignedCades2::cadesTypeT, false, &client));
    t.AddCrls(qelstd::QELVector<X509Crl>{Crl()});
    SignedCades2 signature;
    signature.Decode(t.Encode());
    ASSERT_EQ(CodeOf([&] { signature.Upgrade(SignedCades2::cadesTypeLTA, &client, &policy); }), 0);
    SignedCades2 read;
    read.Decode(signature.Encode());
    const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
    EXPECT_EQ(FailureOf([&] { signer.GetATSHashIndexV3(); }), L"156 0.4.0.19122.1.5");

    // The index the archive token's signer carries.
    SignedCades2 token;
    token.Decode(signer.GetArchiveTimeStampsV3()[0].m_TimeStamp.Encode(true));
    const QELCrypt2Lib::ATSHashIndexV3Attribute index =
        token.GetSignerInfo(0)->ParseATSHashIndexV3(token.GetSignerInfo(0)->GetATSHashIndexV3());
    const CryptHash::cptHashAlgorithm algorithm = index.GetHashAlgorithm();
    ASSERT_EQ(index.GetCertificatesHashIndex().GetSize(), read.GetCertificates().GetSize());
    for (size_t i = 0; i < index.GetCertificatesHashIndex().GetSize(); ++i)
        EXPECT_EQ(signer.FindCertificate(index.GetCertificatesHashIndex()[i], algorithm), &read.GetCertificates()[i]);
    ASSERT_EQ(index.GetCrlsHashIndex().GetSize(), 1u);
    EXPECT_EQ(signer.FindCrl(index.GetCrlsHashIndex()[0], algorithm), &read.GetCrls()[0]);
    EXPECT_EQ(signer.FindOcspResponse(index.GetCrlsHashIndex()[0], algorithm), nullptr);
    // The unsigned attributes before the archive time stamp: the signature
    // time stamp among them.
    const auto& attrs = index.GetUnsignedAttrValuesHashIndex();
    ASSERT_FALSE(attrs.IsEmpty());
    bool stampFound = false;
    for (const auto& hash : attrs) {
        EXPECT_NE(signer.FindUnsignedAttribute(hash, algorithm), nullptr);
        if (const QELTsp2Lib::TspTimeStamp* stamp = signer.FindSignatureTimeStamp(hash, algorithm)) {
            EXPECT_EQ(stamp, &signer.GetSignatureTimeStamps()[0].m_TimeStamp);
            stampFound = true;
        }
        EXPECT_EQ(signer.FindArchiveTimeStampV3(hash, algorithm), nullptr);
    }
    EXPECT_TRUE(stampFound);
    const Bytes other = B(std::string(32, '\x11'));
    EXPECT_EQ(signer.FindCertificate(other, algorithm), nullptr);
    EXPECT_EQ(signer.FindUnsignedAttribute(other, algorithm), nullptr);
    EXPECT_EQ(FailureOf([&] { signer.ParseATSHashIndexV3(nullptr); }), L"102 SignedCades2::SignerInfo - pAttr = NULL");
}

}  // namespace

namespace {

// The hashes asn1crypto prints for `kind` ("cert", "ocsp", ...): the second
// field of each line of that kind, as bytes; the third field when `third`.
std::vector<Bytes> ToolHashes(const std::vector<std::string>& lines, const std::string& kind, bool third = false) {
    std::vector<Bytes> out;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string k, hash, rest;
        fields >> k >> hash >> rest;
        if (k == kind)
            out.push_back(B(tolvane_testing::FromHex(third ? rest : hash)));
    }
    return out;
}

TEST_F(BaselineVerifyTest, CertificateListedTwiceIsFoundAtItsFirstCopy) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    SignedCades2 b;
    b.Decode(Signature(SignedCades2::cadesTypeB, false, &client));
    ASSERT_TRUE(b.AddCertificates(qelstd::QELVector<X509Certificate>{cmstest::PlainCert("inter")}));
    TempDir dir;
    WriteFile(dir.File("b.der"), crypttest::S(b.Encode()));
    // The first stored certificate once more (asn1crypto: the library adds
    // no certificate that the message holds already).
    BaselineTool({"damage", dir.File("b.der"), "0", dir.File("dup.der"), "dup-cert"});
    SignedCades2 read;
    read.Decode(B(tolvane_testing::ReadFile(dir.File("dup.der"))));
    ASSERT_EQ(read.GetCertificates().GetSize(), 3u);
    const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);

    // The hashes an index lists, in stored order (DER orders the SET): the
    // hash of both copies leads to the first one.
    const std::vector<Bytes> hashes = ToolHashes(BaselineTool({"entries", dir.File("dup.der"), "0", "sha256"}), "cert");
    ASSERT_EQ(hashes.size(), 3u);
    size_t copies = 0;
    for (size_t i = 0; i < hashes.size(); ++i) {
        SCOPED_TRACE(i);
        size_t first = 0;
        while (crypttest::S(hashes[first]) != crypttest::S(hashes[i]))
            ++first;
        copies += first != i;
        EXPECT_EQ(signer.FindCertificate(hashes[i], CryptHash::cptHashSHA256), &read.GetCertificates()[first]);
    }
    EXPECT_EQ(copies, 1u);
    // The duplicate changes nothing for the verification.
    EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(now + 60), nullptr, SignedCades2::cadesTypeNone); }), 0);
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), kB);
}

TEST_F(BaselineVerifyTest, OcspEntryHashLeadsBackToTheParsedResponse) {
    tolvane_testing::TestTsaClient client(*s_tsa);
    SignedCades2 t;
    t.Decode(Signature(SignedCades2::cadesTypeT, false, &client));
    // The LT step writes the OCSP response as other revocation information
    // (RFC 5940) beside the CRL.
    ValidationDataStore data;
    const X509Crl crl = Crl();
    const QELOcsp2Lib::OcspResponse ocsp = Ocsp();
    data.AddCrl(&crl, 0);
    data.AddOcsp(&ocsp, 0);
    t.GetSignerInfo(0)->AddValidationData(data);
    SignedCades2 signature;
    signature.Decode(t.Encode());
    ASSERT_EQ(CodeOf([&] { signature.Upgrade(SignedCades2::cadesTypeLTA, &client, &policy); }), 0);
    const Bytes lta = signature.Encode();
    SignedCades2 read;
    read.Decode(lta);
    ASSERT_EQ(read.GetOcspResponses().GetSize(), 1u);
    ASSERT_EQ(read.GetCrls().GetSize(), 1u);
    const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);

    // The index of the archive token lists the OCSP entry as asn1crypto
    // hashes it.
    SignedCades2 token;
    token.Decode(signer.GetArchiveTimeStampsV3()[0].m_TimeStamp.Encode(true));
    const QELCrypt2Lib::ATSHashIndexV3Attribute index =
        token.GetSignerInfo(0)->ParseATSHashIndexV3(token.GetSignerInfo(0)->GetATSHashIndexV3());
    ASSERT_EQ(index.GetHashAlgorithm(), CryptHash::cptHashSHA256);
    TempDir dir;
    WriteFile(dir.File("lta.der"), crypttest::S(lta));
    const std::vector<std::string> entries = BaselineTool({"ocsp-entries", dir.File("lta.der"), "sha256"});
    const std::vector<Bytes> ocspHashes = ToolHashes(entries, "ocsp");
    ASSERT_EQ(ocspHashes.size(), 1u);
    const Bytes& ocspHash = ocspHashes[0];
    const auto& listed = index.GetCrlsHashIndex();
    ASSERT_EQ(listed.GetSize(), 2u);
    EXPECT_TRUE(crypttest::S(listed[0]) == crypttest::S(ocspHash) || crypttest::S(listed[1]) == crypttest::S(ocspHash));

    const QELOcsp2Lib::OcspResponse* found = signer.FindOcspResponse(ocspHash, CryptHash::cptHashSHA256);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &read.GetOcspResponses()[0]);
    EXPECT_EQ(crypttest::S(found->Encode()), *s_ocsp);
    EXPECT_EQ(crypttest::S(found->Encode()), crypttest::S(ToolHashes(entries, "ocsp", true)[0]));
    EXPECT_EQ(signer.FindCrl(ocspHash, CryptHash::cptHashSHA256), nullptr);
    // The CRL's entry, no entry, the hash under another algorithm: nothing.
    for (const Bytes& hash : listed) {
        if (crypttest::S(hash) == crypttest::S(ocspHash))
            continue;
        EXPECT_EQ(signer.FindCrl(hash, CryptHash::cptHashSHA256), &read.GetCrls()[0]);
        EXPECT_EQ(signer.FindOcspResponse(hash, CryptHash::cptHashSHA256), nullptr);
    }
    EXPECT_EQ(signer.FindOcspResponse(B(std::string(32, '\x11')), CryptHash::cptHashSHA256), nullptr);
    const std::vector<Bytes> sha512 = ToolHashes(BaselineTool({"ocsp-entries", dir.File("lta.der"), "sha512"}), "ocsp");
    ASSERT_EQ(sha512.size(), 1u);
    EXPECT_EQ(signer.FindOcspResponse(sha512[0], CryptHash::cptHashSHA512), found);
    EXPECT_EQ(signer.FindOcspResponse(sha512[0], CryptHash::cptHashSHA256), nullptr);

    // The same response under another format: the container parses no OCSP
    // response, and the entry's hash finds none.
    BaselineTool({"damage", dir.File("lta.der"), "0", dir.File("scvp.der"), "ocsp-format"});
    SignedCades2 relabelled;
    relabelled.Decode(B(tolvane_testing::ReadFile(dir.File("scvp.der"))));
    EXPECT_TRUE(relabelled.GetOcspResponses().IsEmpty());
    const std::vector<Bytes> other =
        ToolHashes(BaselineTool({"ocsp-entries", dir.File("scvp.der"), "sha256"}), "other");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(relabelled.GetSignerInfo(0)->FindOcspResponse(other[0], CryptHash::cptHashSHA256), nullptr);
}

TEST_F(BaselineVerifyTest, OcspResponseStoredAsBasicResponseIsReadHashedAsStoredAndArchived) {
    // RFC 5940 stores an OCSPResponse under id-ri-ocsp-response; other
    // writers store only its BasicOCSPResponse under id-pkix-ocsp-basic
    // (RFC 6960). Both forms are read, and the archive time stamp's index
    // lists the crls entry as stored.
    tolvane_testing::TestTsaClient client(*s_tsa);
    s_tsa->SetTime(0);
    TempDir dir;
    const X509Crl crl = Crl();
    const QELOcsp2Lib::OcspResponse ocsp = Ocsp();
    const auto withValidationData = [&](const Bytes& t, bool addCrl) {
        SignedCades2 read;
        read.Decode(t);
        ValidationDataStore data;
        if (addCrl)
            data.AddCrl(&crl, 0);
        data.AddOcsp(&ocsp, 0);
        read.GetSignerInfo(0)->AddValidationData(data);
        return read.Encode();
    };
    const Bytes t = Signature(SignedCades2::cadesTypeT, false, &client);
    WriteFile(dir.File("lt.der"), crypttest::S(withValidationData(t, true)));
    WriteFile(dir.File("ocsp-only.der"), crypttest::S(withValidationData(t, false)));
    for (const char* name : {"lt", "ocsp-only"})
        BaselineTool({"damage", dir.File(std::string(name) + ".der"), "0", dir.File(std::string(name) + "-basic.der"),
                      "ocsp-basic"});

    const struct {
        const char* name;
        const char* file;
        const char* kind;  // the label baseline_tool.py gives the entry
    } rows[] = {{"id-ri-ocsp-response", "lt", "ocsp"}, {"id-pkix-ocsp-basic", "lt-basic", "basic"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes lt = B(tolvane_testing::ReadFile(dir.File(std::string(row.file) + ".der")));
        const std::vector<std::string> stored =
            BaselineTool({"ocsp-entries", dir.File(std::string(row.file) + ".der"), "sha256"});
        ASSERT_EQ(ToolHashes(stored, row.kind).size(), 1u);
        EXPECT_EQ(OpensslVerify(lt, "", {"-cades"}).exitCode, 0);

        // Parsed and counted: the same OCSPResponse in both forms.
        SignedCades2 signature;
        signature.Decode(lt);
        ASSERT_EQ(signature.GetOcspResponses().GetSize(), 1u);
        EXPECT_EQ(crypttest::S(signature.GetOcspResponses()[0].Encode()), *s_ocsp);
        ASSERT_EQ(CodeOf([&] { signature.Upgrade(SignedCades2::cadesTypeLTA, &client, &policy); }), 0);
        const Bytes lta = signature.Encode();
        EXPECT_EQ(OpensslVerify(lta, "", {"-cades"}).exitCode, 0);

        // The index lists the stored entry as asn1crypto hashes it, and
        // that hash leads back to the parsed response.
        WriteFile(dir.File("lta.der"), crypttest::S(lta));
        const std::vector<Bytes> hashes =
            ToolHashes(BaselineTool({"ocsp-entries", dir.File("lta.der"), "sha256"}), row.kind);
        ASSERT_EQ(hashes.size(), 1u);
        SignedCades2 read;
        read.Decode(lta);
        ASSERT_EQ(read.GetOcspResponses().GetSize(), 1u);
        const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
        SignedCades2 token;
        token.Decode(signer.GetArchiveTimeStampsV3()[0].m_TimeStamp.Encode(true));
        const QELCrypt2Lib::ATSHashIndexV3Attribute index =
            token.GetSignerInfo(0)->ParseATSHashIndexV3(token.GetSignerInfo(0)->GetATSHashIndexV3());
        const auto& listed = index.GetCrlsHashIndex();
        ASSERT_EQ(listed.GetSize(), 2u);
        EXPECT_TRUE(crypttest::S(listed[0]) == crypttest::S(hashes[0]) ||
                    crypttest::S(listed[1]) == crypttest::S(hashes[0]));
        EXPECT_EQ(signer.FindOcspResponse(hashes[0], CryptHash::cptHashSHA256), &read.GetOcspResponses()[0]);

        // The archive time stamp verifies (160 when the entry is not hashed
        // as stored), and the response gets its genTime as POE.
        ValidationDataStore store;
        EXPECT_EQ(CodeOf([&] { read.Verify(Verifier(now + 180), &store, SignedCades2::cadesTypeNone); }), 0);
        EXPECT_EQ(signer.GetVerifyStatus(), kB | kTimeStamps | kArchive);
        ASSERT_NE(signer.GetArchiveTimeStampsV3Data(), nullptr);
        ASSERT_EQ(signer.GetArchiveTimeStampsV3Data()->GetSize(), 1u);
        EXPECT_EQ((*signer.GetArchiveTimeStampsV3Data())[0].exception, nullptr);
        long poe = 0;
        EXPECT_TRUE(store.GetPOEOcsp(&read.GetOcspResponses()[0], &poe));
        EXPECT_EQ(poe, static_cast<long>(signer.GetArchiveTimeStampsV3()[0].m_TimeStamp.GetTime()));
    }

    // The OCSP response alone makes the signature LT in either form.
    for (const char* file : {"ocsp-only", "ocsp-only-basic"}) {
        SCOPED_TRACE(file);
        SignedCades2 read;
        read.Decode(B(tolvane_testing::ReadFile(dir.File(std::string(file) + ".der"))));
        EXPECT_TRUE(read.GetCrls().IsEmpty());
        EXPECT_EQ(read.GetOcspResponses().GetSize(), 1u);
        EXPECT_EQ(read.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLT);
    }
}

}  // namespace

namespace {

// ---- verify option 1 --------------------------------------------------------------------------

TEST_F(BaselineVerifyTest, OptionOneChecksTheSignerCertificateAtItsProofOfExistence) {
    // A signer certificate of the issuing CA that expires in a day; the
    // signature time stamp is a minute old, the verification two days on.
    TempDir dir;
    const long day = 24 * 3600;
    tolvane_testing::CertSpec spec = crypttest::PkiSpec("/C=CZ/CN=Short-lived Signer", crypttest::kSignerExtensionLines,
                                                        "20", "20240101000000Z", crypttest::GeneralizedTime(now + day));
    const tolvane_testing::OpensslCert issued =
        tolvane_testing::IssueCert(dir.Path(), "short", cmstest::PkiFile("rsa.key"), spec,
                                   cmstest::PkiFile("inter.pem"), cmstest::PkiFile("inter.key"));
    const X509Certificate shortLived = cmstest::CertWithKey(issued.derPath, cmstest::PkiFile("rsa.key"));
    tolvane_testing::TestTsaClient client(*s_tsa);
    const time_t stampTime = now + 60;
    s_tsa->SetTime(stampTime);
    const Bytes der = Signature(SignedCades2::cadesTypeT, false, &client, SignerCms::cptIncludeSignerOnly, &shortLived);
    SignedCades2 withIssuer;
    withIssuer.Decode(der);
    ASSERT_TRUE(withIssuer.AddCertificates(qelstd::QELVector<X509Certificate>{cmstest::PlainCert("inter")}));
    const Bytes derWithIssuer = withIssuer.Encode();
    // Trust in the time-stamp authority alone: no chain of the signer.
    X509MemoryStore tsaOnly;
    tsaOnly.AddCertificate(CertOf(s_tsa->Root().der));

    const time_t later = now + 2 * day;
    const unsigned int kChecks = kSignature | kContentType | kSigningCert;
    // Where option 1 finds the issuer of the signer certificate.
    enum Issuer { kNowhere, kVerifierList, kMessage };
    const struct {
        const char* name;
        SignedCades2::cptCadesType level;
        VerifierCms::cptVerifyOption option;
        Issuer issuer;
        bool tsaIssuerListed;  // the time-stamp authority's root among the verifier's certificates
        bool trustSigner;      // the signer's root in the trust store
        time_t verifyTime;
        int code;  // -1: any failure
        unsigned int bits;
        time_t checkedAt;
        bool chain;
    } rows[] = {
        // At T the certificate is judged at the time stamp's time, where it
        // was valid, and by its issuer's signature alone.
        {"T, issuer listed", SignedCades2::cadesTypeT, VerifierCms::cptVerifyCertificate, kVerifierList, true, true,
         later, 0, kB | kTimeStamps, stampTime, false},
        {"T, issuer in the message", SignedCades2::cadesTypeT, VerifierCms::cptVerifyCertificate, kMessage, true, true,
         later, 0, kB | kTimeStamps, stampTime, false},
        {"T, signer's root not trusted", SignedCades2::cadesTypeT, VerifierCms::cptVerifyCertificate, kVerifierList,
         true, false, later, 0, kB | kTimeStamps, stampTime, false},
        // The whole chain needs the trusted root; the chain built so far is
        // still recorded.
        {"T, option 2, signer's root not trusted", SignedCades2::cadesTypeT, VerifierCms::cptVerifyWholeChain,
         kVerifierList, true, false, later, -1, kChecks | kTimeStamps, stampTime, true},
        {"T, option 2", SignedCades2::cadesTypeT, VerifierCms::cptVerifyWholeChain, kVerifierList, true, true, later, 0,
         kB | kTimeStamps, stampTime, true},
        // Without an issuer the signature over the certificate cannot be
        // checked.
        {"T, no issuer", SignedCades2::cadesTypeT, VerifierCms::cptVerifyCertificate, kNowhere, true, true, later, 102,
         kChecks | kTimeStamps, stampTime, false},
        // The token's signer is held to option 1 too: without its issuer
        // the time stamp fails, the signature value keeps the verify time
        // as its proof, and the time stamp's failure is reported.
        {"T, time-stamp authority's issuer missing", SignedCades2::cadesTypeT, VerifierCms::cptVerifyCertificate,
         kVerifierList, false, true, later, 102, kChecks, later, false},
        // At B the verify time is all there is.
        {"B before expiry", SignedCades2::cadesTypeB, VerifierCms::cptVerifyCertificate, kVerifierList, true, true,
         now + 120, 0, kB, now + 120, false},
        {"B after expiry", SignedCades2::cadesTypeB, VerifierCms::cptVerifyCertificate, kVerifierList, true, true,
         later, 118, kChecks, later, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SignedCades2 read;
        read.Decode(row.issuer == kMessage ? derWithIssuer : der);
        policy.SetTrustStore(row.trustSigner ? &trust : &tsaOnly);
        VerifierCades verifier = Verifier(row.verifyTime, row.option);
        qelstd::QELVector<X509Certificate> listed;
        if (row.issuer == kVerifierList)
            listed.Add(cmstest::PlainCert("inter"));
        if (row.tsaIssuerListed)
            listed.Add(CertOf(s_tsa->Root().der));
        verifier.SetSignerCertificates(listed);
        ValidationDataStore store;
        const int code = CodeOf([&] { read.Verify(verifier, &store, row.level); });
        if (row.code < 0)
            EXPECT_NE(code, 0);
        else
            EXPECT_EQ(code, row.code);
        const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
        EXPECT_EQ(signer.GetVerifyStatus(), row.bits);
        ASSERT_NE(signer.GetVerificationData(), nullptr);
        ASSERT_NE(signer.GetVerificationData()->verifyTime, nullptr);
        EXPECT_EQ(*signer.GetVerificationData()->verifyTime, static_cast<long>(row.checkedAt));
        EXPECT_EQ(signer.GetVerificationData()->chain != nullptr, row.chain);
        // openssl's verdict on the certificate under its issuer alone at
        // that time.
        if (row.option == VerifierCms::cptVerifyCertificate && row.issuer != kNowhere && row.tsaIssuerListed) {
            const tolvane_testing::ProcessResult oracle =
                tolvane_testing::Run({"openssl", "verify", "-partial_chain", "-attime", std::to_string(row.checkedAt),
                                      "-trusted", cmstest::PkiFile("inter.pem"), issued.pemPath});
            EXPECT_EQ(oracle.exitCode == 0, row.code == 0) << oracle.out << oracle.err;
        }
    }
}

}  // namespace
