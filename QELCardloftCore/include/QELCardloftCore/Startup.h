#pragma once
// Start-up and shutdown of the card core, exported with C linkage for hosts.
//
// Loading the library builds the core log, the global and the core settings
// (in that order, holding their defaults); it reads no file and starts no
// thread. The reader watcher slot is empty and the PC/SC interface object is
// constant-initialised.
//
// CardloftCore_Initialize, in this order: loads the global and the core
// settings, starts the OpenSSL helper, replaces the reader watcher by a new
// one (its thread starts with the first reader registration) and attaches to
// the card-change segment. A failing change communicator is logged as "Change
// communicator initialization failed" and does not stop the start-up; every
// other exception reaches the caller, the steps before it having taken
// effect. It may be called again: the settings are read afresh and the
// watcher is replaced (the old one's thread is stopped and joined).
//
// CardloftCore_Uninitialize, in this order: cleans up the OpenSSL helper,
// stops the PC/SC worker pool, destroys the watcher with its thread and
// releases the card-change communicator, joining the heartbeat thread; the
// last instance of the user removes the shared segment and its named mutex.
// The argument has no effect. The settings and the core log stay usable; a
// later CardloftCore_Initialize starts everything again.
//
// When the host exits without CardloftCore_Uninitialize after a start-up, an
// exit handler (registered by the first CardloftCore_Initialize, after the
// load-time objects, so it runs before their destructors) runs the shutdown:
// no joinable thread outlives the objects it uses.
//
// None of these takes a lock: the host calls them on its initialising
// thread, before the first card operation and after the last.
#include "QELCardloftCore/CardloftCoreExport.h"

extern "C" {

QELCARDLOFTCORE_EXPORT void CardloftCore_Initialize();
QELCARDLOFTCORE_EXPORT void CardloftCore_Uninitialize(bool);
// Does nothing: the load-time objects go at process exit.
QELCARDLOFTCORE_EXPORT void CardloftCore_UninitGlobals();
}
