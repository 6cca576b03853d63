// requires: qel_openssl
// Extension functions over arbitrary extension data: the bytes are taken as
// the value of a subjectAltName, a crlDistributionPoints, a
// certificatePolicies and an extendedKeyUsage extension.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_x509ext.h"

namespace {

X509_EXTENSION* Make(int nid, const uint8_t* data, size_t size) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    X509_EXTENSION* ext = nullptr;
    if (octets && ASN1_OCTET_STRING_set(octets, data, static_cast<int>(size)))
        ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, octets);
    ASN1_OCTET_STRING_free(octets);
    return ext;
}

void FreeTexts(char** texts) {
    if (texts == nullptr)
        return;
    for (char** p = texts; *p; ++p)
        free(*p);
    free(texts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    X509_EXTENSION* san = Make(NID_subject_alt_name, data, size);
    if (san == nullptr)
        return 0;
    for (int type = -1; type <= 9; ++type)
        FreeTexts(
            QEL_X509Ext_SubjectAltName_GetData(san, type, type == GEN_OTHERNAME ? "1.3.6.1.4.1.97531.4.6" : nullptr));
    FreeTexts(QEL_X509Ext_SubjectAltName_GetData(san, GEN_OTHERNAME, nullptr));
    X509_NAME_free(QEL_X509Ext_SubjectAltName_GetDirectoryName(san));

    uint64_t* errors = nullptr;
    int self = QEL_X509Ext_SubjectAltName_Compare(san, san, &errors);
    free(errors);
    if (self > 0)
        abort();  // a list never differs from itself
    X509_EXTENSION* added = QEL_X509Ext_SubjectAltName_AddEmail(san, "a@b.cz");
    if (added != nullptr) {
        QEL_X509Ext_SubjectAltName_Compare(san, added, &errors);
        free(errors);
        X509_EXTENSION_free(added);
    }

    X509_EXTENSION* crldp = Make(NID_crl_distribution_points, data, size);
    X509_EXTENSION_free(QEL_X509Ext_CRLDistributionPoints_AddURI(crldp, "http://a.cz/1.crl"));
    X509_EXTENSION_free(crldp);

    int index = 0;
    X509_EXTENSION* policies = Make(NID_certificate_policies, data, size);
    QEL_X509Ext_CertificatePolicies_FindPolicy(policies, "^1\\.3\\.6\\.1\\.4\\.1\\.97531\\.", 1, &index);
    QEL_X509Ext_CertificatePolicies_FindPolicy(policies, "1.2.3.4", 0, &index);
    X509_EXTENSION_free(policies);

    X509_EXTENSION* eku = Make(NID_ext_key_usage, data, size);
    QEL_X509Ext_ExtendedKeyUsage_IsSet(eku, nullptr, NID_client_auth);
    X509_EXTENSION_free(eku);
    X509_EXTENSION_free(san);
    return 0;
}
