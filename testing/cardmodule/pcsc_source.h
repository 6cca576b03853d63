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
#include <memory>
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
    int handle = 0;  // 0: no card connected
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
    bool Lost() const { return m_lost || !m_context; }
    // A new context in place of the dead one (every connection of the old
    // one must be closed before) and the readers listed again; Start's
    // result.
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
    // (or was replaced) is destroyed with its connection, a card that came
    // is connected and built. True when the pair's card changed.
    bool Refresh(PcscReader& reader, Cardloft::Core::ReaderCardPair& pair);
    // Destroys the pair's card and closes the connection with
    // `disposition` (SCARD_RESET_CARD drops every verified PIN).
    void Disconnect(PcscReader& reader, Cardloft::Core::ReaderCardPair& pair, unsigned int disposition);

private:
    // Connects to a card in the reader, when one is there, and gives the
    // pair its card object when the ATR is known.
    void Connect(PcscReader& reader, Cardloft::Core::ReaderCardPair& pair);

    // Notes a result that tells of a dead context.
    int Note(int rv);

    Cardloft::Core::IWinSCard* m_scard;
    int m_context = 0;
    bool m_lost = false;
};

}  // namespace card_module
