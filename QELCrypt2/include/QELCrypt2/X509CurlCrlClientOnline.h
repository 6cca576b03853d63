#pragma once
// The CRL download client: the online client of X509CrlClient.h with a
// libcurl transport. One plain HTTP GET of an "http://" distribution point
// (RFC 5280, 4.2.1.13: the address of one DER CRL), no redirects followed,
// no other scheme accepted (also not as a redirect target), bounded in time
// and size by the settings below.
//
//   X509CurlCrlClientOnline download;
//   download.m_nTimeout = 20;                  // seconds for the whole transfer
//   X509Crl crl = download.GetCrl(cert);       // empty when no point gave a CRL
//
// Transfer failures are CryptException 500 (communication), 501 (HTTP 503),
// 502 (any other HTTP status but 200, redirects included), 503 (connect or
// total time-out); GetCrl turns them into an empty CRL with a warning line.
// libcurl's global start-up runs once per process, before the first
// download; each download has an easy handle of its own, so separate client
// objects may download on separate threads.
#include <cstddef>
#include <memory>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509CrlClient.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class CryptLogger;

class QELCRYPT2_EXPORT X509CurlCrlClientOnline : public X509CrlClientOnline {
public:
    // Where write_callback puts a body: the array, the most bytes it may
    // hold, and whether a write went beyond that.
    struct WriteTarget {
        qelstd::QELArray<unsigned char>* body;
        size_t limit;
        bool exceeded;
    };

    // Connect time-out 5 s, total time-out 60 s, size limit 128 MiB.
    X509CurlCrlClientOnline();
    ~X509CurlCrlClientOnline() override;

    // Downloads `url` into `out` (replaced; empty after a failure). A null or
    // empty URL: 102 (error line "Server address not set"); m_bUseProxy with
    // an address: 180, without: 102; no easy handle: 101. A body beyond
    // m_nMaxSize ends the transfer with 500. An empty body with status 200 is
    // no failure.
    void GetCrlEncoded(const wchar_t* url, qelstd::QELArray<unsigned char>& out) const override;

    // libcurl's write function: appends the size * count bytes to the
    // WriteTarget that `target` points to and returns their number; 0 (the
    // transfer ends with a write error) for a null target or when the body
    // would grow beyond the target's limit.
    static size_t write_callback(char* data, size_t size, size_t count, void* target);

    // Settings; the owner may change them before a download.
    long m_nConnectTimeout;  // seconds for connecting; 0: libcurl's default (300)
    long m_nTimeout;         // seconds for the whole transfer; 0: no limit
    long m_nMaxSize;         // bytes of body; 0 or less: no limit

private:
    std::unique_ptr<CryptLogger> m_pLogger;
};

}  // namespace QELCrypt2Lib
