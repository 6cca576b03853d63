/*
 * Writes the queued OpenSSL errors of the calling thread to the log as one message under the given
 * text, and leaves the queue empty.
 */
#include <openssl/bio.h>
#include <openssl/err.h>

#include <memory>
#include <string>

#include "QELLogging/QEL_LogHelper.h"
#include "QELValidationCommon/Frame.h"
#include "QELValidationCommon/UtilsImpl.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELValidationPrivat {

void LogOpenSSLErrors(const QEL_LogBridge& log, const char* text) {
    qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    if (bio && text && *text) {
        BIO_puts(bio.get(), text);
        BIO_puts(bio.get(), " openssl errors:\n");
        ERR_print_errors(bio.get());  // empties the queue
        // Adds the terminating zero: the conversion below gets length 0 and measures the text
        // itself.
        BIO_write(bio.get(), "", 1);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        if (data && size > 0) {
            const std::wstring wide = UtilsImpl::MultiByte2WideChar(data, 0, "UTF-8");
            if (!wide.empty())
                log.Error(wide.c_str());
        }
    }
    // Still needed when there was no text or no BIO, because nothing was printed then.
    ERR_clear_error();
}

}  // namespace QELValidationPrivat
