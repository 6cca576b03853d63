#pragma once
// The bytes of a key DF as the four Starcos card classes create it when they
// generate or import a key pair: the FCPs of the DF and of its access-rule
// (0030), key-description (0013), public-key (0E01) and private-key (0F01)
// files, the records of those files, and the import content of the
// public-key file. The values are the card's vocabulary (ISO/IEC 7816-4
// FCP and expanded security attributes, the card's algorithm references);
// they bind byte for byte, as the card-management product reads them.
#include <cstdint>
#include <vector>

#include "QELCardloftCore/KeyParam.h"

namespace Cardloft::Core {
class CardCommonAttribute;
}

namespace Cardloft::Core::starcos {

using KeyBytes = std::vector<unsigned char>;

enum class KeyCardKind { Starcos30, Starcos35, Starcos35eSign, Starcos37 };

struct KeyLayout {
    KeyCardKind kind = KeyCardKind::Starcos30;
    bool ec = false;              // a P-384 key (Starcos 3.7 only)
    unsigned int n = 128;         // RSA modulus bytes; for EC twice the coordinate size
    unsigned int coordinate = 0;  // EC coordinate bytes
    bool generate = true;         // else an import
    bool signatureOnly = false;   // request flags 0x10 and 0x40
    unsigned int dfId = 0;        // the key DF's file id

    // The private-key record size n/2 + 5 (RSA).
    unsigned int RecordSize() const { return n / 2 + 5; }
};

// The public exponent is always 3 bytes (65537 for generated keys).
constexpr unsigned int kExponentLength = 3;

KeyBytes KeyDfFcp(const KeyLayout& layout);
KeyBytes RuleFileFcp(const KeyLayout& layout);
// Records 1 to 4 (5) of 0030; record 2 rules the key.
std::vector<KeyBytes> AccessRuleRecords(const KeyLayout& layout);
// The public-key description (none on 3.7 RSA), then the private key's.
std::vector<KeyBytes> KeyDescriptions(const KeyLayout& layout);
// 3.5 eSign sizes its FCP by the descriptions.
KeyBytes DescriptionFileFcp(const KeyLayout& layout, const std::vector<KeyBytes>& descriptions);
KeyBytes PublicFileFcp(const KeyLayout& layout);
KeyBytes PrivateFileFcp(const KeyLayout& layout);

// Records holding key material: wiped when they go.
struct SecretRecords {
    SecretRecords() = default;
    SecretRecords(const SecretRecords&) = delete;
    SecretRecords& operator=(const SecretRecords&) = delete;
    ~SecretRecords();
    std::vector<KeyBytes> records;
};

// The records appended to 0F01: placeholders when generating, else the
// components of `rsa` (p, q, q^-1 mod p, dP, dQ, the exponent) or the
// scalar of `ec`. The import must have passed CheckRsaImport or
// CheckEcImport.
void PrivateKeyRecords(const KeyLayout& layout, const RsaParam* rsa, const EccParam* ec, SecretRecords& out);
// The public-key file's content of an import: 81 82 m modulus 82 82 e
// exponent (RSA), or 86 L X Y C1 05 and the curve's object identifier.
KeyBytes PublicKeyContent(const KeyLayout& layout, const RsaParam* rsa, const EccParam* ec);

// An RSA import fits the key files: modulus of n bytes, a 3-byte exponent,
// each CRT component of 1 to n/2 bytes. A longer component would overrun
// its n/2 + 5-byte record, and the exponent record is sent as 6 bytes
// whatever the exponent's length. 0 or 101.
int CheckRsaImport(const RsaParam& param, unsigned int n);

// The label of a key-pair record: the configured language's word for a key
// pair, with " #<record number>" when `withNumber` (UTF-8 of at most 80
// bytes), or the word alone in CP1250 (Starcos 3.0). In
// StarcosKeyGeneration.cpp.
void SetKeyPairLabel(CardCommonAttribute& attr, bool withNumber, unsigned int recordNumber);

}  // namespace Cardloft::Core::starcos
