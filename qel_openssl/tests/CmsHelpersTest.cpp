// CMS helpers (CertificateChoices, copies, PEM/DER, removal of attribute
// certificates, verification against digests) and the signature-policy
// types. Inputs are made with the openssl command; verdicts are compared
// with `openssl cms -verify`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qel_bt/qel_bt.h"
#include "qel_openssl/esi_sigpolicy.h"
#include "qel_openssl/qel_cms.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/common/Tracer.h"

namespace {

using tolvane_testing::OpensslOutput;
using tolvane_testing::ReadFile;
using tolvane_testing::WriteFile;

using Cms = qelssl::Owner<CMS_ContentInfo>;

Cms Decode(const std::string& der) {
    return Cms(QEL_Simple_d2i_CMS_ContentInfo(reinterpret_cast<const unsigned char*>(der.data()),
                                              static_cast<long>(der.size())));
}

std::string Encode(const CMS_ContentInfo* cms) {
    size_t length = 0;
    qelssl::MallocBytes der(QEL_Simple_i2d_CMS_ContentInfo(cms, &length));
    return der ? std::string(reinterpret_cast<char*>(der.get()), length) : std::string();
}

std::string Sha256(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

// A BIO that hands out one queued chunk per read, like a source that
// delivers one digest at a time.
struct Chunks {
    std::vector<std::string> parts;
    size_t next = 0;
};

int ChunkRead(BIO* bio, char* out, int size) {
    auto* c = static_cast<Chunks*>(BIO_get_data(bio));
    if (c->next >= c->parts.size())
        return 0;
    const std::string& part = c->parts[c->next++];
    int n = static_cast<int>(part.size()) < size ? static_cast<int>(part.size()) : size;
    std::memcpy(out, part.data(), n);
    return n;
}

qelssl::Owner<BIO> ChunkBio(Chunks* chunks) {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "chunks");
        BIO_meth_set_read(m, ChunkRead);
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    qelssl::Owner<BIO> bio(BIO_new(method));
    BIO_set_data(bio.get(), chunks);
    return bio;
}

// The tracer records of the calling thread, scopes and messages kept.
class Trace : public tolvane_testing::TracerSession {
public:
    Trace() : TracerSession(1) {}
    // A traced failure writes OpenSSL's queue into the trace and empties it:
    // the reason is then in the dump, as OpenSSL words it.
    bool HasReason(int lib, int reason) const {
        const char* text = ERR_reason_error_string(ERR_PACK(lib, 0, reason));
        return text != nullptr && Has(text) && ERR_peek_error() == 0;
    }
};

// DER length octets.
std::string Len(size_t n) {
    if (n < 0x80)
        return std::string(1, static_cast<char>(n));
    std::string bytes;
    for (size_t v = n; v; v >>= 8)
        bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

struct Tlv {
    unsigned char tag;
    size_t header, length;
};

Tlv ReadTlv(const std::string& s, size_t at) {
    Tlv t{static_cast<unsigned char>(s[at]), 2, static_cast<unsigned char>(s[at + 1])};
    if (t.length & 0x80) {
        size_t n = t.length & 0x7F;
        t.length = 0;
        for (size_t i = 0; i < n; i++)
            t.length = (t.length << 8) | static_cast<unsigned char>(s[at + 2 + i]);
        t.header += n;
    }
    return t;
}

// A signedData whose certificate set ([0]) is replaced by `entries` (each a whole
// encoded CertificateChoices), built on the DER openssl wrote.
std::string WithCertificateSet(const std::string& der, const std::vector<std::string>& entries) {
    Tlv ci = ReadTlv(der, 0);
    size_t at = ci.header;
    Tlv oid = ReadTlv(der, at);
    std::string oidBytes = der.substr(at, oid.header + oid.length);
    at += oid.header + oid.length;
    Tlv exp = ReadTlv(der, at);
    at += exp.header;
    Tlv sd = ReadTlv(der, at);
    at += sd.header;
    size_t end = at + sd.length;
    std::string body;
    while (at < end) {
        Tlv f = ReadTlv(der, at);
        std::string whole = der.substr(at, f.header + f.length);
        if (f.tag == 0xA0) {
            std::string set;
            for (const auto& e : entries)
                set += e;
            body += std::string(1, '\xA0') + Len(set.size()) + set;
        } else {
            body += whole;
        }
        at += f.header + f.length;
    }
    std::string signedData = std::string(1, '\x30') + Len(body.size()) + body;
    std::string wrapped = std::string(1, '\xA0') + Len(signedData.size()) + signedData;
    std::string inner = oidBytes + wrapped;
    return std::string(1, '\x30') + Len(inner.size()) + inner;
}

class CmsHelpersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new tolvane_testing::TempDir();
        a = new tolvane_testing::OpensslCert(tolvane_testing::MakeSelfSignedCert(dir->Path(), "a", "/CN=Signer A"));
        b = new tolvane_testing::OpensslCert(tolvane_testing::MakeSelfSignedCert(dir->Path(), "b", "/CN=Signer B"));
        content = "content to be signed\n";
        WriteFile(dir->File("data"), content);
        auto sign = [](const std::string& out, std::vector<std::string> extra) {
            std::vector<std::string> args{"cms",    "-sign", "-binary",         "-md",
                                          "sha256", "-in",   dir->File("data"), "-outform",
                                          "DER",    "-out",  dir->File(out)};
            args.insert(args.end(), extra.begin(), extra.end());
            OpensslOutput(args);
            return ReadFile(dir->File(out));
        };
        const std::vector<std::string> signerA{"-signer", a->pemPath, "-inkey", dir->File("a.key")};
        const std::vector<std::string> signerB{"-signer", b->pemPath, "-inkey", dir->File("b.key")};
        std::vector<std::string> both = signerA;
        both.insert(both.end(), signerB.begin(), signerB.end());
        auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
            v.insert(v.end(), more.begin(), more.end());
            return v;
        };
        detached = sign("detached.der", signerA);
        attached = sign("attached.der", with(signerA, {"-nodetach"}));
        noAttr = sign("noattr.der", with(signerA, {"-noattr"}));
        twoSigners = sign("two.der", both);
        twoCerts = sign("twocerts.der", with(signerA, {"-certfile", b->pemPath}));
        noCerts = sign("nocerts.der", with(signerA, {"-nocerts"}));
        OpensslOutput({"cms", "-encrypt", "-binary", "-aes256", "-in", dir->File("data"), "-outform", "DER", "-out",
                       dir->File("env.der"), a->pemPath});
        enveloped = ReadFile(dir->File("env.der"));
    }
    static void TearDownTestSuite() {
        delete a;
        delete b;
        delete dir;
    }

    // openssl's verdict on a detached signature with a as trust anchor.
    static bool OpensslVerifies(const std::string& der, const std::string& data) {
        WriteFile(dir->File("check.der"), der);
        WriteFile(dir->File("check.data"), data);
        return tolvane_testing::Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                     dir->File("check.der"), "-content", dir->File("check.data"), "-CAfile", a->pemPath,
                                     "-out", "/dev/null"})
                   .exitCode == 0;
    }

    static tolvane_testing::TempDir* dir;
    static tolvane_testing::OpensslCert* a;
    static tolvane_testing::OpensslCert* b;
    static std::string content, detached, attached, noAttr, twoSigners, twoCerts, noCerts, enveloped;
};

tolvane_testing::TempDir* CmsHelpersTest::dir;
tolvane_testing::OpensslCert* CmsHelpersTest::a;
tolvane_testing::OpensslCert* CmsHelpersTest::b;
std::string CmsHelpersTest::content, CmsHelpersTest::detached, CmsHelpersTest::attached, CmsHelpersTest::noAttr,
    CmsHelpersTest::twoSigners, CmsHelpersTest::twoCerts, CmsHelpersTest::noCerts, CmsHelpersTest::enveloped;

const std::string kAttrCert1 = std::string("\xA1\x05\x02\x01\x05\x05\x00", 7);  // v1 attribute certificate
const std::string kAttrCert2 = std::string("\xA2\x03\x02\x01\x07", 5);          // v2 attribute certificate

TEST_F(CmsHelpersTest, RemovesAttributeCertificatesAndKeepsTheRest) {
    // cert, attr, attr, cert: the copy holds exactly what openssl signed.
    Cms original = Decode(twoCerts);
    ASSERT_TRUE(original);
    qelssl::Owner<STACK_OF(X509)> certs(CMS_get1_certs(original.get()));
    ASSERT_EQ(sk_X509_num(certs.get()), 2);
    auto certDer = [&](int i) {
        unsigned char* p = nullptr;
        int n = i2d_X509(sk_X509_value(certs.get(), i), &p);
        qelssl::OpensslBytes owned(p);
        return std::string(reinterpret_cast<char*>(p), n);
    };
    std::string spliced = WithCertificateSet(twoCerts, {certDer(0), kAttrCert1, kAttrCert2, certDer(1)});
    const std::string certificatesOnly = WithCertificateSet(twoCerts, {certDer(0), certDer(1)});
    certs.reset();
    Cms withAttr = Decode(spliced);
    ASSERT_TRUE(withAttr) << "openssl does not read the spliced CMS";

    Trace trace;
    Cms stripped(QEL_CMS_SignedData_RemoveAttributeCertificates(withAttr.get()));
    ASSERT_TRUE(stripped);
    EXPECT_TRUE(trace.Has("pocet odstranenych atributovych certifikatu: 2"));
    EXPECT_EQ(Encode(stripped.get()), Encode(original.get()));
    EXPECT_EQ(Encode(withAttr.get()).size(), Encode(original.get()).size() + kAttrCert1.size() + kAttrCert2.size())
        << "the argument must stay unchanged";
    EXPECT_TRUE(OpensslVerifies(Encode(stripped.get()), content));

    // The same on the bytes: everything else keeps its bytes.
    unsigned char* out = nullptr;
    size_t outLength = 0;
    EXPECT_EQ(QEL_CMS_SignedData_RemoveAttributeCertificatesDer(reinterpret_cast<const unsigned char*>(spliced.data()),
                                                                spliced.size(), &out, &outLength),
              2);
    qelssl::OpensslBytes ownedOut(out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLength), certificatesOnly);
}

TEST_F(CmsHelpersTest, RemovalEdgeCases) {
    {
        Trace trace;
        Cms env = Decode(enveloped);
        ASSERT_TRUE(env);
        EXPECT_EQ(QEL_CMS_SignedData_RemoveAttributeCertificates(env.get()), nullptr);
        EXPECT_TRUE(trace.Has("parametr neobsahuje CMS typu 'pkcs7-signedData'"));
        EXPECT_EQ(QEL_CMS_SignedData_RemoveAttributeCertificates(nullptr), nullptr);
        EXPECT_TRUE(trace.Has("parametr funkce"));
    }
    Trace trace;
    Cms plain = Decode(noCerts);
    ASSERT_TRUE(plain);
    Cms copy(QEL_CMS_SignedData_RemoveAttributeCertificates(plain.get()));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(trace.Has("pocet odstranenych atributovych certifikatu: 0"));
    EXPECT_EQ(Encode(copy.get()), noCerts);

    // The byte form: nothing to remove leaves no copy; what is not a
    // definite-length signedData ContentInfo is refused.
    const struct {
        const char* name;
        std::string der;
        int removed;
    } rows[] = {
        {"no certificate set", noCerts, 0},
        {"certificates only", twoCerts, 0},
        {"enveloped data", enveloped, -1},
        {"trailing byte", noCerts + std::string(1, '\0'), -1},
        {"cut short", noCerts.substr(0, noCerts.size() - 1), -1},
        {"empty", std::string(), -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        unsigned char* out = reinterpret_cast<unsigned char*>(&trace);  // must be reset
        size_t outLength = 1;
        EXPECT_EQ(QEL_CMS_SignedData_RemoveAttributeCertificatesDer(
                      reinterpret_cast<const unsigned char*>(row.der.data()), row.der.size(), &out, &outLength),
                  row.removed);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(outLength, 0u);
    }
    size_t outLength = 0;
    EXPECT_EQ(QEL_CMS_SignedData_RemoveAttributeCertificatesDer(nullptr, 0, nullptr, &outLength), -1);
}

TEST_F(CmsHelpersTest, CertificateChoicesRoundTrip) {
    Cms cms = Decode(detached);
    qelssl::Owner<STACK_OF(X509)> certs(CMS_get1_certs(cms.get()));
    unsigned char* p = nullptr;
    int n = i2d_X509(sk_X509_value(certs.get(), 0), &p);
    qelssl::OpensslBytes owned(p);
    std::string certificate(reinterpret_cast<char*>(p), n);
    owned.reset();
    certs.reset();

    const struct {
        std::string der;
        int type;
    } cases[] = {{certificate, QEL_CMS_CERTCHOICE_CERT},
                 {kAttrCert1, QEL_CMS_CERTCHOICE_V1ACERT},
                 {kAttrCert2, QEL_CMS_CERTCHOICE_V2ACERT},
                 {std::string("\xA3\x08\x06\x03\x2A\x03\x04\x05\x01\x00", 10), QEL_CMS_CERTCHOICE_OTHER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const unsigned char* in = reinterpret_cast<const unsigned char*>(c.der.data());
        qelssl::Owner<QEL_CMS_CertificateChoices> choice(d2i_QEL_CMS_CertificateChoices(nullptr, &in, c.der.size()));
        ASSERT_NE(choice, nullptr);
        EXPECT_EQ(choice->type, c.type);
        unsigned char* out = nullptr;
        int len = i2d_QEL_CMS_CertificateChoices(choice.get(), &out);
        qelssl::OpensslBytes owned(out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len > 0 ? len : 0), c.der);
    }
    const std::string primitive("\x81\x01\x00", 3);  // attribute certificates are constructed
    const unsigned char* in = reinterpret_cast<const unsigned char*>(primitive.data());
    EXPECT_EQ(qelssl::Owner<QEL_CMS_CertificateChoices>(d2i_QEL_CMS_CertificateChoices(nullptr, &in, primitive.size())),
              nullptr);
    ERR_clear_error();
}

TEST_F(CmsHelpersTest, PemConversionMatchesOpenssl) {
    const std::string expected =
        OpensslOutput({"cms", "-cmsout", "-inform", "DER", "-in", dir->File("detached.der"), "-outform", "PEM"});
    char* pem = nullptr;
    CMS_ContentInfo* decoded = nullptr;
    const int converted = QEL_CMS_DER2PEM(reinterpret_cast<const unsigned char*>(detached.data()),
                                          static_cast<long>(detached.size()), &pem, &decoded);
    Cms owned(decoded);
    qelssl::MallocString pemOwner(pem);
    ASSERT_EQ(converted, 0);
    ASSERT_NE(pem, nullptr);
    EXPECT_EQ(std::string(pem), expected);

    unsigned char* der = nullptr;
    long length = 0;
    const std::string withComment = "a comment line\n" + std::string(pem);
    pemOwner.reset();
    const int backToDer = QEL_CMS_PEM2DER(withComment.c_str(), &der, &length, nullptr);
    qelssl::MallocBytes derOwner(der);
    ASSERT_EQ(backToDer, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der), length), detached);
    derOwner.reset();

    char* again = nullptr;
    const int printed = QEL_CMS_Int2PEM(owned.get(), &again);
    qelssl::MallocString againOwner(again);
    ASSERT_EQ(printed, 0);
    EXPECT_EQ(std::string(again), expected);
    againOwner.reset();

    EXPECT_EQ(QEL_CMS_DER2PEM(reinterpret_cast<const unsigned char*>("\x30\x03\x02\x01\x01"), 5, &pem, nullptr), -1);
    EXPECT_EQ(QEL_CMS_PEM2DER("no pem here", &der, &length, nullptr), -1);
    Cms dup(QEL_CMS_ContentInfo_dup(owned.get()));
    EXPECT_EQ(Encode(dup.get()), detached);
    ERR_clear_error();
}

TEST_F(CmsHelpersTest, VerifyByHashAgreesWithOpenssl) {
    const std::string digest = Sha256(content);
    std::string changed = digest;
    changed[5] = static_cast<char>(changed[5] ^ 0x40);
    const struct {
        const char* name;
        const std::string* cms;
        std::vector<std::string> hash;  // what the BIO delivers, one part per read
        bool storeAndChain;
        int expected;
        int reason;  // CMS reason on failure
    } cases[] = {
        {"signed attributes", &detached, {digest}, false, 1, 0},
        {"one byte changed", &detached, {changed}, false, 0, CMS_R_VERIFICATION_FAILURE},
        {"wrong length", &detached, {digest.substr(0, 20)}, false, 0, CMS_R_MESSAGEDIGEST_WRONG_LENGTH},
        {"no signed attributes", &noAttr, {digest}, false, 1, 0},
        {"no signed attributes, changed", &noAttr, {changed}, false, 0, CMS_R_VERIFICATION_FAILURE},
        {"two signers, one digest each", &twoSigners, {digest, digest}, false, 1, 0},
        {"two signers, second digest changed", &twoSigners, {digest, changed}, false, 0, CMS_R_VERIFICATION_FAILURE},
        {"two signers, both digests in one read",
         &twoSigners,
         {digest + digest},
         false,
         0,
         CMS_R_MESSAGEDIGEST_WRONG_LENGTH},
        {"chain to the trust anchor", &detached, {digest}, true, 1, 0},
    };
    qelssl::Owner<X509_STORE> store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_load_file(store.get(), a->pemPath.c_str()), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        Cms cms = Decode(*c.cms);
        ASSERT_TRUE(cms);
        Chunks chunks{c.hash};
        qelssl::Owner<BIO> hash = ChunkBio(&chunks);
        unsigned flags = c.storeAndChain ? 0 : CMS_NO_SIGNER_CERT_VERIFY;
        int rc = QEL_CMS_VerifyByHash(cms.get(), nullptr, c.storeAndChain ? store.get() : nullptr, hash.get(), flags);
        hash.reset();
        EXPECT_EQ(rc, c.expected);
        if (c.reason) {
            EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), c.reason);
        }
    }
    // The good digest means the content openssl verifies; a changed content is refused by both.
    EXPECT_TRUE(OpensslVerifies(detached, content));
    EXPECT_FALSE(OpensslVerifies(detached, content + "x"));

    // A signer outside the store fails the chain check.
    qelssl::Owner<X509_STORE> other(X509_STORE_new());
    X509_STORE_load_file(other.get(), b->pemPath.c_str());
    Cms cms = Decode(detached);
    qelssl::Owner<BIO> hash(BIO_new_mem_buf(digest.data(), static_cast<int>(digest.size())));
    EXPECT_EQ(QEL_CMS_VerifyByHash(cms.get(), nullptr, other.get(), hash.get(), 0), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), CMS_R_CERTIFICATE_VERIFY_ERROR);
    hash.reset();
    other.reset();
    store.reset();
    ERR_clear_error();
}

TEST_F(CmsHelpersTest, VerifyByHashArguments) {
    Cms att = Decode(attached);
    Cms det = Decode(detached);
    // Without content check no digest is read.
    EXPECT_EQ(
        QEL_CMS_VerifyByHash(att.get(), nullptr, nullptr, nullptr, CMS_NO_CONTENT_VERIFY | CMS_NO_SIGNER_CERT_VERIFY),
        1);
    Trace trace;
    // A detached CMS without digest: no content.
    ERR_clear_error();
    EXPECT_EQ(
        QEL_CMS_VerifyByHash(det.get(), nullptr, nullptr, nullptr, CMS_NO_CONTENT_VERIFY | CMS_NO_SIGNER_CERT_VERIFY),
        0);
    EXPECT_TRUE(trace.HasReason(ERR_LIB_CMS, CMS_R_NO_CONTENT));
    EXPECT_TRUE(trace.Has("parametr funkce"));
    // A store is needed for the chain, a digest for the content.
    EXPECT_EQ(QEL_CMS_VerifyByHash(att.get(), nullptr, nullptr, nullptr, CMS_NO_CONTENT_VERIFY), 0);
    EXPECT_EQ(QEL_CMS_VerifyByHash(att.get(), nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY), 0);
    // Signer certificate only from outside the CMS: not found with NOINTERN.
    Cms plain = Decode(noCerts);
    ERR_clear_error();
    const std::string digest = Sha256(content);
    qelssl::Owner<BIO> hash(BIO_new_mem_buf(digest.data(), static_cast<int>(digest.size())));
    EXPECT_EQ(QEL_CMS_VerifyByHash(plain.get(), nullptr, nullptr, hash.get(), CMS_NO_SIGNER_CERT_VERIFY), 0);
    EXPECT_TRUE(trace.HasReason(ERR_LIB_CMS, CMS_R_SIGNER_CERTIFICATE_NOT_FOUND));
    // ... and found among the given certificates.
    qelssl::Owner<BIO> certBio(BIO_new_mem_buf(a->der.data(), static_cast<int>(a->der.size())));
    qelssl::Owner<X509> cert(d2i_X509_bio(certBio.get(), nullptr));
    certBio.reset();
    qelssl::Owner<STACK_OF(X509)> given(sk_X509_new_null());
    sk_X509_push(given.get(), cert.release());
    hash.reset(BIO_new_mem_buf(digest.data(), static_cast<int>(digest.size())));
    Cms plain2 = Decode(noCerts);
    EXPECT_EQ(QEL_CMS_VerifyByHash(plain2.get(), given.get(), nullptr, hash.get(), CMS_NO_SIGNER_CERT_VERIFY), 1);
    hash.reset();
    given.reset();
    // An envelopedData has no signers.
    Cms env = Decode(enveloped);
    EXPECT_EQ(
        QEL_CMS_VerifyByHash(env.get(), nullptr, nullptr, nullptr, CMS_NO_CONTENT_VERIFY | CMS_NO_SIGNER_CERT_VERIFY),
        0);
    ERR_clear_error();
}

// ---- signature-policy types ----

qelssl::Owner<ESI_SIGNATURE_POLICY> MakePolicy(bool withHash) {
    qelssl::Owner<ESI_SIGNATURE_POLICY> p(ESI_SIGNATURE_POLICY_new());
    X509_ALGOR_set0(p->signPolicyHashAlg, OBJ_nid2obj(NID_sha256), V_ASN1_UNDEF, nullptr);
    ESI_SIGN_POLICY_INFO* info = p->signPolicyInfo;
    qelssl::Release(info->signPolicyIdentifier);
    info->signPolicyIdentifier = OBJ_txt2obj("1.2.203.1.2.3", 1);
    ASN1_GENERALIZEDTIME_set_string(info->dateOfIssue, "20240229235959Z");
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* uri = ASN1_IA5STRING_new();
    ASN1_STRING_set(uri, "http://policy.example/", -1);
    GENERAL_NAME_set0_value(gn, GEN_URI, uri);
    sk_GENERAL_NAME_push(info->policyIssuerName, gn);
    qelssl::Release(info->fieldOfApplication);
    info->fieldOfApplication = ASN1_UTF8STRING_new();
    ASN1_STRING_set(info->fieldOfApplication, "Qualified signatures", -1);
    ESI_SIGNATURE_VALIDATION_POLICY* svp = info->signatureValidationPolicy;
    ASN1_GENERALIZEDTIME_set_string(svp->signingPeriod->notBefore, "20240101000000Z");
    // common rules: signer rules with a mandated signed attribute, and a
    // commitment rule with an empty selection.
    ESI_SIGNER_AND_VERIFIER_RULES* svr = static_cast<ESI_SIGNER_AND_VERIFIER_RULES*>(
        static_cast<void*>(ASN1_item_new(ESI_SIGNER_AND_VERIFIER_RULES_it())));
    sk_ASN1_OBJECT_push(svr->signerRules->mandatedSignedAttr, OBJ_nid2obj(NID_pkcs9_messageDigest));
    svr->signerRules->externalSignedData = 0;
    svp->commonRules->signerAndVeriferRules = svr;
    ESI_COMMITMENT_RULE* rule =
        static_cast<ESI_COMMITMENT_RULE*>(static_cast<void*>(ASN1_item_new(ESI_COMMITMENT_RULE_it())));
    ESI_SELECTED_COMMITMENT_TYPE* sel = static_cast<ESI_SELECTED_COMMITMENT_TYPE*>(
        static_cast<void*>(ASN1_item_new(ESI_SELECTED_COMMITMENT_TYPE_it())));
    sel->type = ESI_SELECTED_COMMITMENT_TYPE_EMPTY;
    sel->value.empty = ASN1_NULL_new();
    sk_ESI_SELECTED_COMMITMENT_TYPE_push(rule->selCommitmentTypes, sel);
    sk_ESI_COMMITMENT_RULE_push(svp->commitmentRules, rule);
    if (withHash) {
        p->signPolicyHash = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(p->signPolicyHash, reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
    }
    return p;
}

std::string PolicyDer(const ESI_SIGNATURE_POLICY* p) {
    unsigned char* out = nullptr;
    int n = i2d_ESI_SIGNATURE_POLICY(p, &out);
    qelssl::OpensslBytes owned(out);
    return n > 0 ? std::string(reinterpret_cast<char*>(out), n) : std::string();
}

TEST(SignaturePolicyTest, RoundTripWithAndWithoutPolicyHash) {
    tolvane_testing::TempDir dir;
    for (bool withHash : {false, true}) {
        SCOPED_TRACE(withHash);
        qelssl::Owner<ESI_SIGNATURE_POLICY> policy = MakePolicy(withHash);
        const std::string der = PolicyDer(policy.get());
        ASSERT_FALSE(der.empty());
        // openssl sees two or three top-level fields, the hash last.
        WriteFile(dir.File("p.der"), der);
        const std::string parsed = OpensslOutput({"asn1parse", "-inform", "DER", "-in", dir.File("p.der")});
        EXPECT_EQ(parsed.find(":0123456789abcdef") != std::string::npos ||
                      parsed.find("[HEX DUMP]:30313233343536373839616263646566") != std::string::npos,
                  withHash);
        EXPECT_NE(parsed.find(":1.2.203.1.2.3"), std::string::npos);
        EXPECT_NE(parsed.find(":20240229235959Z"), std::string::npos);

        const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
        qelssl::Owner<ESI_SIGNATURE_POLICY> back(d2i_ESI_SIGNATURE_POLICY(nullptr, &in, static_cast<long>(der.size())));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->signPolicyHash != nullptr, withHash);
        EXPECT_EQ(back->signPolicyInfo->signatureValidationPolicy->commonRules->signerAndVeriferRules->signerRules
                      ->externalSignedData,
                  0);
        EXPECT_EQ(back->signPolicyInfo->signatureValidationPolicy->commonRules->timeStampTrustCondition, nullptr);
        EXPECT_EQ(PolicyDer(back.get()), der);

        // The BIO forms carry the same bytes.
        qelssl::Owner<BIO> mem(BIO_new(BIO_s_mem()));
        ASSERT_GT(i2d_ESI_SIGNATURE_POLICY_bio(mem.get(), back.get()), 0);
        qelssl::Owner<ESI_SIGNATURE_POLICY> fromBio(d2i_ESI_SIGNATURE_POLICY_bio(mem.get(), nullptr));
        ASSERT_NE(fromBio, nullptr);
        EXPECT_EQ(PolicyDer(fromBio.get()), der);
    }
}

TEST(SignaturePolicyTest, AbsentBooleanIsLeftOutAndTruncatedInputFails) {
    qelssl::Owner<ESI_SIGNATURE_POLICY> policy = MakePolicy(false);
    policy->signPolicyInfo->signatureValidationPolicy->commonRules->signerAndVeriferRules->signerRules
        ->externalSignedData = -1;
    const std::string der = PolicyDer(policy.get());
    const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
    qelssl::Owner<ESI_SIGNATURE_POLICY> back(d2i_ESI_SIGNATURE_POLICY(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->signPolicyInfo->signatureValidationPolicy->commonRules->signerAndVeriferRules->signerRules
                  ->externalSignedData,
              -1);
    back.reset();
    in = reinterpret_cast<const unsigned char*>(der.data());
    EXPECT_EQ(
        qelssl::Owner<ESI_SIGNATURE_POLICY>(d2i_ESI_SIGNATURE_POLICY(nullptr, &in, static_cast<long>(der.size() - 1))),
        nullptr);
    policy.reset();
    ERR_clear_error();
}

}  // namespace
