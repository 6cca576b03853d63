#pragma once
// TolvaneLib::ICertStore: a store of certificates of one provider, handed
// to the caller under unique ownership (IProvider::GetUserCertStore and
// GetRootCertStore).
#include "Tolvane/TolvaneExport.h"

namespace TolvaneLib {

class TOLVANE_EXPORT ICertStore {
public:
    virtual ~ICertStore();
};

}  // namespace TolvaneLib
