/*
 * Lists, reads, creates and deletes the plain files stored on a card, and supplies the helpers
 * with which this module locks a card's reader-card pair and logs in to it. GetFileList wraps the
 * core's records in handles, and the other methods take such a handle back and work on its record.
 * Name, date, length and container id come from the record alone, while content, import and
 * deletion go through the pair. CertReqStorage reuses all this with its own type filter.
 */
#include "QELCertMgrcExtensions/FileStorage.h"

#include <cstring>
#include <string>
#include <utility>

#include "PairAccess.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/List.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/CardloftAuthenticator.h"
#include "QELCertMgrcExtensions/Substitution.h"

namespace QELCertMgrc::Extensions::Starcos {

namespace {

using Cardloft::Core::CardFileStorageRecord;

// The fixed container of plain files ("DATA").
constexpr unsigned int kDataContainer = 0x100;

// Common entry check of the methods that take a handle: one without a record is refused before the
// card is involved.
const CardFileStorageRecord& RecordOf(const Extensions::FileStorage::FileHandle& file) {
    if (!file.GetRecord())
        throw Exceptions::InvalidArgument(L"file", L"File handle without a record");
    return *file.GetRecord();
}

}  // namespace

namespace Privat {

// The pair of the card, locked for the caller.
LockedReaderCardPair PairOf(const Card& card) {
    CardloftBase* base = BaseOf(card);
    if (!base)
        throw Exceptions::InvalidArgument(L"card", L"Card does not support Cardloft extensions");
    return base->GetReaderCardPair();
}

// The user-PIN login through the card's PIN dialog.
LoggedInReaderCardPair LoggedIn(Card& card, LockedReaderCardPair&& pair) {
    // The locked pair is moved into Login, so the caller must go on with the returned pair and not
    // with the one it passed in.
    auto* authenticator = CachedOrConstructed<CardloftAuthenticator>(&card);
    if (!authenticator)
        throw Exceptions::InvalidArgument(L"card", L"Card does not support Cardloft extensions");
    return authenticator->Login(std::move(pair), Cardloft::Core::CardAuthPin, DialogType::Login, PinType::UserPIN);
}

}  // namespace Privat

FileStorage::FileStorage(Card* card) : Extensions::FileStorage(card) {
    // Checked at construction so that an unsuitable card is refused here and not at the first file
    // operation.
    if (!Privat::BaseOf(*card))
        throw Exceptions::InvalidArgument(L"card", L"Card does not support Cardloft extensions");
}

FileStorage::~FileStorage() = default;

qelstd::QELVector<FileStorage::FileHandle> FileStorage::GetFileList(bool reload) {
    LockedReaderCardPair pair = Privat::PairOf(*GetTarget());
    qelstd::QELVector<FileHandle> files;
    Cardloft::Core::List<CardFileStorageRecord>* list = pair->GetCardFileStorageList(reload);
    // A card without a file list is treated as having no files, not as an error.
    if (!list)
        return files;
    unsigned int handle = 0;
    // IsCorrectFileType decides which records belong to this storage. Each handle names this
    // storage and the record; the content is fetched only by GetFileContent.
    for (CardFileStorageRecord* record = list->GetFirst(handle); record; record = list->GetNext(handle))
        if (record->m_recordNumber != 0 && IsCorrectFileType(record))
            files.Add(FileHandle(this, record));
    return files;
}

qelstd::QELBasicString<wchar_t> FileStorage::GetFileName(const FileHandle& file) {
    return RecordOf(file).m_attr.GetLabelDirectW();
}

qelstd::QELArray<unsigned char> FileStorage::GetFileContent(const FileHandle& file) {
    // The handle is checked before the pair is locked and opened.
    const CardFileStorageRecord& record = RecordOf(file);
    OpenReaderCardPair pair = Privat::PairOf(*GetTarget()).Open();
    const Cardloft::Core::CardFileStorage* content =
        pair->GetCardFileStorage(const_cast<CardFileStorageRecord*>(&record), false);
    if (!content)
        throw Exceptions::LibraryError(L"CardloftCore", L"ReaderCardPair::GetCardFileStorage", L"");
    // An empty file is a valid result and gives an empty array, whereas null content above is an
    // error.
    if (content->GetFileSize() == 0 || !content->GetFileData())
        return {};
    return qelstd::QELArray<unsigned char>(
        qelstd::QELVector<unsigned char>(content->GetFileData(), content->GetFileSize()));
}

FileStorage::FileHandle FileStorage::ImportFile(const qelstd::QELBasicString<wchar_t>& name,
                                                const qelstd::QELArray<unsigned char>& data) {
    OpenReaderCardPair pair = Privat::PairOf(*GetTarget()).Open();
    Cardloft::Core::CardFileStorage value(data.GetData(), static_cast<unsigned int>(data.GetSize()));
    CardFileStorageRecord* record = nullptr;
    // Imported files go into the one fixed data container. The handle is built only after the
    // check has passed, because record is filled in by this call.
    CardloftBase::CheckCardloftErr(pair->CreateFileStorage(name, kDataContainer, 0, &value, &record, false),
                                   L"ReaderCardPair::CreateFileStorage", Cardloft::Core::CardAuthPin);
    return FileHandle(this, record);
}

void FileStorage::DeleteFiles(const qelstd::QELVector<FileHandle>& files) {
    // The login comes first, so that an empty list asks for the PIN too.
    LoggedInReaderCardPair pair = Privat::LoggedIn(*GetTarget(), Privat::PairOf(*GetTarget()));
    // Files are deleted one by one. The first failure throws, so the files before it are gone and
    // those after it remain.
    for (const FileHandle& file : files)
        CardloftBase::CheckCardloftErr(pair->DeleteFileStorage(&const_cast<CardFileStorageRecord&>(RecordOf(file))),
                                       L"ReaderCardPair::DeleteFileStorage", Cardloft::Core::CardAuthPin);
}

qelstd::QELBasicString<char> FileStorage::GetCreationDate(const FileHandle& file) {
    const char* date = RecordOf(file).m_attr.m_creationDate;
    // The length is bounded by the field size, since the date may fill the field without a
    // terminating zero.
    return qelstd::QELBasicString<char>(date, strnlen(date, sizeof RecordOf(file).m_attr.m_creationDate));
}

uint32_t FileStorage::GetFileLength(const FileHandle& file) {
    return RecordOf(file).m_size;
}

uint32_t FileStorage::GetContainerID(const FileHandle& file) {
    return RecordOf(file).m_attr.GetContainerId();
}

// Plain files are those whose whole flags word is 0; a null record is refused. The pointer has to
// be a CardFileStorageRecord, as the cast is unchecked.
bool FileStorage::IsCorrectFileType(void* record) {
    return record && static_cast<const CardFileStorageRecord*>(record)->m_attr.m_flags == 0;
}

}  // namespace QELCertMgrc::Extensions::Starcos
