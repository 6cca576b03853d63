// requires: TolvaneLib tolvane_test_pkcs11_plain
// dictionary: tolvane_json
// The input of the provider and card discovery methods and of "CreateKey"
// through Tolvane_ProcessJSON, with one real provider: the test module over a
// SoftHSM2 token of its own (one key pair on it), found through the
// discovery ini file in a temporary settings folder. The module answers
// every C_GenerateKeyPair with CKR_FUNCTION_FAILED without passing it on.
// The first byte chooses the method; the rest is the text of "IN".
// Checked on every input:
// - the result is 0 or 1; with 0 the response parses as an object;
// - every last error begins with "ProcessJSON" or "JsonApi::";
// - the module received no C_CreateObject, C_CopyObject or C_DestroyObject,
//   and every C_GenerateKeyPair it received was answered by the injected
//   error (never the token's).
// At the end the token holds as many objects as at the start (pkcs11-tool).
#include <cstddef>
#include <cstdint>
#include <string>

#include "json_fuzz.h"

namespace {

const char* const kMethods[] = {"GetProviders", "GetProviderVersion", "GetPresentCardProviders", "GetPresentCard",
                                "CreateKey"};

json_fuzz::TokenWorld& TheWorld() {
    static json_fuzz::TokenWorld world("description Fuzz module\ninject C_GenerateKeyPair 0x6", "C_GenerateKeyPair",
                                       {"C_CreateObject", "C_CopyObject", "C_DestroyObject"}, {});
    return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json_fuzz::TokenWorld& world = TheWorld();
    json_fuzz::CallChosenMethod(kMethods, data, size);
    world.CheckCalls();
    return 0;
}
