// requires: qel_openssl
// Extension functions over arbitrary extension data: the bytes are taken as
// the value of a subjectAltName, a crlDistributionPoints, a
// certificatePolicies and an extendedKeyUsage extension.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509ext.h"

namespace {

using ExtPtr = qelssl::Owner<X509_EXTENSION>;
using ErrorsPtr = qelssl::MallocOwner<uint64_t>;

// Stores the bytes unparsed as the value of a non-critical extension, so malformed DER reaches the
// functions called later. X509_EXTENSION_create_by_NID copies the octet string, which is why
// octets can be freed on return. The result is empty when an allocation fails.
ExtPtr Make(int nid, const uint8_t* data, size_t size) {
    qelssl::Owner<ASN1_OCTET_STRING> octets(ASN1_OCTET_STRING_new());
    ExtPtr ext;
    if (octets && ASN1_OCTET_STRING_set(octets.get(), data, static_cast<int>(size)))
        ext.reset(X509_EXTENSION_create_by_NID(nullptr, nid, 0, octets.get()));
    return ext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs above 1048576 bytes are skipped, which also keeps the cast to int in Make lossless.
    if (size > 1 << 20)
        return 0;
    ExtPtr san = Make(NID_subject_alt_name, data, size);
    if (san == nullptr)
        return 0;
    // GeneralName types run from 0 (GEN_OTHERNAME) to 8 (GEN_RID), so -1 and 9 probe just outside
    // both ends.
    for (int type = -1; type <= 9; ++type) {
        qelssl::MallocTextList texts(QEL_X509Ext_SubjectAltName_GetData(
            san.get(), type, type == GEN_OTHERNAME ? "1.3.6.1.4.1.97531.4.6" : nullptr));
    }
    // The loop pairs GEN_OTHERNAME with an OID; this call covers the same type without one.
    qelssl::MallocTextList otherNames(QEL_X509Ext_SubjectAltName_GetData(san.get(), GEN_OTHERNAME, nullptr));
    otherNames.reset();
    qelssl::Deleter{}(QEL_X509Ext_SubjectAltName_GetDirectoryName(san.get()));

    uint64_t* errors = nullptr;
    int self = QEL_X509Ext_SubjectAltName_Compare(san.get(), san.get(), &errors);
    ErrorsPtr selfErrors(errors);
    selfErrors.reset();
    if (self > 0)
        abort();  // a list never differs from itself
    ExtPtr added(QEL_X509Ext_SubjectAltName_AddEmail(san.get(), "a@b.cz"));
    if (added != nullptr) {
        // selfErrors has already freed the array this pointer held. Were the next call to leave it
        // untouched, addedErrors would free that array again.
        errors = nullptr;
        QEL_X509Ext_SubjectAltName_Compare(san.get(), added.get(), &errors);
        ErrorsPtr addedErrors(errors);
    }
    added.reset();

    ExtPtr crldp = Make(NID_crl_distribution_points, data, size);
    qelssl::Deleter{}(QEL_X509Ext_CRLDistributionPoints_AddURI(crldp.get(), "http://a.cz/1.crl"));
    crldp.reset();

    int index = 0;
    ExtPtr policies = Make(NID_certificate_policies, data, size);
    // The anchored pattern with escaped dots goes with flag 1, the plain dotted OID below with 0.
    QEL_X509Ext_CertificatePolicies_FindPolicy(policies.get(), "^1\\.3\\.6\\.1\\.4\\.1\\.97531\\.", 1, &index);
    QEL_X509Ext_CertificatePolicies_FindPolicy(policies.get(), "1.2.3.4", 0, &index);
    policies.reset();

    ExtPtr eku = Make(NID_ext_key_usage, data, size);
    QEL_X509Ext_ExtendedKeyUsage_IsSet(eku.get(), nullptr, NID_client_auth);
    return 0;
}
