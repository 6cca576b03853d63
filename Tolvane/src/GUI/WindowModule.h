#pragma once
// The meeting point of the library and its window module. The windows (the
// GUI application object, the PIN, card, certificate and deletion windows)
// live in a shared object of their own, libTolvaneWindows.so beside the
// library, so that loading the library loads no GUI toolkit: a host that
// never shows a window does not pay for the toolkit's hundred libraries,
// and the library also loads where they are not installed.
//
// The module depends on the library, never the reverse: the library knows
// the module only through WindowServices, which the module registers when it
// is loaded (linked by a host that uses the window classes, or opened by the
// library the first time a window is needed once the windows are enabled).
#include <memory>

#include "Tolvane/DialogHooks.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELDeleteOldCertLibNS {
class DeleteCert;
}

namespace TolvanePrivat {

// The module's file in the library's folder (Utils::GetDllPath).
constexpr char kWindowModuleFile[] = "libTolvaneWindows.so";

// Raised with every change of WindowServices: a module of another build
// registers with another number and is refused.
constexpr int kWindowServicesVersion = 1;

// What the module does for the library. Each service is what the GUI
// application object (or, for the certificate and deletion windows, the
// window itself) answers: a service whose window cannot be shown answers as
// the user's cancel.
class WindowServices {
public:
    // Starts the toolkit through the library's application object unless
    // the toolkit has an application object already; true when windows can
    // be shown. A toolkit that cannot start (no display) is logged (223).
    virtual bool StartToolkit() = 0;

    // The application object's dialog services (null object: the cancel).
    virtual std::unique_ptr<TolvaneLib::CardIdentifier> ChooseCard(TolvaneLib::CardList& cards) = 0;
    virtual qelstd::QELBasicString<wchar_t> AskPin(int dialogKind, int pinKind) = 0;
    virtual void ShowPinPad(int dialogKind, int pinKind) = 0;
    virtual void ClosePinPad(int dialogKind, int pinKind) = 0;
    virtual bool ConfirmSign() = 0;
    virtual bool ConfirmContainerDeletion(const qelstd::QELBasicString<wchar_t>& fullContainerName) = 0;
    virtual bool ShowCertificate(const qelstd::QELArray<unsigned char>& der) = 0;
    virtual int SelectCertificate(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders) = 0;

    // The certificate windows themselves (SystemDlg.h).
    virtual int CertificateWindow(const qelstd::QELArray<unsigned char>& der) = 0;
    virtual int CertificateChoiceWindow(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders) = 0;

    // The deletion's windows (GUIManager in DeleteOldCert.h).
    virtual short AutoDeleteWindow(QELDeleteOldCertLibNS::DeleteCert* ctx) = 0;
    virtual void ChooseForDeletionWindow(QELDeleteOldCertLibNS::DeleteCert* ctx) = 0;
    virtual bool ConfirmLegacyContainerDeletion(QELDeleteOldCertLibNS::DeleteCert* ctx,
                                                const qelstd::QELBasicString<wchar_t>& fullContainerName) = 0;

protected:
    ~WindowServices() = default;
};

// Called by the module when it is loaded (and with null when it goes): a
// `version` other than kWindowServicesVersion is refused and logged.
TOLVANE_EXPORT void RegisterWindowServices(int version, WindowServices* services);

// Turns the library's window services on, once per process: opens the
// PIN-dialog framework and installs the dialog hooks (DialogHooks.h) that
// ask the framework first and the window module when a window is needed.
// Tolvane_Initialize calls it, and so does the application object's start
// in a host that starts it itself.
TOLVANE_EXPORT void EnableWindows();

}  // namespace TolvanePrivat
