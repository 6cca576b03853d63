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
// What a walk's object maker answers for a record it passes over.
constexpr int kSkipRecord = -1;

}  // namespace

// Each flag guards one walk: while it is 0 the walk reads the card's records, and once it is 1 the
// walk returns OK at once.
CoreObjectList::CoreObjectList()
    : m_certificatesLoaded(0), m_publicKeysLoaded(0), m_privateKeysLoaded(0), m_fileStoragesLoaded(0) {}

// The list owns its objects. They are deleted through their slots first, and the slots are dropped
// afterwards, because the iteration still needs them to find the next handle.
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

// Handle 0 means the object was not added, and in that case it still belongs to the caller, as
// AddLoaded shows by deleting it.
unsigned int CoreObjectList::Add(CoreObject* object) {
    Guard guard(m_lock);
    return List::Add(object);
}

void CoreObjectList::Remove(unsigned int handle) {
    Guard guard(m_lock);
    List::Remove(handle);
}

// Clears the entries but leaves the four loaded flags alone, so a walk that has already loaded its
// objects does not load them again afterwards.
void CoreObjectList::RemoveAll() {
    Guard guard(m_lock);
    List::RemoveAll();
}

unsigned int CoreObjectList::FindHandle(int index) {
    Guard guard(m_lock);
    return List::FindHandle(index);
}

// Turns a slot into its object and, on request, locks the object while the caller still holds the
// list lock. That closes the gap between finding an object and locking it. Whoever passes lock as
// true must unlock the object later; a null result has nothing to unlock.
CoreObject* CoreObjectList::Locked(CoreObject** slot, bool lock) {
    CoreObject* object = slot != nullptr ? *slot : nullptr;
    if (object != nullptr && lock)
        object->Lock();
    return object;
}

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

CoreObject* CoreObjectList::FindObject(unsigned int handle, bool lock) {
    Guard guard(m_lock);
    return Locked(List::FindObject(handle), lock);
}

CoreObject* CoreObjectList::FindObject(int index, bool lock) {
    Guard guard(m_lock);
    return Locked(List::FindObject(index), lock);
}

// The base list stores pointers and searches by the address of an element, hence the address of
// the parameter. Null gives 0, the value that also means no handle.
unsigned int CoreObjectList::FindHandle(CoreObject* object) {
    Guard guard(m_lock);
    return object != nullptr ? List::FindHandle(&object) : 0;
}

// For callers that need several list calls to act as one. The mutex is recursive, so the methods
// above can still be called by the thread that holds it, and each Lock needs its own Unlock.
void CoreObjectList::Lock() {
    m_lock.lock();
}

void CoreObjectList::Unlock() {
    m_lock.unlock();
}

// Takes ownership of the object in both outcomes: it goes into the list or is deleted. The flag is
// raised per added object, so a walk that adds nothing leaves it at 0 and the records are looked
// at again next time.
int CoreObjectList::AddLoaded(CoreObject* object, uint8_t& loaded) {
    if (Add(object) == 0) {
        delete object;
        return ERR_NO_MEMORY;
    }
    loaded = 1;
    return OK;
}

// Runs the four walks in turn and stops at the first failure; objects added by earlier walks stay
// in the list. Each walk takes the list lock by itself, so another thread can get in between two
// walks unless the caller holds Lock.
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

// The shared loop of the four walks: it fetches the record list through the given ReaderCardPair
// method, lets make build an object from each record and adds the result. The lock is held
// throughout, including the card reads, and Add takes it again, which the recursive mutex allows.
template <class Record, class Make>
int CoreObjectList::Walk(ReaderCardPair* pair, uint8_t& loaded, List<Record>* (ReaderCardPair::*records)(bool),
                         Make make) {
    Guard guard(m_lock);
    if (pair == nullptr)
        return ERR_INVALID_PARAMETER;
    if (loaded)
        return OK;
    // Passing false asks for no forced reload. This call may run the pair's check for card
    // changes, so it comes before the iteration and is not repeated inside it.
    List<Record>* list = (pair->*records)(false);
    if (list == nullptr)
        return ERR_OPERATION_FAILED;
    unsigned int handle = 0;
    for (Record* record = list->GetFirst(handle); record != nullptr; record = list->GetNext(handle)) {
        // Records numbered 0 yield no object and are passed over before make sees them.
        if (record->m_recordNumber == 0)
            continue;
        std::unique_ptr<CoreObject> object;
        // The unique_ptr frees a half-built object when make skips the record or fails; only a
        // finished one is released to AddLoaded.
        const int result = make(*record, object);
        if (result == kSkipRecord)
            continue;
        if (result != OK)
            return result;
        const int added = AddLoaded(object.release(), loaded);
        if (added != OK)
            return added;
    }
    return OK;
}

int CoreObjectList::AddAllCertificateFromCard(ReaderCardPair* pair) {
    return Walk(pair, m_certificatesLoaded, &ReaderCardPair::GetCardCertificateList,
                [pair](CardCertificateRecord& record, std::unique_ptr<CoreObject>& out) {
                    // An unreadable value skips just this certificate, so the remaining ones still
                    // get into the list.
                    CardCertificate* value = pair->GetCardCertificate(&record, false);
                    if (value == nullptr) {
                        gLog.Warning(
                            "CoreObjectList::AddAllCertificateFromCard: nepodarilo se nacist certifikat z "
                            "CardCertificateRecord, certifikat preskakuji");
                        return kSkipRecord;
                    }
                    auto* certificate = new (std::nothrow) Certificate();
                    out.reset(certificate);
                    return certificate != nullptr ? certificate->SetCertificate(&record, value) : ERR_NO_MEMORY;
                });
}

int CoreObjectList::AddAllPublicKeyFromCard(ReaderCardPair* pair) {
    return Walk(pair, m_publicKeysLoaded, &ReaderCardPair::GetCardPublicKeyList,
                [pair](CardPublicKeyRecord& record, std::unique_ptr<CoreObject>& out) {
                    CardPublicKey* value = pair->GetCardPublicKey(&record, false);
                    if (value == nullptr) {
                        gLog.Warning(
                            "CoreObjectList::AddAllPublicKeyFromCard: nepodarilo se nacist verejny klic z "
                            "CardPublicKeyRecord, klic preskakuji");
                        return kSkipRecord;
                    }
                    AsymPublicKey* key = nullptr;
                    // The key type stored in the value decides the class here, and any type other
                    // than ECC is built as RSA.
                    if (value->GetKeyType() == CardPublicKey::KeyTypeECC)
                        key = new (std::nothrow) EccPublicKey();
                    else
                        key = new (std::nothrow) RsaPublicKey();
                    out.reset(key);
                    return key != nullptr ? key->SetPublicKey(&record, value) : ERR_NO_MEMORY;
                });
}

int CoreObjectList::AddAllPrivateKeyFromCard(ReaderCardPair* pair) {
    // No value is read from the card: the key stays on it.
    return Walk(pair, m_privateKeysLoaded, &ReaderCardPair::GetCardPrivateKeyList,
                [](CardPrivateKeyRecord& record, std::unique_ptr<CoreObject>& out) {
                    AsymPrivateKey* key = nullptr;
                    // With no value at hand, the choice between ECC and RSA rests on the record
                    // alone.
                    if (record.IsEcc())
                        key = new (std::nothrow) EccPrivateKey();
                    else
                        key = new (std::nothrow) RsaPrivateKey();
                    out.reset(key);
                    return key != nullptr ? key->SetPrivateKey(&record) : ERR_NO_MEMORY;
                });
}

int CoreObjectList::AddAllFileStorageFromCard(ReaderCardPair* pair) {
    return Walk(pair, m_fileStoragesLoaded, &ReaderCardPair::GetCardFileStorageList,
                [pair](CardFileStorageRecord& record, std::unique_ptr<CoreObject>& out) {
                    // Either bit is enough to skip the record: flags of 0x05 give 0x05 & 0x06 =
                    // 0x04 and are skipped, while 0x01 gives 0 and goes on.
                    if ((record.m_attr.m_flags & (kRecordPrivateFile | kRecordRequestFile)) != 0)
                        return kSkipRecord;
                    CardFileStorage* value = pair->GetCardFileStorage(&record, false);
                    // Unlike the certificate and public key walks, an unreadable file ends the
                    // whole walk with an error. The cast makes this return an int like the others,
                    // as a lambda with a deduced return type requires.
                    if (value == nullptr)
                        return static_cast<int>(ERR_OPERATION_FAILED);
                    auto* storage = new (std::nothrow) FileStorage();
                    out.reset(storage);
                    return storage != nullptr ? storage->SetFileStorage(&record, value) : ERR_NO_MEMORY;
                });
}

}  // namespace Cardloft::Core
