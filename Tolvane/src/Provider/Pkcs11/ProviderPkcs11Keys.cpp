// Keys on the token: lookup by label or CKA_ID and usage, the objects that
// belong to a key, object creation and deletion, and key-pair generation
// with the vendor attributes of the card-management product's module.
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELLogging/Log.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"
#include "internal/LogoutGuard.h"

namespace TolvaneLib {

using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;
using Bytes = QELArray<unsigned char>;
using Template = qelstd::QELVector<const QELCertMgrc::AttributeBase*>;

namespace {

// Bits of keyFlags, free to combine. GenerateKeyPair lets kSignDecrypt imply signing, so 0x2 alone
// gives a key that both signs and decrypts, while 0x1 gives one that only signs. The constants
// from kTandor to kQelApp become vendor attributes, which both halves of the key carry.
constexpr unsigned int kSign = 0x1;
constexpr unsigned int kSignDecrypt = 0x2;
constexpr unsigned int kTandor = 0x4;
constexpr unsigned int kESign = 0x8;
constexpr unsigned int kQelApp = 0x10;
constexpr unsigned int kExportable = 0x20;
constexpr unsigned int kWrap = 0x4000;
constexpr unsigned int kWrapWithTrusted = 0x8000;
constexpr unsigned int kTrusted = 0x10000;
// The length of a generated CKA_ID: that of a SHA-1 key identifier.
constexpr size_t kIdLength = 20;

// The CKA_ID of an object, empty when it has none.
Bytes IdOf(const QELCertMgrc::KeyObject& key) {
    // Callers treat an empty result as "no partner can be looked up" and skip the search.
    return key.m_id.IsSet() ? key.m_id.GetValue() : Bytes();
}

// True when the object carries the boolean vendor attribute set to true.
bool HasVendorFlag(const QELCertMgrc::Object& object, unsigned long type) {
    // An object that does not offer the attribute, or offers it without a value, counts as false,
    // just like one that stores false.
    QELCertMgrc::BoolAttribute flag(type);
    return object.GetCustomAttribute(&flag) && flag.IsSet() && flag.GetValue();
}

// An unset attribute counts as false, so GetValue is reached only when there is a value.
bool IsTrue(const QELCertMgrc::BoolAttribute& attribute) {
    return attribute.IsSet() && attribute.GetValue();
}

// The first object of the search, of the class T, or null.
template <class T>
std::unique_ptr<T> FirstOf(qelstd::QELVector<std::unique_ptr<QELCertMgrc::Object>> found) {
    // The vector is passed by value and owns all the objects of the search. Objects of another
    // class are skipped, and whatever is not returned is freed with the vector.
    for (auto& object : found)
        if (auto* typed = dynamic_cast<T*>(object.get())) {
            // The vector's pointer must let go before the new one takes over, or the object would
            // be deleted twice.
            object.release();
            return std::unique_ptr<T>(typed);
        }
    return nullptr;
}

// Whether the public key fits the flags of a lookup.
bool MatchesFlags(const QELCertMgrc::PublicKey& key, int keyFlags) {
    Log::Debug() << L"Key found, checking KeyFlags (" << keyFlags << L")";
    // The tests run in order of precedence, and a vendor flag decides alone. With keyFlags 0x9
    // (kESign and kSign) only CKA_ESIGN counts, and the usage attributes are not looked at.
    if (keyFlags & kESign) {
        const bool matched = HasVendorFlag(key, CKA_ESIGN);
        Log::Debug() << L"ESign flag " << (matched ? L"matched!" : L"not matched!");
        return matched;
    }
    if (keyFlags & kQelApp) {
        const bool matched = HasVendorFlag(key, CKA_QELAPP);
        Log::Debug() << L"Sign_QELAPP flag " << (matched ? L"matched!" : L"not matched!");
        return matched;
    }
    // A key without CKA_ENCRYPT does not fail here but falls through to the signing test. With
    // keyFlags 0x3 both a decryption key and a signing-only key therefore match.
    if ((keyFlags & kSignDecrypt) && IsTrue(key.m_encrypt)) {
        Log::Debug() << L"SignDecrypt flag matched!";
        return true;
    }
    // A request for signing alone must not pick up a decryption key: with keyFlags 0x1, a public
    // key that has both CKA_VERIFY and CKA_ENCRYPT is refused.
    if ((keyFlags & kSign) && IsTrue(key.m_verify)) {
        const bool onlySign = !IsTrue(key.m_encrypt);
        Log::Debug() << L"Sign flag matched! OnlySign == " << (onlySign ? L"true" : L"false");
        return onlySign;
    }
    // Flags with none of the four tested bits match no key. A lookup with 0, or with kTandor (0x4)
    // alone, always ends here.
    return false;
}

// A type missing from the list gives an empty name. LogAttributes prints the number next to it, so
// the log line still identifies the attribute.
const wchar_t* AttributeName(unsigned long type) {
    switch (type) {
    case CKA_CLASS:
        return L"CKA_CLASS";
    case CKA_TOKEN:
        return L"CKA_TOKEN";
    case CKA_PRIVATE:
        return L"CKA_PRIVATE";
    case CKA_LABEL:
        return L"CKA_LABEL";
    case CKA_TRUSTED:
        return L"CKA_TRUSTED";
    case CKA_KEY_TYPE:
        return L"CKA_KEY_TYPE";
    case CKA_ID:
        return L"CKA_ID";
    case CKA_SENSITIVE:
        return L"CKA_SENSITIVE";
    case CKA_ENCRYPT:
        return L"CKA_ENCRYPT";
    case CKA_DECRYPT:
        return L"CKA_DECRYPT";
    case CKA_WRAP:
        return L"CKA_WRAP";
    case CKA_UNWRAP:
        return L"CKA_UNWRAP";
    case CKA_SIGN:
        return L"CKA_SIGN";
    case CKA_VERIFY:
        return L"CKA_VERIFY";
    case CKA_MODULUS:
        return L"CKA_MODULUS";
    case CKA_MODULUS_BITS:
        return L"CKA_MODULUS_BITS";
    case CKA_PUBLIC_EXPONENT:
        return L"CKA_PUBLIC_EXPONENT";
    case CKA_EC_PARAMS:
        return L"CKA_EC_PARAMS";
    case CKA_EXTRACTABLE:
        return L"CKA_EXTRACTABLE";
    case CKA_MODIFIABLE:
        return L"CKA_MODIFIABLE";
    case CKA_WRAP_WITH_TRUSTED:
        return L"CKA_WRAP_WITH_TRUSTED";
    case CKA_TANDOR:
        return L"CKA_TANDOR";
    case CKA_ESIGN:
        return L"CKA_ESIGN";
    case CKA_QELAPP:
        return L"CKA_QELAPP";
    default:
        return L"";
    }
}

// The value of an encoded attribute as the debug log shows it.
std::wstring AttributeValue(const CK_ATTRIBUTE& attribute) {
    const auto* bytes = static_cast<const unsigned char*>(attribute.pValue);
    // Without a buffer the length counts as 0, whatever ulValueLen says, so the code below does
    // not read through a null pointer.
    const size_t length = bytes ? attribute.ulValueLen : 0;
    if (attribute.type == CKA_LABEL)
        return Utils::MultiByte2WideChar(reinterpret_cast<const char*>(bytes), length, "UTF-8");
    // These values are byte strings, so they are shown as hex in stored order and not folded into
    // one number.
    if (attribute.type == CKA_PUBLIC_EXPONENT || attribute.type == CKA_EC_PARAMS || attribute.type == CKA_ID) {
        const std::string hex = Utils::Bin2HexStr(bytes, length, 1, nullptr);
        return L"0x" + std::wstring(hex.begin(), hex.end());
    }
    // What is left is shown as a number, and unsigned long long holds 8 bytes. Longer values, such
    // as an RSA modulus, are logged without their contents.
    if (length > 8)
        return std::wstring();
    unsigned long long value = 0;
    // Runs from the last byte to the first, which reads the value low byte first. The bytes 00 08
    // 00 00 give 8 at the second byte, then 8 * 256 + 0 = 2048. A boolean 01 gives 1, and an empty
    // value gives 0.
    for (size_t i = length; i > 0; --i)
        value = (value << 8) | bytes[i - 1];
    return std::to_wstring(value);
}

void SetBool(QELCertMgrc::BoolAttribute& attribute, bool value) {
    attribute.SetValue(value);
}

}  // namespace

// Looks for name as a label first and then, read as hex digits, as a CKA_ID. The same keyFlags
// filter applies to both searches, and null means that neither found a fitting key.
KeyPtr ProviderPkcs11::GetKey(const QELBasicString<wchar_t>& name, int keyFlags) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckCardValid();
    Log::Debug() << L"Finding key with CKA_LABEL: " << name;
    KeyPtr key = FindKey(QELCertMgrc::WStringAttribute(CKA_LABEL, name), keyFlags);
    // Also reached when the label exists but none of its keys fits keyFlags, so a label made of
    // hex digits can still lead to a different key by its ID.
    if (!key) {
        Bytes id;
        Utils::HexStr2Bin(Utils::WideChar2String(name.c_str(), "UTF-8"), id);
        Log::Debug() << L"Can not find key by CKA_LABEL!";
        Log::Debug() << L"Finding key with CKA_ID: 0x" << name;
        // An empty CKA_ID binds nothing; no key is found by it.
        if (!id.empty())
            key = FindKey(QELCertMgrc::ByteArrayAttribute(CKA_ID, id), keyFlags);
    }
    Log::Debug() << L"Key " << (key ? L"found!" : L"not found!");
    return key;
}

// The token narrows the search to public keys with the given attribute, and MatchesFlags then
// filters by usage. When several keys fit, for example two with the same label, the first one the
// search returns wins.
KeyPtr ProviderPkcs11::FindKey(const QELCertMgrc::AttributeBase& attribute, int keyFlags) {
    const QELCertMgrc::EnumAttribute<QELCertMgrc::ObjectClass::Class> publicClass(CKA_CLASS,
                                                                                  QELCertMgrc::ObjectClass::PublicKey);
    // The template holds only pointers, so publicClass and the caller's attribute must stay alive
    // until FindObjects has returned.
    const Template search = {&publicClass, &attribute};
    for (auto& object : m_card.m_session.FindObjects(search)) {
        auto* publicKey = dynamic_cast<QELCertMgrc::PublicKey*>(object.get());
        if (!publicKey || !MatchesFlags(*publicKey, keyFlags))
            continue;
        // Ownership moves from the search result to the new key. This leaves a null entry in the
        // vector, which does no harm because the loop ends here. The empty last argument means no
        // card record: only GenerateKeyPair supplies one.
        object.release();
        return std::make_shared<PrivateKeyPkcs11>(*this, std::unique_ptr<QELCertMgrc::PublicKey>(publicKey), Bytes());
    }
    return nullptr;
}

std::unique_ptr<QELCertMgrc::Object> ProviderPkcs11::CreateObject(QELCertMgrc::Object& templateObject) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckCardValid();
    // CreateObject, DeleteObject and GenerateKeyPair each call this before they change the objects
    // on the card. A new method that changes them should keep that order.
    ForgetFound();
    // Starts as null, so the caller gets an empty pointer if the call leaves it untouched.
    // CreateKeyPair covers that case with its check of the returned public key.
    QELCertMgrc::Object* created = nullptr;
    m_card.CreateObject(templateObject, &created);
    return std::unique_ptr<QELCertMgrc::Object>(created);
}

void ProviderPkcs11::DeleteObject(Pkcs11Object* handle) {
    // Must come before the handle is used: a null or expired handle throws here and is not
    // dereferenced.
    CheckObjectSession(handle);
    DeleteObject(handle->GetObject());
}

void ProviderPkcs11::DeleteObject(QELCertMgrc::Object* object) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    ForgetFound();
    m_card.Login(QELCertMgrc::UserType::User);
    // Declared right after the login so that the card is logged out on each way out, including a
    // throw from DestroyObject.
    LogoutGuard logout(m_card);
    // Deleting a public key takes its private key along, and the private one goes first. If that
    // fails, the exception leaves the public key on the card, so the pair can still be found and
    // deleted again. A public key without a CKA_ID, or with no partner, is deleted alone. A
    // certificate with the same ID stays.
    if (object->m_class.GetValue() == QELCertMgrc::ObjectClass::PublicKey) {
        if (auto* publicKey = dynamic_cast<QELCertMgrc::PublicKey*>(object))
            if (std::unique_ptr<QELCertMgrc::PrivateKey> privateKey = GetCorrespondingPrivateKey(publicKey))
                m_card.DestroyObject(privateKey.get());
    }
    m_card.DestroyObject(object);
}

// Callers rely on this to throw for a null handle as well, since they dereference it straight
// afterwards.
void ProviderPkcs11::CheckObjectSession(const Pkcs11Object* handle) {
    if (!handle || !handle->IsValid())
        TolvaneException::ThrowAndLog(102, L"Session in which Pkcs11 object handle was acquired has expired", 0);
}

// The halves are tied together only by an equal CKA_ID. Tokens show private objects only to a
// logged-in user, so the callers here, DeleteObject and GetPrivateKeyHandle, log in first.
std::unique_ptr<QELCertMgrc::PrivateKey> ProviderPkcs11::GetCorrespondingPrivateKey(QELCertMgrc::PublicKey* publicKey) {
    const Bytes id = publicKey ? IdOf(*publicKey) : Bytes();
    // A null key and a key without an ID end here, because a search by an empty ID could not tell
    // one private key from another.
    if (id.empty())
        return nullptr;
    const QELCertMgrc::ByteArrayAttribute idAttribute(CKA_ID, id);
    const QELCertMgrc::EnumAttribute<QELCertMgrc::ObjectClass::Class> privateClass(
        CKA_CLASS, QELCertMgrc::ObjectClass::PrivateKey);
    return FirstOf<QELCertMgrc::PrivateKey>(m_card.m_session.FindObjects(Template{&idAttribute, &privateClass}));
}

std::unique_ptr<QELCertMgrc::X509Certificate> ProviderPkcs11::GetCorrespondingCertObject(const PrivateKeyPkcs11* key) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckObjectSession(key);
    // The certificate is found through the CKA_ID of the public half. No login is made for it,
    // unlike the private-key lookup.
    const Bytes id = IdOf(*key->GetPublicKeyObject());
    if (id.empty())
        return nullptr;
    const QELCertMgrc::EnumAttribute<QELCertMgrc::ObjectClass::Class> certificateClass(
        CKA_CLASS, QELCertMgrc::ObjectClass::Certificate);
    const QELCertMgrc::ByteArrayAttribute idAttribute(CKA_ID, id);
    return FirstOf<QELCertMgrc::X509Certificate>(
        m_card.m_session.FindObjects(Template{&certificateClass, &idAttribute}));
}

std::unique_ptr<QELCertMgrc::PrivateKey> ProviderPkcs11::GetPrivateKeyHandle(PrivateKeyPkcs11* key, bool logout) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckObjectSession(key);
    m_card.Login(QELCertMgrc::UserType::User);
    // A failed lookup never leaves the card logged in.
    LogoutGuard guard(m_card);
    std::unique_ptr<QELCertMgrc::PrivateKey> found = GetCorrespondingPrivateKey(key->GetPublicKeyObject());
    // With logout false the login outlives this call, whether or not a key was found, and ending
    // it is up to the caller. The guard is told only after the lookup has returned, so an
    // exception still logs out.
    if (!logout)
        guard.KeepLogin();
    return found;
}

void ProviderPkcs11::LogAttributes(QELCertMgrc::KeyObject* keyObject) {
    // Leaves before any attribute is encoded when debug logging is off.
    if (!keyObject || !Log::Debug().ShouldLog())
        return;
    Template attributes;
    keyObject->GetAttributes(attributes);
    for (const QELCertMgrc::AttributeBase* attribute : attributes) {
        std::wstring value;
        try {
            CK_ATTRIBUTE encoded = attribute->Encode();
            value = AttributeValue(encoded);
            // The encoded buffer belongs to this loop and is freed in each round; value holds its
            // own text by then.
            std::free(encoded.pValue);
        } catch (const qelstd::QELException&) {
            // An attribute without form (an empty byte value) shows no value.
        }
        // An unsigned long has at most 16 hex digits, so 24 characters leave room for the
        // terminator.
        wchar_t type[24];
        std::swprintf(type, sizeof type / sizeof type[0], L"%lx", attribute->GetType());
        Log::Debug() << L"\t0x" << type << L" (" << AttributeName(attribute->GetType()) << L") == " << value;
    }
}

KeyPtr ProviderPkcs11::GenerateKeyRSA(int, int keySize, const QELBasicString<wchar_t>& name, unsigned int keyFlags,
                                      void*) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckCardValid();
    QELCertMgrc::RSAPublicKey publicTemplate;
    QELCertMgrc::RSAPrivateKey privateTemplate;
    // Generation needs the size in the template because there is no modulus yet, whereas
    // ImportRSAKey leaves it out and sends the modulus.
    publicTemplate.m_modulusBits.SetValue(static_cast<unsigned int>(keySize));
    // The exponent 65537, most significant byte first: 1 * 65536 + 0 * 256 + 1.
    publicTemplate.m_publicExponent.SetValue(Bytes({0x01, 0x00, 0x01}));
    return GenerateKeyPair(true, publicTemplate, privateTemplate, name, keyFlags);
}

KeyPtr ProviderPkcs11::GenerateKeyECC(int, const QELBasicString<char>& curveOid, const QELBasicString<wchar_t>& name,
                                      unsigned int keyFlags, void*) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CheckCardValid();
    QELCertMgrc::ECPublicKey publicTemplate;
    QELCertMgrc::ECPrivateKey privateTemplate;
    // Text that is no numeric OID leaves the parameters out; the token then
    // refuses the incomplete template.
    const std::vector<unsigned char> parameters = OidToDER(curveOid.c_str());
    if (!parameters.empty())
        publicTemplate.m_ecParams.SetValue(Bytes(qelstd::QELVector<unsigned char>(parameters)));
    return GenerateKeyPair(false, publicTemplate, privateTemplate, name, keyFlags);
}

KeyPtr ProviderPkcs11::GenerateKeyPair(bool rsa, QELCertMgrc::PublicKey& publicTemplate,
                                       QELCertMgrc::PrivateKey& privateTemplate, const QELBasicString<wchar_t>& name,
                                       unsigned int keyFlags) {
    // Either bit asks for signing. With keyFlags 0x22, sign, decrypt and exportable are all true.
    const bool sign = (keyFlags & (kSign | kSignDecrypt)) != 0;
    const bool decrypt = (keyFlags & kSignDecrypt) != 0;
    const bool wrap = (keyFlags & kWrap) != 0;
    const bool exportable = (keyFlags & kExportable) != 0;
    const bool cardloft = IsCardloft();

    publicTemplate.m_label.SetValue(name);
    SetBool(publicTemplate.m_token, true);
    SetBool(publicTemplate.m_private, false);
    SetBool(publicTemplate.m_modifiable, false);
    SetBool(publicTemplate.m_verify, sign);
    SetBool(publicTemplate.m_encrypt, decrypt);
    SetBool(publicTemplate.m_wrap, wrap);
    // Written only when asked for; otherwise the attribute is absent from the template and the
    // module applies its own default. The same holds for CKA_WRAP_WITH_TRUSTED below, while the
    // import writes both as true or false.
    if (keyFlags & kTrusted)
        SetBool(publicTemplate.m_trusted, true);

    privateTemplate.m_label.SetValue(name);
    SetBool(privateTemplate.m_token, true);
    SetBool(privateTemplate.m_private, true);
    SetBool(privateTemplate.m_modifiable, false);
    SetBool(privateTemplate.m_sign, sign);
    SetBool(privateTemplate.m_decrypt, decrypt);
    SetBool(privateTemplate.m_unwrap, wrap);
    SetBool(privateTemplate.m_extractable, exportable);
    // Always the opposite of CKA_EXTRACTABLE: an exportable key is extractable and not sensitive,
    // any other key is sensitive and cannot leave the token.
    SetBool(privateTemplate.m_sensitive, !exportable);
    if (keyFlags & kWrapWithTrusted)
        SetBool(privateTemplate.m_wrapWithTrusted, true);

    // The card-management product's module binds the halves itself. Any
    // other module gets one shared CKA_ID now: the halves are not
    // modifiable, and without an ID every private key would match every
    // public key.
    if (!cardloft) {
        // The ID is random because the public key does not exist yet, so it cannot be hashed as it
        // is for imported keys.
        std::vector<unsigned char> id(kIdLength);
        if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
            TolvaneException::Throw(101, L"RAND_bytes failed!", 0);
        const Bytes value(qelstd::QELVector<unsigned char>(std::move(id)));
        publicTemplate.m_id.SetValue(value);
        privateTemplate.m_id.SetValue(value);
    }
    for (const auto& [bit, type] :
         {std::make_pair(kTandor, CKA_TANDOR), std::make_pair(kESign, CKA_ESIGN), std::make_pair(kQelApp, CKA_QELAPP)})
        if (keyFlags & bit) {
            // Both halves get the attribute: MatchesFlags later reads it from the public key. A
            // flag that is not set adds nothing, which HasVendorFlag reads as false.
            const QELCertMgrc::BoolAttribute vendor(type, true);
            publicTemplate.AddCustomAttribute(&vendor);
            privateTemplate.AddCustomAttribute(&vendor);
        }

    Log::Debug() << L"Public template atributes: ";
    LogAttributes(&publicTemplate);
    Log::Debug() << L"Private template atributes: ";
    LogAttributes(&privateTemplate);

    // A plain signing-and-decryption key on the card-management product's
    // module is generated without the PIN-pad notice.
    const bool plainDecryptionKey = cardloft && (keyFlags & kSignDecrypt) && !(keyFlags & (kTandor | kESign | kQelApp));
    // Held in a variable so that it lasts until the function returns, through the whole
    // generation. Being declared before the logout guard, it is also released after it.
    const std::unique_ptr<PinPadArmGuard> arming = SetPinPadDlgArm(!plainDecryptionKey);

    ForgetFound();
    m_card.Login(QELCertMgrc::UserType::User);
    LogoutGuard logout(m_card);
    QELCertMgrc::PublicKey* createdPublic = nullptr;
    QELCertMgrc::PrivateKey* createdPrivate = nullptr;
    try {
        m_card.GenerateKeyPair(
            rsa ? QELCertMgrc::MechanismType::RsaPkcsKeyPairGen : QELCertMgrc::MechanismType::EcKeyPairGen,
            &publicTemplate, &privateTemplate, &createdPublic, &createdPrivate);
    } catch (const QELCertMgrc::Exceptions::CardOutOfMemory& e) {
        // The system error is the module's return value (CKR_DEVICE_MEMORY).
        TolvaneException::ThrowAndLog(229, e.ToString(), static_cast<long>(e.GetReturnValue()));
    } catch (const QELCertMgrc::Exceptions::CardError& e) {
        // Other cards pass the error on unchanged. Only for this one is a general card error
        // reported as 229, the code used for a full card.
        if (!IsGemalto())
            throw;
        TolvaneException::ThrowAndLog(
            229,
            QELBasicString<wchar_t>(L"Gemalto card throwed CardError exception. Possibly card "
                                    L"is out of memory, rethrowing as cardOutOfMemory "
                                    L"exception. Original excetion: ") +
                e.ToString(),
            static_cast<long>(e.GetReturnValue()));
    }
    // Both raw pointers get an owner at once, so a later exception frees them. The private object
    // is dropped on return because the key keeps only the public half; GetPrivateKeyHandle looks
    // the private one up again when it is needed.
    const std::unique_ptr<QELCertMgrc::PrivateKey> releasedPrivate(createdPrivate);
    std::unique_ptr<QELCertMgrc::PublicKey> ownedPublic(createdPublic);
    // A module may offer the key's record only right after generating it.
    Bytes record;
    // createdPrivate is still valid here because releasedPrivate owns it until the end, and the
    // card is still logged in.
    if (cardloft)
        record = GetAttributeSmartCardInfo(createdPrivate);
    else if (IsEOPCardAndProvider())
        record = GetAttribute_eOPCardKOVData(createdPrivate);
    auto key = std::make_shared<PrivateKeyPkcs11>(*this, std::move(ownedPublic), std::move(record));
    // The flags of the request are stored in the key here; FindKey sets none on the keys it
    // returns.
    key->SetKeySpec(static_cast<KeyFlags>(keyFlags));
    return key;
}

}  // namespace TolvaneLib
