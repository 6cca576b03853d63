/*
 * Builds the byte images of a card's object records and key files, and puts a key pair from a PEM
 * file onto a software card. The record builders share one scheme: HeaderBytes writes tags 01 to
 * 07, the builder appends its own from 10 up, and Enveloped wraps the result. PersonaliseKeyPair
 * turns the loaded key into a public file and a PKCS#8 private file, finds or makes the folder and
 * stores them there.
 */
#include "tolvane_testing/StarcosObjects.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "qel_openssl/qel_owners.hpp"

namespace tolvane_testing {
namespace {

constexpr uint16_t kDataDf = 0x3F20;
constexpr uint16_t kApplicationDf = 0x3F50;
constexpr uint16_t kEsignDf = 0x0604;

// Kinds whose data DF lies below the application DF; for the others it is addressed directly.
bool Esign(StarcosKind kind) {
    return kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37;
}

// The length is a single byte, so a value may have at most 255 bytes; longer ones need PutBer.
void Put(Bytes& out, unsigned char tag, const Bytes& value) {
    out.push_back(tag);
    out.push_back(static_cast<unsigned char>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// Big-endian, with `width` at most 4. Be(0x0102, 4) gives 00 00 01 02; a narrower width drops the
// high bytes.
Bytes Be(unsigned int value, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return out;
}

// Longer text is cut to `width`, so the field keeps its fixed size either way.
Bytes Padded(const std::string& text, size_t width) {
    Bytes out(text.begin(), text.end());
    out.resize(width, ' ');
    return out;
}

Bytes HeaderBytes(StarcosKind kind, const StarcosHeader& header) {
    const bool short30 = kind == StarcosKind::Starcos30;
    Bytes out;
    Put(out, 0x01, Padded(header.label, short30 ? 40 : 80));
    Put(out, 0x02, Be(header.objectId, 4));
    // The 0x200 bit, by which the key records choose their EC tags, fits only into the two bytes
    // of Starcos37.
    Put(out, 0x03, Be(header.flags, kind == StarcosKind::Starcos37 ? 2 : 1));
    Put(out, 0x04, Bytes(header.date.begin(), header.date.end()));
    Put(out, 0x05, {header.authId});
    Put(out, 0x06, Be(header.containerId, 4));
    if (!short30)
        Put(out, 0x07, Bytes(33, 0));
    return out;
}

// One length byte again, so header and fields together must stay within 255 bytes.
Bytes Enveloped(const Bytes& content) {
    Bytes out{0x01, static_cast<unsigned char>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// BER length (ISO/IEC 7816-4 5.2.2): one byte below 128, else 81 or 82.
void PutBer(Bytes& out, const Bytes& tag, const Bytes& value) {
    out.insert(out.end(), tag.begin(), tag.end());
    const size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), value.begin(), value.end());
}

qelssl::Owner<EVP_PKEY> LoadKey(const std::string& pemPath) {
    qelssl::Owner<BIO> bio(BIO_new_file(pemPath.c_str(), "r"));
    if (!bio)
        throw std::runtime_error("StarcosObjects: cannot open " + pemPath);
    // With no callback given, OpenSSL asks for the passphrase of an encrypted PEM at the terminal,
    // so test keys should be unencrypted.
    qelssl::Owner<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        throw std::runtime_error("StarcosObjects: no private key in " + pemPath);
    return key;
}

Bytes BnParam(const EVP_PKEY* key, const char* name) {
    // A null pointer makes OpenSSL allocate the number, which then belongs to the caller.
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw))
        throw std::runtime_error(std::string("StarcosObjects: no ") + name);
    qelssl::Owner<BIGNUM> number(raw);
    // The shortest form, without leading zeros: the exponent 65537 becomes 01 00 01.
    Bytes out(static_cast<size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), out.data());
    return out;
}

Bytes PublicFile(const EVP_PKEY* key, StarcosKeyLayout layout) {
    Bytes out;
    // A P-384 point is 1 + 48 + 48 = 97 bytes, which leaves 96 for tag 86.
    if (layout == StarcosKeyLayout::EcPoint) {
        unsigned char point[200];
        size_t length = 0;
        if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) ||
            length < 1 || point[0] != 0x04)
            throw std::runtime_error("StarcosObjects: no uncompressed EC point");
        // X and Y without the 04 of the uncompressed form.
        Put(out, 0x86, Bytes(point + 1, point + length));
        // This identifier is a constant and not read from the key, so the layout suits P-384 keys
        // only.
        Put(out, 0xC1, {0x2B, 0x81, 0x04, 0x00, 0x22});
        return out;
    }
    const Bytes modulus = BnParam(key, OSSL_PKEY_PARAM_RSA_N);
    const Bytes exponent = BnParam(key, OSSL_PKEY_PARAM_RSA_E);
    if (layout == StarcosKeyLayout::PlainRsa) {
        // PutBer does not fit here, because this layout has two length bytes even for short
        // values: the exponent 65537 is written as 82 82 00 03 01 00 01.
        out = {0x81, 0x82};
        const Bytes m = Be(static_cast<unsigned int>(modulus.size()), 2);
        out.insert(out.end(), m.begin(), m.end());
        out.insert(out.end(), modulus.begin(), modulus.end());
        out.insert(out.end(), {0x82, 0x82});
        const Bytes e = Be(static_cast<unsigned int>(exponent.size()), 2);
        out.insert(out.end(), e.begin(), e.end());
        out.insert(out.end(), exponent.begin(), exponent.end());
        return out;
    }
    Bytes serial;
    PutBer(serial, {0x83}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    // Built from the inside out, since each outer length is known only once its content is
    // complete.
    Bytes inner;
    PutBer(inner, {0x81}, modulus);
    PutBer(inner, {0x82}, exponent);
    Bytes body;
    PutBer(body, {0xB6}, serial);
    PutBer(body, {0x7F, 0x49}, inner);
    PutBer(body, {0xC0}, {0x01});
    // The card's signature over the object; nobody checks it here.
    PutBer(body, {0x9E}, Bytes(modulus.size(), 0x5A));
    PutBer(out, {0xA8}, body);
    return out;
}

// The result is an unencrypted private key. OpenSSL's buffer is wiped before it is freed; wiping
// the returned copy is up to the caller.
Bytes Pkcs8(EVP_PKEY* key) {
    qelssl::Owner<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    unsigned char* der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    if (length <= 0)
        throw std::runtime_error("StarcosObjects: no PKCS#8 form");
    Bytes out(der, der + length);
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    return out;
}

}  // namespace

Bytes StarcosContainerRecordBytes(StarcosKind kind, const StarcosHeader& header, unsigned char objectType) {
    Bytes content = HeaderBytes(kind, header);
    Put(content, 0x10, {objectType});
    return Enveloped(content);
}

Bytes StarcosPublicKeyRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int setId,
                                  unsigned int keyLength, unsigned char param) {
    // EC keys use other tags for the same fields: 15 and 16 in place of 13 and 14.
    const bool ec = (header.flags & 0x200) != 0;
    Bytes content = HeaderBytes(kind, header);
    Put(content, 0x10, path);
    Put(content, 0x11, Be(setId, 4));
    Put(content, ec ? 0x15 : 0x13, Be(keyLength, 2));
    Put(content, ec ? 0x16 : 0x14, {param});
    return Enveloped(content);
}

Bytes StarcosPrivateKeyRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int setId,
                                   unsigned int keyLength, unsigned char curve) {
    // The length moves from tag 12 to 13 for EC, and `curve` is used only there; RSA records leave
    // it out.
    const bool ec = (header.flags & 0x200) != 0;
    Bytes content = HeaderBytes(kind, header);
    Put(content, 0x10, path);
    Put(content, 0x11, Be(setId, 4));
    Put(content, ec ? 0x13 : 0x12, Be(keyLength, 2));
    if (ec)
        Put(content, 0x14, {curve});
    return Enveloped(content);
}

Bytes StarcosCertificateRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int size,
                                    unsigned int setId) {
    Bytes content = HeaderBytes(kind, header);
    Put(content, 0x10, path);
    Put(content, 0x11, {0x00});
    Put(content, 0x12, Be(size, 4));
    // The set ID is under tag 13 here, but under 11 in the two key records.
    Put(content, 0x13, Be(setId, 4));
    return Enveloped(content);
}

Bytes StarcosFileStorageRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int size,
                                    const std::string& name) {
    Bytes content = HeaderBytes(kind, header);
    Put(content, 0x10, path);
    Put(content, 0x11, Be(size, 4));
    // Starcos30 records carry no name, so `name` is ignored for that kind.
    if (kind != StarcosKind::Starcos30)
        Put(content, 0x15, Padded(name, 40));
    return Enveloped(content);
}

// Two plain records without the envelope: object ID 5 gives 01 02 00 05, and set ID 7 gives 02 04
// 00 00 00 07.
void SeedStarcosCounters(IsoCard& card, uint16_t nextObjectId, uint32_t nextSetId) {
    Bytes objectId;
    Bytes setId;
    Put(objectId, 0x01, Be(nextObjectId, 2));
    Put(setId, 0x02, Be(nextSetId, 4));
    card.SetRecords(0x5640, {objectId, setId});
}

Bytes StarcosPublicKeyFile(const std::string& pemPath, StarcosKeyLayout layout) {
    // The temporary owner lives until the full expression ends, so the raw pointer stays valid
    // throughout PublicFile.
    return PublicFile(LoadKey(pemPath).get(), layout);
}

// Both files are built before the card is touched, so an unreadable key or an unsuitable layout
// throws with the card unchanged. The public file is returned even when it is not stored.
Bytes PersonaliseKeyPair(IsoCard& card, StarcosKind kind, const std::string& pemPath,
                         const StarcosKeyPairFiles& files) {
    qelssl::Owner<EVP_PKEY> key = LoadKey(pemPath);
    const Bytes publicFile = PublicFile(key.get(), files.layout);
    Bytes privateFile = Pkcs8(key.get());
    std::vector<uint16_t> folder{kEsignDf};
    if (!files.esign) {
        // A new key DF in the data DF of the kind: 3F00/3F20, or
        // 3F00/3F50/3F20.
        folder = Esign(kind) ? std::vector<uint16_t>{kApplicationDf, kDataDf} : std::vector<uint16_t>{kDataDf};
        // Checked before AddDf, so that a card without the data DF fails with a clear message.
        if (!card.ExistsAt(folder))
            throw std::runtime_error("StarcosObjects: the card has no data DF");
        card.AddDf(kDataDf, files.keyDf, {});
        folder.push_back(files.keyDf);
    }
    // The slot's EFs exist from the profile's layout; a key DF's are new.
    const auto put = [&card, &folder](uint16_t id, const Bytes& content) {
        std::vector<uint16_t> path = folder;
        path.push_back(id);
        if (card.ExistsAt(path))
            card.SetContentAt(path, content);
        else
            card.AddTransparent(folder.back(), id, content);
    };
    // An ID of 0 means that this half of the pair is not stored.
    if (files.publicEf)
        put(files.publicEf, publicFile);
    if (files.privateEf)
        put(files.privateEf, privateFile);
    // The private key is wiped from this buffer, so it must not be used after this point.
    OPENSSL_cleanse(privateFile.data(), privateFile.size());
    return publicFile;
}

}  // namespace tolvane_testing
