// Start-up of the C layer: providers, modes and the ASN.1 time conversion.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

// Both providers have to be loaded explicitly: once a program loads one itself, OpenSSL no longer
// falls back to the default provider on its own. The fetches prove that the algorithms can really
// be used, since MD4 and RC2 come only from the legacy provider.
TEST(InitTest, StartupLoadsDefaultAndLegacyProviders) {
    ASSERT_EQ(QEL_OpenSSL_Crypto_Startup(), 0);
    ASSERT_EQ(QEL_OpenSSL_SSL_Startup(), 0);  // a second start-up only reports
    EXPECT_TRUE(OSSL_PROVIDER_available(nullptr, "default"));
    EXPECT_TRUE(OSSL_PROVIDER_available(nullptr, "legacy"));
    // Both at once: legacy algorithms and the default ones.
    for (const char* name : {"MD4", "SHA256"}) {
        qelssl::Owner<EVP_MD> md(EVP_MD_fetch(nullptr, name, nullptr));
        EXPECT_NE(md, nullptr) << name;
    }
    qelssl::Owner<EVP_CIPHER> rc2(EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr));
    EXPECT_NE(rc2, nullptr);
}

// Each call reports what the call before it set, so the first line relies on the mode still being
// 0. The last call puts 0 back for other tests.
TEST(InitTest, LibraryModeSetterReturnsPreviousMode) {
    EXPECT_EQ(QEL_OpenSSL_SetLibraryMode(1), 0);
    EXPECT_EQ(QEL_OpenSSL_SetLibraryMode(7), 1);
    EXPECT_EQ(QEL_OpenSSL_SetLibraryMode(0), 7);
}

TEST(InitTest, Asn1TimeToTimeT) {
    struct Case {
        int type;
        const char* text;
        // A two-digit year below 50 belongs to 20xx and the others to 19xx, so 49 is 2049 and 50
        // is 1950. The result -1 stands for times before 1970 and for unreadable ones alike.
        long expected;
    } cases[] = {
        {V_ASN1_UTCTIME, "490101000000Z", 2493072000L},  // 2049
        {V_ASN1_UTCTIME, "700101000000Z", 0L},           // 1970
        {V_ASN1_UTCTIME, "500101000000Z", -1L},          // 1950: before the epoch
        {V_ASN1_GENERALIZEDTIME, "20240229123456Z", 1709210096L},
        {V_ASN1_GENERALIZEDTIME, "20240229123456.789Z", 1709210096L},                // fraction dropped
        {V_ASN1_GENERALIZEDTIME, "20241301000000Z", -1L},                            // month 13
        {V_ASN1_GENERALIZEDTIME, "2024022912345600000000000000000000000000Z", -1L},  // 40+ characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qelssl::Owner<ASN1_STRING> t(ASN1_STRING_type_new(c.type));
        // The text is stored without a check, which lets malformed times reach the conversion.
        ASSERT_TRUE(ASN1_STRING_set(t.get(), c.text, static_cast<int>(std::strlen(c.text))));
        EXPECT_EQ(QEL_OpenSSL_ASN1_TIME2time_t(t.get()), c.expected);
    }
    EXPECT_EQ(QEL_OpenSSL_ASN1_TIME2time_t(nullptr), -1);
}

}  // namespace
