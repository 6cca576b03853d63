// PIN management of Starcos 37Card: user PIN operations (CardAuthId 1, the
// logical PIN) go to the eSign variants, the others to the regular steps
// shared with the other kinds.
#include "QELCardloftCore/Starcos37Card.h"
#include <memory>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/Log.h"
#include "StarcosPinManagement.h"
#include "StarcosSupport.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos37Card";

// Binds the shared steps to this card through lambdas that hold its raw pointer, so the object
// must not outlive the card. Unlike initPinInfo, updatePinInfo takes no select mode in this class.
ManageOps OpsOf(Starcos37Card* card) {
    ManageOps ops;
    ops.cls = kClass;
    ops.profile = PinProfile::Starcos37;
    ops.wsc = card->GetWsc();
    ops.pair = card->GetReaderCardPair();
    ops.isOpened = [card] { return card->IsOpened(); };
    ops.cardInfo = [card] { return card->GetCardInfo(false); };
    ops.updatePinInfo = [card](CardAuthId id, unsigned char tries) { return card->updatePinInfo(id, tries); };
    ops.initPinInfo = [card](CardAuthId id, unsigned char value) {
        return card->initPinInfo(id, value, Card::SelectPath);
    };
    ops.login = [card](CardAuthId id, const unsigned char* pin, unsigned int length) {
        return card->Login(id, pin, length, false);
    };
    // Goes straight to LoginInternal with the two boolean arguments fixed, while the select mode
    // is left to the step that logs in. The plain login callback above has no such choice.
    ops.forcedLogin = [card](CardAuthId id, const unsigned char* pin, unsigned int length, Card::SelectMode mode) {
        return card->LoginInternal(id, pin, length, true, mode, false);
    };
    ops.selectDirectory = [card](const unsigned int* path, unsigned int count, Card::SelectMode mode) {
        return card->selectDirectory(path, count, mode);
    };
    ops.closeSession = [card] {
        // GetWsc returns the base type, which lacks this call. The unchecked cast is valid because
        // the constructor accepts only a CommandLayer; it would break if the card could ever hold
        // another kind.
        static_cast<Starcos37Card::CommandLayer*>(card->GetWsc())->CloseSecureMessagingSession();
    };
    return ops;
}

EsignOps EsignOpsOf(Starcos37Card* card) {
    EsignOps ops;
    // EsignOps extends ManageOps, so assigning through the base reference fills just the inherited
    // part. The callbacks below then add what the eSign steps need on top. The history callback is
    // not set here; ChangeAuthCodeEsign adds it.
    static_cast<ManageOps&>(ops) = OpsOf(card);
    ops.updateStatus = [card](CardPinOperation operation, CardPinOperationState state) {
        return card->updatePinOperationStatus(operation, state, Card::SelectPath);
    };
    ops.readPinInfo = [card] { return card->readCardPinInfo(); };
    ops.readStatus = [card] { return card->readCardPinOperationStatus(); };
    ops.updateLogical = [card] { return card->updateLogicalPinInfo(); };
    ops.updateLastChange = [card] { return card->updateLastPinChange(Card::SelectPath); };
    ops.readHistory = [card] { return card->ReadPinHistory(Card::SelectPath); };
    ops.appendHistory = [card](const CardHashRecord& record) { return card->AppendPINHistoryRecord(record); };
    ops.appendAudit = [card](const char* time) {
        // Creates the record from the time text and moves its ownership into the call.
        return card->AppendAuditLogRecord(std::make_unique<AuditLog::PinChangeRecord>(time));
    };
    return ops;
}

}  // namespace

// The eSign variant takes no id, since it serves this one PIN only. Unblock and change split in
// the same way, so a new special PIN would need a branch in all three.
int Starcos37Card::InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len) {
    return id == CardAuthPin ? InitAuthCodeEsign(code, len) : InitAuthCodeRegular(id, code, len);
}

int Starcos37Card::UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                   const unsigned char* newCode, unsigned int newLen, bool onlyIfBlocked) {
    return id == CardAuthPin ? UnblockAuthCodeEsign(puk, pukLen, newCode, newLen, onlyIfBlocked)
                             : UnblockAuthCodeRegular(id, puk, pukLen, newCode, newLen, onlyIfBlocked);
}

int Starcos37Card::ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                                  const unsigned char* newCode, unsigned int newLen) {
    return id == CardAuthPin ? ChangeAuthCodeEsign(oldCode, oldLen, newCode, newLen)
                             : ChangeAuthCodeRegular(id, oldCode, oldLen, newCode, newLen);
}

int Starcos37Card::InitAuthCodeRegular(CardAuthId id, const unsigned char* code, unsigned int len) {
    return InitRegular(OpsOf(this), id, code, len);
}

int Starcos37Card::UnblockAuthCodeRegular(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                          const unsigned char* newCode, unsigned int newLen, bool onlyIfBlocked) {
    return UnblockRegular(OpsOf(this), id, puk, pukLen, newCode, newLen, onlyIfBlocked);
}

int Starcos37Card::ChangeAuthCodeRegular(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                                         const unsigned char* newCode, unsigned int newLen) {
    return ChangeRegular(OpsOf(this), id, oldCode, oldLen, newCode, newLen);
}

// A reset would set the PIN without the PIN policy and history being
// applied: Starcos 3.7 refuses it.
int Starcos37Card::ResetAuthCode(CardAuthId id, const unsigned char*, unsigned int, const unsigned char*,
                                 unsigned int) {
    // Only the PIN id is written to the log; the dashes stand in for the PUK and the new PIN with
    // their lengths, which must not appear there.
    GetCoreLog()->Info("%s::ResetAuthCode(%d, -, -, -, -)", kClass, static_cast<int>(id));
    GetCoreLog()->Error("ResetAuthCode is not supported on Starcos 3.7 cards.");
    return LogExit(kClass, "ResetAuthCode", kNotSupported);
}

int Starcos37Card::InitAuthCodeEsign(const unsigned char* code, unsigned int len) {
    return InitEsign(EsignOpsOf(this), code, len);
}

int Starcos37Card::UnblockAuthCodeEsign(const unsigned char* puk, unsigned int pukLen, const unsigned char* newCode,
                                        unsigned int newLen, bool onlyIfBlocked) {
    return UnblockEsign(EsignOpsOf(this), puk, pukLen, newCode, newLen, onlyIfBlocked);
}

int Starcos37Card::ChangeAuthCodeEsign(const unsigned char* oldCode, unsigned int oldLen, const unsigned char* newCode,
                                       unsigned int newLen) {
    // Held in a local variable, unlike in the two methods above, because the history callback
    // still has to be added before the steps run.
    EsignOps ops = EsignOpsOf(this);
    ops.history = [this]() -> const std::vector<CardHashRecord>* {
        // Evaluated when the steps ask and not when the callback is built, so a history read in
        // between is seen. Null means that no valid history is loaded, which differs from a valid
        // but empty list. The pointer refers to the member, so it must not be kept after the call.
        return m_pinHistoryValid ? &m_pinHistory : nullptr;
    };
    return ChangeEsign(ops, oldCode, oldLen, newCode, newLen);
}

// No split by PIN id here: the logical PIN also takes the regular steps, with the plain ManageOps
// and without the status, history and audit callbacks.
int Starcos37Card::DeactivateAuthCode(CardAuthId id) {
    return DeactivateSteps(OpsOf(this), id);
}

}  // namespace Cardloft::Core
