#pragma once
// Keyed checksums over a whole message. CMAC is the cipher-based MAC of
// NIST SP 800-38B (RFC 4493 for AES); it takes its block cipher and key
// from a Cipher and ignores that cipher's IV and padding. The value is one
// full cipher block (16 bytes for AES). Failures throw
// CardloftCoreException (100 bad arguments, 103 OpenSSL failures) and log
// nothing; the object stays usable.
#include <memory>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/Cipher.h"
#include "qelstd/QELVector.h"

struct CMAC_CTX_st;

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT MAC {
public:
    // Keeps a clone of the cipher.
    explicit MAC(const Cipher& cipher);
    MAC(const MAC& other);
    MAC& operator=(const MAC&) = delete;
    virtual ~MAC();

    virtual qelstd::QELArray<unsigned char> Compute(const qelstd::QELArray<unsigned char>& data) = 0;
    // A null pointer is allowed with length 0 only.
    virtual qelstd::QELArray<unsigned char> Compute(const unsigned char* data, unsigned long length) = 0;
    // A heap copy of the concrete class; the caller owns it.
    virtual MAC* Clone() const = 0;

protected:
    const Cipher& GetCipher() const { return *m_cipher; }

private:
    std::unique_ptr<Cipher> m_cipher;
};

class QELCARDLOFTCORE_EXPORT CMAC : public MAC {
public:
    // 103 "CMAC_CTX_new() returned NULL." when OpenSSL has no memory.
    explicit CMAC(const Cipher& cipher);
    // The other's cipher and a fresh context; no state carries between calls.
    CMAC(const CMAC& other);
    ~CMAC() override;

    qelstd::QELArray<unsigned char> Compute(const qelstd::QELArray<unsigned char>& data) override;
    qelstd::QELArray<unsigned char> Compute(const unsigned char* data, unsigned long length) override;
    CMAC* Clone() const override;

private:
    // Forgets the key: the next Compute keys the context again.
    void Reset();

    struct ContextDeleter {
        void operator()(CMAC_CTX_st* ctx) const;
    };
    // Keyed on the first Compute and then only restarted (RFC 4493's
    // subkeys stay); the key schedule is wiped when the object goes.
    std::unique_ptr<CMAC_CTX_st, ContextDeleter> m_ctx;
    bool m_keyed = false;
};

}  // namespace Cardloft::Core
