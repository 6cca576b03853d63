// Long-term validation and certificate verification: the validation data
// store's proof-of-existence rules; chains validated against such data with
// a hierarchy made by `openssl ca` (an intermediate revoked before the verify
// time with the end certificate proven before or after that revocation, or
// not at all; another path after a 164; proofs after notAfter; CRLs without
// proof; the OcspMaxAge boundaries; the single response that speaks of the
// certificate; the store growing with the data of a CRL client and of an
// `openssl ocsp` responder on 127.0.0.1); X509Certificate::Verify's option
// table in both forms against `openssl verify`; IsIssuerCert and IsQualified.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509Store.h"
#include "QELOcsp2/OcspResponse.h"
#include "QELTsp2/TspTimeStamp.h"
#include "tolvane_testing/pki/HttpServer.h"
#include "tolvane_testing/common/Namespaces.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/pki/QcStatementConfig.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"
#include "tolvane_testing/pki/TestTsa.h"

using crypttest::Bytes;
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
using QELCrypt2Lib::ValidationDataPOEItem;
using QELCrypt2Lib::ValidationDataStore;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Chain;
using QELCrypt2Lib::X509ChainPolicy;
using QELCrypt2Lib::X509Crl;
using QELCrypt2Lib::X509CrlItem;
using QELCrypt2Lib::X509MemoryStore;
using QELOcsp2Lib::OcspResponse;
using tolvane_testing::IssuedCert;
using tolvane_testing::TestPki;

namespace {

// The OCSP responder runs in a network namespace of the test (below);
// without root that needs a user namespace, entered before any thread starts.
[[maybe_unused]] const bool kOwnNamespaces = tolvane_testing::EnterUserNamespace();

// Extension line shared by the signer certificates. WithQcStatements puts it first as well, so the
// qualified certificates differ from the plain signers by their QC statements alone.
const char kSign[] = "keyUsage = critical,digitalSignature,nonRepudiation";
// Extensions for the cross certificates that root B issues. They must say CA:TRUE and allow
// signing of certificates and CRLs, because the same leaves and CRLs are checked under them as
// under the certificates they stand in for.
const std::vector<std::string> kCa = {"basicConstraints = critical,CA:TRUE", "keyUsage = critical,keyCertSign,cRLSign"};

// Takes the first list by value, so the caller's list stays as it was, and keeps the order: first
// list, then second. WithQcStatements needs that order, since in an OpenSSL configuration the
// lines after a section header belong to that section.
std::vector<std::string> Joined(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// A certificate carrying the named QC statements.
std::vector<std::string> WithQcStatements(const std::vector<std::string>& statements) {
    // The OID line only refers to a section called qcs, and the appended lines have to supply it.
    // They come last so that the extension lines before them are still read as part of the
    // extension section.
    return Joined({kSign, "1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs"},
                  crypttest::Lines(tolvane_testing::QcStatementsSection(statements)));
}

// Looks the certificate up in the CRL and returns the revocation time written there, or -1 when
// the CRL has no entry for it. Tests compare against this value and not the clock, because it is
// what the chain code gets to see.
long RevocationIn(const std::string& crlDer, const IssuedCert& cert) {
    X509CrlItem item;
    if (!CrlOf(crlDer).GetCrlItem(CertOf(cert), item))
        return -1;
    return item.GetRevocationTime();
}

// ---- the hierarchy -----------------------------------------------------------------------

// root -> inter -> leaf, with inter also certified by root B (interX);
// root -> sub -> ca2 -> leaf2, with ca2 also certified by root B (ca2X). Root
// revokes inter and sub a few seconds after everything was issued, so that
// the certificates below them have proof times before those revocations.
struct Pki {
    // The CAs are built by their member initialisers in the order of declaration. inter and sub
    // need a finished root and ca2 needs a finished sub, so these lines cannot be reordered
    // freely.
    TestPki root{"/O=Tolvane Test/CN=POE Root"};
    TestPki rootB{"/O=Tolvane Test/CN=POE Root B"};
    TestPki inter{root, "inter", "/O=Tolvane Test/CN=POE Intermediate"};
    TestPki sub{root, "sub", "/O=Tolvane Test/CN=POE Sub CA"};
    TestPki ca2{sub, "ca2", "/O=Tolvane Test/CN=POE CA 2"};
    // interX and ca2X have the subject and key of inter and ca2 but root B as issuer. A
    // certificate issued by inter or ca2 therefore verifies under either one, which gives the
    // chain builder two paths to choose from.
    IssuedCert interX, ca2X, leaf, revokedLeaf, responder, leaf2, direct, qualified, sscdOnly;
    std::string interCrlPem;
    std::string interCrl;  // lists revokedLeaf; thisUpdate at the signers' notBefore
    std::string ca2Crl, subCrl, rootBCrl;
    std::string rootCrl;  // lists inter and sub
    // Read back from the finished CRLs at the end of the constructor. RevocationIn would leave -1
    // here if an entry were absent.
    long interRevoked = 0, subRevoked = 0, leafRevoked = 0;

    Pki() {
        // Passing inter's own key file is what makes this a second certificate for the same CA.
        // With a new key, the signatures on the leaf and on inter's CRL would not verify under
        // interX.
        interX = rootB.IssueWithKeyFile("interX", "/O=Tolvane Test/CN=POE Intermediate", inter.Root().keyPath, kCa, 60);
        ca2X = rootB.IssueWithKeyFile("ca2X", "/O=Tolvane Test/CN=POE CA 2", ca2.Root().keyPath, kCa, 60);
        leaf = inter.Issue("leaf", "/O=Tolvane Test/CN=POE Signer", {kSign});
        revokedLeaf = inter.Issue("revokedLeaf", "/O=Tolvane Test/CN=POE Revoked Signer", {kSign});
        responder = inter.Issue("responder", "/O=Tolvane Test/CN=POE OCSP Responder",
                                {"keyUsage = critical,digitalSignature", "extendedKeyUsage = OCSPSigning"});
        leaf2 = ca2.Issue("leaf2", "/O=Tolvane Test/CN=POE Signer 2", {kSign});
        direct = root.Issue("direct", "/O=Tolvane Test/CN=POE Direct Signer", {kSign});
        qualified =
            inter.Issue("qualified", "/O=Tolvane Test/CN=POE Qualified", WithQcStatements({"compliance", "sscd"}));
        sscdOnly = inter.Issue("sscdOnly", "/O=Tolvane Test/CN=POE SSCD Only", WithQcStatements({"sscd"}));
        // Times count in whole seconds, and tests use values such as one second before a
        // revocation. The loop ends at issued + 3 at the earliest: with issued = 1000 it runs on
        // through 1002 and stops at 1003. So there is room between the issue of the certificates
        // and the revocations below.
        const long issued = Now();
        while (Now() <= issued + 2)
            usleep(100 * 1000);
        // Must come before GenCrl, which can list only what has been revoked by then.
        inter.Revoke(revokedLeaf, "keyCompromise");
        TestPki::CrlOptions fromLeaf;
        // Moves thisUpdate back to the start of the certificate's validity while the entry keeps
        // its real revocation time. Tests use this CRL at times before that revocation, for
        // instance at leafRevoked - 1, where it must already count as issued.
        fromLeaf.lastUpdate = GeneralizedTime(CertOf(revokedLeaf).GetNotBefore());
        interCrlPem = inter.GenCrl("inter", fromLeaf);
        interCrl = CrlDer(interCrlPem);
        ca2Crl = CrlDer(ca2.GenCrl("ca2", {}));
        subCrl = CrlDer(sub.GenCrl("sub", {}));
        rootBCrl = CrlDer(rootB.GenCrl("rootB", {}));
        // Both revocations have to precede root's CRL, which is the one place where they are
        // recorded. The certificates below inter and sub are not revoked themselves; they are
        // affected only through their issuers.
        root.Revoke(inter.Root(), "keyCompromise");
        root.Revoke(sub.Root(), "keyCompromise");
        rootCrl = CrlDer(root.GenCrl("root", {}));
        interRevoked = RevocationIn(rootCrl, inter.Root());
        subRevoked = RevocationIn(rootCrl, sub.Root());
        leafRevoked = RevocationIn(interCrl, revokedLeaf);
    }
};

// The hierarchy is made once for the whole suite, as it runs many openssl commands and waits for
// the clock. The stores, the policy and the chain are ordinary members, and GoogleTest creates a
// new fixture object for each test, so settings and proofs do not leak from one test to the next.
class PoeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The library is initialised first because the Pki constructor already decodes
        // certificates and CRLs with it.
        QELCrypt2_Initialize(0);
        pki = new Pki();
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    // Offline (the supplied data only), CRLs for every certificate but
    // self-signed ones.
    void SetUp() override {
        // The policy refers to these stores and does not copy them: tests add certificates to
        // trust and extra after SetUp and expect the next build to see them.
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildSuppliedValData);
        trust.AddCertificate(CertOf(pki->root.Root()));
        extra.AddCertificate(CertOf(pki->inter.Root()));
    }

    // Records that the certificate existed at the given time. The local object ends with this
    // call, so the store has to hold its own reference. A time of 0 means no proven time, and an
    // earlier proof already in the store is kept.
    void Prove(const IssuedCert& cert, long poe) {
        const X509Certificate c = CertOf(cert);
        store.AddCertificate(&c, poe);
    }
    void ProveCrl(const std::string& der, long poe) {
        const X509Crl crl = CrlOf(der);
        store.AddCrl(&crl, poe);
    }
    // Returns -1 for a certificate that is not in the store. The result of the lookup is not
    // checked; this relies on the output value staying untouched when nothing is found.
    long PoeOf(const IssuedCert& cert) const {
        long poe = -1;
        store.GetPOECertificate(CertOf(cert).GetX509(), &poe);
        return poe;
    }
    // Validates against the test's store and returns the exception as code and text, or "no
    // exception". A build also adds the path's certificates to the store, proven at the verify
    // time, and the chain object keeps its first failure. Later calls in a test therefore start
    // from what earlier ones left behind.
    std::wstring Build(const IssuedCert& cert, long time) {
        const X509Certificate c = CertOf(cert);
        return FailureOf([&] { chain.BuildWithPOE(&c, time, &store); });
    }

    // Runs inside the test's own network namespace.
    void ResponderDataJoinsTheStore();

    static Pki* pki;
    // The order of these members matters for their destruction, which runs backwards: the chain
    // goes before the policy it points to, and the policy before the two stores it points to.
    X509MemoryStore trust;
    X509MemoryStore extra;
    X509ChainPolicy policy;
    ValidationDataStore store;
    X509Chain chain{&policy};
};

Pki* PoeTest::pki = nullptr;

// ---- the store ---------------------------------------------------------------------------

// Two time-stamp tokens over different data from the in-process authority.
std::vector<QELTsp2Lib::TspTimeStamp> TimeStamps(tolvane_testing::TestTsa& tsa, const std::string& dir) {
    // For each text, openssl writes a time-stamp query, the in-process authority answers it and
    // the token is decoded from that answer. The data file is overwritten in each round, so the
    // two tokens cover different hashes and cannot be equal.
    std::vector<QELTsp2Lib::TspTimeStamp> stamps;
    for (const std::string data : {"first", "second"}) {
        tolvane_testing::WriteFile(dir + "/data", data);
        tolvane_testing::OpensslOutput(
            {"ts", "-query", "-data", dir + "/data", "-sha256", "-cert", "-out", dir + "/request.tsq"});
        const std::string response = tsa.Respond(tolvane_testing::ReadFile(dir + "/request.tsq"));
        Bytes der(U(response), response.size());
        // The element is created first and decoded in place, so no decoded token has to be copied
        // into the vector.
        stamps.emplace_back();
        stamps.back().DecodeFromResponse(der);
    }
    return stamps;
}

TEST_F(PoeTest, StoreKeepsTheEarliestProvenTime) {
    const X509Certificate cert = CertOf(pki->leaf);
    const X509Certificate other = CertOf(pki->direct);
    // The same certificate comes with 100, 50, 70 and then 0. The store keeps a single item and
    // lowers its time to 50; 70 is later and 0 is unknown, so neither changes it.
    store.AddCertificate(&cert, 100);
    store.AddCertificate(&cert, 50);
    store.AddCertificate(&cert, 70);
    // An unknown time never resets a proven one.
    store.AddCertificate(&cert, 0);
    ASSERT_EQ(1u, store.GetCertificates().GetSize());
    long poe = -1;
    ASSERT_TRUE(store.GetPOECertificate(&cert, &poe));
    EXPECT_EQ(50, poe);
    long byX509 = -1;
    ASSERT_TRUE(store.GetPOECertificate(cert.GetX509(), &byX509));
    EXPECT_EQ(poe, byX509);
    // The odd value shows that a failed lookup returns false and leaves the caller's variable
    // alone. PoeOf depends on that.
    poe = -7;
    EXPECT_FALSE(store.GetPOECertificate(&other, &poe));
    EXPECT_EQ(-7, poe);

    // A CRL stored without a proof gets the first proof that comes, and
    // proves nothing before.
    const X509Crl crl = CrlOf(pki->interCrl);
    const X509Crl unknown = CrlOf(pki->rootCrl);
    // With 0 the CRL is stored but counts as unproven, even when asked about time 0 or now. The 30
    // that follows replaces the unknown time, although as a number it is larger, and the second 0
    // does not undo it.
    store.AddCrl(&crl, 0);
    EXPECT_FALSE(store.POECrlExists(&crl, 0));
    EXPECT_FALSE(store.POECrlExists(&crl, Now()));
    store.AddCrl(&crl, 30);
    store.AddCrl(&crl, 0);
    ASSERT_TRUE(store.GetPOECrl(crl.GetX509Crl(), &poe));
    EXPECT_EQ(30, poe);
    // A proof holds from its own second onwards: proven at 30, the CRL exists at 30 but not yet at
    // 29.
    EXPECT_TRUE(store.POECrlExists(&crl, 30));
    EXPECT_FALSE(store.POECrlExists(&crl, 29));
    EXPECT_FALSE(store.POECrlExists(&unknown, 30));

    // OCSP responses and hashes by their bytes; AddNewItem never looks.
    const OcspResponse response = ResponseOf(pki->inter.OcspResponse(pki->responder, {pki->leaf}, {}));
    // A separate object decoded from the encoding of the first, so a match can come only from
    // equal content and not from a shared address.
    const OcspResponse same = ResponseOf(
        std::string(reinterpret_cast<const char*>(response.Encode().GetData()), response.Encode().GetSize()));
    store.AddOcsp(&response, 40);
    EXPECT_TRUE(store.POEOcspExists(&same, 40));
    const Bytes hash(U("0123456789abcdef0123"), 20);
    // AddNewItem appends without a search for duplicates, so the same hash is stored twice, with 5
    // and with 6. The item of the empty type is dropped, which leaves a count of two.
    store.AddNewItem(ValidationDataPOEItem::cptPOEHash, &hash, 5);
    store.AddNewItem(ValidationDataPOEItem::cptPOEHash, &hash, 6);
    store.AddNewItem(ValidationDataPOEItem::cptPOEEmpty, &hash, 7);
    EXPECT_EQ(2u, store.GetHashes().GetSize());
    EXPECT_TRUE(store.POEHashExists(&hash, 5));
    // The first 19 bytes of the stored hash. It must not match, so the length takes part in the
    // comparison.
    const Bytes shorter(U("0123456789abcdef012"), 19);
    EXPECT_FALSE(store.GetPOEHash(&shorter, &poe));

    // A copy answers alike and outlives its source; an item taken out of
    // the store keeps its value after the store is gone.
    std::unique_ptr<ValidationDataStore> source(new ValidationDataStore(store));
    const ValidationDataStore copy(*source);
    // Taken by value while the source is alive. Together with the copied store it is checked after
    // source.reset(), where a pointer borrowed from the source would dangle. The check on the next
    // line shows that the two stores do not share their CRL objects.
    const ValidationDataPOEItem item = source->GetCrls()[0];
    EXPECT_NE(source->GetCrls()[0].GetCrl(), copy.GetCrls()[0].GetCrl());
    source.reset();
    EXPECT_TRUE(copy.POECertificateExists(&cert, 50));
    EXPECT_FALSE(copy.POECertificateExists(&cert, 49));
    EXPECT_TRUE(copy.POECrlExists(&crl, 30));
    EXPECT_TRUE(copy.POEOcspExists(&response, 40));
    EXPECT_EQ(2u, copy.GetHashes().GetSize());
    ASSERT_NE(nullptr, item.GetCrl());
    EXPECT_TRUE(item.GetCrl()->Equals(crl));
    // The getters go by the type of the item: one that holds a CRL returns null when asked for a
    // certificate or for the empty type.
    EXPECT_EQ(nullptr, item.GetCertificate());
    EXPECT_EQ(nullptr, item.GetValue(ValidationDataPOEItem::cptPOEEmpty));
}

TEST_F(PoeTest, ItemValuesAndTimeStampLists) {
    ValidationDataPOEItem item;
    EXPECT_EQ(ValidationDataPOEItem::cptPOEEmpty, item.GetType());
    EXPECT_EQ(0, item.GetPOE());
    // With true, the earliest known time wins: 20 replaces the unknown 0, 30 is later and 0 is
    // unknown, so 20 stays. With false, the value is simply overwritten, and 30 replaces 20.
    item.SetPOE(20, true);
    item.SetPOE(30, true);
    item.SetPOE(0, true);
    EXPECT_EQ(20, item.GetPOE());
    item.SetPOE(30, false);
    EXPECT_EQ(30, item.GetPOE());
    const X509Certificate cert = CertOf(pki->leaf);
    {
        const X509Certificate caller = CertOf(pki->leaf);
        item.SetValue(ValidationDataPOEItem::cptPOECertificate, &caller);
    }  // the item holds its own reference to the certificate
    ASSERT_NE(nullptr, item.GetCertificate());
    EXPECT_TRUE(item.GetCertificate()->Equals(cert));
    // A type outside the enumeration resets the item: it becomes empty and lets go of the
    // certificate it held, even though a valid certificate is passed in.
    item.SetValue(static_cast<ValidationDataPOEItem::ValidationDataPOEItemType>(9), &cert);
    EXPECT_EQ(ValidationDataPOEItem::cptPOEEmpty, item.GetType());
    EXPECT_EQ(nullptr, item.GetCertificate());

    tolvane_testing::TestTsa tsa;
    tolvane_testing::TempDir dir;
    const std::vector<QELTsp2Lib::TspTimeStamp> stamps = TimeStamps(tsa, dir.Path());
    // A copy of the first token, used to show that lookups go by content. It is stored as an
    // archive time stamp and found there through stamps[0], while the signature list finds
    // stamps[0] through the copy.
    const QELTsp2Lib::TspTimeStamp again(stamps[0]);
    store.AddSignatureTimeStamp(&stamps[0], 10);
    store.AddArchiveTimeStamp(&again, 20);
    store.AddArchiveTimeStamp(&stamps[1], 25);
    // The lists are independent. The same token is in both, with proof 10 as a signature time
    // stamp and 20 as an archive time stamp, and neither time affects the other.
    EXPECT_EQ(1u, store.GetSignatureTimeStamps().GetSize());
    EXPECT_EQ(2u, store.GetArchiveTimeStamps().GetSize());
    long poe = -1;
    ASSERT_TRUE(store.GetPOEArchiveTimeStamp(&stamps[0], &poe));
    EXPECT_EQ(20, poe);
    ASSERT_TRUE(store.GetPOESignatureTimeStamp(&again, &poe));
    EXPECT_EQ(10, poe);
    EXPECT_FALSE(store.POESignatureTimeStampExists(&stamps[1], 100));
    EXPECT_TRUE(store.POEArchiveTimeStampExists(&stamps[1], 25));
    // A search under a type that is not a time stamp returns null and does not throw.
    EXPECT_EQ(nullptr, store.FindTimeStamp(&stamps[0], ValidationDataPOEItem::cptPOEHash));
    EXPECT_EQ(nullptr, store.GetArchiveTimeStamps()[0].GetSignatureTimeStamp());
    EXPECT_NE(nullptr, store.GetArchiveTimeStamps()[0].GetArchiveTimeStamp());
}

// Values that equal none (an empty certificate or CRL) are added anew each
// time; a time stamp that cannot be encoded is met by the lookups of its
// list where the walk over the list met it, and fails them there as it did.
TEST_F(PoeTest, ValuesWithoutKeyAreMetInListOrder) {
    const X509Certificate noCert;
    const X509Crl noCrl;
    long poe = -1;
    // The second round does not merge with the first, because an empty value equals nothing, not
    // even itself. For the same reason the lookups below find neither of them, although each list
    // holds two.
    for (int i = 0; i < 2; ++i) {
        store.AddCertificate(&noCert, 10);
        store.AddCrl(&noCrl, 10);
    }
    EXPECT_EQ(2u, store.GetCertificates().GetSize());
    EXPECT_EQ(2u, store.GetCrls().GetSize());
    EXPECT_FALSE(store.GetPOECertificate(&noCert, &poe));
    EXPECT_FALSE(store.GetPOECrl(&noCrl, &poe));

    tolvane_testing::TestTsa tsa;
    tolvane_testing::TempDir dir;
    const std::vector<QELTsp2Lib::TspTimeStamp> stamps = TimeStamps(tsa, dir.Path());
    const QELTsp2Lib::TspTimeStamp empty;
    store.AddSignatureTimeStamp(&stamps[0], 10);
    // AddNewItem is needed here: it appends without comparing, so it can place a token that cannot
    // be encoded behind the first one. The signature list is now stamps[0], then the empty token.
    store.AddNewItem(ValidationDataPOEItem::cptPOESignatureTimeStamp, &empty, 11);
    ASSERT_TRUE(store.GetPOESignatureTimeStamp(&stamps[0], &poe));
    EXPECT_EQ(10, poe);
    // Adding first looks for an equal token. stamps[0] was found before the empty token was
    // reached, but the search for stamps[1] gets to it and fails with 107. Nothing is appended, so
    // the list stays at two items. The archive list has no such item and takes stamps[1] as usual.
    EXPECT_EQ(107, CodeOf([&] { store.AddSignatureTimeStamp(&stamps[1], 12); }));
    EXPECT_EQ(2u, store.GetSignatureTimeStamps().GetSize());
    EXPECT_EQ(107, CodeOf([&] { store.GetPOESignatureTimeStamp(&stamps[1], &poe); }));
    store.AddArchiveTimeStamp(&stamps[1], 12);
    ASSERT_TRUE(store.GetPOEArchiveTimeStamp(&stamps[1], &poe));
    EXPECT_EQ(12, poe);
}

// ---- chains against the store -----------------------------------------------------------

TEST_F(PoeTest, IntermediateRevokedBeforeTheVerifyTime) {
    const long leafStart = CertOf(pki->leaf).GetNotBefore();
    const long revoked = pki->interRevoked;
    ASSERT_GT(revoked, leafStart);
    // Well after the revocation, so what decides the result is when the leaf and its CRL were
    // proven to exist, not the verify time as such.
    const long verifyTime = revoked + 60;
    struct Row {
        const char* name;
        long leafPoe;  // 0: the leaf is not in the store
        long crlPoe;   // of the intermediate's CRL for the leaf
        long time;
        std::wstring failure;
    };
    // Take leafStart = 1000 and revoked = 1005. A leaf proven at 1000 was there before its issuer
    // was revoked, so the result is 149 for the revoked issuer. Proven at 1006, or at the verify
    // time 1065 for want of a proof, it gives 164. A CRL proven at 1006 is not accepted from an
    // issuer revoked at 1005, which gives 147. At verify time 1004 the revocation has not happened
    // yet.
    const std::vector<Row> rows = {
        {"leaf proven before the revocation: falls with its issuer", leafStart, leafStart, verifyTime, L"149 "},
        {"leaf proven after the revocation", revoked + 1, leafStart, verifyTime,
         L"164 issuerRevocationTime < currCertPOE"},
        {"leaf without proof: proven at the verify time", 0, leafStart, verifyTime,
         L"164 issuerRevocationTime < currCertPOE"},
        {"the leaf's CRL proven only after the revocation", leafStart, revoked + 1, verifyTime,
         L"147 GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL"},
        {"verify time before the revocation", leafStart, leafStart, revoked - 1, L"no exception"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs an empty store. Builds leave certificates behind with their proof times,
        // and since the earliest time wins, a proof from one row would override the later one of
        // the next.
        store = ValidationDataStore();
        if (row.leafPoe != 0)
            Prove(pki->leaf, row.leafPoe);
        ProveCrl(pki->interCrl, row.crlPoe);
        // Proven at the moment of the revocation. The last row verifies one second before that and
        // still succeeds, with this CRL attached to the intermediate.
        ProveCrl(pki->rootCrl, revoked);
        EXPECT_EQ(row.failure, Build(pki->leaf, row.time));
        // The certificates of the path are proven from the verify time on.
        EXPECT_EQ(row.leafPoe != 0 ? row.leafPoe : row.time, PoeOf(pki->leaf));
        // The intermediate is never proven by the test itself, so its time in the store comes from
        // the build, also when the build failed.
        EXPECT_EQ(row.time, PoeOf(pki->inter.Root()));
    }
    // The valid path carries the CRLs that decided it, and the first
    // failure of the chain stays until Reset.
    ASSERT_EQ(3u, chain.GetElements().GetSize());
    EXPECT_TRUE(chain.GetElements()[0].GetCrl().Equals(CrlOf(pki->interCrl)));
    EXPECT_TRUE(chain.GetElements()[1].GetCrl().Equals(CrlOf(pki->rootCrl)));
    // The root is self-signed and no revocation check is made for it, so its element carries no
    // CRL.
    EXPECT_EQ(nullptr, chain.GetElements()[2].GetCrl().GetX509Crl());
    ASSERT_TRUE(chain.GetExceptions().HasException());
    // The last row succeeded, yet the chain still reports the 149 of the first row, since all rows
    // used the same chain object.
    EXPECT_EQ(L"149 ", FailureOf([&] { chain.GetExceptions().ReThrow(); }));
}

TEST_F(PoeTest, AfterA164AnotherPathWithoutTheCertificateIsTried) {
    // leaf2 <- ca2 <- sub (revoked by root) <- root, or leaf2 <- ca2X <- root B.
    trust.AddCertificate(CertOf(pki->rootB.Root()));
    extra.AddCertificate(CertOf(pki->sub.Root()));
    extra.AddCertificate(CertOf(pki->ca2.Root()));
    extra.AddCertificate(CertOf(pki->ca2X));
    const long start = CertOf(pki->leaf2).GetNotBefore();
    Prove(pki->leaf2, start);
    // Proven one second after sub was revoked, which rules out the path through sub with a 164.
    // ca2X has no proof of its own, but its issuer, root B, has not revoked anything, so the path
    // through it holds.
    Prove(pki->ca2.Root(), pki->subRevoked + 1);
    for (const std::string* crl : {&pki->ca2Crl, &pki->subCrl, &pki->rootBCrl})
        ProveCrl(*crl, start);
    ProveCrl(pki->rootCrl, pki->subRevoked);
    ASSERT_EQ(L"no exception", Build(pki->leaf2, pki->subRevoked + 60));
    const qelstd::QELVector<X509Certificate> path = chain.EnumCertificates();
    // Three certificates instead of the four of the path through sub: leaf2, ca2X and root B. The
    // builder gave up ca2 and went on without it.
    ASSERT_EQ(3u, path.GetSize());
    EXPECT_TRUE(path[1].Equals(CertOf(pki->ca2X)));
    EXPECT_TRUE(path[2].Equals(CertOf(pki->rootB.Root())));

    // Without the other path the 164 is the result.
    extra.FreeStore();
    extra.AddCertificate(CertOf(pki->sub.Root()));
    extra.AddCertificate(CertOf(pki->ca2.Root()));
    EXPECT_EQ(L"164 issuerRevocationTime < currCertPOE", Build(pki->leaf2, pki->subRevoked + 60));
}

TEST_F(PoeTest, CertificatesProvenOutsideTheirValidity) {
    // Without revocation checks, the validity periods and the proof times alone decide the results
    // below.
    policy.SetRevocationOption(X509ChainPolicy::revCheckNone);
    const X509Certificate leaf = CertOf(pki->leaf);
    const X509Certificate inter = CertOf(pki->inter.Root());
    const long time = Now();
    // The certificate being validated cannot be avoided.
    Prove(pki->leaf, leaf.GetNotAfter() + 1);
    EXPECT_EQ(L"118 certificate not valid at its proof of existence", Build(pki->leaf, time));
    store = ValidationDataStore();
    Prove(pki->leaf, leaf.GetNotAfter());
    EXPECT_EQ(L"no exception", Build(pki->leaf, time));
    // An intermediate proven after its notAfter leaves the path.
    store = ValidationDataStore();
    // Here the certificate concerned is an intermediate, so it is left out and the search goes on.
    // With no other issuer available, that ends in 146 and not in 118.
    Prove(pki->inter.Root(), inter.GetNotAfter() + 1);
    EXPECT_EQ(L"146 unable to get local issuer certificate", Build(pki->leaf, time));
    // ... and another one takes its place.
    trust.AddCertificate(CertOf(pki->rootB.Root()));
    extra.AddCertificate(CertOf(pki->interX));
    // The store was not reset, so inter is still ruled out by its late proof. Only interX can
    // complete the path, and it gets the verify time as its own proof.
    EXPECT_EQ(L"no exception", Build(pki->leaf, time));
    EXPECT_TRUE(chain.EnumCertificates()[1].Equals(CertOf(pki->interX)));
    EXPECT_EQ(time, PoeOf(pki->interX));
    // Nothing to build on.
    EXPECT_EQ(L"102 pPOEStore=NULL", FailureOf([&] { chain.BuildWithPOE(&leaf, time, nullptr); }));
}

TEST_F(PoeTest, CrlWithoutProofOfExistence) {
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    const long time = Now();
    // Stored with an unknown time, so the CRL is at hand but must not be used. The result is the
    // same 147 as if there were none.
    ProveCrl(pki->interCrl, 0);
    EXPECT_EQ(L"147 GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL", Build(pki->leaf, time));
    ProveCrl(pki->interCrl, time);
    EXPECT_EQ(L"no exception", Build(pki->leaf, time));
    // A later addition without a proof changes nothing.
    ProveCrl(pki->interCrl, 0);
    EXPECT_EQ(L"no exception", Build(pki->leaf, time));
    // The revoked leaf at and before its revocation.
    EXPECT_EQ(L"149 ", Build(pki->revokedLeaf, pki->leafRevoked));
    // The revocation counts from its own second: at leafRevoked the certificate is revoked, one
    // second earlier it is still good. This works because the CRL's thisUpdate was set back to
    // before the revocation.
    EXPECT_EQ(L"no exception", Build(pki->revokedLeaf, pki->leafRevoked - 1));
    // A CRL proven before its issuer existed proves nothing.
    store = ValidationDataStore();
    // One second before the issuer's notBefore. The CRL is rejected because its proof is older
    // than the certificate that has to verify it.
    ProveCrl(pki->interCrl, CertOf(pki->inter.Root()).GetNotBefore() - 1);
    EXPECT_EQ(L"147 GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL", Build(pki->leaf, time));
}

TEST_F(PoeTest, OcspMaxAgeAndNextUpdateBoundaries) {
    // With only the end certificate checked, a response for the leaf is enough; the intermediate
    // needs none.
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    const OcspResponse response = ResponseOf(pki->inter.OcspResponse(pki->responder, {pki->leaf}, {}));
    store.AddOcsp(&response, Now());
    // The limits are taken from the response itself, so the rows below do not depend on when it
    // was made.
    const long thisUpdate = static_cast<long>(response.GetSingleResponses()[0].m_dtThisUpdate);
    const long nextUpdate = static_cast<long>(response.GetSingleResponses()[0].m_dtNextUpdate);
    ASSERT_GT(nextUpdate, thisUpdate);
    struct Row {
        long maxAge;
        long time;
        bool accepted;
    };
    // A maximum age includes its last second: with thisUpdate = 1000 and 600 seconds, 1600 is
    // accepted and 1601 is not. With -1 the response's own nextUpdate is the limit, and that
    // second is already too late.
    const std::vector<Row> rows = {
        {600, thisUpdate + 600, true},
        {600, thisUpdate + 601, false},
        {-1, nextUpdate - 1, true},
        {-1, nextUpdate, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.maxAge) + " at " + std::to_string(row.time - thisUpdate));
        policy.SetOcspMaxAge(row.maxAge);
        EXPECT_EQ(row.accepted ? L"no exception" : L"147 pOcspResponse=NULL", Build(pki->leaf, row.time));
        if (row.accepted) {
            EXPECT_NE(nullptr, chain.GetElements()[0].GetOcspResponse());
        }
    }
    // Mode 2 preferring CRLs wants a CRL even with a response at hand.
    policy.SetOcspMaxAge(-1);
    policy.SetRevocationMode(X509ChainPolicy::revOcspOrCrl);
    // The store holds a valid response but no CRL. The preference does not fall back to the
    // response, so the build fails until it is switched off again.
    policy.SetPreferCrl(true);
    EXPECT_EQ(L"147 GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL", Build(pki->leaf, Now()));
    policy.SetPreferCrl(false);
    EXPECT_EQ(L"no exception", Build(pki->leaf, Now()));
}

TEST_F(PoeTest, TheSingleResponseOfTheCertificateDecides) {
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    // One response for two certificates: the first good, the second revoked.
    const OcspResponse response =
        ResponseOf(pki->inter.OcspResponse(pki->responder, {pki->leaf, pki->revokedLeaf}, {}));
    ASSERT_EQ(2u, response.GetSingleResponses().GetSize());
    store.AddOcsp(&response, Now());
    const long time = pki->leafRevoked + 60;
    // The certificate is second in the response, after a good one, so taking the first entry would
    // miss the revocation. The build for the leaf then shows the opposite case: a revoked entry
    // for another certificate does not count against it.
    EXPECT_EQ(L"149 ", Build(pki->revokedLeaf, time));
    EXPECT_EQ(L"no exception", Build(pki->leaf, time));
    // What was used joins the store with its proof.
    EXPECT_EQ(1u, store.GetOcsps().GetSize());
}

TEST_F(PoeTest, ClientCrlJoinsTheStoreProvenNow) {
    CountingClient client(CrlOf(pki->interCrl));
    policy.SetCrlClient(&client);
    // Both sources are allowed, so the build can ask the client for what the store lacks and keep
    // the answer there.
    policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildClients | X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    const long before = Now();
    // For BuildWithPOE a time of 0 means the current time, as the limits on the proof time below
    // show.
    ASSERT_EQ(L"no exception", Build(pki->leaf, 0));
    EXPECT_EQ(1, client.getCrl);
    ASSERT_EQ(1u, store.GetCrls().GetSize());
    EXPECT_GE(store.GetCrls()[0].GetPOE(), before);
    EXPECT_LE(store.GetCrls()[0].GetPOE(), Now());
    EXPECT_EQ(3u, store.GetCertificates().GetSize());
    // Once stored with its proof, the store's CRL is used.
    ASSERT_EQ(L"no exception", Build(pki->leaf, 0));
    // The counter stays at 1 because the second build found the CRL in the store and did not ask
    // the client again.
    EXPECT_EQ(1, client.getCrl);
}

TEST_F(PoeTest, ResponderAnswersJoinTheStore) {
    std::string why;
    // The helper runs where the responder's port is private to the test. If no such network can be
    // set up, the test is skipped with the reason and does not fail.
    if (!tolvane_testing::RunInPrivateNetwork([&] { ResponderDataJoinsTheStore(); }, &why))
        GTEST_SKIP() << why;
}

void PoeTest::ResponderDataJoinsTheStore() {
    // The port is chosen inside the private network, and the client and the responder must use the
    // same one. The child process object lives to the end of the function, so the responder is
    // there for all the builds.
    const int port = tolvane_testing::FreeLoopbackPort();
    tolvane_testing::ChildProcess responder(pki->inter.OcspResponderCommand(pki->responder, port));
    LoopbackOcspClient client(port);
    const X509Certificate leaf = CertOf(pki->leaf);
    const X509Certificate issuer = CertOf(pki->inter.Root());
    bool answered = false;
    // The responder needs some time before it listens. Up to 100 tries with pauses of 100 ms allow
    // it about ten seconds. These calls go straight to the client, so their answers do not enter
    // the store and the counts below start from zero.
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
        answered = client.GetOcspResponse(leaf, issuer) != nullptr;
        if (!answered)
            usleep(100 * 1000);
    }
    ASSERT_TRUE(answered) << "openssl ocsp did not answer";
    policy.SetOcspClient(&client);
    policy.SetChainBuildMode(X509ChainPolicy::cptChainBuildClients | X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    const long before = Now();
    ASSERT_EQ(L"no exception", Build(pki->leaf, 0));
    ASSERT_EQ(1u, store.GetOcsps().GetSize());
    EXPECT_GE(store.GetOcsps()[0].GetPOE(), before);
    ASSERT_NE(nullptr, chain.GetElements()[0].GetOcspResponse());
    // Compares the content of the two responses: what the chain shows as its evidence is what was
    // stored.
    EXPECT_TRUE(*chain.GetElements()[0].GetOcspResponse() == *store.GetOcsps()[0].GetOcsp());
    EXPECT_EQ(L"149 ", Build(pki->revokedLeaf, 0));
    // The stored response speaks only of the leaf, so the revoked certificate needed a request of
    // its own, and that answer is kept even though the result was 149.
    EXPECT_EQ(2u, store.GetOcsps().GetSize());
}

// ---- X509Certificate::Verify ------------------------------------------------------------

enum class Issuer { None, Right, Wrong };

struct VerifyRow {
    const char* name;
    // A plain int, so that the table can hold 7, which is not one of the options.
    int option;
    bool expired;  // checked a year on
    Issuer issuer;
    bool policy;
    bool anchors;  // the policy's trust store holds the root
    std::wstring failure;
    bool chainOut;
};

TEST_F(PoeTest, VerifyOptionTableInBothForms) {
    policy.SetRevocationOption(X509ChainPolicy::revCheckNone);
    X509MemoryStore empty;
    // Copied after the revocation option is set, so the two policies differ in their trust store
    // alone.
    X509ChainPolicy noAnchors(policy);
    noAnchors.SetTrustStore(&empty);
    const X509Certificate leaf = CertOf(pki->leaf);
    X509Certificate right = CertOf(pki->inter.Root());
    X509Certificate wrong = CertOf(pki->root.Root());
    // The time is checked first whatever the option is, so an expired row reports 118 even where
    // the issuer or the policy is missing and 102 would follow. In the last row the chain is still
    // built and handed out, although the result is 118.
    const std::vector<VerifyRow> rows = {
        {"time", 0, false, Issuer::None, false, false, L"no exception", false},
        {"time, expired", 0, true, Issuer::Right, true, true, L"118 ", false},
        {"unknown option checks the time", 7, false, Issuer::Wrong, false, false, L"no exception", false},
        {"unknown option, expired", 7, true, Issuer::None, false, false, L"118 ", false},
        {"signature", 1, false, Issuer::Right, false, false, L"no exception", false},
        {"signature of another issuer", 1, false, Issuer::Wrong, false, false, L"119 ", false},
        {"signature without issuer", 1, false, Issuer::None, false, false, L"102 pIssuer=NULL", false},
        {"signature, expired, without issuer", 1, true, Issuer::None, false, false, L"118 ", false},
        {"chain", 2, false, Issuer::None, true, true, L"no exception", true},
        {"chain without anchors", 2, false, Issuer::None, true, false, L"146 unable to get local issuer certificate",
         true},
        {"chain without policy", 2, false, Issuer::None, false, false, L"102 pChainPolicy=NULL", false},
        {"chain, expired, without policy", 2, true, Issuer::None, false, false, L"118 ", false},
        {"chain, expired: built all the same", 2, true, Issuer::None, true, true, L"118 ", true},
    };
    const long year = 365L * 86400;
    for (int form = 1; form <= 2; ++form) {
        for (const VerifyRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " form " + std::to_string(form));
            const long time = Now() + (row.expired ? year : 0);
            X509Certificate* issuer = row.issuer == Issuer::Right   ? &right
                                      : row.issuer == Issuer::Wrong ? &wrong
                                                                    : nullptr;
            X509ChainPolicy* chosen = !row.policy ? nullptr : row.anchors ? &policy : &noAnchors;
            X509Chain unset;
            // Starts at the address of a local chain, a value Verify cannot produce. If out still
            // has it afterwards, Verify did not write to it.
            X509Chain* out = &unset;
            ValidationDataStore data;
            const auto option = static_cast<X509Certificate::cptVerifyOption>(row.option);
            const std::wstring failure = FailureOf([&] {
                if (form == 1)
                    leaf.Verify(option, time, issuer, chosen, &out);
                else
                    leaf.Verify(option, time, chosen, &data, issuer, &out);
            });
            EXPECT_NE(&unset, out);  // always set, also to null
            // The next step takes ownership and deletes the pointer. The local chain is on the
            // stack, so it must not get there.
            if (out == &unset)
                out = nullptr;
            // A chain returned by Verify belongs to the caller, who has to delete it.
            const std::unique_ptr<X509Chain> handedOut(out);
            EXPECT_EQ(row.failure, failure);
            EXPECT_EQ(row.chainOut, out != nullptr);
            if (out) {
                // Bound to the caller's policy, never to copies of the call.
                EXPECT_EQ(chosen, out->m_policy);
                // A chain that failed is handed out without elements; a successful one holds leaf,
                // intermediate and root.
                EXPECT_EQ(row.failure == L"no exception" ? 3u : 0u, out->GetElements().GetSize());
            }
            // In the form with a store, a chain check leaves the leaf in that store, proven at the
            // verify time. This holds for the failed chains too.
            if (form == 2 && row.option == 2 && row.policy) {
                long poe = -1;
                EXPECT_TRUE(data.GetPOECertificate(&leaf, &poe));
                EXPECT_EQ(time, poe);
            }
        }
    }
    // The signature verdicts are openssl's: the leaf verifies under its
    // issuer alone and not under the root.
    tolvane_testing::TempDir dir;
    // With -partial_chain openssl accepts a trusted certificate that is not self-signed, so inter
    // can serve as the anchor. The expected number only tells zero from non-zero exit codes.
    for (const auto& [anchor, expected] :
         {std::make_pair(&pki->inter.Root(), 0), std::make_pair(&pki->root.Root(), 1)}) {
        const tolvane_testing::ProcessResult verdict =
            tolvane_testing::Run({"openssl", "verify", "-partial_chain", "-no-CApath", "-no-CAstore", "-CAfile",
                                  anchor->pemPath, pki->leaf.pemPath});
        EXPECT_EQ(expected == 0, verdict.exitCode == 0) << verdict.out << verdict.err;
    }

    // The second form takes the time as it is: 0 is 1970.
    EXPECT_EQ(L"118 ",
              FailureOf([&] { leaf.Verify(X509Certificate::cptVerifyTime, 0, nullptr, nullptr, nullptr, nullptr); }));
    // In the form without a store, 0 means the current time, so the same value that fails above
    // succeeds here.
    EXPECT_EQ(L"no exception",
              FailureOf([&] { leaf.Verify(X509Certificate::cptVerifyTime, 0, nullptr, nullptr, nullptr); }));
    // Supplied data needs a store; a policy without it builds with the
    // clients and a store of the call's own.
    EXPECT_EQ(
        L"102 GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData && pStore == NULL",
        FailureOf([&] { leaf.Verify(X509Certificate::cptVerifyChain, Now(), &policy, nullptr, nullptr, nullptr); }));
    // Has no trust store, so the build cannot succeed. The point is that it gets as far as the
    // missing issuer (146) and does not stop at the missing store (102).
    X509ChainPolicy clientsOnly;
    clientsOnly.SetChainBuildMode(X509ChainPolicy::cptChainBuildClients);
    clientsOnly.SetRevocationOption(X509ChainPolicy::revCheckNone);
    EXPECT_EQ(L"146 unable to get local issuer certificate", FailureOf([&] {
                  leaf.Verify(X509Certificate::cptVerifyChain, Now(), &clientsOnly, nullptr, nullptr, nullptr);
              }));
    // An empty certificate is no certificate to rely on.
    const X509Certificate none;
    // The check for an empty certificate comes before each option is acted on, so the message is
    // the same even where the other arguments would do.
    for (int option : {0, 1, 2}) {
        const auto o = static_cast<X509Certificate::cptVerifyOption>(option);
        EXPECT_EQ(L"102 m_pX509=NULL", FailureOf([&] { none.Verify(o, Now(), &right, &policy, nullptr); }));
        EXPECT_EQ(L"102 m_pX509=NULL", FailureOf([&] { none.Verify(o, Now(), &policy, &store, &right, nullptr); }));
    }
}

TEST_F(PoeTest, VerifyWithStoreUsesItsDataAndExtendsIt) {
    // The intermediate comes from the store only, the CRLs too.
    extra.FreeStore();
    policy.SetRevocationOption(X509ChainPolicy::revCheckEndCertificate);
    const X509Certificate leaf = CertOf(pki->leaf);
    const long time = Now();
    Prove(pki->inter.Root(), time);
    ProveCrl(pki->interCrl, time);
    X509Chain* out = nullptr;
    ASSERT_EQ(L"no exception",
              FailureOf([&] { leaf.Verify(X509Certificate::cptVerifyChain, time, &policy, &store, nullptr, &out); }));
    // Takes ownership before the assertion, so the chain is freed even when the test stops there.
    const std::unique_ptr<X509Chain> built(out);
    ASSERT_NE(nullptr, out);
    EXPECT_TRUE(out->GetElements()[0].GetCrl().Equals(CrlOf(pki->interCrl)));
    EXPECT_EQ(time, PoeOf(pki->leaf));
    EXPECT_EQ(time, PoeOf(pki->root.Root()));
    // The same verdict as openssl's at that time with the same data.
    const tolvane_testing::ProcessResult verdict =
        tolvane_testing::Run({"openssl", "verify", "-no-CApath", "-no-CAstore", "-attime", std::to_string(time),
                              "-crl_check", "-CAfile", pki->root.Root().pemPath, "-untrusted",
                              pki->inter.Root().pemPath, "-CRLfile", pki->interCrlPem, pki->leaf.pemPath});
    EXPECT_EQ(0, verdict.exitCode) << verdict.out << verdict.err;
}

// ---- issuer and qualified paths ----------------------------------------------------------

TEST_F(PoeTest, IssuerAndQualifiedPathsAgreeWithOpensslVerify) {
    struct Row {
        const char* name;
        const IssuedCert* cert;
        const IssuedCert* anchor;
        long offset;
    };
    const long day = 86400;
    // IsIssuerCert accepts only a direct path to a self-signed issuer. A leaf below inter is
    // refused with the root as anchor, because a link is missing, and with inter as anchor,
    // because inter is not self-signed. openssl agrees, as -partial_chain is not given here.
    const std::vector<Row> rows = {
        {"signer under its root", &pki->direct, &pki->root.Root(), 0},
        {"signer under another root", &pki->direct, &pki->rootB.Root(), 0},
        {"signer after its validity", &pki->direct, &pki->root.Root(), 40 * day},
        {"intermediate missing", &pki->leaf, &pki->root.Root(), 0},
        {"issuer not self-signed", &pki->leaf, &pki->inter.Root(), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const long time = Now() + row.offset;
        const bool result = CertOf(*row.cert).IsIssuerCert(CertOf(*row.anchor), time);
        const tolvane_testing::ProcessResult verdict =
            tolvane_testing::Run({"openssl", "verify", "-no-CApath", "-no-CAstore", "-purpose", "smimesign", "-attime",
                                  std::to_string(time), "-CAfile", row.anchor->pemPath, row.cert->pemPath});
        EXPECT_EQ(verdict.exitCode == 0, result) << verdict.out << verdict.err;
    }
    // The certificate was issued during this run, so 0 cannot mean 1970 here; it means the current
    // time.
    EXPECT_TRUE(CertOf(pki->direct).IsIssuerCert(CertOf(pki->root.Root()), 0));
    const X509Certificate none;
    // The code tells which side is empty: 101 for the certificate the method is called on, 102 for
    // the argument.
    EXPECT_EQ(L"101 GetX509()=NULL", FailureOf([&] { none.IsIssuerCert(CertOf(pki->root.Root()), 0); }));
    EXPECT_EQ(L"102 cert.GetX509()=NULL", FailureOf([&] { CertOf(pki->direct).IsIssuerCert(none, 0); }));

    // Qualified: a QcCompliance statement and a path to the trusted list.
    X509MemoryStore qualifiedRoots, otherRoots, intermediates;
    qualifiedRoots.AddCertificate(CertOf(pki->root.Root()));
    otherRoots.AddCertificate(CertOf(pki->rootB.Root()));
    intermediates.AddCertificate(CertOf(pki->inter.Root()));
    const X509Certificate qualified = CertOf(pki->qualified);
    const X509Certificate sscdOnly = CertOf(pki->sscdOnly);
    // The call needs both the compliance statement and a path. The lines below take away one thing
    // at a time: the right root, the intermediate, the list of roots, and the statement, where
    // "sscd" alone does not count.
    EXPECT_TRUE(qualified.IsQualified(0, &qualifiedRoots, &intermediates));
    EXPECT_FALSE(qualified.IsQualified(0, &otherRoots, &intermediates));
    EXPECT_FALSE(qualified.IsQualified(0, &qualifiedRoots, nullptr));
    EXPECT_FALSE(qualified.IsQualified(0, nullptr, nullptr));
    EXPECT_FALSE(sscdOnly.IsQualified(0, &qualifiedRoots, &intermediates));
    EXPECT_FALSE(CertOf(pki->leaf).IsQualified(0, &qualifiedRoots, &intermediates));
    // An empty certificate gives false here and not an exception, unlike IsIssuerCert above.
    EXPECT_FALSE(X509Certificate().IsQualified(0, &qualifiedRoots, &intermediates));
}

}  // namespace
