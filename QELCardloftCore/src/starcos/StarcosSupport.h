#pragma once
// Layer starcos/ of the card core (QELCardloftCore/src/starcos/): the four Starcos card classes,
// their shared parts and card recognition; the top layer, below only the start and stop in src/.
//
// Steps the four Starcos card classes share: walking a path of file ids,
// the counted connection, the information records and the card number.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/StarcosTypes.h"

namespace Cardloft::Core {
class Wsc;
class ReaderCardPair;
}  // namespace Cardloft::Core

namespace Cardloft::Core::starcos {

// Codes without a name: an operation the class does not support yet, and a
// missing file (129 the last element, 130 a DF on the way) on 3.5 eSign.
constexpr int kNotSupported = 131;
constexpr int kFileNotFound = 129;
constexpr int kDirectoryNotFound = 130;

constexpr uint32_t kMf = 0x3F00;
constexpr uint32_t kApplicationDf = 0x3F50;

struct Walk {
    bool directories;    // every element is a DF (selectDirectory)
    bool knowsInApp;     // SelectInApp is checked and skips 3F00, 3F50
    bool notFoundCodes;  // 6A82 gives 129 or 130 instead of 102
};

// Selects the elements of `path` that `mode` asks for; 0, 101, 102 or the
// not-found codes. The failing command's result goes to the pair.
int SelectWalk(Wsc& wsc, ReaderCardPair* pair, const unsigned int* path, unsigned int count, Card::SelectMode mode,
               const Walk& walk);
// SELECT P1 03 without data; 0 or 102.
int SelectParent(Wsc& wsc, ReaderCardPair* pair);

// Open and Close over `counter` (see the classes); `cls` names the class
// in the log.
int OpenCounted(const char* cls, Wsc& wsc, ReaderCardPair* pair, int32_t& counter, unsigned int protocols);
void CloseCounted(const char* cls, Wsc& wsc, int32_t& counter);

// READ RECORD of records 1 to `count` of the current file, each a TLV of
// tag, length L and L value bytes in at most 64 bytes; `store` gets the
// record number and the value. 0, 102 for a failed read, 117 for a record
// shorter than its length byte says. Stops at the first failure.
int ReadInfoRecords(Wsc& wsc, ReaderCardPair* pair, unsigned int count,
                    const std::function<void(unsigned int, const unsigned char*, size_t)>& store);
// Copies at most `capacity - 1` bytes and a NUL.
void CopyText(char* field, size_t capacity, const unsigned char* value, size_t length);

// Converts a CP1250 text to UTF-8 into `field`, cut to at most
// `capacity - 1` bytes at a character boundary, NUL-terminated; an empty
// text when the conversion fails.
void Cp1250ToUtf8Text(char* field, size_t capacity, const unsigned char* value, size_t length);

// Whether the cached number differs from the loaded one over 32 bytes; the
// loaded bytes missing beyond its end count as NUL, as the cached field is
// filled.
bool CardNumberDiffers(const char* cached, const unsigned char* loaded, size_t length);

// The class constants of the card information.
struct InfoConstants {
    const char* name;
    uint64_t totalSpace;
    uint8_t maxTries[3];
    uint32_t pinMax, pinMin, pukMax, pukMin;
};
void ResetCardInfo(CardInfo& info, const InfoConstants& constants);
// The initialised-PIN mask: 0x02, 0x04, 0x08 for the three codes in use,
// 0x01 for file-system value 3 equal to 1.
uint32_t PinMask(const CardInfo& info);

// Compares the pair's card type with the one the reader's present state
// shows: 0 when equal, else 106 with "Changing the type of card: ...".
// Starcos 3.0 and 3.5 are never recognised by their ATR, so for them an
// unknown type (0) counts as their own when `unknownIsSame`.
int CheckCardType(ReaderCardPair* pair, bool unknownIsSame);

// Logs "<cls>::<op>() => %d" at the result's level and returns it.
int LogExit(const char* cls, const char* op, int result);

// The card number read from the FS-info file: record 4 after `select`.
CardNumberResult ReadCardNumber(Wsc& wsc, ReaderCardPair* pair, int selectResult, bool storeError);

}  // namespace Cardloft::Core::starcos
