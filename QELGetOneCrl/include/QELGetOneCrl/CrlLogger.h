#pragma once
// Logger of the single-CRL library: one named logger of the host, over the library's own
// log bridge. Names are the root name "CrlLogger", a dot and the given name.
#include <string>

#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "QELLogging/QEL_LogHelper.h"

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT CrlLogger : public QELGetOneCrlPrivat::QEL_LogHelper {
public:
    explicit CrlLogger(const wchar_t* name);
    explicit CrlLogger(const std::wstring& name);
    ~CrlLogger();

    // Installs the host's table (null: none) and the root name "CrlLogger" for
    // loggers made from now on. Returns true.
    static bool Initialize(const QEL_LogInterface* table);

    // Logs `text`, " openssl errors:" and OpenSSL's error queue as one error
    // message (nothing for an empty text) and empties the queue.
    void ErrorsOpenSSL(const char* text) const;
};

}  // namespace QELGetOneCrlLib
