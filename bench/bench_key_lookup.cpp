// requires: TolvaneLib tolvane_testing
// Finding a key by its label on a SoftHSM2 token with four RSA-2048 key
// pairs, against the module's own calls that give the same answer, on the
// same token in the same run. The goal is a ratio of at most 1.1.
//
// Ours: ProviderPkcs11::GetKey(label, SignDecrypt) on the bound card (the
// provider's own lookup, not the provider base's key cache): the
// search {CKO_PUBLIC_KEY, CKA_LABEL} (C_FindObjectsInit, C_FindObjects in
// batches of ten until one comes back empty, C_FindObjectsFinal), the found
// public key loaded (CKA_CLASS alone, then the other attributes of an RSA
// public key in two batched C_GetAttributeValue calls: lengths, values),
// its usage checked, and the key made: its two vendor attributes (CKA_ESIGN,
// CKA_QELAPP) asked for, the label and the hex ID taken.
// The peer: the same calls straight on the module, on a session of its own:
// the same search, the same three C_GetAttributeValue calls over the same
// attribute list into buffers of its own, and the two vendor attributes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "RsaTokenBench.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"

namespace {

constexpr int kKeys = 4;

void Require(bool ok, const char* what) {
    bench::RequireStep(ok, "key lookup", what);
}

using Fixture = bench::RsaTokenBench;

Fixture& TheFixture() {
    static Fixture fixture(kKeys, "key lookup");
    return fixture;
}

void Ours(Fixture& f) {
    TolvaneLib::KeyPtr key = f.provider->GetKey(L"key-2", static_cast<int>(TolvaneLib::SignDecrypt));
    Require(key != nullptr, "GetKey");
    benchmark::DoNotOptimize(key.get());
}

// The attributes the access layer loads for an RSA public key, after CKA_CLASS.
const CK_ATTRIBUTE_TYPE kPublicRsa[] = {
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_MODIFIABLE,
    CKA_LABEL,
    CKA_KEY_TYPE,
    CKA_ID,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_DERIVE,
    CKA_LOCAL,
    CKA_KEY_GEN_MECHANISM,
    CKA_ALLOWED_MECHANISMS,
    CKA_SUBJECT,
    CKA_ENCRYPT,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_WRAP,
    CKA_TRUSTED,
    CKA_WRAP_TEMPLATE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
};

void Peer(Fixture& f) {
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    char label[] = "key-2";
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_LABEL, label, sizeof label - 1}};
    Require(f.functions->C_FindObjectsInit(f.session, search, 2) == CKR_OK, "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[10];
    CK_ULONG count = 0;
    while (f.functions->C_FindObjects(f.session, batch, 10, &count) == CKR_OK && count > 0)
        found.insert(found.end(), batch, batch + count);
    f.functions->C_FindObjectsFinal(f.session);
    Require(found.size() == 1, "C_FindObjects");

    CK_OBJECT_CLASS objectClass = 0;
    CK_ATTRIBUTE classAttribute = {CKA_CLASS, &objectClass, sizeof objectClass};
    Require(f.functions->C_GetAttributeValue(f.session, found[0], &classAttribute, 1) == CKR_OK, "class");
    constexpr size_t n = sizeof kPublicRsa / sizeof kPublicRsa[0];
    CK_ATTRIBUTE attributes[n];
    for (size_t i = 0; i < n; ++i)
        attributes[i] = {kPublicRsa[i], nullptr, 0};
    f.functions->C_GetAttributeValue(f.session, found[0], attributes, n);
    std::vector<std::vector<unsigned char>> values(n);
    for (size_t i = 0; i < n; ++i) {
        if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || attributes[i].ulValueLen == 0) {
            attributes[i].pValue = nullptr;
            continue;
        }
        values[i].resize(attributes[i].ulValueLen);
        attributes[i].pValue = values[i].data();
    }
    f.functions->C_GetAttributeValue(f.session, found[0], attributes, n);
    for (CK_ATTRIBUTE_TYPE vendor : {TolvaneLib::CKA_ESIGN, TolvaneLib::CKA_QELAPP}) {
        CK_ATTRIBUTE flag = {vendor, nullptr, 0};
        f.functions->C_GetAttributeValue(f.session, found[0], &flag, 1);
    }
    benchmark::DoNotOptimize(values.data());
}

void BM_GetKeyByLabel(benchmark::State& state) {
    Fixture& f = TheFixture();
    bench::AgainstPeer(
        state, 20, [&] { Ours(f); }, [&] { Peer(f); });
}

}  // namespace

BENCHMARK(BM_GetKeyByLabel)->UseManualTime();
