// The pair hand-out runs the card core's own code (the pair's lock), so it
// lives with the fixtures that link libTolvane.so, not with the base ones.
#include <dlfcn.h>

#include <stdexcept>

#include "QELCardloftCore/ReaderCardPair.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

namespace tolvane_testing {

void TestPkcs11Module::SetReaderCardPair(unsigned long slot, Cardloft::Core::ReaderCardPair* pair) {
    using Set = void (*)(unsigned long, void*, void (*)(void*));
    const auto set = reinterpret_cast<Set>(dlsym(m_handle, "TolvaneTestP11_SetReaderCardPair"));
    if (!set)
        throw std::runtime_error("the test module cannot hand out reader/card pairs");
    set(slot, pair, [](void* handed) { static_cast<Cardloft::Core::ReaderCardPair*>(handed)->Lock(); });
}

}  // namespace tolvane_testing
