// Every certificate class, the crypto library's and the four of the
// validation-service libraries, hands out exactly the bytes it read: a
// sha256WithRSAEncryption certificate with each parameter encoding of the
// table in testing/ is imported from DER and from the PEM the class wrote,
// copied and handed on as an X509, and always exports the input again,
// where `openssl x509 -outform DER` writes its own encoding or refuses it.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELGetOneCrl/X509CrlCertificate.h"
#include "QELHttpClient/X509Certificate.h"
#include "QELOcsp2/OcspCertificate.h"
#include "QELTsp2/TspCertificate.h"
#include "tolvane_testing/pki/CertificateBytes.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using tolvane_testing::OpensslReading;

// A certificate signed with sha256WithRSAEncryption by openssl, and its
// variants with each parameter encoding of the table; made once.
struct Variant {
    const tolvane_testing::ParameterEncoding* encoding;
    std::string der;
};
const std::vector<Variant>& Variants() {
    static const std::vector<Variant> variants = [] {
        tolvane_testing::TempDir dir;
        const std::string key = tolvane_testing::MakeKey(dir.Path(), "rsa", "rsa");
        tolvane_testing::CertSpec spec;
        spec.subject = "/CN=Bytes kept";
        const std::string issued = tolvane_testing::IssueCert(dir.Path(), "cert", key, spec).der;
        std::vector<Variant> made;
        for (const tolvane_testing::ParameterEncoding& encoding : tolvane_testing::SignatureParameterEncodings())
            made.push_back({&encoding, tolvane_testing::WithOuterSignatureParameters(issued, encoding.parameters)});
        return made;
    }();
    return variants;
}

const unsigned char* Data(const std::string& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Hex texts, so that a failure shows where the bytes differ.
template <class Bytes>
std::string Hex(const Bytes& bytes) {
    return tolvane_testing::HexUpper(bytes.GetData(), bytes.GetSize());
}
std::string Hex(const std::string& bytes) {
    return tolvane_testing::HexUpper(bytes);
}

// The certificate object of each class.
const X509* X509Of(const QELCrypt2Lib::X509Certificate& cert) {
    return cert.GetX509();
}
template <class Cert>
const X509* X509Of(const Cert& cert) {
    return cert.m_pX509;
}

template <class Cert>
class CertificateBytesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QELCrypt2_Initialize(0)); }
};

using Classes =
    ::testing::Types<QELCrypt2Lib::X509Certificate, QELTsp2Lib::TspCertificate, QELOcsp2Lib::OcspCertificate,
                     QELGetOneCrlLib::X509CrlCertificate, QELHttpClientLib::X509Certificate>;
TYPED_TEST_SUITE(CertificateBytesTest, Classes);

// The table says what openssl x509 makes of each variant: the same bytes,
// its own encoding of them, or a refusal.
TEST(CertificateBytes, TheTableAgreesWithOpenssl) {
    for (const Variant& variant : Variants()) {
        SCOPED_TRACE(variant.encoding->name);
        EXPECT_EQ(tolvane_testing::ReadByOpenssl(variant.der), variant.encoding->openssl);
    }
}

TYPED_TEST(CertificateBytesTest, ExportsTheBytesItRead) {
    using Cert = TypeParam;
    for (const Variant& variant : Variants()) {
        SCOPED_TRACE(variant.encoding->name);
        const std::string& der = variant.der;
        if (variant.encoding->openssl == OpensslReading::Refused) {
            EXPECT_ANY_THROW(Cert(Data(der), static_cast<long>(der.size())));
            continue;
        }
        // Bytes behind the certificate are not part of it.
        const std::string trailed = der + std::string("\x05\x00", 2);
        const Cert fromDer(Data(trailed), static_cast<long>(trailed.size()));
        const auto exported = fromDer.Export();
        EXPECT_EQ(Hex(exported), Hex(der));

        const std::string pem(fromDer.ExportPEM().c_str());
        EXPECT_EQ(Hex(tolvane_testing::OpensslOutput({"asn1parse", "-noout", "-out", "/dev/stdout"}, pem)), Hex(der));
        Cert fromPem;
        ASSERT_NO_THROW(fromPem.ImportPEM(pem.c_str()));
        EXPECT_EQ(Hex(fromPem.Export()), Hex(der));
        EXPECT_EQ(std::string(fromPem.ExportPEM().c_str()), pem);

        Cert again;
        ASSERT_NO_THROW(again.Import(exported.GetData(), static_cast<long>(exported.GetSize())));
        const Cert copy(fromDer);
        Cert assigned;
        assigned = fromPem;
        const Cert handedOn(X509Of(fromDer));
        for (const Cert* other :
             {&static_cast<const Cert&>(again), &copy, &static_cast<const Cert&>(assigned), &handedOn})
            EXPECT_EQ(Hex(other->Export()), Hex(der));
        EXPECT_NE(X509Of(handedOn), X509Of(fromDer));
    }
}

}  // namespace
