// Symmetric keys on OpenSSL's DES, RC2 and RC4 block functions, which are
// deprecated in OpenSSL 3.0 (this source switches the warnings off). DES,
// RC2 and RC4 live in the legacy provider for EVP, but the low-level
// functions used here need no provider.
#include "QELCardloftCore/SymKeys.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include <algorithm>
#include <cstring>

#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/Random.h"

namespace Cardloft::Core {

namespace {

// OpenSSL declares const_DES_cblock without const; its functions only read
// through it.
const_DES_cblock* Block(const unsigned char* bytes) {
    // Only the type changes, nothing is copied: the pointer must lead to at least 8 readable
    // bytes.
    return reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(bytes));
}

// The key schedules of one CryptBlock call, wiped when it ends.
struct Schedules {
    DES_key_schedule des[3];
    RC2_KEY rc2;

    // Only the schedules of the chosen cipher get filled, so the rest is set to zero to be
    // defined.
    Schedules() { std::memset(this, 0, sizeof *this); }
    // OPENSSL_cleanse is used because a plain memset of memory about to die may be optimised away.
    // As a destructor it covers every return of CryptBlock.
    ~Schedules() { OPENSSL_cleanse(this, sizeof *this); }
    // A copy would be a second set of key material.
    Schedules(const Schedules&) = delete;
    Schedules& operator=(const Schedules&) = delete;
};

// Prepares the schedule of the key type; false when the type has no block
// cipher here or the key is too short for it.
bool PrepareSchedules(KeyType type, const unsigned char* key, int keySize, unsigned int effectiveBits,
                      Schedules& schedules) {
    switch (type) {
    case KeyTypeDes:
        if (keySize < 8)
            return false;
        // The unchecked variant accepts keys with wrong parity bits and weak keys, which
        // DES_set_key_checked would refuse.
        DES_set_key_unchecked(Block(key), &schedules.des[0]);
        return true;
    case KeyTypeTripleDes:
        if (keySize < 24)
            return false;
        // The 24 bytes are three DES keys side by side, at offsets 0, 8 and 16. A 16-byte key is
        // not expanded to three parts but refused above, and bytes after the 24th are ignored.
        for (int i = 0; i < 3; ++i)
            DES_set_key_unchecked(Block(key + 8 * i), &schedules.des[i]);
        return true;
    case KeyTypeRC2:
        if (keySize < 16)
            return false;
        // Exactly 16 key bytes are used, even from a longer key; `effectiveBits` separately limits
        // the effective strength of the RC2 key.
        RC2_set_key(&schedules.rc2, 16, key, static_cast<int>(effectiveBits));
        return true;
    default:
        return false;
    }
}

// Whole blocks in CBC; advances `iv`.
void CbcBlocks(KeyType type, Schedules& s, const unsigned char* in, unsigned char* out, size_t length,
               unsigned char* iv, bool encrypt) {
    const int enc = encrypt ? DES_ENCRYPT : DES_DECRYPT;
    switch (type) {
    case KeyTypeDes:
        // The ncbc variant writes the last ciphertext block back to `iv`. DES_cbc_encrypt does
        // not, and the chain would break between two calls.
        DES_ncbc_encrypt(in, out, static_cast<long>(length), &s.des[0], reinterpret_cast<DES_cblock*>(iv), enc);
        break;
    case KeyTypeTripleDes:
        DES_ede3_cbc_encrypt(in, out, static_cast<long>(length), &s.des[0], &s.des[1], &s.des[2],
                             reinterpret_cast<DES_cblock*>(iv), enc);
        break;
    // Only RC2 can arrive here, as PrepareSchedules has refused the remaining types.
    default:
        RC2_cbc_encrypt(in, out, static_cast<long>(length), &s.rc2, iv, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
        break;
    }
}

// Whole 8-byte blocks in ECB.
void EcbBlocks(KeyType type, Schedules& s, const unsigned char* in, unsigned char* out, size_t length, bool encrypt) {
    // The length must be a multiple of 8, or the last step would run past both buffers. For 24
    // bytes the steps are at 0, 8 and 16.
    for (size_t at = 0; at < length; at += 8) {
        auto* from = Block(in + at);
        auto* to = reinterpret_cast<DES_cblock*>(out + at);
        switch (type) {
        case KeyTypeDes:
            DES_ecb_encrypt(from, to, &s.des[0], encrypt ? DES_ENCRYPT : DES_DECRYPT);
            break;
        case KeyTypeTripleDes:
            DES_ecb3_encrypt(from, to, &s.des[0], &s.des[1], &s.des[2], encrypt ? DES_ENCRYPT : DES_DECRYPT);
            break;
        default:
            RC2_ecb_encrypt(in + at, out + at, &s.rc2, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
            break;
        }
    }
}

}  // namespace

// A negative size counts as 0, and size 0 means no key buffer at all. Otherwise the buffer starts
// zeroed, so its bytes are defined before a key is set.
SymKey::SymKey(KeyType type, int keySize, CryptBlockSize blockSize)
    : Key(type),
      m_keySize(keySize > 0 ? keySize : 0),
      m_cryptMode(SymCryptModeEcb),
      m_paddingType(PaddingTypePkcs5),
      m_blockSize(blockSize) {
    if (m_keySize > 0)
        m_key.reset(new unsigned char[static_cast<size_t>(m_keySize)]());
}

SymKey::~SymKey() {
    if (m_key)
        OPENSSL_cleanse(m_key.get(), static_cast<size_t>(m_keySize));
}

// Expects a non-null key and a positive size, which SetKey has checked. The new buffer is
// allocated before the old one is wiped, so a failed allocation leaves the old key usable.
void SymKey::ReplaceKey(const unsigned char* key, int size) {
    if (size != m_keySize) {
        std::unique_ptr<unsigned char[]> fresh(new unsigned char[static_cast<size_t>(size)]());
        if (m_key)
            OPENSSL_cleanse(m_key.get(), static_cast<size_t>(m_keySize));
        m_key = std::move(fresh);
        m_keySize = size;
    }
    std::memcpy(m_key.get(), key, static_cast<size_t>(size));
}

// The caller's buffer must hold as many bytes as the current key size. A key that has no size yet
// is refused, as there is no buffer to copy into.
bool SymKey::SetKey(const unsigned char* key) {
    if (key == nullptr || m_keySize == 0)
        return false;
    std::memcpy(m_key.get(), key, static_cast<size_t>(m_keySize));
    return true;
}

// Takes on any positive size without asking whether it suits the cipher. A DES key of 5 bytes is
// accepted here and refused later, when CryptBlock prepares its schedule.
bool SymKey::SetKey(const unsigned char* key, int size) {
    if (key == nullptr || size <= 0)
        return false;
    ReplaceKey(key, size);
    return true;
}

// On entry `*outputLength` is the room in `output`, on success it is the number of bytes produced.
// A null `output` only asks for the size needed. `last` makes encryption add padding and
// decryption check and remove it.
bool SymKey::CryptBlock(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                        unsigned int* outputLength, unsigned char* iv, bool encrypt, bool last,
                        unsigned int effectiveBits) {
    if (outputLength == nullptr) {
        gLog.Error("SymKey::CryptBlock: neplatny parametr dstlen=null");
        return false;
    }
    const unsigned int b = static_cast<unsigned int>(m_blockSize);
    // Stream and unknown key types have no block size; the key preparation
    // below refuses them all the same.
    if (b == 0) {
        gLog.Error("SymKey::CryptBlock: chyba pripravy klice typu 0x%X", static_cast<unsigned int>(GetKeyType()));
        *outputLength = 0;
        return false;
    }
    const unsigned int rest = inputLength % b;
    // Padding is always 1 to b bytes. With b = 8, 13 bytes give rest 5, padding 3 and total 16,
    // while 16 bytes give rest 0, padding 8 and total 24. The extra block lets decryption rely on
    // a count being there.
    const unsigned int padding = encrypt && last ? b - rest : 0;
    const unsigned long total = static_cast<unsigned long>(inputLength) + padding;
    if (output == nullptr) {
        *outputLength = static_cast<unsigned int>(total);
        // For decryption this answer is the input length, an upper limit: how much padding comes
        // off is known only after decrypting.
        return true;
    }
    // Nothing carries a part block over to the next call, so only the last call may bring one.
    if (encrypt && !last && rest != 0) {
        gLog.Error("SymKey::CryptBlock: nesifrujeme posledni blok a mame neplatnou delku vstpu %lu",
                   static_cast<unsigned long>(inputLength));
        return false;
    }
    // Decrypting works on whole blocks only: a part block has no plaintext
    // that the output length could honestly report.
    if (!encrypt && (*outputLength % b != 0 || rest != 0)) {
        // The capacity counts as well: for 16 input bytes and 8-byte blocks, a capacity of 20 ends
        // here and one of 24 does not.
        gLog.Error("SymKey::CryptBlock: neplatny parametr");
        return false;
    }
    if (*outputLength < total) {
        gLog.Error("SymKey::CryptBlock: nedostatecny buffer %ld < %ld", static_cast<long>(*outputLength),
                   static_cast<long>(total));
        return false;
    }
    // Null with length 0 is allowed: a last encryption of nothing yields one block of pure
    // padding.
    if (input == nullptr && inputLength != 0) {
        gLog.Error("SymKey::CryptBlock: neplatny parametr");
        return false;
    }
    Schedules schedules;
    if (!PrepareSchedules(GetKeyType(), m_key.get(), m_keySize, effectiveBits, schedules)) {
        gLog.Error("SymKey::CryptBlock: chyba pripravy klice typu 0x%X", static_cast<unsigned int>(GetKeyType()));
        *outputLength = 0;
        return false;
    }
    const bool cbc = m_cryptMode == SymCryptModeCbc;
    // CBC runs on a copy, so a call that fails leaves the caller's IV as it was. In CBC a null
    // `iv` means starting from zeros.
    unsigned char workingIv[16] = {};
    if (cbc && iv != nullptr)
        std::memcpy(workingIv, iv, b);
    // For 13 bytes and b = 8 this is 8; the other 5 go into the padded block below.
    const size_t whole = inputLength - rest;
    auto process = [&](const unsigned char* in, unsigned char* out, size_t length) {
        // Each run moves `workingIv` on, so the padded block chains to the whole blocks before it.
        if (cbc)
            CbcBlocks(GetKeyType(), schedules, in, out, length, workingIv, encrypt);
        else
            EcbBlocks(GetKeyType(), schedules, in, out, length, encrypt);
    };
    if (whole != 0)
        process(input, output, whole);
    if (encrypt && last) {
        // The last block is put together here, so the input is not read past its end. It holds
        // plaintext and is wiped after use.
        unsigned char block[16];
        if (rest != 0)
            std::memcpy(block, input + whole, rest);
        // With rest 5 the block becomes the 5 input bytes followed by 03 03 03; with rest 0 it is
        // eight bytes of 08.
        std::memset(block + rest, static_cast<int>(padding), padding);
        process(block, output + whole, b);
        OPENSSL_cleanse(block, sizeof block);
        *outputLength = static_cast<unsigned int>(total);
    } else if (!encrypt && last) {
        // PKCS#5 (RFC 8018 section 6.1.1): 1 to b bytes, each of the value
        // of their count. Encryption never writes 0, so a final 0 means a
        // damaged block or a wrong key.
        const unsigned int value = inputLength != 0 ? output[inputLength - 1] : 0;
        // Empty input on a last decryption ends here too, as `value` is 0 then.
        if (value == 0 || value > b || value > inputLength) {
            gLog.Error("SymKey::CryptBlock: chybna velikost paddingu");
            *outputLength = 0;
            OPENSSL_cleanse(workingIv, sizeof workingIv);
            return false;
        }
        // All padding bytes must agree, not just the final one. If 16 decrypted bytes end in 03 03
        // 03, indexes 13 to 15 are compared and 13 bytes are reported.
        for (unsigned int i = inputLength - value; i < inputLength; ++i) {
            if (output[i] != value) {
                gLog.Error("SymKey::CryptBlock: chybny padding");
                *outputLength = 0;
                OPENSSL_cleanse(workingIv, sizeof workingIv);
                return false;
            }
        }
        *outputLength = inputLength - value;
    } else {
        *outputLength = inputLength;
    }
    // Handing the advanced IV back is what lets a message be processed in several calls. It also
    // happens after the last part, so a new message that needs a certain IV must have it set
    // again.
    if (cbc && iv != nullptr)
        std::memcpy(iv, workingIv, b);
    OPENSSL_cleanse(workingIv, sizeof workingIv);
    return true;
}

IvSymKey::IvSymKey(KeyType type, int keySize) : SymKey(type, keySize, CryptBlockSize8) {
    std::memset(m_iv, 0, sizeof m_iv);
    SetCryptMode(SymCryptModeCbc);
}

IvSymKey::~IvSymKey() {
    OPENSSL_cleanse(m_iv, sizeof m_iv);
}

// Null keeps the current IV, which may be the one left over from the previous call.
void IvSymKey::SetIV(const unsigned char* iv) {
    if (iv != nullptr)
        std::memcpy(m_iv, iv, sizeof m_iv);
}

// `m_iv` itself is passed in, so CryptBlock updates it and successive calls continue one chain.
// Decrypt shares that same IV, so mixing the two directions mid-message disturbs both.
bool IvSymKey::Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                       unsigned int* outputLength, bool last) {
    return CryptBlock(input, inputLength, output, outputLength, m_iv, true, last, EffectiveBits());
}

bool IvSymKey::Decrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                       unsigned int* outputLength, bool last) {
    return CryptBlock(input, inputLength, output, outputLength, m_iv, false, last, EffectiveBits());
}

namespace {

// The key bytes of a constructor: copied when given.
void Fill(SymKey& key, const unsigned char* bytes, int size) {
    // Without key bytes the object keeps the default size and buffer that the delegated
    // constructor has made.
    if (bytes != nullptr && size > 0)
        key.SetKey(bytes, size);
}

}  // namespace

DesKey::DesKey() : IvSymKey(KeyTypeDes, 8) {}
DesKey::DesKey(const unsigned char* key, int size) : DesKey() {
    Fill(*this, key, size);
}

bool DesKey::GenerateKey() {
    DES_cblock key;
    if (DES_random_key(&key) <= 0)
        return false;
    // The size goes along, so the key is 8 bytes again even if another size had been set before.
    const bool set = SetKey(key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    return set;
}

TripleDesKey::TripleDesKey() : IvSymKey(KeyTypeTripleDes, 24) {}
TripleDesKey::TripleDesKey(const unsigned char* key, int size) : TripleDesKey() {
    Fill(*this, key, size);
}

bool TripleDesKey::GenerateKey() {
    // Capped at 32 to fit the local buffer. The current key size is kept; for 24 bytes the loop
    // draws three DES keys, at 0, 8 and 16.
    const int size = std::min(GetKeySize(), 32);
    if (size <= 0)
        return false;
    unsigned char key[32] = {};
    bool ok = true;
    for (int at = 0; ok && at + 8 <= size; at += 8)
        ok = DES_random_key(reinterpret_cast<DES_cblock*>(key + at)) == 1;
    // Copied only when every draw worked, so a failure leaves the old key in place.
    if (ok)
        std::memcpy(MutableKey(), key, static_cast<size_t>(size));
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

// Fills the existing buffer in place, so the number of random bytes is the current key size.
bool SymKey::RandomKey() {
    if (m_keySize <= 0)
        return false;
    return Random::RAND_bytes(m_key.get(), static_cast<uint32_t>(m_keySize));
}

RC2Key::RC2Key() : IvSymKey(KeyTypeRC2, 16), m_keylenBits(128) {}
RC2Key::RC2Key(const unsigned char* key, int size) : RC2Key() {
    Fill(*this, key, size);
}

bool RC2Key::GenerateKey() {
    return RandomKey();
}

// Complete only in this file, so whatever creates or destroys a Schedule has to stay here.
struct RC4Key::Schedule {
    RC4_KEY key;
};

// A state of -1 means that no stream is running; 1 and 0 mean one is running with `mode` true or
// false.
RC4Key::RC4Key() : SymKey(KeyTypeRC4, 16, CryptBlockSizeNone), m_state(-1), m_schedule(new Schedule()) {}
RC4Key::RC4Key(const unsigned char* key, int size) : RC4Key() {
    Fill(*this, key, size);
}

RC4Key::~RC4Key() {
    OPENSSL_cleanse(m_schedule.get(), sizeof(Schedule));
}

bool RC4Key::GenerateKey() {
    return RandomKey();
}

// RC4 combines the data with a key stream, so both directions do the same work. `mode` serves only
// to notice a change of direction.
bool RC4Key::Crypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                   unsigned int* outputLength, bool mode, bool last) {
    if (outputLength == nullptr || GetKeySize() <= 0 || (input == nullptr && inputLength != 0)) {
        gLog.Error("RC4Key::Crypt: neplatny parametr");
        return false;
    }
    if (output == nullptr) {
        *outputLength = inputLength;
        // Returns before the state is touched, so asking for the size does not disturb a running
        // stream.
        return true;
    }
    if (*outputLength < inputLength) {
        gLog.Error("RC4Key::Crypt: nedostatecny buffer %ld < %ld", static_cast<long>(*outputLength),
                   static_cast<long>(inputLength));
        return false;
    }
    const int direction = mode ? 1 : 0;
    // The key stream restarts only for a new stream or a change of direction. Two calls of 5 and 3
    // bytes in one direction, the first without `last`, give the same result as one call of 8. At
    // most 16 key bytes are used.
    if (m_state != direction)
        RC4_set_key(&m_schedule->key, std::min(GetKeySize(), 16), GetKey());
    if (inputLength != 0)
        RC4(&m_schedule->key, inputLength, input, output);
    // This runs for empty input too, so an empty call with `last` set ends the stream.
    m_state = last ? -1 : direction;
    return true;
}

// Starts with size 0 and no buffer, so SetKey without a size fails until the variant with a size
// has been called.
AesKey::AesKey() : SymKey(KeyTypeAes, 0, CryptBlockSize16) {}
AesKey::AesKey(const unsigned char* key, int size) : AesKey() {
    Fill(*this, key, size);
}

bool AesKey::GenerateKey() {
    gLog.Error("AesKey::GenerateKey(): funkce neni implementovana");
    return false;
}

// Without a block size, CryptBlock refuses this key at its test for b == 0.
GenericSecretKey::GenericSecretKey() : SymKey(KeyTypeGenericSecret, 0, CryptBlockSizeNone) {}
GenericSecretKey::GenericSecretKey(const unsigned char* key, int size) : GenericSecretKey() {
    Fill(*this, key, size);
}

bool GenericSecretKey::GenerateKey() {
    gLog.Error("GenericSecretKey::GenerateKey(): funkce neni podporovana");
    return false;
}

}  // namespace Cardloft::Core
