/*
 * Adds OpenSSL's error queue to the library's logging: the pending errors are drained into a
 * memory BIO, returned as text and written as one error entry.
 */
#include "QELCrypt2/CryptLogger.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include "QELCrypt2/Utils.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

CryptLogger::CryptLogger(const wchar_t* name) : QEL_LogHelper(name) {}

CryptLogger::CryptLogger(const qelstd::QELBasicString<wchar_t>& name) : QEL_LogHelper(name.c_str()) {}

CryptLogger::~CryptLogger() = default;

bool CryptLogger::Initialize(const QEL_LogInterface* table) {
    InitInterface(table);
    InitRootName(L"QELCrypt2");
    return true;
}

void CryptLogger::ErrorsOpenSSL(const qelstd::QELBasicString<char>& message) const {
    const std::string text = ErrorsOpenSSLToString(message);  // empties the queue
    if (text.empty())
        return;
    const std::wstring wide = Utils::MultiByte2WideChar(text, "UTF-8");
    if (!wide.empty())
        Error(wide.c_str());
}

// The queue is emptied in every case, even if no BIO could be created, so old errors do not turn
// up in a later report.
std::string CryptLogger::ErrorsOpenSSLToString(const std::string& message) {
    static const char kHeader[] = " openssl errors:\n";
    std::string result;
    qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    if (bio) {
        if (!message.empty())
            BIO_write(bio.get(), message.data(), static_cast<int>(message.size()));
        BIO_write(bio.get(), kHeader, sizeof kHeader - 1);
        ERR_print_errors(bio.get());  // takes the thread's errors off the queue
        // A memory BIO does not end its data with a NUL, and assign below needs one to find the
        // end.
        BIO_write(bio.get(), "", 1);
        (void)BIO_flush(bio.get());
        char* data = nullptr;
        // With no message and no errors, 17 header characters and the NUL make 18, equal to sizeof
        // kHeader, so the result stays empty.
        const long size = BIO_get_mem_data(bio.get(), &data);
        // More than the fixed header and the terminator: a message or an
        // error was written.
        if (data && size > static_cast<long>(sizeof kHeader))
            result.assign(data);
    }
    ERR_clear_error();
    return result;
}

}  // namespace QELCrypt2Lib
