// The files behind the Starcos card classes' metadata records, against the
// software card's profiles in-process: file storages and certificate
// requests (records, CREATE FILE templates, content writes, deletion,
// export), key-pair deletion and attributes, key paths and the public-key
// export. Expected records are built from the stored layout in testing/
// and expected commands are transcribed from ISO/IEC 7816-4/-9; keys come
// from `openssl genpkey` and exported keys are compared with what the
// openssl command reads from the same PEM file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "StarcosObjectTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/cards/StarcosInProcess.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using starcos_testing::EntriesOf;
using starcos_testing::HexOf;
using starcos_testing::kCertificateEf;
using starcos_testing::kContainerEf;
using starcos_testing::kCounterEf;
using starcos_testing::kFileStorageEf;
using starcos_testing::KindName;
using starcos_testing::kKinds;
using starcos_testing::kPrivateKeyEf;
using starcos_testing::kPublicKeyEf;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::StarcosHeader;
using tolvane_testing::StarcosInProcess;
using tolvane_testing::StarcosKeyLayout;
using tolvane_testing::StarcosKind;
using Path = std::vector<uint16_t>;

const bool kTools = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});

constexpr uint16_t kAuditLog = 0x56D0;
// The first object id the counter hands out, and so the file id.
constexpr unsigned int kFirstObject = 0x0201;
const Bytes kEmpty{0x00};

Bytes Counting(size_t count) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(i * 7 + 3);
    return out;
}

std::string Hex4(unsigned int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// Keys made once per binary with `openssl genpkey`.
struct Keys {
    tolvane_testing::TempDir dir;
    std::string rsa2048 = dir.File("rsa2048.pem");
    std::string rsa1024 = dir.File("rsa1024.pem");
    std::string p384 = dir.File("p384.pem");
    Keys() {
        Make(rsa2048, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
        Make(rsa1024, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
        Make(p384, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    }
    static void Make(const std::string& path, std::vector<std::string> options) {
        std::vector<std::string> argv{"openssl", "genpkey"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-out", path});
        const tolvane_testing::ProcessResult made = tolvane_testing::Run(argv);
        if (made.exitCode != 0)
            throw std::runtime_error("openssl genpkey: " + made.err);
    }
};
const Keys& TestKeys() {
    static const Keys keys;
    return keys;
}

// What `openssl rsa -modulus` prints for the key, and the public point of
// an EC key from its DER SubjectPublicKeyInfo (the last 97 bytes: 04 X Y).
std::string OpensslModulus(const std::string& pem) {
    const auto out = tolvane_testing::Run({"openssl", "rsa", "-in", pem, "-noout", "-modulus"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    const std::string line = out.out.substr(0, out.out.find('\n'));
    return line.substr(line.find('=') + 1);
}
std::string OpensslEcPoint(const std::string& pem) {
    const auto out = tolvane_testing::Run({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_GE(out.out.size(), 97u);
    const Bytes der(out.out.end() - 97, out.out.end());
    EXPECT_EQ(der[0], 0x04);
    return HexOf(Bytes(der.begin() + 1, der.end()));
}

// The kind's card object over the software card in-process, with device
// authentication on the eSign kinds, so that their commands go under
// secure messaging.
class StarcosObjectFilesTest : public ::testing::TestWithParam<starcos_testing::Kind> {
protected:
    void SetUp() override { Fresh(); }
    // A newly laid-out card and a new card object, opened.
    void Fresh() {
        m_rig.reset();
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
        GetConfigCore()->Load();
        m_rig = std::make_unique<StarcosInProcess>(GetParam().kind);
        if (Profile() == StarcosKind::Starcos35eSign)
            cardloft_testing::EnableDeviceAuth(Card(), "", cardloft_testing::kTestAuth35MacKey,
                                               cardloft_testing::kTestAuth35EncKey);
        else if (Profile() == StarcosKind::Starcos37)
            cardloft_testing::EnableDeviceAuth(Card(), "");
        // Object ids from 0201, set ids from 10.
        Card().SetRecords(kCounterEf, {{0x01, 0x02, 0x02, 0x01}, {0x02, 0x04, 0x00, 0x00, 0x00, 0x10}});
        ASSERT_EQ(Object().Open(), OK);
        Clear();
    }
    void TearDown() override {
        m_rig.reset();
        GetConfigCore()->Load();
    }

    StarcosKind Profile() const { return GetParam().kind; }
    bool Esign() const { return Profile() == StarcosKind::Starcos35eSign || Profile() == StarcosKind::Starcos37; }
    bool Is30() const { return Profile() == StarcosKind::Starcos30; }
    IsoCard& Card() { return m_rig->card; }
    Cardloft::Core::Card& Object() { return m_rig->Object(); }
    void Clear() {
        Card().ClearLog();
        Card().ClearPlainCommands();
    }
    // The commands as the card processed them: unwrapped from secure
    // messaging on the eSign kinds.
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        const std::vector<Bytes> plain = Card().PlainCommands();
        size_t next = 0;
        for (const Bytes& command : Card().Commands()) {
            // CLA with the secure-messaging bits (ISO/IEC 7816-4 5.4.1).
            const bool secured = !command.empty() && (command[0] & 0x0C) == 0x0C;
            out.push_back(HexOf(secured && next < plain.size() ? plain[next++] : command));
        }
        return out;
    }
    bool SecureMessaging() { return !Card().PlainCommands().empty(); }
    bool Sent(const std::string& command) {
        const std::vector<std::string> all = Commands();
        return std::find(all.begin(), all.end(), command) != all.end();
    }
    // Where the kind keeps file storages and key DFs.
    // Paths from the MF, MF excluded.
    Path DataDirectory() const { return Esign() ? Path{0x3F50} : Path{0x3F20}; }
    Path KeyDfPath(uint16_t keyDf) const { return Esign() ? Path{0x3F50, 0x3F20, keyDf} : Path{0x3F20, keyDf}; }
    Path Below(Path path, uint16_t id) const {
        path.push_back(id);
        return path;
    }
    // The stored path of a file storage with file id `id`.
    Bytes StoragePath(unsigned int id) const {
        const auto high = static_cast<unsigned char>(id >> 8);
        const auto low = static_cast<unsigned char>(id);
        return Esign() ? Bytes{high, low, 0x00, 0x00} : Bytes{0x3F, 0x20, high, low};
    }
    // The 14 date digits of a stored record: after the envelope, the label,
    // the object id and the flags.
    std::string DateOf(const Bytes& record) const {
        const size_t label = Is30() ? 40 : 80;
        const size_t flags = Profile() == StarcosKind::Starcos37 ? 2 : 1;
        const size_t at = 2 + (2 + label) + 6 + (2 + flags) + 2;
        return record.size() >= at + 14 ? std::string(record.begin() + at, record.begin() + at + 14) : std::string();
    }
    CardFileStorageRecord* CreateStorage(const std::wstring& name, const Bytes& data, bool isPrivate, int* result,
                                         int flags = 0) {
        CardFileStorage content(data.data(), static_cast<unsigned int>(data.size()));
        CardFileStorageRecord* record = nullptr;
        *result = Object().CreateFileStorage(name.c_str(), 0x123, flags, &content, &record, isPrivate);
        return record;
    }
    std::vector<CardFileStorageRecord*> Storages() { return EntriesOf(Object().GetCardFileStorageList(false)); }
    std::vector<Bytes> UsedRecords(uint16_t file) {
        std::vector<Bytes> used;
        for (const Bytes& record : Card().Records(file))
            if (!record.empty() && record[0] == 0x01)
                used.push_back(record);
        return used;
    }
    // Operations the Card interface does not carry.
    template <class F>
    int OnClass(F&& operation) {
        return starcos_testing::OnClass(&Object(), operation);
    }
    int ExportStorage(CardFileStorageRecord* record) {
        return OnClass([record](auto& card) { return card.ExportCardFileStorage(record, Card::SelectPath); });
    }
    int ExportKey(CardPublicKeyRecord* record) {
        return OnClass([record](auto& card) { return card.ExportCardPublicKey(record, Card::SelectPath); });
    }
    // The further PIN, which private storages need for reading.
    int LoginFurther() {
        const Bytes pin = tolvane_testing::StarcosPins{}.further;
        return Object().Login(CardAuthPin3, pin.data(), static_cast<unsigned int>(pin.size()), false);
    }

    SettingsFolders m_settings;
    CoreLogCapture m_log;
    std::unique_ptr<StarcosInProcess> m_rig;
};

INSTANTIATE_TEST_SUITE_P(Kinds, StarcosObjectFilesTest, ::testing::ValuesIn(kKinds), KindName);

// ---- File storages

// A public and a private storage of 500 bytes: the record as the stored
// layout has it, the 21-byte CREATE FILE template with access rule 2 or 3,
// the content in 224-byte pieces on 3.0 and 3.5 and in one write (223-byte
// pieces under secure messaging) on the eSign kinds; the private one is
// read only after the further PIN.
TEST_P(StarcosObjectFilesTest, StorageGoesToTheCardAsRecordTemplateAndContent) {
    const Bytes data = Counting(500);
    struct Case {
        const char* what;
        bool isPrivate;
        int flags;
    };
    for (const Case& c : {Case{"public", false, 0x00}, Case{"private", true, 0x02}}) {
        SCOPED_TRACE(c.what);
        Fresh();
        if (Esign() && c.isPrivate) {
            // A private storage is made from the application DF, where a
            // host verified the PIN with device authentication done (its
            // list read from there too).
            ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
            ASSERT_EQ(Object().Authenticate(), OK);
            ASSERT_EQ(OnClass([](auto& card) -> int {
                          if constexpr (std::is_same_v<std::decay_t<decltype(card)>, Starcos35eSignCard> ||
                                        std::is_same_v<std::decay_t<decltype(card)>, Starcos37Card>) {
                              const unsigned int application[] = {0x3F00, 0x3F50};
                              return card.selectDirectory(application, 2, Card::SelectPath);
                          }
                          return -1;
                      }),
                      OK);
            Clear();
        }
        int result = -1;
        CardFileStorageRecord* record = CreateStorage(L"Notes", data, c.isPrivate, &result, c.flags);
        ASSERT_EQ(result, OK);
        ASSERT_NE(record, nullptr);

        const std::string rule = c.isPrivate ? "03" : "02";
        EXPECT_TRUE(
            Sent("00E0000015"
                 "6213"
                 "800201F4"
                 "820101"
                 "83020201"
                 "8A0105"
                 "A1038B01" +
                 rule))
            << ::testing::PrintToString(Commands());
        std::vector<std::string> writes;
        for (const std::string& command : Commands())
            if (command.rfind("00D6", 0) == 0)
                writes.push_back(command.substr(0, 10));
        if (SecureMessaging())
            EXPECT_EQ(writes, (std::vector<std::string>{"00D60000DF", "00D600DFDF", "00D601BE36"}));
        else if (Esign())
            EXPECT_EQ(writes, (std::vector<std::string>{"00D60000FF", "00D600FFF5"}));
        else
            EXPECT_EQ(writes, (std::vector<std::string>{"00D60000E0", "00D600E0E0", "00D601C034"}));
        const Path file = Below(DataDirectory(), kFirstObject);
        EXPECT_EQ(HexOf(Card().ContentAt(file)), HexOf(data));
        EXPECT_EQ(Card().AccessRule(file), c.isPrivate ? 3 : 2);
        if (Esign() && c.isPrivate) {
            // The record written below 3F50/3F10, back to 3F50 without
            // leaving it, then the file.
            const std::vector<std::string> all = Commands();
            const auto parent = std::find(all.begin(), all.end(), "00A4030C");
            ASSERT_NE(parent, all.end());
            EXPECT_EQ(std::next(parent)->substr(0, 4), "00E0");
        }

        const std::vector<Bytes> used = UsedRecords(kFileStorageEf);
        ASSERT_EQ(used.size(), 1u);
        StarcosHeader header;
        header.label = "Notes";
        header.objectId = kFirstObject;
        header.flags = static_cast<unsigned int>(c.flags);
        header.containerId = 0x123;
        header.authId = c.isPrivate ? 3 : 0;
        header.date = DateOf(used[0]);
        EXPECT_EQ(HexOf(used[0]), HexOf(tolvane_testing::StarcosFileStorageRecordBytes(
                                      Profile(), header, StoragePath(kFirstObject), 500, "")));
        EXPECT_EQ(header.date.find_first_not_of("0123456789"), std::string::npos) << header.date;

        // Read back: refused before the further PIN when private.
        record->m_fileStorage.reset();
        if (c.isPrivate) {
            EXPECT_EQ(ExportStorage(record), ERR_CARD_ACCESS_DENIED);
            EXPECT_EQ(record->m_fileStorage, nullptr);
            ASSERT_EQ(LoginFurther(), OK);
        }
        ASSERT_EQ(ExportStorage(record), OK);
        ASSERT_NE(record->m_fileStorage, nullptr);
        EXPECT_EQ(HexOf(Bytes(record->m_fileStorage->GetFileData(),
                              record->m_fileStorage->GetFileData() + record->m_fileStorage->GetFileSize())),
                  HexOf(data));
    }
}

// Labels: an empty name is refused on 3.0 and becomes "File #<record>"
// elsewhere; a request is "Certificate request" with its record number
// (3.0: without); a name longer than the label's room is cut.
TEST_P(StarcosObjectFilesTest, LabelsOfUnnamedStoragesAndRequests) {
    // Three used records ahead: the next free record is 4.
    StarcosHeader taken;
    taken.label = "Taken";
    std::vector<Bytes> records;
    for (unsigned int i = 0; i < 3; ++i) {
        taken.objectId = 0x150 + i;
        records.push_back(
            tolvane_testing::StarcosFileStorageRecordBytes(Profile(), taken, StoragePath(0x150 + i), 10, "taken"));
    }
    Card().SetRecords(kFileStorageEf, records);
    ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
    Clear();

    int result = -1;
    CardFileStorageRecord* unnamed = CreateStorage(L"", Counting(20), false, &result);
    if (Is30()) {
        EXPECT_EQ(result, ERR_INVALID_PARAMETER);
        EXPECT_EQ(unnamed, nullptr);
        EXPECT_TRUE(Commands().empty());
    } else {
        ASSERT_EQ(result, OK);
        EXPECT_EQ(unnamed->m_recordNumber, 4);
        EXPECT_STREQ(unnamed->m_attr.m_label, "File #4");
    }

    CardContainerRecord container(GetParam().type);
    container.m_attr.SetObjectId(0x321);
    const Bytes request = Counting(300);
    CardFileStorage content(request.data(), static_cast<unsigned int>(request.size()));
    CardFileStorageRecord* stored = nullptr;
    ASSERT_EQ(Object().CreateCertificateRequest(&content, &container, &stored), OK);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->m_attr.m_flags, 0x04u);
    EXPECT_EQ(stored->m_attr.GetContainerId(), 0x321u);
    if (Is30()) {
        EXPECT_STREQ(stored->m_attr.m_label, "Certificate request");
    } else {
        EXPECT_EQ(stored->m_recordNumber, 5);
        EXPECT_STREQ(stored->m_attr.m_label, "Certificate request #5");
    }
    CardFileStorageRecord* found = nullptr;
    EXPECT_EQ(Object().FindCardCertificateRequestRecord(&container, 1, &found), 1);
    EXPECT_EQ(found, stored);

    // 3.0 cuts a name to the 40 bytes of its label. The name's conversion
    // has 80 bytes of room: a longer name counts as none and gets the
    // default label.
    CardFileStorageRecord* cut = CreateStorage(std::wstring(45, L'a'), Counting(5), false, &result);
    ASSERT_EQ(result, OK);
    EXPECT_EQ(std::string(cut->m_attr.m_label), Is30() ? std::string(40, 'a') : std::string(45, 'a'));
    const std::wstring tooLong = std::wstring(79, L'a') + L"\u010D";
    cut = CreateStorage(tooLong, Counting(5), false, &result);
    ASSERT_EQ(result, OK);
    // 80 bytes in CP1250, 81 in UTF-8.
    EXPECT_EQ(std::string(cut->m_attr.m_label),
              Is30() ? std::string(40, 'a') : "File #" + std::to_string(cut->m_recordNumber));
}

// No room on the card: CREATE FILE answers 6A84, the result is 120 and
// neither the record nor the list entry stays.
TEST_P(StarcosObjectFilesTest, NoRoomForTheFileLeavesNoRecord) {
    ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
    Card().SetFreeSpace(400);
    Clear();
    int result = -1;
    EXPECT_EQ(CreateStorage(L"Big", Counting(500), false, &result), nullptr);
    EXPECT_EQ(result, ERR_CARD_NO_MEMORY);
    EXPECT_TRUE(
        Sent("00E0000015"
             "6213"
             "800201F4"
             "820101"
             "83020201"
             "8A0105"
             "A1038B0102"));
    EXPECT_TRUE(UsedRecords(kFileStorageEf).empty());
    EXPECT_FALSE(Card().ExistsAt(Below(DataDirectory(), kFirstObject)));
    EXPECT_TRUE(Storages().empty());
}

// A write that fails in its second piece: the Czech error line, 102, the
// record and the list entry gone, and the incomplete file deleted too.
TEST_P(StarcosObjectFilesTest, FailedWriteRemovesRecordAndFile) {
    ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
    // Learn where the second content command comes, then fail it there.
    Clear();
    int result = -1;
    ASSERT_NE(CreateStorage(L"Probe", Counting(500), false, &result), nullptr);
    ASSERT_EQ(result, OK);
    const std::vector<Bytes> all = Card().Commands();
    Fresh();
    ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
    Clear();
    const size_t freeBefore = Card().FreeSpace();
    // The second UPDATE BINARY on the wire (under secure messaging too the
    // instruction byte stays D6).
    int second = 0;
    int writes = 0;
    for (size_t i = 0; i < all.size() && second == 0; ++i) {
        if (all[i].size() > 1 && all[i][1] == 0xD6 && ++writes == 2)
            second = static_cast<int>(i) + 1;
    }
    ASSERT_GT(second, 0);
    Card().InjectStatus(second, 0x6581);
    EXPECT_EQ(CreateStorage(L"Broken", Counting(500), false, &result), nullptr);
    EXPECT_EQ(result, ERR_SCARD_FCE_FAILED);
    EXPECT_TRUE(m_log.Contains("Chyba pri zapisu na kartu, obsah souboru je nekonzistentni!"));
    EXPECT_TRUE(UsedRecords(kFileStorageEf).empty());
    EXPECT_TRUE(Storages().empty());
    EXPECT_FALSE(Card().ExistsAt(Below(DataDirectory(), kFirstObject)));
    // The file's 500 bytes came back; only the emptied record keeps room.
    EXPECT_LT(freeBefore - Card().FreeSpace(), 500u);
}

// Deleting a storage or a request: DELETE FILE of the EF in its directory,
// the record emptied, the entry gone; both operations do the same.
TEST_P(StarcosObjectFilesTest, DeletingStoragesAndRequests) {
    ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
    int result = -1;
    CardFileStorageRecord* storage = CreateStorage(L"One", Counting(40), false, &result);
    ASSERT_EQ(result, OK);
    CardFileStorageRecord* request = CreateStorage(L"Two", Counting(40), false, &result, 0x04);
    ASSERT_EQ(result, OK);
    ASSERT_EQ(UsedRecords(kFileStorageEf).size(), 2u);
    const unsigned int second = request->m_attr.GetObjectId();
    struct Case {
        const char* what;
        CardFileStorageRecord* record;
        unsigned int fileId;
        std::function<int(CardFileStorageRecord*)> remove;
    };
    const Case cases[] = {
        {"storage", storage, kFirstObject, [this](CardFileStorageRecord* r) { return Object().DeleteFileStorage(r); }},
        {"request", request, second, [this](CardFileStorageRecord* r) { return Object().DeleteCertificateRequest(r); }},
    };
    size_t left = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        EXPECT_EQ(c.remove(c.record), OK);
        EXPECT_TRUE(Sent("00E4020002" + Hex4(c.fileId))) << ::testing::PrintToString(Commands());
        EXPECT_FALSE(Card().ExistsAt(Below(DataDirectory(), static_cast<uint16_t>(c.fileId))));
        --left;
        EXPECT_EQ(UsedRecords(kFileStorageEf).size(), left);
        EXPECT_EQ(Storages().size(), left);
    }
    EXPECT_EQ(Object().DeleteFileStorage(nullptr), ERR_INVALID_PARAMETER);
    // Entry and exit lines with the class's own name; the request's
    // deletion runs the storage's.
    const std::string cls = std::string(GetParam().name) + "Card";
    EXPECT_TRUE(m_log.Contains(cls + "::DeleteCertificateRequest(0x"));
    EXPECT_EQ(m_log.Count(cls + "::DeleteCertificateRequest() => 0"), 1u);
    EXPECT_EQ(m_log.Count(cls + "::DeleteFileStorage() => 0"), 2u);
    EXPECT_EQ(m_log.Count(cls + "::DeleteFileStorage() => 101"), 1u);
    EXPECT_EQ(m_log.Count(cls + "::CreateFileStorage() => 0, *fileStorageRecord=0x0"), 0u);
    Object().Close();
    CardFileStorageRecord orphan(GetParam().type);
    EXPECT_EQ(Object().DeleteFileStorage(&orphan), ERR_CARD_NOT_OPEN);
}

// The export reads the whole file and takes it only when its length is the
// recorded size; a size no file can have is refused without reading.
TEST_P(StarcosObjectFilesTest, ExportTakesTheFileOnlyAtItsRecordedSize) {
    Card().AddTransparent(DataDirectory().back(), 0x0250, Counting(300));
    struct Case {
        const char* what;
        uint32_t recorded;
        int result;
    };
    for (const Case& c : {Case{"equal", 300, OK}, Case{"shorter than the file", 200, ERR_CARD_DATA_INVALID},
                          Case{"longer than the file", 400, ERR_CARD_DATA_INVALID},
                          Case{"beyond any file", 0x10000, ERR_CARD_DATA_INVALID}}) {
        SCOPED_TRACE(c.what);
        CardFileStorageRecord record(GetParam().type);
        const Bytes path = StoragePath(0x0250);
        std::copy(path.begin(), path.end(), record.m_path);
        record.m_size = c.recorded;
        Clear();
        EXPECT_EQ(ExportStorage(&record), c.result);
        EXPECT_EQ(record.m_fileStorage != nullptr, c.result == OK);
        if (c.recorded > 0xFFFF) {
            EXPECT_TRUE(Commands().empty());
        }
    }
}

// The card pulled at each command of a storage's creation: an error code,
// and after re-insertion the list read shows exactly the records on the
// card.
TEST_P(StarcosObjectFilesTest, CardPulledAtEveryCommandOfACreation) {
    ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
    Clear();
    int result = -1;
    ASSERT_NE(CreateStorage(L"Probe", Counting(300), false, &result), nullptr);
    const size_t commands = Card().Commands().size();
    ASSERT_GT(commands, 3u);
    for (size_t n = 1; n <= commands; ++n) {
        SCOPED_TRACE(::testing::Message() << "pulled at command " << n);
        Fresh();
        ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
        Clear();
        Card().InjectRemoval(static_cast<int>(n));
        EXPECT_EQ(CreateStorage(L"Pulled", Counting(300), false, &result), nullptr);
        EXPECT_GE(result, 100);
        Card().ClearInjections();
        m_rig->Insert();
        Object().Close();
        ASSERT_EQ(Object().Open(), OK);
        List<CardFileStorageRecord>* list = Object().GetCardFileStorageList(true);
        ASSERT_NE(list, nullptr);
        const std::vector<Bytes> used = UsedRecords(kFileStorageEf);
        ASSERT_EQ(Storages().size(), used.size());
        if (!used.empty()) {
            EXPECT_EQ(Storages()[0]->m_attr.GetObjectId(), kFirstObject);
        }
    }
}

// ---- Key pairs

// A key pair on the card as a personalisation leaves it: the key DF with
// its files, and the two records (private record 1, public record 1) of
// set `setId`.
struct PairOnCard {
    uint16_t keyDf = 0x0301;
    unsigned int setId = 0x10;
    std::string pem;
    StarcosKeyLayout layout = StarcosKeyLayout::PlainRsa;
    unsigned int flags = 0;  // beside the private flag 0x02
    bool esignSlot = false;  // in 3F00/0604: EFs 0E11 and 0F11
    unsigned int keyLength = 256;
    unsigned char param = 3;
    unsigned int containerId = 0;
};

class StarcosKeyPairTest : public StarcosObjectFilesTest {
protected:
    // Writes the pair; returns the public-key file's bytes.
    Bytes Put(const PairOnCard& pair, bool withPublic = true, bool withPrivate = true) {
        tolvane_testing::StarcosKeyPairFiles files;
        files.keyDf = pair.keyDf;
        files.layout = pair.layout;
        files.esign = pair.esignSlot;
        if (pair.esignSlot) {
            files.publicEf = 0x0E11;
            files.privateEf = 0x0F11;
        }
        const Bytes publicFile = tolvane_testing::PersonaliseKeyPair(Card(), Profile(), pair.pem, files);
        const auto high = static_cast<unsigned char>(pair.keyDf >> 8);
        const auto low = static_cast<unsigned char>(pair.keyDf);
        Bytes privatePath{0x3F, 0x20, high, low};
        Bytes publicPath{0x3F, 0x20, high, low, high, static_cast<unsigned char>(low + 1)};
        if (pair.esignSlot) {
            privatePath = {0x06, 0x04, 0x0F, 0x11};
            publicPath = {0x06, 0x04, 0x0E, 0x11, 0x00, 0x00};
        }
        StarcosHeader privateHeader;
        privateHeader.label = "Private";
        privateHeader.objectId = pair.keyDf;
        privateHeader.flags = pair.flags | 0x02;
        privateHeader.containerId = pair.containerId;
        StarcosHeader publicHeader = privateHeader;
        publicHeader.label = "Public";
        publicHeader.objectId = pair.keyDf + 1u;
        publicHeader.flags = pair.flags;
        if (withPrivate)
            Card().SetRecords(kPrivateKeyEf, {tolvane_testing::StarcosPrivateKeyRecordBytes(
                                                 Profile(), privateHeader, privatePath, pair.setId, pair.keyLength,
                                                 pair.layout == StarcosKeyLayout::EcPoint ? 1 : 0)});
        if (withPublic)
            Card().SetRecords(kPublicKeyEf,
                              {tolvane_testing::StarcosPublicKeyRecordBytes(Profile(), publicHeader, publicPath,
                                                                            pair.setId, pair.keyLength, pair.param)});
        return publicFile;
    }
    CardPrivateKeyRecord* PrivateRecord() {
        List<CardPrivateKeyRecord>* list = Object().GetCardPrivateKeyList(true);
        unsigned int handle = 0;
        return list ? list->GetFirst(handle) : nullptr;
    }
    CardPublicKeyRecord* PublicRecord() {
        List<CardPublicKeyRecord>* list = Object().GetCardPublicKeyList(true);
        unsigned int handle = 0;
        return list ? list->GetFirst(handle) : nullptr;
    }
    std::vector<std::string> Deletions() {
        std::vector<std::string> out;
        for (const std::string& command : Commands())
            if (command.rfind("00E4", 0) == 0 || command.rfind("00E6", 0) == 0)
                out.push_back(command);
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, StarcosKeyPairTest, ::testing::ValuesIn(kKinds), KindName);

// Deletion order and extent: with both records the public-key file goes
// first (its partner still lives), then the public record, then the whole
// key DF and the private record; one half while the other's record stays
// takes that half's file only; the last half takes the key DF.
TEST_P(StarcosKeyPairTest, DeletionTakesTheFilesThePartnerLeaves) {
    struct Case {
        const char* what;
        bool publicOnCard;
        bool privateOnCard;
        bool deletePublic;
        bool deletePrivate;
        std::vector<std::string> deletions;
        bool dfStays;
        bool publicFileStays;
        bool privateFileStays;
    };
    const std::string dfDelete = "00E40100020301";
    const Case cases[] = {
        {"both records", true, true, true, true, {"00E40200020E01", dfDelete}, false, false, false},
        {"the private record, the public one stays", true, true, false, true, {"00E40200020F01"}, true, true, false},
        {"the public record, the private one stays", true, true, true, false, {"00E40200020E01"}, true, false, true},
        {"the public record, the private one gone", true, false, true, false, {dfDelete}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        PairOnCard pair;
        pair.pem = TestKeys().rsa2048;
        Put(pair, c.publicOnCard, c.privateOnCard);
        CardPrivateKeyRecord* privateRecord = c.privateOnCard ? PrivateRecord() : nullptr;
        CardPublicKeyRecord* publicRecord = c.publicOnCard ? PublicRecord() : nullptr;
        Clear();
        EXPECT_EQ(
            Object().DeleteKeyPair(c.deletePrivate ? privateRecord : nullptr, c.deletePublic ? publicRecord : nullptr),
            OK);
        EXPECT_EQ(Deletions(), c.deletions);
        const Path df = KeyDfPath(0x0301);
        EXPECT_EQ(Card().ExistsAt(df), c.dfStays);
        EXPECT_EQ(Card().ExistsAt(Below(df, 0x0E01)), c.publicFileStays);
        EXPECT_EQ(Card().ExistsAt(Below(df, 0x0F01)), c.privateFileStays);
        EXPECT_EQ(UsedRecords(kPublicKeyEf).size(), c.publicOnCard && !c.deletePublic ? 1u : 0u);
        EXPECT_EQ(UsedRecords(kPrivateKeyEf).size(), c.privateOnCard && !c.deletePrivate ? 1u : 0u);
        EXPECT_EQ(Object().GetCardPublicKeyList(false)->GetCount(), c.publicOnCard && !c.deletePublic ? 1 : 0);
        EXPECT_EQ(Object().GetCardPrivateKeyList(false)->GetCount(), c.privateOnCard && !c.deletePrivate ? 1 : 0);
    }
}

// Refusals before any command: no record, records of two pairs; a key DF
// the card will not delete gives 121 and keeps the records.
TEST_P(StarcosKeyPairTest, RefusedDeletions) {
    PairOnCard pair;
    pair.pem = TestKeys().rsa2048;
    Put(pair);
    CardPrivateKeyRecord* privateRecord = PrivateRecord();
    CardPublicKeyRecord* publicRecord = PublicRecord();
    ASSERT_NE(privateRecord, nullptr);
    ASSERT_NE(publicRecord, nullptr);
    CardPrivateKeyRecord other = *privateRecord;
    other.SetKeyPairCertificateSet(0x11);
    Clear();
    EXPECT_EQ(Object().DeleteKeyPair(nullptr, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(Object().DeleteKeyPair(&other, publicRecord), ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Card().Commands().empty());

    Card().ProtectAt(Below(KeyDfPath(0x0301), 0x0E01));
    EXPECT_EQ(Object().DeleteKeyPair(nullptr, publicRecord), ERR_CARD_ACCESS_DENIED);
    EXPECT_EQ(UsedRecords(kPublicKeyEf).size(), 1u);
    EXPECT_TRUE(Card().ExistsAt(Below(KeyDfPath(0x0301), 0x0E01)));
    Card().ProtectAt(KeyDfPath(0x0301));
    EXPECT_EQ(OnClass([](auto& card) { return card.DeleteKeyPairDf(0x0301); }), ERR_CARD_ACCESS_DENIED);
    EXPECT_EQ(OnClass([](auto& card) { return card.DeleteKeyPairDf(0x0399); }), ERR_SCARD_FCE_FAILED);
}

// UpdateKeyPairAttr rewrites the records that are given (3.0 as well: a
// report of success without writing would hide a failure).
TEST_P(StarcosKeyPairTest, AttributesAreRewritten) {
    PairOnCard pair;
    pair.pem = TestKeys().rsa2048;
    Put(pair);
    CardPrivateKeyRecord* privateRecord = PrivateRecord();
    CardPublicKeyRecord* publicRecord = PublicRecord();
    ASSERT_TRUE(privateRecord->m_attr.SetLabelDirect("Renamed private"));
    ASSERT_TRUE(publicRecord->m_attr.SetLabelDirect("Renamed public"));
    EXPECT_EQ(Object().UpdateKeyPairAttr(nullptr, nullptr), ERR_INVALID_PARAMETER);
    ASSERT_EQ(Object().UpdateKeyPairAttr(privateRecord, publicRecord), OK);
    const auto holds = [](const Bytes& record, const std::string& text) {
        return std::search(record.begin(), record.end(), text.begin(), text.end()) != record.end();
    };
    EXPECT_TRUE(holds(UsedRecords(kPrivateKeyEf).at(0), "Renamed private"));
    EXPECT_TRUE(holds(UsedRecords(kPublicKeyEf).at(0), "Renamed public"));
}

// The public-key file in each layout of the kind is read into the record's
// key, equal to what openssl reads from the PEM file; a modulus length
// other than the record's gives 117 and no key.
TEST_P(StarcosKeyPairTest, PublicKeyExportMatchesOpenssl) {
    struct Case {
        const char* what;
        StarcosKeyLayout layout;
        unsigned int flags;
        bool ec;
    };
    std::vector<Case> cases{
        {"plain RSA", StarcosKeyLayout::PlainRsa, Profile() == StarcosKind::Starcos35eSign ? 0x04u : 0x00u, false}};
    if (Profile() == StarcosKind::Starcos35eSign)
        cases.push_back({"export data object", StarcosKeyLayout::ExportDataObject, 0x00, false});
    if (Profile() == StarcosKind::Starcos37)
        cases.push_back({"EC point", StarcosKeyLayout::EcPoint, 0x200, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        PairOnCard pair;
        pair.pem = c.ec ? TestKeys().p384 : TestKeys().rsa2048;
        pair.layout = c.layout;
        pair.flags = c.flags;
        if (c.ec) {
            pair.keyLength = 96;
            pair.param = 1;
        }
        Put(pair);
        CardPublicKeyRecord* record = PublicRecord();
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(ExportKey(record), OK);
        ASSERT_NE(record->m_publicKey, nullptr);
        if (c.ec) {
            const auto* key = dynamic_cast<const CardPublicKeyECC*>(record->m_publicKey.get());
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(key->GetCurveId(), 1);
            EXPECT_EQ(HexOf(Bytes(key->GetECPoint(), key->GetECPoint() + key->GetECPointSize())),
                      OpensslEcPoint(pair.pem));
        } else {
            const auto* key = dynamic_cast<const CardPublicKeyRSA*>(record->m_publicKey.get());
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(HexOf(Bytes(key->GetModulus(), key->GetModulus() + key->GetModulusSize())),
                      OpensslModulus(pair.pem));
            EXPECT_EQ(HexOf(Bytes(key->GetExponent(), key->GetExponent() + key->GetExponentSize())), "010001");
        }
        // Through the getter, cached.
        EXPECT_EQ(Object().GetCardPublicKey(record, false), record->m_publicKey.get());

        record->m_keyLength = c.ec ? 48 : 128;
        EXPECT_EQ(ExportKey(record), ERR_CARD_DATA_INVALID);
        EXPECT_EQ(record->m_publicKey, nullptr);
    }
}

// The public-key file of a 2048-bit key does not fit the 272 bytes that 3.0
// and 3.5 read: that is a key of 1024 bits there. Files that end early or
// carry other tags are refused, and none leaves a key behind.
TEST_P(StarcosKeyPairTest, DamagedPublicKeyFilesAreRefused) {
    PairOnCard pair;
    pair.pem = TestKeys().rsa1024;
    pair.keyLength = 128;
    const Bytes file = Put(pair);
    ASSERT_EQ(file.size(), 4u + 128 + 4 + 3);
    CardPublicKeyRecord* record = PublicRecord();
    const Path path = Below(KeyDfPath(0x0301), 0x0E01);
    struct Case {
        const char* what;
        Bytes content;
    };
    Bytes wrongTag = file;
    wrongTag[0] = 0x80;
    Bytes wrongExponentTag = file;
    wrongExponentTag[4 + 128] = 0x81;
    const Case cases[] = {
        {"cut in the modulus", Bytes(file.begin(), file.begin() + 100)},
        {"cut in the exponent", Bytes(file.begin(), file.end() - 1)},
        {"another first tag", wrongTag},
        {"another exponent tag", wrongExponentTag},
        {"empty", Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card().SetContentAt(path, c.content);
        EXPECT_EQ(ExportKey(record), ERR_CARD_DATA_INVALID);
        EXPECT_EQ(record->m_publicKey, nullptr);
    }
}

// Key paths of the eSign kinds: five elements for a key of the application,
// three for an eSign slot; a smaller capacity gives 104 with the need.
// The operations of the eSign kinds alone.
class StarcosEsignKeyPairTest : public StarcosKeyPairTest {};
INSTANTIATE_TEST_SUITE_P(EsignKinds, StarcosEsignKeyPairTest, ::testing::Values(kKinds[2], kKinds[3]), KindName);

TEST_P(StarcosEsignKeyPairTest, KeyPathsOfTheEsignKinds) {
    CardPublicKeyRecord application(GetParam().type);
    const unsigned char applicationPath[6] = {0x3F, 0x20, 0x03, 0x01, 0x03, 0x02};
    std::copy(std::begin(applicationPath), std::end(applicationPath), application.m_path);
    CardPrivateKeyRecord applicationPrivate(GetParam().type);
    std::copy(applicationPath, applicationPath + 4, applicationPrivate.m_path);
    applicationPrivate.m_attr.m_flags = 0x02;
    CardPublicKeyRecord esign(GetParam().type);
    const unsigned char esignPath[6] = {0x06, 0x04, 0x0E, 0x11, 0x00, 0x00};
    std::copy(std::begin(esignPath), std::end(esignPath), esign.m_path);
    esign.m_attr.m_flags = 0x80;
    struct Case {
        const char* what;
        std::function<int(unsigned int*, unsigned int*)> path;
        unsigned int capacity;
        int result;
        std::vector<unsigned int> expected;  // the count, then the path
    };
    const auto of = [this](auto* record) {
        return [this, record](unsigned int* path, unsigned int* count) {
            return OnClass([&](auto& card) -> int {
                if constexpr (std::is_same_v<std::decay_t<decltype(card)>, Starcos35eSignCard> ||
                              std::is_same_v<std::decay_t<decltype(card)>, Starcos37Card>)
                    return card.getKeyPath(record, path, count);
                return -1;
            });
        };
    };
    const Case cases[] = {
        {"public key of the application", of(&application), 5, OK, {5, 0x3F00, 0x3F50, 0x3F20, 0x0301, 0x0E01}},
        {"private key of the application", of(&applicationPrivate), 5, OK, {5, 0x3F00, 0x3F50, 0x3F20, 0x0301, 0x0F01}},
        {"application key, capacity 3", of(&application), 3, ERR_BUFFER_TOO_SMALL, {5}},
        {"eSign key, capacity 3", of(&esign), 3, OK, {3, 0x3F00, 0x0604, 0x0E11}},
        {"eSign key, capacity 2", of(&esign), 2, ERR_BUFFER_TOO_SMALL, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned int path[5] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
        unsigned int count = c.capacity;
        EXPECT_EQ(c.path(path, &count), c.result);
        std::vector<unsigned int> got{count};
        if (c.result == OK) {
            got.insert(got.end(), path, path + count);
        } else {
            EXPECT_EQ(path[0], 0xAAAAu);  // untouched
        }
        EXPECT_EQ(got, c.expected);
    }
    unsigned int count = 5;
    EXPECT_EQ(of(&application)(nullptr, &count), ERR_INVALID_PARAMETER);
    EXPECT_EQ(of(&application)(nullptr, nullptr), ERR_INVALID_PARAMETER);
}

// readPublicKeyFile hands over the file itself, or 104 with its length
// when the buffer is smaller.
TEST_P(StarcosEsignKeyPairTest, PublicKeyFileIsReadWhole) {
    PairOnCard pair;
    pair.pem = TestKeys().rsa2048;
    pair.layout =
        Profile() == StarcosKind::Starcos35eSign ? StarcosKeyLayout::ExportDataObject : StarcosKeyLayout::PlainRsa;
    const Bytes file = Put(pair);
    CardPublicKeyRecord* record = PublicRecord();
    const auto read = [this, record](unsigned char* buffer, unsigned int* length) {
        return OnClass([&](auto& card) -> int {
            if constexpr (std::is_same_v<std::decay_t<decltype(card)>, Starcos35eSignCard> ||
                          std::is_same_v<std::decay_t<decltype(card)>, Starcos37Card>)
                return card.readPublicKeyFile(record, buffer, length);
            return -1;
        });
    };
    unsigned char small[16];
    unsigned int length = sizeof small;
    EXPECT_EQ(read(small, &length), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, file.size());
    unsigned char whole[700];
    length = sizeof whole;
    ASSERT_EQ(read(whole, &length), OK);
    EXPECT_EQ(HexOf(Bytes(whole, whole + length)), HexOf(file));
    EXPECT_EQ(read(nullptr, &length), ERR_INVALID_PARAMETER);
}

// A 3.7 eSign pair: its slot keeps the key (no DELETE FILE, no TERMINATE),
// the records go, and the audit log gets a key-deletion record (type 20)
// with the private key's object and set numbers.
class Starcos37KeyPairTest : public StarcosKeyPairTest {};
INSTANTIATE_TEST_SUITE_P(Starcos37, Starcos37KeyPairTest, ::testing::Values(kKinds[3]), KindName);

TEST_P(Starcos37KeyPairTest, EsignPairKeepsItsSlot) {
    PairOnCard pair;
    pair.pem = TestKeys().rsa2048;
    pair.esignSlot = true;
    pair.flags = 0x80;
    pair.keyDf = 0x0311;
    Put(pair);
    CardPrivateKeyRecord* privateRecord = PrivateRecord();
    CardPublicKeyRecord* publicRecord = PublicRecord();
    const size_t auditBefore = Card().Records(kAuditLog).size();
    Clear();
    ASSERT_EQ(Object().DeleteKeyPair(privateRecord, publicRecord), OK);
    EXPECT_TRUE(Deletions().empty()) << ::testing::PrintToString(Deletions());
    EXPECT_TRUE(Card().ExistsAt({0x0604, 0x0E11}));
    EXPECT_TRUE(Card().ExistsAt({0x0604, 0x0F11}));
    EXPECT_TRUE(UsedRecords(kPublicKeyEf).empty());
    EXPECT_TRUE(UsedRecords(kPrivateKeyEf).empty());
    const std::vector<Bytes> audit = Card().Records(kAuditLog);
    ASSERT_EQ(audit.size(), auditBefore + 1);
    // The newest record is first: 20 0B, object 0311, set 0010, the time.
    EXPECT_EQ(HexOf(audit[0]).substr(0, 12), "200B03110010");
}

}  // namespace

// ---- Erase

// A card whose only containers are the read-only "DATA", "ENCDATA" and
// "CLIENT": they stay with their key pair, every file storage goes (also
// one of "DATA"), and the result is 0.
TEST_P(StarcosKeyPairTest, EraseKeepsTheReadOnlyContainersAndTakesEveryStorage) {
    std::vector<Bytes> containers;
    const char* names[] = {"DATA", "ENCDATA", "CLIENT"};
    for (unsigned int i = 0; i < 3; ++i) {
        StarcosHeader header;
        header.label = names[i];
        header.objectId = 0x100 + i;
        containers.push_back(tolvane_testing::StarcosContainerRecordBytes(Profile(), header));
    }
    Card().SetRecords(kContainerEf, containers);
    PairOnCard pair;
    pair.pem = TestKeys().rsa1024;
    pair.keyLength = 128;
    Put(pair);
    std::vector<Bytes> storages;
    for (unsigned int i = 0; i < 2; ++i) {
        const uint16_t id = static_cast<uint16_t>(0x0250 + i);
        Card().AddTransparent(DataDirectory().back(), id, Counting(20));
        StarcosHeader header;
        header.label = "Stored";
        header.objectId = id;
        header.containerId = i == 0 ? 0x100 : 0x555;
        header.authId = 0;
        storages.push_back(tolvane_testing::StarcosFileStorageRecordBytes(Profile(), header, StoragePath(id), 20, ""));
    }
    Card().SetRecords(kFileStorageEf, storages);
    ASSERT_TRUE(Object().GetMetaData(0x7F, true));
    Clear();

    EXPECT_EQ(Object().EraseCard(true), OK);
    EXPECT_EQ(Deletions(), (std::vector<std::string>{"00E40200020250", "00E40200020251"}));
    EXPECT_TRUE(UsedRecords(kFileStorageEf).empty());
    EXPECT_TRUE(Storages().empty());
    EXPECT_EQ(UsedRecords(kContainerEf).size(), 3u);
    EXPECT_EQ(UsedRecords(kPublicKeyEf).size(), 1u);
    EXPECT_EQ(UsedRecords(kPrivateKeyEf).size(), 1u);
    EXPECT_TRUE(Card().ExistsAt(KeyDfPath(0x0301)));
    Object().Close();
    EXPECT_EQ(Object().EraseCard(false), ERR_CARD_NOT_OPEN);
}

// 3.7 authenticates the device before it changes objects: when that fails
// the operation ends with its code and no record or file changes.
TEST_P(Starcos37KeyPairTest, FailedDeviceAuthenticationChangesNothing) {
    PairOnCard pair;
    pair.pem = TestKeys().rsa2048;
    Put(pair);
    Card().AddTransparent(0x3F50, 0x0250, Counting(20));
    StarcosHeader header;
    header.label = "Stored";
    header.objectId = 0x0250;
    header.authId = 0;
    Card().SetRecords(kFileStorageEf,
                      {tolvane_testing::StarcosFileStorageRecordBytes(Profile(), header, StoragePath(0x0250), 20, "")});
    ASSERT_TRUE(Object().GetMetaData(0x7F, true));
    CardPrivateKeyRecord* privateRecord = PrivateRecord();
    CardPublicKeyRecord* publicRecord = PublicRecord();
    CardFileStorageRecord* storage = Storages().at(0);
    const Bytes data = Counting(30);
    CardFileStorage content(data.data(), static_cast<unsigned int>(data.size()));
    CardFileStorageRecord* created = nullptr;
    struct Case {
        const char* what;
        std::function<int()> run;
    };
    const Case cases[] = {
        {"DeleteKeyPair", [&] { return Object().DeleteKeyPair(privateRecord, publicRecord); }},
        {"DeleteFileStorage", [&] { return Object().DeleteFileStorage(storage); }},
        {"CreateFileStorage", [&] { return Object().CreateFileStorage(L"New", 0, 0, &content, &created, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Bytes> before[] = {Card().Records(kPublicKeyEf), Card().Records(kPrivateKeyEf),
                                             Card().Records(kFileStorageEf)};
        Card().SpoilNext(IsoCard::Spoil::AuthMac);
        Clear();
        EXPECT_EQ(c.run(), ERR_SCARD_FCE_FAILED);
        EXPECT_TRUE(Deletions().empty());
        EXPECT_EQ(Card().Records(kPublicKeyEf), before[0]);
        EXPECT_EQ(Card().Records(kPrivateKeyEf), before[1]);
        EXPECT_EQ(Card().Records(kFileStorageEf), before[2]);
        EXPECT_EQ(Storages().size(), 1u);
        EXPECT_TRUE(Card().ExistsAt({0x3F50, 0x0250}));
    }
}

// Beside "DATA", a container of the user's with a key pair and a storage:
// it goes with its pair and storage, and "DATA" stays.
TEST_P(StarcosKeyPairTest, EraseDeletesTheOtherContainersWithTheirContent) {
    StarcosHeader data;
    data.label = "DATA";
    data.objectId = 0x100;
    StarcosHeader mine;
    mine.label = "Mine";
    mine.objectId = 0x210;
    Card().SetRecords(kContainerEf, {tolvane_testing::StarcosContainerRecordBytes(Profile(), data),
                                     tolvane_testing::StarcosContainerRecordBytes(Profile(), mine)});
    PairOnCard pair;
    pair.pem = TestKeys().rsa1024;
    pair.keyLength = 128;
    pair.containerId = 0x210;
    Put(pair);
    Card().AddTransparent(DataDirectory().back(), 0x0250, Counting(20));
    StarcosHeader stored;
    stored.label = "Stored";
    stored.objectId = 0x0250;
    stored.containerId = 0x210;
    stored.authId = 0;
    Card().SetRecords(kFileStorageEf,
                      {tolvane_testing::StarcosFileStorageRecordBytes(Profile(), stored, StoragePath(0x0250), 20, "")});
    ASSERT_TRUE(Object().GetMetaData(0x7F, true));
    Clear();

    EXPECT_EQ(Object().EraseCard(true), OK);
    EXPECT_EQ(UsedRecords(kContainerEf).size(), 1u);
    EXPECT_EQ(EntriesOf(Object().GetCardContainerList(false)).size(), 1u);
    EXPECT_TRUE(UsedRecords(kPublicKeyEf).empty());
    EXPECT_TRUE(UsedRecords(kPrivateKeyEf).empty());
    EXPECT_TRUE(UsedRecords(kFileStorageEf).empty());
    EXPECT_FALSE(Card().ExistsAt(KeyDfPath(0x0301)));
    EXPECT_FALSE(Card().ExistsAt(Below(DataDirectory(), 0x0250)));
}

// UpdateFileStorageAttr rewrites the record (3.0 too); a blob larger than
// the two-byte size of a file's FCP is refused before any command.
TEST_P(StarcosObjectFilesTest, AttributesAreRewrittenAndOversizedBlobsRefused) {
    ASSERT_NE(Object().GetCardFileStorageList(true), nullptr);
    int result = -1;
    CardFileStorageRecord* record = CreateStorage(L"Before", Counting(10), false, &result);
    ASSERT_EQ(result, OK);
    ASSERT_TRUE(record->m_attr.SetLabelDirect("After"));
    EXPECT_EQ(Object().UpdateFileStorageAttr(nullptr), ERR_INVALID_PARAMETER);
    ASSERT_EQ(Object().UpdateFileStorageAttr(record), OK);
    const std::vector<Bytes> used = UsedRecords(kFileStorageEf);
    ASSERT_EQ(used.size(), 1u);
    const std::string after = "After";
    EXPECT_NE(std::search(used[0].begin(), used[0].end(), after.begin(), after.end()), used[0].end());

    Clear();
    EXPECT_EQ(CreateStorage(L"Huge", Bytes(0x10000, 0x5A), false, &result), nullptr);
    EXPECT_EQ(result, ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Storages().size(), 1u);
    Object().Close();
    EXPECT_EQ(Object().UpdateFileStorageAttr(record), ERR_CARD_NOT_OPEN);
}

// The read-only containers with a key pair, a container of a built-in root
// (object id below 0x200) and one of the user's with a storage: erasing
// keeps the read-only containers, the root and its container only when
// asked, and no storage.
TEST_P(StarcosKeyPairTest, EraseKeepsBuiltInRootsOnlyWhenAsked) {
    constexpr uint16_t kRoot = 0x01F0;
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "roots kept" : "roots erased");
        Fresh();
        std::vector<Bytes> containers;
        const std::pair<const char*, unsigned int> named[] = {
            {"DATA", 0x100}, {"ENCDATA", 0x101}, {"CLIENT", 0x102}, {"Roots", 0x150}, {"Mine", 0x210}};
        for (const auto& [label, id] : named) {
            StarcosHeader header;
            header.label = label;
            header.objectId = id;
            containers.push_back(tolvane_testing::StarcosContainerRecordBytes(Profile(), header));
        }
        Card().SetRecords(kContainerEf, containers);
        PairOnCard pair;
        pair.pem = TestKeys().rsa1024;
        pair.keyLength = 128;
        pair.containerId = 0x100;
        Put(pair);
        // The root's file lies in the data DF, as certificates do.
        const Path dataDf = Esign() ? Path{0x3F50, 0x3F20} : Path{0x3F20};
        Card().AddTransparent(0x3F20, kRoot, Counting(40));
        StarcosHeader root;
        root.label = "Root";
        root.objectId = kRoot;
        root.flags = 0x08;
        root.containerId = 0x150;
        Card().SetRecords(kCertificateEf, {tolvane_testing::StarcosCertificateRecordBytes(
                                              Profile(), root, {0x3F, 0x20, 0x01, 0xF0}, 40, 0)});
        Card().AddTransparent(DataDirectory().back(), 0x0250, Counting(20));
        StarcosHeader stored;
        stored.label = "Stored";
        stored.objectId = 0x0250;
        stored.containerId = 0x210;
        stored.authId = 0;
        Card().SetRecords(kFileStorageEf, {tolvane_testing::StarcosFileStorageRecordBytes(
                                              Profile(), stored, StoragePath(0x0250), 20, "")});
        ASSERT_TRUE(Object().GetMetaData(0x7F, true));

        ASSERT_EQ(Object().EraseCard(keep), OK);
        std::vector<std::string> left;
        for (CardContainerRecord* container : EntriesOf(Object().GetCardContainerList(true)))
            left.push_back(container->m_attr.m_label);
        std::vector<std::string> expected{"DATA", "ENCDATA", "CLIENT"};
        if (keep)
            expected.push_back("Roots");
        EXPECT_EQ(left, expected);
        EXPECT_EQ(UsedRecords(kCertificateEf).size(), keep ? 1u : 0u);
        EXPECT_EQ(Card().ExistsAt(Below(dataDf, kRoot)), keep);
        EXPECT_EQ(UsedRecords(kPublicKeyEf).size(), 1u);
        EXPECT_EQ(UsedRecords(kPrivateKeyEf).size(), 1u);
        EXPECT_TRUE(UsedRecords(kFileStorageEf).empty());
        EXPECT_FALSE(Card().ExistsAt(Below(DataDirectory(), 0x0250)));
    }
}
