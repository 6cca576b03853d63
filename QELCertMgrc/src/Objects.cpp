/*
 * Maps the objects of a PKCS#11 token onto a class tree: constructors bind the attribute fields to
 * CKA_ types, Load fills them from the token, and GetAttributes lists those that are set. A Load
 * builds its list of attribute levels with the AddLevels overloads, base class first, and
 * LoadLevels records handle and session before AttributeReader works through that list. Reading
 * custom attributes, cloning and checking for presence reuse the recorded handle and session, so a
 * load or adopt call has to come first. The session is held by plain pointer and must outlive that
 * use.
 */
#include "QELCertMgrc/Objects.h"

#include "AttributeReader.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/ObjectLoader.h"
#include "QELCertMgrc/Session.h"

namespace QELCertMgrc {

using QELCertMgrcPrivat::AttributeLevels;
using QELCertMgrcPrivat::AttributeReader;

namespace {

// Each class's attributes in the order of its first pass, after those of
// the classes above it.
void AddLevels(StorageObject& o, AttributeLevels& levels) {
    // The chain of base calls ends here. The class attribute is in no level, because LoadLevels
    // hands it to the reader separately. The pointers refer to fields of o, so the levels must not
    // outlive the object.
    levels.push_back({&o.m_label, &o.m_token, &o.m_private, &o.m_modifiable});
}
// The cast picks the overload of the base class. Without it the call would resolve to this same
// function and recurse without end.
void AddLevels(Certificate& o, AttributeLevels& levels) {
    AddLevels(static_cast<StorageObject&>(o), levels);
    levels.push_back(
        {&o.m_checkValue, &o.m_certificateType, &o.m_trusted, &o.m_certificateCategory, &o.m_startDate, &o.m_endDate});
}
// Three levels result for an X.509 certificate, with 4, 6 and 8 attributes in that order.
void AddLevels(X509Certificate& o, AttributeLevels& levels) {
    AddLevels(static_cast<Certificate&>(o), levels);
    levels.push_back({&o.m_subject, &o.m_id, &o.m_issuer, &o.m_serialNumber, &o.m_value, &o.m_url,
                      &o.m_hashOfSubjectPublicKey, &o.m_hashOfIssuerPublicKey});
}
void AddLevels(DataObject& o, AttributeLevels& levels) {
    AddLevels(static_cast<StorageObject&>(o), levels);
    levels.push_back({&o.m_application, &o.m_objectId, &o.m_value});
}
// Dates and trust flags are not shared between the branches: keys have their own CKA_START_DATE
// and CKA_END_DATE fields here, separate from those of Certificate.
void AddLevels(KeyObject& o, AttributeLevels& levels) {
    AddLevels(static_cast<StorageObject&>(o), levels);
    levels.push_back({&o.m_id, &o.m_allowedMechanisms, &o.m_keyType, &o.m_startDate, &o.m_endDate, &o.m_derive,
                      &o.m_local, &o.m_keyGenMechanism});
}
void AddLevels(PublicKey& o, AttributeLevels& levels) {
    AddLevels(static_cast<KeyObject&>(o), levels);
    levels.push_back(
        {&o.m_subject, &o.m_wrapTemplate, &o.m_encrypt, &o.m_verify, &o.m_verifyRecover, &o.m_wrap, &o.m_trusted});
}
// An RSA public key ends up with four levels of 4, 8, 7 and 3 attributes, 22 in all, besides the
// class.
void AddLevels(RSAPublicKey& o, AttributeLevels& levels) {
    AddLevels(static_cast<PublicKey&>(o), levels);
    levels.push_back({&o.m_modulus, &o.m_publicExponent, &o.m_modulusBits});
}
void AddLevels(ECPublicKey& o, AttributeLevels& levels) {
    AddLevels(static_cast<PublicKey&>(o), levels);
    levels.push_back({&o.m_ecParams, &o.m_ecPoint});
}
void AddLevels(PrivateKey& o, AttributeLevels& levels) {
    AddLevels(static_cast<KeyObject&>(o), levels);
    levels.push_back({&o.m_subject, &o.m_unwrapTemplate, &o.m_sensitive, &o.m_decrypt, &o.m_sign, &o.m_signRecover,
                      &o.m_unwrap, &o.m_extractable, &o.m_alwaysSensitive, &o.m_neverExtractable, &o.m_wrapWithTrusted,
                      &o.m_alwaysAuthenticate});
}
// Everything from the private exponent to the coefficient is secret key material, which PKCS#11
// lets a token withhold when the key is sensitive or not extractable. A loaded key may therefore
// lack these values.
void AddLevels(RSAPrivateKey& o, AttributeLevels& levels) {
    AddLevels(static_cast<PrivateKey&>(o), levels);
    levels.push_back({&o.m_modulus, &o.m_publicExponent, &o.m_privateExponent, &o.m_prime1, &o.m_prime2, &o.m_exponent1,
                      &o.m_exponent2, &o.m_coefficient});
}
void AddLevels(ECPrivateKey& o, AttributeLevels& levels) {
    AddLevels(static_cast<PrivateKey&>(o), levels);
    levels.push_back({&o.m_ecParams, &o.m_value});
}

// The overload is chosen by the static type of the argument. Each Load below passes *this, which
// has the type of the class that defines that Load, so a class without its own Load would read
// only the levels of its base.
template <class T>
AttributeLevels LevelsOf(T& object) {
    AttributeLevels levels;
    AddLevels(object, levels);
    return levels;
}

}  // namespace

// ---- Object ----

Object::Object() : m_class(CKA_CLASS) {}

Object::~Object() = default;

// With no levels given, the class is the one attribute requested, which is enough to learn what
// kind of object the handle names.
void Object::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, AttributeLevels());
}

// Handle and session are stored before the read, so RequireLoaded also passes after a read that
// threw.
void Object::LoadLevels(CK_OBJECT_HANDLE handle, const Session& session, const AttributeLevels& levels) {
    m_handle = handle;
    m_session = &session;
    AttributeReader(session, handle).Load(m_class, levels);
}

// Takes over the handle without asking the token for anything; the attribute fields keep whatever
// they held before.
void Object::Adopt(CK_OBJECT_HANDLE handle, const Session& session) {
    m_handle = handle;
    m_session = &session;
}

// Appends to out without clearing it. The pointers belong to this object and are valid only while
// it lives. Overrides call their base first, so in a derived object the custom attributes come
// right after the class and before the attributes of StorageObject.
void Object::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    AppendSet(out, {&m_class});
    for (const auto& custom : m_customAttributes)
        AppendSet(out, {custom.get()});
}

// Reads straight into the caller's attribute and leaves the list of custom attributes alone. The
// loaded check comes first, so an object that was never loaded reports InvalidOperation even for a
// null argument.
bool Object::GetCustomAttribute(AttributeBase* attribute) const {
    RequireLoaded();
    if (!attribute)
        throw Exceptions::InvalidArgument(L"attribute", L"attribute == nullptr");
    return AttributeReader(*m_session, m_handle).ReadCustom(*attribute);
}

// Works on an object that was never loaded. The object keeps its own clone, so the caller still
// owns the argument; adding the same attribute type twice gives two entries.
void Object::AddCustomAttribute(const AttributeBase* attribute) {
    if (!attribute)
        throw Exceptions::InvalidArgument(L"attribute", L"attribute == nullptr");
    m_customAttributes.emplace_back(attribute->Clone());
}

// Loads a second object from the same handle instead of copying fields, so the session must still
// be usable and the object still on the token. Values changed only in memory are not carried over;
// the custom attributes are, one by one.
Object* Object::Clone() const {
    RequireLoaded();
    std::unique_ptr<Object> copy = ObjectLoader::Load(m_handle, *m_session);
    for (const auto& custom : m_customAttributes)
        copy->AddCustomAttribute(custom.get());
    // The caller owns the returned pointer. Up to this line the unique_ptr frees the copy if
    // adding a custom attribute throws.
    return copy.release();
}

// Asks the token for the class behind the handle and compares it with the class held here. A
// handle that now names a certificate while this object is a private key gives false; a different
// object of the same class cannot be told apart this way.
bool Object::IsStillOnToken() const {
    RequireLoaded();
    CK_ULONG value = 0;
    try {
        QELCertMgrcPrivat::AttributeReader(*m_session, m_handle)
            .ReadULong(CKA_CLASS, value, QELCertMgrcPrivat::AttributeReader::Number::ReturnValue);
    } catch (const Exceptions::InvalidArgument& e) {
        // Only an invalid handle means that the object is gone. Other errors are passed on, so
        // that a failed read is not mistaken for a deleted object.
        if (e.GetReturnValue() == CKR_OBJECT_HANDLE_INVALID)
            return false;
        throw;
    }
    // An object whose class is not set gives false even though the token answered.
    return m_class.IsSet() && value == static_cast<CK_ULONG>(m_class.GetValue());
}

// A null session pointer is the mark of an object that was neither loaded nor adopted.
void Object::RequireLoaded() const {
    if (!m_session)
        throw Exceptions::InvalidOperation(L"Object was not loaded from a token");
}

// The initializer list lets one call mix attribute types through their common base. Order is kept
// and unset attributes are left out, so the length of the result varies from object to object.
void Object::AppendSet(qelstd::QELVector<const AttributeBase*>& out,
                       std::initializer_list<const AttributeBase*> attributes) {
    for (const AttributeBase* attribute : attributes)
        if (attribute->IsSet())
            out.Add(attribute);
}

// ---- StorageObject ----

StorageObject::StorageObject()
    : m_token(CKA_TOKEN), m_private(CKA_PRIVATE), m_modifiable(CKA_MODIFIABLE), m_label(CKA_LABEL) {}

StorageObject::~StorageObject() = default;

void StorageObject::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

// The order here is independent of the one in AddLevels. A new attribute has to be entered in the
// constructor, in AddLevels and here; if it is missing here, it is loaded but not listed.
void StorageObject::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    Object::GetAttributes(out);
    AppendSet(out, {&m_token, &m_private, &m_modifiable, &m_label});
}

// ---- Certificate ----

Certificate::Certificate()
    : m_certificateType(CKA_CERTIFICATE_TYPE),
      m_trusted(CKA_TRUSTED),
      m_certificateCategory(CKA_CERTIFICATE_CATEGORY),
      m_checkValue(CKA_CHECK_VALUE),
      m_startDate(CKA_START_DATE),
      m_endDate(CKA_END_DATE) {
    // Set up front so that a certificate built in memory has its class without any token.
    m_class.SetValue(ObjectClass::Certificate);
}

Certificate::~Certificate() = default;

void Certificate::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

void Certificate::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    StorageObject::GetAttributes(out);
    AppendSet(out, {&m_certificateType, &m_trusted, &m_certificateCategory, &m_checkValue, &m_startDate, &m_endDate});
}

// ---- X509Certificate ----

X509Certificate::X509Certificate()
    : m_subject(CKA_SUBJECT),
      m_id(CKA_ID),
      m_issuer(CKA_ISSUER),
      m_serialNumber(CKA_SERIAL_NUMBER),
      m_value(CKA_VALUE),
      m_url(CKA_URL),
      m_hashOfSubjectPublicKey(CKA_HASH_OF_SUBJECT_PUBLIC_KEY),
      m_hashOfIssuerPublicKey(CKA_HASH_OF_ISSUER_PUBLIC_KEY) {
    // The type field belongs to Certificate, so it cannot appear in the initializer list above and
    // is set once the base is built.
    m_certificateType.SetValue(CertificateType::X509);
}

X509Certificate::~X509Certificate() = default;

void X509Certificate::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

void X509Certificate::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    Certificate::GetAttributes(out);
    AppendSet(out, {&m_subject, &m_id, &m_issuer, &m_serialNumber, &m_value, &m_url, &m_hashOfSubjectPublicKey,
                    &m_hashOfIssuerPublicKey});
}

// ---- DataObject ----

DataObject::DataObject() : m_application(CKA_APPLICATION), m_objectId(CKA_OBJECT_ID), m_value(CKA_VALUE) {
    m_class.SetValue(ObjectClass::Data);
}

DataObject::~DataObject() = default;

void DataObject::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

void DataObject::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    StorageObject::GetAttributes(out);
    AppendSet(out, {&m_application, &m_objectId, &m_value});
}

// ---- KeyObject ----

KeyObject::KeyObject()
    : m_keyType(CKA_KEY_TYPE),
      m_id(CKA_ID),
      m_startDate(CKA_START_DATE),
      m_endDate(CKA_END_DATE),
      m_derive(CKA_DERIVE),
      m_local(CKA_LOCAL),
      m_keyGenMechanism(CKA_KEY_GEN_MECHANISM),
      m_allowedMechanisms(CKA_ALLOWED_MECHANISMS) {}

KeyObject::~KeyObject() = default;

void KeyObject::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

void KeyObject::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    StorageObject::GetAttributes(out);
    AppendSet(out, {&m_keyType, &m_id, &m_startDate, &m_endDate, &m_derive, &m_local, &m_keyGenMechanism,
                    &m_allowedMechanisms});
}

// ---- PublicKey ----

PublicKey::PublicKey()
    : m_subject(CKA_SUBJECT),
      m_encrypt(CKA_ENCRYPT),
      m_verify(CKA_VERIFY),
      m_verifyRecover(CKA_VERIFY_RECOVER),
      m_wrap(CKA_WRAP),
      m_trusted(CKA_TRUSTED),
      m_wrapTemplate(CKA_WRAP_TEMPLATE) {
    // KeyObject leaves the class open because public and private keys both derive from it.
    m_class.SetValue(ObjectClass::PublicKey);
}

// Delegation runs the default constructor first, which sets the class; only then is the key type
// added. The RSA and EC classes come through here, while a default-built PublicKey has no key type
// set.
PublicKey::PublicKey(KeyType::Type keyType) : PublicKey() {
    m_keyType.SetValue(keyType);
}

PublicKey::~PublicKey() = default;

void PublicKey::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

void PublicKey::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    KeyObject::GetAttributes(out);
    AppendSet(out, {&m_subject, &m_encrypt, &m_verify, &m_verifyRecover, &m_wrap, &m_trusted, &m_wrapTemplate});
}

// ---- RSAPublicKey ----

RSAPublicKey::RSAPublicKey()
    : PublicKey(KeyType::RSA),
      m_modulus(CKA_MODULUS),
      m_modulusBits(CKA_MODULUS_BITS),
      m_publicExponent(CKA_PUBLIC_EXPONENT) {}

RSAPublicKey::~RSAPublicKey() = default;

void RSAPublicKey::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

void RSAPublicKey::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    PublicKey::GetAttributes(out);
    AppendSet(out, {&m_modulus, &m_modulusBits, &m_publicExponent});
}

// ---- ECPublicKey ----

ECPublicKey::ECPublicKey() : PublicKey(KeyType::EC), m_ecParams(CKA_EC_PARAMS), m_ecPoint(CKA_EC_POINT) {}

ECPublicKey::~ECPublicKey() = default;

void ECPublicKey::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

void ECPublicKey::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    PublicKey::GetAttributes(out);
    AppendSet(out, {&m_ecParams, &m_ecPoint});
}

// ---- PrivateKey ----

PrivateKey::PrivateKey()
    : m_subject(CKA_SUBJECT),
      m_sensitive(CKA_SENSITIVE),
      m_decrypt(CKA_DECRYPT),
      m_sign(CKA_SIGN),
      m_signRecover(CKA_SIGN_RECOVER),
      m_unwrap(CKA_UNWRAP),
      m_extractable(CKA_EXTRACTABLE),
      m_alwaysSensitive(CKA_ALWAYS_SENSITIVE),
      m_neverExtractable(CKA_NEVER_EXTRACTABLE),
      m_wrapWithTrusted(CKA_WRAP_WITH_TRUSTED),
      m_unwrapTemplate(CKA_UNWRAP_TEMPLATE),
      m_alwaysAuthenticate(CKA_ALWAYS_AUTHENTICATE) {
    m_class.SetValue(ObjectClass::PrivateKey);
}

PrivateKey::PrivateKey(KeyType::Type keyType) : PrivateKey() {
    m_keyType.SetValue(keyType);
}

PrivateKey::~PrivateKey() = default;

void PrivateKey::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

// The outer braces are the list of levels, the inner ones its single level. Besides the class only
// two attributes are read, even on an RSA or EC key object, so GetAttributes may list very little
// afterwards.
void PrivateKey::LoadForSigning(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, {{&m_keyType, &m_alwaysAuthenticate}});
}

// No token access takes place: the class and the flag are assumed, not read. A key that demands a
// login for each operation must go through LoadForSigning instead, or its flag would be wrong
// here. The key type stays as the constructor left it.
void PrivateKey::AdoptForSigning(CK_OBJECT_HANDLE handle, const Session& session) {
    Adopt(handle, session);
    m_class.SetValue(ObjectClass::PrivateKey);
    m_alwaysAuthenticate.SetValue(false);
}

void PrivateKey::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    KeyObject::GetAttributes(out);
    AppendSet(out,
              {&m_subject, &m_sensitive, &m_decrypt, &m_sign, &m_signRecover, &m_unwrap, &m_extractable,
               &m_alwaysSensitive, &m_neverExtractable, &m_wrapWithTrusted, &m_unwrapTemplate, &m_alwaysAuthenticate});
}

// ---- RSAPrivateKey ----

RSAPrivateKey::RSAPrivateKey()
    : PrivateKey(KeyType::RSA),
      m_modulus(CKA_MODULUS),
      m_publicExponent(CKA_PUBLIC_EXPONENT),
      m_privateExponent(CKA_PRIVATE_EXPONENT),
      m_prime1(CKA_PRIME_1),
      m_prime2(CKA_PRIME_2),
      m_exponent1(CKA_EXPONENT_1),
      m_exponent2(CKA_EXPONENT_2),
      m_coefficient(CKA_COEFFICIENT) {}

RSAPrivateKey::~RSAPrivateKey() = default;

void RSAPrivateKey::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

void RSAPrivateKey::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    PrivateKey::GetAttributes(out);
    AppendSet(out, {&m_modulus, &m_publicExponent, &m_privateExponent, &m_prime1, &m_prime2, &m_exponent1, &m_exponent2,
                    &m_coefficient});
}

// ---- ECPrivateKey ----

ECPrivateKey::ECPrivateKey() : PrivateKey(KeyType::EC), m_ecParams(CKA_EC_PARAMS), m_value(CKA_VALUE) {}

ECPrivateKey::~ECPrivateKey() = default;

void ECPrivateKey::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    LoadLevels(handle, session, LevelsOf(*this));
}

void ECPrivateKey::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    PrivateKey::GetAttributes(out);
    // CKA_VALUE is the private value of the EC key here, whereas X509Certificate and DataObject
    // use the same type for their encoded content.
    AppendSet(out, {&m_ecParams, &m_value});
}

}  // namespace QELCertMgrc
