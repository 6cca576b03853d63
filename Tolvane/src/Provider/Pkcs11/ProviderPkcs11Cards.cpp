// The PKCS#11 provider's cards: listing the present tokens, binding one,
// re-finding a card that was pulled and put back, releasing it, printing
// identifiers.
#include <ostream>
#include <utility>

#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELLogging/Log.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

namespace {
const wchar_t kForeignCard[] = L"CardIdentifier for a different provider";
}  // namespace

CardList ProviderPkcs11::GetCards(const QELBasicString<wchar_t>& readerName) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CardList cards;
    const QELCertMgrc::ReaderList readers = m_module->GetReaders(false, false);
    Log::Debug() << L"Found " << readers.size() << L" readers.";
    for (const auto& reader : readers) {
        try {
            const QELCertMgrc::ReaderInfo slot = reader->GetInfo();
            if (!slot.IsCardPresent())
                continue;
            if (!readerName.empty() && slot.GetSlotDescription() != readerName)
                continue;
            // The identifier needs the token and slot information only: no
            // session is opened for it (UseCard opens the one that is used).
            cards.Add(std::make_unique<Pkcs11CardIdentifier>(m_name, *reader, slot));
        } catch (const qelstd::QELException& e) {
            Log::Warning() << L"Found unsupported card for this module. Skipping this card. Exception: "
                           << e.ToString();
            continue;
        }
        if (!readerName.empty())
            break;
    }
    return cards;
}

bool ProviderPkcs11::OwnsCardIdentifier(CardIdentifier* card) const {
    const auto* pkcs11 = dynamic_cast<const Pkcs11CardIdentifier*>(card);
    return pkcs11 && pkcs11->GetModulePath() == GetModulePath();
}

void ProviderPkcs11::MakeCurrent(QELCertMgrc::Card&& card) {
    m_card = std::move(card);
    m_card.m_pinDialog = m_pinDialog.get();
    m_card.m_pinPadDialog = m_pinPadDialog.get();
    m_tracker.InvalidateTrackedObjects();
}

void ProviderPkcs11::UseCard(CardIdentifier* card) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!card)
        TolvaneException::Throw(102, L"Card is not set!", 0);
    if (!OwnsCardIdentifier(card))
        TolvaneException::Throw(102, kForeignCard, 0);
    const unsigned long slotId = static_cast<Pkcs11CardIdentifier*>(card)->GetSlotId();
    std::shared_ptr<QELCertMgrc::Reader> found;
    for (const auto& reader : m_module->GetReaders(false, false))
        if (reader->GetSlotID() == slotId) {
            found = reader;
            break;
        }
    if (!found)
        TolvaneException::Throw(102, L"Pkcs11::UseCard: Given card cannot be found", 0);
    const QELCertMgrc::Reader* bound = m_card.m_session.GetReader();
    const bool sameCard = m_card.m_session.IsOpen() && bound && bound->GetSlotID() == slotId &&
                          &bound->GetModule() == &found->GetModule();
    if (!sameCard)
        MakeCurrent(found->GetCard(true));
    m_currentCard = card;
}

void ProviderPkcs11::SetCurrentCard(QELCertMgrc::Card&& card) {
    MakeCurrent(std::move(card));
}

void ProviderPkcs11::RemoveCard() {
    IProvider::RemoveCard();
    if (m_card.m_session.IsOpen()) {
        m_card.m_session.Close();
        EraseKeyCache();
    }
}

void ProviderPkcs11::InvalidateCardData() {
    RemoveCard();
    m_module->GetReaders(true, true);
}

void ProviderPkcs11::CheckCardValid() {
    if (m_card.m_session.IsOpen())
        return;
    if (!GetReaderName().empty() && GetCardFromReader())
        return;
    TolvaneException::ThrowAndLog(205, L"PKCS11 provider has no card set", 0);
}

bool ProviderPkcs11::GetCardFromReader() {
    const QELBasicString<wchar_t> wanted = GetReaderName();
    const QELCertMgrc::ReaderList readers = m_module->GetReaders(false, false);
    for (const auto& reader : readers) {
        // Compared before a session is opened: a token in another reader
        // costs nothing and cannot fail the search.
        const QELCertMgrc::ReaderInfo slot = reader->GetInfo();
        if (!slot.IsCardPresent() || slot.GetSlotDescription() != wanted)
            continue;
        MakeCurrent(reader->GetCard(true));
        return true;
    }
    return false;
}

void ProviderPkcs11::PrintCardIdentifier(CardIdentifier* card, std::ostream& out) {
    auto* pkcs11 = dynamic_cast<Pkcs11CardIdentifier*>(card);
    if (!pkcs11)
        TolvaneException::Throw(102, kForeignCard, 0);
    out << *pkcs11 << "\n";
}

}  // namespace TolvaneLib
