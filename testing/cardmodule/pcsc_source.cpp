#include "pcsc_source.h"

#include <PCSC/winscard.h>

#include <cstring>

#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/WinSCard.h"

namespace card_module {

namespace Pcsc = Cardloft::Core::Pcsc;
using Cardloft::Core::ReaderCardPair;

namespace {

constexpr unsigned int kProtocols = Pcsc::ProtocolT0 | Pcsc::ProtocolT1;
constexpr int kCommError = static_cast<int>(0x80100013u);    // SCARD_F_COMM_ERROR
constexpr int kNoSmartcard = static_cast<int>(0x8010000Cu);  // SCARD_E_NO_SMARTCARD

// Results by which pcsc-lite tells that the service a context (or a
// connection made on it) belonged to is gone: stopped, or stopped and
// started again, which knows none of the old handles.
bool ServiceGone(int rv) {
    return rv == Pcsc::NoService || rv == Pcsc::ServiceStopped || rv == Pcsc::InvalidHandle || rv == kCommError;
}

// The reader names of a PC/SC multi-string.
std::vector<std::string> Split(const std::vector<char>& multi) {
    std::vector<std::string> names;
    for (size_t at = 0; at < multi.size() && multi[at] != '\0';) {
        const std::string name(&multi[at]);
        names.push_back(name);
        at += name.size() + 1;
    }
    return names;
}

// Gives the pair its card-change detector before anything of the card is
// cached. The pair makes the detector when it first reads the card number;
// one that first cached its lists and read the number only later would
// adopt the version another process's change had already made, and keep
// the stale lists. A card whose number cannot be read stays without one.
void WatchForChanges(ReaderCardPair& pair) {
    if (!pair.GetCard() || pair.GetCardChangeDetector() || pair.Open() != Cardloft::Core::OK)
        return;
    (void)pair.LoadCardNumber32();
    pair.Close();
}

}  // namespace

PcscSource::PcscSource() : m_scard(Cardloft::Core::GetWinSCard()) {}

PcscSource::~PcscSource() {
    Stop();
}

int PcscSource::Start(std::vector<std::string>& readers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StartLocked(readers);
}

int PcscSource::StartLocked(std::vector<std::string>& readers) {
    readers.clear();
    m_lost = false;
    ++m_generation;
    int rv = m_scard->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &m_context);
    if (rv != Pcsc::Success) {
        m_context = 0;
        return rv;
    }
    unsigned int length = 0;
    rv = m_scard->SCardListReaders(m_context, nullptr, nullptr, &length);
    if (ServiceGone(rv))
        m_lost = true;
    if (rv == Pcsc::NoReadersAvailable)
        return Pcsc::Success;
    if (rv != Pcsc::Success)
        return rv;
    std::vector<char> multi(length + 1, '\0');
    rv = m_scard->SCardListReaders(m_context, nullptr, multi.data(), &length);
    if (rv == Pcsc::NoReadersAvailable)
        return Pcsc::Success;
    if (rv == Pcsc::Success)
        readers = Split(multi);
    return rv;
}

void PcscSource::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    StopLocked();
}

void PcscSource::StopLocked() {
    if (m_context)
        m_scard->SCardReleaseContext(m_context);
    m_context = 0;
}

bool PcscSource::Lost() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lost || !m_context;
}

PcscSource::Context PcscSource::Current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Context{m_context, m_generation};
}

int PcscSource::Renew(std::vector<std::string>& readers) {
    readers.clear();
    int rv;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_lost && m_context)
            return Pcsc::Success;
        StopLocked();
        rv = StartLocked(readers);
    }
    if (rv == Pcsc::Success)
        Cardloft::Core::gLog.Info("New PC/SC context, %u readers", static_cast<unsigned int>(readers.size()));
    return rv;
}

int PcscSource::Note(int rv, unsigned int generation) {
    if (!ServiceGone(rv))
        return rv;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (generation == m_generation && !m_lost)
            first = m_lost = true;
    }
    if (first)
        Cardloft::Core::gLog.Error("The PC/SC service is gone (0x%08X)", static_cast<unsigned int>(rv));
    return rv;
}

CardCondition PcscSource::Condition(const PcscReader& reader, unsigned int waitMs) {
    if (!reader.handle)
        return CardCondition::Removed;
    Cardloft::Core::IWinSCard* scard = Cardloft::Core::GetWinSCard();
    char name[MAX_READERNAME];
    unsigned int nameLength = sizeof name;
    unsigned int cardState = 0, protocol = 0;
    unsigned char atr[MAX_ATR_SIZE];
    unsigned int atrLength = sizeof atr;
    int rv = scard->SCardStatus(reader.handle, name, &nameLength, &cardState, &protocol, atr, &atrLength);
    if (ServiceGone(rv))
        return CardCondition::ServiceGone;
    if (rv == Pcsc::RemovedCard || rv == kNoSmartcard)
        return CardCondition::Removed;
    // Another process's reset: the card answers, in its reader.
    if (!waitMs || rv == Pcsc::ResetCard)
        return CardCondition::Present;
    int context = 0;
    rv = scard->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context);
    if (rv != Pcsc::Success)
        return ServiceGone(rv) ? CardCondition::ServiceGone : CardCondition::Present;
    SCARD_READERSTATE state{};
    state.szReader = reader.name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    rv = scard->SCardGetStatusChange(context, 0, &state, 1);
    if (rv == Pcsc::Success && (state.dwEventState & Pcsc::StatePresent)) {
        state.dwCurrentState = state.dwEventState;
        rv = scard->SCardGetStatusChange(context, waitMs, &state, 1);
    }
    scard->SCardReleaseContext(context);
    if (ServiceGone(rv))
        return CardCondition::ServiceGone;
    if (rv == Pcsc::Success && !(state.dwEventState & Pcsc::StatePresent))
        return CardCondition::Removed;
    return CardCondition::Present;
}

std::unique_ptr<ReaderCardPair> PcscSource::MakePair(PcscReader& reader) {
    auto pair = std::make_unique<ReaderCardPair>();
    pair->Lock();
    Connect(reader, *pair, Current());
    pair->Unlock();
    return pair;
}

void PcscSource::Connect(PcscReader& reader, ReaderCardPair& pair, const Context& context) {
    SCARD_READERSTATE state{};
    state.szReader = reader.name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const bool present =
        context.handle &&
        Note(m_scard->SCardGetStatusChange(context.handle, 0, &state, 1), context.generation) == Pcsc::Success &&
        (state.dwEventState & Pcsc::StatePresent) && !(state.dwEventState & Pcsc::StateMute);
    int handle = 0;
    unsigned int protocol = 0;
    if (present && Note(m_scard->SCardConnect(context.handle, reader.name.c_str(), Pcsc::ShareShared, kProtocols,
                                              &handle, &protocol),
                        context.generation) != Pcsc::Success)
        handle = 0;
    unsigned char atr[MAX_ATR_SIZE];
    unsigned int atrLength = sizeof atr;
    if (handle) {
        char name[MAX_READERNAME];
        unsigned int nameLength = sizeof name;
        unsigned int cardState = 0;
        if (m_scard->SCardStatus(handle, name, &nameLength, &cardState, &protocol, atr, &atrLength) != Pcsc::Success) {
            m_scard->SCardDisconnect(handle, Pcsc::LeaveCard);
            handle = 0;
        }
    }
    reader.handle = handle;
    reader.generation = context.generation;
    if (!handle) {
        // No card, or none that answers: the reader alone.
        if (!pair.GetReader())
            pair.CreateReader(pair.DetectReaderType(reader.name.c_str()), reader.name.c_str());
        return;
    }
    if (!pair.GetReader()) {
        // 114 (an ATR that no reference knows) leaves the reader without
        // card; the connection stays, so that the card's leaving shows.
        const int result = pair.CreateReaderAndCard(context.handle, handle, atr, atrLength, false);
        if (result != Cardloft::Core::OK && !pair.GetReader())
            pair.CreateReader(pair.DetectReaderType(reader.name.c_str()), reader.name.c_str());
    } else {
        pair.CreateCard(ReaderCardPair::DetectCardTypeFromATR(atr, atrLength), context.handle, handle, false);
    }
    WatchForChanges(pair);
}

bool PcscSource::Refresh(PcscReader& reader, ReaderCardPair& pair) {
    const bool hadCard = pair.GetCard() != nullptr;
    const Context context = Current();
    if (reader.handle && reader.generation != context.generation) {
        // Made on a context that another thread has replaced since: the
        // handle is dead, whatever card is in the reader now.
        Cardloft::Core::gLog.Info("Connection to reader '%s' of a former PC/SC context", reader.name.c_str());
        Disconnect(reader, pair, Pcsc::LeaveCard);
    } else if (reader.handle) {
        char name[MAX_READERNAME];
        unsigned int nameLength = sizeof name;
        unsigned int state = 0, protocol = 0;
        unsigned char atr[MAX_ATR_SIZE];
        unsigned int atrLength = sizeof atr;
        int rv = Note(m_scard->SCardStatus(reader.handle, name, &nameLength, &state, &protocol, atr, &atrLength),
                      reader.generation);
        // Another process reset the card: the same card, connected again.
        if (rv == Pcsc::ResetCard)
            rv = m_scard->SCardReconnect(reader.handle, Pcsc::ShareShared, kProtocols, Pcsc::LeaveCard, &protocol);
        if (rv == Pcsc::Success)
            return false;
        Cardloft::Core::gLog.Info("Card left reader '%s'", reader.name.c_str());
        Disconnect(reader, pair, Pcsc::LeaveCard);
    }
    Connect(reader, pair, context);
    if (pair.GetCard())
        Cardloft::Core::gLog.Info("New card in reader '%s'", reader.name.c_str());
    return hadCard || pair.GetCard() != nullptr;
}

void PcscSource::Disconnect(PcscReader& reader, ReaderCardPair& pair, unsigned int disposition) {
    // The card object adopted the connection without owning it: it goes
    // first, the connection after it.
    if (pair.GetCard())
        pair.DestroyCard();
    if (reader.handle)
        m_scard->SCardDisconnect(reader.handle, disposition);
    reader.handle = 0;
}

}  // namespace card_module
