#include "QELCertMgrcExtensions/CardInfo.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "PairAccess.h"
#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/Utils.h"

namespace QELCertMgrc::Extensions::Starcos {

namespace {

using Core = Cardloft::Core::CardInfo;

// The core key type of each KeyType, in KeyType order.
constexpr Cardloft::Core::CardKeyType kCoreKeyTypes[] = {
    Cardloft::Core::CardKeyTypeRsa2048,
    Cardloft::Core::CardKeyTypeRsa4096,
    Cardloft::Core::CardKeyTypeEcc,
};

// A card-core length field in the byte the fields keep: a length beyond
// 255 saturates, so that the order of two lengths survives.
uint8_t LengthByte(uint32_t length) {
    return static_cast<uint8_t>(std::min<uint32_t>(length, 0xFF));
}

// A text field that may fill its array without a terminating zero.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

CardInfo::Pin PinOf(const Core& info, int index, uint32_t minLength, uint32_t secondLength, uint32_t maxLength) {
    CardInfo::Pin pin;
    pin.m_remainingTries = info.m_pinInfo.m_tries[index];
    pin.m_counter = info.m_maxTries[index];
    pin.m_noTriesLeft = info.m_pinInfo.m_blocked[index] != 0;
    pin.m_initialized = info.m_pinInfo.m_inUse[index] != 0;
    pin.m_minLength = LengthByte(minLength);
    pin.m_secondLength = LengthByte(secondLength);
    pin.m_maxLength = LengthByte(maxLength);
    return pin;
}

CardInfo::PinPolicy PolicyOf(const Core::PinPolicy& record) {
    CardInfo::PinPolicy policy;
    policy.m_flag0 = (record.m_flags & 0x01) != 0;
    policy.m_value4 = record.m_byte5;
    policy.m_value3 = record.m_byte4;
    return policy;
}

CardloftBase& RequireBase(const Card& card) {
    CardloftBase* base = Privat::BaseOf(card);
    if (!base)
        throw Exceptions::InvalidArgument(L"card", L"Card cannot be accessed using CardloftCore");
    return *base;
}

}  // namespace

CardInfo::CardInfo(Card* card) : Extension<Card>(card) {
    Reload(false);
}

CardInfo::~CardInfo() = default;

void CardInfo::Reload(bool) {
    LockedReaderCardPair pair = RequireBase(*GetTarget()).GetReaderCardPair();
    const Core* info = pair->GetCardInfo(false);
    if (!info)
        CardloftBase::CheckCardloftErr(Cardloft::Core::ERR_CARD_NOT_PRESENT, L"ReaderCardPair::GetCardInfo",
                                       Cardloft::Core::CardAuthPin);
    CopyFrom(*info);
}

void CardInfo::CopyFrom(const Core& info) {
    // Built into a copy first, so that a failed conversion leaves the
    // fields as they were.
    CardInfo::Pin pins[3] = {
        PinOf(info, 0, info.m_pin1MinLength, std::max(info.m_pin1RequiredMinLength, info.m_pin1MinLength),
              info.m_pin1MaxLength),
        PinOf(info, 1, info.m_pin2MinLength, info.m_pin2MinLength, info.m_pin2MaxLength),
        PinOf(info, 2, info.m_pin3MinLength, info.m_pin3MinLength, info.m_pin3MaxLength),
    };
    qelstd::QELBasicString<wchar_t> clientTexts[3];
    for (int i = 0; i < 3; ++i) {
        const std::wstring wide =
            QELCertMgrcExtensions::Utils::MultiByte2WideChar(FieldText(info.m_clientInfo[i]), "UTF-8");
        clientTexts[i] = qelstd::QELBasicString<wchar_t>(wide.begin(), wide.end());
    }
    const std::string shortTexts[3] = {FieldText(info.m_fsRecord7), FieldText(info.m_fsRecord5),
                                       FieldText(info.m_fsRecord6)};
    PinPolicy policies[2];
    if (info.m_pinPolicyValid) {
        policies[0] = PolicyOf(info.m_pinPolicy[0]);
        policies[1] = PolicyOf(info.m_pinPolicy[1]);
    }

    std::copy(std::begin(pins), std::end(pins), m_pins);
    for (int i = 0; i < 3; ++i) {
        m_clientTexts[i] = clientTexts[i];
        m_shortTexts[i] = qelstd::QELBasicString<char>(shortTexts[i].begin(), shortTexts[i].end());
    }
    m_fsVersion[0] = info.m_fsVersionMinor;
    m_fsVersion[1] = info.m_fsVersionMajor;
    m_pinPolicies[0] = policies[0];
    m_pinPolicies[1] = policies[1];
}

bool CardInfo::ForcePinChange() const {
    const Pin& user = m_pins[0];
    return user.m_minLength < user.m_secondLength && user.m_initialized && !user.m_noTriesLeft;
}

uint64_t CardInfo::GetFreeKeySlotInfo(KeyType kind) {
    // The pair is fetched even for a kind without slots: the answer is the
    // same as the card's, only cheaper.
    LockedReaderCardPair pair = RequireBase(*GetTarget()).GetReaderCardPair();
    if (kind < RSA2048 || kind > ECC)
        return 0;
    // Built once: the PKI layer asks before every key generation, and a
    // name this long would cost a heap copy per call.
    static const qelstd::QELBasicString<wchar_t> kOperation = L"ReaderCardPair::GetFreeEsignSlotCount";
    Cardloft::Core::FreeSlotCount count{0, 0};
    CardloftBase::CheckCardloftErr(pair->GetFreeEsignSlotCount(kCoreKeyTypes[kind], count), kOperation,
                                   Cardloft::Core::CardAuthPin);
    return static_cast<uint64_t>(count.m_total) << 32 | count.m_free;
}

}  // namespace QELCertMgrc::Extensions::Starcos
