#pragma once
// The one shape of the card-product extensions' substitution functions: the
// target's cached object of the concrete class C, else a new one built by the
// framework (null when C's constructor rejects the target).
#include "QELCertMgrc/Extensions.h"

namespace QELCertMgrc::Extensions::Starcos {

// The construction, kept out of line: every lookup of an interface runs its
// substitution functions, and almost every run finds the cached object.
// Inlined, the construction's exception handling and register saves would
// weigh on that path.
template <class C, class T>
[[gnu::noinline]] C* Constructed(T* target) {
    return target->template ConstructExtension<C>();
}

template <class C, class T>
C* CachedOrConstructed(T* target) {
    if (C* cached = target->template GetCachedExtension<C>())
        return cached;
    return Constructed<C>(target);
}

}  // namespace QELCertMgrc::Extensions::Starcos
