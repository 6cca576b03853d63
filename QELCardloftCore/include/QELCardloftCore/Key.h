/*
 * Tags a core object with one key algorithm and role, handed up by the concrete class's
 * constructor and read back without taking the lock.
 */
#pragma once
// The base of the card core's key objects (core objects of type 1).
#include <cstdint>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/CoreObject.h"

namespace Cardloft::Core {

enum KeyType : int32_t {
    KeyTypeRsaPublic = 0,
    KeyTypeRsaPrivate = 1,
    KeyTypeRsaKeyPair = 2,
    KeyTypeEccPublic = 3,
    KeyTypeEccPrivate = 4,
    KeyTypeEccKeyPair = 5,
    KeyTypeDes = 6,
    KeyTypeTripleDes = 7,
    KeyTypeRC2 = 8,
    KeyTypeRC4 = 9,
    KeyTypeAes = 10,
    KeyTypeGenericSecret = 11,
};

class QELCARDLOFTCORE_EXPORT Key : public CoreObject {
public:
    // Pure only to keep the class abstract; derived destructors still call it, so it needs an
    // out-of-line definition.
    ~Key() override = 0;
    KeyType GetKeyType() const { return m_keyType; }

protected:
    explicit Key(KeyType type) : CoreObject(CoreObjectTypeKey), m_keyType(type) {}

private:
    KeyType m_keyType;
};

}  // namespace Cardloft::Core
