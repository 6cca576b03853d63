/*
 * Describes one algorithm by name, OID, key size range and kind, and compares two descriptions
 * field by field. Names given as wide strings are converted first, so the stored name is a narrow
 * string whichever constructor ran.
 */
#include "Tolvane/AlgInfo.h"

#include "Tolvane/Utils.h"

namespace TolvaneLib {

AlgInfo::AlgInfo(const qelstd::QELBasicString<wchar_t>& name, const qelstd::QELBasicString<char>& oid,
                 uint32_t minKeySize, uint32_t maxKeySize, AlgTypes kind)
    : m_name(Utils::WideChar2QELString(name.c_str(), false)),
      m_oid(oid),
      m_minKeySize(minKeySize),
      m_maxKeySize(maxKeySize),
      m_kind(kind) {}

// For curves, so the kind is fixed. A maxKeySize of 0 means a single size: 256 with 0 gives the
// range 256 to 256.
AlgInfo::AlgInfo(const qelstd::QELBasicString<wchar_t>& name, uint32_t minKeySize, uint32_t maxKeySize,
                 const qelstd::QELBasicString<char>& oid)
    : m_name(Utils::WideChar2QELString(name.c_str(), false)),
      m_oid(oid),
      m_minKeySize(minKeySize),
      m_maxKeySize(maxKeySize == 0 ? minKeySize : maxKeySize),
      m_kind(AlgTypeCurve) {}

AlgInfo::AlgInfo(const qelstd::QELBasicString<char>& name, const qelstd::QELBasicString<char>& oid, uint32_t minKeySize,
                 uint32_t maxKeySize, AlgTypes kind)
    : m_name(name), m_oid(oid), m_minKeySize(minKeySize), m_maxKeySize(maxKeySize), m_kind(kind) {}

bool AlgInfo::operator==(const AlgInfo& other) const {
    return m_name == other.m_name && m_oid == other.m_oid && m_minKeySize == other.m_minKeySize &&
           m_maxKeySize == other.m_maxKeySize && m_kind == other.m_kind;
}

}  // namespace TolvaneLib
