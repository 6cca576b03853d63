// CAdES signatures (SignedCades), checked by tools we did not write:
// `openssl cms -verify -cades` and PKI.js for every signature we make,
// `openssl cms -sign -cades` for a peer's, python3-asn1crypto and
// python3-cryptography (cades_tool.py) for what the messages hold, for
// fixtures with unsorted attributes and for the archive-time-stamp-v2
// imprint, `openssl ts -verify` for the time-stamp tokens, dumpasn1 and cmp
// for the encodings.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CmsTestSupport.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignaturePolicy.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509CurlCrlClientOnline.h"
#include "QELCrypt2/X509Store.h"
#include "QELCrypt2/cades_asn1.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/HttpServer.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

// Namespace-scope initialisers run before any test starts. The constants exist only so that these
// calls happen; nothing reads their values, hence maybe_unused.
[[maybe_unused]] const bool kNeedsPython = tolvane_testing::RequireBeforeTests(tolvane_testing::PythonToolNeeds());
[[maybe_unused]] const bool kNeedsPkijs = tolvane_testing::RequireBeforeTests(cmstest::PkijsNeeds());

using cmstest::OpensslVerify;
using cmstest::PkiFile;
using cmstest::PkijsVerify;
using cmstest::Signer;
using crypttest::FailureOf;
using QELCrypt2Lib::CertificateRefsAttribute;
using QELCrypt2Lib::CertificateValuesAttribute;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::RevocationRefsAttribute;
using QELCrypt2Lib::RevocationValuesAttribute;
using QELCrypt2Lib::SignaturePolicy;
using QELCrypt2Lib::SignedCades;
using QELCrypt2Lib::SignedCades2;
using QELCrypt2Lib::SignedCms;
using QELCrypt2Lib::SignerCades;
using QELCrypt2Lib::SignerCms;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Crl;
using tolvane_testing::ReadFile;
using tolvane_testing::Run;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;
using Bytes = qelstd::QELArray<unsigned char>;
using Lines = std::vector<std::string>;

// OIDs in dotted text, since they are compared with the lines cades_tool.py prints and one of them
// goes to OpenSSL by text. The signing runs below expect the first when the signer's hash is SHA-1
// and the V2 one for SHA-256 and SHA-512.
const char kSigningCertificate[] = "1.2.840.113549.1.9.16.2.12";
const char kSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
const char kPolicy[] = "1.2.840.113549.1.9.16.2.15";
const char kMime[] = "0.4.0.1733.2.1";
const char kTimeStamp[] = "1.2.840.113549.1.9.16.2.14";
const char kArchiveV2[] = "1.2.840.113549.1.9.16.2.48";

// Messages travel as Bytes, but the tests compare them as strings: both sides of an encoding check
// go through S.
Bytes B(const std::string& s) {
    return cmstest::BytesOf(s);
}

std::string S(const Bytes& b) {
    return crypttest::S(b);
}

// For comparison with digests that the tools print. The comparison is textual, so the spelling of
// the hex digits has to match theirs.
std::string Hex(const Bytes& b) {
    return cmstest::HexOf(b);
}

Lines Split(const std::string& text) {
    return cmstest::SplitLines(text);
}

// Runs cades_tool.py and returns its standard output. It uses EXPECT and not ASSERT because a
// function that returns a value cannot use ASSERT: a failing tool marks the test as failed, but
// the caller still goes on with whatever was printed.
std::string Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", cmstest::TestToolPath("cades_tool.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult r = Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// The tool run over a message: `command IN [args]`, or `command IN OUT
// [args]` when `output` (the changed message is returned).
Lines ToolOn(const std::string& command, const Bytes& der, const std::vector<std::string>& args = {}) {
    // The directory has to outlive the tool run, which reads the message from it. The result comes
    // from standard output alone.
    TempDir dir;
    WriteFile(dir.File("in.der"), S(der));
    std::vector<std::string> argv{command, dir.File("in.der")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Split(Tool(argv));
}

// Gives back a changed copy of the message and leaves `der` alone. The tool gets the input path,
// then `args`, then the output path last: "resign-unsorted" with a key runs as `resign-unsorted
// in.der rsa.key out.der`. A new command must keep this order.
Bytes Changed(const std::string& command, const Bytes& der, const std::vector<std::string>& args = {}) {
    TempDir dir;
    WriteFile(dir.File("in.der"), S(der));
    std::vector<std::string> argv{command, dir.File("in.der")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir.File("out.der"));
    Tool(argv);
    return B(ReadFile(dir.File("out.der")));
}

// The first signer's signed attribute `oid` given twice (cms_tool.py).
Bytes RepeatedSignedAttribute(const Bytes& der, const std::string& oid) {
    // Changed cannot do this one: it is another script, and that script wants the output path
    // before the OID.
    TempDir dir;
    WriteFile(dir.File("in.der"), S(der));
    const tolvane_testing::ProcessResult r = Run({"/usr/bin/python3", cmstest::TestToolPath("cms_tool.py"),
                                                  "repeat-signed-attr", dir.File("in.der"), dir.File("out.der"), oid});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return B(ReadFile(dir.File("out.der")));
}

// "signed OID" / "unsigned OID" / "token K OID" of signer `n`, in order.
Lines AttributesOf(const Bytes& der, int n = 0) {
    // The trailing space belongs to the prefix, so signer 1 does not also match the lines of
    // signer 10. With n = 0 the line "signer 0 signed 1.2.3" comes back as "signed 1.2.3", ready
    // for Only.
    Lines out;
    const std::string prefix = "signer " + std::to_string(n) + " ";
    for (const std::string& line : ToolOn("attrs", der))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

// Keeps the lines of one kind, in order, and cuts the kind off. The match starts at the first
// character and includes the space, so "signed" does not pick "unsigned 1.2.3". For "token" the
// line "token 0 1.2.3" gives "0 1.2.3": the token number stays.
Lines Only(const Lines& lines, const std::string& kind) {
    Lines out;
    for (const std::string& line : lines)
        if (line.compare(0, kind.size() + 1, kind + " ") == 0)
            out.push_back(line.substr(kind.size() + 1));
    return out;
}

// The common signer of these tests. Its own certificate goes into the message, so a verifier needs
// no certificate file besides the trusted root, and ItemsReadAndWriteThePartsOfASignature counts
// on exactly one certificate being there. It has no policy and no time-stamp client; a test that
// needs them sets them on the copy it gets.
SignerCades CadesSigner(const std::string& stem, CryptHash::cptHashAlgorithm hash = CryptHash::cptHashSHA256) {
    SignerCades signer(Signer(stem));
    signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    signer.m_bSignedAttributes = 1;
    signer.m_eHashAlgorithm = hash;
    return signer;
}

// The final newline matters where openssl signs this text: without -binary it would turn line ends
// into CRLF and sign other bytes than the containers hash.
const std::string kContent = "CAdES content\n";

// A BES message from a container of its own, so nothing of the signing state reaches the test,
// only bytes. With `detached` the content is left out, and whoever needs it must set it again
// after decoding.
Bytes SignBes(const std::string& stem = "rsa", bool detached = false) {
    SignedCades cades;
    cades.m_aContent = B(kContent);
    cades.Sign(CadesSigner(stem), SignedCades::cadesTypeBES, detached);
    return cades.Encode();
}

// A signature-policy document made by the policy tool (asn1crypto).
const SignaturePolicy& Policy() {
    // Built on the first call and kept for the rest of the run. Signers hold a plain pointer to
    // the policy (m_pSignaturePolicy), so it has to live longer than each of them, and a
    // function-local static does. The file is read before the temporary directory goes away.
    static const SignaturePolicy policy = [] {
        TempDir dir;
        WriteFile(dir.File("c.der"), ReadFile(PkiFile("root.der")));
        const tolvane_testing::ProcessResult r = Run({"/usr/bin/python3", cmstest::TestToolPath("policy_tool.py"),
                                                      "make-full", dir.File("c.der"), dir.File("p.der")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return SignaturePolicy(B(ReadFile(dir.File("p.der"))));
    }();
    return policy;
}

// Turns the levels into plain integers, in the order the signer gives them, so they compare with
// lists such as {0, 4} and print readably on failure. A different order counts as a difference.
std::vector<int> Levels(const SignedCades::SignerInfo& signer) {
    std::vector<int> out;
    for (SignedCades::cptCadesLevel level : signer.GetCadesLevels())
        out.push_back(level);
    return out;
}

// Base of both suites here. The validation-data fixture inherits the two static functions, so they
// run once for each suite: the pointer is filled at the start of a suite and freed and cleared at
// its end. Tests may use Crl and ChainCertificate only between these two points.
class CadesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        cmstest::Pki();
        // A CA apart from the one that issued the signers' certificates. What it issues serves as
        // filler for references, values and the CRL list, where a test asks whether the data is
        // present and not whether it fits the signer.
        s_revocation = new tolvane_testing::TestPki("/C=CZ/O=Tolvane Test/CN=CAdES Revocation Root");
    }
    static void TearDownTestSuite() {
        delete s_revocation;
        s_revocation = nullptr;
    }

    // A CRL of the revocation PKI and one of its certificates.
    static X509Crl Crl() {
        tolvane_testing::TestPki::CrlOptions options;
        return crypttest::CrlOf(crypttest::CrlDer(s_revocation->GenCrl("crl", options)));
    }
    // The root of the revocation PKI, which did not issue the signer's certificate. It is good
    // enough for attributes that are only stored and read, not for building a chain.
    static X509Certificate ChainCertificate() { return crypttest::CertOf(s_revocation->Root()); }

    static tolvane_testing::TestPki* s_revocation;
};

tolvane_testing::TestPki* CadesTest::s_revocation = nullptr;

// ---- signing ------------------------------------------------------------------------------

TEST_F(CadesTest, BesAndEpesVerifyWithOpensslAndPkijs) {
    // One signature to make and what must be found in it. Each row goes through both outside
    // verifiers, the attribute list and a fresh container.
    struct Row {
        const char* name;
        const char* stem;
        CryptHash::cptHashAlgorithm hash;
        SignedCades::cptCadesType type;
        bool detached;
        const wchar_t* mime;
        bool policy;
        int signedAttributes;  // m_bSignedAttributes: a CAdES signer signs attributes anyway
        const char* signingCertificate;
    };
    // The rows vary one rule at a time: the hash selects the kind of signing-certificate
    // attribute, the requested type decides whether the policy is signed, and an empty MIME type
    // must leave its attribute out. The P-256 row is also the detached one, so its content has to
    // be handed to the verifiers.
    const Row rows[] = {
        {"v1 with SHA-1", "rsa", CryptHash::cptHashSHA1, SignedCades::cadesTypeBES, false, L"", false, 1,
         kSigningCertificate},
        {"v2 with SHA-256, MIME type", "rsa", CryptHash::cptHashSHA256, SignedCades::cadesTypeBES, false,
         L"application/pdf", false, 1, kSigningCertificateV2},
        {"v2 with SHA-512, P-256, detached", "ec", CryptHash::cptHashSHA512, SignedCades::cadesTypeBES, true, L"",
         false, 1, kSigningCertificateV2},
        {"EPES", "rsa", CryptHash::cptHashSHA256, SignedCades::cadesTypeEPES, false, L"text/plain", true, 1,
         kSigningCertificateV2},
        {"BES leaves a given policy out", "ec", CryptHash::cptHashSHA256, SignedCades::cadesTypeBES, false, L"", true,
         1, kSigningCertificateV2},
        {"attributes signed although not asked for", "rsa", CryptHash::cptHashSHA256, SignedCades::cadesTypeBES, false,
         L"", false, 0, kSigningCertificateV2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SignerCades signer = CadesSigner(row.stem, row.hash);
        signer.m_wsMimeType = row.mime;
        signer.m_bSignedAttributes = row.signedAttributes;
        // Set for a BES row too. The policy check below looks at the type alone, so a policy that
        // slipped into a BES signature would be caught.
        if (row.policy)
            signer.m_pSignaturePolicy = &Policy();
        SignedCades cades;
        cades.m_aContent = B(kContent);
        cades.Sign(signer, row.type, row.detached);
        const Bytes der = cades.Encode();

        // The verifiers get the content only when the message lacks it; an empty string stands for
        // an attached message.
        const std::string detachedContent = row.detached ? kContent : "";
        // With -cades openssl also checks the signing-certificate attribute against the signer's
        // certificate, on top of the signature itself.
        const tolvane_testing::ProcessResult verified = OpensslVerify(der, detachedContent, {"-cades"});
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        // openssl writes out the content it verified. It must be the original text whether it came
        // from the message or from the separate file.
        EXPECT_EQ(verified.out, kContent);
        EXPECT_EQ(PkijsVerify(der, detachedContent), "verified");

        const Lines signedTypes = Only(AttributesOf(der), "signed");
        // Compares whole OIDs. The two signing-certificate OIDs share all but their last number,
        // so a prefix search could take one for the other.
        auto has = [&](const char* oid) {
            return std::find(signedTypes.begin(), signedTypes.end(), oid) != signedTypes.end();
        };
        EXPECT_TRUE(has(row.signingCertificate));
        EXPECT_EQ(has(kMime), std::wstring(row.mime).size() > 0);
        EXPECT_EQ(has(kPolicy), row.type == SignedCades::cadesTypeEPES);
        // RFC 5652 demands the content type and the message digest as soon as any attribute is
        // signed. The signing time is optional there, but these signers must give it.
        EXPECT_TRUE(has("1.2.840.113549.1.9.3") && has("1.2.840.113549.1.9.4") && has("1.2.840.113549.1.9.5"));

        // A second container that knows only the bytes. Reading from the one that signed could
        // pass on state left over from signing.
        SignedCades read;
        read.Decode(der);
        ASSERT_EQ(read.GetSignerInfoCount(), 1u);
        const SignedCades::SignerInfo& info = *read.GetSignerInfo(0);
        EXPECT_EQ(info.GetCadesType(), row.type);
        // BES and EPES give the same levels: the policy changes the type and adds no level of its
        // own.
        EXPECT_EQ(Levels(info), (std::vector<int>{0, 4}));
        // Without the attribute both getters give an empty string and do not fail, so one
        // comparison serves the rows with and without a MIME type.
        EXPECT_EQ(info.GetMimeType().GetMimeType(), row.mime);
        EXPECT_EQ(info.FindMimeTypeString(), row.mime);
        EXPECT_EQ(info.GetSigningCertificate().GetCertificateIdentifiers().GetSize(), 1u);
        // Asked only for EPES, as the other rows carry no policy attribute to read.
        if (row.type == SignedCades::cadesTypeEPES) {
            EXPECT_EQ(info.GetSignaturePolicyAttribute().GetSigPolicyId(), Policy().GetOID());
        }
        EXPECT_EQ(S(read.Encode()), S(der));
    }
}

// The other direction: a peer's message read by this library. It is detached, as openssl leaves
// the content out unless told otherwise, and decoding, type and levels must work without that
// content.
TEST_F(CadesTest, OpensslCadesSignatureDecodesAtBes) {
    TempDir dir;
    WriteFile(dir.File("content.bin"), kContent);
    tolvane_testing::OpensslOutput({"cms", "-sign", "-cades", "-binary", "-md", "sha256", "-in",
                                    dir.File("content.bin"), "-signer", PkiFile("ec.pem"), "-inkey", PkiFile("ec.key"),
                                    "-outform", "DER", "-out", dir.File("m.der")});
    const Bytes der = B(ReadFile(dir.File("m.der")));
    SignedCades read;
    read.Decode(der);
    ASSERT_EQ(read.GetSignerInfoCount(), 1u);
    const SignedCades::SignerInfo& info = *read.GetSignerInfo(0);
    EXPECT_EQ(info.GetCadesType(), SignedCades::cadesTypeBES);
    EXPECT_EQ(Levels(info), (std::vector<int>{0, 4}));
    EXPECT_EQ(info.GetCertificate().GetSubjectStringX500(0), cmstest::PlainCert("ec").GetSubjectStringX500(0));
    // The ESSCertIDv2 names openssl's SHA-256 of the certificate.
    const auto& ids = info.GetSigningCertificate().GetCertificateIdentifiers();
    ASSERT_EQ(ids.GetSize(), 1u);
    // `dgst -r` prints the digest first and the file name after it, so the first 64 characters are
    // the 32 bytes of SHA-256 in hex. The ASSERT before this line keeps ids[0] within range.
    EXPECT_EQ(
        Hex(ids[0].m_hash),
        crypttest::Trim(tolvane_testing::OpensslOutput({"dgst", "-sha256", "-r", PkiFile("ec.der")})).substr(0, 64));
    EXPECT_EQ(S(read.Encode()), S(der));
}

// FailureOf gives the number of the exception, a space and its text, so L"121 " is a failure
// without text. A call that does not throw reads L"no exception", and no expectation of a number
// can pass by accident.
TEST_F(CadesTest, SigningFailuresAndTheEstimate) {
    SignedCades cades;
    cades.m_aContent = B(kContent);
    const SignerCades signer = CadesSigner("rsa");
    // A new container has no content to sign.
    EXPECT_EQ(FailureOf([&] { SignedCades().Sign(signer, SignedCades::cadesTypeBES, false); }), L"121 ");
    // This container has content but holds no message yet, and a co-signature needs one to join.
    // Upgrade on an empty container fails with the same number in
    // DecodeRefusesWhatIsNoCadesSigner.
    EXPECT_EQ(FailureOf([&] { cades.CoSign(signer, SignedCades::cadesTypeBES); }), L"115 ");
    EXPECT_EQ(FailureOf([&] {
                  // The signer uses SHA-256, whose digests have 32 bytes; the 20 given here cannot
                  // be one and are refused.
                  cades.SignDigest(signer, SignedCades::cadesTypeBES, Bytes(std::vector<unsigned char>(20, 1)));
              }),
              L"136 ");
    // EPES without a policy fails before anything is signed: a held message stays.
    cades.Sign(signer, SignedCades::cadesTypeBES, false);
    // The state to come back to. Sign and EstimateSize both refuse EPES without a policy, and the
    // encoding afterwards must equal these bytes: a failed Sign must not have dropped or replaced
    // the held message.
    const Bytes before = cades.Encode();
    EXPECT_EQ(FailureOf([&] { cades.Sign(signer, SignedCades::cadesTypeEPES, false); }), L"153 ");
    EXPECT_EQ(FailureOf([&] { cades.EstimateSize(signer, SignedCades::cadesTypeEPES, false); }), L"153 ");
    EXPECT_EQ(S(cades.Encode()), S(before));

    // The estimate bounds what signing gives; T adds exactly its room.
    SignerCades withPolicy = signer;
    withPolicy.m_pSignaturePolicy = &Policy();
    // The cast gives both list elements one type, as `signer` is const and `withPolicy` is not;
    // without it the list type cannot be deduced.
    for (const SignerCades* s : {&signer, static_cast<const SignerCades*>(&withPolicy)}) {
        const auto type = s->m_pSignaturePolicy ? SignedCades::cadesTypeEPES : SignedCades::cadesTypeBES;
        // Taken before Sign, as a caller would who needs a buffer first. An estimate below the
        // real size would make that buffer too small, and the upper bound keeps it from being
        // wasteful: for a message of 2000 bytes anything from 2000 to 2120 passes.
        const unsigned int estimate = cades.EstimateSize(*s, type, false);
        cades.Sign(*s, type, false);
        const size_t actual = cades.Encode().GetSize();
        EXPECT_GE(estimate, actual);
        EXPECT_LE(estimate, actual + 120);
    }
    // Same signer and both detached, so the time stamp is the only difference. No time-stamp
    // client is set: the size at T must come out without asking an authority for a stamp.
    EXPECT_EQ(cades.EstimateSize(signer, SignedCades::cadesTypeT, true),
              cades.EstimateSize(signer, SignedCades::cadesTypeBES, true) + 4000);
}

// ---- decoding and encoding ----------------------------------------------------------------

TEST_F(CadesTest, DecodeRefusesWhatIsNoCadesSigner) {
    // A valid CMS message whose signer has no signed attributes. It carries no signing-certificate
    // attribute, and the CAdES container has to refuse it while decoding.
    SignedCms plain;
    plain.m_aContent = B(kContent);
    SignerCms noAttributes(Signer("rsa"));
    plain.Sign(noAttributes, SignedCms::cptCmsTypeCms, false);
    const Bytes besDer = SignBes();

    struct Row {
        const char* name;
        Bytes der;
        const wchar_t* failure;
    };
    // The last row starts from a good BES message, so the repeated attribute is the one thing
    // Decode can object to. Its number differs from that of unreadable input, which lets a caller
    // tell the two apart.
    const Row rows[] = {
        {"empty", Bytes(), L"102 SignedCades - Crypto message is empty."},
        {"garbage", B("not a message"), L"114 "},
        {"signer without signed attributes", plain.Encode(), L"114 "},
        {"two signing certificates", RepeatedSignedAttribute(besDer, kSigningCertificateV2), L"135 "},
    };
    for (const Row& row : rows) {
        SignedCades cades;
        EXPECT_EQ(FailureOf([&] { cades.Decode(row.der); }), row.failure) << row.name;
        // A failed Decode has to leave an empty container and not half a message: no signers, an
        // empty encoding, and a null pointer for signer 0 instead of an exception.
        EXPECT_EQ(cades.GetSignerInfoCount(), 0u) << row.name;
        EXPECT_TRUE(cades.Encode().IsEmpty()) << row.name;
        EXPECT_EQ(cades.GetSignerInfo(0), nullptr) << row.name;
    }
    // A null pointer with a length is a caller's mistake and gets a text of its own, apart from
    // the one for an empty message.
    EXPECT_EQ(FailureOf([] { SignedCades().Decode(nullptr, 5); }), L"102 pMsg=NULL");
    EXPECT_EQ(FailureOf([] { SignedCades().Upgrade(SignedCades::cadesTypeT, nullptr, nullptr); }), L"115 ");
}

TEST_F(CadesTest, UnsortedUnsignedAttributesKeepTheirOrder) {
    // The tool appends three attributes ending in 3, 1, 2. DER wants the elements of a SET in
    // ascending order of their encoding, so code that sorts would write 1, 2, 3.
    const Bytes unsorted = Changed("add-unsorted", SignBes());
    const Lines stored = Only(AttributesOf(unsorted), "unsigned");
    // Makes sure the fixture really is unsorted. If the tool had sorted it, all the comparisons
    // below would pass without testing anything.
    ASSERT_EQ(stored, (Lines{"1.3.6.1.4.1.99999.3", "1.3.6.1.4.1.99999.1", "1.3.6.1.4.1.99999.2"}));

    // Byte for byte through the container and through the exported functions.
    SignedCades cades;
    cades.Decode(unsorted);
    EXPECT_EQ(S(cades.Encode()), S(unsorted));
    // The d2i functions move the pointer they are given past what they read, so they get a copy
    // and never the container's own pointer.
    const unsigned char* p = unsorted.GetData();
    const qelssl::Owner<CMS_ContentInfo> cms(d2i_CADES_ContentInfo(nullptr, &p, static_cast<long>(unsorted.GetSize())));
    ASSERT_TRUE(cms);
    // A null output pointer makes i2d allocate the buffer itself. `owned` takes it over at once,
    // before the ASSERT can leave the test.
    unsigned char* out = nullptr;
    const int length = i2d_CADES_ContentInfo(cms.get(), &out);
    const qelssl::OpensslBytes owned(out);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length)), S(unsorted));
    // With no output argument the call only counts. The length has to agree with the bytes written
    // above, or a caller who sizes a buffer this way gets the wrong size.
    EXPECT_EQ(i2d_CADES_ContentInfo_NDEF(cms.get(), nullptr), length);

    // After an upgrade the old ones stay in front, the time stamp comes last
    // (asn1crypto and dumpasn1 read the same order).
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    // The last argument is the chain policy. Going to T fetches no validation data, so null is
    // accepted.
    cades.Upgrade(SignedCades::cadesTypeT, &client, nullptr);
    const Bytes upgraded = cades.Encode();
    EXPECT_EQ(Only(AttributesOf(upgraded), "unsigned"),
              (Lines{"1.3.6.1.4.1.99999.3", "1.3.6.1.4.1.99999.1", "1.3.6.1.4.1.99999.2", kTimeStamp}));
    TempDir dir;
    WriteFile(dir.File("m.der"), S(upgraded));
    const tolvane_testing::ProcessResult dump = tolvane_testing::Run({"dumpasn1", "-z", dir.File("m.der")});
    // Positions of the four names in the dump, in the expected order: ascending positions mean the
    // attributes are stored in that order. A name that is not found gives npos, the largest value,
    // which could still pass as sorted in the last place, so it is checked for each name.
    std::vector<size_t> at;
    for (const char* name :
         {"'1 3 6 1 4 1 99999 3'", "'1 3 6 1 4 1 99999 1'", "'1 3 6 1 4 1 99999 2'", "timeStampToken"}) {
        at.push_back(dump.out.find(name));
        EXPECT_NE(at.back(), std::string::npos) << name << "\n" << dump.out;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << dump.out;
    EXPECT_EQ(OpensslVerify(upgraded, "", {"-cades"}).exitCode, 0);
}

TEST_F(CadesTest, PeerSignedAttributesOutOfOrderStayValidThroughAnUpgrade) {
    TempDir dir;
    WriteFile(dir.File("content.bin"), kContent);
    // -nodetach keeps the content inside, so the later verifications need no content file.
    tolvane_testing::OpensslOutput({"cms", "-sign", "-cades", "-nodetach", "-binary", "-in", dir.File("content.bin"),
                                    "-signer", PkiFile("rsa.pem"), "-inkey", PkiFile("rsa.key"), "-outform", "DER",
                                    "-out", dir.File("m.der")});
    // Reordering alone would break the signature, so the tool signs again with the same key over
    // the new order. The result is a valid message in an order that OpenSSL would not write.
    const Bytes peer = Changed("resign-unsorted", B(ReadFile(dir.File("m.der"))), {PkiFile("rsa.key")});
    // The starting point has to be valid. Otherwise the failure expected below would say nothing
    // about sorting.
    ASSERT_EQ(OpensslVerify(peer).exitCode, 0);

    // The fault this guards against: OpenSSL's own encoding sorts them and
    // the signature breaks.
    const unsigned char* p = peer.GetData();
    // Decoded and encoded by OpenSSL alone, with nothing changed in between. That is enough to
    // lose the signature, which is why the containers cannot use these two functions for a peer's
    // message.
    const qelssl::Owner<CMS_ContentInfo> sorted(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(peer.GetSize())));
    unsigned char* out = nullptr;
    const int length = i2d_CMS_ContentInfo(sorted.get(), &out);
    const qelssl::OpensslBytes owned(out);
    EXPECT_NE(OpensslVerify(Bytes(out, static_cast<size_t>(length))).exitCode, 0);

    SignedCades cades;
    // Same bytes, now through the container: first unchanged, then with a time stamp added. Adding
    // an unsigned attribute rewrites the signer, so the second case is the one that tempts an
    // encoder into sorting the signed attributes as well.
    cades.Decode(peer);
    EXPECT_EQ(S(cades.Encode()), S(peer));
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    cades.Upgrade(SignedCades::cadesTypeT, &client, nullptr);
    EXPECT_EQ(cades.GetSignerInfo(0)->GetCadesType(), SignedCades::cadesTypeT);
    const Bytes upgraded = cades.Encode();
    const tolvane_testing::ProcessResult verified = OpensslVerify(upgraded, "", {"-cades"});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    // The upgrade may touch only the unsigned side; the signed types must come out in the peer's
    // order.
    EXPECT_EQ(Only(AttributesOf(upgraded), "signed"), Only(AttributesOf(peer), "signed"));
}

// A run of container C over (message, content of a detached one): decodes
// the message, encodes it, and gives the encoding and the failure of
// `verify` on a second container that decoded the encoding.
template <class C>
std::function<Bytes(const Bytes&, const Bytes&, std::wstring&)> WrittenAndVerified(std::function<void(C&)> verify) {
    // `verify` is copied into the returned function, which outlives this call. What `verify`
    // itself refers to is not copied, so the caller must keep that alive.
    return [verify](const Bytes& der, const Bytes& content, std::wstring& verified) {
        // The content goes in through the constructor. It is empty for an attached message, where
        // Decode brings the content along.
        C read(content);
        read.Decode(der);
        const Bytes written = read.Encode();
        // The check runs on the written bytes in a new container. Verifying `read` would only show
        // that the first decoding was right, not that Encode kept it so.
        C again(content);
        again.Decode(written);
        // The result leaves through the reference because the return value is taken by the bytes;
        // L"no exception" means it verified.
        verified = FailureOf([&] { verify(again); });
        return written;
    };
}

// A peer that signed its signed attributes in its own, unsorted order (RFC
// 5652, 5.4 is about the encoding the signer made): each container's Decode
// and Encode keep them byte for byte, as asn1crypto reads them before and
// after (cades_tool.py signed-attrs), and openssl verifies what they write.
// The inputs: a detached DER message; openssl's streaming BER (indefinite
// lengths outside the signers); BER with indefinite lengths down to the
// signer; and the same with the signed attributes' own length indefinite,
// which is written definite around the attributes as stored.
TEST_F(CadesTest, DecodedSignedAttributesAreWrittenAsStored) {
    // Arguments for "store-signed-attrs", which land between the input and the output path. The
    // RSA key is needed since the attributes are stored in another order and have to be signed in
    // it.
    const std::vector<std::string> asStored{PkiFile("rsa.key"), "reverse", "stored"};
    const Bytes detached =
        Changed("store-signed-attrs", cmstest::OpensslSign("rsa", kContent, {"-cades", "-md", "sha256"}), asStored);
    const Bytes streamed =
        Changed("store-signed-attrs",
                cmstest::OpensslSign("rsa", kContent, {"-cades", "-md", "sha256", "-nodetach", "-stream"}), asStored);
    // The byte after the first tag is its length, and 0x80 there means indefinite. If openssl had
    // written DER, this input would repeat the first one and the BER path would go untested.
    ASSERT_EQ(streamed[1], 0x80);
    // Both are derived from `detached` by changing only how lengths are written. The attributes
    // are the same, so both are held to the same expected lines as `detached`.
    const Bytes around = Changed("indefinite", detached);
    const Bytes field = Changed("indefinite", detached, {"field"});
    const Lines asSigned = ToolOn("signed-attrs", detached);
    ASSERT_EQ(asSigned.size(), 7u);  // field, contents, five attributes
    // The 19 characters end in "a080": a0 is the tag of the signed attributes inside the signer
    // and 80 the indefinite length. It proves that this input really has the odd length; the
    // written message must not have it any more.
    ASSERT_EQ(ToolOn("signed-attrs", field)[0].substr(0, 19), "signer 0 field a080");

    // What OpenSSL's own encoding does to the detached message.
    const unsigned char* p = detached.GetData();
    const qelssl::Owner<CMS_ContentInfo> decoded(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(detached.GetSize())));
    unsigned char* out = nullptr;
    const int length = i2d_CMS_ContentInfo(decoded.get(), &out);
    const qelssl::OpensslBytes owned(out);
    ASSERT_GT(length, 0);
    // The control for this test: the same message written by OpenSSL no longer verifies, so a
    // container that falls back on OpenSSL's encoder would fail below.
    EXPECT_NE(OpensslVerify(Bytes(out, static_cast<size_t>(length)), kContent).exitCode, 0);

    // `der` refers to the messages above, which outlive the table. The streamed message comes from
    // a separate openssl run with attributes of its own, so its expected lines are taken from
    // itself. The indefinite ones expect `asSigned`, where the length around the attributes is
    // definite.
    const struct {
        const char* name;
        const Bytes& der;
        std::string content;  // of a detached message
        Lines expected;       // signed-attrs lines of the written message
    } inputs[] = {
        {"detached DER", detached, kContent, asSigned},
        {"openssl -stream", streamed, "", ToolOn("signed-attrs", streamed)},
        {"indefinite down to the signer", around, kContent, asSigned},
        {"indefinite signed attributes", field, kContent, asSigned},
    };
    // The three functions in the table below capture this verifier by reference, so it has to stay
    // alive until the loops are done.
    QELCrypt2Lib::VerifierCades none;
    none.SetVerifyOption(QELCrypt2Lib::VerifierCms::cptVerifyNone);
    // The three Verify functions take different arguments. Each is wrapped so that the loops can
    // treat the containers alike.
    const struct {
        const char* name;
        std::function<Bytes(const Bytes&, const Bytes&, std::wstring&)> run;
    } containers[] = {
        {"SignedCms", WrittenAndVerified<SignedCms>([&](SignedCms& c) { c.Verify(none, SignedCms::cptCmsTypeCms); })},
        {"SignedCades",
         WrittenAndVerified<SignedCades>([&](SignedCades& c) { c.Verify(none, SignedCades::cadesTypeNone); })},
        {"SignedCades2", WrittenAndVerified<SignedCades2>(
                             [&](SignedCades2& c) { c.Verify(none, nullptr, SignedCades2::cadesTypeNone); })},
    };
    // Every input goes through every container, 4 times 3 runs. Two independent answers are wanted
    // from each: openssl's on the written bytes and the container's own on reading them back.
    for (const auto& input : inputs) {
        for (const auto& container : containers) {
            SCOPED_TRACE(std::string(input.name) + " in " + container.name);
            std::wstring verified;
            const Bytes written = container.run(input.der, B(input.content), verified);
            EXPECT_EQ(ToolOn("signed-attrs", written), input.expected);
            const tolvane_testing::ProcessResult oracle = OpensslVerify(written, input.content);
            EXPECT_EQ(oracle.exitCode, 0) << oracle.err;
            EXPECT_EQ(verified, L"no exception");
        }
    }

    // A signer added to a decoded message is OpenSSL's; the decoded one
    // keeps its attributes as stored.
    SignedCms cosigned(B(kContent));
    cosigned.Decode(detached);
    SignerCms second(Signer("ec"));
    second.m_bSignedAttributes = true;
    second.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    cosigned.CoSign(second, SignedCms::cptCmsTypeCms);
    const Bytes both = cosigned.Encode();
    const Lines lines = ToolOn("signed-attrs", both);
    // Signers are a SET, so the new one may come first and the decoded one need not be signer 0
    // any more. Cutting "signer 0 " off leaves "field" and its hex, which can be searched for in
    // the lines of either signer.
    const std::string storedField = asSigned[0].substr(std::string("signer 0 ").size());
    // Exactly one: zero would mean that adding a signer rewrote the old one's attributes.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(storedField) != std::string::npos; }),
              1)
        << storedField;
    const tolvane_testing::ProcessResult oracle = OpensslVerify(both, kContent);
    EXPECT_EQ(oracle.exitCode, 0) << oracle.err;
}

// ---- levels -------------------------------------------------------------------------------

TEST_F(CadesTest, LevelFollowsTheAttributesPresent) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    // The arrays stamped below are 32 bytes long, the size of a SHA-256 digest, so the algorithm
    // has to say the same.
    client.m_eHashAlg = QELTsp2Lib::TspHash::tspHashSHA256;
    // Two real tokens over made-up digests. They do not match the message, which is fine here
    // because the level follows from the attributes present. Different digests let the test tell
    // the tokens apart and check their order.
    const Bytes archive1 = client.TimeStamp(Bytes(std::vector<unsigned char>(32, 1)), false).Encode(false);
    const Bytes archive2 = client.TimeStamp(Bytes(std::vector<unsigned char>(32, 2)), false).Encode(false);
    qelstd::QELVector<X509Certificate> chain;
    chain.Add(ChainCertificate());
    qelstd::QELVector<X509Crl> crls;
    crls.Add(Crl());
    // Empty on purpose: references and values then hold certificates and CRLs only, which must be
    // enough for C and X-L.
    const qelstd::QELVector<QELOcsp2Lib::OcspResponse> noResponses;

    using Step = std::function<void(SignedCades&, SignedCades::SignerInfo&)>;
    // Each step adds one kind of data by hand, so a row can stop at combinations that Upgrade
    // would not leave behind. The steps refer to the locals above and must not outlive this test.
    const Step sts = [&](SignedCades&, SignedCades::SignerInfo& s) { s.AddTimeStamp(&client); };
    const Step certRefs = [&](SignedCades&, SignedCades::SignerInfo& s) {
        s.AddUnsignedAttribute(CertificateRefsAttribute(chain, CryptHash::cptHashSHA256));
    };
    const Step revRefs = [&](SignedCades&, SignedCades::SignerInfo& s) {
        s.AddUnsignedAttribute(RevocationRefsAttribute(crls, noResponses, CryptHash::cptHashSHA256));
    };
    const Step values = [&](SignedCades&, SignedCades::SignerInfo& s) {
        s.AddUnsignedAttribute(CertificateValuesAttribute(chain));
        s.AddUnsignedAttribute(RevocationValuesAttribute(crls, noResponses));
    };
    // The only step that changes the message and not the signer: the CRL goes into the list all
    // signers share.
    const Step crlInMessage = [&](SignedCades& c, SignedCades::SignerInfo&) { c.AddCrls(crls); };
    auto archive = [](const Bytes& token) -> Step {
        // The token is copied into the step, since the reference parameter is gone once `archive`
        // returns.
        return [token](SignedCades&, SignedCades::SignerInfo& s) {
            // Added through OpenSSL directly, as AddArchiveTimeStampV2 would ask for a stamp over
            // the real imprint. The bytes are the complete encoding of the token, stored as they
            // stand. A failing ASSERT leaves only this step and not the whole test.
            ASSERT_EQ(
                CMS_unsigned_add1_attr_by_txt(const_cast<CMS_SignerInfo*>(s.GetSigner()), kArchiveV2, V_ASN1_SEQUENCE,
                                              token.GetData(), static_cast<int>(token.GetSize())),
                1);
        };
    };
    // `type` is what Sign is asked for, always BES or EPES. `expected` is the type read back after
    // the steps, as a number: 1 is BES, 2 EPES, 3 T, 4 C, 5 X-L and 6 A.
    struct Row {
        const char* name;
        SignedCades::cptCadesType type;
        std::vector<Step> steps;
        int expected;
        std::vector<int> levels;
    };
    // The type climbs only without gaps. Values without references stay at T, as do certificate
    // references without revocation references, and an archive time stamp without a signature time
    // stamp leaves a BES. The levels follow rules of their own: with references the 1 and 5 of T
    // go away, and a CRL in the message brings 2 and 6.
    const std::vector<Row> rows = {
        {"BES", SignedCades::cadesTypeBES, {}, 1, {0, 4}},
        {"EPES", SignedCades::cadesTypeEPES, {}, 2, {0, 4}},
        {"T", SignedCades::cadesTypeBES, {sts}, 3, {0, 4, 1, 5}},
        {"T: values without references", SignedCades::cadesTypeBES, {sts, values}, 3, {0, 4, 1, 5}},
        {"T: certificate references only", SignedCades::cadesTypeBES, {sts, certRefs}, 3, {0, 4, 1, 5}},
        {"C", SignedCades::cadesTypeBES, {sts, certRefs, revRefs}, 4, {0, 4}},
        {"C with a CRL in the message",
         SignedCades::cadesTypeBES,
         {sts, certRefs, revRefs, crlInMessage},
         4,
         {0, 4, 2, 6}},
        {"X-L", SignedCades::cadesTypeEPES, {sts, certRefs, revRefs, values}, 5, {0, 4}},
        {"A: two archive time stamps",
         SignedCades::cadesTypeBES,
         {sts, certRefs, revRefs, values, crlInMessage, archive(archive1), archive(archive2)},
         6,
         {0, 4, 3, 6}},
        {"archive time stamp without a signature time stamp",
         SignedCades::cadesTypeBES,
         {archive(archive1)},
         1,
         {0, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SignerCades signer = CadesSigner("rsa");
        // Set for all rows. Only those that sign as EPES take it up, so one signer fits the whole
        // table.
        signer.m_pSignaturePolicy = &Policy();
        SignedCades cades;
        cades.m_aContent = B(kContent);
        cades.Sign(signer, row.type, false);
        for (const Step& step : row.steps)
            step(cades, *cades.GetSignerInfo(0));
        // Type and levels are read from the encoding, so the steps must also have reached the
        // bytes and not just the signer in memory.
        SignedCades read;
        read.Decode(cades.Encode());
        const SignedCades::SignerInfo& info = *read.GetSignerInfo(0);
        EXPECT_EQ(info.GetCadesType(), row.expected);
        EXPECT_EQ(Levels(info), row.levels);
        if (row.expected == 6) {
            // Both stamps must be kept, each with its own bytes and in the order they were added.
            ASSERT_EQ(info.GetArchiveTimeStampsV2().GetSize(), 2u);
            EXPECT_EQ(S(info.GetArchiveTimeStampsV2()[0].GetValue()), S(archive1));
            EXPECT_EQ(S(info.GetArchiveTimeStampsV2()[1].GetValue()), S(archive2));
        }
        // True for the last row alone: one archive stamp, type 1. The refusal makes sense because
        // the archive imprint covers the unsigned attributes that were there before, and a later
        // signature time stamp would not be among them.
        if (!info.GetArchiveTimeStampsV2().IsEmpty() && row.expected < 3) {
            // An archived signer gets no signature time stamp any more.
            EXPECT_EQ(FailureOf([&] { read.Upgrade(SignedCades::cadesTypeT, &client, nullptr); }), L"102 ");
        }
    }
    // Not a signing certificate: the level stays 0 (a plain CMS signer with
    // signed attributes).
    SignedCms plain;
    plain.m_aContent = B(kContent);
    SignerCms withAttributes(Signer("rsa"));
    withAttributes.m_bSignedAttributes = 1;
    plain.Sign(withAttributes, SignedCms::cptCmsTypeCms, false);
    SignedCades read;
    read.Decode(plain.Encode());
    EXPECT_EQ(read.GetSignerInfo(0)->GetCadesType(), SignedCades::cadesTypeNone);
    EXPECT_TRUE(read.GetSignerInfo(0)->GetCadesLevels().empty());
    EXPECT_EQ(FailureOf([&] { read.GetSignerInfo(0)->GetSigningCertAttr(); }), L"134 ");
    EXPECT_EQ(FailureOf([&] { read.Upgrade(SignedCades::cadesTypeT, &client, nullptr); }), L"134 ");
}

TEST_F(CadesTest, ContentHintsAreReadOncePerAttribute) {
    // The tool adds three content hints, the first of them without a MIME type.
    const Bytes hinted = Changed("add-content-hints", SignBes());
    SignedCades cades;
    cades.Decode(hinted);
    SignedCades::SignerInfo& info = *cades.GetSignerInfo(0);
    auto mimeTypes = [&] {
        Lines out;
        for (const QELCrypt2Lib::ContentHintAttribute& hint : info.GetContentHints())
            out.push_back(crypttest::Narrow(hint.GetMimeType()));
        return out;
    };
    EXPECT_EQ(mimeTypes(), (Lines{"", "text/plain", "application/pdf"}));
    // The first hint gives an empty string, so the search has to go on to the next one and not
    // stop at the first attribute.
    EXPECT_EQ(info.FindMimeTypeString(), L"text/plain");
    // Parsing the same signer again must replace the lists. If it appended to them, there would be
    // six hints now.
    info.ParseSignerInfo(info.GetSigner(), nullptr);
    EXPECT_EQ(mimeTypes().size(), 3u);
    // A copy is the same signer; the same bytes in another container are not.
    const SignedCades::SignerInfo copy(info);
    EXPECT_TRUE(copy.Equals(info));
    SignedCades other;
    other.Decode(hinted);
    EXPECT_FALSE(other.GetSignerInfo(0)->Equals(info));
}

// ---- upgrade and the archive imprint ------------------------------------------------------

TEST_F(CadesTest, TimeStampUpgradeGivesTokensOpensslAccepts) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    // SHA-512 instead of the default, to see that the signer's hash reaches the token. The
    // client's own algorithm is not set in this test.
    SignerCades signer = CadesSigner("rsa", CryptHash::cptHashSHA512);
    signer.m_pTspClient = &client;
    signer.m_pSignaturePolicy = &Policy();  // above BES the policy is signed too
    SignedCades cades;
    cades.m_aContent = B(kContent);
    cades.Sign(signer, SignedCades::cadesTypeT, false);
    EXPECT_EQ(cades.GetSignerInfo(0)->GetCadesType(), SignedCades::cadesTypeT);
    EXPECT_TRUE(cades.GetSignerInfo(0)->HasSignaturePolicy());
    EXPECT_EQ(Levels(*cades.GetSignerInfo(0)), (std::vector<int>{0, 4, 1, 5}));

    // Upgrading again asks for nothing.
    const int requests = tsa.Requests();
    // Both pointers are null: an attempt to stamp again would have no client to use. The unchanged
    // request count shows that the authority was not asked either.
    cades.Upgrade(SignedCades::cadesTypeT, nullptr, nullptr);
    EXPECT_EQ(tsa.Requests(), requests);

    // A co-signer at T: only the new signer is stamped (the encoding puts
    // the signers in DER order).
    cades.CoSign(CadesSigner("ec"), SignedCades::cadesTypeBES);
    SignerCades second = CadesSigner("other");
    second.m_pTspClient = &client;
    cades.CoSign(second, SignedCades::cadesTypeT);
    const Bytes der = cades.Encode();
    SignedCades read;
    read.Decode(der);
    ASSERT_EQ(read.GetSignerInfoCount(), 3u);
    for (unsigned long i = 0; i < 3; ++i) {
        const SignedCades::SignerInfo& info = *read.GetSignerInfo(i);
        // Encoding may change the order of the signers, so the index does not say which is which.
        // The P-256 certificate belongs to the one signer left at BES, and its subject identifies
        // it.
        const bool stamped = info.GetCertificate().GetSubjectStringX500(0).find(L"P-256") == std::wstring::npos;
        // The tool and the container count the signers in the order of the same encoding, so index
        // i means the same signer for both.
        EXPECT_EQ(Only(AttributesOf(der, static_cast<int>(i)), "unsigned"), stamped ? Lines{kTimeStamp} : Lines{});
        EXPECT_EQ(info.GetCadesType(), stamped ? SignedCades::cadesTypeT : SignedCades::cadesTypeBES);
    }
    EXPECT_EQ(OpensslVerify(der, "", {"-cades"}).exitCode, 0);
    EXPECT_EQ(PkijsVerify(der), "verified");

    TempDir dir;
    // The tool writes each token to a file in the directory and prints a line for it: the kind,
    // the signer, the number, the path, the hash algorithm and the digest the token should cover.
    // The BES signer has no token, so there are two.
    const Lines tokens = ToolOn("tokens", der, {dir.Path()});
    ASSERT_EQ(tokens.size(), 2u);
    for (const std::string& line : tokens) {
        std::istringstream fields(line);
        std::string kind, signerIndex, index, path, algorithm, digest;
        fields >> kind >> signerIndex >> index >> path >> algorithm >> digest;
        // -token_in says that the file is a bare token and not a whole response. The TSA
        // certificate is given as untrusted to complete the chain to the root.
        const tolvane_testing::ProcessResult r =
            tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", digest, "-in", path, "-token_in", "-CAfile",
                                  tsa.Root().pemPath, "-untrusted", tsa.TsaCert().pemPath});
        EXPECT_EQ(r.exitCode, 0) << line << r.out << r.err;
        // Holds for both tokens, although the third signer signs with SHA-256. Both were stamped
        // through the same client, first used for the SHA-512 signer.
        EXPECT_EQ(algorithm, "sha512") << line;
    }

    // Above T the validation data needs a chain policy.
    EXPECT_EQ(FailureOf([&] { cades.Upgrade(SignedCades::cadesTypeC, nullptr, nullptr); }),
              L"102 SignedCades::SignerInfo - pChainPolicy=NULL");
    // Signing above T ends after the time stamp: the message is a CAdES-T.
    SignedCades high;
    high.m_aContent = B(kContent);
    // Sign works its way up, so the failure comes only after the signature and its stamp are in
    // place. The exception does not empty the container: what it holds is a complete message at
    // the lower type, which a caller can keep and upgrade later.
    EXPECT_EQ(FailureOf([&] { high.Sign(signer, SignedCades::cadesTypeXL, false); }),
              L"102 SignedCades::SignerInfo - pChainPolicy=NULL");
    SignedCades reread;
    reread.Decode(high.Encode());
    EXPECT_EQ(reread.GetSignerInfo(0)->GetCadesType(), SignedCades::cadesTypeT);
}

TEST_F(CadesTest, ArchiveImprintEqualsAsn1cryptoOverTheStoredBytes) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    // Detached matters here because the imprint covers the content as well, which must then come
    // from outside the message.
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        SignedCades stamped;
        stamped.m_aContent = B(kContent);
        SignerCades signer = CadesSigner("ec");
        signer.m_pTspClient = &client;
        stamped.Sign(signer, SignedCades::cadesTypeT, detached);
        // Puts a CRL into the message before the imprint is taken, so the revocation list is part
        // of what both sides have to hash.
        stamped.AddCrls({Crl()});
        // Two messages that differ in the order of the added unsigned attributes and in nothing
        // else. One is in sorted order and one is not, so an implementation that sorts before
        // hashing would give the wrong imprint for the first.
        const Bytes unsorted = Changed("add-unsorted", stamped.Encode());
        const Bytes reordered = Changed("add-unsorted", stamped.Encode(), {"sorted"});

        std::vector<std::string> imprints;
        for (const Bytes& der : {unsorted, reordered}) {
            SignedCades cades;
            cades.Decode(der);
            // Decoding a detached message leaves the container without content, and the imprint
            // fails without it.
            if (detached)
                cades.m_aContent = B(kContent);
            const SignedCades::SignerInfo& info = *cades.GetSignerInfo(0);
            // Each message is hashed with two algorithms, to show that the argument decides and
            // not the hash of the signature.
            for (const auto& [algorithm, name] : {std::make_pair(CryptHash::cptHashSHA256, "sha256"),
                                                  std::make_pair(CryptHash::cptHashSHA512, "sha512")}) {
                TempDir dir;
                WriteFile(dir.File("content.bin"), kContent);
                const Lines expected = ToolOn("archive-hash", der, {"0", name, dir.File("content.bin")});
                ASSERT_EQ(expected.size(), 1u);
                // Computed on the decoded message before any archive stamp exists. This is the
                // value a time-stamp authority would be asked to stamp.
                const Bytes imprint = info.ComputeArchiveV2Hash(cades.GetCms(), info.GetSigner(), algorithm);
                EXPECT_EQ(Hex(imprint), expected[0]) << name;
                // Only SHA-256 is collected. The list then holds one imprint for each order, and
                // the comparison after the loop does not mix algorithms, which would differ
                // anyway.
                if (algorithm == CryptHash::cptHashSHA256)
                    imprints.push_back(expected[0]);
            }
        }
        // Moving an unsigned attribute moves the imprint.
        EXPECT_NE(imprints[0], imprints[1]);
    }
    // The pieces it needs.
    SignedCades bes;
    // One detached BES signer serves all the failures below. The arguments get better step by
    // step, so each call gets past the check before it: null message, null signer, no content,
    // wrong content.
    bes.Decode(SignBes("rsa", true));
    const SignedCades::SignerInfo& info = *bes.GetSignerInfo(0);
    const auto hash = CryptHash::cptHashSHA256;
    EXPECT_EQ(FailureOf([&] { info.ComputeArchiveV2Hash(nullptr, info.GetSigner(), hash); }),
              L"102 SignedCades - pCades=NULL");
    EXPECT_EQ(FailureOf([&] { info.ComputeArchiveV2Hash(bes.GetCms(), nullptr, hash); }),
              L"102 SignedCades::SignerInfo - pSigner=NULL");
    EXPECT_EQ(FailureOf([&] { info.ComputeArchiveV2Hash(bes.GetCms(), info.GetSigner(), hash); }), L"121 ");
    // Content that the signature does not cover is not stamped.
    bes.m_aContent = B("other content");
    EXPECT_EQ(FailureOf([&] { info.ComputeArchiveV2Hash(bes.GetCms(), info.GetSigner(), hash); }), L"122 ");
    bes.m_aContent = B(kContent);
    // With the right content the call gets past the 121 and the 122 above and still fails: this
    // signer is a plain BES without any unsigned attribute.
    EXPECT_EQ(FailureOf([&] { info.ComputeArchiveV2Hash(bes.GetCms(), info.GetSigner(), hash); }), L"108 ");
}

TEST_F(CadesTest, ArchiveTimeStampOnAnXlSigner) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    qelstd::QELVector<X509Certificate> chain;
    chain.Add(ChainCertificate());
    qelstd::QELVector<X509Crl> crls;
    crls.Add(Crl());
    const qelstd::QELVector<QELOcsp2Lib::OcspResponse> noResponses;
    // SHA-384 is used nowhere else in these tests, so finding it in the archive token shows that
    // it came from this signer.
    SignerCades signer = CadesSigner("rsa", CryptHash::cptHashSHA384);
    signer.m_pTspClient = &client;
    SignedCades made;
    made.m_aContent = B(kContent);
    made.Sign(signer, SignedCades::cadesTypeT, false);
    // The data of an X-L signature is added by hand, in the order an upgrade would add it. The
    // certificate and the CRL come from the unrelated PKI, which is enough because nothing here
    // builds a chain.
    SignedCades::SignerInfo& s = *made.GetSignerInfo(0);
    s.AddUnsignedAttribute(CertificateRefsAttribute(chain, CryptHash::cptHashSHA256));
    s.AddUnsignedAttribute(RevocationRefsAttribute(crls, noResponses, CryptHash::cptHashSHA256));
    s.AddUnsignedAttribute(CertificateValuesAttribute(chain));
    s.AddUnsignedAttribute(RevocationValuesAttribute(crls, noResponses));
    made.AddCrls(crls);
    // Kept as bytes, since the expected archive imprint is computed from exactly this message,
    // before the stamp is appended.
    const Bytes xl = made.Encode();

    SignedCades cades;
    cades.Decode(xl);
    ASSERT_EQ(cades.GetSignerInfo(0)->GetCadesType(), SignedCades::cadesTypeXL);
    client.m_eHashAlg = QELTsp2Lib::TspHash::tspHashNone;  // takes the signer's SHA-384
    // No chain policy is needed for the first archive stamp: the validation data is already there
    // and has not to be fetched.
    cades.Upgrade(SignedCades::cadesTypeA, &client, nullptr);
    const SignedCades::SignerInfo& info = *cades.GetSignerInfo(0);
    EXPECT_EQ(info.GetCadesType(), SignedCades::cadesTypeA);
    EXPECT_EQ(Levels(info), (std::vector<int>{0, 4, 2, 6, 3, 6}));
    ASSERT_EQ(info.GetArchiveTimeStampsV2().GetSize(), 1u);
    // Asking for the stamp has set the client's algorithm. A client used again for another signer
    // therefore has to be reset first, as is done before the upgrade.
    EXPECT_EQ(client.GetHashAlgorithm(), QELTsp2Lib::TspHash::tspHashSHA384);

    const Bytes archived = cades.Encode();
    const Lines unsignedTypes = Only(AttributesOf(archived), "unsigned");
    ASSERT_FALSE(unsignedTypes.empty());
    // The archive stamp has to come last, because its imprint covers the attributes that stand
    // before it.
    EXPECT_EQ(unsignedTypes.back(), kArchiveV2);
    EXPECT_EQ(OpensslVerify(archived, "", {"-cades"}).exitCode, 0);
    // The token stamps the imprint asn1crypto computes over the message as
    // it was before.
    const Lines expected = ToolOn("archive-hash", xl, {"0", "sha384"});
    ASSERT_EQ(expected.size(), 1u);
    TempDir dir;
    // The loop skips the signature time stamp and would pass without checking anything if there
    // were no archive token at all.
    bool seen = false;
    for (const std::string& line : ToolOn("tokens", archived, {dir.Path()})) {
        std::istringstream fields(line);
        std::string kind, signerIndex, index, path, algorithm;
        // The digest at the end of the line is left unread; for the archive token it is replaced
        // by the imprint computed from the earlier message.
        fields >> kind >> signerIndex >> index >> path >> algorithm;
        if (kind != "ats")
            continue;
        seen = true;
        EXPECT_EQ(algorithm, "sha384");
        const tolvane_testing::ProcessResult r =
            tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", expected[0], "-in", path, "-token_in",
                                  "-CAfile", tsa.Root().pemPath, "-untrusted", tsa.TsaCert().pemPath});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    EXPECT_TRUE(seen);

    // The next archive time stamp needs the validation data of the first.
    EXPECT_EQ(FailureOf([&] { cades.Upgrade(SignedCades::cadesTypeA, &client, nullptr); }),
              L"102 SignedCades::SignerInfo - pChainPolicy=NULL");
    // The chain's failures pass through (a policy without trust store).
    const QELCrypt2Lib::X509ChainPolicy policy;
    EXPECT_EQ(FailureOf([&] { cades.Upgrade(SignedCades::cadesTypeA, &client, &policy); }),
              L"102 m_policy->GetTrustStore()=NULL");
    EXPECT_EQ(FailureOf([&] { cades.GetSignerInfo(0)->AddArchiveTimeStampV2(nullptr); }),
              L"102 SignedCades::SignerInfo - pTspClient=NULL");
}

// ---- the upgrade with validation data -----------------------------------------------------

// A signer and its time-stamp authority under one CA whose certificates date
// from ten days back, stamps made two days ago: revocation data fetched now
// is issued more than the day of caution after the stamps. The signer's CRL
// comes from its distribution point and the TSA's OCSP response from a
// responder, both served on 127.0.0.1.
class CadesValidationDataTest : public CadesTest {
protected:
    void SetUp() override {
        const long now = crypttest::Now();
        // With 30 days of validity the certificates run from 10 days ago to 20 days ahead, so both
        // the stamp time and the present lie inside.
        start = crypttest::GeneralizedTime(now - 10 * 86400);
        tsa.reset(new tolvane_testing::TestTsa(30, start));
        client.reset(new tolvane_testing::TestTsaClient(*tsa));
        stampTime = now - 2 * 86400;
        // The authority stamps with this time until it is set again. It must be set before the
        // first signature; otherwise the stamps would carry the present and the revocation data
        // fetched now would not be late enough.
        tsa->SetTime(stampTime);
        tolvane_testing::TestPki& ca = tsa->Pki();
        // Issued by the TSA's own CA, so one root and one CRL cover both. The distribution point
        // holds the port of the running server and is therefore built here and not kept as a
        // constant.
        signerCert = ca.IssueWithKeyFile(
            "signer", "/C=CZ/O=Tolvane Test/CN=CAdES Signer", "",
            {"basicConstraints = critical,CA:FALSE", "keyUsage = critical,digitalSignature,nonRepudiation",
             "crlDistributionPoints = URI:" + server.Url("/ca.crl")},
            30, start);
        // Carries the OCSPSigning usage, which lets the CA delegate its answers to this
        // certificate.
        const tolvane_testing::IssuedCert responder =
            ca.IssueWithKeyFile("responder", "/C=CZ/O=Tolvane Test/CN=CAdES OCSP Responder", "",
                                {"basicConstraints = critical,CA:FALSE", "keyUsage = critical,digitalSignature",
                                 "extendedKeyUsage = critical,OCSPSigning"},
                                30, start);
        // Generated now, two days after the stamps and so beyond the one day of caution. The
        // signer's certificate names only this CRL and no responder.
        server.Route("/ca.crl", {200, {}, crypttest::CrlDer(ca.GenCrl("ca", {}))});
        // One answer prepared in advance, for the TSA certificate alone. Asking for any other
        // certificate here would not find its status.
        server.Route(
            "/",
            {200, {{"Content-Type", "application/ocsp-response"}}, ca.OcspResponse(responder, {tsa->TsaCert()}, {})});
        trust.AddCertificate(crypttest::CertOf(tsa->Root()));
        // The policy gets raw pointers to the store and the clients. They are members declared
        // before it, so they are destroyed after it.
        policy.SetTrustStore(&trust);
        policy.SetCrlClient(&crlClient);
        ocspClient.reset(new crypttest::LoopbackOcspClient(server.Port()));
        policy.SetOcspClient(ocspClient.get());
        // The clients may fetch over the network, and data that is handed in or already in the
        // message may be used too.
        policy.SetChainBuildMode(QELCrypt2Lib::X509ChainPolicy::cptChainBuildClients |
                                 QELCrypt2Lib::X509ChainPolicy::cptChainBuildSuppliedValData);
        // Either source is enough. The signer can be checked only by CRL and the TSA only by OCSP
        // in this setup, so a mode that insists on one of them would fail for the other.
        policy.SetRevocationMode(QELCrypt2Lib::X509ChainPolicy::revOcspOrCrl);
    }

    // Same settings as CadesSigner, but with a certificate for which a chain and revocation data
    // can be found, and with the time-stamp client set from the start.
    SignerCades CadesSignerOfCa() const {
        SignerCades signer(cmstest::SignerOf(signerCert));
        signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
        signer.m_bSignedAttributes = 1;
        signer.m_eHashAlgorithm = CryptHash::cptHashSHA256;
        signer.m_pTspClient = client.get();
        return signer;
    }

    // The stamp carries the time the authority has at the moment of the call. A test that wants
    // another time sets it first and then calls this.
    Bytes SignT() const {
        SignedCades cades;
        cades.m_aContent = B(kContent);
        cades.Sign(CadesSignerOfCa(), SignedCades::cadesTypeT, false);
        return cades.Encode();
    }

    // openssl cms -verify of the message and of every token as it stands,
    // with the CA trusted, and openssl ts -verify of every token: a
    // signature time stamp over the signature value, an archive time stamp
    // over the imprint asn1crypto computes over the message without that
    // stamp and the attributes after it. openssl ts reads tokens as PKCS#7,
    // which has no place for OCSP responses among the revocation data: it
    // gets the token without them (they are not signed).
    void CheckWithOpenssl(const Bytes& der) const {
        const std::string root = ReadFile(tsa->Root().pemPath);
        const tolvane_testing::ProcessResult verified = OpensslVerify(der, "", {"-cades"}, root);
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        TempDir dir;
        for (const std::string& line : ToolOn("tokens", der, {dir.Path()})) {
            std::istringstream fields(line);
            std::string kind, signerIndex, index, path, algorithm, digest;
            fields >> kind >> signerIndex >> index >> path >> algorithm >> digest;
            // The digest printed by the tool serves for a signature time stamp. An archive stamp
            // covers the message as it was earlier, so its imprint is worked out separately.
            if (kind == "ats")
                digest = ArchiveImprint(der, std::stoul(index), algorithm);
            const Bytes token = B(ReadFile(path));
            // A TSA certificate is meant for time stamping and openssl cms looks for mail signing
            // by default, so without `-purpose any` it would refuse a good token.
            const tolvane_testing::ProcessResult cmsVerified = OpensslVerify(token, "", {"-purpose", "any"}, root);
            EXPECT_EQ(cmsVerified.exitCode, 0) << line << cmsVerified.err;
            // Overwrites the token file with the stripped form. The complete token has been read
            // and verified before this, and only openssl ts gets the reduced one.
            WriteFile(path, S(Changed("strip-ocsp", token)));
            const tolvane_testing::ProcessResult r =
                tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", digest, "-in", path, "-token_in",
                                      "-CAfile", tsa->Root().pemPath, "-untrusted", tsa->TsaCert().pemPath});
            EXPECT_EQ(r.exitCode, 0) << line << r.out << r.err;
        }
    }

    // The imprint of the archive time stamp number `index`: over the message
    // as it stood before that stamp was appended (the stamps come last, in
    // order).
    std::string ArchiveImprint(const Bytes& der, size_t index, const std::string& algorithm) const {
        Bytes before = der;
        const Lines archives = Only(AttributesOf(der), "unsigned");
        const size_t total = static_cast<size_t>(std::count(archives.begin(), archives.end(), kArchiveV2));
        // Takes off the stamp in question and all after it, one at a time from the end. With two
        // archive stamps, number 0 needs two removals and number 1 needs one. It works only while
        // the archive stamps are the last unsigned attributes.
        for (size_t i = index; i < total; ++i)
            before = Changed("strip-last", before);
        const Lines imprint = ToolOn("archive-hash", before, {"0", algorithm});
        // An empty result makes the openssl check that follows fail with its own message, where
        // indexing an empty list would be undefined.
        return imprint.empty() ? std::string() : imprint[0];
    }

    std::string start;
    // Seconds, as the clock gives them. It serves as the authority's time and, by its address, as
    // an explicit validation time in the failure test.
    long stampTime = 0;
    tolvane_testing::HttpServer server;
    std::unique_ptr<tolvane_testing::TestTsa> tsa;
    std::unique_ptr<tolvane_testing::TestTsaClient> client;
    tolvane_testing::IssuedCert signerCert;
    QELCrypt2Lib::X509MemoryStore trust;
    QELCrypt2Lib::X509CurlCrlClientOnline crlClient;
    std::unique_ptr<crypttest::LoopbackOcspClient> ocspClient;
    QELCrypt2Lib::X509ChainPolicy policy;
};

TEST_F(CadesValidationDataTest, TThenCThenXlThenArchivedTwice) {
    const std::string sts = kTimeStamp, ats = kArchiveV2;
    const std::string certRefs = "1.2.840.113549.1.9.16.2.21", revRefs = "1.2.840.113549.1.9.16.2.22";
    const std::string certValues = "1.2.840.113549.1.9.16.2.23", revValues = "1.2.840.113549.1.9.16.2.24";
    // What the message must hold after an upgrade to `type`, seen from three sides: the signer's
    // unsigned attributes, those of the TSA signers inside the tokens, and the number of
    // certificates, CRLs and OCSP responses in each place.
    struct Step {
        const char* name;
        SignedCades::cptCadesType type;
        Lines unsignedAttributes;  // of the signer, in order
        Lines tokenAttributes;     // "K OID" of the TSA signers inside the tokens
        Lines validation;          // cades_tool.py validation
    };
    // How to read the counts: references name one certificate, the CA's, as the signer's own is
    // not repeated. At C only references are added, so the message still has 1 certificate. At X-L
    // the data itself goes in, giving 2 certificates. The signer always brings a CRL and the token
    // an OCSP response, since each has just that source.
    const std::vector<Step> steps = {
        {"T",
         SignedCades::cadesTypeT,
         {sts},
         {},
         {"signer data certificates 1 crls 0 ocsp 0", "token 0 data certificates 1 crls 0 ocsp 0"}},
        {"C",
         SignedCades::cadesTypeC,
         {sts, certRefs, revRefs},
         {"0 " + certRefs, "0 " + revRefs},
         {"signer data certificates 1 crls 0 ocsp 0", "signer certrefs 1", "signer revrefs crl 1 ocsp 0",
          "token 0 data certificates 1 crls 0 ocsp 0", "token 0 certrefs 1", "token 0 revrefs crl 0 ocsp 1"}},
        {"X-L",
         SignedCades::cadesTypeXL,
         {sts, certRefs, revRefs, certValues, revValues},
         {"0 " + certRefs, "0 " + revRefs, "0 " + certValues, "0 " + revValues},
         {"signer data certificates 2 crls 1 ocsp 0", "signer certrefs 1", "signer revrefs crl 1 ocsp 0",
          "signer certvalues 1", "signer revvalues crl 1 ocsp 0", "token 0 data certificates 2 crls 0 ocsp 1",
          "token 0 certrefs 1", "token 0 revrefs crl 0 ocsp 1", "token 0 certvalues 1",
          "token 0 revvalues crl 0 ocsp 1"}},
        {"A",
         SignedCades::cadesTypeA,
         {sts, certRefs, revRefs, certValues, revValues, ats},
         {"0 " + certRefs, "0 " + revRefs, "0 " + certValues, "0 " + revValues},
         {"signer data certificates 2 crls 1 ocsp 0", "signer certrefs 1", "signer revrefs crl 1 ocsp 0",
          "signer certvalues 1", "signer revvalues crl 1 ocsp 0", "token 0 data certificates 2 crls 0 ocsp 1",
          "token 0 certrefs 1", "token 0 revrefs crl 0 ocsp 1", "token 0 certvalues 1",
          "token 0 revvalues crl 0 ocsp 1", "token 1 data certificates 1 crls 0 ocsp 0"}},
        // Before the second archive time stamp the first one's TSA signer
        // gets its validation data, which the second one then covers.
        {"A again",
         SignedCades::cadesTypeA,
         {sts, certRefs, revRefs, certValues, revValues, ats, ats},
         {"0 " + certRefs, "0 " + revRefs, "0 " + certValues, "0 " + revValues, "1 " + certRefs, "1 " + revRefs,
          "1 " + certValues, "1 " + revValues},
         {"signer data certificates 2 crls 1 ocsp 0", "signer certrefs 1", "signer revrefs crl 1 ocsp 0",
          "signer certvalues 1", "signer revvalues crl 1 ocsp 0", "token 0 data certificates 2 crls 0 ocsp 1",
          "token 0 certrefs 1", "token 0 revrefs crl 0 ocsp 1", "token 0 certvalues 1",
          "token 0 revvalues crl 0 ocsp 1", "token 1 data certificates 2 crls 0 ocsp 1", "token 1 certrefs 1",
          "token 1 revrefs crl 0 ocsp 1", "token 1 certvalues 1", "token 1 revvalues crl 0 ocsp 1",
          "token 2 data certificates 1 crls 0 ocsp 0"}},
    };
    // Replaced by the new encoding at the end of each round, so the rows build on one another and
    // their order must stay. A failure in one row tends to show up in the later ones too.
    Bytes der = SignT();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Every step starts from the encoding of the one before.
        SignedCades cades;
        cades.Decode(der);
        cades.Upgrade(step.type, client.get(), &policy);
        EXPECT_EQ(cades.GetSignerInfo(0)->GetCadesType(), step.type);
        der = cades.Encode();

        const Lines attributes = AttributesOf(der);
        EXPECT_EQ(Only(attributes, "unsigned"), step.unsignedAttributes);
        // The number before the OID is the token's. After the second archive stamp, token 1 has
        // references and values as well, while token 2, the newest, has none yet.
        EXPECT_EQ(Only(attributes, "token"), step.tokenAttributes);
        EXPECT_EQ(ToolOn("validation", der), step.validation);
        CheckWithOpenssl(der);
        // The type above was that of the container in memory; this one has to follow from the
        // bytes.
        SignedCades read;
        read.Decode(der);
        EXPECT_EQ(read.GetSignerInfo(0)->GetCadesType(), step.type);
    }

    // From BES straight to A: the time stamp, the references and values and
    // the archive time stamp, in that order.
    SignedCades direct;
    // The same goal in a single call. The result must match the fourth row, which was reached
    // through three separate encodings, so the path does not matter.
    direct.m_aContent = B(kContent);
    direct.Sign(CadesSignerOfCa(), SignedCades::cadesTypeBES, false);
    direct.Upgrade(SignedCades::cadesTypeA, client.get(), &policy);
    const Bytes archived = direct.Encode();
    EXPECT_EQ(Only(AttributesOf(archived), "unsigned"), steps[3].unsignedAttributes);
    EXPECT_EQ(ToolOn("validation", archived), steps[3].validation);
    CheckWithOpenssl(archived);
}

TEST_F(CadesValidationDataTest, FailuresOfTheValidationData) {
    const Bytes t = SignT();
    // No chain policy: nothing is fetched.
    SignedCades noPolicy;
    noPolicy.Decode(t);
    EXPECT_EQ(FailureOf([&] { noPolicy.Upgrade(SignedCades::cadesTypeC, client.get(), nullptr); }),
              L"102 SignedCades::SignerInfo - pChainPolicy=NULL");
    // The null policy must be noticed before any download. The server has served nothing so far in
    // this test, hence an empty list and not a difference.
    EXPECT_TRUE(server.Requests().empty());

    // An archived signer gets no references any more, and nothing is added.
    SignedCades archived;
    archived.Decode(t);
    // Put straight onto a T signer, which leaves the references out. An upgrade cannot add them
    // afterwards, as the archive stamp would not cover them.
    archived.GetSignerInfo(0)->AddArchiveTimeStampV2(client.get());
    const Lines before = Only(AttributesOf(archived.Encode()), "unsigned");
    EXPECT_EQ(FailureOf([&] { archived.Upgrade(SignedCades::cadesTypeC, client.get(), &policy); }), L"102 ");
    EXPECT_EQ(FailureOf([&] { archived.Upgrade(SignedCades::cadesTypeXL, client.get(), &policy); }), L"102 ");
    // Both refused upgrades must leave the attributes exactly as they were, with no references
    // half added before the failure.
    EXPECT_EQ(Only(AttributesOf(archived.Encode()), "unsigned"), before);
    EXPECT_TRUE(server.Requests().empty());

    // Values already present: 137, once the references stand.
    SignedCades xl;
    xl.Decode(t);
    // Downloads the CRL and the OCSP response, so from here on the server's request list is no
    // longer empty.
    xl.Upgrade(SignedCades::cadesTypeXL, client.get(), &policy);
    SignedCades::SignerInfo& signer = *xl.GetSignerInfo(0);
    // The third argument decides how far the call goes: with true it ends at C, as the last call
    // of this test shows. With false it goes on to the values, which this signer already has.
    EXPECT_EQ(FailureOf([&] { signer.AddValidationData(&policy, nullptr, false); }), L"137 ");
    // The policy is checked before anything about the signer, so the null is reported although the
    // values are present as well.
    EXPECT_EQ(FailureOf([&] { signer.AddValidationData(nullptr, nullptr, false); }),
              L"102 SignedCades::SignerInfo - pChainPolicy=NULL");

    // The TSA certificate expires 23 hours after the stamp: 187 before any
    // chain is built, for the signer and for the token.
    const long tsaExpiry = crypttest::CertOf(tsa->TsaCert()).GetNotAfter();
    // A stamp this late plus the day of caution ends one hour after the certificate does: expiry -
    // 23 h + 24 h. No revocation data can be both late enough and within the certificate's life.
    tsa->SetTime(tsaExpiry - 23 * 3600);
    SignedCades late;
    late.Decode(SignT());
    // The X-L upgrade above has made requests, so this part compares counts and does not expect
    // zero.
    const size_t requests = server.Requests().size();
    EXPECT_EQ(FailureOf([&] { late.Upgrade(SignedCades::cadesTypeC, client.get(), &policy); }), L"187 ");
    EXPECT_EQ(FailureOf([&] { late.GetSignerInfo(0)->AddValidationData(&policy, nullptr, true); }), L"187 ");
    EXPECT_EQ(server.Requests().size(), requests);
    // The failed calls added no references: the signer has its time stamp and nothing else.
    EXPECT_EQ(Only(AttributesOf(late.Encode()), "unsigned"), Lines{kTimeStamp});
    // A validation time that is given replaces the stamp's.
    late.GetSignerInfo(0)->AddValidationData(&policy, &stampTime, true);
    EXPECT_EQ(late.GetSignerInfo(0)->GetCadesType(), SignedCades::cadesTypeC);
}

// ---- the exported items -------------------------------------------------------------------

TEST_F(CadesTest, ItemsReadAndWriteThePartsOfASignature) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    SignedCades cades;
    cades.m_aContent = B(kContent);
    SignerCades signer = CadesSigner("rsa");
    signer.m_pTspClient = &client;
    cades.Sign(signer, SignedCades::cadesTypeT, false);
    cades.AddCrls({Crl()});
    // A message with every optional part: attached content, certificate, CRL, signed attributes
    // and unsigned ones in unsorted order. An item that sorts would change the unsigned field and
    // fail the comparison.
    const Bytes der = Changed("add-unsorted", cades.Encode());

    // Each item decodes its field of the stored encoding and writes it back
    // unchanged (the fields as asn1crypto cuts them).
    const Lines fields = ToolOn("fields", der);
    // One line for each branch below. Fewer would mean that an item goes untested without notice.
    ASSERT_EQ(fields.size(), 6u);
    for (const std::string& line : fields) {
        const size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        std::string bytes;
        // Two hex digits make one byte: "a0" becomes 160. An odd digit at the end would be
        // ignored, as the loop needs a full pair.
        for (size_t i = space + 1; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const long length = static_cast<long>(bytes.size());
        unsigned char* out = nullptr;
        // Stays -1 when the item does not decode or when no branch knows the name, and both then
        // fail at the ASSERT behind the branches.
        int written = -1;
        if (name == "signedAttrs") {
            // A plain stack of attributes, which has an owner type of its own. The other parts are
            // freed through their ASN.1 item, hence the casts to ASN1_VALUE in the branches below.
            const qelssl::Owner<STACK_OF(X509_ATTRIBUTE)> v(d2i_CADES_SignedAttributes(nullptr, &p, length));
            written = v ? i2d_CADES_SignedAttributes(v.get(), &out) : -1;
        } else if (name == "unsignedAttrs") {
            const qelssl::Owner<STACK_OF(X509_ATTRIBUTE)> v(d2i_CADES_UnsignedAttributes(nullptr, &p, length));
            written = v ? i2d_CADES_UnsignedAttributes(v.get(), &out) : -1;
        } else if (name == "sid") {
            const qelssl::ItemValue v(reinterpret_cast<ASN1_VALUE*>(d2i_CADES_SignerIdentifier(nullptr, &p, length)),
                                      qelssl::ItemFree{CADES_SignerIdentifier_it()});
            const auto* sid = reinterpret_cast<const CADES_SignerIdentifier*>(v.get());
            written = sid ? i2d_CADES_SignerIdentifier(sid, &out) : -1;
            // The signer is named by issuer and serial number, one of the two forms CMS allows.
            // The -1 turns a failed decoding into a failed expectation instead of a null access.
            EXPECT_EQ(sid ? sid->type : -1, CADES_SIGNER_ID_ISSUER_SERIAL);
        } else if (name == "certificates") {
            const qelssl::ItemValue v(reinterpret_cast<ASN1_VALUE*>(d2i_CADES_Certificates(nullptr, &p, length)),
                                      qelssl::ItemFree{CADES_Certificates_it()});
            const auto* certificates = reinterpret_cast<const STACK_OF(QEL_CMS_CertificateChoices)*>(v.get());
            written = certificates ? i2d_CADES_Certificates(certificates, &out) : -1;
            EXPECT_EQ(certificates ? sk_QEL_CMS_CertificateChoices_num(certificates) : 0, 1);
        } else if (name == "crls") {
            const qelssl::ItemValue v(reinterpret_cast<ASN1_VALUE*>(d2i_CADES_Crls(nullptr, &p, length)),
                                      qelssl::ItemFree{CADES_Crls_it()});
            const auto* crls = reinterpret_cast<const STACK_OF(CADES_RevocationInfoChoice)*>(v.get());
            written = crls ? i2d_CADES_Crls(crls, &out) : -1;
            // The message got one CRL, so element 0 exists once the field decodes. It must be read
            // as a real CRL and not as another format of revocation information.
            EXPECT_EQ(crls ? sk_CADES_RevocationInfoChoice_value(crls, 0)->type : -1, CADES_REVCHOICE_CRL);
        } else if (name == "encapContentInfo") {
            const qelssl::ItemValue v(
                reinterpret_cast<ASN1_VALUE*>(d2i_CMS_EncapsulatedContentInfo(nullptr, &p, length)),
                qelssl::ItemFree{CMS_EncapsulatedContentInfo_it()});
            const auto* encap = reinterpret_cast<const CADES_EncapsulatedContentInfo*>(v.get());
            written = encap ? i2d_CMS_EncapsulatedContentInfo(encap, &out) : -1;
            // eContent is optional and null in a detached signature. Here the content is attached,
            // so its 14 bytes must be found.
            EXPECT_EQ(encap && encap->eContent ? ASN1_STRING_length(encap->eContent) : 0,
                      static_cast<int>(kContent.size()));
        }
        // Taken over after the branches and before the ASSERT, so the buffer is freed on both ways
        // out. A null `out` from a failed branch is fine for OpenSSL's free.
        const qelssl::OpensslBytes owned(out);
        ASSERT_GT(written, 0) << name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(written)), bytes) << name;
    }
}

}  // namespace
