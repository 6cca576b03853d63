// Certificate helpers: conversions, the validity test, chain verdicts
// compared with openssl verify, and the split of CA certificates.
#include <gtest/gtest.h>

#include <ctime>

#include "Pkcs7TestSupport.h"
#include "qel_openssl/qel_x509cer.h"

using namespace p7test;

namespace {

class CertHelpersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GetPki(); }
};

time_t Utc(int y, int m, int d) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return timegm(&tm);
}

TEST_F(CertHelpersTest, ConversionsAgreeWithOpenssl) {
    const Pki& pki = GetPki();
    const std::string& der = pki.ec.der;
    char* pem = nullptr;
    X509* cert = nullptr;
    ASSERT_EQ(QEL_X509Cer_DER2PEM(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()),
                                  &pem, &cert),
              0);
    TextPtr pemOwner(pem);
    X509Ptr certOwner(cert);
    EXPECT_EQ(std::string(pem), OpensslOutput({"x509", "-in", pki.ec.pem}));

    unsigned char* back = nullptr;
    long length = 0;
    ASSERT_EQ(QEL_X509Cer_PEM2DER(pem, &back, &length, nullptr), 0);
    BytesPtr backOwner(back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(length)), der);
    EXPECT_EQ(back[length], 0);  // one zero byte behind the DER

    char* again = nullptr;
    ASSERT_EQ(QEL_X509Cer_Int2PEM(cert, &again), 0);
    TextPtr againOwner(again);
    EXPECT_STREQ(again, pem);

    // Bad input gives -1 / NULL, never a crash.
    EXPECT_EQ(QEL_X509Cer_DER2PEM(reinterpret_cast<const unsigned char*>("\x30\x03\x02\x01"), 4, &pem, nullptr), -1);
    EXPECT_EQ(QEL_X509Cer_PEM2DER("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", &back, &length,
                                  nullptr),
              -1);
    EXPECT_EQ(QEL_Simple_d2i_X509(nullptr, 10), nullptr);
    EXPECT_EQ(QEL_Simple_i2d_X509(nullptr, nullptr), nullptr);
    ERR_clear_error();
}

TEST_F(CertHelpersTest, ValidityPeriod) {
    X509Ptr expired = LoadCert(GetPki().expired);  // 2020-01-01 .. 2021-01-01
    struct {
        time_t when;
        int expected;
    } cases[] = {
        {Utc(2020, 6, 1), 0},
        {Utc(2019, 12, 31), 1},
        {Utc(2021, 1, 2), 1},
        {0, 1},  // now
    };
    for (const auto& c : cases)
        EXPECT_EQ(QEL_X509Cer_CheckValidity(expired.get(), c.when), c.expected) << c.when;
    EXPECT_EQ(QEL_X509Cer_CheckValidity(LoadCert(GetPki().ec).get(), 0), 0);

    Trace trace;
    EXPECT_EQ(QEL_X509Cer_CheckValidity(nullptr, 0), -1);
    EXPECT_TRUE(trace.Has("parametr funkce 'cert'")) << trace.Dump();
}

// Our verdicts agree with openssl verify -x509_strict on the test hierarchy.
TEST_F(CertHelpersTest, ChainVerdictsAgreeWithOpensslVerify) {
    const Pki& pki = GetPki();
    struct Case {
        const char* name;
        const PkiCert* cert;
        bool good;
    } cases[] = {
        {"good EC", &pki.ec, true},
        {"good RSA", &pki.rsa, true},
        {"expired", &pki.expired, false},
        {"wrong issuer", &pki.stranger, false},
        {"root itself", &pki.root, true},
    };
    CertsPtr trusted = CertList({&pki.root});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tolvane_testing::Run({"openssl", "verify", "-x509_strict", "-check_ss_sig", "-CAfile", pki.root.pem,
                                       c.cert->pem});
        EXPECT_EQ(r.exitCode == 0, c.good) << r.out << r.err;
        EXPECT_EQ(QEL_X509Cer_Verify(LoadCert(*c.cert).get(), trusted.get(), nullptr, 0) == 0, c.good);

        QelPar certPar{const_cast<char*>(c.cert->pem.c_str()), 0, QEL_PAR_FILE | QEL_PAR_PEM};
        QelPar rootPar{const_cast<char*>(pki.root.pem.c_str()), 0, QEL_PAR_FILE | QEL_PAR_PEM};
        EXPECT_EQ(QEL_X509Cer_Verify_QelPar(&certPar, &rootPar, nullptr) == 0, c.good);
    }
    ERR_clear_error();
}

TEST_F(CertHelpersTest, CheckTimeAndCallbackTrace) {
    const Pki& pki = GetPki();
    CertsPtr trusted = CertList({&pki.root});
    X509Ptr expired = LoadCert(pki.expired);
    // At its own notBefore the expired certificate was valid under its root.
    EXPECT_EQ(QEL_X509Cer_Verify(expired.get(), trusted.get(), nullptr, QEL_X509CER_TIME_NOTBEFORE), 0);
    EXPECT_EQ(QEL_X509Cer_Verify(expired.get(), trusted.get(), nullptr, static_cast<long>(Utc(2020, 6, 1))), 0);
    auto r = tolvane_testing::Run({"openssl", "verify", "-attime", std::to_string(Utc(2020, 6, 1)), "-CAfile",
                                   pki.root.pem, pki.expired.pem});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    Trace trace;
    EXPECT_EQ(QEL_X509Cer_Verify(expired.get(), trusted.get(), nullptr, 0), -1);
    std::string dump = trace.Dump();
    EXPECT_NE(dump.find("funkce='verify_cb' chyba='certificate has expired'"), std::string::npos) << dump;

    EXPECT_EQ(QEL_X509Cer_Verify(nullptr, trusted.get(), nullptr, 0), -1);
    EXPECT_TRUE(trace.Has("parametr funkce 'cert' nebo 'trusted_certs'"));
    ERR_clear_error();
}

TEST_F(CertHelpersTest, SplitsSelfSignedFromOthers) {
    const Pki& pki = GetPki();
    CertsPtr all = CertList({&pki.root, &pki.ec, &pki.otherRoot, &pki.rsa});
    STACK_OF(X509)* self = sk_X509_new_null();
    STACK_OF(X509)* others = sk_X509_new_null();
    ASSERT_EQ(QEL_X509Cer_SplitCaCerts(all.get(), self, others), 0);
    ASSERT_EQ(sk_X509_num(self), 2);
    ASSERT_EQ(sk_X509_num(others), 2);
    // Shared, in order.
    EXPECT_EQ(sk_X509_value(self, 0), sk_X509_value(all.get(), 0));
    EXPECT_EQ(sk_X509_value(self, 1), sk_X509_value(all.get(), 2));
    EXPECT_EQ(sk_X509_value(others, 0), sk_X509_value(all.get(), 1));
    EXPECT_EQ(sk_X509_value(others, 1), sk_X509_value(all.get(), 3));
    EXPECT_EQ(QEL_X509Cer_SplitCaCerts(all.get(), nullptr, others), -1);
    sk_X509_free(self);
    sk_X509_free(others);
}

}  // namespace
