/* Building and querying QC statements and the qcStatements extension. */
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_qcstat.h"

/* The four PSD2 roles and their names (ETSI TS 119 495). */
static const struct {
    QEL_OBJ_ID id;
    const char* name;
} s_psd2Roles[] = {
    {QEL_OBJ_id_psd2_role_psp_as, "PSP_AS"},
    {QEL_OBJ_id_psd2_role_psp_pi, "PSP_PI"},
    {QEL_OBJ_id_psd2_role_psp_ai, "PSP_AI"},
    {QEL_OBJ_id_psd2_role_psp_ic, "PSP_IC"},
};

static const char* psd2_role_name(int nid) {
    for (size_t i = 0; i < sizeof s_psd2Roles / sizeof s_psd2Roles[0]; ++i) {
        if (nid == QEL_Obj_Nid(s_psd2Roles[i].id))
            return s_psd2Roles[i].name;
    }
    return NULL;
}

/* The object of a short name, or NULL (error in OpenSSL's queue). */
static ASN1_OBJECT* object_by_sn(const char* sn) {
    int nid = sn != NULL ? OBJ_sn2nid(sn) : NID_undef;
    if (nid == NID_undef) {
        ERR_raise_data(ERR_LIB_OBJ, OBJ_R_UNKNOWN_OBJECT_NAME, "%s", sn != NULL ? sn : "(null)");
        return NULL;
    }
    return OBJ_nid2obj(nid);
}

QC_STATEMENT* QEL_X509Ext_QcStatement_StatementIdOnly_Create(const char* statement_sn) {
    QELINT_BT_ENTER();
    (void)QELint_Obj_Ensure();
    ASN1_OBJECT* id = object_by_sn(statement_sn);
    QC_STATEMENT* st = id != NULL ? QC_STATEMENT_new() : NULL;
    if (st == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(NULL);
    }
    ASN1_OBJECT_free(st->statementId);
    st->statementId = id;
    QELINT_BT_RETURN(st);
}

QC_STATEMENT* QEL_X509Ext_QcStatement_QcType_Create(const char* qctype_sn) {
    QELINT_BT_ENTER();
    (void)QELint_Obj_Ensure();
    ASN1_OBJECT* type = object_by_sn(qctype_sn);
    ASN1_OBJECT* id = type != NULL ? object_by_sn("id-etsi-qcs-QcType") : NULL;
    QC_STATEMENT* st = id != NULL ? QC_STATEMENT_new() : NULL;
    ESI_QC_TYPE* types = st != NULL ? ESI_QC_TYPE_new() : NULL;
    if (types == NULL || !sk_ASN1_OBJECT_push(types, type)) {
        ESI_QC_TYPE_free(types);
        QC_STATEMENT_free(st);
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(NULL);
    }
    ASN1_OBJECT_free(st->statementId);
    st->statementId = id;
    st->statementInfo.qcType = types;
    QELINT_BT_RETURN(st);
}

QC_STATEMENT* QEL_X509Ext_QcStatement_Psd2QcType_Create(const char* const* roles_sn, const char* nca_name,
                                                        const char* nca_id) {
    QELINT_BT_ENTER();
    if (roles_sn == NULL || nca_name == NULL || nca_id == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    (void)QELint_Obj_Ensure();
    ESI_PSD2_QC_TYPE* psd2 = ESI_PSD2_QC_TYPE_new();
    QC_STATEMENT* st = NULL;
    if (psd2 == NULL)
        goto openssl_error;
    for (size_t i = 0; roles_sn[i] != NULL; ++i) {
        ASN1_OBJECT* oid = object_by_sn(roles_sn[i]);
        if (oid == NULL)
            goto openssl_error;
        const int nid = OBJ_obj2nid(oid);
        const char* name = psd2_role_name(nid);
        if (name == NULL) {
            qel_bt_err_msg("neznama role '%s' (NID=%i)", roles_sn[i], nid);
            goto fail;
        }
        ESI_ROLE_OF_PSP* role = ESI_ROLE_OF_PSP_new();
        if (role == NULL || !sk_ESI_ROLE_OF_PSP_push(psd2->rolesOfPSP, role)) {
            ESI_ROLE_OF_PSP_free(role);
            goto openssl_error;
        }
        ASN1_OBJECT_free(role->roleOfPspOid);
        role->roleOfPspOid = oid;
        if (!ASN1_STRING_set(role->roleOfPspName, name, -1))
            goto openssl_error;
    }
    if (!ASN1_STRING_set(psd2->nCAName, nca_name, -1) || !ASN1_STRING_set(psd2->nCAId, nca_id, -1))
        goto openssl_error;
    ASN1_OBJECT* id = object_by_sn("id-etsi-psd2-qcStatement");
    if (id == NULL || (st = QC_STATEMENT_new()) == NULL)
        goto openssl_error;
    ASN1_OBJECT_free(st->statementId);
    st->statementId = id;
    st->statementInfo.psd2QcType = psd2;
    QELINT_BT_RETURN(st);
openssl_error:
    QELINT_BT_ERR_OPENSSL();
fail:
    ESI_PSD2_QC_TYPE_free(psd2);
    QELINT_BT_RETURN(NULL);
}

/* Hands out the data of a PSD2 statement's info. */
static void psd2_data(const ESI_PSD2_QC_TYPE* psd2, int** roles, char** nca_name, char** nca_id) {
    /* A value built in memory may lack a text: the output is then NULL. */
    if (nca_id != NULL) {
        *nca_id = NULL;
        QELint_Asn1String2Str(psd2->nCAId, nca_id);
        qel_bt_msg("NcaId: %s", *nca_id != NULL ? *nca_id : "(null)");
    }
    if (nca_name != NULL) {
        *nca_name = NULL;
        QELint_Asn1String2Str(psd2->nCAName, nca_name);
        qel_bt_msg("NcaName: %s", *nca_name != NULL ? *nca_name : "(null)");
    }
    if (roles != NULL) {
        const int count = sk_ESI_ROLE_OF_PSP_num(psd2->rolesOfPSP);
        *roles = QELint_Calloc((size_t)(count > 0 ? count : 0) + 1, sizeof(int));
        for (int i = 0; i < count; ++i) {
            const int nid = OBJ_obj2nid(sk_ESI_ROLE_OF_PSP_value(psd2->rolesOfPSP, i)->roleOfPspOid);
            const char* name = OBJ_nid2sn(nid);
            qel_bt_msg("PspRole: %s", name != NULL ? name : "?");
            (*roles)[i] = nid;
        }
    }
}

int QEL_X509Ext_QcStatement_Psd2QcType_GetData(const QC_STATEMENT* statement, int** roles, char** nca_name,
                                               char** nca_id) {
    QELINT_BT_ENTER();
    if (statement == NULL) {
        qel_bt_err_msg("parametry funkce -'qcs'");
        QELINT_BT_RETURN(-1);
    }
    if (QELint_QcStatement_Selector(OBJ_obj2nid(statement->statementId)) != QC_SEL_PSD2) {
        qel_bt_err_msg("parametry funkce -'qcs' neobsahuje %s", "id-etsi-psd2-qcStatement");
        QELINT_BT_RETURN(-1);
    }
    if (statement->statementInfo.psd2QcType != NULL)
        psd2_data(statement->statementInfo.psd2QcType, roles, nca_name, nca_id);
    QELINT_BT_RETURN(0);
}

/* The extension's statements in the strict form; NULL with the error traced. */
static QC_STATEMENTS* decode_statements(const X509_EXTENSION* ext) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data((X509_EXTENSION*)ext);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    QC_STATEMENTS* statements = d2i_QC_STATEMENTS(NULL, &p, ASN1_STRING_length(data));
    if (statements == NULL)
        QELINT_BT_ERR_OPENSSL();
    return statements;
}

X509_EXTENSION* QEL_X509Ext_QcStatements_AddStatement(const X509_EXTENSION* ext, QC_STATEMENT* statement) {
    QELINT_BT_ENTER();
    if (statement == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    QC_STATEMENTS* statements = NULL;
    if (ext != NULL) {
        if (OBJ_obj2nid(X509_EXTENSION_get_object((X509_EXTENSION*)ext)) != NID_qcStatements) {
            qel_bt_err_msg("parametry funkce - 'x509ext' neobsahuje %s", "qcStatements");
            QELINT_BT_RETURN(NULL);
        }
        if ((statements = decode_statements(ext)) == NULL)
            QELINT_BT_RETURN(NULL);
    } else if ((statements = QC_STATEMENTS_new()) == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(NULL);
    }
    if (!sk_QC_STATEMENT_push(statements, statement)) {
        QC_STATEMENTS_free(statements);
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(NULL);
    }
    /* From here the statement belongs to the list. */
    (void)QELint_Obj_Ensure();
    X509_EXTENSION* result = QELint_X509Ext_CreateFromItem(NID_qcStatements, ASN1_ITEM_rptr(QC_STATEMENTS), statements);
    QC_STATEMENTS_free(statements);
    QELINT_BT_RETURN(result);
}

int QEL_X509Ext_QcStatements_IsSet(const X509_EXTENSION* ext, const char* oid, int nid) {
    QELINT_BT_ENTER();
    if (ext == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(-1);
    }
    (void)QELint_Obj_Ensure();
    if (oid != NULL)
        nid = OBJ_txt2nid(oid);
    if (nid == NID_undef) {
        qel_bt_err_msg("parametr funkce obsahuje neznamy OID '%s'", oid != NULL ? oid : "(null)");
        QELINT_BT_RETURN(-1);
    }
    QC_STATEMENTS* statements = decode_statements(ext);
    if (statements == NULL)
        QELINT_BT_RETURN(-1);
    int found = 0;
    for (int i = 0; i < sk_QC_STATEMENT_num(statements) && !found; ++i)
        found = OBJ_obj2nid(sk_QC_STATEMENT_value(statements, i)->statementId) == nid;
    QC_STATEMENTS_free(statements);
    const char* ln = OBJ_nid2ln(nid);
    qel_bt_msg("%s %s nastaven", ln != NULL ? ln : "?", found ? "je" : "neni");
    QELINT_BT_RETURN(found);
}

int QEL_X509Ext_QcStatements_GetQcType(const X509_EXTENSION* ext) {
    QELINT_BT_ENTER();
    if (ext == NULL) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(-1);
    }
    QC_STATEMENTS* statements = decode_statements(ext);
    if (statements == NULL)
        QELINT_BT_RETURN(-1);
    int result = 0;
    for (int i = 0; i < sk_QC_STATEMENT_num(statements); ++i) {
        const QC_STATEMENT* st = sk_QC_STATEMENT_value(statements, i);
        if (QELint_QcStatement_Selector(OBJ_obj2nid(st->statementId)) != QC_SEL_QCTYPE ||
            st->statementInfo.qcType == NULL)
            continue;
        for (int j = 0; j < sk_ASN1_OBJECT_num(st->statementInfo.qcType); ++j)
            result = OBJ_obj2nid(sk_ASN1_OBJECT_value(st->statementInfo.qcType, j));
    }
    QC_STATEMENTS_free(statements);
    const char* ln = OBJ_nid2ln(result);
    qel_bt_msg("%s", ln != NULL ? ln : "(null)");
    QELINT_BT_RETURN(result);
}

int QEL_X509Ext_QcStatements_GetPsd2QcType(const X509_EXTENSION* ext, int** roles, char** nca_name, char** nca_id) {
    QELINT_BT_ENTER();
    if (ext == NULL) {
        qel_bt_err_msg("parametr funkce 'x509ext'");
        QELINT_BT_RETURN(-1);
    }
    QC_STATEMENTS* statements = decode_statements(ext);
    if (statements == NULL)
        QELINT_BT_RETURN(-1);
    const ESI_PSD2_QC_TYPE* last = NULL;
    for (int i = 0; i < sk_QC_STATEMENT_num(statements); ++i) {
        const QC_STATEMENT* st = sk_QC_STATEMENT_value(statements, i);
        if (QELint_QcStatement_Selector(OBJ_obj2nid(st->statementId)) == QC_SEL_PSD2 &&
            st->statementInfo.psd2QcType != NULL)
            last = st->statementInfo.psd2QcType;
    }
    if (last != NULL)
        psd2_data(last, roles, nca_name, nca_id);
    QC_STATEMENTS_free(statements);
    QELINT_BT_RETURN(0);
}
