// The libcurl transport of the online CRL client. libcurl is loaded when the
// first download starts (QELValidationCommon/CurlLibrary.h).
#include "QELCrypt2/X509CurlCrlClientOnline.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/Utils.h"
#include "QELValidationCommon/CurlLibrary.h"

namespace QELCrypt2Lib {
namespace {

using QELValidationPrivat::CurlFunctions;

// Both time-outs are in seconds, as CURLOPT_CONNECTTIMEOUT and CURLOPT_TIMEOUT expect. The second
// covers the whole transfer, connecting included.
const long kDefaultConnectTimeout = 5;
const long kDefaultTimeout = 60;
// 134217728 bytes, which still fits a 32-bit long.
const long kDefaultMaxSize = 128L * 1024 * 1024;
// How much of an error reply's body goes into the log.
const size_t kLoggedBodyBytes = 512;

using CurlHandle = std::unique_ptr<CURL, QELValidationPrivat::CurlEasyCleanup>;

// libcurl's global start-up is not thread-safe in every build; it runs once,
// before the first easy handle of any thread, and is never undone here (its
// own count keeps a host's curl_global_cleanup from tearing it down).
void StartCurlOnce(const CurlFunctions& curl) {
    // Threads that arrive during the first call wait until it has finished, so none can create a
    // handle too early.
    static std::once_flag once;
    std::call_once(once, [&curl] { curl.global_init(CURL_GLOBAL_DEFAULT); });
}

// The options of one download: one GET of an http:// address, no redirects
// (and none to another scheme should a caller switch them on), no signals
// (time-outs in threads), time and size limits. The values have the types
// libcurl reads for each option (long, curl_off_t, pointers).
bool SetOptions(const CurlFunctions& curl, CURL* handle, const std::string& url, const X509CurlCrlClientOnline& client,
                X509CurlCrlClientOnline::WriteTarget* target, char* errorBuffer) {
    const long connectTimeout = client.m_nConnectTimeout;
    const long timeout = client.m_nTimeout;
    curl_write_callback write = &X509CurlCrlClientOnline::write_callback;
    // libcurl copies the address, so the caller may pass a temporary string. `target` and
    // `errorBuffer` are kept as plain pointers and must outlive the transfer. After the first
    // option that fails, the `ok &&` chain sets no more.
    bool ok = curl.easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeout) == CURLE_OK;
    ok = ok && curl.easy_setopt(handle, CURLOPT_TIMEOUT, timeout) == CURLE_OK;
    ok = ok && curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
    ok = ok && curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http") == CURLE_OK;
    ok = ok && curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // This limit works on the size the server announces; a reply that announces none is stopped by
    // the count in write_callback. Zero or a negative value means no limit in both places.
    if (client.m_nMaxSize > 0)
        ok = ok && curl.easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(client.m_nMaxSize)) ==
                       CURLE_OK;
    ok = ok && curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, write) == CURLE_OK;
    ok = ok && curl.easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(target)) == CURLE_OK;
    ok = ok && curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK;
    return ok;
}

}  // namespace

X509CurlCrlClientOnline::X509CurlCrlClientOnline()
    : m_nConnectTimeout(kDefaultConnectTimeout),
      m_nTimeout(kDefaultTimeout),
      m_nMaxSize(kDefaultMaxSize),
      m_pLogger(new CryptLogger(L"X509CurlCrlClientOnline")) {}

X509CurlCrlClientOnline::~X509CurlCrlClientOnline() = default;

// Appends one chunk to the body. libcurl treats a return value other than the chunk's size as an
// error and aborts the transfer, so returning 0 is how this callback refuses data.
size_t X509CurlCrlClientOnline::write_callback(char* data, size_t size, size_t count, void* target) {
    auto* to = static_cast<WriteTarget*>(target);
    if (!to || !to->body)
        return 0;
    // Keeps size * count from wrapping; the test for zero protects the division.
    if (count != 0 && size > SIZE_MAX / count)
        return 0;
    const size_t bytes = size * count;
    // The first comparison keeps `limit - bytes` from wrapping below zero. With limit 100 and 90
    // bytes stored, a chunk of 10 is taken (90 > 90 is false) and one of 11 is refused (90 > 89).
    if (bytes > to->limit || to->body->GetSize() > to->limit - bytes) {
        to->exceeded = true;
        return 0;
    }
    auto& storage = to->body->GetVector();
    storage.insert(storage.end(), reinterpret_cast<const unsigned char*>(data),
                   reinterpret_cast<const unsigned char*>(data) + bytes);
    return bytes;
}

// Returns only after a 200 reply, with the body in `out`; every other outcome throws. Errors
// before the handle exists leave `out` untouched, and from RemoveAll on a throw leaves it empty.
void X509CurlCrlClientOnline::GetCrlEncoded(const wchar_t* url, qelstd::QELArray<unsigned char>& out) const {
    if (!url || !*url) {
        m_pLogger->Error(L"Server address not set");
        CryptException::Throw(102, L"");
    }
    // Both branches throw, so a client set to use a proxy never falls back to a direct request.
    if (m_bUseProxy) {
        if (!m_strProxyAddress.empty())
            CryptException::Throw(180, L"");
        m_pLogger->Error(L"UseProxy set true, but proxy server address not set");
        CryptException::Throw(102, L"");
    }
    const CurlFunctions* functions = QELValidationPrivat::Curl();
    if (!functions) {
        const std::wstring reason = Utils::MultiByte2WideChar(QELValidationPrivat::CurlError(), "UTF-8");
        m_pLogger->Error(reason.c_str());
        CryptException::Throw(101, reason);
    }
    const CurlFunctions& libcurl = *functions;
    StartCurlOnce(libcurl);
    // Declared before the handle and so destroyed after it, because libcurl may write to the
    // buffer for as long as the handle lives.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // The deleter carries the cleanup function of the loaded library, so the handle is released on
    // each throw below as well.
    const CurlHandle curl(libcurl.easy_init(), {libcurl.easy_cleanup});
    if (!curl) {
        m_pLogger->Error(L"CURL init failed");
        CryptException::Throw(101, L"");
    }
    out.RemoveAll();
    // `limit` is unsigned, so a setting of zero or less becomes SIZE_MAX here instead of being
    // cast.
    WriteTarget target{&out, m_nMaxSize > 0 ? static_cast<size_t>(m_nMaxSize) : SIZE_MAX, false};
    if (!SetOptions(libcurl, curl.get(), Utils::WideChar2String(url, false), *this, &target, errorBuffer)) {
        m_pLogger->Error(L"CURL init failed");
        CryptException::Throw(101, L"");
    }
    m_pLogger->DebugFormat(L"URL: %ls", url);

    const CURLcode result = libcurl.easy_perform(curl.get());
    if (result != CURLE_OK) {
        // Part of the body may have arrived before the failure, and the caller must not parse it.
        out.RemoveAll();
        m_pLogger->ErrorFormat(L"HTTP request failed. Result code=%d. Message=%ls", static_cast<int>(result),
                               Utils::MultiByte2WideChar(errorBuffer, 0, "UTF-8").c_str());
        // When write_callback stops the transfer, libcurl reports a write error, so the flag is
        // what tells an oversized reply from other failures.
        if (target.exceeded || result == CURLE_FILESIZE_EXCEEDED)
            m_pLogger->ErrorFormat(L"The reply is larger than %ld bytes (URL=%ls)", m_nMaxSize, url);
        CryptException::Throw(result == CURLE_OPERATION_TIMEDOUT ? 503 : 500, L"");
    }
    m_pLogger->Debug(L"HTTP request succesful.");
    long status = 0;
    // easy_perform also succeeds for HTTP error replies, so the status has to be read separately.
    // Redirects are not followed, so a 302 ends up here as well and is reported as an error.
    libcurl.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 200)
        return;
    if (status == 0) {
        out.RemoveAll();
        m_pLogger->ErrorFormat(L"Can't get HTTP status code from reply (URL=%ls)", url);
        CryptException::Throw(500, L"Can't get HTTP status code from reply");
    }
    m_pLogger->ErrorFormat(L"Server HTTP reply contains HTTP status code %ld (URL=%ls)", status, url);
    std::string body;
    // The text must be copied before RemoveAll empties `out`; at most 512 bytes reach the log.
    if (!out.IsEmpty())
        body.assign(reinterpret_cast<const char*>(out.GetData()), std::min(out.GetSize(), kLoggedBodyBytes));
    m_pLogger->Error((L"HTTP body: " + Utils::MultiByte2WideChar(body, "UTF-8")).c_str());
    out.RemoveAll();
    // These are CryptException numbers, not HTTP codes: HTTP 503 gives 501, any other status such
    // as 404 gives 502, and 503 is used above for a time-out.
    CryptException::Throw(status == 503 ? 501 : 502, L"");
}

}  // namespace QELCrypt2Lib
