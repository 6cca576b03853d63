// The library's plain entry points (Tolvane/Tolvane.h): start-up and
// shutdown, logging, the process-wide settings, the last error and the JSON
// entry. Every function catches what its steps throw: nothing leaves through
// the C interface. Every function that reaches the library's state holds the
// request lock (JsonApi/RequestLock.h), so calls of several host threads
// run one after the other.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "JsonApi/RequestLock.h"
#include "JsonApi/StartUp.h"
#include "QELCertificateRequest/QELCertificateRequest.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELLogging/Log.h"
#include "QELLogging/QEL_LogHelper.h"
#include "QELLogging/QEL_LogImpl.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"
#include "qelstd/QELException.h"

#ifndef TOLVANE_REVISION
// A build that defines the macro beforehand keeps its own value; otherwise the version text shows
// this fallback as its revision.
#define TOLVANE_REVISION "unknown"
#endif

// The library's logging bridge; replaced whenever logging is installed.
std::unique_ptr<TolvanePrivat::QEL_LogHelper> TolvanePrivat_g_Log =
    std::make_unique<TolvanePrivat::QEL_LogHelper>(nullptr);

namespace {

using TolvaneLib::GlobalOpts;
using TolvaneLib::Singleton;
using TolvaneLib::Utils;
using TolvanePrivat::Log;
using TolvanePrivat::LogLevel;

constexpr const char kProduct[] = "Tolvane";
constexpr const char kVersion[] = "v2.0.4.1+";
#ifdef NDEBUG
constexpr const char kBuildKind[] = "RELEASE!";
#else
constexpr const char kBuildKind[] = "DEBUG!";
#endif

// The setters below and the JSON dispatcher reach the same singleton, so a code page set through
// the C interface already applies to the next JSON response.
GlobalOpts& Options() {
    return Singleton<GlobalOpts>::GetInstance();
}

void LogException(const qelstd::QELException& e) {
    Log::Error() << e.ToString();
}

// The tests run from the most talkative level to the least, so the first yes is the most detailed
// level the bridge lets through. A bridge that answers yes to both IsDebug and IsInfo gives
// LOG_DEBUG; in the reverse order it would give LOG_INFO and debug lines would be lost.
LogLevel LevelOf(const TolvanePrivat::QEL_LogHelper& bridge) {
    if (bridge.IsDebug())
        return TolvanePrivat::LOG_DEBUG;
    if (bridge.IsInfo())
        return TolvanePrivat::LOG_INFO;
    if (bridge.IsWarning())
        return TolvanePrivat::LOG_WARNING;
    if (bridge.IsError())
        return TolvanePrivat::LOG_ERROR;
    if (bridge.IsFatal())
        return TolvanePrivat::LOG_FATAL;
    return TolvanePrivat::LOG_NONE;
}

// Log::mLogger is a raw pointer owned by this code. It is cleared and the level lowered before the
// delete, so a log call made while the old logger is being destroyed finds none instead of a dying
// one. With no logger installed the delete does nothing.
void DropLibraryLogger() {
    TolvanePrivat::LoggerImpl* old = Log::mLogger;
    Log::mLogger = nullptr;
    Log::mLevel = TolvanePrivat::LOG_NONE;
    delete old;
}

// The default logger: the simple file logger on "TolvaneDefault.log" in the
// temporary folder, unless "log.ini" beside the library switches it off. A
// log file that may not be used (a link, another user's file) leaves it off
// too: the library then logs nowhere, and starts all the same.
long InitializeDefaultLogger() {
    try {
        int level = TolvanePrivat::LOG_DEBUG;
        // A logger that is switched off counts as success: any other result than 0 would make
        // Tolvane_Initialize stop before the rest of the start-up.
        if (!Utils::IsDefaultLoggerOn(level))
            return 0;
        const std::string folder = Utils::GetUserTempPath();
        const std::string file = folder + "TolvaneDefault.log";
        if (!QEL_LogImpl_SimpleFile::IsFileUsable(file.c_str()))
            return 0;
        QEL_LogInterface table{};
        QEL_LogImpl_SimpleFile::GetInterface(&table);
        QEL_LogImpl_SimpleFile::Configure(file.c_str(), static_cast<QEL_LogImpl_SimpleFile::LogLevel>(level), "");
        // This takes the request lock again on a thread that already holds it, so the lock has to
        // allow re-entry. The table is not null here, which keeps Tolvane_InitializeLogging from
        // calling back into this function.
        const long result = Tolvane_InitializeLogging(&table, 1);
        Log::Debug() << "Default log file in: " << folder;
        Log::Debug() << "DLL path: " << Utils::GetDllPath();
        return result;
    } catch (const qelstd::QELException& e) {
        LogException(e);
    } catch (...) {
        Log::Error() << "Unspecified error in InitializeDefaultLogger!";
    }
    return 1;
}

// Steps of Tolvane_Initialize after the logger; exceptions go to its handler.
long InitializeLibrary(int guiOpts, int cryptFlags) {
    Log::Debug() << "Initializing Tolvane library... " << kBuildKind;
    GlobalOpts& options = Options();
    // File names are appended directly, so the path has to end with a separator. The second
    // location is tried when the first load fails, and its result is not looked at: missing
    // translations do not stop the start-up.
    const std::string folder = Utils::GetDllPath();
    if (!options.m_translations.LoadDictFromFile(folder + "GUI_texts.json"))
        options.m_translations.LoadDictFromFile(folder + "../../../res/all/GUI_texts.json");
    // A GUI that does not start is logged and nothing more, unlike the crypto library below, whose
    // failure ends the start-up with 1.
    Log::Debug() << "GUI is " << (TolvanePrivat::StartGui() ? "initialized." : "NOT initialized.");
    options.m_guiOpts = guiOpts;
    TolvanePrivat::StartCardCore();
    if (!QELCrypt2_Initialize(static_cast<unsigned>(cryptFlags)))
        return 1;
    TolvanePrivat::RegisterKeyMethods();
    TolvaneLib::ProviderManager::GetInstance();
    Log::Debug() << "Tolvane initialized successfully!";
    return 0;
}

}  // namespace

namespace TolvaneLib {

// The date and time are those at which this source file was compiled, so a rebuild that leaves it
// untouched keeps the old ones.
std::string JsonApi::GetVersion() {
    return std::string("Product: ") + kProduct + ", Version: " + kVersion + ", Revision: " + TOLVANE_REVISION +
           ", Build date: " + __DATE__ + ", Build time: " + __TIME__;
}

}  // namespace TolvaneLib

extern "C" {

long Tolvane_Initialize(int guiOpts, int cryptFlags) {
    const auto requests = TolvanePrivat::LockRequests();
    try {
        const long logger = InitializeDefaultLogger();
        // A failed logger set-up is returned as it is, and no later step runs.
        if (logger != 0)
            return logger;
        return InitializeLibrary(guiOpts, cryptFlags);
    } catch (const qelstd::QELException& e) {
        LogException(e);
    } catch (...) {
        Log::Error() << "Unspecified error in Tolvane_Initialize!";
    }
    return 1;
}

long Tolvane_Uninitialize(void) {
    const auto requests = TolvanePrivat::LockRequests();
    try {
        // The providers are shut down while the crypto library is still up; its logging is
        // detached next, and the library itself goes last. The logger of this library stays
        // installed, so the handlers below can still report.
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        QELCrypt2_UnInitializeLogging();
        return QELCrypt2_Uninitialize() ? 0 : 1;
    } catch (const qelstd::QELException& e) {
        LogException(e);
    } catch (...) {
        Log::Error() << "Unspecified error in Tolvane_Uninitialize!";
    }
    return 1;
}

long Tolvane_InitializeLogging(const QEL_LogInterface* table, int propagate) {
    const auto requests = TolvanePrivat::LockRequests();
    if (!table)
        return InitializeDefaultLogger();
    try {
        // The interface table and root name are static state of the helper, set before the bridge
        // is constructed under its own name.
        TolvanePrivat::QEL_LogHelper::InitInterface(table);
        TolvanePrivat::QEL_LogHelper::InitRootName(L"Tolvane");
        TolvanePrivat_g_Log = std::make_unique<TolvanePrivat::QEL_LogHelper>(L"Tolvane_FLOG");
        // The new logger is built before the old one is dropped: if the construction throws,
        // Log::mLogger and Log::mLevel still hold the previous pair.
        auto logger = std::make_unique<TolvanePrivat::LoggerImplQELInterface>(table);
        DropLibraryLogger();
        // Ownership passes from the unique_ptr to the raw pointer, and DropLibraryLogger deletes
        // it later. The level was reset to LOG_NONE by the drop and has to be read again from the
        // new bridge, or nothing would be logged.
        Log::mLogger = logger.release();
        Log::mLevel = LevelOf(*TolvanePrivat_g_Log);
        Log::Debug() << TolvaneLib::JsonApi::GetVersion();
        if (propagate != 0) {
            QELCrypt2_InitializeLogging(table, true);
            QELCertificateRequest_InitializeLogging(table);
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

long Tolvane_UnInitializeLogging(void) {
    const auto requests = TolvanePrivat::LockRequests();
    TolvanePrivat_g_Log.reset();
    DropLibraryLogger();
    return 0;
}

// The text is built from constants alone, so no request lock is needed. The caller owns the copy
// and gives it back through Tolvane_Free.
long Tolvane_GetVersionString(char** version) {
    if (!version)
        return 1;
    try {
        const std::string text = TolvaneLib::JsonApi::GetVersion();
        *version = strdup(text.c_str());
        return text.empty() || !*version ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

// Texts handed out here come from strdup inside this library, so they are released by the same C
// runtime; a host linked to another runtime must not free them itself. Null is allowed, as
// std::free ignores it.
long Tolvane_Free(const char* text) {
    std::free(const_cast<char*>(text));
    return 0;
}

long Tolvane_SetProfile(int profile) {
    const auto requests = TolvanePrivat::LockRequests();
    Options().m_profile = profile;
    return 0;
}

long Tolvane_SetLanguage(const char* language) {
    const auto requests = TolvanePrivat::LockRequests();
    try {
        return Options().m_translations.SetLanguage(language ? language : "") ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// The dispatcher compares this value with "UTF-8": on a match the response texts are escaped,
// otherwise their bytes are written as they are.
long Tolvane_SetCodePage(const char* codePage) {
    if (!codePage)
        return 1;
    const auto requests = TolvanePrivat::LockRequests();
    try {
        Options().m_codePage = codePage;
        return 0;
    } catch (...) {
        return 1;
    }
}

long Tolvane_SetSilent(bool silent) {
    const auto requests = TolvanePrivat::LockRequests();
    Options().m_silent = silent;
    return 0;
}

// GetLastError takes the request lock itself. A result of 0 with a null text means that no error
// is stored; any text belongs to the caller and goes back through Tolvane_Free.
long Tolvane_GetError(char** error) {
    if (!error)
        return 1;
    try {
        TolvaneLib::JsonApi::GetLastError(error);
        return 0;
    } catch (...) {
        *error = nullptr;
        return 1;
    }
}

// A result of 1 does not imply a null response: a method that ran and returned false still has its
// output written. A check that fails before the method runs leaves the null set here. A null
// request is parsed as empty text.
long Tolvane_ProcessJSON(const char* request, char** response) {
    if (!response)
        return 1;
    *response = nullptr;
    // Also over the handlers below, which log through the library's logger.
    const auto requests = TolvanePrivat::LockRequests();
    try {
        return TolvaneLib::JsonApi::ProcessJSON(request, response) ? 0 : 1;
    } catch (const qelstd::QELException& e) {
        LogException(e);
    } catch (...) {
        Log::Error() << "Unspecified error in Tolvane_ProcessJSON!";
    }
    return 1;
}

}  // extern "C"
