#pragma once
// Card identifiers: one card (PKCS#11 token) in one reader as one provider
// sees it, with the card-type tests the library asks (eSign, eOP, Starcos
// 3.7) and the number of eSign key slots of the card. Identifiers are handed
// out as owned objects; a provider bound to one keeps a plain pointer
// (IProvider.h says who owns it).
#include <cstdint>
#include <ostream>
#include <string>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc {
class Card;
class CardInfo;
class Reader;
class ReaderInfo;
}  // namespace QELCertMgrc

namespace TolvaneLib {

class IProvider;

// Which token a card identifier, or a provider's session, stands for: the
// label, manufacturer, model and serial number of its CK_TOKEN_INFO (PKCS#11
// v2.40 section 3.2). A token in the same slot that differs in any of them is
// another card.
struct TOLVANE_EXPORT TokenIdentity {
    TokenIdentity() = default;
    explicit TokenIdentity(const QELCertMgrc::CardInfo& token);
    bool operator==(const TokenIdentity& other) const;
    bool operator!=(const TokenIdentity& other) const { return !(*this == other); }

    qelstd::QELBasicString<wchar_t> label;
    qelstd::QELBasicString<wchar_t> manufacturer;
    qelstd::QELBasicString<wchar_t> model;
    std::string serialNumber;  // the 16 bytes as the token gives them
};

class TOLVANE_EXPORT CardIdentifier {
public:
    CardIdentifier();
    CardIdentifier(const qelstd::QELBasicString<wchar_t>& providerName, const qelstd::QELBasicString<wchar_t>& cardName,
                   const qelstd::QELBasicString<wchar_t>& readerName);
    virtual ~CardIdentifier();

    const qelstd::QELBasicString<wchar_t>& GetReaderName() const { return m_readerName; }
    const qelstd::QELBasicString<wchar_t>& GetCardName() const { return m_cardName; }
    const qelstd::QELBasicString<wchar_t>& GetProviderName() const { return m_providerName; }
    // The stored number; when it is empty and a provider is set, the
    // provider's answer (IProvider::GetCardNumber of the reader) is stored first.
    virtual const qelstd::QELBasicString<wchar_t>& GetCardNumber();
    // Card numbers equal (exact); nothing else is compared.
    virtual bool Equals(CardIdentifier* other);
    // Reader, card and provider names all equal (exact); note the order.
    bool Equals(qelstd::QELBasicString<wchar_t> readerName, qelstd::QELBasicString<wchar_t> cardName,
                qelstd::QELBasicString<wchar_t> providerName);

    // The card-type tests; names are searched ignoring letter case.
    // An eSign card by number, by a name containing "eS", or a Starcos 3.7.
    virtual bool IsESign();
    // The name contains "eOP2v1 CZE".
    virtual bool IsEOP();
    // At least eight characters, the fifth "5" and the eighth "1" (12345X71).
    virtual bool IsEsignByCardNum();
    // The name contains "Starcos 3.7".
    virtual bool IsStarcos37();

    // eSign key slots for RSA keys of the size: -1 without eSign, 4 on a
    // Starcos 3.7 below 4096 bits, else 2.
    int32_t GetRSA_ESignCapacity(unsigned long keySize);
    // 4 on an eSign Starcos 3.7, else -1.
    int32_t GetECC_ESignCapacity();

    // Whether `other` stands for the same token as this identifier: for two
    // PKCS#11 identifiers the same module, slot and TokenIdentity; otherwise
    // the same reader, card name and card number as stored (none is asked
    // for).
    bool IsSameToken(const CardIdentifier& other) const;

    bool IsValid() const { return m_valid; }
    void Invalidate() { m_valid = false; }
    void Validate() { m_valid = true; }

    // The provider asked for a missing card number (not owned, may be null).
    void SetProvider(IProvider* provider) { m_provider = provider; }

protected:
    IProvider* m_provider;
    qelstd::QELBasicString<wchar_t> m_providerName;
    qelstd::QELBasicString<wchar_t> m_cardNumber;
    qelstd::QELBasicString<wchar_t> m_cardName;
    qelstd::QELBasicString<wchar_t> m_readerName;
    bool m_valid;
};

class TOLVANE_EXPORT Pkcs11CardIdentifier : public CardIdentifier {
public:
    // From the token and slot information of the card's reader: the card
    // name is the token's model (its label for the provider "Czech eID v2.1
    // PKCS#11 library"), the reader name the slot description, the card
    // number the token's serial number, trimmed of blanks. The access
    // layer's exceptions pass.
    Pkcs11CardIdentifier(const qelstd::QELBasicString<wchar_t>& providerName, const QELCertMgrc::Card& card);
    // The same from the reader and its slot information, read already.
    Pkcs11CardIdentifier(const qelstd::QELBasicString<wchar_t>& providerName, const QELCertMgrc::Reader& reader,
                         const QELCertMgrc::ReaderInfo& slot);
    ~Pkcs11CardIdentifier() override;

    // The base test, or the token label contains "eOP2v1 CZE".
    bool IsEOP() override;

    const qelstd::QELBasicString<wchar_t>& GetModulePath() const { return m_modulePath; }
    const qelstd::QELBasicString<wchar_t>& GetTokenLabel() const { return m_tokenLabel; }
    unsigned long GetSlotId() const { return m_slotId; }
    // The token the identifier was made from, as it was then.
    const TokenIdentity& GetToken() const { return m_token; }

private:
    qelstd::QELBasicString<wchar_t> m_modulePath;
    qelstd::QELBasicString<wchar_t> m_tokenLabel;
    unsigned long m_slotId;  // CK_SLOT_ID: how the provider finds the card again
    TokenIdentity m_token;
};

// The wide text in UTF-8.
TOLVANE_EXPORT std::ostream& operator<<(std::ostream& out, const qelstd::QELBasicString<wchar_t>& text);
// Provider name, ":", module path, ":", slot id.
TOLVANE_EXPORT std::ostream& operator<<(std::ostream& out, Pkcs11CardIdentifier& card);

}  // namespace TolvaneLib
