#include "starcos/StarcosPinManagement.h"

#include <openssl/crypto.h>

#include <cstring>

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/WinSCard.h"
#include "QELCardloftCore/Wsc.h"
#include "QELCardloftCoreSPEDlg/SPEDlg.h"
#include "starcos/StarcosSupport.h"

#ifndef TOLVANE_INITIAL_PIN_VALUE
#define TOLVANE_INITIAL_PIN_VALUE ""
#endif

namespace Cardloft::Core::starcos {

namespace {

// The notice code of PINs typed on the Ingenico terminal.
constexpr unsigned short kTerminalNotice = 103;
constexpr unsigned int kQelAppPath[] = {0x3F00, 0x3F50};
// Starcos 3.0 blocks a PIN with wrong entries of this value. It is no
// secret: a card whose PIN it happens to be is handled by raising its
// first digit.
constexpr unsigned char kBlockingDummy[kInitialPinLength] = {'0', '0', '0', '0', '0', '0', '0', '0'};

// Starcos 3.5 checks the transport PIN before every initialisation, 3.5
// eSign for the user PIN and the further PIN, 3.7 for the further PIN.
bool TransportCheck(PinProfile profile, CardAuthId id) {
    switch (profile) {
    case PinProfile::Starcos35:
        return true;
    case PinProfile::Starcos35eSign:
        return id == CardAuthPin || id == CardAuthPin3;
    case PinProfile::Starcos37:
        return id == CardAuthPin3;
    default:
        return false;
    }
}

// The retry maximum of `id`: the user PIN's for the user and further PIN
// on the eSign kinds (equal values), else the PIN's own.
uint8_t MaximumOf(const ManageOps& ops, const CardInfo& info, CardAuthId id) {
    if (Esign(ops.profile) && id != CardAuthPuk)
        return info.m_maxTries[id == CardAuthPin3 ? 2 : 0];
    return info.m_maxTries[static_cast<int>(id) - 1];
}

// Only the user PIN (1) and the further PIN (3) are managed here: the PUK
// (2) gives 107, any other id 101.
int ManagedId(CardAuthId id) {
    if (id == CardAuthPuk)
        return ERR_OPERATION_NOT_ALLOWED;
    if (id != CardAuthPin && id != CardAuthPin3)
        return ERR_INVALID_PARAMETER;
    return OK;
}

int SelectQelApp(const ManageOps& ops, CardAuthId id) {
    if (!Esign(ops.profile) || id != CardAuthPin3)
        return OK;
    return ops.selectDirectory(kQelAppPath, 2, Card::SelectPath);
}

}  // namespace

// A PIN or PUK the operation checks on 3.0, 3.5 and 3.5 eSign: 4..12 bytes.
// Starcos 3.7's limits of a PIN of `id`: a new user PIN from the effective
// minimum, an old one from the stored minimum; the PUK's and the further
// PIN's own.
void Limits37(const CardInfo& info, CardAuthId id, bool newPin, uint32_t& minimum, uint32_t& maximum) {
    switch (id) {
    case CardAuthPuk:
        minimum = info.m_pin2MinLength;
        maximum = info.m_pin2MaxLength;
        break;
    case CardAuthPin3:
        minimum = info.m_pin3MinLength;
        maximum = info.m_pin3MaxLength;
        break;
    default:
        minimum = newPin ? info.m_pin1RequiredMinLength : info.m_pin1MinLength;
        maximum = info.m_pin1MaxLength;
        break;
    }
}

// The policy whose character classes govern `id` on 3.7: the PIN policy
// for the user PIN, the PUK policy for the PUK, none for the further PIN.
const CardInfo::PinPolicy* Policy37(const CardInfo& info, CardAuthId id) {
    if (id == CardAuthPin || id == CardAuthEsignPin1)
        return &info.m_pinPolicy[0];
    if (id == CardAuthPuk)
        return &info.m_pinPolicy[1];
    return nullptr;
}

bool WithinLimits37(const CardInfo& info, CardAuthId id, bool newPin, unsigned int length) {
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    Limits37(info, id, newPin, minimum, maximum);
    return length >= minimum && length <= maximum;
}

bool LengthRule(const unsigned char* pin, unsigned int length) {
    return pin != nullptr && length >= 4 && length <= 12;
}

bool Terminal(const ManageOps& ops, CardAuthId id, int type) {
    return ops.pair && ops.pair->IsCommandHWSupported(id, static_cast<CardAuthType>(type));
}

// A failed PIN command's result: wrong code 124, blocked 123, cancelled on
// the terminal 2, anything else 102.
int Mapped(int rc, bool terminal) {
    if (rc == Pcsc::WrongChv)
        return ERR_CARD_AUTH_CODE_INVALID;
    if (rc == Pcsc::ChvBlocked)
        return ERR_CARD_AUTH_CODE_BLOCKED;
    if (terminal && rc == Pcsc::CancelledByUser)
        return WARN_SPE_CANCELED_BY_USER;
    return ERR_SCARD_FCE_FAILED;
}

uint32_t MaskBit(CardAuthId id) {
    return 1u << static_cast<unsigned int>(id);
}

// The terminal's own change (INS 24) or reset (INS 2C) command with the
// CardAuthId as reference, the PINs typed on its keypad while the notice
// is up. Starcos 3.7 ends its secure-messaging session first: the terminal
// talks to the card in plain.
int TerminalCommand(const ManageOps& ops, CardAuthId id, int type, bool change, const char* logText,
                    unsigned int& left) {
    if (ops.profile == PinProfile::Starcos37 && ops.closeSession)
        ops.closeSession();
    SPEDlg::Create(ops.pair->GetDlgAction(id, static_cast<CardAuthType>(type)), kTerminalNotice, nullptr);
    const auto reference = static_cast<unsigned int>(id);
    const int rc =
        change ? ops.wsc->ChangeAuthCode(reference, nullptr, 0, nullptr, 0, true, left)
               : ops.wsc->ResetAuthCode(Wsc::RrcResetAndNewCode, reference, nullptr, 0, 0, nullptr, 0, true, left);
    SPEDlg::Destroy();
    LogWscError(rc, logText);
    return rc;
}

bool ClassesPass(const CardInfo::PinPolicy* policy, const unsigned char* pin, unsigned int length) {
    return policy == nullptr || (policy->m_flags & 0x01) == 0 ||
           PinClassesPass(pin, length, policy->m_byte4, policy->m_byte5);
}

int Ready(const ManageOps& ops, CardInfo*& info) {
    if (!ops.isOpened())
        return ERR_CARD_NOT_OPEN;
    info = ops.cardInfo();
    return info ? OK : ERR_OPERATION_FAILED;
}

bool Esign(PinProfile profile) {
    return profile == PinProfile::Starcos35eSign || profile == PinProfile::Starcos37;
}

void SetError(ReaderCardPair* pair, int code) {
    if (pair)
        pair->SetLastSCardError(code);
}

bool InitialPinValue(unsigned char (&value)[kInitialPinLength]) {
    const char* text = GetConfigCore()->GetSystemString("Core:InitialPinValue", TOLVANE_INITIAL_PIN_VALUE);
    bool valid = text != nullptr && std::strlen(text) == kInitialPinLength;
    for (unsigned int i = 0; valid && i < kInitialPinLength; ++i)
        valid = text[i] >= '0' && text[i] <= '9';
    if (!valid) {
        GetCoreLog()->Error("The transport PIN is not configured (Core:InitialPinValue: 8 digits)");
        return false;
    }
    std::memcpy(value, text, kInitialPinLength);
    return true;
}

int InitRegular(const ManageOps& ops, CardAuthId id, const unsigned char* pin, unsigned int length) {
    GetCoreLog()->Info("%s::InitAuthCode(%d, -, -)", ops.cls, static_cast<int>(id));
    const auto exit = [&ops](int result) { return LogExit(ops.cls, "InitAuthCode", result); };
    const bool v37 = ops.profile == PinProfile::Starcos37;
    const bool terminal = Terminal(ops, id, kTypeInit);
    if (!terminal && !v37 && !LengthRule(pin, length))
        return exit(ERR_INVALID_PARAMETER);
    if (!terminal && v37 && (pin == nullptr || id < CardAuthPin || id > CardAuthEsignPin1))
        return exit(ERR_INVALID_PARAMETER);
    CardInfo* info = nullptr;
    const int ready = Ready(ops, info);
    if (ready != OK)
        return exit(ready);
    if (!terminal && v37) {
        if (!WithinLimits37(*info, id, true, length))
            return exit(ERR_INVALID_PARAMETER);
        if (!ClassesPass(Policy37(*info, id), pin, length))
            return exit(kPolicyBroken);
    }
    if (id < CardAuthPin || id > CardAuthPin3)
        return exit(ERR_INVALID_PARAMETER);
    const int index = static_cast<int>(id) - 1;
    if (info->m_pinInfo.m_inUse[index] == 1)
        return exit(ERR_OPERATION_NOT_ALLOWED);

    unsigned char initial[kInitialPinLength] = {};
    const Wiped wipe(initial, sizeof initial);
    if (!terminal && !InitialPinValue(initial))
        return exit(ERR_OPERATION_FAILED);
    int result = SelectQelApp(ops, id);
    if (result != OK)
        return exit(result);
    if (!terminal && TransportCheck(ops.profile, id)) {
        result = ops.forcedLogin(id, initial, kInitialPinLength, Card::SelectNone);
        if (result != OK)
            return exit(result);
    }

    unsigned int left = 0;
    int rc = 0;
    if (terminal) {
        rc = TerminalCommand(ops, id, kTypeInit, true, "Wsc::ChangeAuthCode(init,IngenicoiHC)", left);
    } else {
        rc = ops.wsc->ChangeAuthCode(AuthCodeNumber(ops.profile, id), initial, kInitialPinLength, pin, length, false,
                                     left);
        LogWscError(rc, "Wsc::ChangeAuthCode(init)");
    }
    SetError(ops.pair, rc);
    if (rc != 0)
        return exit(Mapped(rc, terminal));
    info->m_pinInfo.m_inUse[index] = 1;
    info->m_cardFlags |= MaskBit(id);
    if (Esign(ops.profile))
        ops.updatePinInfo(id, MaximumOf(ops, *info, id));
    // The card holds the new PIN: a failed write of the flag is repaired by
    // the next initialisation of the file, not by failing this one.
    ops.initPinInfo(id, 1);
    return exit(OK);
}

namespace {

// The input checks of an unblock before the card is asked: 0 or 101.
bool UnblockInputValid(PinProfile profile, CardAuthId id, const unsigned char* puk, unsigned int pukLength,
                       const unsigned char* pin, unsigned int length) {
    switch (profile) {
    case PinProfile::Starcos30:
    case PinProfile::Starcos35:
        return LengthRule(pin, length);
    case PinProfile::Starcos35eSign:
        return LengthRule(puk, pukLength) && LengthRule(pin, length);
    case PinProfile::Starcos37:
        return puk != nullptr && pin != nullptr && id >= CardAuthPin && id <= CardAuthEsignPin1;
    }
    return false;
}

}  // namespace

int UnblockRegular(const ManageOps& ops, CardAuthId id, const unsigned char* puk, unsigned int pukLength,
                   const unsigned char* pin, unsigned int length, bool onlyIfBlocked) {
    GetCoreLog()->Info("%s::UnblockAuthCode(%d, -, -, -, -, %d)", ops.cls, static_cast<int>(id), onlyIfBlocked ? 1 : 0);
    const auto exit = [&ops](int result) { return LogExit(ops.cls, "UnblockAuthCode", result); };
    const bool esign = Esign(ops.profile);
    const bool v37 = ops.profile == PinProfile::Starcos37;
    const bool terminal = Terminal(ops, id, kTypeUnblock);
    if (!terminal && !UnblockInputValid(ops.profile, id, puk, pukLength, pin, length))
        return exit(ERR_INVALID_PARAMETER);
    unsigned char initial[kInitialPinLength] = {};
    const Wiped wipe(initial, sizeof initial);
    // Starcos 3.0 sends the transport PIN ahead of the new one.
    if (!terminal && ops.profile == PinProfile::Starcos30 && !InitialPinValue(initial))
        return exit(ERR_OPERATION_FAILED);
    if (!ops.isOpened())
        return exit(ERR_CARD_NOT_OPEN);
    int result = OK;
    if (!esign && !terminal) {
        // 3.0 and 3.5 take the PUK by VERIFY; RESET RETRY COUNTER then
        // carries the new PIN only.
        result = ops.login(CardAuthPuk, puk, pukLength);
        if (result != OK)
            return exit(result);
    }
    CardInfo* info = ops.cardInfo();
    if (!info)
        return exit(ERR_OPERATION_FAILED);
    if (!terminal && v37) {
        if (!WithinLimits37(*info, id, true, length) || !WithinLimits37(*info, CardAuthPuk, true, pukLength))
            return exit(ERR_INVALID_PARAMETER);
        if (!ClassesPass(Policy37(*info, id), pin, length) ||
            !ClassesPass(Policy37(*info, CardAuthPuk), puk, pukLength))
            return exit(kPolicyBroken);
    }
    result = ManagedId(id);
    if (result != OK)
        return exit(result);
    const int index = static_cast<int>(id) - 1;
    CardInfo::FilePinInfo1& state = info->m_pinInfo;
    if (state.m_inUse[index] != 1 || (esign && state.m_inUse[1] != 1))
        return exit(ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
    if (onlyIfBlocked && state.m_blocked[index] == 0)
        return exit(ERR_OPERATION_NOT_ALLOWED);
    result = SelectQelApp(ops, id);
    if (result != OK)
        return exit(result);

    unsigned int left = 0;
    int rc = 0;
    if (terminal) {
        rc = TerminalCommand(ops, id, kTypeUnblock, false, "Wsc::ResetAuthCode(IngenicoiHC)", left);
    } else {
        const unsigned int reference = AuthCodeNumber(ops.profile, id);
        if (ops.profile == PinProfile::Starcos30)
            rc = ops.wsc->ResetAuthCode(Wsc::RrcResetAndNewCode, reference, pin, length, 1, initial, kInitialPinLength,
                                        false, left);
        else if (ops.profile == PinProfile::Starcos35)
            rc = ops.wsc->ResetAuthCode(Wsc::RrcNewCodeOnly, reference, pin, length, 0, nullptr, 0, false, left);
        else
            rc =
                ops.wsc->ResetAuthCode(Wsc::RrcResetAndNewCode, reference, pin, length, 0, puk, pukLength, false, left);
        LogWscError(rc, "Wsc::ResetAuthCode()");
    }
    SetError(ops.pair, rc);
    if (rc != 0) {
        if (!esign)
            return exit(rc == 5 ? ERR_CARD_ACCESS_DENIED : Mapped(rc, terminal));
        // The eSign kinds check the PUK inside the command: its counter
        // answers.
        if (rc == Pcsc::WrongChv) {
            ops.updatePinInfo(CardAuthPuk, static_cast<unsigned char>(left));
            return exit(ERR_CARD_AUTH_CODE_INVALID);
        }
        if (rc == Pcsc::ChvBlocked) {
            if (!(state.m_tries[1] == 0 && state.m_blocked[1] == 1))
                ops.updatePinInfo(CardAuthPuk, 0);
            return exit(ERR_CARD_AUTH_CODE_BLOCKED);
        }
        return exit(Mapped(rc, terminal));
    }
    const uint8_t maximum = MaximumOf(ops, *info, id);
    if (state.m_tries[index] != maximum || state.m_blocked[index] != 0)
        ops.updatePinInfo(id, maximum);
    if (esign && (state.m_tries[1] != info->m_maxTries[1] || state.m_blocked[1] != 0))
        ops.updatePinInfo(CardAuthPuk, info->m_maxTries[1]);
    return exit(OK);
}

int ChangeRegular(const ManageOps& ops, CardAuthId id, const unsigned char* oldPin, unsigned int oldLength,
                  const unsigned char* pin, unsigned int length) {
    GetCoreLog()->Info("%s::ChangeAuthCode(%d, -, -, -, -)", ops.cls, static_cast<int>(id));
    const auto exit = [&ops](int result) { return LogExit(ops.cls, "ChangeAuthCode", result); };
    const bool v37 = ops.profile == PinProfile::Starcos37;
    const bool terminal = Terminal(ops, id, kTypeChange);
    if (!terminal && !v37 && (!LengthRule(oldPin, oldLength) || !LengthRule(pin, length)))
        return exit(ERR_INVALID_PARAMETER);
    if (!terminal && v37 && (oldPin == nullptr || pin == nullptr || id < CardAuthPin || id > CardAuthEsignPin1))
        return exit(ERR_INVALID_PARAMETER);
    CardInfo* info = nullptr;
    const int ready = Ready(ops, info);
    if (ready != OK)
        return exit(ready);
    if (!terminal && v37) {
        if (!WithinLimits37(*info, id, true, length) || !WithinLimits37(*info, id, false, oldLength))
            return exit(ERR_INVALID_PARAMETER);
        const CardInfo::PinPolicy* policy = Policy37(*info, id);
        if (!ClassesPass(policy, pin, length) || !ClassesPass(policy, oldPin, oldLength))
            return exit(kPolicyBroken);
    }
    int result = ManagedId(id);
    if (result != OK)
        return exit(result);
    const int index = static_cast<int>(id) - 1;
    CardInfo::FilePinInfo1& state = info->m_pinInfo;
    if (state.m_inUse[index] != 1)
        return exit(ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
    result = SelectQelApp(ops, id);
    if (result != OK)
        return exit(result);
    // Starcos 3.5 and later verify the old PIN first; 3.0 leaves it to the
    // command.
    if (!terminal && ops.profile != PinProfile::Starcos30) {
        result = ops.forcedLogin(id, oldPin, oldLength, Card::SelectNone);
        if (result != OK)
            return exit(result);
    }

    unsigned int left = 0;
    int rc = 0;
    if (terminal) {
        rc = TerminalCommand(ops, id, kTypeChange, true, "Wsc::ChangeAuthCode(IngenicoiHC)", left);
    } else {
        rc = ops.wsc->ChangeAuthCode(AuthCodeNumber(ops.profile, id), oldPin, oldLength, pin, length, false, left);
        LogWscError(rc, "Wsc::ChangeAuthCode()");
    }
    SetError(ops.pair, rc);
    if (rc == Pcsc::WrongChv) {
        ops.updatePinInfo(id, static_cast<unsigned char>(left));
        return exit(ERR_CARD_AUTH_CODE_INVALID);
    }
    if (rc == Pcsc::ChvBlocked) {
        if (!(state.m_tries[index] == 0 && state.m_blocked[index] == 1))
            ops.updatePinInfo(id, 0);
        return exit(ERR_CARD_AUTH_CODE_BLOCKED);
    }
    if (rc != 0)
        return exit(Mapped(rc, terminal));
    const uint8_t maximum = MaximumOf(ops, *info, id);
    if (state.m_tries[index] != maximum || state.m_blocked[index] != 0)
        ops.updatePinInfo(id, maximum);
    return exit(OK);
}

int DeactivateSteps(const ManageOps& ops, CardAuthId id) {
    GetCoreLog()->Info("%s::DeactivateAuthCode(%d)", ops.cls, static_cast<int>(id));
    const auto exit = [&ops](int result) { return LogExit(ops.cls, "DeactivateAuthCode", result); };
    CardInfo* info = nullptr;
    const int ready = Ready(ops, info);
    if (ready != OK)
        return exit(ready);
    const int result = ManagedId(id);
    if (result != OK)
        return exit(result);
    const int index = static_cast<int>(id) - 1;
    if (info->m_pinInfo.m_inUse[index] != 1)
        return exit(OK);
    info->m_pinInfo.m_inUse[index] = 0;
    info->m_cardFlags &= ~MaskBit(id);
    return exit(ops.initPinInfo(id, 0));
}

int ResetSteps(const ManageOps& ops, CardAuthId id, const unsigned char* puk, unsigned int pukLength,
               const unsigned char* pin, unsigned int length, const BlockOp& block, const UnblockOp& unblock) {
    GetCoreLog()->Info("%s::ResetAuthCode(%d, -, -, -, -)", ops.cls, static_cast<int>(id));
    const auto exit = [&ops](int result) { return LogExit(ops.cls, "ResetAuthCode", result); };
    CardInfo* info = nullptr;
    const int ready = Ready(ops, info);
    if (ready != OK)
        return exit(ready);
    int result = ManagedId(id);
    if (result != OK)
        return exit(result);
    const int index = static_cast<int>(id) - 1;
    if (info->m_pinInfo.m_inUse[index] != 1)
        return exit(ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
    unsigned char initial[kInitialPinLength] = {};
    const Wiped wipe(initial, sizeof initial);
    const bool toTransport = pin == nullptr;
    if (toTransport) {
        if (!InitialPinValue(initial))
            return exit(ERR_OPERATION_FAILED);
        pin = initial;
        length = kInitialPinLength;
    }
    if (block) {
        if (info->m_pinInfo.m_blocked[index] == 0) {
            result = block(id);
            if (result != OK)
                return exit(result);
        }
        result = unblock(id, puk, pukLength, pin, length, true);
    } else {
        result = unblock(id, puk, pukLength, pin, length, false);
    }
    if (result != OK || !toTransport)
        return exit(result);
    // A PIN set back to the transport PIN is the issuer's well-known value,
    // not the user's: it counts as not initialised until InitAuthCode sets
    // a PIN of the user's choosing.
    info = ops.cardInfo();
    if (!info)
        return exit(ERR_OPERATION_FAILED);
    info->m_pinInfo.m_inUse[index] = 0;
    info->m_cardFlags &= ~MaskBit(id);
    return exit(ops.initPinInfo(id, 0));
}

int BlockSteps(const ManageOps& ops, CardAuthId id) {
    GetCoreLog()->Debug("%s::blockAuthCode(%d)", ops.cls, static_cast<int>(id));
    const auto exit = [&ops](int result) {
        GetCoreLog()->Debug("%s::blockAuthCode() => %d", ops.cls, result);
        return result;
    };
    CardInfo* info = ops.cardInfo();
    if (!info || id < CardAuthPin || id > CardAuthPin3)
        return exit(ERR_OPERATION_FAILED);
    // The plain VERIFY, never the PIN pad: each attempt on a pad would ask
    // the user to type a PIN. A card whose counter does not fall is given
    // up after the maximum tries plus one wrong entries.
    unsigned char dummy[kInitialPinLength];
    std::memcpy(dummy, kBlockingDummy, sizeof dummy);
    const unsigned int reference = AuthCodeNumber(ops.profile, id);
    const int wrongAllowed = info->m_maxTries[static_cast<int>(id) - 1] + 1;
    int wrong = 0;
    bool raised = false;
    while (wrong < wrongAllowed) {
        unsigned int left = 0;
        const int rc = ops.wsc->Verify(reference, dummy, sizeof dummy, left);
        SetError(ops.pair, rc);
        if (rc == 0) {
            // The dummy is the card's PIN: another value blocks it.
            if (raised)
                return exit(ERR_OPERATION_FAILED);
            ops.updatePinInfo(id, info->m_maxTries[static_cast<int>(id) - 1]);
            dummy[0] = dummy[0] == '9' ? '0' : static_cast<unsigned char>(dummy[0] + 1);
            raised = true;
        } else if (rc == Pcsc::WrongChv) {
            ops.updatePinInfo(id, static_cast<unsigned char>(left));
            ++wrong;
        } else if (rc == Pcsc::ChvBlocked) {
            ops.updatePinInfo(id, 0);
            return exit(OK);
        } else {
            LogWscError(rc, "Wsc::Verify()");
            return exit(ERR_OPERATION_FAILED);
        }
    }
    return exit(ERR_OPERATION_FAILED);
}

}  // namespace Cardloft::Core::starcos
