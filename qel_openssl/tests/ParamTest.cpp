// The input/output descriptor: every object type through every kind and
// format, PKCS#12 files made by openssl pkcs12 -export, and the descriptor's
// ownership rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <openssl/pkcs12.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Pkcs7TestSupport.h"
#include "qel_openssl/qel_param.h"
#include "qel_openssl/qel_pkcs7.h"
#include "tolvane_testing/common/Descriptors.h"

using namespace p7test;

namespace {

class ParamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GetPki(); }
    tolvane_testing::TempDir tmp;
};

// DER of a private key as OpenSSL writes it (PKCS#8), to compare keys.
std::string KeyDer(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioBytes(bio.get());
}

// One object type: writes a fresh copy through a descriptor (open in mode
// 2 is not needed: the close takes any object) and reads it back as DER.
struct ObjectType {
    const char* name;
    std::function<int(QelPar*)> write;         // close in mode 2 with a new object
    std::function<std::string(QelPar*)> read;  // open in mode 1, encode, close in mode 1; "" on failure
    std::string expected;                      // what read should give
};

std::vector<ObjectType> ObjectTypes() {
    const Pki& pki = GetPki();
    std::vector<ObjectType> types;
    KeyPtr key = LoadKey(pki.ec);
    types.push_back(
        {"key", [&pki](QelPar* p) { return QEL_Param_EvpClose(p, 2, nullptr, nullptr, LoadKey(pki.ec).release()); },
         [](QelPar* p) {
             EVP_PKEY* k = QEL_Param_EvpOpen(p, 1, nullptr, nullptr);
             std::string der = k ? KeyDer(k) : "";
             if (k)
                 QEL_Param_EvpClose(p, 1, nullptr, nullptr, k);
             return der;
         },
         KeyDer(key.get())});
    types.push_back({"certificate", [&pki](QelPar* p) { return QEL_Param_X509Close(p, 2, LoadCert(pki.ec).release()); },
                     [](QelPar* p) {
                         X509* c = QEL_Param_X509Open(p, 1);
                         std::string der = c ? CertDer(c) : "";
                         if (c)
                             QEL_Param_X509Close(p, 1, c);
                         return der;
                     },
                     pki.ec.der});
    types.push_back({"certificate list",
                     [&pki](QelPar* p) {
                         return QEL_Param_X509StackClose(p, 2, CertList({&pki.ec, &pki.root, &pki.rsa}).release());
                     },
                     [](QelPar* p) {
                         STACK_OF(X509)* list = QEL_Param_X509StackOpen(p, 1);
                         if (!list)
                             return std::string();
                         std::string all;
                         for (int i = 0; i < sk_X509_num(list); i++)
                             all += CertDer(sk_X509_value(list, i));
                         QEL_Param_X509StackClose(p, 1, list);
                         return all;
                     },
                     pki.ec.der + pki.root.der + pki.rsa.der});
    // A certs-only PKCS#7 made by openssl crl2pkcs7.
    std::string p7der = OpensslOutput({"crl2pkcs7", "-nocrl", "-certfile", pki.ec.pem, "-outform", "DER"});
    types.push_back({"pkcs7",
                     [p7der](QelPar* p) {
                         const unsigned char* q = reinterpret_cast<const unsigned char*>(p7der.data());
                         return QEL_Param_Pkcs7Close(p, 2, d2i_PKCS7(nullptr, &q, static_cast<long>(p7der.size())));
                     },
                     [](QelPar* p) {
                         PKCS7* p7 = QEL_Param_Pkcs7Open(p, 1);
                         if (!p7)
                             return std::string();
                         unsigned char* der = nullptr;
                         int n = i2d_PKCS7(p7, &der);
                         qelssl::OpensslBytes owned(der);
                         std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
                         QEL_Param_Pkcs7Close(p, 1, p7);
                         return out;
                     },
                     p7der});
    return types;
}

// Every type round-trips through every byte kind in PEM and DER.
TEST_F(ParamTest, RoundTripsEveryTypeKindAndFormat) {
    for (const ObjectType& t : ObjectTypes()) {
        for (int format : {QEL_PAR_PEM, QEL_PAR_DER}) {
            for (int kind : {QEL_PAR_FILE, QEL_PAR_STREAM, QEL_PAR_MEMORY, QEL_PAR_BIO}) {
                SCOPED_TRACE(std::string(t.name) + " kind " + std::to_string(kind) + " format " +
                             std::to_string(format));
                std::string path = tmp.File("obj.bin");
                MemPar mem(kind | format);
                BioPtr bio(BIO_new(BIO_s_mem()));
                QelPar out{nullptr, 0, kind | format};
                if (kind == QEL_PAR_FILE)
                    out.data = const_cast<char*>(path.c_str());
                if (kind == QEL_PAR_STREAM)
                    out.data = fopen(path.c_str(), "wb");
                if (kind == QEL_PAR_BIO)
                    out.data = bio.get();
                QelPar* target = kind == QEL_PAR_MEMORY ? &mem : &out;
                ASSERT_EQ(t.write(target), 0);
                if (format == QEL_PAR_PEM) {
                    std::string written = kind == QEL_PAR_MEMORY ? mem.Bytes()
                                          : kind == QEL_PAR_BIO  ? BioBytes(bio.get())
                                                                 : ReadFile(path);
                    EXPECT_EQ(written.rfind("-----BEGIN ", 0), 0u) << written.substr(0, 40);
                }

                QelPar in{nullptr, 0, kind | format};
                if (kind == QEL_PAR_FILE)
                    in.data = const_cast<char*>(path.c_str());
                if (kind == QEL_PAR_STREAM)
                    in.data = fopen(path.c_str(), "rb");
                if (kind == QEL_PAR_BIO)
                    in.data = bio.get();
                QelPar* source = kind == QEL_PAR_MEMORY ? &mem : &in;
                EXPECT_EQ(t.read(source), t.expected);
            }
        }
    }
}

// What we write is what openssl reads.
TEST_F(ParamTest, WrittenFilesReadByOpenssl) {
    const Pki& pki = GetPki();
    for (int format : {QEL_PAR_PEM, QEL_PAR_DER}) {
        const char* form = format == QEL_PAR_PEM ? "PEM" : "DER";
        SCOPED_TRACE(form);
        std::string certPath = tmp.File(std::string("cert.") + form);
        QelPar cert{const_cast<char*>(certPath.c_str()), 0, QEL_PAR_FILE | format};
        ASSERT_EQ(QEL_Param_X509Close(&cert, 2, LoadCert(pki.rsa).release()), 0);
        EXPECT_EQ(OpensslOutput({"x509", "-inform", form, "-in", certPath, "-outform", "DER"}), pki.rsa.der);

        std::string keyPath = tmp.File(std::string("key.") + form);
        QelPar key{const_cast<char*>(keyPath.c_str()), 0, QEL_PAR_FILE | format};
        ASSERT_EQ(QEL_Param_EvpClose(&key, 2, nullptr, nullptr, LoadKey(pki.rsa).release()), 0);
        EXPECT_EQ(OpensslOutput({"pkey", "-inform", form, "-in", keyPath, "-pubout"}),
                  OpensslOutput({"pkey", "-in", pki.rsa.key, "-pubout"}));
    }
    // A list of PEM certificates: openssl sees all three in order.
    std::string listPath = tmp.File("list.pem");
    QelPar list{const_cast<char*>(listPath.c_str()), 0, QEL_PAR_FILE | QEL_PAR_PEM};
    ASSERT_EQ(QEL_Param_X509StackClose(&list, 2, CertList({&pki.ec, &pki.root, &pki.rsa}).release()), 0);
    std::string printed =
        OpensslOutput({"pkcs7", "-print_certs"}, OpensslOutput({"crl2pkcs7", "-nocrl", "-certfile", listPath}));
    size_t at = 0;
    for (const PkiCert* c : {&pki.ec, &pki.root, &pki.rsa}) {
        at = printed.find(OpensslOutput({"x509", "-in", c->pem}), at);
        EXPECT_NE(at, std::string::npos) << c->pem;
    }
}

// An encrypted PEM key: openssl opens it with the pass phrase, in CBC mode.
TEST_F(ParamTest, EncryptedPemKeyUsesTripleDesCbc) {
    const Pki& pki = GetPki();
    std::string path = tmp.File("enc.pem");
    char pass[] = "tajne heslo";
    QelPar out{const_cast<char*>(path.c_str()), 0, QEL_PAR_FILE | QEL_PAR_PEM};
    ASSERT_EQ(QEL_Param_EvpClose(&out, 2, nullptr, pass, LoadKey(pki.ec).release()), 0);
    std::string pem = ReadFile(path);
    EXPECT_NE(pem.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_NE(OpensslOutput({"asn1parse", "-in", path}).find("des-ede3-cbc"), std::string::npos);
    EXPECT_EQ(OpensslOutput({"pkey", "-in", path, "-passin", "pass:tajne heslo", "-pubout"}),
              OpensslOutput({"pkey", "-in", pki.ec.key, "-pubout"}));

    // Read back with the pass phrase as text, through a callback, and wrongly.
    QelPar in{const_cast<char*>(path.c_str()), 0, QEL_PAR_FILE | QEL_PAR_PEM};
    KeyPtr key(QEL_Param_EvpOpen(&in, 1, nullptr, pass));
    ASSERT_TRUE(key);
    auto cb = [](char* buf, int size, int, void*) -> int {
        const char p[] = "tajne heslo";
        if (size < static_cast<int>(sizeof p))
            return -1;
        memcpy(buf, p, sizeof p - 1);
        return static_cast<int>(sizeof p - 1);
    };
    KeyPtr viaCb(QEL_Param_EvpOpen(&in, 1, cb, nullptr));
    EXPECT_TRUE(viaCb);
    char wrong[] = "spatne";
    EXPECT_EQ(QEL_Param_EvpOpen(&in, 1, nullptr, wrong), nullptr);
    // Without any pass phrase the reader fails instead of prompting.
    EXPECT_EQ(QEL_Param_EvpOpen(&in, 1, nullptr, nullptr), nullptr);
    ERR_clear_error();
}

// PKCS#12 files made by openssl pkcs12 -export, with and without -legacy.
TEST_F(ParamTest, ReadsPkcs12FromOpenssl) {
    const Pki& pki = GetPki();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "default");
        std::string stem = legacy ? "legacy" : "modern";
        std::string withPass =
            tolvane_testing::ExportPkcs12(tmp.Path(), stem + "-pass", pki.rsa.pem, pki.rsa.key, "heslo", legacy);
        std::string noPass =
            tolvane_testing::ExportPkcs12(tmp.Path(), stem + "-nopass", pki.ec.pem, pki.ec.key, "", legacy);
        std::string second =
            tolvane_testing::ExportPkcs12(tmp.Path(), stem + "-second", pki.rsa.pem, pki.rsa.key, "", legacy);

        // The key with the pass phrase as text and through a callback.
        MemPar keyIn(withPass, QEL_PAR_MEMORY | QEL_PAR_PKCS12);
        char pass[] = "heslo";
        KeyPtr key(QEL_Param_EvpOpen(&keyIn, 1, nullptr, pass));
        ASSERT_TRUE(key);
        EXPECT_EQ(KeyDer(key.get()), KeyDer(LoadKey(pki.rsa).get()));
        auto cb = [](char* buf, int size, int rw, void*) -> int {
            EXPECT_EQ(size, 256);
            EXPECT_EQ(rw, 0);
            memcpy(buf, "heslo", 5);
            return 5;
        };
        KeyPtr viaCb(QEL_Param_EvpOpen(&keyIn, 1, cb, nullptr));
        EXPECT_TRUE(viaCb);
        char wrong[] = "jine";
        EXPECT_EQ(QEL_Param_EvpOpen(&keyIn, 1, nullptr, wrong), nullptr);
        unsigned long err = ERR_peek_last_error();
        EXPECT_EQ(ERR_GET_LIB(err), ERR_LIB_PKCS12);
        EXPECT_EQ(ERR_GET_REASON(err), PKCS12_R_MAC_VERIFY_FAILURE);
        // A callback that refuses, or overflows the 256-byte buffer, fails cleanly.
        auto refuse = [](char*, int, int, void*) -> int { return -1; };
        auto tooLong = [](char* buf, int size, int, void*) -> int {
            memset(buf, 'x', static_cast<size_t>(size));
            return size;
        };
        EXPECT_EQ(QEL_Param_EvpOpen(&keyIn, 1, refuse, nullptr), nullptr);
        EXPECT_EQ(QEL_Param_EvpOpen(&keyIn, 1, tooLong, nullptr), nullptr);
        ERR_clear_error();

        // The certificate of a file without pass phrase.
        MemPar certIn(noPass, QEL_PAR_MEMORY | QEL_PAR_PKCS12);
        X509Ptr cert(QEL_Param_X509Open(&certIn, 1));
        ASSERT_TRUE(cert);
        EXPECT_EQ(CertDer(cert.get()), pki.ec.der);

        // Two PKCS#12 structures back to back give a list of two.
        MemPar listIn(noPass + second, QEL_PAR_MEMORY | QEL_PAR_PKCS12);
        CertsPtr list(QEL_Param_X509StackOpen(&listIn, 1));
        ASSERT_TRUE(list);
        ASSERT_EQ(sk_X509_num(list.get()), 2);
        EXPECT_EQ(CertDer(sk_X509_value(list.get(), 0)), pki.ec.der);
        EXPECT_EQ(CertDer(sk_X509_value(list.get(), 1)), pki.rsa.der);
        EXPECT_EQ(ERR_peek_error(), 0u);  // the end of the list leaves no error behind
    }
}

TEST_F(ParamTest, SignedPkcs7InMemoryOpensWithoutCopy) {
    const Pki& pki = GetPki();
    std::string data = tmp.File("data.txt");
    WriteFile(data, "hello");
    std::string der = OpensslOutput({"smime", "-sign", "-binary", "-in", data, "-signer", pki.ec.pem, "-inkey",
                                     pki.ec.key, "-outform", "DER", "-nodetach"});
    MemPar in(der, 0x23);
    void* before = in.par.data;
    PKCS7* p7 = QEL_Param_Pkcs7Open(&in, QEL_PAR_MODE_READ);
    ASSERT_NE(p7, nullptr);
    EXPECT_TRUE(PKCS7_type_is_signed(p7));
    EXPECT_EQ(QEL_Param_Pkcs7Close(&in, QEL_PAR_MODE_READ, p7), 0);
    EXPECT_EQ(in.par.data, before);
    EXPECT_EQ(in.Bytes(), der);
}

TEST_F(ParamTest, MemoryOutputCanBeExtendedAndFreed) {
    const Pki& pki = GetPki();
    std::string der = OpensslOutput({"crl2pkcs7", "-nocrl", "-certfile", pki.root.pem, "-outform", "DER"});
    const unsigned char* q = reinterpret_cast<const unsigned char*>(der.data());
    QelPar out{nullptr, 0, 0x13};
    ASSERT_EQ(QEL_Param_Pkcs7Close(&out, QEL_PAR_MODE_WRITE, d2i_PKCS7(nullptr, &q, static_cast<long>(der.size()))), 0);
    std::string pem = ParBytes(out);
    EXPECT_EQ(pem.rfind("-----BEGIN PKCS7-----", 0), 0u);
    EXPECT_EQ(OpensslOutput({"pkcs7", "-outform", "DER"}, pem), der);
    ASSERT_EQ(QEL_Param_MemAddData(&out, "\0tail", 5), 0);
    EXPECT_EQ(ParBytes(out), pem + std::string("\0tail", 5));
    EXPECT_EQ(QEL_Param_MemFree(&out), 0);

    Trace trace;
    QelPar mem{nullptr, 0, QEL_PAR_MEMORY};
    EXPECT_EQ(QEL_Param_MemAddData(&mem, "x", 0), -1);
    EXPECT_TRUE(trace.Has("QEL_Param_MemAddData: parametry funkce")) << trace.Dump();
    QelPar file{nullptr, 0, QEL_PAR_FILE};
    EXPECT_EQ(QEL_Param_MemFree(&file), -1);
    EXPECT_TRUE(trace.Has("QEL_Param_MemFree: typ vstupu/vystupu neni pamet"));
    EXPECT_EQ(QEL_Param_MemFree(nullptr), -1);
    EXPECT_TRUE(trace.Has("QEL_Param_MemFree: parametry funkce")) << trace.Dump();
}

TEST_F(ParamTest, FilesAreNotHandedToChildPrograms) {
    // The file BIO stays open between open and close; a program started
    // meanwhile (fork and exec) must not find it.
    const std::string path = tmp.File("held.der");
    WriteFile(path, GetPki().root.der);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(tmp.Path().c_str(), resolved), nullptr);
    const std::string target = std::string(resolved) + "/held.der";
    for (int mode : {QEL_PAR_MODE_READ, QEL_PAR_MODE_WRITE}) {
        QelPar par{const_cast<char*>(path.c_str()), 0, QEL_PAR_FILE | QEL_PAR_DER};
        BIO* bio = QEL_Param_BioOpen(&par, mode);
        ASSERT_NE(bio, nullptr);
        const std::vector<std::string> seen = tolvane_testing::DescriptorsOfChildProgram();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), target), 0) << "mode " << mode;
        EXPECT_EQ(QEL_Param_BioClose(&par, mode, bio), 0);
    }
}

// Private keys and decrypted content reach files readable by their owner
// only, never through a symbolic link, into a file that has other names (a
// hard link) or into something else than a regular file; a refused path is
// left as it was. openssl reads the keys back and
// made the envelope that is decrypted.
TEST_F(ParamTest, SecretsAreWrittenForTheirOwnerOnly) {
    const Pki& pki = GetPki();
    const std::string plain = "decrypted content\n";
    const std::string envelope =
        OpensslOutput({"smime", "-encrypt", "-binary", "-aes256", "-outform", "DER", pki.rsa.pem}, plain);
    const std::string publicKey = OpensslOutput({"pkey", "-in", pki.rsa.key, "-pubout"});
    struct Output {
        const char* name;
        std::function<int(QelPar*)> write;              // the file descriptor's type is set by the row
        std::function<bool(const std::string&)> holds;  // the written file holds the secret
        int format;
    };
    const auto keyHolds = [&](const char* form) {
        return [&publicKey, form](const std::string& path) {
            return OpensslOutput({"pkey", "-inform", form, "-in", path, "-pubout"}) == publicKey;
        };
    };
    const Output outputs[] = {
        {"PEM key", [&](QelPar* p) { return QEL_Param_EvpClose(p, 2, nullptr, nullptr, LoadKey(pki.rsa).release()); },
         keyHolds("PEM"), QEL_PAR_PEM},
        {"DER key", [&](QelPar* p) { return QEL_Param_EvpClose(p, 2, nullptr, nullptr, LoadKey(pki.rsa).release()); },
         keyHolds("DER"), QEL_PAR_DER},
        {"decrypted content",
         [&](QelPar* p) {
             MemPar in(envelope, QEL_PAR_MEMORY | QEL_PAR_DER);
             QelPar cert{const_cast<char*>(pki.rsa.pem.c_str()), 0, QEL_PAR_FILE | QEL_PAR_PEM};
             QelPar key{const_cast<char*>(pki.rsa.key.c_str()), 0, QEL_PAR_FILE | QEL_PAR_PEM};
             return QEL_PKCS7_Decrypt_QelPar(p, &in, &cert, &key, nullptr, nullptr, 0);
         },
         [&](const std::string& path) { return ReadFile(path) == plain; }, QEL_PAR_DER},
    };
    enum class Place { New, Existing, Link, HardLink, Fifo };
    struct Case {
        const char* name;
        Place place;
        bool written;
        const char* refusal;  // what the trace says of a refused path
    };
    const Case cases[] = {
        {"new file", Place::New, true, ""},
        {"file of mode 0644 with old content", Place::Existing, true, ""},
        {"symbolic link to another file", Place::Link, false, "is a symbolic link"},
        {"hard link to another file", Place::HardLink, false, "has other names"},
        {"FIFO with a reader", Place::Fifo, false, "is not a regular file"},
    };
    const tolvane_testing::ScopedUmask noMask(0);
    for (const Output& o : outputs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(o.name) + ", " + c.name);
            tolvane_testing::TempDir dir;
            const std::string path = dir.File("secret");
            const std::string target = dir.File("target");
            // Longer than what is written: a replaced file keeps none of it.
            const std::string old(4096, 'o');
            WriteFile(target, old);
            ASSERT_EQ(chmod(target.c_str(), 0644), 0);
            int placed = 0;
            if (c.place == Place::Existing)
                placed = rename(target.c_str(), path.c_str());
            else if (c.place == Place::Link)
                placed = symlink(target.c_str(), path.c_str());
            else if (c.place == Place::HardLink)
                placed = link(target.c_str(), path.c_str());
            else if (c.place == Place::Fifo)
                placed = mkfifo(path.c_str(), 0600);
            ASSERT_EQ(placed, 0);
            // Someone reads at the FIFO: an open for writing does not wait.
            const int reader = c.place == Place::Fifo ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
            Trace trace;
            QelPar par{const_cast<char*>(path.c_str()), 0, QEL_PAR_FILE | o.format};
            EXPECT_EQ(o.write(&par), c.written ? 0 : -1);
            if (c.written) {
                EXPECT_EQ(tolvane_testing::FileMode(path), 0600);
                EXPECT_TRUE(o.holds(path));
            } else {
                EXPECT_TRUE(trace.Has(path + " " + c.refusal)) << trace.Dump();
            }
            if (c.place == Place::Link || c.place == Place::HardLink) {
                EXPECT_EQ(tolvane_testing::IsSymbolicLink(path), c.place == Place::Link);
                EXPECT_EQ(ReadFile(target), old);
                EXPECT_EQ(tolvane_testing::FileMode(target), 0644);
            }
            if (reader >= 0) {
                char byte;
                EXPECT_LE(read(reader, &byte, 1), 0);  // nothing reached the reader
                close(reader);
            }
            ERR_clear_error();
        }
    }
}

TEST_F(ParamTest, EmptyPemFileIsAnEmptyList) {
    std::string path = tmp.File("nothing.pem");
    WriteFile(path, "no certificates here\n");
    for (int format : {QEL_PAR_PEM, QEL_PAR_DER}) {
        QelPar in{const_cast<char*>(path.c_str()), 0, QEL_PAR_FILE | format};
        CertsPtr list(QEL_Param_X509StackOpen(&in, 1));
        ASSERT_TRUE(list);
        EXPECT_EQ(sk_X509_num(list.get()), 0);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
    // An empty list writes nothing and succeeds in any format, also 0x50.
    MemPar out(QEL_PAR_MEMORY | QEL_PAR_TEXT);
    EXPECT_EQ(QEL_Param_X509StackClose(&out, 2, sk_X509_new_null()), 0);
    EXPECT_EQ(out.Bytes(), "");
}

TEST_F(ParamTest, ObjectDescriptorsHandTheObjectOver) {
    const Pki& pki = GetPki();
    // Read mode: the very object, not released by the close.
    X509Ptr cert = LoadCert(pki.ec);
    QelPar certPar{cert.get(), 0, QEL_PAR_CERT};
    EXPECT_EQ(QEL_Param_X509Open(&certPar, 1), cert.get());
    EXPECT_EQ(QEL_Param_X509Close(&certPar, 1, cert.get()), 0);
    EXPECT_EQ(X509_cmp(cert.get(), LoadCert(pki.ec).get()), 0);  // still alive

    // Write mode: the key pointer lands in data with length 8.
    QelPar keyPar{nullptr, 0, QEL_PAR_KEY};
    KeyPtr key = LoadKey(pki.ec);
    EXPECT_EQ(QEL_Param_EvpClose(&keyPar, 2, nullptr, nullptr, key.get()), 0);
    EXPECT_EQ(keyPar.data, key.get());
    EXPECT_EQ(keyPar.length, 8);
    key.reset();

    // A list object read through a kind-7 descriptor.
    CertsPtr list = CertList({&pki.root});
    QelPar listPar{list.get(), 0, QEL_PAR_CERTLIST};
    EXPECT_EQ(QEL_Param_X509StackOpen(&listPar, 1), list.get());
    EXPECT_EQ(QEL_Param_X509StackClose(&listPar, 1, list.get()), 0);
}

TEST_F(ParamTest, ModesAndBadArguments) {
    const Pki& pki = GetPki();
    Trace trace;
    MemPar in(pki.ec.der, QEL_PAR_MEMORY | QEL_PAR_DER);
    // Mode 3 gives nothing and writes no error.
    EXPECT_EQ(QEL_Param_X509Open(&in, 3), nullptr);
    EXPECT_EQ(QEL_Param_BioOpen(&in, 3), nullptr);
    EXPECT_FALSE(trace.Has("QEL_Param_X509Open")) << trace.Dump();
    // Mode 4 is refused with its message.
    EXPECT_EQ(QEL_Param_X509Open(&in, 4), nullptr);
    EXPECT_TRUE(trace.Has("QEL_Param_X509Open: nepodporovana hodnota parametru: flag=4")) << trace.Dump();
    EXPECT_EQ(QEL_Param_BioOpen(&in, 4), nullptr);
    EXPECT_TRUE(trace.Has("QEL_Param_BioOpen: nepodporovana hodnota parametru: flag=4"));
    // Null descriptors and objects.
    EXPECT_EQ(QEL_Param_EvpOpen(nullptr, 1, nullptr, nullptr), nullptr);
    EXPECT_TRUE(trace.Has("QEL_Param_EvpOpen: parametry funkce"));
    EXPECT_EQ(QEL_Param_Pkcs7Close(&in, 2, nullptr), -1);
    EXPECT_TRUE(trace.Has("QEL_Param_Pkcs7Close: parametry funkce"));
    // BIO close of an object kind.
    QelPar obj{nullptr, 0, QEL_PAR_CERT};
    EXPECT_EQ(QEL_Param_BioClose(&obj, 1, nullptr), -1);
    EXPECT_TRUE(trace.Has("QEL_Param_BioClose: nepodporovany typ vstupu/vystupu"));

    // Formats that a reader or writer does not take.
    for (int format : {0x00, 0x40, QEL_PAR_TEXT}) {
        MemPar bad(pki.ec.der, QEL_PAR_MEMORY | format);
        EXPECT_EQ(QEL_Param_X509Open(&bad, 1), nullptr) << format;
        EXPECT_EQ(QEL_Param_X509StackOpen(&bad, 1), nullptr) << format;
        EXPECT_EQ(QEL_Param_Pkcs7Open(&bad, 1), nullptr) << format;
    }
    // A key cannot be written as PKCS#12; the close still releases it (the
    // leak checker would see it otherwise).
    // A buffer the descriptor held before is neither lost nor overwritten.
    MemPar p12(std::string("kept"), QEL_PAR_MEMORY | QEL_PAR_PKCS12);
    EXPECT_EQ(QEL_Param_EvpClose(&p12, 2, nullptr, nullptr, LoadKey(pki.ec).release()), -1);
    EXPECT_EQ(p12.Bytes(), "kept");
    // A missing file.
    QelPar missing{const_cast<char*>("/nonexistent/x.pem"), 0, QEL_PAR_FILE | QEL_PAR_PEM};
    EXPECT_EQ(QEL_Param_X509Open(&missing, 1), nullptr);
    // A negative memory length is refused instead of reading to a zero byte.
    QelPar negative{const_cast<char*>("abc"), -1, QEL_PAR_MEMORY | QEL_PAR_PEM};
    EXPECT_EQ(QEL_Param_BioOpen(&negative, 1), nullptr);
    ERR_clear_error();
}

// Scopes of the descriptor functions appear only in library mode 1.
TEST_F(ParamTest, ScopesOnlyInFullTracing) {
    const Pki& pki = GetPki();
    Trace trace;
    qel_bt_keep(1);
    MemPar in(pki.ec.der, QEL_PAR_MEMORY | QEL_PAR_DER);
    X509* cert = QEL_Param_X509Open(&in, 1);
    QEL_Param_X509Close(&in, 1, cert);
    EXPECT_FALSE(trace.Has("QEL_Param_X509Open")) << trace.Dump();
    int old = QEL_OpenSSL_SetLibraryMode(1);
    cert = QEL_Param_X509Open(&in, 1);
    QEL_Param_X509Close(&in, 1, cert);
    QEL_OpenSSL_SetLibraryMode(old);
    EXPECT_TRUE(trace.Has("QEL_Param_X509Open")) << trace.Dump();
}

}  // namespace
