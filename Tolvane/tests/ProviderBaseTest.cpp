// The provider base with a scripted provider: the key cache and the key
// lookups built on it, card binding and card choice, the reader name, the
// algorithm queries; the card identifiers' type tests and eSign capacities;
// the token-object handles and their tracker; OidToDER against the openssl
// command.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Caught.h"
#include "ProviderSupport.h"
#include "QELCertMgrc/Objects.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/Pkcs11Object.h"
#include "Tolvane/ProviderPkcs11.h"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

using provider_tests::ScopedDialogHooks;
using provider_tests::ScriptedKey;
using provider_tests::ScriptedProvider;
using tolvane_testing::LibraryLog;
using tolvane_tests::Caught;
using TolvaneLib::CardIdentifier;
using TolvaneLib::CardList;
using TolvaneLib::KeyList;
using TolvaneLib::KeyPtr;

namespace {

// These numbers go to LibraryLog and to Lines(): 5 for the tests that look for debug text, 3 for
// those that look for warnings.
constexpr int kDebug = 5;
constexpr int kWarning = 3;

// A card identifier with a card number of the test's choice.
class NumberedCard : public CardIdentifier {
public:
    NumberedCard(const std::wstring& cardName, const std::wstring& number, const std::wstring& reader = L"Reader")
        : CardIdentifier(L"Scripted provider", cardName, reader) {
        // Set directly in the base's field, so a non-empty number stands as given. An empty one
        // makes GetCardNumber ask the provider, as the EqualityAndNumbers test shows.
        m_cardNumber = number;
    }
};

// A line matches when it contains the part anywhere, so the tests don't depend on what the log
// puts before or after the message. An empty list gives false.
bool Contains(const std::vector<std::wstring>& lines, const std::wstring& part) {
    for (const auto& line : lines)
        if (line.find(part) != std::wstring::npos)
            return true;
    return false;
}

// The reader name doubles as the card number, so cards in different readers also differ by number.
// Each call builds new cards, because the list owns them and a choice hook moves one out.
CardList Cards(const std::vector<std::wstring>& readers) {
    CardList cards;
    for (const auto& reader : readers)
        cards.Add(std::make_unique<NumberedCard>(L"Card in " + reader, reader, reader));
    return cards;
}

}  // namespace

// --- Key cache

TEST(KeyCache, FlagFallBackAndOneObjectPerContainer) {
    ScriptedProvider provider;
    auto key = std::make_shared<ScriptedKey>(L"Key1", TolvaneLib::Sign);
    provider.keys = {key};
    LibraryLog log(kDebug);

    // The provider finds nothing for SignDecrypt, the key for Sign: it comes
    // back with key spec 1 and is cached once.
    KeyPtr found = provider.GetKey(L"Key1");
    ASSERT_EQ(key, found);
    EXPECT_EQ(TolvaneLib::Sign, found->GetKeySpec());
    // The count includes the SignDecrypt attempt that found nothing: one call for each flag tried.
    EXPECT_EQ(2, provider.getKeyCalls);
    ASSERT_EQ(1u, provider.GetKeyCache().GetKeys().size());

    // A second lookup comes from the cache without asking the provider.
    log.Clear();
    // The log was cleared just before, so the FOUND line checked below can only come from this
    // lookup. The call count staying at 2 shows the provider was not asked.
    EXPECT_EQ(key, provider.GetKey(L"Key1", TolvaneLib::Sign));
    EXPECT_EQ(2, provider.getKeyCalls);
    EXPECT_TRUE(Contains(log.Lines(kDebug), L"Key: 'Key1' with flags: 1 FOUND in cache."));

    // A container whose key answers both flags gives one key, not two.
    auto both = std::make_shared<ScriptedKey>(L"Both", TolvaneLib::Sign | TolvaneLib::SignDecrypt);
    provider.keys.push_back(both);
    // "Both" was added to the provider after the earlier lookups, so the cache can't know it yet
    // and the answer has to come from the provider.
    KeyList keys = provider.GetKeys(L"Both");
    ASSERT_EQ(1u, keys.size());
    EXPECT_EQ(both, keys[0]);
}

TEST(KeyCache, EmptyCardIsNeverLoaded) {
    ScriptedProvider provider;
    EXPECT_TRUE(provider.GetAllKeys().empty());
    EXPECT_TRUE(provider.GetAllKeys().empty());
    // An empty result doesn't mark the cache as loaded, so the second call goes to the provider
    // again and the count reaches 2.
    EXPECT_EQ(2, provider.allKeysCalls);
    EXPECT_FALSE(provider.GetKeyCache().IsLoaded());
}

TEST(KeyCache, SingleLookupsDoNotMakeTheCacheLoaded) {
    ScriptedProvider provider;
    // The third argument says whether the key has a certificate and the fourth is its public key
    // hash. Only A has a certificate.
    provider.keys = {std::make_shared<ScriptedKey>(L"A", TolvaneLib::Sign, true, "hash-a"),
                     std::make_shared<ScriptedKey>(L"B", TolvaneLib::SignDecrypt, false, "hash-b"),
                     std::make_shared<ScriptedKey>(L"C", TolvaneLib::Sign, false, "hash-c")};
    ASSERT_TRUE(provider.GetKey(L"B", TolvaneLib::SignDecrypt));
    // The cache holds B now but must not count as loaded, or GetAllKeys would answer with B alone.
    EXPECT_FALSE(provider.GetKeyCache().IsLoaded());

    KeyList all = provider.GetAllKeys();
    EXPECT_EQ(3u, all.size());
    // B was cached by the single lookup and comes again with the full list, yet the cache ends
    // with 3 keys, not 4.
    EXPECT_EQ(3u, provider.GetKeyCache().GetKeys().size());
    EXPECT_TRUE(provider.GetKeyCache().IsLoaded());
    provider.GetAllKeys();
    // The first GetAllKeys asked the provider and made the cache loaded; the second was answered
    // from the cache.
    EXPECT_EQ(1, provider.allKeysCalls);

    KeyList without = provider.GetAllKeysWithoutCert();
    // A drops out because it has a certificate; B and C keep the order in which the provider lists
    // them.
    ASSERT_EQ(2u, without.size());
    EXPECT_EQ(L"B", without[0]->GetName());
    EXPECT_EQ(L"C", without[1]->GetName());

    const std::string hash = "hash-c";
    EXPECT_EQ(provider.keys[2],
              provider.GetKeyByPubKeyHash(qelstd::QELArray<unsigned char>(
                  qelstd::QELVector<unsigned char>(reinterpret_cast<const unsigned char*>(hash.data()), hash.size()))));
    // An empty hash matches no key and gives an empty pointer rather than the first key or an
    // error.
    EXPECT_FALSE(provider.GetKeyByPubKeyHash(qelstd::QELArray<unsigned char>()));

    provider.EraseKeyCache(provider.keys[0].get());
    EXPECT_EQ(2u, provider.GetKeyCache().GetKeys().size());
    // Erasing one key leaves the cache loaded with the remaining two, so the erased key is not
    // fetched again by the next full listing.
    EXPECT_TRUE(provider.GetKeyCache().IsLoaded());

    // Unlike the erasure of a single key, this also resets the loaded state and has the provider
    // invalidate its card data once.
    provider.EraseKeyCacheAndInvalidateCardData();
    EXPECT_TRUE(provider.GetKeyCache().GetKeys().empty());
    EXPECT_FALSE(provider.GetKeyCache().IsLoaded());
    EXPECT_EQ(1, provider.invalidations);
}

TEST(KeyCache, AssignmentDropsEmptyPointers) {
    TolvaneLib::IProvider::KeyCache cache;
    KeyList keys;
    keys.Add(std::make_shared<ScriptedKey>(L"A", 1));
    keys.Add(nullptr);
    keys.Add(std::make_shared<ScriptedKey>(L"B", 2));
    LibraryLog log(kDebug);
    cache = keys;
    // Three entries were added, one of them empty. After the assignment the list and the cache
    // both count 2, and the log line already speaks of 2.
    EXPECT_EQ(2u, keys.size());
    EXPECT_EQ(2u, cache.GetKeys().size());
    EXPECT_TRUE(cache.IsLoaded());
    EXPECT_TRUE(Contains(log.Lines(kDebug), L"Assigning 2 keys to cache."));
    EXPECT_TRUE(Contains(log.Lines(kDebug), L"After assign key cache has 2 keys and is considered LOADED!"));

    KeyList none;
    none.Add(nullptr);
    cache = none;
    // With only an empty pointer in the list nothing remains to cache, so the cache is treated
    // like that of a card without keys.
    EXPECT_FALSE(cache.IsLoaded());
}

TEST(KeyCache, BrokenKeyIsSkippedWithWarning) {
    TolvaneLib::IProvider::KeyCache cache;
    // Both keys have the same name and key spec, so while the first still answers, the second
    // would be taken for a duplicate.
    auto broken = std::make_shared<ScriptedKey>(L"X", 1);
    auto good = std::make_shared<ScriptedKey>(L"X", 1);
    cache.Add(broken);
    // Set only after the key is in the cache: the case under test is a key that stops answering
    // later, for example when its card is gone.
    broken->m_throwOnName = true;
    cache.Add(good);  // the broken key no longer answers: the good one is added
    // Opened after both Add calls, so the single warning counted below belongs to FindKey alone.
    LibraryLog log(kWarning);
    EXPECT_EQ(good, cache.FindKey(L"X", TolvaneLib::Sign));
    ASSERT_EQ(1u, log.Lines(kWarning).size());
    EXPECT_EQ(0u, log.Lines(kWarning)[0].find(L"WARN: Some problem occured with one of the key in cache."));
}

TEST(PrivateKey, KeySpecsAndNames) {
    using TolvaneLib::IPrivateKey;
    // Two specs match when they share a bit or are both zero: 1 and 3 share 1, 0x10 and 0x11 share
    // 0x10, 4 and 12 share 4, while 2 and 8 share nothing. Zero is no wildcard, since 0 and 1
    // don't match.
    const struct {
        int a, b;
        bool match;
    } pairs[] = {{1, 3, true}, {2, 8, false}, {0, 0, true}, {0, 1, false}, {0x10, 0x11, true}, {4, 12, true}};
    for (const auto& p : pairs)
        EXPECT_EQ(p.match, IPrivateKey::IsKeySpecMatche(static_cast<TolvaneLib::KeyFlags>(p.a),
                                                        static_cast<TolvaneLib::KeyFlags>(p.b)))
            << p.a << " " << p.b;

    // Bit 4 is stored as bit 1 and the other bits stay: 12 is 8+4 and becomes 8+1 = 9, 6 is 4+2
    // and becomes 1+2 = 3. In 5 the bit 1 is already set, so the result is 1.
    const struct { int in, stored; } specs[] = {{4, 1}, {12, 9}, {6, 3}, {5, 1}, {8, 8}, {0, 0}};
    for (const auto& s : specs) {
        ScriptedKey key(L"K", 0);
        key.SetKeySpec(static_cast<TolvaneLib::KeyFlags>(s.in));
        EXPECT_EQ(s.stored, key.GetKeySpec()) << s.in;
    }

    ScriptedKey full(TolvaneLib::Utils::MakeFullContainerName(L"Reader One", L"Key1"), 1);
    // The reader part of the full container name is cut off, and Equals compares with what is
    // left, case-sensitively, and with the key spec.
    EXPECT_EQ(L"Key1", full.GetName());
    EXPECT_TRUE(full.Equals(L"Key1", TolvaneLib::Sign));
    EXPECT_FALSE(full.Equals(L"key1", TolvaneLib::Sign));
    EXPECT_FALSE(full.Equals(L"Key1", TolvaneLib::SignDecrypt));
    EXPECT_FALSE(full.HasCert());
}

// --- Cards of the provider base

TEST(ProviderCards, BindingChoiceAndReaderName) {
    ScriptedProvider provider;
    // An empty reader name asks for the cards of all readers. R1 and R3 can also be asked for by
    // name; another name gives an empty list.
    provider.cards = [](const qelstd::QELBasicString<wchar_t>& reader) {
        if (reader.empty())
            return Cards({L"R1", L"R2"});
        return reader == L"R3" || reader == L"R1" ? Cards({reader}) : CardList();
    };
    // Two cards and a choice that takes the second.
    {
        // The first hook chooses the card. It moves the card out of the list, so ownership passes
        // to the provider; an empty pointer, as in the next block, means the user cancelled.
        ScopedDialogHooks hooks({[](CardList& cards) { return std::move(cards[1]); }, {}, {}, {}});
        provider.UseCard();
        ASSERT_TRUE(provider.GetUsedCard());
        EXPECT_EQ(L"R2", provider.GetReaderName());
    }
    // A bound valid card stays bound; an invalidated one makes the next
    // operation choose again (here: cancelled, 224, the binding unchanged).
    provider.GetUsedCard()->Invalidate();
    {
        ScopedDialogHooks hooks({[](CardList&) { return std::unique_ptr<CardIdentifier>(); }, {}, {}, {}});
        // Opening the certificate store needs a valid card, so the invalidated binding brings the
        // choice up again and the cancellation surfaces as an exception.
        const auto e = Caught([&] { provider.GetUserCertStore(); });
        EXPECT_EQ(224, e.GetErrorNumber());
        EXPECT_EQ(L"SmartCardReader selection canceled.", e.GetErrorMessage());
        // SetReaderName never fails: a cancelled choice is a warning.
        LibraryLog log(kWarning);
        provider.SetReaderName(L"R1");
        EXPECT_EQ(L"R1", provider.GetReaderName());
    }
    // A reader without a card keeps the binding; "" removes it.
    provider.SetReaderName(L"empty reader");
    EXPECT_EQ(L"R1", provider.GetReaderName());
    // An empty reader name stands for the reader of the bound card. The text comes from the
    // scripted provider; the card itself was built with the number "R1".
    EXPECT_EQ(L"number of R1", provider.GetCardNumber(L""));
    provider.SetReaderName(L"");
    EXPECT_EQ(nullptr, provider.GetUsedCard());
    EXPECT_EQ(L"", provider.GetReaderName());

    // SetCard takes the identifier over.
    std::unique_ptr<CardIdentifier> own = std::make_unique<NumberedCard>(L"Own", L"1", L"R9");
    provider.SetCard(own);
    // SetCard takes the pointer by reference and empties it, without a std::move at the call. The
    // caller can't use the identifier through its own pointer afterwards.
    EXPECT_FALSE(own);
    EXPECT_EQ(L"R9", provider.GetReaderName());
}

TEST(ProviderCards, DefaultChoiceIsTheFirstCard) {
    ScriptedProvider provider;
    provider.cards = [](const qelstd::QELBasicString<wchar_t>&) { return Cards({L"R1", L"R2"}); };
    LibraryLog log(kDebug);
    provider.UseCard();
    EXPECT_EQ(L"R1", provider.GetReaderName());
    EXPECT_TRUE(Contains(log.Lines(kDebug), L"Found cards: 2"));
}

// Without a GUI nobody can be asked: a signature goes on only when the
// options want no confirmation; an installed hook answers otherwise.
TEST(SignConfirmation, DefaultFollowsFlagBitZeroAndAHookAnswers) {
    // This is a reference into the process-wide options, so the old value has to be put back at
    // the end or later tests would run with changed flags. The checks are EXPECT, which lets the
    // test reach that last line after a failure.
    int& flags = TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_guiOpts;
    const int oldFlags = flags;
    flags = 0;
    EXPECT_TRUE(TolvaneLib::SignConfirmDialog());
    flags = TolvaneLib::GlobalOpts::SignDlg;
    EXPECT_FALSE(TolvaneLib::SignConfirmDialog());
    int asked = 0;
    // The hook counts its calls and agrees, so a true result with the SignDlg bit still set can
    // only come from the hook.
    TolvaneLib::SetSignConfirmHook([&] { return ++asked, true; });
    EXPECT_TRUE(TolvaneLib::SignConfirmDialog());
    EXPECT_EQ(1, asked);
    // Removing the hook brings the default back. It also has to happen before the test ends,
    // because the lambda refers to the local counter.
    TolvaneLib::SetSignConfirmHook(nullptr);
    EXPECT_FALSE(TolvaneLib::SignConfirmDialog());
    flags = oldFlags;
}

TEST(ProviderAlgorithms, ListsAskedInOrder) {
    ScriptedProvider provider;
    provider.keyAlgs = {TolvaneLib::AlgInfo("", "1.2.840.113549.1.1.1", 1024, 4096, TolvaneLib::AlgTypeKey)};
    provider.signAlgs = {TolvaneLib::ProviderPkcs11::RSA_PSS_AlgInfo};
    EXPECT_TRUE(provider.IsAlgorithmSupported("1.2.840.113549.1.1.1"));
    // The key algorithms already gave the answer, so the hash list was not fetched.
    EXPECT_EQ(0, provider.hashListCalls);
    EXPECT_TRUE(provider.IsAlgorithmSupported("1.2.840.113549.1.1.10"));
    // The OID is compared as a whole: this one is a prefix of both listed OIDs and still isn't
    // supported.
    EXPECT_FALSE(provider.IsAlgorithmSupported("1.2.840.113549.1.1"));

    std::vector<TolvaneLib::AlgInfo> found;
    // The result is true when nothing was found and false when the list was filled, so a caller
    // must not read true as a hit.
    EXPECT_TRUE(provider.FindOidInSupportedAlgorithms("1.9.9", found));
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(provider.FindOidInSupportedAlgorithms("1.2.840.113549.1.1.10", found));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("rsassaPss", found[0].m_name);

    EXPECT_FALSE(provider.IsEOPCardAndProvider());
}

// --- Card identifiers

TEST(CardIdentifier, TypeTestsAndCapacities) {
    // A capacity of -1 goes with cards that offer no such signature. "12345X71" passes the number
    // test, while "1234X671" has the same length and ending and fails, so the position of the
    // characters counts.
    const struct {
        const wchar_t* name;
        const wchar_t* number;
        bool byNumber, esign, starcos37, eop;
        int rsa2048, rsa4096, ecc;
    } cards[] = {
        {L"Plain card", L"12345X71", true, true, false, false, 2, 2, -1},
        {L"Plain card", L"1234567", false, false, false, false, -1, -1, -1},
        {L"Plain card", L"12345", false, false, false, false, -1, -1, -1},
        {L"Plain card", L"1234X671", false, false, false, false, -1, -1, -1},
        {L"QEL Starcos 3 eSign", L"00000000", false, true, false, false, 2, 2, -1},
        {L"CARD ES", L"", false, true, false, false, 2, 2, -1},
        {L"QEL Starcos 3.7", L"", false, true, true, false, 4, 2, 4},
        {L"qel starcos 3.7", L"", false, true, true, false, 4, 2, 4},
        {L"eOP2v1 CZE", L"", false, false, false, true, -1, -1, -1},
        {L"Ordinary", L"00000001", false, false, false, false, -1, -1, -1},
    };
    for (const auto& c : cards) {
        SCOPED_TRACE(provider_tests::Utf8(std::wstring(c.name) + L" / " + c.number));
        NumberedCard card(c.name, c.number);
        EXPECT_EQ(c.byNumber, card.IsEsignByCardNum());
        // Either the number or the name is enough: the Starcos and "CARD ES" rows pass with
        // numbers that fail the number test.
        EXPECT_EQ(c.esign, card.IsESign());
        // The name is compared without regard to case, as the "qel starcos 3.7" row shows.
        EXPECT_EQ(c.starcos37, card.IsStarcos37());
        EXPECT_EQ(c.eop, card.IsEOP());
        // For Starcos 3.7 the RSA capacity depends on the key size, 4 at 2048 bits and 2 at 4096;
        // the other eSign rows give 2 for both and have no ECC capacity.
        EXPECT_EQ(c.rsa2048, card.GetRSA_ESignCapacity(2048));
        EXPECT_EQ(c.rsa4096, card.GetRSA_ESignCapacity(4096));
        EXPECT_EQ(c.ecc, card.GetECC_ESignCapacity());
    }
}

TEST(CardIdentifier, EqualityAndNumbers) {
    NumberedCard blankA(L"A", L"                "), blankB(L"B", L"                ");
    NumberedCard emptyA(L"A", L""), emptyB(L"B", L"");
    NumberedCard one(L"A", L"1");
    // Equality between identifiers goes by the card number: these two have different names and are
    // equal, while "1" and "" differ under the same name.
    EXPECT_TRUE(blankA.Equals(&blankB));
    EXPECT_TRUE(emptyA.Equals(&emptyB));
    EXPECT_FALSE(one.Equals(&emptyA));
    EXPECT_FALSE(one.Equals(nullptr));
    // The order here is reader, card name, provider, the reverse of the constructor's. All three
    // are strings, so the compiler won't notice a swap; the next check shows that it changes the
    // result.
    EXPECT_TRUE(one.Equals(L"Reader", L"A", L"Scripted provider"));
    EXPECT_FALSE(one.Equals(L"A", L"Reader", L"Scripted provider"));

    // An empty number is asked from the provider and kept.
    ScriptedProvider provider;
    CardIdentifier asked(L"Scripted provider", L"Card", L"R7");
    asked.SetProvider(&provider);
    EXPECT_EQ(L"number of R7", asked.GetCardNumber());
    EXPECT_TRUE(asked.IsValid());
    asked.Invalidate();
    EXPECT_FALSE(asked.IsValid());
    asked.Validate();
    EXPECT_TRUE(asked.IsValid());
}

TEST(CardIdentifier, FindSubstrIgnoresCase) {
    // "CA" is found at index 2, where the lower-case c meets the upper-case A. The result is
    // zero-based, with -1 for no match.
    EXPECT_EQ(2, TolvaneLib::Utils::FindSubstr(qelstd::QELBasicString<char>("abcABC"),
                                               qelstd::QELBasicString<char>("CA"), std::locale()));
    EXPECT_EQ(-1, TolvaneLib::Utils::FindSubstr(qelstd::QELBasicString<char>("abc"), qelstd::QELBasicString<char>("x"),
                                                std::locale()));
}

// --- Token-object handles

TEST(Pkcs11ObjectTracker, InvalidationAndMoves) {
    // Declared before the handles so that it is destroyed after them, since their destructors may
    // still unregister here.
    TolvaneLib::Pkcs11ObjectTracker tracker;
    auto first = std::make_unique<TolvaneLib::Pkcs11Object>(tracker, std::make_unique<QELCertMgrc::DataObject>());
    TolvaneLib::Pkcs11Object second(tracker, std::make_unique<QELCertMgrc::DataObject>());
    EXPECT_EQ(2u, tracker.GetCount());

    // A moved handle keeps the registration; destroying it unregisters.
    QELCertMgrc::Object* object = first->GetObject();
    auto moved = std::make_unique<TolvaneLib::Pkcs11Object>(std::move(*first));
    EXPECT_FALSE(first->IsValid());
    EXPECT_EQ(nullptr, first->GetObject());
    EXPECT_TRUE(moved->IsValid());
    EXPECT_EQ(object, moved->GetObject());
    first.reset();
    // The moved-from handle no longer holds the registration, so its destruction leaves the count
    // at 2: the moved handle and second.
    EXPECT_EQ(2u, tracker.GetCount());
    moved.reset();
    EXPECT_EQ(1u, tracker.GetCount());

    // After the invalidation the handles keep their objects and their
    // destructors leave the tracker alone.
    auto third = std::make_unique<TolvaneLib::Pkcs11Object>(tracker, std::make_unique<QELCertMgrc::DataObject>());
    auto movedLater = std::make_unique<TolvaneLib::Pkcs11Object>(std::move(*third));
    tracker.InvalidateTrackedObjects();
    // Before this call second and movedLater were registered; the tracker lets go of both at once.
    EXPECT_EQ(0u, tracker.GetCount());
    EXPECT_FALSE(second.IsValid());
    EXPECT_FALSE(movedLater->IsValid());
    // Invalid doesn't mean empty here: an invalidated handle still owns its object, whereas a
    // moved-from one returns null.
    EXPECT_NE(nullptr, movedLater->GetObject());
    movedLater.reset();
    third.reset();
    EXPECT_EQ(0u, tracker.GetCount());
}

// --- OidToDER

TEST(OidToDER, AgainstOpensslAsn1Generation) {
    tolvane_testing::TempDir dir;
    // The last OID covers the long forms: 2.999 is folded into 2*40+999 = 1079, which needs two
    // bytes (0x88 0x37), and its final number doesn't fit in 32 bits.
    for (const char* oid : {"1.2.840.10045.3.1.7", "1.3.132.0.34", "2.16.840.1.101.3.4.3.1", "1.2.840.113549.1.1.10",
                            "2.999.1234567890123"}) {
        SCOPED_TRACE(oid);
        const std::string out = dir.File("oid.der");
        const auto result =
            tolvane_testing::Run({"openssl", "asn1parse", "-genstr", std::string("OID:") + oid, "-noout", "-out", out});
        // ASSERT ends the test here, because without a successful run there is no output to
        // compare with.
        ASSERT_EQ(0, result.exitCode) << result.err;
        const std::string expected = tolvane_testing::ReadFile(out);
        const std::vector<unsigned char> der = TolvaneLib::OidToDER(oid);
        EXPECT_EQ(expected, std::string(der.begin(), der.end()));
    }
    const std::vector<unsigned char> p256 = TolvaneLib::OidToDER("1.2.840.10045.3.1.7");
    // Tag 06, length 8, then 1*40+2 = 42 = 0x2A. 840 is 6*128+72, giving 86 48, and 10045 is
    // 78*128+61, giving CE 3D; 3, 1 and 7 take one byte each.
    EXPECT_EQ((std::vector<unsigned char>{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}), p256);
    // Bad input gives an empty vector, not an exception: letters, an algorithm name, nothing at
    // all, a single number, and a first number above 2.
    for (const char* bad : {"abc", "sha256", "", "1", "3.1"})
        EXPECT_TRUE(TolvaneLib::OidToDER(bad).empty()) << bad;
    EXPECT_TRUE(TolvaneLib::OidToDER(nullptr).empty());
}
