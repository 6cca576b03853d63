#pragma once
// Logs a card out when it goes: made right after a successful login, so
// that every way out of the operation (also an exception) ends the login.
// A failing logout is written to the warning log and swallowed, since it
// must not replace the operation's own result or exception. KeepLogin
// leaves the login to the caller (who then logs out itself).
#include "QELCertMgrc/Card.h"
#include "QELLogging/Log.h"

namespace TolvaneLib {

class LogoutGuard {
public:
    explicit LogoutGuard(QELCertMgrc::Card& card) : m_card(card) {}
    ~LogoutGuard() {
        if (!m_active)
            return;
        try {
            m_card.Logout();
        } catch (const qelstd::QELException& e) {
            TolvanePrivat::Log::Warning() << L"Logout failed: " << e.ToString();
        }
    }
    LogoutGuard(const LogoutGuard&) = delete;
    LogoutGuard& operator=(const LogoutGuard&) = delete;

    void KeepLogin() { m_active = false; }

private:
    QELCertMgrc::Card& m_card;
    bool m_active = true;
};

}  // namespace TolvaneLib
