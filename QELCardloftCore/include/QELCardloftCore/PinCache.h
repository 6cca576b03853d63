#pragma once
// The PIN cache of a reader/card pair: one PIN of at most 16 bytes, kept in
// the slot that the cache type selects (0 the local slot, any other value
// the remote slot), until Clear, a further Write, a change of the type (local
// slot only) or the end of the cache. Unused bytes of a slot are 0xFF, and a
// slot is wiped when it is cleared and when it goes. The front logs every
// operation and its result in the core log, never the PIN. No lock of its
// own: the pair's lock is held around every use.
#include <cstdint>

#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

class ReaderCardPair;

using PinCacheType = int32_t;

class QELCARDLOFTCORE_EXPORT PinCacheBase {
public:
    explicit PinCacheBase(ReaderCardPair* pair) : m_pair(pair) {}
    virtual ~PinCacheBase();
    PinCacheBase(const PinCacheBase&) = delete;
    PinCacheBase& operator=(const PinCacheBase&) = delete;

    virtual bool IsInitialized() const = 0;
    virtual int Write(const unsigned char* pin, unsigned int length) = 0;
    virtual int Update(const unsigned char* pin, unsigned int length) = 0;
    virtual int Read(unsigned char* buffer, unsigned int* size) = 0;
    virtual void Clear() = 0;

    ReaderCardPair* GetPair() const { return m_pair; }

private:
    ReaderCardPair* m_pair;
};

class QELCARDLOFTCORE_EXPORT LocalPinCache : public PinCacheBase {
public:
    static constexpr unsigned int kMaxPinLength = 16;

    explicit LocalPinCache(ReaderCardPair* pair);
    ~LocalPinCache() override;

    // True while a PIN is held.
    bool IsInitialized() const override;
    // 101 for a null PIN or length 0, 104 above 16 bytes, else 0.
    int Write(const unsigned char* pin, unsigned int length) override;
    // 101, 104 as Write; 110 when empty; 112 when the PIN is not the stored
    // one; 0 when it is.
    int Update(const unsigned char* pin, unsigned int length) override;
    // 101 for a null buffer or size, 104 when *size is below the PIN's
    // length, 110 when empty; else the PIN into the buffer, its length into
    // *size, 0.
    int Read(unsigned char* buffer, unsigned int* size) override;
    // All 16 bytes 0xFF, length 0.
    void Clear() override;

private:
    unsigned char m_pin[kMaxPinLength];
    uint32_t m_length;
};

class QELCARDLOFTCORE_EXPORT RemotePinCache : public LocalPinCache {
public:
    explicit RemotePinCache(ReaderCardPair* pair) : LocalPinCache(pair) {}
    ~RemotePinCache() override;
};

class QELCARDLOFTCORE_EXPORT PinCache {
public:
    // Both slots for the pair, type 0.
    explicit PinCache(ReaderCardPair* pair);
    PinCache(PinCache&& other) noexcept;
    PinCache& operator=(PinCache&& other) noexcept;
    PinCache(const PinCache&) = delete;
    PinCache& operator=(const PinCache&) = delete;
    // Destroys (and so wipes) both slots.
    virtual ~PinCache();

    // A different type clears the local slot first; the remote slot keeps
    // its PIN.
    void SetPinCacheType(PinCacheType type);
    PinCacheType GetPinCacheType() const { return m_type; }

    // The slot of the current type, with the log records. A cache whose
    // slots moved away answers 101 (ERR_INVALID_PARAMETER) and holds nothing.
    bool IsInitialized() const;
    int Write(const unsigned char* pin, unsigned int length);
    int Update(const unsigned char* pin, unsigned int length);
    int Read(unsigned char* buffer, unsigned int* size);
    void Clear();

private:
    PinCacheBase* Active() const;

    LocalPinCache* m_local;
    RemotePinCache* m_remote;
    PinCacheType m_type;
};

}  // namespace Cardloft::Core
