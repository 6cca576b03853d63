#pragma once
// The crypto library's root logger (host logger "QELCrypt2" once
// QELCrypt2_InitializeLogging has run; silent before; null after
// QELCrypt2_UnInitializeLogging). The card-signing callbacks and the
// signed-data classes write through it.
#include <memory>

#include "QELLogging/QEL_LogHelper.h"

extern std::unique_ptr<QELCrypt2Privat::QEL_LogHelper> QELCrypt2Privat_g_Log;
