#pragma once
// Software cards behind the card core's PC/SC interface inside the test
// process: no pcscd, no vpcd, no namespaces. Readers are named by the
// test; a card in a reader answers SCardTransmit through SoftCard's
// OnCommand, so its command log, rules and injections work as behind vpcd.
// The calls keep pcsc-lite's rules where the card core relies on them:
// reader states with the card's ATR and an event count in the upper half,
// the protocol negotiated from what the caller offers and what the card
// runs (T=1 preferred), handles that go stale when the card is removed
// (SCARD_W_REMOVED_CARD), a reset card at a disconnect or reconnect that
// asks for it, and automatic allocation of reader names.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QELCardloftCore/WinSCard.h"
#include "tolvane_testing/pcscd/PcscRig.h"

namespace tolvane_testing {

class InProcessPcsc final : public Cardloft::Core::IWinSCard {
public:
    // PC/SC protocol bits.
    static constexpr unsigned int kT0 = 1;
    static constexpr unsigned int kT1 = 2;

    InProcessPcsc() = default;
    ~InProcessPcsc();
    InProcessPcsc(const InProcessPcsc&) = delete;
    InProcessPcsc& operator=(const InProcessPcsc&) = delete;

    // An empty reader.
    void AddReader(const std::string& name);
    // Puts `card` into the reader, powered on; it runs the protocols of
    // `protocols` (kT0, kT1 or both). The card must outlive its stay.
    void Insert(const std::string& reader, SoftCard& card, unsigned int protocols = kT0 | kT1);
    // Takes the card out: its handles go stale.
    void Remove(const std::string& reader);
    bool HasCard(const std::string& reader) const;

    // The protocol of every SCardTransmit (its send PCI), in order.
    std::vector<unsigned int> TransmitProtocols() const;
    // The protocols offered by every SCardConnect, in order.
    std::vector<unsigned int> OfferedProtocols() const;
    // Handles connected now, and disconnects of a known handle so far.
    int OpenHandles() const;
    int Disconnects() const;
    void ClearLog();

    int SCardEstablishContext(unsigned int scope, const void* reserved1, const void* reserved2, int* context) override;
    int SCardReleaseContext(int context) override;
    int SCardListReaders(int context, const char* groups, char* readers, unsigned int* length) override;
    int SCardGetAttrib(int handle, unsigned int attribute, unsigned char* buffer, unsigned int* length) override;
    int SCardFreeMemory(int context, const void* memory) override;
    int SCardBeginTransaction(int handle) override;
    int SCardEndTransaction(int handle, unsigned int disposition) override;
    int SCardGetStatusChange(int context, unsigned int timeoutMs, SCARD_READERSTATE* states,
                             unsigned int count) override;
    int SCardCancel(int context) override;
    int SCardConnect(int context, const char* reader, unsigned int shareMode, unsigned int protocols, int* handle,
                     unsigned int* activeProtocol) override;
    int SCardReconnect(int handle, unsigned int shareMode, unsigned int protocols, unsigned int initialization,
                       unsigned int* activeProtocol) override;
    int SCardDisconnect(int handle, unsigned int disposition) override;
    int SCardTransmit(int handle, const SCARD_IO_REQUEST* sendPci, const unsigned char* command,
                      unsigned int commandLength, SCARD_IO_REQUEST* receivePci, unsigned char* response,
                      unsigned int* responseLength) override;
    int SCardStatus(int handle, char* readerName, unsigned int* readerLength, unsigned int* state,
                    unsigned int* protocol, unsigned char* atr, unsigned int* atrLength) override;
    int SCardControl(int handle, unsigned int controlCode, const void* input, unsigned int inputLength, void* output,
                     unsigned int outputLength, unsigned int* returned) override;

private:
    struct Slot {
        std::string name;
        SoftCard* card = nullptr;
        unsigned int protocols = 0;
        unsigned int events = 0;     // insertions and removals
        unsigned int insertion = 0;  // which insertion the card is at
    };
    struct Handle {
        int context;
        std::string reader;
        unsigned int insertion;
        unsigned int protocol;
    };

    Slot* FindSlot(const std::string& name);
    const Slot* FindSlot(const std::string& name) const;
    // The handle's slot while its card is the one it connected to; else
    // null and `*result` says why.
    Slot* Live(int handle, int* result);
    void RemoveLocked(Slot& slot);
    unsigned long EventState(const Slot* slot) const;
    static unsigned int Negotiate(unsigned int offered, unsigned int runs);

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Slot> m_slots;
    std::map<int, bool> m_contexts;  // context to its cancel flag
    std::map<int, Handle> m_handles;
    int m_next = 0x100;
    int m_disconnects = 0;
    std::vector<unsigned int> m_transmitProtocols;
    std::vector<unsigned int> m_offered;
};

}  // namespace tolvane_testing
