// Attributes whose value does not decode, in messages of `openssl cms
// -sign` changed with python3-asn1crypto (malformed_attr_tool.py): the
// three containers decode them, keep the attribute as stored (in their
// encoding too), verify what does not use it, and raise its failure where
// it is used, with the status bits of the checks that passed. `openssl cms
// -verify` shows that the messages are otherwise valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "CmsTestSupport.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELTsp2/TspException.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"

namespace {

using cmstest::Bytes;
using crypttest::CodeOf;
using QELCrypt2Lib::SignedCades;
using QELCrypt2Lib::SignedCades2;
using QELCrypt2Lib::SignedCms;
using QELCrypt2Lib::TimeStampAttribute;
using QELCrypt2Lib::VerifierCades;
using QELCrypt2Lib::VerifierCms;
using QELCrypt2Lib::X509Attribute;

// The initializer runs during static initialization, before main starts any test. The variable is
// not read afterwards, hence maybe_unused.
[[maybe_unused]] const bool kNeedsPython = tolvane_testing::RequireBeforeTests(tolvane_testing::PythonToolNeeds());

const char kContent[] = "kept attributes";
// Attribute types passed to the tool as dotted object identifiers. These four are unsigned
// attributes, so appending one leaves the signer's signature over the signed attributes valid.
const char kSignatureTimeStamp[] = "1.2.840.113549.1.9.16.2.14";
const char kArchiveV2[] = "1.2.840.113549.1.9.16.2.48";
const char kArchiveV3[] = "0.4.0.1733.2.4";
const char kRevocationValues[] = "1.2.840.113549.1.9.16.2.24";

// One bit per passed check. Where GetVerifyStatus() is compared for equality with an OR of these,
// a bit too many fails the test just as a missing one does.
const unsigned int kSignature = SignedCms::SignerInfo::cptVerifiedSignature;
const unsigned int kContentType = SignedCms::SignerInfo::cptVerifiedContentType;
const unsigned int kTimeStamps = SignedCms::SignerInfo::cptVerifiedSignatureTimeStamps;
const unsigned int kSigningCert = SignedCades::SignerInfo::cptVerifiedSigningCertificate;
const unsigned int kArchive = SignedCades2::SignerInfo::cptVerifiedArchiveTimeStamps;

// args[0] is the subcommand and also names the failing step in the exception, so args must not be
// empty. What the tool prints is returned trimmed, which lets a row pass the hex straight to
// FromHex.
std::string Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", cmstest::TestToolPath("malformed_attr_tool.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult r = tolvane_testing::Run(argv);
    if (r.exitCode != 0)
        throw std::runtime_error("malformed_attr_tool.py " + args[0] + ": " + r.err);
    return crypttest::Trim(r.out);
}

// Two digits make one byte: "020105" gives 02 01 05. An odd last digit is dropped by the loop
// condition, and an empty string gives an empty array, which Contains then rejects.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.Add(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// std::search finds an empty needle at the very start, so without the IsEmpty check a tool that
// printed nothing would count as found.
bool Contains(const Bytes& haystack, const Bytes& needle) {
    return !needle.IsEmpty() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The number of the library exception the kept attribute raises.
int KeptCode(const X509Attribute& attribute) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns int.
    EXPECT_TRUE(attribute.IsMalformed());
    return CodeOf([&] { attribute.RaiseDecodeFailure(); });
}

// With cptVerifyNone the result turns on the signature and the attributes. The verifier is
// returned by value, so the row loop can switch the policy check on for its own object while other
// calls keep it as made here.
VerifierCades NoCertificateCheck() {
    VerifierCades verifier;
    verifier.SetVerifyOption(VerifierCms::cptVerifyNone);
    return verifier;
}

// Rows with the same expectations share a kind: three malformed signature time stamps are one
// kind, two malformed policies another.
enum class Kind { SignatureTimeStamp, ArchiveV2, ArchiveV3, RevocationValues, ContentHints, Policy };

// gtest builds a new fixture object for each test, so the directory and the token are made afresh.
// SetUp leaves bes.der, token.der and t.der there for the rows to start from.
class KeptAttributeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        cmstest::Pki();
    }

    void SetUp() override {
        // -nodetach embeds the content, and -cades adds the ESS signing certificate attribute, on
        // which the kSigningCert bit and OpenSSL's own -cades verification depend.
        const Bytes bes = cmstest::OpensslSign("rsa", kContent, {"-nodetach", "-cades"});
        Write("bes.der", bes);
        // A signature time stamp over the signature value (RFC 3161,
        // appendix A) from OpenSSL's responder.
        SignedCms read;
        read.Decode(bes);
        Bytes digest;
        QELCrypt2Lib::CryptHash hash(QELCrypt2Lib::CryptHash::cptHashSHA256);
        hash.Update(read.GetSignerInfo(0)->GetSignatureValue());
        hash.Finish(digest);
        // Must name the algorithm the digest above was made with: the client gets a finished
        // digest, and a token records the algorithm beside it.
        client.m_eHashAlg = QELTsp2Lib::TspHash::tspHashSHA256;
        token = client.TimeStamp(digest, false).Encode(false);
        Write("token.der", token);
        // t.der is bes.der with a valid signature time stamp on signer 0. The "@" marks a value
        // read from a file, where the rows below give the value as hex. Rows built on t.der
        // therefore still earn the kTimeStamps bit.
        Tool({"append", dir.File("bes.der"), "0", dir.File("t.der"), kSignatureTimeStamp, "@" + dir.File("token.der")});
    }

    void Write(const std::string& name, const Bytes& bytes) const {
        tolvane_testing::WriteFile(dir.File(name), crypttest::S(bytes));
    }
    Bytes Read(const std::string& name) const { return cmstest::BytesOf(tolvane_testing::ReadFile(dir.File(name))); }

    // The token inside an OCTET STRING, as the value of an attribute.
    std::string WrappedTokenValue() const {
        Bytes octets;
        // 0x04 is the DER tag of an OCTET STRING. The token's bytes stay intact inside it, so what
        // does not decode is the outer type alone.
        octets.Add(0x04);
        // 0x82 says that two length bytes follow, high byte first: a token of 4660 bytes (0x1234)
        // gives 04 82 12 34. This is correct DER for sizes from 256 to 65535.
        octets.Add(0x82);
        octets.Add(static_cast<unsigned char>(token.GetSize() >> 8));
        octets.Add(static_cast<unsigned char>(token.GetSize() & 0xff));
        octets.GetVector().insert(octets.end(), token.begin(), token.end());
        return cmstest::HexOf(octets);
    }

    // A signed attribute of the tool's KIND added to the BES message and the
    // signed attributes signed again with the signer's key.
    void AddSigned(const std::string& kind, const std::string& out) const {
        // attr.der is left in the directory on purpose: the rows read it back as the exact bytes
        // the containers have to keep.
        Tool({"signed-attr", kind, dir.File("attr.der")});
        // The signature covers the signed attributes, so adding one without signing again would
        // break it, and the row would fail for the wrong reason. Tool() is bound to the other
        // script, hence the separate run and exit check.
        const tolvane_testing::ProcessResult r = tolvane_testing::Run(
            {"/usr/bin/python3", cmstest::TestToolPath("cades_verify_tool.py"), "add-signed", dir.File("bes.der"),
             dir.File("attr.der"), cmstest::PkiFile("rsa.key"), dir.File(out)});
        if (r.exitCode != 0)
            throw std::runtime_error("add-signed: " + r.err);
    }

    tolvane_testing::TempDir dir;
    // Declared before client, which is constructed from it: members are initialized in the order
    // of their declaration and destroyed in reverse.
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client{tsa};
    Bytes token;
};

// Each row writes one malformed message, which then goes through SignedCms, SignedCades and
// SignedCades2 in turn. Expected codes are 0 where the attribute is not used and the attribute's
// own failure where it is: 109 or 101, or the time-stamp library's number for the SEQUENCE that is
// no token.
TEST_F(KeptAttributeTest, EveryContainerDecodesKeepsAndRaisesOnlyWhereUsed) {
    struct Row {
        const char* name;
        Kind kind;
        std::function<std::string()> make;  // writes m.der, gives the attribute's DER (hex)
    };
    const std::string t = dir.File("t.der"), m = dir.File("m.der");
    const Row rows[] = {
        {"signature time stamp in an OCTET STRING", Kind::SignatureTimeStamp,
         [&] {
             // Rewraps the token already in t.der and adds no second attribute, so exactly one
             // time stamp is expected below.
             return Tool({"wrap-token", t, "0", m, kSignatureTimeStamp});
         }},
        {"signature time stamp holding an INTEGER", Kind::SignatureTimeStamp,
         [&] {
             // 02 01 05 is the INTEGER 5: well-formed DER, but not the SEQUENCE that a token
             // starts with.
             return Tool({"append", dir.File("bes.der"), "0", m, kSignatureTimeStamp, "020105"});
         }},
        {"signature time stamp holding a SEQUENCE that is no token", Kind::SignatureTimeStamp,
         [&] {
             // The same INTEGER inside a SEQUENCE of three bytes. The outer tag is now right, so
             // decoding gets as far as the time-stamp library and fails there.
             return Tool({"append", dir.File("bes.der"), "0", m, kSignatureTimeStamp, "3003020105"});
         }},
        {"archive time stamp v2 in an OCTET STRING", Kind::ArchiveV2,
         [&] {
             return Tool({"append", t, "0", m, kArchiveV2, WrappedTokenValue()});
         }},
        {"archive time stamp v3 in an OCTET STRING", Kind::ArchiveV3,
         [&] {
             return Tool({"append", t, "0", m, kArchiveV3, WrappedTokenValue()});
         }},
        {"revocation values as an OCTET STRING", Kind::RevocationValues,
         [&] {
             // An OCTET STRING holding the three bytes 01 02 03.
             return Tool({"append", t, "0", m, kRevocationValues, "0403010203"});
         }},
        {"content-hints description as an OCTET STRING", Kind::ContentHints,
         [&] {
             // Built on bes.der through AddSigned, so this message and the policy ones have no
             // signature time stamp, and kTimeStamps is not expected for them.
             AddSigned("hints-octets", "m.der");
             return cmstest::HexOf(Read("attr.der"));
         }},
        {"policy URI as a UTF8String", Kind::Policy,
         [&] {
             AddSigned("policy-utf8-uri", "m.der");
             return cmstest::HexOf(Read("attr.der"));
         }},
        {"policy qualifiers as a SET", Kind::Policy,
         [&] {
             AddSigned("policy-qualifier-set", "m.der");
             return cmstest::HexOf(Read("attr.der"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // make() has to run before m.der is read, since it writes that file; the rows reuse the
        // name and overwrite it.
        const Bytes stored = FromHex(row.make());
        const Bytes message = Read("m.der");
        // Shows that the malformed attribute really is in the message. Without this, the later
        // checks on stored could not tell a kept attribute from one that was never there.
        ASSERT_TRUE(Contains(message, stored));
        // Otherwise valid: OpenSSL checks the signature and the ESS signing
        // certificate, not the unsigned attributes.
        const tolvane_testing::ProcessResult oracle = cmstest::OpensslVerify(message, "", {"-cades"});
        EXPECT_EQ(oracle.exitCode, 0) << oracle.err;

        // SignedCms reads the signature time stamps only.
        SignedCms cms;
        ASSERT_EQ(CodeOf([&] { cms.Decode(message); }), 0);
        SignedCms::SignerInfo& plain = *cms.GetSignerInfo(0);
        // Containment is checked here, while the two CAdES containers below must give back the
        // whole message byte for byte.
        EXPECT_TRUE(Contains(cms.Encode(), stored));
        EXPECT_EQ(cmstest::OpensslVerify(cms.Encode(), "", {"-cades"}).exitCode, 0);
        // The plain type does not ask for time stamps, so the broken one goes unused and
        // verification passes.
        EXPECT_EQ(CodeOf([&] { cms.Verify(NoCertificateCheck(), SignedCms::cptCmsTypeCms); }), 0);
        EXPECT_EQ(plain.GetVerifyStatus(), kSignature | kContentType);
        if (row.kind == Kind::SignatureTimeStamp) {
            ASSERT_EQ(plain.GetSignatureTimeStamps().GetSize(), 1u);
            const TimeStampAttribute& kept = plain.GetSignatureTimeStamps()[0];
            EXPECT_EQ(kept.Encode(), stored);
            // The type follows from the attribute being present, not from its value being
            // decodable.
            EXPECT_EQ(plain.GetCmsType(), SignedCms::cptCmsTypeCmsTimeStamp);
            EXPECT_EQ(kept.m_TimeStamp.GetTime(), 0);
            // 109 for a value that is no SEQUENCE; the time-stamp library's
            // own failure for a SEQUENCE that is no token.
            const int code = KeptCode(kept);
            // KeptCode gives just the number, so the failure is raised a second time to see its
            // class. The catch for TspException comes first, and the catch-all swallows the
            // library's other exceptions.
            bool timeStampLibrary = false;
            try {
                kept.RaiseDecodeFailure();
            } catch (const QELTsp2Lib::TspException&) {
                timeStampLibrary = true;
            } catch (...) {
            }
            // The expectation hangs on the words "no token" in the row's name, so renaming that
            // row or using the words in another one changes what is tested.
            EXPECT_EQ(timeStampLibrary, std::string(row.name).find("no token") != std::string::npos);
            if (!timeStampLibrary) {
                EXPECT_EQ(code, 109);
            }
            EXPECT_EQ(CodeOf([&] { cms.Verify(NoCertificateCheck(), SignedCms::cptCmsTypeCmsTimeStamp); }), code);
            // The bits of the checks that passed before the failure survive it; kTimeStamps stays
            // clear.
            EXPECT_EQ(plain.GetVerifyStatus(), kSignature | kContentType);
        } else if (row.kind != Kind::ContentHints && row.kind != Kind::Policy) {
            // These messages come from t.der, whose valid signature time stamp is unaffected by
            // the malformed attribute next to it.
            EXPECT_EQ(CodeOf([&] { cms.Verify(NoCertificateCheck(), SignedCms::cptCmsTypeCmsTimeStamp); }), 0);
            EXPECT_EQ(plain.GetVerifyStatus(), kSignature | kContentType | kTimeStamps);
        }

        // SignedCades: all its attributes, at the detected level.
        SignedCades cades;
        ASSERT_EQ(CodeOf([&] { cades.Decode(message); }), 0);
        EXPECT_EQ(cades.Encode(), message);
        SignedCades::SignerInfo& signer = *cades.GetSignerInfo(0);
        VerifierCades withPolicy = NoCertificateCheck();
        // The policy attribute counts as used when this is on: the policy rows expect 109 with it
        // and 0 without it.
        withPolicy.SetVerifySignaturePolicy(true);
        const int cadesCode = CodeOf([&] { cades.Verify(withPolicy, SignedCades::cadesTypeNone); });
        switch (row.kind) {
        case Kind::SignatureTimeStamp:
            // The expected code is taken from the attribute itself, because the rows of this kind
            // do not fail with the same number.
            EXPECT_EQ(cadesCode, KeptCode(signer.GetSignatureTimeStamps()[0]));
            EXPECT_EQ(signer.GetVerifyStatus(), kSignature | kContentType | kSigningCert);
            break;
        case Kind::ArchiveV2: {
            ASSERT_EQ(signer.GetArchiveTimeStampsV2().GetSize(), 1u);
            const TimeStampAttribute& kept = signer.GetArchiveTimeStampsV2()[0];
            EXPECT_EQ(kept.Encode(), stored);
            EXPECT_EQ(KeptCode(kept), 109);
            // Verifying this attribute directly raises its decode failure, while the verification
            // of the whole message above passed without it.
            EXPECT_EQ(CodeOf([&] { kept.Verify(token, withPolicy, nullptr, nullptr); }), 109);
            EXPECT_EQ(cadesCode, 0);
            EXPECT_EQ(signer.GetVerifyStatus(), kSignature | kContentType | kSigningCert | kTimeStamps);
            break;
        }
        case Kind::RevocationValues:
            // Read as it always was: a value that does not unpack holds no
            // values, and the level stays T.
            EXPECT_FALSE(signer.GetRevocationValues().IsMalformed());
            EXPECT_EQ(signer.GetRevocationValues().Encode(), stored);
            EXPECT_TRUE(signer.GetRevocationValues().GetCrls().IsEmpty());
            EXPECT_EQ(signer.GetCadesType(), SignedCades::cadesTypeT);
            EXPECT_EQ(cadesCode, 0);
            break;
        case Kind::ContentHints:
            ASSERT_EQ(signer.GetContentHints().GetSize(), 1u);
            EXPECT_EQ(signer.GetContentHints()[0].Encode(), stored);
            EXPECT_EQ(KeptCode(signer.GetContentHints()[0]), 101);
            // Looking for the MIME type reads the content hints, which raises the kept failure;
            // Verify does not need them and returns 0.
            EXPECT_EQ(CodeOf([&] { (void)signer.FindMimeTypeString(); }), 101);
            EXPECT_EQ(cadesCode, 0);
            EXPECT_EQ(signer.GetVerifyStatus(), kSignature | kContentType | kSigningCert);
            break;
        case Kind::Policy:
            EXPECT_EQ(signer.GetSignaturePolicyAttribute().Encode(), stored);
            EXPECT_EQ(KeptCode(signer.GetSignaturePolicyAttribute()), 109);
            EXPECT_EQ(signer.GetCadesType(), SignedCades::cadesTypeEPES);
            EXPECT_EQ(cadesCode, 109);
            EXPECT_EQ(signer.GetVerifyStatus(), kSignature | kContentType | kSigningCert);
            // The same object now verifies without the policy check, so the failed call before
            // left nothing behind that blocks a later one.
            EXPECT_EQ(CodeOf([&] { cades.Verify(NoCertificateCheck(), SignedCades::cadesTypeNone); }), 0);
            break;
        case Kind::ArchiveV3:
            EXPECT_EQ(cadesCode, 0);
            break;
        }

        // SignedCades2: the baseline checks, with the archive time stamps v3.
        SignedCades2 baseline;
        ASSERT_EQ(CodeOf([&] { baseline.Decode(message); }), 0);
        EXPECT_EQ(baseline.Encode(), message);
        SignedCades2::SignerInfo& base = *baseline.GetSignerInfo(0);
        const int baselineCode = CodeOf([&] { baseline.Verify(withPolicy, SignedCades2::cadesTypeNone); });
        if (row.kind == Kind::SignatureTimeStamp) {
            EXPECT_EQ(baselineCode, KeptCode(base.GetSignatureTimeStamps()[0]));
            EXPECT_EQ(base.GetVerifyStatus(), kSignature | kContentType | kSigningCert);
        } else if (row.kind == Kind::ArchiveV3) {
            ASSERT_EQ(base.GetArchiveTimeStampsV3().GetSize(), 1u);
            EXPECT_EQ(base.GetArchiveTimeStampsV3()[0].Encode(), stored);
            // The level is LTA although the archive time stamp does not decode: presence of the
            // attribute decides.
            EXPECT_EQ(base.GetBaselineType(), SignedCades2::cadesTypeLTA);
            // The archive time stamp's record holds its failure; the
            // signature time stamp still verified.
            EXPECT_EQ(baselineCode, 0);
            // The mask looks at two bits and ignores the rest: the signature time stamps' bit must
            // be set and the archive time stamps' bit clear.
            EXPECT_EQ(base.GetVerifyStatus() & (kTimeStamps | kArchive), kTimeStamps);
            ASSERT_NE(base.GetArchiveTimeStampsV3Data(), nullptr);
            // Verify returned 0, so this record is where a caller learns that the archive time
            // stamp failed.
            ASSERT_NE((*base.GetArchiveTimeStampsV3Data())[0].exception, nullptr);
            EXPECT_EQ((*base.GetArchiveTimeStampsV3Data())[0].exception->GetErrorNumber(), 109);
        } else if (row.kind == Kind::Policy) {
            EXPECT_EQ(baselineCode, 109);
        } else {
            // Reached by the archive v2, revocation values and content-hints rows, whose
            // attributes this verification does not use.
            EXPECT_EQ(baselineCode, 0);
        }
    }
}

}  // namespace
