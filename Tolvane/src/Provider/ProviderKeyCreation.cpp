// The provider base's key generation with automatic deletion and the
// accounting of eSign key slots that decides whether old objects go first.
#include <utility>

#include "QELLogging/Log.h"
#include "Tolvane/AutomaticDeletion.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/Singleton.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

namespace {

// KeyFlags bits that ask for an eSign key (4 has no name; ESign is 8).
constexpr unsigned int kESignBits = 0x4 | ESign;
// GenerateWithDeletion answers this error number with deletion and a retry.
constexpr int kCardFull = 229;
// With this number GetFreeESignSlotsImpl says that it cannot count, and the card's capacity is
// used instead.
constexpr int kNotSupported = 210;
constexpr int kLargeRsaKey = 4096;
constexpr int kDefaultRsaKey = 2048;

// Either bit is enough: flags 9 give 9 & 12 = 8, so yes; flags 3 give 0, so no.
bool AsksForESign(unsigned int keyFlags) {
    return (keyFlags & kESignBits) != 0;
}

}  // namespace

// The flags alone do not decide: without a current card, or with one that does not report eSign,
// the answer is false and the key is treated as an ordinary one when the card is full.
bool IProvider::IsEsignKey(unsigned int keyFlags) const {
    return AsksForESign(keyFlags) && m_currentCard && m_currentCard->IsESign();
}

// Of the RSA sizes only 4096 has a type of its own; 2048 and 3072 both give RSA_Any.
IPrivateKey::KeyType IProvider::ConvertKeyType(IPrivateKey::KeyGenerateAlgorithms algorithm, int keySize) {
    if (algorithm == IPrivateKey::ECC)
        return IPrivateKey::ECC_Any;
    if (algorithm == IPrivateKey::RSA && keySize == kLargeRsaKey)
        return IPrivateKey::RSA_4096;
    return IPrivateKey::RSA_Any;
}

// The fallback fills slotCount only and does not write freeSlots. The caller therefore has to
// preset freeSlots to a value that means unknown, as HaveFullEsignStorage does with -1.
void IProvider::GetFreeESignSlots(IPrivateKey::KeyType keyType, int keySize, int* freeSlots, int* slotCount) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    try {
        GetFreeESignSlotsImpl(keyType, freeSlots, slotCount);
    } catch (const TolvaneException& e) {
        if (e.GetErrorNumber() != kNotSupported)
            throw;
        if (!m_currentCard)
            TolvaneException::ThrowAndLog(207, L"Card is not set!", 0);
        if (keyType == IPrivateKey::ECC_Any)
            *slotCount = m_currentCard->GetECC_ESignCapacity();
        else
            *slotCount = m_currentCard->GetRSA_ESignCapacity(static_cast<unsigned long>(keySize));
    }
}

bool IProvider::HaveFullEsignStorage(IPrivateKey::KeyGenerateAlgorithms algorithm, int keySize) {
    const IPrivateKey::KeyType keyType = ConvertKeyType(algorithm, keySize);
    int freeSlots = -1;
    int slotCount = -1;
    GetFreeESignSlots(keyType, keySize, &freeSlots, &slotCount);
    // A count from the provider settles it: 0 free is full, 3 free is not. A value still at -1
    // means that the keys must be counted here.
    if (freeSlots != -1)
        return freeSlots == 0;

    // The provider cannot count: the eSign keys of that kind on the card now.
    int used = 0;
    for (const KeyPtr& key : GetAllKeysImpl()) {
        if (!key || !key->IsEsignKey() || key->GetAlg() != algorithm)
            continue;
        bool counts = false;
        // RSA keys are counted in the size class of the request. With eSign keys of 1024, 2048 and
        // 4096 bits on the card, a request for 2048 counts the first two and a request for 4096
        // only the last. For ECC the size plays no part.
        if (keyType == IPrivateKey::ECC_Any)
            counts = key->IsECC();
        else if (key->IsRSA())
            counts = keySize > kDefaultRsaKey ? key->GetKeySize() > kDefaultRsaKey : key->GetKeySize() <= keySize;
        used += counts ? 1 : 0;
    }
    // A capacity of 0 or an unset -1 does not count as full, so an unknown capacity sets off no
    // deletion. With 2 slots, 2 matching keys mean full.
    return slotCount > 0 && used >= slotCount;
}

bool IProvider::ShouldStartAutoDelete(unsigned int keyFlags, IPrivateKey::KeyGenerateAlgorithms algorithm,
                                      int keySize) {
    // The flags, provider and card are tested first because the storage check may have to go
    // through all keys.
    if (!AsksForESign(keyFlags) || !(IsMinidriver() || IsCardloft()))
        return false;
    if (!m_currentCard || !m_currentCard->IsESign())
        return false;
    return HaveFullEsignStorage(algorithm, keySize);
}

// True means that a deletion was run, not that it removed anything: the count from AutoDelete is
// dropped. GenerateWithDeletion uses the answer to rule out a second round.
bool IProvider::AutoDeleteBefore(IPrivateKey::KeyGenerateAlgorithms algorithm, int keySize, unsigned int keyFlags,
                                 void* parent) {
    if (!ShouldStartAutoDelete(keyFlags, algorithm, keySize))
        return false;
    Log::Debug() << L"No space for ESign key, starting automatic delete before GenerateKey.";
    AutoDelete(parent, nullptr);
    return true;
}

// Returns the number of deleted objects, on which the callers base their decision to retry: 0 or
// less means that a retry is pointless.
int IProvider::RunDeletion(int operation, void* parent, bool once) {
    GlobalOpts& options = Singleton<GlobalOpts>::GetInstance();
    const AutomaticDeletionRequest request{options.m_profile,
                                           m_name,
                                           GetReaderName(),
                                           operation,
                                           options.m_translations.GetLanguageCode(QELBasicString<char>()),
                                           parent,
                                           once};
    const int deleted = RunAutomaticDeletion(request);
    Log::Debug() << L"Deleted " << deleted << L" objects from card";
    return deleted;
}

// An empty retry function makes the request a single-run one (once is true) and leaves the next
// step to the caller. Otherwise retry runs only after something was deleted, and its exceptions
// pass through. The returned count covers this deletion, not those that the retry may start
// itself.
int IProvider::AutoDelete(void* parent, const std::function<void()>& retry) {
    const int deleted = RunDeletion(AutomaticDeletionRequest::BeforeGeneration, parent, !retry);
    if (deleted > 0 && retry) {
        Log::Debug() << L"Calling key generation again.";
        retry();
    }
    return deleted;
}

// Deletion can happen at two points: before generation, when the eSign slots are full, or after
// it, when an ordinary key met a full card. The first rules out the second.
KeyPtr IProvider::GenerateWithDeletion(IPrivateKey::KeyGenerateAlgorithms algorithm, int keySize, unsigned int keyFlags,
                                       void* parent, const std::function<KeyPtr()>& generate,
                                       const std::function<KeyPtr()>& again) {
    bool deletedBefore = false;
    try {
        deletedBefore = AutoDeleteBefore(algorithm, keySize, keyFlags, parent);
        KeyPtr key = generate();
        if (key)
            key->SetKeySpec(static_cast<KeyFlags>(keyFlags));
        return key;
    } catch (const TolvaneException& e) {
        if (deletedBefore || e.GetErrorNumber() != kCardFull || IsEsignKey(keyFlags))
            throw;
        // Filled by the lambda through its reference. If nothing was deleted the lambda has not
        // run, and the card-full exception is rethrown; if the retry throws, its own exception
        // replaces that one.
        KeyPtr key;
        // The retry is the whole public operation: a retry that finds the
        // card full again deletes and retries in its turn.
        if (AutoDelete(parent, [&key, &again] { key = again(); }) <= 0)
            throw;
        return key;
    }
}

KeyPtr IProvider::GenerateKeyRSA(int keySize, const QELBasicString<wchar_t>& name, unsigned int keyFlags,
                                 void* parent) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    UseCard();
    Log::Debug() << L"Generating RSA key with name: " << name << L", size: " << keySize << L", keyFlags: " << keyFlags;
    // The two lambdas call different overloads: generate passes the converted key spec first and
    // does the actual generation, while again calls this same method, with its own deletion
    // handling. After a retry the key has thus already been cached by the inner call.
    KeyPtr key = GenerateWithDeletion(
        IPrivateKey::RSA, keySize, keyFlags, parent,
        [&] { return GenerateKeyRSA(static_cast<int>(ConvertKeySpec(keyFlags)), keySize, name, keyFlags, parent); },
        [&] { return GenerateKeyRSA(keySize, name, keyFlags, parent); });
    m_keyCache.Add(key);
    Log::Info() << L"RSA key with name: " << name << L", size: " << keySize << L", keyFlags: " << keyFlags
                << L" was generated successfuly.";
    return key;
}

KeyPtr IProvider::GenerateKeyECC(const QELBasicString<char>& curveOid, const QELBasicString<wchar_t>& name,
                                 unsigned int keyFlags, void* parent) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    UseCard();
    // Widening character by character is enough for a dotted OID, which is plain ASCII. The wide
    // copy serves the log only.
    const QELBasicString<wchar_t> curve(curveOid.begin(), curveOid.end());
    Log::Debug() << L"Generating ECC key with name: " << name << L", curveOID: " << curve << L", keyFlags: "
                 << keyFlags;
    // The size is 0 because the curve determines it; ConvertKeyType returns ECC_Any without
    // looking at the size.
    KeyPtr key = GenerateWithDeletion(
        IPrivateKey::ECC, 0, keyFlags, parent,
        [&] { return GenerateKeyECC(static_cast<int>(ConvertKeySpec(keyFlags)), curveOid, name, keyFlags, parent); },
        [&] { return GenerateKeyECC(curveOid, name, keyFlags, parent); });
    m_keyCache.Add(key);
    Log::Info() << L"ECC key with name: " << name << L", curveOID: " << curve << L", keyFlags: " << keyFlags
                << L" was generated sussessfuly.";
    return key;
}

}  // namespace TolvaneLib
