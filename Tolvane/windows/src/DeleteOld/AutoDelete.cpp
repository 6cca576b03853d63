/*
 * Runs an automatic deletion behind a modal progress window and reports through the modal return
 * code whether a further step should follow. The first idle event posts a private event, whose
 * handler loads the objects, tries each one and logs progress lines. The run then either ends the
 * window by itself or reveals a result text and an OK button that wait for the user. The flags for
 * loading and for a further step, set during the run, decide both the result text and the code
 * returned.
 */
#include "DeleteOld/AutoDelete.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "DeleteOld/WindowSupport.h"
#include "QELLogging/Log.h"
#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/ListBox.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"

using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace QELDeleteOldCertLibNS {

namespace {

wxDEFINE_EVENT(USER_INIT_EVT, wxCommandEvent);

const wxSize kWindowSize(600, 350);
const wxSize kMainMessageSize(-1, 50);
const wxSize kProgressSize(-1, 130);
const wxSize kButtonSize(80, 22);
const int kPointSize = 10;
const int kResultPointSize = 12;
const int kBorder = 20;
const wxColour kSuccessColour(0, 128, 0);
const wxColour kFailureColour(255, 0, 0);

}  // namespace

// The context is dereferenced while the base class is built, so it must not be null, and it is
// kept as a plain pointer that has to outlive the window.
AutoDelete::AutoDelete(DeleteCert* ctx)
    : wxModalWindow(nullptr, wxID_ANY, wxString(ctx->TranslateW("Caption").c_str()), wxDefaultPosition, kWindowSize,
                    StyleOnTop(), "modalwindow"),
      m_ctx(ctx),
      m_startPosted(false),
      m_showNext(false),
      m_loaded(false),
      m_possibleDeleted(0),
      m_returnVal(0) {
    // Every text before any child is made: a missing key leaves nothing
    // half built.
    const wxString message = MainMessage(*ctx);
    const QELBasicString<wchar_t> loading = ctx->TranslateW("AutoDelMsgLoad") + L"...";

    m_mainMessage = new wxStaticText(this, wxID_ANY, message, wxDefaultPosition, kMainMessageSize, 0);
    m_font = m_mainMessage->GetFont();
    m_font.SetPointSize(kPointSize);
    SetFont(m_font);
    m_mainMessage->SetFont(m_font);

    m_progress = new TolvaneLib::NonSelectableListBox(this, wxID_ANY, wxDefaultPosition, kProgressSize, m_font);
    m_progress->AddItem(loading);

    m_resultText = new wxStaticText(this, wxID_ANY, wxEmptyString);
    // Hidden controls take no room in the sizer; ShowResultMsg reveals them and lays the window
    // out again.
    m_resultText->Hide();
    m_okButton = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, kButtonSize);
    m_okButton->Hide();

    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    m_mainSizer->Add(m_mainMessage, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);
    m_mainSizer->Add(m_progress, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);
    m_mainSizer->Add(m_resultText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);
    m_mainSizer->AddSpacer(10);
    m_buttonRow = new wxBoxSizer(wxHORIZONTAL);
    m_buttonRow->AddStretchSpacer();
    m_buttonRow->Add(m_okButton, 0, 0, 0);
    m_mainSizer->Add(m_buttonRow, 1, wxEXPAND | wxLEFT | wxRIGHT, kBorder);
    m_mainSizer->AddStretchSpacer(1);

    Bind(wxEVT_BUTTON, &AutoDelete::OnButton, this, wxID_OK);
    Bind(wxEVT_BUTTON, &AutoDelete::OnButton, this, wxID_CANCEL);
    Bind(wxEVT_IDLE, &AutoDelete::OnIdle, this);
    Bind(USER_INIT_EVT, &AutoDelete::OnUserInit, this);

    SetSizer(m_mainSizer);
    Layout();
    CentreOnScreen(wxBOTH);
}

AutoDelete::~AutoDelete() = default;

void AutoDelete::Yield() {
    if (PinFrameworkInUse())
        wxModalWindow::Yield();
}

// Pumps waiting events before and after a short pause, so that a line just added can be painted
// before a blocking deletion starts.
void AutoDelete::YieldSleep() {
    if (!PinFrameworkInUse())
        return;
    wxModalWindow::Yield();
    SleepTwentyMs();
    wxModalWindow::Yield();
}

void AutoDelete::OnIdle(wxIdleEvent& event) {
    event.Skip();
    if (m_startPosted)
        return;
    // The work starts once the window is on screen and its loop is idle.
    m_startPosted = true;
    // AddPendingEvent queues a clone, so this local event may go out of scope.
    wxCommandEvent start(USER_INIT_EVT, 0);
    AddPendingEvent(start);
}

void AutoDelete::OnUserInit(wxCommandEvent& /*event*/) {
    // Nothing may unwind through the toolkit's dispatch: a failure ends the
    // window as a failed run.
    try {
        Run();
        return;
    } catch (const TolvaneLib::TolvaneException& e) {
        Log::Error() << e.ToString();
    } catch (const std::exception& e) {
        Log::Error() << L"Automatic deletion failed: " << e.what();
    } catch (...) {
        Log::Error() << L"Automatic deletion failed.";
    }
    // Resetting both flags selects the failure text and makes the OK button return 0, whatever the
    // run had reached.
    m_loaded = false;
    m_showNext = false;
    try {
        ShowResultMsg();
    } catch (const TolvaneLib::TolvaneException& e) {
        Log::Error() << e.ToString();
        // Without this the window would stay open with no visible button to end it.
        EndNow(0);
    } catch (...) {
        Log::Error() << L"Automatic deletion could not show its result.";
        EndNow(0);
    }
}

void AutoDelete::Run() {
    m_loaded = m_ctx->LoadCSP();
    if (!m_loaded) {
        ShowResultMsg();
        return;
    }
    // The postfix goes to the last line, here the loading text, so it must come before the blank
    // line is added.
    m_progress->SetLastItemPostfix(L" OK");
    m_progress->AddBlank();
    Yield();

    // Copies: a deletion may open windows whose loops run other handlers.
    const std::vector<ObjectPtr> certificates = m_ctx->m_certificates;
    for (const ObjectPtr& certificate : certificates)
        TryAutomaticDelete(certificate);
    // The cast below is unchecked: m_containers must hold nothing but Container objects.
    const std::vector<ObjectPtr> containers = m_ctx->m_containers;
    for (const ObjectPtr& container : containers)
        for (const ObjectPtr& member : static_cast<Container&>(*container).GetObjects())
            TryAutomaticDelete(member);

    // With m_oneDeletionEnough a count of 1 suffices (1 > 0); otherwise 1 > 1 fails and 2 are
    // needed.
    const bool enough = m_ctx->GetDeletedCounter() > (m_ctx->m_oneDeletionEnough ? 0 : 1);
    Log::Debug() << L"m_possibleDeleted == " << m_possibleDeleted << L" m_showNext == " << (m_showNext ? 1 : 0)
                 << L" atleastTwo == " << (enough ? 1 : 0);
    // Enough deletions give 0. If no object qualified for automatic deletion but some object can
    // be deleted, the code is 1. Anything else, such as one deletion where two are needed, keeps
    // the window open with the result.
    if (enough)
        EndNow(0);
    else if (m_possibleDeleted == 0 && m_showNext)
        EndNow(1);
    else
        ShowResultMsg();
}

void AutoDelete::TryAutomaticDelete(const std::shared_ptr<IObjectToDelete>& object) {
    // Once set, the flag stays set for the rest of the run, even if later objects cannot be
    // deleted.
    if (!m_showNext)
        m_showNext = object->CanBeDeleted();
    if (!object->CanBeAutoDeleted())
        return;
    ++m_possibleDeleted;
    // The window gives up its topmost style during the deletion so that it does not cover windows
    // the deletion may open.
    SetWindowStyle(StyleNotOnTop());
    Yield();
    m_progress->AddItem(object->GetAutoDeletingMsg());
    YieldSleep();
    const int deleted = object->Delete(false);
    if (deleted > 0) {
        m_ctx->AddDeletedCounter(deleted);
        m_progress->SetLastItemPostfix(L" OK");
    } else {
        m_progress->SetLastItemPostfix(L" " + m_ctx->TranslateW("NotRemoved"));
    }
    Yield();
    SetWindowStyle(StyleOnTop());
}

void AutoDelete::ShowResultMsg() {
    // The text and colour depend on loading alone, not on how many objects were deleted.
    const QELBasicString<wchar_t> text = m_ctx->TranslateW(m_loaded ? "AutoDelResultSuc" : "AutoDelResultFail");
    Log::Debug() << L"Showing result: " << (m_loaded ? L"SUCCESS" : L"FAILED") << L".";
    wxFont bold = m_font;
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    bold.SetPointSize(kResultPointSize);
    m_resultText->SetFont(bold);
    m_resultText->SetForegroundColour(m_loaded ? kSuccessColour : kFailureColour);
    m_resultText->SetLabel(wxString(text.c_str()));
    m_okButton->SetFocus();
    m_okButton->SetDefault();
    m_resultText->Show();
    m_okButton->Show();
    Layout();
}

void AutoDelete::OnButton(wxCommandEvent& /*event*/) {
    EndNow(m_showNext ? 1 : 0);
}

// The end is queued rather than called directly, so the running handler returns before the modal
// loop stops.
void AutoDelete::EndNow(short value) {
    m_returnVal = value;
    CallAfter(&wxModalWindow::EndModal, static_cast<int>(value));
}

}  // namespace QELDeleteOldCertLibNS
