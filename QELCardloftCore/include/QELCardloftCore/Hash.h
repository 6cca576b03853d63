#pragma once
// Message digests of the card core. A hash object accumulates data, and
// keeps beside the digest a ready DER DigestInfo (the digest behind the
// algorithm's fixed prefix, RFC 8017 section 9.2 note 1) as PKCS#1 v1.5
// signing on a card needs it. The first of Final, GetHash or GetDigestInfo
// completes the digest; later data is ignored. Hash objects are core
// objects of type 0.
#include <cstdint>
#include <memory>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/CoreObject.h"

namespace Cardloft::Core {

enum HashType : int32_t {
    HashTypeMd4 = 0,
    HashTypeMd5 = 1,
    HashTypeSha1 = 2,
    HashTypeSha224 = 3,
    HashTypeSha256 = 4,
    HashTypeSha384 = 5,
    HashTypeSha512 = 6,
    HashTypeSsl3 = 7,  // MD5 followed by SHA-1 of the SSL 3.0 / TLS 1.0 handshake
};

// The DigestInfo prefixes: the DER of the SEQUENCE with the algorithm
// identifier (OID, NULL parameters) up to and including the OCTET STRING
// header of the digest.
QELCARDLOFTCORE_EXPORT extern const unsigned char HashInfoMd4[18];
QELCARDLOFTCORE_EXPORT extern const unsigned char HashInfoMd5[18];
QELCARDLOFTCORE_EXPORT extern const unsigned char HashInfoSha1[15];
QELCARDLOFTCORE_EXPORT extern const unsigned char HashInfoSha224[19];
QELCARDLOFTCORE_EXPORT extern const unsigned char HashInfoSha256[19];
QELCARDLOFTCORE_EXPORT extern const unsigned char HashInfoSha384[19];
QELCARDLOFTCORE_EXPORT extern const unsigned char HashInfoSha512[19];

class QELCARDLOFTCORE_EXPORT Hash : public CoreObject {
public:
    ~Hash() override;

    virtual void Update(const void* data, unsigned int length) = 0;
    virtual void Final() = 0;

    HashType GetType() const { return m_hashType; }
    // OpenSSL's NID of the algorithm (114 for SSL3); 0 for a type outside 0-7.
    int GetTypeNID() const;
    unsigned int GetSize() const { return m_size; }
    // Completes the digest when it is still open. The buffers live as long
    // as the object.
    const unsigned char* GetHash();
    unsigned int GetDigestInfoSize() const { return m_digestInfoSize; }
    const unsigned char* GetDigestInfo();
    bool IsFinal() const { return m_final; }
    // Sets the digest (GetSize() bytes) and makes the object final; the only
    // way to give an SSL3 object its value.
    void SetHash(const unsigned char* digest);

    // A new final object of the class whose DigestInfo prefix and length
    // the bytes have, holding the digest that follows the prefix; null when
    // they match none. The caller owns the result.
    static Hash* FromDigestInfo(const unsigned char* digestInfo, unsigned int length);

protected:
    Hash(HashType type, unsigned int digestLength);
    unsigned char* DigestBuffer() { return m_digest.get(); }
    void MarkFinal() { m_final = true; }

private:
    void CopyDigestIntoInfo();

    HashType m_hashType;
    uint32_t m_size;
    uint32_t m_digestInfoSize;
    std::unique_ptr<unsigned char[]> m_digest;
    std::unique_ptr<unsigned char[]> m_digestInfo;
    bool m_final;
};

class QELCARDLOFTCORE_EXPORT HashMd4 : public Hash {
public:
    HashMd4();
    // As Update after the default constructor.
    HashMd4(const void* data, unsigned int length);
    ~HashMd4() override;
    void Update(const void* data, unsigned int length) override;
    void Final() override;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

class QELCARDLOFTCORE_EXPORT HashMd5 : public Hash {
public:
    HashMd5();
    // As Update after the default constructor.
    HashMd5(const void* data, unsigned int length);
    ~HashMd5() override;
    void Update(const void* data, unsigned int length) override;
    void Final() override;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

class QELCARDLOFTCORE_EXPORT HashSha1 : public Hash {
public:
    HashSha1();
    // As Update after the default constructor.
    HashSha1(const void* data, unsigned int length);
    ~HashSha1() override;
    void Update(const void* data, unsigned int length) override;
    void Final() override;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

class QELCARDLOFTCORE_EXPORT HashSha224 : public Hash {
public:
    HashSha224();
    // As Update after the default constructor.
    HashSha224(const void* data, unsigned int length);
    ~HashSha224() override;
    void Update(const void* data, unsigned int length) override;
    void Final() override;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

class QELCARDLOFTCORE_EXPORT HashSha256 : public Hash {
public:
    HashSha256();
    // As Update after the default constructor.
    HashSha256(const void* data, unsigned int length);
    ~HashSha256() override;
    void Update(const void* data, unsigned int length) override;
    void Final() override;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

class QELCARDLOFTCORE_EXPORT HashSha384 : public Hash {
public:
    HashSha384();
    // As Update after the default constructor.
    HashSha384(const void* data, unsigned int length);
    ~HashSha384() override;
    void Update(const void* data, unsigned int length) override;
    void Final() override;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

class QELCARDLOFTCORE_EXPORT HashSha512 : public Hash {
public:
    HashSha512();
    // As Update after the default constructor.
    HashSha512(const void* data, unsigned int length);
    ~HashSha512() override;
    void Update(const void* data, unsigned int length) override;
    void Final() override;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// 36 bytes that only SetHash fills; Update and Final compute nothing.
class QELCARDLOFTCORE_EXPORT HashSsl3 : public Hash {
public:
    HashSsl3();
    // The arguments are ignored.
    HashSsl3(const void* data, unsigned int length);
    ~HashSsl3() override;
    void Update(const void* data, unsigned int length) override;
    void Final() override;
};

}  // namespace Cardloft::Core
