// The card core's process-wide objects, built in this order when the
// library is loaded: the log, the global settings, the core settings. None
// reads a file or starts a thread at load.
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"

namespace Cardloft::Core {

Log gLog;
ConfigGlobal gCfgGlobal;
ConfigCore gCfgCore;

}  // namespace Cardloft::Core
