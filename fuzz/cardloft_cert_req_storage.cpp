// requires: QELCertMgrcExtensions tolvane_testing
// The request storage's key lookup over a stored request from the card: an
// in-process test card in a reader/card pair, reached through the fuzz module
// of fuzz/p11/ as the card-management product's module hands out its pairs.
// The card's one container holds two RSA key pairs and a stored certificate
// request whose content is the input, so that every input is parsed as a PEM
// PKCS#10 request and its modulus compared. Checked on every input:
// - GetCorrespondingKey raises only the access layer's exceptions;
// - the pair is unlocked and the card closed afterwards.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "fuzz_check.h"
#include "qelstd/QELException.h"
#include "tolvane_testing/cards/TestCard.h"

extern "C" void FuzzP11_SetScript(const uint8_t* script, size_t size);
extern "C" void FuzzP11_SetCardloftPair(void* pair, void (*lock)(void*));

namespace {

using fuzz_check::Check;

struct World {
    World() {
        store->cardNumber = "0000000000000000TOLVANEFUZZCARD00";
        store->cardNumber.resize(32);
        auto owned = std::make_unique<tolvane_testing::TestCard>(Cardloft::Core::CardTypeStarcos37, &pair, store);
        owned->SetRecording(false);
        testCard = owned.get();
        Cardloft::Core::CardContainerRecord* container = nullptr;
        Check(testCard->CreateContainer(L"Fuzz", 0, Cardloft::Core::CardObjectType{}, &container, false) == 0);
        const unsigned int containerId = container->m_attr.GetObjectId();
        for (int i = 0; i < 2; ++i) {
            EVP_PKEY* key = EVP_RSA_gen(1024);
            Check(key != nullptr);
            testCard->AddKeyPair(containerId, key);  // the store owns the key
        }
        const unsigned char seed[] = "seed";
        Cardloft::Core::CardFileStorage request(seed, sizeof seed);
        Cardloft::Core::CardFileStorageRecord* record = nullptr;
        Check(testCard->CreateCertificateRequest(&request, container, &record) == 0);
        pair.SetCard(std::move(owned), Cardloft::Core::CardTypeStarcos37);
        FuzzP11_SetScript(nullptr, 0);
        FuzzP11_SetCardloftPair(&pair, [](void* p) { static_cast<Cardloft::Core::ReaderCardPair*>(p)->Lock(); });
        const std::string path = FUZZ_P11_MODULE_PATH;
        module = std::make_unique<QELCertMgrc::PKCS11Module>(qelstd::QELBasicString<wchar_t>(path.begin(), path.end()));
        module->Initialize();
        for (const std::shared_ptr<QELCertMgrc::Reader>& each : module->GetReaders(true, false))
            reader = each.get();
        card = std::make_unique<QELCertMgrc::Card>(reader, false, nullptr, nullptr);
        storage = std::make_unique<QELCertMgrc::Extensions::Starcos::CertReqStorage>(card.get());
    }

    Cardloft::Core::ReaderCardPair pair;
    std::shared_ptr<tolvane_testing::TestCardStore> store = std::make_shared<tolvane_testing::TestCardStore>();
    tolvane_testing::TestCard* testCard = nullptr;
    std::unique_ptr<QELCertMgrc::PKCS11Module> module;
    QELCertMgrc::Reader* reader = nullptr;
    std::unique_ptr<QELCertMgrc::Card> card;
    std::unique_ptr<QELCertMgrc::Extensions::Starcos::CertReqStorage> storage;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();  // kept to the end: the module stays loaded
    // The stored request's content is the input; the card reads it afresh.
    for (Cardloft::Core::CardFileStorageRecord& record : world->store->fileStorages) {
        record.m_fileStorage = std::make_unique<Cardloft::Core::CardFileStorage>(data, static_cast<unsigned int>(size));
        record.m_size = static_cast<uint32_t>(size);
    }
    world->pair.Lock();
    world->pair.InvalidateCardData();
    world->pair.Unlock();

    try {
        const auto requests = world->storage->GetFileList(false);
        Check(requests.GetSize() == 1);
        std::unique_ptr<QELCertMgrc::PublicKey> key(world->storage->GetCorrespondingKey(requests[0]));
    } catch (const qelstd::QELException&) {
    }
    Check(world->pair.GetLockCount() == 0);
    Check(world->testCard->OpenCount() == 0);
    return 0;
}
