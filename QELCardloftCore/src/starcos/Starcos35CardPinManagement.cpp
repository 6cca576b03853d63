// PIN management of Starcos 3.5: the shared steps with the class's own
// operations; the transport PIN is verified before every initialisation,
// the old PIN before a change, and the PUK before RESET RETRY COUNTER,
// which then carries the new PIN only (P1 02).
#include "QELCardloftCore/Starcos35Card.h"
#include "starcos/StarcosPinManagementOps.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos35Card";

ManageOps OpsOf(Starcos35Card* card) {
    return ClassOps(card, kClass, PinProfile::Starcos35);
}

}  // namespace

int Starcos35Card::InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len) {
    return InitRegular(OpsOf(this), id, code, len);
}

int Starcos35Card::UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                   const unsigned char* newCode, unsigned int newLen, bool onlyIfBlocked) {
    return UnblockRegular(OpsOf(this), id, puk, pukLen, newCode, newLen, onlyIfBlocked);
}

int Starcos35Card::ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                                  const unsigned char* newCode, unsigned int newLen) {
    return ChangeRegular(OpsOf(this), id, oldCode, oldLen, newCode, newLen);
}

int Starcos35Card::ResetAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                 const unsigned char* newCode, unsigned int newLen) {
    return ResetSteps(OpsOf(this), id, puk, pukLen, newCode, newLen, nullptr,
                      [this](CardAuthId which, const unsigned char* p, unsigned int pl, const unsigned char* n,
                             unsigned int nl, bool only) { return UnblockAuthCode(which, p, pl, n, nl, only); });
}

int Starcos35Card::DeactivateAuthCode(CardAuthId id) {
    return DeactivateSteps(OpsOf(this), id);
}

}  // namespace Cardloft::Core
