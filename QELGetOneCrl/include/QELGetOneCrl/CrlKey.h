#pragma once
// Private keys of the QELGetOneCrlLib library: CrlKey (abstract), CrlKeyEC and CrlKeyRSA over
// an OpenSSL key. Copies share the key. Failures throw QELGetOneCrlLib::CrlException.
#include <openssl/types.h>

#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/KeyFamily.h"

namespace QELGetOneCrlLib {

class CrlKey;
class CrlKeyEC;
class CrlKeyRSA;

// The family's classes and failure rules for the shared implementation.
struct QELGETONECRL_EXPORT CrlKeyTraits {
    using Key = CrlKey;
    using KeyEC = CrlKeyEC;
    using KeyRSA = CrlKeyRSA;
    static const QELValidationPrivat::KeySpec& Spec();
};

}  // namespace QELGetOneCrlLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::KeyBase<QELGetOneCrlLib::CrlKeyTraits>;

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT CrlKey : public QELValidationPrivat::KeyBase<CrlKeyTraits> {
public:
    ~CrlKey() override;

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
    static CrlKey* CreateKey(EVP_PKEY* key);
};

}  // namespace QELGetOneCrlLib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::TypedKey<QELGetOneCrlLib::CrlKeyTraits, QELValidationPrivat::KeyKind::EC>;

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT CrlKeyEC
    : public QELValidationPrivat::TypedKey<CrlKeyTraits, QELValidationPrivat::KeyKind::EC> {
public:
    CrlKeyEC();
    // A reference to `key` when it is of this class's kind, else no key.
    explicit CrlKeyEC(EVP_PKEY* key);
    // Shares the other's key.
    CrlKeyEC(const CrlKeyEC& other);
    CrlKeyEC& operator=(const CrlKeyEC& other);
    ~CrlKeyEC() override;

    // As the base, then a key of another kind is released and refused.
    void ImportPEM(const char* text, const wchar_t* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;

    // The key's EC_KEY, borrowed (null without a key); not to be modified.
    EC_KEY* GetKeyEC();
    const EC_KEY* GetKeyEC() const;
};

}  // namespace QELGetOneCrlLib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::TypedKey<QELGetOneCrlLib::CrlKeyTraits, QELValidationPrivat::KeyKind::RSA>;

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT CrlKeyRSA
    : public QELValidationPrivat::TypedKey<CrlKeyTraits, QELValidationPrivat::KeyKind::RSA> {
public:
    CrlKeyRSA();
    // A reference to `key` when it is of this class's kind, else no key.
    explicit CrlKeyRSA(EVP_PKEY* key);
    // Shares the other's key.
    CrlKeyRSA(const CrlKeyRSA& other);
    CrlKeyRSA& operator=(const CrlKeyRSA& other);
    ~CrlKeyRSA() override;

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

}  // namespace QELGetOneCrlLib
