#pragma once
// Containers and certificates on the four Starcos card classes: creating,
// updating and deleting containers, writing certificates into their files
// and records, deleting and reading them back, and the built-in root test.
// The steps are written once over the card class and instantiated in each
// class's own source; the classes differ in what `if constexpr` picks out
// below (label code page and room, the free-record search, the label
// search, device authentication, the certificate directory, the QSCD rule
// and the audit records of Starcos 3.7).
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "QELCardloftCore/TextConversion.h"
#include "QELCardloftCore/Utils.h"
#include "QELCardloftCore/Wsc.h"
#include "starcos/StarcosRecords.h"
#include "starcos/StarcosSupport.h"

namespace Cardloft::Core::starcos {

// Object types of the containers a root or partner certificate gets.
constexpr int kRootContainerType = 3;
constexpr int kPartnerContainerType = 2;
// Object ids below this stand for the roots the card was issued with.
constexpr unsigned int kFirstIssuedObjectId = 0x200;
// Room of the container lookups in DeleteContainer.
constexpr int kMemberRoom = 20;
// The host-store flag bit of a Starcos 3.7 certificate record.
constexpr uint32_t kStoreCertFlag = 0x80;
// An imported key (key records) or a container holding one.
constexpr uint32_t kImportedFlag = 0x04;
// A key in an eSign key slot.
constexpr uint32_t kEsignKeyFlag = 0x80;

template <class C>
constexpr bool kIs30 = std::is_same_v<C, Starcos30Card>;
template <class C>
constexpr bool kIs37 = std::is_same_v<C, Starcos37Card>;
// The application lies in DF 3F00/3F50 (3.5 eSign and 3.7).
template <class C>
constexpr bool kInApp = std::is_same_v<C, Starcos35eSignCard> || std::is_same_v<C, Starcos37Card>;

// ---- Helpers without the card class (StarcosContainers.cpp).

// A label in the class's stored form: CP1250 of at most 40 bytes (3.0) or
// UTF-8 of at most 80 bytes; `bytes` is NUL-terminated.
struct LabelBytes {
    char bytes[81];
    unsigned int length;
};
// The caller's label converted; empty when it does not convert or needs
// more than 80 bytes, cut to `room` bytes (at a character boundary in
// UTF-8, so that the stored label stays decodable).
LabelBytes ConvertLabel(const qelstd::QELBasicString<wchar_t>& label, bool cp1250, unsigned int room);
// The default container label: the language's word (TANDOR for flags 8),
// a blank and the creation date DDMMYYYYhhmmss as "DD/MM/YYYY hh:mm:ss".
LabelBytes DefaultContainerLabel(int flags, const char* creationDate, bool cp1250);
// `base` cut to `room` - 4 bytes (at a character boundary in UTF-8) and
// " (n)" appended.
LabelBytes RenamedLabel(const LabelBytes& base, unsigned int room, int suffix, bool cp1250);
// The label element as the record encoding writes it: 01, the room and the
// label padded with blanks to the room. Returns the pattern's length.
unsigned int LabelPattern(const LabelBytes& label, unsigned int room, unsigned char* pattern);
// The certificate record's label: the language's certificate word, with
// " #<record number>" on the classes other than 3.0.
qelstd::QELBasicString<wchar_t> CertificateRecordLabel(bool withNumber, unsigned int recordNumber);
// Parses `cert` into `parsed`: 0, 101, or 108 for bytes that are no
// certificate (OpenSSL refuses them) as for the other parse failures.
int ParseCardCertificate(const CardCertificate* cert, Certificate& parsed);
// Whether the SHA-1 of `der` is one of the 20-byte hashes of `hashes`.
bool RootHashListed(List<CardHashRecord>* hashes, const CardCertificate& der);
// The pointer as the entry lines print it.
inline unsigned int Ptr(const void* pointer) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pointer));
}
void LogCreateContainerEntry(const char* cls, const LabelBytes& label, const qelstd::QELBasicString<wchar_t>& wide,
                             bool cp1250, int flags, int type, const void* out, bool rename);

// ---- The steps over the card class.

// The label search in the currently selected container list file: 0 none
// found, 125 a hit, 102 a failed search. `lastError` receives the search's
// result.
template <class C>
int SearchLabel(C& card, const unsigned char* pattern, unsigned int length, int& lastError) {
    unsigned char found[256];
    unsigned int count = kIs30<C> ? 128 : 256;
    int searched = 0;
    if constexpr (kIs30<C>)
        searched = card.searchRecord(Wsc::SearchAnywhere, 1, pattern, length, found, count);
    else
        searched = EmulatedSearch(*card.GetWsc(), Wsc::SearchAnywhere, 1, pattern, length, found, count);
    lastError = searched;
    LogWscError(searched, "Wsc::SearchRecord()");
    if (searched == 0)
        return count > 0 ? static_cast<int>(ERR_CARD_CONTAINER_NAME_EXISTS) : static_cast<int>(OK);
    return searched == 1168 ? static_cast<int>(OK) : static_cast<int>(ERR_SCARD_FCE_FAILED);
}

template <class C>
int CreateContainerSteps(C& card, const char* cls, const qelstd::QELBasicString<wchar_t>& label, int flags,
                         CardObjectType type, CardContainerRecord** out, bool rename) {
    constexpr bool cp1250 = kIs30<C>;
    constexpr unsigned int room = kIs30<C> ? 40 : 80;
    const LabelBytes converted = ConvertLabel(label, cp1250, 80);
    LogCreateContainerEntry(cls, converted, label, cp1250, flags, static_cast<int>(type), out, rename);
    int lastError = 0;
    CardContainerRecord* stored = nullptr;
    bool renamed = false;
    const auto finish = [&](int result) {
        if (ReaderCardPair* pair = card.GetReaderCardPair())
            pair->SetLastSCardError(lastError);
        GetCoreLog()->Write(GetLogLevel(result), "%s::CreateContainer() => %d, *containerRecord=0x%X", cls, result,
                            Ptr(stored));
        return result;
    };
    if (!out)
        return finish(ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    List<CardContainerRecord>* list = card.GetCardContainerList(false);
    if (!list)
        return finish(ERR_OPERATION_FAILED);

    CardContainerRecord record(card.GetCardType());
    if constexpr (kIs37<C>) {
        const int result = card.Authenticate();
        if (result != OK)
            return finish(result);
    }
    if constexpr (!kIs30<C>) {
        unsigned char number = 0;
        const int result = card.getFreeRecordIdMetaDataContainer(number, Card::SelectPath);
        if (result != OK)
            return finish(result);
        record.m_recordNumber = number;
    }
    record.m_attr.SetCurrentCreationDate();
    LabelBytes text = converted;
    if (text.length > room) {
        text.length = room;
        text.bytes[room] = '\0';
    }
    if (text.length == 0)
        text = DefaultContainerLabel(flags, record.m_attr.m_creationDate, cp1250);
    if constexpr (kIs30<C>) {
        const unsigned int path[] = {kMf, 0x3F10, kContainerListEf};
        const int result = card.selectFile(path, 3, Card::SelectPath);
        if (result != OK)
            return finish(result);
    }
    // Labels are unique over the label element of every container record:
    // trailing blanks do not count, as the element is padded with them.
    unsigned char pattern[82];
    LabelBytes candidate = text;
    int result = SearchLabel(card, pattern, LabelPattern(candidate, room, pattern), lastError);
    for (int suffix = 2; rename && result == ERR_CARD_CONTAINER_NAME_EXISTS && suffix <= 9; ++suffix) {
        candidate = RenamedLabel(text, room, suffix, cp1250);
        renamed = true;
        result = SearchLabel(card, pattern, LabelPattern(candidate, room, pattern), lastError);
    }
    if (result != OK)
        return finish(result);
    (void)record.m_attr.SetLabelDirect(candidate.bytes, candidate.length);

    unsigned int handle = 0;
    try {
        handle = list->Add(record);
    } catch (const std::bad_alloc&) {
        handle = 0;
    }
    if (handle == 0)
        return finish(ERR_NO_MEMORY);
    CardContainerRecord* entry = list->FindObject(handle);
    unsigned int objectId = 0;
    result = card.GetActualObjectId(&objectId, Card::SelectLast);
    if (result == OK) {
        entry->m_attr.SetObjectId(objectId);
        entry->m_attr.m_flags = static_cast<uint32_t>(flags);
        entry->m_attr.m_authId = 1;
        entry->m_objectType = type;
        result = card.InsertMetaDataContainer(entry, Card::SelectLast);
    }
    if (result != OK) {
        list->Remove(handle);
        return finish(result);
    }
    stored = entry;
    *out = entry;
    return finish(renamed ? WARN_CARD_CONTAINER_NAME_CHANGED : OK);
}

template <class C>
int UpdateContainerSteps(C& card, const char* cls, CardContainerRecord* container, int flags) {
    GetCoreLog()->Info("%s::UpdateContainer(0x%X, 0x%X)", cls, Ptr(container), static_cast<unsigned int>(flags));
    if (!card.IsOpened())
        return LogExit(cls, "UpdateContainer", ERR_CARD_NOT_OPEN);
    if (!container)
        return LogExit(cls, "UpdateContainer", ERR_INVALID_PARAMETER);
    if constexpr (kIs37<C>) {
        const int result = card.Authenticate();
        if (result != OK)
            return LogExit(cls, "UpdateContainer", result);
    }
    const uint32_t old = container->m_attr.m_flags;
    container->m_attr.m_flags = static_cast<uint32_t>(flags);
    const int result = card.UpdateMetaDataContainer(container, Card::SelectPath);
    if (result != OK)
        container->m_attr.m_flags = old;
    return LogExit(cls, "UpdateContainer", result);
}

// Deletes the members a lookup finds, in list order, until the lookup
// finds none, so that a kind with more members than the lookup's room is
// emptied too; `skip` answers whether a member stays (a built-in root),
// `remove` deletes one. 0, 106, 126 (members and not `withContent`), or
// the first failure.
template <class T, class Find, class Skip, class Remove>
int DeleteMembers(Find find, bool withContent, Skip skip, Remove remove) {
    for (;;) {
        T* members[kMemberRoom] = {};
        const int found = find(members);
        if (found < 0)
            return ERR_OPERATION_FAILED;
        if (found == 0)
            return OK;
        if (!withContent)
            return ERR_CARD_CONTAINER_NOT_EMPTY;
        int removed = 0;
        const int seen = found > kMemberRoom ? kMemberRoom : found;
        for (int i = 0; i < seen; ++i) {
            bool stays = false;
            const int tested = skip(members[i], stays);
            if (tested != OK)
                return tested;
            if (stays)
                continue;
            const int result = remove(members[i]);
            if (result != OK)
                return result;
            ++removed;
        }
        // Every member was seen, or only kept ones were: the lookup would
        // answer the same again.
        if (found <= kMemberRoom || removed == 0)
            return OK;
    }
}

template <class C>
int DeleteContainerSteps(C& card, const char* cls, CardContainerRecord* container, bool withContent,
                         bool keepBuiltInRoots) {
    GetCoreLog()->Info("%s::DeleteContainer(0x%X, %d, %d)", cls, Ptr(container), withContent ? 1 : 0,
                       keepBuiltInRoots ? 1 : 0);
    const auto finish = [cls](int result) { return LogExit(cls, "DeleteContainer", result); };
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    if (!container)
        return finish(ERR_INVALID_PARAMETER);
    if (!card.GetMetaData(CardMetaCertificates | CardMetaPublicKeys | CardMetaPrivateKeys | CardMetaFileStorages,
                          false))
        return finish(ERR_OPERATION_FAILED);
    if constexpr (kIs37<C>) {
        const int result = card.Authenticate();
        if (result != OK)
            return finish(result);
    }
    const auto keepsNothing = [](auto*, bool& stays) {
        stays = false;
        return static_cast<int>(OK);
    };
    int result = DeleteMembers<CardFileStorageRecord>(
        [&](CardFileStorageRecord** out) { return card.FindCardFileStorageRecord(container, kMemberRoom, out); },
        withContent, keepsNothing,
        [&](CardFileStorageRecord* storage) {
            return (storage->m_attr.m_flags & CardFlagFileRequest) != 0 ? card.DeleteCertificateRequest(storage)
                                                                        : card.DeleteFileStorage(storage);
        });
    if (result != OK)
        return finish(result);
    bool rootKept = false;
    result = DeleteMembers<CardCertificateRecord>(
        [&](CardCertificateRecord** out) { return card.FindCardCertificateRecord(container, kMemberRoom, out); },
        withContent,
        [&](CardCertificateRecord* certificate, bool& stays) {
            stays = false;
            if (!keepBuiltInRoots)
                return static_cast<int>(OK);
            const int tested = card.isBuiltInRootCert(stays, certificate);
            rootKept = rootKept || stays;
            return tested;
        },
        [&](CardCertificateRecord* certificate) { return card.DeleteCertificate(certificate, true); });
    if (result != OK)
        return finish(result);
    result = DeleteMembers<CardPublicKeyRecord>(
        [&](CardPublicKeyRecord** out) { return card.FindCardPublicKeyRecord(container, kMemberRoom, out); },
        withContent, keepsNothing, [&](CardPublicKeyRecord* key) { return card.DeleteKeyPair(nullptr, key); });
    if (result != OK)
        return finish(result);
    result = DeleteMembers<CardPrivateKeyRecord>(
        [&](CardPrivateKeyRecord** out) { return card.FindCardPrivateKeyRecord(container, kMemberRoom, out); },
        withContent, keepsNothing, [&](CardPrivateKeyRecord* key) { return card.DeleteKeyPair(key, nullptr); });
    if (result != OK)
        return finish(result);
    // A kept built-in root keeps its container.
    if (rootKept)
        return finish(OK);
    result = card.DeleteMetaDataContainer(container, Card::SelectPath);
    if (result != OK)
        return finish(result);
    if (List<CardContainerRecord>* list = card.GetCardContainerList(false))
        list->Remove(list->FindHandle(container));
    return finish(OK);
}

template <class C>
int IsBuiltInRootSteps(C& card, const char* cls, bool& builtIn, CardCertificateRecord* record) {
    GetCoreLog()->Info("%s::isBuiltInRootCert(0x%X, 0x%X)", cls, Ptr(&builtIn), Ptr(record));
    builtIn = false;
    int result = OK;
    if (!record) {
        result = ERR_INVALID_PARAMETER;
    } else if ((record->m_attr.m_flags & CardFlagRootCert) != 0) {
        if (record->m_attr.GetObjectId() < kFirstIssuedObjectId) {
            builtIn = true;
        } else if constexpr (!kIs37<C>) {
            // Roots written later are built in when the card's root-hash
            // list names them.
            CardCertificate* der = card.GetCardCertificate(record, false);
            List<CardHashRecord>* hashes = card.GetCardRootHashList(false);
            if (!der || !hashes)
                result = ERR_OPERATION_FAILED;
            else
                builtIn = RootHashListed(hashes, *der);
        }
    }
    GetCoreLog()->Write(GetLogLevel(result), "%s::isBuiltInRootCert() => %d, isBuiltInRootCert=%d", cls, result,
                        builtIn ? 1 : 0);
    return result;
}

// The data directory of the certificate files.
template <class C>
int SelectCertificateDirectory(C& card) {
    if constexpr (kInApp<C>) {
        const unsigned int path[] = {kMf, kApplicationDf, 0x3F20};
        return card.selectDirectory(path, 3, Card::SelectPath);
    } else {
        Wsc& wsc = *card.GetWsc();
        unsigned char none[4];
        unsigned int length = sizeof none;
        int rc = wsc.SelectFile(kMf, Wsc::SelMasterFile, Wsc::SelNoResponse, none, length);
        LogWscError(rc, "Wsc::SelectFile(MF)");
        if (rc == 0) {
            length = sizeof none;
            rc = wsc.SelectFile(0x3F20, Wsc::SelChildDf, Wsc::SelNoResponse, none, length);
            LogWscError(rc, "Wsc::SelectFile(FsData)");
        }
        if (ReaderCardPair* pair = card.GetReaderCardPair())
            pair->SetLastSCardError(rc);
        if (rc == 0)
            return OK;
        return rc == 5 ? ERR_CARD_ACCESS_DENIED : ERR_SCARD_FCE_FAILED;
    }
}

template <class C>
int CreateCertificateSteps(C& card, const char* cls, CardCertificate* cert, int flags, unsigned int containerId,
                           unsigned int setId, CardCertificateRecord** out) {
    GetCoreLog()->Info("%s::createCertificate(0x%X, 0x%X, 0x%X, 0x%X, 0x%X)", cls, Ptr(cert),
                       static_cast<unsigned int>(flags), containerId, setId, Ptr(out));
    const auto finish = [cls](int result) { return LogExit(cls, "createCertificate", result); };
    if (!cert || !out || containerId == 0 || cert->GetCertificateDataSize() == 0 || !cert->GetCertificateData())
        return finish(ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    List<CardCertificateRecord>* list = card.GetCardCertificateList(false);
    if (!list)
        return finish(ERR_OPERATION_FAILED);
    unsigned int handle = 0;
    try {
        CardCertificateRecord record(card.GetCardType());
        record.m_certificate =
            std::make_unique<CardCertificate>(cert->GetCertificateData(), cert->GetCertificateDataSize());
        if (!record.m_certificate->GetCertificateData())
            return finish(ERR_NO_MEMORY);
        handle = list->Add(std::move(record));
    } catch (const std::bad_alloc&) {
        return finish(ERR_NO_MEMORY);
    }
    if (handle == 0)
        return finish(ERR_NO_MEMORY);
    CardCertificateRecord* entry = list->FindObject(handle);
    const auto undo = [&](int result) {
        list->Remove(handle);
        return finish(result);
    };
    if constexpr (kIs37<C>) {
        const int result = card.Authenticate();
        if (result != OK)
            return undo(result);
    }
    if constexpr (!kIs30<C>) {
        unsigned char number = 0;
        const int result = card.getFreeRecordIdMetaDataCertificate(number, Card::SelectPath);
        if (result != OK)
            return undo(result);
        entry->m_recordNumber = number;
    }
    unsigned int objectId = 0;
    int result = card.GetActualObjectId(&objectId, kIs30<C> ? Card::SelectPath : Card::SelectLast);
    if (result == OK && setId == 0)
        result = card.GetActualSetId(&setId, Card::SelectNone);
    if (result != OK)
        return undo(result);
    const qelstd::QELBasicString<wchar_t> label = CertificateRecordLabel(!kIs30<C>, entry->m_recordNumber);
    (void)entry->m_attr.SetLabelDirect(label.c_str());
    entry->m_attr.SetObjectId(objectId);
    entry->m_attr.m_flags = static_cast<uint32_t>(flags);
    entry->m_attr.SetCurrentCreationDate();
    entry->m_attr.m_authId = 1;
    entry->m_attr.SetContainerId(containerId);
    const unsigned int fileId = objectId & 0xFFFF;
    entry->m_path[0] = 0x3F;
    entry->m_path[1] = 0x20;
    entry->m_path[2] = static_cast<unsigned char>(fileId >> 8);
    entry->m_path[3] = static_cast<unsigned char>(fileId);
    entry->m_reservedByte = 0;
    entry->m_size = cert->GetCertificateDataSize();
    entry->SetKeyPairCertificateSet(setId);
    result = card.InsertMetaDataCertificate(entry, Card::SelectLast);
    if (result != OK)
        return undo(result);
    if constexpr (kInApp<C>) {
        const unsigned int path[] = {kMf, kApplicationDf, 0x3F20};
        result = card.createFile(fileId, path, 3, cert->GetCertificateData(), cert->GetCertificateDataSize(), false,
                                 Card::SelectPath);
    } else {
        result = card.createFile(fileId, cert->GetCertificateData(), cert->GetCertificateDataSize(), false);
    }
    if (result != OK) {
        (void)card.DeleteMetaDataCertificate(entry, Card::SelectPath);
        return undo(result);
    }
    *out = entry;
    return finish(OK);
}

template <class C>
int CreateCertificateClientSteps(C& card, const char* cls, CardCertificate* cert, CardPublicKeyRecord* key,
                                 CardCertificateRecord** out) {
    GetCoreLog()->Info("%s::CreateCertificateClient(0x%X, 0x%X, 0x%X)", cls, Ptr(cert), Ptr(key), Ptr(out));
    CardCertificateRecord* made = nullptr;
    const auto finish = [&](int result) {
        if (out)
            GetCoreLog()->Write(GetLogLevel(result), "%s::CreateCertificateClient() => %d, *certificateRecord=0x%X",
                                cls, result, Ptr(made));
        else
            GetCoreLog()->Write(GetLogLevel(result), "%s::CreateCertificateClient() => %d", cls, result);
        return result;
    };
    if (!cert || !key)
        return finish(ERR_INVALID_PARAMETER);
    if constexpr (kInApp<C>) {
        // A key in an eSign slot signs qualified signatures: its
        // certificate must say that the key lives in a QSCD.
        if ((key->m_attr.m_flags & kEsignKeyFlag) != 0) {
            Certificate parsed;
            const int parsedResult = ParseCardCertificate(cert, parsed);
            if (parsedResult != OK)
                return finish(parsedResult);
            if (!parsed.IsQSCD()) {
                GetCoreLog()->Error("%s::CreateCertificateClient(eSIGN): QSCD is required", cls);
                return finish(ERR_OPERATION_NOT_ALLOWED);
            }
        }
    }
    const int result = card.createCertificate(cert, CardFlagClientCert, key->m_attr.GetContainerId(),
                                              key->GetKeyPairCertificateSet(), &made);
    if (result != OK)
        return finish(result);
    if constexpr (kIs37<C>) {
        if ((key->m_attr.m_flags & kImportedFlag) == 0)
            (void)card.AppendAuditLogRecord(std::make_unique<AuditLog::PersonalCertImportRecord>(
                static_cast<unsigned short>(made->m_attr.GetObjectId()),
                static_cast<unsigned short>(made->GetKeyPairCertificateSet()), made->m_attr.m_creationDate));
    }
    *out = made;
    return finish(OK);
}

// Root (`root`) or partner certificate in a container of its own, named
// after the subject's common name.
template <class C>
int CreateCertificateOwnContainerSteps(C& card, const char* cls, const char* op, CardCertificate* cert,
                                       CardCertificateRecord** out, bool root) {
    GetCoreLog()->Info("%s::%s(0x%X, 0x%X)", cls, op, Ptr(cert), Ptr(out));
    CardCertificateRecord* made = nullptr;
    const auto finish = [&](int result) {
        GetCoreLog()->Write(GetLogLevel(result), "%s::%s() => %d, *certificateRecord=0x%X", cls, op, result, Ptr(made));
        return result;
    };
    if (!cert || !out)
        return finish(ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    Certificate parsed;
    int result = ParseCardCertificate(cert, parsed);
    if (result != OK)
        return finish(result);
    CardContainerRecord* container = nullptr;
    result = card.CreateContainer(Utf8ToQELStringW(parsed.GetSubjectCommonName()), 0,
                                  static_cast<CardObjectType>(root ? kRootContainerType : kPartnerContainerType),
                                  &container, true);
    if (result != OK && result != WARN_CARD_CONTAINER_NAME_CHANGED)
        return finish(result);
    result = card.createCertificate(cert, root ? CardFlagRootCert : CardFlagPartnerCert,
                                    container->m_attr.GetObjectId(), 0, &made);
    if (result != OK) {
        (void)card.DeleteContainer(container, true, false);
        return finish(result);
    }
    *out = made;
    return finish(OK);
}

template <class C>
int UpdateCertificateAttrSteps(C& card, const char* cls, CardCertificateRecord* record) {
    GetCoreLog()->Info("%s::UpdateCertificateAttr(0x%X)", cls, Ptr(record));
    if (!card.IsOpened())
        return LogExit(cls, "UpdateCertificateAttr", ERR_CARD_NOT_OPEN);
    if (!record)
        return LogExit(cls, "UpdateCertificateAttr", ERR_INVALID_PARAMETER);
    return LogExit(cls, "UpdateCertificateAttr", card.UpdateMetaDataCertificate(record, Card::SelectPath));
}

template <class C>
int DeleteCertificateSteps(C& card, const char* cls, CardCertificateRecord* record, bool keepContainer) {
    GetCoreLog()->Info("%s::DeleteCertificate(0x%X)", cls, Ptr(record));
    const auto finish = [cls](int result) { return LogExit(cls, "DeleteCertificate", result); };
    if (!record)
        return finish(ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    CardContainerRecord* container = card.FindCardContainerRecord(record);
    if (!container)
        return finish(ERR_OPERATION_FAILED);
    int result = OK;
    if constexpr (kIs37<C>) {
        result = card.Authenticate();
        if (result != OK)
            return finish(result);
    }
    const uint32_t flags = record->m_attr.m_flags;
    // The container of an imported client key pair loses its mark with the
    // certificate.
    if ((flags & CardFlagClientCert) != 0 && (flags & kImportedFlag) != 0) {
        result = card.UpdateContainer(container, static_cast<int>(container->m_attr.m_flags & ~kImportedFlag));
        if (result != OK)
            return finish(result);
    }
    result = SelectCertificateDirectory(card);
    if (result != OK)
        return finish(result);
    const unsigned int fileId = static_cast<unsigned int>(record->m_path[2]) << 8 | record->m_path[3];
    const int rc = card.GetWsc()->DeleteFile(Wsc::ElementaryFile, fileId);
    LogWscError(rc, "Wsc::DeleteFile(EF certificate)");
    if (ReaderCardPair* pair = card.GetReaderCardPair())
        pair->SetLastSCardError(rc);
    if (rc != 0)
        return finish(rc == 5 ? ERR_CARD_ACCESS_DENIED : ERR_SCARD_FCE_FAILED);
    result = card.DeleteMetaDataCertificate(record, Card::SelectPath);
    if (result != OK)
        return finish(result);
    if constexpr (kIs37<C>) {
        if ((flags & CardFlagClientCert) != 0)
            (void)card.AppendAuditLogRecord(std::make_unique<AuditLog::PersonalCertDeletionRecord>(
                static_cast<unsigned short>(record->m_attr.GetObjectId()),
                static_cast<unsigned short>(record->GetKeyPairCertificateSet()),
                DateTime::GetCurrentDate(true).c_str()));
    }
    if (List<CardCertificateRecord>* list = card.GetCardCertificateList(false))
        list->Remove(list->FindHandle(record));
    if ((flags & (CardFlagRootCert | CardFlagPartnerCert)) != 0 && !keepContainer)
        return finish(card.DeleteContainer(container, true, false));
    return finish(OK);
}

template <class C>
int ExportCardCertificateSteps(C& card, const char* cls, CardCertificateRecord* record, Card::SelectMode mode) {
    GetCoreLog()->Info("%s::ExportCardCertificate(0x%X, %d)", cls, Ptr(record), static_cast<int>(mode));
    const auto finish = [cls](int result) { return LogExit(cls, "ExportCardCertificate", result); };
    if (!record)
        return finish(ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    record->m_certificate.reset();
    // A file holds at most FFFF bytes (its size in the creation template has
    // two bytes): a larger recorded size is no certificate of this card.
    if (record->m_size > 0xFFFF)
        return finish(ERR_CARD_DATA_INVALID);
    // One byte of room beyond the recorded size, so that an empty record
    // still reads into a buffer; a longer file then fails the length check.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[record->m_size + 1]);
    if (!buffer)
        return finish(ERR_NO_MEMORY);
    const unsigned int fileId = static_cast<unsigned int>(record->m_path[2]) << 8 | record->m_path[3];
    int result = OK;
    if constexpr (kInApp<C>) {
        const unsigned int path[] = {kMf, kApplicationDf, 0x3F20, fileId};
        result = card.selectFile(path, 4, mode);
    } else {
        const unsigned int path[] = {kMf, 0x3F20, fileId};
        result = card.selectFile(path, 3, mode);
    }
    if (result != OK)
        return finish(result);
    unsigned int length = record->m_size + 1;
    const int rc = card.GetWsc()->ReadBinaryFile(buffer.get(), length);
    LogWscError(rc, "Wsc::ReadBinaryFile()");
    if (ReaderCardPair* pair = card.GetReaderCardPair())
        pair->SetLastSCardError(rc);
    if (rc == 122)
        return finish(ERR_CARD_DATA_INVALID);
    if (rc != 0)
        return finish(ERR_SCARD_FCE_FAILED);
    if (length != record->m_size)
        return finish(ERR_CARD_DATA_INVALID);
    try {
        record->m_certificate = std::make_unique<CardCertificate>(buffer.get(), length);
    } catch (const std::bad_alloc&) {
        return finish(ERR_NO_MEMORY);
    }
    return finish(OK);
}

}  // namespace Cardloft::Core::starcos
