/*
 * Sends PIN commands to a reader's card and answers questions about PIN expiry and keypad use.
 * Each card command takes one path: RequireBase finds the reader's CardloftBase, GetReaderCardPair
 * returns the pair locked, CardloftPINUtils opens it and sends the PIN bytes, and CheckCardloftErr
 * turns a failing result into an exception. The holders close and unlock the pair when the call
 * ends, also when it throws. IngenicoReader drops the caller's PIN texts and repeats the call with
 * empty ones on the plain PINUtils of the same reader.
 */
#include "QELCertMgrcExtensions/PINUtils.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "PairAccess.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/Substitution.h"

namespace QELCertMgrc::Extensions::Starcos {

namespace {

using WString = qelstd::QELBasicString<wchar_t>;
using Cardloft::Core::CardAuthId;

// PIN-policy flag: the user PIN expires after the record's number of days.
constexpr uint8_t kPolicyPinExpires = 0x02;
constexpr int64_t kMicrosecondsPerDay = 86'400'000'000;
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
// Beyond this many seconds from 1970 a time in microseconds no longer fits
// 64 bits with room for the difference to now.
constexpr int64_t kLargestSeconds = INT64_MAX / kMicrosecondsPerSecond / 2;

CardloftBase& RequireBase(Reader* reader) {
    CardloftBase* base = Privat::BaseOf(reader);
    if (!base)
        throw Exceptions::InvalidArgument(L"reader", L"Reader is not managed using CardloftCore");
    return *base;
}

// A PIN as the card takes it: UTF-8 bytes, or null with length 0 for an
// empty PIN; wiped when released.
struct CardPin {
    explicit CardPin(const WString& text) : bytes(CryptokiUtils::GetCryptokiPIN(text, length)) {}
    const unsigned char* Data() const { return bytes.get(); }
    unsigned int Length() const { return static_cast<unsigned int>(length); }

    // Must stay declared before bytes: members are initialised in declaration order, so the 0 is
    // set first and GetCryptokiPIN then writes the real length. The other way round, the 0 would
    // overwrite it.
    unsigned long length = 0;
    CryptokiPin bytes;
};

// The value is passed through unchanged, so PinType and CardAuthId have to number the PINs alike.
CardAuthId AuthIdOf(Extensions::PINUtils::PinType type) {
    return static_cast<CardAuthId>(type);
}

// The last change of the user PIN in microseconds since 1970.
int64_t LastChangeMicroseconds(const Cardloft::Core::CardInfo::FilePinInfo1& pinInfo) {
    time_t seconds = 0;
    try {
        seconds = pinInfo.LastChangeAsTimeT();
    } catch (const std::exception&) {
        // The text comes from the card; what stoi refuses is not a time.
        seconds = INT64_MAX;
    }
    // The limit is 4,611,686,018,427 seconds, so the product stays within half the 64-bit range
    // and subtracting it from the present time cannot overflow. The INT64_MAX set above for
    // unreadable text ends here too.
    if (seconds > kLargestSeconds || seconds < -kLargestSeconds)
        throw Exceptions::InternalError(L"PIN last change time cannot be read", 0);
    return static_cast<int64_t>(seconds) * kMicrosecondsPerSecond;
}

}  // namespace

// The pair is opened before the PIN is converted, and locals are destroyed in reverse: the PIN
// bytes are wiped first, then the card is closed and unlocked. A failure is reported under
// CardAuthPin whatever type was given.
void CardloftPINUtils::InitPIN(LockedReaderCardPair&& pair, PinType type, const WString& pin) {
    OpenReaderCardPair open(std::move(pair));
    const CardPin bytes(pin);
    CardloftBase::CheckCardloftErr(open->InitAuthCode(AuthIdOf(type), bytes.Data(), bytes.Length()),
                                   L"ReaderCardPair::InitAuthCode", Cardloft::Core::CardAuthPin);
}

void CardloftPINUtils::ChangePIN(LockedReaderCardPair&& pair, PinType type, const WString& oldPin,
                                 const WString& newPin) {
    OpenReaderCardPair open(std::move(pair));
    const CardPin oldBytes(oldPin);
    const CardPin newBytes(newPin);
    CardloftBase::CheckCardloftErr(
        open->ChangeAuthCode(AuthIdOf(type), oldBytes.Data(), oldBytes.Length(), newBytes.Data(), newBytes.Length()),
        L"ReaderCardPair::ChangeAuthCode", AuthIdOf(type));
}

void CardloftPINUtils::UnblockPIN(LockedReaderCardPair&& pair, PinType type, const WString& puk,
                                  const WString& newPin) {
    OpenReaderCardPair open(std::move(pair));
    const CardPin pukBytes(puk);
    const CardPin newBytes(newPin);
    // Failures count against the PUK, not against type, so a wrong code gives a NotAuthorized
    // whose PIN kind is the PUK's.
    CardloftBase::CheckCardloftErr(open->UnblockAuthCode(AuthIdOf(type), pukBytes.Data(), pukBytes.Length(),
                                                         newBytes.Data(), newBytes.Length(), true),
                                   L"ReaderCardPair::UnblockAuthCode", Cardloft::Core::CardAuthPuk);
}

PINUtils::PINUtils(Reader* reader) : Extensions::PINUtils(reader) {
    RequireBase(reader);
}

PINUtils::~PINUtils() = default;

void PINUtils::InitPIN(PinType type, const WString& pin) {
    CardloftPINUtils::InitPIN(RequireBase(GetTarget()).GetReaderCardPair(), type, pin);
}

void PINUtils::ChangePIN(PinType type, const WString& oldPin, const WString& newPin) {
    CardloftPINUtils::ChangePIN(RequireBase(GetTarget()).GetReaderCardPair(), type, oldPin, newPin);
}

void PINUtils::UnblockPIN(PinType type, const WString& puk, const WString& newPin) {
    CardloftPINUtils::UnblockPIN(RequireBase(GetTarget()).GetReaderCardPair(), type, puk, newPin);
}

bool PINUtils::IsOperationUsingPINPad(OperationType operation, PinType, bool flag) {
    return static_cast<int>(operation) == 0 && flag;
}

bool PINUtils::IsPINExpired(PinType type) {
    if (type != UserPIN)
        return false;
    // The card info is read through a pointer obtained from the pair, so the lock is kept until
    // the method returns.
    LockedReaderCardPair pair = RequireBase(GetTarget()).GetReaderCardPair();
    const Cardloft::Core::CardInfo* info = pair->GetCardInfo(false);
    if (!info)
        CardloftBase::CheckCardloftErr(Cardloft::Core::ERR_CARD_NOT_PRESENT, L"ReaderCardPair::GetCardInfo",
                                       Cardloft::Core::CardAuthPin);
    const Cardloft::Core::CardInfo::PinPolicy& policy = info->m_pinPolicy[0];
    if (!info->m_pinPolicyValid || (policy.m_flags & kPolicyPinExpires) == 0)
        return false;
    // With m_maxAgeDays at 90 the lifetime is 7,776,000,000,000 microseconds. The comparison below
    // is strict, so a PIN changed exactly that long ago has not expired yet, and a change dated in
    // the future gives a negative age and does not expire either.
    const int64_t lifetime = static_cast<int64_t>(policy.m_maxAgeDays) * kMicrosecondsPerDay;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const int64_t sinceChange = now - LastChangeMicroseconds(info->m_pinInfo);
    return lifetime < sinceChange;
}

bool PINUtils::UnblockSupportsNewPin() {
    LockedReaderCardPair pair = RequireBase(GetTarget()).GetReaderCardPair();
    return pair->GetCardType() != Cardloft::Core::CardTypeStarcos37;
}

// The PINUtils constructor has run first, so the reader is known to have a CardloftBase. The pair
// is locked just to read the reader type and is released again when this body ends or throws.
IngenicoReader::IngenicoReader(Reader* reader) : PINUtils(reader) {
    LockedReaderCardPair pair = RequireBase(reader).GetReaderCardPair();
    const Cardloft::Core::ReaderType type = pair->GetReaderType();
    if (type != Cardloft::Core::ReaderTypeIngenicoiHC600ClientSlot0 &&
        type != Cardloft::Core::ReaderTypeOperatorIngenicoiHCClientSlot1)
        throw Exceptions::InvalidArgument(L"reader", L"Reader is not Ingenico");
}

IngenicoReader::~IngenicoReader() = default;

PINUtils& IngenicoReader::Plain() {
    PINUtils* plain = CachedOrConstructed<PINUtils>(GetTarget());
    if (!plain)
        throw Exceptions::InvalidArgument(L"reader", L"Reader is not managed using CardloftCore");
    return *plain;
}

// The caller's text is dropped. The empty one becomes a null pointer with length 0 in CardPin, so
// no PIN from the caller is sent.
void IngenicoReader::InitPIN(PinType type, const WString&) {
    Plain().InitPIN(type, WString());
}

void IngenicoReader::ChangePIN(PinType type, const WString&, const WString&) {
    Plain().ChangePIN(type, WString(), WString());
}

void IngenicoReader::UnblockPIN(PinType type, const WString&, const WString&) {
    Plain().UnblockPIN(type, WString(), WString());
}

// Operation 0 depends on the caller's flag alone; for other operations the reader is asked, which
// takes the pair's lock.
bool IngenicoReader::IsOperationUsingPINPad(OperationType operation, PinType type, bool flag) {
    return static_cast<int>(operation) != 0 ? IsCommandHWSupported(type, operation) : flag;
}

bool IngenicoReader::UnblockSupportsNewPin() {
    return Plain().UnblockSupportsNewPin();
}

bool IngenicoReader::IsCommandHWSupported(PinType type, OperationType operation) {
    LockedReaderCardPair pair = RequireBase(GetTarget()).GetReaderCardPair();
    return pair->IsCommandHWSupported(AuthIdOf(type), static_cast<Cardloft::Core::CardAuthType>(operation));
}

ReaderInfo::ReaderInfo(Reader* reader) : Extensions::ReaderInfo(reader) {
    // Asked once and stored, so IsOperatorReader answers later without locking the pair.
    LockedReaderCardPair pair = RequireBase(reader).GetReaderCardPair();
    m_operatorReader = pair->IsOperatorReader();
}

ReaderInfo::~ReaderInfo() = default;

bool ReaderInfo::IsOperatorReader() {
    return m_operatorReader;
}

}  // namespace QELCertMgrc::Extensions::Starcos
