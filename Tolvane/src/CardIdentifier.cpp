/*
 * Identifies a card by its names, number and token data, and derives from them whether it is an
 * eSign, eOP or Starcos 3.7 card and how many eSign key slots it offers. The general identifier
 * asks its provider for the card number on first need, while the PKCS#11 one copies number, names
 * and slot from the reader when it is built. Capacities rest on the type checks, and those on
 * names and number, so even a capacity query can end in a provider call.
 */
#include "Tolvane/CardIdentifier.h"

#include <locale>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/Utils.h"

namespace TolvaneLib {

using qelstd::QELBasicString;

namespace {

// The eOP provider names its cards by their token label.
const wchar_t kEopProviderName[] = L"Czech eID v2.1 PKCS#11 library";
const wchar_t kEopCardName[] = L"eOP2v1 CZE";
const wchar_t kStarcos37Name[] = L"Starcos 3.7";
const wchar_t kESignName[] = L"eS";

// FindSubstr upper-cases both sides, so case is ignored and the part may stand anywhere: "STARCOS
// 3.7 v2" counts as Starcos 3.7.
bool Contains(const QELBasicString<wchar_t>& text, const wchar_t* part) {
    return Utils::FindSubstr(text, QELBasicString<wchar_t>(part), std::locale()) >= 0;
}

// Capacities of eSign key slots.
constexpr int32_t kNoESign = -1;
constexpr int32_t kStarcos37Slots = 4;
constexpr int32_t kESignSlots = 2;
constexpr unsigned long kLargeRsaKey = 4096;

}  // namespace

TokenIdentity::TokenIdentity(const QELCertMgrc::CardInfo& token)
    : label(token.GetLabel()),
      manufacturer(token.GetManufacturer()),
      model(token.GetModel()),
      serialNumber(token.GetSerialNumber()) {}

bool TokenIdentity::operator==(const TokenIdentity& other) const {
    return label == other.label && manufacturer == other.manufacturer && model == other.model &&
           serialNumber == other.serialNumber;
}

CardIdentifier::CardIdentifier() : m_provider(nullptr), m_valid(true) {}

CardIdentifier::CardIdentifier(const QELBasicString<wchar_t>& providerName, const QELBasicString<wchar_t>& cardName,
                               const QELBasicString<wchar_t>& readerName)
    : m_provider(nullptr),
      m_providerName(providerName),
      m_cardName(cardName),
      m_readerName(readerName),
      m_valid(true) {}

CardIdentifier::~CardIdentifier() = default;

// An empty number means "not read yet": a provider that returns an empty one is asked again on the
// next call, any other answer is kept.
const QELBasicString<wchar_t>& CardIdentifier::GetCardNumber() {
    if (m_cardNumber.empty() && m_provider)
        m_cardNumber = m_provider->GetCardNumber(m_readerName);
    return m_cardNumber;
}

bool CardIdentifier::IsSameToken(const CardIdentifier& other) const {
    const auto* pkcs11 = dynamic_cast<const Pkcs11CardIdentifier*>(this);
    const auto* otherPkcs11 = dynamic_cast<const Pkcs11CardIdentifier*>(&other);
    // Module path and slot alone would not do, since another card can be put into the same slot;
    // the token data tells the two apart.
    if (pkcs11 && otherPkcs11)
        return pkcs11->GetModulePath() == otherPkcs11->GetModulePath() &&
               pkcs11->GetSlotId() == otherPkcs11->GetSlotId() && pkcs11->GetToken() == otherPkcs11->GetToken();
    // A PKCS#11 identifier never matches one of the other kind. The number is compared as stored,
    // without asking the provider.
    return !pkcs11 && !otherPkcs11 && m_readerName == other.m_readerName && m_cardName == other.m_cardName &&
           m_cardNumber == other.m_cardNumber;
}

bool CardIdentifier::Equals(CardIdentifier* other) {
    return other && GetCardNumber() == other->GetCardNumber();
}

bool CardIdentifier::Equals(QELBasicString<wchar_t> readerName, QELBasicString<wchar_t> cardName,
                            QELBasicString<wchar_t> providerName) {
    return readerName == m_readerName && cardName == m_cardName && providerName == m_providerName;
}

// eSign card numbers carry a 5 as their fifth and a 1 as their eighth
// character ("12345X71").
bool CardIdentifier::IsEsignByCardNum() {
    const QELBasicString<wchar_t>& number = GetCardNumber();
    // The length test must come first, as it guards the access to index 7.
    return number.size() >= 8 && number[4] == L'5' && number[7] == L'1';
}

bool CardIdentifier::IsESign() {
    // The number is tested first, so the names decide only when its digits do not.
    return IsEsignByCardNum() || Contains(m_cardName, kESignName) || IsStarcos37();
}

bool CardIdentifier::IsEOP() {
    return Contains(m_cardName, kEopCardName);
}

bool CardIdentifier::IsStarcos37() {
    return Contains(m_cardName, kStarcos37Name);
}

// Starcos 3.7 gives 4 slots for 2048-bit keys but 2 from 4096 bits up; other eSign cards give 2
// for every size, and cards without eSign -1.
int32_t CardIdentifier::GetRSA_ESignCapacity(unsigned long keySize) {
    if (!IsESign())
        return kNoESign;
    if (IsStarcos37() && keySize < kLargeRsaKey)
        return kStarcos37Slots;
    return kESignSlots;
}

int32_t CardIdentifier::GetECC_ESignCapacity() {
    return IsESign() && IsStarcos37() ? kStarcos37Slots : kNoESign;
}

namespace {

// Throws for a card without an open session, before the delegating constructor reads any slot or
// token data.
const QELCertMgrc::Reader& SessionReader(const QELCertMgrc::Card& card) {
    const QELCertMgrc::Reader* reader = card.m_session.GetReader();
    if (!reader)
        throw QELCertMgrc::Exceptions::InvalidOperation(L"The card has no open session");
    return *reader;
}

}  // namespace

Pkcs11CardIdentifier::Pkcs11CardIdentifier(const QELBasicString<wchar_t>& providerName, const QELCertMgrc::Card& card)
    : Pkcs11CardIdentifier(providerName, SessionReader(card), SessionReader(card).GetInfo()) {}

Pkcs11CardIdentifier::Pkcs11CardIdentifier(const QELBasicString<wchar_t>& providerName,
                                           const QELCertMgrc::Reader& reader, const QELCertMgrc::ReaderInfo& slot)
    : m_slotId(reader.GetSlotID()) {
    // One reading serves all fields below, so they describe the same token.
    const QELCertMgrc::CardInfo token = reader.GetCardInfo();
    m_providerName = providerName;
    m_cardName = token.GetModel();
    m_readerName = slot.GetSlotDescription();
    m_modulePath = reader.GetModule().GetPath();
    m_tokenLabel = token.GetLabel();
    // PKCS#11 pads serial numbers with blanks; trimmed, the number can be compared and its digits
    // tested by position. m_token keeps the untrimmed serial.
    m_cardNumber = Utils::Trim(Utils::MultiByte2WideChar(token.GetSerialNumber(), "UTF-8"));
    m_token = TokenIdentity(token);
    // Has to follow the assignments of model and label, because it replaces the model as card
    // name.
    if (providerName == kEopProviderName)
        m_cardName = m_tokenLabel;
}

Pkcs11CardIdentifier::~Pkcs11CardIdentifier() = default;

bool Pkcs11CardIdentifier::IsEOP() {
    // With other providers the card name is the model, so the label is searched as well.
    return CardIdentifier::IsEOP() || Contains(m_tokenLabel, kEopCardName);
}

// Writes UTF-8 up to the first zero character; text that cannot be converted prints as nothing.
std::ostream& operator<<(std::ostream& out, const QELBasicString<wchar_t>& text) {
    return out << Utils::WideChar2String(text.c_str(), false);
}

std::ostream& operator<<(std::ostream& out, Pkcs11CardIdentifier& card) {
    return out << card.GetProviderName() << ":" << card.GetModulePath() << ":" << card.GetSlotId();
}

}  // namespace TolvaneLib
