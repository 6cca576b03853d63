/*
 * Points the library's static logger at a recording host while an object lives, and picks the
 * recorded lines of one level.
 */
#include "tolvane_testing/common/LibraryLog.h"

#include "QELLogging/Log.h"

namespace tolvane_testing {

using TolvanePrivat::Log;

LibraryLog::LibraryLog(int level) {
    delete Log::mLogger;
    Log::mLogger = new TolvanePrivat::LoggerImplQELInterface(&m_host.Table());
    Log::mLevel = static_cast<TolvanePrivat::LogLevel>(level);
}

LibraryLog::~LibraryLog() {
    // The logger was built on m_host's table, so it is deleted here, before m_host itself is
    // destroyed.
    delete Log::mLogger;
    Log::mLogger = nullptr;
    Log::mLevel = TolvanePrivat::LOG_NONE;
}

void LibraryLog::SetLevel(int level) {
    Log::mLevel = static_cast<TolvanePrivat::LogLevel>(level);
}

std::vector<std::wstring> LibraryLog::Lines(int level) const {
    std::vector<std::wstring> lines;
    for (const LogRecord& record : m_host.Records())
        if (record.level == level)
            lines.push_back(record.text);
    return lines;
}

}  // namespace tolvane_testing
