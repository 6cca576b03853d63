// Audit-log records of Starcos 3.7 cards: parsing of stored records into
// their classes and encoding back, with times checked against the date
// command.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Utils.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

using namespace Cardloft::Core;
using namespace Cardloft::Core::AuditLog;
using tolvane_testing::FromHex;
using tolvane_testing::HexUpper;

// These tests turn hex text into stored record bytes, parse them, and compare the resulting class,
// fields and re-encoded bytes with known values. ParseHex and Encoded are the two ends of that
// path: hex goes in through AuditLogRecord::Parse and comes back out through Encode. The first
// test uses fixed records and unreadable input. The second builds records from random values and
// takes its expected times from the date command, which is why that program is required before the
// tests run.
const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "date", "coreutils"}});

// Empty input becomes a null pointer with length 0. The buffer is freed on return, before the
// callers read the record, so the record must not depend on it.
std::unique_ptr<AuditLogRecord> ParseHex(const std::string& hex) {
    const std::string bytes = FromHex(hex);
    // A heap copy of exactly the bytes.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() + 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    return AuditLogRecord::Parse(bytes.empty() ? nullptr : exact.get(), bytes.size());
}

// The digits come out in upper case, so expected strings have to be written in upper case too.
std::string Encoded(const AuditLogRecord& record) {
    const auto bytes = record.Encode();
    return HexUpper(bytes.GetData(), bytes.size());
}

TEST(CoreAuditLog, StoredRecords) {
    // 1 February 2024, 10:15:30 as BCD.
    const std::string time = "01022024101530";
    // The bytes are type 0x10, length 0x0B, object number 0005, set number 0002 and seven time
    // bytes. The length counts what follows it: 2 + 2 + 7 = 11.
    const auto generated = ParseHex("100B00050002" + time);
    const auto* key = dynamic_cast<KeyGenerationRecord*>(generated.get());
    // Assert rather than expect, because the lines below dereference the pointer.
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetApplication(), KeyGenerationRecord::ApplicationEsign);
    EXPECT_EQ(key->GetKeyType(), KeyGenerationRecord::KeyTypeBitClear);
    EXPECT_EQ(key->GetObjectNumber(), 5);
    EXPECT_EQ(key->GetSetNumber(), 2);
    EXPECT_EQ(key->GetTime(), time);
    EXPECT_EQ(Encoded(*key), "100B00050002" + time);

    // 0x13 is 0x10 with bits 0 and 1 set. Bit 0 selects the application and bit 1 the key type, so
    // both differ from the first record.
    const auto both = ParseHex("130B00050002" + time);
    const auto* bits = dynamic_cast<KeyGenerationRecord*>(both.get());
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits->GetApplication(), KeyGenerationRecord::ApplicationCardManagement);
    EXPECT_EQ(bits->GetKeyType(), KeyGenerationRecord::KeyTypeBitSet);
    // The helpers take the whole type byte and must agree with what the parsed record reports.
    EXPECT_EQ(detail::GetApplication(0x13), KeyGenerationRecord::ApplicationCardManagement);
    EXPECT_EQ(detail::GetKeyType(0x13), KeyGenerationRecord::KeyTypeBitSet);

    // The high half of the type byte selects the class. The low half is accepted on reading but
    // written back as zero, so 2F returns as 20 and 4A as 40.
    const struct {
        const char* type;
        const char* encodedType;
        bool (*is)(const AuditLogRecord*);
    } kinds[] = {
        {"2F", "20", [](const AuditLogRecord* r) { return dynamic_cast<const KeyDeletionRecord*>(r) != nullptr; }},
        {"30", "30",
         [](const AuditLogRecord* r) { return dynamic_cast<const PersonalCertImportRecord*>(r) != nullptr; }},
        {"4A", "40",
         [](const AuditLogRecord* r) { return dynamic_cast<const PersonalCertDeletionRecord*>(r) != nullptr; }},
    };
    for (const auto& k : kinds) {
        // This input has 15 bytes and only the first 13 form the record; object number 0x1234 and
        // set number 0xABCD use both bytes of their fields.
        const auto record = ParseHex(std::string(k.type) + "0B1234ABCD" + time + "FFFF");  // bytes after it ignored
        EXPECT_TRUE(k.is(record.get())) << k.type;
        EXPECT_EQ(Encoded(*record), std::string(k.encodedType) + "0B1234ABCD" + time);
    }

    // A PIN change has no object or set number, so its length byte is 7 and the whole record takes
    // 9 bytes.
    const auto pin = ParseHex("5007" + time);
    ASSERT_NE(dynamic_cast<PinChangeRecord*>(pin.get()), nullptr);
    EXPECT_EQ(pin->GetTime(), time);
    EXPECT_EQ(Encoded(*pin), "5007" + time);
    EXPECT_NE(dynamic_cast<PinChangeRecord*>(ParseHex("5F07" + time).get()), nullptr);

    // Unreadable records: whatever they hold, InvalidRecord.
    const char* invalid[] = {
        "",
        "300B0005000201022024",  // 12 bytes of type 0x30
        "500B"
        "01022024101530",  // a PIN change with the other length byte
        "0F0B00050002"
        "01022024101530",  // below 0x10
        "600B00050002"
        "01022024101530",  // from 0x60
        "100C00050002"
        "01022024101530",    // wrong length byte
        "5007010220241015",  // 8 bytes
    };
    // Parse reports unreadable input through the class of the record, not by an exception or a
    // null result. Such a record has an empty time and cannot be encoded.
    for (const char* hex : invalid) {
        const auto record = ParseHex(hex);
        ASSERT_NE(dynamic_cast<InvalidRecord*>(record.get()), nullptr) << hex;
        EXPECT_TRUE(record->GetTime().empty());
        try {
            record->Encode();
            // Reached only if Encode returned; the expected way out is the exception with error
            // number 110.
            ADD_FAILURE() << hex;
        } catch (const CardloftCoreException& e) {
            EXPECT_EQ(e.GetErrorNumber(), 110);
        }
    }
    // Length 13 would suit a key record, so the null pointer alone has to lead to InvalidRecord.
    EXPECT_NE(dynamic_cast<InvalidRecord*>(AuditLogRecord::Parse(nullptr, 13).get()), nullptr);

    // A time of another length would not read back: refused.
    try {
        // Four digits instead of fourteen. The error number is 100, distinct from the 110 of an
        // invalid record.
        KeyDeletionRecord(1, 2, "2024").Encode();
        ADD_FAILURE();
    } catch (const CardloftCoreException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 100);
    }
    EXPECT_THROW(PinChangeRecord(nullptr).Encode(), CardloftCoreException);
}

// The date command's DDMMYYYYhhmmss in UTC of each moment.
std::vector<std::string> DateDigits(const std::vector<long long>& moments) {
    // All moments go to one date process as lines of the form @seconds, and its answers come back
    // in the same order, one line of 14 digits each.
    std::string input;
    for (long long t : moments)
        input += "@" + std::to_string(t) + "\n";
    const auto result = tolvane_testing::Run({"date", "-u", "-f", "-", "+%d%m%Y%H%M%S"}, input);
    // A function that returns a value cannot use ASSERT_EQ; if date fails, the caller's comparison
    // of the two sizes stops the test.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> digits;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);)
        digits.push_back(line);
    return digits;
}

TEST(CoreAuditLog, RandomRecordsEncodeAndParseBack) {
    // The fixed seed makes a failing record appear again on the next run.
    std::mt19937_64 random(20240201);
    std::vector<long long> moments;
    for (int i = 0; i < 200; ++i)
        moments.push_back(static_cast<long long>(random() % 4102444800ull));  // 1970 to 2100
    const std::vector<std::string> times = DateDigits(moments);
    ASSERT_EQ(times.size(), moments.size());

    for (size_t i = 0; i < times.size(); ++i) {
        // The cast keeps the low 16 bits, so the whole range of the two-byte field can occur.
        const auto object = static_cast<unsigned short>(random());
        const auto set = static_cast<unsigned short>(random());
        std::unique_ptr<AuditLogRecord> record;
        // The index picks the class in turn, giving 40 records of each of the five.
        switch (i % 5) {
        case 0:
            // The masks leave 0 or 1 for the application and 0 or 2 for the key type, the same bit
            // positions as in the type byte.
            record = std::make_unique<KeyGenerationRecord>(static_cast<KeyGenerationRecord::Application>(random() & 1),
                                                           static_cast<KeyGenerationRecord::KeyType>(random() & 2),
                                                           object, set, times[i].c_str());
            break;
        case 1:
            record = std::make_unique<KeyDeletionRecord>(object, set, times[i].c_str());
            break;
        case 2:
            record = std::make_unique<PersonalCertImportRecord>(object, set, times[i].c_str());
            break;
        case 3:
            record = std::make_unique<PersonalCertDeletionRecord>(object, set, times[i].c_str());
            break;
        default:
            record = std::make_unique<PinChangeRecord>(times[i].c_str());
        }
        const auto bytes = record->Encode();
        // The last seven bytes are the date command's digits, two a byte.
        ASSERT_GE(bytes.size(), 9u);
        // With two decimal digits in each byte, the hex text of the time bytes equals the decimal
        // text from date.
        EXPECT_EQ(HexUpper(bytes.GetData() + bytes.size() - 7, 7), times[i]);
        const auto back = AuditLogRecord::Parse(bytes.GetData(), bytes.size());
        EXPECT_EQ(back->GetTime(), times[i]);
        // Encoding the parsed record again also covers the application and key type, which are not
        // read back separately here.
        EXPECT_EQ(Encoded(*back), HexUpper(bytes.GetData(), bytes.size()));
        // The cast to the shared base class gives null for a PIN change, so the numbers are
        // checked only for the other four kinds.
        const auto* related = dynamic_cast<KeyOrCertRelatedRecord*>(back.get());
        if (i % 5 != 4) {
            ASSERT_NE(related, nullptr);
            EXPECT_EQ(related->GetObjectNumber(), object);
            EXPECT_EQ(related->GetSetNumber(), set);
        }
    }

    // The card class stamps records with the current UTC time.
    const std::string before = tolvane_testing::Run({"date", "-u", "+%d%m%Y%H%M%S"}).out.substr(0, 14);
    // The date command runs before and after this line because the second may change in between; a
    // match with either is accepted.
    const PinChangeRecord now(DateTime::GetCurrentDate(false).c_str());
    const std::string after = tolvane_testing::Run({"date", "-u", "+%d%m%Y%H%M%S"}).out.substr(0, 14);
    // The temporary from Encode lives until the end of the full expression, so its data pointer is
    // valid during Parse. The 9 is two header bytes plus seven time bytes.
    const auto parsed = AuditLogRecord::Parse(now.Encode().GetData(), 9);
    EXPECT_TRUE(parsed->GetTime() == before || parsed->GetTime() == after) << parsed->GetTime();
}

}  // namespace
