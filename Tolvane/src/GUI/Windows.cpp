#include "GUI/Windows.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "GUI/PinDialogFramework.h"
#include "GUI/WindowModule.h"
#include "QELLogging/Log.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/Utils.h"

namespace TolvanePrivat {

using qelstd::QELArray;
using qelstd::QELBasicString;
using qelstd::QELVector;
using TolvaneLib::CardIdentifier;
using TolvaneLib::CardList;

namespace {

// Constant-initialised: a module that a host linked registers from its
// static initialisers, which may run before any of this library's code.
std::atomic<WindowServices*> g_services{nullptr};
std::atomic<bool> g_enabled{false};
std::atomic<bool> g_startTried{false};
std::atomic<bool> g_toolkitRuns{false};

const TolvaneLib::GlobalOpts& Options() {
    return TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance();
}

// Opens the module from the library's folder. The handle is never closed:
// the toolkit it brings cannot be unloaded.
void OpenModule() {
    const std::string folder = TolvaneLib::Utils::GetDllPath();
    // Only an absolute path: a relative one would be looked up from the
    // process's current folder, which the host may change.
    if (folder.empty() || folder[0] != '/') {
        Log::Error() << "No window can be shown: the library's folder [" << folder << "] is no absolute path.";
        return;
    }
    const std::string path = folder + kWindowModuleFile;
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        const char* reason = dlerror();
        Log::Error() << "No window can be shown: " << (reason ? reason : path.c_str());
        return;
    }
    if (!g_services.load())
        Log::Error() << "No window can be shown: " << path << " offers no window services of this library.";
}

// The module's services, or null. With the windows enabled the module is
// opened first when `load` asks for it (one attempt per process), and the
// toolkit is started once; otherwise only a module that a host loaded
// answers.
WindowServices* Services(bool load) {
    WindowServices* services = g_services.load();
    if (!services && load && g_enabled.load()) {
        static std::mutex mutex;
        static bool tried = false;
        const std::lock_guard<std::mutex> lock(mutex);
        if (!tried) {
            tried = true;
            OpenModule();
        }
        services = g_services.load();
    }
    // Outside the lock: the start runs the toolkit's loop once.
    if (services && g_enabled.load() && !g_startTried.exchange(true))
        g_toolkitRuns = services->StartToolkit();
    return services;
}

// The dialog hooks of enabled windows: the framework first, then the module
// when the option flags want a window; without the module the answers of an
// application object whose toolkit did not start.

std::unique_ptr<CardIdentifier> ChooseCardWindow(CardList& cards) {
    if (!Options().isCardSelectDlgAllowed())
        return cards.empty() ? nullptr : std::move(cards[0]);
    WindowServices* windows = Services(true);
    return windows ? windows->ChooseCard(cards) : nullptr;
}

QELBasicString<wchar_t> AskPinWindow(int dialogKind, int pinKind) {
    const PinDialogFramework& framework = PinDialogFramework::Get();
    if (framework.PinEntry())
        return framework.AskPin(dialogKind, pinKind);
    WindowServices* windows = Services(true);
    return windows ? windows->AskPin(dialogKind, pinKind) : QELBasicString<wchar_t>();
}

void ShowPinPadWindow(int dialogKind, int pinKind) {
    const PinDialogFramework& framework = PinDialogFramework::Get();
    if (framework.PinPadEntry())
        framework.PinPad(dialogKind, pinKind, true);
    else if (WindowServices* windows = Services(true))
        windows->ShowPinPad(dialogKind, pinKind);
}

void ClosePinPadWindow(int dialogKind, int pinKind) {
    const PinDialogFramework& framework = PinDialogFramework::Get();
    if (framework.PinPadEntry())
        framework.PinPad(dialogKind, pinKind, false);
    else if (WindowServices* windows = Services(false))
        windows->ClosePinPad(dialogKind, pinKind);
}

bool ConfirmSignWindow() {
    if (!Options().isSignDlgAllowed())
        return true;
    WindowServices* windows = Services(true);
    return windows && windows->ConfirmSign();
}

}  // namespace

void RegisterWindowServices(int version, WindowServices* services) {
    if (services && version != kWindowServicesVersion) {
        Log::Error() << "The window module's services (version " << version << ") do not fit this library (version "
                     << kWindowServicesVersion << "): no window can be shown.";
        return;
    }
    g_services = services;
}

void EnableWindows() {
    static std::once_flag once;
    std::call_once(once, [] {
        PinDialogFramework::Get();
        TolvaneLib::DialogHooks hooks;
        hooks.chooseCard = ChooseCardWindow;
        hooks.askPin = AskPinWindow;
        hooks.showPinPad = ShowPinPadWindow;
        hooks.closePinPad = ClosePinPadWindow;
        TolvaneLib::SetDialogHooks(std::move(hooks));
        TolvaneLib::SetSignConfirmHook(ConfirmSignWindow);
        g_enabled = true;
    });
}

bool StartWindowsAtStartUp() {
    EnableWindows();
    if (Services(false))
        return g_toolkitRuns.load();
    Log::Debug() << "The windows start with the first window needed (" << kWindowModuleFile << ").";
    return false;
}

bool ConfirmContainerDeletion(const QELBasicString<wchar_t>& fullContainerName) {
    const bool asked = Options().isDelContMsgBoxAllowed();
    if (WindowServices* windows = Services(asked))
        return windows->ConfirmContainerDeletion(fullContainerName);
    // Before the windows are enabled nobody answers; afterwards a question
    // that cannot be shown is no.
    return g_enabled.load() && !asked;
}

bool ShowCertificate(const QELArray<unsigned char>& der) {
    WindowServices* windows = Services(true);
    return windows && windows->ShowCertificate(der);
}

int SelectCertificate(const QELVector<QELArray<unsigned char>>& ders) {
    WindowServices* windows = Services(true);
    return windows ? windows->SelectCertificate(ders) : -1;
}

int CertificateWindow(const QELArray<unsigned char>& der) {
    WindowServices* windows = Services(true);
    return windows ? windows->CertificateWindow(der) : 1;
}

int CertificateChoiceWindow(const QELVector<QELArray<unsigned char>>& ders) {
    WindowServices* windows = Services(true);
    return windows ? windows->CertificateChoiceWindow(ders) : -1;
}

short AutoDeleteWindow(QELDeleteOldCertLibNS::DeleteCert* ctx) {
    if (WindowServices* windows = Services(true))
        return windows->AutoDeleteWindow(ctx);
    Log::Error() << L"No window can be shown: the automatic deletion does not run.";
    return 0;
}

void ChooseForDeletionWindow(QELDeleteOldCertLibNS::DeleteCert* ctx) {
    if (WindowServices* windows = Services(true))
        windows->ChooseForDeletionWindow(ctx);
    else
        Log::Error() << L"No window can be shown: the deletion by choice does not run.";
}

bool ConfirmLegacyContainerDeletion(QELDeleteOldCertLibNS::DeleteCert* ctx,
                                    const QELBasicString<wchar_t>& fullContainerName) {
    WindowServices* windows = Services(true);
    return windows && windows->ConfirmLegacyContainerDeletion(ctx, fullContainerName);
}

}  // namespace TolvanePrivat
