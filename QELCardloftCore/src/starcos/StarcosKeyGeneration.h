#pragma once
// Generating or importing a key pair in the application of the four Starcos
// card classes: the two metadata records, the key DF under the data DF
// 3F20 with its access-rule, key-description, public-key and private-key
// files (bytes in StarcosKeyLayout.h), GENERATE ASYMMETRIC KEY PAIR, the
// activation of the DF and the read-back of the public key; undone in
// reverse when a step fails. Written once over the card class; each class's
// *CardKeys.cpp instantiates it.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Wsc.h"
#include "starcos/StarcosKeyLayout.h"
#include "starcos/StarcosObjectFiles.h"

namespace Cardloft::Core::starcos {

// Request and record flag bits read here.
constexpr int kRequestSignOnlyA = 0x10;
constexpr int kRequestSignOnlyB = 0x40;
constexpr int kRequestRsa2048 = 0x20;
constexpr int kRequestRsa4096 = 0x400;
constexpr int kRequestEsign = 0x80;
constexpr int kRequestEc = 0x200;
constexpr uint32_t kRecordKeyFlag100 = 0x100;

template <class C>
constexpr KeyCardKind KindOf() {
    if constexpr (Traits<C>::is30)
        return KeyCardKind::Starcos30;
    else if constexpr (Traits<C>::is35)
        return KeyCardKind::Starcos35;
    else if constexpr (Traits<C>::is35eSign)
        return KeyCardKind::Starcos35eSign;
    else
        return KeyCardKind::Starcos37;
}

// The RSA modulus length the request flags ask for.
template <class C>
unsigned int RequestedModulus(int flags) {
    if (Traits<C>::is37 && (flags & kRequestRsa4096))
        return 512;
    return (flags & kRequestRsa2048) ? 256 : 128;
}

// The public-key record's flags; the private record's add 0x02. 3.0 to
// 3.5 eSign store only the low byte.
template <class C>
uint32_t KeyRecordFlags(int flags, bool ec, bool import) {
    auto value = static_cast<uint32_t>(flags);
    if constexpr (Traits<C>::is37) {
        if (ec)
            value = (value & ~0x7A0u) | 0x300u;
        else
            value = (value & ~0x380u) | kRecordKeyFlag100;
    } else if constexpr (Traits<C>::is35eSign) {
        value = (value & ~0x180u) | kRecordKeyFlag100;
    } else {
        value &= ~0x180u;
    }
    if (import)
        value |= kKeyFlagImported;
    if constexpr (!Traits<C>::is37)
        value &= 0xFFu;
    return value;
}

// The entry and exit lines name the class and the operation.
struct GenerationNames {
    const char* cls;
    const char* op;
    bool ecVersion;
};

// The two records of a pair while they are being made: list-owned entries
// that leave their lists again unless the operation succeeds.
struct NewKeyRecords {
    List<CardPrivateKeyRecord>* privateList = nullptr;
    List<CardPublicKeyRecord>* publicList = nullptr;
    unsigned int privateHandle = 0;
    unsigned int publicHandle = 0;
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;
    bool privateInserted = false;
    bool publicInserted = false;

    // 0, or 100 when a record cannot be made or listed.
    int Create(CardType type) {
        try {
            privateHandle = privateList->Add(CardPrivateKeyRecord(type));
            if (privateHandle != 0)
                publicHandle = publicList->Add(CardPublicKeyRecord(type));
        } catch (const std::bad_alloc&) {
        }
        priv = privateHandle ? privateList->FindObject(privateHandle) : nullptr;
        pub = publicHandle ? publicList->FindObject(publicHandle) : nullptr;
        return priv && pub ? OK : ERR_NO_MEMORY;
    }
    void Unlist() {
        if (publicHandle)
            publicList->Remove(publicHandle);
        if (privateHandle)
            privateList->Remove(privateHandle);
        publicHandle = privateHandle = 0;
        priv = nullptr;
        pub = nullptr;
    }
};

// The metadata records off the card again (public first, the private one
// only when that worked or the public one was never written), then out of
// the cached lists. Results are not returned: the failure that led here is.
template <class C>
void RemoveNewRecords(C& card, NewKeyRecords& records) {
    bool privateMayGo = true;
    if (records.publicInserted)
        privateMayGo = card.DeleteMetaDataPublicKey(records.pub, Card::SelectPath) == OK;
    if (records.privateInserted && privateMayGo)
        (void)card.DeleteMetaDataPrivateKey(records.priv, Card::SelectPath);
    records.Unlist();
}

// Fills what the application's and the eSign slots' records share: date,
// PIN, container, set id and key lengths.
inline void FillCommonKeyFields(NewKeyRecords& records, const CardContainerRecord& container, unsigned int setId,
                                uint8_t authId, unsigned int n, bool ec, CurveType curve) {
    CardPrivateKeyRecord& priv = *records.priv;
    CardPublicKeyRecord& pub = *records.pub;
    priv.m_attr.SetCurrentCreationDate();
    std::memcpy(pub.m_attr.m_creationDate, priv.m_attr.m_creationDate, sizeof pub.m_attr.m_creationDate);
    priv.m_attr.m_authId = authId;
    pub.m_attr.m_authId = authId;
    priv.m_attr.SetContainerId(container.m_attr.GetObjectId());
    pub.m_attr.SetContainerId(container.m_attr.GetObjectId());
    priv.SetKeyPairCertificateSet(setId);
    pub.SetKeyPairCertificateSet(setId);
    priv.m_keyLength = n;
    pub.m_keyLength = n;
    if (ec) {
        priv.m_curveId = static_cast<uint8_t>(curve);
        pub.m_keyParam = static_cast<uint32_t>(curve);
    } else {
        priv.m_curveId = 0;
        pub.m_keyParam = kExponentLength;
    }
}

// Logs a failed command under `what` and maps it: 120 for no room (the
// layer's 8: SW 6A84 or 6981), 102 otherwise.
inline int CommandResult(int wscResult, const char* what, int& lastError) {
    lastError = wscResult;
    LogWscError(wscResult, what);
    if (wscResult == 0)
        return OK;
    return wscResult == 8 ? ERR_CARD_NO_MEMORY : ERR_SCARD_FCE_FAILED;
}

// CREATE FILE of an EF, then its records one after the other.
inline int CreateRecordFile(Wsc& wsc, const KeyBytes& fcp, const std::vector<KeyBytes>& records, const char* createWhat,
                            const char* appendWhat, int& lastError) {
    int result = CommandResult(wsc.CreateFile(Wsc::ElementaryFile, fcp.data(), static_cast<unsigned int>(fcp.size())),
                               createWhat, lastError);
    for (size_t i = 0; result == OK && i < records.size(); ++i)
        result = CommandResult(wsc.AppendRecord(records[i].data(), static_cast<unsigned int>(records[i].size())),
                               appendWhat, lastError);
    return result;
}

// The key files in the class's order, into the current (new) key DF.
template <class C>
int CreateKeyFiles(Wsc& wsc, const KeyLayout& layout, const KeyBytes& publicContent,
                   const SecretRecords& privateRecords, int& lastError) {
    const std::vector<KeyBytes> descriptions = KeyDescriptions(layout);
    const auto rules = [&] {
        return CreateRecordFile(wsc, RuleFileFcp(layout), AccessRuleRecords(layout), "Wsc::CreateFile(EF_RULE)",
                                "Wsc::AppendRecord(EF_RULE)", lastError);
    };
    const auto keyDescriptions = [&] {
        return CreateRecordFile(wsc, DescriptionFileFcp(layout, descriptions), descriptions, "Wsc::CreateFile(EF_KEYD)",
                                "Wsc::AppendRecord(EF_KEYD)", lastError);
    };
    const auto publicFile = [&] {
        const KeyBytes fcp = PublicFileFcp(layout);
        int result =
            CommandResult(wsc.CreateFile(Wsc::ElementaryFile, fcp.data(), static_cast<unsigned int>(fcp.size())),
                          "Wsc::CreateFile(EF public key)", lastError);
        const auto size = static_cast<unsigned int>(publicContent.size());
        // 3.0 to 3.5 eSign write in short APDUs of at most 255 bytes.
        const unsigned int piece = Traits<C>::is37 ? size : 255;
        for (unsigned int offset = 0; result == OK && offset < size; offset += piece)
            result =
                CommandResult(wsc.UpdateBinary(offset, publicContent.data() + offset, std::min(piece, size - offset)),
                              "Wsc::UpdateBinary(EF public key)", lastError);
        return result;
    };
    const auto privateFile = [&] {
        return CreateRecordFile(wsc, PrivateFileFcp(layout), privateRecords.records, "Wsc::CreateFile(EF private key)",
                                "Wsc::AppendRecord(EF private key)", lastError);
    };
    int result = rules();
    if constexpr (Traits<C>::is30) {
        if (result == OK)
            result = publicFile();
        if (result == OK)
            result = privateFile();
        if (result == OK)
            result = keyDescriptions();
    } else {
        if (result == OK)
            result = keyDescriptions();
        if (result == OK)
            result = publicFile();
        if (result == OK)
            result = privateFile();
    }
    return result;
}

// After the MSE SET of the new key (`result`): the MSE SET of the export
// key (5 bytes; null for none) with which the card signs the new public key
// into its export data object, then GENERATE, with P1 02 after an export
// key and `p1` otherwise. No room cannot be the answer of these.
inline int ExportAndGenerate(Wsc& wsc, int result, const unsigned char* exportKey, unsigned char p1, int& lastError) {
    if (exportKey && result == OK)
        result =
            CommandResult(wsc.Mse(Wsc::MseSetCompute, Wsc::CrtAuthentication, exportKey, 5), "Wsc::Mse()", lastError);
    if (result == OK)
        result = CommandResult(wsc.GenerateAsymKeyPair(static_cast<Wsc::GenerateAsymKeyPairMode>(exportKey ? 0x02 : p1),
                                                       Wsc::GenerateNoFlag),
                               "Wsc::GenerateAsymKeyPair()", lastError);
    return result == OK ? OK : ERR_SCARD_FCE_FAILED;
}

// MSE SET of the new key (key 01 of the key DF) and GENERATE.
template <class C>
int GenerateInKeyDf(Wsc& wsc, bool ec, int& lastError) {
    static const unsigned char kKey[] = {0x84, 0x03, 0x80, 0x01, 0x00};
    static const unsigned char kEcKey[] = {0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x02, 0x43, 0x10};
    int result =
        ec ? CommandResult(wsc.Mse(Wsc::MseSetCompute, Wsc::CrtSignature, kEcKey, sizeof kEcKey), "Wsc::Mse()",
                           lastError)
           : CommandResult(wsc.Mse(Wsc::MseSetCompute, Wsc::CrtSignature, kKey, sizeof kKey), "Wsc::Mse()", lastError);
    if constexpr (Traits<C>::is35eSign) {
        // The card signs the new public key with its application export
        // key 32 into the export data object of the public-key file.
        static const unsigned char kExportKey[] = {0x84, 0x03, 0x80, 0x32, 0x00};
        return ExportAndGenerate(wsc, result, kExportKey, 0x00, lastError);
    }
    return ExportAndGenerate(wsc, result, nullptr, Traits<C>::is37 ? 0xC4 : 0x00, lastError);
}

// Makes the data DF (or, with `keyDf`, the key DF in it) current.
template <class C>
int SelectKeyDirectory(C& card, const unsigned int* keyDf, int& lastError) {
    if constexpr (Traits<C>::inApplication) {
        unsigned int path[] = {kMf, kApplicationDf, kDataDf, keyDf ? *keyDf : 0};
        return card.selectDirectory(path, keyDf ? 4 : 3, Card::SelectPath);
    } else {
        Wsc& wsc = *card.GetWsc();
        unsigned char none[2];
        unsigned int length = sizeof none;
        int rc = wsc.SelectFile(kMf, Wsc::SelMasterFile, Wsc::SelNoResponse, none, length);
        LogWscError(rc, "Wsc::SelectFile(MF)");
        if (rc == 0) {
            length = sizeof none;
            rc = wsc.SelectFile(kDataDf, Wsc::SelChildDf, Wsc::SelNoResponse, none, length);
            LogWscError(rc, "Wsc::SelectFile(FsData)");
        }
        if (rc == 0 && keyDf) {
            length = sizeof none;
            rc = wsc.SelectFile(*keyDf, Wsc::SelChildDf, Wsc::SelNoResponse, none, length);
            LogWscError(rc, "Wsc::SelectFile(DF key pair)");
        }
        lastError = rc;
        return rc == 0 ? OK : ERR_SCARD_FCE_FAILED;
    }
}

// Numbers and ids for the new records, in the class's order.
template <class C>
int ReserveKeyIds(C& card, NewKeyRecords& records, unsigned int& privateId, unsigned int& publicId,
                  unsigned int& setId) {
    int result = OK;
    if constexpr (Traits<C>::is30) {
        result = card.GetActualObjectId(&privateId, Card::SelectPath);
    } else {
        unsigned char privateNumber = 0, publicNumber = 0;
        result = card.getFreeRecordIdMetaDataPrivateKey(privateNumber, Card::SelectPath);
        if (result == OK)
            result = card.getFreeRecordIdMetaDataPublicKey(publicNumber, Card::SelectLast);
        records.priv->m_recordNumber = privateNumber;
        records.pub->m_recordNumber = publicNumber;
        if (result == OK)
            result = card.GetActualObjectId(&privateId, Card::SelectLast);
    }
    if (result == OK)
        result = card.GetActualObjectId(&publicId, Card::SelectNone);
    if (result == OK)
        result = card.GetActualSetId(&setId, Card::SelectNone);
    return result;
}

template <class C>
void FillApplicationRecords(NewKeyRecords& records, const CardContainerRecord& container, int flags, bool ec,
                            bool import, unsigned int n, CurveType curve, unsigned int privateId, unsigned int publicId,
                            unsigned int setId) {
    CardPrivateKeyRecord& priv = *records.priv;
    CardPublicKeyRecord& pub = *records.pub;
    SetKeyPairLabel(priv.m_attr, !Traits<C>::is30, priv.m_recordNumber);
    SetKeyPairLabel(pub.m_attr, !Traits<C>::is30, pub.m_recordNumber);
    priv.m_attr.SetObjectId(privateId);
    pub.m_attr.SetObjectId(publicId);
    const uint32_t recordFlags = KeyRecordFlags<C>(flags, ec, import);
    pub.m_attr.m_flags = recordFlags;
    priv.m_attr.m_flags = recordFlags | kKeyFlagPrivate;
    FillCommonKeyFields(records, container, setId, 1, n, ec, curve);
    const unsigned char df[2] = {static_cast<unsigned char>(privateId >> 8), static_cast<unsigned char>(privateId)};
    const unsigned char privatePath[4] = {0x3F, 0x20, df[0], df[1]};
    const unsigned char publicPath[6] = {
        0x3F, 0x20, df[0], df[1], static_cast<unsigned char>(publicId >> 8), static_cast<unsigned char>(publicId)};
    std::memcpy(priv.m_path, privatePath, sizeof privatePath);
    std::memcpy(pub.m_path, publicPath, sizeof publicPath);
}

// The key DF and its files, the key generated, the DF activated and the
// public key read back; `dfCreated` tells the roll-back what to undo.
template <class C>
int WriteKeyDf(C& card, const KeyLayout& layout, const RsaParam* rsa, const EccParam* ec, CardPublicKeyRecord& pub,
               bool& dfCreated, int& lastError) {
    Wsc& wsc = *card.GetWsc();
    int result = SelectKeyDirectory(card, nullptr, lastError);
    if (result != OK)
        return result;
    const KeyBytes dfFcp = KeyDfFcp(layout);
    result = CommandResult(wsc.CreateFile(Wsc::DedicatedFile, dfFcp.data(), static_cast<unsigned int>(dfFcp.size())),
                           "Wsc::CreateFile(DF key pair)", lastError);
    if (result != OK)
        return result;
    dfCreated = true;
    {
        SecretRecords privateRecords;
        PrivateKeyRecords(layout, rsa, ec, privateRecords);
        KeyBytes content = layout.generate ? KeyBytes{} : PublicKeyContent(layout, rsa, ec);
        result = CreateKeyFiles<C>(wsc, layout, content, privateRecords, lastError);
    }
    if (result == OK && layout.generate)
        result = GenerateInKeyDf<C>(wsc, layout.ec, lastError);
    if (result == OK)
        result = SelectKeyDirectory(card, &layout.dfId, lastError);
    if (result == OK)
        result = CommandResult(wsc.ActivateFile(), "Wsc::ActivateFile()", lastError) == OK ? OK : ERR_SCARD_FCE_FAILED;
    if (result == OK)
        result = card.ExportCardPublicKey(&pub, Card::SelectPath);
    return result;
}

// The argument checks of step 2 that depend on the class: 0 or 101.
template <class C>
int CheckKeyRequest(unsigned int n, const RsaParam* rsa, const EccParam* ec, unsigned int& coordinate) {
    if (ec) {
        const CurveInfo* info = CurveInfo::GetByCurveType(ec->GetCurveType());
        if (!info || !g_EF_PARAM_LIST.GetByCurveId(static_cast<unsigned char>(ec->GetCurveType()))) {
            GetCoreLog()->Error("Unknown curve type specified.");
            return ERR_INVALID_PARAMETER;
        }
        coordinate = info->m_coordinateLength;
        if (!ec->IsEmpty()) {
            if (ec->GetPublicKeyLength() != 2 * coordinate) {
                GetCoreLog()->Error("Incorrect public key length.");
                return ERR_INVALID_PARAMETER;
            }
            if (ec->GetPrivateKeyLength() == 0 || ec->GetPrivateKeyLength() > coordinate) {
                GetCoreLog()->Error("Incorrect private key length.");
                return ERR_INVALID_PARAMETER;
            }
        }
        return OK;
    }
    if (!rsa)
        return OK;
    if (Traits<C>::is37 && rsa->GetModulusLength() != n) {
        GetCoreLog()->Error("Incorrect modulus length.");
        return ERR_INVALID_PARAMETER;
    }
    return CheckRsaImport(*rsa, n);
}

// Generation (null `rsa`, empty `ec`) or import of an RSA pair (`ec` null)
// or, on 3.7, an EC pair.
template <class C>
int GenerateKeyPairSteps(C& card, const GenerationNames& names, CardContainerRecord* container, int flags,
                         CardPrivateKeyRecord** privOut, CardPublicKeyRecord** pubOut, const RsaParam* rsa,
                         const EccParam* ec) {
    const bool isEc = ec != nullptr;
    const bool import = isEc ? !ec->IsEmpty() : rsa != nullptr;
    const void* param = isEc ? static_cast<const void*>(ec) : static_cast<const void*>(rsa);
    GetCoreLog()->Info("%s::%s(0x%X, 0x%X, 0x%X, 0x%X, 0x%X)%s%s", names.cls, names.op, Ptr(container),
                       static_cast<unsigned int>(flags), Ptr(privOut), Ptr(pubOut), Ptr(param),
                       import ? " - IMPORT" : "", names.ecVersion ? " (ECC version)" : "");
    NewKeyRecords records;
    int lastError = 0;
    const auto finish = [&](int result) {
        StoreLastError(card.GetReaderCardPair(), lastError);
        GetCoreLog()->Write(GetLogLevel(result), "%s::%s() => %d, *privateKeyRecord=0x%X, *publicKeyRecord=0x%X",
                            names.cls, names.op, result, Ptr(privOut ? *privOut : nullptr),
                            Ptr(pubOut ? *pubOut : nullptr));
        return result;
    };
    if (!container || !privOut || !pubOut)
        return finish(ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    const unsigned int n = RequestedModulus<C>(flags);
    unsigned int coordinate = 0;
    int result = CheckKeyRequest<C>(n, rsa, ec, coordinate);
    if (result != OK)
        return finish(result);
    records.privateList = card.GetCardPrivateKeyList(false);
    records.publicList = card.GetCardPublicKeyList(false);
    if (!records.privateList || !records.publicList)
        return finish(ERR_OPERATION_FAILED);
    if constexpr (Traits<C>::is37) {
        result = card.Authenticate();
        if (result != OK)
            return finish(result);
    }
    result = records.Create(card.GetCardType());
    if (result != OK) {
        records.Unlist();
        return finish(result);
    }
    KeyLayout layout;
    layout.kind = KindOf<C>();
    layout.ec = isEc;
    layout.coordinate = coordinate;
    layout.n = isEc ? 2 * coordinate : n;
    layout.generate = !import;
    layout.signatureOnly = (flags & kRequestSignOnlyA) && (flags & kRequestSignOnlyB);
    unsigned int privateId = 0, publicId = 0, setId = 0;
    bool dfCreated = false;
    result = ReserveKeyIds(card, records, privateId, publicId, setId);
    if (result == OK) {
        FillApplicationRecords<C>(records, *container, flags, isEc, import, layout.n,
                                  isEc ? ec->GetCurveType() : CurveTypeNone, privateId, publicId, setId);
        layout.dfId = privateId & 0xFFFF;
        result = card.InsertMetaDataPrivateKey(records.priv, Card::SelectLast);
        records.privateInserted = result == OK;
    }
    if (result == OK) {
        result = card.InsertMetaDataPublicKey(records.pub, Card::SelectLast);
        records.publicInserted = result == OK;
    }
    if (result == OK)
        result = WriteKeyDf(card, layout, rsa, ec, *records.pub, dfCreated, lastError);
    if (result != OK) {
        // The metadata records stay on the card when the key DF cannot be
        // taken off: they are what still tells that its room is in use.
        // The cached lists drop them either way.
        if (!dfCreated || card.DeleteKeyPairDf(layout.dfId) == OK)
            RemoveNewRecords(card, records);
        else
            records.Unlist();
        return finish(result);
    }
    if constexpr (Traits<C>::is37) {
        if (!import) {
            const auto keyType = (flags & kRequestSignOnlyA) ? AuditLog::KeyGenerationRecord::KeyTypeBitClear
                                                             : AuditLog::KeyGenerationRecord::KeyTypeBitSet;
            try {
                (void)card.AppendAuditLogRecord(std::make_unique<AuditLog::KeyGenerationRecord>(
                    AuditLog::KeyGenerationRecord::ApplicationCardManagement, keyType,
                    static_cast<unsigned short>(privateId & 0xFFFF), static_cast<unsigned short>(setId & 0xFFFF),
                    records.priv->m_attr.m_creationDate));
            } catch (const std::bad_alloc&) {
                // The audit record's fate does not change the outcome.
            }
        }
    }
    *privOut = records.priv;
    *pubOut = records.pub;
    lastError = 0;
    return finish(OK);
}

// ---- eSign key slots

// What the eSign generation of a class does around the card's commands:
// 3.5 eSign opens a secure-messaging session of its own and always closes
// it; 3.7 authenticates the device and reloads the key lists instead.
struct EsignSession {
    std::function<int()> open;
    std::function<void()> close;
};

// The request flags an eSign slot takes: 0x80 and 0x10, and on 3.5 eSign
// of 0x08, 0x20 and 0x100 exactly 0x20; on 3.7 RSA neither 0x08 nor 0x100
// and 0x20 or 0x400; on 3.7 EC 0x200 and none of 0x08, 0x20, 0x100, 0x400.
template <class C>
bool EsignFlagsValid(int flags, bool ec) {
    if (!(flags & kRequestEsign) || !(flags & kRequestSignOnlyA))
        return false;
    if constexpr (Traits<C>::is35eSign)
        return (flags & (0x08 | kRequestRsa2048 | 0x100)) == kRequestRsa2048;
    if (ec)
        return (flags & kRequestEc) && !(flags & (0x08 | kRequestRsa2048 | 0x100 | kRequestRsa4096));
    return !(flags & (0x08 | 0x100)) && (flags & (kRequestRsa2048 | kRequestRsa4096));
}

template <class C>
void FillEsignRecords(NewKeyRecords& records, const CardContainerRecord& container, int flags,
                      const EsignKeyListItem& slot, unsigned int setId, unsigned int n, bool ec, CurveType curve) {
    CardPrivateKeyRecord& priv = *records.priv;
    CardPublicKeyRecord& pub = *records.pub;
    SetKeyPairLabel(priv.m_attr, true, priv.m_recordNumber);
    SetKeyPairLabel(pub.m_attr, true, pub.m_recordNumber);
    priv.m_attr.SetObjectId(slot.m_privateKeyFileId);
    pub.m_attr.SetObjectId(slot.m_publicKeyFileId);
    uint32_t recordFlags = static_cast<uint32_t>(flags);
    if constexpr (!Traits<C>::is37)
        recordFlags &= 0xFFu;
    pub.m_attr.m_flags = recordFlags;
    priv.m_attr.m_flags = recordFlags | kKeyFlagPrivate;
    FillCommonKeyFields(records, container, setId, static_cast<uint8_t>(slot.m_authId), n, ec, curve);
    const unsigned char privatePath[4] = {0x06, 0x04, static_cast<unsigned char>(slot.m_privateKeyFileId >> 8),
                                          static_cast<unsigned char>(slot.m_privateKeyFileId)};
    const unsigned char publicPath[6] = {0x06,
                                         0x04,
                                         static_cast<unsigned char>(slot.m_publicKeyFileId >> 8),
                                         static_cast<unsigned char>(slot.m_publicKeyFileId),
                                         0x00,
                                         0x00};
    std::memcpy(priv.m_path, privatePath, sizeof privatePath);
    std::memcpy(pub.m_path, publicPath, sizeof publicPath);
}

// MSE SET of the slot's key and GENERATE in the eSign DF 0604.
template <class C>
int GenerateInSlot(C& card, unsigned char keyNumber, bool ec, int& lastError) {
    static const unsigned int kEsignPath[] = {kMf, kEsignDf};
    int result = card.selectDirectory(kEsignPath, 2, Card::SelectPath);
    if (result != OK)
        return result;
    Wsc& wsc = *card.GetWsc();
    const unsigned char key[] = {0x84, 0x03, 0x80, keyNumber, 0x00, 0x89, 0x02, 0x43, 0x10};
    result = CommandResult(wsc.Mse(Wsc::MseSetCompute, Wsc::CrtSignature, key, ec ? 9 : 5), "Wsc::Mse()", lastError);
    if constexpr (Traits<C>::is35eSign) {
        // The eSign export key 39 signs the new public key's export object.
        static const unsigned char kExportKey[] = {0x84, 0x03, 0x00, 0x39, 0x00};
        return ExportAndGenerate(wsc, result, kExportKey, 0xC4, lastError);
    }
    return ExportAndGenerate(wsc, result, nullptr, 0xC4, lastError);
}

// Generation of an RSA (`ec` null) or, on 3.7, EC pair into the first free
// eSign slot of its list.
template <class C>
int GenerateEsignSteps(C& card, const GenerationNames& names, CardContainerRecord* container, int flags,
                       CardPrivateKeyRecord** privOut, CardPublicKeyRecord** pubOut, const RsaParam* rsa,
                       const EccParam* ec, const EsignSession& session) {
    const bool isEc = ec != nullptr;
    const bool import = isEc ? !ec->IsEmpty() : rsa != nullptr;
    const void* param = isEc ? static_cast<const void*>(ec) : static_cast<const void*>(rsa);
    GetCoreLog()->Info("%s::%s(0x%X, 0x%X, 0x%X, 0x%X, 0x%X)%s%s", names.cls, names.op, Ptr(container),
                       static_cast<unsigned int>(flags), Ptr(privOut), Ptr(pubOut), Ptr(param),
                       import ? " - IMPORT" : "", names.ecVersion ? " (ECC version)" : "");
    NewKeyRecords records;
    int lastError = 0;
    const auto finish = [&](int result) {
        if (session.close)
            session.close();
        StoreLastError(card.GetReaderCardPair(), lastError);
        GetCoreLog()->Write(GetLogLevel(result), "%s::%s() => %d, *privateKeyRecord=0x%X, *publicKeyRecord=0x%X",
                            names.cls, names.op, result, Ptr(privOut ? *privOut : nullptr),
                            Ptr(pubOut ? *pubOut : nullptr));
        return result;
    };
    if (!container || !privOut || !pubOut || import || !EsignFlagsValid<C>(flags, isEc))
        return finish(ERR_INVALID_PARAMETER);
    if (!card.IsOpened())
        return finish(ERR_CARD_NOT_OPEN);
    const CurveInfo* curve = isEc ? CurveInfo::GetByCurveType(ec->GetCurveType()) : nullptr;
    if (isEc && !curve) {
        GetCoreLog()->Error("Unknown curve type specified.");
        return finish(ERR_INVALID_PARAMETER);
    }
    records.privateList = card.GetCardPrivateKeyList(false);
    records.publicList = card.GetCardPublicKeyList(false);
    if (!records.privateList || !records.publicList)
        return finish(ERR_OPERATION_FAILED);
    int result = OK;
    if constexpr (Traits<C>::is37) {
        result = card.Authenticate();
        if (result != OK)
            return finish(result);
    }
    result = records.Create(card.GetCardType());
    if (result != OK) {
        records.Unlist();
        return finish(result);
    }
    CardKeyType type = CardKeyTypeRsa2048;
    if constexpr (Traits<C>::is37) {
        // The new records have no record number yet: the reload keeps them.
        (void)card.ReadPublicKeyList(Card::SelectPath);
        (void)card.ReadPrivateKeyList(Card::SelectPath);
        if (isEc)
            type = CardKeyTypeEcc;
        else if (flags & kRequestRsa4096)
            type = CardKeyTypeRsa4096;
    }
    unsigned char privateNumber = 0, publicNumber = 0;
    unsigned int setId = 0;
    EsignKeyListItem slot{};
    result = card.getFreeRecordIdMetaDataPrivateKey(privateNumber, Card::SelectPath);
    if (result == OK)
        result = card.getFreeRecordIdMetaDataPublicKey(publicNumber, Card::SelectLast);
    if (result == OK)
        result = card.GetActualSetId(&setId, Card::SelectLast);
    if (result == OK)
        result = card.GetFreeEsignKeyPair(card.GetEsignKeyList(type), slot.m_keyNumber, slot.m_privateKeyFileId,
                                          slot.m_publicKeyFileId, slot.m_authId);
    if (result != OK) {
        records.Unlist();
        return finish(result);
    }
    records.priv->m_recordNumber = privateNumber;
    records.pub->m_recordNumber = publicNumber;
    const unsigned int n = isEc ? 2 * curve->m_coordinateLength : RequestedModulus<C>(flags);
    FillEsignRecords<C>(records, *container, flags, slot, setId, n, isEc, isEc ? ec->GetCurveType() : CurveTypeNone);
    result = card.InsertMetaDataPrivateKey(records.priv, Card::SelectPath);
    records.privateInserted = result == OK;
    if (result == OK) {
        result = card.InsertMetaDataPublicKey(records.pub, Card::SelectLast);
        records.publicInserted = result == OK;
    }
    bool generated = false;
    if (result == OK && session.open) {
        result = session.open();
        if (result != OK) {
            lastError = result;
            result = ERR_SCARD_FCE_FAILED;
        }
    }
    if (result == OK) {
        result = GenerateInSlot(card, slot.m_keyNumber, isEc, lastError);
        generated = result == OK;
    }
    if (result == OK)
        result = card.ExportCardPublicKey(records.pub, Card::SelectPath);
    if (result != OK) {
        // 3.5 eSign takes a generated key it could not read back off the
        // slot again; the records stay when that fails.
        bool removeRecords = true;
        if constexpr (Traits<C>::is35eSign) {
            if (generated)
                removeRecords = card.TerminateEsignKey(slot.m_keyNumber) == OK;
        }
        if (removeRecords)
            RemoveNewRecords(card, records);
        return finish(result);
    }
    if constexpr (Traits<C>::is37) {
        try {
            (void)card.AppendAuditLogRecord(std::make_unique<AuditLog::KeyGenerationRecord>(
                AuditLog::KeyGenerationRecord::ApplicationEsign, AuditLog::KeyGenerationRecord::KeyTypeBitClear,
                static_cast<unsigned short>(slot.m_privateKeyFileId & 0xFFFF),
                static_cast<unsigned short>(setId & 0xFFFF), records.priv->m_attr.m_creationDate));
        } catch (const std::bad_alloc&) {
            // The audit record's fate does not change the outcome.
        }
    }
    *privOut = records.priv;
    *pubOut = records.pub;
    lastError = 0;
    return finish(OK);
}

}  // namespace Cardloft::Core::starcos
