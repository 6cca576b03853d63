#pragma once
// The responder identification of an OCSP response (RFC 6960, section
// 4.2.1, ResponderID): the responder's name for responders identified by
// name, the SHA-1 hash of its public key for responders identified by key.
// The field of the other kind stays empty.
#include <string>

#include "qelstd/QELVector.h"

namespace QELOcsp2Lib {

struct OcspResponderId {
    std::wstring m_sName;                        // byName: the name as text
    qelstd::QELArray<unsigned char> m_aKeyHash;  // byKey: the key hash bytes
};

}  // namespace QELOcsp2Lib
