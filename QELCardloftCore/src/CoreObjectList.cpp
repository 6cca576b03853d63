// The locked core-object list and its walks over a card's records.
#include "QELCardloftCore/CoreObjectList.h"

#include <memory>
#include <new>

#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"

namespace Cardloft::Core {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// File-storage record flags of objects that are not plain files.
constexpr uint32_t kRecordPrivateFile = 0x02;
constexpr uint32_t kRecordRequestFile = 0x04;

}  // namespace

// Each flag belongs to one kind of object. Once it is 1, the walk for that kind returns OK without
// asking the pair for records again.
CoreObjectList::CoreObjectList()
    : m_certificatesLoaded(0), m_publicKeysLoaded(0), m_privateKeysLoaded(0), m_fileStoragesLoaded(0) {}

// The list owns its objects until the end: they are deleted here first, while their slots still
// exist for GetNext to step through, and the slots are dropped afterwards.
CoreObjectList::~CoreObjectList() {
    Guard guard(m_lock);
    unsigned int handle = 0;
    for (CoreObject** slot = List::GetFirst(handle); slot != nullptr; slot = List::GetNext(handle))
        delete *slot;
    List::RemoveAll();
}

int CoreObjectList::GetCount() {
    Guard guard(m_lock);
    return List::GetCount();
}

bool CoreObjectList::VerifyHandle(unsigned int handle) {
    Guard guard(m_lock);
    return List::VerifyHandle(handle);
}

// Returns the new handle; 0 means the object was not added and still belongs to the caller, which
// AddLoaded relies on.
unsigned int CoreObjectList::Add(CoreObject* object) {
    Guard guard(m_lock);
    return List::Add(object);
}

// Issues no delete for the object, unlike the destructor. The loaded flags stay as they are, so a
// later walk of a loaded kind does not bring a removed object back.
void CoreObjectList::Remove(unsigned int handle) {
    Guard guard(m_lock);
    List::Remove(handle);
}

void CoreObjectList::RemoveAll() {
    Guard guard(m_lock);
    List::RemoveAll();
}

unsigned int CoreObjectList::FindHandle(int index) {
    Guard guard(m_lock);
    return List::FindHandle(index);
}

// The base list stores pointers, so a lookup gives a pointer to a pointer, or null when nothing
// was found. Callers hold the list mutex here, so no other thread can take the object out through
// this class between lookup and Lock(). Nothing in this class unlocks the object again; that is
// left to whoever passed `lock`.
CoreObject* CoreObjectList::Locked(CoreObject** slot, bool lock) {
    CoreObject* object = slot != nullptr ? *slot : nullptr;
    if (object != nullptr && lock)
        object->Lock();
    return object;
}

// The mutex covers this one step only. A caller that needs an unchanged list over a whole
// GetFirst/GetNext walk must put it between Lock() and Unlock().
CoreObject* CoreObjectList::GetFirst(unsigned int& handle, bool lock) {
    Guard guard(m_lock);
    return Locked(List::GetFirst(handle), lock);
}

CoreObject* CoreObjectList::GetLast(unsigned int& handle, bool lock) {
    Guard guard(m_lock);
    return Locked(List::GetLast(handle), lock);
}

CoreObject* CoreObjectList::GetNext(unsigned int& handle, bool lock) {
    Guard guard(m_lock);
    return Locked(List::GetNext(handle), lock);
}

CoreObject* CoreObjectList::GetPrev(unsigned int& handle, bool lock) {
    Guard guard(m_lock);
    return Locked(List::GetPrev(handle), lock);
}

// The argument's type picks the overload: FindObject(1u, false) looks for handle 1, FindObject(1,
// false) for the object at index 1.
CoreObject* CoreObjectList::FindObject(unsigned int handle, bool lock) {
    Guard guard(m_lock);
    return Locked(List::FindObject(handle), lock);
}

CoreObject* CoreObjectList::FindObject(int index, bool lock) {
    Guard guard(m_lock);
    return Locked(List::FindObject(index), lock);
}

// The base list takes the address of an element, here of the pointer itself. A null object gives 0
// without a search.
unsigned int CoreObjectList::FindHandle(CoreObject* object) {
    Guard guard(m_lock);
    return object != nullptr ? List::FindHandle(&object) : 0;
}

// The mutex is recursive, so the holding thread can go on calling the other methods. Each Lock()
// needs its own Unlock() on the same thread.
void CoreObjectList::Lock() {
    m_lock.lock();
}

void CoreObjectList::Unlock() {
    m_lock.unlock();
}

// Takes over the object: it goes into the list or is deleted. The flag is set with the first
// object added, not at the end of the walk, so later calls return OK at once even if the walk then
// stopped on an error. A walk that adds nothing leaves it 0, and the next call reads the records
// again.
int CoreObjectList::AddLoaded(CoreObject* object, uint8_t& loaded) {
    if (Add(object) == 0) {
        delete object;
        return ERR_NO_MEMORY;
    }
    loaded = 1;
    return OK;
}

// Runs the four walks in this order and stops at the first failure; objects added before it stay
// in the list. The mutex is taken by each walk, not across all four, so another thread may see
// certificates before the keys are there.
int CoreObjectList::AddAllObjectFromCard(ReaderCardPair* pair) {
    for (int (CoreObjectList::*walk)(ReaderCardPair*) :
         {&CoreObjectList::AddAllCertificateFromCard, &CoreObjectList::AddAllPublicKeyFromCard,
          &CoreObjectList::AddAllPrivateKeyFromCard, &CoreObjectList::AddAllFileStorageFromCard}) {
        const int result = (this->*walk)(pair);
        if (result != OK)
            return result;
    }
    return OK;
}

// The mutex is held for the whole walk, and AddLoaded takes it again through Add, which works only
// because it is recursive. The flag is tested under it, so two threads cannot both load the
// certificates.
int CoreObjectList::AddAllCertificateFromCard(ReaderCardPair* pair) {
    Guard guard(m_lock);
    if (pair == nullptr)
        return ERR_INVALID_PARAMETER;
    if (m_certificatesLoaded)
        return OK;
    List<CardCertificateRecord>* records = pair->GetCardCertificateList(false);
    if (records == nullptr)
        return ERR_OPERATION_FAILED;
    unsigned int handle = 0;
    for (CardCertificateRecord* record = records->GetFirst(handle); record != nullptr;
         record = records->GetNext(handle)) {
        if (record->m_recordNumber == 0)
            continue;
        CardCertificate* value = pair->GetCardCertificate(record, false);
        // One unreadable certificate costs only itself: it is logged and the walk goes on.
        if (value == nullptr) {
            gLog.Warning(
                "CoreObjectList::AddAllCertificateFromCard: nepodarilo se nacist certifikat z CardCertificateRecord, "
                "certifikat preskakuji");
            continue;
        }
        // The nothrow form gives null instead of an exception, so lack of memory becomes a result
        // code. The unique_ptr frees the object if SetCertificate fails.
        std::unique_ptr<Certificate> certificate(new (std::nothrow) Certificate());
        if (!certificate)
            return ERR_NO_MEMORY;
        const int result = certificate->SetCertificate(record, value);
        if (result != OK)
            return result;
        // release() must come with this call, since AddLoaded deletes the object itself on
        // failure; keeping it in the unique_ptr would free it twice.
        const int added = AddLoaded(certificate.release(), m_certificatesLoaded);
        if (added != OK)
            return added;
    }
    return OK;
}

int CoreObjectList::AddAllPublicKeyFromCard(ReaderCardPair* pair) {
    Guard guard(m_lock);
    if (pair == nullptr)
        return ERR_INVALID_PARAMETER;
    if (m_publicKeysLoaded)
        return OK;
    List<CardPublicKeyRecord>* records = pair->GetCardPublicKeyList(false);
    if (records == nullptr)
        return ERR_OPERATION_FAILED;
    unsigned int handle = 0;
    for (CardPublicKeyRecord* record = records->GetFirst(handle); record != nullptr;
         record = records->GetNext(handle)) {
        if (record->m_recordNumber == 0)
            continue;
        CardPublicKey* value = pair->GetCardPublicKey(record, false);
        if (value == nullptr) {
            gLog.Warning(
                "CoreObjectList::AddAllPublicKeyFromCard: nepodarilo se nacist verejny klic z CardPublicKeyRecord, "
                "klic preskakuji");
            continue;
        }
        std::unique_ptr<AsymPublicKey> key;
        // Every key type other than KeyTypeECC is treated as RSA.
        if (value->GetKeyType() == CardPublicKey::KeyTypeECC)
            key.reset(new (std::nothrow) EccPublicKey());
        else
            key.reset(new (std::nothrow) RsaPublicKey());
        if (!key)
            return ERR_NO_MEMORY;
        const int result = key->SetPublicKey(record, value);
        if (result != OK)
            return result;
        const int added = AddLoaded(key.release(), m_publicKeysLoaded);
        if (added != OK)
            return added;
    }
    return OK;
}

// Unlike the other walks, this one reads no value through the pair: the key object is filled from
// its record alone.
int CoreObjectList::AddAllPrivateKeyFromCard(ReaderCardPair* pair) {
    Guard guard(m_lock);
    if (pair == nullptr)
        return ERR_INVALID_PARAMETER;
    if (m_privateKeysLoaded)
        return OK;
    List<CardPrivateKeyRecord>* records = pair->GetCardPrivateKeyList(false);
    if (records == nullptr)
        return ERR_OPERATION_FAILED;
    unsigned int handle = 0;
    for (CardPrivateKeyRecord* record = records->GetFirst(handle); record != nullptr;
         record = records->GetNext(handle)) {
        if (record->m_recordNumber == 0)
            continue;
        std::unique_ptr<AsymPrivateKey> key;
        if (record->IsEcc())
            key.reset(new (std::nothrow) EccPrivateKey());
        else
            key.reset(new (std::nothrow) RsaPrivateKey());
        if (!key)
            return ERR_NO_MEMORY;
        const int result = key->SetPrivateKey(record);
        if (result != OK)
            return result;
        const int added = AddLoaded(key.release(), m_privateKeysLoaded);
        if (added != OK)
            return added;
    }
    return OK;
}

int CoreObjectList::AddAllFileStorageFromCard(ReaderCardPair* pair) {
    Guard guard(m_lock);
    if (pair == nullptr)
        return ERR_INVALID_PARAMETER;
    if (m_fileStoragesLoaded)
        return OK;
    List<CardFileStorageRecord>* records = pair->GetCardFileStorageList(false);
    if (records == nullptr)
        return ERR_OPERATION_FAILED;
    unsigned int handle = 0;
    for (CardFileStorageRecord* record = records->GetFirst(handle); record != nullptr;
         record = records->GetNext(handle)) {
        // The two flags are tested together as mask 06: flags 05 leave 04 and the record is
        // skipped, flags 01 leave 0 and it is kept.
        if (record->m_recordNumber == 0 || (record->m_attr.m_flags & (kRecordPrivateFile | kRecordRequestFile)) != 0)
            continue;
        CardFileStorage* value = pair->GetCardFileStorage(record, false);
        // Stricter than for certificates and public keys: one file that cannot be read ends the
        // walk with an error.
        if (value == nullptr)
            return ERR_OPERATION_FAILED;
        std::unique_ptr<FileStorage> storage(new (std::nothrow) FileStorage());
        if (!storage)
            return ERR_NO_MEMORY;
        const int result = storage->SetFileStorage(record, value);
        if (result != OK)
            return result;
        const int added = AddLoaded(storage.release(), m_fileStoragesLoaded);
        if (added != OK)
            return added;
    }
    return OK;
}

}  // namespace Cardloft::Core
