// The stand-in for the card-management product's PKCS#11 module: loaded by
// the access layer as the product's module, seen by pkcs11-tool in a child
// process, its logins mapped from the card's results, its pairs handed out
// locked to the library's own card-core code (every forwarder of the pair
// reaches the module's card), and its PIN-pad login on a reader of the test
// binary's private pcscd. Runs in a private /dev/shm: the module's card core
// and the library's share the card-change segment there.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CertTestSupport.h"
#include "CryptoTestSupport.h"
#include "PairTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/CoreObjectList.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCertMgrc/CardloftCoreSPEDlg.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Utils.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/cards/TestCard.h"
#include "tolvane_testing/cards/TestCardModule.h"

using cardloft_testing::Bytes;
using tolvane_testing::TestCard;
using tolvane_testing::TestCardModule;

namespace {

using GetReaderCardPairFn = CK_RV (*)(CK_SLOT_ID, Cardloft::Core::ReaderCardPair**);

const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();
const bool kPcsc = cardloft_testing::UsePrivatePcscd();

const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "pkcs11-tool", "opensc"}});

const char* const kNumberA = "1234567890ABCDEF0000000000000001";
const char* const kNumberB = "FEDCBA09876543210000000000000002";

// Two cards with user PIN 123456 and two operator readers, one with a PIN of
// its own.
const std::string kSlots = "slot 1 card-number " + std::string(kNumberA) +
                           ";slot 1 pin 1 123456 3;slot 1 label Card One;" + "slot 2 card-number " +
                           std::string(kNumberB) + ";slot 2 pin 1 123456;slot 3 reader-type 3;" +
                           "slot 3 pin 1 999999;" + "slot 6 reader-type 8;slot 6 operator-pin 4242";

size_t ThreadCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CardModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kPrivateShm)
            GTEST_SKIP() << tolvane_testing::PrivateDevShmProblem();
        cardloft_testing::ChangeDetection::Start();
        module = std::make_unique<TestCardModule>();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module->Handle(), "C_GetFunctionList"));
        ASSERT_NE(nullptr, getList);
        ASSERT_EQ(CKR_OK, getList(&p11));
        getPair = reinterpret_cast<GetReaderCardPairFn>(dlsym(module->Handle(), "C_GetReaderCardPair"));
        ASSERT_NE(nullptr, getPair);
    }
    void TearDown() override {
        if (initialized) {
            EXPECT_EQ(CKR_OK, p11->C_Finalize(nullptr));
        }
        module.reset();
        cardloft_testing::ChangeDetection::Stop();
    }
    void Start(const std::string& settings = kSlots) {
        module->Configure(settings);
        ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
        initialized = true;
    }
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot) {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
        return session;
    }
    CK_RV Login(CK_SESSION_HANDLE session, const std::string& pin) {
        return p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                            pin.size());
    }

    std::unique_ptr<TestCardModule> module;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    GetReaderCardPairFn getPair = nullptr;
    bool initialized = false;
};

TEST_F(CardModuleTest, AccessLayerTakesItForTheProductsModuleAndListsReadersThroughTheVendorFunction) {
    module->Configure(kSlots);
    QELCertMgrc::PKCS11Module layer(QELCertMgrc::Utils::MultiByte2WideChar(module->GetPath(), "UTF-8"));
    layer.Initialize();
    EXPECT_TRUE(layer.IsCardloft());
    const QELCertMgrc::ReaderList& readers = layer.GetReaders(true, true);
    EXPECT_EQ(4u, readers.size());
    EXPECT_EQ((std::vector<std::string>{"C_GetSlotListEx size flag=1", "C_GetSlotListEx list flag=1"}),
              module->Calls("C_GetSlotList"));
    layer.Finalize();

    // Another identity is not the product's.
    module->Configure("description Some Other Library");
    QELCertMgrc::PKCS11Module other(QELCertMgrc::Utils::MultiByte2WideChar(module->GetPath(), "UTF-8"));
    other.Initialize();
    EXPECT_FALSE(other.IsCardloft());
    other.Finalize();
}

// pkcs11-tool, which shares no code with the module, in a child process
// that takes the settings from its environment.
TEST_F(CardModuleTest, Pkcs11ToolSeesIdentitySlotsSerialsAndLogins) {
    auto tool = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"env", "TOLVANE_TEST_CARD_MODULE_CONFIG=" + kSlots, "pkcs11-tool", "--module",
                                      module->GetPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return tolvane_testing::Run(argv);
    };
    tolvane_testing::ProcessResult info = tool({"-I", "-L"});
    ASSERT_EQ(0, info.exitCode) << info.out << info.err;
    EXPECT_NE(std::string::npos, info.out.find("Q. EL")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("QEL Cardloft PKCS#11 Library")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("Card One")) << info.out;
    // The serial is the card number's first 16 characters.
    EXPECT_NE(std::string::npos, info.out.find("1234567890ABCDEF")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("FEDCBA0987654321")) << info.out;
    EXPECT_EQ(std::string::npos, info.out.find("1234567890ABCDEF0")) << info.out;

    const struct {
        const char* slot;
        std::string pin;
        bool ok;
    } logins[] = {
        {"1", "654321", false},
        {"1", "123456", true},
        {"3", TOLVANE_OPERATOR_READER_PIN, true},
        {"3", "999999", false},  // an operator reader takes the operator PIN, not the card's
        {"6", "4242", true},     // the settings replace the operator PIN
        {"6", TOLVANE_OPERATOR_READER_PIN, false},
    };
    for (const auto& login : logins) {
        tolvane_testing::ProcessResult result = tool({"--slot", login.slot, "--login", "--pin", login.pin, "-O"});
        if (login.ok) {
            EXPECT_EQ(0, result.exitCode) << login.slot << " " << result.out << result.err;
        } else {
            EXPECT_NE(0, result.exitCode) << login.slot;
            EXPECT_NE(std::string::npos, (result.out + result.err).find("CKR_PIN_INCORRECT"))
                << result.out << result.err;
        }
    }
}

// Card results of a login as PKCS#11 results; the card stays open while the
// slot is logged in, and C_Logout closes it.
TEST_F(CardModuleTest, LoginMapsCardResultsAndKeepsTheCardOpenWhileLoggedIn) {
    const struct {
        int cardResult;
        CK_RV rv;
    } cases[] = {
        {124, CKR_PIN_INCORRECT},     {123, CKR_PIN_LOCKED},      {122, CKR_USER_PIN_NOT_INITIALIZED},
        {115, CKR_TOKEN_NOT_PRESENT}, {2, CKR_FUNCTION_CANCELED}, {106, CKR_FUNCTION_FAILED},
        {121, CKR_FUNCTION_FAILED},
    };
    std::string settings = kSlots;
    CK_SLOT_ID id = 10;
    for (const auto& c : cases)
        settings += ";slot " + std::to_string(id++) + " result " + std::to_string(TestCard::kLogin) + " " +
                    std::to_string(c.cardResult);
    Start(settings);
    id = 10;
    for (const auto& c : cases) {
        CK_SESSION_HANDLE session = Open(id);
        EXPECT_EQ(c.rv, Login(session, "123456")) << c.cardResult;
        EXPECT_EQ(0, module->OpenCount(id)) << c.cardResult;
        EXPECT_EQ(0, module->LockLevel(id)) << c.cardResult;
        ++id;
    }

    CK_SESSION_HANDLE session = Open(1);
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(session, "000000"));
    EXPECT_EQ(0, module->OpenCount(1));
    ASSERT_EQ(CKR_OK, Login(session, "123456"));
    EXPECT_EQ(1, module->OpenCount(1));
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, Login(session, "123456"));
    // The card ran Open and Login under one lock level taken by the module.
    std::vector<int> calls = module->CardCalls(1);
    EXPECT_EQ(TestCard::kLogin, calls.back());
    EXPECT_EQ(0, module->LockLevel(1));
    ASSERT_EQ(CKR_OK, p11->C_Logout(session));
    EXPECT_EQ(0, module->OpenCount(1));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11->C_Logout(session));
    EXPECT_EQ(TestCard::kClose, module->CardCalls(1).back());

    // Closing the last session logs the slot out.
    ASSERT_EQ(CKR_OK, Login(session, "123456"));
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(session));
    EXPECT_EQ(0, module->OpenCount(1));

    // The record holds the PIN's length, never the PIN.
    for (const std::string& call : module->Calls("C_Login"))
        EXPECT_EQ(std::string::npos, call.find("123456")) << call;
}

TEST_F(CardModuleTest, ReaderCardPairIsHandedOutLockedOnce) {
    Start(kSlots + ";slot 5 no-pair");
    const struct {
        CK_SLOT_ID slot;
        bool outPointer;
        CK_RV rv;
        bool pair;
    } cases[] = {
        {1, false, CKR_ARGUMENTS_BAD, false},
        {99, true, CKR_SLOT_ID_INVALID, false},
        {5, true, CKR_OK, false},  // "CKR_OK without a pair", a failure for the caller
        {1, true, CKR_OK, true},
    };
    for (const auto& c : cases) {
        Cardloft::Core::ReaderCardPair* pair = reinterpret_cast<Cardloft::Core::ReaderCardPair*>(0x1);
        EXPECT_EQ(c.rv, getPair(c.slot, c.outPointer ? &pair : nullptr)) << c.slot;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.pair, pair != nullptr) << c.slot;
        }
        if (c.pair) {
            EXPECT_EQ(1, pair->GetLockCount());
            EXPECT_EQ(1, module->LockLevel(c.slot));
            pair->Unlock();
            EXPECT_EQ(0, module->LockLevel(c.slot));
        }
    }

    // A second thread waits until the first gives its level back.
    Cardloft::Core::ReaderCardPair* held = nullptr;
    ASSERT_EQ(CKR_OK, getPair(1, &held));
    std::atomic<bool> returned{false};
    std::thread second([&] {
        Cardloft::Core::ReaderCardPair* pair = nullptr;
        EXPECT_EQ(CKR_OK, getPair(1, &pair));
        returned = true;
        EXPECT_EQ(held, pair);
        pair->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned);
    held->Unlock();
    second.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(0, module->LockLevel(1));
}

// Every forwarder of the library's copy of the pair code reaches the card of
// a pair that the module's copy built, under the level the module took for
// the caller. The card-change detector that the library's copy makes for the
// pair goes with the pair at C_Finalize (in the module's copy).
TEST_F(CardModuleTest, EveryForwarderOfTheLibrarysPairReachesTheModulesCard) {
    for (const cardloft_testing::ForwarderRow& row : cardloft_testing::ForwarderRows()) {
        SCOPED_TRACE(row.name);
        Start();
        Cardloft::Core::ReaderCardPair* pair = nullptr;
        ASSERT_EQ(CKR_OK, getPair(2, &pair));
        ASSERT_NE(nullptr, pair);
        auto* card = dynamic_cast<TestCard*>(pair->GetCard());
        ASSERT_NE(nullptr, card);  // type identity across the two copies
        cardloft_testing::PairRecords records;
        records.Fill(*card);
        ASSERT_NE(nullptr, pair->GetCardInfo(false));
        EXPECT_NE(nullptr, pair->GetCardChangeDetector());
        const size_t before = module->CardCalls(2).size();
        row.call(*pair, records);
        const std::vector<int> calls = module->CardCalls(2);
        EXPECT_NE(calls.end(), std::find(calls.begin() + before, calls.end(), row.slot));
        EXPECT_EQ(1, module->LockLevel(2));
        pair->Unlock();
        ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
        initialized = false;
    }
}

// The notice the access layer hands the module: what the module's core asks
// of it.
struct RecordingNotice : Cardloft::Core::SPEDlgImpl {
    std::vector<std::string> seen;
    void Create(Cardloft::Core::tSPEDlgAction, unsigned short, void*) override { seen.push_back("Create"); }
    void Destroy() override { seen.push_back("Destroy"); }
};

// Slots with readers of the private pcscd: the keypad "types" the PIN, and
// the module's core calls the installed notice around it. The reader
// watcher's thread that the readers start ends with C_Finalize.
TEST_F(CardModuleTest, PinPadPseudoLoginShowsTheInstalledNoticeAroundTheKeypadEntry) {
    CARDLOFT_NEED_PCSCD();
    const size_t threads = ThreadCount();
    const std::string reader = cardloft_testing::CardReader();
    tolvane_testing::TempDir dir;
    const std::string log = dir.File("core.log");
    Start("log " + log + ";slot 1 reader spe " + reader + ";slot 1 pin 1 123456;slot 1 keypad-pin 123456;" +
          "slot 2 reader nospe " + reader + ";slot 2 pin 1 123456;slot 2 keypad-pin 123456;" + "slot 3 reader spe " +
          reader + ";slot 3 pin 1 123456;slot 3 keypad-pin 000000");
    auto setNotice = reinterpret_cast<CK_RV (*)(void*)>(dlsym(module->Handle(), "C_SetCorePINPadDialog"));
    auto pseudoLogin = reinterpret_cast<CK_RV (*)(CK_SESSION_HANDLE)>(dlsym(module->Handle(), "C_PINPadPseudoLogin"));
    ASSERT_NE(nullptr, setNotice);
    ASSERT_NE(nullptr, pseudoLogin);

    const struct {
        CK_SLOT_ID slot;
        bool protectedPath;
    } paths[] = {{1, true}, {2, false}, {3, true}};
    for (const auto& path : paths) {
        CK_SLOT_INFO slotInfo{};
        ASSERT_EQ(CKR_OK, p11->C_GetSlotInfo(path.slot, &slotInfo));
        EXPECT_EQ(0, std::string(reinterpret_cast<char*>(slotInfo.slotDescription), sizeof slotInfo.slotDescription)
                         .compare(0, reader.size(), reader));
        CK_TOKEN_INFO info{};
        ASSERT_EQ(CKR_OK, p11->C_GetTokenInfo(path.slot, &info));
        EXPECT_EQ(path.protectedPath, (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) << path.slot;
    }

    RecordingNotice notice;
    ASSERT_EQ(CKR_OK, setNotice(&notice));
    CK_SESSION_HANDLE session = Open(1);
    EXPECT_EQ(CKR_OK, pseudoLogin(session));
    EXPECT_EQ((std::vector<std::string>{"Create", "Destroy"}), notice.seen);
    EXPECT_EQ(1, module->OpenCount(1));
    ASSERT_EQ(CKR_OK, p11->C_Logout(session));
    // A wrong PIN on the keypad: the notice was up all the same.
    EXPECT_EQ(CKR_PIN_INCORRECT, pseudoLogin(Open(3)));
    EXPECT_EQ((std::vector<std::string>{"Create", "Destroy", "Create", "Destroy"}), notice.seen);
    // Without secure PIN entry the card takes no null PIN.
    EXPECT_EQ(CKR_FUNCTION_FAILED, pseudoLogin(Open(2)));
    EXPECT_EQ(4u, notice.seen.size());

    // With the notice taken back, nothing reaches it.
    ASSERT_EQ(CKR_OK, setNotice(nullptr));
    EXPECT_EQ(CKR_OK, pseudoLogin(session));
    EXPECT_EQ(4u, notice.seen.size());
    EXPECT_EQ((std::vector<std::string>{"C_SetCorePINPadDialog set", "C_SetCorePINPadDialog null"}),
              module->Calls("C_SetCorePINPadDialog"));

    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    initialized = false;
    EXPECT_EQ(threads, ThreadCount());

    // The module's core wrote its own log (its reader watcher's records),
    // without a PIN.
    const std::string text = ReadAll(log);
    EXPECT_NE(std::string::npos, text.find("Attempting to establish context")) << text;
    EXPECT_EQ(std::string::npos, text.find("123456"));
    EXPECT_EQ(std::string::npos, text.find("000000"));
}

// A card described by the settings: a key pair and a certificate that the
// openssl command made, a plain file, a stored request, a PIN policy and an
// eSign slot row, read back through the library's pair code. The
// certificate on the card is the DER that openssl writes for the PEM file.
TEST_F(CardModuleTest, SettingsDescribeTheCardsContent) {
    tolvane_testing::TempDir dir;
    const std::string key = dir.File("key.pem"), cert = dir.File("cert.pem"), der = dir.File("cert.der");
    const std::string file = dir.File("notes.txt"), request = dir.File("request.der");
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key},
             {"openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=Card Holder", "-days", "30", "-out", cert},
             {"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der},
             {"openssl", "req", "-new", "-key", key, "-subj", "/CN=Next", "-outform", "DER", "-out", request}}) {
        tolvane_testing::ProcessResult made = tolvane_testing::Run(argv);
        ASSERT_EQ(0, made.exitCode) << argv[1] << made.err;
    }
    std::ofstream(file) << "file content";

    Start("slot 4 container Signing;slot 4 container Spare;slot 4 key-pair Signing " + key +
          ";slot 4 certificate Signing " + cert + ";slot 4 file Spare notes " + file + ";slot 4 request Signing " +
          request + ";slot 4 pin-policy 1 6 8 2 1 0 90 0;slot 4 esign 0x81 3 0x5F01 0x5F02 4");
    Cardloft::Core::ReaderCardPair* pair = nullptr;
    ASSERT_EQ(CKR_OK, getPair(4, &pair));
    ASSERT_NE(nullptr, pair);
    Cardloft::Core::CardContainerRecord* signing =
        pair->FindCardContainerRecord(L"Signing", Cardloft::Core::CardObjectType{});
    ASSERT_NE(nullptr, signing);
    EXPECT_NE(nullptr, pair->FindCardContainerRecord(L"Spare", Cardloft::Core::CardObjectType{}));
    // The container's members: one of each, each search asked for one.
    Cardloft::Core::CardCertificateRecord* certificate = nullptr;
    ASSERT_EQ(1, pair->FindCardCertificateRecord(signing, 1, &certificate));
    Cardloft::Core::CardCertificate* value = pair->GetCardCertificate(certificate, false);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(ReadAll(der),
              std::string(reinterpret_cast<const char*>(value->GetCertificateData()), value->GetCertificateDataSize()));
    // A client certificate in the container of its key pair.
    EXPECT_EQ(signing->m_attr.GetObjectId(), certificate->m_attr.GetContainerId());
    Cardloft::Core::CardPublicKeyRecord* pub = nullptr;
    EXPECT_EQ(1, pair->FindCardPublicKeyRecord(signing, 1, &pub));
    Cardloft::Core::CardFileStorageRecord* stored = nullptr;
    EXPECT_EQ(1, pair->FindCardCertificateRequestRecord(signing, 1, &stored));
    ASSERT_NE(nullptr, stored);
    Cardloft::Core::CardFileStorage* requestValue = pair->GetCardFileStorage(stored, false);
    ASSERT_NE(nullptr, requestValue);
    EXPECT_EQ(ReadAll(request),
              std::string(reinterpret_cast<const char*>(requestValue->GetFileData()), requestValue->GetFileSize()));
    ASSERT_NE(nullptr, pair->GetCardFileStorageList(false));
    EXPECT_EQ(2, pair->GetCardFileStorageList(false)->GetCount());

    Cardloft::Core::CardInfo* info = pair->GetCardInfo(false);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(90, info->m_pinPolicy[1].m_maxAgeDays);
    EXPECT_EQ(6, info->m_pinPolicy[1].m_minLength);
    const Cardloft::Core::EsignKeyList& esign = pair->GetCard()->GetEsignKeyList(Cardloft::Core::CardKeyTypeRsa2048);
    ASSERT_EQ(1u, esign.GetSize());
    EXPECT_EQ(0x5F01u, esign[0].m_privateKeyFileId);
    pair->Unlock();
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    initialized = false;

    // Content that cannot be read starts nothing.
    module->Configure("reset;slot 4 container Keys;slot 4 certificate Keys " + dir.File("missing.pem"));
    EXPECT_EQ(CKR_GENERAL_ERROR, p11->C_Initialize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_Finalize(nullptr));
}

TEST_F(CardModuleTest, InitializeTwiceIsRefusedAndFinalizeEndsTheModulesThreads) {
    const size_t before = ThreadCount();
    Start();
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, p11->C_Initialize(nullptr));
    CK_SESSION_HANDLE session = Open(1);
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(session, "654321"));
    EXPECT_EQ(CKR_OK, Login(session, "123456"));
    // Functions the module does not offer are refused; an empty card has no
    // token objects, so searches find nothing and no container can be
    // deleted.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, p11->C_GenerateRandom(session, nullptr, 0));
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 99;
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(session, nullptr, 0));
    EXPECT_EQ(CKR_OK, p11->C_FindObjects(session, found, 4, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
    auto deleteContainer =
        reinterpret_cast<CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)>(dlsym(module->Handle(), "C_DeleteContainer"));
    ASSERT_NE(nullptr, deleteContainer);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, deleteContainer(session, 1));
    EXPECT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    initialized = false;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_Finalize(nullptr));
    EXPECT_EQ(before, ThreadCount());
}

// Injected answers per function (times after skipped calls), and the call
// record switched off.
TEST_F(CardModuleTest, InjectedAnswersAndTheCallRecordSwitch) {
    Start(kSlots + ";inject C_GetReaderCardPair 0x30 1 1;inject C_GetTokenInfo 0xE0");
    std::vector<CK_RV> answers;
    for (int i = 0; i < 3; ++i) {
        Cardloft::Core::ReaderCardPair* pair = nullptr;
        answers.push_back(getPair(1, &pair));
        if (answers.back() == CKR_OK)
            pair->Unlock();
    }
    EXPECT_EQ((std::vector<CK_RV>{CKR_OK, CKR_DEVICE_ERROR, CKR_OK}), answers);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11->C_GetTokenInfo(1, &info));
    EXPECT_EQ(3u, module->Calls("C_GetReaderCardPair slot=1").size());

    module->Configure("record off");
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11->C_GetTokenInfo(1, &info));
    EXPECT_EQ(1u, module->Calls("C_GetTokenInfo").size());
}

TEST_F(CardModuleTest, BuildWithoutTheCoreDialogDoesNotExportIt) {
    EXPECT_NE(nullptr, dlsym(module->Handle(), "C_SetCorePINPadDialog"));
    TestCardModule plain(TestCardModule::Path(TestCardModule::Variant::WithoutCoreDialog));
    EXPECT_EQ(nullptr, dlsym(plain.Handle(), "C_SetCorePINPadDialog"));
    EXPECT_NE(nullptr, dlsym(plain.Handle(), "C_PINPadPseudoLogin"));
    // Nothing of the card core is exported.
    EXPECT_EQ(nullptr, dlsym(module->Handle(), "_ZN8Cardloft4Core4gLogE"));
}

// ---- token objects ----

// A card holding an RSA-2048 and a P-384 key pair, each with its
// certificate in a container of its own, and a plain file.
class TokenObjectsTest : public CardModuleTest {
protected:
    void SetUp() override {
        CardModuleTest::SetUp();
        certs = cardloft_testing::CertFixture();
        tolvane_testing::WriteFile(dir.File("notes.txt"), "file content");
        for (const char* stem : {"alice", "bob"})
            tolvane_testing::OpensslOutput(
                {"pkey", "-in", certs + "/" + stem + ".key", "-pubout", "-out", dir.File(std::string(stem) + ".pub")});
        settings = "slot 7 pin 1 123456;slot 7 container Rsa;slot 7 container Ec;slot 7 key-pair Rsa " + certs +
                   "/alice.key;slot 7 certificate Rsa " + certs + "/alice.pem;slot 7 key-pair Ec " + certs +
                   "/bob.key;slot 7 certificate Ec " + certs + "/bob.pem;slot 7 file - notes " + dir.File("notes.txt");
    }

    tolvane_testing::ProcessResult Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"env", "TOLVANE_TEST_CARD_MODULE_CONFIG=" + settings, "pkcs11-tool", "--module",
                                      module->GetPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return tolvane_testing::Run(argv);
    }

    struct Expected {
        std::string label;
        std::string id;  // hex
    };
    // The labels and IDs of the card's objects as the library's own core
    // objects give them, by object kind and object id.
    std::map<std::pair<int, unsigned int>, Expected> LibraryView() {
        Cardloft::Core::ReaderCardPair* pair = nullptr;
        EXPECT_EQ(CKR_OK, getPair(7, &pair));
        std::map<std::pair<int, unsigned int>, Expected> view;
        if (!pair)
            return view;
        Cardloft::Core::CoreObjectList list;
        EXPECT_EQ(Cardloft::Core::OK, list.AddAllObjectFromCard(pair));
        unsigned int handle = 0;
        for (Cardloft::Core::CoreObject* object = list.GetFirst(handle, false); object;
             object = list.GetNext(handle, false)) {
            object->SetCryptokiID(pair);
            unsigned int labelLength = 0, idLength = 0;
            const char* label = "";
            const unsigned char* id = nullptr;
            int kind = 0;
            if (auto* certificate = dynamic_cast<Cardloft::Core::Certificate*>(object)) {
                label = certificate->GetAttrLabel(pair, labelLength);
                id = certificate->GetAttrId(pair, idLength);
                kind = 1;
            } else if (auto* publicKey = dynamic_cast<Cardloft::Core::AsymPublicKey*>(object)) {
                label = publicKey->GetAttrLabel(pair, labelLength);
                id = publicKey->GetAttrId(pair, idLength);
                kind = 2;
            } else if (auto* privateKey = dynamic_cast<Cardloft::Core::AsymPrivateKey*>(object)) {
                label = privateKey->GetAttrLabel(pair, labelLength);
                id = privateKey->GetAttrId(pair, idLength);
                kind = 3;
            } else {
                continue;
            }
            view[{kind, object->GetCardObjectId()}] = {std::string(label, labelLength),
                                                       cardloft_testing::HexOf(id, idLength)};
        }
        pair->Unlock();
        return view;
    }

    tolvane_testing::TempDir dir;
    std::string certs;
    std::string settings;
};

// The main road, all through pkcs11-tool in a child process: the listing
// carries the library's labels and IDs, the certificate reads back byte for
// byte, and both keys sign what openssl verifies. Without a login no
// private key is listed.
TEST_F(TokenObjectsTest, Pkcs11ToolListsReadsAndSigns) {
    Start(settings);
    const auto view = LibraryView();
    ASSERT_EQ(6u, view.size());

    tolvane_testing::ProcessResult listed = Tool({"-O"});
    ASSERT_EQ(0, listed.exitCode) << listed.err;
    EXPECT_EQ(std::string::npos, listed.out.find("Private Key Object")) << listed.out;
    tolvane_testing::ProcessResult all = Tool({"-O", "--login", "--pin", "123456"});
    ASSERT_EQ(0, all.exitCode) << all.err;
    for (const auto& [key, expected] : view) {
        SCOPED_TRACE(expected.label);
        const std::string& out = key.first == 3 ? all.out : listed.out;
        EXPECT_NE(std::string::npos, out.find("ID:         " + expected.id)) << out;
        if (!expected.label.empty()) {
            EXPECT_NE(std::string::npos, out.find("label:      " + expected.label + "\n")) << out;
        }
    }
    EXPECT_NE(std::string::npos, listed.out.find("label:      Alice (")) << listed.out;
    size_t privateKeys = 0;
    for (size_t at = all.out.find("Private Key Object"); at != std::string::npos;
         at = all.out.find("Private Key Object", at + 1))
        ++privateKeys;
    EXPECT_EQ(2u, privateKeys);
    EXPECT_NE(std::string::npos, all.out.find("Data object")) << all.out;

    // The RSA pair's ID is SHA-1 of the RSAPublicKey DER that openssl writes.
    const std::string rsaId = cardloft_testing::HexOf(cardloft_testing::BytesOf(tolvane_testing::OpensslOutput(
        {"dgst", "-sha1", "-binary"},
        tolvane_testing::OpensslOutput({"rsa", "-in", certs + "/alice.key", "-RSAPublicKey_out", "-outform", "DER"}))));
    std::string ecId;
    for (const auto& [key, expected] : view)
        if (key.first == 1 && expected.id != rsaId)
            ecId = expected.id;
    ASSERT_FALSE(ecId.empty());

    tolvane_testing::ProcessResult read =
        Tool({"--read-object", "--type", "cert", "--id", rsaId, "-o", dir.File("read.der")});
    ASSERT_EQ(0, read.exitCode) << read.err;
    EXPECT_EQ(cardloft_testing::CertDer(certs, "alice"), cardloft_testing::BytesOf(ReadAll(dir.File("read.der"))));

    const std::string message = dir.File("message");
    tolvane_testing::WriteFile(message, "signed by the stand-in's card");
    tolvane_testing::ProcessResult rsaSign = Tool({"-s", "-m", "SHA256-RSA-PKCS", "--login", "--pin", "123456", "--id",
                                                   rsaId, "-i", message, "-o", dir.File("rsa.sig")});
    ASSERT_EQ(0, rsaSign.exitCode) << rsaSign.err;
    EXPECT_EQ("Verified OK\n", tolvane_testing::OpensslOutput({"dgst", "-sha256", "-verify", dir.File("alice.pub"),
                                                               "-signature", dir.File("rsa.sig"), message}));

    tolvane_testing::WriteFile(dir.File("digest"),
                               tolvane_testing::OpensslOutput({"dgst", "-sha384", "-binary", message}));
    tolvane_testing::ProcessResult ecSign =
        Tool({"-s", "-m", "ECDSA", "--signature-format", "openssl", "--login", "--pin", "123456", "--id", ecId, "-i",
              dir.File("digest"), "-o", dir.File("ec.sig")});
    ASSERT_EQ(0, ecSign.exitCode) << ecSign.err;
    EXPECT_NE(std::string::npos,
              tolvane_testing::OpensslOutput({"pkeyutl", "-verify", "-pubin", "-inkey", dir.File("bob.pub"), "-in",
                                              dir.File("digest"), "-sigfile", dir.File("ec.sig")})
                  .find("Signature Verified Successfully"));
}

// In-process: exact template matches, the attribute length rules, stable
// handles, a search by modulus that finds the public key alone, and what
// the library's code changes through the pair showing at the next search.
TEST_F(TokenObjectsTest, SearchesAttributesAndHandles) {
    Start(settings);
    CK_SESSION_HANDLE session = Open(7);
    auto find = [&](std::vector<CK_ATTRIBUTE> tmpl) {
        std::vector<CK_OBJECT_HANDLE> handles(16);
        CK_ULONG count = 0;
        EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(session, tmpl.data(), tmpl.size()));
        EXPECT_EQ(CKR_OK, p11->C_FindObjects(session, handles.data(), handles.size(), &count));
        EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
        handles.resize(count);
        return handles;
    };
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE, privateClass = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    const std::vector<CK_OBJECT_HANDLE> everything = find({});
    EXPECT_EQ(5u, everything.size());
    EXPECT_EQ(everything, find({}));  // unchanged objects keep their handles
    const std::vector<CK_OBJECT_HANDLE> certificates = find({{CKA_CLASS, &certificateClass, sizeof certificateClass}});
    ASSERT_EQ(2u, certificates.size());
    EXPECT_TRUE(find({{CKA_CLASS, &privateClass, sizeof privateClass}}).empty());
    EXPECT_EQ(5u, find({{CKA_TOKEN, &yes, sizeof yes}}).size());
    // A value of another length is no match.
    EXPECT_TRUE(find({{CKA_CLASS, &certificateClass, 4}}).empty());

    // The length rules of C_GetAttributeValue.
    const Bytes aliceDer = cardloft_testing::CertDer(certs, "alice");
    const Bytes bobDer = cardloft_testing::CertDer(certs, "bob");
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    ASSERT_EQ(CKR_OK, p11->C_GetAttributeValue(session, certificates[0], &value, 1));
    EXPECT_TRUE(value.ulValueLen == aliceDer.size() || value.ulValueLen == bobDer.size());
    Bytes buffer(value.ulValueLen);
    value.pValue = buffer.data();
    value.ulValueLen -= 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11->C_GetAttributeValue(session, certificates[0], &value, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, value.ulValueLen);
    CK_ATTRIBUTE two[2] = {{CKA_MODULUS, nullptr, 0}, {CKA_VALUE, buffer.data(), buffer.size()}};
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, p11->C_GetAttributeValue(session, certificates[0], two, 2));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, two[0].ulValueLen);
    EXPECT_EQ(buffer.size(), two[1].ulValueLen);
    EXPECT_TRUE(buffer == aliceDer || buffer == bobDer);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_GetAttributeValue(session, 0x7777, &value, 1));

    // Logged in, the modulus search finds the public key only: private keys
    // carry no CKA_MODULUS.
    ASSERT_EQ(CKR_OK, Login(session, "123456"));
    EXPECT_EQ(7u, find({}).size());
    Bytes modulus = cardloft_testing::RsaModulus(certs + "/alice.key");
    const std::vector<CK_OBJECT_HANDLE> byModulus = find({{CKA_MODULUS, modulus.data(), modulus.size()}});
    ASSERT_EQ(1u, byModulus.size());
    CK_OBJECT_CLASS found = 0;
    CK_ATTRIBUTE classOf{CKA_CLASS, &found, sizeof found};
    ASSERT_EQ(CKR_OK, p11->C_GetAttributeValue(session, byModulus[0], &classOf, 1));
    EXPECT_EQ(CKO_PUBLIC_KEY, found);

    // The library deletes a certificate through the pair; the next search
    // no longer finds it, and the other objects keep their handles.
    Cardloft::Core::ReaderCardPair* pair = nullptr;
    ASSERT_EQ(CKR_OK, getPair(7, &pair));
    Cardloft::Core::List<Cardloft::Core::CardCertificateRecord>* records = pair->GetCardCertificateList(false);
    ASSERT_NE(nullptr, records);
    unsigned int handle = 0;
    EXPECT_EQ(Cardloft::Core::OK, pair->DeleteCertificate(records->GetFirst(handle)));
    pair->Unlock();
    const std::vector<CK_OBJECT_HANDLE> after = find({{CKA_CLASS, &certificateClass, sizeof certificateClass}});
    ASSERT_EQ(1u, after.size());
    EXPECT_NE(certificates.end(), std::find(certificates.begin(), certificates.end(), after[0]));

    // Objects are made and destroyed in a read/write session only; the
    // Starcos 3.7 card generates RSA and EC pairs beside the signatures.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_CreateObject(session, nullptr, 0, nullptr));
    EXPECT_EQ(CKR_SESSION_READ_ONLY, p11->C_DestroyObject(session, after[0]));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_GenerateKeyPair(session, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr));
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, p11->C_GetMechanismList(7, nullptr, &count));
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    ASSERT_EQ(CKR_OK, p11->C_GetMechanismList(7, mechanisms.data(), &count));
    EXPECT_EQ((std::vector<CK_MECHANISM_TYPE>{CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_PSS,
                                              CKM_ECDSA, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN}),
              mechanisms);
}

// Raw PKCS#1 v1.5 over a DigestInfo, SHA-1 with RSA, and PSS with a salt as
// long as the digest, all checked by openssl; the size query keeps the
// operation going.
TEST_F(TokenObjectsTest, RsaMechanismsSignWhatOpensslVerifies) {
    Start(settings);
    CK_SESSION_HANDLE session = Open(7);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_KEY_TYPE, &rsaType, sizeof rsaType}};
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11->C_SignInit(session, &sha1, 1));
    ASSERT_EQ(CKR_OK, Login(session, "123456"));
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(session, tmpl, 2));
    ASSERT_EQ(CKR_OK, p11->C_FindObjects(session, &key, 1, &count));
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
    ASSERT_EQ(1u, count);

    const std::string message = "signed by the stand-in's card";
    tolvane_testing::WriteFile(dir.File("message"), message);
    const std::string digest = tolvane_testing::OpensslOutput({"dgst", "-sha256", "-binary", dir.File("message")});
    // DigestInfo of SHA-256 (RFC 8017 section 9.2, note 1).
    std::string digestInfo =
        std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) + digest;
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_PSS_PARAMS shortSalt{CKM_SHA256, CKG_MGF1_SHA256, 20};
    CK_MECHANISM badPss{CKM_RSA_PKCS_PSS, &shortSalt, sizeof shortSalt};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11->C_SignInit(session, &badPss, key));
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, p11->C_SignInit(session, &ecdsa, key));
    const struct {
        const char* name;
        CK_MECHANISM mechanism;
        std::string input;
        std::vector<std::string> verify;
        std::string verified;  // what openssl prints
    } cases[] = {
        {"raw PKCS#1 over a DigestInfo",
         {CKM_RSA_PKCS, nullptr, 0},
         digestInfo,
         {"dgst", "-sha256", "-verify", dir.File("alice.pub"), "-signature", dir.File("sig"), dir.File("message")},
         "Verified OK\n"},
        // Input that is no DigestInfo is padded as it is: openssl recovers it.
        {"raw PKCS#1 over other data",
         {CKM_RSA_PKCS, nullptr, 0},
         message,
         {"pkeyutl", "-verifyrecover", "-pubin", "-inkey", dir.File("alice.pub"), "-in", dir.File("sig")},
         message},
        {"SHA-1 with RSA",
         {CKM_SHA1_RSA_PKCS, nullptr, 0},
         message,
         {"dgst", "-sha1", "-verify", dir.File("alice.pub"), "-signature", dir.File("sig"), dir.File("message")},
         "Verified OK\n"},
        {"PSS",
         {CKM_RSA_PKCS_PSS, &pss, sizeof pss},
         digest,
         {"dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-verify",
          dir.File("alice.pub"), "-signature", dir.File("sig"), dir.File("message")},
         "Verified OK\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM mechanism = c.mechanism;
        ASSERT_EQ(CKR_OK, p11->C_SignInit(session, &mechanism, key));
        auto* input = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(c.input.data()));
        CK_ULONG size = 0;
        ASSERT_EQ(CKR_OK, p11->C_Sign(session, input, c.input.size(), nullptr, &size));
        EXPECT_EQ(256u, size);
        Bytes signature(size);
        CK_ULONG small = size - 1;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11->C_Sign(session, input, c.input.size(), signature.data(), &small));
        ASSERT_EQ(CKR_OK, p11->C_Sign(session, input, c.input.size(), signature.data(), &size));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11->C_Sign(session, input, c.input.size(), signature.data(), &size));
        tolvane_testing::WriteFile(dir.File("sig"), cardloft_testing::RawOf(signature));
        EXPECT_EQ(c.verified, tolvane_testing::OpensslOutput(c.verify));
    }
}

// C_DeleteContainer needs a login; then the container's certificate and
// keys are gone from the next search of the same session, and the pair's
// lock is given back either way.
TEST_F(TokenObjectsTest, DeleteContainerRemovesTheContainersObjects) {
    Start(settings);
    auto deleteContainer =
        reinterpret_cast<CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)>(dlsym(module->Handle(), "C_DeleteContainer"));
    ASSERT_NE(nullptr, deleteContainer);
    CK_SESSION_HANDLE session = Open(7);
    Bytes modulus = cardloft_testing::RsaModulus(certs + "/alice.key");
    CK_ATTRIBUTE byModulus{CKA_MODULUS, modulus.data(), modulus.size()};
    CK_OBJECT_HANDLE rsaKey = 0;
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(session, &byModulus, 1));
    ASSERT_EQ(CKR_OK, p11->C_FindObjects(session, &rsaKey, 1, &count));
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
    ASSERT_EQ(1u, count);

    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, deleteContainer(session, rsaKey));
    EXPECT_EQ(0, module->LockLevel(7));
    ASSERT_EQ(CKR_OK, Login(session, "123456"));
    EXPECT_EQ(CKR_OK, deleteContainer(session, rsaKey));
    EXPECT_EQ(0, module->LockLevel(7));

    std::vector<CK_OBJECT_HANDLE> left(16);
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(session, nullptr, 0));
    ASSERT_EQ(CKR_OK, p11->C_FindObjects(session, left.data(), left.size(), &count));
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
    left.resize(count);
    // The P-384 certificate and keys and the file stay.
    EXPECT_EQ(4u, left.size());
    EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), rsaKey));
    for (CK_OBJECT_HANDLE object : left) {
        CK_KEY_TYPE type = CKK_RSA;
        CK_ATTRIBUTE keyType{CKA_KEY_TYPE, &type, sizeof type};
        if (p11->C_GetAttributeValue(session, object, &keyType, 1) == CKR_OK) {
            EXPECT_EQ(CKK_EC, type);
        }
    }
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, deleteContainer(session, rsaKey));
}

}  // namespace
