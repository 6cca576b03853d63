#include <curl/curl.h>

#include "QELGetOneCrl/QELGetOneCrl.h"

#include "QELGetOneCrl/CrlLogger.h"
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

bool QELGetOneCrl_Initialize(unsigned int /*reserved*/) {
    QEL_OpenSSL_SSL_Startup();
    curl_global_init(CURL_GLOBAL_ALL);  // SSL and socket start-up (3); result not reported
    return true;
}

bool QELGetOneCrl_Uninitialize() {
    curl_global_cleanup();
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
