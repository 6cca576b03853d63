#pragma once
// The PKI library's log streams (TolvanePrivat::Log) written into a
// RecordingLogger for the object's life, as the library's own logging set-up
// installs them (a LoggerImplQELInterface over the host table, which adds
// the level prefixes "ERR: ", "Debug: " ...). Afterwards there is no logger
// again.
#include <string>
#include <vector>

#include "tolvane_testing/common/RecordingLogger.h"

namespace tolvane_testing {

class LibraryLog {
public:
    // `level`: the highest level written (5 debug ... 1 fatal).
    explicit LibraryLog(int level = 5);
    ~LibraryLog();
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;

    void SetLevel(int level);
    // The texts written at `level`, in order.
    std::vector<std::wstring> Lines(int level) const;
    // Every record, in order.
    std::vector<LogRecord> Records() const { return m_host.Records(); }
    void Clear() { m_host.Clear(); }

private:
    RecordingLogger m_host;
};

}  // namespace tolvane_testing
