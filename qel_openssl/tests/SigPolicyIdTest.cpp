// The signature-policy identifier: its DER as openssl asn1parse sees it,
// qualifier order and types, and decoding back through the templates.
#include <gtest/gtest.h>

#include <string>

#include "Pkcs7TestSupport.h"
#include "qel_openssl/qel_sigpolicyid.h"

using namespace p7test;

namespace {

using PolicyIdPtr = qelssl::Owner<ESI_SIGNATURE_POLICY_IDENTIFIER>;

std::string Der(const ESI_SIGNATURE_POLICY_IDENTIFIER* id) {
    unsigned char* der = nullptr;
    int n = i2d_ESI_SIGNATURE_POLICY_IDENTIFIER(id, &der);
    qelssl::OpensslBytes owned(der);
    // A failed encoding gives a negative n, which would turn into a huge length; it is clamped to
    // zero.
    return std::string(reinterpret_cast<char*>(der), n > 0 ? n : 0);
}

// The asn1parse lines without offsets and header lengths: "d=1 ... OBJECT :sha256".
std::vector<std::string> Parsed(const std::string& der) {
    std::string text = OpensslOutput({"asn1parse", "-inform", "DER"}, der);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        // Without a final newline end is npos; substr then clamps to the rest of the text and pos
        // moves to the end, which stops the loop.
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t d = line.find("d=");
        // Both markers are five characters long, which is why the text after them starts at kind +
        // 5.
        size_t kind = line.find("prim:") != std::string::npos ? line.find("prim:") : line.find("cons:");
        if (d == std::string::npos || kind == std::string::npos)
            continue;
        std::string depth = line.substr(d, line.find(' ', d) - d);
        std::string rest = line.substr(kind + 5);
        rest.erase(0, rest.find_first_not_of(' '));
        // asn1parse pads tag names with blanks. A line "0:d=0 hl=2 l= 66 cons: SEQUENCE" with
        // trailing blanks thus becomes "d=0 SEQUENCE", while padding before a value stays and must
        // appear in the expected strings.
        while (!rest.empty() && rest.back() == ' ')
            rest.pop_back();
        lines.push_back(depth + " " + rest);
    }
    return lines;
}

// The digest algorithm decides how much is read: SHA-256 uses the 32 listed bytes, SHA-512 all 64,
// of which the second half is zero.
const unsigned char kHash[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(SigPolicyIdTest, WithoutQualifiers) {
    PolicyIdPtr id(
        QEL_Attr_SignaturePolicyIdentifier_Create("1.2.203.7064.1.1.369", EVP_sha256(), kHash, nullptr, nullptr));
    ASSERT_NE(id, nullptr);
    std::string der = Der(id.get());
    id.reset();
    // Nothing follows the sha256 OBJECT at depth 3, so the algorithm carries no parameters, and no
    // qualifier sequence follows the hash when both texts are null.
    std::vector<std::string> expected{
        "d=0 SEQUENCE",
        "d=1 OBJECT            :1.2.203.7064.1.1.369",
        "d=1 SEQUENCE",
        "d=2 SEQUENCE",
        "d=3 OBJECT            :sha256",
        "d=2 OCTET STRING      [HEX DUMP]:0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20",
    };
    EXPECT_EQ(Parsed(der), expected);
}

TEST(SigPolicyIdTest, QualifiersUriFirstNoticeAsUtf8) {
    PolicyIdPtr id(QEL_Attr_SignaturePolicyIdentifier_Create("1.2.203.7064.1.1.369", EVP_sha512(), kHash,
                                                             "http://example.test/policy.der", "Podpisova politika"));
    ASSERT_NE(id, nullptr);
    std::string der = Der(id.get());
    id.reset();
    std::vector<std::string> parsed = Parsed(der);
    // The first six lines have the same layout as in the test without qualifiers, with the hash at
    // index 5. The last eight are the qualifier sequence and its contents.
    std::vector<std::string> tail(parsed.end() - 8, parsed.end());
    std::vector<std::string> expected{
        "d=1 SEQUENCE",
        "d=2 SEQUENCE",
        "d=3 OBJECT            :id-smime-spq-ets-sqt-uri",
        "d=3 IA5STRING         :http://example.test/policy.der",
        "d=2 SEQUENCE",
        "d=3 OBJECT            :id-smime-spq-ets-sqt-unotice",
        "d=3 SEQUENCE",
        "d=4 UTF8STRING        :Podpisova politika",  // explicitText only, no noticeRef
    };
    EXPECT_EQ(tail, expected);
    EXPECT_NE(parsed[5].find("[HEX DUMP]:0102"), std::string::npos);
    EXPECT_EQ(parsed[5].size(), std::string("d=2 OCTET STRING      [HEX DUMP]:").size() + 128);  // 64 bytes

    // Decoding selects the qualifier types by their identifiers.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i advances p, so the start of the data remains available through der alone.
    PolicyIdPtr back(d2i_ESI_SIGNATURE_POLICY_IDENTIFIER(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->type, ESI_SIGNATURE_POLICY_IDENTIFIER_ID);
    // value is a union, so type has to be checked before signaturePolicyId is read. The stack and
    // its elements belong to back.
    STACK_OF(ESI_SIG_POLICY_QUALIFIER_INFO)* qs = back->value.signaturePolicyId->sigPolicyQualifiers;
    ASSERT_EQ(sk_ESI_SIG_POLICY_QUALIFIER_INFO_num(qs), 2);
    // sigQualifier is also selected by type: the first qualifier's identifier makes spUri the
    // valid member, the second's makes spUserNotice valid.
    EXPECT_EQ(ASN1_STRING_type(sk_ESI_SIG_POLICY_QUALIFIER_INFO_value(qs, 0)->sigQualifier.spUri), V_ASN1_IA5STRING);
    USERNOTICE* notice = sk_ESI_SIG_POLICY_QUALIFIER_INFO_value(qs, 1)->sigQualifier.spUserNotice;
    EXPECT_EQ(notice->noticeref, nullptr);
    EXPECT_EQ(ASN1_STRING_type(notice->exptext), V_ASN1_UTF8STRING);
    // Encoding the decoded object again must reproduce the input exactly.
    EXPECT_EQ(Der(back.get()), der);
}

TEST(SigPolicyIdTest, ImpliedAndOtherQualifiersDecode) {
    // signaturePolicyImplied is a NULL; a qualifier of another type is kept as ANY.
    const unsigned char implied[] = {0x05, 0x00};
    const unsigned char* p = implied;
    PolicyIdPtr id(d2i_ESI_SIGNATURE_POLICY_IDENTIFIER(nullptr, &p, sizeof implied));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->type, ESI_SIGNATURE_POLICY_IDENTIFIER_IMPLIED);
    id.reset();

    tolvane_testing::TempDir dir;
    WriteFile(dir.File("q.cnf"), "asn1=SEQUENCE:q\n[q]\nid=OID:1.2.3.4\nvalue=INTEGER:7\n");
    OpensslOutput({"asn1parse", "-genconf", dir.File("q.cnf"), "-noout", "-out", dir.File("q.der")});
    std::string der = ReadFile(dir.File("q.der"));
    p = reinterpret_cast<const unsigned char*>(der.data());
    qelssl::Owner<ESI_SIG_POLICY_QUALIFIER_INFO> q(
        d2i_ESI_SIG_POLICY_QUALIFIER_INFO(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->sigQualifier.other->type, V_ASN1_INTEGER);
}

TEST(SigPolicyIdTest, BadArguments) {
    // The capture has to exist before the calls whose messages it checks.
    Trace trace;
    EXPECT_EQ(QEL_Attr_SignaturePolicyIdentifier_Create(nullptr, EVP_sha256(), kHash, nullptr, nullptr), nullptr);
    EXPECT_TRUE(trace.Has("parametr funkce"));
    EXPECT_EQ(QEL_Attr_SignaturePolicyIdentifier_Create("1.2.3", nullptr, kHash, nullptr, nullptr), nullptr);
    EXPECT_EQ(QEL_Attr_SignaturePolicyIdentifier_Create("1.2.3", EVP_sha256(), nullptr, nullptr, nullptr), nullptr);
    // A name instead of a dotted OID.
    EXPECT_EQ(QEL_Attr_SignaturePolicyIdentifier_Create("sha256", EVP_sha256(), kHash, nullptr, nullptr), nullptr);
    // The OpenSSL error queue belongs to the thread, so entries left by the refused calls could
    // otherwise surface in a later test.
    ERR_clear_error();
}

}  // namespace
