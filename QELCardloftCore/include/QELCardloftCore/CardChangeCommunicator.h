#pragma once
// The machine-wide channel of card-change detection: one Boost.Interprocess
// managed segment per user ("QELCLCore_CChCom_Mem_<uid>", mode 0600) with a
// 32-bit version counter per watched card, guarded in its life by a named
// mutex ("QELCLCore_CChCom_Mutex_<uid>", a POSIX semaphore). Every attached
// communicator keeps a heartbeat node in the segment, so that the last one to
// leave can remove it. Every lock on the segment gives up after 15 ms: a
// holder that died never blocks another process for longer; the segment is
// then declared invalid ("memValid" false) and replaced.
//
// The segment's objects, their names and types and the lock protocol are a
// contract between all card-core instances of the user; the segment's inner
// layout is Boost 1.74's (managed_shared_memory: rbtree_best_fit with
// mutex_family and 64-bit offset pointers, iset_index).
#include <boost/atomic/ipc_atomic.hpp>
#include <boost/container/list.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/smart_ptr/shared_ptr.hpp>
#include <boost/interprocess/smart_ptr/weak_ptr.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/optional.h"

namespace Cardloft::Core {

class CardChangeCounter;
class CardChangeCommunicatorImpl;

using ChangeSegment = boost::interprocess::managed_shared_memory;
using ChangeSegmentManager = ChangeSegment::segment_manager;
// Shared and weak pointers whose reference counts live in the segment, so
// that every process watching a card shares its one counter.
using CardChangeCounterPtr = boost::interprocess::managed_shared_ptr<CardChangeCounter, ChangeSegment>::type;
using CardChangeCounterWeakPtr = boost::interprocess::managed_weak_ptr<CardChangeCounter, ChangeSegment>::type;
// One node per attached communicator: its last heartbeat as a time_t.
using HeartbeatList = boost::container::list<long, boost::interprocess::allocator<long, ChangeSegmentManager>>;
using SegmentValidFlag = boost::atomics::ipc_atomic<bool>;

// The process's communicator; empty before InitChangeCommunicator, after a
// failed one and after UninitChangeCommunicator. The first call starts the
// heartbeat thread (and starts it again when it has ended for want of a
// communicator and there is one again).
QELCARDLOFTCORE_EXPORT std::shared_ptr<CardChangeCommunicatorImpl> GetCommImplRef();
// Replaces the process's communicator when it is missing or its segment was
// declared invalid; construction failures are raised.
QELCARDLOFTCORE_EXPORT void ReInitChangeComm();

// A card's version counter, in the segment.
class QELCARDLOFTCORE_EXPORT CardChangeCounter {
public:
    CardChangeCounter() : m_version(0) {}
    // Runs the garbage collection of the process's communicator: the counter
    // is destroyed by whichever process releases its last shared pointer.
    ~CardChangeCounter();
    CardChangeCounter(const CardChangeCounter&) = delete;
    CardChangeCounter& operator=(const CardChangeCounter&) = delete;

    uint32_t GetCurrentVersion() const { return m_version.load(boost::memory_order_acquire); }
    // The new value; wraps modulo 2^32.
    uint32_t RecordChange() { return m_version.fetch_add(1, boost::memory_order_acq_rel) + 1; }

private:
    boost::atomics::ipc_atomic<uint32_t> m_version;
};

class QELCARDLOFTCORE_EXPORT CardChangeCommunicatorImpl {
public:
    static const char s_namePrefix[];   // "QELCLCore_CChCom_"
    static const char s_memSuffix[];    // "Mem"
    static const char s_mutexSuffix[];  // "Mutex"
    static constexpr size_t kSegmentSize = 16384;
    static constexpr unsigned kLockMilliseconds = 15;
    static constexpr long kHeartbeatSeconds = 60;
    static constexpr long kDeadHeartbeatSeconds = 120;
    static constexpr unsigned kPermissions = 0600;

    // The user's names: the prefix, the suffix, "_" and the real user id.
    static std::string SegmentName();
    static std::string MutexName();

    // Attaches to the segment, creating it when there is none; with
    // `removeSegmentFirst` the segment's name is removed first (a new one is
    // made). Raises boost::interprocess::interprocess_exception when it
    // cannot attach ("Memory is invalid" for a segment declared invalid).
    explicit CardChangeCommunicatorImpl(bool removeSegmentFirst);
    // Detaches; removes the segment when no other communicator has a
    // heartbeat younger than 120 s. Never raises.
    ~CardChangeCommunicatorImpl();
    CardChangeCommunicatorImpl(const CardChangeCommunicatorImpl&) = delete;
    CardChangeCommunicatorImpl& operator=(const CardChangeCommunicatorImpl&) = delete;

    // The counter of that name, created at 0 when no process holds it; empty
    // when "objCreationMutex" could not be taken (the segment is then
    // invalid and the process's communicator replaced). A full segment raises
    // boost::interprocess::bad_alloc.
    CardChangeCounterPtr GetChangeCounter(std::string name);
    // Writes the current time into this communicator's node. Never raises.
    void Heartbeat();
    // Removes the names of counters that no longer exist, only while less
    // than half of the segment is free. Never raises.
    void CollectGarbage();
    bool IsValid() const { return m_valid && m_valid->load(boost::memory_order_acquire); }
    // Logs "Invalidating shared memory" and declares the segment invalid.
    void Invalidate();

private:
    using NamedMutexLock = boost::interprocess::scoped_lock<boost::interprocess::named_mutex>;
    using PartialLock = boost::interprocess::scoped_lock<boost::interprocess::interprocess_mutex>;

    void Attach(bool removeSegmentFirst);
    void OpenNamedMutex();
    void OpenSegment();
    void Release() noexcept;
    // A lock on an in-segment mutex, or one that owns nothing when it could
    // not be taken within 15 ms (the segment is then declared invalid).
    PartialLock LockPartialMutex(boost::interprocess::interprocess_mutex* mutex);
    // Re-creates the named mutex and removes the segment; returns a lock on
    // the new mutex (raises when even that cannot be taken).
    NamedMutexLock HandleShMemMutexFailure();
    // Removes, with the named mutex held, a segment that its creator left
    // half-made (Boost's open would wait for it without end).
    void RemoveHalfMadeSegment();
    // Removes the heartbeat node and counts the others younger than 120 s;
    // 0 when the heartbeat mutex cannot be taken.
    int RemoveOwnHeartbeat();

    int m_stage = 0;
    ChangeSegment m_segment;
    qelstd::optional_lite::optional<boost::interprocess::named_mutex> m_namedMutex;
    boost::interprocess::interprocess_mutex* m_objCreationMutex = nullptr;
    HeartbeatList* m_heartbeats = nullptr;
    std::optional<HeartbeatList::iterator> m_ownHeartbeat;
    boost::interprocess::interprocess_mutex* m_heartbeatMutex = nullptr;
    SegmentValidFlag* m_valid = nullptr;
    // The inode of the segment this communicator opened.
    ino_t m_segmentInode = 0;
};

// A pair's view of its card's counter.
class QELCARDLOFTCORE_EXPORT CardChangeDetectorImpl : public CardChangeDetector {
public:
    // Binds to the process's communicator and the named counter. Raises
    // boost::interprocess::interprocess_exception "Card change communicator
    // is not available" when the process has none.
    explicit CardChangeDetectorImpl(std::string counterName);
    ~CardChangeDetectorImpl() override;
    bool HasCardChanged() override;
    void UpdateVersion() override;
    void RecordCardChange() override;
    // True when it had to re-bind to a new communicator because the segment
    // was declared invalid.
    bool EnsureCommunicatorValidity();

    const std::string& CounterName() const { return m_counterName; }
    // Whether a counter is bound (false only while a counter could not be
    // created twice in a row).
    bool HasCounter() const { return static_cast<bool>(m_counter); }
    const std::shared_ptr<CardChangeCommunicatorImpl>& Communicator() const { return m_communicator; }

private:
    void Rebind();

    CardChangeCounterPtr m_counter;
    uint32_t m_versionSeen = 0;
    std::shared_ptr<CardChangeCommunicatorImpl> m_communicator;
    std::string m_counterName;
};

}  // namespace Cardloft::Core
