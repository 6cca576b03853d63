#pragma once
// Pieces of the libraries' frame: build stamps for the version texts and the
// error line with OpenSSL's error queue.
#include <string>

class QEL_LogBridge;

namespace QELValidationPrivat {

// Source revision ("<12 hex digits> <commit time> (<configuration>)"), build
// date ("Jun  2 2021") and build time ("17:43:47").
const char* BuildRevision();
const char* BuildDate();
const char* BuildTime();

// Writes `text`, " openssl errors:", a line feed and OpenSSL's error queue as
// one error message through `log` (nothing for an empty text); the queue is
// emptied in every case.
void LogOpenSSLErrors(const QEL_LogBridge& log, const char* text);

}  // namespace QELValidationPrivat
