// What a card tells about itself and its keys: the vendor records kept
// beside a private key (the card-management product's card-information
// record, the eOP key-origin data), the card number (the token's serial
// number) and the eSign questions of the provider base.
#include <cstdint>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/CardInfo.h"
#include "QELLogging/Log.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"

namespace TolvaneLib {

using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;
using Bytes = QELArray<unsigned char>;

namespace {

// The texts of one vendor record in the log.
struct RecordTexts {
    const wchar_t* loading;
    const wchar_t* loaded;
    const wchar_t* missing;
    const wchar_t* failed;
};

const RecordTexts kCardInfoTexts{
    L"Loading AttributeSmartCardInfo.", L"AttributeSmartCardInfo loaded successfuly. Data size: ",
    L"AttributeSmartCardInfo is not SET!", L"Error while loading AttributeSmartCardInfo: "};
const RecordTexts kKovTexts{L"Loading eOPCardKOVData.", L"eOPCardKOVData loaded successfuly. Data size: ",
                            L"eOPCardKOVData is not SET!", L"Error while loading eOPCardKOVData: "};

// The byte-array vendor attribute of the object; empty when the object has
// none or it cannot be read (the reason goes to the log).
Bytes ReadRecord(QELCertMgrc::PrivateKey* key, unsigned long type, const RecordTexts& texts) {
    Log::Debug() << texts.loading;
    if (!key) {
        Log::Warning() << texts.missing;
        return Bytes();
    }
    try {
        QELCertMgrc::ByteArrayAttribute record(type);
        if (key->GetCustomAttribute(&record) && record.IsSet() && !record.GetValue().empty()) {
            Log::Debug() << texts.loaded << record.GetValue().GetSize();
            return record.GetValue();
        }
        Log::Warning() << texts.missing;
    } catch (const qelstd::QELException& e) {
        Log::Error() << texts.failed << e.ToString();
    }
    return Bytes();
}

}  // namespace

QELBasicString<wchar_t> ProviderPkcs11::CurrentCardName() const {
    return m_currentCard ? m_currentCard->GetCardName() : QELBasicString<wchar_t>();
}

Bytes ProviderPkcs11::GetAttributeSmartCardInfo(QELCertMgrc::PrivateKey* key) {
    // Other modules are asked all the same: one may keep the record too.
    if (!IsCardloft())
        Log::Debug() << L"Can not get AttributeSmartCardInfo for this provider or card! Provider: " << m_name
                     << L" cardName: " << CurrentCardName();
    return ReadRecord(key, CKA_CARD_INFO, kCardInfoTexts);
}

Bytes ProviderPkcs11::GetAttribute_eOPCardKOVData(QELCertMgrc::PrivateKey* key) {
    if (!IsEOPCardAndProvider()) {
        Log::Debug() << L"Can not get eOPCardKOVData for this provider or card! Provider: " << m_name << L" cardName: "
                     << CurrentCardName();
        return Bytes();
    }
    return ReadRecord(key, CKA_EOP_KOV, kKovTexts);
}

// The serial-number field of the token information (blank-padded by
// PKCS#11), without the blanks. The reader name is not needed: the provider
// base asks for its current card.
QELBasicString<wchar_t> ProviderPkcs11::GetCardNumberImpl(const QELBasicString<wchar_t>&) {
    if (!m_card.m_session.IsOpen())
        return QELBasicString<wchar_t>();
    const std::string serial = m_card.m_session.GetReader()->GetCardInfo().GetSerialNumber();
    const QELBasicString<wchar_t> wide = Utils::MultiByte2QELStringW(serial.c_str(), serial.size(), "UTF-8");
    return QELBasicString<wchar_t>(Utils::Trim(std::wstring(wide.c_str())).c_str());
}

// The name plays no part: whether a key counts as an eSign key depends on
// its flags and the current card alone.
bool ProviderPkcs11::IsEsignKey(const QELBasicString<wchar_t>&, unsigned int keyFlags) {
    return IProvider::IsEsignKey(keyFlags);
}

// Only the card-management product's card extension can count the eSign
// key slots of a card; it is not to be had for a card of another module.
// Without it, or when it fails, the count is "not supported" (210), on which
// the provider base falls back to the card identifier's capacities.
void ProviderPkcs11::GetFreeESignSlotsImpl(IPrivateKey::KeyType keyType, int* freeSlots, int* slotCount) {
    using QELCertMgrc::Extensions::Starcos::CardInfo;
    try {
        CardInfo* info = m_card.GetCachedExtension<CardInfo>();
        if (!info)
            info = m_card.ConstructExtension<CardInfo>();
        if (info) {
            // Free slots in the low 32 bits, all slots in the high 32 bits.
            const uint64_t slots = info->GetFreeKeySlotInfo(static_cast<CardInfo::KeyType>(keyType));
            *freeSlots = static_cast<int>(static_cast<uint32_t>(slots));
            *slotCount = static_cast<int>(static_cast<uint32_t>(slots >> 32));
            return;
        }
    } catch (const qelstd::QELException& e) {
        Log::Warning() << e.ToString();
    }
    TolvaneException::Throw(210, 0) << L"Get count of free ESign slots is not supported for provider '" << m_name
                                    << L"'!";
}

}  // namespace TolvaneLib
