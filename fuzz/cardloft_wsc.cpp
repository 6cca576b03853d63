// requires: QELCardloftCore
// Every command of the card core's command layer against a card whose
// answers come from the input (fuzz/cardloft_pcsc_fuzz.h). The first byte
// chooses T=0 or T=1, extended lengths and the secure-messaging flag of the
// file reads and writes. Every result must be one of the layer's codes, and
// no command may write past the caller's buffer or report more data than it
// holds (the buffers are heap blocks of the exact size, so AddressSanitizer
// sees any overrun).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QELCardloftCore/Wsc.h"
#include "cardloft_pcsc_fuzz.h"

namespace {

using Cardloft::Core::Wsc;

// Accepts the listed codes and anything whose upper 16 bits are 0x8010, and aborts on the rest, so
// the fuzzer reports an unlisted code as a crash. A new result code in the command layer has to be
// added here as well.
void CheckResult(int result) {
    switch (result) {
    case 0:
    case 2:
    case 5:
    case 8:
    case 11:
    case 22:
    case 122:
    case 1168:
        return;
    default:
        // PC/SC codes 0x8010xxxx are negative as int.
        if ((static_cast<uint32_t>(result) & 0xFFFF0000u) == 0x80100000u)
            return;
        std::abort();
    }
}

// Runs an operation that fills a buffer of `capacity` bytes.
template <class Operation>
void WithBuffer(unsigned int capacity, Operation operation) {
    // At least one byte is allocated, because data() of an empty vector may be null; `length`
    // still starts at the true capacity, even at 0.
    std::vector<unsigned char> buffer(capacity == 0 ? 1 : capacity);
    unsigned int length = capacity;
    const int result = operation(buffer.data(), length);
    CheckResult(result);
    // Only result 122 may leave a length above the capacity. With a capacity of 40, a length of 41
    // aborts after any other code, failures included.
    if (result != 122 && length > capacity)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // Bits 0 to 2 set the three choices below and bit 3 goes to SearchRecordEmulation; the upper
    // four bits have no effect. 0x05, for example, gives T=1, no extended lengths and secure
    // messaging on.
    const uint8_t flags = data[0];
    // Declared before `wsc`, which holds pointers to it, so that it is destroyed after it.
    cardloft_fuzz::InputWinSCard scard(data + 1, size - 1);
    const unsigned int protocol = (flags & 1) ? Cardloft::Core::Pcsc::ProtocolT1 : Cardloft::Core::Pcsc::ProtocolT0;
    const bool extended = (flags & 2) != 0;
    const bool secureMessaging = (flags & 4) != 0;
    Wsc wsc(std::make_unique<cardloft_fuzz::FuzzManager>(&scard, protocol), extended, &scard);
    // Stricter than CheckResult: even an otherwise accepted error code aborts here, since the
    // commands below are meant to run on an opened card.
    if (wsc.Open(0, protocol) != 0)
        std::abort();

    // Source for all the longer command data. The largest length passed with it is 500, so a
    // longer one needs this vector to grow first.
    const std::vector<unsigned char> bytes(600, 0x5A);
    const unsigned char pin[] = {'1', '2', '3', '4', '5', '6'};
    const unsigned char pattern[] = {0x04, 0x00, 0x0A, 0x05};
    unsigned int tries = 0;
    unsigned int sw = 0x9000;

    // 300 bytes are more than the 256 a short-length response can carry, while the 40 of the next
    // call fit into one.
    WithBuffer(300, [&](unsigned char* b, unsigned int& l) { return wsc.ReadBinaryFile(b, l, secureMessaging); });
    WithBuffer(40, [&](unsigned char* b, unsigned int& l) { return wsc.ReadBinaryFile(b, l, secureMessaging); });
    CheckResult(wsc.UpdateBinary(3, bytes.data(), 500, secureMessaging));
    WithBuffer(20, [&](unsigned char* b, unsigned int& l) {
        return wsc.SelectFile(0x5000, Wsc::SelChildDf, Wsc::SelFcp, b, l);
    });
    WithBuffer(20, [&](unsigned char* b, unsigned int& l) { return wsc.SelectFile(pin, 6, Wsc::SelFci, b, l); });
    WithBuffer(10, [&](unsigned char* b, unsigned int& l) { return wsc.ReadRecord(1, 0, b, l); });
    WithBuffer(10, [&](unsigned char* b, unsigned int& l) { return wsc.ReadBinary(0, 300, b, l); });
    CheckResult(wsc.UpdateRecord(1, bytes.data(), 200));
    // 300 bytes do not fit the one-byte length field of a short command, unlike the 200 of the
    // update above.
    CheckResult(wsc.AppendRecord(bytes.data(), 300));
    WithBuffer(4, [&](unsigned char* b, unsigned int& l) {
        return wsc.SearchRecord(Wsc::SearchAnywhere, 1, pattern, 4, b, l);
    });
    for (const Wsc::SearchMode mode : {Wsc::SearchFirstByte, Wsc::SearchAnywhere}) {
        WithBuffer(3, [&](unsigned char* b, unsigned int& l) {
            return wsc.SearchRecordEmulation(mode, 1, pattern, 4, b, l, (flags & 8) != 0);
        });
    }
    CheckResult(wsc.CreateFile(Wsc::ElementaryFile, bytes.data(), 20));
    CheckResult(wsc.DeleteFile(Wsc::DedicatedFile, 0x5000));
    CheckResult(wsc.ActivateFile());
    CheckResult(wsc.Verify(0x81, pin, 6, tries));
    // The null pointer goes with length 0; this form too must end in an accepted code.
    CheckResult(wsc.Verify(0x81, nullptr, 0, tries));
    CheckResult(wsc.ChangeAuthCode(0x81, pin, 6, pin, 6, false, tries));
    CheckResult(wsc.ResetAuthCode(Wsc::RrcResetAndNewCode, 0x81, pin, 6, 1, pin, 6, false, tries));
    CheckResult(wsc.ResetAuthCode(Wsc::RrcNoData, 0x81, nullptr, 0, 1, nullptr, 0, false, tries));
    WithBuffer(8, [&](unsigned char* b, unsigned int& l) {
        sw = 0x9000;
        return wsc.SendApduProprietaryCmdTimeout(0x24, 0x81, b, l, sw);
    });
    CheckResult(wsc.VerifySPE(0x81, tries));
    CheckResult(wsc.Mse(Wsc::MseSetCompute, Wsc::CrtSignature, bytes.data(), 3));
    CheckResult(wsc.MseRestore(3));
    WithBuffer(64, [&](unsigned char* b, unsigned int& l) { return wsc.InternalAuthenticate(bytes.data(), 20, b, l); });
    for (const Wsc::HashPassingMode mode : {Wsc::HashFirst, Wsc::DataInCommand, Wsc::DataOnCard}) {
        WithBuffer(
            256, [&](unsigned char* b, unsigned int& l) { return wsc.ComputeSignature(bytes.data(), 32, b, l, mode); });
    }
    // Both decipher variants get the same 300 bytes, too many for one short command. The extended
    // one runs even when `extended` is false.
    for (const Wsc::EncryptionScheme scheme : {Wsc::SchemeRsaPkcs1, Wsc::SchemeEcdh}) {
        WithBuffer(100, [&](unsigned char* b, unsigned int& l) {
            return wsc.DecipherCmdChained(bytes.data(), 300, b, l, scheme);
        });
        WithBuffer(100, [&](unsigned char* b, unsigned int& l) {
            return wsc.DecipherCmdExtendedLcLe(bytes.data(), 300, b, l, scheme);
        });
    }
    CheckResult(wsc.TerminateKey(3));
    CheckResult(wsc.GenerateAsymKeyPair(Wsc::GenerateAndReadKey, Wsc::GenerateNoFlag));
    WithBuffer(150, [&](unsigned char* b, unsigned int& l) {
        return wsc.GenerateAsymKeyPair(Wsc::GenerateAndReadKey, Wsc::GenerateNoFlag, b, l);
    });
    WithBuffer(300, [&](unsigned char* b, unsigned int& l) {
        // A bare header with a final length byte of 0, which in short form asks for up to 256
        // bytes, so the 300-byte buffer has room for a full answer. The status word returned in
        // `sw` is not checked.
        const unsigned char command[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
        sw = 0;
        return wsc.SendApdu(command, sizeof command, b, l, sw);
    });
    return 0;
}
