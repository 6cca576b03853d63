#include "JsonApi/StartUp.h"

#include "GUI/Windows.h"
#include "QELCertMgrcExtensions/InitLibrary.h"
#include "QELLogging/Log.h"
#include "Tolvane/OpenSSL_Utils.h"

namespace TolvanePrivat {

bool StartGui() {
    return StartWindowsAtStartUp();
}

// The card core and the card-product extensions, before any PKCS#11 module
// is loaded (a module bridge built earlier would stay the plain one). What
// the core's start-up raises goes to Tolvane_Initialize's handler.
void StartCardCore() {
    QELCertMgrcExt_InitLibrary();
}

// The signing bridge's RSA EVP method (card RSA-PSS signatures).
void RegisterKeyMethods() {
    if (TolvaneLib::openssl_register_pkey_meths() != 1)
        Log::Error() << L"openssl_register_pkey_meths failed";
}

}  // namespace TolvanePrivat
