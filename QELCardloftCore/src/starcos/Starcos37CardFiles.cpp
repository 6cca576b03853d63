// Starcos37Card: the files behind the metadata records, in the application DF 3F00/3F50 (key DFs in 3F00/3F50/3F20):
// file storages and certificate requests, public-key export, key-pair
// deletion and attributes, and erasing the card.
#include "QELCardloftCore/Starcos37Card.h"
#include "starcos/StarcosObjectFiles.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

// Passed with *this to the shared step functions, which do the work for most methods here.
// createFile and the two getKeyPath overloads call helpers that take no class name.
constexpr const char* kClass = "Starcos37Card";

}  // namespace

// The int returned is the status, as in the other methods here; the record of the new storage is
// handed back through out.
int Starcos37Card::CreateFileStorage(WString name, unsigned int containerId, int flags, CardFileStorage* storage,
                                     CardFileStorageRecord** out, bool isPrivate) {
    return CreateFileStorageSteps(*this, kClass, name, containerId, flags, storage, out, isPrivate);
}

int Starcos37Card::UpdateFileStorageAttr(CardFileStorageRecord* record) {
    return UpdateFileStorageAttrSteps(*this, kClass, record);
}

int Starcos37Card::DeleteFileStorage(CardFileStorageRecord* record) {
    return DeleteFileStorageSteps(*this, kClass, record);
}

int Starcos37Card::CreateCertificateRequest(CardFileStorage* request, CardContainerRecord* container,
                                            CardFileStorageRecord** out) {
    return CreateCertificateRequestSteps(*this, kClass, request, container, out);
}

// A request is identified by a CardFileStorageRecord, the same record type that
// CreateCertificateRequest hands out, so the type alone does not tell a request from an ordinary
// file storage. The caller has to pick the matching delete method.
int Starcos37Card::DeleteCertificateRequest(CardFileStorageRecord* record) {
    return DeleteCertificateRequestSteps(*this, kClass, record);
}

int Starcos37Card::ExportCardPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return ExportPublicKeySteps(*this, kClass, record, mode);
}

int Starcos37Card::ExportCardFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return ExportFileStorageSteps(*this, kClass, record, mode);
}

int Starcos37Card::EraseCard(bool keepBuiltInRoots) {
    return EraseCardSteps(*this, kClass, keepBuiltInRoots);
}

int Starcos37Card::DeleteKeyPair(CardPrivateKeyRecord* privateRecord, CardPublicKeyRecord* publicRecord) {
    return DeleteKeyPairSteps(*this, kClass, privateRecord, publicRecord);
}

// Works from the DF id alone, so it can be called without the private and public records that
// DeleteKeyPair needs.
int Starcos37Card::DeleteKeyPairDf(unsigned int dfId) {
    return DeleteKeyPairDfSteps(*this, kClass, dfId);
}

int Starcos37Card::UpdateKeyPairAttr(CardPrivateKeyRecord* privateRecord, CardPublicKeyRecord* publicRecord) {
    return UpdateKeyPairAttrSteps(*this, kClass, privateRecord, publicRecord);
}

// Path and content are plain pointers with separate lengths: count belongs to path and size to
// data, and the caller must keep each pair consistent.
int Starcos37Card::createFile(unsigned int fileId, const unsigned int* path, unsigned int count,
                              const unsigned char* data, unsigned int size, bool isPrivate, SelectMode mode) {
    return CreateFileInDirectory(*this, fileId, path, count, data, size, isPrivate, mode);
}

// The path is worked out from the record's stored m_path and its attribute flags. The card object
// is not passed on, so neither overload checks whether the card is open.
int Starcos37Card::getKeyPath(CardPublicKeyRecord* record, unsigned int* path, unsigned int* count) {
    // The guard must stay ahead of the call, whose arguments already dereference record.
    if (!record)
        return ERR_INVALID_PARAMETER;
    return EsignKindKeyPath(record->m_path, record->m_attr.m_flags, path, count);
}

// Uses the same helper as the public-key overload, so a private and a public record with equal
// m_path and flags are resolved by one rule. A change to that rule affects both halves of a key
// pair.
int Starcos37Card::getKeyPath(CardPrivateKeyRecord* record, unsigned int* path, unsigned int* count) {
    if (!record)
        return ERR_INVALID_PARAMETER;
    return EsignKindKeyPath(record->m_path, record->m_attr.m_flags, path, count);
}

int Starcos37Card::readPublicKeyFile(CardPublicKeyRecord* record, unsigned char* buffer, unsigned int* length) {
    return ReadPublicKeyFileSteps(*this, kClass, record, buffer, length);
}

}  // namespace Cardloft::Core
