#pragma once
// The optional outside PIN-dialog framework: a shared object that shows PIN
// windows of its own. The library opens it once per process, at start-up
// (EnableWindows), from the path that Platform::PinDialogFrameworkPath
// gives, with lazy binding and local symbols; it stays open for the
// process. It needs neither the library's window module nor its toolkit.
//
// Its two entry points: "PINDialogP" (dialog kind, PIN kind, out: UTF-8
// bytes of the PIN owned by the framework, out: their count, two arguments
// always 0) gives 0 for a PIN and anything else for a cancel;
// "PINPadDialogP" (dialog kind, PIN kind, action 1 show, 2 close). Either
// may be missing: that service then falls to the library's own window.
#include <cstdint>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"

namespace TolvanePrivat {

class TOLVANE_EXPORT PinDialogFramework {
public:
    using PinDialogEntry = int32_t (*)(uint32_t dialogKind, uint32_t pinKind, const unsigned char** pin,
                                       uint64_t* pinLength, void* reserved1, void* reserved2);
    using PinPadDialogEntry = void (*)(uint32_t dialogKind, uint32_t pinKind, uint32_t action);

    // The framework, opened on the first call.
    static PinDialogFramework& Get();

    void* Handle() const { return m_handle; }
    PinDialogEntry PinEntry() const { return m_pinDialog; }
    PinPadDialogEntry PinPadEntry() const { return m_pinPadDialog; }

    // Through "PINDialogP" (which must exist): the PIN, or an empty text
    // for a cancel. The framework's bytes stay its own; the copy made for
    // the conversion from UTF-8 is wiped.
    qelstd::QELBasicString<wchar_t> AskPin(int dialogKind, int pinKind) const;
    // Through "PINPadDialogP" (which must exist): shows (true) or closes
    // the notice.
    void PinPad(int dialogKind, int pinKind, bool show) const;

    PinDialogFramework(const PinDialogFramework&) = delete;
    PinDialogFramework& operator=(const PinDialogFramework&) = delete;

private:
    PinDialogFramework();

    void* m_handle;
    PinDialogEntry m_pinDialog;
    PinPadDialogEntry m_pinPadDialog;
};

}  // namespace TolvanePrivat
