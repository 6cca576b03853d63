/*
 * Loads an optional shared library for the PIN windows and passes PIN and PIN-pad requests to its
 * two entry points. Get builds the one instance on first use; loading happens then and is not
 * tried again. AskPin and PinPad call their pointers without a test, so the caller must know that
 * the entry was found.
 */
#include "GUI/PinDialogFramework.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <string>

#include "QELLogging/Log.h"
#include "Tolvane/Utils.h"
#include "platforms/Linux/Platform.h"

namespace TolvanePrivat {

namespace {

const char kPinDialogEntry[] = "PINDialogP";
const char kPinPadDialogEntry[] = "PINPadDialogP";
const uint32_t kPinPadShow = 1;
const uint32_t kPinPadClose = 2;

}  // namespace

PinDialogFramework& PinDialogFramework::Get() {
    static PinDialogFramework framework;
    return framework;
}

PinDialogFramework::PinDialogFramework() : m_handle(nullptr), m_pinDialog(nullptr), m_pinPadDialog(nullptr) {
    const std::string path = Platform::PinDialogFrameworkPath();
    m_handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!m_handle) {
        Log::Debug() << "PIN-dialog framework not loaded, the library's own windows are used.";
        return;
    }
    // dlsym gives null for a missing symbol, so either entry can be absent by itself.
    m_pinDialog = reinterpret_cast<PinDialogEntry>(dlsym(m_handle, kPinDialogEntry));
    m_pinPadDialog = reinterpret_cast<PinPadDialogEntry>(dlsym(m_handle, kPinPadDialogEntry));
}

qelstd::QELBasicString<wchar_t> PinDialogFramework::AskPin(int dialogKind, int pinKind) const {
    const unsigned char* bytes = nullptr;
    uint64_t length = 0;
    // A non-zero result, null bytes and a zero length all come back as an empty PIN.
    if (m_pinDialog(static_cast<uint32_t>(dialogKind), static_cast<uint32_t>(pinKind), &bytes, &length, nullptr,
                    nullptr) != 0)
        return qelstd::QELBasicString<wchar_t>();
    if (!bytes || length == 0)
        return qelstd::QELBasicString<wchar_t>();
    std::string copy(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    qelstd::QELBasicString<wchar_t> pin = TolvaneLib::Utils::MultiByte2WideChar(copy.c_str(), copy.size(), "UTF-8");
    // OPENSSL_cleanse, since a plain memset on a string about to be destroyed may be optimised
    // away. The length is above zero here, so copy[0] exists.
    OPENSSL_cleanse(&copy[0], copy.size());
    return pin;
}

void PinDialogFramework::PinPad(int dialogKind, int pinKind, bool show) const {
    m_pinPadDialog(static_cast<uint32_t>(dialogKind), static_cast<uint32_t>(pinKind),
                   show ? kPinPadShow : kPinPadClose);
}

}  // namespace TolvanePrivat
