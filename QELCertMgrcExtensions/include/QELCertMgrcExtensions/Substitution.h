#pragma once
// The one shape of the card-product extensions' substitution functions: the
// target's cached object of the concrete class C, else a new one built by the
// framework (null when C's constructor rejects the target).
#include "QELCertMgrc/Extensions.h"

namespace QELCertMgrc::Extensions::Starcos {

template <class C, class T>
C* CachedOrConstructed(T* target) {
    if (C* cached = target->template GetCachedExtension<C>())
        return cached;
    return target->template ConstructExtension<C>();
}

}  // namespace QELCertMgrc::Extensions::Starcos
