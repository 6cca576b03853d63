// Core objects: a new object's fields, the attribute record and identifier
// with their log record, and the counted recursive lock, which the
// destructor gives back.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "CoreTestSupport.h"
#include "QELCardloftCore/CoreObject.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/SymKeys.h"

namespace {

using namespace Cardloft::Core;

TEST(CoreObjectTest, NewObjectsStartEmpty) {
    HashSha1 hash;
    DesKey key;
    EXPECT_EQ(hash.GetCoreObjectType(), CoreObjectTypeNone);
    EXPECT_EQ(key.GetCoreObjectType(), CoreObjectTypeKey);
    for (const CoreObject* object : {static_cast<const CoreObject*>(&hash), static_cast<const CoreObject*>(&key)}) {
        EXPECT_EQ(object->GetLockCount(), 0);
        EXPECT_EQ(object->GetPkcs11OwnerSession(), 0u);
        EXPECT_EQ(object->GetCardObjectId(), 0u);
        EXPECT_EQ(object->GetCoreObjectFlags()->m_cryptokiId.m_length, 0u);
    }
    hash.SetPkcs11OwnerSession(7);
    EXPECT_EQ(hash.GetPkcs11OwnerSession(), 7u);
}

TEST(CoreObjectTest, FlagsAndIdentifierAreCopiedAndLogged) {
    cardloft_testing::CoreLogCapture log;
    HashSha256 object;
    CoreObjectFlags flags{};
    flags.m_flag0 = flags.m_flag7 = flags.m_flag9 = 1;
    flags.m_cryptokiId.m_length = 3;
    flags.m_cryptokiId.m_data[0] = 0xAB;
    object.SetCoreObjectFlags(&flags);
    EXPECT_EQ(object.GetCoreObjectFlags()->m_flag7, 1);
    EXPECT_EQ(object.GetCoreObjectFlags()->m_flag9, 1);
    EXPECT_EQ(object.GetCoreObjectFlags()->m_cryptokiId.m_length, 3u);

    tKeyIdentifier id{};
    id.m_length = 20;
    id.m_data[19] = 0x42;
    object.SetCryptokiID(&id);
    object.SetCryptokiID(static_cast<const tKeyIdentifier*>(nullptr));
    EXPECT_EQ(object.GetCoreObjectFlags()->m_cryptokiId.m_length, 20u);
    EXPECT_EQ(object.GetCoreObjectFlags()->m_cryptokiId.m_data[19], 0x42);
    EXPECT_EQ(log.CountOf("CryptokiID (delka = 3 bajtu): "), 1);
    EXPECT_EQ(log.CountOf("CryptokiID (delka = 20 bajtu): "), 1);
}

// Whether another thread can take the object's lock within a moment.
bool OtherThreadCanLock(CoreObject& object) {
    std::promise<void> locked;
    std::future<void> done = locked.get_future();
    std::thread other([&] {
        object.Lock();
        object.Unlock();
        locked.set_value();
    });
    const bool got = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!got) {
        // Let the waiting thread through before the object can go away.
        while (object.GetLockCount() > 0)
            object.Unlock();
    }
    other.join();
    return got;
}

TEST(CoreObjectTest, LocksNestAndAreCounted) {
    DesKey key;
    key.Lock();
    key.Lock();
    EXPECT_EQ(key.GetLockCount(), 2);
    key.Unlock();
    EXPECT_EQ(key.GetLockCount(), 1);
    key.Unlock();
    EXPECT_EQ(key.GetLockCount(), 0);
    EXPECT_TRUE(OtherThreadCanLock(key));
}

// An object that shows where its mutex lies.
class Probe : public CoreObject {
public:
    Probe() : CoreObject(CoreObjectTypeNone) {}
    pthread_mutex_t* Mutex() { return m_mutex.native_handle(); }
};

// The destructor gives back three levels held by the destroying thread:
// afterwards the mutex (a glibc pthread mutex, which libstdc++ leaves in
// place when it is destroyed) has no owner, no count and no users, so any
// thread could take it. The storage outlives the object, so its bytes can
// be read afterwards.
TEST(CoreObjectTest, DestroyingALockedObjectReleasesItsLevels) {
    alignas(Probe) unsigned char storage[sizeof(Probe)];
    auto* probe = new (storage) Probe();
    pthread_mutex_t* mutex = probe->Mutex();
    probe->Lock();
    probe->Lock();
    probe->Lock();
    EXPECT_EQ(probe->GetLockCount(), 3);
    EXPECT_NE(mutex->__data.__nusers, 0u);
    probe->~Probe();
    EXPECT_EQ(mutex->__data.__nusers, 0u);
    EXPECT_EQ(mutex->__data.__owner, 0);
    EXPECT_EQ(mutex->__data.__count, 0u);
    EXPECT_EQ(mutex->__data.__lock, 0);
}

}  // namespace
