#pragma once
// The software card's key files (defined with the card's key model,
// IsoCardKeys.cpp): what GENERATE ASYMMETRIC KEY PAIR writes and what the
// personalisation of a Starcos key pair (StarcosObjects.cpp) puts into the
// files, one builder for both.
#include <openssl/evp.h>

#include <functional>
#include <string>

#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/cards/IsoCard.h"

namespace tolvane_testing {

// The private key of a PEM file (from `openssl genpkey` or the key pool);
// std::runtime_error when the file does not open or holds none.
qelssl::Owner<EVP_PKEY> LoadPrivateKeyPem(const std::string& path);

// A private-key EF's content: the key's unencrypted PKCS #8 DER. The
// encoding's working copy is cleansed.
Bytes Pkcs8PrivateKeyFile(const EVP_PKEY* key);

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
