#pragma once
// The "pcsc" card source of the stand-in module: one slot per reader of the
// PC/SC service that the module's own card core reaches through its
// IWinSCard, each with a reader/card pair that the core's factories build
// from the reader name and the card's ATR.
//
// The module connects to a card in shared mode and holds no transaction
// between calls: the card classes begin and end their own around every
// operation, so the library's pairs, another process's module and the card
// classes take turns on one card. The connection stays open while the card
// is in the reader, recognised or not, so that a removal (or a removal and
// reinsertion between two looks) shows as SCARD_W_REMOVED_CARD on it.
//
// A PC/SC service that stopped (and perhaps started again) leaves the
// context dead: its calls answer SCARD_E_NO_SERVICE, SCARD_E_SERVICE_STOPPED,
// SCARD_E_INVALID_HANDLE or SCARD_F_COMM_ERROR. The source notes that
// (Lost) and its owner takes up a new context (Renew) and looks at the
// readers again.
//
// Threads: the context, its generation and the lost flag are guarded by the
// source's own mutex, which is taken last (under a pair's lock or the
// module's state lock, never the other way round) and held only for the
// PC/SC calls that make or release the context. Every other call works on
// a snapshot of the context; a connection remembers the generation of the
// context it was made on, so that a result of a replaced context neither
// marks the new one lost nor keeps a card connected through a dead handle
// (Refresh drops such a connection and connects again).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Cardloft::Core {
class IWinSCard;
class ReaderCardPair;
}  // namespace Cardloft::Core

namespace card_module {

// What became of the card of a connection whose operation failed.
enum class CardCondition {
    Present,      // still in the reader: the failure is the card's own
    Removed,      // taken out (or replaced) since it was connected
    ServiceGone,  // the PC/SC service no longer answers
};

// One reader of the source and the module's connection to the card in it.
struct PcscReader {
    std::string name;
    int handle = 0;               // 0: no card connected
    unsigned int generation = 0;  // the context generation of the handle
};

class PcscSource {
public:
    PcscSource();
    ~PcscSource();
    PcscSource(const PcscSource&) = delete;
    PcscSource& operator=(const PcscSource&) = delete;

    // Establishes the context and lists the readers; the PC/SC result
    // (SCARD_E_NO_READERS_AVAILABLE gives 0 and no reader).
    int Start(std::vector<std::string>& readers);
    // Releases the context; every connection must be closed before.
    void Stop();
    // Whether a call on the context found the service gone since Start,
    // or no context could be established.
    bool Lost() const;
    // A new context in place of the dead one and the readers listed again;
    // Start's result. When another thread has taken up a new context since
    // this one saw the old one lost, nothing happens: success, no readers.
    // Connections of the old context are dropped by Refresh.
    int Renew(std::vector<std::string>& readers);
    // The condition of the reader's connected card, asked of the service;
    // without a connection, Removed. The service notices a card that left
    // during a command only at its next look at the reader (pcscd polls
    // its readers), so a card still shown present is watched for up to
    // `waitMs` more. Safe under the pair's lock: it uses a context of its
    // own and nothing of the source but the handle.
    static CardCondition Condition(const PcscReader& reader, unsigned int waitMs);

    // A pair for the reader: its reader object from the name, and the card
    // object when a card with a known ATR is in it. A reader whose card
    // cannot be reached or is not recognised gives a pair without card.
    std::unique_ptr<Cardloft::Core::ReaderCardPair> MakePair(PcscReader& reader);
    // Looks at the reader again, under the pair's lock: a card that left
    // (or was replaced), or whose connection belongs to a context replaced
    // since, is destroyed with its connection, a card that came is
    // connected and built. True when the pair's card changed.
    bool Refresh(PcscReader& reader, Cardloft::Core::ReaderCardPair& pair);
    // Destroys the pair's card and closes the connection with
    // `disposition` (SCARD_RESET_CARD drops every verified PIN).
    void Disconnect(PcscReader& reader, Cardloft::Core::ReaderCardPair& pair, unsigned int disposition);

private:
    struct Context {
        int handle;
        unsigned int generation;
    };
    // The context now, for calls made without the mutex.
    Context Current() const;
    // Start and Stop with the mutex held.
    int StartLocked(std::vector<std::string>& readers);
    void StopLocked();

    // Connects to a card in the reader over `context`, when one is there,
    // and gives the pair its card object when the ATR is known.
    void Connect(PcscReader& reader, Cardloft::Core::ReaderCardPair& pair, const Context& context);

    // Notes a result that tells of a dead context, when it was that of the
    // generation in use: a late answer of a replaced one tells nothing.
    int Note(int rv, unsigned int generation);

    Cardloft::Core::IWinSCard* m_scard;
    mutable std::mutex m_mutex;
    int m_context = 0;              // guarded by m_mutex
    unsigned int m_generation = 0;  // guarded: one more for every context taken up
    bool m_lost = false;            // guarded
};

}  // namespace card_module
