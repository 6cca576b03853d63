// One-shot EVP ciphers: AES in four modes and RC4.
#include "QELCardloftCore/Cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "QELCardloftCore/CardloftCoreException.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"

namespace Cardloft::Core {

namespace {

// The IV of every call when none was given.
const unsigned char default_iv[16] = {};

qelstd::QELArray<unsigned char> CopyOf(const unsigned char* bytes, unsigned long length) {
    return qelstd::QELArray<unsigned char>(bytes, length);
}

void Wipe(qelstd::QELArray<unsigned char>& bytes) {
    if (!bytes.IsEmpty())
        OPENSSL_cleanse(bytes.GetData(), bytes.GetSize());
}

const unsigned char* CheckedKey(const unsigned char* key) {
    if (!key)
        CardloftCoreException::Throw(CardloftCoreException::InvalidParameter, L"key = NULL");
    return key;
}

const unsigned char* CheckedIv(const unsigned char* iv, unsigned long ivLength) {
    if (!iv && ivLength != 0)
        CardloftCoreException::Throw(CardloftCoreException::InvalidParameter, L"initializationVector = NULL");
    return iv;
}

[[noreturn]] void CipherFailure(const wchar_t* message) {
    CardloftCoreException::Throw(CardloftCoreException::CipherFailed, message);
}

// The IV a call starts from: the stored one, else the zero IV when the
// cipher takes one.
const unsigned char* IvOfCall(const EVP_CIPHER* cipher, const qelstd::QELArray<unsigned char>& stored) {
    const int ivLength = EVP_CIPHER_iv_length(cipher);
    if (!stored.IsEmpty()) {
        // OpenSSL reads as many IV bytes as the cipher needs: a shorter
        // stored IV would be read past its end.
        if (ivLength > 0 && stored.GetSize() != static_cast<size_t>(ivLength))
            CipherFailure(L"Error initializing cipher");
        return stored.GetData();
    }
    return ivLength != 0 ? default_iv : nullptr;
}

}  // namespace

Cipher::Cipher(const qelstd::QELArray<unsigned char>& key, const qelstd::QELArray<unsigned char>& iv)
    : m_key(key), m_iv(iv) {}

Cipher::Cipher(const unsigned char* key, unsigned long keyLength, const unsigned char* iv, unsigned long ivLength)
    : m_key(CopyOf(CheckedKey(key), keyLength)), m_iv(CopyOf(CheckedIv(iv, ivLength), ivLength)) {}

Cipher::Cipher(const Cipher& other)
    : m_padding(other.m_padding), m_cipher(other.m_cipher), m_key(other.m_key), m_iv(other.m_iv) {}

// The contexts of decryption [0] and encryption [1] (OpenSSL's direction
// flag); EVP_CIPHER_CTX_free wipes a context's key schedule.
struct Cipher::Contexts {
    qelssl::Owner<EVP_CIPHER_CTX> ctx[2];
    // The padding flag each context was last set to, -1 before the first.
    int padding[2] = {-1, -1};
};

void Cipher::ContextsDeleter::operator()(Contexts* contexts) const {
    delete contexts;
}

Cipher::~Cipher() {
    Wipe(m_key);
    Wipe(m_iv);
}

qelstd::QELArray<unsigned char> Cipher::Encrypt(const qelstd::QELArray<unsigned char>& data) const {
    return Perform(data.GetData(), data.GetSize(), false);
}

qelstd::QELArray<unsigned char> Cipher::Encrypt(const unsigned char* data, unsigned long length) const {
    return Perform(data, length, false);
}

qelstd::QELArray<unsigned char> Cipher::Decrypt(const qelstd::QELArray<unsigned char>& data) const {
    return Perform(data.GetData(), data.GetSize(), true);
}

qelstd::QELArray<unsigned char> Cipher::Decrypt(const unsigned char* data, unsigned long length) const {
    return Perform(data, length, true);
}

int Cipher::GetIVLength() const {
    return EVP_CIPHER_iv_length(m_cipher);
}
int Cipher::GetKeyLength() const {
    return EVP_CIPHER_key_length(m_cipher);
}
int Cipher::GetBlockSize() const {
    return EVP_CIPHER_block_size(m_cipher);
}
bool Cipher::IsVariableLength() const {
    return (EVP_CIPHER_flags(m_cipher) & EVP_CIPH_VARIABLE_LENGTH) != 0;
}

qelstd::QELArray<unsigned char> Cipher::Perform(const unsigned char* data, unsigned long length, bool decrypt) const {
    if (!data && length != 0)
        CardloftCoreException::Throw(CardloftCoreException::InvalidParameter, L"data = NULL");
    const unsigned char* iv = IvOfCall(m_cipher, m_iv);
    const int enc = decrypt ? 0 : 1;

    if (!m_contexts)
        m_contexts.reset(new Contexts);
    qelssl::Owner<EVP_CIPHER_CTX>& owner = m_contexts->ctx[enc];
    int& padding = m_contexts->padding[enc];
    // A failed call drops the context: the next one starts from scratch.
    const auto fail = [&owner, &padding](const wchar_t* message) {
        owner.reset();
        padding = -1;
        CipherFailure(message);
    };
    const auto key = [&] {
        // RC4 (and whatever else a subclass picks) lives in the legacy
        // provider; a keyed context has its implementation already.
        QEL_OpenSSL_LoadProviders();
        EVP_CIPHER_CTX* ctx = owner.get();
        padding = -1;
        if (IsVariableLength()) {
            if (EVP_CipherInit_ex(ctx, m_cipher, nullptr, nullptr, nullptr, enc) != 1)
                fail(L"Error initializing cipher");
            if (EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(m_key.GetSize())) != 1)
                fail(L"Error setting key length");
            if (EVP_CipherInit_ex(ctx, nullptr, nullptr, m_key.GetData(), iv, enc) != 1)
                fail(L"Error initializing cipher");
        } else if (m_key.GetSize() != static_cast<size_t>(EVP_CIPHER_key_length(m_cipher)) ||
                   EVP_CipherInit_ex(ctx, m_cipher, nullptr, m_key.GetData(), iv, enc) != 1) {
            // A key shorter than the cipher's would be read past its end.
            fail(L"Error initializing cipher");
        }
    };
    if (!owner) {
        owner.reset(EVP_CIPHER_CTX_new());
        if (!owner)
            CipherFailure(L"Error initializing cipher");
        key();
    } else if (IsVariableLength()) {
        // RC4's state is its key schedule: only a new key restarts it.
        key();
    } else if (EVP_CipherInit_ex(owner.get(), nullptr, nullptr, nullptr, iv, enc) != 1) {
        // The key schedule stays; the IV (and for ECB nothing) restarts the
        // chaining and empties the partial block.
        fail(L"Error initializing cipher");
    }
    EVP_CIPHER_CTX* ctx = owner.get();
    const int wanted = m_padding == 1 ? 0 : 1;
    if (padding != wanted) {
        EVP_CIPHER_CTX_set_padding(ctx, wanted);
        padding = wanted;
    }

    constexpr unsigned long kHeadroom = 16;
    qelstd::QELArray<unsigned char> result(static_cast<size_t>(length + kHeadroom), 0);
    int updated = 0;
    if (EVP_CipherUpdate(ctx, result.GetData(), &updated, data, static_cast<int>(length)) != 1) {
        Wipe(result);
        fail(L"Error encrypting or decrypting data");
    }
    int finalised = 0;
    if (EVP_CipherFinal_ex(ctx, result.GetData() + updated, &finalised) != 1) {
        Wipe(result);
        fail(L"Error finalizing cipher");
    }
    const size_t written = static_cast<size_t>(updated) + static_cast<size_t>(finalised);
    OPENSSL_cleanse(result.GetData() + written, result.GetSize() - written);
    result.GetVector().resize(written);
    return result;
}

AES::AES(OperationMode mode, const qelstd::QELArray<unsigned char>& key, const qelstd::QELArray<unsigned char>& iv)
    : Cipher(key, iv) {
    SetCipherEVP(GetCipherEVP(static_cast<uint32_t>(key.GetSize() * 8), mode));
}

AES::AES(OperationMode mode, const unsigned char* key, unsigned long keyLength, const unsigned char* iv,
         unsigned long ivLength)
    : Cipher(key, keyLength, iv, ivLength) {
    SetCipherEVP(GetCipherEVP(static_cast<uint32_t>(keyLength * 8), mode));
}

AES::~AES() = default;

AES* AES::Clone() const {
    return new AES(*this);
}

namespace {

// The AES ciphers fetched once per process from the default library
// context. OpenSSL 3.0 fetches an implementation on every EVP_CipherInit_ex
// and CMAC_Init that is given one of the built-in EVP_aes_* objects; a
// fetched cipher skips that lookup. Freed with the library.
class FetchedAes {
public:
    FetchedAes() {
        // Rows: CBC, ECB, CFB-128, OFB; columns: 128, 192, 256 bits.
        static const char* const kNames[4][3] = {
            {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
            {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
            {"AES-128-CFB", "AES-192-CFB", "AES-256-CFB"},
            {"AES-128-OFB", "AES-192-OFB", "AES-256-OFB"},
        };
        using Pick = const EVP_CIPHER* (*)();
        static const Pick kBuiltIn[4][3] = {
            {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc},
            {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
            {EVP_aes_128_cfb128, EVP_aes_192_cfb128, EVP_aes_256_cfb128},
            {EVP_aes_128_ofb, EVP_aes_192_ofb, EVP_aes_256_ofb},
        };
        QEL_OpenSSL_LoadProviders();
        for (int row = 0; row < 4; ++row) {
            for (int column = 0; column < 3; ++column) {
                m_fetched[row][column].reset(EVP_CIPHER_fetch(nullptr, kNames[row][column], nullptr));
                // Without a provider's implementation the built-in object
                // still works, at the cost of the lookup per call.
                m_pick[row][column] = m_fetched[row][column] ? m_fetched[row][column].get() : kBuiltIn[row][column]();
            }
        }
    }
    const EVP_CIPHER* Get(uint32_t row, uint32_t column) const { return m_pick[row][column]; }

private:
    qelssl::Owner<EVP_CIPHER> m_fetched[4][3];
    const EVP_CIPHER* m_pick[4][3] = {};
};

}  // namespace

const evp_cipher_st* AES::GetCipherEVP(uint32_t keyBits, OperationMode mode) {
    static const FetchedAes kTable;
    const auto row = static_cast<uint32_t>(mode);
    if (row > 3)
        CipherFailure(L"Invalid value of OperationMode");
    switch (keyBits) {
    case 128:
        return kTable.Get(row, 0);
    case 192:
        return kTable.Get(row, 1);
    case 256:
        return kTable.Get(row, 2);
    default:
        CipherFailure(L"Unsupported key bit length");
    }
}

RC4::RC4(const qelstd::QELArray<unsigned char>& key) : Cipher(key, qelstd::QELArray<unsigned char>()) {
    SetCipherEVP(EVP_rc4());
}

RC4::RC4(const unsigned char* key, unsigned long keyLength) : Cipher(key, keyLength, nullptr, 0) {
    SetCipherEVP(EVP_rc4());
}

RC4::~RC4() = default;

RC4* RC4::Clone() const {
    return new RC4(*this);
}

}  // namespace Cardloft::Core
