#pragma once
// The crypto library's PKCS#11 signing engine: one PKCS#11 module of its
// own (independent of any other user of the PKCS#11 layer), the current
// card on which card-backed keys (Pkcs11Key.h) log in and sign, the PIN
// dialogs of the optional PIN-dialog framework (Pkcs11PinDialog.h), and
// optionally libp11's OpenSSL PKCS#11 engine pointed at the same module.
//
// QELCrypt2_InitializePkcs11 and QELCrypt2_UninitializePkcs11 work on the
// process-wide manager; a host sets the current card with SetCurrentCard.
//
// Modes of Initialize:
// - dialog mode (no engine path): the PKCS#11 layer talks to the module;
//   PINs come from the framework's PIN dialog, the keypad notice from its
//   PIN-pad notice (no framework: the module is usable without dialogs);
// - engine mode (engine path): in addition libp11's engine is loaded from
//   that path with the "dynamic" engine and pointed at the module; the
//   framework must supply the engine's PIN callback (EnginePINCb).
// Module and engine paths must be absolute; others are refused.
//
// The engine is held by this library and used through GetEngine; it is
// never added to OpenSSL's engine list, where OpenSSL's start-up could make
// it the default engine of every key in the process.
#include <openssl/types.h>

#include <memory>
#include <mutex>

#include "QELCertMgrc/Card.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/Pkcs11PinDialog.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc {
class PKCS11Module;
class X509Certificate;
class PublicKey;
class PrivateKey;
}  // namespace QELCertMgrc

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT Pkcs11Manager {
public:
    // The instance, made on first use and never destroyed (the process's
    // end unloads the module; QELCrypt2_UninitializePkcs11 finalises it).
    static Pkcs11Manager& GetInstance();

    // Loads and initialises the module (a null path: false). While a module
    // is held nothing changes and the result is true. With an engine path
    // the engine is loaded as well (Pkcs11Engine::Load); when that fails the
    // module is finalised and released: false. Without one the framework's
    // dialogs replace the previous ones (both null when the framework is
    // absent). A module that cannot be loaded or initialised: false, no
    // module held.
    bool Initialize(const wchar_t* modulePath, const wchar_t* enginePath);
    // Closes the current card's session, finalises and releases the module
    // (a failing C_Finalize: false, the module stays) and finishes the
    // engine when one is loaded. The dialogs stay (their PIN wiped).
    bool Finalize();

    // Under the manager's lock: closes the session of the previous current
    // card, takes `card` and gives it the manager's dialogs (null included).
    void SetCurrentCard(QELCertMgrc::Card&& card);
    // The current card (no lock: signing and SetCurrentCard run on one
    // thread at a time).
    QELCertMgrc::Card& GetCurrentCard() { return m_currentCard; }
    // The module, null when none is held. Cards for SetCurrentCard are made
    // on its readers.
    QELCertMgrc::PKCS11Module* GetModule() const { return m_module.get(); }
    Pkcs11PinDialog* GetPinDialog() const { return m_pinDialog.get(); }
    Pkcs11PinPadDialog* GetPinPadDialog() const { return m_pinPadDialog.get(); }

    // The public-key object on the current card with the certificate
    // object's CKA_ID: true and `out` replaced (null when the object found
    // is no public key); false and `out` untouched when there is none or
    // the certificate is null. The search's exceptions pass.
    bool FindPublicKey(const QELCertMgrc::X509Certificate* certificate, std::unique_ptr<QELCertMgrc::PublicKey>& out);
    // The same for the private key with the public key's CKA_ID.
    bool FindPrivateKey(const QELCertMgrc::PublicKey* publicKey, std::unique_ptr<QELCertMgrc::PrivateKey>& out);
    // A card-backed key for the certificate object's key pair
    // (Pkcs11Key::CreateKey of its public key), null when there is none.
    std::unique_ptr<CryptKey> GetPrivateKey(const QELCertMgrc::X509Certificate* certificate);

    // Pkcs11Engine::GetEngine and Pkcs11Engine::GetEnginePinCb.
    ENGINE* GetEngine();
    void* GetEnginePinCb();

    virtual ~Pkcs11Manager();
    Pkcs11Manager(const Pkcs11Manager&) = delete;
    Pkcs11Manager& operator=(const Pkcs11Manager&) = delete;

private:
    Pkcs11Manager();
    void LoadDialogs();

    std::unique_ptr<QELCertMgrc::PKCS11Module> m_module;
    QELCertMgrc::Card m_currentCard;
    std::unique_ptr<Pkcs11PinDialog> m_pinDialog;
    std::unique_ptr<Pkcs11PinPadDialog> m_pinPadDialog;
    std::mutex m_mutex;
};

// libp11's OpenSSL PKCS#11 engine (id "pkcs11"), loaded by path through
// OpenSSL's "dynamic" engine and held by this library.
class QELCRYPT2_EXPORT Pkcs11Engine {
public:
    Pkcs11Engine();
    virtual ~Pkcs11Engine();

    // True at once when the engine is loaded. Otherwise opens the
    // PIN-dialog framework and takes its EnginePINCb (either missing:
    // false), then LoadEngine("pkcs11", ...) with both paths as UTF-8.
    static bool Load(const qelstd::QELBasicString<wchar_t>& enginePath,
                     const qelstd::QELBasicString<wchar_t>& modulePath);
    // Loads the engine library `enginePath` with the id through the
    // "dynamic" engine (SO_PATH, ID, LIST_ADD 0, LOAD), points it at the
    // module (MODULE_PATH) and initialises it (ENGINE_init). False for a
    // null or relative path and for every failing step. True at once when
    // the engine is loaded.
    static bool LoadEngine(const char* id, const char* enginePath, const char* modulePath);
    // Whether the engine is loaded.
    static bool IsLoaded();
    // Finishes and releases the engine and closes the framework; false when
    // no engine is loaded.
    static bool Finish();
    // The engine with a new structural reference (the caller releases it
    // with ENGINE_free); null when it is not loaded.
    static ENGINE* GetEngine();
    // The framework's PIN-callback object for the engine (EnginePINCb
    // called with the address of a null pointer; what it stored there); null
    // without the framework.
    static void* GetEnginePinCb();
};

}  // namespace QELCrypt2Lib
