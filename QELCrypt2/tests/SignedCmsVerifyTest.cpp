// Verification of CMS signatures, checked against tools we did not write:
// every verdict of the table is compared with `openssl cms -verify` and
// PKI.js, the messages come from `openssl cms -sign` and are changed with
// python3-asn1crypto (cms_tool.py), digests come from `openssl dgst`, and the
// signature time stamps of the test authority are checked with
// `openssl ts -verify`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CmsTestSupport.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/SignerCms.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "QELCrypt2/TimeStampOcspException.h"
#include "QELCrypt2/VerificationData.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/TspException.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

[[maybe_unused]] const bool kNeedsPython = tolvane_testing::RequireBeforeTests(tolvane_testing::PythonToolNeeds());
[[maybe_unused]] const bool kNeedsPkijs = tolvane_testing::RequireBeforeTests(cmstest::PkijsNeeds());

using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::SignedCades;
using QELCrypt2Lib::SignedCades2;
using QELCrypt2Lib::SignedCms;
using QELCrypt2Lib::TimeStampAttribute;
using QELCrypt2Lib::TimeStampException;
using QELCrypt2Lib::TimeStampVerificationData;
using QELCrypt2Lib::VerificationData;
using QELCrypt2Lib::VerifierCades;
using QELCrypt2Lib::VerifierCms;
using QELCrypt2Lib::X509Certificate;
using tolvane_testing::ReadFile;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;
using Bytes = qelstd::QELArray<unsigned char>;

const SignedCms::cptCmsType kDetected = static_cast<SignedCms::cptCmsType>(0);
const SignedCms::cptCmsType kPlain = SignedCms::cptCmsTypeCms;
const SignedCms::cptCmsType kWithTimeStamps = SignedCms::cptCmsTypeCmsTimeStamp;
const unsigned int kSignature = SignedCms::SignerInfo::cptVerifiedSignature;
const unsigned int kCertificate = SignedCms::SignerInfo::cptVerifiedCertificate;
const unsigned int kContentType = SignedCms::SignerInfo::cptVerifiedContentType;
const unsigned int kTimeStamps = SignedCms::SignerInfo::cptVerifiedSignatureTimeStamps;

Bytes ToBytes(const std::string& s) {
    return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string ToString(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// The signing PKI of the signed-data tests: root -> issuing CA -> RSA,
// P-256 and expired signers.
using cmstest::PkiFile;

X509Certificate Cert(const std::string& stem) {
    return cmstest::PlainCert(stem);
}

void CmsTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", cmstest::TestToolPath("cms_tool.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult r = tolvane_testing::Run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// A message of `openssl cms -sign` over `content` by the signer `stem`
// (attached unless detached), with the issuing CA's certificate added.
Bytes OpensslSign(const std::string& stem, const std::string& content, bool detached, bool attributes, bool pss,
                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-certfile", PkiFile("inter.pem"), "-md", "sha256"};
    if (!detached)
        args.push_back("-nodetach");
    if (!attributes)
        args.push_back("-noattr");
    if (pss)
        args.insert(args.end(), {"-keyopt", "rsa_padding_mode:pss", "-keyopt", "rsa_pss_saltlen:32"});
    args.insert(args.end(), extra.begin(), extra.end());
    return cmstest::OpensslSign(stem, content, args);
}

// The message changed by cms_tool.py tamper (WHAT as the tool names it).
Bytes Tampered(const Bytes& der, const std::string& what) {
    TempDir dir;
    WriteFile(dir.File("in.der"), ToString(der));
    CmsTool({"tamper", dir.File("in.der"), dir.File("out.der"), what});
    return ToBytes(ReadFile(dir.File("out.der")));
}

// `openssl cms -verify` of the message (signature and content only): true
// when it verifies.
bool OpensslVerifies(const Bytes& der, const std::string& detachedContent) {
    return cmstest::OpensslVerify(der, detachedContent, {"-noverify"}).exitCode == 0;
}

// The code of the CryptException `f` throws (0 for none, -1 for another class).
template <class F>
int CodeOf(F f) {
    try {
        f();
    } catch (const CryptException& e) {
        return e.GetErrorNumber();
    } catch (...) {
        return -1;
    }
    return 0;
}

VerifierCms OptionNone() {
    VerifierCms verifier;
    verifier.SetVerifyOption(VerifierCms::cptVerifyNone);
    return verifier;
}

class SignedCmsVerifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        cmstest::Pki();
    }
};

// ---- the verdict table ------------------------------------------------------------------

struct Key {
    const char* name;
    const char* stem;
    bool pss;
};

struct Change {
    const char* what;  // cms_tool.py's name; "" for the message as signed
    // Code and status bits with signed attributes / without them.
    int codeAttributes;
    unsigned int bitsAttributes;
    int codeNoAttributes;
    unsigned int bitsNoAttributes;
};

// A changed signature value: the earliest OpenSSL error decides (RSA
// reports the broken padding, 140; ECDSA's mismatch is CMS's verification
// failure, 122).
int SignatureChangeCode(const Key& key) {
    return std::string(key.stem) == "ec" ? 122 : 140;
}

TEST_F(SignedCmsVerifyTest, VerdictTableAgreesWithOpensslAndPkijs) {
    const std::string content = "verdict table content\r\n\x01\xfe";
    const Key keys[] = {{"RSA", "rsa", false}, {"RSA-PSS", "rsa", true}, {"P-256", "ec", false}};
    const Change changes[] = {
        {"", 0, kSignature | kContentType, 0, kSignature},
        {"content", 122, 0, 122, 0},
        {"signature", 140, 0, -2, 0},   // -2: the signature-change code of the key
        {"signed-attr", 140, 0, 0, 0},  // no signed attributes: not applicable
        // The eContentType is not covered by a signature without signed
        // attributes; with them the content-type attribute disagrees.
        {"content-type", 143, kSignature, 0, kSignature},
    };
    struct Row {
        std::string name;
        std::string what;
        bool detached;
        Bytes der;
        std::string detachedContent;
        int code;
        unsigned int bits;
    };
    // Each key and form is signed once; the changed messages are made by one
    // run of cms_tool.py and verified by one run of PKI.js.
    std::vector<Row> rows;
    TempDir dir;
    std::string tamperList;
    for (const Key& key : keys)
        for (const bool detached : {false, true})
            for (const bool attributes : {true, false}) {
                const Bytes der = OpensslSign(key.stem, content, detached, attributes, key.pss);
                for (const Change& change : changes) {
                    const std::string what = change.what;
                    if (what == "signed-attr" && !attributes)
                        continue;
                    Row row{std::string(key.name) + (detached ? " detached" : " attached") +
                                (attributes ? " attributes " : " no attributes ") + what,
                            what,
                            detached,
                            der,
                            detached ? content : "",
                            attributes ? change.codeAttributes : change.codeNoAttributes,
                            attributes ? change.bitsAttributes : change.bitsNoAttributes};
                    if (row.code == -2)
                        row.code = SignatureChangeCode(key);
                    if (what == "content" && detached) {
                        row.detachedContent.back() ^= 0x01;
                    } else if (!what.empty()) {
                        const std::string stem = dir.File("row" + std::to_string(rows.size()));
                        WriteFile(stem + ".in", ToString(der));
                        tamperList += stem + ".in\t" + stem + ".out\t" + what + "\n";
                    }
                    rows.push_back(row);
                }
            }
    WriteFile(dir.File("tamper.list"), tamperList);
    CmsTool({"tamper-each", dir.File("tamper.list")});
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string out = dir.File("row" + std::to_string(i) + ".out");
        if (access(out.c_str(), R_OK) == 0)
            rows[i].der = ToBytes(ReadFile(out));
    }

    std::vector<std::pair<Bytes, std::string>> messages;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SignedCms cms;
        cms.m_aContent = ToBytes(row.detachedContent);
        cms.Decode(row.der);
        ASSERT_EQ(cms.IsDetached(), row.detached);
        EXPECT_EQ(CodeOf([&] { cms.Verify(OptionNone(), kPlain); }), row.code);
        EXPECT_EQ(cms.GetSignerInfo(0)->GetVerifyStatus(), row.bits);
        // openssl checks signatures and digests, not the content-type
        // attribute against the eContentType.
        EXPECT_EQ(OpensslVerifies(row.der, row.detachedContent), row.code == 0 || row.code == 143);
        messages.emplace_back(row.der, row.detachedContent);
    }
    // PKI.js rejects every message whose eContentType is id-ct-TSTInfo here,
    // whatever the signature says.
    const std::vector<std::string> pkijs = cmstest::PkijsVerifyEach(messages);
    ASSERT_EQ(pkijs.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const bool expected = (rows[i].code == 0 || rows[i].code == 143) && rows[i].what != "content-type";
        EXPECT_EQ(pkijs[i] == "verified", expected) << pkijs[i];
    }
}

// The RSA signer's attached message over `content` changed by the
// cms_tool.py command `edit` (IN OUT TBS, then `args`), signed again over the
// signed attributes it stored (TBS) with `openssl dgst -sign`; `stale`
// receives the changed message with the old signature.
Bytes Resigned(const std::string& content, const std::string& edit, const std::vector<std::string>& args,
               Bytes* stale = nullptr) {
    TempDir dir;
    WriteFile(dir.File("m.der"), ToString(OpensslSign("rsa", content, false, true, false)));
    std::vector<std::string> toolArgs{edit, dir.File("m.der"), dir.File("edited.der"), dir.File("tbs.der")};
    toolArgs.insert(toolArgs.end(), args.begin(), args.end());
    CmsTool(toolArgs);
    tolvane_testing::OpensslOutput(
        {"dgst", "-sha256", "-sign", PkiFile("rsa.key"), "-out", dir.File("sig.bin"), dir.File("tbs.der")});
    CmsTool({"set-signature", dir.File("edited.der"), dir.File("signed.der"), dir.File("sig.bin")});
    if (stale)
        *stale = ToBytes(ReadFile(dir.File("edited.der")));
    return ToBytes(ReadFile(dir.File("signed.der")));
}

// The message with its signed attributes stored in reverse order (without
// those of `drop`), signed again over that order.
Bytes ResignedInReverse(const std::string& content, const std::string& drop, Bytes* stale = nullptr) {
    return Resigned(content, "reverse-signed-attrs", drop.empty() ? std::vector<std::string>{} : std::vector{drop},
                    stale);
}

TEST_F(SignedCmsVerifyTest, SignedAttributesAreCheckedAsStored) {
    const std::string content = "attributes in the signer's own order";
    Bytes stale;
    const Bytes resigned = ResignedInReverse(content, "", &stale);
    const Bytes noContentType = ResignedInReverse(content, "1.2.840.113549.1.9.3");
    const struct {
        const char* name;
        const Bytes& der;
        int code;
        unsigned int bits;
        bool openssl;
    } rows[] = {
        // Signed over the stored order: both verify it.
        {"signed out of DER order", resigned, 0, kSignature | kContentType, true},
        // Reordered after signing: the signature covers the DER order, as RFC
        // 5652, 5.4 asks; openssl checks the stored order only.
        {"reordered after signing", stale, 0, kSignature | kContentType, false},
        // RFC 5652, 11.1: with signed attributes the content type must be
        // there; openssl requires it as well.
        {"no content-type attribute", noContentType, 141, kSignature, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SignedCms cms;
        cms.Decode(row.der);
        EXPECT_EQ(CodeOf([&] { cms.Verify(OptionNone(), kPlain); }), row.code);
        EXPECT_EQ(cms.GetSignerInfo(0)->GetVerifyStatus(), row.bits);
        EXPECT_EQ(OpensslVerifies(row.der, ""), row.openssl);
    }
}

// RFC 5652, 5.4: the signer signs the DER encoding of the signed attributes,
// a SET OF in sorted order, which a message may store in another order.
// Each row stores them in DER or reverse order and signs them again with
// the signer's key over the order it names (cades_tool.py
// store-signed-attrs); every container checks the stored order, then the
// DER order, with the content and with its digest. openssl checks the
// stored order only: it refuses the unsorted message signed in DER order
// and accepts the same key's signature over the DER order when the
// attributes stand in that order.
TEST_F(SignedCmsVerifyTest, SignedAttributesSignedInDerOrderVerifyInEveryContainer) {
    const std::string content = "attributes stored out of DER order";
    TempDir dir;
    WriteFile(dir.File("content.bin"), content);
    const Bytes digest =
        ToBytes(tolvane_testing::OpensslOutput({"dgst", "-sha256", "-binary", dir.File("content.bin")}));
    const struct {
        const char* name;
        const char* stored;
        const char* covered;
        int code;
        bool openssl;
    } rows[] = {
        {"stored unsorted, signed in DER order", "reverse", "der", 0, false},
        {"stored and signed in DER order", "der", "der", 0, true},
        {"stored unsorted, signed as stored", "reverse", "stored", 0, true},
        {"signed in neither order", "reverse", "other", 140, false},
    };
    VerifierCades none;
    none.SetVerifyOption(VerifierCms::cptVerifyNone);
    const SignedCades2::cptCadesType detectedLevel = SignedCades2::cadesTypeNone;
    for (const char* stem : {"rsa", "ec"}) {
        WriteFile(dir.File("signed.der"), ToString(cmstest::OpensslSign(stem, content, {"-cades", "-md", "sha256"})));
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(stem) + ": " + row.name);
            const tolvane_testing::ProcessResult stored =
                tolvane_testing::Run({"/usr/bin/python3", cmstest::TestToolPath("cades_tool.py"), "store-signed-attrs",
                                      dir.File("signed.der"), PkiFile(std::string(stem) + ".key"), row.stored,
                                      row.covered, dir.File("row.der")});
            ASSERT_EQ(stored.exitCode, 0) << stored.err;
            const Bytes der = ToBytes(ReadFile(dir.File("row.der")));
            EXPECT_EQ(OpensslVerifies(der, content), row.openssl);

            SignedCms cms(ToBytes(content));
            cms.Decode(der);
            EXPECT_EQ(CodeOf([&] { cms.Verify(none, kPlain); }), row.code);
            EXPECT_EQ(CodeOf([&] { cms.VerifyDigest(none, digest, kPlain); }), row.code);
            SignedCades cades(ToBytes(content));
            cades.Decode(der);
            EXPECT_EQ(CodeOf([&] { cades.Verify(none, SignedCades::cadesTypeNone); }), row.code);
            EXPECT_EQ(CodeOf([&] { cades.VerifyDigest(none, digest, SignedCades::cadesTypeNone); }), row.code);
            SignedCades2 baseline(ToBytes(content));
            baseline.Decode(der);
            EXPECT_EQ(CodeOf([&] { baseline.Verify(none, nullptr, detectedLevel); }), row.code);
            EXPECT_EQ(CodeOf([&] { baseline.VerifyDigest(digest, none, nullptr, detectedLevel); }), row.code);
        }
    }
}

// RFC 5652, section 11: content type, message digest and signing time have
// exactly one value. Each row gives one of them several values and signs
// the message again over the attributes as stored; with one value the same
// edit gives back the message as signed, which both sides accept. OpenSSL's
// verification applies the same rule.
TEST_F(SignedCmsVerifyTest, SingleValuedAttributesWithSeveralValuesFail) {
    const std::string content = "one value each";
    TempDir dir;
    WriteFile(dir.File("content.bin"), content);
    const std::string digest = tolvane_testing::OpensslOutput({"dgst", "-sha256", "-binary", dir.File("content.bin")});
    const struct {
        const char* name;
        const char* oid;
        int values;
        int code;
    } rows[] = {
        {"content type, one value", "1.2.840.113549.1.9.3", 1, 0},
        {"content type, two values", "1.2.840.113549.1.9.3", 2, 142},
        {"message digest, one value", "1.2.840.113549.1.9.4", 1, 0},
        {"message digest, two values", "1.2.840.113549.1.9.4", 2, 114},
        {"signing time, one value", "1.2.840.113549.1.9.5", 1, 0},
        {"signing time, three values", "1.2.840.113549.1.9.5", 3, 124},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes der = Resigned(content, "several-values", {row.oid, std::to_string(row.values)});
        SignedCms cms;
        cms.Decode(der);
        EXPECT_EQ(CodeOf([&] { cms.Verify(OptionNone(), kPlain); }), row.code);
        EXPECT_EQ(cms.GetSignerInfo(0)->GetVerifyStatus(), row.code == 0 ? kSignature | kContentType : 0u);
        EXPECT_EQ(CodeOf([&] { cms.VerifyDigest(OptionNone(), ToBytes(digest), kPlain); }), row.code);
        EXPECT_EQ(OpensslVerifies(der, ""), row.code == 0);
    }
}

TEST_F(SignedCmsVerifyTest, InvalidPssParametersFailTheSignatureAtOnce) {
    // A trailer field other than 1 makes the parameters invalid (RFC 4055,
    // section 3.1): a PSS signature, and a PKCS #1 v1.5 signature relabelled
    // as PSS, both fail; neither may pass as PKCS #1 v1.5.
    const std::string content = "pss parameters";
    for (const bool pss : {true, false}) {
        SCOPED_TRACE(pss ? "PSS signature" : "PKCS #1 v1.5 signature");
        const Bytes original = OpensslSign("rsa", content, false, true, pss);
        SignedCms cms;
        cms.Decode(original);
        EXPECT_EQ(CodeOf([&] { cms.Verify(OptionNone(), kPlain); }), 0);
        const Bytes relabelled = Tampered(original, "pss-trailer");
        SignedCms changed;
        changed.Decode(relabelled);
        EXPECT_EQ(CodeOf([&] { changed.Verify(OptionNone(), kPlain); }), 140);
        EXPECT_EQ(changed.GetSignerInfo(0)->GetVerifyStatus(), 0u);
        EXPECT_FALSE(OpensslVerifies(relabelled, ""));
    }
}

// ---- digests, certificates, options -----------------------------------------------------

TEST_F(SignedCmsVerifyTest, VerifyDigestComparesWithTheMessageDigest) {
    const std::string content = "content hashed elsewhere";
    TempDir dir;
    WriteFile(dir.File("content.bin"), content);
    const std::string digest = tolvane_testing::OpensslOutput({"dgst", "-sha256", "-binary", dir.File("content.bin")});
    ASSERT_EQ(digest.size(), 32u);
    // Without signed attributes the signature is over the digest itself,
    // for RSASSA-PSS with the parameters of the signature algorithm.
    for (const auto& [stem, pss] : {std::make_pair("ec", false), std::make_pair("rsa", true)})
        for (const bool attributes : {true, false}) {
            SCOPED_TRACE(std::string(stem) + (attributes ? " signed attributes" : " no signed attributes"));
            SignedCms cms;
            cms.Decode(OpensslSign(stem, content, true, attributes, pss));
            const struct {
                std::string digest;
                int code;
            } rows[] = {
                {digest, 0},
                {digest.substr(0, 31), attributes ? 136 : 122},
                {"", 121},
            };
            for (const auto& row : rows) {
                EXPECT_EQ(CodeOf([&] { cms.VerifyDigest(OptionNone(), ToBytes(row.digest), kPlain); }), row.code);
                const unsigned int expected = row.code == 0 ? (kSignature | (attributes ? kContentType : 0)) : 0;
                EXPECT_EQ(cms.GetSignerInfo(0)->GetVerifyStatus(), expected);
            }
        }
}

TEST_F(SignedCmsVerifyTest, CertificateStepRunsAfterAFailureAndKeepsTheFirst) {
    const std::string content = "certificate checks";
    X509Certificate root = Cert("root");
    X509Certificate inter = Cert("inter");
    QELCrypt2Lib::X509MemoryStore trust;
    QELCrypt2Lib::X509MemoryStore extra;
    trust.AddCertificate(root);
    extra.AddCertificate(inter);
    QELCrypt2Lib::X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetExtraStore(&extra);
    policy.SetChainBuildMode(QELCrypt2Lib::X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetRevocationOption(QELCrypt2Lib::X509ChainPolicy::revCheckNone);

    // The expired certificate signs with the key of the valid P-256 signer.
    TempDir dir;
    WriteFile(dir.File("content.bin"), content);
    tolvane_testing::OpensslOutput({"cms", "-sign", "-binary", "-nodetach", "-in", dir.File("content.bin"), "-signer",
                                    PkiFile("expired.pem"), "-inkey", PkiFile("ec.key"), "-outform", "DER", "-out",
                                    dir.File("expired.der")});
    const Bytes expired = ToBytes(ReadFile(dir.File("expired.der")));
    const Bytes valid = OpensslSign("rsa", content, false, true, false);
    const Bytes tampered = Tampered(valid, "content");

    VerifierCms chain;
    chain.SetChainPolicy(&policy);
    VerifierCms single;
    single.SetVerifyOption(VerifierCms::cptVerifyCertificate);
    VerifierCms singleWithIssuer = single;
    singleWithIssuer.SetSignerCertificates(qelstd::QELVector<X509Certificate>{inter});
    const VerifierCms byDefault;
    const struct {
        const char* name;
        const Bytes& message;
        const VerifierCms& verifier;
        int code;
        unsigned int bits;
        int chainLength;  // -1: not looked at
    } rows[] = {
        {"whole chain", valid, chain, 0, kSignature | kContentType | kCertificate, 3},
        {"expired, whole chain", expired, chain, 118, kSignature | kContentType, -1},
        {"content changed, whole chain", tampered, chain, 122, kCertificate, 3},
        // A default verifier asks for the chain but has no chain policy.
        {"default verifier", valid, byDefault, 102, kSignature | kContentType, 0},
        // Option 1: the issuer among the message's certificates.
        {"issuer in the message", valid, single, 0, kSignature | kContentType | kCertificate, 0},
        {"issuer from the verifier", expired, singleWithIssuer, 118, kSignature | kContentType, 0},
        {"no issuer anywhere", expired, single, 118, kSignature | kContentType, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SignedCms cms;
        cms.Decode(row.message);
        EXPECT_EQ(CodeOf([&] { cms.Verify(row.verifier, kDetected); }), row.code);
        const SignedCms::SignerInfo* signer = cms.GetSignerInfo(0);
        EXPECT_EQ(signer->GetVerifyStatus(), row.bits);
        const VerificationData* record = signer->GetVerificationData();
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record->verifyTime, nullptr);
        EXPECT_LE(std::labs(*record->verifyTime - static_cast<long>(std::time(nullptr))), 5);
        if (row.chainLength > 0) {
            ASSERT_NE(record->chain, nullptr);
            EXPECT_EQ(record->chain->EnumCertificates().GetSize(), static_cast<size_t>(row.chainLength));
        } else if (row.chainLength == 0) {
            EXPECT_EQ(record->chain, nullptr);
        }
        EXPECT_EQ(signer->GetTimeStampVerificationData(), nullptr);
    }

    // Option 1 without an issuer: the signature check of the certificate
    // itself cannot run; with the issuer the valid certificate passes it.
    SignedCms noChain;
    TempDir noChainDir;
    WriteFile(noChainDir.File("content.bin"), content);
    tolvane_testing::OpensslOutput({"cms", "-sign", "-binary", "-nodetach", "-in", noChainDir.File("content.bin"),
                                    "-signer", PkiFile("rsa.pem"), "-inkey", PkiFile("rsa.key"), "-outform", "DER",
                                    "-out", noChainDir.File("m.der")});
    noChain.Decode(ToBytes(ReadFile(noChainDir.File("m.der"))));
    try {
        noChain.Verify(single, kPlain);
        ADD_FAILURE() << "no issuer, no exception";
    } catch (const CryptException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 102);
        EXPECT_EQ(crypttest::Narrow(e.GetErrorMessage()), "pIssuer=NULL");
    }
    EXPECT_EQ(noChain.GetSignerInfo(0)->GetVerifyStatus(), kSignature | kContentType);
    EXPECT_EQ(CodeOf([&] { noChain.Verify(singleWithIssuer, kPlain); }), 0);
    EXPECT_EQ(noChain.GetSignerInfo(0)->GetVerifyStatus(), kSignature | kContentType | kCertificate);
}

TEST_F(SignedCmsVerifyTest, SignerCertificateFromTheVerifierAndContainerFailures) {
    const std::string content = "no certificates inside";
    const Bytes der = OpensslSign("rsa", content, true, true, false, {"-nocerts"});
    SignedCms cms;
    cms.Decode(der);
    EXPECT_EQ(CodeOf([&] { cms.Verify(OptionNone(), kPlain); }), 139);
    EXPECT_EQ(CodeOf([&] { cms.VerifySignerCertificate(OptionNone()); }), 139);

    VerifierCms verifier = OptionNone();
    verifier.SetSignerCertificates(qelstd::QELVector<X509Certificate>{Cert("ec"), Cert("rsa")});
    // Detached without content: 121, and the certificate step still runs.
    verifier.SetVerifyOption(VerifierCms::cptVerifyCertificate);
    verifier.SetSignerCertificates(qelstd::QELVector<X509Certificate>{Cert("ec"), Cert("rsa"), Cert("inter")});
    EXPECT_EQ(CodeOf([&] { cms.Verify(verifier, kPlain); }), 121);
    EXPECT_EQ(cms.GetSignerInfo(0)->GetVerifyStatus(), kCertificate);
    EXPECT_TRUE(cms.GetSignerInfo(0)->GetCertificate().Equals(Cert("rsa")));

    cms.m_aContent = ToBytes(content);
    EXPECT_EQ(CodeOf([&] { cms.Verify(verifier, kPlain); }), 0);
    EXPECT_EQ(cms.GetSignerInfo(0)->GetVerifyStatus(), kSignature | kContentType | kCertificate);
    // Type 2 on a signer without time stamps verifies like type 1.
    EXPECT_EQ(CodeOf([&] { cms.Verify(verifier, kWithTimeStamps); }), 0);
    EXPECT_EQ(cms.GetSignerInfo(0)->GetTimeStampVerificationData(), nullptr);

    SignedCms empty;
    EXPECT_EQ(CodeOf([&] { empty.Verify(OptionNone(), kPlain); }), 115);
    EXPECT_EQ(CodeOf([&] { empty.VerifyDigest(OptionNone(), ToBytes("x"), kPlain); }), 115);
    EXPECT_EQ(CodeOf([&] { empty.VerifySignerCertificate(OptionNone()); }), 115);
}

TEST(VerifierCmsTest, DefaultsResetAndTheCadesCopy) {
    QELCrypt2Lib::X509ChainPolicy policy;
    VerifierCms cms;
    auto expectDefaults = [](const VerifierCms& v) {
        EXPECT_EQ(v.GetVerifyOption(), VerifierCms::cptVerifyWholeChain);
        EXPECT_EQ(v.GetVerifyTime(), 0);
        EXPECT_TRUE(v.GetSignerCertificates().IsEmpty());
        EXPECT_EQ(v.GetChainPolicy(), nullptr);
        EXPECT_TRUE(v.GetCompareTimeStampTime());
    };
    expectDefaults(cms);
    cms.SetVerifyOption(VerifierCms::cptVerifyNone);
    cms.SetVerifyTime(1700000000);
    cms.SetSignerCertificates(qelstd::QELVector<X509Certificate>{X509Certificate()});
    cms.SetChainPolicy(&policy);
    cms.SetCompareTimeStampTime(false);

    VerifierCades cades(cms);
    EXPECT_EQ(cades.GetVerifyOption(), VerifierCms::cptVerifyNone);
    EXPECT_EQ(cades.GetVerifyTime(), 1700000000);
    EXPECT_EQ(cades.GetSignerCertificates().GetSize(), 1u);
    EXPECT_EQ(cades.GetChainPolicy(), &policy);
    EXPECT_FALSE(cades.GetCompareTimeStampTime());
    EXPECT_FALSE(cades.GetVerifySignaturePolicy());
    EXPECT_EQ(cades.GetSignaturePolicy(), nullptr);
    EXPECT_EQ(cades.GetSignaturePolicyProvider(), nullptr);
    EXPECT_EQ(cades.GetSignaturePolicyOverrides(), nullptr);

    cades.SetVerifySignaturePolicy(true);
    VerifierCms& base = cades;
    base.Reset();  // virtual: the CAdES members too
    expectDefaults(cades);
    EXPECT_FALSE(cades.GetVerifySignaturePolicy());
    cms.Reset();
    expectDefaults(cms);
}

// ---- signature time stamps --------------------------------------------------------------

// A signer whose token check is replaced: tokens whose time is in `fail`
// fail with the code given there, the others pass.
class ScriptedSigner : public SignedCms::SignerInfo {
public:
    ScriptedSigner(const SignedCms& cms, std::vector<std::pair<time_t, int>> fail)
        : SignedCms::SignerInfo(&cms, cms.GetSignerInfo(0)->GetSigner(),
                                cms.GetSignerInfo(0)->GetCertificate().GetX509()),
          m_fail(std::move(fail)) {}

    void VerifySignatureTimeStamp(TimeStampVerificationData* record, const Bytes& signatureValue,
                                  const VerifierCms&) override {
        ASSERT_NE(record->verifyTime, nullptr);
        EXPECT_EQ(signatureValue, GetSignatureValue());
        checked.push_back(record->timestamp->GetTime());
        for (const auto& [time, code] : m_fail)
            if (time == record->timestamp->GetTime())
                CryptException::Throw(code, L"scripted");
    }

    std::vector<time_t> checked;

private:
    std::vector<std::pair<time_t, int>> m_fail;
};

class TimeStampTest : public SignedCmsVerifyTest {
protected:
    void SetUp() override { client.m_eHashAlg = QELTsp2Lib::TspHash::tspHashSHA256; }

    // A P-256 signature with signed attributes and, from the test
    // authority, one time stamp per entry of `times` in that order.
    void SignWithTimeStamps(const std::vector<time_t>& times) {
        const std::string pem = ReadFile(PkiFile("ec.key"));
        QELCrypt2Lib::CryptKeyEC key;
        key.ImportPEM(pem.c_str(), static_cast<const char*>(nullptr));
        X509Certificate certificate = Cert("ec");
        certificate.SetPrivateKey(&key);
        QELCrypt2Lib::SignerCms signer(certificate);
        signer.m_bSignedAttributes = 1;
        signer.m_eIncludeCertificates = QELCrypt2Lib::SignerCms::cptIncludeSignerOnly;
        signer.m_pTspClient = &client;
        cms.m_aContent = ToBytes("time-stamped content");
        tsa.SetTime(times.front());
        cms.Sign(signer, kWithTimeStamps, false);
        for (size_t i = 1; i < times.size(); ++i) {
            tsa.SetTime(times[i]);
            cms.GetSignerInfo(0)->AddTimeStamp(&client);
        }
        // Read again, so the view holds every token.
        const Bytes der = cms.Encode();
        cms.Decode(der);
    }

    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client{tsa};
    SignedCms cms;
};

TEST_F(TimeStampTest, TypeTwoAddsATokenOverTheSignatureValueThatOpensslAccepts) {
    SignWithTimeStamps({1767225600});
    const SignedCms::SignerInfo* signer = cms.GetSignerInfo(0);
    ASSERT_EQ(signer->GetCmsType(), kWithTimeStamps);
    ASSERT_EQ(signer->GetSignatureTimeStamps().GetSize(), 1u);
    const TimeStampAttribute& attribute = signer->GetSignatureTimeStamps()[0];
    EXPECT_EQ(attribute.GetOID(), "1.2.840.113549.1.9.16.2.14");
    EXPECT_EQ(attribute.m_TimeStamp.GetTime(), 1767225600);

    TempDir dir;
    WriteFile(dir.File("signature.bin"), ToString(signer->GetSignatureValue()));
    const std::string dgst =
        tolvane_testing::OpensslOutput({"dgst", "-sha256", "-r", dir.File("signature.bin")}).substr(0, 64);
    const auto& imprint = attribute.m_TimeStamp.GetMessageImprint();
    EXPECT_EQ(imprint.m_eHashAlg, QELTsp2Lib::TspHash::tspHashSHA256);
    std::string imprintHex;
    for (unsigned char c : imprint.m_aHashedMessage.GetVector()) {
        static const char digits[] = "0123456789abcdef";
        imprintHex += digits[c >> 4];
        imprintHex += digits[c & 15];
    }
    EXPECT_EQ(imprintHex, dgst);

    WriteFile(dir.File("token.der"), ToString(attribute.GetValue()));
    const tolvane_testing::ProcessResult verified =
        tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", dgst, "-token_in", "-in", dir.File("token.der"),
                              "-CAfile", tsa.Root().pemPath, "-untrusted", tsa.TsaCert().pemPath});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("Verification: OK"), std::string::npos) << verified.out;
}

TEST_F(TimeStampTest, NewestVerifiedTokenCarriesTheResultAndTheListIsSorted) {
    const time_t older = 1767225600, newer = 1767229200;
    SignWithTimeStamps({newer, older});
    ASSERT_EQ(cms.GetSignerInfo(0)->GetSignatureTimeStamps().GetSize(), 2u);
    const VerifierCms verifier = OptionNone();
    const struct {
        const char* name;
        std::vector<std::pair<time_t, int>> fail;
        int code;  // 0: passes
        unsigned int bits;
        time_t recorded;
        std::vector<time_t> checked;
    } rows[] = {
        {"newest passes", {}, 0, kSignature | kContentType | kTimeStamps, newer, {newer}},
        {"newest fails", {{newer, 122}}, 0, kSignature | kContentType | kTimeStamps, older, {newer, older}},
        // Both fail: the older one's failure is reported.
        {"both fail", {{newer, 122}, {older, 158}}, 158, kSignature | kContentType, older, {newer, older}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedSigner signer(cms, row.fail);
        try {
            signer.Verify(verifier, kDetected);
            EXPECT_EQ(row.code, 0);
        } catch (const TimeStampException& e) {
            EXPECT_EQ(e.GetErrorNumber(), row.code);
            EXPECT_EQ(e.GetAttribute(), nullptr);
        }
        EXPECT_EQ(signer.checked, row.checked);
        EXPECT_EQ(signer.GetVerifyStatus(), row.bits);
        const TimeStampVerificationData* record = signer.GetTimeStampVerificationData();
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record->timestamp, nullptr);
        EXPECT_EQ(record->timestamp->GetTime(), row.recorded);
        ASSERT_NE(record->verifyTime, nullptr);
        const auto& list = signer.GetSignatureTimeStamps();
        EXPECT_EQ(list[0].m_TimeStamp.GetTime(), older);
        EXPECT_EQ(list[1].m_TimeStamp.GetTime(), newer);

        // Type 1 ignores the time stamps.
        signer.checked.clear();
        EXPECT_EQ(CodeOf([&] { signer.Verify(verifier, kPlain); }), 0);
        EXPECT_TRUE(signer.checked.empty());
        EXPECT_EQ(signer.GetTimeStampVerificationData(), nullptr);
    }

    // The library's own token check over the real tokens: at a verify time
    // between the two, the newer token is later than that time (158) and
    // the older one verifies; before both, the older one's 158 is reported.
    SignedCms::SignerInfo* plain = cms.GetSignerInfo(0);
    VerifierCms between = OptionNone();
    between.SetVerifyTime(older + 60);
    EXPECT_EQ(CodeOf([&] { plain->Verify(between, kDetected); }), 0);
    EXPECT_EQ(plain->GetVerifyStatus(), kSignature | kContentType | kTimeStamps);
    ASSERT_NE(plain->GetTimeStampVerificationData(), nullptr);
    EXPECT_EQ(plain->GetTimeStampVerificationData()->timestamp->GetTime(), older);
    VerifierCms before = OptionNone();
    before.SetVerifyTime(older - 1);
    try {
        plain->Verify(before, kDetected);
        ADD_FAILURE() << "both tokens are later than the verify time";
    } catch (const TimeStampException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 158);
    }
    EXPECT_EQ(plain->GetVerifyStatus(), kSignature | kContentType);
}

TEST_F(TimeStampTest, NothingCheckedIsNoSuccess) {
    SignWithTimeStamps({1767225600});
    SignedCms::SignerInfo* signer = cms.GetSignerInfo(0);
    const VerifierCms verifier = OptionNone();

    // Entries without a value are skipped; when that is every entry, no time
    // stamp verified.
    qelstd::QELVector<TimeStampAttribute> skipped{TimeStampAttribute(), TimeStampAttribute()};
    long time = 1767225600;
    try {
        signer->VerifySignatureTimeStamps(skipped, verifier, time);
        ADD_FAILURE() << "every entry skipped, no exception";
    } catch (const TimeStampException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 109);
    }
    qelstd::QELVector<TimeStampAttribute> none;
    EXPECT_EQ(crypttest::FailureOf([&] { signer->VerifySignatureTimeStamps(none, verifier, time); }),
              L"102 SignedCms::SignerInfo - attrs.IsEmpty()");

    // The token check needs a record with a verify time and a token.
    TimeStampVerificationData record;
    const Bytes& value = signer->GetSignatureValue();
    EXPECT_EQ(crypttest::FailureOf([&] { signer->VerifySignatureTimeStamp(nullptr, value, verifier); }),
              L"102 VerifySignatureTimeStamp - data == NULL");
    EXPECT_EQ(crypttest::FailureOf([&] { signer->VerifySignatureTimeStamp(&record, value, verifier); }),
              L"102 VerifySignatureTimeStamp - data->verifyTime == NULL");
    record.SetVerifyTime(&time);
    EXPECT_EQ(crypttest::FailureOf([&] { signer->VerifySignatureTimeStamp(&record, value, verifier); }),
              L"102 VerifySignatureTimeStamp - data->timestamp == NULL");
}

TEST_F(TimeStampTest, CopiesWriteIntoTheSameSignerAttribute) {
    SignWithTimeStamps({1767225600});
    const Bytes oldToken = cms.GetSignerInfo(0)->GetSignatureTimeStamps()[0].GetValue();
    tsa.SetTime(1767312000);
    const Bytes newToken = client.TimeStamp(ToBytes(std::string(32, '\x11')), false).Encode(false);
    ASSERT_NE(newToken, oldToken);

    TimeStampAttribute copy(cms.GetSignerInfo(0)->GetSignatureTimeStamps()[0]);
    copy.SetValue(newToken);
    EXPECT_EQ(copy.GetValue(), oldToken);  // the own copy keeps the old token

    SignedCms reread;
    reread.Decode(cms.Encode());
    const TimeStampAttribute& written = reread.GetSignerInfo(0)->GetSignatureTimeStamps()[0];
    EXPECT_EQ(written.GetValue(), newToken);
    EXPECT_EQ(written.m_TimeStamp.GetTime(), 1767312000);

    // Made from bytes or by a factory: no signer to write into.
    TimeStampAttribute fromBytes(written.Encode());
    EXPECT_EQ(CodeOf([&] { fromBytes.SetValue(oldToken); }), 102);
    TimeStampAttribute made = TimeStampAttribute::CreateFromToken(TimeStampAttribute::timeStampTypeArchiveV2, oldToken);
    TimeStampAttribute assigned;
    assigned = made;
    EXPECT_EQ(CodeOf([&] { assigned.SetValue(newToken); }), 102);
    EXPECT_EQ(assigned.GetOID(), "1.2.840.113549.1.9.16.2.48");
}

TEST_F(TimeStampTest, AttributeDecodeFactoriesAndOrder) {
    tsa.SetTime(1767225600);
    const Bytes token = client.TimeStamp(ToBytes(std::string(32, '\x22')), false).Encode(false);
    tsa.SetTime(1767225601);
    const Bytes later = client.TimeStamp(ToBytes(std::string(32, '\x22')), false).Encode(false);

    // Every kind decodes the same; another value counts as the signature kind.
    const struct {
        int type;
        const char* oid;
    } kinds[] = {{0, "1.2.840.113549.1.9.16.2.14"},
                 {1, "1.2.840.113549.1.9.16.2.48"},
                 {2, "0.4.0.1733.2.4"},
                 {7, "1.2.840.113549.1.9.16.2.14"}};
    for (const auto& kind : kinds) {
        const TimeStampAttribute made = TimeStampAttribute::CreateFromToken(
            static_cast<TimeStampAttribute::cptTimeStampAttributeType>(kind.type), token);
        EXPECT_EQ(made.GetOID(), kind.oid);
        const TimeStampAttribute decoded(made.Encode());
        EXPECT_EQ(decoded.GetValue(), token);
        EXPECT_EQ(decoded.m_TimeStamp.GetTime(), 1767225600);
        EXPECT_FALSE(decoded.IsSigned());
    }

    // Attributes that are no time stamps, through asn1crypto's encoding.
    TempDir dir;
    auto attributeDer = [&](const std::string& oid, const std::string& values) {
        const tolvane_testing::ProcessResult r = tolvane_testing::Run(
            {"/usr/bin/python3", "-c",
             "import sys; from asn1crypto import core; v = bytes.fromhex(sys.argv[2]); "
             "sys.stdout.write((core.ObjectIdentifier(sys.argv[1]).dump() + core.SetOf(contents=v).dump()).hex())",
             oid, values});
        const std::string body = crypttest::Trim(r.out);
        std::string bytes;
        for (size_t i = 0; i + 1 < body.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(body.substr(i, 2), nullptr, 16)));
        std::string der = "\x30";
        if (bytes.size() < 128) {
            der.push_back(static_cast<char>(bytes.size()));
        } else {
            der += "\x82";
            der.push_back(static_cast<char>(bytes.size() >> 8));
            der.push_back(static_cast<char>(bytes.size() & 0xff));
        }
        return ToBytes(der + bytes);
    };
    std::string tokenHex;
    for (unsigned char c : token.GetVector()) {
        static const char digits[] = "0123456789abcdef";
        tokenHex += digits[c >> 4];
        tokenHex += digits[c & 15];
    }
    const struct {
        const char* name;
        Bytes der;
        int code;
    } bad[] = {
        {"signing time", attributeDer("1.2.840.113549.1.9.5", "170d3234303130313030303030305a"), 109},
        {"two tokens", attributeDer("1.2.840.113549.1.9.16.2.14", tokenHex + tokenHex), 109},
        {"an OCTET STRING", attributeDer("1.2.840.113549.1.9.16.2.14", "0401ff"), 109},
        {"no attribute", ToBytes("\x04\x01\xff"), 109},
        {"empty", Bytes(), 102},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        TimeStampAttribute attribute;
        EXPECT_EQ(CodeOf([&] { attribute.Decode(row.der); }), row.code);
    }
    EXPECT_EQ(CodeOf([&] { TimeStampAttribute().Decode(static_cast<const X509_ATTRIBUTE*>(nullptr)); }), 102);
    // An empty token has no encoding: the time-stamp library says so itself.
    EXPECT_THROW(
        TimeStampAttribute::CreateFromTimeStamp(TimeStampAttribute::timeStampTypeSignature, QELTsp2Lib::TspTimeStamp()),
        QELTsp2Lib::TspException);
    EXPECT_THROW(TimeStampAttribute::CreateFromToken(TimeStampAttribute::timeStampTypeSignature,
                                                     ToBytes(std::string("\x30\x00", 2))),
                 QELTsp2Lib::TspException);

    const TimeStampAttribute first =
        TimeStampAttribute::CreateFromToken(TimeStampAttribute::timeStampTypeSignature, token);
    const TimeStampAttribute second =
        TimeStampAttribute::CreateFromToken(TimeStampAttribute::timeStampTypeSignature, later);
    EXPECT_EQ(TimeStampAttribute::CompareByTime(&first, &second), -1);
    EXPECT_EQ(TimeStampAttribute::CompareByTime(&second, &first), 1);
    EXPECT_EQ(TimeStampAttribute::CompareByTime(&first, &first), 0);
    EXPECT_EQ(crypttest::FailureOf([&] { TimeStampAttribute::CompareByTime(nullptr, nullptr); }),
              L"102 pAttr1 is null");
    EXPECT_EQ(crypttest::FailureOf([&] { TimeStampAttribute::CompareByTime(&first, nullptr); }), L"102 pAttr2 is null");
    EXPECT_EQ(crypttest::FailureOf([&] { TimeStampAttribute().Verify(token, VerifierCades(), nullptr, nullptr); }),
              L"152 TimeStampAttribute - GetValue().IsEmpty()");
}

// ---- result records ---------------------------------------------------------------------

TEST(VerificationDataTest, CopiesOwnTheirValuesAndClonesKeepExceptionClasses) {
    TimeStampVerificationData record;
    const long time = 1767225600;
    record.SetVerifyTime(&time);
    QELTsp2Lib::TspTimeStamp token;
    record.SetTimeStamp(&token);

    const QELTsp2Lib::TspException tsp(120, L"tsp");
    const QELOcsp2Lib::OcspException ocsp(111, L"ocsp");
    const QELCrypt2Lib::TimeStampOcspException timeStampOcsp(nullptr, 111, L"ts-ocsp");
    const TimeStampException timeStamp(nullptr, 158, L"ts");
    const CryptException crypt(122, L"crypt");
    const struct {
        const char* name;
        const qelstd::QELException& e;
        bool isTsp, isOcsp, isTimeStampOcsp, isTimeStamp;
    } rows[] = {
        {"TspException", tsp, true, false, false, false},
        {"OcspException", ocsp, false, true, false, false},
        {"TimeStampOcspException becomes OcspException", timeStampOcsp, false, true, false, false},
        {"TimeStampException", timeStamp, false, false, false, true},
        {"CryptException", crypt, false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        record.SetException(&row.e);
        const std::unique_ptr<TimeStampVerificationData> copy(record.Clone());
        TimeStampVerificationData assigned;
        assigned = *copy;
        for (const TimeStampVerificationData* r : {copy.get(), &assigned}) {
            ASSERT_NE(r->exception, nullptr);
            EXPECT_NE(r->exception, record.exception);
            EXPECT_EQ(r->exception->GetErrorNumber(), row.e.GetErrorNumber());
            EXPECT_EQ(r->exception->GetErrorMessage(), row.e.GetErrorMessage());
            EXPECT_EQ(r->exception->GetErrorDescription(), row.e.GetErrorDescription());
            EXPECT_EQ(dynamic_cast<const QELTsp2Lib::TspException*>(r->exception) != nullptr, row.isTsp);
            EXPECT_EQ(dynamic_cast<const QELOcsp2Lib::OcspException*>(r->exception) != nullptr, row.isOcsp);
            EXPECT_EQ(dynamic_cast<const QELCrypt2Lib::TimeStampOcspException*>(r->exception) != nullptr,
                      row.isTimeStampOcsp);
            EXPECT_EQ(dynamic_cast<const TimeStampException*>(r->exception) != nullptr, row.isTimeStamp);
            ASSERT_NE(r->verifyTime, nullptr);
            EXPECT_NE(r->verifyTime, record.verifyTime);
            EXPECT_EQ(*r->verifyTime, time);
            ASSERT_NE(r->timestamp, nullptr);
            EXPECT_NE(r->timestamp, record.timestamp);
        }
    }

    // Through the base: a plain record with the base values only.
    const VerificationData& base = record;
    const std::unique_ptr<VerificationData> plain(base.Clone());
    EXPECT_EQ(dynamic_cast<TimeStampVerificationData*>(plain.get()), nullptr);
    ASSERT_NE(plain->verifyTime, nullptr);
    EXPECT_EQ(*plain->verifyTime, time);

    // Null releases.
    record.SetVerifyTime(nullptr);
    record.SetTimeStamp(nullptr);
    record.SetException(nullptr);
    record.SetChain(nullptr);
    record.SetSignaturePolicy(nullptr);
    EXPECT_EQ(record.verifyTime, nullptr);
    EXPECT_EQ(record.timestamp, nullptr);
    EXPECT_EQ(record.exception, nullptr);
    EXPECT_EQ(record.chain, nullptr);
    EXPECT_EQ(record.signaturePolicy, nullptr);
}

}  // namespace
