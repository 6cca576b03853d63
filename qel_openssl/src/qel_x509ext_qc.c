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

/* Linear scan of the role table, comparing NIDs obtained at run time through QEL_Obj_Nid. A NID
   outside the table gives NULL, which add_psd2_role uses as its test that a name really denotes a
   PSD2 role. */
static const char* psd2_role_name(int nid) {
    for (size_t i = 0; i < sizeof s_psd2Roles / sizeof s_psd2Roles[0]; ++i) {
        if (nid == QEL_Obj_Nid(s_psd2Roles[i].id))
            return s_psd2Roles[i].name;
    }
    return NULL;
}

/* The object of a short name, or NULL (error in OpenSSL's queue). */
static ASN1_OBJECT* object_by_sn(const char* sn) {
    /* A NULL name is mapped to NID_undef here, so OBJ_sn2nid is not called with it. */
    int nid = sn != NULL ? OBJ_sn2nid(sn) : NID_undef;
    if (nid == NID_undef) {
        /* OBJ_sn2nid reports an unknown name only by its return value, so an error is queued here
           for the QELINT_CHECK_OSSL of the callers to pick up. */
        ERR_raise_data(ERR_LIB_OBJ, OBJ_R_UNKNOWN_OBJECT_NAME, "%s", sn != NULL ? sn : "(null)");
        return NULL;
    }
    /* The object belongs to OpenSSL's object table. Callers may store it in a structure that later
       frees it, and need not release it on their error paths. */
    return OBJ_nid2obj(nid);
}

QC_STATEMENT* QEL_X509Ext_QcStatement_StatementIdOnly_Create(const char* statement_sn) {
    QELINT_ENTER();
    QC_STATEMENT* st = NULL;
    (void)QELint_Obj_Ensure();
    ASN1_OBJECT* id = object_by_sn(statement_sn);
    /* The statement is allocated only once the identifier is known, and nothing after this check
       can fail. On failure st is therefore still NULL and needs no cleanup. */
    QELINT_CHECK_OSSL(id != NULL && (st = QC_STATEMENT_new()) != NULL);
    /* The object that the constructor put here is released before its pointer is overwritten. */
    ASN1_OBJECT_free(st->statementId);
    st->statementId = id;
err:
    QELINT_EXIT(st);
}

QC_STATEMENT* QEL_X509Ext_QcStatement_QcType_Create(const char* qctype_sn) {
    QELINT_ENTER();
    QC_STATEMENT* result = NULL;
    QC_STATEMENT* st = NULL;
    ESI_QC_TYPE* types = NULL;
    (void)QELint_Obj_Ensure();
    ASN1_OBJECT* type = object_by_sn(qctype_sn);
    /* The second lookup is skipped when the first one failed, so only the error about the caller's
       name is queued. */
    ASN1_OBJECT* id = type != NULL ? object_by_sn("id-etsi-qcs-QcType") : NULL;
    /* The push returns the new number of elements, so 0 means failure. Whatever was allocated
       before a failing step is still held by st or types and is freed at the end. */
    QELINT_CHECK_OSSL(id != NULL && (st = QC_STATEMENT_new()) != NULL && (types = ESI_QC_TYPE_new()) != NULL &&
                      sk_ASN1_OBJECT_push(types, type));
    ASN1_OBJECT_free(st->statementId);
    st->statementId = id;
    st->statementInfo.qcType = types;
    /* The statement owns the list from here. Clearing the local pointer keeps the common cleanup
       from freeing it a second time, and st is cleared below for the same reason. */
    types = NULL;
    result = st;
    st = NULL;
err:
    ESI_QC_TYPE_free(types);
    QC_STATEMENT_free(st);
    QELINT_EXIT(result);
}

/* Appends the role of the short name to the PSD2 info. 0, or -1 with the
 * reason recorded. */
static int add_psd2_role(ESI_PSD2_QC_TYPE* psd2, const char* role_sn) {
    int rc = -1;
    ESI_ROLE_OF_PSP* role = NULL;
    ASN1_OBJECT* oid = object_by_sn(role_sn);
    QELINT_CHECK_OSSL(oid != NULL);
    const int nid = OBJ_obj2nid(oid);
    const char* name = psd2_role_name(nid);
    /* A name known to OpenSSL is not enough: "CN" has a NID, but it is missing from the role table
       and is refused here. */
    QELINT_CHECK(name != NULL, "neznama role '%s' (NID=%i)", role_sn, nid);
    /* If the push fails, role is still owned by this function and is freed under err. */
    QELINT_CHECK_OSSL((role = ESI_ROLE_OF_PSP_new()) != NULL && sk_ESI_ROLE_OF_PSP_push(psd2->rolesOfPSP, role));
    ESI_ROLE_OF_PSP* added = role;
    role = NULL; /* the list holds it now */
    ASN1_OBJECT_free(added->roleOfPspOid);
    added->roleOfPspOid = oid;
    /* A length of -1 makes OpenSSL take strlen of the text. If this fails, the half-filled role
       stays in the list and goes away when the caller frees psd2. */
    QELINT_CHECK_OSSL(ASN1_STRING_set(added->roleOfPspName, name, -1));
    rc = 0;
err:
    ESI_ROLE_OF_PSP_free(role);
    return rc;
}

QC_STATEMENT* QEL_X509Ext_QcStatement_Psd2QcType_Create(const char* const* roles_sn, const char* nca_name,
                                                        const char* nca_id) {
    QELINT_ENTER();
    QC_STATEMENT* st = NULL;
    ESI_PSD2_QC_TYPE* psd2 = NULL;
    QELINT_CHECK(roles_sn != NULL && nca_name != NULL && nca_id != NULL, "parametr funkce");
    (void)QELint_Obj_Ensure();
    QELINT_CHECK_OSSL((psd2 = ESI_PSD2_QC_TYPE_new()) != NULL);
    /* The array must end with NULL. Roles keep the caller's order, repeated names are added again,
       and an array holding just the NULL gives a statement without roles. */
    for (size_t i = 0; roles_sn[i] != NULL; ++i) {
        if (add_psd2_role(psd2, roles_sn[i]) != 0)
            goto err;
    }
    /* Both texts are copied, so the caller keeps its own strings. */
    QELINT_CHECK_OSSL(ASN1_STRING_set(psd2->nCAName, nca_name, -1) && ASN1_STRING_set(psd2->nCAId, nca_id, -1));
    ASN1_OBJECT* id = object_by_sn("id-etsi-psd2-qcStatement");
    /* The statement is created last, after the steps that can fail, so the cleanup has to deal
       with psd2 alone. */
    QELINT_CHECK_OSSL(id != NULL && (st = QC_STATEMENT_new()) != NULL);
    ASN1_OBJECT_free(st->statementId);
    st->statementId = id;
    st->statementInfo.psd2QcType = psd2;
    psd2 = NULL;
err:
    ESI_PSD2_QC_TYPE_free(psd2);
    QELINT_EXIT(st);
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
        /* The count is -1 for a missing list, hence the clamp below. Two roles give three ints,
           the last left at 0 as the end mark; a missing or empty list gives a single 0. */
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
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(statement != NULL, "parametry funkce -'qcs'");
    QELINT_CHECK(QELint_QcStatement_Selector(OBJ_obj2nid(statement->statementId)) == QC_SEL_PSD2,
                 "parametry funkce -'qcs' neobsahuje %s", "id-etsi-psd2-qcStatement");
    /* A statement without info still returns 0 but leaves the outputs untouched, so callers should
       initialise them beforehand. */
    if (statement->statementInfo.psd2QcType != NULL)
        psd2_data(statement->statementInfo.psd2QcType, roles, nca_name, nca_id);
    rc = 0;
err:
    QELINT_EXIT(rc);
}

/* The extension's statements in the strict form; NULL with the error traced. */
static QC_STATEMENTS* decode_statements(const X509_EXTENSION* ext) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data((X509_EXTENSION*)ext);
    /* The decoder advances the pointer it is given, so it works on this local copy. */
    const unsigned char* p = ASN1_STRING_get0_data(data);
    QC_STATEMENTS* statements = d2i_QC_STATEMENTS(NULL, &p, ASN1_STRING_length(data));
    if (statements == NULL)
        QELINT_RECORD_OSSL();
    return statements;
}

/* Builds a new extension and leaves ext unchanged. If a step before the push fails, the statement
   stays with the caller; after the push it is freed here, even when creating the extension fails
   and NULL is returned. */
X509_EXTENSION* QEL_X509Ext_QcStatements_AddStatement(const X509_EXTENSION* ext, QC_STATEMENT* statement) {
    QELINT_ENTER();
    X509_EXTENSION* result = NULL;
    QC_STATEMENTS* statements = NULL;
    QELINT_CHECK(statement != NULL, "parametr funkce");
    if (ext != NULL) {
        QELINT_CHECK(OBJ_obj2nid(X509_EXTENSION_get_object((X509_EXTENSION*)ext)) == NID_qcStatements,
                     "parametry funkce - 'x509ext' neobsahuje %s", "qcStatements");
        if ((statements = decode_statements(ext)) == NULL)
            goto err;
    } else {
        /* Without an extension the statement becomes the first of a new list. */
        QELINT_CHECK_OSSL((statements = QC_STATEMENTS_new()) != NULL);
    }
    QELINT_CHECK_OSSL(sk_QC_STATEMENT_push(statements, statement));
    /* From here the statement belongs to the list. */
    (void)QELint_Obj_Ensure();
    result = QELint_X509Ext_CreateFromItem(NID_qcStatements, ASN1_ITEM_rptr(QC_STATEMENTS), statements);
err:
    QC_STATEMENTS_free(statements);
    QELINT_EXIT(result);
}

/* Returns 1 when the statement is present, 0 when it is not and -1 on error. A given oid takes
   precedence and the nid argument is then ignored. */
int QEL_X509Ext_QcStatements_IsSet(const X509_EXTENSION* ext, const char* oid, int nid) {
    QELINT_ENTER();
    int found = -1;
    QC_STATEMENTS* statements = NULL;
    QELINT_CHECK(ext != NULL, "parametr funkce");
    (void)QELint_Obj_Ensure();
    if (oid != NULL)
        nid = OBJ_txt2nid(oid);
    QELINT_CHECK(nid != NID_undef, "parametr funkce obsahuje neznamy OID '%s'", oid != NULL ? oid : "(null)");
    if ((statements = decode_statements(ext)) == NULL)
        goto err;
    /* Only after successful decoding does the result change from error to "not found"; the loop
       then stops at the first match. */
    found = 0;
    for (int i = 0; i < sk_QC_STATEMENT_num(statements) && !found; ++i)
        found = OBJ_obj2nid(sk_QC_STATEMENT_value(statements, i)->statementId) == nid;
    const char* ln = OBJ_nid2ln(nid);
    qel_bt_msg("%s %s nastaven", ln != NULL ? ln : "?", found ? "je" : "neni");
err:
    QC_STATEMENTS_free(statements);
    QELINT_EXIT(found);
}

int QEL_X509Ext_QcStatements_GetQcType(const X509_EXTENSION* ext) {
    QELINT_ENTER();
    int result = -1;
    QC_STATEMENTS* statements = NULL;
    QELINT_CHECK(ext != NULL, "parametr funkce");
    if ((statements = decode_statements(ext)) == NULL)
        goto err;
    /* 0 equals NID_undef and is what the caller gets when no type is found, as opposed to -1 for
       an error. */
    result = 0;
    for (int i = 0; i < sk_QC_STATEMENT_num(statements); ++i) {
        const QC_STATEMENT* st = sk_QC_STATEMENT_value(statements, i);
        /* The identifier decides which member of statementInfo applies, so it is tested before
           qcType is read. */
        if (QELint_QcStatement_Selector(OBJ_obj2nid(st->statementId)) != QC_SEL_QCTYPE ||
            st->statementInfo.qcType == NULL)
            continue;
        /* Each type overwrites the previous one, so the last wins: statements holding {A, B} and
           then {C} give C. */
        for (int j = 0; j < sk_ASN1_OBJECT_num(st->statementInfo.qcType); ++j)
            result = OBJ_obj2nid(sk_ASN1_OBJECT_value(st->statementInfo.qcType, j));
    }
    const char* ln = OBJ_nid2ln(result);
    qel_bt_msg("%s", ln != NULL ? ln : "(null)");
err:
    QC_STATEMENTS_free(statements);
    QELINT_EXIT(result);
}

int QEL_X509Ext_QcStatements_GetPsd2QcType(const X509_EXTENSION* ext, int** roles, char** nca_name, char** nca_id) {
    QELINT_ENTER();
    int rc = -1;
    QC_STATEMENTS* statements = NULL;
    QELINT_CHECK(ext != NULL, "parametr funkce 'x509ext'");
    if ((statements = decode_statements(ext)) == NULL)
        goto err;
    /* Points into the decoded list, so its data must be handed out before that list is freed. With
       several PSD2 statements the last one that has info is used. */
    const ESI_PSD2_QC_TYPE* last = NULL;
    for (int i = 0; i < sk_QC_STATEMENT_num(statements); ++i) {
        const QC_STATEMENT* st = sk_QC_STATEMENT_value(statements, i);
        if (QELint_QcStatement_Selector(OBJ_obj2nid(st->statementId)) == QC_SEL_PSD2 &&
            st->statementInfo.psd2QcType != NULL)
            last = st->statementInfo.psd2QcType;
    }
    if (last != NULL)
        psd2_data(last, roles, nca_name, nca_id);
    /* Finding no PSD2 statement is also a success, with the outputs left as the caller set them. */
    rc = 0;
err:
    QC_STATEMENTS_free(statements);
    QELINT_EXIT(rc);
}
