#include <string>
#include <utility>

#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/ReaderCardPairHolders.h"

namespace QELCertMgrc::Extensions::Starcos {

namespace {

// The release steps that keep the pair in its holder: a holder's destructor
// runs its own step and leaves the rest to its member's destructor.
void CloseCard(const LockedReaderCardPair& locked) noexcept {
    if (locked.Get()) {
        try {
            locked->Close();
        } catch (...) {
        }
    }
}

void LogoutCard(const OpenReaderCardPair& open) noexcept {
    if (open.Get()) {
        try {
            open->Logout();
        } catch (...) {
        }
    }
}

}  // namespace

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

OpenReaderCardPair::OpenReaderCardPair(LockedReaderCardPair&& pair) : m_locked(std::move(pair)) {
    // Until the card is open only the lock is held: when the body throws,
    // the object is not built and only the member holder's destructor runs,
    // which unlocks without closing.
    if (!m_locked.Get())
        throw Exceptions::InvalidArgument(L"pair", L"No reader/card pair");
    const int result = m_locked->Open();
    if (result != 0) {
        const std::string decimal = std::to_string(result);
        throw Exceptions::LibraryError(L"CardloftCore", L"ReaderCardPair::Open",
                                       qelstd::QELBasicString<wchar_t>(decimal.begin(), decimal.end()));
    }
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
    CloseCard(locked);
}

OpenReaderCardPair::~OpenReaderCardPair() {
    // The member holder unlocks after this body.
    CloseCard(m_locked);
}

LoggedInReaderCardPair OpenReaderCardPair::Login(Cardloft::Core::CardAuthId id, const unsigned char* pin,
                                                 unsigned int length) {
    return LoggedInReaderCardPair(std::move(*this), id, pin, length);
}

LoggedInReaderCardPair::LoggedInReaderCardPair(OpenReaderCardPair&& pair, Cardloft::Core::CardAuthId id,
                                               const unsigned char* pin, unsigned int length)
    : m_open(std::move(pair)) {
    // Until the login succeeds the card is open and locked: when the body
    // throws, only the member holder's destructor runs, which closes and
    // unlocks without a logout.
    if (!m_open.Get())
        throw Exceptions::InvalidArgument(L"pair", L"No reader/card pair");
    CardloftBase::CheckCardloftErr(m_open->Login(id, pin, length, false), L"ReaderCardPair::Login", id);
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
    LogoutCard(open);
}

LoggedInReaderCardPair::~LoggedInReaderCardPair() {
    // The member holder closes and unlocks after this body.
    LogoutCard(m_open);
}

}  // namespace QELCertMgrc::Extensions::Starcos
