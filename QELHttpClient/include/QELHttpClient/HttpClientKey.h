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
};

}  // namespace QELHttpClientLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::TypedKey<QELHttpClientLib::HttpClientKeyTraits, QELValidationPrivat::KeyKind::EC>;

namespace QELHttpClientLib {

class QELHTTPCLIENT_EXPORT HttpClientKeyEC : public QELValidationPrivat::TypedKey<HttpClientKeyTraits, QELValidationPrivat::KeyKind::EC> {
public:
    using TypedKey::TypedKey;
    HttpClientKeyEC(const HttpClientKeyEC&) = default;
    HttpClientKeyEC& operator=(const HttpClientKeyEC&) = default;
    ~HttpClientKeyEC() override;

    // The key's EC_KEY, borrowed (null without a key); not to be modified.
    EC_KEY* GetKeyEC();
    const EC_KEY* GetKeyEC() const;
};

}  // namespace QELHttpClientLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::TypedKey<QELHttpClientLib::HttpClientKeyTraits, QELValidationPrivat::KeyKind::RSA>;

namespace QELHttpClientLib {

class QELHTTPCLIENT_EXPORT HttpClientKeyRSA : public QELValidationPrivat::TypedKey<HttpClientKeyTraits, QELValidationPrivat::KeyKind::RSA> {
public:
    using TypedKey::TypedKey;
    HttpClientKeyRSA(const HttpClientKeyRSA&) = default;
    HttpClientKeyRSA& operator=(const HttpClientKeyRSA&) = default;
    ~HttpClientKeyRSA() override;

    // The key's RSA, borrowed (null without a key); not to be modified.
    RSA* GetRSA();
    const RSA* GetRSA() const;
    // The modulus size in bytes, 0 without a key.
    int GetLength() const;
};

}  // namespace QELHttpClientLib
