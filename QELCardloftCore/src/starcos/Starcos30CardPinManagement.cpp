// PIN management of Starcos 3.0: the shared steps with the class's own
// operations; the PUK is verified before RESET RETRY COUNTER, which carries
// the transport PIN ahead of the new PIN (P1 10), and a reset blocks the
// PIN first.
#include "QELCardloftCore/Starcos30Card.h"
#include "starcos/StarcosPinManagementOps.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos30Card";

ManageOps OpsOf(Starcos30Card* card) {
    return ClassOps(card, kClass, PinProfile::Starcos30);
}

}  // namespace

int Starcos30Card::InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len) {
    return InitRegular(OpsOf(this), id, code, len);
}

int Starcos30Card::UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                   const unsigned char* newCode, unsigned int newLen, bool onlyIfBlocked) {
    return UnblockRegular(OpsOf(this), id, puk, pukLen, newCode, newLen, onlyIfBlocked);
}

int Starcos30Card::ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                                  const unsigned char* newCode, unsigned int newLen) {
    return ChangeRegular(OpsOf(this), id, oldCode, oldLen, newCode, newLen);
}

int Starcos30Card::ResetAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                 const unsigned char* newCode, unsigned int newLen) {
    return ResetSteps(
        OpsOf(this), id, puk, pukLen, newCode, newLen, [this](CardAuthId which) { return blockAuthCode(which); },
        [this](CardAuthId which, const unsigned char* p, unsigned int pl, const unsigned char* n, unsigned int nl,
               bool only) { return UnblockAuthCode(which, p, pl, n, nl, only); });
}

int Starcos30Card::DeactivateAuthCode(CardAuthId id) {
    return DeactivateSteps(OpsOf(this), id);
}

int Starcos30Card::blockAuthCode(CardAuthId id) {
    return BlockSteps(OpsOf(this), id);
}

}  // namespace Cardloft::Core
