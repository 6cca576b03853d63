// The handle lists of the card's records: handle order, wrapping and reuse,
// walking, lookups, and copies that keep every handle. Records, their values
// and copies are released (LeakSanitizer checks the run).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/List.h"

namespace {

using namespace Cardloft::Core;

CardContainerRecord Container(unsigned char number) {
    CardContainerRecord record(CardTypeStarcos37);
    record.m_recordNumber = number;
    return record;
}

std::vector<unsigned int> Handles(List<CardContainerRecord>& list) {
    std::vector<unsigned int> handles;
    unsigned int handle = 0;
    for (auto* record = list.GetFirst(handle); record; record = list.GetNext(handle))
        handles.push_back(handle);
    return handles;
}

TEST(CoreList, HandlesRiseSkipAndContinueAfterRemoval) {
    List<CardContainerRecord> list;
    EXPECT_EQ(list.Add(Container(1)), 1u);
    EXPECT_EQ(list.Add(Container(2)), 2u);
    EXPECT_EQ(list.Add(Container(3)), 3u);
    list.Remove(2);
    EXPECT_EQ(list.Add(Container(4)), 4u);
    EXPECT_EQ(Handles(list), (std::vector<unsigned int>{1, 3, 4}));
    EXPECT_EQ(list.GetCount(), 3);
    list.Remove(0);
    list.Remove(99);
    EXPECT_EQ(list.GetCount(), 3);

    for (int i = 0; i < 3; ++i)
        list.Add(Container(static_cast<unsigned char>(10 + i)));  // 5, 6, 7
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0);
    unsigned int handle = 5;
    EXPECT_EQ(list.GetFirst(handle), nullptr);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(list.Add(Container(20)), 8u);
}

TEST(CoreList, WalkingAndLookups) {
    List<CardContainerRecord> list;
    for (unsigned char n = 1; n <= 3; ++n)
        list.Add(Container(n));

    unsigned int handle = 0;
    EXPECT_EQ(list.GetLast(handle)->m_recordNumber, 3);
    EXPECT_EQ(handle, 3u);
    EXPECT_EQ(list.GetPrev(handle)->m_recordNumber, 2);
    EXPECT_EQ(handle, 2u);
    // Past either end, from 0 and from an unknown handle: null and 0.
    for (unsigned int start : {3u, 0u, 42u}) {
        handle = start;
        EXPECT_EQ(list.GetNext(handle), nullptr);
        EXPECT_EQ(handle, 0u);
    }
    handle = 1;
    EXPECT_EQ(list.GetPrev(handle), nullptr);
    EXPECT_EQ(handle, 0u);

    EXPECT_TRUE(list.VerifyHandle(2));
    EXPECT_FALSE(list.VerifyHandle(0));
    EXPECT_FALSE(list.VerifyHandle(4));
    EXPECT_EQ(list.FindObject(2u)->m_recordNumber, 2);
    EXPECT_EQ(list.FindObject(9u), nullptr);
    EXPECT_EQ(list.FindObject(0)->m_recordNumber, 1);
    EXPECT_EQ(list.FindObject(-1), nullptr);
    EXPECT_EQ(list.FindObject(list.GetCount()), nullptr);
    EXPECT_EQ(list.FindHandle(2), 3u);
    EXPECT_EQ(list.FindHandle(3), 0u);
    EXPECT_EQ(list.FindHandle(static_cast<CardContainerRecord*>(nullptr)), 0u);

    // By record number only: an equal record with another number is no match.
    CardContainerRecord probe = *list.FindObject(1u);
    EXPECT_EQ(list.FindHandle(&probe), 1u);
    probe.m_recordNumber = 7;
    EXPECT_EQ(list.FindHandle(&probe), 0u);
}

TEST(CoreList, FullListRefusesAndTheCounterWraps) {
    List<CardPrivateKeyRecord> list;
    CardPrivateKeyRecord record(CardTypeStarcos35);
    for (unsigned int expected = 1; expected <= 65535; ++expected)
        ASSERT_EQ(list.Add(record), expected);
    EXPECT_EQ(list.GetCount(), 65535);
    EXPECT_EQ(list.Add(record), 0u);
    EXPECT_EQ(list.GetCount(), 65535);

    // The last handle given is 65535: the next search starts again at 1,
    // which is in use, and takes the free 2.
    list.Remove(2);
    EXPECT_EQ(list.Add(record), 2u);
    list.Remove(65535);
    list.Remove(3);
    EXPECT_EQ(list.Add(record), 3u);  // upward from 3
    EXPECT_EQ(list.Add(record), 65535u);
}

TEST(CoreList, CopiesKeepHandlesAndOwnTheirValues) {
    List<CardCertificateRecord> list;
    const unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x07};
    for (unsigned char n = 1; n <= 4; ++n) {
        CardCertificateRecord record(CardTypeStarcos37);
        record.m_recordNumber = n;
        record.m_certificate = std::make_unique<CardCertificate>(der, sizeof der);
        list.Add(std::move(record));
    }
    list.Remove(1);
    list.Remove(3);  // handles 2 and 4 left, last given 4

    List<CardCertificateRecord> copy(list);
    EXPECT_EQ(copy.GetCount(), 2);
    unsigned int a = 0, b = 0;
    CardCertificateRecord* first = list.GetFirst(a);
    CardCertificateRecord* copied = copy.GetFirst(b);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 2u);
    ASSERT_TRUE(copied->m_certificate);
    EXPECT_NE(copied->m_certificate.get(), first->m_certificate.get());
    EXPECT_EQ(copied->m_certificate->GetCertificateDataSize(), sizeof der);
    EXPECT_EQ(copy.GetNext(b)->m_recordNumber, 4);
    EXPECT_EQ(b, 4u);
    // The copy's counter continues where the source's stood.
    CardCertificateRecord extra(CardTypeStarcos37);
    EXPECT_EQ(copy.Add(extra), 5u);

    // The copy outlives its source.
    list.RemoveAll();
    EXPECT_EQ(copy.FindObject(4u)->m_certificate->GetCertificateData()[4], 0x07);

    List<CardPublicKeyRecord> keys;
    CardPublicKeyRecord key(CardTypeStarcos37);
    const unsigned char n[] = {0xC5}, e[] = {0x03};
    key.m_publicKey = std::make_unique<CardPublicKeyRSA>(n, 1, e, 1);
    keys.Add(key);
    List<CardPublicKeyRecord> keyCopy(keys);
    EXPECT_NE(keyCopy.FindObject(1u)->m_publicKey.get(), keys.FindObject(1u)->m_publicKey.get());

    List<CardFileStorageRecord> files;
    CardFileStorageRecord file(CardTypeStarcos35);
    file.m_fileStorage = std::make_unique<CardFileStorage>(der, sizeof der);
    files.Add(std::move(file));
    EXPECT_FALSE(file.m_fileStorage);  // moved into the list
    const List<CardFileStorageRecord> fileCopy(files);
    EXPECT_NE(const_cast<List<CardFileStorageRecord>&>(fileCopy).FindObject(1u)->m_fileStorage.get(),
              files.FindObject(1u)->m_fileStorage.get());
}

}  // namespace
