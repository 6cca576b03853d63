/* Start-up, clean-up and modes of the C layer. */
#include <pthread.h>
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>

#include "internal/internal.h"
#include "qel_common/qel_time.h"
#include "qel_openssl/qel_init.h"

/* Keeps the process-wide settings of the layer, loads the OpenSSL providers and converts ASN.1
   times. Start-up traces the compiled and running OpenSSL versions and then loads the providers
   under a mutex, so repeated or parallel calls load each one once. Clean-up leaves the providers
   loaded and resets only the object registration flag. */
int QEL_OpenSSL_SetLibraryMode(int mode) {
    int previous = g_iQEL_OpenSSL_LibraryMode;
    g_iQEL_OpenSSL_LibraryMode = mode;
    return previous;
}

/* Only the pointer is kept, so the string must stay valid while the mask is set. */
void QEL_OpenSSL_SetLogging(const char* mask) {
    g_pcQEL_OpenSSL_LogCertSubjectMask = mask;
}

static pthread_mutex_t s_providerMutex = PTHREAD_MUTEX_INITIALIZER;
static OSSL_PROVIDER* s_defaultProvider = NULL;
static OSSL_PROVIDER* s_legacyProvider = NULL;

/* Loads the provider once; a failure is recorded. */
static int load_provider(OSSL_PROVIDER** provider, const char* name) {
    if (*provider == NULL && (*provider = OSSL_PROVIDER_load(NULL, name)) == NULL) {
        qel_bt_err_msg("OSSL_PROVIDER_load('%s')", name);
        QELINT_RECORD_OSSL();
        return -1;
    }
    return 0;
}

int QEL_OpenSSL_LoadProviders(void) {
    QELINT_ENTER();
    pthread_mutex_lock(&s_providerMutex);
    /* Loaded once and kept for the life of the process: other components
     * hold keys and algorithms fetched from them. */
    int rc = load_provider(&s_defaultProvider, "default");
    /* Tried even when the default provider failed. Either failure gives -1, and a later call
       retries just the provider still missing. */
    if (load_provider(&s_legacyProvider, "legacy") != 0)
        rc = -1;
    pthread_mutex_unlock(&s_providerMutex);
    QELINT_EXIT(rc);
}

int QEL_OpenSSL_Crypto_Startup(void) {
    QELINT_ENTER();
    qel_bt_msg("Compilation: %s", OPENSSL_VERSION_TEXT);
    qel_bt_msg("Runtime: %s", OpenSSL_version(OPENSSL_VERSION));
    int rc = QEL_OpenSSL_LoadProviders();
    QELINT_EXIT(rc);
}

void QEL_OpenSSL_Crypto_Cleanup(void) {
    QELINT_ENTER();
    /* The next registration run walks the object table again and reuses the NIDs OpenSSL already
       holds. */
    g_iQEL_Obj_AddOll = 0;
    QELINT_EXIT_VOID();
}

long QEL_OpenSSL_ASN1_TIME2time_t(const ASN1_TIME* time) {
    char text[32];
    if (time == NULL)
        return -1;
    int length = ASN1_STRING_length(time);
    /* Leaves room for the terminator: at most 31 characters fit. */
    if (length < 0 || length >= (int)sizeof text)
        return -1;
    memcpy(text, ASN1_STRING_get0_data(time), (size_t)length);
    text[length] = '\0';
    return (long)QEL_Time_MakeGMTime(text);
}
