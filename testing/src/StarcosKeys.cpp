/*
 * Lists the signature key slots of two card kinds and lays them out on a software card.
 * LayOutStarcosKeySlots adds the slots that StarcosKeySlots returns; for Starcos35eSign it first
 * writes the description records to which those slots point by number. Other kinds get an empty
 * list, so nothing is added for them.
 */
#include "tolvane_testing/StarcosKeys.h"

namespace tolvane_testing {
namespace {

constexpr uint16_t kEsignDf = 0x0604;
constexpr uint16_t kKeyDescription = 0x0013;

// The five signature templates B6 05 89 03 13 `scheme` hh of SHA-1,
// SHA-224, SHA-256, SHA-384 and SHA-512.
void AppendHashTemplates(Bytes& out, unsigned char scheme) {
    // Seven bytes each, 35 in all; the fixed 7B lengths in StarcosSlotDescription count on this.
    for (unsigned char hash : {0x10, 0x60, 0x30, 0x40, 0x50})
        out.insert(out.end(), {0xB6, 0x05, 0x89, 0x03, 0x13, scheme, hash});
}

}  // namespace

std::vector<IsoCard::KeySlot> StarcosKeySlots(StarcosKind kind) {
    const StarcosReferences pins = StarcosPinReferences(kind);
    std::vector<IsoCard::KeySlot> slots;
    const auto add = [&slots](unsigned char number, unsigned char file, unsigned char record, int bits, int pin) {
        IsoCard::KeySlot slot;
        slot.df = kEsignDf;
        slot.keyNumber = number;
        // File 0x11 gives the private EF 0F11 and the public EF 0E11.
        slot.privateEf = static_cast<uint16_t>(0x0F00 | file);
        slot.publicEf = static_cast<uint16_t>(0x0E00 | file);
        slot.descriptionRecord = record;
        slot.bits = bits;
        slot.pin = pin;
        slots.push_back(slot);
    };
    if (kind == StarcosKind::Starcos35eSign) {
        // Records 1 and 4 must match the order of the records written in LayOutStarcosKeySlots.
        add(0x04, 0x01, 1, 2048, pins.esign1);
        add(0x05, 0x02, 4, 2048, pins.esign2);
    } else if (kind == StarcosKind::Starcos37) {
        // Here the key number doubles as the file number, and the description record stays 0
        // because no such records are written for this kind.
        for (unsigned char number = 0x11; number <= 0x14; ++number)
            add(number, number, 0, 2048, pins.esign1);
        for (unsigned char number = 0x15; number <= 0x16; ++number)
            add(number, number, 0, 4096, pins.esign1);
        for (unsigned char number = 0x21; number <= 0x24; ++number)
            add(number, number, 0, 384, pins.esign1);
    }
    return slots;
}

// The lengths inside are constants, so a changed template needs its outer length changed too. For
// a private key 7B holds 3 + 8 + 35 + 35 + 9 = 90 bytes, 5A; for a public key 3 + 35 + 14 = 52,
// 34. `privateEf` is the low byte of both EFs, 0F and 0E.
Bytes StarcosSlotDescription(unsigned char privateEf, bool privateKey, unsigned char lifeCycle) {
    Bytes out;
    if (privateKey) {
        out = {0x94, 0x06, 0x01, 0x00, 0x0F, privateEf, 0x0E, privateEf, 0xD0, 0x08, 0x81, 0x82, 0x01, 0x00, 0x84, 0x00,
               0x92, 0x00, 0x8A, 0x01, lifeCycle, 0x92, 0x01, 0x01, 0xA1, 0x03, 0x8B, 0x01, 0x02,
               // A signature key: PKCS #1 v1.5 and PSS, no decipherment.
               0x7B, 0x5A, 0x80, 0x01, 0x00, 0xB6, 0x06, 0x95, 0x01, 0x40, 0x89, 0x01, 0x41};
        AppendHashTemplates(out, 0x23);
        AppendHashTemplates(out, 0x33);
        out.insert(out.end(), {0xA4, 0x07, 0x95, 0x01, 0x40, 0x89, 0x02, 0x23, 0x13});
        return out;
    }
    out = {0x93, 0x04, 0x01,      0x00, 0x0E, privateEf, 0xD0, 0x06, 0x81, 0x82, 0x01, 0x00, 0x84, 0x00,
           0x8A, 0x01, lifeCycle, 0xA1, 0x03, 0x8B,      0x01, 0x02, 0x7B, 0x34, 0x80, 0x01, 0x00};
    AppendHashTemplates(out, 0x23);
    out.insert(out.end(), {0xB6, 0x05, 0x89, 0x03, 0x13, 0x33, 0x30, 0xB6, 0x05, 0x89, 0x03, 0x13, 0x33, 0x50});
    return out;
}

void LayOutStarcosKeySlots(IsoCard& card, StarcosKind kind) {
    if (kind == StarcosKind::Starcos35eSign) {
        // Records 1 and 4 describe the slots' private keys, 2 and 3 their
        // public keys.
        card.AddRecordFileAt({kEsignDf}, kKeyDescription,
                             {StarcosSlotDescription(0x01, true, 0x0C), StarcosSlotDescription(0x01, false, 0x0C),
                              StarcosSlotDescription(0x02, false, 0x0C), StarcosSlotDescription(0x02, true, 0x0C)},
                             8);
        card.AddExportKey(0x32);
        card.AddExportKey(0x39);
    }
    for (const IsoCard::KeySlot& slot : StarcosKeySlots(kind))
        card.AddKeySlot(slot);
}

}  // namespace tolvane_testing
