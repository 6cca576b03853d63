// PKCS#7 signedData: our signatures checked by openssl smime/cms -verify,
// openssl's signatures checked by ours (with the failure codes), unsigned
// attributes in stored order (openssl asn1parse), the size estimate against
// real sizes, and signatures made elsewhere.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/objects.h>
#include <openssl/sha.h>

#include "Pkcs7TestSupport.h"
#include "qel_openssl/qel_pkcs7.h"
#include "qel_openssl/qel_x509cer.h"

using namespace p7test;

namespace {

// Checks the layer's PKCS#7 signing, verifying, size estimate and encoding against OpenSSL, both
// its command-line tool and its library. Structures come either from Sign or from the openssl
// command. Der and FromDer carry them between bytes and objects, and the results are compared as
// exit codes, return codes or exact bytes. Certificates and keys come from one shared PKI, while
// written files go to the fixture's temporary directory. A Trace must be alive before a failing
// call for its error text to be found afterwards.
class Pkcs7Test : public ::testing::Test {
protected:
    // The first GetPki call also starts the crypto layer, so startup is done before a test body
    // runs. Later calls return the same static object.
    static void SetUpTestSuite() { GetPki(); }
    tolvane_testing::TempDir tmp;

    // The file name is the same on each call, so a test has one data file at a time.
    std::string DataFile(const std::string& data) {
        std::string path = tmp.File("data.bin");
        WriteFile(path, data);
        return path;
    }
};

// Encodes through the layer's own writer instead of i2d_PKCS7, because the two order unsigned
// attributes differently. A null result becomes an empty string, which no valid structure encodes
// to, so a failed encoding shows up as a mismatch.
std::string Der(const PKCS7* p7) {
    size_t n = 0;
    BytesPtr der(QEL_Simple_i2d_PKCS7(p7, &n));
    return der ? std::string(reinterpret_cast<char*>(der.get()), n) : std::string();
}

// d2i_PKCS7 moves the pointer it is given, hence the separate p. Undecodable bytes give an empty
// owner, which callers must check or hand on as null.
Pkcs7Ptr FromDer(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// An attribute with one UTF8String value.
X509_ATTRIBUTE* TextAttr(const char* oid, const char* text) {
    qelssl::Owner<ASN1_UTF8STRING> s(ASN1_UTF8STRING_new());
    // A length of -1 makes OpenSSL measure the text with strlen, so the text cannot contain a zero
    // byte.
    ASN1_STRING_set(s.get(), text, -1);
    // The second argument 1 accepts only dotted numbers, so a string is never looked up as an
    // object name.
    qelssl::Owner<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
    // The attribute gets its own copies of the object and the text, so both owners may free theirs
    // on return. The caller owns the attribute.
    return X509_ATTRIBUTE_create_by_OBJ(nullptr, obj.get(), V_ASN1_UTF8STRING, ASN1_STRING_get0_data(s.get()),
                                        ASN1_STRING_length(s.get()));
}

// An empty input gives a stack with no entries, which is not the same as passing null: an empty
// unsigned list still adds its block to the estimated size.
AttrsPtr Attrs(const std::vector<std::pair<const char*, const char*>>& list) {
    AttrsPtr attrs(sk_X509_ATTRIBUTE_new_null());
    for (const auto& a : list)
        sk_X509_ATTRIBUTE_push(attrs.get(), TextAttr(a.first, a.second));
    return attrs;
}

// The certificate and key owners are temporaries that live just until the signing call returns, so
// the structure can rely later only on references of its own. Null lists mean no extra
// certificates or attributes, and a failed signing gives an empty owner.
Pkcs7Ptr Sign(const PkiCert& signer, const std::string& data, int flags, STACK_OF(X509) * certs = nullptr,
              STACK_OF(X509_ATTRIBUTE) * sattrs = nullptr, STACK_OF(X509_ATTRIBUTE) * uattrs = nullptr,
              const EVP_MD* md = EVP_sha256()) {
    BioPtr in = MemBio(data);
    return Pkcs7Ptr(
        QEL_PKCS7_Sign(LoadCert(signer).get(), LoadKey(signer).get(), certs, in.get(), flags, md, sattrs, uattrs));
}

// Our signatures pass openssl smime -verify / cms -verify over a table of
// keys and flags.
TEST_F(Pkcs7Test, OurSignaturesVerifyWithOpenssl) {
    const Pki& pki = GetPki();
    const std::string data = "line one\nline two\n";
    std::string dataPath = DataFile(data);
    struct Case {
        const char* name;
        const PkiCert* signer;
        int flags;
    } cases[] = {
        {"EC, flags 0", &pki.ec, 0},
        {"RSA, flags 0", &pki.rsa, 0},
        {"EC detached", &pki.ec, PKCS7_BINARY | PKCS7_DETACHED},
        {"RSA no attributes", &pki.rsa, PKCS7_BINARY | PKCS7_NOATTR},
        {"EC no capabilities", &pki.ec, PKCS7_BINARY | PKCS7_NOSMIMECAP},
        {"EC no certificates", &pki.ec, PKCS7_BINARY | PKCS7_NOCERTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the default attributes, extra signed ones would lack the
        // content type that cms -verify requires.
        AttrsPtr sattrs = Attrs({{"1.2.3.4.1", "signed extra"}});
        if (c.flags & PKCS7_NOATTR)
            sattrs.reset(sk_X509_ATTRIBUTE_new_null());
        AttrsPtr uattrs = Attrs({{"1.2.3.4.2", "unsigned extra"}});
        Pkcs7Ptr p7 = Sign(*c.signer, data, c.flags, nullptr, sattrs.get(), uattrs.get());
        ASSERT_TRUE(p7);
        std::string path = tmp.File("sig.der");
        WriteFile(path, Der(p7.get()));
        for (const char* tool : {"smime", "cms"}) {
            // With -binary the tools do not translate line ends, so the bare newlines in the data
            // can be compared byte for byte.
            std::vector<std::string> args{"openssl", tool,  "-verify", "-binary", "-inform",
                                          "DER",     "-in", path,      "-CAfile", pki.root.pem};
            // A detached structure holds no content, so the tool needs the data file to compute
            // the digest. It still writes the verified content to its output, so the comparison
            // with data holds for this case too.
            if (c.flags & PKCS7_DETACHED)
                args.insert(args.end(), {"-content", dataPath});
            // Without certificates the structure names its signer only by issuer and serial
            // number. The tool has to find the matching certificate in this file before it can
            // check the signature.
            if (c.flags & PKCS7_NOCERTS)
                args.insert(args.end(), {"-certfile", c.signer->pem});
            auto r = tolvane_testing::Run(args);
            EXPECT_EQ(r.exitCode, 0) << tool << ": " << r.err;
            EXPECT_EQ(r.out, data) << tool;  // flags 0 sign binary: the line ends stay
        }
        std::string parsed = OpensslOutput({"asn1parse", "-inform", "DER", "-in", path});
        // The colon matters: asn1parse prints values after a colon, and "unsigned extra" itself
        // contains "signed extra". Without it the unsigned attribute would satisfy the search even
        // when PKCS7_NOATTR left the signed one out.
        EXPECT_EQ(parsed.find(":signed extra") != std::string::npos, !(c.flags & PKCS7_NOATTR));
        EXPECT_NE(parsed.find("unsigned extra"), std::string::npos);
        // Capabilities are themselves a signed attribute, so either flag removes them. They are
        // expected for flags 0, the detached case and the case without certificates.
        EXPECT_EQ(parsed.find("S/MIME Capabilities") != std::string::npos,
                  !(c.flags & (PKCS7_NOATTR | PKCS7_NOSMIMECAP)));
    }
}

// Both attributes encode to the same length and first differ in the last byte of the identifier,
// 06 for B and 05 for A. Sorting by encoded bytes therefore puts A first, so B before A can only
// come from the stored order.
TEST_F(Pkcs7Test, UnsignedAttributesKeepStoredOrder) {
    const Pki& pki = GetPki();
    // B is stored before A; as a SET OF, A's encoding would come first.
    AttrsPtr uattrs = Attrs({{"1.2.3.4.6", "attribute B"}, {"1.2.3.4.5", "attribute A"}});
    Pkcs7Ptr p7 = Sign(pki.ec, "data", 0, nullptr, nullptr, uattrs.get());
    ASSERT_TRUE(p7);
    std::string ours = Der(p7.get());
    std::string parsed = OpensslOutput({"asn1parse", "-inform", "DER"}, ours);
    ASSERT_NE(parsed.find("attribute B"), std::string::npos);
    EXPECT_LT(parsed.find("attribute B"), parsed.find("attribute A")) << parsed;

    // OpenSSL's own encoder sorts them; ours does not.
    unsigned char* sorted = nullptr;
    // With a null output pointer OpenSSL allocates the buffer, which sortedOwner then frees. The
    // bytes are copied into theirs before that.
    int n = i2d_PKCS7(p7.get(), &sorted);
    qelssl::OpensslBytes sortedOwner(sorted);
    std::string theirs(reinterpret_cast<char*>(sorted), n);
    sortedOwner.reset();
    EXPECT_GT(theirs.find("attribute B"), theirs.find("attribute A"));

    // The signature stays valid, and decoding with our template keeps the order.
    std::string path = tmp.File("ordered.der");
    WriteFile(path, ours);
    // Unsigned attributes lie outside the signed bytes, so their order cannot change the verdict.
    auto r = tolvane_testing::Run(
        {"openssl", "smime", "-verify", "-binary", "-inform", "DER", "-in", path, "-CAfile", pki.root.pem});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ours.data());
    qelssl::Owner<QEL_PKCS7_SIGNED> mine(d2i_QEL_PKCS7_SIGNED(nullptr, &p, static_cast<long>(ours.size())));
    ASSERT_NE(mine, nullptr);
    {
        unsigned char* direct = nullptr;
        // Decoding and encoding again must give back the same bytes, which shows that neither
        // direction of the template sorts the attributes.
        int k = i2d_QEL_PKCS7_SIGNED(mine.get(), &direct);
        qelssl::OpensslBytes directOwner(direct);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(direct), k), ours) << "decoded";
    }
    // Duplicating must not reorder the attributes either, so the copy is encoded and compared with
    // the first encoding.
    qelssl::Owner<QEL_PKCS7_SIGNED> copy(QEL_PKCS7_SIGNED_dup(mine.get()));
    ASSERT_NE(copy, nullptr);
    unsigned char* again = nullptr;
    int m = i2d_QEL_PKCS7_SIGNED(copy.get(), &again);
    qelssl::OpensslBytes againOwner(again);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again), m), ours);
    againOwner.reset();
    copy.reset();
    mine.reset();

    // PEM through the same encoder.
    char* pem = nullptr;
    ASSERT_EQ(QEL_PKCS7_Int2PEM(p7.get(), &pem), 0);
    TextPtr pemOwner(pem);
    // asn1parse reads PEM by default and lists the elements as they lie in the input, without
    // building and encoding a structure again.
    std::string pemParsed = OpensslOutput({"asn1parse"}, pem);  // openssl pkcs7 would re-sort them
    EXPECT_LT(pemParsed.find("attribute B"), pemParsed.find("attribute A"));
    unsigned char* der = nullptr;
    long length = 0;
    PKCS7* decoded = nullptr;
    // One call fills three outputs: the DER buffer, its length and the decoded structure. The
    // caller frees the buffer and the structure separately.
    ASSERT_EQ(QEL_PKCS7_PEM2DER(pem, &der, &length, &decoded), 0);
    BytesPtr derOwner(der);
    Pkcs7Ptr decodedOwner(decoded);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der), length), ours);
    // The buffer has a zero byte just past the reported length, and that byte is not counted in
    // length.
    EXPECT_EQ(der[length], 0);
}

TEST_F(Pkcs7Test, TemplateRefusesOtherContentTypes) {
    const Pki& pki = GetPki();
    // Encrypting gives envelopedData, a valid PKCS#7 structure that is not signedData. A refusal
    // below is therefore about the content type and not about damaged bytes.
    std::string env = OpensslOutput({"smime", "-encrypt", "-binary", "-outform", "DER", pki.rsa.pem}, "secret");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(env.data());
    EXPECT_EQ(d2i_QEL_PKCS7_SIGNED(nullptr, &p, static_cast<long>(env.size())), nullptr);
    Pkcs7Ptr envelope = FromDer(env);
    ASSERT_TRUE(envelope);
    // A null output asks for the length only, so a result of zero or less is the refusal itself
    // and nothing is written.
    EXPECT_LE(i2d_QEL_PKCS7_SIGNED(envelope.get(), nullptr), 0);
    // The layer's writers fall back to OpenSSL's encoder for such types.
    EXPECT_EQ(Der(envelope.get()), env);
    ERR_clear_error();
}

TEST_F(Pkcs7Test, OpensslSignaturesAndFailureCodes) {
    const Pki& pki = GetPki();
    const std::string data = "hello world, signed by openssl";
    std::string dataPath = DataFile(data);
    // With -nodetach the content sits in the structure as plain bytes, so the tampering below can
    // find it by a text search.
    std::string der = OpensslOutput({"smime", "-sign", "-binary", "-nodetach", "-in", dataPath, "-signer", pki.ec.pem,
                                     "-inkey", pki.ec.key, "-outform", "DER"});
    CertsPtr trusted = CertList({&pki.root});

    Pkcs7Ptr p7 = FromDer(der);
    BioPtr out(BIO_new(BIO_s_mem()));
    CertsPtr signers(sk_X509_new_null());
    // No separate certificates are passed, so the signer's certificate has to come from the
    // structure, where openssl put it.
    ASSERT_EQ(QEL_PKCS7_Verify(out.get(), signers.get(), p7.get(), nullptr, trusted.get(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(BioBytes(out.get()), data);
    ASSERT_EQ(sk_X509_num(signers.get()), 1);
    EXPECT_EQ(CertDer(sk_X509_value(signers.get(), 0)), pki.ec.der);

    // Tampered content with a good chain: -2.
    std::string tampered = der;
    size_t at = tampered.find("hello world");
    ASSERT_NE(at, std::string::npos);
    // Replacing one byte by another leaves every DER length correct. The structure still decodes,
    // and only the digest of the content stops matching.
    tampered[at] = 'j';
    EXPECT_EQ(QEL_PKCS7_Verify(nullptr, nullptr, FromDer(tampered).get(), nullptr, trusted.get(), nullptr, 0, nullptr),
              QEL_PKCS7_VERIFY_INVALID);
    // The signer's root is not among the trusted certificates: -3.
    CertsPtr otherRoot = CertList({&pki.otherRoot});
    EXPECT_EQ(QEL_PKCS7_Verify(nullptr, nullptr, p7.get(), nullptr, otherRoot.get(), nullptr, 0, nullptr),
              QEL_PKCS7_VERIFY_CHAIN);
    // An expired signer: -3 as well.
    std::string old = OpensslOutput({"smime", "-sign", "-binary", "-nodetach", "-in", dataPath, "-signer",
                                     pki.expired.pem, "-inkey", pki.expired.key, "-outform", "DER"});
    // This signer is issued by the trusted root, so its end date in 2021 is what breaks the chain,
    // not a missing issuer.
    EXPECT_EQ(QEL_PKCS7_Verify(nullptr, nullptr, FromDer(old).get(), nullptr, trusted.get(), nullptr, 0, nullptr),
              QEL_PKCS7_VERIFY_CHAIN);
    // No trusted certificates without PKCS7_NOVERIFY: -5; with it the signature alone counts.
    Trace trace;
    EXPECT_EQ(QEL_PKCS7_Verify(nullptr, nullptr, p7.get(), nullptr, nullptr, nullptr, 0, nullptr),
              QEL_PKCS7_VERIFY_ARGS);
    EXPECT_TRUE(trace.Has("parametr funkce 'cacerts'")) << trace.Dump();
    // PKCS7_NOVERIFY drops the chain check, so null trusted certificates are acceptable here. The
    // digest and signature are still checked, as the tampered copy below shows.
    EXPECT_EQ(QEL_PKCS7_Verify(nullptr, nullptr, p7.get(), nullptr, nullptr, nullptr, PKCS7_NOVERIFY, nullptr), 0);
    EXPECT_EQ(
        QEL_PKCS7_Verify(nullptr, nullptr, FromDer(tampered).get(), nullptr, nullptr, nullptr, PKCS7_NOVERIFY, nullptr),
        QEL_PKCS7_VERIFY_INVALID);
    // Unknown verification parameters: -1.
    EXPECT_EQ(QEL_PKCS7_Verify(nullptr, nullptr, p7.get(), nullptr, trusted.get(), nullptr, 0, "no such set"), -1);
    ERR_clear_error();

    // A detached openssl signature with the content given separately.
    std::string detached = OpensslOutput({"smime", "-sign", "-binary", "-in", dataPath, "-signer", pki.rsa.pem,
                                          "-inkey", pki.rsa.key, "-outform", "DER"});
    BioPtr content = MemBio(data);
    EXPECT_EQ(
        QEL_PKCS7_Verify(nullptr, nullptr, FromDer(detached).get(), content.get(), trusted.get(), nullptr, 0, nullptr),
        0);
    // One extra byte changes the digest while the chain stays good, so the result is an invalid
    // signature and not a chain error.
    const std::string changed = data + "!";
    BioPtr wrong = MemBio(changed);
    EXPECT_EQ(
        QEL_PKCS7_Verify(nullptr, nullptr, FromDer(detached).get(), wrong.get(), trusted.get(), nullptr, 0, nullptr),
        QEL_PKCS7_VERIFY_INVALID);
    ERR_clear_error();
}

// A signer under an intermediate CA. The intermediate travels in the
// structure or in the trusted list; either way the chain holds, so a
// tampered content is -2 (an invalid signature), never -3, and openssl
// smime -verify agrees that the chain is good.
TEST_F(Pkcs7Test, IntermediateCaInStructureOrTrustedList) {
    const Pki& pki = GetPki();
    const std::string data = "signed below an intermediate";
    std::string dataPath = DataFile(data);
    // Takes the bytes by value, so the caller's der stays untouched for openssl's own verdict
    // later. If the text were not found the copy would come back unchanged, which is why each case
    // first asserts that it is present.
    auto tamper = [](std::string der) {
        size_t at = der.find("signed below");
        if (at != std::string::npos)
            der[at] = 'S';
        return der;
    };
    struct Case {
        const char* name;
        bool carried;  // the intermediate is in the structure
        std::vector<const PkiCert*> trusted;
        // In the last two rows both results are the chain code, so a broken chain is reported even
        // when the content is tampered as well.
        int good, tampered;
    } cases[] = {
        {"carried, root trusted", true, {&pki.root}, 0, QEL_PKCS7_VERIFY_INVALID},
        {"trusted list holds the intermediate", false, {&pki.root, &pki.inter}, 0, QEL_PKCS7_VERIFY_INVALID},
        {"carried, another root trusted", true, {&pki.otherRoot}, QEL_PKCS7_VERIFY_CHAIN, QEL_PKCS7_VERIFY_CHAIN},
        {"intermediate nowhere", false, {&pki.root}, QEL_PKCS7_VERIFY_CHAIN, QEL_PKCS7_VERIFY_CHAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"smime",   "-sign",      "-binary", "-nodetach",  "-in",      dataPath,
                                      "-signer", pki.deep.pem, "-inkey",  pki.deep.key, "-outform", "DER"};
        if (c.carried)
            args.insert(args.end(), {"-certfile", pki.inter.pem});
        std::string der = OpensslOutput(args);
        ASSERT_NE(der.find("signed below"), std::string::npos);
        CertsPtr trusted = CertList(c.trusted);
        EXPECT_EQ(QEL_PKCS7_Verify(nullptr, nullptr, FromDer(der).get(), nullptr, trusted.get(), nullptr, 0, nullptr),
                  c.good);
        EXPECT_EQ(
            QEL_PKCS7_Verify(nullptr, nullptr, FromDer(tamper(der)).get(), nullptr, trusted.get(), nullptr, 0, nullptr),
            c.tampered);
        // openssl's verdict on the untampered signature.
        std::string sigPath = tmp.File("deep.der");
        std::string caPath = tmp.File("ca.pem");
        std::string ca;
        // A CA file may hold several PEM certificates one after another. For the second row it
        // holds the root followed by the intermediate, matching the trusted list given to our
        // verifier.
        for (const PkiCert* t : c.trusted)
            ca += ReadFile(t->pem);
        WriteFile(sigPath, der);
        WriteFile(caPath, ca);
        auto r = tolvane_testing::Run({"openssl", "smime", "-verify", "-binary", "-inform", "DER", "-in", sigPath,
                                       "-CAfile", caPath, "-out", "/dev/null"});
        // Only good or bad is compared, because the tool's exit codes do not correspond to our
        // return codes.
        EXPECT_EQ(r.exitCode == 0, c.good == 0) << r.err;
    }
    ERR_clear_error();
}

// A signer of the given key type and size: a fresh key with a self-signed
// certificate.
struct Signer {
    std::string name;
    X509Ptr cert;
    KeyPtr key;
};

Signer MakeSigner(const char* type, const char* curve, size_t bits) {
    // EVP_PKEY_Q_keygen is variadic and reads a size_t for RSA but a string for EC, so bits must
    // stay a size_t. A curve, when given, wins and bits is ignored.
    EVP_PKEY* key =
        curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits);
    if (!key)
        throw std::runtime_error("key generation failed");
    // The subject is a list of identifier and value pairs ended by a null pointer.
    const char* subject[] = {"2.5.4.3", "QEL Size Signer", nullptr};
    // Each signer info repeats the issuer name and serial number, so a long serial makes the
    // structure larger and the estimate has to count it.
    X509Ptr cert(QEL_X509Cer_CreateSelfSigned(key, "0x7FFFFFFFFFFFFFFFFF", subject, 0));
    if (!cert)
        throw std::runtime_error("certificate failed");
    return Signer{std::string(type) + " " + (curve ? curve : std::to_string(bits)), std::move(cert), KeyPtr(key)};
}

// The estimate is never below the real size, over key types and sizes,
// flags, data sizes (one- to three-byte lengths), data that the text
// conversion shrinks, and extra attributes and certificates.
TEST_F(Pkcs7Test, SizeEstimateIsNeverBelowRealSize) {
    const Pki& pki = GetPki();
    // The three sizes cross steps in the DER length field: 5 is the single byte 05, 300 is 82 01
    // 2C, and 70000 is 83 01 11 70. An estimate that ignored the growing field would fall short.
    const std::string small = "short";
    const std::string medium(300, 'm');
    const std::string large(70000, 'x');
    // Carriage returns before a line end, and a run of them longer than
    // OpenSSL's line buffer: the text conversion drops them, a binary
    // signer keeps them.
    const std::string returns = std::string(3000, '\r') + "a\r\r\r\nb  \r\r\n";
    CertsPtr extra = CertList({&pki.root, &pki.otherRoot});
    AttrsPtr sattrs = Attrs({{"1.2.3.4.1", "signed"}});
    AttrsPtr uattrs = Attrs({{"1.2.3.4.2", "unsigned one"}, {"1.2.3.4.3", "unsigned two"}});
    struct Case {
        int flags;
        const std::string* data;
        bool extras;  // extra signed and unsigned attributes and certificates
    } cases[] = {
        {0, &small, false},
        {0, &large, true},
        {0, &returns, false},
        {PKCS7_BINARY, &medium, false},
        {PKCS7_BINARY, &large, false},
        {PKCS7_BINARY, &returns, false},
        {PKCS7_TEXT, &returns, false},
        {PKCS7_BINARY | PKCS7_DETACHED, &medium, true},
        {PKCS7_BINARY | PKCS7_NOATTR, &small, false},
        {PKCS7_BINARY | PKCS7_NOATTR, &medium, true},
        {PKCS7_BINARY | PKCS7_NOSMIMECAP, &small, true},
        {PKCS7_BINARY | PKCS7_NOCERTS, &medium, true},
        {PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR | PKCS7_NOCERTS, &small, true},
    };
    std::vector<Signer> signers;
    signers.push_back(Signer{"EC P-256 (issued)", LoadCert(pki.ec), LoadKey(pki.ec)});
    signers.push_back(Signer{"RSA 2048 (issued)", LoadCert(pki.rsa), LoadKey(pki.rsa)});
    // Key size sets signature size: RSA 1024 gives 128 bytes and RSA 1536 gives 192.
    signers.push_back(MakeSigner("RSA", nullptr, 1024));
    signers.push_back(MakeSigner("RSA", nullptr, 1536));
    signers.push_back(MakeSigner("EC", "P-384", 0));
    signers.push_back(MakeSigner("EC", "P-521", 0));
    for (const Signer& signer : signers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(signer.name + " flags " + std::to_string(c.flags) + " data " + std::to_string(c.data->size()) +
                         (c.extras ? " with extras" : ""));
            STACK_OF(X509_ATTRIBUTE)* s = c.extras ? sattrs.get() : nullptr;
            STACK_OF(X509_ATTRIBUTE)* u = c.extras ? uattrs.get() : nullptr;
            STACK_OF(X509)* certs = c.extras ? extra.get() : nullptr;
            BioPtr in = MemBio(*c.data);
            long estimate = QEL_PKCS7_GetSignSize(signer.cert.get(), signer.key.get(), certs, in.get(), c.flags,
                                                  EVP_sha256(), s, u);
            // Signing gets a fresh BIO because reading a memory BIO drains it.
            BioPtr in2 = MemBio(*c.data);
            Pkcs7Ptr p7(
                QEL_PKCS7_Sign(signer.cert.get(), signer.key.get(), certs, in2.get(), c.flags, EVP_sha256(), s, u));
            ASSERT_TRUE(p7);
            long real = static_cast<long>(Der(p7.get()).size());
            // Equality cannot be asked for, since ECDSA signatures vary in length. For P-256 each
            // integer takes at most 2 + 33 bytes, so the signature is at most 2 + 70 = 72 bytes,
            // but a given one may be a few bytes shorter.
            EXPECT_GE(estimate, real);
            EXPECT_LT(estimate, real + 200);  // an estimate, not a bound out of reach
        }
    }
}

TEST_F(Pkcs7Test, SizeEstimateEdges) {
    const Pki& pki = GetPki();
    X509Ptr cert = LoadCert(pki.ec);
    KeyPtr key = LoadKey(pki.ec);
    // Certificate, key and digest stay fixed and signed attributes are null, so a difference
    // between two estimates comes only from the data, the flags or the unsigned list.
    auto estimate = [&](const std::string& data, int flags, STACK_OF(X509_ATTRIBUTE)* u = nullptr) {
        BioPtr in = MemBio(data);
        return QEL_PKCS7_GetSignSize(cert.get(), key.get(), nullptr, in.get(), flags, EVP_sha256(), nullptr, u);
    };
    // Detached: the data does not count.
    EXPECT_EQ(estimate("a", PKCS7_DETACHED), estimate(std::string(5000, 'b'), PKCS7_DETACHED));
    // An empty unsigned-attribute list adds its (empty) block: 4 bytes.
    AttrsPtr none(sk_X509_ATTRIBUTE_new_null());
    EXPECT_EQ(estimate("a", PKCS7_BINARY, none.get()) - estimate("a", PKCS7_BINARY), 4);
    // Data of 10 bytes: OCTET STRING of 12 bytes plus 2 for its wrapper.
    EXPECT_EQ(estimate(std::string(10, 'c'), PKCS7_BINARY | PKCS7_NOATTR) - estimate("", PKCS7_BINARY | PKCS7_NOATTR),
              10);
    // No signed-attribute block with NOATTR.
    EXPECT_LT(estimate("a", PKCS7_BINARY | PKCS7_NOATTR) + 100, estimate("a", PKCS7_BINARY));
    Trace trace;
    // A missing key or data BIO gives -1, which cannot be mistaken for a size.
    EXPECT_EQ(QEL_PKCS7_GetSignSize(cert.get(), nullptr, nullptr, nullptr, 0, EVP_sha256(), nullptr, nullptr), -1);
    EXPECT_TRUE(trace.Has("parametry funkce"));
}

// A signature value made elsewhere (here: by OpenSSL's EVP_PKEY_sign) in a
// signedData of our own that openssl accepts.
TEST_F(Pkcs7Test, SignatureMadeElsewhere) {
    const Pki& pki = GetPki();
    const std::string data = "document made elsewhere";
    std::string dataPath = DataFile(data);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    KeyPtr key = LoadKey(pki.rsa);
    qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_GT(EVP_PKEY_sign_init(ctx.get()), 0);
    // Naming the digest makes the RSA signature cover the DigestInfo form, which a PKCS#7 verifier
    // expects, and not the bare 32 bytes.
    ASSERT_GT(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 0);
    size_t sigLength = 0;
    // The first call with a null buffer only reports the size needed. For RSA this equals the key
    // size, so the second call fills the whole string and nothing has to be trimmed.
    ASSERT_GT(EVP_PKEY_sign(ctx.get(), nullptr, &sigLength, digest, sizeof digest), 0);
    std::string sig(sigLength, '\0');
    ASSERT_GT(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &sigLength, digest, sizeof digest),
              0);
    ctx.reset();
    X509Ptr cert = LoadCert(pki.rsa);

    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        BioPtr sigBio = MemBio(sig);
        BioPtr content = MemBio(data);
        CertsPtr extra = CertList({&pki.root});
        // The value signs the content digest directly, so it fits only a structure without signed
        // attributes; with them the signature would have to cover the attributes instead. Null
        // content makes the detached form.
        Pkcs7Ptr p7(QEL_PKCS7_Create_EncryptedDigest(cert.get(), extra.get(), NID_sha256,
                                                     detached ? nullptr : content.get(), NID_rsaEncryption,
                                                     sigBio.get(), 0));
        ASSERT_TRUE(p7);
        std::string path = tmp.File("external.der");
        WriteFile(path, Der(p7.get()));
        std::vector<std::string> args{"openssl", "smime", "-verify", "-binary", "-inform",
                                      "DER",     "-in",   path,      "-CAfile", pki.root.pem};
        if (detached)
            args.insert(args.end(), {"-content", dataPath});
        auto r = tolvane_testing::Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, data);
    }

    // The signature value against a digest.
    auto check = [&](const unsigned char* d, const std::string& s) {
        const std::string digestBytes(reinterpret_cast<const char*>(d), SHA256_DIGEST_LENGTH);
        BioPtr digestBio = MemBio(digestBytes);
        BioPtr sigBio = MemBio(s);
        return QEL_PKCS7_Verify_EncyptedDigest(cert.get(), NID_sha256, digestBio.get(), sigBio.get());
    };
    EXPECT_EQ(check(digest, sig), 1);
    unsigned char other[SHA256_DIGEST_LENGTH];
    memcpy(other, digest, sizeof other);
    // One flipped bit is enough for a mismatch, and the digest keeps its proper length, so the
    // failure is not about its form.
    other[0] ^= 1;
    EXPECT_EQ(check(other, sig), 0);
    ERR_clear_error();

    Trace trace;
    EXPECT_EQ(QEL_PKCS7_Create_EncryptedDigest(cert.get(), nullptr, NID_sha256, nullptr, NID_rsaEncryption, nullptr, 0),
              nullptr);
    EXPECT_EQ(QEL_PKCS7_Verify_EncyptedDigest(cert.get(), NID_sha256, nullptr, nullptr), -1);
    EXPECT_TRUE(trace.Has("parametr funkce"));
}

TEST_F(Pkcs7Test, SignerChecksKeyAndArguments) {
    const Pki& pki = GetPki();
    X509Ptr cert = LoadCert(pki.ec);
    KeyPtr otherKey = LoadKey(pki.rsa);
    BioPtr in = MemBio("data");
    EXPECT_EQ(QEL_PKCS7_Sign(cert.get(), otherKey.get(), nullptr, in.get(), 0, EVP_sha256(), nullptr, nullptr),
              nullptr);
    // Peeking leaves the error in the queue, so both the library and the reason are read from the
    // same entry.
    unsigned long err = ERR_peek_last_error();
    EXPECT_EQ(ERR_GET_LIB(err), ERR_LIB_PKCS7);
    EXPECT_EQ(ERR_GET_REASON(err), PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
    ERR_clear_error();
    // QEL_PKCS7_NOKEYCHECK skips that check (for keys OpenSSL cannot
    // compare): the structure is made, and its signature does not verify.
    BioPtr unchecked = MemBio("data");
    Pkcs7Ptr mismatched(QEL_PKCS7_Sign(cert.get(), otherKey.get(), nullptr, unchecked.get(), QEL_PKCS7_NOKEYCHECK,
                                       EVP_sha256(), nullptr, nullptr));
    ASSERT_TRUE(mismatched);
    // PKCS7_NOVERIFY leaves the chain out of the check, so this result can only come from the
    // signature, made with an RSA key under an EC certificate.
    EXPECT_EQ(QEL_PKCS7_Verify(nullptr, nullptr, mismatched.get(), nullptr, nullptr, nullptr, PKCS7_NOVERIFY, nullptr),
              QEL_PKCS7_VERIFY_INVALID);
    ERR_clear_error();
    Trace trace;
    EXPECT_EQ(QEL_PKCS7_Sign(cert.get(), nullptr, nullptr, in.get(), 0, EVP_sha256(), nullptr, nullptr), nullptr);
    EXPECT_TRUE(trace.Has("parametry funkce"));
    // A partial structure is returned unfinished: no signature value yet.
    BioPtr in2 = MemBio("data");
    Pkcs7Ptr partial(QEL_PKCS7_Sign(cert.get(), LoadKey(pki.ec).get(), nullptr, in2.get(), PKCS7_BINARY | PKCS7_PARTIAL,
                                    EVP_sha256(), nullptr, nullptr));
    ASSERT_TRUE(partial);
    // Sign adds one signer, so index 0 is the one whose signature is still missing.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(partial.get()), 0);
    EXPECT_EQ(ASN1_STRING_length(si->enc_digest), 0);
    // Finished later, it verifies.
    ASSERT_TRUE(PKCS7_final(partial.get(), in2.get(), PKCS7_BINARY));
    EXPECT_EQ(QEL_PKCS7_Verify(nullptr, nullptr, partial.get(), nullptr, nullptr, nullptr, PKCS7_NOVERIFY, nullptr), 0);
    ERR_clear_error();
}

}  // namespace
