#pragma once
// TolvaneLib::ICertificate: one certificate of the PKI object model, handed
// to the caller under unique ownership (IProvider::GetPartnerCertificates).
#include "Tolvane/TolvaneExport.h"

namespace TolvaneLib {

class TOLVANE_EXPORT ICertificate {
public:
    virtual ~ICertificate();
};

}  // namespace TolvaneLib
