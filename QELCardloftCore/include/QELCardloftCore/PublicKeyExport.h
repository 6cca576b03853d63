#pragma once
// The signed template in which a card exports a public key:
//   A8 { B6 { 83 chip serial number } 7F49 { 81 modulus 82 exponent | 86 point }
//        C0 key-generation byte  9E signature }
// The objects only decode; checking the signature over the signed bytes is
// the caller's. Every inner object is read inside its parent's value, so a
// length that runs past the parent fails in TLVParser. Failures throw
// CardloftCoreException 105 with the step's message, or TLVParser's own.
#include <memory>
#include <vector>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/TLV.h"

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT PublicKeyDataObject {
public:
    enum Type { TypeRsa = 0, TypeEcc = 1 };
    virtual ~PublicKeyDataObject();
    virtual int GetType() const = 0;

    // The 7F49 object at `data`: RSA when its first inner tag is 81, else
    // ECC. Its total length goes to *consumed when not null.
    static std::unique_ptr<PublicKeyDataObject> Decode(const unsigned char* data, unsigned long length,
                                                       unsigned long* consumed);
};

class QELCARDLOFTCORE_EXPORT RSAPublicKeyDataObject : public PublicKeyDataObject {
public:
    explicit RSAPublicKeyDataObject(const TLVParser::TLVParsingResult& keyObject);
    int GetType() const override { return TypeRsa; }

    std::vector<unsigned char> m_modulus;  // big-endian, as on the card
    std::vector<unsigned char> m_exponent;

private:
    void ParseModulus(const unsigned char* data, unsigned long length, unsigned long& consumed);
    void ParseExponent(const unsigned char* data, unsigned long length, unsigned long& consumed);
};

class QELCARDLOFTCORE_EXPORT ECCPublicKeyDataObject : public PublicKeyDataObject {
public:
    explicit ECCPublicKeyDataObject(const TLVParser::TLVParsingResult& keyObject);
    int GetType() const override { return TypeEcc; }

    std::vector<unsigned char> m_publicKey;  // as on the card

private:
    void ParsePublicKey(const unsigned char* data, unsigned long length, unsigned long& consumed);
};

class QELCARDLOFTCORE_EXPORT PublicKeyExportDataObject {
public:
    // Decodes at once; the total length of the A8 object goes to *consumed.
    PublicKeyExportDataObject(const unsigned char* data, unsigned long length, unsigned long* consumed);
    void Decode(const unsigned char* data, unsigned long length, unsigned long* consumed);

    std::vector<unsigned char> m_chipSerialNumber;
    std::unique_ptr<PublicKeyDataObject> m_publicKey;
    unsigned char m_keyGenerationData = 0;
    std::vector<unsigned char> m_signature;
    // A8's value from B6 through the C0 object: what the signature covers.
    std::vector<unsigned char> m_signedData;

private:
    PublicKeyExportDataObject() = default;
    void ParseChipSerialNumber(const unsigned char* data, unsigned long length, unsigned long& consumed);
    void ParsePublicKeyDataObject(const unsigned char* data, unsigned long length, unsigned long& consumed);
    void ParseKeyGenerationDataObject(const unsigned char* data, unsigned long length, unsigned long& consumed);
    void ParseSignature(const unsigned char* data, unsigned long length, unsigned long& consumed);
};

}  // namespace Cardloft::Core
