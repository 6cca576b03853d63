#pragma once
// PIN management steps the four Starcos card classes share: initialising a
// PIN from the issuer's transport PIN, unblocking it with the PUK, changing
// it, resetting and deactivating it, the Starcos 3.0 blocking of a PIN, and
// the Ingenico terminal's own change and reset commands. The classes hand
// in their own operations. No PIN, PUK, transport PIN or PIN length is ever
// logged here, and every copy made of one is wiped.
#include <functional>

#include "QELCardloftCore/Card.h"
#include "StarcosPin.h"

namespace Cardloft::Core::starcos {

// The issuer's transport PIN: 8 ASCII digits.
constexpr unsigned int kInitialPinLength = 8;
// The transport PIN from "Core:InitialPinValue" of the system settings file
// (a user's file cannot choose it), else the build's default. False, with a
// log line that names the setting but no value, when neither is 8 ASCII
// digits.
bool InitialPinValue(unsigned char (&value)[kInitialPinLength]);

// What the card operations hand in to the shared steps.
struct ManageOps {
    const char* cls;
    PinProfile profile;
    Wsc* wsc;
    ReaderCardPair* pair;
    std::function<bool()> isOpened;
    std::function<CardInfo*()> cardInfo;  // GetCardInfo(false)
    // The PIN information of `id` on the card and in the cache.
    std::function<int(CardAuthId, unsigned char)> updatePinInfo;
    // initPinInfo(id, value, SelectPath).
    std::function<int(CardAuthId, unsigned char)> initPinInfo;
    // Login(id, pin, length, false).
    std::function<int(CardAuthId, const unsigned char*, unsigned int)> login;
    // LoginInternal(id, pin, length, force true, mode, false); not on 3.0.
    std::function<int(CardAuthId, const unsigned char*, unsigned int, Card::SelectMode)> forcedLogin;
    // The eSign kinds only.
    std::function<int(const unsigned int*, unsigned int, Card::SelectMode)> selectDirectory;
    // Starcos 3.7 only: ends the secure-messaging session.
    std::function<void()> closeSession;
};

// InitAuthCode of 3.0 and 3.5, InitAuthCodeRegular of the eSign kinds.
int InitRegular(const ManageOps& ops, CardAuthId id, const unsigned char* pin, unsigned int length);
// UnblockAuthCode of 3.0 and 3.5, UnblockAuthCodeRegular of the eSign kinds.
int UnblockRegular(const ManageOps& ops, CardAuthId id, const unsigned char* puk, unsigned int pukLength,
                   const unsigned char* pin, unsigned int length, bool onlyIfBlocked);
// ChangeAuthCode of 3.0 and 3.5, ChangeAuthCodeRegular of the eSign kinds.
int ChangeRegular(const ManageOps& ops, CardAuthId id, const unsigned char* oldPin, unsigned int oldLength,
                  const unsigned char* pin, unsigned int length);
// DeactivateAuthCode of every kind: the flag and the mask, nothing sent to
// the PIN itself.
int DeactivateSteps(const ManageOps& ops, CardAuthId id);

using BlockOp = std::function<int(CardAuthId)>;
using UnblockOp =
    std::function<int(CardAuthId, const unsigned char*, unsigned int, const unsigned char*, unsigned int, bool)>;
// ResetAuthCode of 3.0, 3.5 and 3.5 eSign: `block` (3.0 only, else null)
// blocks an unblocked PIN first; `unblock` is the class's UnblockAuthCode.
// Without a new PIN the PIN is reset to the transport PIN and then counts
// as not initialised, so that InitAuthCode must set it before use.
int ResetSteps(const ManageOps& ops, CardAuthId id, const unsigned char* puk, unsigned int pukLength,
               const unsigned char* pin, unsigned int length, const BlockOp& block, const UnblockOp& unblock);
// Starcos 3.0: blocks PIN `id` with wrong entries of a fixed dummy value.
int BlockSteps(const ManageOps& ops, CardAuthId id);

}  // namespace Cardloft::Core::starcos
