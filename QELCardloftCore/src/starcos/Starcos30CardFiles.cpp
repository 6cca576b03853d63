// Starcos30Card: the files behind the metadata records, in 3F00/3F20:
// file storages and certificate requests, public-key export, key-pair
// deletion and attributes, and erasing the card.
#include "QELCardloftCore/Starcos30Card.h"
#include "starcos/StarcosObjectFiles.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

// Passed with *this to each of the shared Steps functions, to name the calling class; createFile
// is the one method that does without it.
constexpr const char* kClass = "Starcos30Card";

}  // namespace

// Like the methods after it, this only forwards: the work is done in a free function that gets the
// card by reference, and its result code is returned unchanged. A change to the sequence of card
// operations therefore belongs in that function.
int Starcos30Card::CreateFileStorage(WString name, unsigned int containerId, int flags, CardFileStorage* storage,
                                     CardFileStorageRecord** out, bool isPrivate) {
    return CreateFileStorageSteps(*this, kClass, name, containerId, flags, storage, out, isPrivate);
}

int Starcos30Card::UpdateFileStorageAttr(CardFileStorageRecord* record) {
    return UpdateFileStorageAttrSteps(*this, kClass, record);
}

int Starcos30Card::DeleteFileStorage(CardFileStorageRecord* record) {
    return DeleteFileStorageSteps(*this, kClass, record);
}

int Starcos30Card::CreateCertificateRequest(CardFileStorage* request, CardContainerRecord* container,
                                            CardFileStorageRecord** out) {
    return CreateCertificateRequestSteps(*this, kClass, request, container, out);
}

int Starcos30Card::DeleteCertificateRequest(CardFileStorageRecord* record) {
    return DeleteCertificateRequestSteps(*this, kClass, record);
}

// The selection mode is handed on untouched, here and in ExportCardFileStorage, so neither method
// picks a default.
int Starcos30Card::ExportCardPublicKey(CardPublicKeyRecord* record, SelectMode mode) {
    return ExportPublicKeySteps(*this, kClass, record, mode);
}

int Starcos30Card::ExportCardFileStorage(CardFileStorageRecord* record, SelectMode mode) {
    return ExportFileStorageSteps(*this, kClass, record, mode);
}

int Starcos30Card::EraseCard(bool keepBuiltInRoots) {
    return EraseCardSteps(*this, kClass, keepBuiltInRoots);
}

// Takes the two records of the pair, whereas DeleteKeyPairDf below needs only the numeric id and
// no record.
int Starcos30Card::DeleteKeyPair(CardPrivateKeyRecord* privateRecord, CardPublicKeyRecord* publicRecord) {
    return DeleteKeyPairSteps(*this, kClass, privateRecord, publicRecord);
}

int Starcos30Card::DeleteKeyPairDf(unsigned int dfId) {
    return DeleteKeyPairDfSteps(*this, kClass, dfId);
}

int Starcos30Card::UpdateKeyPairAttr(CardPrivateKeyRecord* privateRecord, CardPublicKeyRecord* publicRecord) {
    return UpdateKeyPairAttrSteps(*this, kClass, privateRecord, publicRecord);
}

// Works on raw bytes and a file id instead of a record, and leaves the checking of data and size
// to the function it calls.
int Starcos30Card::createFile(unsigned int fileId, const unsigned char* data, unsigned int size, bool isPrivate) {
    return CreateFileInDataDf(*this, fileId, data, size, isPrivate);
}

}  // namespace Cardloft::Core
