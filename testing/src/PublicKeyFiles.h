#pragma once
// The layouts in which the software card's public-key files hold a key
// (defined with the card's key model, IsoCardKeys.cpp): what GENERATE
// ASYMMETRIC KEY PAIR writes and what the personalisation of a Starcos key
// pair (StarcosObjects.cpp) puts into the files, one builder for both.
#include <openssl/evp.h>

#include <functional>

#include "tolvane_testing/IsoCard.h"

namespace tolvane_testing {

// RSA: 81 82 n 82 82 e (lengths of two bytes); EC: 86 X Y (the
// uncompressed point without its 04), then C1 and the object identifier of
// P-384. Empty when the key does not give its parts.
Bytes PlainPublicKeyFile(const EVP_PKEY* key);

// ISO/IEC 7816-8 and the card's export format of an RSA key: A8 { B6 { 83
// `chipSerial` }, 7F49 { 81 n, 82 e }, C0 01 (generated on the card), 9E
// `sign` over B6 to C0 }. Empty when `sign` answers empty.
Bytes ExportDataObjectFile(const EVP_PKEY* key, const Bytes& chipSerial,
                           const std::function<Bytes(const Bytes& signedPart)>& sign);

}  // namespace tolvane_testing
