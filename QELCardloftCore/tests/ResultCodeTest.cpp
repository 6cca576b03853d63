// Result-code names and levels, the log of PC/SC results and the core
// exception.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "CoreTestSupport.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/ResultCodes.h"

namespace {

using namespace Cardloft::Core;

// One table for the name, the level and the record of LogWscError.
TEST(CoreResultCodes, NameLevelAndRecord) {
    // The rows pin the limits of the levels: 0 is info, other codes below 100 are warnings,
    // negative ones included, and codes from 100 up are errors. Unlisted codes inside the named
    // range, such as 103, keep the level of their range and get their decimal number as name.
    struct Case {
        int code;
        const char* name;
        LogLevel level;
        // The record prints negative codes as eight hex digits and others in decimal, unlike the
        // name, which is signed decimal throughout. 0x80100009 is therefore named "-2146435063"
        // but logged as "op => 0x80100009".
        const char* record;  // message of LogWscError, null: none
    };
    const Case cases[] = {
        {0, "OK", LogInfo, nullptr},
        {1, "WARN_CARD_CONTAINER_NAME_CHANGED", LogWarning, "op => 1"},
        {2, "WARN_SPE_CANCELED_BY_USER", LogWarning, "op => 2"},
        {22, "22", LogWarning, "op => 22"},
        {99, "99", LogWarning, "op => 99"},
        {100, "ERR_NO_MEMORY", LogError, "op => 100"},
        {101, "ERR_INVALID_PARAMETER", LogError, "op => 101"},
        {102, "ERR_SCARD_FCE_FAILED", LogError, "op => 102"},
        {103, "103", LogError, "op => 103"},
        {104, "ERR_BUFFER_TOO_SMALL", LogError, "op => 104"},
        {105, "ERR_WRONG_INPUT_DATA_LENGTH", LogError, "op => 105"},
        {106, "ERR_OPERATION_FAILED", LogError, "op => 106"},
        {107, "ERR_OPERATION_NOT_ALLOWED", LogError, "op => 107"},
        {108, "ERR_PARSE_CERTIFICATE", LogError, "op => 108"},
        {109, "ERR_SIGNATURE_INVALID", LogError, "op => 109"},
        {110, "ERR_PIN_CACHE_EMPTY", LogError, "op => 110"},
        {111, "ERR_PIN_CACHE_ACCESS_DENIED", LogError, "op => 111"},
        {112, "ERR_PIN_CACHE_WRONG_PIN", LogError, "op => 112"},
        {113, "ERR_READER_TYPE_UNKNOWN", LogError, "op => 113"},
        {114, "ERR_CARD_TYPE_UNKNOWN", LogError, "op => 114"},
        {115, "ERR_CARD_NOT_PRESENT", LogError, "op => 115"},
        {116, "ERR_CARD_NOT_OPEN", LogError, "op => 116"},
        {117, "ERR_CARD_DATA_INVALID", LogError, "op => 117"},
        {118, "ERR_CARD_OBJECT_ID_OVERFLOW", LogError, "op => 118"},
        {119, "ERR_CARD_OBJECT_NOT_FOUND", LogError, "op => 119"},
        {120, "ERR_CARD_NO_MEMORY", LogError, "op => 120"},
        {121, "ERR_CARD_ACCESS_DENIED", LogError, "op => 121"},
        {122, "ERR_CARD_AUTH_CODE_NOT_INITIALIZED", LogError, "op => 122"},
        {123, "ERR_CARD_AUTH_CODE_BLOCKED", LogError, "op => 123"},
        {124, "ERR_CARD_AUTH_CODE_INVALID", LogError, "op => 124"},
        {125, "ERR_CARD_CONTAINER_NAME_EXISTS", LogError, "op => 125"},
        {126, "ERR_CARD_CONTAINER_NOT_EMPTY", LogError, "op => 126"},
        {127, "ERR_SPE_TIMEOUT_ELAPSED", LogError, "op => 127"},
        {128, "128", LogError, "op => 128"},
        {131, "131", LogError, "op => 131"},
        {-1, "-1", LogWarning, "op => 0xFFFFFFFF"},
        {static_cast<int>(0x80100009u), "-2146435063", LogWarning, "op => 0x80100009"},
        {INT32_MIN, "-2147483648", LogWarning, "op => 0x80000000"},
        {INT32_MAX, "2147483647", LogError, "op => 2147483647"},
    };
    // A fresh directory means the log starts empty, so its line count can be compared with the
    // number of records expected.
    tolvane_testing::TempDir dir;
    const std::string file = dir.File("core.log");
    gLog.SetFileName(file.c_str());
    // The info level lets everything from info upwards through, so the missing line for code 0
    // comes from LogWscError and not from the log's filter.
    gLog.SetLevel(LogInfo);
    // The file grows through the whole loop, so this is a running total, not a count for one case.
    size_t records = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(GetErrorText(c.code), c.name);
        EXPECT_EQ(GetLogLevel(c.code), c.level);
        LogWscError(c.code, "op");
        const auto lines = cardloft_testing::Lines(file);
        if (c.record)
            ++records;
        // Must be an ASSERT: the checks below read lines.back(), which is undefined on an empty
        // vector. The first row, code 0, leaves the file empty and skips them.
        ASSERT_EQ(lines.size(), records);
        if (c.record) {
            // The record is written at error level even where GetLogLevel says warning, as for
            // code 22.
            EXPECT_NE(lines.back().find(" | Error   | "), std::string::npos) << lines.back();
            // Compares just the tail of the line, because what precedes the message varies from
            // run to run.
            EXPECT_EQ(lines.back().substr(lines.back().size() - std::strlen(c.record)), c.record);
        }
    }
    // A null operation name is logged as "(null)". The expected tail has 11 characters: 6 for the
    // name, 4 for the arrow with its spaces and 1 for the digit.
    LogWscError(5, nullptr);
    EXPECT_EQ(cardloft_testing::Lines(file).back().substr(cardloft_testing::Lines(file).back().size() - 11),
              "(null) => 5");
    // gLog is shared by the whole binary, so it is switched off and detached from the file before
    // the temporary directory goes out of scope.
    gLog.SetLevel(LogOff);
    gLog.SetFileName("");
}

// Each thread keeps the text of its own unnamed code.
TEST(CoreResultCodes, UnnamedCodeTextsPerThread) {
    // Counted atomically by both threads and asserted once at the end, instead of raising up to
    // 40000 separate failures.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 20000; ++i) {
                // Thread 0 uses 1000 to 20999 and thread 1 uses 101000 to 120999. The ranges are
                // disjoint and hold no named code, so a buffer shared between the threads would
                // show up as the other one's number.
                const int code = 1000 + t * 100000 + i;
                const char* text = GetErrorText(code);
                // Yielding between getting the pointer and reading it gives the other thread a
                // chance to overwrite a shared buffer.
                std::this_thread::yield();
                if (std::string(text) != std::to_string(code))
                    ++mismatches;
            }
        });
    // Joined before the count is read, and before `mismatches`, which the threads hold by
    // reference, goes out of scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(CoreException, NumbersAndDescriptions) {
    // The last three rows lie outside 100 to 110. They share the description of 108, but the
    // exception keeps the number it was given.
    const std::pair<int, const wchar_t*> cases[] = {
        {100, L"Invalid parameter value."},
        {101, L"Invalid APDU value."},
        {102, L"Invalid key value."},
        {103, L"Internal error."},
        {104, L"A method call is invalid for the object's current state."},
        {105, L"Invalid format."},
        {106, L"Error while performing Secure Messaging."},
        {107, L"Smart card authentication failed."},
        {108, L"Unknown error."},
        {109, L"Encryption or decryption failed."},
        {110, L"Not supported."},
        {0, L"Unknown error."},
        {111, L"Unknown error."},
        {-1, L"Unknown error."},
    };
    for (const auto& [number, description] : cases) {
        SCOPED_TRACE(number);
        try {
            CardloftCoreException::Throw(number, L"data == NULL");
            FAIL() << "no exception";
        } catch (const qelstd::QELException& e) {
            // Caught as the base class, so these getters and the class name in ToString have to
            // come from the derived exception.
            EXPECT_EQ(e.GetErrorNumber(), number);
            EXPECT_EQ(e.GetErrorMessage(), L"data == NULL");
            EXPECT_EQ(e.GetErrorDescription(), description);
            // For 100 the text ends "(ErrorNumber: 100, ErrorMessage: data == NULL,
            // ErrorDescription: Invalid parameter value.)".
            EXPECT_EQ(e.ToString(), std::wstring(L"Cardloft::Core::CardloftCoreException (ErrorNumber: ") +
                                        std::to_wstring(number) + L", ErrorMessage: data == NULL, ErrorDescription: " +
                                        description + L")");
        }
    }
}

TEST(CoreException, CloneRethrowAndNullMessage) {
    try {
        CardloftCoreException::Throw(105, nullptr);
    } catch (const CardloftCoreException& e) {
        // A null message is stored as an empty string.
        EXPECT_EQ(e.GetErrorMessage(), L"");
        // Clone hands over a new object that the caller owns, so it goes straight into a
        // unique_ptr.
        std::unique_ptr<qelstd::QELException> copy(e.Clone());
        // The copy must keep its derived type and not be sliced to the base; ASSERT, because it is
        // dereferenced below.
        ASSERT_NE(dynamic_cast<CardloftCoreException*>(copy.get()), nullptr);
        EXPECT_EQ(copy->GetErrorNumber(), 105);
        EXPECT_EQ(copy->GetErrorDescription(), L"Invalid format.");
        try {
            // Called through a base pointer. A rethrow that copied just the base part would miss
            // the handler below.
            copy->ReThrow();
        } catch (const CardloftCoreException& again) {
            EXPECT_EQ(again.GetErrorNumber(), 105);
            // The one way to pass: falling out of either try block leads to the FAIL at the end.
            return;
        }
    }
    FAIL() << "not rethrown as CardloftCoreException";
}

}  // namespace
