// The position indexes of the certificate stores.
#include "X509StoreIndex.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "QELCrypt2/CryptException.h"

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

namespace {

// SHA-1 as fetched from the default library context. X509_digest hands out
// the fingerprint it keeps when it is asked for SHA-1, which it tells by
// looking the digest's name up in the library's name registry: once for a
// fetched digest, twice (its own name, then "SHA1") for EVP_sha1(), each
// lookup under a lock and with a copy of the name. Fetched once and kept
// for the life of the process, as EVP_sha1() is. Only its name is used: the
// fingerprint is the one kept, never computed with it.
const EVP_MD* Sha1() {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
}

}  // namespace

bool FingerprintOf(const X509* cert, Fingerprint& out) {
    X509* x = const_cast<X509*>(cert);
    // The first look at the extensions computes the fingerprint; from then
    // on X509_digest with SHA-1 hands out the one kept (as X509_cmp
    // compares it, even for a certificate changed since).
    ERR_set_mark();
    const uint32_t flags = X509_get_extension_flags(x);
    unsigned int length = 0;
    const bool ok = (flags & EXFLAG_NO_FINGERPRINT) == 0 && X509_digest(x, Sha1(), out.data(), &length) == 1 &&
                    length == out.size();
    ERR_pop_to_mark();
    return ok;
}

CertificateKey CertificateKey::Of(const X509* cert) {
    CertificateKey key;
    key.present = cert != nullptr;
    key.fingerprinted = key.present && FingerprintOf(cert, key.fingerprint);
    return key;
}

Positions CertificateIndex::Slot::All() const {
    Positions all;
    all.reserve(1 + more.size());
    all.push_back(first);
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

void CertificateIndex::Add(const CertificateKey& key, size_t position) {
    if (!key.present)
        return;
    if (!key.fingerprinted) {
        m_withoutFingerprint.push_back(position);
        return;
    }
    const auto added = m_byFingerprint.try_emplace(key.fingerprint, Slot{position, {}});
    if (!added.second)
        added.first->second.more.push_back(position);
}

void CertificateIndex::Removed(size_t position) {
    for (auto it = m_byFingerprint.begin(); it != m_byFingerprint.end();) {
        Slot& slot = it->second;
        if (slot.first == position) {
            if (slot.more.empty()) {
                it = m_byFingerprint.erase(it);
                continue;
            }
            slot.first = slot.more.front();
            slot.more.erase(slot.more.begin());
        }
        if (slot.first > position)
            --slot.first;
        ShiftOut(slot.more, position);
        ++it;
    }
    ShiftOut(m_withoutFingerprint, position);
}

void CertificateIndex::Clear() {
    m_byFingerprint.clear();
    m_withoutFingerprint.clear();
}

void SubjectIndex::Add(X509* cert, size_t position) {
    if (!cert)
        return;
    const X509_NAME* name = X509_get_subject_name(cert);
    if (!name)
        return;
    // A name changed in place gets its canonical encoding on its next
    // comparison; made now, the comparisons of the lookups only read it.
    ERR_set_mark();
    i2d_X509_NAME(name, nullptr);
    ERR_pop_to_mark();
    auto it = m_map.find(name);
    if (it == m_map.end()) {
        if (X509_up_ref(cert) != 1)
            QELCrypt2Lib::CryptException::Throw(101, L"X509_up_ref()");
        Entry entry;
        entry.holder.reset(cert);
        it = m_map.emplace(name, std::move(entry)).first;
    }
    it->second.positions.push_back(position);
}

const Positions* SubjectIndex::Find(const X509_NAME* name) const {
    const auto it = m_map.find(name);
    return it == m_map.end() ? nullptr : &it->second.positions;
}

void SubjectIndex::Removed(size_t position) {
    for (auto it = m_map.begin(); it != m_map.end();) {
        ShiftOut(it->second.positions, position);
        it = it->second.positions.empty() ? m_map.erase(it) : std::next(it);
    }
}

size_t BytesHash(const unsigned char* data, size_t size) {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace QELCrypt2Privat
