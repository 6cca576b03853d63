// The reader/card pair over an in-memory test card: the change check before
// and the change record after the forwarded card operations (seen in the
// card's call record and in a second pair's detector), the card information
// with the detector and the secure-PIN-entry decision, the file-storage
// limits, the default container, and the life of the pair. Runs in a
// private /dev/shm.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <vector>

#include "CoreTestSupport.h"
#include "PairTestSupport.h"
#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/PinCache.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ResultCodes.h"
#include "tolvane_testing/common/PrivateDevShm.h"

namespace {

// These tests drive ReaderCardPair objects over a TestCard whose contents live in a shared
// TestCardStore, so two pairs made from one store behave like two users of the same card. A pair
// announces and notices changes through its detector, which it gets once the card number has been
// read, by GetCardInfo, LoadCardNumber32 or the first change record. Results are judged by the
// card's call record, the store's contents and the captured log. A test that locks a pair unlocks
// it again before ExpectIdle looks at it. The constant is set during static initialisation, ahead
// of the tests, and SetUp skips when it is false.
const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();

using namespace Cardloft::Core;
using cardloft_testing::CardPair;
using cardloft_testing::ChangeDetection;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::ForwarderRow;
using cardloft_testing::ForwarderRows;
using cardloft_testing::kCardNumber;
using cardloft_testing::MakePair;
using cardloft_testing::NewStore;
using cardloft_testing::NoCardValue;
using tolvane_testing::TestCard;
using tolvane_testing::TestCardStore;

// Value-initialised type for containers whose type plays no part in the test.
const CardObjectType kType{};

// The tests count log records by these texts, so a change of wording in the pair's code has to be
// made here as well.
constexpr const char* kChangeLog = "Card changes detected, invalidating card cache";
constexpr const char* kNotifyFailed =
    "Attempted to notify about card changes, but was not able to get card number or card change detector";
// The 16 kB in this text are 16384 bytes; FileStorageSizeLimits tries that size and one byte more.
constexpr const char* kTooLarge =
    "ReaderCardPair::CreateFileStorage() : The maximum file size that can be stored to card's data store is 16 kB";

// gtest builds a new fixture object for each test, so m_log and the counts taken from it belong to
// one test alone.
class PairTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so change detection is not started outside the
        // private directory and the test body does not run.
        if (!kPrivateShm)
            GTEST_SKIP() << tolvane_testing::PrivateDevShmProblem();
        ChangeDetection::Start();
    }
    // gtest calls TearDown after a skipped SetUp too, so Stop can run without a Start before it.
    void TearDown() override { ChangeDetection::Stop(); }

    // Every test leaves its pairs unlocked and their cards closed.
    static void ExpectIdle(const CardPair& p) {
        EXPECT_EQ(p.pair->GetLockCount(), 0);
        // A CardPair may have no card to ask, and then only the lock count is checked.
        if (p.card) {
            EXPECT_EQ(p.card->OpenCount(), 0);
        }
    }

    CoreLogCapture m_log;
};

// Invalidation is lazy: the second pair only announces its change, and the first pair finds out at
// its own next card operation. The test follows one change through the container list, the PIN
// cache and the log.
TEST_F(PairTest, ASecondPairsChangeEmptiesTheFirstPairsCacheOnce) {
    auto store = NewStore();
    CardPair first = MakePair(store);
    first.pair->Lock();
    // Locking reads nothing from the card, so there is no card number yet and no detector.
    EXPECT_EQ(first.pair->GetCardChangeDetector(), nullptr);
    // Reading the card information brings the card number, and with it the detector that the first
    // pair needs to notice the later change.
    CardInfo* info = first.pair->GetCardInfo(false);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->m_cardNumber), kCardNumber);
    ASSERT_NE(first.pair->GetCardChangeDetector(), nullptr);
    // Fills the first pair's list cache, so a later rise of ListReads from 1 to 2 can only come
    // from an invalidation.
    ASSERT_NE(first.pair->GetCardContainerList(false), nullptr);
    EXPECT_EQ(first.card->ListReads(), 1);
    // A cached PIN is put in place to show that a foreign change empties the PIN cache along with
    // the card data.
    const unsigned char pin[] = {'1', '2', '3', '4', '5', '6'};
    ASSERT_EQ(first.pair->GetPinCache()->Write(pin, sizeof(pin)), OK);

    // Another pair of the same card adds a container; its detector comes
    // from the card number it reads while the card is open.
    CardPair second = MakePair(store);
    second.pair->Lock();
    // The card has to be open while the container is created: on a closed card LoadCardNumber32
    // fails, and the change could not be announced.
    ASSERT_EQ(second.pair->Open(), OK);
    CardContainerRecord* created = nullptr;
    ASSERT_EQ(second.pair->CreateContainer(L"Signing", 0, CardObjectType{}, &created, false), OK);
    second.pair->Close();
    ASSERT_NE(second.pair->GetCardChangeDetector(), nullptr);
    second.pair->Unlock();
    // Still 0: the second pair does not treat its own change as foreign, and the first pair has
    // not looked yet.
    EXPECT_EQ(m_log.Count(kChangeLog), 0u);

    // The argument false accepts cached data, yet the pending change forces a reread, which finds
    // the one container added by the second pair.
    List<CardContainerRecord>* list = first.pair->GetCardContainerList(false);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(m_log.Count(kChangeLog), 1u);
    EXPECT_EQ(first.card->ListReads(), 2);
    EXPECT_EQ(list->GetCount(), 1);
    unsigned char buffer[16];
    unsigned int size = sizeof(buffer);
    // The PIN written above is gone, so the user's PIN has to be entered again after a foreign
    // change.
    EXPECT_EQ(first.pair->GetPinCache()->Read(buffer, &size), ERR_PIN_CACHE_EMPTY);

    // Nothing changed since: no second invalidation, no reread.
    ASSERT_NE(first.pair->GetCardContainerList(false), nullptr);
    EXPECT_EQ(m_log.Count(kChangeLog), 1u);
    EXPECT_EQ(first.card->ListReads(), 2);
    first.pair->Unlock();
    ExpectIdle(first);
    ExpectIdle(second);
}

// What a forwarder row needs: a first pair with a detector and cached lists
// holding one record of each kind, and a second pair of the same card that
// has announced a change the first pair has not seen yet.
struct Rig : cardloft_testing::PairRecords {
    // Members are initialised in the order of declaration, so the store has to stand before the
    // two pairs that are made from it.
    std::shared_ptr<TestCardStore> store = NewStore();
    CardPair a = MakePair(store);
    CardPair b = MakePair(store);

    Rig() {
        // The records go straight to the card and not through the pair, so filling announces no
        // change.
        Fill(*a.card);
        a.pair->Lock();
        // The first pair has its detector before the second one announces, which leaves the
        // announcement pending when a row runs.
        a.pair->GetCardInfo(false);
        b.pair->Lock();
        b.pair->GetCardInfo(false);
        b.pair->NotifyAboutCardChanges();
        // Drops the calls made by the preparation, so the counts in a test belong to the row's
        // call alone.
        a.card->ClearCalls();
    }
    // Releasing the locks here also covers a test that an ASSERT leaves early.
    ~Rig() {
        a.pair->Unlock();
        b.pair->Unlock();
    }
    // Asks the second pair's detector, which does not report that pair's own announcement from the
    // constructor. A true answer therefore means that the first pair recorded a change.
    bool SecondSeesChange() { return b.pair->GetCardChangeDetector()->HasCardChanged(); }
};

// Each row states whether its forwarder checks for foreign changes, rereads the free space and
// records a change of its own. The flags are compared in both directions, so an extra step fails
// the test just as a left-out one does.
TEST_F(PairTest, ForwardersCheckReadFreeSpaceAndRecordAsTheirRowSays) {
    for (const ForwarderRow& row : ForwarderRows()) {
        SCOPED_TRACE(row.name);
        // A new rig for each row, since a row that checks uses up the pending change and one that
        // records leaves a new one.
        Rig rig;
        const long result = row.call(*rig.a.pair, rig);
        const auto& calls = rig.a.card->Calls();
        ASSERT_FALSE(calls.empty());
        // The card's slot was reached, under the caller's lock level.
        const auto reached =
            std::find_if(calls.begin(), calls.end(), [&](const TestCard::Call& c) { return c.slot == row.slot; });
        // Has to stop the test here, because the next line dereferences the iterator.
        ASSERT_NE(reached, calls.end());
        // Level 1 is the single Lock taken by the rig: the card is called with the lock held, and
        // the forwarder has added no level of its own at that point.
        EXPECT_EQ(reached->lockLevel, 1);
        // The rig always has a foreign change pending, so a forwarder that checks invalidates
        // exactly once and one that does not leaves the cache alone.
        EXPECT_EQ(rig.a.card->CountOf(TestCard::kInvalidateCardData), row.check ? 1 : 0);
        // Only changing operations are held to OK here; the results of the other rows are not
        // compared.
        if (row.record) {
            EXPECT_EQ(result, OK);
        }
        EXPECT_EQ(rig.a.card->CountOf(TestCard::kReadCardFreeSpace), row.freeSpace ? 1 : 0);
        EXPECT_EQ(rig.SecondSeesChange(), row.record);
        EXPECT_EQ(rig.a.card->OpenCount(), 0);
    }
}

// Free space and change record belong to a successful change only. After a failure other pairs
// must not be told to drop caches that are still right.
TEST_F(PairTest, AFailedChangePassesUnchangedWithoutFreeSpaceOrRecord) {
    for (const ForwarderRow& row : ForwarderRows()) {
        // Rows that never record have nothing to hold back on failure.
        if (!row.record)
            continue;
        SCOPED_TRACE(row.name);
        Rig rig;
        // The card itself refuses the operation, so the error has to travel from the card through
        // the forwarder to the caller.
        rig.a.card->SetResult(row.slot, ERR_OPERATION_FAILED);
        EXPECT_EQ(row.call(*rig.a.pair, rig), ERR_OPERATION_FAILED);
        EXPECT_EQ(rig.a.card->CountOf(TestCard::kReadCardFreeSpace), 0);
        EXPECT_FALSE(rig.SecondSeesChange());
    }
}

TEST_F(PairTest, WithoutACardForwardersAnswerTheirNoCardValueAndRecordNothing) {
    Rig rig;  // records to pass; the pair below never reaches them
    for (const ForwarderRow& row : ForwarderRows()) {
        SCOPED_TRACE(row.name);
        ReaderCardPair empty;
        EXPECT_TRUE(empty.IsNullPrivateMemberCard());
        // The answer for a missing card differs by forwarder, so the row names the kind and
        // NoCardValue turns it into the number.
        EXPECT_EQ(row.call(empty, rig), NoCardValue(row.noCard));
        EXPECT_EQ(empty.GetCardChangeDetector(), nullptr);
    }
    // The forwarders turn back before the notification step; otherwise each recording row would
    // log that it has neither number nor detector.
    EXPECT_EQ(m_log.Count(kNotifyFailed), 0u);
    EXPECT_FALSE(rig.SecondSeesChange());
    ReaderCardPair empty;
    FreeSlotCount count{7, 7};
    EXPECT_EQ(empty.GetFreeEsignSlotCount(CardKeyTypeRsa2048, count), ERR_CARD_NOT_PRESENT);
    EXPECT_EQ(empty.GetCardInfo(false), nullptr);
    EXPECT_EQ(std::get<int>(empty.LoadCardNumber32()), ERR_CARD_NOT_PRESENT);
    EXPECT_EQ(empty.SetAsDefaultContainer(rig.container), ERR_CARD_NOT_PRESENT);
}

TEST_F(PairTest, FileStorageSizeLimits) {
    // One byte more than 16 * 1024 = 16384, so the same buffer serves both sides of the limit.
    const std::vector<unsigned char> content(16385, 0x5A);
    CardPair p = MakePair(NewStore());
    p.pair->Lock();
    p.pair->GetCardInfo(false);
    CardFileStorageRecord* out = nullptr;

    // Exactly 16384 bytes are still accepted: the limit is inclusive.
    CardFileStorage atLimit(content.data(), 16384);
    EXPECT_EQ(p.pair->CreateFileStorage(L"limit", 0, 0, &atLimit, &out, false), OK);
    EXPECT_EQ(m_log.Count(kTooLarge), 0u);

    CardFileStorage overLimit(content.data(), 16385);
    // Forgets the successful creation above, so the zero counts below show that the refused
    // contents never reached the card.
    p.card->ClearCalls();
    EXPECT_EQ(p.pair->CreateFileStorage(L"over", 0, 0, &overLimit, &out, false), ERR_CARD_NO_MEMORY);
    EXPECT_EQ(m_log.Count(kTooLarge), 1u);
    EXPECT_EQ(p.card->CountOf(TestCard::kCreateFileStorage), 0);

    // Less free space than the content: refused before the card, no record.
    p.card->Store()->freeMemory = 1000;
    // The argument true forces a fresh read; the pair then compares with the 1000 bytes just set
    // in the store and not with an earlier value.
    p.pair->GetCardInfo(true);
    CardFileStorage small(content.data(), 1001);
    EXPECT_EQ(p.pair->CreateFileStorage(L"small", 0, 0, &small, &out, false), ERR_CARD_NO_MEMORY);
    // Both refusals return ERR_CARD_NO_MEMORY, and only the log tells them apart. The count stays
    // at 1 because a lack of free space does not log the 16 kB message.
    EXPECT_EQ(m_log.Count(kTooLarge), 1u);
    EXPECT_EQ(p.card->CountOf(TestCard::kCreateFileStorage), 0);
    // Content may fill the free space completely: with 1000 bytes free, 1001 are refused and 1000
    // are accepted.
    CardFileStorage fits(content.data(), 1000);
    EXPECT_EQ(p.pair->CreateFileStorage(L"fits", 0, 0, &fits, &out, false), OK);
    p.pair->Unlock();
    ExpectIdle(p);
}

TEST_F(PairTest, AnUnreadableCardNumberKeepsTheSuccessAndLogsTheError) {
    CardPair p = MakePair(NewStore(""));
    p.pair->Lock();
    ASSERT_EQ(p.pair->Open(), OK);
    CardContainerRecord* out = nullptr;
    // The container is already on the card when the announcement fails, so the caller gets OK and
    // the failure appears only in the log. Returning an error here would invite a second creation.
    EXPECT_EQ(p.pair->CreateContainer(L"One", 0, kType, &out, false), OK);
    p.pair->Close();
    EXPECT_EQ(p.pair->GetCardChangeDetector(), nullptr);
    EXPECT_EQ(m_log.Count(kNotifyFailed), 1u);
    // With the card closed the card classes cannot read the number either.
    CardPair closed = MakePair(NewStore());
    // This pair is locked but never opened. The test card creates the container all the same, and
    // only the read of the card number for the detector fails.
    closed.pair->Lock();
    EXPECT_EQ(closed.pair->CreateContainer(L"Two", 0, kType, &out, false), OK);
    EXPECT_EQ(m_log.Count(kNotifyFailed), 2u);
    p.pair->Unlock();
    closed.pair->Unlock();
    ExpectIdle(p);
    ExpectIdle(closed);
}

TEST_F(PairTest, LoadCardNumberGivesTheDetectorOnce) {
    CardPair p = MakePair(NewStore());
    // A failed read returns the error code and leaves the pair without a detector, so a later call
    // can try again.
    EXPECT_EQ(std::get<int>(p.pair->LoadCardNumber32()), ERR_CARD_NOT_OPEN);
    EXPECT_EQ(p.pair->GetCardChangeDetector(), nullptr);
    ASSERT_EQ(p.pair->Open(), OK);
    const auto number = std::get<0>(p.pair->LoadCardNumber32());
    EXPECT_EQ(std::string(number.begin(), number.end()), kCardNumber);
    CardChangeDetector* detector = p.pair->GetCardChangeDetector();
    ASSERT_NE(detector, nullptr);
    (void)p.pair->LoadCardNumber32();
    // The second load keeps the existing object, so a detector pointer taken earlier stays valid
    // until the card is destroyed.
    EXPECT_EQ(p.pair->GetCardChangeDetector(), detector);
    p.pair->Close();
    // DestroyCard takes the detector and the decision with the card.
    p.pair->DestroyCard();
    EXPECT_EQ(p.pair->GetCardChangeDetector(), nullptr);
    EXPECT_EQ(p.pair->GetSpeState(), 0);
    EXPECT_TRUE(m_log.Contains("ReaderCardPair::DestroyCard()"));
}

TEST_F(PairTest, CardInformationTheCardCannotGiveLeavesThePairAsItWas) {
    auto store = NewStore();
    // With the policy present, the undecided state after the failed read below is due to the
    // failure and not to a missing policy.
    store->pinPolicyPresent = true;
    CardPair p = MakePair(store);
    p.card->SetResult(TestCard::kGetCardInfo, ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(p.pair->GetCardInfo(false), nullptr);
    EXPECT_EQ(p.pair->GetCardChangeDetector(), nullptr);
    EXPECT_EQ(p.pair->GetSpeState(), 0);
    // The same call now succeeds and takes both steps that the failure left out, creating the
    // detector and deciding on secure PIN entry (state 0 becomes 1).
    p.card->ClearResult(TestCard::kGetCardInfo);
    ASSERT_NE(p.pair->GetCardInfo(false), nullptr);
    EXPECT_NE(p.pair->GetCardChangeDetector(), nullptr);
    EXPECT_EQ(p.pair->GetSpeState(), 1);
    ExpectIdle(p);
}

// Default-container flag (0x04) on three containers.
class DefaultContainer : public PairTest {
protected:
    void SetUp() override {
        PairTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // preparation would go on.
        if (IsSkipped())
            return;
        TestCard& card = *m_p.card;
        // The containers are created on the card directly, so the pair has announced nothing and
        // still has no detector. A and C carry the default flag 0x04, C together with another bit;
        // B and Target do not carry it.
        card.CreateContainer(L"A", 0x04, kType, &m_first, false);
        card.CreateContainer(L"B", 0x01, kType, &m_plain, false);
        card.CreateContainer(L"C", 0x05, kType, &m_second, false);
        card.CreateContainer(L"Target", 0x02, kType, &m_target, false);
        card.ClearCalls();
        m_p.pair->Lock();
    }
    void TearDown() override {
        // After a skipped SetUp the lock was never taken, and then there is none to release.
        if (m_p.pair->GetLockCount())
            m_p.pair->Unlock();
        ExpectIdle(m_p);
        PairTest::TearDown();
    }
    // Reads the flags from the store, in creation order, to show what reached the card and not
    // what the records in memory say.
    std::vector<uint32_t> StoredFlags() const {
        std::vector<uint32_t> flags;
        for (const auto& r : m_p.card->Store()->containers)
            flags.push_back(r.m_attr.m_flags);
        return flags;
    }
    // The card calls in the order they were made, for tests in which the order itself matters.
    std::vector<int> Slots() const {
        std::vector<int> slots;
        for (const auto& c : m_p.card->Calls())
            slots.push_back(c.slot);
        return slots;
    }

    CardPair m_p = MakePair(NewStore());
    CardContainerRecord* m_first = nullptr;
    CardContainerRecord* m_plain = nullptr;
    CardContainerRecord* m_second = nullptr;
    CardContainerRecord* m_target = nullptr;
};

TEST_F(DefaultContainer, BothDefaultsLoseTheFlagInListOrderBeforeTheTargetGainsIt) {
    EXPECT_EQ(m_p.pair->SetAsDefaultContainer(m_target), OK);
    // Only bit 0x04 moves: A goes from 0x04 to 0x00, C from 0x05 to 0x01 and Target from 0x02 to
    // 0x06. B stays at 0x01.
    EXPECT_EQ(StoredFlags(), (std::vector<uint32_t>{0x00, 0x01, 0x01, 0x06}));
    using T = TestCard;
    // The first change record reads the card number for the pair's detector.
    EXPECT_EQ(Slots(), (std::vector<int>{T::kOpen, T::kGetCardContainerList, T::kUpdateContainer, T::kLoadCardNumber32,
                                         T::kUpdateContainer, T::kUpdateContainer, T::kClose}));
    EXPECT_NE(m_p.pair->GetCardChangeDetector(), nullptr);
    EXPECT_EQ(m_p.pair->SetAsDefaultContainer(nullptr), ERR_INVALID_PARAMETER);
}

TEST_F(DefaultContainer, AFailingUpdateStopsTheWalkAndTheCardIsClosed) {
    // Makes the first update fail, the one that should take the flag from A.
    m_p.card->SetResult(TestCard::kUpdateContainer, ERR_CARD_ACCESS_DENIED);
    EXPECT_EQ(m_p.pair->SetAsDefaultContainer(m_target), ERR_CARD_ACCESS_DENIED);
    EXPECT_EQ(m_p.card->CountOf(TestCard::kUpdateContainer), 1);
    EXPECT_EQ(m_p.card->CountOf(TestCard::kClose), 1);
    // Nothing was written, and the target did not gain the flag after the failure, so the old
    // defaults remain in force. The caller gets the update's error even though the Close follows
    // it.
    EXPECT_EQ(StoredFlags(), (std::vector<uint32_t>{0x04, 0x01, 0x05, 0x02}));
    // An Open that fails is returned at once; there is nothing to close.
    m_p.card->ClearCalls();
    m_p.card->SetResult(TestCard::kOpen, ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(m_p.pair->SetAsDefaultContainer(m_target), ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(Slots(), (std::vector<int>{TestCard::kOpen}));
}

TEST_F(PairTest, KeypadOperationsAndTheLastPcscError) {
    ReaderCardPair pair;
    // A row expects true only if reader type, authApdu and the pair of id and type all fit. Id 1
    // with type 1 is supported in the third row, but not on a reader with authApdu off, nor on
    // ReaderTypeScmSPRx32 with it on. For id 2 on the first reader, type 3 is supported and type 1
    // is not.
    struct Case {
        ReaderType reader;
        bool authApdu;
        int id;
        int type;
        bool expected;
    } cases[] = {
        {ReaderTypeIngenicoiHC600ClientSlot0, true, 2, 3, true},
        {ReaderTypeIngenicoiHC600ClientSlot0, true, 2, 1, false},
        {ReaderTypeIngenicoiHC600ClientSlot0, true, 1, 1, true},
        {ReaderTypeIngenicoiHC600ClientSlot0, true, 1, 7, true},
        {ReaderTypeIngenicoiHC600ClientSlot0, true, 1, 0, false},
        {ReaderTypeIngenicoiHC600ClientSlot0, true, 3, 2, true},
        {ReaderTypeIngenicoiHC600ClientSlot0, true, 4, 3, false},
        {ReaderTypeOperatorIngenicoiHCClientSlot1, true, 2, 3, true},
        {ReaderTypeOperatorIngenicoiHCClientSlot1, false, 1, 1, false},
        {ReaderTypeScmSPRx32, true, 1, 1, false},
        {ReaderTypeScmSPRx32, true, 2, 3, false},
    };
    for (const Case& c : cases) {
        pair.SetReaderType(c.reader);
        pair.SetAuthAPDUEnabled(c.authApdu);
        EXPECT_EQ(pair.IsCommandHWSupported(static_cast<CardAuthId>(c.id), static_cast<CardAuthType>(c.type)),
                  c.expected)
            << c.reader << " " << c.authApdu << " " << c.id << " " << c.type;
        // The dialog action is the same for supported and unsupported rows, so it does not depend
        // on the answer above.
        EXPECT_EQ(pair.GetDlgAction(static_cast<CardAuthId>(c.id), static_cast<CardAuthType>(c.type)), 10);
    }
    // The pair has no reader object; the answer comes from the type set by SetReaderType alone.
    for (int type = 0; type <= 8; ++type) {
        pair.SetReaderType(static_cast<ReaderType>(type));
        EXPECT_EQ(pair.IsOperatorReader(), type == 3 || type == 7 || type == 8) << type;
    }
    EXPECT_EQ(pair.GetLastSCardError(), 0);
    // The code is above the largest int, so it is kept as a negative number and compared through
    // the same cast.
    pair.SetLastSCardError(static_cast<int>(0x80100069u));
    // A success code does not clear an earlier error, so the last real PC/SC failure can still be
    // read after later calls succeed.
    pair.SetLastSCardError(0);
    EXPECT_EQ(pair.GetLastSCardError(), static_cast<int>(0x80100069u));
    // No reader: the state is unknown, with the Error record.
    EXPECT_EQ(pair.GetCardState(), CardStateUnknown);
    EXPECT_TRUE(m_log.Contains("ReaderCardPair::GetCardState() - Reader object not exists => CardStateUnknown"));
    EXPECT_FALSE(pair.IsSupportedCardPresent());
}

TEST_F(PairTest, CacheExpiryFollowsTheConfiguredTimeout) {
    ReaderCardPair pair;
    // A new pair counts as expired until its first UpdateCacheExpiration, so nothing cached is
    // relied on before a time has been set.
    EXPECT_TRUE(pair.IsCacheExpired());  // never set
    pair.UpdateCacheExpiration();
    // Holds as long as the configured timeout is longer than the moment between these two calls.
    EXPECT_FALSE(pair.IsCacheExpired());
    EXPECT_TRUE(m_log.Contains("ReaderCardPair::IsCacheExpired() => false"));
    EXPECT_TRUE(m_log.Contains("ReaderCardPair::IsCacheExpired() => true"));
}

// A card whose destructor looks back into its pair, as card classes may.
class ReachingBackCard : public TestCard {
public:
    // Both values start as false, so the test also fails if the card's destructor never runs.
    struct Seen {
        bool cardGone = false;
        bool pinCacheGone = false;
    };
    ReachingBackCard(ReaderCardPair* pair, Seen& seen) : TestCard(CardTypeStarcos37, pair), m_seen(seen) {}
    ~ReachingBackCard() override {
        // This runs while the pair is deleting the card. GetCard must already give null, or code
        // called from a card destructor could reach a half-destroyed object.
        m_seen.cardGone = m_pair->GetCard() == nullptr;
        m_seen.pinCacheGone = m_pair->GetPinCache() == nullptr;
    }

private:
    // A reference to the test's own variable, which has to outlive the card because it is written
    // in the destructor and read afterwards.
    Seen& m_seen;
};

TEST_F(PairTest, DestroyingAPairReleasesItsLockLevelsAndNullsWhatItDeleted) {
    // Declared ahead of the pair, so it still exists if the pair is destroyed only at the end of
    // the test.
    ReachingBackCard::Seen seen;
    auto pair = std::make_unique<ReaderCardPair>();
    pair->SetCard(std::make_unique<ReachingBackCard>(pair.get(), seen), CardTypeStarcos37);
    pair->SetReader(std::make_unique<Reader>(pair.get(), "Test Reader 00 00", false, false), ReaderTypeStandard);
    // Two levels are taken and never released by the test, which leaves both to the pair's
    // destructor.
    pair->Lock();
    pair->Lock();
    EXPECT_EQ(pair->GetLockCount(), 2);
    // Another thread can take the lock only after both levels are gone.
    pair.reset();
    EXPECT_TRUE(seen.cardGone);
    EXPECT_TRUE(seen.pinCacheGone);
    EXPECT_TRUE(m_log.Contains("ReaderCardPair::DestroyReader()"));
    EXPECT_TRUE(m_log.Contains("ReaderCardPair::DestroyCard()"));
}

TEST_F(PairTest, CopyCachedDataBetweenPairsNeedsBothCards) {
    auto store = NewStore();
    CardPair source = MakePair(store);
    CardPair target = MakePair(store);
    // Fills the source's caches with both kinds of data that are looked for in the copies below.
    source.pair->GetCardInfo(false);
    source.pair->GetCardContainerList(false);
    ReaderCardPair empty;
    // A missing card on either side, or a null source pair, gives false and not a crash.
    EXPECT_FALSE(target.pair->CopyCachedDataFrom(&empty));
    EXPECT_FALSE(empty.CopyCachedDataFrom(source.pair.get()));
    // The cast gives the null the type of a pair pointer, which picks the variant that takes a
    // pair.
    EXPECT_FALSE(target.pair->CopyCachedDataFrom(static_cast<ReaderCardPair*>(nullptr)));
    EXPECT_FALSE(empty.CopyCachedDataTo(source.card));
    EXPECT_TRUE(target.pair->CopyCachedDataFrom(source.pair.get()));
    // The target never read the list itself, so a valid list can only have come from the source's
    // cache.
    EXPECT_TRUE(target.card->ContainerListValid());
    CardPair third = MakePair(store);
    EXPECT_TRUE(source.pair->CopyCachedDataTo(third.card));
    EXPECT_TRUE(third.card->InfoValid());
    ExpectIdle(source);
    ExpectIdle(target);
    ExpectIdle(third);
}

}  // namespace
