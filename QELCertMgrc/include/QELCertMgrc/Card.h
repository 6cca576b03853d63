#pragma once
// The handle on one token: a reader of a loaded module with one open session
// on it and the two hooks through which the layer asks the user for PINs.
// Every token operation that needs the user goes through a card: login
// (PIN dialog, PIN-pad notice, or the operator reader's PIN), PIN change,
// unblock and initialisation, signing with the extra login of keys that
// demand one for every use, key generation, object creation and deletion,
// and the token-level searches.
//
// On the card-management product's readers and module the card uses the
// product's extensions when they are registered (Extensions::ReaderInfo and
// Extensions::PINUtils on the reader, Extensions::Starcos::CardloftModule on
// the module); on every other token it follows plain PKCS#11.
//
// PINs: the card keeps no copy of a PIN it gets from a dialog; the bytes sent
// to the module are wiped after every call, whether it succeeds or fails,
// and so is the card's copy of the operator reader's PIN. A PIN dialog that
// answers with an empty PIN on a token without a protected authentication
// path counts as cancelled: nothing reaches the module.
#include <memory>

#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Dialogs.h"
#include "QELCertMgrc/Extensions.h"
#include "QELCertMgrc/MechanismType.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Session.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {

class MechanismParameter;
class Object;
class PrivateKey;
class PublicKey;
struct VirtualContainer;

// Movable, not copyable. The card owns its session (closed when the card
// goes) and its extension objects; the reader, the module and the dialogs
// are not owned and must outlive it. A card has no lock: its owner uses it
// from one thread at a time.
class QELCERTMGRC_EXPORT Card : public Extensions::Factory<Card> {
public:
    // Opens a session on the reader (read-write when asked); a null reader
    // gives a card without session. A token that is not initialised and
    // refuses sessions (CKR_TOKEN_NOT_RECOGNIZED) gives a card without
    // session that remembers its reader, so that Init can initialise it;
    // every other failure to open reaches the caller.
    explicit Card(Reader* reader = nullptr, bool readWrite = false, PINDialog* pinDialog = nullptr,
                  PINPadDialog* pinPadDialog = nullptr);
    // Takes over the extensions (pointed at this card), the session and the
    // dialogs; the other card is left without any of them.
    Card(Card&& other) noexcept;
    // Swaps with the argument, so the session this card held is closed when
    // the argument goes.
    Card& operator=(Card other) noexcept;
    // Closes the session (no logout; a failure is dropped), then deletes the
    // extensions.
    ~Card() override;
    friend QELCERTMGRC_EXPORT void swap(Card& a, Card& b) noexcept;

    // The token information of the card's reader, read afresh.
    CardInfo GetInfo() const;
    // The token information that Login consults (whether the token has a
    // protected authentication path), given by the card's owner, who
    // vouches that the session is still on that token. Without it Login reads
    // it afresh. Dropped when the card goes or gets another session.
    void SetKnownInfo(const CardInfo& info);

    // Logs the session in as the user type:
    // - on an operator reader of the card-management product (its ReaderInfo
    //   extension says so) the user logs in with the operator reader's PIN
    //   (SetOperatorReaderPIN), without a dialog;
    // - on a token with a protected authentication path the PIN is entered
    //   on the keypad: the card-management product's module shows its own
    //   notice (Exceptions::InvalidOperation "PinPadDialog not set (set for
    //   Starcos PINUtils)" until one is installed on its module extension),
    //   for other modules the card shows m_pinPadDialog around the login
    //   ("PinPadDialog not set" without one) and hides it also when the
    //   login fails;
    // - otherwise m_pinDialog asks for the PIN ("PinDialog not set" without
    //   one); a cancel, or an empty PIN, throws Exceptions::UserCancelled
    //   and the module is not called.
    // A wrong or blocked PIN is Exceptions::NotAuthorized; the card does not
    // retry.
    void Login(UserType::Type userType);
    // C_Logout.
    void Logout();
    // Changes the user's or the security officer's PIN: through the
    // product's PIN utilities on the keypad, else on the keypad with the
    // notice shown (logging the security officer in and out around it),
    // else with the PINs of the dialog. A session logged in read-write is
    // logged out first; a read-only session is refused
    // (Exceptions::InvalidCardOperation, CKR_SESSION_READ_ONLY) before any
    // dialog. The session is left logged out.
    void ChangePIN(UserType::Type userType);
    // Unblocks the user PIN with the PUK and sets a new one (the same roads
    // and session rule as ChangePIN).
    void UnlockPIN();
    // Initialises the card's PINs: through the product's PIN utilities, or,
    // on a plain token that is not initialised, C_InitToken with the label
    // and the dialog's security-officer PIN, a new session on the same
    // reader (also when C_InitToken fails), and C_InitPIN with the dialog's
    // user PIN. A card whose PINs are both set is refused ("Card already
    // initialized"), and so is a plain token whose user PIN alone is
    // missing.
    void Init(const qelstd::QELBasicString<wchar_t>& label);

    // C_SignInit, the context-specific login when the key has
    // CKA_ALWAYS_AUTHENTICATE (Login with UserType::ContextSpecific), and
    // C_Sign. The key's CKA_ALWAYS_AUTHENTICATE must have been loaded
    // (else Exceptions::InvalidOperation). The operation is ended in the
    // module on every path.
    qelstd::QELArray<unsigned char> Sign(MechanismType::Type mechanism, const PrivateKey* key,
                                         const qelstd::QELArray<unsigned char>& data,
                                         const MechanismParameter* parameter);
    // Session::GenerateKeyPair.
    void GenerateKeyPair(MechanismType::Type mechanism, const PublicKey* publicTemplate,
                         const PrivateKey* privateTemplate, PublicKey** publicKey, PrivateKey** privateKey);
    // C_CreateObject with the object's set attributes; the new object is
    // loaded into `created` when it is not null (the caller owns it).
    void CreateObject(const Object& object, Object** created);
    // C_DestroyObject.
    void DestroyObject(const Object* object);

    // The certificates of other entities (CKA_CERTIFICATE_CATEGORY 3) and of
    // authorities (2) on the token, owned by the caller.
    qelstd::QELVector<std::unique_ptr<Object>> GetPartnerCerts();
    qelstd::QELVector<std::unique_ptr<Object>> GetAuthorityCerts();
    // The token user's X.509 certificates, the public keys and the card
    // product's stored certificate requests, grouped into key containers
    // (VirtualContainer.h): by the card's container number where the card
    // product supplies container utilities (an object in no container is
    // left out), else by CKA_ID; certificates linked by the authority's
    // interconnection or Tandor id share one container. Containers come in
    // the order they were opened: by certificates in the token's order, then
    // by public keys that matched no certificate, then by requests. A
    // certificate without a loaded value or (grouping by CKA_ID) without a
    // CKA_ID fails the call with Exceptions::InvalidOperation, one that does
    // not decode with QELPKIParser::PKIParserException; nothing partial is
    // returned.
    qelstd::QELVector<std::unique_ptr<VirtualContainer>> GetVirtualContainers();

    // The PIN with which the user logs in on an operator reader of the
    // card-management product, for every card of the process. Until it is
    // set it is the build's setting TOLVANE_OPERATOR_READER_PIN; an empty
    // PIN goes back to that. The previous PIN is wiped.
    static void SetOperatorReaderPIN(const qelstd::QELBasicString<wchar_t>& pin);

    // The session: its reader and handle. The card's owner and the card's
    // extensions reach it directly (searches, closing).
    Session m_session;
    // Not owned, may be null; set by the card's owner and replaceable at any
    // time.
    PINDialog* m_pinDialog = nullptr;
    PINPadDialog* m_pinPadDialog = nullptr;

private:
    Reader& SessionReader() const;
    std::shared_ptr<Reader> AnyReader() const;
    void OpenOn(const std::shared_ptr<Reader>& reader, bool readWrite);
    void InitToken(const std::shared_ptr<Reader>& reader, const qelstd::QELBasicString<wchar_t>& label,
                   const qelstd::QELBasicString<wchar_t>& soPin, const qelstd::QELBasicString<wchar_t>& userPin);
    qelstd::QELVector<std::unique_ptr<Object>> FindCertificates(unsigned int category);

    // The reader the card was made for and its read-write choice: a token
    // that refused a session until it is initialised is reached through it.
    std::shared_ptr<Reader> m_reader;
    bool m_readWrite = false;
    // SetKnownInfo's token information, for the session it was given for.
    std::unique_ptr<CardInfo> m_knownInfo;
};

}  // namespace QELCertMgrc
