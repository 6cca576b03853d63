// The attribute base: the type and the single SEQUENCE value of attributes,
// and a value rewritten inside the CMS signature (made with `openssl cms
// -sign`) it was decoded from, which `openssl cms -verify` still accepts.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/X509Attribute.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"

using crypttest::Bytes;
using crypttest::FailureOf;
using crypttest::S;
using crypttest::U;
using QELCrypt2Lib::X509Attribute;
using tolvane_testing::FromHex;
using tolvane_testing::HexUpper;
using tolvane_testing::OpensslOutput;

namespace {

// An attribute class as the signed-data classes write them: decoded from an
// attribute of a structure (its source) or from DER.
class TestAttribute : public X509Attribute {
public:
    // The DER is decoded before Reset, so bytes that fail to decode leave the object with the
    // attribute it had.
    void Decode(const Bytes& der) override {
        const unsigned char* p = der.GetData();
        const qelssl::Owner<X509_ATTRIBUTE> decoded(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.GetSize())));
        if (!decoded)
            QELCrypt2Lib::CryptException::Throw(109, L"");
        Reset();
        m_pAttribute.reset(CloneAttribute(decoded.get()));
        m_pSourceAttribute = nullptr;  // the decoded copy goes away
    }
    // Unlike Decode it does not clear m_pSourceAttribute, so SetValue can reach `source`. The
    // structure that owns `source` has to outlive this object's use of it.
    void DecodeFrom(X509_ATTRIBUTE* source) {
        Reset();
        m_pAttribute.reset(CloneAttribute(source));
    }
    bool IsSigned() const override { return false; }
};

// An attribute of the type with the values (each a DER element).
qelssl::Owner<X509_ATTRIBUTE> Attribute(const char* oid, const std::vector<std::string>& values) {
    qelssl::Owner<X509_ATTRIBUTE> attr(X509_ATTRIBUTE_new());
    X509_ATTRIBUTE_set1_object(attr.get(), OBJ_txt2obj(oid, 1));
    for (const std::string& der : values) {
        const unsigned char* p = U(der);
        const qelssl::Owner<ASN1_TYPE> value(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size())));
        // OpenSSL keeps a SEQUENCE as its complete encoding, so the element goes in with its
        // header: all 8 bytes of 3006020101020102. For other types the length -1 says that the
        // pointer is the decoded string object and not raw bytes; for 0403010203 that object holds
        // 01 02 03.
        if (ASN1_TYPE_get(value.get()) == V_ASN1_SEQUENCE)
            X509_ATTRIBUTE_set1_data(attr.get(), V_ASN1_SEQUENCE, U(der), static_cast<int>(der.size()));
        else
            X509_ATTRIBUTE_set1_data(attr.get(), ASN1_TYPE_get(value.get()), value->value.ptr, -1);
    }
    return attr;
}

// The string copies the bytes before `owned` frees OpenSSL's buffer at the return.
std::string Der(X509_ATTRIBUTE* attr) {
    unsigned char* out = nullptr;
    const int length = i2d_X509_ATTRIBUTE(attr, &out);
    const qelssl::OpensslBytes owned(out);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length));
}

const char kContentTypeOid[] = "1.2.840.113549.1.9.3";
// A SEQUENCE with 6 bytes of content: the INTEGERs 1 and 2.
const std::string kSequenceValue = FromHex("3006020101020102");

// An attribute object that has decoded nothing answers with empty values instead of throwing;
// after Decode the getters and Encode must give back what went in.
TEST(CryptAttribute, TypeAndSingleSequenceValue) {
    TestAttribute attr;
    EXPECT_TRUE(attr.Encode().IsEmpty());
    EXPECT_EQ("", attr.GetOID());
    EXPECT_TRUE(attr.GetType().IsEmpty());
    EXPECT_TRUE(attr.GetValue().IsEmpty());

    const auto one = Attribute(kContentTypeOid, {kSequenceValue});
    attr.Decode(Bytes(U(Der(one.get())), Der(one.get()).size()));
    EXPECT_EQ(kContentTypeOid, attr.GetOID());
    // The type comes as a DER element, not as text: tag 06, length 09, then the nine bytes of the
    // OID.
    EXPECT_EQ("06092A864886F70D010903", HexUpper(S(attr.GetType())));
    EXPECT_EQ(kSequenceValue, S(attr.GetValue()));
    EXPECT_EQ(Der(one.get()), S(attr.Encode()));
    EXPECT_FALSE(attr.IsSigned());

    struct Case {
        const char* name;
        std::vector<std::string> values;
        std::wstring failure;
    };
    // GetValue wants exactly one value and wants it to be a SEQUENCE. Two values, another type and
    // no value each end with the same code.
    const Case cases[] = {
        {"two values", {kSequenceValue, kSequenceValue}, L"109 "},
        {"an OCTET STRING", {FromHex("0403010203")}, L"109 "},
        {"no value", {}, L"109 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto other = Attribute(kContentTypeOid, c.values);
        EXPECT_EQ(c.failure, FailureOf([&] { (void)X509Attribute::GetValue(other.get()); }));
    }
    // A null pointer is reported as a bad argument, 102 with a text, while an attribute of the
    // wrong shape gives 109 with an empty one.
    EXPECT_EQ(L"102 pAttr=NULL", FailureOf([] { X509Attribute::SetValue(nullptr, Bytes()); }));
    const auto octets = Attribute(kContentTypeOid, {FromHex("0403010203")});
    EXPECT_EQ(L"109 ", FailureOf([&] { X509Attribute::SetValue(octets.get(), Bytes()); }));
    // Reset brings back the state before the first Decode, in which Encode is empty.
    attr.Reset();
    EXPECT_TRUE(attr.Encode().IsEmpty());
}

// A CMS signature of openssl with an unsigned attribute added by OpenSSL's
// API, written out and read again.
std::string SignedWithUnsignedAttribute(tolvane_testing::TestPki& pki, const std::string& value) {
    // The -nodetach option puts the content into the message, so a later -verify needs no content
    // file. The attribute goes to the first signer after signing, which is possible because
    // unsigned attributes are not part of what was signed.
    const tolvane_testing::IssuedCert signer = pki.Issue("signer", "/CN=signer");
    tolvane_testing::WriteFile(pki.File("content.txt"), "content");
    OpensslOutput({"cms", "-sign", "-binary", "-in", pki.File("content.txt"), "-signer", signer.pemPath, "-inkey",
                   signer.keyPath, "-outform", "DER", "-out", pki.File("signed.der"), "-nodetach"});
    const std::string der = tolvane_testing::ReadFile(pki.File("signed.der"));
    const unsigned char* p = U(der);
    const qelssl::Owner<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    // As in Attribute, a SEQUENCE is passed as its complete encoding.
    CMS_unsigned_add1_attr_by_txt(si, "1.2.840.113549.1.9.16.2.14", V_ASN1_SEQUENCE, U(value),
                                  static_cast<int>(value.size()));
    unsigned char* out = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &out);
    const qelssl::OpensslBytes owned(out);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length));
}

TEST(CryptAttribute, SetValueRewritesTheSourceInsideTheSignature) {
    tolvane_testing::TestPki pki;
    // The old value is 5 bytes, the INTEGER 7; the new one is 8 bytes, the INTEGERs 8 and -1. The
    // different sizes force the lengths of the enclosing elements to change as well.
    const std::string oldValue = FromHex("3003020107");
    const std::string newValue = FromHex("30060201080201FF");
    const std::string der = SignedWithUnsignedAttribute(pki, oldValue);
    const unsigned char* p = U(der);
    const qelssl::Owner<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    const qelssl::Owner<ASN1_OBJECT> type(OBJ_txt2obj("1.2.840.113549.1.9.16.2.14", 1));
    // Points into `cms`, so changing this attribute changes the message, and `cms` must live as
    // long as `attr` uses it.
    X509_ATTRIBUTE* source = CMS_unsigned_get_attr(si, CMS_unsigned_get_attr_by_OBJ(si, type.get(), -1));
    ASSERT_NE(nullptr, source);

    TestAttribute attr;
    attr.DecodeFrom(source);
    EXPECT_EQ(oldValue, S(attr.GetValue()));
    attr.SetValue(Bytes(U(newValue), newValue.size()));
    EXPECT_EQ(oldValue, S(attr.GetValue()));  // the private copy keeps the old value

    // Encodes the whole message again, not just the attribute: the new bytes must be in it and the
    // old ones gone, which shows that SetValue reached the structure itself.
    unsigned char* out = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &out);
    const qelssl::OpensslBytes owned(out);
    const std::string rewritten(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    tolvane_testing::WriteFile(pki.File("rewritten.der"), rewritten);
    EXPECT_NE(std::string::npos, rewritten.find(newValue));
    EXPECT_EQ(std::string::npos, rewritten.find(oldValue));
    // Unsigned attributes are outside the signature: it still verifies.
    OpensslOutput({"cms", "-verify", "-inform", "DER", "-in", pki.File("rewritten.der"), "-CAfile", pki.Root().pemPath,
                   "-out", pki.File("content.out")});
    // The content that -verify wrote out comes from inside the rewritten message.
    EXPECT_EQ("content", tolvane_testing::ReadFile(pki.File("content.out")));
}

}  // namespace
