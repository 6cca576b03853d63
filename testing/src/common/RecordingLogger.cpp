/*
 * Acts as a logging host that keeps what it is told: a table of function pointers leads to static
 * functions that record loggers made, loggers destroyed and lines written. CreateLogger gets no
 * context argument, so it finds the recorder through g_current, the one constructed last. Each
 * handle then carries its owner, which the later calls use, so a recorder must outlive its
 * handles. g_currentMutex guards that pointer, and m_mutex guards a recorder's own lists and
 * settings.
 */
#include "tolvane_testing/common/RecordingLogger.h"

#include <gtest/gtest.h>

namespace tolvane_testing {

namespace {
std::mutex g_currentMutex;
RecordingLogger* g_current = nullptr;
}  // namespace

// The object behind a handle. `level` is copied at creation, so SetLevel affects only loggers made
// afterwards.
struct RecordingLogger::Logger {
    RecordingLogger* owner;
    std::wstring name;
    int level;
};

RecordingLogger::RecordingLogger() {
    m_table.CreateLogger = &CreateLogger;
    m_table.DestroyLogger = &DestroyLogger;
    m_table.IsFatal = &Is<1>;
    m_table.IsError = &Is<2>;
    m_table.IsWarning = &Is<3>;
    m_table.IsInfo = &Is<4>;
    m_table.IsDebug = &Is<5>;
    m_table.Fatal = &Write<1>;
    m_table.Error = &Write<2>;
    m_table.Warning = &Write<3>;
    m_table.Info = &Write<4>;
    m_table.Debug = &Write<5>;
    std::lock_guard<std::mutex> lock(g_currentMutex);
    g_current = this;
}

RecordingLogger::~RecordingLogger() {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    // A recorder constructed later may have taken the place, and it must stay registered.
    if (g_current == this)
        g_current = nullptr;
}

void RecordingLogger::SetLevel(int level) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_level = level;
}

void RecordingLogger::SetCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_createFails = fails;
}

std::vector<std::wstring> RecordingLogger::Created() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_created;
}

std::vector<std::wstring> RecordingLogger::Destroyed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_destroyed;
}

std::vector<LogRecord> RecordingLogger::Records() const {
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // logging.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

int RecordingLogger::LiveLoggers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live;
}

void RecordingLogger::Clear() {
    // m_live is left alone, because clearing the history does not destroy the loggers still in
    // use.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_created.clear();
    m_destroyed.clear();
    m_records.clear();
}

bool RecordingLogger::CreateLogger(const wchar_t* name, HLOGGER__** handle) {
    RecordingLogger* self;
    {
        // Held only to read the pointer, so this mutex and m_mutex are not locked together.
        std::lock_guard<std::mutex> lock(g_currentMutex);
        self = g_current;
    }
    if (!self || !handle)
        return false;
    std::lock_guard<std::mutex> lock(self->m_mutex);
    std::wstring full = name ? name : L"<null>";
    // Recorded before the failure switch is looked at, so refused attempts show up in Created()
    // too.
    self->m_created.push_back(full);
    if (self->m_createFails)
        return false;
    *handle = reinterpret_cast<HLOGGER__*>(new Logger{self, full, self->m_level});
    ++self->m_live;
    return true;
}

void RecordingLogger::DestroyLogger(HLOGGER__* handle) {
    auto* logger = reinterpret_cast<Logger*>(handle);
    if (!logger) {
        // Fails the running test but does not leave the function, hence the return that follows.
        ADD_FAILURE() << "DestroyLogger called with a null handle";
        return;
    }
    {
        std::lock_guard<std::mutex> lock(logger->owner->m_mutex);
        logger->owner->m_destroyed.push_back(logger->name);
        --logger->owner->m_live;
    }
    delete logger;
}

template <int Level>
bool RecordingLogger::Is(HLOGGER__* handle) {
    auto* logger = reinterpret_cast<Logger*>(handle);
    if (!logger) {
        ADD_FAILURE() << "level check with a null handle";
        return false;
    }
    // Lower numbers are more severe: a logger of level 3 answers true for warning (3 >= 3) and
    // false for info (3 >= 4).
    return logger->level >= Level;
}

template <int Level>
void RecordingLogger::Write(HLOGGER__* handle, const wchar_t* text) {
    auto* logger = reinterpret_cast<Logger*>(handle);
    if (!logger || !text) {
        ADD_FAILURE() << "write with a null handle or text";
        return;
    }
    std::lock_guard<std::mutex> lock(logger->owner->m_mutex);
    // The logger's level is not consulted here, so a line written without asking Is first is
    // recorded as well.
    logger->owner->m_records.push_back(LogRecord{logger->name, Level, text});
}

}  // namespace tolvane_testing
