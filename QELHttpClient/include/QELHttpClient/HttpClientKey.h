#pragma once
// Private keys of the QELHttpClientLib library: HttpClientKey (abstract), HttpClientKeyEC and HttpClientKeyRSA over
// an OpenSSL key. Copies share the key. Failures throw QELHttpClientLib::HttpClientException.
#include <openssl/types.h>

#include "QELHttpClient/QELHttpClientExport.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/KeyFamily.h"

namespace QELHttpClientLib {

class HttpClientKey;
class HttpClientKeyEC;
class HttpClientKeyRSA;

// The family's classes and failure rules for the shared implementation.
struct QELHTTPCLIENT_EXPORT HttpClientKeyTraits {
    using Key = HttpClientKey;
    using KeyEC = HttpClientKeyEC;
    using KeyRSA = HttpClientKeyRSA;
    static const QELValidationPrivat::KeySpec& Spec();
};

}  // namespace QELHttpClientLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::KeyBase<QELHttpClientLib::HttpClientKeyTraits>;

namespace QELHttpClientLib {

class QELHTTPCLIENT_EXPORT HttpClientKey : public QELValidationPrivat::KeyBase<HttpClientKeyTraits> {
public:
    ~HttpClientKey() override;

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
    static HttpClientKey* CreateKey(EVP_PKEY* key);
};

}  // namespace QELHttpClientLib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::TypedKey<QELHttpClientLib::HttpClientKeyTraits, QELValidationPrivat::KeyKind::EC>;

namespace QELHttpClientLib {

class QELHTTPCLIENT_EXPORT HttpClientKeyEC
    : public QELValidationPrivat::TypedKey<HttpClientKeyTraits, QELValidationPrivat::KeyKind::EC> {
public:
    HttpClientKeyEC();
    // A reference to `key` when it is of this class's kind, else no key.
    explicit HttpClientKeyEC(EVP_PKEY* key);
    // Shares the other's key.
    HttpClientKeyEC(const HttpClientKeyEC& other);
    HttpClientKeyEC& operator=(const HttpClientKeyEC& other);
    ~HttpClientKeyEC() override;

    // As the base, then a key of another kind is released and refused.
    void ImportPEM(const char* text, const wchar_t* password) override;
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) override;
    int GetKeyType() const override;

    // The key's EC_KEY, borrowed (null without a key); not to be modified.
    EC_KEY* GetKeyEC();
    const EC_KEY* GetKeyEC() const;
};

}  // namespace QELHttpClientLib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::TypedKey<QELHttpClientLib::HttpClientKeyTraits, QELValidationPrivat::KeyKind::RSA>;

namespace QELHttpClientLib {

class QELHTTPCLIENT_EXPORT HttpClientKeyRSA
    : public QELValidationPrivat::TypedKey<HttpClientKeyTraits, QELValidationPrivat::KeyKind::RSA> {
public:
    HttpClientKeyRSA();
    // A reference to `key` when it is of this class's kind, else no key.
    explicit HttpClientKeyRSA(EVP_PKEY* key);
    // Shares the other's key.
    HttpClientKeyRSA(const HttpClientKeyRSA& other);
    HttpClientKeyRSA& operator=(const HttpClientKeyRSA& other);
    ~HttpClientKeyRSA() override;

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

}  // namespace QELHttpClientLib
