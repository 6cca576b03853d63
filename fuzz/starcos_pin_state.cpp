// requires: QELCardloftCore
// The PIN state of the four Starcos card classes from a card whose answers
// come from the input (fuzz/cardloft_pcsc_fuzz.h): the PIN information,
// key-description, operation status, policy, history and audit-log records
// and the status words of VERIFY. The first byte chooses the profile (bits
// 0-1), T=0 or T=1 (bit 2), extended lengths (bit 3) and the flag of the
// login (bit 4). Every result must be one of the card core's codes, and the
// card information must keep the logical PIN's blocked flag equal to a
// counter of 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "cardloft_pcsc_fuzz.h"

namespace {

using namespace Cardloft::Core;

const unsigned char kPin[] = {'1', '2', '3', '4', '5', '6'};
const unsigned char kPuk[] = {'8', '7', '6', '5', '4', '3', '2', '1'};

void CheckResult(int result) {
    // 0 to 134: the card core's results, the classes' unnamed ones included.
    if (result < 0 || result > 134)
        abort();
}

// Read successfully, every PIN in use has a blocked flag exactly when its
// counter is 0 (the logical PIN's on the eSign kinds).
void CheckInfo(const CardInfo* info, bool esign) {
    if (!info)
        return;
    for (int i = 0; i < (esign ? 1 : 3); ++i) {
        if (info->m_pinInfo.m_inUse[i] != 1)
            continue;
        if (info->m_pinInfo.m_blocked[i] > 1 ||
            (info->m_pinInfo.m_blocked[i] == 1) != (info->m_pinInfo.m_tries[i] == 0))
            abort();
    }
    if (info->m_pinInfo.m_lastChange[14] != '\0')
        abort();
}

template <class C>
void Run(cardloft_fuzz::InputWinSCard& scard, CardType type, unsigned int protocol, bool extended, bool flag) {
    ReaderCardPair pair;
    auto owned = std::make_unique<C>(
        &pair, std::make_unique<typename C::CommandLayer>(
                   std::make_unique<cardloft_fuzz::FuzzManager>(&scard, protocol), extended, &scard));
    C* card = owned.get();
    pair.SetCard(std::move(owned), type);
    CheckResult(card->Open());
    const bool esign = type == CardTypeStarcos35eSign || type == CardTypeStarcos37;
    CheckInfo(card->GetCardInfo(true), esign);
    CheckResult(card->Login(CardAuthPin, kPin, sizeof kPin, flag));
    CheckResult(card->Login(CardAuthPuk, kPuk, sizeof kPuk, flag));
    CheckResult(card->Login(CardAuthPin3, kPin, sizeof kPin, flag));
    if (esign)
        CheckResult(card->Login(CardAuthEsignPin1, kPin, sizeof kPin, flag));
    if constexpr (std::is_same_v<C, Starcos35eSignCard>) {
        CheckResult(card->Login(CardAuthEsignPin2, kPin, sizeof kPin, flag));
        CheckResult(card->updatePinPolicy(CardPinPolicyUserPin, 8));
    }
    if constexpr (std::is_same_v<C, Starcos37Card>) {
        CheckResult(card->ReadPinHistory(Card::SelectPath));
        if (AuditLogRecordList* log = card->GetAuditLog(true)) {
            for (const auto& record : *log) {
                if (!record)
                    abort();
                try {
                    (void)record->Encode();
                } catch (const CardloftCoreException&) {
                }
            }
        }
        CheckResult(card->updateLastPinChange(Card::SelectPath));
    }
    CheckInfo(card->GetCardInfo(false), esign);
    CheckResult(card->Logout());
    card->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const unsigned int protocol = (flags & 4) ? Pcsc::ProtocolT1 : Pcsc::ProtocolT0;
    const bool extended = (flags & 8) != 0;
    const bool flag = (flags & 16) != 0;
    cardloft_fuzz::InputWinSCard scard(data + 1, size - 1);
    switch (flags & 3) {
    case 0:
        Run<Starcos30Card>(scard, CardTypeStarcos30, protocol, extended, flag);
        break;
    case 1:
        Run<Starcos35Card>(scard, CardTypeStarcos35, protocol, extended, flag);
        break;
    case 2:
        Run<Starcos35eSignCard>(scard, CardTypeStarcos35eSign, protocol, extended, flag);
        break;
    default:
        Run<Starcos37Card>(scard, CardTypeStarcos37, protocol, extended, flag);
        break;
    }
    return 0;
}
