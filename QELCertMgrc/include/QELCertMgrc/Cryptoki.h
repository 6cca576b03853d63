#pragma once
// The PKCS#11 types of the access layer: the standard PKCS#11 2.40 header in
// its native layout (CK_ULONG and handles are 64 bits wide), and the vendor
// functions that the card-management product's module exports beside its
// function list. Modules are reached only through the function list and
// through these entry points, looked up by name.
#include "p11-kit/pkcs11.h"

namespace Cardloft::Core {
class ReaderCardPair;
}

namespace QELCertMgrc::Vendor {

// Like C_GetSlotList (size query with a null list, CKR_BUFFER_TOO_SMALL while
// the list grows), plus a product flag that the caller passes through.
using CK_C_GetSlotListEx = CK_RV (*)(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count, CK_BBOOL flag);
// Logs the session's user in with the PIN that the reader's keypad collects;
// answers like C_Login.
using CK_C_PINPadPseudoLogin = CK_RV (*)(CK_SESSION_HANDLE session);
// Installs the PIN-pad notice object (a Cardloft::Core::SPEDlgImpl), or
// removes it when given null.
using CK_C_SetCorePINPadDialog = CK_RV (*)(void* implementation);
// Hands out the slot's reader/card pair with one lock level taken for the
// caller; the pair stays the module's.
using CK_C_GetReaderCardPair = CK_RV (*)(CK_SLOT_ID slotID, Cardloft::Core::ReaderCardPair** pair);
// Deletes the key container that holds the object, with everything in it.
using CK_C_DeleteContainer = CK_RV (*)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

// The vendor attributes of the card-management product's module. Booleans
// on key objects: the pair belongs to a TANDOR container, lives in an eSign
// key slot, or signs in the authority's card application.
inline constexpr CK_ATTRIBUTE_TYPE CKA_TANDOR = 0x80000011;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ESIGN = 0x80000013;
inline constexpr CK_ATTRIBUTE_TYPE CKA_QELAPP = 0x80000014;
// A byte array beside a private key: the card-information record (the
// card's key-origin proof of the key).
inline constexpr CK_ATTRIBUTE_TYPE CKA_CARD_INFO = 0x80000012;

}  // namespace QELCertMgrc::Vendor
