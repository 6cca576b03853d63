// The process-wide PKCS#11 manager: the module, the current card and the
// PIN dialogs of the crypto library's signing engine.
#include "QELCrypt2/Pkcs11Manager.h"

#include <utility>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCrypt2/Pkcs11Key.h"
#include "internal/dialogs/PinDialogFramework.h"

namespace QELCrypt2Privat {

// The framework as opened by each dialog-mode initialisation; its dialogs
// may be called until the process ends, so it is never closed.
void* m_hPinDialogLib = nullptr;

}  // namespace QELCrypt2Privat

namespace QELCrypt2Lib {
namespace {

using QELCertMgrc::ObjectClass::Class;

// The first key object of the current card's session with the class and
// the identifier, of the wanted kind (null when it is of another kind);
// false when there is none.
template <class Wanted>
bool FindKeyById(QELCertMgrc::Session& session, Class keyClass, const QELCertMgrc::ByteArrayAttribute& id,
                 std::unique_ptr<Wanted>& out) {
    QELCertMgrc::EnumAttribute<Class> classAttribute(CKA_CLASS, keyClass);
    qelstd::QELVector<const QELCertMgrc::AttributeBase*> search;
    search.Add(&classAttribute);
    search.Add(&id);
    qelstd::QELVector<std::unique_ptr<QELCertMgrc::Object>> found = session.FindObjects(search);
    if (found.IsEmpty())
        return false;
    std::unique_ptr<QELCertMgrc::Object>& first = found[0];
    out.reset(dynamic_cast<Wanted*>(first.get()) ? static_cast<Wanted*>(first.release()) : nullptr);
    return true;
}

}  // namespace

Pkcs11Manager& Pkcs11Manager::GetInstance() {
    // Never destroyed: at process exit a module loaded after the manager was
    // made has run its own exit handlers already, and closing a session or
    // finalising it then crashes inside the module. A host that wants the
    // module finalised calls QELCrypt2_UninitializePkcs11.
    static Pkcs11Manager* instance = new Pkcs11Manager();
    return *instance;
}

Pkcs11Manager::Pkcs11Manager() = default;

Pkcs11Manager::~Pkcs11Manager() {
    try {
        Finalize();
    } catch (...) {
        // Process exit: nothing is left to report to.
    }
    m_pinPadDialog.reset();
    m_pinDialog.reset();
}

bool Pkcs11Manager::Initialize(const wchar_t* modulePath, const wchar_t* enginePath) {
    if (!modulePath)
        return false;
    if (m_module)
        return true;
    try {
        auto module = std::make_unique<QELCertMgrc::PKCS11Module>(qelstd::QELBasicString<wchar_t>(modulePath));
        module->Initialize();
        if (enginePath) {
            if (!Pkcs11Engine::Load(enginePath, modulePath)) {
                module->Finalize();
                return false;
            }
        } else {
            LoadDialogs();
        }
        m_module = std::move(module);
        return true;
    } catch (...) {
        return false;
    }
}

void Pkcs11Manager::LoadDialogs() {
    void* framework = QELCrypt2Privat::OpenPinDialogFramework();
    if (!framework)
        return;  // the module is usable without dialogs
    QELCrypt2Privat::m_hPinDialogLib = framework;
    auto pinDialog = std::make_unique<Pkcs11PinDialog>(
        reinterpret_cast<PINDialogFunction>(QELCrypt2Privat::PinDialogFrameworkSymbol(framework, "PINDialogP")));
    auto pinPadDialog = std::make_unique<Pkcs11PinPadDialog>(
        reinterpret_cast<PINPadDialogFunction>(QELCrypt2Privat::PinDialogFrameworkSymbol(framework, "PINPadDialogP")),
        true);
    const std::lock_guard<std::mutex> hold(m_mutex);
    // The current card must not keep pointing at the dialogs replaced here.
    m_currentCard.m_pinDialog = pinDialog.get();
    m_currentCard.m_pinPadDialog = pinPadDialog.get();
    m_pinDialog = std::move(pinDialog);
    m_pinPadDialog = std::move(pinPadDialog);
}

bool Pkcs11Manager::Finalize() {
    if (m_pinDialog)
        m_pinDialog->ClearPIN();
    if (m_currentCard.m_session.IsOpen()) {
        try {
            m_currentCard.m_session.Close();
        } catch (...) {
            // Finalising the module below ends the session in any case.
        }
    }
    if (m_module) {
        try {
            m_module->Finalize();
        } catch (...) {
            return false;
        }
        m_module.reset();
    }
    return Pkcs11Engine::IsLoaded() ? Pkcs11Engine::Finish() : true;
}

void Pkcs11Manager::SetCurrentCard(QELCertMgrc::Card&& card) {
    const std::lock_guard<std::mutex> hold(m_mutex);
    if (m_currentCard.m_session.IsOpen())
        m_currentCard.m_session.Close();
    m_currentCard = std::move(card);
    m_currentCard.m_pinDialog = m_pinDialog.get();
    m_currentCard.m_pinPadDialog = m_pinPadDialog.get();
}

bool Pkcs11Manager::FindPublicKey(const QELCertMgrc::X509Certificate* certificate,
                                  std::unique_ptr<QELCertMgrc::PublicKey>& out) {
    if (!certificate)
        return false;
    return FindKeyById(m_currentCard.m_session, QELCertMgrc::ObjectClass::PublicKey, certificate->m_id, out);
}

bool Pkcs11Manager::FindPrivateKey(const QELCertMgrc::PublicKey* publicKey,
                                   std::unique_ptr<QELCertMgrc::PrivateKey>& out) {
    if (!publicKey)
        return false;
    return FindKeyById(m_currentCard.m_session, QELCertMgrc::ObjectClass::PrivateKey, publicKey->m_id, out);
}

std::unique_ptr<CryptKey> Pkcs11Manager::GetPrivateKey(const QELCertMgrc::X509Certificate* certificate) {
    std::unique_ptr<QELCertMgrc::PublicKey> publicKey;
    if (!FindPublicKey(certificate, publicKey))
        return nullptr;
    return std::unique_ptr<CryptKey>(Pkcs11Key::CreateKey(publicKey.get()));
}

ENGINE* Pkcs11Manager::GetEngine() {
    return Pkcs11Engine::GetEngine();
}

void* Pkcs11Manager::GetEnginePinCb() {
    return Pkcs11Engine::GetEnginePinCb();
}

}  // namespace QELCrypt2Lib
