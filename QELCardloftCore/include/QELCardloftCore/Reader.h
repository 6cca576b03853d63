#pragma once
// The reader half of a reader/card pair: the PC/SC reader's name and last
// known state, how PINs are entered, and the card-changed bookkeeping the
// pair consults before it trusts cached card data. A reader registers with
// the process-wide reader watcher, whose thread tells it that its card or
// the reader itself has gone.
#include <atomic>
#include <cstdint>
#include <string>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ReaderFeatures.h"
#include "QELCardloftCore/ReaderWatcher.h"
#include "QELCardloftCore/WinSCard.h"

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT Reader {
public:
    Reader(ReaderCardPair* pair, const char* readerName, bool speEnabled, bool ctApiUsed,
           IWinSCard* scard = GetWinSCard());
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void RegisterWithWatcher();

    ReaderCardPair* GetReaderCardPair() const { return m_pair; }
    const char* GetReaderName() const { return m_readerName.c_str(); }
    bool GetSpeEnabled() const { return m_speEnabled; }
    void SetSpeEnabled(bool enabled) { m_speEnabled = enabled; }
    bool GetCtApiUsed() const { return m_ctApiUsed; }
    ChangeHandlerId GetRegistration() const { return m_registration; }

    bool IsIngenico() const;
    static bool IsStandardPINPadReader(ReaderType type);
    static bool IsOperatorReader(ReaderType type);
    bool SupportsExtendedAPDU() const;

    // The state record, refreshed first when it is not valid or `refresh`
    // is set; null when the refresh fails.
    SCARD_READERSTATE* GetReaderState(bool refresh);
    // 0, or 102 when PC/SC fails.
    int UpdateReaderState(bool* changed);
    int UpdateReaderState(int context, bool* changed);

    bool GetCardChanged() const { return m_cardRemoved.load() || m_cardChanged; }
    void NewCardConstructed();

    static void OnCardRemoved(void* reader);
    static void OnReaderDisconnected(void* reader);

private:
    ReaderCardPair* m_pair;
    std::string m_readerName;
    SCARD_READERSTATE m_readerState{};
    ChangeHandlerId m_registration = 0;
    bool m_stateValid = false;
    bool m_cardChanged = false;
    std::atomic<bool> m_cardRemoved{false};
    bool m_speEnabled;
    bool m_ctApiUsed;
    IWinSCard* m_scard;
};

}  // namespace Cardloft::Core
