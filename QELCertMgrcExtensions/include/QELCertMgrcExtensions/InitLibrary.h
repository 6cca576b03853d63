#pragma once
// The start-up of the card-product extensions, run by the library's own
// initialisation before any PKCS#11 module is loaded.
//
// QELCertMgrcExt_InitLibrary: starts the card core (CardloftCore_Initialize),
// reads the settings again for "Pkcs11:LogLevelCore" (default 0; the user
// file wins key by key), points the core log at Global:LogFile with
// application "MgrcExt-core" and that level (0 writes nothing, 4 writes
// Error, Warning and Info records), then registers the extensions of the
// card-management product's module with the access layer's framework, in
// this order (the first function of an interface that gives an object
// serves):
//   PIN utilities of a reader   Starcos::IngenicoReader, then Starcos::PINUtils
//   container utilities         Starcos::ContainerUtils
//   request storage of a card   Starcos::CertReqStorageAdapter
//   reader information          Starcos::ReaderInfo
//   module bridge               Starcos::CardloftModuleCore
// Each function returns the target's cached object of its class, else a new
// one, or null when the class's constructor rejects the target (a reader,
// card or module of another PKCS#11 module). A failure of the core's
// start-up reaches the caller before anything is registered. A second call
// starts the core again and appends the functions again; the earlier ones
// still answer first, so lookups keep returning the same objects.
//
// Call it before the modules are loaded: a module whose plain module bridge
// was built before keeps that one (the target's cache decides), and its
// PIN-pad notice then does not reach this library's card core.
//
// The host stops the core with CardloftCore_Uninitialize
// (QELCardloftCore/Startup.h); otherwise it is stopped at process exit.
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"

extern "C" {

QELCERTMGRCEXTENSIONS_EXPORT void QELCertMgrcExt_InitLibrary();
}
