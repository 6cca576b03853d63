// PKCS#11 identifiers of core objects (checked against SHA-1 of what the
// openssl command writes for the keys) and the locked core-object list
// filled from an in-memory card.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "CertTestSupport.h"
#include "CoreTestSupport.h"
#include "CryptoTestSupport.h"
#include "PairTestSupport.h"
#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/CoreObjectList.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/SymKeys.h"
#include "tolvane_testing/pki/OpensslCert.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::Bytes;
using tolvane_testing::TestCard;

// Checks how core objects get their PKCS#11 identifier and how a CoreObjectList is filled, walked
// and locked. The CardObjects fixture builds a new in-memory card for each test: AddPair stores a
// key pair with its certificate and returns the object IDs, and ByObjectId later turns those IDs
// back into records of the pair's lists. Expected identifiers are computed with openssl from the
// same key files, so they do not depend on the code being tested. Tests steer the card through
// p.card (forced results, recorded calls) and use the core through p.pair.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

Bytes Sha1(const Bytes& data) {
    return cardloft_testing::BytesOf(
        tolvane_testing::OpensslOutput({"dgst", "-sha1", "-binary"}, cardloft_testing::RawOf(data)));
}

// Copies the stored identifier out by its own length, so an object without an identifier gives an
// empty byte string.
Bytes IdOf(const CoreObject& object) {
    const tKeyIdentifier& id = object.GetCoreObjectFlags()->m_cryptokiId;
    return Bytes(id.m_data, id.m_data + id.m_length);
}

template <class Record>
Record* ByObjectId(List<Record>* list, unsigned int objectId) {
    // GetFirst and GetNext keep their position in this handle, so one variable has to serve the
    // whole walk. A null list skips the loop and ends in the same null result as an ID that is not
    // found.
    unsigned int handle = 0;
    for (Record* r = list ? list->GetFirst(handle) : nullptr; r; r = list->GetNext(handle))
        if (r->m_attr.GetObjectId() == objectId)
            return r;
    return nullptr;
}

// A card with an RSA key pair and its certificate in container "Rsa", a
// P-384 key pair and its certificate in "Ec", a plain file, a stored
// request (not a plain file) and the records read into the pair's lists.
class CardObjects : public ::testing::Test {
protected:
    // The containers come first because the stored request below needs the record of "Rsa". The
    // certificate and file lists are read last, when everything they should show has been created.
    void SetUp() override {
        dir = cardloft_testing::CertFixture();
        p = cardloft_testing::MakePair(cardloft_testing::NewStore());
        rsa = AddPair(L"Rsa", "alice");
        ec = AddPair(L"Ec", "bob");
        const std::string text = "file content";
        CardFileStorage value(reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<unsigned int>(text.size()));
        CardFileStorageRecord* out = nullptr;
        ASSERT_EQ(p.card->CreateFileStorage(L"notes", 0, 0, &value, &out, false), OK);
        // The request reuses the bytes of the text file, so what sets the two apart later is the
        // kind of record and not the content.
        CardContainerRecord* container = p.pair->FindCardContainerRecord(L"Rsa", CardObjectType{});
        ASSERT_EQ(p.card->CreateCertificateRequest(&value, container, &out), OK);
        ASSERT_NE(p.pair->GetCardCertificateList(false), nullptr);
        ASSERT_NE(p.pair->GetCardFileStorageList(false), nullptr);
    }

    struct KeyPair {
        unsigned int privateId = 0;
        unsigned int publicId = 0;
        unsigned int certificateId = 0;
    };

    // The key and the certificate come from files with the same stem, which is what makes them a
    // matching pair. The checks here are EXPECT and not ASSERT because a fatal gtest assertion can
    // only be used in a function returning void.
    KeyPair AddPair(const wchar_t* label, const std::string& stem) {
        KeyPair ids;
        CardContainerRecord* container = nullptr;
        EXPECT_EQ(p.pair->CreateContainer(label, 0, CardObjectType{}, &container, false), OK);
        ids.privateId =
            p.card
                ->AddKeyPair(container->m_attr.GetObjectId(), cardloft_testing::PrivateKeyOf(dir + "/" + stem + ".key"))
                .m_attr.GetObjectId();
        ids.publicId = ids.privateId + 1;  // the test card's numbering
        // The certificate is created against the record of its public key, so that record has to
        // be found before CreateCertificateClient is called.
        CardPublicKeyRecord* pub = ByObjectId(p.pair->GetCardPublicKeyList(false), ids.publicId);
        EXPECT_NE(pub, nullptr);
        const Bytes der = cardloft_testing::CertDer(dir, stem);
        CardCertificate value(der.data(), static_cast<unsigned int>(der.size()));
        CardCertificateRecord* record = nullptr;
        EXPECT_EQ(p.card->CreateCertificateClient(&value, pub, &record), OK);
        // A certificate that could not be created leaves ID 0, the value a core object has when it
        // belongs to no card object.
        ids.certificateId = record ? record->m_attr.GetObjectId() : 0;
        return ids;
    }

    // The caller owns the returned key. The record is looked up at the time of the call, so the
    // pair's private-key list must still hold it, and `ecc` must match the kind of key behind
    // `ids`.
    std::unique_ptr<AsymPrivateKey> PrivateKey(const KeyPair& ids, bool ecc) {
        std::unique_ptr<AsymPrivateKey> key;
        if (ecc)
            key = std::make_unique<EccPrivateKey>();
        else
            key = std::make_unique<RsaPrivateKey>();
        EXPECT_EQ(key->SetPrivateKey(ByObjectId(p.pair->GetCardPrivateKeyList(false), ids.privateId)), OK);
        return key;
    }

    // What every object of the pair's key pair carries: SHA-1 of the
    // RSAPublicKey DER that openssl writes, or of 0x04||X||Y.
    Bytes ExpectedId(const std::string& stem, bool ecc) {
        const std::string key = dir + "/" + stem + ".key";
        if (!ecc)
            return Sha1(cardloft_testing::BytesOf(
                tolvane_testing::OpensslOutput({"rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER"})));
        // EcPoint returns only X||Y, so the leading 0x04 of an uncompressed point is put in front
        // before hashing. For P-384 that makes 1 + 48 + 48 = 97 bytes of input.
        Bytes point{0x04};
        const Bytes xy = cardloft_testing::EcPoint(key);
        point.insert(point.end(), xy.begin(), xy.end());
        return Sha1(point);
    }

    // The folder with the key and certificate files, used both to fill the card and to compute the
    // expected identifiers.
    std::string dir;
    cardloft_testing::CardPair p;
    KeyPair rsa;
    KeyPair ec;
};

// Certificate, public key and private key of one pair share one CKA_ID:
// SHA-1 of the key without record IDs, the records' own ID with them.
TEST_F(CardObjects, OnePairSharesOneIdentifier) {
    const struct {
        const char* stem;
        bool ecc;
        const KeyPair* ids;
    } cases[] = {{"alice", false, &rsa}, {"bob", true, &ec}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        const KeyPair& ids = *c.ids;
        const Bytes expected = ExpectedId(c.stem, c.ecc);
        // A SHA-1 digest has 20 bytes. Any other length means the expected value itself is
        // unusable, so the comparisons below are not reached.
        ASSERT_EQ(expected.size(), 20u);

        Certificate certificate;
        CardCertificateRecord* certRecord = ByObjectId(p.pair->GetCardCertificateList(false), ids.certificateId);
        // The certificate needs both its record and the value read from the card. Without a value,
        // SetCryptokiID fails, as the "certificate without a key" case shows.
        ASSERT_EQ(certificate.SetCertificate(certRecord, p.pair->GetCardCertificate(certRecord, false)), OK);
        std::unique_ptr<AsymPublicKey> publicKey;
        if (c.ecc)
            publicKey = std::make_unique<EccPublicKey>();
        else
            publicKey = std::make_unique<RsaPublicKey>();
        CardPublicKeyRecord* pubRecord = ByObjectId(p.pair->GetCardPublicKeyList(false), ids.publicId);
        ASSERT_EQ(publicKey->SetPublicKey(pubRecord, p.pair->GetCardPublicKey(pubRecord, false)), OK);
        std::unique_ptr<AsymPrivateKey> privateKey = PrivateKey(ids, c.ecc);

        // The casts give the braced list a single element type, which the three different classes
        // would not produce by themselves.
        for (CoreObject* object : {static_cast<CoreObject*>(&certificate), static_cast<CoreObject*>(publicKey.get()),
                                   static_cast<CoreObject*>(privateKey.get())}) {
            EXPECT_EQ(object->SetCryptokiID(p.pair.get()), OK);
            EXPECT_EQ(IdOf(*object), expected);
        }
        unsigned int length = 0;
        // No record has an ID of its own yet, so GetAttrId has to return the computed SHA-1 value.
        const unsigned char* id = certificate.GetAttrId(p.pair.get(), length);
        EXPECT_EQ(Bytes(id, id + length), expected);

        // Three bytes cannot be mistaken for a 20-byte digest. All three records get them after
        // the objects were set up and their identifiers computed, so GetAttrId must prefer the
        // record's ID to the one already stored in the object.
        const unsigned char own[] = {0xC0, 0xFF, 0xEE};
        CardPrivateKeyRecord* privRecord = ByObjectId(p.pair->GetCardPrivateKeyList(false), ids.privateId);
        for (CardCommonAttribute* attr : {&certRecord->m_attr, &pubRecord->m_attr, &privRecord->m_attr})
            ASSERT_TRUE(attr->SetId(own, sizeof own));
        id = certificate.GetAttrId(p.pair.get(), length);
        EXPECT_EQ(Bytes(id, id + length), Bytes(own, own + 3));
        id = publicKey->GetAttrId(p.pair.get(), length);
        EXPECT_EQ(Bytes(id, id + length), Bytes(own, own + 3));
        id = privateKey->GetAttrId(p.pair.get(), length);
        EXPECT_EQ(Bytes(id, id + length), Bytes(own, own + 3));
    }
}

TEST_F(CardObjects, SetCryptokiIdResultsAndLogRecords) {
    struct Case {
        const char* name;
        // A function and not a finished object, because some cases change the card just before
        // building theirs. It runs inside the loop, so the cases depend on their order and a
        // changed card state lasts into the following cases.
        std::function<std::unique_ptr<CoreObject>()> object;
        std::function<ReaderCardPair*()> pair;
        int result;
        size_t idLength;
        // Each of these texts must be the whole message of exactly one log record.
        std::vector<std::string> logged;
    };
    const std::string missingPublic =
        "CoreObject::SetCryptokiID(): nepodarilo se dohledat public klic k privatnimu klici, CKA_ID pro tento "
        "privatni klic nebude funkcni";
    auto pair = [this] { return p.pair.get(); };
    auto none = [] { return static_cast<ReaderCardPair*>(nullptr); };
    // A private key whose public half cannot be found still gives OK, but with an empty identifier
    // and two log records. Without a pair the same kind of key is an error. The symmetric key
    // needs no pair and gets an identifier of two bytes.
    const std::vector<Case> cases = {
        {"private key without a pair",
         [&] { return std::unique_ptr<CoreObject>(PrivateKey(rsa, false)); },
         none,
         ERR_OPERATION_FAILED,
         0,
         {"CoreObject::SetCryptokiID() => 0x6a"}},
        {"private key whose public value cannot be read",
         [&] {
             // The forced failure stays in place after this case. The next case clears it, so that
             // it meets a missing record and not an unreadable value.
             p.card->SetResult(TestCard::kGetCardPublicKey, 0);
             return std::unique_ptr<CoreObject>(PrivateKey(rsa, false));
         },
         pair,
         OK,
         0,
         {"CoreObject::SetCryptokiID(): nepodarilo se dohledat public klic z public key record", missingPublic}},
        {"private key without a public-key record",
         [&] {
             p.card->ClearResult(TestCard::kGetCardPublicKey);
             auto key = PrivateKey(ec, true);
             // The private key is set up before the public-key records are dropped. They stay gone
             // for the remaining cases, none of which looks for one.
             p.card->CachedPublicKeys().RemoveAll();
             return std::unique_ptr<CoreObject>(std::move(key));
         },
         pair,
         OK,
         0,
         {"CoreObject::SetCryptokiID(): nepodarilo se dohledat public key record z private key record", missingPublic}},
        {"file storage",
         [] {
             auto file = std::make_unique<FileStorage>();
             file->SetFileStorage(reinterpret_cast<const unsigned char*>("x"), 1, false);
             return std::unique_ptr<CoreObject>(std::move(file));
         },
         pair,
         OK,
         0,
         {"CoreObject::SetCryptokiID() => 0x0"}},
        {"symmetric key",
         [] { return std::unique_ptr<CoreObject>(std::make_unique<AesKey>()); },
         none,
         OK,
         2,
         {"CoreObject::SetCryptokiID(): ukladam CryptokiID symetrickeho klice"}},
        {"certificate without a key",
         [] { return std::unique_ptr<CoreObject>(std::make_unique<Certificate>()); },
         pair,
         ERR_OPERATION_FAILED,
         0,
         {"CoreObject::SetCryptokiID(): ukladam CryptokiID certifikatu"}},
        {"RSA public key without values",
         [] { return std::unique_ptr<CoreObject>(std::make_unique<RsaPublicKey>()); },
         none,
         ERR_NO_MEMORY,
         0,
         {"CoreObject::SetCryptokiID(): ukladam CryptokiID verejneho RSA klice"}},
        {"hash",
         [] { return std::unique_ptr<CoreObject>(std::make_unique<HashSha1>()); },
         none,
         ERR_INVALID_PARAMETER,
         0,
         {"CoreObject::SetCryptokiID() => 0x65"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The object is built before the log capture starts, so records written while building it
        // cannot disturb the counts.
        std::unique_ptr<CoreObject> object = c.object();
        cardloft_testing::CoreLogCapture log;
        // An identifier from before is replaced, also by an empty one.
        tKeyIdentifier old{};
        // Five differs from every expected length (0 and 2), so an identifier left over from
        // before would be noticed.
        old.m_length = 5;
        object->SetCryptokiID(&old);
        // The static type ReaderCardPair* selects the overload that works out the identifier, also
        // in the cases where the pointer is null.
        EXPECT_EQ(object->SetCryptokiID(c.pair()), c.result);
        EXPECT_EQ(object->GetCoreObjectFlags()->m_cryptokiId.m_length, c.idLength);
        for (const std::string& text : c.logged)
            EXPECT_EQ(log.Count(text), 1u) << text;
    }
}

TEST_F(CardObjects, ListReadsEachKindOnceAndSkipsWhatIsNotAPlainFile) {
    CoreObjectList list;
    EXPECT_EQ(list.AddAllObjectFromCard(nullptr), ERR_INVALID_PARAMETER);
    // Forgets the calls made by SetUp, so that the later check sees only those made while the list
    // is filled.
    p.card->ClearCalls();
    ASSERT_EQ(list.AddAllObjectFromCard(p.pair.get()), OK);
    // Two certificates, two public keys, two private keys, one file (the
    // stored request is not a plain file).
    EXPECT_EQ(list.GetCount(), 7);
    EXPECT_FALSE(p.card->Calls().empty());
    // Indexed directly by the object type, so the list may only hold types with values from 0 to
    // 3.
    int kinds[4] = {};
    unsigned int handle = 0;
    for (CoreObject* object = list.GetFirst(handle, false); object; object = list.GetNext(handle, false)) {
        ++kinds[object->GetCoreObjectType()];
        // New core objects start with card object ID 0, so a nonzero ID shows that the object was
        // tied to its card record.
        EXPECT_NE(object->GetCardObjectId(), 0u);
    }
    EXPECT_EQ(kinds[CoreObjectTypeKey], 4);
    EXPECT_EQ(kinds[CoreObjectTypeCertificate], 2);
    EXPECT_EQ(kinds[CoreObjectTypeFileStorage], 1);

    // Filling again must neither reach the card nor add duplicates: the count stays at 7, also
    // when only the certificates are asked for.
    p.card->ClearCalls();
    EXPECT_EQ(list.AddAllObjectFromCard(p.pair.get()), OK);
    EXPECT_EQ(list.AddAllCertificateFromCard(p.pair.get()), OK);
    EXPECT_TRUE(p.card->Calls().empty());
    EXPECT_EQ(list.GetCount(), 7);
    // RemoveAll drops the nodes but not the marks.
    std::vector<std::unique_ptr<CoreObject>> owned;
    // The pointers are collected while the list can still hand them out. After RemoveAll the
    // objects belong to `owned`, which deletes them.
    for (int i = 0; i < list.GetCount(); ++i)
        owned.emplace_back(list.FindObject(i, false));
    list.RemoveAll();
    // The kinds still count as read, so the call succeeds without adding anything and the list
    // stays empty.
    EXPECT_EQ(list.AddAllObjectFromCard(p.pair.get()), OK);
    EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(CardObjects, ListWalkStopsAtUnreadableValues) {
    CoreObjectList skipping;
    // An unreadable certificate is passed over and the walk still ends with OK. The log count of 2
    // below is one record for each certificate, "alice" and "bob".
    p.card->SetResult(TestCard::kGetCardCertificate, 0);
    cardloft_testing::CoreLogCapture log;
    EXPECT_EQ(skipping.AddAllCertificateFromCard(p.pair.get()), OK);
    EXPECT_EQ(skipping.GetCount(), 0);
    EXPECT_EQ(log.Count("CoreObjectList::AddAllCertificateFromCard: nepodarilo se nacist certifikat z "
                        "CardCertificateRecord, certifikat preskakuji"),
              2u);

    CoreObjectList files;
    p.card->SetResult(TestCard::kGetCardFileStorage, 0);
    // Files are treated more strictly than certificates: one unreadable value makes the whole call
    // fail.
    EXPECT_EQ(files.AddAllFileStorageFromCard(p.pair.get()), ERR_OPERATION_FAILED);
    p.card->SetResult(TestCard::kGetCardCertificateList, 0);
    // A new list has not marked certificates as read, so it really asks for the certificate list
    // and meets the forced failure.
    EXPECT_EQ(CoreObjectList().AddAllCertificateFromCard(p.pair.get()), ERR_OPERATION_FAILED);
}

TEST_F(CardObjects, ListLimitsAndLockOrder) {
    CoreObjectList list;
    ASSERT_EQ(list.AddAllObjectFromCard(p.pair.get()), OK);
    const int count = list.GetCount();
    // Handle 0 stands for no position: GetNext does not start a walk from it, and the GetPrev call
    // below sets the handle back to 0 when it finds nothing.
    unsigned int handle = 0;
    EXPECT_EQ(list.GetNext(handle, false), nullptr);
    EXPECT_EQ(handle, 0u);
    handle = 0xFFFF;
    EXPECT_EQ(list.GetPrev(handle, false), nullptr);
    EXPECT_EQ(handle, 0u);
    // Valid indexes run from 0 to count - 1. With the seven objects of this card, -1 and 7 are
    // both outside and give a null object or handle 0.
    EXPECT_EQ(list.FindObject(-1, false), nullptr);
    EXPECT_EQ(list.FindObject(count, false), nullptr);
    EXPECT_EQ(list.FindHandle(-1), 0u);
    EXPECT_EQ(list.FindHandle(count), 0u);
    CoreObject* last = list.FindObject(count - 1, false);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(list.FindHandle(last), list.FindHandle(count - 1));
    // The argument type selects the lookup: FindHandle returns an unsigned handle, while count - 1
    // above is a signed index. Index, handle and pointer must all lead to the same object.
    EXPECT_EQ(list.FindObject(list.FindHandle(last), false), last);
    EXPECT_EQ(list.FindHandle(static_cast<CoreObject*>(nullptr)), 0u);

    // The object stays locked for the caller after the list lock is gone:
    // another thread still counts, but cannot take the object.
    CoreObject* locked = list.FindObject(0, true);
    ASSERT_NE(locked, nullptr);
    EXPECT_EQ(locked->GetLockCount(), 1);
    // The object lock is recursive, so only another thread can show who is kept out. launch::async
    // forces a real thread, where a deferred call would run on this one.
    auto counted = std::async(std::launch::async, [&] { return list.GetCount(); });
    ASSERT_EQ(counted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(counted.get(), count);
    auto second = std::async(std::launch::async, [&] {
        CoreObject* object = list.FindObject(0, true);
        // The lock belongs to the thread that took it, so the second thread has to give it back
        // itself.
        object->Unlock();
        return object;
    });
    // This is EXPECT so that the Unlock below is always reached. Leaving the test here would
    // destroy the future, whose destructor waits for a thread still blocked on the object.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    locked->Unlock();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(second.get(), locked);
}

}  // namespace
