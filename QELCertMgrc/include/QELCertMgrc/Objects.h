#pragma once
// Token objects: the PKCS#11 object hierarchy as classes, each holding one
// typed attribute (Attributes.h) per PKCS#11 attribute it knows.
//
//   Object
//     StorageObject
//       Certificate: X509Certificate
//       DataObject
//       KeyObject
//         PublicKey: RSAPublicKey, ECPublicKey
//         PrivateKey: RSAPrivateKey, ECPrivateKey
//
// An object is either loaded (the object loader made it for a token object
// and Load read its attributes through a session) or a template (made by a
// caller, who sets the attributes it wants and hands GetAttributes to a
// session for C_CreateObject, C_GenerateKeyPair or C_FindObjectsInit).
// Attributes a class does not declare (vendor attributes) travel as custom
// attributes: AddCustomAttribute for a template, GetCustomAttribute to read
// one of a loaded object.
//
// A loaded object keeps a plain pointer to the session object it was loaded
// through: it is valid while that session object lives and is open (a moved
// or destroyed session leaves it unusable for GetCustomAttribute and Clone).
// Objects are used by one thread at a time and are not copyable; Clone
// loads a fresh one.
#include <initializer_list>
#include <memory>
#include <vector>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {

class Session;

class QELCERTMGRC_EXPORT Object {
public:
    Object();
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Reads the object's attributes from the token, base class first: the
    // class with no return value tolerated, then each level by the two-pass
    // protocol (sensitive or unknown attributes stay unset). Attributes the
    // token does not report keep what they held. A failure leaves the levels
    // above the failing one loaded. The levels are asked for together, in
    // two batched C_GetAttributeValue calls where the module answers them.
    virtual void Load(CK_OBJECT_HANDLE handle, const Session& session);
    // Appends the set attributes: the class, the custom attributes in the
    // order added, then each level from StorageObject down in field order.
    // The pointers stay valid while the object lives and is not changed.
    virtual void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const;

    // Reads the value of `attribute`'s type for this token object into the
    // caller's attribute: true when a value came back (a value of length 0
    // leaves the attribute as it was), false when the token has none. The
    // custom-attribute list is not involved. A template object (never loaded)
    // throws Exceptions::InvalidOperation.
    bool GetCustomAttribute(AttributeBase* attribute) const;
    // Appends a clone of `attribute` to the custom attributes (any type, also
    // one already present or declared by a class field).
    void AddCustomAttribute(const AttributeBase* attribute);
    const std::vector<std::unique_ptr<AttributeBase>>& GetCustomAttributes() const { return m_customAttributes; }

    // A new object of the class the object loader chooses for this handle,
    // loaded afresh through the same session, with clones of this object's
    // custom attributes; the caller owns it. A template object throws
    // Exceptions::InvalidOperation.
    Object* Clone() const;
    // Whether the token still holds this object: its handle still names an
    // object of the object's class (one CKA_CLASS read). False when the
    // module no longer knows the handle (CKR_OBJECT_HANDLE_INVALID) or it
    // names an object of another class; other failures are the layer's
    // exceptions. A template object throws Exceptions::InvalidOperation.
    bool IsStillOnToken() const;

    CK_OBJECT_HANDLE GetHandle() const { return m_handle; }
    const Session* GetSession() const { return m_session; }

    EnumAttribute<ObjectClass::Class> m_class;  // CKA_CLASS

protected:
    // Appends the set ones of `attributes` to `out`.
    static void AppendSet(qelstd::QELVector<const AttributeBase*>& out,
                          std::initializer_list<const AttributeBase*> attributes);
    // Load for `handle`: the class, then the levels' attributes (each class
    // level's in the order of its first pass, from StorageObject down).
    void LoadLevels(CK_OBJECT_HANDLE handle, const Session& session,
                    const std::vector<std::vector<AttributeBase*>>& levels);
    // Takes `handle` in `session` without reading anything: for an object
    // whose attributes a search template has already proven.
    void Adopt(CK_OBJECT_HANDLE handle, const Session& session);

private:
    void RequireLoaded() const;

    std::vector<std::unique_ptr<AttributeBase>> m_customAttributes;
    CK_OBJECT_HANDLE m_handle = 0;
    const Session* m_session = nullptr;
};

class QELCERTMGRC_EXPORT StorageObject : public Object {
public:
    StorageObject();
    ~StorageObject() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    BoolAttribute m_token;       // CKA_TOKEN
    BoolAttribute m_private;     // CKA_PRIVATE
    BoolAttribute m_modifiable;  // CKA_MODIFIABLE
    WStringAttribute m_label;    // CKA_LABEL
};

class QELCERTMGRC_EXPORT Certificate : public StorageObject {
public:
    Certificate();
    ~Certificate() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    EnumAttribute<CertificateType::Type> m_certificateType;              // CKA_CERTIFICATE_TYPE
    BoolAttribute m_trusted;                                             // CKA_TRUSTED
    EnumAttribute<CertificateCategory::Category> m_certificateCategory;  // CKA_CERTIFICATE_CATEGORY
    ByteArrayAttribute m_checkValue;                                     // CKA_CHECK_VALUE
    DateAttribute m_startDate;                                           // CKA_START_DATE
    DateAttribute m_endDate;                                             // CKA_END_DATE
};

class QELCERTMGRC_EXPORT X509Certificate : public Certificate {
public:
    X509Certificate();
    ~X509Certificate() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    ByteArrayAttribute m_subject;                 // CKA_SUBJECT
    ByteArrayAttribute m_id;                      // CKA_ID
    ByteArrayAttribute m_issuer;                  // CKA_ISSUER
    ByteArrayAttribute m_serialNumber;            // CKA_SERIAL_NUMBER
    ByteArrayAttribute m_value;                   // CKA_VALUE: the DER certificate
    WStringAttribute m_url;                       // CKA_URL
    ByteArrayAttribute m_hashOfSubjectPublicKey;  // CKA_HASH_OF_SUBJECT_PUBLIC_KEY
    ByteArrayAttribute m_hashOfIssuerPublicKey;   // CKA_HASH_OF_ISSUER_PUBLIC_KEY
};

class QELCERTMGRC_EXPORT DataObject : public StorageObject {
public:
    DataObject();
    ~DataObject() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    WStringAttribute m_application;  // CKA_APPLICATION
    ByteArrayAttribute m_objectId;   // CKA_OBJECT_ID
    ByteArrayAttribute m_value;      // CKA_VALUE
};

// The common part of keys; it sets no class of its own.
class QELCERTMGRC_EXPORT KeyObject : public StorageObject {
public:
    KeyObject();
    ~KeyObject() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    EnumAttribute<KeyType::Type> m_keyType;                        // CKA_KEY_TYPE
    ByteArrayAttribute m_id;                                       // CKA_ID
    DateAttribute m_startDate;                                     // CKA_START_DATE
    DateAttribute m_endDate;                                       // CKA_END_DATE
    BoolAttribute m_derive;                                        // CKA_DERIVE
    BoolAttribute m_local;                                         // CKA_LOCAL
    EnumAttribute<MechanismType::Type> m_keyGenMechanism;          // CKA_KEY_GEN_MECHANISM
    EnumVectorAttribute<MechanismType::Type> m_allowedMechanisms;  // CKA_ALLOWED_MECHANISMS
};

class QELCERTMGRC_EXPORT PublicKey : public KeyObject {
public:
    PublicKey();
    ~PublicKey() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    ByteArrayAttribute m_subject;             // CKA_SUBJECT
    BoolAttribute m_encrypt;                  // CKA_ENCRYPT
    BoolAttribute m_verify;                   // CKA_VERIFY
    BoolAttribute m_verifyRecover;            // CKA_VERIFY_RECOVER
    BoolAttribute m_wrap;                     // CKA_WRAP
    BoolAttribute m_trusted;                  // CKA_TRUSTED
    AttributeVectorAttribute m_wrapTemplate;  // CKA_WRAP_TEMPLATE: a non-empty one fails to load

protected:
    explicit PublicKey(KeyType::Type keyType);
};

class QELCERTMGRC_EXPORT RSAPublicKey : public PublicKey {
public:
    RSAPublicKey();
    ~RSAPublicKey() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    ByteArrayAttribute m_modulus;         // CKA_MODULUS
    ULongAttribute m_modulusBits;         // CKA_MODULUS_BITS
    ByteArrayAttribute m_publicExponent;  // CKA_PUBLIC_EXPONENT
};

class QELCERTMGRC_EXPORT ECPublicKey : public PublicKey {
public:
    ECPublicKey();
    ~ECPublicKey() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    ByteArrayAttribute m_ecParams;  // CKA_EC_PARAMS: the DER of the curve's parameters or OID
    ByteArrayAttribute m_ecPoint;   // CKA_EC_POINT: the DER OCTET STRING of the point
};

// A sensitive key loads with its secret parts unset (the module refuses them);
// the parts a module does let be read are overwritten when released.
class QELCERTMGRC_EXPORT PrivateKey : public KeyObject {
public:
    PrivateKey();
    ~PrivateKey() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    // Loads what a signature with the key needs and nothing more: the
    // class, CKA_KEY_TYPE and CKA_ALWAYS_AUTHENTICATE, in one batched read
    // where the module answers it. A module may decrypt every attribute of a
    // private object it is asked for (SoftHSM2 does).
    void LoadForSigning(CK_OBJECT_HANDLE handle, const Session& session);
    // The same without a read, for a handle that a search with CKA_CLASS
    // CKO_PRIVATE_KEY and CKA_ALWAYS_AUTHENTICATE false found: the class and
    // the flag are what the template matched, CKA_KEY_TYPE stays unset.
    void AdoptForSigning(CK_OBJECT_HANDLE handle, const Session& session);
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    ByteArrayAttribute m_subject;               // CKA_SUBJECT
    BoolAttribute m_sensitive;                  // CKA_SENSITIVE
    BoolAttribute m_decrypt;                    // CKA_DECRYPT
    BoolAttribute m_sign;                       // CKA_SIGN
    BoolAttribute m_signRecover;                // CKA_SIGN_RECOVER
    BoolAttribute m_unwrap;                     // CKA_UNWRAP
    BoolAttribute m_extractable;                // CKA_EXTRACTABLE
    BoolAttribute m_alwaysSensitive;            // CKA_ALWAYS_SENSITIVE
    BoolAttribute m_neverExtractable;           // CKA_NEVER_EXTRACTABLE
    BoolAttribute m_wrapWithTrusted;            // CKA_WRAP_WITH_TRUSTED
    AttributeVectorAttribute m_unwrapTemplate;  // CKA_UNWRAP_TEMPLATE: a non-empty one fails to load
    BoolAttribute m_alwaysAuthenticate;         // CKA_ALWAYS_AUTHENTICATE

protected:
    explicit PrivateKey(KeyType::Type keyType);
};

class QELCERTMGRC_EXPORT RSAPrivateKey : public PrivateKey {
public:
    RSAPrivateKey();
    ~RSAPrivateKey() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    ByteArrayAttribute m_modulus;          // CKA_MODULUS
    ByteArrayAttribute m_publicExponent;   // CKA_PUBLIC_EXPONENT
    ByteArrayAttribute m_privateExponent;  // CKA_PRIVATE_EXPONENT
    ByteArrayAttribute m_prime1;           // CKA_PRIME_1
    ByteArrayAttribute m_prime2;           // CKA_PRIME_2
    ByteArrayAttribute m_exponent1;        // CKA_EXPONENT_1
    ByteArrayAttribute m_exponent2;        // CKA_EXPONENT_2
    ByteArrayAttribute m_coefficient;      // CKA_COEFFICIENT
};

class QELCERTMGRC_EXPORT ECPrivateKey : public PrivateKey {
public:
    ECPrivateKey();
    ~ECPrivateKey() override;
    void Load(CK_OBJECT_HANDLE handle, const Session& session) override;
    void GetAttributes(qelstd::QELVector<const AttributeBase*>& out) const override;

    ByteArrayAttribute m_ecParams;  // CKA_EC_PARAMS
    ByteArrayAttribute m_value;     // CKA_VALUE: the private scalar
};

}  // namespace QELCertMgrc
