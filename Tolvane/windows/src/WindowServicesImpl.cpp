// The window module's services for the library (GUI/WindowModule.h),
// registered while the module is loaded. Each answers through the GUI
// application object when there is one, else as the user's cancel.
#include <wx/app.h>

#include <utility>

#include "DeleteOld/DeletionWindows.h"
#include "DeleteOld/WindowSupport.h"
#include "GUI/CertDetailDialog.h"
#include "GUI/CertificateWindows.h"
#include "GUI/WindowModule.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/Tolvane_GUI.h"
#include "Tolvane/TolvaneException.h"

namespace TolvanePrivat {

namespace {

using qelstd::QELArray;
using qelstd::QELBasicString;
using qelstd::QELVector;
using TolvaneLib::GuiWrapper;
using TolvaneLib::Tolvane_GUI;

class ModuleWindows final : public WindowServices {
public:
    ModuleWindows() { RegisterWindowServices(kWindowServicesVersion, this); }
    ~ModuleWindows() { RegisterWindowServices(kWindowServicesVersion, nullptr); }
    ModuleWindows(const ModuleWindows&) = delete;
    ModuleWindows& operator=(const ModuleWindows&) = delete;

    bool StartToolkit() override {
        try {
            Tolvane_GUI::InitializeGUI();
        } catch (const qelstd::QELException&) {
            // The application object has logged why the toolkit did not start.
        }
        const Tolvane_GUI* gui = GuiWrapper();
        return gui ? gui->IsInitialize() : wxTheApp != nullptr;
    }

    // A host's own application object, not the library's: the first card,
    // as the providers take it without the library's dialog services.
    std::unique_ptr<TolvaneLib::CardIdentifier> ChooseCard(TolvaneLib::CardList& cards) override {
        if (Tolvane_GUI* gui = GuiWrapper())
            return gui->CreateChooseCardDialog(cards);
        return cards.empty() ? nullptr : std::move(cards[0]);
    }

    QELBasicString<wchar_t> AskPin(int dialogKind, int pinKind) override {
        Tolvane_GUI* gui = GuiWrapper();
        return gui ? gui->CreatePkcs11PinDialog(dialogKind, pinKind) : QELBasicString<wchar_t>();
    }

    void ShowPinPad(int dialogKind, int pinKind) override {
        if (Tolvane_GUI* gui = GuiWrapper())
            gui->CreatePkcs11PinPadDialog(dialogKind, pinKind);
    }

    void ClosePinPad(int dialogKind, int pinKind) override {
        if (Tolvane_GUI* gui = GuiWrapper())
            gui->ClosePkcs11PinPadDialog(dialogKind, pinKind);
    }

    bool ConfirmSign() override {
        Tolvane_GUI* gui = GuiWrapper();
        return gui ? gui->CreateSignConfirmMsgBox()
                   : !TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().isSignDlgAllowed();
    }

    bool ConfirmContainerDeletion(const QELBasicString<wchar_t>& fullContainerName) override {
        Tolvane_GUI* gui = GuiWrapper();
        return gui && gui->DeleteContainerMsgBox(fullContainerName);
    }

    bool ShowCertificate(const QELArray<unsigned char>& der) override {
        Tolvane_GUI* gui = GuiWrapper();
        return gui && gui->ShowCertSysDialog(der);
    }

    int SelectCertificate(const QELVector<QELArray<unsigned char>>& ders) override {
        Tolvane_GUI* gui = GuiWrapper();
        return gui ? gui->SelectCertSysDialog(ders) : -1;
    }

    // Without a started toolkit a window cannot be built: the answers of a
    // close and of a cancel.
    int CertificateWindow(const QELArray<unsigned char>& der) override {
        return QELDeleteOldCertLibNS::ToolkitStarted() ? ShowCertificateDetail(der) : 1;
    }

    int CertificateChoiceWindow(const QELVector<QELArray<unsigned char>>& ders) override {
        return QELDeleteOldCertLibNS::ToolkitStarted() ? ChooseCertificate(ders) : -1;
    }

    short AutoDeleteWindow(QELDeleteOldCertLibNS::DeleteCert* ctx) override {
        return QELDeleteOldCertLibNS::RunAutoDeleteWindow(ctx);
    }

    void ChooseForDeletionWindow(QELDeleteOldCertLibNS::DeleteCert* ctx) override {
        QELDeleteOldCertLibNS::RunChooseCertWindow(ctx);
    }

    bool ConfirmLegacyContainerDeletion(QELDeleteOldCertLibNS::DeleteCert* ctx,
                                        const QELBasicString<wchar_t>& fullContainerName) override {
        return QELDeleteOldCertLibNS::AskLegacyContainerDeletion(ctx, fullContainerName);
    }
};

// Registered from the module's load until its exit-time destruction.
ModuleWindows g_windows;

}  // namespace

}  // namespace TolvanePrivat
