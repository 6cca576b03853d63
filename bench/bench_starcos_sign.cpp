// requires: QELCardloftCore tolvane_testing
// Sign of a SHA-256 Hash with an RSA 2048 key on the Starcos profiles of
// the software card, each on a private pcscd of its own with the card
// behind vpcd (T=1; root or a user namespace). The key comes from the software
// card's pool of openssl keys and works without a PIN.
//  - 3.5: the card opened, the key's security environment set, PSO HASH and
//    COMPUTE DIGITAL SIGNATURE sent, the card closed; against the same
//    command APDUs sent with SCardTransmit inside a connection and
//    transaction of their own.
//  - 3.7: signatures inside an open secure-messaging session (opened and
//    authenticated outside the timing, as a session is kept for many
//    operations); against the same commands unwrapped, sent plain with
//    SCardTransmit while no session is open (the card ends its session at
//    the first plain command).
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "PcscPeer.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "StarcosBench.h"
#include "tolvane_testing/common/Environment.h"
#include "tolvane_testing/cards/KeyPool.h"
#include "tolvane_testing/cards/StarcosObjects.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using tolvane_testing::Bytes;
using tolvane_testing::StarcosKind;

// Slot 0 (port) holds the 3.5 card, slot 1 (port + 1) the 3.7 card.
constexpr unsigned short kPort = 0x9D8E;
const tolvane_testing::VpcdReader kReader{"Tolvane Bench Starcos Sign", kPort};
constexpr uint16_t kKeyDf = 0x4711;
// Device authentication of the benchmark's 3.7 card.
const starcos_bench::DeviceAuth kDeviceAuth{"00112233445566778899AABBCCDDEEFF", "FFEEDDCCBBAA99887766554433221100",
                                            "B1B2B3B4B5B6B7B8C1C2C3C4", "1122334455667788"};

// A key pair from the pool in key DF kKeyDf of the application; record 2
// of the key DF's access rules lets PSO COMPUTE DIGITAL SIGNATURE and
// INTERNAL AUTHENTICATE always.
void PutKey(tolvane_testing::IsoCard& card, StarcosKind kind) {
    tolvane_testing::StarcosKeyPairFiles files;
    files.keyDf = kKeyDf;
    tolvane_testing::PersonaliseKeyPair(card, kind, tolvane_testing::NextPoolKey(tolvane_testing::PoolKey::Rsa2048),
                                        files);
    Bytes rule;
    for (const Bytes& mode : {Bytes{0x87, 0x03, 0x2A, 0x9E, 0x9A}, Bytes{0x86, 0x02, 0x88, 0x00}}) {
        rule.insert(rule.end(), mode.begin(), mode.end());
        rule.insert(rule.end(), {0x90, 0x00});
    }
    const std::vector<uint16_t> path = kind == StarcosKind::Starcos37 ? std::vector<uint16_t>{0x3F50, 0x3F20, kKeyDf}
                                                                      : std::vector<uint16_t>{0x3F20, kKeyDf};
    card.AddRecordFileAt(path, 0x0030, {Bytes{0x80, 0x01, 0x43, 0x90, 0x00}, rule}, 4);
}

CardPrivateKeyRecord KeyRecord(CardType type) {
    CardPrivateKeyRecord key(type);
    key.m_attr.m_flags = 0x02;
    key.m_attr.m_objectId[2] = kKeyDf >> 8;
    key.m_attr.m_objectId[3] = kKeyDf & 0xFF;
    const unsigned char path[4] = {0x3F, 0x20, kKeyDf >> 8, kKeyDf & 0xFF};
    std::copy(path, path + 4, key.m_path);
    key.m_keyLength = 256;
    return key;
}

// A slot per card; the system settings carry the 3.7 card's
// device-authentication keys.
struct Rig {
    tolvane_testing::TempDir settings;
    tolvane_testing::EnvOverride settingsEnv{"TOLVANE_SYSTEM_CONFIG_DIR", settings.Path()};
    tolvane_testing::PcscRig rig;
    tolvane_testing::IsoCard card35{tolvane_testing::IsoCard::T1, true};
    tolvane_testing::IsoCard card37{tolvane_testing::IsoCard::T1, true};
    tolvane_testing::VpcdCard vpcd35{rig, kPort, card35};
    tolvane_testing::VpcdCard vpcd37{rig, static_cast<unsigned short>(kPort + 1), card37};
    Rig() {
        tolvane_testing::WriteFile(settings.File("org.tolvane.Cardloft.ini"), kDeviceAuth.Settings());
        GetConfigCore()->Load();
        starcos_bench::PersonalisedStarcos(card35, StarcosKind::Starcos35);
        PutKey(card35, StarcosKind::Starcos35);
        starcos_bench::PersonalisedStarcos(card37, StarcosKind::Starcos37);
        kDeviceAuth.Enable(card37);
        PutKey(card37, StarcosKind::Starcos37);
        starcos_bench::StartWithCards(rig, kReader, {{&vpcd35, 0}, {&vpcd37, 1}});
    }
};

std::unique_ptr<Hash> Sha256() {
    auto hash = std::make_unique<HashSha256>();
    const std::string message = "Tolvane signs this";
    hash->Update(message.data(), static_cast<unsigned int>(message.size()));
    hash->Final();
    return hash;
}

bool Signs(Card& card, CardPrivateKeyRecord& key, Hash& hash) {
    unsigned char signature[256];
    unsigned int length = sizeof signature;
    return card.Sign(&key, &hash, signature, &length, SignatureSchemePkcs1) == OK && length == sizeof signature;
}

void BM_Starcos35SignSha256(benchmark::State& state) {
    Rig* rig = starcos_bench::TheRig<Rig>(state);
    if (!rig)
        return;
    const std::string name = kReader.Slot(0);
    starcos_bench::CardOnReader<Starcos35Card> on(name, CardTypeStarcos35);
    Starcos35Card& card = *on.card;
    CardPrivateKeyRecord key = KeyRecord(CardTypeStarcos35);
    std::unique_ptr<Hash> hash = Sha256();
    const auto sign = [&card, &key, &hash] {
        bool ok = card.Open() == OK;
        ok = ok && Signs(card, key, *hash);
        card.Close();
        return ok;
    };
    starcos_bench::AgainstItsCommands(state, rig->card35, name, sign, "Sign failed", "a signature or a command failed");
}

void BM_Starcos37SignSha256SecureMessaging(benchmark::State& state) {
    Rig* rig = starcos_bench::TheRig<Rig>(state);
    if (!rig)
        return;
    const std::string name = kReader.Slot(1);
    starcos_bench::CardOnReader<Starcos37Card> on(name, CardTypeStarcos37);
    Starcos37Card& card = *on.card;
    CardPrivateKeyRecord key = KeyRecord(CardTypeStarcos37);
    std::unique_ptr<Hash> hash = Sha256();
    const auto begin = [&card] { return card.Open() == OK && card.Authenticate() == OK; };

    // The commands of one signature in the session, unwrapped by the card.
    if (!begin()) {
        state.SkipWithError("the secure-messaging session did not open");
        card.Close();
        return;
    }
    rig->card37.ClearLog();
    rig->card37.ClearPlainCommands();
    const bool signedOnce = Signs(card, key, *hash);
    const std::vector<Bytes> wire = rig->card37.Commands();
    const std::vector<Bytes> commands = rig->card37.PlainCommands();
    card.Close();
    if (!signedOnce || commands.empty() || commands.size() != wire.size()) {
        state.SkipWithError("Sign did not go whole under secure messaging");
        return;
    }

    // The peer's own connection; each signature's commands in a
    // transaction, the card left as it is.
    const bench::PeerConnection peer(name);
    if (!peer.Connected()) {
        state.SkipWithError("connect failed");
        return;
    }
    const SCARDHANDLE handle = peer.Handle();
    bool failed = false;
    bool refused = false;
    const auto plain = [&] {
        unsigned char answer[300];
        LONG rv = SCardBeginTransaction(handle);
        for (const Bytes& command : commands) {
            DWORD length = sizeof answer;
            rv |= SCardTransmit(handle, SCARD_PCI_T1, command.data(), static_cast<DWORD>(command.size()), nullptr,
                                answer, &length);
            refused = refused || length < 2 || answer[length - 2] != 0x90;
        }
        rv |= SCardEndTransaction(handle, SCARD_LEAVE_CARD);
        refused = refused || rv != SCARD_S_SUCCESS;
    };
    const auto ours = [&] { failed = failed || !Signs(card, key, *hash); };
    // Closing the card resets it: the peer's handle takes note of the reset
    // before its batch.
    const auto reconnect = [&] {
        DWORD protocol = 0;
        refused = SCardReconnect(handle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol) !=
                      SCARD_S_SUCCESS ||
                  refused;
    };
    // The session is opened before each batch of ours and the card closed
    // after it, outside the timing as the peer's reconnection is; the
    // peer's plain commands end the card's session in between.
    constexpr int kBatch = 5;
    bench::PeerTimes times;
    bool oursFirst = true;
    for (auto _ : state) {
        double oursSeconds = 0;
        const auto runOurs = [&] {
            state.PauseTiming();
            failed = failed || !begin();
            state.ResumeTiming();
            oursSeconds = bench::Seconds(ours, kBatch);
            state.PauseTiming();
            card.Close();
            state.ResumeTiming();
        };
        if (oursFirst) {
            runOurs();
            reconnect();
            times.peer += bench::Seconds(plain, kBatch);
        } else {
            reconnect();
            times.peer += bench::Seconds(plain, kBatch);
            runOurs();
        }
        oursFirst = !oursFirst;
        times.ours += oursSeconds;
        times.calls += kBatch;
        state.SetIterationTime(oursSeconds);
    }
    bench::Report(state, times);
    state.counters["commands"] = static_cast<double>(commands.size());
    if (failed || refused)
        state.SkipWithError(failed ? "a session or a signature failed" : "a plain command failed");
}

}  // namespace

BENCHMARK(BM_Starcos35SignSha256)->UseManualTime();
BENCHMARK(BM_Starcos37SignSha256SecureMessaging)->UseManualTime();
