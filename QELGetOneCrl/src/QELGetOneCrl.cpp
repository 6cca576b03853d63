#include "QELGetOneCrl/QELGetOneCrl.h"

#include "QELGetOneCrl/CrlLogger.h"
#include "QELValidationCommon/CurlLibrary.h"
#include "QELValidationCommon/Frame.h"
#include "QELValidationCommon/UtilsImpl.h"
#include "qel_openssl/qel_init.h"

namespace P = QELValidationPrivat;
namespace U = QELValidationPrivat::UtilsImpl;

namespace QELGetOneCrlLib {

CrlLogger::CrlLogger(const wchar_t* name) : QEL_LogHelper(name) {}

CrlLogger::CrlLogger(const std::wstring& name) : QEL_LogHelper(name.c_str()) {}

CrlLogger::~CrlLogger() = default;

bool CrlLogger::Initialize(const QEL_LogInterface* table) {
    InitInterface(table);
    InitRootName(L"CrlLogger");
    return true;
}

void CrlLogger::ErrorsOpenSSL(const char* text) const {
    P::LogOpenSSLErrors(*this, text);
}

}  // namespace QELGetOneCrlLib

// libcurl is loaded here (a host that starts this library asks for it);
// when it cannot be loaded its start-up is skipped, as its result is not
// reported either.
bool QELGetOneCrl_Initialize(unsigned int /*reserved*/) {
    QEL_OpenSSL_SSL_Startup();
    if (const P::CurlFunctions* curl = P::Curl())
        curl->global_init(CURL_GLOBAL_ALL);  // SSL and socket start-up (3); result not reported
    return true;
}

// Nothing to clean up when libcurl was never loaded.
bool QELGetOneCrl_Uninitialize() {
    if (const P::CurlFunctions* curl = P::CurlIfLoaded())
        curl->global_cleanup();
    QEL_OpenSSL_Crypto_Cleanup();
    return true;
}

bool QELGetOneCrl_InitializeLogging(const QEL_LogInterface* table) {
    return QELGetOneCrlLib::CrlLogger::Initialize(table);
}

std::wstring QELGetOneCrl_GetVersionString() {
    return L"Product: " + U::MultiByte2WideChar("QELGetOneCrl", 0, "UTF-8") + L"\nVersion: " +
           U::MultiByte2WideChar("v2.0.0.4", 0, "UTF-8") + L"\nRevision: " +
           U::MultiByte2WideChar(P::BuildRevision(), 0, "UTF-8") + L"\nBuild date: " +
           U::MultiByte2WideChar(P::BuildDate(), 0, "UTF-8") + L"\nBuild time: " +
           U::MultiByte2WideChar(P::BuildTime(), 0, "UTF-8");
}
