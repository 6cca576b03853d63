// The card-object contract that the card-product extensions and the
// card-management product's module rely on, one table of cases run
// against the in-memory test card and against the four Starcos card
// classes on the software card in-process: member lookups with their
// count meaning, partner keys and key pairs, containers by label and by
// member, the container list, file storages and certificate requests,
// and the PIN status a login leaves. Every card is filled through the
// same Card operations; where the two kinds of card part, the test card is
// wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PairTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/List.h"
#include "QELCardloftCore/ResultCodes.h"
#include "tolvane_testing/cards/StarcosInProcess.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/cards/TestCard.h"

namespace {

using namespace Cardloft::Core;
using tolvane_testing::StarcosKind;

// Runs the same tests on in-memory and software cards through the Card interface. SetUp builds the
// card that the parameter describes, opens it and logs in; test bodies then reach it through
// Object(). Fill creates the content and stores a name for the records under their object ids, and
// the helpers turn lookup results back into these names, so a result compares as a short string
// such as "2: K2.public,K3.public". GoogleTest makes a new fixture for each test, so deleted
// containers or a blocked PIN do not reach the next one.
constexpr unsigned char kPin[] = {'1', '2', '3', '4', '5', '6'};
// As long as kPin, so a login with it fails for its digits and not for its length.
constexpr unsigned char kWrongPin[] = {'6', '5', '4', '3', '2', '1'};
// Key-generation flags: an RSA-1024 pair carrying one of the two usage bits
// that FindCardKeyPair chooses between.
constexpr int kUsageTrue = 0x10;
constexpr int kUsageFalse = 0x08;
constexpr auto kKeyContainer = static_cast<CardObjectType>(1);
// A second type shows that a lookup by label also compares the type, while a label may be used
// just once across both types.
constexpr auto kOtherType = static_cast<CardObjectType>(2);

// One row of the parameter table. An in-memory card is built from type and a software card from
// kind; the other of the two fields is not read on that path.
struct Subject {
    const char* name;
    bool inMemory;
    StarcosKind kind;
    CardType type;
};
// A new row runs through all the tests below without further code, as long as its name differs
// from the others.
const Subject kSubjects[] = {
    {"TestCard30", true, StarcosKind::Starcos30, CardTypeStarcos30},
    {"TestCard37", true, StarcosKind::Starcos37, CardTypeStarcos37},
    {"Starcos30", false, StarcosKind::Starcos30, CardTypeStarcos30},
    {"Starcos35", false, StarcosKind::Starcos35, CardTypeStarcos35},
    {"Starcos35eSign", false, StarcosKind::Starcos35eSign, CardTypeStarcos35eSign},
    {"Starcos37", false, StarcosKind::Starcos37, CardTypeStarcos37},
};

// GoogleTest finds this by its name and argument type; without it a failure would print the
// parameter as raw bytes.
void PrintTo(const Subject& subject, std::ostream* out) {
    *out << subject.name;
}

// Becomes the end of the test name, as in Cards/CardContractTest.Lookups/Starcos37, so names must
// be unique and made of letters, digits or underscores.
std::string SubjectName(const ::testing::TestParamInfo<Subject>& info) {
    return info.param.name;
}

// Builds the string from pointer and length, so it does not rely on a terminating zero.
std::string Label(const CardCommonAttribute& attribute) {
    unsigned int length = 0;
    const char* label = attribute.GetLabelDirect(length);
    return std::string(label, length);
}

// Holds one opened and logged-in card per test, together with the names the test gave to its
// records.
class CardContractTest : public ::testing::TestWithParam<Subject> {
protected:
    void SetUp() override {
        if (GetParam().inMemory) {
            m_memory =
                std::make_unique<tolvane_testing::TestCard>(GetParam().type, nullptr, cardloft_testing::NewStore());
            m_card = m_memory.get();
        } else {
            // The settings have to be on disk before Load reads them, and loaded before the card
            // object is built and opened.
            m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
            GetConfigCore()->Load();
            m_rig = std::make_unique<tolvane_testing::StarcosInProcess>(GetParam().kind);
            // Device authentication is set up on two kinds: Starcos35eSign with explicit keys,
            // Starcos37 without. It comes before Open, as does the seeding of the counters.
            if (GetParam().kind == StarcosKind::Starcos35eSign)
                cardloft_testing::EnableDeviceAuth(m_rig->card, "", cardloft_testing::kTestAuth35MacKey,
                                                   cardloft_testing::kTestAuth35EncKey);
            else if (GetParam().kind == StarcosKind::Starcos37)
                cardloft_testing::EnableDeviceAuth(m_rig->card, "");
            tolvane_testing::SeedStarcosCounters(m_rig->card);
            m_card = &m_rig->Object();
        }
        // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown.
        ASSERT_EQ(Object().Open(), OK);
        // The PIN is an array without a terminator, so sizeof gives exactly its 6 digits.
        ASSERT_EQ(Object().Login(CardAuthPin, kPin, sizeof kPin, false), OK);
    }
    void TearDown() override {
        // Null when SetUp did not get as far as building a card. Closing comes before the rig is
        // destroyed, because for a software card the pointer leads into the rig.
        if (m_card)
            m_card->Close();
        m_rig.reset();
        // The in-memory path never loaded the configuration, so it has nothing to load again.
        if (!GetParam().inMemory)
            GetConfigCore()->Load();
    }

    Card& Object() { return *m_card; }

    // Creates a container and names it after its label. ASSERT macros need a void function, so a
    // failure is just noted here and null is returned, which KeyPair and File then catch.
    CardContainerRecord* Container(const wchar_t* label, CardObjectType type = kKeyContainer) {
        CardContainerRecord* record = nullptr;
        EXPECT_EQ(Object().CreateContainer(Card::WString(label), 0, type, &record, false), OK) << Narrow(label);
        if (record)
            Name(record->m_attr, Narrow(label));
        return record;
    }
    // The two halves get different names, K2.private and K2.public for instance, so a lookup that
    // returns the wrong half or mixes two pairs shows in the result string. A failed ASSERT leaves
    // just this helper, not the test.
    void KeyPair(CardContainerRecord* container, int flags, const std::string& name) {
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        ASSERT_NE(container, nullptr);
        ASSERT_EQ(Object().GenerateKeyPair(container, flags, &priv, &pub), OK) << name;
        Name(priv->m_attr, name + ".private");
        Name(pub->m_attr, name + ".public");
    }
    // The file is tied to its container by object id, whereas a key pair or a request is given the
    // container record itself.
    void File(CardContainerRecord* container, const wchar_t* name, const std::string& content) {
        ASSERT_NE(container, nullptr);
        CardFileStorage value(reinterpret_cast<const unsigned char*>(content.data()),
                              static_cast<unsigned int>(content.size()));
        CardFileStorageRecord* record = nullptr;
        ASSERT_EQ(
            Object().CreateFileStorage(Card::WString(name), container->m_attr.GetObjectId(), 0, &value, &record, false),
            OK);
        Name(record->m_attr, Narrow(name));
    }
    // No label is passed for a request, so the test gives it the fixed name "request".
    void Request(CardContainerRecord* container, const std::string& content) {
        CardFileStorage value(reinterpret_cast<const unsigned char*>(content.data()),
                              static_cast<unsigned int>(content.size()));
        CardFileStorageRecord* record = nullptr;
        ASSERT_EQ(Object().CreateCertificateRequest(&value, container, &record), OK);
        Name(record->m_attr, "request");
    }

    // "Keys" holds one pair with the usage bit 0x10, "Two" two pairs with
    // 0x08, "Files" two files and a request; "Other" is of another type.
    void Fill() {
        // The order of creation matters: the container list is expected as "Keys,Two,Files,Other",
        // and K2 has to come before K3 for the case that takes the first of two pairs.
        CardContainerRecord* keys = Container(L"Keys");
        CardContainerRecord* two = Container(L"Two");
        CardContainerRecord* files = Container(L"Files");
        Container(L"Other", kOtherType);
        KeyPair(keys, kUsageTrue, "K1");
        KeyPair(two, kUsageFalse, "K2");
        KeyPair(two, kUsageFalse, "K3");
        File(files, L"Data", "the data file");
        File(files, L"Notes", "notes");
        Request(files, "-----BEGIN CERTIFICATE REQUEST-----");
    }

    // What the test named the record: by its object id, which the card
    // keeps whatever list entry holds the record.
    void Name(const CardCommonAttribute& attribute, const std::string& name) {
        // Assignment replaces an older entry, so if an object id comes up again, the latest name
        // counts.
        m_names[attribute.GetObjectId()] = name;
    }
    // Tells two failures apart: "none" is a null record, "unnamed" a record whose id this test
    // never named.
    template <class T>
    std::string NameOf(const T* record) {
        if (!record)
            return "none";
        const auto found = m_names.find(record->m_attr.GetObjectId());
        return found == m_names.end() ? "unnamed" : found->second;
    }
    // Reads exactly count entries, so the caller must pass no more than the lookup has filled;
    // Members limits the number first.
    template <class T>
    std::string Names(T* const* records, int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += (i ? "," : "") + NameOf(records[i]);
        return out;
    }
    // Cuts each wide character down to one char, which keeps the text intact for the plain ASCII
    // labels used here.
    static std::string Narrow(const wchar_t* text) { return std::string(text, text + std::wcslen(text)); }

    CardContainerRecord* ByLabel(const wchar_t* label, CardObjectType type = kKeyContainer) {
        return Object().FindCardContainerRecord(Card::WString(label), type);
    }
    // Up to `max` members of a container: "count: names".
    template <class T>
    std::string Members(int (Card::*find)(CardContainerRecord*, int, T**), CardContainerRecord* container, int max) {
        // Has at least one slot, so even with max 0 the lookup gets a real buffer and not null,
        // which is what Count passes.
        std::vector<T*> out(static_cast<size_t>(max > 0 ? max : 1), nullptr);
        const int count = (Object().*find)(container, max, out.data());
        // The returned count can exceed what was stored. With two keys and room for one it is 2
        // while one slot is filled, giving "2: K2.public"; a count of -1 means nothing is read.
        const int stored = count < 0 ? 0 : std::min(count, max);
        return std::to_string(count) + ": " + Names(out.data(), stored);
    }
    // A null buffer asks for the full count: container "Two" gives 2. With a buffer and max 0 the
    // same container gives 1, that is max + 1 for "more follow".
    template <class T>
    int Count(int (Card::*find)(CardContainerRecord*, int, T**), CardContainerRecord* container) {
        return (Object().*find)(container, 0, nullptr);
    }
    // Shows the result code and adds names on success alone, as in "0 K1.public K1.private"
    // against a bare "119". The flag cdbp picks the variant that ignores the usage when the
    // container has a single pair but tests it when there are two.
    std::string KeyPairOf(CardContainerRecord* container, bool usage, bool cdbp) {
        CardPublicKeyRecord* pub = nullptr;
        CardPrivateKeyRecord* priv = nullptr;
        const int result = cdbp ? Object().FindCardKeyPair_CDBP(container, usage, &pub, &priv)
                                : Object().FindCardKeyPair(container, usage, &pub, &priv);
        return std::to_string(result) + (result == OK ? " " + NameOf(pub) + " " + NameOf(priv) : "");
    }
    CardPublicKeyRecord* PublicKeyNamed(const std::string& name) {
        return Named(Object().GetCardPublicKeyList(false), name);
    }
    CardPrivateKeyRecord* PrivateKeyNamed(const std::string& name) {
        return Named(Object().GetCardPrivateKeyList(false), name);
    }
    CardFileStorageRecord* FileNamed(const std::string& name) {
        return Named(Object().GetCardFileStorageList(false), name);
    }
    // Finds a record by the name the test gave it, walking the list with handle as the cursor that
    // GetFirst and GetNext share. Entries with record number 0 are skipped: m_names keeps the ids
    // of deleted objects, so without this check a deleted file could still be found. A missing
    // list gives null.
    template <class T>
    T* Named(List<T>* list, const std::string& name) {
        unsigned int handle = 0;
        for (T* entry = list ? list->GetFirst(handle) : nullptr; entry; entry = list->GetNext(handle))
            if (entry->m_recordNumber != 0 && NameOf(entry) == name)
                return entry;
        return nullptr;
    }
    // The labels of the live container records in list order.
    std::string ContainerLabels() {
        std::string out;
        List<CardContainerRecord>* list = Object().GetCardContainerList(false);
        unsigned int handle = 0;
        // The same walk as in Named, with the same rule that record number 0 is not a live entry.
        for (CardContainerRecord* entry = list ? list->GetFirst(handle) : nullptr; entry; entry = list->GetNext(handle))
            if (entry->m_recordNumber != 0)
                out += (out.empty() ? "" : ",") + Label(entry->m_attr);
        return out;
    }
    // The user PIN as the card information shows it: "tries blocked".
    std::string UserPin() {
        // Entry 0 belongs to the PIN that the tests log in with. Asked for anew on each call, so
        // the text follows the latest login, "0 1" once the last try is gone.
        const CardInfo* info = Object().GetCardInfo(false);
        if (!info)
            return "no information";
        return std::to_string(info->m_pinInfo.m_tries[0]) + " " + std::to_string(info->m_pinInfo.m_blocked[0]);
    }

    // Declared first and so destroyed last: the settings folders are still there while the cards
    // go.
    cardloft_testing::SettingsFolders m_settings;
    std::unique_ptr<tolvane_testing::StarcosInProcess> m_rig;
    std::unique_ptr<tolvane_testing::TestCard> m_memory;
    // Does not own the card; it points to m_memory or to the object inside m_rig.
    Card* m_card = nullptr;
    std::map<unsigned int, std::string> m_names;
};

// Runs each test once per row: six rows and three tests make 18 runs.
INSTANTIATE_TEST_SUITE_P(Cards, CardContractTest, ::testing::ValuesIn(kSubjects), SubjectName);

using PublicFind = int (Card::*)(CardContainerRecord*, int, CardPublicKeyRecord**);
using PrivateFind = int (Card::*)(CardContainerRecord*, int, CardPrivateKeyRecord**);
using FileFind = int (Card::*)(CardContainerRecord*, int, CardFileStorageRecord**);
// The lookup names are overloaded, for instance to find the partner of a key, so the cast picks
// the version that lists a container's members.
const auto kPublicKeys = static_cast<PublicFind>(&Card::FindCardPublicKeyRecord);
const auto kPrivateKeys = static_cast<PrivateFind>(&Card::FindCardPrivateKeyRecord);
const auto kFileStorages = static_cast<FileFind>(&Card::FindCardFileStorageRecord);
const auto kRequests = static_cast<FileFind>(&Card::FindCardCertificateRequestRecord);

// The lookups over one filled card, case by case.
TEST_P(CardContractTest, Lookups) {
    Fill();
    // An ASSERT inside Fill's helpers ends just that helper. Stopping here keeps the cases from
    // running on a half-filled card and using null records.
    ASSERT_FALSE(HasFailure());
    // These pointers serve the whole table. That works because the cases just read, apart from one
    // attempt to create a container, which is expected to be refused.
    CardContainerRecord* keys = ByLabel(L"Keys");
    CardContainerRecord* two = ByLabel(L"Two");
    CardContainerRecord* files = ByLabel(L"Files");
    CardContainerRecord* other = ByLabel(L"Other", kOtherType);
    // Each case is a function with the text it should return, so counts, codes, names and contents
    // fit one table. The functions run in the loop below, not while the table is built.
    const struct {
        const char* name;
        std::function<std::string()> run;
        std::string expected;
    } cases[] = {
        // Containers by label: the exact label of the type asked for.
        {"label and type", [&] { return NameOf(ByLabel(L"Keys")); }, "Keys"},
        {"label of another type", [&] { return NameOf(ByLabel(L"Keys", kOtherType)); }, "none"},
        {"other case", [&] { return NameOf(ByLabel(L"keys")); }, "none"},
        {"trailing blank", [&] { return NameOf(ByLabel(L"Keys ")); }, "none"},
        {"empty label", [&] { return NameOf(ByLabel(L"")); }, "none"},
        {"second type", [&] { return NameOf(other); }, "Other"},
        {"container list", [&] { return ContainerLabels(); }, "Keys,Two,Files,Other"},
        {"labels are unique across types",
         [&] {
             // "Keys" exists with the first type. Creating it with the second must fail too,
             // although a lookup with that second type finds nothing.
             CardContainerRecord* record = nullptr;
             return std::to_string(Object().CreateContainer(Card::WString(L"Keys"), 0, kOtherType, &record, false));
         },
         std::to_string(ERR_CARD_CONTAINER_NAME_EXISTS)},
        // Containers of members.
        {"container of a public key",
         [&] { return NameOf(Object().FindCardContainerRecord(PublicKeyNamed("K1.public"))); }, "Keys"},
        {"container of a private key",
         [&] { return NameOf(Object().FindCardContainerRecord(PrivateKeyNamed("K3.private"))); }, "Two"},
        {"container of nothing",
         [&] { return NameOf(Object().FindCardContainerRecord(static_cast<CardPublicKeyRecord*>(nullptr))); }, "none"},
        // Partner keys: the same key-pair set.
        {"public key of a private key",
         [&] { return NameOf(Object().FindCardPublicKeyRecord(PrivateKeyNamed("K3.private"))); }, "K3.public"},
        {"private key of a public key",
         [&] { return NameOf(Object().FindCardPrivateKeyRecord(PublicKeyNamed("K2.public"))); }, "K2.private"},
        // Members: a count, max + 1 when more follow, -1 without a container.
        {"public keys counted", [&] { return std::to_string(Count(kPublicKeys, two)); }, "2"},
        {"public keys, room for two", [&] { return Members(kPublicKeys, two, 2); }, "2: K2.public,K3.public"},
        {"public keys, room for one", [&] { return Members(kPublicKeys, two, 1); }, "2: K2.public"},
        {"public keys, no room", [&] { return Members(kPublicKeys, two, 0); }, "1: "},
        {"one public key", [&] { return Members(kPublicKeys, keys, 2); }, "1: K1.public"},
        {"no public key", [&] { return Members(kPublicKeys, files, 2); }, "0: "},
        {"private keys", [&] { return Members(kPrivateKeys, two, 5); }, "2: K2.private,K3.private"},
        {"file storages with the request", [&] { return Members(kFileStorages, files, 5); }, "3: Data,Notes,request"},
        {"requests only", [&] { return Members(kRequests, files, 5); }, "1: request"},
        {"no container", [&] { return std::to_string(Count(kPublicKeys, nullptr)); }, "-1"},
        // Key pairs: the usage bit, never crosswise.
        {"pair with the usage bit", [&] { return KeyPairOf(keys, true, false); }, "0 K1.public K1.private"},
        {"pair without the usage bit", [&] { return KeyPairOf(keys, false, false); }, "119"},
        {"one pair, any usage", [&] { return KeyPairOf(keys, false, true); }, "0 K1.public K1.private"},
        {"first of two pairs", [&] { return KeyPairOf(two, false, false); }, "0 K2.public K2.private"},
        {"two pairs, usage tested", [&] { return KeyPairOf(two, true, true); }, "119"},
        {"no keys", [&] { return KeyPairOf(files, true, true); }, "119"},
        {"pair of nothing", [&] { return KeyPairOf(nullptr, true, false); }, "101"},
        // Contents.
        {"file content",
         [&] {
             // The content is read with its size, since file data need not end in a zero.
             const CardFileStorage* content = Object().GetCardFileStorage(FileNamed("Data"), false);
             return content ? std::string(reinterpret_cast<const char*>(content->GetFileData()), content->GetFileSize())
                            : "none";
         },
         "the data file"},
        {"file name", [&] { return Label(FileNamed("Notes")->m_attr); }, "Notes"},
        {"file flags", [&] { return std::to_string(FileNamed("Notes")->m_attr.m_flags); }, "0"},
        {"request flags", [&] { return std::to_string(FileNamed("request")->m_attr.m_flags); }, "4"},
        {"public key value",
         [&] {
             // The cast gives null for a missing value as well as for a key that is not RSA, and
             // both read as "none". The expected 128 is the modulus in bytes: 1024 / 8.
             const auto* rsa =
                 dynamic_cast<const CardPublicKeyRSA*>(Object().GetCardPublicKey(PublicKeyNamed("K1.public"), false));
             return rsa ? std::to_string(rsa->GetModulusSize()) : "none";
         },
         "128"},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message; since EXPECT does not stop the loop, one run
        // shows all the failing cases.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

// Deleting: a container with content stays unless its content goes too; a
// file storage leaves its container's members.
TEST_P(CardContractTest, Deletions) {
    Fill();
    ASSERT_FALSE(HasFailure());
    // The first flag says whether the content may go too. With false the call is refused, and the
    // next line checks that no member was lost on the way.
    EXPECT_EQ(Object().DeleteContainer(ByLabel(L"Files"), false, false), ERR_CARD_CONTAINER_NOT_EMPTY);
    EXPECT_EQ(Members(kFileStorages, ByLabel(L"Files"), 5), "3: Data,Notes,request");
    EXPECT_EQ(Object().DeleteFileStorage(FileNamed("Notes")), OK);
    // The container is looked up by label again after each change instead of keeping a pointer
    // across deletions.
    EXPECT_EQ(Members(kFileStorages, ByLabel(L"Files"), 5), "2: Data,request");
    EXPECT_EQ(Object().DeleteContainer(ByLabel(L"Files"), true, false), OK);
    EXPECT_EQ(NameOf(ByLabel(L"Files")), "none");
    // Deleting the container has to remove its files from the file list as well, not just the
    // container entry.
    EXPECT_EQ(NameOf(FileNamed("Data")), "none");
    EXPECT_EQ(ContainerLabels(), "Keys,Two,Other");
    // An empty container needs no permission to delete content, so false is enough here.
    EXPECT_EQ(Object().DeleteContainer(ByLabel(L"Other", kOtherType), false, false), OK);
    EXPECT_EQ(ContainerLabels(), "Keys,Two");
}

// A wrong PIN costs a try and says so; the right one gives the tries back;
// the wrong PIN that uses up the last try is still only wrong, and the next
// login finds the PIN blocked.
TEST_P(CardContractTest, PinStatus) {
    const CardInfo* info = Object().GetCardInfo(false);
    ASSERT_NE(info, nullptr);
    // Read from the card instead of written down, so the test does not depend on how many tries a
    // kind of card allows.
    const int full = info->m_pinInfo.m_tries[0];
    // With a single try the first wrong PIN would already block, and the step that restores the
    // tries could not be tested.
    ASSERT_GT(full, 1);
    EXPECT_EQ(UserPin(), std::to_string(full) + " 0");
    EXPECT_EQ(Object().Login(CardAuthPin, kWrongPin, sizeof kWrongPin, false), ERR_CARD_AUTH_CODE_INVALID);
    EXPECT_EQ(UserPin(), std::to_string(full - 1) + " 0");
    // Also puts the counter back to full, which the number of rounds in the loop below relies on.
    EXPECT_EQ(Object().Login(CardAuthPin, kPin, sizeof kPin, false), OK);
    EXPECT_EQ(UserPin(), std::to_string(full) + " 0");
    // One wrong login per round, with left as the tries that remain after it. For full = 3 the
    // texts are "2 0", "1 0" and "0 1".
    for (int left = full - 1; left >= 0; --left) {
        SCOPED_TRACE(left);
        EXPECT_EQ(Object().Login(CardAuthPin, kWrongPin, sizeof kWrongPin, false), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(UserPin(), std::to_string(left) + (left == 0 ? " 1" : " 0"));
    }
    // Uses the right PIN, so the refusal can come from the block alone, and the attempt must not
    // change the counter.
    EXPECT_EQ(Object().Login(CardAuthPin, kPin, sizeof kPin, false), ERR_CARD_AUTH_CODE_BLOCKED);
    EXPECT_EQ(UserPin(), "0 1");
}

}  // namespace
