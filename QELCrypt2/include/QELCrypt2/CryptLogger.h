#pragma once
// The named logger that every class of the crypto library holds: one logger
// of the host over the library's own log bridge (QELCrypt2Privat).
//
// Naming (root "QELCrypt2" once Initialize has run): "X509Chain" gives the
// host logger "QELCrypt2.X509Chain", a nested class passes "Outer.Inner",
// ".Name" is absolute ("Name"); a null or empty name, "." alone, or no
// installed table give a logger that writes nothing. The host is asked for
// the logger once, in the constructor, and the handle is released in the
// destructor through the same table.
#include <string>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELLogging/QEL_LogHelper.h"
#include "qelstd/QELString.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT CryptLogger : public QELCrypt2Privat::QEL_LogHelper {
public:
    explicit CryptLogger(const wchar_t* name);
    explicit CryptLogger(const qelstd::QELBasicString<wchar_t>& name);
    ~CryptLogger();

    // Installs the host's table (null: none) and the root name "QELCrypt2"
    // for loggers made from now on; existing loggers keep theirs. True.
    static bool Initialize(const QEL_LogInterface* table);

    // Writes ErrorsOpenSSLToString(message) at error level (nothing when that
    // text is empty). The calling thread's OpenSSL error queue is emptied in
    // every case, also when this logger writes nothing.
    void ErrorsOpenSSL(const qelstd::QELBasicString<char>& message) const;

    // `message` (when not empty), " openssl errors:\n" and one line per error
    // of the calling thread's OpenSSL error queue, in OpenSSL's format; empty
    // when there is neither a message nor an error. Empties the queue.
    static std::string ErrorsOpenSSLToString(const std::string& message);
};

}  // namespace QELCrypt2Lib
