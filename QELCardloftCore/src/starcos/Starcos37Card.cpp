/*
 * Drives a Starcos 3.7 card through a command layer that the object owns, and keeps what it reads
 * in m_cardInfo, the PIN history and the audit log, with a valid flag for each part. Open and
 * Close are counted and must be paired. GetCardInfo and GetAuditLog open the card themselves,
 * while the read and append methods expect it open. Writes follow one order: authenticate, select
 * the file, send the command, then bring the cached copy in line once the card has accepted.
 * ReadCardInfo ties the parts together and notices a changed card.
 */
#include "QELCardloftCore/Starcos37Card.h"

#include <cstring>
#include <cwchar>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Utils.h"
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

constexpr const char* kClass = "Starcos37Card";
// ResetCardInfo puts these into m_cardInfo at the start of a read; applyPolicyLengths may then
// replace PIN lengths among them with the card's own.
const InfoConstants kInfo = {"QEL Starcos 3.7 eSign", 129909, {3, 3, 3}, 8, 6, 8, 6};

// Most entries are relative to the 3F10 directory, while the Fid arrays below spell out paths from
// 3F00. A file that appears in both forms has to be changed in both places.
const CardFsSpec kFsSpec{
    0x3F00,           0x3F10,           0x3F20,           {0x3F00, 0x3F50, 0x5620}, {0x3F10, 0x5600},
    {0x3F10, 0x5610}, {0x3F10, 0x5630}, {0x3F10, 0x5640}, {0x3F10, 0x5650},         {},
    {0x3F10, 0x5670}, {0x3F10, 0x5680}, {0x3F10, 0x5690}};
const unsigned int FidFsInfo[] = {0x3F00, 0x3F50, 0x3F10, 0x5600};
const unsigned int FidClientInfo[] = {0x3F00, 0x3F50, 0x3F10, 0x5610};
const unsigned int FidFsMetaDataPath[] = {0x3F00, 0x3F50, 0x3F10};
const unsigned int FidPinOperationStatus[] = {0x3F00, 0x3F50, 0x56A0};
const unsigned int FidPinPolicy[] = {0x3F00, 0x3F50, 0x56B0};
const unsigned int FidKeyd[] = {0x3F00, 0x0013};
const unsigned int FidEsignPath[] = {0x3F00, 0x0604};
const unsigned int FidFsDataPath[] = {0x3F00, 0x3F50, 0x3F20};
constexpr PinProfile kProfile = PinProfile::Starcos37;
const unsigned int FidPinHistory[] = {0x3F00, 0x3F50, 0x56C0};
const unsigned int FidAuditLog[] = {0x3F00, 0x3F50, 0x3F10, 0x56D0};
// The stored size of an audit-log record.
constexpr size_t kAuditRecordSize = 13;
// READ RECORD's answer that the record does not exist (6A83).
constexpr int kRecordNotFound = 1168;
// The command layer's answer that the card has no room left.
constexpr int kNoRoom = 8;
// The path returns to 3F00 half way, so a single selectFile call tries both the 3F10 and the 3F20
// branch.
const unsigned int kDiagnosticsPath[] = {0x3F00, 0x3F50, 0x3F10, 0x3F00, 0x3F50, 0x3F20, 0x0030};

// GetEsignKeyList hands these lists out by reference, so they have to live as long as the program,
// which namespace scope gives them.
const EsignKeyList g_ESIGN_KEY_LIST_RSA_2048{{0x02, 0x11, 0x0F11, 0x0E11, CardAuthEsignPin1},
                                             {0x04, 0x12, 0x0F12, 0x0E12, CardAuthEsignPin1},
                                             {0x06, 0x13, 0x0F13, 0x0E13, CardAuthEsignPin1},
                                             {0x08, 0x14, 0x0F14, 0x0E14, CardAuthEsignPin1}};
const EsignKeyList g_ESIGN_KEY_LIST_RSA_4096{{0x12, 0x15, 0x0F15, 0x0E15, CardAuthEsignPin1},
                                             {0x14, 0x16, 0x0F16, 0x0E16, CardAuthEsignPin1}};
const EsignKeyList g_ESIGN_KEY_LIST_ECC{{0x0A, 0x21, 0x0F21, 0x0E21, CardAuthEsignPin1},
                                        {0x0C, 0x22, 0x0F22, 0x0E22, CardAuthEsignPin1},
                                        {0x0E, 0x23, 0x0F23, 0x0E23, CardAuthEsignPin1},
                                        {0x10, 0x24, 0x0F24, 0x0E24, CardAuthEsignPin1}};

// The label texts createCertificate writes with " #<record>", in English,
// Czech and Slovak.
const wchar_t* const CertificateLabel[] = {L"Certificate", L"Certifik\u00E1t", L"Certifik\u00E1t"};

}  // namespace

// The selections of the PIN information read.
static EsignSelect PinSelections(Starcos37Card* card) {
    // The callbacks hold the bare card pointer, so the result must not outlive the card. The mode
    // can be chosen for the PIN file alone; the other two selections use the full path.
    EsignSelect select;
    select.pinInfo = [card](Card::SelectMode mode) { return card->selectPinFile(mode); };
    select.keyDescription = [card] { return card->selectFile(FidKeyd, std::size(FidKeyd), Card::SelectPath); };
    select.esignDirectory = [card] {
        return card->selectDirectory(FidEsignPath, std::size(FidEsignPath), Card::SelectPath);
    };
    return select;
}

// Takes over the command layer but not the pair, which is a plain pointer and may be null, as the
// tests before its use show. The flags start false, so the first request for a part reads the
// card.
Starcos37Card::Starcos37Card(ReaderCardPair* pair, std::unique_ptr<CommandLayer> wsc)
    : Card(CardTypeStarcos37, pair),
      m_wsc(std::move(wsc)),
      m_openCounter(0),
      m_pinOperationStatusValid(false),
      m_pinPolicyValid(false),
      m_pinHistoryValid(false),
      m_auditLogValid(false) {}

Starcos37Card::~Starcos37Card() {
    // Works off Open calls that were not closed: with a counter of 2, Close runs twice. The
    // command layer is still alive here, as members are destroyed after this body.
    while (m_openCounter > 0)
        Close();
}

const CardFsSpec& Starcos37Card::FsSpec() {
    return kFsSpec;
}

Wsc* Starcos37Card::GetWsc() {
    return m_wsc.get();
}

// Points into the static kFsSpec, so the caller must not free it.
const uint32_t* Starcos37Card::GetFsSpec() const {
    return &kFsSpec.mfId;
}

bool Starcos37Card::IsOpened() {
    return m_openCounter > 0;
}

// Opens are nested by m_openCounter, so a method may open a card that its caller already holds
// open. Each successful Open needs one Close.
int Starcos37Card::Open() {
    return OpenCounted(kClass, *m_wsc, m_pair, m_openCounter, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
}

void Starcos37Card::Close() {
    CloseCounted(kClass, *m_wsc, m_openCounter);
}

// Passes when the whole diagnostics path can be selected; no content is read. On a closed card it
// returns ERR_CARD_NOT_OPEN without sending a command.
int Starcos37Card::Diagnostics() {
    GetCoreLog()->Info("%s::Diagnostics()", kClass);
    const int result = IsOpened() ? selectFile(kDiagnosticsPath, std::size(kDiagnosticsPath), SelectPath)
                                  : static_cast<int>(ERR_CARD_NOT_OPEN);
    return LogExit(kClass, "Diagnostics", result);
}

int Starcos37Card::selectFile(const unsigned int* path, unsigned int count, SelectMode mode) {
    return SelectWalk(*m_wsc, m_pair, path, count, mode, Walk{false, true, false});
}

int Starcos37Card::selectDirectory(const unsigned int* path, unsigned int count, SelectMode mode) {
    // Differs from selectFile in the first Walk flag only, which makes the walk end on a
    // directory.
    return SelectWalk(*m_wsc, m_pair, path, count, mode, Walk{true, true, false});
}

int Starcos37Card::selectParentDF() {
    return SelectParent(*m_wsc, m_pair);
}

// Drops the flags and not the data: m_pinHistory and m_auditLog keep their entries until the next
// read clears them. A new cached part needs its flag here and in HasCachedData.
void Starcos37Card::InvalidateCardData() {
    GetCoreLog()->Info("%s::InvalidateCardData()", kClass);
    Card::InvalidateCardData();
    m_pinOperationStatusValid = false;
    m_pinPolicyValid = false;
    m_pinHistoryValid = false;
    m_auditLogValid = false;
}

bool Starcos37Card::HasCachedData() const {
    return Card::HasCachedData() || m_pinOperationStatusValid || m_pinPolicyValid || m_pinHistoryValid ||
           m_auditLogValid;
}

int Starcos37Card::readCardPinPolicy() {
    GetCoreLog()->Info("%s::readCardPinPolicy()", kClass);
    // Cleared before the first command, so a failure in either record leaves the policy marked as
    // unread.
    m_pinPolicyValid = false;
    int result = selectFile(FidPinPolicy, std::size(FidPinPolicy), SelectPath);
    for (unsigned int number = 1; result == OK && number <= 2; ++number) {
        std::vector<unsigned char> record;
        result = ReadTlvRecord(*m_wsc, m_pair, number, 64, record);
        if (result != OK)
            break;
        // Tag 01 the PIN's record, 02 the PUK's, eight value bytes each.
        if (record[0] != number || record[1] != 8) {
            result = ERR_CARD_DATA_INVALID;
            break;
        }
        const unsigned char* v = record.data() + 2;
        CardInfo::PinPolicy& policy = m_cardInfo.m_pinPolicy[number - 1];
        policy.m_minLength = v[0];
        policy.m_maxLength = v[1];
        policy.m_flags = v[2];
        policy.m_byte4 = v[3];
        policy.m_byte5 = v[4];
        // Two bytes, high byte first: 01 and 2C give 0x012C, which is 300 days.
        policy.m_maxAgeDays = static_cast<uint16_t>(v[5] << 8 | v[6]);
        policy.m_byte8 = v[7];
    }
    // Set after both records were read, so a valid policy covers the PIN as well as the PUK.
    if (result == OK) {
        m_cardInfo.m_pinPolicyValid = 1;
        m_pinPolicyValid = true;
    }
    return LogExit(kClass, "readCardPinPolicy", result);
}

int Starcos37Card::updateLastPinChange(SelectMode mode) {
    GetCoreLog()->Info("%s::updateLastPinChange(%d)", kClass, static_cast<int>(mode));
    const std::string now(DateTime::GetCurrentDate(false).c_str());
    // BCD packs two digits into a byte, so the seven value bytes of the record have room for
    // fourteen digits.
    const std::vector<uint8_t> bcd = Converter::AsciiToBcd(now);
    int result = Authenticate();
    if (result == OK)
        result = selectPinFile(mode);
    if (result == OK) {
        // Tag 05 and length 07, followed by seven zero bytes. The copy is limited to seven, so a
        // shorter date leaves zeros at the end and a longer one can't run past the nine bytes.
        unsigned char record[9] = {0x05, 0x07};
        std::copy(bcd.begin(), bcd.begin() + std::min<size_t>(bcd.size(), 7), record + 2);
        const int rc = m_wsc->UpdateRecord(5, record, sizeof record);
        if (m_pair)
            m_pair->SetLastSCardError(rc);
        LogWscError(rc, "Wsc::UpdateRecord()");
        result = rc == 0 ? OK : ERR_SCARD_FCE_FAILED;
    }
    // The cached date follows only when the card has taken the new one, so the two do not drift
    // apart after a failed write.
    if (result == OK)
        CopyText(m_cardInfo.m_pinInfo.m_lastChange, sizeof m_cardInfo.m_pinInfo.m_lastChange,
                 reinterpret_cast<const unsigned char*>(now.data()), now.size());
    return LogExit(kClass, "updateLastPinChange", result);
}

// The number of records isn't known beforehand, so it reads from record 1 upwards until the card
// reports that the next one does not exist.
int Starcos37Card::ReadPinHistory(SelectMode mode) {
    GetCoreLog()->Info("%s::ReadPinHistory(%d)", kClass, static_cast<int>(mode));
    if (!IsOpened())
        return LogExit(kClass, "ReadPinHistory", ERR_CARD_NOT_OPEN);
    // Emptied before the selection, so a read that fails part way can leave some entries, but with
    // the flag still false.
    m_pinHistory.clear();
    m_pinHistoryValid = false;
    int result = selectFile(FidPinHistory, std::size(FidPinHistory), mode);
    for (unsigned int number = 1; result == OK; ++number) {
        std::vector<unsigned char> record(256);
        unsigned int length = static_cast<unsigned int>(record.size());
        const int rc = m_wsc->ReadRecord(number, 0, record.data(), length);
        // This is the normal end of the file and makes the history valid. It is tested before the
        // code is stored in the pair, so that it does not show up there as an error.
        if (rc == kRecordNotFound) {
            m_pinHistoryValid = true;
            break;
        }
        if (m_pair)
            m_pair->SetLastSCardError(rc);
        if (rc != 0) {
            LogWscError(rc, "Wsc::ReadRecord()");
            result = ERR_SCARD_FCE_FAILED;
            break;
        }
        // A record needs its two header bytes and the value length they announce: a length byte of
        // 20 asks for at least 22 bytes. The number is limited to 255 because it is narrowed to
        // one byte below.
        if (length < 2 || length < static_cast<unsigned int>(record[1]) + 2u || number > 255) {
            result = ERR_CARD_DATA_INVALID;
            break;
        }
        m_pinHistory.emplace_back(record.data(), length, static_cast<unsigned char>(number));
    }
    return LogExit(kClass, "ReadPinHistory", result);
}

int Starcos37Card::AppendPINHistoryRecord(CardHashRecord record) {
    GetCoreLog()->Info("%s::AppendPINHistoryRecord()", kClass);
    if (!IsOpened())
        return LogExit(kClass, "AppendPINHistoryRecord", ERR_CARD_NOT_OPEN);
    int result = Authenticate();
    if (result == OK)
        result = selectFile(FidPinHistory, std::size(FidPinHistory), SelectPath);
    if (result == OK) {
        unsigned char tlv[256];
        unsigned int written = 0;
        // BuildTlv fails when the record can't be encoded into the buffer, and nothing has been
        // written to the card by then.
        if (!record.BuildTlv(tlv, sizeof tlv, &written))
            return LogExit(kClass, "AppendPINHistoryRecord", ERR_INVALID_PARAMETER);
        const int rc = m_wsc->AppendRecord(tlv, written);
        LogWscError(rc, "Wsc::AppendRecord(EF_PINHistory");
        // A full card gets a result of its own, so callers can tell it from a failed command.
        result = rc == 0 ? OK : rc == kNoRoom ? ERR_CARD_NO_MEMORY : ERR_SCARD_FCE_FAILED;
    }
    // If the history hasn't been read yet, the cached list is left alone, since the next read will
    // fetch the new record with the others.
    if (result == OK && m_pinHistoryValid) {
        // The newest former PIN first; one beyond the policy's depth goes.
        m_pinHistory.insert(m_pinHistory.begin(), record);
        // With a depth of 5, the sixth entry pushes out the last. One removal is enough when the
        // list was within the depth before.
        if (m_pinHistory.size() > m_cardInfo.m_pinPolicy[0].m_byte8)
            m_pinHistory.pop_back();
    }
    return LogExit(kClass, "AppendPINHistoryRecord", result);
}

// Returns a pointer to the member list, so a later read or append changes what the caller sees.
// Null means that the card could not be opened or read.
AuditLogRecordList* Starcos37Card::GetAuditLog(bool reload) {
    if (m_auditLogValid && !reload)
        return &m_auditLog;
    if (Open() != OK)
        return nullptr;
    const int result = ReadAuditLog(SelectPath);
    // Runs before the result is looked at, so a failed read does not leave the card open.
    Close();
    return result == OK ? &m_auditLog : nullptr;
}

// Works like ReadPinHistory: the missing record ends the loop and marks the log as valid, while
// another error ends it with the flag false.
int Starcos37Card::ReadAuditLog(SelectMode mode) {
    GetCoreLog()->Info("%s::ReadAuditLog(%d)", kClass, static_cast<int>(mode));
    if (!IsOpened())
        return LogExit(kClass, "ReadAuditLog", ERR_CARD_NOT_OPEN);
    m_auditLog.clear();
    m_auditLogValid = false;
    int result = selectFile(FidAuditLog, std::size(FidAuditLog), mode);
    int rc = 0;
    for (unsigned int number = 1; result == OK; ++number) {
        unsigned char record[256];
        unsigned int length = sizeof record;
        rc = m_wsc->ReadRecord(number, 0, record, length);
        if (rc == kRecordNotFound) {
            m_auditLogValid = true;
            break;
        }
        if (rc != 0) {
            LogWscError(rc, "Wsc::ReadRecord()");
            result = ERR_SCARD_FCE_FAILED;
            break;
        }
        // Takes the bytes as they come, without the length test of the PIN history. Records are
        // kept in card order, number 1 first.
        m_auditLog.push_back(AuditLog::AuditLogRecord::Parse(record, length));
    }
    // The not-found code is left out, because here it reports the end of the log and not a
    // failure.
    if (m_pair && rc != kRecordNotFound)
        m_pair->SetLastSCardError(rc);
    return LogExit(kClass, "ReadAuditLog", result);
}

// Takes ownership of the record. It moves into the cached log after a successful append and is
// destroyed on return in the other cases.
int Starcos37Card::AppendAuditLogRecord(std::unique_ptr<AuditLog::AuditLogRecord> record) {
    GetCoreLog()->Info("%s::AppendAuditLogRecord()", kClass);
    if (!IsOpened())
        return LogExit(kClass, "AppendAuditLogRecord", ERR_CARD_NOT_OPEN);
    if (!record)
        return LogExit(kClass, "AppendAuditLogRecord", ERR_INVALID_PARAMETER);
    int result = Authenticate();
    if (result == OK)
        result = selectFile(FidAuditLog, std::size(FidAuditLog), SelectPath);
    if (result != OK)
        return LogExit(kClass, "AppendAuditLogRecord", result);
    // Exactly 13 bytes: zero-padded when shorter, cut when longer. A record
    // that cannot be encoded (an unreadable one) is refused.
    unsigned char data[kAuditRecordSize] = {};
    try {
        const qelstd::QELArray<unsigned char> encoded = record->Encode();
        // An encoding of 10 bytes leaves three zeros behind it, and of one with 15 bytes the first
        // 13 are kept.
        std::copy(encoded.begin(), encoded.begin() + static_cast<long>(std::min(encoded.size(), kAuditRecordSize)),
                  data);
    } catch (const CardloftCoreException&) {
        return LogExit(kClass, "AppendAuditLogRecord", ERR_INVALID_PARAMETER);
    }
    const int rc = m_wsc->AppendRecord(data, sizeof data);
    LogWscError(rc, "Wsc::AppendRecord(EF_AuditLog)");
    if (m_pair)
        m_pair->SetLastSCardError(rc);
    result = rc == 0 ? OK : rc == kNoRoom ? ERR_CARD_NO_MEMORY : ERR_SCARD_FCE_FAILED;
    // Put at the front, so the cached log starts with the newest record. Without a valid log the
    // record is not cached, and the next read brings it in.
    if (result == OK && m_auditLogValid)
        m_auditLog.insert(m_auditLog.begin(), std::move(record));
    return LogExit(kClass, "AppendAuditLogRecord", result);
}

// Called before the writes of this class. The command layer's code goes to the pair on success
// too, which replaces an older error there.
int Starcos37Card::Authenticate() {
    GetCoreLog()->Info("%s::Authenticate()", kClass);
    int result = ERR_CARD_NOT_OPEN;
    if (IsOpened()) {
        const int rc = m_wsc->Authenticate();
        if (m_pair)
            m_pair->SetLastSCardError(rc);
        LogWscError(rc, "Wsc::Authenticate()");
        result = rc == 0 ? OK : ERR_SCARD_FCE_FAILED;
    }
    return LogExit(kClass, "Authenticate", result);
}

int Starcos37Card::readCardPinOperationStatus() {
    GetCoreLog()->Info("%s::readCardPinOperationStatus()", kClass);
    // Cleared first, so the status counts as unread if the selection or the read fails.
    m_pinOperationStatusValid = false;
    int result = selectFile(FidPinOperationStatus, std::size(FidPinOperationStatus), SelectPath);
    if (result == OK)
        result = ReadOperationStatus(*m_wsc, m_pair, m_cardInfo);
    if (result == OK)
        m_pinOperationStatusValid = true;
    return LogExit(kClass, "readCardPinOperationStatus", result);
}

int Starcos37Card::updatePinOperationStatus(CardPinOperation operation, CardPinOperationState state, SelectMode mode) {
    GetCoreLog()->Info("%s::updatePinOperationStatus(%d, %d, %d)", kClass, static_cast<int>(operation),
                       static_cast<int>(state), static_cast<int>(mode));
    // The operation also serves as the record number below, so a value outside the known range has
    // to be stopped before it reaches the card.
    if (operation < CardPinOperationInit || operation > CardPinOperationUnblock ||
        (state != CardPinOperationStarted && state != CardPinOperationDone))
        return LogExit(kClass, "updatePinOperationStatus", ERR_INVALID_PARAMETER);
    int result = Authenticate();
    if (result == OK)
        result = selectFile(FidPinOperationStatus, std::size(FidPinOperationStatus), mode);
    // The card stores 1 for an operation that has started and 0 for one that is done.
    const unsigned char value = state == CardPinOperationStarted ? 1 : 0;
    if (result == OK)
        result = UpdateValueRecord(*m_wsc, m_pair, static_cast<unsigned int>(operation), value);
    // The cached status changes after the card's record, so a failed write leaves the old value in
    // both.
    if (result == OK)
        OperationStatus(m_cardInfo, operation) = value;
    return LogExit(kClass, "updatePinOperationStatus", result);
}

// Changes the cached counters only; no command is sent.
int Starcos37Card::updatePinInfo(CardAuthId id, unsigned char value) {
    GetCoreLog()->Info("%s::updatePinInfo(%d, %d)", kClass, static_cast<int>(id), value);
    // The user PIN maps to physical PIN 0 and the eSign PIN to 1, while -1 stands for ids that
    // have no physical counterpart.
    const int physical = id == CardAuthPin ? 0 : id == CardAuthEsignPin1 ? 1 : -1;
    if (physical >= 0) {
        EsignTries(m_cardInfo, physical) = value;
        // No tries left means blocked: a value of 0 sets the mark, and 3 clears it.
        EsignBlocked(m_cardInfo, physical) = value == 0 ? 1 : 0;
        // The logical PIN is formed from the two physical ones, so it has to be worked out again
        // after either has changed.
        return updateLogicalPinInfo();
    }
    if (id != CardAuthPuk && id != CardAuthPin3)
        return ERR_INVALID_PARAMETER;
    // Ids count from 1 and the arrays from 0, hence the minus one. The test above keeps other ids
    // out of the index.
    m_cardInfo.m_pinInfo.m_tries[id - 1] = value;
    m_cardInfo.m_pinInfo.m_blocked[id - 1] = value == 0 ? 1 : 0;
    return OK;
}

// Works on m_cardInfo alone, so the physical values must be in place before the call.
int Starcos37Card::updateLogicalPinInfo() {
    FormLogicalPin(kProfile, m_cardInfo);
    return OK;
}

int Starcos37Card::initPinInfo(CardAuthId id, unsigned char value, SelectMode mode) {
    return InitPinInfoSteps(
        kClass, *m_wsc, m_pair, m_cardInfo, [this](SelectMode m) { return selectPinFile(m); },
        [this] { return Authenticate(); }, id, value, mode);
}

// Needs the card information and fetches it if it isn't cached. When that fails, id and tries are
// left as they were.
int Starcos37Card::getLowestAttemptCounterPin(CardAuthId& id, unsigned char& tries) {
    if (!GetCardInfo(false))
        return ERR_OPERATION_FAILED;
    LowestPhysicalPin(kProfile, m_cardInfo, id, tries);
    return OK;
}

// The outer entry to a login: not forced and with full paths. flag arrives in LoginInternal as
// afterCheck.
int Starcos37Card::Login(CardAuthId id, const unsigned char* pin, unsigned int len, bool flag) {
    return LoginInternal(id, pin, len, false, SelectPath, flag);
}

int Starcos37Card::LoginInternal(CardAuthId id, const unsigned char* pin, unsigned int len, bool force, SelectMode mode,
                                 bool afterCheck) {
    // LoginSteps knows no card class, so what it needs from this one is handed over as callbacks.
    // They capture this and the caller's buffer, so both have to stay valid until LoginSteps
    // returns.
    LoginOps ops;
    ops.cls = kClass;
    ops.profile = kProfile;
    ops.wsc = m_wsc.get();
    ops.pair = m_pair;
    ops.isOpened = [this] { return IsOpened(); };
    ops.cardInfo = [this] { return GetCardInfo(false); };
    ops.updatePinInfo = [this](CardAuthId which, unsigned char tries) { return updatePinInfo(which, tries); };
    ops.lowest = [this](CardAuthId& which, unsigned char& tries) { return getLowestAttemptCounterPin(which, tries); };
    // The inner logins use the caller's PIN buffer; nothing is copied.
    ops.forcedLogin = [this, pin, len](CardAuthId which, SelectMode innerMode) {
        // Comes back into this method with force true and afterCheck false, whatever the outer
        // call had.
        return LoginInternal(which, pin, len, true, innerMode, false);
    };
    ops.selectDirectory = [this](const unsigned int* path, unsigned int count, SelectMode m) {
        return selectDirectory(path, count, m);
    };
    ops.closeSession = [this] { m_wsc->CloseSecureMessagingSession(); };
    ops.logout = [this] { return Logout(); };
    return LoginSteps(ops, id, pin, len, force, mode, afterCheck);
}

const EsignKeyList& Starcos37Card::GetEsignKeyList(CardKeyType type) const {
    switch (type) {
    case CardKeyTypeEcc:
        return g_ESIGN_KEY_LIST_ECC;
    case CardKeyTypeRsa2048:
        return g_ESIGN_KEY_LIST_RSA_2048;
    case CardKeyTypeRsa4096:
        return g_ESIGN_KEY_LIST_RSA_4096;
    }
    // Reached for a type without eSign slots. The shared empty list lets callers loop over the
    // result without a special case.
    return EsignKeyList::empty;
}

int Starcos37Card::readCardPinInfo() {
    GetCoreLog()->Info("%s::readCardPinInfo()", kClass);
    // The flag goes down before the read, so a failure does not leave old PIN counters looking
    // current.
    m_pinInfoValid = false;
    const int result = ReadEsignPinInfo(kClass, kProfile, *m_wsc, m_pair, m_cardInfo, PinSelections(this));
    if (result == OK)
        m_pinInfoValid = true;
    return LogExit(kClass, "readCardPinInfo", result);
}

int Starcos37Card::selectPinFile(SelectMode mode) {
    return selectFile(kFsSpec.pinInfoPath.data(), static_cast<unsigned int>(kFsSpec.pinInfoPath.size()), mode);
}

unsigned int Starcos37Card::getAuthCodeNumber(CardAuthId id) {
    return AuthCodeNumber(kProfile, id);
}

int Starcos37Card::Logout() {
    // The open state is read once, before the steps start, and the session is closed through the
    // callback.
    return LogoutSteps(kClass, *m_wsc, m_pair, IsOpened(), [this] { m_wsc->CloseSecureMessagingSession(); });
}

// With reload true this is not a full reread: ReadCardInfo fetches the PIN data again but keeps
// the policy, client and file system parts whose flags are set. To force those as well, call
// InvalidateCardData first.
CardInfo* Starcos37Card::GetCardInfo(bool reload) {
    if (!reload && m_pinInfoValid && m_clientInfoValid && m_fsInfoValid && m_pinOperationStatusValid &&
        m_pinPolicyValid)
        return &m_cardInfo;
    if (Open() != OK)
        return nullptr;
    const int result = ReadCardInfo();
    // Undoes the Open above whether or not the read succeeded.
    Close();
    return result == OK ? &m_cardInfo : nullptr;
}

int Starcos37Card::readCardFsInfo() {
    GetCoreLog()->Info("%s::readCardFsInfo()", kClass);
    m_fsInfoValid = false;
    int result = selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath);
    if (result == OK) {
        result =
            ReadInfoRecords(*m_wsc, m_pair, 7, [this](unsigned int record, const unsigned char* value, size_t length) {
                CardInfo& info = m_cardInfo;
                // An empty value counts as 0, so the one-byte fields get a defined value without a
                // read past the data.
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
                // Seven records are requested, so what is left for this branch is record 7.
                // Raising that count needs a case of its own here.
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

int Starcos37Card::readCardClientInfo() {
    GetCoreLog()->Info("%s::readCardClientInfo()", kClass);
    m_clientInfoValid = false;
    int result = selectFile(FidClientInfo, std::size(FidClientInfo), SelectPath);
    if (result == OK) {
        result =
            ReadInfoRecords(*m_wsc, m_pair, 3, [this](unsigned int record, const unsigned char* value, size_t length) {
                char* text = m_cardInfo.m_clientInfo[record - 1];
                // The size is taken from the array element because text is a pointer, and sizeof
                // text would give the pointer's size.
                CopyText(text, sizeof m_cardInfo.m_clientInfo[0], value, length);
            });
        if (result == OK)
            m_clientInfoValid = true;
    }
    return LogExit(kClass, "readCardClientInfo", result);
}

CardNumberResult Starcos37Card::LoadCardNumber32() {
    GetCoreLog()->Info("LoadCardNumber32()");
    // Index 1 of the variant is the error and index 0 the number. It is named explicitly, so the
    // int lands in the intended alternative.
    if (m_openCounter == 0)
        return CardNumberResult(std::in_place_index<1>, static_cast<int>(ERR_CARD_NOT_OPEN));
    // The selection runs first, as an argument, and its result goes in with the call, so
    // ReadCardNumber can see whether it failed.
    return ReadCardNumber(*m_wsc, m_pair, selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath), false);
}

// Compares the number on the card with the cached one to find out whether another card has been
// inserted.
int Starcos37Card::readAndCheckCardNumber32(bool& cardChanged) {
    // Without valid file system information there is no number to compare with, so the card counts
    // as unchanged and is not read.
    if (!m_fsInfoValid) {
        cardChanged = false;
        return OK;
    }
    GetCoreLog()->Info("%s::readAndCheckCardNumber32(%d)", kClass, cardChanged ? 1 : 0);
    const CardNumberResult loaded =
        ReadCardNumber(*m_wsc, m_pair, selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath), true);
    if (const int* error = std::get_if<1>(&loaded)) {
        GetCoreLog()->Error("%s::readAndCheckCardNumber32() => %d", kClass, *error);
        return *error;
    }
    const auto& number = std::get<0>(loaded);
    // As large as the cached field, so a long number is cut at the same place in both and still
    // compares equal.
    char text[sizeof m_cardInfo.m_cardNumber];
    CopyText(text, sizeof text, number.Begin(), number.size());
    // A match does not set cardChanged to false, so the caller has to initialise it, as
    // ReadCardInfo does.
    if (std::strncmp(text, m_cardInfo.m_cardNumber, sizeof text) != 0)
        cardChanged = true;
    GetCoreLog()->Info("%s::readAndCheckCardNumber32() => %d, cardChanged=%d", kClass, 0, cardChanged ? 1 : 0);
    return OK;
}

// Tells a label made up by the card software from one chosen by a user. For record 3, "Certificate
// #3" matches, while "Certificate #4" does not, as the number must be the record's own.
bool Starcos37Card::IsDefaultLabel(WString label, unsigned char recordNumber, int kind) const {
    // Default labels exist for certificates alone, and bit 0x02 of kind marks those.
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

// An operation status the card's PINs show finished is cleared, and an
// unblock status always; the results are not needed (the next read clears
// again).
void Starcos37Card::clearFinishedOperations() {
    CardInfo& info = m_cardInfo;
    // Done first, because the test for a change operation below reads m_blocked[0], which belongs
    // to the logical PIN formed here.
    if (info.m_pinInfo.m_inUse[0] == 1)
        updateLogicalPinInfo();
    if (OperationStatus(info, CardPinOperationUnblock))
        updatePinOperationStatus(CardPinOperationUnblock, CardPinOperationDone, SelectPath);
    // A logical PIN in use shows that the initialisation was completed, so its started mark is out
    // of date.
    if (info.m_pinInfo.m_inUse[0] == 1 && OperationStatus(info, CardPinOperationInit))
        updatePinOperationStatus(CardPinOperationInit, CardPinOperationDone, SelectPath);
    if (OperationStatus(info, CardPinOperationChange) && info.m_pinInfo.m_blocked[0])
        updatePinOperationStatus(CardPinOperationChange, CardPinOperationDone, SelectPath);
}

// The policy's lengths that lie in 4..12 replace the class constants; they
// are applied from the cached policy too, as every read starts from the
// constants.
void Starcos37Card::applyPolicyLengths() {
    CardInfo& info = m_cardInfo;
    const auto take = [](uint8_t value, uint32_t& field) {
        // A length of 6 is taken over, while 0 or 15 leaves the constant from kInfo in place.
        if (value >= 4 && value <= 12)
            field = value;
    };
    // Policy index 1 is the PUK's record and fills the pin2 fields; index 0 is the PIN's and fills
    // the pin1 fields.
    take(info.m_pinPolicy[1].m_minLength, info.m_pin2MinLength);
    take(info.m_pinPolicy[1].m_maxLength, info.m_pin2MaxLength);
    take(info.m_pinPolicy[0].m_minLength, info.m_pin1MinLength);
    take(info.m_pinPolicy[0].m_maxLength, info.m_pin1MaxLength);
    // Has to come last, since it is worked out from the lengths that were just replaced.
    info.m_pin1RequiredMinLength = EffectiveMinimum(info.m_pin1MinLength, info.m_pin1MaxLength);
}

// Rebuilds m_cardInfo from the card. PIN information and operation status are read each time,
// while policy, client and file system information are read only when their flags are false. The
// first failure ends the read, and parts finished by then keep their flags, so the next call does
// not repeat the last three.
int Starcos37Card::ReadCardInfo() {
    GetCoreLog()->Info("%s::ReadCardInfo()", kClass);
    if (!IsOpened()) {
        return LogExit(kClass, "ReadCardInfo", ERR_CARD_NOT_OPEN);
    }
    ResetCardInfo(m_cardInfo, kInfo);
    int result = ReadCardFreeSpace();
    if (result != OK)
        return LogExit(kClass, "ReadCardInfo", result);
    // Cached parts may come from a card that has since been replaced, so the type and number are
    // checked before they are used again. With nothing cached there is nothing to check.
    if (m_clientInfoValid || m_fsInfoValid || m_pinPolicyValid) {
        result = CheckCardType(m_pair, false);
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        bool cardChanged = false;
        result = readAndCheckCardNumber32(cardChanged);
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        if (cardChanged) {
            // The cached PINs belong to the previous card and must not be presented to this one,
            // where they would cost tries.
            if (m_pair && m_pair->GetPinCache())
                m_pair->GetPinCache()->Clear();
            // Sets the flags to false, so the tests further down read these parts from the new
            // card.
            InvalidateCardData();
        }
    }
    result = readCardPinInfo();
    if (result == OK)
        result = readCardPinOperationStatus();
    if (result != OK)
        return LogExit(kClass, "ReadCardInfo", result);
    // Needs both the PIN information and the operation status, so it has to follow the two reads
    // above.
    clearFinishedOperations();
    if (!m_pinPolicyValid) {
        result = readCardPinPolicy();
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
    }
    // Runs outside the test, because ResetCardInfo has put the constants back even when the policy
    // is still cached.
    applyPolicyLengths();
    if (!m_clientInfoValid) {
        result = readCardClientInfo();
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
    }
    if (!m_fsInfoValid) {
        // A failing read of EF.SN.ICC is a failing card command: 102, with
        // the command layer's code kept as the last card error.
        const int wscResult = m_wsc->GetAuthenticator()->PreLoadCardNumber();
        if (wscResult != 0) {
            if (m_pair)
                m_pair->SetLastSCardError(wscResult);
            return LogExit(kClass, "ReadCardInfo", ERR_SCARD_FCE_FAILED);
        }
        result = readCardFsInfo();
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        // Version 1.7 or 2.0 passes, and 1.6 is refused. The test runs only after a fresh read of
        // the version.
        if (!(m_cardInfo.m_fsVersionMajor > 1 || m_cardInfo.m_fsVersionMinor > 6)) {
            GetCoreLog()->Error("File system %d.%d is not supported", m_cardInfo.m_fsVersionMajor,
                                m_cardInfo.m_fsVersionMinor);
            return LogExit(kClass, "ReadCardInfo", ERR_CARD_TYPE_UNKNOWN);
        }
    }
    // Derived from the PIN data, so it comes after the reads and after clearFinishedOperations has
    // brought the logical PIN up to date.
    m_cardInfo.m_cardFlags = PinMask(m_cardInfo);
    // Leaves the metadata directory selected when the read succeeds.
    result = selectDirectory(FidFsMetaDataPath, std::size(FidFsMetaDataPath), SelectPath);
    if (m_pair)
        m_pair->SetLastSCardError(0);
    return LogExit(kClass, "ReadCardInfo", result);
}

// Operations of this class that are not supported yet: 131 (or null,
// false) without touching the card.
}  // namespace Cardloft::Core
