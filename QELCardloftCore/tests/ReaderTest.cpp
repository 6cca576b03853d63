// The reader: its type questions, its PC/SC state through the test
// binary's pcscd, and its registration with the process-wide watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "PcscTestSupport.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ResultCodes.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CardReader;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::Eventually;
using cardloft_testing::Pcsc;
using cardloft_testing::RecordingWinSCard;
using Clock = std::chrono::steady_clock;

// Readers are checked against a test pcscd whose card can be taken out and put back. A Reader
// stores PC/SC failures in its pair and can be given a RecordingWinSCard, through which a test
// sees its calls or replaces their results. Card changes reach it in two ways: by its own
// UpdateReaderState, or from the global g_readerWatcher, with which it registers on construction.
// The watcher therefore has to exist before the reader and is reset after each ReaderTest.
const bool kPcsc = cardloft_testing::UsePrivatePcscd();

TEST(ReaderKinds, ExtendedApduAndReaderTypes) {
    // The watcher is global; without one, the readers built below register nowhere and keep
    // registration 0.
    g_readerWatcher.reset();
    // The rows mark out the name match: the text may follow a prefix or come before a number, but
    // with one letter less ("US" for "USB") extended APDUs are supported again. The word USB
    // alone, as in the last name, has no effect.
    const struct {
        const char* name;
        bool extended;
    } names[] = {{"OMNIKEY AG Smart Card Reader USB 0", false}, {"HID OMNIKEY AG Smart Card Reader USB 01 00", false},
                 {"OMNIKEY AG Smart Card Reader USB", false},   {"OMNIKEY AG Smart Card Reader", true},
                 {"OMNIKEY AG Smart Card Reader US", true},     {"Gemalto USB Smart Card Reader 00 00", true}};
    for (const auto& c : names) {
        // The reader accepts a null pair; the name is enough for the question asked here.
        Reader reader(nullptr, c.name, false, false);
        EXPECT_EQ(reader.SupportsExtendedAPDU(), c.extended) << c.name;
        EXPECT_EQ(reader.GetRegistration(), 0u);  // no watcher
    }
    for (int type = 0; type <= 8; ++type) {
        const auto t = static_cast<ReaderType>(type);
        EXPECT_EQ(Reader::IsOperatorReader(t), type == 3 || type == 7 || type == 8) << type;
        EXPECT_EQ(Reader::IsStandardPINPadReader(t), type == 4 || type == 5) << type;
        ReaderCardPair pair;
        // IsIngenico takes no type argument and answers from the pair's reader type, so the type
        // is set on the pair first.
        pair.SetReaderType(t);
        Reader reader(&pair, "r", false, false);
        EXPECT_EQ(reader.IsIngenico(), type == 6 || type == 7) << type;
    }
    // Tags run from 1 in index order, so the feature with tag t stands at index t - 1. A new
    // object counts as not yet queried.
    ReaderFeatures features;
    for (int i = 0; i < ReaderFeatures::kCount; ++i)
        EXPECT_EQ(features.features[i].tag, i + 1);
    EXPECT_EQ(features.queried, 0);
}

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        // A test that failed halfway may have left the card out, so it is put back and awaited
        // before the next one starts.
        if (!Pcsc().vpcd.Inserted()) {
            Pcsc().vpcd.Insert();
            ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), true));
        }
    }
    // Runs while the fixture's members still exist, so the watcher is gone before the log, the
    // recorder and the pair.
    void TearDown() override { g_readerWatcher.reset(); }

    CoreLogCapture m_log;
    RecordingWinSCard m_scard;
    ReaderCardPair m_pair;
};

TEST_F(ReaderTest, StateRefreshSeesInsertionCountsAndIgnoresLowBits) {
    Reader reader(&m_pair, CardReader().c_str(), true, false, &m_scard);
    SCARD_READERSTATE* state = reader.GetReaderState(false);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->dwEventState & Pcsc::StatePresent);
    EXPECT_EQ(state->pvUserData, &reader);
    // A valid state is returned without PC/SC.
    m_scard.Clear();
    EXPECT_EQ(reader.GetReaderState(false), state);
    EXPECT_TRUE(m_scard.Calls().empty());

    // Another handle in use changes only low bits: no change.
    IWinSCard* real = GetWinSCard();
    // This connection goes through the real interface, so the use of the card comes from outside
    // the reader under test.
    int context = 0;
    int handle = 0;
    unsigned int protocol = 0;
    ASSERT_EQ(real->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context), 0);
    ASSERT_EQ(real->SCardConnect(context, CardReader().c_str(), Pcsc::ShareShared, 3, &handle, &protocol), 0);
    // Starts as true, so the false below must have been written by the call.
    bool changed = true;
    EXPECT_EQ(reader.UpdateReaderState(&changed), 0);
    EXPECT_FALSE(changed);
    // The pointer taken at the start shows the new bits, so a refresh updates the same state
    // object in place. It also proves that the low bits did change while no card change was
    // reported.
    EXPECT_TRUE(state->dwEventState & 0x100);  // SCARD_STATE_INUSE
    real->SCardDisconnect(handle, Pcsc::LeaveCard);
    real->SCardReleaseContext(context);

    // Out and in again: the event count moved.
    Pcsc().vpcd.Remove();
    // Waiting for the removal keeps the two steps apart; put back too quickly, the card might
    // never be seen as gone.
    ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), false));
    Pcsc().vpcd.Insert();
    ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), true));
    // The card is present before and after, so the present bit alone could not show that it had
    // been exchanged.
    EXPECT_EQ(reader.UpdateReaderState(&changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(reader.GetCardChanged());
    EXPECT_TRUE(m_log.Contains("| Reader::UpdateReaderState(), EventState: "));
    EXPECT_EQ(m_pair.GetLastSCardError(), 0);
}

TEST_F(ReaderTest, FailingEstablishGives102AndRecordsTheCode) {
    Reader reader(&m_pair, CardReader().c_str(), false, false, &m_scard);
    // The replaced result serves the two calls that follow. When the ghost reader's turn comes,
    // establishing works again and its error comes from the status call.
    m_scard.Replace("SCardEstablishContext", Pcsc::NoService, 2);
    bool changed = false;
    EXPECT_EQ(reader.UpdateReaderState(&changed), ERR_SCARD_FCE_FAILED);
    // After a failed refresh there is no valid state to hand out, so callers have to expect null.
    EXPECT_EQ(reader.GetReaderState(false), nullptr);
    EXPECT_EQ(m_pair.GetLastSCardError(), Pcsc::NoService);
    // An unknown reader fails the status call itself.
    Reader ghost(&m_pair, "No Such Reader 00 00", false, false, &m_scard);
    EXPECT_EQ(ghost.UpdateReaderState(&changed), ERR_SCARD_FCE_FAILED);
    // Both failures return ERR_SCARD_FCE_FAILED; the PC/SC code kept in the pair is what tells a
    // stopped service from an unknown reader.
    EXPECT_EQ(m_pair.GetLastSCardError(), Pcsc::UnknownReader);
    EXPECT_TRUE(m_log.Contains("| Reader::UpdateReaderState() => 80100009"));
}

TEST_F(ReaderTest, WatcherTellsTheReaderItsCardWentAndANewCardRenewsTheWatch) {
    // Has to come before the reader, which registers in its constructor and gets the first
    // registration number, 1.
    g_readerWatcher.emplace();
    auto reader = std::make_unique<Reader>(&m_pair, CardReader().c_str(), false, false, &m_scard);
    EXPECT_EQ(reader->GetRegistration(), 1u);
    ASSERT_TRUE(Eventually([&] { return m_log.Contains("| Adding watch for reader " + CardReader()); }));
    // The log record shows that the watch is being added; the pause leaves time for it to be in
    // place before the card is removed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The first refresh counts the insertions so far as a change; the
    // second sees none.
    bool changed = false;
    ASSERT_EQ(reader->UpdateReaderState(&changed), 0);
    EXPECT_TRUE(changed);
    ASSERT_EQ(reader->UpdateReaderState(&changed), 0);
    EXPECT_FALSE(changed);
    // The flag is down before the removal, and no refresh is called until it rises, so the change
    // below can only come from the watcher.
    EXPECT_FALSE(reader->GetCardChanged());
    Pcsc().vpcd.Remove();
    ASSERT_TRUE(Eventually([&] { return reader->GetCardChanged(); }));
    Pcsc().vpcd.Insert();
    ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), true));
    reader->NewCardConstructed();
    EXPECT_EQ(reader->GetRegistration(), 1u);  // still registered

    // The reader gone from the watcher's view: the destructor asks nothing.
    Reader::OnReaderDisconnected(reader.get());
    EXPECT_EQ(reader->GetRegistration(), 0u);
    const int before = m_log.CountOf("| Checking if thread is alive");
    reader.reset();
    EXPECT_EQ(m_log.CountOf("| Checking if thread is alive"), before);
}

}  // namespace
