// The logical user PIN of Starcos 3.5 eSign and 3.7: its physical PINs are
// set, unblocked or changed one after another. The card holds no
// transaction over them, so the operation status file records that a run
// is under way: a run cut short leaves it set, logins of the logical PIN
// are refused meanwhile, and the next run completes the PINs still
// missing, skipping those that already accept the new value.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Utils.h"
#include "QELCardloftCore/WinSCard.h"
#include "QELCardloftCore/Wsc.h"
#include "starcos/StarcosPinManagement.h"
#include "starcos/StarcosSupport.h"

namespace Cardloft::Core::starcos {

namespace {

// The per-PIN loops of this file run inside this directory. SelectEsign selects it once before a
// loop, and the logins and PIN commands in the loop pass no path of their own.
constexpr unsigned int kEsignPath[] = {0x3F00, 0x0604};
constexpr const char kHistoryRefusal[] =
    "This value of the new PIN cannot be set because it is identical to one of the previous PINs.";
// Policy flags: the validity period with the last change, the history.
constexpr uint8_t kPolicyValidity = 0x02;
constexpr uint8_t kPolicyHistory = 0x04;
// Length of the hashes the PIN history is compared and written with; a history entry of another
// length never matches.
constexpr unsigned int kSha1Length = 20;

// A physical PIN: its CardAuthId and its place in the extended status.
struct Physical {
    CardAuthId id;
    // Passed to EsignTries to read this PIN's own retry counter, whereas id addresses the PIN in
    // card commands and in updatePinInfo.
    int index;
};

// The order returned here is the order in which InitEsign and UnblockPhysical work, and it breaks
// ties in ChangeOrder. The index values run from 0 without gaps: two entries for Starcos 3.7,
// three otherwise.
std::vector<Physical> PhysicalPins(PinProfile profile) {
    if (profile == PinProfile::Starcos37)
        return {{CardAuthPin, 0}, {CardAuthEsignPin1, 1}};
    return {{CardAuthPin, 0}, {CardAuthEsignPin1, 1}, {CardAuthEsignPin2, 2}};
}

bool Starcos37(const EsignOps& ops) {
    return ops.profile == PinProfile::Starcos37;
}

// Must precede any forcedLogin with SelectNone, since that mode leaves the card in whatever
// directory is current.
int SelectEsign(const EsignOps& ops) {
    return ops.selectDirectory(kEsignPath, 2, Card::SelectPath);
}

// The PUK's counter after a RESET RETRY COUNTER that checked it.
int PukFailure(const EsignOps& ops, CardInfo& info, int rc, unsigned int left) {
    // The card has counted the failed PUK attempt itself; the cached counter is brought in line
    // with the tries it reported in `left`.
    if (rc == Pcsc::WrongChv) {
        ops.updatePinInfo(CardAuthPuk, static_cast<unsigned char>(left));
        return ERR_CARD_AUTH_CODE_INVALID;
    }
    if (rc == Pcsc::ChvBlocked) {
        // Entry 1 of the PIN info is the PUK. The update is skipped when the cache already shows 0
        // tries and the blocked mark, so repeated attempts on a blocked PUK cause no further
        // updates.
        if (!(info.m_pinInfo.m_tries[1] == 0 && info.m_pinInfo.m_blocked[1] == 1))
            ops.updatePinInfo(CardAuthPuk, 0);
        return ERR_CARD_AUTH_CODE_BLOCKED;
    }
    // Any other result says nothing about the PUK, so its cached counter stays as it is.
    return ERR_SCARD_FCE_FAILED;
}

void ResetPukCounter(const EsignOps& ops, CardInfo& info) {
    // A PUK the card accepted has its full number of tries again. With a maximum of 10 and 8
    // cached, 10 is stored; with 10 cached and no blocked mark nothing is done.
    if (info.m_pinInfo.m_tries[1] != info.m_maxTries[1] || info.m_pinInfo.m_blocked[1] != 0)
        ops.updatePinInfo(CardAuthPuk, info.m_maxTries[1]);
}

// After a successful init or change: 3.5 eSign writes the effective minimum
// into its policy when the card's is lower; 3.7 records the change time
// when its policy tracks the validity period.
void AfterNewPin(const EsignOps& ops, CardInfo& info) {
    if (!Starcos37(ops)) {
        // A card minimum of 4 against a required 6 is raised to 6; a card minimum of 8 stays, so
        // the policy is never lowered here.
        if (info.m_pin1MinLength < info.m_pin1RequiredMinLength)
            ops.updatePolicyMinimum(static_cast<unsigned char>(info.m_pin1RequiredMinLength));
    } else if (info.m_pinPolicy[0].m_flags & kPolicyValidity) {
        ops.updateLastChange();
    }
}

}  // namespace

// Gives the logical PIN its first value by changing each physical PIN from the initial value to
// `pin`, or by one terminal command. An interrupted run is resumed by calling this again with the
// same PIN: a physical PIN that already holds a different value is not recognised as done and is
// offered the initial value as its old one.
int InitEsign(const EsignOps& ops, const unsigned char* pin, unsigned int length) {
    GetCoreLog()->Info("%s::InitAuthCodeEsign(-, -)", ops.cls);
    const auto exit = [&ops](int result) { return LogExit(ops.cls, "InitAuthCodeEsign", result); };
    const bool terminal = Terminal(ops, CardAuthPin, kTypeInit);
    // On 3.7 just the null pointer can be tested here, because the length limits and character
    // rules need the card info that Ready delivers. With a terminal the PIN is entered there, so
    // the arguments are not looked at.
    if (!terminal && (Starcos37(ops) ? pin == nullptr : !LengthRule(pin, length)))
        return exit(ERR_INVALID_PARAMETER);
    CardInfo* info = nullptr;
    const int ready = Ready(ops, info);
    if (ready != OK)
        return exit(ready);
    if (!terminal && Starcos37(ops)) {
        if (!WithinLimits37(*info, CardAuthPin, true, length))
            return exit(ERR_INVALID_PARAMETER);
        if (!ClassesPass(&info->m_pinPolicy[0], pin, length))
            return exit(kPolicyBroken);
    }
    // The in-use mark is set further down, after the last physical PIN, so a run that stopped in
    // the loop still passes this test and can be completed.
    if (info->m_pinInfo.m_inUse[0] == 1)
        return exit(ERR_OPERATION_NOT_ALLOWED);
    unsigned char initial[kInitialPinLength] = {};
    const Wiped wipe(initial, sizeof initial);
    if (!terminal && !InitialPinValue(initial))
        return exit(ERR_OPERATION_FAILED);

    // Has to be read before the start mark is written below, or a fresh run would take itself for
    // an interrupted one.
    const bool interrupted = OperationStatus(*info, CardPinOperationInit) != 0;
    int result = OK;
    // The mark goes to the card before the first PIN changes. If it cannot be written, no PIN has
    // been touched yet.
    if (!interrupted && !terminal) {
        result = ops.updateStatus(CardPinOperationInit, CardPinOperationStarted);
        if (result != OK)
            return exit(result);
    }
    const std::vector<Physical> physical = PhysicalPins(ops.profile);
    unsigned int left = 0;
    if (terminal) {
        const int rc =
            TerminalCommand(ops, CardAuthPin, kTypeInit, true, "Wsc::ChangeAuthCode(init,IngenicoiHC)", left);
        SetError(ops.pair, rc);
        if (rc != 0)
            return exit(Mapped(rc, true));
    } else {
        result = SelectEsign(ops);
        if (result != OK)
            return exit(result);
        // Example with three PINs and a run cut after the first: the login with the new value
        // succeeds for index 0, which is skipped, fails for 1 and 2, and these two are then
        // changed from the initial value.
        for (const Physical& k : physical) {
            // An interrupted run may have set this PIN already.
            if (interrupted && ops.forcedLogin(k.id, pin, length, Card::SelectNone) == OK)
                continue;
            const int rc = ops.wsc->ChangeAuthCode(AuthCodeNumber(ops.profile, k.id), initial, kInitialPinLength, pin,
                                                   length, false, left);
            LogWscError(rc, "Wsc::ChangeAuthCode(init)");
            SetError(ops.pair, rc);
            // Leaving here keeps the start mark set and the PIN not in use, which is the state the
            // next run resumes from.
            if (rc != 0)
                return exit(Mapped(rc, false));
        }
    }
    info->m_pinInfo.m_inUse[0] = 1;
    // Clears the cached status, for the terminal path too, which wrote no start mark. The host
    // path also writes the end mark below, once initPinInfo has succeeded.
    OperationStatus(*info, CardPinOperationInit) = 0;
    info->m_cardFlags |= MaskBit(CardAuthPin);
    // The physical PINs share one maximum, entry 0 of the limits, and each has its own counter set
    // to it.
    for (const Physical& k : physical)
        ops.updatePinInfo(k.id, info->m_maxTries[0]);
    result = ops.initPinInfo(CardAuthPin, 1);
    if (result == OK && !terminal)
        ops.updateStatus(CardPinOperationInit, CardPinOperationDone);
    if (result == OK)
        AfterNewPin(ops, *info);
    return exit(result);
}

namespace {

// The unblock of the logical PIN after its checks: the terminal's reset or
// RESET RETRY COUNTER per physical PIN.
int UnblockPhysical(const EsignOps& ops, CardInfo& info, bool terminal, const unsigned char* puk,
                    unsigned int pukLength, const unsigned char* pin, unsigned int length) {
    // Only 3.5 eSign keeps a status for unblocking. On 3.7 the reset leaves the PIN values alone,
    // so after a cut the whole loop can simply be repeated.
    const bool v35 = !Starcos37(ops);
    const bool interrupted = v35 && OperationStatus(info, CardPinOperationUnblock) != 0;
    if (v35 && !interrupted && !terminal) {
        const int started = ops.updateStatus(CardPinOperationUnblock, CardPinOperationStarted);
        if (started != OK)
            return started;
    }
    const std::vector<Physical> physical = PhysicalPins(ops.profile);
    unsigned int left = 0;
    if (terminal) {
        const int rc = TerminalCommand(ops, CardAuthPin, kTypeUnblock, false, "Wsc::ResetAuthCode(IngenicoiHC)", left);
        SetError(ops.pair, rc);
        if (rc != 0) {
            // What the terminal did is known only to the card.
            ops.readPinInfo();
            if (v35)
                ops.readStatus();
            return Mapped(rc, true);
        }
        // One terminal command stands for all physical PINs, so every cached counter is raised
        // after it, and the PUK's as well because it was accepted.
        for (const Physical& k : physical)
            ops.updatePinInfo(k.id, info.m_maxTries[0]);
        ResetPukCounter(ops, info);
        if (v35)
            OperationStatus(info, CardPinOperationUnblock) = 0;
        return OK;
    }
    int result = SelectEsign(ops);
    if (result != OK)
        return result;
    for (const Physical& k : physical) {
        // A PIN with 0 tries left cannot accept a login, so it goes straight to the reset. One
        // with tries left is probed with the new value and skipped if it accepts it; a failed
        // probe does no lasting harm, as the reset that follows restores the counter.
        if (interrupted && EsignTries(info, k.index) != 0 && ops.forcedLogin(k.id, pin, length, Card::SelectNone) == OK)
            continue;
        const unsigned int reference = AuthCodeNumber(ops.profile, k.id);
        // 3.7 resets the counter alone: the PIN keeps its value.
        const int rc =
            v35 ? ops.wsc->ResetAuthCode(Wsc::RrcResetAndNewCode, reference, pin, length, 0, puk, pukLength, false,
                                         left)
                : ops.wsc->ResetAuthCode(Wsc::RrcResetCodeOnly, reference, nullptr, 0, 0, puk, pukLength, false, left);
        LogWscError(rc, "Wsc::ResetAuthCode()");
        SetError(ops.pair, rc);
        // The command authenticates with the PUK, so a wrong or blocked code here concerns the PUK
        // and not the PIN being reset. PINs reset earlier in the loop stay reset, and on 3.5 eSign
        // the mark stays for the next run.
        if (rc != 0)
            return PukFailure(ops, info, rc, left);
        ops.updatePinInfo(k.id, info.m_maxTries[0]);
        // Done after each PIN, since every reset checks the PUK anew; a later failure in the loop
        // then starts from the right cached value.
        ResetPukCounter(ops, info);
    }
    // The end mark follows the last PIN. If writing it fails, that error is returned although all
    // PINs have been reset.
    if (v35)
        result = ops.updateStatus(CardPinOperationUnblock, CardPinOperationDone);
    return result;
}

}  // namespace

// Restores the tries of the logical PIN with the PUK. On 3.5 eSign the PIN also takes the value
// `pin`; on 3.7 `pin` is neither checked nor used on this path.
int UnblockEsign(const EsignOps& ops, const unsigned char* puk, unsigned int pukLength, const unsigned char* pin,
                 unsigned int length, bool onlyIfBlocked) {
    GetCoreLog()->Info("%s::UnblockAuthCodeEsign(-, -, -, -, %d)", ops.cls, onlyIfBlocked ? 1 : 0);
    const auto exit = [&ops](int result) { return LogExit(ops.cls, "UnblockAuthCodeEsign", result); };
    const bool terminal = Terminal(ops, CardAuthPin, kTypeUnblock);
    if (!terminal && (Starcos37(ops) ? puk == nullptr : !LengthRule(puk, pukLength) || !LengthRule(pin, length)))
        return exit(ERR_INVALID_PARAMETER);
    CardInfo* info = nullptr;
    const int ready = Ready(ops, info);
    if (ready != OK)
        return exit(ready);
    if (!terminal && Starcos37(ops)) {
        if (!WithinLimits37(*info, CardAuthPuk, true, pukLength))
            return exit(ERR_INVALID_PARAMETER);
        if (!ClassesPass(&info->m_pinPolicy[1], puk, pukLength))
            return exit(kPolicyBroken);
    }
    // Both must be in use: the PUK (entry 1) to authorise the reset and the PIN (entry 0) to be
    // reset.
    if (info->m_pinInfo.m_inUse[1] != 1 || info->m_pinInfo.m_inUse[0] != 1)
        return exit(ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
    if (onlyIfBlocked && info->m_pinInfo.m_blocked[0] == 0)
        return exit(ERR_OPERATION_NOT_ALLOWED);
    const int result = UnblockPhysical(ops, *info, terminal, puk, pukLength, pin, length);
    // Runs after a failure too, because some physical PINs may have been reset before it and the
    // logical state depends on all of them.
    ops.updateLogical();
    return exit(result);
}

namespace {

// The lengths are compared first, so memcmp never reads past the shorter value.
bool SamePin(const unsigned char* a, unsigned int aLength, const unsigned char* b, unsigned int bLength) {
    return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// The PIN history of 3.7: the new PIN must be neither the old one nor one
// remembered. Loading the history needs the old PIN verified (or, after an
// interrupted change, the new one). `oldVerified` tells whether the old
// PIN was verified here.
int HistoryCheck(const EsignOps& ops, CardInfo& info, const unsigned char* oldPin, unsigned int oldLength,
                 const unsigned char* pin, unsigned int length, bool& oldVerified) {
    // The PIN in use is not part of the stored history, so it needs a comparison of its own. It
    // comes first and costs no card access.
    if (SamePin(oldPin, oldLength, pin, length)) {
        GetCoreLog()->Error("%s", kHistoryRefusal);
        return kPolicyBroken;
    }
    // Below 2 no former PINs are kept, and ChangeEsign appends none under the same condition, so
    // the two tests must stay in step.
    if (info.m_pinPolicy[0].m_byte8 < 2)
        return OK;
    // A history already loaded is used without a login. `oldVerified` then stays false and
    // ChangePhysical verifies the old PIN itself.
    if (!ops.history()) {
        int result = ops.forcedLogin(CardAuthPin, oldPin, oldLength, Card::SelectNone);
        if (result == OK)
            oldVerified = true;
        else if (OperationStatus(info, CardPinOperationChange) != 0)
            result = ops.forcedLogin(CardAuthPin, pin, length, Card::SelectNone);
        if (result != OK)
            return result;
        result = ops.readHistory();
        if (result != OK)
            return result;
    }
    // The history holds SHA-1 hashes, not PINs, so the new PIN is hashed once and compared with
    // each entry.
    HashSha1 hash(pin, length);
    const unsigned char* digest = hash.GetHash();
    for (const CardHashRecord& entry : *ops.history()) {
        if (entry.m_hashLength == kSha1Length && std::memcmp(entry.m_hash, digest, kSha1Length) == 0) {
            GetCoreLog()->Error("%s", kHistoryRefusal);
            return kPolicyBroken;
        }
    }
    return OK;
}

// The physical PINs in the order to change them: fewest tries left first,
// equal counters in the order 1, 4, 5.
std::vector<Physical> ChangeOrder(const EsignOps& ops, CardInfo& info) {
    std::vector<Physical> order = PhysicalPins(ops.profile);
    // Counters 3, 1, 3 give the index order 1, 0, 2; the stable sort keeps 0 before 2. A blocked
    // or nearly blocked PIN thus comes up first, and if it refuses, the others have not been
    // changed yet.
    std::stable_sort(order.begin(), order.end(), [&info](const Physical& a, const Physical& b) {
        return EsignTries(info, a.index) < EsignTries(info, b.index);
    });
    return order;
}

// Works through the physical PINs; `progressed` tells whether one was
// changed or found changed.
int ChangePhysical(const EsignOps& ops, CardInfo& info, const std::vector<Physical>& order, bool interrupted,
                   const unsigned char* oldPin, unsigned int oldLength, const unsigned char* pin, unsigned int length,
                   bool oldVerified, bool& progressed) {
    const uint8_t maximum = info.m_maxTries[0];
    for (const Physical& k : order) {
        // A failed probe costs a try, so a PIN with a single try left is not probed, as a wrong
        // guess would block it. With 2 left, a failed probe still leaves one for the old PIN.
        if (interrupted && EsignTries(info, k.index) >= 2 &&
            ops.forcedLogin(k.id, pin, length, Card::SelectNone) == OK) {
            ops.updatePinInfo(k.id, maximum);
            progressed = true;
            continue;
        }
        // The old PIN is verified once, on the first physical PIN that is not skipped. The flag is
        // a local copy, so the caller does not see it change.
        if (!oldVerified) {
            const int verified = ops.forcedLogin(k.id, oldPin, oldLength, Card::SelectNone);
            if (verified != OK)
                return verified;
            oldVerified = true;
        }
        unsigned int left = 0;
        const int rc =
            ops.wsc->ChangeAuthCode(AuthCodeNumber(ops.profile, k.id), oldPin, oldLength, pin, length, false, left);
        LogWscError(rc, "Wsc::ChangeAuthCode()");
        SetError(ops.pair, rc);
        if (rc == Pcsc::ChvBlocked) {
            ops.updatePinInfo(k.id, 0);
            return ERR_CARD_AUTH_CODE_BLOCKED;
        }
        // The card's own count of remaining tries is taken over instead of being computed from the
        // cached one.
        if (rc == Pcsc::WrongChv) {
            ops.updatePinInfo(k.id, static_cast<unsigned char>(left));
            return ERR_CARD_AUTH_CODE_INVALID;
        }
        if (rc != 0)
            return ERR_SCARD_FCE_FAILED;
        ops.updatePinInfo(k.id, maximum);
        // From here on the physical PINs may hold different values, which is why the caller must
        // not clear the start mark on a later failure.
        progressed = true;
    }
    return OK;
}

}  // namespace

// Replaces the logical PIN's value: checks, on 3.7 the history, then the start mark, the physical
// PINs, the end mark and the follow-up records. Calling it again with the same old and new PIN
// completes an interrupted change.
int ChangeEsign(const EsignOps& ops, const unsigned char* oldPin, unsigned int oldLength, const unsigned char* pin,
                unsigned int length) {
    GetCoreLog()->Info("%s::ChangeAuthCodeEsign(-, -, -, -)", ops.cls);
    const auto exit = [&ops](int result) { return LogExit(ops.cls, "ChangeAuthCodeEsign", result); };
    const bool v37 = Starcos37(ops);
    const bool terminal = Terminal(ops, CardAuthPin, kTypeChange);
    if (!terminal &&
        (v37 ? oldPin == nullptr || pin == nullptr : !LengthRule(oldPin, oldLength) || !LengthRule(pin, length)))
        return exit(ERR_INVALID_PARAMETER);
    CardInfo* info = nullptr;
    const int ready = Ready(ops, info);
    if (ready != OK)
        return exit(ready);
    const CardInfo::PinPolicy& policy = info->m_pinPolicy[0];
    if (!terminal && v37) {
        if (!WithinLimits37(*info, CardAuthPin, true, length) || !WithinLimits37(*info, CardAuthPin, false, oldLength))
            return exit(ERR_INVALID_PARAMETER);
        if (!ClassesPass(&policy, pin, length) || !ClassesPass(&policy, oldPin, oldLength))
            return exit(kPolicyBroken);
    }
    if (info->m_pinInfo.m_inUse[0] != 1)
        return exit(ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
    // The history needs both PIN values on the host, which a terminal entry does not provide.
    const bool history = v37 && !terminal && (policy.m_flags & kPolicyHistory) != 0;
    bool oldVerified = false;
    int result = OK;
    // Stands before the start mark, so that a refused PIN leaves the operation status untouched.
    if (history) {
        result = HistoryCheck(ops, *info, oldPin, oldLength, pin, length, oldVerified);
        if (result != OK)
            return exit(result);
    }
    const std::vector<Physical> order = ChangeOrder(ops, *info);
    const bool interrupted = OperationStatus(*info, CardPinOperationChange) != 0;
    // Only a run that wrote the mark itself may take it back; one found on the card belongs to an
    // earlier run that may have changed some PINs.
    const bool startedHere = !interrupted && !terminal;
    if (startedHere) {
        result = ops.updateStatus(CardPinOperationChange, CardPinOperationStarted);
        if (result != OK)
            return exit(result);
    }

    if (terminal) {
        unsigned int left = 0;
        const int rc = TerminalCommand(ops, CardAuthPin, kTypeChange, true, "Wsc::ChangeAuthCode(IngenicoiHC)", left);
        SetError(ops.pair, rc);
        // After a failed terminal command the cached counters and status may be out of date, so
        // both are read again before the logical state is derived from them.
        if (rc != 0) {
            ops.readPinInfo();
            ops.readStatus();
            ops.updateLogical();
            return exit(Mapped(rc, true));
        }
        for (const Physical& k : order)
            ops.updatePinInfo(k.id, info->m_maxTries[0]);
        OperationStatus(*info, CardPinOperationChange) = 0;
    } else {
        result = SelectEsign(ops);
        bool progressed = false;
        if (result == OK)
            result =
                ChangePhysical(ops, *info, order, interrupted, oldPin, oldLength, pin, length, oldVerified, progressed);
        if (result != OK) {
            // Nothing changed yet: the card is as before, the mark goes.
            // Once a PIN holds the new value the mark stays for the next
            // run to complete.
            if (!progressed && startedHere)
                ops.updateStatus(CardPinOperationChange, CardPinOperationDone);
            return exit(result);
        }
        result = ops.updateStatus(CardPinOperationChange, CardPinOperationDone);
        if (result != OK)
            return exit(result);
        // Appended after the change has succeeded, so a failed run does not put a PIN still in use
        // into the history. The length is stored with the hash because HistoryCheck ignores
        // entries without it.
        if (history && policy.m_byte8 >= 2) {
            // The replaced PIN joins the history; the PIN in use never does.
            HashSha1 hash(oldPin, oldLength);
            CardHashRecord former;
            std::memcpy(former.m_hash, hash.GetHash(), kSha1Length);
            former.m_hashLength = kSha1Length;
            ops.appendHistory(former);
        }
    }
    AfterNewPin(ops, *info);
    // Reached by the terminal and the host path alike, and only after success. The string is held
    // in a local so that the pointer stays valid during the call.
    if (v37) {
        const std::string now(DateTime::GetCurrentDate(true).c_str());
        ops.appendAudit(now.c_str());
    }
    return exit(OK);
}

}  // namespace Cardloft::Core::starcos
