/*
 * Answers a request for a certificate from earlier parses of the same bytes, calling the parser on
 * a miss; Kept holds the deque in order of use, so eviction at the front hits the entry unused
 * longest.
 */
#include "Certificate/ParsedCertificates.h"

#include <utility>

namespace TolvanePrivat {

using QELCrypt2Lib::X509Certificate;

X509Certificate ParsedCertificates::FromPem(const char* pem) {
    // A null text is the parser's to refuse.
    if (!pem)
        return X509Certificate(pem);
    return Kept(true, pem);
}

X509Certificate ParsedCertificates::FromDer(const unsigned char* der, size_t size) {
    if (!der)
        return X509Certificate(der, static_cast<long>(size));
    return Kept(false, std::string(reinterpret_cast<const char*>(der), size));
}

X509Certificate ParsedCertificates::Kept(bool pem, std::string bytes) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        // The format is part of the key: equal bytes given as PEM and as DER are two entries.
        if (it->pem != pem || it->bytes != bytes)
            continue;
        // Taken first, because the move below empties the entry and erase invalidates `it`.
        X509Certificate shared(it->certificate, false);
        // The latest use goes last: the oldest parse is the first to go.
        Entry entry = std::move(*it);
        m_entries.erase(it);
        m_entries.push_back(std::move(entry));
        return shared;
    }
    X509Certificate parsed =
        pem ? X509Certificate(bytes.c_str())
            : X509Certificate(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()));
    // Reached after a successful parse, so a failing input evicts nothing.
    if (m_entries.size() == kCapacity)
        m_entries.pop_front();
    m_entries.push_back(Entry{pem, std::move(bytes), X509Certificate(parsed, false)});
    return parsed;
}

}  // namespace TolvanePrivat
