// The key-origin proof of the Starcos classes: a short structure naming the
// card that carries either a keyed digest of the card number and the public
// key (3.0, 3.5: two-key triple DES; 3.7: AES-256, one key for eSign slots
// and one for the application) or the public-key file itself (3.5 eSign).
//
// The proof keys are settings of the card core's system settings file
// (Core:KeyOriginProofKey3DES, Core:KeyOriginProofKeyAesApp,
// Core:KeyOriginProofKeyAesEsign, in hexadecimal), falling back to the
// build's defaults, which are empty: no key is part of the source. Without
// a valid key there is no proof (106). No key byte reaches the log.
#include <iniparser.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "starcos/StarcosObjectFiles.h"
#include "platforms/Linux/Platform.h"
#include "qel_openssl/qel_owners.hpp"

#ifndef TOLVANE_PROOF_KEY_3DES
#define TOLVANE_PROOF_KEY_3DES ""
#endif
#ifndef TOLVANE_PROOF_KEY_AES_APP
#define TOLVANE_PROOF_KEY_AES_APP ""
#endif
#ifndef TOLVANE_PROOF_KEY_AES_ESIGN
#define TOLVANE_PROOF_KEY_AES_ESIGN ""
#endif

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr uint32_t kFlagImported = 0x04;
constexpr uint32_t kFlagEsign = 0x80;
constexpr uint32_t kFlagEcc = 0x200;

// Two header bytes, 16 bytes of packed card number and 40 bytes of ciphertext: 2 + 16 + 40 = 58.
constexpr unsigned int kProof30Length = 58;
// Two header bytes, the 24-byte name, one origin byte, 16 bytes of packed card number and 48 bytes
// of ciphertext: 2 + 24 + 1 + 16 + 48 = 91.
constexpr unsigned int kProof37Length = 91;
// The part ahead of the copied key file: 2 + 24 + 1 + 16 = 43 bytes, laid out as in the 3.7 proof.
constexpr unsigned int kProofEsignHeader = 43;
constexpr unsigned int kProofEsignFirstCheck = 570;
constexpr unsigned int kPublicKeyFileBuffer = 698;
constexpr unsigned int kNameLength = 24;

// Key bytes wiped when they go.
struct Secret {
    std::vector<unsigned char> bytes;
    ~Secret() {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Stands in for iniparser's own error output while the settings file is loaded, so a missing or
// malformed file prints nothing.
int Quiet(const char*, ...) {
    return 0;
}

// The hex value of `key` in the card core's system settings file (the
// user's file is not asked), else `fallback`; decoded into `out`, which is
// empty when the text is no hexadecimal of `length` bytes.
void ProofKey(const char* key, const char* fallback, size_t length, Secret& out) {
    // A private copy, because the text is wiped at the end and the fallback is a string literal
    // that must not be written to.
    std::string text = fallback;
    char path[PATH_MAX] = {};
    if (CardloftCorePrivat::SystemConfigFile(path, sizeof path) && path[0]) {
        iniparser_set_error_callback(&Quiet);
        dictionary* ini = iniparser_load(path);
        // A null callback puts iniparser's default error output back; the callback is global to
        // the process, so it is replaced only around the load.
        iniparser_set_error_callback(nullptr);
        if (ini) {
            // The null default tells a missing entry from a present one. An entry that is present
            // replaces the fallback even when its text is malformed, and then there is no key at
            // all.
            const char* value = iniparser_getstring(ini, key, nullptr);
            if (value) {
                text = value;
                // iniparser_freedict only releases memory, so the dictionary's copy of the key is
                // wiped first. The value points into the dictionary and must not be used after the
                // free.
                OPENSSL_cleanse(const_cast<char*>(value), std::strlen(value));
            }
            iniparser_freedict(ini);
        }
    }
    out.bytes.clear();
    // Two digits per byte and nothing else: 48 characters for a 24-byte key, 64 for a 32-byte one.
    // With any other length the key stays empty, which the callers notice by its size.
    if (text.size() == 2 * length) {
        // With the full size reserved, push_back does not move the bytes to a new block and leave
        // a copy behind that the destructor of Secret cannot reach.
        out.bytes.reserve(length);
        for (size_t i = 0; i < length; ++i) {
            // OPENSSL_hexchar2int takes both letter cases and gives -1 for a character that is no
            // hex digit. The digits 'A' and '7' become 10 << 4 | 7 = A7.
            const int high = OPENSSL_hexchar2int(static_cast<unsigned char>(text[2 * i]));
            const int low = OPENSSL_hexchar2int(static_cast<unsigned char>(text[2 * i + 1]));
            if (high < 0 || low < 0) {
                out.bytes.clear();
                break;
            }
            out.bytes.push_back(static_cast<unsigned char>(high << 4 | low));
        }
    }
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
}

// The 32 characters in pairs: ((c[2i] << 4) & F0) + c[2i+1] - 30, so a
// decimal number becomes packed BCD.
void PackCardNumber(const char* number, unsigned char (&packed)[16]) {
    // Reads 32 characters without looking for a terminator, so the number must have that many. For
    // '4' and '7': 34 << 4 masked with F0 is 40, plus 37 less 30 gives 47.
    for (int i = 0; i < 16; ++i)
        packed[i] = static_cast<unsigned char>(((static_cast<unsigned char>(number[2 * i]) << 4) & 0xF0) +
                                               static_cast<unsigned char>(number[2 * i + 1]) - 0x30);
}

// Hashes the parts back to back, with no lengths or separators between them, so the order in which
// the caller lists them is part of the proof's format. An empty part adds nothing.
bool Sha256(const std::vector<const std::vector<unsigned char>*>& parts, unsigned char (&digest)[32]) {
    qelssl::Owner<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    for (const auto* part : parts)
        if (!part->empty() && EVP_DigestUpdate(ctx.get(), part->data(), part->size()) != 1)
            return false;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == 32;
}

// CBC with a zero initial value and PKCS padding; false on any failure.
bool Encrypt(const EVP_CIPHER* cipher, const Secret& key, const unsigned char (&digest)[32], unsigned char* out,
             int expected) {
    qelssl::Owner<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // Sixteen bytes suit AES; DES reads only the first eight.
    const unsigned char iv[16] = {};
    int written = 0, last = 0;
    return ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.bytes.data(), iv) == 1 &&
           EVP_EncryptUpdate(ctx.get(), out, &written, digest, sizeof digest) == 1 &&
           EVP_EncryptFinal_ex(ctx.get(), out + written, &last) == 1 && written + last == expected;
}

// A null pointer or a size of zero gives an empty vector, so a key part that is absent never leads
// to a read through null.
std::vector<unsigned char> BytesOf(const unsigned char* data, unsigned int size) {
    return data && size ? std::vector<unsigned char>(data, data + size) : std::vector<unsigned char>();
}

// Fills the whole field with zeros and copies at most 23 bytes of the name, so the last byte is
// always zero and no old buffer content shows after a short name.
void NameField(const CardInfo& info, unsigned char* out) {
    std::memset(out, 0, kNameLength);
    const size_t length = strnlen(info.m_cardName, kNameLength - 1);
    std::memcpy(out, info.m_cardName, length);
}

// The checks that come before any access to the card. The proof buffer must be given even when the
// caller only asks for the length. An imported key is refused, since the proof states that the key
// originated on the card.
int CommonChecks(CardPublicKeyRecord* record, unsigned char* proof, unsigned int* proofLength) {
    if (!record || !proof || !proofLength)
        return ERR_INVALID_PARAMETER;
    if (record->m_attr.m_flags & kFlagImported)
        return ERR_OPERATION_NOT_ALLOWED;
    return OK;
}

// Builds the proof of 3.0 and 3.5 RSA keys: 2A 01, the packed card number, then the encrypted
// SHA-256 of number, modulus and exponent. It is put together in a local buffer, so the caller's
// buffer stays untouched on every failure.
template <class C>
int Proof30(C& card, CardPublicKeyRecord* record, unsigned char* proof, unsigned int* proofLength) {
    int result = CommonChecks(record, proof, proofLength);
    if (result != OK)
        return result;
    // Tested before the card and the proof key are needed, so a caller can pass a length of 0 to
    // learn the size.
    if (*proofLength < kProof30Length) {
        *proofLength = kProof30Length;
        return ERR_BUFFER_TOO_SMALL;
    }
    CardInfo* info = card.GetCardInfo(false);
    // The cast gives null both for a key that could not be had and for one that is not RSA; one
    // test below covers both.
    auto* key = dynamic_cast<CardPublicKeyRSA*>(card.GetCardPublicKey(record, false));
    if (!info || !key)
        return ERR_OPERATION_FAILED;
    Secret secret;
    // ProofKey reports failure only by an empty result. The size must therefore be tested before
    // bytes 0 to 7 are compared with bytes 16 to 23, or the comparison would read past the end.
    ProofKey("Core:KeyOriginProofKey3DES", TOLVANE_PROOF_KEY_3DES, 24, secret);
    // Two-key triple DES: the third part repeats the first.
    if (secret.bytes.size() != 24 || std::memcmp(secret.bytes.data(), secret.bytes.data() + 16, 8) != 0) {
        GetCoreLog()->Error("No key-origin proof key is configured");
        return ERR_OPERATION_FAILED;
    }
    unsigned char packed[16];
    PackCardNumber(info->m_cardNumber, packed);
    const std::vector<unsigned char> number(packed, packed + 16);
    const std::vector<unsigned char> modulus = BytesOf(key->GetModulus(), key->GetModulusSize());
    const std::vector<unsigned char> exponent = BytesOf(key->GetExponent(), key->GetExponentSize());
    unsigned char digest[32];
    unsigned char out[kProof30Length] = {0x2A, 0x01};
    // The number fills bytes 2 to 17, so the ciphertext starts at 18 and ends exactly at 58.
    std::memcpy(out + 2, packed, 16);
    if (!Sha256({&number, &modulus, &exponent}, digest) || !Encrypt(EVP_des_ede3_cbc(), secret, digest, out + 18, 40))
        return ERR_OPERATION_FAILED;
    std::memcpy(proof, out, kProof30Length);
    *proofLength = kProof30Length;
    return OK;
}

// Carries the public-key file as the card holds it, behind a 43-byte header, with no proof key
// involved. The size depends on the file, so the buffer is checked twice: roughly before the card
// is read, and exactly afterwards.
int ProofEsign35(Starcos35eSignCard& card, CardPublicKeyRecord* record, unsigned char* proof,
                 unsigned int* proofLength) {
    int result = CommonChecks(record, proof, proofLength);
    if (result != OK)
        return result;
    if (*proofLength < kProofEsignFirstCheck) {
        *proofLength = kPublicKeyFileBuffer;
        return ERR_BUFFER_TOO_SMALL;
    }
    CardInfo* info = card.GetCardInfo(false);
    if (!info)
        return ERR_OPERATION_FAILED;
    unsigned char file[kPublicKeyFileBuffer];
    unsigned int fileLength = sizeof file;
    result = card.readPublicKeyFile(record, file, &fileLength);
    if (result != OK)
        return result;
    // The exact test. With a file of 550 bytes the proof needs 593, so a buffer of 570 passes the
    // first check and is turned down here with the true size. Nothing has been written to the
    // proof yet.
    if (*proofLength < fileLength + kProofEsignHeader) {
        *proofLength = fileLength + kProofEsignHeader;
        return ERR_BUFFER_TOO_SMALL;
    }
    proof[0] = 0x2A;
    proof[1] = 0x02;
    NameField(*info, proof + 2);
    // Byte 26, behind the name in bytes 2 to 25, is 2 for an eSign key and 1 for any other; the
    // packed number follows in bytes 27 to 42.
    proof[26] = (record->m_attr.m_flags & kFlagEsign) ? 2 : 1;
    unsigned char packed[16];
    PackCardNumber(info->m_cardNumber, packed);
    std::memcpy(proof + 27, packed, 16);
    std::memcpy(proof + kProofEsignHeader, file, fileLength);
    *proofLength = fileLength + kProofEsignHeader;
    return OK;
}

// Builds the 3.7 proof for RSA and elliptic-curve keys. Both kinds are first brought into one byte
// string, `material`, which is hashed after the card number; the digest is then encrypted with the
// key that belongs to the origin.
int Proof37(Starcos37Card& card, CardPublicKeyRecord* record, unsigned char* proof, unsigned int* proofLength) {
    int result = CommonChecks(record, proof, proofLength);
    if (result != OK)
        return result;
    if (*proofLength < kProof37Length) {
        *proofLength = kProof37Length;
        return ERR_BUFFER_TOO_SMALL;
    }
    // One value does two jobs: it picks the proof key here and is stored at byte 26, so the proof
    // itself tells which of the two keys was used.
    const unsigned char origin = (record->m_attr.m_flags & kFlagEsign) ? 2 : 1;
    Secret secret;
    if (origin == 2)
        ProofKey("Core:KeyOriginProofKeyAesEsign", TOLVANE_PROOF_KEY_AES_ESIGN, 32, secret);
    else
        ProofKey("Core:KeyOriginProofKeyAesApp", TOLVANE_PROOF_KEY_AES_APP, 32, secret);
    CardInfo* info = card.GetCardInfo(false);
    CardPublicKey* key = card.GetCardPublicKey(record, false);
    std::vector<unsigned char> material;
    if (key && (record->m_attr.m_flags & kFlagEcc)) {
        auto* ecc = dynamic_cast<CardPublicKeyECC*>(key);
        if (!ecc)
            return ERR_OPERATION_FAILED;
        // The curve's id goes in front of the point, so the digest binds the curve as well as the
        // coordinates.
        material.push_back(ecc->GetCurveId());
        const std::vector<unsigned char> point = BytesOf(ecc->GetECPoint(), ecc->GetECPointSize());
        material.insert(material.end(), point.begin(), point.end());
    } else if (auto* rsa = dynamic_cast<CardPublicKeyRSA*>(key)) {
        material = BytesOf(rsa->GetModulus(), rsa->GetModulusSize());
        const std::vector<unsigned char> exponent = BytesOf(rsa->GetExponent(), rsa->GetExponentSize());
        material.insert(material.end(), exponent.begin(), exponent.end());
    } else {
        // Reached without a key too: the first branch needs one, and the cast of a null pointer
        // gives null again.
        return ERR_OPERATION_FAILED;
    }
    if (!info)
        return ERR_OPERATION_FAILED;
    if (secret.bytes.size() != 32) {
        GetCoreLog()->Error("No key-origin proof key is configured");
        return ERR_OPERATION_FAILED;
    }
    unsigned char packed[16];
    PackCardNumber(info->m_cardNumber, packed);
    const std::vector<unsigned char> number(packed, packed + 16);
    unsigned char digest[32];
    unsigned char out[kProof37Length] = {0x2A, 0x03};
    // The ciphertext starts at 43, behind header, name, origin and number, and its 48 bytes end at
    // 91. A failure here is thrown, not returned as in Proof30, so it leaves ComputeProof without
    // passing LogExit.
    if (!Sha256({&number, &material}, digest) || !Encrypt(EVP_aes_256_cbc(), secret, digest, out + 43, 48))
        throw CardloftCoreException(109, L"AES encryption of the key-origin proof failed");
    NameField(*info, out + 2);
    out[26] = origin;
    std::memcpy(out + 27, packed, 16);
    std::memcpy(proof, out, kProof37Length);
    *proofLength = kProof37Length;
    return OK;
}

// Logs the addresses of the arguments, cut to 32 bits, and never what they point to.
void ProofEntry(const char* cls, const void* record, const void* proof, const void* proofLength) {
    GetCoreLog()->Info("%s::ComputeProof(0x%X, 0x%X, 0x%X)", cls, Ptr(record), Ptr(proof), Ptr(proofLength));
}

}  // namespace

int Starcos30Card::ComputeProof(CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen) {
    ProofEntry("Starcos30Card", record, out, outLen);
    return LogExit("Starcos30Card", "ComputeProof", Proof30(*this, record, out, outLen));
}

// Shares Proof30 with the 3.0 class, so both give the same 58-byte format.
int Starcos35Card::ComputeProof(CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen) {
    ProofEntry("Starcos35Card", record, out, outLen);
    return LogExit("Starcos35Card", "ComputeProof", Proof30(*this, record, out, outLen));
}

int Starcos35eSignCard::ComputeProof(CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen) {
    ProofEntry("Starcos35eSignCard", record, out, outLen);
    return LogExit("Starcos35eSignCard", "ComputeProof", ProofEsign35(*this, record, out, outLen));
}

int Starcos37Card::ComputeProof(CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen) {
    ProofEntry("Starcos37Card", record, out, outLen);
    return LogExit("Starcos37Card", "ComputeProof", Proof37(*this, record, out, outLen));
}

}  // namespace Cardloft::Core
