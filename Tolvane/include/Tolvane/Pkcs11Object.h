#pragma once
// Handles on token objects that a PKCS#11 provider found. A token object is
// only usable while the card session it was found in lasts; the provider
// owns one tracker, with which every handle it hands out registers, and
// invalidates them all at once whenever another card becomes current and
// when it goes away. A handle whose flag is cleared keeps the data already
// read but the provider refuses to use its token object again.
#include <list>
#include <memory>

#include "Tolvane/TolvaneExport.h"

namespace QELCertMgrc {
class Object;
}

namespace TolvaneLib {

class Pkcs11Object;

class TOLVANE_EXPORT Pkcs11ObjectTracker {
public:
    Pkcs11ObjectTracker();
    ~Pkcs11ObjectTracker();
    Pkcs11ObjectTracker(const Pkcs11ObjectTracker&) = delete;
    Pkcs11ObjectTracker& operator=(const Pkcs11ObjectTracker&) = delete;

    // Clears the valid flag of every registered handle, then empties the
    // list; the handles' destructors no longer touch the tracker.
    void InvalidateTrackedObjects();
    size_t GetCount() const { return m_objects.size(); }

private:
    friend class Pkcs11Object;
    std::list<Pkcs11Object*> m_objects;  // in registration order
};

// Not copyable; moving hands the registration over to the new handle.
class TOLVANE_EXPORT Pkcs11Object {
public:
    // Takes the object (a unique one, or one that other handles of the same
    // session share: its data is read once and it goes with the last of
    // them), is valid and registers with the tracker.
    Pkcs11Object(Pkcs11ObjectTracker& tracker, std::shared_ptr<QELCertMgrc::Object> object);
    // The new handle takes over flag, tracker, registration and object; the
    // moved-from handle is left not valid and without object.
    Pkcs11Object(Pkcs11Object&& other) noexcept;
    Pkcs11Object(const Pkcs11Object&) = delete;
    Pkcs11Object& operator=(const Pkcs11Object&) = delete;
    Pkcs11Object& operator=(Pkcs11Object&&) = delete;
    // Unregisters when still valid, then deletes the object.
    virtual ~Pkcs11Object();

    bool IsValid() const { return m_valid; }
    // Unregisters and clears the valid flag (the token object is gone);
    // the object and the data read stay.
    void Invalidate();
    QELCertMgrc::Object* GetObject() const { return m_object.get(); }
    const std::shared_ptr<QELCertMgrc::Object>& ShareObject() const { return m_object; }

private:
    friend class Pkcs11ObjectTracker;

    bool m_valid;
    Pkcs11ObjectTracker* m_tracker;
    std::list<Pkcs11Object*>::iterator m_registration;
    std::shared_ptr<QELCertMgrc::Object> m_object;
};

}  // namespace TolvaneLib
