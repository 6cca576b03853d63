// requires: QELCertMgrc tolvane_testing
// The PKCS#11 access layer against direct calls to the same module's
// function list (SoftHSM2, a token in a temporary folder), in the same run:
// opening and closing a session, and a search for token objects (25 data
// objects, asked for ten at a time): the goal is a ratio of at most 1.1;
// loading two private keys (RSA-2048 and P-256) through the object loader
// against the same attributes read with two batched C_GetAttributeValue
// calls per key (lengths and fixed-width values, then the values of the
// variable ones): the goal is at most 1.5. Each iteration does both sides,
// in alternating order; the counters give the mean time of each side and
// their ratio (layer / direct).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "QELCertMgrc/ObjectLoader.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Session.h"
#include "QELCertMgrc/Utils.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"

namespace {

using Clock = std::chrono::steady_clock;
using QELCertMgrc::Session;

constexpr int kObjects = 25;
constexpr CK_ULONG kBatch = 10;  // as the layer asks

struct Fixture {
    tolvane_testing::SoftHsmToken token{"bench", "1234", "5678"};
    std::unique_ptr<QELCertMgrc::PKCS11Module> module;
    QELCertMgrc::Reader* reader = nullptr;
    CK_FUNCTION_LIST_PTR functions = nullptr;

    Fixture() {
        // Made before the module is loaded: SoftHSM2 reads the token at its start.
        token.GenerateKeyPair("rsa:2048", "01", "rsa");
        token.GenerateKeyPair("EC:prime256v1", "02", "ec");
        module = std::make_unique<QELCertMgrc::PKCS11Module>(
            QELCertMgrc::Utils::MultiByte2WideChar(tolvane_testing::SoftHsmToken::ModulePath(), "UTF-8"));
        module->Initialize();
        functions = module->GetFunctions();
        for (const auto& candidate : module->GetReaders(true, false))
            if (candidate->IsSupportedCardPresent() && candidate->GetCardInfo().GetLabel() == L"bench")
                reader = candidate.get();
        CreateObjects();
    }

    // Public token objects, made with the module's own calls.
    void CreateObjects() {
        CK_SESSION_HANDLE session = 0;
        functions->C_OpenSession(reader->GetSlotID(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        std::string pin = "1234";
        functions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        for (int i = 0; i < kObjects; ++i) {
            std::string label = "bench object " + std::to_string(i);
            CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                         {CKA_TOKEN, &yes, sizeof yes},
                                         {CKA_PRIVATE, &no, sizeof no},
                                         {CKA_LABEL, label.data(), label.size()}};
            CK_OBJECT_HANDLE handle = 0;
            functions->C_CreateObject(session, attributes, 4, &handle);
        }
        functions->C_CloseSession(session);
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// Runs both sides once per iteration, the order alternating, and reports
// their mean times and ratio.
template <class Layer, class Direct>
void Compare(benchmark::State& state, Layer layer, Direct direct) {
    Clock::duration layerTime{}, directTime{};
    bool layerFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            bool runLayer = (side == 0) == layerFirst;
            Clock::time_point start = Clock::now();
            if (runLayer)
                layer();
            else
                direct();
            (runLayer ? layerTime : directTime) += Clock::now() - start;
        }
        layerFirst = !layerFirst;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double layerNs = std::chrono::duration<double, std::nano>(layerTime).count() / iterations;
    const double directNs = std::chrono::duration<double, std::nano>(directTime).count() / iterations;
    state.counters["layer_ns"] = layerNs;
    state.counters["direct_ns"] = directNs;
    state.counters["ratio"] = layerNs / directNs;
}

// What the object loader reads of an RSA or EC private key, as the module's
// own batched calls: the fixed-width attributes with buffers of their width,
// the variable ones asked for their length in the same call.
struct PeerAttribute {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG width;  // 0: variable
};
const PeerAttribute kPrivateKeyAttributes[] = {{CKA_CLASS, 8},
                                               {CKA_LABEL, 0},
                                               {CKA_TOKEN, 1},
                                               {CKA_PRIVATE, 1},
                                               {CKA_MODIFIABLE, 1},
                                               {CKA_ID, 0},
                                               {CKA_ALLOWED_MECHANISMS, 0},
                                               {CKA_KEY_TYPE, 8},
                                               {CKA_START_DATE, 8},
                                               {CKA_END_DATE, 8},
                                               {CKA_DERIVE, 1},
                                               {CKA_LOCAL, 1},
                                               {CKA_KEY_GEN_MECHANISM, 8},
                                               {CKA_SUBJECT, 0},
                                               {CKA_UNWRAP_TEMPLATE, 0},
                                               {CKA_SENSITIVE, 1},
                                               {CKA_DECRYPT, 1},
                                               {CKA_SIGN, 1},
                                               {CKA_SIGN_RECOVER, 1},
                                               {CKA_UNWRAP, 1},
                                               {CKA_EXTRACTABLE, 1},
                                               {CKA_ALWAYS_SENSITIVE, 1},
                                               {CKA_NEVER_EXTRACTABLE, 1},
                                               {CKA_WRAP_WITH_TRUSTED, 1},
                                               {CKA_ALWAYS_AUTHENTICATE, 1}};
const CK_ATTRIBUTE_TYPE kRsaPrivateParts[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                              CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
const CK_ATTRIBUTE_TYPE kEcPrivateParts[] = {CKA_EC_PARAMS, CKA_VALUE};

// Two C_GetAttributeValue calls: lengths and fixed values, then the values
// of the variable attributes that have one.
template <size_t N>
void PeerReadKey(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                 const CK_ATTRIBUTE_TYPE (&parts)[N]) {
    std::vector<CK_ATTRIBUTE> all;
    std::vector<std::vector<unsigned char>> buffers;
    buffers.reserve(std::size(kPrivateKeyAttributes) + N);
    auto add = [&](CK_ATTRIBUTE_TYPE type, CK_ULONG width) {
        buffers.emplace_back(width);
        all.push_back(CK_ATTRIBUTE{type, width ? buffers.back().data() : nullptr, width});
    };
    for (const PeerAttribute& attribute : kPrivateKeyAttributes)
        add(attribute.type, attribute.width);
    for (CK_ATTRIBUTE_TYPE type : parts)
        add(type, 0);
    CK_RV rv = functions->C_GetAttributeValue(session, object, all.data(), all.size());
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        std::abort();
    std::vector<CK_ATTRIBUTE> values;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].pValue || all[i].ulValueLen == 0 || all[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            continue;
        buffers[i].resize(all[i].ulValueLen);
        values.push_back(CK_ATTRIBUTE{all[i].type, buffers[i].data(), all[i].ulValueLen});
    }
    rv = functions->C_GetAttributeValue(session, object, values.data(), values.size());
    if (rv != CKR_OK)
        std::abort();
}

void BM_SessionOpenClose(benchmark::State& state) {
    Fixture& f = TheFixture();
    if (!f.reader) {
        state.SkipWithError("no token");
        return;
    }
    Compare(
        state,
        [&] {
            Session session = f.reader->OpenSession(false);
            session.Close();
        },
        [&] {
            CK_SESSION_HANDLE handle = 0;
            if (f.functions->C_OpenSession(f.reader->GetSlotID(), CKF_SERIAL_SESSION, nullptr, nullptr, &handle) !=
                CKR_OK)
                std::abort();
            f.functions->C_CloseSession(handle);
        });
}

void BM_FindTokenObjects(benchmark::State& state) {
    Fixture& f = TheFixture();
    if (!f.reader) {
        state.SkipWithError("no token");
        return;
    }
    Session session = f.reader->OpenSession(false);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &dataClass, sizeof dataClass};
    Compare(
        state,
        [&] {
            std::vector<CK_OBJECT_HANDLE> found = session.FindObjectHandles(&byClass, 1);
            if (found.size() != kObjects)
                std::abort();
        },
        [&] {
            CK_SESSION_HANDLE handle = session.GetHandle();
            std::vector<CK_OBJECT_HANDLE> found;
            CK_OBJECT_HANDLE batch[kBatch];
            CK_ULONG count = 0;
            f.functions->C_FindObjectsInit(handle, &byClass, 1);
            while (f.functions->C_FindObjects(handle, batch, kBatch, &count) == CKR_OK && count > 0)
                found.insert(found.end(), batch, batch + count);
            f.functions->C_FindObjectsFinal(handle);
            if (found.size() != kObjects)
                std::abort();
        });
    session.Close();
}

void BM_LoadKeyObjects(benchmark::State& state) {
    Fixture& f = TheFixture();
    if (!f.reader) {
        state.SkipWithError("no token");
        return;
    }
    Session session = f.reader->OpenSession(false);
    session.Login(QELCertMgrc::UserType::User, L"1234");
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &privateClass, sizeof privateClass};
    CK_OBJECT_HANDLE rsa = 0, ec = 0;
    for (CK_OBJECT_HANDLE handle : session.FindObjectHandles(&byClass, 1)) {
        std::unique_ptr<QELCertMgrc::Object> key = QELCertMgrc::ObjectLoader::Load(handle, session);
        (dynamic_cast<QELCertMgrc::RSAPrivateKey*>(key.get()) ? rsa : ec) = handle;
    }
    if (!rsa || !ec) {
        state.SkipWithError("no keys");
        return;
    }
    Compare(
        state,
        [&] {
            std::unique_ptr<QELCertMgrc::Object> first = QELCertMgrc::ObjectLoader::Load(rsa, session);
            std::unique_ptr<QELCertMgrc::Object> second = QELCertMgrc::ObjectLoader::Load(ec, session);
            benchmark::DoNotOptimize(first.get());
            benchmark::DoNotOptimize(second.get());
        },
        [&] {
            PeerReadKey(f.functions, session.GetHandle(), rsa, kRsaPrivateParts);
            PeerReadKey(f.functions, session.GetHandle(), ec, kEcPrivateParts);
        });
    session.Logout();
    session.Close();
}

}  // namespace

BENCHMARK(BM_SessionOpenClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindTokenObjects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadKeyObjects)->Unit(benchmark::kMicrosecond);
