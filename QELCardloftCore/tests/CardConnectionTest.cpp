// Card connections through the test binary's pcscd: deadlines, another
// process (pyscard) holding the card exclusively or in a transaction,
// another handle resetting the card, and the order in which connections
// close, read from a recording interface and the software card's log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "PcscTestSupport.h"
#include "QELCardloftCore/CardConnection.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CardHolder;
using cardloft_testing::CardReader;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::Eventually;
using cardloft_testing::Pcsc;
using cardloft_testing::RecordingWinSCard;
using cardloft_testing::ScardCall;
using Clock = std::chrono::steady_clock;

// Runs connection managers against a real pcscd and plays the rival through a second path. A
// manager gets the fixture's recording interface m_scard, while competing handles use
// GetWinSCard() directly, so their calls stay out of the recorded counts. A test opens, splits the
// result with Take or Code, then compares the recorded calls, the card's reset count and the
// captured log. The daemon and the software card outlive a single test, so SetUp puts the card
// back and clears its log first.
const bool kPcsc = cardloft_testing::UsePrivatePcscd();
constexpr unsigned int kProtocols = Pcsc::ProtocolT0 | Pcsc::ProtocolT1;

// Measured on a steady clock, so a change of the system time cannot bend the bounds; the cast cuts
// off fractions, so 999.9 ms counts as 999.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Moves the connection out of the result, so the test owns it and decides with reset() when it
// closes. An error gives null, which the callers assert on before they print Code.
std::unique_ptr<CardConnection> Take(CardConnectionResult& result) {
    if (result.index() != 0)
        return nullptr;
    return std::move(qelstd::get<0>(result));
}

// A connection maps to 0, the PC/SC success value, so a test that expects an error code also fails
// when Open unexpectedly succeeds.
int Code(const CardConnectionResult& result) {
    return result.index() == 1 ? qelstd::get<1>(result) : 0;
}

// The managers are locals of the test bodies and hold a plain pointer to m_scard; as a fixture
// member it outlives them.
class CardConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        // A test may leave the reader empty, as the removal test does, so the card is inserted
        // again on demand. pcscd notices an insertion with a delay, hence the wait before a test
        // connects.
        if (!Pcsc().vpcd.Inserted()) {
            Pcsc().vpcd.Insert();
            ASSERT_TRUE(Pcsc().rig.WaitForCard(CardReader(), true));
        }
        // The tests expect absolute reset counts, such as 1 after one ReOpen, so the log has to
        // start empty, after the insertion above.
        Pcsc().card.ClearLog();
    }

    RecordingWinSCard m_scard;
    CoreLogCapture m_log;
};

// With no time left Open gives up before connecting. The manager is still alive when the release
// is counted, so Open itself has to give the context back, not the manager's destructor.
TEST_F(CardConnectionTest, ZeroTimeoutMakesNoConnectAttempt) {
    CardConnectionManagerReaderName manager(CardReader().c_str(), &m_scard);
    CardConnectionResult result = manager.Open(0, kProtocols);
    EXPECT_EQ(Code(result), Pcsc::Timeout);
    EXPECT_EQ(m_scard.Count("SCardConnect"), 0);
    EXPECT_EQ(m_scard.Count("SCardReleaseContext"), 1);
}

TEST_F(CardConnectionTest, ByNameConnectionHoldsATransactionAndResetsTheCardOnClose) {
    // Another handle, connected first (pcscd holds a connect back while a
    // transaction runs).
    int context = 0;
    int other = 0;
    unsigned int protocol = 0;
    // The rival handle goes through the real interface; otherwise its calls would be mixed into
    // the exact counts and positions checked below.
    IWinSCard* real = GetWinSCard();
    ASSERT_EQ(real->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context), 0);
    ASSERT_EQ(real->SCardConnect(context, CardReader().c_str(), Pcsc::ShareShared, kProtocols, &other, &protocol), 0);

    CardConnectionManagerReaderName manager(CardReader().c_str(), &m_scard);
    CardConnectionResult result = manager.Open(15000, kProtocols);
    std::unique_ptr<CardConnection> connection = Take(result);
    ASSERT_TRUE(connection) << std::hex << Code(result);
    EXPECT_EQ(connection->GetReaderName(), CardReader());
    EXPECT_EQ(connection->GetActiveProtocol(), Pcsc::ProtocolT1);
    EXPECT_EQ(m_scard.Count("SCardBeginTransaction"), 1);

    // The other handle cannot begin a transaction while this one is open.
    auto blocked = real->SCardBeginTransactionAsync(other);
    // A timeout status means the rival's call is still pending after 300 ms; the same future is
    // read again once the connection is closed.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    EXPECT_EQ(connection->ReOpen(), 0);
    EXPECT_EQ(Pcsc().card.Resets(), 1);

    // Emptied just before closing, so the list below holds the calls of the close alone and can be
    // checked by position.
    m_scard.Clear();
    connection.reset();
    const std::vector<ScardCall> calls = m_scard.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "SCardEndTransaction");
    // The transaction ends without touching the card and the disconnect does the reset, so closing
    // adds one reset, from 1 to 2, and not two.
    EXPECT_EQ(calls[0].mode, Pcsc::LeaveCard);
    EXPECT_EQ(calls[1].name, "SCardDisconnect");
    EXPECT_EQ(calls[1].mode, Pcsc::ResetCardDisposition);
    EXPECT_EQ(calls[2].name, "SCardReleaseContext");
    EXPECT_EQ(Pcsc().card.Resets(), 2);

    // Now the other handle's call returns: the card was reset under it.
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blocked.get().GetResult(), Pcsc::ResetCard);
    real->SCardDisconnect(other, Pcsc::LeaveCard);
    real->SCardReleaseContext(context);
}

TEST_F(CardConnectionTest, WaitsForAnotherProcessToEndExclusiveUse) {
    CardHolder holder(CardHolder::Exclusive, CardReader(), 2.0);
    ASSERT_TRUE(holder.Holding());
    // The clock starts after the holder already has the card, so part of its 2 seconds may be
    // gone; that is why the lower bound below is 1000 ms and not 2000.
    const auto start = Clock::now();
    CardConnectionManagerReaderName manager(CardReader().c_str(), &m_scard);
    CardConnectionResult result = manager.Open(15000, kProtocols);
    std::unique_ptr<CardConnection> connection = Take(result);
    ASSERT_TRUE(connection) << std::hex << Code(result);
    EXPECT_GT(MsSince(start), 1000);
    // Well under the 15000 ms deadline, which shows that the end of the exclusive use ended the
    // wait.
    EXPECT_LT(MsSince(start), 8000);
    EXPECT_GE(m_scard.Count("SCardGetStatusChange"), 1);
    const std::vector<ScardCall> calls = m_scard.Calls();
    ASSERT_GE(calls.size(), 2u);
    // The connect follows a single earlier call and is refused. Open then waits for a status
    // change and tries again instead of returning this error.
    EXPECT_EQ(calls[1].name, "SCardConnect");
    EXPECT_EQ(calls[1].result, Pcsc::SharingViolation);
    EXPECT_EQ(m_scard.Count("SCardBeginTransaction"), 1);
}

TEST_F(CardConnectionTest, CardRemovedDuringExclusiveUseEndsTheWait) {
    // Held for 20 seconds, longer than the 15 second deadline, so a return within 8 seconds can
    // come from neither the holder nor the deadline, just from the removal.
    CardHolder holder(CardHolder::Exclusive, CardReader(), 20.0);
    ASSERT_TRUE(holder.Holding());
    // Runs on its own thread because Open blocks this one.
    auto remove = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Pcsc().vpcd.Remove();
    });
    CardConnectionManagerReaderName manager(CardReader().c_str(), &m_scard);
    const auto start = Clock::now();
    CardConnectionResult result = manager.Open(15000, kProtocols);
    remove.get();
    // The caller gets the error of the refused connect, not a code for the missing card; the
    // removal shows in the log line instead.
    EXPECT_EQ(Code(result), Pcsc::SharingViolation);
    EXPECT_LT(MsSince(start), 8000);
    EXPECT_TRUE(m_log.Contains("| Card not present or mute"));
}

TEST_F(CardConnectionTest, ACardResetByAnotherHandleIsReconnectedOnce) {
    // Just before the transaction begins, another handle resets the card.
    m_scard.Before("SCardBeginTransaction", [] {
        IWinSCard* real = GetWinSCard();
        int context = 0;
        int handle = 0;
        unsigned int protocol = 0;
        real->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context);
        real->SCardConnect(context, CardReader().c_str(), Pcsc::ShareShared, kProtocols, &handle, &protocol);
        real->SCardReconnect(handle, Pcsc::ShareShared, protocol, Pcsc::ResetCardDisposition, &protocol);
        // Leaves the card alone, so the reconnect above is the hook's one reset.
        real->SCardDisconnect(handle, Pcsc::LeaveCard);
        real->SCardReleaseContext(context);
    });
    CardConnectionManagerReaderName manager(CardReader().c_str(), &m_scard);
    CardConnectionResult result = manager.Open(15000, kProtocols);
    std::unique_ptr<CardConnection> connection = Take(result);
    ASSERT_TRUE(connection) << std::hex << Code(result);
    std::vector<std::string> begins;
    const std::vector<ScardCall> calls = m_scard.Calls();
    int reconnects = 0;
    for (const ScardCall& call : calls) {
        if (call.name == "SCardBeginTransaction")
            begins.push_back(std::to_string(call.result));
        if (call.name == "SCardReconnect") {
            ++reconnects;
            // The manager's reconnect must not reset the card again; it just makes the handle
            // usable after the reset.
            EXPECT_EQ(call.mode, Pcsc::LeaveCard);
        }
    }
    // The first begin reports the reset, the second, after the reconnect, succeeds with 0.
    EXPECT_EQ(begins, (std::vector<std::string>{std::to_string(Pcsc::ResetCard), "0"}));
    EXPECT_EQ(reconnects, 1);
}

// vpcd reports no current protocol: the manager learns it in Open with a
// reconnect that leaves the card; closing only ends the transaction, with
// the manager's disposition (here a reset, which the card sees).
TEST_F(CardConnectionTest, ExistingHandleLearnsTheProtocolAndOnlyEndsItsTransaction) {
    IWinSCard* real = GetWinSCard();
    int context = 0;
    int handle = 0;
    unsigned int protocol = 0;
    ASSERT_EQ(real->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context), 0);
    ASSERT_EQ(real->SCardConnect(context, CardReader().c_str(), Pcsc::ShareShared, kProtocols, &handle, &protocol), 0);
    {
        // The inner block destroys the manager before the handle is tried again below, so that
        // check also covers the manager's destructor.
        CardConnectionManagerExistingConnection manager(context, handle, true, Pcsc::ResetCardDisposition, &m_scard);
        EXPECT_EQ(manager.GetReaderName(), CardReader());
        EXPECT_EQ(manager.GetActiveProtocol(), 0u);
        EXPECT_TRUE(
            m_log.Contains("| WscExistingHandle<ParentWsc>::WscExistingHandle: Failed to retrieve active protocol, "
                           "deferring until Open"));
        CardConnectionResult result = manager.Open(5000, kProtocols);
        std::unique_ptr<CardConnection> connection = Take(result);
        ASSERT_TRUE(connection) << std::hex << Code(result);
        EXPECT_EQ(connection->GetActiveProtocol(), Pcsc::ProtocolT1);
        EXPECT_EQ(m_scard.Count("SCardReconnect"), 1);
        // Still 0 after Open, so the reconnect that learnt the protocol left the card alone.
        EXPECT_EQ(Pcsc().card.Resets(), 0);
        m_scard.Clear();
        connection.reset();
        const std::vector<ScardCall> calls = m_scard.Calls();
        // One call in all: the handle and context are borrowed, so there is neither a disconnect
        // nor a release, unlike a connection opened by name.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "SCardEndTransaction");
        EXPECT_EQ(calls[0].mode, Pcsc::ResetCardDisposition);
        EXPECT_EQ(Pcsc().card.Resets(), 1);

        // The manager keeps the protocol it learnt and makes no second
        // reconnect; the reset it caused is the next transaction's answer.
        m_scard.Clear();
        CardConnectionResult again = manager.Open(5000, kProtocols);
        // Unlike the manager that opens by name, this one passes the reset on to the caller and
        // does not reconnect.
        EXPECT_EQ(Code(again), Pcsc::ResetCard);
        EXPECT_EQ(m_scard.Count("SCardReconnect"), 0);
    }
    // The handle is still the opener's.
    EXPECT_EQ(real->SCardReconnect(handle, Pcsc::ShareShared, kProtocols, Pcsc::LeaveCard, &protocol), 0);
    // Succeeds because the reconnect just before has taken note of the reset; a handle closed by
    // the manager would fail here.
    EXPECT_EQ(real->SCardBeginTransaction(handle), 0);
    EXPECT_EQ(real->SCardEndTransaction(handle, Pcsc::LeaveCard), 0);
    real->SCardDisconnect(handle, Pcsc::LeaveCard);
    real->SCardReleaseContext(context);
}

TEST_F(CardConnectionTest, ExistingHandleWithKnownProtocolMakesNoReconnect) {
    IWinSCard* real = GetWinSCard();
    int context = 0;
    int handle = 0;
    unsigned int protocol = 0;
    ASSERT_EQ(real->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context), 0);
    ASSERT_EQ(real->SCardConnect(context, CardReader().c_str(), Pcsc::ShareShared, kProtocols, &handle, &protocol), 0);
    // Read as a little-endian number the four bytes give 2, the PC/SC value of T=1, so the manager
    // knows the protocol from its constructor on.
    m_scard.AnswerAttribute({0x02, 0x00, 0x00, 0x00});
    {
        CardConnectionManagerExistingConnection manager(context, handle, false, Pcsc::LeaveCard, &m_scard);
        EXPECT_EQ(manager.GetActiveProtocol(), Pcsc::ProtocolT1);
        CardConnectionResult result = manager.Open(5000, kProtocols);
        // The connection is a temporary that closes at the end of this statement, so its
        // transaction is over before the next Open.
        EXPECT_TRUE(Take(result));
        EXPECT_EQ(m_scard.Count("SCardReconnect"), 0);
        EXPECT_EQ(Code(manager.Open(0, kProtocols)), Pcsc::Timeout);
    }
    EXPECT_FALSE(m_log.Contains("deferring until Open"));
    real->SCardDisconnect(handle, Pcsc::LeaveCard);
    real->SCardReleaseContext(context);
}

// The deadline holds while another process keeps a transaction: the
// process's other PC/SC calls go on, and the abandoned context and handle
// are released once the holder ends.
TEST_F(CardConnectionTest, DeadlineHoldsWhileAnotherProcessKeepsATransaction) {
    // The 10 second hold is far longer than the 1 second deadline, so Open cannot succeed by
    // waiting.
    CardHolder holder(CardHolder::Transaction, CardReader(), 10.0);
    ASSERT_TRUE(holder.Holding());
    CardConnectionManagerReaderName manager(CardReader().c_str(), &m_scard);
    const auto start = Clock::now();
    CardConnectionResult result = manager.Open(1000, kProtocols);
    const long long took = MsSince(start);
    EXPECT_EQ(Code(result), Pcsc::Timeout);
    EXPECT_LT(took, 1200);
    // No release yet: the abandoned attempt still has its context while the holder's transaction
    // runs.
    EXPECT_EQ(m_scard.Count("SCardReleaseContext"), 0);

    IWinSCard* real = GetWinSCard();
    const auto others = Clock::now();
    int context = 0;
    ASSERT_EQ(real->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context), 0);
    // A zeroed current state means "unaware" in PC/SC, so the call answers at once with the
    // reader's state, even with a timeout of 0.
    SCARD_READERSTATE state{};
    // Kept in a variable because the state holds a plain pointer to its characters.
    const std::string reader = CardReader();
    state.szReader = reader.c_str();
    EXPECT_EQ(real->SCardGetStatusChange(context, 0, &state, 1), 0);
    EXPECT_TRUE(state.dwEventState & Pcsc::StatePresent);
    EXPECT_EQ(real->SCardReleaseContext(context), 0);
    EXPECT_LT(MsSince(others), 500);

    ASSERT_TRUE(Eventually([&] { return !holder.Running(); }, 15000));
    // The late cleanup still goes through m_scard, so waiting for it also keeps the fixture alive
    // until those calls are done.
    EXPECT_TRUE(Eventually([&] { return m_scard.Count("SCardReleaseContext") == 1; }));
    // Checked without a further wait, so the disconnect has to come before the release.
    EXPECT_EQ(m_scard.Count("SCardDisconnect"), 1);
}

}  // namespace
