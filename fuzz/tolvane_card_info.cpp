// requires: TolvaneLib
// The card-information record of a key (CKA_CARD_INFO, read from a token)
// turned into its request attribute: any bytes give either the attribute,
// whose DER decodes again as the value type of its OID, or TolvaneException
// 212.
#include <openssl/asn1.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Tolvane/IPrivateKey.h"
#include "Tolvane/TolvaneException.h"
#include "fuzz_check.h"
#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using fuzz_check::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qelstd::QELArray<unsigned char> record(qelstd::QELVector<unsigned char>(data, size));
    qelstd::QELBasicString<char> oid;
    qelstd::QELArray<unsigned char> value;
    try {
        TolvaneLib::IPrivateKey::GetAttributeSmartCardInfo(record, oid, value);
    } catch (const TolvaneLib::TolvaneException& e) {
        Check(e.GetErrorNumber() == 212);
        return 0;
    }
    const unsigned char* cursor = value.GetData();
    const long length = static_cast<long>(value.GetSize());
    if (std::strcmp(oid.c_str(), "1.3.6.1.4.1.97531.4.1") == 0) {
        Check(size == 58);
        qelssl::Owner<QEL_SMART_CARD_INFO> info(d2i_QEL_SMART_CARD_INFO(nullptr, &cursor, length));
        Check(info && cursor == value.GetData() + length);
    } else {
        Check(size >= 44 && size != 58);
        qelssl::Owner<QEL_SMART_CARD_INFO_QSCD> info(d2i_QEL_SMART_CARD_INFO_QSCD(nullptr, &cursor, length));
        Check(info && cursor == value.GetData() + length);
    }
    return 0;
}
