// The pair with a reader of the test binary's private pcscd: the card state
// read from the reader, the secure-PIN-entry decision that the card's PIN
// policy takes on the first card information, and the card base's free
// space read by a SELECT of the MF through the command layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "PairTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Wsc.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CardPair;
using cardloft_testing::CardReader;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::EmptyReader;
using cardloft_testing::MakePair;
using cardloft_testing::NewStore;
using cardloft_testing::Pcsc;

const bool kPcsc = cardloft_testing::UsePrivatePcscd();

class PairWithReader : public ::testing::Test {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        if (!Pcsc().vpcd.Inserted()) {
            Pcsc().vpcd.Insert();
            ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), true));
        }
    }
    // A pair of a type-4 test card in the rig's card reader, secure PIN
    // entry on.
    static CardPair Make(const CardInfo::PinPolicy (&policy)[2], bool policyPresent) {
        auto store = NewStore();
        store->pinPolicy[0] = policy[0];
        store->pinPolicy[1] = policy[1];
        store->pinPolicyPresent = policyPresent;
        CardPair p = MakePair(store);
        p.pair->SetReader(std::make_unique<Reader>(p.pair.get(), CardReader().c_str(), true, false),
                          ReaderTypeScmSPRx32);
        return p;
    }
    CoreLogCapture m_log;
};

// A policy record with its flags (value byte 2) and value byte 4 (m_byte5);
// value byte 3 (m_byte4) holds `byte3`.
CardInfo::PinPolicy Policy(uint8_t flags, uint8_t byte4, uint8_t byte3 = 0) {
    CardInfo::PinPolicy policy{};
    policy.m_flags = flags;
    policy.m_byte4 = byte3;
    policy.m_byte5 = byte4;
    return policy;
}

TEST_F(PairWithReader, ThePinPolicyDecidesSecurePinEntryOnce) {
    const struct {
        const char* name;
        CardInfo::PinPolicy policy[2];
        int state;
    } cases[] = {
        {"record 2 forbids", {Policy(0x00, 0), Policy(0x01, 2)}, 2},
        {"record 1 forbids", {Policy(0x03, 5), Policy(0x00, 0)}, 2},
        {"bit 0 with byte 4 of 1", {Policy(0x01, 1), Policy(0x01, 1)}, 1},
        {"byte 4 without bit 0", {Policy(0x02, 3), Policy(0xFE, 9)}, 1},
        {"byte 3 is not byte 4", {Policy(0x01, 1, 0x1F), Policy(0x01, 0, 2)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardPair p = Make(c.policy, true);
        ASSERT_NE(p.pair->GetCardInfo(false), nullptr);
        EXPECT_EQ(p.pair->GetSpeState(), c.state);
        EXPECT_EQ(p.pair->GetReader()->GetSpeEnabled(), c.state == 1);
        // Decided: a policy read later changes nothing.
        p.card->Store()->pinPolicy[0] = c.state == 2 ? Policy(0, 0) : Policy(0x01, 2);
        ASSERT_NE(p.pair->GetCardInfo(true), nullptr);
        EXPECT_EQ(p.pair->GetSpeState(), c.state);
        EXPECT_EQ(p.pair->GetReader()->GetSpeEnabled(), c.state == 1);
        EXPECT_EQ(p.card->OpenCount(), 0);
    }
}

TEST_F(PairWithReader, APolicyNotYetReadLeavesTheDecisionOpen) {
    const CardInfo::PinPolicy forbids[2] = {Policy(0, 0), Policy(0x01, 2)};
    CardPair p = Make(forbids, false);
    ASSERT_NE(p.pair->GetCardInfo(false), nullptr);
    EXPECT_EQ(p.pair->GetSpeState(), 0);
    EXPECT_TRUE(p.pair->GetReader()->GetSpeEnabled());
    p.card->Store()->pinPolicyPresent = true;
    ASSERT_NE(p.pair->GetCardInfo(true), nullptr);
    EXPECT_EQ(p.pair->GetSpeState(), 2);
    EXPECT_FALSE(p.pair->GetReader()->GetSpeEnabled());

    // Without a reader the decision is still taken, and nothing else.
    CardPair loose = MakePair(p.card->Store());
    ASSERT_NE(loose.pair->GetCardInfo(false), nullptr);
    EXPECT_EQ(loose.pair->GetSpeState(), 2);
}

TEST_F(PairWithReader, CardStateFromTheReader) {
    CardPair p = MakePair(NewStore());
    p.pair->SetReader(std::make_unique<Reader>(p.pair.get(), CardReader().c_str(), false, false), ReaderTypeStandard);
    const CardState state = p.pair->GetCardState();
    EXPECT_GT(state, CardStateMute);
    EXPECT_TRUE(p.pair->IsSupportedCardPresent());
    EXPECT_TRUE(m_log.Contains("ReaderCardPair::IsSupportedCardPresent() => true"));
    // The same reader without a card object: no supported card.
    p.pair->DestroyCard();
    EXPECT_FALSE(p.pair->IsSupportedCardPresent());

    CardPair empty = MakePair(NewStore());
    empty.pair->SetReader(std::make_unique<Reader>(empty.pair.get(), EmptyReader().c_str(), false, false),
                          ReaderTypeStandard);
    EXPECT_EQ(empty.pair->GetCardState(), CardStateEmpty);
    EXPECT_TRUE(m_log.Contains("ReaderCardPair::GetCardState() => CardStateEmpty"));
    EXPECT_FALSE(empty.pair->IsSupportedCardPresent());

    // A reader PC/SC does not know gives no state.
    CardPair ghost = MakePair(NewStore());
    ghost.pair->SetReader(std::make_unique<Reader>(ghost.pair.get(), "No Such Reader 00 00", false, false),
                          ReaderTypeStandard);
    EXPECT_EQ(ghost.pair->GetCardState(), CardStateUnknown);
    EXPECT_TRUE(m_log.Contains("ReaderCardPair::GetCardState() - Get reader state failed => CardStateUnknown"));
}

// The base's ReadCardFreeSpace selects the MF (P1 00, P2 04) through a
// command layer opened on the rig's software card; the free space is the
// big-endian value of the card's 85 object in the FCP it answered. A SELECT
// the card refuses keeps the value read before and reports 102.
TEST_F(PairWithReader, FreeSpaceIsReadFromTheMasterFilesFcp) {
    CardPair p = MakePair(NewStore());
    Wsc wsc(std::make_unique<CardConnectionManagerReaderName>(CardReader().c_str()), false);
    ASSERT_EQ(wsc.Open(5000, Cardloft::Core::Pcsc::ProtocolT0 | Cardloft::Core::Pcsc::ProtocolT1), 0);
    p.card->SetWsc(&wsc);
    const tolvane_testing::Bytes selectMf{0x00, 0xA4, 0x00, 0x04};
    // FCP template: descriptor (DF), identifier 3F00, free space 01 23 45.
    const tolvane_testing::Bytes fcp{0x62, 0x0C, 0x82, 0x01, 0x38, 0x83, 0x02,
                                     0x3F, 0x00, 0x85, 0x03, 0x01, 0x23, 0x45};
    tolvane_testing::Bytes answer = fcp;
    answer.insert(answer.end(), {0x90, 0x00});
    Pcsc().card.Answer(selectMf, answer);
    Pcsc().card.ClearLog();
    EXPECT_EQ(p.card->Card::ReadCardFreeSpace(), OK);
    EXPECT_EQ(p.card->CachedInfo().m_freeMemory, 0x012345u);
    EXPECT_EQ(p.pair->GetLastSCardError(), 0);
    const std::vector<tolvane_testing::Bytes> commands = Pcsc().card.Commands();
    ASSERT_EQ(commands.size(), 1u);
    const tolvane_testing::Bytes mfPath{0x00, 0xA4, 0x00, 0x04, 0x02, 0x3F, 0x00};
    ASSERT_GE(commands[0].size(), mfPath.size());
    EXPECT_TRUE(std::equal(mfPath.begin(), mfPath.end(), commands[0].begin()));

    Pcsc().card.Answer(selectMf, {0x6A, 0x82});
    EXPECT_EQ(p.card->Card::ReadCardFreeSpace(), ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(p.card->CachedInfo().m_freeMemory, 0x012345u);
    EXPECT_NE(p.pair->GetLastSCardError(), 0);
    // Later tests of the binary see the card's plain answer again.
    Pcsc().card.Answer(selectMf, {0x6D, 0x00});
    p.card->SetWsc(nullptr);
    EXPECT_EQ(p.card->OpenCount(), 0);
}

}  // namespace
