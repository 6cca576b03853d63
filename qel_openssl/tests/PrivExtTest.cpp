// The authority's private extensions, the Common PKI certificate hash,
// expiredCertsOnCRL and the subjectAltName other-names: certificates made by
// `openssl req -x509 -addext`, values made by `openssl asn1parse -genconf`,
// and printing through the layer's registry and through OpenSSL's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <openssl/x509v3.h>

#include "OsslTestUtil.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_x509ext_methods.h"

using namespace ossltest;

namespace {

// Checks the layer's extension code against bytes that the openssl command produces, so the layer
// is not compared with itself. The builder functions describe a value as configuration text and
// GenConf turns it into DER. The fixture puts such values into one self-signed certificate, shared
// by the suite, and the tests print, query and rebuild them. Values that do not belong in that
// certificate are wrapped with MakeExt or assembled in memory. The layer has to be started and its
// methods registered before anything is printed or decoded.
const char* const kInterconn = "1.3.6.1.4.1.97531.4.7";
const char* const kTandor = "1.3.6.1.4.1.97531.4.3";
const char* const kMobile = "1.3.6.1.4.1.97531.4.5";
const char* const kStatements = "1.3.6.1.4.1.97531.5";
const char* const kCertHash = "1.3.36.8.3.13";
const char* const kExpired = "2.5.29.60";
const char* const kSan = "2.5.29.17";

// The fields are encoded in the order of the lines in [ic], so the order of the appends is part of
// the expected value. A null master or product leaves its line out: without product the value is
// still valid, while without master it becomes the malformed input of MalformedValues.
std::string Interconn(const std::string& id, int count, const char* master, const char* product) {
    std::string conf =
        "asn1 = SEQUENCE:ic\n[ic]\nid = UTF8String:" + id + "\ncount = INTEGER:" + std::to_string(count) + "\n";
    if (master)
        conf += std::string("master = BOOLEAN:") + master + "\n";
    if (product)
        conf += std::string("product = UTF8String:") + product + "\n";
    return GenConf(conf);
}

// The value is a bare VisibleString with no SEQUENCE around it.
std::string Tandor(const std::string& id) {
    return GenConf("asn1 = VISIBLESTRING:" + id + "\n");
}

// The two names use different string types on purpose, which makes the DER order of the SET
// visible. With two 12-character names the entries begin 30 0E 1A 0C (VisibleString) and 30 0E 0C
// 0C (UTF8String), so the second argument is sorted before the first.
std::string Mobile(const std::string& first, const std::string& second = "") {
    std::string conf = "asn1 = SET:ms\n[ms]\na = SEQUENCE:a\n";
    if (!second.empty())
        conf += "b = SEQUENCE:b\n";
    conf += "[a]\nname = VISIBLESTRING:" + first + "\n";
    if (!second.empty())
        conf += "[b]\nname = UTF8String:" + second + "\n";
    return GenConf(conf);
}

// The hash is passed as raw bytes and written as hex for the FORMAT:HEX modifier. The algorithm
// carries an explicit NULL parameter, so an extension built by the layer has to encode that NULL
// as well to compare equal.
std::string CertHash(const char* digestOid, const std::string& hash) {
    return GenConf(std::string("asn1 = SEQUENCE:ch\n[ch]\nalg = SEQUENCE:alg\nhash = FORMAT:HEX,OCTETSTRING:") +
                   HexUpper(hash) + "\n[alg]\noid = OID:" + digestOid + "\nparam = NULL\n");
}

// At 300 characters this other-name value is printed as "<too long>" instead of its text.
const std::string kLongValue(300, 'x');

// The certificate is made once for the suite and then used by several tests, so a test must not
// change or free s_cert.
class PrivExtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(QEL_OpenSSL_Crypto_Startup(), 0);
        ASSERT_EQ(QEL_X509Ext_AddAll(), 0);
        s_dir = new tolvane_testing::TempDir();
        // 32 bytes is the length of a SHA-256 digest, matching the algorithm identifier used
        // below; it prints as 64 hex digits.
        s_hash = std::string(32, '\x5a');
        const std::string statements =
            GenConf("asn1 = SEQUENCE:st\n[st]\na = UTF8String:First statement\nb = VISIBLESTRING:Second statement\n");
        // The private values go in as DER:hex, so openssl stores the bytes without having to know
        // the extensions. The subjectAltName uses openssl's own syntax instead: one e-mail and
        // five other-names, of which three print with a label, one is unsupported and one is too
        // long. Mobile gets App B first so that the printed order shows the sorting of the SET.
        auto cert = tolvane_testing::MakeSelfSignedCert(
            s_dir->Path(), "priv", "/CN=Private Extensions",
            {"-addext", std::string(kInterconn) + "=DER:" + HexUpper(Interconn("PAIR-123", 3, "TRUE", "Tolvane Card")),
             "-addext", std::string(kTandor) + "=DER:" + HexUpper(Tandor("T-000123")), "-addext",
             std::string(kMobile) + "=DER:" + HexUpper(Mobile("Mobile App B", "Mobile App A")), "-addext",
             std::string(kStatements) + "=DER:" + HexUpper(statements), "-addext",
             std::string(kCertHash) + "=DER:" + HexUpper(CertHash("2.16.840.1.101.3.4.2.1", s_hash)), "-addext",
             std::string(kExpired) + "=DER:" + HexUpper(GenConf("asn1 = GENERALIZEDTIME:20240101000000Z\n")), "-addext",
             "subjectAltName=email:a@b.test,otherName:1.3.6.1.4.1.11801.2.1;UTF8:0123456789,"
             "otherName:msUPN;UTF8:user@upn.test,otherName:1.3.6.1.4.1.97531.4.6;UTF8:U-42,"
             "otherName:1.2.3.4;UTF8:other,otherName:1.3.6.1.4.1.11801.2.3;UTF8:" +
                 kLongValue});
        // The path is kept because the digest test lets openssl read the certificate file itself;
        // s_dir therefore has to live until the suite ends.
        s_certPath = new std::string(cert.derPath);
        s_cert = CertFromDer(cert.der).release();
        ASSERT_NE(s_cert, nullptr);
    }
    static void TearDownTestSuite() {
        qelssl::Release(s_cert);
        delete s_certPath;
        delete s_dir;
    }
    // The methods are already registered when the first test starts, so this also requires that
    // registering them again succeeds.
    void SetUp() override { ASSERT_EQ(QEL_X509Ext_AddAll(), 0); }

    static tolvane_testing::TempDir* s_dir;
    static std::string* s_certPath;
    static X509* s_cert;
    static std::string s_hash;
};
// The statics start as null because an ASSERT that fails in SetUpTestSuite returns at once and
// leaves the later ones unassigned.
tolvane_testing::TempDir* PrivExtTest::s_dir = nullptr;
std::string* PrivExtTest::s_certPath = nullptr;
X509* PrivExtTest::s_cert = nullptr;
std::string PrivExtTest::s_hash;

TEST_F(PrivExtTest, CertificateExtensionsPrintThroughTheLayer) {
    struct Case {
        const char* oid;
        const char* text;  // indent 2
    } cases[] = {
        {kInterconn, "  ID: PAIR-123 (master)\n  CertCount: 3\n  ProductName: Tolvane Card"},
        {kTandor, "  T-000123"},
        // The SET as openssl encoded it (DER order: the UTF8String entry first).
        {kMobile, "  AppName: Mobile App A\n  AppName: Mobile App B"},
        {kStatements, "  First statement\n  Second statement"},
        {kCertHash, "  Algorithm: sha256\n  Hash: 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"},
        {kExpired, "  Jan  1 00:00:00 2024 GMT"},
        {kSan,
         "  email:a@b.test\n"
         "  othername:MPSV IK:0123456789\n"
         "  othername:Microsoft User Principal Name:user@upn.test\n"
         "  othername:QEL User ID:U-42\n"
         "  othername::<unsupported>\n"
         "  othername::<too long>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        X509_EXTENSION* ext = FindExt(s_cert, c.oid);
        ASSERT_NE(ext, nullptr);
        // Starting at 0 means the check below passes only if LayerPrint has set it.
        int ok = 0;
        EXPECT_EQ(LayerPrint(ext, 2, 0, &ok), c.text);
        EXPECT_EQ(ok, 1);
        // OpenSSL's own printing in this process finds the same methods,
        // except for subjectAltName, where its built-in method comes first.
        if (std::string(c.oid) != kSan) {
            EXPECT_EQ(OpensslPrint(ext, 2), c.text);
        } else {
            // The stock text is checked by fragments because its full wording belongs to OpenSSL.
            // "UPN::" is OpenSSL's form of this name, and the long label is the layer's, so
            // together they tell which method did the printing.
            std::string stock = OpensslPrint(ext, 2);
            EXPECT_NE(stock, c.text);
            EXPECT_NE(stock.find("UPN::user@upn.test"), std::string::npos) << stock;
            EXPECT_EQ(stock.find("Microsoft User Principal Name"), std::string::npos) << stock;
        }
    }
}

TEST_F(PrivExtTest, OpensslCertificatePrintShowsRegisteredMethods) {
    std::string text = Printed([](BIO* b) { return X509_print_ex(b, s_cert, 0, 0); });
    // Fragments are searched because the rest of the certificate text, such as serial number,
    // dates and key, differs from run to run. A heading that ends in ": \n" belongs to a
    // non-critical extension; a critical one would have the word after the colon. The headings
    // also need the registered object names, since OpenSSL prints an unknown object as a dotted
    // number.
    for (const char* expected :
         {"QEL Certificates Interconnection: \n", "ID: PAIR-123 (master)", "QEL Tandor ID: \n", "T-000123",
          "AppName: Mobile App A", "Second statement", "Common PKI CertHash: \n", "Algorithm: sha256",
          "X509v3 Expired Certificates On CRL: \n", "Jan  1 00:00:00 2024 GMT"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // The layer's whole-list printer shows the layer's subjectAltName.
    std::string ours = Printed(
        [](BIO* b) { return QEL_X509Ext_PrintAll(b, "X509v3 extensions", X509_get0_extensions(s_cert), 0, 8); });
    // rfind with position 0 tests whether the text starts with the title. Starting from indent 8,
    // the extension names stand at column 12 and their values at column 16.
    EXPECT_EQ(ours.rfind("        X509v3 extensions:\n", 0), 0u) << ours;
    EXPECT_NE(ours.find("                othername:MPSV IK:0123456789\n"), std::string::npos) << ours;
    EXPECT_NE(ours.find("            QEL Tandor ID: \n                T-000123\n"), std::string::npos) << ours;
    // The fixture does not ask for Basic Constraints, so this covers a critical extension that is
    // not one of the layer's private ones.
    EXPECT_NE(ours.find("            X509v3 Basic Constraints: critical\n                CA:TRUE\n"), std::string::npos)
        << ours;
}

TEST_F(PrivExtTest, QueriesReadTheCertificate) {
    char* id = nullptr;
    char* product = nullptr;
    // -1 is neither of the expected results, so the checks below show that both outputs were
    // written.
    int count = -1;
    int master = -1;
    const int read =
        QEL_X509Ext_QelCertInterconnection_GetData(FindExt(s_cert, kInterconn), &id, &count, &master, &product);
    // The owners take the strings before the ASSERT, because a failing ASSERT leaves the test and
    // would leak them.
    qelssl::MallocString idOwner(id);
    qelssl::MallocString productOwner(product);
    ASSERT_EQ(read, 0);
    EXPECT_STREQ(id, "PAIR-123");
    EXPECT_EQ(count, 3);
    EXPECT_EQ(master, 1);
    EXPECT_STREQ(product, "Tolvane Card");
    idOwner.reset();
    productOwner.reset();

    // This query returns the string itself, which the caller frees; null is its failure result.
    qelssl::MallocString tandor(QEL_X509Ext_QELTandorId_GetData(FindExt(s_cert, kTandor)));
    EXPECT_STREQ(tandor.get(), "T-000123");
    tandor.reset();

    // Outputs are optional; a wrong extension and NULL fail.
    EXPECT_EQ(
        QEL_X509Ext_QelCertInterconnection_GetData(FindExt(s_cert, kInterconn), nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QEL_X509Ext_QelCertInterconnection_GetData(FindExt(s_cert, kTandor), &id, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(QEL_X509Ext_QelCertInterconnection_GetData(nullptr, &id, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(QEL_X509Ext_QELTandorId_GetData(nullptr), nullptr);
}

TEST_F(PrivExtTest, CreatedExtensionsEqualOpensslDer) {
    ExtPtr withProduct(QEL_X509Ext_QelCertInterconnection_Create("PAIR-123", 3, 1, "Tolvane Card"));
    ExtPtr plain(QEL_X509Ext_QelCertInterconnection_Create("PAIR-9", 3, 0, nullptr));
    // A master argument of 7 must be encoded as BOOLEAN TRUE, just like 1. A null product leaves
    // the field out of the SEQUENCE.
    ExtPtr masterOnly(QEL_X509Ext_QelCertInterconnection_Create("PAIR-10", 3, 7, nullptr));
    ExtPtr tandor(QEL_X509Ext_QELTandorId_Create("T-000123"));
    ExtPtr mobile(QEL_X509Ext_QELMobileSignature_Create("Mobile App A"));
    qelssl::Owner<ASN1_GENERALIZEDTIME> time(ASN1_GENERALIZEDTIME_new());
    ASSERT_TRUE(ASN1_GENERALIZEDTIME_set_string(time.get(), "20240101000000Z"));
    ExtPtr expired(QEL_X509Ext_ExpiredCertsOnCRL_Create(time.get()));
    // The time is freed before the extension is examined, so the extension must hold its own
    // encoding of it.
    time.reset();

    // The pointers here are borrowed; the ExtPtr variables above keep the extensions alive until
    // the test ends.
    struct Case {
        X509_EXTENSION* ext;
        const char* oid;
        std::string der;
    } cases[] = {
        {withProduct.get(), kInterconn, Interconn("PAIR-123", 3, "TRUE", "Tolvane Card")},
        {plain.get(), kInterconn, Interconn("PAIR-9", 3, "FALSE", nullptr)},
        {masterOnly.get(), kInterconn, Interconn("PAIR-10", 3, "TRUE", nullptr)},
        {tandor.get(), kTandor, Tandor("T-000123")},
        {mobile.get(), kMobile, Mobile("Mobile App A")},
        {expired.get(), kExpired, GenConf("asn1 = GENERALIZEDTIME:20240101000000Z\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        ASSERT_NE(c.ext, nullptr);
        char oid[64];
        // The last argument 1 asks for the dotted form, since the registered objects would
        // otherwise be written by name.
        OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(c.ext), 1);
        EXPECT_STREQ(oid, c.oid);
        EXPECT_EQ(X509_EXTENSION_get_critical(c.ext), 0);
        // Both sides are compared as hex so that a mismatch is readable in the test output.
        EXPECT_EQ(HexUpper(ExtValue(c.ext)), HexUpper(c.der));
        if (c.ext == masterOnly.get()) {
            // The odd pointer is never dereferenced. It shows that GetData writes null for an
            // absent product instead of leaving the output alone.
            char* product = reinterpret_cast<char*>(0x1);
            int count = 0;
            int master = 0;
            ASSERT_EQ(QEL_X509Ext_QelCertInterconnection_GetData(c.ext, nullptr, &count, &master, &product), 0);
            EXPECT_EQ(count, 3);
            EXPECT_EQ(master, 1);
            EXPECT_EQ(product, nullptr);
        }
    }
    EXPECT_EQ(QEL_X509Ext_QELMobileSignature_Create(nullptr), nullptr);
    EXPECT_EQ(QEL_X509Ext_ExpiredCertsOnCRL_Create(nullptr), nullptr);
}

TEST_F(PrivExtTest, CertHashOfTheCertificateEqualsOpensslDigest) {
    struct Case {
        int nid;
        const char* dgst;
        const char* oid;
    } cases[] = {
        {NID_sha1, "-sha1", "1.3.14.3.2.26"},
        {NID_sha256, "-sha256", "2.16.840.1.101.3.4.2.1"},
        {NID_sha384, "-sha384", "2.16.840.1.101.3.4.2.2"},
        {NID_sha512, "-sha512", "2.16.840.1.101.3.4.2.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dgst);
        // With -binary the digest arrives as raw bytes, the form CertHash expects. It is taken
        // over the DER file, so the layer has to hash the complete encoded certificate.
        const std::string digest = tolvane_testing::OpensslOutput({"dgst", c.dgst, "-binary", *s_certPath});
        ExtPtr ext(QEL_X509Ext_CommonPkiCertHash_Create(s_cert, c.nid));
        ASSERT_TRUE(ext);
        EXPECT_EQ(HexUpper(ExtValue(ext.get())), HexUpper(CertHash(c.oid, digest)));
    }
    // MD5 has a NID in OpenSSL, but the function refuses it.
    EXPECT_EQ(QEL_X509Ext_CommonPkiCertHash_Create(s_cert, NID_md5), nullptr);
    EXPECT_EQ(QEL_X509Ext_CommonPkiCertHash_Create(nullptr, NID_sha256), nullptr);
}

TEST_F(PrivExtTest, MalformedValues) {
    // masterCert is not optional.
    ExtPtr noMaster = MakeExt(kInterconn, Interconn("PAIR-1", 1, nullptr, nullptr));
    // The outputs are null here too, and the same call on the certificate's extension returns 0,
    // so the -1 comes from decoding.
    EXPECT_EQ(QEL_X509Ext_QelCertInterconnection_GetData(noMaster.get(), nullptr, nullptr, nullptr, nullptr), -1);
    // With this flag a value that cannot be decoded is printed as "<Parse Error>". With flags 0,
    // as in the next call, printing reports failure instead.
    EXPECT_EQ(LayerPrint(noMaster.get(), 0, X509V3_EXT_ERROR_UNKNOWN), "<Parse Error>");
    int ok = 1;
    LayerPrint(noMaster.get(), 0, 0, &ok);
    EXPECT_EQ(ok, 0);

    // Master FALSE and no product: two lines, no "(master)".
    ExtPtr plain = MakeExt(kInterconn, Interconn("PAIR-2", 5, "FALSE", nullptr));
    EXPECT_EQ(LayerPrint(plain.get(), 0), "ID: PAIR-2\nCertCount: 5");

    // The pair identifier must be a VisibleString.
    ExtPtr utf8 = MakeExt(kTandor, GenConf("asn1 = UTF8String:T-1\n"));
    EXPECT_EQ(QEL_X509Ext_QELTandorId_GetData(utf8.get()), nullptr);

    // Each decoder rejects foreign and broken DER.
    for (const char* oid : {kInterconn, kTandor, kMobile, kStatements, kCertHash, kExpired}) {
        SCOPED_TRACE(oid);
        // The inputs are a well-formed INTEGER of the wrong type, a SEQUENCE header of indefinite
        // length with nothing after it, and no bytes at all.
        for (const std::string& der : {std::string("\x02\x01\x01", 3), std::string("\x30\x80", 2), std::string()}) {
            ExtPtr ext = MakeExt(oid, der);
            EXPECT_EQ(LayerPrint(ext.get(), 0, X509V3_EXT_ERROR_UNKNOWN), "<Parse Error>");
        }
    }

    // The certificate-hash printer refuses a missing value.
    const X509V3_EXT_METHOD* method = QEL_X509Ext_GetMethodByNid(QEL_NID(CommonPkiCertHash));
    ASSERT_NE(method, nullptr);
    // The lambda turns the expected failure result 0 into 1, so ok ends as 1 when the printer
    // refuses; the empty text shows that it wrote nothing first.
    EXPECT_EQ(Printed([&](BIO* b) { return method->i2r(method, nullptr, b, 0) == 0 ? 1 : 0; }, &ok), "");
    EXPECT_EQ(ok, 1);
}

// Other-names that no certificate request can carry: no value, or a value
// that is not text.
TEST_F(PrivExtTest, OtherNamesWithoutTextValues) {
    const X509V3_EXT_METHOD* method = QEL_X509Ext_GetMethodByNid(NID_subject_alt_name);
    ASSERT_NE(method, nullptr);
    ASSERT_NE(method->i2v, nullptr);
    qelssl::Owner<GENERAL_NAMES> names(GENERAL_NAMES_new());
    // GENERAL_NAME_set0_othername takes ownership of the object and the value, and the list takes
    // over the finished name. For a null argument an empty ASN1_TYPE is attached and then
    // released, which leaves the other-name without a value.
    auto add = [&](const char* oid, ASN1_TYPE* value) {
        qelssl::Owner<GENERAL_NAME> gen(GENERAL_NAME_new());
        ASSERT_TRUE(GENERAL_NAME_set0_othername(gen.get(), OBJ_txt2obj(oid, 1), value ? value : ASN1_TYPE_new()));
        if (!value)
            qelssl::Release(gen->d.otherName->value);
        sk_GENERAL_NAME_push(names.get(), gen.release());
    };
    add("1.3.6.1.4.1.11801.2.1", nullptr);
    ASN1_TYPE* boolean = ASN1_TYPE_new();
    // For a BOOLEAN, ASN1_TYPE_set looks only at whether the pointer is null, so this non-null one
    // means TRUE and is never dereferenced.
    ASN1_TYPE_set(boolean, V_ASN1_BOOLEAN, reinterpret_cast<void*>(0xff));
    add("1.3.6.1.4.1.311.20.2.3", boolean);
    // A null list as the last argument makes i2v create a new one, which the caller frees.
    qelssl::Owner<STACK_OF(CONF_VALUE)> values(method->i2v(method, names.get(), nullptr));
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(sk_CONF_VALUE_num(values.get()), 2);
    EXPECT_STREQ(sk_CONF_VALUE_value(values.get(), 0)->value, "MPSV IK:<no data>");
    EXPECT_STREQ(sk_CONF_VALUE_value(values.get(), 1)->value, "Microsoft User Principal Name:<unsupported>");
    values.reset();
    names.reset();

    // No names at all: an empty list, not a failure.
    qelssl::Owner<GENERAL_NAMES> none(GENERAL_NAMES_new());
    values.reset(method->i2v(method, none.get(), nullptr));
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(sk_CONF_VALUE_num(values.get()), 0);
    values.reset();
    none.reset();
}

}  // namespace
