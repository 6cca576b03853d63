// Starcos30Card: key pairs generated or imported in the application
// (the steps in StarcosKeyGeneration.h).
#include "QELCardloftCore/Starcos30Card.h"
#include "starcos/StarcosKeyGeneration.h"

namespace Cardloft::Core {

using namespace starcos;

int Starcos30Card::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                   CardPublicKeyRecord** pub, RsaParam* param) {
    return GenerateKeyPairSteps(*this, {"Starcos30Card", "GenerateKeyPair", false}, container, flags, priv, pub, param,
                                nullptr);
}

}  // namespace Cardloft::Core
