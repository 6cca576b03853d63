#pragma once
// qelstd::QELVector and qelstd::QELArray: a standard vector whose element
// access is checked. Every check is made before anything changes and throws
// qelstd::StdLibException 100 ("Out of bounds.").
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "qelstd/QELException.h"

namespace qelstd {

template <class T, class Alloc = std::allocator<T>>
class QELVector {
public:
    using value_type = T;
    using allocator_type = Alloc;
    using Storage = std::vector<T, Alloc>;

    QELVector() = default;
    explicit QELVector(const Alloc&) {}
    QELVector(size_t count, const T& value, const Alloc& alloc = Alloc()) : m_data(count, value, alloc) {}
    // Reserves room for `count` elements; the vector stays empty.
    explicit QELVector(size_t count) { m_data.reserve(count); }
    QELVector(const T* data, size_t count) {
        if (count)
            m_data.assign(data, data + count);
    }
    QELVector(Storage v) : m_data(std::move(v)) {}
    QELVector(std::initializer_list<T> list) : m_data(list) {}

    QELVector(const QELVector&) = default;
    QELVector(QELVector&&) noexcept = default;
    QELVector& operator=(const QELVector&) = default;
    QELVector& operator=(QELVector&&) noexcept = default;
    ~QELVector() = default;

    T* Begin() { return m_data.empty() ? nullptr : m_data.data(); }
    const T* Begin() const { return m_data.empty() ? nullptr : m_data.data(); }
    T* End() { return m_data.empty() ? nullptr : m_data.data() + m_data.size(); }
    const T* End() const { return m_data.empty() ? nullptr : m_data.data() + m_data.size(); }

    T& operator[](size_t i) { return GetAt(i); }
    const T& operator[](size_t i) const { return GetAt(i); }
    T& GetAt(size_t i) {
        CheckIndex(i);
        return m_data[i];
    }
    const T& GetAt(size_t i) const {
        CheckIndex(i);
        return m_data[i];
    }

    void Add(const T& v) { m_data.push_back(v); }
    void Add(T&& v) { m_data.push_back(std::move(v)); }

    void SetAt(const T& v, size_t i) {
        CheckIndex(i);
        m_data[i] = v;
    }
    void SetAt(T&& v, size_t i) {
        CheckIndex(i);
        m_data[i] = std::move(v);
    }

    // Inserts before element i; i equal to the size appends. Returns i.
    size_t InsertAt(const T& v, size_t i) {
        if (i > m_data.size())
            StdLibException::ThrowOutOfBounds();
        m_data.insert(m_data.begin() + static_cast<std::ptrdiff_t>(i), v);
        return i;
    }
    size_t InsertAt(T&& v, size_t i) {
        if (i > m_data.size())
            StdLibException::ThrowOutOfBounds();
        m_data.insert(m_data.begin() + static_cast<std::ptrdiff_t>(i), std::move(v));
        return i;
    }

    void RemoveAt(size_t i) {
        CheckIndex(i);
        m_data.erase(m_data.begin() + static_cast<std::ptrdiff_t>(i));
    }
    void RemoveAll() { m_data.clear(); }

    T& Front() {
        CheckNotEmpty();
        return m_data.front();
    }
    const T& Front() const {
        CheckNotEmpty();
        return m_data.front();
    }
    T& Back() {
        CheckNotEmpty();
        return m_data.back();
    }
    const T& Back() const {
        CheckNotEmpty();
        return m_data.back();
    }

    // The storage itself: not null once anything was allocated, even when empty.
    T* GetData() { return m_data.data(); }
    const T* GetData() const { return m_data.data(); }

    bool IsEmpty() const { return m_data.empty(); }
    size_t GetSize() const { return m_data.size(); }
    size_t GetUpperBound() const {
        CheckNotEmpty();
        return m_data.size() - 1;
    }
    void Reserve(size_t n) { m_data.reserve(n); }

    // Standard-style access for range-for and algorithms.
    typename Storage::iterator begin() { return m_data.begin(); }
    typename Storage::iterator end() { return m_data.end(); }
    typename Storage::const_iterator begin() const { return m_data.begin(); }
    typename Storage::const_iterator end() const { return m_data.end(); }
    size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }
    const Storage& GetVector() const { return m_data; }
    Storage& GetVector() { return m_data; }

    bool operator==(const QELVector& o) const { return m_data == o.m_data; }
    bool operator!=(const QELVector& o) const { return m_data != o.m_data; }

private:
    void CheckIndex(size_t i) const {
        if (i >= m_data.size())
            StdLibException::ThrowOutOfBounds();
    }
    void CheckNotEmpty() const {
        if (m_data.empty())
            StdLibException::ThrowOutOfBounds();
    }

    Storage m_data;
};

// The byte buffer of the system (DER data, hashes, signatures, card data).
// Releasing it does not overwrite the bytes; secrets go into wiping buffers.
template <class T, class Alloc = std::allocator<T>>
class QELArray : public QELVector<T, Alloc> {
public:
    using QELVector<T, Alloc>::QELVector;
    QELArray() = default;
    QELArray(const QELVector<T, Alloc>& v) : QELVector<T, Alloc>(v) {}
    QELArray(QELVector<T, Alloc>&& v) noexcept : QELVector<T, Alloc>(std::move(v)) {}
};

}  // namespace qelstd

// Vectors compiled complete and exported by the library.
namespace TolvaneLib {
class IPrivateKey;
}
namespace qelstd {
extern template class QELSTL_EXPORT QELVector<std::shared_ptr<TolvaneLib::IPrivateKey>>;
}
