// The position indexes of the certificate stores.
#include "X509StoreIndex.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace QELCrypt2Privat {

void ShiftOut(Positions& positions, size_t removed) {
    const auto first = std::lower_bound(positions.begin(), positions.end(), removed);
    auto it = first;
    if (it != positions.end() && *it == removed)
        it = positions.erase(it);
    for (; it != positions.end(); ++it)
        --*it;
}

size_t FingerprintHash::operator()(const Fingerprint& f) const noexcept {
    // The bytes of a SHA-1 digest are spread evenly already.
    size_t h = 0;
    std::memcpy(&h, f.data(), sizeof h);
    return h;
}

bool FingerprintOf(const X509* cert, Fingerprint& out) {
    X509* x = const_cast<X509*>(cert);
    // The first look at the extensions computes the fingerprint; from then
    // on X509_digest with SHA-1 hands out the one kept (as X509_cmp
    // compares it, even for a certificate changed since).
    ERR_set_mark();
    const uint32_t flags = X509_get_extension_flags(x);
    unsigned int length = 0;
    const bool ok = (flags & EXFLAG_NO_FINGERPRINT) == 0 && X509_digest(x, EVP_sha1(), out.data(), &length) == 1 &&
                    length == out.size();
    ERR_pop_to_mark();
    return ok;
}

void CertificateIndex::Add(const X509* cert, size_t position) {
    if (!cert)
        return;
    Fingerprint key;
    if (FingerprintOf(cert, key))
        m_byFingerprint.Add(key, position);
    else
        m_withoutFingerprint.push_back(position);
}

void CertificateIndex::Removed(size_t position) {
    m_byFingerprint.Removed(position);
    ShiftOut(m_withoutFingerprint, position);
}

void CertificateIndex::Clear() {
    m_byFingerprint.Clear();
    m_withoutFingerprint.clear();
}

size_t BytesHash(const unsigned char* data, size_t size) {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace QELCrypt2Privat
