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
};

}  // namespace QELOcsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::TypedKey<QELOcsp2Lib::OcspKeyTraits, QELValidationPrivat::KeyKind::EC>;

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspKeyEC : public QELValidationPrivat::TypedKey<OcspKeyTraits, QELValidationPrivat::KeyKind::EC> {
public:
    using TypedKey::TypedKey;
    OcspKeyEC(const OcspKeyEC&) = default;
    OcspKeyEC& operator=(const OcspKeyEC&) = default;
    ~OcspKeyEC() override;

    // The key's EC_KEY, borrowed (null without a key); not to be modified.
    EC_KEY* GetKeyEC();
    const EC_KEY* GetKeyEC() const;
};

}  // namespace QELOcsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT QELValidationPrivat::TypedKey<QELOcsp2Lib::OcspKeyTraits, QELValidationPrivat::KeyKind::RSA>;

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspKeyRSA : public QELValidationPrivat::TypedKey<OcspKeyTraits, QELValidationPrivat::KeyKind::RSA> {
public:
    using TypedKey::TypedKey;
    OcspKeyRSA(const OcspKeyRSA&) = default;
    OcspKeyRSA& operator=(const OcspKeyRSA&) = default;
    ~OcspKeyRSA() override;

    // The key's RSA, borrowed (null without a key); not to be modified.
    RSA* GetRSA();
    const RSA* GetRSA() const;
    // The modulus size in bytes, 0 without a key.
    int GetLength() const;
};

}  // namespace QELOcsp2Lib
