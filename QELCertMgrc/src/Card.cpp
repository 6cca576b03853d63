// The card: construction and ownership, the login roads, signing, objects
// and the token-level certificate searches. The PIN roads are in
// CardPins.cpp.
#include "QELCertMgrc/Card.h"

#include <utility>

#include "CardRoads.h"
#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"

namespace QELCertMgrc {

using QELCertMgrcPrivat::AskDialog;
using QELCertMgrcPrivat::Entered;
using QELCertMgrcPrivat::PinTypeOf;
using QELCertMgrcPrivat::RequireDialog;
using QELCertMgrcPrivat::RequireNotice;
using QELCertMgrcPrivat::WithNotice;
using QELCertMgrcPrivat::WString;

namespace {

// The operator reader of the card-management product: its ReaderInfo
// extension says so.
bool IsOperatorReader(Reader& reader) {
    auto* readerInfo = reader.GetExtension<Extensions::ReaderInfo>();
    return readerInfo && readerInfo->IsOperatorReader();
}

void LoginWithOperatorPIN(Session& session) {
    std::unique_ptr<QELCertMgrcPrivat::WipedPin> pin = QELCertMgrcPrivat::OperatorReaderPIN();
    session.Login(UserType::User, pin->Get());
}

// The keypad collects the PIN: the module gets an empty one.
void LoginOnPinPad(Card& card, Reader& reader, UserType::Type userType) {
    PKCS11Module& module = reader.GetModule();
    if (module.IsCardloft()) {
        // The product's module shows its own notice, through the dialog
        // installed on its module extension.
        auto* bridge = module.GetExtension<Extensions::Starcos::CardloftModule>();
        if (!bridge || !bridge->IsSetCorePINPadDialog())
            throw Exceptions::InvalidOperation(L"PinPadDialog not set (set for Starcos PINUtils)");
        card.m_session.Login(userType, WString());
        return;
    }
    WithNotice(RequireNotice(card.m_pinPadDialog), DialogType::Login, PinTypeOf(userType),
               [&] { card.m_session.Login(userType, WString()); });
}

void LoginWithDialog(Card& card, UserType::Type userType) {
    PINDialog& dialog = RequireDialog(card.m_pinDialog);
    const QELCertMgrcPrivat::ForgetPinsOnExit forget(dialog);
    AskDialog(dialog, DialogType::Login, PinTypeOf(userType));
    card.m_session.Login(userType, Entered(dialog.GetPIN(), false));
}

}  // namespace

Card::Card(Reader* reader, bool readWrite, PINDialog* pinDialog, PINPadDialog* pinPadDialog)
    : m_pinDialog(pinDialog), m_pinPadDialog(pinPadDialog), m_readWrite(readWrite) {
    if (reader)
        OpenOn(reader->GetShared(), readWrite);
}

Card::Card(Card&& other) noexcept
    : m_session(std::move(other.m_session)),
      m_pinDialog(other.m_pinDialog),
      m_pinPadDialog(other.m_pinPadDialog),
      m_reader(std::move(other.m_reader)),
      m_readWrite(other.m_readWrite),
      m_knownInfo(std::move(other.m_knownInfo)) {
    SwapExtensions(other);
    other.m_session.Invalidate();
    other.m_pinDialog = nullptr;
    other.m_pinPadDialog = nullptr;
}

Card& Card::operator=(Card other) noexcept {
    swap(*this, other);
    return *this;
}

void swap(Card& a, Card& b) noexcept {
    a.SwapExtensions(b);
    swap(a.m_session, b.m_session);
    std::swap(a.m_pinDialog, b.m_pinDialog);
    std::swap(a.m_pinPadDialog, b.m_pinPadDialog);
    std::swap(a.m_reader, b.m_reader);
    std::swap(a.m_readWrite, b.m_readWrite);
    std::swap(a.m_knownInfo, b.m_knownInfo);
}

Card::~Card() {
    try {
        m_session.Close();
    } catch (...) {
    }
    // The extensions go while the card they belong to is still whole.
    DestroyExtensions();
}

void Card::OpenOn(const std::shared_ptr<Reader>& reader, bool readWrite) {
    m_knownInfo.reset();
    m_reader = reader;
    try {
        m_session.Open(*reader, readWrite);
    } catch (const Exceptions::CardNotRecognized&) {
        // A token that is not initialised may refuse sessions until
        // C_InitToken (PKCS#11 v2.40, C_OpenSession): the card stays without
        // session so that Init can initialise it.
        if (reader->GetCardInfo().GetFlags() & CKF_TOKEN_INITIALIZED)
            throw;
    }
}

Reader& Card::SessionReader() const {
    if (!m_session.IsOpen())
        throw Exceptions::InvalidOperation(L"Session is not open");
    return *m_session.GetReader();
}

std::shared_ptr<Reader> Card::AnyReader() const {
    if (m_session.IsOpen())
        return m_session.GetReader()->GetShared();
    if (!m_reader)
        throw Exceptions::InvalidOperation(L"Card has no reader");
    return m_reader;
}

CardInfo Card::GetInfo() const {
    return AnyReader()->GetCardInfo();
}

void Card::SetKnownInfo(const CardInfo& info) {
    m_knownInfo = std::make_unique<CardInfo>(info);
}

void Card::Login(UserType::Type userType) {
    Reader& reader = SessionReader();
    const CardInfo info = m_knownInfo ? *m_knownInfo : reader.GetCardInfo();
    // A context-specific or security-officer login on an operator reader
    // takes the ordinary road.
    if (userType == UserType::User && IsOperatorReader(reader))
        LoginWithOperatorPIN(m_session);
    else if (info.HasProtectedAuthenticationPath())
        LoginOnPinPad(*this, reader, userType);
    else
        LoginWithDialog(*this, userType);
}

void Card::Logout() {
    m_session.Logout();
}

qelstd::QELArray<unsigned char> Card::Sign(MechanismType::Type mechanism, const PrivateKey* key,
                                           const qelstd::QELArray<unsigned char>& data,
                                           const MechanismParameter* parameter) {
    // The operation's destructor ends it in the module when a step below
    // fails (a cancelled login, a key whose flag was not loaded).
    Session::SignatureOperation operation = m_session.SignInit(mechanism, key, parameter);
    // PKCS#11 v2.40 section 4.9: a key with CKA_ALWAYS_AUTHENTICATE needs a
    // CKU_CONTEXT_SPECIFIC login between C_SignInit and C_Sign.
    if (key->m_alwaysAuthenticate.GetValue())
        Login(UserType::ContextSpecific);
    return operation.Sign(data);
}

void Card::GenerateKeyPair(MechanismType::Type mechanism, const PublicKey* publicTemplate,
                           const PrivateKey* privateTemplate, PublicKey** publicKey, PrivateKey** privateKey) {
    m_session.GenerateKeyPair(mechanism, publicTemplate, privateTemplate, publicKey, privateKey);
}

void Card::CreateObject(const Object& object, Object** created) {
    qelstd::QELVector<const AttributeBase*> attributes;
    object.GetAttributes(attributes);
    m_session.CreateObject(attributes, created);
}

void Card::DestroyObject(const Object* object) {
    m_session.DestroyObject(object);
}

qelstd::QELVector<std::unique_ptr<Object>> Card::FindCertificates(unsigned int category) {
    EnumAttribute<CertificateCategory::Category> byCategory(CKA_CERTIFICATE_CATEGORY,
                                                            static_cast<CertificateCategory::Category>(category));
    return m_session.FindObjects(qelstd::QELVector<const AttributeBase*>{&byCategory});
}

qelstd::QELVector<std::unique_ptr<Object>> Card::GetPartnerCerts() {
    return FindCertificates(CertificateCategory::OtherEntity);
}

qelstd::QELVector<std::unique_ptr<Object>> Card::GetAuthorityCerts() {
    return FindCertificates(CertificateCategory::Authority);
}

}  // namespace QELCertMgrc
