#pragma once
// One slot of a loaded PKCS#11 module (a card reader, physical or virtual):
// its slot and token descriptions, its mechanisms, sessions, token
// initialisation and whether a usable card is present. Readers are made and
// held by their module; the card-product extensions attach to a reader
// through its extension cache.
#include <memory>
#include <string>
#include <vector>

#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/Extensions.h"
#include "QELCertMgrc/ModuleCallLock.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "QELCertMgrc/Session.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc {

class PKCS11Module;
class Card;

// CK_SLOT_INFO in the layer's form: texts without their trailing blanks,
// converted from UTF-8.
class QELCERTMGRC_EXPORT ReaderInfo {
public:
    ReaderInfo() = default;
    explicit ReaderInfo(const CK_SLOT_INFO& info);

    const qelstd::QELBasicString<wchar_t>& GetSlotDescription() const { return m_slotDescription; }
    const qelstd::QELBasicString<wchar_t>& GetManufacturer() const { return m_manufacturer; }
    unsigned int GetFlags() const { return m_flags; }
    bool IsCardPresent() const { return (m_flags & CKF_TOKEN_PRESENT) != 0; }
    bool SupportsRemovableDevices() const { return (m_flags & CKF_REMOVABLE_DEVICE) != 0; }
    bool IsHWReader() const { return (m_flags & CKF_HW_SLOT) != 0; }
    CK_VERSION GetHardwareVersion() const { return m_hardwareVersion; }
    CK_VERSION GetFirmwareVersion() const { return m_firmwareVersion; }

private:
    qelstd::QELBasicString<wchar_t> m_slotDescription;
    qelstd::QELBasicString<wchar_t> m_manufacturer;
    unsigned int m_flags = 0;
    CK_VERSION m_hardwareVersion{0, 0};
    CK_VERSION m_firmwareVersion{0, 0};
};

// CK_TOKEN_INFO in the layer's form. The label and the serial number
// identify a card; the serial number and the time keep their 16 bytes as
// the token gives them (blanks included, no conversion). Counts are copied
// unchanged, CK_UNAVAILABLE_INFORMATION and CK_EFFECTIVELY_INFINITE included.
class QELCERTMGRC_EXPORT CardInfo {
public:
    CardInfo() = default;
    explicit CardInfo(const CK_TOKEN_INFO& info);

    const qelstd::QELBasicString<wchar_t>& GetLabel() const { return m_label; }
    const qelstd::QELBasicString<wchar_t>& GetManufacturer() const { return m_manufacturer; }
    const qelstd::QELBasicString<wchar_t>& GetModel() const { return m_model; }
    const std::string& GetSerialNumber() const { return m_serialNumber; }
    unsigned int GetFlags() const { return m_flags; }
    // CKF_PROTECTED_AUTHENTICATION_PATH: the PIN is entered on the reader's keypad.
    bool HasProtectedAuthenticationPath() const { return (m_flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0; }
    unsigned long long GetMaxSessionCount() const { return m_maxSessionCount; }
    unsigned long long GetSessionCount() const { return m_sessionCount; }
    unsigned long long GetMaxRwSessionCount() const { return m_maxRwSessionCount; }
    unsigned long long GetRwSessionCount() const { return m_rwSessionCount; }
    unsigned long long GetMaxPinLen() const { return m_maxPinLen; }
    unsigned long long GetMinPinLen() const { return m_minPinLen; }
    unsigned long long GetTotalPublicMemory() const { return m_totalPublicMemory; }
    unsigned long long GetFreePublicMemory() const { return m_freePublicMemory; }
    unsigned long long GetTotalPrivateMemory() const { return m_totalPrivateMemory; }
    unsigned long long GetFreePrivateMemory() const { return m_freePrivateMemory; }
    CK_VERSION GetHardwareVersion() const { return m_hardwareVersion; }
    CK_VERSION GetFirmwareVersion() const { return m_firmwareVersion; }
    const std::string& GetUtcTime() const { return m_utcTime; }

private:
    qelstd::QELBasicString<wchar_t> m_label;
    qelstd::QELBasicString<wchar_t> m_manufacturer;
    qelstd::QELBasicString<wchar_t> m_model;
    std::string m_serialNumber;
    unsigned int m_flags = 0;
    unsigned long long m_maxSessionCount = 0;
    unsigned long long m_sessionCount = 0;
    unsigned long long m_maxRwSessionCount = 0;
    unsigned long long m_rwSessionCount = 0;
    unsigned long long m_maxPinLen = 0;
    unsigned long long m_minPinLen = 0;
    unsigned long long m_totalPublicMemory = 0;
    unsigned long long m_freePublicMemory = 0;
    unsigned long long m_totalPrivateMemory = 0;
    unsigned long long m_freePrivateMemory = 0;
    CK_VERSION m_hardwareVersion{0, 0};
    CK_VERSION m_firmwareVersion{0, 0};
    std::string m_utcTime;
};

// CK_MECHANISM_INFO with the mechanism it describes.
class QELCERTMGRC_EXPORT MechanismInfo {
public:
    MechanismInfo() = default;
    MechanismInfo(unsigned long mechanism, const CK_MECHANISM_INFO& info);

    unsigned long GetMechanism() const { return m_mechanism; }
    unsigned long GetMinKeySize() const { return m_minKeySize; }
    unsigned long GetMaxKeySize() const { return m_maxKeySize; }
    unsigned long GetFlags() const { return m_flags; }

private:
    unsigned long m_mechanism = 0;
    unsigned long m_minKeySize = 0;
    unsigned long m_maxKeySize = 0;
    unsigned long m_flags = 0;
};

// Every module call passes the call-site rule with UserType::User.
class QELCERTMGRC_EXPORT Reader : public Extensions::Factory<Reader>, public std::enable_shared_from_this<Reader> {
public:
    Reader(unsigned long slotID, PKCS11Module& module);
    ~Reader() override;

    unsigned long GetSlotID() const { return m_slotID; }
    PKCS11Module& GetModule() const { return m_module; }
    CK_FUNCTION_LIST_PTR GetFunctions() const;
    // The module's call lock (PKCS11Module::LockCalls); every operation below
    // holds it while it calls the module.
    ModuleCallLock LockCalls() const;

    // C_GetSlotInfo.
    ReaderInfo GetInfo() const;
    // C_GetTokenInfo; a slot without a token throws CardError 0xE0.
    CardInfo GetCardInfo() const;
    // C_GetMechanismList, in the module's order.
    std::vector<MechanismType::Type> GetMechanisms() const;
    // C_GetMechanismInfo.
    MechanismInfo GetMechanismInfo(MechanismType::Type mechanism) const;
    // A session opened on this reader (Session::Open).
    Session OpenSession(bool readWrite);
    // A card on this reader with an open session and neither a PIN dialog
    // nor a PIN-pad notice (Card.h).
    Card GetCard(bool readWrite);
    // C_InitToken with the label made exactly 32 bytes of UTF-8 (padded with
    // blanks or cut) and the security officer's PIN (an empty PIN as a null
    // pointer with length 0). A wrong security-officer PIN is reported as
    // NotAuthorized for the user's PIN, as the call site has always mapped it.
    void InitCard(const qelstd::QELBasicString<wchar_t>& label, const qelstd::QELBasicString<wchar_t>& soPin);
    // Whether a usable card is present: false when the token information
    // answers CKR_TOKEN_NOT_PRESENT or CKR_TOKEN_NOT_RECOGNIZED; other
    // failures reach the caller.
    bool IsSupportedCardPresent() const;

    // A shared pointer to this reader: the owning one when the reader is
    // held by a module, else one that does not own it.
    std::shared_ptr<Reader> GetShared();

private:
    unsigned long m_slotID;
    PKCS11Module& m_module;
};

}  // namespace QELCertMgrc
