/* QC statements: ASN.1 types (strict and tolerant forms), printer and
 * configuration parser of the qcStatements extension. */
#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_asn1_exact.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_qcstat.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* ---- Selection of the statement info ------------------------------------
 * The ETSI and PSD2 objects get their NIDs at run time, so the ASN.1
 * tables select by fixed values of their own; the table hook maps the NID
 * of the statement id to them. Ids without a value of their own map to
 * QC_SEL_OTHER, for which no table has an entry: the default arm (ANY). */

int QELint_QcStatement_Selector(int nid) {
    /* An id without a registered object has NID_undef, so it goes to the default arm before any
       run-time NID is compared. */
    if (nid <= NID_undef)
        return QC_SEL_OTHER;
    /* Both versions of the PKIX syntax carry the same kind of info. */
    if (nid == NID_id_qcs_pkixQCSyntax_v1 || nid == QEL_NID(id_qcs_pkixQCSyntax_v2))
        return QC_SEL_SEMANTICS;
    if (nid == QEL_NID(id_etsi_qcs_QcPDS))
        return QC_SEL_PDS;
    if (nid == QEL_NID(id_etsi_qcs_QcType))
        return QC_SEL_QCTYPE;
    if (nid == QEL_NID(id_etsi_psd2_qcStatement))
        return QC_SEL_PSD2;
    return QC_SEL_OTHER;
}

/* OpenSSL calls this with the NID of statementId in *selector and then searches the table for the
   value left there. Returning 1 lets it go on; 0 would fail the operation. */
static int qc_adb_cb(long* selector) {
    *selector = QELint_QcStatement_Selector((int)*selector);
    return 1;
}

/* A QcType statement must list at least one type. */
static int qctype_nonempty(const ASN1_OBJECT* id, const ESI_QC_TYPE* types) {
    /* The info is optional, so its absence passes; only a list that is present but empty is
       refused. */
    if (id == NULL || types == NULL)
        return 1;
    /* types was read from a union and is a QcType list only if the id says so, so the id is
       checked before the list is touched. */
    if (QELint_QcStatement_Selector(OBJ_obj2nid(id)) != QC_SEL_QCTYPE)
        return 1;
    return sk_ASN1_OBJECT_num(types) > 0;
}

/* Runs after a statement has been decoded, when a 0 makes the decoding fail. Other operations
   pass, so a statement built in memory is not checked here. */
static int qc_statement_cb(int operation, ASN1_VALUE** pval, const ASN1_ITEM* it, void* exarg) {
    (void)it;
    (void)exarg;
    if (operation == ASN1_OP_D2I_POST) {
        const QC_STATEMENT* st = (const QC_STATEMENT*)*pval;
        return qctype_nonempty(st->statementId, st->statementInfo.qcType);
    }
    return 1;
}

/* Applies the same rule to the tolerant type. It is a function of its own because *pval points to
   a different structure. */
static int qc_statement_badpds_cb(int operation, ASN1_VALUE** pval, const ASN1_ITEM* it, void* exarg) {
    (void)it;
    (void)exarg;
    if (operation == ASN1_OP_D2I_POST) {
        const QC_STATEMENT_BADPDS* st = (const QC_STATEMENT_BADPDS*)*pval;
        return qctype_nonempty(st->statementId, st->statementInfo.qcType);
    }
    return 1;
}

/* ---- Templates ---------------------------------------------------------- */

ASN1_SEQUENCE(SEMANTICS_INFO) = {
    ASN1_OPT(SEMANTICS_INFO, semanticsIdentifier, ASN1_OBJECT),
    ASN1_SEQUENCE_OF_OPT(SEMANTICS_INFO, nameRegistrationAuthorities, GENERAL_NAME),
} ASN1_SEQUENCE_END(SEMANTICS_INFO)

ASN1_SEQUENCE(ESI_PDS_LOCATION) = {
    ASN1_SIMPLE(ESI_PDS_LOCATION, url, ASN1_IA5STRING),
    ASN1_SIMPLE(ESI_PDS_LOCATION, language, ASN1_PRINTABLESTRING),
} ASN1_SEQUENCE_END(ESI_PDS_LOCATION)

ASN1_ITEM_TEMPLATE(ESI_QC_TYPE) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, qcType, ASN1_OBJECT)
    ASN1_ITEM_TEMPLATE_END(ESI_QC_TYPE)

ASN1_SEQUENCE(ESI_ROLE_OF_PSP) = {
    ASN1_SIMPLE(ESI_ROLE_OF_PSP, roleOfPspOid, ASN1_OBJECT),
    ASN1_SIMPLE(ESI_ROLE_OF_PSP, roleOfPspName, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(ESI_ROLE_OF_PSP)

ASN1_SEQUENCE(ESI_PSD2_QC_TYPE) = {
    ASN1_SEQUENCE_OF(ESI_PSD2_QC_TYPE, rolesOfPSP, ESI_ROLE_OF_PSP),
    ASN1_SIMPLE(ESI_PSD2_QC_TYPE, nCAName, ASN1_UTF8STRING),
    ASN1_SIMPLE(ESI_PSD2_QC_TYPE, nCAId, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(ESI_PSD2_QC_TYPE)

ASN1_ADB_TEMPLATE(qcstatement_def) = ASN1_OPT(QC_STATEMENT, statementInfo.other, QELINT_EXACT_ANY);

/* Each arm is optional, so a statement holding nothing but its id is valid. A new entry also needs
   its value in QELint_QcStatement_Selector and a case in i2r_qcstats, or it is never selected or
   never printed. */
ASN1_ADB(QC_STATEMENT) = {
    ADB_ENTRY(QC_SEL_SEMANTICS, ASN1_OPT(QC_STATEMENT, statementInfo.semanticsInformation, SEMANTICS_INFO)),
    ADB_ENTRY(QC_SEL_PDS, ASN1_SEQUENCE_OF_OPT(QC_STATEMENT, statementInfo.qcEuPDS, ESI_PDS_LOCATION)),
    ADB_ENTRY(QC_SEL_QCTYPE, ASN1_OPT(QC_STATEMENT, statementInfo.qcType, ESI_QC_TYPE)),
    ADB_ENTRY(QC_SEL_PSD2, ASN1_OPT(QC_STATEMENT, statementInfo.psd2QcType, ESI_PSD2_QC_TYPE)),
} ASN1_ADB_END(QC_STATEMENT, 0, statementId, qc_adb_cb, &qcstatement_def_tt, NULL);

/* The callback form ties qc_statement_cb to the type, so the check for an empty QcType also runs
   for statements inside a QC_STATEMENTS list. */
ASN1_SEQUENCE_cb(QC_STATEMENT, qc_statement_cb) = {
    ASN1_SIMPLE(QC_STATEMENT, statementId, ASN1_OBJECT),
    ASN1_ADB_OBJECT(QC_STATEMENT),
} ASN1_SEQUENCE_END_cb(QC_STATEMENT, QC_STATEMENT)

ASN1_ITEM_TEMPLATE(QC_STATEMENTS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, QcStatements, QC_STATEMENT)
    ASN1_ITEM_TEMPLATE_END(QC_STATEMENTS)

ASN1_ADB_TEMPLATE(qcstatement_badpds_def) = ASN1_OPT(QC_STATEMENT_BADPDS, statementInfo.other, QELINT_EXACT_ANY);

/* PDS and PSD2 have no entry here, so their info is taken as ANY and a malformed one does not fail
   the whole extension. The price is that such info must never be read through its own type. */
ASN1_ADB(QC_STATEMENT_BADPDS) = {
    ADB_ENTRY(QC_SEL_SEMANTICS, ASN1_OPT(QC_STATEMENT_BADPDS, statementInfo.semanticsInformation, SEMANTICS_INFO)),
    ADB_ENTRY(QC_SEL_QCTYPE, ASN1_OPT(QC_STATEMENT_BADPDS, statementInfo.qcType, ESI_QC_TYPE)),
} ASN1_ADB_END(QC_STATEMENT_BADPDS, 0, statementId, qc_adb_cb, &qcstatement_badpds_def_tt, NULL);

/* Has the same members in the same order as QC_STATEMENT, which i2r_qcstats relies on when it
   reads either form through one type. */
ASN1_SEQUENCE_cb(QC_STATEMENT_BADPDS, qc_statement_badpds_cb) = {
    ASN1_SIMPLE(QC_STATEMENT_BADPDS, statementId, ASN1_OBJECT),
    ASN1_ADB_OBJECT(QC_STATEMENT_BADPDS),
} ASN1_SEQUENCE_END_cb(QC_STATEMENT_BADPDS, QC_STATEMENT_BADPDS)

ASN1_ITEM_TEMPLATE(QC_STATEMENTS_BADPDS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, QcStatements,
                                                                 QC_STATEMENT_BADPDS)
    ASN1_ITEM_TEMPLATE_END(QC_STATEMENTS_BADPDS)

/* The statement types select by run-time NIDs: their coders make sure the
 * objects exist before they look at a statement id. */
QELINT_IMPLEMENT_ASN1_FUNCTIONS_OBJ(QC_STATEMENTS)
QELINT_IMPLEMENT_ASN1_FUNCTIONS_OBJ(QC_STATEMENT)
QELINT_IMPLEMENT_ASN1_FUNCTIONS_OBJ(QC_STATEMENTS_BADPDS)
QELINT_IMPLEMENT_ASN1_FUNCTIONS_OBJ(QC_STATEMENT_BADPDS)
IMPLEMENT_ASN1_FUNCTIONS(SEMANTICS_INFO)
IMPLEMENT_ASN1_FUNCTIONS(ESI_PDS_LOCATION)
IMPLEMENT_ASN1_FUNCTIONS(ESI_QC_TYPE)
IMPLEMENT_ASN1_FUNCTIONS(ESI_ROLE_OF_PSP)
IMPLEMENT_ASN1_FUNCTIONS(ESI_PSD2_QC_TYPE)

/* ---- Printer ------------------------------------------------------------ */

static void print_semantics(const X509V3_EXT_METHOD* method, const SEMANTICS_INFO* info, BIO* out, int indent) {
    /* Both fields are optional in the template, so each is tested and a missing one leaves out its
       line. */
    if (info->semanticsIdentifier != NULL) {
        BIO_printf(out, "\n%*sIdentifier: ", indent + 2, "");
        i2a_ASN1_OBJECT(out, info->semanticsIdentifier);
    }
    if (info->nameRegistrationAuthorities != NULL) {
        BIO_printf(out, "\n%*sRegistrationAuthorities:", indent + 2, "");
        /* The NULL makes OpenSSL create the list. If that fails, values is NULL, its count is -1
           and the loop does not run. */
        STACK_OF(CONF_VALUE)* values =
            i2v_GENERAL_NAMES((X509V3_EXT_METHOD*)method, info->nameRegistrationAuthorities, NULL);
        for (int i = 0; i < sk_CONF_VALUE_num(values); ++i) {
            const CONF_VALUE* v = sk_CONF_VALUE_value(values, i);
            BIO_printf(out, "\n%*s%s: %s", indent + 4, "", v->name ? v->name : "", v->value ? v->value : "");
        }
        sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
    }
}

static void print_qctype(const ESI_QC_TYPE* types, BIO* out, int indent) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(types); ++i) {
        /* The break stands before the entry because i2r_qcstats has written the id without ending
           its line. */
        BIO_printf(out, "\n%*s", indent + 2, "");
        i2a_ASN1_OBJECT(out, sk_ASN1_OBJECT_value(types, i));
    }
}

static void print_pds(const STACK_OF(ESI_PDS_LOCATION) * locations, BIO* out, int indent) {
    for (int i = 0; i < sk_ESI_PDS_LOCATION_num(locations); ++i) {
        const ESI_PDS_LOCATION* loc = sk_ESI_PDS_LOCATION_value(locations, i);
        BIO_printf(out, "\n%*s", indent + 2, "");
        /* The language is printed before the address, although the encoding holds them the other
           way round. */
        ASN1_STRING_print(out, loc->language);
        BIO_puts(out, ": ");
        ASN1_STRING_print(out, loc->url);
    }
}

/* Prints the names of the roles, joined by commas, and then the authority's name with its id in
   brackets. The OIDs of the roles are not shown. */
static void print_psd2(const ESI_PSD2_QC_TYPE* psd2, BIO* out, int indent) {
    BIO_printf(out, "\n%*sRoles: ", indent + 2, "");
    for (int i = 0; i < sk_ESI_ROLE_OF_PSP_num(psd2->rolesOfPSP); ++i) {
        if (i > 0)
            BIO_puts(out, ", ");
        ASN1_STRING_print(out, sk_ESI_ROLE_OF_PSP_value(psd2->rolesOfPSP, i)->roleOfPspName);
    }
    BIO_printf(out, "\n%*sNCA: ", indent + 2, "");
    ASN1_STRING_print(out, psd2->nCAName);
    BIO_puts(out, " (");
    ASN1_STRING_print(out, psd2->nCAId);
    BIO_puts(out, ")");
}

/* Prints both forms of the extension; the item of the method tells which one ext holds. Each
   statement starts with its id, and the info follows on lines indented further. The result is 1
   whatever was printed. */
int i2r_qcstats(const X509V3_EXT_METHOD* method, void* ext, BIO* out, int indent) {
    QELINT_ENTER();
    /* A NULL method counts as the strict form, so a tolerant list must come with its own method. */
    const int tolerant = method != NULL && method->it == ASN1_ITEM_ref(QC_STATEMENTS_BADPDS);
    /* Both forms keep the id and the pointer of the info at the same places;
     * the tolerant form only ever holds semantics, QcType or ANY. */
    const QC_STATEMENTS* statements = ext;
    for (int i = 0; i < sk_QC_STATEMENT_num(statements); ++i) {
        const QC_STATEMENT* st = sk_QC_STATEMENT_value(statements, i);
        const int nid = OBJ_obj2nid(st->statementId);
        const char* sn = OBJ_nid2sn(nid);
        qel_bt_msg("Id=%s", sn != NULL ? sn : "(null)");
        if (i > 0)
            BIO_puts(out, "\n");
        BIO_printf(out, "%*s", indent, "");
        i2a_ASN1_OBJECT(out, st->statementId);
        /* The info is a union of pointers, so testing this one member covers every kind. Without
           info only the id is printed. */
        if (st->statementInfo.other == NULL)
            continue;
        /* The same selector that chose the template when decoding chooses the union member here,
           so the two must stay in step. */
        switch (QELint_QcStatement_Selector(nid)) {
        case QC_SEL_SEMANTICS:
            print_semantics(method, st->statementInfo.semanticsInformation, out, indent);
            break;
        case QC_SEL_PDS:
            /* In the tolerant form this info is an ANY value, and walking it as a list of
               locations would misread memory. The note appears even where the data is well formed. */
            if (tolerant)
                BIO_printf(out, "\n%*s<bad data>", indent + 2, "");
            else
                print_pds(st->statementInfo.qcEuPDS, out, indent);
            break;
        case QC_SEL_QCTYPE:
            print_qctype(st->statementInfo.qcType, out, indent);
            break;
        case QC_SEL_PSD2:
            /* The tolerant table has no PSD2 entry either, so the pointer does not lead to an
               ESI_PSD2_QC_TYPE. */
            if (tolerant)
                BIO_printf(out, "\n%*s<bad data>", indent + 2, "");
            else
                print_psd2(st->statementInfo.psd2QcType, out, indent);
            break;
        /* Info of an unlisted statement was decoded as ANY; its id has been printed and the
           content is left out. */
        default:
            break;
        }
    }
    QELINT_EXIT(1);
}

/* ---- Configuration parser ----------------------------------------------- */

/* The section named by "@name"; NULL (with the error traced) otherwise. */
static STACK_OF(CONF_VALUE) * get_section(X509V3_CTX* ctx, const char* value) {
    if (value[0] != '@') {
        qel_bt_err_msg("hodnota '%s' z cfg neobsahuje znak '@' (uvozujici sekci)", value);
        return NULL;
    }
    /* The name starts behind the "@", so "@pds" looks up the section pds. The section is given
       back with X509V3_section_free in parse_statement_info. */
    STACK_OF(CONF_VALUE)* section = X509V3_get_section(ctx, value + 1);
    if (section == NULL)
        qel_bt_err_msg("chybna sekce %s", value);
    return section;
}

/* Replaces the info's field by the configuration entry (semanticsIdentifier
 * or nameRegistrationAuthorities). 0 / -1, recorded. */
static int set_semantics_field(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, SEMANTICS_INFO* info,
                               const CONF_VALUE* entry) {
    int rc = -1;
    STACK_OF(CONF_VALUE)* list = NULL;
    /* An entry without a value is treated as an empty string, so the parsers below and the trace
       always get text. */
    const char* value = entry->value != NULL ? entry->value : "";
    qel_bt_msg("Name=%s Value=%s", entry->name, value);
    if (strcmp(entry->name, "semanticsIdentifier") == 0) {
        /* The 0 accepts names known to OpenSSL as well as dotted digits. */
        ASN1_OBJECT* id = OBJ_txt2obj(value, 0);
        if (id == NULL) {
            qel_bt_err_msg("OBJ_txt2obj");
            QELINT_FAIL_OSSL();
        }
        /* The old id goes only after the new one has been parsed. A repeated entry therefore
           replaces the earlier one, and a bad entry leaves it in place. */
        ASN1_OBJECT_free(info->semanticsIdentifier);
        info->semanticsIdentifier = id;
    } else if (strcmp(entry->name, "nameRegistrationAuthorities") == 0) {
        GENERAL_NAMES* names = NULL;
        /* The text is split into name and value pairs first, and these are then turned into
           general names. If the first step fails list is NULL, which is how the trace below tells
           the two apart. */
        if ((list = X509V3_parse_list(value)) == NULL || (names = v2i_GENERAL_NAMES(method, ctx, list)) == NULL) {
            qel_bt_err_msg("%s", list == NULL ? "X509V3_parse_list" : "v2i_GENERAL_NAMES");
            QELINT_FAIL_OSSL();
        }
        GENERAL_NAMES_free(info->nameRegistrationAuthorities);
        info->nameRegistrationAuthorities = names;
    } else {
        QELINT_FAIL("hodnota '%s' z cfg obsahuje nepovolenou hodnotu (povoleno '%s' nebo '%s')", entry->name,
                    "semanticsIdentifier", "nameRegistrationAuthorities");
    }
    rc = 0;
err:
    /* The parsed pairs are only an intermediate step and are freed on success too. For
       semanticsIdentifier list is still NULL. */
    sk_CONF_VALUE_pop_free(list, X509V3_conf_free);
    return rc;
}

/* Builds one info from all entries of the section. A single bad entry discards the whole info, and
   an empty section gives an info with both fields absent. */
static SEMANTICS_INFO* parse_semantics(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx,
                                       STACK_OF(CONF_VALUE) * section) {
    QELINT_ENTER();
    SEMANTICS_INFO* result = NULL;
    SEMANTICS_INFO* info = NULL;
    QELINT_CHECK_OSSL((info = SEMANTICS_INFO_new()) != NULL);
    for (int i = 0; i < sk_CONF_VALUE_num(section); ++i) {
        if (set_semantics_field(method, ctx, info, sk_CONF_VALUE_value(section, i)) != 0)
            goto err;
    }
    /* Hands the info over to result, so that the free below applies only after a failure. */
    result = info;
    info = NULL;
err:
    SEMANTICS_INFO_free(info);
    QELINT_EXIT(result);
}

/* Makes one location from each entry, with the entry's name as language and its value as URL. With
   "en" and "cs" as names the list holds two locations, in the order of the section. */
static STACK_OF(ESI_PDS_LOCATION) * parse_pds(STACK_OF(CONF_VALUE) * section) {
    QELINT_ENTER();
    STACK_OF(ESI_PDS_LOCATION)* result = NULL;
    STACK_OF(ESI_PDS_LOCATION)* locations = NULL;
    ESI_PDS_LOCATION* loc = NULL;
    QELINT_CHECK_OSSL((locations = sk_ESI_PDS_LOCATION_new_null()) != NULL);
    for (int i = 0; i < sk_CONF_VALUE_num(section); ++i) {
        const CONF_VALUE* entry = sk_CONF_VALUE_value(section, i);
        const char* url = entry->value != NULL ? entry->value : "";
        qel_bt_msg("Name(Language)=%s Value(URL)=%s", entry->name, url);
        /* Only the length is checked, so any two characters pass as a language. */
        QELINT_CHECK(strlen(entry->name) == 2,
                     "hodnota '%s' z cfg obsahuje jazyk nepovolene delky (ocekavany jsou 2 znaky)", entry->name);
        /* If the push fails, loc still belongs to this function and is freed at err. */
        QELINT_CHECK_OSSL((loc = ESI_PDS_LOCATION_new()) != NULL && sk_ESI_PDS_LOCATION_push(locations, loc));
        ESI_PDS_LOCATION* added = loc;
        loc = NULL; /* the list holds it now */
        /* The location is already in the list, so a failure here is cleaned up together with the
           list. The -1 takes the length from the terminating zero. */
        QELINT_CHECK_OSSL(ASN1_STRING_set(added->language, entry->name, -1) && ASN1_STRING_set(added->url, url, -1));
    }
    result = locations;
    locations = NULL;
err:
    ESI_PDS_LOCATION_free(loc);
    sk_ESI_PDS_LOCATION_pop_free(locations, ESI_PDS_LOCATION_free);
    QELINT_EXIT(result);
}

/* The info of one statement from its configuration value (`@section` for
 * semantics and PDS, an OID for QcType; other statements carry none). 0 /
 * -1, recorded. */
static int parse_statement_info(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, QC_STATEMENT* st, const char* value) {
    int rc = -1;
    STACK_OF(CONF_VALUE)* section = NULL;
    ESI_QC_TYPE* types = NULL;
    /* The id decides how value is read and which union member is filled, so statementId must be
       set before this function is called. */
    switch (QELint_QcStatement_Selector(OBJ_obj2nid(st->statementId))) {
    case QC_SEL_SEMANTICS:
        if ((section = get_section(ctx, value)) == NULL ||
            (st->statementInfo.semanticsInformation = parse_semantics(method, ctx, section)) == NULL)
            goto err;
        break;
    case QC_SEL_PDS:
        if ((section = get_section(ctx, value)) == NULL || (st->statementInfo.qcEuPDS = parse_pds(section)) == NULL)
            goto err;
        break;
    case QC_SEL_QCTYPE: {
        ASN1_OBJECT* type = OBJ_txt2obj(value, 0);
        if (type == NULL) {
            qel_bt_err_msg("OBJ_txt2obj");
            QELINT_FAIL_OSSL();
        }
        /* A successful push moves type into the list. If either step fails, type is freed here and
           types, if it was created, at err. */
        if ((types = ESI_QC_TYPE_new()) == NULL || !sk_ASN1_OBJECT_push(types, type)) {
            ASN1_OBJECT_free(type);
            QELINT_FAIL_OSSL();
        }
        /* The statement now owns the list, and types is cleared so that err does not free it. One
           configuration entry gives a list of exactly one type. */
        st->statementInfo.qcType = types;
        types = NULL;
        break;
    }
    default:
        /* Other statements, PSD2 included, carry no info from here. */
        break;
    }
    rc = 0;
err:
    /* types is set here only after a failed push; info already stored belongs to the statement and
       is freed with it. */
    ESI_QC_TYPE_free(types);
    /* The section is only read while parsing, so it is released on success too. Without a section
       this does nothing. */
    X509V3_section_free(ctx, section);
    return rc;
}

/* Builds the strict form from comma-separated entries of an id with an optional value. For
   "A,B:@sec" the result is a statement A without info and a statement B, whose info comes from the
   section sec if its id is of a kind that reads one. One bad entry discards the whole list. */
void* r2i_qcstats(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* text) {
    QELINT_ENTER();
    QC_STATEMENTS* result = NULL;
    QC_STATEMENTS* statements = NULL;
    QC_STATEMENT* st = NULL;
    STACK_OF(CONF_VALUE)* pairs = NULL;
    /* The layer's objects must exist before the ids are looked up. Otherwise their names would not
       resolve and the selector could not recognise them. */
    if (QELint_Obj_Ensure() != 0)
        goto err;
    if ((pairs = X509V3_parse_list(text)) == NULL) {
        qel_bt_err_msg("X509V3_parse_list");
        QELINT_FAIL_OSSL();
    }
    QELINT_CHECK_OSSL((statements = QC_STATEMENTS_new()) != NULL);
    for (int i = 0; i < sk_CONF_VALUE_num(pairs); ++i) {
        const CONF_VALUE* pair = sk_CONF_VALUE_value(pairs, i);
        qel_bt_msg("Id=%s Info=%s", pair->name, pair->value != NULL ? pair->value : "(null)");
        /* A statement that could not be pushed is still held by st and freed at err. After the
           push only the list may free it. */
        QELINT_CHECK_OSSL((st = QC_STATEMENT_new()) != NULL && sk_QC_STATEMENT_push(statements, st));
        QC_STATEMENT* added = st;
        st = NULL; /* the list holds it now */
        /* A new statement starts with OpenSSL's static undefined object as its id, so overwriting
           it loses no memory. */
        if ((added->statementId = OBJ_txt2obj(pair->name, 0)) == NULL) {
            qel_bt_err_msg("OBJ_txt2obj");
            QELINT_FAIL_OSSL();
        }
        /* An entry without a value stays a bare id, which the templates allow because the info is
           optional. */
        if (pair->value != NULL && parse_statement_info(method, ctx, added, pair->value) != 0)
            goto err;
    }
    /* The finished list passes to the caller; statements is cleared so that the cleanup spares it. */
    result = statements;
    statements = NULL;
err:
    QC_STATEMENT_free(st);
    QC_STATEMENTS_free(statements);
    sk_CONF_VALUE_pop_free(pairs, X509V3_conf_free);
    QELINT_EXIT(result);
}

/* ---- Methods ------------------------------------------------------------ */

static const X509V3_EXT_METHOD s_strictMethod = {
    .ext_nid = NID_qcStatements,
    .ext_flags = X509V3_EXT_MULTILINE,
    .it = ASN1_ITEM_ref(QC_STATEMENTS),
    .i2r = i2r_qcstats,
    .r2i = r2i_qcstats,
};

/* No parser: a configuration value builds the strict form, which OpenSSL
 * would then encode and free with this method's (tolerant) type. */
static const X509V3_EXT_METHOD s_tolerantMethod = {
    .ext_nid = NID_qcStatements,
    .ext_flags = X509V3_EXT_MULTILINE,
    .it = ASN1_ITEM_ref(QC_STATEMENTS_BADPDS),
    .i2r = i2r_qcstats,
};

/* Registers the form that decodes PDS and PSD2 info by their own types and that can also be built
   from configuration. It uses the same NID as the tolerant method. */
int QEL_X509Ext_QcStatements_Add(void) {
    QELINT_ENTER();
    int rc = QELint_X509Ext_RegisterMethod(&s_strictMethod, NID_qcStatements, 1);
    QELINT_EXIT(rc);
}

/* Registers the form that accepts statements whose PDS or PSD2 info does not match its type. Those
   are printed with a note instead of their content, and configuration values are not parsed. */
int QEL_X509Ext_QcStatements_BadPDS_Add(void) {
    QELINT_ENTER();
    int rc = QELint_X509Ext_RegisterMethod(&s_tolerantMethod, NID_qcStatements, 1);
    QELINT_EXIT(rc);
}
