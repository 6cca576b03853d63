#pragma once
// Card profiles of the software card: the file systems and PIN references
// of the four Starcos card kinds that the card core drives, laid out on an
// IsoCard. Every elementary file is an empty linear record file (the card
// classes write their records themselves); PINs start with full counters.
#include <cstdint>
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

}  // namespace tolvane_testing
