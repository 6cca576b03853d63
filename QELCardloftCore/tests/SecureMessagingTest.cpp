// Secure messaging against the byte formats of ISO/IEC 7816-4 section 10,
// with every cryptogram and checksum of the expected bytes made by the
// openssl command (enc -aes-128-cbc with a zero IV, mac CMAC).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/SecureMessaging.h"
#include "qelstd/QELException.h"
#include "tolvane_testing/pki/OpensslCert.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::ArrayOf;
using cardloft_testing::Bytes;
using cardloft_testing::BytesOf;
using cardloft_testing::CoreFailureOf;
using cardloft_testing::FromHexBytes;
using cardloft_testing::HexOf;
using cardloft_testing::Pattern;

// Evaluated during static initialisation, before the tests run; within this file it also precedes
// the keys defined below it.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

using Array = qelstd::QELArray<unsigned char>;

// Encryption and checksum use different keys, so a provider that swapped them would not match the
// expected bytes.
const Bytes kEncKey = FromHexBytes("000102030405060708090a0b0c0d0e0f");
const Bytes kMacKey = FromHexBytes("f0e0d0c0b0a090807060504030201000");

// Empty parts add nothing, which lets the tables leave out a data or length object by giving {}.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Appends the mandatory 80, then zeros up to a multiple of 16. Two bytes become 16, and 16 become
// 32, because the marker is added even to a full block.
Bytes Padded(Bytes data) {
    data.push_back(0x80);
    while (data.size() % 16)
        data.push_back(0);
    return data;
}

// Runs with -nopad, so the input must already be a multiple of 16 bytes; callers pass it through
// Padded or build a whole block.
Bytes OracleEncrypt(const Bytes& plain, bool decrypt = false) {
    std::vector<std::string> args{"enc", "-aes-128-cbc", "-nosalt", "-nopad",
                                  "-K",  HexOf(kEncKey), "-iv",     std::string(32, '0')};
    if (decrypt)
        args.push_back("-d");
    return cardloft_testing::BytesOf(tolvane_testing::OpensslOutput(args, cardloft_testing::RawOf(plain)));
}

Bytes OracleMac(const Bytes& input) {
    std::string out =
        tolvane_testing::OpensslOutput({"mac", "-cipher", "AES-128-CBC", "-macopt", "hexkey:" + HexOf(kMacKey), "CMAC"},
                                       cardloft_testing::RawOf(input));
    // openssl prints the checksum as hex text with a line end, which has to go before the digits
    // are parsed.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return FromHexBytes(out);
}

// The counter `steps` increments after `ssc` (16 bytes, big-endian, wraps).
Bytes Counter(Bytes ssc, int steps) {
    // Counts up from the last byte and carries leftwards until a byte does not become zero: ...00
    // FF turns into ...01 00, and sixteen FF turn into sixteen 00.
    for (int s = 0; s < steps; ++s)
        for (size_t i = ssc.size(); i-- > 0;)
            if (++ssc[i] != 0)
                break;
    return ssc;
}

// Each call builds a provider with its own ciphers and a counter starting at `ssc`, so cases don't
// affect one another. The empty arrays stand where an IV could be given, and the results still
// have to match openssl with a zero IV.
std::unique_ptr<SecureMessagingProvider> Provider(const Bytes& ssc) {
    return std::make_unique<SecureMessagingProvider>(
        std::make_unique<AES>(Cipher::CBC, ArrayOf(kEncKey), Array()),
        std::make_unique<CMAC>(AES(Cipher::CBC, ArrayOf(kMacKey), Array())), ArrayOf(ssc));
}

// Some tests ignore the result and call this for its side effect: protecting a command moves the
// provider's counter on by one.
Bytes Protect(SecureMessagingProvider& provider, const Bytes& plain,
              SecureMessagingProvider::Mode mode = SecureMessagingProvider::Encrypted) {
    return BytesOf(provider.ProtectCommand(plain.data(), plain.size(), mode));
}

// A secured response: the objects, 8E over the counter and the objects
// with odd tag numbers (all but 8E here), and the status word.
Bytes SecuredResponse(const Bytes& ssc, const Bytes& macObjects, const Bytes& sw) {
    // The checksum covers the padded counter and objects. The trailing status word is outside it
    // and is protected just when a 99 object repeats it.
    const Bytes mac = OracleMac(Padded(Cat({ssc, macObjects})));
    return Cat({macObjects, {0x8E, 0x10}, mac, sw});
}

TEST(SecureMessagingTest, CounterIsWidenedAndWraps) {
    // A counter of 15 bytes is filled up on the left with 00, so its value stays the same.
    EXPECT_EQ(HexOf(BytesOf(Provider(Pattern(15, 3))->GetSSC())), "00" + HexOf(Pattern(15, 3)));
    EXPECT_EQ(BytesOf(Provider(Pattern(16, 3))->GetSSC()), Pattern(16, 3));

    const Bytes plain = FromHexBytes("00a4000c");
    // Running past the largest value is no error: sixteen FF wrap to sixteen 00.
    auto full = Provider(Bytes(16, 0xFF));
    Protect(*full, plain);
    EXPECT_EQ(BytesOf(full->GetSSC()), Bytes(16, 0));
    Bytes low(16, 0);
    low[15] = 0xFF;
    auto carry = Provider(low);
    Protect(*carry, plain);
    // The carry reaches the next byte: 28 zero digits are the first 14 bytes, followed by 01 00.
    EXPECT_EQ(HexOf(BytesOf(carry->GetSSC())), std::string(28, '0') + "0100");
}

// Each row gives a plain command and the objects it must turn into; the loop then computes
// checksum, length field and trailer, so the rows need not spell them out.
TEST(SecureMessagingTest, CommandsMatchTheByteFormat) {
    const Bytes ssc = Pattern(16, 8);
    const Bytes data200 = Pattern(200, 2);
    // The instruction's parity picks the data object. When encrypted, an even INS gives 87 with a
    // leading 01 indicator and an odd one gives 85 without it; in plain mode they give 81 and B3.
    // The expected length goes into 97. In the last row 200 bytes pad to 208, plus the indicator
    // 209 (D1), which needs the two-byte length 81 D1.
    const struct {
        const char* what;
        Bytes plain;
        SecureMessagingProvider::Mode mode;
        Bytes head;  // CLA' INS P1 P2, and the Lc field after it (filled below)
        Bytes dataObject;
        Bytes leObject;
        // Selects the width of the outer fields: one byte for Lc and Le, or three and two bytes in
        // the extended form.
        bool extended;
    } cases[] = {
        {"case 1",
         FromHexBytes("00a4000c"),
         SecureMessagingProvider::Encrypted,
         FromHexBytes("0ca4000c"),
         {},
         {},
         false},
        {"case 2 short",
         FromHexBytes("00b0000000"),
         SecureMessagingProvider::Encrypted,
         FromHexBytes("0cb00000"),
         {},
         FromHexBytes("970100"),
         false},
        {"case 3 even INS",
         FromHexBytes("00a4000c023f00"),
         SecureMessagingProvider::Encrypted,
         FromHexBytes("0ca4000c"),
         Cat({{0x87, 0x11, 0x01}, OracleEncrypt(Padded(FromHexBytes("3f00")))}),
         {},
         false},
        {"case 4 odd INS", FromHexBytes("80b1000004aabbccdd10"), SecureMessagingProvider::Encrypted,
         FromHexBytes("8cb10000"), Cat({{0x85, 0x10}, OracleEncrypt(Padded(FromHexBytes("aabbccdd")))}),
         FromHexBytes("970110"), false},
        {"one block gains a block",
         Cat({FromHexBytes("00d6000010"), Pattern(16, 4)}),
         SecureMessagingProvider::Encrypted,
         FromHexBytes("0cd60000"),
         Cat({{0x87, 0x21, 0x01}, OracleEncrypt(Padded(Pattern(16, 4)))}),
         {},
         false},
        {"plain mode even INS",
         FromHexBytes("00a4000c023f00"),
         SecureMessagingProvider::Plain,
         FromHexBytes("0ca4000c"),
         FromHexBytes("81023f00"),
         {},
         false},
        {"plain mode odd INS",
         FromHexBytes("00cb3fff03010203"),
         SecureMessagingProvider::Plain,
         FromHexBytes("0ccb3fff"),
         FromHexBytes("b303010203"),
         {},
         false},
        {"extended case 2",
         FromHexBytes("00b00000000100"),
         SecureMessagingProvider::Encrypted,
         FromHexBytes("0cb00000"),
         {},
         FromHexBytes("97020100"),
         true},
        {"extended case 4", Cat({FromHexBytes("00d600000000c8"), data200, FromHexBytes("0000")}),
         SecureMessagingProvider::Encrypted, FromHexBytes("0cd60000"),
         Cat({{0x87, 0x81, 0xd1, 0x01}, OracleEncrypt(Padded(data200))}), FromHexBytes("97020000"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto provider = Provider(ssc);
        const Bytes secured = Protect(*provider, c.plain, c.mode);
        // The counter is raised before use, so the first command is computed with ssc + 1. Counter
        // and header make 20 bytes and are padded to 32 as a section of their own.
        Bytes macInput = Padded(Cat({Counter(ssc, 1), c.head}));
        // Objects form a second section with its own padding. Without any, as in case 1, nothing
        // more may be added, since another padding block would change the checksum; in case 2 the
        // three bytes of 97 extend the input from 32 to 48.
        if (!c.dataObject.empty() || !c.leObject.empty())
            macInput = Padded(Cat({macInput, c.dataObject, c.leObject}));
        const Bytes checksum = Cat({{0x8E, 0x10}, OracleMac(macInput)});
        // For "case 3 even INS" this is 19 bytes of 87, no 97 and 18 bytes of 8E, so 37 or hex 25.
        // The extended case 4 has 212 + 4 + 18 = 234, written 00 00 EA.
        const size_t lc = c.dataObject.size() + c.leObject.size() + checksum.size();
        const Bytes lcField = c.extended ? Bytes{0, static_cast<unsigned char>(lc >> 8), static_cast<unsigned char>(lc)}
                                         : Bytes{static_cast<unsigned char>(lc)};
        // The secured command ends with a zero Le even if the plain one had none, because the
        // card's answer always carries objects back.
        const Bytes trailer = c.extended ? Bytes{0, 0} : Bytes{0};
        EXPECT_EQ(HexOf(secured), HexOf(Cat({c.head, lcField, c.dataObject, c.leObject, checksum, trailer})));
    }
}

TEST(SecureMessagingTest, SecuredCommandLongerThanItsLcFieldIsRefused) {
    // 230 bytes pad to 240: 87 81 F1 01 <240> and 8E 10 <16> make 262.
    const Bytes data = Pattern(230, 5);
    // A single provider serves both halves, so the refused short command must leave it able to
    // protect the extended one.
    auto provider = Provider(Bytes(16, 0));
    // The plain command is itself valid, with E6 for 230 bytes; it is the growth through padding
    // and objects that passes 255.
    const Bytes shortForm = Cat({FromHexBytes("00d60000e6"), data});
    const auto failure = CoreFailureOf([&] { Protect(*provider, shortForm); });
    EXPECT_EQ(failure.number, 106);
    EXPECT_EQ(failure.message,
              L"Length of data in the secured command APDU exceeds the maximum value of a short Lc field.");
    const Bytes extended = Cat({FromHexBytes("00d600000000e6"), data});
    const Bytes secured = Protect(*provider, extended);
    // Bytes 4 to 6 follow the four header bytes and hold the extended Lc: 262 is 00 01 06.
    EXPECT_EQ(HexOf(Bytes(secured.begin() + 4, secured.begin() + 7)), "000106");
}

struct ResponseCase {
    const char* what;
    Bytes objects;  // the objects before 8E that the checksum covers
    Bytes sw;
    Bytes plain;  // the expected result, or empty when it fails
    // 0 marks a row that must succeed. Failures give 106 for a structure that is refused and 105
    // for missing padding.
    int number;
    const wchar_t* message;
};

// Each response carries a correct checksum, so the failing rows are refused for their objects and
// not for the checksum.
TEST(SecureMessagingTest, ResponsesAreCheckedInOrderAndUnwrapped) {
    const Bytes ssc = Pattern(16, 9);
    const Bytes sw = FromHexBytes("9000");
    const Bytes status = FromHexBytes("99029000");
    const Bytes data = Pattern(21, 6);
    // 21 bytes pad to 32, so the 87 object has length 33 with its indicator byte and the 85 object
    // has length 32.
    const Bytes crypt = OracleEncrypt(Padded(data));
    const Bytes d87 = Cat({{0x87, static_cast<unsigned char>(crypt.size() + 1), 0x01}, crypt});
    const Bytes d85 = Cat({{0x85, static_cast<unsigned char>(crypt.size())}, crypt});
    // Same cryptogram as the good 87 object, so the indicator 02 is the sole reason for refusal.
    const Bytes badIndicator = Cat({{0x87, static_cast<unsigned char>(crypt.size() + 1), 0x02}, crypt});
    // A full block encrypted without the 80 marker: it deciphers without error, and then the
    // search for the padding fails.
    const Bytes unpadded = OracleEncrypt(Cat({Pattern(15, 1), {0x01}}));
    const Bytes d87Unpadded = Cat({{0x87, 0x11, 0x01}, unpadded});
    const ResponseCase cases[] = {
        {"status only", status, sw, sw, 0, L""},
        {"87 and status", Cat({d87, status}), sw, Cat({data, sw}), 0, L""},
        {"85 without status", d85, FromHexBytes("6282"), Cat({data, FromHexBytes("6282")}), 0, L""},
        {"81 plain", Cat({FromHexBytes("8103aabbcc"), status}), sw, FromHexBytes("aabbcc9000"), 0, L""},
        {"status differs",
         status,
         FromHexBytes("6283"),
         {},
         106,
         L"Processing Status encapsulated in SM data object is different from response's status word."},
        {"status before data",
         Cat({status, d87}),
         sw,
         {},
         106,
         L"Unexpected Secure Messaging data object in Response APDU. Expected SM data object containing "
         L"encapsulated response data, found object with tag 0x99."},
        {"second of three not status",
         Cat({d87, FromHexBytes("8101aa")}),
         sw,
         {},
         106,
         L"Unexpected Secure Messaging data object in Response APDU. Expected Processing Status data object (tag "
         L"0x99), found data object with tag 0x81."},
        {"first of two neither",
         FromHexBytes("0501aa"),
         sw,
         {},
         106,
         L"Unexpected Secure Messaging data object in Response APDU. Expected Processing Status data object or SM "
         L"data object containing encapsulated response data. Found data object with tag 0x5."},
        {"padding indicator",
         Cat({badIndicator, status}),
         sw,
         {},
         106,
         L"Unsupported value of padding indicator byte."},
        {"padding missing", Cat({d87Unpadded, status}), sw, {}, 105, L"Data does not contain mandatory ISO padding."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto provider = Provider(ssc);
        // Protecting a command first takes the counter to ssc + 1, as in a real exchange. The
        // response is then checked with ssc + 2, which is what the next line uses.
        Protect(*provider, FromHexBytes("00b0000000"));
        Bytes response = SecuredResponse(Counter(ssc, 2), c.objects, c.sw);
        Bytes plain;
        const auto failure = CoreFailureOf(
            [&] { plain = BytesOf(provider->VerifyAndExtractResponse(response.data(), response.size())); });
        EXPECT_EQ(failure.number, c.number);
        EXPECT_EQ(failure.message, c.message);
        // If the call throws, `plain` is not assigned and stays empty, which matches the {} of the
        // failing rows.
        EXPECT_EQ(HexOf(plain), HexOf(c.plain));
    }
}

TEST(SecureMessagingTest, MalformedStructureAndChecksumAreRefused) {
    const Bytes ssc = Pattern(16, 10);
    // No command is sent in this test, so verifying the response is the first step of the counter.
    const Bytes good = SecuredResponse(Counter(ssc, 1), FromHexBytes("99029000"), FromHexBytes("9000"));
    Bytes wrongMac = good;
    // The last two bytes are the status word, so the third from the end is the last byte of the
    // checksum. Flipping one bit there shows that the comparison covers the full length.
    wrongMac[wrongMac.size() - 3] ^= 1;
    // The number is 106 in each row, so the message has to tell which check refused it. The first
    // three are refused for their structure, before a checksum is compared.
    const struct {
        const char* what;
        Bytes response;
        const wchar_t* message;
    } cases[] = {
        {"one object", FromHexBytes("990290009000"),
         L"Insufficient number of data objects in secured response APDU. Secured Response must contain at least two "
         L"data objects - one for response data or processing status and one for cryptographic checksum."},
        {"four objects",
         FromHexBytes("8101aa99029000990290008e0100"
                      "9000"),
         L"Unsupported number of data objects in Response APDU. Only responses with 2 or 3 data objects are "
         L"supported."},
        {"last not 8E",
         FromHexBytes("99029000"
                      "8101aa"
                      "9000"),
         L"Unexpected Secure Message data object in Response APDU. Expected Cryptographic Checksum data object (tag "
         L"0x8E), found data object with tag 0x81."},
        {"last checksum byte", wrongMac, L"Cryptographic checksum contained in Secured Response APDU is incorrect."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto provider = Provider(ssc);
        Bytes response = c.response;
        const auto failure =
            CoreFailureOf([&] { provider->VerifyAndExtractResponse(response.data(), response.size()); });
        EXPECT_EQ(failure.number, 106);
        EXPECT_EQ(failure.message, c.message);
    }

    // Nothing is deciphered before the checksum holds: a cipher that would
    // fail on use (its IV has the wrong length) is never reached.
    auto provider = std::make_unique<SecureMessagingProvider>(
        std::make_unique<AES>(Cipher::CBC, ArrayOf(kEncKey), ArrayOf(Pattern(8))),
        std::make_unique<CMAC>(AES(Cipher::CBC, ArrayOf(kMacKey), Array())), ArrayOf(ssc));
    // Made by openssl with the right key and IV, so the response itself is well formed and the
    // trouble lies in the provider's cipher alone.
    const Bytes crypt = OracleEncrypt(Padded(Pattern(4)));
    Bytes forged = SecuredResponse(Counter(ssc, 1), Cat({{0x87, 0x11, 0x01}, crypt}), FromHexBytes("9000"));
    forged[forged.size() - 3] ^= 1;
    const auto failure = CoreFailureOf([&] { provider->VerifyAndExtractResponse(forged.data(), forged.size()); });
    // 106 comes from the checksum; the broken cipher would have given 109.
    EXPECT_EQ(failure.number, 106);
    // Counter 2, because the refused response used up a step as well. An implementation that held
    // the counter back on failure would reject this one.
    Bytes honest = SecuredResponse(Counter(ssc, 2), Cat({{0x87, 0x11, 0x01}, crypt}), FromHexBytes("9000"));
    // The counterpart of the check above: with a correct checksum the cipher is reached and its
    // wrong IV does fail.
    EXPECT_EQ(CoreFailureOf([&] { provider->VerifyAndExtractResponse(honest.data(), honest.size()); }).number, 109);

    // An empty 87 runs into the array's bounds check.
    auto empty87 = Provider(ssc);
    // The checksum is correct, so unwrapping goes on to look for the indicator byte in an object
    // of length 0. The error is the array's own exception, not a CardloftCoreException.
    Bytes emptyObject = SecuredResponse(Counter(ssc, 1), FromHexBytes("8700"), FromHexBytes("9000"));
    EXPECT_THROW(empty87->VerifyAndExtractResponse(emptyObject.data(), emptyObject.size()), qelstd::StdLibException);
    // The constructor refuses null parts by throwing, so reset is not entered and no half-built
    // provider remains.
    EXPECT_THROW(Provider(ssc).reset(new SecureMessagingProvider(nullptr, nullptr, Array())), CardloftCoreException);
}

}  // namespace
