// The request builder's result codes as exceptions (the request library's
// codes against their numbers and texts); requests signed on a card are in
// PrivateKeyPkcs11Test.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Caught.h"
#include "Tolvane/RequestPkcs10.h"

using tolvane_tests::Caught;

TEST(RequestPkcs10, ResultCodesBecomeExceptions) {
    TolvaneLib::RequestPkcs10 request;
    const struct {
        std::function<void()> call;
        int number;
        const wchar_t* text;
    } rows[] = {
        {[&] { request.SetKeyUsage(0x03, false); }, 100, L"PKCS10: general error"},
        {[&] { request.SetBasicConstraints(true, -2, true); }, 102, L"PKCS10: bad parameter"},
        {[&] { request.AddSubjectAlternativeName(9, "x", false); }, 102, L"PKCS10: bad parameter"},
        {[&] { request.AddSubjectAttribute("2.5.4.3", static_cast<const char*>(nullptr), 12); }, 102,
         L"PKCS10: bad parameter"},
        {[&] { request.AddExtendedKeyUsage(nullptr, false); }, 102, L"PKCS10: bad parameter"},
    };
    for (const auto& row : rows) {
        const TolvaneLib::TolvaneException e = Caught(row.call);
        EXPECT_EQ(row.number, e.GetErrorNumber());
        EXPECT_EQ(std::wstring(row.text), e.GetErrorMessage().c_str());
    }
    request.SetKeyUsage(0x8000, true);
    request.SetBasicConstraints(false, -1, true);
    request.SetKeyUsage(0x80, false);
    EXPECT_EQ(0x101, request.GetKeyUsage());
    request.ClearKeyUsage();
    EXPECT_EQ(0, request.GetKeyUsage());

    // Every code of the request library: 0, negative and unknown codes pass.
    const int numbers[] = {102, 100, 102, 222, 102, 206, 207, 205, 102, 102, 102, 102, 102, 102, 101, 100, 100, 100};
    for (int code = 1; code <= 18; ++code)
        EXPECT_EQ(numbers[code - 1], Caught([&] { TolvaneLib::RequestPkcs10::HandleError(code); }).GetErrorNumber())
            << code;
    for (int code : {0, -1, 19})
        EXPECT_NO_THROW(TolvaneLib::RequestPkcs10::HandleError(code));
    EXPECT_FALSE(
        request.VerifySignature(qelstd::QELArray<unsigned char>(qelstd::QELVector<unsigned char>(3, 0x30)), nullptr));
}
