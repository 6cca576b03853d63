/*
 * Turns Starcos PIN operations into card commands and keeps the cached CardInfo in step with the
 * card. The read functions fill the cache from status records and then ask the card for its live
 * retry counters. LoginSteps decides from that cache whether a VERIFY may be sent, so the PIN
 * information has to be read before a login. On the eSign profiles one logical PIN stands for two
 * or three physical PINs with separate counters; the lowest counter represents them, and forced
 * logins keep them aligned. Selecting files, closing sessions and nested logins are left to
 * callbacks supplied by the caller.
 */
#include "starcos/StarcosPin.h"

#include <algorithm>
#include <stdexcept>

#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/TLV.h"
#include "QELCardloftCore/Utils.h"
#include "QELCardloftCore/WinSCard.h"
#include "QELCardloftCore/Wsc.h"
#include "QELCardloftCoreSPEDlg/SPEDlg.h"
#include "starcos/StarcosSupport.h"

namespace Cardloft::Core::starcos {

namespace {

// LoginSteps selects this directory before verifying CardAuthPin3, and the next one before
// verifying either eSign PIN.
constexpr unsigned int kQelAppPath[] = {0x3F00, 0x3F50};
constexpr unsigned int kEsignPath[] = {0x3F00, 0x0604};

// Accepts a null pair, so the same steps run without a reader-card pair; the status is then simply
// not stored.
void SetError(ReaderCardPair* pair, int code) {
    if (pair)
        pair->SetLastSCardError(code);
}

// True for the profiles in which the logical PIN is spread over several physical ones. Other
// profiles use ids 1 to 3 directly as references and array positions.
bool Esign(PinProfile profile) {
    return profile == PinProfile::Starcos35eSign || profile == PinProfile::Starcos37;
}

// The physical eSign PIN of `id` (0, 1, 2), or -1.
int Physical(PinProfile profile, CardAuthId id) {
    if (!Esign(profile))
        return -1;
    switch (id) {
    case CardAuthPin:
        return 0;
    case CardAuthEsignPin1:
        return 1;
    case CardAuthEsignPin2:
        // With Starcos 3.7 there is no third physical PIN, so this id is not treated as part of
        // the logical PIN.
        return profile == PinProfile::Starcos35eSign ? 2 : -1;
    default:
        return -1;
    }
}

// Common exit of LoginSteps: stores the card status, logs the outcome and passes the result
// through. Checks that fail before the VERIFY hand in 0, which replaces any status left by an
// earlier command.
int LogLogin(const LoginOps& ops, int result, int wscResult) {
    SetError(ops.pair, wscResult);
    GetCoreLog()->Write(GetLogLevel(result), "%s::Login() => %s", ops.cls, GetErrorText(result));
    return result;
}

}  // namespace

// Maps an id to the reference used in VERIFY. On plain profiles the id is the reference itself; 0
// means that the profile has no such PIN.
unsigned int AuthCodeNumber(PinProfile profile, CardAuthId id) {
    if (!Esign(profile))
        return id >= CardAuthPin && id <= CardAuthPin3 ? static_cast<unsigned int>(id) : 0;
    // In ISO 7816-4 a reference with bit 0x80 belongs to the current directory. That is why
    // LoginSteps selects a directory for 0x81, 0x83 and 0x86, but none for 0x06 and 0x07.
    switch (id) {
    case CardAuthPin:
        return 0x06;
    case CardAuthPuk:
        return 0x07;
    case CardAuthPin3:
        return 0x83;
    case CardAuthEsignPin1:
        return 0x81;
    case CardAuthEsignPin2:
        return profile == PinProfile::Starcos35eSign ? 0x86 : 0;
    default:
        return 0;
    }
}

// Collects the kinds of characters as bits: 0x01 digits, 0x02 capitals, 0x04 small letters, 0x08
// other printable ASCII including the space, 0x10 everything else. "Ab1" gives 0x07, and an empty
// PIN gives 0.
uint8_t PinClasses(const unsigned char* pin, size_t length) {
    uint8_t classes = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = pin[i];
        if (c >= 0x30 && c <= 0x39)
            classes |= 0x01;
        else if (c >= 0x41 && c <= 0x5A)
            classes |= 0x02;
        else if (c >= 0x61 && c <= 0x7A)
            classes |= 0x04;
        else if ((c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                 (c >= 0x7B && c <= 0x7E))
            classes |= 0x08;
        else
            classes |= 0x10;
    }
    return classes;
}

// Passes when no character falls outside the allowed classes and every required class occurs.
// "12a4" has classes 0x05; with allowed 0x01 the remainder 0x05 & 0xFE is 0x04, so it fails.
bool PinClassesPass(const unsigned char* pin, size_t length, uint8_t allowed, uint8_t required) {
    const uint8_t classes = PinClasses(pin, length);
    return (classes & static_cast<uint8_t>(~allowed)) == 0 && (classes & required) == required;
}

// Judges by policy entry 0 only, and only if its flag 0x02 switches the age limit on. The PIN is
// still valid at the exact end of its last day, because the comparison is strict.
bool PinExpired(const CardInfo& info, std::chrono::system_clock::time_point now) {
    const CardInfo::PinPolicy& policy = info.m_pinPolicy[0];
    if ((policy.m_flags & 0x02) == 0)
        return false;
    try {
        // The LL suffix makes the product 64 bits wide: 24,856 days in seconds already exceed a
        // signed 32-bit integer. A limit of 90 days adds 7,776,000 seconds.
        const auto end = info.m_pinInfo.LastChangeAsTimePoint() + std::chrono::seconds(policy.m_maxAgeDays * 86400LL);
        // Compared in microseconds, as the system clock is read.
        return std::chrono::duration_cast<std::chrono::microseconds>(end.time_since_epoch()) <
               std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    } catch (const std::invalid_argument&) {
        // A change date that cannot be converted counts as not expired, so it does not hold up a
        // login.
        return false;
    }
}

// Reads one record and cuts the buffer to the number of bytes the card returned. After OK the
// record has at least a tag and a length byte, and the value announced by the length byte is fully
// present, so callers only need to check for an empty value. A failed read leaves the record
// empty.
int ReadTlvRecord(Wsc& wsc, ReaderCardPair* pair, unsigned int number, unsigned int size,
                  std::vector<unsigned char>& record) {
    record.assign(size, 0);
    unsigned int length = size;
    const int rc = wsc.ReadRecord(number, 0, record.data(), length);
    SetError(pair, rc);
    if (rc != 0) {
        LogWscError(rc, "Wsc::ReadRecord()");
        record.clear();
        return ERR_SCARD_FCE_FAILED;
    }
    record.resize(length);
    // Byte 1 is the value length. 01 01 05 has 3 bytes and needs 1 + 2, so it passes; 01 02 05
    // would need 4 and is refused.
    if (length < 2 || length < static_cast<unsigned int>(record[1]) + 2)
        return ERR_CARD_DATA_INVALID;
    return OK;
}

// Writes tag, length and value in the layout that ReadTlvRecord checks, with the record number as
// the tag. Number 7 with value 3 becomes 07 01 03.
int UpdateValueRecord(Wsc& wsc, ReaderCardPair* pair, unsigned int number, unsigned char value) {
    const unsigned char data[3] = {static_cast<unsigned char>(number), 0x01, value};
    const int rc = wsc.UpdateRecord(number, data, sizeof data);
    SetError(pair, rc);
    LogWscError(rc, "Wsc::UpdateRecord()");
    return rc == 0 ? OK : ERR_SCARD_FCE_FAILED;
}

// Gets the live retry counter from the card without presenting a PIN. On failure tries keeps its
// old value, so callers must look at the result first.
int AskTries(Wsc& wsc, ReaderCardPair* pair, unsigned int reference, uint8_t maxTries, uint8_t& tries) {
    // 9000 to a VERIFY without data says the PIN is verified now, without a
    // counter: it was entered correctly, so its counter is the maximum. A
    // blocked PIN may answer 6983 instead of 63C0.
    unsigned int left = 0x100;
    const int rc = wsc.Verify(reference, nullptr, 0, left);
    SetError(pair, rc);
    if (rc == Pcsc::ChvBlocked) {
        tries = 0;
        return OK;
    }
    if (rc != 0) {
        LogWscError(rc, "Wsc::Verify()");
        return ERR_SCARD_FCE_FAILED;
    }
    // 0x100 lies outside the range of a one-byte counter, so finding it unchanged means that the
    // card reported none. With maxTries 3, an untouched value yields 3, while a reported 2 stays
    // 2.
    tries = left == 0x100 ? maxTries : static_cast<uint8_t>(left);
    return OK;
}

// Walks the TLV objects of a key record: tag 0x96 carries the counter in its first byte, and tag
// 0x91 with two zero bytes marks the PUK as deactivated. Other tags are skipped. A record without
// a counter is invalid.
int PukTriesFromKeyRecord(const char* cls, const std::vector<unsigned char>& record, uint8_t& tries) {
    bool counterFound = false;
    bool deactivated = false;
    try {
        unsigned long offset = 0;
        while (offset < record.size()) {
            unsigned long consumed = 0;
            const TLVDataObject object =
                TLV::Parse(record.data() + offset, static_cast<unsigned long>(record.size() - offset), &consumed);
            // Parse reports how many bytes the object took, header included, and the next object
            // starts right behind it.
            offset += consumed;
            const auto& value = object.m_value;
            if (object.m_tag == 0x96) {
                if (value.size() < 2)
                    return ERR_CARD_DATA_INVALID;
                tries = value[0];
                counterFound = true;
            } else if (object.m_tag == 0x91) {
                if (value.size() != 2)
                    return ERR_CARD_DATA_INVALID;
                // Only noted here and applied after the loop, so the result does not depend on
                // which of the two tags comes first.
                deactivated = value[0] == 0 && value[1] == 0;
            }
        }
    } catch (const CardloftCoreException& e) {
        GetCoreLog()->Error(
            "%s::readCardPinInfo() : CardloftCoreException caught (Error number: %d, Error description: %ls, Error "
            "message: %ls)",
            cls, e.GetErrorNumber(), e.GetErrorDescription().c_str(), e.GetErrorMessage().c_str());
        return ERR_CARD_DATA_INVALID;
    }
    if (!counterFound)
        return ERR_CARD_DATA_INVALID;
    // Deactivation overrides the counter. A record 96 02 03 00 91 02 00 00 first gives 3 tries and
    // ends with 0, which ReadEsignPinInfo then turns into blocked.
    if (deactivated) {
        tries = 0;
        GetCoreLog()->Warning(
            "%s::readCardPinInfo() : PUK reference data not usable: \u2013 The password is deactivated", cls);
    }
    return OK;
}

// Loads the PIN file into the cache, then compares it with the card's own counters. Where they
// differ, the card wins and updatePinInfo is called with its counter.
int ReadPlainPinInfo(const char* cls, Wsc& wsc, ReaderCardPair* pair, CardInfo& info, const SelectPinFile& select,
                     const std::function<int(CardAuthId, unsigned char, Card::SelectMode)>& updatePinInfo) {
    int result = select(Card::SelectPath);
    if (result != OK)
        return result;
    for (unsigned int number = 1; number <= 9; ++number) {
        std::vector<unsigned char> record;
        result = ReadTlvRecord(wsc, pair, number, 64, record);
        if (result != OK)
            return result;
        const uint8_t value = record.size() > 2 ? record[2] : 0;
        // The nine records form three groups of three: in use, blocked and tries. Record 8 gives
        // (8 - 1) % 3 = 1, the tries of the second PIN.
        const unsigned int index = (number - 1) % 3;
        if (number <= 3)
            info.m_pinInfo.m_inUse[index] = value;
        else if (number <= 6)
            info.m_pinInfo.m_blocked[index] = value;
        else
            info.m_pinInfo.m_tries[index] = value;
    }
    for (int index = 0; index < 3; ++index) {
        // A PIN that is not in use is not asked for its counter and keeps the values from the
        // file.
        if (info.m_pinInfo.m_inUse[index] != 1)
            continue;
        uint8_t tries = 0;
        result = AskTries(wsc, pair, static_cast<unsigned int>(index + 1), info.m_maxTries[index], tries);
        if (result != OK)
            return result;
        const uint8_t blocked = tries == 0 ? 1 : 0;
        if (tries != info.m_pinInfo.m_tries[index] || blocked != info.m_pinInfo.m_blocked[index]) {
            GetCoreLog()->Info("%s::readCardPinInfo() : the card's counter of %d differs from the file", cls,
                               index + 1);
            // SelectNone, because the PIN file selected at the start is still current: asking for
            // the counters selects nothing.
            result = updatePinInfo(static_cast<CardAuthId>(index + 1), tries, Card::SelectNone);
            if (result != OK)
                return result;
        }
    }
    return OK;
}

// Records a new counter in the cache and in the PIN file; the blocked flag is derived from it and
// not passed in. The record numbers must match the grouping in ReadPlainPinInfo: id 2 with 0 tries
// writes 0 to record 8 and 1 to record 5.
int UpdatePlainPinInfo(const char* cls, Wsc& wsc, ReaderCardPair* pair, CardInfo& info, const SelectPinFile& select,
                       CardAuthId id, unsigned char tries, Card::SelectMode mode) {
    GetCoreLog()->Info("%s::updatePinInfo(%d, %d, %d)", cls, static_cast<int>(id), tries, static_cast<int>(mode));
    if (id < CardAuthPin || id > CardAuthPin3)
        return ERR_INVALID_PARAMETER;
    // The cache follows the card's answer even when the file's copy cannot
    // be written; the next read of the card information writes it again.
    const unsigned int index = static_cast<unsigned int>(id) - 1;
    const unsigned char blocked = tries == 0 ? 1 : 0;
    info.m_pinInfo.m_tries[index] = tries;
    info.m_pinInfo.m_blocked[index] = blocked;
    int result = select(mode);
    if (result == OK)
        result = UpdateValueRecord(wsc, pair, 7 + index, tries);
    if (result == OK)
        result = UpdateValueRecord(wsc, pair, 4 + index, blocked);
    return result;
}

// Sets the in-use value of a PIN, whose record number equals its id. Unlike in UpdatePlainPinInfo,
// the cache changes only after the card has accepted the write, so a failure leaves it as it was.
int InitPinInfoSteps(const char* cls, Wsc& wsc, ReaderCardPair* pair, CardInfo& info, const SelectPinFile& select,
                     const std::function<int()>& authenticate, CardAuthId id, unsigned char value,
                     Card::SelectMode mode) {
    GetCoreLog()->Info("%s::initPinInfo(%d, %d, %d)", cls, static_cast<int>(id), value, static_cast<int>(mode));
    if (id < CardAuthPin || id > CardAuthPin3)
        return ERR_INVALID_PARAMETER;
    // An empty callback means that no authentication is wanted. A failed one stops before the file
    // is selected or written.
    int result = authenticate ? authenticate() : OK;
    if (result != OK)
        return result;
    result = select(mode);
    if (result != OK)
        return result;
    result = UpdateValueRecord(wsc, pair, static_cast<unsigned int>(id), value);
    if (result == OK)
        info.m_pinInfo.m_inUse[static_cast<unsigned int>(id) - 1] = value;
    return result;
}

// The file supplies the in-use values, a status byte and, on 3.7, the date of the last change; the
// counters come from the card itself. FormLogicalPin builds the logical PIN from the physical
// counters gathered here. The first failing step ends the read and leaves the values already
// stored in place.
int ReadEsignPinInfo(const char* cls, PinProfile profile, Wsc& wsc, ReaderCardPair* pair, CardInfo& info,
                     const EsignSelect& select) {
    int result = select.pinInfo(Card::SelectPath);
    if (result != OK)
        return result;
    const bool v37 = profile == PinProfile::Starcos37;
    for (unsigned int number = 1; number <= (v37 ? 5u : 4u); ++number) {
        std::vector<unsigned char> record;
        result = ReadTlvRecord(wsc, pair, number, 64, record);
        if (result != OK)
            return result;
        const uint8_t value = record.size() > 2 ? record[2] : 0;
        if (number <= 3) {
            info.m_pinInfo.m_inUse[number - 1] = value;
        } else if (number == 4) {
            info.m_pinInfo.m_status4 = value;
        } else {
            // DDMMYYYYhhmmss in 7 BCD bytes, first digit in the high nibble.
            if (record[1] < 7)
                return ERR_CARD_DATA_INVALID;
            // Seven bytes starting at offset 2 are present: the length byte is at least 7, and
            // ReadTlvRecord has checked that the record holds that much. 31 12 20 24 23 59 59
            // becomes "31122024235959".
            const std::string digits = Converter::BcdToAscii(record.data() + 2, 7);
            CopyText(info.m_pinInfo.m_lastChange, sizeof info.m_pinInfo.m_lastChange,
                     reinterpret_cast<const unsigned char*>(digits.data()), digits.size());
        }
    }
    // The physical PINs share the maximum of the logical PIN, entry 0.
    const uint8_t maxTries = info.m_maxTries[0];
    if (info.m_pinInfo.m_inUse[0] == 1) {
        result = AskTries(wsc, pair, AuthCodeNumber(profile, CardAuthPin), maxTries, EsignTries(info, 0));
        if (result != OK)
            return result;
        EsignBlocked(info, 0) = EsignTries(info, 0) == 0 ? 1 : 0;
    }
    // Asked before the key description and the eSign directory are selected, since reference 0x83
    // depends on the current directory.
    if (info.m_pinInfo.m_inUse[2] == 1) {
        result =
            AskTries(wsc, pair, AuthCodeNumber(profile, CardAuthPin3), info.m_maxTries[2], info.m_pinInfo.m_tries[2]);
        if (result != OK)
            return result;
        info.m_pinInfo.m_blocked[2] = info.m_pinInfo.m_tries[2] == 0 ? 1 : 0;
    }
    // The PUK counter is taken from its key record and not asked for with an empty VERIFY.
    if (info.m_pinInfo.m_inUse[1] == 1) {
        result = select.keyDescription();
        if (result != OK)
            return result;
        std::vector<unsigned char> record(64);
        unsigned int length = static_cast<unsigned int>(record.size());
        // Read directly, not through ReadTlvRecord, because this record is parsed as a sequence of
        // TLV objects and the single length check does not fit it.
        const int rc = wsc.ReadRecord(v37 ? 0x02 : 0x12, 0, record.data(), length);
        SetError(pair, rc);
        if (rc != 0) {
            LogWscError(rc, "Wsc::ReadRecord()");
            return ERR_SCARD_FCE_FAILED;
        }
        record.resize(length);
        result = PukTriesFromKeyRecord(cls, record, info.m_pinInfo.m_tries[1]);
        if (result != OK)
            return result;
        info.m_pinInfo.m_blocked[1] = info.m_pinInfo.m_tries[1] == 0 ? 1 : 0;
    }
    // The eSign PINs come last because their references need the eSign directory. They have no
    // in-use value of their own and follow the logical PIN.
    if (info.m_pinInfo.m_inUse[0] == 1) {
        result = select.esignDirectory();
        if (result != OK)
            return result;
        for (int physical = 1; physical <= (v37 ? 1 : 2); ++physical) {
            const CardAuthId id = physical == 1 ? CardAuthEsignPin1 : CardAuthEsignPin2;
            result = AskTries(wsc, pair, AuthCodeNumber(profile, id), maxTries, EsignTries(info, physical));
            if (result != OK)
                return result;
            EsignBlocked(info, physical) = EsignTries(info, physical) == 0 ? 1 : 0;
        }
    }
    return OK;
}

// Reads records 1 to 3 of the file that is current; it selects nothing, so the caller must do that
// first. A nonzero unblock status affects FormLogicalPin, and a nonzero change status makes
// LoginSteps refuse an unforced login with a physical PIN.
int ReadOperationStatus(Wsc& wsc, ReaderCardPair* pair, CardInfo& info) {
    for (int operation = 1; operation <= 3; ++operation) {
        std::vector<unsigned char> record;
        const int result = ReadTlvRecord(wsc, pair, static_cast<unsigned int>(operation), 64, record);
        if (result != OK)
            return result;
        OperationStatus(info, operation) = record.size() > 2 ? record[2] : 0;
    }
    return OK;
}

// Condenses the physical PINs into entry 0. Counters of 3, 1 and 3 give a logical PIN with 1 try
// left that is not blocked; a single 0 blocks it.
void FormLogicalPin(PinProfile profile, CardInfo& info) {
    // On this profile a nonzero unblock status makes the logical PIN blocked, whatever the
    // counters say.
    if (profile == PinProfile::Starcos35eSign && OperationStatus(info, CardPinOperationUnblock)) {
        info.m_pinInfo.m_tries[0] = 0;
        info.m_pinInfo.m_blocked[0] = 1;
        return;
    }
    CardAuthId id = CardAuthPin;
    unsigned char tries = 0;
    LowestPhysicalPin(profile, info, id, tries);
    info.m_pinInfo.m_tries[0] = tries;
    info.m_pinInfo.m_blocked[0] = tries == 0 ? 1 : 0;
}

// Finds the physical PIN with the fewest tries. The comparisons are strict, so on a tie the
// earlier one stays: 3, 2, 2 yields CardAuthEsignPin1 with 2.
void LowestPhysicalPin(PinProfile profile, CardInfo& info, CardAuthId& id, unsigned char& tries) {
    id = CardAuthPin;
    tries = EsignTries(info, 0);
    if (EsignTries(info, 1) < tries) {
        id = CardAuthEsignPin1;
        tries = EsignTries(info, 1);
    }
    if (profile == PinProfile::Starcos35eSign && EsignTries(info, 2) < tries) {
        id = CardAuthEsignPin2;
        tries = EsignTries(info, 2);
    }
}

// Takes the larger of the given and the configured minimum, caps it at the maximum and then forces
// it into 4 to 12. With minimum 6, configured 8 and maximum 7 the result is 7. The final clamp has
// the last word, so a maximum of 3 still gives 4.
uint32_t EffectiveMinimum(uint32_t minimum, uint32_t maximum) {
    uint32_t effective = std::max<uint32_t>(minimum, GetConfigCore()->GetMinPinLen());
    effective = std::min(effective, maximum);
    return std::clamp<uint32_t>(effective, 4, 12);
}

// With a card that is not open nothing is sent and the result is OK. Otherwise the session is
// closed first, then the master file is selected and security environment 1 restored.
int LogoutSteps(const char* cls, Wsc& wsc, ReaderCardPair* pair, bool opened,
                const std::function<void()>& closeSession) {
    GetCoreLog()->Info("%s::Logout()", cls);
    int result = OK;
    if (opened) {
        if (closeSession)
            closeSession();
        unsigned char none[4];
        unsigned int length = sizeof none;
        int rc = wsc.SelectFile(0x3F00, Wsc::SelMasterFile, Wsc::SelNoResponse, none, length);
        LogWscError(rc, "Wsc::SelectFile()");
        if (rc == 0) {
            rc = wsc.MseRestore(1);
            LogWscError(rc, "Wsc::MseRestore()");
        }
        // The restore runs only after a successful select, so rc holds the status of the first
        // step that failed.
        SetError(pair, rc);
        result = rc == 0 ? OK : ERR_SCARD_FCE_FAILED;
    }
    GetCoreLog()->Write(GetLogLevel(result), "%s::Logout() => %d", cls, result);
    return result;
}

// Runs one login: checks against the cache, selection of the directory, the VERIFY, then the
// counters and the other physical PINs. With force the checks on the PIN's state are skipped and
// nothing is synchronised afterwards. With afterCheck the expiry test moves behind the VERIFY.
int LoginSteps(const LoginOps& ops, CardAuthId id, const unsigned char* pin, unsigned int length, bool force,
               Card::SelectMode mode, bool afterCheck) {
    const bool esign = Esign(ops.profile);
    const bool v37 = ops.profile == PinProfile::Starcos37;
    Reader* reader = ops.pair ? ops.pair->GetReader() : nullptr;
    const ReaderType readerType = ops.pair ? ops.pair->GetReaderType() : ReaderTypeUnknown;
    const bool operatorReader = ops.pair && ops.pair->IsOperatorReader();
    // The PUK is always given as an argument: the pad path is for the PINs.
    const bool spe = !force && id != CardAuthPuk && reader && reader->GetSpeEnabled();
    if (spe)
        GetCoreLog()->Info("%s::Login(%d, SPE)", ops.cls, static_cast<int>(id));
    else
        GetCoreLog()->Info("%s::Login(%d, -, -)", ops.cls, static_cast<int>(id));

    // Input, connection, card information, id.
    if (!spe && (pin == nullptr || (!v37 && (length < 4 || length > 12))))
        return LogLogin(ops, ERR_INVALID_PARAMETER, 0);
    if (!ops.isOpened())
        return LogLogin(ops, ERR_CARD_NOT_OPEN, 0);
    CardInfo* info = ops.cardInfo();
    if (!info)
        return LogLogin(ops, ERR_OPERATION_FAILED, 0);
    // This limit also protects the index below: id - 1 has to stay within entries 0 to 2, unless
    // the id belongs to a physical PIN and uses entry 0.
    const int maxId = !esign ? 3 : (v37 ? 4 : 5);
    if (id < 1 || id > maxId)
        return LogLogin(ops, ERR_INVALID_PARAMETER, 0);

    // The fields of the PIN in question.
    const int physical = Physical(ops.profile, id);
    const bool logical = physical >= 0;
    const int index = logical ? 0 : static_cast<int>(id) - 1;
    // tries and blocked are references into the cached CardInfo and follow later changes to it,
    // whereas initialised and maxTries are copies taken now. The physical PINs have their own
    // counters but share the in-use value and maximum of entry 0.
    uint8_t& tries = logical ? EsignTries(*info, physical) : info->m_pinInfo.m_tries[index];
    uint8_t& blocked = logical ? EsignBlocked(*info, physical) : info->m_pinInfo.m_blocked[index];
    const uint8_t initialised = info->m_pinInfo.m_inUse[index];
    const uint8_t maxTries = info->m_maxTries[index];

    // Starcos 3.7 applies its PIN policy to PINs given as arguments on a
    // reader of its own (an operator's reader checks them itself).
    if (v37 && !spe && !operatorReader) {
        uint32_t minLength = info->m_pin1MinLength;
        uint32_t maxLength = info->m_pin1MaxLength;
        if (id == CardAuthPuk) {
            minLength = info->m_pin2MinLength;
            maxLength = info->m_pin2MaxLength;
        } else if (id == CardAuthPin3) {
            minLength = info->m_pin3MinLength;
            maxLength = info->m_pin3MaxLength;
        }
        // Stands in for the fixed range of 4 to 12, which the first check does not apply to 3.7.
        if (length < minLength || length > maxLength)
            return LogLogin(ops, ERR_INVALID_PARAMETER, 0);
        // Entry 0 covers the PIN and its eSign counterpart, entry 1 the PUK. CardAuthPin3 has no
        // policy, so only its length is checked.
        const CardInfo::PinPolicy* policy = nullptr;
        if (id == CardAuthPin || id == CardAuthEsignPin1)
            policy = &info->m_pinPolicy[0];
        else if (id == CardAuthPuk)
            policy = &info->m_pinPolicy[1];
        if (policy && (policy->m_flags & 0x01) && !PinClassesPass(pin, length, policy->m_byte4, policy->m_byte5))
            return LogLogin(ops, kPolicyBroken, 0);
    }

    CardAuthId lowestId = id;
    if (!force) {
        if (initialised != 1)
            return LogLogin(ops, ERR_CARD_AUTH_CODE_NOT_INITIALIZED, 0);
        // The logical PIN decides here: one exhausted physical PIN blocks the login with the
        // others too.
        if (logical && info->m_pinInfo.m_blocked[0])
            return LogLogin(ops, ERR_CARD_AUTH_CODE_BLOCKED, 0);
        if (v37 && (id == CardAuthPin || id == CardAuthEsignPin1) && !afterCheck &&
            PinExpired(*info, std::chrono::system_clock::now()))
            return LogLogin(ops, kPinExpired, 0);
        if (logical && OperationStatus(*info, CardPinOperationChange))
            return LogLogin(ops, ERR_OPERATION_NOT_ALLOWED, 0);
        if (logical) {
            unsigned char lowestTries = 0;
            const int lowest = ops.lowest(lowestId, lowestTries);
            if (lowest != OK)
                return LogLogin(ops, lowest, 0);
            // On a tie the requested PIN itself counts as the lowest. With 2 and 2 tries, a wrong
            // CardAuthEsignPin1 then costs one try on that PIN and no extra one on CardAuthPin.
            if (lowestTries == tries)
                lowestId = id;
        }
    }

    if (esign && (id == CardAuthPin3 || id == CardAuthEsignPin1 || id == CardAuthEsignPin2)) {
        const int selected =
            id == CardAuthPin3 ? ops.selectDirectory(kQelAppPath, 2, mode) : ops.selectDirectory(kEsignPath, 2, mode);
        if (selected != OK)
            return LogLogin(ops, selected, 0);
    }

    const unsigned int reference = AuthCodeNumber(ops.profile, id);
    unsigned int left = 0;
    int rc = 0;
    if (spe) {
        if (v37 && ops.closeSession)
            ops.closeSession();
        // The notice is up while the keypad collects the PIN: code 0, or
        // 103 on the Ingenico terminal.
        const tSPEDlgAction action = ops.pair->GetDlgAction(id, static_cast<CardAuthType>(0));
        // This reader type has its own verify call, and plain profiles reopen the connection
        // first. If the reopen fails, no notice is shown and its status is evaluated below.
        if (readerType == ReaderTypeScmSPRx32) {
            if (!esign) {
                rc = ops.wsc->ReOpen();
                LogWscError(rc, "Wsc::ReOpen()");
            }
            if (rc == 0) {
                SPEDlg::Create(action, 0, nullptr);
                rc = ops.wsc->VerifyViaSpr532(reference, left);
                SPEDlg::Destroy();
                LogWscError(rc, "Wsc::VerifyViaSpr532()");
            }
        } else if (Reader::IsStandardPINPadReader(readerType)) {
            SPEDlg::Create(action, 0, nullptr);
            rc = ops.wsc->VerifySPE(reference, left);
            SPEDlg::Destroy();
            LogWscError(rc, "Wsc::VerifySPE(StandardPINPadReader)");
        } else if (readerType == ReaderTypeIngenicoiHC600ClientSlot0) {
            SPEDlg::Create(action, 103, nullptr);
            rc = ops.wsc->VerifySPE(reference, left);
            SPEDlg::Destroy();
            LogWscError(rc, "Wsc::VerifySPE(IngenicoiHC)");
        } else {
            // No command goes to the card; the evaluation below turns this into
            // ERR_OPERATION_FAILED.
            rc = Pcsc::UnsupportedFeature;
        }
    } else {
        if (v37 && operatorReader && ops.closeSession)
            ops.closeSession();
        if (esign && id == CardAuthPuk) {
            // The PUK as old and new value: checked, left unchanged.
            rc = ops.wsc->ChangeAuthCode(reference, pin, length, pin, length, false, left);
        } else {
            rc = ops.wsc->Verify(reference, pin, length, left);
        }
        LogWscError(rc, "Wsc::Verify()");
    }

    // A PIN typed on the keypad is not available here and cannot be presented to the other
    // physical PINs. Forced logins are left out so that a nested login does not start further
    // ones.
    const bool synchronise = esign && !spe && !force && logical;
    // Remains the result for a card status that none of the branches below handles.
    int result = ERR_SCARD_FCE_FAILED;
    // Example with 3 tries on CardAuthPin and 2 on CardAuthEsignPin1: a wrong CardAuthPin goes
    // down to 2, which alone would leave the lowest counter at 2. The forced login takes the eSign
    // PIN to 1, and the logical counter drops with it.
    if (rc == Pcsc::WrongChv) {
        ops.updatePinInfo(id, static_cast<unsigned char>(left));
        result = ERR_CARD_AUTH_CODE_INVALID;
        // The lowest physical PIN takes the wrong entry too, so the logical
        // counter drops with every wrong entry.
        if (synchronise && lowestId != id)
            ops.forcedLogin(lowestId, id == CardAuthPin ? Card::SelectPath : Card::SelectNone);
    } else if (rc == Pcsc::ChvBlocked) {
        // If the cache already shows the PIN as blocked with no tries left, the update is spared.
        if (!(tries == 0 && blocked == 1))
            ops.updatePinInfo(id, 0);
        result = ERR_CARD_AUTH_CODE_BLOCKED;
    } else if (rc == 0) {
        if (tries != maxTries || blocked)
            ops.updatePinInfo(id, maxTries);
        result = OK;
        // The same PIN is presented to the physical PINs still below the maximum, so that their
        // counters recover as well. With counters 3, 1, 3 and a maximum of 3, only
        // CardAuthEsignPin1 gets a forced login.
        if (synchronise) {
            if (EsignTries(*info, 0) < maxTries)
                ops.forcedLogin(CardAuthPin, Card::SelectNone);
            // A login with CardAuthPin has not selected the eSign directory, so the forced logins
            // must do it; after a login with an eSign PIN it was already selected above.
            const Card::SelectMode esignMode = id == CardAuthPin ? Card::SelectPath : Card::SelectNone;
            if (EsignTries(*info, 1) < maxTries)
                ops.forcedLogin(CardAuthEsignPin1, esignMode);
            if (ops.profile == PinProfile::Starcos35eSign && EsignTries(*info, 2) < maxTries)
                ops.forcedLogin(CardAuthEsignPin2, esignMode);
        }
    } else if (spe && rc == Pcsc::Timeout) {
        result = ERR_SPE_TIMEOUT_ELAPSED;
    } else if (spe && rc == Pcsc::CancelledByUser) {
        result = WARN_SPE_CANCELED_BY_USER;
    } else if (spe && rc == Pcsc::UnsupportedFeature) {
        GetCoreLog()->Error("SPE not supported [%s]", reader ? reader->GetReaderName() : "");
        result = ERR_OPERATION_FAILED;
    }

    // An expired PIN checked on request: the card does not stay verified
    // with it, and the caller learns that it has expired.
    if (v37 && afterCheck && result == OK && !force && (id == CardAuthPin || id == CardAuthEsignPin1) &&
        PinExpired(*info, std::chrono::system_clock::now())) {
        ops.logout();
        // rc stays 0, as the VERIFY itself succeeded; only the result tells the caller about the
        // expiry.
        result = kPinExpired;
    }
    // Stores the status of this login's own command last, replacing what the nested logins or the
    // logout may have left.
    return LogLogin(ops, result, rc);
}

}  // namespace Cardloft::Core::starcos
