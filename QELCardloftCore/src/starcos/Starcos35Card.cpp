/*
 * Runs the session, PIN entry and card information of a Starcos 3.5 card over a command layer that
 * the object owns. Open and Close share a counter, and the card counts as open while it is above
 * zero. ReadCardInfo is the main path: it first checks whether the card has been exchanged, then
 * fills m_cardInfo from the PIN, client and file system files, each with its own valid flag.
 * GetCardInfo serves that structure while all three flags hold and otherwise opens the card for
 * the read. Logins go through verifyPin, which also writes the try counter back to the PIN file.
 */
#include "QELCardloftCore/Starcos35Card.h"

#include <cstring>
#include <cwchar>

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/PinCache.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/TextConversion.h"
#include "starcos/StarcosPin.h"
#include "starcos/StarcosSupport.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos35Card";
const InfoConstants kInfo = {"QEL Starcos 3", 57789, {3, 5, 3}, 8, 4, 8, 4};

// The values are positional, so their order must follow the fields of CardFsSpec. selectPinFile
// takes its path from here, while the information files below have paths of their own.
const CardFsSpec kFsSpec{0x3F00,   0x3F10,   0x3F20,   {0x3F00, 0x5620}, {0x5600}, {0x5610}, {0x5630},
                         {0x5640}, {0x5650}, {0x5660}, {0x5670},         {0x5680}, {0x5690}};
const unsigned int FidFsInfo[] = {0x3F00, 0x3F10, 0x5600};
const unsigned int FidClientInfo[] = {0x3F00, 0x3F10, 0x5610};
// The path returns to the master file halfway, so one walk passes through both directories, 3F10
// and 3F20, before it reaches the last file.
const unsigned int kDiagnosticsPath[] = {0x3F00, 0x3F10, 0x3F00, 0x3F20, 0x0030};

// The label texts createCertificate writes with " #<record>", in English,
// Czech and Slovak.
const wchar_t* const CertificateLabel[] = {L"Certificate", L"Certifik\u00E1t", L"Certifik\u00E1t"};

}  // namespace

Starcos35Card::Starcos35Card(ReaderCardPair* pair, std::unique_ptr<CommandLayer> wsc)
    : Card(CardTypeStarcos35, pair), m_wsc(std::move(wsc)), m_openCounter(0) {}

// Closes once for each Open still outstanding, so a counter of 2 means two calls. The loop ends
// only because Close lowers the counter. m_wsc is still alive here, as members are destroyed after
// this body.
Starcos35Card::~Starcos35Card() {
    while (m_openCounter > 0)
        Close();
}

const CardFsSpec& Starcos35Card::FsSpec() {
    return kFsSpec;
}

Wsc* Starcos35Card::GetWsc() {
    return m_wsc.get();
}

// Points into a static constant: the caller must not free it, and it stays valid after the card
// object is gone.
const uint32_t* Starcos35Card::GetFsSpec() const {
    return &kFsSpec.mfId;
}

bool Starcos35Card::IsOpened() {
    return m_openCounter > 0;
}

// Accepts either protocol. Each successful Open needs its own Close, because the connection is
// shared through the counter.
int Starcos35Card::Open() {
    return OpenCounted(kClass, *m_wsc, m_pair, m_openCounter, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
}

void Starcos35Card::Close() {
    CloseCounted(kClass, *m_wsc, m_openCounter);
}

// The selection itself is the test; no file content is read.
int Starcos35Card::Diagnostics() {
    GetCoreLog()->Info("%s::Diagnostics()", kClass);
    const int result = IsOpened() ? selectFile(kDiagnosticsPath, std::size(kDiagnosticsPath), SelectPath)
                                  : static_cast<int>(ERR_CARD_NOT_OPEN);
    return LogExit(kClass, "Diagnostics", result);
}

int Starcos35Card::selectFile(const unsigned int* path, unsigned int count, SelectMode mode) {
    return SelectWalk(*m_wsc, m_pair, path, count, mode, Walk{false, false, false});
}

void Starcos35Card::InvalidateCardData() {
    GetCoreLog()->Info("%s::InvalidateCardData()", kClass);
    Card::InvalidateCardData();
}

// The flag is cleared first and set again only after a complete read, so a failure halfway leaves
// the PIN information marked as stale. The client and file system readers keep the same order.
int Starcos35Card::readCardPinInfo() {
    GetCoreLog()->Info("%s::readCardPinInfo()", kClass);
    m_pinInfoValid = false;
    const int result = ReadPlainPinInfo(
        kClass, *m_wsc, m_pair, m_cardInfo, [this](SelectMode mode) { return selectPinFile(mode); },
        [this](CardAuthId id, unsigned char tries, SelectMode mode) { return updatePinInfo(id, tries, mode); });
    if (result == OK)
        m_pinInfoValid = true;
    return LogExit(kClass, "readCardPinInfo", result);
}

int Starcos35Card::selectPinFile(SelectMode mode) {
    return selectFile(kFsSpec.pinInfoPath.data(), static_cast<unsigned int>(kFsSpec.pinInfoPath.size()), mode);
}

int Starcos35Card::updatePinInfo(CardAuthId id, unsigned char tries, SelectMode mode) {
    return UpdatePlainPinInfo(
        kClass, *m_wsc, m_pair, m_cardInfo, [this](SelectMode m) { return selectPinFile(m); }, id, tries, mode);
}

int Starcos35Card::initPinInfo(CardAuthId id, unsigned char value, SelectMode mode) {
    return InitPinInfoSteps(
        kClass, *m_wsc, m_pair, m_cardInfo, [this](SelectMode m) { return selectPinFile(m); }, nullptr, id, value,
        mode);
}

int Starcos35Card::Logout() {
    return LogoutSteps(kClass, *m_wsc, m_pair, IsOpened(), nullptr);
}

int Starcos35Card::verifyPin(CardAuthId id, const unsigned char* pin, unsigned int len, bool force) {
    LoginOps ops;
    ops.cls = kClass;
    ops.profile = PinProfile::Starcos35;
    ops.wsc = m_wsc.get();
    ops.pair = m_pair;
    ops.isOpened = [this] { return IsOpened(); };
    // This may open and read the card when one of the three valid flags is missing; otherwise it
    // returns the cached structure.
    ops.cardInfo = [this] { return GetCardInfo(false); };
    // Every wrong or right entry keeps the file's copy of the counter.
    ops.updatePinInfo = [this](CardAuthId which, unsigned char tries) {
        return updatePinInfo(which, tries, SelectPath);
    };
    return LoginSteps(ops, id, pin, len, force, SelectPath, false);
}

// Returns a pointer to the member, so a later read changes what the caller already holds. A reload
// always reads the PIN information again, but ReadCardInfo skips the client and file system files
// while their flags are valid.
CardInfo* Starcos35Card::GetCardInfo(bool reload) {
    if (!reload && m_pinInfoValid && m_clientInfoValid && m_fsInfoValid)
        return &m_cardInfo;
    if (Open() != OK)
        return nullptr;
    const int result = ReadCardInfo();
    // Closes before the result is looked at, so a failed read does not leave the counter one too
    // high.
    Close();
    return result == OK ? &m_cardInfo : nullptr;
}

int Starcos35Card::readCardFsInfo() {
    GetCoreLog()->Info("%s::readCardFsInfo()", kClass);
    m_fsInfoValid = false;
    int result = selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath);
    if (result == OK) {
        result =
            ReadInfoRecords(*m_wsc, m_pair, 7, [this](unsigned int record, const unsigned char* value, size_t length) {
                CardInfo& info = m_cardInfo;
                // An empty record counts as 0, which avoids reading a byte that is not there.
                const uint8_t first = length > 0 ? value[0] : 0;
                switch (record) {
                case 1:
                    info.m_fsVersionMajor = first;
                    break;
                case 2:
                    info.m_fsVersionMinor = first;
                    break;
                case 3:
                    info.m_fsRecord3 = first;
                    break;
                case 4:
                    CopyText(info.m_cardNumber, sizeof info.m_cardNumber, value, length);
                    break;
                case 5:
                    CopyText(info.m_fsRecord5, sizeof info.m_fsRecord5, value, length);
                    break;
                case 6:
                    CopyText(info.m_fsRecord6, sizeof info.m_fsRecord6, value, length);
                    break;
                // Seven records are requested, so this branch takes record 7.
                default:
                    CopyText(info.m_fsRecord7, sizeof info.m_fsRecord7, value, length);
                    break;
                }
            });
        if (result == OK)
            m_fsInfoValid = true;
    }
    return LogExit(kClass, "readCardFsInfo", result);
}

int Starcos35Card::readCardClientInfo() {
    GetCoreLog()->Info("%s::readCardClientInfo()", kClass);
    m_clientInfoValid = false;
    int result = selectFile(FidClientInfo, std::size(FidClientInfo), SelectPath);
    if (result == OK) {
        result =
            ReadInfoRecords(*m_wsc, m_pair, 3, [this](unsigned int record, const unsigned char* value, size_t length) {
                // Records count from 1 and the array from 0, so records 1 to 3 fill entries 0 to
                // 2. The size must come from the array element, as text is only a pointer.
                char* text = m_cardInfo.m_clientInfo[record - 1];
                CopyText(text, sizeof m_cardInfo.m_clientInfo[0], value, length);
            });
        if (result == OK)
            m_clientInfoValid = true;
    }
    return LogExit(kClass, "readCardClientInfo", result);
}

// The result holds either the number at index 0 or an error code at index 1. The selection runs
// first and its result is passed on, so a failed select is reported through the same type.
CardNumberResult Starcos35Card::LoadCardNumber32() {
    GetCoreLog()->Info("LoadCardNumber32()");
    if (m_openCounter == 0)
        return CardNumberResult(std::in_place_index<1>, static_cast<int>(ERR_CARD_NOT_OPEN));
    return ReadCardNumber(*m_wsc, m_pair, selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath), false);
}

// Compares the number on the card with the cached one. Without valid file system information there
// is nothing to compare, so the card counts as unchanged. On a read error cardChanged keeps the
// caller's value, so the return code must be checked first.
int Starcos35Card::readAndCheckCardNumber32(bool& cardChanged) {
    if (!m_fsInfoValid) {
        cardChanged = false;
        return OK;
    }
    GetCoreLog()->Info("%s::readAndCheckCardNumber32(%d)", kClass, cardChanged ? 1 : 0);
    const CardNumberResult loaded = LoadCardNumber32();
    if (const int* error = std::get_if<1>(&loaded)) {
        GetCoreLog()->Error("%s::readAndCheckCardNumber32() => %d", kClass, *error);
        return *error;
    }
    const auto& number = std::get<0>(loaded);
    cardChanged = CardNumberDiffers(m_cardInfo.m_cardNumber, number.Begin(), number.size());
    GetCoreLog()->Info("%s::readAndCheckCardNumber32() => %d, cardChanged=%d", kClass, 0, cardChanged ? 1 : 0);
    return OK;
}

// Only kinds with bit 0x02 can match. For record 5, "Certificate #5" is a default label but
// "Certificate #05" is not, since the whole text is compared. Every language is tried, because the
// label may have been written under another setting.
bool Starcos35Card::IsDefaultLabel(WString label, unsigned char recordNumber, int kind) const {
    if ((kind & 0x02) == 0)
        return false;
    for (const wchar_t* text : CertificateLabel) {
        wchar_t expected[81];
        std::swprintf(expected, 81, L"%ls #%d", text, static_cast<int>(recordNumber));
        if (label == expected)
            return true;
    }
    return false;
}

int Starcos35Card::ReadCardInfo() {
    GetCoreLog()->Info("%s::ReadCardInfo()", kClass);
    if (!IsOpened())
        return LogExit(kClass, "ReadCardInfo", ERR_CARD_NOT_OPEN);
    ResetCardInfo(m_cardInfo, kInfo);
    int result = ReadCardFreeSpace();
    if (result != OK)
        return LogExit(kClass, "ReadCardInfo", result);
    // Cached parts may belong to a card that has since been replaced, so they are checked before
    // being reused. With nothing cached the check is skipped.
    if (m_clientInfoValid || m_fsInfoValid) {
        result = CheckCardType(m_pair, true);
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        bool cardChanged = false;
        result = readAndCheckCardNumber32(cardChanged);
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        // Cached PINs must not be presented to a different card, where wrong entries would use up
        // its tries. This has to happen before the flags are tested below, so that the new card's
        // records are read.
        if (cardChanged) {
            if (m_pair && m_pair->GetPinCache())
                m_pair->GetPinCache()->Clear();
            InvalidateCardData();
        }
    }
    result = readCardPinInfo();
    if (result == OK && !m_clientInfoValid)
        result = readCardClientInfo();
    bool fsRead = false;
    if (result == OK && !m_fsInfoValid) {
        result = readCardFsInfo();
        fsRead = true;
    }
    if (result != OK)
        return LogExit(kClass, "ReadCardInfo", result);
    // Passes when the major version is above 1 or the minor above 4: 1.4 is refused, 1.5 and 2.0
    // are accepted.
    if (fsRead && !(m_cardInfo.m_fsVersionMajor > 1 || m_cardInfo.m_fsVersionMinor > 4)) {
        GetCoreLog()->Error("File system %d.%d is not supported", m_cardInfo.m_fsVersionMajor,
                            m_cardInfo.m_fsVersionMinor);
        return LogExit(kClass, "ReadCardInfo", ERR_CARD_TYPE_UNKNOWN);
    }
    m_cardInfo.m_cardFlags = PinMask(m_cardInfo);
    unsigned char none[4];
    unsigned int length = sizeof none;
    // Leaves the metadata directory selected at the end, going from the master file to its child
    // 3F10. The length is passed by reference, so it is set again before the second call.
    int wscResult = m_wsc->SelectFile(0x3F00, Wsc::SelMasterFile, Wsc::SelNoResponse, none, length);
    LogWscError(wscResult, "Wsc::SelectFile(MF)");
    if (wscResult == 0) {
        length = sizeof none;
        wscResult = m_wsc->SelectFile(0x3F10, Wsc::SelChildDf, Wsc::SelNoResponse, none, length);
        LogWscError(wscResult, "Wsc::SelectFile(FsMetaData)");
    }
    if (m_pair)
        m_pair->SetLastSCardError(wscResult);
    return LogExit(kClass, "ReadCardInfo", wscResult == 0 ? OK : ERR_SCARD_FCE_FAILED);
}

// Operations of this class that are not supported yet: 131 (or null,
// false) without touching the card.

// The flag has no meaning on this card.
int Starcos35Card::Login(CardAuthId id, const unsigned char* pin, unsigned int len, bool) {
    return LoginInternal(id, pin, len, false, false);
}

int Starcos35Card::LoginInternal(CardAuthId id, const unsigned char* pin, unsigned int len, bool force, bool) {
    return verifyPin(id, pin, len, force);
}

}  // namespace Cardloft::Core
