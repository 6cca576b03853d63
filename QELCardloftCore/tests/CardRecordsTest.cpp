// The card's metadata records and object values: fixtures written here from
// the stored format (tag, length byte, value; the record envelope 01 and a
// one-byte count), built and parsed byte for byte on card types 1, 2 and 4;
// every prefix of a fixture refused without a read past it (each parse gets
// a heap copy of exactly the prefix, so AddressSanitizer sees any overread);
// labels in Czech checked against the iconv command.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

using namespace Cardloft::Core;
using tolvane_testing::FromHex;
using tolvane_testing::HexUpper;

// Runs during static initialization, ahead of the tests. The iconv command is the independent
// source of the CP1250 bytes in the Czech label test.
const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "iconv", "libc-bin"}});

std::string Repeat(const char* hexByte, size_t count) {
    std::string out;
    // Counts bytes, not characters: Repeat("20", 35) gives 70 hex digits.
    for (size_t i = 0; i < count; ++i)
        out += hexByte;
    return out;
}

std::string HexOf(const std::string& text) {
    return HexUpper(text);
}

// The header fixture of the records below: label "Karta", object id 0x2A,
// flags 0x41 (0x0141 on type 4), created 01.02.2024 10:15:30, auth id 1,
// container 7, ID A1 B2 C3 D4 (stored on types 2-4 only).
std::string HeaderHex(CardType type) {
    // The label room decides most of the header's size: 40 bytes on type 1, 80 on the others.
    // Tests that look for later fields by position depend on it.
    const size_t room = type == CardTypeStarcos30 ? 40 : 80;
    // 28 and 50 are the rooms 40 and 80 in hex. The length byte gives the full room, not the five
    // letters of the label; spaces fill the rest.
    std::string hex = (room == 40 ? "0128" : "0150") + HexOf("Karta") + Repeat("20", room - 5);
    hex += "02040000002A";
    // Type 4 stores the flags in two bytes and the others in one, which makes its header one byte
    // longer than that of type 2.
    hex += type == CardTypeStarcos37 ? "03020141" : "030141";
    hex += "040E" + HexOf("01022024101530");
    hex += "050101";
    hex += "060400000007";
    if (type != CardTypeStarcos30)
        hex += "072104A1B2C3D4" + Repeat("00", 28);
    return hex;
}

// Sets in memory what HeaderHex writes out by hand; the two must change together. It returns void
// because it uses ASSERT, and a failed ASSERT ends only this helper, not the calling test.
void FillHeader(CardCommonAttribute& attr) {
    ASSERT_TRUE(attr.SetLabelDirect("Karta"));
    attr.SetObjectId(0x2A);
    attr.m_flags = attr.m_cardType == CardTypeStarcos37 ? 0x0141 : 0x41;
    // Copies 15 bytes: the 14 digits and the terminating zero.
    std::memcpy(attr.m_creationDate, "01022024101530", 15);
    attr.m_authId = 1;
    attr.SetContainerId(7);
    const unsigned char id[] = {0xA1, 0xB2, 0xC3, 0xD4};
    ASSERT_TRUE(attr.SetId(id, sizeof id));
}

std::string Envelope(CardType type, const std::string& ownHex) {
    const std::string body = HeaderHex(type) + ownHex;
    // The count covers the header and the record's own fields but not the two envelope bytes. It
    // has to fit into one byte; the longest fixture here, the file record on type 4, has 206.
    const unsigned char count = static_cast<unsigned char>(body.size() / 2);
    return "01" + HexUpper(&count, 1) + body;
}

// A heap copy of exactly the bytes, so that a read past them is caught.
struct Exact {
    // An empty input still gets an allocation of one byte, while `size` stays 0 and is what the
    // parser is told.
    explicit Exact(const std::string& bytes) : data(new unsigned char[bytes.size() + (bytes.empty() ? 1 : 0)]) {
        std::memcpy(data.get(), bytes.data(), bytes.size());
        size = static_cast<unsigned int>(bytes.size());
    }
    std::unique_ptr<unsigned char[]> data;
    unsigned int size;
};

// Needs nothing but a BuildTlv member, so it serves whole records and the bare header alike. Only
// a whole record's result starts with the envelope, which shifts the positions used in later tests
// by two bytes.
template <class Record>
std::string Built(const Record& record) {
    // Larger than the longest record built here, which has 208 bytes.
    unsigned char out[256];
    unsigned int written = 0;
    EXPECT_TRUE(record.BuildTlv(out, sizeof out, &written));
    return HexUpper(out, written);
}

// Builds `record` into exactly `fixtureHex`, parses the fixture back into a
// fresh record of `type`, checks it, refuses a buffer one byte short and
// every prefix of the fixture.
template <class Record, class Check>
void RoundTrip(const Record& record, CardType type, const std::string& fixtureHex, Check check) {
    EXPECT_EQ(Built(record), fixtureHex);
    const std::string fixture = FromHex(fixtureHex);

    // The buffer is one byte too small and filled with EE. A refused build must leave it as it
    // was, so the size has to be checked before the first byte is written.
    std::vector<unsigned char> small(fixture.size() - 1, 0xEE);
    // A value that cannot be the right result, so the 0 expected below must have been written by
    // the failing call.
    unsigned int written = 99;
    EXPECT_FALSE(record.BuildTlv(small.data(), static_cast<unsigned int>(small.size()), &written));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(small, std::vector<unsigned char>(fixture.size() - 1, 0xEE));

    Record parsed(type);
    const Exact whole(fixture);
    unsigned int consumed = 0;
    ASSERT_TRUE(parsed.ParseTlv(whole.data.get(), whole.size, &consumed));
    // On a complete record the parser must account for each byte, the envelope included.
    EXPECT_EQ(consumed, fixture.size());
    check(parsed);
    // Building the parsed record again must give the same bytes. This also covers stored fields
    // that `check` does not look at.
    EXPECT_EQ(Built(parsed), fixtureHex);

    // Runs from the empty input up to one byte less than the whole; for a fixture of 175 bytes
    // these are the lengths 0 to 174.
    for (size_t length = 0; length < fixture.size(); ++length) {
        const Exact prefix(fixture.substr(0, length));
        Record cut(type);
        // The record number and `consumed` get values beforehand, so the zeros checked below prove
        // that a failed parse resets them.
        cut.m_recordNumber = 9;
        consumed = 77;
        EXPECT_FALSE(cut.ParseTlv(prefix.data.get(), prefix.size, &consumed)) << length;
        EXPECT_EQ(consumed, 0u);
        EXPECT_EQ(cut.m_recordNumber, 0);
        // The card type must survive the failure, as it decides the layout for the next parse.
        EXPECT_EQ(cut.m_attr.m_cardType, type);
        EXPECT_EQ(cut.m_attr.m_label[0], '\0');
    }
}

// Checks fields against the fixture's fixed values, but the flags against `source`, because their
// value differs between the card types.
void CheckHeader(const CardCommonAttribute& attr, const CardCommonAttribute& source) {
    unsigned int length = 0;
    EXPECT_EQ(std::string(attr.GetLabelDirect(length)), "Karta");
    EXPECT_EQ(attr.GetObjectId(), 0x2Au);
    EXPECT_EQ(attr.m_flags, source.m_flags);
    EXPECT_STREQ(attr.m_creationDate, "01022024101530");
    EXPECT_EQ(attr.m_authId, 1);
    EXPECT_EQ(attr.GetContainerId(), 7u);
    const unsigned char* id = attr.GetId(length);
    // Type 1 stores no ID.
    EXPECT_EQ(HexUpper(id, length), attr.m_cardType == CardTypeStarcos30 ? "" : "A1B2C3D4");
    // Compares through the class itself as well, which shows that a parsed header and one filled
    // in memory count as the same.
    EXPECT_TRUE(attr.CompareMetadata(&source));
}

// Type 3 is left out; HeaderSizes shows that its header is as long as that of type 2.
const CardType kTypes[] = {CardTypeStarcos30, CardTypeStarcos35, CardTypeStarcos37};

TEST(CoreCardRecords, HeaderSizes) {
    // The sizes follow from the fields. Type 1: label 42, object id 6, flags 3, date 16, auth id 3
    // and container 6 give 76. Types 2 and 3 have 40 more label bytes and an ID field of 35, which
    // gives 151. Type 4 adds one flags byte.
    const struct {
        CardType type;
        unsigned size;
    } sizes[] = {
        {CardTypeStarcos30, 76}, {CardTypeStarcos35, 151}, {CardTypeStarcos35eSign, 151}, {CardTypeStarcos37, 152}};
    for (const auto& c : sizes) {
        CardCommonAttribute attr(c.type);
        FillHeader(attr);
        EXPECT_EQ(attr.GetTlvSize(), c.size);
        unsigned char out[160];
        unsigned int written = 0;
        ASSERT_TRUE(attr.BuildTlv(out, sizeof out, &written));
        EXPECT_EQ(written, c.size);
        // For type 3 only the sizes are checked; bytes and parsing are covered for the other
        // three.
        if (c.type != CardTypeStarcos35eSign) {
            EXPECT_EQ(HexUpper(out, written), HeaderHex(c.type));
            CardCommonAttribute parsed(c.type);
            unsigned int consumed = 0;
            ASSERT_TRUE(parsed.ParseTlv(out, written, &consumed));
            EXPECT_EQ(consumed, c.size);
            CheckHeader(parsed, attr);
        }
    }
}

TEST(CoreCardRecords, EachKindOnTypesOneTwoAndFour) {
    for (CardType type : kTypes) {
        SCOPED_TRACE(type);
        // Size of the header alone. The totals below add the two envelope bytes and the record's
        // own fields to it.
        const unsigned header = type == CardTypeStarcos30 ? 76 : type == CardTypeStarcos37 ? 152 : 151;

        CardContainerRecord container(type);
        FillHeader(container.m_attr);
        container.m_objectType = static_cast<CardObjectType>(5);
        const std::string containerHex = Envelope(type, "100105");
        // Two envelope bytes and the three bytes 10 01 05.
        EXPECT_EQ(containerHex.size() / 2, header + 5);
        RoundTrip(container, type, containerHex, [&](const CardContainerRecord& r) {
            CheckHeader(r.m_attr, container.m_attr);
            EXPECT_EQ(r.m_objectType, 5);
        });

        CardCertificateRecord certificate(type);
        FillHeader(certificate.m_attr);
        // Copied with memcpy because the path contains a zero byte, at which a string copy would
        // stop. The stored length byte must still count all four bytes.
        std::memcpy(certificate.m_path, "\x3F\x20\x00\x2A", 4);
        // 1234 is 04D2 in hex and appears in the fixture as four bytes with the highest first.
        certificate.m_size = 1234;
        certificate.SetKeyPairCertificateSet(3);
        const std::string certificateHex = Envelope(type,
                                                    "10043F20002A"
                                                    "110100"
                                                    "1204000004D2"
                                                    "130400000003");
        // Path 6, the one-byte field 3, size 6 and certificate set 6 make 21, and the envelope
        // adds 2.
        EXPECT_EQ(certificateHex.size() / 2, header + 23);
        if (type == CardTypeStarcos37) {
            // Total and count differ by the envelope: 175 bytes in all, with a count of 173, or
            // AD. On type 1 it is 76 + 23 = 99 in all, with a count of 97, or 61.
            EXPECT_EQ(certificateHex.size() / 2, 175u);
            EXPECT_EQ(certificateHex.substr(0, 4), "01AD");
        }
        if (type == CardTypeStarcos30) {
            EXPECT_EQ(certificateHex.substr(0, 4), "0161");  // 97
        }
        RoundTrip(certificate, type, certificateHex, [&](const CardCertificateRecord& r) {
            CheckHeader(r.m_attr, certificate.m_attr);
            EXPECT_EQ(HexUpper(r.m_path, 4), "3F20002A");
            EXPECT_EQ(r.m_size, 1234u);
            EXPECT_EQ(r.GetKeyPairCertificateSet(), 3u);
            EXPECT_TRUE(r.CompareMetadata(&certificate));
        });

        CardPublicKeyRecord rsa(type);
        FillHeader(rsa.m_attr);
        // This path has six bytes where the certificate's has four, so the path's length byte
        // really varies.
        std::memcpy(rsa.m_path, "\x3F\x00\xC1\x01\xC1\x02", 6);
        rsa.SetKeyPairCertificateSet(3);
        // 256 needs the second byte: it is stored as 01 00, and a reader that took only one byte
        // or swapped them would get another number.
        rsa.m_keyLength = 256;
        rsa.m_keyParam = 3;
        const std::string rsaHex = Envelope(type,
                                            "10063F00C101C102"
                                            "110400000003"
                                            "13020100"
                                            "140103");
        EXPECT_EQ(rsaHex.size() / 2, header + 23);
        RoundTrip(rsa, type, rsaHex, [&](const CardPublicKeyRecord& r) {
            CheckHeader(r.m_attr, rsa.m_attr);
            EXPECT_EQ(HexUpper(r.m_path, 6), "3F00C101C102");
            EXPECT_EQ(r.GetKeyPairCertificateSet(), 3u);
            EXPECT_EQ(r.m_keyLength, 256u);
            EXPECT_EQ(r.m_keyParam, 3u);
            // The header's flags, 0x41 or 0x0141, lack 0x200, and it is this flag that makes a key
            // record ECC.
            EXPECT_FALSE(r.IsEcc());
        });

        CardPrivateKeyRecord rsaPrivate(type);
        FillHeader(rsaPrivate.m_attr);
        std::memcpy(rsaPrivate.m_path, "\x3F\x00\xC1\x01", 4);
        rsaPrivate.SetKeyPairCertificateSet(3);
        rsaPrivate.m_keyLength = 256;
        const std::string rsaPrivateHex = Envelope(type,
                                                   "10043F00C101"
                                                   "110400000003"
                                                   "12020100");
        // Envelope 2, path 6, certificate set 6 and key length 4. The RSA private key has no
        // fourth field, unlike the public key.
        EXPECT_EQ(rsaPrivateHex.size() / 2, header + 18);
        RoundTrip(rsaPrivate, type, rsaPrivateHex, [&](const CardPrivateKeyRecord& r) {
            CheckHeader(r.m_attr, rsaPrivate.m_attr);
            EXPECT_EQ(HexUpper(r.m_path, 4), "3F00C101");
            EXPECT_EQ(r.GetKeyPairCertificateSet(), 3u);
            EXPECT_EQ(r.m_keyLength, 256u);
        });

        CardFileStorageRecord file(type);
        FillHeader(file.m_attr);
        std::memcpy(file.m_path, "\x3F\x00\xD0\x01", 4);
        file.m_size = 1024;
        std::strcpy(file.m_name, "csr.p10");
        const std::string fileHex =
            Envelope(type,
                     "10043F00D001"
                     "110400000400" +
                         (type == CardTypeStarcos30 ? std::string() : "1528" + HexOf("csr.p10") + Repeat("20", 33)));
        // Path 6, size 6 and the envelope make 14. From type 2 on, a name field of 42 bytes
        // follows: tag, length and 40 bytes padded with spaces.
        EXPECT_EQ(fileHex.size() / 2, header + (type == CardTypeStarcos30 ? 14 : 56));
        RoundTrip(file, type, fileHex, [&](const CardFileStorageRecord& r) {
            CheckHeader(r.m_attr, file.m_attr);
            EXPECT_EQ(HexUpper(r.m_path, 4), "3F00D001");
            EXPECT_EQ(r.m_size, 1024u);
            // Type 1 has no place for the name, so it is lost on the way through the card format.
            EXPECT_STREQ(r.m_name, type == CardTypeStarcos30 ? "" : "csr.p10");
        });
    }
}

// Types 1-3 store only the low byte of the flags, so ECC records (flag
// 0x200) keep their layout only on type 4.
TEST(CoreCardRecords, EccKeysOnTypeFour) {
    const CardType type = CardTypeStarcos37;
    CardPublicKeyRecord ecc(type);
    FillHeader(ecc.m_attr);
    // Adds the ECC flag 0x200 to 0x41. The flag lies above the low byte, so it needs the two-byte
    // field of type 4.
    ecc.m_attr.m_flags = 0x0241;
    std::memcpy(ecc.m_path, "\x3F\x00\xC1\x01\xC1\x02", 6);
    ecc.SetKeyPairCertificateSet(3);
    ecc.m_keyLength = 96;
    ecc.m_keyParam = 0x0D;
    std::string header = HeaderHex(type);
    // HeaderHex writes the flags 0141, so they are replaced here by text of equal length. This is
    // also why the envelope is put together by hand below: Envelope would bring back the old
    // flags.
    header.replace(header.find("03020141"), 8, "03020241");
    const std::string own =
        "10063F00C101C102"
        "110400000003"
        "15020060"
        "16010D";
    // The lengths are in hex digits, two to a byte, hence the division.
    const unsigned char count = static_cast<unsigned char>((header.size() + own.size()) / 2);
    const std::string eccHex = "01" + HexUpper(&count, 1) + header + own;
    // The public ECC key stores its length under tag 15 and the curve under 16, where the RSA key
    // uses 13 and 14. Path and certificate set stay the same.
    RoundTrip(ecc, type, eccHex, [&](const CardPublicKeyRecord& r) {
        EXPECT_TRUE(r.IsEcc());
        EXPECT_EQ(r.m_keyLength, 96u);
        EXPECT_EQ(r.m_keyParam, 0x0Du);
        EXPECT_TRUE(r.CompareMetadata(&ecc));
    });

    CardPrivateKeyRecord eccPrivate(type);
    FillHeader(eccPrivate.m_attr);
    eccPrivate.m_attr.m_flags = 0x0241;
    std::memcpy(eccPrivate.m_path, "\x3F\x00\xC1\x01", 4);
    eccPrivate.SetKeyPairCertificateSet(3);
    eccPrivate.m_keyLength = 96;
    eccPrivate.m_curveId = 0x0D;
    const std::string privateOwn =
        "10043F00C101"
        "110400000003"
        "13020060"
        "14010D";
    const unsigned char privateCount = static_cast<unsigned char>((header.size() + privateOwn.size()) / 2);
    const std::string eccPrivateHex = "01" + HexUpper(&privateCount, 1) + header + privateOwn;
    // The private ECC key has one field more than the RSA one, the three-byte curve, so 18 becomes
    // 21.
    EXPECT_EQ(eccPrivateHex.size() / 2, 152u + 21);
    RoundTrip(eccPrivate, type, eccPrivateHex, [&](const CardPrivateKeyRecord& r) {
        EXPECT_TRUE(r.IsEcc());
        EXPECT_EQ(r.m_keyLength, 96u);
        EXPECT_EQ(r.m_curveId, 0x0D);
    });

    // On type 2 the flag is lost when stored: the record reads back as RSA,
    // its curve as the exponent length; the private key stops after the
    // key length.
    CardPublicKeyRecord lost(CardTypeStarcos35);
    lost.m_attr.m_flags = 0x200;
    lost.m_keyLength = 64;
    lost.m_keyParam = 0x0D;
    const std::string lostHex = Built(lost);
    // Building goes by the flags in memory, which still hold 0x200. The ECC tags are therefore
    // written although the stored flags byte is 00.
    EXPECT_NE(lostHex.find("15020040"
                           "16010D"),
              std::string::npos);
    CardPublicKeyRecord read(CardTypeStarcos35);
    const Exact lostBytes(FromHex(lostHex));
    ASSERT_TRUE(read.ParseTlv(lostBytes.data.get(), lostBytes.size, nullptr));
    // Reading goes by the stored flags and takes the fields by position, so the values 40 and 0D
    // still arrive in the key length and the parameter.
    EXPECT_FALSE(read.IsEcc());
    EXPECT_EQ(read.m_keyLength, 64u);
    EXPECT_EQ(read.m_keyParam, 0x0Du);

    CardPrivateKeyRecord lostPrivate(CardTypeStarcos35);
    lostPrivate.m_attr.m_flags = 0x200;
    const Exact lostPrivateBytes(FromHex(Built(lostPrivate)));
    EXPECT_EQ(lostPrivateBytes.size, 151u + 21);
    unsigned int consumed = 0;
    CardPrivateKeyRecord readPrivate(CardTypeStarcos35);
    ASSERT_TRUE(readPrivate.ParseTlv(lostPrivateBytes.data.get(), lostPrivateBytes.size, &consumed));
    // The record has 21 bytes beyond the header, but reading as RSA ends after 18. The three bytes
    // of the curve stay unread, and the parse still succeeds.
    EXPECT_EQ(consumed, 151u + 18);
}

TEST(CoreCardRecords, RootHash) {
    // The hash record has no common header and no card type: its stored form is the envelope alone
    // with the 32 bytes inside, 34 in all.
    CardHashRecord hash;
    for (unsigned i = 0; i < 32; ++i)
        hash.m_hash[i] = static_cast<unsigned char>(i);
    hash.m_hashLength = 32;
    std::string hashHex = "0120";
    for (unsigned i = 0; i < 32; ++i)
        hashHex += HexUpper(&hash.m_hash[i], 1);
    EXPECT_EQ(Built(hash), hashHex);
    const Exact whole(FromHex(hashHex));
    // This constructor parses at once and takes the record number as its third argument.
    CardHashRecord parsed(whole.data.get(), whole.size, 4);
    EXPECT_EQ(parsed.m_recordNumber, 4);
    EXPECT_TRUE(parsed.CompareMetadata(&hash));
    for (size_t length = 0; length < whole.size; ++length) {
        const Exact prefix(FromHex(hashHex).substr(0, length));
        CardHashRecord cut;
        EXPECT_FALSE(cut.ParseTlv(prefix.data.get(), prefix.size, nullptr));
    }
    // A stored length above 32 leaves the record empty; a longer hash in
    // memory is written as 32 bytes.
    const Exact tooLong(FromHex("0121" + Repeat("AB", 33)));
    const CardHashRecord empty(tooLong.data.get(), tooLong.size, 6);
    // The record number is kept although the content was refused, so the empty record still tells
    // which one it was.
    EXPECT_EQ(empty.m_recordNumber, 6);
    EXPECT_EQ(empty.m_hashLength, 0u);
    hash.m_hashLength = 40;
    EXPECT_EQ(Built(hash), hashHex);
}

TEST(CoreCardRecords, StoredFormatQuirks) {
    // Type 1: a label of 40 or more bytes keeps its first 40, a short one is
    // padded with spaces and reads back without them.
    CardCommonAttribute shortType(CardTypeStarcos30);
    ASSERT_TRUE(shortType.SetLabelDirect(std::string(40, 'x').c_str()));
    std::string hex = Built(shortType);
    // 84 hex digits are the 42 bytes of the label field: tag, length and 40 characters.
    EXPECT_EQ(hex.substr(0, 84), "0128" + Repeat("78", 40));
    ASSERT_TRUE(shortType.SetLabelDirect("abc"));
    hex = Built(shortType);
    EXPECT_EQ(hex.substr(0, 84), "0128616263" + Repeat("20", 37));
    CardCommonAttribute back(CardTypeStarcos30);
    const Exact bytes(FromHex(hex));
    ASSERT_TRUE(back.ParseTlv(bytes.data.get(), bytes.size, nullptr));
    EXPECT_STREQ(back.m_label, "abc");
    // A label longer than 40 bytes in memory is cut when stored.
    std::memset(shortType.m_label, 'y', 80);
    EXPECT_EQ(Built(shortType).substr(0, 84), "0128" + Repeat("79", 40));

    // An all-space label reads as empty.
    CardCommonAttribute spaces(CardTypeStarcos35);
    std::string spaced = Built(spaces);
    // Skips the tag and length, 4 hex digits, and replaces the 80 label bytes, which are 160
    // digits.
    spaced.replace(4, 160, Repeat("20", 80));
    const Exact spacedBytes(FromHex(spaced));
    // Puts an old label in place before parsing, so the empty one below must come from the parser
    // and not from a fresh record.
    std::strcpy(spaces.m_label, "old");
    ASSERT_TRUE(spaces.ParseTlv(spacedBytes.data.get(), spacedBytes.size, nullptr));
    EXPECT_STREQ(spaces.m_label, "");

    // Flags 0x0188: two bytes on type 4, the low byte elsewhere.
    for (CardType type : {CardTypeStarcos30, CardTypeStarcos35, CardTypeStarcos35eSign, CardTypeStarcos37}) {
        CardCommonAttribute flags(type);
        flags.m_flags = 0x0188;
        const std::string built = Built(flags);
        // Position of the flags in hex digits: 4 for the label's tag and length, two for each
        // label byte, 12 for the object id field. That is 96 on type 1 and 176 on the others.
        const size_t at = 4 + 2 * flags.LabelMax() + 12;
        EXPECT_EQ(built.substr(at, type == CardTypeStarcos37 ? 8 : 6),
                  type == CardTypeStarcos37 ? "03020188" : "030188");
    }

    // An ID length above 32 is stored as no ID.
    CardCommonAttribute longId(CardTypeStarcos35);
    // Set directly, past the limit of 32 that SetId keeps.
    longId.m_idLength = 33;
    std::memset(longId.m_id, 0x55, 32);
    // The ID field is the last 35 of the header's 151 bytes. Length and content must both be zero,
    // so the 55 bytes from memory do not reach the card.
    EXPECT_EQ(Built(longId).substr(2 * (151 - 35)), "072100" + Repeat("00", 32));

    // A public key whose flags lack 0x200 is RSA, whatever its tags say.
    CardPublicKeyRecord tagged(CardTypeStarcos37);
    tagged.m_keyLength = 0x60;
    tagged.m_keyParam = 3;
    std::string taggedHex = Built(tagged);
    // The last 14 digits are the two key fields, 4 and 3 bytes long. Only their tags change, from
    // 13 and 14 to 15 and 16.
    taggedHex.replace(taggedHex.size() - 14, 14,
                      "15020060"
                      "160103");
    CardPublicKeyRecord rsaAnyway(CardTypeStarcos37);
    const Exact taggedBytes(FromHex(taggedHex));
    ASSERT_TRUE(rsaAnyway.ParseTlv(taggedBytes.data.get(), taggedBytes.size, nullptr));
    EXPECT_FALSE(rsaAnyway.IsEcc());
    EXPECT_EQ(rsaAnyway.m_keyParam, 3u);

    // Positional reading: the flags take the next byte (the date's tag 04)
    // for a length of 0, and the key length two bytes whatever its length
    // byte says.
    CardPrivateKeyRecord plain(CardTypeStarcos30);
    std::string stepHex = Built(plain);
    // Gives 100: 2 envelope bytes, 42 for the label field and 6 for the object id, each as two
    // digits.
    const size_t flagsAt = 4 + 84 + 12;  // envelope, label object, object id
    ASSERT_EQ(stepHex.substr(flagsAt, 6), "030100");
    // Makes the flags field one byte shorter, with length 0 and no value. The date's tag 04 then
    // follows directly.
    stepHex.replace(flagsAt, 6, "0300");
    stepHex.replace(stepHex.size() - 8, 8, "12010102");
    CardPrivateKeyRecord stepRead(CardTypeStarcos30);
    const Exact stepBytes(FromHex(stepHex));
    unsigned int consumed = 0;
    ASSERT_TRUE(stepRead.ParseTlv(stepBytes.data.get(), stepBytes.size, &consumed));
    // The 04 is read as the flags but not stepped over. The walk moves on by the length byte, here
    // 0, and so still finds the date at its proper place.
    EXPECT_EQ(stepRead.m_attr.m_flags, 0x04u);
    EXPECT_EQ(stepRead.m_keyLength, 0x0102u);
    // The key length's length byte says 1, so the walk moves on by one although both value bytes,
    // 01 and 02, were read. One byte therefore remains uncounted.
    EXPECT_EQ(consumed, stepBytes.size - 1);
    // The same read at the very end of the bytes is refused.
    const Exact cutBytes(FromHex(stepHex.substr(0, stepHex.size() - 2)));
    EXPECT_FALSE(stepRead.ParseTlv(cutBytes.data.get(), cutBytes.size, &consumed));

    // A label whose length byte exceeds the room is skipped unread; the
    // walk goes on after it.
    std::string skipped = Built(plain);
    // This is a whole record, so the envelope takes the first 4 digits and the label field starts
    // after it. The new field has the length 29, which is 41, one more than type 1 has room for.
    skipped.replace(4, 84, "0129" + Repeat("41", 41));
    CardPrivateKeyRecord skipRead(CardTypeStarcos30);
    std::strcpy(skipRead.m_attr.m_label, "kept");
    const Exact skipBytes(FromHex(skipped));
    ASSERT_TRUE(skipRead.ParseTlv(skipBytes.data.get(), skipBytes.size, &consumed));
    // A skipped label leaves the old one standing. This differs from a failed parse, which empties
    // the label.
    EXPECT_STREQ(skipRead.m_attr.m_label, "kept");
    EXPECT_EQ(consumed, skipBytes.size);
}

TEST(CoreCardRecords, LabelsIdsAndComparison) {
    // SetLabelDirect refuses 41 characters on type 1 and keeps the old label.
    CardCommonAttribute one(CardTypeStarcos30);
    ASSERT_TRUE(one.SetLabelDirect("old"));
    // The overloads for wide text, narrow text and text with a length must keep to the same limit
    // of 40.
    EXPECT_FALSE(one.SetLabelDirect(std::wstring(41, L'a').c_str()));
    EXPECT_FALSE(one.SetLabelDirect(std::string(41, 'a').c_str()));
    // Refused because of the given length alone; the literal itself holds far fewer than 41 bytes.
    EXPECT_FALSE(one.SetLabelDirect("abc", 41));
    // The cast picks the overload for narrow text, since a bare nullptr would fit the wide one as
    // well.
    EXPECT_FALSE(one.SetLabelDirect(static_cast<const char*>(nullptr)));
    EXPECT_STREQ(one.m_label, "old");

    // SetLabel on type 1 writes m_longLabel: the effective label changes
    // only while m_flags is non-zero.
    ASSERT_TRUE(one.SetLabel("abcdef", 6));
    EXPECT_STREQ(one.m_label, "old");
    unsigned int length = 0;
    EXPECT_EQ(std::string(one.GetLabel(length)), "old");
    // The flags act as the switch between the two stored labels: 0 shows m_label, a non-zero value
    // m_longLabel.
    one.m_flags = 1;
    EXPECT_EQ(std::string(one.GetLabel(length)), "abcdef");
    EXPECT_EQ(length, 6u);

    // SetId on type 1 keeps the ID outside the header and erases m_longLabel.
    const unsigned char id[] = {1, 2, 3};
    ASSERT_TRUE(one.SetId(id, sizeof id));
    EXPECT_STREQ(one.m_longLabel, "");
    // The header's ID length stays 0 on type 1, yet GetId returns the three bytes, so callers need
    // not know where the ID is kept.
    EXPECT_EQ(one.m_idLength, 0u);
    const unsigned char* stored = one.GetId(length);
    EXPECT_EQ(HexUpper(stored, length), "010203");
    // One byte more than the 32 an ID may have.
    unsigned char tooLong[33] = {};
    EXPECT_FALSE(one.SetId(tooLong, sizeof tooLong));
    EXPECT_FALSE(one.SetId(nullptr, 1));

    CardCommonAttribute two(CardTypeStarcos35);
    ASSERT_TRUE(two.SetId(id, sizeof id));
    EXPECT_EQ(two.m_idLength, 3u);
    // On type 2 the ID lies in the header, and the field outside it stays empty.
    EXPECT_EQ(two.m_extIdLength, 0u);

    // Big-endian ids.
    two.SetObjectId(0x01020304);
    two.SetContainerId(0xA0B0C0D0);
    EXPECT_EQ(HexUpper(two.m_objectId, 4), "01020304");
    EXPECT_EQ(HexUpper(two.m_containerId, 4), "A0B0C0D0");
    EXPECT_EQ(two.GetContainerId(), 0xA0B0C0D0u);

    // The creation date is the current local time's 14 digits.
    two.SetCurrentCreationDate();
    EXPECT_EQ(std::strlen(two.m_creationDate), 14u);
    const auto date = tolvane_testing::Run({"date", "+%d%m%Y%H"});
    // Compares day, month, year and hour, which are 2 + 2 + 4 + 2 = 10 digits. Minutes and seconds
    // are left out because the two clocks are read one after the other.
    EXPECT_EQ(std::string(two.m_creationDate).substr(0, 10), date.out.substr(0, 10));

    // Metadata comparison: labels by this object's room, m_longLabel and
    // m_extId ignored; public keys compare the exponent length for RSA only.
    CardCommonAttribute copy = two;
    std::strcpy(copy.m_longLabel, "other");
    EXPECT_TRUE(two.CompareMetadata(&copy));
    // Changes the last byte of the 80-byte room, far behind the end of the empty text. The labels
    // are compared over the whole room, so bytes after the terminator count too.
    copy.m_label[79] = 'z';
    EXPECT_FALSE(two.CompareMetadata(&copy));
    EXPECT_FALSE(two.CompareMetadata(nullptr));

    CardPublicKeyRecord a(CardTypeStarcos37), b(CardTypeStarcos37);
    a.m_keyParam = 3;
    b.m_keyParam = 4;
    EXPECT_FALSE(a.CompareMetadata(&b));
    // With the ECC flag set, the differing parameters 3 and 4 no longer matter and the two records
    // count as equal.
    a.m_attr.m_flags = b.m_attr.m_flags = CardFlagEccKey;
    EXPECT_TRUE(a.CompareMetadata(&b));
    // The key length, in contrast, is compared for ECC keys as well.
    b.m_keyLength = 1;
    EXPECT_FALSE(a.CompareMetadata(&b));
}

// The iconv command's conversion of UTF-8 text.
std::string Iconv(const std::string& to, const std::string& utf8) {
    const auto result = tolvane_testing::Run({"iconv", "-f", "UTF-8", "-t", to}, utf8);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

TEST(CoreCardRecords, CzechLabelsAsUtf8AndCp1250) {
    const std::string utf8 = "Podpisový klíč Čeněk Šťastný";
    const std::wstring wide = L"Podpisový klíč Čeněk Šťastný";
    const std::string cp1250 = Iconv("CP1250", utf8);
    // CP1250 uses one byte for each character, so the byte count must equal the number of wide
    // characters: 28 here, while UTF-8 needs 36 bytes because eight letters take two.
    ASSERT_EQ(cp1250.size(), wide.size());

    // Types 2-4 store UTF-8.
    CardCommonAttribute two(CardTypeStarcos35);
    ASSERT_TRUE(two.SetLabelDirect(wide.c_str()));
    EXPECT_EQ(std::string(two.m_label), utf8);
    EXPECT_EQ(Built(two).substr(0, 4 + 2 * utf8.size()), "0150" + HexUpper(utf8));
    EXPECT_EQ(two.GetLabel(), wide);
    EXPECT_EQ(two.GetLabelDirectW(), wide);
    // The ANSI getters convert from the stored UTF-8, and the result must match what iconv gives
    // for the same text.
    EXPECT_EQ(two.GetLabelAnsi(), cp1250);
    EXPECT_EQ(two.GetLabelDirectAnsi(), cp1250);
    CardCommonAttribute fromUtf8(CardTypeStarcos37);
    ASSERT_TRUE(fromUtf8.SetLabelUtf8(utf8.data(), static_cast<unsigned int>(utf8.size())));
    EXPECT_EQ(std::string(fromUtf8.m_label), utf8);

    // Type 1 stores the ANSI code page (CP1250).
    CardCommonAttribute one(CardTypeStarcos30);
    ASSERT_TRUE(one.SetLabelDirect(wide.c_str()));
    EXPECT_EQ(std::string(one.m_label), cp1250);
    EXPECT_EQ(Built(one).substr(0, 4 + 2 * cp1250.size()), "0128" + HexUpper(cp1250));
    EXPECT_EQ(one.GetLabel(), wide);
    EXPECT_EQ(one.GetLabelAnsi(), cp1250);
    ASSERT_TRUE(one.SetLabelUtf8(utf8.data(), static_cast<unsigned int>(utf8.size())));
    // On type 1 SetLabelUtf8 fills m_longLabel, as SetLabel does, while SetLabelDirect above
    // filled m_label.
    EXPECT_EQ(std::string(one.m_longLabel), cp1250);
    one.m_flags = 1;
    EXPECT_EQ(one.GetLabel(), wide);

    // Type 1's room counts CP1250 bytes: 41 characters do not fit, 21
    // two-byte UTF-8 characters do.
    const std::string longUtf8(41, 'a');
    EXPECT_FALSE(one.SetLabelUtf8(longUtf8.data(), static_cast<unsigned int>(longUtf8.size())));
    const std::string twoByteChars = "ččččččččččččččččččččč";  // 21 characters, 42 bytes
    // The limit applies after the conversion, so UTF-8 text of more than 40 bytes can still fit.
    EXPECT_TRUE(one.SetLabelUtf8(twoByteChars.data(), static_cast<unsigned int>(twoByteChars.size())));
    EXPECT_EQ(std::string(one.m_longLabel), Iconv("CP1250", twoByteChars));
}

TEST(CoreCardObjectValues, CopiesOwnTheirBytes) {
    unsigned char buffer[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    const CardCertificate certificate(buffer, sizeof buffer);
    const CardFileStorage file(buffer, sizeof buffer);
    // Clears the source after construction. Objects that had only kept the pointer would now show
    // zeros.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(HexUpper(certificate.GetCertificateData(), certificate.GetCertificateDataSize()), "3003020105");
    EXPECT_EQ(HexUpper(file.GetFileData(), file.GetFileSize()), "3003020105");
    EXPECT_EQ(CardCertificate(nullptr, 0).GetCertificateDataSize(), 0u);
    // A null pointer is accepted only together with size 0, as the line before shows; with a size
    // it must throw instead of reading.
    EXPECT_THROW(CardFileStorage(nullptr, 1), std::invalid_argument);

    std::vector<unsigned char> modulus(256);
    // Counts down from FF to 00, so each byte differs from its neighbours and a shifted or partial
    // copy would be noticed.
    for (size_t i = 0; i < modulus.size(); ++i)
        modulus[i] = static_cast<unsigned char>(0xFF - i);
    const unsigned char exponent[] = {0x01, 0x00, 0x01};
    auto rsa = std::make_unique<CardPublicKeyRSA>(modulus.data(), 256, exponent, 3);
    // Clone returns a raw pointer that the caller owns, so it goes straight into a unique_ptr.
    std::unique_ptr<CardPublicKey> clone(rsa->Clone());
    const auto* rsaClone = dynamic_cast<const CardPublicKeyRSA*>(clone.get());
    ASSERT_NE(rsaClone, nullptr);
    EXPECT_NE(rsaClone->GetModulus(), rsa->GetModulus());
    EXPECT_NE(rsaClone->GetExponent(), rsa->GetExponent());
    // The original goes away before the clone's bytes are read. A clone that shared its memory
    // would then read freed storage.
    rsa.reset();
    EXPECT_EQ(rsaClone->GetModulusSize(), 256u);
    EXPECT_EQ(std::memcmp(rsaClone->GetModulus(), modulus.data(), 256), 0);
    EXPECT_EQ(HexUpper(rsaClone->GetExponent(), rsaClone->GetExponentSize()), "010001");
    EXPECT_EQ(clone->GetKeyType(), CardPublicKey::KeyTypeRSA);

    const std::vector<unsigned char> point(96, 0x42);
    const CardPublicKeyECC ecc(0x0D, point.data(), 96);
    std::unique_ptr<CardPublicKey> eccClone(ecc.Clone());
    EXPECT_EQ(eccClone->GetKeyType(), CardPublicKey::KeyTypeECC);
    // A cast to a reference throws std::bad_cast when the type is wrong, so no null check is
    // needed as for the pointer cast above.
    const auto& eccCopy = dynamic_cast<const CardPublicKeyECC&>(*eccClone);
    EXPECT_EQ(eccCopy.GetCurveId(), 0x0D);
    EXPECT_NE(eccCopy.GetECPoint(), ecc.GetECPoint());
    EXPECT_EQ(std::memcmp(eccCopy.GetECPoint(), point.data(), 96), 0);
}

TEST(CoreCardRecords, ValueOwningRecordsCopyMoveAndSwap) {
    const unsigned char der[] = {0x30, 0x00};
    CardCertificateRecord certificate(CardTypeStarcos37);
    certificate.m_recordNumber = 3;
    certificate.m_certificate = std::make_unique<CardCertificate>(der, 2);

    CardCertificateRecord copy(certificate);
    ASSERT_TRUE(copy.m_certificate);
    // Copying a record also copies the certificate it owns: the address differs, the bytes are the
    // same.
    EXPECT_NE(copy.m_certificate.get(), certificate.m_certificate.get());
    EXPECT_EQ(HexUpper(copy.m_certificate->GetCertificateData(), 2), "3000");
    EXPECT_EQ(copy.m_recordNumber, 3);

    // Kept only to compare addresses. The object changes owner several times below, and this shows
    // where it is.
    const CardCertificate* owned = certificate.m_certificate.get();
    CardCertificateRecord moved(std::move(certificate));
    EXPECT_EQ(moved.m_certificate.get(), owned);
    // After the move the source owns nothing, so the certificate has exactly one owner.
    EXPECT_FALSE(certificate.m_certificate);

    CardCertificateRecord other(CardTypeStarcos35);
    other.m_recordNumber = 8;
    // Exchanges the whole state: the certificate and number 3 go to `other`, number 8 and type 2
    // to `moved`.
    swap(moved, other);
    EXPECT_EQ(other.m_certificate.get(), owned);
    EXPECT_EQ(other.m_recordNumber, 3);
    EXPECT_EQ(moved.m_recordNumber, 8);
    EXPECT_EQ(moved.m_attr.m_cardType, CardTypeStarcos35);
    moved = other;  // copies
    // `other` still owns the original, so the assigned record must hold a copy of its own.
    EXPECT_NE(moved.m_certificate.get(), owned);
    moved.Clear();
    EXPECT_FALSE(moved.m_certificate);
    // Clear drops the content but not the card type. Type 4 came with the assignment from `other`.
    EXPECT_EQ(moved.m_attr.m_cardType, CardTypeStarcos37);

    CardPublicKeyRecord key(CardTypeStarcos37);
    const unsigned char n[] = {0xC5}, e[] = {0x03};
    key.m_publicKey = std::make_unique<CardPublicKeyRSA>(n, 1, e, 1);
    // Starts as type 1 on purpose: the assignment has to replace the card type too, or the layout
    // would not fit the copied content.
    CardPublicKeyRecord keyCopy(CardTypeStarcos30);
    keyCopy = key;
    ASSERT_TRUE(keyCopy.m_publicKey);
    // The member is a pointer to the base class CardPublicKey, yet the copy must be a separate
    // object.
    EXPECT_NE(keyCopy.m_publicKey.get(), key.m_publicKey.get());
    EXPECT_EQ(keyCopy.m_attr.m_cardType, CardTypeStarcos37);

    CardFileStorageRecord file(CardTypeStarcos35);
    file.m_fileStorage = std::make_unique<CardFileStorage>(der, 2);
    std::strcpy(file.m_name, "a.txt");
    CardFileStorageRecord fileCopy(file);
    EXPECT_NE(fileCopy.m_fileStorage.get(), file.m_fileStorage.get());
    EXPECT_STREQ(fileCopy.m_name, "a.txt");
    CardFileStorageRecord fileMoved(std::move(file));
    EXPECT_FALSE(file.m_fileStorage);
    // The move hands over the file content that the copy above had duplicated.
    EXPECT_TRUE(fileMoved.m_fileStorage);
}

}  // namespace
