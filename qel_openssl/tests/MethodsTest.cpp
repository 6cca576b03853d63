// The layer's extension-method registry: lookup order (the layer's methods
// before OpenSSL's), one method per NID, printing that matches OpenSSL's for
// the extensions the layer leaves alone, and start-up / clean-up cycles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <openssl/x509v3.h>

#include "OsslTestUtil.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_qcstat.h"
#include "qel_openssl/qel_x509ext_methods.h"

using namespace ossltest;

namespace {

const char* const kTandor = "1.3.6.1.4.1.97531.4.3";

// qcStatements with a QcPDS whose language is a UTF8String: only the
// tolerant form decodes it.
std::string BadPdsQcDer() {
    return GenConf(
        "asn1 = SEQUENCE:qcs\n[qcs]\ns1 = SEQUENCE:c\ns2 = SEQUENCE:p\n"
        "[c]\nid = OID:0.4.0.1862.1.1\n"
        "[p]\nid = OID:0.4.0.1862.1.5\ninfo = SEQUENCE:locs\n[locs]\nl = SEQUENCE:loc\n"
        "[loc]\nurl = IA5STRING:https://pki.example.test/pds.pdf\nlang = UTF8String:EN\n");
}

class MethodsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(QEL_OpenSSL_Crypto_Startup(), 0);
        s_dir = new tolvane_testing::TempDir();
        auto cert = tolvane_testing::MakeSelfSignedCert(
            s_dir->Path(), "methods", "/CN=Methods",
            {"-addext", std::string(kTandor) + "=DER:" + HexUpper(GenConf("asn1 = VISIBLESTRING:T-77\n")), "-addext",
             "qcStatements=DER:" + HexUpper(BadPdsQcDer()), "-addext", "keyUsage=critical,digitalSignature,keyCertSign",
             "-addext", "extendedKeyUsage=clientAuth,emailProtection", "-addext",
             "certificatePolicies=1.2.3.4,2.5.29.32.0", "-addext",
             "crlDistributionPoints=URI:http://crl.example.test/a.crl", "-addext", "1.2.3.4.5=DER:020107"});
        s_cert = CertFromDer(cert.der).release();
        ASSERT_NE(s_cert, nullptr);
    }
    static void TearDownTestSuite() {
        qelssl::Release(s_cert);
        delete s_dir;
    }
    static tolvane_testing::TempDir* s_dir;
    static X509* s_cert;
};
tolvane_testing::TempDir* MethodsTest::s_dir = nullptr;
X509* MethodsTest::s_cert = nullptr;

TEST_F(MethodsTest, LayerMethodsComeFirstAndOneMethodPerNid) {
    QEL_X509Ext_RemoveAll();
    const X509V3_EXT_METHOD* builtin = X509V3_EXT_get_nid(NID_subject_alt_name);
    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(QEL_X509Ext_GetMethodByNid(NID_subject_alt_name), builtin);

    ASSERT_EQ(QEL_X509Ext_AddAll(), 0);
    const X509V3_EXT_METHOD* san = QEL_X509Ext_GetMethodByNid(NID_subject_alt_name);
    EXPECT_NE(san, builtin);
    EXPECT_EQ(san->ext_nid, NID_subject_alt_name);
    EXPECT_EQ(X509V3_EXT_get_nid(NID_subject_alt_name), builtin);  // OpenSSL keeps its own

    EXPECT_EQ(QEL_X509Ext_GetMethodByNid(-1), nullptr);
    EXPECT_EQ(QEL_X509Ext_GetMethod(nullptr), nullptr);
    ExtPtr unknownObject = MakeExt("1.2.3.4.5.6.7", std::string("\x05\x00", 2));
    EXPECT_EQ(QEL_X509Ext_GetMethod(unknownObject.get()), nullptr);

    // qcStatements: the same block, in OpenSSL's list too, switched in place.
    const X509V3_EXT_METHOD* strict = QEL_X509Ext_GetMethodByNid(NID_qcStatements);
    ASSERT_NE(strict, nullptr);
    EXPECT_EQ(strict->it, QC_STATEMENTS_it);
    EXPECT_EQ(X509V3_EXT_get_nid(NID_qcStatements), strict);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(QEL_X509Ext_QcStatements_BadPDS_Add(), 0);
        const X509V3_EXT_METHOD* tolerant = QEL_X509Ext_GetMethodByNid(NID_qcStatements);
        EXPECT_EQ(tolerant, strict);
        EXPECT_EQ(tolerant->it, QC_STATEMENTS_BADPDS_it);
        EXPECT_EQ(tolerant->r2i, nullptr);
        EXPECT_EQ(X509V3_EXT_get_nid(NID_qcStatements), tolerant);
        ASSERT_EQ(QEL_X509Ext_QcStatements_Add(), 0);
        EXPECT_EQ(QEL_X509Ext_GetMethodByNid(NID_qcStatements)->it, QC_STATEMENTS_it);
        EXPECT_NE(QEL_X509Ext_GetMethodByNid(NID_qcStatements)->r2i, nullptr);
    }
    // Private extensions are in OpenSSL's list as the layer's blocks.
    EXPECT_EQ(X509V3_EXT_get_nid(QEL_NID(QelTandorId)), QEL_X509Ext_GetMethodByNid(QEL_NID(QelTandorId)));
}

// A value keeps the method that decoded it: freeing it after the registry
// switched forms must not mix the two types (the sanitizer build checks).
TEST_F(MethodsTest, DecodedValueIsReleasedWithItsOwnMethod) {
    ASSERT_EQ(QEL_X509Ext_AddAll(), 0);
    X509_EXTENSION* ext = FindExt(s_cert, "1.3.6.1.5.5.7.1.3");
    ASSERT_NE(ext, nullptr);
    const X509V3_EXT_METHOD* method = nullptr;
    EXPECT_EQ(QEL_X509Ext_D2i(ext, &method), nullptr);  // strict: bad PDS does not decode
    EXPECT_EQ(method, nullptr);

    ASSERT_EQ(QEL_X509Ext_QcStatements_BadPDS_Add(), 0);
    void* value = QEL_X509Ext_D2i(ext, &method);
    ASSERT_NE(value, nullptr);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(sk_QC_STATEMENT_BADPDS_num(static_cast<QC_STATEMENTS_BADPDS*>(value)), 2);
    ASSERT_EQ(QEL_X509Ext_QcStatements_Add(), 0);
    // The registry's block is the strict method again; the value's method is
    // still the tolerant one.
    EXPECT_EQ(method->it, QC_STATEMENTS_BADPDS_it);
    QEL_X509Ext_FreeValue(method, value);
    EXPECT_EQ(LayerPrint(ext, 0, X509V3_EXT_ERROR_UNKNOWN), "<Parse Error>");
}

// For the extensions the layer leaves alone, its printing is OpenSSL's.
TEST_F(MethodsTest, PrintingMatchesOpensslForOtherExtensions) {
    ASSERT_EQ(QEL_X509Ext_AddAll(), 0);
    for (unsigned long flag : {0UL, (unsigned long)X509V3_EXT_ERROR_UNKNOWN, (unsigned long)X509V3_EXT_PARSE_UNKNOWN,
                               (unsigned long)X509V3_EXT_DUMP_UNKNOWN}) {
        SCOPED_TRACE(flag);
        for (int i = 0; i < X509_get_ext_count(s_cert); ++i) {
            X509_EXTENSION* ext = X509_get_ext(s_cert, i);
            int ours = -1;
            int theirs = -1;
            EXPECT_EQ(LayerPrint(ext, 4, flag, &ours), OpensslPrint(ext, 4, flag, &theirs)) << i;
            // Ours is 1 printed, 0 not; OpenSSL's own number for a dump
            // differs between 3.0 patch levels, so only its truth counts.
            EXPECT_TRUE(ours == 0 || ours == 1) << i;
            EXPECT_EQ(ours != 0, theirs > 0) << i;
        }
        std::string ours = Printed(
            [&](BIO* b) { return QEL_X509Ext_PrintAll(b, "Extensions", X509_get0_extensions(s_cert), flag, 2); });
        std::string theirs = Printed(
            [&](BIO* b) { return X509V3_extensions_print(b, "Extensions", X509_get0_extensions(s_cert), flag, 2); });
        EXPECT_EQ(ours, theirs);
    }
}

TEST_F(MethodsTest, StartupCleanupAndStartupAgainKeepEverythingWorking) {
    X509_EXTENSION* tandor = FindExt(s_cert, kTandor);
    ASSERT_NE(tandor, nullptr);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // As the card core and then the crypto library start up.
        ASSERT_EQ(QEL_OpenSSL_Crypto_Startup(), 0);
        ASSERT_EQ(QEL_X509Ext_AddAll(), 0);
        for (int (*add)(void) :
             {QEL_X509Ext_CommonPkiCertHash_Add, QEL_X509Ext_ExpiredCertsOnCRL_Add,
              QEL_X509Ext_QelCertInterconnection_Add, QEL_X509Ext_QelStatements_Add, QEL_X509Ext_QelMobileSignature_Add,
              QEL_X509Ext_QelTandorId_Add, QEL_X509Ext_QcStatements_BadPDS_Add, QEL_X509Ext_SubjectAltName_Add})
            ASSERT_EQ(add(), 0);

        // Every object is known to OpenSSL under its NID, and every method is
        // found: in the layer's registry, and in OpenSSL's list for all but
        // subjectAltName.
        for (int id = 0; id < QEL_OBJ_COUNT; ++id)
            EXPECT_EQ(QEL_Obj_Nid(static_cast<QEL_OBJ_ID>(id)), OBJ_txt2nid(QEL_Obj_Oid(static_cast<QEL_OBJ_ID>(id))))
                << QEL_Obj_Oid(static_cast<QEL_OBJ_ID>(id));
        for (int nid : {QEL_NID(CommonPkiCertHash), QEL_NID(expiredCertsOnCRL), QEL_NID(QelCertInterconnection),
                        QEL_NID(QelStatements), QEL_NID(QelMobileSignature), QEL_NID(QelTandorId),
                        static_cast<int>(NID_qcStatements)}) {
            const X509V3_EXT_METHOD* ours = QEL_X509Ext_GetMethodByNid(nid);
            const X509V3_EXT_METHOD* theirs = X509V3_EXT_get_nid(nid);
            ASSERT_NE(ours, nullptr) << nid;
            ASSERT_NE(theirs, nullptr) << nid;
            EXPECT_EQ(ours->it, theirs->it) << nid;
        }
        EXPECT_NE(QEL_X509Ext_GetMethodByNid(NID_subject_alt_name), X509V3_EXT_get_nid(NID_subject_alt_name));
        EXPECT_EQ(LayerPrint(tandor), "T-77");
        EXPECT_EQ(OpensslPrint(tandor), "T-77");
        qelssl::MallocString id(QEL_X509Ext_QELTandorId_GetData(tandor));
        EXPECT_STREQ(id.get(), "T-77");
        id.reset();
        EXPECT_EQ(LayerPrint(FindExt(s_cert, "1.3.6.1.5.5.7.1.3")),
                  "id-etsi-qcs-QcCompliance\nid-etsi-qcs-QcPDS\n  <bad data>");
        ExtPtr created(QEL_X509Ext_QelCertInterconnection_Create("P", 2, 1, nullptr));
        int count = 0;
        EXPECT_EQ(QEL_X509Ext_QelCertInterconnection_GetData(created.get(), nullptr, &count, nullptr, nullptr), 0);
        EXPECT_EQ(count, 2);

        // As the crypto library shuts down.
        X509V3_EXT_cleanup();
        EXPECT_EQ(X509V3_EXT_get_nid(QEL_NID(QelTandorId)), nullptr);
        EXPECT_EQ(X509V3_EXT_get_nid(NID_qcStatements), nullptr);
        QEL_X509Ext_RemoveAll();
        QEL_OpenSSL_Crypto_Cleanup();
        EXPECT_EQ(QEL_X509Ext_GetMethodByNid(QEL_NID(QelTandorId)), nullptr);
    }
}

// When the objects cannot be registered, the methods that need them fail
// and add nothing; the qcStatements methods do not need them. In a child
// process: the conflicting object stays for the life of the process. Not a
// MethodsTest: the "threadsafe" child runs the suite set-up of its test and
// ends with _Exit, so the suite's folder (with a private key) would stay.
TEST(MethodsRegistration, FailsWithoutTheirObjects) {
    // "threadsafe": the child runs this test alone in a new process, where
    // no earlier test has registered the objects.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QEL_X509Ext_RemoveAll();
            QEL_OpenSSL_Crypto_Cleanup();
            if (OBJ_create("1.3.6.1.4.1.97531.4.12", "otherHashes", "Other Hashes") == NID_undef)
                std::_Exit(10);
            int failing = 0;
            for (int (*add)(void) :
                 {QEL_X509Ext_CommonPkiCertHash_Add, QEL_X509Ext_ExpiredCertsOnCRL_Add,
                  QEL_X509Ext_QelCertInterconnection_Add, QEL_X509Ext_QelStatements_Add,
                  QEL_X509Ext_QelMobileSignature_Add, QEL_X509Ext_QelTandorId_Add, QEL_X509Ext_SubjectAltName_Add})
                failing += add() == -1;
            if (failing != 7)
                std::_Exit(11);
            if (QEL_X509Ext_AddAll() != -1)
                std::_Exit(12);
            if (QEL_X509Ext_GetMethodByNid(NID_subject_alt_name) != X509V3_EXT_get_nid(NID_subject_alt_name))
                std::_Exit(13);
            if (QEL_X509Ext_QcStatements_Add() != 0 || QEL_X509Ext_QcStatements_BadPDS_Add() != 0)
                std::_Exit(14);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
