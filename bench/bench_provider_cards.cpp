// requires: TolvaneLib tolvane_testing
// Listing the cards of a PKCS#11 provider and binding the one found
// (GetCards plus UseCard, and RemoveCard to close the session again)
// against the module's own calls that list the tokens and open a session on
// one (C_GetSlotList, C_GetSlotInfo and C_GetTokenInfo of every token,
// C_OpenSession, C_CloseSession), on the same SoftHSM2 token in the same
// run: the goal is a ratio of at most 1.1.
// Each iteration does both sides, in alternating order; the counters give
// the mean time of each side and their ratio (provider / direct).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
    tolvane_testing::SoftHsmToken token{"bench", "1234", "5678"};
    QELCertMgrc::PKCS11ModuleManager manager;
    std::unique_ptr<TolvaneLib::ProviderPkcs11> provider;
    CK_FUNCTION_LIST_PTR functions = nullptr;

    Fixture() {
        provider = std::make_unique<TolvaneLib::ProviderPkcs11>(
            manager, TolvaneLib::Utils::MultiByte2QELStringW(tolvane_testing::SoftHsmToken::ModulePath(), 0, "UTF-8"));
        functions = provider->GetModule().GetFunctions();
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// The provider's road: the present cards, the one with the label bound
// (a read-write session), then released.
void ProviderSide(Fixture& f) {
    TolvaneLib::CardList cards = f.provider->GetCards(L"");
    for (auto& card : cards) {
        if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetTokenLabel() != L"bench")
            continue;
        f.provider->UseCard(card.get());
        f.provider->RemoveCard();
        return;
    }
    std::abort();
}

// The module's own calls for the same answer: the slots with a token, the
// reader and token information of each (a card list names the reader and
// the token of every card, as GetCards does), then a read-write session on
// the token with the label, closed again.
void DirectSide(Fixture& f) {
    CK_ULONG count = 0;
    if (f.functions->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK)
        std::abort();
    std::vector<CK_SLOT_ID> slots(count);
    if (f.functions->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
        std::abort();
    const std::string label = "bench";
    CK_SLOT_ID chosen = 0;
    bool found = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_INFO slotInfo;
        CK_TOKEN_INFO info;
        if (f.functions->C_GetSlotInfo(slots[i], &slotInfo) != CKR_OK ||
            f.functions->C_GetTokenInfo(slots[i], &info) != CKR_OK)
            continue;
        if (!found && std::string(reinterpret_cast<const char*>(info.label), label.size()) == label &&
            info.label[label.size()] == ' ') {
            chosen = slots[i];
            found = true;
        }
    }
    if (!found)
        std::abort();
    CK_SESSION_HANDLE session = 0;
    if (f.functions->C_OpenSession(chosen, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        std::abort();
    f.functions->C_CloseSession(session);
}

void BM_CardsAndBinding(benchmark::State& state) {
    Fixture& f = TheFixture();
    Clock::duration providerTime{}, directTime{};
    bool providerFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool runProvider = (side == 0) == providerFirst;
            const Clock::time_point start = Clock::now();
            if (runProvider)
                ProviderSide(f);
            else
                DirectSide(f);
            (runProvider ? providerTime : directTime) += Clock::now() - start;
        }
        providerFirst = !providerFirst;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double providerNs = std::chrono::duration<double, std::nano>(providerTime).count() / iterations;
    const double directNs = std::chrono::duration<double, std::nano>(directTime).count() / iterations;
    state.counters["provider_ns"] = providerNs;
    state.counters["direct_ns"] = directNs;
    state.counters["ratio"] = providerNs / directNs;
}

}  // namespace

BENCHMARK(BM_CardsAndBinding);
