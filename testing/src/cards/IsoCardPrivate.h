#pragma once
// Shared by the two sources of the software ISO card.
#include <openssl/crypto.h>

#include <cstdint>
#include <map>
#include <vector>

#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/cards/IsoCard.h"

namespace tolvane_testing {

struct IsoCard::Apdu {
    unsigned char cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    size_t le = 0;  // 256 or 65536 for a zero Le field
};

struct IsoCard::File {
    uint16_t id = 0;
    bool df = false;
    bool records = false;
    Bytes name;
    Bytes content;
    std::vector<Bytes> recordList;
    size_t maxRecords = 0;
    // Bytes all records of a record file may hold together (6A84 beyond).
    size_t maxBytes = SIZE_MAX;
    size_t RecordBytes() const {
        size_t total = 0;
        for (const Bytes& record : recordList)
            total += record.size();
        return total;
    }
    unsigned char sfi = 0;
    // The FCP template's value as CREATE FILE gave it (62's content).
    Bytes fcp;
    int readPin = kNoPin;
    bool protectedFile = false;
    // Made by CREATE FILE: a transparent file keeps the size its FCP gave
    // (UPDATE BINARY past the end answers 6B00), and the room it took goes
    // back to the card when it is deleted.
    bool fixedSize = false;
    size_t reserved = 0;
    // The access-rule record its FCP named (A1 8B), 0 for none.
    unsigned char rule = 0;
    bool active = true;
    bool cyclic = false;
    bool secureWrites = false;
    File* parent = nullptr;
    std::vector<std::unique_ptr<File>> children;
};

// The Ingenico terminal's keypad (EmulatePinTerminal).
struct IsoCard::PinPad {
    std::map<int, std::vector<int>> references;
    std::vector<Bytes> typed;
    int polls = 0;
    unsigned int outcome = 0;
    int pollsLeft = 0;
    bool entering = false;
    std::vector<Bytes> commands;
    ~PinPad() {
        for (Bytes& value : typed)
            OPENSSL_cleanse(value.data(), value.size());
    }
};

struct IsoCard::Key {
    qelssl::Owner<EVP_PKEY> pkey;
    int bits = 0;
    int pin = kNoPin;
};

// The key an MSE SET named for one template: an eSign slot, the key of a
// key DF, or one of the card's export keys; with the algorithm reference
// (89's value) sent along.
struct IsoCard::KeyChoice {
    unsigned char slot = 0;       // key number of the slot, 0 for none
    File* df = nullptr;           // the key DF (checked to be still on the card)
    unsigned char exportKey = 0;  // reference of an export key, 0 for none
    Bytes algorithm;
};

// A status word alone, and data followed by one.
inline Bytes Sw(unsigned int sw) {
    return {static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw)};
}

inline Bytes WithSw(Bytes data, unsigned int sw) {
    data.push_back(static_cast<unsigned char>(sw >> 8));
    data.push_back(static_cast<unsigned char>(sw));
    return data;
}

// ISO/IEC 7816-4 5.2 BER-TLV with one- or two-byte tags and definite
// lengths of up to two bytes.
inline void PutTlv(Bytes& out, unsigned int tag, const Bytes& value) {
    if (tag > 0xFF)
        out.push_back(static_cast<unsigned char>(tag >> 8));
    out.push_back(static_cast<unsigned char>(tag));
    if (value.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(value.size()));
    } else if (value.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(value.size() >> 8));
        out.push_back(static_cast<unsigned char>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
}

struct IsoCard::DeviceAuth {
    Bytes macKey;
    Bytes encKey;
    Bytes rndIcc;
    bool keySelected = false;
    bool session = false;
    Bytes sessionEnc;
    Bytes sessionMac;
    Bytes ssc;
    Spoil spoil = Spoil::None;

    ~DeviceAuth() {
        for (Bytes* secret : {&macKey, &encKey, &sessionEnc, &sessionMac, &ssc})
            OPENSSL_cleanse(secret->data(), secret->size());
    }
    // True once for the armed spoil.
    bool Take(Spoil which) {
        if (spoil != which)
            return false;
        spoil = Spoil::None;
        return true;
    }
    void Increment() {
        for (size_t i = ssc.size(); i-- > 0;) {
            if (++ssc[i] != 0)
                break;
        }
    }
};

}  // namespace tolvane_testing
