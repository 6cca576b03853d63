/* The layer's extension-method registry: one method per NID, searched
 * before OpenSSL's methods. */
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "internal/internal.h"
#include "qel_ext_priv.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_x509ext_methods.h"

/* Keeps a fixed table of extension methods and uses it to find, decode, free and print extensions,
   falling back on OpenSSL's own methods. Registration copies a template into the block of its NID,
   notes an unchanging copy of it and can hand the block to OpenSSL, which stores the pointer;
   blocks therefore stay at their address. Decoding reports the unchanging copy, so a value can
   still be freed correctly after its block was replaced. The tables are plain static data without
   a lock, so registration has to be finished before other threads look up methods. */
enum { REGISTRY_SIZE = 32 };

/* The method blocks. A block keeps its NID once given one, so that a block
 * that OpenSSL's list still holds (after QEL_X509Ext_RemoveAll) is reused
 * for the same NID rather than joined by a second one. */
static X509V3_EXT_METHOD s_blocks[REGISTRY_SIZE];
/* Tells whether QEL_X509Ext_GetMethodByNid may return the block. Clearing it hides the block but
   keeps its NID and contents. */
static int s_active[REGISTRY_SIZE];
/* Blocks 0 to s_used - 1 have a NID. The number never goes down, as OpenSSL may still point to any
   of them. */
static int s_used = 0;

/* A block changes in place when another method replaces it (the strict and
 * the tolerant qcStatements method). A decoded value therefore names a copy
 * that never changes: one per distinct method, made when the method is
 * registered (lookups only read). */
enum { STABLE_SIZE = 2 * REGISTRY_SIZE };
static X509V3_EXT_METHOD s_stable[STABLE_SIZE];
static int s_stableUsed = 0;
/* The unchanging copy that matches each block's present contents, or NULL when s_stable had no
   room for it. */
static const X509V3_EXT_METHOD* s_blockStable[REGISTRY_SIZE];

/* Pointers are compared by address, so two methods whose usr_data point to different objects are
   distinct even if those objects hold the same. */
static int same_method(const X509V3_EXT_METHOD* a, const X509V3_EXT_METHOD* b) {
    return a->ext_nid == b->ext_nid && a->ext_flags == b->ext_flags && a->it == b->it && a->ext_new == b->ext_new &&
           a->ext_free == b->ext_free && a->d2i == b->d2i && a->i2d == b->i2d && a->i2s == b->i2s && a->s2i == b->s2i &&
           a->i2v == b->i2v && a->v2i == b->v2i && a->i2r == b->i2r && a->r2i == b->r2i && a->usr_data == b->usr_data;
}

/* The unchanging copy of the method, NULL when no room is left (not
 * reached with the layer's own methods). */
static const X509V3_EXT_METHOD* make_stable(const X509V3_EXT_METHOD* method) {
    /* Reusing an equal copy bounds the table when methods alternate: registering A, then B, then A
       again for one NID uses two entries, not three. */
    for (int i = 0; i < s_stableUsed; ++i) {
        if (same_method(&s_stable[i], method))
            return &s_stable[i];
    }
    if (s_stableUsed == STABLE_SIZE)
        return NULL;
    s_stable[s_stableUsed] = *method;
    return &s_stable[s_stableUsed++];
}

/* The unchanging copy of what a block holds now (other methods as they
 * are). */
static const X509V3_EXT_METHOD* stable_method(const X509V3_EXT_METHOD* method) {
    for (int i = 0; i < s_used; ++i) {
        /* The block is recognised by address and not by NID, because an OpenSSL method for the
           same NID has to be returned as it is. Without a copy the block itself is returned. */
        if (method == &s_blocks[i])
            return s_blockStable[i] != NULL ? s_blockStable[i] : method;
    }
    return method;
}

/* Registers the template under nid, whatever NID the template carries, and replaces an earlier
   method for that NID. Returns 0, or -1 for bad parameters, a full table or a refusal by OpenSSL. */
int QELint_X509Ext_RegisterMethod(const X509V3_EXT_METHOD* tmpl, int nid, int add_to_openssl) {
    if (tmpl == NULL || nid <= NID_undef) {
        qel_bt_err_msg("parametry funkce");
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < s_used; ++i) {
        /* Inactive blocks are searched as well, so a registration after QEL_X509Ext_RemoveAll gets
           its old block back. */
        if (s_blocks[i].ext_nid == nid) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        /* Only a new NID needs room; replacing a method still works when all 32 blocks are taken. */
        if (s_used == REGISTRY_SIZE) {
            qel_bt_err_msg("plny seznam metod (NID=%i)", nid);
            return -1;
        }
        slot = s_used++;
    }
    s_blocks[slot] = *tmpl;
    s_blocks[slot].ext_nid = nid;
    /* The blocks belong to the layer: X509V3_EXT_cleanup must not free them. */
    s_blocks[slot].ext_flags &= ~X509V3_EXT_DYNAMIC;
    /* Must follow the changes to the NID and the flags, since the copy is compared and stored with
       their final values. */
    s_blockStable[slot] = make_stable(&s_blocks[slot]);
    s_active[slot] = 1;
    qel_bt_msg("NID=%i (%s)", nid, OBJ_nid2ln(nid) ? OBJ_nid2ln(nid) : "?");
    if (add_to_openssl) {
        /* Already in OpenSSL's list: the copy above replaced it in place. */
        const X509V3_EXT_METHOD* known = X509V3_EXT_get_nid(nid);
        if (known != &s_blocks[slot] && !X509V3_EXT_add(&s_blocks[slot])) {
            QELINT_RECORD_OSSL();
            return -1;
        }
    }
    return 0;
}

int QEL_X509Ext_Method_Register(const X509V3_EXT_METHOD* method, int add_to_openssl) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(method != NULL, "parametry funkce");
    rc = QELint_X509Ext_RegisterMethod(method, method->ext_nid, add_to_openssl);
err:
    QELINT_EXIT(rc);
}

/* Only hides the blocks. QEL_X509Ext_GetMethodByNid then asks OpenSSL, which can still return a
   block that was added to its list. */
void QEL_X509Ext_RemoveAll(void) {
    QELINT_ENTER();
    for (int i = 0; i < s_used; ++i)
        s_active[i] = 0;
    QELINT_EXIT_VOID();
}

/* The layer's blocks come first, so they override OpenSSL's method for the same NID. The block
   returned may change with a later registration; code that keeps a method along with a value
   should take the one QEL_X509Ext_D2i reports. */
const X509V3_EXT_METHOD* QEL_X509Ext_GetMethodByNid(int nid) {
    if (nid < 0)
        return NULL;
    for (int i = 0; i < s_used; ++i) {
        if (s_active[i] && s_blocks[i].ext_nid == nid)
            return &s_blocks[i];
    }
    return X509V3_EXT_get_nid(nid);
}

const X509V3_EXT_METHOD* QEL_X509Ext_GetMethod(const X509_EXTENSION* ext) {
    if (ext == NULL)
        return NULL;
    int nid = OBJ_obj2nid(X509_EXTENSION_get_object((X509_EXTENSION*)ext));
    /* An OID unknown to OpenSSL has no NID to search by. */
    if (nid == NID_undef)
        return NULL;
    return QEL_X509Ext_GetMethodByNid(nid);
}

static void* decode_with(const X509V3_EXT_METHOD* method, const X509_EXTENSION* ext) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data((X509_EXTENSION*)ext);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    long length = ASN1_STRING_length(data);
    /* An ASN.1 item takes precedence over the old-style d2i function. QEL_X509Ext_FreeValue
       decides in the same order, so a value is freed by the counterpart of what decoded it. */
    if (method->it != NULL)
        return ASN1_item_d2i(NULL, &p, length, ASN1_ITEM_ptr(method->it));
    if (method->d2i != NULL)
        return method->d2i(NULL, &p, length);
    return NULL;
}

/* Decodes the extension with its registered method. The caller owns the value and frees it with
   QEL_X509Ext_FreeValue and the method reported here. On failure both the result and *method are
   NULL, which that function accepts. */
void* QEL_X509Ext_D2i(const X509_EXTENSION* ext, const X509V3_EXT_METHOD** method) {
    if (method != NULL)
        *method = NULL;
    const X509V3_EXT_METHOD* m = QEL_X509Ext_GetMethod(ext);
    if (m == NULL)
        return NULL;
    void* value = decode_with(m, ext);
    if (value != NULL && method != NULL)
        *method = stable_method(m);
    return value;
}

void QEL_X509Ext_FreeValue(const X509V3_EXT_METHOD* method, void* value) {
    if (method == NULL || value == NULL)
        return;
    if (method->it != NULL)
        ASN1_item_free(value, ASN1_ITEM_ptr(method->it));
    else if (method->ext_free != NULL)
        method->ext_free(value);
}

/* Extensions without a method, or whose data does not decode. */
static int print_unknown(BIO* out, const ASN1_OCTET_STRING* data, unsigned long flag, int indent, int supported) {
    const unsigned char* p = ASN1_STRING_get0_data(data);
    long length = ASN1_STRING_length(data);
    /* The flag chooses what to do with data that cannot be interpreted. The default prints nothing
       and returns 0, upon which QEL_X509Ext_PrintAll writes the raw string. */
    switch (flag & X509V3_EXT_UNKNOWN_MASK) {
    case X509V3_EXT_ERROR_UNKNOWN:
        BIO_printf(out, "%*s%s", indent, "", supported ? "<Parse Error>" : "<Not Supported>");
        return 1;
    case X509V3_EXT_PARSE_UNKNOWN:
        /* The -1 puts no limit on the number of bytes dumped. */
        return ASN1_parse_dump(out, p, length, indent, -1);
    case X509V3_EXT_DUMP_UNKNOWN:
        /* 1 printed, 0 not: X509V3_EXT_print itself returned the dump's byte
         * count up to 3.0.19 and 1 from 3.0.20 on. */
        return BIO_dump_indent(out, (const char*)p, (int)length, indent) > 0 ? 1 : 0;
    default:
        return 0;
    }
}

/* Prints the value through the first conversion the method offers: a single string, a list of name
   and value pairs, or direct output. Returns 1 when printed and 0 when not, also when the method
   offers none of them. */
int QEL_X509Ext_Print(BIO* out, const X509_EXTENSION* ext, unsigned long flag, int indent) {
    if (out == NULL || ext == NULL)
        return 0;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data((X509_EXTENSION*)ext);
    const X509V3_EXT_METHOD* method = QEL_X509Ext_GetMethod(ext);
    if (method == NULL)
        return print_unknown(out, data, flag, indent, 0);
    void* value = decode_with(method, ext);
    if (value == NULL)
        return print_unknown(out, data, flag, indent, 1);
    int ok = 1;
    if (method->i2s != NULL) {
        char* text = method->i2s(method, value);
        if (text == NULL) {
            ok = 0;
        } else {
            BIO_printf(out, "%*s%s", indent, "", text);
            OPENSSL_free(text);
        }
    } else if (method->i2v != NULL) {
        /* With NULL as the list, i2v starts a new one, which is freed here together with its
           entries. */
        STACK_OF(CONF_VALUE)* values = method->i2v(method, value, NULL);
        if (values == NULL) {
            ok = 0;
        } else {
            X509V3_EXT_val_prn(out, values, indent, method->ext_flags & X509V3_EXT_MULTILINE);
            sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
        }
    } else if (method->i2r != NULL) {
        ok = method->i2r(method, value, out, indent) ? 1 : 0;
    } else {
        ok = 0;
    }
    /* All the branches above meet here, so the value is freed also when its conversion failed. */
    QEL_X509Ext_FreeValue(method, value);
    return ok;
}

int QEL_X509Ext_PrintAll(BIO* out, const char* title, const STACK_OF(X509_EXTENSION) * exts, unsigned long flag,
                         int indent) {
    if (out == NULL)
        return 0;
    /* The count of a NULL list is -1, so a missing list and an empty one both succeed and print
       nothing, not even the title. */
    if (sk_X509_EXTENSION_num(exts) <= 0)
        return 1;
    if (title != NULL) {
        BIO_printf(out, "%*s%s:\n", indent, "", title);
        /* With indent 8 the title stands at column 8, the extension names at 12 and their values
           at 16. Without a title the names stay at 8. */
        indent += 4;
    }
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        /* With indent 0 the call would write 0 bytes, which the test would take for a write error. */
        if (indent > 0 && BIO_printf(out, "%*s", indent, "") <= 0)
            return 0;
        i2a_ASN1_OBJECT(out, X509_EXTENSION_get_object(ext));
        if (BIO_printf(out, ": %s\n", X509_EXTENSION_get_critical(ext) ? "critical" : "") <= 0)
            return 0;
        /* An extension that could not be printed does not end the listing; its raw data is written
           instead. */
        if (!QEL_X509Ext_Print(out, ext, flag, indent + 4)) {
            BIO_printf(out, "%*s", indent + 4, "");
            ASN1_STRING_print(out, X509_EXTENSION_get_data(ext));
        }
        if (BIO_write(out, "\n", 1) <= 0)
            return 0;
    }
    return 1;
}

int QEL_X509Ext_AddAll(void) {
    QELINT_ENTER();
    /* The result is dropped here because QELint_X509Ext_AddObjectMethod ensures the objects again
       and returns -1 if that fails. */
    if (!g_iQEL_Obj_AddOll)
        (void)QELint_Obj_Ensure();
    /* Run in this order up to the first result other than 0, which is returned. Methods registered
       before that point stay registered. */
    int (*const registrations[])(void) = {
        QEL_X509Ext_CommonPkiCertHash_Add, QEL_X509Ext_ExpiredCertsOnCRL_Add,  QEL_X509Ext_QelCertInterconnection_Add,
        QEL_X509Ext_QelStatements_Add,     QEL_X509Ext_QelMobileSignature_Add, QEL_X509Ext_QelTandorId_Add,
        QEL_X509Ext_QcStatements_Add,      QEL_X509Ext_SubjectAltName_Add,
    };
    int rc = 0;
    for (size_t i = 0; i < sizeof registrations / sizeof registrations[0] && rc == 0; ++i)
        rc = registrations[i]();
    QELINT_EXIT(rc);
}

/* Takes the layer's object number and looks up its NID, so the template need not contain one. The
   method is also added to OpenSSL's list. */
int QELint_X509Ext_AddObjectMethod(const X509V3_EXT_METHOD* tmpl, int object_id) {
    if (QELint_Obj_Ensure() != 0)
        return -1;
    int nid = QEL_Obj_Nid((QEL_OBJ_ID)object_id);
    if (nid <= NID_undef) {
        /* The registration of the objects has recorded why. */
        qel_bt_err_msg("QEL_Obj_Nid(%d)", object_id);
        return -1;
    }
    return QELint_X509Ext_RegisterMethod(tmpl, nid, 1);
}
