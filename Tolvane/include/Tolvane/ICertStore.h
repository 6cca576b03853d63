#pragma once
// TolvaneLib::ICertStore: a store of certificates of one provider, handed
// to the caller under unique ownership (IProvider::GetUserCertStore and
// GetRootCertStore).
#include "Tolvane/TolvaneExport.h"

namespace TolvaneLib {

class TOLVANE_EXPORT ICertStore {
public:
    virtual ~ICertStore();

    // Deletes the certificates that expired at least `days` days ago (of
    // the root store when `rootStore`), with their key containers when
    // `deleteContainers`. The stores themselves are not part of this
    // library yet: TolvaneException 226 until they are.
    void DelExpCerts(int days, bool rootStore, bool deleteContainers);
};

}  // namespace TolvaneLib
