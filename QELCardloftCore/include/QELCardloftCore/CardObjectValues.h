#pragma once
// Contents of card objects as the card classes read them: the DER bytes of
// a certificate, the components of a public key (big-endian numbers; an EC
// point as X followed by Y without a format byte) and the bytes of a
// file-storage object. Each value owns a private copy of its bytes; the
// caller of a constructor keeps its own buffer. Constructors and Clone throw
// std::bad_alloc when memory runs out (nothing leaks) and
// std::invalid_argument for null bytes of non-zero size; a size of 0 makes
// an empty value.
#include <cstdint>
#include <memory>

#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT CardCertificate {
public:
    CardCertificate(const unsigned char* data, unsigned int size);
    virtual ~CardCertificate();
    CardCertificate(const CardCertificate&) = delete;
    CardCertificate& operator=(const CardCertificate&) = delete;

    const unsigned char* GetCertificateData() const { return m_data.get(); }
    unsigned int GetCertificateDataSize() const { return m_size; }

private:
    std::unique_ptr<unsigned char[]> m_data;
    uint32_t m_size;
};

class QELCARDLOFTCORE_EXPORT CardPublicKey {
public:
    enum KeyType : int32_t { KeyTypeRSA = 0, KeyTypeECC = 1 };

    virtual ~CardPublicKey();
    CardPublicKey(const CardPublicKey&) = delete;
    CardPublicKey& operator=(const CardPublicKey&) = delete;

    // A new object of the same class with copies of every array; the caller
    // owns it.
    virtual CardPublicKey* Clone() const = 0;
    KeyType GetKeyType() const { return m_keyType; }

protected:
    explicit CardPublicKey(KeyType type) : m_keyType(type) {}

private:
    KeyType m_keyType;
};

class QELCARDLOFTCORE_EXPORT CardPublicKeyRSA : public CardPublicKey {
public:
    CardPublicKeyRSA(const unsigned char* modulus, unsigned int modulusSize, const unsigned char* exponent,
                     unsigned int exponentSize);
    ~CardPublicKeyRSA() override;

    CardPublicKeyRSA* Clone() const override;
    const unsigned char* GetModulus() const { return m_modulus.get(); }
    unsigned int GetModulusSize() const { return m_modulusSize; }
    const unsigned char* GetExponent() const { return m_exponent.get(); }
    unsigned int GetExponentSize() const { return m_exponentSize; }

private:
    std::unique_ptr<unsigned char[]> m_modulus;
    uint32_t m_modulusSize;
    std::unique_ptr<unsigned char[]> m_exponent;
    uint32_t m_exponentSize;
};

class QELCARDLOFTCORE_EXPORT CardPublicKeyECC : public CardPublicKey {
public:
    // `curveId` is the card's curve number.
    CardPublicKeyECC(unsigned char curveId, const unsigned char* point, unsigned int pointSize);
    ~CardPublicKeyECC() override;

    CardPublicKeyECC* Clone() const override;
    unsigned char GetCurveId() const { return m_curveId; }
    const unsigned char* GetECPoint() const { return m_point.get(); }
    unsigned int GetECPointSize() const { return m_pointSize; }

private:
    uint8_t m_curveId;
    std::unique_ptr<unsigned char[]> m_point;
    uint32_t m_pointSize;
};

class QELCARDLOFTCORE_EXPORT CardFileStorage {
public:
    CardFileStorage(const unsigned char* data, unsigned int size);
    virtual ~CardFileStorage();
    CardFileStorage(const CardFileStorage&) = delete;
    CardFileStorage& operator=(const CardFileStorage&) = delete;

    const unsigned char* GetFileData() const { return m_data.get(); }
    unsigned int GetFileSize() const { return m_size; }

private:
    std::unique_ptr<unsigned char[]> m_data;
    uint32_t m_size;
};

}  // namespace Cardloft::Core
