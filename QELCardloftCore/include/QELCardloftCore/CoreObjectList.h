#pragma once
// A locked list of core objects that can fill itself with the certificate,
// public-key, private-key and file-storage objects of a card. The list owns
// the objects it holds and destroys them with itself; Remove and RemoveAll
// only drop the nodes. Each kind is read from a card at most once per list.
//
// Every operation takes the list's recursive lock; the getters with a lock
// flag also lock the object they return before they release the list lock
// (order: list, then object), and the caller unlocks it. Lock/Unlock let a
// caller make several calls atomically. The order of the virtual functions
// continues that of List<T>.
#include <cstdint>
#include <mutex>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/CoreObject.h"
#include "QELCardloftCore/List.h"

namespace Cardloft::Core {

class ReaderCardPair;

// The base's record-number search does not apply to pointers: an object is
// found by identity.
template <>
inline unsigned int List<CoreObject*>::FindHandle(CoreObject** object) {
    if (object == nullptr)
        return 0;
    for (Node* node = m_first; node; node = node->next)
        if (node->value == *object)
            return node->handle;
    return 0;
}

class QELCARDLOFTCORE_EXPORT CoreObjectList : public List<CoreObject*> {
public:
    CoreObjectList();
    // Destroys every object still held, under the list lock.
    ~CoreObjectList() override;
    CoreObjectList(const CoreObjectList&) = delete;
    CoreObjectList& operator=(const CoreObjectList&) = delete;

    int GetCount() override;
    bool VerifyHandle(unsigned int handle) override;
    // The new handle; 0 when the list is full or out of memory (the object
    // then stays the caller's).
    unsigned int Add(CoreObject* object) override;
    void Remove(unsigned int handle) override;
    void RemoveAll() override;
    unsigned int FindHandle(int index) override;
    using List<CoreObject*>::GetFirst;
    using List<CoreObject*>::GetLast;
    using List<CoreObject*>::GetNext;
    using List<CoreObject*>::GetPrev;
    using List<CoreObject*>::FindObject;
    using List<CoreObject*>::FindHandle;

    // The object reached (null and handle 0 at the end, for handle 0 or an
    // unknown handle), locked for the caller when `lock` is set.
    virtual CoreObject* GetFirst(unsigned int& handle, bool lock);
    virtual CoreObject* GetLast(unsigned int& handle, bool lock);
    virtual CoreObject* GetNext(unsigned int& handle, bool lock);
    virtual CoreObject* GetPrev(unsigned int& handle, bool lock);
    virtual CoreObject* FindObject(unsigned int handle, bool lock);
    // Null for a negative index or one not below the count.
    virtual CoreObject* FindObject(int index, bool lock);
    // The handle of the first node holding the object; 0 when none.
    virtual unsigned int FindHandle(CoreObject* object);

    // The four kinds in this order; the first non-zero result.
    virtual int AddAllObjectFromCard(ReaderCardPair* pair);
    // 101 for a null pair; 0 at once when the kind was loaded before; 106
    // without a record list; otherwise one object per record with a record
    // number (unreadable values are skipped with a warning, except for file
    // storages: 106), a setter's non-zero result ends the walk, 100 when an
    // object cannot be added.
    virtual int AddAllCertificateFromCard(ReaderCardPair* pair);
    virtual int AddAllPublicKeyFromCard(ReaderCardPair* pair);
    virtual int AddAllPrivateKeyFromCard(ReaderCardPair* pair);
    // Plain files only: records flagged private (0x02) or as a stored
    // request (0x04) are skipped.
    virtual int AddAllFileStorageFromCard(ReaderCardPair* pair);
    virtual void Lock();
    virtual void Unlock();

private:
    // Adds an object made by the walk; 100 (and the object destroyed) when
    // it cannot be added.
    int AddLoaded(CoreObject* object, uint8_t& loaded);
    CoreObject* Locked(CoreObject** slot, bool lock);
    // One kind's walk over the pair's record list: records with a record
    // number go to `make`, which builds the object (a result code, or -1
    // to pass over the record).
    template <class Record, class Make>
    int Walk(ReaderCardPair* pair, uint8_t& loaded, List<Record>* (ReaderCardPair::*records)(bool), Make make);

    std::recursive_mutex m_lock;
    uint8_t m_certificatesLoaded;
    uint8_t m_publicKeysLoaded;
    uint8_t m_privateKeysLoaded;
    uint8_t m_fileStoragesLoaded;
};

}  // namespace Cardloft::Core
