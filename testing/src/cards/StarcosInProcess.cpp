/*
 * Runs the library's Starcos card classes against the software card inside the test process, with
 * a simulated PC/SC layer between them. The constructor lays out and inserts the card, attaches a
 * Reader to the pair and then creates the card class for the chosen kind through Make. Make also
 * stores callables bound to that concrete class, through which ReadCardInfo and SelectFile later
 * go. Wire returns the commands the card received as hex text.
 */
#include "tolvane_testing/cards/StarcosInProcess.h"

#include <type_traits>

#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "tolvane_testing/common/Hex.h"

namespace tolvane_testing {

using namespace Cardloft::Core;

Bytes StarcosAtr(StarcosKind kind) {
    // Copies only the bytes in use, as atr.length gives them.
    const auto bytes = [](const ATR& atr) { return Bytes(atr.atr, atr.atr + atr.length); };
    switch (kind) {
    case StarcosKind::Starcos35eSign:
        return bytes(ATR_GD_Starcos_35_eSIGN);
    case StarcosKind::Starcos37:
        return bytes(ATR_GD_Starcos_37);
    // Both other kinds share the software card's general T=1 ATR.
    default:
        return IsoCard::kT1Atr;
    }
}

Bytes StarcosTestSnIcc() {
    // A 4-byte prefix and the 8-byte serial that device authentication uses.
    return {0x5A, 0x0A, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
}

StarcosInProcess::StarcosInProcess(StarcosKind kind, const StarcosInProcessOptions& options)
    : m_kind(kind), m_options(options), m_pair(std::make_unique<ReaderCardPair>()) {
    // Without personalise the card keeps whatever content it had by default, while ATR, reader and
    // card class are still set up.
    if (options.personalise) {
        LayOutStarcos(card, kind);
        PersonaliseStarcos(card, StarcosInfo{});
        // MutualAuthenticate takes the last 8 bytes of the file with short identifier 2 in the MF,
        // here 01 23 45 67 89 AB CD EF.
        if (kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37)
            card.AddTransparent(IsoCard::kMasterFile, kStarcosSnIccFile, StarcosTestSnIcc(), IsoCard::kNoPin, 2);
    }
    card.SetAtr(StarcosAtr(kind));
    pcsc.AddReader(options.reader);
    Insert();
    m_pair->SetReader(std::make_unique<Reader>(m_pair.get(), options.reader.c_str(), false, false, &pcsc),
                      options.readerType);
    switch (kind) {
    case StarcosKind::Starcos30:
        Make<Starcos30Card>();
        break;
    case StarcosKind::Starcos35:
        Make<Starcos35Card>();
        break;
    case StarcosKind::Starcos35eSign:
        Make<Starcos35eSignCard>();
        break;
    case StarcosKind::Starcos37:
        Make<Starcos37Card>();
        break;
    }
    // Drops the traffic of the set-up, so Wire starts with the test's own first command.
    card.ClearLog();
    pcsc.ClearLog();
}

// The pair goes first: its card closes the connection over `pcsc`.
StarcosInProcess::~StarcosInProcess() {
    m_pair.reset();
}

template <class C>
void StarcosInProcess::Make() {
    // Card access gets the same reader name and the same simulated PC/SC object as the Reader, so
    // both meet the one inserted card.
    auto layer = std::make_unique<typename C::CommandLayer>(
        std::make_unique<CardConnectionManagerReaderName>(m_options.reader.c_str(), &pcsc), m_options.extendedLengths,
        &pcsc);
    auto owned = std::make_unique<C>(m_pair.get(), std::move(layer));
    // Taken before ownership moves to the pair. The callables below hold this raw pointer, so they
    // must not be called once the pair has let go of the card.
    C* typed = owned.get();
    m_object = typed;
    m_readCardInfo = [typed] { return typed->ReadCardInfo(); };
    m_selectFile = [typed](const unsigned int* path, unsigned int count, Card::SelectMode mode) {
        return typed->selectFile(path, count, mode);
    };
    // Indexed by the numeric value of m_kind, so this order must match the enumerators of
    // StarcosKind, counted from 0. A new kind needs an entry here and a case in the constructor.
    const CardType types[] = {CardTypeStarcos30, CardTypeStarcos35, CardTypeStarcos35eSign, CardTypeStarcos37};
    m_pair->SetCard(std::move(owned), types[static_cast<int>(m_kind)]);
}

// Also serves to put the same card back after Remove, with the protocols from the options.
void StarcosInProcess::Insert() {
    pcsc.Insert(m_options.reader, card, m_options.cardProtocols);
}

void StarcosInProcess::Remove() {
    pcsc.Remove(m_options.reader);
}

int StarcosInProcess::ReadCardInfo() {
    return m_readCardInfo();
}

int StarcosInProcess::SelectFile(const std::vector<unsigned int>& path, Card::SelectMode mode) {
    return m_selectFile(path.data(), static_cast<unsigned int>(path.size()), mode);
}

// Upper-case hex without separators, the form the starcos_apdu builders produce, so the two lists
// can be compared directly.
std::vector<std::string> StarcosInProcess::Wire() const {
    std::vector<std::string> hex;
    for (const Bytes& command : card.Commands())
        hex.push_back(HexUpper(command.data(), command.size()));
    return hex;
}

}  // namespace tolvane_testing
