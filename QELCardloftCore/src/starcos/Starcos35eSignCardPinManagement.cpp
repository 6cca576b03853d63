// PIN management of Starcos 3.5 eSign: user PIN operations (CardAuthId 1, the
// logical PIN) go to the eSign variants, the others to the regular steps
// shared with the other kinds.
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "starcos/StarcosPinManagementOps.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos35eSignCard";

// Binds the card, its class name and its profile for the regular steps. The bundle is built for
// each call and not kept.
ManageOps OpsOf(Starcos35eSignCard* card) {
    return ClassOps(card, kClass, PinProfile::Starcos35eSign);
}

// Counterpart of OpsOf for the eSign steps, which take a different bundle type but the same
// profile.
EsignOps EsignOpsOf(Starcos35eSignCard* card) {
    return EsignClassOps(card, kClass, PinProfile::Starcos35eSign);
}

}  // namespace

// The id is not passed to the eSign variant, since that one serves CardAuthPin alone.
int Starcos35eSignCard::InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len) {
    return id == CardAuthPin ? InitAuthCodeEsign(code, len) : InitAuthCodeRegular(id, code, len);
}

// The choice depends on the id alone; onlyIfBlocked goes unchanged to whichever variant is taken.
int Starcos35eSignCard::UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                        const unsigned char* newCode, unsigned int newLen, bool onlyIfBlocked) {
    return id == CardAuthPin ? UnblockAuthCodeEsign(puk, pukLen, newCode, newLen, onlyIfBlocked)
                             : UnblockAuthCodeRegular(id, puk, pukLen, newCode, newLen, onlyIfBlocked);
}

// Makes the same choice as InitAuthCode. A new id needs no change here as long as the regular
// steps can handle it.
int Starcos35eSignCard::ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                                       const unsigned char* newCode, unsigned int newLen) {
    return id == CardAuthPin ? ChangeAuthCodeEsign(oldCode, oldLen, newCode, newLen)
                             : ChangeAuthCodeRegular(id, oldCode, oldLen, newCode, newLen);
}

// Does not look at the id to choose a variant. Called directly with CardAuthPin, it would run the
// regular steps, so user PIN callers should enter through InitAuthCode.
int Starcos35eSignCard::InitAuthCodeRegular(CardAuthId id, const unsigned char* code, unsigned int len) {
    return InitRegular(OpsOf(this), id, code, len);
}

int Starcos35eSignCard::UnblockAuthCodeRegular(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                               const unsigned char* newCode, unsigned int newLen, bool onlyIfBlocked) {
    return UnblockRegular(OpsOf(this), id, puk, pukLen, newCode, newLen, onlyIfBlocked);
}

int Starcos35eSignCard::ChangeAuthCodeRegular(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                                              const unsigned char* newCode, unsigned int newLen) {
    return ChangeRegular(OpsOf(this), id, oldCode, oldLen, newCode, newLen);
}

int Starcos35eSignCard::ResetAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                      const unsigned char* newCode, unsigned int newLen) {
    // The callback leads to UnblockAuthCode and not to its regular variant. When the steps call it
    // with CardAuthPin, it therefore ends in UnblockAuthCodeEsign, and with another id in
    // UnblockAuthCodeRegular.
    return ResetSteps(OpsOf(this), id, puk, pukLen, newCode, newLen, nullptr,
                      [this](CardAuthId which, const unsigned char* p, unsigned int pl, const unsigned char* n,
                             unsigned int nl, bool only) { return UnblockAuthCode(which, p, pl, n, nl, only); });
}

int Starcos35eSignCard::InitAuthCodeEsign(const unsigned char* code, unsigned int len) {
    return InitEsign(EsignOpsOf(this), code, len);
}

int Starcos35eSignCard::UnblockAuthCodeEsign(const unsigned char* puk, unsigned int pukLen,
                                             const unsigned char* newCode, unsigned int newLen, bool onlyIfBlocked) {
    return UnblockEsign(EsignOpsOf(this), puk, pukLen, newCode, newLen, onlyIfBlocked);
}

// Reached from ChangeAuthCode for CardAuthPin. Both codes come as pointer and length, so neither
// has to end in a zero byte.
int Starcos35eSignCard::ChangeAuthCodeEsign(const unsigned char* oldCode, unsigned int oldLen,
                                            const unsigned char* newCode, unsigned int newLen) {
    EsignOps ops = EsignOpsOf(this);
    return ChangeEsign(ops, oldCode, oldLen, newCode, newLen);
}

// Unlike the operations above, this one has no eSign variant: CardAuthPin takes the same path as
// the other ids, and just the profile inside the bundle tells the steps which card kind they work
// on.
int Starcos35eSignCard::DeactivateAuthCode(CardAuthId id) {
    return DeactivateSteps(OpsOf(this), id);
}

}  // namespace Cardloft::Core
