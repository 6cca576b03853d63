/*
 * Ties objects to a tracker that can cut them all off at once: each object enters itself in the
 * tracker's list and remembers its place there, and invalidating or destroying the tracker marks
 * the listed objects invalid and clears their way back to it.
 */
#include "Tolvane/Pkcs11Object.h"

#include <utility>

#include "QELCertMgrc/Objects.h"

namespace TolvaneLib {

Pkcs11ObjectTracker::Pkcs11ObjectTracker() = default;

Pkcs11ObjectTracker::~Pkcs11ObjectTracker() {
    InvalidateTrackedObjects();
}

void Pkcs11ObjectTracker::InvalidateTrackedObjects() {
    for (Pkcs11Object* object : m_objects) {
        object->m_valid = false;
        object->m_tracker = nullptr;
    }
    m_objects.clear();
}

Pkcs11Object::Pkcs11Object(Pkcs11ObjectTracker& tracker, std::shared_ptr<QELCertMgrc::Object> object)
    : m_valid(true), m_tracker(&tracker), m_object(std::move(object)) {
    m_registration = tracker.m_objects.insert(tracker.m_objects.end(), this);
}

Pkcs11Object::Pkcs11Object(Pkcs11Object&& other) noexcept
    : m_valid(other.m_valid),
      m_tracker(other.m_tracker),
      m_registration(other.m_registration),
      m_object(std::move(other.m_object)) {
    // The list entry is redirected in place, and the source is then marked invalid so that its
    // destructor does not erase it.
    if (m_valid && m_tracker)
        *m_registration = this;
    other.m_valid = false;
    other.m_tracker = nullptr;
}

Pkcs11Object::~Pkcs11Object() {
    Invalidate();
}

void Pkcs11Object::Invalidate() {
    if (m_valid && m_tracker)
        m_tracker->m_objects.erase(m_registration);
    m_valid = false;
    m_tracker = nullptr;
}

}  // namespace TolvaneLib
