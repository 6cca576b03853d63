#pragma once
// Layer pcsc/ of the card core (QELCardloftCore/src/pcsc/): the PC/SC interface, card connections,
// asynchronous calls and the reader watcher; it uses the runtime and card-change layers.
//
// The card core's PC/SC interface: every PC/SC call goes through IWinSCard,
// so that the connection code, the reader, the reader watcher and the
// command layer run against any PC/SC service, and the three calls that can
// block for as long as another process holds the card can run on worker
// threads with a deadline.
//
// Handles and words are 32-bit here, as the card core keeps them; the
// pcsc-lite implementation converts its long/unsigned long at the boundary
// (pcsc-lite carries 32-bit handles, so nothing is lost), and the 0x8010xxxx
// results stay negative ints.
#include <PCSC/pcsclite.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

// PC/SC values as the card core compares them (pcsc-lite's own macros are
// longs, under which 0x8010xxxx is positive).
namespace Pcsc {
constexpr int Success = 0;
constexpr int InternalError = static_cast<int>(0x80100001u);
constexpr int Cancelled = static_cast<int>(0x80100002u);
constexpr int InvalidHandle = static_cast<int>(0x80100003u);
constexpr int InsufficientBuffer = static_cast<int>(0x80100008u);
constexpr int UnknownReader = static_cast<int>(0x80100009u);
constexpr int Timeout = static_cast<int>(0x8010000Au);
constexpr int SharingViolation = static_cast<int>(0x8010000Bu);
// SCARD_E_NOT_TRANSACTED: what a reader reports for a transmission to
// the card that failed; the command layer reports an answer without status
// word with it too.
constexpr int NotTransacted = static_cast<int>(0x80100016u);
constexpr int ReaderUnavailable = static_cast<int>(0x80100017u);
constexpr int NoService = static_cast<int>(0x8010001Du);
constexpr int ServiceStopped = static_cast<int>(0x8010001Eu);
constexpr int UnsupportedFeature = static_cast<int>(0x8010001Fu);
constexpr int InvalidChv = static_cast<int>(0x8010002Au);
constexpr int NoReadersAvailable = static_cast<int>(0x8010002Eu);
constexpr int ResetCard = static_cast<int>(0x80100068u);
constexpr int RemovedCard = static_cast<int>(0x80100069u);
constexpr int SecurityViolation = static_cast<int>(0x8010006Au);
constexpr int WrongChv = static_cast<int>(0x8010006Bu);
constexpr int ChvBlocked = static_cast<int>(0x8010006Cu);
constexpr int CancelledByUser = static_cast<int>(0x8010006Eu);

constexpr unsigned int ScopeUser = 0;
constexpr unsigned int ShareShared = 2;
constexpr unsigned int ProtocolT0 = 1;
constexpr unsigned int ProtocolT1 = 2;
constexpr unsigned int LeaveCard = 0;
constexpr unsigned int ResetCardDisposition = 1;
constexpr unsigned int AutoAllocate = 0xFFFFFFFFu;
constexpr unsigned int Infinite = 0xFFFFFFFFu;

constexpr unsigned long StateUnknown = 0x0004;
constexpr unsigned long StateUnavailable = 0x0008;
constexpr unsigned long StatePresent = 0x0020;
constexpr unsigned long StateExclusive = 0x0080;
constexpr unsigned long StateMute = 0x0200;

constexpr unsigned int AttrCurrentProtocolType = 0x80201;
constexpr unsigned int AttrDeviceSystemName = 0x7FFF0004;
constexpr unsigned int AttrDeviceFriendlyName = 0x7FFF0003;
}  // namespace Pcsc

class IWinSCard;

// A begun PC/SC transaction, owned: ended with SCARD_LEAVE_CARD when the
// object goes, unless a holder took it over (handle 0).
class QELCARDLOFTCORE_EXPORT ScardTransaction {
public:
    ScardTransaction() = default;
    ScardTransaction(int result, int handle, IWinSCard* scard) : m_result(result), m_handle(handle), m_scard(scard) {}
    ScardTransaction(ScardTransaction&& other) noexcept;
    ScardTransaction& operator=(ScardTransaction&& other) noexcept;
    ScardTransaction(const ScardTransaction&) = delete;
    ScardTransaction& operator=(const ScardTransaction&) = delete;
    ~ScardTransaction();

    int GetResult() const { return m_result; }
    void SetResult(int result) { m_result = result; }
    int GetHandle() const { return m_handle; }
    // Hands the transaction to the caller, who ends it.
    void TakeOver() { m_handle = 0; }

private:
    void End();

    int m_result = Pcsc::UnsupportedFeature;  // until the call was made
    int m_handle = 0;
    IWinSCard* m_scard = nullptr;
};

// What one asynchronous call shares with its caller: the outputs of a
// connect or reconnect, kept alive by the task as long as it runs, so that a
// caller that stops waiting leaves nothing dangling. A caller that gives up
// hands its resources over with Abandon: the cleanup runs when the call has
// returned (on the worker), or at once when it already has.
class QELCARDLOFTCORE_EXPORT AsyncCall {
public:
    int result = Pcsc::UnsupportedFeature;
    int handle = 0;
    unsigned int activeProtocol = 0;

    void Abandon(std::function<void(AsyncCall&)> cleanup);
    // Run by the task once its PC/SC call has returned and its result is
    // delivered (or when it is dropped unrun).
    void Finish();

private:
    std::mutex m_lock;
    bool m_finished = false;
    std::function<void(AsyncCall&)> m_cleanup;
};

class QELCARDLOFTCORE_EXPORT IWinSCard {
public:
    virtual int SCardEstablishContext(unsigned int scope, const void* reserved1, const void* reserved2,
                                      int* context) = 0;
    virtual int SCardReleaseContext(int context) = 0;
    virtual int SCardListReaders(int context, const char* groups, char* readers, unsigned int* length) = 0;
    virtual int SCardGetAttrib(int handle, unsigned int attribute, unsigned char* buffer, unsigned int* length) = 0;
    virtual int SCardFreeMemory(int context, const void* memory) = 0;
    virtual int SCardBeginTransaction(int handle) = 0;
    virtual int SCardEndTransaction(int handle, unsigned int disposition) = 0;
    virtual int SCardGetStatusChange(int context, unsigned int timeoutMs, SCARD_READERSTATE* states,
                                     unsigned int count) = 0;
    virtual int SCardCancel(int context) = 0;
    virtual int SCardConnect(int context, const char* reader, unsigned int shareMode, unsigned int protocols,
                             int* handle, unsigned int* activeProtocol) = 0;
    virtual int SCardReconnect(int handle, unsigned int shareMode, unsigned int protocols, unsigned int initialization,
                               unsigned int* activeProtocol) = 0;
    virtual int SCardDisconnect(int handle, unsigned int disposition) = 0;
    virtual int SCardTransmit(int handle, const SCARD_IO_REQUEST* sendPci, const unsigned char* command,
                              unsigned int commandLength, SCARD_IO_REQUEST* receivePci, unsigned char* response,
                              unsigned int* responseLength) = 0;
    virtual int SCardStatus(int handle, char* readerName, unsigned int* readerLength, unsigned int* state,
                            unsigned int* protocol, unsigned char* atr, unsigned int* atrLength) = 0;
    virtual int SCardControl(int handle, unsigned int controlCode, const void* input, unsigned int inputLength,
                             void* output, unsigned int outputLength, unsigned int* returned) = 0;

    // The blocking calls on the process-wide worker pool. The connect and
    // reconnect tasks write handle and protocol into `call`; the reader
    // name is copied. Starting a worker can throw std::system_error.
    std::future<int> SCardConnectAsync(int context, const char* reader, unsigned int shareMode, unsigned int protocols,
                                       std::shared_ptr<AsyncCall> call);
    std::future<int> SCardReconnectAsync(int handle, unsigned int shareMode, unsigned int protocols,
                                         unsigned int initialization, std::shared_ptr<AsyncCall> call);
    std::future<ScardTransaction> SCardBeginTransactionAsync(int handle, std::shared_ptr<AsyncCall> call = nullptr);

protected:
    ~IWinSCard() = default;
};

// The process-wide implementation over the system's PC/SC service.
QELCARDLOFTCORE_EXPORT IWinSCard* GetWinSCard();

namespace SCardUtils {

class QELCARDLOFTCORE_EXPORT ScardFail : public std::exception {
public:
    const char* what() const noexcept override { return "SCard function failed"; }
};

// The reader name of a card handle, from SCardStatus (without its
// terminating zero); a failure throws ScardFail. pcsc-lite answers the
// device-name attributes with SCARD_E_INSUFFICIENT_BUFFER whatever the
// buffer, so the name comes from the status call.
QELCARDLOFTCORE_EXPORT std::string GetReaderNameFromHandle(int context, int handle, IWinSCard* scard = GetWinSCard());

// Stops the worker pool of the asynchronous calls: queued tasks are dropped
// (their futures report std::future_error), workers are joined, a worker in
// a PC/SC call when that call returns. The pool can be used again.
QELCARDLOFTCORE_EXPORT void CleanupThreadPool();

// Workers the pool holds now (for tests and diagnostics).
QELCARDLOFTCORE_EXPORT int ThreadPoolSize();

}  // namespace SCardUtils

}  // namespace Cardloft::Core
