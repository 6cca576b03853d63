// The card base's search for the certificate of a public key and the public
// key of a certificate: records of one container are paired by comparing
// the key values through certificate and public-key core objects.
#include <cstring>
#include <memory>

#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/ResultCodes.h"

namespace Cardloft::Core {

namespace {

// Pairs a certificate record with a public-key record of the same container by comparing the key
// itself. Both searches walk one list, skip records numbered 0 or belonging to another container,
// load the certificate into a Certificate object and let KeyMatches decide; the first match is
// returned. KeyMatches rests on SameBytes, which needs equal lengths before it compares contents,
// so two empty values are equal even if their pointers are null. The returned pointers refer to
// records inside the lists, not to copies.
bool SameBytes(const unsigned char* a, unsigned int aLength, const unsigned char* b, unsigned int bLength) {
    return aLength == bLength && (aLength == 0 || (a != nullptr && b != nullptr && std::memcmp(a, b, aLength) == 0));
}

// The key record's value against the certificate's key; the record's ECC
// flag chooses the kind, and a key of the other kind on either side is no
// match.
bool KeyMatches(const CardPublicKeyRecord& keyRecord, const CardPublicKey* value, const Certificate& certificate) {
    if (value == nullptr)
        return false;
    if (keyRecord.IsEcc()) {
        const auto* cardKey = dynamic_cast<const CardPublicKeyECC*>(value);
        const auto* certKey = dynamic_cast<const EccPublicKey*>(certificate.GetPublicKey());
        if (cardKey == nullptr || certKey == nullptr)
            return false;
        const std::pair<bool, CurveType> curve = certKey->GetCurveType();
        // curve.first has to be checked before curve.second means anything. The curve is compared
        // as well as the point, because P-256 and another 256-bit curve have points of the same
        // size.
        return curve.first && curve.second == static_cast<CurveType>(cardKey->GetCurveId()) &&
               SameBytes(cardKey->GetECPoint(), cardKey->GetECPointSize(), certKey->GetECPoint(),
                         certKey->GetECPointSize());
    }
    const auto* cardKey = dynamic_cast<const CardPublicKeyRSA*>(value);
    const auto* certKey = dynamic_cast<const RsaPublicKey*>(certificate.GetPublicKey());
    if (cardKey == nullptr || certKey == nullptr)
        return false;
    // Modulus and exponent must agree in length too, so both sides need the same form: a 256-byte
    // modulus doesn't match the same number stored as 257 bytes with a leading zero.
    return SameBytes(cardKey->GetModulus(), cardKey->GetModulusSize(), certKey->GetModulus(),
                     certKey->GetModulusSize()) &&
           SameBytes(cardKey->GetExponent(), cardKey->GetExponentSize(), certKey->GetExponent(),
                     certKey->GetExponentSize());
}

// Close for an Open that was made, also when the comparison throws.
class OpenedCard {
public:
    OpenedCard(Card& card, bool open) : m_card(open ? &card : nullptr) {
        if (m_card != nullptr)
            m_card->Open();
    }
    ~OpenedCard() {
        if (m_card != nullptr)
            m_card->Close();
    }
    OpenedCard(const OpenedCard&) = delete;
    OpenedCard& operator=(const OpenedCard&) = delete;

private:
    Card* m_card;
};

}  // namespace

CardCertificateRecord* Card::FindCardCertificateRecord(CardPublicKeyRecord* key) {
    if (key == nullptr)
        return nullptr;
    List<CardCertificateRecord>* list = GetCardCertificateList(false);
    if (list == nullptr)
        return nullptr;
    const unsigned int container = key->m_attr.GetContainerId();
    unsigned int handle = 0;
    for (CardCertificateRecord* record = list->GetFirst(handle); record != nullptr; record = list->GetNext(handle)) {
        if (record->m_recordNumber == 0 || record->m_attr.GetContainerId() != container)
            continue;
        Certificate certificate;
        bool match = false;
        {
            // Opens the card only if neither record holds its value yet, so that both reads below
            // fall within one Open and Close. The enclosing block ends before the return, so the
            // card is closed by then.
            const OpenedCard opened(*this, !record->m_certificate && !key->m_publicKey);
            CardCertificate* value = GetCardCertificate(record, false);
            // A certificate that can't be read or parsed is no match, and the search goes on with
            // the next record.
            if (value != nullptr && certificate.SetCertificate(record, value) == OK)
                match = KeyMatches(*key, GetCardPublicKey(key, false), certificate);
        }
        if (match)
            return record;
    }
    return nullptr;
}

CardPublicKeyRecord* Card::FindCardPublicKeyRecord(CardCertificateRecord* cert) {
    if (cert == nullptr)
        return nullptr;
    List<CardPublicKeyRecord>* list = GetCardPublicKeyList(false);
    if (list == nullptr)
        return nullptr;
    // The certificate stays the same for the whole search, so it is loaded and parsed once, before
    // the loop.
    CardCertificate* value = GetCardCertificate(cert, false);
    Certificate certificate;
    if (value == nullptr || certificate.SetCertificate(cert, value) != OK)
        return nullptr;
    const unsigned int container = cert->m_attr.GetContainerId();
    unsigned int handle = 0;
    for (CardPublicKeyRecord* record = list->GetFirst(handle); record != nullptr; record = list->GetNext(handle)) {
        if (record->m_recordNumber != 0 && record->m_attr.GetContainerId() == container &&
            KeyMatches(*record, GetCardPublicKey(record, false), certificate))
            return record;
    }
    return nullptr;
}

}  // namespace Cardloft::Core
