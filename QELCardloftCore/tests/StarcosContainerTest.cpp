// Containers on the Starcos card classes against the software card's
// profiles through the test binary's private pcscd: labels (defaults with
// the record's date, the room, renaming, uniqueness over the stored label
// element), the label search's commands, updates, deletion with and
// without content, device authentication on 3.7 and a card pulled at each
// command. What lands on the card is read back by pyscard and a decoder
// written from the stored record layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/ResultCodes.h"
#include "StarcosObjectTestSupport.h"
#include "StarcosTestSupport.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

using namespace starcos_testing;

const bool kTools = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});
const VpcdReader kReader{"Tolvane Starcos Containers", 0x9D73};
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

class StarcosContainerTest : public StarcosCardFixture {
protected:
    StarcosContainerTest() : StarcosCardFixture(kReader) {}
    void SetUp() override {
        StarcosCardFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        SeedCounters(Card());
        UseLanguage(1029);
    }
    void TearDown() override {
        StarcosCardFixture::TearDown();
        GetConfigGlobal()->Load();
    }
    void UseLanguage(int langId) {
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + "[Global]\nLangID=" + std::to_string(langId) +
                               "\n");
        GetConfigGlobal()->Load();
        GetConfigCore()->Load();
    }
    Cardloft::Core::Card& Object() { return *m_pair->card; }
    bool Is30() const { return GetParam().kind == StarcosKind::Starcos30; }
    unsigned int Room() const { return Is30() ? 40 : 80; }
    CardObjectType Type(int type) const { return static_cast<CardObjectType>(type); }
    // Creates with the card opened around the call.
    int Create(const std::wstring& label, int flags, CardContainerRecord** out, bool rename, int type = 1) {
        if (Object().Open() != OK)
            return -1;
        const int result = Object().CreateContainer(label.c_str(), flags, Type(type), out, rename);
        Object().Close();
        return result;
    }
    std::vector<CardLine> OnCard(bool dates = false) {
        return ReadCardRecords(kReader.Slot(1), GetParam().kind, dates);
    }
    // The key DF of a key pair under the data directory, from the MF.
    std::vector<uint16_t> KeyDfPath(uint16_t keyDf) const {
        if (IsEsign())
            return {0x3F50, 0x3F20, keyDf};
        return {0x3F20, keyDf};
    }
    CardContainerRecord* FilledContainer(int certificateFlags, uint16_t keyDf) {
        return FillContainer(Object(), Card(), GetParam().kind, certificateFlags, keyDf);
    }
};

INSTANTIATE_TEST_SUITE_P(Starcos30, StarcosContainerTest, ::testing::Values(kKinds[0]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35, StarcosContainerTest, ::testing::Values(kKinds[1]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35eSign, StarcosContainerTest, ::testing::Values(kKinds[2]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos37, StarcosContainerTest, ::testing::Values(kKinds[3]), KindName);

// "DD/MM/YYYY hh:mm:ss" of a stored date DDMMYYYYhhmmss.
std::string Formatted(const std::string& date) {
    return date.substr(0, 2) + "/" + date.substr(2, 2) + "/" + date.substr(4, 4) + " " + date.substr(8, 2) + ":" +
           date.substr(10, 2) + ":" + date.substr(12, 2);
}

// Labels the classes cannot store become the default label, which carries
// the record's own creation date; flags 8 ask for TANDOR, any other value
// for the language's word.
TEST_P(StarcosContainerTest, DefaultLabelsCarryTheRecordsOwnDate) {
    struct Row {
        std::wstring label;
        int flags;
        std::string word;
    };
    // 81 bytes in CP1250, 162 in UTF-8; then characters CP1250 has no
    // code for.
    const std::wstring tooLong(81, L'\u00E9');
    const std::vector<Row> rows = {{L"", 8, "TANDOR"},
                                   {L"", 0, "Objekt"},
                                   {L"", 0x48, "Objekt"},
                                   {tooLong, 0, "Objekt"},
                                   {L"\u65E5\u672C", 0, Is30() ? "Objekt" : ""}};
    // Default labels made within one second are equal: renaming tells
    // them apart.
    for (const Row& row : rows) {
        CardContainerRecord* made = nullptr;
        const int result = Create(row.label, row.flags, &made, true);
        ASSERT_TRUE(result == OK || result == WARN_CARD_CONTAINER_NAME_CHANGED) << result;
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->m_attr.m_flags, static_cast<uint32_t>(row.flags));
    }
    const std::vector<CardLine> lines = LinesOf(OnCard(true), kContainerEf);
    ASSERT_EQ(lines.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        if (rows[i].word.empty()) {
            EXPECT_EQ(lines[i].label, "\xE6\x97\xA5\xE6\x9C\xAC") << "UTF-8 keeps what CP1250 cannot hold";
            continue;
        }
        ASSERT_EQ(lines[i].date.size(), 14u);
        const std::string expected = rows[i].word + " " + Formatted(lines[i].date);
        EXPECT_EQ(lines[i].label.substr(0, expected.size()), expected);
        EXPECT_TRUE(lines[i].label.size() == expected.size() || lines[i].label.substr(expected.size(), 2) == " (")
            << lines[i].label;
        EXPECT_EQ(lines[i].flags, static_cast<unsigned int>(rows[i].flags));
    }
}

// A 45-character label keeps 40 on 3.0 and all 45 elsewhere; once a label
// of the whole room exists, renaming cuts it by four bytes for " (2)".
TEST_P(StarcosContainerTest, LabelsAreCutToTheRoomAndForTheSuffix) {
    const std::string fortyFive = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrs";
    CardContainerRecord* made = nullptr;
    ASSERT_EQ(Create(std::wstring(fortyFive.begin(), fortyFive.end()), 0, &made, false), OK);
    const std::string full(Room() - 2, 'x');
    const std::string longLabel = full + "yz";
    ASSERT_EQ(Create(std::wstring(longLabel.begin(), longLabel.end()), 0, &made, false), OK);
    EXPECT_EQ(Create(std::wstring(longLabel.begin(), longLabel.end()), 0, &made, true), 1);
    const std::vector<std::string> labels = LabelsOf(OnCard(), kContainerEf);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0], Is30() ? fortyFive.substr(0, 40) : fortyFive);
    EXPECT_EQ(labels[1], longLabel);
    EXPECT_EQ(labels[2], full.substr(0, Room() - 4) + " (2)");
}

// Renaming counts " (2)" to " (9)"; then, and without renaming at once, an
// existing label gives 125 and writes no record. Labels are unique over
// every type, and trailing blanks count as existing, although the label
// lookup does not find the stored label under them.
TEST_P(StarcosContainerTest, RenamingStopsAtNineAndLabelsAreUniqueOverTypes) {
    std::vector<int> results;
    for (int i = 0; i < 10; ++i) {
        CardContainerRecord* made = nullptr;
        results.push_back(Create(L"Keys", 0, &made, true, 1 + i % 3));
    }
    EXPECT_EQ(results, (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 1, 125}));
    CardContainerRecord* none = nullptr;
    EXPECT_EQ(Create(L"Keys (5)", 0, &none, false, 2), 125);
    EXPECT_EQ(Create(L"Keys   ", 0, &none, false, 1), 125);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Object().FindCardContainerRecord(L"Keys   ", Type(1)), nullptr);
    EXPECT_NE(Object().FindCardContainerRecord(L"Keys", Type(1)), nullptr);
    // The cached list holds what the card holds.
    std::vector<std::string> cached;
    for (CardContainerRecord* entry : EntriesOf(Object().GetCardContainerList(false)))
        cached.push_back(entry->m_attr.m_label);
    const std::vector<std::string> expected = {"Keys",     "Keys (2)", "Keys (3)", "Keys (4)", "Keys (5)",
                                               "Keys (6)", "Keys (7)", "Keys (8)", "Keys (9)"};
    EXPECT_EQ(cached, expected);
    EXPECT_EQ(LabelsOf(OnCard(), kContainerEf), expected);
}

// The label search: SEARCH RECORD of the 42-byte element on 3.0 over T=1,
// READ RECORD of Le FF from record 1 on the others.
TEST_P(StarcosContainerTest, TheLabelSearchSendsTheLabelElement) {
    CardContainerRecord* made = nullptr;
    ASSERT_EQ(Create(L"First", 0, &made, false), OK);
    OpenQuietly();
    Card().ClearPlainCommands();
    ASSERT_EQ(Object().CreateContainer(L"Second", 0, Type(1), &made, false), OK);
    Object().Close();
    const Apdus sent = Received(Card());
    if (Is30()) {
        std::string element = "0128" + HexOf(Bytes{'S', 'e', 'c', 'o', 'n', 'd'});
        for (int i = 6; i < 40; ++i)
            element += "20";
        EXPECT_TRUE(Has(sent, "00A201042A" + element + "00")) << ::testing::PrintToString(sent);
    } else {
        EXPECT_TRUE(Has(sent, "00B20104FF")) << ::testing::PrintToString(sent);
        EXPECT_TRUE(Has(sent, "00B20204FF")) << ::testing::PrintToString(sent);
    }
    const std::vector<CardLine> lines = LinesOf(OnCard(), kContainerEf);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].objectId, lines[1].objectId);
    EXPECT_EQ(lines[1].label, "Second");
}

// An update writes the flags alone; a record that changed on the card
// refuses the write, and the cached flags go back.
TEST_P(StarcosContainerTest, UpdateWritesTheFlagsAndRestoresThemOnFailure) {
    CardContainerRecord* first = nullptr;
    CardContainerRecord* second = nullptr;
    ASSERT_EQ(Create(L"One", 0, &first, false), OK);
    ASSERT_EQ(Create(L"Two", 0x10, &second, false), OK);
    EXPECT_EQ(Object().UpdateContainer(first, 0x44), ERR_CARD_NOT_OPEN);
    OpenQuietly();
    EXPECT_EQ(Object().UpdateContainer(first, 0x44), OK);
    EXPECT_EQ(Object().UpdateContainer(nullptr, 0x44), ERR_INVALID_PARAMETER);
    // The card's record 2 emptied behind the cache's back.
    std::vector<Bytes> records = Card().Records(kContainerEf);
    ASSERT_EQ(records.size(), 2u);
    Card().SetRecords(kContainerEf, {records[0], Bytes{0x00}});
    EXPECT_NE(Object().UpdateContainer(second, 0x22), OK);
    EXPECT_EQ(second->m_attr.m_flags, 0x10u);
    Object().Close();
    const std::vector<CardLine> lines = LinesOf(OnCard(), kContainerEf);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].label, "One");
    EXPECT_EQ(lines[0].flags, 0x44u);
}

// A container holding only a certificate request is not empty (126, nothing
// deleted); an empty one goes from the card and from the cached list.
TEST_P(StarcosContainerTest, DeleteRefusesContentUnlessAskedAndRemovesTheRecord) {
    CardContainerRecord* holder = nullptr;
    CardContainerRecord* empty = nullptr;
    ASSERT_EQ(Create(L"Holder", 0, &holder, false), OK);
    ASSERT_EQ(Create(L"Empty", 0, &empty, false), OK);
    OpenQuietly();
    // The request's record, written by the record layer.
    CardFileStorageRecord request(GetParam().type);
    ASSERT_TRUE(request.m_attr.SetLabelDirect("Request"));
    request.m_attr.SetObjectId(0x0345);
    request.m_attr.SetContainerId(holder->m_attr.GetObjectId());
    request.m_attr.m_flags = 0x04;
    request.m_size = 10;
    const int inserted = OnClass(&Object(), [&request](auto& card) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(card)>, Starcos30Card>) {
            unsigned char number = 0;
            const int free = card.getFreeRecordIdMetaDataFileStorage(number, Card::SelectPath);
            if (free != OK)
                return free;
            request.m_recordNumber = number;
        }
        return card.InsertMetaDataFileStorage(&request, Card::SelectPath);
    });
    ASSERT_EQ(inserted, OK);
    ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
    Card().ClearLog();
    EXPECT_EQ(Object().DeleteContainer(holder, false, false), ERR_CARD_CONTAINER_NOT_EMPTY);
    for (const std::string& command : Wire(Card()))
        EXPECT_NE(command.substr(0, 4), "00DC") << "nothing written: " << command;
    EXPECT_EQ(Object().DeleteContainer(empty, false, false), OK);
    EXPECT_EQ(Object().DeleteContainer(nullptr, false, false), ERR_INVALID_PARAMETER);
    std::vector<std::string> cached;
    for (CardContainerRecord* entry : EntriesOf(Object().GetCardContainerList(false)))
        cached.push_back(entry->m_attr.m_label);
    EXPECT_EQ(cached, std::vector<std::string>{"Holder"});
    Object().Close();
    EXPECT_EQ(Object().DeleteContainer(holder, true, false), ERR_CARD_NOT_OPEN);
    const std::vector<CardLine> lines = OnCard();
    EXPECT_EQ(LabelsOf(lines, kContainerEf), std::vector<std::string>{"Holder"});
    EXPECT_EQ(LabelsOf(lines, kFileStorageEf), std::vector<std::string>{"Request"});
}

// With content, a container goes with its file storages, request,
// certificates and key pair, files and records; a built-in root (object id
// below 0x200) asked to be kept stays with the container, while the key
// pair goes.
TEST_P(StarcosContainerTest, DeletionWithContentEmptiesTheCardOrKeepsBuiltInRoots) {
    for (const bool builtIn : {false, true}) {
        SCOPED_TRACE(builtIn ? "a built-in root kept" : "everything");
        LayOut();
        SeedCounters(Card());
        if (builtIn)
            Card().SetRecords(kCounterEf, {{0x01, 0x02, 0x01, 0xF0}, {0x02, 0x04, 0x00, 0x00, 0x00, 0x01}});
        m_pair = std::make_unique<StarcosPair>(GetParam(), m_reader.Slot(1), true);
        OpenQuietly();
        CardContainerRecord* container = FilledContainer(0x08, 0x0300);
        ASSERT_NE(container, nullptr);
        std::vector<CardCertificateRecord*> certificates = EntriesOf(Object().GetCardCertificateList(false));
        ASSERT_EQ(certificates.size(), 1u);
        const unsigned int certificateId = certificates[0]->m_attr.GetObjectId();
        EXPECT_EQ(certificateId < 0x200, builtIn);
        EXPECT_EQ(Object().DeleteContainer(container, false, false), ERR_CARD_CONTAINER_NOT_EMPTY);
        EXPECT_EQ(Object().DeleteContainer(container, true, builtIn), OK);
        Object().Close();
        const std::vector<CardLine> lines = OnCard();
        EXPECT_TRUE(LinesOf(lines, kFileStorageEf).empty());
        EXPECT_TRUE(LinesOf(lines, kPublicKeyEf).empty());
        EXPECT_TRUE(LinesOf(lines, kPrivateKeyEf).empty());
        EXPECT_FALSE(Card().ExistsAt(KeyDfPath(0x0300)));
        EXPECT_EQ(LabelsOf(lines, kContainerEf),
                  builtIn ? std::vector<std::string>{"Full"} : std::vector<std::string>{});
        EXPECT_EQ(LinesOf(lines, kCertificateEf).size(), builtIn ? 1u : 0u);
        std::vector<uint16_t> certificateFile = KeyDfPath(static_cast<uint16_t>(certificateId));
        EXPECT_EQ(Card().ExistsAt(certificateFile), builtIn);
    }
}

// More members of one kind than the lookup's room of 20: the deletion
// looks again until none is left, and the container goes.
TEST_P(StarcosContainerTest, DeletionEmptiesAKindBeyondTheLookupsRoom) {
    OpenQuietly();
    CardContainerRecord* container = nullptr;
    ASSERT_EQ(Object().CreateContainer(L"Crowded", 0, Type(1), &container, false), OK);
    const Bytes data(10, 0x33);
    CardFileStorage content(data.data(), static_cast<unsigned int>(data.size()));
    for (int i = 0; i < 23; ++i) {
        CardFileStorageRecord* storage = nullptr;
        const std::wstring name = L"File " + std::to_wstring(i);
        ASSERT_EQ(
            Object().CreateFileStorage(name.c_str(), container->m_attr.GetObjectId(), 0, &content, &storage, false), OK)
            << i;
    }
    ASSERT_EQ(Object().FindCardFileStorageRecord(container, 20, nullptr), 23);
    EXPECT_EQ(Object().DeleteContainer(container, true, false), OK);
    Object().Close();
    const std::vector<CardLine> lines = OnCard();
    EXPECT_TRUE(LinesOf(lines, kFileStorageEf).empty());
    EXPECT_TRUE(LinesOf(lines, kContainerEf).empty());
}

// On 3.7 each operation authenticates the device first; when that fails
// the card's records stay as they were.
TEST_P(StarcosContainerTest, FailingDeviceAuthenticationTouchesNoRecord) {
    if (GetParam().kind != StarcosKind::Starcos37)
        GTEST_SKIP() << "3.7 only";
    CardContainerRecord* made = nullptr;
    ASSERT_EQ(Create(L"Kept", 0x10, &made, false), OK);
    const std::vector<Bytes> before = Card().Records(kContainerEf);
    OpenQuietly();
    CardContainerRecord* other = nullptr;
    // The card's MUTUAL AUTHENTICATE answer carries a wrong MAC.
    const auto spoiled = [this] { Card().SpoilNext(IsoCard::Spoil::AuthMac); };
    spoiled();
    EXPECT_EQ(Object().CreateContainer(L"New", 0, Type(1), &other, false), ERR_SCARD_FCE_FAILED);
    spoiled();
    EXPECT_EQ(Object().UpdateContainer(made, 0x20), ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(made->m_attr.m_flags, 0x10u);
    spoiled();
    EXPECT_EQ(Object().DeleteContainer(made, false, false), ERR_SCARD_FCE_FAILED);
    Object().Close();
    EXPECT_EQ(Card().Records(kContainerEf), before);
    EXPECT_EQ(other, nullptr);
}

// A card pulled at each command of a deletion: an error, no record half
// written, and after re-insertion the list read shows exactly the records
// on the card.
TEST_P(StarcosContainerTest, ACardPulledAtAnyCommandLeavesAConsistentCard) {
    for (size_t pullAt = 0;; ++pullAt) {
        SCOPED_TRACE("pulled at command " + std::to_string(pullAt));
        LayOut();
        SeedCounters(Card());
        m_pair = std::make_unique<StarcosPair>(GetParam(), m_reader.Slot(1), true);
        CardContainerRecord* target = nullptr;
        ASSERT_EQ(Create(L"Doomed", 0, &target, false), OK);
        ASSERT_EQ(Object().Open(), OK);
        Card().ClearLog();
        // The rig's own removal: the command gets no answer and vpcd closes
        // the card's connection, no thread of the test's beside it.
        Card().InjectRemoval(static_cast<int>(pullAt) + 1);
        const int result = Object().DeleteContainer(target, true, false);
        const bool pulled = Card().Pulled();
        Card().ClearInjections();
        Object().Close();
        if (!pulled) {
            EXPECT_EQ(result, OK);
            EXPECT_GT(pullAt, 0u);
            break;
        }
        EXPECT_NE(result, OK);
        cardloft_testing::IsoCards()->t1Card.Remove();
        ASSERT_NO_FATAL_FAILURE(ReinsertCard(kReader));
        List<CardContainerRecord>* list = Object().GetCardContainerList(true);
        ASSERT_NE(list, nullptr);
        std::vector<std::string> cached;
        for (CardContainerRecord* entry : EntriesOf(list))
            cached.push_back(entry->m_attr.m_label);
        // The labels of the used records as the card holds them: 01, a
        // length, then the label object 01 L and L blank-padded bytes.
        std::vector<std::string> onCard;
        for (const Bytes& record : Card().Records(kContainerEf)) {
            if (record.empty() || record[0] != 0x01)
                continue;
            ASSERT_GE(record.size(), 4u + Room());
            std::string label(record.begin() + 4, record.begin() + 4 + Room());
            label.erase(label.find_last_not_of(' ') + 1);
            onCard.push_back(label);
        }
        EXPECT_EQ(cached, onCard);
        // The record is whole or gone.
        EXPECT_LE(onCard.size(), 1u);
        for (const std::string& label : onCard)
            EXPECT_EQ(label, "Doomed");
    }
}

}  // namespace
