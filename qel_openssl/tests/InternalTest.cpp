// The layer's shared QELint_ helpers (compiled into this test: they are not
// exported). Digests and PEM/DER forms are checked against the openssl
// command.
//
// This binary holds its own copy of the helpers and of the two mode
// variables beside the hidden ones inside libTolvane.so; the copies do not
// meet (nothing here is exported, so neither side binds to the other). The
// tests below set and read only this binary's copy; the library's modes are
// reached through QEL_OpenSSL_SetLibraryMode / QEL_OpenSSL_SetLogging, and
// the library's hashing through QEL_X509Ext_CommonPkiCertHash_Create.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "OsslTestUtil.h"
#include "internal/internal.h"
#include "qel_bt/qel_bt.h"
#include "tolvane_testing/common/Tracer.h"

using namespace ossltest;

namespace {

// The tracer's text of what `body` recorded.
template <typename F>
std::string Traced(F body) {
    // The session has to exist before the body runs, and the text is taken while it is still open,
    // so the result covers this one call.
    tolvane_testing::TracerSession trace(1);
    body();
    return trace.Dump();
}

// Level 0 logs no subject, 1 those that contain the mask, and 2 all of them. Match returns the
// level when the subject fits and 0 otherwise, so it gives 2 under the wildcard. In mode 1 the
// mask has no influence.
TEST(InternalTest, SubjectLogMask) {
    struct Case {
        int mode;
        const char* mask;
        const char* subject;
        int level;
        int match;
    } cases[] = {
        {0, "QEL", "CN=QEL Test", 1, 1},   {0, "QEL", "CN=qel test", 1, 0},  // case-sensitive
        {0, "QEL", nullptr, 1, 0},         {0, "*", "CN=anything", 2, 2},
        {0, "**", "CN=anything", 1, 0},  // an ordinary text, not the wildcard
        {0, "**", "CN=a**b", 1, 1},        {0, nullptr, "CN=QEL", 0, 0},
        {1, nullptr, "CN=anything", 2, 2}, {1, "QEL", "CN=other", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + (c.mask ? c.mask : "NULL") + "/" +
                     (c.subject ? c.subject : "NULL"));
        g_iQEL_OpenSSL_LibraryMode = c.mode;
        g_pcQEL_OpenSSL_LogCertSubjectMask = c.mask;
        EXPECT_EQ(QELint_Log_CertSubjectMask_GetLevel(), c.level);
        EXPECT_EQ(QELint_Log_CertSubjectMask_Match(c.subject), c.match);
    }
    // Both variables are global to this binary, so they are put back for the tests that follow.
    g_iQEL_OpenSSL_LibraryMode = 0;
    g_pcQEL_OpenSSL_LogCertSubjectMask = "QEL";
}

// The expected digests come from the openssl command run over a file with the same bytes. On
// success the function returns the digest length and hands over a buffer that the caller frees.
TEST(InternalTest, HashMatchesOpensslDgst) {
    tolvane_testing::TempDir dir;
    const std::string data = "Tolvane hashes these bytes\n";
    tolvane_testing::WriteFile(dir.File("data"), data);
    struct Case {
        int nid;
        const char* option;
        int length;
    } cases[] = {{64, "-sha1", 20}, {672, "-sha256", 32}, {673, "-sha384", 48}, {674, "-sha512", 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        unsigned char* digest = nullptr;
        const int length = QELint_Hash(data.data(), data.size(), c.nid, &digest);
        // Owned before the assertion, which would otherwise leave the test without freeing the
        // digest.
        qelssl::MallocBytes owned(digest);
        ASSERT_EQ(length, c.length);
        std::string expected = tolvane_testing::OpensslOutput({"dgst", c.option, "-binary", dir.File("data")});
        EXPECT_EQ(HexUpper(std::string(reinterpret_cast<char*>(digest), c.length)), HexUpper(expected));
    }
    // A fresh variable for the two refused calls, an unsupported digest and an input of zero
    // length. It must still be null at the end, so a caller has nothing to free after a failure.
    unsigned char* digest = nullptr;
    std::string trace = Traced([&] { EXPECT_EQ(QELint_Hash(data.data(), data.size(), NID_md5, &digest), -1); });
    EXPECT_NE(trace.find("nepodporovany hash algoritmus 'MD5'"), std::string::npos) << trace;
    trace = Traced([&] { EXPECT_EQ(QELint_Hash(data.data(), 0, NID_sha256, &digest), -1); });
    EXPECT_NE(trace.find("parametry funkce"), std::string::npos) << trace;
    EXPECT_EQ(digest, nullptr);
}

// The result is 0 for a match, 1 for none and -1 for a pattern that does not compile, so a plain
// truth test would read it the wrong way round.
TEST(InternalTest, RegexMatch) {
    struct Case {
        const char* text;
        const char* pattern;
        int expected;
    } cases[] = {
        {"2.16.203.1.2.3", "^2\\.16\\.203", 0},  // a prefix match counts
        {"2.16.203.1.2.3", "1\\.2", 0},          // anywhere in the text
        {"2.16.203.1.2.3", "^1\\.2", 1},
        {"ABC", "abc", 1},          // case-sensitive
        {"1.2.3", "1.(2|9).3", 0},  // extended syntax
    };
    for (const Case& c : cases)
        EXPECT_EQ(QELint_ReqExMatch(c.text, c.pattern), c.expected) << c.text << " ~ " << c.pattern;
    std::string trace = Traced([] { EXPECT_EQ(QELint_ReqExMatch("abc", "(ab"), -1); });
    EXPECT_NE(trace.find("func=regcomp rc="), std::string::npos) << trace;
    EXPECT_NE(trace.find("regex='(ab'"), std::string::npos) << trace;
}

TEST(InternalTest, BioToMemory) {
    // Because 7 is odd, the multiples cut to one byte run through all 256 values. The data
    // therefore holds many zero bytes, and any handling of it as text would show up as a short
    // copy.
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    BioPtr mem(BIO_new(BIO_s_mem()));
    BIO_write(mem.get(), data.data(), static_cast<int>(data.size()));
    unsigned char* out = nullptr;
    const int read = QELint_Bio2Mem(mem.get(), &out);
    qelssl::MallocBytes owned(out);
    ASSERT_EQ(read, 10000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10000), data);
    owned.reset();

    // A whole number of steps: the empty read-write BIO at the end answers
    // "retry", which is the end of the data.
    BioPtr exact(BIO_new(BIO_s_mem()));
    BIO_write(exact.get(), data.data(), 8192);
    // Without an output pointer the data is only read and counted.
    EXPECT_EQ(QELint_Bio2Mem(exact.get(), nullptr), 8192);

    // A read-only memory BIO reports a plain end of data, the other way for reading to stop. The
    // output starts as a non-null marker to show that empty data sets it to null.
    BioPtr empty(BIO_new_mem_buf("", 0));
    out = reinterpret_cast<unsigned char*>(0x1);
    EXPECT_EQ(QELint_Bio2Mem(empty.get(), &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(InternalTest, Asn1Copies) {
    ASN1_OBJECT* cn = OBJ_nid2obj(NID_commonName);
    char* text = nullptr;
    EXPECT_EQ(QELint_Asn1Object2Str(cn, &text), 7);
    qelssl::MallocString textOwner(text);
    EXPECT_STREQ(text, "2.5.4.3");  // the number, not the name
    textOwner.reset();
    EXPECT_EQ(QELint_Asn1Object2Str(nullptr, nullptr), 0);

    qelssl::Owner<ASN1_OCTET_STRING> s(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>("a\0b"), 3);
    unsigned char* bytes = nullptr;
    EXPECT_EQ(QELint_Asn1OctetString2Mem(s.get(), &bytes), 3);
    qelssl::MallocBytes bytesOwner(bytes);
    EXPECT_EQ(std::memcmp(bytes, "a\0b", 3), 0);
    bytesOwner.reset();
    char* str = nullptr;
    EXPECT_EQ(QELint_Asn1String2Str(s.get(), &str), 3);
    qelssl::MallocString strOwner(str);
    EXPECT_EQ(str[3], '\0');
    // Empty content separates the two functions: the string copy is an allocated "", while the
    // octet copy is no buffer at all. Both return 0.
    ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>(""), 0);
    str = nullptr;
    EXPECT_EQ(QELint_Asn1String2Str(s.get(), &str), 0);
    strOwner.reset(str);
    EXPECT_STREQ(str, "");  // always a terminated copy
    strOwner.reset();
    bytes = nullptr;
    EXPECT_EQ(QELint_Asn1OctetString2Mem(s.get(), &bytes), 0);
    EXPECT_EQ(bytes, nullptr);
}

extern "C" {
// These wrappers give the X509 functions the untyped signatures that the conversion helpers call.
// Casting the OpenSSL functions to such pointer types instead would be undefined behaviour when
// they are called.
static int WriteX509(BIO* out, void* x) {
    return PEM_write_bio_X509(out, static_cast<X509*>(x));
}
static void* ReadX509(BIO* in, void** x, pem_password_cb* cb, void* u) {
    return PEM_read_bio_X509(in, reinterpret_cast<X509**>(x), cb, u);
}
static void FreeX509(void* x) {
    qelssl::Deleter{}(static_cast<X509*>(x));
}
static void* DecodeX509(const unsigned char* der, long length) {
    // d2i_X509 moves the pointer it is given past the data; here that is only the parameter, so
    // the caller's pointer stays at the start.
    return d2i_X509(nullptr, &der, length);
}
static unsigned char* EncodeX509(const void* x, size_t* length) {
    // A null pointer makes i2d_X509 allocate the buffer itself, from OpenSSL's allocator. The
    // result is copied into malloc memory because the two kinds must be freed differently, and the
    // owner gives OpenSSL's buffer back on both ways out.
    unsigned char* der = nullptr;
    int n = i2d_X509(static_cast<const X509*>(x), &der);
    qelssl::OpensslBytes owned(der);
    if (n <= 0)
        return nullptr;
    unsigned char* copy = static_cast<unsigned char*>(std::malloc(n));
    std::memcpy(copy, der, n);
    *length = static_cast<size_t>(n);
    return copy;
}
}

// One certificate goes from DER to PEM, from the decoded object to PEM, and from PEM back to DER.
// Each result must equal openssl's own output byte for byte, line breaks included.
TEST(InternalTest, PemAndDerConversionsMatchOpenssl) {
    tolvane_testing::TempDir dir;
    auto cert = tolvane_testing::MakeSelfSignedCert(dir.Path(), "c", "/CN=PEM Test");
    const std::string pem = tolvane_testing::ReadFile(cert.pemPath);

    char* outPem = nullptr;
    void* object = nullptr;
    const int converted =
        QELint_Der2Pem(WriteX509, FreeX509, DecodeX509, reinterpret_cast<const unsigned char*>(cert.der.data()),
                       static_cast<long>(cert.der.size()), &outPem, &object);
    qelssl::MallocString pemOwner(outPem);
    // The decoded object was asked for along with the text, so it now belongs to the test. It is
    // freed only after the second printing below, which still reads it.
    X509Ptr objectOwner(static_cast<X509*>(object));
    ASSERT_EQ(converted, 0);
    EXPECT_EQ(outPem, pem);
    ASSERT_NE(object, nullptr);
    char* again = nullptr;
    const int printed = QELint_Int2Pem(WriteX509, object, &again);
    qelssl::MallocString againOwner(again);
    ASSERT_EQ(printed, 0);
    EXPECT_EQ(std::string(again), pem);
    againOwner.reset();
    pemOwner.reset();
    objectOwner.reset();

    unsigned char* der = nullptr;
    long length = 0;
    // The last argument is null because only the DER is wanted here and not the decoded object.
    const int backToDer = QELint_Pem2Der(ReadX509, FreeX509, EncodeX509, pem.c_str(), &der, &length, nullptr);
    qelssl::MallocBytes derOwner(der);
    ASSERT_EQ(backToDer, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der), length), cert.der);
    derOwner.reset();

    // Four refusals: DER wanted without a place for its length, text that holds no PEM block, DER
    // that is cut short, and a missing object. The bytes 30 01 announce a sequence with one byte
    // of content, but nothing follows them.
    std::string trace = Traced([&] {
        EXPECT_EQ(QELint_Pem2Der(ReadX509, FreeX509, EncodeX509, pem.c_str(), &der, nullptr, nullptr), -1);
        EXPECT_EQ(QELint_Pem2Der(ReadX509, FreeX509, EncodeX509, "no PEM here", nullptr, nullptr, &object), -1);
        EXPECT_EQ(QELint_Der2Pem(WriteX509, FreeX509, DecodeX509, reinterpret_cast<const unsigned char*>("\x30\x01"), 2,
                                 &outPem, nullptr),
                  -1);
        EXPECT_EQ(QELint_Int2Pem(WriteX509, nullptr, &outPem), -1);
    });
    EXPECT_NE(trace.find("parametry funkce"), std::string::npos) << trace;
}

}  // namespace
