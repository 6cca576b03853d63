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
};

}  // namespace QELTsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::TypedKey<QELTsp2Lib::TspKeyTraits, QELValidationPrivat::KeyKind::EC>;

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspKeyEC : public QELValidationPrivat::TypedKey<TspKeyTraits, QELValidationPrivat::KeyKind::EC> {
public:
    using TypedKey::TypedKey;
    TspKeyEC(const TspKeyEC&) = default;
    TspKeyEC& operator=(const TspKeyEC&) = default;
    ~TspKeyEC() override;

    // The key's EC_KEY, borrowed (null without a key); not to be modified.
    EC_KEY* GetKeyEC();
    const EC_KEY* GetKeyEC() const;
};

}  // namespace QELTsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::TypedKey<QELTsp2Lib::TspKeyTraits, QELValidationPrivat::KeyKind::RSA>;

namespace QELTsp2Lib {

class QELTSP2_EXPORT TspKeyRSA : public QELValidationPrivat::TypedKey<TspKeyTraits, QELValidationPrivat::KeyKind::RSA> {
public:
    using TypedKey::TypedKey;
    TspKeyRSA(const TspKeyRSA&) = default;
    TspKeyRSA& operator=(const TspKeyRSA&) = default;
    ~TspKeyRSA() override;

    // The key's RSA, borrowed (null without a key); not to be modified.
    RSA* GetRSA();
    const RSA* GetRSA() const;
    // The modulus size in bytes, 0 without a key.
    int GetLength() const;
};

}  // namespace QELTsp2Lib
