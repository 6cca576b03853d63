#pragma once
// The eSign key slots of the Starcos profiles (StarcosProfile.h) on the
// software card: the private-key EF 0Fnn and public-key EF 0Enn of each
// slot in the eSign application DF 0604, free at first.
#include <vector>

#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/cards/StarcosProfile.h"

namespace tolvane_testing {

// The slots of a kind (none on 3.0 and 3.5). 3.5 eSign: key numbers 04 and
// 05 (EFs 0F01/0E01, 0F02/0E02, PINs esign1 and esign2) whose life cycle
// shows in records 1 and 4 of 0604/0013; 3.7: RSA 2048 keys 11 to 14, RSA
// 4096 keys 15 and 16, P-384 keys 21 to 24 (EFs 0F and 0E with the key
// number, PIN esign1).
std::vector<IsoCard::KeySlot> StarcosKeySlots(StarcosKind kind);

// The slots and, on 3.5 eSign, the key-description file 0604/0013 and the
// card's export keys 32 (application) and 39 (eSign) that sign the export
// data objects of generated keys. LayOutStarcos calls it.
void LayOutStarcosKeySlots(IsoCard& card, StarcosKind kind);

// A key DF of the application as the Starcos card classes make it when they
// generate or import a key pair, transcribed byte for byte from the
// classes' tables: its FCPs, the access rules of 0030, the key
// descriptions of 0013, the private-key records, and the commands that
// create and fill it in each class's order (for comparing with a command
// log, and for building key DFs on the software card).
struct StarcosKeyDf {
    StarcosKind kind = StarcosKind::Starcos35;
    uint16_t id = 0x1234;  // low 16 bits of the private key's object id
    int bits = 1024;       // RSA modulus size; 384 for a P-384 key (3.7)
    bool signatureOnly = false;
    bool generate = true;

    bool Ec() const { return bits == 384; }
    bool EsignKind() const { return kind == StarcosKind::Starcos35eSign || kind == StarcosKind::Starcos37; }
    size_t N() const { return static_cast<size_t>(bits / 8); }
    // The private-key record size: n/2 + 5.
    size_t Rsz() const { return N() / 2 + 5; }
    // The PIN of the access rules: 00 01 (3.0, 3.5) or 00 06.
    Bytes Pin() const;
    // 3F20, or 3F50 3F20 on the eSign kinds (from the MF, MF excluded).
    std::vector<uint16_t> DataDf() const;
    // The key DF (file 0) or a file in it.
    std::vector<uint16_t> Path(uint16_t file) const;

    Bytes DfFcp() const;
    Bytes RulesFcp() const;
    // Records 1 to 4 (5) of 0030; record 2 rules the key.
    std::vector<Bytes> Rules() const;
    Bytes KeyRules() const;
    Bytes DescriptionsFcp() const;
    // The public-key description (none on 3.7 RSA), then the private key's.
    std::vector<Bytes> Descriptions() const;
    size_t PublicSize() const;
    Bytes PublicFcp() const;
    Bytes PrivateFcp() const;
    // The placeholder records a generation appends to 0F01.
    std::vector<Bytes> Placeholders() const;
    // The records an import appends: `crt` holds p, q, q^-1 mod p, dP, dQ
    // and e (big-endian, no leading zeros), or for EC the private scalar.
    std::vector<Bytes> ImportRecords(const std::vector<Bytes>& crt) const;
    // MSE SET of the key (and of the export key on 3.5 eSign) and GENERATE.
    std::vector<Bytes> GenerateCommands() const;
    // CREATE FILE of the DF and the four files with their records in the
    // class's order, the public-key content of an import by UPDATE BINARY
    // (3.0 to 3.5 eSign cut after 255 bytes), then the generate commands.
    // The selects before and after are the caller's.
    std::vector<Bytes> Commands(const Bytes& importContent = {}, const std::vector<Bytes>& importRecords = {}) const;
};

// The access-rule file 0030 and the key-description file 0013 of `key`
// (as a generation or an import would write them) added to its key DF,
// which must exist: what a personalisation that only wrote the key files
// needs for the card to use the key.
void AddStarcosKeyRules(IsoCard& card, const StarcosKeyDf& key);

// A 3.5 eSign key description of a slot, as 0604/0013 holds it: the
// private key's (94 ..., D0 ..., 8A 01 `lifeCycle`, ...) or the public
// key's.
Bytes StarcosSlotDescription(unsigned char privateEf, bool privateKey, unsigned char lifeCycle);

// The eSign slots `slots` taken as a personalisation that wrote their keys
// leaves them: life cycle 05 (how 3.5 eSign tells a taken slot) and, on
// 3.7 (which tells it by its key records), the two key records of each slot
// with the eSign flag and the slot's file ids, in container `containerId`;
// they replace the card's key records.
void TakeStarcosEsignSlots(IsoCard& card, StarcosKind kind, const std::vector<IsoCard::KeySlot>& slots,
                           unsigned int containerId);

}  // namespace tolvane_testing
