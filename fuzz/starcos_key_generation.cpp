// requires: QELCardloftCore tolvane_testing
// Key-pair generation on the eSign Starcos profiles, over the software card
// in-process (testing/: StarcosInProcess) with card data from the input:
// the key descriptions of the eSign slots (3.5 eSign, 0604/0013 records 1
// and 4) that the free-slot test parses, the public-key file that the
// read-back after a generation in the application decodes (every READ
// BINARY is answered with it), and on 3.7 the cached key records whose
// eSign flag and object ids decide which slots are free.
//
// Input: byte 0 picks the profile (bit 0: 3.5 eSign or 3.7), the request
// (bits 1-2: RSA 1024, RSA 2048, signature-only 1024, eSign slot) and a
// pull of the card at a command (bit 3, the command number in byte 1).
// Byte 2 holds the flags of the 3.7 key records (bit 0 eSign on the
// private, bit 1 on the public record), byte 3 the slot index they name.
// Then chunks of a two-byte length and that many bytes (cut where the input
// ends): slot description 1, slot description 4, the public-key file.
//
// Checked on every input: a free-slot count never exceeds the list, a
// result is 0 or one of the documented codes, a generation that succeeded
// read back a key that lies in the file and added one record to each list,
// a failed one left both lists as they were, and nothing leaves the card
// open or a PC/SC handle behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "tolvane_testing/cards/StarcosInProcess.h"
#include "tolvane_testing/cards/StarcosObjects.h"

namespace {

using namespace Cardloft::Core;
using fuzz_input::Input;
using tolvane_testing::Bytes;
using tolvane_testing::StarcosKind;

using fuzz_check::Check;

template <class T>
size_t Used(List<T>* list) {
    size_t count = 0;
    unsigned int handle = 0;
    for (T* entry = list ? list->GetFirst(handle) : nullptr; entry; entry = list->GetNext(handle))
        count += entry->m_recordNumber != 0;
    return count;
}

bool Documented(int result) {
    const int codes[] = {OK,
                         ERR_NO_MEMORY,
                         ERR_INVALID_PARAMETER,
                         ERR_SCARD_FCE_FAILED,
                         ERR_BUFFER_TOO_SMALL,
                         ERR_OPERATION_FAILED,
                         ERR_CARD_NOT_OPEN,
                         ERR_CARD_DATA_INVALID,
                         ERR_CARD_OBJECT_ID_OVERFLOW,
                         ERR_CARD_NO_MEMORY,
                         ERR_CARD_ACCESS_DENIED,
                         128,
                         129,
                         130};
    return std::find(std::begin(codes), std::end(codes), result) != std::end(codes);
}

// Slot descriptions from the input; the free-slot count and the first free
// slot.
void SlotTest(Card& card, tolvane_testing::IsoCard& soft, const Bytes& first, const Bytes& second) {
    std::vector<Bytes> records = soft.RecordsAt({0x0604, 0x0013});
    Check(records.size() >= 4);
    records[0] = first;
    records[3] = second;
    soft.SetRecordsAt({0x0604, 0x0013}, records);
    FreeSlotCount count{};
    const int counted = card.GetFreeEsignSlotCount(CardKeyTypeRsa2048, count);
    Check(Documented(counted));
    if (counted == OK)
        Check(count.m_total == 2 && count.m_free <= 2);
    unsigned char keyNumber = 0;
    unsigned int privateId = 0, publicId = 0;
    CardAuthId authId{};
    const int found =
        card.GetFreeEsignKeyPair(card.GetEsignKeyList(CardKeyTypeRsa2048), keyNumber, privateId, publicId, authId);
    Check(Documented(found));
    if (found == OK)
        Check((keyNumber == 0x04 && privateId == 0x0F01) || (keyNumber == 0x05 && privateId == 0x0F02));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    Input input(data, size);
    const uint8_t flags = input.Byte();
    const uint8_t pullAt = input.Byte();
    const uint8_t recordFlags = input.Byte();
    const uint8_t slotIndex = input.Byte();
    const Bytes firstDescription = input.Chunk();
    const Bytes secondDescription = input.Chunk();
    const Bytes keyFile = input.Chunk();
    const bool is37 = flags & 0x01;
    const int request = (flags >> 1) & 0x03;
    const int requestFlags[] = {0x00, 0x20, 0x50, 0x80 | 0x10 | 0x20};

    tolvane_testing::StarcosInProcess rig(is37 ? StarcosKind::Starcos37 : StarcosKind::Starcos35eSign);
    // The id counters of a personalised card: object ids from 0201, set ids
    // from 10.
    tolvane_testing::SeedStarcosCounters(rig.card, 0x0201, 0x10);
    Card& card = rig.Object();
    if (card.Open() == OK) {
        List<CardPrivateKeyRecord>* privateList = card.GetCardPrivateKeyList(true);
        List<CardPublicKeyRecord>* publicList = card.GetCardPublicKeyList(true);
        if (is37 && privateList && publicList) {
            // A pair of records naming a slot of the RSA 2048 list.
            const EsignKeyList& slots = card.GetEsignKeyList(CardKeyTypeRsa2048);
            const EsignKeyListItem& slot = slots[slotIndex % slots.GetSize()];
            CardPrivateKeyRecord priv(CardTypeStarcos37);
            priv.m_recordNumber = 9;
            priv.m_attr.SetObjectId(slot.m_privateKeyFileId);
            priv.m_attr.m_flags = (recordFlags & 1) ? 0x82u : 0x02u;
            CardPublicKeyRecord pub(CardTypeStarcos37);
            pub.m_recordNumber = 9;
            pub.m_attr.SetObjectId(slot.m_publicKeyFileId);
            pub.m_attr.m_flags = (recordFlags & 2) ? 0x80u : 0x00u;
            privateList->Add(priv);
            publicList->Add(pub);
            EsignKeyList free;
            Check(card.GetFreeEsignKeyPairList(slots, free, 0xFFFFFFFFu) == OK);
            Check(free.GetSize() == slots.GetSize() - ((recordFlags & 3) ? 1 : 0));
        }
        if (!is37)
            SlotTest(card, rig.card, firstDescription, secondDescription);
        // Every READ BINARY of the generation is the read-back.
        Bytes answer = keyFile;
        answer.insert(answer.end(), {0x90, 0x00});
        rig.card.Answer({0x00, 0xB0}, answer);
        if (flags & 0x08)
            rig.card.InjectRemoval(1 + pullAt % 48);
        const size_t privateBefore = Used(card.GetCardPrivateKeyList(false));
        const size_t publicBefore = Used(card.GetCardPublicKeyList(false));
        CardPrivateKeyRecord* priv = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        CardContainerRecord container(is37 ? CardTypeStarcos37 : CardTypeStarcos35eSign);
        container.m_attr.SetObjectId(0x0123);
        const int result = card.GenerateKeyPair(&container, requestFlags[request], &priv, &pub);
        Check(Documented(result));
        if (result == OK) {
            Check(priv && pub && pub->m_publicKey);
            const auto* rsa = dynamic_cast<const CardPublicKeyRSA*>(pub->m_publicKey.get());
            Check(rsa && std::search(keyFile.begin(), keyFile.end(), rsa->GetModulus(),
                                     rsa->GetModulus() + rsa->GetModulusSize()) != keyFile.end());
            Check(Used(card.GetCardPrivateKeyList(false)) == privateBefore + 1);
            Check(Used(card.GetCardPublicKeyList(false)) == publicBefore + 1);
        } else {
            Check(!priv && !pub);
            // A pulled card may have dropped the cached lists.
            if (List<CardPrivateKeyRecord>* after = card.GetCardPrivateKeyList(false))
                Check(Used(after) == privateBefore);
            if (List<CardPublicKeyRecord>* after = card.GetCardPublicKeyList(false))
                Check(Used(after) == publicBefore);
        }
        card.Close();
    }
    Check(!card.IsOpened());
    Check(rig.pcsc.OpenHandles() == 0);
    return 0;
}
