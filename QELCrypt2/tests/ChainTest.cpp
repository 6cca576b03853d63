// Chain policy and chains: a hierarchy made with `openssl ca` (two roots, an
// intermediate and its cross-certificate, leaves with extended-key-usage
// variants, an intermediate with name constraints and one with policy
// constraints) validated over a table of cases whose verdicts must equal
// those of `openssl verify`; host path selection; revocation by CRLs and
// OCSP responses from the extra store, from CRL and OCSP clients and from an
// `openssl ocsp` responder on 127.0.0.1; the RevocationOption x
// RevocationMode table; revocation at and just after the verify time;
// caution periods; delta CRLs beside complete ones; a critical CRL
// extension OpenSSL does not handle; elements sharing the stored CRLs;
// builds that follow the changes of their stores, and chains on several
// threads sharing them.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509CrlClient.h"
#include "QELCrypt2/X509Store.h"
#include "QELHttpClient/HttpClientException.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/HttpServer.h"
#include "tolvane_testing/common/Namespaces.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"

using crypttest::CertOf;
using crypttest::CodeOf;
using crypttest::CountingClient;
using crypttest::CrlDer;
using crypttest::CrlOf;
using crypttest::FailureOf;
using crypttest::GeneralizedTime;
using crypttest::LoopbackOcspClient;
using crypttest::Now;
using crypttest::ResponseOf;
using crypttest::U;
using QELCrypt2Lib::CautionPeriod;
using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Chain;
using QELCrypt2Lib::X509ChainPolicy;
using QELCrypt2Lib::X509Crl;
using QELCrypt2Lib::X509MemoryStore;
using QELCrypt2Lib::X509OcspClient;
using QELCrypt2Lib::X509Store;
using QELOcsp2Lib::OcspResponse;
using tolvane_testing::IssuedCert;
using tolvane_testing::ReadFile;
using tolvane_testing::TestPki;

namespace {

// The OCSP responder runs in a network namespace of the test (below);
// without root that needs a user namespace, entered before any thread starts.
[[maybe_unused]] const bool kOwnNamespaces = tolvane_testing::EnterUserNamespace();

const char kEmailLeaf[] = "/O=Tolvane Test/CN=Alice Email";
const char kPolicyIn[] = "1.3.6.1.4.1.55555.1";
const char kPolicyOut[] = "1.3.6.1.4.1.55555.2";

std::string Concatenated(const std::vector<const IssuedCert*>& certs, const std::string& path) {
    std::string text;
    for (const IssuedCert* cert : certs)
        text += ReadFile(cert->pemPath);
    tolvane_testing::WriteFile(path, text);
    return path;
}

// The revocation time that `openssl ca` wrote into its database for the
// certificate with the serial (hexadecimal) - the third field of its line.
long RevocationTimeInIndex(const std::string& indexPath, const std::string& serialHex) {
    std::ifstream index(indexPath);
    std::string line;
    while (std::getline(index, line)) {
        std::vector<std::string> fields = crypttest::Split(line, "\t");
        if (fields.size() < 4 || fields[0] != "R" || fields[3] != serialHex)
            continue;
        const std::string when = fields[2].substr(0, 13);  // YYMMDDHHMMSSZ
        struct tm parts = {};
        parts.tm_year = 100 + std::stoi(when.substr(0, 2));
        parts.tm_mon = std::stoi(when.substr(2, 2)) - 1;
        parts.tm_mday = std::stoi(when.substr(4, 2));
        parts.tm_hour = std::stoi(when.substr(6, 2));
        parts.tm_min = std::stoi(when.substr(8, 2));
        parts.tm_sec = std::stoi(when.substr(10, 2));
        return static_cast<long>(timegm(&parts));
    }
    return -1;
}

// ---- the hierarchy -----------------------------------------------------------------------

struct Hierarchy {
    TestPki rootA{"/O=Tolvane Test/CN=Chain Root A"};
    TestPki rootB{"/O=Tolvane Test/CN=Chain Root B"};
    TestPki interA{rootA, "interA", "/O=Tolvane Test/CN=Chain Intermediate A"};
    TestPki interNc{rootA,
                    "interNc",
                    "/O=Tolvane Test/CN=Chain Constrained",
                    {"nameConstraints = critical,permitted;email:example.org"}};
    TestPki interPol{
        rootA,
        "interPol",
        "/O=Tolvane Test/CN=Chain Policy",
        {std::string("certificatePolicies = ") + kPolicyIn, "policyConstraints = critical,requireExplicitPolicy:0"}};
    IssuedCert interAx;  // interA's key and subject certified by root B
    IssuedCert email, server, anyEku, noEku, docSign, revoked, responder;
    IssuedCert ncIn, ncOut, polIn, polOut;
    IssuedCert foreignResponder;  // an OCSP signer of root B

    Hierarchy() {
        interAx = rootB.IssueWithKeyFile(
            "interA-x", "/O=Tolvane Test/CN=Chain Intermediate A", interA.Root().keyPath,
            {"basicConstraints = critical,CA:TRUE", "keyUsage = critical,keyCertSign,cRLSign"}, 60);
        const std::string sign = "keyUsage = critical,digitalSignature,nonRepudiation";
        email = interA.Issue("email", kEmailLeaf,
                             {sign, "extendedKeyUsage = emailProtection", "subjectAltName = email:alice@example.org"});
        server = interA.Issue("server", "/O=Tolvane Test/CN=Server", {sign, "extendedKeyUsage = serverAuth"});
        anyEku = interA.Issue("anyEku", "/O=Tolvane Test/CN=Any Usage",
                              {sign, "extendedKeyUsage = serverAuth,anyExtendedKeyUsage"});
        noEku = interA.Issue("noEku", "/O=Tolvane Test/CN=No Usage", {sign});
        docSign = interA.Issue("docSign", "/O=Tolvane Test/CN=Document Signer",
                               {sign, "extendedKeyUsage = 1.3.6.1.4.1.311.10.3.12"});
        // Valid since an hour ago, and revoked a second after the CAs were
        // made, so that the second before its revocation lies within the
        // validity of the whole path.
        const long caMade = CertOf(interA.Root()).GetNotBefore();
        while (Now() <= caMade + 1)
            usleep(100 * 1000);
        revoked =
            interA.IssueWithKeyFile("revoked", "/O=Tolvane Test/CN=Revoked", std::string(),
                                    {sign, "extendedKeyUsage = emailProtection"}, 30, GeneralizedTime(Now() - 3600));
        interA.Revoke(revoked, "keyCompromise");
        responder = interA.Issue("responder", "/O=Tolvane Test/CN=Chain OCSP Responder",
                                 {"keyUsage = critical,digitalSignature", "extendedKeyUsage = OCSPSigning"});
        foreignResponder = rootB.Issue("foreignResponder", "/O=Tolvane Test/CN=Foreign OCSP Responder",
                                       {"keyUsage = critical,digitalSignature", "extendedKeyUsage = OCSPSigning"});
        ncIn = interNc.Issue("ncIn", "/O=Tolvane Test/CN=Bob",
                             {sign, "extendedKeyUsage = emailProtection", "subjectAltName = email:bob@example.org"});
        ncOut = interNc.Issue("ncOut", "/O=Tolvane Test/CN=Bob",
                              {sign, "extendedKeyUsage = emailProtection", "subjectAltName = email:bob@example.com"});
        polIn = interPol.Issue(
            "polIn", "/O=Tolvane Test/CN=Policy In",
            {sign, "extendedKeyUsage = emailProtection", std::string("certificatePolicies = ") + kPolicyIn});
        polOut = interPol.Issue(
            "polOut", "/O=Tolvane Test/CN=Policy Out",
            {sign, "extendedKeyUsage = emailProtection", std::string("certificatePolicies = ") + kPolicyOut});
    }

    // CRLs of the two levels, issued now.
    std::string RootCrl() { return CrlDer(rootA.GenCrl("rootA-" + std::to_string(++crls), {})); }
    std::string InterCrl(const TestPki::CrlOptions& options = {}) {
        return CrlDer(interA.GenCrl("interA-" + std::to_string(++crls), options));
    }
    int crls = 0;
};

class ChainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QELCrypt2_Initialize(0);
        pki = new Hierarchy();
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    // A policy over the trust and extra stores of the test; offline (the
    // supplied data only) and without revocation unless a test says so.
    void SetUp() override {
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildSuppliedValData);
        policy.SetRevocationOption(X509ChainPolicy::revCheckNone);
    }

    void Trust(const IssuedCert& cert) { trust.AddCertificate(CertOf(cert)); }
    void Extra(const IssuedCert& cert) { extra.AddCertificate(CertOf(cert)); }
    void ExtraCrl(const std::string& der) { extra.AddCrl(CrlOf(der)); }
    void ExtraOcsp(const std::string& der) { extra.AddOcspResponse(ResponseOf(der)); }

    // The usual path: leaf <- intermediate A <- root A.
    void PathA() {
        Trust(pki->rootA.Root());
        Extra(pki->interA.Root());
    }

    int Build(const IssuedCert& leaf, long time = 0) {
        const X509Certificate cert = CertOf(leaf);
        return CodeOf([&] { chain.Build(&cert, time); });
    }

    // Runs inside the test's own network namespace.
    void OcspFromResponder();

    static Hierarchy* pki;
    X509MemoryStore trust;
    X509MemoryStore extra;
    X509ChainPolicy policy;
    X509Chain chain{&policy};
};

Hierarchy* ChainTest::pki = nullptr;

// ---- the policy ----------------------------------------------------------------------------

TEST(ChainPolicyTest, DefaultsSettingsAndReset) {
    X509ChainPolicy policy;
    auto expectDefaults = [](const X509ChainPolicy& p) {
        EXPECT_EQ(2, p.GetRevocationOption());
        EXPECT_EQ(0, p.GetRevocationMode());
        EXPECT_EQ(5u, p.GetChainBuildMode());
        EXPECT_EQ(4, p.GetPurpose());
        EXPECT_EQ(-1, p.GetDepth());
        EXPECT_EQ(-1, p.GetOcspMaxAge());
        EXPECT_FALSE(p.GetCheckRevocationThisUpdate() || p.GetForceGetCrlAfterTimeUsage() || p.GetPreferCrl() ||
                     p.GetPolicyCheck() || p.GetRequireExplicitPolicy() || p.GetInhibitPolicyMapping() ||
                     p.GetInhibitAnyPolicy());
        EXPECT_TRUE(!p.GetTrustStore() && !p.GetExtraStore() && !p.GetCrlClient() && !p.GetOcspClient() &&
                    !p.GetCrlCheckCallback() && !p.GetOcspCheckCallback() && !p.GetChainSelectCallback() &&
                    !p.GetChainSelectContext());
        EXPECT_EQ(0u, p.GetCautionPeriods().GetSize());
        EXPECT_EQ(0u, p.GetPolicies().GetSize());
        EXPECT_TRUE(p.GetDefaultCautionPeriod().IsZero());
    };
    expectDefaults(policy);

    for (int purpose : {10, -1})
        policy.SetPurpose(purpose);
    EXPECT_EQ(4, policy.GetPurpose());
    policy.SetPurpose(0);
    EXPECT_EQ(0, policy.GetPurpose());
    policy.SetPurpose(9);
    EXPECT_EQ(9, policy.GetPurpose());

    EXPECT_EQ(93784, CautionPeriod(4, 3, 2, 1).GetLength());
    const std::string key = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
    policy.SetCautionPeriod(key, CautionPeriod(0, 0, 0, 1));
    policy.SetCautionPeriod(key, CautionPeriod(0, 0, 0, 2));
    EXPECT_EQ(86400, policy.GetCautionPeriod(key).GetLength());
    policy.SetDefaultCautionPeriod(CautionPeriod(5, 0, 0, 0));
    std::string upper = key;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    EXPECT_EQ(5, policy.GetCautionPeriod(upper).GetLength());

    // Copies share stores and copy the lists.
    X509MemoryStore store;
    policy.SetTrustStore(&store);
    policy.SetPolicies({kPolicyIn});
    const X509ChainPolicy copy(policy);
    EXPECT_EQ(&store, copy.GetTrustStore());
    EXPECT_EQ(1u, copy.GetPolicies().GetSize());

    policy.SetRevocationMode(2);
    policy.SetDepth(3);
    policy.Reset();
    expectDefaults(policy);
}

// ---- paths against openssl verify ----------------------------------------------------------

struct PathCase {
    const char* name;
    IssuedCert Hierarchy::*leaf;
    std::vector<const char*> trust;  // "rootA", "rootB", "interA"
    std::vector<const char*> extra;  // "interA", "interAx", "interNc", "interPol"
    long timeOffset;                 // from now, seconds
    bool purposeChecked;             // S/MIME signing enforced for the leaf
    bool partial;
    bool explicitPolicy;  // RequireExplicitPolicy with the acceptable policy kPolicyIn
    int code;             // 0: valid
};

const IssuedCert& Named(Hierarchy& h, const std::string& name) {
    if (name == "rootA")
        return h.rootA.Root();
    if (name == "rootB")
        return h.rootB.Root();
    if (name == "interA")
        return h.interA.Root();
    if (name == "interAx")
        return h.interAx;
    if (name == "interNc")
        return h.interNc.Root();
    return h.interPol.Root();
}

TEST_F(ChainTest, PathVerdictsEqualOpensslVerify) {
    const long day = 86400;
    const std::vector<PathCase> cases = {
        {"email leaf", &Hierarchy::email, {"rootA"}, {"interA"}, 0, true, false, false, 0},
        {"server leaf under S/MIME signing", &Hierarchy::server, {"rootA"}, {"interA"}, 0, true, false, false, 145},
        {"anyExtendedKeyUsage is not held to a purpose",
         &Hierarchy::anyEku,
         {"rootA"},
         {"interA"},
         0,
         false,
         false,
         false,
         0},
        {"no extended key usage", &Hierarchy::noEku, {"rootA"}, {"interA"}, 0, true, false, false, 0},
        {"document signing with digitalSignature",
         &Hierarchy::docSign,
         {"rootA"},
         {"interA"},
         0,
         false,
         false,
         false,
         0},
        {"intermediate missing", &Hierarchy::email, {"rootA"}, {}, 0, true, false, false, 146},
        {"empty trust store", &Hierarchy::email, {}, {"interA"}, 0, true, false, false, 146},
        {"other root only", &Hierarchy::email, {"rootB"}, {"interA"}, 0, true, false, false, 146},
        {"cross-certificate to root B", &Hierarchy::email, {"rootB"}, {"interAx"}, 0, true, false, false, 0},
        {"expired leaf", &Hierarchy::email, {"rootA"}, {"interA"}, 40 * day, true, false, false, 118},
        {"leaf not yet valid", &Hierarchy::email, {"rootA"}, {"interA"}, -day, true, false, false, 118},
        {"intermediate as anchor, partial", &Hierarchy::email, {"interA"}, {}, 0, true, true, false, 0},
        {"intermediate as anchor, not partial", &Hierarchy::email, {"interA"}, {}, 0, true, false, false, 146},
        {"name within the constraints", &Hierarchy::ncIn, {"rootA"}, {"interNc"}, 0, true, false, false, 0},
        {"name outside the constraints", &Hierarchy::ncOut, {"rootA"}, {"interNc"}, 0, true, false, false, 117},
        {"acceptable policy", &Hierarchy::polIn, {"rootA"}, {"interPol"}, 0, true, false, true, 0},
        {"policy not acceptable", &Hierarchy::polOut, {"rootA"}, {"interPol"}, 0, true, false, true, 117},
    };
    tolvane_testing::TempDir dir;
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        X509MemoryStore caseTrust, caseExtra;
        std::vector<const IssuedCert*> trustCerts, extraCerts;
        for (const char* name : c.trust) {
            trustCerts.push_back(&Named(*pki, name));
            caseTrust.AddCertificate(CertOf(Named(*pki, name)));
        }
        for (const char* name : c.extra) {
            extraCerts.push_back(&Named(*pki, name));
            caseExtra.AddCertificate(CertOf(Named(*pki, name)));
        }
        X509ChainPolicy casePolicy;
        casePolicy.SetTrustStore(&caseTrust);
        casePolicy.SetExtraStore(&caseExtra);
        casePolicy.SetRevocationOption(0);
        casePolicy.SetChainBuildMode(X509ChainPolicy::cptChainBuildSuppliedValData |
                                     (c.partial ? uint32_t{X509ChainPolicy::cptChainBuildPartialChain} : 0u));
        if (c.explicitPolicy) {
            casePolicy.SetRequireExplicitPolicy(true);
            casePolicy.SetPolicies({kPolicyIn});
        }
        X509Chain caseChain(&casePolicy);
        const IssuedCert& leaf = (*pki).*(c.leaf);
        const X509Certificate cert = CertOf(leaf);
        EXPECT_EQ(c.purposeChecked, caseChain.GetCheckPurpose(&cert));
        const long time = Now() + c.timeOffset;
        const int code = CodeOf([&] { caseChain.Build(&cert, time); });
        EXPECT_EQ(c.code, code);

        std::vector<std::string> args{"openssl",     "verify",  "-x509_strict",      "-no-CApath",
                                      "-no-CAstore", "-attime", std::to_string(time)};
        if (trustCerts.empty())
            args.push_back("-no-CAfile");
        else
            args.insert(args.end(), {"-CAfile", Concatenated(trustCerts, dir.File("trust.pem"))});
        if (!extraCerts.empty())
            args.insert(args.end(), {"-untrusted", Concatenated(extraCerts, dir.File("extra.pem"))});
        if (c.purposeChecked)
            args.insert(args.end(), {"-purpose", "smimesign"});
        if (c.partial)
            args.push_back("-partial_chain");
        if (c.explicitPolicy)
            args.insert(args.end(), {"-policy", kPolicyIn, "-explicit_policy"});
        args.push_back(leaf.pemPath);
        const tolvane_testing::ProcessResult verdict = tolvane_testing::Run(args);
        EXPECT_EQ(code == 0, verdict.exitCode == 0) << verdict.out << verdict.err;
        if (code == 0) {
            EXPECT_EQ(c.partial ? 2u : 3u, caseChain.GetElements().GetSize());
        }
    }
}

TEST_F(ChainTest, PurposeDecisionUnderOtherPurposes) {
    // Under any purpose but S/MIME signing, document signing and e-mail
    // protection are plain usages: the purpose is enforced; anyExtendedKeyUsage
    // never is.
    policy.SetPurpose(1);
    const X509Certificate docSign = CertOf(pki->docSign);
    const X509Certificate email = CertOf(pki->email);
    const X509Certificate anyEku = CertOf(pki->anyEku);
    EXPECT_TRUE(chain.GetCheckPurpose(&docSign));
    EXPECT_TRUE(chain.GetCheckPurpose(&email));
    EXPECT_FALSE(chain.GetCheckPurpose(&anyEku));
    EXPECT_FALSE(chain.GetCheckPurpose(nullptr));
    PathA();
    EXPECT_EQ(145, Build(pki->email));  // not an SSL client certificate
}

struct Selection {
    std::vector<std::vector<std::string>> offered;  // subjects' SHA-1 per path
    bool rejectFirst = true;
};

bool SelectSecond(const qelstd::QELVector<X509Certificate>& path, void* context) {
    auto* selection = static_cast<Selection*>(context);
    std::vector<std::string> ids;
    for (const X509Certificate& cert : path)
        ids.push_back(cert.GetSHA1HashHex());
    selection->offered.push_back(ids);
    return !(selection->rejectFirst && selection->offered.size() == 1);
}

TEST_F(ChainTest, ChainSelectCallbackRejectingTheFirstPathGetsTheOther) {
    Trust(pki->rootA.Root());
    Trust(pki->rootB.Root());
    Extra(pki->interA.Root());
    Extra(pki->interAx);
    Selection selection;
    policy.SetChainSelectCallback(SelectSecond);
    policy.SetChainSelectContext(&selection);
    ASSERT_EQ(0, Build(pki->email));
    ASSERT_EQ(2u, selection.offered.size());
    const std::vector<std::string>& first = selection.offered[0];
    const std::vector<std::string>& second = selection.offered[1];
    ASSERT_EQ(3u, first.size());
    ASSERT_EQ(3u, second.size());
    EXPECT_EQ(first[0], second[0]);
    // Neither the intermediate nor the anchor of the rejected path is offered again.
    EXPECT_NE(first[1], second[1]);
    EXPECT_NE(first[2], second[2]);
    const qelstd::QELVector<X509Certificate> built = chain.EnumCertificates();
    ASSERT_EQ(3u, built.GetSize());
    EXPECT_EQ(second[2], built[2].GetSHA1HashHex());

    // Rejecting every path ends with the failure of the attempt that finds none.
    policy.SetChainSelectCallback([](const qelstd::QELVector<X509Certificate>&, void*) { return false; });
    EXPECT_EQ(146, Build(pki->email));
    // Also when the rejected path is a trusted certificate on its own.
    policy.SetPurpose(0);
    EXPECT_EQ(146, Build(pki->rootA.Root()));
}

TEST_F(ChainTest, BuildPreconditionsAndState) {
    // No supplied data: no anchors at all.
    policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildClients);
    PathA();
    EXPECT_EQ(146, Build(pki->email));
    // Supplied data without a trust store.
    policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetTrustStore(nullptr);
    const X509Certificate cert = CertOf(pki->email);
    EXPECT_EQ(L"102 m_policy->GetTrustStore()=NULL", FailureOf([&] { chain.Build(&cert, 0); }));
    // The first failure stays until Reset, which resets the policy too.
    ASSERT_TRUE(chain.GetExceptions().HasException());
    EXPECT_EQ(146, CodeOf([&] { chain.GetExceptions().ReThrow(); }));
    policy.SetTrustStore(&trust);
    const long before = Now();
    ASSERT_EQ(0, Build(pki->email));
    EXPECT_GE(chain.GetVerifyTime(), before);
    EXPECT_LE(chain.GetVerifyTime(), Now());
    EXPECT_EQ(3u, chain.GetElements().GetSize());
    chain.Reset();
    EXPECT_EQ(0u, chain.GetElements().GetSize());
    EXPECT_FALSE(chain.GetExceptions().HasException());
    EXPECT_EQ(2, policy.GetRevocationOption());
    EXPECT_EQ(nullptr, policy.GetTrustStore());
}

// A memory store keeps what chains take from it from one build to the
// next: every change of its certificates shows in the next build, and a
// path the host rejected in one build is offered again in the next.
TEST_F(ChainTest, BuildsFollowTheChangesOfTheirStores) {
    PathA();
    ASSERT_EQ(0, Build(pki->email));
    trust.RemoveCertificate(CertOf(pki->rootA.Root()));
    EXPECT_EQ(146, Build(pki->email));
    trust.AddCertificate(CertOf(pki->rootA.Root()));
    EXPECT_EQ(0, Build(pki->email));
    extra.RemoveCertificate(CertOf(pki->interA.Root()));
    EXPECT_EQ(146, Build(pki->email));
    extra.ImportPEM(ReadFile(pki->interA.Root().pemPath).c_str());
    EXPECT_EQ(0, Build(pki->email));
    trust.ImportPEM(ReadFile(pki->rootB.Root().pemPath).c_str());
    EXPECT_EQ(146, Build(pki->email));
    trust.FreeStore();
    EXPECT_EQ(146, Build(pki->email));

    trust.AddCertificate(CertOf(pki->rootA.Root()));
    trust.AddCertificate(CertOf(pki->rootB.Root()));
    extra.AddCertificate(CertOf(pki->interAx));
    policy.SetChainSelectCallback(SelectSecond);
    Selection first;
    Selection second;
    policy.SetChainSelectContext(&first);
    ASSERT_EQ(0, Build(pki->email));
    policy.SetChainSelectContext(&second);
    ASSERT_EQ(0, Build(pki->email));
    ASSERT_EQ(2u, first.offered.size());
    EXPECT_EQ(first.offered, second.offered);
}

// Chains on several threads, each with its own certificate, share one
// policy and its stores.
TEST_F(ChainTest, ChainsOnSeveralThreadsShareThePolicyStores) {
    PathA();
    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            const X509Certificate cert = CertOf(pki->email);
            X509Chain own(&policy);
            for (int i = 0; i < 10; ++i) {
                if (CodeOf([&] { own.Build(&cert, 0); }) != 0 || own.GetElements().GetSize() != 3)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

TEST_F(ChainTest, BadSignatureIsReportedBeforeMissingRevocationData) {
    PathA();
    policy.SetRevocationOption(X509ChainPolicy::revCheckAllButSelfSigned);
    // The email leaf with the last byte of its signature changed.
    std::string der = pki->email.der;
    der.back() = static_cast<char>(der.back() ^ 0x01);
    const X509Certificate forged(U(der), static_cast<long>(der.size()));
    EXPECT_EQ(119, CodeOf([&] { chain.Build(&forged, 0); }));
    const X509Certificate genuine = CertOf(pki->email);
    EXPECT_EQ(147, CodeOf([&] { chain.Build(&genuine, 0); }));
}

TEST(ChainErrorTest, OpensslErrorsMapToCryptCodes) {
    const std::vector<std::pair<int, int>> table = {
        {0, 0},    {17, 104}, {9, 118},  {10, 118}, {7, 119},  {26, 145}, {32, 145}, {39, 145},  {2, 146},
        {20, 146}, {3, 147},  {33, 147}, {35, 147}, {44, 147}, {27, 148}, {23, 149}, {28, 150},  {11, 504},
        {12, 504}, {8, 505},  {1, 117},  {36, 117}, {54, 117}, {55, 117}, {-1, 117}, {1000, 117}};
    for (const auto& [error, code] : table) {
        qelstd::QELBasicString<wchar_t> text;
        EXPECT_EQ(code, X509Chain::GetError(error, text)) << error;
    }
    qelstd::QELBasicString<wchar_t> text;
    X509Chain::GetError(23, text);
    EXPECT_EQ(L"certificate revoked", text);
}

// ---- revocation: which certificates, from which source ----------------------------------

// Revocation data of the table: CRLs of both levels, OCSP responses of
// both levels, or a CRL for the leaf with an OCSP response for the
// intermediate.
enum class Data { Crls, Ocsp, Mixed };

TEST_F(ChainTest, RevocationOptionByModeTable) {
    PathA();
    const std::string rootCrl = pki->RootCrl();
    const std::string interCrl = pki->InterCrl();
    const std::string leafOcsp = pki->interA.OcspResponse(pki->responder, {pki->email}, {});
    const std::string interOcsp = pki->rootA.OcspResponse(pki->rootA.Root(), {pki->interA.Root()}, {});
    struct Row {
        int option;
        Data data;
        int codes[3];  // modes 0 CRL, 1 OCSP, 2 OCSP or CRL
    };
    const std::vector<Row> rows = {
        {0, Data::Crls, {0, 0, 0}},       {0, Data::Ocsp, {0, 0, 0}},        {1, Data::Crls, {0, 147, 0}},
        {1, Data::Ocsp, {147, 0, 0}},     {1, Data::Mixed, {0, 147, 0}},     {2, Data::Crls, {0, 147, 0}},
        {2, Data::Ocsp, {147, 0, 0}},     {2, Data::Mixed, {147, 147, 0}},   {3, Data::Crls, {0, 147, 0}},
        {3, Data::Ocsp, {147, 147, 147}}, {3, Data::Mixed, {147, 147, 147}}, {4, Data::Crls, {0, 147, 0}},
        {4, Data::Ocsp, {147, 0, 0}},     {4, Data::Mixed, {147, 147, 0}},
    };
    for (const Row& row : rows) {
        X509MemoryStore data;
        data.AddCertificate(CertOf(pki->interA.Root()));
        if (row.data == Data::Crls || row.data == Data::Mixed)
            data.AddCrl(CrlOf(interCrl));
        if (row.data == Data::Crls)
            data.AddCrl(CrlOf(rootCrl));
        if (row.data == Data::Ocsp)
            data.AddOcspResponse(ResponseOf(leafOcsp));
        if (row.data == Data::Ocsp || row.data == Data::Mixed)
            data.AddOcspResponse(ResponseOf(interOcsp));
        policy.SetExtraStore(&data);
        policy.SetRevocationOption(row.option);
        for (int mode = 0; mode < 3; ++mode) {
            SCOPED_TRACE("option " + std::to_string(row.option) + " data " +
                         std::to_string(static_cast<int>(row.data)) + " mode " + std::to_string(mode));
            policy.SetRevocationMode(mode);
            EXPECT_EQ(row.codes[mode], Build(pki->email));
            if (row.codes[mode] != 0)
                continue;
            // Every element the option checks carries what decided it.
            const qelstd::QELVector<QELCrypt2Lib::X509ChainElement>& elements = chain.GetElements();
            ASSERT_EQ(3u, elements.GetSize());
            const bool leafHasData = elements[0].GetCrl().GetX509Crl() || elements[0].GetOcspResponse();
            EXPECT_EQ(row.option != 0, leafHasData);
        }
    }
    // Mode 0 names the missing CRL.
    policy.SetExtraStore(&extra);
    policy.SetRevocationOption(1);
    policy.SetRevocationMode(0);
    const X509Certificate cert = CertOf(pki->email);
    EXPECT_EQ(L"147 GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL", FailureOf([&] { chain.Build(&cert, 0); }));
    policy.SetRevocationMode(1);
    EXPECT_EQ(L"147 RevocationMode == revOcsp && pCurrOcsp == NULL", FailureOf([&] { chain.Build(&cert, 0); }));
}

TEST_F(ChainTest, RevocationExactlyAtTheVerifyTimeAndOneSecondBefore) {
    PathA();
    ExtraCrl(pki->InterCrl());
    ExtraOcsp(pki->interA.OcspResponse(pki->responder, {pki->revoked}, {}));
    const std::string serial = crypttest::Field(
        tolvane_testing::OpensslOutput({"x509", "-in", pki->revoked.pemPath, "-noout", "-serial"}), "serial");
    const long revokedAt = RevocationTimeInIndex(pki->interA.File("index.txt"), serial);
    ASSERT_GT(revokedAt, 0);
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    for (int mode : {X509ChainPolicy::revCrl, X509ChainPolicy::revOcsp}) {
        SCOPED_TRACE(mode);
        policy.SetRevocationMode(mode);
        EXPECT_EQ(149, Build(pki->revoked, revokedAt));
        EXPECT_EQ(0, Build(pki->revoked, revokedAt - 1));
        EXPECT_EQ(149, Build(pki->revoked, 0));
    }
    // A policy check of its own that accepts everything.
    policy.SetRevocationMode(X509ChainPolicy::revCrl);
    policy.SetCrlCheckCallback([](const X509Certificate*, const X509Crl&, long, const CautionPeriod&) {});
    EXPECT_EQ(0, Build(pki->revoked, 0));
}

// ---- CRL clients, caution periods ----------------------------------------------------------

TEST_F(ChainTest, CautionPeriodsOnClientCrls) {
    CountingClient client;
    // The leaf's revocation from the client's CRL, nothing else.
    auto configure = [&] {
        policy.Reset();
        SetUp();
        policy.SetCrlClient(&client);
        policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildClients | X509ChainPolicy::cptChainBuildSuppliedValData);
        policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    };
    PathA();
    configure();
    const long now = Now();
    const std::string leafKey = CertOf(pki->email).GetSHA1HashHex();

    TestPki::CrlOptions hour;
    hour.nextUpdate = "+1h";
    client.crl = CrlOf(pki->InterCrl(hour));
    EXPECT_EQ(0, Build(pki->email));
    EXPECT_EQ(1, client.getCrl);
    // Two hours of caution on the leaf: a newer CRL may still come.
    policy.SetCautionPeriod(leafKey, CautionPeriod(0, 0, 2, 0));
    EXPECT_EQ(151, Build(pki->email));
    // Thirty minutes fit before the nextUpdate.
    configure();
    policy.SetDefaultCautionPeriod(CautionPeriod(0, 30, 0, 0));
    EXPECT_EQ(0, Build(pki->email));
    // The caution period of another certificate does not apply.
    configure();
    policy.SetDefaultCautionPeriod(CautionPeriod());
    policy.SetCautionPeriod(CertOf(pki->interA.Root()).GetSHA1HashHex(), CautionPeriod(0, 0, 0, 1));
    EXPECT_EQ(0, Build(pki->email));

    // Issued by thisUpdate: a CRL of now is not enough for now plus an hour;
    // the client is asked for a CRL issued after that time.
    configure();
    policy.SetCheckRevocationThisUpdate(true);
    policy.SetDefaultCautionPeriod(CautionPeriod(0, 0, 1, 0));
    EXPECT_EQ(151, Build(pki->email));
    EXPECT_GE(client.lastTime, now + 3600);

    // A CRL whose nextUpdate has passed: nothing newer is coming for that
    // check time any more.
    configure();
    const IssuedCert old =
        pki->interA.IssueWithKeyFile("old", "/O=Tolvane Test/CN=Old", std::string(),
                                     {"keyUsage = critical,digitalSignature"}, 30, GeneralizedTime(now - 3 * 86400));
    TestPki::CrlOptions past;
    past.lastUpdate = GeneralizedTime(now - 2 * 86400);
    past.nextUpdate = GeneralizedTime(now - 86400);
    client.crl = CrlOf(pki->InterCrl(past));
    EXPECT_EQ(147, Build(old));
}

TEST_F(ChainTest, CrlFromTheSameSecondAsTheCertificateAndForgedCandidates) {
    PathA();
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    const X509Certificate cert = CertOf(pki->email);
    // A forged CRL of the same issuer name (root B's key under intermediate
    // A's name) comes first in the store and is skipped.
    TestPki impostor("/O=Tolvane Test/CN=Chain Intermediate A");
    ExtraCrl(CrlDer(impostor.GenCrl("forged", {})));
    TestPki::CrlOptions sameSecond;
    sameSecond.lastUpdate = GeneralizedTime(cert.GetNotBefore());
    ExtraCrl(pki->InterCrl(sameSecond));
    ASSERT_EQ(0, Build(pki->email));
    EXPECT_EQ(cert.GetNotBefore(), chain.GetElements()[0].GetCrl().GetThisUpdate());
}

// A delta CRL (RFC 5280, 5.2.4) of the intermediate, offered in the extra
// store before or after its complete CRL, or alone. Deltas are not applied,
// so the verdict must be that of `openssl verify -crl_check` without
// -use_deltas over the same CRL files in the same order.
TEST_F(ChainTest, DeltaCrlsNeverTakenAsTheCompleteCrl) {
    Trust(pki->rootA.Root());
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    const std::string complete = pki->interA.GenCrl("delta-base", {});
    // BaseCRLNumber: the complete CRL's number, as a DER INTEGER (openssl
    // takes the delta CRL indicator only as raw DER).
    const long base = std::stol(CrlOf(CrlDer(complete)).GetCRLNumberDec().c_str());
    ASSERT_TRUE(base > 0 && base < 128);
    char baseDer[16];
    snprintf(baseDer, sizeof baseDer, "02:01:%02lX", base);
    TestPki::CrlOptions deltaOptions;
    deltaOptions.extensions = {std::string("deltaCRL = critical,DER:") + baseDer};
    const std::string delta = pki->interA.GenCrl("delta", deltaOptions);
    struct DeltaCase {
        const char* name;
        IssuedCert Hierarchy::*leaf;
        std::vector<std::string> crls;  // PEM files in store order
        int code;
    };
    const std::vector<DeltaCase> cases = {
        {"delta before the complete CRL", &Hierarchy::email, {delta, complete}, 0},
        {"delta after the complete CRL", &Hierarchy::email, {complete, delta}, 0},
        {"revoked, delta before the complete CRL", &Hierarchy::revoked, {delta, complete}, 149},
        {"delta alone", &Hierarchy::email, {delta}, 147},
    };
    tolvane_testing::TempDir dir;
    for (const DeltaCase& c : cases) {
        SCOPED_TRACE(c.name);
        X509MemoryStore caseExtra;
        caseExtra.AddCertificate(CertOf(pki->interA.Root()));
        std::string pems;
        for (const std::string& crl : c.crls) {
            caseExtra.AddCrl(CrlOf(CrlDer(crl)));
            pems += ReadFile(crl);
        }
        policy.SetExtraStore(&caseExtra);
        X509Chain caseChain(&policy);
        const IssuedCert& leaf = (*pki).*(c.leaf);
        const X509Certificate cert = CertOf(leaf);
        const int code = CodeOf([&] { caseChain.Build(&cert, 0); });
        EXPECT_EQ(c.code, code);
        tolvane_testing::WriteFile(dir.File("crls.pem"), pems);
        const tolvane_testing::ProcessResult verdict = tolvane_testing::Run(
            {"openssl", "verify", "-no-CApath", "-no-CAstore", "-crl_check", "-CAfile", pki->rootA.Root().pemPath,
             "-untrusted", pki->interA.Root().pemPath, "-CRLfile", dir.File("crls.pem"), leaf.pemPath});
        EXPECT_EQ(code == 0, verdict.exitCode == 0) << verdict.out << verdict.err;
    }
}

TEST_F(ChainTest, CriticalCrlExtensionOpensslDoesNotHandle) {
    PathA();
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    TestPki::CrlOptions critical;
    critical.extensions = {"1.2.3.4 = critical,ASN1:NULL"};
    ExtraCrl(pki->InterCrl(critical));
    const X509Certificate cert = CertOf(pki->email);
    EXPECT_EQ(L"147 unhandled critical CRL extension", FailureOf([&] { chain.Build(&cert, 0); }));
}

TEST_F(ChainTest, CopiesShareOrCopyTheCrls) {
    PathA();
    ExtraCrl(pki->InterCrl());
    ExtraCrl(pki->RootCrl());
    policy.SetRevocationOption(X509ChainPolicy::revCheckAllButSelfSigned);
    ASSERT_EQ(0, Build(pki->email));
    ASSERT_EQ(2u, chain.EnumCrls().GetSize());
    std::unique_ptr<X509Chain> shared(chain.CloneUpRefData());
    std::unique_ptr<X509Chain> copied(chain.Clone());
    EXPECT_EQ(chain.GetElements()[0].GetCrl().GetX509Crl(), shared->GetElements()[0].GetCrl().GetX509Crl());
    EXPECT_NE(chain.GetElements()[0].GetCrl().GetX509Crl(), copied->GetElements()[0].GetCrl().GetX509Crl());
    EXPECT_TRUE(copied->GetElements()[0].GetCrl().Equals(chain.GetElements()[0].GetCrl()));
    EXPECT_EQ(chain.GetVerifyTime(), copied->GetVerifyTime());
    // Without revocation the elements are made after verification, empty.
    policy.SetRevocationOption(0);
    ASSERT_EQ(0, Build(pki->email));
    EXPECT_EQ(3u, chain.GetElements().GetSize());
    EXPECT_EQ(0u, chain.EnumCrls().GetSize());
    // A partial path whose last certificate is checked has no issuer to ask.
    trust.FreeStore();
    Trust(pki->interA.Root());
    policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildSuppliedValData |
                             X509ChainPolicy::cptChainBuildPartialChain);
    policy.SetRevocationOption(X509ChainPolicy::revCheckAll);
    const X509Certificate cert = CertOf(pki->email);
    EXPECT_EQ(L"101 pIssuer=NULL", FailureOf([&] { chain.Build(&cert, 0); }));
}

// Every certificate checked (the root against its own CRL, which then
// serves two positions): each element holds the CRL the extra store holds,
// not a duplicate, and keeps it when the store lets go; the CRLs are the
// bytes `openssl ca` wrote.
TEST_F(ChainTest, ElementsShareTheStoredCrls) {
    PathA();
    const std::string interCrl = pki->InterCrl();
    const std::string rootCrl = pki->RootCrl();
    ExtraCrl(interCrl);
    ExtraCrl(rootCrl);
    const qelstd::QELVector<X509Crl> stored = extra.GetCrls();
    ASSERT_EQ(2u, stored.GetSize());
    policy.SetRevocationOption(X509ChainPolicy::revCheckAll);
    ASSERT_EQ(0, Build(pki->email));
    const qelstd::QELVector<QELCrypt2Lib::X509ChainElement>& elements = chain.GetElements();
    ASSERT_EQ(3u, elements.GetSize());
    EXPECT_EQ(stored[0].GetX509Crl(), elements[0].GetCrl().GetX509Crl());
    EXPECT_EQ(stored[1].GetX509Crl(), elements[1].GetCrl().GetX509Crl());
    EXPECT_EQ(stored[1].GetX509Crl(), elements[2].GetCrl().GetX509Crl());
    // Nor parsed again: the store's parse is the elements' one.
    EXPECT_EQ(&stored[0].GetIssuer(), &elements[0].GetCrl().GetIssuer());
    EXPECT_EQ(&stored[1].GetIssuer(), &elements[2].GetCrl().GetIssuer());
    const qelstd::QELVector<X509Crl> referenced = chain.EnumCrlsUpRef();
    const qelstd::QELVector<X509Crl> copied = chain.EnumCrls();
    ASSERT_EQ(3u, referenced.GetSize());
    ASSERT_EQ(3u, copied.GetSize());
    EXPECT_EQ(stored[0].GetX509Crl(), referenced[0].GetX509Crl());
    EXPECT_NE(stored[0].GetX509Crl(), copied[0].GetX509Crl());
    extra.FreeStore();
    EXPECT_EQ(interCrl, crypttest::S(elements[0].GetCrl().Export()));
    EXPECT_EQ(rootCrl, crypttest::S(elements[2].GetCrl().Export()));
    EXPECT_EQ(CrlOf(rootCrl).GetCRLNumberDec(), elements[1].GetCrl().GetCRLNumberDec());
}

// ---- OCSP ------------------------------------------------------------------------------------

// `openssl ocsp -port` binds every address it has, so it runs in a network
// namespace of the test whose only interface is the loopback.
TEST_F(ChainTest, OcspFromAnOpensslResponderOnLoopback) {
    std::string why;
    if (!tolvane_testing::RunInPrivateNetwork([&] { OcspFromResponder(); }, &why))
        GTEST_SKIP() << why;
}

void ChainTest::OcspFromResponder() {
    const int port = tolvane_testing::FreeLoopbackPort();
    tolvane_testing::ChildProcess responder(pki->interA.OcspResponderCommand(pki->responder, port));
    PathA();
    LoopbackOcspClient client(port);
    // Ready once it answers (a bare connection would stall openssl's
    // single-threaded responder).
    const X509Certificate email = CertOf(pki->email);
    const X509Certificate issuer = CertOf(pki->interA.Root());
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
        answered = client.GetOcspResponse(email, issuer) != nullptr;
        if (!answered)
            usleep(100 * 1000);
    }
    ASSERT_TRUE(answered) << "openssl ocsp did not answer";
    client.requests = 0;
    policy.SetOcspClient(&client);
    policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildClients | X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);

    ASSERT_EQ(0, Build(pki->email));
    const QELOcsp2Lib::OcspResponse* used = chain.GetElements()[0].GetOcspResponse();
    ASSERT_NE(nullptr, used);
    EXPECT_EQ(0, used->GetSingleResponses()[0].GetCertStatus());
    // The policy's trust store was lent for the request and taken back.
    EXPECT_EQ(&trust, client.trustDuringRequest);
    EXPECT_EQ(nullptr, client.GetTrustStore());
    X509MemoryStore own;
    client.SetTrustStore(&own);
    ASSERT_EQ(0, Build(pki->email));
    EXPECT_EQ(&own, client.GetTrustStore());
    client.SetTrustStore(nullptr);

    EXPECT_EQ(149, Build(pki->revoked));
    // Two single responses in one response, one of them for the certificate.
    client.alsoAsk = CertOf(pki->server);
    const X509Certificate cert = CertOf(pki->email);
    EXPECT_EQ(L"101 ocsp.GetSingleResponses().GetSize()>1", FailureOf([&] { chain.Build(&cert, 0); }));
    client.alsoAsk = X509Certificate();

    // A responder that cannot be reached is no "good": the status is unknown.
    tolvane_testing::RefusingPort refusing;
    LoopbackOcspClient unreachable(refusing.Port());
    policy.SetOcspClient(&unreachable);
    EXPECT_EQ(L"147 RevocationMode == revOcsp && pCurrOcsp == NULL", FailureOf([&] { chain.Build(&cert, 0); }));
    EXPECT_EQ(1, unreachable.requests);
}

TEST_F(ChainTest, OcspResponsesThatAreNotForTheCertificateOrNotAuthorised) {
    PathA();
    Trust(pki->rootB.Root());
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    // For another certificate of the same CA: no CertID matches.
    ExtraOcsp(pki->interA.OcspResponse(pki->responder, {pki->server}, {}));
    EXPECT_EQ(147, Build(pki->email));
    // Signed by an OCSP signer of another CA (trusted, but not the issuer's
    // delegate).
    ExtraOcsp(pki->interA.OcspResponse(pki->foreignResponder, {pki->email}, {}));
    EXPECT_EQ(147, Build(pki->email));
    // The issuer's own delegate.
    ExtraOcsp(pki->interA.OcspResponse(pki->responder, {pki->email}, {}));
    EXPECT_EQ(0, Build(pki->email));
}

TEST_F(ChainTest, OcspOrCrlChoices) {
    PathA();
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    policy.SetRevocationMode(X509ChainPolicy::revOcspOrCrl);
    TestPki::CrlOptions older;
    older.lastUpdate = GeneralizedTime(CertOf(pki->email).GetNotBefore());
    ExtraCrl(pki->InterCrl(older));
    ExtraOcsp(pki->interA.OcspResponse(pki->responder, {pki->email}, {}));
    // Preferring CRLs: the current CRL is enough.
    policy.SetPreferCrl(true);
    ASSERT_EQ(0, Build(pki->email));
    EXPECT_NE(nullptr, chain.GetElements()[0].GetCrl().GetX509Crl());
    EXPECT_EQ(nullptr, chain.GetElements()[0].GetOcspResponse());
    // Otherwise both are sought; a response produced after the CRL's
    // thisUpdate leaves the decision to the CRL.
    policy.SetPreferCrl(false);
    ASSERT_EQ(0, Build(pki->email));
    EXPECT_NE(nullptr, chain.GetElements()[0].GetCrl().GetX509Crl());
    EXPECT_EQ(nullptr, chain.GetElements()[0].GetOcspResponse());

    // An OCSP client whose transport fails: logged, and the client's CRL decides.
    X509MemoryStore noData;
    noData.AddCertificate(CertOf(pki->interA.Root()));
    policy.SetExtraStore(&noData);
    CountingClient crls;
    crls.crl = CrlOf(pki->InterCrl());
    LoopbackOcspClient failing(0);
    failing.throwHttp = true;
    policy.SetCrlClient(&crls);
    policy.SetOcspClient(&failing);
    policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildClients | X509ChainPolicy::cptChainBuildSuppliedValData);
    ASSERT_EQ(0, Build(pki->email));
    EXPECT_EQ(1, failing.requests);
    EXPECT_NE(nullptr, chain.GetElements()[0].GetCrl().GetX509Crl());
    // OCSP maximum age: the response of now is fresh enough for an hour.
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    policy.SetExtraStore(&extra);
    policy.SetOcspMaxAge(3600);
    EXPECT_EQ(0, Build(pki->email));
    EXPECT_EQ(147, Build(pki->email, Now() + 2 * 3600));
}

}  // namespace
