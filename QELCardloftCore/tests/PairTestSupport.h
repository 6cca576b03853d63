#pragma once
// Shared by the tests of the card base and the reader/card pair: pairs that
// hold an in-memory test card, and the process's card-change communicator
// started and removed again around a test.
#include <memory>
#include <string>

#include "QELCardloftCore/ReaderCardPair.h"
#include "tolvane_testing/TestCard.h"

namespace cardloft_testing {

// 32 characters, as the card keeps its number.
extern const char* const kCardNumber;

std::shared_ptr<tolvane_testing::TestCardStore> NewStore(const std::string& cardNumber = kCardNumber);

// A pair that owns a test card of the type over the store.
struct CardPair {
    std::unique_ptr<Cardloft::Core::ReaderCardPair> pair;
    tolvane_testing::TestCard* card = nullptr;
};
CardPair MakePair(std::shared_ptr<tolvane_testing::TestCardStore> store,
                  Cardloft::Core::CardType type = Cardloft::Core::CardTypeStarcos37);

// Attaches the process to the card-change segment; Stop detaches and removes
// the segment and its mutex (the test binary runs in a private /dev/shm).
struct ChangeDetection {
    static void Start();
    static void Stop();
};

}  // namespace cardloft_testing
