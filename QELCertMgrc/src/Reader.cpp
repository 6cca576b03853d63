/*
 * Represents one PKCS#11 slot: it asks the module for slot, token and mechanism data and turns the
 * C structures into value objects. Each query takes the module's call lock, calls through the
 * module's function list and leaves a failing return value to CallSite::Check. The reader keeps
 * only a slot number and a reference to its module, so the module must outlive it, and every query
 * goes to the library anew. Sessions and cards are opened from here as well.
 */
#include "QELCertMgrc/Reader.h"

#include <string>

#include "CallSite.h"
#include "CryptokiFields.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Utils.h"

namespace QELCertMgrc {

using QELCertMgrcPrivat::FieldBytes;
using QELCertMgrcPrivat::FieldText;

namespace {

// The token label of C_InitToken: 32 bytes, blank-padded.
constexpr unsigned long kLabelLength = 32;

}  // namespace

ReaderInfo::ReaderInfo(const CK_SLOT_INFO& info)
    : m_slotDescription(FieldText(info.slotDescription)),
      m_manufacturer(FieldText(info.manufacturerID)),
      m_flags(static_cast<unsigned int>(info.flags)),
      m_hardwareVersion(info.hardwareVersion),
      m_firmwareVersion(info.firmwareVersion) {}

// The session and memory counts are copied as delivered, including the PKCS#11 markers for
// "unavailable" and "effectively infinite", so they must not be taken as plain numbers unchecked.
CardInfo::CardInfo(const CK_TOKEN_INFO& info)
    : m_label(FieldText(info.label)),
      m_manufacturer(FieldText(info.manufacturerID)),
      m_model(FieldText(info.model)),
      m_serialNumber(FieldBytes(info.serialNumber)),
      m_flags(static_cast<unsigned int>(info.flags)),
      m_maxSessionCount(info.ulMaxSessionCount),
      m_sessionCount(info.ulSessionCount),
      m_maxRwSessionCount(info.ulMaxRwSessionCount),
      m_rwSessionCount(info.ulRwSessionCount),
      m_maxPinLen(info.ulMaxPinLen),
      m_minPinLen(info.ulMinPinLen),
      m_totalPublicMemory(info.ulTotalPublicMemory),
      m_freePublicMemory(info.ulFreePublicMemory),
      m_totalPrivateMemory(info.ulTotalPrivateMemory),
      m_freePrivateMemory(info.ulFreePrivateMemory),
      m_hardwareVersion(info.hardwareVersion),
      m_firmwareVersion(info.firmwareVersion),
      m_utcTime(FieldBytes(info.utcTime)) {}

MechanismInfo::MechanismInfo(unsigned long mechanism, const CK_MECHANISM_INFO& info)
    : m_mechanism(mechanism), m_minKeySize(info.ulMinKeySize), m_maxKeySize(info.ulMaxKeySize), m_flags(info.flags) {}

Reader::Reader(unsigned long slotID, PKCS11Module& module) : m_slotID(slotID), m_module(module) {}

Reader::~Reader() = default;

CK_FUNCTION_LIST_PTR Reader::GetFunctions() const {
    return m_module.GetFunctions();
}

// The lock is recursive, so a query may run inside a longer sequence that already holds it on the
// same thread.
ModuleCallLock Reader::LockCalls() const {
    return m_module.LockCalls();
}

ReaderInfo Reader::GetInfo() const {
    const ModuleCallLock calls = LockCalls();
    CK_SLOT_INFO info{};
    CallSite::Check(GetFunctions()->C_GetSlotInfo(m_slotID, &info), "C_GetSlotInfo");
    return ReaderInfo(info);
}

CardInfo Reader::GetCardInfo() const {
    const ModuleCallLock calls = LockCalls();
    CK_TOKEN_INFO info{};
    CallSite::Check(GetFunctions()->C_GetTokenInfo(m_slotID, &info), "C_GetTokenInfo");
    return CardInfo(info);
}

// The first call asks for the count, the second fetches the list, both under one lock. With a
// count of 0 the data pointer may be null, which makes the second call another size query, and the
// result is empty.
std::vector<MechanismType::Type> Reader::GetMechanisms() const {
    const ModuleCallLock calls = LockCalls();
    CK_ULONG count = 0;
    CallSite::Check(GetFunctions()->C_GetMechanismList(m_slotID, nullptr, &count), "C_GetMechanismList");
    // A list that grew between the two calls (CKR_BUFFER_TOO_SMALL) is not
    // retried: it ends as an unhandled return value.
    std::vector<CK_MECHANISM_TYPE> list(count);
    CallSite::Check(GetFunctions()->C_GetMechanismList(m_slotID, list.data(), &count), "C_GetMechanismList");
    // The second call may report fewer entries: of 40 announced and 38 written, 38 remain. The
    // minimum keeps a larger count from adding entries that were never written.
    list.resize(std::min<size_t>(count, list.size()));
    std::vector<MechanismType::Type> mechanisms;
    mechanisms.reserve(list.size());
    for (CK_MECHANISM_TYPE mechanism : list)
        mechanisms.push_back(static_cast<MechanismType::Type>(static_cast<unsigned int>(mechanism)));
    return mechanisms;
}

MechanismInfo Reader::GetMechanismInfo(MechanismType::Type mechanism) const {
    const ModuleCallLock calls = LockCalls();
    CK_MECHANISM_INFO info{};
    CallSite::Check(GetFunctions()->C_GetMechanismInfo(m_slotID, mechanism, &info), "C_GetMechanismInfo");
    return MechanismInfo(mechanism, info);
}

Session Reader::OpenSession(bool readWrite) {
    Session session;
    session.Open(*this, readWrite);
    return session;
}

Card Reader::GetCard(bool readWrite) {
    return Card(this, readWrite);
}

void Reader::InitCard(const qelstd::QELBasicString<wchar_t>& label, const qelstd::QELBasicString<wchar_t>& soPin) {
    // C_InitToken takes no label length, so the label must fill all 32 bytes: "Test" is followed
    // by 28 blanks.
    std::string paddedLabel = Utils::EncodeCryptokiString(Utils::WideChar2MultiByte(label, "UTF-8"), kLabelLength);
    const ModuleCallLock calls = LockCalls();
    CK_ULONG pinLength = 0;
    // Also writes the length passed below; the local variable keeps the PIN buffer alive during
    // the call.
    CryptokiPin pin = CryptokiUtils::GetCryptokiPIN(soPin, pinLength);
    CK_RV rv = GetFunctions()->C_InitToken(m_slotID, pin.get(), pinLength,
                                           reinterpret_cast<CK_UTF8CHAR_PTR>(paddedLabel.data()));
    CallSite::Check(rv, "C_InitToken");
}

// Uses the token query as a probe and discards its result. Any other error is rethrown, and
// PKCS11ModuleManager::GetReaders does not catch it, so one failing reader ends the whole refresh.
bool Reader::IsSupportedCardPresent() const {
    try {
        GetCardInfo();
        return true;
    } catch (const Exceptions::CardError& e) {
        if (e.GetReturnValue() == CKR_TOKEN_NOT_PRESENT || e.GetReturnValue() == CKR_TOKEN_NOT_RECOGNIZED)
            return false;
        throw;
    }
}

// For a reader made by its module this shares ownership, so the reader survives a refresh that
// drops it from the module's list. It does not keep the module itself alive.
std::shared_ptr<Reader> Reader::GetShared() {
    try {
        return shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        // A reader that no module holds (made by hand): a pointer that does
        // not own it.
        return std::shared_ptr<Reader>(std::shared_ptr<Reader>(), this);
    }
}

}  // namespace QELCertMgrc
