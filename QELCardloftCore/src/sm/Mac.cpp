// CMAC over OpenSSL's CMAC_* calls (deprecated in 3.0 and allowed in this
// source only; checked against RFC 4493 on 3.0).
#include "QELCardloftCore/Mac.h"

#include <openssl/cmac.h>
#include <openssl/evp.h>

#include "QELCardloftCore/CardloftCoreException.h"
#include "qel_openssl/qel_init.h"

namespace Cardloft::Core {

namespace {

[[noreturn]] void Internal(const wchar_t* message) {
    CardloftCoreException::Throw(CardloftCoreException::InternalError, message);
}

CMAC_CTX* NewContext() {
    CMAC_CTX* ctx = CMAC_CTX_new();
    if (!ctx)
        Internal(L"CMAC_CTX_new() returned NULL.");
    return ctx;
}

}  // namespace

MAC::MAC(const Cipher& cipher) : m_cipher(cipher.Clone()) {}

MAC::MAC(const MAC& other) : m_cipher(other.m_cipher->Clone()) {}

MAC::~MAC() = default;

void CMAC::ContextDeleter::operator()(CMAC_CTX_st* ctx) const {
    CMAC_CTX_free(ctx);
}

CMAC::CMAC(const Cipher& cipher) : MAC(cipher), m_ctx(NewContext()) {}

CMAC::CMAC(const CMAC& other) : MAC(other), m_ctx(NewContext()) {}

CMAC::~CMAC() = default;

void CMAC::Reset() {
    // The cleanup also wipes the key schedule held in the context.
    CMAC_CTX_cleanup(m_ctx.get());
    m_keyed = false;
}

CMAC* CMAC::Clone() const {
    return new CMAC(*this);
}

qelstd::QELArray<unsigned char> CMAC::Compute(const qelstd::QELArray<unsigned char>& data) {
    return Compute(data.GetData(), data.GetSize());
}

qelstd::QELArray<unsigned char> CMAC::Compute(const unsigned char* data, unsigned long length) {
    if (!data && length != 0)
        CardloftCoreException::Throw(CardloftCoreException::InvalidParameter, L"data == NULL && dataLen != 0");
    // The first call keys the context and derives the subkeys; later calls
    // restart it with the same key (CMAC_Init with no key and no cipher).
    int initialised;
    if (m_keyed) {
        initialised = CMAC_Init(m_ctx.get(), nullptr, 0, nullptr, nullptr);
    } else {
        // The cipher's implementation is fetched here, once.
        QEL_OpenSSL_LoadProviders();
        const qelstd::QELArray<unsigned char>& key = GetCipher().GetKey();
        initialised = CMAC_Init(m_ctx.get(), key.GetData(), key.GetSize(), GetCipher().GetCipherEVP(), nullptr);
    }
    if (initialised != 1) {
        Reset();
        Internal(L"CMAC_Init() failed.");
    }
    m_keyed = true;
    // CMAC_Update refuses a null pointer even with nothing to add.
    static const unsigned char kNothing = 0;
    if (CMAC_Update(m_ctx.get(), data ? data : &kNothing, length) != 1) {
        Reset();
        Internal(L"CMAC_Update() failed.");
    }
    const int blockSize = EVP_CIPHER_CTX_block_size(CMAC_CTX_get0_cipher_ctx(m_ctx.get()));
    qelstd::QELArray<unsigned char> result(static_cast<size_t>(blockSize), 0);
    size_t written = 0;
    if (CMAC_Final(m_ctx.get(), result.GetData(), &written) != 1) {
        Reset();
        Internal(L"CMAC_Final() failed.");
    }
    result.GetVector().resize(written);
    return result;
}

}  // namespace Cardloft::Core
