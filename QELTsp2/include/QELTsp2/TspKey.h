#pragma once
// Private keys of the QELTsp2Lib library: TspKey (abstract), TspKeyEC and TspKeyRSA over
// an OpenSSL key. Copies share the key. Failures throw QELTsp2Lib::TspException.
#include <openssl/types.h>

#include "QELTsp2/QELTsp2Export.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/KeyFamily.h"

namespace QELTsp2Lib {

class TspKey;
class TspKeyEC;
class TspKeyRSA;

// The family's classes and failure rules for the shared implementation.
struct QELTSP2_EXPORT TspKeyTraits {
    using Key = TspKey;
    using KeyEC = TspKeyEC;
    using KeyRSA = TspKeyRSA;
    static const QELValidationPrivat::KeySpec& Spec();
};

}  // namespace QELTsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::KeyBase<QELTsp2Lib::TspKeyTraits>;

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspKey : public QELValidationPrivat::KeyBase<TspKeyTraits> {
public:
    ~TspKey() override;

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
    static TspKey* CreateKey(EVP_PKEY* key);
};

}  // namespace QELTsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::TypedKey<QELTsp2Lib::TspKeyTraits, QELValidationPrivat::KeyKind::EC>;

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspKeyEC : public QELValidationPrivat::TypedKey<TspKeyTraits, QELValidationPrivat::KeyKind::EC> {
public:
    TspKeyEC();
    // A reference to `key` when it is of this class's kind, else no key.
    explicit TspKeyEC(EVP_PKEY* key);
    // Shares the other's key.
    TspKeyEC(const TspKeyEC& other);
    TspKeyEC& operator=(const TspKeyEC& other);
    ~TspKeyEC() override;

    // As the base, then a key of another kind is released and refused.
    void ImportPEM(const char* text, const wchar_t* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;

    // The key's EC_KEY, borrowed (null without a key); not to be modified.
    EC_KEY* GetKeyEC();
    const EC_KEY* GetKeyEC() const;
};

}  // namespace QELTsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::TypedKey<QELTsp2Lib::TspKeyTraits, QELValidationPrivat::KeyKind::RSA>;

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspKeyRSA : public QELValidationPrivat::TypedKey<TspKeyTraits, QELValidationPrivat::KeyKind::RSA> {
public:
    TspKeyRSA();
    // A reference to `key` when it is of this class's kind, else no key.
    explicit TspKeyRSA(EVP_PKEY* key);
    // Shares the other's key.
    TspKeyRSA(const TspKeyRSA& other);
    TspKeyRSA& operator=(const TspKeyRSA& other);
    ~TspKeyRSA() override;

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

}  // namespace QELTsp2Lib
