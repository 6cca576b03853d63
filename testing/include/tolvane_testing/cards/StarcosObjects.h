#pragma once
// Objects on the software card's Starcos profiles as a card's
// personalisation leaves them, written from the stored record layout and
// the key-file layouts alone (no card-core code): metadata records as
// bytes, and key pairs made with `openssl genpkey` put into their files.
//
// Stored layout: every object is a one-byte tag, a one-byte length and the
// value; a record is 01, the length of the rest, the common header (01
// label blank-padded to 40 bytes on 3.0 and 80 elsewhere, 02 object id, 03
// flags in 1 byte or 2 on 3.7, 04 the 14-digit date, 05 auth id, 06
// container id, 07 a 33-byte ID except on 3.0) and the kind's own objects.
#include <cstdint>
#include <string>
#include <vector>

#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace tolvane_testing {

struct StarcosHeader {
    std::string label;
    unsigned int objectId = 0;
    unsigned int flags = 0;
    unsigned int containerId = 0;
    std::string date = "01022024101112";
    unsigned char authId = 1;
};

// The metadata record files of every kind, in the metadata DF 3F10 (below
// the MF on 3.0 and 3.5, below the application DF 3F50 on the eSign kinds).
constexpr uint16_t kStarcosCertificateRecords = 0x5630;
constexpr uint16_t kStarcosCounterRecords = 0x5640;
constexpr uint16_t kStarcosContainerRecords = 0x5650;
constexpr uint16_t kStarcosFileStorageRecords = 0x5670;
constexpr uint16_t kStarcosPublicKeyRecords = 0x5680;
constexpr uint16_t kStarcosPrivateKeyRecords = 0x5690;
// A record whose object was deleted: the card classes write a single 00.
inline const Bytes kStarcosEmptyRecord{0x00};

// The records of the metadata files (5650, 5680, 5690, 5670).
Bytes StarcosContainerRecordBytes(StarcosKind kind, const StarcosHeader& header, unsigned char objectType = 1);
// `path`: 6 bytes for a public key, 4 for a private key. RSA keys store the
// modulus length (13, 2 bytes) and the exponent length (14); EC keys (flag
// 0x200) the point length (15) and the curve id (16). A private key stores
// its key length (12, or 13 and the curve 14 for EC).
Bytes StarcosPublicKeyRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int setId,
                                  unsigned int keyLength, unsigned char param);
Bytes StarcosPrivateKeyRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int setId,
                                   unsigned int keyLength, unsigned char curve = 0);
// Path (10, 4 bytes), a reserved byte (11), size (12, 4 bytes) and the
// key-pair/certificate set (13, 4 bytes).
Bytes StarcosCertificateRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int size,
                                    unsigned int setId);
// Path (10), size (11, 4 bytes), and the 40-byte name (15) except on 3.0.
Bytes StarcosFileStorageRecordBytes(StarcosKind kind, const StarcosHeader& header, const Bytes& path, unsigned int size,
                                    const std::string& name);

// The id counters (5640) as a personalised card holds them: record 1 the
// next object id (tag 01, 2 bytes), record 2 the next key-pair/certificate
// set id (tag 02, 4 bytes).
void SeedStarcosCounters(IsoCard& card, uint16_t nextObjectId = 0x0200, uint32_t nextSetId = 1);

// How the public-key file of a key pair holds the key.
enum class StarcosKeyLayout {
    PlainRsa,          // 81 82 mod-length modulus 82 82 exp-length exponent
    ExportDataObject,  // A8 { B6 {83 serial} 7F49 {81 modulus 82 exponent} C0 gen 9E signature }
    EcPoint,           // 86 length point (X and Y, no 04) C1 05 curve OID
};

struct StarcosKeyPairFiles {
    // A key pair of the application: the key DF id (low 16 bits of the
    // private key's object id) under the data DF; an eSign key: the
    // slot's public-key and private-key EF ids in 3F00/0604 (0 keeps the
    // slot empty of that half).
    uint16_t keyDf = 0;
    bool esign = false;
    uint16_t publicEf = 0x0E01;
    uint16_t privateEf = 0x0F01;
    StarcosKeyLayout layout = StarcosKeyLayout::PlainRsa;
};

// Puts the key of the PEM file `pemPath` (a private key from `openssl
// genpkey`, RSA or P-384) into its files: the key DF (3F00/3F20/keyDf on
// 3.0 and 3.5, 3F00/3F50/3F20/keyDf on the eSign kinds) with the public-key
// EF 0E01 in `layout` and the private-key EF 0F01 holding the key's DER
// PKCS#8; or for an eSign slot the two EFs in 3F00/0604 (filled when the
// profile laid them out; the slot's life cycle is left as it is). Returns
// the public-key file's bytes. Throws std::runtime_error when the key does not
// load.
Bytes PersonaliseKeyPair(IsoCard& card, StarcosKind kind, const std::string& pemPath, const StarcosKeyPairFiles& files);
// The public-key file content of a key in a layout (as PersonaliseKeyPair
// writes it).
Bytes StarcosPublicKeyFile(const std::string& pemPath, StarcosKeyLayout layout);

}  // namespace tolvane_testing
