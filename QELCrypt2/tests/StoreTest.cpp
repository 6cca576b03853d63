// Certificate stores: memory stores filled from PEM bundles and from PKCS#12
// files made with `openssl pkcs12 -export`, the lookups by issuer, key, key
// identifier and name, CRLs and OCSP responses kept beside the
// certificates, the OpenSSL store built from the contents, and a store
// subclass that only lists; what the indexes of the memory store and of the
// proof-of-existence store answer for certificates that are one and the
// same by openssl's fingerprint, or differ while their subject, issuer and
// serial number agree, and for several matches in store order.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509Name.h"
#include "QELCrypt2/X509Store.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"

using crypttest::CertOf;
using crypttest::CodeOf;
using crypttest::CrlDer;
using crypttest::CrlOf;
using crypttest::FailureOf;
using crypttest::U;
using QELCrypt2Lib::CryptKey;
using QELCrypt2Lib::ValidationDataStore;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Crl;
using QELCrypt2Lib::X509MemoryStore;
using QELCrypt2Lib::X509Store;
using tolvane_testing::IssuedCert;
using tolvane_testing::OpensslOutput;
using tolvane_testing::ReadFile;
using tolvane_testing::TestPki;

namespace {

const char kPassword[] = "store-secret";

// The subjects of a list, in order.
std::vector<std::wstring> Subjects(const qelstd::QELVector<X509Certificate>& certs) {
    std::vector<std::wstring> out;
    for (const X509Certificate& cert : certs)
        out.push_back(cert.GetSubject().m_CommonName);
    return out;
}

// A root with two end certificates; PEM bundles and a PKCS#12 file of them.
class CryptStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki("/C=CZ/O=Tolvane Test/CN=Store Root");
        alice = new IssuedCert(pki->Issue("alice", "/CN=alice"));
        bob = new IssuedCert(pki->Issue("bob", "/CN=bob"));
        // alice's certificate and key first, bob and the root as the other
        // certificates.
        tolvane_testing::WriteFile(pki->File("others.pem"), ReadFile(bob->pemPath) + ReadFile(pki->Root().pemPath));
        OpensslOutput({"pkcs12", "-export", "-in", alice->pemPath, "-inkey", alice->keyPath, "-certfile",
                       pki->File("others.pem"), "-passout", std::string("pass:") + kPassword, "-out",
                       pki->File("alice.p12")});
        p12 = new std::string(ReadFile(pki->File("alice.p12")));
    }
    static void TearDownTestSuite() {
        delete p12;
        delete bob;
        delete alice;
        delete pki;
    }

    static TestPki* pki;
    static IssuedCert* alice;
    static IssuedCert* bob;
    static std::string* p12;
};

TestPki* CryptStore::pki = nullptr;
IssuedCert* CryptStore::alice = nullptr;
IssuedCert* CryptStore::bob = nullptr;
std::string* CryptStore::p12 = nullptr;

// Standard input taken from a pipe that holds `text`, while the object lives.
class StdinFromPipe {
public:
    explicit StdinFromPipe(const std::string& text) : m_saved(dup(0)) {
        int fds[2] = {-1, -1};
        if (pipe(fds) != 0 || write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::abort();
        close(fds[1]);
        m_read = fds[0];
        dup2(m_read, 0);
    }
    ~StdinFromPipe() {
        dup2(m_saved, 0);
        close(m_saved);
        close(m_read);
    }
    // What nobody has read of the text.
    std::string Unread() const {
        char buffer[64];
        const ssize_t n = read(m_read, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    int m_saved;
    int m_read = -1;
};

// The certificate as a PEM block encrypted under `pass` (RFC 1421 headers).
std::string EncryptedPem(const X509Certificate& cert, const std::string& pass) {
    const qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    std::string pw = pass;
    if (!PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(&i2d_X509), PEM_STRING_X509, bio.get(), cert.GetX509(),
                            EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(&pw[0]), static_cast<int>(pw.size()),
                            nullptr, nullptr))
        std::abort();
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

TEST_F(CryptStore, PemBundlesSkipOtherBlocks) {
    // Two certificates with a private key block between them.
    const std::string bundle = ReadFile(alice->pemPath) + ReadFile(alice->keyPath) + ReadFile(bob->pemPath);
    const X509MemoryStore store(bundle.c_str());
    EXPECT_EQ((std::vector<std::wstring>{L"alice", L"bob"}), Subjects(store.GetCertificates()));

    // Text without certificates: empty, no failure.
    const X509MemoryStore none(ReadFile(alice->keyPath).c_str());
    EXPECT_TRUE(none.GetCertificates().IsEmpty());
    // A damaged block ends the list.
    std::string damaged = ReadFile(bob->pemPath);
    damaged[damaged.size() / 2] = '!';
    const X509MemoryStore cut((ReadFile(alice->pemPath) + damaged + ReadFile(pki->Root().pemPath)).c_str());
    EXPECT_EQ(std::vector<std::wstring>{L"alice"}, Subjects(cut.GetCertificates()));
    // An encrypted block ends it too: no pass phrase is asked for (OpenSSL
    // on its own would read one from the terminal or standard input).
    {
        const StdinFromPipe input("pw\n");
        const std::string bundle =
            ReadFile(alice->pemPath) + EncryptedPem(CertOf(*bob), "pw") + ReadFile(pki->Root().pemPath);
        ASSERT_NE(std::string::npos, bundle.find("Proc-Type: 4,ENCRYPTED"));
        const X509MemoryStore encrypted(bundle.c_str());
        EXPECT_EQ(std::vector<std::wstring>{L"alice"}, Subjects(encrypted.GetCertificates()));
        EXPECT_EQ("pw\n", input.Unread());
    }

    X509MemoryStore store2;
    EXPECT_EQ(L"102 pData=NULL", FailureOf([&] { store2.ImportPEM(nullptr); }));
    EXPECT_EQ(L"102 nDataLength<=0", FailureOf([&] { store2.ImportPEM(""); }));
}

TEST_F(CryptStore, ImportsReplaceTheContents) {
    X509MemoryStore store;
    store.AddCertificate(CertOf(*bob));
    const std::string crlDer =
        OpensslOutput({"crl", "-in", pki->GenCrl("replace", TestPki::CrlOptions()), "-outform", "DER"});
    store.AddCrl(CrlOf(crlDer));
    QELOcsp2Lib::OcspResponse response;
    const std::string ocsp = pki->OcspResponse(*alice, {*bob}, TestPki::OcspOptions());
    response.Decode(U(ocsp), static_cast<unsigned int>(ocsp.size()));
    store.AddOcspResponse(response);
    ASSERT_EQ(1u, store.GetCrls().GetSize());
    ASSERT_EQ(1u, store.GetOcspResponses().GetSize());

    store.ImportPEM(ReadFile(alice->pemPath).c_str());
    EXPECT_EQ(std::vector<std::wstring>{L"alice"}, Subjects(store.GetCertificates()));
    EXPECT_TRUE(store.GetCrls().IsEmpty());
    EXPECT_TRUE(store.GetOcspResponses().IsEmpty());

    store.AddCrl(CrlOf(crlDer));
    store.ImportPKCS12(U(*p12), static_cast<long>(p12->size()), kPassword);
    EXPECT_EQ((std::vector<std::wstring>{L"alice", L"bob", L"Store Root"}), Subjects(store.GetCertificates()));
    EXPECT_TRUE(store.GetCrls().IsEmpty());

    store.FreeStore();
    EXPECT_TRUE(store.GetCertificates().IsEmpty());
}

TEST_F(CryptStore, Pkcs12FilesOfOpenssl) {
    const X509MemoryStore store(U(*p12), static_cast<long>(p12->size()), L"store-secret");
    const qelstd::QELVector<X509Certificate> certs = store.GetCertificates();
    ASSERT_EQ(3u, certs.GetSize());
    EXPECT_TRUE(certs[0].HasPrivateKey());  // the key's certificate first
    EXPECT_FALSE(certs[1].HasPrivateKey());
    EXPECT_FALSE(certs[2].HasPrivateKey());
    EXPECT_TRUE(certs[0].Equals(CertOf(*alice)));

    struct Case {
        const char* name;
        std::string data;
        const char* password;
        const wchar_t* widePassword;
        std::wstring failure;
    };
    const std::string cut = p12->substr(0, p12->size() - 40);
    const Case cases[] = {
        {"wrong password", *p12, "not-it", nullptr, L"132 "},
        {"not PKCS#12", "definitely not DER", kPassword, nullptr, L"112 "},
        {"cut short", cut, kPassword, nullptr, L"112 "},
        {"password outside ASCII", *p12, nullptr, L"p\u00e4ss", L"131 "},
        {"null data", std::string(), kPassword, nullptr, L"102 pData=NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X509MemoryStore target;
        target.AddCertificate(CertOf(*bob));
        const unsigned char* data = c.data.empty() ? nullptr : U(c.data);
        const long length = static_cast<long>(c.data.size());
        EXPECT_EQ(c.failure, FailureOf([&] {
                      if (c.widePassword)
                          target.ImportPKCS12(data, length, c.widePassword);
                      else
                          target.ImportPKCS12(data, length, c.password);
                  }));
    }
    X509MemoryStore target;
    EXPECT_EQ(L"102 nSize<=0", FailureOf([&] { target.ImportPKCS12(U(*p12), 0, kPassword); }));
}

TEST_F(CryptStore, AddRemoveAndFindWithOrWithoutKey) {
    X509MemoryStore store(U(*p12), static_cast<long>(p12->size()), kPassword);
    store.AddCertificate(CertOf(*bob));  // bob twice now
    EXPECT_EQ(4u, store.GetCertificates().GetSize());
    store.RemoveCertificate(CertOf(*bob));  // the first bob goes
    EXPECT_EQ((std::vector<std::wstring>{L"alice", L"Store Root", L"bob"}), Subjects(store.GetCertificates()));
    store.RemoveCertificate(CertOf(*bob));
    store.RemoveCertificate(CertOf(*bob));  // nothing left to remove
    EXPECT_EQ(2u, store.GetCertificates().GetSize());

    X509Certificate wanted = CertOf(*alice);
    EXPECT_TRUE(store.FindCertificate(wanted, false));
    EXPECT_FALSE(wanted.HasPrivateKey());
    EXPECT_TRUE(store.FindCertificate(wanted, true));
    EXPECT_TRUE(wanted.HasPrivateKey());
    X509Certificate missing = CertOf(*bob);
    EXPECT_FALSE(store.FindCertificate(missing, true));
    EXPECT_TRUE(missing.Equals(CertOf(*bob)));  // untouched
}

TEST_F(CryptStore, LookupsByIssuerKeyKeyIdentifierAndName) {
    const std::string bundle = ReadFile(alice->pemPath) + ReadFile(pki->Root().pemPath) + ReadFile(bob->pemPath);
    const X509MemoryStore store(bundle.c_str());
    const X509Certificate root = CertOf(pki->Root());
    X509Certificate found;

    EXPECT_TRUE(store.FindIssuer(CertOf(*bob), found));
    EXPECT_TRUE(found.Equals(root));
    EXPECT_TRUE(store.FindIssuer(root, found));  // self-signed: itself
    EXPECT_TRUE(found.Equals(root));
    TestPki other("/CN=Other Root");
    EXPECT_FALSE(store.FindIssuer(CertOf(other.Issue("x", "/CN=x")), found));
    EXPECT_FALSE(store.FindIssuer(X509Certificate(), found));

    const std::unique_ptr<CryptKey> bobKey(CryptKey::CreateKey(CertOf(*bob)));
    EXPECT_TRUE(store.FindCertificate(*bobKey, found));
    EXPECT_TRUE(found.Equals(CertOf(*bob)));
    const std::unique_ptr<CryptKey> otherKey(CryptKey::CreateKey(CertOf(other.Root())));
    EXPECT_FALSE(store.FindCertificate(*otherKey, found));

    EXPECT_TRUE(store.FindCertificateByKeyId(CertOf(*alice).GetSubjectKeyId(), found));
    EXPECT_TRUE(found.Equals(CertOf(*alice)));
    EXPECT_TRUE(store.FindCertificateByKeyId(CertOf(*bob).GetAuthorityKeyId(), found));
    EXPECT_TRUE(found.Equals(root));
    EXPECT_FALSE(store.FindCertificateByKeyId(CertOf(other.Root()).GetSubjectKeyId(), found));
    EXPECT_FALSE(store.FindCertificateByKeyId(qelstd::QELArray<unsigned char>(), found));

    EXPECT_TRUE(store.FindCertificate(CertOf(*bob).GetSubject(), found));
    EXPECT_TRUE(found.Equals(CertOf(*bob)));
    EXPECT_FALSE(store.FindCertificate(CertOf(other.Root()).GetSubject(), found));
    EXPECT_FALSE(store.FindCertificate(QELCrypt2Lib::X509Name(), found));
}

TEST_F(CryptStore, CrlsAndOcspResponsesAreKeptInOrder) {
    X509MemoryStore store;
    const X509Crl first = CrlOf(CrlDer(pki->GenCrl("first", TestPki::CrlOptions())));
    const X509Crl second = CrlOf(CrlDer(pki->GenCrl("second", TestPki::CrlOptions())));
    qelstd::QELVector<X509Crl> crls;
    crls.Add(first);
    crls.Add(second);
    crls.Add(first);
    store.AddCrlRange(crls);
    store.RemoveCrl(first);
    ASSERT_EQ(2u, store.GetCrls().GetSize());
    EXPECT_TRUE(store.GetCrls()[0].Equals(second));
    EXPECT_TRUE(store.GetCrls()[1].Equals(first));

    QELOcsp2Lib::OcspResponse forAlice;
    QELOcsp2Lib::OcspResponse forBob;
    const std::string a = pki->OcspResponse(*bob, {*alice}, TestPki::OcspOptions());
    const std::string b = pki->OcspResponse(*alice, {*bob}, TestPki::OcspOptions());
    forAlice.Decode(U(a), static_cast<unsigned int>(a.size()));
    forBob.Decode(U(b), static_cast<unsigned int>(b.size()));
    store.AddOcspResponse(forAlice);
    store.AddOcspResponse(forBob);
    store.RemoveOcspResponse(forAlice);
    ASSERT_EQ(1u, store.GetOcspResponses().GetSize());
    EXPECT_TRUE(store.GetOcspResponses()[0] == forBob);
}

TEST_F(CryptStore, OpensslStoreIsBuiltAnewEachTime) {
    X509MemoryStore store((ReadFile(pki->Root().pemPath) + ReadFile(alice->pemPath)).c_str());
    X509_STORE* first = store.GetX509Store();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(2, sk_X509_OBJECT_num(X509_STORE_get0_objects(first)));
    store.AddCertificate(CertOf(*bob));
    X509_STORE* second = store.GetX509Store();  // releases the first
    EXPECT_EQ(3, sk_X509_OBJECT_num(X509_STORE_get0_objects(second)));

    // The store verifies alice's certificate as openssl would.
    const X509Certificate cert = CertOf(*alice);
    const qelssl::Owner<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    ASSERT_TRUE(X509_STORE_CTX_init(ctx.get(), second, cert.GetX509(), nullptr));
    EXPECT_EQ(1, X509_verify_cert(ctx.get()));
}

// A store that only lists: the base's lookups and empty CRL and OCSP lists.
class ListingStore : public X509Store {
public:
    explicit ListingStore(qelstd::QELVector<X509Certificate> certs) : m_certs(std::move(certs)) {}
    bool FindCertificate(X509Certificate&, bool) override { return false; }
    using X509Store::FindCertificate;
    qelstd::QELVector<X509Certificate> GetCertificates() const override { return m_certs; }

private:
    qelstd::QELVector<X509Certificate> m_certs;
};

TEST_F(CryptStore, SubclassesOnlyList) {
    qelstd::QELVector<X509Certificate> certs;
    certs.Add(CertOf(*alice));
    certs.Add(CertOf(pki->Root()));
    ListingStore store(certs);
    X509Certificate found;
    EXPECT_TRUE(store.FindIssuer(CertOf(*alice), found));
    EXPECT_TRUE(found.Equals(CertOf(pki->Root())));
    EXPECT_TRUE(store.FindCertificate(CertOf(*alice).GetSubject(), found));
    EXPECT_TRUE(found.Equals(CertOf(*alice)));
    EXPECT_TRUE(store.GetCrls().IsEmpty());
    EXPECT_TRUE(store.GetOcspResponses().IsEmpty());
    EXPECT_NE(nullptr, store.GetX509Store());
    store.FreeStore();

    qelstd::QELVector<X509Certificate> withEmpty;
    withEmpty.Add(X509Certificate());
    ListingStore broken(withEmpty);
    EXPECT_EQ(L"101 cert.GetX509()=NULL", FailureOf([&] { broken.GetX509Store(); }));
    X509MemoryStore memory;
    EXPECT_EQ(L"102 pCert=NULL", FailureOf([&] { memory.AddCertificate(nullptr, nullptr); }));
    EXPECT_EQ(L"102 pCerts=NULL", FailureOf([&] { memory.AddCertificates(nullptr); }));
}

// ---- the indexes ---------------------------------------------------------------------------

// openssl's SHA-1 fingerprint of the certificate in a PEM file.
std::string Fingerprint(const std::string& pemPath) {
    return OpensslOutput({"x509", "-in", pemPath, "-noout", "-fingerprint", "-sha1"});
}

// openssl's subject, issuer and serial number of the certificate in a PEM file.
std::string NamesAndSerial(const std::string& pemPath) {
    return OpensslOutput({"x509", "-in", pemPath, "-noout", "-subject", "-issuer", "-serial"});
}

// The certificate signed again by the key in `keyPath` (ECDSA: a new
// signature over the same to-be-signed part), written to `pemPath`.
void Resigned(const std::string& certPem, const std::string& keyPath, const std::string& pemPath) {
    const std::string pem = ReadFile(certPem);
    const std::string keyPem = ReadFile(keyPath);
    const qelssl::Owner<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const qelssl::Owner<BIO> keyIn(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    const qelssl::Owner<X509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    const qelssl::Owner<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(cert && key);
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    const qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(1, PEM_write_bio_X509(out.get(), cert.get()));
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    tolvane_testing::WriteFile(pemPath, std::string(data, static_cast<size_t>(length)));
}

X509Certificate CertOfPem(const std::string& pemPath) {
    return X509Certificate(ReadFile(pemPath).c_str());
}

// Two certificates added one after the other to both stores: one value
// when openssl sees the same certificate twice (the same fingerprint),
// two otherwise, also when subject, issuer and serial number agree.
TEST_F(CryptStore, DuplicatesAsOpensslFingerprintsTellThem) {
    // Two authorities of one name issue a certificate of one subject under
    // one serial number.
    TestPki home("/O=Tolvane Test/CN=Twin Root");
    TestPki twin("/O=Tolvane Test/CN=Twin Root");
    home.SetNextSerial("7A01");
    twin.SetNextSerial("7A01");
    const IssuedCert first = home.Issue("first", "/CN=Twin Subject");
    const IssuedCert fromTwin = twin.Issue("twin", "/CN=Twin Subject");
    const IssuedCert later = home.Issue("later", "/CN=Twin Subject");
    Resigned(first.pemPath, home.Root().keyPath, home.File("resigned.pem"));

    struct Case {
        const char* what;
        std::string second;  // PEM file added after `first`
        bool duplicate;
        bool sameNamesAndSerial;
    };
    const std::vector<Case> cases = {
        {"the same file read again", first.pemPath, true, true},
        {"signed again over the same to-be-signed part", home.File("resigned.pem"), false, true},
        {"another authority of the same name, same serial number", fromTwin.pemPath, false, true},
        {"the same authority, another serial number", later.pemPath, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What openssl says of the pair is what the case is about.
        ASSERT_EQ(c.duplicate, Fingerprint(first.pemPath) == Fingerprint(c.second));
        ASSERT_EQ(c.sameNamesAndSerial, NamesAndSerial(first.pemPath) == NamesAndSerial(c.second));
        const X509Certificate a = CertOfPem(first.pemPath);
        const X509Certificate b = CertOfPem(c.second);
        ASSERT_NE(a.GetX509(), b.GetX509());

        ValidationDataStore poe;
        poe.AddCertificate(&a, 100);
        poe.AddCertificate(&b, 50);
        EXPECT_EQ(c.duplicate ? 1u : 2u, poe.GetCertificates().GetSize());
        long time = -1;
        ASSERT_TRUE(poe.GetPOECertificate(a.GetX509(), &time));
        EXPECT_EQ(c.duplicate ? 50 : 100, time);
        ASSERT_TRUE(poe.GetPOECertificate(&b, &time));
        EXPECT_EQ(50, time);

        X509MemoryStore memory;
        memory.AddCertificate(a);
        memory.AddCertificate(b);
        X509Certificate wanted = CertOfPem(c.second);
        ASSERT_TRUE(memory.FindCertificate(wanted, false));
        // The first equal one in store order, handed out sharing its X509.
        EXPECT_EQ(memory.GetCertificates()[0].GetX509() == wanted.GetX509(), c.duplicate);
        X509Certificate found;
        ASSERT_TRUE(memory.FindCertificate(b.GetSubject(), found));
        EXPECT_EQ(memory.GetCertificates()[0].GetX509(), found.GetX509());
        memory.RemoveCertificate(b);
        ASSERT_EQ(1u, memory.GetCertificates().GetSize());
        EXPECT_EQ(!c.duplicate, memory.GetCertificates()[0].Equals(a) && !memory.GetCertificates()[0].Equals(b));
    }
}

// Several certificates fit a lookup: the first in store order answers, and
// after its removal the next one.
TEST_F(CryptStore, LookupsAnswerWithTheFirstMatchInStoreOrder) {
    TestPki home("/O=Tolvane Test/CN=Order Root");
    TestPki twin("/O=Tolvane Test/CN=Order Root");
    const IssuedCert one = home.Issue("one", "/CN=Order Subject");
    const IssuedCert two = home.Issue("two", "/CN=Order Subject");
    const IssuedCert ofTwin = twin.Issue("ofTwin", "/CN=Order Leaf");
    Resigned(one.pemPath, home.Root().keyPath, home.File("one-again.pem"));
    // openssl finds the twin's leaf issued by the twin only.
    EXPECT_EQ(ofTwin.pemPath + ": OK\n", OpensslOutput({"verify", "-CAfile", twin.Root().pemPath, ofTwin.pemPath}));
    EXPECT_ANY_THROW(OpensslOutput({"verify", "-CAfile", home.Root().pemPath, ofTwin.pemPath}));

    X509MemoryStore store;
    for (const std::string& pem :
         {home.Root().pemPath, twin.Root().pemPath, one.pemPath, two.pemPath, home.File("one-again.pem")})
        store.AddCertificate(CertOfPem(pem));
    X509Certificate found;
    // Both roots carry the issuer's name; only the twin issued the leaf.
    ASSERT_TRUE(store.FindIssuer(CertOf(ofTwin), found));
    EXPECT_TRUE(found.Equals(CertOf(twin.Root())));
    ASSERT_TRUE(store.FindCertificate(CertOf(one).GetSubject(), found));
    EXPECT_TRUE(found.Equals(CertOf(one)));
    ASSERT_TRUE(store.FindCertificateByKeyId(CertOf(one).GetSubjectKeyId(), found));
    EXPECT_TRUE(found.Equals(CertOf(one)));
    ASSERT_TRUE(store.FindCertificate(CertOf(twin.Root()).GetSubject(), found));
    EXPECT_TRUE(found.Equals(CertOf(home.Root())));

    store.RemoveCertificate(CertOf(one));
    store.RemoveCertificate(CertOf(home.Root()));
    ASSERT_TRUE(store.FindCertificate(CertOf(one).GetSubject(), found));
    EXPECT_TRUE(found.Equals(CertOf(two)));
    // The certificate signed again carries the removed one's key identifier.
    ASSERT_TRUE(store.FindCertificateByKeyId(CertOf(one).GetSubjectKeyId(), found));
    EXPECT_TRUE(found.Equals(CertOfPem(home.File("one-again.pem"))));
    ASSERT_TRUE(store.FindCertificate(CertOf(twin.Root()).GetSubject(), found));
    EXPECT_TRUE(found.Equals(CertOf(twin.Root())));
    EXPECT_FALSE(store.FindIssuer(CertOf(one), found));
    store.FreeStore();
    EXPECT_FALSE(store.FindCertificate(CertOf(two).GetSubject(), found));
    X509Certificate probe = CertOf(two);
    EXPECT_FALSE(store.FindCertificate(probe, false));
}

// A self-signed certificate whose subject holds an attribute type of 600
// arcs: its OID text is longer than the name reader takes, so its subject
// cannot be loaded (109), while OpenSSL reads and compares the name.
X509Certificate WithUnreadableSubject() {
    std::string oid = "1.2";
    for (int i = 0; i < 600; ++i)
        oid += ".1";
    const qelssl::Owner<ASN1_OBJECT> type(OBJ_txt2obj(oid.c_str(), 1));
    const qelssl::Owner<X509_NAME> name(X509_NAME_new());
    const qelssl::Owner<EVP_PKEY> key(EVP_EC_gen("P-256"));
    const qelssl::Owner<X509> cert(X509_new());
    if (!type || !name || !key || !cert ||
        !X509_NAME_add_entry_by_OBJ(name.get(), type.get(), MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"),
                                    1, -1, 0) ||
        !X509_set_subject_name(cert.get(), name.get()) || !X509_set_issuer_name(cert.get(), name.get()) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) || !X509_set_pubkey(cert.get(), key.get()) ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        std::abort();
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    const qelssl::OpensslBytes owned(der);
    return X509Certificate(der, length);
}

// The name lookup loads the subject of every certificate it passes, up to
// the one it finds: one that cannot be loaded ends it with that failure
// before the match, and is no matter after it. From several threads at
// once the lookups answer alike.
TEST_F(CryptStore, NameLookupMeetsSubjectsInStoreOrder) {
    const X509Certificate unreadable = WithUnreadableSubject();
    EXPECT_EQ(109, CodeOf([&] { (void)unreadable.GetSubject(); }));
    X509MemoryStore before;
    before.AddCertificate(unreadable);
    before.AddCertificate(CertOf(*alice));
    X509Certificate found;
    EXPECT_EQ(109, CodeOf([&] { before.FindCertificate(CertOf(*alice).GetSubject(), found); }));
    EXPECT_EQ(109, CodeOf([&] { before.FindCertificate(CertOf(*bob).GetSubject(), found); }));
    before.RemoveCertificate(unreadable);
    EXPECT_TRUE(before.FindCertificate(CertOf(*alice).GetSubject(), found));

    X509MemoryStore after;
    after.AddCertificate(CertOf(*alice));
    after.AddCertificate(unreadable);
    after.AddCertificate(CertOf(*bob));
    EXPECT_TRUE(after.FindCertificate(CertOf(*alice).GetSubject(), found));
    EXPECT_EQ(109, CodeOf([&] { after.FindCertificate(CertOf(*bob).GetSubject(), found); }));

    const std::string bundle = ReadFile(alice->pemPath) + ReadFile(pki->Root().pemPath) + ReadFile(bob->pemPath);
    const X509MemoryStore shared(bundle.c_str());
    const X509Certificate names[] = {CertOf(*bob), CertOf(*alice), CertOf(pki->Root())};
    for (const X509Certificate& name : names)
        (void)name.GetSubject();  // loaded before the threads read them
    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const X509Certificate& wanted = names[i % 3];
                X509Certificate mine;
                if (!shared.FindCertificate(wanted.GetSubject(), mine) || !mine.Equals(wanted))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
