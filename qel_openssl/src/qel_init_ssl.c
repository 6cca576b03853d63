/* Start-up of the C layer for the components that use SSL (time stamps,
 * OCSP, single CRLs). */
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "internal/internal.h"
#include "qel_openssl/qel_init.h"

int QEL_OpenSSL_SSL_Startup(void) {
    QELINT_ENTER();
    qel_bt_msg("Compilation: %s", OPENSSL_VERSION_TEXT);
    qel_bt_msg("Runtime: %s", OpenSSL_version(OPENSSL_VERSION));
    int rc = QEL_OpenSSL_LoadProviders();
    QELINT_EXIT(rc);
}
