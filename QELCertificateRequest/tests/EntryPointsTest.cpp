// Library functions and the flat interface over the process-wide builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "QELCertificateRequest/QELCertificateRequest.h"
#include "Support.h"
#include "tolvane_testing/common/RecordingLogger.h"

using namespace certreqtest;

// Exercises the library's free functions: version text, RSA key generation, the flat request
// functions and logging. The flat functions name no builder, so their calls pile up in one
// process-wide builder until CreatePkcs10, successful or not, or ClearPkcs10 empties it. Content
// left there by one test would therefore show up in the next request built in the process.
// Requests are checked by turning the resulting DER into text and searching it for fragments.
TEST(EntryPoints, VersionText) {
    // Starting from "x" shows that the function appends to its argument: the result has to begin
    // with "xProduct".
    qelstd::QELBasicString<wchar_t> text = L"x";
    EXPECT_EQ(QELCertificateRequest_GetVersionString(text), 1);
    ASSERT_EQ(text.rfind(L"xProduct: QELCertificateRequest\nVersion: v2.0.1.2\nRevision: ", 0), 0u);
    EXPECT_NE(text.find(L"\nBuild date: "), std::wstring::npos);
    EXPECT_NE(text.find(L"\nBuild time: "), std::wstring::npos);
    // Product, version, revision, build date and build time make five lines, so four newlines
    // separate them and none follows the last.
    EXPECT_EQ(std::count(text.begin(), text.end(), L'\n'), 4);
    EXPECT_NE(text.back(), L'\n');
    // Revision: the commit and its date, or "unknown" outside a checkout,
    // then the build configuration in parentheses.
    size_t from = text.find(L"Revision: ");
    std::wstring revision = text.substr(from, text.find(L'\n', from) - from);
    EXPECT_TRUE(
        std::regex_match(revision, std::wregex(L"Revision: ([0-9a-f]{12} [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:"
                                               L"[0-9]{2}:[0-9]{2}([+-][0-9]{2}:[0-9]{2}|Z)|unknown) \\(.*\\)")))
        << std::string(revision.begin(), revision.end());
}

TEST(EntryPoints, GeneratedKeyIsRsa2048) {
    // The pointer starts as the invalid address 1, so GetEVP_PKEY has to overwrite it without
    // reading or freeing the old value.
    EVP_PKEY* generated = reinterpret_cast<EVP_PKEY*>(1);
    ASSERT_TRUE(GetEVP_PKEY(&generated));
    // The caller owns the generated key; KeyPtr frees it.
    KeyPtr key(generated);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    key.reset();
    EXPECT_FALSE(GetEVP_PKEY(nullptr));
}

TEST(EntryPoints, FlatInterfaceStartsEveryRequestEmpty) {
    tolvane_testing::TempDir dir;
    KeyPtr key = NewP256();
    Bytes der;
    qelstd::QELBasicString<char> keyId;

    EXPECT_EQ(AddSubjectAttributePkcs10("CN", "Prvni", MBSTRING_UTF8), 0);
    EXPECT_EQ(AddSubjectAttributePkcs10("O", "Pryc", MBSTRING_UTF8), 0);
    // With O removed again, the subject line must end right after CN=Prvni, which the newline in
    // the expected text checks.
    EXPECT_EQ(RemoveSubjectAttributePkcs10("O"), 0);
    EXPECT_EQ(AddSubjectAlternativeNamePkcs10(GEN_DNS, "a.example.cz", false), 0);
    EXPECT_EQ(AddSubjectAlternativeName_DirectoryNamePkcs10("CN", "Adresar", MBSTRING_UTF8, false), 0);
    EXPECT_EQ(AddSubjectAlternativeName_OtherNamePkcs10("1.3.6.1.4.1.311.20.2.3", "u@x.cz", V_ASN1_UTF8STRING, false),
              0);
    EXPECT_EQ(SetBasicConstraintsPkcs10(false, -1, true), 0);
    // 0x100 is no key usage flag by itself: it is refused with 2 and leaves the mask alone, so
    // after the next call only 0x80 is set.
    EXPECT_EQ(SetKeyUsagePkcs10(0x100, false), 2);
    EXPECT_EQ(SetKeyUsagePkcs10(0x80, false), 0);
    // The getter numbers the usages by their bit in the extension, so digital signature, set as
    // 0x80, is bit 0 and reads back as 1.
    EXPECT_EQ(GetKeyUsagePkcs10(), 1u);
    // This adds to the mask: the text below shows both 0x80 (Digital Signature) and 0x40 (Non
    // Repudiation).
    EXPECT_EQ(SetKeyUsageAllPkcs10(0x40, false), 0);
    SetKeyUsageCriticalPkcs10(true);
    EXPECT_EQ(AddExtendedKeyUsagePkcs10("emailProtection", false), 0);
    EXPECT_EQ(AddAttribute("1.2.3.4", Hex2Bytes("0500")), 0);
    EXPECT_EQ(AddQELDocumentHash("sha256", Bytes(32, 0xA5), "doc"), 0);
    EXPECT_EQ(SetOnBeforeReguestSignCallback(nullptr, nullptr), 0);
    ASSERT_EQ(CreatePkcs10(key.get(), "sha256", der, keyId, 1, -1), 0);
    std::string text = VerifiedText(dir, der);
    EXPECT_NE(text.find("Subject: CN=Prvni\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:a.example.cz, othername: UPN::u@x.cz, DirName:/CN=Adresar"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                    Digital Signature, Non Repudiation"),
              std::string::npos)
        << text;
    EXPECT_EQ(Count(Asn1Parse(dir, der), ":1.3.6.1.4.1.97531.4.12"), 1u);
    EXPECT_EQ(keyId, OpensslKeyId(dir, der));

    // The next request starts empty: no subject, extensions or attributes,
    // and no document hashes carried over from the first.
    ASSERT_EQ(CreatePkcs10(key.get(), "sha256", der, keyId, 1, -1), 0);
    text = VerifiedText(dir, der);
    EXPECT_NE(text.find("Subject: \n"), std::string::npos) << text;
    EXPECT_EQ(text.find("X509v3"), std::string::npos) << text;
    EXPECT_EQ(Asn1Parse(dir, der).find("97531"), std::string::npos);
    EXPECT_EQ(GetKeyUsagePkcs10(), 0u);

    // A failed build clears as well.
    EXPECT_EQ(AddSubjectAlternativeNamePkcs10(3, "x400", false), 0);
    // Name type 3 is accepted when collected and fails only at the build, with 11. The same call
    // then succeeds, because the failure emptied the builder.
    EXPECT_EQ(CreatePkcs10(key.get(), "sha256", der, keyId, 1, -1), 11);
    EXPECT_EQ(CreatePkcs10(key.get(), "sha256", der, keyId, 1, -1), 0);

    SetKeyUsagePkcs10(0x80, false);
    ClearKeyUsagePkcs10();
    SetBasicConstraintsPkcs10(true, 3, false);
    ClearBasicConstraintsPkcs10();
    AddSubjectAttributePkcs10("CN", "x", MBSTRING_UTF8);
    ClearPkcs10();
    ASSERT_EQ(CreatePkcs10(key.get(), "sha256", der, keyId, 1, -1), 0);
    EXPECT_NE(VerifiedText(dir, der).find("Subject: \n"), std::string::npos);
}

TEST(EntryPoints, LoggingThroughTheHost) {
    tolvane_testing::RecordingLogger host;
    EXPECT_EQ(QELCertificateRequest_InitializeLogging(&host.Table()), 1);
    auto created = host.Created();
    EXPECT_NE(std::find(created.begin(), created.end(), L"QELCertificateRequest.QELCertificateRequest_FLOG"),
              created.end());
    EXPECT_NE(std::find(created.begin(), created.end(), L"QELCertificateRequest.Pkcs10"), created.end());
    bool versionLogged = false;
    for (const auto& r : host.Records())
        versionLogged |= r.level == 5 && r.text.rfind(L"Product: QELCertificateRequest\n", 0) == 0;
    EXPECT_TRUE(versionLogged);

    // The builder's warnings and errors reach the host's "Pkcs10" logger.
    host.Clear();
    KeyPtr key = NewP256();
    Bytes der;
    qelstd::QELBasicString<char> keyId;
    // The 31-byte hash is only collected here. The build finds it too short for sha256, logs the
    // warning and then the error, and returns 18.
    AddQELDocumentHash("sha256", Bytes(31, 1), "\xC4\x8D\xC3\xA1st");
    EXPECT_EQ(CreatePkcs10(key.get(), "sha256", der, keyId, 1, -1), 18);
    std::vector<tolvane_testing::LogRecord> expected = {
        {L"QELCertificateRequest.Pkcs10", 3, L"Hash data has wrong size! Size=31 but for sha256 it should be=32"},
        {L"QELCertificateRequest.Pkcs10", 2, L"Noting was added to QEL_DOCUMENT_HASHES! Check for errors/warnings."},
    };
    // The whole list is compared, so an extra record fails too; this is why the start-up records
    // were cleared first.
    EXPECT_EQ(host.Records(), expected);
    key.reset();

    EXPECT_EQ(QELCertificateRequest_UnInitializeLogging(), 1);
    // Loggers made from here on are silent; the recorder may go away.
    QELCertificateRequest_InitializeLogging(nullptr);
    QELCertificateRequest_UnInitializeLogging();
    // The recorder is a local object, so every logger made from its table has to be gone before
    // the test returns.
    EXPECT_EQ(host.LiveLoggers(), 0);
}
