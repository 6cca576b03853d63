/*
 * Holds the module's logger class and its plain entry points. Initialize starts OpenSSL through
 * the shared wrapper and Uninitialize cleans it up, so other calls belong between the two. Logging
 * is set up separately, through a table of functions given by the host.
 */
#include "QELOcsp2/QELOcsp2.h"

#include "QELOcsp2/OcspLogger.h"
#include "QELValidationCommon/Frame.h"
#include "QELValidationCommon/UtilsImpl.h"
#include "qel_openssl/qel_init.h"

namespace P = QELValidationPrivat;
namespace U = QELValidationPrivat::UtilsImpl;

namespace QELOcsp2Lib {

OcspLogger::OcspLogger(const wchar_t* name) : QEL_LogHelper(name) {}

OcspLogger::OcspLogger(const std::wstring& name) : QEL_LogHelper(name.c_str()) {}

OcspLogger::~OcspLogger() = default;

bool OcspLogger::Initialize(const QEL_LogInterface* table) {
    InitInterface(table);
    InitRootName(L"QELOcsp2");
    return true;
}

void OcspLogger::ErrorsOpenSSL(const char* text) const {
    // Passes this logger along, so the queued OpenSSL errors appear under its name.
    P::LogOpenSSLErrors(*this, text);
}

}  // namespace QELOcsp2Lib

bool QELOcsp2_Initialize(unsigned int /*reserved*/) {
    QEL_OpenSSL_SSL_Startup();
    return true;
}

bool QELOcsp2_Uninitialize() {
    QEL_OpenSSL_Crypto_Cleanup();
    return true;
}

bool QELOcsp2_InitializeLogging(const QEL_LogInterface* table) {
    return QELOcsp2Lib::OcspLogger::Initialize(table);
}

std::wstring QELOcsp2_GetVersionString() {
    // The parts come as UTF-8 and are widened one by one into a single comma-separated line.
    return L"Version:" + U::MultiByte2WideChar("v2.0.3.0", 0, "UTF-8") + L",Revision:" +
           U::MultiByte2WideChar(P::BuildRevision(), 0, "UTF-8") + L",Build date:" +
           U::MultiByte2WideChar(P::BuildDate(), 0, "UTF-8") + L",Build time:" +
           U::MultiByte2WideChar(P::BuildTime(), 0, "UTF-8");
}
