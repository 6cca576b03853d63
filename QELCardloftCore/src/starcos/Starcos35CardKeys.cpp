// Starcos35Card: key pairs generated or imported in the application
// (the steps in StarcosKeyGeneration.h).
#include "QELCardloftCore/Starcos35Card.h"
#include "starcos/StarcosKeyGeneration.h"

namespace Cardloft::Core {

using namespace starcos;

int Starcos35Card::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                   CardPublicKeyRecord** pub, RsaParam* param) {
    return GenerateKeyPairSteps(*this, {"Starcos35Card", "GenerateKeyPair", false}, container, flags, priv, pub, param,
                                nullptr);
}

}  // namespace Cardloft::Core
