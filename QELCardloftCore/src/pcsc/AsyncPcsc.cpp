// The worker pool of the blocking PC/SC calls, the owned transaction, and
// the reader name of a card handle.
#include <condition_variable>
#include <deque>
#include <thread>
#include <tuple>
#include <vector>

#include "QELCardloftCore/WinSCard.h"

namespace Cardloft::Core {

// Clearing the other handle leaves a single owner, so the transaction is not ended twice.
ScardTransaction::ScardTransaction(ScardTransaction&& other) noexcept
    : m_result(other.m_result), m_handle(other.m_handle), m_scard(other.m_scard) {
    other.m_handle = 0;
}

ScardTransaction& ScardTransaction::operator=(ScardTransaction&& other) noexcept {
    if (this != &other) {
        // The transaction held so far has to end before its handle is overwritten, or nothing
        // could end it later. The self-assignment test keeps an object from ending its own.
        End();
        m_result = other.m_result;
        m_handle = other.m_handle;
        m_scard = other.m_scard;
        other.m_handle = 0;
    }
    return *this;
}

ScardTransaction::~ScardTransaction() {
    End();
}

// Ends only a transaction that really began, meaning a result of 0. The handle is cleared in any
// case, so another call does nothing.
void ScardTransaction::End() {
    if (m_scard && m_handle != 0 && m_result == 0)
        m_scard->SCardEndTransaction(m_handle, Pcsc::LeaveCard);
    m_handle = 0;
}

// Called by a caller that no longer waits. While the call is unfinished the cleanup is stored for
// Finish to run; afterwards it runs here at once. The lock decides between the two, so it cannot
// be missed or run twice.
void AsyncCall::Abandon(std::function<void(AsyncCall&)> cleanup) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_finished) {
        m_cleanup = std::move(cleanup);
        return;
    }
    // Released first, because the mutex is not recursive and the cleanup receives this very
    // object.
    hold.unlock();
    if (cleanup)
        cleanup(*this);
}

void AsyncCall::Finish() {
    std::function<void(AsyncCall&)> cleanup;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A task that ran gets here twice, after its function and again from its destructor; only
        // the first call counts.
        if (m_finished)
            return;
        m_finished = true;
        // Taken out under the lock, run without it.
        cleanup.swap(m_cleanup);
    }
    if (cleanup)
        cleanup(*this);
}

namespace {

class FnToCall {
public:
    virtual ~FnToCall() = default;
    virtual void operator()() = 0;
};

// One asynchronous call: runs the function, delivers its result through the
// promise, then lets a caller that gave up clean up. A task dropped unrun
// breaks its promise and still runs that cleanup.
template <class R>
class FnToCallImpl final : public FnToCall {
public:
    FnToCallImpl(std::function<R()> fn, std::shared_ptr<AsyncCall> call)
        : m_fn(std::move(fn)), m_call(std::move(call)) {}
    // Covers tasks that were dropped and functions that threw. The body runs before the members
    // are destroyed, so the cleanup comes before the promise breaks.
    ~FnToCallImpl() override {
        if (m_call)
            m_call->Finish();
    }
    std::future<R> Future() { return m_promise.get_future(); }
    void operator()() override {
        m_promise.set_value(m_fn());
        if (m_call)
            m_call->Finish();
    }

private:
    std::promise<R> m_promise;
    std::function<R()> m_fn;
    std::shared_ptr<AsyncCall> m_call;
};

// A marker that tells one worker to stop; ThreadLoop recognises it by its type and does not run
// it.
class TerminateFn final : public FnToCall {
public:
    void operator()() override {}
};

class AsyncThreadPool {
public:
    ~AsyncThreadPool() { Cleanup(); }

    void AddTask(std::unique_ptr<FnToCall> task) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_tasks.push_back(std::move(task));
        // Threads are made on demand, starting with the first task. A new thread has to wait for
        // `m_mutex` and so finds the task already queued.
        if (m_idle == 0)
            m_threads.emplace_back([this] { ThreadLoop(); });
        m_wake.notify_one();
    }

    // Waits for running tasks, so a blocked PC/SC call delays it. The pool stays usable: the next
    // AddTask starts a thread again.
    void Cleanup() {
        std::vector<std::thread> threads;
        std::deque<std::unique_ptr<FnToCall>> dropped;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            dropped.swap(m_tasks);
            // One marker for each thread is enough, since a worker returns after taking one. Three
            // threads get three markers.
            for (size_t i = 0; i < m_threads.size(); ++i)
                m_tasks.push_back(std::make_unique<TerminateFn>());
            // Moved to a local so that the joins happen without the lock, which the workers need
            // to fetch their markers.
            threads.swap(m_threads);
            m_wake.notify_all();
        }
        // Dropped outside the lock: their cleanups may call PC/SC.
        dropped.clear();
        for (std::thread& thread : threads)
            thread.join();
        std::lock_guard<std::mutex> hold(m_mutex);
        m_idle = 0;
    }

    int Size() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return static_cast<int>(m_threads.size());
    }

private:
    void ThreadLoop() {
        for (;;) {
            std::unique_ptr<FnToCall> task;
            {
                std::unique_lock<std::mutex> hold(m_mutex);
                ++m_idle;
                // The condition is tested before waiting, so a task queued earlier is found
                // although its notification has passed. It also filters out spurious wakeups.
                m_wake.wait(hold, [this] { return !m_tasks.empty(); });
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
                --m_idle;
            }
            if (dynamic_cast<TerminateFn*>(task.get()))
                return;
            try {
                (*task)();
            } catch (...) {
                // The broken promise tells the caller.
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::thread> m_threads;
    int m_idle = 0;
    std::deque<std::unique_ptr<FnToCall>> m_tasks;
};

AsyncThreadPool scThreadPool;

template <class R>
std::future<R> Queue(std::function<R()> fn, std::shared_ptr<AsyncCall> call) {
    auto task = std::make_unique<FnToCallImpl<R>>(std::move(fn), std::move(call));
    // Has to come before the task is moved into the pool, where a worker may run and destroy it at
    // once.
    std::future<R> future = task->Future();
    scThreadPool.AddTask(std::move(task));
    return future;
}

}  // namespace

std::future<int> IWinSCard::SCardConnectAsync(int context, const char* reader, unsigned int shareMode,
                                              unsigned int protocols, std::shared_ptr<AsyncCall> call) {
    // The caller's string may be gone by the time a worker runs, so the name is copied. Null
    // becomes an empty name.
    std::string name = reader ? reader : "";
    // The plain pointer stays valid because the task holds `call` until after the function has
    // run. `call` must not be null here, as the function writes through it. This object must
    // outlive the task too.
    AsyncCall* out = call.get();
    return Queue<int>(
        [this, context, name, shareMode, protocols, out] {
            out->result = SCardConnect(context, name.c_str(), shareMode, protocols, &out->handle, &out->activeProtocol);
            return out->result;
        },
        std::move(call));
}

std::future<int> IWinSCard::SCardReconnectAsync(int handle, unsigned int shareMode, unsigned int protocols,
                                                unsigned int initialization, std::shared_ptr<AsyncCall> call) {
    AsyncCall* out = call.get();
    return Queue<int>(
        [this, handle, shareMode, protocols, initialization, out] {
            out->result = SCardReconnect(handle, shareMode, protocols, initialization, &out->activeProtocol);
            return out->result;
        },
        std::move(call));
}

std::future<ScardTransaction> IWinSCard::SCardBeginTransactionAsync(int handle, std::shared_ptr<AsyncCall> call) {
    AsyncCall* out = call.get();
    return Queue<ScardTransaction>(
        [this, handle, out] {
            // Starts with an error result, so its destructor ends nothing unless
            // SCardBeginTransaction reports 0.
            ScardTransaction transaction(Pcsc::UnsupportedFeature, handle, this);
            transaction.SetResult(SCardBeginTransaction(handle));
            if (out)
                out->result = transaction.GetResult();
            // Ownership moves into the future. If the caller drops it unread, the destructor of
            // the stored transaction still ends the transaction.
            return transaction;
        },
        std::move(call));
}

namespace SCardUtils {

std::string GetReaderNameFromHandle(int context, int handle, IWinSCard* scard) {
    char* name = nullptr;
    unsigned int length = Pcsc::AutoAllocate;
    unsigned int state = 0;
    unsigned int protocol = 0;
    unsigned char atr[MAX_ATR_SIZE];
    unsigned int atrLength = sizeof atr;
    // With AutoAllocate the service allocates the name and writes its address to `name`, hence the
    // cast of a pointer to a pointer.
    if (scard->SCardStatus(handle, reinterpret_cast<char*>(&name), &length, &state, &protocol, atr, &atrLength) != 0)
        throw ScardFail();
    std::string result(name, length);
    // The service's memory must go back to it; `result` already has its copy.
    scard->SCardFreeMemory(context, name);
    // The reported length counts terminating zeros, so "ABC" followed by two zeros is cut back to
    // three characters.
    while (!result.empty() && result.back() == '\0')
        result.pop_back();
    return result;
}

void CleanupThreadPool() {
    scThreadPool.Cleanup();
}

// Counts busy and idle threads alike, and gives 0 right after a cleanup if no task has been added
// since.
int ThreadPoolSize() {
    return scThreadPool.Size();
}

}  // namespace SCardUtils

}  // namespace Cardloft::Core
