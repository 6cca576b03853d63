#pragma once
// The byte buffer for key material, decrypted data and signatures: every
// block it gives back (when it grows, when it is destroyed) is overwritten
// first. Other byte results of the library are plain qelstd::QELArray and
// are not wiped.
#include <cstddef>
#include <memory>
#include <vector>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

// An allocator over `A` whose deallocate overwrites the whole block (its full
// capacity, not only the used part) before handing it back to `A`.
template <class T, class A = std::allocator<T>>
class zero_out_allocator : public A {
    using BaseTraits = std::allocator_traits<A>;

public:
    using value_type = T;
    using size_type = std::size_t;
    template <class U>
    struct rebind {
        using other = zero_out_allocator<U, typename BaseTraits::template rebind_alloc<U>>;
    };

    zero_out_allocator() = default;
    zero_out_allocator(const A& base) : A(base) {}
    template <class U, class B>
    zero_out_allocator(const zero_out_allocator<U, B>& other) : A(other.base()) {}

    const A& base() const { return *this; }

    T* allocate(size_type n) { return BaseTraits::allocate(static_cast<A&>(*this), n); }
    void deallocate(T* p, size_type n);

    template <class U, class B>
    bool operator==(const zero_out_allocator<U, B>& other) const {
        return base() == other.base();
    }
    template <class U, class B>
    bool operator!=(const zero_out_allocator<U, B>& other) const {
        return !(*this == other);
    }
};

class QELCRYPT2_EXPORT CryptArray : public std::vector<unsigned char, zero_out_allocator<unsigned char>> {
public:
    using Base = std::vector<unsigned char, zero_out_allocator<unsigned char>>;
    using Base::Base;
    CryptArray() = default;
    CryptArray(const unsigned char* data, size_t length) : Base(data, data + length) {}

    // A plain copy of the bytes (the copy is not wiped).
    operator qelstd::QELArray<unsigned char>() const;
    // Overwrites the used bytes and empties the array; the capacity stays
    // allocated and is wiped when it is released.
    void Cleanse();
    // OPENSSL_cleanse of the block.
    static void ZeroOut(void* data, size_t length);
};

template <class T, class A>
void zero_out_allocator<T, A>::deallocate(T* p, size_type n) {
    CryptArray::ZeroOut(p, n * sizeof(T));
    BaseTraits::deallocate(static_cast<A&>(*this), p, n);
}

}  // namespace QELCrypt2Lib
