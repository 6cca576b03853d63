// requires: TolvaneLib tolvane_testing
// Listing every key on a SoftHSM2 token with 20 RSA-2048 key pairs, against
// the module's own calls that read the same, on the same token in the same
// run. The goal is a ratio of at most 1.1.
//
// Ours: IProvider::GetAllKeys on the bound card with the key cache emptied
// first, so that the provider lists the card (GetAllKeysImpl): the search
// for the public keys (C_FindObjectsInit, C_FindObjects in batches of ten
// until one comes back empty, C_FindObjectsFinal), each public key loaded
// (CKA_CLASS alone, then the other attributes of an RSA public key in two
// batched C_GetAttributeValue calls: lengths, values) and made a key: its
// two vendor attributes (CKA_ESIGN, CKA_QELAPP) asked for, label and hex ID
// taken; the keys go into the cache.
// The peer: the same calls straight on the module, on a session of its own,
// for every public key: the same search, the same three
// C_GetAttributeValue calls over the same attribute list into buffers of
// its own, and the two vendor attributes.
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

constexpr int kKeys = 20;

void Require(bool ok, const char* what) {
    bench::RequireStep(ok, "key listing", what);
}

using Fixture = bench::RsaTokenBench;

Fixture& TheFixture() {
    static Fixture fixture(kKeys, "key listing");
    return fixture;
}

void Ours(Fixture& f) {
    f.provider->EraseKeyCache();
    const TolvaneLib::KeyList keys = f.provider->GetAllKeys();
    Require(keys.size() == static_cast<size_t>(kKeys), "GetAllKeys");
    benchmark::DoNotOptimize(keys.GetData());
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

// One public key read as the access layer reads it.
void ReadPublicKey(Fixture& f, CK_OBJECT_HANDLE object, std::vector<std::vector<unsigned char>>& values) {
    CK_OBJECT_CLASS objectClass = 0;
    CK_ATTRIBUTE classAttribute = {CKA_CLASS, &objectClass, sizeof objectClass};
    Require(f.functions->C_GetAttributeValue(f.session, object, &classAttribute, 1) == CKR_OK, "class");
    constexpr size_t n = sizeof kPublicRsa / sizeof kPublicRsa[0];
    CK_ATTRIBUTE attributes[n];
    for (size_t i = 0; i < n; ++i)
        attributes[i] = {kPublicRsa[i], nullptr, 0};
    f.functions->C_GetAttributeValue(f.session, object, attributes, n);
    values.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || attributes[i].ulValueLen == 0) {
            attributes[i].pValue = nullptr;
            continue;
        }
        values[i].resize(attributes[i].ulValueLen);
        attributes[i].pValue = values[i].data();
    }
    f.functions->C_GetAttributeValue(f.session, object, attributes, n);
    for (CK_ATTRIBUTE_TYPE vendor : {TolvaneLib::CKA_ESIGN, TolvaneLib::CKA_QELAPP}) {
        CK_ATTRIBUTE flag = {vendor, nullptr, 0};
        f.functions->C_GetAttributeValue(f.session, object, &flag, 1);
    }
}

void Peer(Fixture& f) {
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicClass, sizeof publicClass}};
    Require(f.functions->C_FindObjectsInit(f.session, search, 1) == CKR_OK, "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[10];
    CK_ULONG count = 0;
    while (f.functions->C_FindObjects(f.session, batch, 10, &count) == CKR_OK && count > 0)
        found.insert(found.end(), batch, batch + count);
    f.functions->C_FindObjectsFinal(f.session);
    Require(found.size() == static_cast<size_t>(kKeys), "C_FindObjects");
    std::vector<std::vector<std::vector<unsigned char>>> keys(found.size());
    for (size_t i = 0; i < found.size(); ++i)
        ReadPublicKey(f, found[i], keys[i]);
    benchmark::DoNotOptimize(keys.data());
}

void BM_GetAllKeys(benchmark::State& state) {
    Fixture& f = TheFixture();
    bench::AgainstPeer(
        state, 5, [&] { Ours(f); }, [&] { Peer(f); });
}

}  // namespace

BENCHMARK(BM_GetAllKeys)->UseManualTime();
