/*
 * Gives the time-stamp library its process-wide entry points and the logger class its other
 * sources log through. Starting and stopping go straight to the OpenSSL wrapper, and log setup
 * runs through TspLogger::Initialize. The version text joins a fixed number with three values of
 * the build.
 */
#include "QELTsp2/QELTsp2.h"

#include "QELTsp2/TspLogger.h"
#include "QELValidationCommon/Frame.h"
#include "QELValidationCommon/UtilsImpl.h"
#include "qel_openssl/qel_init.h"

namespace P = QELValidationPrivat;
namespace U = QELValidationPrivat::UtilsImpl;

namespace QELTsp2Lib {

TspLogger::TspLogger(const wchar_t* name) : QEL_LogHelper(name) {}

TspLogger::TspLogger(const std::wstring& name) : QEL_LogHelper(name.c_str()) {}

TspLogger::~TspLogger() = default;

bool TspLogger::Initialize(const QEL_LogInterface* table) {
    InitInterface(table);
    InitRootName(L"QELTsp2");
    return true;
}

// The shared helper reads the queue and builds the message; this logger only serves as its output,
// so changes to the text belong there.
void TspLogger::ErrorsOpenSSL(const char* text) const {
    P::LogOpenSSLErrors(*this, text);
}

}  // namespace QELTsp2Lib

bool QELTsp2_Initialize(unsigned int /*reserved*/) {
    QEL_OpenSSL_SSL_Startup();
    return true;
}

bool QELTsp2_Uninitialize() {
    QEL_OpenSSL_Crypto_Cleanup();
    return true;
}

bool QELTsp2_InitializeLogging(const QEL_LogInterface* table) {
    return QELTsp2Lib::TspLogger::Initialize(table);
}

std::wstring QELTsp2_GetVersionString() {
    return L"Version:" + U::MultiByte2WideChar("v2.0.1.5", 0, "UTF-8") + L",Revision:" +
           U::MultiByte2WideChar(P::BuildRevision(), 0, "UTF-8") + L",Build date:" +
           U::MultiByte2WideChar(P::BuildDate(), 0, "UTF-8") + L",Build time:" +
           U::MultiByte2WideChar(P::BuildTime(), 0, "UTF-8");
}
