#pragma once
// Parameters of the signing and verifying mechanisms that take one.
#include "QELCertMgrc/MechanismType.h"
#include "QELCertMgrc/QELCertMgrcExport.h"

namespace QELCertMgrc {

class QELCERTMGRC_EXPORT MechanismParameter {
public:
    virtual ~MechanismParameter();
    // The parameter's PKCS#11 structure in a block from the C allocator and
    // its length in bytes; the caller releases the block with free.
    virtual void Encode(void** data, unsigned long* length) const = 0;
};

// CK_RSA_PKCS_PSS_PARAMS (PKCS#11 v2.40 section 2.1.2): the hash the data was
// (or is) hashed with, the mask generation function (a CKG_MGF1_ value) and
// the salt length in bytes.
class QELCERTMGRC_EXPORT MechanismParameterRsaPss : public MechanismParameter {
public:
    MechanismParameterRsaPss(MechanismType::Type hashAlgorithm, int maskGenerationFunction, unsigned long saltLength);
    ~MechanismParameterRsaPss() override;
    void Encode(void** data, unsigned long* length) const override;

    MechanismType::Type GetHashAlgorithm() const { return m_hashAlgorithm; }
    int GetMaskGenerationFunction() const { return m_maskGenerationFunction; }
    unsigned long GetSaltLength() const { return m_saltLength; }

private:
    MechanismType::Type m_hashAlgorithm;
    int m_maskGenerationFunction;
    unsigned long m_saltLength;
};

}  // namespace QELCertMgrc
