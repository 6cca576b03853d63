/* Functions over X.509 extensions: subject alternative names, general-name
 * lists, CRL distribution points, certificate policies and extended key
 * usages. */
#include "qel_openssl/qel_x509ext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_names_priv.h"
#include "qel_openssl/qel_errentry.h"

static const char* const kGenNameTypes[] = {"othername", "email", "dns", "x400", "dirname",
                                            "ediparty",  "uri",   "ip",  "rid"};

static const char* GenNameTypeName(int type) {
    return type >= 0 && type < (int)(sizeof kGenNameTypes / sizeof kGenNameTypes[0]) ? kGenNameTypes[type] : "unknown";
}

/* OpenSSL's accessors take non-const extensions but only read them. */
static int ExtNid(const X509_EXTENSION* ext) {
    return OBJ_obj2nid(X509_EXTENSION_get_object((X509_EXTENSION*)ext));
}

static const ASN1_OCTET_STRING* ExtData(const X509_EXTENSION* ext) {
    return X509_EXTENSION_get_data((X509_EXTENSION*)ext);
}

/* Decodes the extension's data with the given item; NULL when it does not
 * decode (the OpenSSL error queue tells why). */
static void* ExtDecode(const X509_EXTENSION* ext, const ASN1_ITEM* item) {
    const ASN1_OCTET_STRING* data = ExtData(ext);
    if (data == NULL)
        return NULL;
    const unsigned char* p = ASN1_STRING_get0_data(data);
    return ASN1_item_d2i(NULL, &p, ASN1_STRING_length(data), item);
}

/* A new, non-critical extension of `nid` holding the encoded value. */
static X509_EXTENSION* ExtCreate(int nid, const void* value, const ASN1_ITEM* item) {
    unsigned char* der = NULL;
    int len = ASN1_item_i2d((const ASN1_VALUE*)value, &der, item);
    if (len <= 0)
        return NULL;
    X509_EXTENSION* ext = NULL;
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (octets != NULL && ASN1_OCTET_STRING_set(octets, der, len))
        ext = X509_EXTENSION_create_by_NID(NULL, nid, 0, octets);
    ASN1_OCTET_STRING_free(octets);
    OPENSSL_free(der);
    return ext;
}

static char* CopyText(const void* bytes, size_t len) {
    char* text = calloc(len + 1, 1);
    if (text == NULL)
        abort();
    if (len > 0)
        memcpy(text, bytes, len);
    return text;
}

/* Appends `name` (which it takes over, also on failure) to the list of
 * `ext` (NULL: a new list) and returns the new subjectAltName extension. */
static X509_EXTENSION* SAN_AddGeneralName(const X509_EXTENSION* ext, GENERAL_NAME* name) {
    GENERAL_NAMES* names = NULL;
    X509_EXTENSION* result = NULL;
    if (ext == NULL) {
        names = GENERAL_NAMES_new();
    } else if (ExtNid(ext) == NID_subject_alt_name) {
        names = ExtDecode(ext, ASN1_ITEM_rptr(GENERAL_NAMES));
    } else {
        qel_bt_err_msg("parametry funkce -'x509ext' neobsahuje %s", "subjectAltName");
        GENERAL_NAME_free(name);
        return NULL;
    }
    if (names == NULL || !sk_GENERAL_NAME_push(names, name)) {
        GENERAL_NAME_free(name);
        goto end;
    }
    result = ExtCreate(NID_subject_alt_name, names, ASN1_ITEM_rptr(GENERAL_NAMES));
end:
    if (result == NULL)
        QN_OSSL_ERR();
    GENERAL_NAMES_free(names);
    return result;
}

X509_EXTENSION* QEL_X509Ext_SubjectAltName_AddOtherName(const X509_EXTENSION* ext, const char* oidText,
                                                        const char* value) {
    QN_SCOPE();
    if (oidText == NULL || value == NULL) {
        qel_bt_err_msg("parametry funkce");
        QN_LEAVE();
        return NULL;
    }
    ASN1_OBJECT* type = OBJ_txt2obj(oidText, 1);
    ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
    ASN1_TYPE* wrapped = ASN1_TYPE_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    X509_EXTENSION* result = NULL;
    if (type == NULL || text == NULL || wrapped == NULL || name == NULL ||
        !ASN1_STRING_set(text, value, (int)strlen(value))) {
        QN_OSSL_ERR();
        goto fail;
    }
    ASN1_TYPE_set(wrapped, V_ASN1_UTF8STRING, text);
    text = NULL;
    if (!GENERAL_NAME_set0_othername(name, type, wrapped)) {
        QN_OSSL_ERR();
        goto fail;
    }
    result = SAN_AddGeneralName(ext, name);
    QN_LEAVE();
    return result;
fail:
    ASN1_OBJECT_free(type);
    ASN1_UTF8STRING_free(text);
    ASN1_TYPE_free(wrapped);
    GENERAL_NAME_free(name);
    QN_LEAVE();
    return NULL;
}

X509_EXTENSION* QEL_X509Ext_SubjectAltName_AddEmail(const X509_EXTENSION* ext, const char* address) {
    QN_SCOPE();
    if (address == NULL) {
        qel_bt_err_msg("parametry funkce");
        QN_LEAVE();
        return NULL;
    }
    X509_EXTENSION* result = NULL;
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (text == NULL || name == NULL || !ASN1_STRING_set(text, address, (int)strlen(address))) {
        QN_OSSL_ERR();
        ASN1_IA5STRING_free(text);
        GENERAL_NAME_free(name);
    } else {
        GENERAL_NAME_set0_value(name, GEN_EMAIL, text);
        result = SAN_AddGeneralName(ext, name);
    }
    QN_LEAVE();
    return result;
}

/* The text of an IP address: dotted decimal, eight upper-case hex groups
 * without leading zeros, or empty for another length. */
static char* IpText(const ASN1_OCTET_STRING* ip) {
    const unsigned char* b = ASN1_STRING_get0_data(ip);
    int len = ASN1_STRING_length(ip);
    char buf[64] = "";
    if (len == 4) {
        snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else if (len == 16) {
        size_t pos = 0;
        for (int i = 0; i < 8; ++i)
            pos += (size_t)snprintf(buf + pos, sizeof buf - pos, i ? ":%X" : "%X", (b[2 * i] << 8) | b[2 * i + 1]);
    }
    return CopyText(buf, strlen(buf));
}

/* The text of an other-name's value; NULL when the value is no character
 * string (such values are skipped, never read as text). */
static char* OtherNameText(const OTHERNAME* other) {
    const ASN1_TYPE* v = other->value;
    if (v == NULL)
        return NULL;
    switch (v->type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_T61STRING:
        return CopyText(ASN1_STRING_get0_data(v->value.asn1_string), (size_t)ASN1_STRING_length(v->value.asn1_string));
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING: {
        unsigned char* utf8 = NULL;
        int len = ASN1_STRING_to_UTF8(&utf8, v->value.asn1_string);
        if (len < 0)
            return NULL;
        char* text = CopyText(utf8, (size_t)len);
        OPENSSL_free(utf8);
        return text;
    }
    default:
        return NULL;
    }
}

char** QEL_X509Ext_SubjectAltName_GetData(const X509_EXTENSION* ext, int type, const char* othernameOid) {
    QN_SCOPE();
    if (ext == NULL) {
        qel_bt_err_msg("parametry funkce");
        QN_LEAVE();
        return NULL;
    }
    if (type != GEN_OTHERNAME && type != GEN_EMAIL && type != GEN_DNS && type != GEN_URI && type != GEN_IPADD) {
        qel_bt_err_msg("nepodporovany typ %s", GenNameTypeName(type));
        QN_LEAVE();
        return NULL;
    }
    GENERAL_NAMES* names = ExtDecode(ext, ASN1_ITEM_rptr(GENERAL_NAMES));
    if (names == NULL) {
        QN_OSSL_ERR();
        QN_LEAVE();
        return NULL;
    }
    int count = sk_GENERAL_NAME_num(names);
    qel_bt_msg("pocet polozek: %i", count);
    char** texts = calloc((size_t)count + 1, sizeof *texts);
    if (texts == NULL)
        abort();
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != type)
            continue;
        char* text = NULL;
        switch (type) {
        case GEN_IPADD:
            text = IpText(gn->d.iPAddress);
            break;
        case GEN_OTHERNAME:
            if (othernameOid != NULL) {
                char oid[256];
                int n = OBJ_obj2txt(oid, sizeof oid, gn->d.otherName->type_id, 1);
                if (n <= 0 || n >= (int)sizeof oid || strcmp(oid, othernameOid) != 0)
                    break;
            }
            text = OtherNameText(gn->d.otherName);
            break;
        default: /* e-mail, DNS and URI are IA5Strings */
            text = CopyText(ASN1_STRING_get0_data(gn->d.ia5), (size_t)ASN1_STRING_length(gn->d.ia5));
            break;
        }
        if (text != NULL)
            texts[found++] = text;
    }
    qel_bt_msg("pocet polozek typu %s: %i", GenNameTypeName(type), found);
    GENERAL_NAMES_free(names);
    QN_LEAVE();
    return texts;
}

X509_NAME* QEL_X509Ext_SubjectAltName_GetDirectoryName(const X509_EXTENSION* ext) {
    QN_SCOPE();
    if (ext == NULL) {
        qel_bt_err_msg("parametry funkce");
        QN_LEAVE();
        return NULL;
    }
    GENERAL_NAMES* names = ExtDecode(ext, ASN1_ITEM_rptr(GENERAL_NAMES));
    if (names == NULL) {
        QN_OSSL_ERR();
        QN_LEAVE();
        return NULL;
    }
    X509_NAME* result = NULL;
    int entries = 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_DIRNAME) {
            entries = X509_NAME_entry_count(gn->d.directoryName);
            result = X509_NAME_dup(gn->d.directoryName);
            if (result == NULL)
                QN_OSSL_ERR();
            break;
        }
    }
    qel_bt_msg("pocet polozek: %i", entries);
    GENERAL_NAMES_free(names);
    QN_LEAVE();
    return result;
}

/* Match states of the comparison. */
enum { SAN_UNMATCHED = 0, SAN_TYPE_MATCHED = 1, SAN_MATCHED = 2 };

static const char* OtherNameTypeText(const GENERAL_NAME* gn, char* buf, size_t size) {
    if (gn->type != GEN_OTHERNAME) {
        buf[0] = '\0';
        return buf;
    }
    int nid = OBJ_obj2nid(gn->d.otherName->type_id);
    const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : NULL;
    if (name == NULL && nid != NID_undef)
        name = OBJ_nid2ln(nid);
    char oid[128];
    if (name == NULL) {
        OBJ_obj2txt(oid, sizeof oid, gn->d.otherName->type_id, 1);
        name = oid;
    }
    snprintf(buf, size, "(%s)", name);
    return buf;
}

int QEL_X509Ext_SubjectAltName_Compare(const X509_EXTENSION* ext1, const X509_EXTENSION* ext2, uint64_t** errors) {
    QN_SCOPE();
    if (errors != NULL)
        *errors = NULL;
    if (ext1 == NULL || ext2 == NULL) {
        qel_bt_err_msg("parametry funkce");
        QN_OSSL_MSG();
        QN_LEAVE();
        return -1;
    }
    if (ExtNid(ext1) != NID_subject_alt_name) {
        qel_bt_err_msg("parametry funkce -'ext1' neobsahuje %s", "subjectAltName");
        QN_OSSL_MSG();
        QN_LEAVE();
        return -1;
    }
    if (ExtNid(ext2) != NID_subject_alt_name) {
        qel_bt_err_msg("parametry funkce -'ext2' neobsahuje %s", "subjectAltName");
        QN_OSSL_MSG();
        QN_LEAVE();
        return -1;
    }
    GENERAL_NAMES* names1 = ExtDecode(ext1, ASN1_ITEM_rptr(GENERAL_NAMES));
    GENERAL_NAMES* names2 = names1 ? ExtDecode(ext2, ASN1_ITEM_rptr(GENERAL_NAMES)) : NULL;
    if (names2 == NULL) {
        QN_OSSL_ERR();
        GENERAL_NAMES_free(names1);
        QN_LEAVE();
        return -1;
    }
    int n1 = sk_GENERAL_NAME_num(names1), n2 = sk_GENERAL_NAME_num(names2);
    qel_bt_msg("pocet polozek v datech Ext#1: %i", n1);
    qel_bt_msg("pocet polozek v datech Ext#2: %i", n2);
    int* state1 = calloc((size_t)n1 + 1, sizeof *state1);
    int* state2 = calloc((size_t)n2 + 1, sizeof *state2);
    int* partner1 = calloc((size_t)n1 + 1, sizeof *partner1);
    int* partner2 = calloc((size_t)n2 + 1, sizeof *partner2);
    if (state1 == NULL || state2 == NULL || partner1 == NULL || partner2 == NULL)
        abort();

    /* Full matches first, then entries that share only their type. */
    for (int pass = SAN_MATCHED; pass >= SAN_TYPE_MATCHED; --pass) {
        for (int i = 0; i < n1; ++i) {
            if (state1[i] != SAN_UNMATCHED)
                continue;
            GENERAL_NAME* a = sk_GENERAL_NAME_value(names1, i);
            for (int j = 0; j < n2; ++j) {
                if (state2[j] != SAN_UNMATCHED)
                    continue;
                GENERAL_NAME* b = sk_GENERAL_NAME_value(names2, j);
                int same = pass == SAN_MATCHED ? GENERAL_NAME_cmp(a, b) == 0 : a->type == b->type;
                if (same) {
                    state1[i] = state2[j] = pass;
                    partner1[i] = j;
                    partner2[j] = i;
                    break;
                }
            }
        }
    }

    uint64_t* entries = NULL;
    int count = 0, failed = 0;
    char typeText[160];
    for (int i = 0; i < n1 && !failed; ++i) {
        const GENERAL_NAME* a = sk_GENERAL_NAME_value(names1, i);
        int added = -1;
        if (state1[i] == SAN_TYPE_MATCHED) {
            qel_bt_msg("Ext1: index=%i type=%s%s reason='value not matched'", i, GenNameTypeName(a->type),
                       OtherNameTypeText(a, typeText, sizeof typeText));
            added = QEL_OpenSSL_SetError_Compare(&entries, (unsigned)i, QEL_ERRENTRY_REASON_VALUE,
                                                 (unsigned)partner1[i], QEL_ERRENTRY_REASON_VALUE);
        } else if (state1[i] == SAN_UNMATCHED) {
            qel_bt_msg("Ext1: index=%i type=%s%s reason='type not matched'", i, GenNameTypeName(a->type),
                       OtherNameTypeText(a, typeText, sizeof typeText));
            added = QEL_OpenSSL_SetError_Compare(&entries, (unsigned)i, QEL_ERRENTRY_REASON_UNEXPECTED,
                                                 QEL_ERRENTRY_IDX_ANY, 0);
        } else {
            continue;
        }
        if (added <= 0)
            failed = 1;
        else
            count = added;
    }
    for (int j = 0; j < n2 && !failed; ++j) {
        if (state2[j] != SAN_UNMATCHED)
            continue;
        const GENERAL_NAME* b = sk_GENERAL_NAME_value(names2, j);
        qel_bt_msg("Ext2: index=%i type=%s%s reason='type not matched'", j, GenNameTypeName(b->type),
                   OtherNameTypeText(b, typeText, sizeof typeText));
        int added = QEL_OpenSSL_SetError_Compare(&entries, QEL_ERRENTRY_IDX_ANY, 0, (unsigned)j,
                                                 QEL_ERRENTRY_REASON_UNEXPECTED);
        if (added <= 0)
            failed = 1;
        else
            count = added;
    }
    free(state1);
    free(state2);
    free(partner1);
    free(partner2);
    GENERAL_NAMES_free(names1);
    GENERAL_NAMES_free(names2);
    if (failed) {
        qel_bt_err_msg("QEL_OpenSSL_SetError_Compare");
        QN_OSSL_MSG();
        free(entries);
        QN_LEAVE();
        return -1;
    }
    qel_bt_msg("pocet nesparovanych polozek: %i", count);
    if (errors != NULL)
        *errors = entries;
    else
        free(entries);
    QN_LEAVE();
    return count;
}

int QEL_X509Ext_GeneralNames_GetDataType(const struct stack_st_GENERAL_NAME* names, int index) {
    QN_SCOPE();
    int type = -1;
    if (names != NULL && index >= 0 && index < sk_GENERAL_NAME_num(names))
        type = sk_GENERAL_NAME_value(names, index)->type;
    else
        qel_bt_err_msg("parametry funkce");
    QN_LEAVE();
    return type;
}

int QEL_X509Ext_GeneralNames_GetOthernameOidAsNid(const struct stack_st_GENERAL_NAME* names, int index) {
    QN_SCOPE();
    int nid = -1;
    if (names != NULL && index >= 0 && index < sk_GENERAL_NAME_num(names)) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, index);
        nid = gn->type == GEN_OTHERNAME ? OBJ_obj2nid(gn->d.otherName->type_id) : NID_undef;
    } else {
        qel_bt_err_msg("parametry funkce");
    }
    QN_LEAVE();
    return nid;
}

/* A distribution point whose full name is the one URI. */
static DIST_POINT* UriDistPoint(const char* uri) {
    DIST_POINT* point = DIST_POINT_new();
    DIST_POINT_NAME* dpname = DIST_POINT_NAME_new();
    GENERAL_NAMES* fullname = GENERAL_NAMES_new();
    GENERAL_NAME* gn = a2i_GENERAL_NAME(NULL, NULL, NULL, GEN_URI, uri, 0);
    if (point == NULL || dpname == NULL || fullname == NULL || gn == NULL || !sk_GENERAL_NAME_push(fullname, gn)) {
        GENERAL_NAME_free(gn);
        GENERAL_NAMES_free(fullname);
        DIST_POINT_NAME_free(dpname);
        DIST_POINT_free(point);
        return NULL;
    }
    dpname->type = 0;
    dpname->name.fullname = fullname;
    point->distpoint = dpname;
    return point;
}

static int SameDistPoint(const DIST_POINT* a, const DIST_POINT* b) {
    unsigned char *da = NULL, *db = NULL;
    int la = i2d_DIST_POINT(a, &da), lb = i2d_DIST_POINT(b, &db);
    int same = la > 0 && la == lb && memcmp(da, db, (size_t)la) == 0;
    OPENSSL_free(da);
    OPENSSL_free(db);
    return same;
}

X509_EXTENSION* QEL_X509Ext_CRLDistributionPoints_AddURI(const X509_EXTENSION* ext, const char* uri) {
    QN_SCOPE();
    if (uri == NULL) {
        qel_bt_msg("parametry funkce");
        QN_LEAVE();
        return NULL;
    }
    qel_bt_msg("URI: '%s'", uri);
    X509_EXTENSION* result = NULL;
    CRL_DIST_POINTS* points = NULL;
    DIST_POINT* point = NULL;
    if (ext != NULL && ExtNid(ext) != NID_crl_distribution_points) {
        qel_bt_err_msg("parametry funkce -'x509ext' neobsahuje %s", "crlDistributionPoints");
        goto end;
    }
    point = UriDistPoint(uri);
    if (point == NULL)
        goto end;
    if (ext == NULL) {
        qel_bt_msg("URI se bude pridavat do nove rozsirene polozky certifikatu");
        points = CRL_DIST_POINTS_new();
    } else {
        qel_bt_msg("URI se bude pridavat do existujici rozsirene polozky certifikatu");
        points = ExtDecode(ext, ASN1_ITEM_rptr(CRL_DIST_POINTS));
    }
    if (points == NULL)
        goto end;
    int present = 0;
    for (int i = 0; i < sk_DIST_POINT_num(points) && !present; ++i)
        present = SameDistPoint(sk_DIST_POINT_value(points, i), point);
    if (present) {
        qel_bt_msg("rozsirena polozka certifikatu jiz URI obsahuje");
    } else {
        if (!sk_DIST_POINT_push(points, point))
            goto end;
        point = NULL;
        qel_bt_msg("URI pridano do rozsirene polozky certifikatu");
    }
    result = ExtCreate(NID_crl_distribution_points, points, ASN1_ITEM_rptr(CRL_DIST_POINTS));
end:
    if (result == NULL)
        QN_OSSL_ERR();
    DIST_POINT_free(point);
    CRL_DIST_POINTS_free(points);
    QN_LEAVE();
    return result;
}

int QEL_X509Ext_CertificatePolicies_FindPolicy(const X509_EXTENSION* ext, const char* oidOrPattern, int regex,
                                               int* index) {
    QN_SCOPE();
    qel_bt_msg("cp_oid=%s regex=%i", oidOrPattern ? oidOrPattern : "(null)", regex);
    if (ext == NULL || oidOrPattern == NULL || index == NULL) {
        qel_bt_err_msg("parametr funkce je NULL");
        QN_LEAVE();
        return -1;
    }
    *index = -1;
    CERTIFICATEPOLICIES* policies = ExtDecode(ext, ASN1_ITEM_rptr(CERTIFICATEPOLICIES));
    int count = policies ? sk_POLICYINFO_num(policies) : 0;
    qel_bt_msg("pocet CP: %i", count);
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        char oid[256];
        int n = OBJ_obj2txt(oid, sizeof oid, sk_POLICYINFO_value(policies, i)->policyid, 1);
        if (n <= 0 || n >= (int)sizeof oid)
            oid[0] = '\0';
        qel_bt_msg("CP#%i=%s", i, oid);
        if (regex) {
            int m = QELint_ReqExMatch(oid, oidOrPattern);
            if (m < 0) {
                rc = -1;
                break;
            }
            if (m == 0) {
                *index = i;
                break;
            }
        } else if (strcmp(oid, oidOrPattern) == 0) {
            *index = i;
            break;
        }
    }
    qel_bt_msg("found_index=%i", *index);
    CERTIFICATEPOLICIES_free(policies);
    QN_LEAVE();
    return rc;
}

int QEL_X509Ext_ExtendedKeyUsage_IsSet(const X509_EXTENSION* ext, const char* oidText, int nid) {
    QN_SCOPE();
    if (ext == NULL) {
        qel_bt_err_msg("parametr funkce");
        QN_LEAVE();
        return -1;
    }
    if (oidText != NULL)
        nid = OBJ_txt2nid(oidText);
    if (nid == NID_undef) {
        qel_bt_err_msg("parametr funkce obsahuje neznamy OID '%s'", oidText ? oidText : "");
        QN_LEAVE();
        return -1;
    }
    EXTENDED_KEY_USAGE* eku = ExtDecode(ext, ASN1_ITEM_rptr(EXTENDED_KEY_USAGE));
    if (eku == NULL) {
        QN_OSSL_ERR();
        QN_LEAVE();
        return -1;
    }
    int found = 0;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku) && !found; ++i)
        found = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == nid;
    EXTENDED_KEY_USAGE_free(eku);
    QN_LEAVE();
    return found;
}
