#pragma once
// Holders of a reader/card pair of the card-management product's module, in
// the fixed order of acquiring it: locked, then opened, then logged in. Each
// holder is move-only; destroying it undoes its steps in reverse order
// (Logout, Close, Unlock) and never throws. A moved-from holder holds null
// and releases nothing.
#include <utility>

#include "QELCardloftCore/CardInfo.h"
#include "QELCertMgrc/ModuleCallLock.h"
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"

namespace Cardloft::Core {
class ReaderCardPair;
}

namespace QELCertMgrc::Extensions::Starcos {

class OpenReaderCardPair;
class LoggedInReaderCardPair;

// One lock level of the pair, taken for the holder by the module's
// C_GetReaderCardPair (CardloftBase::GetReaderCardPair), and the module's
// call lock that was held for that call, kept until the pair is unlocked.
class QELCERTMGRCEXTENSIONS_EXPORT LockedReaderCardPair {
public:
    LockedReaderCardPair() = default;
    // Takes over a lock level already held on `pair` (null: nothing), and
    // the module's call lock when one is given.
    explicit LockedReaderCardPair(Cardloft::Core::ReaderCardPair* pair, ModuleCallLock calls = ModuleCallLock())
        : m_pair(pair), m_calls(std::move(calls)) {}
    LockedReaderCardPair(LockedReaderCardPair&& other) noexcept
        : m_pair(other.Release()), m_calls(std::move(other.m_calls)) {}
    LockedReaderCardPair& operator=(LockedReaderCardPair&& other) noexcept {
        if (this != &other) {
            // The pair held so far is unlocked when `old` goes.
            LockedReaderCardPair old(Release(), std::move(m_calls));
            m_pair = other.Release();
            m_calls = std::move(other.m_calls);
        }
        return *this;
    }
    LockedReaderCardPair(const LockedReaderCardPair&) = delete;
    LockedReaderCardPair& operator=(const LockedReaderCardPair&) = delete;
    // ReaderCardPair::Unlock, then the module's call lock.
    ~LockedReaderCardPair();

    Cardloft::Core::ReaderCardPair* Get() const { return m_pair; }
    Cardloft::Core::ReaderCardPair* operator->() const { return m_pair; }
    // Gives up the pair without unlocking it.
    Cardloft::Core::ReaderCardPair* Release() {
        Cardloft::Core::ReaderCardPair* pair = m_pair;
        m_pair = nullptr;
        return pair;
    }

    // Opens the card, moving the pair out of this holder (see
    // OpenReaderCardPair).
    OpenReaderCardPair Open();

private:
    Cardloft::Core::ReaderCardPair* m_pair = nullptr;
    // Released after the pair (members go after the destructor's body).
    ModuleCallLock m_calls;
};

// A locked pair whose card is open.
class QELCERTMGRCEXTENSIONS_EXPORT OpenReaderCardPair {
public:
    // Holds nothing.
    OpenReaderCardPair() = default;
    // ReaderCardPair::Open; a non-zero result throws Exceptions::LibraryError
    // (library "CardloftCore", function "ReaderCardPair::Open", the result in
    // decimal) after the pair was unlocked. The card is not closed: it did
    // not open. An empty holder gives Exceptions::InvalidArgument "pair".
    explicit OpenReaderCardPair(LockedReaderCardPair&& pair);
    OpenReaderCardPair(OpenReaderCardPair&& other) noexcept = default;
    OpenReaderCardPair& operator=(OpenReaderCardPair&& other) noexcept;
    OpenReaderCardPair(const OpenReaderCardPair&) = delete;
    OpenReaderCardPair& operator=(const OpenReaderCardPair&) = delete;
    // ReaderCardPair::Close, then the unlock.
    ~OpenReaderCardPair();

    Cardloft::Core::ReaderCardPair* Get() const { return m_locked.Get(); }
    Cardloft::Core::ReaderCardPair* operator->() const { return m_locked.Get(); }

    // Logs the card in, moving the pair out of this holder (see
    // LoggedInReaderCardPair).
    LoggedInReaderCardPair Login(Cardloft::Core::CardAuthId id, const unsigned char* pin, unsigned int length);

private:
    // Closes the card and unlocks; the holder is empty afterwards.
    void Close() noexcept;
    LockedReaderCardPair m_locked;
};

// An open pair with a logged-in card.
class QELCERTMGRCEXTENSIONS_EXPORT LoggedInReaderCardPair {
public:
    // Holds nothing.
    LoggedInReaderCardPair() = default;
    // ReaderCardPair::Login(id, pin, length, false); the result goes through
    // CardloftBase::CheckCardloftErr with "ReaderCardPair::Login", and when
    // that throws the card is closed and the pair unlocked first (an empty
    // holder gives InvalidArgument "pair"). A null PIN
    // with length 0 is entered on the reader's keypad.
    LoggedInReaderCardPair(OpenReaderCardPair&& pair, Cardloft::Core::CardAuthId id, const unsigned char* pin,
                           unsigned int length);
    LoggedInReaderCardPair(LoggedInReaderCardPair&& other) noexcept = default;
    LoggedInReaderCardPair& operator=(LoggedInReaderCardPair&& other) noexcept;
    LoggedInReaderCardPair(const LoggedInReaderCardPair&) = delete;
    LoggedInReaderCardPair& operator=(const LoggedInReaderCardPair&) = delete;
    // ReaderCardPair::Logout, then Close, then the unlock.
    ~LoggedInReaderCardPair();

    Cardloft::Core::ReaderCardPair* Get() const { return m_open.Get(); }
    Cardloft::Core::ReaderCardPair* operator->() const { return m_open.Get(); }

private:
    void Logout() noexcept;
    OpenReaderCardPair m_open;
};

}  // namespace QELCertMgrc::Extensions::Starcos
