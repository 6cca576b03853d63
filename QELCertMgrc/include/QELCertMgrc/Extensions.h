#pragma once
// The extension framework: product-specific capabilities attached to a
// module, a reader or a card at run time.
//
// The layer asks a target for an extension by its interface I
// (Factory<T>::GetExtension<I>); constructor functions that the card-product
// extensions registered for I (I::RegisterSubtypeSubstitutionFunc) decide
// whether it applies and build it; the target caches every object built for
// it and deletes it with itself. Registration happens once, during
// single-threaded start-up, before the first lookup; registration order is
// lookup order.
//
// What a registered function must do: called with the target, return the
// interface's extension or null when the product does not apply to it. To
// keep one object per target and class, look in the target's cache first
// (GetCachedExtension<C>() for its own concrete class C) and otherwise
// return ConstructExtension<C>(). Applicability is decided by C's
// constructor, which rejects a foreign target with Exceptions::InvalidArgument
// or Exceptions::FuncLoadFailed; both give null.
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/QELCertMgrcExport.h"

namespace QELCertMgrc::Extensions {

// Root of all extension objects.
class QELCERTMGRC_EXPORT ExtensionBase {
public:
    virtual ~ExtensionBase();
};

template <class T>
class Factory;

// An extension of a target of type T (PKCS11Module, Reader or Card); the
// target is not owned and outlives the extension, which lives in its cache.
template <class T>
class Extension : public ExtensionBase {
public:
    // A null target throws Exceptions::InvalidArgument for "target".
    explicit Extension(T* target) : m_target(target) {
        if (!target)
            throw Exceptions::InvalidArgument(L"target", L"Extension target is null");
    }
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;

    T* GetTarget() const { return m_target; }

private:
    friend class Factory<T>;
    T* m_target;
};

// Whether GetExtension<I>() builds I itself when no registered function
// gives an object (the card-management product's module bridge).
template <class I>
struct ConstructWhenUnclaimed : std::false_type {};

// The base of the targets: the cache of their extension objects.
template <class T>
class Factory {
public:
    Factory() = default;
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;
    // Deletes the cached objects in cache order.
    virtual ~Factory() { DestroyExtensions(); }

    // The extension of interface I for this target, or null. The object
    // belongs to the cache and lives as long as the target.
    template <class I>
    I* GetExtension() {
        static_assert(std::is_base_of_v<Extension<T>, I>, "an extension of this target type");
        // An object built under the interface's own name (the plain module
        // bridge) is found in the cache; the first entry of I decides. Only
        // ConstructExtension<I> makes an entry of I, so an abstract interface
        // never has one: its lookup skips the search, whose misses would each
        // compare type names (type_info equality falls back to strcmp).
        if constexpr (!std::is_abstract_v<I>) {
            if (const Entry* entry = FindEntry(typeid(I)); entry && entry->object)
                return static_cast<I*>(entry->object.get());
        }
        // The registry is one object for the whole process: its address is
        // taken once rather than asked of the library on every lookup.
        static const auto& registry = I::RegisteredSubtypeSubstitutionFuncs();
        for (const auto& function : registry)
            if (I* object = function(static_cast<T*>(this)))
                return object;
        if constexpr (ConstructWhenUnclaimed<I>::value)
            return ConstructExtension<I>();
        else
            return nullptr;
    }

    // Builds an extension of the concrete class C for this target and caches
    // it; null when C's constructor rejects the target (InvalidArgument,
    // FuncLoadFailed). Other exceptions reach the caller. A failed
    // construction leaves an empty entry, so a later lookup tries again.
    template <class C>
    C* ConstructExtension() {
        static_assert(std::is_base_of_v<Extension<T>, C>, "an extension of this target type");
        Entry* entry = FindEntry(typeid(C));
        if (!entry) {
            m_cache.push_back(Entry{&typeid(C), nullptr});
        }
        std::unique_ptr<C> object;
        try {
            object = std::make_unique<C>(static_cast<T*>(this));
        } catch (const Exceptions::InvalidArgument&) {
            return nullptr;
        } catch (const Exceptions::FuncLoadFailed&) {
            return nullptr;
        }
        // The constructor may have looked up other extensions of this
        // target: find the entry again.
        entry = FindEntry(typeid(C));
        C* result = object.get();
        entry->object = std::move(object);
        return result;
    }

    // The cached object of exactly the concrete class C, or null.
    template <class C>
    C* GetCachedExtension() const {
        const Entry* entry = FindEntry(typeid(C));
        return entry ? static_cast<C*>(entry->object.get()) : nullptr;
    }

protected:
    // Exchanges the caches of two targets and points every cached extension
    // at its new target (for movable targets).
    void SwapExtensions(Factory& other) {
        std::swap(m_cache, other.m_cache);
        Retarget(static_cast<T*>(this));
        other.Retarget(static_cast<T*>(&other));
    }

    // Deletes the cached objects now, in cache order (a target whose
    // extensions must go before its own members do calls this in its
    // destructor).
    void DestroyExtensions() {
        for (Entry& entry : m_cache)
            entry.object.reset();
        m_cache.clear();
    }

private:
    struct Entry {
        const std::type_info* type;             // the concrete class the entry stands for
        std::unique_ptr<ExtensionBase> object;  // null while the entry is empty
    };

    // The first entry of the type. A class seen through two libraries may
    // have two type_info objects, so equality compares names, and telling
    // two different types apart costs a strcmp. ConstructExtension appends
    // an entry only when none of the type exists, so an entry holding this
    // very type_info object is the only one of the type: the comparison of
    // addresses finds it without touching names.
    Entry* FindEntry(const std::type_info& type) {
        for (Entry& entry : m_cache)
            if (entry.type == &type)
                return &entry;
        return FindEntryByName(type);
    }
    // Out of line, so that the search by address stays a short loop
    // without a call in it.
    [[gnu::noinline]] Entry* FindEntryByName(const std::type_info& type) {
        for (Entry& entry : m_cache)
            if (*entry.type == type)
                return &entry;
        return nullptr;
    }
    const Entry* FindEntry(const std::type_info& type) const { return const_cast<Factory*>(this)->FindEntry(type); }
    void Retarget(T* target) {
        // Every cached object was built by ConstructExtension<C> for a C
        // derived from Extension<T>.
        for (Entry& entry : m_cache)
            if (entry.object)
                static_cast<Extension<T>*>(entry.object.get())->m_target = target;
    }

    std::vector<Entry> m_cache;
};

}  // namespace QELCertMgrc::Extensions
