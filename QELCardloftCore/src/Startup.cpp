#include "QELCardloftCore/Startup.h"

#include <boost/interprocess/sync/named_mutex.hpp>

#include <cstdlib>

#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/OpenSsl.h"
#include "QELCardloftCore/ReaderWatcher.h"
#include "QELCardloftCore/WinSCard.h"
#include "platforms/Linux/CardChangePlatform.h"

namespace {

using namespace Cardloft::Core;

// Whether the core is started: set by the start-up, cleared by the
// shutdown. The exit handler runs the shutdown only while it is set.
bool g_started = false;
bool g_exitHandlerRegistered = false;

void ShutdownAtExit() {
    if (g_started)
        CardloftCore_Uninitialize(false);
}

// The named mutex guards attaching to and leaving the segment; once the last
// communicator of the user has removed the segment, the mutex's name is
// removed too, so that a user who stops using cards leaves nothing in
// /dev/shm. A segment that still exists (another process, or a detector of
// this one) keeps it.
void RemoveMutexOfRemovedSegment() {
    if (CardloftCorePrivat::SegmentInode(CardChangeCommunicatorImpl::SegmentName()) != 0)
        return;
    try {
        boost::interprocess::named_mutex::remove(CardChangeCommunicatorImpl::MutexName().c_str());
    } catch (...) {
        // Nothing to remove.
    }
}

}  // namespace

extern "C" void CardloftCore_Initialize() {
    if (!g_exitHandlerRegistered) {
        // atexit handlers and the destructors of static objects run in the
        // reverse order of their registration: this handler, registered
        // after the load-time objects were built, runs before they go.
        if (std::atexit(&ShutdownAtExit) == 0)
            g_exitHandlerRegistered = true;
    }
    // Whatever a failing step below leaves running is stopped at exit.
    g_started = true;
    gCfgGlobal.Load();
    gCfgCore.Load();
    OpenSsl::Init();
    // The old watcher stops and joins its thread before the new one exists.
    g_readerWatcher.reset();
    g_readerWatcher.emplace();
    try {
        InitChangeCommunicator();
    } catch (...) {
        // Card-change detection is then off; cards still work.
        gLog.Error("Change communicator initialization failed");
    }
}

extern "C" void CardloftCore_Uninitialize(bool) {
    g_started = false;
    OpenSsl::Cleanup();
    SCardUtils::CleanupThreadPool();
    g_readerWatcher.reset();
    UninitChangeCommunicator();
    RemoveMutexOfRemovedSegment();
}

extern "C" void CardloftCore_UninitGlobals() {}
