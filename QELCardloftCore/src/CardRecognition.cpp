// The reference ATRs, the card recognition and the card objects' factory.
#include <cstring>
#include <new>

#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"

namespace Cardloft::Core {
namespace {

// Recognises a card by its ATR and builds the card object for it. A reader state is first checked
// for a card that is present and answering; its ATR is then compared under a mask with the
// reference ATRs, giving the card type or 0. CreateCard turns a type into a connection manager
// inside a command layer inside a card, and hands the card to the pair. Recognition yields only
// the 3.5 eSign and 3.7 types; 3.0 and 3.5 cards are built when a caller names their type.
constexpr unsigned long kStatePresent = 0x20;  // SCARD_STATE_PRESENT
// A mute card sits in the reader but does not respond, so its state is not used for recognition.
constexpr unsigned long kStateMute = 0x200;    // SCARD_STATE_MUTE

// Mask for a full comparison: 33 bytes, the longest ATR that ISO/IEC 7816-3 allows. CompareATR
// reads only as many of them as the reference's length says.
#define QEL_ALL_FF                                                                                                  \
    {                                                                                                               \
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, \
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF                \
    }

// Ownership runs one way: the manager moves into the new layer, the layer into the new card. If a
// constructor throws, the unique_ptrs release what was already built.
template <class Layer, class C>
std::unique_ptr<Card> Build(ReaderCardPair* pair, std::unique_ptr<CardConnectionManager> manager, bool extended) {
    return std::make_unique<C>(pair, std::make_unique<Layer>(std::move(manager), extended));
}

}  // namespace

// The fields are name, ATR length, ATR bytes and mask. The length must equal the number of bytes
// listed, 21 here, because CompareATR refuses an ATR of any other length.
const ATR ATR_GD_Starcos_30{"G&D Starcos 3.0",
                            21,
                            {0x3B, 0xBB, 0x18, 0x00, 0xC0, 0x10, 0x31, 0xFE, 0x45, 0x80, 0x67,
                             0x04, 0x12, 0xB0, 0x03, 0x03, 0x00, 0x00, 0x81, 0x05, 0x3C},
                            QEL_ALL_FF};
const ATR ATR_GD_Starcos_35_test1{
    "QEL Starcos 3 Type1",
    18,
    {0x3B, 0xD9, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x31, 0xB8, 0x73, 0x86, 0x01, 0xE0, 0x81, 0x05, 0x22},
    QEL_ALL_FF};
const ATR ATR_GD_Starcos_35_test2{"QEL Starcos 3 Type2",
                                  22,
                                  {0x3B, 0xDD, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x59, 0x5F,
                                   0x53, 0x74, 0x64, 0x5F, 0x49, 0x6E, 0x69, 0x74, 0x81, 0x05, 0x9B},
                                  QEL_ALL_FF};
// The last byte is not compared.
const ATR ATR_GD_Starcos_35_EasyAuth{
    "QEL Starcos 3",
    17,
    {0x3B, 0xD8, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x54, 0x53, 0x51, 0x45, 0x4C, 0x81, 0x05, 0x00},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}};
const ATR ATR_GD_Starcos_35_eSIGN{
    "QEL Starcos 3 eSign",
    19,
    {0x3B, 0xDA, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x56, 0x31, 0xB8, 0x53, 0x51, 0x45, 0x4C, 0x81, 0x05, 0x68},
    QEL_ALL_FF};
const ATR ATR_GD_Starcos_37_test{"QEL Starcos 3.7 eSign",
                                 14,
                                 {0x3B, 0xD3, 0x96, 0xFF, 0x81, 0xB1, 0xFE, 0x45, 0x1F, 0x07, 0x80, 0x81, 0x05, 0x2D},
                                 QEL_ALL_FF};
// Has the same display name as the 14-byte reference above; the different lengths keep the two
// apart, and both lead to CardTypeStarcos37.
const ATR ATR_GD_Starcos_37{"QEL Starcos 3.7 eSign",
                            21,
                            {0x3B, 0xDA, 0x96, 0xFF, 0x81, 0xB1, 0xFE, 0x45, 0x1F, 0x07, 0x80,
                             0x58, 0x51, 0x45, 0x4C, 0x20, 0x56, 0x32, 0x2E, 0x30, 0xFA},
                            QEL_ALL_FF};

#undef QEL_ALL_FF

bool CompareATR(const ATR& reference, const unsigned char* atr, unsigned int length) {
    // The size test keeps the loop inside the reference's ATR array even if an entry gives too
    // large a length.
    if (!atr || length != reference.length || length > sizeof reference.atr)
        return false;
    for (unsigned int i = 0; i < length; ++i) {
        // Both sides are masked. Under mask 00, as for the last byte of
        // ATR_GD_Starcos_35_EasyAuth, 7A and 00 both become 00 and agree; under FF the bytes must
        // be equal.
        if ((reference.atr[i] & reference.mask[i]) != (atr[i] & reference.mask[i]))
            return false;
    }
    return true;
}

// The references tried here are 19, 14 and 21 bytes long, so at most one can match and the order
// of the tests does not affect the result.
CardType ReaderCardPair::DetectCardTypeFromATR(const unsigned char* atr, unsigned int length) {
    if (CompareATR(ATR_GD_Starcos_35_eSIGN, atr, length))
        return CardTypeStarcos35eSign;
    if (CompareATR(ATR_GD_Starcos_37_test, atr, length) || CompareATR(ATR_GD_Starcos_37, atr, length))
        return CardTypeStarcos37;
    return static_cast<CardType>(0);
}

// Looks at dwCurrentState, not dwEventState, so the caller must have stored the reader's latest
// state there first.
CardType ReaderCardPair::DetectCardTypeInternal(const SCARD_READERSTATE* state) {
    if (!state || (state->dwCurrentState & kStatePresent) == 0 || (state->dwCurrentState & kStateMute) != 0)
        return static_cast<CardType>(0);
    return DetectCardTypeFromATR(state->rgbAtr, static_cast<unsigned int>(state->cbAtr));
}

// Returns OK once the pair holds the new card. Without a reader, or for a type the switch does not
// list, the result is ERR_CARD_TYPE_UNKNOWN and the pair's card is not touched.
int ReaderCardPair::CreateCard(CardType type) {
    GetCoreLog()->Info("ReaderCardPair::CreateCard(%d)", static_cast<int>(type));
    int result = OK;
    if (!m_reader) {
        result = ERR_CARD_TYPE_UNKNOWN;
    } else {
        try {
            auto manager = std::make_unique<CardConnectionManagerReaderName>(m_reader->GetReaderName());
            const bool extended = m_reader->SupportsExtendedAPDU();
            std::unique_ptr<Card> card;
            switch (type) {
            case CardTypeStarcos30:
                // The 3.0 card gets false whatever the reader supports, so its layer never counts
                // on extended APDUs; the other types follow the reader.
                card = Build<Wsc, Starcos30Card>(this, std::move(manager), false);
                break;
            case CardTypeStarcos35:
                card = Build<Wsc, Starcos35Card>(this, std::move(manager), extended);
                break;
            case CardTypeStarcos35eSign:
                card = Build<Starcos35eSignCard::CommandLayer, Starcos35eSignCard>(this, std::move(manager), extended);
                break;
            case CardTypeStarcos37:
                card = Build<Starcos37Card::CommandLayer, Starcos37Card>(this, std::move(manager), extended);
                break;
            default:
                result = ERR_CARD_TYPE_UNKNOWN;
                break;
            }
            // Empty only after the default case; the manager, not moved then, is released at the
            // end of the try block.
            if (card) {
                SetCard(std::move(card), type);
                m_reader->NewCardConstructed();
            }
        } catch (const std::exception&) {
            // Every standard exception from the block ends here, so this code can also stand for a
            // failure other than memory.
            result = ERR_NO_MEMORY;
        }
    }
    GetCoreLog()->Write(GetLogLevel(result), "ReaderCardPair::CreateCard() => %d", result);
    return result;
}

}  // namespace Cardloft::Core
