#include "JsonApi/StartUp.h"

#include "Tolvane/TolvaneException.h"
#include "Tolvane/Tolvane_GUI.h"
#include "qelstd/QELException.h"

namespace TolvanePrivat {

bool StartGui() {
    try {
        TolvaneLib::Tolvane_GUI::InitializeGUI();
    } catch (const qelstd::QELException&) {
        // The application object has logged why the toolkit did not start.
    }
    const TolvaneLib::Tolvane_GUI* gui = TolvaneLib::GuiWrapper();
    return gui && gui->IsInitialize();
}

// The card-product extensions (QELCertMgrcExt_InitLibrary) are not part of
// this library: there is no card core to start.
void StartCardCore() {}

// The library's own RSA key method (openssl_register_pkey_meths) is not part
// of this library: the PKCS#11 keys sign through the provider.
void RegisterKeyMethods() {}

}  // namespace TolvanePrivat

// Stand-ins for a library built without the GUI application object: the
// toolkit never starts (as without a display) and there is no application
// object. The application object's own definitions take their place.
namespace TolvaneLib {

__attribute__((weak)) void Tolvane_GUI::InitializeGUI() {
    TolvaneException::ThrowAndLog(223, L"Can not initialize wxWidgets library!", 0);
}

__attribute__((weak)) Tolvane_GUI* GuiWrapper() {
    return nullptr;
}

}  // namespace TolvaneLib
