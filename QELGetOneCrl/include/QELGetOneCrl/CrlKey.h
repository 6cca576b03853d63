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
};

}  // namespace QELGetOneCrlLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::TypedKey<QELGetOneCrlLib::CrlKeyTraits, QELValidationPrivat::KeyKind::EC>;

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT CrlKeyEC : public QELValidationPrivat::TypedKey<CrlKeyTraits, QELValidationPrivat::KeyKind::EC> {
public:
    using TypedKey::TypedKey;
    CrlKeyEC(const CrlKeyEC&) = default;
    CrlKeyEC& operator=(const CrlKeyEC&) = default;
    ~CrlKeyEC() override;

    // The key's EC_KEY, borrowed (null without a key); not to be modified.
    EC_KEY* GetKeyEC();
    const EC_KEY* GetKeyEC() const;
};

}  // namespace QELGetOneCrlLib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::TypedKey<QELGetOneCrlLib::CrlKeyTraits, QELValidationPrivat::KeyKind::RSA>;

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT CrlKeyRSA : public QELValidationPrivat::TypedKey<CrlKeyTraits, QELValidationPrivat::KeyKind::RSA> {
public:
    using TypedKey::TypedKey;
    CrlKeyRSA(const CrlKeyRSA&) = default;
    CrlKeyRSA& operator=(const CrlKeyRSA&) = default;
    ~CrlKeyRSA() override;

    // The key's RSA, borrowed (null without a key); not to be modified.
    RSA* GetRSA();
    const RSA* GetRSA() const;
    // The modulus size in bytes, 0 without a key.
    int GetLength() const;
};

}  // namespace QELGetOneCrlLib
