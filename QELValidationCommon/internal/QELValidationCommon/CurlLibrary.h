#pragma once
// libcurl, loaded at run time: only the CRL download uses it, and its
// dependencies (TLS, IDN, HTTP/2, SSH, LDAP, Kerberos ... some thirty
// libraries) would otherwise be loaded and relocated with the library by
// every host, also one that never downloads. The first use loads the shared
// object once per process (thread-safe) and resolves the functions below;
// it stays loaded for the life of the process.
//
// The shared object is the build setting TOLVANE_LIBCURL (default
// "libcurl.so.4", found along the dynamic loader's paths as a DT_NEEDED
// entry would be). For tests the environment variable TOLVANE_LIBCURL may
// name another one by absolute path (read with secure_getenv, so set-user-id
// programs ignore it; a relative name loads nothing).
#include <curl/curl.h>

#include <string>

namespace QELValidationPrivat {

// The libcurl functions the library calls, under their libcurl names.
struct CurlFunctions {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* handle);
};

// libcurl's functions, loading it on the first call; null when it cannot be
// loaded or lacks one of them (CurlError says why; a later call does not try
// again).
const CurlFunctions* Curl();

// After Curl() gave null, why: "libcurl could not be loaded: " and the
// dynamic loader's reason, or the function that is missing. Empty otherwise.
const std::string& CurlError();

// libcurl's functions when an earlier Curl() loaded them, else null; never
// loads anything.
const CurlFunctions* CurlIfLoaded();

// Releases a libcurl easy handle (std::unique_ptr<CURL, CurlEasyCleanup>).
struct CurlEasyCleanup {
    void (*cleanup)(CURL*) = nullptr;
    void operator()(CURL* handle) const {
        if (cleanup)
            cleanup(handle);
    }
};

}  // namespace QELValidationPrivat
