// IWinSCard over pcsc-lite. pcsc-lite's handles are long and its words
// unsigned long; the card core keeps both at 32 bits. pcsc-lite hands out
// 32-bit handles, so the conversions lose nothing, and its long results
// (0x8010xxxx, positive as longs) become the negative ints the card core
// compares with. Reader-state records are pcsc-lite's own.
#include <PCSC/winscard.h>

#include <cstdlib>
#include <vector>

#include "QELCardloftCore/WinSCard.h"

namespace Cardloft::Core::Linux {
namespace {

// Casting by way of uint32_t keeps just the low 32 bits: 0x80100002 arrives as the long 2148532226
// and leaves as the int -2146435070. Success stays 0.
int Result(LONG rv) {
    return static_cast<int>(static_cast<uint32_t>(rv));
}

// Widened through uint32_t so that the top bit is not sign-extended: a context of 0x80000001 is a
// negative int here, and a direct cast to a 64-bit long would turn it into 0xFFFFFFFF80000001, a
// value pcsc-lite did not hand out.
SCARDCONTEXT Context(int context) {
    return static_cast<SCARDCONTEXT>(static_cast<uint32_t>(context));
}

// Widened without sign extension for the same reason as Context.
SCARDHANDLE Handle(int handle) {
    return static_cast<SCARDHANDLE>(static_cast<uint32_t>(handle));
}

}  // namespace

// Declares no data of its own, so one object can serve every context and card handle. DWORD is
// wider than unsigned int here, which is why lengths and protocols pass through local DWORDs and
// not through the caller's pointers.
class WinSCard final : public IWinSCard {
public:
    // Must stay constexpr: gWinSCard relies on it to be ready before any dynamic initialiser runs.
    constexpr WinSCard() = default;

    int SCardEstablishContext(unsigned int scope, const void* reserved1, const void* reserved2, int* context) override {
        SCARDCONTEXT out = 0;
        const LONG rv = ::SCardEstablishContext(scope, reserved1, reserved2, &out);
        // A failed call stores 0, so the caller is not left with an old context. SCardConnect
        // differs: it leaves its outputs untouched on failure.
        if (context)
            *context = rv == SCARD_S_SUCCESS ? static_cast<int>(static_cast<uint32_t>(out)) : 0;
        return Result(rv);
    }
    int SCardReleaseContext(int context) override { return Result(::SCardReleaseContext(Context(context))); }

    int SCardListReaders(int context, const char* groups, char* readers, unsigned int* length) override {
        // AutoAllocated may run the lambda twice, first with a null buffer to learn the length.
        // With automatic allocation `readers` is really the address of a char* that receives the
        // list.
        return AutoAllocated(readers, length, [&](char* buffer, DWORD* size) {
            return ::SCardListReaders(Context(context), groups, buffer, size);
        });
    }
    int SCardGetAttrib(int handle, unsigned int attribute, unsigned char* buffer, unsigned int* length) override {
        return AutoAllocated(buffer, length, [&](unsigned char* out, DWORD* size) {
            return ::SCardGetAttrib(Handle(handle), attribute, out, size);
        });
    }
    // What automatic allocation returned came from malloc.
    int SCardFreeMemory(int, const void* memory) override {
        // Matches the malloc in AutoAllocated, so the context is not needed and pcsc-lite is not
        // asked. Null is allowed, as free ignores it.
        std::free(const_cast<void*>(memory));
        return 0;
    }
    int SCardBeginTransaction(int handle) override { return Result(::SCardBeginTransaction(Handle(handle))); }
    int SCardEndTransaction(int handle, unsigned int disposition) override {
        return Result(::SCardEndTransaction(Handle(handle), disposition));
    }
    int SCardGetStatusChange(int context, unsigned int timeoutMs, SCARD_READERSTATE* states,
                             unsigned int count) override {
        // The records go through unconverted, so pcsc-lite writes the new event states straight
        // into the caller's array.
        return Result(::SCardGetStatusChange(Context(context), timeoutMs, states, count));
    }
    // Ends a SCardGetStatusChange that another thread is blocked in on the same context.
    int SCardCancel(int context) override { return Result(::SCardCancel(Context(context))); }
    int SCardConnect(int context, const char* reader, unsigned int shareMode, unsigned int protocols, int* handle,
                     unsigned int* activeProtocol) override {
        SCARDHANDLE out = 0;
        DWORD protocol = 0;
        const LONG rv = ::SCardConnect(Context(context), reader, shareMode, protocols, &out, &protocol);
        if (rv == SCARD_S_SUCCESS) {
            if (handle)
                *handle = static_cast<int>(static_cast<uint32_t>(out));
            if (activeProtocol)
                *activeProtocol = static_cast<unsigned int>(protocol);
        }
        return Result(rv);
    }
    int SCardReconnect(int handle, unsigned int shareMode, unsigned int protocols, unsigned int initialization,
                       unsigned int* activeProtocol) override {
        DWORD protocol = 0;
        const LONG rv = ::SCardReconnect(Handle(handle), shareMode, protocols, initialization, &protocol);
        if (rv == SCARD_S_SUCCESS && activeProtocol)
            *activeProtocol = static_cast<unsigned int>(protocol);
        return Result(rv);
    }
    int SCardDisconnect(int handle, unsigned int disposition) override {
        return Result(::SCardDisconnect(Handle(handle), disposition));
    }
    int SCardTransmit(int handle, const SCARD_IO_REQUEST* sendPci, const unsigned char* command,
                      unsigned int commandLength, SCARD_IO_REQUEST* receivePci, unsigned char* response,
                      unsigned int* responseLength) override {
        // In: the room in `response`; out: the bytes received. It is written back even when the
        // call fails, so a caller whose buffer was too small can see what pcsc-lite reported.
        DWORD length = responseLength ? *responseLength : 0;
        const LONG rv = ::SCardTransmit(Handle(handle), sendPci, command, commandLength, receivePci, response, &length);
        if (responseLength)
            *responseLength = static_cast<unsigned int>(length);
        return Result(rv);
    }
    int SCardStatus(int handle, char* readerName, unsigned int* readerLength, unsigned int* state,
                    unsigned int* protocol, unsigned char* atr, unsigned int* atrLength) override {
        DWORD stateOut = 0;
        DWORD protocolOut = 0;
        DWORD atrOut = atrLength ? *atrLength : 0;
        const LONG rv = AutoAllocated(readerName, readerLength, [&](char* buffer, DWORD* size) {
            // Set again on each run: with automatic allocation the first call has already replaced
            // the capacity with the ATR's real length, and the second call must see the caller's
            // capacity.
            atrOut = atrLength ? *atrLength : 0;
            return ::SCardStatus(Handle(handle), buffer, size, &stateOut, &protocolOut, atr,
                                 atrLength ? &atrOut : nullptr);
        });
        // AutoAllocated has already converted the result, so it is compared with 0 and returned
        // without another Result.
        if (rv == 0) {
            if (state)
                *state = static_cast<unsigned int>(stateOut);
            if (protocol)
                *protocol = static_cast<unsigned int>(protocolOut);
            if (atrLength)
                *atrLength = static_cast<unsigned int>(atrOut);
        }
        return rv;
    }
    int SCardControl(int handle, unsigned int controlCode, const void* input, unsigned int inputLength, void* output,
                     unsigned int outputLength, unsigned int* returned) override {
        // Starts at 0 so that `returned` gets a defined value even if the call fails before
        // setting a count.
        DWORD count = 0;
        const LONG rv = ::SCardControl(Handle(handle), controlCode, input, inputLength, output, outputLength, &count);
        if (returned)
            *returned = static_cast<unsigned int>(count);
        return Result(rv);
    }

private:
    // With SCARD_AUTOALLOCATE the first call learns the length, a malloc'd
    // buffer of that size takes the second, and its address goes where the
    // caller's buffer argument points; a failure allocates nothing (or frees
    // what it allocated) and leaves the caller's length alone. Any other
    // length goes through a copy of the caller's.
    template <class T, class Call>
    static int AutoAllocated(T* buffer, unsigned int* length, Call call) {
        if (length && *length == Pcsc::AutoAllocate) {
            DWORD size = 0;
            LONG rv = call(nullptr, &size);
            if (rv != SCARD_S_SUCCESS)
                return Result(rv);
            // malloc(0) may return null, which would look like a lack of memory; asking for at
            // least one byte keeps the two cases apart.
            T* allocated = static_cast<T*>(std::malloc(size ? size : 1));
            if (!allocated)
                return Pcsc::InternalError;
            // `size` now holds the room just allocated. If the data has grown since the first
            // call, this one fails, and the caller gets the error and no buffer.
            rv = call(allocated, &size);
            if (rv != SCARD_S_SUCCESS) {
                std::free(allocated);
                return Result(rv);
            }
            *reinterpret_cast<T**>(buffer) = allocated;
            *length = static_cast<unsigned int>(size);
            return 0;
        }
        // A null `length` is passed on as null and not as a pointer to 0, leaving pcsc-lite to
        // judge it.
        DWORD size = length ? *length : 0;
        const LONG rv = call(buffer, length ? &size : nullptr);
        // Written on failure too, so a caller with a short buffer learns the length needed.
        if (length)
            *length = static_cast<unsigned int>(size);
        return Result(rv);
    }
};

namespace {
// Constant-initialised: usable from static initialisers and at exit.
WinSCard gWinSCard;
}  // namespace

}  // namespace Cardloft::Core::Linux

namespace Cardloft::Core {

// The object is static and shared: callers must not delete it.
IWinSCard* GetWinSCard() {
    return &Linux::gWinSCard;
}

}  // namespace Cardloft::Core
