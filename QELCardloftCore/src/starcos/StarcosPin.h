#pragma once
// PIN verification steps the four Starcos card classes share: the login
// frame (input, card information, state checks, PIN-pad or plain path,
// result mapping and the synchronisation of the eSign cards' physical
// PINs), the logout, the PIN reference table, the character-class rule,
// the validity period and the PIN-file records. The classes hand in their
// own operations; no PIN, PUK or PIN length is ever logged here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/StarcosTypes.h"

namespace Cardloft::Core {
class Wsc;
class ReaderCardPair;
}  // namespace Cardloft::Core

namespace Cardloft::Core::starcos {

enum class PinProfile { Starcos30, Starcos35, Starcos35eSign, Starcos37 };

constexpr int kPolicyBroken = 133;  // the PIN breaks the character-class policy
constexpr int kPinExpired = 134;    // the PIN's validity period has elapsed

// The physical eSign PINs (0 PIN 1, 1 PIN 4, 2 PIN 5) and the PIN
// operation status (1 initialisation, 2 change, 3 unblock) in the card
// information's extended PIN status.
inline uint8_t& EsignBlocked(CardInfo& info, int physical) {
    return info.m_pinStatusEx[physical];
}
inline uint8_t& EsignTries(CardInfo& info, int physical) {
    return info.m_pinStatusEx[3 + physical];
}
inline uint8_t& OperationStatus(CardInfo& info, int operation) {
    return info.m_pinStatusEx[5 + operation];
}

// The card's PIN reference of `id`; 0 for an id the profile does not know.
unsigned int AuthCodeNumber(PinProfile profile, CardAuthId id);

// The class set of a PIN: 0x01 digit, 0x02 upper case, 0x04 lower case,
// 0x08 special (20-2F, 3A-40, 5B-60, 7B-7E), 0x10 any other byte.
uint8_t PinClasses(const unsigned char* pin, size_t length);
// No class outside `allowed`, every class of `required`.
bool PinClassesPass(const unsigned char* pin, size_t length, uint8_t allowed, uint8_t required);
// The user PIN's validity period (policy flag 0x02) has elapsed at `now`:
// the last change plus the days lies before it. An unreadable last change
// never expires.
bool PinExpired(const CardInfo& info, std::chrono::system_clock::time_point now);

// READ RECORD `record` of the current file into `size` bytes, checked as a
// TLV (at least 2 bytes and 2 plus its length byte): 0, 102 for a failed
// read (the command's code goes to the pair), 117 for a malformed record.
// `record` gets the bytes read.
int ReadTlvRecord(Wsc& wsc, ReaderCardPair* pair, unsigned int number, unsigned int size,
                  std::vector<unsigned char>& record);
// UPDATE RECORD `number` with [number, 01, value]; 0 or 102 (logged
// "Wsc::UpdateRecord()").
int UpdateValueRecord(Wsc& wsc, ReaderCardPair* pair, unsigned int number, unsigned char value);

// The retry counter VERIFY without data reports for `reference`: 63Cx
// gives x, 6983 gives 0, 9000 (the PIN is verified now) gives `maxTries`.
// 0 or 102.
int AskTries(Wsc& wsc, ReaderCardPair* pair, unsigned int reference, uint8_t maxTries, uint8_t& tries);

// The operations of the calling class the login frame needs.
struct LoginOps {
    const char* cls;
    PinProfile profile;
    Wsc* wsc;
    ReaderCardPair* pair;
    std::function<bool()> isOpened;
    std::function<CardInfo*()> cardInfo;  // GetCardInfo(false)
    std::function<int(CardAuthId, unsigned char)> updatePinInfo;
    // The eSign kinds only.
    std::function<int(CardAuthId&, unsigned char&)> lowest;
    std::function<int(CardAuthId, Card::SelectMode)> forcedLogin;  // LoginInternal(id, pin, force, mode)
    std::function<int(const unsigned int*, unsigned int, Card::SelectMode)> selectDirectory;
    // Starcos 3.7 only.
    std::function<void()> closeSession;
    std::function<int()> logout;
};

// Login and LoginInternal of every class: `afterCheck` is used by 3.7.
int LoginSteps(const LoginOps& ops, CardAuthId id, const unsigned char* pin, unsigned int length, bool force,
               Card::SelectMode mode, bool afterCheck);

// SELECT MF and MSE RESTORE F3 01 after `closeSession` (may be null); 0 or
// 102; nothing when the card is not open.
int LogoutSteps(const char* cls, Wsc& wsc, ReaderCardPair* pair, bool opened,
                const std::function<void()>& closeSession);

// The PUK's counter from the key-description record: tag 96 (at least 2
// bytes, the first the counter) and tag 91 (2 bytes; 0000 deactivated, the
// counter then 0 with a warning). 0 or 117.
int PukTriesFromKeyRecord(const char* cls, const std::vector<unsigned char>& record, uint8_t& tries);

// Selects the PIN information file with the given mode.
using SelectPinFile = std::function<int(Card::SelectMode)>;

// readCardPinInfo of 3.0 and 3.5: records 1-9, then the card's own counter
// of every initialised PIN, written back through `updatePinInfo` (with
// SelectNone) when the file disagrees. Sets nothing but the card
// information; the caller keeps the valid flag.
int ReadPlainPinInfo(const char* cls, Wsc& wsc, ReaderCardPair* pair, CardInfo& info, const SelectPinFile& select,
                     const std::function<int(CardAuthId, unsigned char, Card::SelectMode)>& updatePinInfo);
// updatePinInfo of 3.0 and 3.5: records 6 + id (counter) and 3 + id
// (blocked flag) of the file, and the cached values.
int UpdatePlainPinInfo(const char* cls, Wsc& wsc, ReaderCardPair* pair, CardInfo& info, const SelectPinFile& select,
                       CardAuthId id, unsigned char tries, Card::SelectMode mode);
// initPinInfo of every class: record `id` of the file holds `value`;
// `authenticate` (3.7) runs first when given.
int InitPinInfoSteps(const char* cls, Wsc& wsc, ReaderCardPair* pair, CardInfo& info, const SelectPinFile& select,
                     const std::function<int()>& authenticate, CardAuthId id, unsigned char value,
                     Card::SelectMode mode);

// The file selections of the eSign kinds' PIN reads.
struct EsignSelect {
    SelectPinFile pinInfo;                // 3F00/3F50/5620
    std::function<int()> keyDescription;  // 3F00/0013, SelectPath
    std::function<int()> esignDirectory;  // 3F00/0604 as directory, SelectPath
};
// readCardPinInfo of 3.5 eSign and 3.7 (records 1-4, on 3.7 also 5; the
// physical counters from the card; the PUK's from its key-description
// record).
int ReadEsignPinInfo(const char* cls, PinProfile profile, Wsc& wsc, ReaderCardPair* pair, CardInfo& info,
                     const EsignSelect& select);
// The three PIN operation status records into the card information.
int ReadOperationStatus(Wsc& wsc, ReaderCardPair* pair, CardInfo& info);
// The logical PIN: the lowest counter of the physical PINs (1, 4, 5 on
// 3.5 eSign; 1, 4 on 3.7), blocked at 0; on 3.5 eSign blocked while an
// unblock is unfinished.
void FormLogicalPin(PinProfile profile, CardInfo& info);
// The physical PIN with the lowest counter, ties to the earlier of 1, 4, 5.
void LowestPhysicalPin(PinProfile profile, CardInfo& info, CardAuthId& id, unsigned char& tries);
// The effective minimum of a new user PIN: the larger of `minimum` and the
// configured minimum, limited to the maximum, held within 4..12.
uint32_t EffectiveMinimum(uint32_t minimum, uint32_t maximum);

}  // namespace Cardloft::Core::starcos
