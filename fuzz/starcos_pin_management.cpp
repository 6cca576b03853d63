// requires: QELCardloftCore tolvane_testing
// The eSign user PIN's init, change and unblock of Starcos 3.5 eSign and
// 3.7 over the software card in-process (testing/: StarcosInProcess), with
// failure answers from the input in place of chosen commands: such a
// command is not carried out. The PINs cannot be set on the physical PINs
// at once, so the card must carry the operation's mark whenever they hold
// different values.
//
// Input: byte 0 picks the profile (bit 0: 3.5 eSign or 3.7), the operation
// (bits 1-2: init, change, unblock; unblock on 3.7 resets the counters
// alone and is taken as a change) and whether the operation runs a second
// time with the same faults left (bit 3). Then triples: the command number
// (counted from the operation's start, 1 the first) and a status word,
// taken as a failure (9000, 61xx, 62xx and anything outside 6xxx become
// 6F00).
//
// Checked on every input: each result is one of the operations' codes, and
// whenever the physical PINs differ, the mark of the operation is set on
// the card.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/Config.h"
#include "tolvane_testing/cards/StarcosInProcess.h"

namespace {

using tolvane_testing::Bytes;
using tolvane_testing::StarcosKind;

const char kMacKey[] = "000102030405060708090A0B0C0D0E0F";
const char kEncKey[] = "F0E0D0C0B0A090807060504030201000";
const Bytes kPin = tolvane_testing::StarcosPins{}.pin;
const Bytes kPuk = tolvane_testing::StarcosPins{}.puk;
const Bytes kTransport = tolvane_testing::StarcosPins{}.transport;
const Bytes kNew{'2', '4', '6', '8', '1', '0'};
constexpr uint16_t kStatusFile = 0x56A0;

Bytes FromHex(const char* hex) {
    Bytes bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return bytes;
}

// Device-authentication keys for both kinds and the transport PIN, in a
// settings folder under $TMPDIR that is removed as soon as it is read.
void LoadSettings() {
    const char* tmp = getenv("TMPDIR");
    const std::string dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_starcos_pin_management_" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0700) != 0)
        abort();
    const std::string file = dir + "/org.tolvane.Cardloft.ini";
    FILE* out = std::fopen(file.c_str(), "w");
    if (!out)
        abort();
    std::fprintf(out,
                 "[DeviceAuth]\nSC35eSignMacKey = %s\nSC35eSignEncKey = %s\nSC37MacKey = %s\nSC37EncKey = %s\n"
                 "SnIfd = 0102030405060708\n[Core]\nInitialPinValue = %s\n",
                 kMacKey, kEncKey, kMacKey, kEncKey, std::string(kTransport.begin(), kTransport.end()).c_str());
    std::fclose(out);
    setenv("TOLVANE_SYSTEM_CONFIG_DIR", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    Cardloft::Core::GetConfigCore()->Load();
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

// 129 and 130: on 3.5 eSign a selection that the card answers with 6A82
// (file not found) gives 129 for the last file of the path and 130 for a
// DF on the way. The eSign operations select the PIN operation status file
// 3F00/3F50/56A0 to mark their start and their end, and pass a failed
// update on: at the start it ends the operation before any PIN is touched,
// at the end of a change or unblock it is the result.
void CheckResult(int result) {
    static const int kCodes[] = {0, 2, 101, 102, 106, 107, 116, 117, 120, 121, 122, 123, 124, 129, 130, 133};
    for (int code : kCodes)
        if (result == code)
            return;
    abort();
}

unsigned int Failure(unsigned int sw) {
    const unsigned int high = sw >> 8;
    if ((sw & 0xF000) != 0x6000 || high == 0x61 || high == 0x62)
        return 0x6F00;
    return sw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool loaded = (LoadSettings(), true);
    (void)loaded;
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const StarcosKind kind = (flags & 1) ? StarcosKind::Starcos37 : StarcosKind::Starcos35eSign;
    int operation = (flags >> 1) & 3;
    if (operation == 3 || (operation == 2 && kind == StarcosKind::Starcos37))
        operation = 1;
    const bool twice = (flags & 8) != 0;

    tolvane_testing::StarcosInProcess rig(kind);
    rig.card.EnableDeviceAuthentication(FromHex(kMacKey), FromHex(kEncKey));
    const tolvane_testing::StarcosReferences refs = tolvane_testing::StarcosPinReferences(kind);
    std::vector<int> physical{refs.pin, refs.esign1};
    if (refs.esign2 != 0)
        physical.push_back(refs.esign2);
    if (operation == 0) {
        tolvane_testing::DeliverStarcosPin(rig.card, kind, 1, kTransport);
    } else if (operation == 2) {
        for (int reference : physical)
            rig.card.SetTries(reference, 0);
    }
    Cardloft::Core::Card& card = rig.Object();
    if (card.Open() != 0 || !card.GetCardInfo(true))
        abort();
    for (size_t at = 1; at + 2 < size; at += 3)
        rig.card.InjectStatus(data[at], Failure(static_cast<unsigned int>(data[at + 1]) << 8 | data[at + 2]));

    for (int run = 0; run < (twice ? 2 : 1); ++run) {
        int result = 0;
        switch (operation) {
        case 0:
            result = card.InitAuthCode(Cardloft::Core::CardAuthPin, kNew.data(), 6);
            break;
        case 1:
            result = card.ChangeAuthCode(Cardloft::Core::CardAuthPin, kPin.data(), 6, kNew.data(), 6);
            break;
        default:
            result = card.UnblockAuthCode(Cardloft::Core::CardAuthPin, kPuk.data(), 8, kNew.data(), 6, false);
            break;
        }
        CheckResult(result);
        bool differ = false;
        for (int reference : physical)
            differ = differ || rig.card.PinValue(reference) != rig.card.PinValue(physical.front());
        const std::vector<Bytes> status = rig.card.Records(kStatusFile);
        const size_t record = operation == 0 ? 0 : operation == 1 ? 1 : 2;
        if (differ && (status.size() <= record || status[record].size() < 3 || status[record][2] == 0))
            abort();
    }
    card.Close();
    return 0;
}
