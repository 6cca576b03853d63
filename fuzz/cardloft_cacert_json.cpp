// requires: QELCardloftCore
// LoadCertsFromJSON over arbitrary bodies, on a store reloaded empty before
// each input: every input ends in a store that keeps its invariants, with
// warning 4 for what is no list of {"pem": text}.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cardloft_cacert_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cacert_fuzz::TheRig();
    static Cardloft::Core::CACertStorage::CACertStorage store;
    store.Reload();
    store.LoadCertsFromJSON(std::string(reinterpret_cast<const char*>(data), size));
    cacert_fuzz::CheckInvariants(store, false);
    return 0;
}
