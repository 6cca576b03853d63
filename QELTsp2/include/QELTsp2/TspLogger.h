#pragma once
// Logger of the time-stamp library: one named logger of the host, over the library's own
// log bridge. Names are the root name "QELTsp2", a dot and the given name.
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "QELLogging/QEL_LogHelper.h"

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspLogger : public QELTsp2Privat::QEL_LogHelper {
public:
    explicit TspLogger(const wchar_t* name);
    explicit TspLogger(const std::wstring& name);
    ~TspLogger();

    // Installs the host's table (null: none) and the root name "QELTsp2" for
    // loggers made from now on. Returns true.
    static bool Initialize(const QEL_LogInterface* table);

    // Logs `text`, " openssl errors:" and OpenSSL's error queue as one error
    // message (nothing for an empty text) and empties the queue.
    void ErrorsOpenSSL(const char* text) const;
};

}  // namespace QELTsp2Lib
