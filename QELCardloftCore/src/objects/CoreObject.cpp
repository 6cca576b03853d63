/*
 * Holds the state shared by core objects: a mutex with a count of its held levels, and flags with
 * an identifier that the setters copy in and then log.
 */
#include "QELCardloftCore/CoreObject.h"

#include <cstring>

#include "QELCardloftCore/Log.h"

namespace Cardloft::Core {

CoreObject::CoreObject(CoreObjectType type)
    : m_ownerSession(0), m_type(type), m_flags(), m_cardObjectId(0), m_lockCount(0) {}

CoreObject::~CoreObject() {
    // A recursive mutex destroyed while held is undefined behaviour: give
    // back every level this thread still holds.
    while (m_lockCount > 0) {
        --m_lockCount;
        m_mutex.unlock();
    }
}

void CoreObject::Lock() {
    m_mutex.lock();
    // The count changes only while the mutex is held, here after locking and in Unlock before
    // releasing.
    ++m_lockCount;
}

void CoreObject::Unlock() {
    --m_lockCount;
    m_mutex.unlock();
}

void CoreObject::LogCryptokiID(const tKeyIdentifier& identifier) {
    // A length beyond the data array logs no bytes, though the message still shows the stated
    // length.
    const uint32_t length = identifier.m_length <= sizeof identifier.m_data ? identifier.m_length : 0;
    gLog.InfoData(identifier.m_data, static_cast<uint16_t>(length),
                  "    CryptokiID (delka = %d bajtu): ", static_cast<int>(identifier.m_length));
}

void CoreObject::SetCoreObjectFlags(const CoreObjectFlags* flags) {
    if (flags == nullptr)
        return;
    m_flags = *flags;
    LogCryptokiID(m_flags.m_cryptokiId);
}

void CoreObject::SetCryptokiID(const tKeyIdentifier* identifier) {
    if (identifier == nullptr)
        return;
    m_flags.m_cryptokiId = *identifier;
    LogCryptokiID(m_flags.m_cryptokiId);
}

}  // namespace Cardloft::Core
