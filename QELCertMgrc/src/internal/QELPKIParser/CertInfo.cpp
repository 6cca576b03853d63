/*
 * Resets a certificate summary by assigning a freshly constructed one over it.
 */
#include "QELPKIParser/CertInfo.h"

namespace QELPKIParser {

RDNAttr::~RDNAttr() = default;

CertInfo::~CertInfo() = default;

void CertInfo::Reset() {
    *this = CertInfo();
}

}  // namespace QELPKIParser
