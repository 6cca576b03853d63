#pragma once
// Complete RSA and ECC key material that a host hands to a card for import:
// fixed buffers of unsigned big-endian integers (no leading zero bytes),
// each with the count of its valid bytes. The buffers are wiped when the
// object is destroyed.
#include <cstdint>

#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

enum CurveType : int32_t {
    CurveTypeNone = 0,
    CurveTypeSecp384r1 = 1,  // NIST P-384
};

struct QELCARDLOFTCORE_EXPORT CurveInfo {
    CurveType m_curveType;
    int32_t m_nid;                // OpenSSL's NID of the curve
    uint32_t m_coordinateLength;  // bytes

    // The row of the curve, or null.
    static const CurveInfo* GetByCurveType(CurveType type);
    static const CurveInfo* GetByNID(int nid);
};

// One row: secp384r1, NID 715, 48-byte coordinates.
QELCARDLOFTCORE_EXPORT extern const CurveInfo g_Curve_Info_Data[1];

class QELCARDLOFTCORE_EXPORT RsaParam {
public:
    static constexpr uint32_t kPartSize = 256;  // primes and CRT parts: keys up to 4096 bits
    static constexpr uint32_t kExponentSize = 3;
    static constexpr uint32_t kModulusSize = 512;

    // Everything zero.
    RsaParam();
    RsaParam(const RsaParam& other);
    RsaParam& operator=(const RsaParam& other);
    // Wipes every byte of the object.
    ~RsaParam();

    const unsigned char* GetP() const { return m_p; }
    const unsigned char* GetQ() const { return m_q; }
    const unsigned char* GetInverseQ() const { return m_inverseQ; }
    const unsigned char* GetDP() const { return m_dP; }
    const unsigned char* GetDQ() const { return m_dQ; }
    const unsigned char* GetExponent() const { return m_exponent; }
    const unsigned char* GetModulus() const { return m_modulus; }
    const unsigned char* GetD() const { return m_d; }
    uint32_t GetPLength() const { return m_pLength; }
    uint32_t GetQLength() const { return m_qLength; }
    uint32_t GetInverseQLength() const { return m_inverseQLength; }
    uint32_t GetDPLength() const { return m_dPLength; }
    uint32_t GetDQLength() const { return m_dQLength; }
    uint32_t GetExponentLength() const { return m_exponentLength; }
    uint32_t GetModulusLength() const { return m_modulusLength; }
    uint32_t GetDLength() const { return m_dLength; }

    // 101 (ERR_INVALID_PARAMETER) for null bytes, 106 (ERR_OPERATION_FAILED)
    // for a length above the buffer (256, 3 or 512 bytes), else 0.
    int SetP(const unsigned char* bytes, uint32_t length);
    int SetQ(const unsigned char* bytes, uint32_t length);
    int SetInverseQ(const unsigned char* bytes, uint32_t length);
    int SetDP(const unsigned char* bytes, uint32_t length);
    int SetDQ(const unsigned char* bytes, uint32_t length);
    int SetExponent(const unsigned char* bytes, uint32_t length);
    int SetModulus(const unsigned char* bytes, uint32_t length);
    int SetD(const unsigned char* bytes, uint32_t length);

    // Eight base64 texts (sc_base64_decode) into the fields; a text that is
    // null, does not decode or does not fit its buffer stores length 0.
    void SetFromBase64(const char* p, const char* q, const char* inverseQ, const char* dP, const char* dQ,
                       const char* exponent, const char* modulus, const char* d);

    // An RSA private key of 1024 to 4096 bits from a PEM file (traditional
    // or PKCS#8, plain or encrypted), its exponent at most 3 bytes. The pass
    // phrase is handed to OpenSSL; it is never asked for on a terminal, so an
    // encrypted key with a null pass phrase fails. 0, or 106 for every
    // failure, which leaves every field wiped.
    int FromPemPrivateKey(const wchar_t* path, const char* passPhrase);

    // Writes the key as a PEM file encrypted with DES-EDE3-CBC under the pass
    // phrase: encrypted PKCS#8 (PBES2) when `pkcs8`, else the traditional RSA
    // form with a DEK-Info header. The file is created anew with mode 0600 (an
    // existing file is replaced). 0, or 106 (also for a null pass phrase and
    // a key without modulus, exponent or private exponent).
    int ToPemPrivateKey(const wchar_t* path, const char* passPhrase, bool pkcs8) const;

    // Copies `length` bytes in reverse order (little- to big-endian and
    // back); returns `length`.
    static unsigned int CopyAndReverseBytes(unsigned char* target, const unsigned char* source, unsigned int length);

private:
    void Wipe();

    unsigned char m_p[kPartSize];
    uint32_t m_pLength;
    unsigned char m_q[kPartSize];
    uint32_t m_qLength;
    unsigned char m_inverseQ[kPartSize];
    uint32_t m_inverseQLength;
    unsigned char m_dP[kPartSize];
    uint32_t m_dPLength;
    unsigned char m_dQ[kPartSize];
    uint32_t m_dQLength;
    unsigned char m_exponent[kExponentSize];
    uint32_t m_exponentLength;
    unsigned char m_modulus[kModulusSize];
    uint32_t m_modulusLength;
    unsigned char m_d[kModulusSize];
    uint32_t m_dLength;
};

class QELCARDLOFTCORE_EXPORT EccParam {
public:
    static constexpr uint32_t kPublicKeySize = 132;  // X and Y of P-521
    static constexpr uint32_t kPrivateKeySize = 66;

    // No point, no private value; the default curve type is 0.
    EccParam();
    explicit EccParam(CurveType curveType);
    EccParam(const EccParam& other);
    EccParam& operator=(const EccParam& other);
    // Wipes every byte of the object.
    ~EccParam();

    CurveType GetCurveType() const { return m_curveType; }
    void SetCurveType(CurveType curveType) { m_curveType = curveType; }
    // X followed by Y, without the 0x04 prefix.
    const unsigned char* GetPublicKey() const { return m_publicKey; }
    uint32_t GetPublicKeyLength() const { return m_publicKeyLength; }
    const unsigned char* GetPrivateKey() const { return m_privateKey; }
    uint32_t GetPrivateKeyLength() const { return m_privateKeyLength; }
    // 101 for null bytes, 106 above 132 (66) bytes, else 0.
    int SetPublicKey(const unsigned char* bytes, uint32_t length);
    int SetPrivateKey(const unsigned char* bytes, uint32_t length);
    // True when neither a point nor a private value is set.
    bool IsEmpty() const { return m_publicKeyLength == 0 && m_privateKeyLength == 0; }

private:
    CurveType m_curveType;
    unsigned char m_publicKey[kPublicKeySize];
    uint32_t m_publicKeyLength;
    unsigned char m_privateKey[kPrivateKeySize];
    uint32_t m_privateKeyLength;
};

}  // namespace Cardloft::Core
