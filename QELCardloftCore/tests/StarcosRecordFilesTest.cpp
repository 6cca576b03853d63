// The Starcos card classes' metadata record files against the software
// card's profiles through the test binary's private pcscd: list reads and
// their cache, the id counters, record writes and the lookups. Record
// files are filled from bytes built from the stored record layout (tag,
// length, value objects; testing/: StarcosObjects), never by the record
// classes under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CaStoreTestSupport.h"
#include "CertTestSupport.h"
#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/CACertStorage.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/common/Environment.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::StarcosKind;
using tolvane_testing::VpcdReader;
using Header = tolvane_testing::StarcosHeader;

// These are compile-time constants because readList and freeRecord use them as case labels. A
// plain const set at run time would not compile there.
constexpr uint16_t kCertificates = tolvane_testing::kStarcosCertificateRecords;
constexpr uint16_t kCounters = tolvane_testing::kStarcosCounterRecords;
constexpr uint16_t kContainers = tolvane_testing::kStarcosContainerRecords;
constexpr uint16_t kFileStorages = tolvane_testing::kStarcosFileStorageRecords;
constexpr uint16_t kPublicKeys = tolvane_testing::kStarcosPublicKeyRecords;
constexpr uint16_t kPrivateKeys = tolvane_testing::kStarcosPrivateKeyRecords;
// This stands for an unused slot in both directions: tests put it into a file to make a gap, and
// compare it with what a pulled insert or a delete left behind.
const Bytes& kEmpty = tolvane_testing::kStarcosEmptyRecord;

// The records these tests fill, with the parts they never vary: a
// certificate in 3F20/<its object id> of 1200 bytes, a key pair's files
// below 3F30/0001 holding an RSA 2048 key (a 3-byte exponent), a file
// storage in 3F40/0001 of 300 bytes.
Bytes ContainerRecord(StarcosKind kind, const Header& header, unsigned char objectType = 1) {
    return tolvane_testing::StarcosContainerRecordBytes(kind, header, objectType);
}

// The path's last two bytes are the low 16 bits of the object id, high byte first. Object id 0x31
// gives 3F 20 00 31, and higher bits are dropped. The set id is what ties the certificate to a key
// pair's two records.
Bytes CertificateRecord(StarcosKind kind, const Header& header, unsigned int setId) {
    const Bytes path{0x3F, 0x20, static_cast<unsigned char>(header.objectId >> 8),
                     static_cast<unsigned char>(header.objectId)};
    return tolvane_testing::StarcosCertificateRecordBytes(kind, header, path, 1200, setId);
}

// The six path bytes matter to the test that compares with the Python reader: it prints six bytes
// for a public key and four for the other files. The 256 is the key length in bytes (2048 bits)
// and comes back as m_keyLength; the 0x03 comes back as m_keyParam.
Bytes PublicKeyRecord(StarcosKind kind, const Header& header, unsigned int setId) {
    return tolvane_testing::StarcosPublicKeyRecordBytes(kind, header, {0x3F, 0x30, 0x00, 0x01, 0x00, 0x02}, setId, 256,
                                                        0x03);
}

// The path is the public key's path without its last two bytes. A private key belongs to a public
// key through an equal set id and container id, so tests that want a pair pass the same values to
// both builders.
Bytes PrivateKeyRecord(StarcosKind kind, const Header& header, unsigned int setId) {
    return tolvane_testing::StarcosPrivateKeyRecordBytes(kind, header, {0x3F, 0x30, 0x00, 0x01}, setId, 256);
}

// The name is passed for each kind, but a 3.0 record does not carry it: the list test expects an
// empty m_name there and the given name on the later kinds.
Bytes FileStorageRecord(StarcosKind kind, const Header& header, const std::string& name) {
    return tolvane_testing::StarcosFileStorageRecordBytes(kind, header, {0x3F, 0x40, 0x00, 0x01}, 300, name);
}

// This must stay above kRig. Within one source file, namespace variables are initialised in order
// of declaration, and kRig's initialiser takes this reader.
const VpcdReader kReader{"Tolvane Starcos Records", 0x9D71};
// The call runs during static initialisation, before main, so the rig knows its reader before the
// first test starts.
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

// Joins the two views of a card generation: kind drives the software card and the record builders,
// type drives the card object under test. Both have to name the same generation, or the lists
// would be read with the wrong layout.
struct Kind {
    StarcosKind kind;
    const char* name;
    CardType type;
};
// The instantiations below pick entries by position, so a new kind goes at the end, with an
// instantiation of its own, and needs a case in RecordCard's constructor.
const Kind kKinds[] = {{StarcosKind::Starcos30, "Starcos30", CardTypeStarcos30},
                       {StarcosKind::Starcos35, "Starcos35", CardTypeStarcos35},
                       {StarcosKind::Starcos35eSign, "Starcos35eSign", CardTypeStarcos35eSign},
                       {StarcosKind::Starcos37, "Starcos37", CardTypeStarcos37}};

// The name becomes the last part of the test's name, where googletest accepts letters, digits and
// underscores.
std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param.name;
}

std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexUpper(bytes.data(), bytes.size());
}

// ---- The card object of a kind, with its own operations reached through
// functions (the classes share no base for them).

struct RecordCard {
    // The reader and the card are both given this member's address, so a RecordCard must stay
    // where it was built. The fixture therefore holds it through a unique_ptr and does not copy or
    // move it.
    ReaderCardPair pair;
    // Not an owner: the pair owns the card once Make has handed it over. This pointer and the
    // functions below are good as long as the pair keeps that card.
    Card* card = nullptr;
    std::function<int(uint16_t, Card::SelectMode)> readList;
    std::function<int(unsigned int*, Card::SelectMode)> objectId;
    std::function<int(unsigned int*, Card::SelectMode)> setId;
    std::function<int(CardContainerRecord*, Card::SelectMode)> insertContainer;
    std::function<int(CardContainerRecord*, Card::SelectMode)> updateContainer;
    std::function<int(CardContainerRecord*, Card::SelectMode)> deleteContainer;
    std::function<int(CardCertificateRecord*, Card::SelectMode)> insertCertificate;
    std::function<int(CardCertificateRecord*, Card::SelectMode)> deleteCertificate;
    // 3.5 and later; null on 3.0.
    std::function<int(uint16_t, unsigned char&, Card::SelectMode)> freeRecord;
    // The eSign kinds: selects the application DF 3F00/3F50; null on the
    // others.
    std::function<int()> selectApplication;

    // Builds the card object of class C and binds the functions to it. The casts to a common base
    // stop at Card, so whatever Card does not offer has to be captured here, while the concrete
    // type is still known.
    template <class C>
    void Make(const std::string& reader, CardType type) {
        auto layer = std::make_unique<typename C::CommandLayer>(
            std::make_unique<CardConnectionManagerReaderName>(reader.c_str()), true);
        auto owned = std::make_unique<C>(&pair, std::move(layer));
        // The raw pointer is taken before the unique_ptr is moved into the pair. Moving the owner
        // does not move the object, so the lambdas may go on using the pointer.
        C* c = owned.get();
        card = c;
        readList = [c](uint16_t ef, Card::SelectMode mode) {
            switch (ef) {
            case kContainers:
                return c->ReadContainerList(mode);
            case kCertificates:
                return c->ReadCertificateList(mode);
            case kPublicKeys:
                return c->ReadPublicKeyList(mode);
            case kPrivateKeys:
                return c->ReadPrivateKeyList(mode);
            // File storages are the default branch, so an id that is none of the four above reads
            // that list as well. Counters are not a list and go through objectId and setId.
            default:
                return c->ReadFileStorageList(mode);
            }
        };
        objectId = [c](unsigned int* id, Card::SelectMode mode) { return c->GetActualObjectId(id, mode); };
        setId = [c](unsigned int* id, Card::SelectMode mode) { return c->GetActualSetId(id, mode); };
        insertContainer = [c](CardContainerRecord* r, Card::SelectMode m) { return c->InsertMetaDataContainer(r, m); };
        updateContainer = [c](CardContainerRecord* r, Card::SelectMode m) { return c->UpdateMetaDataContainer(r, m); };
        deleteContainer = [c](CardContainerRecord* r, Card::SelectMode m) { return c->DeleteMetaDataContainer(r, m); };
        insertCertificate = [c](CardCertificateRecord* r, Card::SelectMode m) {
            return c->InsertMetaDataCertificate(r, m);
        };
        deleteCertificate = [c](CardCertificateRecord* r, Card::SelectMode m) {
            return c->DeleteMetaDataCertificate(r, m);
        };
        // The condition is decided at compile time, so the branch is not instantiated for the
        // other classes. For them selectApplication stays empty, and a test recognises the eSign
        // kinds by checking it.
        if constexpr (std::is_same_v<C, Starcos35eSignCard> || std::is_same_v<C, Starcos37Card>) {
            selectApplication = [c] {
                const unsigned int path[] = {0x3F00, 0x3F50};
                return c->selectDirectory(path, 2, Card::SelectPath);
            };
        }
        // The 3.0 class needs none of the getFreeRecordId methods for this to compile. Calling the
        // empty function would throw std::bad_function_call, so tests ask for the kind or test the
        // function before the call.
        if constexpr (!std::is_same_v<C, Starcos30Card>) {
            freeRecord = [c](uint16_t ef, unsigned char& id, Card::SelectMode mode) {
                switch (ef) {
                case kContainers:
                    return c->getFreeRecordIdMetaDataContainer(id, mode);
                case kCertificates:
                    return c->getFreeRecordIdMetaDataCertificate(id, mode);
                case kPublicKeys:
                    return c->getFreeRecordIdMetaDataPublicKey(id, mode);
                case kPrivateKeys:
                    return c->getFreeRecordIdMetaDataPrivateKey(id, mode);
                default:
                    return c->getFreeRecordIdMetaDataFileStorage(id, mode);
                }
            };
        }
        // Comes last because it gives up ownership; owned is null from here on.
        pair.SetCard(std::move(owned), type);
    }

    // The reader is put into the pair before the card is made. The same reader name then goes to
    // the command layer, so both talk to the same slot.
    RecordCard(const Kind& kind, const std::string& reader) {
        pair.SetReader(std::make_unique<Reader>(&pair, reader.c_str(), false, false), ReaderTypeStandard);
        switch (kind.kind) {
        case StarcosKind::Starcos30:
            Make<Starcos30Card>(reader, kind.type);
            break;
        case StarcosKind::Starcos35:
            Make<Starcos35Card>(reader, kind.type);
            break;
        case StarcosKind::Starcos35eSign:
            Make<Starcos35eSignCard>(reader, kind.type);
            break;
        case StarcosKind::Starcos37:
            Make<Starcos37Card>(reader, kind.type);
            break;
        }
    }
};

// Walks the list through its handle: GetFirst starts, GetNext goes on from the handle the last
// call left, and null ends the walk. Cleared entries are part of the result, so callers that want
// live ones must skip record number 0. A null list gives an empty vector.
template <class T>
std::vector<T*> Entries(List<T>* list) {
    std::vector<T*> out;
    unsigned int handle = 0;
    for (T* entry = list ? list->GetFirst(handle) : nullptr; entry; entry = list->GetNext(handle))
        out.push_back(entry);
    return out;
}

// The same walk as Entries, but it keeps the handle as it stands after the call that delivered the
// entry. Position i here therefore belongs to position i of Entries, which lets tests compare
// handles before and after a reload.
template <class T>
std::vector<unsigned int> Handles(List<T>* list) {
    std::vector<unsigned int> out;
    unsigned int handle = 0;
    for (T* entry = list ? list->GetFirst(handle) : nullptr; entry; entry = list->GetNext(handle))
        out.push_back(handle);
    return out;
}

// Runs each test against a freshly laid out software card and a new card object of one kind. A
// test sets record files directly on the software card, calls the object, and then checks three
// things: the result, the commands the card received and the bytes it holds. The direct record
// functions need an open card, while the list getters and GetMetaData can be called without an
// Open by the test.
class StarcosRecordFilesTest : public ::testing::TestWithParam<Kind> {
protected:
    // The order counts. Settings must be on disk before Load reads them, and the card's files must
    // exist before it is personalised and device authentication is switched on. The card object is
    // built last, on a finished card.
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        cardloft_testing::MakeStoreOnce();
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
        GetConfigCore()->Load();
        tolvane_testing::LayOutStarcos(Card(), GetParam().kind);
        tolvane_testing::PersonaliseStarcos(Card(), tolvane_testing::StarcosInfo{});
        // Two of the kinds get device authentication on the card. 3.5 eSign is given its serial
        // number and keys explicitly, 3.7 uses the helper's defaults, and 3.0 and 3.5 go without.
        if (GetParam().kind == StarcosKind::Starcos35eSign)
            cardloft_testing::EnableDeviceAuth(Card(), cardloft_testing::kTestSnIcc,
                                               cardloft_testing::kTestAuth35MacKey,
                                               cardloft_testing::kTestAuth35EncKey);
        else if (GetParam().kind == StarcosKind::Starcos37)
            cardloft_testing::EnableDeviceAuth(Card());
        Card().ClearLog();
        m_card = std::make_unique<RecordCard>(GetParam(), kReader.Slot(1));
    }
    // The card object is dropped here by hand so that it is gone before the configuration is
    // loaded again. The settings folders and the log capture are members, so they are destroyed
    // later, after TearDown has returned.
    void TearDown() override {
        m_card.reset();
        GetConfigCore()->Load();
    }
    // Inside the fixture this method hides the core's Card class, which is why Object() below
    // spells the class name in full. Card::SelectPath still works in the tests, because the name
    // before a :: is looked up among types and namespaces and skips functions.
    IsoCard& Card() { return cardloft_testing::IsoCards()->t1; }
    CardType Type() const { return GetParam().type; }
    bool Is30() const { return GetParam().kind == StarcosKind::Starcos30; }
    Cardloft::Core::Card& Object() { return *m_card->card; }
    // Commands as the card received them, in hex.
    std::vector<std::string> Wire() {
        std::vector<std::string> out;
        for (const Bytes& command : Card().Commands())
            out.push_back(HexOf(command));
        return out;
    }
    // Puts a pulled card back; vpcd sometimes misses the first insertion
    // after a removal in mid-answer.
    void Reinsert() {
        // The assertions in here leave just this function, not the test. Callers wrap it in
        // ASSERT_NO_FATAL_FAILURE so that a card that stays away ends the test too.
        cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
        // The removal has to be seen first. Otherwise the wait for a present card below could be
        // satisfied by the old state, before the new insertion has taken effect.
        ASSERT_TRUE(rig.pcscd.WaitForCard(kReader.Slot(1), false));
        for (int attempt = 0; attempt < 3; ++attempt) {
            rig.t1Card.Insert();
            if (rig.pcscd.WaitForCard(kReader.Slot(1), true, 1500))
                return;
            // Takes the card out again, so the next attempt is a real change from absent to
            // present. Three attempts are made before the test fails.
            rig.t1Card.Remove();
            ASSERT_TRUE(rig.pcscd.WaitForCard(kReader.Slot(1), false));
        }
        FAIL() << "the card did not come back";
    }
    // Holds the card open across several calls, as the direct record functions require, and
    // removes the commands of the opening from the log. What Wire shows afterwards comes from the
    // test's own calls. The test closes the card itself.
    void OpenQuietly() {
        ASSERT_EQ(Object().Open(), OK);
        Card().ClearLog();
    }
    // Sets what the tests vary and leaves flags, date and auth id at the header's defaults.
    // NewContainer below has to agree with those defaults. Container id 0 means that the test
    // gives the record no container.
    Header Named(const std::string& label, unsigned int objectId, unsigned int containerId = 0) {
        Header header;
        header.label = label;
        header.objectId = objectId;
        header.containerId = containerId;
        return header;
    }

    SettingsFolders m_settings;
    CoreLogCapture m_log;
    std::unique_ptr<RecordCard> m_card;
};

INSTANTIATE_TEST_SUITE_P(Starcos30, StarcosRecordFilesTest, ::testing::Values(kKinds[0]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35, StarcosRecordFilesTest, ::testing::Values(kKinds[1]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35eSign, StarcosRecordFilesTest, ::testing::Values(kKinds[2]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos37, StarcosRecordFilesTest, ::testing::Values(kKinds[3]), KindName);

// A cleared entry shows as "-" and keeps its place, so one comparison checks the labels, their
// order and which entries were cleared. The record number decides this, whatever text the entry
// still holds.
std::vector<std::string> Labels(List<CardContainerRecord>* list) {
    std::vector<std::string> out;
    for (CardContainerRecord* entry : Entries(list))
        out.push_back(entry->m_recordNumber == 0 ? "-" : std::string(entry->m_attr.m_label));
    return out;
}

// A first read, then reloads after the card changed: unchanged entries
// keep their handles, changed ones are cleared and added again at the end,
// vanished ones are cleared and kept.
TEST_P(StarcosRecordFilesTest, ListReadsFollowTheCardAndKeepHandles) {
    const StarcosKind kind = GetParam().kind;
    const Bytes alpha = ContainerRecord(kind, Named("Alpha", 0x10));
    const Bytes beta = ContainerRecord(kind, Named("Beta", 0x11));
    const Bytes gamma = ContainerRecord(kind, Named("Gamma", 0x12));
    // Record 2 is a gap. The list must leave it out and still number the others by their place in
    // the file: 1, 3 and 4, not 1, 2 and 3.
    Card().SetRecords(kContainers, {alpha, kEmpty, beta, gamma});
    Card().ClearLog();
    // The argument says whether to read again: false accepts a valid cached list, true forces a
    // read. Nothing is cached yet, so this call reads the card.
    List<CardContainerRecord>* list = Object().GetCardContainerList(false);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    std::vector<uint8_t> numbers;
    for (CardContainerRecord* entry : Entries(list))
        numbers.push_back(entry->m_recordNumber);
    EXPECT_EQ(numbers, (std::vector<uint8_t>{1, 3, 4}));
    EXPECT_EQ(Entries(list)[1]->m_attr.GetObjectId(), 0x11u);
    // The used-record search: the command itself on 3.0, else READ RECORD
    // of 4 bytes per record up to the end of the file.
    const std::vector<std::string> wire = Wire();
    if (Is30()) {
        EXPECT_NE(std::find(wire.begin(), wire.end(), "00A20107040400020100"), wire.end());
    } else {
        // Four records need five reads: the read of record 5 finds none and so marks the end of
        // the file. Record 2 is read too, since its being empty shows only in its content.
        for (const char* read : {"00B2010404", "00B2020404", "00B2030404", "00B2040404", "00B2050404"})
            EXPECT_NE(std::find(wire.begin(), wire.end(), read), wire.end()) << read;
    }
    // Cached: no command.
    Card().ClearLog();
    // The same list object comes back here and after the reloads below, so the pointer taken at
    // the start serves for the whole test.
    EXPECT_EQ(Object().GetCardContainerList(false), list);
    EXPECT_TRUE(Card().Commands().empty());

    const std::vector<unsigned int> before = Handles(list);
    // Record 3 keeps object id 0x11 but has a new label, which counts as a change: the old Beta
    // entry is cleared and Beta2 is added as a fourth entry. Record 4 is now empty, so Gamma is
    // cleared. That gives Alpha, "-", "-", Beta2.
    Card().SetRecords(kContainers, {alpha, kEmpty, ContainerRecord(kind, Named("Beta2", 0x11)), kEmpty});
    ASSERT_EQ(Object().GetCardContainerList(true), list);
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"Alpha", "-", "-", "Beta2"}));
    const std::vector<unsigned int> after = Handles(list);
    ASSERT_EQ(after.size(), 4u);
    // The first three handles stay, the two cleared entries included, so a handle that a caller
    // still holds cannot come to mean another record.
    EXPECT_EQ(std::vector<unsigned int>(after.begin(), after.begin() + 3), before);
    EXPECT_EQ(std::find(before.begin(), before.end(), after[3]), before.end()) << "a new handle";

    // A file without used records: valid and every entry cleared.
    Card().SetRecords(kContainers, {});
    ASSERT_EQ(Object().GetCardContainerList(true), list);
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"-", "-", "-", "-"}));
}

TEST_P(StarcosRecordFilesTest, ListReadsRefuseShortRecordsAndStopAtRecord32) {
    const StarcosKind kind = GetParam().kind;
    OpenQuietly();
    Bytes promised = ContainerRecord(kind, Named("Short", 0x20));
    promised.resize(promised.size() - 1);  // the length byte promises one more
    // Record 1 is well formed, yet the whole read must fail: one short record makes the list
    // invalid instead of being left out.
    Card().SetRecords(kContainers, {ContainerRecord(kind, Named("Fine", 0x21)), promised});
    EXPECT_EQ(m_card->readList(kContainers, Card::SelectPath), ERR_CARD_DATA_INVALID);
    // The list stays invalid: the getter reads again.
    Card().SetRecords(kContainers, {ContainerRecord(kind, Named("Fine", 0x21))});
    // The proof is in the log: a getter that is allowed to use the cache still sends commands, so
    // the failed read did not leave a list marked as valid.
    Card().ClearLog();
    ASSERT_NE(Object().GetCardContainerList(false), nullptr);
    EXPECT_FALSE(Card().Commands().empty());

    // Record 33 used, 1 to 32 empty.
    std::vector<Bytes> many(32, kEmpty);
    // The 32 empty records push this one to number 33, the first beyond the bound of the emulated
    // search.
    many.push_back(ContainerRecord(kind, Named("Far", 0x22)));
    Card().SetRecords(kContainers, many);
    // The result is OK on all four kinds. Where the search ends at 32, the record beyond is
    // silently absent from the list and no error is raised.
    EXPECT_EQ(m_card->readList(kContainers, Card::SelectPath), OK);
    List<CardContainerRecord>* list = Object().GetCardContainerList(false);
    const std::vector<std::string> labels = Labels(list);
    // The emulated search reads records 1 to 32 only; 3.0's SEARCH RECORD
    // is answered by the card for the whole file.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "Far"), Is30() ? 1 : 0);
    Object().Close();
}

TEST_P(StarcosRecordFilesTest, EveryListReadsItsOwnFile) {
    const StarcosKind kind = GetParam().kind;
    // The four records have different object ids (0x31 to 0x34) and labels, so a list read from
    // the wrong file would show in the values below. No container 0x30 exists; reading the lists
    // does not need it.
    Card().SetRecords(kCertificates, {CertificateRecord(kind, Named("Cert", 0x31, 0x30), 0x00010005)});
    Card().SetRecords(kPublicKeys, {PublicKeyRecord(kind, Named("Pub", 0x32, 0x30), 0x00010005)});
    Card().SetRecords(kPrivateKeys, {PrivateKeyRecord(kind, Named("Priv", 0x33, 0x30), 0x00010005)});
    Card().SetRecords(kFileStorages, {FileStorageRecord(kind, Named("File", 0x34, 0x30), "stored.bin")});
    // 0x7E sets bits 0x02 to 0x40 and leaves out 0x01. One call fills the lists that the getters
    // below then take from the cache.
    ASSERT_TRUE(Object().GetMetaData(0x7E, false));
    auto* certs = Object().GetCardCertificateList(false);
    auto* pubs = Object().GetCardPublicKeyList(false);
    auto* privs = Object().GetCardPrivateKeyList(false);
    auto* files = Object().GetCardFileStorageList(false);
    ASSERT_TRUE(certs && pubs && privs && files);
    // No exact count here, unlike for the other lists: on 3.7 certificates of the host's CA store
    // can follow the card's own records. The card's own come first, so entry 0 is the one written
    // above.
    ASSERT_FALSE(Entries(certs).empty());
    EXPECT_EQ(Entries(certs)[0]->m_attr.GetObjectId(), 0x31u);
    EXPECT_EQ(Entries(certs)[0]->GetKeyPairCertificateSet(), 0x00010005u);
    EXPECT_EQ(Entries(certs)[0]->m_size, 1200u);
    ASSERT_EQ(Entries(pubs).size(), 1u);
    EXPECT_EQ(Entries(pubs)[0]->m_keyLength, 256u);
    EXPECT_EQ(Entries(pubs)[0]->m_keyParam, 3u);
    ASSERT_EQ(Entries(privs).size(), 1u);
    EXPECT_EQ(std::string(Entries(privs)[0]->m_attr.m_label), "Priv");
    ASSERT_EQ(Entries(files).size(), 1u);
    EXPECT_EQ(Entries(files)[0]->m_size, 300u);
    EXPECT_EQ(std::string(Entries(files)[0]->m_name), Is30() ? "" : "stored.bin");
    // Everything cached: no command; 0x01 alone still reads the card info.
    Card().ClearLog();
    EXPECT_TRUE(Object().GetMetaData(0x7E, false));
    EXPECT_TRUE(Card().Commands().empty());
}

TEST_P(StarcosRecordFilesTest, ReadMetaDataSelectsTheWholePathOnce) {
    OpenQuietly();
    // Two bits are asked for, so more than one file is read in a single call.
    ASSERT_EQ(static_cast<int>(Object().GetMetaData(0x02 | 0x08, true)), 1);
    const std::vector<std::string> wire = Wire();
    // This command selects the master file, where a full path starts. A count of one means the
    // later file was selected from the directory already reached. The command looked for below,
    // with 02 in its third byte, selects an elementary file under the current directory.
    const int fromMf = static_cast<int>(std::count(wire.begin(), wire.end(), "00A4000C023F00"));
    EXPECT_EQ(fromMf, 1);
    EXPECT_NE(std::find(wire.begin(), wire.end(), "00A4020C025630"), wire.end());
    Object().Close();
}

TEST_P(StarcosRecordFilesTest, CountersHandOutAndStoreTheNextValue) {
    // One round of a counter: stored is the record before the call, id the value handed out, after
    // the record as it must stand once the call is done. For a failing case, after equals stored.
    struct Case {
        const char* what;
        bool setId;
        Bytes stored;
        int result;
        unsigned int id;
        Bytes after;
        bool only30 = false;
    };
    // The call hands out the stored value and writes back the next one: 0x00FF is given out and
    // 0x0100 stored. FFFF is refused, since no next value could be stored, so FFFE is the last id.
    // In a set id just the low 16 bits count: 0x000100FF becomes 0x00010100, and 0x0001FFFF
    // overflows instead of carrying into the upper half.
    const std::vector<Case> cases{
        {"object id FFFE", false, {0x01, 0x02, 0xFF, 0xFE}, OK, 0xFFFE, {0x01, 0x02, 0xFF, 0xFF}},
        {"object id FFFF", false, {0x01, 0x02, 0xFF, 0xFF}, ERR_CARD_OBJECT_ID_OVERFLOW, 0, {0x01, 0x02, 0xFF, 0xFF}},
        {"object id 0x00FF", false, {0x01, 0x02, 0x00, 0xFF}, OK, 0xFF, {0x01, 0x02, 0x01, 0x00}},
        {"set id carry",
         true,
         {0x02, 0x04, 0x00, 0x01, 0x00, 0xFF},
         OK,
         0x000100FF,
         {0x02, 0x04, 0x00, 0x01, 0x01, 0x00}},
        {"set id FFFF",
         true,
         {0x02, 0x04, 0x00, 0x01, 0xFF, 0xFF},
         ERR_CARD_OBJECT_ID_OVERFLOW,
         0,
         {0x02, 0x04, 0x00, 0x01, 0xFF, 0xFF}},
        {"short object id", false, {0x01, 0x01, 0x05}, ERR_CARD_DATA_INVALID, 0, {0x01, 0x01, 0x05}},
        {"length byte past the end",
         false,
         {0x01, 0x05, 0x00, 0x01},
         ERR_CARD_DATA_INVALID,
         0,
         {0x01, 0x05, 0x00, 0x01}},
        {"short set id",
         true,
         {0x02, 0x03, 0x00, 0x01, 0x02},
         ERR_CARD_DATA_INVALID,
         0,
         {0x02, 0x03, 0x00, 0x01, 0x02}},
    };
    OpenQuietly();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The other counter gets a valid record, so a result can come only from the record under
        // test. The object id counter is record 1 and the set id counter record 2, hence the order
        // below and the index at the end of the loop.
        Bytes other = c.setId ? Bytes{0x01, 0x02, 0x00, 0x10} : Bytes{0x02, 0x04, 0x00, 0x00, 0x00, 0x10};
        Card().SetRecords(kCounters,
                          c.setId ? std::vector<Bytes>{other, c.stored} : std::vector<Bytes>{c.stored, other});
        unsigned int id = 0;
        const int result = c.setId ? m_card->setId(&id, Card::SelectPath) : m_card->objectId(&id, Card::SelectPath);
        EXPECT_EQ(result, c.result);
        if (c.result == OK) {
            EXPECT_EQ(id, c.id);
        }
        // Checked after failures as well: a refused or malformed counter must not be written.
        EXPECT_EQ(HexOf(Card().Records(kCounters)[c.setId ? 1 : 0]), HexOf(c.after));
    }
    // The old 4-byte set-id record: converted on 3.0 only.
    Card().SetRecords(kCounters, {{0x01, 0x02, 0x00, 0x10}, {0x02, 0x02, 0x02, 0x00}});
    unsigned int id = 0;
    const int result = m_card->setId(&id, Card::SelectPath);
    if (Is30()) {
        EXPECT_EQ(result, OK);
        EXPECT_EQ(id, 0x200u);
        EXPECT_EQ(HexOf(Card().Records(kCounters)[1]), "020400000201");
    } else {
        EXPECT_EQ(result, ERR_CARD_DATA_INVALID);
        EXPECT_EQ(HexOf(Card().Records(kCounters)[1]), "02020200");
    }
    EXPECT_EQ(m_card->objectId(nullptr, Card::SelectPath), ERR_INVALID_PARAMETER);
    Object().Close();
    // The pointer is valid this time, so the error comes from the closed card and not from the
    // parameter check.
    EXPECT_EQ(m_card->objectId(&id, Card::SelectPath), ERR_CARD_NOT_OPEN);
}

// A record to write: a container of the kind with a label and object id.
CardContainerRecord NewContainer(CardType type, const char* label, unsigned int objectId) {
    // Tests compare the written record byte for byte with ContainerRecord(kind, Named(...)). Date,
    // auth id and object type here must therefore equal the defaults used there; a change on one
    // side needs the same change on the other.
    CardContainerRecord record(type);
    record.m_attr.SetLabelDirect(label);
    record.m_attr.SetObjectId(objectId);
    // Fifteen bytes are the fourteen digits and the terminating zero.
    std::memcpy(record.m_attr.m_creationDate, "01022024101112", 15);
    record.m_attr.m_authId = 1;
    record.m_objectType = static_cast<CardObjectType>(1);
    return record;
}

TEST_P(StarcosRecordFilesTest, WritesReuseEmptyRecordsAndCheckTheObjectId) {
    const CardType type = Type();
    const StarcosKind kind = GetParam().kind;
    OpenQuietly();
    const Bytes first = ContainerRecord(kind, Named("First", 0x40));
    // Record 1 is used and record 2 is empty, so the next insert must land in 2 and leave the file
    // at two records.
    Card().SetRecords(kContainers, {first, kEmpty});
    CardContainerRecord record = NewContainer(type, "Second", 0x41);
    // The number: the first empty record (3.0 while inserting, the others
    // by the free-record search first).
    if (!Is30()) {
        unsigned char number = 0;
        ASSERT_EQ(m_card->freeRecord(kContainers, number, Card::SelectPath), OK);
        EXPECT_EQ(number, 2);
        // On the later kinds the caller brings the number. On 3.0 it stays unset here and the
        // insert fills it in, which the check after the insert confirms for both ways.
        record.m_recordNumber = number;
    }
    ASSERT_EQ(m_card->insertContainer(&record, Card::SelectPath), OK);
    EXPECT_EQ(record.m_recordNumber, 2);
    std::vector<Bytes> records = Card().Records(kContainers);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(HexOf(records[1]), HexOf(ContainerRecord(kind, Named("Second", 0x41))));

    // No empty record left: 3.0 appends and finds its record by content,
    // the others append an empty record and find it on the second search.
    CardContainerRecord third = NewContainer(type, "Third", 0x42);
    if (!Is30()) {
        unsigned char number = 0;
        ASSERT_EQ(m_card->freeRecord(kContainers, number, Card::SelectLast), OK);
        // Both records are in use now, so the search itself has made the file longer: record 3
        // already exists, empty, before the insert writes to it.
        EXPECT_EQ(number, 3);
        third.m_recordNumber = number;
    }
    ASSERT_EQ(m_card->insertContainer(&third, Card::SelectPath), OK);
    EXPECT_EQ(third.m_recordNumber, 3);
    EXPECT_EQ(HexOf(Card().Records(kContainers).at(2)), HexOf(ContainerRecord(kind, Named("Third", 0x42))));

    // Update: the record on the card must still hold the object id.
    std::strcpy(record.m_attr.m_label, "Renamed");
    ASSERT_EQ(m_card->updateContainer(&record, Card::SelectPath), OK);
    EXPECT_EQ(HexOf(Card().Records(kContainers)[1]), HexOf(ContainerRecord(kind, Named("Renamed", 0x41))));
    // Object id 0x99 is aimed at record 2, which holds 0x41. Update and delete must both notice
    // this before they write. The check protects a record that was replaced since the caller last
    // read its list.
    CardContainerRecord stale = NewContainer(type, "Stale", 0x99);
    stale.m_recordNumber = 2;
    const std::vector<Bytes> unchanged = Card().Records(kContainers);
    EXPECT_EQ(m_card->updateContainer(&stale, Card::SelectPath), ERR_CARD_DATA_INVALID);
    EXPECT_EQ(m_card->deleteContainer(&stale, Card::SelectPath), ERR_CARD_DATA_INVALID);
    EXPECT_EQ(Card().Records(kContainers), unchanged);

    // Delete: the single byte 00, and the number is the next insert's.
    ASSERT_EQ(m_card->deleteContainer(&record, Card::SelectPath), OK);
    EXPECT_EQ(HexOf(Card().Records(kContainers)[1]), "00");
    // The caller's copy still carries number 2 and object id 0x41, but the record is now the
    // single byte 00 and holds no object id to match.
    EXPECT_EQ(m_card->deleteContainer(&record, Card::SelectPath), ERR_CARD_DATA_INVALID) << "already empty";
    CardContainerRecord fourth = NewContainer(type, "Fourth", 0x43);
    if (!Is30()) {
        unsigned char number = 0;
        ASSERT_EQ(m_card->freeRecord(kContainers, number, Card::SelectPath), OK);
        fourth.m_recordNumber = number;
    }
    ASSERT_EQ(m_card->insertContainer(&fourth, Card::SelectPath), OK);
    // The gap at 2 is filled again although record 3 exists: the first empty record wins over
    // appending.
    EXPECT_EQ(fourth.m_recordNumber, 2);

    // The fixed containers are refused without a command.
    CardContainerRecord fixed = NewContainer(type, "DATA", 0x101);
    // Record 1 on the card really holds object id 0x40, which would give ERR_CARD_DATA_INVALID.
    // The other error and the empty log show that the refusal comes before the card is looked at.
    fixed.m_recordNumber = 1;
    Card().ClearLog();
    EXPECT_EQ(m_card->deleteContainer(&fixed, Card::SelectPath), ERR_OPERATION_NOT_ALLOWED);
    EXPECT_TRUE(Card().Commands().empty());
    Object().Close();
    EXPECT_EQ(m_card->insertContainer(&fourth, Card::SelectPath), ERR_CARD_NOT_OPEN);
}

TEST_P(StarcosRecordFilesTest, AFullFileGives120OnInsertAnd102OnUpdate) {
    const CardType type = Type();
    const StarcosKind kind = GetParam().kind;
    OpenQuietly();
    struct Case {
        const char* what;
        size_t maxRecords;
        size_t bytes;
    };
    const Bytes first = ContainerRecord(kind, Named("First", 0x50));
    // Record limit (6981) and file space (6A84).
    for (const Case& c : {Case{"record limit", 1, 4096}, Case{"file space", 8, first.size()}}) {
        SCOPED_TRACE(c.what);
        Card().SetRecords(kContainers, {first});
        Card().SetRecordFileLimits(kContainers, c.maxRecords, c.bytes);
        CardContainerRecord record = NewContainer(type, "Second", 0x51);
        if (Is30()) {
            // The two ways fail at different steps because they append at different steps: 3.0
            // inside the insert, the later kinds already in the free-record search. There the
            // insert is not reached.
            EXPECT_EQ(m_card->insertContainer(&record, Card::SelectPath), ERR_CARD_NO_MEMORY);
        } else {
            unsigned char number = 0;
            EXPECT_EQ(m_card->freeRecord(kContainers, number, Card::SelectPath), ERR_CARD_NO_MEMORY);
        }
        EXPECT_EQ(Card().Records(kContainers).size(), 1u);
        // An update that grows past the file's room.
        CardContainerRecord grown = NewContainer(type, "First, now with a longer label", 0x50);
        grown.m_recordNumber = 1;
        // True for the file space case alone, as the record limit case has 4096 bytes.
        const bool grows = c.bytes < 4096;
        if (grows) {
            Card().SetRecordFileLimits(kContainers, c.maxRecords, first.size() - 1 + 1);
            EXPECT_EQ(m_card->updateContainer(&grown, Card::SelectPath), OK) << "same size fits";
            // The first update has replaced the record, so the original is put back before the
            // limit is tightened.
            Card().SetRecords(kContainers, {first});
            Card().SetRecordFileLimits(kContainers, c.maxRecords, first.size() - 1);
            EXPECT_EQ(m_card->updateContainer(&grown, Card::SelectPath), ERR_SCARD_FCE_FAILED);
        }
        // Opens the limits again for what follows, which fills the file with more than one record.
        Card().SetRecordFileLimits(kContainers, 32, 1 << 20);
    }
    // 3.5 and later: the first 32 records all used.
    if (!Is30()) {
        std::vector<Bytes> full;
        for (unsigned int i = 0; i < 32; ++i)
            full.push_back(ContainerRecord(kind, Named("C" + std::to_string(i), 0x60 + i)));
        Card().SetRecords(kContainers, full);
        // The card would take 64 records, so the error cannot come from the card being full. It
        // comes from the search, which gives up after 32 used records and must not append.
        Card().SetRecordFileLimits(kContainers, 64, 1 << 20);
        unsigned char number = 0;
        EXPECT_EQ(m_card->freeRecord(kContainers, number, Card::SelectPath), ERR_CARD_NO_MEMORY);
        EXPECT_EQ(Card().Records(kContainers).size(), 32u) << "nothing appended";
    }
    Object().Close();
}

TEST_P(StarcosRecordFilesTest, LookupsOverTheCachedLists) {
    const StarcosKind kind = GetParam().kind;
    Header tagged = Named("Tagged", 0x70);
    // The three containers differ in one point each: Tagged and the one without a label share
    // object type 1, Other has type 2. The files below go into Tagged (0x70), the keys and the
    // certificate into Other (0x71).
    Card().SetRecords(kContainers, {ContainerRecord(kind, tagged, 1), ContainerRecord(kind, Named("Other", 0x71), 2),
                                    ContainerRecord(kind, Named("", 0x72), 1)});
    Header request = Named("Req", 0x80, 0x70);
    // The flag 0x04 is what makes a file storage count as a certificate request. Both files lie in
    // the same container, so the lookups below must give two files but one request.
    request.flags = 0x04;
    Card().SetRecords(kFileStorages, {FileStorageRecord(kind, request, "r"),
                                      FileStorageRecord(kind, Named("Plain", 0x81, 0x70), "p")});
    Header pub1 = Named("P1", 0x90, 0x71), priv1 = Named("K1", 0x91, 0x71);
    // The flag 0x08 suits the lookup with false. The lookup with true wants 0x10, which neither
    // key has.
    pub1.flags = priv1.flags = 0x08;
    Card().SetRecords(kPublicKeys, {PublicKeyRecord(kind, pub1, 0x00000007)});
    Card().SetRecords(kPrivateKeys, {PrivateKeyRecord(kind, priv1, 0x00000007)});
    Card().SetRecords(kCertificates, {CertificateRecord(kind, Named("Cert", 0x92, 0x71), 0x00000007)});

    using W = Card::WString;
    struct LabelCase {
        const wchar_t* label;
        int objectType;
        int objectId;  // -1: none
    };
    // The text must match exactly: another case or a trailing blank finds nothing, and the object
    // type must fit as well. Asking for an empty label finds nothing even though container 0x72
    // has one.
    const std::vector<LabelCase> labels{
        {L"Tagged", 1, 0x70},
        {L"Tagged", 2, -1},
        {L"tagged", 1, -1},
        {L"Tagged ", 1, -1},
        {L"Other", 2, 0x71},
        {L"", 1, -1},
        // CP1250 cannot express U+4E2D: on 3.0 the empty text, which only
        // the container with the empty label has.
        {L"\u4E2D", 1, Is30() ? 0x72 : -1},
    };
    for (const LabelCase& c : labels) {
        SCOPED_TRACE(::testing::Message() << "label case " << (&c - labels.data()));
        CardContainerRecord* found =
            Object().FindCardContainerRecord(W(c.label), static_cast<CardObjectType>(c.objectType));
        if (c.objectId < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->m_attr.GetObjectId(), static_cast<unsigned int>(c.objectId));
        }
    }
    CardContainerRecord* container = Object().FindCardContainerRecord(W(L"Tagged"), static_cast<CardObjectType>(1));
    CardContainerRecord* keys = Object().FindCardContainerRecord(W(L"Other"), static_cast<CardObjectType>(2));
    ASSERT_TRUE(container && keys);
    // The number is a limit and the last argument an optional array; with null the call just
    // counts.
    EXPECT_EQ(Object().FindCardFileStorageRecord(container, 5, nullptr), 2);
    EXPECT_EQ(Object().FindCardCertificateRequestRecord(container, 5, nullptr), 1);
    CardFileStorageRecord* out[1] = {nullptr};
    // A result above the limit means that there is more. The search stops at limit + 1: with two
    // files in the container, limit 0 gives 1, limit 1 gives 2 and limit 5 gives the real count of
    // 2. The array receives no more than the limit, so with 0 it stays untouched.
    EXPECT_EQ(Object().FindCardFileStorageRecord(container, 0, out), 1) << "max 0";
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(Object().FindCardFileStorageRecord(container, 1, out), 2) << "max + 1";
    ASSERT_NE(out[0], nullptr);
    EXPECT_EQ(out[0]->m_attr.GetObjectId(), 0x80u);

    CardPublicKeyRecord* pub = nullptr;
    CardPrivateKeyRecord* priv = nullptr;
    // The pair is found because container id 0x71, set id 7 and the usage flag agree. The lookups
    // that follow go from one key to the other and back to the container.
    EXPECT_EQ(Object().FindCardKeyPair(keys, false, &pub, &priv), OK);
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(priv->m_attr.GetObjectId(), 0x91u);
    EXPECT_EQ(Object().FindCardPrivateKeyRecord(pub), priv);
    EXPECT_EQ(Object().FindCardPublicKeyRecord(priv), pub);
    EXPECT_EQ(Object().FindCardContainerRecord(priv), keys);
    // Reset first, so the check after the failed lookup shows that nothing was written to it.
    pub = nullptr;
    EXPECT_EQ(Object().FindCardKeyPair(keys, true, &pub, &priv), ERR_CARD_OBJECT_NOT_FOUND) << "usage bit 0x10";
    EXPECT_EQ(pub, nullptr);
    // The same container and the same true argument succeed here: this variant takes the pair
    // although its flags lack 0x10.
    EXPECT_EQ(Object().FindCardKeyPair_CDBP(keys, true, &pub, &priv), OK);
    EXPECT_EQ(Object().FindCardKeyPair(nullptr, true, &pub, &priv), ERR_INVALID_PARAMETER);
    EXPECT_EQ(Object().FindCardPublicKeyRecord(static_cast<CardContainerRecord*>(nullptr), 1, nullptr), -1);

    // Two pairs stored crosswise, and three pairs.
    Header a = Named("A", 0xA0, 0x71), b = Named("B", 0xA1, 0x71), c = Named("C", 0xA2, 0x71);
    a.flags = b.flags = c.flags = 0x08;
    // Sets 1 and 2 both have a public and a private key, but in opposite order: public A has set 1
    // and private A set 2. The lookup does not sort this out and reports that nothing was found.
    Card().SetRecords(kPublicKeys, {PublicKeyRecord(kind, a, 1), PublicKeyRecord(kind, b, 2)});
    Card().SetRecords(kPrivateKeys, {PrivateKeyRecord(kind, a, 2), PrivateKeyRecord(kind, b, 1)});
    // The files were changed behind the cache, so the lists must be read again before the lookup.
    // The container list is left alone, and keys stays valid.
    ASSERT_NE(Object().GetCardPublicKeyList(true), nullptr);
    ASSERT_NE(Object().GetCardPrivateKeyList(true), nullptr);
    EXPECT_EQ(Object().FindCardKeyPair(keys, false, &pub, &priv), ERR_CARD_OBJECT_NOT_FOUND) << "crosswise";
    Card().SetRecords(kPublicKeys,
                      {PublicKeyRecord(kind, a, 1), PublicKeyRecord(kind, b, 2), PublicKeyRecord(kind, c, 3)});
    Card().SetRecords(kPrivateKeys,
                      {PrivateKeyRecord(kind, a, 1), PrivateKeyRecord(kind, b, 2), PrivateKeyRecord(kind, c, 3)});
    ASSERT_NE(Object().GetCardPublicKeyList(true), nullptr);
    ASSERT_NE(Object().GetCardPrivateKeyList(true), nullptr);
    EXPECT_EQ(Object().FindCardKeyPair(keys, false, &pub, &priv), ERR_CARD_OBJECT_NOT_FOUND) << "three pairs";
    // Entries numbered 0 are skipped: the cleared entries above hold the
    // container id no more, and the counts are of live entries only.
    EXPECT_EQ(Object().FindCardPublicKeyRecord(keys, 10, nullptr), 3);
}

// One line per live entry as the reader script prints it: file, record,
// object id, flags, container id, set id, path and label.
template <class T>
void AddLines(std::set<std::string>& lines, uint16_t ef, List<T>* list, unsigned int setId(T*),
              const unsigned char* path(T*), size_t pathLength) {
    // The two function parameters are plain function pointers, so callers can pass lambdas without
    // captures or null. They have to name T explicitly, since it cannot be deduced from a lambda.
    for (T* entry : Entries(list)) {
        if (entry->m_recordNumber == 0)
            continue;
        // With length 0 the path function is not called, so it may be null, and a dash holds the
        // column.
        std::string pathHex = pathLength ? tolvane_testing::HexUpper(path(entry), pathLength) : "-";
        char text[256];
        // The text must equal the script's output character for character. The public key of the
        // test below gives "5680 1 32 0 30 10005 3F3000010002 Pub".
        std::snprintf(text, sizeof text, "%04X %d %X %X %X %X %s %s", ef, entry->m_recordNumber,
                      entry->m_attr.GetObjectId(), entry->m_attr.m_flags, entry->m_attr.GetContainerId(),
                      setId ? setId(entry) : 0u, pathHex.c_str(), entry->m_attr.m_label);
        lines.insert(text);
    }
}

// A reader of our own making, pyscard and a decoder written from the stored
// layout, sees on the card what the lists hold.
TEST_P(StarcosRecordFilesTest, AnIndependentReaderSeesWhatTheListsHold) {
    const StarcosKind kind = GetParam().kind;
    Header flagged = Named("", 0x31, 0x30);
    flagged.label = Is30() ? "Key \xE8" : "Key \xC4\x8D";  // c with caron in CP1250 / UTF-8
    // The flags are not zero, so that their column is tested, and they fit into one byte, as the
    // flags object of the older kinds is one byte long.
    flagged.flags = 0x48;
    // The empty records here and in the certificate file make record numbers differ from list
    // positions, so a mix-up of the two would show.
    Card().SetRecords(kContainers, {ContainerRecord(kind, Named("Holder", 0x30)), kEmpty,
                                    ContainerRecord(kind, Named("Second", 0x35), 2)});
    Card().SetRecords(kCertificates, {kEmpty, CertificateRecord(kind, flagged, 0x00010005)});
    Card().SetRecords(kPublicKeys, {PublicKeyRecord(kind, Named("Pub", 0x32, 0x30), 0x00010005)});
    Card().SetRecords(kPrivateKeys, {PrivateKeyRecord(kind, Named("Priv", 0x33, 0x30), 0x00010005)});
    Card().SetRecords(kFileStorages, {FileStorageRecord(kind, Named("File", 0x34, 0x30), "stored.bin")});
    // 0x7A is the mask 0x7E used above without 0x04, the bit for the root hashes, which the
    // comparison does not cover.
    ASSERT_TRUE(Object().GetMetaData(0x7A, false));
    std::set<std::string> ours;
    // Containers have neither a set id nor a path: the line shows 0 and a dash.
    AddLines<CardContainerRecord>(ours, kContainers, Object().GetCardContainerList(false), nullptr, nullptr, 0);
    AddLines<CardCertificateRecord>(
        ours, kCertificates, Object().GetCardCertificateList(false),
        [](CardCertificateRecord* r) { return r->GetKeyPairCertificateSet(); },
        [](CardCertificateRecord* r) { return static_cast<const unsigned char*>(r->m_path); }, 4);
    AddLines<CardPublicKeyRecord>(
        ours, kPublicKeys, Object().GetCardPublicKeyList(false),
        [](CardPublicKeyRecord* r) { return r->GetKeyPairCertificateSet(); },
        [](CardPublicKeyRecord* r) { return static_cast<const unsigned char*>(r->m_path); }, 6);
    AddLines<CardPrivateKeyRecord>(
        ours, kPrivateKeys, Object().GetCardPrivateKeyList(false),
        [](CardPrivateKeyRecord* r) { return r->GetKeyPairCertificateSet(); },
        [](CardPrivateKeyRecord* r) { return static_cast<const unsigned char*>(r->m_path); }, 4);
    AddLines<CardFileStorageRecord>(
        ours, kFileStorages, Object().GetCardFileStorageList(false), nullptr,
        [](CardFileStorageRecord* r) { return static_cast<const unsigned char*>(r->m_path); }, 4);
    // Two containers and one record from each of the other four files. Lines live in a set, so
    // equal ones would merge; the count makes sure that none was lost before the comparison.
    ASSERT_EQ(ours.size(), 6u);

    // Indexed by the value of the enum, so the names must stand in the order of StarcosKind's
    // values. The script takes its layout from this name.
    const char* kinds[] = {"30", "35", "35esign", "37"};
    const std::string script =
        std::string(std::getenv("TOLVANE_SOURCE_DIR") ? std::getenv("TOLVANE_SOURCE_DIR") : ".") +
        "/QELCardloftCore/tests/starcos_record_reader.py";
    // A separate process reads the same slot. The test holds no Open of its own at this point.
    const tolvane_testing::ProcessResult run =
        tolvane_testing::Run({"/usr/bin/python3", script, kReader.Slot(1), kinds[static_cast<int>(GetParam().kind)]});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::set<std::string> theirs;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        // The reader prints labels as text; ours are the stored bytes.
        theirs.insert(line);
    }
    // Labels decoded by the reader are UTF-8; on 3.0 the stored label is
    // CP1250, so compare that one through its UTF-8 form.
    std::set<std::string> expected;
    // A copy of each line is taken because elements of a set cannot be changed in place. On 3.0
    // the five bytes of the label become six; on the later kinds the search finds nothing and the
    // line passes unchanged.
    for (std::string line : ours) {
        const size_t at = line.find("Key \xE8");
        if (at != std::string::npos)
            line.replace(at, 5, "Key \xC4\x8D");
        expected.insert(line);
    }
    EXPECT_EQ(theirs, expected);
}

TEST_P(StarcosRecordFilesTest, Starcos37KeepsNoRootHashes) {
    if (GetParam().kind != StarcosKind::Starcos37)
        GTEST_SKIP() << "3.7 only";
    // Success without any work: with no forced read, the root hash bit does not even open the
    // card.
    EXPECT_TRUE(Object().GetMetaData(0x04, false));
    EXPECT_TRUE(Card().Commands().empty());
    EXPECT_EQ(m_log.Count("Starcos37Card::Open()"), 0u) << "not opened";
    EXPECT_TRUE(Object().GetMetaData(0x04, true));
    EXPECT_TRUE(Card().Commands().empty()) << "opened, nothing read";
    EXPECT_EQ(m_log.Count("Starcos37Card::Open()"), 1u);
    EXPECT_EQ(m_log.Count("Starcos37Card::Close(), openCounter=0"), 1u);
    // The list exists and is empty, so callers can walk it without a special case for 3.7.
    List<CardHashRecord>* hashes = Object().GetCardRootHashList(true);
    ASSERT_NE(hashes, nullptr);
    EXPECT_EQ(hashes->GetCount(), 0);
}

// Starcos 3.7 shows the host CA store's certificates after its own records,
// as records 100 + index; a reload keeps unchanged entries, clears those
// the store no longer holds, and a store that does not load stops the read
// before any command after the selection.
TEST_P(StarcosRecordFilesTest, Starcos37ShowsTheCaStoreAsRecordsFrom100) {
    if (GetParam().kind != StarcosKind::Starcos37)
        GTEST_SKIP() << "3.7 only";
    // This replaces the settings SetUp wrote, so the device authentication part is repeated
    // together with the store's part. Load must follow for them to take effect.
    m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + cardloft_testing::SettingsIni());
    GetConfigCore()->Load();
    cardloft_testing::MakeFolders(cardloft_testing::StoreHome() + "/.config/QEL");
    const std::string listFile = cardloft_testing::StoreHome() + "/.config/QEL/CA_Certificates.qef";
    // The destructor removes the list file even when an assertion leaves the test early. Otherwise
    // later tests would find these certificates in their lists.
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::remove(path.c_str()); }
    } cleanup{listFile};
    tolvane_testing::WriteFile(listFile,
                               cardloft_testing::ListFile(cardloft_testing::BodyOf({"root", "inter", "alice"}), 0));
    Card().SetRecords(kCertificates, {CertificateRecord(GetParam().kind, Named("Own", 0x31), 1)});

    List<CardCertificateRecord>* list = Object().GetCardCertificateList(true);
    ASSERT_NE(list, nullptr);
    const auto numbers = [&list] {
        std::vector<int> out;
        for (CardCertificateRecord* entry : Entries(list))
            out.push_back(entry->m_recordNumber);
        return out;
    };
    // The card's own record keeps number 1. The store's three follow in the order of the list
    // file, 100 for root up to 102 for alice.
    ASSERT_EQ(numbers(), (std::vector<int>{1, 100, 101, 102}));
    const char* stems[] = {"root", "inter", "alice"};
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(stems[index]);
        // The offset of 1 skips the card's own record at the front.
        const CardCertificateRecord* entry = Entries(list)[static_cast<size_t>(index) + 1];
        ASSERT_TRUE(entry->m_certificate);
        const Bytes der = cardloft_testing::CertDer(cardloft_testing::CertFixture(), stems[index]);
        EXPECT_EQ(Bytes(entry->m_certificate->GetCertificateData(),
                        entry->m_certificate->GetCertificateData() + entry->m_certificate->GetCertificateDataSize()),
                  der);
    }
    const std::vector<unsigned int> handles = Handles(list);
    ASSERT_EQ(Object().GetCardCertificateList(true), list);
    EXPECT_EQ(Handles(list), handles) << "an unchanged store keeps its entries";

    tolvane_testing::WriteFile(listFile, cardloft_testing::ListFile(cardloft_testing::BodyOf({"root", "inter"}), 0));
    ASSERT_EQ(Object().GetCardCertificateList(true), list);
    // The certificate missing from the store is treated like a vanished card record: its number
    // goes from 102 to 0, while the entry and its handle stay.
    EXPECT_EQ(numbers(), (std::vector<int>{1, 100, 101, 0}));
    EXPECT_EQ(Handles(list), handles);

    // A signed list whose certificate does not parse: the store is emptied
    // with an error, and the read ends after the selection.
    tolvane_testing::WriteFile(
        listFile, cardloft_testing::ListFile(
                      cardloft_testing::Layout({"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}), 0));
    // readList needs an open card, unlike the getter used so far. The log is cleared afterwards so
    // that it covers the read alone.
    ASSERT_EQ(Object().Open(), OK);
    Card().ClearLog();
    EXPECT_EQ(m_card->readList(kCertificates, Card::SelectPath), 135);
    // Commands beginning 00A4 are selections. Finding nothing else means that no record was read
    // from the card before the store's error ended the read.
    for (const std::string& command : Wire())
        EXPECT_EQ(command.substr(0, 4), "00A4") << command;
    Object().Close();
    // The broken file is still in place, so the getter finds no valid list, tries again, fails
    // again and gives null rather than the old entries.
    EXPECT_EQ(Object().GetCardCertificateList(false), nullptr) << "the list stays invalid";
}

// A card pulled at each command of an insert, an update and a delete: the
// operation reports an error, every record on the card is its old or its
// new self, and the cached list is untouched by the writes.
TEST_P(StarcosRecordFilesTest, ACardPulledAtAnyCommandLeavesOldOrNewRecords) {
    const CardType type = Type();
    const StarcosKind kind = GetParam().kind;
    const Bytes first = ContainerRecord(kind, Named("First", 0x40));
    const Bytes second = ContainerRecord(kind, Named("Second", 0x41));
    const Bytes renamed = ContainerRecord(kind, Named("Renamed", 0x41));
    const Bytes added = ContainerRecord(kind, Named("Added", 0x42));
    enum Operation { Insert, Update, Delete };
    for (Operation operation : {Insert, Update, Delete}) {
        SCOPED_TRACE(operation == Insert ? "insert" : operation == Update ? "update" : "delete");
        // Pulled at command 0, 1, ... until the operation runs whole.
        std::vector<int> pulledResults;
        // The loop finds the number of commands by itself. If an operation sends five, rounds 0 to
        // 4 pull the card and round 5 runs whole and breaks out. The bound of 20 at the end stops
        // it if that round does not come.
        for (size_t pullAt = 0;; ++pullAt) {
            SCOPED_TRACE(::testing::Message() << "pulled at command " << pullAt);
            Card().SetRecords(kContainers, {first, second});
            // A forced read at the start of a round brings the cache in line with the restored
            // records. The labels and handles noted here are what it must still show after the
            // write.
            List<CardContainerRecord>* list = Object().GetCardContainerList(true);
            ASSERT_NE(list, nullptr);
            const std::vector<std::string> labels = Labels(list);
            const std::vector<unsigned int> handles = Handles(list);
            ASSERT_EQ(Object().Open(), OK);
            // The card is opened before the pull is armed, so command 0 is the first one of the
            // operation itself and not one of the opening.
            Card().ClearLog();
            // Atomic, since the callback may run on another thread than the test, where the
            // software card answers.
            std::atomic<bool> pulled{false};
            Card().PullAfter(pullAt, [&pulled] {
                cardloft_testing::IsoCards()->t1Card.Remove();
                pulled = true;
            });
            int result = OK;
            // The delete uses the label "Renamed" too, although record 2 is called "Second". The
            // object id 0x41 is what the card's record is compared with.
            CardContainerRecord record =
                NewContainer(type, operation == Insert ? "Added" : "Renamed", operation == Insert ? 0x42 : 0x41);
            record.m_recordNumber = operation == Insert ? 0 : 2;
            if (operation == Insert) {
                unsigned char number = 0;
                // Empty on 3.0, where the insert looks for the record itself and the number stays
                // 0. On the other kinds the search is part of the operation, so its commands can
                // be hit by the pull as well.
                if (m_card->freeRecord)
                    result = m_card->freeRecord(kContainers, number, Card::SelectPath);
                record.m_recordNumber = number;
                if (result == OK)
                    result = m_card->insertContainer(&record, Card::SelectPath);
            } else if (operation == Update) {
                result = m_card->updateContainer(&record, Card::SelectPath);
            } else {
                result = m_card->deleteContainer(&record, Card::SelectPath);
            }
            // Disarms the pull before pulled goes out of scope, as the callback holds a reference
            // to it.
            Card().PullAfter(SIZE_MAX, nullptr);
            // Needed after a pull as well, to balance the Open of this round, and done before the
            // card is put back.
            Object().Close();
            if (pulled) {
                ASSERT_NO_FATAL_FAILURE(Reinsert());
            }
            const std::vector<Bytes> records = Card().Records(kContainers);
            ASSERT_GE(records.size(), 2u);
            EXPECT_EQ(records[0], first);
            const Bytes& changed = records[1];
            // An insert must leave both old records alone. A third may be there, empty if the pull
            // came between appending and writing, or complete.
            if (operation == Insert) {
                EXPECT_EQ(changed, second);
                for (size_t i = 2; i < records.size(); ++i)
                    EXPECT_TRUE(records[i] == kEmpty || records[i] == added) << HexOf(records[i]);
            } else {
                EXPECT_TRUE(changed == second || changed == (operation == Update ? renamed : kEmpty)) << HexOf(changed);
                EXPECT_EQ(records.size(), 2u);
            }
            // Holds for the whole operation too: writes do not update the cached list, so a caller
            // sees its change after a forced read.
            EXPECT_EQ(Labels(list), labels);
            EXPECT_EQ(Handles(list), handles);
            if (!pulled) {
                EXPECT_EQ(result, OK) << "the whole operation ran";
                // vpcd hands the host an empty answer for a card pulled while
                // it answers; the command layer fails such an answer, so a
                // pull at any command, the last one too, is an error.
                ASSERT_FALSE(pulledResults.empty());
                for (size_t at = 0; at < pulledResults.size(); ++at)
                    EXPECT_NE(pulledResults[at], OK) << "pulled at command " << at;
                break;
            }
            // The search appends when it finds no empty record, and a failure there could be taken
            // for a full file. Callers must be able to tell the two apart.
            if (operation == Insert) {
                EXPECT_NE(result, ERR_CARD_NO_MEMORY) << "a pulled card is not a full one";
            }
            pulledResults.push_back(result);
            ASSERT_LT(pullAt, 20u);
        }
    }
}

// The eSign kinds read the file-storage list from the application DF too,
// and go back to it afterwards.
TEST_P(StarcosRecordFilesTest, FileStoragesReadFromTheApplicationDfReturnToIt) {
    if (!m_card->selectApplication)
        GTEST_SKIP() << "the eSign kinds only";
    Card().SetRecords(kFileStorages, {FileStorageRecord(GetParam().kind, Named("File", 0x34, 0x30), "stored.bin")});
    OpenQuietly();
    // Starts the read from 3F00/3F50 instead of the master file, which is the situation the
    // SelectInApp mode is for.
    ASSERT_EQ(m_card->selectApplication(), OK);
    Card().ClearLog();
    EXPECT_EQ(m_card->readList(kFileStorages, Card::SelectInApp), OK);
    const std::vector<std::string> wire = Wire();
    ASSERT_GE(wire.size(), 3u);
    // The first command enters the directory 3F10 below the current one, the second selects the
    // record file in it, and the last goes up to the parent directory. That parent is the
    // application's directory the read started from.
    EXPECT_EQ(wire[0], "00A4010C023F10");
    EXPECT_EQ(wire[1], "00A4020C025670");
    EXPECT_EQ(wire.back(), "00A4030C");
    // The getter may use the cache here, so the entry shows that the read from inside the
    // application filled the same list.
    EXPECT_EQ(Entries(Object().GetCardFileStorageList(false)).size(), 1u);
    Object().Close();
}

}  // namespace
