// The next archive time stamp calculator over a PKI whose certificates have
// chosen validity periods (made with `openssl ca`): the expected dates are
// the expiries that `openssl x509 -enddate` reads from those certificates,
// and the CRL distribution points of every certificate are served on
// 127.0.0.1 by the test's own HTTP server, whose request log shows which
// chains needed the online client. Time stamps come from the in-process
// OpenSSL responder, signing with the PKI's TSA certificates at chosen times.
#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CmsTestSupport.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/CalculatorTimeStamp.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/ValuesAttributes.h"
#include "QELCrypt2/X509Store.h"
#include "QELGetOneCrl/CrlResponse.h"
#include "tolvane_testing/pki/HttpServer.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"

namespace {

using crypttest::CodeOf;
using crypttest::GeneralizedTime;
using QELCrypt2Lib::CalculatorTimeStamp;
using QELCrypt2Lib::CertificateValuesAttribute;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::RevocationValuesAttribute;
using QELCrypt2Lib::SignedCades;
using QELCrypt2Lib::SignerCades;
using QELCrypt2Lib::SignerCms;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509ChainPolicy;
using QELCrypt2Lib::X509Crl;
using QELCrypt2Lib::X509MemoryStore;
using tolvane_testing::ReadFile;
using Bytes = qelstd::QELArray<unsigned char>;

const long kHour = 3600;
const long kDay = 86400;
const char kArchiveV2[] = "1.2.840.113549.1.9.16.2.48";

// notAfter as the openssl command reads it.
long OpensslExpiry(const std::string& pemPath) {
    const std::string out =
        tolvane_testing::OpensslOutput({"x509", "-in", pemPath, "-noout", "-enddate", "-dateopt", "iso_8601"});
    return crypttest::IsoTime(crypttest::Field(out, "notAfter"));
}

// The genTimes of the signer's archive time stamps v2, in list order.
std::vector<time_t> ArchiveTimes(const SignedCades::SignerInfo& signer) {
    std::vector<time_t> times;
    for (const QELCrypt2Lib::TimeStampAttribute& stamp : signer.GetArchiveTimeStampsV2())
        times.push_back(stamp.m_TimeStamp.GetTime());
    return times;
}

// Whether `openssl verify` accepts the certificate's path at `time` with the
// CRLs (DER) as the only revocation data of every certificate below the root.
bool OpensslVerifiesAt(const std::string& rootPem, const std::string& caPem, const std::string& certPem, long time,
                       const std::vector<std::string>& crls) {
    tolvane_testing::TempDir dir;
    std::string pem;
    for (const std::string& der : crls)
        pem += tolvane_testing::OpensslOutput({"crl", "-inform", "DER", "-outform", "PEM"}, der);
    tolvane_testing::WriteFile(dir.File("crls.pem"), pem);
    const tolvane_testing::ProcessResult r =
        tolvane_testing::Run({"openssl", "verify", "-attime", std::to_string(time), "-crl_check_all", "-CAfile",
                              rootPem, "-untrusted", caPem, "-CRLfile", dir.File("crls.pem"), certPem});
    return r.exitCode == 0;
}

// A host one-CRL source that only counts what it is asked.
class CountingRequest : public QELCrypt2Lib::GetOneCrlRequest {
public:
    void SendRequest(QELGetOneCrlLib::CrlResponse&) override { ++requests; }
    int requests = 0;
};

// The PKI: a trusted root over a signer CA and a TSA CA; signers and TSAs
// with chosen validity; a root that no store trusts with one certificate.
// Every certificate below the roots names its issuer's CRL on the server.
struct Pki {
    explicit Pki(tolvane_testing::HttpServer& server) : now(crypttest::Now()) {
        auto dp = [&](const std::string& path) { return "crlDistributionPoints = URI:" + server.Url(path); };
        const std::vector<std::string>& ca = crypttest::kCaExtensionLines;
        std::vector<std::string> tsaLines{
            "basicConstraints = critical,CA:FALSE",     "keyUsage = critical,digitalSignature",
            "extendedKeyUsage = critical,timeStamping", "subjectKeyIdentifier = hash",
            "authorityKeyIdentifier = keyid:always",    dp("/tca.crl")};
        std::vector<std::string> signerLines = crypttest::kSignerExtensionLines;
        signerLines.push_back(dp("/sca.crl"));
        std::vector<std::string> caLines = ca;
        caLines.push_back(dp("/root.crl"));

        Make("root", "/CN=Calculator Root", ca, -60 * kDay, 3650 * kDay, "");
        Make("sca", "/CN=Calculator Signer CA", caLines, -60 * kDay, 1000 * kDay, "root");
        Make("tca", "/CN=Calculator TSA CA", caLines, -60 * kDay, 1000 * kDay, "root");
        Make("signer", "/CN=Calculator Signer", signerLines, -20 * kDay, 300 * kDay, "sca");
        // Outlives its issuer: a one-CRL source makes the issuer's expiry count.
        Make("outlives", "/CN=Calculator Long Signer", signerLines, -20 * kDay, 1500 * kDay, "sca");
        Make("tsaA", "/CN=Calculator TSA A", tsaLines, -20 * kDay, 400 * kDay, "tca");
        Make("tsaB", "/CN=Calculator TSA B", tsaLines, -20 * kDay, 500 * kDay, "tca");
        Make("ats1", "/CN=Calculator TSA 1", tsaLines, -20 * kDay, 450 * kDay, "tca");
        // Valid only around the first of three archive stamps: its chain
        // builds only at that stamp's time, neither now nor at its own.
        Make("ats2", "/CN=Calculator TSA 2", tsaLines, -20 * kDay, -7 * kDay, "tca");
        Make("ats3", "/CN=Calculator TSA 3", tsaLines, -8 * kDay, 600 * kDay, "tca");
        Make("stranger", "/CN=Calculator Untrusted Root", ca, -60 * kDay, 3650 * kDay, "");
        std::vector<std::string> strangerLines = tsaLines;
        strangerLines.pop_back();  // no distribution point
        Make("strangerCert", "/CN=Calculator Untrusted TSA", strangerLines, -20 * kDay, 200 * kDay, "stranger");

        // CRLs issued within the validity of every certificate they cover.
        crls["root"] = Crl("root", -6 * kDay, 30 * kDay);
        crls["sca"] = Crl("sca", -6 * kDay, 30 * kDay);
        crls["tca"] = Crl("tca", -7 * kDay - 12 * kHour, 30 * kDay);
        crls["stranger"] = Crl("stranger", -6 * kDay, 30 * kDay);
        server.Route("/root.crl", {200, {}, crls["root"]});
        server.Route("/sca.crl", {200, {}, crls["sca"]});
        server.Route("/tca.crl", {200, {}, crls["tca"]});
    }

    void Make(const std::string& stem, const std::string& subject, const std::vector<std::string>& lines, long start,
              long end, const std::string& issuer) {
        const std::string& d = dir.Path();
        tolvane_testing::MakeKey(d, stem, "ec");
        tolvane_testing::IssueCert(d, stem, d + "/" + stem + ".key",
                                   crypttest::PkiSpec("/O=Tolvane Test" + subject, lines, std::to_string(10 + serial++),
                                                      GeneralizedTime(now + start), GeneralizedTime(now + end)),
                                   issuer.empty() ? "" : Pem(issuer), issuer.empty() ? "" : Key(issuer));
    }
    std::string Crl(const std::string& issuer, long thisUpdate, long nextUpdate) {
        return tolvane_testing::IssueCrl(dir.Path(), issuer + std::to_string(++serial), Pem(issuer), Key(issuer),
                                         GeneralizedTime(now + thisUpdate), GeneralizedTime(now + nextUpdate));
    }

    std::string Pem(const std::string& stem) const { return dir.File(stem + ".pem"); }
    std::string Key(const std::string& stem) const { return dir.File(stem + ".key"); }
    X509Certificate Cert(const std::string& stem) const {
        return crypttest::CertOf({Pem(stem), "", ReadFile(Der(stem))});
    }
    std::string Der(const std::string& stem) const { return dir.File(stem + ".der"); }
    long Expiry(const std::string& stem) const { return OpensslExpiry(Pem(stem)); }

    tolvane_testing::TempDir dir;
    const long now;
    int serial = 0;
    std::map<std::string, std::string> crls;  // issuer stem -> DER
};

// What a test signer carries: a signature time stamp (TSA stem and genTime
// relative to the PKI's "now"), archive time stamps v2 in stored order,
// certificate values (stems) and revocation values (CRL DERs, an OCSP
// response).
struct Stamp {
    std::string tsa;
    long at;
};
struct SignerSpec {
    std::string signer = "signer";
    std::vector<Stamp> signatureStamp;  // none or one
    std::vector<Stamp> archive;
    std::vector<std::string> certificateValues;
    std::vector<std::string> crlValues;
    std::string ocspValue;
    bool withoutCertificate = false;
    tolvane_testing::TestTsa::Fault fault = tolvane_testing::TestTsa::Fault::None;
};

class CalculatorTimeStampTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        server = new tolvane_testing::HttpServer();
        pki = new Pki(*server);
        tsa = new tolvane_testing::TestTsa();
        trust = new X509MemoryStore(ReadFile(pki->Pem("root")).c_str());
        extra = new X509MemoryStore((ReadFile(pki->Pem("sca")) + ReadFile(pki->Pem("tca"))).c_str());
    }
    static void TearDownTestSuite() {
        delete extra;
        delete trust;
        delete tsa;
        delete pki;
        delete server;
    }

    // The requests the server has seen for a path so far.
    static long Requests(const std::string& path) {
        const std::vector<std::string> seen = server->Requests();
        return static_cast<long>(std::count(seen.begin(), seen.end(), path));
    }

    // A decoded CAdES signature as the SignerSpec describes it (the signer is view 0).
    static std::unique_ptr<SignedCades> Make(const SignerSpec& spec) {
        tolvane_testing::TestTsaClient client(*tsa);
        client.m_eHashAlg = QELTsp2Lib::TspHash::tspHashSHA256;
        SignerCades signer(cmstest::CertWithKey(pki->Der(spec.signer), pki->Key(spec.signer)));
        signer.m_eIncludeCertificates =
            spec.withoutCertificate ? SignerCms::cptIncludeNone : SignerCms::cptIncludeSignerOnly;
        signer.m_bSignedAttributes = 1;
        signer.m_eHashAlgorithm = CryptHash::cptHashSHA256;
        SignedCades made;
        made.m_aContent = cmstest::BytesOf("content");
        if (!spec.signatureStamp.empty()) {
            UseTsa(spec.signatureStamp[0]);
            tsa->SetFault(spec.fault);
            signer.m_pTspClient = &client;
            made.Sign(signer, SignedCades::cadesTypeT, false);
            tsa->SetFault(tolvane_testing::TestTsa::Fault::None);
        } else {
            made.Sign(signer, SignedCades::cadesTypeBES, false);
        }
        SignedCades::SignerInfo& info = *made.GetSignerInfo(0);
        if (!spec.certificateValues.empty()) {
            qelstd::QELVector<X509Certificate> certs;
            for (const std::string& stem : spec.certificateValues)
                certs.Add(pki->Cert(stem));
            info.AddUnsignedAttribute(CertificateValuesAttribute(certs));
        }
        if (!spec.crlValues.empty() || !spec.ocspValue.empty()) {
            qelstd::QELVector<X509Crl> crls;
            for (const std::string& der : spec.crlValues)
                crls.Add(crypttest::CrlOf(der));
            qelstd::QELVector<QELOcsp2Lib::OcspResponse> responses;
            if (!spec.ocspValue.empty())
                responses.Add(crypttest::ResponseOf(spec.ocspValue));
            info.AddUnsignedAttribute(RevocationValuesAttribute(crls, responses));
        }
        for (const Stamp& stamp : spec.archive) {
            UseTsa(stamp);
            const Bytes token = client.TimeStamp(Bytes(std::vector<unsigned char>(32, 7)), false).Encode(false);
            EXPECT_EQ(
                CMS_unsigned_add1_attr_by_txt(const_cast<CMS_SignerInfo*>(info.GetSigner()), kArchiveV2,
                                              V_ASN1_SEQUENCE, token.GetData(), static_cast<int>(token.GetSize())),
                1);
        }
        std::unique_ptr<SignedCades> read(new SignedCades());
        read->Decode(made.Encode());
        tsa->Reset();
        return read;
    }

    static void UseTsa(const Stamp& stamp) {
        tsa->SetSigner(pki->Pem(stamp.tsa), pki->Key(stamp.tsa));
        tsa->SetTime(static_cast<time_t>(pki->now + stamp.at));
    }

    // The values of a signer whose chains all build from them.
    static SignerSpec Offline() {
        SignerSpec spec;
        spec.signatureStamp = {{"tsaA", -kHour}};
        spec.certificateValues = {"signer", "sca"};
        spec.crlValues = {pki->crls["sca"], pki->crls["root"], pki->crls["tca"]};
        return spec;
    }

    static tolvane_testing::HttpServer* server;
    static Pki* pki;
    static tolvane_testing::TestTsa* tsa;
    static X509MemoryStore* trust;
    static X509MemoryStore* extra;
};

tolvane_testing::HttpServer* CalculatorTimeStampTest::server = nullptr;
Pki* CalculatorTimeStampTest::pki = nullptr;
tolvane_testing::TestTsa* CalculatorTimeStampTest::tsa = nullptr;
X509MemoryStore* CalculatorTimeStampTest::trust = nullptr;
X509MemoryStore* CalculatorTimeStampTest::extra = nullptr;

TEST_F(CalculatorTimeStampTest, DueDateIsTheEarliestExpiryThatTheProofRestsOn) {
    SignerSpec onlineOnly;
    onlineOnly.signer = "outlives";
    SignerSpec oneArchive = Offline();
    oneArchive.archive = {{"tsaB", -2 * kHour}};
    SignerSpec threeArchives = Offline();
    threeArchives.signatureStamp = {{"tsaA", -15 * kDay}};
    threeArchives.archive = {{"ats3", -2 * kDay}, {"ats2", -5 * kDay}, {"ats1", -10 * kDay}};
    SignerSpec cautionNotNeeded = Offline();
    SignerSpec cautionNeeded = Offline();
    // The signer CA's CRL among the values runs out two hours after the
    // signature time stamp: enough without a caution period, not with one.
    cautionNotNeeded.signatureStamp = {{"tsaA", -23 * kHour}};
    cautionNotNeeded.certificateValues = {"sca"};
    cautionNotNeeded.crlValues = {pki->Crl("sca", -24 * kHour, -21 * kHour), pki->crls["root"], pki->crls["tca"]};
    cautionNeeded.signatureStamp = {{"tsaA", -25 * kHour}};
    cautionNeeded.certificateValues = {"sca"};
    cautionNeeded.crlValues = {pki->Crl("sca", -26 * kHour, -23 * kHour), pki->crls["root"], pki->crls["tca"]};
    // openssl agrees: the CRLs cover the signer at the stamp's time, not a
    // day later.
    for (const SignerSpec* spec : {&cautionNotNeeded, &cautionNeeded}) {
        const long stamped = pki->now + spec->signatureStamp[0].at;
        for (const long caution : {0L, kDay})
            EXPECT_EQ(OpensslVerifiesAt(pki->Pem("root"), pki->Pem("sca"), pki->Pem("signer"), stamped + caution,
                                        spec->crlValues),
                      caution == 0)
                << caution;
    }
    SignerSpec unusableValue = Offline();
    unusableValue.certificateValues.push_back("strangerCert");

    struct Row {
        const char* name;
        SignerSpec spec;
        bool oneCrlSource;  // a one-CRL source for the signer CA, registered in upper case
        std::string due;    // the certificate whose expiry is the date
        std::map<std::string, long> requests;
    };
    const std::vector<Row> rows = {
        {"no time stamp, chain builds online only", onlineOnly, false, "outlives", {{"/sca.crl", 1}, {"/root.crl", 1}}},
        {"the same with a one-CRL source for the issuer", onlineOnly, true, "sca", {{"/sca.crl", 1}, {"/root.crl", 1}}},
        {"signature time stamp, every chain offline", Offline(), false, "tsaA", {}},
        {"archive time stamp, every chain offline", oneArchive, false, "tsaB", {}},
        {"three archive time stamps stored newest first", threeArchives, false, "ats1", {}},
        {"last time stamp 23 hours old: no caution period", cautionNotNeeded, false, "tsaA", {}},
        {"last time stamp 25 hours old: a day of caution", cautionNeeded, false, "signer", {{"/sca.crl", 1}}},
        {"a certificate value without a chain", unusableValue, false, "tsaA", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<SignedCades> cades = Make(row.spec);
        SignedCades::SignerInfo& signer = *cades->GetSignerInfo(0);
        CalculatorTimeStamp calculator(trust, extra);
        CountingRequest oneCrl;
        if (row.oneCrlSource) {
            std::string hex = pki->Cert("sca").GetSHA1HashHex();
            std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
            calculator.GetOneCrlClient().m_Requests.emplace_back(hex, &oneCrl);
        }
        std::map<std::string, long> before;
        for (const char* path : {"/root.crl", "/sca.crl", "/tca.crl"})
            before[path] = Requests(path);

        // In the signer's list as stored.
        const std::vector<time_t> stored = ArchiveTimes(signer);
        std::vector<time_t> made;
        for (const Stamp& stamp : row.spec.archive)
            made.push_back(static_cast<time_t>(pki->now + stamp.at));
        EXPECT_EQ(stored, made);

        EXPECT_EQ(signer.GetNextTimeStampTo(calculator), pki->Expiry(row.due));

        for (const char* path : {"/root.crl", "/sca.crl", "/tca.crl"}) {
            const auto expected = row.requests.find(path);
            EXPECT_EQ(Requests(path) - before[path], expected == row.requests.end() ? 0 : expected->second) << path;
        }
        // The download answered before the one-CRL source was needed.
        EXPECT_EQ(oneCrl.requests, 0);
        // The archive time stamps are left oldest first.
        std::vector<time_t> sorted = stored;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(ArchiveTimes(signer), sorted);
        // A value whose chain cannot be built is withdrawn.
        bool strangerKept = false;
        for (const X509Certificate& cert : calculator.GetMemoryStore().GetCertificates())
            strangerKept = strangerKept || cert.Equals(pki->Cert("strangerCert"));
        EXPECT_FALSE(strangerKept);
    }
}

TEST_F(CalculatorTimeStampTest, FailuresOfACalculation) {
    SignerSpec strangerCrl = Offline();
    strangerCrl.crlValues.push_back(pki->crls["stranger"]);
    SignerSpec noTsaCertificate = Offline();
    noTsaCertificate.fault = tolvane_testing::TestTsa::Fault::NoTsaCertificate;
    SignerSpec untrustedTsa = Offline();
    untrustedTsa.signatureStamp = {{"strangerCert", -kHour}};
    SignerSpec noSignerCertificate = Offline();
    noSignerCertificate.withoutCertificate = true;
    noSignerCertificate.certificateValues = {"sca"};
    struct Row {
        const char* name;
        SignerSpec spec;
        int code;
    };
    const std::vector<Row> rows = {
        {"a CRL value whose issuer is in neither store", strangerCrl, 506},
        {"a time stamp without TSA certificate", noTsaCertificate, 120},
        {"a TSA chain that builds neither way", untrustedTsa, 117},
        {"a signer without certificate", noSignerCertificate, 139},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<SignedCades> cades = Make(row.spec);
        CalculatorTimeStamp calculator(trust, extra);
        EXPECT_EQ(CodeOf([&] { cades->GetSignerInfo(0)->GetNextTimeStampTo(calculator); }), row.code);
    }
    CalculatorTimeStamp calculator(trust, extra);
    EXPECT_EQ(crypttest::FailureOf([&] { calculator.CalculateNextTimeStamp(nullptr); }), L"102 pSigner=NULL");
    const std::unique_ptr<SignedCades> cades = Make(Offline());
    CalculatorTimeStamp withoutStores;
    EXPECT_EQ(crypttest::FailureOf([&] { cades->GetSignerInfo(0)->GetNextTimeStampTo(withoutStores); }),
              L"102 m_pTrustStore=NULL || m_pExtraStore=NULL");
    withoutStores.SetTrustStore(trust);
    EXPECT_EQ(CodeOf([&] { cades->GetSignerInfo(0)->GetNextTimeStampTo(withoutStores); }), 102);
    withoutStores.SetExtraStore(extra);
    EXPECT_EQ(cades->GetSignerInfo(0)->GetNextTimeStampTo(withoutStores), pki->Expiry("tsaA"));
}

TEST_F(CalculatorTimeStampTest, CanBuildChainOfflineOnlineOrNeither) {
    SignerSpec spec = Offline();
    spec.crlValues = {pki->crls["sca"], pki->crls["root"]};  // nothing for the TSA CA
    const std::unique_ptr<SignedCades> cades = Make(spec);
    CalculatorTimeStamp calculator(trust, extra);
    calculator.SetupChainPolicy();
    long next = 0;
    calculator.PrepareValidationData(cades->GetSignerInfo(0), 0, next);
    EXPECT_EQ(next, 0);

    struct Row {
        const char* stem;
        bool offline;
        bool online;
        long downloads;  // of the TSA CA's CRL
    };
    const Row rows[] = {
        {"signer", true, true, 0},
        {"tsaA", false, true, 1},
        {"strangerCert", false, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stem);
        const X509Certificate cert = pki->Cert(row.stem);
        const long before = Requests("/tca.crl");
        EXPECT_EQ(calculator.CanBuildChain(cert, 0, CalculatorTimeStamp::kBuildOffline), row.offline);
        EXPECT_EQ(Requests("/tca.crl"), before);
        bool buildable = !row.online;
        EXPECT_EQ(calculator.CanBuildChain(cert, 0, buildable), row.offline);
        EXPECT_EQ(buildable, row.online);
        EXPECT_EQ(calculator.CanBuildChain(cert, 0, CalculatorTimeStamp::kBuildOnline), row.online);
        // The calculator's cache answers the second online build.
        EXPECT_EQ(Requests("/tca.crl") - before, row.downloads);
    }
    // The policy of the calculation.
    const X509ChainPolicy& policy = calculator.GetChainPolicy();
    EXPECT_EQ(policy.GetRevocationOption(), X509ChainPolicy::revCheckAllButSelfSigned);
    EXPECT_EQ(policy.GetRevocationMode(), X509ChainPolicy::revOcspOrCrl);
    EXPECT_TRUE(policy.GetForceGetCrlAfterTimeUsage());
    EXPECT_EQ(policy.GetPurpose(), 0);
    EXPECT_TRUE(policy.GetDefaultCautionPeriod().IsZero());
    EXPECT_EQ(policy.GetTrustStore(), trust);
}

TEST_F(CalculatorTimeStampTest, OneCalculatorForTwoSignersGivesTheDatesOfFreshOnes) {
    // The second signer carries an OCSP response and no CRL: the first
    // signer's CRLs must not make its chains build offline.
    tolvane_testing::TestPki ocspPki("/O=Tolvane Test/CN=Calculator OCSP Root");
    const tolvane_testing::IssuedCert responder =
        ocspPki.Issue("responder", "/O=Tolvane Test/CN=Calculator OCSP",
                      {"keyUsage = critical,digitalSignature", "extendedKeyUsage = OCSPSigning"});
    SignerSpec ocspOnly;
    ocspOnly.signatureStamp = {{"tsaA", -kHour}};
    ocspOnly.certificateValues = {"sca"};
    ocspOnly.ocspValue = ocspPki.OcspResponse(responder, {responder}, {});
    const std::unique_ptr<SignedCades> first = Make(Offline());
    const std::unique_ptr<SignedCades> second = Make(ocspOnly);

    std::vector<time_t> fresh;
    for (SignedCades* cades : {first.get(), second.get()}) {
        CalculatorTimeStamp calculator(trust, extra);
        fresh.push_back(cades->GetSignerInfo(0)->GetNextTimeStampTo(calculator));
    }
    EXPECT_EQ(fresh, (std::vector<time_t>{pki->Expiry("tsaA"), pki->Expiry("signer")}));

    CalculatorTimeStamp reused(trust, extra);
    std::vector<time_t> dates;
    for (SignedCades* cades : {first.get(), second.get(), first.get()})
        dates.push_back(cades->GetSignerInfo(0)->GetNextTimeStampTo(reused));
    EXPECT_EQ(dates, (std::vector<time_t>{fresh[0], fresh[1], fresh[0]}));
    // Each calculation holds the extra store's certificates once.
    size_t scaCopies = 0;
    for (const X509Certificate& cert : reused.GetMemoryStore().GetCertificates())
        scaCopies += cert.Equals(pki->Cert("sca")) ? 1 : 0;
    EXPECT_EQ(scaCopies, 2u);  // the extra store's and the first signer's value
}

TEST(CalculatorTimeStampHelpers, DateTimeMinIequalsAndOneCrlLookup) {
    struct MinRow {
        time_t a, b, expected;
    };
    for (const MinRow& row :
         {MinRow{0, 0, 0}, MinRow{5, 0, 5}, MinRow{0, 5, 5}, MinRow{3, 5, 3}, MinRow{5, 3, 3}, MinRow{-1, 5, -1}})
        EXPECT_EQ(QELCrypt2Lib::DateTimeMin(row.a, row.b), row.expected) << row.a << " " << row.b;
    struct EqRow {
        const char* a;
        const char* b;
        bool expected;
    };
    for (const EqRow& row : {EqRow{"ABCdef09", "abcDEF09", true}, EqRow{"", "", true}, EqRow{"abc", "abcd", false},
                             EqRow{"a1", "A2", false}})
        EXPECT_EQ(QELCrypt2Lib::iequals(row.a, row.b), row.expected) << row.a << " " << row.b;

    CalculatorTimeStamp calculator;
    EXPECT_EQ(calculator.GetTrustStore(), nullptr);
    EXPECT_FALSE(calculator.IsGetOneCrlEnabled("ab12"));
    CountingRequest request;
    calculator.GetOneCrlClient().m_Requests.emplace_back("AB12", &request);
    EXPECT_TRUE(calculator.IsGetOneCrlEnabled("ab12"));
    EXPECT_FALSE(calculator.IsGetOneCrlEnabled("ab1"));
    EXPECT_FALSE(calculator.IsGetOneCrlEnabled(nullptr));
}

}  // namespace
