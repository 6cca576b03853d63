#pragma once
// TolvaneLib::Tolvane_GUI: the GUI toolkit's application object that the
// library makes for itself inside the host process, and the one door through
// which the library's windows are asked for: PIN entry, the PIN-pad notice,
// the card choice, three questions and the certificate windows.
//
// It lives in the window module libTolvaneWindows.so beside the library
// (a host that uses it links that module as well as libTolvane.so). The
// library loads the module and calls InitializeGUI the first time a window
// is needed after Tolvane_Initialize, or at Tolvane_Initialize when the host
// linked the module:
//
//     Tolvane_GUI::InitializeGUI();        // once
//     if (GuiWrapper() && GuiWrapper()->IsInitialize()) ...
//     GuiWrapper()->CreatePkcs11PinDialog(1, 1);
//
// InitializeGUI makes the object on its first call only and starts the
// toolkit in OnInit; a toolkit that cannot start (no display) throws
// TolvaneException 223, and the object stays with IsInitialize false: every
// service then answers as the user's cancel (an empty PIN, false, a null
// card, -1) without a window. OnInit also turns on the library's dialog
// services (DialogHooks.h), which reach this object's services.
//
// The PIN services first offer the work to the optional outside PIN-dialog
// framework, a shared object that the library opens at start-up (its path is
// fixed when the library is built) and keeps for the process; without it the
// library's own windows are used.
//
// Dialog kinds are the PKCS#11 layer's DialogType plus one (1 login, 2 PIN
// change, 3 unblock, 4 initialisation); PIN kinds are its PinType (the
// windows name kind 1 "PIN" and every other kind "PUK").
//
// Everything runs on the calling thread; windows are nested modal loops on
// it. The object is process-wide and never destroyed by the library.
#include <wx/app.h>

#include <cstdint>
#include <memory>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace TolvaneLib {

class CardIdentifier;
class Pkcs11PinPadDialog;

class TOLVANE_EXPORT Tolvane_GUI : public wxApp {
public:
    // The framework's entry points: "PINDialogP" (dialog kind, PIN kind,
    // out: UTF-8 bytes of the PIN owned by the framework, out: their count,
    // two arguments always 0) gives 0 for a PIN and anything else for a
    // cancel; "PINPadDialogP" (dialog kind, PIN kind, action 1 show, 2 close).
    using PinDialogEntry = int32_t (*)(uint32_t dialogKind, uint32_t pinKind, const unsigned char** pin,
                                       uint64_t* pinLength, void* reserved1, void* reserved2);
    using PinPadDialogEntry = void (*)(uint32_t dialogKind, uint32_t pinKind, uint32_t action);

    Tolvane_GUI();
    // Destroys a notice still held and uninitialises the toolkit when it had
    // started; the framework stays open (the library keeps it).
    ~Tolvane_GUI() override;

    // Makes the application object and runs its OnInit, unless the toolkit
    // already has an application object (then nothing at all). OnInit's
    // TolvaneException 223 passes to the caller; the object stays.
    static void InitializeGUI();

    // Turns on the library's dialog services and opens the PIN-dialog
    // framework when it is installed (EnableWindows), takes the framework's
    // entry points, starts the toolkit (223 "Can not initialize wxWidgets
    // library!" when it cannot) and runs the toolkit's loop once. True when
    // the toolkit started.
    bool OnInit() override;

    bool IsInitialize() const { return m_initialized; }
    // True when the framework gave both entry points.
    bool IsCardloftPinDialogs() const;

    // The PIN entered, or an empty text for a cancel.
    qelstd::QELBasicString<wchar_t> CreatePkcs11PinDialog(int dialogKind, int pinKind);
    // Shows the PIN-pad notice (replacing one still shown) and returns once it
    // is on screen; nothing when the toolkit did not start.
    void CreatePkcs11PinPadDialog(int dialogKind, int pinKind);
    void ClosePkcs11PinPadDialog(int dialogKind, int pinKind);
    // Destroys the built-in notice, if one is held.
    void DeletePinPadDialog();

    // The questions: true to go on. Each is asked only when the global
    // option flags allow it, else the answer is true without a window.
    // Signature confirmation (flag bit 0 set): OK or Cancel.
    bool CreateSignConfirmMsgBox();
    // Before a container is deleted (flag bit 1 clear): Yes or No, with the
    // container part of "reader\container".
    bool DeleteContainerMsgBox(const qelstd::QELBasicString<wchar_t>& fullContainerName);
    // Before a private key is exported (flag bit 2 clear): Yes or No.
    bool ExportPrivateKeyMsgBox(const qelstd::QELBasicString<wchar_t>& keyName);

    // The card the user chose, moved out of `cards` (only its slot becomes
    // null), or null for a cancel. With the choice switched off (flag bit 3
    // set) the first card is moved out without a window (null for none).
    std::unique_ptr<CardIdentifier> CreateChooseCardDialog(qelstd::QELVector<std::unique_ptr<CardIdentifier>>& cards);

    // True when the certificate window was closed with OK; false for bytes
    // that are no certificate (no window).
    bool ShowCertSysDialog(const qelstd::QELArray<unsigned char>& der);
    // The index of the chosen certificate, or -1.
    int SelectCertSysDialog(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders);

private:
    void OpenPinDialogFramework();

    void* m_framework;
    PinDialogEntry m_pinDialogEntry;
    PinPadDialogEntry m_pinPadDialogEntry;
    std::unique_ptr<Pkcs11PinPadDialog> m_pinPadNotice;
    bool m_initialized;
};

// The toolkit's current application object when it is the library's; null
// before InitializeGUI.
TOLVANE_EXPORT Tolvane_GUI* GuiWrapper();

}  // namespace TolvaneLib
