#pragma once
// Log bridges: one named logger of the host per object, over the host's
// QEL_LogInterface table.
//
// Six components log through the host, each through its own bridge class
// QEL_LogHelper in its own namespace (TolvanePrivat, QELCertificateRequestPrivat,
// QELCrypt2Privat, QELGetOneCrlPrivat, QELTsp2Privat, QELOcsp2Privat). The
// bridges behave alike; each keeps its own process-wide state (the installed
// table, the root name and a mutex guarding both), so installing a table or a
// root name for one component never touches another.
//
// Naming: with the root R, the name "A" gives the host logger "R.A" ("A" when
// no root is set), ".A" gives "A" (absolute), and a null name, "" or "." give
// no logger. An object copies the table and root at construction and keeps
// them: objects made before a table is installed stay silent for life.

#include "QELLogging/QELLoggingExport.h"
#include "QELLogging/QEL_LogInterface.h"

// Process-wide state of one component's bridge; defined in the library.
class QEL_LogBridgeState;

// The common implementation of every component's QEL_LogHelper.
class QEL_LOGGING_EXPORT QEL_LogBridge {
public:
    ~QEL_LogBridge();
    QEL_LogBridge(const QEL_LogBridge&) = delete;
    QEL_LogBridge& operator=(const QEL_LogBridge&) = delete;

    // False without a host logger or without the level's callback.
    bool IsFatal() const;
    bool IsError() const;
    bool IsWarning() const;
    bool IsInfo() const;
    bool IsDebug() const;
    // The host interface has no secret level.
    bool IsDebugSecret() const { return false; }

    // Write one message; nothing without a host logger or callback.
    void Fatal(const wchar_t* text) const;
    void Error(const wchar_t* text) const;
    void Warning(const wchar_t* text) const;
    void Info(const wchar_t* text) const;
    void Debug(const wchar_t* text) const;

    // swprintf-style messages, built in 1024 wide characters. A text that does
    // not fit, a formatting error or an empty result writes
    // "Message too long." instead. A disabled logger formats nothing.
    void FatalFormat(const wchar_t* format, ...) const;
    void ErrorFormat(const wchar_t* format, ...) const;
    void WarningFormat(const wchar_t* format, ...) const;
    void InfoFormat(const wchar_t* format, ...) const;
    void DebugFormat(const wchar_t* format, ...) const;

    // Secrets never reach the host: these do nothing.
    void DebugSecret(const wchar_t*) const {}
    void DebugSecretFormat(const wchar_t*, ...) const {}

protected:
    QEL_LogBridge(QEL_LogBridgeState& state, const wchar_t* name);

    // Copies the twelve entries of `table` (null clears them) into `state`.
    static void InstallInterface(QEL_LogBridgeState& state, const QEL_LogInterface* table);
    // Sets the root name of `state`; null or empty clears it.
    static void InstallRootName(QEL_LogBridgeState& state, const wchar_t* root);

private:
    QEL_LogInterface m_fn;
    HLOGGER__* m_handle;
};

// A component's bridge class: QEL_LogBridge over the state that `Tag::State()`
// returns.
template <class Tag>
class QEL_LogHelperOf : public QEL_LogBridge {
public:
    explicit QEL_LogHelperOf(const wchar_t* name) : QEL_LogBridge(Tag::State(), name) {}

    // Installs the host table for objects made from now on (null: none).
    static void InitInterface(const QEL_LogInterface* table) { InstallInterface(Tag::State(), table); }
    // Sets the root name for objects made from now on (null or "": none).
    static void InitRootName(const wchar_t* root) { InstallRootName(Tag::State(), root); }
};

// PKI library.
namespace TolvanePrivat {
struct QEL_LOGGING_EXPORT QEL_LogBridgeTag {
    static QEL_LogBridgeState& State();
};
class QEL_LogHelper : public QEL_LogHelperOf<QEL_LogBridgeTag> {
public:
    using QEL_LogHelperOf::QEL_LogHelperOf;
};
}  // namespace TolvanePrivat

// PKCS#10 request builder.
namespace QELCertificateRequestPrivat {
struct QEL_LOGGING_EXPORT QEL_LogBridgeTag {
    static QEL_LogBridgeState& State();
};
class QEL_LogHelper : public QEL_LogHelperOf<QEL_LogBridgeTag> {
public:
    using QEL_LogHelperOf::QEL_LogHelperOf;
};
}  // namespace QELCertificateRequestPrivat

// Crypto library.
namespace QELCrypt2Privat {
struct QEL_LOGGING_EXPORT QEL_LogBridgeTag {
    static QEL_LogBridgeState& State();
};
class QEL_LogHelper : public QEL_LogHelperOf<QEL_LogBridgeTag> {
public:
    using QEL_LogHelperOf::QEL_LogHelperOf;
};
}  // namespace QELCrypt2Privat

// Single-CRL library.
namespace QELGetOneCrlPrivat {
struct QEL_LOGGING_EXPORT QEL_LogBridgeTag {
    static QEL_LogBridgeState& State();
};
class QEL_LogHelper : public QEL_LogHelperOf<QEL_LogBridgeTag> {
public:
    using QEL_LogHelperOf::QEL_LogHelperOf;
};
}  // namespace QELGetOneCrlPrivat

// Time-stamp library.
namespace QELTsp2Privat {
struct QEL_LOGGING_EXPORT QEL_LogBridgeTag {
    static QEL_LogBridgeState& State();
};
class QEL_LogHelper : public QEL_LogHelperOf<QEL_LogBridgeTag> {
public:
    using QEL_LogHelperOf::QEL_LogHelperOf;
};
}  // namespace QELTsp2Privat

// OCSP library.
namespace QELOcsp2Privat {
struct QEL_LOGGING_EXPORT QEL_LogBridgeTag {
    static QEL_LogBridgeState& State();
};
class QEL_LogHelper : public QEL_LogHelperOf<QEL_LogBridgeTag> {
public:
    using QEL_LogHelperOf::QEL_LogHelperOf;
};
}  // namespace QELOcsp2Privat
