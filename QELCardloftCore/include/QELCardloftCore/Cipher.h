#pragma once
// One-shot symmetric ciphers over OpenSSL's EVP interface: a cipher holds
// an OpenSSL cipher, a key and an optional IV, and enciphers or deciphers
// one whole message per call. Every call starts from the stored key and IV;
// no chaining state carries over. Failures throw CardloftCoreException
// (100 for bad arguments, 109 for the cipher's refusals) and log nothing.
// The key and IV are wiped when the object is destroyed. An object serves
// one thread at a time.
#include <cstdint>
#include <memory>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELVector.h"

struct evp_cipher_st;

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT Cipher {
public:
    enum OperationMode : int32_t { CBC = 0, ECB = 1, CFB = 2, OFB = 3 };

    // 0: the cipher's block padding (PKCS#7); 1: none, the input must then
    // be whole blocks.
    int32_t m_padding = 0;

    virtual ~Cipher() = 0;
    // A heap copy of the concrete class; the caller owns it.
    virtual Cipher* Clone() const = 0;

    Cipher& operator=(const Cipher&) = delete;

    qelstd::QELArray<unsigned char> Encrypt(const qelstd::QELArray<unsigned char>& data) const;
    qelstd::QELArray<unsigned char> Encrypt(const unsigned char* data, unsigned long length) const;
    qelstd::QELArray<unsigned char> Decrypt(const qelstd::QELArray<unsigned char>& data) const;
    qelstd::QELArray<unsigned char> Decrypt(const unsigned char* data, unsigned long length) const;

    int GetIVLength() const;
    int GetKeyLength() const;
    int GetBlockSize() const;
    // True for ciphers whose key length is set per key (RC4).
    bool IsVariableLength() const;

    // For the MAC built on this cipher: the OpenSSL cipher and the key.
    const evp_cipher_st* GetCipherEVP() const { return m_cipher; }
    const qelstd::QELArray<unsigned char>& GetKey() const { return m_key; }

protected:
    Cipher(const qelstd::QELArray<unsigned char>& key, const qelstd::QELArray<unsigned char>& iv);
    // A null key raises 100 "key = NULL"; a null IV with a non-zero length
    // 100 "initializationVector = NULL".
    Cipher(const unsigned char* key, unsigned long keyLength, const unsigned char* iv, unsigned long ivLength);
    Cipher(const Cipher& other);

    void SetCipherEVP(const evp_cipher_st* cipher) { m_cipher = cipher; }

private:
    qelstd::QELArray<unsigned char> Perform(const unsigned char* data, unsigned long length, bool decrypt) const;

    const evp_cipher_st* m_cipher = nullptr;
    qelstd::QELArray<unsigned char> m_key;
    qelstd::QELArray<unsigned char> m_iv;
    // One OpenSSL context per direction (made on first use, never copied),
    // keyed once: the key never changes, so a later call only sets the IV
    // again, which restarts the chaining. AES decryption needs its own key
    // schedule, hence two. A cipher whose key schedule is its running state
    // (RC4) is keyed on every call. A failed call drops its context. The
    // schedules are wiped when the object is destroyed.
    struct Contexts;
    struct ContextsDeleter {
        void operator()(Contexts* contexts) const;
    };
    mutable std::unique_ptr<Contexts, ContextsDeleter> m_contexts;
};

// AES in CBC, ECB, CFB-128 or OFB mode with a 128-, 192- or 256-bit key.
// An empty IV means 16 zero bytes on every call (CBC, CFB, OFB).
class QELCARDLOFTCORE_EXPORT AES : public Cipher {
public:
    AES(OperationMode mode, const qelstd::QELArray<unsigned char>& key, const qelstd::QELArray<unsigned char>& iv);
    AES(OperationMode mode, const unsigned char* key, unsigned long keyLength, const unsigned char* iv,
        unsigned long ivLength);
    AES(const AES& other) = default;
    ~AES() override;
    AES* Clone() const override;

    // The OpenSSL cipher of a key length in bits and a mode; 109 "Invalid
    // value of OperationMode" or 109 "Unsupported key bit length".
    static const evp_cipher_st* GetCipherEVP(uint32_t keyBits, OperationMode mode);
    using Cipher::GetCipherEVP;
};

// RC4 with the key length of the given key (a 5-byte key is RC4-40). It
// comes from OpenSSL's legacy provider, which the cipher loads.
class QELCARDLOFTCORE_EXPORT RC4 : public Cipher {
public:
    explicit RC4(const qelstd::QELArray<unsigned char>& key);
    // A null key raises 100 "key = NULL".
    RC4(const unsigned char* key, unsigned long keyLength);
    RC4(const RC4& other) = default;
    ~RC4() override;
    RC4* Clone() const override;
};

}  // namespace Cardloft::Core
