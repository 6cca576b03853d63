// The PKCS#11 provider's cards: listing the present tokens, binding one,
// re-finding a card that was pulled and put back, releasing it, printing
// identifiers.
#include <exception>
#include <ostream>
#include <utility>

#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELLogging/Log.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"
#include "internal/CardService.h"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

namespace {
const wchar_t kForeignCard[] = L"CardIdentifier for a different provider";

// A session on the reader's token. A token that cannot be reached because
// the smart-card service is gone says so.
QELCertMgrc::Card OpenCard(QELCertMgrc::Reader& reader) {
    try {
        return reader.GetCard(true);
    } catch (...) {
        TolvanePrivat::RethrowNamingCardService();
    }
}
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

bool ProviderPkcs11::BindingBelongsToToken(QELCertMgrc::Card& card, const TokenIdentity& bound,
                                           const QELCertMgrc::Reader& reader, const TokenIdentity& token) {
    const QELCertMgrc::Reader* sessionReader = card.m_session.GetReader();
    if (!card.m_session.IsOpen() || !sessionReader || sessionReader->GetSlotID() != reader.GetSlotID() ||
        &sessionReader->GetModule() != &reader.GetModule())
        return false;
    if (bound != token)
        return false;
    // The module ends the sessions of a token that leaves its slot; a session
    // it no longer knows (or knows on another slot) is not on this token.
    try {
        return card.m_session.GetInfo().GetSlotID() == reader.GetSlotID();
    } catch (const qelstd::QELException& e) {
        Log::Debug() << L"The session of the bound card has ended: " << e.ToString();
        return false;
    }
}

void ProviderPkcs11::MakeCurrent(QELCertMgrc::Card&& card, const TokenIdentity& token) {
    m_bindingLost = nullptr;
    m_parked = QELCertMgrc::Card();
    m_parkedKeys = KeyCache();
    ForgetFound();
    m_card = std::move(card);
    m_cardToken = token;
    m_card.m_pinDialog = m_pinDialog.get();
    m_card.m_pinPadDialog = m_pinPadDialog.get();
    // The keys and objects of the previous binding belong to its session:
    // none of them may be used on this one.
    m_tracker.InvalidateTrackedObjects();
    EraseKeyCache();
}

void ProviderPkcs11::MakeCurrent(QELCertMgrc::Card&& card) {
    if (!card.m_session.IsOpen()) {
        MakeCurrent(std::move(card), TokenIdentity());
        return;
    }
    const QELCertMgrc::CardInfo token = card.GetInfo();
    card.SetKnownInfo(token);
    MakeCurrent(std::move(card), TokenIdentity(token));
}

void ProviderPkcs11::UseCard(CardIdentifier* card) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!card)
        TolvaneException::Throw(102, L"Card is not set!", 0);
    if (!OwnsCardIdentifier(card))
        TolvaneException::Throw(102, kForeignCard, 0);
    const auto* pkcs11 = static_cast<Pkcs11CardIdentifier*>(card);
    std::shared_ptr<QELCertMgrc::Reader> found;
    for (const auto& reader : m_module->GetReaders(false, false))
        if (reader->GetSlotID() == pkcs11->GetSlotId()) {
            found = reader;
            break;
        }
    if (!found)
        TolvaneException::Throw(102, L"Pkcs11::UseCard: Given card cannot be found", 0);
    if (!BindingBelongsToToken(m_card, m_cardToken, *found, pkcs11->GetToken())) {
        if (!m_card.m_session.IsOpen() && BindingBelongsToToken(m_parked, m_parkedToken, *found, pkcs11->GetToken())) {
            Log::Debug() << L"The parked session of the card is used again.";
            Unpark();
        } else {
            QELCertMgrc::Card opened = OpenCard(*found);
            const QELCertMgrc::CardInfo token = opened.GetInfo();
            opened.SetKnownInfo(token);
            MakeCurrent(std::move(opened), TokenIdentity(token));
        }
    }
    m_currentCard = card;
}

void ProviderPkcs11::SetCurrentCard(QELCertMgrc::Card&& card) {
    MakeCurrent(std::move(card));
}

void ProviderPkcs11::Park() {
    m_parked = std::move(m_card);
    m_parkedToken = m_cardToken;
    m_card = QELCertMgrc::Card();
    // Without a current card no cached key may answer: they stay with the
    // session they were found in.
    m_parkedKeys = m_keyCache;
    m_keyCache = KeyCache();
    m_parkedFound = std::move(m_found);
    m_found = FoundObjects();
}

void ProviderPkcs11::Unpark() {
    m_card = std::move(m_parked);
    m_cardToken = m_parkedToken;
    m_parked = QELCertMgrc::Card();
    m_keyCache = m_parkedKeys;
    m_parkedKeys = KeyCache();
    m_found = std::move(m_parkedFound);
    m_parkedFound = FoundObjects();
}

void ProviderPkcs11::CloseBindings() {
    m_card = QELCertMgrc::Card();
    m_parked = QELCertMgrc::Card();
    m_parkedKeys = KeyCache();
    ForgetFound();
    m_tracker.InvalidateTrackedObjects();
    EraseKeyCache();
}

void ProviderPkcs11::ForgetFound() {
    m_found = FoundObjects();
    m_parkedFound = FoundObjects();
}

void ProviderPkcs11::SetReaderName(const QELBasicString<wchar_t>& readerName) {
    IProvider::SetReaderName(readerName);
    if (!m_card.m_session.IsOpen())
        return;
    const QELCertMgrc::Reader* reader = m_card.m_session.GetReader();
    std::exception_ptr ended;
    try {
        m_card.m_session.GetInfo();
        return;
    } catch (const qelstd::QELException& e) {
        Log::Debug() << L"The session of the bound card has ended: " << e.ToString();
        ended = std::current_exception();
    }
    // What the slot says now names the cause better than the ended session:
    // no card in it, or a module that no longer reaches its cards.
    try {
        if (reader)
            reader->GetCardInfo();
    } catch (const qelstd::QELException&) {
        ended = std::current_exception();
    }
    IProvider::RemoveCard();
    CloseBindings();
    m_bindingLost = ended;
}

void ProviderPkcs11::RemoveCard() {
    m_bindingLost = nullptr;
    IProvider::RemoveCard();
    // Not closed: a host that names no reader releases the card after every
    // request, and the next request binds the same token again as a rule.
    if (m_card.m_session.IsOpen())
        Park();
}

void ProviderPkcs11::InvalidateCardData() {
    RemoveCard();
    CloseBindings();
    m_module->GetReaders(true, true);
}

void ProviderPkcs11::CheckCardValid() {
    if (m_card.m_session.IsOpen())
        return;
    try {
        if (!GetReaderName().empty() && GetCardFromReader())
            return;
        if (m_bindingLost)
            std::rethrow_exception(m_bindingLost);
        TolvaneException::ThrowAndLog(205, L"PKCS11 provider has no card set", 0);
    } catch (...) {
        TolvanePrivat::RethrowNamingCardService();
    }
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
