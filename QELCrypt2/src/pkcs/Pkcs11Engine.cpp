// libp11's OpenSSL PKCS#11 engine, loaded by path and held by this library.
//
// The engine is loaded with LIST_ADD 0: an engine in OpenSSL's list is
// registered as the default for its key types by any later start-up of
// OpenSSL with engines (ENGINE_register_all_complete), and would then sign
// for every key in the process. ENGINE_by_id("pkcs11") is not used either:
// when no such engine is listed it loads one from OpenSSL's engine folder,
// a library the caller did not name.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include <string>

#include "QELCrypt2/Pkcs11Manager.h"
#include "QELCrypt2/Utils.h"
#include "internal/dialogs/PinDialogFramework.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Privat {

using EnginePinCbFunction = void (*)(void** callbackObject);

// The framework as opened by the engine loader, and its EnginePINCb; both
// are released by Pkcs11Engine::Finish.
void* m_hEnginePinLib = nullptr;
EnginePinCbFunction fnEnginePINCb = nullptr;

namespace {

// The loaded engine: a structural reference and the functional one of
// ENGINE_init, both given back by Finish.
ENGINE* g_engine = nullptr;

void CloseEngineFramework() {
    if (m_hEnginePinLib)
        dlclose(m_hEnginePinLib);
    m_hEnginePinLib = nullptr;
    fnEnginePINCb = nullptr;
}

bool IsAbsolute(const char* path) {
    return path && path[0] == '/';
}

}  // namespace
}  // namespace QELCrypt2Privat

namespace QELCrypt2Lib {

using QELCrypt2Privat::g_engine;

Pkcs11Engine::Pkcs11Engine() {
    QELCrypt2Privat::m_hEnginePinLib = nullptr;
    QELCrypt2Privat::fnEnginePINCb = nullptr;
}

Pkcs11Engine::~Pkcs11Engine() = default;

bool Pkcs11Engine::Load(const qelstd::QELBasicString<wchar_t>& enginePath,
                        const qelstd::QELBasicString<wchar_t>& modulePath) {
    if (IsLoaded())
        return true;
    void* framework = QELCrypt2Privat::OpenPinDialogFramework();
    if (!framework)
        return false;
    QELCrypt2Privat::CloseEngineFramework();
    QELCrypt2Privat::m_hEnginePinLib = framework;
    QELCrypt2Privat::fnEnginePINCb = reinterpret_cast<QELCrypt2Privat::EnginePinCbFunction>(
        QELCrypt2Privat::PinDialogFrameworkSymbol(framework, "EnginePINCb"));
    if (!QELCrypt2Privat::fnEnginePINCb) {
        QELCrypt2Privat::CloseEngineFramework();
        return false;
    }
    const std::string engine = Utils::WideChar2String(enginePath.c_str(), false);
    const std::string module = Utils::WideChar2String(modulePath.c_str(), false);
    if (LoadEngine("pkcs11", engine.c_str(), module.c_str()))
        return true;
    QELCrypt2Privat::CloseEngineFramework();
    return false;
}

bool Pkcs11Engine::LoadEngine(const char* id, const char* enginePath, const char* modulePath) {
    if (!id || !enginePath || !modulePath)
        return false;
    if (IsLoaded())
        return true;
    // Relative names would be searched along paths that the environment
    // can redirect.
    if (!QELCrypt2Privat::IsAbsolute(enginePath) || !QELCrypt2Privat::IsAbsolute(modulePath))
        return false;
    if (OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr) != 1)
        return false;
    qelssl::Owner<ENGINE> engine(ENGINE_by_id("dynamic"));
    if (!engine)
        return false;
    // After LOAD the "dynamic" engine object is the loaded engine.
    const bool loaded = ENGINE_ctrl_cmd_string(engine.get(), "SO_PATH", enginePath, 0) == 1 &&
                        ENGINE_ctrl_cmd_string(engine.get(), "ID", id, 0) == 1 &&
                        ENGINE_ctrl_cmd_string(engine.get(), "LIST_ADD", "0", 0) == 1 &&
                        ENGINE_ctrl_cmd_string(engine.get(), "LOAD", nullptr, 0) == 1 &&
                        ENGINE_ctrl_cmd_string(engine.get(), "MODULE_PATH", modulePath, 0) == 1 &&
                        ENGINE_init(engine.get()) == 1;
    if (!loaded) {
        ERR_clear_error();
        return false;
    }
    g_engine = engine.release();
    return true;
}

bool Pkcs11Engine::IsLoaded() {
    return g_engine != nullptr;
}

bool Pkcs11Engine::Finish() {
    if (!g_engine)
        return false;
    ENGINE_finish(g_engine);
    qelssl::Owner<ENGINE> structural(g_engine);
    g_engine = nullptr;
    structural.reset();
    QELCrypt2Privat::CloseEngineFramework();
    return true;
}

ENGINE* Pkcs11Engine::GetEngine() {
    if (!g_engine || ENGINE_up_ref(g_engine) != 1)
        return nullptr;
    return g_engine;
}

void* Pkcs11Engine::GetEnginePinCb() {
    if (!QELCrypt2Privat::fnEnginePINCb)
        return nullptr;
    void* callbackObject = nullptr;
    QELCrypt2Privat::fnEnginePINCb(&callbackObject);
    return callbackObject;
}

}  // namespace QELCrypt2Lib
