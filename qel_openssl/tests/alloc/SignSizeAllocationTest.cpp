// The signature size estimate under failing allocations: OpenSSL's
// allocator is replaced (before anything in the process allocates through
// it) by one that fails the n-th allocation. For every n the estimate gives
// -1 or the full answer, and nothing it allocated stays behind: the leak
// check of the sanitizer build sees every block that an allocation failure
// leaves unreleased (an attribute value that X509_ATTRIBUTE_create did not
// take over, for one).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "Pkcs7TestSupport.h"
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

using namespace p7test;

TEST(Pkcs7AllocationTest, SizeEstimateReleasesEverythingWhenAnAllocationFails) {
    ASSERT_TRUE(kAllocatorInstalled);
    const Pki& pki = GetPki();
    X509Ptr cert = LoadCert(pki.rsa);
    KeyPtr key = LoadKey(pki.rsa);
    const std::string data = "line one\nline two\n";
    // The data BIO is made before an allocation may fail.
    auto estimate = [&](int flags, long failAt) {
        BioPtr in = MemBio(data);
        g_allocations = 0;
        g_failAt = failAt;
        long size =
            QEL_PKCS7_GetSignSize(cert.get(), key.get(), nullptr, in.get(), flags, EVP_sha256(), nullptr, nullptr);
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
