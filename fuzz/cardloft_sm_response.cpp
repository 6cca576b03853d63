// requires: QELCardloftCore
// Secured responses over arbitrary bytes, with fixed keys and counter. The
// input is tried as a whole response, and once more as the objects before
// a checksum that the harness computes over them (so that the deciphering
// and padding checks behind the checksum are reached too). Refusals must be
// the core's own exceptions with their numbers; a result always ends in the
// response's status word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/SecureMessaging.h"
#include "qelstd/QELException.h"

using namespace Cardloft::Core;

namespace {

using Array = qelstd::QELArray<unsigned char>;

const unsigned char kEncKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kMacKey[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

std::unique_ptr<SecureMessagingProvider> Provider() {
    return std::make_unique<SecureMessagingProvider>(std::make_unique<AES>(Cipher::CBC, kEncKey, 16, nullptr, 0),
                                                     std::make_unique<CMAC>(AES(Cipher::CBC, kMacKey, 16, nullptr, 0)),
                                                     Array(16, 0));
}

void Verify(std::vector<unsigned char> response) {
    auto provider = Provider();
    try {
        const Array plain = provider->VerifyAndExtractResponse(response.data(), response.size());
        if (plain.GetSize() < 2 || plain[plain.GetSize() - 1] != response.back() ||
            plain[plain.GetSize() - 2] != response[response.size() - 2])
            std::abort();
    } catch (const CardloftCoreException& e) {
        switch (e.GetErrorNumber()) {
        case 100:
        case 101:
        case 104:
        case 105:
        case 106:
        case 109:
        case 110:
            break;
        default:
            std::abort();
        }
    } catch (const qelstd::StdLibException& e) {
        if (e.GetErrorNumber() != qelstd::StdLibException::OutOfBounds)
            std::abort();
    }
}

// The input as objects, then 8E over the counter's first value and them.
std::vector<unsigned char> WithChecksum(const uint8_t* data, size_t size) {
    Array input(16, 0);
    input[15] = 1;
    input.GetVector().insert(input.end(), data, data + size);
    input.Add(0x80);
    while (input.GetSize() % 16)
        input.Add(0);
    CMAC mac(AES(Cipher::CBC, kMacKey, 16, nullptr, 0));
    const Array checksum = mac.Compute(input);
    std::vector<unsigned char> response(data, data + size);
    response.push_back(0x8E);
    response.push_back(static_cast<unsigned char>(checksum.GetSize()));
    response.insert(response.end(), checksum.begin(), checksum.end());
    response.push_back(0x90);
    response.push_back(0x00);
    return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Verify(std::vector<unsigned char>(data, data + size));
    Verify(WithChecksum(data, size));
    return 0;
}
