// The free eSign key slots that the card information extension reports,
// over the Starcos card classes of the stand-in's "pcsc" source and the
// software card behind the private pcscd. The software card's own slot
// table judges the counts: a slot is free while its life cycle is 0C
// (terminated), and GENERATE ASYMMETRIC KEY PAIR into it makes it 05.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "PcscSourceFixture.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/List.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCertMgrcExtensions/ReaderCardPairHolders.h"
#include "tolvane_testing/StarcosKeys.h"
#include "tolvane_testing/StarcosObjects.h"

namespace {

using namespace pcsc_source;
// The extension under test (the card core has a CardInfo of its own).
using CardInformation = QELCertMgrc::Extensions::Starcos::CardInfo;

constexpr unsigned char kSlotFree = 0x0C;
constexpr unsigned char kSlotTaken = 0x05;
// Key-generation request flags: an eSign key (0x80) for signatures only
// (0x10) of RSA 2048 bits (0x20).
constexpr int kEsignRsa2048 = 0x80 | 0x10 | 0x20;
constexpr uint32_t kEsignFlag = 0x80;
// The card classes' result for a generation that finds no free slot (a
// code without a name in the core's result list).
constexpr int kNoFreeSlot = 128;

struct Family {
    CardInformation::KeyType kind;
    int bits;  // as the software card's slot table gives the key size
};
const Family kFamilies[] = {
    {CardInformation::RSA2048, 2048}, {CardInformation::RSA4096, 4096}, {CardInformation::ECC, 384}};

uint64_t SlotInfo(uint32_t all, uint32_t free) {
    return static_cast<uint64_t>(all) << 32 | free;
}

class PcscEsignSlots : public PcscPersonalised {
protected:
    void SetUp() override {
        PcscPersonalised::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Card().SetRecords(tolvane_testing::kStarcosContainerRecords,
                          {tolvane_testing::StarcosContainerRecordBytes(GetParam().kind, Header("Signing", 0x30, 0))});
    }

    static tolvane_testing::StarcosHeader Header(const std::string& label, unsigned int objectId,
                                                 unsigned int containerId, unsigned int flags = 0) {
        tolvane_testing::StarcosHeader out;
        out.label = label;
        out.objectId = objectId;
        out.containerId = containerId;
        out.flags = flags;
        return out;
    }

    // The slots of a key size in the software card's table: all of them in
    // the high 32 bits, the free ones in the low.
    uint64_t CardsSlots(int bits) {
        uint32_t all = 0, free = 0;
        for (const tolvane_testing::IsoCard::KeySlot& slot : tolvane_testing::StarcosKeySlots(GetParam().kind)) {
            if (slot.bits != bits)
                continue;
            ++all;
            free += Card().SlotLifeCycle(slot.keyNumber) == kSlotFree;
        }
        return SlotInfo(all, free);
    }

    // A slot whose key the card's personalisation wrote: its life cycle 05
    // and, on 3.7, the two key records with the eSign flag and the slot's
    // file ids (3.7 tells a taken slot by its records, 3.5 eSign by the
    // life cycle in the slot's key description).
    void TakeSlot(const tolvane_testing::IsoCard::KeySlot& slot, std::vector<Bytes>& privateRecords,
                  std::vector<Bytes>& publicRecords) {
        Card().SetSlotLifeCycle(slot.keyNumber, kSlotTaken);
        if (GetParam().kind != StarcosKind::Starcos37)
            return;
        const StarcosKind kind = GetParam().kind;
        const unsigned int set = 0x20 + slot.keyNumber;
        // What these records store of the key files beyond the ids is not
        // read for a slot's state: an RSA 2048 key's lengths.
        privateRecords.push_back(tolvane_testing::StarcosPrivateKeyRecordBytes(
            kind, Header("eSign key", slot.privateEf, 0x30, kEsignFlag | 0x02 | 0x10), {0x3F, 0x30, 0x00, 0x01}, set,
            256));
        publicRecords.push_back(tolvane_testing::StarcosPublicKeyRecordBytes(
            kind, Header("eSign key", slot.publicEf, 0x30, kEsignFlag | 0x10), {0x3F, 0x30, 0x00, 0x01, 0x00, 0x02},
            set, 256, 0x03));
    }

    // The second slot of every key size is taken, so that no count is all or
    // nothing.
    void TakeSecondSlots() {
        std::vector<Bytes> privateRecords, publicRecords;
        for (const Family& family : kFamilies) {
            int seen = 0;
            for (const tolvane_testing::IsoCard::KeySlot& slot : tolvane_testing::StarcosKeySlots(GetParam().kind))
                if (slot.bits == family.bits && ++seen == 2)
                    TakeSlot(slot, privateRecords, publicRecords);
        }
        if (!privateRecords.empty()) {
            Card().SetRecords(tolvane_testing::kStarcosPrivateKeyRecords, privateRecords);
            Card().SetRecords(tolvane_testing::kStarcosPublicKeyRecords, publicRecords);
        }
    }

    CardInformation& Info() {
        auto* info = MakeCard(kStarcosSlot).ConstructExtension<CardInformation>();
        if (!info)
            throw std::runtime_error("no card information extension");
        return *info;
    }

    // An RSA 2048 eSign key generated by the card classes of the stand-in's
    // pair, logged in with the user PIN, into the card's first container
    // record: the pair's result.
    int GenerateEsignKey() {
        const auto* pin = reinterpret_cast<const unsigned char*>(kPin);
        LoggedInReaderCardPair pair =
            Base(kStarcosSlot)
                .GetReaderCardPair()
                .Open()
                .Login(Cardloft::Core::CardAuthPin, pin, static_cast<unsigned int>(std::strlen(kPin)));
        Cardloft::Core::List<Cardloft::Core::CardContainerRecord>* containers = pair->GetCardContainerList(false);
        unsigned int handle = 0;
        Cardloft::Core::CardContainerRecord* container = containers ? containers->GetFirst(handle) : nullptr;
        if (!container)
            return -1;
        Cardloft::Core::CardPrivateKeyRecord* priv = nullptr;
        Cardloft::Core::CardPublicKeyRecord* pub = nullptr;
        return pair->GenerateKeyPair(container, kEsignRsa2048, &priv, &pub);
    }
};

TEST_P(PcscEsignSlots, FreeSlotsAreTheCardsFreeSlotsOfEachKeySize) {
    TakeSecondSlots();
    Start(m_settings);
    CardInformation& info = Info();
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.bits);
        EXPECT_EQ(CardsSlots(family.bits), info.GetFreeKeySlotInfo(family.kind));
        EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    }
    // The table the counts come from: 3.5 eSign has two RSA 2048 slots and
    // nothing else, 3.7 four RSA 2048, two RSA 4096 and four P-384 slots.
    const bool is37 = GetParam().kind == StarcosKind::Starcos37;
    EXPECT_EQ(SlotInfo(is37 ? 4 : 2, is37 ? 3 : 1), CardsSlots(2048));
    EXPECT_EQ(SlotInfo(is37 ? 2 : 0, is37 ? 1 : 0), CardsSlots(4096));
    EXPECT_EQ(SlotInfo(is37 ? 4 : 0, is37 ? 3 : 0), CardsSlots(384));
}

// Each generation takes the first free RSA 2048 slot on the card, and the
// reloaded card information reports one free slot less, the other sizes
// unchanged. With every slot taken the card classes refuse the next
// generation without touching the card's slots.
TEST_P(PcscEsignSlots, EachGeneratedKeyTakesOneFreeSlot) {
    TakeSecondSlots();
    Start(m_settings);
    CardInformation& info = Info();
    const uint64_t rsa4096 = info.GetFreeKeySlotInfo(CardInformation::RSA4096);
    const uint64_t ecc = info.GetFreeKeySlotInfo(CardInformation::ECC);
    uint64_t before = info.GetFreeKeySlotInfo(CardInformation::RSA2048);
    ASSERT_EQ(CardsSlots(2048), before);
    ASSERT_GT(before & 0xFFFFFFFFu, 0u);

    std::vector<unsigned char> expectedTaken;
    for (const tolvane_testing::IsoCard::KeySlot& slot : tolvane_testing::StarcosKeySlots(GetParam().kind))
        if (slot.bits == 2048 && Card().SlotLifeCycle(slot.keyNumber) == kSlotFree)
            expectedTaken.push_back(slot.keyNumber);
    for (const unsigned char keyNumber : expectedTaken) {
        SCOPED_TRACE(static_cast<int>(keyNumber));
        ASSERT_EQ(Cardloft::Core::OK, GenerateEsignKey()) << FileText(m_logs.Path() + "/module.log");
        EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
        EXPECT_EQ(kSlotTaken, Card().SlotLifeCycle(keyNumber)) << "the first free slot";
        info.Reload(true);
        EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
        const uint64_t after = info.GetFreeKeySlotInfo(CardInformation::RSA2048);
        EXPECT_EQ(before - 1, after);
        EXPECT_EQ(CardsSlots(2048), after);
        EXPECT_EQ(rsa4096, info.GetFreeKeySlotInfo(CardInformation::RSA4096));
        EXPECT_EQ(ecc, info.GetFreeKeySlotInfo(CardInformation::ECC));
        EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
        before = after;
    }

    EXPECT_EQ(0u, before & 0xFFFFFFFFu) << "no free slot left";
    EXPECT_EQ(kNoFreeSlot, GenerateEsignKey());
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    info.Reload(true);
    EXPECT_EQ(before, info.GetFreeKeySlotInfo(CardInformation::RSA2048));
    EXPECT_EQ(CardsSlots(2048), before);
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
}

// The card gone between two counts: the count fails as a card that is not
// there, the pair is released, and the card back in the same slot counts
// as before.
TEST_P(PcscEsignSlots, ACardThatLeftHasNoSlotsUntilItComesBack) {
    Start(m_settings);
    CardInformation& info = Info();
    const uint64_t before = info.GetFreeKeySlotInfo(CardInformation::RSA2048);
    EXPECT_EQ(CardsSlots(2048), before);
    Pull();
    EXPECT_EQ("InvalidCardOperation " + std::to_string(CKR_TOKEN_NOT_PRESENT),
              standin::Outcome([&] { info.GetFreeKeySlotInfo(CardInformation::RSA2048); }));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    Push();
    EXPECT_TRUE(SlotReader(kStarcosSlot).IsSupportedCardPresent());
    EXPECT_EQ(before, Info().GetFreeKeySlotInfo(CardInformation::RSA2048));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PcscEsignSlots, ::testing::ValuesIn(kKinds), KindName);

}  // namespace
