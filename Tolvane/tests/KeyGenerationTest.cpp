// Key generation through the provider base with automatic deletion: the
// main road on a SoftHSM2 token that is full twice (pkcs11-tool signs with
// the key, openssl verifies under the public key pkcs11-tool reads back),
// and the retry and eSign-slot rules on a provider whose generation, slot
// count, cards and keys a test scripts; the root-certificate import's one
// retry and the clean-ups of expired certificates. The deletion entry is a test double
// that records its arguments, destroys objects and answers a count.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Caught.h"
#include "KeySupport.h"
#include "ProviderSupport.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Objects.h"
#include "Tolvane/AutomaticDeletion.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/common/Requirements.h"

using namespace key_tests;
using provider_tests::ScriptedKey;
using provider_tests::ScriptedProvider;
using tolvane_tests::Caught;
using TolvaneLib::AutomaticDeletionRequest;
using TolvaneLib::IPrivateKey;
using TolvaneLib::IProvider;

namespace {

const bool kNeeds = tolvane_testing::RequireBeforeTests(KeyTestNeeds());

// A provider whose generation hooks fail with 229 `full` times before they
// make a key, whose free-slot count is `freeSlots` (none: "not supported",
// 210), and whose one card has the name `cardName`.
class GeneratingProvider : public ScriptedProvider {
public:
    GeneratingProvider() {
        cards = [this](const qelstd::QELBasicString<wchar_t>&) {
            TolvaneLib::CardList list;
            list.Add(std::make_unique<TolvaneLib::CardIdentifier>(m_name, cardName, L"Reader 1"));
            return list;
        };
    }

    TolvaneLib::KeyPtr GenerateKeyRSA(int keySpec, int keySize, const qelstd::QELBasicString<wchar_t>& name,
                                      unsigned int, void*) override {
        hookSpecs.push_back(keySpec);
        return Make(name, IPrivateKey::RSA, keySize);
    }
    TolvaneLib::KeyPtr GenerateKeyECC(int keySpec, const qelstd::QELBasicString<char>&,
                                      const qelstd::QELBasicString<wchar_t>& name, unsigned int, void*) override {
        hookSpecs.push_back(keySpec);
        return Make(name, IPrivateKey::ECC, 0);
    }
    // Imports fail like the generation; RSA keys import as nothing.
    TolvaneLib::KeyPtr ImportECCKey(ec_key_st*, int, const qelstd::QELBasicString<wchar_t>& name,
                                    unsigned int) override {
        ++imports;
        return Make(name, IPrivateKey::ECC, 0);
    }
    bool IsCardloft() override { return cardloft; }
    using IProvider::GenerateKeyECC;
    using IProvider::GenerateKeyRSA;
    using IProvider::ImportRootCertificate;
    using IProvider::IsEsignKey;

    int full = 0;
    bool cardloft = true;
    std::wstring cardName = L"Plain card";
    std::optional<std::pair<int, int>> freeSlots;
    std::vector<int> hookSpecs;
    int slotQueries = 0;
    int imports = 0;

protected:
    void GetFreeESignSlotsImpl(IPrivateKey::KeyType, int* free, int* count) override {
        ++slotQueries;
        if (!freeSlots)
            TolvaneLib::TolvaneException::Throw(210, L"not supported", 0);
        *free = freeSlots->first;
        *count = freeSlots->second;
    }

private:
    TolvaneLib::KeyPtr Make(const qelstd::QELBasicString<wchar_t>& name, IPrivateKey::KeyGenerateAlgorithms alg,
                            int size) {
        if (full > 0) {
            --full;
            throw TolvaneLib::TolvaneException(229, L"card full", 0);
        }
        auto key = std::make_shared<ScriptedKey>(std::wstring(name.c_str()), 0);
        key->m_alg = alg;
        key->m_size = size;
        return key;
    }
};

std::shared_ptr<ScriptedKey> ESignKey(IPrivateKey::KeyGenerateAlgorithms alg, int size, bool esign = true) {
    auto key = std::make_shared<ScriptedKey>(L"old " + std::to_wstring(size), 0x8);
    key->m_esign = esign;
    key->m_alg = alg;
    key->m_size = size;
    return key;
}

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& part) {
    for (const auto& line : lines)
        if (line.find(part) != std::wstring::npos)
            return true;
    return false;
}

class KeyGenerationTest : public KeysTest {};

}  // namespace

// The main road: RSA 2048 with flags 1 on a token that is full twice. Each
// deletion (operation 1, the caller's parent, not "one is enough") destroys
// one old key pair; the third attempt makes the key, which is cached once
// and signs on the token (pkcs11-tool) verifiably under the public key that
// pkcs11-tool reads back (openssl pkeyutl).
TEST_F(KeyGenerationTest, MainRoadOnATokenFullTwice) {
    ProviderPkcs11& p = Load();
    token->GenerateKeyPair("EC:prime256v1", "0a", "old one");
    token->GenerateKeyPair("EC:prime256v1", "0b", "old two");
    DeletionDouble deletion;
    deletion.answers = {1, 1};
    std::vector<std::string> destroyed;
    deletion.onDelete = [&] {
        // The double deletes the first old pair it finds, through the
        // provider's own session (logged in for it).
        QELCertMgrc::Card& card = p.GetCurrentCard();
        for (const char* label : {"old one", "old two"}) {
            const QELCertMgrc::WStringAttribute byLabel(CKA_LABEL, Wide(label));
            auto found = card.m_session.FindObjects(qelstd::QELVector<const QELCertMgrc::AttributeBase*>{&byLabel});
            if (found.empty())
                continue;
            card.Login(QELCertMgrc::UserType::User);
            for (auto& object :
                 card.m_session.FindObjects(qelstd::QELVector<const QELCertMgrc::AttributeBase*>{&byLabel}))
                card.DestroyObject(object.get());
            card.Logout();
            destroyed.push_back(label);
            return;
        }
    };
    control->Configure("inject C_GenerateKeyPair 0x31 2");
    int parent = 0;
    tolvane_testing::LibraryLog log(5);

    KeyPtr key = p.GenerateKeyRSA(2048, L"main road", 0x1, &parent);

    ASSERT_TRUE(key);
    EXPECT_EQ(3u, control->Calls("C_GenerateKeyPair").size());
    ASSERT_EQ(2u, deletion.requests.size());
    for (const AutomaticDeletionRequest& request : deletion.requests) {
        EXPECT_EQ(AutomaticDeletionRequest::BeforeGeneration, request.operation);
        EXPECT_EQ(&parent, request.parent);
        EXPECT_FALSE(request.once);
        EXPECT_EQ(p.m_name, request.providerName);
        EXPECT_EQ(p.GetReaderName(), request.readerName);
    }
    // The PKCS#11 provider's expired root certificates are not the base's
    // business: nothing happens.
    p.DeleteExpiredRootCerts();
    EXPECT_EQ((std::vector<std::string>{"old one", "old two"}), destroyed);
    EXPECT_TRUE(Contains(log.Lines(5), L"Calling key generation again."));
    EXPECT_TRUE(Contains(log.Lines(4), L"RSA key with name: main road, size: 2048, keyFlags: 1 was generated"));

    ASSERT_EQ(1u, p.GetKeyCache().GetKeys().size());
    EXPECT_EQ(key, p.GetKeyCache().GetKeys()[0]);
    EXPECT_EQ(1, static_cast<int>(key->GetKeySpec()));
    // On the token: the new pair only.
    const std::vector<ToolObject> objects = ToolObjects(*token);
    EXPECT_EQ(2u, objects.size());
    EXPECT_EQ(2u, WithId(objects, IdHex(key)).size());

    tolvane_testing::TempDir dir;
    tolvane_testing::WriteFile(dir.File("data"), "the document");
    Openssl({"dgst", "-sha256", "-binary", "-out", dir.File("digest"), dir.File("data")});
    const tolvane_testing::ProcessResult signed_ =
        token->Tool({"--login", "--pin", token->UserPin(), "--sign", "--id", IdHex(key), "--mechanism",
                     "SHA256-RSA-PKCS", "--input-file", dir.File("data"), "--output-file", dir.File("sig")});
    ASSERT_EQ(0, signed_.exitCode) << signed_.err;
    const tolvane_testing::ProcessResult read =
        token->Tool({"--read-object", "--type", "pubkey", "--id", IdHex(key), "--output-file", dir.File("pub.der")});
    ASSERT_EQ(0, read.exitCode) << read.err;
    const std::string out =
        Openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir.File("pub.der"), "-in",
                 dir.File("digest"), "-sigfile", dir.File("sig"), "-pkeyopt", "digest:sha256"});
    EXPECT_NE(std::string::npos, out.find("Signature Verified Successfully")) << out;
}

// A full token's 229 carries the module's return value as its system error:
// CKR_DEVICE_MEMORY, and on Gemalto's module the return value of the card
// error it stands for.
TEST_F(KeyGenerationTest, FullTokenReportsTheReturnValue) {
    const struct {
        const char* identity;
        const char* inject;
        int systemError;
    } cases[] = {
        {"description Some token", "inject C_GenerateKeyPair 0x31", 0x31},
        {"description Gemalto PKCS11", "inject C_GenerateKeyPair 0x6", 0x6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        control->Configure(std::string("reset;") + c.identity + ";" + c.inject);
        ProviderPkcs11& p = Load();
        DeletionDouble deletion;
        deletion.answers = {0};
        const TolvaneLib::TolvaneException e = Caught([&] { p.GenerateKeyRSA(2048, L"k", 0x1, nullptr); });
        EXPECT_EQ(229, e.GetErrorNumber());
        EXPECT_EQ(c.systemError, e.GetSystemError());
        // The next identity needs the module loaded again.
        p.RemoveCard();
        card.reset();
        provider.reset();
        manager.reset();
    }
}

// The retry rules: a deletion that removes nothing ends the chain with the
// 229 after "Deleted 0"; a profile without deletion (-1) counts as nothing
// deleted; other failures are not retried; the ECC road is the same.
TEST(KeyGenerationRules, RetriesAfterDeletion) {
    DeletionDouble deletion;
    {
        GeneratingProvider provider;
        provider.full = 1;
        deletion.answers = {0};
        tolvane_testing::LibraryLog log(5);
        EXPECT_EQ(229, Caught([&] { provider.GenerateKeyRSA(2048, L"k", 0x1, nullptr); }).GetErrorNumber());
        EXPECT_EQ(1u, deletion.requests.size());
        EXPECT_TRUE(Contains(log.Lines(5), L"Deleted 0 objects from card"));
        EXPECT_FALSE(Contains(log.Lines(5), L"Calling key generation again."));
        EXPECT_TRUE(provider.GetKeyCache().GetKeys().empty());
    }
    {
        GeneratingProvider provider;
        provider.full = 3;
        deletion.requests.clear();
        deletion.answers = {2, 1, -1};
        EXPECT_EQ(229,
                  Caught([&] { provider.GenerateKeyECC("1.2.840.10045.3.1.7", L"k", 0x3, nullptr); }).GetErrorNumber());
        EXPECT_EQ(3u, deletion.requests.size());
        EXPECT_TRUE(provider.GetKeyCache().GetKeys().empty());
    }
    {
        GeneratingProvider provider;
        provider.full = 2;
        deletion.requests.clear();
        deletion.answers = {5, 5};
        TolvaneLib::KeyPtr key = provider.GenerateKeyECC("1.2.840.10045.3.1.7", L"k", 0x3, nullptr);
        ASSERT_TRUE(key);
        EXPECT_EQ(2u, deletion.requests.size());
        EXPECT_EQ(3, static_cast<int>(key->GetKeySpec()));
        EXPECT_EQ(1u, provider.GetKeyCache().GetKeys().size());
        // The hook receives the converted key spec (the flags themselves).
        EXPECT_EQ((std::vector<int>{3, 3, 3}), provider.hookSpecs);
    }
    // The base's hooks on a provider that does not override them.
    struct Plain : ScriptedProvider {
        using IProvider::GenerateKeyECC;
        using IProvider::GenerateKeyRSA;
    } plain;
    deletion.requests.clear();
    EXPECT_EQ(L"Calling wrong of GenerateKeyRSA.",
              std::wstring(Caught([&] { plain.GenerateKeyRSA(2048, L"k", 0x1, nullptr); }).GetErrorMessage().c_str()));
    EXPECT_EQ(101, Caught([&] { plain.GenerateKeyECC("1.3.132.0.34", L"k", 0x1, nullptr); }).GetErrorNumber());
    EXPECT_TRUE(deletion.requests.empty());
}

// eSign keys: on an eSign card of the card-management product's provider
// whose slots are used up, the deletion runs before the generation ("one is
// enough") and a 229 afterwards is not retried; elsewhere nothing is
// deleted before; an eSign key on an eSign card is never retried after 229.
TEST(KeyGenerationRules, ESignRequests) {
    DeletionDouble deletion;
    deletion.answers = {1, 1, 1};
    const struct {
        const char* what;
        bool cardloft;
        const wchar_t* card;
        unsigned int flags;
        int full;
        bool deletedBefore;
        size_t requests;
        int error;  // 0: a key
    } rows[] = {
        {"full eSign card, then 229", true, L"Starcos eS card", 0x8, 1, true, 1, 229},
        {"full eSign card, generation works", true, L"Starcos eS card", 0x4, 0, true, 1, 0},
        {"eSign key on a non-eSign card", true, L"Plain card", 0x8, 1, false, 1, 0},
        {"other provider, eSign card", false, L"Starcos eS card", 0x8, 1, false, 0, 229},
        {"no eSign bits", true, L"Starcos eS card", 0x1, 1, false, 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GeneratingProvider provider;
        provider.cardloft = row.cardloft;
        provider.cardName = row.card;
        provider.freeSlots = std::make_pair(0, 2);
        provider.full = row.full;
        deletion.requests.clear();
        deletion.answers = {1, 1};
        int error = 0;
        try {
            provider.GenerateKeyRSA(2048, L"k", row.flags, nullptr);
        } catch (const TolvaneLib::TolvaneException& e) {
            error = e.GetErrorNumber();
        }
        EXPECT_EQ(row.error, error);
        ASSERT_EQ(row.requests, deletion.requests.size());
        if (row.requests > 0) {
            EXPECT_EQ(row.deletedBefore, deletion.requests[0].once);
        }
        EXPECT_EQ(row.deletedBefore, provider.slotQueries > 0);
    }
}

// The free-slot count when the provider cannot count (210): the card's
// capacities (a Starcos 3.7 has four slots below 4096 bits, other eSign
// cards two, ECC only on a Starcos 3.7), the eSign keys of the kind on the
// card counted against them; without a card 207.
TEST(KeyGenerationRules, ESignSlotAccounting) {
    using Alg = IPrivateKey::KeyGenerateAlgorithms;
    const Alg rsa = IPrivateKey::RSA, ecc = IPrivateKey::ECC;
    const struct {
        const char* what;
        const wchar_t* card;
        std::vector<std::shared_ptr<ScriptedKey>> keys;
        Alg alg;
        int size;
        int slotCount;
        bool full;
    } rows[] = {
        {"Starcos 3.7, four small RSA keys",
         L"Starcos 3.7 card",
         {ESignKey(rsa, 2048), ESignKey(rsa, 1024), ESignKey(rsa, 2048), ESignKey(rsa, 2048)},
         rsa,
         2048,
         4,
         true},
        {"Starcos 3.7, three plus one not eSign",
         L"Starcos 3.7 card",
         {ESignKey(rsa, 2048), ESignKey(rsa, 2048), ESignKey(rsa, 2048), ESignKey(rsa, 2048, false)},
         rsa,
         2048,
         4,
         false},
        {"Starcos 3.7, 4096 bits: two slots",
         L"Starcos 3.7 card",
         {ESignKey(rsa, 4096), ESignKey(rsa, 3072)},
         rsa,
         4096,
         2,
         true},
        {"3072 counts only keys above 2048",
         L"eS card",
         {ESignKey(rsa, 2048), ESignKey(rsa, 4096)},
         rsa,
         3072,
         2,
         false},
        {"1024 counts keys of at most 1024",
         L"eS card",
         {ESignKey(rsa, 1024), ESignKey(rsa, 2048)},
         rsa,
         1024,
         2,
         false},
        {"1024, two small keys", L"eS card", {ESignKey(rsa, 1024), ESignKey(rsa, 512)}, rsa, 1024, 2, true},
        {"ECC on another eSign card: never full",
         L"eS card",
         {ESignKey(ecc, 0), ESignKey(ecc, 0), ESignKey(ecc, 0)},
         ecc,
         0,
         -1,
         false},
        {"ECC on a Starcos 3.7",
         L"Starcos 3.7 card",
         {ESignKey(ecc, 0), ESignKey(ecc, 0), ESignKey(ecc, 0), ESignKey(ecc, 0), ESignKey(rsa, 2048)},
         ecc,
         0,
         4,
         true},
        {"RSA keys do not fill ECC slots",
         L"Starcos 3.7 card",
         {ESignKey(rsa, 2048), ESignKey(rsa, 2048), ESignKey(rsa, 2048), ESignKey(rsa, 2048)},
         ecc,
         0,
         4,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GeneratingProvider provider;
        provider.cardName = row.card;
        provider.keys = row.keys;
        provider.UseCard();
        int free = -1, count = -1;
        provider.GetFreeESignSlots(IProvider::ConvertKeyType(row.alg, row.size), row.size, &free, &count);
        EXPECT_EQ(-1, free);
        EXPECT_EQ(row.slotCount, count);
        EXPECT_EQ(row.full, provider.HaveFullEsignStorage(row.alg, row.size));
        EXPECT_EQ(row.full, provider.ShouldStartAutoDelete(0x8, row.alg, row.size));
        EXPECT_FALSE(provider.ShouldStartAutoDelete(0x1, row.alg, row.size));
    }

    // The provider's own count stands when it has one.
    GeneratingProvider counting;
    counting.freeSlots = std::make_pair(1, 4);
    counting.keys = {ESignKey(rsa, 2048), ESignKey(rsa, 2048), ESignKey(rsa, 2048), ESignKey(rsa, 2048)};
    counting.cardName = L"Starcos 3.7 card";
    counting.UseCard();
    EXPECT_FALSE(counting.HaveFullEsignStorage(rsa, 2048));
    EXPECT_EQ(0, counting.allKeysCalls);

    // Without a card the capacities are unknown.
    GeneratingProvider cardless;
    cardless.cards = nullptr;
    int free = -1, count = -1;
    EXPECT_EQ(207,
              Caught([&] { cardless.GetFreeESignSlots(IPrivateKey::RSA_Any, 2048, &free, &count); }).GetErrorNumber());
    EXPECT_FALSE(cardless.IsEsignKey(0x8u));

    EXPECT_EQ(IPrivateKey::ECC_Any, IProvider::ConvertKeyType(ecc, 4096));
    EXPECT_EQ(IPrivateKey::RSA_4096, IProvider::ConvertKeyType(rsa, 4096));
    EXPECT_EQ(IPrivateKey::RSA_Any, IProvider::ConvertKeyType(rsa, 3072));
}

// A root-certificate import onto a full card is retried once after a
// deletion (operation 2) that removed something; the clean-ups of expired
// certificates check their arguments and stores before the stores delete.
TEST(KeyGenerationRules, RootImportAndCleanups) {
    struct Exposed : GeneratingProvider {
        using IProvider::ImportRootRetryingOnce;
    };
    DeletionDouble deletion;
    const struct {
        const char* what;
        std::vector<int> errors;  // what each attempt throws (0: it works)
        std::vector<int> answers;
        int attempts;
        size_t requests;
        int error;
    } rows[] = {
        {"works", {0}, {}, 1, 0, 0},
        {"full, one deleted", {229, 0}, {1}, 2, 1, 0},
        {"full, nothing deleted", {229}, {0}, 1, 1, 229},
        {"profile without deletion", {229}, {-1}, 1, 1, 229},
        {"full twice: one retry only", {229, 229}, {3}, 2, 1, 229},
        {"other failure", {205}, {1}, 1, 0, 205},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Exposed provider;
        deletion.requests.clear();
        deletion.answers = row.answers;
        int attempts = 0;
        int error = 0;
        try {
            provider.ImportRootRetryingOnce([&] {
                const int thrown = row.errors.at(static_cast<size_t>(attempts++));
                if (thrown)
                    throw TolvaneLib::TolvaneException(thrown, L"import failed", 0);
            });
        } catch (const TolvaneLib::TolvaneException& e) {
            error = e.GetErrorNumber();
        }
        EXPECT_EQ(row.error, error);
        EXPECT_EQ(row.attempts, attempts);
        ASSERT_EQ(row.requests, deletion.requests.size());
        for (const AutomaticDeletionRequest& request : deletion.requests) {
            EXPECT_EQ(AutomaticDeletionRequest::BeforeImport, request.operation);
            EXPECT_EQ(nullptr, request.parent);
            EXPECT_FALSE(request.once);
        }
    }

    // The clean-ups bind the card first; negative days are 102, a missing
    // store 101 (both logged); a root file that is no PEM is 102.
    GeneratingProvider provider;
    tolvane_testing::LibraryLog log(2);
    EXPECT_EQ(102, Caught([&] { provider.DeleteExpiredCerts(-1); }).GetErrorNumber());
    EXPECT_TRUE(provider.GetUsedCard());
    EXPECT_TRUE(Contains(log.Lines(2), L"IProvider::DeleteExpiredCerts daysAfterNotAfter < 0"));
    EXPECT_EQ(L"IProvider::DeleteExpiredCerts failed to GetUserCertStore for provider: [Scripted provider]",
              std::wstring(Caught([&] { provider.DeleteExpiredCerts(0); }).GetErrorMessage().c_str()));
    EXPECT_EQ(L"IProvider::DeleteContsWithExpiredCerts failed to GetUserCertStore for provider: [Scripted provider]",
              std::wstring(Caught([&] { provider.DeleteContsWithExpiredCerts(); }).GetErrorMessage().c_str()));
    provider.DeleteExpiredRootCerts();  // not "CardloftCSP": nothing
    provider.m_name = L"CardloftCSP";
    EXPECT_EQ(101, Caught([&] { provider.DeleteExpiredRootCerts(); }).GetErrorNumber());

    struct WithStores : GeneratingProvider {
        std::unique_ptr<TolvaneLib::ICertStore> GetUserCertStoreImpl() override {
            return std::make_unique<TolvaneLib::CertStoreMemory>();
        }
    } stored;
    stored.DeleteExpiredCerts(3);  // an empty store: nothing to delete
    EXPECT_EQ(102, Caught([&] { stored.ImportRootCertificate("-----BEGIN CMF-----"); }).GetErrorNumber());
}

// A key import onto a full card: the deletion (operation 2) and the whole
// import again while each deletion removes something; an eSign key on an
// eSign card is not retried.
TEST(KeyGenerationRules, ImportOnAFullCard) {
    DeletionDouble deletion;
    const qelssl::Owner<EVP_PKEY> key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    const struct {
        const char* what;
        const wchar_t* card;
        unsigned int flags;
        std::vector<int> answers;
        int imports;
        size_t requests;
        bool imported;
    } rows[] = {
        {"full twice", L"Plain card", 0x1, {1, 4}, 3, 2, true},
        {"deletion removes nothing", L"Plain card", 0x1, {0}, 1, 1, false},
        {"eSign key, eSign card", L"eS card", 0x8, {1, 1}, 1, 0, false},
        {"eSign key, other card", L"Plain card", 0x8, {1, 1}, 3, 2, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GeneratingProvider provider;
        provider.cardName = row.card;
        provider.full = 2;
        deletion.requests.clear();
        deletion.answers = row.answers;
        TolvaneLib::KeyPtr imported;
        int error = 0;
        try {
            imported = provider.ImportKey(key.get(), L"imported", row.flags);
        } catch (const TolvaneLib::TolvaneException& e) {
            error = e.GetErrorNumber();
        }
        EXPECT_EQ(row.imported ? 0 : 229, error);
        EXPECT_EQ(row.imports, provider.imports);
        ASSERT_EQ(row.requests, deletion.requests.size());
        for (const AutomaticDeletionRequest& request : deletion.requests) {
            EXPECT_EQ(AutomaticDeletionRequest::BeforeImport, request.operation);
            EXPECT_EQ(nullptr, request.parent);
            EXPECT_FALSE(request.once);
        }
        EXPECT_EQ(row.imported, static_cast<bool>(imported));
        EXPECT_EQ(row.imported ? 1u : 0u, provider.GetKeyCache().GetKeys().size());
        if (imported) {
            EXPECT_EQ(static_cast<int>(row.flags), static_cast<int>(imported->GetKeySpec()));
        }
    }
}
