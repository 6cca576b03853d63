// requires: QELCrypt2
// The ATS hash index attributes decoding outside bytes: the first byte
// chooses version 1, 2 or 3, the rest is the DER Attribute. Failures only
// as CryptException; a decoded index keeps its algorithm and lists in a
// copy, checks against empty validation data as the lists say (an empty
// list passes, any entry fails with its list's code), and records nothing
// for items it does not list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <openssl/err.h>

#include "QELCrypt2/ATSHashIndexAttribute.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELOcsp2/OcspResponse.h"
#include "crypt_fuzz.h"

namespace {

using namespace QELCrypt2Lib;

template <class Index>
void Check(const unsigned char* data, size_t size) {
    Index index;
    try {
        index.Decode(qelstd::QELArray<unsigned char>(data, size));
    } catch (const CryptException&) {
        return;
    }
    const Index copy(index);
    if (copy.GetHashAlgorithm() != index.GetHashAlgorithm() ||
        copy.GetCertificatesHashIndex().GetSize() != index.GetCertificatesHashIndex().GetSize() ||
        copy.GetCrlsHashIndex().GetSize() != index.GetCrlsHashIndex().GetSize() ||
        copy.GetUnsignedAttrValuesHashIndex().GetSize() != index.GetUnsignedAttrValuesHashIndex().GetSize() ||
        copy.Encode() != index.Encode())
        std::abort();
    const qelstd::QELVector<X509Certificate> certificates;
    const qelstd::QELVector<X509Crl> crls;
    const qelstd::QELVector<QELOcsp2Lib::OcspResponse> responses;
    int expected = 0;
    if (!index.GetCertificatesHashIndex().IsEmpty())
        expected = 159;
    else if (!index.GetCrlsHashIndex().IsEmpty())
        expected = 160;
    else if (!index.GetUnsignedAttrValuesHashIndex().IsEmpty())
        expected = 161;
    int code = 0;
    try {
        index.Verify(certificates, crls, responses, nullptr);
    } catch (const CryptException& e) {
        code = static_cast<int>(e.GetErrorNumber());
    }
    if (code != expected)
        std::abort();
    ValidationDataStore store;
    const qelstd::QELVector<TimeStampAttribute> stamps;
    index.UpdatePOEInfo(certificates, crls, responses, stamps, stamps, 1, &store);
    if (!store.GetCertificates().IsEmpty() || !store.GetCrls().IsEmpty() || !store.GetOcsps().IsEmpty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size < 1 || size > (1 << 20))
        return 0;
    switch (data[0] % 3) {
    case 0:
        Check<ATSHashIndexAttribute>(data + 1, size - 1);
        break;
    case 1:
        Check<ATSHashIndexV2Attribute>(data + 1, size - 1);
        break;
    default:
        Check<ATSHashIndexV3Attribute>(data + 1, size - 1);
        break;
    }
    ERR_clear_error();
    return 0;
}
