// A stand-in for the card-management product's PKCS#11 module. It carries its
// own copy of the card core, compiled from the library's sources, and hands
// out reader/card pairs built by that copy, each holding an in-memory test
// card; the library's copy then operates on them through the vendor function
// C_GetReaderCardPair. Only C_* and the control functions TolvaneTestCardModule_*
// are exported: the card core inside stays hidden.
//
// Loading runs nothing. C_Initialize takes its settings from
// TolvaneTestCardModule_Configure when that was called before, else from the
// environment variable TOLVANE_TEST_CARD_MODULE_CONFIG (read with
// secure_getenv, so a set-id program ignores it). Settings are separated by
// newlines or ';':
//   reset                            every setting back to its default, calls forgotten
//   manufacturer TEXT / description TEXT   what C_GetInfo reports instead of "Q. EL"
//                                    and "QEL Cardloft PKCS#11 Library"
//   log /abs/path                    the core log's file (level Info); without it the
//                                    core writes no log
//   record on|off                    the call record, also the cards' own (on by default)
//   inject C_Name RV [TIMES [SKIP]]  answer RV (hex or decimal) instead of running,
//                                    TIMES times (default: always) after SKIP calls
//   source memory|pcsc               where the slots' cards come from: "memory" (the default)
//                                    gives the slots below their in-memory test cards; "pcsc"
//                                    gives one slot per reader of the PC/SC service (ids from 0
//                                    in the service's order), its card built by the card core's
//                                    classes from the ATR (pcsc_source.h); the slot settings
//                                    below are then not used
//   slot ID                          a slot whose pair holds a test card ("memory" source)
//   slot ID empty                    the pair has no card
//   slot ID no-pair                  C_GetReaderCardPair answers CKR_OK without a pair
//   slot ID card-type N              the card type (default 4, Starcos 3.7)
//   slot ID card-number TEXT         the 32-character card number
//   slot ID label TEXT               the token label (default: the card type's name)
//   slot ID pin AUTHID VALUE [TRIES [MAX]]   a PIN of the card (AUTHID 1 is the user PIN)
//   slot ID keypad-pin VALUE         the PIN a secure-PIN-entry reader "types"
//   slot ID free-space N             the card's free memory
//   slot ID pin-policy N MIN MAX FLAGS BYTE4 BYTE5 MAXAGE BYTE8
//                                    the card's PIN-policy record N (0 or 1)
//   slot ID esign RECORD NUMBER PRIVFILE PUBFILE AUTHID
//                                    a row of the card's eSign key-slot table
//   slot ID esign-of TYPE RECORD NUMBER PRIVFILE PUBFILE AUTHID
//                                    a row of the table of key family TYPE only (0x40,
//                                    0x82, 0x84); it wins over the rows above for TYPE
//   slot ID card-info OFFSET HEX     bytes written over the card information (CardInfo)
//                                    at that byte offset whenever the card reads it
//   slot ID container LABEL          a key container (the rest of the line)
//   slot ID key-pair CONTAINER PEM   a key pair from a PEM file with the private key (RSA
//                                    or EC) in the container of that label (no blanks)
//   slot ID certificate CONTAINER FILE   a certificate (DER or PEM); with the container's
//                                    key pair when it has one, else a partner certificate
//                                    ("-" for no container)
//   slot ID file CONTAINER NAME FILE a plain file of the card with the file's content
//   slot ID request CONTAINER FILE   a stored certificate request (the file's bytes)
//   slot ID unnumbered-file CONTAINER NAME FILE   a plain file whose record has record
//                                    number 0 (a record the card does not number)
//   slot ID fixed-containers         the card's fixed containers DATA, ENCDATA and CLIENT
//                                    (object ids 0x100 to 0x102)
//   slot ID result CARDSLOT RESULT   the card answers RESULT for that Card slot number
//   slot ID reader-type N            the pair's reader type (3, 7 and 8 are operator readers)
//   slot ID user-pin-uninitialized   the token reports its user PIN as not initialised
//   slot ID auth-apdu on|off         the pair's proprietary PIN commands of Ingenico
//                                    terminals (default: the core setting)
//   slot ID operator-pin VALUE       the PIN an operator reader takes as user PIN
//                                    (default: the build setting TOLVANE_OPERATOR_READER_PIN)
//   slot ID reader spe|nospe NAME    a PC/SC reader of that name (the rest of the line), with
//                                    secure PIN entry on or off; it registers with the core's
//                                    reader watcher, so a pcscd must answer
//
// Token objects (token_objects.h): the certificates, public and private keys
// and plain files of the slot's card, as the card core's object list gives
// them, built again at every C_FindObjectsInit; private keys only in a
// logged-in session. C_Sign signs through the card (CKM_RSA_PKCS,
// CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_ECDSA with
// r||s). C_GenerateKeyPair (CKM_RSA_PKCS_KEY_PAIR_GEN, and
// CKM_EC_KEY_PAIR_GEN on Starcos 3.7) and C_CreateObject (certificates and
// data objects) write through the card classes (token_writes.h), in a
// read/write session, logged in for anything private; C_DestroyObject
// deletes a certificate, a file or one half of a key pair, and
// C_DeleteContainer a whole key container. A card of the "pcsc" source is
// closed between calls: each of these calls opens it, and verifies the
// login's PIN again (kept in the pair's PIN cache until the logout) when
// another process's logout or reset ended the card's verified state.
//
// The call record holds "C_Name" lines, with details for some calls
// ("C_GetSlotListEx size flag=1", "C_Login user=1 pin=6"); PINs are never recorded.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/CardInfo.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/OpenSsl.h"
#include "QELCardloftCore/PinCache.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ReaderWatcher.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/WinSCard.h"
#include "QELCardloftCoreSPEDlg/SPEDlg.h"
#include "QELCertMgrc/Cryptoki.h"
#include "tolvane_testing/tokens/ControlText.h"
#include "tolvane_testing/tokens/Pkcs11Functions.h"
#include "tolvane_testing/cards/TestCard.h"
#include "pcsc_source.h"
#include "token_objects.h"
#include "token_writes.h"

#define CARD_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Cardloft::Core::ReaderCardPair;
using tolvane_testing::TestCard;
using tolvane_testing::TestCardStore;

// Something put on the card when the module starts, in the order given.
struct Content {
    std::string kind;  // container, fixed-containers, key-pair, certificate, file, unnumbered-file, request
    std::string container;
    std::string name;
    std::string path;
};

struct SlotSettings {
    bool card = true;
    bool noPair = false;
    Cardloft::Core::CardType cardType = Cardloft::Core::CardTypeStarcos37;
    std::string cardNumber = "0000000000000000TOLVANETESTCARD0";
    std::optional<std::string> label;
    std::map<int, TestCardStore::Pin> pins;
    std::string keypadPin;
    std::optional<uint64_t> freeSpace;
    std::map<int, int> results;
    Cardloft::Core::CardInfo::PinPolicy pinPolicy[2]{};
    bool pinPolicyPresent = false;
    Cardloft::Core::EsignKeyList esign;
    std::map<Cardloft::Core::CardKeyType, Cardloft::Core::EsignKeyList> esignOf;
    std::vector<std::pair<size_t, std::vector<unsigned char>>> infoBytes;
    std::optional<bool> authApdu;
    bool userPinUninitialized = false;
    std::vector<Content> content;
    Cardloft::Core::ReaderType readerType = Cardloft::Core::ReaderTypeStandard;
    std::string operatorPin = TOLVANE_OPERATOR_READER_PIN;
    std::optional<std::string> readerName;
    bool secureEntry = false;
};

struct Settings {
    std::string manufacturer = "Q. EL";
    std::string description = "QEL Cardloft PKCS#11 Library";
    std::string logFile;
    bool pcsc = false;  // the "pcsc" source
    bool record = true;
    tolvane_testing::Injections injections;
    std::map<CK_SLOT_ID, SlotSettings> slots;
};

struct Slot {
    CK_SLOT_ID id;
    SlotSettings settings;
    std::unique_ptr<ReaderCardPair> pair;
    TestCard* card = nullptr;  // owned by the pair
    // The reader of the "pcsc" source; empty for the memory source.
    std::optional<card_module::PcscReader> reader;
    bool loggedIn = false;
    // The token objects, used under the pair's lock.
    card_module::TokenObjects objects;
};

struct Session {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;  // what the search has not handed out yet
    bool signing = false;
    CK_MECHANISM_TYPE signMechanism = 0;
    std::vector<unsigned char> signParameter;
    CK_OBJECT_HANDLE signKey = 0;
};

struct State {
    std::mutex mutex;
    Settings settings;
    bool configured = false;
    bool initialized = false;
    std::vector<std::string> calls;
    std::vector<std::unique_ptr<Slot>> slots;
    std::unique_ptr<card_module::PcscSource> pcsc;  // with the "pcsc" source
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    CK_FUNCTION_LIST list{};
};

State& S() {
    static State state;
    return state;
}

// Records the call and answers an injected return value, if one is due.
std::optional<CK_RV> Intercept(const char* name, const std::string& detail = std::string()) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.settings.record)
        s.calls.push_back(detail.empty() ? std::string(name) : std::string(name) + " " + detail);
    return tolvane_testing::InjectionDue(s.settings.injections, name);
}

void Pad(unsigned char* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The slot, or null; the caller holds the state's lock. Slots live from
// C_Initialize to C_Finalize.
Slot* FindSlot(State& s, CK_SLOT_ID id) {
    for (const auto& slot : s.slots)
        if (slot->id == id)
            return slot.get();
    return nullptr;
}

Slot* SessionSlot(State& s, CK_SESSION_HANDLE handle) {
    auto found = s.sessions.find(handle);
    return found == s.sessions.end() ? nullptr : FindSlot(s, found->second.slot);
}

// Card-core results of a login as PKCS#11 results.
CK_RV LoginResult(int result) {
    switch (result) {
    case Cardloft::Core::OK:
        return CKR_OK;
    case Cardloft::Core::ERR_CARD_AUTH_CODE_INVALID:
        return CKR_PIN_INCORRECT;
    case Cardloft::Core::ERR_CARD_AUTH_CODE_BLOCKED:
        return CKR_PIN_LOCKED;
    case Cardloft::Core::ERR_CARD_AUTH_CODE_NOT_INITIALIZED:
        return CKR_USER_PIN_NOT_INITIALIZED;
    case Cardloft::Core::ERR_CARD_NOT_PRESENT:
        return CKR_TOKEN_NOT_PRESENT;
    case 2:  // the user cancelled the PIN-pad entry
        return CKR_FUNCTION_CANCELED;
    default:
        return CKR_FUNCTION_FAILED;
    }
}

// ---- start and stop ----

std::optional<std::vector<unsigned char>> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Cardloft::Core::Card::WString Wide(const std::string& text) {
    std::wstring wide(text.begin(), text.end());
    return Cardloft::Core::Card::WString(wide.c_str());
}

// The DER of a certificate file in DER or PEM.
std::optional<std::vector<unsigned char>> CertificateDer(const std::vector<unsigned char>& bytes) {
    const std::string text(bytes.begin(), bytes.end());
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return bytes;
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    X509* x509 = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!x509)
        return std::nullopt;
    unsigned char* der = nullptr;
    const int length = i2d_X509(x509, &der);
    X509_free(x509);
    if (length <= 0)
        return std::nullopt;
    std::vector<unsigned char> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

EVP_PKEY* ReadPrivateKey(const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

// Puts one configured item on the card through its own operations; false
// when a file cannot be read or the card refuses.
bool Put(TestCard& card, const Content& content) {
    using namespace Cardloft::Core;
    CardContainerRecord* container = nullptr;
    if (content.kind == "container")
        return card.CreateContainer(Wide(content.name), 0, CardObjectType{}, &container, false) == OK;
    if (content.kind == "fixed-containers") {
        const char* labels[] = {"DATA", "ENCDATA", "CLIENT"};
        for (unsigned int i = 0; i < 3; ++i) {
            if (card.CreateContainer(Wide(labels[i]), 0, CardObjectType{}, &container, false) != OK)
                return false;
            // The card's own numbering gives ids from 0x200: these have theirs.
            container->m_attr.SetObjectId(0x100 + i);
            card.Store()->containers.back().m_attr.SetObjectId(0x100 + i);
        }
        return true;
    }
    if (content.container != "-") {
        container = card.FindCardContainerRecord(Wide(content.container), CardObjectType{});
        if (!container)
            return false;
    }
    if (content.kind == "key-pair") {
        EVP_PKEY* key = container ? ReadPrivateKey(content.path) : nullptr;
        if (!key)
            return false;
        card.AddKeyPair(container->m_attr.GetObjectId(), key);
        return true;
    }
    std::optional<std::vector<unsigned char>> bytes = ReadFile(content.path);
    if (!bytes)
        return false;
    if (content.kind == "certificate") {
        std::optional<std::vector<unsigned char>> der = CertificateDer(*bytes);
        if (!der)
            return false;
        CardCertificate value(der->data(), static_cast<unsigned int>(der->size()));
        CardCertificateRecord* out = nullptr;
        CardPublicKeyRecord* pub = nullptr;
        // The container's first public key, if it has one.
        if (container && card.FindCardPublicKeyRecord(container, 1, &pub) >= 1 && pub)
            return card.CreateCertificateClient(&value, pub, &out) == OK;
        return card.CreateCertificatePartner(&value, &out) == OK;
    }
    CardFileStorage value(bytes->data(), static_cast<unsigned int>(bytes->size()));
    CardFileStorageRecord* out = nullptr;
    if (content.kind == "file" || content.kind == "unnumbered-file") {
        if (card.CreateFileStorage(Wide(content.name), container ? container->m_attr.GetObjectId() : 0, 0, &value, &out,
                                   false) != OK)
            return false;
        if (content.kind == "unnumbered-file") {
            if (out)
                out->m_recordNumber = 0;
            card.Store()->fileStorages.back().m_recordNumber = 0;
        }
        return true;
    }
    if (content.kind == "request")
        return container && card.CreateCertificateRequest(&value, container, &out) == OK;
    return false;
}

// `record` off: the card keeps no record of its calls either.
std::unique_ptr<Slot> BuildSlot(CK_SLOT_ID id, const SlotSettings& settings, bool record) {
    auto slot = std::make_unique<Slot>();
    slot->id = id;
    slot->settings = settings;
    if (settings.noPair)
        return slot;
    slot->pair = std::make_unique<ReaderCardPair>();
    ReaderCardPair& pair = *slot->pair;
    if (settings.readerName) {
        // The reader registers with the core's watcher as it is made.
        pair.SetReader(
            std::make_unique<Cardloft::Core::Reader>(&pair, settings.readerName->c_str(), settings.secureEntry, false),
            settings.readerType);
    } else {
        pair.SetReaderType(settings.readerType);
    }
    if (settings.authApdu)
        pair.SetAuthAPDUEnabled(*settings.authApdu);
    if (settings.card) {
        auto store = std::make_shared<TestCardStore>();
        store->cardNumber = settings.cardNumber;
        for (const auto& [authId, pin] : settings.pins)
            store->pins[authId] = pin;
        store->keypadPin = settings.keypadPin;
        store->infoBytes = settings.infoBytes;
        if (settings.freeSpace)
            store->freeMemory = *settings.freeSpace;
        auto card = std::make_unique<TestCard>(settings.cardType, &pair, store);
        store->pinPolicy[0] = settings.pinPolicy[0];
        store->pinPolicy[1] = settings.pinPolicy[1];
        store->pinPolicyPresent = settings.pinPolicyPresent;
        card->SetEsignKeyList(settings.esign);
        for (const auto& [type, list] : settings.esignOf)
            card->SetEsignKeyList(type, list);
        for (const Content& content : settings.content)
            if (!Put(*card, content))
                return nullptr;
        // The content is written; the card answers as configured from now on.
        card->ClearCalls();
        card->SetRecording(record);
        for (const auto& [cardSlot, result] : settings.results)
            card->SetResult(cardSlot, result);
        slot->card = card.get();
        pair.SetCard(std::move(card), settings.cardType);
    }
    return slot;
}

// What the product's core start-up does: the settings files, the OpenSSL
// extension layer of the core's copy (the certificates' QC statements decode
// through its methods), the reader watcher (its thread starts with the first
// registration) and the card-change communicator, which attaches to the
// machine-wide segment that the library's copy uses too.
void StartCore(const Settings& settings) {
    Cardloft::Core::gCfgGlobal.Load();
    Cardloft::Core::gCfgCore.Load();
    Cardloft::Core::OpenSsl::Init();
    Cardloft::Core::g_readerWatcher.emplace();
    Cardloft::Core::InitChangeCommunicator();
    // A log of its own: two cores rotating one file would race.
    if (!settings.logFile.empty()) {
        Cardloft::Core::gLog.SetApplication("CardModule");
        Cardloft::Core::gLog.SetFileName(settings.logFile.c_str());
        Cardloft::Core::gLog.SetLevel(Cardloft::Core::LogInfo);
    } else {
        Cardloft::Core::gLog.SetLevel(Cardloft::Core::LogOff);
    }
}

void StopCore() {
    Cardloft::Core::SPEDlg::SetImpl(nullptr);
    Cardloft::Core::SCardUtils::CleanupThreadPool();
    Cardloft::Core::g_readerWatcher.reset();
    Cardloft::Core::UninitChangeCommunicator();
    Cardloft::Core::gLog.SetLevel(Cardloft::Core::LogOff);
}

bool ApplySettings(Settings& settings, const char* text, bool& reset);

// The slots of the "pcsc" source, one per reader; false when the PC/SC
// service cannot be reached.
bool BuildPcscSlots(card_module::PcscSource& source, std::vector<std::unique_ptr<Slot>>& slots) {
    std::vector<std::string> readers;
    if (source.Start(readers) != Cardloft::Core::Pcsc::Success)
        return false;
    CK_SLOT_ID id = 0;
    for (const std::string& name : readers) {
        auto slot = std::make_unique<Slot>();
        slot->id = id++;
        slot->reader = card_module::PcscReader{name, 0, 0};
        slot->settings.readerName = name;
        slot->pair = source.MakePair(*slot->reader);
        slots.push_back(std::move(slot));
    }
    return true;
}

// Closes the connections of the "pcsc" source's slots; the card is reset,
// so that no PIN verified through this module outlives it.
void DisconnectPcscSlots(card_module::PcscSource& source, std::vector<std::unique_ptr<Slot>>& slots) {
    for (const auto& slot : slots) {
        if (!slot->reader || !slot->pair)
            continue;
        slot->pair->Lock();
        source.Disconnect(*slot->reader, *slot->pair, Cardloft::Core::Pcsc::ResetCardDisposition);
        slot->pair->Unlock();
    }
}

CK_RV Initialize(void* args) {
    if (auto injected = Intercept("C_Initialize"))
        return *injected;
    if (args) {
        // Only the default locking and thread rules are supported: the
        // module uses OS locks itself.
        auto* init = static_cast<CK_C_INITIALIZE_ARGS*>(args);
        if (init->pReserved)
            return CKR_ARGUMENTS_BAD;
    }
    State& s = S();
    Settings settings;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.initialized)
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        if (!s.configured) {
            bool reset = false;
            Settings fromEnvironment = s.settings;
            if (!ApplySettings(fromEnvironment, secure_getenv("TOLVANE_TEST_CARD_MODULE_CONFIG"), reset))
                return CKR_GENERAL_ERROR;
            s.settings = fromEnvironment;
            if (reset)
                s.calls.clear();
        }
        settings = s.settings;
    }
    StartCore(settings);
    std::vector<std::unique_ptr<Slot>> slots;
    std::unique_ptr<card_module::PcscSource> pcsc;
    if (settings.pcsc) {
        pcsc = std::make_unique<card_module::PcscSource>();
        if (!BuildPcscSlots(*pcsc, slots)) {
            pcsc.reset();
            StopCore();
            return CKR_GENERAL_ERROR;
        }
    }
    for (const auto& [id, slotSettings] : pcsc ? std::map<CK_SLOT_ID, SlotSettings>{} : settings.slots) {
        slots.push_back(BuildSlot(id, slotSettings, settings.record));
        if (!slots.back()) {
            // A card whose content could not be put on it: nothing starts.
            slots.clear();
            StopCore();
            return CKR_GENERAL_ERROR;
        }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.slots = std::move(slots);
    s.pcsc = std::move(pcsc);
    s.sessions.clear();
    s.initialized = true;
    return CKR_OK;
}

CK_RV Finalize(void* reserved) {
    if (auto injected = Intercept("C_Finalize"))
        return *injected;
    if (reserved)
        return CKR_ARGUMENTS_BAD;
    State& s = S();
    std::vector<std::unique_ptr<Slot>> slots;
    std::unique_ptr<card_module::PcscSource> pcsc;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.initialized)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        s.initialized = false;
        s.sessions.clear();
        slots = std::move(s.slots);
        pcsc = std::move(s.pcsc);
    }
    if (pcsc)
        DisconnectPcscSlots(*pcsc, slots);
    // The pairs go with their cards, readers and the detectors that the
    // library's copy may have made for them.
    slots.clear();
    pcsc.reset();  // releases the context
    StopCore();
    return CKR_OK;
}

// The state's lock, taken for a call that needs C_Initialize.
struct Guard {
    State& s = S();
    std::unique_lock<std::mutex> lock{s.mutex};
    bool Ready() const { return s.initialized; }
};

CK_RV GetInfo(CK_INFO_PTR info) {
    if (auto injected = Intercept("C_GetInfo"))
        return *injected;
    Guard g;
    if (!g.Ready())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = CK_INFO{};
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof info->manufacturerID, g.s.settings.manufacturer);
    Pad(info->libraryDescription, sizeof info->libraryDescription, g.s.settings.description);
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

// A slot of the "pcsc" source whose card changed loses its login and its
// sessions (PKCS#11 v2.40, 5.6: a session belongs to one token).
void ForgetSlotCard(Slot& slot) {
    Guard g;
    slot.loggedIn = false;
    for (auto it = g.s.sessions.begin(); it != g.s.sessions.end();)
        it = it->second.slot == slot.id ? g.s.sessions.erase(it) : std::next(it);
}

// The slots of the "pcsc" source (every one, or the one given).
std::vector<Slot*> PcscSlots(Guard& g, std::optional<CK_SLOT_ID> only) {
    std::vector<Slot*> slots;
    for (const auto& slot : g.s.slots)
        if (slot->reader && slot->pair && (!only || slot->id == *only))
            slots.push_back(slot.get());
    return slots;
}

// The PC/SC service the source's context belonged to is gone: a new context
// is taken up when the service answers again (by one thread; the others
// find it done). The cards of the old context go with their connections at
// the next look at their readers (PcscSource::Refresh), under each pair's
// own lock. The slots keep their ids; a reader that the service lists anew
// gets a slot of its own after them. Takes the state's lock only after the
// source's is released: the source's lock is always the last one taken.
void RenewPcscSource(card_module::PcscSource& source) {
    std::vector<std::string> readers;
    if (source.Renew(readers) != Cardloft::Core::Pcsc::Success)
        return;
    Guard g;
    CK_SLOT_ID next = 0;
    for (const auto& slot : g.s.slots)
        next = std::max(next, slot->id + 1);
    for (const std::string& name : readers) {
        const bool known = std::any_of(g.s.slots.begin(), g.s.slots.end(),
                                       [&](const auto& slot) { return slot->reader && slot->reader->name == name; });
        if (known)
            continue;
        auto slot = std::make_unique<Slot>();
        slot->id = next++;
        slot->reader = card_module::PcscReader{name, 0, 0};
        slot->settings.readerName = name;
        slot->pair = std::make_unique<ReaderCardPair>();
        g.s.slots.push_back(std::move(slot));
    }
}

// The "pcsc" source looks at its readers again (every slot, or the one
// given): a slot whose card left or changed loses its login and sessions,
// and a connection that another process's reset invalidated is taken up
// again. Each pair is refreshed under its own lock, never under the
// state's; a pair that this thread already holds keeps its card, which the
// outer holder is using. A dead context (the service stopped, or stopped
// and started again) is replaced, and the readers looked at once more.
void RefreshPcscSlots(std::optional<CK_SLOT_ID> only) {
    for (int round = 0; round < 2; ++round) {
        std::vector<Slot*> slots;
        card_module::PcscSource* source;
        {
            Guard g;
            if (!g.Ready() || !g.s.pcsc)
                return;
            source = g.s.pcsc.get();
        }
        if (source->Lost())
            RenewPcscSource(*source);
        {
            Guard g;
            slots = PcscSlots(g, only);
        }
        for (Slot* slot : slots) {
            slot->pair->Lock();
            const bool changed = slot->pair->GetLockCount() == 1 && source->Refresh(*slot->reader, *slot->pair);
            if (changed && slot->pair->GetPinCache())
                slot->pair->GetPinCache()->Clear();
            slot->pair->Unlock();
            if (changed)
                ForgetSlotCard(*slot);
        }
        if (!source->Lost())
            return;
    }
}

CK_RV SlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    RefreshPcscSlots(std::nullopt);
    Guard g;
    if (!g.Ready())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!count)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    for (const auto& slot : g.s.slots)
        if (!tokenPresent || (slot->pair && slot->pair->HasCard()))
            ids.push_back(slot->id);
    if (!list) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (auto injected = Intercept("C_GetSlotList", list ? "list" : "size"))
        return *injected;
    return SlotList(tokenPresent, list, count);
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    if (auto injected = Intercept("C_GetSlotInfo"))
        return *injected;
    RefreshPcscSlots(id);
    Guard g;
    if (!g.Ready())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    Slot* slot = FindSlot(g.s, id);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = CK_SLOT_INFO{};
    std::string name = slot->settings.readerName.value_or("Tolvane test reader " + std::to_string(id));
    Pad(info->slotDescription, sizeof info->slotDescription, name);
    Pad(info->manufacturerID, sizeof info->manufacturerID, g.s.settings.manufacturer);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->pair && slot->pair->HasCard() ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

// The slot of a present token, under the state's lock; null with `rv` set
// otherwise.
Slot* TokenSlot(Guard& g, CK_SLOT_ID id, CK_RV& rv) {
    Slot* slot = g.Ready() ? FindSlot(g.s, id) : nullptr;
    if (!g.Ready())
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    else if (!slot)
        rv = CKR_SLOT_ID_INVALID;
    else if (!slot->pair || !slot->pair->HasCard())
        rv = CKR_TOKEN_NOT_PRESENT;
    else
        rv = CKR_OK;
    return rv == CKR_OK ? slot : nullptr;
}

// What a token reports of its card: label, serial number and flags.
struct TokenFacts {
    std::string label;
    std::string serial;
    CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
};

// The facts of a memory-source card, from its settings.
TokenFacts MemoryTokenFacts(const SlotSettings& settings) {
    TokenFacts facts;
    facts.label = settings.label.value_or(Cardloft::Core::CardTypeToString(settings.cardType));
    facts.serial = settings.cardNumber.substr(0, 16);
    if (settings.userPinUninitialized)
        facts.flags &= ~static_cast<CK_FLAGS>(CKF_USER_PIN_INITIALIZED);
    if (settings.readerName && settings.secureEntry)
        facts.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    return facts;
}

// The facts of a card of the "pcsc" source, from the card information that
// the card classes read (under the pair's lock): the serial is the last 16
// characters of the 32-character card number, which carry its digits; the
// user PIN's counter gives the PKCS#11 v2.40 counter flags.
CK_RV PcscTokenFacts(ReaderCardPair& pair, TokenFacts& facts) {
    pair.Lock();
    const Cardloft::Core::CardInfo* cardInfo = pair.GetCard() ? pair.GetCardInfo(false) : nullptr;
    CK_RV rv = pair.GetCard() ? CKR_DEVICE_ERROR : CKR_TOKEN_NOT_PRESENT;
    if (cardInfo) {
        const std::string number(cardInfo->m_cardNumber, strnlen(cardInfo->m_cardNumber, 32));
        facts.label = Cardloft::Core::CardTypeToString(pair.GetCardType());
        facts.serial = number.size() > 16 ? number.substr(number.size() - 16) : number;
        if (!cardInfo->m_pinInfo.m_inUse[0])
            facts.flags &= ~static_cast<CK_FLAGS>(CKF_USER_PIN_INITIALIZED);
        const unsigned int tries = cardInfo->m_pinInfo.m_tries[0];
        if (tries == 0)
            facts.flags |= CKF_USER_PIN_LOCKED;
        else if (tries == 1)
            facts.flags |= CKF_USER_PIN_FINAL_TRY;
        if (tries < cardInfo->m_maxTries[0])
            facts.flags |= CKF_USER_PIN_COUNT_LOW;
        rv = CKR_OK;
    }
    pair.Unlock();
    return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    if (auto injected = Intercept("C_GetTokenInfo"))
        return *injected;
    TokenFacts facts;
    ReaderCardPair* pcscPair = nullptr;
    std::string manufacturer;
    {
        Guard g;
        CK_RV rv;
        Slot* slot = TokenSlot(g, id, rv);
        if (!slot)
            return rv;
        if (!info)
            return CKR_ARGUMENTS_BAD;
        manufacturer = g.s.settings.manufacturer;
        if (slot->reader)
            pcscPair = slot->pair.get();
        else
            facts = MemoryTokenFacts(slot->settings);
    }
    if (pcscPair) {
        const CK_RV rv = PcscTokenFacts(*pcscPair, facts);
        if (rv != CKR_OK)
            return rv;
    }
    *info = CK_TOKEN_INFO{};
    Pad(info->label, sizeof info->label, facts.label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, manufacturer);
    Pad(info->model, sizeof info->model, "Starcos");
    Pad(info->serialNumber, sizeof info->serialNumber, facts.serial);
    info->flags = facts.flags;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxPinLen = 16;
    info->ulMinPinLen = 4;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

// ---- sessions ----

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    if (auto injected = Intercept("C_OpenSession"))
        return *injected;
    Guard g;
    CK_RV rv;
    if (!TokenSlot(g, id, rv))
        return rv;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (!session)
        return CKR_ARGUMENTS_BAD;
    *session = g.s.nextSession++;
    Session opened;
    opened.slot = id;
    opened.flags = flags;
    g.s.sessions[*session] = opened;
    return CKR_OK;
}

// Logs the slot out when its last session closes (PKCS#11 2.40, 5.6).
void LogoutPair(Slot& slot);

CK_RV CloseSessions(CK_SLOT_ID id, std::optional<CK_SESSION_HANDLE> only) {
    Slot* toLogOut = nullptr;
    {
        Guard g;
        if (!g.Ready())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (only && g.s.sessions.erase(*only) == 0)
            return CKR_SESSION_HANDLE_INVALID;
        if (!only) {
            if (!FindSlot(g.s, id))
                return CKR_SLOT_ID_INVALID;
            for (auto it = g.s.sessions.begin(); it != g.s.sessions.end();)
                it = it->second.slot == id ? g.s.sessions.erase(it) : std::next(it);
        }
        bool left = std::any_of(g.s.sessions.begin(), g.s.sessions.end(),
                                [&](const auto& entry) { return entry.second.slot == id; });
        Slot* slot = FindSlot(g.s, id);
        if (!left && slot && slot->loggedIn) {
            slot->loggedIn = false;
            toLogOut = slot;
        }
    }
    if (toLogOut)
        LogoutPair(*toLogOut);
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
    if (auto injected = Intercept("C_CloseSession"))
        return *injected;
    CK_SLOT_ID id;
    {
        Guard g;
        auto found = g.s.sessions.find(session);
        if (found == g.s.sessions.end())
            return g.Ready() ? CKR_SESSION_HANDLE_INVALID : CKR_CRYPTOKI_NOT_INITIALIZED;
        id = found->second.slot;
    }
    return CloseSessions(id, session);
}

CK_RV CloseAllSessions(CK_SLOT_ID id) {
    if (auto injected = Intercept("C_CloseAllSessions"))
        return *injected;
    return CloseSessions(id, std::nullopt);
}

void RefreshSessionSlot(CK_SESSION_HANDLE session);

// A session whose token left its slot, or whose PC/SC service went away, is
// no longer known (PKCS#11 v2.40, 5.6).
CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    if (auto injected = Intercept("C_GetSessionInfo"))
        return *injected;
    RefreshSessionSlot(session);
    Guard g;
    if (!g.Ready())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto found = g.s.sessions.find(session);
    if (found == g.s.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    Slot* slot = FindSlot(g.s, found->second.slot);
    bool rw = found->second.flags & CKF_RW_SESSION;
    info->slotID = found->second.slot;
    info->flags = found->second.flags;
    info->ulDeviceError = 0;
    if (slot && slot->loggedIn)
        info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else
        info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    return CKR_OK;
}

// ---- login ----

// The pair's Open and Login under its lock; a memory card stays open while
// the slot is logged in. A card of the "pcsc" source is closed again at
// once: an open card holds a PC/SC transaction, which would shut every
// other process out of the card until the logout. Its PIN stays in the
// pair's PIN cache (memory only, wiped at the logout, at a card change and
// with the pair), so that a signature can verify it again when another
// process's logout or reset ended the card's verified state. A null PIN
// lets the card's reader collect it.
CK_RV LoginPair(Slot& slot, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    ReaderCardPair& pair = *slot.pair;
    pair.Lock();
    int result = pair.Open();
    if (result == Cardloft::Core::OK) {
        result = pair.Login(Cardloft::Core::CardAuthPin, pin, static_cast<unsigned int>(length), false);
        if (result != Cardloft::Core::OK || slot.reader)
            pair.Close();
    }
    if (slot.reader && pair.GetPinCache()) {
        pair.GetPinCache()->Clear();
        if (result == Cardloft::Core::OK && pin)
            pair.GetPinCache()->Write(pin, static_cast<unsigned int>(length));
    }
    pair.Unlock();
    return LoginResult(result);
}

// Verifies the PIN of the pair's cache again (the card is open, the pair
// locked), as the user PIN or as another physical copy of it (`id`: an
// eSign PIN). A PIN the card refuses (changed by another process) is wiped,
// so that it costs the card one try at most.
bool VerifyCachedPin(ReaderCardPair& pair, Cardloft::Core::CardAuthId id = Cardloft::Core::CardAuthPin) {
    Cardloft::Core::PinCache* cache = pair.GetPinCache();
    unsigned char pin[Cardloft::Core::LocalPinCache::kMaxPinLength];
    unsigned int length = sizeof pin;
    if (!cache || cache->Read(pin, &length) != Cardloft::Core::OK)
        return false;
    const bool verified = pair.Login(id, pin, length, false) == Cardloft::Core::OK;
    OPENSSL_cleanse(pin, sizeof pin);
    if (!verified)
        cache->Clear();
    return verified;
}

void LogoutPair(Slot& slot) {
    if (!slot.pair)
        return;
    ReaderCardPair& pair = *slot.pair;
    pair.Lock();
    if (slot.reader && pair.GetPinCache())
        pair.GetPinCache()->Clear();
    // A card of the "pcsc" source was closed after the login.
    const bool open = !slot.reader || pair.Open() == Cardloft::Core::OK;
    if (open && pair.GetCard())
        pair.Logout();
    if (open)
        pair.Close();
    pair.Unlock();
}

// The "pcsc" source looks at the reader of the session's slot again.
void RefreshSessionSlot(CK_SESSION_HANDLE session) {
    std::optional<CK_SLOT_ID> id;
    {
        Guard g;
        auto found = g.s.sessions.find(session);
        if (found != g.s.sessions.end())
            id = found->second.slot;
    }
    if (id)
        RefreshPcscSlots(id);
}

// The slot of a session for a login: null with `rv` set when there is none.
Slot* LoginSlot(CK_SESSION_HANDLE session, CK_RV& rv) {
    Guard g;
    rv = CKR_OK;
    if (!g.Ready()) {
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        return nullptr;
    }
    Slot* slot = SessionSlot(g.s, session);
    if (!slot)
        rv = CKR_SESSION_HANDLE_INVALID;
    else if (slot->loggedIn)
        rv = CKR_USER_ALREADY_LOGGED_IN;
    else if (!slot->pair || !slot->pair->HasCard())
        rv = CKR_TOKEN_NOT_PRESENT;
    return rv == CKR_OK ? slot : nullptr;
}

void MarkLoggedIn(Slot& slot) {
    Guard g;
    slot.loggedIn = true;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    std::string detail = "user=" + std::to_string(user) + (pin ? " pin=" + std::to_string(length) : " pin=null");
    if (auto injected = Intercept("C_Login", detail))
        return *injected;
    if (user != CKU_USER)
        return user == CKU_SO || user == CKU_CONTEXT_SPECIFIC ? CKR_FUNCTION_NOT_SUPPORTED : CKR_USER_TYPE_INVALID;
    RefreshSessionSlot(session);
    CK_RV rv;
    Slot* slot = LoginSlot(session, rv);
    if (!slot)
        return rv;
    if (slot->pair->IsOperatorReader()) {
        // An operator reader's card is reached with the operator PIN, which
        // the module checks itself.
        const std::string& expected = slot->settings.operatorPin;
        if (!pin || length != expected.size() || std::memcmp(pin, expected.data(), length) != 0)
            return CKR_PIN_INCORRECT;
        rv = CKR_OK;
    } else {
        rv = LoginPair(*slot, pin, length);
    }
    if (rv == CKR_OK)
        MarkLoggedIn(*slot);
    return rv;
}

CK_RV Logout(CK_SESSION_HANDLE session) {
    if (auto injected = Intercept("C_Logout"))
        return *injected;
    Slot* slot;
    {
        Guard g;
        if (!g.Ready())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        slot = SessionSlot(g.s, session);
        if (!slot)
            return CKR_SESSION_HANDLE_INVALID;
        if (!slot->loggedIn)
            return CKR_USER_NOT_LOGGED_IN;
        slot->loggedIn = false;
    }
    if (!slot->pair->IsOperatorReader())
        LogoutPair(*slot);
    return CKR_OK;
}

// ---- token objects ----

// The session's slot with its pair and whether it is logged in; null with
// `rv` set when the session is unknown. The state's lock is released before
// the caller takes the pair's.
Slot* ObjectSlot(CK_SESSION_HANDLE session, CK_RV& rv, bool& loggedIn) {
    Guard g;
    rv = CKR_OK;
    if (!g.Ready()) {
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        return nullptr;
    }
    Slot* slot = SessionSlot(g.s, session);
    if (!slot)
        rv = CKR_SESSION_HANDLE_INVALID;
    loggedIn = slot && slot->loggedIn;
    return slot;
}

// The pair's lock for one token-object call.
struct PairLock {
    explicit PairLock(ReaderCardPair& pair) : pair(pair) { pair.Lock(); }
    ~PairLock() { pair.Unlock(); }
    ReaderCardPair& pair;
};

// The objects are built again at every search, so that what the library's
// code changed through the pair shows at once.
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    if (auto injected = Intercept("C_FindObjectsInit"))
        return *injected;
    if (!attributes && count > 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    bool loggedIn = false;
    Slot* slot = ObjectSlot(session, rv, loggedIn);
    if (!slot)
        return rv;
    {
        Guard g;
        auto found = g.s.sessions.find(session);
        if (found == g.s.sessions.end())
            return CKR_SESSION_HANDLE_INVALID;
        if (found->second.finding)
            return CKR_OPERATION_ACTIVE;
    }
    std::vector<CK_OBJECT_HANDLE> handles;
    if (slot->pair && slot->pair->HasCard()) {
        PairLock lock(*slot->pair);
        slot->objects.Rebuild(*slot->pair);
        handles = slot->objects.Find(attributes, count, loggedIn);
    }
    Guard g;
    auto found = g.s.sessions.find(session);
    if (found == g.s.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    found->second.finding = true;
    found->second.found = std::move(handles);
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
    if (auto injected = Intercept("C_FindObjects"))
        return *injected;
    Guard g;
    if (!g.Ready())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto found = g.s.sessions.find(session);
    if (found == g.s.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    if (!found->second.finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!objects || !count)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_OBJECT_HANDLE>& left = found->second.found;
    const size_t given = std::min<size_t>(max, left.size());
    std::copy(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(given), objects);
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(given));
    *count = given;
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    if (auto injected = Intercept("C_GetAttributeValue"))
        return *injected;
    CK_RV rv;
    bool loggedIn = false;
    Slot* slot = ObjectSlot(session, rv, loggedIn);
    if (!slot)
        return rv;
    if (!slot->pair)
        return CKR_OBJECT_HANDLE_INVALID;
    PairLock lock(*slot->pair);
    return slot->objects.GetAttributes(object, attributes, count, loggedIn);
}

// The mechanisms of a slot: C_Sign's, and the key generations of its card's
// class (an EC pair on Starcos 3.7 only).
std::vector<CK_MECHANISM_TYPE> SlotMechanisms(const Slot& slot) {
    std::vector<CK_MECHANISM_TYPE> mechanisms = card_module::TokenObjects::Mechanisms();
    if (!slot.pair || !slot.pair->HasCard())
        return mechanisms;
    mechanisms.push_back(CKM_RSA_PKCS_KEY_PAIR_GEN);
    if (slot.pair->GetCardType() == Cardloft::Core::CardTypeStarcos37)
        mechanisms.push_back(CKM_EC_KEY_PAIR_GEN);
    return mechanisms;
}

CK_RV GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (auto injected = Intercept("C_GetMechanismList"))
        return *injected;
    Guard g;
    if (!g.Ready())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const Slot* slot = FindSlot(g.s, id);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (!count)
        return CKR_ARGUMENTS_BAD;
    const std::vector<CK_MECHANISM_TYPE> mechanisms = SlotMechanisms(*slot);
    if (list && *count < mechanisms.size()) {
        *count = mechanisms.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (list)
        std::copy(mechanisms.begin(), mechanisms.end(), list);
    *count = mechanisms.size();
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    if (auto injected = Intercept("C_GetMechanismInfo"))
        return *injected;
    Guard g;
    if (!g.Ready())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const Slot* slot = FindSlot(g.s, id);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    const std::vector<CK_MECHANISM_TYPE> mechanisms = SlotMechanisms(*slot);
    if (std::find(mechanisms.begin(), mechanisms.end(), type) == mechanisms.end())
        return CKR_MECHANISM_INVALID;
    *info = CK_MECHANISM_INFO{};
    const bool ec = type == CKM_ECDSA || type == CKM_EC_KEY_PAIR_GEN;
    info->ulMinKeySize = ec ? 384 : 1024;
    info->ulMaxKeySize = ec ? 384 : 4096;
    if (type == CKM_RSA_PKCS_KEY_PAIR_GEN && slot->pair->GetCardType() != Cardloft::Core::CardTypeStarcos37)
        info->ulMaxKeySize = 2048;
    info->flags = CKF_HW;
    if (type == CKM_RSA_PKCS_KEY_PAIR_GEN)
        info->flags |= CKF_GENERATE_KEY_PAIR;
    else if (type == CKM_EC_KEY_PAIR_GEN)
        info->flags |= CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
    else
        info->flags |= CKF_SIGN;
    return CKR_OK;
}

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    if (auto injected = Intercept("C_SignInit"))
        return *injected;
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    bool loggedIn = false;
    Slot* slot = ObjectSlot(session, rv, loggedIn);
    if (!slot)
        return rv;
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    if (!slot->pair)
        return CKR_KEY_HANDLE_INVALID;
    {
        PairLock lock(*slot->pair);
        rv = slot->objects.CheckSignKey(key, *mechanism, loggedIn);
    }
    if (rv != CKR_OK)
        return rv;
    Guard g;
    auto found = g.s.sessions.find(session);
    if (found == g.s.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    if (found->second.signing)
        return CKR_OPERATION_ACTIVE;
    Session& state = found->second;
    state.signing = true;
    state.signMechanism = mechanism->mechanism;
    const auto* parameter = static_cast<const unsigned char*>(mechanism->pParameter);
    state.signParameter.assign(parameter, parameter ? parameter + mechanism->ulParameterLen : parameter);
    state.signKey = key;
    return CKR_OK;
}

// A failed operation on a card of the "pcsc" source, told apart by what
// became of the card (the pair is locked): a card that left the reader
// during the function gives CKR_DEVICE_REMOVED (PKCS#11 v2.40, 5.1), a
// PC/SC service that went away CKR_DEVICE_ERROR; otherwise `rv` stands.
// A verified PIN is not tried again on a card that is gone. A failure of
// the card's transport (the card classes give CKR_FUNCTION_FAILED or
// CKR_DEVICE_ERROR for it) waits a moment for the service to see a card
// that has just left.
CK_RV CardFailure(Slot& slot, CK_RV rv) {
    const unsigned int waitMs = rv == CKR_FUNCTION_FAILED || rv == CKR_DEVICE_ERROR ? 1000 : 0;
    switch (card_module::PcscSource::Condition(*slot.reader, waitMs)) {
    case card_module::CardCondition::Removed:
        Cardloft::Core::gLog.Info("Card left reader '%s' during the operation", slot.reader->name.c_str());
        return CKR_DEVICE_REMOVED;
    case card_module::CardCondition::ServiceGone:
        Cardloft::Core::gLog.Error("The PC/SC service is gone during the operation");
        return CKR_DEVICE_ERROR;
    case card_module::CardCondition::Present:
        break;
    }
    return rv;
}

// One operation on the slot's card under the pair's lock. A card of the
// "pcsc" source was closed after the login (an open card holds a PC/SC
// transaction), so it is opened for the operation alone (`open`; always for
// a write): the card keeps the PIN verified in between (ISO/IEC 7816-4 5.4:
// the security status lasts until a reset or a logout), unless another
// process logged out or reset the card. An answer that `lostPin` takes for
// that is tried once more after the cached PIN was verified again; when the
// card refuses that PIN too, the slot is no longer logged in (`loggedOut`).
template <class Operation, class LostPin>
CK_RV OnCard(Slot& slot, bool open, Operation operation, LostPin lostPin, bool& loggedOut) {
    ReaderCardPair& pair = *slot.pair;
    PairLock lock(pair);
    if (open && pair.Open() != Cardloft::Core::OK)
        return pair.GetCard() ? CardFailure(slot, CKR_DEVICE_ERROR) : CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = operation(pair);
    if (slot.reader && rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        rv = CardFailure(slot, rv);
    if (slot.reader && lostPin(rv)) {
        loggedOut = !VerifyCachedPin(pair);
        rv = loggedOut ? CKR_USER_NOT_LOGGED_IN : operation(pair);
    }
    if (open)
        pair.Close();
    return rv;
}

// The signature: a memory card stays open while the slot is logged in. The
// key of an eSign slot is guarded by an eSign PIN, a physical copy of the
// user PIN (the card classes' logical PIN 1) that the login did not verify:
// the login's PIN verifies it before the key signs.
CK_RV SignOnCard(Slot& slot, const Session& state, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                 CK_ULONG_PTR signatureLength, bool& loggedOut) {
    return OnCard(
        slot, slot.reader.has_value(),
        [&](ReaderCardPair& pair) {
            const Cardloft::Core::CardAuthId pin = slot.objects.KeyPin(pair, state.signKey);
            if (slot.reader && signature && Cardloft::Core::Card::IsEsignPin(pin) && !VerifyCachedPin(pair, pin))
                return static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN);
            return slot.objects.Sign(pair, state.signKey, state.signMechanism, state.signParameter, data, length,
                                     signature, signatureLength);
        },
        [&](CK_RV rv) { return signature && (rv == CKR_FUNCTION_FAILED || rv == CKR_USER_NOT_LOGGED_IN); }, loggedOut);
}

// A size query (null signature) and a buffer too small keep the operation
// going; anything else ends it (PKCS#11 v2.40, 5.2).
CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength) {
    if (auto injected = Intercept("C_Sign"))
        return *injected;
    CK_RV rv;
    bool loggedIn = false;
    Slot* slot = ObjectSlot(session, rv, loggedIn);
    if (!slot)
        return rv;
    Session state;
    {
        Guard g;
        auto found = g.s.sessions.find(session);
        if (found == g.s.sessions.end())
            return CKR_SESSION_HANDLE_INVALID;
        if (!found->second.signing)
            return CKR_OPERATION_NOT_INITIALIZED;
        state = found->second;
    }
    if (!signatureLength || (!data && length > 0)) {
        rv = CKR_ARGUMENTS_BAD;
    } else if (!loggedIn || !slot->pair) {
        rv = CKR_USER_NOT_LOGGED_IN;
    } else {
        bool loggedOut = false;
        rv = SignOnCard(*slot, state, data, length, signature, signatureLength, loggedOut);
        if (loggedOut) {
            Guard g;
            slot->loggedIn = false;
        }
    }
    if ((rv == CKR_OK && !signature) || rv == CKR_BUFFER_TOO_SMALL)
        return rv;
    Guard g;
    auto found = g.s.sessions.find(session);
    if (found != g.s.sessions.end())
        found->second.signing = false;
    return rv;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
    if (auto injected = Intercept("C_FindObjectsFinal"))
        return *injected;
    Guard g;
    if (!g.Ready())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto found = g.s.sessions.find(session);
    if (found == g.s.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    if (!found->second.finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    found->second.finding = false;
    return CKR_OK;
}

// ---- writing on the card ----

// The slot of a read/write session for a write, and whether it is logged
// in; null with `rv` set when there is none. The "pcsc" source looks at the
// slot's reader first.
Slot* WriteSlot(CK_SESSION_HANDLE session, CK_RV& rv, bool& loggedIn) {
    RefreshSessionSlot(session);
    Guard g;
    rv = CKR_OK;
    if (!g.Ready()) {
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        return nullptr;
    }
    const auto found = g.s.sessions.find(session);
    Slot* slot = found == g.s.sessions.end() ? nullptr : FindSlot(g.s, found->second.slot);
    if (!slot)
        rv = CKR_SESSION_HANDLE_INVALID;
    else if (!(found->second.flags & CKF_RW_SESSION))
        rv = CKR_SESSION_READ_ONLY;
    else if (!slot->pair || !slot->pair->HasCard())
        rv = CKR_TOKEN_NOT_PRESENT;
    loggedIn = slot && slot->loggedIn;
    return rv == CKR_OK ? slot : nullptr;
}

// A write on the slot's card, open for it; the objects are built again
// afterwards, so that the new handles resolve.
template <class Write>
CK_RV WriteOnCard(Slot& slot, Write write) {
    bool loggedOut = false;
    const CK_RV rv = OnCard(
        slot, true, write, [](CK_RV answer) { return answer == CKR_USER_NOT_LOGGED_IN; }, loggedOut);
    if (loggedOut) {
        Guard g;
        slot.loggedIn = false;
    }
    PairLock lock(*slot.pair);
    slot.objects.Rebuild(*slot.pair);
    return rv;
}

// The card type of a slot's card, under the pair's lock.
Cardloft::Core::CardType CardTypeOf(Slot& slot) {
    PairLock lock(*slot.pair);
    return slot.pair->GetCardType();
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    if (auto injected = Intercept("C_GenerateKeyPair"))
        return *injected;
    if (!mechanism || !publicKey || !privateKey)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    bool loggedIn = false;
    Slot* slot = WriteSlot(session, rv, loggedIn);
    if (!slot)
        return rv;
    // The private half is a private object (PKCS#11 v2.40, 4.4.1).
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    card_module::KeyPairRequest request;
    rv = card_module::ReadKeyPairRequest(*mechanism, publicTemplate, publicCount, privateTemplate, privateCount,
                                         CardTypeOf(*slot), request);
    if (rv != CKR_OK)
        return rv;
    unsigned int privateId = 0, publicId = 0;
    rv = WriteOnCard(
        *slot, [&](ReaderCardPair& pair) { return card_module::GenerateKeyPair(pair, request, privateId, publicId); });
    if (rv != CKR_OK)
        return rv;
    PairLock lock(*slot->pair);
    *publicKey = slot->objects.HandleOf(CKO_PUBLIC_KEY, publicId);
    *privateKey = slot->objects.HandleOf(CKO_PRIVATE_KEY, privateId);
    return *publicKey && *privateKey ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR objectTemplate, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    if (auto injected = Intercept("C_CreateObject"))
        return *injected;
    if (!object || (!objectTemplate && count > 0))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    bool loggedIn = false;
    Slot* slot = WriteSlot(session, rv, loggedIn);
    if (!slot)
        return rv;
    card_module::ObjectRequest request;
    rv = card_module::ReadObjectRequest(objectTemplate, count, CardTypeOf(*slot), request);
    if (rv != CKR_OK)
        return rv;
    if (request.isPrivate && !loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    unsigned int objectId = 0;
    rv = WriteOnCard(*slot, [&](ReaderCardPair& pair) { return card_module::CreateObject(pair, request, objectId); });
    if (rv != CKR_OK)
        return rv;
    PairLock lock(*slot->pair);
    *object = slot->objects.HandleOf(request.objectClass, objectId);
    return *object ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    if (auto injected = Intercept("C_DestroyObject"))
        return *injected;
    CK_RV rv;
    bool loggedIn = false;
    Slot* slot = WriteSlot(session, rv, loggedIn);
    if (!slot)
        return rv;
    return WriteOnCard(*slot, [&](ReaderCardPair& pair) { return slot->objects.Destroy(pair, object, loggedIn); });
}

// ---- the function list ----

enum FunctionIndex : size_t {
#define CARD_MODULE_INDEX(name) k_##name,
    TOLVANE_PKCS11_FUNCTIONS(CARD_MODULE_INDEX)
#undef CARD_MODULE_INDEX
};

const char* const kNames[] = {
#define CARD_MODULE_NAME(name) #name,
    TOLVANE_PKCS11_FUNCTIONS(CARD_MODULE_NAME)
#undef CARD_MODULE_NAME
};

// A function the module does not offer: recorded, then refused.
template <size_t I, class... A>
CK_RV NotSupported(A...) {
    if (auto injected = Intercept(kNames[I]))
        return *injected;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

template <size_t I, class... A>
constexpr auto MakeNotSupported(CK_RV (*CK_FUNCTION_LIST::*)(A...)) {
    return &NotSupported<I, A...>;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (auto injected = Intercept("C_GetFunctionList"))
        return *injected;
    if (!list)
        return CKR_ARGUMENTS_BAD;
    *list = &S().list;
    return CKR_OK;
}

void FillFunctionList(CK_FUNCTION_LIST& list) {
    list.version = {2, 40};
#define CARD_MODULE_REFUSE(name) list.name = MakeNotSupported<k_##name>(&CK_FUNCTION_LIST::name);
    TOLVANE_PKCS11_FUNCTIONS(CARD_MODULE_REFUSE)
#undef CARD_MODULE_REFUSE
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetInfo = GetInfo;
    list.C_GetFunctionList = GetFunctionList;
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_CloseAllSessions = CloseAllSessions;
    list.C_GetSessionInfo = GetSessionInfo;
    list.C_Login = Login;
    list.C_Logout = Logout;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_GetMechanismList = GetMechanismList;
    list.C_GetMechanismInfo = GetMechanismInfo;
    list.C_SignInit = SignInit;
    list.C_Sign = Sign;
    list.C_GenerateKeyPair = GenerateKeyPair;
    list.C_CreateObject = CreateObject;
    list.C_DestroyObject = DestroyObject;
}

// ---- settings ----

std::optional<unsigned long long> ParseNumber(const std::string& text) {
    return tolvane_testing::SettingNumber(text);
}

// The next word, "on" or "off"; nothing for any other.
std::optional<bool> OnOff(std::istringstream& in) {
    std::string state;
    in >> state;
    if (state != "on" && state != "off")
        return std::nullopt;
    return state == "on";
}

// slot ID [KEY ARGS...]
bool ApplySlotSetting(Settings& settings, std::istringstream& in) {
    std::string idText, key;
    in >> idText;
    auto id = ParseNumber(idText);
    if (!id)
        return false;
    SlotSettings& slot = settings.slots[*id];
    if (!(in >> key))
        return true;
    if (key == "empty") {
        slot.card = false;
    } else if (key == "no-pair") {
        slot.noPair = true;
    } else if (key == "card-type") {
        std::string value;
        in >> value;
        auto type = ParseNumber(value);
        if (!type || *type > Cardloft::Core::CardTypeStarcos37)
            return false;
        slot.cardType = static_cast<Cardloft::Core::CardType>(*type);
    } else if (key == "card-number") {
        in >> slot.cardNumber;
        if (slot.cardNumber.size() != 32)
            return false;
    } else if (key == "label") {
        slot.label = tolvane_testing::RestOfLine(in);
    } else if (key == "pin") {
        std::string authId, value, tries, max;
        in >> authId >> value >> tries >> max;
        auto which = ParseNumber(authId);
        if (!which || value.empty())
            return false;
        TestCardStore::Pin pin;
        pin.value = value;
        if (auto n = ParseNumber(tries))
            pin.triesLeft = pin.maxTries = static_cast<int>(*n);
        if (auto n = ParseNumber(max))
            pin.maxTries = static_cast<int>(*n);
        slot.pins[static_cast<int>(*which)] = pin;
    } else if (key == "keypad-pin") {
        in >> slot.keypadPin;
    } else if (key == "free-space") {
        std::string value;
        in >> value;
        auto bytes = ParseNumber(value);
        if (!bytes)
            return false;
        slot.freeSpace = *bytes;
    } else if (key == "result") {
        std::string cardSlot, result;
        in >> cardSlot >> result;
        auto which = ParseNumber(cardSlot);
        auto value = ParseNumber(result);
        if (!which || !value)
            return false;
        slot.results[static_cast<int>(*which)] = static_cast<int>(*value);
    } else if (key == "pin-policy") {
        unsigned long long values[8];
        for (auto& value : values) {
            std::string word;
            in >> word;
            auto number = ParseNumber(word);
            if (!number)
                return false;
            value = *number;
        }
        if (values[0] > 1)
            return false;
        Cardloft::Core::CardInfo::PinPolicy& policy = slot.pinPolicy[values[0]];
        policy.m_minLength = static_cast<uint8_t>(values[1]);
        policy.m_maxLength = static_cast<uint8_t>(values[2]);
        policy.m_flags = static_cast<uint8_t>(values[3]);
        policy.m_byte4 = static_cast<uint8_t>(values[4]);
        policy.m_byte5 = static_cast<uint8_t>(values[5]);
        policy.m_maxAgeDays = static_cast<uint16_t>(values[6]);
        policy.m_byte8 = static_cast<uint8_t>(values[7]);
        slot.pinPolicyPresent = true;
    } else if (key == "esign" || key == "esign-of") {
        Cardloft::Core::EsignKeyList* table = &slot.esign;
        if (key == "esign-of") {
            std::string word;
            in >> word;
            auto type = ParseNumber(word);
            if (!type || (*type != Cardloft::Core::CardKeyTypeEcc && *type != Cardloft::Core::CardKeyTypeRsa2048 &&
                          *type != Cardloft::Core::CardKeyTypeRsa4096))
                return false;
            table = &slot.esignOf[static_cast<Cardloft::Core::CardKeyType>(*type)];
        }
        unsigned long long values[5];
        for (auto& value : values) {
            std::string word;
            in >> word;
            auto number = ParseNumber(word);
            if (!number)
                return false;
            value = *number;
        }
        Cardloft::Core::EsignKeyListItem item{};
        item.m_keyRecordId = static_cast<uint8_t>(values[0]);
        item.m_keyNumber = static_cast<uint8_t>(values[1]);
        item.m_privateKeyFileId = static_cast<uint32_t>(values[2]);
        item.m_publicKeyFileId = static_cast<uint32_t>(values[3]);
        item.m_authId = static_cast<Cardloft::Core::CardAuthId>(values[4]);
        table->Add(item);
    } else if (key == "card-info") {
        std::string offsetText, hex;
        in >> offsetText >> hex;
        auto offset = ParseNumber(offsetText);
        if (!offset || hex.empty() || hex.size() % 2 != 0)
            return false;
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i < hex.size(); i += 2) {
            auto byte = ParseNumber("0x" + hex.substr(i, 2));
            if (!byte || *byte > 0xFF)
                return false;
            bytes.push_back(static_cast<unsigned char>(*byte));
        }
        slot.infoBytes.emplace_back(static_cast<size_t>(*offset), std::move(bytes));
    } else if (key == "user-pin-uninitialized") {
        slot.userPinUninitialized = true;
    } else if (key == "auth-apdu") {
        const std::optional<bool> on = OnOff(in);
        if (!on)
            return false;
        slot.authApdu = *on;
    } else if (key == "container") {
        Content content{key, "-", tolvane_testing::RestOfLine(in), ""};
        if (content.name.empty())
            return false;
        slot.content.push_back(content);
    } else if (key == "key-pair" || key == "certificate" || key == "request") {
        Content content{key, "", "", ""};
        in >> content.container;
        content.path = tolvane_testing::RestOfLine(in);
        if (content.container.empty() || content.path.empty() || content.path[0] != '/')
            return false;
        slot.content.push_back(content);
    } else if (key == "fixed-containers") {
        slot.content.push_back(Content{key, "-", "", ""});
    } else if (key == "file" || key == "unnumbered-file") {
        Content content{key, "", "", ""};
        in >> content.container >> content.name;
        content.path = tolvane_testing::RestOfLine(in);
        if (content.name.empty() || content.path.empty() || content.path[0] != '/')
            return false;
        slot.content.push_back(content);
    } else if (key == "reader-type") {
        std::string value;
        in >> value;
        auto type = ParseNumber(value);
        if (!type || *type > Cardloft::Core::ReaderTypeOperatorCustom)
            return false;
        slot.readerType = static_cast<Cardloft::Core::ReaderType>(*type);
    } else if (key == "operator-pin") {
        in >> slot.operatorPin;
    } else if (key == "reader") {
        std::string entry;
        in >> entry;
        std::string name = tolvane_testing::RestOfLine(in);
        if (name.empty() || (entry != "spe" && entry != "nospe"))
            return false;
        slot.readerName = name;
        slot.secureEntry = entry == "spe";
    } else {
        return false;
    }
    return true;
}

bool ApplySetting(Settings& settings, const std::string& line) {
    std::istringstream in(line);
    std::string key;
    if (!(in >> key))
        return true;  // an empty line
    if (key == "reset") {
        settings = Settings();
    } else if (key == "manufacturer") {
        settings.manufacturer = tolvane_testing::RestOfLine(in);
    } else if (key == "description") {
        settings.description = tolvane_testing::RestOfLine(in);
    } else if (key == "log") {
        settings.logFile = tolvane_testing::RestOfLine(in);
        if (settings.logFile.empty() || settings.logFile[0] != '/')
            return false;
    } else if (key == "source") {
        std::string source;
        in >> source;
        if (source != "memory" && source != "pcsc")
            return false;
        settings.pcsc = source == "pcsc";
    } else if (key == "record") {
        const std::optional<bool> on = OnOff(in);
        if (!on)
            return false;
        settings.record = *on;
    } else if (key == "inject") {
        return tolvane_testing::ParseInjection(in, settings.injections);
    } else if (key == "slot") {
        return ApplySlotSetting(settings, in);
    } else {
        return false;
    }
    return true;
}

// Applies the text to `settings`; false (and `settings` partly changed)
// for a setting it does not understand. A null text changes nothing.
bool ApplySettings(Settings& settings, const char* text, bool& reset) {
    if (!text)
        return true;
    for (const std::string& line : tolvane_testing::SettingLines(text)) {
        if (!ApplySetting(settings, line))
            return false;
        if (line.rfind("reset", 0) == 0)
            reset = true;
    }
    return true;
}

int Configure(const char* text) {
    if (!text)
        return -1;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Settings settings = s.settings;
    bool reset = false;
    if (!ApplySettings(settings, text, reset))
        return -1;
    s.settings = settings;
    s.configured = true;
    if (reset)
        s.calls.clear();
    return 0;
}

__attribute__((constructor)) void FillList() {
    // Loading runs nothing else: no settings are read, no thread starts.
    FillFunctionList(S().list);
}

// The pair of a slot under the state's lock; null with `rv` set otherwise.
ReaderCardPair* PairOf(CK_SLOT_ID id, CK_RV& rv) {
    Guard g;
    rv = CKR_OK;
    if (!g.Ready()) {
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        return nullptr;
    }
    Slot* slot = FindSlot(g.s, id);
    if (!slot)
        rv = CKR_SLOT_ID_INVALID;
    return slot ? slot->pair.get() : nullptr;
}

}  // namespace

CARD_MODULE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return GetFunctionList(list);
}

// ---- the product's vendor functions ----

CARD_MODULE_EXPORT CK_RV C_GetSlotListEx(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count,
                                         CK_BBOOL flag) {
    std::string detail = std::string(list ? "list" : "size") + " flag=" + std::to_string(flag);
    if (auto injected = Intercept("C_GetSlotListEx", detail))
        return *injected;
    return SlotList(tokenPresent, list, count);
}

// Stores the slot's pair with one level of its recursive lock taken for the
// caller, who gives it back with ReaderCardPair::Unlock. The state's lock is
// not held while the pair's lock is awaited.
CARD_MODULE_EXPORT CK_RV C_GetReaderCardPair(CK_SLOT_ID slot, Cardloft::Core::ReaderCardPair** pair) {
    if (auto injected = Intercept("C_GetReaderCardPair", "slot=" + std::to_string(slot)))
        return *injected;
    if (!pair)
        return CKR_ARGUMENTS_BAD;
    RefreshPcscSlots(slot);
    CK_RV rv;
    ReaderCardPair* found = PairOf(slot, rv);
    if (rv != CKR_OK)
        return rv;
    *pair = found;
    if (found)
        found->Lock();
    return CKR_OK;
}

// A login whose PIN the slot's reader collects on its keypad: the card core
// shows its PIN-pad notice around the entry.
CARD_MODULE_EXPORT CK_RV C_PINPadPseudoLogin(CK_SESSION_HANDLE session) {
    if (auto injected = Intercept("C_PINPadPseudoLogin"))
        return *injected;
    RefreshSessionSlot(session);
    CK_RV rv;
    Slot* slot = LoginSlot(session, rv);
    if (!slot)
        return rv;
    rv = LoginPair(*slot, nullptr, 0);
    if (rv == CKR_OK)
        MarkLoggedIn(*slot);
    return rv;
}

// Deletes the card container that holds the object, with all its objects;
// the session must be logged in.
CARD_MODULE_EXPORT CK_RV C_DeleteContainer(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    if (auto injected = Intercept("C_DeleteContainer"))
        return *injected;
    CK_RV rv;
    bool loggedIn = false;
    Slot* slot = ObjectSlot(session, rv, loggedIn);
    if (!slot)
        return rv;
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    if (!slot->pair)
        return CKR_OBJECT_HANDLE_INVALID;
    PairLock lock(*slot->pair);
    return slot->objects.DeleteContainer(*slot->pair, object);
}

#ifndef CARD_MODULE_NO_CORE_DIALOG
// Installs the host's PIN-pad notice in the module's card core (null: the
// core's default, which shows nothing).
CARD_MODULE_EXPORT CK_RV C_SetCorePINPadDialog(void* implementation) {
    if (auto injected = Intercept("C_SetCorePINPadDialog", implementation ? "set" : "null"))
        return *injected;
    Cardloft::Core::SPEDlg::SetImpl(static_cast<Cardloft::Core::SPEDlgImpl*>(implementation));
    return CKR_OK;
}
#endif

// ---- control ----

// Applies settings (see the top of this file); 0, or -1 (and nothing
// changed) for a setting it does not understand. They take effect at the
// next C_Initialize.
CARD_MODULE_EXPORT int TolvaneTestCardModule_Configure(const char* text) {
    return Configure(text);
}

// The calls received since the last reset, one per line; returns the size
// the text needs with its terminator and copies it when `size` is enough.
CARD_MODULE_EXPORT size_t TolvaneTestCardModule_Calls(char* out, size_t size) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return tolvane_testing::CopyCallRecord(s.calls, out, size);
}

// The slot pair's lock level; -1 without a pair (or before C_Initialize).
CARD_MODULE_EXPORT int TolvaneTestCardModule_LockLevel(unsigned long slot) {
    CK_RV rv;
    ReaderCardPair* pair = PairOf(slot, rv);
    return pair ? pair->GetLockCount() : -1;
}

// How often the slot's card is open (Open not yet closed); -1 without a card.
CARD_MODULE_EXPORT int TolvaneTestCardModule_OpenCount(unsigned long slot) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Slot* found = s.initialized ? FindSlot(s, slot) : nullptr;
    return found && found->card ? found->card->OpenCount() : -1;
}

// The card slots the slot's test card ran, one per line as "SLOT LOCKLEVEL"
// (see TestCard::Slot); the size rules of TolvaneTestCardModule_Calls.
CARD_MODULE_EXPORT size_t TolvaneTestCardModule_CardCalls(unsigned long slot, char* out, size_t size) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Slot* found = s.initialized ? FindSlot(s, slot) : nullptr;
    std::vector<std::string> calls;
    if (found && found->card)
        for (const TestCard::Call& call : found->card->Calls())
            calls.push_back(std::to_string(call.slot) + " " + std::to_string(call.lockLevel));
    return tolvane_testing::CopyCallRecord(calls, out, size);
}
