// CMS signing and the SignedCms container, checked by tools we did not
// write: `openssl cms -verify` for every signature, python3-asn1crypto
// (cms_tool.py) for what the messages hold, `openssl cms -sign` for the
// messages we co-sign and decode, dumpasn1 for the main road's encoding, and
// a SoftHSM2 token signing through libp11's engine.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CmsTestSupport.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/DerWalker.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/SignerCms.h"
#include "QELCrypt2/X509Attribute.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509Store.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

// Both requirements are registered while the namespace-scope constants are initialised, ahead of
// the first test. Nothing reads the two values, hence maybe_unused.
[[maybe_unused]] const bool kNeedsPython = tolvane_testing::RequireBeforeTests(tolvane_testing::PythonToolNeeds());
[[maybe_unused]] const bool kNeedsPkijs = tolvane_testing::RequireBeforeTests(cmstest::PkijsNeeds());

using crypttest::FailureOf;
using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::CryptKey;
using QELCrypt2Lib::CryptKeyEC;
using QELCrypt2Lib::CryptKeyRSA;
using QELCrypt2Lib::SignedCms;
using QELCrypt2Lib::SignerCms;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509MemoryStore;
using QELCrypt2Privat::DerElement;
using QELCrypt2Privat::DerWalker;
using tolvane_testing::OpensslOutput;
using tolvane_testing::ReadFile;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;
using Bytes = qelstd::QELArray<unsigned char>;

// The type passed when a test wants no signature time stamp. Signing with it asks for no
// time-stamp client, and Upgrade to it leaves a plain signer plain.
const SignedCms::cptCmsType kPlain = SignedCms::cptCmsTypeCms;

// The size comes from the string and not from a terminator, so a string holding binary DER, zero
// bytes included, is converted whole.
Bytes ToBytes(const std::string& s) {
    return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string ToString(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// Lower-case hex, to match the text that cms_tool.py prints. The loop variable is unsigned so that
// bytes from 0x80 up give a valid table index: 0xAB gives 10 and 11, hence "ab", where a signed
// char would shift to a negative index.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// ---- the test PKI (root -> intermediate -> signers) and the oracles ----------------------

using cmstest::OpensslVerify;
using cmstest::Pki;
using cmstest::PkiFile;
using cmstest::PkijsVerify;
using cmstest::PlainCert;
using cmstest::Signer;

std::string ToolPath() {
    return cmstest::TestToolPath("cms_tool.py");
}

// What python3-asn1crypto reads from the message: "key value" lines, the
// values of repeated keys in order.
using Summary = std::multimap<std::string, std::string>;

// Goes through a temporary file because the tool takes a path. A failing tool is reported with its
// error text but does not stop the caller, which then works with whatever lines were printed.
Summary Asn1Summary(const Bytes& der) {
    TempDir dir;
    WriteFile(dir.File("m.der"), ToString(der));
    const tolvane_testing::ProcessResult r =
        tolvane_testing::Run({"/usr/bin/python3", ToolPath(), "summary", dir.File("m.der")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Summary summary;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first blank only, so a value may hold blanks itself: "certificate
        // certificate 3082..." gives the key "certificate" and the value "certificate 3082...".
        // That is why the tests put "certificate " before the hex they expect. A line without a
        // blank becomes a key with an empty value.
        const size_t space = line.find(' ');
        summary.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return summary;
}

std::string One(const Summary& s, const std::string& key) {
    const auto it = s.find(key);
    return it == s.end() ? "<none>" : it->second;
}

// Entries with equal keys stay in the order of insertion, which is the order of the tool's lines.
// An absent key gives an empty vector, and the tests use that to show that a message has no such
// field.
std::vector<std::string> All(const Summary& s, const std::string& key) {
    std::vector<std::string> values;
    for (auto range = s.equal_range(key); range.first != range.second; ++range.first)
        values.push_back(range.first->second);
    return values;
}

using cmstest::OpensslSign;

std::string Der(const std::string& stem) {
    return ReadFile(PkiFile(stem + ".der"));
}

class SignedCmsTest : public ::testing::Test {
protected:
    // Runs once for the suite, before its first test. The fatal assertion leaves the function, so
    // Pki() is not reached when the library fails to initialise. The DerWalker test is a plain
    // TEST and goes without this set-up.
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        Pki();
    }
};

// ---- the main road ----------------------------------------------------------------------

TEST_F(SignedCmsTest, MainRoadSignsAttachedWithTheSignerCertificateOnly) {
    // One round for each key type, since RSA and EC signatures carry different algorithm
    // identifiers. The trace names the stem in a failure message.
    for (const std::string stem : {"rsa", "ec"}) {
        SCOPED_TRACE(stem);
        SignedCms cms;
        cms.m_aContent = ToBytes("main road content\r\n\x00\xff");
        SignerCms signer(Signer(stem));
        signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
        cms.Sign(signer, kPlain, false);
        const Bytes der = cms.Encode();

        // Three independent readers follow: openssl checks the signature and returns the content,
        // PKI.js checks it again, and asn1crypto lists the fields. A wrong encoding that one of
        // them tolerates can still be caught by another.
        const auto verified = OpensslVerify(der);
        ASSERT_EQ(verified.exitCode, 0) << verified.err;
        EXPECT_EQ(verified.out, ToString(cms.m_aContent));
        EXPECT_EQ(PkijsVerify(der), "verified");

        const Summary s = Asn1Summary(der);
        // Version 1 holds here because the content is plain data, the certificate is an ordinary
        // one and the signer is named by issuer and serial number. The added revocation data
        // further down raises the version to 5, and a key identifier raises the signer's version
        // to 3.
        EXPECT_EQ(One(s, "version"), "v1");
        EXPECT_EQ(One(s, "econtent_type"), "1.2.840.113549.1.7.1");
        EXPECT_EQ(One(s, "econtent"), Hex(ToString(cms.m_aContent)));
        EXPECT_EQ(All(s, "certificate"), std::vector<std::string>{"certificate " + Hex(Der(stem))});
        EXPECT_EQ(One(s, "signer0_version"), "v1");
        EXPECT_EQ(One(s, "signer0_sid"), "issuer_and_serial_number");
        // The test leaves m_bSignedAttributes at its default, which writes no signed attributes.
        // The signature is then made directly over the content.
        EXPECT_TRUE(All(s, "signer0_signed").empty());
        EXPECT_EQ(s.count("revocation"), 0u);

        TempDir dir;
        WriteFile(dir.File("m.der"), ToString(der));
        // dumpasn1 (its warnings about the content's characters and 32-bit
        // times aside): version 1, the data, one certificate.
        const auto dump = tolvane_testing::Run({"dumpasn1", "-z", dir.File("m.der")});
        // The blanks and the line end belong to the search text, so an INTEGER at another
        // indentation, or one whose value merely starts with 1, does not match.
        EXPECT_NE(dump.out.find(":       INTEGER 1\n"), std::string::npos) << dump.out;
        EXPECT_NE(dump.out.find("OBJECT IDENTIFIER data (1 2 840 113549 1 7 1)"), std::string::npos);
        EXPECT_EQ(dump.out.find("Inconsistent"), std::string::npos) << dump.out;

        // What the container reads back from its own message.
        EXPECT_EQ(cms.GetVersion(), 1);
        EXPECT_FALSE(cms.IsDetached());
        ASSERT_EQ(cms.GetSignerInfoCount(), 1u);
        const SignedCms::SignerInfo* info = cms.GetSignerInfo(0);
        EXPECT_EQ(info->GetVersion(), 1);
        EXPECT_EQ(info->GetCmsType(), kPlain);
        EXPECT_TRUE(info->GetCertificate().Equals(signer.m_certificate));
        EXPECT_EQ(info->GetHashAlgorithmName(), "sha256");
        // Content type and signing time live in the signed attributes. This signer has none, so
        // the getters answer with an empty string and 0 and do not fail.
        EXPECT_EQ(info->GetContentType(), "");
        EXPECT_EQ(info->GetSigningTime(), 0);
        // A SHA-1 hash is 20 bytes, which makes 40 hex digits whatever the length of the signature
        // itself.
        EXPECT_EQ(info->GetSignatureValueSHA1HashHex().size(), 40u);
        // An index past the last signer gives a null pointer, not an exception.
        EXPECT_EQ(cms.GetSignerInfo(1), nullptr);
        // The estimate is an upper bound and need not be exact. A caller that reserves room from
        // it must not get less than the encoded message needs.
        EXPECT_GE(cms.EstimateSize(signer, kPlain, false), der.GetSize());
    }
}

// ---- the table --------------------------------------------------------------------------

struct Row {
    // Each row pairs the signer's settings with the certificates expected in the message. The name
    // goes into the trace, so a failure can be tied to its row.
    const char* name;
    const char* key;
    // Cast to cptIncludeCertificates. By the rows below, 0 carries just the extras, 1 adds the
    // signer, 2 adds its chain without the root, and 3 adds the root too.
    int inclusion;
    bool signedAttributes;
    bool detached;
    time_t signingTime;  // -1: the time of signing
    bool pss;
    CryptHash::cptHashAlgorithm hash;
    // What the message is expected to carry. Both sides are sorted before they are compared, so
    // the order of the stems in a row has no effect.
    std::vector<std::string> certificates;  // stems, in message order
    // Input to the signer, unlike the list before it. The extras are added whatever the inclusion
    // is, as the rows for 0, 1 and 2 show.
    std::vector<std::string> extras;        // m_vCertificates
};

// The two times lie on either side of the point where CMS changes its time type: years up to 2049
// are written as UTCTime with two year digits, later ones as GeneralizedTime with four. In UTCTime
// the year digits 50 would mean 1950.
const time_t k2030 = 1893456000;  // 2030-01-01T00:00:00Z
const time_t k2050 = 2524608000;  // 2050-01-01T00:00:00Z

TEST_F(SignedCmsTest, SigningTableVerifiesWithOpenssl) {
    const std::vector<Row> rows{
        {"inclusion 0, two extras",
         "rsa",
         0,
         false,
         false,
         -1,
         false,
         CryptHash::cptHashNone,
         {"inter", "root"},
         {"inter", "root"}},
        {"inclusion 1 + extra", "ec", 1, false, false, -1, false, CryptHash::cptHashNone, {"ec", "inter"}, {"inter"}},
        {"signed attributes, now", "rsa", 1, true, false, -1, false, CryptHash::cptHashSHA256, {"rsa"}, {}},
        {"signed attributes, 2030", "ec", 1, true, false, k2030, false, CryptHash::cptHashSHA384, {"ec"}, {}},
        {"signed attributes, 2050", "rsa", 1, true, true, k2050, false, CryptHash::cptHashSHA512, {"rsa"}, {}},
        {"detached, no attributes", "ec", 1, false, true, -1, false, CryptHash::cptHashSHA1, {"ec"}, {}},
        {"PSS SHA-256, attributes", "rsa", 1, true, false, -1, true, CryptHash::cptHashSHA256, {"rsa"}, {}},
        {"PSS SHA-1, no attributes", "rsa", 1, false, true, -1, true, CryptHash::cptHashSHA1, {"rsa"}, {}},
        {"PSS flag with EC", "ec", 1, true, false, -1, true, CryptHash::cptHashSHA256, {"ec"}, {}},
        // Inclusions 2 and 3: the chain built from the trust store (root) and
        // the extra store (intermediate), without its anchor (and an extra
        // certificate), then whole.
        {"2 + extra", "rsa", 2, false, false, -1, false, CryptHash::cptHashNone, {"rsa", "inter", "other"}, {"other"}},
        {"3, attributes", "ec", 3, true, true, -1, false, CryptHash::cptHashSHA256, {"ec", "inter", "root"}, {}},
    };
    // The stores are declared outside the loop because each signer holds their addresses, so they
    // must outlive it. The rows with inclusions 0 and 1 get them as well, and their expected lists
    // show that no chain is added from them.
    X509MemoryStore trust, intermediates;
    trust.AddCertificate(PlainCert("root"));
    intermediates.AddCertificate(PlainCert("inter"));
    const std::string content = "table content\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SignerCms signer(Signer(row.key));
        signer.m_eIncludeCertificates = static_cast<SignerCms::cptIncludeCertificates>(row.inclusion);
        signer.m_bSignedAttributes = row.signedAttributes;
        // The table's -1 becomes 0, which tells the signer to use the current time. A positive
        // value such as k2030 is passed on unchanged.
        signer.m_tSigningTime = row.signingTime < 0 ? 0 : row.signingTime;
        signer.m_bRsaPss = row.pss;
        signer.m_eHashAlgorithm = row.hash;
        for (const std::string& extra : row.extras)
            signer.m_vCertificates.Add(PlainCert(extra));
        signer.m_pTrustStore = &trust;
        signer.m_pExtraStore = &intermediates;
        SignedCms cms;
        cms.m_aContent = ToBytes(content);
        // Taken before signing, with the same signer, type and detached flag as the Sign call
        // below. With other arguments the comparison with the encoded size would mean nothing.
        const unsigned int estimate = cms.EstimateSize(signer, kPlain, row.detached);
        // Clock readings on both sides of Sign bracket the signing time. Comparing it with a
        // single reading would fail whenever a second ticks over during signing.
        const time_t before = time(nullptr);
        cms.Sign(signer, kPlain, row.detached);
        const time_t after = time(nullptr);
        const Bytes der = cms.Encode();
        EXPECT_GE(estimate, der.GetSize());

        // Without its own certificate the message needs the signer's from outside.
        const auto verified = OpensslVerify(
            der, row.detached ? content : "",
            row.inclusion == 0 ? std::vector<std::string>{"-certfile", PkiFile(std::string(row.key) + ".pem")}
                               : std::vector<std::string>{});
        // Fatal, so a message that does not verify ends the whole test and the rows after it do
        // not run. Most later checks are non-fatal and let the row finish.
        ASSERT_EQ(verified.exitCode, 0) << verified.err;
        EXPECT_EQ(verified.out, content);
        // PKI.js takes the signer's certificate from the message only.
        if (row.inclusion != 0) {
            EXPECT_EQ(PkijsVerify(der, row.detached ? content : ""), "verified");
        }

        const Summary s = Asn1Summary(der);
        std::vector<std::string> expected;
        for (const std::string& stem : row.certificates)
            expected.push_back("certificate " + Hex(Der(stem)));
        std::vector<std::string> carried = All(s, "certificate");
        std::sort(carried.begin(), carried.end());  // a SET OF in DER order
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(carried, expected);
        // The message holds the signer's certificate objects themselves, not
        // duplicates of them.
        for (const X509Certificate& extra : signer.m_vCertificates) {
            // Compares X509 pointers, not contents: an equal certificate held as a second object
            // would leave the flag false.
            bool held = false;
            for (const X509Certificate& certificate : cms.GetCertificates())
                held = held || certificate.GetX509() == extra.GetX509();
            EXPECT_TRUE(held);
        }
        // The tool prints "-" for a message without embedded content, which differs from an empty
        // content, whose hex is an empty string.
        EXPECT_EQ(One(s, "econtent"), row.detached ? "-" : Hex(content));
        const std::vector<std::string> attributes = All(s, "signer0_signed");
        if (row.signedAttributes) {
            // Content type, message digest and signing time. CMS requires the first two as soon as
            // there are signed attributes.
            EXPECT_EQ(attributes.size(), 3u);
            // This local hides the time() function for the rest of the block, so the clock has to
            // be read outside it.
            const std::string time = One(s, "signer0_signing_time");
            // The fixed times are compared to the second: 2030 must come out as 300101000000Z and
            // 2050 as 20500101000000Z. For the current time only the type is checked here, and its
            // value is checked through GetSigningTime below.
            if (row.signingTime == k2030)
                EXPECT_EQ(time, "utc_time 300101000000Z");
            else if (row.signingTime == k2050)
                EXPECT_EQ(time, "generalized_time 20500101000000Z");
            else
                EXPECT_EQ(time.rfind("utc_time ", 0), 0u) << time;
            const SignedCms::SignerInfo* info = cms.GetSignerInfo(0);
            EXPECT_EQ(info->GetContentType(), "1.2.840.113549.1.7.1");
            if (row.signingTime > 0) {
                EXPECT_EQ(info->GetSigningTime(), row.signingTime);
            } else {
                EXPECT_GE(info->GetSigningTime(), before);
                EXPECT_LE(info->GetSigningTime(), after);
            }
        } else {
            EXPECT_TRUE(attributes.empty());
        }
        // The PSS flag counts for RSA keys only, so the row that sets it with an EC key must still
        // show an ECDSA identifier. The ECDSA search text stops before the bytes that tell the
        // digests apart and so fits every digest in the table. Plain RSA is compared whole: the
        // identifier is rsaEncryption with a NULL and names no digest, so the digest a row asks
        // for is not checked here.
        const std::string sigalg = One(s, "signer0_sigalg");
        if (row.pss && std::string(row.key) == "rsa")
            EXPECT_NE(sigalg.find("06092a864886f70d01010a"), std::string::npos) << sigalg;  // id-RSASSA-PSS
        else if (std::string(row.key) == "ec")
            EXPECT_NE(sigalg.find("2a8648ce3d04"), std::string::npos) << sigalg;  // ecdsa-with-SHA*
        else
            EXPECT_EQ(sigalg, "300d06092a864886f70d0101010500");  // rsaEncryption
    }
}

// PSS parameters are the bytes `openssl cms -sign` writes for the same
// digest with a salt as long as the digest.
TEST_F(SignedCmsTest, PssParametersEqualOpenssl) {
    // Two digests are enough to cover both forms of the parameters: SHA-1 matches the defaults and
    // leaves them out, SHA-256 differs and has to write them.
    for (const auto& [hash, name] : std::vector<std::pair<CryptHash::cptHashAlgorithm, std::string>>{
             {CryptHash::cptHashSHA1, "sha1"}, {CryptHash::cptHashSHA256, "sha256"}}) {
        SCOPED_TRACE(name);
        // PSS salts are random, so two signatures cannot be compared, but their algorithm
        // identifiers can. The salt length is recorded in those parameters, so openssl is told to
        // use the digest length and not left to choose its own.
        const Bytes theirs = OpensslSign(
            "rsa", "pss",
            {"-md", name, "-keyopt", "rsa_padding_mode:pss", "-keyopt", "rsa_pss_saltlen:digest", "-nodetach"});
        SignerCms signer(Signer("rsa"));
        signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
        signer.m_bSignedAttributes = 1;
        signer.m_bRsaPss = true;
        signer.m_eHashAlgorithm = hash;
        SignedCms cms;
        cms.m_aContent = ToBytes("pss");
        cms.Sign(signer, kPlain, false);
        const std::string ours = One(Asn1Summary(cms.Encode()), "signer0_sigalg");
        EXPECT_EQ(ours, One(Asn1Summary(theirs), "signer0_sigalg"));
        // DER omits fields that equal their defaults. The defaults are SHA-1, MGF1 with SHA-1 and
        // a 20-byte salt, and a salt as long as a SHA-1 digest is 20 bytes, so nothing remains to
        // be written. The length 0d is the 11 bytes of the identifier plus the 2 of the empty
        // SEQUENCE.
        if (hash == CryptHash::cptHashSHA1) {
            EXPECT_EQ(ours, "300d06092a864886f70d01010a3000");  // all parameters default: an empty SEQUENCE
        }
    }
}

// The container gets just the digest and never sees the content. openssl is handed the content
// instead, hashes it itself and so proves that the given digest was the one signed.
TEST_F(SignedCmsTest, SignDigestMakesADetachedMessageOverTheGivenDigest) {
    const std::string content = "digest elsewhere";
    unsigned char digest[32];
    unsigned int length = 0;
    // Sets length to 32, the size of a SHA-256 digest and of the buffer. The hash algorithm chosen
    // in the signers below must be the one used here, because the length of the digest is checked
    // against it.
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    SignerCms signer(Signer("rsa"));
    signer.m_eHashAlgorithm = CryptHash::cptHashSHA256;
    signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    // The two rounds sign different things: without attributes the signature covers the given
    // digest, with them the digest becomes the message digest attribute and the signature covers
    // the encoded attributes.
    for (int attributes : {0, 1}) {
        signer.m_bSignedAttributes = attributes;
        SignedCms cms;
        cms.SignDigest(signer, kPlain, Bytes(digest, length));
        EXPECT_TRUE(cms.IsDetached());
        const auto verified = OpensslVerify(cms.Encode(), content);
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
    }
    // A second signer over the same digest.
    SignedCms both;
    signer.m_bSignedAttributes = 1;
    both.SignDigest(signer, kPlain, Bytes(digest, length));
    SignerCms second(Signer("ec"));
    second.m_eHashAlgorithm = CryptHash::cptHashSHA256;
    second.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    both.CoSignDigest(second, kPlain, Bytes(digest, length));
    EXPECT_EQ(both.GetSignerInfoCount(), 2u);
    const auto bothVerified = OpensslVerify(both.Encode(), content);
    EXPECT_EQ(bothVerified.exitCode, 0) << bothVerified.err;
    EXPECT_EQ(FailureOf([&] { both.CoSignDigest(second, kPlain, Bytes(digest, 48)); }), L"136 ");

    // A fresh container holds no message, so there is nothing to co-sign and CoSignDigest fails
    // with 115. SignDigest makes its own message and gets as far as checking the digest: 20 bytes
    // do not fit SHA-256, and an empty one has an error of its own.
    SignedCms cms;
    EXPECT_EQ(FailureOf([&] { cms.CoSignDigest(second, kPlain, Bytes(digest, length)); }), L"115 ");
    EXPECT_EQ(FailureOf([&] { cms.SignDigest(signer, kPlain, Bytes(digest, 20)); }), L"136 ");
    EXPECT_EQ(FailureOf([&] { cms.SignDigest(signer, kPlain, Bytes()); }), L"102 SignedCms - hash is empty.");
}

// ---- co-signing -------------------------------------------------------------------------

TEST_F(SignedCmsTest, CoSignAddsASignerToAnOpensslMessage) {
    const std::string content = "signed by openssl first";
    // An attached message brings its content along, a detached one needs it from the caller, so
    // the two differ in how Decode and the verifiers obtain it.
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        // openssl leaves the content out unless -nodetach is given, so the empty option list is
        // the detached case.
        const Bytes theirs =
            OpensslSign("rsa", content, detached ? std::vector<std::string>{} : std::vector<std::string>{"-nodetach"});
        SignedCms cms;
        if (detached)
            cms.m_aContent = ToBytes(content);
        cms.Decode(theirs);
        // In the attached case Decode filled m_aContent from the message. In the detached case it
        // left the content set beforehand in place, and CoSign needs that content for the second
        // signer's digest.
        EXPECT_EQ(ToString(cms.m_aContent), content);
        EXPECT_EQ(cms.IsDetached(), detached);
        SignerCms second(Signer("ec"));
        second.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
        second.m_bSignedAttributes = 1;
        second.m_vCertificates.Add(PlainCert("rsa"));  // already in the message: not added twice
        cms.CoSign(second, kPlain);
        ASSERT_EQ(cms.GetSignerInfoCount(), 2u);
        // The new signer is appended after the existing one in the held message, so it is found at
        // index 1.
        EXPECT_TRUE(cms.GetSignerInfo(1)->GetCertificate().Equals(second.m_certificate));
        const Bytes der = cms.Encode();
        const auto verified = OpensslVerify(der, detached ? content : "");
        ASSERT_EQ(verified.exitCode, 0) << verified.err;
        EXPECT_EQ(PkijsVerify(der, detached ? content : ""), "verified");
        const Summary s = Asn1Summary(der);
        // openssl's message already holds the RSA certificate, and co-signing adds the EC one. A
        // second copy of the RSA certificate from m_vCertificates would make three.
        EXPECT_EQ(All(s, "certificate").size(), 2u);
        EXPECT_EQ(One(s, "econtent"), detached ? "-" : Hex(content));
        EXPECT_EQ(s.count("signer1_version"), 1u);

        // Co-signing other content than the attached message carries fails
        // as a signing error.
        if (!detached) {
            // Decodes openssl's message anew, because cms already carries the second signer. A
            // detached message has no content of its own to contradict, so this case exists for
            // attached ones only.
            SignedCms changed;
            changed.Decode(theirs);
            changed.m_aContent = ToBytes("other content");
            EXPECT_EQ(FailureOf([&] { changed.CoSign(second, kPlain); }), L"125 ");
        }
    }
    SignedCms empty;
    EXPECT_EQ(FailureOf([&] { empty.CoSign(SignerCms(Signer("ec")), kPlain); }), L"115 ");
}

// ---- the signer step ---------------------------------------------------------------------

TEST_F(SignedCmsTest, SignerChecksFailBeforeSigning) {
    // The container has content from the start, so that the failures in the table come from the
    // signer's settings and not from the empty content that the end of the test checks.
    SignedCms cms;
    cms.m_aContent = ToBytes("x");
    SignerCms signer(Signer("ec"));
    // A case is a change to a working signer plus the complete failure text it must cause, number
    // and message together.
    struct Case {
        const char* name;
        std::function<void(SignerCms&)> change;
        std::wstring failure;
    };
    const std::vector<Case> cases{
        {"verify option 1", [](SignerCms& s) { s.m_eVerifyOption = 1; }, L"102 pIssuer=NULL"},
        {"verify option 2", [](SignerCms& s) { s.m_eVerifyOption = 2; }, L"102 pChainPolicy=NULL"},
        {"expired", [](SignerCms& s) { s.m_certificate = Signer("expired", "ec"); }, L"118 "},
        // The time check comes first: its failure wins over the issuer and
        // chain checks.
        {"expired, verify option 1",
         [](SignerCms& s) {
             // Two faults at once: the issuer check alone would give 102, as the first case shows,
             // so 118 proves which check runs first.
             s.m_certificate = Signer("expired", "ec");
             s.m_eVerifyOption = 1;
         },
         L"118 "},
        {"expired, verify option 2",
         [](SignerCms& s) {
             s.m_certificate = Signer("expired", "ec");
             s.m_eVerifyOption = 2;
         },
         L"118 "},
        {"no key", [](SignerCms& s) { s.m_certificate = PlainCert("ec"); }, L"106 "},
        {"no certificate", [](SignerCms& s) { s.m_certificate.Reset(); }, L"105 "},
        {"chain without trust store", [](SignerCms& s) { s.m_eIncludeCertificates = SignerCms::cptIncludeChainNoRoot; },
         L"102 signer.GetTrustStore()==NULL"},
        {"whole chain without trust store",
         [](SignerCms& s) { s.m_eIncludeCertificates = SignerCms::cptIncludeWholeChain; },
         L"102 signer.GetTrustStore()==NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a copy, so no setting carries over into the next case and each failure
        // has one cause, apart from the cases that combine two on purpose.
        SignerCms changed = signer;
        c.change(changed);
        EXPECT_EQ(FailureOf([&] { cms.Sign(changed, kPlain, false); }), c.failure);
    }
    // A trust store without the root: the chain's own failure comes out
    // (146, the intermediate's issuer not found; the text is OpenSSL's).
    X509MemoryStore noRoot;
    // The store holds the intermediate, so the chain gets past the signer and breaks one step
    // later, where the root is looked for.
    noRoot.AddCertificate(PlainCert("inter"));
    SignerCms unanchored = signer;
    unanchored.m_eIncludeCertificates = SignerCms::cptIncludeChainNoRoot;
    unanchored.m_pTrustStore = &noRoot;
    EXPECT_EQ(FailureOf([&] { cms.Sign(unanchored, kPlain, false); }).substr(0, 4), L"146 ");
    // Any other option checks the time only.
    SignerCms timeOnly = signer;
    // FailureOf answers "no exception" when the call goes through. That this Sign succeeds also
    // shows that the failed attempts above left the container usable.
    timeOnly.m_eVerifyOption = 7;
    EXPECT_EQ(FailureOf([&] { cms.Sign(timeOnly, kPlain, false); }), L"no exception");
    SignedCms noContent;
    // An attached message must hold its content, so both signing and estimating refuse an empty
    // one. The detached estimate succeeds, since the content is not part of that message.
    EXPECT_EQ(FailureOf([&] { noContent.Sign(signer, kPlain, false); }), L"121 ");
    EXPECT_EQ(FailureOf([&] { (void)noContent.EstimateSize(signer, kPlain, false); }), L"121 ");
    EXPECT_GT(noContent.EstimateSize(signer, kPlain, true), 0u);
}

TEST_F(SignedCmsTest, EstimateForATimeStampAddsItsRoom) {
    SignedCms cms;
    // With 1000 bytes the attached estimate must exceed the detached one by at least 1008: the
    // content, 4 bytes of OCTET STRING header (tag, 0x82 and two length bytes) and 4 more for the
    // explicit tag around it. A content short enough for one-byte lengths would need less.
    cms.m_aContent = ToBytes(std::string(1000, 'a'));
    SignerCms signer(Signer("rsa"));
    signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    EXPECT_EQ(cms.EstimateSize(signer, SignedCms::cptCmsTypeCmsTimeStamp, false),
              cms.EstimateSize(signer, kPlain, false) + 4000);
    // The content's OCTET STRING and its explicit tag, at least.
    EXPECT_GE(cms.EstimateSize(signer, kPlain, false) - cms.EstimateSize(signer, kPlain, true), 1008u);
}

// A signature time stamp from the test authority over the signature value.
TEST_F(SignedCmsTest, TypeTwoAddsASignatureTimeStamp) {
    tolvane_testing::TestTsa tsa;
    // The signer keeps the address of this client, and the client works on the authority declared
    // before it, so both have to live until Sign returns.
    tolvane_testing::TestTsaClient client(tsa);
    SignerCms signer(Signer("rsa"));
    signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    signer.m_bSignedAttributes = 1;
    // The digest for the time stamp follows the signer's hash algorithm: the client must report
    // SHA-384 after signing although nothing in the test sets it on the client.
    signer.m_eHashAlgorithm = CryptHash::cptHashSHA384;
    signer.m_pTspClient = &client;
    SignedCms cms;
    cms.m_aContent = ToBytes("time-stamped");
    cms.Sign(signer, SignedCms::cptCmsTypeCmsTimeStamp, false);
    EXPECT_EQ(client.GetHashAlgorithm(), QELTsp2Lib::TspHash::tspHashSHA384);
    ASSERT_EQ(cms.GetSignerInfoCount(), 1u);
    EXPECT_EQ(cms.GetSignerInfo(0)->GetCmsType(), SignedCms::cptCmsTypeCmsTimeStamp);
    const Bytes der = cms.Encode();
    // The comparison is with the whole list, so it shows both that the time stamp is there and
    // that no other unsigned attribute came with it.
    EXPECT_EQ(All(Asn1Summary(der), "signer0_unsigned"), std::vector<std::string>{"1.2.840.113549.1.9.16.2.14"});
    EXPECT_EQ(OpensslVerify(der).exitCode, 0);
    // A second upgrade asks no authority (the client is gone) and keeps one.
    cms.Upgrade(SignedCms::cptCmsTypeCmsTimeStamp, nullptr);
    // A new container knows nothing of how the message was made, so the type it reports comes from
    // the time stamp found in the message itself. The count of 1 shows that the second upgrade
    // added nothing.
    SignedCms read;
    read.Decode(cms.Encode());
    EXPECT_EQ(read.GetSignerInfo(0)->GetUnsignedAttrCount("1.2.840.113549.1.9.16.2.14"), 1);
    EXPECT_EQ(read.GetSignerInfo(0)->GetCmsType(), SignedCms::cptCmsTypeCmsTimeStamp);
}

// ---- keys on a card -----------------------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// A key whose private operation fails. Only a card key (Pkcs11Key, see the
// card-key tests) has a reason of its own to give; for any other key the
// failure is a signing error.
bool g_refuse = true;

// Has the signature of an RSA private-encrypt method, where -1 means failure. When it does not
// refuse, it calls OpenSSL's built-in method directly and not through the key, which would lead
// back into this callback. The switch is a global because the callback has no argument for data of
// its own.
int RefusingKey(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    if (g_refuse)
        return -1;
    return RSA_meth_get_priv_enc(RSA_PKCS1_OpenSSL())(length, from, to, rsa, padding);
}

TEST_F(SignedCmsTest, AFailingKeyThatIsNoCardKeyIsASigningError) {
    // Declared ahead of the certificate and the signer, which refer to it through SetPrivateKey,
    // and therefore destroyed after them.
    CryptKeyRSA key;
    key.ImportPEM(ReadFile(PkiFile("rsa.key")).c_str(), static_cast<const char*>(nullptr));
    key.SetPrivateEncryptCallback(RefusingKey);
    X509Certificate cert = PlainCert("rsa");
    cert.SetPrivateKey(&key);
    SignerCms signer(cert);
    signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    SignedCms cms;
    cms.m_aContent = ToBytes("refused");
    for (int attributes : {0, 1}) {
        signer.m_bSignedAttributes = attributes;
        // Has to be set again in each round, because the first round ends with the key working.
        g_refuse = true;
        EXPECT_EQ(FailureOf([&] { cms.Sign(signer, kPlain, false); }), L"125 ");
        // The same container signs once the key works.
        g_refuse = false;
        // Uses the container whose Sign has just failed, so the failure must not leave a half-made
        // message that gets in the way.
        cms.Sign(signer, kPlain, false);
        EXPECT_EQ(OpensslVerify(cms.Encode()).exitCode, 0);
    }
}

// A key on a SoftHSM2 token signs through libp11's engine.
TEST_F(SignedCmsTest, SoftHsmKeySignsThroughTheEngine) {
    const char kEngine[] = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    // Comes before the token is created, so nothing is set up when the engine's requirements are
    // not met.
    TOLVANE_REQUIRE(tolvane_testing::EngineNeeds());
    tolvane_testing::SoftHsmToken token("cms", "4321");
    // The label "signer" is what the public key export and the private key URI below look the pair
    // up by.
    token.GenerateKeyPair("rsa:2048", "01", "signer");
    // The token's public key certified by the intermediate.
    TempDir dir;
    WriteFile(dir.File("pub.der"), token.PublicKeyDer("signer"));
    // A certificate request must be signed with a private key at hand, and the token's key stays
    // on the token. This throwaway EC key signs the request, and -force_pubkey then puts the
    // token's public key into the certificate in its place.
    tolvane_testing::MakeKey(dir.Path(), "csr", "ec");
    OpensslOutput({"pkey", "-pubin", "-inform", "DER", "-in", dir.File("pub.der"), "-out", dir.File("pub.pem")});
    OpensslOutput({"req", "-new", "-key", dir.File("csr.key"), "-subj", "/CN=Token Signer", "-out", dir.File("r.csr")});
    WriteFile(dir.File("ext.cnf"),
              "keyUsage = critical,digitalSignature\nsubjectKeyIdentifier = hash\n"
              "authorityKeyIdentifier = keyid:always\n");
    // Issued by the test intermediate, so that openssl can verify the token's signature up to the
    // same root as the others.
    OpensslOutput({"x509",          "-req",
                   "-in",           dir.File("r.csr"),
                   "-force_pubkey", dir.File("pub.pem"),
                   "-CA",           PkiFile("inter.pem"),
                   "-CAkey",        PkiFile("inter.key"),
                   "-set_serial",   "77",
                   "-days",         "2",
                   "-extfile",      dir.File("ext.cnf"),
                   "-outform",      "DER",
                   "-out",          dir.File("cert.der")});
    const std::string certDer = ReadFile(dir.File("cert.der"));

    // The "dynamic" engine is a loader that turns into the PKCS#11 engine on LOAD. The owner holds
    // the structural reference, which is separate from the functional one that ENGINE_init adds.
    qelssl::Owner<ENGINE> engine(ENGINE_by_id("dynamic"));
    // The order matters: path, identifier and LIST_ADD prepare the loader, LOAD brings in the
    // library, and only then is MODULE_PATH a known command. ENGINE_init comes last because it
    // needs the module. The first command to fail stops the chain.
    ASSERT_TRUE(engine && ENGINE_ctrl_cmd_string(engine.get(), "SO_PATH", kEngine, 0) &&
                ENGINE_ctrl_cmd_string(engine.get(), "ID", "pkcs11", 0) &&
                ENGINE_ctrl_cmd_string(engine.get(), "LIST_ADD", "1", 0) &&
                ENGINE_ctrl_cmd_string(engine.get(), "LOAD", nullptr, 0) &&
                ENGINE_ctrl_cmd_string(engine.get(), "MODULE_PATH", tolvane_testing::SoftHsmToken::ModulePath(), 0) &&
                ENGINE_init(engine.get()));
    {
        // The PIN has to be set before the key is loaded, since the private key is found on the
        // token only after a login. The enclosing block destroys the key objects before the engine
        // is finished.
        ASSERT_TRUE(ENGINE_ctrl_cmd_string(engine.get(), "PIN", token.UserPin().c_str(), 0));
        qelssl::Owner<EVP_PKEY> tokenKey(
            ENGINE_load_private_key(engine.get(), token.PrivateKeyUri("signer").c_str(), nullptr, nullptr));
        ASSERT_TRUE(tokenKey);
        CryptKeyRSA key(tokenKey.get());
        X509Certificate cert(reinterpret_cast<const unsigned char*>(certDer.data()), static_cast<long>(certDer.size()));
        cert.SetPrivateKey(&key);
        for (int attributes : {0, 1}) {
            SignerCms signer(cert);
            signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
            signer.m_bSignedAttributes = attributes;
            SignedCms cms;
            cms.m_aContent = ToBytes("signed on a token");
            cms.Sign(signer, kPlain, false);
            const auto verified = OpensslVerify(cms.Encode());
            EXPECT_EQ(verified.exitCode, 0) << verified.err;
        }
    }
    // Gives back the functional reference taken by ENGINE_init. The structural one is released by
    // the owner when the test ends.
    ENGINE_finish(engine.get());
}

#pragma GCC diagnostic pop

// ---- decoding ---------------------------------------------------------------------------

TEST_F(SignedCmsTest, DecodesWhatAsn1cryptoReads) {
    const std::string content = "decoded content";
    // -keyid names the signer by its subject key identifier, the other form next to issuer and
    // serial number. -certfile adds the intermediate, which makes two ordinary certificates.
    const Bytes keyId = OpensslSign("rsa", content, {"-nodetach", "-keyid", "-certfile", PkiFile("inter.pem")});
    tolvane_testing::TestPki pki;
    const tolvane_testing::IssuedCert responder =
        pki.Issue("responder", "/CN=OCSP Responder", {"extendedKeyUsage=OCSPSigning"});
    const tolvane_testing::IssuedCert subject = pki.Issue("subject", "/CN=Subject");
    const std::string ocsp = pki.OcspResponse(responder, {subject}, {});
    TempDir dir;
    WriteFile(dir.File("in.der"), ToString(keyId));
    const std::string v1 = "a10a30050201000500030100";
    const std::string v2 = "a20a30050201010500030100";
    // The message is built in steps through files: in.der gets attribute certificates and becomes
    // ac.der, which gets revocation entries and becomes all.der. Fatal checks keep a failed step
    // from being decoded as if it had worked.
    ASSERT_EQ(tolvane_testing::Run(
                  {"/usr/bin/python3", ToolPath(), "add-attrcerts", dir.File("in.der"), dir.File("ac.der"), v1, v2})
                  .exitCode,
              0);
    // Each revocation entry is a pair of type and hex value: a real OCSP response, a value of the
    // same type that is no response, and one of an unrelated type.
    ASSERT_EQ(
        tolvane_testing::Run({"/usr/bin/python3", ToolPath(), "add-revocation", dir.File("ac.der"), dir.File("all.der"),
                              "1.3.6.1.5.5.7.16.2", Hex(ocsp), "1.3.6.1.5.5.7.16.2", "3003020105", "1.2.3.4", "3000"})
            .exitCode,
        0);
    const Bytes message = ToBytes(ReadFile(dir.File("all.der")));
    const Summary s = Asn1Summary(message);

    SignedCms cms;
    cms.Decode(message.GetData(), static_cast<long>(message.GetSize()));
    // From here on the container is compared with asn1crypto's reading of the same bytes, so the
    // expected values do not come from the library under test.
    EXPECT_EQ("v" + std::to_string(cms.GetVersion()), One(s, "version"));
    EXPECT_EQ(ToString(cms.m_aContent), content);
    EXPECT_EQ(cms.GetContentType(), "1.2.840.113549.1.7.1");
    EXPECT_EQ(cms.GetCertificates().GetSize(), 2u);
    // Attribute certificates as plain SEQUENCEs, as asn1crypto reads them.
    std::vector<std::string> attributeCerts;
    // In the summary an ordinary certificate's value starts with "certificate" and an attribute
    // certificate's with a "v", so the first letter tells them apart. What follows the blank is
    // the hex to compare.
    for (const std::string& line : All(s, "certificate"))
        if (line.rfind("v", 0) == 0)
            attributeCerts.push_back(line.substr(line.find(' ') + 1));
    ASSERT_EQ(cms.GetAttributeCertificates().GetSize(), attributeCerts.size());
    for (size_t i = 0; i < attributeCerts.size(); ++i)
        EXPECT_EQ(Hex(ToString(cms.GetAttributeCertificates()[i])), attributeCerts[i]);
    // Both id-ri-ocsp-response choices, the undecodable one too; not 1.2.3.4.
    std::vector<std::string> ocspValues;
    // The blank after the identifier is part of the prefix, so a longer identifier that begins
    // alike is not taken for it.
    for (const std::string& line : All(s, "revocation"))
        if (line.rfind("other 1.3.6.1.5.5.7.16.2 ", 0) == 0)
            ocspValues.push_back(line.substr(std::string("other 1.3.6.1.5.5.7.16.2 ").size()));
    ASSERT_EQ(cms.GetOcspResponses().GetSize(), 2u);
    std::vector<std::string> ours;
    // Encoding must give back the stored bytes even for the value that does not decode, or the
    // lists would differ. Both are sorted because the order of the responses is not what is
    // checked.
    for (const QELOcsp2Lib::OcspResponse& r : cms.GetOcspResponses())
        ours.push_back(Hex(ToString(r.Encode())));
    std::sort(ours.begin(), ours.end());
    std::sort(ocspValues.begin(), ocspValues.end());
    EXPECT_EQ(ours, ocspValues);
    // The signer identified by its key identifier, matched to its certificate.
    ASSERT_EQ(cms.GetSignerInfoCount(), 1u);
    const SignedCms::SignerInfo* info = cms.GetSignerInfo(0);
    EXPECT_EQ(One(s, "signer0_sid"), "subject_key_identifier");
    // CMS gives a signer version 3 when it is identified by key identifier, against 1 for issuer
    // and serial number.
    EXPECT_EQ(info->GetVersion(), 3);
    EXPECT_TRUE(info->GetCertificate().Equals(PlainCert("rsa")));
    EXPECT_EQ(Hex(ToString(info->GetSignatureValue())), One(s, "signer0_signature"));
    // The same attribute asked for by dotted identifier and by OpenSSL's NID must give the same
    // count. The text form takes dotted numbers only: the name "contentType" is refused below.
    EXPECT_EQ(info->GetSignedAttrCount("1.2.840.113549.1.9.3"), info->GetSignedAttrCount(NID_pkcs9_contentType));
    EXPECT_EQ(FailureOf([&] { (void)info->GetSignedAttrCount("contentType"); }),
              L"101 SignedCms::SignerInfo - pAsn1Obj = NULL");
    // Re-encoded, the message still verifies (nothing was changed).
    EXPECT_EQ(OpensslVerify(cms.Encode(), "", {"-noverify"}).exitCode, 0);
}

TEST_F(SignedCmsTest, DecodesTimeStampTokensAndRefusesOtherContent) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    client.m_eHashAlg = QELTsp2Lib::TspHash::tspHashSHA256;
    // 32 bytes is the length of the SHA-256 digest set on the client. The authority just signs the
    // imprint, so it need not be the hash of anything.
    const Bytes imprint(32, 0x5A);
    const Bytes token = client.TimeStamp(imprint, false).Encode(false);
    SignedCms cms;
    cms.Decode(token);
    // A time-stamp token is signed data with a content type other than plain data, and Decode has
    // to accept it and hand out the inner bytes unchanged.
    EXPECT_EQ(cms.GetContentType(), "1.2.840.113549.1.9.16.1.4");
    EXPECT_EQ(Hex(ToString(cms.m_aContent)), One(Asn1Summary(token), "econtent"));
    EXPECT_EQ(cms.GetSignerInfoCount(), 1u);

    TempDir dir;
    WriteFile(dir.File("plain.txt"), "secret");
    OpensslOutput({"cms", "-encrypt", "-binary", "-aes256", "-in", dir.File("plain.txt"), "-outform", "DER", "-out",
                   dir.File("env.der"), PkiFile("rsa.pem")});
    SignedCms enveloped;
    EXPECT_EQ(FailureOf([&] { enveloped.Decode(ToBytes(ReadFile(dir.File("env.der")))); }), L"114 ");
    // The enveloped message is valid CMS but holds no signatures. It is refused, yet the parsed
    // message stays in the container, so a caller can still look at it after the failure.
    EXPECT_NE(enveloped.GetCms(), nullptr);
    // Well-formed DER, a SEQUENCE with one INTEGER, but no CMS message: it gives the same 114 as
    // the wrong kind of message. Empty input and a null pointer are caught earlier and have their
    // own texts.
    EXPECT_EQ(FailureOf([&] { enveloped.Decode(ToBytes("\x30\x03\x02\x01\x01")); }), L"114 ");
    EXPECT_EQ(FailureOf([&] { enveloped.Decode(Bytes()); }), L"102 SignedCms - Crypto message is empty.");
    EXPECT_EQ(FailureOf([&] { enveloped.Decode(nullptr, 4); }), L"102 pMsg=NULL");

    // BER with indefinite lengths (openssl's streaming output): the stored
    // fields are read from the message's DER encoding instead.
    const Bytes streamed = OpensslSign("ec", "streamed content", {"-nodetach", "-stream"});
    // A second byte of 0x80 marks an indefinite length. The check makes sure that openssl really
    // wrote the streaming form, without which the rest would test ordinary DER again.
    ASSERT_EQ(streamed[1], 0x80);
    SignedCms ber;
    ber.Decode(streamed);
    EXPECT_EQ(ToString(ber.m_aContent), "streamed content");
    EXPECT_EQ(ber.GetVersion(), 1);
    ASSERT_EQ(ber.GetSignerInfoCount(), 1u);
    EXPECT_EQ(ber.GetSignerInfo(0)->GetVersion(), 1);
    EXPECT_EQ(OpensslVerify(ber.Encode()).exitCode, 0);

    // Content alone makes no message: before signing or decoding, Encode returns an empty array
    // and does not fail.
    SignedCms stored(ToBytes("only content"));
    EXPECT_TRUE(stored.Encode().IsEmpty());
}

// Signed attributes that occur twice fail the parse (OpenSSL itself refuses
// to sign such a signer, so asn1crypto writes the second copy).
TEST_F(SignedCmsTest, DuplicateSignedAttributesFailTheParse) {
    const Bytes signedOnce = OpensslSign("ec", "twice", {"-nodetach"});
    TempDir dir;
    WriteFile(dir.File("in.der"), ToString(signedOnce));
    // The first identifier is the content type and the second the signing time. They are read by
    // separate steps, so a repeated one fails with a different number. Each round starts from
    // in.der and overwrites out.der, so the copies do not add up.
    for (const auto& [oid, failure] : std::vector<std::pair<std::string, std::wstring>>{
             {"1.2.840.113549.1.9.3", L"142 "}, {"1.2.840.113549.1.9.5", L"124 "}}) {
        SCOPED_TRACE(oid);
        ASSERT_EQ(tolvane_testing::Run({"/usr/bin/python3", ToolPath(), "repeat-signed-attr", dir.File("in.der"),
                                        dir.File("out.der"), oid})
                      .exitCode,
                  0);
        SignedCms read;
        EXPECT_EQ(FailureOf([&] { read.Decode(ToBytes(ReadFile(dir.File("out.der")))); }), failure);
    }
}

// ---- the held message ---------------------------------------------------------------------

TEST_F(SignedCmsTest, SetDetachedSwitchesAndKeepsTheMessageOnFailure) {
    SignerCms signer(Signer("ec"));
    signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    SignedCms cms;
    cms.m_aContent = ToBytes("switch");
    cms.Sign(signer, kPlain, false);
    // The signature covers the content's bytes and not their place in the message. Taking the
    // content out therefore needs no new signature, and openssl verifies the result once it is
    // given the content.
    cms.SetDetached(true);
    EXPECT_EQ(One(Asn1Summary(cms.Encode()), "econtent"), "-");
    EXPECT_EQ(OpensslVerify(cms.Encode(), "switch").exitCode, 0);
    // Without the content there is nothing to put back into the message, so switching to attached
    // must fail. The encoding saved next shows that the failed switch changed nothing.
    cms.m_aContent = Bytes();
    const Bytes before = cms.Encode();
    EXPECT_EQ(FailureOf([&] { cms.SetDetached(false); }), L"121 ");
    EXPECT_TRUE(cms.IsDetached());
    EXPECT_EQ(cms.Encode(), before);
    cms.m_aContent = ToBytes("switch");
    cms.SetDetached(false);
    EXPECT_EQ(One(Asn1Summary(cms.Encode()), "econtent"), Hex("switch"));
    EXPECT_EQ(OpensslVerify(cms.Encode()).exitCode, 0);
    SignedCms empty;
    // Without a message, asking for attached does nothing, while asking for detached fails with
    // 115. An exception from this line would fail the test.
    empty.SetDetached(false);
    EXPECT_EQ(FailureOf([&] { empty.SetDetached(true); }), L"115 ");
}

TEST_F(SignedCmsTest, AddedOcspResponsesAndCertificatesAreWrittenOnce) {
    tolvane_testing::TestPki pki;
    const tolvane_testing::IssuedCert responder =
        pki.Issue("responder", "/CN=OCSP Responder", {"extendedKeyUsage=OCSPSigning"});
    const tolvane_testing::IssuedCert subject = pki.Issue("subject", "/CN=Subject");
    QELOcsp2Lib::OcspResponse response;
    // Decoded from the bytes that openssl's responder produced, so that the entry written later
    // can be compared with its encoding.
    response.Decode(ToBytes(pki.OcspResponse(responder, {subject}, {})));
    SignerCms signer(Signer("rsa"));
    signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    SignedCms cms;
    cms.m_aContent = ToBytes("validation data");
    cms.Sign(signer, kPlain, false);
    // A CRL first: the OCSP responses then join an existing crls field.
    TempDir dir;
    // GenCrl gives the path of a PEM file, which openssl turns into the DER that the X509Crl
    // constructor takes.
    const std::string crlPem = pki.GenCrl("cms", tolvane_testing::TestPki::CrlOptions());
    OpensslOutput({"crl", "-in", crlPem, "-outform", "DER", "-out", dir.File("crl.der")});
    const std::string crlDer = ReadFile(dir.File("crl.der"));
    qelstd::QELVector<QELCrypt2Lib::X509Crl> crls;
    crls.Add(
        QELCrypt2Lib::X509Crl(reinterpret_cast<const unsigned char*>(crlDer.data()), static_cast<long>(crlDer.size())));
    // The result tells whether anything was added: true for a new CRL, false when the same one is
    // offered again.
    EXPECT_TRUE(cms.AddCrls(crls));
    EXPECT_FALSE(cms.AddCrls(crls));
    EXPECT_EQ(cms.GetCrls().GetSize(), 1u);
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> responses;
    responses.Add(response);
    // The same response twice in one call, so duplicates must be found within the list as well as
    // against what the message holds.
    responses.Add(response);
    EXPECT_TRUE(cms.AddOcspResponses(responses));
    EXPECT_FALSE(cms.AddOcspResponses(responses));
    EXPECT_TRUE(cms.FindOcspResponse(response));
    EXPECT_EQ(cms.GetOcspResponses().GetSize(), 1u);
    qelstd::QELVector<X509Certificate> certs;
    certs.Add(PlainCert("inter"));
    // Already in the message since signing. The call still returns true because the intermediate
    // is new, and the count ends at 2 and not 3.
    certs.Add(PlainCert("rsa"));
    EXPECT_TRUE(cms.AddCertificates(certs));
    EXPECT_EQ(cms.GetCertificates().GetSize(), 2u);
    // The views stay valid (nothing was decoded again).
    EXPECT_EQ(cms.GetSignerInfo(0)->GetSigner(), sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.GetCms()), 0));

    const Bytes der = cms.Encode();
    const Summary s = Asn1Summary(der);
    // An OCSP response is stored as revocation information of the "other" kind, and CMS requires
    // version 5 for a message that holds one. The message started out as version 1, so the version
    // has to be raised when the entry is added.
    EXPECT_EQ(One(s, "version"), "v5");
    EXPECT_EQ(All(s, "revocation"),
              (std::vector<std::string>{"crl", "other 1.3.6.1.5.5.7.16.2 " + Hex(ToString(response.Encode()))}));
    // Certificates and revocation data lie outside what the signer signed, so adding them after
    // signing leaves the signature valid.
    EXPECT_EQ(OpensslVerify(der).exitCode, 0);
    SignedCms read;
    read.Decode(der);
    EXPECT_EQ(read.GetVersion(), 5);
    ASSERT_EQ(read.GetOcspResponses().GetSize(), 1u);
    EXPECT_TRUE(read.GetOcspResponses()[0] == response);
    ASSERT_EQ(read.GetCrls().GetSize(), 1u);
    EXPECT_TRUE(read.GetCrls()[0].Equals(crls[0]));

    // A copy with its status changed to unsuccessful. Such a response proves nothing about a
    // certificate, and adding it fails with 152.
    QELOcsp2Lib::OcspResponse failed = response;
    failed.m_eStatus = 1;
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> bad;
    bad.Add(failed);
    EXPECT_EQ(FailureOf([&] { cms.AddOcspResponses(bad); }), L"152 ");
}

TEST_F(SignedCmsTest, UpgradeNeedsAMessageWithSigners) {
    SignedCms empty;
    EXPECT_EQ(FailureOf([&] { empty.Upgrade(kPlain, nullptr); }), L"115 ");
    SignerCms signer(Signer("ec"));
    SignedCms cms;
    cms.m_aContent = ToBytes("u");
    cms.Sign(signer, kPlain, false);
    // Neither call needs a client, because the signer already meets the plain type. The value 0 in
    // the next line lies below it and must not lower the signer's type.
    cms.Upgrade(kPlain, nullptr);
    cms.Upgrade(static_cast<SignedCms::cptCmsType>(0), nullptr);
    EXPECT_EQ(cms.GetSignerInfo(0)->GetCmsType(), kPlain);
    // A copy of the signer view compares equal to the original, and UpdateSignerCms accepts it for
    // the message it came from. A null client is refused before a time stamp is requested.
    SignedCms::SignerInfo copy = *cms.GetSignerInfo(0);
    EXPECT_TRUE(copy == *cms.GetSignerInfo(0));
    cms.UpdateSignerCms(copy);
    EXPECT_EQ(FailureOf([&] { copy.AddTimeStamp(nullptr); }), L"102 SignedCms::SignerInfo - pTspClient=NULL");
}

// An attribute class of the caller's own over a DER attribute.
class RawAttribute : public QELCrypt2Lib::X509Attribute {
public:
    // d2i moves the pointer it is given past the bytes it reads, so it works on a local copy.
    // Input that does not parse gives null, which leaves the attribute empty without an exception.
    void Decode(const Bytes& der) override {
        const unsigned char* p = der.GetData();
        m_pAttribute.reset(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.GetSize())));
    }
    bool IsSigned() const override { return false; }
};

TEST_F(SignedCmsTest, UnsignedAttributesAreAppended) {
    SignerCms signer(Signer("rsa"));
    signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    SignedCms cms;
    cms.m_aContent = ToBytes("attributes");
    cms.Sign(signer, kPlain, false);
    RawAttribute attribute;  // 1.2.3.4.5 with the value SEQUENCE { INTEGER 7 }
    // The lengths add up: 6 bytes of identifier and 7 of value set make the 0x0d (13) in the
    // header, and the 2 header bytes bring the total to the 15 passed to the string.
    attribute.Decode(ToBytes(std::string("\x30\x0d\x06\x04\x2a\x03\x04\x05\x31\x05\x30\x03\x02\x01\x07", 15)));
    // Added after signing, which works because unsigned attributes are not covered by the
    // signature. openssl confirms that below.
    cms.GetSignerInfo(0)->AddUnsignedAttribute(attribute);
    EXPECT_EQ(cms.GetSignerInfo(0)->GetUnsignedAttrCount("1.2.3.4.5"), 1);
    const Bytes der = cms.Encode();
    EXPECT_EQ(All(Asn1Summary(der), "signer0_unsigned"), std::vector<std::string>{"1.2.3.4.5"});
    EXPECT_EQ(OpensslVerify(der).exitCode, 0);
    // Not decoded from anything, so it holds no attribute to append, and the call fails with 137.
    RawAttribute empty;
    EXPECT_EQ(FailureOf([&] { cms.GetSignerInfo(0)->AddUnsignedAttribute(empty); }), L"137 ");
}

// ---- the DER walker ----------------------------------------------------------------------

TEST(DerWalkerTest, SpliceRewritesEveryEnclosingLength) {
    // SEQUENCE { SEQUENCE { INTEGER 1 }, NULL }
    const std::vector<unsigned char> der{0x30, 0x07, 0x30, 0x03, 0x02, 0x01, 0x01, 0x05, 0x00};
    const DerWalker walker(der.data(), der.size());
    DerElement root, inner;
    std::vector<DerElement> children;
    // The offsets used below follow from the nine bytes: the root starts at 0, the inner SEQUENCE
    // at 2, the INTEGER at 4 and the NULL at 7, which is also where the inner SEQUENCE ends.
    ASSERT_TRUE(walker.Root(root));
    ASSERT_TRUE(walker.Children(root, children));
    ASSERT_EQ(children.size(), 2u);
    inner = children[0];
    int value = 0;
    DerElement integer;
    // Reads one element at the given offset, with the end of the enclosing element as the limit,
    // so that it cannot run into what follows.
    ASSERT_TRUE(walker.ReadAt(inner.ContentOffset(), inner.End(), integer));
    EXPECT_TRUE(walker.SmallInteger(integer, value));
    EXPECT_EQ(value, 1);

    // 200 bytes inserted into the inner SEQUENCE: both lengths grow to the
    // long form; what follows stays as it was.
    const std::vector<unsigned char> octets(200, 0xAB);
    std::vector<unsigned char> grown;
    // The list names the elements around the span, outermost first, and their lengths are the ones
    // rewritten. Start and end are both 7, so nothing is replaced and the octets are inserted.
    ASSERT_TRUE(walker.Splice({root, inner}, inner.End(), inner.End(), octets.data(), octets.size(), grown));
    // The inner content grows from 3 to 203 bytes (0xCB), which no longer fits the short form and
    // takes 0x81 plus one byte. The inner element is then 3 + 203 = 206 bytes, and with the 2
    // bytes of the NULL the outer length is 208 (0xD0). The growth of the inner header has to be
    // counted in the outer length.
    std::vector<unsigned char> expected{0x30, 0x81, 0xD0, 0x30, 0x81, 0xCB, 0x02, 0x01, 0x01};
    expected.resize(expected.size() + octets.size(), 0xAB);  // the inserted octets
    expected.push_back(0x05);                                // the NULL after the inner SEQUENCE
    expected.push_back(0x00);
    EXPECT_EQ(grown, expected);
    const DerWalker again(grown.data(), grown.size());
    DerElement grownRoot;
    EXPECT_TRUE(again.Root(grownRoot));

    // Removing the INTEGER; a span outside an enclosing TLV is refused.
    std::vector<unsigned char> shrunk;
    // Replaces bytes 4 to 7 with nothing. The inner SEQUENCE becomes empty with length 0, and the
    // outer length falls to 2 + 2 = 4.
    ASSERT_TRUE(walker.Splice({root, inner}, integer.offset, integer.End(), nullptr, 0, shrunk));
    EXPECT_EQ(shrunk, (std::vector<unsigned char>{0x30, 0x04, 0x30, 0x00, 0x05, 0x00}));
    // Bytes 7 to 9 are the NULL, which lies after the inner SEQUENCE. Rewriting the inner length
    // for a change outside it would corrupt the encoding.
    EXPECT_FALSE(walker.Splice({inner}, 7, 9, nullptr, 0, shrunk));

    // Truncated, indefinite and high-tag input reads nothing.
    for (const std::vector<unsigned char>& bad :
         {std::vector<unsigned char>{0x30, 0x05, 0x02}, std::vector<unsigned char>{0x30, 0x80, 0x00, 0x00},
          std::vector<unsigned char>{0x1F, 0x81, 0x01, 0x00}}) {
        // The first input claims 5 content bytes and has 1, the second uses the indefinite length
        // that DER forbids, and the third has a tag number spread over several bytes. Root reports
        // failure for each.
        const DerWalker w(bad.data(), bad.size());
        DerElement e;
        EXPECT_FALSE(w.Root(e));
    }
}

}  // namespace
