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

#include "internal/internal.h"
#include "qel_openssl/qel_errentry.h"

/* Builds, reads and compares X.509 extensions whose data is a list: general names, CRL
   distribution points, certificate policies and extended key usages. Reading goes through
   ext_decode, which turns the extension's bytes into an OpenSSL structure; the reader copies out
   what it needs and frees the structure under its err label. Adding decodes the old list, or
   starts an empty one, appends an entry and encodes the whole list into a new extension, so the
   input extension is left as it was. Ownership passes by setting the local pointer to NULL once
   another structure holds the object, which lets err free whatever is left. */
static const char* const kGenNameTypes[] = {"othername", "email", "dns", "x400", "dirname",
                                            "ediparty",  "uri",   "ip",  "rid"};

/* The table follows the numbering of OpenSSL's GEN_ constants from 0 to 8, so its order must not
   change: type 6 (GEN_URI) gives "uri", while 9 or -1 gives "unknown". */
static const char* gen_name_type_name(int type) {
    return type >= 0 && type < (int)(sizeof kGenNameTypes / sizeof kGenNameTypes[0]) ? kGenNameTypes[type] : "unknown";
}

/* OpenSSL's accessors take non-const extensions but only read them. */
static int ext_nid(const X509_EXTENSION* ext) {
    return OBJ_obj2nid(X509_EXTENSION_get_object((X509_EXTENSION*)ext));
}

/* Decodes the extension's data with the given item; NULL, with OpenSSL's
 * queue recorded, when it does not decode. */
static void* ext_decode(const X509_EXTENSION* ext, const ASN1_ITEM* item) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data((X509_EXTENSION*)ext);
    void* value = NULL;
    /* d2i advances the pointer it is given, so it works on this local copy and the extension's own
       data pointer stays put. */
    const unsigned char* p = data != NULL ? ASN1_STRING_get0_data(data) : NULL;
    QELINT_CHECK_OSSL(p != NULL && (value = ASN1_item_d2i(NULL, &p, ASN1_STRING_length(data), item)) != NULL);
err:
    return value;
}

/* Copies len bytes into a new zeroed block of len + 1, so the text ends in a NUL although ASN.1
   strings carry a length instead. The length may be 0, which gives an empty string and not NULL. */
static char* copy_text(const void* bytes, size_t len) {
    char* text = QELint_Calloc(len + 1, 1);
    if (len > 0)
        memcpy(text, bytes, len);
    return text;
}

/* Appends `name` (which it takes over, also on failure) to the list of
 * `ext` (NULL: a new list) and returns the new subjectAltName extension. */
static X509_EXTENSION* san_add_general_name(const X509_EXTENSION* ext, GENERAL_NAME* name) {
    GENERAL_NAMES* names = NULL;
    X509_EXTENSION* result = NULL;
    if (ext == NULL) {
        QELINT_CHECK_OSSL((names = GENERAL_NAMES_new()) != NULL);
    } else {
        /* Only an existing subjectAltName may be extended; the result is always created under that
           NID, so another extension's list would otherwise change its meaning. */
        QELINT_CHECK(ext_nid(ext) == NID_subject_alt_name, "parametry funkce -'x509ext' neobsahuje %s",
                     "subjectAltName");
        if ((names = ext_decode(ext, ASN1_ITEM_rptr(GENERAL_NAMES))) == NULL)
            goto err;
    }
    /* A failed push returns 0 and leaves the name outside the list, so it is still freed under
       err. After a successful push the list frees it, hence the NULL below. */
    QELINT_CHECK_OSSL(sk_GENERAL_NAME_push(names, name));
    name = NULL;
    result = QELint_X509Ext_CreateFromItem(NID_subject_alt_name, ASN1_ITEM_rptr(GENERAL_NAMES), names);
err:
    GENERAL_NAME_free(name);
    GENERAL_NAMES_free(names);
    return result;
}

/* Wraps the value as a UTF8String inside an ASN1_TYPE, joins it with the type OID into an
   otherName and hands that to san_add_general_name. A NULL ext starts a new extension. */
X509_EXTENSION* QEL_X509Ext_SubjectAltName_AddOtherName(const X509_EXTENSION* ext, const char* oidText,
                                                        const char* value) {
    QELINT_ENTER();
    X509_EXTENSION* result = NULL;
    ASN1_OBJECT* type = NULL;
    ASN1_UTF8STRING* text = NULL;
    ASN1_TYPE* wrapped = NULL;
    GENERAL_NAME* name = NULL;
    QELINT_CHECK(oidText != NULL && value != NULL, "parametry funkce");
    /* The second argument 1 accepts only the dotted form of the OID, not a short or long name. */
    type = OBJ_txt2obj(oidText, 1);
    text = ASN1_UTF8STRING_new();
    wrapped = ASN1_TYPE_new();
    name = GENERAL_NAME_new();
    /* The four allocations are tested together; those that succeeded are freed under err, where
       the free functions accept NULL for the others. */
    QELINT_CHECK_OSSL(type != NULL && text != NULL && wrapped != NULL && name != NULL &&
                      ASN1_STRING_set(text, value, (int)strlen(value)));
    /* The ASN1_TYPE takes over the string itself and makes no copy, so text must be cleared or it
       would be freed twice. */
    ASN1_TYPE_set(wrapped, V_ASN1_UTF8STRING, text);
    text = NULL;
    /* On success the general name owns both the OID and the value. On failure it has taken
       neither, so they are cleared only after the check. */
    QELINT_CHECK_OSSL(GENERAL_NAME_set0_othername(name, type, wrapped));
    type = NULL;
    wrapped = NULL;
    /* The helper consumes the name even when it fails, so the pointer is cleared whatever the
       result is. */
    result = san_add_general_name(ext, name);
    name = NULL;
err:
    GENERAL_NAME_free(name);
    ASN1_TYPE_free(wrapped);
    ASN1_UTF8STRING_free(text);
    ASN1_OBJECT_free(type);
    QELINT_EXIT(result);
}

/* Same course as for the other name, but the address goes in directly as an IA5String under
   GEN_EMAIL. Its characters are not examined here. */
X509_EXTENSION* QEL_X509Ext_SubjectAltName_AddEmail(const X509_EXTENSION* ext, const char* address) {
    QELINT_ENTER();
    X509_EXTENSION* result = NULL;
    ASN1_IA5STRING* text = NULL;
    GENERAL_NAME* name = NULL;
    QELINT_CHECK(address != NULL, "parametry funkce");
    text = ASN1_IA5STRING_new();
    name = GENERAL_NAME_new();
    QELINT_CHECK_OSSL(text != NULL && name != NULL && ASN1_STRING_set(text, address, (int)strlen(address)));
    /* From here on the general name owns the string, so freeing both would free the string twice. */
    GENERAL_NAME_set0_value(name, GEN_EMAIL, text);
    text = NULL;
    result = san_add_general_name(ext, name);
    name = NULL;
err:
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    QELINT_EXIT(result);
}

/* The text of an IP address: dotted decimal, eight upper-case hex groups
 * without leading zeros, or empty for another length. */
static char* ip_text(const ASN1_OCTET_STRING* ip) {
    const unsigned char* b = ASN1_STRING_get0_data(ip);
    int len = ASN1_STRING_length(ip);
    /* The longest text is eight groups of four digits with seven colons, 39 characters and a NUL,
       so 64 bytes hold either form. The initial empty string is what another length returns. */
    char buf[64] = "";
    if (len == 4) {
        snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else if (len == 16) {
        size_t pos = 0;
        /* Two bytes form one group, high byte first: 0x0D and 0xB8 give 0x0DB8, printed as "DB8".
           Runs of zero groups are not shortened, so the loopback address reads "0:0:0:0:0:0:0:1". */
        for (int i = 0; i < 8; ++i)
            pos += (size_t)snprintf(buf + pos, sizeof buf - pos, i ? ":%X" : "%X", (b[2 * i] << 8) | b[2 * i + 1]);
    }
    return copy_text(buf, strlen(buf));
}

/* The text of an other-name's value; NULL when the value is no character
 * string (such values are skipped, never read as text). */
static char* other_name_text(const OTHERNAME* other) {
    const ASN1_TYPE* v = other->value;
    if (v == NULL)
        return NULL;
    /* The types in the first group are copied byte for byte. BMPString and UniversalString use two
       and four bytes per character, so they are converted to UTF-8 first. */
    switch (v->type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_T61STRING:
        return copy_text(ASN1_STRING_get0_data(v->value.asn1_string), (size_t)ASN1_STRING_length(v->value.asn1_string));
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING: {
        unsigned char* utf8 = NULL;
        int len = ASN1_STRING_to_UTF8(&utf8, v->value.asn1_string);
        if (len < 0)
            return NULL;
        char* text = copy_text(utf8, (size_t)len);
        /* The converted text comes from OpenSSL's allocator and is released with OPENSSL_free; the
           caller gets a copy from the layer's allocator, as with the other types. */
        OPENSSL_free(utf8);
        return text;
    }
    default:
        return NULL;
    }
}

/* The text of one entry of the asked type, NULL when it is skipped. */
static char* san_entry_text(const GENERAL_NAME* gn, int type, const char* othernameOid) {
    switch (type) {
    case GEN_IPADD:
        return ip_text(gn->d.iPAddress);
    case GEN_OTHERNAME:
        if (othernameOid != NULL) {
            char oid[256];
            /* OBJ_obj2txt returns the length the full text needs, so a value of 256 or more means
               the text was cut off. Such an entry is skipped, since a shortened OID must not count
               as equal. The last argument asks for the dotted form, so othernameOid has to be
               dotted too. */
            int n = OBJ_obj2txt(oid, sizeof oid, gn->d.otherName->type_id, 1);
            if (n <= 0 || n >= (int)sizeof oid || strcmp(oid, othernameOid) != 0)
                return NULL;
        }
        return other_name_text(gn->d.otherName);
    /* Reading d.ia5 is valid only because QEL_X509Ext_SubjectAltName_GetData lets no other types
       through. */
    default: /* e-mail, DNS and URI are IA5Strings */
        return copy_text(ASN1_STRING_get0_data(gn->d.ia5), (size_t)ASN1_STRING_length(gn->d.ia5));
    }
}

/* Returns a NULL-terminated array of the texts of one name type, in list order. NULL means
   failure, whereas an array holding only the terminator means that no entry fitted. A NULL
   othernameOid accepts other names of any OID. */
char** QEL_X509Ext_SubjectAltName_GetData(const X509_EXTENSION* ext, int type, const char* othernameOid) {
    QELINT_ENTER();
    char** texts = NULL;
    GENERAL_NAMES* names = NULL;
    QELINT_CHECK(ext != NULL, "parametry funkce");
    /* Checked before decoding because the remaining types, such as a directory name, hold
       structures in the union and not strings that san_entry_text could copy. */
    QELINT_CHECK(type == GEN_OTHERNAME || type == GEN_EMAIL || type == GEN_DNS || type == GEN_URI || type == GEN_IPADD,
                 "nepodporovany typ %s", gen_name_type_name(type));
    if ((names = ext_decode(ext, ASN1_ITEM_rptr(GENERAL_NAMES))) == NULL)
        goto err;
    int count = sk_GENERAL_NAME_num(names);
    qel_bt_msg("pocet polozek: %i", count);
    /* Sized for the case that all entries fit, plus the terminator. With the names dns, email, dns
       and GEN_DNS asked for, count is 3, four slots are allocated, two are filled and the zeroed
       rest ends the array. */
    texts = QELint_Calloc((size_t)count + 1, sizeof *texts);
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        char* text = gn->type == type ? san_entry_text(gn, type, othernameOid) : NULL;
        if (text != NULL)
            texts[found++] = text;
    }
    qel_bt_msg("pocet polozek typu %s: %i", gen_name_type_name(type), found);
err:
    GENERAL_NAMES_free(names);
    QELINT_EXIT(texts);
}

/* Returns a copy of the first directory name, which the caller frees. NULL stands both for a list
   without a directory name and for a failure. */
X509_NAME* QEL_X509Ext_SubjectAltName_GetDirectoryName(const X509_EXTENSION* ext) {
    QELINT_ENTER();
    X509_NAME* result = NULL;
    GENERAL_NAMES* names = NULL;
    QELINT_CHECK(ext != NULL, "parametry funkce");
    if ((names = ext_decode(ext, ASN1_ITEM_rptr(GENERAL_NAMES))) == NULL)
        goto err;
    int entries = 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_DIRNAME) {
            entries = X509_NAME_entry_count(gn->d.directoryName);
            /* The name belongs to the list freed below, so the result has to be a duplicate. */
            result = X509_NAME_dup(gn->d.directoryName);
            if (result == NULL)
                QELINT_RECORD_OSSL();
            break;
        }
    }
    qel_bt_msg("pocet polozek: %i", entries);
err:
    GENERAL_NAMES_free(names);
    QELINT_EXIT(result);
}

/* ---- comparison of subject alternative names ------------------------------
 * Matching pairs the entries of the two lists; reporting turns the entries
 * left without an equal partner into comparison error entries. */

/* Match states of an entry. */
enum { SAN_UNMATCHED = 0, SAN_TYPE_MATCHED = 1, SAN_MATCHED = 2 };

/* One side of the comparison: its names and, per entry, the match state
 * and the index of the partner on the other side. */
typedef struct {
    /* Borrowed: san_side_free releases the two arrays but not the names. */
    const GENERAL_NAMES* names;
    int count;
    int* state;
    /* Valid only while the entry's state is not SAN_UNMATCHED. An unpaired entry holds 0 here,
       which is also a real index, so read the state first. */
    int* partner;
} SAN_SIDE;

static void san_side_init(SAN_SIDE* side, const GENERAL_NAMES* names) {
    side->names = names;
    side->count = sk_GENERAL_NAME_num(names);
    /* The extra element keeps the requested size above zero when the list is empty. */
    side->state = QELint_Calloc((size_t)side->count + 1, sizeof *side->state);
    side->partner = QELint_Calloc((size_t)side->count + 1, sizeof *side->partner);
}

/* Also works on a zeroed SAN_SIDE, which is what QEL_X509Ext_SubjectAltName_Compare passes when it
   fails before the sides are set up. */
static void san_side_free(SAN_SIDE* side) {
    free(side->state);
    free(side->partner);
}

/* Pairs each entry of `a` with the first free entry of `b` that equals it;
 * then pairs the rest by type alone. */
static void san_match(SAN_SIDE* a, SAN_SIDE* b) {
    /* The pass number is also the state it assigns, so this loop relies on SAN_MATCHED being one
       above SAN_TYPE_MATCHED. Equality must be finished before types are paired: with {dns A, dns
       B} against {dns B, dns C}, B finds its equal first and A is then paired with C by type. In a
       single pass A would take the other side's B. */
    for (int pass = SAN_MATCHED; pass >= SAN_TYPE_MATCHED; --pass) {
        for (int i = 0; i < a->count; ++i) {
            if (a->state[i] != SAN_UNMATCHED)
                continue;
            GENERAL_NAME* x = sk_GENERAL_NAME_value(a->names, i);
            for (int j = 0; j < b->count; ++j) {
                /* A partner is used once, so duplicates count: {X, X} against {X} leaves the
                   second X unmatched. */
                if (b->state[j] != SAN_UNMATCHED)
                    continue;
                GENERAL_NAME* y = sk_GENERAL_NAME_value(b->names, j);
                if (pass == SAN_MATCHED ? GENERAL_NAME_cmp(x, y) == 0 : x->type == y->type) {
                    a->state[i] = b->state[j] = pass;
                    a->partner[i] = j;
                    b->partner[j] = i;
                    break;
                }
            }
        }
    }
}

/* Gives the other name's OID in brackets for the trace, or empty text for the other name types.
   The short name is preferred, then the long name, then the dotted OID. */
static const char* other_name_type_text(const GENERAL_NAME* gn, char* buf, size_t size) {
    if (gn->type != GEN_OTHERNAME) {
        buf[0] = '\0';
        return buf;
    }
    int nid = OBJ_obj2nid(gn->d.otherName->type_id);
    const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : NULL;
    if (name == NULL && nid != NID_undef)
        name = OBJ_nid2ln(nid);
    /* Declared outside the branch because name may point into it until the snprintf below. */
    char oid[128];
    if (name == NULL) {
        OBJ_obj2txt(oid, sizeof oid, gn->d.otherName->type_id, 1);
        name = oid;
    }
    snprintf(buf, size, "(%s)", name);
    return buf;
}

static void san_trace_entry(const char* side, int index, const GENERAL_NAME* gn, const char* reason) {
    char typeText[160];
    /* The bracketed text follows the type name directly, giving "type=dns" or
       "type=othername(msUPN)". */
    qel_bt_msg("%s: index=%i type=%s%s reason='%s'", side, index, gen_name_type_name(gn->type),
               other_name_type_text(gn, typeText, sizeof typeText), reason);
}

/* The error entries of the unmatched entries (first side 1, then side 2)
 * appended to *entries: their number, -1 on failure. */
static int san_report(const SAN_SIDE* a, const SAN_SIDE* b, uint64_t** entries) {
    int rc = -1;
    int count = 0;
    for (int i = 0; i < a->count; ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(a->names, i);
        /* A pair of equal type but different value gives one entry that carries both indexes. It
           is reported from side 1 only, which is why the loop over side 2 passes over everything
           that has a partner. */
        if (a->state[i] == SAN_TYPE_MATCHED) {
            san_trace_entry("Ext1", i, gn, "value not matched");
            count = QEL_OpenSSL_SetError_Compare(entries, (unsigned)i, QEL_ERRENTRY_REASON_VALUE,
                                                 (unsigned)a->partner[i], QEL_ERRENTRY_REASON_VALUE);
        } else if (a->state[i] == SAN_UNMATCHED) {
            san_trace_entry("Ext1", i, gn, "type not matched");
            count = QEL_OpenSSL_SetError_Compare(entries, (unsigned)i, QEL_ERRENTRY_REASON_UNEXPECTED,
                                                 QEL_ERRENTRY_IDX_ANY, 0);
        } else {
            continue;
        }
        QELINT_CHECK(count > 0, "QEL_OpenSSL_SetError_Compare");
    }
    for (int j = 0; j < b->count; ++j) {
        if (b->state[j] != SAN_UNMATCHED)
            continue;
        san_trace_entry("Ext2", j, sk_GENERAL_NAME_value(b->names, j), "type not matched");
        count =
            QEL_OpenSSL_SetError_Compare(entries, QEL_ERRENTRY_IDX_ANY, 0, (unsigned)j, QEL_ERRENTRY_REASON_UNEXPECTED);
        QELINT_CHECK(count > 0, "QEL_OpenSSL_SetError_Compare");
    }
    /* When all entries are equal no call was made, so this is 0 and *entries is untouched. */
    rc = count;
err:
    return rc;
}

/* Returns 0 when both lists hold the same names in whatever order, the number of error entries
   when they differ, and -1 on failure. The entries go to *errors, which the caller then owns; with
   errors NULL only the number is reported. */
int QEL_X509Ext_SubjectAltName_Compare(const X509_EXTENSION* ext1, const X509_EXTENSION* ext2, uint64_t** errors) {
    QELINT_ENTER();
    int rc = -1;
    GENERAL_NAMES* names1 = NULL;
    GENERAL_NAMES* names2 = NULL;
    uint64_t* entries = NULL;
    /* Zeroed before the first check, since err frees both sides however early the function fails. */
    SAN_SIDE side1 = {0}, side2 = {0};
    if (errors != NULL)
        *errors = NULL;
    QELINT_CHECK(ext1 != NULL && ext2 != NULL, "parametry funkce");
    QELINT_CHECK(ext_nid(ext1) == NID_subject_alt_name, "parametry funkce -'ext1' neobsahuje %s", "subjectAltName");
    QELINT_CHECK(ext_nid(ext2) == NID_subject_alt_name, "parametry funkce -'ext2' neobsahuje %s", "subjectAltName");
    if ((names1 = ext_decode(ext1, ASN1_ITEM_rptr(GENERAL_NAMES))) == NULL ||
        (names2 = ext_decode(ext2, ASN1_ITEM_rptr(GENERAL_NAMES))) == NULL)
        goto err;
    san_side_init(&side1, names1);
    san_side_init(&side2, names2);
    qel_bt_msg("pocet polozek v datech Ext#1: %i", side1.count);
    qel_bt_msg("pocet polozek v datech Ext#2: %i", side2.count);
    san_match(&side1, &side2);
    int count = san_report(&side1, &side2, &entries);
    if (count < 0)
        goto err;
    qel_bt_msg("pocet nesparovanych polozek: %i", count);
    if (errors != NULL) {
        *errors = entries;
        entries = NULL;
    }
    rc = count;
err:
    /* Frees the entries when the caller did not ask for them or when san_report failed partway. */
    free(entries);
    san_side_free(&side2);
    san_side_free(&side1);
    GENERAL_NAMES_free(names2);
    GENERAL_NAMES_free(names1);
    QELINT_EXIT(rc);
}

/* Returns the entry's GEN_ value, or -1 for a NULL list or an index out of range. 0 is a valid
   answer, GEN_OTHERNAME, so compare with -1. */
int QEL_X509Ext_GeneralNames_GetDataType(const struct stack_st_GENERAL_NAME* names, int index) {
    QELINT_ENTER();
    int type = -1;
    QELINT_CHECK(names != NULL && index >= 0 && index < sk_GENERAL_NAME_num(names), "parametry funkce");
    type = sk_GENERAL_NAME_value(names, index)->type;
err:
    QELINT_EXIT(type);
}

int QEL_X509Ext_GeneralNames_GetOthernameOidAsNid(const struct stack_st_GENERAL_NAME* names, int index) {
    QELINT_ENTER();
    int nid = -1;
    QELINT_CHECK(names != NULL && index >= 0 && index < sk_GENERAL_NAME_num(names), "parametry funkce");
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, index);
    /* NID_undef covers two cases: the entry is no other name, or its OID is not registered with
       OpenSSL. Only bad parameters give -1. */
    nid = gn->type == GEN_OTHERNAME ? OBJ_obj2nid(gn->d.otherName->type_id) : NID_undef;
err:
    QELINT_EXIT(nid);
}

/* A distribution point whose full name is the one URI. */
static DIST_POINT* uri_dist_point(const char* uri) {
    DIST_POINT* point = DIST_POINT_new();
    DIST_POINT_NAME* dpname = DIST_POINT_NAME_new();
    GENERAL_NAMES* fullname = GENERAL_NAMES_new();
    GENERAL_NAME* gn = a2i_GENERAL_NAME(NULL, NULL, NULL, GEN_URI, uri, 0);
    /* Nothing is linked until all the parts exist, so each one can be freed on its own here
       without a double free. A failed push leaves gn outside the list. */
    if (point == NULL || dpname == NULL || fullname == NULL || gn == NULL || !sk_GENERAL_NAME_push(fullname, gn)) {
        GENERAL_NAME_free(gn);
        GENERAL_NAMES_free(fullname);
        DIST_POINT_NAME_free(dpname);
        DIST_POINT_free(point);
        return NULL;
    }
    /* Type 0 selects the fullname member of the union; 1 would select the name relative to the CRL
       issuer. After these assignments the point owns the whole chain. */
    dpname->type = 0;
    dpname->name.fullname = fullname;
    point->distpoint = dpname;
    return point;
}

/* Compares the DER encodings, so the whole point counts: one with the same URI and also a reasons
   field or a CRL issuer is different. A point that fails to encode equals nothing. */
static int same_dist_point(const DIST_POINT* a, const DIST_POINT* b) {
    unsigned char *da = NULL, *db = NULL;
    int la = i2d_DIST_POINT(a, &da), lb = i2d_DIST_POINT(b, &db);
    int same = la > 0 && la == lb && memcmp(da, db, (size_t)la) == 0;
    OPENSSL_free(da);
    OPENSSL_free(db);
    return same;
}

/* Adds the URI as a distribution point of its own. If an identical point is there already, the
   list is encoded again unchanged, so the caller still gets a new extension and not NULL. */
X509_EXTENSION* QEL_X509Ext_CRLDistributionPoints_AddURI(const X509_EXTENSION* ext, const char* uri) {
    QELINT_ENTER();
    X509_EXTENSION* result = NULL;
    CRL_DIST_POINTS* points = NULL;
    DIST_POINT* point = NULL;
    if (uri == NULL) {
        qel_bt_msg("parametry funkce");
        goto err;
    }
    qel_bt_msg("URI: '%s'", uri);
    QELINT_CHECK(ext == NULL || ext_nid(ext) == NID_crl_distribution_points,
                 "parametry funkce -'x509ext' neobsahuje %s", "crlDistributionPoints");
    QELINT_CHECK_OSSL((point = uri_dist_point(uri)) != NULL);
    if (ext == NULL) {
        qel_bt_msg("URI se bude pridavat do nove rozsirene polozky certifikatu");
        QELINT_CHECK_OSSL((points = CRL_DIST_POINTS_new()) != NULL);
    } else {
        qel_bt_msg("URI se bude pridavat do existujici rozsirene polozky certifikatu");
        if ((points = ext_decode(ext, ASN1_ITEM_rptr(CRL_DIST_POINTS))) == NULL)
            goto err;
    }
    int present = 0;
    for (int i = 0; i < sk_DIST_POINT_num(points) && !present; ++i)
        present = same_dist_point(sk_DIST_POINT_value(points, i), point);
    if (present) {
        qel_bt_msg("rozsirena polozka certifikatu jiz URI obsahuje");
    } else {
        QELINT_CHECK_OSSL(sk_DIST_POINT_push(points, point));
        /* The list owns the point now. When the point was already present, it stays set and is
           freed below. */
        point = NULL;
        qel_bt_msg("URI pridano do rozsirene polozky certifikatu");
    }
    result = QELint_X509Ext_CreateFromItem(NID_crl_distribution_points, ASN1_ITEM_rptr(CRL_DIST_POINTS), points);
err:
    DIST_POINT_free(point);
    CRL_DIST_POINTS_free(points);
    QELINT_EXIT(result);
}

/* Stores the index of the first policy whose dotted OID equals the text or, with regex set,
   matches the pattern. Finding nothing is no failure: it returns 0 with *index at -1, while -1 is
   returned for bad parameters, undecodable data or a failed match. */
int QEL_X509Ext_CertificatePolicies_FindPolicy(const X509_EXTENSION* ext, const char* oidOrPattern, int regex,
                                               int* index) {
    QELINT_ENTER();
    int rc = -1;
    CERTIFICATEPOLICIES* policies = NULL;
    qel_bt_msg("cp_oid=%s regex=%i", oidOrPattern ? oidOrPattern : "(null)", regex);
    QELINT_CHECK(ext != NULL && oidOrPattern != NULL && index != NULL, "parametr funkce je NULL");
    *index = -1;
    if ((policies = ext_decode(ext, ASN1_ITEM_rptr(CERTIFICATEPOLICIES))) == NULL)
        goto err;
    int count = sk_POLICYINFO_num(policies);
    qel_bt_msg("pocet CP: %i", count);
    for (int i = 0; i < count && *index < 0; ++i) {
        char oid[256];
        int n = OBJ_obj2txt(oid, sizeof oid, sk_POLICYINFO_value(policies, i)->policyid, 1);
        if (n <= 0 || n >= (int)sizeof oid)
            oid[0] = '\0';
        qel_bt_msg("CP#%i=%s", i, oid);
        /* Both branches use the same convention: 0 is a match, a positive value is none and a
           negative one is an error. */
        int matches = regex ? QELint_ReqExMatch(oid, oidOrPattern) : strcmp(oid, oidOrPattern) == 0 ? 0 : 1;
        if (matches < 0)
            goto err;
        if (matches == 0)
            *index = i;
    }
    qel_bt_msg("found_index=%i", *index);
    rc = 0;
err:
    CERTIFICATEPOLICIES_free(policies);
    QELINT_EXIT(rc);
}

/* Returns 1 when the usage is listed, 0 when it is not and -1 on failure. A non-NULL oidText
   replaces nid. The comparison is exact, so an anyExtendedKeyUsage entry counts only when that
   usage itself is asked for. */
int QEL_X509Ext_ExtendedKeyUsage_IsSet(const X509_EXTENSION* ext, const char* oidText, int nid) {
    QELINT_ENTER();
    int found = -1;
    EXTENDED_KEY_USAGE* eku = NULL;
    QELINT_CHECK(ext != NULL, "parametr funkce");
    if (oidText != NULL)
        nid = OBJ_txt2nid(oidText);
    /* An OID that OpenSSL does not know ends here with -1, not 0. The check also matters for the
       loop below, where unknown usages in the list have NID_undef and would equal an undefined
       nid. */
    QELINT_CHECK(nid != NID_undef, "parametr funkce obsahuje neznamy OID '%s'", oidText ? oidText : "");
    if ((eku = ext_decode(ext, ASN1_ITEM_rptr(EXTENDED_KEY_USAGE))) == NULL)
        goto err;
    found = 0;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku) && !found; ++i)
        found = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == nid;
err:
    EXTENDED_KEY_USAGE_free(eku);
    QELINT_EXIT(found);
}
