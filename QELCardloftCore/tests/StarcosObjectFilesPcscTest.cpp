// File storages of the Starcos card classes through the test binary's
// private pcscd, read back by clients we did not write: the stored records
// by the pyscard record reader (starcos_record_reader.py) and the files'
// bytes by scriptor, each with its own SELECT and READ BINARY.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "StarcosObjectTestSupport.h"
#include "StarcosTestSupport.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/cards/StarcosObjects.h"

namespace {

using namespace starcos_testing;

const VpcdReader kReader{"Tolvane Starcos Object Files", 0x9D91};
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

class StarcosObjectFilesPcscTest : public StarcosCardFixture {
protected:
    StarcosObjectFilesPcscTest() : StarcosCardFixture(kReader) {}

    // The answers scriptor prints ("< data sw : text"), as upper hex
    // without blanks, one per command.
    std::vector<std::string> Scriptor(const std::vector<std::string>& apdus) {
        std::string input;
        for (const std::string& apdu : apdus)
            input += apdu + "\n";
        const tolvane_testing::ProcessResult run = tolvane_testing::Run({"scriptor", "-r", kReader.Slot(1)}, input);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // An answer begins with "< " and may go on over further lines (16
        // bytes to a line) until the status text after ':'.
        std::vector<std::string> answers;
        std::istringstream lines(run.out);
        bool open = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("< ", 0) == 0) {
                answers.emplace_back();
                open = true;
                line = line.substr(2);
            }
            if (!open || line.rfind("> ", 0) == 0)
                continue;
            const size_t colon = line.find(':');
            for (char c : line.substr(0, colon))
                if (std::isxdigit(static_cast<unsigned char>(c)))
                    answers.back() += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (colon != std::string::npos)
                open = false;
        }
        return answers;
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, StarcosObjectFilesPcscTest, ::testing::ValuesIn(kKinds), KindName);

// A storage and a request made through the card classes: the reader decodes
// their records (object ids 0201 and 0202, flags 0 and 4, container 0123,
// paths, labels) and scriptor reads the 300 bytes of the storage's file.
TEST_P(StarcosObjectFilesPcscTest, RecordsAndFilesReadBackByOtherClients) {
    tolvane_testing::SeedStarcosCounters(Card(), 0x0201, 0x10);
    OpenQuietly();
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + 1);
    CardFileStorage content(data.data(), static_cast<unsigned int>(data.size()));
    CardFileStorageRecord* storage = nullptr;
    ASSERT_EQ(m_pair->card->CreateFileStorage(L"Notes", 0x123, 0, &content, &storage, false), OK);
    CardContainerRecord container(GetParam().type);
    container.m_attr.SetObjectId(0x123);
    CardFileStorageRecord* request = nullptr;
    ASSERT_EQ(m_pair->card->CreateCertificateRequest(&content, &container, &request), OK);
    m_pair->card->Close();

    const std::vector<CardLine> lines = LinesOf(ReadCardRecords(kReader.Slot(1), GetParam().kind), kFileStorageEf);
    ASSERT_EQ(lines.size(), 2u);
    const bool esign = IsEsign();
    const std::string requestLabel = GetParam().kind == StarcosKind::Starcos30
                                         ? "Certificate request"
                                         : "Certificate request #" + std::to_string(request->m_recordNumber);
    struct Expected {
        unsigned int record;
        unsigned int objectId;
        unsigned int flags;
        std::string path;
        std::string label;
    };
    const Expected expected[] = {
        {storage->m_recordNumber, 0x201, 0, esign ? "02010000" : "3F200201", "Notes"},
        {request->m_recordNumber, 0x202, 4, esign ? "02020000" : "3F200202", requestLabel},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(lines[i].record, expected[i].record);
        EXPECT_EQ(lines[i].objectId, expected[i].objectId);
        EXPECT_EQ(lines[i].flags, expected[i].flags);
        EXPECT_EQ(lines[i].containerId, 0x123u);
        EXPECT_EQ(lines[i].path, expected[i].path);
        EXPECT_EQ(lines[i].label, expected[i].label);
    }

    std::vector<std::string> walk{"00 A4 00 0C 02 3F 00"};
    walk.push_back(esign ? "00 A4 01 0C 02 3F 50" : "00 A4 01 0C 02 3F 20");
    walk.push_back("00 A4 02 0C 02 02 01");
    walk.push_back("00 B0 00 00 00");
    walk.push_back("00 B0 01 00 00");
    const std::vector<std::string> answers = Scriptor(walk);
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0] + answers[1] + answers[2], "900090009000");
    EXPECT_EQ(answers[3] + answers[4], HexOf(Bytes(data.begin(), data.begin() + 256)) + "9000" +
                                           HexOf(Bytes(data.begin() + 256, data.end())) + "9000");
}

}  // namespace
