/*
 * Obtains the PIN in one of two ways. Pkcs11Pin asks for it in a dialog and holds it in its own
 * strings, which are wiped before each new dialog, on Forget and on destruction. Pkcs11PinPad
 * takes no PIN back; it opens and closes a dialog, and does so only while it is armed.
 */
#include "Tolvane/Pkcs11Pin.h"

#include <openssl/crypto.h>

#include "QELLogging/Log.h"
#include "Tolvane/DialogHooks.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

namespace {

// The dialog services count dialog types from 1 (login).
int DialogKind(QELCertMgrc::DialogType::Type type) {
    return static_cast<int>(type) + 1;
}

const wchar_t* YesNo(bool armed) {
    return armed ? L"YES" : L"NO";
}

}  // namespace

// Counts as cancelled until a dialog has delivered a PIN, so the empty initial string does not
// pass for an entered one.
Pkcs11Pin::Pkcs11Pin() : m_cancelled(true) {}

Pkcs11Pin::~Pkcs11Pin() {
    Wipe();
}

void Pkcs11Pin::Wipe() noexcept {
    for (qelstd::QELBasicString<wchar_t>* pin : {&m_pin, &m_pin2}) {
        // The whole storage: a shorter PIN assigned earlier leaves the tail
        // of a longer one behind its end. Growing within the capacity does
        // not reallocate.
        pin->resize(pin->capacity());
        // A string without any capacity is still empty here and has no first character to take the
        // address of. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
        // that is cleared right after.
        if (!pin->empty())
            OPENSSL_cleanse(&(*pin)[0], pin->size() * sizeof(wchar_t));
        pin->clear();
    }
}

void Pkcs11Pin::Forget() noexcept {
    Wipe();
}

bool Pkcs11Pin::Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    // Comes before the ChangePIN refusal, so an earlier PIN does not outlive a refused or
    // cancelled dialog.
    Wipe();
    m_cancelled = true;
    if (dialogType == QELCertMgrc::DialogType::ChangePIN) {
        Log::Error() << L"Pkcs11Pin:: This pin dialog is not ready for PIN change!";
        return false;
    }
    // Moved in: no copy of the PIN is left behind.
    m_pin = PinDialog(DialogKind(dialogType), static_cast<int>(pinType));
    // An empty entry and a cancelled dialog are the same to the caller.
    m_cancelled = m_pin.empty();
    Log::Debug() << L"Pin dialog return " << (m_cancelled ? L"cancel!" : L"OK!");
    return !m_cancelled;
}

Pkcs11PinPad::Pkcs11PinPad()
    : m_dialogType(QELCertMgrc::DialogType::Login), m_pinType(QELCertMgrc::PinType::UserPIN), m_armed(true) {}

Pkcs11PinPad::~Pkcs11PinPad() = default;

void Pkcs11PinPad::Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    Log::Debug() << L"Opening dialog: " << YesNo(m_armed);
    if (!m_armed)
        return;
    // Kept for Hide, which has no parameters and must close the dialog with the same kind and PIN
    // type.
    m_dialogType = dialogType;
    m_pinType = pinType;
    ShowPinPadDialog(DialogKind(dialogType), static_cast<int>(pinType));
}

void Pkcs11PinPad::Hide() {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    Log::Debug() << L"Closing dialog: " << YesNo(m_armed);
    if (m_armed)
        ClosePinPadDialog(DialogKind(m_dialogType), static_cast<int>(m_pinType));
}

void Pkcs11PinPad::Arm(bool armed) {
    m_armed = armed;
    Log::Debug() << L"PinPadDialog is " << (armed ? L"ARMED!" : L"NOT ARMED!");
}

}  // namespace TolvaneLib
