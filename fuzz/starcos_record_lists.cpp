// requires: QELCardloftCore
// The Starcos card classes' metadata record files against a card whose
// answers come from the input (fuzz/cardloft_pcsc_fuzz.h): record contents,
// search answers and counter records. The first byte chooses the profile
// (3.0, 3.5, 3.5 eSign, 3.7) and the protocol; then every list is read,
// both counters are taken, the first records read are updated and emptied,
// a record is inserted, and the lookups walk what was read. Every result
// must be a card-core code the operations document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "cardloft_pcsc_fuzz.h"

namespace {

using namespace Cardloft::Core;

void Check(int result) {
    switch (result) {
    case OK:
    case ERR_NO_MEMORY:
    case ERR_INVALID_PARAMETER:
    case ERR_SCARD_FCE_FAILED:
    case ERR_OPERATION_NOT_ALLOWED:
    case ERR_CARD_NOT_OPEN:
    case ERR_CARD_DATA_INVALID:
    case ERR_CARD_OBJECT_ID_OVERFLOW:
    case ERR_CARD_OBJECT_NOT_FOUND:
    case ERR_CARD_NO_MEMORY:
    case 129:  // 3.5 eSign: a file not found
    case 130:
    case 135:  // 3.7: the CA store did not load
        return;
    default:
        std::abort();
    }
}

template <class T>
T* First(List<T>* list) {
    unsigned int handle = 0;
    return list ? list->GetFirst(handle) : nullptr;
}

template <class C>
void Exercise(C& card, bool freeRecordSearch) {
    if (card.Open() != OK)
        return;
    Check(card.ReadContainerList(Card::SelectPath));
    Check(card.ReadCertificateList(Card::SelectLast));
    Check(card.ReadPublicKeyList(Card::SelectLast));
    Check(card.ReadPrivateKeyList(Card::SelectLast));
    Check(card.ReadFileStorageList(Card::SelectLast));
    unsigned int id = 0;
    Check(card.GetActualObjectId(&id, Card::SelectPath));
    Check(card.GetActualSetId(&id, Card::SelectLast));
    // The lists as far as they were read (the getters read again when a
    // list stayed invalid).
    if (CardContainerRecord* container = First(card.GetCardContainerList(false))) {
        CardContainerRecord copy = *container;
        Check(card.UpdateMetaDataContainer(&copy, Card::SelectPath));
        Check(card.DeleteMetaDataContainer(&copy, Card::SelectPath));
        CardPublicKeyRecord* pub = nullptr;
        CardPrivateKeyRecord* priv = nullptr;
        Check(card.FindCardKeyPair(container, true, &pub, &priv));
        Check(card.FindCardKeyPair_CDBP(container, false, &pub, &priv));
        CardFileStorageRecord* files[2] = {};
        if (card.FindCardFileStorageRecord(container, 2, files) > 3)
            std::abort();
        (void)card.FindCardContainerRecord(copy.m_attr.GetLabel(), copy.m_objectType);
    }
    if (CardCertificateRecord* certificate = First(card.GetCardCertificateList(false))) {
        CardCertificateRecord copy = *certificate;
        Check(card.UpdateMetaDataCertificate(&copy, Card::SelectPath));
        Check(card.DeleteMetaDataCertificate(&copy, Card::SelectPath));
        (void)card.FindCardContainerRecord(certificate);
    }
    if (CardPrivateKeyRecord* key = First(card.GetCardPrivateKeyList(false))) {
        CardPrivateKeyRecord copy = *key;
        Check(card.UpdateMetaDataPrivateKey(&copy, Card::SelectPath));
        (void)card.FindCardPublicKeyRecord(key);
    }
    CardFileStorageRecord storage(card.GetCardType());
    storage.m_attr.SetObjectId(0x1234);
    if (freeRecordSearch) {
        if constexpr (!std::is_same_v<C, Starcos30Card>) {
            unsigned char number = 0;
            const int result = card.getFreeRecordIdMetaDataFileStorage(number, Card::SelectPath);
            Check(result);
            if (result == OK && number == 0)
                std::abort();
            storage.m_recordNumber = number;
        }
    }
    Check(card.InsertMetaDataFileStorage(&storage, Card::SelectPath));
    card.Close();
}

template <class C>
void Run(CardType type, const uint8_t* data, size_t size, unsigned int protocol) {
    cardloft_fuzz::InputWinSCard scard(data, size);
    ReaderCardPair pair;
    auto layer = std::make_unique<typename C::CommandLayer>(
        std::make_unique<cardloft_fuzz::FuzzManager>(&scard, protocol), true, &scard);
    auto owned = std::make_unique<C>(&pair, std::move(layer));
    C& card = *owned;
    pair.SetCard(std::move(owned), type);
    Exercise(card, !std::is_same_v<C, Starcos30Card>);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The 3.7 certificate list reloads the host CA store, which reads (and
    // could write) files under HOME: point it at a folder that is not there.
    static const bool homeSet = setenv("HOME", "/nonexistent/tolvane-fuzz-home", 1) == 0;
    (void)homeSet;
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const unsigned int protocol = (flags & 4) ? Pcsc::ProtocolT1 : Pcsc::ProtocolT0;
    switch (flags & 3) {
    case 0:
        Run<Starcos30Card>(CardTypeStarcos30, data + 1, size - 1, protocol);
        break;
    case 1:
        Run<Starcos35Card>(CardTypeStarcos35, data + 1, size - 1, protocol);
        break;
    case 2:
        Run<Starcos35eSignCard>(CardTypeStarcos35eSign, data + 1, size - 1, protocol);
        break;
    default:
        Run<Starcos37Card>(CardTypeStarcos37, data + 1, size - 1, protocol);
        break;
    }
    return 0;
}
