#pragma once
/* Functions over X.509 extensions: subject alternative names, general-name
 * lists, CRL distribution points, certificate policies and extended key
 * usages.
 *
 * An extension given as input is never changed or released. A function
 * that "adds" returns a new, non-critical extension built from the old
 * one's value plus the new item; the caller owns both. Texts handed out
 * are calloc'ed and terminated (release with free). */
#include <stdint.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct stack_st_GENERAL_NAME;

/* General-name types (OpenSSL's numbers). */
#define QEL_GENNAME_OTHERNAME 0
#define QEL_GENNAME_EMAIL 1
#define QEL_GENNAME_DNS 2
#define QEL_GENNAME_X400 3
#define QEL_GENNAME_DIRNAME 4
#define QEL_GENNAME_EDIPARTY 5
#define QEL_GENNAME_URI 6
#define QEL_GENNAME_IP 7
#define QEL_GENNAME_RID 8

/* The named bits of KeyUsage (RFC 5280, 4.2.1.3), digitalSignature (0) to
 * decipherOnly (8), and OpenSSL's KU_ value of each. */
#define QEL_KEY_USAGE_BIT_COUNT 9

/* The KU_ value of named bit `bit`, 0 for another bit. */
static inline unsigned int QEL_KeyUsage_Value(int bit) {
    static const unsigned int values[QEL_KEY_USAGE_BIT_COUNT] = {
        KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT, KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,
        KU_KEY_CERT_SIGN,     KU_CRL_SIGN,        KU_ENCIPHER_ONLY,    KU_DECIPHER_ONLY};
    return bit >= 0 && bit < QEL_KEY_USAGE_BIT_COUNT ? values[bit] : 0u;
}

/* The named bit of a KU_ value, -1 for any other value. */
static inline int QEL_KeyUsage_Bit(unsigned int value) {
    for (int bit = 0; bit < QEL_KEY_USAGE_BIT_COUNT; ++bit) {
        if (QEL_KeyUsage_Value(bit) == value)
            return bit;
    }
    return -1;
}

/* New subjectAltName with an other-name appended: `oidText` is the type as
 * dotted OID (names are refused), `value` becomes a UTF8String. `ext` may be
 * NULL (new list) or a subjectAltName extension. */
QEL_OPENSSL_EXPORT X509_EXTENSION* QEL_X509Ext_SubjectAltName_AddOtherName(const X509_EXTENSION* ext,
                                                                           const char* oidText, const char* value);

/* New subjectAltName with an e-mail address appended. */
QEL_OPENSSL_EXPORT X509_EXTENSION* QEL_X509Ext_SubjectAltName_AddEmail(const X509_EXTENSION* ext, const char* address);

/* The values of the entries of one general-name type (other-name, e-mail,
 * DNS, URI or IP address) as a NULL-terminated array of texts; for
 * other-names `othernameOid` (dotted OID, optional) selects the type.
 * IP addresses: dotted decimal, or eight upper-case hex groups without
 * leading zeros joined by ':'; another length gives an empty text. Release
 * every text and the array with free. NULL on failure. */
QEL_OPENSSL_EXPORT char** QEL_X509Ext_SubjectAltName_GetData(const X509_EXTENSION* ext, int type,
                                                             const char* othernameOid);

/* Copy of the first directory-name entry, or NULL. */
QEL_OPENSSL_EXPORT X509_NAME* QEL_X509Ext_SubjectAltName_GetDirectoryName(const X509_EXTENSION* ext);

/* Compares two subjectAltName extensions entry by entry. Returns the number
 * of differences (0 when both hold the same names), -1 on error. When
 * `errors` is given it receives the comparison error entries (see
 * qel_errentry.h; NULL when there are none): an entry whose type occurs on
 * the other side with another value gives (i, value, j, value), an entry
 * without a partner of its type gives (i, unexpected, ANY, 0) or
 * (ANY, 0, j, unexpected). */
QEL_OPENSSL_EXPORT int QEL_X509Ext_SubjectAltName_Compare(const X509_EXTENSION* ext1, const X509_EXTENSION* ext2,
                                                          uint64_t** errors);

/* Type number of entry `index`, -1 for a NULL list or an index outside. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_GeneralNames_GetDataType(const struct stack_st_GENERAL_NAME* names, int index);

/* NID of the other-name type of entry `index` (0 when OpenSSL does not know
 * it or the entry is no other-name), -1 as above. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_GeneralNames_GetOthernameOidAsNid(const struct stack_st_GENERAL_NAME* names,
                                                                     int index);

/* New crlDistributionPoints extension with a distribution point for `uri`
 * appended unless an equal point is present. `ext` may be NULL. */
QEL_OPENSSL_EXPORT X509_EXTENSION* QEL_X509Ext_CRLDistributionPoints_AddURI(const X509_EXTENSION* ext, const char* uri);

/* Looks for a certificate policy: `oidOrPattern` is compared exactly with
 * each policy OID (`regex` 0) or matched as POSIX extended regular
 * expression anywhere in it (`regex` non-zero). *index gets the index of
 * the first policy found, -1 when none. Returns 0, -1 on error. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_CertificatePolicies_FindPolicy(const X509_EXTENSION* ext, const char* oidOrPattern,
                                                                  int regex, int* index);

/* 1 when the extended key usage lists the purpose (`oidText`, a name or
 * dotted OID, when given, else `nid`), 0 when not, -1 on error. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_ExtendedKeyUsage_IsSet(const X509_EXTENSION* ext, const char* oidText, int nid);

#ifdef __cplusplus
}
#endif
