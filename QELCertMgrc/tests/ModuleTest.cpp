// Module loading and readers, on SoftHSM2 (checked against pkcs11-tool) and
// through the test module.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Session.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

using namespace QELCertMgrc;
using p11test::ReaderByLabel;
using p11test::Wide;
using tolvane_testing::SoftHsmToken;
using tolvane_testing::TestPkcs11Module;

namespace {

// The value after "name :" (or "name  value") in pkcs11-tool's output.
std::string ToolValue(const std::string& output, const std::string& name) {
    // The pattern skips the padding after the name, an optional colon and at least one blank, then
    // takes the rest of the line. "serial num         : 12" gives "12". The first match in the
    // output wins, and a name that does not occur gives an empty string. The name is used as a
    // regular expression, so special characters in it would need escaping.
    std::smatch match;
    if (std::regex_search(output, match, std::regex(name + " *:? +([^\n]*)")))
        return match[1];
    return std::string();
}

class ModuleTest : public p11test::TokenTest {};

}  // namespace

TEST_F(ModuleTest, SoftHsmDescribesItselfAsPkcs11ToolSaysIt) {
    auto module = LoadSoftHsm();
    EXPECT_TRUE(module->IsInitialized());
    std::string info = tolvane_testing::Run({"pkcs11-tool", "--module", SoftHsmToken::ModulePath(), "-I"}).out;
    const ModuleInfo& ours = module->GetInfo();
    EXPECT_EQ(Wide(ToolValue(info, "Manufacturer")), ours.GetManufacturer());
    std::string library = ToolValue(info, "Library");  // "<description> (ver 2.6)"
    // The tool prints description and version on one line, so the version part is cut off before
    // comparing. If " (ver " did not occur, find would give npos and substr would keep the whole
    // line.
    EXPECT_EQ(Wide(library.substr(0, library.find(" (ver "))), ours.GetDescription());
    EXPECT_EQ(2, ours.GetCryptokiVersion().major);
    EXPECT_EQ(40, ours.GetCryptokiVersion().minor);
    EXPECT_FALSE(module->IsCardloft());
    EXPECT_FALSE(module->IsGemalto());
}

TEST_F(ModuleTest, ReadersTokensAndMechanismsAsPkcs11ToolListsThem) {
    auto module = LoadSoftHsm();
    EXPECT_TRUE(module->GetReaders(false, false).IsEmpty()) << "no slot list before the first refresh";
    const ReaderList& readers = module->GetReaders(true, false);
    // The token and SoftHSM2's spare uninitialised slot.
    ASSERT_EQ(2u, readers.GetSize());
    Reader* reader = ReaderByLabel(readers, kLabel);
    ASSERT_NE(nullptr, reader);

    std::string slots = token->Tool({"-L"}).out;
    ReaderInfo slot = reader->GetInfo();
    // In the tool's listing a slot's description ends its line and the token label comes next.
    // Searching for both together ties the description to a slot that holds a token.
    EXPECT_NE(std::string::npos,
              slots.find(Utils::WideChar2MultiByte(slot.GetSlotDescription(), "UTF-8") + "\n  token label"));
    EXPECT_TRUE(slot.IsCardPresent());
    CardInfo card = reader->GetCardInfo();
    // The serial number is kept as the raw field of 16 characters with its padding. It has to be
    // decoded before it can equal the tool's trimmed text.
    EXPECT_EQ(16u, card.GetSerialNumber().size());
    EXPECT_EQ(ToolValue(slots, "serial num"), Utils::DecodeCryptokiString(card.GetSerialNumber()));
    EXPECT_EQ(Wide(ToolValue(slots, "token manufacturer")), card.GetManufacturer());
    EXPECT_EQ(Wide(ToolValue(slots, "token model")), card.GetModel());
    EXPECT_TRUE(card.GetFlags() & CKF_TOKEN_INITIALIZED);
    EXPECT_FALSE(card.HasProtectedAuthenticationPath());
    EXPECT_EQ(16u, card.GetUtcTime().size());

    // pkcs11-tool -M prints one line per mechanism after its heading.
    std::string listed = token->Tool({"-M"}).out;
    // One line is taken off for the heading, so the number of mechanisms equals the remaining line
    // breaks.
    size_t lines = static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n')) - 1;
    std::vector<MechanismType::Type> mechanisms = reader->GetMechanisms();
    EXPECT_EQ(lines, mechanisms.size());
    for (MechanismType::Type wanted : {MechanismType::Sha256, MechanismType::RsaPkcs, MechanismType::Ecdsa})
        EXPECT_NE(mechanisms.end(), std::find(mechanisms.begin(), mechanisms.end(), wanted)) << wanted;
    MechanismInfo keyGen = reader->GetMechanismInfo(MechanismType::RsaPkcsKeyPairGen);
    std::smatch sizes;
    // The two groups catch the smallest and the largest key size from the tool's text. They are
    // compared as numbers with what the reader reports.
    ASSERT_TRUE(std::regex_search(listed, sizes, std::regex("RSA-PKCS-KEY-PAIR-GEN, keySize=\\{(\\d+),(\\d+)\\}")));
    EXPECT_EQ(std::stoul(sizes[1]), keyGen.GetMinKeySize());
    EXPECT_EQ(std::stoul(sizes[2]), keyGen.GetMaxKeySize());
    EXPECT_TRUE(keyGen.GetFlags() & CKF_GENERATE_KEY_PAIR);
    try {
        reader->GetMechanismInfo(static_cast<MechanismType::Type>(0x7FFFFFF0));
        ADD_FAILURE() << "unknown mechanism accepted";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(CKR_MECHANISM_INVALID, e.GetReturnValue());
    }
}

TEST_F(ModuleTest, SecondModuleObjectOnTheSamePathNeverFinalises) {
    {
        auto first = LoadTestModule();
        auto second = LoadTestModule();  // C_Initialize answers "already initialised"
        EXPECT_TRUE(first->IsInitialized());
        // False here means that this object did not initialise the library and so owes no
        // C_Finalize. It does not mean that the object is unusable: it lists readers just below.
        EXPECT_FALSE(second->IsInitialized());
        EXPECT_EQ(first->GetInfo().GetDescription(), second->GetInfo().GetDescription());
        EXPECT_NE(nullptr, ReaderByLabel(second->GetReaders(true, false), kLabel));
        second.reset();
        EXPECT_TRUE(control->Calls("C_Finalize").empty());
        // The first object still works with the module.
        EXPECT_NE(nullptr, ReaderByLabel(first->GetReaders(true, false), kLabel));
        first->Finalize();
        first->Finalize();  // owed once only
    }
    // There were several chances to finalise: the end of the second object, two explicit calls and
    // the end of the first object. Just one reached the library.
    EXPECT_EQ(1u, control->Calls("C_Finalize").size());
}

TEST_F(ModuleTest, PathsThatAreNotModules) {
    tolvane_testing::TempDir dir;
    tolvane_testing::WriteFile(dir.File("text.so"), "not an ELF object\n");
    // Covers two ways to fail: a path the loader cannot open, and a path that is not absolute. The
    // bare name "libsofthsm2.so" is refused although a loader given such a name would search its
    // library directories for it.
    const struct {
        std::string path;
        const char* loaderSays;  // part of the loader's text
    } unopenable[] = {
        {dir.File("missing.so"), "No such file"},
        {dir.File("text.so"), "text.so"},
        {"libsofthsm2.so", "absolute"},
        {"", "absolute"},
    };
    for (const auto& c : unopenable) {
        try {
            PKCS11Module module(Wide(c.path));
            ADD_FAILURE() << "opened " << c.path;
        } catch (const Exceptions::FileOpenFailed& e) {
            // The exception keeps the path, its own description and the loader's text apart. Only
            // a part of the loader's text is compared, because its full wording belongs to the
            // platform.
            EXPECT_EQ(Wide(c.path), e.GetFileName());
            EXPECT_EQ(L"Failed to open file " + Wide(c.path), e.GetErrorDescription());
            EXPECT_NE(std::string::npos, e.GetLoaderMessage().find(c.loaderSays)) << e.GetLoaderMessage();
        }
    }
    // A shared object without C_GetFunctionList (a library that depends on
    // p11-kit would offer p11-kit's: the symbol is looked up in the
    // library's dependencies too).
    try {
        PKCS11Module module(Wide(TestPkcs11Module::Path(TestPkcs11Module::Variant::NotAModule)));
        ADD_FAILURE() << "took a library without C_GetFunctionList";
    } catch (const Exceptions::FuncLoadFailed& e) {
        EXPECT_EQ("C_GetFunctionList", e.GetFunctionName());
        EXPECT_EQ(L"Could not load functionC_GetFunctionList", e.GetErrorDescription());
        EXPECT_NE(std::string::npos, e.GetLoaderMessage().find("C_GetFunctionList")) << e.GetLoaderMessage();
    }
}

TEST_F(ModuleTest, FailingInitialisationLeavesNothingLoaded) {
    control->Configure("inject C_Initialize 0x6");
    PKCS11ModuleManager manager;
    try {
        manager.LoadModule(Wide(TestPkcs11Module::Path()));
        ADD_FAILURE() << "loaded";
    } catch (const Exceptions::CardError& e) {
        EXPECT_EQ(CKR_FUNCTION_FAILED, e.GetReturnValue());
    }
    EXPECT_TRUE(manager.GetModules().IsEmpty());
    // An initialisation that failed leaves nothing to finalise, so C_Finalize must not be called
    // while the half-loaded module is taken down.
    EXPECT_TRUE(control->Calls("C_Finalize").empty());

    // The reset also removes the C_Initialize error from above, so that the failure seen next can
    // only come from C_GetFunctionList.
    control->Configure("reset\ninject C_GetFunctionList 0x54");
    try {
        PKCS11Module module(Wide(TestPkcs11Module::Path()));
        ADD_FAILURE() << "loaded";
    } catch (const Exceptions::InternalError& e) {
        EXPECT_EQ(L"C_GetFunctionList returned CKR_FUNCTION_NOT_SUPPORTED", e.GetErrorMessage());
        // An InternalError carries the PKCS#11 return value as its error number, here the injected
        // 0x54.
        EXPECT_EQ(0x54, e.GetErrorNumber());
    }
}

TEST_F(ModuleTest, ReturnValuesOfReaderCallsBecomeTheLayersExceptions) {
    auto module = LoadTestModule();
    Reader* reader = ReaderByLabel(module->GetReaders(true, false), kLabel);
    ASSERT_NE(nullptr, reader);
    // Each call is paired with the name of the function where the error is injected. All six are
    // run with all ten values below, which shows that the translation does not depend on the
    // reader method that met the error.
    const struct {
        const char* function;
        std::function<void()> call;
    } calls[] = {
        {"C_GetSlotInfo", [&] { reader->GetInfo(); }},
        {"C_GetTokenInfo", [&] { reader->GetCardInfo(); }},
        {"C_GetMechanismList", [&] { reader->GetMechanisms(); }},
        {"C_GetMechanismInfo", [&] { reader->GetMechanismInfo(MechanismType::Sha256); }},
        {"C_InitToken", [&] { reader->InitCard(L"label", L"5678"); }},
        {"C_OpenSession", [&] { reader->OpenSession(false); }},
    };
    // The value is named in the exception's text ("" where the class alone
    // names it); a value that no caller handles in the text "C_... returned
    // CKR_...", or, without a name, "Unhandled return value of C_...".
    const struct {
        unsigned long rv;
        // Most entries compare typeid and so demand exactly that class. The entry for the invalid
        // slot uses dynamic_cast and would accept a derived class too.
        std::function<bool(const qelstd::QELException&)> is;
        std::string text;
    } values[] = {
        {CKR_SLOT_ID_INVALID, [](auto& e) { return dynamic_cast<const Exceptions::InvalidArgument*>(&e) != nullptr; },
         "CKR_SLOT_ID_INVALID"},
        {CKR_DEVICE_ERROR, [](auto& e) { return typeid(e) == typeid(Exceptions::CardError); }, "CKR_DEVICE_ERROR"},
        {CKR_DEVICE_MEMORY, [](auto& e) { return typeid(e) == typeid(Exceptions::CardOutOfMemory); },
         "CKR_DEVICE_MEMORY"},
        {CKR_CRYPTOKI_NOT_INITIALIZED, [](auto& e) { return typeid(e) == typeid(Exceptions::InvalidCardOperation); },
         "CKR_CRYPTOKI_NOT_INITIALIZED"},
        {CKR_TOKEN_NOT_RECOGNIZED, [](auto& e) { return typeid(e) == typeid(Exceptions::CardNotRecognized); }, ""},
        {CKR_FUNCTION_CANCELED, [](auto& e) { return typeid(e) == typeid(Exceptions::UserCancelled); }, ""},
        {CKR_FUNCTION_NOT_SUPPORTED, [](auto& e) { return typeid(e) == typeid(Exceptions::InternalError); },
         "@ returned CKR_FUNCTION_NOT_SUPPORTED"},
        {CKR_BUFFER_TOO_SMALL, [](auto& e) { return typeid(e) == typeid(Exceptions::InternalError); },
         "@ returned CKR_BUFFER_TOO_SMALL"},
        {CKR_KEY_SIZE_RANGE, [](auto& e) { return typeid(e) == typeid(Exceptions::InternalError); },
         "@ returned CKR_KEY_SIZE_RANGE"},
        {CKR_VENDOR_DEFINED | 0x123, [](auto& e) { return typeid(e) == typeid(Exceptions::InternalError); },
         "Unhandled return value of @"},
    };
    for (const auto& call : calls)
        for (const auto& value : values) {
            // Written afresh for each pair. The reset drops what the previous pair left, and the
            // final 1 makes the error occur once.
            control->Configure("reset\ninject " + std::string(call.function) + " " + std::to_string(value.rv) + " 1");
            try {
                call.call();
                ADD_FAILURE() << call.function << " accepted " << value.rv;
            } catch (const qelstd::QELException& e) {
                EXPECT_TRUE(value.is(e)) << call.function << " " << value.rv << ": " << e.GetClassName();
                std::string text = value.text;
                // The @ stands for the function of the current row. For C_GetSlotInfo "@ returned
                // CKR_BUFFER_TOO_SMALL" becomes "C_GetSlotInfo returned CKR_BUFFER_TOO_SMALL".
                // Texts without @ are compared as they are.
                if (const size_t at = text.find('@'); at != std::string::npos)
                    text.replace(at, 1, call.function);
                EXPECT_EQ(Wide(text), e.GetErrorMessage().c_str()) << call.function << " " << value.rv;
                if (auto* internal = dynamic_cast<const Exceptions::InternalError*>(&e)) {
                    // Return values are unsigned and wider than the int of the error number, so
                    // the expected value is narrowed to 32 bits first. CKR_VENDOR_DEFINED | 0x123
                    // is 0x80000123 and becomes -2147483357.
                    EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(value.rv)), internal->GetErrorNumber());
                }
            }
        }
}

TEST_F(ModuleTest, GrowingSlotListIsRetriedABoundedNumberOfTimes) {
    auto module = LoadTestModule();
    control->Configure("grow-slot-list 3");
    EXPECT_EQ(2u, module->GetReaders(true, false).GetSize());
    EXPECT_EQ(5u, control->Calls("C_GetSlotList").size());  // the size, three growths, the list

    // Remembered to find out later whether the failed refresh replaced the reader objects or left
    // them alone.
    Reader* before = module->GetReaders(false, false)[0].get();
    // A growth of -1 never ends. The reset also empties the call record, without which the five
    // calls from above would be counted again below.
    control->Configure("reset\ngrow-slot-list -1");
    try {
        module->GetReaders(true, false);
        ADD_FAILURE() << "a slot list that never stops growing was taken";
    } catch (const Exceptions::InternalError& e) {
        EXPECT_EQ(L"C_GetSlotList returned CKR_BUFFER_TOO_SMALL", e.GetErrorMessage());
        EXPECT_EQ(static_cast<int>(CKR_BUFFER_TOO_SMALL), e.GetErrorNumber());
    }
    // One size query and sixteen attempts to fetch the list. After the sixteenth the module gives
    // up and reports the last return value instead of looping for ever.
    EXPECT_EQ(17u, control->Calls("C_GetSlotList").size());
    // The failed refresh left the previous list.
    ASSERT_EQ(2u, module->GetReaders(false, false).GetSize());
    EXPECT_EQ(before, module->GetReaders(false, false)[0].get());
}

TEST_F(ModuleTest, RefreshKeepsHeldReadersAlive) {
    auto module = LoadTestModule();
    Reader* old = ReaderByLabel(module->GetReaders(true, false), kLabel);
    ASSERT_NE(nullptr, old);
    // From here on the session is what keeps the old reader alive. The pointer old stays valid
    // through the refreshes below only because of it.
    Session session = old->OpenSession(false);

    // A refresh makes new reader objects; a module without slots, an empty list.
    control->Configure("hide-real-slots");
    EXPECT_TRUE(module->GetReaders(true, false).IsEmpty());
    control->Configure("reset");
    Reader* fresh = ReaderByLabel(module->GetReaders(true, false), kLabel);
    ASSERT_NE(nullptr, fresh);
    // The comparison of addresses means something only because the old reader still exists. Had it
    // been freed, a new one might have been placed at the same address.
    EXPECT_NE(old, fresh);

    // The session still has its reader, which still works.
    EXPECT_EQ(old, session.GetReader());
    EXPECT_EQ(old->GetSlotID(), session.GetInfo().GetSlotID());
    EXPECT_EQ(Wide(kLabel), session.GetReader()->GetCardInfo().GetLabel());
    session.Close();
}

TEST_F(ModuleTest, WaitForSlotEvent) {
    auto module = LoadTestModule();
    Reader* reader = ReaderByLabel(module->GetReaders(true, false), kLabel);
    ASSERT_NE(nullptr, reader);

    // The argument works in both directions. It starts as a real reader so that the null result
    // below is known to have been written by the call.
    Reader* found = reader;
    module->WaitForSlotEvent(found, true);
    EXPECT_EQ(nullptr, found);
    // The second argument of WaitForSlotEvent became flag 1, which is CKF_DONT_BLOCK in PKCS#11.
    // Having no event is thus an ordinary result with a null reader and not an exception.
    EXPECT_EQ(std::vector<std::string>{"C_WaitForSlotEvent flags=1"}, control->Calls("C_WaitForSlotEvent"));

    control->Configure("event " + std::to_string(reader->GetSlotID()));
    module->WaitForSlotEvent(found, false);
    // The slot number is resolved to a reader of the current list, so the caller gets the very
    // object it already knows.
    EXPECT_EQ(reader, found);

    control->Configure("event 0x7e0000ff");
    try {
        module->WaitForSlotEvent(found, false);
        ADD_FAILURE() << "unknown slot accepted";
    } catch (const Exceptions::InternalError& e) {
        EXPECT_EQ(L"C_WaitForSlotEvent returned unexpected slot ID", e.GetErrorMessage());
        // The call itself succeeded and only its answer was unusable, so there is no return value
        // to report and the number is 0.
        EXPECT_EQ(0, e.GetErrorNumber());
    }
    // SoftHSM2 itself has no slot events.
    try {
        module->WaitForSlotEvent(found, false);
        ADD_FAILURE() << "SoftHSM2 reported an event";
    } catch (const Exceptions::InternalError& e) {
        EXPECT_EQ(L"C_WaitForSlotEvent returned CKR_FUNCTION_NOT_SUPPORTED", e.GetErrorMessage());
        EXPECT_EQ(static_cast<int>(CKR_FUNCTION_NOT_SUPPORTED), e.GetErrorNumber());
    }
}

TEST_F(ModuleTest, CardManagementProductIsRecognisedByExactTexts) {
    // Manufacturer and description must both match in full. An added " v2" or a change of case is
    // enough to lose the recognition. The same holds for the other vendor, where the manufacturer
    // text "Gemalto AG" alone is not accepted.
    const struct {
        const char* settings;
        bool cardloft;
        bool gemalto;
    } cases[] = {
        {"identity cardloft", true, false},
        {"manufacturer Q. EL\ndescription QEL Cardloft PKCS#11 Library", true, false},
        {"manufacturer Q. EL\ndescription QEL Cardloft PKCS#11 Library v2", false, false},
        {"manufacturer q. el\ndescription QEL Cardloft PKCS#11 Library", false, false},
        {"manufacturer Q. EL\ndescription qel cardloft pkcs#11 library", false, false},
        {"identity gemalto", false, true},
        {"manufacturer Gemalto AG", false, false},
        {"identity other", false, false},
    };
    for (const auto& c : cases) {
        control->Configure(std::string("reset\n") + c.settings);
        // A new module object is made for each case, after the settings, so that it reads the
        // texts of its own case.
        auto module = LoadTestModule();
        EXPECT_EQ(c.cardloft, module->IsCardloft()) << c.settings;
        EXPECT_EQ(c.gemalto, module->IsGemalto()) << c.settings;
    }
}

TEST_F(ModuleTest, InitCardSendsA32ByteLabel) {
    auto module = LoadTestModule();
    // SoftHSM2's spare slot holds an uninitialised token.
    Reader* spare = nullptr;
    // The spare slot is found by its missing flag, since it has no known label. The plain pointer
    // stays good as long as the list is not refreshed.
    for (const auto& reader : module->GetReaders(true, false))
        if (!(reader->GetCardInfo().GetFlags() & CKF_TOKEN_INITIALIZED))
            spare = reader.get();
    ASSERT_NE(nullptr, spare);

    const std::string longLabel = "A label of forty characters, cut at 32..";
    ASSERT_EQ(40u, longLabel.size());
    spare->InitCard(Wide(longLabel), L"\u017D5678");
    ASSERT_EQ(1u, control->Calls("C_InitToken").size());
    // The length 6 counts UTF-8 bytes: U+017D takes two and "5678" four. The label is cut after 32
    // characters, which leaves "A label of forty characters, cut".
    EXPECT_EQ("C_InitToken pin=6 label=[" + longLabel.substr(0, 32) + "]", control->Calls("C_InitToken")[0]);
    // pkcs11-tool sees the token under the cut label.
    std::string slots = token->Tool({"-L"}).out;
    EXPECT_NE(std::string::npos, slots.find("token label        : " + longLabel.substr(0, 32)));

    // Re-initialising with a wrong security-officer PIN: the call site maps it
    // with the user's type.
    try {
        ReaderByLabel(module->GetReaders(true, false), kLabel)->InitCard(L"abc", L"0000");
        ADD_FAILURE() << "wrong SO PIN accepted";
    } catch (const Exceptions::NotAuthorized& e) {
        EXPECT_EQ(Exceptions::NotAuthorized::UserPIN, e.GetPinType());
        EXPECT_EQ(CKR_PIN_INCORRECT, e.GetReturnValue());
    }
    // Short labels are filled up with blanks, since PKCS#11 expects 32 bytes without a terminating
    // zero: "abc" needs 29. The refused call is recorded as well, as the second entry.
    EXPECT_EQ("C_InitToken pin=4 label=[abc" + std::string(29, ' ') + "]", control->Calls("C_InitToken")[1]);
}

TEST_F(ModuleTest, UsableCardPresence) {
    // The three configured slots cover the possible states: no card, a card that the module does
    // not recognise and a usable one.
    control->Configure(
        "slot 0x7e000001 empty Empty reader\n"
        "slot 0x7e000002 unrecognized Foreign card\n"
        "slot 0x7e000003 present Card reader");
    auto module = LoadTestModule();
    std::set<std::string> withCard, withoutCard;
    for (const auto& reader : module->GetReaders(true, false)) {
        std::string description = Utils::WideChar2MultiByte(reader->GetInfo().GetSlotDescription(), "UTF-8");
        (reader->IsSupportedCardPresent() ? withCard : withoutCard).insert(description);
    }
    // The real slots are listed too, so the test looks for each description and does not compare
    // whole sets.
    EXPECT_EQ(1u, withoutCard.count("Empty reader"));
    // A card that the module cannot recognise counts as no usable card; the method answers false
    // and does not throw.
    EXPECT_EQ(1u, withoutCard.count("Foreign card"));
    EXPECT_EQ(1u, withCard.count("Card reader"));

    // Other failures are not taken for a missing card.
    Reader* reader = ReaderByLabel(module->GetReaders(true, false), kLabel);
    // Injected only after the reader has been found by its label, because that search may need the
    // token information itself. A device error must reach the caller, or a broken reader would
    // look like an empty one.
    control->Configure("inject C_GetTokenInfo 0x30");
    EXPECT_THROW(reader->IsSupportedCardPresent(), Exceptions::CardError);
}
