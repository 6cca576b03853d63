#pragma once
// Shared by the tests of the card base and the reader/card pair: pairs that
// hold an in-memory test card, and the process's card-change communicator
// started and removed again around a test.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QELCardloftCore/ReaderCardPair.h"
#include "tolvane_testing/cards/TestCard.h"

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

// One record of each kind on a test card, with the certificate and file
// values they were made from: what the forwarder rows pass to the pair.
struct PairRecords {
    Cardloft::Core::CardContainerRecord* container = nullptr;
    Cardloft::Core::CardContainerRecord* emptyContainer = nullptr;
    Cardloft::Core::CardPrivateKeyRecord* priv = nullptr;
    Cardloft::Core::CardPublicKeyRecord* pub = nullptr;
    Cardloft::Core::CardCertificateRecord* cert = nullptr;
    Cardloft::Core::CardFileStorageRecord* file = nullptr;
    Cardloft::Core::CardFileStorageRecord* request = nullptr;
    Cardloft::Core::CardCertificate certValue{reinterpret_cast<const unsigned char*>("\x30\x03\x02\x01\x01"), 5};
    Cardloft::Core::CardFileStorage fileValue{reinterpret_cast<const unsigned char*>("file content"), 12};

    // Puts the records on the card (a container "Keys" with an RSA key pair,
    // its certificate, a file and a stored request; an empty container) and
    // reads its root-hash list.
    void Fill(tolvane_testing::TestCard& card);
};

// What a forwarder answers without a card.
enum class NoCard { Null, False, MinusOne, NotPresent, Nothing };
long NoCardValue(NoCard kind);

// One forwarder of the pair: the card slot it reaches, whether it checks for
// changes first, its answer without a card, whether it rereads the free
// space and whether it records a change.
struct ForwarderRow {
    const char* name;
    int slot;
    bool check;
    NoCard noCard;
    bool freeSpace;
    bool record;
    // Pointers and bools give 0 or 1, result codes themselves.
    std::function<long(Cardloft::Core::ReaderCardPair&, PairRecords&)> call;
};

// Every forwarder of the pair that reaches a card slot.
const std::vector<ForwarderRow>& ForwarderRows();

// Attaches the process to the card-change segment; Stop detaches and removes
// the segment and its mutex (the test binary runs in a private /dev/shm).
struct ChangeDetection {
    static void Start();
    static void Stop();
};

}  // namespace cardloft_testing
