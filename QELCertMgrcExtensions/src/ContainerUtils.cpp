/*
 * Finds, describes and deletes the key containers of a card, using the card core's records
 * alongside the PKCS#11 session. Lookups start from a PKCS#11 object or a stored file, walk the
 * core's lists while the reader-card pair is locked, and return a container record that the
 * getters and the record-based delete accept. Deletion has three routes: by record after a
 * user-PIN login, by object handle through the module's own C_DeleteContainer, and a sweep that
 * removes only empty containers. The constructor resolves that module function and throws if it is
 * absent, so the object-based delete can call it without a check.
 */
#include "QELCertMgrcExtensions/ContainerUtils.h"

#include "QELCertMgrcExtensions/FileStorage.h"

#include <cstring>
#include <memory>

#include "PairAccess.h"
#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/List.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/LibLoader.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"

namespace QELCertMgrc::Extensions::Starcos {

namespace {

using Cardloft::Core::CardCertificateRecord;
using Cardloft::Core::CardContainerRecord;
using Cardloft::Core::CardPublicKeyRecord;
using Cardloft::Core::ReaderCardPair;
using Bytes = qelstd::QELArray<unsigned char>;

// Length of the stored creation date DDMMYYYYhhmmss.
constexpr size_t kDateLength = 14;

// Turns a handle without a record into InvalidArgument before anything is read from it. The result
// refers to the record itself, so it is valid only as long as that record is.
const CardContainerRecord& RecordOf(const ContainerUtils::ContainerRecord& record) {
    if (!record.GetRecord())
        throw Exceptions::InvalidArgument(L"record", L"Container record is null");
    return *record.GetRecord();
}

// The object's CKA_ID; unset (or an object without one) throws
// InvalidOperation.
const Bytes& IdOf(const Object& object) {
    if (const auto* certificate = dynamic_cast<const X509Certificate*>(&object))
        return certificate->m_id.GetValue();
    if (const auto* key = dynamic_cast<const KeyObject*>(&object))
        return key->m_id.GetValue();
    throw Exceptions::InvalidOperation(L"Attempted to get value of unset attribute");
}

KeyType::Type KeyTypeOf(const Object& object) {
    if (const auto* key = dynamic_cast<const KeyObject*>(&object))
        return key->m_keyType.GetValue();
    throw Exceptions::InvalidOperation(L"Attempted to get value of unset attribute");
}

// The core object's PKCS#11 identifier equals the object's CKA_ID.
template <class CoreObject>
bool SameId(CoreObject& core, ReaderCardPair* pair, const Object& object) {
    // The identifier has to be set on the core object before GetAttrId can be asked for it. A
    // failure counts as no match, so the caller's walk goes on to the next record instead of
    // ending in an error.
    if (core.SetCryptokiID(pair) != 0)
        return false;
    unsigned int length = 0;
    const unsigned char* id = core.GetAttrId(pair, length);
    const Bytes& wanted = IdOf(object);
    // Lengths are compared first so that memcmp cannot run past the shorter identifier. Two empty
    // identifiers count as equal, provided the core returns a non-null pointer.
    return id && length == wanted.GetSize() && (length == 0 || std::memcmp(id, wanted.GetData(), length) == 0);
}

// A decimal field of the stored date; InternalError for anything else.
int Field(const char* text, size_t offset, size_t length) {
    // Builds the number digit by digit: "27" gives 2, then 2 * 10 + 7 = 27. The caller has to make
    // sure that offset + length lies within the text; CreationTimeFromString does so with its
    // length check.
    int value = 0;
    for (size_t i = offset; i < offset + length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            throw Exceptions::InternalError(L"Failed to convert time from string", 0);
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

ContainerUtils::ContainerUtils(Card* card) : Extensions::ContainerUtils(card) {
    Reader* reader = card->m_session.GetReader();
    // Without a Cardloft base for the reader there are no core records to work on, so construction
    // stops before the module is touched.
    if (!Privat::BaseOf(reader))
        throw Exceptions::InvalidArgument(L"card", L"Reader Is not managed using CardloftCore");
    const LibLoader& loader = reader->GetModule().GetLoader();
    // Clears any earlier error, so that the code and text put into FuncLoadFailed belong to this
    // lookup.
    loader.ResetLastError();
    void* address = loader.LoadFunctionInternal("C_DeleteContainer");
    if (!address)
        throw Exceptions::FuncLoadFailed(loader.GetLastError(), L"", "C_DeleteContainer",
                                         loader.GetLastErrorText().c_str());
    m_deleteContainer = reinterpret_cast<CK_C_DeleteContainer>(address);
    // Kept so that DeleteContainer can take the module's call lock. Only the address is stored, so
    // the module has to outlive this object.
    m_module = &reader->GetModule();
}

ContainerUtils::~ContainerUtils() = default;

qelstd::QELBasicString<wchar_t> ContainerUtils::GetContainerLabel(const ContainerRecord& record) {
    return RecordOf(record).m_attr.GetLabelDirectW();
}

unsigned int ContainerUtils::GetContainerID(const ContainerRecord& record) {
    return RecordOf(record).m_attr.GetObjectId();
}

time_t ContainerUtils::GetContainerCreationTime(const ContainerRecord& record) {
    const char* date = RecordOf(record).m_attr.m_creationDate;
    // The stored date may fill its field without a terminating zero, so the length is bounded by
    // the size of the field. The operand of sizeof is not evaluated, so RecordOf is not called
    // again for it.
    return CreationTimeFromString(date, strnlen(date, sizeof RecordOf(record).m_attr.m_creationDate));
}

// Reads DDMMYYYYhhmmss as local time. Characters after the fourteenth are ignored; a shorter text
// or a non-digit within the fields throws InternalError.
time_t ContainerUtils::CreationTimeFromString(const char* text, size_t length) {
    // The text comes from the card: never read past what it holds.
    if (!text || length < kDateLength)
        throw Exceptions::InternalError(L"Failed to convert time from string", 0);
    std::tm moment{};
    moment.tm_mday = Field(text, 0, 2);
    // std::tm counts months from 0 and years from 1900: a month field of "03" becomes 2, and a
    // year field of "2021" becomes 121.
    moment.tm_mon = Field(text, 2, 2) - 1;
    moment.tm_year = Field(text, 4, 4) - 1900;
    moment.tm_hour = Field(text, 8, 2);
    moment.tm_min = Field(text, 10, 2);
    moment.tm_sec = Field(text, 12, 2);
    moment.tm_isdst = 0;
    // mktime also corrects tm_isdst to what applies at that moment, and the test below depends on
    // it. For a summer time of 14:30, the value is taken as standard time and comes out as 15:30
    // on the summer clock; taking off 3600 seconds brings it back to 14:30.
    time_t result = std::mktime(&moment);
    // Read as standard time; mktime moves a summer moment one hour on.
    if (moment.tm_isdst > 0)
        result -= 3600;
    return result;
}

// Asks for the user PIN before deleting. The const_cast is there because the core's call takes a
// non-const record; the handle should not be used once its container is gone.
void ContainerUtils::DeleteContainer(const ContainerRecord& record) {
    auto& container = const_cast<CardContainerRecord&>(RecordOf(record));
    LoggedInReaderCardPair pair = Privat::LoggedIn(*GetTarget(), Privat::PairOf(*GetTarget()));
    CardloftBase::CheckCardloftErr(pair->DeleteContainer(&container, true, false), L"ReaderCardPair::DeleteContainer",
                                   Cardloft::Core::CardAuthPin);
}

// Matches the object to a core record by its CKA_ID and then asks the core for that record's
// container. The two failures differ: InvalidArgument means no record on the card matches the
// object, ContainerNotFound means the record exists but belongs to no container.
ContainerUtils::ContainerRecord ContainerUtils::GetContainerForObject(const Object* object) {
    if (!object)
        throw Exceptions::InvalidArgument(L"obj", L"Object == nullptr");
    LockedReaderCardPair pair = Privat::PairOf(*GetTarget());
    const ObjectClass::Class objectClass = object->m_class.GetValue();
    if (objectClass == ObjectClass::Certificate) {
        Cardloft::Core::List<CardCertificateRecord>* list = pair->GetCardCertificateList(false);
        unsigned int handle = 0;
        // A missing list gives a null first record, so the loop body and GetNext are skipped and
        // the search ends in the final throw.
        for (CardCertificateRecord* record = list ? list->GetFirst(handle) : nullptr; record;
             record = list->GetNext(handle)) {
            if (record->m_recordNumber == 0)
                continue;
            // A new core object for each record keeps the identifier of one certificate from
            // carrying over to the next.
            Cardloft::Core::Certificate core;
            // The order matters: SameId derives the identifier from the core object, which must
            // first have been filled with the record and its value.
            if (core.SetCertificate(record, pair->GetCardCertificate(record, false)) != 0 ||
                !SameId(core, pair.Get(), *object))
                continue;
            CardContainerRecord* container = pair->FindCardContainerRecord(record);
            if (!container)
                throw Exceptions::ContainerNotFound(L"Couldn't find container record for certificate record");
            return ContainerRecord(this, container);
        }
    } else if (objectClass == ObjectClass::PublicKey) {
        // Read before the walk, so an object that claims to be a public key but is no KeyObject
        // throws even when the card lists no keys.
        const KeyType::Type keyType = KeyTypeOf(*object);
        Cardloft::Core::List<CardPublicKeyRecord>* list = pair->GetCardPublicKeyList(false);
        unsigned int handle = 0;
        for (CardPublicKeyRecord* record = list ? list->GetFirst(handle) : nullptr; record;
             record = list->GetNext(handle)) {
            if (record->m_recordNumber == 0)
                continue;
            // The record's kind in CKK_ numbers: CKK_EC for ECC records,
            // CKK_RSA for the others.
            const unsigned int kind = record->IsEcc() ? KeyType::EC : KeyType::RSA;
            // Records of the other kind are dropped before their key value is requested from the
            // pair.
            if (kind != static_cast<unsigned int>(keyType))
                continue;
            // Held through the common base so that one comparison serves both RSA and ECC keys.
            std::unique_ptr<Cardloft::Core::AsymPublicKey> core;
            if (record->IsEcc())
                core = std::make_unique<Cardloft::Core::EccPublicKey>();
            else
                core = std::make_unique<Cardloft::Core::RsaPublicKey>();
            if (core->SetPublicKey(record, pair->GetCardPublicKey(record, false)) != 0 ||
                !SameId(*core, pair.Get(), *object))
                continue;
            CardContainerRecord* container = pair->FindCardContainerRecord(record);
            if (!container)
                throw Exceptions::ContainerNotFound(L"Couldn't find container record for public key record");
            return ContainerRecord(this, container);
        }
    } else {
        throw Exceptions::NotImplemented(
            L"ContainerUtils::GetContainerForObject",
            L"Geting container for object types other than pubkey and cert is not supported");
    }
    throw Exceptions::InvalidArgument(L"obj", L"Object not found on card");
}

ContainerUtils::ContainerRecord ContainerUtils::GetContainerForFileStorage(Extensions::FileStorage::FileHandle file) {
    if (!file.GetStorage())
        throw Exceptions::InvalidArgument(L"fileHandle", L"fileHandle.GetStorage() == nullptr");
    // Handles of this module's storages carry the storage object itself; a
    // handle of the layer's request interface answers through it.
    unsigned int containerId = 0;
    // The handles of this module's request storage are meant to be caught by this first cast,
    // since that storage builds on FileStorage. The second cast covers other implementations of
    // the request interface, and any other storage is rejected.
    if (auto* storage = dynamic_cast<Starcos::FileStorage*>(file.GetStorage()))
        containerId = storage->GetContainerID(file);
    else if (auto* requests = dynamic_cast<Extensions::CertReqStorage*>(file.GetStorage()))
        containerId = requests->GetContainerID(file);
    else
        throw Exceptions::InvalidArgument(L"fileHandle", L"File handle of another storage");
    LockedReaderCardPair pair = Privat::PairOf(*GetTarget());
    Cardloft::Core::List<CardContainerRecord>* list = pair->GetCardContainerList(false);
    unsigned int handle = 0;
    // Returns the first used record with the wanted id; a null list goes straight to the throw.
    for (CardContainerRecord* record = list ? list->GetFirst(handle) : nullptr; record; record = list->GetNext(handle))
        if (record->m_recordNumber != 0 && record->m_attr.GetObjectId() == containerId)
            return ContainerRecord(this, record);
    throw Exceptions::ContainerNotFound(
        L"Couldn't find container record for the container ID specified in the file handle");
}

// Deletes through the PKCS#11 session and the object's handle. Unlike the overload for records, it
// performs no login of its own.
void ContainerUtils::DeleteContainer(const Object* object) {
    if (!object)
        throw Exceptions::InvalidArgument(CKR_OBJECT_HANDLE_INVALID, L"obj", L"Object == nullptr");
    // The function is called through a bare pointer, so the module's call lock has to be taken by
    // hand. It is held until the function returns or throws.
    const ModuleCallLock calls = m_module->LockCalls();
    const CK_RV rv = m_deleteContainer(GetTarget()->m_session.GetHandle(), object->GetHandle());
    // Whatever code the check hands back other than CKR_OK is raised as InternalError, with the
    // code kept in the exception.
    const unsigned long unhandled = CryptokiUtils::CheckCryptokiReturnValue(rv, UserType::User);
    if (unhandled != CKR_OK)
        throw Exceptions::InternalError(
            CryptokiUtils::UnhandledReturnValueMessage(unhandled, "C_DeleteContainer").c_str(),
            static_cast<int>(unhandled));
}

// Tries to delete each container that is in use and not read-only, letting the core refuse those
// that still hold something. Returns the number actually deleted.
uint32_t ContainerUtils::DeleteEmptyContainers() {
    OpenReaderCardPair pair = Privat::PairOf(*GetTarget()).Open();
    uint32_t deleted = 0;
    int result = 0;
    Cardloft::Core::List<CardContainerRecord>* list = pair->GetCardContainerList(false);
    unsigned int handle = 0;
    CardContainerRecord* record = list ? list->GetFirst(handle) : nullptr;
    while (record) {
        // The next record is fetched before the current one goes.
        unsigned int nextHandle = handle;
        CardContainerRecord* next = list->GetNext(nextHandle);
        if (record->m_recordNumber != 0 && !Cardloft::Core::Card::isObjectReadOnly(record->m_attr.GetObjectId())) {
            // A refusal because the container is not empty is expected and the sweep continues;
            // any other failure stops it. Three containers answering success, not empty, success
            // give a count of 2.
            result = pair->DeleteContainer(record, false, false);
            if (result == 0)
                ++deleted;
            else if (result != Cardloft::Core::ERR_CARD_CONTAINER_NOT_EMPTY)
                break;
        }
        record = next;
        handle = nextHandle;
    }
    // At this point result is the code of the last attempted deletion, as skipped records leave it
    // unchanged. A final refusal for a non-empty container is therefore no error. A real failure
    // is passed to the check; containers deleted before it stay deleted.
    if (result != Cardloft::Core::ERR_CARD_CONTAINER_NOT_EMPTY)
        CardloftBase::CheckCardloftErr(result, L"ReaderCardPair::DeleteContainer", Cardloft::Core::CardAuthPin);
    return deleted;
}

}  // namespace QELCertMgrc::Extensions::Starcos
