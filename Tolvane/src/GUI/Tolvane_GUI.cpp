/*
 * Runs the library's dialogs behind one wxWidgets application object, which starts the toolkit,
 * installs the hooks the providers call and opens the optional PIN framework. PIN requests go
 * first to the framework's entry points and otherwise to the library's own windows. Confirmations
 * and card choice first consult the global options, which can switch a dialog off, and then need a
 * started toolkit. OnInit has to run before any dialog, because it sets the started flag and the
 * entry points that the other methods test.
 */
#include "Tolvane/Tolvane_GUI.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <wx/msgdlg.h>
#include <wx/init.h>

#include <string>
#include <utility>

#include "GUI/ChooseCard.h"
#include "GUI/GuiSupport.h"
#include "QELLogging/Log.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/Pkcs11PinDialog.h"
#include "Tolvane/SystemDlg.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "Tolvane/wxModalWindow.h"
#include "framework/Trace.h"
#include "platforms/Linux/Platform.h"

// The toolkit's application-creation hook: a toolkit started another way
// than through InitializeGUI makes the library's application object too.
// The symbols stay inside the library (hidden visibility), so a host that is
// a toolkit application keeps its own.
wxIMPLEMENT_APP_NO_MAIN(TolvaneLib::Tolvane_GUI);

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::GuiText;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

namespace {

const char kPinDialogEntry[] = "PINDialogP";
const char kPinPadDialogEntry[] = "PINPadDialogP";
const uint32_t kPinPadShow = 1;
const uint32_t kPinPadClose = 2;
// Compared with the dialog kind, not the PIN kind; it only sets the second argument of the
// library's own PIN-pad notice.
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

// The PIN bytes of the framework (its buffer, not ours) as wide text; the
// copy made for the conversion is wiped.
QELBasicString<wchar_t> PinFromFramework(const unsigned char* bytes, uint64_t length) {
    // A reported success without bytes thus looks the same to the caller as a cancel. The test
    // also guarantees that the wipe below has at least one byte to work on.
    if (!bytes || length == 0)
        return QELBasicString<wchar_t>();
    std::string copy(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    QELBasicString<wchar_t> pin = Utils::MultiByte2WideChar(copy.c_str(), copy.size(), "UTF-8");
    // OPENSSL_cleanse is used because a compiler may drop a plain overwrite of a buffer that is
    // about to be freed.
    OPENSSL_cleanse(&copy[0], copy.size());
    return pin;
}

// The providers' dialog services go to the application object; without one
// they answer as the user's cancel.
void InstallDialogHooks() {
    DialogHooks hooks;
    hooks.chooseCard = [](CardList& cards) -> std::unique_ptr<CardIdentifier> {
        // Looked up at each call instead of being captured, so the hooks hold no pointer that
        // could outlive the application object.
        Tolvane_GUI* gui = GuiWrapper();
        return gui ? gui->CreateChooseCardDialog(cards) : nullptr;
    };
    hooks.askPin = [](int dialogKind, int pinKind) {
        Tolvane_GUI* gui = GuiWrapper();
        return gui ? gui->CreatePkcs11PinDialog(dialogKind, pinKind) : QELBasicString<wchar_t>();
    };
    hooks.showPinPad = [](int dialogKind, int pinKind) {
        if (Tolvane_GUI* gui = GuiWrapper())
            gui->CreatePkcs11PinPadDialog(dialogKind, pinKind);
    };
    hooks.closePinPad = [](int dialogKind, int pinKind) {
        if (Tolvane_GUI* gui = GuiWrapper())
            gui->ClosePkcs11PinPadDialog(dialogKind, pinKind);
    };
    SetDialogHooks(std::move(hooks));
    SetSignConfirmHook([] {
        Tolvane_GUI* gui = GuiWrapper();
        // Without an application object the signature goes ahead only if the options have the
        // confirmation switched off; otherwise it counts as declined.
        return gui ? gui->CreateSignConfirmMsgBox() : !Options().isSignDlgAllowed();
    });
}

}  // namespace

Tolvane_GUI::Tolvane_GUI()
    : m_framework(nullptr), m_pinDialogEntry(nullptr), m_pinPadDialogEntry(nullptr), m_initialized(false) {}

Tolvane_GUI::~Tolvane_GUI() {
    // The notice is a toolkit window, so it has to be gone before wxUninitialize below.
    m_pinPadNotice.reset();
    if (m_framework)
        dlclose(m_framework);
    if (m_initialized) {
        // The toolkit's clean-up deletes its application object: not this
        // one, which is being destroyed already.
        if (wxApp::GetInstance() == this)
            wxApp::SetInstance(nullptr);
        wxUninitialize();
    }
}

// Does nothing if an application object already exists, be it the library's or a host's; a second
// call therefore starts nothing twice.
void Tolvane_GUI::InitializeGUI() {
    TolvanePrivat::LogToolkitAssertions();
    if (wxApp::GetInstance())
        return;
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "libTolvane");
    auto* app = new Tolvane_GUI;
    // Set before OnInit so that wxInitialize finds this object instead of creating another through
    // the application-creation hook. wxInitialize does not call OnInit itself, hence the explicit
    // call.
    wxApp::SetInstance(app);
    app->OnInit();
}

bool Tolvane_GUI::OnInit() {
    TolvanePrivat::LogToolkitAssertions();
    // Installed before the toolkit starts, so the providers have their hooks even when the start
    // fails; the dialogs then answer as a cancel.
    InstallDialogHooks();
    // Without a display the toolkit's start would fail and delete this
    // object on its way out.
    m_initialized = TolvanePrivat::Platform::ToolkitDisplayAvailable() && wxInitialize();
    if (!m_initialized)
        TolvaneException::ThrowAndLog(223, L"Can not initialize wxWidgets library!", 0);
    OpenPinDialogFramework();
    // The toolkit's loop runs once in the host before any real dialog.
    OSXInitWindow initWindow;
    initWindow.ShowModal();
    return m_initialized;
}

void Tolvane_GUI::OpenPinDialogFramework() {
    const std::string path = TolvanePrivat::Platform::PinDialogFrameworkPath();
    m_framework = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!m_framework) {
        Log::Debug() << "PIN-dialog framework not loaded, the library's own windows are used.";
        return;
    }
    // dlsym gives null for a missing symbol. Each pointer is tested separately at its use, so one
    // service can come from the framework and the other from the library's window.
    m_pinDialogEntry = reinterpret_cast<PinDialogEntry>(dlsym(m_framework, kPinDialogEntry));
    m_pinPadDialogEntry = reinterpret_cast<PinPadDialogEntry>(dlsym(m_framework, kPinPadDialogEntry));
}

bool Tolvane_GUI::IsCardloftPinDialogs() const {
    return m_pinDialogEntry && m_pinPadDialogEntry;
}

// The framework is tried before the started flag is tested, since it needs no toolkit. An empty
// text stands for a cancel, and also for a toolkit that was not started.
QELBasicString<wchar_t> Tolvane_GUI::CreatePkcs11PinDialog(int dialogKind, int pinKind) {
    if (m_pinDialogEntry) {
        const unsigned char* bytes = nullptr;
        uint64_t length = 0;
        if (m_pinDialogEntry(static_cast<uint32_t>(dialogKind), static_cast<uint32_t>(pinKind), &bytes, &length,
                             nullptr, nullptr) != 0)
            return QELBasicString<wchar_t>();
        return PinFromFramework(bytes, length);
    }
    if (!m_initialized)
        return QELBasicString<wchar_t>();
    Pkcs11PinDialog dialog(dialogKind, PinName(pinKind));
    dialog.ShowModal();
    return dialog.GetPin();
}

// Returns while the notice is still showing, so the caller can go on with the card and must close
// the notice later through ClosePkcs11PinPadDialog.
void Tolvane_GUI::CreatePkcs11PinPadDialog(int dialogKind, int pinKind) {
    if (m_pinPadDialogEntry) {
        m_pinPadDialogEntry(static_cast<uint32_t>(dialogKind), static_cast<uint32_t>(pinKind), kPinPadShow);
        return;
    }
    if (!m_initialized)
        return;
    // Only one notice is kept: showing a second one first destroys the earlier one.
    DeletePinPadDialog();
    m_pinPadNotice = std::make_unique<Pkcs11PinPadDialog>(PinName(pinKind), dialogKind == kPinChangeKind);
    m_pinPadNotice->NonBlockShow();
}

void Tolvane_GUI::ClosePkcs11PinPadDialog(int dialogKind, int pinKind) {
    if (m_pinPadDialogEntry) {
        m_pinPadDialogEntry(static_cast<uint32_t>(dialogKind), static_cast<uint32_t>(pinKind), kPinPadClose);
        return;
    }
    // Closing without a shown notice, or closing twice, has no effect.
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

// True means the signature may go ahead. With the option off nobody is asked; with it on, anything
// but OK declines, and so does a toolkit that was not started.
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
    // Only the container part appears in the question; the reader part is dropped.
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

// The chosen card is moved out of the vector, which keeps its size: with three cards and index 1,
// cards[1] is null afterwards and the other two stay with the caller. With the dialog switched
// off, the first card is taken unasked.
std::unique_ptr<CardIdentifier> Tolvane_GUI::CreateChooseCardDialog(
    qelstd::QELVector<std::unique_ptr<CardIdentifier>>& cards) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!Options().isCardSelectDlgAllowed())
        return cards.empty() ? nullptr : std::move(cards[0]);
    if (!m_initialized)
        return nullptr;
    int index = -1;
    {
        // The inner block destroys the dialog, which was built on the cards, before one of them is
        // moved out.
        ChooseCard dialog(cards);
        dialog.ShowModal();
        index = dialog.GetSelectedIndex();
    }
    // Covers a negative index, such as the initial -1, as well as one past the end; both give null
    // and leave the cards untouched.
    if (index < 0 || static_cast<size_t>(index) >= cards.size())
        return nullptr;
    return std::move(cards[static_cast<size_t>(index)]);
}

bool Tolvane_GUI::ShowCertSysDialog(const qelstd::QELArray<unsigned char>& der) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    return m_initialized && SystemDlg_DisplayCert(der) == 0;
}

int Tolvane_GUI::SelectCertSysDialog(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    return m_initialized ? SystemDlg_SelectCert(ders) : -1;
}

// Null both when there is no application object and when the host's own object is of another type,
// so callers must test the result.
Tolvane_GUI* GuiWrapper() {
    return dynamic_cast<Tolvane_GUI*>(wxApp::GetInstance());
}

}  // namespace TolvaneLib
