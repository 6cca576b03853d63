// Card-change detectors: one reader/card pair's view of its card's counter
// in the user's segment.
#include "QELCardloftCore/CardChangeDetector.h"

#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/Log.h"

namespace bip = boost::interprocess;

namespace Cardloft::Core {

CardChangeDetector::~CardChangeDetector() = default;

std::string CardChangeCounterName(const std::string& cardNumber) {
    // Each byte as printf's "%02x" shows it taken as a signed char: bytes
    // from 0x80 on are sign-extended to eight digits.
    static const char kDigits[] = "0123456789abcdef";
    std::string name = "cardCtr";
    name.reserve(name.size() + cardNumber.size() * 2);
    for (const char c : cardNumber) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            name += "ffffff";
        name += kDigits[byte >> 4];
        name += kDigits[byte & 0x0F];
    }
    return name;
}

CardChangeDetectorImpl::CardChangeDetectorImpl(std::string counterName) : m_counterName(std::move(counterName)) {
    m_communicator = GetCommImplRef();
    if (!m_communicator)
        throw bip::interprocess_exception("Card change communicator is not available");
    m_counter = m_communicator->GetChangeCounter(m_counterName);
    if (m_counter)
        m_versionSeen = m_counter->GetCurrentVersion();
    else
        EnsureCommunicatorValidity();
}

CardChangeDetectorImpl::~CardChangeDetectorImpl() {
    // The counter lives in the communicator's view of the segment: it goes
    // first, while that view is still mapped.
    m_counter.reset();
    m_communicator.reset();
}

bool CardChangeDetectorImpl::EnsureCommunicatorValidity() {
    if (m_counter && m_communicator->IsValid())
        return false;
    Rebind();
    return true;
}

void CardChangeDetectorImpl::Rebind() {
    if (!m_communicator->IsValid())
        ReInitChangeComm();
    std::shared_ptr<CardChangeCommunicatorImpl> communicator = GetCommImplRef();
    if (!communicator)
        throw bip::interprocess_exception("Card change communicator is not available");
    CardChangeCounterPtr counter = communicator->GetChangeCounter(m_counterName);
    // The old counter is released before the old communicator, whose view of
    // the segment it lives in.
    m_counter.swap(counter);
    counter.reset();
    m_communicator.swap(communicator);
    communicator.reset();
    // Without a counter the card counts as changed, and the next call tries
    // again.
    m_versionSeen = m_counter ? m_counter->GetCurrentVersion() : 0;
}

bool CardChangeDetectorImpl::HasCardChanged() {
    // The common path: two loads, no lock, no allocation.
    if (m_counter && m_communicator->IsValid())
        return m_versionSeen != m_counter->GetCurrentVersion();
    if (EnsureCommunicatorValidity())
        return true;
    return m_versionSeen != m_counter->GetCurrentVersion();
}

void CardChangeDetectorImpl::UpdateVersion() {
    EnsureCommunicatorValidity();
    if (m_counter)
        m_versionSeen = m_counter->GetCurrentVersion();
}

void CardChangeDetectorImpl::RecordCardChange() {
    EnsureCommunicatorValidity();
    if (m_counter) {
        // Only this process's own change is adopted: when another process
        // changed the card since this detector last looked, that change
        // still shows in HasCardChanged.
        const uint32_t recorded = m_counter->RecordChange();
        if (recorded - 1 == m_versionSeen)
            m_versionSeen = recorded;
    } else
        gLog.Error("Card change of %s could not be announced: no change counter", m_counterName.c_str());
}

std::unique_ptr<CardChangeDetector> GetCardChangeDetector(const std::string& cardNumber) {
    try {
        return std::make_unique<CardChangeDetectorImpl>(CardChangeCounterName(cardNumber));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Cardloft::Core
