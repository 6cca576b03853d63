#pragma once
// The card information extension: plain copies of the card core's cached
// information about a card of the card-management product's module, and the
// count of the card's free eSign key slots.
#include <cstdint>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Extensions.h"
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"
#include "qelstd/QELString.h"

namespace Cardloft::Core {
struct CardInfo;
}

namespace QELCertMgrc::Extensions::Starcos {

// Built with Factory<Card>::ConstructExtension<CardInfo>() (no registered
// function); null for a card of any other module. Building it reads the
// pair's card information, which gives the pair its card-change detector and
// so starts the core's card-change heartbeat thread.
class QELCERTMGRCEXTENSIONS_EXPORT CardInfo : public Extension<Card> {
public:
    // An eSign key family.
    enum KeyType : int {
        RSA2048 = 0,
        RSA4096 = 1,
        ECC = 2,
    };

    // One of the card's three PINs (user PIN, PUK, third PIN). Lengths above
    // 255 read as 255.
    struct Pin {
        uint8_t m_remainingTries = 0;
        uint8_t m_counter = 0;  // the card's retry limit of the PIN
        bool m_noTriesLeft = false;
        bool m_initialized = false;
        uint8_t m_minLength = 0;
        // The user PIN: the larger of the length a new PIN must have and
        // the minimum length; the PUK and the third PIN: the minimum length.
        uint8_t m_secondLength = 0;
        uint8_t m_maxLength = 0;
    };

    // A PIN-policy record's bit 0 of its flags and its fifth and fourth
    // value bytes (value bytes 4 and 3, counted from 0); all 0 when the card
    // has no policy.
    struct PinPolicy {
        bool m_flag0 = false;
        uint8_t m_value4 = 0;
        uint8_t m_value3 = 0;
    };

    // Exceptions::InvalidArgument "card" for a card whose reader has no
    // CardloftBase; otherwise whatever Reload throws.
    explicit CardInfo(Card* card);
    ~CardInfo() override;

    // Copies every field afresh from the pair's cached card information (the
    // argument has no effect). A card that has gone gives
    // Exceptions::InvalidCardOperation with CKR_TOKEN_NOT_PRESENT. The pair
    // is unlocked on every path.
    void Reload(bool reload);

    // A new user PIN is due: the PIN must be longer than its minimum, it is
    // initialised and has tries left.
    bool ForcePinChange() const;

    // Free slots of the family in the low 32 bits, all slots in the high 32
    // bits; 0 for a kind above ECC (after the pair was fetched and
    // released). Card-core failures throw through CardloftBase::CheckCardloftErr.
    uint64_t GetFreeKeySlotInfo(KeyType kind);

    Pin m_pins[3];
    // The client-information texts, decoded from UTF-8.
    qelstd::QELBasicString<wchar_t> m_clientTexts[3];
    // The card's short texts of its records 7, 5 and 6, in that order.
    qelstd::QELBasicString<char> m_shortTexts[3];
    // The file-system version, minor then major.
    uint8_t m_fsVersion[2] = {0, 0};
    PinPolicy m_pinPolicies[2];

    // Fills the fields from the core's card information (the copy of Reload
    // without the card).
    void CopyFrom(const Cardloft::Core::CardInfo& info);
};

}  // namespace QELCertMgrc::Extensions::Starcos
