/*
 * Encodes the objects a STARCOS test card stores: the tag-length-value records for containers,
 * keys, certificates and files, the id counters, and key files made from a PEM key. Each record
 * builder starts with HeaderBytes(), appends its own fields and wraps the result with Enveloped();
 * the card kind decides field widths and which fields exist. PersonaliseKeyPair() instead works on
 * an `IsoCard`, writing a key pair into the eSign DF or a new key DF.
 */
#include "tolvane_testing/cards/StarcosObjects.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "cards/CardKeyFiles.h"
#include "qel_openssl/qel_owners.hpp"

namespace tolvane_testing {
namespace {

constexpr uint16_t kDataDf = 0x3F20;
constexpr uint16_t kApplicationDf = 0x3F50;
constexpr uint16_t kEsignDf = 0x0604;

bool Esign(StarcosKind kind) {
    return kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37;
}

// The length is one byte, so a value may have 255 bytes at most.
void Put(Bytes& out, unsigned char tag, const Bytes& value) {
    out.push_back(tag);
    out.push_back(static_cast<unsigned char>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// Big-endian: Be(0x0E01, 4) gives 00 00 0E 01, and a smaller width drops the high bytes. `width`
// may not exceed 4, since shifting a 32-bit value by 32 or more is undefined.
Bytes Be(unsigned int value, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return out;
}

// Works both ways: short text is filled with spaces, longer text is cut at `width`.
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
    // Only 3.7 has two bytes for the flags. The bit 0x200 that marks an EC key is therefore lost
    // from the header of the other kinds: 0x292 is stored as 02 92 or as 92.
    Put(out, 0x03, Be(header.flags, kind == StarcosKind::Starcos37 ? 2 : 1));
    Put(out, 0x04, Bytes(header.date.begin(), header.date.end()));
    Put(out, 0x05, {header.authId});
    Put(out, 0x06, Be(header.containerId, 4));
    if (!short30)
        Put(out, 0x07, Bytes(33, 0));
    return out;
}

// The one-byte length limits the content to 255 bytes. The largest record, a file storage in 3.7,
// has 188 bytes besides its date and path, which leaves 67 for those two.
Bytes Enveloped(const Bytes& content) {
    Bytes out{0x01, static_cast<unsigned char>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The serial number in the export data objects of personalised keys.
const Bytes kPersonalisedSerial{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

Bytes PublicFile(const EVP_PKEY* key, StarcosKeyLayout layout) {
    // An EC key goes with the EcPoint layout and no other, and that layout with no other key; a
    // mismatch throws before anything is encoded.
    if (EVP_PKEY_is_a(key, "EC") != (layout == StarcosKeyLayout::EcPoint))
        throw std::runtime_error("StarcosObjects: the key does not fit the layout");
    // The card's signature over the export data object; nobody checks it
    // here (a filler of the modulus' size).
    const auto filler = [key](const Bytes&) { return Bytes(static_cast<size_t>(EVP_PKEY_get_size(key)), 0x5A); };
    const Bytes file = layout == StarcosKeyLayout::ExportDataObject
                           ? ExportDataObjectFile(key, kPersonalisedSerial, filler)
                           : PlainPublicKeyFile(key);
    if (file.empty())
        throw std::runtime_error("StarcosObjects: the key does not give its public parts");
    return file;
}

}  // namespace

Bytes StarcosContainerRecordBytes(StarcosKind kind, const StarcosHeader& header, unsigned char objectType) {
    Bytes content = HeaderBytes(kind, header);
    Put(content, 0x10, {objectType});
    return Enveloped(content);
}

Bytes StarcosPublicKeyRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int setId,
                                  unsigned int keyLength, unsigned char param) {
    // Read from the caller's flags, not from the encoded header, so the EC tags 15 and 16 are
    // chosen even where the header has room for one flag byte.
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
    // An EC key moves the length to tag 13 and adds its curve as 14; otherwise `curve` is ignored.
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
    Put(content, 0x13, Be(setId, 4));
    return Enveloped(content);
}

Bytes StarcosFileStorageRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int size,
                                    const std::string& name) {
    Bytes content = HeaderBytes(kind, header);
    Put(content, 0x10, path);
    Put(content, 0x11, Be(size, 4));
    // 3.0 records carry no name, so the argument has no effect there.
    if (kind != StarcosKind::Starcos30)
        Put(content, 0x15, Padded(name, 40));
    return Enveloped(content);
}

// The two counters are separate records without the envelope: a next object id of 5 is stored as
// 01 02 00 05, the set id under tag 02 with four bytes.
void SeedStarcosCounters(IsoCard& card, uint16_t nextObjectId, uint32_t nextSetId) {
    Bytes objectId;
    Bytes setId;
    Put(objectId, 0x01, Be(nextObjectId, 2));
    Put(setId, 0x02, Be(nextSetId, 4));
    card.SetRecords(kStarcosCounterRecords, {objectId, setId});
}

Bytes StarcosPublicKeyFile(const std::string& pemPath, StarcosKeyLayout layout) {
    // The temporary owner lives until the end of the full expression, so the raw pointer stays
    // valid while PublicFile() runs.
    return PublicFile(LoadPrivateKeyPem(pemPath).get(), layout);
}

// Loads the key and encodes both files before it touches the card, so an unusable key changes
// nothing there. The public file is returned even when `publicEf` is 0 and it is not written.
Bytes PersonaliseKeyPair(IsoCard& card, StarcosKind kind, const std::string& pemPath,
                         const StarcosKeyPairFiles& files) {
    qelssl::Owner<EVP_PKEY> key = LoadPrivateKeyPem(pemPath);
    const Bytes publicFile = PublicFile(key.get(), files.layout);
    Bytes privateFile = Pkcs8PrivateKeyFile(key.get());
    std::vector<uint16_t> folder{kEsignDf};
    if (!files.esign) {
        // A new key DF in the data DF of the kind: 3F00/3F20, or
        // 3F00/3F50/3F20.
        folder = Esign(kind) ? std::vector<uint16_t>{kApplicationDf, kDataDf} : std::vector<uint16_t>{kDataDf};
        // Checked before AddDf(), so a card without the data DF is left as it was.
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
    // An id of 0 means that this file is not wanted.
    if (files.publicEf)
        put(files.publicEf, publicFile);
    if (files.privateEf)
        put(files.privateEf, privateFile);
    // Wipes the local copy of the private key, which has to wait until put() has used it.
    OPENSSL_cleanse(privateFile.data(), privateFile.size());
    return publicFile;
}

}  // namespace tolvane_testing
