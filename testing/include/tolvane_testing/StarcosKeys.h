#pragma once
// The eSign key slots of the Starcos profiles (StarcosProfile.h) on the
// software card: the private-key EF 0Fnn and public-key EF 0Enn of each
// slot in the eSign application DF 0604, free at first.
#include <vector>

#include "tolvane_testing/IsoCard.h"
#include "tolvane_testing/StarcosProfile.h"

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

// A 3.5 eSign key description of a slot, as 0604/0013 holds it: the
// private key's (94 ..., D0 ..., 8A 01 `lifeCycle`, ...) or the public
// key's.
Bytes StarcosSlotDescription(unsigned char privateEf, bool privateKey, unsigned char lifeCycle);

}  // namespace tolvane_testing
