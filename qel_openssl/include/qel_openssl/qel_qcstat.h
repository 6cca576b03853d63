#pragma once
/* QC statements (RFC 3739 qcStatements, ETSI EN 319 412-5, PSD2 of ETSI
 * TS 119 495): the ASN.1 types in their strict and tolerant forms, and the
 * functions that build and query statements and the extension.
 *
 * Statement infos are chosen by the statement's id. The ETSI and PSD2 ids
 * are objects created at run time (qel_obj.h); the types find them by
 * their run-time NIDs.
 *
 * Strict form (QC_STATEMENTS): QcPDS locations must be {IA5String url,
 * PrintableString language} and the PSD2 statement must match
 * ESI_PSD2_QC_TYPE, else the whole extension does not decode. Tolerant form
 * (QC_STATEMENTS_BADPDS): only the semantics information and QcType are
 * decoded; every other info, QcPDS and PSD2 included, stays a raw ASN.1
 * value. */
#include <openssl/asn1.h>
#include <openssl/safestack.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_asn1_decl.h"
#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SemanticsInformation ::= SEQUENCE { semanticsIdentifier OID OPTIONAL,
 * nameRegistrationAuthorities GeneralNames OPTIONAL } */
typedef struct SEMANTICS_INFO_st {
    ASN1_OBJECT* semanticsIdentifier;
    GENERAL_NAMES* nameRegistrationAuthorities;
} SEMANTICS_INFO;

/* PdsLocation ::= SEQUENCE { url IA5String, language PrintableString } */
typedef struct ESI_PDS_LOCATION_st {
    ASN1_IA5STRING* url;
    ASN1_PRINTABLESTRING* language;
} ESI_PDS_LOCATION;
DEFINE_STACK_OF(ESI_PDS_LOCATION)

/* QcType ::= SEQUENCE OF OBJECT IDENTIFIER (at least one type; a
 * statement with an empty list does not decode). */
typedef STACK_OF(ASN1_OBJECT) ESI_QC_TYPE;

/* RoleOfPSP ::= SEQUENCE { roleOfPspOid OID, roleOfPspName UTF8String } */
typedef struct ESI_ROLE_OF_PSP_st {
    ASN1_OBJECT* roleOfPspOid;
    ASN1_UTF8STRING* roleOfPspName;
} ESI_ROLE_OF_PSP;
DEFINE_STACK_OF(ESI_ROLE_OF_PSP)

/* PSD2QcType ::= SEQUENCE { rolesOfPSP SEQUENCE OF RoleOfPSP,
 * nCAName UTF8String, nCAId UTF8String } */
typedef struct ESI_PSD2_QC_TYPE_st {
    STACK_OF(ESI_ROLE_OF_PSP) * rolesOfPSP;
    ASN1_UTF8STRING* nCAName;
    ASN1_UTF8STRING* nCAId;
} ESI_PSD2_QC_TYPE;

/* QCStatement ::= SEQUENCE { statementId OID, statementInfo ANY DEFINED BY
 * statementId OPTIONAL }. The info member in use follows the id:
 * id-qcs-pkixQCSyntax-v1/-v2: semanticsInformation; id-etsi-qcs-QcPDS:
 * qcEuPDS; id-etsi-qcs-QcType: qcType; id-etsi-psd2-qcStatement: psd2QcType;
 * any other id: other. */
typedef struct QC_STATEMENT_st {
    ASN1_OBJECT* statementId;
    union {
        SEMANTICS_INFO* semanticsInformation;
        STACK_OF(ESI_PDS_LOCATION) * qcEuPDS;
        ESI_QC_TYPE* qcType;
        ESI_PSD2_QC_TYPE* psd2QcType;
        ASN1_TYPE* other;
    } statementInfo;
} QC_STATEMENT;
DEFINE_STACK_OF(QC_STATEMENT)
typedef STACK_OF(QC_STATEMENT) QC_STATEMENTS;

/* Tolerant form: the info is decoded for pkixQCSyntax-v1/-v2
 * (semanticsInformation) and QcType (qcType) only; any other id keeps it in
 * `other`. */
typedef struct QC_STATEMENT_BADPDS_st {
    ASN1_OBJECT* statementId;
    union {
        SEMANTICS_INFO* semanticsInformation;
        ESI_QC_TYPE* qcType;
        ASN1_TYPE* other;
    } statementInfo;
} QC_STATEMENT_BADPDS;
DEFINE_STACK_OF(QC_STATEMENT_BADPDS)
typedef STACK_OF(QC_STATEMENT_BADPDS) QC_STATEMENTS_BADPDS;

QEL_DECLARE_ASN1_FUNCTIONS(QC_STATEMENTS);
QEL_DECLARE_ASN1_FUNCTIONS(QC_STATEMENT);
QEL_DECLARE_ASN1_FUNCTIONS(SEMANTICS_INFO);
QEL_DECLARE_ASN1_FUNCTIONS(ESI_PDS_LOCATION);
QEL_DECLARE_ASN1_FUNCTIONS(ESI_QC_TYPE);
QEL_DECLARE_ASN1_FUNCTIONS(ESI_ROLE_OF_PSP);
QEL_DECLARE_ASN1_FUNCTIONS(ESI_PSD2_QC_TYPE);
QEL_DECLARE_ASN1_FUNCTIONS(QC_STATEMENTS_BADPDS);
QEL_DECLARE_ASN1_FUNCTIONS(QC_STATEMENT_BADPDS);

/* ---- Building statements ------------------------------------------------
 * Objects are named by their OpenSSL short names ("id-etsi-qcs-QcCompliance",
 * "id-etsi-qct-esign", "id-psd2-role-psp-as" ...). Results are new values
 * (QC_STATEMENT_free) or NULL. */

/* A statement with the id only (no info). */
QEL_OPENSSL_EXPORT QC_STATEMENT* QEL_X509Ext_QcStatement_StatementIdOnly_Create(const char* statement_sn);
/* A QcType statement with the one type. */
QEL_OPENSSL_EXPORT QC_STATEMENT* QEL_X509Ext_QcStatement_QcType_Create(const char* qctype_sn);
/* A PSD2 statement: the roles (NULL-terminated array of the short names of
 * the four PSD2 role objects, in order; empty for none), the competent
 * authority's name and identifier. Each role is written with its name of
 * ETSI TS 119 495 ("PSP_AS", "PSP_PI", "PSP_AI", "PSP_IC"). */
QEL_OPENSSL_EXPORT QC_STATEMENT* QEL_X509Ext_QcStatement_Psd2QcType_Create(const char* const* roles_sn,
                                                                           const char* nca_name, const char* nca_id);
/* Data of a PSD2 statement; each output optional: the roles' NIDs in order
 * ended by 0 (calloc'ed), the authority's name and identifier (calloc'ed
 * texts). 0, or -1 for a NULL statement or one with another id. A statement
 * without info gives 0 and leaves the outputs unset. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_QcStatement_Psd2QcType_GetData(const QC_STATEMENT* statement, int** roles,
                                                                  char** nca_name, char** nca_id);

/* ---- The qcStatements extension (NID_qcStatements, not critical) -------- */

/* A new extension holding the statements of `ext` (NULL: none) and then the
 * statement. Once appended, the statement belongs to the function (also when
 * a later step fails); when the function fails before that (NULL statement,
 * an extension of another kind or that does not decode) the caller keeps
 * it. NULL on failure. */
QEL_OPENSSL_EXPORT X509_EXTENSION* QEL_X509Ext_QcStatements_AddStatement(const X509_EXTENSION* ext,
                                                                         QC_STATEMENT* statement);
/* 1 when a statement with the id is present, 0 when not, -1 on error. The
 * id is `oid` (dotted OID or name) when given, else `nid`. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_QcStatements_IsSet(const X509_EXTENSION* ext, const char* oid, int nid);
/* NID of the QC type (the last type read: the statements and their type
 * lists are read in order), 0 when there is none, -1 on error. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_QcStatements_GetQcType(const X509_EXTENSION* ext);
/* The data of the last PSD2 statement (outputs as for
 * QEL_X509Ext_QcStatement_Psd2QcType_GetData). 0 also when there is none
 * (the outputs are left unset); -1 on error. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_QcStatements_GetPsd2QcType(const X509_EXTENSION* ext, int** roles, char** nca_name,
                                                              char** nca_id);

#ifdef __cplusplus
}
#endif
