// requires: QELCertMgrc tolvane_testing
// The PKCS#11 access layer against direct calls to the same module's
// function list (SoftHSM2, a token in a temporary folder), in the same run:
// opening and closing a session, and a search for token objects (25 data
// objects, asked for ten at a time). Each iteration does both, in alternating
// order; the counters give the mean time of each side and their ratio
// (layer / direct; the goal is at most 1.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Session.h"
#include "QELCertMgrc/Utils.h"
#include "tolvane_testing/SoftHsmToken.h"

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

}  // namespace

BENCHMARK(BM_SessionOpenClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindTokenObjects)->Unit(benchmark::kMicrosecond);
