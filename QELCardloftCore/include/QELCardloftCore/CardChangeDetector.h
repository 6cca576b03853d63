#pragma once
// Layer cardchange/ of the card core (QELCardloftCore/src/cardchange/): cross-process card-change
// detection; it uses the runtime only.
//
// Cross-process card-change detection. Every process that uses cards keeps a
// version counter per card number in one shared-memory segment of its user;
// a reader/card pair asks its detector before each card operation whether
// any process changed the card since it last looked, and announces its own
// changes afterwards. Changes are noticed at the next operation, never
// pushed.
//
// The detector is called and deleted through this interface by code that was
// built separately (the card-management product's PKCS#11 module): the order
// of the virtual functions is part of that contract.
#include <memory>
#include <string>

#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT CardChangeDetector {
public:
    virtual ~CardChangeDetector();
    // True when the card must be treated as changed by someone else.
    virtual bool HasCardChanged() = 0;
    // Adopts the counter's current value as seen.
    virtual void UpdateVersion() = 0;
    // Announces a change made by this process; the caller's own detector does
    // not report it back.
    virtual void RecordCardChange() = 0;
};

// A detector for the card with this number (all bytes count, NUL bytes
// included); empty when the process has no change communicator or the
// detector cannot be made. The caller owns it.
QELCARDLOFTCORE_EXPORT std::unique_ptr<CardChangeDetector> GetCardChangeDetector(const std::string& cardNumber);

// "cardCtr" followed by each byte of `cardNumber` as a signed 8-bit value in
// lower-case hexadecimal of at least two digits: 0x31 gives "31", 0x00 "00",
// 0xE9 "ffffffe9". Every card-core instance on the machine names the same
// card's counter the same way.
QELCARDLOFTCORE_EXPORT std::string CardChangeCounterName(const std::string& cardNumber);

// Attaches the process to the machine-wide segment unless it already is;
// failures are logged ("Failed to init Card change communicator") and leave
// the process without change detection. No thread starts here.
QELCARDLOFTCORE_EXPORT void InitChangeCommunicator();
// Releases the process's communicator (the last process of the user removes
// the segment) and stops and joins the heartbeat thread. Detectors that still
// exist keep their communicator alive until they are deleted.
QELCARDLOFTCORE_EXPORT void UninitChangeCommunicator();

}  // namespace Cardloft::Core
