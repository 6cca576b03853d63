/* Registration of the layer's objects with OpenSSL and their NIDs. */
#include <pthread.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "internal/internal.h"
#include "qel_openssl/qel_obj.h"

typedef struct QEL_OBJ_DEF {
    const char* oid;
    const char* sn; /* NULL: known by its long name only */
    const char* ln;
} QEL_OBJ_DEF;

#define QEL_ETSI(oid, name) \
    { oid, name, name }

/* In the order of QEL_OBJ_ID. */
static const QEL_OBJ_DEF s_objects[QEL_OBJ_COUNT] = {
    QEL_ETSI("1.3.6.1.5.5.7.11.2", "id-qcs-pkixQCSyntax-v2"),
    QEL_ETSI("0.4.0", "id-etsi"),
    QEL_ETSI("0.4.0.1862.1", "id-etsi-qcs"),
    QEL_ETSI("0.4.0.1862.1.1", "id-etsi-qcs-QcCompliance"),
    QEL_ETSI("0.4.0.1862.1.2", "id-etsi-qcs-QcLimitValue"),
    QEL_ETSI("0.4.0.1862.1.3", "id-etsi-qcs-QcRetentionPeriod"),
    QEL_ETSI("0.4.0.1862.1.4", "id-etsi-qcs-QcSSCD"),
    QEL_ETSI("0.4.0.1862.1.5", "id-etsi-qcs-QcPDS"),
    QEL_ETSI("0.4.0.1862.1.6", "id-etsi-qcs-QcType"),
    QEL_ETSI("0.4.0.1862.1.6.1", "id-etsi-qct-esign"),
    QEL_ETSI("0.4.0.1862.1.6.2", "id-etsi-qct-eseal"),
    QEL_ETSI("0.4.0.1862.1.6.3", "id-etsi-qct-web"),
    QEL_ETSI("0.4.0.19422.1", "id-etsi-tsts"),
    QEL_ETSI("0.4.0.19422.1.1", "id-etsi-tsts-EuQCompliance"),
    QEL_ETSI("0.4.0.19495.1", "etsi-psd2-roles"),
    QEL_ETSI("0.4.0.19495.2", "id-etsi-psd2-qcStatement"),
    QEL_ETSI("0.4.0.19495.1.1", "id-psd2-role-psp-as"),
    QEL_ETSI("0.4.0.19495.1.2", "id-psd2-role-psp-pi"),
    QEL_ETSI("0.4.0.19495.1.3", "id-psd2-role-psp-ai"),
    QEL_ETSI("0.4.0.19495.1.4", "id-psd2-role-psp-ic"),
    {"1.3.36.8.3.13", NULL, "Common PKI CertHash"},
    {"1.2.203.7064.1.1.12.20180406", "eOP KeyOriginProof", "eOP Proof of the Origin of the Key"},
    {"1.3.6.1.4.1.97531.4.1", NULL, "QEL Smart Card Info (ST 3.0)"},
    {"1.3.6.1.4.1.97531.4.8", NULL, "QEL Smart Card Info QSCD (ST 3.5)"},
    {"1.3.6.1.4.1.97531.4.10", NULL, "QEL Smart Card Info QSCD (ST 3.7)"},
    {"1.3.6.1.4.1.97531.4.9", NULL, "QEL Service QSCD Info"},
    {"1.3.6.1.4.1.97531.4.11", NULL, "QEL Service QSCD Info V2"},
    {"1.3.6.1.4.1.97531.4.11.1", "QelProofRelatedDataRemoteSign",
     "QEL Service QSCD Info V2 Proof Related Data for Remote Sign"},
    {"1.3.6.1.4.1.97531.4.7", NULL, "QEL Certificates Interconnection"},
    {"1.3.6.1.4.1.97531.4.2", NULL, "QEL Crypto Service Provider"},
    {"1.3.6.1.4.1.97531.4.12", NULL, "QEL Document Hashes"},
    {"1.3.6.1.4.1.97531.4.3", NULL, "QEL Tandor ID"},
    {"1.3.6.1.4.1.97531.4.4", NULL, "QEL RA ID"},
    {"1.3.6.1.4.1.97531.4.5", NULL, "QEL Mobile Signature"},
    {"1.3.6.1.4.1.97531.4.6", NULL, "QEL User ID"},
    {"1.3.6.1.4.1.97531.5", NULL, "QEL Statements"},
    {"2.5.29.60", "expiredCertsOnCRL", "X509v3 Expired Certificates On CRL"},
    {"1.3.6.1.4.1.11801.2.3", NULL, "MPSV IDS"},
    {"1.3.6.1.4.1.11801.2.1", NULL, "MPSV IK"},
    {"1.3.6.1.4.1.311.10.3.12", "msDocumentSigning", "Microsoft Document Signing"},
};

int g_iQEL_Obj_AddOll = 0;

/* NIDs handed out by OpenSSL; 0 until the object is registered. The objects
 * stay in OpenSSL's table until the process ends, so the NIDs stay valid
 * across clean-up and start-up. */
static int s_nids[QEL_OBJ_COUNT];
static pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;

static int same_name(const char* a, const char* b) {
    if (a == NULL || b == NULL)
        return a == b;
    return strcmp(a, b) == 0;
}

/* NID of the object, created when OpenSSL does not know the OID yet; an OID
 * that is known with the same names counts as registered. NID_undef on
 * failure, with the reason in OpenSSL's error queue. OBJ_create refuses an
 * OID or a name that OpenSSL knows already and changes nothing then, so it
 * is tried first: in a fresh process it succeeds, and only a refusal needs
 * the lookup of what holds the OID. */
static int register_object(const QEL_OBJ_DEF* def) {
    ERR_set_mark();
    int created = OBJ_create(def->oid, def->sn, def->ln);
    if (created != NID_undef) {
        ERR_clear_last_mark();
        return created;
    }
    ERR_pop_to_mark();
    ASN1_OBJECT* object = OBJ_txt2obj(def->oid, 1);
    if (object == NULL)
        return NID_undef;
    int nid = OBJ_obj2nid(object);
    ASN1_OBJECT_free(object);
    if (nid != NID_undef) {
        /* Created by an earlier run in this process (or by someone else with
         * the same names): reuse it. */
        const char* sn = OBJ_nid2sn(nid);
        const char* ln = OBJ_nid2ln(nid);
        int snMatches = def->sn == NULL ? (sn == NULL || same_name(sn, def->ln)) : same_name(sn, def->sn);
        if (snMatches && same_name(ln, def->ln))
            return nid;
        ERR_raise_data(ERR_LIB_OBJ, OBJ_R_OID_EXISTS, "%s is known as %s (%s)", def->oid, sn != NULL ? sn : "-",
                       ln != NULL ? ln : "-");
        return NID_undef;
    }
    return OBJ_create(def->oid, def->sn, def->ln);
}

int QEL_Obj_AddAll(void) {
    QELINT_ENTER();
    int rc = -1;
    pthread_mutex_lock(&s_mutex);
    if (g_iQEL_Obj_AddOll) {
        qel_bt_msg("OID byla jiz pridana");
    } else {
        for (int i = 0; i < QEL_OBJ_COUNT; ++i) {
            int nid = register_object(&s_objects[i]);
            if (nid == NID_undef) {
                qel_bt_err_msg("OID=%s (%s)", s_objects[i].oid, s_objects[i].ln);
                QELINT_FAIL_OSSL();
            }
            s_nids[i] = nid;
        }
        g_iQEL_Obj_AddOll = 1;
    }
    rc = 0;
err:
    pthread_mutex_unlock(&s_mutex);
    QELINT_EXIT(rc);
}

int QELint_Obj_Ensure(void) {
    if (g_iQEL_Obj_AddOll)
        return 0;
    return QEL_Obj_AddAll();
}

int QEL_Obj_Nid(QEL_OBJ_ID id) {
    if ((int)id < 0 || id >= QEL_OBJ_COUNT)
        return -1;
    if (s_nids[id] == 0)
        QEL_Obj_AddAll();
    return s_nids[id] != 0 ? s_nids[id] : -1;
}

const char* QEL_Obj_Oid(QEL_OBJ_ID id) {
    return ((int)id >= 0 && id < QEL_OBJ_COUNT) ? s_objects[id].oid : NULL;
}

const char* QEL_Obj_ShortName(QEL_OBJ_ID id) {
    return ((int)id >= 0 && id < QEL_OBJ_COUNT) ? s_objects[id].sn : NULL;
}

const char* QEL_Obj_LongName(QEL_OBJ_ID id) {
    return ((int)id >= 0 && id < QEL_OBJ_COUNT) ? s_objects[id].ln : NULL;
}

const char* QEL_Obj_Oid2Name(const char* object, int long_name) {
    if (!g_iQEL_Obj_AddOll)
        (void)QEL_Obj_AddAll();
    if (object == NULL)
        return NULL;
    ERR_set_mark();
    int nid = OBJ_txt2nid(object);
    ERR_pop_to_mark();
    if (nid == NID_undef)
        return object;
    const char* sn = OBJ_nid2sn(nid);
    const char* ln = OBJ_nid2ln(nid);
    const char* first = long_name ? ln : sn;
    const char* second = long_name ? sn : ln;
    if (first != NULL)
        return first;
    if (second != NULL)
        return second;
    return object;
}
