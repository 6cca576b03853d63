// Outside values in the ANY fields of the layer's types (the "other"
// signature-policy qualifier and QC statement, the parameters of every
// AlgorithmIdentifier): each value either decodes and is written back byte
// for byte, or is refused with the decoder's error. OpenSSL's own ANY
// decoder takes forms that it writes back otherwise (a constructed element
// of universal tag 0 came back as 00 00, an end-of-contents marker that made
// the layer's own output undecodable).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "qel_openssl/esi_sigpolicy.h"
#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_qcstat.h"
#include "qel_openssl/qel_sigpolicyid.h"

namespace {

std::string Bytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// DER header and content (short and long definite lengths).
std::string Tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(0x82);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    return out + content;
}

std::string Seq(const std::string& content) {
    return Tlv(0x30, content);
}

const std::string kOtherOid = Bytes("06032A0304");               // 1.2.3.4: no type of its own
const std::string kSha256Oid = Bytes("0609608648016503040201");  // sha256
const std::string kTime = Tlv(0x18, "20240101000000Z");          // GeneralizedTime
const std::string kHash = Tlv(0x04, std::string(32, '\x11'));    // OCTET STRING

// A holder places the value in one ANY field of one of the layer's types.
struct Holder {
    const char* name;
    const ASN1_ITEM* (*item)(void);
    std::string (*wrap)(const std::string& value);
};

std::string Algorithm(const std::string& parameters) {
    return Seq(kSha256Oid + parameters);
}

std::string PolicyDocument(const std::string& parameters) {
    const std::string validation = Seq(Seq(kTime) + Seq("") + Seq(""));
    const std::string info = Seq(kOtherOid + kTime + Seq("") + Tlv(0x0C, "A") + validation);
    return Seq(Algorithm(parameters) + info);
}

const Holder kHolders[] = {
    {"sigPolicyQualifier", ESI_SIG_POLICY_QUALIFIER_INFO_it, [](const std::string& v) { return Seq(kOtherOid + v); }},
    {"qcStatement", QC_STATEMENT_it, [](const std::string& v) { return Seq(kOtherOid + v); }},
    {"qcStatementTolerant", QC_STATEMENTS_BADPDS_it, [](const std::string& v) { return Seq(Seq(kOtherOid + v)); }},
    {"sigPolicyHash", ESI_OTHER_HASH_ALG_AND_VALUE_it, [](const std::string& v) { return Seq(Algorithm(v) + kHash); }},
    {"documentHash", QEL_DOCUMENT_HASH_it, [](const std::string& v) { return Seq(Algorithm(v) + kHash); }},
    {"certHash", COMMON_PKI_CERT_HASH_it, [](const std::string& v) { return Seq(Algorithm(v) + kHash); }},
    {"signPolicyHashAlg", ESI_SIGNATURE_POLICY_it, PolicyDocument},
};

enum Outcome { kRoundTrip, kRefused };

struct AnyCase {
    const char* what;
    const char* hex;
    Outcome outcome;
};

const AnyCase kCases[] = {
    // Universal tag 0 is reserved for end-of-contents (X.690 8.1.5).
    {"end-of-contents", "0000", kRefused},
    {"constructed tag 0", "2000", kRefused},
    {"constructed tag 0 with content", "20020500", kRefused},
    {"primitive tag 0 with content", "000105", kRefused},
    // Every universal type in its DER form.
    {"BOOLEAN", "0101FF", kRoundTrip},
    {"INTEGER", "020105", kRoundTrip},
    {"BIT STRING", "030200FF", kRoundTrip},
    {"OCTET STRING", "040109", kRoundTrip},
    {"NULL", "0500", kRoundTrip},
    {"OBJECT IDENTIFIER", "06012A", kRoundTrip},
    {"ObjectDescriptor", "070141", kRoundTrip},
    {"REAL", "0900", kRoundTrip},
    {"ENUMERATED", "0A0101", kRoundTrip},
    {"UTF8String", "0C0141", kRoundTrip},
    {"RELATIVE-OID", "0D0101", kRoundTrip},
    {"TIME", "0E0141", kRoundTrip},
    {"SEQUENCE", "3003020101", kRoundTrip},
    {"SET", "3103020101", kRoundTrip},
    {"NumericString", "120131", kRoundTrip},
    {"PrintableString", "130141", kRoundTrip},
    {"TeletexString", "140141", kRoundTrip},
    {"VideotexString", "150141", kRoundTrip},
    {"IA5String", "160141", kRoundTrip},
    {"UTCTime", "170D3234303130313030303030305A", kRoundTrip},
    {"GeneralizedTime", "180F32303234303130313030303030305A", kRoundTrip},
    {"GraphicString", "190141", kRoundTrip},
    {"VisibleString", "1A0141", kRoundTrip},
    {"GeneralString", "1B0141", kRoundTrip},
    {"UniversalString", "1C0400000041", kRoundTrip},
    {"BMPString", "1E020041", kRoundTrip},
    {"DATE (high tag number)", "1F1F0141", kRoundTrip},
    // The constructed universal types other than SEQUENCE and SET: OpenSSL
    // keeps them as strings and would write them back primitive.
    {"EXTERNAL", "2803060100", kRefused},
    {"EMBEDDED PDV", "2B00", kRefused},
    {"CHARACTER STRING", "3D00", kRefused},
    // Other classes are kept as read.
    {"context-specific", "800101", kRoundTrip},
    {"context-specific constructed", "A003020101", kRoundTrip},
    {"application", "4000", kRoundTrip},
    {"private", "C000", kRoundTrip},
    // BER forms that are not DER: refused, or kept byte for byte where
    // OpenSSL keeps the element as read.
    {"constructed OCTET STRING", "2403040109", kRefused},
    {"indefinite OCTET STRING", "24800401090000", kRefused},
    {"long-form length", "04810109", kRefused},
    {"BIT STRING with set unused bits", "030201FF", kRefused},
    {"BIT STRING without bits, 7 unused", "030107", kRefused},
    {"constructed BIT STRING", "2304030200FF", kRefused},
    {"high-tag form of a low tag number", "1F0500", kRefused},
    {"indefinite SEQUENCE", "308002010100 00", kRoundTrip},
    {"indefinite context-specific", "A08002010100 00", kRoundTrip},
};

std::string HexWithoutBlanks(const char* hex) {
    std::string out;
    for (const char* p = hex; *p; ++p)
        if (*p != ' ')
            out += *p;
    return out;
}

class AnyValueTest : public ::testing::TestWithParam<Holder> {
protected:
    // The QC statements select by the NIDs of the layer's objects.
    static void SetUpTestSuite() { ASSERT_EQ(QEL_Obj_AddAll(), 0); }
};

TEST_P(AnyValueTest, RoundTripsOrIsRefused) {
    const Holder& holder = GetParam();
    for (const AnyCase& c : kCases) {
        SCOPED_TRACE(std::string(holder.name) + ": " + c.what);
        ERR_clear_error();
        const std::string in = holder.wrap(Bytes(HexWithoutBlanks(c.hex)));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
        qelssl::ItemValue value(ASN1_item_d2i(nullptr, &p, static_cast<long>(in.size()), holder.item()),
                                qelssl::ItemFree{holder.item()});
        if (c.outcome == kRefused) {
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_ASN1);
        } else {
            EXPECT_NE(value, nullptr);
            unsigned char* out = nullptr;
            const int n = ASN1_item_i2d(value.get(), &out, holder.item());
            qelssl::OpensslBytes outOwner(out);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n > 0 ? n : 0), in);
        }
    }
    ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(Fields, AnyValueTest, ::testing::ValuesIn(kHolders),
                         [](const ::testing::TestParamInfo<Holder>& info) { return std::string(info.param.name); });

// Printed as OpenSSL prints its own structures of the same shape: X509_SIG
// is { AlgorithmIdentifier, OCTET STRING }, X509_ALGOR is { OBJECT
// IDENTIFIER, ANY }; with field names, once the names are swapped.
TEST(AnyValuePrint, AsOpenSslPrintsTheSameShape) {
    auto print = [](const std::string& der, const ASN1_ITEM* item, unsigned long flags) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        qelssl::ItemValue value(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), item),
                                qelssl::ItemFree{item});
        EXPECT_NE(value, nullptr);
        qelssl::Owner<ASN1_PCTX> pctx(ASN1_PCTX_new());
        ASN1_PCTX_set_flags(pctx.get(), flags | ASN1_PCTX_FLAGS_NO_STRUCT_NAME);
        qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(ASN1_item_print(out.get(), value.get(), 2, item, pctx.get()), 1);
        char* text = nullptr;
        const long n = BIO_get_mem_data(out.get(), &text);
        return std::string(text, static_cast<size_t>(n));
    };
    auto renamed = [](std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
        for (const auto& [from, to] : names)
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        return text;
    };
    const std::string hash = Seq(Algorithm(Bytes("0500")) + kHash);
    const std::string qualifier = Seq(kOtherOid + Bytes("3003020107"));
    for (unsigned long flags : {0UL, static_cast<unsigned long>(ASN1_PCTX_FLAGS_NO_FIELD_NAME)}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(print(hash, COMMON_PKI_CERT_HASH_it(), flags),
                  renamed(print(hash, X509_SIG_it(), flags),
                          {{"algor:", "hashAlgorithm:"}, {"digest:", "certificateHash:"}}));
        EXPECT_EQ(print(qualifier, ESI_SIG_POLICY_QUALIFIER_INFO_it(), flags),
                  renamed(print(qualifier, X509_ALGOR_it(), flags),
                          {{"algorithm:", "sigPolicyQualifierId:"}, {"parameter:", "sigQualifier.other:"}}));
    }
}

TEST(AnyValueFoundInput, QualifierWithTag0IsRefused) {
    // The input that made the fuzz target stop: a qualifier with an empty
    // constructed element of tag 0, once written back as 00 00.
    const std::string in = Bytes("300D06090000000000002000002000");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    ERR_clear_error();
    EXPECT_EQ(d2i_ESI_SIG_POLICY_QUALIFIER_INFO(nullptr, &p, static_cast<long>(in.size())), nullptr);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ASN1_R_UNEXPECTED_EOC);  // the first, innermost error
    ERR_clear_error();
}

}  // namespace
