// The card-change communicator: attaching to the user's segment, counters,
// heartbeats, garbage collection, detaching and the two recoveries, and the
// process-wide communicator with its heartbeat thread.
#include "QELCardloftCore/CardChangeCommunicator.h"

#include <pthread.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "QELCardloftCore/Log.h"
#include "platforms/Linux/CardChangePlatform.h"

namespace bip = boost::interprocess;

namespace Cardloft::Core {

const char CardChangeCommunicatorImpl::s_namePrefix[] = "QELCLCore_CChCom_";
const char CardChangeCommunicatorImpl::s_memSuffix[] = "Mem";
const char CardChangeCommunicatorImpl::s_mutexSuffix[] = "Mutex";

namespace {

const char kCounterPrefix[] = "cardCtr";
const char kInvalidating[] = "Invalidating shared memory";

// Boost 1.74 marks a managed segment as fully built with this value in its
// first 32-bit word (0 untouched, 1 being built, 3 failed).
constexpr uint32_t kSegmentInitialised = 2;

// Set while this thread holds "objCreationMutex": a counter destroyed then
// (a failed creation) must not start the garbage collection, which takes the
// same mutex.
thread_local bool t_holdingObjCreation = false;

class HoldingObjCreation {
public:
    HoldingObjCreation() { t_holdingObjCreation = true; }
    ~HoldingObjCreation() { t_holdingObjCreation = false; }
};

// A lock with a deadline of 15 ms on Boost's wall clock; the lock is retried
// with yields (Boost's spin-wait) until then. No lock on the segment is ever
// waited for longer, so a holder that died blocks no one.
template <class Mutex>
bip::scoped_lock<Mutex> LockShortTerm(Mutex& mutex) {
    const boost::posix_time::ptime deadline =
        boost::posix_time::microsec_clock::universal_time() +
        boost::posix_time::microseconds(CardChangeCommunicatorImpl::kLockMilliseconds * 1000);
    bip::scoped_lock<Mutex> lock(mutex, deadline);
    if (!lock.owns())
        throw bip::interprocess_exception("Failed to lock the change counter");
    return lock;
}

bip::permissions Permissions() {
    return bip::permissions(CardChangeCommunicatorImpl::kPermissions);
}

}  // namespace

std::string CardChangeCommunicatorImpl::SegmentName() {
    return CardloftCorePrivat::PerUserName(std::string(s_namePrefix) + s_memSuffix);
}

std::string CardChangeCommunicatorImpl::MutexName() {
    return CardloftCorePrivat::PerUserName(std::string(s_namePrefix) + s_mutexSuffix);
}

CardChangeCommunicatorImpl::CardChangeCommunicatorImpl(bool removeSegmentFirst) {
    try {
        Attach(removeSegmentFirst);
    } catch (...) {
        Release();
        throw;
    }
}

void CardChangeCommunicatorImpl::OpenNamedMutex() {
    const std::string name = MutexName();
    if (CardloftCorePrivat::NamedSemaphoreIsForeign(name))
        throw bip::interprocess_exception("The change communicator's mutex belongs to another user");
    try {
        m_namedMutex.emplace(bip::open_or_create, name.c_str(), Permissions());
    } catch (const bip::interprocess_exception& e) {
        if (e.get_error_code() != bip::corrupted_error)
            throw;
        HandleShMemMutexFailure();  // the lock it returns is released here
    }
}

void CardChangeCommunicatorImpl::Attach(bool removeSegmentFirst) {
    OpenNamedMutex();
    m_stage = 1;
    if (removeSegmentFirst)
        bip::shared_memory_object::remove(SegmentName().c_str());

    NamedMutexLock lock;
    try {
        lock = LockShortTerm(*m_namedMutex);
    } catch (const bip::interprocess_exception&) {
        lock = HandleShMemMutexFailure();
    }

    m_stage = 2;
    RemoveHalfMadeSegment();
    OpenSegment();
    m_stage = 3;

    m_valid = m_segment.find_or_construct<SegmentValidFlag>("memValid")(true);
    if (!m_valid->load(boost::memory_order_acquire))
        throw bip::interprocess_exception("Memory is invalid");
    m_heartbeats = m_segment.find_or_construct<HeartbeatList>("memHeartbeats")(m_segment.get_segment_manager());
    m_objCreationMutex = m_segment.find_or_construct<bip::interprocess_mutex>("objCreationMutex")();
    m_heartbeatMutex = m_segment.find_or_construct<bip::interprocess_mutex>("memHeartbeatsMutex")();
    {
        PartialLock heartbeatLock = LockShortTerm(*m_heartbeatMutex);
        m_ownHeartbeat = m_heartbeats->insert(m_heartbeats->end(), 0L);
    }
    Heartbeat();
}

void CardChangeCommunicatorImpl::RemoveHalfMadeSegment() {
    // Boost's open_or_create waits without end on a segment whose creator
    // died before it was built (size 0, or still marked as being built).
    // Creators hold the named mutex, which this process holds now: a segment
    // that is not marked as built will never be.
    const std::string name = SegmentName();
    switch (CardloftCorePrivat::InspectSegment(name, kSegmentSize, kSegmentInitialised, nullptr)) {
    case CardloftCorePrivat::SegmentState::HalfMade:
        gLog.Warning("%s", kInvalidating);
        bip::shared_memory_object::remove(name.c_str());
        break;
    case CardloftCorePrivat::SegmentState::ForeignOwner:
        throw bip::interprocess_exception("The change communicator's segment belongs to another user");
    default:
        break;
    }
}

void CardChangeCommunicatorImpl::OpenSegment() {
    const std::string name = SegmentName();
    try {
        ChangeSegment segment(bip::open_or_create, name.c_str(), kSegmentSize, nullptr, Permissions());
        m_segment.swap(segment);
    } catch (const bip::interprocess_exception& e) {
        if (e.get_error_code() != bip::corrupted_error)
            throw;
        bip::shared_memory_object::remove(name.c_str());
        ChangeSegment segment(bip::open_or_create, name.c_str(), kSegmentSize, nullptr, Permissions());
        m_segment.swap(segment);
    }
    // The segment this communicator uses: detaching removes the name only
    // while it still refers to this segment, never a successor made after
    // this one was declared invalid.
    m_segmentInode = CardloftCorePrivat::SegmentInode(name);
}

CardChangeCommunicatorImpl::NamedMutexLock CardChangeCommunicatorImpl::HandleShMemMutexFailure() {
    const std::string mutexName = MutexName();
    m_namedMutex.reset();
    bip::named_mutex::remove(mutexName.c_str());
    m_namedMutex.emplace(bip::open_or_create, mutexName.c_str(), Permissions());
    ChangeSegment().swap(m_segment);
    gLog.Warning("%s", kInvalidating);
    bip::shared_memory_object::remove(SegmentName().c_str());
    return LockShortTerm(*m_namedMutex);
}

CardChangeCommunicatorImpl::PartialLock CardChangeCommunicatorImpl::LockPartialMutex(bip::interprocess_mutex* mutex) {
    try {
        return LockShortTerm(*mutex);
    } catch (const bip::interprocess_exception&) {
        Invalidate();
        return PartialLock();
    }
}

void CardChangeCommunicatorImpl::Invalidate() {
    gLog.Warning("%s", kInvalidating);
    if (m_valid)
        m_valid->store(false, boost::memory_order_release);
}

void CardChangeCommunicatorImpl::Heartbeat() {
    try {
        if (!m_heartbeatMutex || !m_ownHeartbeat)
            return;
        const long now = static_cast<long>(std::time(nullptr));
        PartialLock lock = LockShortTerm(*m_heartbeatMutex);
        **m_ownHeartbeat = now;
    } catch (...) {
        // The node keeps its previous time; the next beat tries again.
    }
}

CardChangeCounterPtr CardChangeCommunicatorImpl::GetChangeCounter(std::string name) {
    // Declared before the lock: a counter dropped on the way out (a name that
    // could not be made) is destroyed after the mutex is released.
    CardChangeCounterPtr counter;
    bool lockFailed = false;
    {
        // The lookup runs under the mutex too: garbage collection frees
        // expired names under it, and a weak pointer found outside it could
        // be freed (and its memory reused) before it is locked.
        PartialLock lock = LockPartialMutex(m_objCreationMutex);
        if (!lock.owns()) {
            lockFailed = true;
        } else {
            HoldingObjCreation holding;
            CardChangeCounterWeakPtr* named = m_segment.find<CardChangeCounterWeakPtr>(name.c_str()).first;
            if (named)
                counter = named->lock();
            if (!counter) {
                CardChangeCounter* raw = m_segment.construct<CardChangeCounter>(bip::anonymous_instance)();
                counter = bip::make_managed_shared_ptr(raw, m_segment);
                if (named)
                    *named = counter;
                else
                    m_segment.construct<CardChangeCounterWeakPtr>(name.c_str())(counter);
            }
        }
    }
    if (lockFailed) {
        Invalidate();
        ReInitChangeComm();
    }
    if (!counter)
        gLog.Error("Failed to get the card change counter %s", name.c_str());
    return counter;
}

void CardChangeCommunicatorImpl::CollectGarbage() {
    try {
        if (!m_objCreationMutex)
            return;
        PartialLock lock = LockShortTerm(*m_objCreationMutex);
        HoldingObjCreation holding;
        if (m_segment.get_free_memory() >= kSegmentSize / 2)
            return;
        const size_t prefixLength = sizeof kCounterPrefix - 1;
        ChangeSegmentManager* manager = m_segment.get_segment_manager();
        for (auto it = manager->named_begin(); it != manager->named_end();) {
            const auto current = it++;
            const std::string_view entry(current->name(), current->name_length());
            if (entry.size() <= prefixLength || entry.compare(0, prefixLength, kCounterPrefix) != 0)
                continue;
            auto* weak = static_cast<CardChangeCounterWeakPtr*>(const_cast<void*>(current->value()));
            if (weak->expired())
                manager->destroy_ptr(weak);
        }
    } catch (...) {
        // Collection is retried whenever the next counter goes.
    }
}

int CardChangeCommunicatorImpl::RemoveOwnHeartbeat() {
    if (!m_heartbeatMutex || !m_heartbeats)
        return 0;
    try {
        PartialLock lock = LockShortTerm(*m_heartbeatMutex);
        if (m_ownHeartbeat) {
            m_heartbeats->erase(*m_ownHeartbeat);
            m_ownHeartbeat.reset();
        }
        const long now = static_cast<long>(std::time(nullptr));
        int alive = 0;
        for (const long beat : *m_heartbeats)
            if (now - beat < kDeadHeartbeatSeconds)
                ++alive;
        return alive;
    } catch (...) {
        return 0;
    }
}

CardChangeCommunicatorImpl::~CardChangeCommunicatorImpl() {
    try {
        std::optional<NamedMutexLock> lock;
        if (m_namedMutex) {
            try {
                lock.emplace(LockShortTerm(*m_namedMutex));
            } catch (const bip::interprocess_exception&) {
            }
        }
        int alive = 0;
        if (lock) {
            alive = RemoveOwnHeartbeat();
        } else {
            Invalidate();
            bip::named_mutex::remove(MutexName().c_str());
        }
        if (alive == 0) {
            Invalidate();
            const std::string name = SegmentName();
            if (m_segmentInode != 0 && CardloftCorePrivat::SegmentInode(name) == m_segmentInode)
                bip::shared_memory_object::remove(name.c_str());
        }
    } catch (...) {
    }
    Release();
}

void CardChangeCommunicatorImpl::Release() noexcept {
    m_valid = nullptr;
    m_heartbeatMutex = nullptr;
    m_ownHeartbeat.reset();
    m_heartbeats = nullptr;
    m_objCreationMutex = nullptr;
    m_namedMutex.reset();
    ChangeSegment().swap(m_segment);
}

CardChangeCounter::~CardChangeCounter() {
    if (t_holdingObjCreation)
        return;
    try {
        if (const std::shared_ptr<CardChangeCommunicatorImpl> communicator = GetCommImplRef())
            communicator->CollectGarbage();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// The process's communicator and its heartbeat thread.

namespace {

struct ChangeCommState {
    std::mutex changeCommMutex;  // guards changeComm and the start of the thread
    std::shared_ptr<CardChangeCommunicatorImpl> changeComm;
    std::thread heartbeatThread;
    std::atomic<bool> heartbeatEnded{false};
    std::mutex heartbeatMutex;  // held by the heartbeat thread except while it waits
    std::condition_variable heartbeatCondvar;
    // The state a forked child inherited from its parent, kept reachable.
    ChangeCommState* parentState = nullptr;
};

ChangeCommState* g_state = nullptr;
std::once_flag g_stateOnce;

void StopHeartbeatAndRelease(ChangeCommState& state);

// Stops the heartbeat thread when the process exits or the library is
// unloaded, also without UninitChangeCommunicator: a joinable std::thread
// destroyed at exit ends the process, and a thread left running in an
// unloaded library crashes it. Made at first use, after the core log, so it
// is destroyed before the log.
struct StateStopper {
    ~StateStopper() {
        if (g_state)
            StopHeartbeatAndRelease(*g_state);
    }
};

// A forked child has no heartbeat thread, and the communicator's heartbeat
// node belongs to the parent: the child starts with a state of its own.
void ForgetParentState() {
    ChangeCommState* fresh = new ChangeCommState;
    fresh->parentState = g_state;
    g_state = fresh;
}

ChangeCommState& State() {
    std::call_once(g_stateOnce, [] {
        g_state = new ChangeCommState;
        pthread_atfork(nullptr, nullptr, &ForgetParentState);
        static StateStopper stopper;
        (void)stopper;
    });
    return *g_state;
}

void HeartbeatThread(ChangeCommState* state) {
    {
        std::unique_lock<std::mutex> hold(state->heartbeatMutex);
        for (;;) {
            std::shared_ptr<CardChangeCommunicatorImpl> communicator = GetCommImplRef();
            if (!communicator)
                break;
            communicator->Heartbeat();
            state->heartbeatCondvar.wait_for(hold, std::chrono::seconds(CardChangeCommunicatorImpl::kHeartbeatSeconds));
        }
    }
    state->heartbeatEnded = true;
}

void StopHeartbeatAndRelease(ChangeCommState& state) {
    std::shared_ptr<CardChangeCommunicatorImpl> released;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(state.changeCommMutex);
        released.swap(state.changeComm);
        thread.swap(state.heartbeatThread);
    }
    released.reset();
    if (thread.joinable()) {
        {
            // Under the thread's mutex: the notification cannot fall between
            // the thread's look at the communicator and its wait.
            std::lock_guard<std::mutex> hold(state.heartbeatMutex);
            state.heartbeatCondvar.notify_all();
        }
        thread.join();
    }
    state.heartbeatEnded = false;
}

std::shared_ptr<CardChangeCommunicatorImpl> NewCommunicator(bool removeSegmentFirst) {
    return std::make_shared<CardChangeCommunicatorImpl>(removeSegmentFirst);
}

}  // namespace

std::shared_ptr<CardChangeCommunicatorImpl> GetCommImplRef() {
    ChangeCommState& state = State();
    std::lock_guard<std::mutex> lock(state.changeCommMutex);
    // The thread runs while there is a communicator; one that ended for want
    // of a communicator is joined and started again once there is one, so a
    // process with a communicator always beats.
    if (state.changeComm && (!state.heartbeatThread.joinable() || state.heartbeatEnded)) {
        if (state.heartbeatThread.joinable())
            state.heartbeatThread.join();
        state.heartbeatEnded = false;
        state.heartbeatThread = std::thread(HeartbeatThread, &state);
    }
    return state.changeComm;
}

void ReInitChangeComm() {
    ChangeCommState& state = State();
    // Destroyed after the process lock is released.
    std::shared_ptr<CardChangeCommunicatorImpl> replaced;
    std::lock_guard<std::mutex> lock(state.changeCommMutex);
    if (state.changeComm && state.changeComm->IsValid())
        return;
    std::shared_ptr<CardChangeCommunicatorImpl> fresh = NewCommunicator(static_cast<bool>(state.changeComm));
    replaced.swap(state.changeComm);
    state.changeComm.swap(fresh);
}

void InitChangeCommunicator() {
    ChangeCommState& state = State();
    std::lock_guard<std::mutex> lock(state.changeCommMutex);
    if (state.changeComm)
        return;
    try {
        state.changeComm = NewCommunicator(false);
    } catch (const bip::interprocess_exception&) {
        try {
            state.changeComm = NewCommunicator(true);
        } catch (const bip::interprocess_exception&) {
            gLog.Error("Failed to init Card change communicator");
        }
    }
}

void UninitChangeCommunicator() {
    StopHeartbeatAndRelease(State());
}

}  // namespace Cardloft::Core
