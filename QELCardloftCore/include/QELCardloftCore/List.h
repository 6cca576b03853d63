#pragma once
// The handle list in which a card keeps the records it read (one list per
// record kind) and the core objects. Entries are addressed by handles from 1
// to 65535 that stay valid while the entry exists and that a copied list
// keeps, so a handle from one card object names the same record in another
// object of the same card. Handle 0 never names an entry.
//
// The lists live inside card objects that the card-management product's
// module shares: the field order and the virtual slot order are fixed. Every
// lookup walks the list from the front; there is no index. No locking: a
// list is used under its reader/card pair's lock.
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace Cardloft::Core {

template <class T>
class List {
public:
    List() = default;
    // Every record of `other` deep-copied in order, each keeping its handle;
    // the handle counter continues where the source's stands. Throws
    // std::bad_alloc when memory runs out (nothing is kept then).
    List(const List& other) {
        try {
            for (const Node* node = other.m_first; node; node = node->next) {
                if (Add(T(node->value)) == 0)
                    throw std::bad_alloc();
                m_last->handle = node->handle;
            }
        } catch (...) {
            RemoveAll();
            throw;
        }
        m_lastHandle = other.m_lastHandle;
    }
    List& operator=(const List&) = delete;

    // Exchanges the entries and the handle counters of two lists.
    void Swap(List& other) noexcept {
        std::swap(m_first, other.m_first);
        std::swap(m_last, other.m_last);
        std::swap(m_count, other.m_count);
        std::swap(m_lastHandle, other.m_lastHandle);
    }

    virtual ~List() { RemoveAll(); }

    virtual int GetCount() { return m_count; }

    virtual bool VerifyHandle(unsigned int handle) { return handle != 0 && Find(handle) != nullptr; }

    // The first (last) entry and its handle; null and 0 for an empty list.
    virtual T* GetFirst(unsigned int& handle) { return Visit(m_first, handle); }
    virtual T* GetLast(unsigned int& handle) { return Visit(m_last, handle); }

    // The entry after (before) `handle`, which moves to it; null and 0 at
    // the end or for a handle that names no entry. GetFirst then GetNext
    // visit the entries in insertion order.
    virtual T* GetNext(unsigned int& handle) {
        Node* node = handle ? Find(handle) : nullptr;
        return Visit(node ? node->next : nullptr, handle);
    }
    virtual T* GetPrev(unsigned int& handle) {
        Node* node = handle ? Find(handle) : nullptr;
        return Visit(node ? node->prev : nullptr, handle);
    }

    // Moves the record into a new entry at the end and returns its handle:
    // the one after the last given (wrapping from 65535 to 1) that no entry
    // uses. 0, with the list unchanged, when it is full (65535 entries), no
    // handle is free or memory runs out.
    virtual unsigned int Add(T value) {
        if (m_count > static_cast<int>(kMaxHandle) - 1)
            return 0;
        const unsigned int handle = FreeHandle();
        if (handle == 0)
            return 0;
        Node* node = new (std::nothrow) Node{handle, std::move(value), m_last, nullptr};
        if (!node)
            return 0;
        m_lastHandle = handle;
        (m_last ? m_last->next : m_first) = node;
        m_last = node;
        ++m_count;
        return handle;
    }

    // Deletes the entry with its record; nothing for 0 or an unknown handle.
    virtual void Remove(unsigned int handle) {
        Node* node = handle ? Find(handle) : nullptr;
        if (!node)
            return;
        (node->prev ? node->prev->next : m_first) = node->next;
        (node->next ? node->next->prev : m_last) = node->prev;
        --m_count;
        delete node;
    }

    // Deletes every entry; the handle counter keeps its value.
    virtual void RemoveAll() {
        for (Node* node = m_first; node;) {
            Node* next = node->next;
            delete node;
            node = next;
        }
        m_first = m_last = nullptr;
        m_count = 0;
    }

    virtual T* FindObject(unsigned int handle) {
        Node* node = Find(handle);
        return node ? &node->value : nullptr;
    }
    // The entry at `index` from 0 in list order; null out of range.
    virtual T* FindObject(int index) {
        Node* node = At(index);
        return node ? &node->value : nullptr;
    }
    // The handle of the first entry with the same record number as `record`
    // (the records' first field); 0 for null or none.
    virtual unsigned int FindHandle(T* record) {
        if (!record)
            return 0;
        for (Node* node = m_first; node; node = node->next)
            if (node->value.m_recordNumber == record->m_recordNumber)
                return node->handle;
        return 0;
    }
    virtual unsigned int FindHandle(int index) {
        Node* node = At(index);
        return node ? node->handle : 0;
    }

private:
    static constexpr unsigned int kMaxHandle = 65535;

    struct Node {
        unsigned int handle;
        T value;
        Node* prev;
        Node* next;
    };

    Node* Find(unsigned int handle) const {
        for (Node* node = m_first; node; node = node->next)
            if (node->handle == handle)
                return node;
        return nullptr;
    }

    Node* At(int index) const {
        if (index < 0 || index >= m_count)
            return nullptr;
        Node* node = m_first;
        for (int i = 0; i < index; ++i)
            node = node->next;
        return node;
    }

    T* Visit(Node* node, unsigned int& handle) {
        handle = node ? node->handle : 0;
        return node ? &node->value : nullptr;
    }

    // The first unused handle from the one after m_lastHandle up to 65535,
    // then from 1. Mostly that first candidate is free, which one walk
    // shows; otherwise a second walk marks the handles in use.
    unsigned int FreeHandle() const {
        const unsigned int start = m_lastHandle >= kMaxHandle ? 1 : m_lastHandle + 1;
        if (!Find(start))
            return start;
        std::vector<unsigned char> used(kMaxHandle + 1, 0);
        for (const Node* node = m_first; node; node = node->next)
            if (node->handle <= kMaxHandle)
                used[node->handle] = 1;
        for (unsigned int h = start; h <= kMaxHandle; ++h)
            if (!used[h])
                return h;
        for (unsigned int h = 1; h < start; ++h)
            if (!used[h])
                return h;
        return 0;
    }

    Node* m_first = nullptr;
    Node* m_last = nullptr;
    int32_t m_count = 0;
    uint32_t m_lastHandle = 0;
};

}  // namespace Cardloft::Core
