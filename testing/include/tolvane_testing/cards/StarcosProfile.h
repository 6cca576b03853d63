#pragma once
// Card profiles of the software card: the file systems and PIN references
// of the four Starcos card kinds that the card core drives, laid out on an
// IsoCard. Every elementary file is an empty linear record file (the card
// classes write their records themselves) until PersonaliseStarcos fills
// the information files; PINs start with full counters, and the MF's FCP
// reports the kind's whole room as free (tag 85).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tolvane_testing/cards/IsoCard.h"

namespace tolvane_testing {

enum class StarcosKind { Starcos30, Starcos35, Starcos35eSign, Starcos37 };

struct StarcosPins {
    Bytes pin{'1', '2', '3', '4', '5', '6'};  // the user PIN (on eSign cards every physical copy)
    Bytes puk{'8', '7', '6', '5', '4', '3', '2', '1'};
    Bytes further{'1', '1', '1', '1'};  // the PIN of the card's own application
    int maxTries = 3;
    // The issuer's transport PIN, which an uninitialised PIN holds (set it
    // as the card core's Core:InitialPinValue).
    Bytes transport{'2', '7', '1', '8', '2', '8', '1', '8'};
};

// PIN references: user PIN, PUK, further PIN, and the physical eSign PINs
// (0 where the kind has none).
struct StarcosReferences {
    int pin;
    int puk;
    int further;
    int esign1;
    int esign2;
};
StarcosReferences StarcosPinReferences(StarcosKind kind);

// Empties the card and lays out the kind's files and PINs; the PUK resets
// every other PIN, by RESET RETRY COUNTER as the kind reads it (3.0 P1 10
// with the transport PIN, 3.5 P1 02, the eSign kinds P1 00 and P1 01 for
// any counter). On the eSign kinds the key-description file 0013 shows
// the PUK's counter (record 12 on 3.5 eSign, record 2 on 3.7); on 3.7 the
// PIN files and the audit log take writes under secure messaging only, and
// the PIN history and the audit log are cyclic (the newest is record 1).
// Files created in the data directory (3F20 on 3.0 and 3.5, the application
// DF 3F50 on the eSign kinds) with access rule 2 are readable always, with
// rule 3 only after the further PIN.
void LayOutStarcos(IsoCard& card, StarcosKind kind, const StarcosPins& pins = {});

// What the card classes read as card information: the file-system
// information records 1 to 7 (version, value 3, card number, texts 5 to
// 7) and the three client-information records, each value stored as one
// TLV (tag 80, length, value) as the card's personalisation writes it.
struct StarcosInfo {
    unsigned char major = 2;
    unsigned char minor = 0;
    unsigned char value3 = 1;
    std::string cardNumber = "00000000000000000000000000012345";
    std::string text5 = "ABCDE";
    std::string text6 = "FGHIJ";
    std::string text7 = "0123456789";
    std::vector<Bytes> clientTexts{{'C', 'l', 'i', 'e', 'n', 't'}, {}, {'T', 'h', 'r', 'e', 'e'}};
};
// The record of one value: tag 80, its length and the value.
Bytes StarcosInfoRecord(const Bytes& value);
// Writes `info` into the file-system and client information files of a
// card laid out by LayOutStarcos, and the PIN files with StarcosPinFiles{}.
void PersonaliseStarcos(IsoCard& card, const StarcosInfo& info);

// The PIN files as the personalisation leaves them. Every record is a TLV
// of tag = record number, length, value, except the policy records of 3.7
// (tag 01 for the PIN, 02 for the PUK, length 08) and the history (01,
// length, SHA-1 of a former PIN).
struct StarcosPinFiles {
    // 3.0 and 3.5: records 1-9 initialised flags, blocked flags, counters;
    // the eSign kinds: records 1-3 initialised flags, record 4 `record4`,
    // on 3.7 record 5 the last change as 7 BCD bytes of DDMMYYYYhhmmss.
    bool initialised[3] = {true, true, true};
    unsigned char blocked[3] = {0, 0, 0};
    unsigned char tries[3] = {3, 3, 3};  // 3.0/3.5 only; defaults to the maximum counters
    unsigned char record4 = 0;
    std::string lastChange = "01012026120000";
    // The eSign kinds: initialisation, change, unblock started (1) or not.
    unsigned char operationStatus[3] = {0, 0, 0};
    // 3.5 eSign: the two one-byte policy values (minimum length, further
    // byte); 3.7: the eight value bytes of the PIN's and the PUK's record.
    Bytes esignPolicy{6, 0};
    Bytes pinPolicy{6, 8, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00};
    Bytes pukPolicy{6, 8, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00};
};
// The record of one PIN-file value: tag `tag`, length and the value bytes.
Bytes StarcosPinRecord(unsigned char tag, const Bytes& value);
// 7 BCD bytes of 14 digits, two to a byte, the first in the high nibble.
Bytes StarcosBcd(const std::string& digits);
void PersonaliseStarcosPins(IsoCard& card, StarcosKind kind, const StarcosPinFiles& files);
// PIN `id` (1 the user PIN with every physical copy, 2 the PUK, 3 the
// further PIN) as the issuer delivers it: holding `transport`, with full
// counters, its initialised flag 0 in the PIN information file.
void DeliverStarcosPin(IsoCard& card, StarcosKind kind, int id, const Bytes& transport);
// The card references behind each CardAuthId 1-3 (the user PIN's physical
// copies in order), for the Ingenico terminal's commands.
std::map<int, std::vector<int>> StarcosTerminalReferences(StarcosKind kind);

// The kind a card laid out by LayOutStarcos has (3.0 and 3.5 share their
// layout; Starcos35 is answered for both).
StarcosKind StarcosLayoutKind(const IsoCard& card);

}  // namespace tolvane_testing
