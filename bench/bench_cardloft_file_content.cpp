// requires: QELCertMgrcExtensions tolvane_testing
// The file storage's GetFileContent of a 4 KiB file on a software Starcos
// 3.7 card, read over secure messaging each time (the cached content is
// dropped before each call), through the extension on the stand-in's "pcsc"
// source: the reader's bridge, the module's C_GetReaderCardPair, the open
// holder, the card read, the copy into the result, close and unlock. Against
// the card core directly on the same pair, card and file record, in the
// same run: Lock, Open, GetCardFileStorage(reload true), Close, Unlock. The
// card sits behind vpcd in a private pcscd (T=1; root or a user namespace), in a
// private /dev/shm like the tests. A second figure is the stand-in's
// vendor function alone (C_GetReaderCardPair, which looks at the PC/SC
// reader again, and the unlock): the part of the extension's time that
// belongs to the module.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "QELCertMgrcExtensions/Substitution.h"
#include "qelstd/QELException.h"
#include "StandInBench.h"
#include "StarcosBench.h"
#include "tolvane_testing/common/Environment.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/cards/TestCardModule.h"

namespace {

namespace Starcos = QELCertMgrc::Extensions::Starcos;

// The card in the reader's second slot: the stand-in's slot 1.
constexpr unsigned short kPort = 0x9DA1;
const tolvane_testing::VpcdReader kReader{"Tolvane Bench File Content", kPort};
constexpr unsigned long kSlot = 1;
constexpr size_t kFileSize = 4096;
const wchar_t kFileName[] = L"bench-4k.bin";
// Device authentication of the benchmark's card.
const starcos_bench::DeviceAuth kDeviceAuth{"8899AABBCCDDEEFF0011223344556677", "7766554433221100FFEEDDCCBBAA9988",
                                            "C1C2C3C4D1D2D3D4D5D6D7D8", "8877665544332211"};

// The personalised 3.7 card; the system settings carry the card's
// device-authentication keys for the stand-in's card core.
struct Rig {
    tolvane_testing::TempDir settings;
    tolvane_testing::EnvOverride settingsEnv{"TOLVANE_SYSTEM_CONFIG_DIR", settings.Path()};
    tolvane_testing::PcscRig rig;
    tolvane_testing::IsoCard card{tolvane_testing::IsoCard::T1, true};
    tolvane_testing::VpcdCard vpcd{rig, static_cast<unsigned short>(kPort + 1), card};
    Rig() {
        tolvane_testing::WriteFile(settings.File("org.tolvane.Cardloft.ini"), kDeviceAuth.Settings());
        starcos_bench::PersonalisedStarcos(card, tolvane_testing::StarcosKind::Starcos37);
        // The counters new objects are numbered from: the next object id
        // 0201, the next key set 10.
        tolvane_testing::SeedStarcosCounters(card, 0x0201, 0x10);
        kDeviceAuth.Enable(card);
        starcos_bench::StartWithCards(rig, kReader, {{&vpcd, 1}});
    }
};

// The stand-in on the rig's card, the file storage of its card, and the
// 4 KiB file (imported through the storage the first time).
struct StandIn {
    StandIn() {
        std::string why;
        if (!tolvane_testing::CanRunPrivatePcscd(&why))
            return;
        static Rig rig;
        try {
            Build();
        } catch (const qelstd::QELException&) {
            record = nullptr;  // not ready
        }
    }
    void Build() {
        card = standin_bench::CardOnSlot(stand, "source pcsc;record off", module, kSlot);
        if (!card)
            return;
        storage = Starcos::CachedOrConstructed<Starcos::FileStorage>(card.get());
        Starcos::CardloftBase* base = Starcos::CachedOrConstructed<Starcos::CardloftBase>(card->m_session.GetReader());
        if (!storage || !base)
            return;
        for (unsigned int i = 0; i < kFileSize; ++i)
            content.push_back(static_cast<unsigned char>(i * 7 + 3));
        file = FindFile();
        if (!file.GetRecord())
            file = storage->ImportFile(kFileName, qelstd::QELArray<unsigned char>(qelstd::QELVector<unsigned char>(
                                                      content.data(), static_cast<unsigned int>(content.size()))));
        // The record is the pair's: the peer reads it again, ours drops its
        // cached content first.
        record = const_cast<Cardloft::Core::CardFileStorageRecord*>(file.GetRecord());
        pair = base->GetReaderCardPair().Get();
    }
    ~StandIn() {
        card.reset();
        if (module)
            module->Finalize();
    }
    bool Ready() const { return record && pair && ReadsTheFile(); }

    Starcos::FileStorage::FileHandle FindFile() {
        for (const Starcos::FileStorage::FileHandle& handle : storage->GetFileList(false))
            if (storage->GetFileName(handle) == kFileName)
                return handle;
        return Starcos::FileStorage::FileHandle(nullptr, nullptr);
    }
    bool Same(const unsigned char* data, size_t size) const {
        return data && size == content.size() && std::memcmp(data, content.data(), size) == 0;
    }
    bool ReadsTheFile() const { return Ours() && Peer(); }

    // Both read the card and compare what they got with the file's bytes.
    bool Ours() const {
        record->m_fileStorage.reset();
        try {
            const qelstd::QELArray<unsigned char> read = storage->GetFileContent(file);
            return Same(read.GetData(), read.GetSize());
        } catch (const qelstd::QELException&) {
            return false;
        }
    }
    bool Peer() const {
        pair->Lock();
        bool ok = pair->Open() == 0;
        const Cardloft::Core::CardFileStorage* read = ok ? pair->GetCardFileStorage(record, true) : nullptr;
        ok = read && Same(read->GetFileData(), read->GetFileSize());
        pair->Close();
        pair->Unlock();
        return ok;
    }

    std::vector<unsigned char> content;
    tolvane_testing::TestCardModule stand;
    std::unique_ptr<QELCertMgrc::PKCS11Module> module;
    std::unique_ptr<QELCertMgrc::Card> card;
    Starcos::FileStorage* storage = nullptr;
    Starcos::FileStorage::FileHandle file{nullptr, nullptr};
    Cardloft::Core::CardFileStorageRecord* record = nullptr;
    Cardloft::Core::ReaderCardPair* pair = nullptr;
};

void BM_ExtensionFileContent4KiB(benchmark::State& state) {
    standin_bench::WithWorld<StandIn>(
        state, "no private pcscd, or the stand-in's card does not give the file back", [&state](StandIn& s) {
            bool failed = false;
            bench::AgainstPeer(
                state, 1, [&] { failed = !s.Ours() || failed; }, [&] { failed = !s.Peer() || failed; });
            if (failed)
                state.SkipWithError("a read failed");
        });
}
BENCHMARK(BM_ExtensionFileContent4KiB)->UseManualTime();

void BM_PcscModuleVendorFunctionAlone(benchmark::State& state) {
    standin_bench::Run<StandIn>(state, "no private pcscd, or the stand-in's card does not give the file back",
                                [](StandIn& s, benchmark::State& st) {
                                    static const auto getPair = reinterpret_cast<Starcos::CK_C_GetReaderCardPair>(
                                        dlsym(s.stand.Handle(), "C_GetReaderCardPair"));
                                    Cardloft::Core::ReaderCardPair* pair = nullptr;
                                    if (!getPair || getPair(kSlot, &pair) != CKR_OK || !pair) {
                                        st.SkipWithError("no pair");
                                        return;
                                    }
                                    pair->Unlock();
                                });
}
BENCHMARK(BM_PcscModuleVendorFunctionAlone);

}  // namespace
