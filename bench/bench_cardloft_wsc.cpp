// requires: QELCardloftCore tolvane_testing
// ReadBinaryFile of a 4 KiB transparent file (sixteen READ BINARY commands
// of 256 bytes and the one answered 6B00) against the same seventeen
// commands sent with SCardTransmit directly, on the same handle, pcscd and
// software card (T=1, behind vpcd; root or a user namespace).
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "AgainstPeer.h"
#include "PcscPeer.h"
#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/Wsc.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/pcscd/PcscRig.h"

namespace {

using namespace Cardloft::Core;

constexpr unsigned short kPort = 0x9D41;
const tolvane_testing::VpcdReader kReader{"Tolvane Bench ISO", kPort};
// The fixture creates the file under this identifier and the benchmark selects it by the same one.
constexpr uint16_t kFile = 0x5001;
// The size is 16 * 256 bytes, so every block is full and the end shows only in one further read at
// offset 4096.
constexpr unsigned int kFileSize = 4096;

// The members are built in this order because the virtual card is constructed from the two before
// it; they are destroyed in reverse.
struct Rig {
    tolvane_testing::PcscRig rig;
    tolvane_testing::IsoCard card{tolvane_testing::IsoCard::T1, true};
    tolvane_testing::VpcdCard vpcd{rig, kPort, card};
    Rig() {
        // The file is on the card before the card is inserted. The wait then makes sure that the
        // reader reports a card before anyone connects.
        card.AddTransparent(tolvane_testing::IsoCard::kMasterFile, kFile, std::vector<unsigned char>(kFileSize, 0xA5));
        rig.Start({kReader});
        vpcd.Insert();
        if (!rig.WaitForCard(kReader.Slot(0), true))
            throw std::runtime_error("no card");
    }
};

void BM_ReadBinaryFile4KiB(benchmark::State& state) {
    std::string why;
    if (!tolvane_testing::CanRunPrivatePcscd(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    static Rig rig;  // one pcscd for the process (its socket path is read once)
    const std::string name = kReader.Slot(0);
    // The peer's connection is declared outside the block below, so it outlives the Wsc that works
    // on the same handle.
    const bench::PeerConnection peer(name);
    if (!peer.Connected()) {
        state.SkipWithError("connect failed");
        return;
    }
    const SCARDHANDLE handle = peer.Handle();
    {
        // The connection manager is built from the existing context and handle, so both sides send
        // over one connection.
        Wsc wsc(std::make_unique<CardConnectionManagerExistingConnection>(
                    static_cast<int>(peer.Context()), static_cast<int>(handle), false, Pcsc::LeaveCard),
                false);
        if (wsc.Open(15000, Pcsc::ProtocolT1) != 0) {
            state.SkipWithError("Wsc::Open failed");
            return;
        }
        unsigned char none[4];
        unsigned int noneLength = sizeof none;
        // The file is selected once for both sides: the direct READ BINARY commands carry only an
        // offset and read from the current file.
        wsc.SelectFile(kFile, Wsc::SelEf, Wsc::SelNoResponse, none, noneLength);
        std::vector<unsigned char> file(kFileSize);
        bool failed = false;
        bench::AgainstPeer(
            state, 20,
            [&] {
                // The length goes in as the buffer size and comes back as the bytes read, so it is
                // set anew each time. After a first failure the short circuit skips further reads.
                unsigned int length = kFileSize;
                failed = failed || wsc.ReadBinaryFile(file.data(), length) != 0 || length != kFileSize;
            },
            [&] {
                unsigned char answer[264];
                // The bound is inclusive: offsets 0 to 4096 in steps of 256 give 17 commands, the
                // last one starting just past the data.
                for (unsigned int offset = 0; offset <= kFileSize; offset += 256) {
                    // The offset is split into high and low byte, so 0x0300 becomes 03 00. The
                    // final 00 asks for up to 256 bytes.
                    const unsigned char command[5] = {0x00, 0xB0, static_cast<unsigned char>(offset >> 8),
                                                      static_cast<unsigned char>(offset), 0x00};
                    // SCardTransmit overwrites the length with the answer's size, so the capacity
                    // is restored for each command. A full answer needs 258 of the 264 bytes: 256
                    // data bytes and the two status bytes.
                    DWORD length = sizeof answer;
                    failed = failed || SCardTransmit(handle, SCARD_PCI_T1, command, sizeof command, nullptr, answer,
                                                     &length) != SCARD_S_SUCCESS;
                }
            });
        if (failed)
            state.SkipWithError("a read failed");
    }
}

}  // namespace

BENCHMARK(BM_ReadBinaryFile4KiB)->UseManualTime();
