// Card login with secure PIN entry on a reader of the stand-in module: the
// module's own notice when the module extension has a PINPadDialog, else the
// card's PINPadDialog around the login. The readers belong to the test
// binary's private pcscd, with whose reader watcher the stand-in's core
// registers them; the stand-in's core and the library's share /dev/shm.
#include <gtest/gtest.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include <memory>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/CardloftAuthenticator.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/cards/TestCardModule.h"

using namespace QELCertMgrc;
using namespace QELCertMgrc::Extensions::Starcos;
using tolvane_testing::TestCardModule;

namespace {

// Initialisers in one source file run in the order of definition and before main, so the private
// /dev/shm is entered before the private pcscd is set up.
const bool kPrivateShm = tolvane_testing::EnterPrivateDevShm();
const bool kPcsc = cardloft_testing::UsePrivatePcscd();

// Both event lists are compared whole, so an empty list demands that this notice was never shown.
struct Row {
    const char* name;
    TestCardModule::Variant variant;
    bool moduleNotice;      // a PINPadDialog on the module extension
    bool cardNotice;        // a PINPadDialog on the card
    const char* keypadPin;  // what the keypad "types"
    const char* outcome;    // "ok", "NotAuthorized", "InvalidOperation"
    std::vector<std::string> moduleEvents;
    std::vector<std::string> cardEvents;
};

TEST(Keypad, SecurePinEntryShowsTheRightNoticeOrNone) {
    if (!kPrivateShm)
        GTEST_SKIP() << tolvane_testing::PrivateDevShmProblem();
    CARDLOFT_NEED_PCSCD();
    // In the second row both dialogs are set, yet neither may record an event: a dialog on the
    // module extension keeps the card's own notice quiet even when the module cannot take it.
    const Row rows[] = {
        {"module's notice", TestCardModule::Variant::Full, true, true, "123456", "ok", {"show 0 1", "hide"}, {}},
        {"module without C_SetCorePINPadDialog",
         TestCardModule::Variant::WithoutCoreDialog,
         true,
         true,
         "123456",
         "ok",
         {},
         {}},
        {"card's notice", TestCardModule::Variant::Full, false, true, "123456", "ok", {}, {"show 0 1", "hide"}},
        {"card's notice, wrong PIN typed",
         TestCardModule::Variant::Full,
         false,
         true,
         "000000",
         "NotAuthorized",
         {},
         {"show 0 1", "hide"}},
        {"no notice at all", TestCardModule::Variant::Full, false, false, "123456", "InvalidOperation", {}, {}},
    };
    const std::string reader = cardloft_testing::CardReader();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Cardloft::Core::InitChangeCommunicator();
        {
            // Declared before the layer, so the layer that loads this module by its path is
            // destroyed first.
            TestCardModule stand(TestCardModule::Path(row.variant));
            stand.Configure("slot 1 reader spe " + reader + ";slot 1 pin 1 123456;slot 1 keypad-pin " + row.keypadPin);
            PKCS11Module layer(p11test::Wide(stand.GetPath()));
            layer.Initialize();
            {
                // The extension and the card get the plain addresses of these two, so they are
                // declared ahead of the card and outlive it.
                p11test::RecordingPinPad moduleNotice, cardNotice;
                std::shared_ptr<Reader> slot;
                for (const std::shared_ptr<Reader>& r : layer.GetReaders(true, false))
                    if (r->GetSlotID() == 1)
                        slot = r;
                ASSERT_NE(nullptr, slot);
                auto* bridge = layer.GetExtension<CardloftModule>();
                ASSERT_NE(nullptr, bridge);
                if (row.moduleNotice)
                    bridge->SetCorePINPadDialog(&moduleNotice);
                // Holds the right PIN on purpose: were it asked in place of the keypad, the
                // "000000" row would log in, and its events would no longer be empty.
                p11test::ScriptedPinDialog dialog(L"123456");
                Card card(slot.get(), false, &dialog, row.cardNotice ? &cardNotice : nullptr);
                CardloftAuthenticator* authenticator = card.ConstructExtension<CardloftAuthenticator>();
                ASSERT_NE(nullptr, authenticator);
                CardloftBase* base = slot->ConstructExtension<CardloftBase>();
                ASSERT_NE(nullptr, base);
                std::string outcome = "ok";
                try {
                    // The pair lives only inside the try block. Leaving it, normally or by an
                    // exception, ends its lifetime, which is why the open count is 1 here but the
                    // lock level and open count must be 0 further down.
                    LoggedInReaderCardPair in = authenticator->Login(
                        base->GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login, PinType::UserPIN);
                    EXPECT_EQ(1, stand.OpenCount(1));
                } catch (const Exceptions::NotAuthorized&) {
                    outcome = "NotAuthorized";
                } catch (const Exceptions::InvalidOperation& e) {
                    outcome = "InvalidOperation";
                    // The text pins the refusal to the missing dialog, as other causes could raise
                    // the same exception type.
                    EXPECT_EQ(L"Card has no PINPadDialog", e.GetErrorMessage());
                }
                EXPECT_EQ(row.outcome, outcome);
                EXPECT_EQ(row.moduleEvents, moduleNotice.events);
                // With a wrong PIN "hide" must still follow "show 0 1", so a failed login may not
                // leave the notice standing.
                EXPECT_EQ(row.cardEvents, cardNotice.events);
                EXPECT_TRUE(dialog.events.empty());
                EXPECT_EQ(0, stand.LockLevel(1));
                EXPECT_EQ(0, stand.OpenCount(1));
                if (row.moduleNotice)
                    bridge->SetCorePINPadDialog(nullptr);
            }
            layer.Finalize();
        }
        namespace bip = boost::interprocess;
        Cardloft::Core::UninitChangeCommunicator();
        // Named Boost segments and mutexes outlast their users until removed. Removing both after
        // the communicator is shut down lets the next row start with fresh ones; remove only
        // returns false if the name does not exist.
        bip::shared_memory_object::remove(Cardloft::Core::CardChangeCommunicatorImpl::SegmentName().c_str());
        bip::named_mutex::remove(Cardloft::Core::CardChangeCommunicatorImpl::MutexName().c_str());
    }
}

}  // namespace
