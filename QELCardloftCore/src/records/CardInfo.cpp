/*
 * Supplies the default state of the card description, turns a PIN's stored change time into a
 * clock value, and searches the key and curve lists. The searches all run through the two FirstOf
 * overloads: key lookups return a copy of the item, curve lookups a pointer into the list itself.
 * When several entries match, the first one wins; no match gives an empty optional or null.
 */
#include "QELCardloftCore/CardInfo.h"

#include <cstring>
#include <string>

namespace Cardloft::Core {

// Returns string literals, so the result needs no freeing and is not null even for an unknown
// type.
const char* CardTypeToString(CardType type) {
    switch (type) {
    case CardTypeStarcos30:
        return "CardTypeStarcos30";
    case CardTypeStarcos35:
        return "CardTypeStarcos35";
    case CardTypeStarcos35eSign:
        return "CardTypeStarcos35eSIGN";
    case CardTypeStarcos37:
        return "CardTypeStarcos37";
    default:
        return "CardTypeUnknown";
    }
}

namespace {

constexpr uint32_t kDefaultMaxLength = 12;
constexpr uint32_t kDefaultMinLength = 4;

// A part of the 14 digits, read as std::stoi reads it (it throws
// std::invalid_argument when the part holds no digits).
int Part(const char* text, size_t offset, size_t length) {
    return std::stoi(std::string(text + offset, strnlen(text + offset, length)));
}

}  // namespace

CardInfo::CardInfo() {
    Clear();
}

// Overwrites the object byte by byte, so CardInfo must remain plain data: a virtual function or a
// member such as std::string would be destroyed by it. The non-zero defaults have to follow the
// memset.
void CardInfo::Clear() {
    std::memset(this, 0, sizeof *this);
    m_pin1MaxLength = m_pin2MaxLength = m_pin3MaxLength = kDefaultMaxLength;
    m_pin1MinLength = m_pin2MinLength = m_pin3MinLength = kDefaultMinLength;
    for (PinPolicy& policy : m_pinPolicy) {
        policy.m_maxLength = 0xFF;
        policy.m_byte4 = 1;
    }
}

time_t CardInfo::FilePinInfo1::LastChangeAsTimeT() const {
    // The field may lack its NUL: every part is read within the field.
    char digits[sizeof m_lastChange + 1] = {};
    std::memcpy(digits, m_lastChange, sizeof m_lastChange);
    struct tm parts {};
    // The field reads DDMMYYYYhhmmss, while struct tm counts months from 0 and years from 1900:
    // "31122023235959" gives day 31, month 11, year 123 and the result 1704067199.
    parts.tm_mday = Part(digits, 0, 2);
    parts.tm_mon = Part(digits, 2, 2) - 1;
    parts.tm_year = Part(digits, 4, 4) - 1900;
    parts.tm_hour = Part(digits, 8, 2);
    parts.tm_min = Part(digits, 10, 2);
    parts.tm_sec = Part(digits, 12, 2);
    // UTC whatever TZ says: timegm, not mktime.
    return timegm(&parts);
}

std::chrono::system_clock::time_point CardInfo::FilePinInfo1::LastChangeAsTimePoint() const {
    return std::chrono::system_clock::from_time_t(LastChangeAsTimeT());
}

const EsignKeyList EsignKeyList::empty;

namespace {

template <class Match>
qelstd::optional_lite::optional<EsignKeyListItem> FirstOf(const EsignKeyList& list, Match match) {
    for (const EsignKeyListItem& item : list)
        if (match(item))
            return item;
    return qelstd::optional_lite::optional<EsignKeyListItem>();
}

// The pointer is valid only as long as the array behind m_first. A list without an array counts as
// empty, whatever m_count says.
template <class Match>
const EF_PARAM_Entry* FirstOf(const EF_PARAM_List& list, Match match) {
    if (!list.m_first)
        return nullptr;
    for (uint32_t i = 0; i < list.m_count; ++i)
        if (match(list.m_first[i]))
            return &list.m_first[i];
    return nullptr;
}

}  // namespace

qelstd::optional_lite::optional<EsignKeyListItem> EsignKeyList::GetByKeyRecordId(unsigned char id) const {
    return FirstOf(*this, [id](const Item& item) { return item.m_keyRecordId == id; });
}

qelstd::optional_lite::optional<EsignKeyListItem> EsignKeyList::GetByKeyNumber(unsigned char number) const {
    return FirstOf(*this, [number](const Item& item) { return item.m_keyNumber == number; });
}

qelstd::optional_lite::optional<EsignKeyListItem> EsignKeyList::GetByPrivateKeyFileId(unsigned int fileId) const {
    return FirstOf(*this, [fileId](const Item& item) { return item.m_privateKeyFileId == fileId; });
}

qelstd::optional_lite::optional<EsignKeyListItem> EsignKeyList::GetByPublicKeyFileId(unsigned int fileId) const {
    return FirstOf(*this, [fileId](const Item& item) { return item.m_publicKeyFileId == fileId; });
}

const EF_PARAM_Entry* EF_PARAM_List::GetByCurveId(unsigned char curveId) const {
    return FirstOf(*this, [curveId](const EF_PARAM_Entry& entry) { return entry.m_curveId == curveId; });
}

const EF_PARAM_Entry* EF_PARAM_List::GetByFileId(unsigned int fileId) const {
    return FirstOf(*this, [fileId](const EF_PARAM_Entry& entry) { return entry.m_fileId == fileId; });
}

}  // namespace Cardloft::Core
