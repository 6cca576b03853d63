#pragma once
// PIN management steps the four Starcos card classes share: initialising a
// PIN from the issuer's transport PIN, unblocking it with the PUK, changing
// it, resetting and deactivating it, the Starcos 3.0 blocking of a PIN, and
// the Ingenico terminal's own change and reset commands. The classes hand
// in their own operations. No PIN, PUK, transport PIN or PIN length is ever
// logged here, and every copy made of one is wiped.
#include <openssl/crypto.h>

#include <cstddef>
#include <functional>

#include <vector>

#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/CardRecords.h"
#include "starcos/StarcosPin.h"

namespace Cardloft::Core::starcos {

// The issuer's transport PIN: 8 ASCII digits.
constexpr unsigned int kInitialPinLength = 8;
// The transport PIN from "Core:InitialPinValue" of the system settings file
// (a user's file cannot choose it), else the build's default. False, with a
// log line that names the setting but no value, when neither is 8 ASCII
// digits.
bool InitialPinValue(unsigned char (&value)[kInitialPinLength]);

// Wipes a copy of a PIN on every path out of the scope.
class Wiped {
public:
    Wiped(unsigned char* data, size_t length) : m_data(data), m_length(length) {}
    ~Wiped() { OPENSSL_cleanse(m_data, m_length); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    unsigned char* m_data;
    size_t m_length;
};

// The terminal's operation kinds (ReaderCardPair::IsCommandHWSupported).
constexpr int kTypeUnblock = 1;
constexpr int kTypeChange = 2;
constexpr int kTypeInit = 3;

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

// Steps shared by the regular and the eSign operations.
// The card open (else 116) with its information (else 106).
int Ready(const ManageOps& ops, CardInfo*& info);
bool Esign(PinProfile profile);
void SetError(ReaderCardPair* pair, int code);
// A PIN or PUK the operation checks on 3.0, 3.5 and 3.5 eSign: 4..12 bytes.
bool LengthRule(const unsigned char* pin, unsigned int length);
// The Ingenico terminal carries out operation `type` on `id`.
bool Terminal(const ManageOps& ops, CardAuthId id, int type);
int Mapped(int rc, bool terminal);
uint32_t MaskBit(CardAuthId id);
int TerminalCommand(const ManageOps& ops, CardAuthId id, int type, bool change, const char* logText,
                    unsigned int& left);
// Starcos 3.7's length limits of a PIN of `id` (a new user PIN from the
// effective minimum, an old one from the stored minimum), and the policy
// whose character classes govern it (null for the further PIN).
bool WithinLimits37(const CardInfo& info, CardAuthId id, bool newPin, unsigned int length);
const CardInfo::PinPolicy* Policy37(const CardInfo& info, CardAuthId id);
// No policy, a policy without the class rule, or a PIN that passes it.
bool ClassesPass(const CardInfo::PinPolicy* policy, const unsigned char* pin, unsigned int length);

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

// What the eSign variants of 3.5 eSign and 3.7 need beyond that.
struct EsignOps : ManageOps {
    // updatePinOperationStatus(operation, state, SelectPath).
    std::function<int(CardPinOperation, CardPinOperationState)> updateStatus;
    std::function<int()> readPinInfo;    // readCardPinInfo
    std::function<int()> readStatus;     // readCardPinOperationStatus
    std::function<int()> updateLogical;  // updateLogicalPinInfo
    // Starcos 3.5 eSign: updatePinPolicy(user PIN, minimum).
    std::function<int(unsigned char)> updatePolicyMinimum;
    // Starcos 3.7: updateLastPinChange(SelectPath), the history cache (null
    // while not loaded), ReadPinHistory(SelectPath), AppendPINHistoryRecord
    // and the audit record of a PIN change at `time` (DDMMYYYYhhmmss).
    std::function<int()> updateLastChange;
    std::function<const std::vector<CardHashRecord>*()> history;
    std::function<int()> readHistory;
    std::function<int(const CardHashRecord&)> appendHistory;
    std::function<int(const char*)> appendAudit;
};

// The logical user PIN of the eSign kinds: every physical PIN (06, 81, 86;
// 3.7 06, 81) set, unblocked or changed in turn, the operation marked on
// the card while it runs, so that the next run completes an interrupted
// one.
int InitEsign(const EsignOps& ops, const unsigned char* pin, unsigned int length);
int UnblockEsign(const EsignOps& ops, const unsigned char* puk, unsigned int pukLength, const unsigned char* pin,
                 unsigned int length, bool onlyIfBlocked);
int ChangeEsign(const EsignOps& ops, const unsigned char* oldPin, unsigned int oldLength, const unsigned char* pin,
                unsigned int length);

}  // namespace Cardloft::Core::starcos
