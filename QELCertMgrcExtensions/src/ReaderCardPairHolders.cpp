#include <string>
#include <utility>

#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/ReaderCardPairHolders.h"

namespace QELCertMgrc::Extensions::Starcos {

LockedReaderCardPair::~LockedReaderCardPair() {
    if (m_pair) {
        try {
            m_pair->Unlock();
        } catch (...) {
        }
    }
}

OpenReaderCardPair LockedReaderCardPair::Open() {
    return OpenReaderCardPair(std::move(*this));
}

OpenReaderCardPair::OpenReaderCardPair(LockedReaderCardPair&& pair) {
    // Until the card is open only the lock is held: a failure unlocks
    // through the local holder.
    LockedReaderCardPair locked(std::move(pair));
    if (!locked.Get())
        throw Exceptions::InvalidArgument(L"pair", L"No reader/card pair");
    const int result = locked->Open();
    if (result != 0) {
        const std::string decimal = std::to_string(result);
        throw Exceptions::LibraryError(L"CardloftCore", L"ReaderCardPair::Open",
                                       qelstd::QELBasicString<wchar_t>(decimal.begin(), decimal.end()));
    }
    m_locked = std::move(locked);
}

OpenReaderCardPair& OpenReaderCardPair::operator=(OpenReaderCardPair&& other) noexcept {
    if (this != &other) {
        Close();
        m_locked = std::move(other.m_locked);
    }
    return *this;
}

void OpenReaderCardPair::Close() noexcept {
    // The local holder unlocks once the card is closed.
    LockedReaderCardPair locked(std::move(m_locked));
    if (locked.Get()) {
        try {
            locked->Close();
        } catch (...) {
        }
    }
}

OpenReaderCardPair::~OpenReaderCardPair() {
    Close();
}

LoggedInReaderCardPair OpenReaderCardPair::Login(Cardloft::Core::CardAuthId id, const unsigned char* pin,
                                                 unsigned int length) {
    return LoggedInReaderCardPair(std::move(*this), id, pin, length);
}

LoggedInReaderCardPair::LoggedInReaderCardPair(OpenReaderCardPair&& pair, Cardloft::Core::CardAuthId id,
                                               const unsigned char* pin, unsigned int length) {
    // Until the login succeeds the card is open and locked: a failure closes
    // and unlocks through the local holder.
    OpenReaderCardPair open(std::move(pair));
    if (!open.Get())
        throw Exceptions::InvalidArgument(L"pair", L"No reader/card pair");
    CardloftBase::CheckCardloftErr(open->Login(id, pin, length, false), L"ReaderCardPair::Login", id);
    m_open = std::move(open);
}

LoggedInReaderCardPair& LoggedInReaderCardPair::operator=(LoggedInReaderCardPair&& other) noexcept {
    if (this != &other) {
        Logout();
        m_open = std::move(other.m_open);
    }
    return *this;
}

void LoggedInReaderCardPair::Logout() noexcept {
    // The local holder closes and unlocks once the card is logged out.
    OpenReaderCardPair open(std::move(m_open));
    if (open.Get()) {
        try {
            open->Logout();
        } catch (...) {
        }
    }
}

LoggedInReaderCardPair::~LoggedInReaderCardPair() {
    Logout();
}

}  // namespace QELCertMgrc::Extensions::Starcos
