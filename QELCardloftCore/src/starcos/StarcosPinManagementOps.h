/*
 * Adapts a concrete card object to the callback tables that the PIN steps work through. ClassOps
 * fills the common part and picks the differing member calls at compile time; EsignClassOps starts
 * from that result and adds the status, policy, history and audit calls. The lambdas hold the bare
 * card pointer and own nothing, so a table must not be used after its card is gone. A callback
 * that ClassOps does not set for a class stays empty, and calling an empty std::function throws,
 * so a step must know which kind it serves.
 */
#pragma once
// The operations of a Starcos card class that the shared PIN-management
// steps call back, gathered once for the four classes.
#include <memory>
#include <type_traits>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "starcos/StarcosPinManagement.h"

namespace Cardloft::Core::starcos {

// Steers the compile-time branches below; a further eSign class must be added here, or ClassOps
// would treat it like 3.0 and 3.5.
template <class C>
constexpr bool kEsignClass = std::is_same_v<C, Starcos35eSignCard> || std::is_same_v<C, Starcos37Card>;

template <class C>
ManageOps ClassOps(C* card, const char* cls, PinProfile profile) {
    ManageOps ops;
    ops.cls = cls;
    ops.profile = profile;
    ops.wsc = card->GetWsc();
    ops.pair = card->GetReaderCardPair();
    ops.isOpened = [card] { return card->IsOpened(); };
    ops.cardInfo = [card] { return card->GetCardInfo(false); };
    ops.initPinInfo = [card](CardAuthId id, unsigned char value) {
        return card->initPinInfo(id, value, Card::SelectPath);
    };
    ops.login = [card](CardAuthId id, const unsigned char* pin, unsigned int length) {
        return card->Login(id, pin, length, false);
    };
    if constexpr (kEsignClass<C>) {
        ops.updatePinInfo = [card](CardAuthId id, unsigned char tries) { return card->updatePinInfo(id, tries); };
        ops.forcedLogin = [card](CardAuthId id, const unsigned char* pin, unsigned int length, Card::SelectMode mode) {
            return card->LoginInternal(id, pin, length, true, mode, false);
        };
        ops.selectDirectory = [card](const unsigned int* path, unsigned int count, Card::SelectMode mode) {
            return card->selectDirectory(path, count, mode);
        };
    } else {
        // 3.0 and 3.5 keep a copy of the counters in their PIN file.
        ops.updatePinInfo = [card](CardAuthId id, unsigned char tries) {
            return card->updatePinInfo(id, tries, Card::SelectPath);
        };
    }
    if constexpr (std::is_same_v<C, Starcos35Card>) {
        // LoginInternal takes no select mode here, so the mode a step passes is dropped.
        ops.forcedLogin = [card](CardAuthId id, const unsigned char* pin, unsigned int length, Card::SelectMode) {
            return card->LoginInternal(id, pin, length, true, false);
        };
    }
    if constexpr (std::is_same_v<C, Starcos37Card>) {
        ops.closeSession = [card] {
            // The session call belongs to the 3.7 command layer, hence the downcast; it is
            // unchecked and relies on the card holding a Wsc of that type.
            static_cast<typename C::CommandLayer*>(card->GetWsc())->CloseSecureMessagingSession();
        };
    }
    return ops;
}

template <class C>
EsignOps EsignClassOps(C* card, const char* cls, PinProfile profile) {
    static_assert(kEsignClass<C>);
    EsignOps ops;
    // Assigns only the base part; the callbacks that EsignOps itself declares are still empty
    // until set below.
    static_cast<ManageOps&>(ops) = ClassOps(card, cls, profile);
    ops.updateStatus = [card](CardPinOperation operation, CardPinOperationState state) {
        return card->updatePinOperationStatus(operation, state, Card::SelectPath);
    };
    ops.readPinInfo = [card] { return card->readCardPinInfo(); };
    ops.readStatus = [card] { return card->readCardPinOperationStatus(); };
    ops.updateLogical = [card] { return card->updateLogicalPinInfo(); };
    if constexpr (std::is_same_v<C, Starcos35eSignCard>) {
        ops.updatePolicyMinimum = [card](unsigned char minimum) {
            return card->updatePinPolicy(CardPinPolicyUserPin, minimum);
        };
    } else {
        ops.updateLastChange = [card] { return card->updateLastPinChange(Card::SelectPath); };
        ops.readHistory = [card] { return card->ReadPinHistory(Card::SelectPath); };
        ops.appendHistory = [card](const CardHashRecord& record) { return card->AppendPINHistoryRecord(record); };
        ops.appendAudit = [card](const char* time) {
            return card->AppendAuditLogRecord(std::make_unique<AuditLog::PinChangeRecord>(time));
        };
    }
    return ops;
}

}  // namespace Cardloft::Core::starcos
