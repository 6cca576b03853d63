/*
 * Builds the bytes of a STARCOS key DF: access rules, key descriptions, file control parameters
 * (FCPs) and key records. Commands() strings them into the APDUs that create and fill the DF,
 * while AddStarcosKeyRules() puts the same rules and descriptions straight onto an `IsoCard`. Rule
 * numbers, record counts and file sizes written in one builder describe what another one returns,
 * so such builders have to change together. The free functions at the end handle the fixed key
 * slots of the eSign DF 0604: they list them, lay them out and mark them as taken.
 */
#include "tolvane_testing/cards/StarcosKeys.h"

#include <algorithm>
#include <initializer_list>

#include "tolvane_testing/cards/StarcosObjects.h"

namespace tolvane_testing {
namespace {

constexpr uint16_t kEsignDf = 0x0604;
constexpr uint16_t kKeyDescription = 0x0013;

// The five signature templates B6 05 89 03 13 `scheme` hh of SHA-1,
// SHA-224, SHA-256, SHA-384 and SHA-512.
void AppendHashTemplates(Bytes& out, unsigned char scheme) {
    // Each template is 7 bytes, so one call adds 35. The fixed lengths 5A and 34 in
    // StarcosSlotDescription() and the sizes in DescriptionsFcp() count on that.
    for (unsigned char hash : {0x10, 0x60, 0x30, 0x40, 0x50})
        out.insert(out.end(), {0xB6, 0x05, 0x89, 0x03, 0x13, scheme, hash});
}

// The parts are copied into a fresh buffer, so a caller may pass the very variable it assigns to,
// as in `out = Cat({out, ...})`.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Big-endian and limited to the low 16 bits: 256 becomes 01 00, while 65536 would become 00 00.
Bytes Two(size_t value) {
    return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

// A command APDU with short lengths, or extended ones when the data need.
Bytes Command(unsigned char ins, unsigned char p1, unsigned char p2, const Bytes& data) {
    // The length form changes between 255 and 256 data bytes: 255 gives the single byte FF, 256
    // gives 00 01 00. Empty data still get a length byte 00, and no Le is appended.
    Bytes out{0x00, ins, p1, p2};
    if (data.size() > 255)
        out = Cat({out, {0x00}, Two(data.size())});
    else
        out.push_back(static_cast<unsigned char>(data.size()));
    return Cat({out, data});
}

Bytes HashTemplates(unsigned char scheme) {
    Bytes out;
    AppendHashTemplates(out, scheme);
    return out;
}

}  // namespace

// The two bytes follow the tag and length 83 02 in KeyRules(). Their numbers 06 and 01 are the
// first ones StarcosPinReferences() lists for the eSign kinds and for 3.0 and 3.5, so both places
// have to agree.
Bytes StarcosKeyDf::Pin() const {
    return EsignKind() ? Bytes{0x00, 0x06} : Bytes{0x00, 0x01};
}

// The path starts below the MF, which is not part of it. LayOutFiles() creates the same folders on
// the card.
std::vector<uint16_t> StarcosKeyDf::DataDf() const {
    return EsignKind() ? std::vector<uint16_t>{0x3F50, 0x3F20} : std::vector<uint16_t>{0x3F20};
}

// A `file` of 0 stands for the DF itself, which is how AddStarcosKeyRules() asks for it; another
// value is appended as the last path element.
std::vector<uint16_t> StarcosKeyDf::Path(uint16_t file) const {
    std::vector<uint16_t> path = DataDf();
    path.push_back(id);
    if (file)
        path.push_back(file);
    return path;
}

// The outer length 13 counts 19 bytes: 3 + 4 + 4 + 3 + 5. The id appears twice, as file id (83)
// and as DF name (84), and 8B 01 01 refers to the first record of Rules().
Bytes StarcosKeyDf::DfFcp() const {
    return Cat({{0x62, 0x13, 0x82, 0x01, 0x38, 0x83, 0x02},
                Two(id),
                {0x84, 0x02},
                Two(id),
                {0x8A, 0x01, 0x03, 0xA1, 0x03, 0x8B, 0x01, 0x01}});
}

// Joins one condition per permitted operation into the second record of Rules(): key generation
// (46), decipherment (2A 80), signature (2A 9E 9A) and, except in 3.7, internal authentication
// (88). With all parts present the record has 7 + 21 + 14 + 20 = 62 bytes, or 7 + 14 + 14 = 35 in
// 3.7. RulesFcp() declares these as the longest record, 3E and 23.
Bytes StarcosKeyDf::KeyRules() const {
    const bool s37 = kind == StarcosKind::Starcos37;
    Bytes out;
    if (generate)
        out = {0x87, 0x03, 0x46, 0x00, 0x00, 0x90, 0x00};
    // 3.7 gets decipherment alone, with A6 instead of 86 as the last parameter when Ec() holds.
    // The other kinds also get 2A 86 80, which needs no PIN (90 00).
    if (!signatureOnly) {
        if (!s37)
            out = Cat({out,
                       {0x87, 0x03, 0x2A, 0x80, 0x86, 0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02},
                       Pin(),
                       {0x87, 0x03, 0x2A, 0x86, 0x80, 0x90, 0x00}});
        else
            out = Cat({out,
                       {0x87, 0x03, 0x2A, 0x80, static_cast<unsigned char>(Ec() ? 0xA6 : 0x86), 0xA4, 0x07, 0x95, 0x01,
                        0x08, 0x83, 0x02, 0x00, 0x06}});
    }
    out = Cat({out, {0x87, 0x03, 0x2A, 0x9E, 0x9A, 0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02}, Pin()});
    if (!s37)
        out = Cat({out,
                   {0x86, 0x02, 0x88, 0x00, 0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02},
                   Pin(),
                   {0x87, 0x03, 0x2A, 0x00, 0xA8, 0x90, 0x00}});
    return out;
}

// The order of the records is part of the data, because other builders refer to them by number
// with 8B 01 nn: the DF uses 1, the key descriptions 2, the public key file 3, the private key
// file 4 and, where there is a fifth record, the description file 5. A rule inserted in the middle
// would shift all later references.
std::vector<Bytes> StarcosKeyDf::Rules() const {
    const Bytes always{0x90, 0x00};
    switch (kind) {
    case StarcosKind::Starcos30:
        return {
            {0x80, 0x01, 0xC3, 0x90, 0x00}, KeyRules(), {0x80, 0x01, 0x41, 0x90, 0x00}, {0x80, 0x01, 0x40, 0x90, 0x00}};
    case StarcosKind::Starcos35:
        return {
            {0x80, 0x01, 0x43, 0x90, 0x00}, KeyRules(), {0x80, 0x01, 0x41, 0x90, 0x00}, {0x80, 0x01, 0x40, 0x90, 0x00}};
    case StarcosKind::Starcos35eSign:
        return {{0x80, 0x01, 0x43, 0x90, 0x00},
                KeyRules(),
                {0x80, 0x01, 0x41, 0x90, 0x00},
                {0x80, 0x01, 0x40, 0x90, 0x00},
                {0x80, 0x01, 0x01, 0x90, 0x00}};
    case StarcosKind::Starcos37: {
        // PIN and secure messaging: AF { A4 {95 80, 83 00 21 00}, B4 {83 00 16 00} }.
        const Bytes both{0xAF, 0x11, 0xA4, 0x08, 0x95, 0x01, 0x80, 0x83, 0x03, 0x00,
                         0x21, 0x00, 0xB4, 0x05, 0x83, 0x03, 0x00, 0x16, 0x00};
        std::vector<Bytes> rules{Cat({{0x80, 0x01, 0x43}, both}), KeyRules(),
                                 Cat({{0x80, 0x01, 0x01, 0x90, 0x00, 0x80, 0x01, 0x40}, both}),
                                 Cat({{0x80, 0x01, 0x40}, both})};
        // The four records above have 22 + 35 + 27 + 22 = 106 bytes at most, the 6A of RulesFcp().
        // The fifth adds 5 and gives 6F. DescriptionsFcp() refers to rule 5 under the same
        // condition.
        if (!Ec())
            rules.push_back({0x80, 0x01, 0x01, 0x90, 0x00});
        return rules;
    }
    }
    return {};
}

// The sizes are constants for the fullest KeyRules(), with both generation and decipherment. For
// 3.0 that is 5 + 62 + 5 + 5 = 77, or 4D; the fifth rule of 3.5 eSign brings it to 82, or 52. An
// imported or signature-only key has shorter rules but declares the same numbers.
Bytes StarcosKeyDf::RulesFcp() const {
    // (T, ML, NR, SZ): 3.0 (14, 3E, 04, 4D); 3.5 (04, 3E, 04, 4D); 3.5
    // eSign (04, 3E, 05, 52); 3.7 RSA (04, 23, 05, 6F); 3.7 EC (04, 23, 04, 6A).
    unsigned char type = 0x04, longest = 0x3E, count = 0x04, size = 0x4D;
    if (kind == StarcosKind::Starcos30)
        type = 0x14;
    else if (kind == StarcosKind::Starcos35eSign)
        count = 0x05, size = 0x52;
    else if (kind == StarcosKind::Starcos37)
        longest = 0x23, count = Ec() ? 0x04 : 0x05, size = Ec() ? 0x6A : 0x6F;
    return {0x62, 0x12, 0x82, 0x05, type, 0x41, 0x00, longest, count, 0x83,
            0x02, 0x00, 0x30, 0x85, 0x02, 0x00, size, 0x8A,    0x01,  0x05};
}

// Returns the description of the public key first and that of the private key second; 3.7 has the
// private one alone unless Ec() holds. Commands() appends them in this order, and
// DescriptionsFcp() declares their count, longest length and total.
std::vector<Bytes> StarcosKeyDf::Descriptions() const {
    // A key pair still to be generated is described with 8A 01 03 and 92 01 01, an imported one
    // with 8A 01 05 and 92 01 00.
    const unsigned char lcs = generate ? 0x03 : 0x05;
    const unsigned char gen = generate ? 0x01 : 0x00;
    const Bytes m = Two(N());
    const Bytes decipher{0xB8, 0x07, 0x89, 0x02, 0x11, 0x30, 0x8A, 0x01, 0x81};
    const Bytes pss{0xB6, 0x05, 0x89, 0x03, 0x13, 0x33, 0x30, 0xB6, 0x05, 0x89, 0x03, 0x13, 0x33, 0x50};
    const Bytes usage{0xB6, 0x06, 0x95, 0x01, 0x40, 0x89, 0x01, 0x41};
    const Bytes internal{0xA4, 0x07, 0x95, 0x01, 0x40, 0x89, 0x02, 0x23, 0x13};
    const Bytes pkcs1{0xB8, 0x04, 0x89, 0x02, 0x11, 0x31};
    const Bytes oaep{0xB8, 0x04, 0x89, 0x02, 0x11, 0x32};
    // The + 3 counts the leading 80 01 00. The length is a single byte, which is enough here: the
    // largest content, the 99 bytes of a 3.5 eSign private key, gives 102, or 66.
    const auto environment = [](const Bytes& content) {
        return Cat({{0x7B, static_cast<unsigned char>(content.size() + 3), 0x80, 0x01, 0x00}, content});
    };
    if (Ec()) {
        const Bytes pub =
            Cat({{0x93, 0x06, 0x01, 0x00, 0x0E, 0x01, 0xEA, 0x04, 0xD8, 0x02, 0x86, 0x00, 0x8A, 0x01, lcs},
                 environment({0xB6, 0x04, 0x89, 0x02, 0x43, 0x10})});
        Bytes ecdsa = Cat({{0xB6, 0x07, 0x95, 0x01, 0x40, 0x89, 0x02, 0x43, 0x10, 0xB6, 0x04, 0x89, 0x02, 0x13, 0x35},
                           HashTemplates(0x35)});
        // These 6 bytes bring the private record to 84 bytes and both records to 26 + 84 = 110,
        // the 54 and 6E that DescriptionsFcp() declares.
        if (!signatureOnly)
            ecdsa = Cat({ecdsa, {0xB8, 0x04, 0x89, 0x02, 0x32, 0x31}});
        const Bytes priv = Cat({{0x94, 0x06, 0x01, 0x00, 0x0F, 0x01, 0xEA, 0x04, 0xD8, 0x02, 0x99, 0x00,
                                 0x8A, 0x01, lcs,  0x92, 0x01, gen,  0xA1, 0x03, 0x8B, 0x01, 0x02},
                                environment(ecdsa)});
        return {pub, priv};
    }
    // D0 holds a list of tags and lengths without values, 8 bytes in all. With N() = 256 its first
    // entry reads 81 82 01 00.
    const Bytes privateHead =
        Cat({{0x94, 0x06, 0x01, 0x00, 0x0F, 0x01, 0x0E, 0x01, 0xD0, 0x08, 0x81, 0x82},
             m,
             {0x84, 0x00, 0x92, 0x00, 0x8A, 0x01, lcs, 0x92, 0x01, gen, 0xA1, 0x03, 0x8B, 0x01, 0x02}});
    switch (kind) {
    case StarcosKind::Starcos30:
        return {
            Cat({{0x93, 0x04, 0x02, 0x00, 0x0E, 0x01, 0xD0, 0x06, 0x81, 0x82},
                 m,
                 {0x84, 0x00, 0xA1, 0x03, 0x8B, 0x01, 0x02},
                 environment(Cat({decipher, {0xB6, 0x05, 0x89, 0x03, 0x13, 0x23, 0x10}}))}),
            Cat({privateHead, environment({0xB6, 0x03, 0x89, 0x01, 0x41, 0xB6, 0x05, 0x89, 0x03, 0x13, 0x23, 0x10,
                                           0xB8, 0x04, 0x89, 0x02, 0x11, 0x30, 0xA4, 0x04, 0x89, 0x02, 0x23, 0x13})})};
    case StarcosKind::Starcos35:
    case StarcosKind::Starcos35eSign: {
        const bool esign = kind == StarcosKind::Starcos35eSign;
        const Bytes publicHead = Cat({{0x93, 0x04, 0x01, 0x00, 0x0E, 0x01, 0xD0, 0x06, 0x81, 0x82},
                                      m,
                                      {0x84, 0x00, 0x8A, 0x01, lcs, 0xA1, 0x03, 0x8B, 0x01, 0x02}});
        // The parts are appended in the order they have in the record. Without `signatureOnly`,
        // 3.5 ends at 71 and 92 bytes, together the A3 of DescriptionsFcp(). The eSign kind adds
        // the PSS templates and OAEP and reaches 85 and 133.
        Bytes publicPart = signatureOnly ? HashTemplates(0x23) : Cat({decipher, HashTemplates(0x23)});
        Bytes privatePart = Cat({usage, HashTemplates(0x23)});
        if (esign) {
            publicPart = Cat({publicPart, pss});
            privatePart = Cat({privatePart, HashTemplates(0x33)});
        }
        if (!signatureOnly)
            privatePart = Cat({privatePart, pkcs1});
        if (!signatureOnly && esign)
            privatePart = Cat({privatePart, oaep});
        privatePart = Cat({privatePart, internal});
        return {Cat({publicHead, environment(publicPart)}), Cat({privateHead, environment(privatePart)})};
    }
    case StarcosKind::Starcos37: {
        // The only record of this kind: 29 bytes of head, 5 of frame and 96 of templates make 130,
        // or 82. DescriptionsFcp() declares that as both the longest record and the total.
        Bytes privatePart =
            Cat({usage, {0xB6, 0x04, 0x89, 0x02, 0x13, 0x23}, HashTemplates(0x23), HashTemplates(0x33)});
        if (!signatureOnly)
            privatePart = Cat({privatePart, pkcs1, oaep});
        return {Cat({privateHead, environment(privatePart)})};
    }
    }
    return {};
}

// The numbers for 3.0, 3.5 and 3.7 are fixed for a key that may also decipher, and have to be
// recounted by hand when a template in Descriptions() changes. The reference 8B 01 05 appears just
// where Rules() returns a fifth record.
Bytes StarcosKeyDf::DescriptionsFcp() const {
    switch (kind) {
    case StarcosKind::Starcos30:
        return {0x62, 0x12, 0x82, 0x05, 0x14, 0x41, 0x00, 0x3A, 0x02, 0x83,
                0x02, 0x00, 0x13, 0x85, 0x02, 0x00, 0x62, 0x8A, 0x01, 0x05};
    case StarcosKind::Starcos35:
        return {0x62, 0x12, 0x82, 0x05, 0x04, 0x41, 0x00, 0x5C, 0x02, 0x83,
                0x02, 0x00, 0x13, 0x85, 0x02, 0x00, 0xA3, 0x8A, 0x01, 0x05};
    case StarcosKind::Starcos35eSign: {
        // The longer of the two descriptions and their sum.
        const std::vector<Bytes> records = Descriptions();
        // Descriptions() returns two records for this kind, so both indexes exist. The sizes are
        // computed here: 133 and 218 for a key that may also decipher, 121 and 197 for a
        // signature-only one.
        const size_t longest = std::max(records[0].size(), records[1].size());
        return Cat({{0x62, 0x17, 0x82, 0x05, 0x04, 0x41, 0x00, static_cast<unsigned char>(longest), 0x02, 0x83, 0x02,
                     0x00, 0x13, 0x85, 0x02},
                    Two(records[0].size() + records[1].size()),
                    {0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01, 0x05}});
    }
    case StarcosKind::Starcos37:
        if (Ec())
            return {0x62, 0x12, 0x82, 0x05, 0x04, 0x41, 0x00, 0x54, 0x02, 0x83,
                    0x02, 0x00, 0x13, 0x85, 0x02, 0x00, 0x6E, 0x8A, 0x01, 0x05};
        return {0x62, 0x17, 0x82, 0x05, 0x04, 0x41, 0x00, 0x82, 0x01, 0x83, 0x02, 0x00, 0x13,
                0x85, 0x02, 0x00, 0x82, 0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01, 0x05};
    }
    return {};
}

// Bytes reserved for the public key file, which PublicFcp() declares under tag 80. With N() = 256
// this is 267 for 3.0, 551 for a generated 3.5 eSign key and 268 for the remaining cases, an
// imported 3.5 eSign key among them.
size_t StarcosKeyDf::PublicSize() const {
    if (Ec())
        return 105;
    if (kind == StarcosKind::Starcos30)
        return N() + 3 + 8;
    if (kind == StarcosKind::Starcos35eSign && generate)
        return N() + 3 + 292;
    return N() + 3 + 9;
}

Bytes StarcosKeyDf::PublicFcp() const {
    return Cat({{0x62, 0x13, 0x80, 0x02},
                Two(PublicSize()),
                {0x82, 0x01, static_cast<unsigned char>(Ec() ? 0x21 : 0x01), 0x83, 0x02, 0x0E, 0x01, 0x8A, 0x01, 0x05,
                 0xA1, 0x03, 0x8B, 0x01, 0x03}});
}

Bytes StarcosKeyDf::PrivateFcp() const {
    if (Ec())
        return {0x62, 0x17, 0x82, 0x05, 0x24, 0x41, 0x00, 0x36, 0x01, 0x83, 0x02, 0x0F, 0x01,
                0x85, 0x02, 0x00, 0x36, 0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01, 0x04};
    // The file has six records: five of Rsz() bytes for the key components and one of 3 + 3 bytes
    // for the exponent. Placeholders() and ImportRecords() both end with that six-byte record.
    const unsigned char type = kind == StarcosKind::Starcos30 ? 0x14 : 0x24;
    return Cat({{0x62, 0x17, 0x82, 0x05, type, 0x41},
                Two(Rsz()),
                {0x06, 0x83, 0x02, 0x0F, 0x01, 0x85, 0x02},
                Two(5 * Rsz() + 3 + 3),
                {0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01, 0x04}});
}

namespace {

// DER length octets (ITU-T X.690 8.1.3).
Bytes DerLength(size_t length) {
    // 127 gives 7F, 128 gives 81 80 and 256 gives 82 01 00. Lengths above 65535 do not fit, as
    // Two() keeps 16 bits.
    if (length < 0x80)
        return {static_cast<unsigned char>(length)};
    if (length < 0x100)
        return {0x81, static_cast<unsigned char>(length)};
    return Cat({{0x82}, Two(length)});
}

}  // namespace

// Records that fill the private key file before the card generates the key, in the same tag order
// as ImportRecords(). With N() = 256 each component has 128 bytes, so 3.5 and 3.7 both write the
// length as 81 80. With 512, 3.7 needs 82 01 00, which is why it goes through DerLength().
std::vector<Bytes> StarcosKeyDf::Placeholders() const {
    if (Ec())
        return {Cat({{0x99, 0x30}, Bytes(48, 0xFF)})};
    std::vector<Bytes> records;
    const size_t h = N() / 2;
    for (unsigned char tag : {0x92, 0x93, 0x94, 0x95, 0x96}) {
        if (kind == StarcosKind::Starcos30) {
            // 3.0 gets records of the full Rsz() bytes with nothing but the tag and 81 set; the
            // length byte after them stays 0.
            Bytes record(Rsz(), 0x00);
            record[0] = tag;
            record[1] = 0x81;
            records.push_back(record);
        } else if (kind == StarcosKind::Starcos37) {
            records.push_back(Cat({{tag}, DerLength(h), Bytes(h, 0xFF)}));
        } else {
            records.push_back(Cat({{tag, 0x81, static_cast<unsigned char>(h)}, Bytes(h, 0xFF)}));
        }
    }
    records.push_back({0x97, 0x81, 0x03, 0x01, 0x00, 0x01});
    return records;
}

// Expects the single private scalar in `crt` when Ec() holds, otherwise five components in the
// order of the tags 92 to 96 and then the public exponent. A shorter list makes at() throw
// std::out_of_range.
std::vector<Bytes> StarcosKeyDf::ImportRecords(const std::vector<Bytes>& crt) const {
    if (Ec()) {
        // The scalar is padded on the left to the 48 bytes that the fixed length 30 announces: 47
        // bytes get one leading zero. std::min keeps the subtraction from wrapping around when the
        // scalar is longer.
        const Bytes& scalar = crt.at(0);
        return {Cat({{0x99, 0x30}, Bytes(48 - std::min<size_t>(48, scalar.size()), 0x00), scalar})};
    }
    std::vector<Bytes> records;
    const unsigned char tags[] = {0x92, 0x93, 0x94, 0x95, 0x96};
    for (size_t i = 0; i < 5; ++i) {
        const Bytes& component = crt.at(i);
        const Bytes length = kind == StarcosKind::Starcos37 ? DerLength(component.size())
                                                            : Bytes{0x81, static_cast<unsigned char>(component.size())};
        Bytes record = Cat({{tags[i]}, length, component});
        // Short records are filled with zeros up to Rsz(). std::max makes sure that resize() never
        // cuts a longer one.
        record.resize(std::max(record.size(), Rsz()), 0x00);
        records.push_back(record);
    }
    // The usual exponent 01 00 01 fills the six bytes exactly. A one-byte exponent 03 becomes 97
    // 81 01 03 00 00, its length byte still telling the real size.
    const Bytes& exponent = crt.at(5);
    Bytes record = Cat({{0x97, 0x81, static_cast<unsigned char>(exponent.size())}, exponent});
    // Six bytes are sent whatever the exponent's length.
    record.resize(6, 0x00);
    records.push_back(record);
    return records;
}

// Complete APDUs, not passed through Command(). The key reference has to be set with MANAGE
// SECURITY ENVIRONMENT (22) before GENERATE ASYMMETRIC KEY PAIR (46), which itself names no key.
// When Ec() holds, the first command also carries the algorithm 89 02 43 10 found in the public
// key's description.
std::vector<Bytes> StarcosKeyDf::GenerateCommands() const {
    const Bytes key{0x00, 0x22, 0x41, 0xB6, 0x05, 0x84, 0x03, 0x80, 0x01, 0x00};
    if (Ec())
        return {{0x00, 0x22, 0x41, 0xB6, 0x09, 0x84, 0x03, 0x80, 0x01, 0x00, 0x89, 0x02, 0x43, 0x10},
                {0x00, 0x46, 0xC4, 0x00}};
    switch (kind) {
    case StarcosKind::Starcos35eSign:
        return {key, {0x00, 0x22, 0x41, 0xA4, 0x05, 0x84, 0x03, 0x80, 0x32, 0x00}, {0x00, 0x46, 0x02, 0x00}};
    case StarcosKind::Starcos37:
        return {key, {0x00, 0x46, 0xC4, 0x00}};
    default:
        return {key, {0x00, 0x46, 0x00, 0x00}};
    }
}

// Lists the commands in sending order: the DF first, then each file followed at once by its
// records, because APPEND RECORD (E2) names no file and goes to the current one. With `generate`
// set, both import arguments are ignored and the generation commands come last.
std::vector<Bytes> StarcosKeyDf::Commands(const Bytes& importContent, const std::vector<Bytes>& importRecords) const {
    std::vector<Bytes> out{Command(0xE0, 0x38, 0x00, DfFcp())};
    const auto file = [&out](const Bytes& fcp, const std::vector<Bytes>& records) {
        out.push_back(Command(0xE0, 0x00, 0x00, fcp));
        for (const Bytes& record : records)
            out.push_back(Command(0xE2, 0x00, 0x00, record));
    };
    const auto publicFile = [&]() {
        file(PublicFcp(), {});
        if (generate || importContent.empty())
            return;
        // 3.7 takes the content in one command, with an extended length if needed. The other kinds
        // get it in two short ones, the second at offset 00 FF: 268 bytes go out as 255 + 13.
        if (kind == StarcosKind::Starcos37 || importContent.size() <= 255) {
            out.push_back(Command(0xD6, 0x00, 0x00, importContent));
        } else {
            out.push_back(Command(0xD6, 0x00, 0x00, Bytes(importContent.begin(), importContent.begin() + 255)));
            out.push_back(Command(0xD6, 0x00, 0xFF, Bytes(importContent.begin() + 255, importContent.end())));
        }
    };
    file(RulesFcp(), Rules());
    // 3.0 creates the description file after the two key files, the other kinds before them.
    if (kind != StarcosKind::Starcos30)
        file(DescriptionsFcp(), Descriptions());
    publicFile();
    file(PrivateFcp(), generate ? Placeholders() : importRecords);
    if (kind == StarcosKind::Starcos30)
        file(DescriptionsFcp(), Descriptions());
    if (generate) {
        for (const Bytes& command : GenerateCommands())
            out.push_back(command);
    }
    return out;
}

// Puts onto the card what Commands() would write into files 0030 and 0013, without any APDU.
// Path(0) gives the key DF as the parent.
void AddStarcosKeyRules(IsoCard& card, const StarcosKeyDf& key) {
    const std::vector<Bytes> rules = key.Rules();
    const std::vector<Bytes> descriptions = key.Descriptions();
    card.AddRecordFileAt(key.Path(0), 0x0030, rules, rules.size());
    card.AddRecordFileAt(key.Path(0), 0x0013, descriptions, descriptions.size());
}

// Lists the key slots that exist from the start in DF 0604. 3.0 and 3.5 have none and get an empty
// list, so callers can loop over the result for any kind.
std::vector<IsoCard::KeySlot> StarcosKeySlots(StarcosKind kind) {
    const StarcosReferences pins = StarcosPinReferences(kind);
    std::vector<IsoCard::KeySlot> slots;
    const auto add = [&slots](unsigned char number, unsigned char file, unsigned char record, int bits, int pin) {
        IsoCard::KeySlot slot;
        slot.df = kEsignDf;
        slot.keyNumber = number;
        // The file number is the low byte of both ids: 02 gives 0F02 for the private and 0E02 for
        // the public key.
        slot.privateEf = static_cast<uint16_t>(0x0F00 | file);
        slot.publicEf = static_cast<uint16_t>(0x0E00 | file);
        slot.descriptionRecord = record;
        slot.bits = bits;
        slot.pin = pin;
        slots.push_back(slot);
    };
    if (kind == StarcosKind::Starcos35eSign) {
        // The third argument is the record of the private key's description, 1 and 4, and has to
        // match the order in LayOutStarcosKeySlots(). Each of the two slots has a PIN reference of
        // its own.
        add(0x04, 0x01, 1, 2048, pins.esign1);
        add(0x05, 0x02, 4, 2048, pins.esign2);
    } else if (kind == StarcosKind::Starcos37) {
        // Ten slots in all: four with 2048 bits, two with 4096 and four with 384. Key number and
        // file number are equal here, so slot 11 uses 0F11 and 0E11, and all share one PIN
        // reference.
        for (unsigned char number = 0x11; number <= 0x14; ++number)
            add(number, number, 0, 2048, pins.esign1);
        for (unsigned char number = 0x15; number <= 0x16; ++number)
            add(number, number, 0, 4096, pins.esign1);
        for (unsigned char number = 0x21; number <= 0x24; ++number)
            add(number, number, 0, 384, pins.esign1);
    }
    return slots;
}

// Produces the same bytes as Descriptions() for a signature-only 3.5 eSign key with N() = 256,
// except that the file number and life cycle are free and the private record always carries 92 01
// 01. The lengths after 7B are fixed: 5A is 3 + 8 + 35 + 35 + 9 = 90, and 34 is 3 + 35 + 14 = 52.
Bytes StarcosSlotDescription(unsigned char privateEf, bool privateKey, unsigned char lifeCycle) {
    Bytes out;
    if (privateKey) {
        out = {0x94, 0x06, 0x01, 0x00, 0x0F, privateEf, 0x0E, privateEf, 0xD0, 0x08, 0x81, 0x82, 0x01, 0x00, 0x84, 0x00,
               0x92, 0x00, 0x8A, 0x01, lifeCycle, 0x92, 0x01, 0x01, 0xA1, 0x03, 0x8B, 0x01, 0x02,
               // A signature key: PKCS #1 v1.5 and PSS, no decipherment.
               0x7B, 0x5A, 0x80, 0x01, 0x00, 0xB6, 0x06, 0x95, 0x01, 0x40, 0x89, 0x01, 0x41};
        AppendHashTemplates(out, 0x23);
        AppendHashTemplates(out, 0x33);
        out.insert(out.end(), {0xA4, 0x07, 0x95, 0x01, 0x40, 0x89, 0x02, 0x23, 0x13});
        return out;
    }
    out = {0x93, 0x04, 0x01,      0x00, 0x0E, privateEf, 0xD0, 0x06, 0x81, 0x82, 0x01, 0x00, 0x84, 0x00,
           0x8A, 0x01, lifeCycle, 0xA1, 0x03, 0x8B,      0x01, 0x02, 0x7B, 0x34, 0x80, 0x01, 0x00};
    AppendHashTemplates(out, 0x23);
    out.insert(out.end(), {0xB6, 0x05, 0x89, 0x03, 0x13, 0x33, 0x30, 0xB6, 0x05, 0x89, 0x03, 0x13, 0x33, 0x50});
    return out;
}

void LayOutStarcosKeySlots(IsoCard& card, StarcosKind kind) {
    if (kind == StarcosKind::Starcos35eSign) {
        // Records 1 and 4 describe the slots' private keys, 2 and 3 their
        // public keys.
        card.AddRecordFileAt({kEsignDf}, kKeyDescription,
                             {StarcosSlotDescription(0x01, true, 0x0C), StarcosSlotDescription(0x01, false, 0x0C),
                              StarcosSlotDescription(0x02, false, 0x0C), StarcosSlotDescription(0x02, true, 0x0C)},
                             8);
        card.AddExportKey(0x32);
        card.AddExportKey(0x39);
    }
    for (const IsoCard::KeySlot& slot : StarcosKeySlots(kind))
        card.AddKeySlot(slot);
}

// Moves the given slots to life cycle 05 as if their keys were in use. On 3.7 it also writes a
// private and a public key record for each slot; an empty list leaves those record files
// untouched.
void TakeStarcosEsignSlots(IsoCard& card, StarcosKind kind, const std::vector<IsoCard::KeySlot>& slots,
                           unsigned int containerId) {
    // Key records: the eSign flag 0x80 with the signature usage 0x10, the
    // private record's 0x02. What they store of the key files beyond the
    // ids is not read for a slot's state: an RSA 2048 key's lengths.
    constexpr unsigned int kEsign = 0x80 | 0x10;
    std::vector<Bytes> privateRecords, publicRecords;
    for (const IsoCard::KeySlot& slot : slots) {
        card.SetSlotLifeCycle(slot.keyNumber, 0x05);
        StarcosHeader header;
        header.label = "eSign key";
        header.containerId = containerId;
        // Both records of a slot carry the same set id, which ties the pair together: slot 11 gets
        // 31.
        const unsigned int set = 0x20u + slot.keyNumber;
        header.objectId = slot.privateEf;
        // The header is reused, so id and flags are set anew before each record: 92 for the
        // private, 90 for the public key. Neither contains 0x200, so the record builders choose
        // their non-EC tags.
        header.flags = kEsign | 0x02;
        privateRecords.push_back(StarcosPrivateKeyRecordBytes(kind, header, {0x3F, 0x30, 0x00, 0x01}, set, 256));
        header.objectId = slot.publicEf;
        header.flags = kEsign;
        publicRecords.push_back(
            StarcosPublicKeyRecordBytes(kind, header, {0x3F, 0x30, 0x00, 0x01, 0x00, 0x02}, set, 256, 0x03));
    }
    if (kind != StarcosKind::Starcos37 || slots.empty())
        return;
    card.SetRecords(kStarcosPrivateKeyRecords, privateRecords);
    card.SetRecords(kStarcosPublicKeyRecords, publicRecords);
}

}  // namespace tolvane_testing
