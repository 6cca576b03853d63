/*
 * Builds the byte strings that lay out one RSA or EC key in its own directory on a STARCOS card:
 * file control parameters, access rules, key descriptions and the key contents themselves. Nothing
 * is sent here; each builder turns a KeyLayout into bytes for the caller, branching on the card
 * kind, on RSA or EC, on generated or imported, and on signature-only. The pieces depend on each
 * other: file headers refer to access rules by record number, and their fixed sizes are sums over
 * the records built elsewhere in the code. One layout therefore has to be used for the whole set,
 * and a change to a record's length or position has to be carried into the matching header.
 */
#include "starcos/StarcosKeyLayout.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <initializer_list>

#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/StarcosTypes.h"

namespace Cardloft::Core::starcos {

namespace {

using Kind = KeyCardKind;

void Put(KeyBytes& out, std::initializer_list<unsigned char> bytes) {
    out.insert(out.end(), bytes);
}

void Put(KeyBytes& out, const KeyBytes& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Hi and Lo together write a big-endian 16-bit number, so 0x0102 becomes 01 02. Bits above the
// sixteenth are dropped, so lengths and sizes passed here must stay within 0xFFFF.
unsigned char Hi(unsigned int value) {
    return static_cast<unsigned char>(value >> 8);
}

unsigned char Lo(unsigned int value) {
    return static_cast<unsigned char>(value);
}

bool EsignKind(Kind kind) {
    return kind == Kind::Starcos35eSign || kind == Kind::Starcos37;
}

// The PIN of the authentication templates: the application's PIN 1 on
// 3.0 and 3.5, key reference 6 on the eSign kinds.
KeyBytes Pin(Kind kind) {
    return EsignKind(kind) ? KeyBytes{0x00, 0x06} : KeyBytes{0x00, 0x01};
}

// The five hash-algorithm templates of signing with algorithm byte x.
void PutHashTemplates(KeyBytes& out, unsigned char x) {
    // Each pass adds 7 bytes, 35 in all. The 7B length bytes in the description builders count on
    // that figure, so adding or removing a hash means changing those lengths too.
    for (const unsigned char hash : {0x10, 0x60, 0x30, 0x40, 0x50})
        Put(out, {0xB6, 0x05, 0x89, 0x03, 0x13, x, hash});
}

// The 3.7 rules: access after device authentication (A4 of key 21,
// checksum template of key 16).
void PutAfterDeviceAuth(KeyBytes& out) {
    // These 19 bytes are one AF object: 0x11 counts the 17 bytes after it, made up of the 10-byte
    // A4 and the 7-byte B4 template.
    Put(out, {0xAF, 0x11, 0xA4, 0x08, 0x95, 0x01, 0x80, 0x83, 0x03, 0x00, 0x21, 0x00, 0xB4, 0x05, 0x83, 0x03, 0x00,
              0x16, 0x00});
}

// Concatenates the key's access rule, which AccessRuleRecords places as record 2. The longest
// results set the maximum record length in RuleFileFcp: with generate on and signatureOnly off,
// 3.0 and 3.5 give 7 + 21 + 14 + 20 = 62 bytes (0x3E), and 3.7 gives 7 + 14 + 14 = 35 (0x23).
KeyBytes KeyRule(const KeyLayout& layout) {
    const KeyBytes pin = Pin(layout.kind);
    KeyBytes rule;
    if (layout.generate)
        Put(rule, {0x87, 0x03, 0x46, 0x00, 0x00, 0x90, 0x00});
    if (!layout.signatureOnly) {
        if (layout.kind != Kind::Starcos37) {
            Put(rule, {0x87, 0x03, 0x2A, 0x80, 0x86, 0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02});
            Put(rule, pin);
            Put(rule, {0x87, 0x03, 0x2A, 0x86, 0x80, 0x90, 0x00});
        } else {
            // The closing 00 06 is the same reference that Pin returns for Starcos37, written out
            // in place; the two have to change together.
            Put(rule, {0x87, 0x03, 0x2A, 0x80, static_cast<unsigned char>(layout.ec ? 0xA6 : 0x86), 0xA4, 0x07, 0x95,
                       0x01, 0x08, 0x83, 0x02, 0x00, 0x06});
        }
    }
    Put(rule, {0x87, 0x03, 0x2A, 0x9E, 0x9A, 0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02});
    Put(rule, pin);
    if (layout.kind != Kind::Starcos37) {
        Put(rule, {0x86, 0x02, 0x88, 0x00, 0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02});
        Put(rule, pin);
        Put(rule, {0x87, 0x03, 0x2A, 0x00, 0xA8, 0x90, 0x00});
    }
    return rule;
}

// Generated keys start in a different state from imported ones, because their key data is not yet
// present when the files are written. The value goes into the 8A field of the descriptions.
unsigned char LifeCycle(const KeyLayout& layout) {
    return layout.generate ? 0x03 : 0x05;
}

// Returns an empty result for RSA on Starcos37, which has no public description; KeyDescriptions
// relies on that to leave the record out.
KeyBytes PublicDescription(const KeyLayout& layout) {
    KeyBytes out;
    const unsigned char lcs = LifeCycle(layout);
    switch (layout.kind) {
    case Kind::Starcos30:
        Put(out, {0x93, 0x04, 0x02, 0x00, 0x0E, 0x01, 0xD0, 0x06, 0x81, 0x82, Hi(layout.n), Lo(layout.n), 0x84, 0x00,
                  0xA1, 0x03, 0x8B, 0x01, 0x02, 0x7B, 0x13, 0x80, 0x01, 0x00, 0xB8,         0x07,         0x89, 0x02,
                  0x11, 0x30, 0x8A, 0x01, 0x81, 0xB6, 0x05, 0x89, 0x03, 0x13, 0x23,         0x10});
        break;
    case Kind::Starcos35:
    case Kind::Starcos35eSign: {
        const bool esign = layout.kind == Kind::Starcos35eSign;
        Put(out, {0x93,         0x04, 0x01, 0x00, 0x0E, 0x01, 0xD0, 0x06, 0x81, 0x82, Hi(layout.n),
                  Lo(layout.n), 0x84, 0x00, 0x8A, 0x01, lcs,  0xA1, 0x03, 0x8B, 0x01, 0x02});
        // The length of the 7B object, counted by hand: 3 bytes for 80 01 00 plus 35 for the hash
        // templates is 38 (0x26), and the 9-byte B8 template makes it 47 (0x2F).
        unsigned char length = layout.signatureOnly ? 0x26 : 0x2F;
        // Makes room for the two extra 7-byte B6 templates appended below under the same
        // condition.
        if (esign)
            length = static_cast<unsigned char>(length + 14);
        Put(out, {0x7B, length, 0x80, 0x01, 0x00});
        if (!layout.signatureOnly)
            Put(out, {0xB8, 0x07, 0x89, 0x02, 0x11, 0x30, 0x8A, 0x01, 0x81});
        PutHashTemplates(out, 0x23);
        if (esign)
            Put(out, {0xB6, 0x05, 0x89, 0x03, 0x13, 0x33, 0x30, 0xB6, 0x05, 0x89, 0x03, 0x13, 0x33, 0x50});
        break;
    }
    case Kind::Starcos37:
        if (layout.ec)
            Put(out, {0x93, 0x06, 0x01, 0x00, 0x0E, 0x01, 0xEA, 0x04, 0xD8, 0x02, 0x86, 0x00, 0x8A,
                      0x01, lcs,  0x7B, 0x09, 0x80, 0x01, 0x00, 0xB6, 0x04, 0x89, 0x02, 0x43, 0x10});
        break;
    }
    return out;
}

// Builds the description of the private key. The 7B length is written before its content, so each
// optional template must be matched by the choice of length in front of it.
KeyBytes PrivateDescription(const KeyLayout& layout) {
    KeyBytes out;
    const unsigned char lcs = LifeCycle(layout);
    const unsigned char gen = layout.generate ? 0x01 : 0x00;
    if (layout.ec) {
        Put(out, {0x94, 0x06, 0x01, 0x00, 0x0F, 0x01, 0xEA, 0x04, 0xD8, 0x02, 0x99, 0x00,
                  0x8A, 0x01, lcs,  0x92, 0x01, gen,  0xA1, 0x03, 0x8B, 0x01, 0x02});
        // 0x35 is 53: 3 for 80 01 00, 9 and 6 for the two B6 templates, and 35 for the hash
        // templates. The final B8 template adds 6, giving 0x3B.
        Put(out, {0x7B, static_cast<unsigned char>(layout.signatureOnly ? 0x35 : 0x3B),
                  0x80, 0x01,
                  0x00, 0xB6,
                  0x07, 0x95,
                  0x01, 0x40,
                  0x89, 0x02,
                  0x43, 0x10,
                  0xB6, 0x04,
                  0x89, 0x02,
                  0x13, 0x35});
        PutHashTemplates(out, 0x35);
        if (!layout.signatureOnly)
            Put(out, {0xB8, 0x04, 0x89, 0x02, 0x32, 0x31});
        return out;
    }
    Put(out, {0x94, 0x06, 0x01, 0x00, 0x0F, 0x01, 0x0E, 0x01, 0xD0, 0x08, 0x81, 0x82, Hi(layout.n), Lo(layout.n), 0x84,
              0x00, 0x92, 0x00, 0x8A, 0x01, lcs,  0x92, 0x01, gen,  0xA1, 0x03, 0x8B, 0x01,         0x02});
    const KeyBytes signKey1 = {0xB6, 0x06, 0x95, 0x01, 0x40, 0x89, 0x01, 0x41};
    const KeyBytes verifyTemplate = {0xA4, 0x07, 0x95, 0x01, 0x40, 0x89, 0x02, 0x23, 0x13};
    const KeyBytes decipher31 = {0xB8, 0x04, 0x89, 0x02, 0x11, 0x31};
    const KeyBytes decipher32 = {0xB8, 0x04, 0x89, 0x02, 0x11, 0x32};
    const bool full = !layout.signatureOnly;
    switch (layout.kind) {
    case Kind::Starcos30:
        Put(out, {0x7B, 0x1B, 0x80, 0x01, 0x00, 0xB6, 0x03, 0x89, 0x01, 0x41, 0xB6, 0x05, 0x89, 0x03, 0x13,
                  0x23, 0x10, 0xB8, 0x04, 0x89, 0x02, 0x11, 0x30, 0xA4, 0x04, 0x89, 0x02, 0x23, 0x13});
        break;
    case Kind::Starcos35:
        // The short form is 3 + 8 + 35 + 9 = 55 (0x37); decipher31 adds 6 for 61 (0x3D).
        Put(out, {0x7B, static_cast<unsigned char>(full ? 0x3D : 0x37), 0x80, 0x01, 0x00});
        Put(out, signKey1);
        PutHashTemplates(out, 0x23);
        if (full)
            Put(out, decipher31);
        Put(out, verifyTemplate);
        break;
    case Kind::Starcos35eSign:
        // Two sets of hash templates count here: 3 + 8 + 70 + 9 = 90 (0x5A), and the two decipher
        // templates add 12 for 102 (0x66).
        Put(out, {0x7B, static_cast<unsigned char>(full ? 0x66 : 0x5A), 0x80, 0x01, 0x00});
        Put(out, signKey1);
        PutHashTemplates(out, 0x23);
        PutHashTemplates(out, 0x33);
        if (full) {
            Put(out, decipher31);
            Put(out, decipher32);
        }
        Put(out, verifyTemplate);
        break;
    case Kind::Starcos37:
        // This kind has one extra 6-byte B6 template and no verifyTemplate: 3 + 8 + 6 + 70 = 87
        // (0x57), or 99 (0x63) with both decipher templates.
        Put(out, {0x7B, static_cast<unsigned char>(full ? 0x63 : 0x57), 0x80, 0x01, 0x00});
        Put(out, signKey1);
        Put(out, {0xB6, 0x04, 0x89, 0x02, 0x13, 0x23});
        PutHashTemplates(out, 0x23);
        PutHashTemplates(out, 0x33);
        if (full) {
            Put(out, decipher31);
            Put(out, decipher32);
        }
        break;
    }
    return out;
}

// A DER length field (ISO/IEC 7816-4 5.2.2.2) of one to three bytes.
void PutDerLength(KeyBytes& out, unsigned int length) {
    // For example, 0x7F is written as 7F, 0x80 as 81 80 and 0x100 as 82 01 00.
    if (length < 0x80)
        out.push_back(Lo(length));
    else if (length <= 0xFF)
        Put(out, {0x81, Lo(length)});
    else
        Put(out, {0x82, Hi(length), Lo(length)});
}

// One CRT component record of an import: tag, the length, the component,
// zeros up to the record size.
KeyBytes ImportComponent(const KeyLayout& layout, unsigned char tag, const unsigned char* value, unsigned int length) {
    KeyBytes record{tag};
    if (layout.kind == Kind::Starcos37)
        PutDerLength(record, length);
    else
        Put(record, {0x81, Lo(length)});
    record.insert(record.end(), value, value + length);
    // The comparison keeps resize from cutting off a record that is already longer than the record
    // size; it only ever pads.
    if (record.size() < layout.RecordSize())
        record.resize(layout.RecordSize(), 0x00);
    return record;
}

}  // namespace

KeyBytes KeyDfFcp(const KeyLayout& layout) {
    const unsigned char hi = Hi(layout.dfId);
    const unsigned char lo = Lo(layout.dfId);
    return {0x62, 0x13, 0x82, 0x01, 0x38, 0x83, 0x02, hi,   lo,   0x84, 0x02,
            hi,   lo,   0x8A, 0x01, 0x03, 0xA1, 0x03, 0x8B, 0x01, 0x01};
}

// Describes the file that holds the output of AccessRuleRecords, so the record count and size here
// must follow that function. Sizes are taken for the longest key rule: on 3.5 that is 5 + 62 + 5 +
// 5 = 77 (0x4D), and the fifth record of the eSign kind makes it 82 (0x52).
KeyBytes RuleFileFcp(const KeyLayout& layout) {
    // (file type, maximum record length, record count, size)
    unsigned char type = 0x04, maxLength = 0x3E, records = 0x04, size = 0x4D;
    switch (layout.kind) {
    case Kind::Starcos30:
        type = 0x14;
        break;
    case Kind::Starcos35:
        break;
    case Kind::Starcos35eSign:
        records = 0x05;
        size = 0x52;
        break;
    case Kind::Starcos37:
        maxLength = 0x23;
        records = layout.ec ? 0x04 : 0x05;
        // On 3.7 the records take 22 + 35 + 27 + 22 = 106 bytes (0x6A); RSA adds a 5-byte fifth
        // record for 111 (0x6F).
        size = layout.ec ? 0x6A : 0x6F;
        break;
    }
    return {0x62, 0x12, 0x82, 0x05, type, 0x41, 0x00, maxLength, records, 0x83,
            0x02, 0x00, 0x30, 0x85, 0x02, 0x00, size, 0x8A,      0x01,    0x05};
}

// The order of the records is fixed, because other structures name them by number in their 8B
// field: 1 is the directory, 2 the key descriptions, 3 the public key file, 4 the private key file
// and 5, where present, the description file.
std::vector<KeyBytes> AccessRuleRecords(const KeyLayout& layout) {
    std::vector<KeyBytes> rules;
    if (layout.kind == Kind::Starcos37) {
        KeyBytes dfRule{0x80, 0x01, 0x43};
        PutAfterDeviceAuth(dfRule);
        KeyBytes publicRule{0x80, 0x01, 0x01, 0x90, 0x00, 0x80, 0x01, 0x40};
        PutAfterDeviceAuth(publicRule);
        KeyBytes privateRule{0x80, 0x01, 0x40};
        PutAfterDeviceAuth(privateRule);
        rules = {dfRule, KeyRule(layout), publicRule, privateRule};
        // Record 5 exists only where DescriptionFileFcp refers to it: RSA on 3.7 here, and the
        // eSign 3.5 kind further down.
        if (!layout.ec)
            rules.push_back({0x80, 0x01, 0x01, 0x90, 0x00});
        return rules;
    }
    const unsigned char dfMode = layout.kind == Kind::Starcos30 ? 0xC3 : 0x43;
    rules = {{0x80, 0x01, dfMode, 0x90, 0x00},
             KeyRule(layout),
             {0x80, 0x01, 0x41, 0x90, 0x00},
             {0x80, 0x01, 0x40, 0x90, 0x00}};
    if (layout.kind == Kind::Starcos35eSign)
        rules.push_back({0x80, 0x01, 0x01, 0x90, 0x00});
    return rules;
}

// Returns the public description first, then the private one. RSA on Starcos37 yields the private
// one alone, which is why its file header declares a single record.
std::vector<KeyBytes> KeyDescriptions(const KeyLayout& layout) {
    std::vector<KeyBytes> descriptions;
    KeyBytes publicDescription = PublicDescription(layout);
    if (!publicDescription.empty())
        descriptions.push_back(std::move(publicDescription));
    descriptions.push_back(PrivateDescription(layout));
    return descriptions;
}

// The descriptions argument should be the result of KeyDescriptions for the same layout, but it is
// read only for Starcos35eSign. The other kinds use fixed sizes for the full key: on 3.5, a
// 71-byte public and a 92-byte private description give the maximum 0x5C and the total 0xA3.
KeyBytes DescriptionFileFcp(const KeyLayout& layout, const std::vector<KeyBytes>& descriptions) {
    switch (layout.kind) {
    case Kind::Starcos30:
        return {0x62, 0x12, 0x82, 0x05, 0x14, 0x41, 0x00, 0x3A, 0x02, 0x83,
                0x02, 0x00, 0x13, 0x85, 0x02, 0x00, 0x62, 0x8A, 0x01, 0x05};
    case Kind::Starcos35:
        return {0x62, 0x12, 0x82, 0x05, 0x04, 0x41, 0x00, 0x5C, 0x02, 0x83,
                0x02, 0x00, 0x13, 0x85, 0x02, 0x00, 0xA3, 0x8A, 0x01, 0x05};
    case Kind::Starcos35eSign: {
        size_t longest = 0, total = 0;
        for (const KeyBytes& description : descriptions) {
            // With a full key the two descriptions are 85 and 133 bytes, so the header carries 133
            // as the record length and 218 as the file size.
            longest = std::max(longest, description.size());
            total += description.size();
        }
        const auto sum = static_cast<unsigned int>(total);
        return {0x62,    0x17, 0x82, 0x05, 0x04, 0x41, 0x00, Lo(static_cast<unsigned int>(longest)),
                0x02,    0x83, 0x02, 0x00, 0x13, 0x85, 0x02, Hi(sum),
                Lo(sum), 0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01,
                0x05};
    }
    case Kind::Starcos37:
        if (layout.ec)
            return {0x62, 0x12, 0x82, 0x05, 0x04, 0x41, 0x00, 0x54, 0x02, 0x83,
                    0x02, 0x00, 0x13, 0x85, 0x02, 0x00, 0x6E, 0x8A, 0x01, 0x05};
        return {0x62, 0x17, 0x82, 0x05, 0x04, 0x41, 0x00, 0x82, 0x01, 0x83, 0x02, 0x00, 0x13,
                0x85, 0x02, 0x00, 0x82, 0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01, 0x05};
    }
    return {};
}

KeyBytes PublicFileFcp(const KeyLayout& layout) {
    // PublicKeyContent puts 8 header bytes around the RSA modulus and exponent, four for each.
    // Starcos30 gets exactly that size, the other RSA kinds at least one byte more.
    unsigned int size = layout.n + kExponentLength + 9;
    if (layout.ec)
        size = layout.n + 4 + 5;
    else if (layout.kind == Kind::Starcos30)
        size = layout.n + kExponentLength + 8;
    else if (layout.kind == Kind::Starcos35eSign && layout.generate)
        // The card writes its signed export data object there.
        size = layout.n + kExponentLength + 292;
    const unsigned char descriptor = layout.ec ? 0x21 : 0x01;
    return {0x62, 0x13, 0x80, 0x02, Hi(size), Lo(size), 0x82, 0x01, descriptor, 0x83, 0x02,
            0x0E, 0x01, 0x8A, 0x01, 0x05,     0xA1,     0x03, 0x8B, 0x01,       0x03};
}

KeyBytes PrivateFileFcp(const KeyLayout& layout) {
    if (layout.ec) {
        const unsigned char record = Lo(layout.coordinate + 6);
        return {0x62, 0x17, 0x82, 0x05,   0x24, 0x41, 0x00, record, 0x01, 0x83, 0x02, 0x0F, 0x01,
                0x85, 0x02, 0x00, record, 0x8A, 0x01, 0x05, 0xA1,   0x03, 0x8B, 0x01, 0x04};
    }
    const unsigned int recordSize = layout.RecordSize();
    // Five CRT component records of equal size, plus the exponent record with its three header
    // bytes; this is also why the header declares six records.
    const unsigned int fileSize = 5 * recordSize + kExponentLength + 3;
    const unsigned char type = layout.kind == Kind::Starcos30 ? 0x14 : 0x24;
    // Only Starcos37 writes the high byte, so on the other kinds the record size has to fit in one
    // byte.
    const unsigned char recordHi = layout.kind == Kind::Starcos37 ? Hi(recordSize) : 0x00;
    return {0x62, 0x17, 0x82,         0x05,         type, 0x41, recordHi, Lo(recordSize), 0x06, 0x83, 0x02, 0x0F, 0x01,
            0x85, 0x02, Hi(fileSize), Lo(fileSize), 0x8A, 0x01, 0x05,     0xA1,           0x03, 0x8B, 0x01, 0x04};
}

// Wipes the key bytes still held when the object goes away. OPENSSL_cleanse is used because a
// plain memset before freeing may be optimised out.
SecretRecords::~SecretRecords() {
    for (KeyBytes& record : records)
        if (!record.empty())
            OPENSSL_cleanse(record.data(), record.size());
}

// Fills out with the records of the private key file, replacing what it held. Placeholders are
// written when the card is to generate the key, and also when the matching key pointer is null, so
// a caller importing a key must make sure it passes one. Component lengths are not checked here;
// CheckRsaImport does that and belongs before this call.
void PrivateKeyRecords(const KeyLayout& layout, const RsaParam* rsa, const EccParam* ec, SecretRecords& out) {
    out.records.clear();
    if (layout.ec) {
        const unsigned int c = layout.coordinate;
        KeyBytes record{0x99, Lo(c)};
        if (layout.generate || !ec) {
            record.resize(c + 2, 0xFF);
        } else {
            // The scalar right-aligned in c bytes.
            const unsigned int length = std::min(ec->GetPrivateKeyLength(), c);
            // Resizing to this length leaves the two header bytes followed by the leading zeros.
            // With c = 32 and a 31-byte scalar it gives 3 bytes, 99 20 00, and the scalar then
            // completes the 34-byte record.
            record.resize(c + 2 - length, 0x00);
            record.insert(record.end(), ec->GetPrivateKey(), ec->GetPrivateKey() + length);
        }
        out.records.push_back(std::move(record));
        return;
    }
    // The modulus length n is in bytes, and each CRT component takes at most half of it.
    const unsigned int half = layout.n / 2;
    const unsigned char tags[] = {0x92, 0x93, 0x94, 0x95, 0x96};
    if (layout.generate || !rsa) {
        for (const unsigned char tag : tags) {
            KeyBytes record{tag};
            switch (layout.kind) {
            case Kind::Starcos30:
                // On 3.0 the placeholder declares length zero and is only padded to the record
                // size.
                Put(record, {0x81, 0x00});
                record.resize(layout.RecordSize(), 0x00);
                break;
            case Kind::Starcos35:
            case Kind::Starcos35eSign:
                Put(record, {0x81, Lo(half)});
                // The 3 covers tag, 81 and length byte, so a half of 128 gives 92 81 80 and then
                // 128 bytes of FF. The length is a single byte, so half must stay below 256.
                record.resize(half + 3, 0xFF);
                break;
            case Kind::Starcos37:
                PutDerLength(record, half);
                // The header length varies here, so the filler is added to the current size: a
                // half of 256 gives a 4-byte header and a 260-byte record.
                record.resize(record.size() + half, 0xFF);
                break;
            }
            out.records.push_back(std::move(record));
        }
        // Even a key still to be generated gets a real public exponent, 01 00 01, which is 65537.
        out.records.push_back({0x97, 0x81, 0x03, 0x01, 0x00, 0x01});
        return;
    }
    // The parts, the lengths and the tags above are matched by index, so P goes with 92, Q with
    // 93, the inverse of Q with 94, DP with 95 and DQ with 96. Reordering one array means
    // reordering all three.
    const unsigned char* parts[] = {rsa->GetP(), rsa->GetQ(), rsa->GetInverseQ(), rsa->GetDP(), rsa->GetDQ()};
    const unsigned int lengths[] = {rsa->GetPLength(), rsa->GetQLength(), rsa->GetInverseQLength(), rsa->GetDPLength(),
                                    rsa->GetDQLength()};
    for (size_t i = 0; i < 5; ++i)
        out.records.push_back(ImportComponent(layout, tags[i], parts[i], lengths[i]));
    KeyBytes exponent{0x97, 0x81, Lo(rsa->GetExponentLength())};
    exponent.insert(exponent.end(), rsa->GetExponent(), rsa->GetExponent() + rsa->GetExponentLength());
    out.records.push_back(std::move(exponent));
}

// Builds the content of the public key file: the point and the curve's OID for EC, or modulus and
// exponent for RSA. An empty result means there is nothing to write, either because the matching
// key is null or because the curve is not in the list.
KeyBytes PublicKeyContent(const KeyLayout& layout, const RsaParam* rsa, const EccParam* ec) {
    KeyBytes content;
    if (layout.ec) {
        if (!ec)
            return content;
        const unsigned int length = ec->GetPublicKeyLength();
        content.push_back(0x86);
        PutDerLength(content, length);
        content.insert(content.end(), ec->GetPublicKey(), ec->GetPublicKey() + length);
        const EF_PARAM_Entry* curve = g_EF_PARAM_LIST.GetByCurveId(static_cast<unsigned char>(ec->GetCurveType()));
        // Drops the point already appended, so the caller gets either a complete content or none.
        if (!curve)
            return {};
        const auto& oid = curve->m_params;
        Put(content, {0xC1, Lo(static_cast<unsigned int>(oid.GetSize()))});
        content.insert(content.end(), oid.GetData(), oid.GetData() + oid.GetSize());
        return content;
    }
    if (!rsa)
        return content;
    const unsigned int modulus = rsa->GetModulusLength();
    const unsigned int exponent = rsa->GetExponentLength();
    Put(content, {0x81, 0x82, Hi(modulus), Lo(modulus)});
    content.insert(content.end(), rsa->GetModulus(), rsa->GetModulus() + modulus);
    Put(content, {0x82, 0x82, Hi(exponent), Lo(exponent)});
    content.insert(content.end(), rsa->GetExponent(), rsa->GetExponent() + exponent);
    return content;
}

// Checks that an RSA key fits the file sizes computed from the layout, which assume exactly n
// modulus bytes and kExponentLength exponent bytes. It looks at lengths only, not at whether the
// numbers belong together.
int CheckRsaImport(const RsaParam& param, unsigned int n) {
    if (param.GetModulusLength() != n || param.GetExponentLength() != kExponentLength)
        return ERR_INVALID_PARAMETER;
    const uint32_t lengths[] = {param.GetPLength(), param.GetQLength(), param.GetInverseQLength(), param.GetDPLength(),
                                param.GetDQLength()};
    for (const uint32_t length : lengths)
        if (length == 0 || length > n / 2)
            return ERR_INVALID_PARAMETER;
    return OK;
}

}  // namespace Cardloft::Core::starcos
