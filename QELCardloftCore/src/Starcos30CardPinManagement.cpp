// PIN management of Starcos 3.0: the shared steps with the class's own
// operations; the PUK is verified before RESET RETRY COUNTER, which carries
// the transport PIN ahead of the new PIN (P1 10), and a reset blocks the
// PIN first.
#include "QELCardloftCore/Starcos30Card.h"
#include "StarcosPinManagement.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos30Card";

// Gathers the calls the shared PIN steps need into one object, so those steps work without knowing
// this class. The lambdas hold the raw card pointer, so the result must not outlive the card. Each
// method below builds a fresh one for a single call.
ManageOps OpsOf(Starcos30Card* card) {
    ManageOps ops;
    ops.cls = kClass;
    ops.profile = PinProfile::Starcos30;
    ops.wsc = card->GetWsc();
    ops.pair = card->GetReaderCardPair();
    ops.isOpened = [card] { return card->IsOpened(); };
    ops.cardInfo = [card] { return card->GetCardInfo(false); };
    // The select mode is fixed to SelectPath here and in initPinInfo, so the shared steps pass
    // just the PIN id and the value to be stored.
    ops.updatePinInfo = [card](CardAuthId id, unsigned char tries) {
        return card->updatePinInfo(id, tries, Card::SelectPath);
    };
    ops.initPinInfo = [card](CardAuthId id, unsigned char value) {
        return card->initPinInfo(id, value, Card::SelectPath);
    };
    ops.login = [card](CardAuthId id, const unsigned char* pin, unsigned int length) {
        return card->Login(id, pin, length, false);
    };
    return ops;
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
    // Both halves of the reset come back into this class as callbacks. The second one calls
    // UnblockAuthCode, so a reset runs the same UnblockRegular steps as a direct unblock, and a
    // change there affects both. ResetSteps supplies the PIN id and the onlyIfBlocked value.
    return ResetSteps(
        OpsOf(this), id, puk, pukLen, newCode, newLen, [this](CardAuthId which) { return blockAuthCode(which); },
        [this](CardAuthId which, const unsigned char* p, unsigned int pl, const unsigned char* n, unsigned int nl,
               bool only) { return UnblockAuthCode(which, p, pl, n, nl, only); });
}

int Starcos30Card::DeactivateAuthCode(CardAuthId id) {
    return DeactivateSteps(OpsOf(this), id);
}

// Within these methods it serves as the first callback of ResetAuthCode.
int Starcos30Card::blockAuthCode(CardAuthId id) {
    return BlockSteps(OpsOf(this), id);
}

}  // namespace Cardloft::Core
