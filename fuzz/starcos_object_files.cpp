// requires: QELCardloftCore tolvane_testing
// The files behind the Starcos card classes' metadata records, read from a
// software card in-process (testing/: StarcosInProcess) whose files and
// records come from the input: the public-key file of a key pair (through
// ExportCardPublicKey, and readPublicKeyFile on the eSign kinds), a file
// storage (ExportCardFileStorage) and a certificate file
// (ExportCardCertificate).
//
// Input: byte 0 picks the profile (bits 0-1), the key's record flags (bit
// 2: imported 0x04, bit 3: EC 0x200, bit 4: eSign 0x80) and a pull of the
// card at a command (bit 5, the command number in byte 1). Bytes 2-3: the
// key record's key length, byte 4 its exponent length or curve; bytes 5-6
// the file storage's recorded size, bytes 7-8 the certificate's. Then
// chunks of a two-byte length and that many bytes (cut where the input
// ends): the public-key file, the file storage, the certificate.
//
// Checked on every input: an export that succeeded holds exactly what the
// file says (the storage equals its file; an RSA key's modulus and an EC
// point lie in the public-key file), readPublicKeyFile copies the file
// whole, and no operation leaves the card open or a PC/SC handle behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "tolvane_testing/cards/StarcosInProcess.h"

namespace {

using namespace Cardloft::Core;
using fuzz_input::Input;
using tolvane_testing::Bytes;
using tolvane_testing::StarcosKind;

using fuzz_check::Check;

bool Contains(const Bytes& file, const unsigned char* part, unsigned int length) {
    return std::search(file.begin(), file.end(), part, part + length) != file.end();
}

constexpr uint16_t kKeyDf = 0x0301;
constexpr uint16_t kStorageFile = 0x0250;
constexpr uint16_t kCertificateFile = 0x0260;

// The class's own operations.
struct Operations {
    int (*exportKey)(Card&, CardPublicKeyRecord*);
    int (*exportStorage)(Card&, CardFileStorageRecord*);
    int (*exportCertificate)(Card&, CardCertificateRecord*);
    int (*readKeyFile)(Card&, CardPublicKeyRecord*, unsigned char*, unsigned int*);
};

template <class C>
Operations OperationsOf() {
    Operations ops{};
    ops.exportKey = [](Card& card, CardPublicKeyRecord* record) {
        return static_cast<C&>(card).ExportCardPublicKey(record, Card::SelectPath);
    };
    ops.exportStorage = [](Card& card, CardFileStorageRecord* record) {
        return static_cast<C&>(card).ExportCardFileStorage(record, Card::SelectPath);
    };
    ops.exportCertificate = [](Card& card, CardCertificateRecord* record) {
        return static_cast<C&>(card).ExportCardCertificate(record, Card::SelectPath);
    };
    if constexpr (std::is_same_v<C, Starcos35eSignCard> || std::is_same_v<C, Starcos37Card>) {
        ops.readKeyFile = [](Card& card, CardPublicKeyRecord* record, unsigned char* buffer, unsigned int* length) {
            return static_cast<C&>(card).readPublicKeyFile(record, buffer, length);
        };
    }
    return ops;
}

Operations OperationsFor(StarcosKind kind) {
    switch (kind) {
    case StarcosKind::Starcos30:
        return OperationsOf<Starcos30Card>();
    case StarcosKind::Starcos35:
        return OperationsOf<Starcos35Card>();
    case StarcosKind::Starcos35eSign:
        return OperationsOf<Starcos35eSignCard>();
    case StarcosKind::Starcos37:
        return OperationsOf<Starcos37Card>();
    }
    return OperationsOf<Starcos30Card>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9)
        return 0;
    Input input(data, size);
    const uint8_t flags = input.Byte();
    const uint8_t pullAt = input.Byte();
    const auto kind = static_cast<StarcosKind>(flags & 0x03);
    const bool esignKind = kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37;
    const unsigned int keyLength = input.Word();
    const unsigned int keyParam = input.Byte();
    const unsigned int storageSize = input.Word();
    const unsigned int certificateSize = input.Word();
    const Bytes keyFile = input.Chunk();
    const Bytes storageFile = input.Chunk();
    const Bytes certificateFile = input.Chunk();

    tolvane_testing::StarcosInProcess rig(kind);
    // The files where the classes look for them: key DFs in the data DF,
    // storages and certificates in 3F20 (3.0, 3.5) or 3F50.
    const uint16_t directory = esignKind ? 0x3F50 : 0x3F20;
    rig.card.AddDf(0x3F20, kKeyDf, {});
    rig.card.AddTransparent(kKeyDf, 0x0E01, keyFile);
    rig.card.AddTransparent(directory, kStorageFile, storageFile);
    rig.card.AddTransparent(directory, kCertificateFile, certificateFile);
    if (flags & 0x20)
        rig.card.InjectRemoval(1 + pullAt % 24);

    const CardType types[] = {CardTypeStarcos30, CardTypeStarcos35, CardTypeStarcos35eSign, CardTypeStarcos37};
    const CardType type = types[static_cast<int>(kind)];
    CardPublicKeyRecord key(type);
    const unsigned char keyPath[6] = {0x3F, 0x20, 0x03, 0x01, 0x03, 0x02};
    std::memcpy(key.m_path, keyPath, sizeof keyPath);
    key.m_attr.m_flags = (flags & 0x04 ? 0x04u : 0u) | (flags & 0x08 ? 0x200u : 0u) | (flags & 0x10 ? 0x80u : 0u);
    key.m_keyLength = keyLength;
    key.m_keyParam = keyParam;
    const auto filePath = [esignKind](unsigned char* path, uint16_t id) {
        const unsigned char high = static_cast<unsigned char>(id >> 8);
        const unsigned char low = static_cast<unsigned char>(id);
        const unsigned char inApplication[4] = {high, low, 0, 0};
        const unsigned char inData[4] = {0x3F, 0x20, high, low};
        std::memcpy(path, esignKind ? inApplication : inData, 4);
    };
    CardFileStorageRecord storage(type);
    filePath(storage.m_path, kStorageFile);
    storage.m_size = storageSize;
    CardCertificateRecord certificate(type);
    filePath(certificate.m_path, kCertificateFile);
    certificate.m_size = certificateSize;

    Card& card = rig.Object();
    const Operations ops = OperationsFor(kind);
    const auto closed = [&] {
        Check(!card.IsOpened());
        Check(rig.pcsc.OpenHandles() == 0);
    };
    if (card.Open() == 0) {
        if (ops.exportKey(card, &key) == 0) {
            Check(key.m_publicKey != nullptr);
            if (const auto* rsa = dynamic_cast<const CardPublicKeyRSA*>(key.m_publicKey.get())) {
                Check(rsa->GetModulusSize() == keyLength && rsa->GetExponentSize() == keyParam);
                Check(Contains(keyFile, rsa->GetModulus(), rsa->GetModulusSize()));
            } else if (const auto* ec = dynamic_cast<const CardPublicKeyECC*>(key.m_publicKey.get())) {
                Check(ec->GetECPointSize() == keyLength && Contains(keyFile, ec->GetECPoint(), keyLength));
            }
        }
        if (ops.exportStorage(card, &storage) == 0) {
            Check(storage.m_fileStorage != nullptr);
            Check(Bytes(storage.m_fileStorage->GetFileData(),
                        storage.m_fileStorage->GetFileData() + storage.m_fileStorage->GetFileSize()) == storageFile);
        } else {
            Check(storage.m_fileStorage == nullptr);
        }
        (void)ops.exportCertificate(card, &certificate);
        card.Close();
    }
    closed();
    if (ops.readKeyFile) {
        unsigned char buffer[700];
        unsigned int length = static_cast<unsigned int>(keyFile.size() % 701);
        const int result = ops.readKeyFile(card, &key, buffer, &length);
        if (result == 0)
            Check(Bytes(buffer, buffer + length) == keyFile);
        closed();
    }
    return 0;
}
