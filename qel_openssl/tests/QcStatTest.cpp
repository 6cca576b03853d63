// QC statements: strict and tolerant decoding of DER made by the openssl
// command, printing, the configuration parser, and the functions that build
// and query statements. Expected DER always comes from `openssl asn1parse
// -genconf`, never from the layer itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <openssl/conf.h>
#include <openssl/x509v3.h>

#include "OsslTestUtil.h"
#include "qel_bt/qel_bt.h"
#include "tolvane_testing/common/Tracer.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_qcstat.h"
#include "qel_openssl/qel_x509ext_methods.h"
#include "tolvane_testing/pki/QcStatementConfig.h"

using namespace ossltest;

namespace {

// DER of a qcStatements value with the named statements, in order.
std::string QcDer(const std::vector<std::string>& statements) {
    // The first line refers to a section named qcs, which the generated text has to define.
    return GenConf("asn1 = SEQUENCE:qcs\n" + tolvane_testing::QcStatementsSection(statements));
}

// Reports only whether the strict decoder returned a value. d2i moves p forward and the final
// position is not compared with the end, so bytes after a complete value would go unnoticed here.
bool DecodesStrict(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    qelssl::Owner<QC_STATEMENTS> v(d2i_QC_STATEMENTS(nullptr, &p, static_cast<long>(der.size())));
    return v != nullptr;
}

// Same check with the tolerant type, which also accepts QcPDS and PSD2 information that does not
// have the expected structure.
bool DecodesTolerant(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    qelssl::Owner<QC_STATEMENTS_BADPDS> v(d2i_QC_STATEMENTS_BADPDS(nullptr, &p, static_cast<long>(der.size())));
    return v != nullptr;
}

// The method registration is global to the process and some tests switch it to the tolerant form,
// one of them without switching back. Registering the strict method before each test keeps the
// tests independent of their order.
class QcStatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QEL_OpenSSL_Crypto_Startup(), 0);
        ASSERT_EQ(QEL_X509Ext_AddAll(), 0);  // with the strict method
    }
};

// One row gives an input, the verdict of both decoders and the text each form prints. A text is
// null when its decoder rejects the input, and it is then not compared.
struct FormCase {
    const char* name;
    std::vector<std::string> statements;  // empty: use rawHex
    const char* rawHex;
    bool strictOk;
    bool tolerantOk;
    const char* strictText;    // printed with indent 4 (when strictOk)
    const char* tolerantText;  // printed with indent 4 (when tolerantOk)
};

using tolvane_testing::FromHex;

TEST_F(QcStatTest, StrictAndTolerantFormsFollowTheTable) {
    // The base indent is 4 and each nested level adds 2.
    const std::string full =
        "    id-etsi-qcs-QcCompliance\n"
        "    id-etsi-qcs-QcType\n"
        "      id-etsi-qct-esign\n"
        "    id-etsi-qcs-QcPDS\n"
        "      EN: https://pki.example.test/pds_en.pdf\n"
        "      CS: https://pki.example.test/pds_cs.pdf\n"
        "    id-etsi-psd2-qcStatement\n"
        "      Roles: PSP_AS, PSP_AI\n"
        "      NCA: Czech National Bank (CZ-CNB)";
    // The tolerant form prints "<bad data>" for the contents of QcPDS and PSD2 even here, where
    // both are well formed. The other statements print as in the strict form.
    const std::string fullTolerant =
        "    id-etsi-qcs-QcCompliance\n"
        "    id-etsi-qcs-QcType\n"
        "      id-etsi-qct-esign\n"
        "    id-etsi-qcs-QcPDS\n"
        "      <bad data>\n"
        "    id-etsi-psd2-qcStatement\n"
        "      <bad data>";
    // The rows run from inputs both decoders accept, through two that only the tolerant one
    // accepts, to those both reject. In the hex rows, 06 06 04 00 8E 46 01 06 is the object
    // 0.4.0.1862.1.6 (8E 46 is 14 * 128 + 70 = 1862). The empty-list row adds 30 00, which makes
    // 10 bytes in the statement and 12 in the outer SEQUENCE. The truncated row keeps the length
    // 0C but has only 10 bytes after it. The extra-item row puts two INTEGERs after the object,
    // where one information value is allowed.
    const FormCase cases[] = {
        {"all four", {"compliance", "qctype", "pds", "psd2"}, nullptr, true, true, full.c_str(), fullTolerant.c_str()},
        {"id only",
         {"compliance"},
         nullptr,
         true,
         true,
         "    id-etsi-qcs-QcCompliance",
         "    id-etsi-qcs-QcCompliance"},
        {"limit value keeps its info as ANY",
         {"limit", "sscd"},
         nullptr,
         true,
         true,
         "    id-etsi-qcs-QcLimitValue\n    id-etsi-qcs-QcSSCD",
         "    id-etsi-qcs-QcLimitValue\n    id-etsi-qcs-QcSSCD"},
        {"two QC types",
         {"qctype2"},
         nullptr,
         true,
         true,
         "    id-etsi-qcs-QcType\n      id-etsi-qct-esign\n      id-etsi-qct-eseal",
         "    id-etsi-qcs-QcType\n      id-etsi-qct-esign\n      id-etsi-qct-eseal"},
        {"semantics information",
         {"semantics"},
         nullptr,
         true,
         true,
         "    id-qcs-pkixQCSyntax-v2\n      Identifier: 0.4.0.194121.1.1\n      RegistrationAuthorities:\n"
         "        URI: http://ra.example.test",
         "    id-qcs-pkixQCSyntax-v2\n      Identifier: 0.4.0.194121.1.1\n      RegistrationAuthorities:\n"
         "        URI: http://ra.example.test"},
        {"unknown statement", {"unknown"}, nullptr, true, true, "    1.2.3.4.5", "    1.2.3.4.5"},
        {"PDS language as UTF8String",
         {"compliance", "pds_utf8"},
         nullptr,
         false,
         true,
         nullptr,
         "    id-etsi-qcs-QcCompliance\n    id-etsi-qcs-QcPDS\n      <bad data>"},
        {"PSD2 without authority id",
         {"psd2_bad"},
         nullptr,
         false,
         true,
         nullptr,
         "    id-etsi-psd2-qcStatement\n      <bad data>"},
        {"QC type not in a sequence", {"qctype_oid"}, nullptr, false, false, nullptr, nullptr},
        // Hand-made malformed values.
        {"QC type with an empty list", {}, "300C300A060604008E4601063000", false, false, nullptr, nullptr},
        {"truncated", {}, "300C300A060604008E460106", false, false, nullptr, nullptr},
        {"not a sequence", {}, "020101", false, false, nullptr, nullptr},
        {"statement without id", {}, "30023000", false, false, nullptr, nullptr},
        {"extra item after the info", {}, "3010300E060604008E460101020101020102", false, false, nullptr, nullptr},
        {"empty input", {}, "", false, false, nullptr, nullptr},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty statement list selects the hex column; the "empty input" row then yields zero
        // bytes.
        const std::string der = c.statements.empty() ? FromHex(c.rawHex) : QcDer(c.statements);
        EXPECT_EQ(DecodesStrict(der), c.strictOk);
        EXPECT_EQ(DecodesTolerant(der), c.tolerantOk);
        // The value is wrapped as given, so malformed bytes reach the printer as well.
        ExtPtr ext = MakeExt("1.3.6.1.5.5.7.1.3", der);
        // The strict method is registered: printing follows the strict form.
        ASSERT_EQ(QEL_X509Ext_QcStatements_Add(), 0);
        int ok = 0;
        std::string text = LayerPrint(ext.get(), 4, 0, &ok);
        // With flags 0 a value that cannot be decoded makes printing fail, so this result has to
        // agree with DecodesStrict.
        EXPECT_EQ(ok, c.strictOk ? 1 : 0);
        if (c.strictOk) {
            EXPECT_EQ(text, c.strictText);
        }
        // Registering the other form replaces the method for the same extension. The extension
        // object stays the same; what changes is how its bytes are decoded when printed.
        ASSERT_EQ(QEL_X509Ext_QcStatements_BadPDS_Add(), 0);
        text = LayerPrint(ext.get(), 4, 0, &ok);
        EXPECT_EQ(ok, c.tolerantOk ? 1 : 0);
        if (c.tolerantOk) {
            EXPECT_EQ(text, c.tolerantText);
        }
        // Puts the strict method back, so the loop does not end with the tolerant one in place.
        ASSERT_EQ(QEL_X509Ext_QcStatements_Add(), 0);
    }
}

// Both types must re-encode to identical bytes. The lists include pds and psd2, whose contents the
// tolerant form prints as "<bad data>", so this shows that it still keeps their bytes.
TEST_F(QcStatTest, DecodedValuesRoundTripToTheSameDer) {
    for (const auto& statements : std::vector<std::vector<std::string>>{{"compliance", "qctype", "pds", "psd2"},
                                                                        {"limit", "semantics", "unknown", "qctype2"}}) {
        const std::string der = QcDer(statements);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        qelssl::Owner<QC_STATEMENTS> strict(d2i_QC_STATEMENTS(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(strict, nullptr);
        // A null out makes i2d allocate the buffer, which the caller frees with OpenSSL's
        // function; outOwner does that.
        unsigned char* out = nullptr;
        int len = i2d_QC_STATEMENTS(strict.get(), &out);
        qelssl::OpensslBytes outOwner(out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), der);
        outOwner.reset();
        strict.reset();

        // The first d2i moved p past the data, so it is set back to the start before decoding
        // again.
        p = reinterpret_cast<const unsigned char*>(der.data());
        qelssl::Owner<QC_STATEMENTS_BADPDS> tolerant(
            d2i_QC_STATEMENTS_BADPDS(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(tolerant, nullptr);
        out = nullptr;
        len = i2d_QC_STATEMENTS_BADPDS(tolerant.get(), &out);
        outOwner.reset(out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), der);
    }
}

TEST_F(QcStatTest, BuiltStatementsEqualOpensslDerAndReadBack) {
    // The role list has no length argument; the null pointer ends it.
    const char* roles[] = {"id-psd2-role-psp-as", "id-psd2-role-psp-ai", nullptr};
    // A null extension starts a new one that holds just this statement.
    ExtPtr ext(QEL_X509Ext_QcStatements_AddStatement(
        nullptr, QEL_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcCompliance")));
    ASSERT_NE(ext, nullptr);
    qelssl::Owner<QC_STATEMENT> statements[] = {
        qelssl::Owner<QC_STATEMENT>(QEL_X509Ext_QcStatement_QcType_Create("id-etsi-qct-esign")),
        qelssl::Owner<QC_STATEMENT>(QEL_X509Ext_QcStatement_Psd2QcType_Create(roles, "Czech National Bank", "CZ-CNB"))};
    for (qelssl::Owner<QC_STATEMENT>& st : statements) {
        ASSERT_NE(st, nullptr);
        // Handed over: the function owns the statement once it appended it.
        ExtPtr next(QEL_X509Ext_QcStatements_AddStatement(ext.get(), st.release()));
        ASSERT_NE(next, nullptr);
        // AddStatement returns a separate extension and leaves the one passed in with the caller,
        // so this move frees the previous version.
        ext = std::move(next);
    }
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext.get())), NID_qcStatements);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext.get()), 0);
    // The statements must appear in the order in which they were added.
    EXPECT_EQ(HexUpper(ExtValue(ext.get())), HexUpper(QcDer({"compliance", "qctype", "psd2"})));

    EXPECT_EQ(QEL_X509Ext_QcStatements_GetQcType(ext.get()), QEL_NID(id_etsi_qct_esign));
    int* roleNids = nullptr;
    char* name = nullptr;
    char* id = nullptr;
    const int read = QEL_X509Ext_QcStatements_GetPsd2QcType(ext.get(), &roleNids, &name, &id);
    // The outputs get owners before the result is asserted, since a failing ASSERT would otherwise
    // leak what was allocated.
    qelssl::MallocOwner<int> roleNidsOwner(roleNids);
    qelssl::MallocString nameOwner(name);
    qelssl::MallocString idOwner(id);
    ASSERT_EQ(read, 0);
    ASSERT_NE(roleNids, nullptr);
    EXPECT_EQ(roleNids[0], QEL_NID(id_psd2_role_psp_as));
    EXPECT_EQ(roleNids[1], QEL_NID(id_psd2_role_psp_ai));
    // The returned NIDs end with 0, so two roles give an array of three entries.
    EXPECT_EQ(roleNids[2], 0);
    EXPECT_STREQ(name, "Czech National Bank");
    EXPECT_STREQ(id, "CZ-CNB");
    roleNidsOwner.reset();
    nameOwner.reset();
    idOwner.reset();

    // A statement is named either by text, dotted or short name, or by NID when the text is null.
    // The result is 1 if the statement is present and 0 if the object is known but absent. It is
    // -1 if the text names no object or if neither key is given.
    struct {
        const char* oid;
        int nid;
        int expected;
    } isSet[] = {
        {"0.4.0.1862.1.1", 0, 1},
        {"0.4.0.1862.1.4", 0, 0},
        {"id-etsi-psd2-qcStatement", 0, 1},
        {nullptr, QEL_NID(id_etsi_qcs_QcType), 1},
        {nullptr, QEL_NID(id_etsi_qcs_QcPDS), 0},
        {"no.such.oid", 0, -1},
        {nullptr, 0, -1},
    };
    for (const auto& c : isSet) {
        SCOPED_TRACE(c.oid ? c.oid : std::to_string(c.nid));
        EXPECT_EQ(QEL_X509Ext_QcStatements_IsSet(ext.get(), c.oid, c.nid), c.expected);
    }
}

// Covers the four roles in an order that is not the numeric one: the objects end in 4, 3, 2, 1 and
// must stay that way in the DER and when read back. The caller passes role identifiers alone, so
// the names such as PSP_IC in the expected DER have to be added by the layer.
TEST_F(QcStatTest, EveryPsd2RoleCarriesItsName) {
    const char* roles[] = {"id-psd2-role-psp-ic", "id-psd2-role-psp-ai", "id-psd2-role-psp-pi", "id-psd2-role-psp-as",
                           nullptr};
    ExtPtr ext(QEL_X509Ext_QcStatements_AddStatement(
        nullptr, QEL_X509Ext_QcStatement_Psd2QcType_Create(roles, "Banka", "CZ-1")));
    ASSERT_TRUE(ext);
    EXPECT_EQ(HexUpper(ExtValue(ext.get())),
              HexUpper(GenConf("asn1 = SEQUENCE:qcs\n[qcs]\ns = SEQUENCE:st\n[st]\nid = OID:0.4.0.19495.2\n"
                               "info = SEQUENCE:info\n[info]\nroles = SEQUENCE:roles\nname = UTF8String:Banka\n"
                               "id = UTF8String:CZ-1\n[roles]\nr1 = SEQUENCE:ic\nr2 = SEQUENCE:ai\nr3 = SEQUENCE:pi\n"
                               "r4 = SEQUENCE:as\n[ic]\noid = OID:0.4.0.19495.1.4\nname = UTF8String:PSP_IC\n"
                               "[ai]\noid = OID:0.4.0.19495.1.3\nname = UTF8String:PSP_AI\n"
                               "[pi]\noid = OID:0.4.0.19495.1.2\nname = UTF8String:PSP_PI\n"
                               "[as]\noid = OID:0.4.0.19495.1.1\nname = UTF8String:PSP_AS\n")));
    int* nids = nullptr;
    const int read = QEL_X509Ext_QcStatements_GetPsd2QcType(ext.get(), &nids, nullptr, nullptr);
    qelssl::MallocOwner<int> nidsOwner(nids);
    ASSERT_EQ(read, 0);
    const int expected[] = {QEL_NID(id_psd2_role_psp_ic), QEL_NID(id_psd2_role_psp_ai), QEL_NID(id_psd2_role_psp_pi),
                            QEL_NID(id_psd2_role_psp_as), 0};
    // The fifth entry compared is the terminating 0.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(nids[i], expected[i]) << i;
}

TEST_F(QcStatTest, QueriesOnCertificateMadeByOpenssl) {
    tolvane_testing::TempDir dir;
    const std::string der = QcDer({"compliance", "qctype2", "pds", "psd2"});
    // The statements are embedded as ready DER, so the certificate holds exactly the bytes that
    // QcDer produced.
    auto cert = tolvane_testing::MakeSelfSignedCert(dir.Path(), "qc", "/CN=QC Test",
                                                    {"-addext", "qcStatements=DER:" + HexUpper(der)});
    X509Ptr x = CertFromDer(cert.der);
    ASSERT_TRUE(x);
    X509_EXTENSION* ext = FindExt(x.get(), "1.3.6.1.5.5.7.1.3");
    ASSERT_NE(ext, nullptr);
    // Several types: the last one read counts.
    EXPECT_EQ(QEL_X509Ext_QcStatements_GetQcType(ext), QEL_NID(id_etsi_qct_eseal));
    // This object is the QcPDS statement.
    EXPECT_EQ(QEL_X509Ext_QcStatements_IsSet(ext, "0.4.0.1862.1.5", 0), 1);
    char* id = nullptr;
    // Outputs passed as null are skipped, so the identifier can be asked for alone.
    const int read = QEL_X509Ext_QcStatements_GetPsd2QcType(ext, nullptr, nullptr, &id);
    qelssl::MallocString idOwner(id);
    ASSERT_EQ(read, 0);
    EXPECT_STREQ(id, "CZ-CNB");
    idOwner.reset();

    // OpenSSL's own certificate printing finds the method registered with it,
    // in the form registered last.
    const std::string strictText =
        "            qcStatements: \n"
        "                id-etsi-qcs-QcCompliance\n"
        "                id-etsi-qcs-QcType\n"
        "                  id-etsi-qct-esign\n"
        "                  id-etsi-qct-eseal\n"
        "                id-etsi-qcs-QcPDS\n"
        "                  EN: https://pki.example.test/pds_en.pdf\n"
        "                  CS: https://pki.example.test/pds_cs.pdf\n"
        "                id-etsi-psd2-qcStatement\n"
        "                  Roles: PSP_AS, PSP_AI\n"
        "                  NCA: Czech National Bank (CZ-CNB)\n";
    // Differs from the strict text only below QcPDS and PSD2, where one "<bad data>" line replaces
    // the contents.
    const std::string tolerantText =
        "            qcStatements: \n"
        "                id-etsi-qcs-QcCompliance\n"
        "                id-etsi-qcs-QcType\n"
        "                  id-etsi-qct-esign\n"
        "                  id-etsi-qct-eseal\n"
        "                id-etsi-qcs-QcPDS\n"
        "                  <bad data>\n"
        "                id-etsi-psd2-qcStatement\n"
        "                  <bad data>\n";
    std::string printed = Printed([&](BIO* b) { return X509_print_ex(b, x.get(), 0, 0); });
    EXPECT_NE(printed.find(strictText), std::string::npos) << printed;
    ASSERT_EQ(QEL_X509Ext_QcStatements_BadPDS_Add(), 0);
    // The same X509 object is printed again without being reloaded. The text changes because the
    // extension is decoded at print time with the method then registered.
    printed = Printed([&](BIO* b) { return X509_print_ex(b, x.get(), 0, 0); });
    EXPECT_NE(printed.find(tolerantText), std::string::npos) << printed;

    // Decoded through the registry with whichever method is registered.
    const X509V3_EXT_METHOD* method = nullptr;
    // The tolerant method is still registered at this point, so the value has the tolerant type.
    // The cast below is used just to count the entries of the stack, not to read a statement.
    void* value = QEL_X509Ext_D2i(ext, &method);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(sk_QC_STATEMENT_num(static_cast<QC_STATEMENTS*>(value)), 4);
    // The value has to be freed through the method that decoded it, because that method determines
    // its type.
    QEL_X509Ext_FreeValue(method, value);
}

TEST_F(QcStatTest, QueriesWithoutTheStatements) {
    ExtPtr onlyCompliance = MakeExt("1.3.6.1.5.5.7.1.3", QcDer({"compliance"}));
    // 0 means that the extension was decoded and has no QC type; a decoding failure gives -1.
    EXPECT_EQ(QEL_X509Ext_QcStatements_GetQcType(onlyCompliance.get()), 0);
    char* name = reinterpret_cast<char*>(0x1);  // left unset
    // The result is 0 although there is no PSD2 statement, and the outputs are not touched. A
    // caller therefore has to initialise them beforehand to tell "absent" from "read".
    EXPECT_EQ(QEL_X509Ext_QcStatements_GetPsd2QcType(onlyCompliance.get(), nullptr, &name, nullptr), 0);
    EXPECT_EQ(name, reinterpret_cast<char*>(0x1));

    ExtPtr badPds = MakeExt("1.3.6.1.5.5.7.1.3", QcDer({"pds_utf8"}));
    EXPECT_EQ(QEL_X509Ext_QcStatements_GetQcType(badPds.get()), -1);  // the queries decode strictly
    // The PDS statement asked for is there, but the whole extension fails the strict decoder, so
    // the answer is -1 and not 1.
    EXPECT_EQ(QEL_X509Ext_QcStatements_IsSet(badPds.get(), "0.4.0.1862.1.5", 0), -1);
    EXPECT_EQ(QEL_X509Ext_QcStatements_GetQcType(nullptr), -1);
    EXPECT_EQ(QEL_X509Ext_QcStatements_GetPsd2QcType(nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(QcStatTest, BuildingFailures) {
    const char* noRoles[] = {nullptr};
    std::string trace;
    {
        // The session records the layer's trace messages for the failing calls, and the dump is
        // taken before the block ends the session.
        tolvane_testing::TracerSession session(1);
        EXPECT_EQ(QEL_X509Ext_QcStatement_StatementIdOnly_Create("no-such-statement"), nullptr);
        EXPECT_EQ(QEL_X509Ext_QcStatement_QcType_Create("no-such-type"), nullptr);
        // The first role is valid and the second is a known object that is not a role, so the
        // function has to fail after it has already accepted an entry.
        const char* wrongRole[] = {"id-psd2-role-psp-pi", "id-etsi-qct-esign", nullptr};
        EXPECT_EQ(QEL_X509Ext_QcStatement_Psd2QcType_Create(wrongRole, "n", "i"), nullptr);
        // An empty role list is allowed, as shown further down, so it is the missing name that
        // makes this call fail.
        EXPECT_EQ(QEL_X509Ext_QcStatement_Psd2QcType_Create(noRoles, nullptr, "i"), nullptr);
        trace = session.Dump();
    }
    // The message must show both the text passed in and its NID, which proves that the object was
    // recognised and then refused as a role.
    EXPECT_NE(trace.find("neznama role 'id-etsi-qct-esign' (NID=" + std::to_string(QEL_NID(id_etsi_qct_esign)) + ")"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("parametr funkce"), std::string::npos);

    // An empty role list is a statement without roles.
    qelssl::Owner<QC_STATEMENT> st(QEL_X509Ext_QcStatement_Psd2QcType_Create(noRoles, "n", "i"));
    ASSERT_NE(st, nullptr);
    int* roles = nullptr;
    EXPECT_EQ(QEL_X509Ext_QcStatement_Psd2QcType_GetData(st.get(), &roles, nullptr, nullptr), 0);
    qelssl::MallocOwner<int> rolesOwner(roles);
    // No roles still means an allocated array that holds just the terminating 0, not a null
    // pointer.
    ASSERT_NE(roles, nullptr);
    EXPECT_EQ(roles[0], 0);
    rolesOwner.reset();
    // A statement built in memory without the authority's identifier: that
    // output is NULL (also while the tracer records the texts).
    qelssl::Release(st->statementInfo.psd2QcType->nCAId);
    char* ncaName = nullptr;
    // A marker that is never dereferenced: the check for null below passes only if GetData
    // overwrites it.
    char* ncaId = reinterpret_cast<char*>(0x1);
    {
        tolvane_testing::TracerSession session(1);
        EXPECT_EQ(QEL_X509Ext_QcStatement_Psd2QcType_GetData(st.get(), nullptr, &ncaName, &ncaId), 0);
    }
    qelssl::MallocString ncaNameOwner(ncaName);
    EXPECT_STREQ(ncaName, "n");
    EXPECT_EQ(ncaId, nullptr);
    ncaNameOwner.reset();
    qelssl::Owner<QC_STATEMENT> compliance(QEL_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcCompliance"));
    // Asked directly, a statement of another kind is an error. The query on a whole extension
    // differs: it returns 0 when it finds no PSD2 statement.
    EXPECT_EQ(QEL_X509Ext_QcStatement_Psd2QcType_GetData(compliance.get(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(QEL_X509Ext_QcStatement_Psd2QcType_GetData(nullptr, nullptr, nullptr, nullptr), -1);

    // A statement is kept by the caller when it was not appended.
    EXPECT_EQ(QEL_X509Ext_QcStatements_AddStatement(nullptr, nullptr), nullptr);
    // The function must refuse an extension of another type, here basic constraints with an empty
    // SEQUENCE, and below a qcStatements value whose header announces 5 bytes that do not follow.
    ExtPtr other = MakeExt("2.5.29.19", std::string("\x30\x00", 2));
    // get() is passed and not release(), because a failed call leaves the statement with the
    // caller. The same statement is therefore used for both failures and freed once afterwards.
    EXPECT_EQ(QEL_X509Ext_QcStatements_AddStatement(other.get(), compliance.get()), nullptr);
    ExtPtr broken = MakeExt("1.3.6.1.5.5.7.1.3", std::string("\x30\x05", 2));
    EXPECT_EQ(QEL_X509Ext_QcStatements_AddStatement(broken.get(), compliance.get()), nullptr);
    compliance.reset();
    st.reset();
}

// qcStatements lines of an OpenSSL configuration, parsed by the strict
// method's parser as OpenSSL's own configuration code calls it.
struct ParseResult {
    std::string der;  // empty on failure
    std::string trace;
};

// Runs one qcStatements value through OpenSSL's configuration code and returns the DER together
// with the trace. The sections are loaded first, so that a value such as @pds can be looked up
// while parsing. The method is found by the extension name, so the form registered at that moment
// does the work; SetUp makes it the strict one.
ParseResult ParseConf(const std::string& value, const std::string& sections) {
    qelssl::Owner<CONF> conf(NCONF_new(nullptr));
    // The BIO reads the caller's string in place without copying it, so sections must outlive the
    // BIO.
    BioPtr bio(BIO_new_mem_buf(sections.data(), static_cast<int>(sections.size())));
    long line = 0;
    // EXPECT is used because an ASSERT cannot leave a function that returns a value.
    EXPECT_GT(NCONF_load_bio(conf.get(), bio.get(), &line), 0);
    X509V3_CTX ctx;
    // There is no issuer, subject, request or CRL here; the parser gets the configuration alone,
    // through the next call.
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    X509V3_set_nconf(&ctx, conf.get());
    // The session starts after loading, so the trace covers just the parsing of the value.
    tolvane_testing::TracerSession session(1);
    ExtPtr ext(X509V3_EXT_nconf(conf.get(), &ctx, "qcStatements", value.c_str()));
    return ParseResult{ext ? ExtValue(ext.get()) : std::string(), session.Dump()};
}

TEST_F(QcStatTest, ConfigurationParser) {
    // Shows three ways to write a statement: the identifier alone, an identifier with a direct
    // value, and an identifier with a section. The last one is given as a dotted number, which
    // must work like a name.
    ParseResult r = ParseConf("id-etsi-qcs-QcCompliance,id-etsi-qcs-QcType:id-etsi-qct-esign,0.4.0.1862.1.5:@pds",
                              "[pds]\nEN = https://pki.example.test/pds_en.pdf\n"
                              "CS = https://pki.example.test/pds_cs.pdf\n");
    EXPECT_EQ(HexUpper(r.der), HexUpper(QcDer({"compliance", "qctype", "pds"}))) << r.trace;

    r = ParseConf("id-qcs-pkixQCSyntax-v2:@sem",
                  "[sem]\nsemanticsIdentifier = 0.4.0.194121.1.1\n"
                  "nameRegistrationAuthorities = URI:http://ra.example.test\n");
    EXPECT_EQ(HexUpper(r.der), HexUpper(QcDer({"semantics"}))) << r.trace;

    // A PSD2 statement comes out without info, whatever the value.
    r = ParseConf("id-etsi-psd2-qcStatement:anything", "");
    // The expected statement holds its object identifier and nothing else; the text after the
    // colon has no effect on the DER.
    EXPECT_EQ(HexUpper(r.der),
              HexUpper(GenConf("asn1 = SEQUENCE:qcs\n[qcs]\ns = SEQUENCE:st\n[st]\nid = OID:0.4.0.19495.2\n")));

    // The message is a fragment that must occur in the trace. Some rows expect the layer's own
    // text, which quotes the offending value; the others expect the name of the OpenSSL function
    // that failed. "ENG" fails because a language has to be two characters long, and "pds" because
    // a section must be introduced by "@".
    struct {
        const char* value;
        const char* sections;
        const char* message;
    } failures[] = {
        {"id-etsi-qcs-QcPDS:@pds", "[pds]\nENG = https://pki.example.test/pds.pdf\n",
         "hodnota 'ENG' z cfg obsahuje jazyk nepovolene delky (ocekavany jsou 2 znaky)"},
        {"id-etsi-qcs-QcPDS:pds", "[pds]\nEN = https://x.test\n",
         "hodnota 'pds' z cfg neobsahuje znak '@' (uvozujici sekci)"},
        {"id-etsi-qcs-QcPDS:@missing", "", "chybna sekce @missing"},
        {"id-qcs-pkixQCSyntax-v1:@sem", "[sem]\nsemanticsId = 1.2.3\n",
         "hodnota 'semanticsId' z cfg obsahuje nepovolenou hodnotu (povoleno 'semanticsIdentifier' nebo "
         "'nameRegistrationAuthorities')"},
        {"id-qcs-pkixQCSyntax-v2:@sem", "[sem]\nnameRegistrationAuthorities = bogus:value\n", "v2i_GENERAL_NAMES"},
        {"id-qcs-pkixQCSyntax-v2:@sem", "[sem]\nsemanticsIdentifier = no-such-object\n", "OBJ_txt2obj"},
        {"no-such-statement", "", "OBJ_txt2obj"},
        {"id-etsi-qcs-QcType:no-such-type", "", "OBJ_txt2obj"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.value);
        r = ParseConf(f.value, f.sections);
        // No extension may come out at all: a faulty statement fails the whole value.
        EXPECT_TRUE(r.der.empty());
        EXPECT_NE(r.trace.find(f.message), std::string::npos) << r.trace;
    }
    // Two letters are fine.
    r = ParseConf("id-etsi-qcs-QcPDS:@pds", "[pds]\nEN = https://pki.example.test/pds.pdf\n");
    EXPECT_FALSE(r.der.empty()) << r.trace;
}

}  // namespace
