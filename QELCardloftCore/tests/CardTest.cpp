// The card base: the static rules (read-only objects, logical auth ids),
// the key-generation dispatch, the FCP walk of the free-space read and the
// base's read without a command layer, taking over another object's cache,
// the eSign slot helpers, and PINs kept out of the core log.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "CoreTestSupport.h"
#include "PairTestSupport.h"
#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/PinCache.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCoreSPEDlg/SPEDlg.h"
#include "tolvane_testing/common/Hex.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CardPair;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::kCardNumber;
using cardloft_testing::MakePair;
using cardloft_testing::NewStore;
using tolvane_testing::FromHex;
using tolvane_testing::TestCard;
using tolvane_testing::TestCardStore;

// The first half checks isObjectReadOnly by id, by narrow name and by wide name. The second half
// checks the three helpers that sort login ids.
TEST(CardRules, ReadOnlyObjectsAndAuthIds) {
    // The read-only ids are 0x100 to 0x102. The second list holds the neighbours 0xFF and 0x103,
    // so a bound that is off by one at either end fails here.
    for (unsigned int id : {0x100u, 0x101u, 0x102u})
        EXPECT_TRUE(Card::isObjectReadOnly(id)) << id;
    for (unsigned int id : {0u, 0xFFu, 0x103u, 0x200u})
        EXPECT_FALSE(Card::isObjectReadOnly(id)) << id;
    for (const char* name : {"DATA", "ENCDATA", "CLIENT"}) {
        EXPECT_TRUE(Card::isObjectReadOnly(name)) << name;
        // Widening goes character by character, which is right only because the names are plain
        // ASCII.
        const std::wstring wide(name, name + strlen(name));
        EXPECT_TRUE(Card::isObjectReadOnly(wide.c_str())) << name;
    }
    // The name must match exactly: lower or mixed case, a trailing blank and a longer name that
    // starts with a read-only one all count as writable.
    for (const char* name : {"data", "Data", "DATA ", "CLIENTS", ""})
        EXPECT_FALSE(Card::isObjectReadOnly(name)) << name;
    EXPECT_FALSE(Card::isObjectReadOnly(L"encdata"));
    // The casts pick the overload. A bare nullptr would fit the narrow and the wide version
    // equally well and would not compile. Null is answered with false.
    EXPECT_FALSE(Card::isObjectReadOnly(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(Card::isObjectReadOnly(static_cast<const wchar_t*>(nullptr)));

    // Ids 2 and 3 map to themselves and the other ids in the table end up at 1, even the
    // out-of-range 6 and -1. Ids 4 and 5 therefore share logical id 1 with id 1 and differ from it
    // only by the eSign flag. Caching is allowed for 1, 4 and 5 alone, so an unknown id gets a
    // logical id but no cached PIN.
    const struct {
        int id;
        int logical;
        bool cache;
        bool esign;
    } ids[] = {{0, 1, false, false}, {1, 1, true, false}, {2, 2, false, false}, {3, 3, false, false},
               {4, 1, true, true},   {5, 1, true, true},  {6, 1, false, false}, {-1, 1, false, false}};
    for (const auto& c : ids) {
        const auto id = static_cast<CardAuthId>(c.id);
        EXPECT_EQ(Card::GetLogicalAuthId(id), c.logical) << c.id;
        EXPECT_EQ(Card::IsAuthIdCacheAllowed(id), c.cache) << c.id;
        EXPECT_EQ(Card::IsEsignPin(id), c.esign) << c.id;
    }
}

// Records the arguments that reach the RSA and ECC slots; the ECC slot is
// the base's unless the card is built with ECC support.
class DispatchCard : public TestCard {
public:
    // The ecc flag only decides what the ECC overload answers. The RSA overload ignores it, and
    // both overloads record their arguments whatever its value.
    DispatchCard(ReaderCardPair* pair, bool ecc) : TestCard(CardTypeStarcos37, pair), m_ecc(ecc) {}
    using TestCard::GenerateKeyPair;
    // The answer 7 differs from the 8 of the ECC overload and from the base's 131, so the return
    // value alone tells which path a call took.
    int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                        CardPublicKeyRecord** pub, RsaParam* param) override {
        // The values follow the field order of Reached. There is no curve on the RSA path, so the
        // last two are fixed fillers, and hasParam only notes whether a parameter object was
        // passed.
        rsa = {true, container, flags, priv, pub, param != nullptr, CurveTypeNone, true};
        return 7;
    }
    int GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                        CardPublicKeyRecord** pub, const EccParam& param) override {
        // The curve and the empty state are copied out at once instead of keeping the reference,
        // because the parameter object may be gone by the time the test looks at the record.
        ecc = {true, container, flags, priv, pub, true, param.GetCurveType(), param.IsEmpty()};
        // The qualified name calls the base's version directly. An unqualified call with the same
        // arguments would come back to this override without end.
        return m_ecc ? 8 : Card::GenerateKeyPair(container, flags, priv, pub, param);
    }
    // The defaults describe a slot that was not reached, so a test can check called before it
    // trusts the other fields.
    struct Reached {
        bool called = false;
        CardContainerRecord* container = nullptr;
        int flags = 0;
        CardPrivateKeyRecord** priv = nullptr;
        CardPublicKeyRecord** pub = nullptr;
        bool hasParam = false;
        CurveType curve = CurveTypeNone;
        bool emptyParam = false;
    } rsa, ecc;

private:
    bool m_ecc;
};

// The four-argument overload chooses the slot from the flags and passes the slot's result back
// unchanged: 0x100 goes to RSA, 0x200 and 0x300 go to ECC. As 0x300 contains 0x100 too, the 0x200
// bit wins when both are set.
TEST(CardBase, GenerateKeyPairDispatchesByTheEccFlag) {
    CoreLogCapture log;
    CardContainerRecord container(CardTypeStarcos37);
    CardPrivateKeyRecord* priv = nullptr;
    CardPublicKeyRecord* pub = nullptr;

    DispatchCard rsaCard(nullptr, false);
    EXPECT_EQ(rsaCard.GenerateKeyPair(&container, 0x100, &priv, &pub), 7);
    EXPECT_TRUE(rsaCard.rsa.called);
    EXPECT_FALSE(rsaCard.ecc.called);
    // The container, the flags and both output pointers must arrive as given. Comparing the
    // addresses of priv and pub shows that the dispatcher does not put locals of its own in
    // between.
    EXPECT_EQ(rsaCard.rsa.container, &container);
    EXPECT_EQ(rsaCard.rsa.flags, 0x100);
    EXPECT_EQ(rsaCard.rsa.priv, &priv);
    EXPECT_EQ(rsaCard.rsa.pub, &pub);
    EXPECT_FALSE(rsaCard.rsa.hasParam);

    DispatchCard eccCard(nullptr, true);
    EXPECT_EQ(eccCard.GenerateKeyPair(&container, 0x300, &priv, &pub), 8);
    EXPECT_FALSE(eccCard.rsa.called);
    EXPECT_EQ(eccCard.ecc.flags, 0x300);
    // The caller names no curve, so the dispatcher supplies secp384r1 itself, in a parameter
    // object that holds no key.
    EXPECT_EQ(eccCard.ecc.curve, CurveTypeSecp384r1);
    EXPECT_TRUE(eccCard.ecc.emptyParam);  // the card generates the key

    // A card without ECC support: the base answers 131 and logs it.
    DispatchCard plain(nullptr, false);
    EXPECT_EQ(plain.GenerateKeyPair(&container, 0x200, &priv, &pub), 131);
    EXPECT_EQ(log.Count("Card::GenerateKeyPair() => 131"), 1u);
    EXPECT_TRUE(log.Contains(" (ECC version)"));
    // This has to be checked before the import call below, because the capture keeps its lines and
    // the marker would be found from then on.
    EXPECT_FALSE(log.Contains(" - IMPORT"));
    EccParam import(CurveTypeSecp384r1);
    // A private key for a 384-bit curve takes 48 bytes (48 * 8 = 384). The remaining bytes are
    // zero, and the single 1 makes the key value nonzero.
    const unsigned char d[48] = {1};
    ASSERT_EQ(import.SetPrivateKey(d, sizeof(d)), OK);
    // The qualified call skips the override in DispatchCard and hands the filled parameter
    // straight to the base, which refuses an import with the same 131.
    EXPECT_EQ(plain.Card::GenerateKeyPair(&container, 0x200, &priv, &pub, import), 131);
    EXPECT_TRUE(log.Contains(" - IMPORT (ECC version)"));
}

// The walk skips the two-byte template header and then steps from object to object by tag, length
// and value. The first 0x85 object of 1 to 4 bytes supplies the result, read big-endian: 62 06 85
// 02 01 00 8A 00 gives 0x0100 = 256. Malformed input gives 0 as well, so a caller cannot tell a
// full card from an unreadable answer.
TEST(CardBase, FreeSpaceFromFcpTemplates) {
    const struct {
        const char* hex;
        // The result must not pass through a signed 32-bit value, or the four-byte case 0xFFFFFFFF
        // would turn negative.
        uint64_t expected;
    } cases[] = {
        {"6206850201008A00", 256},           // free space, then another object
        {"6203850000", 0},                   // tag 0x85 of length 0 ends the walk
        {"6208820138850301000 0", 65536},    // another object first
        {"62048501078A", 7},                 // the lone byte after it is never reached
        {"620B8505010203040585020010", 16},  // longer than 4 bytes: skipped
        {"62068504FFFFFFFF", 0xFFFFFFFF},    // four bytes
        {"6207850401000000", 0},             // length byte does not match
        {"620585020100", 0},                 // response shorter than the template says
        {"6204850501020304", 0},             // inner length does not match the template
        {"62048505010203", 0},               // inner object runs past the end
        {"62058201008505", 0},               // last object's length runs past the end
        {"620582010085", 0},                 // a tag without its length byte
        {"6201", 0},                         // too short
        {"62", 0},
        {"", 0},
        {"6F06850201008A00", 256},  // the template tag is not checked
        {"62028200", 0},            // no free-space object
    };
    for (const auto& c : cases) {
        std::string hex(c.hex);
        // One of the strings has a blank in it, so blanks are dropped and the converter gets hex
        // digits only.
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        const std::string bytes = FromHex(hex);
        // The length is passed on its own because the bytes contain zeros and cannot be treated as
        // a terminated string.
        EXPECT_EQ(Card::FreeSpaceFromFcp(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<unsigned int>(bytes.size())),
                  c.expected)
            << c.hex;
    }
    // A null pointer is answered with 0 even though the length claims 8 bytes, so the pointer is
    // checked before anything is read.
    EXPECT_EQ(Card::FreeSpaceFromFcp(nullptr, 8), 0u);
}

// The base's ReadCardFreeSpace is called directly here. It must store a new value only after a
// successful answer, so that a failed read leaves the last known figure in place.
TEST(CardBase, AFailingSelectKeepsTheFreeSpaceAndReports102) {
    CoreLogCapture log;
    CardPair p = MakePair(NewStore());
    // The card info is read first, so that the value set next is not overwritten by a later first
    // read.
    ASSERT_NE(p.card->GetCardInfo(false), nullptr);
    p.card->MutableInfo().m_freeMemory = 4242;
    // No command layer to send the SELECT through: the call fails.
    EXPECT_EQ(p.card->Card::ReadCardFreeSpace(), ERR_SCARD_FCE_FAILED);
    EXPECT_EQ(p.card->CachedInfo().m_freeMemory, 4242u);
    // The method returns its own error code, while the smart card code is kept in the pair. The
    // cast is needed because 0x8010001F does not fit a positive int and the pair hands the code
    // out as a signed number.
    EXPECT_EQ(p.pair->GetLastSCardError(), static_cast<int>(0x8010001Fu));
    EXPECT_TRUE(log.Contains("Wsc::SelectFile(MF+FCP) => 0x8010001F"));
}

// The first part follows the cached flag through reading and invalidating and then looks at the
// plain answers of the base. The second part shows that the type held by the pair wins over the
// card's own.
TEST(CardBase, CacheFlagsAndPinPolicy) {
    TestCard card(CardTypeStarcos37, nullptr, NewStore());
    EXPECT_FALSE(card.HasCachedData());
    EXPECT_EQ(card.GetCardType(), CardTypeStarcos37);  // no pair: its own type
    ASSERT_NE(card.GetCardInfo(false), nullptr);
    card.GetCardFileStorageList(false);
    EXPECT_TRUE(card.HasCachedData());
    card.InvalidateCardData();
    EXPECT_FALSE(card.HasCachedData());
    // The lists keep their nodes until the next read.
    card.Store()->pinPolicyPresent = true;
    ASSERT_EQ(card.readCardPinPolicy(), OK);
    EXPECT_EQ(card.CachedInfo().m_pinPolicyValid, 1);
    // The base has no PIN policy to read: it answers OK but clears the valid mark that the test
    // card's version had set. Success therefore does not mean that a policy is there, and a reader
    // of it must look at m_pinPolicyValid.
    EXPECT_EQ(card.Card::readCardPinPolicy(), OK);
    EXPECT_EQ(card.CachedInfo().m_pinPolicyValid, 0);
    EXPECT_EQ(card.Card::GetAuditLog(false), nullptr);
    EXPECT_EQ(card.Card::Authenticate(), OK);
    // Addresses are compared, not contents: the base hands out the one shared empty list, so the
    // reference does not point to a temporary.
    EXPECT_EQ(&card.Card::GetEsignKeyList(CardKeyTypeRsa2048), &EsignKeyList::empty);

    // With a pair, the pair's type counts.
    CardPair p = MakePair(NewStore(), CardTypeStarcos35);
    p.pair->SetCard(nullptr, CardTypeUnknown);
    auto card2 = std::make_unique<TestCard>(CardTypeStarcos35, p.pair.get(), NewStore());
    // The plain pointer is taken before the move below, since ownership then passes to the pair
    // and card2 is null afterwards.
    TestCard* raw = card2.get();
    // The card was built as Starcos35 but is registered as Starcos35eSign. The two types differ on
    // purpose, as equal ones could not show which of them GetCardType returns.
    p.pair->SetCard(std::move(card2), CardTypeStarcos35eSign);
    EXPECT_EQ(raw->GetCardType(), CardTypeStarcos35eSign);
}

TEST(CardBase, EsignSlots) {
    CoreLogCapture log;
    TestCard card(CardTypeStarcos37, nullptr, NewStore());
    // The values 0xEE and CardAuthPuk are markers: an output that still holds its marker after a
    // failed call was not written.
    unsigned char keyNumber = 0xEE;
    unsigned int privId = 0xEE, pubId = 0xEE;
    CardAuthId authId = CardAuthPuk;
    // No eSign slots on the base.
    EXPECT_EQ(card.GetFreeEsignKeyPair(EsignKeyList::empty, keyNumber, privId, pubId, authId), 128);
    EXPECT_EQ(keyNumber, 0xEE);
    EXPECT_EQ(log.Count("Card::getFreeEsignKeyPair() => 128"), 1u);
    // The counts start at 9 so that a call which answers OK without writing them would be noticed.
    // The base has to set both to 0.
    FreeSlotCount count{9, 9};
    EXPECT_EQ(card.GetFreeEsignSlotCount(CardKeyTypeRsa2048, count), OK);
    EXPECT_EQ(count.m_free, 0u);
    EXPECT_EQ(count.m_total, 0u);

    // Three slots; the first is taken by a key on the card.
    EsignKeyList slots;
    // When a slot is handed out, the second value comes back as the key number, the third as the
    // private key id, the fourth as the public key id and the last as the auth id.
    slots.Add({1, 0x81, 0x200, 0x300, CardAuthEsignPin1});
    slots.Add({2, 0x82, 0x201, 0x301, CardAuthEsignPin2});
    slots.Add({3, 0x83, 0x202, 0x302, CardAuthEsignPin1});
    card.SetEsignKeyList(slots);
    CardContainerRecord* container = nullptr;
    // Order matters here: the container takes object id 0x200 and so moves the key pair on to
    // 0x201, the private key id of the second slot. That leaves two of three slots free, and the
    // search answers with the first entry: 0x81, 0x200, 0x300.
    ASSERT_EQ(card.CreateContainer(L"eSign", 0, CardObjectType{}, &container, false), OK);  // object id 0x200
    card.AddKeyPair(container->m_attr.GetObjectId(), EVP_RSA_gen(1024));                    // 0x201
    EXPECT_EQ(card.GetFreeEsignSlotCount(CardKeyTypeRsa2048, count), OK);
    EXPECT_EQ(count.m_free, 2u);
    EXPECT_EQ(count.m_total, 3u);
    EXPECT_EQ(card.GetFreeEsignKeyPair(slots, keyNumber, privId, pubId, authId), OK);
    EXPECT_EQ(keyNumber, 0x81);
    EXPECT_EQ(privId, 0x200u);
    EXPECT_EQ(pubId, 0x300u);
    EXPECT_EQ(authId, CardAuthEsignPin1);
    EXPECT_EQ(log.Count("Card::getFreeEsignKeyPair() => 0"), 1u);
    // A failing list passes its result on and leaves the outputs alone.
    card.SetResult(TestCard::kGetFreeEsignKeyPairList, ERR_OPERATION_FAILED);
    // The counts go back to 9 because the successful call above changed them. Only then does an
    // unchanged 9 prove that the failing call wrote nothing.
    count = {9, 9};
    EXPECT_EQ(card.GetFreeEsignSlotCount(CardKeyTypeRsa2048, count), ERR_OPERATION_FAILED);
    EXPECT_EQ(count.m_free, 9u);
    EXPECT_EQ(card.GetFreeEsignKeyPair(slots, keyNumber, privId, pubId, authId), ERR_OPERATION_FAILED);
}

// Two objects of one card (or of two cards) with what each has read.
class CopyCache : public ::testing::Test {
protected:
    // Leaves the card with something in its container, certificate and key lists. The middle
    // container is deleted so that the handles have a gap, which a copy that simply numbers its
    // entries anew would close.
    static void Fill(TestCard& card) {
        CardContainerRecord* container = nullptr;
        card.CreateContainer(L"First", 0, CardObjectType{}, &container, false);
        CardContainerRecord* gone = nullptr;
        card.CreateContainer(L"Gone", 0, CardObjectType{}, &gone, false);
        card.CreateContainer(L"Third", 0, CardObjectType{}, nullptr, false);
        card.DeleteContainer(gone, false, false);  // handles 1 and 3 stay
        // The tests compare these bytes as raw data only, so they need not form a complete
        // certificate.
        const unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
        CardCertificate cert(der, sizeof(der));
        CardCertificateRecord* certRecord = nullptr;
        card.CreateCertificateRoot(&cert, &certRecord);
        // The container pointer was obtained before two more containers were added and one was
        // deleted. This line relies on list nodes staying where they are.
        card.AddKeyPair(container->m_attr.GetObjectId(), EVP_RSA_gen(1024));
        card.GetMetaData(0x7F, false);
    }
    // GetFirst and GetNext write the current handle through the reference, and GetNext continues
    // from it, so the variable must not be changed inside the loop. An empty list gives an empty
    // vector.
    template <class T>
    static std::vector<unsigned int> Handles(List<T>& list) {
        std::vector<unsigned int> handles;
        unsigned int handle = 0;
        for (T* r = list.GetFirst(handle); r; r = list.GetNext(handle))
            handles.push_back(handle);
        return handles;
    }
    // The test framework builds a new fixture object for each test, so every test starts with a
    // capture of its own and its counts include no lines from another test.
    CoreLogCapture m_log;
};

// Both pairs are built on one store and so report the same card number, which is what lets the
// copy go ahead.
TEST_F(CopyCache, TheSameCardCopiesEveryListWithItsHandles) {
    auto store = NewStore();
    CardPair source = MakePair(store);
    CardPair target = MakePair(store);
    Fill(*source.card);
    target.card->GetCardContainerList(false);  // replaced by the copy
    ASSERT_TRUE(target.card->CopyCachedDataFrom(source.card));

    TestCard& s = *source.card;
    TestCard& t = *target.card;
    EXPECT_EQ(Handles(t.CachedContainers()), Handles(s.CachedContainers()));
    // Comparing source and target alone would also pass if both were empty or both renumbered. The
    // literal 1 and 3 pin down the expected gap.
    EXPECT_EQ(Handles(t.CachedContainers()), (std::vector<unsigned int>{1, 3}));
    EXPECT_EQ(Handles(t.CachedCertificates()), Handles(s.CachedCertificates()));
    EXPECT_EQ(Handles(t.CachedPublicKeys()), Handles(s.CachedPublicKeys()));
    EXPECT_EQ(Handles(t.CachedPrivateKeys()), Handles(s.CachedPrivateKeys()));
    EXPECT_TRUE(t.ContainerListValid());
    EXPECT_TRUE(t.InfoValid());
    EXPECT_EQ(std::string(t.CachedInfo().m_cardNumber), kCardNumber);
    // Values are the target's own copies.
    unsigned int handle = 0;
    CardCertificateRecord* copied = t.CachedCertificates().GetFirst(handle);
    CardCertificateRecord* original = s.CachedCertificates().GetFirst(handle);
    // This stops the test before a missing record or certificate is dereferenced in the lines
    // below.
    ASSERT_TRUE(copied && original && copied->m_certificate && original->m_certificate);
    // Different pointers with equal bytes mean a deep copy, so the target's certificate does not
    // depend on the source keeping its own.
    EXPECT_NE(copied->m_certificate.get(), original->m_certificate.get());
    EXPECT_EQ(0, memcmp(copied->m_certificate->GetCertificateData(), original->m_certificate->GetCertificateData(),
                        original->m_certificate->GetCertificateDataSize()));
    CardPublicKeyRecord* copiedKey = t.CachedPublicKeys().GetFirst(handle);
    CardPublicKeyRecord* originalKey = s.CachedPublicKeys().GetFirst(handle);
    ASSERT_TRUE(copiedKey && copiedKey->m_publicKey);
    EXPECT_NE(copiedKey->m_publicKey.get(), originalKey->m_publicKey.get());
    // The handle counter goes on where the source's stands.
    EXPECT_EQ(t.CachedContainers().Add(CardContainerRecord(CardTypeStarcos37)),
              s.CachedContainers().Add(CardContainerRecord(CardTypeStarcos37)));
}

// Runs through the cases where the two objects do not belong together. The result and the state of
// the target's cache are checked separately, because one does not follow from the other.
TEST_F(CopyCache, OtherTypesAndOtherCards) {
    auto store = NewStore();
    CardPair source = MakePair(store);
    Fill(*source.card);

    // Another card type: nothing changes on either side.
    CardPair otherType = MakePair(store, CardTypeStarcos35);
    otherType.card->GetCardInfo(false);
    EXPECT_FALSE(otherType.card->CopyCachedDataFrom(source.card));
    EXPECT_TRUE(otherType.card->HasCachedData());
    EXPECT_TRUE(source.card->HasCachedData());

    // Another card that has read something: false, this card untouched.
    CardPair other = MakePair(NewStore("4711000000000000000000000000BEEF"));
    other.card->GetCardInfo(false);
    CardPair target = MakePair(store);
    // The target reads its info first so that it has something to lose. Without that, the check
    // that it stays valid would prove nothing.
    target.card->GetCardInfo(false);
    EXPECT_FALSE(target.card->CopyCachedDataFrom(other.card));
    EXPECT_TRUE(target.card->InfoValid());

    // Another card with nothing cached: this card's cache is emptied. Its
    // number is read from the card (opened and closed again).
    CardPair fresh = MakePair(NewStore("4711000000000000000000000000BEEF"));
    // True does not promise copied data: here it comes back with the target's cache emptied. A
    // caller has to ask HasCachedData or the valid flags before relying on the contents.
    EXPECT_TRUE(target.card->CopyCachedDataFrom(fresh.card));
    EXPECT_FALSE(target.card->HasCachedData());
    EXPECT_EQ(fresh.card->CountOf(TestCard::kLoadCardNumber32), 1);
    EXPECT_EQ(fresh.card->OpenCount(), 0);

    // An own number that cannot be read: false, with the warning.
    CardPair unreadable = MakePair(NewStore(""));
    EXPECT_FALSE(unreadable.card->CopyCachedDataFrom(source.card));
    EXPECT_EQ(m_log.Count("CopyCachedDataFrom: Failed to get card number"), 1u);
    // The open count must return to zero on the failing path too, otherwise the card would stay
    // open after the refused copy.
    EXPECT_EQ(unreadable.card->OpenCount(), 0);
}

// Without a pair the object has no card connection of its own for finding out its number. The
// information is therefore read once through the source card, and the source is left closed again.
TEST_F(CopyCache, ACardWithoutPairReadsTheOthersFileSystemInformation) {
    auto store = NewStore();
    CardPair source = MakePair(store);
    // Fill is not used here, so this read is what gives the source something in its cache to take
    // over.
    source.card->GetCardContainerList(false);
    TestCard loose(CardTypeStarcos37, nullptr, store);
    EXPECT_TRUE(loose.CopyCachedDataFrom(source.card));
    EXPECT_EQ(source.card->CountOf(TestCard::kReadCardFsInfo), 1);
    EXPECT_EQ(source.card->OpenCount(), 0);
    EXPECT_TRUE(loose.InfoValid());
    EXPECT_EQ(std::string(loose.CachedInfo().m_cardNumber), kCardNumber);
    // When that read fails, nothing is taken over.
    CardPair failing = MakePair(store);
    // The failure is forced on the source card, because that is where the read takes place when
    // the target has no pair.
    failing.card->SetResult(TestCard::kReadCardFsInfo, ERR_SCARD_FCE_FAILED);
    TestCard loose2(CardTypeStarcos37, nullptr, store);
    EXPECT_FALSE(loose2.CopyCachedDataFrom(failing.card));
    EXPECT_FALSE(loose2.HasCachedData());
    EXPECT_EQ(failing.card->OpenCount(), 0);
}

// Shows and hides the keypad notice, remembering what it was asked.
class RecordingNotice : public SPEDlgImpl {
public:
    void Create(tSPEDlgAction action, unsigned short code, void*) override {
        // The action is stored as a plain int, so that the test can compare the whole list with
        // literal numbers.
        created.push_back(action);
        codes.push_back(code);
    }
    void Destroy() override { ++destroyed; }
    std::vector<int> created;
    std::vector<unsigned short> codes;
    int destroyed = 0;
};

// Works through one PIN's try counter, then the keypad path, then the PIN cache, and finally
// searches all the captured lines. The capture is declared first so that it covers every login.
TEST(CardLogin, TriesKeypadAndNoPinInTheLog) {
    CoreLogCapture log;
    const std::string secret = "918273";
    auto store = NewStore();
    store->pins[CardAuthPin] = TestCardStore::Pin{secret, 3, 3, true};
    store->keypadPin = secret;
    CardPair p = MakePair(store);
    // The pair stays locked over all the logins and the cache access below. The open count is
    // checked only after the matching Unlock.
    p.pair->Lock();
    const auto* pin = reinterpret_cast<const unsigned char*>(secret.data());
    // The wrong PIN has the same length as the right one, so it is refused for its digits and not
    // for its length.
    const unsigned char wrong[] = {'0', '0', '0', '0', '0', '0'};
    EXPECT_EQ(p.pair->Login(CardAuthPin, pin, 6, false), OK);
    // The tries start at 3. This one leaves 2, the correct login that follows puts them back to 3,
    // and the next three wrong ones use them up. After that even the correct PIN is answered with
    // blocked.
    EXPECT_EQ(p.pair->Login(CardAuthPin, wrong, 6, false), ERR_CARD_AUTH_CODE_INVALID);
    EXPECT_EQ(p.pair->Login(CardAuthPin, pin, 6, false), OK);  // resets the tries
    EXPECT_EQ(p.pair->Login(CardAuthPin, wrong, 6, false), ERR_CARD_AUTH_CODE_INVALID);
    EXPECT_EQ(p.pair->Login(CardAuthPin, wrong, 6, false), ERR_CARD_AUTH_CODE_INVALID);
    // The try that uses up the last is still a wrong PIN; then it is blocked.
    EXPECT_EQ(p.pair->Login(CardAuthPin, wrong, 6, false), ERR_CARD_AUTH_CODE_INVALID);
    EXPECT_EQ(p.pair->Login(CardAuthPin, pin, 6, false), ERR_CARD_AUTH_CODE_BLOCKED);

    // A null PIN without a keypad reader is refused; with one the keypad
    // PIN is taken while the notice is up.
    EXPECT_EQ(p.pair->Login(CardAuthPuk, nullptr, 0, false), ERR_INVALID_PARAMETER);
    RecordingNotice notice;
    SPEDlg::SetImpl(&notice);
    // CardAuthPin is blocked by now, so the keypad logins use another entry with its full number
    // of tries.
    store->pins[CardAuthPin3] = TestCardStore::Pin{secret, 3, 3, true};
    // Changing the reader is what makes a null PIN acceptable: the same kind of call was refused
    // just above. The pair takes ownership of the new reader.
    p.pair->SetReader(std::make_unique<Reader>(p.pair.get(), "PIN pad 00 00", true, false), ReaderTypeScmSPRx32);
    EXPECT_EQ(p.pair->Login(CardAuthPin3, nullptr, 0, false), OK);
    // Only the keypad entry changes while the stored PIN stays as it is, so the failure shows that
    // the keypad's digits are really compared.
    store->keypadPin = "000000";
    EXPECT_EQ(p.pair->Login(CardAuthPin3, nullptr, 0, false), ERR_CARD_AUTH_CODE_INVALID);
    // The notice is a local object, so it must be unregistered before the test ends or a dangling
    // pointer would stay behind. For the same reason only EXPECT checks stand between the two
    // SetImpl calls, as a failing ASSERT would return early.
    SPEDlg::SetImpl(nullptr);
    EXPECT_EQ(notice.created, (std::vector<int>{10, 10}));
    // One notice per keypad login, and the count of 2 includes the login that failed: the notice
    // has to come down on that path as well.
    EXPECT_EQ(notice.destroyed, 2);
    // What a login keeps for later goes through the pair's PIN cache.
    ASSERT_EQ(p.pair->GetPinCache()->Write(pin, 6), OK);
    unsigned char cached[16];
    // The length goes in as the size of the buffer, so it must be set before the call.
    unsigned int cachedLength = sizeof(cached);
    ASSERT_EQ(p.pair->GetPinCache()->Read(cached, &cachedLength), OK);
    p.pair->Unlock();
    EXPECT_EQ(p.card->OpenCount(), 0);

    // The PIN never reaches the log, as text or as hex.
    ASSERT_FALSE(log.Lines().empty());
    // The PIN is searched for in three forms: as digits, as unbroken hex (918273 becomes
    // 393138323733) and as hex with blanks between the bytes, the way a dump might show it.
    const std::string hex = tolvane_testing::HexUpper(secret);
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(hex), std::string::npos) << line;
        EXPECT_EQ(line.find("39 31 38 32 37 33"), std::string::npos) << line;
    }
}

}  // namespace

namespace {

// The slot of a virtual member function: under the Itanium C++ ABI a
// pointer to one holds 1 plus the byte offset of its entry from the address
// point of the virtual table, whose entries 0 and 1 are the destructors.
template <class F>
long SlotOf(F member) {
    // Such a pointer consists of two words, the function part and an adjustment of the object
    // address. Only the first is used below, and another layout stops the build here.
    static_assert(sizeof(F) == 2 * sizeof(void*), "Itanium member-function pointer");
    uintptr_t raw[2];
    // The bytes are copied because the language offers no cast from a member pointer to an
    // integer.
    memcpy(raw, &member, sizeof(raw));
    // For a function that is not virtual the first word is its plain address, whose lowest bit is
    // clear. The -1 matches no entry in the table, so a method that stops being virtual is
    // noticed.
    if ((raw[0] & 1) == 0)
        return -1;  // not virtual
    // With 8-byte pointers a first word of 17 gives (17 - 1) / 8 = 2, the slot of GetCardInfo.
    return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

// Code built against this order calls by slot number, so a virtual method added, removed or moved
// in the middle shifts every later one.
TEST(CardLayout, VirtualSlotsAreInTheSharedOrder) {
    using C = Card;
    using W = Card::WString;
    // Slots 0 and 1 belong to the destructors, so the list starts at 2 and runs to 76 without a
    // gap. Overloaded methods need the cast to their full signature, as the name alone does not
    // say which slot is meant.
    const std::vector<std::pair<long, long>> slots = {
        {SlotOf(&C::GetCardInfo), 2},
        {SlotOf(&C::GetCardContainerList), 3},
        {SlotOf(&C::GetCardRootHashList), 4},
        {SlotOf(&C::GetCardCertificateList), 5},
        {SlotOf(&C::GetCardPublicKeyList), 6},
        {SlotOf(&C::GetCardPrivateKeyList), 7},
        {SlotOf(&C::GetCardFileStorageList), 8},
        {SlotOf(&C::GetAuditLog), 9},
        {SlotOf(&C::GetMetaData), 10},
        {SlotOf(&C::GetCardCertificate), 11},
        {SlotOf(&C::GetCardPublicKey), 12},
        {SlotOf(&C::GetCardFileStorage), 13},
        {SlotOf(&C::ComputeProof), 14},
        {SlotOf(&C::InvalidateCardData), 15},
        {SlotOf(&C::LoadCardNumber32), 16},
        {SlotOf(&C::IsDefaultLabel), 17},
        {SlotOf(static_cast<int (C::*)(CardPrivateKeyRecord*, Hash*, unsigned char*, unsigned int*, SignatureScheme)>(
             &C::Sign)),
         18},
        {SlotOf(static_cast<int (C::*)(CardPrivateKeyRecord*, const unsigned char*, unsigned int, unsigned char*,
                                       unsigned int*, SignatureScheme)>(&C::Sign)),
         19},
        {SlotOf(&C::Decrypt), 20},
        {SlotOf(&C::KeySupportsOAEPDecryption), 21},
        {SlotOf(&C::CreateContainer), 22},
        {SlotOf(&C::UpdateContainer), 23},
        {SlotOf(&C::DeleteContainer), 24},
        {SlotOf(static_cast<int (C::*)(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**)>(
             &C::GenerateKeyPair)),
         25},
        {SlotOf(static_cast<int (C::*)(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**,
                                       RsaParam*)>(&C::GenerateKeyPair)),
         26},
        {SlotOf(static_cast<int (C::*)(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**,
                                       const EccParam&)>(&C::GenerateKeyPair)),
         27},
        {SlotOf(&C::UpdateKeyPairAttr), 28},
        {SlotOf(&C::DeleteKeyPair), 29},
        {SlotOf(&C::CreateCertificateClient), 30},
        {SlotOf(&C::CreateCertificateRoot), 31},
        {SlotOf(&C::CreateCertificatePartner), 32},
        {SlotOf(&C::UpdateCertificateAttr), 33},
        {SlotOf(&C::DeleteCertificate), 34},
        {SlotOf(&C::CreateCertificateRequest), 35},
        {SlotOf(&C::DeleteCertificateRequest), 36},
        {SlotOf(&C::CreateFileStorage), 37},
        {SlotOf(&C::UpdateFileStorageAttr), 38},
        {SlotOf(&C::DeleteFileStorage), 39},
        {SlotOf(&C::ReadCardFreeSpace), 40},
        {SlotOf(&C::EraseCard), 41},
        {SlotOf(static_cast<CardContainerRecord* (C::*)(W, CardObjectType)>(&C::FindCardContainerRecord)), 42},
        {SlotOf(static_cast<CardContainerRecord* (C::*)(CardCertificateRecord*)>(&C::FindCardContainerRecord)), 43},
        {SlotOf(static_cast<CardContainerRecord* (C::*)(CardPublicKeyRecord*)>(&C::FindCardContainerRecord)), 44},
        {SlotOf(static_cast<CardContainerRecord* (C::*)(CardPrivateKeyRecord*)>(&C::FindCardContainerRecord)), 45},
        {SlotOf(static_cast<CardPublicKeyRecord* (C::*)(CardPrivateKeyRecord*)>(&C::FindCardPublicKeyRecord)), 46},
        {SlotOf(static_cast<CardPrivateKeyRecord* (C::*)(CardPublicKeyRecord*)>(&C::FindCardPrivateKeyRecord)), 47},
        {SlotOf(static_cast<CardCertificateRecord* (C::*)(CardPublicKeyRecord*)>(&C::FindCardCertificateRecord)), 48},
        {SlotOf(static_cast<CardPublicKeyRecord* (C::*)(CardCertificateRecord*)>(&C::FindCardPublicKeyRecord)), 49},
        {SlotOf(&C::FindCardKeyPair), 50},
        {SlotOf(&C::FindCardKeyPair_CDBP), 51},
        {SlotOf(static_cast<int (C::*)(CardContainerRecord*, int, CardPublicKeyRecord**)>(&C::FindCardPublicKeyRecord)),
         52},
        {SlotOf(
             static_cast<int (C::*)(CardContainerRecord*, int, CardPrivateKeyRecord**)>(&C::FindCardPrivateKeyRecord)),
         53},
        {SlotOf(static_cast<int (C::*)(CardContainerRecord*, int, CardCertificateRecord**)>(
             &C::FindCardCertificateRecord)),
         54},
        {SlotOf(&C::FindCardCertificateRequestRecord), 55},
        {SlotOf(&C::FindCardFileStorageRecord), 56},
        {SlotOf(&C::IsOpened), 57},
        {SlotOf(&C::Open), 58},
        {SlotOf(&C::Close), 59},
        {SlotOf(&C::Diagnostics), 60},
        {SlotOf(&C::Login), 61},
        {SlotOf(&C::Logout), 62},
        {SlotOf(&C::Authenticate), 63},
        {SlotOf(&C::InitAuthCode), 64},
        {SlotOf(&C::UnblockAuthCode), 65},
        {SlotOf(&C::ChangeAuthCode), 66},
        {SlotOf(&C::ResetAuthCode), 67},
        {SlotOf(&C::DeactivateAuthCode), 68},
        {SlotOf(&C::CopyCachedDataFrom), 69},
        {SlotOf(&C::readCardPinPolicy), 70},
        {SlotOf(&C::GetEsignKeyList), 71},
        {SlotOf(&C::GetWsc), 72},
        {SlotOf(&C::GetFsSpec), 73},
        {SlotOf(&C::GetFreeEsignKeyPairList), 74},
        {SlotOf(&C::readCardFsInfo), 75},
        {SlotOf(&C::HasCachedData), 76},
    };
    // The number in a failure message is the position in the table, which is 2 less than the
    // expected slot: entry 0 is slot 2 and entry 74 is slot 76.
    for (size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(slots[i].first, slots[i].second) << "entry " << i;
    // The test card's slot numbers are the same.
    EXPECT_EQ(TestCard::kGetCardInfo, 2);
    // The tests use these constants to force results and to count calls, so they have to keep step
    // with the table above. These are samples from its start, middle and end.
    EXPECT_EQ(TestCard::kReadCardFreeSpace, 40);
    EXPECT_EQ(TestCard::kFindCertificateByPublicKey, 48);
    EXPECT_EQ(TestCard::kHasCachedData, 76);
}

// A card that shows where its base fields lie.
class FieldCard : public TestCard {
public:
    FieldCard() : TestCard(CardTypeStarcos37, nullptr) {}
    // The list is in the expected order of declaration, and the test below only compares
    // neighbours, so a new field belongs at its proper place here. The addresses hold only as long
    // as the card object lives.
    std::vector<const void*> Fields() const {
        return {&m_cardType,
                &m_cardInfo,
                &m_pinInfoValid,
                &m_clientInfoValid,
                &m_fsInfoValid,
                &m_containerList,
                &m_containerListValid,
                &m_rootHashList,
                &m_rootHashListValid,
                &m_certificateList,
                &m_certificateListValid,
                &m_publicKeyList,
                &m_publicKeyListValid,
                &m_privateKeyList,
                &m_privateKeyListValid,
                &m_fileStorageList,
                &m_fileStorageListValid,
                &m_pair};
    }
};

// Checks the exact place of the first field only. For the others just the order counts, so their
// sizes and the padding between them may vary.
TEST(CardLayout, FieldsFollowTheVirtualTableInTheSharedOrder) {
    FieldCard card;
    const std::vector<const void*> fields = card.Fields();
    // The cast to Card comes first, so that offsets are measured from the base part of the object
    // and not from the derived one.
    const auto* base = reinterpret_cast<const char*>(static_cast<const Card*>(&card));
    // Just the pointer to the virtual table lies before the first field, which puts that field at
    // offset 8 on a 64-bit build.
    EXPECT_EQ(static_cast<const char*>(fields.front()) - base, static_cast<long>(sizeof(void*)));
    for (size_t i = 1; i < fields.size(); ++i)
        EXPECT_LT(fields[i - 1], fields[i]) << "field " << i;
    // Room for 32 characters and the terminating zero, which the tests above need when they turn
    // the number into a string.
    EXPECT_EQ(sizeof(card.CachedInfo().m_cardNumber), 33u);
}

}  // namespace
