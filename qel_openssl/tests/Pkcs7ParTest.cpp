// PKCS#7 operations on descriptors: signing, verification with its codes,
// encryption and decryption against openssl smime, and inspection.
#include <gtest/gtest.h>

#include <cstring>

#include "Pkcs7TestSupport.h"
#include "qel_openssl/qel_pkcs7.h"

using namespace p7test;

namespace {

// Signs, verifies, encrypts, decrypts and inspects PKCS#7 structures through QelPar descriptors
// and holds the results against the openssl command line tool. Each test describes its inputs and
// outputs as files, memory buffers or objects, makes the call, then compares return code, output
// bytes and, for some refusals, the trace text. Data crosses in both directions: openssl checks or
// opens what the library wrote, and the library reads what openssl made. The certificates and keys
// come from GetPki and are shared by the tests, while the files a test writes go to its own
// temporary directory.
class Pkcs7ParTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GetPki(); }
    // gtest builds a new fixture object for each test, so two tests can both use a name such as
    // data.txt without meeting.
    tolvane_testing::TempDir tmp;
};

// The descriptor keeps a pointer into the caller's string, not a copy. The string must outlive the
// descriptor, so pass a named string and not a temporary.
QelPar FilePar(const std::string& path, int format) {
    return QelPar{const_cast<char*>(path.c_str()), 0, QEL_PAR_FILE | format};
}

TEST_F(Pkcs7ParTest, SignsIntoMemoryAndObjects) {
    const Pki& pki = GetPki();
    const std::string data = "signed through descriptors";
    // The key comes from a PKCS#12 file made by openssl, opened with its pass phrase.
    std::string p12 = tolvane_testing::ExportPkcs12(tmp.Path(), "signer", pki.rsa.pem, pki.rsa.key, "heslo", false);
    // This one descriptor serves all three signings below, so opening the key must not use up or
    // change the buffer.
    MemPar keyPar(p12, QEL_PAR_MEMORY | QEL_PAR_PKCS12);
    QelPar signer = FilePar(pki.rsa.pem, QEL_PAR_PEM);
    QelPar extra = FilePar(pki.root.pem, QEL_PAR_PEM);
    char pass[] = "heslo";

    MemPar in(data, QEL_PAR_MEMORY);
    MemPar out(QEL_PAR_MEMORY | QEL_PAR_DER);
    // The flags are 0, without PKCS7_DETACHED, so the content is embedded and openssl can verify
    // below without being given the data separately.
    ASSERT_EQ(
        QEL_PKCS7_Sign_QelPar(&out, &in, &signer, &keyPar, nullptr, pass, &extra, 0, EVP_sha256(), nullptr, nullptr),
        0);
    std::string sigPath = tmp.File("sig.der");
    WriteFile(sigPath, out.Bytes());
    auto r = tolvane_testing::Run(
        {"openssl", "smime", "-verify", "-binary", "-inform", "DER", "-in", sigPath, "-CAfile", pki.root.pem});
    // Exit code 0 covers both the signature and the chain up to the root in -CAfile; standard
    // output is the content recovered from the structure.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, data);
    // Both certificates are in the structure.
    std::string certs = OpensslOutput({"pkcs7", "-inform", "DER", "-in", sigPath, "-print_certs"});
    EXPECT_NE(certs.find("QEL RSA Signer"), std::string::npos);
    EXPECT_NE(certs.find("Test Root"), std::string::npos);

    // Into a kind-8 descriptor: the object itself.
    MemPar in2(data, QEL_PAR_MEMORY);
    QelPar obj{nullptr, 0, QEL_PAR_PKCS7};
    ASSERT_EQ(QEL_PKCS7_Sign_QelPar(&obj, &in2, &signer, &keyPar, nullptr, pass, nullptr, PKCS7_BINARY | PKCS7_DETACHED,
                                    EVP_sha256(), nullptr, nullptr),
              0);
    ASSERT_NE(obj.data, nullptr);
    EXPECT_EQ(obj.length, 8);
    // The close handed the object over instead of encoding it, so the test now owns it and this
    // pointer frees it.
    Pkcs7Ptr p7(static_cast<PKCS7*>(obj.data));
    EXPECT_TRUE(PKCS7_get_detached(p7.get()));

    // A wrong pass phrase fails at opening the key.
    Trace trace;
    char wrong[] = "spatne";
    MemPar in3(data, QEL_PAR_MEMORY);
    MemPar out3(QEL_PAR_MEMORY | QEL_PAR_DER);
    EXPECT_EQ(QEL_PKCS7_Sign_QelPar(&out3, &in3, &signer, &keyPar, nullptr, wrong, nullptr, 0, EVP_sha256(), nullptr,
                                    nullptr),
              -1);
    EXPECT_TRUE(trace.Has("funkce QEL_Param_EvpOpen")) << trace.Dump();
    // A failed signing leaves the output descriptor as it was, so the caller has nothing to free.
    EXPECT_EQ(out3.par.data, nullptr);
    // The OpenSSL error queue belongs to the thread, not to the test; the errors provoked here
    // would otherwise still be queued when the next test starts.
    ERR_clear_error();
}

TEST_F(Pkcs7ParTest, VerificationCodes) {
    const Pki& pki = GetPki();
    const std::string data = "verify me";
    std::string dataPath = tmp.File("data.txt");
    WriteFile(dataPath, data);
    std::string sigPath = tmp.File("sig.pem");
    // With -nodetach the signature carries its content, which is why the verify calls below get no
    // separate data.
    OpensslOutput({"smime", "-sign", "-binary", "-nodetach", "-in", dataPath, "-signer", pki.ec.pem, "-inkey",
                   pki.ec.key, "-outform", "PEM", "-out", sigPath});
    QelPar sig = FilePar(sigPath, QEL_PAR_PEM);
    QelPar trusted = FilePar(pki.root.pem, QEL_PAR_PEM);

    MemPar content(QEL_PAR_MEMORY);
    MemPar signers(QEL_PAR_MEMORY | QEL_PAR_PEM);
    ASSERT_EQ(QEL_PKCS7_Verify_QelPar2(&content, &signers, &sig, nullptr, &trusted, nullptr, 0, nullptr), 0);
    EXPECT_EQ(content.Bytes(), data);
    EXPECT_EQ(OpensslOutput({"x509", "-outform", "DER"}, signers.Bytes()), pki.ec.der);

    // Tampered content: -2, and the signer output receives an empty list.
    std::string pem = ReadFile(sigPath);
    // The content can be found as plain text only in DER, because PEM is base64. Swapping one byte
    // for another keeps every length field right, so the structure still decodes and only the
    // digest is wrong: the result is -2, not the -4 of undecodable input.
    std::string der = OpensslOutput({"pkcs7", "-outform", "DER"}, pem);
    size_t at = der.find("verify me");
    ASSERT_NE(at, std::string::npos);
    der[at] = 'V';
    MemPar bad(der, QEL_PAR_MEMORY | QEL_PAR_DER);
    MemPar signers2(QEL_PAR_MEMORY | QEL_PAR_PEM);
    EXPECT_EQ(QEL_PKCS7_Verify_QelPar2(nullptr, &signers2, &bad, nullptr, &trusted, nullptr, 0, nullptr), -2);
    EXPECT_EQ(signers2.Bytes(), "");
    // A chain to another root: -3.
    QelPar other = FilePar(pki.otherRoot.pem, QEL_PAR_PEM);
    // The signature itself is intact here, so the result comes from the chain alone.
    EXPECT_EQ(QEL_PKCS7_Verify_QelPar2(nullptr, nullptr, &sig, nullptr, &other, nullptr, 0, nullptr), -3);
    // An undecodable input: -4; no trusted certificates: -5 (before anything is verified).
    MemPar garbage(std::string("not a pkcs7"), QEL_PAR_MEMORY | QEL_PAR_DER);
    Trace trace;
    EXPECT_EQ(QEL_PKCS7_Verify_QelPar2(nullptr, nullptr, &garbage, nullptr, &trusted, nullptr, 0, nullptr), -4);
    EXPECT_EQ(QEL_PKCS7_Verify_QelPar2(nullptr, nullptr, &sig, nullptr, nullptr, nullptr, 0, nullptr), -5);
    EXPECT_TRUE(trace.Has("parametr funkce 'cacerts'"));
    // The plain form turns every failure into -1.
    EXPECT_EQ(QEL_PKCS7_Verify_QelPar(nullptr, nullptr, &garbage, nullptr, &trusted, nullptr, 0, nullptr), -1);
    EXPECT_EQ(QEL_PKCS7_Verify_QelPar(nullptr, nullptr, &sig, nullptr, nullptr, nullptr, 0, nullptr), -1);
    EXPECT_EQ(QEL_PKCS7_Verify_QelPar(nullptr, nullptr, &sig, nullptr, &trusted, nullptr, 0, nullptr), 0);
    ERR_clear_error();
}

TEST_F(Pkcs7ParTest, EnvelopesInteroperateWithOpenssl) {
    const Pki& pki = GetPki();
    // The final line feed matters: a translation of line ends to CRLF on either side would make
    // the comparisons fail.
    const std::string secret = "tajna zprava\n";
    std::string envPath = tmp.File("env.pem");
    MemPar in(secret, QEL_PAR_MEMORY);
    QelPar recipients = FilePar(pki.rsa.pem, QEL_PAR_PEM);
    QelPar out = FilePar(envPath, QEL_PAR_PEM);
    ASSERT_EQ(QEL_PKCS7_Encrypt_QelPar(&out, &in, &recipients, 0), 0);
    auto r = tolvane_testing::Run({"openssl", "smime", "-decrypt", "-binary", "-inform", "PEM", "-in", envPath,
                                   "-recip", pki.rsa.pem, "-inkey", pki.rsa.key});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, secret);
    // The encrypt call takes no cipher argument, so this pins the one it picks by itself.
    EXPECT_NE(OpensslOutput({"asn1parse", "-in", envPath}).find("des-ede3-cbc"), std::string::npos);

    // openssl's envelope opened by us.
    std::string theirs =
        OpensslOutput({"smime", "-encrypt", "-binary", "-aes256", "-outform", "DER", pki.rsa.pem}, secret);
    MemPar envIn(theirs, QEL_PAR_MEMORY | QEL_PAR_DER);
    QelPar cert = FilePar(pki.rsa.pem, QEL_PAR_PEM);
    QelPar key = FilePar(pki.rsa.key, QEL_PAR_PEM);
    MemPar plain(QEL_PAR_MEMORY);
    // This envelope uses AES-256 and not the triple DES that the library writes, so the cipher has
    // to be taken from the envelope.
    ASSERT_EQ(QEL_PKCS7_Decrypt_QelPar(&plain, &envIn, &cert, &key, nullptr, nullptr, 0), 0);
    EXPECT_EQ(plain.Bytes(), secret);

    // The wrong recipient fails; the output keeps what it held.
    QelPar ecCert = FilePar(pki.ec.pem, QEL_PAR_PEM);
    QelPar ecKey = FilePar(pki.ec.key, QEL_PAR_PEM);
    MemPar none(std::string("kept"), QEL_PAR_MEMORY);
    EXPECT_EQ(QEL_PKCS7_Decrypt_QelPar(&none, &envIn, &ecCert, &ecKey, nullptr, nullptr, 0), -1);
    EXPECT_EQ(none.Bytes(), "kept");

    // Only PEM and DER outputs.
    Trace trace;
    MemPar in2(secret, QEL_PAR_MEMORY);
    MemPar p12out(std::string("kept"), QEL_PAR_MEMORY | QEL_PAR_PKCS12);
    EXPECT_EQ(QEL_PKCS7_Encrypt_QelPar(&p12out, &in2, &recipients, 0), -1);
    EXPECT_TRUE(trace.Has("typ parametru funkce 'out'")) << trace.Dump();
    EXPECT_EQ(p12out.Bytes(), "kept");
    ERR_clear_error();
}

// Inspection of a signedData with two signers and of an envelope.
TEST_F(Pkcs7ParTest, InspectsSignersAndRecipients) {
    const Pki& pki = GetPki();
    std::string dataPath = tmp.File("data.txt");
    WriteFile(dataPath, "two signers");
    std::string two =
        OpensslOutput({"smime", "-sign", "-binary", "-nodetach", "-in", dataPath, "-signer", pki.ec.pem, "-inkey",
                       pki.ec.key, "-signer", pki.rsa.pem, "-inkey", pki.rsa.key, "-outform", "DER"});
    MemPar p7(two, QEL_PAR_MEMORY | QEL_PAR_DER);

    int type = 0, index = -1;
    EXPECT_EQ(QEL_PKCS7_GetInfo_QelPar(&p7, nullptr, nullptr, nullptr, nullptr, &type), 0);
    EXPECT_EQ(type, NID_pkcs7_signed);
    // The index works both ways: it goes in as a zero-based position and comes back as the number
    // of infos. Position -1 is refused, yet the count of 2 is still stored.
    EXPECT_EQ(QEL_PKCS7_GetInfo_QelPar(&p7, nullptr, nullptr, nullptr, &index, nullptr), -1);
    EXPECT_EQ(index, 2);
    // With two signers the valid positions are 0 and 1, so 2 is the first one past the end.
    index = 2;
    EXPECT_EQ(QEL_PKCS7_GetInfo_QelPar(&p7, nullptr, nullptr, nullptr, &index, nullptr), -1);
    ERR_clear_error();

    // Find the EC signer (serial 0x01F4) and read its serial in every format.
    int ecIndex = -1;
    // DER sorts the elements of a SET OF by their encoding, so the order of the -signer options
    // does not tell which position the EC signer has.
    for (int i = 0; i < 2; i++) {
        MemPar dec(QEL_PAR_MEMORY | QEL_PAR_DECIMAL);
        // Set before each call, since the previous one replaced the position with the count.
        index = i;
        ASSERT_EQ(QEL_PKCS7_GetInfo_QelPar(&p7, nullptr, &dec, nullptr, &index, nullptr), 0);
        EXPECT_EQ(index, 2);
        if (dec.Bytes() == std::string("500\0", 4))
            ecIndex = i;
    }
    ASSERT_GE(ecIndex, 0);
    // The serial 0x01F4 is 1 * 256 + 244 = 500. Both text forms count their terminating zero,
    // giving 5 bytes for hex and 4 for decimal; raw is the two value bytes alone, and DER puts tag
    // 02 and length 02 before them. The explicit string lengths keep the zero bytes in the
    // comparison.
    struct Case {
        int format;
        std::string expected;
    } cases[] = {
        {QEL_PAR_TEXT, std::string("01F4\0", 5)},
        {QEL_PAR_RAW, std::string("\x01\xF4", 2)},
        {QEL_PAR_DECIMAL, std::string("500\0", 4)},
        {QEL_PAR_DER, std::string("\x02\x02\x01\xF4", 4)},
    };
    for (const Case& c : cases) {
        MemPar serial(QEL_PAR_MEMORY | c.format);
        index = ecIndex;
        ASSERT_EQ(QEL_PKCS7_GetInfo_QelPar(&p7, nullptr, &serial, nullptr, &index, nullptr), 0) << c.format;
        EXPECT_EQ(serial.Bytes(), c.expected) << c.format;
    }
    MemPar issuer(QEL_PAR_MEMORY | QEL_PAR_TEXT);
    MemPar issuerDer(QEL_PAR_MEMORY | QEL_PAR_DER);
    MemPar subject(QEL_PAR_MEMORY | QEL_PAR_TEXT);
    index = ecIndex;
    // A signer info names its certificate by issuer and serial only, so the subject has to come
    // from the certificates embedded in the structure.
    ASSERT_EQ(QEL_PKCS7_GetInfo_QelPar(&p7, &issuer, nullptr, &subject, &index, nullptr), 0);
    index = ecIndex;
    ASSERT_EQ(QEL_PKCS7_GetInfo_QelPar(&p7, &issuerDer, nullptr, nullptr, &index, nullptr), 0);
    std::string issuerText = OpensslOutput({"x509", "-in", pki.ec.pem, "-noout", "-issuer", "-nameopt", "compat"});
    // Cuts the 7 characters of "issuer=" and the final newline: "issuer=/CN=A" plus newline is 13
    // long, and 13 - 8 leaves the 5 of "/CN=A". The descriptor's text also ends in a zero byte.
    // The subject below loses 8 + 1 characters in the same way.
    EXPECT_EQ(issuer.Bytes(), issuerText.substr(7, issuerText.size() - 8) + std::string(1, '\0'));
    std::string subjectText = OpensslOutput({"x509", "-in", pki.ec.pem, "-noout", "-subject", "-nameopt", "compat"});
    EXPECT_EQ(subject.Bytes(), subjectText.substr(8, subjectText.size() - 9) + std::string(1, '\0'));
    EXPECT_NE(OpensslOutput({"asn1parse", "-inform", "DER"}, issuerDer.Bytes()).find("Test Root"), std::string::npos);
    MemPar badFormat(QEL_PAR_MEMORY | QEL_PAR_RAW);
    index = ecIndex;
    // Raw form is accepted for a serial, as above, but refused for a name.
    EXPECT_EQ(QEL_PKCS7_GetInfo_QelPar(&p7, &badFormat, nullptr, nullptr, &index, nullptr), -1);

    // An envelope: recipient infos, no subject candidates.
    std::string env = OpensslOutput({"smime", "-encrypt", "-binary", "-outform", "DER", pki.rsa.pem}, "x");
    MemPar envPar(env, QEL_PAR_MEMORY | QEL_PAR_DER);
    MemPar serial(QEL_PAR_MEMORY | QEL_PAR_RAW);
    MemPar noSubject(QEL_PAR_MEMORY | QEL_PAR_TEXT);
    index = 0;
    ASSERT_EQ(QEL_PKCS7_GetInfo_QelPar(&envPar, nullptr, &serial, &noSubject, &index, &type), 0);
    EXPECT_EQ(type, NID_pkcs7_enveloped);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(serial.Bytes(), std::string("\x0A", 1));
    // The call succeeds although a subject was asked for, and not even a terminating zero is
    // written.
    EXPECT_EQ(noSubject.Bytes(), "");
}

}  // namespace
