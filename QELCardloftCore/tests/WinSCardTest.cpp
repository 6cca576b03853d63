// The PC/SC interface over pcsc-lite, every slot through the test binary's
// own pcscd and software card, and the worker pool of the asynchronous
// calls.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "PcscTestSupport.h"
#include "QELCardloftCore/WinSCard.h"
#include "tolvane_testing/common/Process.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CardReader;
using cardloft_testing::EmptyReader;
using cardloft_testing::Pcsc;
using cardloft_testing::RecordingWinSCard;
using tolvane_testing::Bytes;

// The constant exists for its initializer, which runs before main and so before any test opens a
// PC/SC context.
const bool kPcsc = cardloft_testing::UsePrivatePcscd();

// Gives each test its own context and a cleared card log. Zero in m_handle or m_context means that
// there is nothing to release, so a test that disconnects by itself must set m_handle back to 0.
class WinSCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        Pcsc().card.ClearLog();
        ASSERT_EQ(m_scard->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &m_context), 0);
    }
    // gtest calls this after a skipped or failed SetUp too, hence the zero checks. The card handle
    // goes first because it was opened under the context.
    void TearDown() override {
        if (m_handle != 0)
            m_scard->SCardDisconnect(m_handle, Pcsc::LeaveCard);
        if (m_context != 0)
            m_scard->SCardReleaseContext(m_context);
    }
    void Connect() {
        ASSERT_EQ(m_scard->SCardConnect(m_context, CardReader().c_str(), Pcsc::ShareShared,
                                        Pcsc::ProtocolT0 | Pcsc::ProtocolT1, &m_handle, &m_protocol),
                  0);
    }

    IWinSCard* m_scard = GetWinSCard();
    int m_context = 0;
    int m_handle = 0;
    unsigned int m_protocol = 0;
};

TEST_F(WinSCardTest, ListReadersAllocatesAndFreeMemoryReleases) {
    char* list = nullptr;
    unsigned int length = Pcsc::AutoAllocate;
    // With the automatic length, the buffer argument is really the address of a char pointer,
    // hence the cast. The call stores its own allocation there and replaces length with the true
    // size; the memory goes back through SCardFreeMemory.
    ASSERT_EQ(m_scard->SCardListReaders(m_context, nullptr, reinterpret_cast<char*>(&list), &length), 0);
    ASSERT_NE(list, nullptr);
    // Each name ends with a zero byte and one more zero ends the list, and length counts them all.
    EXPECT_EQ(std::string(list, length), CardReader() + '\0' + EmptyReader() + '\0' + '\0');
    EXPECT_EQ(m_scard->SCardFreeMemory(m_context, list), 0);
    EXPECT_EQ(m_scard->SCardFreeMemory(m_context, nullptr), 0);

    char small[4];
    unsigned int smallLength = sizeof small;
    EXPECT_EQ(m_scard->SCardListReaders(m_context, nullptr, small, &smallLength), Pcsc::InsufficientBuffer);
    unsigned int needed = 0;
    // A null buffer only asks for the size, which must be the one that the automatic allocation
    // reported.
    EXPECT_EQ(m_scard->SCardListReaders(m_context, nullptr, nullptr, &needed), 0);
    EXPECT_EQ(needed, length);
}

TEST_F(WinSCardTest, ConnectTransactionTransmitStatusAndDisconnect) {
    Connect();
    EXPECT_EQ(m_protocol, Pcsc::ProtocolT1);  // the ATR offers T=1 only
    ASSERT_EQ(m_scard->SCardBeginTransaction(m_handle), 0);
    const Bytes command{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    unsigned char response[258];
    unsigned int responseLength = sizeof response;
    SCARD_IO_REQUEST pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    ASSERT_EQ(m_scard->SCardTransmit(m_handle, &pci, command.data(), static_cast<unsigned int>(command.size()), nullptr,
                                     response, &responseLength),
              0);
    EXPECT_EQ(Bytes(response, response + responseLength), (Bytes{0x90, 0x00}));
    ASSERT_FALSE(Pcsc().card.Commands().empty());
    EXPECT_EQ(Pcsc().card.Commands().back(), command);

    char* name = nullptr;
    unsigned int nameLength = Pcsc::AutoAllocate;
    unsigned int state = 0;
    unsigned int protocol = 0;
    unsigned char atr[MAX_ATR_SIZE];
    unsigned int atrLength = sizeof atr;
    ASSERT_EQ(
        m_scard->SCardStatus(m_handle, reinterpret_cast<char*>(&name), &nameLength, &state, &protocol, atr, &atrLength),
        0);
    EXPECT_EQ(std::string(name, nameLength), CardReader() + '\0');
    EXPECT_EQ(m_scard->SCardFreeMemory(m_context, name), 0);
    EXPECT_EQ(Bytes(atr, atr + atrLength), cardloft_testing::kTestAtr);
    EXPECT_EQ(protocol, Pcsc::ProtocolT1);
    EXPECT_EQ(m_scard->SCardEndTransaction(m_handle, Pcsc::LeaveCard), 0);
    EXPECT_EQ(m_scard->SCardDisconnect(m_handle, Pcsc::LeaveCard), 0);
    // Keeps TearDown from disconnecting the same handle a second time.
    m_handle = 0;
    EXPECT_EQ(m_scard->SCardDisconnect(12345, Pcsc::LeaveCard), Pcsc::InvalidHandle);
}

TEST_F(WinSCardTest, ReaderNameFromHandleEqualsPyscards) {
    Connect();
    // An independent source for the name: pyscard asks pcscd for the first reader, the one that
    // holds the card, and prints it without a newline so that both strings compare directly.
    const tolvane_testing::ProcessResult listed = tolvane_testing::Run(
        {"/usr/bin/python3", "-c", "from smartcard.System import readers\nprint(str(readers()[0]), end='')"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(SCardUtils::GetReaderNameFromHandle(m_context, m_handle), listed.out);
    EXPECT_THROW(SCardUtils::GetReaderNameFromHandle(m_context, 0x7654321), SCardUtils::ScardFail);
}

// vpcd answers no attribute, and pcsc-lite answers the name attributes
// with SCARD_E_INSUFFICIENT_BUFFER whatever the buffer: a failing automatic
// allocation returns the failure and leaves buffer and length alone.
TEST_F(WinSCardTest, GetAttribThatFailsAllocatesNothing) {
    Connect();
    struct Case {
        int handle;
        unsigned int attribute;
        int expected;
    } cases[] = {{m_handle, Pcsc::AttrDeviceFriendlyName, Pcsc::InsufficientBuffer},
                 {m_handle, Pcsc::AttrDeviceSystemName, Pcsc::InsufficientBuffer},
                 {m_handle, 0x90303 /* SCARD_ATTR_ATR_STRING */, Pcsc::UnsupportedFeature},
                 {0x7654321, 0x90303, Pcsc::InvalidHandle}};
    for (const Case& c : cases) {
        unsigned char* none = nullptr;
        unsigned int length = Pcsc::AutoAllocate;
        EXPECT_EQ(m_scard->SCardGetAttrib(c.handle, c.attribute, reinterpret_cast<unsigned char*>(&none), &length),
                  c.expected)
            << std::hex << c.attribute;
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(length, Pcsc::AutoAllocate);
    }
    // vpcd knows no current protocol.
    unsigned char protocol[4];
    unsigned int protocolLength = sizeof protocol;
    EXPECT_EQ(m_scard->SCardGetAttrib(m_handle, Pcsc::AttrCurrentProtocolType, protocol, &protocolLength),
              Pcsc::UnsupportedFeature);
}

TEST_F(WinSCardTest, StatusChangeReportsCardsAndCancelEndsAWait) {
    // The zeroed states say that the caller knows nothing yet, so a call with time-out 0 returns
    // the present state of both readers at once.
    SCARD_READERSTATE states[2] = {};
    const std::string card = CardReader();
    const std::string empty = EmptyReader();
    states[0].szReader = card.c_str();
    states[1].szReader = empty.c_str();
    ASSERT_EQ(m_scard->SCardGetStatusChange(m_context, 0, states, 2), 0);
    EXPECT_TRUE(states[0].dwEventState & Pcsc::StatePresent);
    EXPECT_EQ(Bytes(states[0].rgbAtr, states[0].rgbAtr + states[0].cbAtr), cardloft_testing::kTestAtr);
    EXPECT_FALSE(states[1].dwEventState & Pcsc::StatePresent);

    // The reported state becomes the known state, so the next call waits for a change from it.
    // Without this step it would return immediately and there would be no wait for SCardCancel to
    // end.
    states[0].dwCurrentState = states[0].dwEventState;
    states[1].dwCurrentState = states[1].dwEventState;
    auto waiting = std::async(std::launch::async,
                              [&] { return m_scard->SCardGetStatusChange(m_context, Pcsc::Infinite, states, 2); });
    // The 300 ms without a result show that the call really blocks before the cancel is sent.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(m_scard->SCardCancel(m_context), 0);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Pcsc::Cancelled);
}

TEST_F(WinSCardTest, ReconnectWithResetResetsTheCardAndControlReachesTheDriver) {
    Connect();
    unsigned int protocol = 0;
    // The handle stays valid over the reconnect; the control call below and TearDown go on using
    // it.
    ASSERT_EQ(m_scard->SCardReconnect(m_handle, Pcsc::ShareShared, m_protocol, Pcsc::ResetCardDisposition, &protocol),
              0);
    EXPECT_EQ(protocol, Pcsc::ProtocolT1);
    EXPECT_EQ(Pcsc().card.Resets(), 1);

    // vpcd offers no reader features: pcsc-lite's "unsupported feature"
    // comes back as the card core compares it.
    unsigned char features[256];
    unsigned int returned = 99;
    EXPECT_EQ(m_scard->SCardControl(m_handle, 0x42000D48 /* SCARD_CTL_CODE(3400) */, nullptr, 0, features,
                                    sizeof features, &returned),
              Pcsc::UnsupportedFeature);
}

// The pool, with calls that block until the test lets them go.
class Gate {
public:
    // Lets go whatever waits on the shared future. A promise takes one value, so Open and the
    // action from Waiter may each run once per gate.
    void Open() { m_open.set_value(); }
    // The action that blocks a call until Open; Entered tells when a
    // worker is inside it.
    std::function<void()> Waiter() {
        // The shared future is copied into the action, but m_entered is reached through this, so
        // the gate must outlive the call that it holds back.
        return [this, ready = m_ready] {
            m_entered.set_value();
            ready.wait();
        };
    }
    // The limit of five seconds turns a worker that does not start into a failed check instead of
    // a hang.
    bool Entered() { return m_enteredFuture.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }

private:
    std::promise<void> m_open;
    // Initialised from the promise declared above it, as is m_enteredFuture below, so the order of
    // these members must stay.
    std::shared_future<void> m_ready = m_open.get_future().share();
    std::promise<void> m_entered;
    std::future<void> m_enteredFuture = m_entered.get_future();
};

TEST(AsyncPcscPool, WorkersGrowOnlyWhileCallsBlock) {
    // The pool is shared by the whole process. Workers left by earlier tests would spoil the
    // counts, so it is emptied first.
    SCardUtils::CleanupThreadPool();
    EXPECT_EQ(SCardUtils::ThreadPoolSize(), 0);
    RecordingWinSCard scard;
    Gate first;
    Gate second;
    // Two gates are needed, since the action of one gate can run once only; each holds back one of
    // the first two connects.
    scard.Before("SCardConnect", first.Waiter());
    scard.Before("SCardConnect", second.Waiter());
    scard.Replace("SCardConnect", 0, 3);
    auto callA = std::make_shared<AsyncCall>();
    auto callB = std::make_shared<AsyncCall>();
    auto a = scard.SCardConnectAsync(1, "reader", Pcsc::ShareShared, Pcsc::ProtocolT1, callA);
    // The size is read while the first connect is still blocked. The second call finds no idle
    // worker and therefore adds one.
    EXPECT_EQ(SCardUtils::ThreadPoolSize(), 1);
    auto b = scard.SCardConnectAsync(1, "reader", Pcsc::ShareShared, Pcsc::ProtocolT1, callB);
    EXPECT_EQ(SCardUtils::ThreadPoolSize(), 2);
    first.Open();
    second.Open();
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    // Let both workers count themselves idle again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Two workers are idle now, so this call takes one of them and the size stays 2. Without the
    // pause before it, the call could come before a worker counts as idle and the pool would grow
    // to 3.
    auto c = scard.SCardConnectAsync(1, "reader", Pcsc::ShareShared, Pcsc::ProtocolT1, std::make_shared<AsyncCall>());
    EXPECT_EQ(c.get(), 0);
    EXPECT_EQ(SCardUtils::ThreadPoolSize(), 2);
    SCardUtils::CleanupThreadPool();
    EXPECT_EQ(SCardUtils::ThreadPoolSize(), 0);
}

TEST(AsyncPcscPool, CleanupReturnsWhenTheBlockedCallReturns) {
    RecordingWinSCard scard;
    Gate gate;
    scard.Before("SCardReconnect", gate.Waiter());
    scard.Replace("SCardReconnect", Pcsc::ResetCard);
    auto call = std::make_shared<AsyncCall>();
    auto pending = scard.SCardReconnectAsync(7, Pcsc::ShareShared, Pcsc::ProtocolT1, Pcsc::LeaveCard, call);
    // Cleanup may start only when a worker is inside the call. Otherwise it could find nothing to
    // wait for, and the check that it blocks for 300 ms would prove nothing.
    ASSERT_TRUE(gate.Entered());
    auto cleanup = std::async(std::launch::async, [] { SCardUtils::CleanupThreadPool(); });
    EXPECT_EQ(cleanup.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(cleanup.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pending.get(), Pcsc::ResetCard);
    EXPECT_EQ(SCardUtils::ThreadPoolSize(), 0);
}

TEST(AsyncPcscPool, AnAbandonedCallCleansUpWhenItReturnsOrAtOnce) {
    RecordingWinSCard scard;
    Gate gate;
    scard.Before("SCardBeginTransaction", gate.Waiter());
    scard.Replace("SCardBeginTransaction", 0);
    auto call = std::make_shared<AsyncCall>();
    std::promise<std::thread::id> cleanedOn;
    {
        auto late = scard.SCardBeginTransactionAsync(42, call);
        // Registered while the call is still blocked, so the action is kept and runs later on the
        // worker. The thread id passed through the promise shows this, as it must differ from the
        // id of the test thread.
        call->Abandon([&](AsyncCall& done) {
            EXPECT_EQ(done.result, 0);
            cleanedOn.set_value(std::this_thread::get_id());
        });
        // The caller gives up: its future goes, the transaction stays pending.
    }
    // While the begin has not returned there is no transaction to end, even though its future is
    // already gone.
    EXPECT_EQ(scard.Count("SCardEndTransaction"), 0);
    gate.Open();
    auto cleaned = cleanedOn.get_future();
    ASSERT_EQ(cleaned.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(cleaned.get(), std::this_thread::get_id());
    // The transaction nobody took is ended, leaving the card.
    for (int i = 0; i < 100 && scard.Count("SCardEndTransaction") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto calls = scard.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].name, "SCardEndTransaction");
    EXPECT_EQ(calls[1].target, 42);
    EXPECT_EQ(calls[1].mode, Pcsc::LeaveCard);

    bool atOnce = false;
    // The call has finished by now, so Abandon runs the action before it returns, and a plain bool
    // is enough to see it.
    call->Abandon([&](AsyncCall&) { atOnce = true; });
    EXPECT_TRUE(atOnce);
    SCardUtils::CleanupThreadPool();
}

}  // namespace
