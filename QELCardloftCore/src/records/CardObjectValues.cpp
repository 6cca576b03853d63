/*
 * Holds certificates, public keys and file contents as private copies of the caller's bytes, so
 * the source buffer may go once a constructor returns. Each copy is freed with its object.
 */
#include "QELCardloftCore/CardObjectValues.h"

#include <cstring>
#include <stdexcept>

namespace Cardloft::Core {

namespace {

// An array of exactly `size` bytes holding a copy of `data`.
std::unique_ptr<unsigned char[]> CopyOf(const unsigned char* data, unsigned int size) {
    // Null is accepted only together with size 0.
    if (!data && size != 0)
        throw std::invalid_argument("card object value: null bytes of non-zero size");
    // For size 0 this is still a non-null, zero-length array; its bytes must not be read.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
    if (size != 0)
        std::memcpy(copy.get(), data, size);
    return copy;
}

}  // namespace

CardCertificate::CardCertificate(const unsigned char* data, unsigned int size)
    : m_data(CopyOf(data, size)), m_size(size) {}

CardCertificate::~CardCertificate() = default;

CardPublicKey::~CardPublicKey() = default;

CardPublicKeyRSA::CardPublicKeyRSA(const unsigned char* modulus, unsigned int modulusSize,
                                   const unsigned char* exponent, unsigned int exponentSize)
    : CardPublicKey(KeyTypeRSA),
      m_modulus(CopyOf(modulus, modulusSize)),
      m_modulusSize(modulusSize),
      m_exponent(CopyOf(exponent, exponentSize)),
      m_exponentSize(exponentSize) {}

CardPublicKeyRSA::~CardPublicKeyRSA() {
    m_modulus.reset();
    m_exponent.reset();
}

// Makes a deep copy that the caller owns and must delete; CardPublicKeyRecord's copy constructor
// uses it to copy a key without knowing its kind.
CardPublicKeyRSA* CardPublicKeyRSA::Clone() const {
    return new CardPublicKeyRSA(m_modulus.get(), m_modulusSize, m_exponent.get(), m_exponentSize);
}

CardPublicKeyECC::CardPublicKeyECC(unsigned char curveId, const unsigned char* point, unsigned int pointSize)
    : CardPublicKey(KeyTypeECC), m_curveId(curveId), m_point(CopyOf(point, pointSize)), m_pointSize(pointSize) {}

CardPublicKeyECC::~CardPublicKeyECC() {
    m_point.reset();
}

// Deep copy owned by the caller, as for RSA.
CardPublicKeyECC* CardPublicKeyECC::Clone() const {
    return new CardPublicKeyECC(m_curveId, m_point.get(), m_pointSize);
}

CardFileStorage::CardFileStorage(const unsigned char* data, unsigned int size)
    : m_data(CopyOf(data, size)), m_size(size) {}

CardFileStorage::~CardFileStorage() = default;

}  // namespace Cardloft::Core
