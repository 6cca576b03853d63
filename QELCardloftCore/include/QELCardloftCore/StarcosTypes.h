#pragma once
// Types and constant tables shared by the four Starcos card classes: the
// file-system description each class publishes, the MANAGE SECURITY
// ENVIRONMENT templates, and the enumerations of their own operations.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

// Where a card class keeps its files. GetFsSpec hands out the address of
// `mfId`, so the base reads the master file's id as the first 32-bit value.
struct CardFsSpec {
    uint32_t mfId;
    uint32_t metaDataDfId;
    uint32_t dataDfId;
    std::vector<uint32_t> pinInfoPath;
    std::vector<uint32_t> fsInfoPath;
    std::vector<uint32_t> clientInfoPath;
    std::vector<uint32_t> certificateListPath;
    std::vector<uint32_t> actualIdPath;
    std::vector<uint32_t> containerListPath;
    std::vector<uint32_t> rootHashListPath;
    std::vector<uint32_t> fileStorageListPath;
    std::vector<uint32_t> publicKeyListPath;
    std::vector<uint32_t> privateKeyListPath;
};

// The data field of one MANAGE SECURITY ENVIRONMENT SET: `length` bytes of
// `data` (tag 84 the key reference 80 kk 00, tag 89 the algorithm).
struct struct_CMD_SE {
    uint32_t length;
    unsigned char data[16];
};

// MSE SET templates indexed by HashType (0 MD4 ... 7 SSL3): the hash
// algorithm (all classes), signing with the application's key 01 in PKCS#1
// v1.5 (3.0, 3.5, 3.5 eSign) and PSS (3.5 eSign, SHA-1 to SHA-512 only),
// and the 3.7 template whose key number and algorithm bytes (FF) the
// signing operation fills.
QELCARDLOFTCORE_EXPORT extern const struct_CMD_SE g_SE_HASH[8];
QELCARDLOFTCORE_EXPORT extern const struct_CMD_SE g_SE_SIGN_KEY1_RSA_PKCS1[8];
QELCARDLOFTCORE_EXPORT extern const std::unordered_map<int, struct_CMD_SE> g_SE_SIGN_KEY1_RSA_PSS;
QELCARDLOFTCORE_EXPORT extern const struct_CMD_SE g_SE_SIGN[8];
// The EC domain-parameter files of Starcos 3.7: curve 1 (secp384r1) in EF
// EA04, given by its object identifier 1.3.132.0.34.
QELCARDLOFTCORE_EXPORT extern const EF_PARAM_List g_EF_PARAM_LIST;

// The operations whose state the eSign cards record in their PIN operation
// status file, and that state.
enum CardPinOperation : int32_t { CardPinOperationInit = 1, CardPinOperationChange = 2, CardPinOperationUnblock = 3 };
enum CardPinOperationState : int32_t {
    CardPinOperationNone = 0,
    CardPinOperationStarted = 1,
    CardPinOperationDone = 2
};
// A record of the PIN policy file.
enum CardPinPolicy : int32_t { CardPinPolicyUserPin = 1, CardPinPolicyPuk = 2 };

}  // namespace Cardloft::Core
