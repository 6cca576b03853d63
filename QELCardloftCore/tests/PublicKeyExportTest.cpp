// Decoding a card's signed public-key export: the RSA and ECC forms, the
// signed bytes, and the refusals with their exact messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "CryptoTestSupport.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/PublicKeyExport.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::Bytes;
using cardloft_testing::FromHexBytes;
using cardloft_testing::HexOf;

// The template around a public-key object, with the key-generation object
// and the signature as given.
std::string NoBlanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

std::string Template(const std::string& key, const std::string& generation = "C00105", const std::string& tag = "A8") {
    const std::string inner = NoBlanks("B606830401020304" + key + generation + "9E02AABB");
    char length[3];
    snprintf(length, sizeof length, "%02X", static_cast<unsigned>(inner.size() / 2));
    return tag + length + inner;
}

const std::string kRsaKey = "7F4909 8102C1C2 8203010001";

TEST(PublicKeyExportTest, DecodesTheRsaAndEccForms) {
    const std::string rsaKey = NoBlanks(kRsaKey);
    const Bytes rsa = FromHexBytes(Template(rsaKey) + "FFFF");  // bytes after the template are not read
    unsigned long consumed = 0;
    PublicKeyExportDataObject decoded(rsa.data(), rsa.size(), &consumed);
    EXPECT_EQ(consumed, rsa.size() - 2);
    EXPECT_EQ(HexOf(decoded.m_chipSerialNumber), "01020304");
    ASSERT_NE(decoded.m_publicKey, nullptr);
    ASSERT_EQ(decoded.m_publicKey->GetType(), 0);
    const auto& rsaObject = static_cast<const RSAPublicKeyDataObject&>(*decoded.m_publicKey);
    EXPECT_EQ(HexOf(rsaObject.m_modulus), "c1c2");
    EXPECT_EQ(HexOf(rsaObject.m_exponent), "010001");
    EXPECT_EQ(decoded.m_keyGenerationData, 0x05);
    EXPECT_EQ(HexOf(decoded.m_signature), "aabb");
    // B6 through C0's value byte: 8 + 12 + 3 bytes.
    EXPECT_EQ(HexOf(decoded.m_signedData),
              cardloft_testing::HexOf(FromHexBytes("B606830401020304" + rsaKey + "C00105")));
    EXPECT_EQ(decoded.m_signedData.size(), 23u);

    const Bytes ecc = FromHexBytes(Template("7F4906860411223344"));
    PublicKeyExportDataObject eccDecoded(ecc.data(), ecc.size(), &consumed);
    EXPECT_EQ(consumed, ecc.size());
    ASSERT_EQ(eccDecoded.m_publicKey->GetType(), 1);
    EXPECT_EQ(HexOf(static_cast<const ECCPublicKeyDataObject&>(*eccDecoded.m_publicKey).m_publicKey), "11223344");
}

TEST(PublicKeyExportTest, RefusalsCarryTheStepsMessage) {
    const std::string rsaKey = NoBlanks(kRsaKey);
    struct Case {
        const char* name;
        std::string hex;
        int number;
        std::wstring message;
    };
    const std::vector<Case> cases = {
        {"template A9", Template(rsaKey, "C00105", "A9"), 105,
         L"PublicKeyExportDataObject::Decode : Incorrect tag found while parsing template for verification of "
         L"digital signature."},
        {"first key object 82", Template("7F490582030100 01"), 105,
         L"ECCPublicKeyDataObject::ParsePublicKey : Incorrect tag found while parsing ECC Public Key data object."},
        {"key generation of two bytes", Template(rsaKey, "C0020506"), 105,
         L"PublicKeyExportDataObject::ParseKeyGenerationDataObject : Incorrect length of Key Generation data "
         L"object."},
        {"B6 missing",
         "A8"
         "04"
         "B7020000",
         105,
         L"PublicKeyExportDataObject::ParseChipSerialNumber : Incorrect tag found while parsing digital signature "
         L"template."},
        {"no exponent", Template("7F4904 8102C1C2"), 100, L"len < 2"},
        {"modulus then 83", Template("7F4908 8102C1C2 8302 0102"), 105,
         L"RSAPublicKeyDataObject::ParseExponent : Incorrect tag found while parsing Exponent data object."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = FromHexBytes(NoBlanks(c.hex));
        try {
            PublicKeyExportDataObject decoded(bytes.data(), bytes.size(), nullptr);
            ADD_FAILURE() << "decoded";
        } catch (const CardloftCoreException& e) {
            EXPECT_EQ(e.GetErrorNumber(), c.number);
            EXPECT_EQ(std::wstring(e.GetErrorMessage().c_str()), c.message);
        }
    }
}

// An inner length that runs past its parent (but not past the input) is
// refused by the TLV parser instead of being read from the bytes after it.
TEST(PublicKeyExportTest, InnerObjectsStayInsideTheirParent) {
    // 83 claims 6 bytes inside a B6 of 6; the template's own bytes follow.
    const Bytes serialPastB6 = FromHexBytes(Template(kRsaKey).replace(10, 2, "06"));
    // The modulus claims 0x20 bytes inside a 7F49 of 9.
    const Bytes modulusPastKey = FromHexBytes(Template("7F4909 8108C1C2 8203010001"));
    for (const Bytes& bytes : {serialPastB6, modulusPastKey}) {
        try {
            PublicKeyExportDataObject decoded(bytes.data(), bytes.size(), nullptr);
            ADD_FAILURE() << "decoded " << HexOf(bytes);
        } catch (const CardloftCoreException& e) {
            EXPECT_EQ(e.GetErrorNumber(), 105) << HexOf(bytes);
        }
    }
}

}  // namespace
