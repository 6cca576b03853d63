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
#include <memory>
#include <string>
#include <vector>

namespace Cardloft::Core {
class IWinSCard;
class ReaderCardPair;
}  // namespace Cardloft::Core

namespace card_module {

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

    Cardloft::Core::IWinSCard* m_scard;
    int m_context = 0;
};

}  // namespace card_module
