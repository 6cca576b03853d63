#pragma once
// The small value types that describe a card as a whole: its type, its
// authentication codes and eSign key families, the cached card information
// (CardInfo, embedded in every card object, so its field order and widths
// are shared with the card-management product's module), the eSign key-slot
// tables and the curve-parameter tables of the card classes.
#include <chrono>
#include <cstdint>
#include <ctime>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELVector.h"
#include "qelstd/optional.h"

namespace Cardloft::Core {

enum CardType : int32_t {
    CardTypeUnknown = 0,
    CardTypeStarcos30 = 1,
    CardTypeStarcos35 = 2,
    CardTypeStarcos35eSign = 3,
    CardTypeStarcos37 = 4,
};

// "CardTypeStarcos30", "CardTypeStarcos35", "CardTypeStarcos35eSIGN",
// "CardTypeStarcos37"; "CardTypeUnknown" for any other value.
QELCARDLOFTCORE_EXPORT const char* CardTypeToString(CardType type);

// The card's authentication codes (also the code's reference on Starcos 3.0
// and 3.5).
enum CardAuthId : int32_t {
    CardAuthPin = 1,
    CardAuthPuk = 2,
    CardAuthPin3 = 3,
    CardAuthEsignPin1 = 4,
    CardAuthEsignPin2 = 5,
};

// An eSign key family.
enum CardKeyType : int32_t {
    CardKeyTypeEcc = 0x40,
    CardKeyTypeRsa2048 = 0x82,
    CardKeyTypeRsa4096 = 0x84,
};

// Kind of object a container record holds; the values are the card
// classes'.
enum CardObjectType : int32_t {};

struct FreeSlotCount {
    uint32_t m_free;
    uint32_t m_total;
};

struct QELCARDLOFTCORE_EXPORT CardInfo {
    struct QELCARDLOFTCORE_EXPORT FilePinInfo1 {
        uint8_t m_inUse[3];
        uint8_t m_status4;
        uint8_t m_blocked[3];
        uint8_t m_tries[3];
        // DDMMYYYYhhmmss in UTC and a NUL.
        char m_lastChange[15];

        // The last change read as UTC, whatever the local time zone. Throws
        // std::invalid_argument when a part holds no digits (the time was
        // never read).
        time_t LastChangeAsTimeT() const;
        std::chrono::system_clock::time_point LastChangeAsTimePoint() const;
    };

    struct PinPolicy {
        uint8_t m_minLength;
        uint8_t m_maxLength;
        // 0x02: the PIN expires; 0x01 with m_byte5 above 1: no secure PIN
        // entry.
        uint8_t m_flags;
        // The record's value bytes 3 and 4 (counted from 0), named by their
        // place in the record counted from 1.
        uint8_t m_byte4;
        uint8_t m_byte5;
        uint16_t m_maxAgeDays;
        uint8_t m_byte8;
    };

    // All zero except: code 1, 2 and 3 lengths 4 to 12, both policy
    // maximum-length bytes 0xFF and fourth bytes 1.
    CardInfo();
    void Clear();

    uint8_t m_fsVersionMajor;
    uint8_t m_fsVersionMinor;
    uint32_t m_fsRecord3;
    char m_cardNumber[33];
    char m_fsRecord5[6];
    char m_fsRecord6[6];
    char m_fsRecord7[11];
    char m_clientInfo[3][65];
    FilePinInfo1 m_pinInfo;
    uint8_t m_pinStatusEx[10];
    PinPolicy m_pinPolicy[2];
    uint8_t m_pinPolicyValid;
    uint32_t m_cardFlags;
    uint64_t m_totalMemory;
    uint64_t m_freeMemory;
    uint8_t m_maxTries[3];
    uint32_t m_pin1MaxLength;
    uint32_t m_pin1MinLength;
    uint32_t m_pin2MaxLength;
    uint32_t m_pin2MinLength;
    uint32_t m_pin1RequiredMinLength;
    uint32_t m_pin3MaxLength;
    uint32_t m_pin3MinLength;
    char m_cardName[24];
};

// One slot of an eSign key-slot table.
struct EsignKeyListItem {
    uint8_t m_keyRecordId;
    uint8_t m_keyNumber;
    uint32_t m_privateKeyFileId;
    uint32_t m_publicKeyFileId;
    CardAuthId m_authId;
};

// An eSign key-slot table of a card class.
class QELCARDLOFTCORE_EXPORT EsignKeyList : public qelstd::QELVector<EsignKeyListItem> {
public:
    using Item = EsignKeyListItem;
    using qelstd::QELVector<EsignKeyListItem>::QELVector;

    // The first item with the value, or nothing.
    qelstd::optional_lite::optional<Item> GetByKeyRecordId(unsigned char id) const;
    qelstd::optional_lite::optional<Item> GetByKeyNumber(unsigned char number) const;
    qelstd::optional_lite::optional<Item> GetByPrivateKeyFileId(unsigned int fileId) const;
    qelstd::optional_lite::optional<Item> GetByPublicKeyFileId(unsigned int fileId) const;

    // The process-wide empty list.
    static const EsignKeyList empty;
};

// The curve parameters a Starcos 3.7 card receives.
struct EF_PARAM_Entry {
    uint8_t m_curveId;
    uint32_t m_fileId;
    qelstd::QELArray<unsigned char> m_params;
};

struct QELCARDLOFTCORE_EXPORT EF_PARAM_List {
    const EF_PARAM_Entry* m_first;
    uint32_t m_count;

    // The first entry with the value, or null.
    const EF_PARAM_Entry* GetByCurveId(unsigned char curveId) const;
    const EF_PARAM_Entry* GetByFileId(unsigned int fileId) const;
};

}  // namespace Cardloft::Core
