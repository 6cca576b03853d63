// requires: QELCardloftCore
// The CA-certificate store's list-file reader over arbitrary files, against
// fixed signers: any input is refused with warning 1 or 2 or yields a body
// whose signature verified.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cardloft_cacert_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cacert_fuzz::Rig& rig = cacert_fuzz::TheRig();
    static Cardloft::Core::CACertStorage::CACertStorage store;
    const std::string path = rig.listDir + "/input.qef";
    cacert_fuzz::WriteText(path, std::string(reinterpret_cast<const char*>(data), size));
    for (int signer = 0; signer < 2; ++signer) {
        const std::string body = signer == 0 ? store.GetVerifiedCACertsJSON(path, cacert_fuzz::kSystemName,
                                                                            cacert_fuzz::kSystemKeyId, rig.systemPublic)
                                             : store.GetVerifiedCACertsJSON(path, cacert_fuzz::kUserName,
                                                                            cacert_fuzz::kUserKeyId, rig.userPublic);
        if (body.empty() && store.GetLastWarning() != 1 && store.GetLastWarning() != 2)
            std::abort();
        if (!body.empty() && body.size() + 71 > size)
            std::abort();
    }
    return 0;
}
