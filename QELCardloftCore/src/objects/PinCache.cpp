/*
 * Keeps a card PIN for later use and checks candidates against it. PinCache owns a local and a
 * remote slot and passes each call to the one its type selects. The local slot holds the PIN in a
 * fixed array whose length field alone says whether it is filled. Write must succeed before Update
 * or Read can find a PIN there. PinCache logs the outcome of its calls but not the PIN.
 */
#include "QELCardloftCore/PinCache.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <utility>

#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"

namespace Cardloft::Core {

namespace {

// Fill for bytes that hold no PIN; the code tests m_length, not this value, to see whether a PIN
// is stored.
constexpr unsigned char kUnused = 0xFF;

// OPENSSL_cleanse first, so that the compiler cannot drop the fill as a
// store to memory that is never read again.
void Wipe(unsigned char* pin, size_t size) {
    OPENSSL_cleanse(pin, size);
    std::memset(pin, kUnused, size);
}

}  // namespace

PinCacheBase::~PinCacheBase() = default;

LocalPinCache::LocalPinCache(ReaderCardPair* pair) : PinCacheBase(pair), m_pin{}, m_length(0) {
    Wipe(m_pin, sizeof m_pin);
}

LocalPinCache::~LocalPinCache() {
    Wipe(m_pin, sizeof m_pin);
    m_length = 0;
}

bool LocalPinCache::IsInitialized() const {
    return m_length != 0;
}

int LocalPinCache::Write(const unsigned char* pin, unsigned int length) {
    if (!pin || length == 0)
        return ERR_INVALID_PARAMETER;
    if (length > kMaxPinLength)
        return ERR_BUFFER_TOO_SMALL;
    // Wiping first leaves no tail of a longer old PIN: after 6 bytes are replaced by 4, the last
    // two are FF. The pin argument must therefore not point into m_pin.
    Wipe(m_pin, sizeof m_pin);
    std::memcpy(m_pin, pin, length);
    m_length = length;
    return OK;
}

// Stores nothing: it only tells whether pin equals the cached one.
int LocalPinCache::Update(const unsigned char* pin, unsigned int length) {
    if (!pin || length == 0)
        return ERR_INVALID_PARAMETER;
    if (length > kMaxPinLength)
        return ERR_BUFFER_TOO_SMALL;
    if (m_length == 0)
        return ERR_PIN_CACHE_EMPTY;
    // The lengths must match before the comparison, whose running time does not depend on where
    // the bytes differ.
    if (length != m_length || CRYPTO_memcmp(pin, m_pin, length) != 0)
        return ERR_PIN_CACHE_WRONG_PIN;
    return OK;
}

// *size is the capacity on entry and the PIN length on success; a failure leaves it unchanged. No
// terminator is added.
int LocalPinCache::Read(unsigned char* buffer, unsigned int* size) {
    if (!buffer || !size)
        return ERR_INVALID_PARAMETER;
    if (*size < m_length)
        return ERR_BUFFER_TOO_SMALL;
    if (m_length == 0)
        return ERR_PIN_CACHE_EMPTY;
    std::memcpy(buffer, m_pin, m_length);
    *size = m_length;
    return OK;
}

void LocalPinCache::Clear() {
    Wipe(m_pin, sizeof m_pin);
    m_length = 0;
}

RemotePinCache::~RemotePinCache() = default;

PinCache::PinCache(ReaderCardPair* pair) : m_local(nullptr), m_remote(nullptr), m_type(0) {
    // Held by a unique_ptr so that the local slot is freed if creating the remote one throws.
    std::unique_ptr<LocalPinCache> local(new LocalPinCache(pair));
    m_remote = new RemotePinCache(pair);
    m_local = local.release();
}

PinCache::PinCache(PinCache&& other) noexcept : m_local(other.m_local), m_remote(other.m_remote), m_type(other.m_type) {
    // Emptied so that each slot is deleted once. The moved-from cache then answers Write, Update
    // and Read with ERR_INVALID_PARAMETER.
    other.m_local = nullptr;
    other.m_remote = nullptr;
}

// Swapping hands the old slots to other, whose destructor deletes them; self-assignment changes
// nothing.
PinCache& PinCache::operator=(PinCache&& other) noexcept {
    std::swap(m_local, other.m_local);
    std::swap(m_remote, other.m_remote);
    std::swap(m_type, other.m_type);
    return *this;
}

PinCache::~PinCache() {
    delete m_local;
    delete m_remote;
}

// Type 0 selects the local slot, another value the remote one. The result is null after a move.
PinCacheBase* PinCache::Active() const {
    return m_type == 0 ? static_cast<PinCacheBase*>(m_local) : static_cast<PinCacheBase*>(m_remote);
}

void PinCache::SetPinCacheType(PinCacheType type) {
    if (type == m_type)
        return;
    // A real change of type drops the local PIN, so switching away and back does not bring it up
    // again; setting the same type keeps it.
    if (m_local)
        m_local->Clear();
    m_type = type;
}

bool PinCache::IsInitialized() const {
    const PinCacheBase* slot = Active();
    return slot && slot->IsInitialized();
}

int PinCache::Write(const unsigned char* pin, unsigned int length) {
    Log* log = GetCoreLog();
    log->Info("PinCache::Write(-, -)");
    PinCacheBase* slot = Active();
    const int result = slot ? slot->Write(pin, length) : ERR_INVALID_PARAMETER;
    log->Write(GetLogLevel(result), "PinCache::Write() => %s", GetErrorText(result));
    return result;
}

int PinCache::Update(const unsigned char* pin, unsigned int length) {
    Log* log = GetCoreLog();
    log->Info("PinCache::Update(-, -)");
    PinCacheBase* slot = Active();
    const int result = slot ? slot->Update(pin, length) : ERR_INVALID_PARAMETER;
    log->Write(GetLogLevel(result), "PinCache::Update() => %s", GetErrorText(result));
    return result;
}

int PinCache::Read(unsigned char* buffer, unsigned int* size) {
    Log* log = GetCoreLog();
    log->Info("PinCache::Read(0x%lX, %d)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buffer)),
              size ? static_cast<int>(*size) : 0);
    PinCacheBase* slot = Active();
    const int result = slot ? slot->Read(buffer, size) : ERR_INVALID_PARAMETER;
    // After a failed local read, the logged size is still the capacity the caller passed in.
    log->Write(GetLogLevel(result), "PinCache::Read() => %s, *size=%d", GetErrorText(result),
               size ? static_cast<int>(*size) : 0);
    return result;
}

void PinCache::Clear() {
    if (PinCacheBase* slot = Active())
        slot->Clear();
    GetCoreLog()->Info("PinCache::Clear()");
}

}  // namespace Cardloft::Core
