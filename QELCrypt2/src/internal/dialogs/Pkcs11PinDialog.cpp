/*
 * Connects the card layer's PIN prompts to callback functions. Pkcs11PinDialog asks its callback
 * for a PIN and keeps it until ClearPIN, the next Show or destruction wipes it; the card login in
 * Pkcs11Key clears it right after use. Pkcs11PinPadDialog handles no PIN: it only tells its
 * callback when to open and close a notice, and only while armed.
 */
#include "QELCrypt2/Pkcs11PinDialog.h"

#include <openssl/crypto.h>

#include <string>

#include "QELCrypt2/Utils.h"
#include "QELLogging/QELLog.h"

namespace QELCrypt2Lib {
namespace {

void Wipe(std::wstring& text) {
    // Overwrites before clearing, because clear only resets the length and leaves the characters
    // in memory. OPENSSL_cleanse is a write that the compiler does not drop.
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size() * sizeof(wchar_t));
    text.clear();
}

// The framework's kind of a dialog type: the type plus one.
int KindOf(int dialogType) {
    return dialogType + 1;
}

}  // namespace

// ---- Pkcs11PinDialog -----------------------------------------------------------------

Pkcs11PinDialog::Pkcs11PinDialog(PINDialogFunction function) : m_cancelled(true), m_function(function) {}

Pkcs11PinDialog::~Pkcs11PinDialog() {
    Wipe(m_pin);
}

bool Pkcs11PinDialog::Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) {
    auto scope = QELLog::Enter(__FILE__, __LINE__, "Show", QELLog::LogLevel::Debug);
    // Wiped before any return, so a refused or cancelled Show cannot leave the previous PIN
    // behind.
    Wipe(m_pin);
    m_pin2.clear();
    m_cancelled = true;
    if (dialogType == QELCertMgrc::DialogType::ChangePIN) {
        QELLog::Error() << "Pkcs11PinDialog: This pin dialog is not ready for PIN change!";
        return false;
    }
    if (m_function) {
        const char* pin = nullptr;
        size_t length = 0;
        if (m_function(KindOf(dialogType), pinType, &pin, &length, nullptr, nullptr) == 0 && pin) {
            // Invalid UTF-8 converts to an empty text: a cancel.
            std::wstring converted = Utils::MultiByte2WideChar(pin, length, "UTF-8");
            m_pin.assign(converted);
            // The temporary holds a second copy of the PIN, and its destructor would free that
            // memory without clearing it.
            Wipe(converted);
        }
    }
    // A missing callback, a non-zero result, a null PIN and an empty PIN all end here as a cancel.
    m_cancelled = m_pin.empty();
    QELLog::Debug() << "Pkcs11PinDialog return " << (m_cancelled ? "cancel!" : "OK!");
    return !m_cancelled;
}

const qelstd::QELBasicString<wchar_t>& Pkcs11PinDialog::GetPIN() const {
    // This is a reference to the member, so ClearPIN or another Show empties what the caller sees.
    return m_pin;
}

void Pkcs11PinDialog::ClearPIN() {
    Wipe(m_pin);
}

const qelstd::QELBasicString<wchar_t>& Pkcs11PinDialog::GetPIN2() const {
    return m_pin2;
}

// ---- Pkcs11PinPadDialog --------------------------------------------------------------

Pkcs11PinPadDialog::Pkcs11PinPadDialog(PINPadDialogFunction function, bool armed)
    : m_dialogType(QELCertMgrc::DialogType::Login),
      m_pinType(QELCertMgrc::PinType::UserPIN),
      m_armed(armed),
      m_function(function) {}

Pkcs11PinPadDialog::~Pkcs11PinPadDialog() = default;

void Pkcs11PinPadDialog::Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) {
    auto scope = QELLog::Enter(__FILE__, __LINE__, "Show", QELLog::LogLevel::Debug);
    QELLog::Debug() << "Opening Pkcs11PinPadDialog: " << (m_armed ? "YES" : "NO");
    if (!m_armed)
        return;
    // Kept so that Hide reports the same dialog and PIN type as the Show before it.
    m_dialogType = dialogType;
    m_pinType = pinType;
    if (m_function)
        m_function(KindOf(dialogType), pinType, 1);
}

void Pkcs11PinPadDialog::Hide() {
    auto scope = QELLog::Enter(__FILE__, __LINE__, "Hide", QELLog::LogLevel::Debug);
    QELLog::Debug() << "Closing Pkcs11PinPadDialog: " << (m_armed ? "YES" : "NO");
    // Needs the armed state still set: after Arm(false) the closing call is not made.
    if (m_armed && m_function)
        m_function(KindOf(m_dialogType), m_pinType, 2);
}

void Pkcs11PinPadDialog::Arm(bool armed) {
    m_armed = armed;
    QELLog::Debug() << "Pkcs11PinPadDialog is " << (armed ? "ARMED!" : "NOT ARMED!");
}

}  // namespace QELCrypt2Lib
