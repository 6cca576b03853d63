/*
 * Gives both sources of the card the full definitions of IsoCard's nested types: a parsed command,
 * a node of the file tree, a key, the keypad and the state of a device authentication. A file owns
 * its children through unique_ptr and points back to its parent without owning it, so dropping a
 * node drops its whole subtree. The keypad and the authentication state overwrite typed values and
 * session secrets when they are destroyed.
 */
#pragma once
// Shared by the two sources of the software ISO card.
#include <openssl/crypto.h>

#include <cstdint>
#include <map>
#include <vector>

#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/IsoCard.h"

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
    // Adds up the sizes at every call, so no stored total can fall out of step with recordList; an
    // empty list gives 0.
    size_t RecordBytes() const {
        size_t total = 0;
        for (const Bytes& record : recordList)
            total += record.size();
        return total;
    }
    unsigned char sfi = 0;
    int readPin = kNoPin;
    bool protectedFile = false;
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
    // Counts ssc up as one big-endian number. The carry moves on only while a byte wraps to 0, so
    // 00 FF becomes 01 00 and FF FF starts again at 00 00.
    void Increment() {
        for (size_t i = ssc.size(); i-- > 0;) {
            if (++ssc[i] != 0)
                break;
        }
    }
};

}  // namespace tolvane_testing
