#pragma once
// Logger of the OCSP library: one named logger of the host, over the library's own
// log bridge. Names are the root name "QELOcsp2", a dot and the given name.
#include <string>

#include "QELOcsp2/QELOcsp2Export.h"
#include "QELLogging/QEL_LogHelper.h"

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspLogger : public QELOcsp2Privat::QEL_LogHelper {
public:
    explicit OcspLogger(const wchar_t* name);
    explicit OcspLogger(const std::wstring& name);
    ~OcspLogger();

    // Installs the host's table (null: none) and the root name "QELOcsp2" for
    // loggers made from now on. Returns true.
    static bool Initialize(const QEL_LogInterface* table);

    // Logs `text`, " openssl errors:" and OpenSSL's error queue as one error
    // message (nothing for an empty text) and empties the queue.
    void ErrorsOpenSSL(const char* text) const;
};

}  // namespace QELOcsp2Lib
