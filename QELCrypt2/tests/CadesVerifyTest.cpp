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
#include "QELCrypt2/SignaturePolicy.h"
#include "QELCrypt2/SignaturePolicyVerifier.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/VerifierTimeStamp.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspTimeStamp.h"
#include "qelstd/QELException.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

// The call runs while the namespace's constants are initialised, ahead of the test bodies, because
// several tests start python3 scripts. Nothing reads the value, which is why it is marked
// maybe_unused.
[[maybe_unused]] const bool kNeedsPython = tolvane_testing::RequireBeforeTests(tolvane_testing::PythonToolNeeds());

// The token-time form of the verifier (the store form takes a pointer too).
long* const kNoTime = nullptr;

using cmstest::BytesOf;
using cmstest::HexOf;
using cmstest::PkiFile;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::SignaturePolicy;
using QELCrypt2Lib::SignaturePolicyOverrides;
using QELCrypt2Lib::SignaturePolicyVerifier;
using QELCrypt2Lib::SignedCades;
using QELCrypt2Lib::SignerCades;
using QELCrypt2Lib::TimeStampAttribute;
using QELCrypt2Lib::ValidationDataStore;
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

// The tests compare the whole status word with a union of these bits, so a bit set too many fails
// a test just as a missing one does. A row that expects a failure therefore also pins down which
// checks still completed.
const unsigned int kSignature = SignedCades::SignerInfo::cptVerifiedSignature;
const unsigned int kCertificate = SignedCades::SignerInfo::cptVerifiedCertificate;
const unsigned int kContentType = SignedCades::SignerInfo::cptVerifiedContentType;
const unsigned int kTimeStamps = SignedCades::SignerInfo::cptVerifiedSignatureTimeStamps;
const unsigned int kSigningCert = SignedCades::SignerInfo::cptVerifiedSigningCertificate;
// The bytes that are signed and the bytes that are hashed for the detached checks both come from
// this constant, so a change here stays consistent across them.
const char kContent[] = "CAdES verification content\n";

std::string S(const Bytes& b) {
    return crypttest::S(b);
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
    // Only the library's exception base is caught. Anything else passes through and fails the test
    // in gtest, so it cannot be mistaken for an expected number.
    try {
        f();
    } catch (const qelstd::QELException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this function. The
// calling test goes on, so a failed script is reported here first and then again wherever its
// output file is read.
void Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", cmstest::TestToolPath("cades_verify_tool.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult r = Run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

Bytes FileBytes(const std::string& path) {
    return BytesOf(ReadFile(path));
}

// Trust in the signing PKI's root and the time-stamp authority's root, the
// issuing CA as extra certificate, no revocation check.
struct Trust {
    // The chain policy keeps the addresses of the two stores, which are members of this same
    // object. A copy would still point at the stores of the object it was copied from, so tests
    // build a Trust in place and keep it alive as long as its verifiers. A null `tsa` leaves only
    // the signing PKI's root trusted.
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
    // Each call gives a fresh verifier, so a setting made on one, such as the time comparison
    // switch, does not reach the next row of a table. The chain policy is shared by address: what
    // a test changes in `policy` applies to the verifiers of this object.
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
    // One signature serves as input for all rows, with the content embedded so that Verify needs
    // nothing more. The rows differ only in what the script then does to the attribute.
    const Bytes base = cmstest::OpensslSign("rsa", kContent, {"-nodetach", "-cades", "-md", "sha256"});
    // The accepted rows expect four bits. The refused ones lose exactly kSigningCert: code 144
    // comes with signature, content type and certificate still set, which shows that a bad
    // attribute does not stop the certificate check.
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
        // Without a mode the openssl output is checked as it is. With one, the script gets the
        // signer's key as well, because the attribute is among the signed ones and changing it
        // invalidates the old signature; the rows still expect kSignature.
        if (row.mode) {
            TempDir dir;
            WriteFile(dir.File("in.der"), S(base));
            Tool({"ess", dir.File("in.der"), PkiFile("rsa.key"), PkiFile(std::string(row.certificate) + ".pem"),
                  row.mode, dir.File("out.der")});
            der = FileBytes(dir.File("out.der"));
        }
        const tolvane_testing::ProcessResult oracle = cmstest::OpensslVerify(der, "", {"-cades"});
        // Only acceptance is compared: both sides must accept or both must refuse. The particular
        // number is this library's own and has no counterpart in the openssl exit code.
        EXPECT_EQ(oracle.exitCode == 0, row.code == 0) << oracle.err;

        SignedCades cades;
        cades.Decode(der);
        // The exception carries the first failure only. The status bits and the verification data
        // stay readable on the signer afterwards, and the checks below rely on that.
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
    // A missing certificate is a bad argument (102) and is told apart from a certificate that does
    // not match (144) and from an attribute that names none (134).
    EXPECT_EQ(crypttest::FailureOf([&] { signer->VerifySigningCert(signer->GetSigningCertificate(), nullptr); }),
              L"102 SignedCades::SignerInfo - pSignerCert=NULL");
    EXPECT_EQ(crypttest::FailureOf([&] { signer->VerifySigningCert(signer->GetSigningCertificate(), rsa.GetX509()); }),
              L"no exception");
    EXPECT_EQ(
        CodeOf([&] { signer->VerifySigningCert(signer->GetSigningCertificate(), cmstest::PlainCert("ec").GetX509()); }),
        144);
    // A default-constructed attribute gives the same 134 as the signature without a
    // signing-certificate value in the verdict table above.
    EXPECT_EQ(CodeOf([&] { signer->VerifySigningCert(QELCrypt2Lib::SigningCertificateAttribute(), rsa.GetX509()); }),
              134);

    // Container and content failures.
    SignedCades empty;
    // Nothing was decoded or signed into this container, so it fails with 115 before any signer is
    // looked at.
    EXPECT_EQ(CodeOf([&] { empty.Verify(VerifierCades(), SignedCades::cadesTypeNone); }), 115);
    SignedCades detached;
    detached.Decode(cmstest::OpensslSign("rsa", kContent, {"-cades"}));
    // A detached signature has no content of its own and none was assigned, hence 121. The next
    // check shows that an empty digest is treated the same way and is not compared as a wrong one.
    EXPECT_EQ(CodeOf([&] { detached.Verify(VerifierCades(), SignedCades::cadesTypeNone); }), 121);
    EXPECT_EQ(CodeOf([&] { detached.VerifyDigest(VerifierCades(), Bytes(), SignedCades::cadesTypeNone); }), 121);
    VerifierCades none;
    // With cptVerifyNone no chain is built, so the test needs no trust store, and the status
    // expected below lacks kCertificate.
    none.SetVerifyOption(VerifierCms::cptVerifyNone);
    // VerifyDigest takes the hash in place of the content, so it must be made with the signer's
    // own digest algorithm. The right digest passes, while the digest of other content is a plain
    // mismatch and gives 136.
    EXPECT_EQ(CodeOf([&] { detached.VerifyDigest(none, Sha256(BytesOf(kContent)), SignedCades::cadesTypeNone); }), 0);
    EXPECT_EQ(detached.GetSignerInfo(0)->GetVerifyStatus(), kSignature | kContentType | kSigningCert);
    EXPECT_EQ(CodeOf([&] { detached.VerifyDigest(none, Sha256(BytesOf("other")), SignedCades::cadesTypeNone); }), 136);
}

// ---- time-stamp tokens -------------------------------------------------------------------

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This setting matters only to tests that stamp through the client. TokenDer builds its
        // request with openssl instead and names SHA-256 there itself.
        client.m_eHashAlg = QELTsp2Lib::TspHash::tspHashSHA256;
        // The authority's certificates start now; its tokens a minute later.
        genTime = std::time(nullptr) + 60;
        // Fixing the authority's clock lets tests compare token times to the second. The minute
        // between the certificates' start and genTime also means that genTime - 1 still lies
        // inside the certificates' validity, so the edge tests see the time comparison and not an
        // expired or future certificate.
        tsa.SetTime(genTime);
        digest = Sha256(BytesOf("stamped data"));
    }

    // A token of the authority over `digest`: the request from `openssl ts
    // -query`, the answer taken as it comes (the client would refuse the
    // faulty ones).
    Bytes TokenDer(tolvane_testing::TestTsa::Fault fault = tolvane_testing::TestTsa::Fault::None) {
        TempDir dir;
        // The option -cert asks the authority to put its certificate into the token.
        // OpensslAccepts depends on it, since it passes only CA certificates on the side.
        tolvane_testing::OpensslOutput(
            {"ts", "-query", "-digest", HexOf(digest), "-sha256", "-cert", "-out", dir.File("request.tsq")});
        // The fault is switched on for this one answer and off again right after it, because a
        // test may ask for faulty and good tokens in turn from the same authority.
        tsa.SetFault(fault);
        Bytes response = BytesOf(tsa.Respond(ReadFile(dir.File("request.tsq"))));
        tsa.SetFault(tolvane_testing::TestTsa::Fault::None);
        QELTsp2Lib::TspTimeStamp token;
        // The token is taken out of the response, and Encode(false) gives it back with all the
        // certificates it came with; Encode(true) would leave attribute certificates out.
        token.DecodeFromResponse(response);
        return token.Encode(false);
    }

    // openssl ts -verify of the token over `over` (the authority's root
    // trusted; the TSA certificate only from the token).
    bool OpensslAccepts(const Bytes& token, const Bytes& over) {
        TempDir dir;
        WriteFile(dir.File("token.der"), S(token));
        // The signing PKI's root and issuing CA are in the file too, so that openssl can build the
        // chain of a ForeignToken signer. Its refusal of such a token then does not come from a
        // missing anchor.
        WriteFile(dir.File("ca.pem"),
                  ReadFile(tsa.Root().pemPath) + ReadFile(PkiFile("root.pem")) + ReadFile(PkiFile("inter.pem")));
        // The option -token_in says that the input is a bare token and not a whole time-stamp
        // response, which is what openssl would expect otherwise.
        const tolvane_testing::ProcessResult r =
            tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", HexOf(over), "-token_in", "-in",
                                  dir.File("token.der"), "-CAfile", dir.File("ca.pem")});
        // Both the exit code and the printed verdict must agree before a token counts as accepted,
        // so a run that ends without a verdict counts as a refusal.
        return r.exitCode == 0 && r.out.find("Verification: OK") != std::string::npos;
    }

    // A token that `openssl cms -sign` makes over an asn1crypto TSTInfo,
    // signed by the signing PKI's `signer` (no time-stamping key purpose).
    Bytes ForeignToken(const Bytes& imprint, const std::string& signer) {
        // This route makes tokens the test authority would not issue: the imprint can be any
        // bytes, and the signer can be any certificate of the signing PKI that has a key file
        // beside it.
        TempDir dir;
        char when[32];
        const time_t t = genTime;
        struct tm parts;
        // The trailing Z in the format means UTC, so the broken-down time has to come from
        // gmtime_r and not from local time. A genTime of 1893456000 becomes 20300101000000Z, 15
        // characters, which fits the buffer with its terminator.
        gmtime_r(&t, &parts);
        strftime(when, sizeof when, "%Y%m%d%H%M%SZ", &parts);
        Tool({"tstinfo", dir.File("tst.der"), HexOf(imprint), when});
        // The content type is the one for TSTInfo, without which the result would be ordinary
        // signed data. The option -binary keeps openssl from rewriting line ends inside the DER,
        // and -cades adds the signing-certificate attribute that a token has to carry.
        tolvane_testing::OpensslOutput({"cms", "-sign", "-binary", "-nodetach", "-cades", "-econtent_type",
                                        "1.2.840.113549.1.9.16.1.4", "-in", dir.File("tst.der"), "-signer",
                                        PkiFile(signer + ".pem"), "-inkey", PkiFile(signer + ".key"), "-outform", "DER",
                                        "-out", dir.File("token.der")});
        return FileBytes(dir.File("token.der"));
    }

    // VerifierTimeStamp is given the address of the attribute's m_TimeStamp, so the attribute
    // returned here must be kept in a variable that outlives the verifier.
    static TimeStampAttribute Attribute(const Bytes& token) {
        return TimeStampAttribute::CreateFromToken(TimeStampAttribute::timeStampTypeSignature, token);
    }

    // The order of these two members matters: the client is constructed from the authority, and
    // members are initialised in the order they are declared.
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client{tsa};
    time_t genTime = 0;
    Bytes digest;
};

TEST_F(TokenTest, GoodTokenGivesTimeAndChainAsOpensslAgrees) {
    const Bytes token = TokenDer();
    // The oracle comes first and stops the test. If openssl refused the token, a pass or a failure
    // of our verifier would prove nothing.
    ASSERT_TRUE(OpensslAccepts(token, digest));
    Trust trust(&tsa);
    const TimeStampAttribute attribute = Attribute(token);
    VerifierTimeStamp verifier(&attribute.m_TimeStamp);
    long time = 0;
    X509Chain* chain = nullptr;
    // Time and chain are both handed back through pointers. The verify time is one second after
    // the token's, so the token does not lie in the future of the check.
    EXPECT_EQ(CodeOf([&] { verifier.VerifyDigest(digest, trust.Verifier(genTime + 1), &time, &chain); }), 0);
    // The chain handed out belongs to the caller. Wrapping it straight after the call frees it
    // even when one of the assertions below leaves the test early.
    const std::unique_ptr<X509Chain> owned(chain);
    EXPECT_EQ(time, genTime);
    ASSERT_NE(chain, nullptr);
    const auto certificates = chain->EnumCertificates();
    // The path has just two certificates, the authority's own at index 0 and its root at index 1.
    // The root is compared as DER with the one the test authority reports.
    ASSERT_EQ(certificates.GetSize(), 2u);
    EXPECT_EQ(S(certificates[1].Export()), tsa.Root().der);

    // Over the data itself, and through the attribute.
    EXPECT_EQ(CodeOf([&] { verifier.Verify(BytesOf("stamped data"), trust.Verifier(genTime + 1), kNoTime, nullptr); }),
              0);
    EXPECT_EQ(CodeOf([&] { attribute.Verify(BytesOf("stamped data"), trust.Verifier(genTime + 1), nullptr, nullptr); }),
              0);
    // An empty message is refused as a bad argument before it is hashed; otherwise it would
    // surface as an imprint mismatch.
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.Verify(Bytes(), trust.Verifier(genTime + 1), kNoTime, nullptr); }),
              L"102 TimeStampAttribute - msg.IsEmpty()");
    // Reset drops the token pointer, and a verifier without a token fails with 101 whatever digest
    // it is given.
    verifier.Reset();
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.VerifyDigest(digest, trust.Verifier(), kNoTime, nullptr); }),
              L"101 _timestamp == NULL");
}

TEST_F(TokenTest, VerifyTimeEdges) {
    const TimeStampAttribute attribute = Attribute(TokenDer());
    Trust trust(&tsa);
    // The token must not be later than the verify time, and equality is allowed: genTime passes,
    // genTime - 1 gives 158. The third row uses the same early time with the comparison off and
    // passes, so 158 comes from that comparison alone.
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
        // The verifier is built anew for each row, because the comparison switch is a setting of
        // the verifier and would otherwise carry over.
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
    // One flipped bit gives an imprint of the right length with the wrong value. The last row of
    // the table covers the other case, a wrong length.
    otherDigest[0] ^= 1;
    const Bytes good = TokenDer();
    TempDir dir;
    WriteFile(dir.File("good.der"), S(good));
    // The second signer is added to a token that is good in itself, so the number of SignerInfos
    // is the only thing that can be wrong with it.
    Tool({"two-signers", dir.File("good.der"), dir.File("two.der")});
    // Code 136 stands for an imprint that differs in value or length (31 bytes against 32). Code
    // 114 covers both a signer certificate that cannot be found and a second SignerInfo, and 145 a
    // certificate without the time-stamping purpose.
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
        // Reading a faulty token has to succeed. That places the failure expected below in the
        // verification and not in the decoding.
        ASSERT_EQ(CodeOf([&] { attribute = Attribute(row.token); }), 0);
        X509Chain* chain = nullptr;
        EXPECT_EQ(CodeOf([&] {
                      VerifierTimeStamp(&attribute.m_TimeStamp)
                          .VerifyDigest(row.digest, trust.Verifier(genTime + 1), kNoTime, &chain);
                  }),
                  row.code);
        // A failed check may still have handed out a chain, so every row frees its own. For the
        // rows where none was built, deleting a null pointer does nothing.
        delete chain;
    }
}

// Attribute certificates (RFC 5652 [1] and [2] choices) in a token: the
// token keeps them, the signature check reads the token without them, in
// both forms.
TEST_F(TokenTest, AttributeCertificatesAreLeftOutOfTheSignatureCheck) {
    const Bytes token = TokenDer();
    TempDir dir;
    WriteFile(dir.File("token.der"), S(token));
    ASSERT_EQ(tolvane_testing::Run({"/usr/bin/python3", cmstest::TestToolPath("cms_tool.py"), "add-attrcerts",
                                    dir.File("token.der"), dir.File("ac.der"), "a10a30050201000500030100",
                                    "a20a30050201010500030100"})
                  .exitCode,
              0);
    const Bytes withAttributeCertificates = FileBytes(dir.File("ac.der"));
    // This confirms that the script really added something. Had it returned its input unchanged,
    // the two encoding checks below would hold without testing anything.
    ASSERT_GT(withAttributeCertificates.GetSize(), token.GetSize());
    const TimeStampAttribute attribute = Attribute(withAttributeCertificates);
    EXPECT_EQ(S(attribute.m_TimeStamp.Encode(false)), S(withAttributeCertificates));
    // Leaving the attribute certificates out gives back the original token byte for byte, so
    // nothing else in the token was re-encoded on the way.
    EXPECT_EQ(S(attribute.m_TimeStamp.Encode(true)), S(token));

    Trust trust(&tsa);
    VerifierTimeStamp check(&attribute.m_TimeStamp);
    EXPECT_EQ(CodeOf([&] { check.VerifyDigest(digest, trust.Verifier(genTime + 1), kNoTime, nullptr); }), 0);
    // Passing a ValidationDataStore selects the other overload of VerifyDigest. Both take a
    // pointer in the same place, which is why the time form is called with the typed kNoTime and
    // not with a bare nullptr.
    ValidationDataStore store;
    EXPECT_EQ(CodeOf([&] { check.VerifyDigest(digest, trust.Verifier(genTime + 1), &store, nullptr); }), 0);
}

TEST_F(TokenTest, ChainIsHandedOutWhenTheTsaChainFails) {
    const TimeStampAttribute attribute = Attribute(TokenDer());
    Trust trust(&tsa);
    // The path is built; the revocation check it asks for has no source.
    trust.policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    // The policy is changed before the verifier is used, and the change reaches it because the
    // verifier refers to this policy object.
    trust.policy.SetRevocationMode(X509ChainPolicy::revCrl);
    X509Chain* chain = nullptr;
    // The code is stored first because the chain pointer is filled during this call. Wrapping the
    // pointer any earlier would take over the null it starts with.
    const int code = CodeOf([&] {
        VerifierTimeStamp(&attribute.m_TimeStamp).VerifyDigest(digest, trust.Verifier(genTime + 1), kNoTime, &chain);
    });
    const std::unique_ptr<X509Chain> owned(chain);
    // Only some failure is required here. The point of the test is that the caller still gets the
    // path that was built, for example to report which certificates were involved.
    EXPECT_NE(code, 0);
    ASSERT_NE(chain, nullptr);
    EXPECT_FALSE(chain->EnumCertificates().IsEmpty());
}

TEST_F(TokenTest, CadesTimeStampsAreExaminedFromLevelT) {
    SignerCades signer(cmstest::Signer("ec"));
    signer.m_bSignedAttributes = 1;
    // The message carries the signer's certificate alone, so the issuing CA must come from the
    // extra store of Trust when the chain is built.
    signer.m_eIncludeCertificates = QELCrypt2Lib::SignerCms::cptIncludeSignerOnly;
    // Sign asks this client for the signature time stamp, so the fixture's authority answers with
    // a token dated genTime. The times used for verifying below are counted from there.
    signer.m_pTspClient = &client;
    SignedCades cades;
    cades.m_aContent = BytesOf(kContent);
    cades.Sign(signer, SignedCades::cadesTypeT, false);
    SignedCades read;
    // The signature is encoded and decoded again, so the checks run on what a receiver would read
    // and not on state left over from signing.
    read.Decode(cades.Encode());
    ASSERT_EQ(read.GetSignerInfo(0)->GetCadesType(), SignedCades::cadesTypeT);
    Trust trust(&tsa);
    const unsigned int all = kSignature | kContentType | kSigningCert | kCertificate;
    // With cadesTypeNone the signature is checked at the level it has, here T, which brings in its
    // time stamps and the kTimeStamps bit. The BES run further down stops below that level.
    EXPECT_EQ(CodeOf([&] { read.Verify(trust.Verifier(genTime + 60), SignedCades::cadesTypeNone); }), 0);
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), all | kTimeStamps);
    ASSERT_NE(read.GetSignerInfo(0)->GetTimeStampVerificationData(), nullptr);
    EXPECT_NE(read.GetSignerInfo(0)->GetTimeStampVerificationData()->chain, nullptr);
    // This is the second run on the same object. The time-stamp bit and the time-stamp
    // verification data of the first run have to be gone, so each run starts from a cleared state.
    EXPECT_EQ(CodeOf([&] { read.Verify(trust.Verifier(genTime + 60), SignedCades::cadesTypeBES); }), 0);
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), all);
    EXPECT_EQ(read.GetSignerInfo(0)->GetTimeStampVerificationData(), nullptr);
    // A token later than the verify time: 158 after the certificate check ran.
    EXPECT_EQ(CodeOf([&] { read.Verify(trust.Verifier(genTime - 1), SignedCades::cadesTypeNone); }), 158);
    EXPECT_EQ(read.GetSignerInfo(0)->GetVerifyStatus(), kSignature | kContentType | kSigningCert | kCertificate);

    // openssl judges the same encoded bytes, which shows that adding the time stamp left the CAdES
    // signature valid for another implementation.
    const tolvane_testing::ProcessResult oracle = cmstest::OpensslVerify(read.Encode(), "", {"-cades"});
    EXPECT_EQ(oracle.exitCode, 0) << oracle.err;
}

// ---- signature policies ------------------------------------------------------------------

// A document of policy_tool.py make-verify with the given changes; the
// trust point is the signing PKI's root.
SignaturePolicy PolicyDocument(const std::vector<std::string>& changes = {}) {
    // Each change is a "key=value" argument handed on to the script unaltered; without changes its
    // complete default document results. EXPECT is used because ASSERT cannot appear in a function
    // that returns a value.
    TempDir dir;
    std::vector<std::string> argv{"/usr/bin/python3", cmstest::TestToolPath("policy_tool.py"), "make-verify",
                                  dir.File("p.der"), PkiFile("root.der")};
    argv.insert(argv.end(), changes.begin(), changes.end());
    const tolvane_testing::ProcessResult r = Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The file is read and parsed before `dir` goes out of scope and removes it, so the returned
    // policy does not depend on the temporary directory.
    return SignaturePolicy(FileBytes(dir.File("p.der")));
}

// An EPES signature by the PKI's RSA signer under `policy` (only the signer
// certificate in the message).
std::unique_ptr<SignedCades> Epes(const SignaturePolicy& policy, bool detached = false) {
    SignerCades signer(cmstest::Signer("rsa"));
    signer.m_bSignedAttributes = 1;
    signer.m_eIncludeCertificates = QELCrypt2Lib::SignerCms::cptIncludeSignerOnly;
    // The signer only borrows the caller's policy for the time of signing. What is returned was
    // decoded from the encoded message and carries just the policy's identifier and hash, not this
    // pointer.
    signer.m_pSignaturePolicy = &policy;
    SignedCades made;
    made.m_aContent = BytesOf(kContent);
    made.Sign(signer, SignedCades::cadesTypeEPES, detached);
    auto read = std::make_unique<SignedCades>();
    // A detached message does not contain the content, so it is supplied here by hand, and both
    // kinds can then be used alike by the tests.
    if (detached)
        read->m_aContent = BytesOf(kContent);
    read->Decode(made.Encode());
    // The tests take SignerInfo pointers out of this object, so they keep the returned owner in a
    // variable for as long as they use a signer.
    return read;
}

TEST(SignaturePolicyVerifier, FormatNeedsEveryFieldTheChecksUse) {
    // Each row spoils one field of a complete document. The issuer passes with an organisation
    // alone but not with a country alone, and a trust condition may be absent altogether, whereas
    // one that is present with an empty list is refused.
    const struct {
        std::vector<std::string> changes;
        const wchar_t* failure;
    } rows[] = {
        {{}, L"no exception"},
        {{"issuer=o"}, L"no exception"},
        // An unknown hash algorithm is refused when the document is read (113).
        {{"issuer=country"}, L"175 GetIssuerName().GetCommonName() or GetIssuerName().GetOrganization() is empty"},
        {{"uri=none"}, L"175 GetURI() is empty"},
        {{"foa="}, L"175 GetFieldOfApplication() is empty"},
        {{"notafter=none"}, L"175 validator.GetNotAfter() = 0"},
        {{"signerrules=none"}, L"175 commonSignerRules = NULL"},
        {{"trust=empty"}, L"175 GetTrustTrees() is empty"},
        {{"policies=none"}, L"175 GetAcceptablePolicySet() is empty"},
        {{"explicit=none"}, L"175 GetRequireExplicitPolicy() = NULL"},
        {{"trust=none"}, L"no exception"},
        {{"tstrust=none"}, L"175 GetTimeStampTrustCondition() = NULL"},
        {{"algs=none"}, L"175 GetAlgorithmConstraintSet() = NULL"},
        {{"hash=none"}, L"175 GetHashValue() is empty"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.changes.empty() ? "complete" : row.changes[0]);
        SignaturePolicy policy;
        // Building the document must succeed, so the failure compared below comes from
        // VerifyFormat and not from parsing.
        ASSERT_EQ(crypttest::FailureOf([&] { policy = PolicyDocument(row.changes); }), L"no exception");
        // The verifier is given the address of a part of `policy`, which is why the policy is
        // declared outside the lambda and before the verifier.
        const SignaturePolicyVerifier verifier(nullptr, &policy.GetSignatureValidationPolicy(), nullptr);
        EXPECT_EQ(crypttest::FailureOf([&] { verifier.VerifyFormat(&policy); }), row.failure);
    }
    // A verifier can be built without any policy. A null argument then gives 102, while a call
    // that needs the missing validation policy gives 101 and names the member.
    const SignaturePolicyVerifier verifier(nullptr, nullptr, nullptr);
    EXPECT_EQ(CodeOf([&] { verifier.VerifyFormat(nullptr); }), 102);
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.VerifyTimeValidity(0); }), L"101 _validator=NULL");
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.VerifyCommitmentRules(); }), L"101 _validator=NULL");
}

TEST(SignaturePolicyVerifier, TimeValidityEdges) {
    const time_t notBefore = 1577836800;  // 2020-01-01
    const time_t notAfter = 1893456000;   // 2030-01-01
    // Only the end is set here. The start comes from the script's default document, so notBefore
    // above has to match the date that policy_tool.py writes.
    const SignaturePolicy bounded = PolicyDocument({"notafter=20300101000000Z"});
    const SignaturePolicy open = PolicyDocument({"notafter=none"});
    // Both ends belong to the validity period: notAfter itself passes and notAfter + 1 has
    // expired. Time 0 stands for the current time; taken literally as 1970 it would be "not yet
    // valid". The last row lies in 2100 and passes only because that policy has no end.
    const struct {
        const char* name;
        const SignaturePolicy* policy;
        time_t time;
        const wchar_t* failure;
    } rows[] = {
        {"before notBefore", &bounded, notBefore - 1, L"168 Signature policy is not yet valid."},
        {"at notBefore", &bounded, notBefore, L"no exception"},
        {"at notAfter", &bounded, notAfter, L"no exception"},
        {"after notAfter", &bounded, notAfter + 1, L"168 Signature policy has expired."},
        {"now", &bounded, 0, L"no exception"},
        {"no notAfter", &open, 4102444800, L"no exception"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SignaturePolicyVerifier verifier(nullptr, &row.policy->GetSignatureValidationPolicy(), nullptr);
        EXPECT_EQ(crypttest::FailureOf([&] { verifier.VerifyTimeValidity(row.time); }), row.failure);
    }
}

TEST(SignaturePolicyVerifier, SignerAndVerifierRules) {
    const SignaturePolicy signing = PolicyDocument({"trust=none"});
    // Both signatures are made under one policy and then checked against the different policy of
    // each row. VerifySignerRules looks at the rules alone; whether the signature names that
    // policy is the business of LoadSignaturePolicy.
    const auto attached = Epes(signing);
    const auto detached = Epes(signing, true);
    SignaturePolicyOverrides skipHints;
    // The first identifier is that of the content hints, which the signatures here do not have.
    // The second is the signature time stamp, an unsigned attribute, listed to show that the skip
    // list has no effect on unsigned ones.
    skipHints.skippedSignedAttributes.Add("1.2.840.113549.1.9.16.2.4");
    skipHints.skippedSignedAttributes.Add("1.2.840.113549.1.9.16.2.14");
    SignaturePolicyOverrides noInfo;
    noInfo.checkCertificateInfo = false;
    EXPECT_TRUE(SignaturePolicyOverrides().checkCertificateInfo);
    // Code 169 means content attached where it must be external or the other way round, 170 a
    // mandated attribute that is absent, and 171 a certificate rule not met. The signatures carry
    // only the signer certificate, so certinfo=signerOnly passes and fullPath does not, unless the
    // override switches that check off.
    const struct {
        std::vector<std::string> changes;
        const SignedCades* cades;
        const SignaturePolicyOverrides* overrides;
        const wchar_t* failure;
    } rows[] = {
        {{}, attached.get(), nullptr, L"no exception"},
        {{"external=true"}, attached.get(), nullptr, L"169 "},
        {{"external=true"}, detached.get(), nullptr, L"no exception"},
        {{"external=false"}, detached.get(), nullptr, L"169 "},
        {{"external=false"}, attached.get(), nullptr, L"no exception"},
        {{"signed=1.2.840.113549.1.9.3,1.2.840.113549.1.9.16.2.4"}, attached.get(), nullptr, L"170 "},
        {{"signed=1.2.840.113549.1.9.3,1.2.840.113549.1.9.16.2.4"}, attached.get(), &skipHints, L"no exception"},
        // Mandated unsigned attributes are required whatever the overrides say.
        {{"unsigned=1.2.840.113549.1.9.16.2.14"}, attached.get(), &skipHints, L"170 "},
        {{"certref=fullPath"}, attached.get(), nullptr, L"171 "},
        {{"certref=none"}, attached.get(), nullptr, L"no exception"},
        {{"certinfo=signerOnly"}, attached.get(), nullptr, L"no exception"},
        {{"certinfo=fullPath"}, attached.get(), nullptr, L"171 "},
        {{"certinfo=fullPath"}, attached.get(), &noInfo, L"no exception"},
        {{"signerrules=none"}, attached.get(), nullptr, L"no exception"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.changes.empty() ? "complete" : row.changes[0]);
        const SignaturePolicy policy = PolicyDocument(row.changes);
        // The verifier joins three things it does not own: the signer, the row's policy and the
        // optional overrides. Null overrides mean that every rule of the policy applies.
        const SignaturePolicyVerifier verifier(row.cades->GetSignerInfo(0), &policy.GetSignatureValidationPolicy(),
                                               row.overrides);
        EXPECT_EQ(crypttest::FailureOf([&] { verifier.VerifySignerRules(row.cades); }), row.failure);
    }
    // The verifier's rules mandate an unsigned attribute too. The time stamp is on the skip list
    // given here and is still demanded, the same as for the signer's rules.
    const SignaturePolicy verifierRules = PolicyDocument({"verunsigned=1.2.840.113549.1.9.16.2.14"});
    const SignaturePolicyVerifier verifier(attached->GetSignerInfo(0), &verifierRules.GetSignatureValidationPolicy(),
                                           &skipHints);
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.VerifyVerifierRules(); }), L"170 ");
    EXPECT_EQ(CodeOf([&] { verifier.VerifySignerRules(nullptr); }), 102);
    // Without a signer there are no attributes to inspect, so the call fails with 101 instead of
    // reporting a missing attribute.
    const SignaturePolicyVerifier unsigned_(nullptr, &verifierRules.GetSignatureValidationPolicy(), nullptr);
    EXPECT_EQ(crypttest::FailureOf([&] { unsigned_.VerifyVerifierRules(); }), L"101 _sign=NULL");
}

TEST(SignaturePolicyVerifier, AlgorithmConstraintsAndCommitmentRules) {
    const SignaturePolicy signing = PolicyDocument({"trust=none"});
    const auto cades = Epes(signing);
    Trust trust(nullptr);
    // Verify has to run first, because the chain that the constraints are checked against is a
    // result of it.
    ASSERT_EQ(CodeOf([&] { cades->Verify(trust.Verifier(), SignedCades::cadesTypeNone); }), 0);
    const SignedCades::SignerInfo* signer = cades->GetSignerInfo(0);
    // This chain is reached through the signer's verification data and is not freed here, in
    // contrast to the chains the time-stamp verifier hands out.
    const X509Chain* chain = signer->GetVerificationData()->chain;
    ASSERT_NE(chain, nullptr);
    const char kRsaSha256[] = "1.2.840.113549.1.1.11";
    const char kEcdsaSha256[] = "1.2.840.10045.4.3.2";
    // The key `signer` limits the algorithms of the signature, `ee` and `ca` those of the
    // certificates. An absent constraint set allows everything, whereas a present but empty signer
    // list allows nothing. The PKI's certificates are signed with RSA and SHA-256, so naming only
    // ECDSA gives 172 and naming RSA for both passes.
    const struct {
        std::vector<std::string> changes;
        int code;
    } rows[] = {
        {{}, 0},
        {{"algs=none"}, 0},
        {{"signer=2.16.840.1.101.3.4.2.3"}, 172},
        {{"signer="}, 172},
        {{std::string("ee=") + kEcdsaSha256}, 172},
        {{std::string("ca=") + kEcdsaSha256}, 172},
        {{std::string("ee=") + kRsaSha256, std::string("ca=") + kRsaSha256}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.changes.empty() ? "complete" : row.changes[0]);
        const SignaturePolicy policy = PolicyDocument(row.changes);
        const SignaturePolicyVerifier verifier(signer, &policy.GetSignatureValidationPolicy(), nullptr);
        EXPECT_EQ(CodeOf([&] { verifier.VerifyAlgorithmConstraints(chain); }), row.code);
    }
    const SignaturePolicyVerifier verifier(signer, &signing.GetSignatureValidationPolicy(), nullptr);
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.VerifyAlgorithmConstraints(nullptr); }), L"101 chain=NULL");
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.CheckAlgorithmConstraints({}, ""); }), L"101 hashOID is empty");
    // The lookup takes digest names in lower and in upper case. The SHA-512 identifier it returns
    // is the one the table above uses to refuse this signature.
    EXPECT_EQ(verifier.HashAlgorithmNameToOID("sha256", true), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(verifier.HashAlgorithmNameToOID("SHA512", false), "2.16.840.1.101.3.4.2.3");
    EXPECT_EQ(verifier.HashAlgorithmNameToOID("no such digest", true), "");

    // Rules that are absent, empty or without a selected commitment leave nothing to enforce and
    // pass. As soon as a commitment is recognised the check refuses with 173, so such a policy
    // cannot be passed over in silence.
    const struct {
        const char* commit;
        const wchar_t* failure;
    } commitments[] = {
        {"none", L"no exception"},
        {"empty", L"no exception"},
        {"noselection", L"no exception"},
        {"recognized", L"173 Commitment rules are not supported."},
        {"two", L"173 Commitment rules are not supported."},
    };
    for (const auto& row : commitments) {
        SCOPED_TRACE(row.commit);
        const SignaturePolicy policy = PolicyDocument({std::string("commit=") + row.commit});
        const SignaturePolicyVerifier check(signer, &policy.GetSignatureValidationPolicy(), nullptr);
        EXPECT_EQ(crypttest::FailureOf([&] { check.VerifyCommitmentRules(); }), row.failure);
    }
}

TEST(SignaturePolicyVerifier, ConditionsLoadedIntoTheChainPolicy) {
    const SignaturePolicy signing = PolicyDocument({"trust=none"});
    const auto cades = Epes(signing);
    const SignedCades::SignerInfo* signer = cades->GetSignerInfo(0);
    // The plain numbers are the enumerator values of the chain policy. With ocspCheck for the end
    // certificate and noCheck for the CAs the option is 1, the end certificate only; checking both
    // gives 2. A chain policy has a single mode, so different checks for the two cannot be
    // expressed and give 174.
    const struct {
        const char* end;
        const char* ca;
        int option;  // -1: fails
        int mode;
        const wchar_t* failure;
    } rows[] = {
        {"ocspCheck", "noCheck", 1, 1, L"no exception"},
        {"clrCheck", "clrCheck", 2, 0, L"no exception"},
        {"eitherCheck", "eitherCheck", 2, 2, L"no exception"},
        {"noCheck", "noCheck", 0, 0, L"no exception"},
        {"bothCheck", "bothCheck", 2, 0, L"174 Revocation mode: 2"},
        {"ocspCheck", "clrCheck", 2, 0, L"174 Not supported revocation check of chain."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.end) + "/" + row.ca);
        const SignaturePolicy policy =
            PolicyDocument({std::string("endrev=") + row.end, std::string("carev=") + row.ca});
        const SignaturePolicyVerifier verifier(signer, &policy.GetSignatureValidationPolicy(), nullptr);
        // A new chain policy for each row keeps the values of the previous row from showing
        // through, above all in the rows that fail.
        X509ChainPolicy chainPolicy;
        EXPECT_EQ(crypttest::FailureOf([&] { verifier.LoadRevocationConditionExtension(&chainPolicy); }), row.failure);
        EXPECT_EQ(chainPolicy.GetRevocationOption(), row.option);
        EXPECT_EQ(chainPolicy.GetRevocationMode(), row.mode);
    }

    const SignaturePolicy policy = PolicyDocument({"pathlen=3", "policies=1.2.3.4.1,1.2.3.4.2", "inhibit=1"});
    const SignaturePolicyVerifier verifier(signer, &policy.GetSignatureValidationPolicy(), nullptr);
    X509ChainPolicy chainPolicy;
    // The store is required because the policy's trust points are put into it; the chain policy
    // itself cannot hold them.
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.LoadChainConditionExtension(&chainPolicy, nullptr); }),
              L"101 trustStore=NULL");
    X509MemoryStore store;
    // After this call the chain policy refers to `store` by address and the store contains the
    // policy's trust point, so the store must live as long as the chain policy is used.
    verifier.LoadChainConditionExtension(&chainPolicy, &store);
    EXPECT_EQ(chainPolicy.GetTrustStore(), &store);
    ASSERT_EQ(store.GetCertificates().GetSize(), 1u);
    EXPECT_EQ(S(store.GetCertificates()[0].Export()), ReadFile(PkiFile("root.der")));
    // The script's pathlen=3 arrives as the depth limit, and the two policy identifiers keep their
    // order. The explicit-policy flag comes from the default document, since no change here names
    // it.
    EXPECT_EQ(chainPolicy.GetDepth(), 3);
    ASSERT_EQ(chainPolicy.GetPolicies().GetSize(), 2u);
    EXPECT_EQ(chainPolicy.GetPolicies()[1], "1.2.3.4.2");
    EXPECT_TRUE(chainPolicy.GetRequireExplicitPolicy());
    EXPECT_TRUE(chainPolicy.GetInhibitPolicyMapping());
    verifier.LoadTimestampConditionExtension(&chainPolicy);
    const QELCrypt2Lib::CautionPeriod& caution = chainPolicy.GetDefaultCautionPeriod();
    // One sum covers the three smaller units, so together with the next check the caution period
    // is exactly 30 days.
    EXPECT_EQ(caution.seconds + caution.minutes + caution.hours, 0);
    EXPECT_EQ(caution.days, 30);
    EXPECT_EQ(crypttest::FailureOf([&] { verifier.LoadTimestampConditionExtension(nullptr); }),
              L"101 chainPolicy=NULL");
}

// Hands out one policy for one identifier.
class OnePolicy : public QELCrypt2Lib::SignaturePolicyProvider {
public:
    // The policy is borrowed from the test. GetPolicy returns that same pointer, so a test can
    // check that the very object it supplied was used.
    explicit OnePolicy(SignaturePolicy* policy) : m_policy(policy) {}
    SignaturePolicy* GetPolicy(const qelstd::QELBasicString<char>& oid, X509MemoryStore* store) override {
        // This records whether the caller passed its store along, and it is set before the
        // identifier is compared, so it tells nothing about a match.
        asked = store != nullptr;
        return oid == m_policy->GetOID() ? m_policy : nullptr;
    }
    bool asked = false;

private:
    SignaturePolicy* m_policy;
};

TEST(SignaturePolicyVerifier, PolicyLoadingComparesIdentifierAndHash) {
    SignaturePolicy computed = PolicyDocument({"trust=none"});
    // The 64 hex digits have the length of a SHA-256 value but are not the hash of the content.
    // That separates the two ways to match: by the hash a document declares and by the hash
    // computed over it.
    SignaturePolicy declared = PolicyDocument({"trust=none", "hash=" + std::string(64, 'a')});
    SignaturePolicy sameContentNoHash = PolicyDocument({"trust=none", "hash=none"});
    SignaturePolicy otherContent = PolicyDocument({"trust=none", "foa=Something else"});
    SignaturePolicy otherId = PolicyDocument({"trust=none", "id=1.2.3.4.5.6.9"});
    const auto signedComputed = Epes(computed);
    const auto signedDeclared = Epes(declared);
    // A policy is accepted if its identifier matches and the hash in the signature equals either
    // its declared hash or the one computed over it. In the second row the policy declares none,
    // and the computed one matches. In the fourth the content agrees but the signature carries the
    // made-up hash, so both comparisons fail with 176.
    const struct {
        const char* name;
        const SignedCades* cades;
        SignaturePolicy* policy;
        const wchar_t* failure;
    } rows[] = {
        {"the document's declared hash", signedDeclared.get(), &declared, L"no exception"},
        {"the hash computed over the document", signedComputed.get(), &sameContentNoHash, L"no exception"},
        {"neither", signedComputed.get(), &otherContent, L"176 "},
        {"declared hash, other content", signedDeclared.get(), &computed, L"176 "},
        {"another identifier", signedComputed.get(), &otherId, L"176 "},
        {"no policy", signedComputed.get(), nullptr, L"153 pSignPolicy = NULL"},
    };
    Trust trust(nullptr);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VerifierCades verifier = trust.Verifier();
        verifier.SetSignaturePolicy(row.policy);
        X509MemoryStore store;
        EXPECT_EQ(crypttest::FailureOf([&] { row.cades->GetSignerInfo(0)->LoadSignaturePolicy(verifier, &store); }),
                  row.failure);
    }
    // Through the provider.
    OnePolicy provider(&computed);
    // No policy is set on this verifier, so the provider is asked for the identifier that the
    // signature names.
    VerifierCades verifier = trust.Verifier();
    verifier.SetSignaturePolicyProvider(&provider);
    X509MemoryStore store;
    EXPECT_EQ(signedComputed->GetSignerInfo(0)->LoadSignaturePolicy(verifier, &store), &computed);
    EXPECT_TRUE(provider.asked);
    // A BES signer names no policy.
    SignedCades bes;
    // The verifier still has its provider here. The failure is 154 because the signature contains
    // no policy identifier to ask for, unlike 153, where an identifier is present and no policy is
    // found.
    bes.Decode(cmstest::OpensslSign("rsa", kContent, {"-nodetach", "-cades"}));
    EXPECT_EQ(crypttest::FailureOf([&] { bes.GetSignerInfo(0)->LoadSignaturePolicy(verifier, &store); }),
              L"154 GetSignaturePolicy() = NULL");
}

TEST(SignaturePolicyVerifier, EpesVerificationAppliesThePolicy) {
    SignaturePolicy policy = PolicyDocument({"trust=none"});
    const auto cades = Epes(policy);
    Trust trust(nullptr);
    const unsigned int all = kSignature | kContentType | kSigningCert | kCertificate;
    VerifierCades verifier = trust.Verifier();
    // The switch and the policy are separate settings. With the switch off, as at the end of this
    // test, a policy that is set is not loaded.
    verifier.SetVerifySignaturePolicy(true);
    verifier.SetSignaturePolicy(&policy);
    EXPECT_EQ(CodeOf([&] { cades->Verify(verifier, SignedCades::cadesTypeNone); }), 0);
    const SignedCades::SignerInfo* signer = cades->GetSignerInfo(0);
    EXPECT_EQ(signer->GetVerifyStatus(), all);
    // The signer keeps the address of the caller's policy, so the policy must stay alive as long
    // as the signer is asked for it.
    EXPECT_EQ(signer->GetSignaturePolicy(), &policy);
    ASSERT_NE(signer->GetVerificationData()->signaturePolicy, nullptr);
    EXPECT_EQ(signer->GetVerificationData()->signaturePolicy->GetOID(), policy.GetOID());

    // The policy's rules run after the certificate check.
    SignaturePolicy expired = PolicyDocument({"trust=none", "notafter=20210101000000Z"});
    // Signing under a policy that ended in 2021 succeeds; the period is enforced only on
    // verification. All four status bits are expected despite the exception, because the policy's
    // rules have no bit of their own.
    const auto underExpired = Epes(expired);
    verifier.SetSignaturePolicy(&expired);
    EXPECT_EQ(crypttest::FailureOf([&] { underExpired->Verify(verifier, SignedCades::cadesTypeNone); }),
              L"168 Signature policy has expired.");
    EXPECT_EQ(underExpired->GetSignerInfo(0)->GetVerifyStatus(), all);

    // No policy anywhere: 153 after the certificate check.
    verifier.SetSignaturePolicy(nullptr);
    // The same message passed above. The failed run also clears the policy pointer left from that
    // pass, so a caller cannot read a policy that did not take part.
    EXPECT_EQ(CodeOf([&] { cades->Verify(verifier, SignedCades::cadesTypeNone); }), 153);
    EXPECT_EQ(signer->GetVerifyStatus(), all);
    EXPECT_EQ(signer->GetSignaturePolicy(), nullptr);

    // A policy naming a trust point: the run's store becomes the trust store
    // of the caller's chain policy for the run only.
    SignaturePolicy anchored = PolicyDocument({"policies=none", "explicit=none", "trust=yes"});
    const auto underAnchored = Epes(anchored);
    verifier.SetSignaturePolicy(&anchored);
    (void)CodeOf([&] { underAnchored->Verify(verifier, SignedCades::cadesTypeNone); });
    // The outcome of the run is deliberately ignored. What counts is that the caller's chain
    // policy refers to its own trust store again afterwards, even if the run ended with an
    // exception.
    EXPECT_EQ(trust.policy.GetTrustStore(), &trust.trust);
    // The policy's flag off: no policy is loaded.
    verifier.SetVerifySignaturePolicy(false);
    // The signature that failed as expired now passes, although the verifier still holds a policy,
    // and a different one at that. This shows that the switch alone decides whether the policy is
    // consulted.
    EXPECT_EQ(CodeOf([&] { underExpired->Verify(verifier, SignedCades::cadesTypeNone); }), 0);
    EXPECT_EQ(underExpired->GetSignerInfo(0)->GetSignaturePolicy(), nullptr);
}

}  // namespace
