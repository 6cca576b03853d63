// The module bridge, the mapping of card-core results, the pair holders and
// the card login, against the stand-in for the card-management product's
// module (its pairs hold in-memory test cards and record every card call
// with the pair's lock level), with a SoftHSM2 token and the access layer's
// test module as foreign modules. Runs in a private /dev/shm: the stand-in's
// card core and the library's share the card-change segment there.
#include <gtest/gtest.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "P11TestSupport.h"
#include "StandInFixture.h"
#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/CardloftAuthenticator.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/cards/TestCard.h"
#include "tolvane_testing/cards/TestCardModule.h"

using namespace QELCertMgrc;
using namespace QELCertMgrc::Extensions::Starcos;
using tolvane_testing::TestCard;
using tolvane_testing::TestCardModule;

namespace {

// Slot 1: a card with user PIN 123456 and PUK 87654321; slot 2 another card;
// slots 3, 7, 8: operator readers of those types, whose cards take the
// build's operator PIN; slot 5 answers without a pair.
const std::string kOperatorPin = TOLVANE_OPERATOR_READER_PIN;
// Entries are separated by semicolons and the string ends without one, so tests extend it by
// appending text that starts with a semicolon. It uses kOperatorPin, which has to be defined above
// it: globals of one file are initialised in the order of their definition.
const std::string kSlots =
    "slot 1 pin 1 123456;slot 1 pin 2 87654321;slot 2 pin 1 123456;"
    "slot 3 reader-type 3;slot 3 pin 1 " +
    kOperatorPin + ";slot 3 pin 2 87654321;slot 7 reader-type 7;slot 7 pin 1 " + kOperatorPin +
    ";slot 8 reader-type 8;slot 8 pin 1 " + kOperatorPin + ";slot 5 no-pair";

class BridgeTest : public standin::StandInTest {
protected:
    void Start(const std::string& settings = kSlots) { StandInTest::Start(settings); }
    // Returns a reference, so a missing extension is reported by throwing: gtest's ASSERT macros
    // can be used in void functions only.
    CardloftAuthenticator& Authenticator(Card& card) {
        CardloftAuthenticator* authenticator = card.ConstructExtension<CardloftAuthenticator>();
        if (!authenticator)
            throw std::runtime_error("no authenticator");
        return *authenticator;
    }
};

// Copies the calls from index from to the end. That index must not exceed the size, so the caller
// checks the size first.
std::vector<std::pair<int, int>> Since(const std::vector<std::pair<int, int>>& calls, size_t from) {
    return std::vector<std::pair<int, int>>(calls.begin() + static_cast<long>(from), calls.end());
}

TEST_F(BridgeTest, MainRoadLogsTheCardInThroughTheDialogAndReleasesInReverseUnderTheLock) {
    // A SoftHSM2 token in a module loaded beside the stand-in.
    tolvane_testing::SoftHsmToken token("other");
    PKCS11Module softhsm(p11test::Wide(tolvane_testing::SoftHsmToken::ModulePath()));
    softhsm.Initialize();
    Start();
    p11test::ScriptedPinDialog dialog(L"123456");
    Card& card = MakeCard(1, &dialog);
    ASSERT_NE(nullptr, SlotReader(1).ConstructExtension<CardloftBase>());
    CardloftAuthenticator& authenticator = Authenticator(card);
    {
        // The inner block ends the holder's life before the call record is read, so its release
        // steps are already in the record below.
        LoggedInReaderCardPair loggedIn = authenticator.Login(Base(1).GetReaderCardPair(), Cardloft::Core::CardAuthPin,
                                                              DialogType::Login, PinType::UserPIN);
        EXPECT_EQ((std::vector<std::string>{"show 0 1"}), dialog.events);
        EXPECT_EQ(1, dialog.forgotten);
        EXPECT_EQ(1, stand->LockLevel(1));
        EXPECT_EQ(1, stand->OpenCount(1));
        // Login is the newest call, and the pair is still locked and open once: nothing is
        // released while the holder lives.
        EXPECT_EQ(TestCard::kLogin, stand->CardCalls(1).back());
        auto* testCard = dynamic_cast<TestCard*>(loggedIn->GetCard());
        ASSERT_NE(nullptr, testCard);
    }
    // Logout, then Close, each while the pair was still locked.
    std::vector<std::pair<int, int>> calls = stand->CardCallsWithLockLevel(1);
    // Has to be fatal: with fewer than two calls the subtraction below would wrap around to a huge
    // index.
    ASSERT_GE(calls.size(), 2u);
    // Each entry is a card call and the lock level at that moment. An unlock before the close
    // would show as level 0 beside kClose.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{TestCard::kLogout, 1}, {TestCard::kClose, 1}}),
              Since(calls, calls.size() - 2));
    ExpectReleased(1);
    softhsm.Finalize();
}

// Rows that get no CardloftBase; the cache entry stays empty and the next
// lookup runs the constructor again.
TEST_F(BridgeTest, ForeignOrMisnamedModulesGetNoCardloftBaseAndAreAskedAgain) {
    tolvane_testing::SoftHsmToken token("foreign");
    {
        PKCS11Module softhsm(p11test::Wide(tolvane_testing::SoftHsmToken::ModulePath()));
        softhsm.Initialize();
        Reader* reader = p11test::ReaderByLabel(softhsm.GetReaders(true, false), "foreign");
        ASSERT_NE(nullptr, reader);
        EXPECT_EQ(nullptr, reader->ConstructExtension<CardloftBase>());
        EXPECT_EQ(nullptr, reader->GetCachedExtension<CardloftBase>());
        softhsm.Finalize();
    }
    // Each row changes a single part of the module's identity, the letter case of the description
    // or the manufacturer's name; either is enough for the reader to get no CardloftBase.
    const struct {
        const char* name;
        std::string settings;
    } identities[] = {
        {"description in other letter case", "description QEL CARDLOFT PKCS#11 Library"},
        {"another manufacturer", "manufacturer Q. EL."},
    };
    for (const auto& identity : identities) {
        SCOPED_TRACE(identity.name);
        Start(kSlots + ";" + identity.settings);
        Reader& reader = SlotReader(1);
        EXPECT_EQ(nullptr, reader.ConstructExtension<CardloftBase>());
        EXPECT_EQ(nullptr, reader.ConstructExtension<CardloftBase>());
        EXPECT_EQ(nullptr, reader.GetCachedExtension<CardloftBase>());
        layer->Finalize();
        layer.reset();
        stand->Reset();
    }

    // The product's identity without the vendor function: FuncLoadFailed
    // inside, null outside.
    tolvane_testing::TestPkcs11Module plain(
        tolvane_testing::TestPkcs11Module::Path(tolvane_testing::TestPkcs11Module::Variant::WithoutVendorFunctions));
    plain.Configure("identity cardloft");
    PKCS11Module module(p11test::Wide(plain.GetPath()));
    module.Initialize();
    // Rules out the identity as the cause: the module is accepted as the product's, so the
    // failures below come from the absent vendor function.
    ASSERT_TRUE(module.IsCardloft());
    Reader* reader = p11test::ReaderByLabel(module.GetReaders(true, false), "foreign");
    ASSERT_NE(nullptr, reader);
    // Calling the constructor directly shows the exception that ConstructExtension turns into
    // null.
    EXPECT_THROW(CardloftBase{reader}, Exceptions::FuncLoadFailed);
    EXPECT_EQ(nullptr, reader->ConstructExtension<CardloftBase>());
    EXPECT_EQ(nullptr, reader->ConstructExtension<CardloftBase>());
    module.Finalize();
}

TEST_F(BridgeTest, GetReaderCardPairMapsTheModulesAnswers) {
    // Slot 5 needs no injection since it is set up without a pair. For the other rows the string
    // makes the module's C_GetReaderCardPair answer with the given code. 0x80000123 does not fit a
    // signed int, so the expected error number is -2147483357.
    const struct {
        const char* name;
        unsigned long slot;
        std::string inject;
        int number;  // InternalError's number; -1: the layer's own exception
        const wchar_t* message;
    } cases[] = {
        {"CKR_OK without a pair", 5, "", 0, L"C_GetReaderCardPair returned CKR_OK without a pair"},
        {"token not present", 1, "inject C_GetReaderCardPair 0xE0 1", -1, L"CKR_TOKEN_NOT_PRESENT"},
        {"vendor value", 1, "inject C_GetReaderCardPair 0x80000123 1", static_cast<int>(0x80000123),
         L"Unhandled return value of C_GetReaderCardPair"},
        {"not supported", 1, "inject C_GetReaderCardPair 0x54 1", 0x54,
         L"C_GetReaderCardPair returned CKR_FUNCTION_NOT_SUPPORTED"},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardloftBase& base = Base(c.slot);
        if (!c.inject.empty())
            stand->Configure(c.inject);
        try {
            base.GetReaderCardPair();
            ADD_FAILURE() << "no exception";
        } catch (const Exceptions::InternalError& e) {
            EXPECT_EQ(c.number, e.GetErrorNumber());
            EXPECT_EQ(c.message, e.GetErrorMessage());
        } catch (const Exceptions::CardError& e) {
            // The number -1 marks the row that belongs here; a CardError for a row with a number
            // of its own fails this check.
            EXPECT_EQ(-1, c.number);
            EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, e.GetReturnValue());
            EXPECT_EQ(c.message, e.GetErrorMessage());
        }
        // No failed request may leave the lock behind, or later requests from other threads would
        // go on waiting.
        EXPECT_EQ(0, stand->LockLevel(1));
    }
    {
        // The injected answers no longer apply by now: an ordinary request gets a pair, holds one
        // lock level and gives it back at the end of the block.
        LockedReaderCardPair held = Base(1).GetReaderCardPair();
        ASSERT_NE(nullptr, held.Get());
        EXPECT_EQ(1, stand->LockLevel(1));
    }
    EXPECT_EQ(0, stand->LockLevel(1));
}

// The mapping of card-core results, written from the product's table.
struct MappingRow {
    int result;
    const char* exception;  // class name; "bad_alloc" for std::bad_alloc
    // Left at 0 in the bad_alloc, UserCancelled and LibraryError rows, for which ExpectRow returns
    // before comparing it.
    CK_RV rv;
    // Null in the LibraryError rows, which are checked by operation and code instead. ExpectRow
    // must return before it reaches this field for them.
    const wchar_t* message;
    bool pinKind;  // NotAuthorized: the kind follows the auth id
};

// Used twice: each row is passed straight to CheckCardloftErr, and in the login test it also gets
// a slot of its own, counted from 100. Result 2 is on slot 100, and result 124, the 22nd row, is
// on slot 121. Inserting a row moves the later slots, and the loops there follow by themselves.
const MappingRow kMappingRows[] = {
    {2, "UserCancelled", 0, L"", false},
    {100, "bad_alloc", 0, L"", false},
    {101, "InvalidArgument", 0x7, L"", false},
    {102, "CardError", 0x6, L"", false},
    {103, "CardError", 0x6, L"", false},
    {104, "InvalidArgument", 0x150, L"", false},
    {105, "InvalidArgument", 0x21, L"", false},
    {106, "CardError", 0x6, L"", false},
    {107, "CardError", 0x80001000, L"", false},
    {108, "InvalidArgument", 0x13, L"", false},
    {109, "InvalidArgument", 0xC0, L"", false},
    {113, "InvalidCardOperation", 0x5, L"", false},
    {114, "CardNotRecognized", 0xE1, L"", false},
    {115, "InvalidCardOperation", 0xE0, L"", false},
    {116, "InvalidCardOperation", 0xB0, L"", false},
    {117, "CardError", 0x30, L"", false},
    {118, "CardError", 0x6, L"", false},
    {120, "CardOutOfMemory", 0x31, L"", false},
    {121, "NotAuthorized", 0x80001001, L"", true},
    {122, "NotAuthorized", 0x102, L"PIN not initialized", true},
    {123, "NotAuthorized", 0xA4, L"Attempted login with blocked PIN", true},
    {124, "NotAuthorized", 0xA0, L"Incorrect PIN entered", true},
    {127, "CardError", 0x50, L"", false},
    {133, "InvalidArgument", 0xA1, L"PIN or PUK not confirming to policy", false},
    // Without a mapping of their own.
    {1, "LibraryError", 0, nullptr, false},
    {3, "LibraryError", 0, nullptr, false},
    {99, "LibraryError", 0, nullptr, false},
    {110, "LibraryError", 0, nullptr, false},
    {119, "LibraryError", 0, nullptr, false},
    {125, "LibraryError", 0, nullptr, false},
    {128, "LibraryError", 0, nullptr, false},
    {129, "LibraryError", 0, nullptr, false},
    {130, "LibraryError", 0, nullptr, false},
    {131, "LibraryError", 0, nullptr, false},
    {132, "LibraryError", 0, nullptr, false},
    {134, "LibraryError", 0, nullptr, false},
    {-1, "LibraryError", 0, nullptr, false},
};

// What a thrown exception is, in the row's terms.
struct Seen {
    std::string exception;
    CK_RV rv = 0;
    std::wstring message;
    // Stays -1 unless a NotAuthorized was caught; the kinds compared in ExpectRow are 0 to 2.
    int pinKind = -1;
    std::wstring argument;
    std::wstring library, function, information;
};

// Runs the call and records what it threw, so one test can compare many outcomes. The first
// matching handler wins, so the more specific exceptions stand before CardError, and QELException
// comes last. An exception of a type not listed escapes and fails the test.
template <class Call>
Seen Catch(Call call) {
    Seen seen;
    try {
        call();
        seen.exception = "nothing";
    } catch (const std::bad_alloc&) {
        seen.exception = "bad_alloc";
    } catch (const Exceptions::NotAuthorized& e) {
        seen.exception = "NotAuthorized";
        seen.rv = e.GetReturnValue();
        seen.message = e.GetErrorMessage();
        seen.pinKind = e.GetPinType();
    } catch (const Exceptions::InvalidArgument& e) {
        seen.exception = "InvalidArgument";
        seen.rv = e.GetReturnValue();
        seen.message = e.GetErrorMessage();
        seen.argument = e.GetParameterName();
    } catch (const Exceptions::CardError& e) {
        // CardError's own subclasses by their class name.
        const std::string name = e.GetClassName().c_str();
        // Keeps the text after the last colon, so a name such as A::B::CardError gives CardError.
        // Without a colon rfind returns npos, and npos + 1 is 0, which keeps the whole name.
        seen.exception = name.substr(name.rfind(':') + 1);
        seen.rv = e.GetReturnValue();
        seen.message = e.GetErrorMessage();
    } catch (const Exceptions::LibraryError& e) {
        seen.exception = "LibraryError";
        seen.message = e.GetErrorMessage();
        seen.library = e.GetLibrary();
        seen.function = e.GetFunction();
        seen.information = e.GetInformation();
    } catch (const Exceptions::UserCancelled&) {
        seen.exception = "UserCancelled";
    } catch (const qelstd::QELException& e) {
        seen.exception = "other";
        const qelstd::QELBasicString<wchar_t> text = e.ToString();
        seen.message.assign(text.begin(), text.end());
    }
    return seen;
}

void ExpectRow(const MappingRow& row, const Seen& seen, Cardloft::Core::CardAuthId authId, const wchar_t* operation) {
    SCOPED_TRACE(row.result);
    EXPECT_EQ(row.exception, seen.exception);
    // Decided by the exception seen and not by the row, as the check above has already recorded a
    // mismatch. A LibraryError carries the library, the operation and the code in decimal, so
    // result -1 is expected as the text -1.
    if (seen.exception == "LibraryError") {
        EXPECT_EQ(L"CardloftCore", seen.library);
        EXPECT_EQ(operation, seen.function);
        EXPECT_EQ(std::to_wstring(row.result), seen.information);
        return;
    }
    if (seen.exception == "bad_alloc" || seen.exception == "UserCancelled")
        return;
    EXPECT_EQ(row.rv, seen.rv);
    EXPECT_EQ(row.message, seen.message);
    if (row.result == 133) {
        EXPECT_EQ(L"PIN/PUK", seen.argument);
    }
    if (row.pinKind) {
        // Auth id 2 is expected as kind 1, id 3 as kind 2 and any other id as kind 0.
        EXPECT_EQ(authId == 2 ? 1 : authId == 3 ? 2 : 0, seen.pinKind);
    }
}

TEST(CheckCardloftErr, EveryResultGivesItsRowsException) {
    EXPECT_EQ(0, CardloftBase::CheckCardloftErr(0, L"ReaderCardPair::Login", Cardloft::Core::CardAuthPin));
    // Three auth ids per row show that the kind follows the id where pinKind is set, and that the
    // rest of the outcome does not depend on it.
    for (const MappingRow& row : kMappingRows)
        for (Cardloft::Core::CardAuthId authId :
             {Cardloft::Core::CardAuthPin, Cardloft::Core::CardAuthPuk, Cardloft::Core::CardAuthPin3})
            ExpectRow(row, Catch([&] { CardloftBase::CheckCardloftErr(row.result, L"Some::Operation", authId); }),
                      authId, L"Some::Operation");
}

// The same rows from a real login: the card answers the code, the static
// login raises the row's exception and leaves the pair released.
TEST_F(BridgeTest, LoginResultsOfTheCardRaiseTheRowsExceptionAndReleaseThePair) {
    std::string settings = kSlots;
    unsigned long slot = 100;
    // Adds one slot per row whose card answers the login call with the row's code. The first entry
    // names slot 100, then kLogin's number, then result 2; the second loop counts from 100 again
    // to meet the same pairs.
    for (const MappingRow& row : kMappingRows)
        settings += ";slot " + std::to_string(slot++) + " result " + std::to_string(TestCard::kLogin) + " " +
                    std::to_string(row.result);
    Start(settings);
    const unsigned char pin[] = {'1', '2', '3', '4', '5', '6'};
    slot = 100;
    for (const MappingRow& row : kMappingRows) {
        const unsigned long current = slot++;
        for (Cardloft::Core::CardAuthId authId : {Cardloft::Core::CardAuthPin, Cardloft::Core::CardAuthPuk}) {
            ExpectRow(row, Catch([&] {
                          CardloftAuthenticator::Login(Base(current).GetReaderCardPair(), authId, pin, sizeof pin);
                      }),
                      authId, L"ReaderCardPair::Login");
            // Checked after each login, so a pair left locked or open shows up at the login that
            // caused it and not at a later one.
            ExpectReleased(current);
        }
    }
}

TEST_F(BridgeTest, HoldersReleaseWhatTheyAcquiredOnFailureAndNothingWhenMovedFrom) {
    Start(kSlots + ";slot 4 result " + std::to_string(TestCard::kOpen) + " 115");
    // Open fails: the pair is unlocked, the card not closed.
    const size_t before = stand->CardCalls(4).size();
    // Open reports its result itself and does not go through CheckCardloftErr, so 115 arrives as a
    // LibraryError with the text 115 and not as the InvalidCardOperation of the table.
    Seen open = Catch([&] { Base(4).GetReaderCardPair().Open(); });
    EXPECT_EQ("LibraryError", open.exception);
    EXPECT_EQ(L"ReaderCardPair::Open", open.function);
    EXPECT_EQ(L"115", open.information);
    const std::vector<int> afterOpen = stand->CardCalls(4);
    ASSERT_LE(before, afterOpen.size());
    // One kOpen and no kClose: the OpenReaderCardPair was never fully built, so its destructor did
    // not run and the inner holder just unlocked.
    EXPECT_EQ((std::vector<int>{TestCard::kOpen}), std::vector<int>(afterOpen.begin() + before, afterOpen.end()));
    ExpectReleased(4);

    // A wrong PIN: closed and unlocked, with no logout of a card that was
    // never logged in.
    const unsigned char wrong[] = {'0', '0', '0', '0', '0', '0'};
    const size_t beforeLogin = stand->CardCalls(1).size();
    // The holders are temporaries, destroyed before Catch returns even though the login throws, so
    // the calls can be compared right after.
    Seen login = Catch([&] { Base(1).GetReaderCardPair().Open().Login(Cardloft::Core::CardAuthPin, wrong, 6); });
    EXPECT_EQ("NotAuthorized", login.exception);
    EXPECT_EQ(CKR_PIN_INCORRECT, login.rv);
    const std::vector<int> afterLogin = stand->CardCalls(1);
    ASSERT_LE(beforeLogin, afterLogin.size());
    EXPECT_EQ((std::vector<int>{TestCard::kOpen, TestCard::kLogin, TestCard::kClose}),
              std::vector<int>(afterLogin.begin() + static_cast<long>(beforeLogin), afterLogin.end()));
    ExpectReleased(1);

    // Moved-from holders release nothing: the one level is given back once.
    {
        LockedReaderCardPair first = Base(1).GetReaderCardPair();
        // Ownership passes along first, second, open, in and moved. At the end of the block moved
        // alone holds the pair; the others are empty and their destructors release nothing.
        LockedReaderCardPair second(std::move(first));
        EXPECT_EQ(nullptr, first.Get());
        OpenReaderCardPair open = second.Open();
        EXPECT_EQ(nullptr, second.Get());
        const unsigned char right[] = {'1', '2', '3', '4', '5', '6'};
        LoggedInReaderCardPair in = open.Login(Cardloft::Core::CardAuthPin, right, 6);
        LoggedInReaderCardPair moved(std::move(in));
        EXPECT_EQ(nullptr, in.Get());
        EXPECT_EQ(1, stand->LockLevel(1));
        EXPECT_EQ(1, stand->OpenCount(1));
    }
    ExpectReleased(1);
    const std::vector<int> calls = stand->CardCalls(1);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ((std::vector<int>{TestCard::kLogout, TestCard::kClose}), std::vector<int>(calls.end() - 2, calls.end()));
}

TEST_F(BridgeTest, WhileAHolderLivesAnotherThreadsPairRequestWaits) {
    Start();
    CardloftBase& base = Base(1);
    std::atomic<bool> returned{false};
    std::thread second;
    {
        LockedReaderCardPair held = base.GetReaderCardPair();
        // The request has to come from another thread, and the join has to wait until the block
        // has ended: joining while held lives would wait for a thread that itself waits for held.
        second = std::thread([&] {
            LockedReaderCardPair pair = base.GetReaderCardPair();
            returned = true;
        });
        // The pause gives the thread time to reach the lock. A slow start cannot make the check
        // fail, because returned stays false as long as held keeps the pair.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(returned);
    }
    second.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(0, stand->LockLevel(1));
}

// Operator readers send the operator PIN for a user-PIN login, without a
// dialog (their cards take only that PIN); a PUK login on them asks the
// dialog.
TEST_F(BridgeTest, OperatorReadersSendTheOperatorPinAndAskTheDialogOnlyForOtherPins) {
    const unsigned long operatorSlots[] = {3, 7, 8};
    // Slot 9 has an operator reader type but a card that takes 4242, so the build's PIN is refused
    // there until it is replaced.
    Start(kSlots + ";slot 9 reader-type 3;slot 9 pin 1 4242");
    for (unsigned long slot : operatorSlots) {
        SCOPED_TRACE(slot);
        p11test::ScriptedPinDialog dialog(L"87654321");
        Card& card = MakeCard(slot, &dialog);
        {
            LoggedInReaderCardPair in = Authenticator(card).Login(
                Base(slot).GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login, PinType::UserPIN);
            EXPECT_EQ(1, stand->OpenCount(slot));
        }
        EXPECT_TRUE(dialog.events.empty());
        ExpectReleased(slot);
        // Slot 3 is the one operator reader here that kSlots gives a PUK. The single event
        // expected also shows that the user-PIN login before it asked nothing.
        if (slot == 3) {
            LoggedInReaderCardPair in = Authenticator(card).Login(
                Base(slot).GetReaderCardPair(), Cardloft::Core::CardAuthPuk, DialogType::Login, PinType::SOPIN);
            EXPECT_EQ((std::vector<std::string>{"show 0 2"}), dialog.events);
        }
    }

    // A PIN set at run time is what reaches the card; the build's no longer
    // opens this reader.
    p11test::ScriptedPinDialog none;
    Card& card = MakeCard(9, &none);
    Seen before = Catch([&] {
        Authenticator(card).Login(Base(9).GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login,
                                  PinType::UserPIN);
    });
    EXPECT_EQ("NotAuthorized", before.exception);
    EXPECT_EQ(CKR_PIN_INCORRECT, before.rv);
    // Set on the Card class, so it reaches beyond this card and this test. It is changed back
    // before the checks, and Catch holds back a login exception that would otherwise skip that
    // step.
    Card::SetOperatorReaderPIN(L"4242");
    Seen after = Catch([&] {
        Authenticator(card).Login(Base(9).GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login,
                                  PinType::UserPIN);
    });
    Card::SetOperatorReaderPIN(L"");
    EXPECT_EQ("nothing", after.exception);
    EXPECT_TRUE(none.events.empty());
    ExpectReleased(9);
}

TEST_F(BridgeTest, AuthenticatorRefusesCancelsAndForeignPairsWithoutTouchingTheCard) {
    Start();
    p11test::ScriptedPinDialog dialog(L"123456");
    dialog.cancel = true;
    Card& card = MakeCard(1, &dialog);
    const size_t before = stand->CardCalls(1).size();
    Seen cancelled = Catch([&] {
        Authenticator(card).Login(Base(1).GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login,
                                  PinType::UserPIN);
    });
    EXPECT_EQ("UserCancelled", cancelled.exception);
    EXPECT_EQ(before, stand->CardCalls(1).size());  // never opened
    ExpectReleased(1);

    // An empty answer is a cancel too, never a null PIN.
    dialog.cancel = false;
    dialog.pin = L"";
    EXPECT_EQ("UserCancelled", Catch([&] {
                                   Authenticator(card).Login(Base(1).GetReaderCardPair(), Cardloft::Core::CardAuthPin,
                                                             DialogType::Login, PinType::UserPIN);
                               }).exception);
    EXPECT_EQ(before, stand->CardCalls(1).size());

    // The authenticator belongs to slot 1's card and the pair to slot 2. The dialog still answers
    // with an empty PIN, which would give UserCancelled, so InvalidArgument shows that the pair is
    // checked before the dialog's answer counts.
    Seen foreign = Catch([&] {
        Authenticator(card).Login(Base(2).GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login,
                                  PinType::UserPIN);
    });
    EXPECT_EQ("InvalidArgument", foreign.exception);
    EXPECT_EQ(L"pair", foreign.argument);
    // The refused pair was locked when it was handed over, so refusing it must also unlock it.
    ExpectReleased(2);
    ExpectReleased(1);

    Card& bare = MakeCard(1);
    // Caught here rather than with Catch, which has no handler of its own for InvalidOperation, so
    // that the exact type and message are checked.
    try {
        Authenticator(bare).Login(Base(1).GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login,
                                  PinType::UserPIN);
        ADD_FAILURE() << "no exception";
    } catch (const Exceptions::InvalidOperation& e) {
        EXPECT_EQ(L"Card has no PINDialog", e.GetErrorMessage());
    }
    ExpectReleased(1);
}

// The module extension also installs the notice in this library's own card
// core: a keypad login on a pair built in this process shows the layer's
// PINPadDialog while the dialog is installed, and nothing once it is taken
// back.
TEST_F(BridgeTest, CoreNoticeFollowsTheModuleExtensionsPinPadDialog) {
    Start();
    // Being declared before notice, bridge outlives it. The dialog therefore has to be taken back
    // before the test ends, as the later call with nullptr does.
    CardloftModuleCore bridge(layer.get());
    p11test::RecordingPinPad notice;

    Cardloft::Core::ReaderCardPair pair;
    pair.SetReader(std::make_unique<Cardloft::Core::Reader>(&pair, "Keypad Reader", true, false),
                   Cardloft::Core::ReaderTypeStandard);
    auto card = std::make_unique<TestCard>(static_cast<Cardloft::Core::CardType>(4), &pair);
    card->Store()->pins[1].value = "123456";
    card->Store()->keypadPin = "123456";
    pair.SetCard(std::move(card), static_cast<Cardloft::Core::CardType>(4));

    auto keypadLogin = [&] {
        // The holder takes over a lock level that is already held, so Lock comes first. One Lock
        // and the holder's one Unlock per login bring the count back to 0, as checked at the end.
        pair.Lock();
        LockedReaderCardPair locked(&pair);
        // A null PIN with length 0 makes this a keypad login. The returned holder is destroyed
        // when the lambda returns, which logs out, closes and unlocks, so the pair is ready for
        // the second run.
        LoggedInReaderCardPair in =
            CardloftAuthenticator::Login(std::move(locked), Cardloft::Core::CardAuthPin, nullptr, 0);
    };
    bridge.SetCorePINPadDialog(&notice);
    EXPECT_TRUE(bridge.IsSetCorePINPadDialog());
    keypadLogin();
    EXPECT_EQ((std::vector<std::string>{"show 0 1", "hide"}), notice.events);
    // The module got the adapter too.
    EXPECT_EQ((std::vector<std::string>{"C_SetCorePINPadDialog set"}), stand->Calls("C_SetCorePINPadDialog"));

    bridge.SetCorePINPadDialog(nullptr);
    EXPECT_FALSE(bridge.IsSetCorePINPadDialog());
    keypadLogin();
    // Still the two events of the first login, so the second one neither showed nor hid a notice.
    EXPECT_EQ(2u, notice.events.size());
    EXPECT_EQ(0, pair.GetLockCount());
}

}  // namespace
