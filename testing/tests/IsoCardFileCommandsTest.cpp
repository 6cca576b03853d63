// The software card's file commands, driven with APDUs written from
// ISO/IEC 7816-4 and 7816-9 and no card-core code: CREATE FILE from its
// FCP (size, descriptor, identifier, life cycle, access rule) with the
// card's room, DELETE FILE of an EF or of a DF with everything below it,
// READ and UPDATE BINARY at the end of a file, and the access rules of the
// Starcos data directories.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace {

using namespace tolvane_testing;

class IsoCardFileCommandsTest : public ::testing::Test {
protected:
    // The answer to one APDU in hex, as upper hex.
    std::string Send(const std::string& apdu) {
        const std::string raw = FromHex(apdu);
        const Bytes answer = m_card.OnCommand(Bytes(raw.begin(), raw.end()));
        return HexUpper(answer.data(), answer.size());
    }
    // An EF's FCP (ISO/IEC 7816-4 table 12) with size, id, life cycle and
    // access-rule record.
    static std::string EfFcp(const std::string& size, const std::string& id, const std::string& lifeCycle,
                             const std::string& rule) {
        return "00E0000015"
               "62138002" +
               size +
               "820101"
               "8302" +
               id + "8A01" + lifeCycle + "A1038B01" + rule;
    }

    IsoCard m_card{IsoCard::T1, true};
};

TEST_F(IsoCardFileCommandsTest, CreateFileTakesItsFcpAndTheCardsRoom) {
    m_card.AddDf(IsoCard::kMasterFile, 0x3F20, {});
    m_card.SetFreeSpace(1000);
    EXPECT_EQ(Send("00A4000C023F00"), "9000");
    EXPECT_EQ(Send("00A4010C023F20"), "9000");
    struct Case {
        const char* what;
        std::string apdu;
        std::string sw;
    };
    const Case cases[] = {
        {"an active EF of 300 bytes, rule 2", EfFcp("012C", "0201", "05", "02"), "9000"},
        {"the same id again in this DF", EfFcp("0010", "0201", "05", "02"), "6A89"},
        {"more than the room left", EfFcp("02BD", "0202", "05", "03"), "6A84"},
        {"exactly the room left", EfFcp("02BC", "0203", "03", "03"), "9000"},
        {"no FCP template", "00E0000003820101", "6A80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Send(c.apdu), c.sw) << c.what;
    EXPECT_EQ(m_card.FreeSpace(), 0u);
    EXPECT_EQ(m_card.ContentAt({0x3F20, 0x0201}).size(), 300u);
    EXPECT_EQ(m_card.AccessRule({0x3F20, 0x0201}), 2);
    EXPECT_TRUE(m_card.ActiveAt({0x3F20, 0x0201}));
    EXPECT_EQ(m_card.AccessRule({0x3F20, 0x0203}), 3);
    EXPECT_FALSE(m_card.ActiveAt({0x3F20, 0x0203}));
    EXPECT_FALSE(m_card.ExistsAt({0x3F20, 0x0202}));
    // The same id in another DF is another file.
    m_card.SetFreeSpace(100);
    EXPECT_EQ(Send("00A4000C023F00"), "9000");
    EXPECT_EQ(Send(EfFcp("0010", "0201", "05", "02")), "9000");
    EXPECT_TRUE(m_card.ExistsAt({0x0201}));
}

TEST_F(IsoCardFileCommandsTest, BinaryCommandsStopAtTheEndOfAFile) {
    EXPECT_EQ(Send(EfFcp("0004", "0201", "05", "02")), "9000");
    struct Case {
        const char* what;
        std::string apdu;
        std::string answer;
    };
    const Case cases[] = {
        {"write within", "00D6000004A1A2A3A4", "9000"}, {"write past the end", "00D6000203B1B2B3", "6B00"},
        {"write from the end", "00D6000401C1", "6B00"}, {"read all", "00B0000000", "A1A2A3A49000"},
        {"read from the end", "00B0000400", "6B00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Send(c.apdu), c.answer) << c.what;
}

TEST_F(IsoCardFileCommandsTest, DeleteFileTakesTheSubtreeAndGivesItsRoomBack) {
    m_card.SetFreeSpace(1000);
    EXPECT_EQ(Send("00E0000011"
                   "620F"
                   "820138"
                   "83020301"
                   "8A0103"
                   "A1038B0101"),
              "9000");  // a DF, now current
    EXPECT_EQ(Send(EfFcp("0100", "0E01", "05", "03")), "9000");
    EXPECT_EQ(Send(EfFcp("0080", "0F01", "05", "04")), "9000");
    EXPECT_EQ(m_card.FreeSpace(), 1000u - 0x180);
    // The EF of this DF, then the DF from its parent.
    EXPECT_EQ(Send("00E40200020F01"), "9000");
    EXPECT_EQ(m_card.FreeSpace(), 1000u - 0x100);
    EXPECT_EQ(Send("00E40200020F01"), "6A82");
    EXPECT_EQ(Send("00A4000C023F00"), "9000");
    EXPECT_EQ(Send("00E40200020301"), "6A82");  // not an EF
    EXPECT_EQ(Send("00E40100020301"), "9000");
    EXPECT_FALSE(m_card.ExistsAt({0x0301}));
    EXPECT_EQ(m_card.FreeSpace(), 1000u);
    m_card.AddTransparent(IsoCard::kMasterFile, 0x0401, {1, 2});
    m_card.Protect(0x0401);
    EXPECT_EQ(Send("00E40200020401"), "6982");
}

// The Starcos profiles: files created in the data directory with rule 2
// are read always, with rule 3 after the further PIN only.
TEST_F(IsoCardFileCommandsTest, DataDirectoryRulesOfTheStarcosProfiles) {
    struct Kind {
        StarcosKind kind;
        std::string directory;  // SELECTs to the data directory
    };
    const Kind kinds[] = {{StarcosKind::Starcos30, "00A4010C023F20"}, {StarcosKind::Starcos37, "00A4010C023F50"}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.directory);
        LayOutStarcos(m_card, k.kind);
        EXPECT_EQ(Send("00A4000C023F00"), "9000");
        EXPECT_EQ(Send(k.directory), "9000");
        EXPECT_EQ(Send(EfFcp("0002", "0201", "05", "02")), "9000");
        EXPECT_EQ(Send("00D6000002AABB"), "9000");
        EXPECT_EQ(Send("00A4000C023F00"), "9000");
        EXPECT_EQ(Send(k.directory), "9000");
        EXPECT_EQ(Send(EfFcp("0002", "0202", "05", "03")), "9000");
        EXPECT_EQ(Send("00D6000002CCDD"), "9000");
        EXPECT_EQ(Send("00B0000000"), "6982");
        EXPECT_EQ(Send("00A4020C020201"), "9000");
        EXPECT_EQ(Send("00B0000000"), "AABB9000");
        const int further = StarcosPinReferences(k.kind).further;
        const Bytes pin = StarcosPins{}.further;
        char verify[16];
        std::snprintf(verify, sizeof verify, "00200%03X04", further);
        EXPECT_EQ(Send(std::string(verify) + HexUpper(pin.data(), pin.size())), "9000");
        EXPECT_EQ(Send("00A4020C020202"), "9000");
        EXPECT_EQ(Send("00B0000000"), "CCDD9000");
    }
}

// The set-up adders: a record file by path lands in the DF the path names
// although a DF of the same id comes first on the card, and every adder
// refuses a parent that is no DF or absent, and an id its DF holds.
TEST_F(IsoCardFileCommandsTest, FilesAddedForASetUpGoWhereTheyAreNamed) {
    m_card.AddDf(IsoCard::kMasterFile, 0x3F20, {});
    m_card.AddDf(IsoCard::kMasterFile, 0x3F50, {});
    m_card.AddDf(0x3F50, 0x3F20, {});
    m_card.AddTransparent(IsoCard::kMasterFile, 0x0401, {1, 2});
    const std::vector<Bytes> records{{0x01, 0x02}, {0x03}};
    m_card.AddRecordFileAt({0x3F50, 0x3F20}, 0x0013, records, 4);
    EXPECT_EQ(m_card.RecordsAt({0x3F50, 0x3F20, 0x0013}), records);
    EXPECT_FALSE(m_card.ExistsAt({0x3F20, 0x0013}));
    m_card.AddRecordFile(0x3F50, 0x0014, records, 4);
    EXPECT_EQ(m_card.RecordsAt({0x3F50, 0x0014}), records);

    struct Case {
        const char* what;
        std::function<void()> add;
    };
    const Case refused[] = {
        {"record file below an EF", [&] { m_card.AddRecordFile(0x0401, 0x0015, records, 4); }},
        {"record file below no file", [&] { m_card.AddRecordFile(0x7777, 0x0015, records, 4); }},
        {"record file on a taken id", [&] { m_card.AddRecordFile(IsoCard::kMasterFile, 0x0401, records, 4); }},
        {"record file by path below an EF",
         [&] {
             m_card.AddRecordFileAt({0x3F50, 0x3F20, 0x0013}, 0x15, records, 4);
         }},
        {"record file by a path to nothing",
         [&] {
             m_card.AddRecordFileAt({0x3F50, 0x7777}, 0x0015, records, 4);
         }},
        {"record file by path on a taken id",
         [&] {
             m_card.AddRecordFileAt({0x3F50, 0x3F20}, 0x0013, records, 4);
         }},
        {"EF on a DF's id", [&] { m_card.AddTransparent(IsoCard::kMasterFile, 0x3F50, {}); }},
        {"DF below an EF", [&] { m_card.AddDf(0x0401, 0x3F60, {}); }},
    };
    for (const Case& c : refused)
        EXPECT_THROW(c.add(), std::logic_error) << c.what;
    EXPECT_EQ(m_card.RecordsAt({0x3F50, 0x3F20, 0x0013}), records);
    EXPECT_EQ(m_card.ContentAt({0x0401}), (Bytes{1, 2}));
}

}  // namespace
