// Starcos37Card: containers and certificates on the card (the steps in
// StarcosContainers.h); root certificates go into the host's CA store.
#include <new>
#include <stdexcept>

#include "QELCardloftCore/CACertStorage.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "starcos/StarcosContainers.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

// Each log line and step call below carries this name. The shared step functions get it beside
// *this, so their work runs on this card object while the class name stays under this file's
// control. CreateCertificateRoot and the store branch of DeleteCertificate do not go through those
// steps: they work on the host CA store and m_certificateList directly.
constexpr const char* kClass = "Starcos37Card";

}  // namespace

int Starcos37Card::CreateContainer(WString label, int flags, CardObjectType type, CardContainerRecord** out,
                                   bool rename) {
    return CreateContainerSteps(*this, kClass, label, flags, type, out, rename);
}

int Starcos37Card::UpdateContainer(CardContainerRecord* record, int flags) {
    return UpdateContainerSteps(*this, kClass, record, flags);
}

int Starcos37Card::DeleteContainer(CardContainerRecord* record, bool withContent, bool keepBuiltInRoots) {
    return DeleteContainerSteps(*this, kClass, record, withContent, keepBuiltInRoots);
}

int Starcos37Card::CreateCertificateClient(CardCertificate* cert, CardPublicKeyRecord* key,
                                           CardCertificateRecord** out) {
    return CreateCertificateClientSteps(*this, kClass, cert, key, out);
}

// A root certificate goes into the user's signed list of the host CA store,
// and stands in the cached certificate list as record 99 + the store's
// count, as the list read numbers the store's certificates; nothing is
// written to the card.
int Starcos37Card::CreateCertificateRoot(CardCertificate* cert, CardCertificateRecord** out) {
    // Logs the pointers before they are checked, so a call with null arguments still leaves a
    // trace.
    GetCoreLog()->Info("%s::CreateCertificateRoot(0x%X, 0x%X)", kClass, Ptr(cert), Ptr(out));
    CardCertificateRecord* made = nullptr;
    // The lambda holds made by reference, so the exit line shows its value at the moment of
    // return: null on every error path, the cached record's address on success.
    const auto finish = [&made](int result) {
        GetCoreLog()->Write(GetLogLevel(result), "%s::CreateCertificateRoot() => %d, *certificateRecord=0x%X", kClass,
                            result, Ptr(made));
        return result;
    };
    // Arguments are checked before the card state, so a null or empty certificate gives
    // ERR_INVALID_PARAMETER even when the card is closed.
    if (!cert || !out || !cert->GetCertificateData() || cert->GetCertificateDataSize() == 0)
        return finish(ERR_INVALID_PARAMETER);
    if (!IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    CACertStorage::CACertStorage* store = GetCACertStorage();
    if (!store)
        return finish(kCaStoreNotLoaded);
    try {
        // The DER bytes are given as a begin and end pointer, data and data + size. A store
        // failure is not returned by AddCACert but has to be fetched with GetLastError straight
        // afterwards.
        store->AddCACert(CACertStorage::Der(cert->GetCertificateData(),
                                            cert->GetCertificateData() + cert->GetCertificateDataSize()));
        if (store->GetLastError() != CACertStorage::kErrorNone)
            return finish(kCaStoreNotLoaded);
        // Size() is read after the add and so counts the new certificate, hence the - 1: with one
        // certificate in the store the number is kCaStoreFirstRecord itself, with three it is
        // kCaStoreFirstRecord + 2.
        const unsigned int number = static_cast<unsigned int>(store->Size()) + kCaStoreFirstRecord - 1;
        CardCertificateRecord record(*this, *store->Back(), static_cast<unsigned char>(number));
        // The local record is moved into the list, so the pointer for the caller must come from
        // the list through the handle and not from the local. Handle 0 means that the list took
        // nothing.
        const unsigned int handle = m_certificateList.Add(std::move(record));
        if (handle == 0)
            return finish(ERR_NO_MEMORY);
        made = m_certificateList.FindObject(handle);
    } catch (const std::bad_alloc&) {
        return finish(ERR_NO_MEMORY);
    } catch (const std::out_of_range&) {
        // Both handlers turn exceptions into result codes, so that these two types do not leave
        // the method.
        return finish(kCaStoreNotLoaded);
    }
    *out = made;
    return finish(OK);
}

// These steps also take the operation name as an argument, so it must be kept equal to the method
// name here.
int Starcos37Card::CreateCertificatePartner(CardCertificate* cert, CardCertificateRecord** out) {
    return CreateCertificateOwnContainerSteps(*this, kClass, "CreateCertificatePartner", cert, out, false);
}

int Starcos37Card::UpdateCertificateAttr(CardCertificateRecord* record) {
    return UpdateCertificateAttrSteps(*this, kClass, record);
}

// Delegates to the overload below with keepContainer false, so a host store certificate passed in
// here is recognised as well.
int Starcos37Card::DeleteCertificate(CardCertificateRecord* record) {
    return DeleteCertificate(record, false);
}

// A certificate of the host CA store leaves the store only: no card
// command, no container.
int Starcos37Card::DeleteCertificate(CardCertificateRecord* record, bool keepContainer) {
    // The null test comes first and short-circuits the flag read. A null record therefore goes to
    // the shared steps, as does any record without kStoreCertFlag; keepContainer matters only on
    // that path.
    if (!record || (record->m_attr.m_flags & kStoreCertFlag) == 0)
        return DeleteCertificateSteps(*this, kClass, record, keepContainer);
    GetCoreLog()->Info("%s::DeleteCertificate(0x%X)", kClass, Ptr(record));
    if (!IsOpened())
        return LogExit(kClass, "DeleteCertificate", ERR_CARD_NOT_OPEN);
    CACertStorage::CACertStorage* store = GetCACertStorage();
    if (!store)
        return LogExit(kClass, "DeleteCertificate", kCaStoreNotLoaded);
    // The store gets the record while it is still in m_certificateList; Remove comes second
    // because the record pointer must not be relied on once its entry is gone.
    store->DeleteCACertificate(record);
    m_certificateList.Remove(m_certificateList.FindHandle(record));
    return LogExit(kClass, "DeleteCertificate",
                   store->GetLastError() != CACertStorage::kErrorNone ? kCaStoreNotLoaded : static_cast<int>(OK));
}

int Starcos37Card::ExportCardCertificate(CardCertificateRecord* record, SelectMode mode) {
    return ExportCardCertificateSteps(*this, kClass, record, mode);
}

int Starcos37Card::createCertificate(CardCertificate* cert, int flags, unsigned int containerId, unsigned int setId,
                                     CardCertificateRecord** out) {
    return CreateCertificateSteps(*this, kClass, cert, flags, containerId, setId, out);
}

// The answer comes back in builtIn, while the returned int is the status of the check; callers
// must not take the return value for the yes or no.
int Starcos37Card::isBuiltInRootCert(bool& builtIn, CardCertificateRecord* record) {
    return IsBuiltInRootSteps(*this, kClass, builtIn, record);
}

}  // namespace Cardloft::Core
