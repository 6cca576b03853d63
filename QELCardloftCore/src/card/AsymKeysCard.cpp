// The key operations that reach the card through a reader/card pair: they
// find the key's record again by its object id on every call, so a record
// deleted from the card makes them fail instead of using stale data.
#include "QELCardloftCore/AsymKeys.h"

#include <cstring>
#include <memory>

#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/TextConversion.h"

namespace Cardloft::Core {

namespace {

// The record with the object id on the list, or null.
template <class Record>
Record* FindByObjectId(List<Record>* list, unsigned int objectId) {
    // A missing list gives the same null as a list without the id, so callers need only one test
    // for both.
    if (list == nullptr)
        return nullptr;
    unsigned int handle = 0;
    // `handle` carries the position of the walk from GetFirst to GetNext and is local to this
    // call. The first match ends the walk, so a later record with the same object id would not be
    // reached.
    for (Record* record = list->GetFirst(handle); record != nullptr; record = list->GetNext(handle)) {
        if (record->m_attr.GetObjectId() == objectId)
            return record;
    }
    return nullptr;
}

// `pair` is used without a test here and in the helpers below: the two record getters refuse a
// null pair before any of them runs.
CardPublicKeyRecord* PublicRecordOf(ReaderCardPair* pair, unsigned int objectId) {
    return FindByObjectId(pair->GetCardPublicKeyList(false), objectId);
}

CardPrivateKeyRecord* PrivateRecordOf(ReaderCardPair* pair, unsigned int objectId) {
    return FindByObjectId(pair->GetCardPrivateKeyList(false), objectId);
}

int PairSign(ReaderCardPair* pair, CardPrivateKeyRecord* record, Hash* hash, unsigned char* output,
             unsigned int* outputLength, SignatureScheme scheme) {
    return pair->Sign(record, hash, output, outputLength, scheme);
}

int PairSign(ReaderCardPair* pair, CardPrivateKeyRecord* record, const unsigned char* data, unsigned int dataLength,
             unsigned char* output, unsigned int* outputLength, SignatureScheme scheme) {
    return pair->Sign(record, data, dataLength, output, outputLength, scheme);
}

int PairDecrypt(ReaderCardPair* pair, CardPrivateKeyRecord* record, unsigned char* input, unsigned int inputLength,
                unsigned char* output, unsigned int* outputLength, EncryptionScheme scheme) {
    return pair->Decrypt(record, input, inputLength, output, outputLength, scheme);
}

CardPublicKeyRecord* PublicRecordFor(ReaderCardPair* pair, CardPrivateKeyRecord* record) {
    return pair->FindCardPublicKeyRecord(record);
}

CardPublicKey* PublicValueOf(ReaderCardPair* pair, CardPublicKeyRecord* record) {
    return pair->GetCardPublicKey(record, false);
}

// Fills the caller's buffer and returns it, so the result is not null even without a record: it is
// then an empty text of length 0. The length counts UTF-8 bytes, not characters: "Schlüssel" has 9
// characters and gives 10.
const char* LabelOf(const CardCommonAttribute* attr, char (&buffer)[256], unsigned int& length) {
    std::memset(buffer, 0, sizeof buffer);
    // A failed conversion may have written part of the label, so the buffer is zeroed again rather
    // than returning a cut text.
    if (attr != nullptr && !UnicodeToUtf8(attr->GetLabel().c_str(), buffer, sizeof buffer))
        std::memset(buffer, 0, sizeof buffer);
    // The search for the terminator stops at the end of the buffer, so the length cannot exceed
    // 256.
    length = static_cast<unsigned int>(strnlen(buffer, sizeof buffer));
    return buffer;
}

// The id in the card's record comes first; the key's own m_cryptokiId stands in when there is no
// record or its id is null or empty. Nothing is copied: the caller gets the pointer of whichever
// source was chosen.
const unsigned char* IdOf(const CardCommonAttribute* attr, const tKeyIdentifier& cryptokiId, unsigned int& length) {
    if (attr != nullptr) {
        // A separate length keeps `length` unwritten until the record's id has been accepted.
        unsigned int idLength = 0;
        const unsigned char* id = attr->GetId(idLength);
        if (id != nullptr && idLength != 0) {
            length = idLength;
            return id;
        }
    }
    length = cryptokiId.m_length;
    return cryptokiId.m_data;
}

}  // namespace

// With no pair or with m_flag0 clear the answer is null and the pair's list is not requested.
CardPublicKeyRecord* AsymPublicKey::GetCardPublicKeyRecord(ReaderCardPair* pair) const {
    if (pair == nullptr || !m_flags.m_flag0)
        return nullptr;
    return PublicRecordOf(pair, GetCardObjectId());
}

// The text lives in m_label, so the next call on the same key overwrites what an earlier call
// returned.
const char* AsymPublicKey::GetAttrLabel(ReaderCardPair* pair, unsigned int& length) {
    const CardPublicKeyRecord* record = GetCardPublicKeyRecord(pair);
    return LabelOf(record != nullptr ? &record->m_attr : nullptr, m_label, length);
}

// A null pair is no error here: the id then comes from m_flags.
const unsigned char* AsymPublicKey::GetAttrId(ReaderCardPair* pair, unsigned int& length) {
    const CardPublicKeyRecord* record = GetCardPublicKeyRecord(pair);
    return IdOf(record != nullptr ? &record->m_attr : nullptr, m_flags.m_cryptokiId, length);
}

CardPrivateKeyRecord* AsymPrivateKey::GetCardPrivateKeyRecord(ReaderCardPair* pair) const {
    if (pair == nullptr || !m_flags.m_flag0)
        return nullptr;
    return PrivateRecordOf(pair, GetCardObjectId());
}

const char* AsymPrivateKey::GetAttrLabel(ReaderCardPair* pair, unsigned int& length) {
    const CardPrivateKeyRecord* record = GetCardPrivateKeyRecord(pair);
    return LabelOf(record != nullptr ? &record->m_attr : nullptr, m_label, length);
}

const unsigned char* AsymPrivateKey::GetAttrId(ReaderCardPair* pair, unsigned int& length) {
    const CardPrivateKeyRecord* record = GetCardPrivateKeyRecord(pair);
    return IdOf(record != nullptr ? &record->m_attr : nullptr, m_flags.m_cryptokiId, length);
}

// ERR_OPERATION_FAILED stands for a null pair, a clear m_flag0 and a record that is gone alike;
// the output and its length are then untouched. Otherwise the pair's own result is returned
// unchanged.
int AsymPrivateKey::Sign(ReaderCardPair* pair, Hash* hash, unsigned char* output, unsigned int* outputLength,
                         SignatureScheme scheme) {
    CardPrivateKeyRecord* record = GetCardPrivateKeyRecord(pair);
    if (record == nullptr)
        return ERR_OPERATION_FAILED;
    return PairSign(pair, record, hash, output, outputLength, scheme);
}

int AsymPrivateKey::Sign(ReaderCardPair* pair, const unsigned char* data, unsigned int dataLength,
                         unsigned char* output, unsigned int* outputLength, SignatureScheme scheme) {
    CardPrivateKeyRecord* record = GetCardPrivateKeyRecord(pair);
    if (record == nullptr)
        return ERR_OPERATION_FAILED;
    return PairSign(pair, record, data, dataLength, output, outputLength, scheme);
}

int AsymPrivateKey::Decrypt(ReaderCardPair* pair, unsigned char* input, unsigned int inputLength, unsigned char* output,
                            unsigned int* outputLength, EncryptionScheme scheme) {
    CardPrivateKeyRecord* record = GetCardPrivateKeyRecord(pair);
    if (record == nullptr)
        return ERR_OPERATION_FAILED;
    return PairDecrypt(pair, record, input, inputLength, output, outputLength, scheme);
}

// Goes from the private record to its public record, then to the key value, and builds a new key
// object from that. Any step that fails gives null without an error code.
AsymPublicKey* AsymPrivateKey::GetPublicKey(ReaderCardPair* pair) {
    CardPrivateKeyRecord* own = GetCardPrivateKeyRecord(pair);
    if (own == nullptr)
        return nullptr;
    CardPublicKeyRecord* record = PublicRecordFor(pair, own);
    if (record == nullptr)
        return nullptr;
    CardPublicKey* value = PublicValueOf(pair, record);
    if (value == nullptr)
        return nullptr;
    std::unique_ptr<AsymPublicKey> key;
    // An exception while the object is created becomes the same null as the other failures.
    try {
        key.reset(CreateNewPublicKey());
    } catch (...) {
        return nullptr;
    }
    // The null test must come first. If the value is refused, the unique_ptr deletes the new key
    // on return.
    if (!key || key->SetKeyTypeSpecificParameters(value) != OK)
        return nullptr;
    // The id bound is the public record's, not this private key's, and only a key that accepted
    // its value is bound.
    key->BindToRecord(record->m_attr.GetObjectId(), record->m_attr.m_flags);
    // Ownership passes to the caller, who must delete the key.
    return key.release();
}

}  // namespace Cardloft::Core
