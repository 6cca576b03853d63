#include "QELCertMgrc/Objects.h"

#include "AttributeReader.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/ObjectLoader.h"
#include "QELCertMgrc/Session.h"

namespace QELCertMgrc {

using QELCertMgrcPrivat::AttributeReader;

// ---- Object ----

Object::Object() : m_class(CKA_CLASS) {}

Object::~Object() = default;

void Object::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    m_handle = handle;
    m_session = &session;
    CK_ULONG value = 0;
    CK_ATTRIBUTE read = AttributeReader(session, handle).ReadULong(CKA_CLASS, value, AttributeReader::Number::Zero);
    m_class.Decode(&read);
}

void Object::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    AppendSet(out, {&m_class});
    for (const auto& custom : m_customAttributes)
        AppendSet(out, {custom.get()});
}

bool Object::GetCustomAttribute(AttributeBase* attribute) const {
    RequireLoaded();
    if (!attribute)
        throw Exceptions::InvalidArgument(L"attribute", L"attribute == nullptr");
    return AttributeReader(*m_session, m_handle).ReadCustom(*attribute);
}

void Object::AddCustomAttribute(const AttributeBase* attribute) {
    if (!attribute)
        throw Exceptions::InvalidArgument(L"attribute", L"attribute == nullptr");
    m_customAttributes.emplace_back(attribute->Clone());
}

Object* Object::Clone() const {
    RequireLoaded();
    std::unique_ptr<Object> copy = ObjectLoader::Load(m_handle, *m_session);
    for (const auto& custom : m_customAttributes)
        copy->AddCustomAttribute(custom.get());
    return copy.release();
}

void Object::RequireLoaded() const {
    if (!m_session)
        throw Exceptions::InvalidOperation(L"Object was not loaded from a token");
}

void Object::AppendSet(qelstd::QELVector<const AttributeBase*>& out,
                       std::initializer_list<const AttributeBase*> attributes) {
    for (const AttributeBase* attribute : attributes)
        if (attribute->IsSet())
            out.Add(attribute);
}

void Object::ReadAttributes(std::initializer_list<AttributeBase*> attributes) const {
    AttributeReader(*m_session, m_handle).Read(attributes);
}

// ---- StorageObject ----

StorageObject::StorageObject()
    : m_token(CKA_TOKEN), m_private(CKA_PRIVATE), m_modifiable(CKA_MODIFIABLE), m_label(CKA_LABEL) {}

StorageObject::~StorageObject() = default;

void StorageObject::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    Object::Load(handle, session);
    ReadAttributes({&m_label, &m_token, &m_private, &m_modifiable});
}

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
    m_class.SetValue(ObjectClass::Certificate);
}

Certificate::~Certificate() = default;

void Certificate::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    StorageObject::Load(handle, session);
    ReadAttributes({&m_checkValue, &m_certificateType, &m_trusted, &m_certificateCategory, &m_startDate, &m_endDate});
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
    m_certificateType.SetValue(CertificateType::X509);
}

X509Certificate::~X509Certificate() = default;

void X509Certificate::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    Certificate::Load(handle, session);
    ReadAttributes({&m_subject, &m_id, &m_issuer, &m_serialNumber, &m_value, &m_url, &m_hashOfSubjectPublicKey,
                    &m_hashOfIssuerPublicKey});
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
    StorageObject::Load(handle, session);
    ReadAttributes({&m_application, &m_objectId, &m_value});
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
    StorageObject::Load(handle, session);
    ReadAttributes(
        {&m_id, &m_allowedMechanisms, &m_keyType, &m_startDate, &m_endDate, &m_derive, &m_local, &m_keyGenMechanism});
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
    m_class.SetValue(ObjectClass::PublicKey);
}

PublicKey::PublicKey(KeyType::Type keyType) : PublicKey() {
    m_keyType.SetValue(keyType);
}

PublicKey::~PublicKey() = default;

void PublicKey::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    KeyObject::Load(handle, session);
    ReadAttributes({&m_subject, &m_wrapTemplate, &m_encrypt, &m_verify, &m_verifyRecover, &m_wrap, &m_trusted});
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
    PublicKey::Load(handle, session);
    ReadAttributes({&m_modulus, &m_publicExponent, &m_modulusBits});
}

void RSAPublicKey::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    PublicKey::GetAttributes(out);
    AppendSet(out, {&m_modulus, &m_modulusBits, &m_publicExponent});
}

// ---- ECPublicKey ----

ECPublicKey::ECPublicKey() : PublicKey(KeyType::EC), m_ecParams(CKA_EC_PARAMS), m_ecPoint(CKA_EC_POINT) {}

ECPublicKey::~ECPublicKey() = default;

void ECPublicKey::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    PublicKey::Load(handle, session);
    ReadAttributes({&m_ecParams, &m_ecPoint});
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
    KeyObject::Load(handle, session);
    ReadAttributes({&m_subject, &m_unwrapTemplate, &m_sensitive, &m_decrypt, &m_sign, &m_signRecover, &m_unwrap,
                    &m_extractable, &m_alwaysSensitive, &m_neverExtractable, &m_wrapWithTrusted,
                    &m_alwaysAuthenticate});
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
    PrivateKey::Load(handle, session);
    ReadAttributes({&m_modulus, &m_publicExponent, &m_privateExponent, &m_prime1, &m_prime2, &m_exponent1, &m_exponent2,
                    &m_coefficient});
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
    PrivateKey::Load(handle, session);
    ReadAttributes({&m_ecParams, &m_value});
}

void ECPrivateKey::GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const {
    PrivateKey::GetAttributes(out);
    AppendSet(out, {&m_ecParams, &m_value});
}

}  // namespace QELCertMgrc
