#pragma once
/* The authority's objects and the ETSI QC-statement and PSD2 objects,
 * created in OpenSSL at run time (OBJ_create).
 *
 * Their NIDs are handed out by OpenSSL when they are created and differ from
 * process to process: code asks QEL_NID(...) / QEL_Obj_Nid() and never
 * compares with a number. The ETSI and PSD2 objects have the short name
 * equal to the long name. */
#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QEL_OBJ_ID {
    /* ETSI QC statements, QC types, TSTS and PSD2 (short name = long name) */
    QEL_OBJ_id_qcs_pkixQCSyntax_v2,        /* 1.3.6.1.5.5.7.11.2 */
    QEL_OBJ_id_etsi,                       /* 0.4.0 */
    QEL_OBJ_id_etsi_qcs,                   /* 0.4.0.1862.1 */
    QEL_OBJ_id_etsi_qcs_QcCompliance,      /* 0.4.0.1862.1.1 */
    QEL_OBJ_id_etsi_qcs_QcLimitValue,      /* 0.4.0.1862.1.2 */
    QEL_OBJ_id_etsi_qcs_QcRetentionPeriod, /* 0.4.0.1862.1.3 */
    QEL_OBJ_id_etsi_qcs_QcSSCD,            /* 0.4.0.1862.1.4 */
    QEL_OBJ_id_etsi_qcs_QcPDS,             /* 0.4.0.1862.1.5 */
    QEL_OBJ_id_etsi_qcs_QcType,            /* 0.4.0.1862.1.6 */
    QEL_OBJ_id_etsi_qct_esign,             /* 0.4.0.1862.1.6.1 */
    QEL_OBJ_id_etsi_qct_eseal,             /* 0.4.0.1862.1.6.2 */
    QEL_OBJ_id_etsi_qct_web,               /* 0.4.0.1862.1.6.3 */
    QEL_OBJ_id_etsi_tsts,                  /* 0.4.0.19422.1 */
    QEL_OBJ_id_etsi_tsts_EuQCompliance,    /* 0.4.0.19422.1.1 */
    QEL_OBJ_etsi_psd2_roles,               /* 0.4.0.19495.1 */
    QEL_OBJ_id_etsi_psd2_qcStatement,      /* 0.4.0.19495.2 */
    QEL_OBJ_id_psd2_role_psp_as,           /* 0.4.0.19495.1.1 */
    QEL_OBJ_id_psd2_role_psp_pi,           /* 0.4.0.19495.1.2 */
    QEL_OBJ_id_psd2_role_psp_ai,           /* 0.4.0.19495.1.3 */
    QEL_OBJ_id_psd2_role_psp_ic,           /* 0.4.0.19495.1.4 */
    /* The authority's and others' objects */
    QEL_OBJ_CommonPkiCertHash,             /* 1.3.36.8.3.13 */
    QEL_OBJ_eOP_KeyOriginProof,            /* 1.2.203.7064.1.1.12.20180406 */
    QEL_OBJ_QelSmartCardInfo,              /* 1.3.6.1.4.1.97531.4.1 */
    QEL_OBJ_QelSmartCardInfoQscd35,        /* 1.3.6.1.4.1.97531.4.8 */
    QEL_OBJ_QelSmartCardInfoQscd37,        /* 1.3.6.1.4.1.97531.4.10 */
    QEL_OBJ_QelServiceQscdInfo,            /* 1.3.6.1.4.1.97531.4.9 */
    QEL_OBJ_QelServiceQscdInfoV2,          /* 1.3.6.1.4.1.97531.4.11 */
    QEL_OBJ_QelProofRelatedDataRemoteSign, /* 1.3.6.1.4.1.97531.4.11.1 */
    QEL_OBJ_QelCertInterconnection,        /* 1.3.6.1.4.1.97531.4.7 */
    QEL_OBJ_QelCryptoServiceProvider,      /* 1.3.6.1.4.1.97531.4.2 */
    QEL_OBJ_QelDocumentHashes,             /* 1.3.6.1.4.1.97531.4.12 */
    QEL_OBJ_QelTandorId,                   /* 1.3.6.1.4.1.97531.4.3 */
    QEL_OBJ_QelRaId,                       /* 1.3.6.1.4.1.97531.4.4 */
    QEL_OBJ_QelMobileSignature,            /* 1.3.6.1.4.1.97531.4.5 */
    QEL_OBJ_QelUserId,                     /* 1.3.6.1.4.1.97531.4.6 */
    QEL_OBJ_QelStatements,                 /* 1.3.6.1.4.1.97531.5 */
    QEL_OBJ_expiredCertsOnCRL,             /* 2.5.29.60 */
    QEL_OBJ_MpsvIds,                       /* 1.3.6.1.4.1.11801.2.3 */
    QEL_OBJ_MpsvIk,                        /* 1.3.6.1.4.1.11801.2.1 */
    QEL_OBJ_msDocumentSigning,             /* 1.3.6.1.4.1.311.10.3.12 */
    QEL_OBJ_COUNT
} QEL_OBJ_ID;

/* Registers all objects with OpenSSL (the ETSI and PSD2 objects first, then
 * the authority's in their fixed order). An object that OpenSSL knows
 * already with the same OID and names counts as registered, so the call
 * succeeds again after QEL_OpenSSL_Crypto_Cleanup. 0, or -1 at the first
 * object that cannot be created (its OID is known under other names, or one
 * of its names is taken); the objects before it stay registered. */
QEL_OPENSSL_EXPORT int QEL_Obj_AddAll(void);

/* NID of the object (registering the objects first when needed), or -1
 * when it cannot be registered; never NID_undef. */
QEL_OPENSSL_EXPORT int QEL_Obj_Nid(QEL_OBJ_ID id);
#define QEL_NID(name) QEL_Obj_Nid(QEL_OBJ_##name)

/* Dotted OID text, short name (NULL when it has none) and long name. NULL
 * for an id outside the table. */
QEL_OPENSSL_EXPORT const char* QEL_Obj_Oid(QEL_OBJ_ID id);
QEL_OPENSSL_EXPORT const char* QEL_Obj_ShortName(QEL_OBJ_ID id);
QEL_OPENSSL_EXPORT const char* QEL_Obj_LongName(QEL_OBJ_ID id);

/* Name of an object given as dotted OID or name: its long name when
 * long_name is non-zero, else its short name; the other name when the
 * preferred one is absent. Text that OpenSSL cannot resolve comes back
 * unchanged (the same pointer); NULL gives NULL. The result is OpenSSL's
 * string or the input: never free it. */
QEL_OPENSSL_EXPORT const char* QEL_Obj_Oid2Name(const char* object, int long_name);

#ifdef __cplusplus
}
#endif
