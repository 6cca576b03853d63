#pragma once
// A call-tracer session for the test's thread, for tests that read the texts
// the library writes to the tracer.
#include <cstddef>
#include <string>

#include "tolvane_testing/common/TempDir.h"

namespace tolvane_testing {

// qel_bt_init on construction, qel_bt_cleanup on destruction; dump files
// (written only on request or on a signal) go to a temporary folder of the
// session. Records of failed scopes stay in the dump; with `keep` those of
// every scope.
class TracerSession {
public:
    explicit TracerSession(int keep = 0);
    ~TracerSession();
    TracerSession(const TracerSession&) = delete;
    TracerSession& operator=(const TracerSession&) = delete;

    // The thread's dump text.
    std::string Dump() const;
    bool Has(const std::string& text) const { return Count(text) > 0; }
    // How often the text stands in the dump.
    size_t Count(const std::string& text) const;

private:
    TempDir m_dir;
};

}  // namespace tolvane_testing
