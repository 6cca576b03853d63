#pragma once
// The card core's PIN-pad notice interface. The card-management product's
// module shows and hides its PIN-pad notice by calling these slots on the
// object it was given, so their order (Create, Destroy, destructor) and
// meaning are a contract with that module. Declared with the access layer,
// which hands such an object to the module; the card core includes it from
// here.
#include <cstdint>

namespace Cardloft::Core {

// The PIN operation a notice is for: 0 to 9 (see the access layer's
// DlgActionToDialogType), any other value counts as a user-PIN login.
using tSPEDlgAction = int32_t;

class SPEDlgImpl {
public:
    // Shows the notice for the action; the code and context are the module's.
    virtual void Create(tSPEDlgAction action, unsigned short code, void* context) = 0;
    // Hides it.
    virtual void Destroy() = 0;
    virtual ~SPEDlgImpl() = default;
};

}  // namespace Cardloft::Core
