// The Starcos card classes with the card pulled at each command of a
// certificate's creation (a root's and a partner's with their own
// container too) and of a container's deletion with content, over
// the software card in-process (device authentication on the eSign
// kinds): the operation reports an error, the cached lists keep no entry
// whose record is not on the card, nothing leaks (the sanitizers watch),
// and after re-insertion the list reads show exactly the records on the
// card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/ResultCodes.h"
#include "StarcosObjectTestSupport.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/cards/StarcosInProcess.h"

namespace {

using namespace starcos_testing;
using tolvane_testing::StarcosInProcess;

const bool kTools = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});

// The object ids of the used records of `ef` as the card holds them: 01, a
// length, the label object (01, L, L bytes), then 02 04 and the id.
std::vector<unsigned int> UsedObjectIds(const IsoCard& card, unsigned int ef) {
    std::vector<unsigned int> out;
    for (const Bytes& record : card.Records(static_cast<uint16_t>(ef))) {
        if (record.size() < 4 || record[0] != 0x01)
            continue;
        const size_t at = 4u + record[3] + 2u;
        if (record.size() < at + 4)
            continue;
        out.push_back(
            static_cast<unsigned int>(record[at] << 24 | record[at + 1] << 16 | record[at + 2] << 8 | record[at + 3]));
    }
    return out;
}

template <class T>
std::vector<unsigned int> CachedObjectIds(List<T>* list) {
    std::vector<unsigned int> out;
    for (T* entry : EntriesOf(list))
        out.push_back(entry->m_attr.GetObjectId());
    return out;
}

// The object ids of every entry of `list`, also of one that has no record
// number yet.
template <class T>
std::vector<unsigned int> EveryCachedObjectId(List<T>* list) {
    std::vector<unsigned int> out;
    unsigned int handle = 0;
    for (T* entry = list ? list->GetFirst(handle) : nullptr; entry; entry = list->GetNext(handle))
        out.push_back(entry->m_attr.GetObjectId());
    return out;
}

class StarcosObjectRemovalTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override {
        m_rig.reset();
        GetConfigCore()->Load();
    }
    // A newly laid-out card and a new card object, opened.
    void Fresh() {
        m_rig.reset();
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
        GetConfigCore()->Load();
        m_rig = std::make_unique<StarcosInProcess>(GetParam().kind);
        if (GetParam().kind == StarcosKind::Starcos35eSign)
            cardloft_testing::EnableDeviceAuth(Card(), "", cardloft_testing::kTestAuth35MacKey,
                                               cardloft_testing::kTestAuth35EncKey);
        else if (GetParam().kind == StarcosKind::Starcos37)
            cardloft_testing::EnableDeviceAuth(Card(), "");
        SeedCounters(Card());
        ASSERT_EQ(Object().Open(), OK);
    }
    IsoCard& Card() { return m_rig->card; }
    Cardloft::Core::Card& Object() { return m_rig->Object(); }
    // After a pull: the card back in, the lists read again, each equal to
    // the used records on the card.
    void ExpectListsFollowTheCard() {
        m_rig->Insert();
        Object().Close();
        ASSERT_EQ(Object().Open(), OK);
        ASSERT_TRUE(Object().GetMetaData(0x7A, true));
        EXPECT_EQ(CachedObjectIds(Object().GetCardContainerList(false)), UsedObjectIds(Card(), kContainerEf));
        EXPECT_EQ(CachedObjectIds(Object().GetCardCertificateList(false)), UsedObjectIds(Card(), kCertificateEf));
        EXPECT_EQ(CachedObjectIds(Object().GetCardPublicKeyList(false)), UsedObjectIds(Card(), kPublicKeyEf));
        EXPECT_EQ(CachedObjectIds(Object().GetCardPrivateKeyList(false)), UsedObjectIds(Card(), kPrivateKeyEf));
        EXPECT_EQ(CachedObjectIds(Object().GetCardFileStorageList(false)), UsedObjectIds(Card(), kFileStorageEf));
    }
    // Right after a pull, before any list is read again: every container
    // and certificate the cached lists hold has its record on the card, so
    // that no entry of a half-made object stays behind.
    void ExpectCachedEntriesOnTheCard() {
        const auto holds = [](const std::vector<unsigned int>& ids, unsigned int id) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        };
        const std::vector<unsigned int> containers = UsedObjectIds(Card(), kContainerEf);
        for (unsigned int id : EveryCachedObjectId(Object().GetCardContainerList(false)))
            EXPECT_TRUE(holds(containers, id)) << "container " << std::hex << id;
        const std::vector<unsigned int> certificates = UsedObjectIds(Card(), kCertificateEf);
        for (unsigned int id : EveryCachedObjectId(Object().GetCardCertificateList(false)))
            EXPECT_TRUE(holds(certificates, id)) << "certificate " << std::hex << id;
    }
    // A new container of `label`, and the certificate list read.
    CardContainerRecord* ContainerAndCertificates(const wchar_t* label) {
        CardContainerRecord* container = nullptr;
        EXPECT_EQ(Object().CreateContainer(label, 0, static_cast<CardObjectType>(1), &container, false), OK);
        EXPECT_NE(Object().GetCardCertificateList(true), nullptr);
        return container;
    }
    // The number of commands `operation` sends on a fresh card.
    size_t CommandsOf(const std::function<CardContainerRecord*()>& prepare,
                      const std::function<int(CardContainerRecord*)>& operation) {
        Fresh();
        CardContainerRecord* container = prepare();
        EXPECT_NE(container, nullptr);
        Card().ClearLog();
        EXPECT_EQ(operation(container), OK);
        return Card().Commands().size();
    }
    void PullAtEveryCommand(const std::function<CardContainerRecord*()>& prepare,
                            const std::function<int(CardContainerRecord*)>& operation) {
        const size_t commands = CommandsOf(prepare, operation);
        ASSERT_GT(commands, 3u);
        for (size_t n = 1; n <= commands; ++n) {
            SCOPED_TRACE(::testing::Message() << "pulled at command " << n << " of " << commands);
            Fresh();
            CardContainerRecord* container = prepare();
            ASSERT_NE(container, nullptr);
            Card().ClearLog();
            Card().InjectRemoval(static_cast<int>(n));
            EXPECT_GE(operation(container), 100);
            Card().ClearInjections();
            ExpectCachedEntriesOnTheCard();
            ASSERT_NO_FATAL_FAILURE(ExpectListsFollowTheCard());
        }
    }

    cardloft_testing::SettingsFolders m_settings;
    cardloft_testing::CoreLogCapture m_log;
    std::unique_ptr<StarcosInProcess> m_rig;
};

INSTANTIATE_TEST_SUITE_P(Starcos30, StarcosObjectRemovalTest, ::testing::Values(kKinds[0]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35, StarcosObjectRemovalTest, ::testing::Values(kKinds[1]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos35eSign, StarcosObjectRemovalTest, ::testing::Values(kKinds[2]), KindName);
INSTANTIATE_TEST_SUITE_P(Starcos37, StarcosObjectRemovalTest, ::testing::Values(kKinds[3]), KindName);

TEST_P(StarcosObjectRemovalTest, CertificateCreationPulledAtEveryCommand) {
    const Bytes der = cardloft_testing::CertDer(cardloft_testing::CertFixture(), "alice");
    const auto prepare = [this] { return ContainerAndCertificates(L"Client"); };
    PullAtEveryCommand(prepare, [this, &der](CardContainerRecord* container) {
        CardCertificate cert(der.data(), static_cast<unsigned int>(der.size()));
        CardCertificateRecord* record = nullptr;
        return OnClass(&Object(), [&](auto& card) {
            return card.createCertificate(&cert, 0x40, container->m_attr.GetObjectId(), 0, &record);
        });
    });
}

// A root or partner certificate makes its container first and deletes it
// again when the certificate cannot be written; 3.7 keeps roots in the
// host store, without a card command.
TEST_P(StarcosObjectRemovalTest, RootAndPartnerCreationPulledAtEveryCommand) {
    const Bytes der = cardloft_testing::CertDer(cardloft_testing::CertFixture(), "alice");
    // A container of the same label: the new one is renamed.
    const auto prepare = [this] { return ContainerAndCertificates(L"Alice"); };
    for (const bool root : {false, true}) {
        if (root && GetParam().kind == StarcosKind::Starcos37)
            continue;
        SCOPED_TRACE(root ? "root" : "partner");
        PullAtEveryCommand(prepare, [this, &der, root](CardContainerRecord*) {
            CardCertificate cert(der.data(), static_cast<unsigned int>(der.size()));
            CardCertificateRecord* record = nullptr;
            const int result = root ? Object().CreateCertificateRoot(&cert, &record)
                                    : Object().CreateCertificatePartner(&cert, &record);
            EXPECT_EQ(record == nullptr, result != OK);
            return result;
        });
    }
}

TEST_P(StarcosObjectRemovalTest, ContainerDeletionPulledAtEveryCommand) {
    PullAtEveryCommand(
        [this] { return FillContainer(Object(), Card(), GetParam().kind, 0x20, 0x0300); },
        [this](CardContainerRecord* container) { return Object().DeleteContainer(container, true, false); });
}

}  // namespace
