// The reference ATRs, the card recognition and the card objects' factory.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/Config.h"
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

// A card is present and answered its reset (its ATR is valid); pcsc-lite
// keeps the state in the current-state word once it has been read.
bool CardAnswers(const SCARD_READERSTATE* state) {
    return state && (state->dwCurrentState & Pcsc::StatePresent) != 0 && (state->dwCurrentState & Pcsc::StateMute) == 0;
}

// A reference: its bytes, masked with FF over the first `compared` bytes
// and 00 after them (the whole length unless given).
template <size_t N, size_t L>
constexpr ATR Reference(const char (&name)[N], const unsigned char (&bytes)[L], size_t compared = L) {
    // N counts the literal's terminating zero, so a name that passes this check is stored with its
    // terminator.
    static_assert(N <= sizeof(ATR::name) && L <= sizeof(ATR::atr), "reference too long");
    ATR reference{};
    for (size_t i = 0; i < N; ++i)
        reference.name[i] = name[i];
    for (size_t i = 0; i < L; ++i) {
        reference.atr[i] = bytes[i];
        // For 17 bytes with compared = 16, mask bytes 0 to 15 are FF and byte 16 is 00. Entries
        // past L stay zero from the initialisation above.
        reference.mask[i] = i < compared ? 0xFF : 0x00;
    }
    // The full length is kept even if fewer bytes are compared, so an ATR must still have the
    // exact length to match.
    reference.length = static_cast<uint32_t>(L);
    return reference;
}

// The size of each array becomes its reference's length, so adding or dropping a byte also changes
// which ATR lengths can match.
constexpr unsigned char kStarcos30[] = {0x3B, 0xBB, 0x18, 0x00, 0xC0, 0x10, 0x31, 0xFE, 0x45, 0x80, 0x67,
                                        0x04, 0x12, 0xB0, 0x03, 0x03, 0x00, 0x00, 0x81, 0x05, 0x3C};
constexpr unsigned char kStarcos35Test1[] = {0x3B, 0xD9, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x80,
                                             0x31, 0xB8, 0x73, 0x86, 0x01, 0xE0, 0x81, 0x05, 0x22};
constexpr unsigned char kStarcos35Test2[] = {0x3B, 0xDD, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x59, 0x5F,
                                             0x53, 0x74, 0x64, 0x5F, 0x49, 0x6E, 0x69, 0x74, 0x81, 0x05, 0x9B};
constexpr unsigned char kStarcos35EasyAuth[] = {0x3B, 0xD8, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x80,
                                                0x54, 0x53, 0x51, 0x45, 0x4C, 0x81, 0x05, 0x00};
constexpr unsigned char kStarcos35Esign[] = {0x3B, 0xDA, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x56,
                                             0x31, 0xB8, 0x53, 0x51, 0x45, 0x4C, 0x81, 0x05, 0x68};
constexpr unsigned char kStarcos37Test[] = {0x3B, 0xD3, 0x96, 0xFF, 0x81, 0xB1, 0xFE,
                                            0x45, 0x1F, 0x07, 0x80, 0x81, 0x05, 0x2D};
constexpr unsigned char kStarcos37[] = {0x3B, 0xDA, 0x96, 0xFF, 0x81, 0xB1, 0xFE, 0x45, 0x1F, 0x07, 0x80,
                                        0x58, 0x51, 0x45, 0x4C, 0x20, 0x56, 0x32, 0x2E, 0x30, 0xFA};

// Serves the log line in DetectReaderType; a value without a case of its own reads as unknown.
const char* ReaderTypeName(ReaderType type) {
    switch (type) {
    case ReaderTypeStandard:
        return "ReaderTypeStandard";
    case ReaderTypeScmSPRx32:
        return "ReaderTypeScmSPRx32";
    case ReaderTypeOperatorORGA:
        return "ReaderTypeOperatorORGA";
    case ReaderTypeGemIDBridgeCT710:
        return "ReaderTypeGemIDBridgeCT710";
    case ReaderTypeAcsAPG8201B2:
        return "ReaderTypeAcsAPG8201B2";
    case ReaderTypeIngenicoiHC600ClientSlot0:
        return "ReaderTypeIngenicoiHC600ClientSlot0";
    case ReaderTypeOperatorIngenicoiHCClientSlot1:
        return "ReaderTypeOperatorIngenicoiHCClientSlot1";
    case ReaderTypeOperatorCustom:
        return "ReaderTypeOperatorCustom";
    default:
        return "ReaderTypeUnknown";
    }
}

// A case-sensitive substring search. An empty part is found in any name, so callers must not pass
// one unchecked.
bool Holds(const std::string& name, const char* part) {
    return name.find(part) != std::string::npos;
}

// The first match wins, so the order of the tests matters. A null name gives ReaderTypeUnknown,
// which CreateReader refuses, while a name that matches nothing gives ReaderTypeStandard and stays
// usable.
ReaderType ReaderTypeOfName(const char* readerName) {
    if (!readerName)
        return ReaderTypeUnknown;
    const std::string name(readerName);
    if (Holds(name, "SCM") && (Holds(name, "SPRx32") || Holds(name, "SPR 532")))
        return ReaderTypeScmSPRx32;
    // With the setting off, such a reader is not rejected but falls through to the later tests,
    // and may end as the operator's custom reader or a standard one.
    if (GetConfigCore()->GetIDBridgeCT710() && Holds(name, "Gemalto") &&
        ((Holds(name, "Ezio") && Holds(name, "Shield")) || (Holds(name, "IDBridge") && Holds(name, "CT7xx"))))
        return ReaderTypeGemIDBridgeCT710;
    if (Holds(name, "ACS") && Holds(name, "APG8201-B2"))
        return ReaderTypeAcsAPG8201B2;
    // The digit at the end of the pattern tells the two slots apart: slot 0 may use secure PIN
    // entry in CreateReader, slot 1 gets none.
    if (Holds(name, "INGENICO Healthcare/e-ID iHC600 Smart Card Reader 0") ||
        Holds(name, "INGENICO iHC Smart Card Terminal 0"))
        return ReaderTypeIngenicoiHC600ClientSlot0;
    if (Holds(name, "INGENICO Healthcare/e-ID iHC600 Smart Card Reader 1") ||
        Holds(name, "INGENICO iHC Smart Card Terminal 1"))
        return ReaderTypeOperatorIngenicoiHCClientSlot1;
    // Before the configured operator reader, whose default is this name.
    if (Holds(name, "ORGA - MCT"))
        return ReaderTypeOperatorORGA;
    // An empty setting must be skipped, since it would match every name and nothing could reach
    // the standard type.
    const char* operatorReader = GetConfigCore()->GetOperatorReader();
    if (operatorReader && *operatorReader && Holds(name, operatorReader))
        return ReaderTypeOperatorCustom;
    return ReaderTypeStandard;
}

// Ownership runs in a chain: the command layer takes the connection manager, and the card takes
// the layer.
template <class Layer, class C>
std::unique_ptr<Card> Build(ReaderCardPair* pair, std::unique_ptr<CardConnectionManager> manager, bool extended) {
    return std::make_unique<C>(pair, std::make_unique<Layer>(std::move(manager), extended));
}

// Builds the card object of `type` over `manager` and keeps it in `pair`,
// whose reader gives the extended-APDU support (Starcos 3.0 never uses
// extended lengths). 0, 114 for another type, 100 when building throws.
int BuildCard(ReaderCardPair* pair, CardType type, std::unique_ptr<CardConnectionManager> manager) {
    // Used without a null check, so the pair must already have its reader; both CreateCard
    // overloads test m_reader before calling.
    Reader* reader = pair->GetReader();
    try {
        const bool extended = reader->SupportsExtendedAPDU();
        std::unique_ptr<Card> card;
        switch (type) {
        case CardTypeStarcos30:
            card = Build<Wsc, Starcos30Card>(pair, std::move(manager), false);
            break;
        case CardTypeStarcos35:
            card = Build<Wsc, Starcos35Card>(pair, std::move(manager), extended);
            break;
        case CardTypeStarcos35eSign:
            // Taking the layer type from the card class keeps the two matched, where the plain
            // Starcos 3.0 and 3.5 cards use Wsc directly.
            card = Build<Starcos35eSignCard::CommandLayer, Starcos35eSignCard>(pair, std::move(manager), extended);
            break;
        case CardTypeStarcos37:
            card = Build<Starcos37Card::CommandLayer, Starcos37Card>(pair, std::move(manager), extended);
            break;
        default:
            // Type 0, the result of a failed detection, also ends here. The pair keeps the card it
            // had, and the unused manager is destroyed on return.
            return ERR_CARD_TYPE_UNKNOWN;
        }
        // Done only once the card is fully built, so a constructor that throws leaves the pair's
        // card as it was. The reader is told after the pair holds the new card.
        pair->SetCard(std::move(card), type);
        reader->NewCardConstructed();
        return OK;
    } catch (const std::exception&) {
        return ERR_NO_MEMORY;
    }
}

}  // namespace

const ATR ATR_GD_Starcos_30 = Reference("G&D Starcos 3.0", kStarcos30);
const ATR ATR_GD_Starcos_35_test1 = Reference("QEL Starcos 3 Type1", kStarcos35Test1);
const ATR ATR_GD_Starcos_35_test2 = Reference("QEL Starcos 3 Type2", kStarcos35Test2);
// The last byte is not compared.
const ATR ATR_GD_Starcos_35_EasyAuth = Reference("QEL Starcos 3", kStarcos35EasyAuth, sizeof kStarcos35EasyAuth - 1);
const ATR ATR_GD_Starcos_35_eSIGN = Reference("QEL Starcos 3 eSign", kStarcos35Esign);
// Both 3.7 references carry the same name, so the name alone does not show which one matched.
const ATR ATR_GD_Starcos_37_test = Reference("QEL Starcos 3.7 eSign", kStarcos37Test);
const ATR ATR_GD_Starcos_37 = Reference("QEL Starcos 3.7 eSign", kStarcos37);

// Null input and a length other than the reference's are refused before any byte is read; the last
// test keeps the loop inside the reference's arrays.
bool CompareATR(const ATR& reference, const unsigned char* atr, unsigned int length) {
    if (!atr || length != reference.length || length > sizeof reference.atr)
        return false;
    for (unsigned int i = 0; i < length; ++i) {
        // Masking both sides lets a 00 mask byte accept any value: the last EasyAuth byte compares
        // as 0 against 0.
        if ((reference.atr[i] & reference.mask[i]) != (atr[i] & reference.mask[i]))
            return false;
    }
    return true;
}

// The three references have 19, 14 and 21 bytes, so at most one can match and the order of the
// tests does not matter. An ATR of Starcos 3.0 or of the other 3.5 cards gives 0 here; BuildCard
// makes those cards only when CreateCard is handed their type directly.
CardType ReaderCardPair::DetectCardTypeFromATR(const unsigned char* atr, unsigned int length) {
    if (CompareATR(ATR_GD_Starcos_35_eSIGN, atr, length))
        return CardTypeStarcos35eSign;
    if (CompareATR(ATR_GD_Starcos_37_test, atr, length) || CompareATR(ATR_GD_Starcos_37, atr, length))
        return CardTypeStarcos37;
    return static_cast<CardType>(0);
}

// Classifies a given state without changing m_cardType or writing to the log. The length needs no
// clamping, as CompareATR accepts only the exact length of a reference.
CardType ReaderCardPair::DetectCardTypeInternal(const SCARD_READERSTATE* state) {
    if (!CardAnswers(state))
        return static_cast<CardType>(0);
    return DetectCardTypeFromATR(state->rgbAtr, static_cast<unsigned int>(state->cbAtr));
}

CardType ReaderCardPair::DetectCardType() {
    // Cleared first, so that the early returns below report 0 instead of the type of an earlier
    // card.
    m_cardType = static_cast<CardType>(0);
    if (!m_reader) {
        GetCoreLog()->Error("ReaderCardPair::DetectCardType() - Reader object not exists => CardTypeUnknown");
        return m_cardType;
    }
    const SCARD_READERSTATE* state = m_reader->GetReaderState(false);
    if (!CardAnswers(state))
        return m_cardType;
    // Clamped to the array, because the log call below reads this many bytes.
    const unsigned int length = static_cast<unsigned int>(std::min<unsigned long>(state->cbAtr, sizeof state->rgbAtr));
    GetCoreLog()->InfoData(state->rgbAtr, static_cast<uint16_t>(length),
                           "ReaderCardPair::DetectCardType(), ATR(%d)=", static_cast<int>(length));
    m_cardType = DetectCardTypeFromATR(state->rgbAtr, length);
    GetCoreLog()->Info("ReaderCardPair::DetectCardType() => %s", CardTypeToString(m_cardType));
    return m_cardType;
}

// Besides returning the type it stores it in m_readerType, which CreateCard later reads to choose
// the transaction-end disposition.
ReaderType ReaderCardPair::DetectReaderType(const char* readerName) {
    GetCoreLog()->Info("ReaderCardPair::DetectReaderType('%s')", readerName ? readerName : "(null)");
    m_readerType = ReaderTypeOfName(readerName);
    GetCoreLog()->Info("ReaderCardPair::DetectReaderType() => %s", ReaderTypeName(m_readerType));
    return m_readerType;
}

int ReaderCardPair::CreateReader(ReaderType type, const char* readerName) {
    GetCoreLog()->Info("ReaderCardPair::CreateReader(%d, '%s')", static_cast<int>(type),
                       readerName ? readerName : "(null)");
    // A pair gets one reader; a second call is refused and leaves the first in place.
    if (m_reader)
        return ERR_OPERATION_FAILED;
    int result = OK;
    bool pinPad = false;
    switch (type) {
    case ReaderTypeStandard:
    case ReaderTypeOperatorORGA:
    case ReaderTypeOperatorIngenicoiHCClientSlot1:
    case ReaderTypeOperatorCustom:
        break;
    case ReaderTypeScmSPRx32:
    case ReaderTypeIngenicoiHC600ClientSlot0:
    case ReaderTypeGemIDBridgeCT710:
    case ReaderTypeAcsAPG8201B2:
        // Secure PIN entry unless switched off here or by the card's PIN
        // policy.
        pinPad = GetConfigCore()->GetSpeEnable() && m_speState != 2;
        break;
    default:
        // Covers ReaderTypeUnknown as well, so a null reader name ends here with no reader
        // created.
        result = ERR_READER_TYPE_UNKNOWN;
        break;
    }
    if (result == OK) {
        try {
            // The type goes with the reader, so that a host that knows it
            // without DetectReaderType gets the same card connection.
            SetReader(std::make_unique<Reader>(this, readerName, pinPad, pinPad), type);
        } catch (const std::exception&) {
            result = ERR_NO_MEMORY;
        }
    }
    GetCoreLog()->Write(GetLogLevel(result), "ReaderCardPair::CreateReader() => %d", result);
    return result;
}

// Works over a connection the caller already has, given by context and handle; the other overload
// starts from the reader's name.
int ReaderCardPair::CreateCard(CardType type, int context, int cardHandle, bool flag) {
    GetCoreLog()->Info("ReaderCardPair::CreateCard(%d, SCARDCONTEXT, SCARDHANDLE)", static_cast<int>(type));
    // Stays the result when there is no reader, so this code does not always mean that the type
    // itself was wrong.
    int result = ERR_CARD_TYPE_UNKNOWN;
    if (m_reader) {
        // Some Ingenico terminals need the reset to give the card up between
        // two hosts' transactions.
        const bool ingenico = m_readerType == ReaderTypeIngenicoiHC600ClientSlot0 ||
                              m_readerType == ReaderTypeOperatorIngenicoiHCClientSlot1;
        // The reset needs both an Ingenico reader type and the configuration switch; in the other
        // cases the card is left as it is.
        const unsigned int disposition = ingenico && GetConfigCore()->IngenicoResetCardOnTransactionEnd()
                                             ? Pcsc::ResetCardDisposition
                                             : Pcsc::LeaveCard;
        try {
            result = BuildCard(
                this, type,
                std::make_unique<CardConnectionManagerExistingConnection>(context, cardHandle, flag, disposition));
        } catch (const std::exception&) {
            result = ERR_NO_MEMORY;
        }
    }
    GetCoreLog()->Write(GetLogLevel(result), "ReaderCardPair::CreateCard() => %d", result);
    return result;
}

int ReaderCardPair::CreateCard(CardType type) {
    GetCoreLog()->Info("ReaderCardPair::CreateCard(%d)", static_cast<int>(type));
    int result = ERR_CARD_TYPE_UNKNOWN;
    if (m_reader) {
        try {
            // The connection manager gets the name from the reader object, so the reader must
            // exist by now.
            result =
                BuildCard(this, type, std::make_unique<CardConnectionManagerReaderName>(m_reader->GetReaderName()));
        } catch (const std::exception&) {
            result = ERR_NO_MEMORY;
        }
    }
    GetCoreLog()->Write(GetLogLevel(result), "ReaderCardPair::CreateCard() => %d", result);
    return result;
}

int ReaderCardPair::CreateReaderAndCard(int context, int cardHandle, const unsigned char* atr, unsigned int atrLength,
                                        bool flag) {
    // Tested before DetectReaderType runs, which would otherwise overwrite the m_readerType
    // belonging to the existing reader.
    if (m_reader)
        return ERR_OPERATION_FAILED;
    std::string name;
    try {
        // The name comes from the open handle, as the caller passes none. A PC/SC failure and
        // other exceptions give different result codes.
        name = SCardUtils::GetReaderNameFromHandle(context, cardHandle);
    } catch (const SCardUtils::ScardFail&) {
        return ERR_SCARD_FCE_FAILED;
    } catch (const std::exception&) {
        return ERR_NO_MEMORY;
    }
    // The reader comes first, since CreateCard needs it both to exist and to report extended-APDU
    // support.
    const int created = CreateReader(DetectReaderType(name.c_str()), name.c_str());
    if (created != OK)
        return created;
    // Detection uses the ATR passed in, not the reader's state. An unrecognised ATR gives 0, and
    // CreateCard then returns ERR_CARD_TYPE_UNKNOWN while the new reader stays in the pair.
    m_cardType = DetectCardTypeFromATR(atr, atrLength);
    return CreateCard(m_cardType, context, cardHandle, flag);
}

}  // namespace Cardloft::Core
