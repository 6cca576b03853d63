/*
 * Watches smart card readers from a background thread and calls the registered handlers when a
 * card or a reader goes away. Other threads only queue registrations and removals under m_lock and
 * then wake the watcher, which merges them into m_state, the data it alone works on. It waits for
 * reader changes with the lock released and runs the handlers with it held. When the PC/SC service
 * disappears it replaces the context and carries on with the same readers. Cleanup stops and joins
 * the thread before releasing the context.
 */
#include "QELCardloftCore/ReaderWatcher.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "QELCardloftCore/Log.h"

namespace Cardloft::Core {
namespace {

using Clock = std::chrono::steady_clock;

// Five wakeups without any change inside five seconds make the watcher pause, so a misbehaving
// reader or service can't keep it spinning.
constexpr size_t kSpuriousLimit = 5;
constexpr auto kSpuriousWindow = std::chrono::seconds(5);
// Bounds how long a request goes unnoticed when its cancel was lost: about half a second.
constexpr unsigned int kWaitSliceMs = 500;
// What pcsc-lite answers when pcscd has gone: SCARD_F_COMM_ERROR from a
// wait that was running when it stopped, then SCARD_E_NO_SERVICE.
constexpr int kCommError = static_cast<int>(0x80100013u);

// After these codes the context is of no more use and has to be replaced before the next wait.
bool ServiceGone(int rv) {
    return rv == Pcsc::InvalidHandle || rv == Pcsc::NoService || rv == Pcsc::ServiceStopped || rv == kCommError;
}

// Changes only the event state, so that Evaluate sees a difference from the current state: losing
// the present flag reports a card removal if a card was there, and the unknown flag reports the
// reader as removed and drops its watch.
void MarkRemoved(SCARD_READERSTATE& state) {
    state.dwEventState = (state.dwEventState & ~Pcsc::StatePresent) | Pcsc::StateUnknown;
}

}  // namespace

qelstd::optional_lite::optional<ReaderWatcher> g_readerWatcher;

// The text is built here into a fixed buffer, so what() needs no allocation. The cast through
// uint32_t stops a negative code from being sign-extended: 0x8010001D prints as 2148532253, not as
// a 20-digit number.
ScardErr::ScardErr(int code, const char* function) : std::runtime_error("ScardFunction failed"), m_code(code) {
    std::snprintf(m_text, sizeof m_text, "SCard function failed with error %lu. Func name: %s",
                  static_cast<unsigned long>(static_cast<uint32_t>(code)), function ? function : "<unknown>");
}

const char* ScardErr::what() const noexcept {
    return m_text[0] ? m_text : std::runtime_error::what();
}

ReaderWatcher::ReaderWatcher(IWinSCard* scard) : m_scard(scard) {}

ReaderWatcher::~ReaderWatcher() {
    Cleanup();
}

// The first registration starts the thread, which blocks on m_lock until this returns and so finds
// the handler already queued. A thread that has ended is not replaced.
ChangeHandlerId ReaderWatcher::AddChangeHandler(std::string readerName, ChangeHandler handler) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_thread.joinable() && !m_threadEnded)
        m_thread = std::thread([this] { WatchForRemoval(); });
    handler.m_id = m_nextId++;
    // Copied out before the handler is moved into the queue.
    const ChangeHandlerId id = handler.m_id;
    m_pendingRegistrations.emplace_back(std::move(readerName), std::move(handler));
    // Both signals are needed: the cancel ends a running status call, while the notify ends a
    // sleep on m_wake, as when no reader is watched or the service is down.
    m_scard->SCardCancel(m_context);
    m_wake.notify_all();
    return id;
}

// A std::thread stays joinable after its function returns, until it is joined, so callers test
// m_threadEnded as well.
bool ReaderWatcher::IsThreadAlive() {
    gLog.Info("Checking if thread is alive");
    if (!m_thread.joinable()) {
        gLog.Info("Thread object not joinable, dead");
        return false;
    }
    return true;
}

// A handler still in the queue is dropped at once. Otherwise the removal is queued and the call
// waits until the watcher has worked through the queue, so a handler removed this way is not
// called after the return. It must run on a thread other than the watcher, which is the one that
// empties the queue.
void ReaderWatcher::RemoveChangeHandler(std::string readerName, ChangeHandlerId id) {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    if (!IsThreadAlive() || m_threadEnded)
        return;
    for (auto pending = m_pendingRegistrations.begin(); pending != m_pendingRegistrations.end(); ++pending) {
        if (pending->first == readerName && pending->second.m_id == id) {
            m_pendingRegistrations.erase(pending);
            return;
        }
    }
    m_pendingRemovals.emplace_back(std::move(readerName), id);
    // The cancel is repeated every second because one sent just before the status call begins has
    // no effect. The liveness check ends the wait if the watcher has stopped.
    while (!m_pendingRemovals.empty()) {
        m_scard->SCardCancel(m_context);
        m_wake.notify_all();
        m_removalsDone.wait_for(lock, std::chrono::seconds(1));
        gLog.Info("Checking liveness again...");
        if (!IsThreadAlive() || m_threadEnded)
            break;
    }
}

// Queues nothing, so sleeps that test a condition simply resume.
void ReaderWatcher::NotifyWatcher() {
    m_scard->SCardCancel(m_context);
    m_wake.notify_all();
}

void ReaderWatcher::Cleanup() {
    if (m_thread.joinable()) {
        {
            // Setting the flag under the lock keeps the watcher from missing it between testing
            // its condition and falling asleep. The lock is dropped before the join, since the
            // thread needs it to finish.
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            m_stopRequested = true;
            m_scard->SCardCancel(m_context);
            m_wake.notify_all();
        }
        m_thread.join();
    }
    // Released only after the join, because the watcher uses the context until it ends. Zeroing it
    // makes a second Cleanup harmless.
    if (m_context != 0) {
        m_scard->SCardReleaseContext(m_context);
        m_context = 0;
    }
}

// Entered with the lock held. Retries about once a second while the service is down and throws
// ScardErr on any other failure. After a stop request it returns with m_context at 0, which the
// caller has to check.
void ReaderWatcher::AcquireContextWaitForResMgr(std::unique_lock<std::recursive_mutex>& lock) {
    gLog.Info("Attempting to establish context");
    int rv = m_scard->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &m_context);
    if (rv == 0)
        return;
    if (rv != Pcsc::NoService && rv != Pcsc::ServiceStopped)
        throw ScardErr(rv, "SCardEstablishContext");
    gLog.Info("Acquiring new context");
    for (;;) {
        rv = m_scard->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &m_context);
        if (rv == 0)
            return;
        if (rv != Pcsc::NoService && rv != Pcsc::ServiceStopped)
            throw ScardErr(rv, "SCardEstablishContext");
        m_context = 0;
        // The pause ends early on a stop request, so Cleanup never waits
        // for a service that is down.
        if (m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopRequested; }))
            return;
        gLog.Info("Acquiring new context");
    }
}

// Keeps three structures in step: readerIndex maps a name to a position, and readerStates and
// handlers hold that reader's data at this position. With two readers watched, a new name gets
// position 2.
void ReaderWatcher::MergeRegistrations() {
    WatchThreadPrivState& state = *m_state;
    for (auto& [name, handler] : m_pendingRegistrations) {
        auto found = state.readerIndex.find(name);
        if (found == state.readerIndex.end()) {
            found = state.readerIndex.emplace(name, state.readerStates.size()).first;
            SCARD_READERSTATE record{};
            // The record borrows the characters of the map key, so it is valid only while that
            // entry exists. Its zeroed current state makes the next status call report the
            // reader's real state at once.
            record.szReader = found->first.c_str();
            state.readerStates.push_back(record);
            state.handlers.emplace_back();
            gLog.Info("Adding watch for reader %s", name.c_str());
        }
        state.handlers[found->second].push_back(std::move(handler));
    }
    m_pendingRegistrations.clear();
}

void ReaderWatcher::EraseReader(size_t position) {
    WatchThreadPrivState& state = *m_state;
    // The name is copied first, because szReader points into the very key being erased.
    state.readerIndex.erase(std::string(state.readerStates[position].szReader));
    state.readerStates.erase(state.readerStates.begin() + static_cast<std::ptrdiff_t>(position));
    state.handlers.erase(state.handlers.begin() + static_cast<std::ptrdiff_t>(position));
    // Later records moved down by one: after erasing position 1 of four, those at 2 and 3 are now
    // at 1 and 2.
    for (size_t i = position; i < state.readerStates.size(); ++i)
        state.readerIndex[state.readerStates[i].szReader] = i;
}

void ReaderWatcher::PerformRequestedRemovals() {
    WatchThreadPrivState& state = *m_state;
    for (const auto& [name, id] : m_pendingRemovals) {
        auto found = state.readerIndex.find(name);
        // The reader may already be gone, as Evaluate erases it when it is unplugged.
        if (found == state.readerIndex.end())
            continue;
        const size_t position = found->second;
        std::vector<ChangeHandler>& list = state.handlers[position];
        for (auto handler = list.begin(); handler != list.end(); ++handler) {
            if (handler->m_id == id) {
                list.erase(handler);
                // A reader without handlers is no longer watched. EraseReader also destroys
                // `list`, so the loop must be left right after it.
                if (list.empty()) {
                    gLog.Info("Removing watch for reader %s due to all handlers being unregistered", name.c_str());
                    EraseReader(position);
                }
                break;
            }
        }
    }
    // Emptied before the notify, since waiting callers take an empty queue as the sign that their
    // removal is done.
    m_pendingRemovals.clear();
    m_removalsDone.notify_all();
}

// The status call without the lock. pcsc-lite's SCardCancel only ends a
// wait that has begun: one sent between releasing the lock and entering
// the call would be lost and leave the thread blocked for good. So the wait
// runs in slices, and a slice that times out looks for work (a stop, a
// registration, a removal) before it waits again; such work ends the wait
// as a cancel would.
int ReaderWatcher::StatusCall(std::unique_lock<std::recursive_mutex>& lock, int context) {
    // The lock is released on entry and again on return. Using m_state without it works because
    // other threads touch only the queues, which are read under the lock below.
    WatchThreadPrivState& state = *m_state;
    for (;;) {
        const int rv = m_scard->SCardGetStatusChange(context, kWaitSliceMs, state.readerStates.data(),
                                                     static_cast<unsigned int>(state.readerStates.size()));
        if (rv != Pcsc::Timeout)
            return rv;
        lock.lock();
        const bool work = m_stopRequested || !m_pendingRegistrations.empty() || !m_pendingRemovals.empty();
        lock.unlock();
        if (work)
            return Pcsc::Cancelled;
    }
}

// SCARD_E_NO_READERS_AVAILABLE gets one more try.
int ReaderWatcher::WaitForChange(std::unique_lock<std::recursive_mutex>& lock) {
    // Read while the lock is still held. The caller gets the lock back on return.
    const int context = m_context;
    lock.unlock();
    int rv = StatusCall(lock, context);
    if (rv == Pcsc::NoReadersAvailable) {
        gLog.Info("SCardGetStatusChangeA returned SCARD_E_NO_READERS_AVAILABLE, trying again");
        rv = StatusCall(lock, context);
    }
    lock.lock();
    return rv;
}

// Compares the old and new state of each reader, runs the handlers and returns whether anything
// explains the wakeup. Queued requests count, because their cancel may have ended the wait. False
// marks the wakeup as spurious.
bool ReaderWatcher::Evaluate() {
    WatchThreadPrivState& state = *m_state;
    bool changed = !m_pendingRegistrations.empty() || !m_pendingRemovals.empty();
    bool erased = false;
    // The position advances only past a record that stays; after an erase the next one has moved
    // into the same place.
    for (size_t position = 0; position < state.readerStates.size();) {
        SCARD_READERSTATE& record = state.readerStates[position];
        if (record.dwCurrentState != record.dwEventState)
            changed = true;
        // A reader pulled out with its card inside reports the card removal first and then, below,
        // the reader removal.
        if ((record.dwCurrentState & Pcsc::StatePresent) && !(record.dwEventState & Pcsc::StatePresent)) {
            for (ChangeHandler& handler : state.handlers[position])
                if (handler.m_onCardRemoval)
                    handler.m_onCardRemoval(handler.m_arg);
        }
        if (record.dwEventState & (Pcsc::StateUnknown | Pcsc::StateUnavailable)) {
            for (ChangeHandler& handler : state.handlers[position])
                if (handler.m_onReaderRemoval)
                    handler.m_onReaderRemoval(handler.m_arg);
            gLog.Info("erasing watch for reader %s", record.szReader);
            EraseReader(position);
            erased = true;
            continue;
        }
        // Accepts the new state as known. Otherwise the next status call would return at once and
        // a removal would be reported again.
        record.dwCurrentState = record.dwEventState;
        if (erased)
            state.readerIndex.at(record.szReader) = position;
        ++position;
    }
    return changed;
}

// The body of the watcher thread. It holds the lock except during status calls and sleeps on
// m_wake, so the queues can't change while they are being merged.
void ReaderWatcher::WatchForRemoval() {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    std::deque<Clock::time_point> spurious;
    try {
        m_state.emplace();
        if (m_context == 0)
            AcquireContextWaitForResMgr(lock);
        while (!m_stopRequested) {
            MergeRegistrations();
            PerformRequestedRemovals();
            // Holds the latest five spurious wakeups at most. If they came at 0, 1, 2, 3 and 4 s,
            // the thread sleeps until 5 s unless a request wakes it sooner.
            if (spurious.size() >= kSpuriousLimit && Clock::now() - spurious.front() < kSpuriousWindow) {
                gLog.Info("Too many spurious wakeups, waiting...");
                const Clock::time_point until = spurious.front() + kSpuriousWindow;
                m_wake.wait_until(lock, until);
            }
            if (m_stopRequested)
                break;
            // With nothing to watch, the thread sleeps until there is work. Requests are queued
            // under the lock, so the condition can't miss one.
            if (m_state->readerStates.empty()) {
                m_wake.wait(lock, [this] {
                    return m_stopRequested || !m_pendingRegistrations.empty() || !m_pendingRemovals.empty();
                });
                continue;
            }
            int rv = WaitForChange(lock);
            // Replaces the dead context and waits again with the same records, so changes made
            // while the service was away still show up as differences.
            while (ServiceGone(rv) && !m_stopRequested) {
                m_scard->SCardReleaseContext(m_context);
                m_context = 0;
                AcquireContextWaitForResMgr(lock);
                if (m_stopRequested || m_context == 0)
                    break;
                const int context = m_context;
                lock.unlock();
                rv = StatusCall(lock, context);
                lock.lock();
            }
            if (rv != 0 && rv != Pcsc::Cancelled && !ServiceGone(rv))
                gLog.Error("SCardGetStatusChange returned %lX", static_cast<unsigned long>(static_cast<uint32_t>(rv)));
            if (rv == Pcsc::UnknownReader) {
                gLog.Warning("Unknown reader present in states, finding it and marking as removed");
                for (SCARD_READERSTATE& record : m_state->readerStates) {
                    // The failed call doesn't say which reader is unknown, so each is asked
                    // separately, with no waiting. The probe is a copy, which leaves the record
                    // untouched when the call fails or reports no change.
                    SCARD_READERSTATE probe = record;
                    const int one = m_scard->SCardGetStatusChange(m_context, 0, &probe, 1);
                    if (one == Pcsc::UnknownReader) {
                        gLog.Warning("Reader %s reported as unknown, setting states accordingly", record.szReader);
                        MarkRemoved(record);
                    } else if (one == 0) {
                        record.dwEventState = probe.dwEventState;
                        record.cbAtr = probe.cbAtr;
                        std::memcpy(record.rgbAtr, probe.rgbAtr, sizeof record.rgbAtr);
                    }
                }
            } else if (rv == Pcsc::NoReadersAvailable) {
                gLog.Warning("There are no readers, but some are supposed to be monitored. Logging and erasing.");
                // Marking the readers as removed lets Evaluate tell their handlers and erase them,
                // after which the thread sleeps until the next registration.
                for (SCARD_READERSTATE& record : m_state->readerStates) {
                    gLog.Warning("State for reader %s", record.szReader);
                    MarkRemoved(record);
                }
            }
            if (!Evaluate()) {
                gLog.Warning("There was a spurious wakeup from SCardGetStatusChangeA");
                spurious.push_back(Clock::now());
                if (spurious.size() > kSpuriousLimit)
                    spurious.pop_front();
            }
        }
    } catch (const ScardErr& e) {
        gLog.Error("ReaderWatcher failed: %s", e.what());
    } catch (...) {
        gLog.Error("ReaderWatcher thread failed");
    }
    // Reached after exceptions too. Setting the flag and emptying the queue releases callers still
    // waiting in RemoveChangeHandler.
    m_state.reset();
    m_threadEnded = true;
    m_pendingRemovals.clear();
    m_removalsDone.notify_all();
}

}  // namespace Cardloft::Core
