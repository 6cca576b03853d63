#pragma once
// The private-key classes of the validation-service libraries come from one
// design: an abstract key class per library (TspKey, OcspKey, CrlKey,
// HttpClientKey) with an EC and an RSA class below it. These templates are
// that design; each library names its classes in a traits structure:
//
//   struct TspKeyTraits {
//       using Key = TspKey; using KeyEC = TspKeyEC; using KeyRSA = TspKeyRSA;
//       static const QELValidationPrivat::KeySpec& Spec();  // codes, names
//   };
//
// A key object holds one reference to an OpenSSL key; copies share the key.
#include <openssl/types.h>

#include "QELValidationCommon/QELValidationCommonExport.h"

namespace QELValidationPrivat {

struct KeySpec;

enum class KeyKind { RSA, EC };

template <class Traits>
class QELVALIDATIONCOMMON_EXPORT KeyBase {
public:
    virtual ~KeyBase();

    // Replace the held key by the first key of a PEM text / of a PKCS#12
    // file. A null password means none: an encrypted key then fails as a
    // wrong password (OpenSSL is never left to prompt on a terminal). A
    // password with characters outside ASCII is refused. Failures leave no key.
    virtual void ImportPEM(const char* text, const wchar_t* password);
    virtual void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password);
    // 0 no key; RSA: 1 public, 2 private exponent only, 3 pair; EC: 4 public
    // point only, 5 private scalar only, 6 pair.
    virtual int GetKeyType() const = 0;
    // Releases the held reference.
    virtual void FreeKey();
    // `key` with one more reference, or null.
    virtual EVP_PKEY* CloneKey(EVP_PKEY* key);

    // A new RSA or EC object holding its own reference to `key`; null for a
    // null key and any other key type. Deleted by the caller.
    static typename Traits::Key* CreateKey(EVP_PKEY* key);

    // The held key, borrowed; null without a key.
    EVP_PKEY* GetEVP_PKEY() const { return m_pKey; }

protected:
    KeyBase() : m_pKey(nullptr) {}
    // The derived classes copy the key reference themselves.
    KeyBase(const KeyBase&) : m_pKey(nullptr) {}
    KeyBase& operator=(const KeyBase&) { return *this; }

    EVP_PKEY* m_pKey;
};

// The EC or RSA class of a family: holds only keys of its kind.
template <class Traits, KeyKind Kind>
class QELVALIDATIONCOMMON_EXPORT TypedKey : public Traits::Key {
public:
    TypedKey();
    // A reference to `key` when it is of this kind, else no key.
    explicit TypedKey(EVP_PKEY* key);
    TypedKey(const TypedKey& other);
    TypedKey& operator=(const TypedKey& other);
    ~TypedKey() override;

    // As the base, then a key of another kind is released and refused.
    void ImportPEM(const char* text, const wchar_t* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;

private:
    void Adopt(EVP_PKEY* key);
};

}  // namespace QELValidationPrivat
