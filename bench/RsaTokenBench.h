/*
 * Generates the requested keys on a fresh token, picks that token's card from the provider's list,
 * and opens a second session through the same module's function table. Provider calls and raw
 * PKCS#11 calls thus reach the same keys. A failed check ends the process, so a constructed object
 * holds a card and an open session.
 */
#pragma once
// A SoftHSM2 token with RSA-2048 key pairs "key-0" ... (CKA_ID 01, 02, ...)
// bound to a PKCS#11 provider, and a session of its own on the same slot
// for the peer's calls straight on the module: the set-up the key benchmarks
// share.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"

namespace bench {

inline void RequireStep(bool ok, const char* benchmark, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s benchmark: %s failed\n", benchmark, what);
        std::abort();
    }
}

struct RsaTokenBench {
    // Members are destroyed in reverse order, so the provider goes before the manager it was built
    // with, and the token goes last.
    tolvane_testing::SoftHsmToken token{"bench", "1234", "5678"};
    QELCertMgrc::PKCS11ModuleManager manager;
    std::unique_ptr<TolvaneLib::ProviderPkcs11> provider;
    std::unique_ptr<TolvaneLib::CardIdentifier> card;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = 0;

    RsaTokenBench(int keys, const char* benchmark) {
        for (int i = 0; i < keys; ++i) {
            char id[8];
            // The ID is two hex digits counted from one: key-0 gets 01, key-9 gets 0a.
            std::snprintf(id, sizeof id, "%02x", i + 1);
            token.GenerateKeyPair("rsa:2048", id, "key-" + std::to_string(i));
        }
        provider = std::make_unique<TolvaneLib::ProviderPkcs11>(
            manager, TolvaneLib::Utils::MultiByte2QELStringW(tolvane_testing::SoftHsmToken::ModulePath(), 0, "UTF-8"));
        for (auto& listed : provider->GetCards(L""))
            if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*listed).GetTokenLabel() == L"bench")
                card = std::move(listed);
        RequireStep(card != nullptr, benchmark, "finding the token");
        provider->UseCard(card.get());
        functions = provider->GetModule().GetFunctions();
        const CK_SLOT_ID slot = static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetSlotId();
        // Read-only session with no login here; PKCS#11 shares login state between an
        // application's sessions on one token.
        RequireStep(functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK, benchmark,
                    "C_OpenSession");
    }
    ~RsaTokenBench() {
        // Runs while the provider and card members still exist.
        functions->C_CloseSession(session);
        provider->RemoveCard();
    }
    RsaTokenBench(const RsaTokenBench&) = delete;
    RsaTokenBench& operator=(const RsaTokenBench&) = delete;
};

}  // namespace bench
