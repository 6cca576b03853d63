#include "x509/CertFailure.h"

#include <openssl/err.h>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"

namespace QELCrypt2Privat {

void CertFail(int code, const char* line, const wchar_t* message) {
    // OpenSSL's reasons follow the line when it left any; the queue is
    // emptied also when nothing is written.
    const std::string text = ERR_peek_error() != 0 ? QELCrypt2Lib::CryptLogger::ErrorsOpenSSLToString(line ? line : "")
                             : line                ? line
                                                   : "";
    QELLog::Error() << text;
    QELCrypt2Lib::CryptException::Throw(code, message ? message : L"");
}

}  // namespace QELCrypt2Privat
