#pragma once
// What the certificate stores keep beside their lists so that a lookup does
// not walk them, and the OpenSSL objects a memory store keeps for chain
// building.
//
// The indexes hold item positions under a key: the SHA-1 fingerprint that
// OpenSSL keeps of a certificate's encoding (the key X509_cmp compares
// first), a hash of another encoding, a subject name in X509_NAME_cmp's
// order, a subject key identifier. Every lookup through them answers as the
// walk over the list did: among the positions whose key fits, the first one
// in list order whose item matches by the list's own equality.
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {
class X509Store;
}

namespace QELCrypt2Privat {

// Positions in a list, ascending.
using Positions = std::vector<size_t>;

// The item at `removed` left the list and the later ones moved up by one.
void ShiftOut(Positions& positions, size_t removed);

// The first position of `a` and `b` together (either may be null), in
// ascending order, for which `match` holds. `match` may throw: the walk
// over the list met the same item at the same point.
template <class Match>
std::optional<size_t> FirstOf(const Positions* a, const Positions* b, Match match) {
    static const Positions kNone;
    const Positions& x = a ? *a : kNone;
    const Positions& y = b ? *b : kNone;
    size_t i = 0;
    size_t j = 0;
    while (i < x.size() || j < y.size()) {
        const bool fromX = j >= y.size() || (i < x.size() && x[i] < y[j]);
        const size_t position = fromX ? x[i++] : y[j++];
        if (match(position))
            return position;
    }
    return std::nullopt;
}

// Positions by key; `Map` is a std::map or std::unordered_map from the key
// to Positions. Positions are added in ascending order (items are appended
// to their list).
template <class Map>
class PositionIndex {
public:
    using Key = typename Map::key_type;

    void Add(const Key& key, size_t position) { m_map[key].push_back(position); }
    // Null when no item has the key.
    const Positions* Find(const Key& key) const {
        const auto it = m_map.find(key);
        return it == m_map.end() ? nullptr : &it->second;
    }
    void Removed(size_t position) {
        for (auto it = m_map.begin(); it != m_map.end();) {
            ShiftOut(it->second, position);
            it = it->second.empty() ? m_map.erase(it) : std::next(it);
        }
    }
    void Clear() { m_map.clear(); }

private:
    Map m_map;
};

// ---- certificates by fingerprint ----------------------------------------------------------

using Fingerprint = std::array<unsigned char, 20>;

struct FingerprintHash {
    size_t operator()(const Fingerprint& f) const noexcept;
};

// The SHA-1 fingerprint OpenSSL keeps of the certificate's encoding (made
// when it first looks at the certificate's extensions, as X509_cmp does);
// false when it has none (X509_cmp then compares the encodings alone).
// OpenSSL's error queue is left as it was.
bool FingerprintOf(const X509* cert, Fingerprint& out);

// What a CertificateIndex files a certificate under. Taking it costs a
// name lookup in OpenSSL's digest registry and a pass over the error
// queue; a caller that looks a certificate up and then adds it takes it
// once and hands it to both.
struct CertificateKey {
    bool present = false;        // false for a null certificate
    bool fingerprinted = false;  // false when it has no fingerprint
    Fingerprint fingerprint{};

    static CertificateKey Of(const X509* cert);
};

// Positions of certificates by fingerprint. X509_cmp finds two
// certificates with fingerprints equal only when the fingerprints are
// equal; a certificate without fingerprint is a candidate for every lookup,
// and a lookup for one considers every position.
class CertificateIndex {
public:
    // A null certificate (an empty certificate object) equals none and is
    // not indexed.
    void Add(const X509* cert, size_t position) { Add(CertificateKey::Of(cert), position); }
    void Add(const CertificateKey& key, size_t position);
    // The first of `count` positions whose certificate `equal` finds equal
    // to `cert` (X509_cmp's equality).
    template <class Equal>
    std::optional<size_t> First(const X509* cert, size_t count, Equal equal) const {
        return First(CertificateKey::Of(cert), count, equal);
    }
    template <class Equal>
    std::optional<size_t> First(const CertificateKey& key, size_t count, Equal equal) const {
        if (!key.present)
            return std::nullopt;
        if (!key.fingerprinted) {
            for (size_t i = 0; i < count; ++i) {
                if (equal(i))
                    return i;
            }
            return std::nullopt;
        }
        const auto it = m_byFingerprint.find(key.fingerprint);
        if (it == m_byFingerprint.end())
            return FirstOf(nullptr, &m_withoutFingerprint, equal);
        const Slot& slot = it->second;
        if (slot.more.empty() && m_withoutFingerprint.empty()) {
            if (equal(slot.first))
                return slot.first;
            return std::nullopt;
        }
        const Positions all = slot.All();
        return FirstOf(&all, &m_withoutFingerprint, equal);
    }
    void Removed(size_t position);
    void Clear();

private:
    // The positions of one fingerprint. Nearly every fingerprint belongs to
    // one certificate: its position is kept in the table's node, and only
    // the positions of further equal ones take an allocation of their own.
    struct Slot {
        size_t first;
        Positions more;  // ascending, after `first`

        Positions All() const;
    };
    std::unordered_map<Fingerprint, Slot, FingerprintHash> m_byFingerprint;
    Positions m_withoutFingerprint;
};

// ---- other keys ------------------------------------------------------------------------

// A hash of bytes (an encoding, a hash value, a key identifier).
size_t BytesHash(const unsigned char* data, size_t size);

struct IdentityHash {
    size_t operator()(size_t h) const noexcept { return h; }
};
using HashIndex = PositionIndex<std::unordered_map<size_t, Positions, IdentityHash>>;

// X509_NAME_cmp's order: by the length, then the bytes, of the canonical
// encoding; names it finds equal are one key.
struct NameOrder {
    bool operator()(const X509_NAME* a, const X509_NAME* b) const { return X509_NAME_cmp(a, b) < 0; }
};

// Positions of certificates by subject name, in X509_NAME_cmp's order.
// Each key is the name of a certificate the index holds a reference to, so
// it outlives the removal of that certificate from the list.
class SubjectIndex {
public:
    // A null certificate has no name and is not indexed.
    void Add(X509* cert, size_t position);
    // Null when no certificate has the name.
    const Positions* Find(const X509_NAME* name) const;
    void Removed(size_t position);
    void Clear() { m_map.clear(); }

private:
    struct Entry {
        qelssl::Owner<X509> holder;
        Positions positions;
    };
    std::map<const X509_NAME*, Entry, NameOrder> m_map;
};

// X509_CRL_match's order: by the SHA-1 fingerprint OpenSSL keeps of a
// CRL's encoding. Only for CRLs that have one (X509_CRL_match of such a
// CRL with itself is 0); a CRL without one equals no CRL.
struct CrlOrder {
    bool operator()(const X509_CRL* a, const X509_CRL* b) const { return X509_CRL_match(a, b) < 0; }
};

// ---- what a chain build hands OpenSSL ------------------------------------------------------

// The OpenSSL objects a chain build takes from a store: for the trust store
// an X509_STORE of its certificates and the list of them, for the extra
// store the list. Never changed once made: a build that needs to take
// certificates away copies the list first.
struct ChainObjects {
    qelssl::Owner<X509_STORE> store;        // null for the extra store
    std::shared_ptr<STACK_OF(X509)> certs;  // null when the store holds no certificate
};

enum class ChainUse { Trust = 0, Extra = 1 };

class StoreAccess {
public:
    // The chain objects of `store` for `use`. A memory store of its own
    // class (whose listing is its list) keeps those that `make` made until
    // its certificates change, and hands them to every build meanwhile,
    // also to builds on other threads (they are made under the store's
    // lock). Any other store has them made by `make` for every build.
    // `made` tells whether `make` ran; its exceptions pass through, and
    // nothing is kept then.
    static std::shared_ptr<const ChainObjects> ChainObjectsOf(QELCrypt2Lib::X509Store& store, ChainUse use,
                                                              const std::function<ChainObjects()>& make, bool& made);
};

}  // namespace QELCrypt2Privat
