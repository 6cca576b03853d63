#pragma once
// Steps the four Starcos card classes share for the files behind their
// metadata records: the transparent files of file storages (and of
// certificates), the key DFs and key files of key pairs, and the public-key
// file layouts. Written once as templates over the class; each class's
// *CardFiles.cpp instantiates them. The classes differ in where their files
// lie (3F00/3F20 on 3.0 and 3.5; files in the application DF 3F00/3F50 and
// key DFs in 3F00/3F50/3F20 on 3.5 eSign and 3.7) and in the points the
// `Traits` below name.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/PublicKeyExport.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "QELCardloftCore/TextConversion.h"
#include "QELCardloftCore/Wsc.h"
#include "starcos/StarcosSupport.h"

namespace Cardloft::Core::starcos {

constexpr unsigned int kDataDf = 0x3F20;
constexpr unsigned int kEsignDf = 0x0604;
constexpr unsigned int kPublicKeyEf = 0x0E01;
constexpr unsigned int kPrivateKeyEf = 0x0F01;

// Record flags read here.
constexpr uint32_t kKeyFlagPrivate = 0x02;
constexpr uint32_t kKeyFlagImported = 0x04;
constexpr uint32_t kKeyFlagEsign = 0x80;
constexpr int kFlagsRequest = 0x04;

// The 3.0 and 3.5 content write goes in pieces of this size.
constexpr unsigned int kContentPiece = 224;
// A file storage's file: a two-byte size in its FCP.
constexpr uint32_t kLargestFile = 0xFFFF;
// Public-key file buffers: 3.0 and 3.5 hold a 1024- or 2048-bit plain key,
// the others also the export data object and 4096-bit keys.
constexpr unsigned int kPublicKeyBuffer30 = 272;
constexpr unsigned int kPublicKeyBuffer = 700;

// The access-rule records of the data directory that the FCP names.
constexpr unsigned char kRulePublic = 2;
constexpr unsigned char kRulePrivate = 3;

// CardAuthId of a private and of a public file storage.
constexpr uint8_t kAuthPrivateStorage = 3;
constexpr uint8_t kAuthPublicStorage = 0;

template <class C>
struct Traits {
    static constexpr bool is30 = std::is_same_v<C, Starcos30Card>;
    static constexpr bool is35 = std::is_same_v<C, Starcos35Card>;
    static constexpr bool is35eSign = std::is_same_v<C, Starcos35eSignCard>;
    static constexpr bool is37 = std::is_same_v<C, Starcos37Card>;
    // Files in the application DF, reached by selectDirectory.
    static constexpr bool inApplication = is35eSign || is37;
};

// The labels of a file storage without a name and of a certificate
// request, by language index 0 English, 1 Czech, 2 Slovak (UTF-8).
extern const char* const FileStorageLabel[3];
extern const char* const CertificateRequestLabel[3];
// The configured language's entry of a three-language table.
const char* LanguageText(const char* const (&table)[3]);

// The FCP that CREATE FILE sends for a transparent working EF (ISO/IEC
// 7816-4 table 12): 62 13, 80 size, 82 01 01, 83 file id, 8A 01 05
// (operational, activated), A1 03 8B 01 rule (2 public, 3 private).
constexpr unsigned int kFileFcpLength = 21;
void FileFcp(unsigned int fileId, unsigned int size, bool isPrivate, unsigned char (&fcp)[kFileFcpLength]);

// SELECT MF, then 3F20 as a child DF, P2 0C (3.0 and 3.5): the command
// layer's result of the first that fails, else 0.
int SelectDataDf(Wsc& wsc);

// CREATE FILE of the EF, then its content: `pieces` 0 writes with one
// UpdateBinary call (the layer splits it), else in pieces of that size at
// increasing offsets. A write that fails takes the new file off again
// (DELETE FILE in the current DF): left there, its space would be lost for
// good, unreferenced, with part of the blob in it. 0, 120 (no room), 102.
int CreateAndWrite(Wsc& wsc, ReaderCardPair* pair, unsigned int fileId, const unsigned char* data, unsigned int size,
                   bool isPrivate, unsigned int pieces);

// DELETE FILE of an EF or DF below the current DF: 0, 121 (access
// denied), 102; logged under `what`, the command layer's result stored on
// the pair.
int DeleteChild(Wsc& wsc, ReaderCardPair* pair, Wsc::FileType type, unsigned int fileId, const char* what);

// The two bytes at `at` as a file id.
inline unsigned int FileIdAt(const unsigned char* path, unsigned int at) {
    return static_cast<unsigned int>(path[at]) << 8 | path[at + 1];
}

// The key-file path of a record (3.5 eSign and 3.7): 3F00, 0604, slot EF
// for an eSign key; else 3F00, 3F50, 3F20, key DF, 0F01 or 0E01 by the
// private flag. 0, 101, 104 (count gets the need in every case).
int EsignKindKeyPath(const unsigned char* recordPath, uint32_t flags, unsigned int* path, unsigned int* count);

// The public-key file layouts. Each checks the lengths against the
// record's and returns 0 with the key, or 117.
// 81 82 m(2) modulus 82 82 e(2) exponent.
int DecodePlainRsa(const unsigned char* file, unsigned int length, const CardPublicKeyRecord& record,
                   std::unique_ptr<CardPublicKey>& key);
// 86 L point, L the record's key length.
int DecodeEcPoint(const unsigned char* file, unsigned int length, const CardPublicKeyRecord& record,
                  std::unique_ptr<CardPublicKey>& key);
// The card's public-key export data object (3.5 eSign, keys made on the
// card); a decoding failure is logged with `cls`.
int DecodeExportDataObject(const char* cls, const unsigned char* file, unsigned int length,
                           const CardPublicKeyRecord& record, std::unique_ptr<CardPublicKey>& key);

// The current local date and time as 14 digits DDMMYYYYhhmmss.
void CurrentTimeText(char (&text)[15]);

// The 32-bit value a log line prints for a pointer.
inline unsigned int Ptr(const void* pointer) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pointer));
}

inline void StoreLastError(ReaderCardPair* pair, int result) {
    if (pair)
        pair->SetLastSCardError(result);
}

// ---- createFile

// 3.0 and 3.5: the file below 3F00/3F20, content in 224-byte pieces.
template <class C>
int CreateFileInDataDf(C& card, unsigned int fileId, const unsigned char* data, unsigned int size, bool isPrivate) {
    if (!card.IsOpened())
        return ERR_CARD_NOT_OPEN;
    if ((size != 0 && !data) || size > kLargestFile)
        return ERR_INVALID_PARAMETER;
    Wsc& wsc = *card.GetWsc();
    const int selected = SelectDataDf(wsc);
    if (selected != 0) {
        StoreLastError(card.GetReaderCardPair(), selected);
        return ERR_SCARD_FCE_FAILED;
    }
    return CreateAndWrite(wsc, card.GetReaderCardPair(), fileId, data, size, isPrivate, kContentPiece);
}

// 3.5 eSign and 3.7: the file below the DF `path`, content in one write.
template <class C>
int CreateFileInDirectory(C& card, unsigned int fileId, const unsigned int* path, unsigned int count,
                          const unsigned char* data, unsigned int size, bool isPrivate, Card::SelectMode mode) {
    if (!card.IsOpened())
        return ERR_CARD_NOT_OPEN;
    if ((size != 0 && !data) || size > kLargestFile)
        return ERR_INVALID_PARAMETER;
    const int selected = card.selectDirectory(path, count, mode);
    if (selected != OK)
        return selected;
    return CreateAndWrite(*card.GetWsc(), card.GetReaderCardPair(), fileId, data, size, isPrivate, 0);
}

// ---- File storages

template <class C>
List<CardFileStorageRecord>* FileStorageList(C& card, Card::SelectMode mode) {
    if constexpr (Traits<C>::inApplication)
        return card.GetCardFileStorageList(false, mode);
    else
        return card.GetCardFileStorageList(false);
}

// The name as the class stores it: CP1250 on 3.0, UTF-8 elsewhere; empty
// when it does not convert or fit 80 bytes.
template <class C>
void NameBytes(const qelstd::QELBasicString<wchar_t>& name, char (&out)[81]) {
    std::memset(out, 0, sizeof out);
    if (name.empty())
        return;
    const bool converted = Traits<C>::is30 ? UnicodeToAnsi("CP1250", name.c_str(), out, sizeof out)
                                           : UnicodeToUtf8(name.c_str(), out, sizeof out);
    if (!converted)
        std::memset(out, 0, sizeof out);
}

// Cuts UTF-8 text to at most `max` bytes at a character boundary, so that
// the stored label stays valid UTF-8.
unsigned int Utf8Cut(const char* text, unsigned int max);

template <class C>
bool LabelFileStorage(CardFileStorageRecord& record, const char* name, int flags) {
    CardCommonAttribute& attr = record.m_attr;
    if constexpr (Traits<C>::is30) {
        const unsigned int length = static_cast<unsigned int>(strnlen(name, 40));
        return attr.SetLabelDirect(name, length);
    } else {
        char label[128];
        if (name[0] == '\0')
            std::snprintf(label, sizeof label, "%s #%d", LanguageText(FileStorageLabel), record.m_recordNumber);
        else if (flags == kFlagsRequest)
            std::snprintf(label, sizeof label, "%s #%d", name, record.m_recordNumber);
        else
            std::snprintf(label, sizeof label, "%s", name);
        return attr.SetLabelDirect(label, Utf8Cut(label, 80));
    }
}

// Fills a new record's fields and writes it; the content's file is created
// after it. `entry` lives in the cached list.
template <class C>
int WriteFileStorage(C& card, CardFileStorageRecord& entry, const char* name, unsigned int containerId, int flags,
                     const CardFileStorage& content, bool isPrivate, Card::SelectMode mode) {
    int result = OK;
    if constexpr (Traits<C>::is37) {
        result = card.Authenticate();
        if (result != OK)
            return result;
    }
    if constexpr (!Traits<C>::is30) {
        unsigned char number = 0;
        result = card.getFreeRecordIdMetaDataFileStorage(number, Traits<C>::is35 ? Card::SelectPath : mode);
        if (result != OK)
            return result;
        entry.m_recordNumber = number;
    }
    unsigned int objectId = 0;
    result = card.GetActualObjectId(&objectId, Traits<C>::is30 ? Card::SelectPath : Card::SelectLast);
    if (result != OK)
        return result;
    if (!LabelFileStorage<C>(entry, name, flags))
        return ERR_INVALID_PARAMETER;
    CardCommonAttribute& attr = entry.m_attr;
    attr.SetObjectId(objectId);
    attr.m_flags = static_cast<uint32_t>(flags);
    attr.SetCurrentCreationDate();
    attr.m_authId = isPrivate ? kAuthPrivateStorage : kAuthPublicStorage;
    attr.SetContainerId(containerId);
    const unsigned int fileId = objectId & 0xFFFF;
    const unsigned char high = static_cast<unsigned char>(fileId >> 8);
    const unsigned char low = static_cast<unsigned char>(fileId);
    if constexpr (Traits<C>::inApplication) {
        const unsigned char path[4] = {high, low, 0x00, 0x00};
        std::memcpy(entry.m_path, path, sizeof path);
    } else {
        const unsigned char path[4] = {0x3F, 0x20, high, low};
        std::memcpy(entry.m_path, path, sizeof path);
    }
    entry.m_size = content.GetFileSize();
    result = card.InsertMetaDataFileStorage(&entry, Card::SelectLast);
    if (result != OK)
        return result;
    if constexpr (Traits<C>::inApplication) {
        // A private storage is made without leaving 3F50, so that the
        // security state a PIN verification set up there stays.
        if (isPrivate)
            result = card.selectParentDF();
        if (result == OK) {
            const unsigned int application[] = {kMf, kApplicationDf};
            result =
                card.createFile(fileId, application, 2, content.GetFileData(), content.GetFileSize(), isPrivate, mode);
        }
    } else {
        result = card.createFile(fileId, content.GetFileData(), content.GetFileSize(), isPrivate);
    }
    if (result != OK)
        (void)card.DeleteMetaDataFileStorage(&entry, Card::SelectPath);
    return result;
}

template <class C>
int CreateFileStorageSteps(C& card, const char* cls, const qelstd::QELBasicString<wchar_t>& name,
                           unsigned int containerId, int flags, CardFileStorage* content,
                           CardFileStorageRecord** record, bool isPrivate) {
    char narrow[81];
    NameBytes<C>(name, narrow);
    GetCoreLog()->Info("%s::CreateFileStorage('%s', 0x%X, 0x%X, 0x%X, 0x%X)", cls, narrow[0] ? narrow : "(null)",
                       containerId, static_cast<unsigned int>(flags), Ptr(content), Ptr(record));
    const auto finish = [cls, record](int result) {
        GetCoreLog()->Write(GetLogLevel(result), "%s::CreateFileStorage() => %d, *fileStorageRecord=0x%X", cls, result,
                            Ptr(record ? *record : nullptr));
        return result;
    };
    // The FCP carries two bytes of size: a larger blob would get a file
    // that cannot hold it.
    if (!content || !record || content->GetFileSize() == 0 || !content->GetFileData() ||
        content->GetFileSize() > kLargestFile)
        return finish(ERR_INVALID_PARAMETER);
    if (Traits<C>::is30 && narrow[0] == '\0')
        return finish(ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    const Card::SelectMode mode = Traits<C>::inApplication && isPrivate ? Card::SelectInApp : Card::SelectPath;
    List<CardFileStorageRecord>* list = FileStorageList(card, mode);
    if (!list)
        return finish(ERR_OPERATION_FAILED);
    unsigned int handle = 0;
    try {
        CardFileStorageRecord fresh(card.GetCardType());
        fresh.m_fileStorage = std::make_unique<CardFileStorage>(content->GetFileData(), content->GetFileSize());
        handle = list->Add(std::move(fresh));
    } catch (const std::bad_alloc&) {
        return finish(ERR_NO_MEMORY);
    }
    CardFileStorageRecord* entry = handle ? list->FindObject(handle) : nullptr;
    if (!entry)
        return finish(ERR_NO_MEMORY);
    const int result =
        WriteFileStorage(card, *entry, narrow, containerId, flags, *entry->m_fileStorage, isPrivate, mode);
    if (result != OK) {
        list->Remove(handle);
        return finish(result);
    }
    *record = entry;
    return finish(OK);
}

template <class C>
int DeleteFileStorageSteps(C& card, const char* cls, CardFileStorageRecord* record) {
    GetCoreLog()->Info("%s::DeleteFileStorage(0x%X)", cls, Ptr(record));
    if (!record)
        return LogExit(cls, "DeleteFileStorage", ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return LogExit(cls, "DeleteFileStorage", ERR_CARD_NOT_OPEN);
    int result = OK;
    if constexpr (Traits<C>::is37) {
        result = card.Authenticate();
        if (result != OK)
            return LogExit(cls, "DeleteFileStorage", result);
    }
    Wsc& wsc = *card.GetWsc();
    unsigned int fileId = 0;
    if constexpr (Traits<C>::inApplication) {
        const unsigned int application[] = {kMf, kApplicationDf};
        result = card.selectDirectory(application, 2, Card::SelectPath);
        if (result != OK)
            return LogExit(cls, "DeleteFileStorage", result);
        fileId = FileIdAt(record->m_path, 0);
    } else {
        const int selected = SelectDataDf(wsc);
        if (selected != 0) {
            StoreLastError(card.GetReaderCardPair(), selected);
            return LogExit(cls, "DeleteFileStorage", selected == 5 ? ERR_CARD_ACCESS_DENIED : ERR_SCARD_FCE_FAILED);
        }
        fileId = FileIdAt(record->m_path, 2);
    }
    result =
        DeleteChild(wsc, card.GetReaderCardPair(), Wsc::ElementaryFile, fileId, "Wsc::DeleteFile(EF file storage)");
    if (result == OK)
        result = card.DeleteMetaDataFileStorage(record, Card::SelectPath);
    if (result == OK) {
        // Matched by record number; `record` may be the list's own entry.
        List<CardFileStorageRecord>* list = FileStorageList(card, Card::SelectPath);
        if (list)
            list->Remove(list->FindHandle(record));
    }
    return LogExit(cls, "DeleteFileStorage", result);
}

template <class C>
int UpdateFileStorageAttrSteps(C& card, const char* cls, CardFileStorageRecord* record) {
    GetCoreLog()->Info("%s::UpdateFileStorageAttr(0x%X)", cls, Ptr(record));
    if (!card.IsOpened())
        return LogExit(cls, "UpdateFileStorageAttr", ERR_CARD_NOT_OPEN);
    if (!record)
        return LogExit(cls, "UpdateFileStorageAttr", ERR_INVALID_PARAMETER);
    return LogExit(cls, "UpdateFileStorageAttr", card.UpdateMetaDataFileStorage(record, Card::SelectPath));
}

template <class C>
int CreateCertificateRequestSteps(C& card, const char* cls, CardFileStorage* content, CardContainerRecord* container,
                                  CardFileStorageRecord** record) {
    GetCoreLog()->Info("%s::CreateCertificateRequest(0x%X, 0x%X, 0x%X)", cls, Ptr(content), Ptr(container),
                       Ptr(record));
    const auto finish = [cls, record](int result) {
        GetCoreLog()->Write(GetLogLevel(result), "%s::CreateCertificateRequest() => %d, *fileStorageRecord=0x%X", cls,
                            result, Ptr(record ? *record : nullptr));
        return result;
    };
    if (!content || !container || !record || content->GetFileSize() == 0)
        return finish(ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    const qelstd::QELBasicString<wchar_t> label = Utf8ToQELStringW(LanguageText(CertificateRequestLabel));
    return finish(
        card.CreateFileStorage(label, container->m_attr.GetObjectId(), kFlagsRequest, content, record, false));
}

template <class C>
int DeleteCertificateRequestSteps(C& card, const char* cls, CardFileStorageRecord* record) {
    GetCoreLog()->Info("%s::DeleteCertificateRequest(0x%X)", cls, Ptr(record));
    if (!record)
        return LogExit(cls, "DeleteCertificateRequest", ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return LogExit(cls, "DeleteCertificateRequest", ERR_CARD_NOT_OPEN);
    return LogExit(cls, "DeleteCertificateRequest", card.DeleteFileStorage(record));
}

// A whole-file read's command-layer result as the export's code.
inline int ReadFailure(int read) {
    if (read == 122)
        return ERR_CARD_DATA_INVALID;
    return read == 5 ? ERR_CARD_ACCESS_DENIED : ERR_SCARD_FCE_FAILED;
}

template <class C>
int ExportFileStorageSteps(C& card, const char* cls, CardFileStorageRecord* record, Card::SelectMode mode) {
    GetCoreLog()->Info("%s::ExportCardFileStorage(0x%X, %d)", cls, Ptr(record), static_cast<int>(mode));
    if (!card.IsOpened())
        return LogExit(cls, "ExportCardFileStorage", ERR_CARD_NOT_OPEN);
    if (!record)
        return LogExit(cls, "ExportCardFileStorage", ERR_INVALID_PARAMETER);
    record->m_fileStorage.reset();
    // The size comes from the card's record: no file is larger than its
    // FCP's two-byte size can say.
    if (record->m_size > kLargestFile)
        return LogExit(cls, "ExportCardFileStorage", ERR_CARD_DATA_INVALID);
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(record->m_size);
    } catch (const std::bad_alloc&) {
        return LogExit(cls, "ExportCardFileStorage", ERR_NO_MEMORY);
    }
    unsigned int path[3] = {kMf, kDataDf, FileIdAt(record->m_path, 2)};
    if constexpr (Traits<C>::inApplication) {
        path[1] = kApplicationDf;
        path[2] = FileIdAt(record->m_path, 0);
    }
    int result = card.selectFile(path, 3, mode);
    if (result != OK)
        return LogExit(cls, "ExportCardFileStorage", result);
    unsigned int length = record->m_size;
    const int read = card.GetWsc()->ReadBinaryFile(buffer.data(), length);
    LogWscError(read, "Wsc::ReadBinaryFile()");
    StoreLastError(card.GetReaderCardPair(), read);
    if (read != 0)
        return LogExit(cls, "ExportCardFileStorage", ReadFailure(read));
    if (length != record->m_size)
        return LogExit(cls, "ExportCardFileStorage", ERR_CARD_DATA_INVALID);
    try {
        record->m_fileStorage = std::make_unique<CardFileStorage>(buffer.data(), length);
    } catch (const std::bad_alloc&) {
        return LogExit(cls, "ExportCardFileStorage", ERR_NO_MEMORY);
    }
    return LogExit(cls, "ExportCardFileStorage", OK);
}

// ---- Public keys

template <class C>
int ExportPublicKeySteps(C& card, const char* cls, CardPublicKeyRecord* record, Card::SelectMode mode) {
    GetCoreLog()->Info("%s::ExportCardPublicKey(0x%X, %d)", cls, Ptr(record), static_cast<int>(mode));
    if (!card.IsOpened())
        return LogExit(cls, "ExportCardPublicKey", ERR_CARD_NOT_OPEN);
    if (!record)
        return LogExit(cls, "ExportCardPublicKey", ERR_INVALID_PARAMETER);
    const uint32_t flags = record->m_attr.m_flags;
    int result = OK;
    if constexpr (Traits<C>::is37) {
        if (flags & kKeyFlagEsign) {
            result = card.Authenticate();
            if (result != OK)
                return LogExit(cls, "ExportCardPublicKey", result);
        }
    }
    record->m_publicKey.reset();
    unsigned int path[5] = {kMf, kDataDf, FileIdAt(record->m_path, 2), kPublicKeyEf, 0};
    unsigned int count = 4;
    if constexpr (Traits<C>::inApplication) {
        count = 5;
        result = card.getKeyPath(record, path, &count);
        if (result != OK)
            return LogExit(cls, "ExportCardPublicKey", result);
    }
    result = card.selectFile(path, count, mode);
    if (result != OK)
        return LogExit(cls, "ExportCardPublicKey", result);
    unsigned char file[kPublicKeyBuffer];
    unsigned int length = Traits<C>::inApplication ? kPublicKeyBuffer : kPublicKeyBuffer30;
    const int read = card.GetWsc()->ReadBinaryFile(file, length);
    LogWscError(read, "Wsc::ReadBinaryFile()");
    StoreLastError(card.GetReaderCardPair(), read);
    if (read != 0) {
        if (!Traits<C>::inApplication || read == 122)
            return LogExit(cls, "ExportCardPublicKey", ERR_CARD_DATA_INVALID);
        return LogExit(cls, "ExportCardPublicKey", ERR_SCARD_FCE_FAILED);
    }
    std::unique_ptr<CardPublicKey> key;
    try {
        if (Traits<C>::is37 && (flags & CardFlagEccKey))
            result = DecodeEcPoint(file, length, *record, key);
        else if (Traits<C>::is35eSign && !(flags & kKeyFlagImported))
            result = DecodeExportDataObject(cls, file, length, *record, key);
        else
            result = DecodePlainRsa(file, length, *record, key);
    } catch (const std::bad_alloc&) {
        result = ERR_NO_MEMORY;
    }
    if (result == OK)
        record->m_publicKey = std::move(key);
    return LogExit(cls, "ExportCardPublicKey", result);
}

template <class C>
int ReadPublicKeyFileSteps(C& card, const char* cls, CardPublicKeyRecord* record, unsigned char* buffer,
                           unsigned int* length) {
    GetCoreLog()->Info("%s::readPublicKeyFile()", cls);
    if (!record || !buffer || !length)
        return LogExit(cls, "readPublicKeyFile", ERR_INVALID_PARAMETER);
    // Nothing reaches the caller's buffer unless the card was read.
    int result = card.Open();
    if (result != OK)
        return LogExit(cls, "readPublicKeyFile", result);
    unsigned int path[5];
    unsigned int count = 5;
    result = card.getKeyPath(record, path, &count);
    if (result == OK)
        result = card.selectFile(path, count, Card::SelectPath);
    unsigned char file[kPublicKeyBuffer];
    unsigned int read = sizeof file;
    if (result == OK) {
        const int wsc = card.GetWsc()->ReadBinaryFile(file, read);
        LogWscError(wsc, "Wsc::ReadBinaryFile()");
        StoreLastError(card.GetReaderCardPair(), wsc);
        if (wsc != 0)
            result = ERR_SCARD_FCE_FAILED;
    }
    card.Close();
    if (result != OK)
        return LogExit(cls, "readPublicKeyFile", result);
    const unsigned int capacity = *length;
    *length = read;
    if (capacity < read)
        return LogExit(cls, "readPublicKeyFile", ERR_BUFFER_TOO_SMALL);
    std::memcpy(buffer, file, read);
    return LogExit(cls, "readPublicKeyFile", OK);
}

// ---- Key pairs

template <class C>
int DeleteKeyPairDfSteps(C& card, const char* cls, unsigned int dfId) {
    GetCoreLog()->Info("%s::DeleteKeyPairDf(0x%X)", cls, dfId);
    if (!card.IsOpened())
        return LogExit(cls, "DeleteKeyPairDf", ERR_CARD_NOT_OPEN);
    Wsc& wsc = *card.GetWsc();
    if constexpr (Traits<C>::inApplication) {
        const unsigned int dataDf[] = {kMf, kApplicationDf, kDataDf};
        const int result = card.selectDirectory(dataDf, 3, Card::SelectPath);
        if (result != OK)
            return LogExit(cls, "DeleteKeyPairDf", result);
    } else {
        const int selected = SelectDataDf(wsc);
        if (selected != 0) {
            StoreLastError(card.GetReaderCardPair(), selected);
            return LogExit(cls, "DeleteKeyPairDf", ERR_SCARD_FCE_FAILED);
        }
    }
    const int result =
        DeleteChild(wsc, card.GetReaderCardPair(), Wsc::DedicatedFile, dfId & 0xFFFF, "Wsc::DeleteFile(DF key pair)");
    return LogExit(cls, "DeleteKeyPairDf", result);
}

// One key file of a key DF whose partner file stays.
template <class C>
int DeleteKeyFile(C& card, unsigned int keyDf, unsigned int fileId, const char* what) {
    int result = OK;
    if constexpr (Traits<C>::inApplication) {
        const unsigned int path[] = {kMf, kApplicationDf, kDataDf, keyDf, fileId};
        result = card.selectFile(path, 5, Card::SelectPath);
    } else {
        const unsigned int path[] = {kMf, kDataDf, keyDf, fileId};
        result = card.selectFile(path, 4, Card::SelectPath);
    }
    if (result != OK)
        return result;
    return DeleteChild(*card.GetWsc(), card.GetReaderCardPair(), Wsc::ElementaryFile, fileId, what);
}

// The files of one half of a pair: the half's own file while the partner
// lives, else the key DF; an eSign key's slot is terminated on 3.5 eSign
// and left alone on 3.7.
template <class C, class R>
int DeleteKeyHalf(C& card, R* record, bool partnerLives, unsigned int fileId, const char* only, const char* what) {
    const bool esign = Traits<C>::inApplication && (record->m_attr.m_flags & kKeyFlagEsign) != 0;
    if (partnerLives) {
        GetCoreLog()->Info("%s", only);
        return esign ? OK : DeleteKeyFile(card, FileIdAt(record->m_path, 2), fileId, what);
    }
    if (esign) {
        if constexpr (Traits<C>::is35eSign)
            return card.TerminateEsignKey(record);
        return OK;
    }
    return card.DeleteKeyPairDf(FileIdAt(record->m_path, 2));
}

template <class C>
int DeleteKeyPairSteps(C& card, const char* cls, CardPrivateKeyRecord* privateRecord,
                       CardPublicKeyRecord* publicRecord) {
    GetCoreLog()->Info("%s::DeleteKeyPair(0x%X, 0x%X)", cls, Ptr(privateRecord), Ptr(publicRecord));
    if ((!privateRecord && !publicRecord) ||
        (privateRecord && publicRecord &&
         privateRecord->GetKeyPairCertificateSet() != publicRecord->GetKeyPairCertificateSet()))
        return LogExit(cls, "DeleteKeyPair", ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return LogExit(cls, "DeleteKeyPair", ERR_CARD_NOT_OPEN);
    List<CardPrivateKeyRecord>* privateList = card.GetCardPrivateKeyList(false);
    List<CardPublicKeyRecord>* publicList = card.GetCardPublicKeyList(false);
    if (!privateList || !publicList)
        return LogExit(cls, "DeleteKeyPair", ERR_OPERATION_FAILED);
    int result = OK;
    if constexpr (Traits<C>::is37) {
        result = card.Authenticate();
        if (result != OK)
            return LogExit(cls, "DeleteKeyPair", result);
    }
    if (publicRecord) {
        const bool partner = card.FindCardPrivateKeyRecord(publicRecord) != nullptr;
        result = DeleteKeyHalf(card, publicRecord, partner, kPublicKeyEf, "delete only public key file",
                               "Wsc::DeleteFile(EF public key)");
        if (result == OK)
            result = card.DeleteMetaDataPublicKey(publicRecord, Card::SelectPath);
        if (result != OK)
            return LogExit(cls, "DeleteKeyPair", result);
        publicList->Remove(publicList->FindHandle(publicRecord));
    }
    if (privateRecord) {
        const bool partner = card.FindCardPublicKeyRecord(privateRecord) != nullptr;
        result = DeleteKeyHalf(card, privateRecord, partner, kPrivateKeyEf, "delete only private key",
                               "Wsc::DeleteFile(EF private key)");
        if (result == OK)
            result = card.DeleteMetaDataPrivateKey(privateRecord, Card::SelectPath);
        if (result != OK)
            return LogExit(cls, "DeleteKeyPair", result);
        if constexpr (Traits<C>::is37) {
            if (!(privateRecord->m_attr.m_flags & kKeyFlagImported)) {
                char now[15];
                CurrentTimeText(now);
                try {
                    (void)card.AppendAuditLogRecord(std::make_unique<AuditLog::KeyDeletionRecord>(
                        static_cast<unsigned short>(privateRecord->m_attr.GetObjectId() & 0xFFFF),
                        static_cast<unsigned short>(privateRecord->GetKeyPairCertificateSet() & 0xFFFF), now));
                } catch (const std::bad_alloc&) {
                    // The audit record's fate does not change the outcome.
                }
            }
        }
        privateList->Remove(privateList->FindHandle(privateRecord));
    }
    return LogExit(cls, "DeleteKeyPair", OK);
}

template <class C>
int UpdateKeyPairAttrSteps(C& card, const char* cls, CardPrivateKeyRecord* privateRecord,
                           CardPublicKeyRecord* publicRecord) {
    GetCoreLog()->Info("%s::UpdateKeyPairAttr(0x%X, 0x%X)", cls, Ptr(privateRecord), Ptr(publicRecord));
    if (!card.IsOpened())
        return LogExit(cls, "UpdateKeyPairAttr", ERR_CARD_NOT_OPEN);
    if (!privateRecord && !publicRecord)
        return LogExit(cls, "UpdateKeyPairAttr", ERR_INVALID_PARAMETER);
    // 3.7: the updates go on whatever device authentication answered.
    if constexpr (Traits<C>::is37)
        (void)card.Authenticate();
    int result = OK;
    if (privateRecord)
        result = card.UpdateMetaDataPrivateKey(privateRecord, Card::SelectPath);
    if (result == OK && publicRecord)
        result = card.UpdateMetaDataPublicKey(publicRecord, Card::SelectPath);
    return LogExit(cls, "UpdateKeyPairAttr", result);
}

// ---- Erase

template <class C>
int EraseCardSteps(C& card, const char* cls, bool keepBuiltInRoots) {
    GetCoreLog()->Info("%s::EraseCard(%d)", cls, keepBuiltInRoots ? 1 : 0);
    if (!card.IsOpened())
        return LogExit(cls, "EraseCard", ERR_CARD_NOT_OPEN);
    List<CardContainerRecord>* containers = card.GetCardContainerList(false);
    List<CardFileStorageRecord>* storages = FileStorageList(card, Card::SelectPath);
    if (!containers || !storages)
        return LogExit(cls, "EraseCard", ERR_OPERATION_FAILED);
    // The next entry is taken before the current one is handled: a
    // deletion removes the entry.
    unsigned int handle = 0;
    CardContainerRecord* container = containers->GetFirst(handle);
    while (container) {
        unsigned int next = handle;
        CardContainerRecord* following = containers->GetNext(next);
        if (container->m_recordNumber != 0 && !Card::isObjectReadOnly(container->m_attr.GetObjectId())) {
            const int result = card.DeleteContainer(container, true, keepBuiltInRoots);
            if (result != OK)
                return LogExit(cls, "EraseCard", result);
        }
        container = following;
        handle = next;
    }
    handle = 0;
    CardFileStorageRecord* storage = storages->GetFirst(handle);
    while (storage) {
        unsigned int next = handle;
        CardFileStorageRecord* following = storages->GetNext(next);
        if (storage->m_recordNumber != 0) {
            const int result = card.DeleteFileStorage(storage);
            if (result != OK)
                return LogExit(cls, "EraseCard", result);
        }
        storage = following;
        handle = next;
    }
    return LogExit(cls, "EraseCard", OK);
}

}  // namespace Cardloft::Core::starcos
