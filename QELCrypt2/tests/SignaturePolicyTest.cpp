// Signature-policy documents (RFC 3125) and the signature-policy-identifier
// attribute, checked against documents we did not encode: small ones written
// with `openssl asn1parse -genconf`, the full one (trust-point certificates,
// every optional field) and foreign attributes with python3-asn1crypto
// (policy_tool.py, which also reads every document back and computes the
// policy hashes), and the attributes we build read by dumpasn1 and asn1crypto.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/SignaturePolicy.h"
#include "QELCrypt2/SignaturePolicyAttribute.h"
#include "QELCrypt2/SignaturePolicyModel.h"
#include "QELCrypt2/Utils.h"
#include "qel_openssl/esi_sigpolicy.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

// The initialiser runs during static initialisation, so the request is registered before main()
// starts a test. The constant itself is not read anywhere, hence [[maybe_unused]]; the call is
// what matters.
[[maybe_unused]] const bool kNeedsPython = tolvane_testing::RequireBeforeTests(tolvane_testing::PythonToolNeeds());

using crypttest::Bytes;
using crypttest::FailureOf;
using crypttest::Narrow;
using QELCrypt2Lib::CommonRules;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::PolicyExtensions;
using QELCrypt2Lib::SignaturePolicy;
using QELCrypt2Lib::SignaturePolicyAttribute;
using tolvane_testing::ReadFile;
using tolvane_testing::Run;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Without TOLVANE_SOURCE_DIR the path is relative to ".", so the tests then find the tool only
// when they run from the top of the source tree.
std::string ToolPath() {
    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    return std::string(source ? source : ".") + "/QELCrypt2/tests/policy_tool.py";
}

// Takes the length from the string object and not from a terminator, so DER with zero bytes inside
// passes through whole. StringOf() is the way back, used where WriteFile() needs a string.
Bytes BytesOf(const std::string& s) {
    return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string StringOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The text is compared character by character with what policy_tool.py prints, so its letter case
// and lack of separators are part of what the tests depend on.
std::string Hex(const Bytes& b) {
    return QELCrypt2Lib::Utils::Bin2HexStr(b.GetData(), b.size(), 1, nullptr);
}

// Runs one policy_tool.py command and returns its standard output. An ASSERT would not compile in
// a function that returns a value, so a failing command is recorded with its stderr and the caller
// goes on with whatever was printed. Callers that compare two results therefore need their own
// guard against both being empty.
std::string Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult r = Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// ---- documents made by tools we did not write -------------------------------------------

// The trust-point certificate of the full document (DER), made once by openssl.
const std::string& TrustCertificate() {
    // A function-local static, because each openssl run generates a new key and so a different
    // certificate. The explicitly and the implicitly tagged full document must embed the same
    // certificate, or their hashed fields could not be compared byte for byte later on.
    static const std::string der = [] {
        TempDir dir;
        const auto r = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", dir.File("k.pem"), "-subj", "/CN=Policy Trust Anchor", "-days", "30", "-outform",
                            "DER", "-out", dir.File("c.der")});
        // Inside the static's initialiser, so a failure is reported in whichever test happens to
        // ask for the certificate first; later tests get the same stored string without a new
        // message.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return ReadFile(dir.File("c.der"));
    }();
    return der;
}

// The full document of policy_tool.py (every optional field), made once.
const Bytes& FullDocument() {
    // Built on first use and kept until the process ends. Tests hold references to these bytes,
    // for example in tables of documents, and rely on them staying in place.
    static const Bytes der = [] {
        TempDir dir;
        WriteFile(dir.File("c.der"), TrustCertificate());
        Tool({"make-full", dir.File("c.der"), dir.File("p.der")});
        return BytesOf(ReadFile(dir.File("p.der")));
    }();
    return der;
}

// The full document again with the trust point's pathLenConstraint, the
// PolicyConstraints fields and the GeneralSubtree bounds tagged implicitly,
// as writers that took RFC 5280's forms of these types encode them; its
// signPolicyHash is python's digest over its own stored fields.
const Bytes& ImplicitlyTaggedFullDocument() {
    static const Bytes der = [] {
        TempDir dir;
        // The same certificate as in FullDocument(), so that the two documents differ in their
        // tagging and in the hash that follows from it, not in the trust point.
        WriteFile(dir.File("c.der"), TrustCertificate());
        Tool({"--implicit", "make-full", dir.File("c.der"), dir.File("p.der")});
        return BytesOf(ReadFile(dir.File("p.der")));
    }();
    return der;
}

// asn1crypto's schema for the tag form of a document: "--implicit" or none.
std::vector<std::string> ToolArgs(const char* tagForm, std::vector<std::string> args) {
    // An empty tagForm adds nothing. Otherwise the option goes in front of the command word:
    // "--implicit" with {"summary", file} becomes {"--implicit", "summary", file}. The list is
    // taken by value because it is changed here.
    if (*tagForm)
        args.insert(args.begin(), tagForm);
    return args;
}

// Reads the document with asn1crypto and returns its "key value" lines in the order printed.
// ModelSummary() must produce the same pairs in the same order, since the two vectors are compared
// with ==. The default tagForm selects the explicit schema.
Lines Asn1cryptoSummary(const Bytes& der, const char* tagForm = "") {
    TempDir dir;
    WriteFile(dir.File("p.der"), StringOf(der));
    Lines lines;
    std::istringstream out(Tool(ToolArgs(tagForm, {"summary", dir.File("p.der")})));
    for (std::string line; std::getline(out, line);) {
        // Split at the first space only, because values may contain spaces: "issuer.cn Policy
        // Issuer" gives the key "issuer.cn" and the value "Policy Issuer". A line without a space
        // becomes a key with an empty value, which equals an empty string from the model.
        const size_t space = line.find(' ');
        lines.emplace_back(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return lines;
}

std::string Asn1cryptoHash(const Bytes& der, const std::string& algorithm) {
    TempDir dir;
    WriteFile(dir.File("p.der"), StringOf(der));
    std::string hex = Tool({"hash", dir.File("p.der"), algorithm});
    // The tool ends its output with a newline, which would make the comparison with Hex() fail.
    // The check for an empty string keeps back() defined when the tool printed nothing.
    while (!hex.empty() && hex.back() == '\n')
        hex.pop_back();
    return hex;
}

// A small document from `openssl asn1parse -genconf`. The parts that the
// cases change: the hash algorithm (a name or OID), the signPolicyHash line,
// the issuer names and the common rules (sections appended as given).
struct SmallDocument {
    // Inserted after "OID:" in the configuration, so it may be a name that openssl knows or a
    // dotted number.
    std::string hashAlgorithm = "sha256";
    // A whole configuration line, so that an empty string drops the optional field altogether. The
    // three bytes 0a bc ff are no SHA-256 digest; they show that the stored value is passed on as
    // it is.
    std::string hashLine = "hash=FORMAT:HEX,OCTETSTRING:0abcff";
    // Tag [4] is the directoryName choice of GeneralName. It is tagged explicitly because Name is
    // itself a CHOICE, which cannot be tagged implicitly.
    std::string issuerNames = "dn=EXPLICIT:4C,SEQUENCE:dn";
    std::string commonRules = "empty";  // section of the CommonRules SEQUENCE
    // Holds the definitions for the sections that commonRules and its entries refer to. Setting
    // commonRules to a new name without defining that section here makes openssl reject the
    // configuration.
    std::string sections;
};

// Builds the configuration text and has openssl encode it. Within a section the order of the lines
// is the order of the elements in the SEQUENCE, so the lines cannot be rearranged freely. hashLine
// stands at the end of [policy]: when it is empty only a blank line remains and the outer SEQUENCE
// has two elements, alg and info. The optional end of the signing period is left out.
Bytes Genconf(const SmallDocument& doc) {
    const std::string conf = "asn1=SEQUENCE:policy\n[policy]\nalg=SEQUENCE:alg\ninfo=SEQUENCE:info\n" + doc.hashLine +
                             "\n[alg]\noid=OID:" + doc.hashAlgorithm +
                             "\n[info]\nid=OID:1.2.3.4.5\ndate=GENERALIZEDTIME:20240301120000Z\n"
                             "issuer=SEQUENCE:issuer\nfoa=UTF8:Minimal\nsvp=SEQUENCE:svp\n"
                             "[issuer]\n" +
                             doc.issuerNames +
                             "\n[dn]\nrdn=SET:rdn\n[rdn]\natv=SEQUENCE:atv\n[atv]\noid=OID:commonName\n"
                             "v=UTF8:Policy Issuer\n[svp]\nperiod=SEQUENCE:period\ncommon=SEQUENCE:" +
                             doc.commonRules +
                             "\nrules=SEQUENCE:empty\n[period]\nnb=GENERALIZEDTIME:20240101000000Z\n" + doc.sections +
                             "\n[empty]\n";
    TempDir dir;
    WriteFile(dir.File("p.cnf"), conf);
    const auto r = Run({"openssl", "asn1parse", "-genconf", dir.File("p.cnf"), "-out", dir.File("p.der"), "-noout"});
    // The configuration is printed with the error, since openssl's message alone does not show
    // which generated line it stumbled over.
    EXPECT_EQ(r.exitCode, 0) << r.err << conf;
    return BytesOf(ReadFile(dir.File("p.der")));
}

// ---- the model as the same "key value" lines ----------------------------------------------

std::string Optional(const int* value) {
    // "-" marks an absent optional field, so that it differs from a field that is present with the
    // value 0.
    return value ? std::to_string(*value) : "-";
}

// An empty list gives an empty string, and a single OID has no comma. The order of the list is
// kept and therefore compared too.
std::string Joined(const QELCrypt2Lib::PolicyOidList& oids) {
    std::string text;
    for (const auto& oid : oids)
        text += (text.empty() ? "" : ",") + oid;
    return text;
}

// Extensions share one key and are told apart by position, each as "oid:hex of the value". An
// empty list adds no line, so an extension that only one side has shifts or lengthens the list and
// the comparison fails.
void AddExtensions(Lines& lines, const std::string& prefix, const PolicyExtensions& extensions) {
    for (const auto& e : extensions)
        lines.emplace_back(prefix + ".ext", e.GetExtnID() + ":" + Hex(e.GetExtnValue()));
}

// Writes a trust condition as lines under the given prefix. It serves the signing-certificate and
// the time-stamp condition alike, which is why only what both have in common is written here; the
// caller adds the two time-stamp periods.
void AddTrust(Lines& lines, const std::string& prefix, const QELCrypt2Lib::TrustCondition& condition) {
    for (const auto& point : condition.GetTrustTrees()) {
        // The certificate is exported from the model and hashed, so one short line stands for its
        // whole encoding: a single changed byte gives another SHA-1 value. The digest is only a
        // fingerprint for comparison here.
        const Bytes der = point.GetTrustpoint().Export();
        unsigned char sha1[SHA_DIGEST_LENGTH];
        SHA1(der.GetData(), der.size(), sha1);
        lines.emplace_back(prefix + ".cert", Hex(Bytes(sha1, sizeof sha1)));
        lines.emplace_back(prefix + ".pathlen", Optional(point.GetPathLenConstraint()));
        lines.emplace_back(prefix + ".policies", Joined(point.GetAcceptablePolicySet()));
        lines.emplace_back(prefix + ".requireExplicitPolicy", Optional(point.GetRequireExplicitPolicy()));
        lines.emplace_back(prefix + ".inhibitPolicyMapping", Optional(point.GetInhibitPolicyMapping()));
    }
    // Absent revocation requirements add no lines at all, unlike the optional numbers above, which
    // are written as "-".
    if (const QELCrypt2Lib::CertRevReq* rev = condition.GetRevocationRequirements()) {
        lines.emplace_back(prefix + ".rev.end", std::to_string(rev->GetEndCertRevReq().GetEnuRevReq()));
        lines.emplace_back(prefix + ".rev.ca", std::to_string(rev->GetCACerts().GetEnuRevReq()));
        AddExtensions(lines, prefix + ".rev.end", rev->GetEndCertRevReq().GetExRevReq());
    }
}

// The order is seconds, minutes, hours, days, as in the encoded DeltaTime: a period of 30 days is
// written "0,0,0,30". A null pointer means the period is absent and gives "-", which differs from
// a period of zero, "0,0,0,0".
void AddDelta(Lines& lines, const std::string& key, const QELCrypt2Lib::DeltaTime* d) {
    lines.emplace_back(key, d ? std::to_string(d->GetDeltaSeconds()) + "," + std::to_string(d->GetDeltaMinutes()) +
                                    "," + std::to_string(d->GetDeltaHours()) + "," + std::to_string(d->GetDeltaDays())
                              : "-");
}

// Writes one set of rules. ModelSummary() calls it for the common rules and again for each
// commitment rule, which is passed as its CommonRules part, so the same code covers both and only
// the prefix differs.
void AddRules(Lines& lines, const std::string& prefix, const CommonRules& rules) {
    if (const QELCrypt2Lib::SignerRules* signer = rules.GetSignerRules()) {
        // Three states: a null pointer for an absent field, and a pointer to true or false for a
        // field that was encoded. Testing the pointer alone would confuse an explicit FALSE with
        // TRUE.
        const bool* external = signer->GetExternalSignedData();
        lines.emplace_back(prefix + ".signer.external", external ? (*external ? "true" : "false") : "-");
        lines.emplace_back(prefix + ".signer.signed", Joined(signer->GetMandatedSignedAttr()));
        lines.emplace_back(prefix + ".signer.unsigned", Joined(signer->GetMandatedUnsignedAttr()));
        lines.emplace_back(prefix + ".signer.mandatedCertificateRef",
                           std::to_string(signer->GetMandatedCertificateRef()));
        lines.emplace_back(prefix + ".signer.mandatedCertificateInfo",
                           std::to_string(signer->GetMandatedCertificateInfo()));
        AddExtensions(lines, prefix + ".signer", signer->GetSignPolExtensions());
        // The verifier rules are read without a test of their own because signer and verifier
        // rules are the two required members of one SEQUENCE: where the first was decoded, the
        // second was too.
        lines.emplace_back(prefix + ".verifier.unsigned", Joined(rules.GetVerifierRules()->GetMandatedUnsignedAttr()));
        AddExtensions(lines, prefix + ".verifier", rules.GetVerifierRules()->GetSignPolExtensions());
    }
    if (const auto* condition = rules.GetSigningCertTrustCondition())
        AddTrust(lines, prefix + ".sct", *condition);
    // The time-stamp condition has the trust lines of a signing-certificate condition and then its
    // two periods. Both periods are written even when absent, as "-".
    if (const auto* condition = rules.GetTimeStampTrustCondition()) {
        AddTrust(lines, prefix + ".tst", *condition);
        AddDelta(lines, prefix + ".tst.caution", condition->GetCautionPeriod());
        AddDelta(lines, prefix + ".tst.delay", condition->GetSignatureTimestampDelay());
    }
    if (const auto* set = rules.GetAlgorithmConstraintSet()) {
        // The labels become part of the keys, so an entry from the list for CA certificates
        // appears as "common.alg.caCert" and cannot pass for one of another list. The table holds
        // pointers to the lists inside the set, which outlives the loop.
        const std::pair<const char*, const QELCrypt2Lib::AlgAndLengthList*> lists[] = {
            {"signer", &set->GetSignerAlgorithmConstraints()},
            {"eeCert", &set->GetEECertAlgorithmConstraints()},
            {"caCert", &set->GetCACertAlgorithmConstraints()},
            {"aaCert", &set->GetAACertAlgorithmConstraints()},
            {"tsaCert", &set->GetTSACertAlgorithmConstraints()}};
        for (const auto& list : lists)
            for (const auto& entry : *list.second) {
                // An entry without a minimum key length ends in ":-", for example "1.2.3:-", while
                // one with a length of 2048 ends in ":2048".
                lines.emplace_back(prefix + ".alg." + list.first,
                                   entry.GetAlgID() + ":" + Optional(entry.GetMinKeyLength()));
                AddExtensions(lines, prefix + ".alg." + list.first, entry.GetOther());
            }
    }
    AddExtensions(lines, prefix, rules.GetSignPolExtensions());
}

std::string CommonName(const QELCrypt2Lib::X509Name& name) {
    // The X509 name is null when the issuer names hold no directoryName, as in the case with two
    // URIs; the summary then has an empty value.
    return name.GetX509Name() ? Narrow(name.m_CommonName) : "";
}

// Flattens the decoded policy into the lines that Asn1cryptoSummary() returns for the same bytes.
// The first seven lines are always there, in this order; what follows depends on the optional
// parts. A field added here needs the same line at the same place in the tool's "summary" command,
// or each comparison of the two fails.
Lines ModelSummary(const SignaturePolicy& policy) {
    Lines lines{{"hashalg", policy.GetHashAlgorithmOID()},
                {"hash", policy.GetHashValueHex()},
                {"oid", policy.GetOID()},
                {"date", std::to_string(policy.GetDateOfIssue())},
                {"uri", policy.GetURI()},
                {"issuer.cn", CommonName(policy.GetIssuerName())},
                {"application", Narrow(policy.GetFieldOfApplication())}};
    const auto& validation = policy.GetSignatureValidationPolicy();
    lines.emplace_back("notbefore", std::to_string(validation.GetNotBefore()));
    // An absent end of the signing period reads as 0, and that is what is written here; the small
    // documents leave it out.
    lines.emplace_back("notafter", std::to_string(validation.GetNotAfter()));
    AddRules(lines, "common", validation.GetCommonRules());
    // Rules have no name in the document, so they are numbered by position: "rule0", "rule1" and
    // so on. Two rules that changed places would therefore show as a difference.
    int index = 0;
    for (const auto& rule : validation.GetCommitmentRules()) {
        const std::string prefix = "rule" + std::to_string(index++);
        for (const auto& selected : rule.GetSelCommitmentTypes()) {
            // Must be tested first: GetCommitmentType() throws on an empty selection, as
            // NullStructuresAndEmptySelection checks.
            if (selected.IsEmpty()) {
                lines.emplace_back(prefix + ".type", "empty");
                continue;
            }
            const auto& type = selected.GetCommitmentType();
            // Identifier, field of application and semantics go into one value with "|" between
            // them, so a text that ended up in the wrong one of the two fields is noticed.
            lines.emplace_back(prefix + ".type", type.GetIdentifier() + "|" + Narrow(type.GetFieldOfApplication()) +
                                                     "|" + Narrow(type.GetSemantics()));
        }
        AddRules(lines, prefix, rule);
    }
    AddExtensions(lines, "validation", validation.GetSignPolExtensions());
    AddExtensions(lines, "info", policy.GetSignPolExtensions());
    return lines;
}

// ---- documents ---------------------------------------------------------------------------

TEST(SignaturePolicyDocument, FullDocumentReadsAsAsn1cryptoReadsIt) {
    const SignaturePolicy policy(FullDocument());
    const Lines expected = Asn1cryptoSummary(FullDocument());
    // Guards the comparison below: if the tool had failed or the document had come out nearly
    // empty, two short lists could agree without showing anything.
    ASSERT_GT(expected.size(), 50u);
    EXPECT_EQ(ModelSummary(policy), expected);
    // What the table shows only indirectly.
    EXPECT_EQ(policy.GetURI(), "http://second.example/policy");  // the later of two URIs
    EXPECT_EQ(policy.GetHashAlgorithmOID(), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(policy.GetHashAlgorithmName(), "sha256");
    // The bytes handed in are returned unchanged, which matters for anything that is later hashed
    // or stored with a signature.
    EXPECT_EQ(policy.GetEncoded(), FullDocument());
    // The hash stored in the full document was computed by python, so this also ties ComputeHash()
    // to the value that a document carries about itself.
    EXPECT_EQ(policy.GetHashValue(), policy.ComputeHash(CryptHash::cptHashSHA256));
}

// The digest is asked for with the algorithm as an argument, whatever algorithm the document
// names. Each of the three documents is hashed in five ways, giving fifteen comparisons with
// python.
TEST(SignaturePolicyDocument, ComputeHashEqualsPythonDigestOfStoredFields) {
    const std::pair<CryptHash::cptHashAlgorithm, const char*> algorithms[] = {
        {CryptHash::cptHashSHA1, "sha1"},     {CryptHash::cptHashSHA224, "sha224"},
        {CryptHash::cptHashSHA256, "sha256"}, {CryptHash::cptHashSHA384, "sha384"},
        {CryptHash::cptHashSHA512, "sha512"},
    };
    // This document names SHA-512 and carries no signPolicyHash. It shows that ComputeHash() works
    // from the document's fields and does not need a stored hash to be there.
    SmallDocument withoutHash;
    withoutHash.hashLine = "";
    withoutHash.hashAlgorithm = "sha512";
    const std::pair<const char*, Bytes> documents[] = {{"full", FullDocument()},
                                                       {"full, implicit tags", ImplicitlyTaggedFullDocument()},
                                                       {"no hash", Genconf(withoutHash)}};
    for (const auto& document : documents) {
        const SignaturePolicy policy(document.second);
        for (const auto& algorithm : algorithms)
            EXPECT_EQ(Hex(policy.ComputeHash(algorithm.first)), Asn1cryptoHash(document.second, algorithm.second))
                << document.first << " " << algorithm.second;
    }
    // A policy that has not decoded anything has no fields to hash; the result is an empty value,
    // not an exception.
    EXPECT_TRUE(SignaturePolicy().ComputeHash(CryptHash::cptHashSHA256).empty());
}

TEST(SignaturePolicyDocument, SmallDocuments) {
    // change edits a default SmallDocument before it is encoded, and check looks at the parsed
    // policy for details that the common comparison in the loop does not spell out.
    struct Case {
        const char* name;
        std::function<void(SmallDocument&)> change;
        std::function<void(const SignaturePolicy&)> check;
    };
    const Case cases[] = {
        {"minimal", [](SmallDocument&) {},
         [](const SignaturePolicy& p) {
             // The document names SHA-256 but carries three bytes. Decoding accepts that: it hands
             // the stored hash on and does not compare it with the content. A caller that wants
             // this check compares GetHashValue() with ComputeHash().
             EXPECT_EQ(p.GetHashValueHex(), "0abcff");
             EXPECT_EQ(p.GetURI(), "");  // only a directoryName
             EXPECT_EQ(CommonName(p.GetIssuerName()), "Policy Issuer");
             EXPECT_EQ(p.GetSignatureValidationPolicy().GetNotAfter(), 0);
             const CommonRules& rules = p.GetSignatureValidationPolicy().GetCommonRules();
             // Optional structures that the document leaves out are reported as null pointers,
             // while an absent or empty list is an empty vector, as the commitment rules below
             // show.
             EXPECT_EQ(rules.GetSignerRules(), nullptr);
             EXPECT_EQ(rules.GetTimeStampTrustCondition(), nullptr);
             EXPECT_TRUE(p.GetSignatureValidationPolicy().GetCommitmentRules().empty());
         }},
        {"without signPolicyHash", [](SmallDocument& d) { d.hashLine = ""; },
         [](const SignaturePolicy& p) {
             // An absent hash is an empty value and an empty string, so callers can test for it
             // without a separate flag.
             EXPECT_TRUE(p.GetHashValue().empty());
             EXPECT_EQ(p.GetHashValueHex(), "");
         }},
        {"30-day caution period",
         [](SmallDocument& d) {
             // The names link up: commonRules points to [common], which wraps [tst] in the
             // explicit tag [2]; that section wraps [delta] in [3], the place of the caution
             // period. Another tag number would make it a different field.
             d.commonRules = "common";
             d.sections =
                 "[common]\ntst=EXPLICIT:2C,SEQUENCE:tst\n[tst]\ncaution=EXPLICIT:3C,SEQUENCE:delta\n"
                 "[delta]\ns=INT:0\nm=INT:0\nh=INT:0\nd=INT:30\n";
         },
         [](const SignaturePolicy& p) {
             const auto* tst = p.GetSignatureValidationPolicy().GetCommonRules().GetTimeStampTrustCondition();
             // ASSERT returns only from this lambda, which is enough to avoid the null dereference
             // below; the loop then goes on with the next case.
             ASSERT_NE(tst, nullptr);
             ASSERT_NE(tst->GetCautionPeriod(), nullptr);
             const auto& d = *tst->GetCautionPeriod();
             EXPECT_EQ(
                 std::vector<int>({d.GetDeltaSeconds(), d.GetDeltaMinutes(), d.GetDeltaHours(), d.GetDeltaDays()}),
                 std::vector<int>({0, 0, 0, 30}));
             // Only the caution period was encoded. The other parts of the condition stay null or
             // empty, so the period was not taken for the delay, which is of the same type.
             EXPECT_EQ(tst->GetSignatureTimestampDelay(), nullptr);
             EXPECT_TRUE(tst->GetTrustTrees().empty());
             EXPECT_EQ(tst->GetRevocationRequirements(), nullptr);
         }},
        {"signer rules with defaults, explicit FALSE, attribute trust condition",
         [](SmallDocument& d) {
             // The signer section leaves out both certificate requirements to bring out their
             // defaults, and encodes FALSE for the optional BOOLEAN. The condition under tag [3]
             // belongs to attributes and has to be read past without ending up in another field.
             d.commonRules = "common";
             d.sections =
                 "[common]\nsvr=EXPLICIT:0C,SEQUENCE:svr\natc=EXPLICIT:3C,SEQUENCE:atc\n"
                 "[svr]\nsigner=SEQUENCE:signer\nverifier=SEQUENCE:verifier\n"
                 "[signer]\next=BOOLEAN:FALSE\nsigned=SEQUENCE:empty\nunsigned=SEQUENCE:empty\n"
                 "[verifier]\nunsigned=SEQUENCE:empty\n"
                 "[atc]\nmandated=BOOLEAN:TRUE\nhow=ENUMERATED:2\n";
         },
         [](const SignaturePolicy& p) {
             const CommonRules& rules = p.GetSignatureValidationPolicy().GetCommonRules();
             ASSERT_NE(rules.GetSignerRules(), nullptr);
             ASSERT_NE(rules.GetVerifierRules(), nullptr);
             // The pointer must be set although the value is false; that is how a FALSE in the
             // document differs from no statement at all.
             ASSERT_NE(rules.GetSignerRules()->GetExternalSignedData(), nullptr);
             EXPECT_FALSE(*rules.GetSignerRules()->GetExternalSignedData());
             // Neither value is in the encoding. The defaults differ, 1 for the reference and 0
             // for the information, so one that was used for both would fail here.
             EXPECT_EQ(rules.GetSignerRules()->GetMandatedCertificateRef(), 1);
             EXPECT_EQ(rules.GetSignerRules()->GetMandatedCertificateInfo(), 0);
             // The attribute trust condition of this document must not show up as the
             // signing-certificate condition.
             EXPECT_EQ(rules.GetSigningCertTrustCondition(), nullptr);
             EXPECT_EQ(rules.GetAlgorithmConstraintSet(), nullptr);
         }},
        {"two URIs only",
         [](SmallDocument& d) {
             // Tag [6] is the uniformResourceIdentifier choice of GeneralName, tagged implicitly
             // over an IA5String. There is no directoryName beside them, so the issuer name stays
             // null while the URI is filled.
             d.issuerNames = "a=IMPLICIT:6C,IA5STRING:http://a.test/p\nb=IMPLICIT:6C,IA5STRING:http://b.test/p";
         },
         [](const SignaturePolicy& p) {
             EXPECT_EQ(p.GetURI(), "http://b.test/p");
             EXPECT_EQ(p.GetIssuerName().GetX509Name(), nullptr);
         }},
    };
    for (const Case& c : cases) {
        // Adds the name of the case to failures, including those raised inside the check lambda,
        // whose own line numbers do not tell which pass of the loop was running.
        SCOPED_TRACE(c.name);
        SmallDocument document;
        c.change(document);
        const Bytes der = Genconf(document);
        const SignaturePolicy policy(der);
        EXPECT_EQ(policy.GetOID(), "1.2.3.4.5");
        // 20240301120000Z, the date that Genconf() writes, in seconds since 1970: midnight of 1
        // March 2024 UTC is 1709251200, and twelve hours add 43200.
        EXPECT_EQ(policy.GetDateOfIssue(), 1709294400);
        EXPECT_EQ(Narrow(policy.GetFieldOfApplication()), "Minimal");
        // Both summaries come from the same bytes, so whatever the case changed is compared in
        // full even when its own check looks at one field only.
        EXPECT_EQ(ModelSummary(policy), Asn1cryptoSummary(der));
        c.check(policy);
    }
}

TEST(SignaturePolicyDocument, TrailingBytesAreKeptNotRead) {
    Bytes der = Genconf(SmallDocument());
    const Bytes document = der;
    // A complete NULL element (05 00) and then a stray byte, so neither something that parses nor
    // something that does not is taken up after the document. The copy made before this loop is
    // the reference for the hash.
    for (unsigned char b : {0x05, 0x00, 0xff})
        der.Add(b);
    const SignaturePolicy policy(der);
    // GetEncoded() includes the three extra bytes, while the hash below equals that of the
    // document without them. Code that hashes GetEncoded() itself would get another result.
    EXPECT_EQ(policy.GetEncoded(), der);
    EXPECT_EQ(policy.GetHashValueHex(), "0abcff");
    EXPECT_EQ(policy.ComputeHash(CryptHash::cptHashSHA256),
              SignaturePolicy(document).ComputeHash(CryptHash::cptHashSHA256));
}

// Each input fails at a different stage: before parsing, in the DER decoder, in the lookup of the
// hash algorithm, or when an INTEGER is converted to int. The number in front of the message tells
// these apart for callers.
TEST(SignaturePolicyDocument, Failures) {
    SmallDocument unknownHash;
    // A well-formed OID with no digest behind it. The DER decodes without trouble, so the failure
    // comes from the step that looks up the algorithm, with 113 in place of 109.
    unknownHash.hashAlgorithm = "1.2.3.99.1";
    SmallDocument hugeDays;
    hugeDays.commonRules = "common";
    // 4294967297 is 2^32 + 1. Cut down to 32 bits it would read as 1 day, a believable value, so
    // the range has to be checked before the conversion.
    hugeDays.sections =
        "[common]\ntst=EXPLICIT:2C,SEQUENCE:tst\n[tst]\ncaution=EXPLICIT:3C,SEQUENCE:delta\n"
        "[delta]\ns=INT:0\nm=INT:0\nh=INT:0\nd=INT:4294967297\n";
    SmallDocument belowInt = hugeDays;
    // One below the smallest 32-bit int, -2147483648. Cut down to 32 bits it would turn into the
    // large positive number 2147483647.
    belowInt.sections =
        "[common]\ntst=EXPLICIT:2C,SEQUENCE:tst\n[tst]\ncaution=EXPLICIT:3C,SEQUENCE:delta\n"
        "[delta]\ns=INT:-2147483649\nm=INT:0\nh=INT:0\nd=INT:0\n";
    Bytes truncated = Genconf(SmallDocument());
    // The length in the outer header now promises one byte more than there is.
    truncated.RemoveAt(truncated.size() - 1);
    const std::pair<const char*, std::pair<Bytes, std::wstring>> cases[] = {
        {"empty", {Bytes(), L"102 SignaturePolicy::Decode() - policy is empty"}},
        {"not DER", {BytesOf("not a policy"), L"109 pPolicy=NULL"}},
        {"truncated", {truncated, L"109 pPolicy=NULL"}},
        {"unknown hash algorithm",
         {Genconf(unknownHash),
          L"113 SignaturePolicy::ParseESISignaturePolicy() - parsing signature policy hash algorithm failed."}},
        {"INTEGER above int", {Genconf(hugeDays), L"109 deltaDays is outside the range of int"}},
        {"INTEGER below int", {Genconf(belowInt), L"109 deltaSeconds is outside the range of int"}},
    };
    for (const auto& c : cases) {
        // Starts from a filled policy, so that anything left over from the full document after the
        // failed Decode() shows up in the three checks below.
        SignaturePolicy policy(FullDocument());
        EXPECT_EQ(FailureOf([&] { policy.Decode(c.second.first); }), c.second.second) << c.first;
        // A failed decode leaves an empty policy, not a mix of two documents.
        EXPECT_TRUE(policy.GetEncoded().empty()) << c.first;
        EXPECT_EQ(policy.GetURI(), "") << c.first;
        EXPECT_TRUE(policy.GetSignPolExtensions().empty()) << c.first;
    }
}

// Decode() replaces the content of the object. That matters most for lists and optional parts,
// which a second document without them would not overwrite by itself.
TEST(SignaturePolicyDocument, DecodeIntoUsedObjectStartsEmpty) {
    SignaturePolicy policy(FullDocument());
    // Makes sure that the first document did fill the list; otherwise the check for an empty one
    // below would show nothing.
    ASSERT_FALSE(policy.GetSignPolExtensions().empty());
    policy.Decode(Genconf(SmallDocument()));
    // The small document has no URI among its issuer names, so a value here could only come from
    // the first document.
    EXPECT_EQ(policy.GetURI(), "");
    EXPECT_TRUE(policy.GetSignPolExtensions().empty());
    EXPECT_EQ(policy.GetSignatureValidationPolicy().GetCommonRules().GetSigningCertTrustCondition(), nullptr);
    EXPECT_EQ(ModelSummary(policy), Asn1cryptoSummary(Genconf(SmallDocument())));
}

// The constructors that take a decoded structure check for null before they read from it. Each row
// creates one from a null pointer and compares the exception text, which names the argument
// concerned.
TEST(SignaturePolicyDocument, NullStructuresAndEmptySelection) {
    const std::pair<std::function<void()>, std::wstring> cases[] = {
        {[] { QELCrypt2Lib::SignaturePolicyExtension(nullptr); }, L"102 pSignExt = NULL"},
        {[] { QELCrypt2Lib::DeltaTime(nullptr); }, L"102 pDeltaTime=NULL"},
        {[] { QELCrypt2Lib::AlgAndLength(nullptr); }, L"102 pAlgAndLength = NULL"},
        {[] { QELCrypt2Lib::AlgorithmConstraintSet(nullptr); }, L"102 pConstraints = NULL"},
        {[] { QELCrypt2Lib::CertificateTrustPoint(nullptr); }, L"102 pTrustPoint = NULL"},
        {[] { QELCrypt2Lib::RevReq(nullptr); }, L"102 pRevReq = NULL"},
        {[] { QELCrypt2Lib::CertRevReq(nullptr); }, L"102 pRevReq = NULL"},
        {[] { QELCrypt2Lib::SigningCertTrustCondition(nullptr); }, L"102 pTrustCond = NULL"},
        {[] { QELCrypt2Lib::TimeStampTrustCondition(nullptr); }, L"102 pTrustCond = NULL"},
        {[] { QELCrypt2Lib::SignerRules(nullptr); }, L"102 pRules = NULL"},
        {[] { QELCrypt2Lib::VerifierRules(nullptr); }, L"102 pRules = NULL"},
        {[] { QELCrypt2Lib::CommonRules(nullptr); }, L"102 pRules = NULL"},
        {[] { QELCrypt2Lib::CommitmentType(nullptr); }, L"102 pType = NULL"},
        {[] { QELCrypt2Lib::SelectedCommitmentType(nullptr); }, L"102 pType = NULL"},
        {[] { QELCrypt2Lib::CommitmentRule(nullptr); }, L"102 pRule = NULL"},
        {[] { QELCrypt2Lib::SignatureValidationPolicy(nullptr); }, L"102 pValidationPolicy = NULL"},
        {[] { SignaturePolicy(static_cast<const ESI_SignaturePolicy*>(nullptr)); }, L"102 pPolicy=NULL"},
        {[] { SignaturePolicy().ParseESISignPolicyInfo(nullptr); }, L"102 pPolicyInfo=NULL"},
        {[] {
             QELCrypt2Lib::AlgAndLengthList list;
             // This static helper fills a list that the caller owns, and it makes its own null
             // check: it can be called without an AlgorithmConstraintSet.
             QELCrypt2Lib::AlgorithmConstraintSet::FillAlgorithmConstraintsVector(list, nullptr);
         },
         L"102 pConstraints = NULL"},
        {[] {
             const SignaturePolicy policy(FullDocument());
             const auto& rule = policy.GetSignatureValidationPolicy().GetCommitmentRules()[0];
             // The first selection of the first rule in the full document is the empty one.
             // Callers have to ask IsEmpty() first, as ModelSummary() does.
             rule.GetSelCommitmentTypes()[0].GetCommitmentType();
         },
         L"152 Selected Commitment Type is empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FailureOf(c.first), c.second);
}

TEST(SignaturePolicyDocument, CopiesAreIndependent) {
    // Held by pointers so that the original or a copy can be destroyed while the other is still in
    // use; reading the survivor afterwards shows whether they shared anything.
    auto source = std::make_unique<SignaturePolicy>(FullDocument());
    const Lines expected = ModelSummary(*source);
    auto rules = std::make_unique<CommonRules>(source->GetSignatureValidationPolicy().GetCommonRules());
    ASSERT_NE(rules->GetSigningCertTrustCondition(), nullptr);
    EXPECT_NE(rules->GetSigningCertTrustCondition(),
              source->GetSignatureValidationPolicy().GetCommonRules().GetSigningCertTrustCondition());
    EXPECT_EQ(rules->GetSigningCertTrustCondition()->GetTrustTrees().size(), 2u);
    // Compares the address of the X509 object itself, so a copy that only took another reference
    // to the same certificate would fail.
    EXPECT_NE(rules->GetSigningCertTrustCondition()->GetTrustTrees()[0].GetTrustpoint().GetX509(),
              source->GetSignatureValidationPolicy()
                  .GetCommonRules()
                  .GetSigningCertTrustCondition()
                  ->GetTrustTrees()[0]
                  .GetTrustpoint()
                  .GetX509());
    rules.reset();  // under ASan a shared sub-object would show here
    EXPECT_EQ(ModelSummary(*source), expected);

    CommonRules assigned;
    // Assigns a commitment rule to a plain CommonRules, which takes over its common part only. The
    // second rule has one trust tree where the common rules have two, so the count checked at the
    // end shows that the rule was the source.
    assigned = source->GetSignatureValidationPolicy().GetCommitmentRules()[1];
    SignaturePolicy copy(*source);
    // The copy is made before the original goes away; its whole summary, certificates included, is
    // then read from memory of its own.
    source.reset();
    EXPECT_EQ(ModelSummary(copy), expected);
    EXPECT_NE(assigned.GetSigningCertTrustCondition(), nullptr);
    EXPECT_EQ(assigned.GetSigningCertTrustCondition()->GetTrustTrees().size(), 1u);
}

TEST(SignaturePolicyDocument, FromDecodedStructureAndSignPolicyInfoFunctions) {
    const Bytes& der = FullDocument();
    // d2i moves this pointer past what it has read, so it is a separate variable and the start of
    // the document stays reachable through der.
    const unsigned char* p = der.GetData();
    qelssl::Owner<ESI_SIGNATURE_POLICY> decoded(d2i_ESI_SIGNATURE_POLICY(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(decoded);
    const SignaturePolicy policy(decoded.get());
    EXPECT_EQ(policy.GetEncoded(), der);  // DER re-encodes to the same bytes
    EXPECT_EQ(ModelSummary(policy), Asn1cryptoSummary(der));

    // SignPolicyInfo is the second element of the document: its bytes as the
    // document holds them decode and encode unchanged.
    size_t header = 2 + ((der[1] & 0x80) ? (der[1] & 0x7f) : 0);
    // Two bytes of tag and length and then the content: a length byte of 0x0d moves on by 15. This
    // holds for contents of up to 127 bytes, which is ample for a hash algorithm.
    header += 2 + der[header + 1];  // the AlgorithmIdentifier (short form)
    const unsigned char* infoStart = der.GetData() + header;
    // Four header bytes plus the 16-bit length: 30 82 05 10 gives 4 + 1296 = 1300. The formula
    // fits only this form of length, for contents of 256 to 65535 bytes, which the assertion below
    // confirms.
    const long infoLength = static_cast<long>(4 + ((infoStart[2] << 8) | infoStart[3]));  // 0x30 0x82 LL LL
    ASSERT_EQ(infoStart[1], 0x82);
    const unsigned char* q = infoStart;
    ESI_SignPolicyInfo* info = d2i_ESI_SIGN_POLICY_INFO(nullptr, &q, infoLength);
    ASSERT_NE(info, nullptr);
    // Takes ownership of the decoded structure once it is known not to be null, so it is released
    // also when one of the later assertions leaves the test early. It is freed through its
    // ASN1_ITEM.
    const qelssl::ItemValue owner(reinterpret_cast<ASN1_VALUE*>(info), qelssl::ItemFree{ESI_SIGN_POLICY_INFO_it()});
    // The decoder stopped exactly at the end of the computed length, which confirms the offsets
    // worked out above.
    EXPECT_EQ(q, infoStart + infoLength);
    // With a null output i2d only returns the size, which is needed to allocate the buffer before
    // the real call.
    ASSERT_EQ(i2d_ESI_SIGN_POLICY_INFO(info, nullptr), infoLength);
    Bytes encoded(static_cast<size_t>(infoLength), 0);
    // i2d advances this pointer as it writes, so a second variable is used and encoded keeps the
    // start of the buffer.
    unsigned char* out = encoded.GetData();
    EXPECT_EQ(i2d_ESI_SIGN_POLICY_INFO(info, &out), infoLength);
    EXPECT_EQ(encoded, Bytes(infoStart, static_cast<size_t>(infoLength)));

    // Merging a SignPolicyInfo into a policy keeps the hash and appends the extensions.
    SignaturePolicy merged(Genconf(SmallDocument()));
    // Reads only the info part, which holds neither the hash nor its algorithm. The small document
    // has no extensions of its own, so the two counted below are those of the full document.
    merged.ParseESISignPolicyInfo(info);
    EXPECT_EQ(merged.GetHashValueHex(), "0abcff");
    EXPECT_EQ(merged.GetURI(), "http://second.example/policy");
    EXPECT_EQ(merged.GetSignPolExtensions().size(), 2u);
}

// The module of RFC 3125 has EXPLICIT TAGS (Annex A.1), and it defines the
// trust point's pathLenConstraint, PolicyConstraints and GeneralSubtree
// bounds itself; older writers tagged these INTEGERs implicitly, as RFC
// 5280's types of the same names are. Documents of both forms, written and
// read by asn1crypto with the matching schema: the C layer reads the same
// values from each (the model does not keep the subtree bounds: compared
// here through the decoded structure), the document's hash is over the
// stored fields, and what it writes back is the explicit form.
TEST(SignaturePolicyDocument, TrustPointFieldsReadInEitherTagFormWrittenExplicitly) {
    const struct {
        const char* tagForm;
        // A reference, not a copy; the two documents are statics that outlive the table.
        const Bytes& der;
    } documents[] = {{"", FullDocument()}, {"--implicit", ImplicitlyTaggedFullDocument()}};
    for (const auto& document : documents) {
        SCOPED_TRACE(*document.tagForm ? document.tagForm : "explicit");
        const Bytes& der = document.der;
        const unsigned char* p = der.GetData();
        qelssl::Owner<ESI_SIGNATURE_POLICY> decoded(
            d2i_ESI_SIGNATURE_POLICY(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(decoded);
        const ESI_SIGNING_CERT_TRUST_CONDITION* condition =
            decoded->signPolicyInfo->signatureValidationPolicy->commonRules->signingCertTrustCondition;
        ASSERT_NE(condition, nullptr);
        ASSERT_GT(sk_ESI_CERTIFICATE_TRUST_POINT_num(condition->signerTrustTrees), 0);
        const ESI_CERTIFICATE_TRUST_POINT* point = sk_ESI_CERTIFICATE_TRUST_POINT_value(condition->signerTrustTrees, 0);
        ASSERT_NE(point->pathLenConstraint, nullptr);
        ASSERT_NE(point->policyConstraints, nullptr);
        // The three values 3, 0 and 2 all differ, so fields read in each other's place would be
        // noticed.
        EXPECT_EQ(ASN1_INTEGER_get(point->pathLenConstraint), 3);
        EXPECT_EQ(ASN1_INTEGER_get(point->policyConstraints->requireExplicitPolicy), 0);
        EXPECT_EQ(ASN1_INTEGER_get(point->policyConstraints->inhibitPolicyMapping), 2);

        std::string ours;
        // Goes through the trust points in document order and writes the bounds of their subtrees
        // as text in the form that the tool's "subtrees" command prints. Trust points without name
        // constraints are passed over, since the field is optional.
        for (int t = 0; t < sk_ESI_CERTIFICATE_TRUST_POINT_num(condition->signerTrustTrees); ++t) {
            const ESI_NAME_CONSTRAINTS* constraints =
                sk_ESI_CERTIFICATE_TRUST_POINT_value(condition->signerTrustTrees, t)->nameConstraints;
            if (!constraints)
                continue;
            const std::pair<const char*, STACK_OF(ESI_GENERAL_SUBTREE)*> kinds[] = {
                {"permitted", constraints->permittedSubtrees}, {"excluded", constraints->excludedSubtrees}};
            for (const auto& kind : kinds) {
                // For an absent list sk_num() gets a null stack and returns -1, so the loop does
                // not run and needs no test of its own.
                for (int i = 0; i < sk_ESI_GENERAL_SUBTREE_num(kind.second); ++i) {
                    const ESI_GENERAL_SUBTREE* tree = sk_ESI_GENERAL_SUBTREE_value(kind.second, i);
                    // The minimum has a default of 0, so an absent one is written as 0. The
                    // maximum has no default and is written as "-", meaning no upper bound, as in
                    // "excluded 0 -".
                    ours += std::string(kind.first) + " " +
                            std::to_string(tree->minimum ? ASN1_INTEGER_get(tree->minimum) : 0) + " " +
                            (tree->maximum ? std::to_string(ASN1_INTEGER_get(tree->maximum)) : std::string("-")) + "\n";
                }
            }
        }
        TempDir dir;
        WriteFile(dir.File("p.der"), StringOf(der));
        const std::string theirs = Tool(ToolArgs(document.tagForm, {"subtrees", dir.File("p.der")}));
        EXPECT_EQ(ours, theirs);
        // A fixed text besides the comparison above, because two empty strings would agree as
        // well.
        EXPECT_EQ(theirs, "permitted 1 4\nexcluded 0 -\n");  // the document holds bounds to read

        // The model: every kept field as asn1crypto reads it, and the carried
        // hash (python's, over the stored fields) is the one computed.
        const SignaturePolicy policy(der);
        // Here a zero read from the document is also told apart from an absent field, since
        // Optional() writes the latter as "-".
        EXPECT_EQ(ModelSummary(policy), Asn1cryptoSummary(der, document.tagForm));
        EXPECT_EQ(policy.ComputeHash(CryptHash::cptHashSHA256), policy.GetHashValue());

        // Written back: asn1crypto reads it with the module's explicit schema
        // as it reads the document, openssl asn1parse finds no primitive
        // [0] or [1] (the document has no other), and the hashed fields are
        // the explicit document's byte for byte.
        const int size = i2d_ESI_SIGNATURE_POLICY(decoded.get(), nullptr);
        ASSERT_GT(size, 0);
        Bytes written(static_cast<size_t>(size), 0);
        unsigned char* out = written.GetData();
        ASSERT_EQ(i2d_ESI_SIGNATURE_POLICY(decoded.get(), &out), size);
        // The written bytes are read with the explicit schema, the default, and the source with
        // its own. Equal summaries mean that the values survived the change of tags.
        EXPECT_EQ(Asn1cryptoSummary(written), Asn1cryptoSummary(der, document.tagForm));
        // Compares with the explicit document even when the source was the implicit one. This
        // works only because both fixtures hold the same certificate and the same values.
        EXPECT_EQ(Asn1cryptoHash(written, "sha256"), Asn1cryptoHash(FullDocument(), "sha256"));
        // Counts context tags [0] and [1] whose content is primitive. An implicitly tagged INTEGER
        // looks like that, while an explicit tag is constructed and is printed as "cons". The file
        // w.der is overwritten by each call.
        const auto primitiveTags = [&dir](const Bytes& encoding) {
            WriteFile(dir.File("w.der"), StringOf(encoding));
            const auto parsed =
                tolvane_testing::Run({"openssl", "asn1parse", "-inform", "DER", "-in", dir.File("w.der")});
            EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
            size_t count = 0;
            for (const char* tag : {"prim: cont [ 0 ]", "prim: cont [ 1 ]"})
                for (size_t at = parsed.out.find(tag); at != std::string::npos; at = parsed.out.find(tag, at + 1))
                    ++count;
            return count;
        };
        EXPECT_EQ(primitiveTags(written), 0u);
        EXPECT_EQ(primitiveTags(der) > 0, *document.tagForm != 0);  // the fixture shows the form it stands for
    }
}

// ---- the signature-policy attribute -----------------------------------------------------

const char kSpUri[] = "1.2.840.113549.1.9.16.5.1";
const char kSpUserNotice[] = "1.2.840.113549.1.9.16.5.2";

// Splits lines as Asn1cryptoSummary() does, but into a map by key: the tests ask for single fields
// here and do not compare the whole output. A multimap keeps a key that is printed more than once.
std::multimap<std::string, std::string> Asn1cryptoAttribute(const Bytes& der) {
    TempDir dir;
    WriteFile(dir.File("a.der"), StringOf(der));
    std::multimap<std::string, std::string> fields;
    std::istringstream out(Tool({"read-attr", dir.File("a.der")}));
    for (std::string line; std::getline(out, line);) {
        const size_t space = line.find(' ');
        fields.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return fields;
}

std::string One(const std::multimap<std::string, std::string>& fields, const std::string& key) {
    const auto found = fields.find(key);
    return found == fields.end() ? "<none>" : found->second;
}

// Each call runs the tool again in a directory of its own. Tests that call it twice with one
// command rely on getting the same attribute both times.
Bytes ToolAttribute(const char* command) {
    TempDir dir;
    Tool({command, dir.File("a.der")});
    return BytesOf(ReadFile(dir.File("a.der")));
}

TEST(SignaturePolicyAttribute, FromPolicyReadByDumpasn1AndAsn1crypto) {
    const SignaturePolicy policy(FullDocument());
    const SignaturePolicyAttribute attribute(policy);
    EXPECT_TRUE(attribute.IsSigned());
    EXPECT_EQ(attribute.GetOID(), "1.2.840.113549.1.9.16.2.15");
    EXPECT_TRUE(attribute.GetSigPolicyId().empty());  // fields are filled by decoding only
    // The bytes that two outside readers and our own decoder look at below, so the three views
    // concern one and the same encoding.
    const Bytes der = attribute.Encode();

    const auto fields = Asn1cryptoAttribute(der);
    EXPECT_EQ(One(fields, "type"), "1.2.840.113549.1.9.16.2.15");
    EXPECT_EQ(One(fields, "values"), "1");
    EXPECT_EQ(One(fields, "policy"), "1.2.3.4.5.6.7");
    EXPECT_EQ(One(fields, "hashalg"), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(One(fields, "hash"), policy.GetHashValueHex());
    EXPECT_EQ(One(fields, "qualifiers"), "2");
    EXPECT_EQ(One(fields, "spUri"), "http://second.example/policy");
    // The notice text is the policy's field of application. It is compared as UTF-8 bytes, umlaut
    // included, so this source file has to stay UTF-8.
    EXPECT_EQ(One(fields, "explicitText"), "utf8_string:Elektronische Verträge");
    EXPECT_EQ(One(fields, "organization"), "<none>");

    TempDir dir;
    WriteFile(dir.File("a.der"), StringOf(der));
    const auto dump = tolvane_testing::Run({"dumpasn1", "-z", dir.File("a.der")});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    // dumpasn1 prints the numbers of an OID with spaces between them. The two positions also show
    // the order of the qualifiers, with the URI first.
    const size_t uri = dump.out.find("(1 2 840 113549 1 9 16 5 1)");
    const size_t notice = dump.out.find("(1 2 840 113549 1 9 16 5 2)");
    ASSERT_NE(uri, std::string::npos) << dump.out;
    ASSERT_NE(notice, std::string::npos) << dump.out;
    EXPECT_LT(uri, notice) << dump.out;
    // The search starts at the notice's OID, so the text is found in that qualifier. It stops
    // before the umlaut and so does not depend on how dumpasn1 prints such characters.
    EXPECT_NE(dump.out.find("UTF8String 'Elektronische Vert", notice), std::string::npos) << dump.out;
    // dumpasn1 writes complaints about an encoding into its listing, so the text is searched as
    // well as the exit code checked.
    EXPECT_EQ(dump.out.find("Error"), std::string::npos) << dump.out;

    SignaturePolicyAttribute decoded;
    decoded.Decode(der);
    EXPECT_EQ(decoded.GetSigPolicyId(), policy.GetOID());
    EXPECT_EQ(decoded.GetHashAlgorithmNID(), NID_sha256);
    EXPECT_EQ(decoded.GetHashValue(), policy.GetHashValue());
    ASSERT_EQ(decoded.GetSigPolicyQualifiers().size(), 2u);
    EXPECT_EQ(decoded.GetSigPolicyQualifiers()[0].GetType(), 1);
    EXPECT_EQ(decoded.GetSigPolicyQualifiers()[0].GetSpUri(), policy.GetURI());
    EXPECT_EQ(decoded.GetSigPolicyQualifiers()[1].GetType(), 2);
    EXPECT_EQ(decoded.GetSigPolicyQualifiers()[1].GetExplicitText(), policy.GetFieldOfApplication());
    ASSERT_NE(decoded.GetQualifier(kSpUserNotice), nullptr);
    // GetQualifier() returns a pointer to the entry in the attribute's own list, not to a copy. It
    // must not be used after the attribute is gone or has decoded something else.
    EXPECT_EQ(decoded.GetQualifier(kSpUserNotice), &decoded.GetSigPolicyQualifiers()[1]);
    EXPECT_EQ(decoded.GetQualifier("1.2.3.4"), nullptr);
    EXPECT_EQ(decoded.Encode(), der);
}

TEST(SignaturePolicyAttribute, CreateSignaturePolicyCases) {
    Bytes hash64;
    // The bytes 0 to 63, each value once, so a hash cut at the wrong place or taken from the wrong
    // end cannot look right by chance.
    for (int i = 0; i < 64; ++i)
        hash64.Add(static_cast<unsigned char>(i));
    // One byte less than the 32 that SHA-256 needs, the closest length that has to be refused.
    const Bytes hash31(hash64.GetData(), 31);
    struct Case {
        const char* name;
        std::string id;
        CryptHash::cptHashAlgorithm algorithm;
        Bytes hash;
        std::string uri;
        std::wstring notice;
        std::wstring failure;  // empty: succeeds
    };
    const Case cases[] = {
        {"longer hash is cut", "1.2.3.4", CryptHash::cptHashSHA256, hash64, "", L"", L""},
        {"SHA-512 takes all 64", "1.2.3.4", CryptHash::cptHashSHA512, hash64, "", L"", L""},
        {"only a URI", "1.2.3.4", CryptHash::cptHashSHA1, hash64, "http://u.test/", L"", L""},
        {"shorter hash", "1.2.3.4", CryptHash::cptHashSHA256, hash31, "", L"",
         L"102 CreateSignaturePolicy - aHashValue is shorter than the digest"},
        {"empty id", "", CryptHash::cptHashSHA256, hash64, "", L"", L"102 CreateSignaturePolicy - szPolicyId is empty"},
        {"empty hash", "1.2.3.4", CryptHash::cptHashSHA256, Bytes(), "", L"",
         L"102 CreateSignaturePolicy - aHashValue is empty"},
        {"no algorithm", "1.2.3.4", CryptHash::cptHashNone, hash64, "", L"", L"113 "},
    };
    // Digest lengths in bytes for the algorithms of the cases that succeed. at() throws for one
    // that is not listed, so a new case with another algorithm needs its entry here.
    const std::map<CryptHash::cptHashAlgorithm, size_t> sizes{
        {CryptHash::cptHashSHA1, 20}, {CryptHash::cptHashSHA256, 32}, {CryptHash::cptHashSHA512, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.failure.empty()) {
            EXPECT_EQ(FailureOf([&] {
                          SignaturePolicyAttribute::CreateSignaturePolicy(c.id, c.algorithm, c.hash, c.uri, c.notice);
                      }),
                      c.failure);
            continue;
        }
        // The caller owns the attribute that CreateSignaturePolicy() returns; the Owner frees it
        // at the end of each pass of the loop.
        const qelssl::Owner<X509_ATTRIBUTE> created(
            SignaturePolicyAttribute::CreateSignaturePolicy(c.id, c.algorithm, c.hash, c.uri, c.notice));
        const SignaturePolicyAttribute attribute(created.get());
        const auto fields = Asn1cryptoAttribute(attribute.Encode());
        // The expected hash is the front part of the input, as long as the digest: for SHA-1 the
        // bytes 0 to 19 of the 64, for SHA-512 the whole of it.
        EXPECT_EQ(One(fields, "hash"), Hex(Bytes(hash64.GetData(), sizes.at(c.algorithm))));
        EXPECT_EQ(attribute.GetHashValue(), Bytes(hash64.GetData(), sizes.at(c.algorithm)));
        // Empty texts create no qualifier. The notice is empty in these cases, so a URI alone
        // decides between none and one.
        EXPECT_EQ(One(fields, "qualifiers"), c.uri.empty() ? "0" : "1");
        EXPECT_EQ(attribute.GetSigPolicyQualifiers().size(), c.uri.empty() ? 0u : 1u);
    }

    SmallDocument withoutHash;
    withoutHash.hashLine = "";
    const SignaturePolicy policy(Genconf(withoutHash));
    // A policy without a stored hash cannot be turned into an attribute; the hash is not computed
    // in its place. The braces are needed: with parentheses the statement would declare a new
    // variable named policy.
    EXPECT_EQ(FailureOf([&] { SignaturePolicyAttribute{policy}; }), L"102 CreateSignaturePolicy - aHashValue is empty");
}

TEST(SignaturePolicyAttribute, DecodesForeignAttributes) {
    SignaturePolicyAttribute attribute;
    attribute.Decode(ToolAttribute("make-attr"));
    EXPECT_EQ(attribute.GetSigPolicyId(), "1.2.3.4.5.6.7");
    EXPECT_EQ(attribute.GetHashAlgorithmNID(), NID_sha384);
    EXPECT_EQ(Hex(attribute.GetHashValue()), One(Asn1cryptoAttribute(ToolAttribute("make-attr")), "hash"));
    ASSERT_EQ(attribute.GetSigPolicyQualifiers().size(), 2u);
    // The notice comes first in this attribute, while ours have the URI first. Code must go by
    // GetType() or GetQualifier() and not by position.
    const auto& notice = attribute.GetSigPolicyQualifiers()[0];
    EXPECT_EQ(notice.GetType(), 2);
    EXPECT_EQ(notice.GetOrganization(), L"Policy Authority");
    EXPECT_EQ(notice.GetExplicitText(), L"Signed under the policy");
    const auto& other = attribute.GetSigPolicyQualifiers()[1];
    // A qualifier with an OID that is neither of the two known ones is kept with type 3 and its
    // identifier, and its text fields stay empty. It does not make decoding fail.
    EXPECT_EQ(other.GetType(), 3);
    EXPECT_EQ(other.GetSigPolicyQualifierId(), "1.2.3.99");
    EXPECT_TRUE(other.GetSpUri().empty() && other.GetOrganization().empty() && other.GetExplicitText().empty());
    EXPECT_EQ(attribute.GetQualifier(kSpUri), nullptr);

    // DisplayText may be a BMPString (RFC 5280, 4.2.1.4): read as its
    // characters, not its bytes.
    SignaturePolicyAttribute bmp;
    bmp.Decode(ToolAttribute("make-attr-bmp"));
    ASSERT_EQ(bmp.GetSigPolicyQualifiers().size(), 2u);
    EXPECT_EQ(bmp.GetSigPolicyQualifiers()[0].GetSpUri(), "http://p.test/");
    // Five characters, which a BMPString stores in ten bytes; reading it byte by byte would give a
    // text of twice the length with zeros in it.
    EXPECT_EQ(bmp.GetSigPolicyQualifiers()[1].GetExplicitText(), L"Gr\u00fc\u00dfe");
    EXPECT_EQ(bmp.GetSigPolicyQualifiers()[1].GetOrganization(), L"");

    // A copy is independent of the attribute it was made from.
    auto source = std::make_unique<SignaturePolicyAttribute>(attribute);
    SignaturePolicyAttribute copy(*source);
    SignaturePolicyAttribute assigned;
    assigned = *source;
    // Destroys the object that both copies came from before they are encoded, so shared storage
    // would show up here.
    source.reset();
    EXPECT_EQ(copy.Encode(), attribute.Encode());
    EXPECT_EQ(assigned.GetSigPolicyQualifiers().size(), 2u);
    EXPECT_EQ(assigned.Encode(), attribute.Encode());
}

TEST(SignaturePolicyAttribute, DecodeFailures) {
    TempDir dir;
    // A well-formed attribute of a different type. It gets through the DER decoder and has to be
    // refused because of its OID.
    WriteFile(dir.File("a.cnf"),
              "asn1=SEQUENCE:attr\n[attr]\ntype=OID:1.2.840.113549.1.9.16.2.12\nvalues=SET:values\n"
              "[values]\nv=SEQUENCE:empty\n[empty]\n");
    ASSERT_EQ(tolvane_testing::Run(
                  {"openssl", "asn1parse", "-genconf", dir.File("a.cnf"), "-out", dir.File("a.der"), "-noout"})
                  .exitCode,
              0);
    struct Case {
        const char* name;
        Bytes der;
        std::wstring failure;
        bool reset;  // an attribute that was read fails: the fields are emptied; bytes that are none: unchanged
    };
    // The last input claims three bytes of content and has two, so no attribute comes out of it.
    // It stands for bytes that fail before the old fields are touched, while the first two rows
    // fail after that point.
    const Case cases[] = {
        {"implied policy", ToolAttribute("make-implied"), L"109 ", true},
        {"signing-certificate-v2 type", BytesOf(ReadFile(dir.File("a.der"))), L"109 ", true},
        {"empty", Bytes(), L"102 SignaturePolicyAttribute - attr is empty", false},
        {"not DER", BytesOf("\x30\x03\x06\x01"), L"109 ", false},
    };
    const Bytes foreign = ToolAttribute("make-attr");
    for (const Case& c : cases) {
        SignaturePolicyAttribute attribute;
        // Fills the object first, so the checks below can tell emptied fields from untouched ones.
        attribute.Decode(foreign);
        EXPECT_EQ(FailureOf([&] { attribute.Decode(c.der); }), c.failure) << c.name;
        EXPECT_EQ(attribute.GetSigPolicyId().empty(), c.reset) << c.name;
        EXPECT_EQ(attribute.GetSigPolicyQualifiers().empty(), c.reset) << c.name;
    }
    // The cast is there to choose the overload that takes an X509_ATTRIBUTE pointer, since
    // Decode() also accepts encoded bytes.
    EXPECT_EQ(FailureOf([] { SignaturePolicyAttribute().Decode(static_cast<const X509_ATTRIBUTE*>(nullptr)); }),
              L"102 SignaturePolicyAttribute - pAttr is null");
    EXPECT_EQ(FailureOf([] { QELCrypt2Lib::SignaturePolicyQualifier(nullptr); }),
              L"102 SignaturePolicyAttribute - pQualifierInfo is null");
}

}  // namespace
