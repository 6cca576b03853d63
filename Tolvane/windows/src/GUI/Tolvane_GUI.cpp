#include "Tolvane/Tolvane_GUI.h"

#include <wx/msgdlg.h>
#include <wx/init.h>

#include <string>
#include <utility>

#include "GUI/CertDetailDialog.h"
#include "GUI/CertificateWindows.h"
#include "GUI/ChooseCard.h"
#include "GUI/GuiSupport.h"
#include "GUI/PinDialogFramework.h"
#include "GUI/WindowModule.h"
#include "QELLogging/Log.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/Pkcs11PinDialog.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "Tolvane/wxModalWindow.h"
#include "framework/Trace.h"

// The toolkit's application-creation hook: a toolkit started another way
// than through InitializeGUI makes the library's application object too.
// The symbols stay inside the window module (hidden visibility), so a host
// that is a toolkit application keeps its own.
wxIMPLEMENT_APP_NO_MAIN(TolvaneLib::Tolvane_GUI);

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::GuiText;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

namespace {

const int kPinChangeKind = 2;
// Yes and No with No as the default, and the question icon.
const long kQuestionStyle = wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION;
// OK and Cancel: a signature the user may decline.
const long kSignConfirmStyle = wxOK | wxCANCEL;

const GlobalOpts& Options() {
    return Singleton<GlobalOpts>::GetInstance();
}

// The windows name PIN kind 1 "PIN" and every other kind "PUK".
const char* PinName(int pinKind) {
    return pinKind == 1 ? "PIN" : "PUK";
}

// The toolkit's standard message box without parent at the default
// position; the id of the button that ended it.
int AskMessageBox(const wxString& message, const wxString& caption, long style) {
    wxGenericMessageDialog box(nullptr, message, caption, style);
    return box.ShowModal();
}

}  // namespace

Tolvane_GUI::Tolvane_GUI()
    : m_framework(nullptr), m_pinDialogEntry(nullptr), m_pinPadDialogEntry(nullptr), m_initialized(false) {}

Tolvane_GUI::~Tolvane_GUI() {
    m_pinPadNotice.reset();
    // The framework stays open: the library opened it and keeps it for the
    // process.
    if (m_initialized) {
        // The toolkit's clean-up deletes its application object: not this
        // one, which is being destroyed already.
        if (wxApp::GetInstance() == this)
            wxApp::SetInstance(nullptr);
        wxUninitialize();
    }
}

void Tolvane_GUI::InitializeGUI() {
    TolvanePrivat::LogToolkitAssertions();
    if (wxApp::GetInstance())
        return;
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "libTolvane");
    auto* app = new Tolvane_GUI;
    wxApp::SetInstance(app);
    app->OnInit();
}

bool Tolvane_GUI::OnInit() {
    TolvanePrivat::LogToolkitAssertions();
    // The library's dialog services and the framework, also for a host that
    // starts this object itself. The framework shows windows of its own and
    // serves also when the toolkit cannot start.
    TolvanePrivat::EnableWindows();
    OpenPinDialogFramework();
    // Without a display the toolkit's start would fail and delete this
    // object on its way out.
    m_initialized = TolvanePrivat::ToolkitDisplayAvailable() && wxInitialize();
    if (!m_initialized)
        TolvaneException::ThrowAndLog(223, L"Can not initialize wxWidgets library!", 0);
    // The toolkit's loop runs once in the host before any real dialog.
    OSXInitWindow initWindow;
    initWindow.ShowModal();
    return m_initialized;
}

void Tolvane_GUI::OpenPinDialogFramework() {
    const TolvanePrivat::PinDialogFramework& framework = TolvanePrivat::PinDialogFramework::Get();
    m_framework = framework.Handle();
    m_pinDialogEntry = framework.PinEntry();
    m_pinPadDialogEntry = framework.PinPadEntry();
}

bool Tolvane_GUI::IsCardloftPinDialogs() const {
    return m_pinDialogEntry && m_pinPadDialogEntry;
}

QELBasicString<wchar_t> Tolvane_GUI::CreatePkcs11PinDialog(int dialogKind, int pinKind) {
    if (m_pinDialogEntry)
        return TolvanePrivat::PinDialogFramework::Get().AskPin(dialogKind, pinKind);
    if (!m_initialized)
        return QELBasicString<wchar_t>();
    Pkcs11PinDialog dialog(dialogKind, PinName(pinKind));
    dialog.ShowModal();
    return dialog.GetPin();
}

void Tolvane_GUI::CreatePkcs11PinPadDialog(int dialogKind, int pinKind) {
    if (m_pinPadDialogEntry) {
        TolvanePrivat::PinDialogFramework::Get().PinPad(dialogKind, pinKind, true);
        return;
    }
    if (!m_initialized)
        return;
    DeletePinPadDialog();
    m_pinPadNotice = std::make_unique<Pkcs11PinPadDialog>(PinName(pinKind), dialogKind == kPinChangeKind);
    m_pinPadNotice->NonBlockShow();
}

void Tolvane_GUI::ClosePkcs11PinPadDialog(int dialogKind, int pinKind) {
    if (m_pinPadDialogEntry) {
        TolvanePrivat::PinDialogFramework::Get().PinPad(dialogKind, pinKind, false);
        return;
    }
    if (!m_pinPadNotice)
        return;
    m_pinPadNotice->NonBlockClose();
    DeletePinPadDialog();
}

void Tolvane_GUI::DeletePinPadDialog() {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!m_pinPadNotice)
        return;
    Log::Debug() << "Deleting PinPad dialog!";
    m_pinPadNotice.reset();
}

bool Tolvane_GUI::CreateSignConfirmMsgBox() {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!Options().isSignDlgAllowed())
        return true;
    const wxString message = GuiText("SignConfirmMsgBoxMsg");
    const wxString caption = GuiText("SignConfirmMsgBoxCaption");
    return m_initialized && AskMessageBox(message, caption, kSignConfirmStyle) == wxID_OK;
}

bool Tolvane_GUI::DeleteContainerMsgBox(const QELBasicString<wchar_t>& fullContainerName) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!Options().isDelContMsgBoxAllowed())
        return true;
    QELBasicString<wchar_t> reader;
    QELBasicString<wchar_t> container;
    Utils::SplitFullContainerName(fullContainerName, reader, container);
    const wxString message = GuiText("DeleteContainerMessage", wxString(container));
    const wxString caption = GuiText("DeleteContainerCaption");
    return m_initialized && AskMessageBox(message, caption, kQuestionStyle) == wxID_YES;
}

bool Tolvane_GUI::ExportPrivateKeyMsgBox(const QELBasicString<wchar_t>& keyName) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!Options().isExportPrivKeyMsgBoxAllowed())
        return true;
    const wxString message = GuiText("PrivKeyExportMsg", wxString(keyName));
    const wxString caption = GuiText("PrivKeyExportCaption");
    return m_initialized && AskMessageBox(message, caption, kQuestionStyle) == wxID_YES;
}

std::unique_ptr<CardIdentifier> Tolvane_GUI::CreateChooseCardDialog(
    qelstd::QELVector<std::unique_ptr<CardIdentifier>>& cards) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!Options().isCardSelectDlgAllowed())
        return cards.empty() ? nullptr : std::move(cards[0]);
    if (!m_initialized)
        return nullptr;
    int index = -1;
    {
        ChooseCard dialog(cards);
        dialog.ShowModal();
        index = dialog.GetSelectedIndex();
    }
    if (index < 0 || static_cast<size_t>(index) >= cards.size())
        return nullptr;
    return std::move(cards[static_cast<size_t>(index)]);
}

bool Tolvane_GUI::ShowCertSysDialog(const qelstd::QELArray<unsigned char>& der) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    return m_initialized && TolvanePrivat::ShowCertificateDetail(der) == 0;
}

int Tolvane_GUI::SelectCertSysDialog(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    return m_initialized ? TolvanePrivat::ChooseCertificate(ders) : -1;
}

Tolvane_GUI* GuiWrapper() {
    return dynamic_cast<Tolvane_GUI*>(wxApp::GetInstance());
}

}  // namespace TolvaneLib
