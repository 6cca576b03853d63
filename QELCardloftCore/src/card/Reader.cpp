/*
 * Keeps the PC/SC state of one named reader and tells whether its card has changed since the last
 * query. Two sources feed that answer: the reader watcher, whose callbacks set flags on the
 * object, and SCardGetStatusChange, whose event counter is compared with the previous one. A
 * noticed removal keeps counting as a change until NewCardConstructed clears it. PC/SC results are
 * also passed to the owning pair, if there is one, as its last error.
 */
#include "QELCardloftCore/Reader.h"

#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"

namespace Cardloft::Core {

Reader::Reader(ReaderCardPair* pair, const char* readerName, bool speEnabled, bool ctApiUsed, IWinSCard* scard)
    : m_pair(pair),
      m_readerName(readerName ? readerName : ""),
      m_speEnabled(speEnabled),
      m_ctApiUsed(ctApiUsed),
      m_scard(scard) {
    // Points into m_readerName, so the name must not change and the object must not move while
    // this state is in use.
    m_readerState.szReader = m_readerName.c_str();
    m_readerState.pvUserData = this;
    RegisterWithWatcher();
}

Reader::~Reader() {
    // The watcher holds a raw pointer to this object, so the handler has to go before the object
    // does.
    if (m_registration != 0 && g_readerWatcher.has_value())
        g_readerWatcher->RemoveChangeHandler(m_readerName, m_registration);
}

void Reader::RegisterWithWatcher() {
    // Makes repeated calls harmless: a live registration is kept, and without a watcher nothing
    // happens.
    if (m_registration != 0 || !g_readerWatcher.has_value())
        return;
    ChangeHandler handler;
    handler.OnCardRemoval(&Reader::OnCardRemoved).OnReaderRemoval(&Reader::OnReaderDisconnected).SetHandlerArg(this);
    m_registration = g_readerWatcher->AddChangeHandler(m_readerName, std::move(handler));
}

bool Reader::IsIngenico() const {
    const ReaderType type = m_pair ? m_pair->GetReaderType() : ReaderTypeUnknown;
    return type == ReaderTypeIngenicoiHC600ClientSlot0 || type == ReaderTypeOperatorIngenicoiHCClientSlot1;
}

bool Reader::IsStandardPINPadReader(ReaderType type) {
    return type == ReaderTypeGemIDBridgeCT710 || type == ReaderTypeAcsAPG8201B2;
}

bool Reader::IsOperatorReader(ReaderType type) {
    return type == ReaderTypeOperatorORGA || type == ReaderTypeOperatorIngenicoiHCClientSlot1 ||
           type == ReaderTypeOperatorCustom;
}

bool Reader::SupportsExtendedAPDU() const {
    return m_readerName.find("OMNIKEY AG Smart Card Reader USB") == std::string::npos;
}

int Reader::UpdateReaderState(int context, bool* changed) {
    const unsigned long before = m_readerState.dwEventState;
    // State 0 with a zero timeout makes PC/SC report the current state at once instead of waiting
    // for a change.
    m_readerState.dwCurrentState = 0;
    const int rv = m_scard->SCardGetStatusChange(context, 0, &m_readerState, 1);
    if (m_pair)
        m_pair->SetLastSCardError(rv);
    if (rv != 0) {
        m_stateValid = false;
        gLog.Error("Reader::UpdateReaderState() => %08lX", static_cast<unsigned long>(static_cast<uint32_t>(rv)));
        return ERR_SCARD_FCE_FAILED;
    }
    m_readerState.dwCurrentState = m_readerState.dwEventState;
    m_stateValid = true;
    // The upper half of the event state counts insertions and removals.
    const bool change = m_cardRemoved.load() || (before >> 16) != (m_readerState.dwEventState >> 16);
    // Example: 0x00030020 before and 0x00050020 now show the same card bits, but the counters 3
    // and 5 differ, so a swap between two queries is still noticed.
    m_cardChanged = change;
    if (changed)
        *changed = change;
    gLog.Info("Reader::UpdateReaderState(), EventState: %08lX => %08lX, change: %d", before,
              static_cast<unsigned long>(m_readerState.dwEventState), change ? 1 : 0);
    return 0;
}

int Reader::UpdateReaderState(bool* changed) {
    int context = 0;
    const int established = m_scard->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context);
    if (established != 0) {
        if (m_pair)
            m_pair->SetLastSCardError(established);
        return ERR_SCARD_FCE_FAILED;
    }
    const int rv = UpdateReaderState(context, changed);
    m_scard->SCardReleaseContext(context);
    if (m_pair)
        m_pair->SetLastSCardError(established);
    return rv;
}

// The returned pointer refers to the reader's own member and is overwritten by the next update;
// null means the state could not be read.
SCARD_READERSTATE* Reader::GetReaderState(bool refresh) {
    if (m_stateValid && !refresh)
        return &m_readerState;
    int context = 0;
    const int established = m_scard->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context);
    if (m_pair)
        m_pair->SetLastSCardError(established);
    if (established != 0)
        return nullptr;
    const int rv = UpdateReaderState(context, nullptr);
    m_scard->SCardReleaseContext(context);
    return rv == 0 ? &m_readerState : nullptr;
}

void Reader::NewCardConstructed() {
    // Cleared before the update, or the old card's removal would be reported as a change of the
    // new one.
    m_cardRemoved.exchange(false);
    bool changed = false;
    UpdateReaderState(&changed);
    RegisterWithWatcher();
}

void Reader::OnCardRemoved(void* reader) {
    static_cast<Reader*>(reader)->m_cardRemoved.exchange(true);
}

// Zero lets RegisterWithWatcher register again later and keeps the destructor from removing a
// handler that is gone.
void Reader::OnReaderDisconnected(void* reader) {
    static_cast<Reader*>(reader)->m_registration = 0;
}

}  // namespace Cardloft::Core
