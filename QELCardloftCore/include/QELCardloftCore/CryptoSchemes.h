#pragma once
// The padding and signature schemes that key operations hand unchanged to
// the card operations of a reader/card pair.
#include <cstdint>

namespace Cardloft::Core {

enum SignatureScheme : int32_t {
    SignatureSchemePkcs1 = 0,
    SignatureSchemePss = 1,
    SignatureSchemeEcdsa = 2,
};
enum EncryptionScheme : int32_t {
    EncryptionSchemePkcs1 = 0,
    EncryptionSchemeOaep = 1,
    EncryptionSchemeEcdh = 2,
};

}  // namespace Cardloft::Core
