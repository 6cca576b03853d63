// The signature size estimate under failing allocations: OpenSSL's
// allocator is replaced by one that fails the n-th allocation. For every n
// the estimate gives -1 or the full answer, and nothing it allocated stays
// behind: the leak check of the sanitizer build sees every block that an
// allocation failure leaves unreleased (an attribute value that
// X509_ATTRIBUTE_create did not take over, for one).
//
// OpenSSL takes a replacement allocator only before its first allocation,
// and libTolvane.so allocates through OpenSSL while it is loaded (static
// objects of its components). This test therefore does not link the
// library: it installs the allocator while the process starts and loads the
// library afterwards.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_pkcs7.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define TOLVANE_LEAK_CHECK() __lsan_do_recoverable_leak_check()
#else
#define TOLVANE_LEAK_CHECK() 0
#endif

namespace {

// Number of the allocation that fails; -1 for none.
std::atomic<long> g_failAt{-1};
std::atomic<long> g_allocations{0};

bool Fails() {
    const long at = g_failAt.load();
    return at >= 0 && g_allocations.fetch_add(1) == at;
}

void* FailingMalloc(size_t size, const char*, int) {
    return Fails() ? nullptr : std::malloc(size);
}

void* FailingRealloc(void* block, size_t size, const char*, int) {
    return Fails() ? nullptr : std::realloc(block, size);
}

void PlainFree(void* block, const char*, int) {
    std::free(block);
}

// Installed while the process starts, before OpenSSL's first allocation.
const bool kAllocatorInstalled = CRYPTO_set_mem_functions(FailingMalloc, FailingRealloc, PlainFree) == 1;

// An EC key and a self-signed certificate over it.
struct Signer {
    qelssl::Owner<EVP_PKEY> key;
    qelssl::Owner<X509> cert;
};

Signer MakeSigner() {
    Signer s;
    s.key.reset(EVP_EC_gen("P-256"));
    s.cert.reset(X509_new());
    X509_NAME* name = X509_get_subject_name(s.cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Size Estimate"), -1,
                               -1, 0);
    X509_set_issuer_name(s.cert.get(), name);
    ASN1_INTEGER_set(X509_get_serialNumber(s.cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(s.cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(s.cert.get()), 3600);
    X509_set_pubkey(s.cert.get(), s.key.get());
    X509_sign(s.cert.get(), s.key.get(), EVP_sha256());
    return s;
}

TEST(SignSizeAllocationTest, EstimateReleasesEverythingWhenAnAllocationFails) {
    ASSERT_TRUE(kAllocatorInstalled);
    void* library = dlopen(TOLVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto getSignSize = reinterpret_cast<decltype(&QEL_PKCS7_GetSignSize)>(dlsym(library, "QEL_PKCS7_GetSignSize"));
    ASSERT_NE(getSignSize, nullptr);

    Signer signer = MakeSigner();
    ASSERT_TRUE(signer.key && signer.cert);
    const std::string data = "line one\nline two\n";
    // The data BIO is made before an allocation may fail.
    auto estimate = [&](int flags, long failAt) {
        qelssl::Owner<BIO> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        g_allocations = 0;
        g_failAt = failAt;
        long size =
            getSignSize(signer.cert.get(), signer.key.get(), nullptr, in.get(), flags, EVP_sha256(), nullptr, nullptr);
        g_failAt = -1;
        return size;
    };
    // With and without the attributes signing adds (message digest, signing
    // time, content type, S/MIME capabilities).
    for (int flags : {0, PKCS7_BINARY | PKCS7_NOSMIMECAP}) {
        SCOPED_TRACE(flags);
        const long expected = estimate(flags, -1);
        ASSERT_GT(expected, 0);
        long failures = 0;
        for (long n = 0;; ++n) {
            ASSERT_LT(n, 20000) << "the estimate never got through";
            const long size = estimate(flags, n);
            ERR_clear_error();
            if (g_allocations <= n) {
                EXPECT_EQ(size, expected);  // no allocation failed any more
                break;
            }
            EXPECT_TRUE(size == -1 || size == expected)
                << "allocation " << n << ": " << size << " instead of " << expected;
            failures += size == -1;
        }
        EXPECT_GT(failures, 0);
    }
    EXPECT_EQ(TOLVANE_LEAK_CHECK(), 0);
}

}  // namespace
