// Registration of the layer's objects with OpenSSL, their NID accessors and
// name lookups, and the start-up / clean-up cycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <openssl/objects.h>

#include "qel_bt/qel_bt.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_obj.h"
#include "tolvane_testing/common/Tracer.h"

namespace {

std::string Str(const char* s) {
    return s ? s : "(null)";
}

// The tracer's dump of the calling thread, with scopes kept.
std::string TraceOf(void (*body)()) {
    tolvane_testing::TracerSession trace(1);
    body();
    return trace.Dump();
}

struct ObjRow {
    QEL_OBJ_ID id;
    const char* oid;
    const char* sn;  // nullptr: known by its long name only
    const char* ln;
};

// The table as the objects must appear in OpenSSL (not read back from the
// layer's own table), in the order in which they are registered: the ETSI
// and PSD2 objects, then the authority's and the others'.
const ObjRow kObjects[] = {
    {QEL_OBJ_id_qcs_pkixQCSyntax_v2, "1.3.6.1.5.5.7.11.2", "id-qcs-pkixQCSyntax-v2", "id-qcs-pkixQCSyntax-v2"},
    {QEL_OBJ_id_etsi, "0.4.0", "id-etsi", "id-etsi"},
    {QEL_OBJ_id_etsi_qcs, "0.4.0.1862.1", "id-etsi-qcs", "id-etsi-qcs"},
    {QEL_OBJ_id_etsi_qcs_QcCompliance, "0.4.0.1862.1.1", "id-etsi-qcs-QcCompliance", "id-etsi-qcs-QcCompliance"},
    {QEL_OBJ_id_etsi_qcs_QcLimitValue, "0.4.0.1862.1.2", "id-etsi-qcs-QcLimitValue", "id-etsi-qcs-QcLimitValue"},
    {QEL_OBJ_id_etsi_qcs_QcRetentionPeriod, "0.4.0.1862.1.3", "id-etsi-qcs-QcRetentionPeriod",
     "id-etsi-qcs-QcRetentionPeriod"},
    {QEL_OBJ_id_etsi_qcs_QcSSCD, "0.4.0.1862.1.4", "id-etsi-qcs-QcSSCD", "id-etsi-qcs-QcSSCD"},
    {QEL_OBJ_id_etsi_qcs_QcPDS, "0.4.0.1862.1.5", "id-etsi-qcs-QcPDS", "id-etsi-qcs-QcPDS"},
    {QEL_OBJ_id_etsi_qcs_QcType, "0.4.0.1862.1.6", "id-etsi-qcs-QcType", "id-etsi-qcs-QcType"},
    {QEL_OBJ_id_etsi_qct_esign, "0.4.0.1862.1.6.1", "id-etsi-qct-esign", "id-etsi-qct-esign"},
    {QEL_OBJ_id_etsi_qct_eseal, "0.4.0.1862.1.6.2", "id-etsi-qct-eseal", "id-etsi-qct-eseal"},
    {QEL_OBJ_id_etsi_qct_web, "0.4.0.1862.1.6.3", "id-etsi-qct-web", "id-etsi-qct-web"},
    {QEL_OBJ_id_etsi_tsts, "0.4.0.19422.1", "id-etsi-tsts", "id-etsi-tsts"},
    {QEL_OBJ_id_etsi_tsts_EuQCompliance, "0.4.0.19422.1.1", "id-etsi-tsts-EuQCompliance", "id-etsi-tsts-EuQCompliance"},
    {QEL_OBJ_etsi_psd2_roles, "0.4.0.19495.1", "etsi-psd2-roles", "etsi-psd2-roles"},
    {QEL_OBJ_id_etsi_psd2_qcStatement, "0.4.0.19495.2", "id-etsi-psd2-qcStatement", "id-etsi-psd2-qcStatement"},
    {QEL_OBJ_id_psd2_role_psp_as, "0.4.0.19495.1.1", "id-psd2-role-psp-as", "id-psd2-role-psp-as"},
    {QEL_OBJ_id_psd2_role_psp_pi, "0.4.0.19495.1.2", "id-psd2-role-psp-pi", "id-psd2-role-psp-pi"},
    {QEL_OBJ_id_psd2_role_psp_ai, "0.4.0.19495.1.3", "id-psd2-role-psp-ai", "id-psd2-role-psp-ai"},
    {QEL_OBJ_id_psd2_role_psp_ic, "0.4.0.19495.1.4", "id-psd2-role-psp-ic", "id-psd2-role-psp-ic"},
    {QEL_OBJ_CommonPkiCertHash, "1.3.36.8.3.13", nullptr, "Common PKI CertHash"},
    {QEL_OBJ_eOP_KeyOriginProof, "1.2.203.7064.1.1.12.20180406", "eOP KeyOriginProof",
     "eOP Proof of the Origin of the Key"},
    {QEL_OBJ_QelSmartCardInfo, "1.3.6.1.4.1.97531.4.1", nullptr, "QEL Smart Card Info (ST 3.0)"},
    {QEL_OBJ_QelSmartCardInfoQscd35, "1.3.6.1.4.1.97531.4.8", nullptr, "QEL Smart Card Info QSCD (ST 3.5)"},
    {QEL_OBJ_QelSmartCardInfoQscd37, "1.3.6.1.4.1.97531.4.10", nullptr, "QEL Smart Card Info QSCD (ST 3.7)"},
    {QEL_OBJ_QelServiceQscdInfo, "1.3.6.1.4.1.97531.4.9", nullptr, "QEL Service QSCD Info"},
    {QEL_OBJ_QelServiceQscdInfoV2, "1.3.6.1.4.1.97531.4.11", nullptr, "QEL Service QSCD Info V2"},
    {QEL_OBJ_QelProofRelatedDataRemoteSign, "1.3.6.1.4.1.97531.4.11.1", "QelProofRelatedDataRemoteSign",
     "QEL Service QSCD Info V2 Proof Related Data for Remote Sign"},
    {QEL_OBJ_QelCertInterconnection, "1.3.6.1.4.1.97531.4.7", nullptr, "QEL Certificates Interconnection"},
    {QEL_OBJ_QelCryptoServiceProvider, "1.3.6.1.4.1.97531.4.2", nullptr, "QEL Crypto Service Provider"},
    {QEL_OBJ_QelDocumentHashes, "1.3.6.1.4.1.97531.4.12", nullptr, "QEL Document Hashes"},
    {QEL_OBJ_QelTandorId, "1.3.6.1.4.1.97531.4.3", nullptr, "QEL Tandor ID"},
    {QEL_OBJ_QelRaId, "1.3.6.1.4.1.97531.4.4", nullptr, "QEL RA ID"},
    {QEL_OBJ_QelMobileSignature, "1.3.6.1.4.1.97531.4.5", nullptr, "QEL Mobile Signature"},
    {QEL_OBJ_QelUserId, "1.3.6.1.4.1.97531.4.6", nullptr, "QEL User ID"},
    {QEL_OBJ_QelStatements, "1.3.6.1.4.1.97531.5", nullptr, "QEL Statements"},
    {QEL_OBJ_expiredCertsOnCRL, "2.5.29.60", "expiredCertsOnCRL", "X509v3 Expired Certificates On CRL"},
    {QEL_OBJ_MpsvIds, "1.3.6.1.4.1.11801.2.3", nullptr, "MPSV IDS"},
    {QEL_OBJ_MpsvIk, "1.3.6.1.4.1.11801.2.1", nullptr, "MPSV IK"},
    {QEL_OBJ_msDocumentSigning, "1.3.6.1.4.1.311.10.3.12", "msDocumentSigning", "Microsoft Document Signing"},
};
static_assert(sizeof kObjects / sizeof kObjects[0] == QEL_OBJ_COUNT, "every object is listed");

TEST(ObjTest, ObjectsAreKnownToOpenSslByOidAndNames) {
    ASSERT_EQ(QEL_Obj_AddAll(), 0);
    int previous = NID_undef;
    for (const ObjRow& row : kObjects) {
        SCOPED_TRACE(row.oid);
        int nid = OBJ_txt2nid(row.oid);
        ASSERT_NE(nid, NID_undef);
        EXPECT_EQ(QEL_Obj_Nid(row.id), nid);
        EXPECT_EQ(Str(OBJ_nid2ln(nid)), row.ln);
        // Objects without a short name are known by their long name only.
        EXPECT_EQ(Str(OBJ_nid2sn(nid)), Str(row.sn));
        // Every name the object has resolves back to it.
        EXPECT_EQ(OBJ_txt2nid(row.ln), nid);
        if (row.sn) {
            EXPECT_EQ(OBJ_txt2nid(row.sn), nid);
        }
        EXPECT_EQ(Str(QEL_Obj_Oid(row.id)), row.oid);
        // OpenSSL hands out NIDs in creation order: the registration order.
        EXPECT_GT(nid, previous);
        previous = nid;
        char text[64];
        ASSERT_GT(OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(nid), 1), 0);
        EXPECT_STREQ(text, row.oid);
    }
    // The accessors never hand out the numbers the objects had in other
    // builds of OpenSSL by accident of order: they are whatever OpenSSL gave.
    EXPECT_EQ(QEL_Obj_Nid(QEL_OBJ_COUNT), -1);
    EXPECT_EQ(QEL_Obj_Oid(QEL_OBJ_COUNT), nullptr);
}

TEST(ObjTest, SecondRegistrationTracesThatObjectsExist) {
    std::string trace = TraceOf([] {
        EXPECT_EQ(QEL_Obj_AddAll(), 0);
        EXPECT_EQ(QEL_Obj_AddAll(), 0);
    });
    EXPECT_NE(trace.find("OID byla jiz pridana"), std::string::npos) << trace;
}

TEST(ObjTest, CleanupAndStartupAgainKeepObjectsAndNids) {
    ASSERT_EQ(QEL_OpenSSL_Crypto_Startup(), 0);
    ASSERT_EQ(QEL_Obj_AddAll(), 0);
    int before = QEL_NID(id_etsi_qcs_QcType);
    int tandor = QEL_NID(QelTandorId);
    for (int round = 0; round < 3; ++round) {
        QEL_OpenSSL_Crypto_Cleanup();
        // The objects exist already with the same OID and names: the next
        // registration accepts them instead of failing on the first one.
        std::string trace = TraceOf([] { EXPECT_EQ(QEL_Obj_AddAll(), 0); });
        EXPECT_EQ(trace.find("ERROR"), std::string::npos) << trace;
        ASSERT_EQ(QEL_OpenSSL_Crypto_Startup(), 0);
    }
    EXPECT_EQ(QEL_NID(id_etsi_qcs_QcType), before);
    EXPECT_EQ(QEL_NID(QelTandorId), tandor);
    EXPECT_EQ(OBJ_txt2nid("0.4.0.1862.1.6"), before);
}

TEST(ObjTest, Oid2NameTable) {
    const char* unknownOid = "1.2.3.4.5.6.7.8.9";
    const char* garbage = "no such object";
    struct Case {
        const char* in;
        int longName;
        const char* expected;  // nullptr: the input pointer itself
    } cases[] = {
        {"1.3.6.1.4.1.97531.4.3", 0, "QEL Tandor ID"},  // no short name: the long one
        {"1.3.6.1.4.1.97531.4.3", 1, "QEL Tandor ID"},
        {"2.5.4.3", 0, "CN"},
        {"2.5.4.3", 1, "commonName"},
        {"CN", 1, "commonName"},
        {"2.5.29.60", 0, "expiredCertsOnCRL"},
        {"expiredCertsOnCRL", 1, "X509v3 Expired Certificates On CRL"},
        {"0.4.0.19495.2", 0, "id-etsi-psd2-qcStatement"},
        {unknownOid, 1, nullptr},
        {garbage, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + "/" + std::to_string(c.longName));
        const char* got = QEL_Obj_Oid2Name(c.in, c.longName);
        if (c.expected) {
            EXPECT_EQ(Str(got), c.expected);
        } else {
            EXPECT_EQ(got, c.in);
        }
    }
    EXPECT_EQ(QEL_Obj_Oid2Name(nullptr, 1), nullptr);
}

// OpenSSL knows one of the OIDs under other names before the layer starts:
// the registration stops there, names the object, and keeps those before it.
// Run in a child process: the conflicting object cannot be removed again.
TEST(ObjTest, ConflictingObjectStopsRegistration) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (OBJ_create("1.3.6.1.4.1.97531.4.12", "otherDocHashes", "Other Document Hashes") == NID_undef)
                std::_Exit(10);
            std::string trace = TraceOf([] {
                if (QEL_Obj_AddAll() != -1)
                    std::_Exit(11);
            });
            if (trace.find("OID=1.3.6.1.4.1.97531.4.12 (QEL Document Hashes)") == std::string::npos)
                std::_Exit(12);
            if (OBJ_txt2nid("1.3.6.1.4.1.97531.4.2") == NID_undef)  // registered before the conflict
                std::_Exit(13);
            if (OBJ_txt2nid("1.3.6.1.4.1.97531.4.3") != NID_undef)  // after it: not attempted
                std::_Exit(14);
            if (QEL_NID(QelDocumentHashes) != -1 || QEL_NID(QelTandorId) != -1)
                std::_Exit(15);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
