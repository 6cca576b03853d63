#include "QELCrypt2/QELCrypt2.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <memory>

#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/Pkcs11Manager.h"
#include "QELCrypt2/QELLoggerImplCrypt.h"
#include "QELCrypt2/Utils.h"
#include "QELGetOneCrl/QELGetOneCrl.h"
#include "QELLogging/QELLog.h"
#include "QELOcsp2/QELOcsp2.h"
#include "QELTsp2/QELTsp2.h"
#include "QELValidationCommon/Frame.h"
#include "internal/RootLogger.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_x509ext_methods.h"

// Made at load without a name: it has no host logger and writes nothing
// until QELCrypt2_InitializeLogging replaces it.
std::unique_ptr<QELCrypt2Privat::QEL_LogHelper> QELCrypt2Privat_g_Log(new QELCrypt2Privat::QEL_LogHelper(nullptr));

namespace {

const char kVersion[] = "v3.6.1.1";

// The front end's threshold from what the root logger reports, most verbose
// level first.
QELLog::LogLevel LevelOf(const QELCrypt2Privat::QEL_LogHelper& log) {
    if (log.IsDebugSecret())
        return QELLog::LogLevel::Secret;
    if (log.IsDebug())
        return QELLog::LogLevel::Debug;
    if (log.IsInfo())
        return QELLog::LogLevel::Info;
    if (log.IsWarning())
        return QELLog::LogLevel::Warning;
    if (log.IsError())
        return QELLog::LogLevel::Error;
    if (log.IsFatal())
        return QELLog::LogLevel::Fatal;
    return QELLog::LogLevel::None;
}

void RegisterExtensionMethods() {
    // Failures are traced by the extension layer and do not stop the start.
    QEL_X509Ext_CommonPkiCertHash_Add();
    QEL_X509Ext_ExpiredCertsOnCRL_Add();
    QEL_X509Ext_QelCertInterconnection_Add();
    QEL_X509Ext_QelStatements_Add();
    QEL_X509Ext_QelMobileSignature_Add();
    QEL_X509Ext_QelTandorId_Add();
    // The tolerant method: certificates in the field carry QcPDS locations
    // that the strict form refuses.
    QEL_X509Ext_QcStatements_BadPDS_Add();
    QEL_X509Ext_SubjectAltName_Add();
}

}  // namespace

bool QELCrypt2_Initialize(unsigned int reserved) {
    // The layer's start-up loads the default and legacy providers; without
    // them OpenSSL 3.0 is not the OpenSSL the library needs.
    if (QEL_OpenSSL_Crypto_Startup() != 0)
        return false;
    if (OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr) == 0)
        return false;
    RegisterExtensionMethods();
    return QELTsp2_Initialize(reserved);
}

bool QELCrypt2_Uninitialize() {
    X509V3_EXT_cleanup();
    QEL_X509Ext_RemoveAll();
    QEL_OpenSSL_Crypto_Cleanup();
    return QELTsp2_Uninitialize();
}

bool QELCrypt2_InitializePkcs11(const wchar_t* modulePath, const wchar_t* enginePath) {
    return QELCrypt2Lib::Pkcs11Manager::GetInstance().Initialize(modulePath, enginePath);
}

bool QELCrypt2_UninitializePkcs11() {
    return QELCrypt2Lib::Pkcs11Manager::GetInstance().Finalize();
}

bool QELCrypt2_InitializeLogging(const QEL_LogInterface* table, bool all) {
    using QELCrypt2Privat::QEL_LogHelper;
    if (!QELCrypt2Lib::CryptLogger::Initialize(table))
        return false;
    // The new root logger exists before the old one releases its handle.
    std::unique_ptr<QEL_LogHelper> fresh(new QEL_LogHelper(L".QELCrypt2"));
    QELCrypt2Privat_g_Log.swap(fresh);
    fresh.reset();

    std::wstring version;
    if (QELCrypt2_GetVersionString(version))
        QELCrypt2Privat_g_Log->Debug(version.c_str());

    if (!QELLog::HasSetLogger()) {
        QELLog::SetLogger(new QELCrypt2Lib::QELLoggerImplCrypt(L"QELCrypt2QELLog"));
        QELLog::SetLevel(LevelOf(*QELCrypt2Privat_g_Log));
    }

    if (!all)
        return true;
    return QELGetOneCrl_InitializeLogging(table) && QELOcsp2_InitializeLogging(table) &&
           QELTsp2_InitializeLogging(table);
}

bool QELCrypt2_UnInitializeLogging() {
    QELCrypt2Privat_g_Log.reset();
    return true;
}

bool QELCrypt2_GetVersionString(std::wstring& text) {
    using QELCrypt2Lib::Utils;
    text = L"Version:" + Utils::MultiByte2WideChar(kVersion, 0, "UTF-8") + L",Revision:" +
           Utils::MultiByte2WideChar(QELValidationPrivat::BuildRevision(), 0, "UTF-8") + L",Build date:" +
           Utils::MultiByte2WideChar(QELValidationPrivat::BuildDate(), 0, "UTF-8") + L",Build time:" +
           Utils::MultiByte2WideChar(QELValidationPrivat::BuildTime(), 0, "UTF-8");
    return !text.empty();
}
