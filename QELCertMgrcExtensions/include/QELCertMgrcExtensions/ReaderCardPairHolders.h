#pragma once
// Holders of a reader/card pair of the card-management product's module, in
// the fixed order of acquiring it: locked, then opened, then logged in. Each
// holder is move-only; destroying it undoes its steps in reverse order
// (Logout, Close, Unlock) and never throws. A moved-from holder holds null
// and releases nothing.
#include "QELCardloftCore/CardInfo.h"
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"

namespace Cardloft::Core {
class ReaderCardPair;
}

namespace QELCertMgrc::Extensions::Starcos {

class OpenReaderCardPair;
class LoggedInReaderCardPair;

// One lock level of the pair, taken for the holder by the module's
// C_GetReaderCardPair (CardloftBase::GetReaderCardPair).
class QELCERTMGRCEXTENSIONS_EXPORT LockedReaderCardPair {
public:
    LockedReaderCardPair() = default;
    // Takes over a lock level already held on `pair` (null: nothing).
    explicit LockedReaderCardPair(Cardloft::Core::ReaderCardPair* pair) : m_pair(pair) {}
    LockedReaderCardPair(LockedReaderCardPair&& other) noexcept : m_pair(other.Release()) {}
    LockedReaderCardPair& operator=(LockedReaderCardPair&& other) noexcept {
        if (this != &other) {
            // The pair held so far is unlocked when `old` goes.
            LockedReaderCardPair old(Release());
            m_pair = other.Release();
        }
        return *this;
    }
    LockedReaderCardPair(const LockedReaderCardPair&) = delete;
    LockedReaderCardPair& operator=(const LockedReaderCardPair&) = delete;
    // ReaderCardPair::Unlock.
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
