#pragma once
// Card profiles of the software card: the file systems and PIN references
// of the four Starcos card kinds that the card core drives, laid out on an
// IsoCard. Every elementary file is an empty linear record file (the card
// classes write their records themselves) until PersonaliseStarcos fills
// the information files; PINs start with full counters, and the MF's FCP
// reports the kind's whole room as free (tag 85).
#include <cstdint>
#include <string>
#include <vector>

#include "tolvane_testing/IsoCard.h"

namespace tolvane_testing {

enum class StarcosKind { Starcos30, Starcos35, Starcos35eSign, Starcos37 };

struct StarcosPins {
    Bytes pin{'1', '2', '3', '4', '5', '6'};  // the user PIN (on eSign cards every physical copy)
    Bytes puk{'8', '7', '6', '5', '4', '3', '2', '1'};
    Bytes further{'1', '1', '1', '1'};  // the PIN of the card's own application
    int maxTries = 3;
};

// PIN references: user PIN, PUK, further PIN, and the physical eSign PINs
// (0 where the kind has none).
struct StarcosReferences {
    int pin;
    int puk;
    int further;
    int esign1;
    int esign2;
};
StarcosReferences StarcosPinReferences(StarcosKind kind);

// Empties the card and lays out the kind's files and PINs; the PUK resets
// every other PIN.
void LayOutStarcos(IsoCard& card, StarcosKind kind, const StarcosPins& pins = {});

// What the card classes read as card information: the file-system
// information records 1 to 7 (version, value 3, card number, texts 5 to
// 7) and the three client-information records, each value stored as one
// TLV (tag 80, length, value) as the card's personalisation writes it.
struct StarcosInfo {
    unsigned char major = 2;
    unsigned char minor = 0;
    unsigned char value3 = 1;
    std::string cardNumber = "00000000000000000000000000012345";
    std::string text5 = "ABCDE";
    std::string text6 = "FGHIJ";
    std::string text7 = "0123456789";
    std::vector<Bytes> clientTexts{{'C', 'l', 'i', 'e', 'n', 't'}, {}, {'T', 'h', 'r', 'e', 'e'}};
};
// The record of one value: tag 80, its length and the value.
Bytes StarcosInfoRecord(const Bytes& value);
// Writes `info` into the file-system and client information files of a
// card laid out by LayOutStarcos.
void PersonaliseStarcos(IsoCard& card, const StarcosInfo& info);

}  // namespace tolvane_testing
