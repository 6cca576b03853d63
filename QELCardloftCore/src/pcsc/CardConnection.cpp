/*
 * Opens connections to a smart card that hold a PC/SC transaction, found either by reader name or
 * through a context and handle the caller already has. By name, Open establishes a context,
 * connects, waits while another program holds the card exclusively, and begins a transaction; the
 * returned Connection owns all of these and undoes them in its destructor. Over an existing handle
 * only the transaction is taken and later ended. Calls that may block run as futures checked
 * against a deadline, and Open returns either a connection or a PC/SC error code, with exceptions
 * turned into UnsupportedFeature.
 */
#include "QELCardloftCore/CardConnection.h"

#include <chrono>

#include "QELCardloftCore/Log.h"

namespace Cardloft::Core {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps a deadline already passed to 0, since a negative count cast to unsigned would become a
// wait of many days. Fractions are cut off, so 0.9 ms left gives 0.
unsigned int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<unsigned int>(left) : 0;
}

// A result that is already there counts as ready even when the deadline has passed.
template <class T>
bool ReadyBy(std::future<T>& future, Clock::time_point deadline) {
    return future.wait_until(deadline) == std::future_status::ready;
}

}  // namespace

CardConnection::~CardConnection() = default;

// The active protocol is both the one asked for and the place where the negotiated one is written,
// so later reads see what holds after the card reset.
int CardConnection::ReOpen() {
    unsigned int& protocol = GetActiveProtocolMutable();
    return m_scard->SCardReconnect(GetHandle(), Pcsc::ShareShared, protocol, Pcsc::ResetCardDisposition, &protocol);
}

CardConnectionManager::~CardConnectionManager() = default;

// A null name becomes an empty one, because building a std::string from null is undefined.
CardConnectionManagerReaderName::CardConnectionManagerReaderName(const char* readerName, IWinSCard* scard)
    : m_readerName(readerName ? readerName : ""), m_scard(scard) {}

CardConnectionManagerReaderName::Connection::Connection(const std::string& readerName, IWinSCard* scard)
    : CardConnection(scard), m_readerName(readerName) {}

// The source is left with no context, handle or transaction, so its destructor makes no PC/SC
// calls. Open depends on this when it moves its local connection into the one it returns.
CardConnectionManagerReaderName::Connection::Connection(Connection&& other) noexcept
    : CardConnection(other.m_scard),
      m_readerName(other.m_readerName),
      m_context(other.m_context),
      m_handle(other.m_handle),
      m_activeProtocol(other.m_activeProtocol),
      m_inTransaction(other.m_inTransaction) {
    other.m_context = 0;
    other.m_handle = 0;
    other.m_activeProtocol = 0;
    other.m_inTransaction = false;
}

// Teardown runs from the inside out: transaction, handle, context. Each step is skipped when its
// member is zero or false, which covers moved-from objects and an Open that gave up halfway.
CardConnectionManagerReaderName::Connection::~Connection() {
    if (m_inTransaction)
        m_scard->SCardEndTransaction(m_handle, Pcsc::LeaveCard);
    else if (m_context != 0)
        m_scard->SCardCancel(m_context);
    // Disconnecting with a reset clears state built up on the card, such as a verified PIN, before
    // others use it.
    if (m_handle != 0)
        m_scard->SCardDisconnect(m_handle, Pcsc::ResetCardDisposition);
    if (m_context != 0)
        m_scard->SCardReleaseContext(m_context);
}

// Works in two stages under one deadline: connect, retrying on sharing violations, then begin the
// transaction, retrying after card resets. On an early return the destructor of `local` cleans up
// whatever it still owns. A timeout of 0 returns Timeout without trying to connect.
CardConnectionResult CardConnectionManagerReaderName::Open(unsigned int timeoutMs, unsigned int protocols) const {
    // A call blocked on a worker holds its context's lock in the PC/SC
    // client, and releasing or disconnecting that context waits for the
    // call (for another process's transaction, without bound; for one of
    // this process, for ever). So when the deadline passes, the context and
    // handle go to the pending call, which ends, disconnects and releases
    // them when it returns; the local connection gives them up.
    Connection local(m_readerName, m_scard);
    // The abandoned calls capture this copy by value, as they may run after Open has returned and
    // this object is gone.
    IWinSCard* scard = m_scard;
    const int established = scard->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &local.m_context);
    if (established != 0) {
        // Zeroed so that the destructor of `local` neither cancels nor releases a context that was
        // never established.
        local.m_context = 0;
        return established;
    }
    // The clock starts here, so time spent establishing the context doesn't count against the
    // timeout.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    // Returns false only when the deadline passed, and the context then belongs to the pending
    // call. True means the call finished and `*result` holds its code; only code 0 fills in the
    // handle and protocol.
    auto connect = [&](int* result) {
        auto call = std::make_shared<AsyncCall>();
        std::future<int> pending =
            scard->SCardConnectAsync(local.m_context, m_readerName.c_str(), Pcsc::ShareShared, protocols, call);
        if (!ReadyBy(pending, deadline)) {
            const int context = local.m_context;
            // Cleared before the hand-over so that only the pending call releases the context.
            local.m_context = 0;
            call->Abandon([scard, context](AsyncCall& done) {
                if (done.result == 0 && done.handle != 0)
                    scard->SCardDisconnect(done.handle, Pcsc::LeaveCard);
                scard->SCardReleaseContext(context);
            });
            return false;
        }
        *result = pending.get();
        if (*result == 0) {
            local.m_handle = call->handle;
            local.m_activeProtocol = call->activeProtocol;
        }
        return true;
    };

    try {
        while (Clock::now() < deadline) {
            int result = 0;
            if (!connect(&result))
                return Pcsc::Timeout;
            // The zeroed current state means "unaware", so the first status call answers at once
            // with the reader's real state.
            SCARD_READERSTATE state{};
            state.szReader = m_readerName.c_str();
            // Another program holds the card exclusively. Rather than polling, this waits for the
            // reader's state to change and connects again once the exclusive flag is gone.
            while (result == Pcsc::SharingViolation) {
                if (Clock::now() >= deadline)
                    return Pcsc::SharingViolation;
                const int waited = scard->SCardGetStatusChange(local.m_context, RemainingMs(deadline), &state, 1);
                if (waited == Pcsc::Timeout) {
                    gLog.Error("Connect timeout elapsed (%lu ms)", static_cast<unsigned long>(timeoutMs));
                    return Pcsc::Timeout;
                }
                if (waited != 0) {
                    gLog.Error("SCardGetStatusChange() => 0x%08lX",
                               static_cast<unsigned long>(static_cast<uint32_t>(waited)));
                    return Pcsc::SharingViolation;
                }
                const unsigned long event = state.dwEventState;
                // With no card, or a mute one, waiting for the other program to let go is
                // pointless, so this ends before the deadline with the original sharing violation.
                if (!(event & Pcsc::StatePresent) || (event & Pcsc::StateMute)) {
                    gLog.Error("Card not present or mute");
                    return Pcsc::SharingViolation;
                }
                // Feeding the seen state back makes the next status call block until something
                // differs; without it the call would return immediately and the loop would spin.
                state.dwCurrentState = event;
                if (event & Pcsc::StateExclusive)
                    continue;
                // The direct connect also runs on a worker: SCardConnect
                // blocks while another handle holds a transaction.
                if (!connect(&result))
                    return Pcsc::Timeout;
            }
            if (result != 0)
                return result;

            while (Clock::now() < deadline) {
                auto call = std::make_shared<AsyncCall>();
                std::future<ScardTransaction> pending = scard->SCardBeginTransactionAsync(local.m_handle, call);
                if (!ReadyBy(pending, deadline)) {
                    const int context = local.m_context;
                    const int handle = local.m_handle;
                    local.m_context = 0;
                    local.m_handle = 0;
                    // A std::future can't be copied, so it is held through a shared pointer, which
                    // keeps the lambda copyable.
                    auto late = std::make_shared<std::future<ScardTransaction>>(std::move(pending));
                    call->Abandon([scard, context, handle, late](AsyncCall&) {
                        // An exception from the late call is swallowed so that the disconnect and
                        // the release after it still happen.
                        try {
                            late->get();  // a late transaction ends here
                        } catch (...) {
                        }
                        scard->SCardDisconnect(handle, Pcsc::LeaveCard);
                        scard->SCardReleaseContext(context);
                    });
                    return Pcsc::Timeout;
                }
                ScardTransaction transaction = pending.get();
                const int begun = transaction.GetResult();
                // Another program reset the card since the connect. The handle stays unusable
                // until a reconnect acknowledges this; LeaveCard avoids a second reset, and the
                // transaction is then tried again.
                if (begun == Pcsc::ResetCard) {
                    const int reconnected =
                        scard->SCardReconnect(local.m_handle, Pcsc::ShareShared, local.m_activeProtocol,
                                              Pcsc::LeaveCard, &local.m_activeProtocol);
                    if (reconnected != 0)
                        return reconnected;
                    continue;
                }
                if (begun != 0)
                    return begun;
                // From here the connection, not `transaction`, must end the transaction. The flag
                // is set before the move so that it travels with the handle, and `local` would
                // still end the transaction if the allocation failed.
                transaction.TakeOver();
                local.m_inTransaction = true;
                return std::unique_ptr<CardConnection>(new Connection(std::move(local)));
            }
        }
    } catch (...) {
        return Pcsc::UnsupportedFeature;
    }
    return Pcsc::Timeout;
}

// Neither lookup is fatal: a failed name lookup leaves the name empty, and Open negotiates the
// protocol itself if it is still 0.
CardConnectionManagerExistingConnection::CardConnectionManagerExistingConnection(int context, int handle, bool flag,
                                                                                 unsigned int disposition,
                                                                                 IWinSCard* scard)
    : m_context(context), m_handle(handle), m_flag(flag), m_disposition(disposition), m_scard(scard) {
    try {
        m_readerName = SCardUtils::GetReaderNameFromHandle(context, handle, scard);
    } catch (const SCardUtils::ScardFail&) {
        m_readerName.clear();
    }
    unsigned char protocol[4] = {};
    unsigned int length = sizeof protocol;
    const int rv = scard->SCardGetAttrib(handle, Pcsc::AttrCurrentProtocolType, protocol, &length);
    // Joins the two low bytes, lowest first: 02 00 gives 2 and 00 01 gives 256. The buffer starts
    // zeroed, so a one-byte answer also reads correctly.
    if (rv == 0)
        m_activeProtocol = static_cast<unsigned int>(protocol[0] | protocol[1] << 8);
    else if (rv == Pcsc::UnsupportedFeature)
        gLog.Info(
            "WscExistingHandle<ParentWsc>::WscExistingHandle: Failed to retrieve active protocol, deferring until "
            "Open");
}

CardConnectionResult CardConnectionManagerExistingConnection::Open(unsigned int timeoutMs,
                                                                   unsigned int protocols) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    try {
        // Runs only while the protocol is unknown. LeaveCard keeps the card state the handle's
        // owner has built up, a reset card is tried again, and the stored protocol spares later
        // calls the reconnect.
        while (m_activeProtocol == 0 && Clock::now() < deadline) {
            auto call = std::make_shared<AsyncCall>();
            std::future<int> pending =
                m_scard->SCardReconnectAsync(m_handle, Pcsc::ShareShared, protocols, Pcsc::LeaveCard, call);
            if (!ReadyBy(pending, deadline))
                return Pcsc::Timeout;
            const int result = pending.get();
            if (result == Pcsc::ResetCard)
                continue;
            if (result != 0)
                return result;
            m_activeProtocol = call->activeProtocol;
            break;
        }
        // Catches a loop that ran out of time, and also a timeout of 0 when the protocol was
        // already known.
        if (Clock::now() >= deadline)
            return Pcsc::Timeout;
        std::future<ScardTransaction> pending = m_scard->SCardBeginTransactionAsync(m_handle);
        if (!ReadyBy(pending, deadline))
            return Pcsc::Timeout;  // a late transaction ends with its discarded result
        ScardTransaction transaction = pending.get();
        if (transaction.GetResult() != 0)
            return transaction.GetResult();
        // Only the return code matters: it shows whether the handle still works now that the
        // transaction is held. The values read are dropped.
        unsigned char atr[32];
        unsigned int atrLength = sizeof atr;
        unsigned int state = 0;
        unsigned int protocol = 0;
        unsigned int nameLength = 0;
        const int status = m_scard->SCardStatus(m_handle, nullptr, &nameLength, &state, &protocol, atr, &atrLength);
        if (status != 0)
            return status;  // the transaction ends with `transaction`
        transaction.TakeOver();
        return std::unique_ptr<CardConnection>(
            new Connection(m_readerName, m_context, m_handle, m_activeProtocol, m_flag, m_disposition, m_scard));
    } catch (...) {
        return Pcsc::UnsupportedFeature;
    }
}

CardConnectionManagerExistingConnection::Connection::Connection(const std::string& readerName, int context, int handle,
                                                                unsigned int activeProtocol, bool flag,
                                                                unsigned int disposition, IWinSCard* scard)
    : CardConnection(scard),
      m_readerName(readerName),
      m_context(context),
      m_handle(handle),
      m_activeProtocol(activeProtocol),
      m_flag(flag),
      m_disposition(disposition) {}

// A zero protocol marks the moved-from object, whose destructor then leaves the transaction alone.
CardConnectionManagerExistingConnection::Connection::Connection(Connection&& other) noexcept
    : CardConnection(other.m_scard),
      m_readerName(other.m_readerName),
      m_context(other.m_context),
      m_handle(other.m_handle),
      m_activeProtocol(other.m_activeProtocol),
      m_flag(other.m_flag),
      m_disposition(other.m_disposition) {
    other.m_activeProtocol = 0;
}

// Ends the transaction with the disposition given by the caller, but leaves the handle connected
// and the context open, since both are borrowed.
CardConnectionManagerExistingConnection::Connection::~Connection() {
    if (m_activeProtocol == 0)
        return;
    gLog.Debug("CardConnectionManagerExistingConnection::Connection::~Connection(): SCardEndTransaction(%lu)",
               static_cast<unsigned long>(m_disposition));
    m_scard->SCardEndTransaction(m_handle, m_disposition);
}

}  // namespace Cardloft::Core
