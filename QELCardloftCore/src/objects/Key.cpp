/*
 * Defines the defaulted destructor of Key outside the class body.
 */
#include "QELCardloftCore/Key.h"

namespace Cardloft::Core {

Key::~Key() = default;

}  // namespace Cardloft::Core
