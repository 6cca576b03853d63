// requires: QELCertMgrcExtensions tolvane_testing
// The card information extension and the PIN expiry over card information
// that comes from the card: an in-process test card in a reader/card pair,
// reached through the fuzz module of fuzz/p11/ as the card-management
// product's module hands out its pairs. The input is written over the
// card's information (PIN information, last-change text, lengths, policy
// records, client texts) every time the card reads it. Checked on every
// input:
// - Reload, ForcePinChange and IsPINExpired raise only the access layer's
//   exceptions;
// - the user PIN's second length is never below its minimum length;
// - the pair is unlocked afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/CardInfo.h"
#include "QELCertMgrcExtensions/PINUtils.h"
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
        pair.SetCard(std::move(owned), Cardloft::Core::CardTypeStarcos37);
        FuzzP11_SetScript(nullptr, 0);
        FuzzP11_SetCardloftPair(&pair, [](void* p) { static_cast<Cardloft::Core::ReaderCardPair*>(p)->Lock(); });
        const std::string path = FUZZ_P11_MODULE_PATH;
        module = std::make_unique<QELCertMgrc::PKCS11Module>(qelstd::QELBasicString<wchar_t>(path.begin(), path.end()));
        module->Initialize();
        for (const std::shared_ptr<QELCertMgrc::Reader>& each : module->GetReaders(true, false))
            reader = each.get();
        card = std::make_unique<QELCertMgrc::Card>(reader, false, nullptr, nullptr);
        pins = std::make_unique<QELCertMgrc::Extensions::Starcos::PINUtils>(reader);
    }

    Cardloft::Core::ReaderCardPair pair;
    std::shared_ptr<tolvane_testing::TestCardStore> store = std::make_shared<tolvane_testing::TestCardStore>();
    std::unique_ptr<QELCertMgrc::PKCS11Module> module;
    QELCertMgrc::Reader* reader = nullptr;
    std::unique_ptr<QELCertMgrc::Card> card;
    std::unique_ptr<QELCertMgrc::Extensions::Starcos::PINUtils> pins;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();  // kept to the end: the module stays loaded
    const size_t used = size < sizeof(Cardloft::Core::CardInfo) ? size : sizeof(Cardloft::Core::CardInfo);
    world->store->infoBytes.assign(1, {0, std::vector<unsigned char>(data, data + used)});
    world->pair.Lock();
    world->pair.InvalidateCardData();
    world->pair.Unlock();

    using QELCertMgrc::Extensions::Starcos::CardInfo;
    try {
        CardInfo* info = world->card->GetCachedExtension<CardInfo>();
        if (info)
            info->Reload(false);
        else
            info = world->card->ConstructExtension<CardInfo>();
        Check(info != nullptr);
        Check(info->m_pins[0].m_secondLength >= info->m_pins[0].m_minLength);
        (void)info->ForcePinChange();
    } catch (const qelstd::QELException&) {
    }
    try {
        (void)world->pins->IsPINExpired(QELCertMgrc::Extensions::PINUtils::UserPIN);
    } catch (const qelstd::QELException&) {
    }
    Check(world->pair.GetLockCount() == 0);
    return 0;
}
