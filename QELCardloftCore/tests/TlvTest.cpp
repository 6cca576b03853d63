// The card core's two TLV codecs: the byte-string builder ::TLV and the
// BER-TLV codec of Cardloft::Core. The BER-TLV parser is read against
// python3-asn1crypto's BER parser, the length encoders against the openssl
// command's asn1parse and OpenSSL's ASN1_get_object.
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/TLV.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tolvane_testing::FromHex;
using tolvane_testing::HexUpper;

// The interpreter is listed by the same absolute path that RunOracle starts, so the requirement
// covers the Python that is really used.
const bool kNeeds =
    tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::File, "/usr/bin/python3", "python3"},
                                         {tolvane_testing::Needed::PythonModule, "asn1crypto", "python3-asn1crypto"},
                                         {tolvane_testing::Needed::Program, "openssl", "openssl"}});

// Many calls below pass B(...).data() of a temporary, which lives until the end of the full
// statement. Anything kept longer has to own a copy of the bytes.
Bytes B(const std::string& hex) {
    const std::string raw = FromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

std::string Hex(const qelstd::QELArray<unsigned char>& bytes) {
    return HexUpper(bytes.GetData(), bytes.size());
}

std::string Hex(const Bytes& bytes) {
    return HexUpper(bytes.data(), bytes.size());
}

// The runtime_error text of parsing `hex` with the builder, or "" when it parses.
std::string BuilderError(const std::string& hex) {
    // Just std::runtime_error is turned into text. An exception of another type leaves this
    // function and fails the test that called it.
    const Bytes in = B(hex);
    try {
        TLV parsed(in.data(), in.size());
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// The outcome of a call as plain values, so that tables can compare it. The default, number 0 with
// an empty message, stands for no exception.
struct CoreFailure {
    int number = 0;
    std::wstring message;
};

// The exception TLV::Parse raises for `in`; number 0 when it parses.
CoreFailure ParseFailure(const Bytes& in) {
    try {
        // data() of an empty vector may or may not be null, so null is passed explicitly. The
        // expected "data == NULL" for empty input depends on it.
        Cardloft::Core::TLV::Parse(in.empty() ? nullptr : in.data(), in.size(), nullptr);
    } catch (const Cardloft::Core::CardloftCoreException& e) {
        return {e.GetErrorNumber(), e.GetErrorMessage().c_str()};
    }
    return {};
}

TEST(CoreTlvBuilder, LengthFieldsAndSerialisation) {
    // Lengths up to 127 are one byte. Above that the first byte is 80 plus the count of length
    // bytes that follow, highest byte first: 256 becomes 82 01 00. The rows sit on both sides of
    // several points where the field grows.
    const struct {
        unsigned long length;
        const char* field;
    } lengths[] = {{0, "00"},
                   {127, "7F"},
                   {128, "8180"},
                   {255, "81FF"},
                   {256, "820100"},
                   {65535, "82FFFF"},
                   {65536, "83010000"},
                   {0x1000000, "8401000000"},
                   {0xFFFFFFFF, "84FFFFFFFF"},
                   {0x100000000, "850100000000"},
                   {0xFFFFFFFFFFFFFFFF, "88FFFFFFFFFFFFFFFF"}};
    for (const auto& c : lengths) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(Hex(makeAsn1Len(c.length)), c.field);
        // getSerializedLen counts tag, length field and value.
        if (c.length <= 65536) {
            // Objects are built just for the smaller lengths, because the last rows would need
            // gigabytes of memory and more.
            const TLV object(0x04, qelstd::QELArray<unsigned char>(Bytes(c.length, 0x5A)));
            // The expected field is hex text, two digits per byte. For 256 it is "820100", so the
            // sum is 1 + 6 / 2 + 256 = 260.
            EXPECT_EQ(object.getSerializedLen(), 1 + std::string(c.field).size() / 2 + c.length);
            EXPECT_EQ(object.getSerialized().size(), object.getSerializedLen());
            EXPECT_EQ(Hex(object.getSerialized()).substr(0, 2 + std::string(c.field).size()),
                      std::string("04") + c.field);
        }
    }

    // The children serialise to 80 02 01 02 and 81 01 05, four and three bytes. The parent's value
    // is their seven bytes joined, and its own tag and length make nine.
    const TLV nested(0x30, {TLV(0x80, {0x01, 0x02}), TLV(0x81, {0x05})});
    EXPECT_EQ(Hex(nested.getSerialized()), "300780020102810105");
    EXPECT_EQ(nested.getSerializedLen(), 9u);
    EXPECT_EQ(nested.getTag(), 0x30);
    EXPECT_EQ(Hex(nested.getValue()), "80020102810105");
}

TEST(CoreTlvBuilder, ParsesOneObjectAndRefusesBrokenOnes) {
    // The four header bytes announce 0x0100 = 256 value bytes. The resize fills those with C3, so
    // index 255 is the last byte of the value.
    Bytes long256 = B("04820100");
    long256.resize(4 + 256, 0xC3);
    const TLV big(long256.data(), long256.size());
    EXPECT_EQ(big.getTag(), 0x04);
    EXPECT_EQ(big.getValue().size(), 256u);
    EXPECT_EQ(big.getValue().GetVector()[255], 0xC3);

    // The same bytes through every constructor that parses.
    const TLV fromArray{qelstd::QELArray<unsigned char>(B("0401AABB"))};
    const Bytes vec = B("0401AABB");
    const TLV fromIterators(vec.begin(), vec.end());
    for (const TLV* parsed : {&fromArray, &fromIterators}) {
        EXPECT_EQ(parsed->getTag(), 0x04);
        EXPECT_EQ(Hex(parsed->getValue()), "AA");  // BB follows the object
    }
    // The builder reads length byte 80 as zero length bytes to follow and gives an empty value.
    // The BER-TLV codec refuses the same input, as its table below shows.
    EXPECT_TRUE(TLV(B("0480").data(), 2).getValue().empty());
    // Leading zeros in a length field are accepted: 83 00 00 02 means 2, and all seven input bytes
    // belong to the object.
    EXPECT_EQ(Hex(TLV(B("04830000020102").data(), 7).getValue()), "0102");

    // The texts separate three stages: no tag byte, a length field that is missing or cut short,
    // and a value that is longer than the rest of the input. In 048201, 82 announces two length
    // bytes and one is there.
    const struct {
        const char* hex;
        const char* error;
    } refused[] = {
        {"", "invalid TLV: no data available"},
        {"04", "invalid ASN1 length: no data available"},
        {"048201", "invalid ASN1 length: not enough bytes for length"},
        {"0481", "invalid ASN1 length: not enough bytes for length"},
        {"04050102", "TLV value size too large"},
        {"0481FF00", "TLV value size too large"},
        // Eight-byte lengths compare, never wrap a pointer.
        {"0488FFFFFFFFFFFFFFFF00", "TLV value size too large"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(BuilderError(c.hex), c.error) << c.hex;
    const Bytes empty;
    // Empty input is refused however it arrives, as an empty iterator range or as a null pointer
    // with length 0.
    EXPECT_THROW(TLV(empty.begin(), empty.end()), std::runtime_error);
    EXPECT_THROW(TLV(nullptr, 0ul), std::runtime_error);

    // A sequence of objects read as a response is: one after the other.
    const Bytes response =
        B("8001AA8100"
          "820201029000");
    std::vector<std::string> seen;
    auto at = response.begin();
    // The last two bytes, 90 00, are the status word of a card response and not an object. The
    // objects take 3 + 2 + 4 = 9 of the 11 bytes. The test is for equality, so their lengths have
    // to add up exactly to the stopping point.
    while (at != response.end() - 2) {
        // The range runs to the end of the response, so each object is cut out by its own length
        // and the rest is ignored. getSerializedLen then gives the step to the next one.
        const TLV object(at, response.end());
        seen.push_back(Hex(object.getSerialized()));
        at += static_cast<long>(object.getSerializedLen());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"8001AA", "8100", "82020102"}));
}

using Cardloft::Core::CardloftCoreException;
using Cardloft::Core::TLVDataObject;
using Cardloft::Core::TLVParser;
using Cardloft::Core::TLVTag;
using CoreTLV = Cardloft::Core::TLV;

// These texts are compared in full, so a change of wording in the codec has to be repeated here.
// This one serves two cases: a field parser called with length 0, and a tag that leaves no bytes
// for the length field.
const wchar_t kLen1[] = L"len < 1";
const wchar_t kTagShort[] =
    L"Error while parsing tag of TLV data object: multi-byte tag encountered, but length of input data is 1.";
const wchar_t kTagEnd[] =
    L"Error while parsing tag of TLV data object: end of input data encountered before end of multi-byte tag field.";
const wchar_t kTagSecond[] =
    L"Error while parsing tag of TLV data object: invalid value of the second byte in multi-byte tag field.";
const wchar_t kLen80[] =
    L"Error while parsing TLV data object: value '80' is invalid for the first byte of length field.";
const wchar_t kLen84[] =
    L"Error while parsing TLV data object: values greater than '84' are currently not supported for the first byte "
    L"of length field.";
const wchar_t kLenBad[] = L"Error while parsing TLV data object: invalid encoding of length field.";
const wchar_t kShortInput[] =
    L"Error while parsing TLV data object: length of input data is smaller than data object's length field value.";

TEST(CoreBerTlv, ParsesObjectsAndRefusesWithNumberAndText) {
    unsigned long consumed = 0;
    // The low five bits of 5F are all set, so the number continues in the next byte: 29 is 41. Two
    // tag bytes, one length byte and one value byte make the four consumed.
    const Bytes twoByteTag = B("5F290100");
    const TLVDataObject object = CoreTLV::Parse(twoByteTag.data(), twoByteTag.size(), &consumed);
    EXPECT_EQ(Hex(object.m_tag.GetValue()), "5F29");
    EXPECT_EQ(object.m_tag.GetTagNumber(), 41u);
    EXPECT_EQ(Hex(object.m_value), "00");
    EXPECT_EQ(consumed, 4u);

    // 84 is the longest length form this codec takes. Six header bytes and 0x1000000 value bytes
    // fill the input exactly.
    Bytes big = B("8E8401000000");
    big.resize(6 + 0x1000000, 0x11);
    EXPECT_EQ(CoreTLV::Parse(big.data(), big.size(), &consumed).m_value.size(), 0x1000000u);
    EXPECT_EQ(consumed, big.size());

    // This result holds pointers into the input and no copies, so the input must outlive it. Here
    // the tag takes three bytes, the length one and the value two, which leaves CC unread after
    // six bytes.
    TLVParser::TLVParsingResult result{};
    const Bytes withRest = B("9F810102AABBCC");
    TLVParser::Parse(withRest.data(), withRest.size(), &result, &consumed);
    EXPECT_EQ(result.m_tag, withRest.data());
    EXPECT_EQ(result.m_tagLength, 3u);
    EXPECT_EQ(result.m_lengthField, withRest.data() + 3);
    EXPECT_EQ(result.m_lengthFieldLength, 1u);
    EXPECT_EQ(result.m_value, withRest.data() + 4);
    EXPECT_EQ(result.m_valueLength, 2u);
    EXPECT_EQ(consumed, 6u);
    unsigned long fieldLen = 0;
    // The input is a temporary that is gone after this statement, so just the returned length and
    // the field size are looked at, not the pointers in result. 83 and its three bytes make a
    // field of four.
    EXPECT_EQ(TLVParser::ParseLengthField(B("83010000").data(), 4, &result, &fieldLen), 65536u);
    EXPECT_EQ(fieldLen, 4u);
    // All low bits of BF are set, so more tag bytes follow. Bit 8 of 8F asks for another byte and
    // 7F, without it, ends the field.
    TLVParser::ParseTagField(B("BF8F7F").data(), 3, &result, &fieldLen);
    EXPECT_EQ(fieldLen, 3u);

    const struct {
        const char* hex;
        // Number 100 goes with missing or too short arguments, and 105 with bytes that break the
        // encoding rules.
        int number;
        // The second tag byte must be 1F or more, because a smaller number fits a one-byte tag,
        // and it must not be 80, which would be a leading zero group. 1E, one below the limit, is
        // refused. A first length byte of 85 is refused by its form alone, although the length it
        // carries is 1.
        const wchar_t* message;
    } refused[] = {
        {"", 100, L"data == NULL"},
        {"04", 100, L"len < 2"},
        {"1F05", 105, kTagSecond},
        {"1F8001", 105, kTagSecond},
        {"1F1E00", 105, kTagSecond},
        {"9F81", 105, kTagEnd},
        {"9F8181", 105, kTagEnd},
        {"9F8101", 100, kLen1},  // the tag takes the whole input
        {"0480", 105, kLen80},
        {"048500000000010000", 105, kLen84},
        {"04FF", 105, kLen84},
        {"048201", 105, kLenBad},
        {"0484000000", 105, kLenBad},
        {"040501", 105, kShortInput},
        {"0484FFFFFFFF00", 105, kShortInput},
    };
    for (const auto& c : refused) {
        const CoreFailure failure = ParseFailure(B(c.hex));
        EXPECT_EQ(failure.number, c.number) << c.hex;
        EXPECT_EQ(failure.message, c.message) << c.hex;
    }

    // The separate field parsers on their own.
    const struct {
        // Parse already stops one-byte input with "len < 2", as the table above shows for 04. The
        // text for a lone multi-byte tag therefore needs a direct call of ParseTagField.
        const char* hex;
        bool tag;
        const wchar_t* message;
    } fields[] = {{"1F", true, kTagShort}, {"DF", true, kTagShort}, {"80", false, kLen80}};
    for (const auto& c : fields) {
        const Bytes in = B(c.hex);
        try {
            if (c.tag)
                TLVParser::ParseTagField(in.data(), in.size(), &result, nullptr);
            else
                TLVParser::ParseLengthField(in.data(), in.size(), &result, nullptr);
            // Reached when nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << c.hex;
        } catch (const CardloftCoreException& e) {
            EXPECT_EQ(e.GetErrorNumber(), 105);
            EXPECT_EQ(std::wstring(e.GetErrorMessage().c_str()), c.message);
        }
    }
    // Each row spoils one argument and keeps the other two valid, so the message tells which check
    // fired. Both field parsers have to answer alike, hence the inner loop.
    const unsigned char one = 0x04;
    const struct {
        const unsigned char* data;
        unsigned long len;
        TLVParser::TLVParsingResult* result;
        const wchar_t* message;
    } arguments[] = {
        {nullptr, 1, &result, L"data == NULL"}, {&one, 1, nullptr, L"result == NULL"}, {&one, 0, &result, kLen1}};
    for (const auto& c : arguments) {
        for (int which = 0; which < 2; ++which) {
            try {
                if (which == 0)
                    TLVParser::ParseTagField(c.data, c.len, c.result, nullptr);
                else
                    TLVParser::ParseLengthField(c.data, c.len, c.result, nullptr);
                ADD_FAILURE();
            } catch (const CardloftCoreException& e) {
                EXPECT_EQ(e.GetErrorNumber(), 100);
                EXPECT_EQ(std::wstring(e.GetErrorMessage().c_str()), c.message);
            }
        }
    }
    try {
        // Parse has to refuse a null result itself; the input is valid, so no other check can fire
        // first.
        TLVParser::Parse(withRest.data(), withRest.size(), nullptr, nullptr);
        ADD_FAILURE();
    } catch (const CardloftCoreException& e) {
        EXPECT_EQ(std::wstring(e.GetErrorMessage().c_str()), L"result == NULL");
    }
}

// Calls `work` and gives the number and message it throws with.
template <class Work>
CoreFailure Failure(Work work) {
    try {
        work();
    } catch (const CardloftCoreException& e) {
        // The message is copied into a std::wstring here, because the exception object is gone
        // once the handler ends.
        return {e.GetErrorNumber(), e.GetErrorMessage().c_str()};
    }
    return {};
}

TEST(CoreBerTlv, TagsDataObjectsAndClasses) {
    // A comparison with a number matches a one-byte tag. The tag 5F29 below does not equal 5F, so
    // the whole tag counts and not just its first byte.
    EXPECT_TRUE(TLVTag(0x87) == 0x87);
    EXPECT_FALSE(TLVTag(0x87) == 0x88);
    // The source vector ends with this statement while the tag is used further down, so the tag
    // has to hold its own copy.
    const TLVTag twoBytes(B("5F29").data(), 2);
    EXPECT_FALSE(twoBytes == 0x5F);
    EXPECT_TRUE(twoBytes == TLVTag(qelstd::QELArray<unsigned char>(B("5F29"))));
    EXPECT_FALSE(twoBytes == TLVTag(0x5F));
    // Each byte after the first adds seven bits: 81 gives 1 and 01 gives 1, so the number is 1 *
    // 128 + 1 = 129.
    EXPECT_EQ(TLVTag(B("9F8101").data(), 3).GetTagNumber(), 129u);
    EXPECT_EQ(TLVTag(0x1F).GetTagNumber(), 31u);
    EXPECT_EQ(TLVTag(0x61).GetTagNumber(), 1u);
    // Ten bytes: 63 bits of number; eleven: beyond 64 bits.
    EXPECT_EQ(TLVTag(B("1FFFFFFFFFFFFFFFFFFF7F").data(), 10).GetTagNumber(), 0x7FFFFFFFFFFFFFFFu);
    // The 1 in the second byte is followed by nine groups of seven zero bits, which puts it at bit
    // 63. Parsing and building such a tag succeed; the refusal comes when GetTagNumber is asked
    // for the number.
    const Bytes elevenBytes = B("1F81808080808080808000");
    TLVParser::TLVParsingResult result{};
    unsigned long fieldLen = 0;
    TLVParser::ParseTagField(elevenBytes.data(), elevenBytes.size(), &result, &fieldLen);
    EXPECT_EQ(fieldLen, 11u);
    const TLVTag eleven(elevenBytes.data(), elevenBytes.size());
    const CoreFailure tooWide = Failure([&] { eleven.GetTagNumber(); });
    EXPECT_EQ(tooWide.number, 110);
    EXPECT_EQ(tooWide.message, L"The tag number value exceeds the maximal value supported by this implementation.");

    const TLVTag empty;
    // An object with an empty tag can be built, and null is a valid value while its length is 0.
    // The missing tag is reported when Encode is called.
    const TLVDataObject emptyTagObject(empty, nullptr, 0);
    // The calls are wrapped so that each one's exception is caught separately. A comparison throws
    // whichever side is empty, and does not count an empty tag as merely unequal.
    const std::vector<std::function<void()>> onEmpty = {[&] { empty.GetValue(); },
                                                        [&] { empty.GetTagNumber(); },
                                                        [&] { (void)(empty == 0x04); },
                                                        [&] { (void)(empty == TLVTag(0x04)); },
                                                        [&] { (void)(TLVTag(0x04) == empty); },
                                                        [&] { emptyTagObject.Encode(); }};
    for (const auto& work : onEmpty) {
        const CoreFailure failure = Failure(work);
        EXPECT_EQ(failure.number, 104);
        EXPECT_EQ(failure.message, L"Tag is empty");
    }
    EXPECT_EQ(Failure([] { TLVTag(nullptr, 1); }).message, L"value == NULL");
    EXPECT_EQ(Failure([] { TLVTag(B("04").data(), 0); }).message, L"len == 0");
    EXPECT_EQ(Failure([] { TLVDataObject(TLVTag(0x04), nullptr, 1); }).message, L"value == NULL && valueLen != 0");
    EXPECT_TRUE(emptyTagObject.m_value.empty());

    // 300 is 0x012C, too large for one length byte, so the two-byte tag is followed by 82 01 2C.
    const Bytes value(300, 0x77);
    EXPECT_EQ(Hex(TLVDataObject(twoBytes, value.data(), value.size()).Encode()), "5F2982012C" + Hex(value));
    EXPECT_EQ(Hex(TLVDataObject(TLVTag(0x80), qelstd::QELArray<unsigned char>(B("0102"))).Encode()), "80020102");

    // The top two bits of the first tag byte give the class and bit 0x20 the encoding. 61 is 01 1
    // 00001 in binary, so application and constructed; 8E starts with 10 0, so context-specific
    // and primitive.
    EXPECT_EQ(CoreTLV::GetClass(0x61), CoreTLV::Application);
    EXPECT_EQ(CoreTLV::GetEncoding(0x61), CoreTLV::Constructed);
    EXPECT_EQ(CoreTLV::GetClass(0x8E), CoreTLV::ContextSpecific);
    EXPECT_EQ(CoreTLV::GetEncoding(0x8E), CoreTLV::Primitive);
    EXPECT_EQ(CoreTLV::GetClass(0x04), CoreTLV::Universal);
    EXPECT_EQ(CoreTLV::GetClass(0xDF), CoreTLV::Private);

    // This length needs five bytes, one more than EncodeLength supports. makeAsn1Len encodes the
    // same value as 850100000000, so the two encoders differ from here on.
    const CoreFailure tooLong = Failure([] { CoreTLV::EncodeLength(0x100000000ul); });
    EXPECT_EQ(tooLong.number, 110);
}

// The tag field of the differential table: `tagBytes` bytes of a class with
// a constructed flag; `variant` varies the number. Multi-byte tags keep to
// ISO/IEC 7816-4: a second byte of 1F or above and never 80, bit 8 set on
// every byte but the last.
std::string TagHex(int tagBytes, int cls, bool constructed, int variant) {
    // The class goes into the top two bits: class 1 and constructed give 40 | 20 = 60.
    const int first = (cls << 6) | (constructed ? 0x20 : 0);
    // The remainder keeps the number within 0 to 30, because 31 in the low five bits would
    // announce a multi-byte tag.
    if (tagBytes == 1)
        return HexUpper(std::string(1, static_cast<char>(first | (variant % 31))));
    std::string tag(1, static_cast<char>(first | 0x1F));
    for (int i = 1; i < tagBytes; ++i) {
        const bool last = i == tagBytes - 1;
        int b;
        // A second byte that ends the tag falls within 1F to 7F, and one that does not within 81
        // to FF, so neither a too small number nor 80 can occur. For two bytes and variant 16 it
        // is 1F + 10 = 2F in hex.
        if (i == 1)
            b = last ? 0x1F + variant % 0x61 : 0x81 + variant % 0x7F;
        else
            b = ((variant * 13 + i) & 0x7F) | (last ? 0 : 0x80);
        tag += static_cast<char>(b);
    }
    return HexUpper(tag);
}

struct OracleCase {
    std::string hex;  // the whole input
    int tagBytes;
};

// Sends one hex input per line and takes one answer per line, in the same order. Callers match
// them by index, so they check the count first.
std::vector<std::string> RunOracle(const std::vector<std::string>& inputs) {
    std::string lines;
    for (const auto& hex : inputs)
        lines += hex + "\n";
    // Without the environment variable the script is looked for below the current directory, so
    // the test then has to run from the source root.
    const std::string script =
        std::string(std::getenv("TOLVANE_SOURCE_DIR") ? std::getenv("TOLVANE_SOURCE_DIR") : ".") +
        "/QELCardloftCore/tests/ber_oracle.py";
    const auto run = tolvane_testing::Run({"/usr/bin/python3", script}, lines);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> answers;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        answers.push_back(line);
    return answers;
}

TEST(CoreBerTlv, AgreesWithAsn1cryptoOnEveryEncodingBothAccept) {
    // Each length is either the last or the first of some length form, or zero. The loops below
    // leave out most uses of the two largest to keep the input small.
    const unsigned long lengths[] = {0, 127, 128, 255, 256, 65535, 65536, 0x1000000};
    std::vector<OracleCase> cases;
    // Ten bytes is the longest tag whose number GetTagNumber still returns here, and eleven the
    // shortest it refuses, so the range covers both sides.
    for (int tagBytes = 1; tagBytes <= 11; ++tagBytes)
        for (int cls = 0; cls < 4; ++cls)
            for (int constructed = 0; constructed < 2; ++constructed)
                for (unsigned long length : lengths) {
                    // 65536 once per class and encoding, 2^24 twice.
                    if (length >= 65536 && tagBytes != 1 + (cls * 2 + constructed) % 11)
                        continue;
                    // Leaves class 0 primitive and class 3 constructed. With the condition above,
                    // these come with tags of one and of eight bytes.
                    if (length > 65536 && cls != 3 * constructed)
                        continue;
                    // The class and encoding part runs from 0 to 7, so each combination with a tag
                    // size gets a variant of its own. The length plays no part, so its cases share
                    // a tag.
                    const int variant = tagBytes * 8 + cls * 2 + constructed;
                    const std::string header = TagHex(tagBytes, cls, constructed, variant) + Hex(makeAsn1Len(length));
                    // The value's bytes, then two that follow the object.
                    cases.push_back({header + std::string(2 * length, 'A') + "0102", tagBytes});
                }
    std::vector<std::string> inputs;
    for (const auto& c : cases)
        inputs.push_back(c.hex);
    const std::vector<std::string> answers = RunOracle(inputs);
    ASSERT_EQ(answers.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const Bytes in = B(cases[i].hex);
        // Cut to 40 digits, because the largest inputs have over 33 million of them.
        SCOPED_TRACE(cases[i].hex.substr(0, 40));
        ASSERT_EQ(answers[i].substr(0, 3), "ok ") << answers[i];
        int cls = 0, method = 0, headerLength = 0;
        std::string tag;  // eleven-byte tags have numbers beyond 64 bits
        unsigned long long contentsLength = 0;
        // After "ok" come class, method, tag number, header length and contents length. The answer
        // "ok 0 0 4 7 1" is thus a universal primitive 4 with seven header bytes and one byte of
        // contents.
        std::istringstream(answers[i].substr(3)) >> cls >> method >> tag >> headerLength >> contentsLength;

        unsigned long consumed = 0;
        const TLVDataObject object = CoreTLV::Parse(in.data(), in.size(), &consumed);
        const auto& tagBytes = object.m_tag.GetValue();
        EXPECT_EQ(static_cast<int>(tagBytes.size()), cases[i].tagBytes);
        // The enum values are compared with the oracle's plain numbers, so the constants for class
        // and encoding must keep those values.
        EXPECT_EQ(CoreTLV::GetClass(tagBytes.GetVector()[0]), cls);
        EXPECT_EQ(CoreTLV::GetEncoding(tagBytes.GetVector()[0]), method);
        if (cases[i].tagBytes <= 10)
            EXPECT_EQ(object.m_tag.GetTagNumber(), std::stoull(tag));
        else
            EXPECT_EQ(Failure([&] { object.m_tag.GetTagNumber(); }).number, 110);
        // What was consumed beyond the value must equal the header length. Together with the next
        // check this shows that the two bytes after the object were left alone.
        EXPECT_EQ(consumed - object.m_value.size(), static_cast<unsigned long>(headerLength));
        EXPECT_EQ(object.m_value.size(), contentsLength);
        EXPECT_TRUE(object.m_value.GetVector() ==
                    Bytes(in.begin() + headerLength, in.begin() + headerLength + static_cast<long>(contentsLength)));
        // The builder reads one-byte tags the same way.
        if (cases[i].tagBytes == 1) {
            // Two-byte and longer tags are left out, as the builder's getTag and constructor work
            // with a single tag byte in these tests.
            const TLV built(in.data(), in.size());
            EXPECT_EQ(built.getValue().size(), contentsLength);
        }
    }

    // Where this codec deliberately departs from BER (ISO/IEC 7816-4 keeps
    // definite lengths of at most four bytes and minimal tag fields), with
    // what asn1crypto does with the same bytes.
    const struct {
        const char* hex;
        // All these refusals carry number 105, so the text is what tells the reasons apart. In
        // 048500000000010000 the length is 1 written in five bytes: asn1crypto accepts it, and
        // this codec stops at the 85.
        const wchar_t* ourError;
        const char* asn1crypto;  // "ok" or the start of its refusal
    } departures[] = {
        {"3080040000000000", kLen80, "ok 0 1 16 2"},  // indefinite length
        {"0480", kLen80, "err Indefinite-length element must be constructed"},
        {"048500000000010000", kLen84, "ok 0 0 4 7 1"},
        {"04880000000000000001AA", kLen84, "ok 0 0 4 10 1"},
        {"1F050100", kTagSecond, "err Non-minimal tag encoding"},
        {"1F1E0100", kTagSecond, "err Non-minimal tag encoding"},
        {"1F80810100", kTagSecond, "err Non-minimal tag encoding"},
    };
    std::vector<std::string> departureInputs;
    for (const auto& d : departures)
        departureInputs.push_back(d.hex);
    const std::vector<std::string> theirs = RunOracle(departureInputs);
    ASSERT_EQ(theirs.size(), std::size(departures));
    for (size_t i = 0; i < std::size(departures); ++i) {
        // rfind with position 0 tests whether the answer starts with the given text, so the rest
        // of a refusal may vary.
        EXPECT_EQ(theirs[i].rfind(departures[i].asn1crypto, 0), 0u) << departures[i].hex << ": " << theirs[i];
        const CoreFailure ours = ParseFailure(B(departures[i].hex));
        EXPECT_EQ(ours.number, 105) << departures[i].hex;
        EXPECT_EQ(ours.message, departures[i].ourError) << departures[i].hex;
    }
}

// Sampled lengths up to 0xFFFFFFFF: both encoders agree; OpenSSL's
// ASN1_get_object reads every header back, and the openssl command parses
// whole objects of the lengths that fit in memory.
TEST(CoreTlvLengths, BothEncodersAgreeWithOpenssl) {
    // 0 to 300 covers each step between the one-, two- and three-byte length fields, at 128 and at
    // 256.
    std::vector<unsigned long> lengths;
    for (unsigned long l = 0; l <= 300; ++l)
        lengths.push_back(l);
    for (unsigned long l : {65535ul, 65536ul, 0xFFFFFFul, 0x1000000ul, 0x7FFFFFFFul, 0x80000000ul, 0xFFFFFFFFul})
        lengths.push_back(l);
    // A fixed start value gives the same lengths on every run, so a failure can be repeated. The
    // multiplication wraps around in unsigned arithmetic, which is well defined.
    unsigned long state = 12345;
    for (int i = 0; i < 2000; ++i) {
        state = state * 6364136223846793005ul + 1442695040888963407ul;
        // The upper 32 bits are shifted right by 0 to 31 more, which spreads the samples over
        // short and long fields. None can exceed 0xFFFFFFFF, the largest length EncodeLength
        // takes.
        lengths.push_back((state >> 32) >> (state % 32));
    }
    for (unsigned long length : lengths) {
        const qelstd::QELArray<unsigned char> ours = makeAsn1Len(length);
        ASSERT_EQ(Hex(ours), Hex(CoreTLV::EncodeLength(length))) << length;
        Bytes header = {0x04};
        header.insert(header.end(), ours.begin(), ours.end());
        // ASN1_get_object moves this pointer past the header it reads, so a separate variable is
        // used and the start stays known.
        const unsigned char* p = header.data();
        long readLength = 0;
        int tag = 0, cls = 0;
        // The value is missing, so OpenSSL flags the object as too long
        // (0x80) after reading its header.
        const int flags = ASN1_get_object(&p, &readLength, &tag, &cls, static_cast<long>(header.size()));
        // Bit 0x20 marks a constructed object, and tag 04 is primitive. The 0x80 flag is left
        // unchecked, because for length 0 no value is missing.
        EXPECT_EQ(flags & 0x20, 0) << length;
        EXPECT_EQ(static_cast<unsigned long>(readLength), length);
        // The pointer has to stand at the end of the header, so that no length byte was left
        // unread.
        EXPECT_EQ(p, header.data() + header.size()) << length;
    }

    const tolvane_testing::TempDir dir;
    for (unsigned long length : {0ul, 1ul, 127ul, 128ul, 255ul, 256ul, 65535ul, 65536ul, 0x1000000ul}) {
        const qelstd::QELArray<unsigned char> field = makeAsn1Len(length);
        // 80 is a primitive context-specific tag, so openssl has no type by which to interpret the
        // zero bytes of the value.
        std::string der = "\x80" + std::string(field.begin(), field.end());
        der.append(length, '\0');
        const std::string path = dir.File("len.der");
        tolvane_testing::WriteFile(path, der);
        const auto parsed = tolvane_testing::Run({"openssl", "asn1parse", "-inform", "DER", "-in", path});
        ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
        char expected[64];
        // asn1parse pads the length to four columns, so 128 reads "hl=3 l= 128 ", where 3 is the
        // tag byte and the two length bytes. The space at the end keeps a longer number from
        // matching.
        std::snprintf(expected, sizeof expected, "hl=%zu l=%4lu ", 1 + field.size(), length);
        EXPECT_NE(parsed.out.find(expected), std::string::npos) << parsed.out << " / " << expected;
    }
}

}  // namespace
