// Baseline signatures (SignedCades2) and the ATS hash index, checked by
// tools we did not write: `openssl cms -verify -cades` for the signatures,
// python3-asn1crypto (baseline_tool.py) for the index lists, for v1 and v2
// indexes and for the archive-time-stamp-v3 hash over the stored bytes,
// `openssl ts -verify -digest` for the archive tokens and dumpasn1 for the
// token's unsigned attributes.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CmsTestSupport.h"
#include "CryptTestSupport.h"
#include "QELCrypt2/ATSHashIndexAttribute.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/DerWalker.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

// The initialiser runs before main and so before the first test; nothing reads the constant, hence
// maybe_unused.
[[maybe_unused]] const bool kNeedsPython = tolvane_testing::RequireBeforeTests(tolvane_testing::PythonToolNeeds());

using cmstest::OpensslVerify;
using cmstest::Signer;
using crypttest::FailureOf;
using QELCrypt2Lib::ATSHashIndexAttribute;
using QELCrypt2Lib::ATSHashIndexAttributeBase;
using QELCrypt2Lib::ATSHashIndexV2Attribute;
using QELCrypt2Lib::ATSHashIndexV3Attribute;
using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::SignedCades;
using QELCrypt2Lib::SignedCades2;
using QELCrypt2Lib::SignerCades;
using QELCrypt2Lib::SignerCms;
using QELCrypt2Lib::ValidationDataStore;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Crl;
using QELCrypt2Privat::DerElement;
using QELCrypt2Privat::DerWalker;
using tolvane_testing::ReadFile;
using tolvane_testing::Run;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;
using Bytes = qelstd::QELArray<unsigned char>;
using HashList = ATSHashIndexAttributeBase::HashList;
using Lines = std::vector<std::string>;

const char kContent[] = "baseline signature content";
const char kSigningTime[] = "1.2.840.113549.1.9.5";

Bytes B(const std::string& s) {
    return cmstest::BytesOf(s);
}

std::string S(const Bytes& b) {
    return crypttest::S(b);
}

std::string Hex(const Bytes& b) {
    return cmstest::HexOf(b);
}

Lines Split(const std::string& text) {
    return cmstest::SplitLines(text);
}

// A failing tool is recorded with its error output, but the caller still gets whatever lines were
// printed and carries on.
Lines Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", cmstest::TestToolPath("baseline_tool.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult r = Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Split(r.out);
}

// The hex hashes of one kind ("cert", "crl", "attr") that asn1crypto
// computes for signer 0 of the message.
Lines PythonEntries(const Bytes& der, const std::string& kind, const std::string& algorithm) {
    // The message goes through a file in a directory of its own, as the tool takes a path.
    TempDir dir;
    WriteFile(dir.File("m.der"), S(der));
    Lines out;
    // The space is part of the comparison: for "cert" the first five characters must be "cert ",
    // and the hash is the rest from offset 5. The tool's order is kept, so comparing the result
    // with an index also compares the order of the entries.
    for (const std::string& line : Tool({"entries", dir.File("m.der"), "0", algorithm}))
        if (line.compare(0, kind.size() + 1, kind + " ") == 0)
            out.push_back(line.substr(kind.size() + 1));
    return out;
}

Lines HexList(const HashList& list) {
    Lines out;
    for (const Bytes& hash : list)
        out.push_back(Hex(hash));
    return out;
}

// The stored certificates and crls elements of a SignedData ContentInfo.
void StoredEntries(const Bytes& der, HashList& certificates, HashList& crls) {
    // Walks ContentInfo, its explicit [0] and the SignedData SEQUENCE down to the fields. Among
    // those, tag A0 is the certificates set and A1 the crls set, which holds CRLs and OCSP
    // responses alike. The entries are taken as the bytes in the message, without parsing and
    // encoding them again. A failed ASSERT leaves only this function, so a caller that depends on
    // the lists checks their sizes.
    const DerWalker walker(der.GetData(), der.GetSize());
    DerElement root, explicitContent, signedData;
    std::vector<DerElement> fields, entries;
    ASSERT_TRUE(walker.Root(root) && walker.FindChild(root, 0xA0, explicitContent) &&
                walker.FindChild(explicitContent, 0x30, signedData) && walker.Children(signedData, fields));
    for (const DerElement& field : fields) {
        if (field.tag != 0xA0 && field.tag != 0xA1)
            continue;
        ASSERT_TRUE(walker.Children(field, entries));
        for (const DerElement& entry : entries)
            (field.tag == 0xA0 ? certificates : crls).Add(walker.Bytes(entry));
    }
}

// A list view of the signer's unsigned attributes (owned by the message).
qelssl::UnownedAttributeList UnsignedAttrs(const SignedCades2::SignerInfo& signer) {
    // The view owns the stack but not the attributes in it. It must not outlive the message, and
    // an attribute added later is not in it. OpenSSL's getters take a non-const signer, hence the
    // cast, though nothing is changed here.
    qelssl::UnownedAttributeList view(sk_X509_ATTRIBUTE_new_null());
    auto* si = const_cast<CMS_SignerInfo*>(signer.GetSigner());
    for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i)
        sk_X509_ATTRIBUTE_push(view.get(), CMS_unsigned_get_attr(si, i));
    return view;
}

// A SHA-256 signer of the PKI that embeds its certificate.
SignerCades MakeSigner(const std::string& stem, QELTsp2Lib::TspClient* client = nullptr) {
    // Without a client the signer is good for level B; a step that takes a time stamp needs one.
    SignerCades signer(Signer(stem));
    signer.m_eHashAlgorithm = CryptHash::cptHashSHA256;
    signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
    signer.m_pTspClient = client;
    return signer;
}

// The fixture shares one revocation PKI, one CRL and one OCSP response among its tests. The tests
// only read them, through helpers that parse the stored DER into a new object at each call.
class BaselineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        cmstest::Pki();
        s_revocation = new tolvane_testing::TestPki("/C=CZ/O=Tolvane Test/CN=Baseline Revocation Root");
        // The responder is issued by the same root as `end`, the certificate the response speaks
        // about, and carries the extended key usage for OCSP signing.
        const auto responder =
            s_revocation->Issue("responder", "/CN=Baseline OCSP Responder", {"extendedKeyUsage=OCSPSigning"});
        const auto end = s_revocation->Issue("end", "/CN=Baseline End");
        tolvane_testing::TestPki::CrlOptions options;
        s_crl = new std::string(crypttest::CrlDer(s_revocation->GenCrl("crl", options)));
        s_ocsp = new std::string(s_revocation->OcspResponse(responder, {end}, {}));
    }
    static void TearDownTestSuite() {
        // The helpers dereference these pointers, so they can be used only between the suite's
        // set-up and this point.
        delete s_crl;
        delete s_ocsp;
        delete s_revocation;
        s_crl = s_ocsp = nullptr;
        s_revocation = nullptr;
    }

    static X509Crl Crl() { return crypttest::CrlOf(*s_crl); }
    static QELOcsp2Lib::OcspResponse Ocsp() { return crypttest::ResponseOf(*s_ocsp); }
    static X509Certificate RevocationRoot() { return crypttest::CertOf(s_revocation->Root()); }

    // A store with the revocation root, the issuing CA, the CRL and the
    // OCSP response.
    static ValidationDataStore Store() {
        // The items are locals passed by address and gone when the store is returned, so the store
        // has to keep its own hold on them.
        ValidationDataStore store;
        const X509Certificate root = RevocationRoot();
        const X509Certificate inter = cmstest::PlainCert("inter");
        const X509Crl crl = Crl();
        const QELOcsp2Lib::OcspResponse ocsp = Ocsp();
        store.AddCertificate(&root, 0);
        store.AddCertificate(&inter, 0);
        store.AddCrl(&crl, 0);
        store.AddOcsp(&ocsp, 0);
        return store;
    }

    // An attached T signature (SHA-256 by `stem`) with the store's data.
    static void LongTerm(SignedCades2& signature, QELTsp2Lib::TspClient& client, const std::string& stem = "rsa") {
        // The order matters: signing at T fetches the signature time stamp through `client`, and
        // the validation data added afterwards then raises the signer to LT. Adding the same data
        // to a signer without time stamp leaves it at B.
        signature.m_aContent = B(kContent);
        const SignerCades signer = MakeSigner(stem, &client);
        signature.Sign(signer, SignedCades2::cadesTypeT, false);
        signature.GetSignerInfo(0)->AddValidationData(Store());
    }

    static tolvane_testing::TestPki* s_revocation;
    static std::string* s_crl;
    static std::string* s_ocsp;
};

tolvane_testing::TestPki* BaselineTest::s_revocation = nullptr;
std::string* BaselineTest::s_crl = nullptr;
std::string* BaselineTest::s_ocsp = nullptr;

// ---- the ATS hash index -----------------------------------------------------------------

TEST_F(BaselineTest, IndexV3EqualsAsn1cryptoAndDecodesBack) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    SignedCades2 signature;
    LongTerm(signature, client);
    // The index is built from the encoded message, the same bytes that the Python tool reads.
    const Bytes der = signature.Encode();
    HashList certificates, crls;
    StoredEntries(der, certificates, crls);
    ASSERT_EQ(certificates.GetSize(), 3u);  // the signer and the store's two
    ASSERT_EQ(crls.GetSize(), 2u);          // the CRL and the OCSP response
    const SignedCades2::SignerInfo& signer = *signature.GetSignerInfo(0);
    // The attributes belong to `signature`, which must stay unchanged while the view is in use.
    const qelssl::UnownedAttributeList attrs = UnsignedAttrs(signer);

    struct Row {
        CryptHash::cptHashAlgorithm algorithm;
        const char* name;
    };
    for (const Row& row : {Row{CryptHash::cptHashSHA256, "sha256"}, Row{CryptHash::cptHashSHA512, "sha512"}}) {
        SCOPED_TRACE(row.name);
        const ATSHashIndexV3Attribute built(certificates, crls, attrs.get(), row.algorithm);
        ATSHashIndexV3Attribute decoded;
        // The comparisons below read the decoded object, so they cover Encode and Decode as well
        // as the building of the lists.
        decoded.Decode(built.Encode());
        EXPECT_EQ(decoded.GetHashAlgorithm(), row.algorithm);
        // Each list must agree in number and order, not only as a set. The entries were hashed by
        // another implementation from the same message.
        EXPECT_EQ(HexList(decoded.GetCertificatesHashIndex()), PythonEntries(der, "cert", row.name));
        EXPECT_EQ(HexList(decoded.GetCrlsHashIndex()), PythonEntries(der, "crl", row.name));
        EXPECT_EQ(HexList(decoded.GetUnsignedAttrValuesHashIndex()), PythonEntries(der, "attr", row.name));
        // The same signature passes its own index; the parsed OCSP response
        // hashes as its stored crls entry.
        signature.GetSignerInfo(0);
        EXPECT_NO_THROW(decoded.Verify(signature.GetCertificates(), signature.GetCrls(), signature.GetOcspResponses(),
                                       attrs.get()));
        ASSERT_EQ(signature.GetOcspResponses().GetSize(), 1u);
        // The response is hashed from its parsed object, while the tool hashed the stored crls
        // entry. The two agree only if the object gives back that entry's exact bytes, with the
        // wrapping it has inside the crls set.
        const std::string ocspHash =
            Hex(ATSHashIndexAttributeBase::OcspEntryHash(signature.GetOcspResponses()[0], row.algorithm));
        const Lines pythonCrls = PythonEntries(der, "crl", row.name);
        // Searched for instead of compared at a position, since the set holds the CRL's hash as
        // well.
        EXPECT_NE(std::find(pythonCrls.begin(), pythonCrls.end(), ocspHash), pythonCrls.end());
    }

    // Building needs unsigned attributes and an algorithm; no certificates
    // and no crls give two empty lists.
    EXPECT_EQ(FailureOf([&] {
                  ATSHashIndexV3Attribute::CreateATSHashIndexV3(certificates, crls, nullptr, CryptHash::cptHashSHA256);
              }),
              L"102 CreateATSHashIndexV3 - pUnsignedAttrs=NULL or pUnsignedAttrs are empty");
    EXPECT_EQ(FailureOf([&] { ATSHashIndexV3Attribute(certificates, crls, attrs.get(), CryptHash::cptHashNone); }),
              L"102 ATSHashIndexV3Attribute - eHashAlg == CryptHash::cptHashNone");
    ATSHashIndexV3Attribute empty;
    // Uses a third algorithm and no stored entries at all; the two empty lists must survive
    // encoding and decoding.
    empty.Decode(ATSHashIndexV3Attribute(HashList(), HashList(), attrs.get(), CryptHash::cptHashSHA1).Encode());
    EXPECT_TRUE(empty.GetCertificatesHashIndex().IsEmpty());
    EXPECT_TRUE(empty.GetCrlsHashIndex().IsEmpty());
    // The one attribute is the signature time stamp: LongTerm's certificates, CRL and OCSP
    // response went into the message's sets and added no unsigned attribute.
    EXPECT_EQ(empty.GetUnsignedAttrValuesHashIndex().GetSize(), 1u);
}

// An index may list less than the message holds, but nothing that the message lacks. The tool
// builds each index from the same message, applies the row's changes, and the class for that
// version decodes and verifies it.
TEST_F(BaselineTest, IndexesBuiltWithAsn1cryptoPassOrFailAsTheyShould) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    SignedCades2 signature;
    LongTerm(signature, client);
    const Bytes der = signature.Encode();
    TempDir dir;
    WriteFile(dir.File("m.der"), S(der));
    const SignedCades2::SignerInfo& signer = *signature.GetSignerInfo(0);
    const qelssl::UnownedAttributeList attrs = UnsignedAttrs(signer);

    // The `changes` are handed to the tool as further arguments. The `expected` text is the
    // exception's code, a space and its message, so "159 " is code 159 with an empty message.
    struct Row {
        const char* version;
        const char* algorithm;
        Lines changes;
        std::wstring expected;  // empty: passes
    };
    // Dropped and repeated entries pass. An entry with no match fails with the code of its list:
    // 159 for certificates, 160 for crls, 161 for attributes. The v1 sha512 row that names no
    // algorithm fails with 159, because its hashes are taken for SHA-256 and the certificates are
    // the first not to match.
    const Row rows[] = {
        {"v1", "sha256", {}, L""},
        {"v2", "sha256", {}, L""},
        {"v2", "sha512", {}, L""},
        {"v3", "sha384", {}, L""},
        {"v2", "sha256", {"drop-cert"}, L""},
        {"v2", "sha256", {"dup-cert"}, L""},
        {"v1", "sha256", {"dup-cert", "no-crls"}, L""},
        {"v2", "sha256", {"extra-cert"}, L"159 "},
        {"v1", "sha256", {"wrong-cert"}, L"159 "},
        {"v2", "sha256", {"wrong-crl"}, L"160 "},
        {"v3", "sha256", {"extra-crl"}, L"160 "},
        {"v2", "sha256", {"wrong-attr"}, L"161 "},
        {"v1", "sha256", {"extra-attr"}, L"161 _unsignedAttrValuesHashIndex.GetSize() > unsignedAttrCount"},
        // The first version's optional hashIndAlgorithm makes its hashes;
        // without it they are SHA-256.
        {"v1", "sha256", {"with-algorithm"}, L""},
        {"v1", "sha512", {"with-algorithm"}, L""},
        {"v1", "sha384", {"with-algorithm", "wrong-attr"}, L"161 "},
        {"v1", "sha512", {}, L"159 "},
        {"v1", "md5", {"with-algorithm"}, L"113 "},
    };
    for (const Row& row : rows) {
        std::string name = std::string(row.version) + " " + row.algorithm;
        for (const std::string& change : row.changes)
            name += " " + change;
        SCOPED_TRACE(name);
        // The tool takes version, algorithm, message, signer number and output file in this order,
        // then any changes.
        std::vector<std::string> args{"make-index",      row.version, row.algorithm,
                                      dir.File("m.der"), "0",         dir.File("index.der")};
        args.insert(args.end(), row.changes.begin(), row.changes.end());
        Tool(args);
        const Bytes index = B(ReadFile(dir.File("index.der")));
        // Decode and Verify run inside one FailureOf, so a row tells which failure comes out first
        // but not which of the two calls raised it.
        const std::wstring failure = FailureOf([&] {
            const std::string version = row.version;
            // Each version needs its own class, as Decode refuses an index of another version; the
            // checks at the end of this test show it.
            std::unique_ptr<ATSHashIndexAttributeBase> attribute;
            if (version == "v1")
                attribute.reset(new ATSHashIndexAttribute);
            else if (version == "v2")
                attribute.reset(new ATSHashIndexV2Attribute);
            else
                attribute.reset(new ATSHashIndexV3Attribute);
            attribute->Decode(index);
            attribute->Verify(signature.GetCertificates(), signature.GetCrls(), signature.GetOcspResponses(),
                              attrs.get());
        });
        // FailureOf answers "no exception" when nothing was thrown, which is what an empty
        // `expected` stands for.
        EXPECT_EQ(failure, row.expected.empty() ? std::wstring(L"no exception") : row.expected);
    }

    // A v1 index keeps the algorithm it names in a copy and after an
    // assignment; one without it is SHA-256.
    Tool({"make-index", "v1", "sha512", dir.File("m.der"), "0", dir.File("v1.der"), "with-algorithm"});
    ATSHashIndexAttribute named;
    named.Decode(B(ReadFile(dir.File("v1.der"))));
    ATSHashIndexAttribute assigned;
    assigned = named;
    // The original, a copy-constructed object and an assigned one must each still name SHA-512.
    for (const ATSHashIndexAttribute& index : {named, ATSHashIndexAttribute(named), assigned})
        EXPECT_EQ(index.GetHashAlgorithm(), CryptHash::cptHashSHA512);
    // Overwrites the file with an index whose hashes are SHA-512 but which does not say so.
    // Decoding it into `named` must put the algorithm back to SHA-256 and not leave the SHA-512 of
    // the earlier decode.
    Tool({"make-index", "v1", "sha512", dir.File("m.der"), "0", dir.File("v1.der")});
    named.Decode(B(ReadFile(dir.File("v1.der"))));
    EXPECT_EQ(named.GetHashAlgorithm(), CryptHash::cptHashSHA256);

    // A v2 index is no v3 one.
    Tool({"make-index", "v2", "sha256", dir.File("m.der"), "0", dir.File("v2.der")});
    ATSHashIndexV3Attribute v3;
    EXPECT_EQ(FailureOf([&] { v3.Decode(B(ReadFile(dir.File("v2.der")))); }), L"109 ");
    ATSHashIndexV2Attribute v2;
    // Empty input counts as a bad argument, code 102, and not as a malformed index, code 109.
    EXPECT_EQ(FailureOf([&] { v2.Decode(Bytes()); }), L"102 ");
    // The cast picks the overload that takes an attribute.
    EXPECT_EQ(FailureOf([&] { v2.Decode(static_cast<const X509_ATTRIBUTE*>(nullptr)); }),
              L"102 ATSHashIndexV2Attribute - pAttr is null");
    Tool({"make-index", "v1", "sha256", dir.File("m.der"), "0", dir.File("v1.der")});
    // Here the index itself is well formed; it is the attribute's OID that does not fit the class.
    EXPECT_EQ(FailureOf([&] { v2.Decode(B(ReadFile(dir.File("v1.der")))); }),
              L"109 ATSHashIndexV2Attribute - oid.compare(OID_ATS_HASH_INDEX_V2) != 0");
}

TEST_F(BaselineTest, ProofOfExistenceGoesToTheCoveredItemsOnly) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    SignedCades2 signature;
    LongTerm(signature, client);
    TempDir dir;
    WriteFile(dir.File("m.der"), S(signature.Encode()));
    const SignedCades2::SignerInfo& signer = *signature.GetSignerInfo(0);
    // The drop-cert change takes the first stored certificate out of the index, so exactly one
    // certificate of the message is not covered by it.
    Tool({"make-index", "v2", "sha256", dir.File("m.der"), "0", dir.File("index.der"), "drop-cert"});
    ATSHashIndexV2Attribute index;
    index.Decode(B(ReadFile(dir.File("index.der"))));

    // Two times that differ, so that the store's answer tells which of the two calls set it.
    const long earlier = 1000000000, later = 1100000000;
    ValidationDataStore store;
    const X509Certificate first = signature.GetCertificates()[0];
    // The uncovered certificate gets `later` beforehand. If UpdatePOEInfo gave it the new time as
    // well, the loop would count it and the total would be one too high.
    store.AddCertificate(&first, later);
    index.UpdatePOEInfo(signature.GetCertificates(), signature.GetCrls(), signature.GetOcspResponses(),
                        signer.GetSignatureTimeStamps(), signer.GetArchiveTimeStampsV3(), earlier, &store);
    // The index lists every certificate but the first stored one.
    long poe = 0;
    // LongTerm leaves three certificates in the message, so two have to be counted. Having a proof
    // is not enough: the uncovered one has its own from above, hence the comparison with
    // `earlier`.
    unsigned covered = 0;
    for (const X509Certificate& certificate : signature.GetCertificates())
        if (store.GetPOECertificate(&certificate, &poe) && poe == earlier)
            ++covered;
    EXPECT_EQ(covered, signature.GetCertificates().GetSize() - 1);
    EXPECT_TRUE(store.GetPOECrl(&signature.GetCrls()[0], &poe));
    EXPECT_EQ(poe, earlier);
    EXPECT_TRUE(store.GetPOEOcsp(&signature.GetOcspResponses()[0], &poe));
    EXPECT_EQ(poe, earlier);
    // The signature time stamp is covered through the index's list of unsigned attributes, not
    // through its certificates or crls.
    EXPECT_TRUE(store.GetPOESignatureTimeStamp(&signer.GetSignatureTimeStamps()[0].m_TimeStamp, &poe));
    EXPECT_EQ(poe, earlier);
    // The store is where the result goes, so a null one is refused.
    EXPECT_EQ(FailureOf([&] {
                  index.UpdatePOEInfo(signature.GetCertificates(), signature.GetCrls(), signature.GetOcspResponses(),
                                      signer.GetSignatureTimeStamps(), signer.GetArchiveTimeStampsV3(), earlier,
                                      nullptr);
              }),
              L"102 pStore == NULL");
}

// ---- signing and levels -------------------------------------------------------------------

TEST_F(BaselineTest, SigningTimeRuleAndOpensslVerify) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    // The four ways of adding a signer, of which the two digest ones never see the content itself.
    enum Operation { Sign, SignDigest, CoSign, CoSignDigest };
    struct Row {
        const char* name;
        Operation operation;
        int signedAttributes;
        bool signingTime;
    };
    // With the flag on, each operation writes the signing-time attribute; with it off, only Sign
    // does.
    const Row rows[] = {
        {"Sign, flag off", Sign, 0, true},
        {"Sign, flag on", Sign, 1, true},
        {"SignDigest, flag off", SignDigest, 0, false},
        {"SignDigest, flag on", SignDigest, 1, true},
        {"CoSign, flag off", CoSign, 0, false},
        {"CoSign, flag on", CoSign, 1, true},
        {"CoSignDigest, flag off", CoSignDigest, 0, false},
        {"CoSignDigest, flag on", CoSignDigest, 1, true},
    };
    // The digest operations get the SHA-256 of the same content, the algorithm MakeSigner sets, so
    // their signatures can be checked against the content as well.
    Bytes digest;
    CryptHash sha256(CryptHash::cptHashSHA256);
    sha256.Update(B(kContent));
    sha256.Finish(digest);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SignerCades signer = MakeSigner("rsa");
        signer.m_bSignedAttributes = row.signedAttributes;
        SignedCades2 signature(B(kContent));
        // Co-signing needs a signer to be there already; it is made with the other key, "ec".
        const bool co = row.operation == CoSign || row.operation == CoSignDigest;
        // Only the plain Sign row embeds the content. For the co-signing rows this value also goes
        // to the first signature, which decides whether the message carries the content.
        const bool detached = row.operation != Sign;
        if (co) {
            signature.Sign(MakeSigner("ec"), SignedCades2::cadesTypeB, detached);
        }
        switch (row.operation) {
        case Sign:
            signature.Sign(signer, SignedCades2::cadesTypeB, false);
            break;
        case SignDigest:
            signature.SignDigest(signer, SignedCades2::cadesTypeB, digest);
            break;
        case CoSign:
            signature.CoSign(signer, SignedCades2::cadesTypeB);
            break;
        case CoSignDigest:
            signature.CoSignDigest(signer, SignedCades2::cadesTypeB, digest);
            break;
        }
        // The newest signer is the last one: index 0 in the plain rows and 1 after co-signing.
        const SignedCades2::SignerInfo& made = *signature.GetSignerInfo(signature.GetSignerInfoCount() - 1);
        EXPECT_EQ(made.GetSignedAttrCount(kSigningTime), row.signingTime ? 1 : 0);
        EXPECT_EQ(made.GetBaselineType(), SignedCades2::cadesTypeB);
        // For a detached message openssl needs the content from outside; an attached one brings
        // its own.
        const tolvane_testing::ProcessResult verified =
            OpensslVerify(signature.Encode(), detached ? kContent : "", {"-cades"});
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
    }
    EXPECT_EQ(tsa.Requests(), 0);
}

// Follows one message through the levels. The count of requests to the time stamp server shows
// which steps really fetch a stamp, and where an upgrade fails, whether the work done before the
// failure is kept.
TEST_F(BaselineTest, LevelsAndUpgradeSteps) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    const SignerCades signer = MakeSigner("rsa", &client);

    SignedCades2 signature(B(kContent));
    signature.Sign(signer, SignedCades2::cadesTypeT, false);
    EXPECT_EQ(tsa.Requests(), 1);
    // The T step adds the time stamp; the level is read from the message.
    EXPECT_EQ(signature.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeB);
    // An index past the last signer gives null, not an exception.
    EXPECT_EQ(signature.GetSignerInfo(1), nullptr);
    // T again, B and 0: no request, no change.
    for (const auto level : {SignedCades2::cadesTypeT, SignedCades2::cadesTypeB, SignedCades2::cadesTypeNone})
        signature.Upgrade(level, &client, nullptr);
    // The second T, B and None found nothing to do, so the count stays at the one request made by
    // Sign.
    EXPECT_EQ(tsa.Requests(), 1);
    const Bytes der = signature.Encode();
    SignedCades2 read;
    read.Decode(der);
    // The same message that still reported B in the object that signed it reports T once decoded,
    // because decoding reads the time stamp.
    EXPECT_EQ(read.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeT);
    EXPECT_EQ(OpensslVerify(der, "", {"-cades"}).exitCode, 0);

    // A CRL in the message makes a time-stamped signer LT (without
    // certificates too); a B signer stays B.
    read.AddCrls(qelstd::QELVector<X509Crl>{Crl()});
    // The level is taken from the encoded message, so a new object decodes it after the CRL was
    // added.
    SignedCades2 withCrl;
    withCrl.Decode(read.Encode());
    EXPECT_EQ(withCrl.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLT);

    // LT and LTA verify the signer first, under a chain policy that signing
    // has not. The signature time stamp is added before.
    const std::wstring noPolicy =
        L"102 GetVerifyOption() == VerifierCades::cptVerifyWholeChain && GetChainPolicy() == NULL";
    SignedCades2 high(B(kContent));
    // Sign throws, but only after the T step: the second request was made, and the object still
    // holds a complete signature that decodes as T. A caller that catches the exception does not
    // have an untouched object.
    EXPECT_EQ(FailureOf([&] { high.Sign(signer, SignedCades2::cadesTypeLTA, false); }), noPolicy);
    EXPECT_EQ(tsa.Requests(), 2);
    SignedCades2 reread;
    reread.Decode(high.Encode());
    EXPECT_EQ(reread.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeT);

    SignedCades2 bare;
    // An object without any signature fails with 115 whatever is asked of it; the calls on `bare`
    // below give the same code.
    EXPECT_EQ(FailureOf([&] { bare.Upgrade(SignedCades2::cadesTypeT, &client, nullptr); }), L"115 ");

    // Verification goes to every signer (the default verifier checks the
    // whole chain and has no chain policy).
    const QELCrypt2Lib::VerifierCades verifier;
    ValidationDataStore store;
    // Each of these entry points reaches the signer's verification and stops at the missing chain
    // policy. VerifySignerCertificate checks the policy itself, so its text differs.
    EXPECT_EQ(FailureOf([&] { signature.Verify(verifier, SignedCades2::cadesTypeT); }), noPolicy);
    EXPECT_EQ(FailureOf([&] { signature.Verify(verifier, &store, SignedCades2::cadesTypeNone); }), noPolicy);
    EXPECT_EQ(FailureOf([&] { signature.VerifyDigest(verifier, Bytes(), SignedCades2::cadesTypeT); }), noPolicy);
    EXPECT_EQ(FailureOf([&] { signature.VerifySignerCertificate(verifier, &store); }), L"102 pChainPolicy=NULL");
    // This signer already has its time stamp, so the failed upgrade makes no request and the count
    // stays at 2.
    EXPECT_EQ(FailureOf([&] { signature.Upgrade(SignedCades2::cadesTypeLT, &client, nullptr); }), noPolicy);
    EXPECT_EQ(tsa.Requests(), 2);
    EXPECT_EQ(FailureOf([&] { bare.Verify(verifier, &store, SignedCades2::cadesTypeT); }), L"115 ");
    // A view of another container is not found, even over the same signer.
    const SignedCades2::SignerInfo foreign(&withCrl, read.GetSignerInfo(0)->GetSigner(), nullptr);
    EXPECT_EQ(FailureOf([&] { read.UpdateSignerCades(foreign); }), L"102 SignedCades2 - signer not found");
    EXPECT_EQ(FailureOf([&] { bare.VerifySignerCertificate(verifier, nullptr); }), L"115 ");
    // Two signers at different levels: "ec" at B without a client, then "rsa" at T.
    SignedCades2 b(B(kContent));
    b.Sign(MakeSigner("ec"), SignedCades2::cadesTypeB, true);
    // Co-signing at T stamps the new signer only.
    b.CoSign(MakeSigner("rsa", &client), SignedCades2::cadesTypeT);
    EXPECT_EQ(b.GetSignerInfo(0)->GetSignatureTimeStamps().GetSize(), 0u);
    EXPECT_EQ(b.GetSignerInfo(1)->GetSignatureTimeStamps().GetSize(), 1u);
    // Signer 0 still lacks a time stamp, so this upgrade has work to do and the null client is
    // reported.
    EXPECT_EQ(FailureOf([&] { b.Upgrade(SignedCades2::cadesTypeT, nullptr, nullptr); }),
              L"102 SignedCades::SignerInfo - pTspClient=NULL");
}

// A decoded baseline signer is read once: its CAdES level list holds each
// level once, as the CAdES container lists it for the same bytes, and a
// later ParseSignerInfo rebuilds it instead of appending. `openssl cms
// -verify -cades` judges every message the rows make.
TEST_F(BaselineTest, DecodedSignerListsEachCadesLevelOnce) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    const struct {
        const char* name;
        // The level passed to Sign. The LT row stops at T here and gets its validation data
        // separately, because signing above T asks for a chain policy that MakeSigner's signer
        // does not have.
        SignedCades2::cptCadesType signedAt;
        bool validationData;
        SignedCades2::cptCadesType baseline;
        // Each row's list begins with the list of the row before. Both the order and the number of
        // levels are compared.
        std::vector<SignedCades::cptCadesLevel> levels;
    } rows[] = {
        {"B",
         SignedCades2::cadesTypeB,
         false,
         SignedCades2::cadesTypeB,
         {SignedCades::cadesLevelB, SignedCades::cadesLevelBB}},
        {"T",
         SignedCades2::cadesTypeT,
         false,
         SignedCades2::cadesTypeT,
         {SignedCades::cadesLevelB, SignedCades::cadesLevelBB, SignedCades::cadesLevelT, SignedCades::cadesLevelBT}},
        {"LT",
         SignedCades2::cadesTypeT,
         true,
         SignedCades2::cadesTypeLT,
         {SignedCades::cadesLevelB, SignedCades::cadesLevelBB, SignedCades::cadesLevelT, SignedCades::cadesLevelBT,
          SignedCades::cadesLevelLT, SignedCades::cadesLevelBLT}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SignedCades2 signature(B(kContent));
        signature.Sign(MakeSigner("rsa", &client), row.signedAt, false);
        if (row.validationData)
            signature.GetSignerInfo(0)->AddValidationData(Store());
        const Bytes der = signature.Encode();
        const tolvane_testing::ProcessResult verified = OpensslVerify(der, "", {"-cades"});
        EXPECT_EQ(verified.exitCode, 0) << verified.err;

        SignedCades2 read;
        read.Decode(der);
        // A reference into `read`, parsed again in place further down.
        SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
        EXPECT_EQ(signer.GetBaselineType(), row.baseline);
        EXPECT_EQ(signer.GetCadesLevels(), row.levels);
        // Reads the same bytes through the other container class, so the two parsers are held to
        // one list.
        SignedCades cades;
        cades.Decode(der);
        EXPECT_EQ(cades.GetSignerInfo(0)->GetCadesLevels(), row.levels);

        // Parses the signer a second time from its own OpenSSL object. If the parse appended, the
        // lists would grow from 2, 4 and 6 entries to 4, 8 and 12.
        signer.ParseSignerInfo(signer.GetSigner(), nullptr);
        EXPECT_EQ(signer.GetCadesLevels(), row.levels);
        EXPECT_EQ(signer.GetBaselineType(), row.baseline);
    }
}

// A signature-policy identifier among the signed attributes (ETSI EN 319
// 122-1 allows it at B-B): the signer is B when it has the signing
// certificate, whatever the CAdES parse calls it. The messages are
// `openssl cms -sign` ones, with the attribute of policy_tool.py added and
// the signed attributes signed again by cades_verify_tool.py; `openssl cms
// -verify` judges the signature, with -cades also the signing certificate.
TEST_F(BaselineTest, SignaturePolicyIdentifierKeepsLevelB) {
    TempDir dir;
    // The ASSERT inside only leaves the lambda: a failing tool marks the test as failed, but the
    // lines after the call still run.
    auto python = [&](const std::string& tool, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/python3", cmstest::TestToolPath(tool)};
        argv.insert(argv.end(), args.begin(), args.end());
        const tolvane_testing::ProcessResult r = tolvane_testing::Run(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    // One policy attribute is made up front and shared by the rows that want it.
    python("policy_tool.py", {"make-attr", dir.File("policy.der")});
    // In the third row the two parsers part: the policy alone makes the signer EPES, but without a
    // signing certificate it has no baseline level at all.
    const struct {
        const char* name;
        bool signingCertificate;  // openssl cms -sign -cades
        bool policy;
        SignedCades::cptCadesType cades;
        SignedCades2::cptCadesType baseline;
    } rows[] = {
        {"signing certificate", true, false, SignedCades::cadesTypeBES, SignedCades2::cadesTypeB},
        {"signing certificate and policy", true, true, SignedCades::cadesTypeEPES, SignedCades2::cadesTypeB},
        {"policy without signing certificate", false, true, SignedCades::cadesTypeEPES, SignedCades2::cadesTypeNone},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> extra{"-nodetach", "-md", "sha256"};
        if (row.signingCertificate)
            extra.push_back("-cades");
        Bytes der = cmstest::OpensslSign("ec", kContent, extra);
        if (row.policy) {
            // A signed attribute cannot simply be inserted, because the signature is made over the
            // set of them. The tool therefore gets the signer's key along with the attribute, and
            // `der` is replaced by the newly signed message.
            WriteFile(dir.File("in.der"), S(der));
            python("cades_verify_tool.py", {"add-signed", dir.File("in.der"), dir.File("policy.der"),
                                            cmstest::PkiFile("ec.key"), dir.File("out.der")});
            der = B(ReadFile(dir.File("out.der")));
        }
        EXPECT_EQ(OpensslVerify(der).exitCode, 0);
        // Plain verification holds for each row; with -cades openssl must also find the signing
        // certificate, so its exit code has to follow that column.
        EXPECT_EQ(OpensslVerify(der, "", {"-cades"}).exitCode == 0, row.signingCertificate);
        SignedCades2 read;
        read.Decode(der);
        const SignedCades2::SignerInfo& signer = *read.GetSignerInfo(0);
        EXPECT_EQ(signer.GetCadesType(), row.cades);
        EXPECT_EQ(signer.GetBaselineType(), row.baseline);
    }
}

// ---- LT and LTA ---------------------------------------------------------------------------

TEST_F(BaselineTest, LtStepAddsOnceAndKeepsTheLevelWithoutTimeStamp) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    SignedCades2 signature;
    LongTerm(signature, client);
    // Kept for comparison with the encoding after the same data has been added again.
    const Bytes once = signature.Encode();
    EXPECT_EQ(signature.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLT);
    EXPECT_EQ(signature.GetCertificates().GetSize(), 3u);
    // The two collections are apart here, though the message keeps both kinds in one crls set,
    // where StoredEntries counts two.
    EXPECT_EQ(signature.GetCrls().GetSize(), 1u);
    EXPECT_EQ(signature.GetOcspResponses().GetSize(), 1u);
    signature.GetSignerInfo(0)->AddValidationData(Store());
    // Store() makes new objects from the same bytes, so the repeated items have to be recognised
    // by content and not by address. Comparing the encodings also shows that their order did not
    // change.
    EXPECT_EQ(S(signature.Encode()), S(once));
    EXPECT_EQ(OpensslVerify(once, "", {"-cades"}).exitCode, 0);
    SignedCades2 read;
    read.Decode(once);
    EXPECT_EQ(read.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLT);

    // Without a time stamp the data is still stored, as the CRL count shows, but the level remains
    // B.
    SignedCades2 b(B(kContent));
    b.Sign(MakeSigner("rsa"), SignedCades2::cadesTypeB, false);
    b.GetSignerInfo(0)->AddValidationData(Store());
    EXPECT_EQ(b.GetCrls().GetSize(), 1u);
    EXPECT_EQ(b.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeB);

    // CRLs alone make a time-stamped signer LT only when the message holds a
    // certificate already.
    for (const bool withCertificate : {true, false}) {
        SCOPED_TRACE(withCertificate ? "signer certificate embedded" : "no certificate");
        SignerCades signer = MakeSigner("rsa", &client);
        if (!withCertificate)
            signer.m_eIncludeCertificates = SignerCms::cptIncludeNone;
        // Both cases are signed at T, so the presence of the signer's certificate is the only
        // difference between them.
        SignedCades2 stamped(B(kContent));
        stamped.Sign(signer, SignedCades2::cadesTypeT, false);
        ValidationDataStore crlsOnly;
        const X509Crl crl = Crl();
        crlsOnly.AddCrl(&crl, 0);
        stamped.GetSignerInfo(0)->AddValidationData(crlsOnly);
        ASSERT_EQ(stamped.GetCrls().GetSize(), 1u);
        // The message holds the store's CRL itself, not a duplicate of it.
        EXPECT_EQ(stamped.GetCrls()[0].GetX509Crl(), crlsOnly.GetCrls()[0].GetCrl()->GetX509Crl());
        // This is the level after AddValidationData in the same object. B is also what an object
        // reports right after signing at T, so the case without a certificate simply keeps its
        // level; the message was not decoded again.
        EXPECT_EQ(stamped.GetSignerInfo(0)->GetBaselineType(),
                  withCertificate ? SignedCades2::cadesTypeLT : SignedCades2::cadesTypeB);
    }
}

TEST_F(BaselineTest, LtaTokensStampTheStoredBytesAndCoverEarlierOnes) {
    // One server serves both passes; each pass has its own client, since the client's algorithm is
    // changed along the way.
    tolvane_testing::TestTsa tsa;
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached, SHA-512 client" : "attached, client without algorithm");
        tolvane_testing::TestTsaClient client(tsa);
        const SignerCades signer = MakeSigner("rsa", &client);
        SignedCades2 signature(B(kContent));
        // The signature time stamp is taken before the client's algorithm is set below, so that
        // setting concerns the archive stamps alone.
        signature.Sign(signer, SignedCades2::cadesTypeT, detached);
        signature.GetSignerInfo(0)->AddValidationData(Store());
        // With no algorithm set, the archive step has to choose one and write it back into the
        // client, where the next check finds SHA-256. A client that asks for SHA-512 keeps it.
        client.m_eHashAlg = detached ? QELTsp2Lib::TspHash::tspHashSHA512 : QELTsp2Lib::TspHash::tspHashNone;
        signature.GetSignerInfo(0)->AddArchiveTimeStampV3(&client);
        EXPECT_EQ(client.GetHashAlgorithm(),
                  detached ? QELTsp2Lib::TspHash::tspHashSHA512 : QELTsp2Lib::TspHash::tspHashSHA256);
        // The second stamp is made over a message that already holds the first one, so its index
        // has one more attribute to list.
        signature.GetSignerInfo(0)->AddArchiveTimeStampV3(&client);
        EXPECT_EQ(signature.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLTA);
        const Bytes der = signature.Encode();

        TempDir dir;
        WriteFile(dir.File("m.der"), S(der));
        WriteFile(dir.File("content"), kContent);
        // Arguments of the tool: message, signer number, and a directory for the tokens, whose
        // paths it prints. A detached message also needs the content file to recompute the hash.
        std::vector<std::string> args{"archive", dir.File("m.der"), "0", dir.Path()};
        if (detached)
            args.push_back(dir.File("content"));
        const Lines tokens = Tool(args);
        ASSERT_EQ(tokens.size(), 2u);
        for (const std::string& line : tokens) {
            std::istringstream fields(line);
            std::string kind, index, path, algorithm, imprint, recomputed, indexCheck;
            // A line has seven fields separated by blanks. A short line leaves the rest empty;
            // `imprint` and `recomputed` would then agree as empty strings, but the check for
            // "index-ok" would still fail.
            fields >> kind >> index >> path >> algorithm >> imprint >> recomputed >> indexCheck;
            EXPECT_EQ(algorithm, detached ? "sha512" : "sha256") << line;
            // The imprint is read from the token, the other value is computed by the tool from the
            // stored bytes of the message.
            EXPECT_EQ(imprint, recomputed) << line;
            // The second index lists the first archive time stamp too.
            EXPECT_EQ(indexCheck, "index-ok") << line;
            // Checks the token's own signature against the server's root. The -token_in option
            // says that the file is a bare token and not a whole response; the server's
            // certificate is given along for the chain.
            const tolvane_testing::ProcessResult ts =
                tolvane_testing::Run({"openssl", "ts", "-verify", "-digest", imprint, "-in", path, "-token_in",
                                      "-CAfile", tsa.Root().pemPath, "-untrusted", tsa.TsaCert().pemPath});
            EXPECT_EQ(ts.exitCode, 0) << line << ts.out << ts.err;
            const tolvane_testing::ProcessResult dump = tolvane_testing::Run({"dumpasn1", "-a", path});
            // dumpasn1 writes an OID with blanks between its numbers, so this looks for
            // 0.4.0.19122.1.5, the type of the version 3 hash index, inside the token.
            EXPECT_NE(dump.out.find("0 4 0 19122 1 5"), std::string::npos) << dump.out;
        }
        // Both archive stamps are unsigned attributes, so the signer's signature must hold as
        // before.
        const tolvane_testing::ProcessResult verified = OpensslVerify(der, detached ? kContent : "", {"-cades"});
        EXPECT_EQ(verified.exitCode, 0) << verified.err;

        // A decoded detached message has no content of its own; it is given to the constructor.
        SignedCades2 read(detached ? B(kContent) : Bytes());
        read.Decode(der);
        EXPECT_EQ(read.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeLTA);
        EXPECT_EQ(read.GetSignerInfo(0)->GetArchiveTimeStampsV3().GetSize(), 2u);
    }
}

TEST_F(BaselineTest, LtaOverAPeerSignatureKeepsItsSignedAttributesAsStored) {
    // A peer that does not sort its signed attributes (cades_tool.py signs
    // them in reverse DER order): the archive hash must take them as stored.
    TempDir dir;
    WriteFile(dir.File("content.bin"), kContent);
    tolvane_testing::OpensslOutput({"cms", "-sign", "-cades", "-nodetach", "-binary", "-in", dir.File("content.bin"),
                                    "-signer", cmstest::PkiFile("rsa.pem"), "-inkey", cmstest::PkiFile("rsa.key"),
                                    "-outform", "DER", "-out", dir.File("m.der")});
    // The peer's message is signed again over the reordered attributes, so it is a valid signature
    // whose set is just not in DER order.
    const tolvane_testing::ProcessResult resigned =
        tolvane_testing::Run({"/usr/bin/python3", cmstest::TestToolPath("cades_tool.py"), "resign-unsorted",
                              dir.File("m.der"), cmstest::PkiFile("rsa.key"), dir.File("peer.der")});
    ASSERT_EQ(resigned.exitCode, 0) << resigned.err;

    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    SignedCades2 signature;
    signature.Decode(B(ReadFile(dir.File("peer.der"))));
    // The unsorted set must not keep the signer from being read as a baseline one.
    ASSERT_EQ(signature.GetSignerInfo(0)->GetBaselineType(), SignedCades2::cadesTypeB);
    // The steps go up level by level, and the archive stamp comes last because it covers the time
    // stamp and the validation data that the earlier ones add.
    signature.Upgrade(SignedCades2::cadesTypeT, &client, nullptr);
    signature.GetSignerInfo(0)->AddValidationData(Store());
    signature.GetSignerInfo(0)->AddArchiveTimeStampV3(&client);
    const Bytes der = signature.Encode();
    // The signature was made over the unsorted order, so this also shows that adding attributes
    // and encoding did not disturb it.
    EXPECT_EQ(OpensslVerify(der, "", {"-cades"}).exitCode, 0);
    WriteFile(dir.File("lta.der"), S(der));
    const Lines tokens = Tool({"archive", dir.File("lta.der"), "0", dir.Path()});
    ASSERT_EQ(tokens.size(), 1u);
    std::istringstream fields(tokens[0]);
    std::string kind, index, path, algorithm, imprint, recomputed, indexCheck;
    fields >> kind >> index >> path >> algorithm >> imprint >> recomputed >> indexCheck;
    // The tool hashes the attributes as they lie in the file. Had the archive hash sorted them
    // first, the two values would differ.
    EXPECT_EQ(imprint, recomputed) << tokens[0];
    EXPECT_EQ(indexCheck, "index-ok") << tokens[0];
}

TEST_F(BaselineTest, ArchiveHashInputsAndFailures) {
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    SignedCades2 signature;
    LongTerm(signature, client);
    SignedCades2::SignerInfo& signer = *signature.GetSignerInfo(0);
    HashList certificates, crls;
    StoredEntries(signature.Encode(), certificates, crls);
    const qelssl::UnownedAttributeList attrs = UnsignedAttrs(signer);
    // The two indexes differ only in the certificates, which `other` leaves out. It stands for an
    // index that hashes to something else over the same message.
    const ATSHashIndexV3Attribute index(certificates, crls, attrs.get(), CryptHash::cptHashSHA256);
    const ATSHashIndexV3Attribute other(HashList(), crls, attrs.get(), CryptHash::cptHashSHA256);
    CMS_ContentInfo* cms = signature.GetCms();
    auto* si = const_cast<CMS_SignerInfo*>(signer.GetSigner());
    // With a null digest and length 0 the content is taken from the message, which LongTerm made
    // attached.
    const Bytes first = signer.ComputeArchiveV3Hash(cms, si, index, CryptHash::cptHashSHA256, nullptr, 0);
    // The same input gives the same hash again, so the first call left nothing behind that the
    // second one would pick up.
    EXPECT_EQ(S(signer.ComputeArchiveV3Hash(cms, si, index, CryptHash::cptHashSHA256, nullptr, 0)), S(first));
    // The index is itself part of what is hashed: changing it alone changes the result.
    EXPECT_NE(S(signer.ComputeArchiveV3Hash(cms, si, other, CryptHash::cptHashSHA256, nullptr, 0)), S(first));
    // The content's own digest stands for the content.
    Bytes digest;
    CryptHash sha256(CryptHash::cptHashSHA256);
    sha256.Update(B(kContent));
    sha256.Finish(digest);
    // Passing the SHA-256 of the content gives the same hash as letting the method find the
    // content, so a caller with only a digest gets the same result.
    EXPECT_EQ(S(signer.ComputeArchiveV3Hash(cms, si, index, CryptHash::cptHashSHA256, digest.GetData(),
                                            static_cast<unsigned long>(digest.GetSize()))),
              S(first));
    EXPECT_EQ(FailureOf([&] { signer.ComputeArchiveV3Hash(nullptr, si, index, CryptHash::cptHashSHA256, nullptr, 0); }),
              L"102 SignedCades2::SignerInfo - pCms=NULL");
    EXPECT_EQ(
        FailureOf([&] { signer.ComputeArchiveV3Hash(cms, nullptr, index, CryptHash::cptHashSHA256, nullptr, 0); }),
        L"102 SignedCades2::SignerInfo - pSigner=NULL");
    EXPECT_EQ(FailureOf([&] { signer.AddArchiveTimeStampV3(nullptr); }),
              L"102 SignedCades2::SignerInfo - pTspClient=NULL");

    // A detached signature without its content.
    SignedCades2 detached(B(kContent));
    // The content is known while signing but left out of the message, so the object decoded from
    // it has neither content nor digest.
    detached.Sign(MakeSigner("rsa", &client), SignedCades2::cadesTypeT, true);
    SignedCades2 read;
    read.Decode(detached.Encode());
    SignedCades2::SignerInfo& readSigner = *read.GetSignerInfo(0);
    auto* readSi = const_cast<CMS_SignerInfo*>(readSigner.GetSigner());
    // The index belongs to the other signature; that does not matter here, as the method hashes
    // the index without comparing it with the message.
    EXPECT_EQ(FailureOf([&] {
                  readSigner.ComputeArchiveV3Hash(read.GetCms(), readSi, index, CryptHash::cptHashSHA256, nullptr, 0);
              }),
              L"121 ");
    // The digest makes up for the missing content. Only the length is checked, 32 bytes for
    // SHA-256, since this message has no earlier value to compare with.
    EXPECT_EQ(readSigner
                  .ComputeArchiveV3Hash(read.GetCms(), readSi, index, CryptHash::cptHashSHA256, digest.GetData(),
                                        static_cast<unsigned long>(digest.GetSize()))
                  .GetSize(),
              32u);
}

}  // namespace
