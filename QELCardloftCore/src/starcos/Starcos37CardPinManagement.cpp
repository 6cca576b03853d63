// PIN management of Starcos 3.7: user PIN operations (CardAuthId 1, the
// logical PIN) go to the eSign variants, the others to the regular steps
// shared with the other kinds.
#include "QELCardloftCore/Starcos37Card.h"
#include "QELCardloftCore/Log.h"
#include "starcos/StarcosPinManagementOps.h"
#include "starcos/StarcosSupport.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

// Passed into both operation bundles below, and used directly by ResetAuthCode for its own log
// lines.
constexpr const char* kClass = "Starcos37Card";

// Builds the bundle for the regular steps afresh on each call: this card, the class name and the
// Starcos37 profile. Nothing is kept between calls.
ManageOps OpsOf(Starcos37Card* card) {
    return ClassOps(card, kClass, PinProfile::Starcos37);
}

// The eSign counterpart of OpsOf. It must carry the same profile, since both sets of steps serve
// the same card.
EsignOps EsignOpsOf(Starcos37Card* card) {
    return EsignClassOps(card, kClass, PinProfile::Starcos37);
}

}  // namespace

// The eSign variant takes no id because the choice of CardAuthPin already fixes it. Each other id
// is passed on to the regular steps.
int Starcos37Card::InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len) {
    return id == CardAuthPin ? InitAuthCodeEsign(code, len) : InitAuthCodeRegular(id, code, len);
}

int Starcos37Card::UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                   const unsigned char* newCode, unsigned int newLen, bool onlyIfBlocked) {
    // onlyIfBlocked reaches either variant unchanged; this method does not look at the state of
    // the PIN itself.
    return id == CardAuthPin ? UnblockAuthCodeEsign(puk, pukLen, newCode, newLen, onlyIfBlocked)
                             : UnblockAuthCodeRegular(id, puk, pukLen, newCode, newLen, onlyIfBlocked);
}

int Starcos37Card::ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                                  const unsigned char* newCode, unsigned int newLen) {
    return id == CardAuthPin ? ChangeAuthCodeEsign(oldCode, oldLen, newCode, newLen)
                             : ChangeAuthCodeRegular(id, oldCode, oldLen, newCode, newLen);
}

// The Regular variants do not test the id. Calling one directly with CardAuthPin would bypass the
// eSign route that InitAuthCode, UnblockAuthCode and ChangeAuthCode choose.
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
    // Only the id is logged. The dashes stand where the codes and their lengths would be, so no
    // PIN or PUK reaches the log.
    GetCoreLog()->Info("%s::ResetAuthCode(%d, -, -, -, -)", kClass, static_cast<int>(id));
    GetCoreLog()->Error("ResetAuthCode is not supported on Starcos 3.7 cards.");
    // The refusal is the same for each id and comes before any card access, so PIN state and retry
    // counters stay as they were.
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
    // A local copy of the bundle, because changing the PIN is the one operation here that also
    // needs the PIN history.
    EsignOps ops = EsignOpsOf(this);
    // The lambda is evaluated when the steps call it, so it reports the history's state at that
    // moment. It returns a pointer to the member, not a copy, or null while m_pinHistoryValid is
    // false. A null therefore means that the history is not known, which differs from a known but
    // empty history.
    ops.history = [this]() -> const std::vector<CardHashRecord>* {
        return m_pinHistoryValid ? &m_pinHistory : nullptr;
    };
    return ChangeEsign(ops, oldCode, oldLen, newCode, newLen);
}

// Deactivation has no eSign variant: even CardAuthPin goes through the regular bundle.
int Starcos37Card::DeactivateAuthCode(CardAuthId id) {
    return DeactivateSteps(OpsOf(this), id);
}

}  // namespace Cardloft::Core
