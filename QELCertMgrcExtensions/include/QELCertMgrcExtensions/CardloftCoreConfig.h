#pragma once
// Switches the card core's logging on or off, moves or empties its log file
// and reads the configured log path, for hosts (the library itself does not
// call it). The settings are written into the user's core ini file
// ($HOME/.config/QEL/Cardloft.ini, see QELCardloftCore/Config.h), which must
// exist and hold the section; they take effect at the next start-up of the
// core, except the log level that EnableLogging also sets at once.
//
// A write replaces the file as a whole: the new text goes to a temporary
// file beside it, which takes the file's permission bits and is renamed over
// it, so a failed write leaves the old file intact. Only the key's line
// changes (see QELCertMgrcExtensions/IniText.h); a key missing from its
// section is added at the section's end.
//
// Failures raise QELCertMgrc::Exceptions::InternalError with number 0:
//   "Failed to open config file"       the user file cannot be read, or the
//                                      new one cannot be written
//   "couldn't find section" + SECTION  the file has no such section
//   "Failed to open log file to delete it"   ClearLogFile
// and Exceptions::InvalidArgument ("path") for a log path with a line break
// or NUL. None of these changes the file.
//
// No lock: the host serialises its calls with card operations.
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc {

class QELCERTMGRCEXTENSIONS_EXPORT CardloftCoreConfig {
public:
    // The log path configured in memory (Global:LogFile as last loaded).
    static qelstd::QELBasicString<char> GetLogFilePath();
    // Writes Global:LogFile. The running log keeps its file until the
    // configuration is loaded again and the log's file name set anew.
    static void SetLogFilePath(const qelstd::QELBasicString<char>& path);
    // Writes level 4 (enable) or 0, in this order, to Csp:LogLevelCsp,
    // Csp:LogLevelCore, Pkcs11:LogLevelPkcs11 and Pkcs11:LogLevelCore, then
    // sets the core log's level in memory. The first failing write stops it:
    // the keys before keep their new value, the in-memory level is unchanged.
    static void EnableLogging(bool enable);
    // Empties the configured log file as the core log opens it: a symbolic
    // link is not followed, and a file of another user is refused.
    static void ClearLogFile();
};

}  // namespace QELCertMgrc
