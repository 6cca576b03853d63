// Certificate helpers: conversions, the validity test, chain verdicts
// compared with openssl verify, and the split of CA certificates.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "Pkcs7TestSupport.h"
#include "qel_openssl/qel_x509cer.h"
#include "qel_openssl/qel_x509req.h"
#include "tolvane_testing/pki/CertificateBytes.h"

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
    EXPECT_EQ(
        QEL_X509Cer_PEM2DER("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", &back, &length, nullptr),
        -1);
    EXPECT_EQ(QEL_Simple_d2i_X509(nullptr, 10), nullptr);
    EXPECT_EQ(QEL_Simple_i2d_X509(nullptr, nullptr), nullptr);
    ERR_clear_error();
}

// The outer signature algorithm's NULL parameter of a DER made with
// sha256WithRSAEncryption, replaced by a zero-length constructed
// [UNIVERSAL 0] (20 00). OpenSSL reads it, writes it back as 00 00 and then
// refuses its own output.
std::string WithConstructedParameter(const std::string& der) {
    return tolvane_testing::WithOuterSignatureParameters(der, std::string("\x20\x00", 2));
}

// The conversions of certificates and requests keep the signed bytes, also
// where OpenSSL's encoding of the decoded object differs from them: the PEM
// imports again to the same bytes, openssl reads it as the object it is,
// and openssl asn1parse finds the very bytes in it. Bytes behind the object
// stay out.
TEST_F(CertHelpersTest, ConversionsKeepTheSignedBytes) {
    const Pki& pki = GetPki();
    struct Kind {
        const char* name;
        std::string der;  // made by openssl, signed with RSA
        std::function<int(const std::string&, std::string&)> toPem;
        std::function<int(const std::string&, std::string&)> toDer;
        const char* opensslCommand;
    };
    const auto pemOf = [](int rc, char* text, std::string& out) {
        TextPtr owner(text);
        out = text != nullptr ? text : "";
        return rc;
    };
    const auto derOf = [](int rc, unsigned char* bytes, size_t length, std::string& out) {
        BytesPtr owner(bytes);
        out = bytes != nullptr ? std::string(reinterpret_cast<char*>(bytes), length) : "";
        return rc;
    };
    const Kind kinds[] = {
        {"certificate",
         OpensslOutput(
             {"req", "-x509", "-new", "-key", pki.rsa.key, "-subj", "/CN=Bytes kept", "-days", "1", "-outform", "DER"}),
         [&](const std::string& der, std::string& out) {
             char* pem = nullptr;
             const int rc = QEL_X509Cer_DER2PEM(reinterpret_cast<const unsigned char*>(der.data()),
                                                static_cast<long>(der.size()), &pem, nullptr);
             return pemOf(rc, pem, out);
         },
         [&](const std::string& pem, std::string& out) {
             unsigned char* der = nullptr;
             long length = 0;
             const int rc = QEL_X509Cer_PEM2DER(pem.c_str(), &der, &length, nullptr);
             return derOf(rc, der, static_cast<size_t>(length), out);
         },
         "x509"},
        {"request", OpensslOutput({"req", "-new", "-key", pki.rsa.key, "-subj", "/CN=Bytes kept", "-outform", "DER"}),
         [&](const std::string& der, std::string& out) {
             char* pem = nullptr;
             const int rc = QEL_X509Req_DER2PEM(reinterpret_cast<const unsigned char*>(der.data()),
                                                static_cast<long>(der.size()), &pem, nullptr);
             return pemOf(rc, pem, out);
         },
         [&](const std::string& pem, std::string& out) {
             unsigned char* der = nullptr;
             size_t length = 0;
             const int rc = QEL_X509Req_PEM2DER(pem.c_str(), &der, &length, nullptr);
             return derOf(rc, der, length, out);
         },
         "req"},
    };
    for (const Kind& k : kinds) {
        const std::string odd = WithConstructedParameter(k.der);
        for (const std::string& der : {k.der, odd}) {
            SCOPED_TRACE(std::string(k.name) + (der == odd ? " with a constructed parameter" : ""));
            for (const std::string& trailer : {std::string(), std::string("\x05\x00trailing", 10)}) {
                std::string pem, back;
                ASSERT_EQ(k.toPem(der + trailer, pem), 0);
                ASSERT_EQ(k.toDer(pem, back), 0);
                EXPECT_EQ(back, der);
                EXPECT_EQ(OpensslOutput({"asn1parse", "-noout", "-out", "/dev/stdout"}, pem), der);
                const auto read = tolvane_testing::Run({"openssl", k.opensslCommand, "-noout", "-subject"}, pem);
                EXPECT_EQ(read.exitCode, 0) << read.err;
                EXPECT_NE(read.out.find("CN = Bytes kept"), std::string::npos) << read.out;
            }
        }
    }
    ERR_clear_error();
}

// A certificate decoded by the layer keeps the bytes it was read from, and
// the layer's encoders and its duplicate hand out those bytes for every
// parameter encoding of the table that OpenSSL reads, also where openssl x509
// -outform DER writes other bytes. A certificate decoded by OpenSSL alone
// keeps nothing and is encoded as openssl x509 encodes it.
TEST_F(CertHelpersTest, CertificatesKeepTheBytesTheyWereReadFrom) {
    const std::string issued = OpensslOutput(
        {"req", "-x509", "-new", "-key", GetPki().rsa.key, "-subj", "/CN=Bytes kept", "-days", "1", "-outform", "DER"});
    const auto text = [](const unsigned char* bytes, size_t length) {
        return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
    };
    const auto encoded = [&text](const X509* cert) {
        size_t length = 0;
        BytesPtr der(QEL_Simple_i2d_X509(cert, &length));
        return text(der.get(), length);
    };
    for (const tolvane_testing::ParameterEncoding& encoding : tolvane_testing::SignatureParameterEncodings()) {
        SCOPED_TRACE(encoding.name);
        const std::string der = tolvane_testing::WithOuterSignatureParameters(issued, encoding.parameters);
        const std::string trailed = der + std::string("\x05\x00", 2);
        const unsigned char* start = reinterpret_cast<const unsigned char*>(trailed.data());
        const unsigned char* at = start;
        X509Ptr cert(QEL_X509Cer_Decode(&at, static_cast<long>(trailed.size())));
        if (encoding.openssl == tolvane_testing::OpensslReading::Refused) {
            EXPECT_EQ(cert, nullptr);
            EXPECT_EQ(at, start);
            ERR_clear_error();
            continue;
        }
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(at, start + der.size());
        long keptLength = 0;
        const unsigned char* kept = QEL_X509Cer_KeptDER(cert.get(), &keptLength);
        EXPECT_EQ(text(kept, static_cast<size_t>(keptLength)), der);
        EXPECT_EQ(encoded(cert.get()), der);
        char* pem = nullptr;
        ASSERT_EQ(QEL_X509Cer_Int2PEM(cert.get(), &pem), 0);
        TextPtr pemOwner(pem);
        EXPECT_EQ(OpensslOutput({"asn1parse", "-noout", "-out", "/dev/stdout"}, pem), der);

        X509Ptr copy(QEL_X509Cer_Dup(cert.get()));
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy.get(), cert.get());
        EXPECT_EQ(encoded(copy.get()), der);
        cert.reset();  // the copy's bytes are its own
        EXPECT_EQ(encoded(copy.get()), der);
        X509Ptr simple(
            QEL_Simple_d2i_X509(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size())));
        EXPECT_EQ(encoded(simple.get()), der);

        // Decoded by OpenSSL alone: no bytes kept, OpenSSL's own encoding.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr plain(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(QEL_X509Cer_KeptDER(plain.get(), nullptr), nullptr);
        EXPECT_EQ(encoded(plain.get()), OpensslOutput({"x509", "-inform", "DER", "-outform", "DER"}, der));
    }
    EXPECT_EQ(QEL_X509Cer_Decode(nullptr, 10), nullptr);
    EXPECT_EQ(QEL_X509Cer_KeptDER(nullptr, nullptr), nullptr);
    EXPECT_EQ(QEL_X509Cer_Dup(nullptr), nullptr);
    ERR_clear_error();
}

TEST_F(CertHelpersTest, ValidityPeriod) {
    X509Ptr expired = LoadCert(GetPki().expired);  // 2020-01-01 .. 2021-01-01
    struct {
        time_t when;
        int expected;
    } cases[] = {
        {Utc(2020, 6, 1), 0}, {Utc(2019, 12, 31), 1}, {Utc(2021, 1, 2), 1}, {0, 1},  // now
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
        {"good EC", &pki.ec, true},       {"good RSA", &pki.rsa, true},
        {"expired", &pki.expired, false}, {"wrong issuer", &pki.stranger, false},
        {"root itself", &pki.root, true},
    };
    CertsPtr trusted = CertList({&pki.root});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tolvane_testing::Run(
            {"openssl", "verify", "-x509_strict", "-check_ss_sig", "-CAfile", pki.root.pem, c.cert->pem});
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
    auto r = tolvane_testing::Run(
        {"openssl", "verify", "-attime", std::to_string(Utc(2020, 6, 1)), "-CAfile", pki.root.pem, pki.expired.pem});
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
    // The RSA certificate is signed by the EC root: checking it with its own
    // key is an error of key types, yet it is simply not self-signed.
    CertsPtr all = CertList({&pki.root, &pki.ec, &pki.otherRoot, &pki.rsa});
    qelssl::UnownedCertList self(sk_X509_new_null());
    qelssl::UnownedCertList others(sk_X509_new_null());
    ASSERT_EQ(QEL_X509Cer_SplitCaCerts(all.get(), self.get(), others.get()), 0);
    ASSERT_EQ(sk_X509_num(self.get()), 2);
    ASSERT_EQ(sk_X509_num(others.get()), 2);
    // Shared, in order.
    EXPECT_EQ(sk_X509_value(self.get(), 0), sk_X509_value(all.get(), 0));
    EXPECT_EQ(sk_X509_value(self.get(), 1), sk_X509_value(all.get(), 2));
    EXPECT_EQ(sk_X509_value(others.get(), 0), sk_X509_value(all.get(), 1));
    EXPECT_EQ(sk_X509_value(others.get(), 1), sk_X509_value(all.get(), 3));
    EXPECT_EQ(QEL_X509Cer_SplitCaCerts(all.get(), nullptr, others.get()), -1);
}

// A certificate with the given subject and extensions (OpenSSL's config
// syntax), the authority key identifier 0A0B when `akid`, signed by the key.
X509Ptr MakeUserCert(EVP_PKEY* key, const std::vector<std::pair<std::string, std::string>>& subject,
                     const std::vector<std::pair<int, std::string>>& extensions, bool akid) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 5);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& e : subject)
        X509_NAME_add_entry_by_txt(name, e.first.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.second.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    for (const auto& e : extensions) {
        qelssl::Owner<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, nullptr, e.first, e.second.c_str()));
        EXPECT_NE(ext, nullptr) << e.second;
        X509_add_ext(cert.get(), ext.get(), -1);
    }
    if (akid) {
        qelssl::Owner<AUTHORITY_KEYID> id(AUTHORITY_KEYID_new());
        id->keyid = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id->keyid, reinterpret_cast<const unsigned char*>("\x0A\x0B"), 2);
        X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, id.get(), 0, X509V3_ADD_DEFAULT);
    }
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

// The fingerprint: the user identifier from the other-name or the subject
// serialNumber, then AKID, SKID and the custom identifier, hashed by SHA-256
// (compared with openssl dgst).
TEST_F(CertHelpersTest, UserIdFingerprint) {
    KeyPtr key = LoadKey(GetPki().ec);
    const std::pair<int, std::string> skid{NID_subject_key_identifier, "0C:0D"};
    const std::pair<int, std::string> san{NID_subject_alt_name, "otherName:1.3.6.1.4.1.97531.4.6;UTF8:123"};
    struct Case {
        const char* name;
        std::string serialNumber;
        std::vector<std::pair<int, std::string>> extensions;
        bool akid;
        int expected;
        std::string hashed;  // the joined text, for rc 0
        std::string trace;
    } cases[] = {
        {"other-name", "QEL - 77", {skid, san}, true, 0, "1230A0B0C0DX", "QelUserId(extension)='123'"},
        {"subject serialNumber", "QEL - 77", {skid}, true, 0, "770A0B0C0DX", "QelUserId(subject)='77'"},
        {"no user id", "77", {skid}, true, 1, "", "certifikat neobsahuje 'QEL User ID'"},
        {"no AKID", "QEL - 77", {skid}, false, 1, "", "certifikat neobsahuje 'X509v3 Authority Key Identifier'"},
        {"no SKID", "QEL - 77", {}, true, 1, "", "certifikat neobsahuje 'X509v3 Subject Key Identifier'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X509Ptr cert =
            MakeUserCert(key.get(), {{"CN", "User"}, {"serialNumber", c.serialNumber}}, c.extensions, c.akid);
        Trace trace;
        qel_bt_keep(1);  // keep the records of successful calls too
        unsigned char out[32] = {0};
        EXPECT_EQ(QEL_X509Cer_SHA256_UidAkidSkid(cert.get(), "X", out, sizeof out), c.expected);
        EXPECT_TRUE(trace.Has(c.trace)) << trace.Dump();
        if (c.expected == 0) {
            std::string digest = OpensslOutput({"dgst", "-sha256", "-binary"}, c.hashed);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), digest);
        }
        // Too small an output fails before the certificate is looked at.
        EXPECT_EQ(QEL_X509Cer_SHA256_UidAkidSkid(cert.get(), "X", out, 31), -1);
        EXPECT_TRUE(trace.Has("nedostatecna velikost vystupni promenne 'sha2' (31B)"));
    }
}

TEST_F(CertHelpersTest, SelfSignedCertificatePassesOpensslVerify) {
    tolvane_testing::TempDir dir;
    for (const char* kind : {"ec", "rsa"}) {
        SCOPED_TRACE(kind);
        std::string keyPath = tolvane_testing::MakeKey(dir.Path(), kind, kind);
        BioPtr keyBio = MemBio(ReadFile(keyPath));
        KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        const char* subject[] = {"2.5.4.6", "CZ", "2.5.4.3", "QEL Self Signed", nullptr};
        X509Ptr cert(QEL_X509Cer_CreateSelfSigned(key.get(), "0x01F4", subject, 0));
        ASSERT_TRUE(cert);
        std::string path = dir.File(std::string("self-") + kind + ".pem");
        BioPtr out(BIO_new_file(path.c_str(), "w"));
        PEM_write_bio_X509(out.get(), cert.get());
        out.reset();
        auto r = tolvane_testing::Run({"openssl", "verify", "-CAfile", path, path});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        std::string text = OpensslOutput({"x509", "-in", path, "-noout", "-text"});
        EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
        EXPECT_NE(text.find("Serial Number: 500 (0x1f4)"), std::string::npos);
        EXPECT_NE(text.find("Subject: C = CZ, CN = QEL Self Signed"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(kind) == "ec" ? "ecdsa-with-SHA256" : "sha256WithRSAEncryption"),
                  std::string::npos);
        // 365 days.
        int days = 0, secs = 0;
        ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())));
        EXPECT_EQ(days, 365);
        // The key identifier is the SHA-1 of the public-key bits.
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
        unsigned char sha1[20];
        SHA1(ASN1_STRING_get0_data(bits), ASN1_STRING_length(bits), sha1);
        const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert.get());
        ASSERT_NE(skid, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)), ASN1_STRING_length(skid)),
                  std::string(reinterpret_cast<char*>(sha1), 20));
    }
    // Days are counted; a DSA key is refused.
    KeyPtr ec = LoadKey(GetPki().ec);
    const char* subject[] = {"2.5.4.3", "Short", nullptr};
    X509Ptr shortCert(QEL_X509Cer_CreateSelfSigned(ec.get(), "7", subject, 10));
    int days = 0, secs = 0;
    ASSERT_TRUE(shortCert);
    ASSERT_TRUE(
        ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(shortCert.get()), X509_get0_notAfter(shortCert.get())));
    EXPECT_EQ(days, 10);
    // More days than OpenSSL's time arithmetic takes are refused, not wrapped
    // into a negative period.
    EXPECT_EQ(QEL_X509Cer_CreateSelfSigned(ec.get(), "7", subject, 0x80000000u), nullptr);
    ERR_clear_error();
    std::string dsaPath = dir.File("dsa.key");
    OpensslOutput({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out",
                   dir.File("dsa.param")});
    OpensslOutput({"genpkey", "-paramfile", dir.File("dsa.param"), "-out", dsaPath});
    BioPtr dsaBio = MemBio(ReadFile(dsaPath));
    KeyPtr dsa(PEM_read_bio_PrivateKey(dsaBio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(dsa);
    Trace trace;
    EXPECT_EQ(QEL_X509Cer_CreateSelfSigned(dsa.get(), "1", subject, 0), nullptr);
    EXPECT_TRUE(trace.Has("nepodporovany typ klice"));
}

}  // namespace
