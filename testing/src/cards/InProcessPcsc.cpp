/*
 * Plays the PC/SC service inside the test process: software cards sit in named slots and the SCard
 * calls work on them directly. A context comes first; a connect then yields a handle that
 * remembers the slot's insertion number. Live compares that number before a call touches the card,
 * so a handle from an earlier card answers RemovedCard. One mutex guards slots, contexts, handles
 * and logs, and it stays held while a card computes its answer. Slot changes, cancels and closed
 * handles wake SCardGetStatusChange through one condition variable.
 */
#include "tolvane_testing/cards/InProcessPcsc.h"

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tolvane_testing {
namespace {

namespace Pcsc = Cardloft::Core::Pcsc;

// The codes are 32-bit patterns that may sit in a wider long. Going through uint32_t keeps the
// pattern, so 0x80100004 becomes the int -2146435068.
int Code(long value) {
    return static_cast<int>(static_cast<uint32_t>(value));
}

// pcsc-lite's automatic allocation: `*length` AutoAllocate asks for a
// malloc'd buffer whose pointer goes into `buffer` (freed with
// SCardFreeMemory); a null buffer asks for the length; a short one fails.
template <class T>
int Deliver(const std::vector<T>& value, T* buffer, unsigned int* length) {
    if (!length)
        return Code(SCARD_E_INVALID_PARAMETER);
    const auto size = static_cast<unsigned int>(value.size());
    // In this mode `buffer` is really a T**, which is why the pointer is stored through a cast
    // below. Lengths count elements of T, not bytes.
    if (*length == Pcsc::AutoAllocate) {
        if (!buffer)
            return Code(SCARD_E_INVALID_PARAMETER);
        // An empty value still asks for one byte, so that a null pointer can only mean that memory
        // ran out. SCardFreeMemory releases the block with free, so it has to come from malloc.
        T* allocated = static_cast<T*>(std::malloc(value.empty() ? 1 : value.size() * sizeof(T)));
        if (!allocated)
            return Code(SCARD_E_NO_MEMORY);
        std::copy(value.begin(), value.end(), allocated);
        *reinterpret_cast<T**>(buffer) = allocated;
        *length = size;
        return 0;
    }
    if (!buffer) {
        *length = size;
        return 0;
    }
    // The needed size goes back even on failure: 3 characters offered room for 2 set `*length` to
    // 3, and the caller can retry with that.
    if (*length < size) {
        *length = size;
        return Pcsc::InsufficientBuffer;
    }
    std::copy(value.begin(), value.end(), buffer);
    *length = size;
    return 0;
}

}  // namespace

InProcessPcsc::~InProcessPcsc() = default;

void InProcessPcsc::AddReader(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!FindSlot(name))
        m_slots.push_back(Slot{name});
    m_changed.notify_all();
}

// The slot keeps a plain pointer, so the card must outlive its stay in the reader. An unknown
// reader is created on the way.
void InProcessPcsc::Insert(const std::string& reader, SoftCard& card, unsigned int protocols) {
    std::lock_guard<std::mutex> hold(m_lock);
    Slot* slot = FindSlot(reader);
    if (!slot) {
        m_slots.push_back(Slot{reader});
        slot = &m_slots.back();
    }
    // Swapping cards counts as a removal and an insertion: events rises by two, and a waiting host
    // sees a change although a card is present before and after.
    if (slot->card)
        RemoveLocked(*slot);
    slot->card = &card;
    slot->protocols = protocols;
    ++slot->events;
    // A new number makes handles of the previous card stale in Live.
    ++slot->insertion;
    // Inserted cards are powered on, as pcscd does when it sees one.
    card.OnControl(1);
    m_changed.notify_all();
}

void InProcessPcsc::Remove(const std::string& reader) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (Slot* slot = FindSlot(reader); slot && slot->card)
        RemoveLocked(*slot);
    m_changed.notify_all();
}

// The caller holds m_lock and has checked that a card is present. The insertion number stays: the
// null pointer already makes Live refuse, and the next Insert raises it.
void InProcessPcsc::RemoveLocked(Slot& slot) {
    slot.card->OnControl(0);
    slot.card = nullptr;
    ++slot.events;
}

bool InProcessPcsc::HasCard(const std::string& reader) const {
    std::lock_guard<std::mutex> hold(m_lock);
    const Slot* slot = FindSlot(reader);
    return slot && slot->card;
}

std::vector<unsigned int> InProcessPcsc::TransmitProtocols() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_transmitProtocols;
}

std::vector<unsigned int> InProcessPcsc::OfferedProtocols() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_offered;
}

int InProcessPcsc::OpenHandles() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<int>(m_handles.size());
}

int InProcessPcsc::Disconnects() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_disconnects;
}

// Only the two protocol lists are emptied; the count of disconnects runs on.
void InProcessPcsc::ClearLog() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_transmitProtocols.clear();
    m_offered.clear();
}

InProcessPcsc::Slot* InProcessPcsc::FindSlot(const std::string& name) {
    for (Slot& slot : m_slots) {
        if (slot.name == name)
            return &slot;
    }
    return nullptr;
}

const InProcessPcsc::Slot* InProcessPcsc::FindSlot(const std::string& name) const {
    return const_cast<InProcessPcsc*>(this)->FindSlot(name);
}

// Turns a handle into its slot, or into null with the reason in `*result`. The caller must hold
// m_lock. After a non-null answer, m_handles[handle] finds an existing entry and cannot create
// one.
InProcessPcsc::Slot* InProcessPcsc::Live(int handle, int* result) {
    const auto found = m_handles.find(handle);
    if (found == m_handles.end()) {
        *result = Pcsc::InvalidHandle;
        return nullptr;
    }
    Slot* slot = FindSlot(found->second.reader);
    // A card swapped since the connect fails here too: a handle of insertion 1 does not match a
    // slot at insertion 2.
    if (!slot || !slot->card || slot->insertion != found->second.insertion) {
        *result = Pcsc::RemovedCard;
        return nullptr;
    }
    *result = 0;
    return slot;
}

// The low half holds the state flags, the high half the slot's event count modulo 65536. A present
// card in use after 3 events gives 0x00030120.
unsigned long InProcessPcsc::EventState(const Slot* slot) const {
    if (!slot)
        return SCARD_STATE_UNKNOWN;
    unsigned long state = slot->card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    for (const auto& entry : m_handles) {
        if (entry.second.reader == slot->name && slot->card && entry.second.insertion == slot->insertion)
            state |= SCARD_STATE_INUSE;
    }
    return state | static_cast<unsigned long>(slot->events & 0xFFFF) << 16;
}

// T=1 when both sides can, as pcsc-lite prefers it.
unsigned int InProcessPcsc::Negotiate(unsigned int offered, unsigned int runs) {
    // The protocols are bit masks, so the AND leaves what both sides can do; 0 tells the caller
    // that nothing matches.
    const unsigned int common = offered & runs;
    if (common & kT1)
        return kT1;
    if (common & kT0)
        return kT0;
    return 0;
}

int InProcessPcsc::SCardEstablishContext(unsigned int, const void*, const void*, int* context) {
    if (!context)
        return Code(SCARD_E_INVALID_PARAMETER);
    std::lock_guard<std::mutex> hold(m_lock);
    *context = ++m_next;
    // The flag stands for a cancel that no wait has taken up yet. Contexts and handles draw on the
    // same counter, so neither number can be mistaken for the other.
    m_contexts[*context] = false;
    return 0;
}

int InProcessPcsc::SCardReleaseContext(int context) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_contexts.erase(context) == 0)
        return Pcsc::InvalidHandle;
    // Handles die with their context, without a card reset and without counting as disconnects.
    for (auto it = m_handles.begin(); it != m_handles.end();)
        it = it->second.context == context ? m_handles.erase(it) : std::next(it);
    // A wait on this context wakes up, finds it gone and answers InvalidHandle.
    m_changed.notify_all();
    return 0;
}

int InProcessPcsc::SCardListReaders(int context, const char*, char* readers, unsigned int* length) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_contexts.count(context) == 0)
        return Pcsc::InvalidHandle;
    if (m_slots.empty())
        return Pcsc::NoReadersAvailable;
    std::vector<char> list;
    // The names form a multi-string: readers A and B give A, NUL, B, NUL and a closing NUL.
    for (const Slot& slot : m_slots) {
        list.insert(list.end(), slot.name.begin(), slot.name.end());
        list.push_back('\0');
    }
    list.push_back('\0');
    return Deliver(list, readers, length);
}

int InProcessPcsc::SCardGetAttrib(int handle, unsigned int attribute, unsigned char* buffer, unsigned int* length) {
    std::lock_guard<std::mutex> hold(m_lock);
    int result = 0;
    if (!Live(handle, &result))
        return result;
    if (attribute != Pcsc::AttrCurrentProtocolType)
        return Pcsc::UnsupportedFeature;
    const unsigned int protocol = m_handles[handle].protocol;
    // Four bytes with the lowest first: T=1, protocol 2, reads 02 00 00 00.
    const std::vector<unsigned char> value{static_cast<unsigned char>(protocol), 0, 0, 0};
    return Deliver(value, buffer, length);
}

int InProcessPcsc::SCardFreeMemory(int, const void* memory) {
    std::free(const_cast<void*>(memory));
    return 0;
}

// Checks only that the handle is live. No transaction is recorded, so other handles are not kept
// out.
int InProcessPcsc::SCardBeginTransaction(int handle) {
    std::lock_guard<std::mutex> hold(m_lock);
    int result = 0;
    Live(handle, &result);
    return result;
}

int InProcessPcsc::SCardEndTransaction(int handle, unsigned int disposition) {
    std::lock_guard<std::mutex> hold(m_lock);
    int result = 0;
    Slot* slot = Live(handle, &result);
    if (slot && disposition == Pcsc::ResetCardDisposition)
        slot->card->OnControl(2);
    return result;
}

// Each pass fills in all states and then returns for a change, a cancel or the timeout, in that
// order. A timeout of 0 therefore still reports the current states once.
int InProcessPcsc::SCardGetStatusChange(int context, unsigned int timeoutMs, SCARD_READERSTATE* states,
                                        unsigned int count) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_contexts.count(context) == 0)
        return Pcsc::InvalidHandle;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool changed = false;
        for (unsigned int i = 0; i < count; ++i) {
            SCARD_READERSTATE& state = states[i];
            const Slot* slot = state.szReader ? FindSlot(state.szReader) : nullptr;
            unsigned long event = EventState(slot);
            if (slot && slot->card) {
                const Bytes atr = slot->card->Atr();
                state.cbAtr = static_cast<DWORD>(std::min<size_t>(atr.size(), sizeof state.rgbAtr));
                std::copy(atr.begin(), atr.begin() + state.cbAtr, state.rgbAtr);
            } else {
                state.cbAtr = 0;
            }
            // The event count takes part in the comparison, so a card pulled and put back between
            // two calls is noticed although the flags are equal. CHANGED itself is masked out
            // because callers hand back the previous dwEventState.
            if ((event & ~static_cast<unsigned long>(SCARD_STATE_CHANGED)) !=
                (state.dwCurrentState & ~static_cast<unsigned long>(SCARD_STATE_CHANGED))) {
                event |= SCARD_STATE_CHANGED;
                changed = true;
            }
            state.dwEventState = event;
        }
        if (changed)
            return 0;
        // The flag is cleared as it is reported, so one SCardCancel ends one wait. A cancel that
        // arrives before the wait begins is still honoured.
        if (m_contexts[context]) {
            m_contexts[context] = false;
            return Pcsc::Cancelled;
        }
        if (timeoutMs != Pcsc::Infinite && std::chrono::steady_clock::now() >= deadline)
            return Pcsc::Timeout;
        // Waiting releases m_lock so that other calls can change the slots. The deadline is fixed
        // before the loop, so early wake-ups do not lengthen the wait.
        if (timeoutMs == Pcsc::Infinite)
            m_changed.wait(hold);
        else
            m_changed.wait_until(hold, deadline);
        // The context may have been released while the lock was free.
        if (m_contexts.count(context) == 0)
            return Pcsc::InvalidHandle;
    }
}

int InProcessPcsc::SCardCancel(int context) {
    std::lock_guard<std::mutex> hold(m_lock);
    const auto found = m_contexts.find(context);
    if (found == m_contexts.end())
        return Pcsc::InvalidHandle;
    found->second = true;
    m_changed.notify_all();
    return 0;
}

int InProcessPcsc::SCardConnect(int context, const char* reader, unsigned int, unsigned int protocols, int* handle,
                                unsigned int* activeProtocol) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Logged before the checks, so refused connects show up in OfferedProtocols as well.
    m_offered.push_back(protocols);
    if (m_contexts.count(context) == 0)
        return Pcsc::InvalidHandle;
    Slot* slot = reader ? FindSlot(reader) : nullptr;
    if (!slot)
        return Pcsc::UnknownReader;
    if (!slot->card)
        return Code(SCARD_E_NO_SMARTCARD);
    const unsigned int protocol = Negotiate(protocols, slot->protocols);
    if (protocol == 0)
        return Code(SCARD_E_PROTO_MISMATCH);
    slot->card->OnConnect(protocol);
    *handle = ++m_next;
    m_handles[*handle] = Handle{context, slot->name, slot->insertion, protocol};
    if (activeProtocol)
        *activeProtocol = protocol;
    return 0;
}

int InProcessPcsc::SCardReconnect(int handle, unsigned int, unsigned int protocols, unsigned int initialization,
                                  unsigned int* activeProtocol) {
    std::lock_guard<std::mutex> hold(m_lock);
    int result = 0;
    // The handle must still belong to the card in the slot; after a swap only a new SCardConnect
    // helps.
    Slot* slot = Live(handle, &result);
    if (!slot)
        return result;
    const unsigned int protocol = Negotiate(protocols, slot->protocols);
    if (protocol == 0)
        return Code(SCARD_E_PROTO_MISMATCH);
    // The reset comes before OnConnect, so the card learns its protocol in its fresh state.
    if (initialization != Pcsc::LeaveCard)
        slot->card->OnControl(2);
    slot->card->OnConnect(protocol);
    m_handles[handle].protocol = protocol;
    if (activeProtocol)
        *activeProtocol = protocol;
    return 0;
}

int InProcessPcsc::SCardDisconnect(int handle, unsigned int disposition) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_handles.count(handle) == 0)
        return Pcsc::InvalidHandle;
    int result = 0;
    // Live only decides whether there is a card to reset. A handle whose card has gone is still
    // closed successfully.
    Slot* slot = Live(handle, &result);
    if (slot && disposition != Pcsc::LeaveCard)
        slot->card->OnControl(2);
    m_handles.erase(handle);
    ++m_disconnects;
    m_changed.notify_all();
    return 0;
}

int InProcessPcsc::SCardTransmit(int handle, const SCARD_IO_REQUEST* sendPci, const unsigned char* command,
                                 unsigned int commandLength, SCARD_IO_REQUEST*, unsigned char* response,
                                 unsigned int* responseLength) {
    std::lock_guard<std::mutex> hold(m_lock);
    int result = 0;
    Slot* slot = Live(handle, &result);
    if (!slot)
        return result;
    if (!command || !response || !responseLength)
        return Code(SCARD_E_INVALID_PARAMETER);
    // A missing sendPci counts as protocol 0, which matches no connection and ends in a mismatch.
    // The value is logged first, so tests can see wrong protocols too.
    const unsigned int protocol = sendPci ? static_cast<unsigned int>(sendPci->dwProtocol) : 0;
    m_transmitProtocols.push_back(protocol);
    if (protocol != m_handles[handle].protocol)
        return Code(SCARD_E_PROTO_MISMATCH);
    // m_lock is held here, so the card must not call back into this object on the same thread.
    const Bytes answer = slot->card->OnCommand(Bytes(command, command + commandLength));
    if (slot->card->Pulled()) {
        // Pulled while the command was on its way: nothing comes back.
        RemoveLocked(*slot);
        m_changed.notify_all();
        return Pcsc::RemovedCard;
    }
    // The card has already carried out the command at this point; only its answer is withheld.
    if (answer.size() > *responseLength)
        return Pcsc::InsufficientBuffer;
    std::copy(answer.begin(), answer.end(), response);
    *responseLength = static_cast<unsigned int>(answer.size());
    return 0;
}

int InProcessPcsc::SCardStatus(int handle, char* readerName, unsigned int* readerLength, unsigned int* state,
                               unsigned int* protocol, unsigned char* atr, unsigned int* atrLength) {
    std::lock_guard<std::mutex> hold(m_lock);
    int result = 0;
    Slot* slot = Live(handle, &result);
    if (!slot)
        return result;
    // The ATR first: a name allocated for the caller is then never lost.
    if (atrLength) {
        // A failed delivery ends the call before the name is touched.
        const int delivered = Deliver(slot->card->Atr(), atr, atrLength);
        if (delivered != 0)
            return delivered;
    }
    if (readerLength) {
        std::vector<char> name(slot->name.begin(), slot->name.end());
        name.push_back('\0');
        const int delivered = Deliver(name, readerName, readerLength);
        if (delivered != 0)
            return delivered;
    }
    if (state)
        *state = SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC;
    if (protocol)
        *protocol = m_handles[handle].protocol;
    return 0;
}

int InProcessPcsc::SCardControl(int handle, unsigned int, const void*, unsigned int, void*, unsigned int,
                                unsigned int* returned) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Set before the handle is checked, so the caller reads zero bytes on the error paths too.
    if (returned)
        *returned = 0;
    int result = 0;
    if (!Live(handle, &result))
        return result;
    return Pcsc::UnsupportedFeature;
}

}  // namespace tolvane_testing
