#pragma once
// TolvaneLib::AlgInfo: one algorithm a provider supports (its OID, the key
// sizes the token allows, its kind), and AlgMapping, the pairing of an
// algorithm's OID with the PKCS#11 mechanism that implements it.
#include <cstdint>
#include <string>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"

namespace TolvaneLib {

enum AlgTypes : int {
    AlgTypeCurve = -1,  // the known EC curves of the signature list
    AlgTypeHash = 0,
    AlgTypeSign = 1,
    AlgTypeKey = 2,
};

class TOLVANE_EXPORT AlgInfo {
public:
    // The wide name in UTF-8, the rest as given.
    AlgInfo(const qelstd::QELBasicString<wchar_t>& name, const qelstd::QELBasicString<char>& oid, uint32_t minKeySize,
            uint32_t maxKeySize, AlgTypes kind);
    // A curve: the maximum is the minimum when given as 0; kind -1.
    AlgInfo(const qelstd::QELBasicString<wchar_t>& name, uint32_t minKeySize, uint32_t maxKeySize,
            const qelstd::QELBasicString<char>& oid);
    // Every field as given.
    AlgInfo(const qelstd::QELBasicString<char>& name, const qelstd::QELBasicString<char>& oid, uint32_t minKeySize,
            uint32_t maxKeySize, AlgTypes kind);

    bool operator==(const AlgInfo& other) const;

    qelstd::QELBasicString<char> m_name;  // UTF-8; empty for entries read from a token
    qelstd::QELBasicString<char> m_oid;   // dotted
    uint32_t m_minKeySize;
    uint32_t m_maxKeySize;
    AlgTypes m_kind;
};

struct AlgMapping {
    const char* oid;
    unsigned long mechanism;  // CK_MECHANISM_TYPE
};

}  // namespace TolvaneLib
