// The deletion's windows opened for a controller, and what they share.
#include "DeleteOld/DeletionWindows.h"

#include <wx/app.h>
#include <wx/msgdlg.h>

#include <chrono>
#include <thread>

#include "DeleteOld/AutoDelete.h"
#include "DeleteOld/ChooseCert.h"
#include "DeleteOld/WindowSupport.h"
#include "GUI/GuiSupport.h"
#include "QELLogging/Log.h"
#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/Singleton.h"
#include "Tolvane/Tolvane_GUI.h"
#include "Tolvane/Utils.h"

using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace QELDeleteOldCertLibNS {

namespace {

// Yes and No with No as the default, and the question icon.
const long kQuestionStyle = wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION;

// After a window of the library's own, the PIN-dialog framework's windows
// need a moment and one pass of the application's loop.
void AfterWindow() {
    if (!PinFrameworkInUse())
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // With true, a call made while a yield is already under way returns quietly instead of raising
    // an assertion.
    if (wxTheApp)
        wxTheApp->Yield(true);
}

}  // namespace

long StyleOnTop() {
    return wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxSTAY_ON_TOP;
}

long StyleNotOnTop() {
    return wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX;
}

wxString MainMessage(const DeleteCert& ctx) {
    // Both texts are decoded as UTF-8, so accented letters survive whatever the process locale is.
    const wxString format = wxString::FromUTF8(ctx.Translate("MainMsg").c_str());
    const wxString operation = wxString::FromUTF8(ctx.GetOperation().c_str());
    return wxString(TolvanePrivat::FillPlaceholder(format.ToStdWstring(), operation.ToStdWstring()));
}

bool PinFrameworkInUse() {
    // A missing GUI wrapper counts as the framework not being in use, and AfterWindow then returns
    // at once.
    const TolvaneLib::Tolvane_GUI* gui = TolvaneLib::GuiWrapper();
    return gui && gui->IsCardloftPinDialogs();
}

bool ToolkitStarted() {
    // When the wrapper exists, its answer is final, even a no while an application object is
    // present; wxTheApp decides only without a wrapper.
    if (const TolvaneLib::Tolvane_GUI* gui = TolvaneLib::GuiWrapper())
        return gui->IsInitialize();
    return wxTheApp != nullptr;
}

// Blocks the calling thread and runs no loop itself, so a caller that needs events handled has to
// run the loop around this call.
void SleepTwentyMs() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

short RunAutoDeleteWindow(DeleteCert* ctx) {
    if (!ToolkitStarted()) {
        Log::Error() << L"No window can be shown: the automatic deletion does not run.";
        return 0;
    }
    short result = 0;
    {
        AutoDelete dialog(ctx);
        dialog.ShowModal();
        AfterWindow();
        // The answer is the window's own value, not what ShowModal returns, and must be read while
        // the dialog still exists; the inner block destroys the window before the function
        // returns.
        result = dialog.GetReturnVal();
    }
    return result;
}

void RunChooseCertWindow(DeleteCert* ctx) {
    if (!ToolkitStarted()) {
        Log::Error() << L"No window can be shown: the deletion by choice does not run.";
        return;
    }
    // An exception from the constructor, for instance over a missing text, is not caught here and
    // reaches the caller.
    ChooseCert dialog(ctx);
    dialog.ShowModal();
    AfterWindow();
}

bool AskLegacyContainerDeletion(DeleteCert* ctx, const QELBasicString<wchar_t>& fullContainerName) {
    if (!ToolkitStarted())
        return false;
    QELBasicString<wchar_t> reader;
    QELBasicString<wchar_t> container;
    // Only the container part goes into the question; the reader part is left out.
    TolvaneLib::Utils::SplitFullContainerName(fullContainerName, reader, container);
    const std::wstring message =
        TolvanePrivat::FillPlaceholder(ctx->TranslateW("DeleteContainerMsgBoxOldCL").c_str(), container.c_str());
    // The caption comes from the global translations, while the question above is one of the
    // controller's own texts.
    const QELBasicString<wchar_t> caption =
        TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_translations.GetValW4LangKey(
            "DeleteContainerCaption");
    wxGenericMessageDialog box(nullptr, wxString(message), wxString(caption.c_str()), kQuestionStyle);
    // Only an explicit Yes gives true; any other result of the box counts as No.
    return box.ShowModal() == wxID_YES;
}

}  // namespace QELDeleteOldCertLibNS
