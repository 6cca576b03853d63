#pragma once
// Private keys of the QELOcsp2Lib library: OcspKey (abstract), OcspKeyEC and OcspKeyRSA over
// an OpenSSL key. Copies share the key. Failures throw QELOcsp2Lib::OcspException.
#include <openssl/types.h>

#include "QELOcsp2/QELOcsp2Export.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/KeyFamily.h"

namespace QELOcsp2Lib {

class OcspKey;
class OcspKeyEC;
class OcspKeyRSA;

// The family's classes and failure rules for the shared implementation.
struct QELOCSP2_EXPORT OcspKeyTraits {
    using Key = OcspKey;
    using KeyEC = OcspKeyEC;
    using KeyRSA = OcspKeyRSA;
    static const QELValidationPrivat::KeySpec& Spec();
};

}  // namespace QELOcsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::KeyBase<QELOcsp2Lib::OcspKeyTraits>;

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspKey : public QELValidationPrivat::KeyBase<OcspKeyTraits> {
public:
    ~OcspKey() override;

    // Replace the held key by the first key of a PEM text / of a PKCS#12
    // file. A null password means none: an encrypted key then fails as a
    // wrong password. Failures leave no key.
    void ImportPEM(const char* text, const wchar_t* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) override;
    // 0 no key; RSA: 1 public, 2 private exponent only, 3 pair; EC: 4 public
    // point only, 5 private scalar only, 6 pair.
    int GetKeyType() const override = 0;
    // Releases the held reference.
    void FreeKey() override;
    // `key` with one more reference, or null.
    EVP_PKEY* CloneKey(EVP_PKEY* key) override;
    // A new RSA or EC object holding its own reference to `key`; null for a
    // null key and any other key type. Deleted by the caller.
    static OcspKey* CreateKey(EVP_PKEY* key);
};

}  // namespace QELOcsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::TypedKey<QELOcsp2Lib::OcspKeyTraits, QELValidationPrivat::KeyKind::EC>;

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspKeyEC
    : public QELValidationPrivat::TypedKey<OcspKeyTraits, QELValidationPrivat::KeyKind::EC> {
public:
    OcspKeyEC();
    // A reference to `key` when it is of this class's kind, else no key.
    explicit OcspKeyEC(EVP_PKEY* key);
    // Shares the other's key.
    OcspKeyEC(const OcspKeyEC& other);
    OcspKeyEC& operator=(const OcspKeyEC& other);
    ~OcspKeyEC() override;

    // As the base, then a key of another kind is released and refused.
    void ImportPEM(const char* text, const wchar_t* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;

    // The key's EC_KEY, borrowed (null without a key); not to be modified.
    EC_KEY* GetKeyEC();
    const EC_KEY* GetKeyEC() const;
};

}  // namespace QELOcsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::TypedKey<QELOcsp2Lib::OcspKeyTraits, QELValidationPrivat::KeyKind::RSA>;

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspKeyRSA
    : public QELValidationPrivat::TypedKey<OcspKeyTraits, QELValidationPrivat::KeyKind::RSA> {
public:
    OcspKeyRSA();
    // A reference to `key` when it is of this class's kind, else no key.
    explicit OcspKeyRSA(EVP_PKEY* key);
    // Shares the other's key.
    OcspKeyRSA(const OcspKeyRSA& other);
    OcspKeyRSA& operator=(const OcspKeyRSA& other);
    ~OcspKeyRSA() override;

    // As the base, then a key of another kind is released and refused.
    void ImportPEM(const char* text, const wchar_t* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;

    // The key's RSA, borrowed (null without a key); not to be modified.
    RSA* GetRSA();
    const RSA* GetRSA() const;
    // The modulus size in bytes, 0 without a key.
    int GetLength() const;
};

}  // namespace QELOcsp2Lib
