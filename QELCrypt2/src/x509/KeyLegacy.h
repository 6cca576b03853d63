#pragma once
// What the key classes need of OpenSSL's legacy key structures (RSA,
// EC_KEY), whose functions are deprecated in OpenSSL 3.0: they are the only
// way to give a key a custom signing method. Only CryptKeyLegacy.cpp calls
// them.
#include <openssl/types.h>

#include "QELValidationCommon/KeyFamily.h"

namespace QELCrypt2Privat {

// The key type (CryptKey::cptKeyType) of a key held in legacy form, read
// from the legacy structure; -1 for a key that OpenSSL keeps in a provider
// (OpenSSL's parameter queries misreport legacy EC keys without a private
// value).
int LegacyKeyType(const EVP_PKEY* key, QELValidationPrivat::KeyKind kind);

// What a legacy RSA or EC key names in its key-object ex-data slot; null for
// provider keys and keys without one.
void* KeyObjectOf(const EVP_PKEY* key);

}  // namespace QELCrypt2Privat
