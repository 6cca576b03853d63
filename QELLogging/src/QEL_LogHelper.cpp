/*
 * Connects the logger objects of several components to a table of callbacks supplied by a host.
 * Each component's tag type leads to its own process-wide state, a table and a root name, which
 * the Install functions replace under a mutex. A bridge object copies both when it is constructed,
 * so the table has to be installed before the object is made. After that its checks and writes use
 * its own copy and take no lock.
 */
#include "QELLogging/QEL_LogHelper.h"

#include <cstdarg>
#include <cwchar>
#include <mutex>
#include <string>

class QEL_LogBridgeState {
public:
    std::mutex mutex;
    QEL_LogInterface fn{};  // all null until a table is installed
    std::wstring rootName;
};

namespace {

const wchar_t kMessageTooLong[] = L"Message too long.";
constexpr size_t kFormatBufferSize = 1024;

// One state per tag. Never destroyed, so that bridge objects made or destroyed
// late during process exit still find an intact mutex.
template <class Tag>
QEL_LogBridgeState& StateOf() {
    static QEL_LogBridgeState* state = new QEL_LogBridgeState;
    return *state;
}

using Writer = void (*)(HLOGGER__*, const wchar_t*);

// vswprintf does not report the length it would need; it returns a negative value when text and
// terminator do not fit. So 1023 characters pass and 1024 give kMessageTooLong, as do a null
// format and a result of length 0.
void WriteFormatted(HLOGGER__* handle, Writer writer, const wchar_t* format, va_list args) {
    wchar_t buffer[kFormatBufferSize];
    int n = format ? std::vswprintf(buffer, kFormatBufferSize, format, args) : -1;
    writer(handle, n > 0 ? buffer : kMessageTooLong);
}

}  // namespace

// Inside the member function the unqualified tag name means this namespace's own type, so these
// look-alike bodies instantiate StateOf for different types and reach separate states.
QEL_LogBridgeState& TolvanePrivat::QEL_LogBridgeTag::State() {
    return StateOf<QEL_LogBridgeTag>();
}
QEL_LogBridgeState& QELCertificateRequestPrivat::QEL_LogBridgeTag::State() {
    return StateOf<QEL_LogBridgeTag>();
}
QEL_LogBridgeState& QELCrypt2Privat::QEL_LogBridgeTag::State() {
    return StateOf<QEL_LogBridgeTag>();
}
QEL_LogBridgeState& QELGetOneCrlPrivat::QEL_LogBridgeTag::State() {
    return StateOf<QEL_LogBridgeTag>();
}
QEL_LogBridgeState& QELTsp2Privat::QEL_LogBridgeTag::State() {
    return StateOf<QEL_LogBridgeTag>();
}
QEL_LogBridgeState& QELOcsp2Privat::QEL_LogBridgeTag::State() {
    return StateOf<QEL_LogBridgeTag>();
}

void QEL_LogBridge::InstallInterface(QEL_LogBridgeState& state, const QEL_LogInterface* table) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (table)
        state.fn = *table;
    else
        state.fn = QEL_LogInterface{};
}

void QEL_LogBridge::InstallRootName(QEL_LogBridgeState& state, const wchar_t* root) {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Assigning a null pointer to a std::wstring is undefined, so a null root is stored as an
    // empty one.
    state.rootName = root ? root : L"";
}

// The lock ends before CreateLogger runs, so a host callback that itself makes a bridge object
// does not lock this non-recursive mutex twice.
QEL_LogBridge::QEL_LogBridge(QEL_LogBridgeState& state, const wchar_t* name) : m_fn{}, m_handle(nullptr) {
    std::wstring root;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // A table without CreateLogger counts as no table at all.
        if (state.fn.CreateLogger) {
            m_fn = state.fn;
            root = state.rootName;
        }
    }
    if (!name || !m_fn.CreateLogger || name[0] == L'\0' || std::wcscmp(name, L".") == 0)
        return;

    std::wstring fullName;
    // With root R, "A" becomes "R.A", ".A" becomes "A" and "..A" becomes ".A": one leading dot is
    // dropped and the root is skipped.
    if (name[0] == L'.')
        fullName = name + 1;
    else if (!root.empty())
        fullName = root + L"." + name;
    else
        fullName = name;

    HLOGGER__* handle = nullptr;
    if (m_fn.CreateLogger(fullName.c_str(), &handle))
        m_handle = handle;
}

QEL_LogBridge::~QEL_LogBridge() {
    // The copied table is used, so the logger goes back to the host that made it even if another
    // table was installed since.
    if (m_handle && m_fn.DestroyLogger)
        m_fn.DestroyLogger(m_handle);
}

bool QEL_LogBridge::IsFatal() const {
    return m_handle && m_fn.IsFatal && m_fn.IsFatal(m_handle);
}
bool QEL_LogBridge::IsError() const {
    return m_handle && m_fn.IsError && m_fn.IsError(m_handle);
}
bool QEL_LogBridge::IsWarning() const {
    return m_handle && m_fn.IsWarning && m_fn.IsWarning(m_handle);
}
bool QEL_LogBridge::IsInfo() const {
    return m_handle && m_fn.IsInfo && m_fn.IsInfo(m_handle);
}
bool QEL_LogBridge::IsDebug() const {
    return m_handle && m_fn.IsDebug && m_fn.IsDebug(m_handle);
}

// A null text is not handed to the host.
#define QEL_LOG_BRIDGE_WRITE(Level)                                       \
    void QEL_LogBridge::Level(const wchar_t* text) const {                \
        if (m_handle && m_fn.Level && text)                               \
            m_fn.Level(m_handle, text);                                   \
    }                                                                     \
    void QEL_LogBridge::Level##Format(const wchar_t* format, ...) const { \
        if (!m_handle || !m_fn.Level)                                     \
            return;                                                       \
        va_list args;                                                     \
        va_start(args, format);                                           \
        WriteFormatted(m_handle, m_fn.Level, format, args);               \
        va_end(args);                                                     \
    }

// The Format variants do not ask the matching Is method first, so the text is formatted even for a
// level the host has switched off.
QEL_LOG_BRIDGE_WRITE(Fatal)
QEL_LOG_BRIDGE_WRITE(Error)
QEL_LOG_BRIDGE_WRITE(Warning)
QEL_LOG_BRIDGE_WRITE(Info)
QEL_LOG_BRIDGE_WRITE(Debug)

#undef QEL_LOG_BRIDGE_WRITE
