/*
 * Runs the qel_bt tracer in a folder of its own for the object's lifetime and searches its
 * in-memory dump.
 */
#include "tolvane_testing/common/Tracer.h"

#include <cstdlib>

#include "qel_bt/qel_bt.h"

namespace tolvane_testing {

TracerSession::TracerSession(int keep) {
    qel_bt_init(m_dir.Path().c_str(), "test", nullptr, keep);
}

TracerSession::~TracerSession() {
    qel_bt_cleanup();
}

std::string TracerSession::Dump() const {
    char* text = qel_bt_dump_mem();
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

size_t TracerSession::Count(const std::string& text) const {
    const std::string dump = Dump();
    size_t count = 0;
    // Matches do not overlap: "aa" in "aaaa" counts 2. Empty text would never advance, so it
    // counts 0.
    for (size_t at = dump.find(text); !text.empty() && at != std::string::npos; at = dump.find(text, at + text.size()))
        ++count;
    return count;
}

}  // namespace tolvane_testing
