#include "CardRoads.h"

#include <openssl/crypto.h>

#include <memory>
#include <mutex>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/OperatorReaderPin.h"

// The build setting TOLVANE_OPERATOR_READER_PIN (QELCertMgrc/CMakeLists.txt).
#ifndef QELCERTMGRC_OPERATOR_READER_PIN
#error "QELCERTMGRC_OPERATOR_READER_PIN comes from the build setting TOLVANE_OPERATOR_READER_PIN"
#endif

namespace QELCertMgrcPrivat {

using namespace QELCertMgrc;

namespace {

// The operator reader's PIN that a host has set; empty: the build's.
struct OperatorReaderPinStore {
    std::mutex mutex;
    WString pin;
    ~OperatorReaderPinStore() { Wipe(pin); }
};

OperatorReaderPinStore& Store() {
    static OperatorReaderPinStore store;
    return store;
}

}  // namespace

PinType::Type PinTypeOf(UserType::Type userType) {
    return userType == UserType::SO ? PinType::SOPIN : PinType::UserPIN;
}

PINDialog& RequireDialog(PINDialog* dialog) {
    if (!dialog)
        throw Exceptions::InvalidOperation(L"PinDialog not set");
    return *dialog;
}

void AskDialog(PINDialog& dialog, DialogType::Type dialogType, PinType::Type pinType) {
    if (!dialog.Show(dialogType, pinType))
        throw Exceptions::UserCancelled();
}

const WString& Entered(const WString& pin, bool protectedPath) {
    if (pin.empty() && !protectedPath)
        throw Exceptions::UserCancelled();
    return pin;
}

PINPadDialog& RequireNotice(PINPadDialog* dialog) {
    if (!dialog)
        throw Exceptions::InvalidOperation(L"PinPadDialog not set");
    return *dialog;
}

void Wipe(WString& text) {
    // The whole buffer: a shorter text assigned earlier leaves the tail of a
    // longer one behind its end.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

WipedPin::~WipedPin() {
    Wipe(m_pin);
}

std::unique_ptr<WipedPin> OperatorReaderPIN() {
    OperatorReaderPinStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (store.pin.empty())
        return std::make_unique<WipedPin>(L"" QELCERTMGRC_OPERATOR_READER_PIN);
    return std::make_unique<WipedPin>(store.pin);
}

CryptokiPin OperatorReaderPinBytes(unsigned long& length) {
    std::unique_ptr<WipedPin> pin = OperatorReaderPIN();
    length = 0;
    return CryptokiUtils::GetCryptokiPIN(pin->Get(), length);
}

}  // namespace QELCertMgrcPrivat

namespace QELCertMgrc {

void Card::SetOperatorReaderPIN(const qelstd::QELBasicString<wchar_t>& pin) {
    QELCertMgrcPrivat::OperatorReaderPinStore& store = QELCertMgrcPrivat::Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    // Wiped before the new PIN may move the text to another buffer.
    QELCertMgrcPrivat::Wipe(store.pin);
    store.pin.append(pin);
}

}  // namespace QELCertMgrc
