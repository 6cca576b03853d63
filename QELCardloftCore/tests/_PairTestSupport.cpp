#include "PairTestSupport.h"

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/CardChangeDetector.h"

namespace cardloft_testing {

using namespace Cardloft::Core;
using tolvane_testing::TestCard;
using tolvane_testing::TestCardStore;

const char* const kCardNumber = "4711000000000000000000000000C0DE";

std::shared_ptr<TestCardStore> NewStore(const std::string& cardNumber) {
    auto store = std::make_shared<TestCardStore>();
    store->cardNumber = cardNumber;
    return store;
}

CardPair MakePair(std::shared_ptr<TestCardStore> store, CardType type) {
    CardPair made;
    made.pair = std::make_unique<ReaderCardPair>();
    auto card = std::make_unique<TestCard>(type, made.pair.get(), std::move(store));
    made.card = card.get();
    made.pair->SetCard(std::move(card), type);
    return made;
}

void ChangeDetection::Start() {
    InitChangeCommunicator();
}

void ChangeDetection::Stop() {
    namespace bip = boost::interprocess;
    UninitChangeCommunicator();
    bip::shared_memory_object::remove(CardChangeCommunicatorImpl::SegmentName().c_str());
    bip::named_mutex::remove(CardChangeCommunicatorImpl::MutexName().c_str());
}

}  // namespace cardloft_testing
