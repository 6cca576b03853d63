#pragma once
// The debug-level trace of an operation: "Start function" when it begins,
// "Exit function" when it ends, also by an exception. Nothing is made below
// the debug level.
#include <memory>

#include "QELLogging/Log.h"

namespace TolvanePrivat {

inline std::unique_ptr<LoggerImpl::FuncScope> TraceScope(const char* file, int line, const char* function) {
    if (Log::mLevel > LOG_INFO && Log::mLogger)
        return Log::mLogger->Enter(file, line, function, LOG_DEBUG);
    return nullptr;
}

}  // namespace TolvanePrivat
