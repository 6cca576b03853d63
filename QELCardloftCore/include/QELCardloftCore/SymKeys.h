#pragma once
// Symmetric keys: secret bytes in memory that encrypt and decrypt with
// DES, triple DES, RC2 (CBC or ECB, PKCS#5 padding on the last part) and
// RC4. Session objects only; they never stand for a card record. Key bytes,
// schedules and chaining values are wiped when replaced and on
// destruction, and never reach the log. Failures write an Error record to
// the core log and return false.
#include <cstdint>
#include <memory>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/Key.h"

namespace Cardloft::Core {

enum SymCryptMode : int32_t { SymCryptModeCbc = 1, SymCryptModeEcb = 2 };
enum PaddingType : int32_t { PaddingTypePkcs5 = 1 };
enum CryptBlockSize : int32_t { CryptBlockSizeNone = 0, CryptBlockSize8 = 8, CryptBlockSize16 = 16 };

class QELCARDLOFTCORE_EXPORT SymKey : public Key {
public:
    ~SymKey() override;

    virtual bool GenerateKey() = 0;

    int GetKeySize() const { return m_keySize; }
    const unsigned char* GetKey() const { return m_key.get(); }
    CryptBlockSize GetBlockSize() const { return m_blockSize; }
    void SetCryptMode(SymCryptMode mode) { m_cryptMode = mode; }
    SymCryptMode GetCryptMode() const { return m_cryptMode; }
    // Stored only: padding is chosen per call.
    void SetPaddingType(PaddingType type) { m_paddingType = type; }
    PaddingType GetPaddingType() const { return m_paddingType; }
    // Flag 2 of the attribute record.
    bool IsExportable() const { return m_flags.m_flag2 != 0; }
    void SetExportable(bool exportable) { m_flags.m_flag2 = exportable ? 1 : 0; }

    // Copies key-size bytes; false for null or an empty key.
    bool SetKey(const unsigned char* key);
    // A different size replaces the key buffer.
    bool SetKey(const unsigned char* key, int size);

    // The block engine of DES, triple DES and RC2. Encrypting with `last`
    // pads the final part to a whole block (1 to b bytes of value p); without
    // it the input must be whole blocks. Decrypting needs whole blocks; with
    // `last` the padding is checked and removed (a final byte 0 counts as
    // damaged). A null output asks for the size. In CBC the chaining value
    // comes from `iv` (zeros when null) and goes back to it on success only.
    bool CryptBlock(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                    unsigned int* outputLength, unsigned char* iv, bool encrypt, bool last, unsigned int effectiveBits);

protected:
    SymKey(KeyType type, int keySize, CryptBlockSize blockSize);
    void ReplaceKey(const unsigned char* key, int size);
    // The key buffer, for generating a key in place.
    unsigned char* MutableKey() { return m_key.get(); }
    // Fills the whole key with random bytes; false for an empty key.
    bool RandomKey();

private:
    std::unique_ptr<unsigned char[]> m_key;
    int32_t m_keySize;
    SymCryptMode m_cryptMode;
    PaddingType m_paddingType;
    CryptBlockSize m_blockSize;
};

// DES, triple DES and RC2 keep an 8-byte CBC chaining value, advanced by
// every successful CBC call; SetIV restarts the chain.
class QELCARDLOFTCORE_EXPORT IvSymKey : public SymKey {
public:
    ~IvSymKey() override;
    // Null is ignored.
    void SetIV(const unsigned char* iv);
    const unsigned char* GetIV() const { return m_iv; }
    unsigned int GetIVSize() const { return sizeof m_iv; }
    bool Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                 unsigned int* outputLength, bool last);
    bool Decrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                 unsigned int* outputLength, bool last);

protected:
    IvSymKey(KeyType type, int keySize);
    virtual unsigned int EffectiveBits() const { return 0; }

private:
    unsigned char m_iv[8];
};

class QELCARDLOFTCORE_EXPORT DesKey : public IvSymKey {
public:
    DesKey();
    DesKey(const unsigned char* key, int size);
    bool GenerateKey() override;
};

class QELCARDLOFTCORE_EXPORT TripleDesKey : public IvSymKey {
public:
    TripleDesKey();
    TripleDesKey(const unsigned char* key, int size);
    bool GenerateKey() override;
};

class QELCARDLOFTCORE_EXPORT RC2Key : public IvSymKey {
public:
    RC2Key();
    RC2Key(const unsigned char* key, int size);
    bool GenerateKey() override;
    unsigned int GetKeylenBits() const { return m_keylenBits; }
    void SetKeylenBits(unsigned int bits) { m_keylenBits = bits; }

protected:
    unsigned int EffectiveBits() const override { return m_keylenBits; }

private:
    uint32_t m_keylenBits;
};

// A stream: calls in one direction without `last` continue one key
// stream; a change of direction or a call with `last` restarts it.
class QELCARDLOFTCORE_EXPORT RC4Key : public SymKey {
public:
    RC4Key();
    RC4Key(const unsigned char* key, int size);
    ~RC4Key() override;
    bool GenerateKey() override;
    bool Crypt(const unsigned char* input, unsigned int inputLength, unsigned char* output, unsigned int* outputLength,
               bool mode, bool last);
    bool Encrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                 unsigned int* outputLength, bool last) {
        return Crypt(input, inputLength, output, outputLength, true, last);
    }
    bool Decrypt(const unsigned char* input, unsigned int inputLength, unsigned char* output,
                 unsigned int* outputLength, bool last) {
        return Crypt(input, inputLength, output, outputLength, false, last);
    }

private:
    struct Schedule;
    int32_t m_state;
    std::unique_ptr<Schedule> m_schedule;
};

// Holds AES key bytes; the block engine refuses its type.
class QELCARDLOFTCORE_EXPORT AesKey : public SymKey {
public:
    AesKey();
    AesKey(const unsigned char* key, int size);
    bool GenerateKey() override;
};

class QELCARDLOFTCORE_EXPORT GenericSecretKey : public SymKey {
public:
    GenericSecretKey();
    GenericSecretKey(const unsigned char* key, int size);
    bool GenerateKey() override;
};

}  // namespace Cardloft::Core
