#pragma once
// The reader watcher: one process-wide thread that blocks in
// SCardGetStatusChange over every reader with a registered handler and
// calls the handlers when a card disappears or a reader goes.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/WinSCard.h"
#include "qelstd/optional.h"

namespace Cardloft::Core {

using ChangeHandlerId = uint64_t;

class QELCARDLOFTCORE_EXPORT ChangeHandler {
public:
    using Callback = std::function<void(void*)>;

    ChangeHandler& OnCardRemoval(Callback callback) {
        m_onCardRemoval = std::move(callback);
        return *this;
    }
    ChangeHandler& OnReaderRemoval(Callback callback) {
        m_onReaderRemoval = std::move(callback);
        return *this;
    }
    ChangeHandler& SetHandlerArg(void* arg) {
        m_arg = arg;
        return *this;
    }
    ChangeHandlerId GetId() const { return m_id; }

    friend void swap(ChangeHandler& a, ChangeHandler& b) noexcept {
        using std::swap;
        swap(a.m_onCardRemoval, b.m_onCardRemoval);
        swap(a.m_onReaderRemoval, b.m_onReaderRemoval);
        swap(a.m_arg, b.m_arg);
        swap(a.m_id, b.m_id);
    }

private:
    friend class ReaderWatcher;
    Callback m_onCardRemoval;
    Callback m_onReaderRemoval;
    void* m_arg = nullptr;
    ChangeHandlerId m_id = 0;
};

// A PC/SC failure that ends the watcher: "SCard function failed with error
// <code as unsigned decimal>. Func name: <function>".
class QELCARDLOFTCORE_EXPORT ScardErr : public std::runtime_error {
public:
    ScardErr(int code, const char* function);
    const char* what() const noexcept override;
    int GetCode() const { return m_code; }

private:
    int m_code;
    char m_text[128];
};

class QELCARDLOFTCORE_EXPORT ReaderWatcher {
public:
    explicit ReaderWatcher(IWinSCard* scard = GetWinSCard());
    ~ReaderWatcher();
    ReaderWatcher(const ReaderWatcher&) = delete;
    ReaderWatcher& operator=(const ReaderWatcher&) = delete;

    // Starts the thread on first use; ids are 1, 2, 3 ... in order.
    ChangeHandlerId AddChangeHandler(std::string readerName, ChangeHandler handler);
    // Returns once the handler can no longer be called.
    void RemoveChangeHandler(std::string readerName, ChangeHandlerId id);
    void NotifyWatcher();
    bool IsThreadAlive();
    // Stops and joins the thread and releases the context. A stop request
    // also ends the wait for a PC/SC service that is down.
    void Cleanup();

private:
    struct WatchThreadPrivState {
        std::unordered_map<std::string, size_t> readerIndex;
        std::vector<SCARD_READERSTATE> readerStates;
        std::vector<std::vector<ChangeHandler>> handlers;
    };

    void WatchForRemoval();
    void AcquireContextWaitForResMgr(std::unique_lock<std::recursive_mutex>& lock);
    void PerformRequestedRemovals();
    void MergeRegistrations();
    int WaitForChange(std::unique_lock<std::recursive_mutex>& lock);
    int StatusCall(std::unique_lock<std::recursive_mutex>& lock, int context);
    bool Evaluate();
    void EraseReader(size_t position);
    void EndThread();

    std::vector<std::pair<std::string, ChangeHandler>> m_pendingRegistrations;
    std::vector<std::pair<std::string, ChangeHandlerId>> m_pendingRemovals;
    std::recursive_mutex m_lock;
    std::condition_variable_any m_wake;
    std::condition_variable_any m_removalsDone;
    bool m_stopRequested = false;
    bool m_threadEnded = false;
    int m_context = 0;
    std::thread m_thread;
    ChangeHandlerId m_nextId = 1;
    qelstd::optional_lite::optional<WatchThreadPrivState> m_state;
    IWinSCard* m_scard;
};

// The process-wide watcher; empty at load, made by the core's start-up.
QELCARDLOFTCORE_EXPORT extern qelstd::optional_lite::optional<ReaderWatcher> g_readerWatcher;

}  // namespace Cardloft::Core
