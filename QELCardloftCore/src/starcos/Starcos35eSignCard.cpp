/*
 * Keeps the PIN, policy, client and file system data of a Starcos eSign card in m_cardInfo, and
 * handles opening, login and logout. GetCardInfo answers from that copy while five validity flags
 * are set; otherwise it opens the card and runs ReadCardInfo, which calls the read steps in a
 * fixed order. Each readCard step clears its flag, selects a file, fills its part of m_cardInfo
 * and sets the flag once the data is in. The policy and operation status updates write the card
 * first and the cached copy afterwards. Shared starcos helpers do the work common to related
 * cards.
 */
#include "QELCardloftCore/Starcos35eSignCard.h"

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

constexpr const char* kClass = "Starcos35eSignCard";
const InfoConstants kInfo = {"QEL Starcos 3 eSign", 57789, {3, 5, 3}, 8, 6, 8, 6};

// The two-id paths in this table begin at 3F10, whereas the arrays below spell out the way from
// 3F00. The two forms are not interchangeable as arguments.
const CardFsSpec kFsSpec{0x3F00,           0x3F10,           0x3F20,           {0x3F00, 0x3F50, 0x5620},
                         {0x3F10, 0x5600}, {0x3F10, 0x5610}, {0x3F10, 0x5630}, {0x3F10, 0x5640},
                         {0x3F10, 0x5650}, {0x3F10, 0x5660}, {0x3F10, 0x5670}, {0x3F10, 0x5680},
                         {0x3F10, 0x5690}};
// These paths begin at 3F00, the master file of ISO/IEC 7816-4, and name each directory on the way
// down, so they describe a file without regard to what is selected at the moment.
const unsigned int FidFsInfo[] = {0x3F00, 0x3F50, 0x3F10, 0x5600};
const unsigned int FidClientInfo[] = {0x3F00, 0x3F50, 0x3F10, 0x5610};
const unsigned int FidFsMetaDataPath[] = {0x3F00, 0x3F50, 0x3F10};
const unsigned int FidPinOperationStatus[] = {0x3F00, 0x3F50, 0x56A0};
const unsigned int FidPinPolicy[] = {0x3F00, 0x3F50, 0x3F20, 0x56B0};
const unsigned int FidKeyd[] = {0x3F00, 0x0013};
const unsigned int FidEsignPath[] = {0x3F00, 0x0604};
const unsigned int FidFsDataPath[] = {0x3F00, 0x3F50, 0x3F20};
constexpr PinProfile kProfile = PinProfile::Starcos35eSign;
// A single walk covers both branches: it goes down to 3F10, returns to 3F00 and goes down again
// through 3F20 to 0030. Diagnostics therefore fails if any directory on either branch cannot be
// selected.
const unsigned int kDiagnosticsPath[] = {0x3F00, 0x3F50, 0x3F10, 0x3F00, 0x3F50, 0x3F20, 0x0030};

const EsignKeyList g_ESIGN_KEY_LIST{{0x01, 0x04, 0x0F01, 0x0E01, CardAuthEsignPin1},
                                    {0x04, 0x05, 0x0F02, 0x0E02, CardAuthEsignPin2}};

// The label texts createCertificate writes with " #<record>", in English,
// Czech and Slovak.
const wchar_t* const CertificateLabel[] = {L"Certificate", L"Certifik\u00E1t", L"Certifik\u00E1t"};

}  // namespace

// The selections of the PIN information read.
static EsignSelect PinSelections(Starcos35eSignCard* card) {
    // Nothing is selected here; the three callables are run by the PIN information read when it
    // needs them. They hold a bare card pointer, so they must not be kept longer than the card.
    EsignSelect select;
    select.pinInfo = [card](Card::SelectMode mode) { return card->selectPinFile(mode); };
    select.keyDescription = [card] { return card->selectFile(FidKeyd, std::size(FidKeyd), Card::SelectPath); };
    select.esignDirectory = [card] {
        // This path ends in a directory, so it goes through selectDirectory, whose walk settings
        // differ from those of selectFile.
        return card->selectDirectory(FidEsignPath, std::size(FidEsignPath), Card::SelectPath);
    };
    return select;
}

// Takes over the command layer and starts closed. With both flags false, the first GetCardInfo has
// to read the card even if the base class flags were set.
Starcos35eSignCard::Starcos35eSignCard(ReaderCardPair* pair, std::unique_ptr<CommandLayer> wsc)
    : Card(CardTypeStarcos35eSign, pair),
      m_wsc(std::move(wsc)),
      m_openCounter(0),
      m_pinOperationStatusValid(false),
      m_pinPolicyValid(false) {}

Starcos35eSignCard::~Starcos35eSignCard() {
    // Open calls are counted, so an owner may leave several outstanding. The loop gives back each
    // one while m_wsc still exists, and it ends only because CloseCounted lowers the counter
    // passed to it.
    while (m_openCounter > 0)
        Close();
}

const CardFsSpec& Starcos35eSignCard::FsSpec() {
    return kFsSpec;
}

// The card keeps ownership; the pointer is valid only as long as this object.
Wsc* Starcos35eSignCard::GetWsc() {
    return m_wsc.get();
}

// Points into a constant of static storage, so the caller must not free it and may keep it beyond
// the life of the card object.
const uint32_t* Starcos35eSignCard::GetFsSpec() const {
    return &kFsSpec.mfId;
}

bool Starcos35eSignCard::IsOpened() {
    return m_openCounter > 0;
}

// The counter is handed over together with the command layer, so nested Open calls share one
// connection. Every successful Open needs its own Close. Both the T=0 and T=1 protocols are
// offered to the reader.
int Starcos35eSignCard::Open() {
    return OpenCounted(kClass, *m_wsc, m_pair, m_openCounter, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
}

void Starcos35eSignCard::Close() {
    CloseCounted(kClass, *m_wsc, m_openCounter);
}

int Starcos35eSignCard::Diagnostics() {
    GetCoreLog()->Info("%s::Diagnostics()", kClass);
    // A closed card yields ERR_CARD_NOT_OPEN without any command being sent. The cast gives both
    // branches of the conditional the type int.
    const int result = IsOpened() ? selectFile(kDiagnosticsPath, std::size(kDiagnosticsPath), SelectPath)
                                  : static_cast<int>(ERR_CARD_NOT_OPEN);
    return LogExit(kClass, "Diagnostics", result);
}

// Use this when the last id is a file and selectDirectory when it is a directory. Both run the
// same SelectWalk and differ only in the Walk settings.
int Starcos35eSignCard::selectFile(const unsigned int* path, unsigned int count, SelectMode mode) {
    return SelectWalk(*m_wsc, m_pair, path, count, mode, Walk{false, true, true});
}

int Starcos35eSignCard::selectDirectory(const unsigned int* path, unsigned int count, SelectMode mode) {
    return SelectWalk(*m_wsc, m_pair, path, count, mode, Walk{true, true, false});
}

int Starcos35eSignCard::selectParentDF() {
    return SelectParent(*m_wsc, m_pair);
}

// The two flags reset here belong to this class, and the base class cannot know them. A further
// flag would have to be added here, in HasCachedData, in CopyCachedDataFrom and in the test of
// GetCardInfo.
void Starcos35eSignCard::InvalidateCardData() {
    GetCoreLog()->Info("%s::InvalidateCardData()", kClass);
    Card::InvalidateCardData();
    m_pinOperationStatusValid = false;
    m_pinPolicyValid = false;
}

bool Starcos35eSignCard::HasCachedData() const {
    return Card::HasCachedData() || m_pinOperationStatusValid || m_pinPolicyValid;
}

// Two flags with the same name are in play. The member m_pinPolicyValid says that the policy was
// looked up, while m_cardInfo.m_pinPolicyValid says that the card has a policy file. A card
// without the file ends with the first true and the second 0, so the lookup is not repeated on
// every call.
int Starcos35eSignCard::readCardPinPolicy() {
    GetCoreLog()->Info("%s::readCardPinPolicy()", kClass);
    m_pinPolicyValid = false;
    int result = selectFile(FidPinPolicy, std::size(FidPinPolicy), SelectPath);
    if (result == kFileNotFound) {
        // A card without the file has no policy.
        m_cardInfo.m_pinPolicyValid = 0;
        m_pinPolicyValid = true;
        return LogExit(kClass, "readCardPinPolicy", OK);
    }
    if (result == OK)
        m_cardInfo.m_pinPolicyValid = 1;
    // Record 1 fills m_minLength and record 2 fills m_byte5. The loop stops at the first failing
    // read, which leaves the member flag false, so the next GetCardInfo reads again.
    for (unsigned int number = 1; result == OK && number <= 2; ++number) {
        std::vector<unsigned char> record;
        result = ReadTlvRecord(*m_wsc, m_pair, number, 64, record);
        // The value follows a tag byte and a length byte. A record 01 01 08 gives 8; a record of
        // two bytes or fewer gives 0 and does not read past its end.
        const unsigned char value = record.size() > 2 ? record[2] : 0;
        if (result == OK && number == 1)
            m_cardInfo.m_pinPolicy[0].m_minLength = value;
        else if (result == OK)
            m_cardInfo.m_pinPolicy[0].m_byte5 = value;
    }
    if (result == OK)
        m_pinPolicyValid = true;
    return LogExit(kClass, "readCardPinPolicy", result);
}

// Creates the policy file with two records in the 3F20 directory, which must be selected first
// because the new file is placed in the current directory. On success m_cardInfo.m_pinPolicyValid
// becomes 1, so the next updatePinPolicy selects the file instead of creating it again.
int Starcos35eSignCard::createPinPolicy() {
    if (!IsOpened())
        return ERR_CARD_NOT_OPEN;
    int result = selectDirectory(FidFsDataPath, std::size(FidFsDataPath), SelectPath);
    if (result != OK)
        return result;
    // ISO/IEC 7816-4 FCP: linear records of variable size (04, coding 41,
    // at most 3 bytes, 2 records), id 56B0, size 0006, activated (05),
    // security attributes by access rule 1.
    static const unsigned char fcp[] = {0x62, 0x17, 0x82, 0x05, 0x04, 0x41, 0x00, 0x03, 0x02, 0x83, 0x02, 0x56, 0xB0,
                                        0x85, 0x02, 0x00, 0x06, 0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01, 0x01};
    int rc = m_wsc->CreateFile(Wsc::ElementaryFile, fcp, sizeof fcp);
    LogWscError(rc, "Wsc::CreateFile()");
    for (unsigned char number = 1; rc == 0 && number <= 2; ++number) {
        // Each record is tag, length 1 and value 0, so the first one is 01 01 00. Three bytes
        // times two records gives the 6 bytes declared in the file description. A value of 0
        // leaves the minimum in setEffectiveMinimum unchanged.
        const unsigned char record[3] = {number, 0x01, 0x00};
        rc = m_wsc->AppendRecord(record, sizeof record);
        LogWscError(rc, "Wsc::AppendRecord(EF_PINPolicy)");
    }
    // The command layer's own code is stored before it is reduced to one of two result codes, so
    // the detail remains available to the caller.
    if (m_pair)
        m_pair->SetLastSCardError(rc);
    if (rc == 8)
        return ERR_CARD_NO_MEMORY;
    if (rc != 0)
        return ERR_SCARD_FCE_FAILED;
    m_cardInfo.m_pinPolicyValid = 1;
    return OK;
}

// Writes one policy value to the card and then to m_cardInfo. A card without a policy file gets
// one on the first update.
int Starcos35eSignCard::updatePinPolicy(CardPinPolicy policy, unsigned char value) {
    GetCoreLog()->Info("%s::updatePinPolicy(%d, %d)", kClass, static_cast<int>(policy), value);
    if (policy != CardPinPolicyUserPin && policy != CardPinPolicyPuk)
        return ERR_INVALID_PARAMETER;
    // A file just created stays selected.
    int result =
        m_cardInfo.m_pinPolicyValid ? selectFile(FidPinPolicy, std::size(FidPinPolicy), SelectPath) : createPinPolicy();
    if (result != OK)
        return result;
    // The enum value serves as the record number, so CardPinPolicyUserPin and CardPinPolicyPuk
    // must keep the numbers of the records that readCardPinPolicy maps to m_minLength and m_byte5.
    result = UpdateValueRecord(*m_wsc, m_pair, static_cast<unsigned int>(policy), value);
    if (result != OK)
        return result;
    // The cached copy changes only after the card has accepted the value; an earlier return leaves
    // it as it was.
    if (policy == CardPinPolicyUserPin)
        m_cardInfo.m_pinPolicy[0].m_minLength = value;
    else
        m_cardInfo.m_pinPolicy[0].m_byte5 = value;
    return OK;
}

// The flag is cleared first and set only after both the selection and the record read succeed, so
// a failure part way cannot leave old values marked as valid.
int Starcos35eSignCard::readCardPinOperationStatus() {
    GetCoreLog()->Info("%s::readCardPinOperationStatus()", kClass);
    m_pinOperationStatusValid = false;
    int result = selectFile(FidPinOperationStatus, std::size(FidPinOperationStatus), SelectPath);
    if (result == OK)
        result = ReadOperationStatus(*m_wsc, m_pair, m_cardInfo);
    if (result == OK)
        m_pinOperationStatusValid = true;
    return LogExit(kClass, "readCardPinOperationStatus", result);
}

int Starcos35eSignCard::updatePinOperationStatus(CardPinOperation operation, CardPinOperationState state,
                                                 SelectMode mode) {
    GetCoreLog()->Info("%s::updatePinOperationStatus(%d, %d, %d)", kClass, static_cast<int>(operation),
                       static_cast<int>(state), static_cast<int>(mode));
    // The operation is used below as a record number and as an index into the cached status, so a
    // value outside Init to Unblock must be stopped before either use.
    if (operation < CardPinOperationInit || operation > CardPinOperationUnblock ||
        (state != CardPinOperationStarted && state != CardPinOperationDone))
        return LogExit(kClass, "updatePinOperationStatus", ERR_INVALID_PARAMETER);
    int result = OK;
    if (result == OK)
        result = selectFile(FidPinOperationStatus, std::size(FidPinOperationStatus), mode);
    // Started is stored as 1 and done as 0, so a nonzero status found on a later read means the
    // operation was begun but not marked as done.
    const unsigned char value = state == CardPinOperationStarted ? 1 : 0;
    if (result == OK)
        result = UpdateValueRecord(*m_wsc, m_pair, static_cast<unsigned int>(operation), value);
    // The cache follows the card: after a failed write it still shows the status last known to be
    // stored.
    if (result == OK)
        OperationStatus(m_cardInfo, operation) = value;
    return LogExit(kClass, "updatePinOperationStatus", result);
}

// Changes only the cached attempt counters; the card is not contacted. A counter of 0 also marks
// the PIN as blocked, so a value of 3 gives tries 3 and blocked 0, while 0 gives tries 0 and
// blocked 1.
int Starcos35eSignCard::updatePinInfo(CardAuthId id, unsigned char value) {
    GetCoreLog()->Info("%s::updatePinInfo(%d, %d)", kClass, static_cast<int>(id), value);
    // Three ids map to physical PINs 0, 1 and 2. Everything else becomes -1 and is handled further
    // down.
    const int physical = id == CardAuthPin ? 0 : id == CardAuthEsignPin1 ? 1 : (id == CardAuthEsignPin2 ? 2 : -1);
    if (physical >= 0) {
        EsignTries(m_cardInfo, physical) = value;
        EsignBlocked(m_cardInfo, physical) = value == 0 ? 1 : 0;
        // The logical PIN is formed from the physical ones, so it has to be recomputed whenever
        // one of them changes.
        return updateLogicalPinInfo();
    }
    if (id != CardAuthPuk && id != CardAuthPin3)
        return ERR_INVALID_PARAMETER;
    // The PUK and PIN 3 have no physical entry here and are written straight to their own slot.
    // Ids count from 1 and the arrays from 0, hence id - 1.
    m_cardInfo.m_pinInfo.m_tries[id - 1] = value;
    m_cardInfo.m_pinInfo.m_blocked[id - 1] = value == 0 ? 1 : 0;
    return OK;
}

int Starcos35eSignCard::updateLogicalPinInfo() {
    FormLogicalPin(kProfile, m_cardInfo);
    return OK;
}

int Starcos35eSignCard::initPinInfo(CardAuthId id, unsigned char value, SelectMode mode) {
    return InitPinInfoSteps(
        kClass, *m_wsc, m_pair, m_cardInfo, [this](SelectMode m) { return selectPinFile(m); }, nullptr, id, value,
        mode);
}

// Calls GetCardInfo first, so this may open and read the card when the cache is incomplete. On
// failure, id and tries are left untouched.
int Starcos35eSignCard::getLowestAttemptCounterPin(CardAuthId& id, unsigned char& tries) {
    if (!GetCardInfo(false))
        return ERR_OPERATION_FAILED;
    LowestPhysicalPin(kProfile, m_cardInfo, id, tries);
    return OK;
}

// The last parameter has no name and no effect in this class. The login runs without force and
// selects by path.
int Starcos35eSignCard::Login(CardAuthId id, const unsigned char* pin, unsigned int len, bool) {
    return LoginInternal(id, pin, len, false, SelectPath, false);
}

// The check after the login is Starcos 3.7's; this card ignores it.
int Starcos35eSignCard::LoginInternal(CardAuthId id, const unsigned char* pin, unsigned int len, bool force,
                                      SelectMode mode, bool) {
    // Collects the card-specific parts of a login for LoginSteps. The callables refer to this
    // object and to the caller's PIN buffer, so ops must not be used after this call returns.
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
        // Passing force as true marks this as an inner login that LoginSteps itself asked for,
        // possibly for another PIN id but with the same PIN bytes.
        return LoginInternal(which, pin, len, true, innerMode, false);
    };
    ops.selectDirectory = [this](const unsigned int* path, unsigned int count, SelectMode m) {
        return selectDirectory(path, count, m);
    };
    return LoginSteps(ops, id, pin, len, force, mode, false);
}

// Only RSA 2048 has keys in this profile. Other types get the shared empty list, so callers can
// loop over the result without a null test.
const EsignKeyList& Starcos35eSignCard::GetEsignKeyList(CardKeyType type) const {
    return type == CardKeyTypeRsa2048 ? g_ESIGN_KEY_LIST : EsignKeyList::empty;
}

// The two flags copied here vouch for values held in m_cardInfo, which this method does not copy
// itself. The base class call must therefore come first and succeed.
bool Starcos35eSignCard::CopyCachedDataFrom(Card* other) {
    if (!Card::CopyCachedDataFrom(other))
        return false;
    auto* same = dynamic_cast<Starcos35eSignCard*>(other);
    // Another card class has no such flags to copy. The cast also gives null for a null pointer,
    // so that case ends here too.
    if (!same) {
        GetCoreLog()->Error("CopyCachedData: tried to copy non-starcos35eSign card cached data to starcos35eSign card");
        return false;
    }
    m_pinOperationStatusValid = same->m_pinOperationStatusValid;
    m_pinPolicyValid = same->m_pinPolicyValid;
    return true;
}

// Follows the usual clear, read, set pattern. PinSelections supplies the file and directory
// selections, because the PIN data is gathered from more than one place on the card.
int Starcos35eSignCard::readCardPinInfo() {
    GetCoreLog()->Info("%s::readCardPinInfo()", kClass);
    m_pinInfoValid = false;
    const int result = ReadEsignPinInfo(kClass, kProfile, *m_wsc, m_pair, m_cardInfo, PinSelections(this));
    if (result == OK)
        m_pinInfoValid = true;
    return LogExit(kClass, "readCardPinInfo", result);
}

// Takes its path from kFsSpec and not from a separate Fid array, so the PIN file location is kept
// in one place.
int Starcos35eSignCard::selectPinFile(SelectMode mode) {
    return selectFile(kFsSpec.pinInfoPath.data(), static_cast<unsigned int>(kFsSpec.pinInfoPath.size()), mode);
}

unsigned int Starcos35eSignCard::getAuthCodeNumber(CardAuthId id) {
    return AuthCodeNumber(kProfile, id);
}

// The secure messaging session is closed through a callable, which lets LogoutSteps decide at
// which point of the logout this happens.
int Starcos35eSignCard::Logout() {
    return LogoutSteps(kClass, *m_wsc, m_pair, IsOpened(), [this] { m_wsc->CloseSecureMessagingSession(); });
}

// The result points to the member m_cardInfo: the caller must not free it, and a later read
// changes its contents in place. Null means that the card could not be opened or read.
CardInfo* Starcos35eSignCard::GetCardInfo(bool reload) {
    // All five flags must be set. If just one is missing, ReadCardInfo runs, but it still skips
    // the client and file system files when their own flags hold.
    if (!reload && m_pinInfoValid && m_clientInfoValid && m_fsInfoValid && m_pinOperationStatusValid &&
        m_pinPolicyValid)
        return &m_cardInfo;
    // ReadCardInfo needs an open card. The matching Close runs on success and failure alike,
    // because the result is saved first and tested only afterwards.
    if (Open() != OK)
        return nullptr;
    const int result = ReadCardInfo();
    Close();
    return result == OK ? &m_cardInfo : nullptr;
}

// Reads seven records: version numbers and single bytes come from 1 to 3, texts from 4 to 7.
// Record 4 supplies the card number against which readAndCheckCardNumber32 later compares.
int Starcos35eSignCard::readCardFsInfo() {
    GetCoreLog()->Info("%s::readCardFsInfo()", kClass);
    m_fsInfoValid = false;
    int result = selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath);
    if (result == OK) {
        result =
            ReadInfoRecords(*m_wsc, m_pair, 7, [this](unsigned int record, const unsigned char* value, size_t length) {
                CardInfo& info = m_cardInfo;
                // An empty record counts as 0, so value[0] is never read when there is no byte.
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
                // Only seven records are requested, so the default case stands for record 7.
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

int Starcos35eSignCard::readCardClientInfo() {
    GetCoreLog()->Info("%s::readCardClientInfo()", kClass);
    m_clientInfoValid = false;
    int result = selectFile(FidClientInfo, std::size(FidClientInfo), SelectPath);
    if (result == OK) {
        result =
            ReadInfoRecords(*m_wsc, m_pair, 3, [this](unsigned int record, const unsigned char* value, size_t length) {
                // Records count from 1 and the rows from 0, so record 3 goes to m_clientInfo[2].
                char* text = m_cardInfo.m_clientInfo[record - 1];
                // The size is taken from a row of the array, because sizeof text would give the
                // size of a pointer.
                CopyText(text, sizeof m_cardInfo.m_clientInfo[0], value, length);
            });
        if (result == OK)
            m_clientInfoValid = true;
    }
    return LogExit(kClass, "readCardClientInfo", result);
}

// Returns either the number or an error code in one variant. Index 1 is the error, and
// readAndCheckCardNumber32 depends on that position.
CardNumberResult Starcos35eSignCard::LoadCardNumber32() {
    GetCoreLog()->Info("LoadCardNumber32()");
    if (m_openCounter == 0)
        return CardNumberResult(std::in_place_index<1>, static_cast<int>(ERR_CARD_NOT_OPEN));
    // The selection is an argument, so it has finished before ReadCardNumber starts; that function
    // receives its result code and so learns of a failed selection.
    return ReadCardNumber(*m_wsc, m_pair, selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath), false);
}

int Starcos35eSignCard::readAndCheckCardNumber32(bool& cardChanged) {
    // Without valid file system data there is no stored number to compare with, so the card counts
    // as unchanged. ReadCardInfo can get here in that state when only the client information is
    // cached.
    if (!m_fsInfoValid) {
        cardChanged = false;
        return OK;
    }
    GetCoreLog()->Info("%s::readAndCheckCardNumber32(%d)", kClass, cardChanged ? 1 : 0);
    const CardNumberResult loaded = LoadCardNumber32();
    // On an error cardChanged keeps the caller's value, so it may be used only when the result is
    // OK.
    if (const int* error = std::get_if<1>(&loaded)) {
        GetCoreLog()->Error("%s::readAndCheckCardNumber32() => %d", kClass, *error);
        return *error;
    }
    const auto& number = std::get<0>(loaded);
    cardChanged = CardNumberDiffers(m_cardInfo.m_cardNumber, number.Begin(), number.size());
    GetCoreLog()->Info("%s::readAndCheckCardNumber32() => %d, cardChanged=%d", kClass, 0, cardChanged ? 1 : 0);
    return OK;
}

bool Starcos35eSignCard::IsDefaultLabel(WString label, unsigned char recordNumber, int kind) const {
    if ((kind & 0x02) == 0)
        return false;
    for (const wchar_t* text : CertificateLabel) {
        // Holds 80 characters and the terminator. The longest text here, "Certificate #255", needs
        // 16 characters.
        wchar_t expected[81];
        std::swprintf(expected, 81, L"%ls #%d", text, static_cast<int>(recordNumber));
        if (label == expected)
            return true;
    }
    return false;
}

// Works out the smallest PIN length from the PIN's own limit and the policy, then caps it at the
// maximum. With a limit of 6, a policy of 8 and a maximum of 12 the result is 8; with a maximum of
// 7 it is 7.
void Starcos35eSignCard::setEffectiveMinimum() {
    CardInfo& info = m_cardInfo;
    uint32_t minimum = info.m_pin1MinLength;
    if (info.m_pinPolicyValid)
        minimum = std::max<uint32_t>(minimum, info.m_pinPolicy[0].m_minLength);
    minimum = std::min(minimum, info.m_pin1MaxLength);
    // A minimum outside 4 to 12 does not replace m_pin1MinLength, but it is still passed to
    // EffectiveMinimum for the required length.
    if (minimum >= 4 && minimum <= 12)
        info.m_pin1MinLength = minimum;
    info.m_pin1RequiredMinLength = EffectiveMinimum(minimum, info.m_pin1MaxLength);
}

// An operation status the card's PINs show finished is cleared; the
// results are not needed (the next read clears again).
void Starcos35eSignCard::clearFinishedOperations() {
    CardInfo& info = m_cardInfo;
    if (info.m_pinInfo.m_inUse[0] == 1)
        updateLogicalPinInfo();
    // The in-use mark is tested again because updateLogicalPinInfo has just worked on the same
    // card information. An init status is cleared only when a PIN is in use and the status is
    // nonzero, which avoids needless writes to the card.
    if (info.m_pinInfo.m_inUse[0] == 1 && OperationStatus(info, CardPinOperationInit))
        updatePinOperationStatus(CardPinOperationInit, CardPinOperationDone, SelectPath);
    if (OperationStatus(info, CardPinOperationChange) && info.m_pinInfo.m_blocked[0])
        updatePinOperationStatus(CardPinOperationChange, CardPinOperationDone, SelectPath);
}

// Refreshes m_cardInfo from an open card. Free space, PIN data, operation status and policy are
// read on each call, whereas client and file system data are read only when their flags are unset.
// Each failing step ends the read with its own result code.
int Starcos35eSignCard::ReadCardInfo() {
    GetCoreLog()->Info("%s::ReadCardInfo()", kClass);
    if (!IsOpened()) {
        // Even with the card closed, the PIN length limits are brought up to date from the values
        // already held.
        setEffectiveMinimum();
        return LogExit(kClass, "ReadCardInfo", ERR_CARD_NOT_OPEN);
    }
    ResetCardInfo(m_cardInfo, kInfo);
    int result = ReadCardFreeSpace();
    if (result != OK)
        return LogExit(kClass, "ReadCardInfo", result);
    // Data kept from an earlier read is of use only if the same card is still in the reader, so
    // type and card number are checked before anything is reused. With neither flag set there is
    // nothing to protect, and the check is skipped.
    if (m_clientInfoValid || m_fsInfoValid) {
        result = CheckCardType(m_pair, false);
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        bool cardChanged = false;
        result = readAndCheckCardNumber32(cardChanged);
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        if (cardChanged) {
            // PINs remembered for the previous card must not be offered to a different one, where
            // a wrong PIN could use up attempts. The cached card data is dropped for the same
            // reason.
            if (m_pair && m_pair->GetPinCache())
                m_pair->GetPinCache()->Clear();
            InvalidateCardData();
        }
    }
    result = readCardPinInfo();
    if (result == OK)
        result = readCardPinOperationStatus();
    if (result == OK)
        result = readCardPinPolicy();
    // Runs before the result is tested, so the length limits are set even if one of the PIN reads
    // failed.
    setEffectiveMinimum();
    if (result != OK)
        return LogExit(kClass, "ReadCardInfo", result);
    // Has to follow the PIN and operation status reads, since it compares the two. It may select
    // other files, which does no harm because the reads below select their own by full path.
    clearFinishedOperations();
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
        // Version 1.5 is refused, while 1.6 and 2.0 pass. The test needs the values that
        // readCardFsInfo has just stored.
        if (!(m_cardInfo.m_fsVersionMajor > 1 || m_cardInfo.m_fsVersionMinor > 5)) {
            GetCoreLog()->Error("File system %d.%d is not supported", m_cardInfo.m_fsVersionMajor,
                                m_cardInfo.m_fsVersionMinor);
            return LogExit(kClass, "ReadCardInfo", ERR_CARD_TYPE_UNKNOWN);
        }
    }
    m_cardInfo.m_cardFlags = PinMask(m_cardInfo);
    // Leaves the metadata directory 3F10 selected when the read is finished, in place of whichever
    // file was read last. A failure here becomes the result of the whole read.
    result = selectDirectory(FidFsMetaDataPath, std::size(FidFsMetaDataPath), SelectPath);
    if (m_pair)
        m_pair->SetLastSCardError(0);
    return LogExit(kClass, "ReadCardInfo", result);
}

// Operations of this class that are not supported yet: 131 (or null,
// false) without touching the card.

}  // namespace Cardloft::Core
