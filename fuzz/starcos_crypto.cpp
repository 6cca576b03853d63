// requires: QELCardloftCore tolvane_testing
// The Starcos private-key operations over card answers from the input, and
// the path search over BER-TLV data that reads a Starcos key description.
//
// Input: byte 0 picks the part. Even: the path search over input bytes
// with a path from the input (byte 1 gives the number of components, 0 to
// 3, and the index; two bytes each give a tag and a mode; the rest is the
// data); malformed data must be refused with the parser's
// std::runtime_error and every value found is a part of the data.
// Odd: the card part over the software card in-process (testing/:
// StarcosInProcess). Byte 1 picks the profile (bits 0-1), the operation
// (bits 2-3: hash signature, raw signature, decipher, OAEP test of the key
// description), the scheme (bits 4-5) and an EC key (bit 6); byte 2 the
// key size (128, 256 or 512 bytes) and byte 3 the output buffer's size in
// 16-byte steps. Then chunks of a two-byte length and that many bytes (cut
// where the input ends): the answer to every MSE, signature, INTERNAL
// AUTHENTICATE and decipher command (status words included), the data to
// sign or decipher, and the key description (record 2 of the key's 0013 on
// 3.5 eSign).
//
// Checked on every input: a result is 0 or one of the card core's codes,
// the output buffer is written only on success and never past its size,
// and nothing leaves the card open or a PC/SC handle behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/StarcosTlvSearch.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "tolvane_testing/cards/StarcosInProcess.h"

namespace {

using namespace Cardloft::Core;
using fuzz_input::Input;
using tolvane_testing::Bytes;
using tolvane_testing::StarcosKind;

constexpr uint16_t kKeyDf = 0x5001;

using fuzz_check::Check;

void SearchPart(const uint8_t* data, size_t size) {
    if (size < 1)
        return;
    const size_t count = data[0] % 4;
    if (size < 1 + 2 * count)
        return;
    std::vector<TLVPathComp> path;
    for (size_t i = 0; i < count; ++i)
        path.push_back({data[1 + 2 * i], static_cast<TLVPathComp::Mode>(data[2 + 2 * i] % 3)});
    const size_t start = 1 + 2 * count;
    const qelstd::QELArray<unsigned char> bytes(data + start, size - start);
    const size_t index = data[0] / 4 % 4;
    try {
        for (const auto& value : FindTLVObject(path, bytes, index))
            Check(value.size() <= bytes.size());
    } catch (const std::runtime_error&) {
    }
}

bool Documented(int result) {
    return result == OK || (result >= ERR_NO_MEMORY && result <= ERR_SPE_TIMEOUT_ELAPSED);
}

void CardPart(Input& input) {
    const uint8_t flags = input.Byte();
    const uint8_t sizeByte = input.Byte();
    const uint8_t bufferSteps = input.Byte();
    Bytes answer = input.Chunk();
    Bytes payload = input.Chunk();
    const Bytes description = input.Chunk();
    const StarcosKind kinds[] = {StarcosKind::Starcos30, StarcosKind::Starcos35, StarcosKind::Starcos35eSign,
                                 StarcosKind::Starcos37};
    const CardType types[] = {CardTypeStarcos30, CardTypeStarcos35, CardTypeStarcos35eSign, CardTypeStarcos37};
    const int profile = flags & 0x03;
    const int operation = (flags >> 2) & 0x03;
    const int scheme = (flags >> 4) & 0x03;
    const bool ec = flags & 0x40;

    tolvane_testing::StarcosInProcess rig(kinds[profile]);
    rig.card.AddDf(0x3F20, kKeyDf, {});
    // The key description is read on 3.5 eSign only, where the key DFs lie
    // below the eSign application.
    if (kinds[profile] == StarcosKind::Starcos35eSign)
        rig.card.AddRecordFileAt({0x3F50, 0x3F20, kKeyDf}, 0x0013, {Bytes{0x01}, description}, 4);
    for (const Bytes& prefix : {Bytes{0x00, 0x22}, Bytes{0x00, 0x2A}, Bytes{0x10, 0x2A}, Bytes{0x00, 0x88}})
        rig.card.Answer(prefix, answer);

    CardPrivateKeyRecord key(types[profile]);
    key.m_attr.m_flags = 0x02u | (ec ? static_cast<uint32_t>(CardFlagEccKey) : 0u);
    key.m_attr.m_objectId[2] = kKeyDf >> 8;
    key.m_attr.m_objectId[3] = kKeyDf & 0xFF;
    key.m_path[0] = 0x3F;
    key.m_path[1] = 0x20;
    key.m_path[2] = kKeyDf >> 8;
    key.m_path[3] = kKeyDf & 0xFF;
    const unsigned int sizes[] = {128, 256, 512, 96};
    key.m_keyLength = sizes[sizeByte % 4];

    Card& card = rig.Object();
    if (card.Open() == OK) {
        const unsigned int capacity = 16u * bufferSteps;
        Bytes output(capacity + 1, 0xA5);
        const Bytes untouched = output;
        unsigned int length = capacity;
        int result = OK;
        switch (operation) {
        case 0: {
            HashSha256 hash;
            hash.Update(payload.data(), static_cast<unsigned int>(payload.size()));
            hash.Final();
            result = card.Sign(&key, &hash, output.data(), &length, static_cast<SignatureScheme>(scheme));
            break;
        }
        case 1:
            result = card.Sign(&key, payload.data(), static_cast<unsigned int>(payload.size()), output.data(), &length,
                               static_cast<SignatureScheme>(scheme));
            break;
        case 2:
            result = card.Decrypt(&key, payload.data(), static_cast<unsigned int>(payload.size()), output.data(),
                                  &length, static_cast<EncryptionScheme>(scheme));
            break;
        default:
            result = card.KeySupportsOAEPDecryption(&key);
            break;
        }
        Check(Documented(result));
        if (operation < 3) {
            // The byte past the buffer's size is never written.
            Check(output[capacity] == 0xA5);
            if (result == OK)
                Check(length <= capacity);
            else
                Check(output == untouched);
        }
        card.Close();
    }
    Check(!card.IsOpened());
    Check(rig.pcsc.OpenHandles() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    if ((data[0] & 1) == 0) {
        SearchPart(data + 1, size - 1);
        return 0;
    }
    Input input(data + 1, size - 1);
    CardPart(input);
    return 0;
}
