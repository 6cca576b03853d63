#pragma once
// Certificates parsed before, kept by the bytes they were parsed from (a PEM
// text or the DER): the same bytes always give the same certificate, so a
// kept parse never goes stale. Decoding a certificate is the dear part of
// reading one under OpenSSL 3.0 (each decode builds a public-key decoder),
// and a host names the same few certificates request after request.
//
// The latest kCapacity parses are kept, the oldest goes first. One cache per
// process (ParsedCertificateCache), owned with the provider manager and used
// under the same rule: from one thread at a time.
#include <cstddef>
#include <deque>
#include <string>

#include "QELCrypt2/X509Certificate.h"

namespace TolvanePrivat {

class ParsedCertificates {
public:
    static constexpr size_t kCapacity = 16;

    // A certificate that shares the parse of these bytes (X509Certificate's
    // sharing copy), parsed now when none is kept. The parser's exceptions
    // pass; a text or DER that does not parse is not kept.
    QELCrypt2Lib::X509Certificate FromPem(const char* pem);
    QELCrypt2Lib::X509Certificate FromDer(const unsigned char* der, size_t size);
    void Clear() { m_entries.clear(); }

private:
    struct Entry {
        bool pem;
        std::string bytes;
        QELCrypt2Lib::X509Certificate certificate;
    };

    QELCrypt2Lib::X509Certificate Kept(bool pem, std::string bytes);

    std::deque<Entry> m_entries;  // the latest last
};

// The process's cache (ProviderManager.cpp).
ParsedCertificates& ParsedCertificateCache();

}  // namespace TolvanePrivat
